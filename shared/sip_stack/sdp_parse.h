// shared/sip_stack/sdp_parse.h: reads the far end's SDP, already tokenised
// (sdp_info.h), into what the call needs from it: the remote capability set
// (what the far end can receive, bounded by our transmit rate), its media
// destinations, the per-media directions, its SRTP keys and SDES tags, whether
// it offered telephone events and far-end camera control, the floor-control
// record and a fresh media-line table. Runs on every SDP a call receives,
// offer or answer. Log lines go to "SIP".
// Threads: the SIP main thread of the call; nothing here locks besides the
// capability sets' own mutex.
// Hold: a connection address of 0.0.0.0 (a section's, or the session's for a
// section without one) marks that stream held and clears its local send flag;
// it is never taken for "no address".
// Keys: no SRTP cipher is linked (see sdp_builder.h), so the receive records
// stay cleared: a key that could not be applied is never accepted.
#pragma once
#include <cstdint>

#include "shared/capability_set/capability_set.h"
#include "shared/sip_stack/sdp_info.h"
#include "shared/sip_stack/sdp_media_lines.h"

struct bfcp_participant_info;
struct StreamAddresses;  // shared/include/sip_stack.h

// Capabilities of each kind taken from one SDP; further ones are ignored.
constexpr uint32_t sdp_parse_max_caps = 24;
// The close reason an SDP without any usable audio or video leaves
// ("488 No Shared Media Codecs").
constexpr uint32_t sdp_close_reason_no_shared_media = 7;

// `close_reason` is set to sdp_close_reason_no_shared_media when no audio and
// no video capability results and it is still 0. The table's entries are left
// untouched when `keep_table` is true. Returns the remote set or the null set.
[[nodiscard]] capability_set_ptr sdp_parse(const SDP_INFO* info, StreamAddresses* addresses,
                                           uint8_t* camera_control_out,
                                           uint8_t* telephone_event_out,
                                           uint32_t max_transmit_bit_rate, uint32_t* close_reason,
                                           sdp_media_directions* directions, sdp_crypto_set* keys,
                                           bfcp_participant_info* floor_control,
                                           sdp_media_lines* table, bool keep_table);

// The key record of the section's first crypto line: SRTP, the suite's
// counter mode and tag length, authentication unless UNAUTHENTICATED_SRTP,
// the 16 key and 14 salt bytes. An unknown suite, or a line whose key did not
// decode, keeps the SRTP defaults with no key. False when the section has no
// crypto line.
bool sdp_parse_crypto(const sdp_media_description* description, rtp_crypto_params* key);

// A capability as the parser makes it: cleared, initialised for the codec, the
// payload number, first parameter 1, the codec's frames per packet and the
// rate fields from `bit_rate`.
void sdp_audio_cap_init(audio_capability* cap, uint32_t type, uint8_t payload_type,
                        uint32_t bit_rate);
// The fmtp bit rates a rate codec may carry.
bool sdp_audio_rate_valid(uint32_t type, uint32_t bit_rate);
// level_idc to level index 1-15.
uint32_t sdp_h264_level_index(uint32_t level_idc);
// Sets the Baseline, Main or Extended flag of profile_idc 66, 77 or 88.
void sdp_h264_set_profile(video_capability* cap, uint32_t profile_idc);
