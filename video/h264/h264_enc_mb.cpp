// Macroblock analysis, coding and CAVLC output of the H.264 encoder (see h264_enc_slice.h).
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "video/h264/h264_enc_cavlc.h"
#include "video/h264/h264_enc_mb_internal.h"
#include "video/h264/h264_enc_quant.h"

namespace {

// Position of each 4x4 block of the standard's decoding order, in 4x4 units.
constexpr uint8_t kBlockX[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr uint8_t kBlockY[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
int raster_of(int block) {
  return kBlockY[block] * 4 + kBlockX[block];
}
constexpr int decode_index(int x, int y) {
  return (y / 2) * 8 + (x / 2) * 4 + (y % 2) * 2 + x % 2;
}

// Intra_4x4 modes and the neighbours each needs.
constexpr unsigned kIntra4x4Needs[9] = {h264_intra_top,
                                        h264_intra_left,
                                        0,
                                        h264_intra_top,
                                        h264_intra_top | h264_intra_left | h264_intra_top_left,
                                        h264_intra_top | h264_intra_left | h264_intra_top_left,
                                        h264_intra_top | h264_intra_left | h264_intra_top_left,
                                        h264_intra_top,
                                        h264_intra_left};

// The Intra_4x4 modes (bit m for mode m) whose neighbours each set of neighbours holds.
struct intra4x4_mode_table {
  uint16_t allowed[16];
};
constexpr intra4x4_mode_table make_intra4x4_mode_table() {
  intra4x4_mode_table t{};
  for (unsigned available = 0; available < 16; ++available)
    for (int mode = 0; mode < 9; ++mode)
      if ((available & kIntra4x4Needs[mode]) == kIntra4x4Needs[mode]) t.allowed[available] |= uint16_t(1u << mode);
  return t;
}
constexpr intra4x4_mode_table kIntra4x4Modes = make_intra4x4_mode_table();

// The neighbours of Intra_4x4 block `block` (decoding order) inside a macroblock whose own
// neighbours are `mb_available` (h264_intra_* bits): those inside the macroblock are there when
// decoded before the block.
constexpr unsigned block_available(unsigned mb_available, int block) {
  const int bx = kBlockX[block], by = kBlockY[block];
  unsigned available = 0;
  if (bx > 0 || (mb_available & h264_intra_left)) available |= h264_intra_left;
  if (by > 0 || (mb_available & h264_intra_top)) available |= h264_intra_top;
  if (bx > 0 && by > 0)
    available |= h264_intra_top_left;
  else if (bx > 0)
    available |= (mb_available & h264_intra_top) ? h264_intra_top_left : 0;
  else if (by > 0)
    available |= (mb_available & h264_intra_left) ? h264_intra_top_left : 0;
  else
    available |= mb_available & h264_intra_top_left;
  if (by == 0) {
    if (bx < 3 && (mb_available & h264_intra_top)) available |= h264_intra_top_right;
    if (bx == 3 && (mb_available & h264_intra_top_right)) available |= h264_intra_top_right;
  } else if (bx < 3 && decode_index(bx + 1, by - 1) < block) {
    available |= h264_intra_top_right;
  }
  return available;
}
// Every block's neighbours for each of the 16 sets of macroblock neighbours, looked up once per
// block instead of worked out.
struct block_available_table {
  uint8_t bits[16][16];
};
constexpr block_available_table make_block_available_table() {
  block_available_table t{};
  for (unsigned mb_available = 0; mb_available < 16; ++mb_available)
    for (int block = 0; block < 16; ++block) t.bits[mb_available][block] = uint8_t(block_available(mb_available, block));
  return t;
}
constexpr block_available_table kBlockAvailable = make_block_available_table();
static_assert((h264_intra_top | h264_intra_top_right | h264_intra_top_left | h264_intra_left) == 15);

constexpr int kCodeFlushAt = 144;

void copy_block(const uint8_t* source, ptrdiff_t source_stride, uint8_t* destination,
                ptrdiff_t destination_stride, int width, int height) {
  for (int y = 0; y < height; ++y)
    std::memcpy(destination + y * destination_stride, source + y * source_stride, size_t(width));
}

// The number of non-zero values of 16 (one compare over all of them where SSE2 is there).
int nonzero_count_16(const int16_t* values) {
#if defined(__SSE2__)
  // Saturated to bytes a value stays zero or non-zero; each non-zero one becomes a byte 1 and
  // one byte sum counts them (the baseline has no popcnt: std::popcount would call a library
  // routine).
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_packs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 8)));
  const __m128i ones = _mm_andnot_si128(_mm_cmpeq_epi8(bytes, zero), _mm_set1_epi8(1));
  const __m128i sums = _mm_sad_epu8(ones, zero);
  return _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
#else
  int total = 0;
  for (int i = 0; i < 16; ++i) total += values[i] != 0;
  return total;
#endif
}

// Scan-order levels back to raster order.
void raster_levels(const h264_enc_context* ctx, const int16_t* scan, int16_t* block) {
  for (int i = 0; i < 16; ++i) block[ctx->table.zigzag_4x4[i]] = scan[i];
}

// The 2x2 chroma DC levels dequantised (8.5.11.2 with flat scaling).
void dequant_chroma_dc(const h264_enc_context* ctx, const int16_t* levels, int qc, int* out) {
  const int c0 = levels[0], c1 = levels[1], c2 = levels[2], c3 = levels[3];
  const int f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
  const int scale = ctx->table.dequant[qc % 6][0];
  for (int i = 0; i < 4; ++i) out[i] = ((f[i] * scale) << (qc / 6)) >> 1;
}

// The Intra_16x16 DC levels (raster order of the blocks) dequantised (8.5.10, flat scaling), in
// 16 bits as the reconstruction takes them.
void dequant_luma_dc(const h264_enc_context* ctx, const int16_t* levels, int q, int16_t* out) {
  int rows[16];
  for (int r = 0; r < 4; ++r) {
    const int a = levels[r * 4], b = levels[r * 4 + 1], c = levels[r * 4 + 2],
              d = levels[r * 4 + 3];
    rows[r * 4] = a + b + c + d;
    rows[r * 4 + 1] = a + b - c - d;
    rows[r * 4 + 2] = a - b - c + d;
    rows[r * 4 + 3] = a - b + c - d;
  }
  const int scale = ctx->table.dequant[q % 6][0];
  for (int col = 0; col < 4; ++col) {
    const int a = rows[col], b = rows[4 + col], c = rows[8 + col], d = rows[12 + col];
    const int f[4] = {a + b + c + d, a + b - c - d, a - b - c + d, a - b + c - d};
    for (int r = 0; r < 4; ++r) out[r * 4 + col] = int16_t(((f[r] * scale << (q / 6)) + 2) >> 2);
  }
}

// The neighbouring macroblock's index or -1 when it is not available (outside the picture
// or before the slice).
int left_mb(const h264_enc_context* ctx) {
  return (ctx->neighbours & h264_enc_left) ? ctx->mb - 1 : -1;
}
int top_mb(const h264_enc_context* ctx) {
  return (ctx->neighbours & h264_enc_top) ? ctx->mb - ctx->width_mbs : -1;
}

