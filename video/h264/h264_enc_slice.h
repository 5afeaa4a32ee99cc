// video/h264/h264_enc_slice.h: the H.264 encoder's slice loop, macroblock analysis and
// macroblock coding, and a frame driver over them. The slice loop writes the slice header,
// walks the macroblocks in raster order, lets the analysis choose each macroblock's mode
// (P_Skip, P_L0_16x16 at the P_Skip vector, Intra_16x16, Intra_4x4), codes it with CAVLC and
// reconstructs it, adjusts the quantiser in runs of 11 macroblocks through the rate control and
// ends the slice before its NAL unit passes the slice limit. The frame driver codes IDR and P
// pictures without deblocking (every slice carries disable_deblocking_filter_idc 1) and hands
// each NAL unit, emulation prevention applied, to the caller.
// Threads: the video engine thread of the encoder instance; no state outside the context.
// Ownership: the per-picture arrays live in memory the context is given (the encoder instance's
// memory records, h264_enc_context_init_in) or in one block of its own (h264_enc_context_init);
// the pictures come from a one-slot multi-picture buffer laid out in that memory. The caller
// owns the context and the source planes it passes per frame.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "media/base/h264_enc_tables.h"
#include "video/codec/mpb.h"
#include "video/codec/rate_control.h"
#include "video/h264/h264_enc_bits.h"
#include "video/h264/h264_deblock.h"
#include "video/h264/h264_enc_mb_pred.h"
#include "video/h264/h264_enc_rtp.h"
#include "video/h264/h264_intra_pred.h"
#include "video/h264/h264_mc.h"
#include "video/h264/h264_sad.h"
#include "video/h264/h264_transform.h"

// Feature flags the slice layer reads (the frame's word; see also h264_enc_rtp.h).
constexpr uint32_t h264_feature_partitions = 0x01;  // 16x8, 8x16 and 8x8 inter partitions
constexpr uint32_t h264_feature_intra4x4 = 0x02;
constexpr uint32_t h264_feature_qpel_passes = 0x04;  // up to 16 refinement passes, else one
constexpr uint32_t h264_feature_qpel = 0x08;         // quarter-sample refinement
constexpr uint32_t h264_feature_extra_inter = 0x20;
constexpr uint32_t h264_feature_large_slices = 0x800;
constexpr uint32_t h264_feature_row_counter = 0x2000;

// Macroblock kinds the slice layer records per macroblock (for tests and the frame level).
enum h264_enc_mb_kind : uint8_t {
  h264_enc_kind_skip = 0,
  h264_enc_kind_p16x16 = 1,
  h264_enc_kind_p16x8 = 2,
  h264_enc_kind_p8x16 = 3,
  h264_enc_kind_p8x8 = 4,
  h264_enc_kind_intra16 = 5,
  h264_enc_kind_intra4x4 = 9,
};

// A picture of 4:2:0 planes with a border of h264_enc_picture_border samples (luma) around
// the coded area; chroma has half of it.
constexpr int h264_enc_picture_border = 48;
struct h264_enc_picture {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  ptrdiff_t stride_y;
  ptrdiff_t stride_c;
};

// The planes of a source picture (no border needed).
struct h264_enc_source {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  ptrdiff_t stride_y;
  ptrdiff_t stride_c;
};

// Macroblock rows and runs of 11 macroblocks per row whose bit profile the rate control
// follows (larger pictures: the share of macroblocks).
constexpr int h264_enc_profile_rows = 128;
constexpr int h264_enc_profile_runs = 12;

// Counters the tests read.
struct h264_enc_counters {
  int32_t early_skips;        // P_Skip candidates decided from the 8x8 SADs alone
  int32_t intra16_analyses;   // Intra_16x16 analyses run
  int32_t intra4x4_trials;    // Intra_4x4 analyses started
  int32_t intra4x4_give_ups;  // ... that gave up
  int32_t rollbacks;          // macroblocks moved to the next slice
  int32_t lone_oversized;     // first macroblocks coded over the limit as a slice of their own
  int32_t requantised;        // ... coded again with a larger quantiser to fit the packet
};

