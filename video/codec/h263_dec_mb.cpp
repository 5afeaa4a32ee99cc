// video/codec/h263_dec_mb.cpp: the H.263 decoder's macroblock layer: the code readers, the
// inter and intra macroblocks, and the queue of reconstruction jobs that writes them into the
// picture (see h263_decoder.h).
#include <algorithm>
#include <cstring>

#include "video/codec/h263_decoder.h"
#include "video/codec/picture_window.h"
#include "video/vutil/surface.h"

namespace {

// Turns the bits of one macroblock into a reconstruction job and later paints the queued jobs into
// the picture. The inter and intra entry points read the type code, then the quantiser change,
// vector and coefficients into the next free job slot, which counts as queued once its macroblock
// has parsed without error. Flushing runs the slots in order: inverse transform, prediction from
// the reference, then the write through the picture window. The caller sets the macroblock's
// position and map index beforehand, and must flush before it closes that window or gives up the
// reference.
constexpr uint8_t zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Lies above every real result: the types in the code tables end at 5, so the largest packed value
// is (5 << 8) | 0x3f = 1343, against 1792 here.
constexpr int32_t mcbpc_stuffing_result = 7 << 8;
constexpr int intra_type_first = 3;

int16_t* job_storage(h263_decoder* d, int job) { return d->job_blocks + job * 6 * h263_block_values; }

h263_dec_job* next_job(h263_decoder* d) {
  // A full queue is painted first, which sets job_count back to 0 and makes the index below valid
  // again.
  if (d->job_count >= h263_dec_max_jobs) h263_dec_flush_jobs(d);
  h263_dec_job* job = &d->jobs[d->job_count];
  *job = {};
  job->x = d->mb_x;
  job->y = d->mb_y;
  job->blocks = job_storage(d, d->job_count);
  return job;
}

// Called once the coefficients have parsed. A macroblock that fails earlier leaves job_count as it
// was, so the next one reuses its slot and nothing half read is painted.
void queue_job(h263_decoder* d) { ++d->job_count; }

int count_bits(unsigned v) { return __builtin_popcount(v); }

// MCBPC then CBPY; the MCBPC table given. -1 for an invalid code.
template <typename Table>
int32_t read_mcbpc_cbpy(h263_decoder* d, const Table& mcbpc) {
  bitstream_reader* r = &d->reader;
  const h263_vlc_entry m = h263_vlc_lookup(mcbpc, r->lookahead);
  if (m.length == 0) return -1;
  bitstream_skip(r, m.length);
  // Stuffing has no CBPY behind it, so it returns before the second lookup can take bits that
  // belong to the next macroblock.
  if (m.value == h263_mcbpc_stuffing) return mcbpc_stuffing_result;
  const h263_vlc_entry c = h263_vlc_lookup(d->tables->cbpy, r->lookahead);
  if (c.length == 0) return -1;
  bitstream_skip(r, c.length);
  // Type from bit 8 up, luma bits in 5..2, chroma bits in 1..0. In a P picture "0011" then "11"
  // gives type 0, CBPC 1 and CBPY 0, so the result is 1: only the Cr block is coded.
  return ((m.value >> 2) << 8) | (c.value << 2) | (m.value & 3);
}

// Each component keeps its two's complement byte, x on top: (-3, 5) becomes 0xfd05, and unpack_mv
// restores the signs.
uint16_t pack_mv(h263_mv mv) {
  return static_cast<uint16_t>((static_cast<uint8_t>(mv.x) << 8) | static_cast<uint8_t>(mv.y));
}
h263_mv unpack_mv(uint16_t packed) {
  return {static_cast<int8_t>(packed >> 8), static_cast<int8_t>(packed & 0xff)};
}

h263_mv_candidate candidate(const h263_decoder* d, int index) {
  constexpr uint32_t kept = h263_mv_flag_outside | h263_mv_flag_right_border | h263_mv_flag_intra |
                            h263_mv_flag_not_coded;
  const uint16_t state = static_cast<uint16_t>(d->state_map[index]);
  uint32_t flags = state & kept;
  // Border entries hold 0xff as their group and would look like another group too, so they are
  // reported by their border flag alone.
  const bool border = state & (h263_mv_flag_outside | h263_mv_flag_right_border);
  if (!border && d->group_map[index] != static_cast<uint8_t>(d->group_segment)) flags |= h263_mv_flag_other_group;
  return {unpack_mv(d->mv_map[index]), flags};
}

// The picture's reference with its border, as the prediction kernels read it.
h263_reference reference_of(const surface* p) {
  return {p->y, p->u, p->v, p->stride, p->chroma_stride, p->width, p->height};
}

void copy_rect(const uint8_t* from, ptrdiff_t from_stride, uint8_t* to, ptrdiff_t to_stride, int size) {
  for (int y = 0; y < size; ++y) std::memcpy(to + y * to_stride, from + y * from_stride, size_t(size));
}

void fill_block(uint8_t* to, ptrdiff_t stride, uint8_t value) {
  for (int y = 0; y < 8; ++y) std::memset(to + y * stride, value, 8);
}

// The six block destinations of a macroblock in block order Y0 Y1 Y2 Y3 Cb Cr.
struct block_places {
  uint8_t* at[6];
  ptrdiff_t stride[6];
};
block_places places_of(const plane_pointers& p) {
  block_places b{};
  for (int i = 0; i < 4; ++i) {
    // Bit 1 of the block number picks the lower half and bit 0 the right half, so block 3 starts 8
    // rows down and 8 pixels right.
    b.at[i] = p.luma + (i >> 1) * 8 * p.luma_stride + (i & 1) * 8;
    b.stride[i] = p.luma_stride;
  }
  b.at[4] = p.cb;
  b.at[5] = p.cr;
  b.stride[4] = b.stride[5] = p.chroma_stride;
  return b;
}

void run_job(h263_decoder* d, const h263_dec_job& job) {
  plane_pointers out{};
  if (!h263_mb_window_ready(d->window, job.x, job.y, &out)) return;
  const block_places places = places_of(out);
  const surface* ref = d->reference;
  if (job.kind == h263_job_kind::copy) {
    if (!ref) return;
    // Positions count from the corner of the bordered surface: the top left macroblock is at (16,
    // 16), its chroma at (8, 8).
    copy_rect(ref->y + job.y * ref->stride + job.x, ref->stride, out.luma, out.luma_stride, 16);
    const ptrdiff_t chroma = (job.y / 2) * ref->chroma_stride + job.x / 2;
    copy_rect(ref->u + chroma, ref->chroma_stride, out.cb, out.chroma_stride, 8);
    copy_rect(ref->v + chroma, ref->chroma_stride, out.cr, out.chroma_stride, 8);
    return;
  }
  // The coded blocks lie packed at the front of the slot and are transformed in place, so their
  // count is enough to find them.
  if (job.coded) d->kernels.idct(job.blocks, job.coded);
  const int16_t* next = job.blocks;
  if (job.kind == h263_job_kind::intra) {
    int uncoded = 0;
    for (int b = 0; b < 6; ++b) {
      if (job.pattern & (0x20 >> b)) {
        h263_store_block(places.at[b], places.stride[b], next);
        next += h263_block_values;
      } else {
        const uint8_t dc = job.dc[uncoded++];
        // A block with no coefficients is flat at its DC level. The code 255 stands for the
        // coefficient 1024, which is 1024 / 8 = 128 in pixels.
        fill_block(places.at[b], places.stride[b], dc == 255 ? 128 : dc);
      }
    }
    return;
  }
  if (!ref) return;
  alignas(16) uint8_t luma[256];
  alignas(16) uint8_t cb[64];
  alignas(16) uint8_t cr[64];
  const h263_reference reference = reference_of(ref);
  h263_predict_mb(&d->mc, &reference, job.x, job.y, job.mv.x, job.mv.y, luma, cb, cr);
  // The luma prediction is 16 bytes wide, so the lower blocks start at 8 * 16 = 128 and 136.
  const uint8_t* prediction[6] = {luma, luma + 8, luma + 128, luma + 136, cb, cr};
  const ptrdiff_t prediction_stride[6] = {16, 16, 16, 16, 8, 8};
  for (int b = 0; b < 6; ++b) {
    if (job.pattern & (0x20 >> b)) {
      h263_add_residual_block(prediction[b], prediction_stride[b], next, places.at[b], places.stride[b]);
      next += h263_block_values;
    } else {
      copy_rect(prediction[b], prediction_stride[b], places.at[b], places.stride[b], 8);
    }
  }
}

}  // namespace

