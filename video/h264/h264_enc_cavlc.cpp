#include "video/h264/h264_enc_cavlc.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "video/h264/h264_enc_bits.h"

namespace {

// The coeff_token table of each nC up to h264_enc_nc_max: 0-1, 2-3, 4-7, 8 and more.
constexpr uint8_t kNcRange[h264_enc_nc_max + 1] = {0, 0, 1, 1, 2, 2, 2, 2, 3,
                                                   3, 3, 3, 3, 3, 3, 3, 3};

constexpr int kSuffixLengthMax = 6;
constexpr int kEscapeSuffixBits = 12;

uint32_t code_of_pair(const uint8_t pair[2]) {
  return h264_enc_code(pair[1], pair[0]);
}
// An entry from a table byte of value << 4 | length: the multiply adds a copy of the byte 12
// places up (the two copies share no bits), the mask keeps that copy's value and the length.
uint32_t code_of_byte(uint8_t packed) {
  static_assert(h264_enc_code(0xf, 0xf) == 0xf000fu);
  return uint32_t{packed} * 0x1001u & 0xf000fu;
}

uint32_t coeff_token(const h264_enc_table* table, int nc, int total, int ones) {
  if (nc == h264_enc_nc_chroma_dc)
    return total == 0 ? h264_enc_no_coefficients_chroma_dc_token
                      : code_of_pair(table->chroma_dc_coeff_token[ones][total - 1]);
  // TotalCoeff 0, which the table leaves out.
  if (total == 0) return h264_enc_no_coefficients_tokens[nc];
  const int range = kNcRange[nc];
  if (range == 3) return code_of_pair(table->coeff_token_nc8[ones][total - 1]);
  return code_of_pair(table->coeff_token[range][ones][total - 1]);
}

// level_prefix and level_suffix of one level code as one entry; false when it does not fit.
constexpr bool level_entry(int level_code, int suffix_length, uint32_t* entry) {
  int prefix;
  int suffix_bits;
  int suffix;
  if (suffix_length == 0 && level_code < 14) {
    prefix = level_code;
    suffix_bits = 0;
    suffix = 0;
  } else if (suffix_length == 0 && level_code < 30) {
    prefix = 14;
    suffix_bits = 4;
    suffix = level_code - 14;
  } else if (suffix_length > 0 && level_code < (15 << suffix_length)) {
    prefix = level_code >> suffix_length;
    suffix_bits = suffix_length;
    suffix = level_code & ((1 << suffix_length) - 1);
  } else {
    // Escape: level_prefix 15 with a 12-bit suffix (Baseline has no longer prefix).
    prefix = 15;
    suffix_bits = kEscapeSuffixBits;
    suffix = level_code - (suffix_length == 0 ? 30 : 15 << suffix_length);
    if (suffix >= 1 << kEscapeSuffixBits) return false;
  }
  *entry = h264_enc_code(uint32_t(1 << suffix_bits | suffix), uint32_t(prefix + 1 + suffix_bits));
  return true;
}

// suffixLength after a level of `magnitude` coded with `suffix_length`.
constexpr int next_suffix_length(int suffix_length, int magnitude) {
  if (suffix_length == 0) suffix_length = 1;
  if (magnitude > (3 << (suffix_length - 1)) && suffix_length < kSuffixLengthMax) ++suffix_length;
  return suffix_length;
}

// One level that is not a trailing one; `adjust` is 2 for the first of them after fewer than
// three trailing ones (it cannot be +-1), else 0. Moves suffixLength on and returns the
// position behind the entry; null when the level's code does not fit.
uint32_t* write_level(int level, int adjust, int* suffix_length, uint32_t* write) {
  const int level_code = (level > 0 ? 2 * level - 2 : -2 * level - 1) - adjust;
  if (!level_entry(level_code, *suffix_length, write)) return nullptr;
  *suffix_length = next_suffix_length(*suffix_length, level < 0 ? -level : level);
  return write + 1;
}

// The entry of each level from -32 to 32 at each suffixLength, and the suffixLength that
// follows it, one row of levels per suffixLength: a level is two loads instead of its
// level_prefix and level_suffix worked out and the next suffixLength compared. Rows are
// addressed by their first index, so that the next row is where the next level looks.
constexpr int kTabledLevelMax = 32;
constexpr int kLevelRow = 2 * kTabledLevelMax + 1;
struct level_code_table {
  uint32_t entry[(kSuffixLengthMax + 1) * kLevelRow];
  uint16_t next_row[(kSuffixLengthMax + 1) * kLevelRow];
};
constexpr level_code_table make_level_code_table() {
  level_code_table t{};
  for (int suffix_length = 0; suffix_length <= kSuffixLengthMax; ++suffix_length)
    for (int level = -kTabledLevelMax; level <= kTabledLevelMax; ++level) {
      if (level == 0) continue;
      const int index = suffix_length * kLevelRow + kTabledLevelMax + level;
      const int magnitude = level < 0 ? -level : level;
      level_entry(level > 0 ? 2 * level - 2 : -2 * level - 1, suffix_length, &t.entry[index]);
      t.next_row[index] = uint16_t(next_suffix_length(suffix_length, magnitude) * kLevelRow);
    }
  return t;
}
constexpr level_code_table kLevelCodes = make_level_code_table();

uint32_t total_zeros_entry(const h264_enc_table* table, int max_coeff, int total, int zeros) {
  if (max_coeff == 4) return code_of_byte(table->chroma_dc_total_zeros[(total - 1) * 4 + zeros]);
  return code_of_byte(table->total_zeros[total - 1][zeros]);
}
uint32_t run_before_entry(const h264_enc_table* table, int zeros_left, int run) {
  return code_of_byte(table->run_before[(zeros_left < 7 ? zeros_left : 7) - 1][run]);
}

// The block writer's coeff_token, total_zeros and run_before entries, unpacked once from the
// encoder's constant table, which every context's table copies: each is one load at an index
// made of the syntax values themselves, instead of a table chosen by tests, a row clamped or
// less one, and a byte or a pair unpacked.
constexpr int kNcClasses = 5;  // nC 0-1, 2-3, 4-7, 8 and more, the chroma DC blocks
constexpr int kTokensOfClass = (h264_enc_nc_max + 1) * 4;
constexpr int kChromaDcTotalZerosRow = 16;
struct block_code_table {
  // Each class's tokens from index class x kTokensOfClass by TotalCoeff x 4 + TrailingOnes.
  uint32_t coeff_token[kNcClasses * kTokensOfClass];
  // [TotalCoeff][total_zeros]: 4x4 blocks from row 1, chroma DC blocks from row 17.
  uint32_t total_zeros[kChromaDcTotalZerosRow + 4][16];
  uint32_t run_before[16][16];  // [zerosLeft][run_before], row 0 unused
};
block_code_table make_block_code_table(const h264_enc_table* table) {
  block_code_table t{};
  for (int nc = h264_enc_nc_chroma_dc; nc <= h264_enc_nc_max; ++nc) {
    const int nc_class = nc == h264_enc_nc_chroma_dc ? kNcClasses - 1 : kNcRange[nc];
    for (int total = 0; total <= (nc == h264_enc_nc_chroma_dc ? 4 : 16); ++total)
      for (int ones = 0; ones <= std::min(total, 3); ++ones)
        t.coeff_token[nc_class * kTokensOfClass + total * 4 + ones] =
            coeff_token(table, nc, total, ones);
  }
  for (int total = 1; total < 16; ++total)
    for (int zeros = 0; zeros <= 16 - total; ++zeros)
      t.total_zeros[total][zeros] = total_zeros_entry(table, 16, total, zeros);
  for (int total = 1; total < 4; ++total)
    for (int zeros = 0; zeros <= 4 - total; ++zeros)
      t.total_zeros[kChromaDcTotalZerosRow + total][zeros] =
          total_zeros_entry(table, 4, total, zeros);
  for (int zeros_left = 1; zeros_left < 16; ++zeros_left)
    for (int run = 0; run <= zeros_left; ++run)
      t.run_before[zeros_left][run] = run_before_entry(table, zeros_left, run);
  return t;
}
const block_code_table kBlockCodes = make_block_code_table(&h264_enc_default_table);
// The first coeff_token of each nC's class, nC from h264_enc_nc_chroma_dc up.
struct nc_tokens_table {
  uint16_t first[h264_enc_nc_max + 2];
};
constexpr nc_tokens_table make_nc_tokens_table() {
  nc_tokens_table t{};
  t.first[0] = (kNcClasses - 1) * kTokensOfClass;
  for (int nc = 0; nc <= h264_enc_nc_max; ++nc)
    t.first[nc + 1] = uint16_t(kNcRange[nc] * kTokensOfClass);
  return t;
}
constexpr nc_tokens_table kNcTokens = make_nc_tokens_table();

int highest_bit(uint32_t mask) {
  return 31 - __builtin_clz(mask);
}
// Set bits of each byte value, for a 16-bit mask in two lookups: the baseline instruction set
// has no popcnt, and __builtin_popcount would call a library routine.
struct byte_bits_table {
  uint8_t count[256];
};
constexpr byte_bits_table make_byte_bits_table() {
  byte_bits_table t{};
  for (int value = 1; value < 256; ++value)
    t.count[value] = uint8_t(t.count[value >> 1] + (value & 1));
  return t;
}
constexpr byte_bits_table kByteBits = make_byte_bits_table();
int bits_set(uint32_t mask) {
  return kByteBits.count[mask & 0xff] + kByteBits.count[mask >> 8 & 0xff];
}

// Bits by position of the first `count` (16 or 4) levels: which are not zero and which have a
// magnitude above 1.
struct level_masks {
  uint32_t nonzero;
  uint32_t large;
};

level_masks masks_of(const int16_t* levels, int count) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i minus_one = _mm_set1_epi16(-1);
  auto halves_mask = [](__m128i low, __m128i high) {
    return uint32_t(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
  };
  auto large_of = [&](__m128i v) {
    return _mm_or_si128(_mm_cmpgt_epi16(v, one), _mm_cmplt_epi16(v, minus_one));
  };
  if (count == 4) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(levels));
    return {~halves_mask(_mm_cmpeq_epi16(v, zero), zero) & 15u,
            halves_mask(large_of(v), zero) & 15u};
  }
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + 8));
  return {~halves_mask(_mm_cmpeq_epi16(low, zero), _mm_cmpeq_epi16(high, zero)) & 0xffffu,
          halves_mask(large_of(low), large_of(high))};