// The h264_intra_* bits of each neighbour word (its low byte: h264_enc_left ... bits), looked
// up rather than tested bit by bit.
struct intra_available_table {
  uint8_t bits[256];
};
constexpr intra_available_table make_intra_available_table() {
  intra_available_table t{};
  constexpr struct {
    uint16_t neighbour;
    unsigned intra;
  } kPairs[] = {{h264_enc_left, h264_intra_left},
                {h264_enc_top, h264_intra_top},
                {h264_enc_top_left, h264_intra_top_left},
                {h264_enc_top_right, h264_intra_top_right}};
  for (unsigned word = 0; word < 256; ++word)
    for (const auto& pair : kPairs)
      if (word & pair.neighbour) t.bits[word] |= uint8_t(pair.intra);
  return t;
}
constexpr intra_available_table kIntraAvailable = make_intra_available_table();
static_assert((h264_enc_left | h264_enc_top | h264_enc_top_left | h264_enc_top_right) < 256);

unsigned intra_available(const h264_enc_context* ctx) {
  return kIntraAvailable.bits[ctx->neighbours & 0xff];
}

int mb_x(const h264_enc_context* ctx) {
  return ctx->mb % ctx->width_mbs * 16;
}
int mb_y(const h264_enc_context* ctx) {
  return ctx->mb / ctx->width_mbs * 16;
}

uint8_t* recon_y(h264_enc_context* ctx) {
  return ctx->current.y + mb_y(ctx) * ctx->current.stride_y + mb_x(ctx);
}
uint8_t* recon_c(h264_enc_context* ctx, int plane) {
  return (plane ? ctx->current.v : ctx->current.u) + mb_y(ctx) / 2 * ctx->current.stride_c +
         mb_x(ctx) / 2;
}
const uint8_t* source_y(const h264_enc_context* ctx) {
  return ctx->source.y + mb_y(ctx) * ctx->source.stride_y + mb_x(ctx);
}
const uint8_t* source_c(const h264_enc_context* ctx, int plane) {
  return (plane ? ctx->source.v : ctx->source.u) + mb_y(ctx) / 2 * ctx->source.stride_c +
         mb_x(ctx) / 2;
}

// total_coeff of a neighbouring luma block for nC (raster position in the macroblock, which may
// lie in the left or upper macroblock), h264_enc_nc_unavailable outside. With chroma_total, the
// plain body of the nC lanes below.
[[maybe_unused]] int luma_total(const h264_enc_context* ctx, int x, int y) {
  if (x >= 0 && y >= 0) return ctx->work.total[y * 4 + x];
  const int neighbour = x < 0 ? left_mb(ctx) : top_mb(ctx);
  if (neighbour < 0) return h264_enc_nc_unavailable;
  return x < 0 ? ctx->left_totals[y] : ctx->above_totals[mb_x(ctx) / 16][x];
}
[[maybe_unused]] int chroma_total(const h264_enc_context* ctx, int plane, int x, int y) {
  if (x >= 0 && y >= 0) return ctx->work.chroma_total[plane][y * 2 + x];
  const int neighbour = x < 0 ? left_mb(ctx) : top_mb(ctx);
  if (neighbour < 0) return h264_enc_nc_unavailable;
  return x < 0 ? ctx->left_totals[4 + plane * 2 + y]
               : ctx->above_totals[mb_x(ctx) / 16][4 + plane * 2 + x];
}

// nC of a macroblock's blocks: the 16 luma blocks in raster order, or the chroma AC blocks,
// Cb's four then Cr's.
struct block_ncs {
  uint8_t nc[16];
};

#if defined(__SSE2__)
// All blocks at once, one byte lane a block (h264_enc_nc): the totals left of and above each
// block, `left` and `up`, have their rounded mean where both are available, else the one
// available, else 0. A block in the macroblock's first column (`column0` lanes) or first row
// (`row0` lanes) has that neighbour only when the macroblock's is available.
__m128i lane_ncs(__m128i left, __m128i up, __m128i column0, __m128i row0, bool left_available,
                 bool top_available) {
  const __m128i all = _mm_set1_epi8(-1);
  const __m128i has_left = left_available ? all : _mm_andnot_si128(column0, all);
  const __m128i has_up = top_available ? all : _mm_andnot_si128(row0, all);
  const __m128i both = _mm_and_si128(has_left, has_up);
  return _mm_or_si128(_mm_and_si128(both, _mm_avg_epu8(left, up)),
                      _mm_or_si128(_mm_and_si128(_mm_andnot_si128(has_up, has_left), left),
                                   _mm_and_si128(_mm_andnot_si128(has_left, has_up), up)));
}
#endif

// The own totals moved one column on (one lane) or one row on (four lanes for luma, two for
// chroma), the left macroblock's right column and the upper one's bottom row coming in.
block_ncs luma_ncs_of(const h264_enc_context* ctx) {
  block_ncs out;
#if defined(__SSE2__)
  const bool top_available = (ctx->neighbours & h264_enc_top) != 0;
  const __m128i zero = _mm_setzero_si128();
  const __m128i column0 = _mm_set1_epi32(0xff);     // lanes 0, 4, 8, 12
  const __m128i row0 = _mm_set_epi32(0, 0, 0, -1);  // lanes 0..3
  const __m128i own = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx->work.total));
  uint32_t edge;
  std::memcpy(&edge, ctx->left_totals, 4);
  const __m128i left_column =
      _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(edge)), zero), zero);
  const __m128i left = _mm_or_si128(_mm_andnot_si128(column0, _mm_slli_si128(own, 1)), left_column);
  edge = 0;
  if (top_available) std::memcpy(&edge, ctx->above_totals[ctx->mb % ctx->width_mbs], 4);
  const __m128i up = _mm_or_si128(_mm_slli_si128(own, 4), _mm_cvtsi32_si128(int(edge)));
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(out.nc),
      lane_ncs(left, up, column0, row0, (ctx->neighbours & h264_enc_left) != 0, top_available));
#else
  for (int raster = 0; raster < 16; ++raster) {
    const int x = raster % 4, y = raster / 4;
    out.nc[raster] = uint8_t(h264_enc_nc(luma_total(ctx, x - 1, y), luma_total(ctx, x, y - 1)));
  }
#endif
  return out;
}
block_ncs chroma_ncs_of(const h264_enc_context* ctx) {
  block_ncs out;
#if defined(__SSE2__)
  const bool top_available = (ctx->neighbours & h264_enc_top) != 0;
  const __m128i zero = _mm_setzero_si128();
  const __m128i column0 = _mm_set1_epi16(0xff);  // lanes 0, 2, 4, 6
  const __m128i row0 = _mm_set1_epi32(0xffff);   // lanes 0, 1, 4, 5
  const __m128i own = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ctx->work.chroma_total));
  uint32_t edge;
  std::memcpy(&edge, ctx->left_totals + 4, 4);  // Cb rows 0 and 1, Cr rows 0 and 1
  const __m128i left_column = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(edge)), zero);
  const __m128i left = _mm_or_si128(_mm_andnot_si128(column0, _mm_slli_si128(own, 1)), left_column);
  edge = 0;
  if (top_available) std::memcpy(&edge, ctx->above_totals[ctx->mb % ctx->width_mbs] + 4, 4);
  const __m128i top_row = _mm_unpacklo_epi16(_mm_cvtsi32_si128(int(edge)), zero);
  const __m128i up = _mm_or_si128(_mm_andnot_si128(row0, _mm_slli_si128(own, 2)), top_row);
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(out.nc),
      lane_ncs(left, up, column0, row0, (ctx->neighbours & h264_enc_left) != 0, top_available));
