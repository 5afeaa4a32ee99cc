// video/h264/h264_dec_mb.cpp: slice data and macroblock decoding of P and I slices with CAVLC:
// macroblock types, intra modes, motion vectors with their prediction, coded block pattern,
// quantiser, the CAVLC residual, and reconstruction through the shared kernels.
// Storage is per macroblock in raster order of its 4x4 blocks (index 4 x row + column).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/base/h264_enc_tables.h"
#include "media/base/os.h"
#include "video/h264/h264_alt.h"
#include "video/h264/h264_dec_bits.h"
#include "video/h264/h264_dec_picture.h"

namespace {

const h264_enc_table& kTables = h264_enc_default_table;

// Decoding order of the 4x4 luma blocks (clause 6.4.3) as raster indices.
constexpr uint8_t kBlockRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
// Its inverse: the decoding index of each raster block.
constexpr uint8_t kDecodingIndex[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
// Coded block pattern of the Intra_16x16 types by (mb_type - 1) / 4.
constexpr uint8_t kIntra16x16Cbp[6] = {0, 16, 32, 15, 31, 47};
// Reference index of a block in the prediction cache.
constexpr int8_t kRefUnavailable = -2;
constexpr int8_t kRefIntra = -1;
// Vector word extras.
constexpr unsigned kExtraIntra = 7;
constexpr uint32_t kMotionIntra = 0x70000000u;
constexpr uint32_t kMotionIndexed = 0x80000000u;

// --- CAVLC code tables, read out of the encoder's table ---------------------------------------

struct vlc_code {
  uint16_t code;
  uint8_t length;
  uint8_t total;  // coeff_token: TotalCoeff; others: the value
  uint8_t ones;   // coeff_token: TrailingOnes
};

// The code tables as lookups by the next bits, all in one flat array: the first level by the
// next 8 bits, and for prefixes of longer codes a second level by the 8 bits after them (no
// CAVLC code is longer than 16 bits). An entry packs the code's length (bits 0-4, 0 for no
// code), its value (bits 5-9: TotalCoeff for coeff_token) and TrailingOnes (bits 10-11); bit 15
// sends the rest of the entry, an index into the array, to a second-level block.
constexpr uint16_t kVlcSecondLevel = 0x8000;

struct cavlc_tables {
  // First-level offsets: coeff_token by nC 0-1, 2-3, 4-7, 8 and more, and chroma DC; total_zeros
  // by TotalCoeff - 1; chroma DC total_zeros; run_before by min(zerosLeft, 7) - 1.
  uint16_t coeff_token[5];
  uint16_t total_zeros[15];
  uint16_t chroma_dc_total_zeros[3];
  uint16_t run_before[7];
  std::vector<uint16_t> entries;
};

uint16_t add_vlc_table(std::vector<uint16_t>* entries, const std::vector<vlc_code>& codes) {
  const size_t base = entries->size();
  entries->resize(base + 256, 0);
  for (const vlc_code& c : codes) {
    const uint16_t entry = uint16_t(c.length | c.total << 5 | c.ones << 10);
    if (c.length <= 8) {
      const int shift = 8 - c.length;
      for (int low = 0; low < (1 << shift); ++low) (*entries)[base + size_t(c.code << shift | low)] = entry;
      continue;
    }
    const size_t first = base + (c.code >> (c.length - 8));
    if (((*entries)[first] & kVlcSecondLevel) == 0) {
      (*entries)[first] = uint16_t(kVlcSecondLevel | entries->size());
      entries->resize(entries->size() + 256, 0);
    }
    const int rest = c.length - 8, shift = 8 - rest;
    const size_t block = (*entries)[first] & ~kVlcSecondLevel;
    const uint32_t tail = c.code & ((1u << rest) - 1);
    for (int low = 0; low < (1 << shift); ++low) (*entries)[block + (tail << shift | uint32_t(low))] = entry;
  }
  return uint16_t(base);
}

void add_packed(std::vector<vlc_code>* list, uint8_t packed, int value) {
  if ((packed & 15) != 0) list->push_back({uint16_t(packed >> 4), uint8_t(packed & 15), uint8_t(value), 0});
}

cavlc_tables build_cavlc_tables() {
  cavlc_tables t;
  // TotalCoeff 0, which the table leaves out: {length, code} by range, then chroma DC.
  constexpr uint8_t none[5][2] = {{1, 1}, {2, 3}, {4, 15}, {6, 3}, {2, 1}};
  for (int range = 0; range < 5; ++range) {
    std::vector<vlc_code> codes = {{none[range][1], none[range][0], 0, 0}};
    const int totals = range == 4 ? 4 : 16;
    for (int ones = 0; ones < 4; ++ones) {
      for (int total = 1; total <= totals; ++total) {
        const uint8_t* pair = range < 3    ? kTables.coeff_token[range][ones][total - 1]
                              : range == 3 ? kTables.coeff_token_nc8[ones][total - 1]
                                           : kTables.chroma_dc_coeff_token[ones][total - 1];
        if (pair[0] != 0) codes.push_back({pair[1], pair[0], uint8_t(total), uint8_t(ones)});
      }
    }
    t.coeff_token[range] = add_vlc_table(&t.entries, codes);
  }
  for (int total = 1; total <= 15; ++total) {
    std::vector<vlc_code> codes;
    for (int zeros = 0; zeros <= 16 - total; ++zeros) add_packed(&codes, kTables.total_zeros[total - 1][zeros], zeros);
    t.total_zeros[total - 1] = add_vlc_table(&t.entries, codes);
  }
  for (int total = 1; total <= 3; ++total) {
    std::vector<vlc_code> codes;
    for (int zeros = 0; zeros <= 4 - total; ++zeros)
      add_packed(&codes, kTables.chroma_dc_total_zeros[(total - 1) * 4 + zeros], zeros);
    t.chroma_dc_total_zeros[total - 1] = add_vlc_table(&t.entries, codes);
  }
  for (int left = 1; left <= 7; ++left) {
    std::vector<vlc_code> codes;
    for (int run = 0; run <= (left < 7 ? left : 14); ++run) add_packed(&codes, kTables.run_before[left - 1][run], run);
    t.run_before[left - 1] = add_vlc_table(&t.entries, codes);
  }
  // Second-level indices must fit beside the flag bit.
  if (t.entries.size() > kVlcSecondLevel) os_exitf("h264 decoder: CAVLC tables too large\n");
  return t;
}

const cavlc_tables kCavlc = build_cavlc_tables();

// run_before by zerosLeft (1 to 15) and the next 8 bits, so the runs of a block come out of one
// window without a bounds check or a range lookup each: the run in the high nibble, the code's
// length in the low one. 0 where no code of 8 bits or fewer fits: the longest runs, which go
// through the general table, and runs longer than zerosLeft, which are errors.
struct run_before_table {
  uint8_t entries[15][256];
};

run_before_table build_run_before_table() {
  run_before_table t{};
  for (int zeros = 1; zeros <= 15; ++zeros) {
    const int row = std::min(zeros, 7) - 1;
    for (int run = 0; run <= zeros && run <= (row < 6 ? row + 1 : 14); ++run) {
      const int packed = kTables.run_before[row][run], length = packed & 15;
      if (length == 0 || length > 8) continue;
      const int shift = 8 - length;
      for (int low = 0; low < (1 << shift); ++low)
        t.entries[zeros - 1][(packed >> 4) << shift | low] = uint8_t(run << 4 | length);
    }
  }
  return t;
}

const run_before_table kRunBefore = build_run_before_table();

// The residual reader: the RBSP position in a register for the length of one macroblock's
// residual (the context's position goes through memory, which would put a store and a reload
// between every two codes). The caller writes the position back.
struct block_reader {
  const uint8_t* buffer;
  int64_t position;
  int64_t length;
  uint32_t peek() const {
    uint64_t word;
    std::memcpy(&word, buffer + (position >> 3), sizeof word);
    return uint32_t((__builtin_bswap64(word) << (position & 7)) >> 32);
  }
  // The next 57 bits or more, from the top.
  uint64_t peek_wide() const {
    uint64_t word;
    std::memcpy(&word, buffer + (position >> 3), sizeof word);
    return __builtin_bswap64(word) << (position & 7);
  }
  bool overrun() const { return position > length; }
};

// The entry whose code starts the unread bits, which it consumes; 0 when none does (nothing
// consumed). The caller checks the end before every read, so no peek goes further than one
// code past it, which the padding behind the RBSP covers.
inline uint32_t read_vlc(block_reader* r, const uint16_t* table) {
  const uint32_t bits = r->peek();
  uint32_t e = table[bits >> 24];
  if (__builtin_expect(e & kVlcSecondLevel, 0)) e = kCavlc.entries[(e & ~kVlcSecondLevel) + ((bits >> 16) & 0xFF)];
  r->position += e & 31;
  return e;
}
inline int vlc_value(uint32_t e) { return int(e >> 5 & 31); }

// Error codes of one residual block kind: luma and chroma AC, or chroma DC (256 more).
struct residual_errors {
  int32_t coeff_token, level_prefix, total_zeros, placement;
};
constexpr residual_errors kBlockErrors = {h264_dec_error_coeff_token, h264_dec_error_level_prefix,
                                          h264_dec_error_total_zeros, h264_dec_error_residual};
constexpr residual_errors kChromaDcErrors = {h264_dec_error_chroma_dc_coeff_token,
                                             h264_dec_error_chroma_dc_level_prefix,
                                             h264_dec_error_chroma_dc_total_zeros,
                                             h264_dec_error_chroma_dc_residual};

// The block kinds: where the levels go. Raw kinds (the DC blocks, which transform first) put
// them into out[0 .. max_coeff - 1] in scan order, cleared first; the others into a zeroed 4x4
// block at their zig-zag positions from scan position `first`, scaled by scale[position] <<
// shift.
enum class block_kind { luma, ac, luma_dc, chroma_dc };

// coeff_token table by nC (0 to 16; the rest of the 5-bit range for safety).
constexpr uint8_t kNcRange[32] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3,
                                  3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

// One CAVLC block (clause 9.2) into `out`. Returns TotalCoeff, or -1 with the error set (30
// when the block runs past the data: the caller reports the overrun).
template <block_kind Kind>
int h264_dec_read_residual_block(block_reader* r, h264dec_context* context, int nc, int16_t* out, const uint16_t* scale,
                     int shift) {
  constexpr bool chroma_dc = Kind == block_kind::chroma_dc;
  constexpr bool raw = Kind == block_kind::luma_dc || chroma_dc;
  constexpr int max_coeff = chroma_dc ? 4 : Kind == block_kind::ac ? 15 : 16;
  constexpr int first = Kind == block_kind::ac ? 1 : 0;
  const residual_errors& errors = chroma_dc ? kChromaDcErrors : kBlockErrors;
  const uint16_t* entries = kCavlc.entries.data();
  auto fail = [&](int32_t code) {
    if (!r->overrun()) h264_dec_set_error(context, code);
    return -1;
  };
  if (raw) std::memset(out, 0, sizeof(int16_t) * max_coeff);
  if (r->overrun()) return -1;
  // coeff_token, the trailing ones' signs, the levels and total_zeros come out of one window of
  // the next bits (57 or more from the top), `used` of them consumed. A level takes at most 28
  // bits (level_prefix, its stop bit and a 12-bit suffix), so the window is refilled once more
  // than 29 are used; every refill is at a position inside the data, which the padding covers.
  uint64_t window = r->peek_wide();
  uint32_t token = entries[kCavlc.coeff_token[chroma_dc ? 4 : kNcRange[nc]] + (window >> 56)];
  if (__builtin_expect(token & kVlcSecondLevel, 0))
    token = entries[(token & ~kVlcSecondLevel) + ((window >> 48) & 0xFF)];
  if ((token & 31) == 0) return fail(errors.coeff_token);
  int used = int(token & 31);
  const int total = vlc_value(token), ones = int(token >> 10 & 3);
  if (total == 0) {
    r->position += used;
    return r->overrun() ? -1 : 0;
  }
  if (total > max_coeff) {
    r->position += used;
    return fail(errors.placement);
  }
  int level[16];
  {
    const uint32_t signs = uint32_t((window << used) >> 32);
    for (int i = 0; i < ones; ++i) level[i] = 1 - int(signs >> (30 - i) & 2);
    used += ones;
  }
  int suffix_length = total > 10 && ones < 3 ? 1 : 0;
  for (int i = ones; i < total; ++i) {
    if (used > 29) {
      r->position += used;
      used = 0;
      if (r->overrun()) return -1;
      window = r->peek_wide();
    } else if (r->position + used > r->length) {
      r->position += used;
      return -1;
    }
    const uint32_t bits = uint32_t((window << used) >> 32);
    const int prefix = bits == 0 ? 32 : __builtin_clz(bits);
    int level_code;
    if (__builtin_expect(prefix < 14, 1)) {
      // The common case: a suffix of suffixLength bits (none for 0).
      level_code = (prefix << suffix_length) + int((bits << (prefix + 1)) >> 1 >> (31 - suffix_length));
      used += prefix + 1 + suffix_length;
    } else {
      if (prefix > 15) {
        r->position += used;
        return fail(errors.level_prefix);
      }
      level_code = prefix << suffix_length;
      const int suffix_size = prefix == 14 && suffix_length == 0 ? 4 : prefix == 15 ? 12 : suffix_length;
      if (suffix_size > 0) level_code += int((bits << (prefix + 1)) >> (32 - suffix_size));
      used += prefix + 1 + suffix_size;
      if (prefix == 15 && suffix_length == 0) level_code += 15;
    }
    if (i == ones && ones < 3) level_code += 2;
    const int magnitude = (level_code >> 1) + 1, negative = level_code & 1;
    level[i] = (magnitude ^ -negative) + negative;
    // suffixLength grows past magnitudes 3 << (suffixLength - 1) up to 6 (clause 9.2.2.1),
    // reckoned rather than looked up: the next level's decoding waits on it.
    if (suffix_length == 0) suffix_length = 1;
    suffix_length += (magnitude > 3 << (suffix_length - 1)) & (suffix_length < 6);
  }
  // total_zeros (9 bits at most) and the runs (8-bit lookups) go on in the same window.
  if (r->position + used > r->length) {
    r->position += used;
    return -1;
  }
  if (used > 48) {
    r->position += used;
    used = 0;
    window = r->peek_wide();
  }
  int zeros_left = 0;
  if (total < max_coeff) {
    const uint64_t next = window << used;
    uint32_t code = entries[(chroma_dc ? kCavlc.chroma_dc_total_zeros[total - 1] : kCavlc.total_zeros[total - 1]) +
                            (next >> 56)];
    if (__builtin_expect(code & kVlcSecondLevel, 0)) code = entries[(code & ~kVlcSecondLevel) + (next >> 48 & 0xFF)];
    used += int(code & 31);
    if ((code & 31) == 0 || vlc_value(code) > max_coeff - total) {
      r->position += used;
      return fail((code & 31) == 0 ? errors.total_zeros : errors.placement);
    }
    zeros_left = vlc_value(code);
  }
  // Highest frequency first: each level, then the zeros before it.
  int position = total + zeros_left - 1;
  auto place = [&](int k) {
    if constexpr (raw) {
      out[position] = int16_t(level[k]);
    } else {
      const int at = kTables.zigzag_4x4[position + first];
      out[at] = int16_t(level[k] * int32_t(scale[at]) << shift);
    }
  };
  int k = 0;
  if (k < total - 1 && zeros_left > 0) {
    // Refilled only when the next code might not fit, which also checks the end.
    if (r->position + used > r->length) {
      r->position += used;
      return -1;
    }
    for (; k < total - 1 && zeros_left > 0; ++k) {
      place(k);
      if (used > 49) {
        r->position += used;
        used = 0;
        if (r->overrun()) return -1;
        window = r->peek_wide();
      }
      const uint32_t e = kRunBefore.entries[zeros_left - 1][(window << used) >> 56];
      int run;
      if (__builtin_expect(e != 0, 1)) {
        run = int(e >> 4);
        used += int(e & 15);
      } else {
        r->position += used;
        used = 0;
        const uint32_t code = read_vlc(r, entries + kCavlc.run_before[std::min(zeros_left, 7) - 1]);
        run = vlc_value(code);
        if ((code & 31) == 0 || run > zeros_left) return fail(errors.placement);
        if (r->overrun()) return -1;
        window = r->peek_wide();
      }
      zeros_left -= run;
      position -= run + 1;
    }
  }
  r->position += used;
  // No zeros left between the rest but those before the lowest level.
  for (; k < total; ++k) {
    place(k);
    --position;
  }
  return r->overrun() ? -1 : total;
}

// --- Per-macroblock working state --------------------------------------------------------------

struct mb_state {
  h264_decoder* d;
  h264dec_context* c;
  const h264_sps* sps;
  const h264_pps* pps;
  int32_t address, mbx, mby, width_mbs, slice;
  bool avail_a, avail_b, avail_c, avail_d;
  int32_t addr_a, addr_b, addr_c, addr_d;
  bool constrained;
  // Prediction cache: row 0 the blocks above (column 0 above-left, 5 above-right), rows 1-4
  // the macroblock's with column 0 the left neighbours'.
  int8_t ref[5][6];
  int16_t mv[5][6][2];
  // Coefficient blocks, dequantised; only those named by the masks are set.
  int16_t coefficients[16][16];  // luma blocks, raster
  int16_t chroma[2][4][16];
  uint16_t luma_coded;  // raster bit: the luma block holds coefficients
  // Raster bit: the luma block may hold coefficients besides its DC. A block without one has a
  // flat inverse transform, its DC in every position, which the DC fill gives for much less.
  uint16_t luma_ac;
  bool chroma_coded;  // the chroma blocks hold coefficients (some may be zero)
  bool chroma_ac;     // some chroma block holds coefficients besides its DC
  uint8_t luma_count[16];
  uint8_t chroma_count[2][4];
  int8_t modes[16];
  storable_picture* picture;
};

// Motion vector prediction's context: row 0 and column 0 of the prediction cache from the
// neighbours, which every partition's prediction reads: an unavailable one gives
// kRefUnavailable, an intra one kRefIntra, both with a zero vector. The macroblock's own blocks
// and column 5 start unavailable; their vectors are written before they are read (an
// unavailable C is replaced by D before its vector counts). `Whole` false fills only the four
// entries a 16x16 prediction reads (A, B, C and D of block 0), which is all P_Skip needs.
template <bool Whole>
inline void h264_dec_mv_predict(mb_state* m) {
  const h264_decoder* d = m->d;
  if (Whole) std::memset(m->ref, kRefUnavailable, sizeof m->ref);
  // Each neighbour's kind once: kRefUnavailable, kRefIntra, or 0 when its vectors apply.
  auto kind_of = [&](bool available, int32_t address) -> int {
    if (!available) return kRefUnavailable;
    return (d->mbs[address].status >> 6) == h264_mb_intra ? kRefIntra : 0;
  };
  // The vector pair goes in with one store: the reads that follow load both halves at once,
  // which two half stores could not forward to.
  auto put = [&](int kind, int32_t address, int block, int row, int column) {
    int16_t pair[2] = {0, 0};
    if (kind < 0) {
      m->ref[row][column] = int8_t(kind);
    } else {
      const mv_word_native w{d->mb_vectors[size_t(address) * 16 + size_t(block)]};
      m->ref[row][column] = int8_t(w.extra());
      pair[0] = int16_t(w.x());
      pair[1] = int16_t(w.y());
    }
    uint32_t packed;
    std::memcpy(&packed, pair, sizeof packed);
    std::memcpy(m->mv[row][column], &packed, sizeof packed);
  };
  const int a = kind_of(m->avail_a, m->addr_a), b = kind_of(m->avail_b, m->addr_b);
  for (int i = 0; i < (Whole ? 4 : 1); ++i) {
    put(b, m->addr_b, 12 + i, 0, 1 + i);
    put(a, m->addr_a, 4 * i + 3, 1 + i, 0);
  }
  put(kind_of(m->avail_c, m->addr_c), m->addr_c, 12, 0, 5);
  put(kind_of(m->avail_d, m->addr_d), m->addr_d, 15, 0, 0);
}

// Clause 8.4.1.3: the prediction of a partition at block (x, y), w blocks wide; `shape` 1
// 16x16, 2 16x8, 3 8x16, 0 others.
inline void h264_dec_mv_predict_partition(const mb_state* m, int x, int y, int w, int ref, int shape, int part, int* px, int* py) {
  int ra = m->ref[y + 1][x], rb = m->ref[y][x + 1], rc = m->ref[y][x + w + 1];
  const int16_t* a = m->mv[y + 1][x];
  const int16_t* b = m->mv[y][x + 1];
  const int16_t* cvec = m->mv[y][x + w + 1];
  if (rc == kRefUnavailable) {
    rc = m->ref[y][x];
    cvec = m->mv[y][x];
  }
  if (shape == 2 && part == 0 && rb == ref) { *px = b[0]; *py = b[1]; return; }
  if (shape == 2 && part == 1 && ra == ref) { *px = a[0]; *py = a[1]; return; }
  if (shape == 3 && part == 0 && ra == ref) { *px = a[0]; *py = a[1]; return; }
  if (shape == 3 && part == 1 && rc == ref) { *px = cvec[0]; *py = cvec[1]; return; }
  if (rb == kRefUnavailable && rc == kRefUnavailable && ra != kRefUnavailable) {
    *px = a[0];
    *py = a[1];
    return;
  }
  const int matches = (ra == ref) + (rb == ref) + (rc == ref);
  if (matches == 1) {
    const int16_t* v = ra == ref ? a : rb == ref ? b : cvec;
    *px = v[0];
    *py = v[1];
    return;
  }
  // Unavailable and intra neighbours count with a zero vector (the cache holds zeros there).
  auto median = [](int p, int q, int r) { return std::max(std::min(p, q), std::min(std::max(p, q), r)); };
  *px = median(a[0], b[0], cvec[0]);
  *py = median(a[1], b[1], cvec[1]);
}

void set_block_vectors(mb_state* m, int x, int y, int w, int h, int ref, int mvx, int mvy) {
  const int16_t pair[2] = {int16_t(mvx), int16_t(mvy)};
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      m->ref[y + 1 + j][x + 1 + i] = int8_t(ref);
      std::memcpy(m->mv[y + 1 + j][x + 1 + i], pair, sizeof pair);
    }
}

// A vector component moved inside [low, high + 7] with its low three bits kept (low and high
// are multiples of 8).
int clamp_vector(int v, int low, int high) { return v < low ? low + (v & 7) : v > high ? high + (v & 7) : v; }

// The reference picture of list 0 entry `ref` whose samples a prediction reads; null, with
// error 27 set, when the entry holds no picture of the current one's size.
inline storable_picture* h264_dec_set_reference(mb_state* m, int ref) {
  const h264_decoder* d = m->d;
  storable_picture* reference = ref < d->context.ref_list0.size ? d->context.ref_list0.entries[ref] : nullptr;
  if (reference == nullptr || reference->y == nullptr || reference->width != m->picture->width ||
      reference->height != m->picture->height) {
    h264_dec_set_error(m->c, h264_dec_error_no_reference);
    return nullptr;
  }
  return reference;
}

// Luma and chroma prediction of a w x h block at (x, y) in 4x4 units from list 0 entry `ref`.
bool predict_inter(mb_state* m, int x, int y, int w, int h, int ref, int mvx, int mvy) {
  h264_decoder* d = m->d;
  storable_picture* reference = h264_dec_set_reference(m, ref);
  if (reference == nullptr) return false;
  // The clamp keeps every read inside the 32-sample border; beyond the picture the border
  // repeats the edge, so the clamped vector predicts the same samples. It keeps the vector's
  // eighth-sample fraction: the alternative mode's kernels mix the two directions (a vertical
  // fraction selects diagonal neighbours), so even over a flat border the fraction counts.
  const int px = m->mbx * 16, py = m->mby * 16;
  const int width = m->picture->width, height = m->picture->height;
  mvx = clamp_vector(mvx, -(4 * px + 80), 4 * (width + 2 - px));
  mvy = clamp_vector(mvy, -(4 * py + 80), 4 * (height + 2 - py));
  const int bx = px + 4 * x, by = py + 4 * y;
  storable_picture* p = m->picture;
  if (mvx == 0 && mvy == 0 && reference == d->prefilled_from) return true;
  const int cx = bx / 2, cy = by / 2;
  if (d->alt_prediction) {
    h264_mc_pixel_loop(reference->y + by * reference->stride + bx, reference->stride, mvx, mvy,
                       p->y + by * p->stride + bx, p->stride, 4 * w, 4 * h);
    const ptrdiff_t source = ptrdiff_t(cy) * reference->chroma_stride + cx;
    const ptrdiff_t target = ptrdiff_t(cy) * p->chroma_stride + cx;
    const h264_chroma_planes planes{reference->u + source, reference->v + source, reference->chroma_stride,
                                    p->u + target,         p->v + target,         p->chroma_stride};
    h264_alt_chroma_mc(p->frame_num, planes, mvx, mvy, 2 * w, 2 * h);
    return true;
  }
  h264_interp_mv(&d->mc, reference->y + by * reference->stride + bx, reference->stride, mvx, mvy,
                 p->y + by * p->stride + bx, p->stride, 4 * w, 4 * h);
  h264_chroma_block_fn* kernel = d->mc.chroma[h264_chroma_width_class(2 * w)];
  const ptrdiff_t source = ptrdiff_t(cy + (mvy >> 3)) * reference->chroma_stride + cx + (mvx >> 3);
  const ptrdiff_t target = ptrdiff_t(cy) * p->chroma_stride + cx;
  kernel(reference->u + source, reference->chroma_stride, mvx & 7, mvy & 7, p->u + target, p->chroma_stride, 2 * h);
  kernel(reference->v + source, reference->chroma_stride, mvx & 7, mvy & 7, p->v + target, p->chroma_stride, 2 * h);
  return true;
}

void clear_block(int16_t* block) { std::memset(block, 0, 16 * sizeof(int16_t)); }

// Coefficient counts around and inside the macroblock for nC (clause 9.2.1): per plane a
// square with row 0 the blocks above and column 0 the left ones, the macroblock's own blocks
// (0 until read) inside. kNcUnavailable marks a neighbour outside the slice or picture; I_PCM
// macroblocks' counts are 16.
constexpr int kNcUnavailable = 64;
struct nc_cache {
  uint8_t luma[5][5];
  uint8_t chroma[2][3][3];
};

void fill_nc_cache(const mb_state* m, nc_cache* cache) {
  std::memset(cache, 0, sizeof *cache);
  const uint8_t* counts = m->d->mb_counts.get();
  const uint8_t* left = m->avail_a ? counts + size_t(m->mbx - 1) * 24 : nullptr;
  const uint8_t* top = m->avail_b ? counts + size_t(m->mbx) * 24 : nullptr;
  for (int i = 0; i < 4; ++i) {
    cache->luma[1 + i][0] = left ? left[4 * i + 3] : kNcUnavailable;
    cache->luma[0][1 + i] = top ? top[12 + i] : kNcUnavailable;
  }
  for (int plane = 0; plane < 2; ++plane)
    for (int i = 0; i < 2; ++i) {
      cache->chroma[plane][1 + i][0] = left ? left[16 + 4 * plane + 2 * i + 1] : kNcUnavailable;
      cache->chroma[plane][0][1 + i] = top ? top[16 + 4 * plane + 2 + i] : kNcUnavailable;
    }
}

// nC from the left and upper counts: their rounded mean, the one available, or 0.
int nc_of(int left, int top) {
  int n = left + top;
  if (n < kNcUnavailable) n = (n + 1) >> 1;
  return n & 31;
}

// The decoder's entry to the inverse Hadamard transform: an Intra_16x16 macroblock's 16 DC
// levels (scan order) transformed and scaled into the DC of every luma block, whose other
// coefficients start cleared.
inline void h264_hadamard_entry(mb_state* m, const int16_t* levels, int qm, int q6) {
  int16_t dc[16];
  for (int i = 0; i < 16; ++i) dc[kTables.zigzag_4x4[i]] = levels[i];
  h264_hadamard_4x4(&m->d->transform.common, dc, 1);
  for (int k = 0; k < 16; ++k) {
    clear_block(m->coefficients[k]);
    m->coefficients[k][0] = int16_t(((int32_t(dc[k]) * kTables.dequant[qm][0] << q6) + 2) >> 2);
  }
  m->luma_coded = 0xFFFF;
}

// The residual of the macroblock (clause 7.3.5.3) into the state, dequantised.
bool read_residual_blocks(mb_state* m, block_reader* r, bool intra16, int cbp, int qp, int qpc) {
  h264dec_context* c = m->c;
  int16_t levels[16];
  const int q6 = qp / 6, qm = qp % 6;
  // Blocks are cleared only when something is written into them (a whole clear of the
  // macroblock's 768 bytes cost more than the reading of most macroblocks).
  m->luma_coded = 0;
  m->luma_ac = 0;
  m->chroma_coded = false;
  m->chroma_ac = false;
  nc_cache nc;
  fill_nc_cache(m, &nc);
  if (intra16) {
    const int total =
        h264_dec_read_residual_block<block_kind::luma_dc>(r, c, nc_of(nc.luma[1][0], nc.luma[0][1]), levels, nullptr, 0);
    if (total < 0) return false;
    if (total > 0) h264_hadamard_entry(m, levels, qm, q6);
  }
  for (int b8 = 0; b8 < 4; ++b8) {
    if (!(cbp & (1 << b8))) continue;
    for (int b4 = 0; b4 < 4; ++b4) {
      const int raster = kBlockRaster[b8 * 4 + b4];
      const int x = raster & 3, y = raster >> 2;
      const int n = nc_of(nc.luma[y + 1][x], nc.luma[y][x + 1]);
      if (!(m->luma_coded >> raster & 1)) clear_block(m->coefficients[raster]);
      const int total =
          intra16 ? h264_dec_read_residual_block<block_kind::ac>(r, c, n, m->coefficients[raster], kTables.dequant[qm], q6)
                  : h264_dec_read_residual_block<block_kind::luma>(r, c, n, m->coefficients[raster], kTables.dequant[qm], q6);
      if (total < 0) return false;
      nc.luma[y + 1][x + 1] = uint8_t(total);
      m->luma_count[raster] = uint8_t(total);
      m->luma_coded = uint16_t(m->luma_coded | (total > 0) << raster);
      // A lone level that left the DC zero sat elsewhere (or dequantised to zero, which the
      // full transform takes as well).
      const bool beyond_dc = intra16 ? total > 0 : total > 1 || (total == 1 && m->coefficients[raster][0] == 0);
      m->luma_ac = uint16_t(m->luma_ac | beyond_dc << raster);
    }
  }
  const int chroma_cbp = cbp >> 4;
  if (chroma_cbp == 0) return true;
  const int c6 = qpc / 6, cm = qpc % 6;
  for (auto& plane : m->chroma)
    for (int16_t* block : plane) clear_block(block);
  m->chroma_coded = true;
  for (int plane = 0; plane < 2; ++plane) {
    if (h264_dec_read_residual_block<block_kind::chroma_dc>(r, c, 0, levels, nullptr, 0) < 0) return false;
    const int f0 = levels[0] + levels[1] + levels[2] + levels[3];
    const int f1 = levels[0] - levels[1] + levels[2] - levels[3];
    const int f2 = levels[0] + levels[1] - levels[2] - levels[3];
    const int f3 = levels[0] - levels[1] - levels[2] + levels[3];
    const int f[4] = {f0, f1, f2, f3};
    for (int k = 0; k < 4; ++k) m->chroma[plane][k][0] = int16_t((f[k] * kTables.dequant[cm][0] << c6) >> 1);
  }
  if (chroma_cbp < 2) return true;
  for (int plane = 0; plane < 2; ++plane) {
    for (int k = 0; k < 4; ++k) {
      const int x = k & 1, y = k >> 1;
      uint8_t(*square)[3] = nc.chroma[plane];
      const int total = h264_dec_read_residual_block<block_kind::ac>(r, c, nc_of(square[y + 1][x], square[y][x + 1]),
                                                         m->chroma[plane][k], kTables.dequant[cm], c6);
      if (total < 0) return false;
      square[y + 1][x + 1] = uint8_t(total);
      m->chroma_count[plane][k] = uint8_t(total);
      m->chroma_ac = m->chroma_ac || total > 0;
    }
  }
  return true;
}

// The residual through one register-held reader; an overrun marks the context's reader.
bool read_residual(mb_state* m, bool intra16, int cbp, int qp, int qpc) {
  h264dec_context* c = m->c;
  if (c->reader.overrun) {
    h264_dec_mark_overrun(c);
    return false;
  }
  block_reader r{c->nal.buffer, c->reader.bit_position, c->reader.bit_length};
  const bool read = read_residual_blocks(m, &r, intra16, cbp, qp, qpc);
  if (r.overrun()) {
    h264_dec_mark_overrun(c);
    return false;
  }
  c->reader.bit_position = r.position;
  return read;
}

// The decoder's entry to the inverse transforms: the core transform of `count` blocks, or the
// DC fill when none holds more than its DC.
inline void h264_itrans_entry(const mb_state* m, int16_t* blocks, int count, bool beyond_dc) {
  const h264_transform_common& t = m->d->transform.common;
  if (beyond_dc)
    h264_itrans_4x4(&t, blocks, count);
  else
    h264_itrans_dc(&t, blocks, count);
}

// Adds the luma residual of every block but the intra 4x4 ones (which go block by block).
// With most blocks coded the rest are cleared and the macroblock goes through the kernels in
// one call each (the coefficient blocks lie in the raster order of the 16x16 kernels).
void add_luma_residual(mb_state* m, uint8_t* luma, int stride) {
  const h264_transform_common& t = m->d->transform.common;
  const uint32_t coded = m->luma_coded;
  if (__builtin_popcount(coded) >= 8) {
    for (uint32_t empty = ~coded & 0xFFFF; empty != 0; empty &= empty - 1)
      clear_block(m->coefficients[__builtin_ctz(empty)]);
    h264_itrans_entry(m, m->coefficients[0], 16, m->luma_ac != 0);
    h264_add_residual_16x16(&t, luma, stride, m->coefficients[0], luma, stride);
    return;
  }
  for (uint32_t left = coded; left != 0; left &= left - 1) {
    const int k = __builtin_ctz(left);
    h264_itrans_entry(m, m->coefficients[k], 1, m->luma_ac >> k & 1);
    uint8_t* at = luma + (k >> 2) * 4 * stride + (k & 3) * 4;
    h264_add_residual_4x4(&t, at, stride, m->coefficients[k], at, stride);
  }
}

// Chroma residual: every block of a plane is set when any is, so each plane goes through the
// 8x8 kernels in one call.
void add_chroma_residual(mb_state* m, uint8_t* cb, uint8_t* cr, int stride) {
  if (!m->chroma_coded) return;
  const h264_transform_common& t = m->d->transform.common;
  uint8_t* planes[2] = {cb, cr};
  for (int plane = 0; plane < 2; ++plane) {
    h264_itrans_entry(m, m->chroma[plane][0], 4, m->chroma_ac);
    h264_add_residual_8x8(&t, planes[plane], stride, m->chroma[plane][0], planes[plane], stride);
  }
}

// Intra availability of a neighbour: in the slice, and intra when constrained_intra_pred_flag.
bool intra_available(const mb_state* m, bool available, int32_t address) {
  if (!available) return false;
  if (!m->constrained) return true;
  return (m->d->mbs[address].status >> 6) == h264_mb_intra;
}

void reconstruct_chroma_intra(mb_state* m, int mode, uint8_t* cb, uint8_t* cr, int stride) {
  const bool left = intra_available(m, m->avail_a, m->addr_a);
  const bool top = intra_available(m, m->avail_b, m->addr_b);
  const bool top_left = intra_available(m, m->avail_d, m->addr_d);
  const unsigned available = (left ? h264_intra_left : 0) | (top ? h264_intra_top : 0) | (top_left ? h264_intra_top_left : 0);
  uint8_t cb_left[8], cr_left[8];
  for (int i = 0; i < 8; ++i) {
    cb_left[i] = cb[i * stride - 1];
    cr_left[i] = cr[i * stride - 1];
  }
  h264_intra_chroma(&m->d->intra, mode, cb - stride, cb_left, cr - stride, cr_left, available, cb, cr, stride);
  add_chroma_residual(m, cb, cr, stride);
}

// The Intra_4x4 modes' flags and remainders, 1 or 4 bits each and at most 64 for the
// macroblock. With that many left before the end they are read at a register-held position
// (the context's goes through memory between every two reads); closer to the end through the
// context's reader, which stops at the end and reports it.
class mode_reader {
 public:
  explicit mode_reader(h264dec_context* context)
      : context_(context),
        reader_{context->nal.buffer, context->reader.bit_position, context->reader.bit_length},
        held_(!context->reader.overrun && reader_.length - reader_.position >= 64) {}
  uint32_t read(int n) {
    if (!held_) return h264_dec_read_bits(context_, n);
    const uint32_t value = reader_.peek() >> (32 - n);
    reader_.position += n;
    return value;
  }
  // Writes the position back.
  void finish() {
    if (held_) context_->reader.bit_position = reader_.position;
  }