#else
  level_masks masks{0, 0};
  for (int i = 0; i < count; ++i) {
    masks.nonzero |= uint32_t{levels[i] != 0} << i;
    masks.large |= uint32_t{levels[i] > 1 || levels[i] < -1} << i;
  }
  return masks;
#endif
}

}  // namespace

int h264_enc_run_levels(const int16_t* scan, int count, int32_t* words) {
  // The non-zero positions as bits first (a loop without branches), then one step per level:
  // the zeros between levels cost no unpredictable branch each.
  uint32_t nonzero = 0;
  for (int i = 0; i < count; ++i) nonzero |= uint32_t{scan[i] != 0} << i;
  int total = 0;
  int next = 0;  // the position after the last level
  for (; nonzero != 0; nonzero &= nonzero - 1) {
    const int i = __builtin_ctz(nonzero);
    words[total++] = h264_enc_run_level(i - next, scan[i]);
    next = i + 1;
  }
  return total;
}

uint32_t* h264_enc_write_residual_block(const h264_enc_table* table, uint32_t* write,
                                        const int32_t* words, int total, int max_coeff, int nc) {
  // Trailing ones: up to three +-1 levels at the high-frequency end, signs last first.
  int ones = 0;
  uint32_t signs = 0;
  while (ones < 3 && ones < total) {
    const int level = h264_enc_level_of(words[total - 1 - ones]);
    if (level != 1 && level != -1) break;
    signs = signs << 1 | (level < 0 ? 1u : 0u);
    ++ones;
  }
  *write++ = coeff_token(table, nc, total, ones);
  if (total == 0) return write;
  if (ones > 0) *write++ = h264_enc_code(signs, uint32_t(ones));

  int suffix_length = total > 10 && ones < 3 ? 1 : 0;
  int adjust = ones < 3 ? 2 : 0;
  for (int i = total - 1 - ones; i >= 0; --i, adjust = 0)
    if (!(write = write_level(h264_enc_level_of(words[i]), adjust, &suffix_length, write)))
      return nullptr;

  int zeros = 0;
  for (int i = 0; i < total; ++i) zeros += h264_enc_run_of(words[i]);
  if (total < max_coeff) *write++ = total_zeros_entry(table, max_coeff, total, zeros);
  for (int i = total - 1; i > 0 && zeros > 0; --i) {
    const int run = h264_enc_run_of(words[i]);
    *write++ = run_before_entry(table, zeros, run);
    zeros -= run;
  }
  return write;
}

