// media/base/rtp_param_words.h: the application's 32-byte RTP parameter message, which the
// encoder objects pass unchanged to their algorithms (video encoders and the audio
// packetiser alike), so the layout is fixed. Each value comes with a present word saying
// whether it replaces the algorithm's own; what counts as present is the command's to say.
#pragma once
#include <cstdint>

struct rtp_param_words {
  uint32_t timestamp_present;
  uint32_t timestamp;
  uint32_t ssrc_present;
  uint32_t ssrc;
  uint32_t sequence_present;
  uint32_t sequence;
  uint32_t payload_type_present;
  uint32_t payload_type;
};
static_assert(sizeof(rtp_param_words) == 32);
