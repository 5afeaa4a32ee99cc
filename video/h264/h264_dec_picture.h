// video/h264/h264_dec_picture.h: the H.264 decoder above the slice header: slice data and
// macroblock decoding (CAVLC residual, intra and inter prediction through the shared kernels),
// the access-unit loop over one packet list, the four picture slots with their bordered
// planes, the decoded picture buffer of one frame with the marking of clause 8.2.5,
// concealment of undecoded macroblocks and the standard loop filter's driver.
// Every array is sized at initialisation for the creation size; decoding never allocates.
// The macroblock arrays lie in areas the caller gives (h264_decoder_init_in: an algorithm
// instance's memory records) or in one block h264_decoder_init takes; only the picture slots'
// memory is always the decoder's own block.
// Threads: one decoder is driven by one thread (the video engine's).
// Ownership: the caller owns the decoder record; the output planes point into it and stay
// valid until the next decode.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "media/base/h264_enc_tables.h"
#include "video/h264/h264_deblock.h"
#include "video/h264/h264_dec_context.h"
#include "video/h264/h264_dec_param_sets.h"
#include "video/h264/h264_intra_pred.h"
#include "video/h264/h264_mc.h"
#include "video/h264/h264_transform.h"

constexpr int32_t h264_picture_border = 32;     // luma samples around every picture
constexpr int32_t h264_slice_mb_limit = 8193;   // macroblocks of one slice before error 3
constexpr int32_t h264_nal_units_per_pass = 32;  // units before a slice in one pass
constexpr int32_t h264_passes_max = 2000;        // passes of one access unit

// Macroblock kinds of the status byte (bits 6-7).
enum h264_mb_kind : uint8_t { h264_mb_skip = 0, h264_mb_inter_16x16 = 1, h264_mb_inter = 2, h264_mb_intra = 3 };
constexpr uint8_t h264_mb_not_decoded = 255;

// One entry per macroblock, read by concealment and the loop filter.
struct mb_info {
  uint8_t status;   // QP | kind << 6; 255 not decoded
  uint8_t slice;    // slice number within the frame (saturated at 254), 255 not decoded
  uint16_t coded;   // bit 4 x row + column: that 4x4 luma block has coefficients
  uint32_t motion;  // kinds 0 and 1: the vector word; 0x70000000 intra; else 0x80000000 + index
};
static_assert(sizeof(mb_info) == 8);

// An array over memory the decoder does not own: indexed and handed out like the array
// itself, so its users read it as they would a block of their own.
template <typename T>
struct h264_dec_array {
  T* items = nullptr;
  size_t count = 0;
  T& operator[](std::ptrdiff_t i) const { return items[i]; }
  T* get() const { return items; }
  T* data() const { return items; }
  size_t size() const { return count; }
};

// The macroblock arrays' areas. Everything in them describes the access unit being decoded
// and is written again before it is read, so none of it has to survive between decodes.
// The Intra_4x4 modes and the coefficient counts are read only from the left and upper
// neighbours: they keep one row of macroblocks, an entry per column, which holds the upper
// neighbour's until the macroblock below overwrites it (a slice decodes in increasing
// addresses, so nothing else of that column comes between).
struct h264_dec_memory {
  uint8_t* vectors;    // 16 vector words per macroblock
  uint8_t* mb_info;    // one mb_info per macroblock
  uint8_t* mode_row;   // 16 Intra_4x4 modes per macroblock of a row
  uint8_t* count_row;  // 24 coefficient counts per macroblock of a row
  uint8_t* per_mb;     // slice numbers (32 bits), then I_PCM flags and the concealment map
};
// Their sizes in bytes for a creation size; each area starts 16-byte aligned.
struct h264_dec_memory_sizes {
  size_t vectors, mb_info, mode_row, count_row, per_mb;
};

// The decoded picture handed out: planes at the picture's top-left sample.
struct h264dec_output {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int32_t stride = 0;
  int32_t chroma_stride = 0;
  int32_t width = 0;
  int32_t height = 0;
  // The SPS crop rectangle in luma samples.
  int32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  uint32_t frame_num = 0;
  int32_t poc = 0;
};

// Per-decoder counters of what the buffer did.
struct h264dec_dpb_stats {
  uint32_t pictures_output = 0;
  uint32_t concealed_macroblocks = 0;
  uint32_t redundant_slices_skipped = 0;
};

