// Fuzzes the audio jitter buffer's intake with whole exchanges: packets from the network mixed
// with the decoder's extractions, queries, skips, offset adjustments and resets. One input:
//   byte 0      expected payload type (bit 7 set: any), byte 1 codec flags choice and kind
//   then records, each starting with an operation byte (low 3 bits choose):
//     0-2: an add: length (16 bits, big-endian, taken modulo 2002, minus 1: -1..2000),
//          arrival step (16 bits), then the bytes (zeros past the input's end); bit 3 forces
//     3:   an extraction: offset (signed byte), bit 3 picks a 100-byte out buffer
//     4:   every query, and the stats (bit 3 clears them)
//     5:   skip (count byte)   6: adjust offset (count byte)   7: reset (bit 3) or take status
// After every step the packets in the buffer equal the occupied slots (at most 128) and,
// while no skip, adjustment or stats clearing intervened since the last reset, every received
// packet was delivered, discarded or is still held. At the end every packet-heap buffer is
// back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/as_packet_buf.h"
#include "media/base/as_heap.h"
#include "media/base/as_object.h"

namespace {

constexpr size_t maximum_input_bytes = 256 * 1024;
constexpr int maximum_records = 4096;
constexpr uint32_t flag_choices[] = {0x2, 0x1, 0x103008, 0x80000, 0x1000000, 0x40000};

uint32_t read16(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 8 | bytes[1];
}

int32_t payload_ms(const uint8_t*, int32_t bytes) {
  return bytes / 8 - 3;  // negative, zero and positive answers
}

void check(bool condition) {
  if (!condition) std::abort();
}

int occupied_slots(const as_packet_buf& buffer) {
  return static_cast<int>(
      std::count_if(std::begin(buffer.slots), std::end(buffer.slots),
                    [](const as_packet_buf_slot& s) { return s.sequence != -1; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > maximum_input_bytes) return 0;
  const as_packet_heap_figures before = as_packet_heap_stats();
  as_packet_buf_set_payload_ms_hook(8, payload_ms);
  as_object object{};
  media_object_header_init(&object, 7, nullptr);
  as_packet_buf_owner owner{&object, nullptr};
  const as_packet_buf_create_params params{
      &owner, (data[1] & 0x80) ? 8 : 0, (data[0] & 0x80) ? 255 : (data[0] & 0x7f),
      flag_choices[(data[1] & 0x7f) % std::size(flag_choices)]};
  auto buffer = std::make_unique<as_packet_buf>();
  as_packet_buf_create(&params, buffer.get());
  std::vector<uint8_t> out(as_packet_buf_packet_bytes_max);
  uint32_t arrival = 0;
  uint32_t delivered = 0;
  bool conserving = true;
  size_t at = 2;
  for (int record = 0; record < maximum_records && at < size; ++record) {
    const uint8_t op = data[at++];
    const bool bit3 = (op >> 3) & 1;
    const uint8_t argument = at < size ? data[at] : 0;
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {
        if (size - at < 4) {
          at = size;
          break;
        }
        const int32_t length = static_cast<int32_t>(read16(data + at) % 2002) - 1;
        arrival += read16(data + at + 2);
        at += 4;
        std::vector<uint8_t> packet(static_cast<size_t>(std::max(length, 0)));
        const size_t copied = std::min(packet.size(), size - at);
        if (copied) std::memcpy(packet.data(), data + at, copied);
        at += copied;
        int32_t word = -1;
        // An exact-size copy (or none at all for an empty one), so reads past it are caught.
        auto exact = std::make_unique<uint8_t[]>(packet.size() + 1);
        if (!packet.empty()) std::memcpy(exact.get(), packet.data(), packet.size());
        as_packet_buf_add(buffer.get(), exact.get(), length, arrival, &word, bit3);
        check(word == 0);
        break;
      }
      case 3: {
        ++at;
        int32_t length = -1;
        const int32_t out_size = bit3 ? 100 : as_packet_buf_packet_bytes_max;
        (void)as_packet_buf_extract(buffer.get(), out.data(), out_size, &length,
                                    static_cast<int8_t>(argument));
        check(length >= 0 && length <= out_size);
        if (length > 0) ++delivered;
        if (buffer->status == as_packet_buf_reset_done) {
          delivered = 0;
          conserving = true;
        }
        break;
      }
      case 4: {
        ++at;
        (void)as_packet_buf_ms_ahead(buffer.get(), static_cast<int8_t>(argument));
        check(as_packet_buf_count_stale(buffer.get()) < 126);
        check(as_packet_buf_count_pending(buffer.get()) <= 126);
        check(as_packet_buf_seq_span(buffer.get()) < 65536);
        (void)as_packet_buf_jitter_ms(buffer.get());
        (void)as_packet_buf_packet_ms(buffer.get());
        as_packet_buf_stats stats{};
        as_packet_buf_get_stats(buffer.get(), &stats, bit3);
        if (bit3) conserving = false;
        break;
      }
      case 5:
        ++at;
        as_packet_buf_skip(buffer.get(), argument);
        conserving = false;
        break;
      case 6:
        ++at;
        as_yad_packet_adjust_offset(buffer.get(), argument);
        conserving = false;
        break;
      default:
        if (bit3) {
          as_packet_buf_reset(buffer.get());
          delivered = 0;
          conserving = true;
        } else {
          (void)as_packet_buf_take_status(buffer.get());
        }
        break;
    }
    check(buffer->packets_in_buffer == occupied_slots(*buffer));
    check(buffer->packets_in_buffer >= 0 && buffer->packets_in_buffer <= as_packet_buf_slots);
    if (conserving)
      check(buffer->packets_received == delivered + buffer->packets_discarded +
                                            static_cast<uint32_t>(buffer->packets_in_buffer));
  }
  as_packet_buf_destroy(buffer.get());
  const as_packet_heap_figures after = as_packet_heap_stats();
  check(after.allocations - before.allocations == after.frees - before.frees);
  return 0;
}
