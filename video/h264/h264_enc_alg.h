// video/h264/h264_enc_alg.h: the H.264 encoder as an algorithm of the host (alg.h). The video
// encoder object creates it from `h264enc_alg` with a video_enc_params record and drives it
// per frame with the commands of media/base/venc_commands.h: options (2), input (6),
// encode (8), output (11), send the packet list (12), reconstruction (7); the rate (4), RTP
// values (14), the mode word (17), PSNR (13) and resets (1, 16) come from its messages.
// Threads: the video engine thread, between ALG_activate and ALG_deactivate; no locks.
// Ownership: the context lives in record 0 with the multi-picture buffer's record behind it;
// the per-macroblock arrays, the packet list and the large bit buffer in records 3, 4, 5, 7,
// 8, 9 and 10. The pictures are the multi-picture buffer's: ALG_delete does not call algFree,
// so command 16 (sent before every deletion) releases them; the next command 8 after a reset
// codes an IDR picture.
#pragma once
#include <cstdint>

#include "media/base/alg.h"
#include "media/base/venc_commands.h"
#include "video/h264/h264_enc_frame.h"

constexpr int h264enc_record_count = 11;
// Pictures above this many samples get the large packet list and external motion vectors.
constexpr int32_t h264enc_small_area = 101376;

// The largest picture of the same macroblock area the encoder takes for w x h:
// floor(sqrt(w h) x 1.4 + 15.99) and floor(sqrt(w h) / 1.3 + 15.99), each rounded down to 16.
void codec_max_dimensions(int32_t width, int32_t height, int32_t* max_width, int32_t* max_height);

// The instance record (record 0).
struct h264enc_instance {
  alg_instance alg;
  video_enc_params params;  // width and height widened
  alg_mem_rec records[h264enc_record_count];
  surface* input;
  h264_enc_context ctx;
};

extern const ALG_Fxns h264enc_alg;

int h264enc_alg_num_alloc();
int h264enc_alg_alloc(const void* params, const ALG_Fxns** parent, alg_mem_rec* records);
int h264enc_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance* parent,
                     const void* params);
int32_t h264enc_alg_control(alg_instance* instance, int32_t command, void* argument);
int h264enc_alg_free(alg_instance* instance, alg_mem_rec* records);

// Command 12 without a direct sink: sends the frame's packet list through `sink`.
int32_t h264enc_send_packet_list(h264enc_instance* e, const venc_packet_sink* sink);
