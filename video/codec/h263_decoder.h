// video/codec/h263_decoder.h: the H.263 picture decoder. One call decodes one composed picture
// (picture, group-of-blocks and macroblock layers of ITU-T H.263, baseline macroblocks, with
// the PLUSPTYPE header of version 2) into a picture of the decoder's multi-picture buffer;
// damaged macroblocks are concealed at the picture's end.
// Threads: a decoder belongs to one codec instance and runs on that instance's thread.
// Ownership: the decoder works in the areas of h263_dec_memory (its maps, tables, frame buffer,
// reconstruction jobs and multi-picture buffer record), which belong to whoever laid it out:
// the codec instance lays them over its memory records, h263_decoder_create takes them from
// heap blocks. The pictures of its multi-picture buffer and the combined field frame are the
// decoder's until a reset; the source of a picture is the caller's and is read only during
// h263_decode_picture.
#pragma once
#include <cstdint>

#include "video/vutil/vcodec_ctx.h"
#include "video/codec/bitstream_reader.h"
#include "video/codec/h263_core.h"
#include "video/codec/h263_dec_tables.h"

struct surface;
struct mpb;
struct fbuf;
struct mb_context;
struct h263dec_params;

// Results of h263_decode_picture (0 when the picture decoded cleanly).
enum h263_dec_error : int32_t {
  h263_dec_no_start_code = 1,
  h263_dec_bad_ptype = 2,
  h263_dec_forbidden_format = 3,
  h263_dec_bad_opptype = 4,
  h263_dec_bad_mpptype = 5,
  h263_dec_bad_custom_format = 6,
  h263_dec_no_group_header = 7,  // group level only: not an error
  h263_dec_bad_group = 9,
  h263_dec_bad_size = 10,
  h263_dec_bad_mcbpc_cbpy = 11,
  h263_dec_bad_tcoef = 12,
  h263_dec_bad_intradc = 13,
  h263_dec_bad_mvd = 14,
  h263_dec_four_vectors = 15,
  h263_dec_reference_missing = 16,
  h263_dec_bad_quantiser = 17,  // DQUANT left 1..31
  h263_dec_no_picture = 18,
  h263_dec_unsupported = 19,  // a coding option the macroblock layer does not decode
};

// Create flags (h263dec_params::option_word).
constexpr uint32_t h263_dec_create_extra_maps = 0x10;
constexpr uint32_t h263_dec_create_ids_by_tr = 0x4000;

// Picture options.
constexpr uint32_t h263_dec_option_plusptype = 0x1;
constexpr uint32_t h263_dec_option_umv = 0x6;
constexpr uint32_t h263_dec_option_sac = 0x8;
constexpr uint32_t h263_dec_option_ap = 0x32;
constexpr uint32_t h263_dec_option_pb = 0x40;
constexpr uint32_t h263_dec_option_aic = 0x80;
constexpr uint32_t h263_dec_option_df = 0x112;
constexpr uint32_t h263_dec_option_ss = 0xe00;
constexpr uint32_t h263_dec_option_rps = 0x4000;
constexpr uint32_t h263_dec_option_rpr = 0x18000;
constexpr uint32_t h263_dec_option_rru = 0x20000;
constexpr uint32_t h263_dec_option_isd = 0x40000;
constexpr uint32_t h263_dec_option_aiv = 0x80000;
constexpr uint32_t h263_dec_option_mq = 0x100000;
constexpr uint32_t h263_dec_option_cpcf = 0x400000;
// Options whose macroblock syntax this decoder does not read: such pictures are refused.
constexpr uint32_t h263_dec_options_unsupported = h263_dec_option_umv | h263_dec_option_sac | h263_dec_option_ap | h263_dec_option_pb |
                                              h263_dec_option_aic | h263_dec_option_df | h263_dec_option_ss | h263_dec_option_isd |
                                              h263_dec_option_aiv | h263_dec_option_mq | h263_dec_option_rpr | h263_dec_option_rru;

// Picture flags.
constexpr uint16_t h263_flag_split_screen = 0x1;
constexpr uint16_t h263_flag_document_camera = 0x2;
constexpr uint16_t h263_flag_freeze_release = 0x4;
constexpr uint16_t h263_flag_cpm = 0x8;
constexpr uint16_t h263_flag_custom_format = 0x20;
constexpr uint16_t h263_flag_top_field = 0x40;
constexpr uint16_t h263_flag_bottom_field = 0x80;
constexpr uint16_t h263_flag_clock_30 = 0x400;

