// shared/sip_stack/sdp_info.h: the SDP tokenizer and its readers. An SDP body
// is split into items {type character, value} whose copies live in the call's
// BLOCK_ALLOCATOR; session-level finders, m= token readers and
// sdp_info_parse_media (one media section into an sdp_media_description) read
// those items. Bodies come from the network: every reader is bounded, numbers
// are range-checked (payload numbers 0-127, ports up to 65535) and each refusal
// is counted in sdp_reject_counters() and logged under "SIP" at Debug.
// Threads: the SIP main thread, inside one call's analysis; nothing locks.
// Ownership: an SDP_INFO and its texts belong to the allocator that
// sdp_info_parse was given and die at its next reset.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "shared/misc/print_engine.h"

struct BLOCK_ALLOCATOR;

struct sdp_info_item {
  char type;          // the line's first character
  const char* value;  // the text after "x=", NUL-terminated copy
};

struct SDP_INFO {
  uint32_t count = 0;
  sdp_info_item* items = nullptr;
};

// --- Media section record -----------------------------------------------------

constexpr uint32_t sdp_max_formats = 25;
constexpr uint32_t sdp_max_rtpmaps = 25;
constexpr uint32_t sdp_max_fmtps = 25;
constexpr uint32_t sdp_max_pictures = 8;
constexpr uint32_t sdp_max_crypto_lines = 4;
constexpr uint32_t sdp_max_floor_ids = 4;
constexpr size_t sdp_encoding_bytes = 32;  // 31 characters and the NUL
constexpr size_t sdp_fmtp_text_bytes = 65;
constexpr size_t sdp_profile_level_id_bytes = 9;
constexpr uint32_t sdp_max_payload_type = 127;
constexpr uint8_t sdp_no_object = 255;

enum sdp_media_kind : uint32_t {
  sdp_media_audio = 0,
  sdp_media_video = 1,
  sdp_media_data = 2,
  sdp_media_application = 3,
  sdp_media_content = 4,
  sdp_media_other = 5,
};

enum sdp_content_kind : uint32_t {
  sdp_content_none = 0,
  sdp_content_slides = 1,
  sdp_content_speaker = 2,
  sdp_content_sl = 3,
  sdp_content_main = 4,
  sdp_content_alt = 5,
};

enum sdp_setup_kind : uint32_t {
  sdp_setup_none = 0,
  sdp_setup_active = 1,
  sdp_setup_passive = 2,
  sdp_setup_actpass = 3,
  sdp_setup_holdconn = 4,
};

enum sdp_crypto_suite : uint32_t {
  sdp_crypto_suite_other = 0,
  sdp_crypto_suite_aes_cm_128_hmac_sha1_80 = 1,
  sdp_crypto_suite_aes_cm_128_hmac_sha1_32 = 2,
  sdp_crypto_suite_f8_128_hmac_sha1_80 = 3,
};

struct sdp_rtpmap_entry {
  uint8_t payload_type;
  char encoding[sdp_encoding_bytes];
};

struct sdp_picture {
  uint32_t width;
  uint32_t height;
  uint32_t interval;  // minimum picture interval in 1/30 s; 1-32 for a counted picture
};

struct sdp_fmtp_entry {
  char text[sdp_fmtp_text_bytes];  // the value after "fmtp:", cut to 64 characters
  uint8_t payload_type;
  uint32_t max_bit_rate;  // "MaxBR=" or "bitrate=", 0 = none
  uint32_t picture_count;
  char profile_level_id[sdp_profile_level_id_bytes];
  uint32_t profile_level_id_length;
  uint8_t object;  // sdp_no_object when absent
  uint32_t max_mbps;
  uint32_t max_smbps;
  uint32_t max_fs;
  uint8_t annexb;  // 1 unless "annexb=no"
  sdp_picture pictures[sdp_max_pictures];
};

