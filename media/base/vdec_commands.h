// media/base/vdec_commands.h: the contract between the video decoder object and the video
// decoder algorithms (H.264 and H.263): their creation records and the records of their
// ALG_control commands. A record whose first word is its own size starts with `size`, which
// holds the typed record's sizeof (set by default); records carry native pointers.
// Threads: every command comes from the video engine thread, between ALG_activate and
// ALG_deactivate (alg.h).
// Ownership: the frame handed over by command 9 stays the caller's and must stay in place
// until command 8 returns; the planes command 10 reports stay valid until the next command 8.
#pragma once
#include <cstdint>

// Commands and their argument records; unsupported commands return 1 and change nothing.
enum vdec_command : int32_t {
  vdec_cmd_maps = 0,            // h263_mb_maps (venc_commands.h), filled in (H.263 only)
  vdec_cmd_reset = 1,           // no record
  vdec_cmd_prepare = 2,         // vdec_prepare, cleared by the caller, before each decode
  vdec_cmd_option = 5,          // one byte (1 or 0)
  vdec_cmd_decode = 8,          // no record; the frame's first error code, 0 when none
  vdec_cmd_input = 9,           // vdec_input
  vdec_cmd_output = 10,         // vdec_output_info, cleared by the caller; 0 with a picture
  vdec_cmd_before_delete = 16,  // no record; frees the decoder's pictures
  vdec_cmd_codec_value = 17,    // one uint32_t
};

// A command 8 result above this marks the decoder object broken; no decoder returns one.
constexpr int32_t vdec_result_fatal_above = 1000;

// --- Creation records ---

// H.264 decoder (codec flag 0x100). Width and height (at least 352 x 288) bound the pictures
// the instance accepts and size its memory. Without a record: 1280 x 720.
struct h264dec_params {
  uint32_t size = sizeof(h264dec_params);
  int32_t width;
  int32_t height;
  int32_t kept[3];  // 81920, 1, 0 from the decoder object; not used
  int32_t alternative_reconstruction;
  int32_t alternative_threshold;
};
static_assert(sizeof(h264dec_params) == 32);

// H.263 decoder (codec flags 1 and 0x200).
struct h263dec_params {
  uint32_t size = sizeof(h263dec_params);
  int32_t width;
  int32_t height;
  int32_t reference_slots;
  uint32_t option_word;  // bit 4: three more per-macroblock arrays
};
static_assert(sizeof(h263dec_params) == 20);

// --- Command records ---

// Command 2: four words the decoders do not read.
struct vdec_prepare {
  uint32_t word[4];
};

// Command 9: one composed frame (for H.264 a packet list ended by a length of 0xFFFF).
struct vdec_input {
  uint8_t* data;
  int32_t length;  // bytes
};

// Command 10: the decoded picture, planes at their top-left visible pixel.
struct vdec_output_info {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  int32_t luma_stride;
  int32_t chroma_stride;
  int32_t width;
  int32_t height;
  uint32_t pixel_aspect;   // 16.16
  uint32_t flags;          // bit 0 intra picture; the other bits are the decoder's
  uint32_t bits_consumed;  // from the input
  int32_t average;         // H.263: the core's rounded per-picture average, which the object
                           // uses as its enhancement threshold; H.264: 0
};