// Macroblock state map values.
constexpr int16_t h263_state_border = int16_t(0x8000);
constexpr int16_t h263_state_right_border = 0x4000;
constexpr int16_t h263_state_pending = 0x1000;  // not decoded, or its decoding failed
constexpr int16_t h263_state_not_coded = 0x1;
constexpr uint8_t h263_damage_mask = 0x10;  // the state's high byte

// Macroblock type flags.
constexpr uint16_t h263_mb_intra = 0x02;
constexpr uint16_t h263_mb_inter = 0x04;
constexpr uint16_t h263_mb_dquant = 0x08;
constexpr uint16_t h263_mb_mvd = 0x10;
constexpr uint16_t h263_mb_four_vectors = 0x20;

constexpr int h263_dec_psupp_kept = 64;
constexpr int h263_dec_max_jobs = 10;

// One queued macroblock reconstruction.
enum class h263_job_kind : uint8_t { copy, inter, inter_zero, intra };
struct h263_dec_job {
  int16_t x;  // position in the padded picture
  int16_t y;
  h263_job_kind kind;
  uint8_t pattern;  // coded blocks: bit 5 Y0 .. bit 0 Cr
  uint8_t coded;    // count of coded blocks
  h263_mv mv;
  uint8_t dc[6];  // INTRADC of the uncoded intra blocks (255 for 1024)
  int16_t* blocks;  // the coded blocks, compacted, already dequantised
};

struct h263_decoder {
  // From the create record.
  int32_t max_width;
  int32_t max_height;
  int32_t slot_count;
  uint32_t create_flags;
  bitstream_reader reader;
  vcodec_ctx codec;  // the shared picture context: picture_pointers new, reference, field frame
  // Per-macroblock maps over (columns + 2) x (rows + 2) with a one-macroblock border.
  int16_t* state_map;
  uint8_t* quantiser_map;
  uint8_t* group_map;
  uint16_t* mv_map;  // packed vectors: x half-pels high byte, y low byte
  uint16_t* extra_maps[3];  // with create flag 0x10 (else null), cleared at every picture
  int32_t map_entries;
  uint16_t width;   // of the last picture header (also one whose size was refused)
  uint16_t height;
  // Of the picture decoded last, which the output shows: a refused header's size is not its.
  uint16_t picture_width;
  uint16_t picture_height;
  uint16_t map_stride;  // columns + 2
  uint16_t mb_columns;
  uint16_t mb_rows;
  uint32_t options;
  uint16_t flags;
  uint16_t tr;
  uint8_t coding_type;  // 0 intra, 1 inter (the picture type code of MPPTYPE)
  uint8_t rounding_type;
  int32_t reference_id;  // -1 when the buffer holds no picture yet
  uint16_t quantiser;
  int16_t group_number;
  int16_t group_segment;  // counts the groups opened by a header: vector prediction's group
  int16_t mb_index;
  int16_t mb_x;
  int16_t mb_y;
  uint16_t pattern;
  uint16_t mb_flags;
  uint32_t picture_counter;
  uint32_t quantiser_sum;
  uint32_t mb_count;
  int32_t error;
  int32_t header_error;  // the picture header's result, group 0's error
  uint32_t header_errors;  // pictures whose header could not be read, since creation or reset
  uint8_t field_toggle;
  uint8_t decoding;
  uint8_t psupp[h263_dec_psupp_kept];
  int32_t psupp_bytes;
  uint8_t epar[2];
  uint8_t pixel_aspect_code;  // of the last picture header: 1..5, 15 extended (epar)
  uint16_t trp;
  surface* reference;
  surface* picture;
  surface* field_frame;
  fbuf* frame_buffer;
  mb_context* window;  // the frame buffer's macroblock context
  mpb* buffer;
  h263_core_table kernels;
  h263_mc_kernel_table mc_groups;  // motion compensation by rounding type and processor
  h263_mc_table mc;                // the group of the current picture's rounding type
  bool mc_simd;
  h263_dec_job jobs[h263_dec_max_jobs];
  int32_t job_count;
  int16_t* job_blocks;  // 6 blocks per job, 16-byte aligned
  const h263_dec_tables* tables;
  uint8_t* memory;  // the heap block of h263_decoder_create (null when laid out by a caller)
};