namespace {

// The block writer's body for blocks of `Count` levels, whose tests and rows by the size are
// then fixed.
template <int Count>
uint32_t* write_block_levels(uint32_t* write, const int16_t* scan, int nc) {
  // Positions are those of the block read (a 15-level block from its DC slot, bit 0 dropped).
  constexpr int first = Count == 15 ? 1 : 0;
  const int16_t* block = scan - first;
  const level_masks masks = masks_of(block, Count + first);
  const uint32_t nonzero = masks.nonzero & ~uint32_t(first);
  const uint32_t large = masks.large & ~uint32_t(first);
  const int total = bits_set(nonzero);
  const uint32_t* tokens = kBlockCodes.coeff_token + kNcTokens.first[nc + 1];
  if (total == 0) {
    *write++ = tokens[0];
    return write;
  }
  // Trailing ones: the non-zero levels above the highest large one, at most three.
  const uint32_t above_large = large ? nonzero & ~((2u << highest_bit(large)) - 1) : nonzero;
  const int ones = std::min(bits_set(above_large), 3);
  *write++ = tokens[total * 4 + ones];
  // The non-zero positions from the highest down, each found once and kept for the runs.
  // Address-wide, so that neither a position nor a run is widened where it indexes.
  ptrdiff_t positions[16];
  int n = 0;
  uint32_t rest = nonzero;
  auto next_position = [&] {
    const ptrdiff_t position = highest_bit(rest);
    rest ^= 1u << position;
    positions[n++] = position;
    return position;
  };
  if (ones > 0) {
    uint32_t signs = 0;
    for (int i = 0; i < ones; ++i) signs = signs << 1 | uint32_t(block[next_position()] < 0);
    *write++ = h264_enc_code(signs, uint32_t(ones));
  }

  // The levels through the table while they lie in it (the row is the suffixLength's), else
  // worked out. The first after fewer than three trailing ones cannot be +-1 and is coded as
  // the level one step nearer 0; the suffixLength that follows it is its own.
  int row = total > 10 && ones < 3 ? kLevelRow : 0;
  auto write_untabled = [&row](int level, int adjust, uint32_t* at) {
    int suffix_length = row / kLevelRow;
    uint32_t* next = write_level(level, adjust, &suffix_length, at);
    row = suffix_length * kLevelRow;
    return next;
  };
  if (ones < 3 && n < total) {
    const int level = block[next_position()];
    const unsigned index = unsigned(level + kTabledLevelMax);
    if (index < unsigned(kLevelRow)) {
      *write++ = kLevelCodes.entry[row + index - (level > 0 ? 1 : -1)];
      row = kLevelCodes.next_row[row + index];
    } else if (!(write = write_untabled(level, 2, write))) {
      return nullptr;
    }
  }
  while (n < total) {
    const int level = block[next_position()];
    const unsigned index = unsigned(level + kTabledLevelMax);
    if (index >= unsigned(kLevelRow)) [[unlikely]] {
      if (!(write = write_untabled(level, 0, write))) return nullptr;
      continue;
    }
    *write++ = kLevelCodes.entry[row + index];
    row = kLevelCodes.next_row[row + index];
  }

  ptrdiff_t zeros = positions[0] + 1 - first - total;
  if (total < Count)
    *write++ = kBlockCodes.total_zeros[total + (Count == 4 ? kChromaDcTotalZerosRow : 0)][zeros];
  // run_before of each level from the highest down while zeros are left below it.
  for (int k = 1; k < total && zeros > 0; ++k) {
    const ptrdiff_t run = positions[k - 1] - positions[k] - 1;
    *write++ = kBlockCodes.run_before[zeros][run];
    zeros -= run;
  }
  return write;
}

}  // namespace

uint32_t* h264_enc_write_levels(uint32_t* write, const int16_t* scan, int count, int nc) {
  switch (count) {
    case 16:
      return write_block_levels<16>(write, scan, nc);
    case 15:
      return write_block_levels<15>(write, scan, nc);
    default:
      return write_block_levels<4>(write, scan, nc);
  }
}
