// Fuzzes what the tunnel reads from the network. One input describes a whole
// exchange:
//   byte 0      what to parse: 0-3 the receive stream, 4 a control text,
//               5 a first answer body, 6 an answer head, 7 what the far end
//               writes back on a send connection
//   byte 1      seed of the read lengths the stream is cut into
//   the rest    the bytes
// The receive stream goes through the reassembly in pieces of 1-4096 bytes,
// as a GET connection's reads would; a broken stream ends the run. A send
// connection's answers are cut the same way, and what waits for a later read
// must stay within its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>

#include "shared/misc/list.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/timer/timer.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/tunnel/tunnel_socket_internal.h"

namespace {

constexpr size_t maximum_input_bytes = 256 * 1024;
constexpr int maximum_reads = 4096;

int on_connected(void*, uint32_t) { return 1; }
void on_data(void*, const uint8_t* payload, uint32_t length, uint8_t, uint32_t, uint16_t, uint32_t, uint16_t) {
  // Touch every byte, so that a payload pointing outside its buffer is caught.
  volatile uint8_t sum = 0;
  for (uint32_t index = 0; index < length; ++index) sum = static_cast<uint8_t>(sum + payload[index]);
}
void on_closed(void*, uint32_t) {}
constexpr TunnelOwnerOps owner_ops = {on_connected, on_data, nullptr, nullptr, on_closed};

void start_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    list_module_init();
    debug_pthread_init();
    debug_pthread_thread_init();
    log_output_init(log_output_default_capacity);
    (void)timer_init();
    (void)tunnel_socket_init(nullptr, 0);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > maximum_input_bytes) return 0;
  start_once();
  const uint8_t what = data[0] % 8;
  std::mt19937 random(data[1]);
  const size_t length = size - 2;
  // An exact-size copy, so that a read past the input is caught.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[length ? length : 1]);
  std::memcpy(bytes.get(), data + 2, length);
  const std::string_view text(reinterpret_cast<const char*>(bytes.get()), length);

  TunnelSocket* tunnel = tunnel_socket_create(&owner_ops, nullptr, "klav1");
  if (tunnel == nullptr) return 0;
  // A server-side tunnel past its first answer opens no connections of its own,
  // so nothing here reaches the network.
  tunnel->outgoing = 0;
  tunnel->connection_state = tunnel_socket_state_connected;
  tunnel->kind = tunnel_socket_kind_direct;
  if (what <= 3) {
    TunnelReceiveConnection* connection = &tunnel->receive[0];
    size_t position = 0;
    for (int reads = 0; position < length && reads < maximum_reads; ++reads) {
      const size_t piece = std::min<size_t>(length - position, 1 + random() % 4096);
      if (!tunnel_socket_receive_data(connection, bytes.get() + position, piece, 1, 2)) break;
      position += piece;
    }
  } else if (what == 7) {
    TunnelSendConnection* connection = &tunnel->send[0];
    size_t position = 0;
    for (int reads = 0; position < length && reads < maximum_reads; ++reads) {
      const size_t piece = std::min<size_t>(length - position, 1 + random() % 4096);
      tunnel_socket_take_send_answer(connection, platform_socket_none, 0, bytes.get() + position, piece);
      if (connection->answer_fill > sizeof(connection->answer)) std::abort();
      position += piece;
    }
  } else if (what == 4) {
    tunnel_socket_handle_control_message(tunnel, bytes.get(), static_cast<uint32_t>(length));
  } else if (what == 5) {
    (void)tunnel_socket_parse_first_answer(text);
  } else {
    (void)tunnel_socket_classify_head(text);
    uint64_t value = 0;
    (void)tunnel_socket_find_number(text, "Content-Length", &value);
  }
  tunnel_socket_teardown(tunnel, 0, __FILE__, __LINE__);
  return 0;
}