#else
  for (int plane = 0; plane < 2; ++plane)
    for (int b = 0; b < 4; ++b) {
      const int x = b % 2, y = b / 2;
      out.nc[plane * 4 + b] = uint8_t(
          h264_enc_nc(chroma_total(ctx, plane, x - 1, y), chroma_total(ctx, plane, x, y - 1)));
    }
#endif
  return out;
}

// Predicted Intra_4x4 mode of the block at (x, y) in 4x4 units.
int predicted_mode(const h264_enc_context* ctx, int x, int y) {
  auto mode_at = [&](int bx, int by) {
    if (bx >= 0 && by >= 0) return int(ctx->work.intra4x4_modes[by * 4 + bx]);
    const int neighbour = bx < 0 ? left_mb(ctx) : top_mb(ctx);
    if (neighbour < 0) return h264_enc_intra4x4_unavailable;
    const int8_t mode = h264_enc_modes_of(ctx, neighbour)[bx < 0 ? by * 4 + 3 : 12 + bx];
    return mode < 0 ? h264_enc_intra4x4_dc : int(mode);
  };
  return h264_enc_predicted_intra4x4_mode(mode_at(x - 1, y), mode_at(x, y - 1));
}

uint32_t* flush_if_needed(h264_enc_context* ctx, uint32_t* write, int coefficients) {
  h264_enc_bits* bits = &ctx->output.bits;
  if ((write - h264_enc_code_start(bits)) + 2 * coefficients > kCodeFlushAt)
    return h264_enc_flush_long_codes(bits, write);
  return write;
}

// Codes one residual block; false when a level could not be coded.
bool write_block(uint32_t** write, const int16_t* scan, int count, int nc) {
  uint32_t* next = h264_enc_write_levels(*write, scan, count, nc);
  if (!next) return false;
  *write = next;
  return true;
}
// A luma or chroma AC block of `total` levels (the work's count of it, which its neighbours'
// nC reads too): many are empty, and an empty one is its coeff_token alone.
bool write_counted_block(uint32_t** write, const int16_t* scan, int count, int nc, int total) {
  if (total != 0) return write_block(write, scan, count, nc);
  *(*write)++ = h264_enc_no_coefficients_tokens[nc];
  return true;
}

// A chroma DC block: about half of those coded on high motion are empty (the other plane's
// levels code both), and an empty one is its coeff_token alone.
bool write_chroma_dc(uint32_t** write, const int16_t* levels) {
  uint64_t four_levels;
  std::memcpy(&four_levels, levels, sizeof four_levels);
  if (four_levels != 0) return write_block(write, levels, 4, h264_enc_nc_chroma_dc);
  *(*write)++ = h264_enc_no_coefficients_chroma_dc_token;
  return true;
}

// The Intra_4x4 choice measures each mode by the sum of the absolute 4x4 Hadamard-transformed
// differences between the source block and its prediction (stride 4), halved: closer to what
// the residual costs to code than its SAD. The source block's rows as one 16-byte row.
#if defined(__SSE2__)
using satd_source = __m128i;
satd_source load_satd_source(const uint8_t* source, ptrdiff_t stride) {
  int32_t rows[4];
  for (int y = 0; y < 4; ++y) std::memcpy(&rows[y], source + y * stride, 4);
  return _mm_setr_epi32(rows[0], rows[1], rows[2], rows[3]);
}

// One butterfly along the lanes of each group of four: x + partner(x) where `signs` holds 1,
// partner(x) - x where it holds -1 (the partner lane given by the shuffle).
template <int Shuffle>
__m128i butterfly_4(__m128i v, __m128i signs) {
  const __m128i partner = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, Shuffle), Shuffle);
  return _mm_add_epi16(_mm_mullo_epi16(v, signs), partner);
}

int satd_4x4(satd_source source, const uint8_t* prediction) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i p = _mm_load_si128(reinterpret_cast<const __m128i*>(prediction));
  const __m128i rows01 = _mm_sub_epi16(_mm_unpacklo_epi8(source, zero), _mm_unpacklo_epi8(p, zero));
  const __m128i rows23 = _mm_sub_epi16(_mm_unpackhi_epi8(source, zero), _mm_unpackhi_epi8(p, zero));
  // Vertical: rows 0 +- 2 and 1 +- 3, then their sums and differences.
  const __m128i a = _mm_add_epi16(rows01, rows23), b = _mm_sub_epi16(rows01, rows23);
  const __m128i t0 = _mm_unpacklo_epi64(a, b), t1 = _mm_unpackhi_epi64(a, b);
  const __m128i u0 = _mm_add_epi16(t0, t1), u1 = _mm_sub_epi16(t0, t1);
  // Horizontal: neighbours, then pairs two apart (signs only flip outputs, which |.| ignores).
  const __m128i odd = _mm_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1);
  const __m128i high = _mm_setr_epi16(1, 1, -1, -1, 1, 1, -1, -1);
  constexpr int kSwap1 = _MM_SHUFFLE(2, 3, 0, 1), kSwap2 = _MM_SHUFFLE(1, 0, 3, 2);
  const __m128i h0 = butterfly_4<kSwap2>(butterfly_4<kSwap1>(u0, odd), high);
  const __m128i h1 = butterfly_4<kSwap2>(butterfly_4<kSwap1>(u1, odd), high);
  const __m128i abs0 = _mm_max_epi16(h0, _mm_sub_epi16(zero, h0));
  const __m128i abs1 = _mm_max_epi16(h1, _mm_sub_epi16(zero, h1));
  // Each magnitude is at most 16 x 255: the pairs' sums fit 32 bits, the whole a 16-bit word.
  __m128i sums = _mm_madd_epi16(_mm_add_epi16(abs0, abs1), _mm_set1_epi16(1));
  sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(1, 0, 3, 2)));
  sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sums) / 2;
}
#else
struct satd_source {
  uint8_t rows[16];
};
satd_source load_satd_source(const uint8_t* source, ptrdiff_t stride) {
  satd_source s;
  for (int y = 0; y < 4; ++y) std::memcpy(s.rows + 4 * y, source + y * stride, 4);
  return s;
}

