// video/codec/h263_encoder.h: the H.263 picture encoder. One call codes the input surface as
// one picture (baseline macroblock layer: I and P pictures, one half-pel vector per macroblock,
// DQUANT, TCOEF with the standard escape) into the encoder's bitstream buffer, reconstructs it
// into a new reference picture and records the packet boundaries for the RTP packetiser.
// Threads: an encoder belongs to one codec instance and runs on that instance's thread; each
// instance owns its kernel tables, rounding type and TCOEF scratch, so instances never share
// mutable state.
// Ownership: the encoder works in the areas of h263_enc_memory (its maps, bitstream buffer,
// staging and macroblock records, multi-picture buffer record), which belong to whoever laid it
// out: the codec instance lays them over its memory records, h263_encoder_create takes them
// from one heap block. The pictures of its multi-picture buffer are the buffer's; the input
// surface and an attached packet-info buffer are the caller's.
#pragma once
#include <cstdint>

#include "video/codec/erc_refresh.h"
#include "video/codec/h263_dec_tables.h"
#include "video/codec/h263_core.h"
#include "video/codec/h263_enc_state.h"
#include "video/codec/h263_mb_records.h"
#include "video/codec/h263_motion.h"
#include "video/codec/picture_window.h"
#include "video/codec/rate_control.h"
#include "video/vutil/surface.h"

struct surface;
struct mpb;

// Results of h263_encode_picture.
enum h263_enc_result : int32_t {
  h263_enc_ok = 0,
  h263_enc_no_input = 1,
  h263_enc_too_large = 2,
  h263_enc_empty_block = 6,  // a coded block without coefficients (a coding fault)
  h263_enc_packet_info_small = 7,
  h263_enc_output_full = 8,
  h263_enc_custom_size = 10,  // a custom size without PLUSPTYPE: nothing is written
  h263_enc_no_picture = 11,
};

// mb_flag_map bits.
constexpr uint16_t h263_mb_flag_not_coded = 0x0001;
constexpr uint16_t h263_mb_flag_intra = 0x0002;
constexpr uint16_t h263_mb_flag_inter = 0x0004;
constexpr uint16_t h263_mb_flag_dquant = 0x0008;
constexpr uint16_t h263_mb_flag_four_vectors = 0x0020;
constexpr uint16_t h263_mb_flag_refresh = 0x0400;
constexpr uint16_t h263_mb_flag_right_border = 0x4000;
constexpr uint16_t h263_mb_flag_border = 0x8000;

// h263_frame_options bits read here (besides the header's).
constexpr uint32_t h263_frame_intra_request = 0x1;
constexpr uint32_t h263_frame_keyframe_check = 0x4;
constexpr uint32_t h263_frame_activity_from_difference = 0x40;
constexpr uint32_t h263_frame_state_changed = 0x800;

// Option bits the baseline macroblock layer does not follow: command 2 masks them out.
constexpr uint32_t h263_options_header_only = h263_option_umv | h263_option_sac | h263_option_packet_a |
                                              h263_option_ap | h263_option_aic | h263_option_df | h263_option_ss |
                                              h263_option_rpr | h263_option_rru | h263_option_isd |
                                              h263_option_aiv | h263_option_mq;

constexpr int h263_enc_max_events = 6 * 64;