// Where a decoder works. Every area starts 16-byte aligned; h263_decoder_memory_needed gives
// the bytes of each. The maps and jobs are rebuilt by every picture, and the frame buffer's
// data area is never read (only its macroblock context is used); the header, buffer and tables
// are kept.
struct h263_dec_memory {
  uint8_t* frame_header;  // the frame buffer's header (its macroblock context)
  uint8_t* frame_data;    // the frame buffer's data area
  uint8_t* buffer;        // the multi-picture buffer's header and slots
  uint8_t* tables;        // the VLC tables (h263_dec_tables)
  uint8_t* maps;          // state, vector, quantiser and group maps, then the optional three
  uint8_t* jobs;          // the dequantised blocks of the queued reconstructions
};
struct h263_dec_memory_sizes {
  size_t frame_header;
  size_t frame_data;
  size_t buffer;
  size_t tables;
  size_t maps;
  size_t jobs;
};

// The areas a decoder for `params` works in (null: 352 x 288, 3 reference slots, flags 0; the
// size is limited to what the decoder supports, as create limits it).
h263_dec_memory_sizes h263_decoder_memory_needed(const h263dec_params* params);
// Lays a new decoder out over `memory` (h263_decoder_memory_needed's sizes) and picks kernels
// for `cpu_flags`: a decoder as h263_decoder_create makes it, without taking memory.
void h263_decoder_init(h263_decoder* decoder, const h263dec_params* params, uint32_t cpu_flags,
                       const h263_dec_memory& memory);
// Sizes everything from the record (as h263_decoder_memory_needed) and the kernels from
// `cpu_flags` (platform/cpu.h). Null when memory is exhausted.
[[nodiscard]] h263_decoder* h263_decoder_create(const h263dec_params* params, uint32_t cpu_flags);
void h263_decoder_destroy(h263_decoder* decoder);
// Forgets every picture and the picture state (commands 1 and 16 of the codec instance).
void h263_decoder_reset(h263_decoder* decoder);

// Starts the reader on one composed picture.
void h263_decoder_start(h263_decoder* decoder, const uint8_t* data, int32_t length);
// Decodes the picture; 0 or the first error (h263_dec_error). Afterwards the output picture
// (see h263_decoder_output) holds the decoded, concealed picture.
[[nodiscard]] int32_t h263_decode_picture(h263_decoder* decoder);
// The picture to show: the field frame when one exists, else the new picture, with the
// 16-pixel border skipped (width and height are the decoded picture's). False before any
// picture.
[[nodiscard]] bool h263_decoder_output(h263_decoder* decoder, surface* out);

// The steps, exposed for tests.
[[nodiscard]] int32_t h263_dec_picture_layers(h263_decoder* decoder);
[[nodiscard]] int32_t h263_dec_read_picture_header(h263_decoder* decoder);
[[nodiscard]] int32_t h263_dec_read_gob_header(h263_decoder* decoder, int expected);
// Advances up to bits + 1 positions until the lookahead holds a start code at its top; false
// when none is found.
[[nodiscard]] bool h263_dec_seek_start_code(h263_decoder* decoder, int bits);
[[nodiscard]] int32_t h263_dec_inter_mb(h263_decoder* decoder);
[[nodiscard]] int32_t h263_dec_intra_mb(h263_decoder* decoder);
[[nodiscard]] int32_t h263_dec_mb_inter_body(h263_decoder* decoder);
[[nodiscard]] int32_t h263_dec_mb_intra_body(h263_decoder* decoder);
[[nodiscard]] int32_t h263_dec_read_dquant(h263_decoder* decoder);
[[nodiscard]] int32_t h263_dec_read_mvd(h263_decoder* decoder, h263_mv* mvd);
void h263_dec_flush_jobs(h263_decoder* decoder);
// Code readers: false (or a negative value) on an invalid code.
[[nodiscard]] bool h263_dec_vlc_mvd_pair(h263_decoder* decoder, h263_mv* mvd);
[[nodiscard]] int32_t h263_dec_vlc_mcbpc_cbpy(h263_decoder* decoder);      // P pictures
[[nodiscard]] int32_t h263_dec_vlc_mcbpc_cbpy_ext(h263_decoder* decoder);  // I pictures
[[nodiscard]] int32_t h263_dec_read_mb_coefficients(h263_decoder* decoder, h263_dec_job* job, int intra);
[[nodiscard]] int32_t h263_dec_read_tcoef(h263_decoder* decoder, int16_t* block, int first, int qp);
// The field marks of the kept PSUPP bytes.
uint16_t h263_dec_psupp_flags(const uint8_t* psupp, int32_t bytes);
void h263_dec_read_bcm(h263_decoder* decoder);

struct plane_pointers;
// Where the macroblock at (x, y) of the padded picture is written: asks the picture window to
// move to its row when it is not the current one; false when the window cannot take it.
[[nodiscard]] bool h263_mb_window_ready(mb_context* window, int32_t x, int32_t y, plane_pointers* out);