int satd_4x4(const satd_source& source, const uint8_t* prediction) {
  int d[16];
  for (int y = 0; y < 4; ++y) {
    const int a0 = source.rows[y * 4 + 0] - prediction[y * 4 + 0];
    const int a1 = source.rows[y * 4 + 1] - prediction[y * 4 + 1];
    const int a2 = source.rows[y * 4 + 2] - prediction[y * 4 + 2];
    const int a3 = source.rows[y * 4 + 3] - prediction[y * 4 + 3];
    const int s01 = a0 + a1, d01 = a0 - a1, s23 = a2 + a3, d23 = a2 - a3;
    d[y * 4 + 0] = s01 + s23;
    d[y * 4 + 1] = s01 - s23;
    d[y * 4 + 2] = d01 - d23;
    d[y * 4 + 3] = d01 + d23;
  }
  int sum = 0;
  for (int x = 0; x < 4; ++x) {
    const int s01 = d[x] + d[4 + x], d01 = d[x] - d[4 + x];
    const int s23 = d[8 + x] + d[12 + x], d23 = d[8 + x] - d[12 + x];
    sum += std::abs(s01 + s23) + std::abs(s01 - s23) + std::abs(d01 - d23) + std::abs(d01 + d23);
  }
  return sum / 2;
}
#endif

int count_nonzero(const int16_t* values, int count) {
  int n = 0;
  for (int i = 0; i < count; ++i) n += values[i] != 0;
  return n;
}

}  // namespace

void h264_enc_set_qp(h264_enc_context* ctx, int qp) {
  ctx->qp = qp;
  ctx->lambda = h264_enc_lambda(&ctx->table, qp);
  ctx->threshold = h264_enc_threshold(qp);
  ctx->chroma_quant = ctx->chroma_quants[ctx->table.chroma_qp[qp]];
  for (int intra = 0; intra < 2; ++intra) {
    const h264_quant_columns* columns = &ctx->luma_columns[qp][intra];
    ctx->luma_quant[intra] = {ctx->table.quant[qp % 6], h264_enc_quant_offset(qp, intra != 0), h264_enc_qbits(qp),
                              std::max(5, 5 * ctx->threshold / 4),
                              // The tables exist for every QP (see h264_enc_find_quants).
                              columns};
  }
}

// A chroma quantiser depends on QPc and the rounding alone, the tables of an inter luma one on
// QP and the rounding: found once, they spare the macroblocks their arithmetic and the kernels
// their tables' rearrangement and a division per lane. (Every QP has zero-level bounds: its
// shift is 15 to 23 and its offset below 2^shift.)
void h264_enc_find_quants(h264_enc_context* ctx) {
  for (int qp = 0; qp < static_cast<int>(std::size(ctx->luma_columns)); ++qp)
    for (int intra = 0; intra < 2; ++intra)
      (void)h264_quant_columns_of(ctx->table.quant[qp % 6], h264_enc_quant_offset(qp, intra != 0), h264_enc_qbits(qp),
                                  &ctx->luma_columns[qp][intra]);
  for (int qc = 0; qc < static_cast<int>(std::size(ctx->chroma_quants)); ++qc)
    for (int intra = 0; intra < 2; ++intra) {
      const uint16_t* mf = ctx->table.quant[qc % 6];
      const uint32_t offset = h264_enc_quant_offset(qc, intra != 0);
      h264_chroma_quant& quant = ctx->chroma_quants[qc][intra];
      quant = {mf,
               offset,
               h264_enc_qbits(qc),
               mf[0],
               2 * offset,
               h264_enc_qbits(qc) + 1,
               h264_enc_dc_level_max,
               3 * h264_enc_threshold(qc)};
      h264_chroma_quant_prepared* prepared = &ctx->chroma_prepared[qc][intra];
      if (h264_chroma_quant_prepare(quant, prepared)) quant.prepared = prepared;
    }
}

void h264_enc_mc_partition(h264_enc_context* ctx, int x, int y, int width, int height,
                           mv_word_xy vector) {
  const ptrdiff_t stride = ctx->reference.stride_y;
  const uint8_t* ref = ctx->reference.y + (mb_y(ctx) + y) * stride + mb_x(ctx) + x;
  h264_interp_mv(&ctx->mc, ref, stride, vector.x(), vector.y(), ctx->work.prediction + y * 16 + x,
                 16, width, height);
}

h264_enc_prediction h264_enc_work_prediction(const h264_enc_context* ctx) {
  const h264_enc_mb_work& w = ctx->work;
  return {w.prediction, 16, w.cb_prediction, w.cr_prediction, 8};
}

// A luma vector without a quarter-sample fraction predicts by the reference samples, and a
// chroma one (the same vector in eighth samples) without an eighth-sample fraction too: those
// are pointed at rather than copied.
h264_enc_prediction h264_enc_mc_16x16(h264_enc_context* ctx, mv_word_xy vector, bool luma_held) {
  h264_enc_mb_work& w = ctx->work;
  h264_enc_prediction p = h264_enc_work_prediction(ctx);
  const int row = ctx->mb / ctx->width_mbs, column = ctx->mb - row * ctx->width_mbs;
  const int vx = vector.x(), vy = vector.y();
  const ptrdiff_t stride = ctx->reference.stride_y;
  const uint8_t* luma = ctx->reference.y + row * 16 * stride + column * 16;
  if (luma_held) {
  } else if (((vx | vy) & 3) == 0) {
    p.y = luma + (vy >> 2) * stride + (vx >> 2);
    p.stride_y = stride;
  } else {
    h264_interp_mv(&ctx->mc, luma, stride, vx, vy, w.prediction, 16, 16, 16);
  }
  const ptrdiff_t stride_c = ctx->reference.stride_c;
  const ptrdiff_t offset = row * 8 * stride_c + column * 8;
  if (((vx | vy) & 7) == 0) {
    const ptrdiff_t at = offset + (vy >> 3) * stride_c + (vx >> 3);
    p.cb = ctx->reference.u + at;
    p.cr = ctx->reference.v + at;
    p.stride_c = stride_c;
  } else {
    const h264_chroma_planes planes{ctx->reference.u + offset, ctx->reference.v + offset, stride_c,
                                    w.cb_prediction,           w.cr_prediction,           8};
    h264_chroma_mc_8x8(&ctx->mc, planes, vector);
  }
  return p;
}

void h264_enc_mc_partitions(h264_enc_context* ctx) {
  const h264_enc_mb_work& w = ctx->work;
  // The 6-tap and the chroma filters work per sample: each 8x8 block at its partition's vector
  // predicts as the whole partition would.
  for (int k = 0; k < 4; ++k) h264_enc_mc_partition(ctx, (k & 1) * 8, (k >> 1) * 8, 8, 8, w.vectors[k]);
  const ptrdiff_t offset = mb_y(ctx) / 2 * ctx->reference.stride_c + mb_x(ctx) / 2;
  const h264_chroma_planes planes{ctx->reference.u + offset, ctx->reference.v + offset,
                                  ctx->reference.stride_c,   ctx->work.cb_prediction,
                                  ctx->work.cr_prediction,   8};
  h264_chroma_mc_4x4(&ctx->mc, planes, w.vectors);
}

namespace {

// The sum and the largest of the four 8x8 SADs as the kernel gives them (each at most 64 x
// 255, within the search's limit of 32727 as it is).
struct quad_summary {
  int total, largest;
};
quad_summary summarise(h264_sad_quad quad) {
#if defined(__SSE2__)
  uint64_t word;
  std::memcpy(&word, &quad, sizeof word);
  const __m128i sads = _mm_cvtsi64_si128(static_cast<long long>(word));
  const __m128i pairs = _mm_madd_epi16(sads, _mm_set1_epi16(1));
  __m128i largest = _mm_max_epi16(sads, _mm_shufflelo_epi16(sads, 0x4E));
  largest = _mm_max_epi16(largest, _mm_shufflelo_epi16(largest, 0xB1));
  return {_mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_srli_epi64(pairs, 32))), int16_t(_mm_cvtsi128_si32(largest))};