// Where each NAL unit goes: `nal` holds the header byte and the escaped RBSP.
using h264_enc_nal_sink = void(void* user, const uint8_t* nal, int32_t size);

// A candidate of the motion search: a vector and the four 8x8 SADs of the macroblock there
// (each at most 32767).
struct h264_enc_candidate {
  mv_word_xy mv;
  int16_t sad[4];
};
constexpr int h264_enc_candidates_max = 45;
// The whole-sample search neither starts from a P_Skip cost nor moves on from a 16x16 cost
// below this many times QP (about one unit of SAD a sample at the call's QPs, 30-36); the
// partitions are not tried below the bound after it (or below the picture's average cost).
constexpr int h264_enc_search_enough_per_qp = 8;
constexpr int h264_enc_partitions_enough_per_qp = 32;

// Per-macroblock work of the coder.
struct h264_enc_mb_work {
  int kind;
  int intra16_mode;
  int chroma_mode;
  int8_t intra4x4_modes[16];  // raster order of the 4x4 blocks
  int cbp;                    // luma bits 0-3, chroma << 4
  mv_word_xy vector;          // the 16x16 vector (inter); the first partition's otherwise
  mv_word_xy predictor;
  // Inter partitioning (h264_enc_kind_p16x16 .. p8x8), and per 8x8 block (raster order) its
  // partition's vector and that partition's vector predictor.
  int partition;
  mv_word_xy vectors[4];
  mv_word_xy predictors[4];
  mv_word_xy skip_vector;
  // Motion search: the neighbour spread and the vectors of A, B and C (D in place of C), the
  // P_Skip vector's 16x16 SAD, the candidate list and the search's best 16x16 vector.
  int spread;
  mv_word_xy neighbour_mv[3];
  int32_t skip_sad;
  h264_enc_candidate candidates[h264_enc_candidates_max + 3];
  int32_t candidate_count;
  mv_word_xy search_vector;
  int32_t search_cost;
  int16_t luma_dc[16];          // Intra_16x16 DC levels, scan order
  // The AC levels of a block hold its levels only where its total (below) is not 0: the
  // residual coding leaves the others unwritten.
  int16_t luma[16][16];         // levels per block (raster order of blocks), scan order
  int16_t chroma_dc[2][4];      // levels, raster order of the 2x2
  int16_t chroma_ac[2][4][16];  // levels in scan order, position 0 unused
  uint8_t total[16];            // total_coeff of the luma blocks, raster order
  uint8_t chroma_total[2][4];
  uint8_t luma_dc_total;
  alignas(16) uint8_t prediction[16 * 16];
  // The refinement's check left the 6-tap 16x16 prediction at exact_vector in `prediction`:
  // the final motion compensation at that vector has nothing left to do.
  bool exact_held;
  mv_word_xy exact_vector;
  alignas(16) uint8_t cb_prediction[8 * 8];
  alignas(16) uint8_t cr_prediction[8 * 8];
};

// Emulation-prevention bytes counted over the first `length` RBSP bytes of the slice, and the
// zero bytes that end them.
struct h264_enc_escape_scan {
  int32_t length;
  int32_t count;
  int32_t zeros;
};

struct h264_enc_mb_work;
// Test entry of the CAVLC path: fills the levels of macroblock `mb` (the work's luma, chroma_dc
// and chroma_ac arrays, zeroed before the call).
using h264_enc_level_fill = void(void* user, int32_t mb, h264_enc_mb_work* work);

