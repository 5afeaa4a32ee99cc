// media/base/venc_commands.h: the contract between the video encoder object and the video
// encoder algorithms (H.264 and H.263): their creation records and the records of their
// ALG_control commands. A record whose first word is its own size starts with `size`, which
// holds the typed record's sizeof (set by default); records carry native pointers.
// Threads: every command comes from the video engine thread, between ALG_activate and
// ALG_deactivate (alg.h); an instance is never entered by two threads.
// Ownership: records belong to the caller and are only read or filled during the call;
// pointers the encoder hands back (packet list, reconstruction planes) stay valid until the
// next command 8.
#pragma once
#include <cstdint>

#include "media/base/rtp_param_words.h"

struct surface;    // video/vutil/surface.h
struct rc_params;  // the rate-control parameters, owned by rate control

// Commands and their argument records. Unless said otherwise, results are 1 for commands an
// encoder does not handle and for setting commands.
enum venc_command : int32_t {
  venc_cmd_maps = 0,            // h263_mb_maps, filled in (H.263 only); result 0
  venc_cmd_reset = 1,           // no record
  venc_cmd_options = 2,         // venc_options
  venc_cmd_rate = 4,            // rc_params; the picture interval is raised to at least 1 in it
  venc_cmd_input = 6,           // venc_input
  venc_cmd_recon = 7,           // venc_recon_info, filled in; 0 with a picture, 1 without
  venc_cmd_encode = 8,          // no record; 0 done, 2 no or bad input, 3 picture too large
  venc_cmd_output = 11,         // venc_output_info, filled in
  venc_cmd_packetise = 12,      // venc_packet_sink; 0, or non-zero after any bad packet
  venc_cmd_psnr = 13,           // venc_psnr, filled in; 0
  venc_cmd_rtp = 14,            // venc_rtp_params; 0
  venc_cmd_refresh = 15,        // venc_refresh
  venc_cmd_before_delete = 16,  // no record; a reset
  venc_cmd_codec_value = 17,    // one uint32_t (11: the compatible H.264 mode; H.263: peer kind)
};

// --- Creation records ---

// H.264 encoder (codec flag 0x100): the object passes {size, width, height, 30, 0}, sizes
// rounded up to multiples of 16. Without a record the encoder takes 1280 x 720.
struct video_enc_params {
  uint32_t size = sizeof(video_enc_params);
  int32_t width;
  int32_t height;
  int32_t frame_rate;  // selects the timestamp step and the rate control's frame rate
  int32_t extra;       // kept, not used
};
static_assert(sizeof(video_enc_params) == 20);

// H.263 encoder (codec flags 1, 0x200, 0x400; the table copy names the variant).
struct h263_create_words {
  uint32_t size = sizeof(h263_create_words);
  int32_t width;
  int32_t height;
  int32_t reference_slots;     // sizes the multi-picture buffer
  uint32_t buffer_option;      // bit 4: three more per-macroblock arrays
  uint32_t annex_word;         // the initial picture-header annex word
  int32_t core_word;           // 132; kept for the H.263 core
  int32_t bitstream_bytes;     // size of the bitstream buffer (147456)
  int32_t packetiser_variant;  // command 12: 0 RFC 2190, 1 RFC 2429, 2 header-less
};
static_assert(sizeof(h263_create_words) == 36);

// --- Command records ---

// Sends one RTP packet (RTP header first) assembled in the sink's buffer; the result is
// ignored, the scratch word is the sender's.
using venc_send_fn = void (*)(void* user, uint8_t* packet, int32_t length, uint32_t* scratch);

// Command 12, and the direct sink of command 2.
struct venc_packet_sink {
  int32_t max_packet_bytes;  // RTP header included
  void* user;                // handed back to `send` (the encoder object)
  uint8_t* packet_buffer;    // where each packet is assembled
  venc_send_fn send;
  // Bytes of packet_buffer. A packet larger than it is not copied: the encoder counts the
  // refusal and codes its next frame so that the far end recovers.
  int32_t packet_buffer_bytes;
};

// Command 2. Each masked update is word := (mask AND value) OR (NOT mask AND word).
struct venc_options {
  uint32_t annex_mask;
  uint32_t annex_value;
  uint32_t option_mask;
  uint32_t option_value;
  int32_t load_present;
  int32_t load;                   // the encode speed, a percentage 25..100 (low byte used)
  venc_packet_sink* packet_sink;  // may be null
  uint8_t direct_sending;         // send from inside command 8 through packet_sink
};

// Command 6.
struct venc_input {
  uint32_t reserved;  // not read
  surface* picture;
};

// Command 7: the reconstructed picture, planes at their top-left visible pixel.
struct venc_recon_info {
  uint32_t reserved;  // not written
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  int32_t luma_stride;
  int32_t chroma_stride;
  int32_t width;
  int32_t height;
};

// Command 11.
struct venc_output_info {
  int32_t bits;      // 0 or less: no packets
  uint8_t* packets;  // the packet list (H.264) or the bitstream buffer (H.263)
  uint8_t keyframe;
};

// Command 13.
struct venc_psnr {
  uint32_t reserved;  // not written
  float y;
  float u;
  float v;
};

// Command 14: each value with its present word set replaces the instance's.
using venc_rtp_params = rtp_param_words;

// Command 15: the encoders read only the refresh weight; the object sends {v, 10, 0} or
// {4, 0, 0}.
struct venc_refresh {
  int32_t weight;
  int32_t unused[2];
};

// Command 0 of the H.263 encoder and decoder: the core's per-macroblock arrays, each pointer
// at row 1, column 1 of a grid with one guard row and column (row 0 and column 0).
struct h263_mb_maps {
  uint8_t* quantiser;
  int32_t quantiser_stride;
  uint16_t* flags;
  int32_t flags_stride;
  uint16_t* vectors;
  uint16_t* extra[3];  // null without buffer option bit 4
  int32_t vectors_stride;
  uint8_t* groups;
  int32_t groups_stride;
  int32_t columns;  // macroblocks
  int32_t rows;
};