#else
  int total = 0, largest = 0;
  for (const int16_t sad : quad.sad) {
    total += sad;
    largest = std::max(largest, int(sad));
  }
  return {total, largest};
#endif
}

}  // namespace

int32_t h264_enc_analyse_mb(h264_enc_context* ctx, int32_t lambda, int32_t* max8) {
  h264_enc_mb_work& w = ctx->work;
  const int columns = ctx->width_mbs * 2;
  const int mb_row = ctx->mb / ctx->width_mbs;
  const int row = mb_row * 2, column = (ctx->mb - mb_row * ctx->width_mbs) * 2;
  const unsigned neighbours = ctx->neighbours;
  // A neighbour's vector, 0 unless it is inter (an unavailable one is not).
  auto vector_of = [&](unsigned inter, int block) {
    return (neighbours & inter) ? h264_enc_unpack_vector(ctx->vectors[block]) : mv_word_xy{0};
  };
  const mv_word_xy left = vector_of(h264_enc_left_inter, row * columns + column - 1);
  const mv_word_xy top = vector_of(h264_enc_top_inter, (row - 1) * columns + column);
  const mv_word_xy top_right = vector_of(h264_enc_top_right_inter, (row - 1) * columns + column + 2);
  const mv_word_xy top_left = vector_of(h264_enc_top_left_inter, (row - 1) * columns + column - 1);
  const h264_enc_mv_prediction p = h264_enc_predict_mv_word(neighbours, left, top, top_right, top_left);
  w.predictor = p.predictor;
  w.skip_vector = p.skip;
  w.spread = p.spread;
  w.neighbour_mv[0] = left;
  w.neighbour_mv[1] = top;
  w.neighbour_mv[2] = (neighbours & h264_enc_top_right) ? top_right : top_left;
  w.skip_sad = 0x7fff * 4;
  w.candidate_count = 0;
  w.search_vector = p.skip;
  w.search_cost = 0x3fffffff;
  w.vector = p.skip;
  if (ctx->features & h264_feature_skip_coded) {
    *max8 = 0;
    return 0;
  }
  const h264_enc_mv_bounds& b = ctx->bounds;
  const int x = p.skip.x(), y = p.skip.y();
  if (x < b.min_x || x > b.max_x || y < b.min_y || y > b.max_y) {
    w.vector = mv_word_xy::make(std::clamp(x, b.min_x, b.max_x), std::clamp(y, b.min_y, b.max_y));
    w.search_vector = w.vector;
    w.search_cost = 0x3fffffff;
    *max8 = 0x7fff;
    return 0x7fffffff - 8 * lambda;
  }
  // The four SADs stay as the kernel returns them, 16 bits each, for the candidate list.
  const ptrdiff_t stride = ctx->reference.stride_y;
  const uint8_t* ref = ctx->reference.y + (mb_y(ctx) + (y >> 2)) * stride + mb_x(ctx) + (x >> 2);
  const h264_sad_quad quad = ctx->sad.quad8x8[(y & 3) * 4 + (x & 3)](ref, stride, source_y(ctx), ctx->source.stride_y);
  std::memcpy(ctx->sad8, quad.sad, sizeof ctx->sad8);
  std::memcpy(w.candidates[0].sad, quad.sad, sizeof quad.sad);
  const quad_summary summary = summarise(quad);
  *max8 = summary.largest;
  const int total = summary.total;
  w.skip_sad = total;
  w.search_vector = p.skip;
  w.search_cost = total + h264_enc_mv_cost(lambda, x - p.predictor.x(), y - p.predictor.y());
  w.candidates[0].mv = p.skip;
  w.candidate_count = 1;
  return total - 8 * lambda;
}


namespace {

// The Intra_16x16 neighbours of the macroblock: their availability, the top row (with its
// top-left sample before it) and the left column gathered into `left`.
struct intra16_neighbours {
  unsigned available;
  const uint8_t* top;
};
// The Intra_16x16 neighbours there are (the compatible mode takes no top row).
unsigned intra16_available(const h264_enc_context* ctx) {
  unsigned available = intra_available(ctx) & ~h264_intra_top_right;
  if (ctx->features & h264_feature_compatible) available &= ~(h264_intra_top | h264_intra_top_left);
  return available;
}
// `recon` is the macroblock's place in the reconstruction: its callers have it at hand.
intra16_neighbours gather_intra16_neighbours(const h264_enc_context* ctx, const uint8_t* recon, uint8_t* left) {
  const ptrdiff_t stride = ctx->current.stride_y;
  for (int i = 0; i < 16; ++i) left[i] = recon[i * stride - 1];
  return {intra16_available(ctx), recon - stride};
}

}  // namespace

int h264_enc_intra16_cost(h264_enc_context* ctx, int* mode) {
  ++ctx->counters.intra16_analyses;
  // Every macroblock is measured: the analysis reads the left column where it lies.
  const uint8_t* recon = recon_y(ctx);
  const ptrdiff_t stride = ctx->current.stride_y;
  return h264_intra_16x16_analysis(&ctx->intra, recon - stride, recon - 1, stride, intra16_available(ctx),
                                   source_y(ctx), ctx->source.stride_y, mode);
}

void h264_enc_chroma_intra_mode(h264_enc_context* ctx) {
  const unsigned available = intra_available(ctx) & ~h264_intra_top_right;
  const ptrdiff_t stride = ctx->current.stride_c;
  uint8_t left[2][8];
  for (int plane = 0; plane < 2; ++plane)
    for (int i = 0; i < 8; ++i) left[plane][i] = recon_c(ctx, plane)[i * stride - 1];
  // The source planes share a stride; the analysis takes one.
  h264_enc_chroma_intra_analysis(&ctx->intra, &ctx->sad, recon_c(ctx, 0) - stride, left[0],
                                 recon_c(ctx, 1) - stride, left[1], available, source_c(ctx, 0),
                                 source_c(ctx, 1), ctx->source.stride_c, &ctx->work.chroma_mode,
                                 ctx->work.cb_prediction, ctx->work.cr_prediction);
}

