#include "video/h264/h264_enc_cavlc.h"

#include "video/h264/h264_enc_bits.h"

namespace {

// coeff_token for TotalCoeff 0, which the table leaves out: {length, code} by nC range
// (0-1, 2-3, 4-7, 8 and more) and for chroma DC.
constexpr uint8_t kNoCoefficients[4][2] = {{1, 1}, {2, 3}, {4, 15}, {6, 3}};
constexpr uint8_t kNoCoefficientsChromaDc[2] = {2, 1};

constexpr int kSuffixLengthMax = 6;
constexpr int kEscapeSuffixBits = 12;

uint32_t code_of_pair(const uint8_t pair[2]) {
  return h264_enc_code(pair[1], pair[0]);
}
uint32_t code_of_byte(uint8_t packed) {
  return h264_enc_code(packed >> 4, packed & 15);
}

uint32_t coeff_token(const h264_enc_table* table, int nc, int total, int ones) {
  if (nc == h264_enc_nc_chroma_dc)
    return code_of_pair(total == 0 ? kNoCoefficientsChromaDc
                                   : table->chroma_dc_coeff_token[ones][total - 1]);
  const int range = nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
  if (total == 0) return code_of_pair(kNoCoefficients[range]);
  if (range == 3) return code_of_pair(table->coeff_token_nc8[ones][total - 1]);
  return code_of_pair(table->coeff_token[range][ones][total - 1]);
}

// level_prefix and level_suffix of one level code as one entry; false when it does not fit.
bool level_entry(int level_code, int suffix_length, uint32_t* entry) {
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

int h264_enc_nc(int left, int up) {
  if (left >= 0 && up >= 0) return (left + up + 1) >> 1;
  if (left >= 0) return left;
  if (up >= 0) return up;
  return 0;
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
  for (int i = total - 1 - ones; i >= 0; --i) {
    const int level = h264_enc_level_of(words[i]);
    int level_code = level > 0 ? 2 * level - 2 : -2 * level - 1;
    // The first level after fewer than three trailing ones cannot be +-1.
    if (i == total - 1 - ones && ones < 3) level_code -= 2;
    uint32_t entry;
    if (!level_entry(level_code, suffix_length, &entry)) return nullptr;
    *write++ = entry;
    if (suffix_length == 0) suffix_length = 1;
    const int magnitude = level < 0 ? -level : level;
    if (magnitude > (3 << (suffix_length - 1)) && suffix_length < kSuffixLengthMax) ++suffix_length;
  }

  int zeros = 0;
  for (int i = 0; i < total; ++i) zeros += h264_enc_run_of(words[i]);
  if (total < max_coeff) {
    if (max_coeff == 4)
      *write++ = code_of_byte(table->chroma_dc_total_zeros[(total - 1) * 4 + zeros]);
    else
      *write++ = code_of_byte(table->total_zeros[total - 1][zeros]);
  }
  for (int i = total - 1; i > 0 && zeros > 0; --i) {
    const int run = h264_enc_run_of(words[i]);
    *write++ = code_of_byte(table->run_before[(zeros < 7 ? zeros : 7) - 1][run]);
    zeros -= run;
  }
  return write;
}