bool h263_mb_window_ready(mb_context* window, int32_t x, int32_t y, plane_pointers* out) {
  mb_row_entry* entry = window->current;
  if (!entry) return false;
  // While the macroblock starts inside the current row entry no move is needed. Otherwise the
  // callback moves the window, and the entry is fetched again because the move may have replaced
  // it.
  if (entry->y != y || x < entry->x || x >= entry->x + entry->width) {
    if (!entry->callback || !entry->callback(static_cast<mb_context*>(entry->user), x, y)) return false;
    entry = window->current;
    if (!entry || entry->y != y || x < entry->x || x + 16 > entry->x + entry->width) return false;
  }
  const int32_t offset = x - entry->x;
  out->luma = entry->luma + offset;
  out->cb = entry->cb + offset / 2;
  out->cr = entry->cr + offset / 2;
  out->luma_stride = entry->luma_stride;
  out->chroma_stride = window->window ? window->window->chroma_stride : entry->luma_stride / 2;
  return true;
}

int32_t h263_dec_vlc_mcbpc_cbpy(h263_decoder* d) {
  return read_mcbpc_cbpy(d, d->tables->mcbpc_p);
}

int32_t h263_dec_vlc_mcbpc_cbpy_ext(h263_decoder* d) {
  return read_mcbpc_cbpy(d, d->tables->mcbpc_i);
}