struct h263_encoder {
  h263_enc_state state;  // create words, bit writer, option words, picture fields
  uint32_t* staging;     // bitstream_staging_bytes
  // Per-macroblock maps over the bordered grid (mbw + 2) x (mbh + 2).
  uint16_t* mb_flag_map;
  uint8_t* quantiser_map;
  uint8_t* group_map;
  uint16_t* mv_map;
  uint8_t* update_counts[2];  // inter codings since intra; one map per field parity
  uint8_t* update_count;      // the map of this picture
  uint16_t* sad_map;
  uint16_t* extra_maps[3];  // with create flag 0x10 (else null), cleared at every picture
  uint16_t* activity_map;
  int32_t map_entries;
  int32_t mb_columns;
  int32_t mb_rows;    // of the band being coded (the whole picture without one)
  int32_t band_row;   // the band's first macroblock row in the picture (0 without a band)
  bool band_coded;    // the input's band is coded as a band (else as the whole picture)
  int32_t grid_stride;
  int32_t previous_width;
  int32_t previous_height;
  uint8_t since_intra;  // coded pictures since the last intra picture, saturating at 254
  uint8_t document_marks;
  uint8_t band_intra;  // an intra picture went out as an inter picture of intra macroblocks
  uint8_t encode_speed;
  uint8_t keyframe;
  int32_t peer_kind;
  int32_t mb_index;  // grid index of the macroblock being coded
  int32_t mb_x;      // its position in the padded picture
  int32_t mb_y;
  int32_t reference_id;  // -1 when none
  surface* reference;
  surface* picture;
  surface coded_input;  // the rows of the input that are coded (the band's, or all)
  // Whole macroblocks of an input whose size is not a multiple of 16: its edge replicated.
  uint8_t* aligned_input;
  mpb* buffer;
  rc_state rc;
  erc_refresh::erc_state erc;
  h263_core_table kernels;
  h263_mc_kernel_table mc_groups;  // motion compensation by rounding type and processor
  h263_mc_table mc;                // the group of the current picture's rounding type
  bool mc_simd;
  h263_sad_kernels sad;
  mb_pred_record* predictions;      // the ring's two records
  mb_ring prediction_ring;
  mb_pred_record* prediction;       // the current macroblock's
  mb_pred_record* next_prediction;  // fetched ahead
  mb_coef_record* coefficients;
  uint32_t* events;  // TCOEF events of one block (h263_enc_max_events)
  uint8_t* memory;   // the heap block of h263_encoder_create (null when laid out by a caller)
};

// Where an encoder works. Every area starts 16-byte aligned; h263_encoder_memory_needed gives
// the bytes of each. What the picture areas hold is rebuilt by every picture; the kept areas
// carry state from one picture to the next.
struct h263_enc_memory {
  uint8_t* work;          // per picture: the bit writer's staging, the macroblock records
  uint8_t* picture_maps;  // per picture: flag, vector and cost maps, then the optional three
  uint8_t* kept_maps;     // kept: quantiser and group maps, the two update-count maps
  uint8_t* activity;      // kept: the refresh activity map
  uint8_t* output;        // the bitstream buffer (create word 7 bytes), read after the picture
  uint8_t* input_copy;    // per picture: the edge-replicated copy of an input not a multiple of 16
  uint8_t* buffer;        // kept: the multi-picture buffer's header and slots
};
struct h263_enc_memory_sizes {
  size_t work;
  size_t picture_maps;
  size_t kept_maps;
  size_t activity;
  size_t output;
  size_t input_copy;
  size_t buffer;
};

// The areas an encoder of these create words works in; false (sizes 0) for words it refuses
// (a size outside 16x16..2048x1152, a bitstream buffer under 1024 bytes).
bool h263_encoder_memory_needed(const h263_create_words* words, h263_enc_memory_sizes* sizes);
// Lays a new encoder out over `memory` (h263_encoder_memory_needed's sizes) and picks kernels
// for `cpu_flags`: an encoder as h263_encoder_create makes it, without taking memory. False
// for refused words.
[[nodiscard]] bool h263_encoder_init(h263_encoder* encoder, const h263_create_words* words,
                                     uint32_t cpu_flags, const h263_enc_memory& memory);
// Sizes everything from the create words (maximum size, slots, flags, options, update period,
// output size, variant) and picks kernels for `cpu_flags`. Null when memory is exhausted.
[[nodiscard]] h263_encoder* h263_encoder_create(const h263_create_words* words, uint32_t cpu_flags);
void h263_encoder_destroy(h263_encoder* encoder);
// Forgets every picture: the next picture is intra with TR 0.
void h263_encoder_reset(h263_encoder* encoder);
// Command 2: masked updates of the option word and the frame options. Bits only a header would
// announce (h263_options_header_only) are removed, with one log line.
void h263_enc_set_options(h263_encoder* encoder, uint32_t option_mask, uint32_t options, uint32_t frame_mask,
                          uint32_t frame_options);
