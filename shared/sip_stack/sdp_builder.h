// shared/sip_stack/sdp_builder.h: writes the SDP body a call sends: the
// session part, then one section per media line of the call's media-line
// table (audio, video, floor control, far-end camera control, content), keeping
// every line where the earlier exchange put it and writing the lines not
// offered now as disabled (port 0) lines. Also the RTP payload numbers a
// capability gets and their assignment without clashes.
// Every line ends with CR LF. Log lines go to "SIP".
// Threads: the SIP main thread of the call; nothing here locks besides the
// capability sets' own mutex.
// Keys: no SRTP cipher is linked into this system, so no section is offered
// as RTP/SAVP and no a=crypto attribute is written (a key the far end would
// use could not be applied); sdp_write_crypto still formats one on request.
#pragma once
#include <cstdint>

#include "shared/capability_set/capability_set.h"
#include "shared/sip_stack/sdp_media_lines.h"

struct TextBuffer;
struct bfcp_participant_info;

// Sessions above this receive rate are announced at it.
constexpr uint32_t sdp_max_announced_bandwidth = 1920000;  // bit/s
// Capabilities of each kind the payload assignment copies out.
constexpr uint32_t sdp_assign_max_caps = 24;
constexpr uint32_t sdp_assign_max_used = 64;
// True only when an SRTP cipher is linked (never in this system).
constexpr bool sdp_srtp_cipher_linked = false;

// --- Payload numbers -----------------------------------------------------------------

// The capability's own RTP payload type when nonzero; else the dynamic default
// of its codec (audio: G.722.1 99, Siren14 100, AAC 96 with fixed_h264_answer
// and 101 otherwise, others 102; video: H.263 34, H.264 112 with
// fixed_h264_answer and 98 otherwise, others 100; extended video: H.263 126,
// H.264 127, others 100); else its static number. `table` may be null.
uint8_t sdp_audio_payload_type(const audio_capability* cap, const sdp_media_lines* table);
uint8_t sdp_video_payload_type(const video_capability* cap, const sdp_media_lines* table);
uint8_t sdp_extended_video_payload_type(const extended_video_capability* cap);

// A new set whose dynamic capabilities carry numbers that clash neither with
// `reserved`, nor with the static numbers of the set's other capabilities, nor
// with each other: a taken number moves up (127 wraps to 96), a taken number
// below 96 moves into 96-127. When that cannot be done the input set comes back
// unchanged and the reason is logged.
[[nodiscard]] capability_set_ptr sdp_assign_payload_types(capability_set_ptr set,
                                                          const uint32_t* reserved,
                                                          uint32_t reserved_count);

// --- Comparisons (a null set holds everything) ---------------------------------------

bool sdp_audio_cap_in_set(const audio_capability* cap, capability_set_ptr set);
bool sdp_video_cap_in_set(const video_capability* cap, capability_set_ptr set);
bool sdp_extended_video_cap_in_set(const extended_video_capability* cap, capability_set_ptr set);
// The offered set has a capability of the kind equal to one of the remote set
// (any of the kind when the remote set is null).
bool sdp_audio_in_common(capability_set_ptr offered, capability_set_ptr remote);
bool sdp_video_in_common(capability_set_ptr offered, capability_set_ptr remote);
bool sdp_extended_video_in_common(capability_set_ptr offered, capability_set_ptr remote);

// --- Writing ---------------------------------------------------------------------------

// v=, o=, s=, i=, c=, b=, t=. True when everything fit in the buffer; a body
// that did not fit must not be sent.
[[nodiscard]] bool sdp_write_session(TextBuffer* buffer, uint32_t local_address,
                                     uint32_t receive_bandwidth, const char* information,
                                     const sdp_media_lines* table, uint32_t session_id);

// The media sections (ports 0 = that media is not offered). An offer writes
// every media both ways and ignores `remote` and `directions`; an answer
// (`answer` true) writes only what the remote set shares, with the direction
// pairs given, after giving the answer set clash-free payload numbers with the
// table's telephone-event and camera-control numbers reserved. Appends table
// entries for media that have none yet. True when everything fit.
[[nodiscard]] bool sdp_write_media(TextBuffer* buffer, capability_set_ptr offered,
                                   capability_set_ptr remote, uint16_t audio_port,
                                   uint16_t video_port, uint16_t camera_control_port,
                                   uint16_t content_port, const sdp_media_directions* directions,
                                   bool telephone_event, uint32_t receive_bandwidth,
                                   bool camera_control, const sdp_crypto_set* keys,
                                   const bfcp_participant_info* floor_control,
                                   uint32_t local_address, sdp_media_lines* table, bool answer);

// Single lines, also used on their own.
void sdp_write_direction(TextBuffer* buffer, uint8_t send, uint8_t receive);
// SRTP mode, AES counter mode (tag 10 or 4) or F8 (tag 10), 16 key and 14 salt bytes.
bool sdp_crypto_key_valid(const rtp_crypto_params* key);
// "RTP/SAVP" only for a valid key, a peer that allows it and a linked cipher.
const char* sdp_media_transport(const rtp_crypto_params* key, const sdp_media_lines* table);
// "a=crypto:..." for a valid key; nothing otherwise.
void sdp_write_crypto(TextBuffer* buffer, const rtp_crypto_params* key, uint8_t tag);

// --- H.264 levels as the fmtp line states them ------------------------------------------

struct sdp_h264_needs {
  uint32_t max_fs;    // macroblocks
  uint32_t max_mbps;  // macroblocks per second
  uint32_t bit_rate;  // bit/s
};
sdp_h264_needs sdp_h264_format_limits(const video_capability* cap, const video_format* format);
// The highest level index whose limits all stay at or below the needs (0 when
// level 1 exceeds one, 15 when none does).
uint32_t sdp_h264_format_level(const video_capability* cap, const video_format* format);
// Index of the format that needs the highest level (ties: the larger needs).
uint32_t sdp_h264_best_format(const video_capability* cap);
// 88 Extended, 77 Main, else 66 Baseline.
uint32_t sdp_h264_profile_idc(const video_capability* cap);
// Level index 0-15 to level_idc (10 for 0).
uint32_t sdp_h264_level_idc(uint32_t level_index);
