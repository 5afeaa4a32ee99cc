// video/h264/h264_enc_bits.h: the H.264 encoder's code buffer and bit writer. Every syntax
// element is first put into the code buffer as one 32-bit entry, then a flush appends the
// entries' bits, most significant first, to the NAL unit in the bit buffer (NAL header byte at
// position 0, RBSP from position 1). The encoder context embeds an h264_enc_bits.
// Threads: the video engine thread of the encoder instance; no state outside the record.
// Ownership: the record embeds the 2048-byte bit buffer with the room around it that the RTP
// layer needs; a larger buffer (the large-slice mode) is attached from the owner's memory.
#pragma once
#include <cstddef>
#include <cstdint>

// Entries a flush takes at most; writers flush before they reach it.
constexpr int h264_enc_code_entries_max = 160;
// Slack behind the limit, so that a writer that overruns it is caught by the flush's fatal
// check instead of writing over its neighbours.
constexpr int h264_enc_code_entries_slack = 32;

constexpr int32_t h264_enc_bit_buffer_bytes = 2048;         // NAL header byte + RBSP
constexpr int32_t h264_enc_large_bit_buffer_bytes = 16384;  // the large-slice mode
// Free bytes in front of position 0: the packet list's framing word and the RTP header.
constexpr int32_t h264_enc_bit_buffer_front = 16;
// Room behind a full buffer: emulation prevention adds at most one byte for every two RBSP
// bytes, and the compatible mode appends a 4-byte check value. A flush stores eight bytes at a
// time and so writes up to 7 bytes behind the last one it keeps, which this room (at least 8
// bytes from a capacity of 9 on) takes before the escape scan needs it.
constexpr int32_t h264_enc_bit_buffer_back(int32_t capacity) { return (capacity - 1) / 2 + 4; }
// Bytes of storage for a bit buffer of `capacity`, front and back room included.
constexpr int32_t h264_enc_bit_storage_bytes(int32_t capacity) {
  return (h264_enc_bit_buffer_front + capacity + h264_enc_bit_buffer_back(capacity) + 15) & ~15;
}

// Entry forms. Long: (value << 16) | length with a length of 1..32 and a 16-bit value (a longer
// code has leading zeros). Short: (value << 20) | (length << 16), the low half 0, with a length
// of up to 15 and a value of up to 12 bits. Value bits above the length are not allowed.
constexpr uint32_t h264_enc_code(uint32_t value, uint32_t length) { return value << 16 | length; }
constexpr uint32_t h264_enc_code_short(uint32_t value, uint32_t length) {
  return value << 20 | length << 16;
}
// ue(v) and se(v) (ITU-T H.264 9.1) as one long entry: codeNum up to 65534. The width of
// codeNum + 1 comes from its leading zeros, not from a loop whose length follows the value.
constexpr uint32_t h264_enc_code_ue(uint32_t code_num) {
  const uint32_t value = code_num + 1;
  const uint32_t bits = 32 - uint32_t(__builtin_clz(value));
  return h264_enc_code(value, 2 * bits - 1);
}
constexpr uint32_t h264_enc_code_se(int32_t value) {
  return h264_enc_code_ue(value > 0 ? uint32_t(2 * value - 1) : uint32_t(-2 * value));
}

// Where the writer stands; the slice loop keeps one after each macroblock and rolls back to it.
struct h264_enc_bits_checkpoint {
  int32_t length;     // RBSP bytes
  int32_t free_bits;  // in the pending byte, 8 = empty
  uint32_t pending;   // the 8 - free_bits pending bits, right-aligned
};

struct h264_enc_bits {
  uint32_t code[h264_enc_code_entries_max + h264_enc_code_entries_slack];
  uint8_t* buffer;   // position 0: the NAL header byte
  int32_t capacity;  // bytes from position 0: h264_enc_bit_buffer_bytes or the large size
  h264_enc_bits_checkpoint at;
  // Set by a flush or trailing bits that did not fit (nothing of it was written); cleared by
  // h264_enc_bits_reset and h264_enc_bits_restore.
  bool overflow;
  int32_t overflow_count;        // for statistics; never cleared
  int32_t finished_slice_bits;   // bits of the frame's finished slices (the slice loop adds)
  alignas(16) uint8_t storage[h264_enc_bit_storage_bytes(h264_enc_bit_buffer_bytes)];
};

// The embedded 2048-byte buffer, an empty writer and no finished slices.
void h264_enc_bits_init(h264_enc_bits* bits);
// Switches to a buffer of `capacity` bytes in `storage` (h264_enc_bit_storage_bytes(capacity)
// bytes, the large-slice mode's memory record), or back to the embedded one with null; empties
// the writer.
void h264_enc_bits_attach(h264_enc_bits* bits, uint8_t* storage, int32_t capacity);
// Length 0, an empty pending byte, no overflow.
void h264_enc_bits_reset(h264_enc_bits* bits);
inline h264_enc_bits_checkpoint h264_enc_bits_save(const h264_enc_bits* bits) { return bits->at; }
void h264_enc_bits_restore(h264_enc_bits* bits, h264_enc_bits_checkpoint checkpoint);

// The start of the code buffer, where writers begin.
inline uint32_t* h264_enc_code_start(h264_enc_bits* bits) { return bits->code; }
// Appends the entries from the start of the code buffer up to `write` and returns the start
// (the buffer is empty again). More than 160 entries stop the program ("too many code buffer
// entries used %d\n"). When the entries' bits, with room kept for the stop bit of the trailing
// bits, do not fit the buffer, nothing is written: "h.264 enc internal bit buffer overflow
// %d\n" is printed, the entries are dropped and `overflow` is set, so that the slice loop
// rolls back to its checkpoint.
uint32_t* h264_enc_flush_code_buffer(h264_enc_bits* bits, uint32_t* write);
// h264_enc_flush_code_buffer for entries that are all long forms with lengths of 1..32, as the
// macroblock writers' are: the same bits without a test of each entry's form (another entry
// appends wrong bits).
uint32_t* h264_enc_flush_long_codes(h264_enc_bits* bits, uint32_t* write);
// rbsp_trailing_bits: the pending bits, a 1 bit, zeros to the byte boundary.
void h264_enc_trailing_bits(h264_enc_bits* bits);
// Bits of the finished slices of the frame + 8 x the RBSP length of the current one.
int32_t h264_enc_bits_used(const h264_enc_bits* bits);
// An H.264 QP back on the rate control's H.263 scale in 1/16 steps: QP x 256 / 40, to the nearest.
inline int32_t h264_enc_scale_2_5_sixteenths(int32_t qp) { return (qp * 256 + 20) / 40; }