 private:
  h264dec_context* context_;
  block_reader reader_;
  bool held_;
};

// Asks for the cache lines of an intra macroblock's left neighbour column, which its
// prediction reads once the modes and residual are parsed. Beside a skipped macroblock they were
// last touched when the picture was filled from a reference at the start, and without this
// every row waited on memory; the requests go out while the parsing runs.
void prefetch_left_column(const uint8_t* luma, int stride, const uint8_t* cb, const uint8_t* cr, int cstride) {
  for (int y = 0; y < 16; ++y) __builtin_prefetch(luma - 1 + y * stride, 1);
  for (int y = 0; y < 8; ++y) {
    __builtin_prefetch(cb - 1 + y * cstride, 1);
    __builtin_prefetch(cr - 1 + y * cstride, 1);
  }
}

// QP plus mb_qp_delta, wrapped into 0 to 51. A delta a valid stream can send needs at most one
// step of 52; the 64-bit divisions stay for the others (they cost more than the rest of a
// skipped macroblock).
int32_t add_qp_delta(int32_t qp, int32_t delta) {
  if (delta < -52 || delta > 52) return int32_t(((int64_t(qp) + delta) % 52 + 52) % 52);
  const int32_t sum = qp + delta;
  return sum < 0 ? sum + 52 : sum >= 52 ? sum - 52 : sum;
}

// P_Skip (clause 8.4.1.1): the 16x16 prediction, or a zero vector beside an unavailable
// neighbour or one with a zero vector into entry 0; predicted from entry 0, no residual.
inline void h264_dec_skip_mb(mb_state* m, mb_info* info, uint32_t* vectors, uint8_t* counts, int32_t qp) {
  h264_dec_mv_predict<false>(m);
  int mvx = 0, mvy = 0;
  const bool zero = !m->avail_a || !m->avail_b ||
                    (m->ref[1][0] == 0 && m->mv[1][0][0] == 0 && m->mv[1][0][1] == 0) ||
                    (m->ref[0][1] == 0 && m->mv[0][1][0] == 0 && m->mv[0][1][1] == 0);
  if (!zero) h264_dec_mv_predict_partition(m, 0, 0, 4, 0, 1, 0, &mvx, &mvy);
  if (!predict_inter(m, 0, 0, 4, 4, 0, mvx, mvy)) return;
  const uint32_t word = mv_word_native::make(mvx, mvy, 0).word;
  std::fill(vectors, vectors + 16, word);
  std::memset(counts, 0, 24);
  info->motion = word;
  info->status = uint8_t(qp | h264_mb_skip << 6);
}

}  // namespace