int32_t h264_enc_intra4x4(h264_enc_context* ctx, int32_t lambda, int32_t best_so_far, bool fast) {
  ++ctx->counters.intra4x4_trials;
  h264_enc_mb_work& w = ctx->work;
  const int qp = ctx->qp;
  uint8_t* recon = recon_y(ctx);
  const ptrdiff_t stride = ctx->current.stride_y;
  const uint8_t* source = source_y(ctx);
  const ptrdiff_t source_stride = ctx->source.stride_y;
  const unsigned mb_available = intra_available(ctx);
  const h264_block_quant quant{ctx->table.quant[qp % 6], h264_enc_quant_offset(qp, true), h264_enc_qbits(qp),
                               reinterpret_cast<const int16_t*>(ctx->table.dequant[qp % 6]), qp / 6};
  int64_t running = 0;
  for (int block = 0; block < 16; ++block) {
    const int bx = kBlockX[block], by = kBlockY[block];
    const int raster = by * 4 + bx;
    const unsigned available = kBlockAvailable.bits[mb_available][block];
    uint8_t* at = recon + by * 4 * stride + bx * 4;
    const uint8_t* src = source + by * 4 * source_stride + bx * 4;
    uint8_t left[4];
    for (int i = 0; i < 4; ++i) left[i] = at[i * stride - 1];
    const int predicted = predicted_mode(ctx, bx, by);
    // Every mode is measured (and formed) at once; the walk below keeps its order and early
    // stops, and the chosen mode's prediction is taken from those formed.
    int sads[9];
    alignas(16) uint8_t predictions[9][16];
    h264_intra_4x4_sads(&ctx->intra, at - stride, left, available, src, source_stride, sads, predictions);
    int best_mode = -1, best_sad = 0, best_cost = 0;
    const int last = fast ? 2 : 8;
    const int stop_after = std::max(predicted, 2);
    // The modes are told apart by their transformed differences; the cost kept for the
    // comparison with the other macroblock kinds stays the SAD's, in which those are measured.
    const satd_source source_rows = load_satd_source(src, source_stride);
    int best_satd_cost = 0;
    for (unsigned modes = kIntra4x4Modes.allowed[available] & ((2u << last) - 1); modes != 0; modes &= modes - 1) {
      const int mode = std::countr_zero(modes);
      const int sad = sads[mode];
      const int bits = mode == predicted ? lambda - 1 : 4 * lambda - 4;
      const int satd_cost = satd_4x4(source_rows, predictions[mode]) + bits;
      if (best_mode < 0 || satd_cost < best_satd_cost) {
        best_mode = mode;
        best_sad = sad;
        best_cost = sad + bits;
        best_satd_cost = satd_cost;
      }
      if (best_sad < 2 * qp) break;
      if (mode == 2 && best_mode == predicted) break;
      if (mode > stop_after && best_sad < 4 * qp) break;
    }
    const uint8_t* best_prediction = predictions[best_mode];
    constexpr ptrdiff_t kPredictionStride = 4;
    w.intra4x4_modes[raster] = int8_t(best_mode);
    running += best_cost;
    int16_t* scan = w.luma[raster];
    if (best_sad >= 2 * qp) {
      w.total[raster] = uint8_t(h264_code_4x4(&ctx->transform, src, source_stride, best_prediction, &quant, scan, at,
                                              stride));
    } else {
      std::memset(scan, 0, sizeof w.luma[0]);
      w.total[raster] = 0;
      copy_block(best_prediction, kPredictionStride, at, stride, 4, 4);
    }
    const int64_t n = block + 1;
    if (running > std::min<int64_t>(best_so_far, 3 * int64_t{best_so_far} * n / 32)) {
      ++ctx->counters.intra4x4_give_ups;
      return h264_enc_intra4x4_give_up;
    }
  }
  int cbp = 0;
  for (int q = 0; q < 4; ++q)
    for (int k = 0; k < 4; ++k)
      if (w.total[raster_of(q * 4 + k)]) cbp |= 1 << q;
  w.cbp = cbp;
  return int32_t(running);
}

int h264_enc_intra16_code(h264_enc_context* ctx, int mode) {
  h264_enc_mb_work& w = ctx->work;
  // The analysis only measured the modes: the chosen one is predicted here.
  uint8_t left[16];
  uint8_t* recon = recon_y(ctx);
  const intra16_neighbours n = gather_intra16_neighbours(ctx, recon, left);
  h264_intra_16x16(&ctx->intra, n.top, left, n.available, w.prediction, 16, mode);
  w.intra16_mode = mode;
  const int qp = ctx->qp;
  alignas(16) int16_t blocks[16][16];
  int16_t dc[16];
  const h264_block_quant quant{ctx->table.quant[qp % 6], h264_enc_quant_offset(qp, true), h264_enc_qbits(qp),
                               nullptr, 0};
  const h264_luma_levels levels{w.luma, blocks, w.total};
  const uint32_t coded =
      h264_intra16_quant(&ctx->transform, source_y(ctx), ctx->source.stride_y, w.prediction, 16, &quant, dc, &levels);
  for (int16_t& value : dc) value = int16_t(value >> 1);
  h264_hadamard_4x4(&ctx->transform.common, dc, 1);
  h264_enc_quant_dc(&ctx->table, dc, 16, qp, true);
  for (int i = 0; i < 16; ++i) w.luma_dc[i] = dc[ctx->table.zigzag_4x4[i]];
  w.luma_dc_total = uint8_t(nonzero_count_16(w.luma_dc));
  int16_t dequantised[16];
  dequant_luma_dc(ctx, dc, qp, dequantised);
  // The blocks still hold their raster levels (the DCs were moved out): one pass dequantises the
  // coded ones, puts the DCs in, inverse transforms and adds the prediction.
  h264_reconstruct_16x16(&ctx->transform, blocks, coded, dequantised,
                         reinterpret_cast<const int16_t*>(ctx->table.dequant[qp % 6]), qp / 6, w.prediction, 16,
                         recon, ctx->current.stride_y);
  return coded ? 15 : 0;
}

