/*
 * Turns each finished NAL unit in the bit buffer into RTP. The unit is escaped in place, then gets
 * its framing word and RTP header in the space before it, and is copied to the frame's packet list
 * or the direct sink; compatible mode with a sink appends a check value and hands over to the
 * STAP-A / FU-A packetiser. Since all this happens in the one bit buffer, a unit must be sent
 * before the next is written. h264_enc_output_frame_start opens each frame by emptying the list
 * and clearing the damage flag that refused packets set.
 */
#include "video/h264/h264_enc_rtp.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/base/os.h"
#include "media/base/venc_commands.h"
#include "video/codec/rtp_header.h"
#include "video/codec/vpacket_rx.h"
#include "video/h264/h264_enc_rtp_internal.h"

void h264_enc_output_init(h264_enc_output* output, uint8_t* list_memory, int32_t capacity) {
  h264_enc_bits_init(&output->bits);
  // The length slots lie right behind the packet area, so capacity must keep them aligned for
  // 16-bit access.
  output->list = {list_memory, capacity,
                  reinterpret_cast<uint16_t*>(list_memory + capacity), 0, 0};
  output->rtp = {};
  output->direct_sink = nullptr;
  output->frame = {};
  output->stats = {};
  h264_enc_output_frame_start(output, 0);
}

// RTP state, sink and stats carry over from frame to frame, so sequence numbers run on.
void h264_enc_output_frame_start(h264_enc_output* output, uint32_t features) {
  output->list.count = 0;
  output->list.used_bytes = 0;
  output->aggregate = {};
  output->frame.features = features;
  output->frame_damaged = false;
}

namespace {

// Whether any byte of 0..3 follows two zero bytes: exactly then the escape pass inserts
// (before the first such byte nothing was inserted, so it sees both zeros). Sixteen third
// bytes a step with the baseline instruction set, the pair and the high six bits of the third
// ORed into one test for zero.
bool has_escape(const uint8_t* rbsp, int32_t n) {
  int32_t third = 2;
#if defined(__SSE2__)
  auto load = [rbsp](int32_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rbsp + at));
  };
  const __m128i high_six = _mm_set1_epi8(int8_t(0xfc));
  // The bound keeps the furthest load, which starts at the third byte, inside the n bytes.
  for (; third + 16 <= n; third += 16) {
    const __m128i pair = _mm_or_si128(load(third - 2), load(third - 1));
    const __m128i marks = _mm_or_si128(pair, _mm_and_si128(load(third), high_six));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(marks, _mm_setzero_si128())) != 0) return true;
  }
#endif
  // Takes the bytes left over from the vector loop; with n below 3 there is nothing to test.
  for (; third < n; ++third)
    if ((rbsp[third - 2] | rbsp[third - 1] | (rbsp[third] & 0xfc)) == 0) return true;
  return false;
}

}  // namespace

int32_t h264_enc_emulation_prevention(uint8_t* buffer, int32_t n) {
  uint8_t* rbsp = buffer + 1;
  // Most NAL units need nothing, and then nothing moves.
  if (!has_escape(rbsp, n)) return n;
  // Counting pass.
  int32_t inserts = 0;
  for (int32_t i = 0, zeros = 0; i < n; ++i) {
    // The inserted 3 breaks the run, so counting restarts: 00 00 00 00 becomes 00 00 03 00 00,
    // with one insert.
    if (zeros >= 2 && rbsp[i] <= 3) {
      ++inserts;
      zeros = 0;
    }
    zeros = rbsp[i] == 0 ? zeros + 1 : 0;
  }
  if (inserts == 0) return n;
  // Move the RBSP up by the inserts, then copy it down with them: the read position stays
  // ahead of the write position, so no byte is overwritten before it is read.
  std::memmove(rbsp + inserts, rbsp, size_t(n));
  int32_t write = 0;
  // This must apply the same test as the counting pass: each insert narrows the gap between read
  // and write by one, and it closes exactly at the end, with write at n + inserts.
  for (int32_t read = inserts, zeros = 0; read < n + inserts; ++read) {
    const uint8_t byte = rbsp[read];
    if (zeros >= 2 && byte <= 3) {
      rbsp[write++] = 3;
      zeros = 0;
    }
    rbsp[write++] = byte;
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return write;
}

// Bytes 01 02 03 04 05 give 0x04030201 + 0x05 + 0x01000000 = 0x05030206. The sum wraps at 32 bits.
uint32_t h264_enc_nal_check_value(const uint8_t* bytes, int32_t length) {
  // Byte i weighs 1 << 8 (i mod 4): the sum of the little-endian words, the last one partial
  // (the decoder checks every unit it takes, so this runs word by word).
  uint32_t sum = 0;
  int32_t i = 0;
  for (; i + 4 <= length; i += 4)
    sum += uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]) << 16 | uint32_t(bytes[i + 3]) << 24;
  for (; i < length; ++i) sum += uint32_t(bytes[i]) << (8 * (i & 3));
  return sum + 0x01000000u;
}

void h264_enc_refuse(h264_enc_output* output, int32_t* counter) {
  ++*counter;
  output->frame_damaged = true;
}

void h264_enc_send(h264_enc_output* output, int32_t length) {
  const venc_packet_sink* sink = output->direct_sink;
  uint32_t scratch = 0;
  sink->send(sink->user, sink->packet_buffer, length, &scratch);
  // Counts what the list would have used, framing word and padding included, so used_bytes means
  // the same on both paths: length 113 adds 116 + 4 = 120.
  output->list.used_bytes += ((length + 3) & ~3) + 4;
}