void h264_dec_decode_macroblock(h264_decoder* d, int32_t address) {
  h264dec_context* c = &d->context;
  mb_state state;
  mb_state* m = &state;
  m->d = d;
  m->c = c;
  m->sps = d->sets.active_sps;
  m->pps = d->sets.active_pps;
  m->picture = d->current;
  const int32_t size = d->sets.pic_size_in_mbs;
  if (address < 0 || address >= size) {
    h264_dec_set_error(c, h264_dec_error_mb_address);
    return;
  }
  if (m->picture == nullptr || m->picture->y == nullptr) {
    h264_dec_set_error(c, h264_dec_error_no_window);
    return;
  }
  const bool p_slice = c->slice.slice_type == h264_slice_p;
  // Type.
  bool skip = false;
  uint32_t mb_type = 0;
  if (p_slice) {
    if (d->skip_run < 0) d->skip_run = int64_t(h264_dec_read_ue(c));
    if (d->skip_run > 0) {
      skip = true;
      --d->skip_run;
    } else {
      d->skip_run = -1;
      mb_type = h264_dec_read_ue(c);
    }
  } else {
    mb_type = h264_dec_read_ue(c);
  }
  if (c->reader.overrun) return;
  // Intra types of a P slice follow the five inter ones.
  const bool intra = !p_slice || (!skip && mb_type >= 5);
  const uint32_t intra_type = p_slice ? mb_type - 5 : mb_type;
  if ((intra && intra_type > 25) || (!intra && mb_type > 4 && !skip)) {
    h264_dec_set_error(c, h264_dec_error_p_mb_type);
    return;
  }
  // Position and neighbours.
  m->width_mbs = d->sets.width_in_mbs;
  m->address = address;
  m->mbx = address % m->width_mbs;
  m->mby = address / m->width_mbs;
  m->slice = c->frame.slices - 1;
  auto same_slice = [&](int32_t a) { return a >= 0 && a < size && d->mb_slice[a] == m->slice; };
  m->addr_a = address - 1;
  m->addr_b = address - m->width_mbs;
  m->addr_c = address - m->width_mbs + 1;
  m->addr_d = address - m->width_mbs - 1;
  m->avail_a = m->mbx > 0 && same_slice(m->addr_a);
  m->avail_b = m->mby > 0 && same_slice(m->addr_b);
  m->avail_c = m->mby > 0 && m->mbx < m->width_mbs - 1 && same_slice(m->addr_c);
  m->avail_d = m->mby > 0 && m->mbx > 0 && same_slice(m->addr_d);
  m->constrained = m->pps->constrained_intra_pred_flag != 0;
  mb_info& info = d->mbs[address];
  info.slice = uint8_t(std::min(m->slice, 254));
  info.coded = 0;
  d->mb_slice[address] = m->slice;
  d->mb_pcm[address] = 0;
  std::memset(m->luma_count, 0, sizeof m->luma_count);
  std::memset(m->chroma_count, 0, sizeof m->chroma_count);
  // The row's counts and modes: the column's entry still holds the upper neighbour's until
  // this macroblock writes its own (the modes' last row after the first row read them).
  uint8_t* counts = d->mb_counts.get() + size_t(m->mbx) * 24;
  int8_t* modes = d->mb_intra_modes.get() + size_t(m->mbx) * 16;
  uint32_t* vectors = d->mb_vectors.get() + size_t(address) * 16;
  storable_picture* p = m->picture;
  const int stride = p->stride, cstride = p->chroma_stride;
  uint8_t* luma = p->y + m->mby * 16 * stride + m->mbx * 16;
  uint8_t* cb = p->u + m->mby * 8 * cstride + m->mbx * 8;
  uint8_t* cr = p->v + m->mby * 8 * cstride + m->mbx * 8;
  int32_t& qp = d->qp;

  if (skip) {
    h264_dec_skip_mb(m, &info, vectors, counts, qp);
    return;
  }

  m->luma_coded = 0;
  m->luma_ac = 0;
  m->chroma_coded = false;
  m->chroma_ac = false;
  if (intra) {
    prefetch_left_column(luma, stride, cb, cr, cstride);
    info.status = uint8_t(h264_mb_intra << 6 | qp);
    std::fill(vectors, vectors + 16, mv_word_native::make(0, 0, kExtraIntra).word);
    info.motion = kMotionIntra;
    // Intra_16x16 and I_PCM neighbours predict Intra_4x4 modes as DC.
    if (intra_type != 0) std::fill(modes, modes + 16, int8_t(2));
    if (intra_type == 25) {
      // I_PCM: byte-aligned raw samples.
      const int64_t misalign = c->reader.bit_position & 7;
      if (misalign) h264_dec_read_bits(c, int(8 - misalign));
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) luma[y * stride + x] = uint8_t(h264_dec_read_bits(c, 8));
      for (uint8_t* plane : {cb, cr})
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) plane[y * cstride + x] = uint8_t(h264_dec_read_bits(c, 8));
      if (c->reader.overrun) return;
      d->mb_pcm[address] = 1;
      std::memset(counts, 16, 24);
      info.coded = 0xFFFF;
      info.status = uint8_t(h264_mb_intra << 6);  // QP 0 for the loop filter
      return;
    }
    const bool intra16 = intra_type > 0;
    int cbp = 0;
    int pred16 = 0;
    if (intra16) {
      pred16 = int((intra_type - 1) % 4);
      cbp = kIntra16x16Cbp[(intra_type - 1) / 4];
    } else {
      // Predicted modes (clause 8.3.1.1): an unavailable neighbour, or an inter one under
      // constrained intra prediction, gives 2; any other non-Intra_4x4 neighbour counts as 2.
      mode_reader reader(c);
      for (int k = 0; k < 16; ++k) {
        const int raster = kBlockRaster[k], x = raster & 3, y = raster >> 2;
        auto neighbour_mode = [&](bool inside, int own, bool available, int32_t na, int column, int other) -> int {
          if (inside) return modes[own];
          if (!available) return -1;
          const mb_info& n = d->mbs[na];
          if ((n.status >> 6) != h264_mb_intra) return m->constrained ? -1 : 2;
          return d->mb_intra_modes[size_t(column) * 16 + size_t(other)];
        };
        const int a = neighbour_mode(x > 0, raster - 1, m->avail_a, m->addr_a, m->mbx - 1, y * 4 + 3);
        const int b = neighbour_mode(y > 0, raster - 4, m->avail_b, m->addr_b, m->mbx, 12 + x);
        const int predicted = a < 0 || b < 0 ? 2 : std::min(a, b);
        if (reader.read(1)) {
          modes[raster] = int8_t(predicted);
        } else {
          const int rem = int(reader.read(3));
          modes[raster] = int8_t(rem < predicted ? rem : rem + 1);
        }
      }
      reader.finish();
    }
    const uint32_t chroma_mode = h264_dec_read_ue(c);
    if (chroma_mode > 3) {
      h264_dec_set_error(c, h264_dec_error_chroma_pred_mode);
      return;
    }
    if (!intra16) {
      const uint32_t code = h264_dec_read_ue(c);
      if (code > 47) {
        h264_dec_set_error(c, h264_dec_error_cbp);
        return;
      }
      cbp = d->cbp_intra[code];
    }
    if (cbp != 0 || intra16) {
      qp = add_qp_delta(qp, h264_dec_read_se(c));
    }
    info.status = uint8_t(h264_mb_intra << 6 | qp);
    const int qpc = h264_dec_chroma_qp(qp, m->pps->chroma_qp_index_offset);
    if (!read_residual(m, intra16, cbp, qp, qpc)) return;
    if (c->reader.overrun) return;
    // Reconstruction.
    const bool left = intra_available(m, m->avail_a, m->addr_a);
    const bool top = intra_available(m, m->avail_b, m->addr_b);
    const bool top_right = intra_available(m, m->avail_c, m->addr_c);
    const bool top_left = intra_available(m, m->avail_d, m->addr_d);
    if (intra16) {
      const unsigned available = (left ? h264_intra_left : 0) | (top ? h264_intra_top : 0) | (top_left ? h264_intra_top_left : 0);
      uint8_t left_samples[16];
      for (int i = 0; i < 16; ++i) left_samples[i] = luma[i * stride - 1];
      if (h264_intra_16x16(&d->intra, luma - stride, left_samples, available, luma, stride, pred16)) {
        h264_dec_set_error(c, h264_dec_error_intra16x16_neighbours);
        return;
      }
      add_luma_residual(m, luma, stride);
    } else {
      bool missing = false;
      for (int k = 0; k < 16; ++k) {
        const int raster = kBlockRaster[k], x = raster & 3, y = raster >> 2;
        uint8_t* at = luma + y * 4 * stride + x * 4;
        // Top-right: above the macroblock for the top row (the upper-right macroblock for the
        // last column); inside only where that block is earlier in decoding order.
        bool tr;
        if (y == 0) tr = x < 3 ? top : top_right;
        else tr = x < 3 && kDecodingIndex[raster - 3] < kDecodingIndex[raster];
        const unsigned available = ((x > 0 || left) ? h264_intra_left : 0) | ((y > 0 || top) ? h264_intra_top : 0) |
                                   (tr ? h264_intra_top_right : 0) |
                                   ((x > 0 && y > 0) || (x == 0 && y == 0 && top_left) || (x == 0 && y > 0 && left) ||
                                            (y == 0 && x > 0 && top)
                                        ? h264_intra_top_left
                                        : 0);
        uint8_t top_samples[9];
        top_samples[0] = at[-stride - 1];
        for (int i = 0; i < 8; ++i) top_samples[1 + i] = at[-stride + i];
        if (!tr) {
          for (int i = 4; i < 8; ++i) top_samples[1 + i] = top_samples[4];
        }
        uint8_t left_samples[4];
        for (int i = 0; i < 4; ++i) left_samples[i] = at[i * stride - 1];
        alignas(16) uint8_t prediction[4 * h264_intra_4x4_stride];
        if (h264_intra_4x4(&d->intra, top_samples + 1, left_samples, available, prediction, modes[raster]))
          missing = true;
        if (m->luma_coded >> raster & 1) {
          h264_itrans_entry(m, m->coefficients[raster], 1, m->luma_ac >> raster & 1);
          h264_add_residual_4x4(&d->transform.common, prediction, h264_intra_4x4_stride, m->coefficients[raster], at,
                                stride);
        } else {
          h264_block_copy_4x4(&d->transform, prediction, h264_intra_4x4_stride, at, stride);
        }
      }
      if (missing) h264_dec_set_error(c, h264_dec_error_intra4x4_neighbours);
    }
    reconstruct_chroma_intra(m, int(chroma_mode), cb, cr, cstride);
  } else {
    // Inter.
    h264_dec_mv_predict<true>(m);
    const int active = c->slice.num_ref_idx_l0_active;
    auto read_ref = [&]() -> int {
      if (active <= 1) return 0;
      if (active == 2) return h264_dec_read_bits(c, 1) ? 0 : 1;
      return int(h264_dec_read_ue(c));
    };
    auto check_ref = [&](int ref) {
      if (ref >= active) {
        h264_dec_set_error(c, h264_dec_error_reference_count);
        return false;
      }
      return true;
    };
    // Partitions: 16x16, 16x8, 8x16 in blocks; 8x8 by sub-macroblock types.
    struct part { int x, y, w, h; };
    int kind = h264_mb_inter;
    if (mb_type <= 2) {
      static constexpr part shapes[3][2] = {{{0, 0, 4, 4}, {0, 0, 0, 0}}, {{0, 0, 4, 2}, {0, 2, 4, 2}}, {{0, 0, 2, 4}, {2, 0, 2, 4}}};
      const int count = mb_type == 0 ? 1 : 2;
      int refs[2] = {0, 0};
      for (int i = 0; i < count; ++i) {
        refs[i] = read_ref();
        if (!check_ref(refs[i])) return;
      }
      for (int i = 0; i < count; ++i) {
        const part& s = shapes[mb_type][i];
        int px, py;
        h264_dec_mv_predict_partition(m, s.x, s.y, s.w, refs[i], int(mb_type) + 1, i, &px, &py);
        const int mvx = int16_t(px + h264_dec_read_se(c));
        const int mvy = int16_t(py + h264_dec_read_se(c));
        set_block_vectors(m, s.x, s.y, s.w, s.h, refs[i], mvx, mvy);
      }
      if (mb_type == 0) kind = h264_mb_inter_16x16;
    } else {
      uint32_t sub[4];
      for (uint32_t& s : sub) {
        s = h264_dec_read_ue(c);
        if (s > 3) {
          h264_dec_set_error(c, h264_dec_error_partition);
          return;
        }
      }
      int refs[4] = {0, 0, 0, 0};
      if (mb_type == 3)
        for (int& r : refs) {
          r = read_ref();
          if (!check_ref(r)) return;
        }
      static constexpr part subs[4][4] = {{{0, 0, 2, 2}, {}, {}, {}},
                                          {{0, 0, 2, 1}, {0, 1, 2, 1}, {}, {}},
                                          {{0, 0, 1, 2}, {1, 0, 1, 2}, {}, {}},
                                          {{0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 1}}};
      static constexpr int sub_count[4] = {1, 2, 2, 4};
      for (int b8 = 0; b8 < 4; ++b8) {
        const int ox = (b8 & 1) * 2, oy = (b8 >> 1) * 2;
        for (int i = 0; i < sub_count[sub[b8]]; ++i) {
          const part& s = subs[sub[b8]][i];
          int px, py;
          h264_dec_mv_predict_partition(m, ox + s.x, oy + s.y, s.w, refs[b8], 0, 0, &px, &py);
          const int mvx = int16_t(px + h264_dec_read_se(c));
          const int mvy = int16_t(py + h264_dec_read_se(c));
          set_block_vectors(m, ox + s.x, oy + s.y, s.w, s.h, refs[b8], mvx, mvy);
        }
      }
    }
    if (c->reader.overrun) return;
    // Prediction in the largest runs of one vector: whole partitions, else 8x8 blocks, else
    // 4x4 blocks (one kernel call over a run costs less than one per piece of it).
    if (mb_type <= 2) {
      static constexpr int runs[3][2][4] = {{{0, 0, 4, 4}, {}}, {{0, 0, 4, 2}, {0, 2, 4, 2}}, {{0, 0, 2, 4}, {2, 0, 2, 4}}};
      for (int i = 0; i < (mb_type == 0 ? 1 : 2); ++i) {
        const int* run = runs[mb_type][i];
        const int16_t* v = m->mv[run[1] + 1][run[0] + 1];
        if (!predict_inter(m, run[0], run[1], run[2], run[3], m->ref[run[1] + 1][run[0] + 1], v[0], v[1])) return;
      }
    }
    for (int y = 0; y < 4 && mb_type > 2; y += 2)
      for (int x = 0; x < 4; x += 2) {
        const int r = m->ref[y + 1][x + 1];
        const int16_t* v = m->mv[y + 1][x + 1];
        bool uniform = true;
        for (int j = 0; j < 2; ++j)
          for (int i = 0; i < 2; ++i)
            uniform = uniform && m->ref[y + 1 + j][x + 1 + i] == r && m->mv[y + 1 + j][x + 1 + i][0] == v[0] &&
                      m->mv[y + 1 + j][x + 1 + i][1] == v[1];
        if (uniform) {
          if (!predict_inter(m, x, y, 2, 2, r, v[0], v[1])) return;
          continue;
        }
        for (int j = 0; j < 2; ++j)
          for (int i = 0; i < 2; ++i) {
            const int16_t* w = m->mv[y + 1 + j][x + 1 + i];
            if (!predict_inter(m, x + i, y + j, 1, 1, m->ref[y + 1 + j][x + 1 + i], w[0], w[1])) return;
          }
      }
    for (int k = 0; k < 16; ++k)
      vectors[k] = mv_word_native::make(m->mv[1 + (k >> 2)][1 + (k & 3)][0], m->mv[1 + (k >> 2)][1 + (k & 3)][1],
                                        unsigned(m->ref[1 + (k >> 2)][1 + (k & 3)]))
                       .word;
    info.motion = kind == h264_mb_inter_16x16 ? vectors[0] : kMotionIndexed + uint32_t(address) * 16;
    const uint32_t code = h264_dec_read_ue(c);
    if (code > 47) {
      h264_dec_set_error(c, h264_dec_error_cbp);
      return;
    }
    const int cbp = d->cbp_inter[code];
    if (cbp != 0) {
      qp = add_qp_delta(qp, h264_dec_read_se(c));
    }
    const int qpc = h264_dec_chroma_qp(qp, m->pps->chroma_qp_index_offset);
    if (!read_residual(m, false, cbp, qp, qpc)) return;
    if (c->reader.overrun) return;
    add_luma_residual(m, luma, stride);
    add_chroma_residual(m, cb, cr, cstride);
    info.status = uint8_t(kind << 6 | qp);
  }
  // The blocks with levels: for Intra_16x16 those with AC levels (its DC levels are counted
  // apart), which are the ones the masks mark beyond the DC.
  info.coded = intra && intra_type > 0 ? m->luma_ac : m->luma_coded;
  std::memcpy(counts, m->luma_count, 16);
  std::memcpy(counts + 16, m->chroma_count[0], 4);
  std::memcpy(counts + 20, m->chroma_count[1], 4);
}

