#include "video/h264/h264_enc_bits.h"

#include <cstring>

#include "media/engine/os.h"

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

}  // namespace

uint32_t* h264_enc_flush_code_buffer(h264_enc_bits* bits, uint32_t* write) {
  const int64_t count = write - bits->code;
  if (count < 0 || count > h264_enc_code_entries_max)
    os_exitf("too many code buffer entries used %d\n", int32_t(count));
  if (1 + bytes_after(bits->at, 32 * count) > bits->capacity && !entries_fit(bits, count)) {
    overflowed(bits);
    return bits->code;
  }
  h264_enc_bits_checkpoint at = bits->at;
  uint8_t* const rbsp = bits->buffer + 1;
  uint8_t* out = rbsp + at.length;
  uint64_t accumulator = at.pending;
  unsigned held = unsigned(8 - at.free_bits);  // bits in the accumulator, below 8 between steps
  // Every whole byte leaves after each step: with at most 7 bits held before a step of at most
  // 56, the 64-bit accumulator keeps every bit not yet written (the bits above them are shifted
  // out unread). Eight bytes are stored after every step and those whole kept, so that no
  // branch depends on the code lengths; the rest land behind the written length, where the next
  // store overwrites them, in the room the buffer keeps behind its capacity.
  auto append = [&](uint64_t value, unsigned length) {
    accumulator = accumulator << length | value;
    held += length;
    const uint64_t word = __builtin_bswap64(accumulator << (64 - held));
    std::memcpy(out, &word, 8);
    out += held >> 3;
    held &= 7;
  };
  auto append_any = [&](uint32_t entry) {
    uint32_t value;
    int length;
    entry_fields(entry, &value, &length);
    if (length != 0) append(value, unsigned(length));
  };
  // Eight or four entries a step, appended as one code: a macroblock's codes are mostly a few
  // bits long, so eight seldom add up to more than 56 and four almost never. Only long forms
  // with lengths of 1..32 are taken together: the short form (low half 0, the parameter sets')
  // and a bad length both read as a length outside it, and so does a sum above 56 (half of the
  // sum + 7 reaches 32); such a group goes entry by entry.
  auto append_group = [&]<int kCount>(const uint32_t* group) {
    uint32_t length = 0;
    uint32_t outside = 0;
    uint64_t value = 0;
    for (int i = 0; i < kCount; ++i) {
      const uint32_t entry_length = group[i] & 0xffff;
      outside |= entry_length - 1;
      length += entry_length;
      value = value << entry_length | group[i] >> 16;
    }
    if ((outside | (length + 7) >> 1) >= 32) [[unlikely]]
      return false;
    append(value, length);
    return true;
  };
  auto append_four = [&](const uint32_t* group) {
    if (!append_group.operator()<4>(group))
      for (int i = 0; i < 4; ++i) append_any(group[i]);
  };
  const uint32_t* entry = bits->code;
  for (; write - entry >= 8; entry += 8) {
    if (append_group.operator()<8>(entry)) continue;
    append_four(entry);
    append_four(entry + 4);
  }
  if (write - entry >= 4) {
    append_four(entry);
    entry += 4;
  }
  for (; entry != write; ++entry) append_any(*entry);
  at.length = int32_t(out - rbsp);
  accumulator &= (uint64_t{1} << held) - 1;
  at.free_bits = 8 - held;
  at.pending = uint32_t(accumulator);
  bits->at = at;
  return bits->code;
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