namespace {

// The dequantisation factors of `q` as the reconstruction kernels take them.
const int16_t* dequant_scale(const h264_enc_context* ctx, int q) {
  return reinterpret_cast<const int16_t*>(ctx->table.dequant[q % 6]);
}

// The blocks (bit b for block b, raster order of the blocks) of the 8x8 quadrants in `pattern`
// (bit q for quadrant q).
uint32_t quadrant_blocks(int pattern) {
  uint32_t blocks = 0;
  for (int q = 0; q < 4; ++q)
    if (pattern >> q & 1) blocks |= h264_enc_quadrant_blocks[q];
  return blocks;
}

// The luma reconstruction from raster levels: the blocks whose bit of `coded` is set
// dequantised, inverse transformed and added; the others reconstruct as their prediction (a
// macroblock without levels is a copy).
void reconstruct_luma(h264_enc_context* ctx, const h264_enc_prediction& p, const int16_t (*levels)[16],
                      uint32_t coded) {
  uint8_t* recon = recon_y(ctx);
  const ptrdiff_t stride = ctx->current.stride_y;
  if (coded == 0) {
    copy_block(p.y, p.stride_y, recon, stride, 16, 16);
    return;
  }
  h264_reconstruct_16x16(&ctx->transform, levels, coded, nullptr, dequant_scale(ctx, ctx->qp), ctx->qp / 6, p.y,
                         p.stride_y, recon, stride);
}

// Inter luma reconstruction from the work's scan-order levels; the blocks' total_coeff are
// counted.
void reconstruct_inter_luma(h264_enc_context* ctx, const h264_enc_prediction& p) {
  h264_enc_mb_work& w = ctx->work;
  alignas(16) int16_t blocks[16][16];
  uint32_t coded = 0;
  for (int b = 0; b < 16; ++b) {
    w.total[b] = uint8_t(count_nonzero(w.luma[b], 16));
    raster_levels(ctx, w.luma[b], blocks[b]);
    coded |= uint32_t{w.total[b] != 0} << b;
  }
  reconstruct_luma(ctx, p, blocks, coded);
}

// Whether a plane's four block totals, or its four DC levels, hold a non-zero value: one load.
bool any_total(const uint8_t (&totals)[4]) {
  uint32_t word;
  std::memcpy(&word, totals, sizeof word);
  return word != 0;
}
bool any_dc_level(const int16_t (&levels)[4]) {
  uint64_t word;
  std::memcpy(&word, levels, sizeof word);
  return word != 0;
}

// Both chroma planes reconstructed as their predictions (nothing coded): the macroblock's place
// found once for both, their rows copied together.
void copy_chroma_prediction(h264_enc_context* ctx, const h264_enc_prediction& p) {
  const ptrdiff_t stride = ctx->current.stride_c;
  const ptrdiff_t at = mb_y(ctx) / 2 * stride + mb_x(ctx) / 2;
  uint8_t* const cb = ctx->current.u + at;
  uint8_t* const cr = ctx->current.v + at;
  const uint8_t* const from_cb = p.cb;
  const uint8_t* const from_cr = p.cr;
  const ptrdiff_t from_stride = p.stride_c;
  for (int y = 0; y < 8; ++y) {
    std::memcpy(cb + y * stride, from_cb + y * from_stride, 8);
    std::memcpy(cr + y * stride, from_cr + y * from_stride, 8);
  }
}

// Chroma reconstruction from the work's levels with coded_block_pattern chroma `pattern`
// (AC levels are dropped below 2). `raster`, when given, holds each plane's AC levels in raster
// order as the quantiser left them (the DC positions are not read) and the work's chroma_total
// counts them: the scan-order levels need not be put back nor counted; below pattern 2 they
// and the totals are already zero.
void reconstruct_chroma(h264_enc_context* ctx, const h264_enc_prediction& p, int pattern,
                        int16_t (*raster)[4][16] = nullptr) {
  h264_enc_mb_work& w = ctx->work;
  const uint8_t* const predictions[2] = {p.cb, p.cr};
  uint8_t* const recon[2] = {recon_c(ctx, 0), recon_c(ctx, 1)};
  const ptrdiff_t stride = ctx->current.stride_c;
  if (!raster)
    for (int plane = 0; plane < 2; ++plane) {
      if (pattern < 2) {
        h264_zero_levels<sizeof w.chroma_ac[0]>(w.chroma_ac[plane]);
        std::memset(w.chroma_total[plane], 0, sizeof w.chroma_total[0]);
      } else {
        for (int b = 0; b < 4; ++b) w.chroma_total[plane][b] = uint8_t(count_nonzero(w.chroma_ac[plane][b] + 1, 15));
      }
    }
  const int qc = ctx->table.chroma_qp[ctx->qp];
  for (int plane = 0; plane < 2; ++plane) {
    const bool any_ac = any_total(w.chroma_total[plane]);
    // A plane without levels reconstructs as its prediction (the residual of zero levels is
    // zero), also when the other plane has some.
    if (pattern == 0 || (!any_ac && !any_dc_level(w.chroma_dc[plane]))) {
      copy_block(predictions[plane], p.stride_c, recon[plane], stride, 8, 8);
      continue;
    }
    int dequantised[4];
    dequant_chroma_dc(ctx, w.chroma_dc[plane], qc, dequantised);
    const int16_t dc[4] = {int16_t(dequantised[0]), int16_t(dequantised[1]), int16_t(dequantised[2]),
                           int16_t(dequantised[3])};
    // Without AC levels the kernel reads the levels but uses none of them.
    alignas(16) int16_t blocks[4][16];
    int16_t (*levels)[16] = raster ? raster[plane] : blocks;
    if (!raster)
      for (int b = 0; b < 4; ++b) raster_levels(ctx, w.chroma_ac[plane][b], blocks[b]);
    h264_reconstruct_8x8(&ctx->transform, levels, any_ac ? 15u : 0u, dc, dequant_scale(ctx, qc), qc / 6,
                         predictions[plane], p.stride_c, recon[plane], stride);
  }
}

}  // namespace

int h264_enc_inter_luma_residual(h264_enc_context* ctx, int mode, const h264_enc_prediction& prediction) {
  h264_enc_mb_work& w = ctx->work;
  const bool intra = mode == h264_enc_kind_intra16;
  // One pass differences the 16 blocks, leaves out those whose SAD is not above the threshold
  // (their levels stay zero) and transforms, quantises, scans and counts the others.
  alignas(16) int16_t raster[16][16];
  const h264_luma_levels levels{w.luma, raster, w.total};
  const uint32_t coded =
      h264_luma_residual_quant(&ctx->transform, source_y(ctx), ctx->source.stride_y, prediction.y, prediction.stride_y,
                               &ctx->luma_quant[intra], &levels);
  if (coded == 0) {
    reconstruct_luma(ctx, prediction, raster, 0);
    return 0;
  }
  const int cbp = h264_enc_luma_elimination(w.luma, coded, h264_enc_elimination_for(ctx->qp));
  // The elimination drops whole 8x8 quadrants: their blocks count nothing any more.
  const uint32_t kept = coded & quadrant_blocks(cbp);
  for (uint32_t dropped = coded & ~kept; dropped != 0; dropped &= dropped - 1) w.total[__builtin_ctz(dropped)] = 0;
  reconstruct_luma(ctx, prediction, raster, kept);
  return cbp;
}

int h264_enc_chroma_residual(h264_enc_context* ctx, int mode, const h264_enc_prediction& prediction) {
  h264_enc_mb_work& w = ctx->work;
  const bool intra = mode == h264_enc_kind_intra16 || mode == h264_enc_kind_intra4x4;
  const h264_chroma_quant& quant = ctx->chroma_quant[intra];
  // Both planes differenced, transformed, quantised and scanned in one pass; the quantiser's
  // raster levels serve the reconstruction, which reads a plane's only when it kept AC levels.
  alignas(16) int16_t raster[2][4][16];
  const h264_chroma_levels levels{w.chroma_dc, w.chroma_ac, raster, w.chroma_total};
  const uint8_t* const sources[2] = {source_c(ctx, 0), source_c(ctx, 1)};
  const uint8_t* const predictions[2] = {prediction.cb, prediction.cr};
  const unsigned quantised = h264_chroma_residual_quant(&ctx->transform, sources, ctx->source.stride_c, predictions,
                                                        prediction.stride_c, &quant, &levels);
  int pattern = 0;
  for (int plane = 0; plane < 2; ++plane) {
    if (!(quantised >> plane & 1)) continue;
    if (any_total(w.chroma_total[plane])) {
      int cost = 0;
      for (int b = 0; b < 4; ++b) {
        if (!w.chroma_total[plane][b]) continue;
        cost += h264_enc_coefficient_cost(w.chroma_ac[plane][b] + 1, 15);
        cost = std::min(cost, h264_enc_cost_keep);
      }
      // Dropped levels need only their counts zeroed: a block's levels are read only where its
      // total is not 0.
      if (cost > 3)
        pattern = 2;
      else
        std::memset(w.chroma_total[plane], 0, sizeof w.chroma_total[0]);
    }
    if (any_dc_level(w.chroma_dc[plane])) pattern = std::max(pattern, 1);
  }
  if (pattern == 0)
    copy_chroma_prediction(ctx, prediction);
  else
    reconstruct_chroma(ctx, prediction, pattern, raster);
  return pattern;
}

