// shared/sip_stack/sdp_crypto_set.h: the key records of one call, per medium
// and direction, as the stack's messages and call-ups carry them.
// Threads: any; a plain value owned and copied by its holders.
#pragma once
#include <cstdint>

#include "shared/encryption_support/rtp_crypto_params.h"

// Indices of `records`.
enum sdp_crypto_index : uint32_t {
  sdp_crypto_audio_transmit = 0,
  sdp_crypto_audio_receive = 1,
  sdp_crypto_video_transmit = 2,
  sdp_crypto_video_receive = 3,
  sdp_crypto_content_transmit = 4,
  sdp_crypto_content_receive = 5,
  sdp_crypto_camera_control_transmit = 6,
  sdp_crypto_camera_control_receive = 7,
};

struct sdp_crypto_set {
  rtp_crypto_params records[8];  // indexed by sdp_crypto_index
  // SDES tags in the order audio, video, content, camera control.
  uint8_t tags[4];
};