void decode_one_slice(h264_decoder* d) {
  h264dec_context* c = &d->context;
  const h264_param_sets& sets = d->sets;
  d->skip_run = -1;
  d->qp = c->slice.slice_qp;
  int32_t address = int32_t(c->slice.first_mb_in_slice);
  const bool groups = sets.active_pps->num_slice_groups_minus1 > 0;
  for (int32_t count = 0;; ++count) {
    if (count > h264_slice_mb_limit) {
      os_errorf("decode one slice timeout\n");
      h264_dec_set_error(c, h264_dec_error_slice_too_long);
      return;
    }
    const int32_t before = c->current_error;
    h264_dec_decode_macroblock(d, address);
    if (c->current_error != before && c->current_error != 0) {
      // A failed macroblock stays undecoded unless its intra status was written.
      if (address >= 0 && address < sets.pic_size_in_mbs && (d->mbs[address].status >> 6) != h264_mb_intra) {
        d->mbs[address].status = h264_mb_not_decoded;
        d->mb_slice[address] = -1;
      }
      return;
    }
    if (c->reader.overrun) {
      if (address >= 0 && address < sets.pic_size_in_mbs) {
        d->mbs[address].status = h264_mb_not_decoded;
        d->mb_slice[address] = -1;
      }
      return;
    }
    if (++d->decoded_mbs >= sets.pic_size_in_mbs) {
      d->picture_complete = true;
      return;
    }
    address = groups ? h264_dec_next_mb_in_slice_group(&sets, address) : address + 1;
    if (address < 0) address = sets.pic_size_in_mbs;  // the next macroblock fails with 24
    const bool skips_left = c->slice.slice_type == h264_slice_p && d->skip_run > 0;
    if (!skips_left && !h264_dec_more_rbsp_data(c)) return;
  }
}
