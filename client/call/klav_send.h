// client/call/klav_send.h: what the client sends to the far end on the tunnel's channels (SIP
// messages, the media engine's packets, fast-update requests, far-end camera control) and
// through the SIP stack (DTMF, receive-rate requests).
// Threads: SIP messages on the SIP main thread; audio, video and content packets on the media
// engine's threads, with no lock of the client held; the rest on the main thread and the
// receivers' call-ups. Every send goes by the tunnel's id, so that one racing the tunnel's
// teardown finds no tunnel and sends nothing rather than touching a freed record.
#pragma once
#include <cstdint>

// Channels (mux ids) the client sends on.
enum klav_channel : uint8_t {
  klav_channel_sip = 0,
  klav_channel_audio = 1,
  klav_channel_video = 2,
  klav_channel_content = 3,
  klav_channel_camera_control = 4,
  klav_channel_fast_update = 5,
  klav_channel_content_codec = 6,
};

// The tunnel the sends go to, by id (0: none).
void klav_send_set_tunnel_id(uint32_t tunnel_id);
// Bytes accepted by the tunnel; 0 before the MCU is resolved, without a tunnel, or when the
// tunnel refused. Channel 1 goes as the tunnel's media stream, every other as control.
uint32_t send_on_connection(const void* data, uint32_t length, int media, uint8_t mux_id);

// The media engine's send call-ups (media flag 1).
uint32_t send_audio_packet(const uint8_t* data, uint32_t length);
uint32_t send_content_packet(const uint8_t* data, uint32_t length);
// A failed send drops the rest of its frame (up to and including the packet with the RTP
// marker bit) and asks the encoder for a key frame, at most once a second.
uint32_t send_video_packet(const uint8_t* data, uint32_t length);
// The receivers' request for a key frame from the far end ("v" video, "c" content; content
// only while the far end sends content).
void send_fast_update_request(bool content);

// After the call is up: one H.281 action (directions 0 none, 1 and 2 the two ways).
void send_fecc_message(uint8_t pan, uint8_t tilt, uint8_t zoom, uint8_t focus);
void send_dtmf_digit(char digit);
// Ask the far end to send at most `rate` (restrict) or as much as negotiated (not).
void request_rx_rate(uint32_t rate, bool restrict);

// Tests: forget the tunnel, the blocked video frame and the last key-frame request.
void klav_send_reset_for_tests();