bool h263_dec_vlc_mvd_pair(h263_decoder* d, h263_mv* mvd) {
  bitstream_reader* r = &d->reader;
  int value[2];
  for (int& v : value) {
    const h263_vlc_entry e = h263_vlc_lookup(d->tables->mvd, r->lookahead);
    if (e.length == 0) return false;
    bitstream_skip(r, e.length);
    v = e.value - 32;
  }
  *mvd = {value[0], value[1]};
  return true;
}

int32_t h263_dec_read_mvd(h263_decoder* d, h263_mv* mvd) {
  return h263_dec_vlc_mvd_pair(d, mvd) ? 0 : h263_dec_bad_mvd;
}

int32_t h263_dec_read_dquant(h263_decoder* d) {
  // Works on a copy, so a refused change leaves the decoder's quantiser as it was.
  int quantiser = d->quantiser;
  // A quantiser leaving 1..31 would dequantise wrongly and overflow the 8-bit quantiser map.
  if (!h263_apply_dquant(&quantiser, bitstream_read(&d->reader, 2))) return h263_dec_bad_quantiser;
  d->quantiser = static_cast<uint16_t>(quantiser);
  return 0;
}

int32_t h263_dec_read_tcoef(h263_decoder* d, int16_t* block, int first, int qp) {
  bitstream_reader* r = &d->reader;
  // Makes every reconstructed magnitude odd. Level 3 gives 4 * 6 + 3 = 27 with quantiser 4 and 5 *
  // 6 + 5 = 35 with quantiser 5. The largest, quantiser 31 with level 127, is 7905 and fits 16
  // bits.
  const int odd_offset = (qp & 1) ? qp : qp - 1;
  for (int i = first;;) {
    const h263_vlc_entry e = h263_vlc_lookup(d->tables->tcoef, r->lookahead);
    if (e.length == 0) return h263_dec_bad_tcoef;
    int last = 0, run = 0, level = 0;
    if (e.value == h263_tcoef_escape) {
      bitstream_skip(r, e.length);
      // The escape's fixed fields: one bit LAST, six bits RUN, eight bits signed LEVEL.
      const uint32_t fields = bitstream_read(r, 15);
      last = static_cast<int>(fields >> 14);
      run = static_cast<int>((fields >> 8) & 63);
      level = static_cast<int8_t>(fields & 0xff);
      if (level == 0 || level == -128) return h263_dec_bad_tcoef;  // not used by H.263
    } else {
      // The table length leaves out the sign, so one more bit is read and ends up as bit 0.
      const uint32_t code = bitstream_read(r, e.length + 1);
      last = e.value >> 12;
      run = (e.value >> 4) & 63;
      level = (code & 1) ? -(e.value & 15) : (e.value & 15);
    }
    i += run;
    // The run can carry the position past the block's end, so this test must come before the
    // zigzag lookup and the store.
    if (i > 63) return h263_dec_bad_tcoef;
    const int magnitude = qp * (2 * std::abs(level)) + odd_offset;
    block[zigzag[i]] = static_cast<int16_t>(level < 0 ? -magnitude : magnitude);
    ++i;
    if (last) return 0;
  }
}

int32_t h263_dec_read_mb_coefficients(h263_decoder* d, h263_dec_job* job, int intra) {
  int16_t* next = job->blocks;
  int uncoded = 0;
  for (int b = 0; b < 6; ++b) {
    const bool coded = job->pattern & (0x20 >> b);
    int dc = 0;
    if (intra) {
      dc = static_cast<int>(bitstream_read(&d->reader, 8));
      if (dc == 0) return h263_dec_bad_intradc;
      if (!coded) {
        // DC values of uncoded blocks are packed in block order. With pattern 0x3c, dc[0] is Cb
        // and dc[1] is Cr; run_job counts through them the same way.
        job->dc[uncoded++] = static_cast<uint8_t>(dc);
        continue;
      }
    } else if (!coded) {
      continue;
    }
    // The coefficient reader stores nonzero values only, so the slot's remains of an earlier job
    // must be cleared first.
    std::fill(next, next + h263_block_values, int16_t{0});
    if (intra) next[0] = static_cast<int16_t>(dc == 255 ? 1024 : dc * 8);
    const int32_t error = h263_dec_read_tcoef(d, next, intra ? 1 : 0, d->quantiser);
    if (error) return error;
    next += h263_block_values;
  }
  return 0;
}