// The packet-info buffer the picture's boundaries go to (null for none).
void h263_enc_attach_packet_info(h263_encoder* encoder, h263_packet_info* info, int32_t bytes);
// Command 6.
void h263_enc_set_input(h263_encoder* encoder, const surface* input);

// Codes the input surface; h263_enc_result. The coded bytes are the first
// bitstream_out_bit_count(&encoder->state.writer) / 8 bytes of encoder->state.output.
[[nodiscard]] int32_t h263_encode_picture(h263_encoder* encoder);
// The last coded picture's reconstruction with its border skipped (false before any).
[[nodiscard]] bool h263_enc_reconstruction(const h263_encoder* encoder, surface* out);
// The picture is a key picture for the receiver: intra, or a band's inter picture whose
// macroblocks are all intra.
[[nodiscard]] bool h263_enc_key_picture(const h263_encoder* encoder);
// Where the input's band word places a band (first line and height in units of 4 lines): its
// first macroblock row and row count in a picture of `mb_rows` rows whose groups span
// `group_rows` rows, or false when it must be coded as the whole picture (a band not starting
// on a group, empty, outside the picture, or in the compact syntax, which has no groups).
[[nodiscard]] bool h263_enc_band_rows(uint16_t band, int mb_rows, int group_rows, bool compact, int* first,
                                      int* rows);
// Macroblock rows per group of a picture `lines` high (the decoder's rule for every size).
[[nodiscard]] int h263_enc_group_rows(int lines);
// The packet-info word of the picture: source format << 21, inter 1 << 20, UMV 0x80000,
// option 0x10 0x20000.
uint32_t h263_enc_packet_info_word(const h263_encoder* encoder);

// The steps, exposed for tests.
int32_t h263_enc_keyframe_check(h263_encoder* encoder, int* keyframe);
void h263_enc_intra_mb_decision(void* encoder, int index, int type, int cost, int zero_cost, uint16_t vector);
void h263_enc_inter_mb_decision(void* encoder, int index, int type, int cost, int zero_cost, uint16_t vector);
[[nodiscard]] int32_t h263_enc_code_gobs(h263_encoder* encoder);
[[nodiscard]] int32_t h263_enc_code_p_mb(h263_encoder* encoder);
[[nodiscard]] int32_t h263_enc_code_i_mb(h263_encoder* encoder);
// The data part of a coded macroblock (vector difference, TCOEF) and its reconstruction.
[[nodiscard]] int32_t h263_enc_write_inter_mb_data(h263_encoder* encoder);
// INTRADC and TCOEF of the six blocks, then their reconstruction.
[[nodiscard]] int32_t h263_enc_write_intra_blocks(h263_encoder* encoder);
// Fetches the prediction of the macroblock at grid index `next_index` (-1: none) into the next
// record while the current one is coded; a macroblock marked not coded there stops the
// process ("ncod not allowed\n"): the analysis pass never leaves that mark.
void h263_enc_prefetch_next_mb(h263_encoder* encoder, int next_index);
// The quantiser step of an inter-picture macroblock: the new QP (the flag gets 0x0008 when it
// changed) from the current one, the rate control's target, this and the next SAD.
int h263_enc_adapt_qp(int qp, int target, int sad, int next_sad, bool intra);
// MCBPC and CBPY of a macroblock as one code (COD = 0 in front for inter pictures).
h263_code h263_vlc_mcbpc_cbpy(uint16_t flags, uint8_t pattern);
h263_code h263_vlc_mcbpc_cbpy_intra(uint16_t flags, uint8_t pattern);
// TCOEF of every stored block of the record (intra blocks skip their DC); 0 or
// h263_enc_empty_block.
[[nodiscard]] int32_t h263_enc_scan_blocks(h263_encoder* encoder, const mb_coef_record* record, bool intra);
