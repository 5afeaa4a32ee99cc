// Fuzzes the encoding of what the floor-control server sends: the replies it
// builds from a received request echo the request's conference, transaction
// and user ids, and carry the floor, request and status numbers the request
// named, so each field of the queued message comes from the input. One input:
//   bytes 0-31  the message (primitive, status, priority, error code, the
//               ids, queue position, granted flag, peer kind)
//   byte 32     the room of a second, smaller encoding (0-255 bytes)
// The message is encoded into a buffer of exactly bfcp_send_max_bytes, then
// into one of exactly the smaller room. The encoding must fit its room, carry
// a whole number of words, read back as the header it was given, be cut by
// the stream reader into exactly one message and read attribute by
// attribute as the receiving side reads it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "shared/bfcp/bfcp_support.h"
#include "shared/bfcp/bfcp_support_internal.h"
#include "shared/misc/list.h"
#include "shared/misc/pthread_support_debug.h"

namespace {

constexpr size_t kMessageBytes = 32;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint32_t take(size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = value << 8 | (at < size ? data[at++] : 0);
    return value;
  }
};

bfcp_queue_message message_of(Reader& in) {
  bfcp_queue_message message{};
  message.participant = 1;
  message.kind = bfcp_queue_send;
  // Mostly the primitives the server sends, sometimes any number at all.
  const uint32_t primitive = in.take(1);
  message.primitive = primitive < 0xF0 ? primitive % 16 : in.take(4);
  message.request_status = in.take(1) % 10;
  message.priority = in.take(1) % 8;
  message.error_code = in.take(1) % 16;
  message.conference_id = in.take(4);
  message.transaction_id = static_cast<uint16_t>(in.take(2));
  message.user_id = static_cast<uint16_t>(in.take(2));
  message.floor_id = static_cast<uint16_t>(in.take(2));
  message.floor_request_id = static_cast<uint16_t>(in.take(2));
  message.beneficiary_id = static_cast<uint16_t>(in.take(2));
  message.queue_position = static_cast<uint8_t>(in.take(1));
  message.floor_granted = static_cast<uint8_t>(in.take(1) & 1);
  message.peer_kind = static_cast<uint8_t>(in.take(1) & 1);
  in.at = kMessageBytes;
  return message;
}

uint32_t delivered = 0;
uint32_t delivered_length = 0;
void count_delivery(void*, const uint8_t*, uint32_t length) {
  ++delivered;
  delivered_length = length;
}

void check_encoding(const uint8_t* bytes, size_t length, size_t room, const bfcp_queue_message& message) {
  if (room < bfcp_header_bytes) {
    if (length != 0) std::abort();
    return;
  }
  if (length < bfcp_header_bytes || length > room || length > bfcp_send_max_bytes) std::abort();
  if ((length - bfcp_header_bytes) % 4 != 0) std::abort();
  bfcp_message_header header{};
  if (bfcp_decode_header(bytes, length, &header) == 0) std::abort();
  // The reader names a primitive past the last it knows "unknown" (0).
  const uint32_t sent_primitive = message.primitive & 0xFF;
  const uint32_t read_primitive = sent_primitive <= bfcp_primitive_error ? sent_primitive : 0;
  if (header.payload_length != length - bfcp_header_bytes || header.primitive != read_primitive ||
      header.conference_id != message.conference_id || header.transaction_id != message.transaction_id ||
      header.user_id != message.user_id)
    std::abort();
  static std::unique_ptr<uint8_t[]> storage(new uint8_t[bfcp_message_max_bytes]);
  bfcp_stream stream{storage.get(), 0};
  delivered = 0;
  if (bfcp_stream_push(&stream, bytes, length, count_delivery, nullptr) != bfcp_stream_result::ok) std::abort();
  if (delivered != 1 || delivered_length != length || stream.used != 0) std::abort();
  bfcp_attribute attribute;
  size_t offset = bfcp_header_bytes;
  while (offset < length) {
    bfcp_attribute_init(&attribute);
    const uint8_t used = bfcp_decode_attribute(bytes + offset, length - offset, &attribute);
    if (used == 0) break;
    offset += used;
  }
  if (offset > length) std::abort();
}

void start_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    list_module_init();
    debug_pthread_init();
    debug_pthread_thread_init();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMessageBytes + 1) return 0;
  start_once();
  Reader in{data, size};
  const bfcp_queue_message message = message_of(in);
  const size_t small_room = in.take(1);
  // Buffers of the exact room, so that a write past it is caught.
  std::unique_ptr<uint8_t[]> full(new uint8_t[bfcp_send_max_bytes]);
  const size_t length = bfcp_encode_message(full.get(), bfcp_send_max_bytes, &message);
  check_encoding(full.get(), length, bfcp_send_max_bytes, message);
  std::unique_ptr<uint8_t[]> small(new uint8_t[small_room > 0 ? small_room : 1]);
  const size_t cut = bfcp_encode_message(small.get(), small_room, &message);
  check_encoding(small.get(), cut, small_room, message);
  return 0;
}