void h264_enc_reconstruct_as_prediction(h264_enc_context* ctx, const h264_enc_prediction& prediction) {
  copy_block(prediction.y, prediction.stride_y, recon_y(ctx), ctx->current.stride_y, 16, 16);
  copy_chroma_prediction(ctx, prediction);
}

int h264_enc_code_given_levels(h264_enc_context* ctx) {
  h264_enc_mb_work& w = ctx->work;
  w.vector = mv_word_xy{0};
  const h264_enc_prediction prediction = h264_enc_mc_16x16(ctx, w.vector, false);
  std::memset(w.luma, 0, sizeof w.luma);
  std::memset(w.chroma_dc, 0, sizeof w.chroma_dc);
  std::memset(w.chroma_ac, 0, sizeof w.chroma_ac);
  ctx->level_fill(ctx->level_user, ctx->mb, &w);
  int cbp = 0;
  for (int q = 0; q < 4; ++q)
    for (int k = 0; k < 4; ++k)
      if (count_nonzero(w.luma[raster_of(q * 4 + k)], 16)) cbp |= 1 << q;
  reconstruct_inter_luma(ctx, prediction);
  int pattern = 0;
  for (int plane = 0; plane < 2; ++plane) {
    if (count_nonzero(w.chroma_dc[plane], 4)) pattern = std::max(pattern, 1);
    for (int b = 0; b < 4; ++b)
      if (count_nonzero(w.chroma_ac[plane][b] + 1, 15)) pattern = 2;
  }
  reconstruct_chroma(ctx, prediction, pattern);
  return cbp | pattern << 4;
}

uint32_t* h264_enc_write_intra4x4_modes(h264_enc_context* ctx, uint32_t* write) {
  for (int block = 0; block < 16; ++block) {
    const int bx = kBlockX[block], by = kBlockY[block];
    const int mode = ctx->work.intra4x4_modes[by * 4 + bx];
    const int predicted = predicted_mode(ctx, bx, by);
    if (mode == predicted)
      *write++ = h264_enc_code(1, 1);
    else
      *write++ = h264_enc_code(uint32_t(mode < predicted ? mode : mode - 1), 4);
  }
  return write;
}

bool h264_enc_write_mb(h264_enc_context* ctx, uint32_t* write, int quantiser_delta) {
  h264_enc_mb_work& w = ctx->work;
  const int base = ctx->idr ? 0 : 5;
  const int cbp_luma = w.cbp & 15, cbp_chroma = w.cbp >> 4;
  const bool intra16 = w.kind == h264_enc_kind_intra16;
  switch (w.kind) {
    case h264_enc_kind_intra4x4:
      *write++ = h264_enc_code_ue(uint32_t(base));
      write = h264_enc_write_intra4x4_modes(ctx, write);
      *write++ = h264_enc_code_ue(uint32_t(w.chroma_mode));
      break;
    case h264_enc_kind_intra16:
      *write++ = h264_enc_code_ue(
          uint32_t(base + 1 + w.intra16_mode + 4 * cbp_chroma + (cbp_luma ? 12 : 0)));
      *write++ = h264_enc_code_ue(uint32_t(w.chroma_mode));
      break;
    default: {
      // mb_type partition - 1; P_8x8 with four 8x8 sub-macroblocks; mvd_l0 per partition.
      // The 16x16 vector and predictor are the work's own; a partition's are those of its
      // first 8x8 block.
      static constexpr uint8_t kFirstBlocks[5][5] = {
          {0}, {0}, {2, 0, 2}, {2, 0, 1}, {4, 0, 1, 2, 3}};
      *write++ = h264_enc_code_ue(uint32_t(w.kind - 1));
      if (w.kind == h264_enc_kind_p8x8)
        for (int k = 0; k < 4; ++k) *write++ = h264_enc_code_ue(0);
      auto mvd = [&](mv_word_xy v, mv_word_xy predictor) {
        *write++ = h264_enc_code_se(v.x() - predictor.x());
        *write++ = h264_enc_code_se(v.y() - predictor.y());
      };
      if (w.kind == h264_enc_kind_p16x16) mvd(w.vector, w.predictor);
      const uint8_t* blocks = kFirstBlocks[w.kind];
      for (int p = 1; p <= blocks[0]; ++p) mvd(w.vectors[blocks[p]], w.predictors[blocks[p]]);
      break;
    }
  }
  if (!intra16) {
    const uint8_t* map =
        w.kind == h264_enc_kind_intra4x4 ? ctx->table.cbp_intra : ctx->table.cbp_inter;
    *write++ = h264_enc_code_ue(map[w.cbp]);
  }
  if (w.cbp == 0 && !intra16) {
    h264_enc_flush_long_codes(&ctx->output.bits, write);
    return true;
  }
  *write++ = h264_enc_code_se(quantiser_delta);
  block_ncs luma_ncs;
  if (intra16 || cbp_luma) luma_ncs = luma_ncs_of(ctx);
  if (intra16) {
    write = flush_if_needed(ctx, write, w.luma_dc_total);
    if (!write_counted_block(&write, w.luma_dc, 16, luma_ncs.nc[0], w.luma_dc_total))
      return false;
  }
  // The coded 8x8 quadrants only; an Intra_16x16 block's AC levels start behind its DC slot.
  const int ac_first = intra16 ? 1 : 0;
  for (unsigned quadrants = unsigned(cbp_luma); quadrants != 0; quadrants &= quadrants - 1) {
    const int q = __builtin_ctz(quadrants);
    int coefficients = 0;
    for (int k = 0; k < 4; ++k) coefficients += w.total[raster_of(q * 4 + k)];
    write = flush_if_needed(ctx, write, coefficients);
    for (int k = 0; k < 4; ++k) {
      const int raster = raster_of(q * 4 + k);
      if (!write_counted_block(&write, w.luma[raster] + ac_first, 16 - ac_first,
                               luma_ncs.nc[raster], w.total[raster]))
        return false;
    }
  }
  if (cbp_chroma >= 1) {
    write = flush_if_needed(ctx, write, count_nonzero(w.chroma_dc[0], 8));
    for (int plane = 0; plane < 2; ++plane)
      if (!write_chroma_dc(&write, w.chroma_dc[plane])) return false;
  }
  if (cbp_chroma == 2) {
    const block_ncs chroma_ncs = chroma_ncs_of(ctx);
    for (int plane = 0; plane < 2; ++plane) {
      int coefficients = 0;
      for (int b = 0; b < 4; ++b) coefficients += w.chroma_total[plane][b];
      write = flush_if_needed(ctx, write, coefficients);
      for (int b = 0; b < 4; ++b) {
        if (!write_counted_block(&write, w.chroma_ac[plane][b] + 1, 15,
                                 chroma_ncs.nc[plane * 4 + b], w.chroma_total[plane][b]))
          return false;
      }
    }
  }
  h264_enc_flush_long_codes(&ctx->output.bits, write);
  return true;
}