struct sdp_crypto_line {
  uint32_t tag;
  uint32_t suite;         // sdp_crypto_suite
  uint8_t key_present;    // 1 when "inline:" gave 30 bytes of key and salt
  uint8_t key[16];
  uint8_t salt[14];
  uint8_t lifetime_exponent;  // from "|2^n"; 0 = none
  uint32_t mki_value;
  uint8_t mki_length;  // 0 = no MKI
  uint8_t unauthenticated_srtp;
  uint8_t unencrypted_srtcp;
  uint8_t unencrypted_srtp;
};

struct sdp_floor_id {
  uint16_t floor_id;
  uint32_t media_stream;  // "mstrm:" (a label), 0 when absent
};

struct sdp_media_description {
  sdp_rtpmap_entry rtpmaps[sdp_max_rtpmaps];
  sdp_fmtp_entry fmtps[sdp_max_fmtps];
  uint32_t formats[sdp_max_formats];
  uint32_t format_count;
  uint32_t rtpmap_count;
  uint32_t fmtp_count;
  uint32_t media_kind;  // sdp_media_kind
  uint16_t port;
  uint32_t bandwidth;  // bit/s
  uint8_t peer_sends;
  uint8_t peer_receives;
  uint32_t address;       // the section's c= address, 0 without one
  uint8_t address_held;   // the section's c= said 0.0.0.0 (hold), not "absent"
  uint16_t rtcp_port;
  uint32_t rtcp_address;
  uint32_t label;         // "label:", 0 when absent
  uint32_t content_kind;  // sdp_content_kind
  sdp_crypto_line crypto_lines[sdp_max_crypto_lines];
  uint32_t crypto_count;
  uint8_t floor_control_c_only;
  uint8_t floor_control_s_only;
  uint8_t floor_control_c_s;
  uint32_t conference_id;
  uint16_t user_id;
  sdp_floor_id floor_ids[sdp_max_floor_ids];
  uint8_t floor_id_count;
  uint32_t setup;  // sdp_setup_kind
  uint8_t existing_connection;
};

// Streaming-source description (no caller in this client).
struct sdp_stream_media {
  uint8_t present;
  uint16_t port;
  uint32_t transport;  // 1 "udp", 2 "rtp/avp", 0 other
  uint32_t first_format;
};
struct sdp_stream_description {
  char control[sdp_fmtp_text_bytes];
  char rtpmap[sdp_fmtp_text_bytes];
  uint32_t mux_mode;  // 1 none, 2 "m1s", 3 "m2s" or "m2t"
  uint32_t address;
  uint32_t ttl;
  sdp_stream_media audio;
  sdp_stream_media video;
};

// --- Refusals -------------------------------------------------------------------

struct sdp_reject_stats {
  std::atomic<uint32_t> bad_line;          // a line without "x=" failed the tokenizing
  std::atomic<uint32_t> arena_exhausted;   // the allocator could not hold the body
  std::atomic<uint32_t> payload_refused;   // payload number outside 0-127 (m=, rtpmap, fmtp)
  std::atomic<uint32_t> port_refused;      // port not a number up to 65535 (m=, rtcp)
  std::atomic<uint32_t> number_refused;    // label, confid, userid, floorid, mstrm out of range
  std::atomic<uint32_t> crypto_refused;    // crypto tag, key or parameters unusable
  std::atomic<uint32_t> entry_dropped;     // past 25 formats/rtpmaps/fmtps, 8 pictures, 4 cryptos or floor ids
};
sdp_reject_stats& sdp_reject_counters();

// --- Tokenizer -----------------------------------------------------------------

// Splits `length` bytes into items: each line must begin with a character
// 0x21-0x7E and "=", its value runs to the first CR or LF, runs of CR and LF
// end lines (so empty lines are skipped), a last lone byte is ignored. Returns
// 1, or 0 for a bad line or an exhausted allocator (info is then empty).
[[nodiscard]] int sdp_info_parse(SDP_INFO* info, BLOCK_ALLOCATOR* allocator, const char* text,
                                 size_t length);

// Prints "SDP_INFO %p has %u items:" and "%c=%s" per item.
void sdp_info_dump(const SDP_INFO* info, print_sink sink, void* user);

