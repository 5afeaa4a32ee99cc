#include "video/h264/h264_enc_bits.h"

#include <cstring>

#include "media/base/os.h"

void h264_enc_bits_init(h264_enc_bits* bits) {
  bits->overflow_count = 0;
  bits->finished_slice_bits = 0;
  h264_enc_bits_attach(bits, nullptr, h264_enc_bit_buffer_bytes);
}

void h264_enc_bits_attach(h264_enc_bits* bits, uint8_t* storage, int32_t capacity) {
  if (!storage) {
    storage = bits->storage;
    capacity = h264_enc_bit_buffer_bytes;
  }
  bits->buffer = storage + h264_enc_bit_buffer_front;
  bits->capacity = capacity;
  h264_enc_bits_reset(bits);
}

void h264_enc_bits_reset(h264_enc_bits* bits) {
  bits->at = {0, 8, 0};
  bits->overflow = false;
}

void h264_enc_bits_restore(h264_enc_bits* bits, h264_enc_bits_checkpoint checkpoint) {
  bits->at = checkpoint;
  bits->overflow = false;
}

namespace {

// Value and length of one entry of either form; a long entry of more than 32 bits is a
// writer's bug. The writers keep value bits above the length clear, so none are masked here.
void entry_fields(uint32_t entry, uint32_t* value, int* length) {
  if (entry & 0xffff) {
    *length = int(entry & 0xffff);
    *value = entry >> 16;
    if (*length > 32) os_exitf("bad code buffer entry %08x\n", entry);
  } else {
    *length = int(entry >> 16 & 0xf);
    *value = entry >> 20;
  }
}

// Bytes from position 1 that `extra` more bits and the trailing stop bit would fill.
int64_t bytes_after(const h264_enc_bits_checkpoint& at, int64_t extra) {
  return at.length + (8 - at.free_bits + extra + 1 + 7) / 8;
}

// Whether the first `count` entries' real bit lengths fit; a flush asks only when 32 bits an
// entry would not, which a macroblock's flushes far from a full buffer never do.
bool entries_fit(const h264_enc_bits* bits, int64_t count) {
  int64_t total = 0;
  for (int64_t i = 0; i < count; ++i) {
    uint32_t value;
    int length;
    entry_fields(bits->code[i], &value, &length);
    total += length;
  }
  return 1 + bytes_after(bits->at, total) <= bits->capacity;
}

void overflowed(h264_enc_bits* bits) {
  os_errorf("h.264 enc internal bit buffer overflow %d\n", bits->at.length);
  bits->overflow = true;
  ++bits->overflow_count;
}

// The bits a flush has not yet stored and where the next byte goes. Every whole byte leaves
// after each step: with at most 7 bits held before a step of at most 56, the 64-bit
// accumulator keeps every bit not yet stored (the bits above them are shifted out unread).
// Eight bytes are stored after every step and those whole kept, so that no branch depends on
// the code lengths; the rest land behind the written length, where the next store overwrites
// them, in the room the buffer keeps behind its capacity.
struct bit_appender {
  uint64_t accumulator;
  unsigned held;  // bits in the accumulator, below 8 between steps
  uint8_t* out;
};

void append(bit_appender& a, uint64_t value, unsigned length) {
  a.accumulator = a.accumulator << length | value;
  a.held += length;
  const uint64_t word = __builtin_bswap64(a.accumulator << (64 - a.held));
  std::memcpy(a.out, &word, 8);
  a.out += a.held >> 3;
  a.held &= 7;
}

// Entries of either form one by one; out of line, so that the grouped path keeps its values in
// registers.
[[gnu::noinline]] bit_appender append_each(bit_appender a, const uint32_t* entries, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    uint32_t value;
    int length;
    entry_fields(entries[i], &value, &length);
    if (length != 0) append(a, value, unsigned(length));
  }
  return a;
}

