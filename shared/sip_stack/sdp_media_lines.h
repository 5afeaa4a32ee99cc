// shared/sip_stack/sdp_media_lines.h: the media records of one call on the SIP
// side: the media-line table that keeps every m= line of the SDP exchange in
// the position the first exchange gave it (with the peer's quirk flags), the
// eight direction bytes, and the key set of each medium and direction.
// Threads: a call's records belong to its dialog on the SIP main thread; copies
// travel in the stack's messages. Nothing here locks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/encryption_support/rtp_crypto_params.h"
#include "shared/sip_stack/sdp_crypto_set.h"

constexpr uint32_t sdp_media_lines_max = 16;
constexpr size_t sdp_media_name_bytes = 33;       // 32 characters and the NUL
constexpr size_t sdp_media_transport_bytes = 17;  // 16 characters and the NUL

struct sdp_media_line {
  char media_name[sdp_media_name_bytes];
  char transport[sdp_media_transport_bytes];
  uint32_t first_format;  // what a disabled line carries
  uint8_t recognised;     // the parser understood name and transport; 1 for the builder's
};

// Quirk flags of the table (what each changes is the SDP builder's).
enum sdp_media_lines_flag : uint32_t {
  fecc_media_data = 0x1,         // the peer's camera-control line was named "data"
  g729_annex_a_name = 0x2,       // the peer wrote "G729A/8000"
  h224_clock_zero = 0x4,         // the peer wrote "H224/0"
  fixed_h264_answer = 0x8,       // the peer takes one fixed H.264 form
  haivision_peer = 0x10,         // the peer's video "i=" holds "|h264dec"
  no_cif4 = 0x40,                // no CIF4 size in H.263 fmtp lines
  bfcp_never_connect = 0x80,     // never connect out for floor control
  tunnel_forms = 0x100,          // the call runs over the HTTP tunnel
  omit_disabled_lines = 0x200,   // leave out lines not offered now instead of port 0
  srtp_allowed = 0x400,          // some peer line used RTP/SAVP
  session_bandwidth_ct = 0x800,  // session b=CT, no video b=AS
};

struct sdp_media_lines {
  sdp_media_line entries[sdp_media_lines_max];
  uint32_t count;
  uint32_t camera_control_payload;   // H.224 line's payload number
  uint32_t telephone_event_payload;  // "telephone-event/8000" payload number
  uint32_t main_video_label;         // 0: no content/label attributes
  uint32_t content_label;            // 0: no content line unless tunnel_forms
  uint32_t transmit_bandwidth;       // bit/s; "i=txAS:" in kbit/s when nonzero
  uint32_t flags;                    // sdp_media_lines_flag bits
};

// Eight bytes seen from the local side.
struct sdp_media_directions {
  uint8_t audio_send;
  uint8_t audio_receive;
  uint8_t video_send;
  uint8_t video_receive;
  uint8_t content_send;
  uint8_t content_receive;
  uint8_t camera_control_send;
  uint8_t camera_control_receive;
};

// The media of a tag in sdp_crypto_set, and of its transmit and receive
// records (sdp_crypto_index 2 x media and 2 x media + 1).
enum sdp_crypto_media : uint32_t {
  sdp_crypto_audio = 0,
  sdp_crypto_video = 1,
  sdp_crypto_content = 2,
  sdp_crypto_camera_control = 3,
};
constexpr uint32_t sdp_crypto_media_count = 4;
static_assert(sdp_crypto_video_receive == 2 * sdp_crypto_video + 1);

// --- Media-line table ---

// Entries cleared, count 0, payloads 100 and 101, labels 11 and 12, bandwidth
// 0, flags 0.
void sdp_media_lines_init(sdp_media_lines* table);
// Entries and count only; payloads, labels, bandwidth and flags stay.
void sdp_media_lines_clear(sdp_media_lines* table);
// Every field; names and transports bounded to their fields.
void sdp_media_lines_copy(sdp_media_lines* destination, const sdp_media_lines* source);
// Appends {name, transport, first format, recognised}, cutting the texts to
// their fields. The new entry, or null when the table is full.
sdp_media_line* sdp_media_lines_append(sdp_media_lines* table, const char* media_name,
                                       const char* transport, uint32_t first_format,
                                       uint8_t recognised);

// --- Directions ---

void sdp_media_enable_all(sdp_media_directions* directions);
void sdp_media_directions_clear(sdp_media_directions* directions);
void sdp_media_directions_copy(sdp_media_directions* destination,
                               const sdp_media_directions* source);
// A null record reads as all 1; the audio, video and content receive bytes
// read as 1 while their send byte is 0; camera-control receive as it stands.
uint8_t sdp_media_audio_send(const sdp_media_directions* directions);
uint8_t sdp_media_audio_receive(const sdp_media_directions* directions);
uint8_t sdp_media_video_send(const sdp_media_directions* directions);
uint8_t sdp_media_video_receive(const sdp_media_directions* directions);
uint8_t sdp_media_content_send(const sdp_media_directions* directions);
uint8_t sdp_media_content_receive(const sdp_media_directions* directions);
uint8_t sdp_media_camera_control_send(const sdp_media_directions* directions);
uint8_t sdp_media_camera_control_receive(const sdp_media_directions* directions);

// --- Key set ---

// Eight cleared records, the four tags 1.
void sdp_crypto_set_init(sdp_crypto_set* set);
// The eight records (rtp_crypto_params_copy each); the tags stay.
void sdp_crypto_set_copy(sdp_crypto_set* destination, const sdp_crypto_set* source);
inline rtp_crypto_params* sdp_crypto_set_transmit(sdp_crypto_set* set, sdp_crypto_media media) {
  return &set->records[2 * media];
}
inline rtp_crypto_params* sdp_crypto_set_receive(sdp_crypto_set* set, sdp_crypto_media media) {
  return &set->records[2 * media + 1];
}
