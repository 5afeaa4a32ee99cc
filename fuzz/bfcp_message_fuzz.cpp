// Fuzzes what the floor-control server reads from a connection. One input:
//   byte 0      bit 0: the application decides (grants inside its call-up);
//               bit 1: the participant is of the peer kind;
//               the rest seeds the read lengths the stream is cut into
//   the rest    the bytes of the TCP stream
// The stream goes through the reassembly in pieces of 1-512 bytes, as the
// receive thread's reads would, and each whole message through the handlers
// of a participant that is added for the input and removed after it. A broken
// stream ends the input, as it ends the connection. Each message is also
// read attribute by attribute from its payload, as the handlers do.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "shared/bfcp/bfcp_support.h"
#include "shared/bfcp/bfcp_support_internal.h"
#include "shared/misc/list.h"
#include "shared/misc/pthread_support_debug.h"

namespace {

constexpr size_t maximum_input_bytes = 256 * 1024;

bfcp_participant* current = nullptr;

void on_floor_request(void*, uint16_t floor_request_id) {
  bfcp_floor_request_status(current, floor_request_id, floor_request_id % 2);
}
void on_floor_released(void*) {}
void on_floor_query(void*) {
  bfcp_floor_query_status(current, 1);
}
constexpr bfcp_callbacks deciding = {on_floor_request, on_floor_released, on_floor_query, nullptr};

void start_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    list_module_init();
    debug_pthread_init();
    debug_pthread_thread_init();
    (void)bfcp_init(nullptr, 2);
  });
}

void read_attributes(const uint8_t* message, uint32_t length) {
  bfcp_attribute attribute;
  size_t offset = bfcp_header_bytes;
  while (offset < length) {
    bfcp_attribute_init(&attribute);
    const uint8_t used = bfcp_decode_attribute(message + offset, length - offset, &attribute);
    if (used == 0) return;
    offset += used;
  }
}

void deliver(void*, const uint8_t* message, uint32_t length) {
  read_attributes(message, length);
  bfcp_handle_message(current, message, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > maximum_input_bytes) return 0;
  start_once();
  bfcp_participant_info info{};
  info.address = 0x7F000001;
  info.conference_id = 1;
  info.floor_id = 1;
  info.user_id = 1;
  info.peer_kind = (data[0] & 2) != 0;
  current = bfcp_add_participant((data[0] & 1) ? &deciding : nullptr, nullptr, &info);
  if (current == nullptr) __builtin_trap();
  std::mt19937 random(data[0] >> 2);
  static std::vector<uint8_t> storage(bfcp_message_max_bytes);
  bfcp_stream stream{storage.data(), 0};
  size_t offset = 1;
  while (offset < size) {
    const size_t piece = std::min<size_t>(size - offset, 1 + random() % 512);
    if (bfcp_stream_push(&stream, data + offset, piece, deliver, nullptr) != bfcp_stream_result::ok)
      break;
    offset += piece;
  }
  bfcp_remove_participant(current);
  current = nullptr;
  return 0;
}
