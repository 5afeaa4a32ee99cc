// video/h264/h264_dec_alg.h: the H.264 decoder as an algorithm of the host (alg.h). The video
// decoder object creates it from `h264dec_alg` with an h264dec_params record and, per received
// frame, gives it the composed packet list (command 9), decodes (8) and collects the picture
// (10); commands 1, 5 and 16 come from its messages (media/base/vdec_commands.h).
// Threads: the video engine thread, between ALG_activate and ALG_deactivate; no locks.
// Ownership: the instance record is record 0, the decoder (parameter sets, picture slots,
// guard words, the current NAL unit) record 1; both are kept. The macroblock arrays lie in
// scratch records (h264_decoder_init_in: vectors in 2, slice numbers and maps in 3, the row
// of Intra_4x4 modes in 5, macroblock information in 6, the row of coefficient counts in 9):
// they describe only the access unit being decoded, so what command 10 reports of them is
// taken when the picture is decoded. Only the picture memory is the decoder's own heap block:
// ALG_delete does not call algFree, so command 16 (sent before every deletion) releases it; a
// decode after it sizes it again.
#pragma once
#include <cstdint>

#include "media/base/alg.h"
#include "media/base/vdec_commands.h"
#include "video/h264/h264_dec_picture.h"

constexpr int h264dec_record_count = 10;

// W' = trunc(sqrt(w h) x 1.4 + 15) and H' = trunc(sqrt(w h) / 1.3 + 15), each rounded down
// to 16: the size the decoder's memory is laid out for (the encoder's rounding differs).
void h264dec_max_dimensions(int32_t width, int32_t height, int32_t* max_width,
                            int32_t* max_height);

// Pixel aspect 16.16 of a picture: the SPS's sample aspect when it names one, else from the
// size (4:3 when 3 x height >= 2 x width, else 16:9), 65536 for width 0.
uint32_t h264dec_pixel_aspect(const h264_sps* sps, int32_t width, int32_t height);

struct h264dec_instance {
  alg_instance alg;
  h264dec_params params;
  alg_mem_rec records[h264dec_record_count];
  h264_decoder* decoder;  // record 1
  bool released;          // command 16 freed the pictures
  // At least half of the output picture's macroblocks are intra or not decoded: counted when
  // it was decoded, since the macroblock information is scratch.
  bool mostly_intra;
  const uint8_t* input;
  int32_t input_length;
};

extern const ALG_Fxns h264dec_alg;

int h264dec_alg_num_alloc();
int h264dec_alg_alloc(const void* params, const ALG_Fxns** parent, alg_mem_rec* records);
int h264dec_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance* parent,
                     const void* params);
int32_t h264dec_alg_control(alg_instance* instance, int32_t command, void* argument);
int h264dec_alg_free(alg_instance* instance, alg_mem_rec* records);

// The print switch: when on, a non-zero decode result is printed ("H.264 dec err %d\n").
// Off until set; process-wide.
void h264dec_alg_set_print(bool on);
