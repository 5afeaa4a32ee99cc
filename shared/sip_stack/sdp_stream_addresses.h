// shared/sip_stack/sdp_stream_addresses.h: the far end's media destinations of
// one call, as the SDP answer parser fills them: one entry per stream in the
// order audio, video, far-end camera control, content. An entry's RTP port
// doubles as its "taken" mark while one SDP is read. The call dialog then
// completes the entries (session address, RTCP defaults).
// Threads: owned by the call dialog on the SIP main thread.
#pragma once
#include <cstdint>

struct StreamAddress {
  uint32_t rtp_address;   // IPv4, host order; 0 = none given (see held)
  uint16_t rtp_port;      // 0 = not taken
  uint32_t rtcp_address;  // IPv4, host order; 0 = none given
  uint16_t rtcp_port;
  // The stream's connection said 0.0.0.0 (hold, RFC 3264 8.4): the address is
  // 0 on purpose and must not be completed with the session address.
  uint8_t held;
};

enum stream_address_index : uint32_t {
  stream_address_audio = 0,
  stream_address_video = 1,
  stream_address_camera_control = 2,
  stream_address_content = 3,
};
constexpr uint32_t stream_address_count = 4;

struct StreamAddresses {
  StreamAddress entries[stream_address_count];
};