// What the frame level (h264_encode_frame, h264_enc_frame.h) keeps between frames.
struct h264_enc_frame_level {
  uint32_t mode_word;  // 11: the compatible mode
  uint8_t load;        // the host's load figure, 0..100
  uint8_t held_load;   // a load peak decaying by one per frame
  uint32_t options;    // h264_enc_option_* bits
  int32_t frame_rate;  // the creation frame rate: 30 steps by 3003, others by 1501/1502
  uint8_t alternation;  // the RTP timestamp itself is output.rtp's  // 1501/1502 steps so far
  uint32_t frame_counter;
  uint32_t since_idr;           // its low 8 bits are frame_num
  uint16_t since_idr_throttle;  // the keyframe throttle of split input
  int32_t still_count;          // macroblocks skipped with a zero vector
  int32_t last_width, last_height;
  int32_t deblock_countdown;
  bool coded_any;      // a picture was coded since the context was initialised
  bool last_idr;       // the last coded picture was an IDR picture ...
  bool last_alternate; // ... with the other idr_pic_id of the pair
  bool damaged;        // a NAL unit of the last frame was refused: the next one is IDR
  int32_t max_area, max_width;
  int32_t slice_bytes;  // slice limit outside the large-slice mode
  uint32_t features_override;  // tools and tests: the frame's feature flags (0: from the load)
};

// The block a standalone context allocates for itself; its pictures go back with it.
struct h264_enc_own_block {
  std::unique_ptr<uint8_t[]> bytes;
  mpb* pictures = nullptr;
  h264_enc_own_block() = default;
  h264_enc_own_block(const h264_enc_own_block&) = delete;
  h264_enc_own_block& operator=(const h264_enc_own_block&) = delete;
  ~h264_enc_own_block() {
    if (pictures) mpb_reset(pictures);
  }
};

struct h264_enc_context {
  h264_enc_table table;
  h264_intra_pred_table intra;
  h264_enc_transform_table transform;
  h264_mc_table mc;
  h264_enc_sad_kernels sad;

  int32_t width, height, width_mbs, height_mbs, mb_count;
  // The one-slot multi-picture buffer: the picture being coded is taken while the reference is
  // still held, and the reference goes back when the new picture replaces it.
  mpb* pictures;
  surface* current_surface;    // null between frames
  surface* reference_surface;  // null without a reference
  h264_enc_picture current, reference;  // their planes inside the border
  bool has_reference;
  h264_enc_source source;

  // Per macroblock: the record (kind in the flags' high bits, h264_enc_kind_of); per
  // macroblock column the total_coeff of the bottom 4x4 row of the last macroblock coded in it
  // (4 luma, 2 Cb, 2 Cr), and of the right column of the last macroblock coded (the same
  // order); Intra_4x4 modes (-1 when the macroblock is not Intra_4x4) of two macroblock rows,
  // by row parity; per 8x8 block: the vector (x high byte).
  h264_enc_mb_record* records;
  uint8_t (*above_totals)[8];
  uint8_t left_totals[8];
  int8_t (*modes)[16];
  int16_t* vectors;

  // Frame.
  bool idr;
  uint32_t frame_num;
  uint32_t features;
  int32_t slice_limit;   // RBSP bytes
  int32_t bit_capacity;  // of the bit buffer outside the large-slice mode; tests lower it
  int32_t packet_max;    // bytes of a packet (12 + escaped NAL unit)
  int32_t row_counter;   // large-slice forced-intra counter, -1 when unused
  rc_state rc;

  // Slice.
  int32_t first_mb;
  int32_t mb;
  int32_t run_position;
  int32_t last_update;
  int32_t qp, qp_delta, lambda, threshold;
  const h264_chroma_quant* chroma_quant;  // the QP's pair in chroma_quants
  h264_luma_quant luma_quant[2];          // the QP's inter luma quantisers, inter then intra rounding
  // By QPc (at most 39), inter then intra rounding: the chroma residual's quantisers and their
  // tables as the SIMD bodies take them (h264_chroma_quant_prepare); by QP the tables of the
  // inter luma residual's (h264_quant_columns_of): found once by h264_enc_find_quants.
  h264_chroma_quant chroma_quants[40][2];
  h264_chroma_quant_prepared chroma_prepared[40][2];
  h264_quant_columns luma_columns[52][2];
  int32_t size_estimate;  // e, bytes
  // Bits of the frame at the start of each run of 11 macroblocks (by row and run), of the
  // picture being coded and of the last coded one with its total (0: no profile), from which
  // the rate control learns where in the picture the bits go.
  int32_t run_bits[h264_enc_profile_rows][h264_enc_profile_runs];
  int32_t profile[h264_enc_profile_rows][h264_enc_profile_runs];
  int32_t profile_total;
  int32_t skip_run;
  bool skip_streak;
  int32_t cost_average;  // S
  bool motion_seen;
  uint16_t neighbours;
  h264_enc_mv_bounds bounds;
  int16_t sad8[4];
  bool forced_intra;
  h264_enc_bits_checkpoint checkpoint;
  h264_enc_escape_scan escaped;  // up to the checkpoint

