// media/base/as_playout_commands.h: the contract between the audio decoder object and its
// playout buffer algorithm (`as_playout_buf_alg`): the creation record and the records of its
// ALG_control commands; records carry native pointers.
// Threads: the audio engine thread only, between ALG_activate and ALG_deactivate (alg.h).
// Ownership: records and sample areas belong to the caller.
#pragma once
#include <cstdint>

#include "media/base/as_codec_commands.h"

enum as_playout_command : int32_t {
  as_playout_cmd_put = 1,       // as_playout_put
  as_playout_cmd_get = 2,       // as_playout_get; result: the samples synthesised
  as_playout_cmd_buffered = 3,  // as_playout_buffered
  as_playout_cmd_reset = 4,     // no record
};

// Creation record.
struct as_playout_params {
  as_object* owner;    // the decoder object; not read
  int32_t decoder_id;  // for log lines
};

// Command 1: decoded samples in, on the channels of the mask (bit 0 channel 0, bit 1
// channel 1).
struct as_playout_put {
  int32_t count;  // samples per channel
  as_subbands* channels;
  uint32_t channel_mask;
  int32_t offset_change;  // out: samples a merge added (positive) or dropped
};

// Command 2: one 10 ms frame out.
struct as_playout_get {
  tick_record* tick;          // its two data channels receive the frame
  int32_t offset_adjustment;  // in: samples of delay to add (positive) or remove; out: left
  int32_t reserved;
  int16_t synthesised;  // out: samples synthesised
  uint8_t noise_level;  // comfort-noise level of the last comfort-noise payload
};

// Command 3.
struct as_playout_buffered {
  int32_t samples;  // out
};