// --- Session-level readers --------------------------------------------------------

// The value of the first "o", "s", "i" or "c" item of the whole text, or null.
const char* sdp_info_find_origin(const SDP_INFO* info);
const char* sdp_info_find_session_name(const SDP_INFO* info);
const char* sdp_info_find_information(const SDP_INFO* info);
const char* sdp_info_find_connection(const SDP_INFO* info);
// The first "b" item before the first "m", or null.
const char* sdp_info_find_session_bandwidth(const SDP_INFO* info);
// The session-level direction attribute: 1 and the peer's own flags when
// found; 0 and (1, 1) otherwise.
int sdp_info_get_direction(const SDP_INFO* info, uint8_t* send_out, uint8_t* receive_out);
// "m" items; after "a=mux:m1s" or "a=mux:m2s" a later m= sets the count to 1.
uint32_t sdp_info_count_media(const SDP_INFO* info);
// With a type: the first "i" inside the first section of that media type; with
// null: the first "i" before any "m".
const char* sdp_info_find_media_information(const SDP_INFO* info, const char* media_type);
// The first c= line that sdp_parse_ipv4_connection accepts: 1 when found.
int sdp_info_get_connection_address(const SDP_INFO* info, uint32_t* address_out);
// Text after "range:" / "keywds:" (no caller in this client).
const char* sdp_info_find_range(const SDP_INFO* info);
int sdp_info_find_keywords(const SDP_INFO* info, char* buffer, size_t size);

// --- m= readers (n counts m= items from 0) ---------------------------------------

// Token 0 or 2 of the n-th m= item, when it has at least four tokens and the
// token fits with its NUL: 1 when copied.
int sdp_info_get_media_type(const SDP_INFO* info, uint32_t n, char* buffer, size_t size);
int sdp_info_get_media_transport(const SDP_INFO* info, uint32_t n, char* buffer, size_t size);
// Tokens 3 onward that are payload numbers 0-127, at most max; returns how many
// (0 when the item has fewer than four tokens). Other numbers are refused and
// counted; a token that is no number ("*" of TCP/BFCP) is skipped.
uint32_t sdp_info_get_media_formats(const SDP_INFO* info, uint32_t n, uint8_t* bytes,
                                    uint32_t max);

// Reads the n-th media section into `description`: 1 when it exists.
int sdp_info_parse_media(sdp_media_description* description, const SDP_INFO* info, uint32_t n,
                         uint8_t default_peer_sends, uint8_t default_peer_receives);

// Reads a streaming-source SDP's programme n (no caller in this client).
int sdp_info_describe_stream(sdp_stream_description* record, const SDP_INFO* info, uint32_t n);

// --- Text helpers -----------------------------------------------------------------

// "IN IP4 a.b.c.d" after optional white space; octets at most 255, a number
// read as 0 must begin with the digit 0. 1 and a in the top byte on success;
// the output is 0 otherwise.
int sdp_parse_ipv4_connection(const char* text, uint32_t* address_out);

// Copies the tokens of `text` separated by runs of any of the separators into
// `buffer`, each NUL-terminated, up to `max` tokens into `pointers`. Returns the
// number of tokens stored, or -1 (nothing usable) when the buffer is too small.
int sdp_split_tokens(char* buffer, size_t size, const char** pointers, uint32_t max,
                     const char* text, const char* separators, uint32_t separator_count);
int sdp_split_blanks(char* buffer, size_t size, const char** pointers, uint32_t max,
                     const char* text);

// Skips blanks, tabs and n tokens, then copies the next token (to a blank or
// the end). 1 when copied; 0 when the text ends first or it does not fit.
int sdp_text_token(const char* text, uint32_t n, char* buffer, size_t size);
int sdp_origin_session_id(const char* origin, char* buffer, size_t size);
int sdp_origin_version(const char* origin, char* buffer, size_t size);
int sdp_origin_address(const char* origin, char* buffer, size_t size);