  uint16_t picture_flags;  // display-aspect code for the SPS (surface_aspect_shift)
  uint32_t bit_rate;       // for the SPS's level choice
  h264_enc_output output;  // its bit buffer holds the NAL unit being written
  uint8_t* large_storage;  // the large-slice mode's bit buffer
  h264_enc_mb_work work;
  // When set, every macroblock of a P picture is coded as P_L0_16x16 at vector 0 with the
  // levels it gives, through the normal prediction, reconstruction and writer (tests).
  h264_enc_level_fill* level_fill;
  void* level_user;
  h264_enc_counters counters;

  // Frame level.
  bool deblocking;      // the frame's deblocking flag (slice headers write idc 1 without it)
  bool idr_alternate;   // this IDR picture takes the other idr_pic_id of the pair
  uint16_t band;        // the input's split word (0: a whole picture)
  uint16_t* slice_ids;  // per macroblock: the slice that coded it
  uint16_t slice_index;  // of the slice being coded, counted from 0 in the picture
  h264_deblock deblock;
  // The loop filter runs behind the coding, a macroblock row at a time (h264_enc_deblock_rows):
  // set for the frame when it filters; the rows filtered so far.
  bool deblock_in_loop;
  int32_t deblocked_rows;
  h264_enc_frame_level frame;
  int32_t picture_interval;  // command 4's intervals, for the level choice
  uint32_t packed_interval;
  h264_enc_own_block own;  // h264_enc_context_init's memory
};

// Bytes of each area of the context's memory for pictures of at most width x height samples
// (and width at most `width`).
struct h264_enc_memory_sizes {
  uint32_t vectors, modes, totals, records, slice_ids, large_bits, packet_list, pictures;
};
h264_enc_memory_sizes h264_enc_memory_needed(int32_t width, int32_t height);
// Where the context's areas are (each 8-byte aligned, of h264_enc_memory_needed's sizes).
struct h264_enc_memory {
  void* vectors;
  void* modes;
  void* totals;
  void* records;
  void* slice_ids;
  void* large_bits;
  void* packet_list;
  void* pictures;  // the multi-picture buffer's record
};

// Sizes everything for width x height (multiples of 16) and fills the kernels and the table,
// in one block of the context's own. The rate control starts off at quantiser 20; the caller
// configures it.
void h264_enc_context_init(h264_enc_context* ctx, int32_t width, int32_t height,
                           uint32_t cpu_flags);
// The same over the given memory (which the context does not own): the encoder instance.
void h264_enc_context_init_in(h264_enc_context* ctx, int32_t width, int32_t height,
                              uint32_t cpu_flags, const h264_enc_memory& memory);
// Gives every picture back to the multi-picture buffer: no reference, no current picture.
void h264_enc_release_pictures(h264_enc_context* ctx);
// Gives the reference back to the multi-picture buffer (an IDR picture needs none).
void h264_enc_drop_reference(h264_enc_context* ctx);
// Takes the picture the frame is coded into from the multi-picture buffer (picture id `id`);
// false when the buffer has none.
bool h264_enc_take_picture(h264_enc_context* ctx, int32_t id);

