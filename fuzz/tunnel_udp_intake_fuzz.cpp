// Fuzzes the tunnel's UDP intake, tunnel_socket_udp_packet_received, as
// service 3's receive thread calls it: mux datagrams are read by
// mux_datagram_payload, checked against the tunnel id, the far end's address
// and what may come by UDP at all, and dispatched (media to the owner, the
// probe and "udp_seen" to the probing state, bandwidth-test packets to their
// counter); anything else goes to the raw-datagram call-up. One input:
//   byte 0    bit 0: datagrams come from the tunnel's far end (else a stranger);
//             bits 1-3: the tunnel's UDP state to start from (0-5);
//             bit 4: each datagram's tunnel id field is overwritten with the
//             tunnel's, so that most reach the dispatch
//   the rest  datagrams, each a 2-byte big-endian length and its bytes
// Every datagram is handed over in a buffer of its exact size. What the
// owner is given lies within that buffer, and each datagram is either
// dispatched or counted as ignored, never both.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "shared/misc/list.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/timer/timer.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/tunnel/tunnel_socket_internal.h"

namespace {

constexpr size_t maximum_input_bytes = 64 * 1024;
constexpr size_t maximum_datagram_bytes = 9000;  // a jumbo frame's worth
constexpr int maximum_datagrams = 64;
constexpr uint32_t far_end = 0x0A000001;
constexpr uint32_t stranger = 0x0A0000FE;

// The datagram being handed over: what the owner is given must lie in it.
const uint8_t* current_begin = nullptr;
const uint8_t* current_end = nullptr;
uint32_t owner_calls = 0;

void check_within(const uint8_t* bytes, uint32_t length) {
  if (length == 0) return;
  if (bytes < current_begin || bytes + length > current_end) std::abort();
  volatile uint8_t sum = 0;
  for (uint32_t index = 0; index < length; ++index) sum = static_cast<uint8_t>(sum + bytes[index]);
}

int on_connected(void*, uint32_t) { return 1; }
void on_data(void*, const uint8_t* payload, uint32_t length, uint8_t, uint32_t, uint16_t, uint32_t, uint16_t) {
  check_within(payload, length);
  ++owner_calls;
}
void on_raw(void*, const uint8_t* datagram, uint32_t length, uint32_t, uint16_t, uint32_t, uint16_t) {
  check_within(datagram, length);
  ++owner_calls;
}
void on_bandwidth(void*, uint32_t, uint32_t) {}
void on_closed(void*, uint32_t) {}
constexpr TunnelOwnerOps owner_ops = {on_connected, on_data, on_raw, on_bandwidth, on_closed};

void start_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    list_module_init();
    debug_pthread_init();
    debug_pthread_thread_init();
    log_output_init(log_output_default_capacity);
    (void)timer_init();
    // No port manager: whatever the intake sends back (udp_seen) goes nowhere.
    (void)tunnel_socket_init(nullptr, 1);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > maximum_input_bytes) return 0;
  start_once();
  const uint8_t flags = data[0];
  const uint32_t source = (flags & 1) != 0 ? far_end : stranger;
  const bool stamp_id = (flags & 16) != 0;

  TunnelSocket* tunnel = tunnel_socket_create(&owner_ops, nullptr, "klav1");
  if (tunnel == nullptr) return 0;
  // A server-side tunnel past its first answer opens no connections of its
  // own, so nothing here reaches the network.
  TUNNEL_LOCK();
  tunnel->outgoing = 0;
  tunnel->connection_state = tunnel_socket_state_connected;
  tunnel->kind = tunnel_socket_kind_direct;
  tunnel->remote_address = far_end;
  tunnel->remote_udp_port = 5082;
  tunnel->local_udp_port = 5082;
  tunnel->udp_state = static_cast<tunnel_socket_udp_state>(((flags >> 1) & 7) % 6);
  const uint32_t id = tunnel->id;
  TUNNEL_UNLOCK();

  size_t position = 1;
  for (int count = 0; count < maximum_datagrams && position + 2 <= size; ++count) {
    const size_t wanted = (static_cast<size_t>(data[position]) << 8) | data[position + 1];
    position += 2;
    const size_t length = std::min({wanted, size - position, maximum_datagram_bytes});
    // An exact-size copy, so that a read past the datagram is caught.
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) std::memcpy(datagram.get(), data + position, length);
    position += length;
    if (stamp_id && length >= 8 && mux_header_is_present(datagram.get(), length)) {
      datagram[4] = static_cast<uint8_t>(id >> 24);
      datagram[5] = static_cast<uint8_t>(id >> 16);
      datagram[6] = static_cast<uint8_t>(id >> 8);
      datagram[7] = static_cast<uint8_t>(id);
    }
    current_begin = datagram.get();
    current_end = datagram.get() + length;
    const uint32_t ignored_before = tunnel_socket_get_statistics().udp_datagrams_ignored;
    const uint32_t calls_before = owner_calls;
    tunnel_socket_udp_packet_received(nullptr, length > 0 ? datagram.get() : nullptr,
                                      static_cast<uint32_t>(length), source, 40000);
    const uint32_t ignored = tunnel_socket_get_statistics().udp_datagrams_ignored - ignored_before;
    // A datagram is dropped once or taken once (or, being a control text
    // or test packet, taken by the tunnel itself), never both.
    if (ignored > 1 || (ignored == 1 && owner_calls != calls_before)) std::abort();
    if (owner_calls - calls_before > 1) std::abort();
  }
  current_begin = current_end = nullptr;
  tunnel_socket_teardown(tunnel, 0, __FILE__, __LINE__);
  return 0;
}