struct h264_decoder {
  h264dec_context context;
  h264_param_sets sets;
  h264_dec_transform_table transform{};
  h264_intra_pred_table intra{};
  h264_mc_table mc{};
  h264_deblock deblock{};
  // Picture memory: one block per slot, each (w + 64) x (h + 64) luma plus two chroma planes.
  int64_t slot_bytes = 0;
  std::unique_ptr<uint8_t[]> picture_memory;
  // Macroblock arrays over the creation size (h264_dec_memory).
  int32_t mbs_max = 0;
  int32_t row_columns = 0;                  // macroblocks of a row the one-row arrays hold
  std::unique_ptr<uint8_t[]> array_memory;  // h264_decoder_init's block for them; else null
  h264_dec_array<mb_info> mbs;
  h264_dec_array<int32_t> mb_slice;       // slice number, -1 not decoded
  h264_dec_array<uint32_t> mb_vectors;    // 16 mv_word_native per macroblock
  h264_dec_array<int8_t> mb_intra_modes;  // 16 Intra_4x4 modes, raster, per column
  h264_dec_array<uint8_t> mb_counts;      // 16 luma + 4 Cb + 4 Cr coefficient counts, per column
  h264_dec_array<uint8_t> mb_pcm;         // 1 for an I_PCM macroblock
  h264_dec_array<uint8_t> damage;         // concealment's map: 1 not decoded
  // Access-unit state.
  storable_picture* current = nullptr;
  storable_picture* previous = nullptr;   // the last finished picture, for concealment
  storable_picture* held_output = nullptr;  // a non-reference picture kept until the next decode
  int32_t decoded_mbs = 0;
  int64_t skip_run = -1;  // P_Skip macroblocks still to come; -1 when a run is to be read
  int32_t qp = 26;        // the running QP of the slice
  storable_picture* prefilled_from = nullptr;  // the reference copied into the picture at its start
  uint8_t cbp_intra[48] = {};  // coded_block_pattern by codeNum (table 9-4)
  uint8_t cbp_inter[48] = {};
  bool picture_complete = false;
  bool new_picture_needed = true;
  int32_t last_slice_type = h264_slice_i;
  int32_t last_output_poc = INT32_MIN;
  int32_t max_long_term_frame_idx = -1;
  h264dec_output output;   // the last picture output (kept when a frame decodes none)
  bool has_output = false;  // the last decode output a picture
  h264dec_dpb_stats stats;
  // Alternative reconstruction mode: prediction and loop-filter flags (set together by the
  // creation record or the switching message) and the two threshold flags of the filter.
  bool alt_prediction = false;
  bool alt_filter = false;
  bool alt_threshold_a = false;  // the macroblock edge's clip at the macroblock's own QP
  bool alt_threshold_b = false;  // clip table with its low entries raised to 1
  uint32_t sei_messages_dropped = 0;  // messages running past their unit
  // Called with each finished, concealed picture (d->current) just before its loop filter,
  // while the macroblock arrays still describe it; null by default. Lets the tests hold a
  // filter's output against a model of it over the same unfiltered picture.
  void (*before_loop_filter)(void* user, const h264_decoder* decoder) = nullptr;
  void* before_loop_filter_user = nullptr;
};

// The areas a decoder of that creation size needs: every decodable picture has at most
// (width + 15) / 16 x (height + 15) / 16 macroblocks and, being no more than twice as wide
// as high, at most sqrt(2 x that) in a row.
h264_dec_memory_sizes h264_decoder_memory_needed(int32_t width, int32_t height);
// Sets the creation size (pixels), the kernels for `cpu_flags` and every pool, the
// macroblock arrays over `memory` (h264_decoder_memory_needed's sizes); the picture slots'
// memory is taken from the heap.
void h264_decoder_init_in(h264_decoder* decoder, int32_t width, int32_t height, uint32_t cpu_flags,
                          const h264_dec_memory& memory);
// The same with the macroblock arrays in one heap block of the decoder's own.
void h264_decoder_init(h264_decoder* decoder, int32_t width, int32_t height, uint32_t cpu_flags);

// Releases the picture memory and every picture (slots, list, the current and held ones, the
// output): the instance's command 16. h264_decoder_init_in gives the decoder pictures again.
void h264_decoder_free_all_pictures(h264_decoder* decoder);

// Decodes one packet list as one frame. Returns the frame's first error code (0 success);
// has_output tells whether `output` holds a picture.
int32_t h264_decode_access_unit(h264_decoder* decoder, const uint8_t* list, int32_t length);

// The slice loop and one macroblock (exposed for tests).
void decode_one_slice(h264_decoder* decoder);
void h264_dec_decode_macroblock(h264_decoder* decoder, int32_t address);

// The standard loop filter over the current picture.
void h264_deblock_frame_std(h264_decoder* decoder);
// The alternative reconstruction mode's loop filter over the current picture.
void h264_deblock_frame_alt(h264_decoder* decoder);

// Creation words 6 and 7: the alternative reconstruction mode and its threshold flags.
void h264_decoder_set_alternative(h264_decoder* decoder, bool alternative, bool threshold);

// The UUID of the user-data message that switches the alternative reconstruction mode.
extern const uint8_t h264_alt_sei_uuid[16];
// Reads the first message of the SEI unit in the context's NAL buffer; a user-data message
// with our UUID sets both alternative flags to its switch bit. Every read stays inside the
// unit and the message's own size (messages running past the unit are counted in
// sei_messages_dropped). Returns true when the message switched the mode.
bool h264_dec_read_sei(h264_decoder* decoder);

// Chroma QP of table 8-15 for a luma QP and chroma_qp_index_offset (inline: the loop filter
// asks for it several times per macroblock).
inline int32_t h264_dec_chroma_qp(int32_t qp, int32_t offset) {
  const int32_t index = qp + offset;
  return h264_enc_default_table.chroma_qp[index < 0 ? 0 : index > 51 ? 51 : index];
}