int32_t h264_enc_sink_room(const h264_enc_output* output) {
  const venc_packet_sink* sink = output->direct_sink;
  // A sink without buffer or send function has room 0, so send_direct refuses the packet before it
  // copies.
  return sink->packet_buffer && sink->send ? sink->packet_buffer_bytes : 0;
}

// The sequence number advances here, before the packet is checked, so a refused one leaves a gap
// that the receiver sees as loss.
void h264_enc_write_rtp_header(h264_enc_output* output, uint8_t* at, bool marker) {
  const uint8_t type = output->rtp.payload_type ? output->rtp.payload_type
                                                : h264_rtp_payload_type_default;
  (void)rtp_write_header(type, output->rtp.ssrc, output->rtp.timestamp,
                         output->rtp.sequence++, marker ? 1 : 0, at,
                         rtp_fixed_header_bytes);
}

namespace {

int32_t store_in_list(h264_enc_output* output, const uint8_t* entry, int32_t n) {
  h264_enc_packet_list& list = output->list;
  // 17 is the framing word (4), RTP header (12) and NAL header byte (1). used_bytes stays a
  // multiple of 4, so with such a capacity the padding fits too.
  if (list.used_bytes + n + 17 > list.capacity) {
    os_errorf("h264 rtp buffer overflow len=%d,%d max=%d\n", n + 1, list.used_bytes,
              list.capacity);
    h264_enc_refuse(output, &output->stats.refused_list_full);
    return 0;
  }
  if (list.count >= h264_enc_packet_list_entries - 1) {
    os_errorf("H.264 encoder too many RTP packets %d %d TQ=%d q=%d n=%d\n", list.count + 1,
              h264_enc_packet_list_entries, output->frame.rc_quantiser, output->frame.qp,
              output->frame.rc_macroblocks);
    h264_enc_refuse(output, &output->stats.refused_list_count);
    return 0;
  }
  const int32_t entry_bytes = 4 + n + 13;
  uint8_t* at = list.area + list.used_bytes;
  std::memcpy(at, entry, size_t(entry_bytes));
  const int32_t padded = (entry_bytes + 3) & ~3;
  std::memset(at + entry_bytes, 0, size_t(padded - entry_bytes));
  // The stored length leaves out framing word and padding: n = 100 stores 113, while the entry of
  // 117 bytes takes 120.
  list.lengths[list.count++] = uint16_t(n + 13);
  list.used_bytes += padded;
  return 8 * (n + 1);
}

int32_t send_direct(h264_enc_output* output, const uint8_t* packet, int32_t n) {
  const venc_packet_sink* sink = output->direct_sink;
  const int32_t length = n + 13;
  if (length > h264_enc_sink_room(output)) {
    os_errorf("h.264 packet larger than the sink's buffer len=%d buffer=%d\n", length,
              h264_enc_sink_room(output));
    h264_enc_refuse(output, &output->stats.refused_sink_buffer);
    return 0;
  }
  if (length > sink->max_packet_bytes) {
    os_errorf("h.264 packet larger than the sink's maximum len=%d max=%d\n", length,
              sink->max_packet_bytes);
    h264_enc_refuse(output, &output->stats.refused_sink_max);
    return 0;
  }
  std::memcpy(sink->packet_buffer, packet, size_t(length));
  h264_enc_send(output, length);
  return 8 * (n + 1);
}

}  // namespace

int32_t h264_enc_nal_to_rtp(h264_enc_output* output, int32_t n, bool last) {
  return h264_enc_escaped_nal_to_rtp(output, h264_enc_emulation_prevention(output->bits.buffer, n),
                                     last);
}

int32_t h264_enc_escaped_nal_to_rtp(h264_enc_output* output, int32_t n, bool last) {
  uint8_t* nal = output->bits.buffer;
  if ((output->frame.features & h264_feature_compatible) && output->direct_sink) {
    // The check value covers the header byte and the escaped bytes, and is appended after
    // escaping, so it is not escaped itself. The buffer needs 4 spare bytes behind the unit.
    const uint32_t check = h264_enc_nal_check_value(nal, n + 1);
    for (int i = 0; i < 4; ++i) nal[n + 1 + i] = uint8_t(check >> (8 * i));
    return h264_enc_packetise_stap_fu(output, nal, n + 5, last);
  }
  if (n + 1 > h264_nal_warn_bytes) {
    os_errorf("h.264 packet too big (1) %d\n", n + 1);
    ++output->stats.too_big_warnings;
  }
  // Framing word and RTP header in the 16 bytes in front of the NAL unit.
  uint8_t* entry = nal - h264_enc_bit_buffer_front;
  h264_packet_list_put_header(entry, uint16_t(n + 13));
  h264_enc_write_rtp_header(output, entry + 4, last);
  // The sink gets the bare RTP packet; the framing word belongs to the list.
  if (output->direct_sink) return send_direct(output, entry + 4, n);
  return store_in_list(output, entry, n);
}

int32_t h264_enc_emit_nal(h264_enc_output* output, int32_t n, bool last) {
  return h264_enc_nal_to_rtp(output, n, last);
}

const uint8_t* h264_enc_list_packet(const h264_enc_packet_list* list, int32_t index,
                                    int32_t* length) {
  if (index < 0 || index >= list->count) return nullptr;
  int32_t offset = 0;
  // Offsets are not stored, so they are rebuilt with the rounding of store_in_list; the two must
  // change together. The final 4 skips the framing word.
  for (int32_t k = 0; k < index; ++k) offset += (4 + list->lengths[k] + 3) & ~3;
  *length = list->lengths[index];
  return list->area + offset + 4;
}