// Sets the coded size (multiples of 16, area and width within those given to
// h264_enc_context_init); the pictures' contents are lost.
void h264_enc_context_resize(h264_enc_context* ctx, int32_t width, int32_t height);
// Chooses the bit buffer and slice limit for the frame's features.
void h264_enc_frame_buffers(h264_enc_context* ctx, uint32_t features, int32_t slice_limit);
// Advances the large-slice row counter (wrapping at height / 4), or sets -1 without it.
void h264_enc_advance_row_counter(h264_enc_context* ctx, uint32_t features);
// Escapes the NAL unit in the bit buffer (header byte `header`, `length` RBSP bytes) and hands
// it to `sink`; returns its escaped size.
int32_t h264_enc_emit(h264_enc_context* ctx, uint8_t header, int32_t length,
                      h264_enc_nal_sink* sink, void* user);
// The NAL unit in the bit buffer (header byte `header`, `length` RBSP bytes) to the packet
// layer (h264_enc_emit_nal: the packet list or the direct sink); `last` marks the picture's
// last unit. Returns the bits it sent, 0 when it was refused.
int32_t h264_enc_emit_packet(h264_enc_context* ctx, uint8_t header, int32_t length, bool last);
// Writes SPS and PPS through `sink`, or to the packet layer when `sink` is null.
void h264_enc_emit_parameter_sets(h264_enc_context* ctx, uint32_t features,
                                  h264_enc_nal_sink* sink, void* user);
// Extends the borders of the current picture and makes it the reference (the old reference
// goes back to the multi-picture buffer).
void h264_enc_rotate_reference(h264_enc_context* ctx);

// Codes one picture: an IDR picture when `idr` or when there is no reference. Writes SPS and
// PPS before an IDR picture, then the slices, each through `sink`. `features` are the frame's
// feature flags (h264_feature_*), `slice_limit` the RBSP limit of a slice. Returns the number
// of slices.
int32_t h264_enc_code_frame(h264_enc_context* ctx, const h264_enc_source& source, bool idr,
                            uint32_t features, int32_t slice_limit, h264_enc_nal_sink* sink,
                            void* user);

// Codes one slice from ctx->first_mb into ctx->bits (header byte at position 0); returns the
// number of macroblocks coded.
// (ctx->output.bits)
int32_t h264_enc_encode_slice(h264_enc_context* ctx);

// The P_Skip analysis: predictor, P_Skip vector, the four 8x8 SADs; returns the P_Skip cost
// and the largest 8x8 SAD in *max8.
int32_t h264_enc_analyse_mb(h264_enc_context* ctx, int32_t lambda, int32_t* max8);
// The whole-sample motion search with the partition choice (h264_enc_search.cpp): 0x7fffffff
// when the P_Skip cost is below h264_enc_search_enough_per_qp x QP, else the cost of the
// winning partitioning (the 16x16 cost: its SAD plus vector cost, plus 1 after a move). The
// best 16x16 vector and its cost are left in work.search_vector / search_cost, the
// partitioning in work.partition.
int32_t h264_enc_inter_search(h264_enc_context* ctx, int32_t lambda, int32_t skip_cost);
// The cross step's choice among its four entries at (xs[k], ys[k]) with the four 8x8 SADs
// `sads[k]`: the cheapest by SAD + vector cost (16x16), the earlier on ties, and its cost.
struct h264_enc_cross_choice {
  int entry;
  int32_t cost;
};
h264_enc_cross_choice h264_enc_cheapest_around(const int xs[4], const int ys[4], const h264_sad_quad sads[4],
                                               mv_word_xy predictor, int32_t lambda);
