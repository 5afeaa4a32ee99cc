// shared/sip_stack/sdp_parse_internal.h: the state of one sdp_parse run that
// its section readers share. Private to shared/sip_stack.
#pragma once
#include <cstdint>

#include "shared/include/sip_stack.h"
#include "shared/bfcp/bfcp_support.h"
#include "shared/sip_stack/sdp_parse.h"

struct sdp_parse_state {
  const SDP_INFO* info;
  StreamAddresses* addresses;
  uint8_t* camera_control;
  uint8_t* telephone_event;
  uint32_t max_transmit_bit_rate;
  sdp_media_directions* directions;
  sdp_crypto_set* keys;
  bfcp_participant_info* floor_control;
  sdp_media_lines* table;
  bool floor_control_taken = false;
  bool session_held = false;         // the session's c= says 0.0.0.0
  sdp_media_line* appended = nullptr;  // the table entry of the current section, if new
  audio_capability audio[sdp_parse_max_caps];
  video_capability video[sdp_parse_max_caps];
  extended_video_capability extended[sdp_parse_max_caps];
  uint32_t audio_count = 0;
  uint32_t video_count = 0;
  uint32_t extended_count = 0;
};

// min(section bandwidth, maximum transmit rate), or the maximum without one.
uint32_t sdp_parse_bit_rate(const sdp_parse_state& state, const sdp_media_description& section);
const sdp_rtpmap_entry* sdp_parse_rtpmap(const sdp_media_description& section, uint32_t number);
const sdp_fmtp_entry* sdp_parse_fmtp(const sdp_media_description& section, uint32_t number);
// Stores port and addresses into the entry and the direction pair, honouring hold.
void sdp_parse_take_stream(sdp_parse_state& state, const sdp_media_description& section,
                           StreamAddress* entry, uint8_t* local_send, uint8_t* local_receive,
                           bool with_rtcp);
// The receive key of `media` and its tag.
void sdp_parse_take_key(sdp_parse_state& state, const sdp_media_description& section,
                        sdp_crypto_media media);

void sdp_parse_video_section(sdp_parse_state& state, const sdp_media_description& section);