int32_t h263_dec_mb_inter_body(h263_decoder* d) {
  if (d->mb_flags & h263_mb_dquant) {
    const int32_t error = h263_dec_read_dquant(d);
    if (error) return error;
  }
  h263_mv mvd{};
  const int32_t mvd_error = h263_dec_read_mvd(d, &mvd);
  if (mvd_error) return mvd_error;
  const int index = d->mb_index, stride = d->map_stride;
  // The neighbours are left, above and above right. The frame of border entries around the maps
  // keeps these indices valid at the picture's edges.
  const h263_mv prediction =
      h263_mv_predict(candidate(d, index - 1), candidate(d, index - stride), candidate(d, index - stride + 1));
  const h263_mv mv = h263_mv_add_prediction({mvd.x & 63, mvd.y & 63}, prediction);
  // Stored before the coefficients are read; if they fail, decode_group_rows sets the entry back
  // to zero.
  d->mv_map[index] = pack_mv(mv);
  h263_dec_job* job = next_job(d);
  job->kind = (mv.x | mv.y) ? h263_job_kind::inter : h263_job_kind::inter_zero;
  job->mv = mv;
  job->pattern = static_cast<uint8_t>(d->pattern & 0x3f);
  job->coded = static_cast<uint8_t>(count_bits(job->pattern));
  const int32_t error = h263_dec_read_mb_coefficients(d, job, 0);
  if (error) return error;
  queue_job(d);
  return 0;
}

int32_t h263_dec_mb_intra_body(h263_decoder* d) {
  if (d->mb_flags & h263_mb_dquant) {
    const int32_t error = h263_dec_read_dquant(d);
    if (error) return error;
  }
  d->mv_map[d->mb_index] = 0;
  h263_dec_job* job = next_job(d);
  job->kind = h263_job_kind::intra;
  job->pattern = static_cast<uint8_t>(d->pattern & 0x3f);
  job->coded = static_cast<uint8_t>(count_bits(job->pattern));
  const int32_t error = h263_dec_read_mb_coefficients(d, job, 1);
  if (error) return error;
  queue_job(d);
  return 0;
}

namespace {
// Sets the pattern and type flags from a decoded MCBPC/CBPY; false for a type the picture
// cannot hold.
int32_t take_type(h263_decoder* d, int32_t code) {
  const int type = code >> 8;
  d->mb_flags = d->tables->mb_type_flags[type & 7];
  d->pattern = static_cast<uint16_t>(code & 0x3f);
  // Flips the four luma bits and leaves chroma alone: the code "11" is stored as 0 and means all
  // four luma blocks for an intra macroblock.
  if (type >= intra_type_first && type < 5) d->pattern ^= 0x3c;  // CBPY(I) is the inverse
  if (d->mb_flags & h263_mb_four_vectors) return h263_dec_four_vectors;
  return 0;
}
}  // namespace

int32_t h263_dec_inter_mb(h263_decoder* d) {
  bitstream_reader* r = &d->reader;
  int32_t code = mcbpc_stuffing_result;
  // In a P picture stuffing is followed by a fresh COD bit, so the loop starts again at COD and
  // not at the type code.
  while (code == mcbpc_stuffing_result) {
    if (bitstream_read(r, 1)) {  // COD: not coded, the reference's macroblock
      d->mb_flags = h263_state_not_coded;
      d->mv_map[d->mb_index] = 0;
      h263_dec_job* job = next_job(d);
      job->kind = h263_job_kind::copy;
      queue_job(d);
      return 0;
    }
    code = h263_dec_vlc_mcbpc_cbpy(d);
    if (code < 0) return h263_dec_bad_mcbpc_cbpy;
  }
  const int32_t error = take_type(d, code);
  if (error) return error;
  return (d->mb_flags & h263_mb_intra) ? h263_dec_mb_intra_body(d) : h263_dec_mb_inter_body(d);
}

int32_t h263_dec_intra_mb(h263_decoder* d) {
  int32_t code = mcbpc_stuffing_result;
  while (code == mcbpc_stuffing_result) {
    code = h263_dec_vlc_mcbpc_cbpy_ext(d);
    if (code < 0) return h263_dec_bad_mcbpc_cbpy;
  }
  const int32_t error = take_type(d, code);
  if (error) return error;
  return h263_dec_mb_intra_body(d);
}

void h263_dec_flush_jobs(h263_decoder* d) {
  for (int i = 0; i < d->job_count; ++i) run_job(d, d->jobs[i]);
  d->job_count = 0;
}