// The quarter-sample stage for work.partition: each partition's vector from the candidate list
// against its own predictor, refined; the vectors and predictors are left in the work (and in
// the picture's vector array, for the next partition's predictor). Returns the cost; *mode is
// the partitioning.
int32_t h264_enc_motion_search(h264_enc_context* ctx, int32_t lambda, int* mode);
// Its 16x16 case: work.search_vector refined from work.search_cost.
int32_t h264_enc_refine_16x16(h264_enc_context* ctx, int32_t lambda, int* mode);
// The vector predictor of the partition whose top-left 8x8 block is (x8, y8) and whose size is
// width x height (ITU-T H.264 8.4.1.3 with the directional rules of 16x8 and 8x16), reading
// the blocks of the macroblock decided before it from the vector array.
mv_word_xy h264_enc_partition_predictor(const h264_enc_context* ctx, int x8, int y8, int width,
                                        int height);
// The quarter-sample line search of the partition at (x, y), width x height (luma samples
// inside the macroblock) from *vector at cost `start`.
int32_t h264_enc_qpel_refine(h264_enc_context* ctx, int x, int y, int width, int height,
                             mv_word_xy predictor, mv_word_xy* vector, int32_t start,
                             int32_t lambda);
// Clamps the `count` candidates' vectors to the bounds and measures their four 8x8 SADs at
// whole samples.
void h264_enc_eval_candidates(h264_enc_context* ctx, h264_enc_candidate* entries, int count);
// The cheapest candidate of the list for the blocks of `mask` (bit k: 8x8 block k) against
// `predictor`; 0x3fffffff and vector 0 for an empty list.
int32_t h264_enc_best_candidate(mv_word_xy predictor, const h264_enc_candidate* list, int count,
                                int32_t lambda, unsigned mask, mv_word_xy* vector);

// The slice ends after a macroblock that left `length` RBSP bytes when fewer than two
// macroblocks of the running size estimate remain below the limit.
inline bool h264_enc_slice_full(int32_t length, int32_t limit, int32_t estimate) {
  return length > limit - 2 * estimate;
}
// The running macroblock-size estimate after a macroblock that added `added` bytes (0 for a
// skipped one).
inline int32_t h264_enc_next_estimate(int32_t estimate, int32_t added) {
  return (7 * estimate + added + 4) / 8;
}

// A vector as the picture's vector array keeps it: x in the high, y in the low byte.
inline int16_t h264_enc_pack_vector(mv_word_xy v) {
  return int16_t(uint16_t(uint8_t(int8_t(v.x()))) << 8 | uint8_t(int8_t(v.y())));
}
inline mv_word_xy h264_enc_unpack_vector(int16_t packed) {
  return mv_word_xy::make(int8_t(uint16_t(packed) >> 8), int8_t(packed & 0xff));
}

// The reconstruction of the last coded picture.
inline const h264_enc_picture& h264_enc_reconstruction(const h264_enc_context* ctx) {
  return ctx->reference;
}
// The kind macroblock `mb` was coded as in this picture.
inline h264_enc_mb_kind h264_enc_kind_of(const h264_enc_context* ctx, int32_t mb) {
  return h264_enc_mb_kind(ctx->records[mb].flags >> h264_enc_mb_kind_shift);
}
// The Intra_4x4 modes of the macroblock at (row, column), in the row slot of its row's parity.
inline int8_t* h264_enc_modes_at(const h264_enc_context* ctx, int32_t row, int32_t column) {
  return ctx->modes[(row & 1) * ctx->width_mbs + column];
}
// The same for macroblock `mb`.
inline int8_t* h264_enc_modes_of(const h264_enc_context* ctx, int32_t mb) {
  const int32_t row = mb / ctx->width_mbs;
  return h264_enc_modes_at(ctx, row, mb - row * ctx->width_mbs);
}

// How far through the frame's bits the coder should be at macroblock `mb`, the start of a run
// (0..32767): the last coded picture's bits up to that point over its total, when it had the
// same size; otherwise the share of macroblocks coded.
int32_t h264_enc_progress(const h264_enc_context* ctx, int32_t mb);
// Whether the picture is small enough for a bit profile.
inline bool h264_enc_profiled(const h264_enc_context* ctx) {
  return ctx->height_mbs <= h264_enc_profile_rows && ctx->width_mbs <= 11 * h264_enc_profile_runs;
}