// The entries a flush may meet: either form, or only long forms with lengths of 1..32 (the
// macroblock writers'), which need no test of each entry.
enum class entry_forms { any, long_only };

// `count` entries appended as one code; false (nothing appended) unless all are long forms
// with lengths of 1..32 adding up to at most 56. The short form (low half 0, the parameter
// sets') and a bad length both read as a length outside 1..32, and a sum above 56 makes half
// of the sum + 7 reach 32.
template <entry_forms Forms = entry_forms::any>
bool append_group(bit_appender& a, const uint32_t* group, int count) {
  uint32_t length = 0;
  uint32_t outside = 0;
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t entry_length = group[i] & 0xffff;
    if constexpr (Forms == entry_forms::any) outside |= entry_length - 1;
    length += entry_length;
    // Shifted within the word's width before the check, which turns such a group away.
    value = value << (entry_length & 63) | group[i] >> 16;
  }
  if ((outside | (length + 7) >> 1) >= 32) [[unlikely]]
    return false;
  append(a, value, length);
  return true;
}

// Four entries together when they can go so, else one by one.
bit_appender append_four(bit_appender a, const uint32_t* group) {
  return append_group(a, group, 4) ? a : append_each(a, group, 4);
}
// Eight entries whose lengths add up to more than 56, as two groups of four.
[[gnu::noinline]] bit_appender append_eight_as_fours(bit_appender a, const uint32_t* group) {
  return append_four(append_four(a, group), group + 4);
}

template <entry_forms Forms>
uint32_t* flush_code_buffer(h264_enc_bits* bits, uint32_t* write) {
  const int64_t count = write - bits->code;
  if (count < 0 || count > h264_enc_code_entries_max)
    os_exitf("too many code buffer entries used %d\n", int32_t(count));
  if (1 + bytes_after(bits->at, 32 * count) > bits->capacity && !entries_fit(bits, count)) {
    overflowed(bits);
    return bits->code;
  }
  h264_enc_bits_checkpoint at = bits->at;
  uint8_t* const rbsp = bits->buffer + 1;
  bit_appender a{at.pending, unsigned(8 - at.free_bits), rbsp + at.length};
  // Eight entries a step as one code: a macroblock's codes are mostly a few bits long, so eight
  // seldom add up to more than 56 and four almost never.
  const uint32_t* entry = bits->code;
  for (; write - entry >= 8; entry += 8)
    if (!append_group<Forms>(a, entry, 8)) [[unlikely]]
      a = append_eight_as_fours(a, entry);
  // The last seven at most together too.
  const int rest = int(write - entry);
  if (rest != 0 && !append_group<Forms>(a, entry, rest)) a = append_each(a, entry, rest);
  at.length = int32_t(a.out - rbsp);
  at.free_bits = 8 - int(a.held);
  at.pending = uint32_t(a.accumulator & ((uint64_t{1} << a.held) - 1));
  bits->at = at;
  return bits->code;
}

}  // namespace

uint32_t* h264_enc_flush_code_buffer(h264_enc_bits* bits, uint32_t* write) {
  return flush_code_buffer<entry_forms::any>(bits, write);
}

uint32_t* h264_enc_flush_long_codes(h264_enc_bits* bits, uint32_t* write) {
  return flush_code_buffer<entry_forms::long_only>(bits, write);
}

void h264_enc_trailing_bits(h264_enc_bits* bits) {
  h264_enc_bits_checkpoint& at = bits->at;
  if (1 + at.length + 1 > bits->capacity) {
    overflowed(bits);
    return;
  }
  const int held = 8 - at.free_bits;
  bits->buffer[1 + at.length++] = uint8_t((at.pending << 1 | 1) << (7 - held));
  at.free_bits = 8;
  at.pending = 0;
}

int32_t h264_enc_bits_used(const h264_enc_bits* bits) {
  return bits->finished_slice_bits + 8 * bits->at.length;
}
