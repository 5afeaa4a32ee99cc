// shared/sip_stack/sdp_parse.cpp: the SDP answer parser's walk over the media
// sections, the audio, camera-control, floor-control and content sections, key
// records and audio capability construction (see sdp_parse.h).
#include "shared/sip_stack/sdp_parse.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "shared/capability_set/mpeg4_audio_config.h"
#include "shared/capability_set/video_level.h"
#include "shared/misc/number_parse.h"
#include "shared/misc/log_output.h"
#include "shared/sip_stack/sdp_builder.h"
#include "shared/sip_stack/sdp_builder_internal.h"
#include "shared/sip_stack/sdp_info_internal.h"
#include "shared/sip_stack/sdp_parse_internal.h"

namespace {

// A line is recognised only when both its name and its transport are listed here. Any other pair,
// such as "audio" over "UDP/TLS/RTP/SAVPF", still gets a table entry from sdp_parse, but its
// section is never read for capabilities, addresses or keys.
constexpr std::string_view kRecognisedTransports[] = {"RTP/AVP", "RTP/SAVP", "TCP/BFCP"};
constexpr std::string_view kRecognisedNames[] = {"audio", "video", "data", "application", "content"};

bool recognised(std::string_view name, std::string_view transport) {
  // Exact, case counting: what the builder can write back as it was.
  return std::find(std::begin(kRecognisedTransports), std::end(kRecognisedTransports), transport) !=
             std::end(kRecognisedTransports) &&
         std::find(std::begin(kRecognisedNames), std::end(kRecognisedNames), name) !=
             std::end(kRecognisedNames);
}

// A prefix match, so "PCMU/8000/1" with its channel count still counts as "PCMU/8000". A null
// rtpmap matches nothing, so callers may pass the result of sdp_parse_rtpmap unchecked.
bool encoding_is(const sdp_rtpmap_entry* rtpmap, std::string_view prefix) {
  return rtpmap && sdp_starts_with_nocase(rtpmap->encoding, prefix);
}
// The whole text has to match, so "H224/48000" is not taken for "H224/4800" as a prefix test would
// do.
bool encoding_equals(const sdp_rtpmap_entry* rtpmap, std::string_view text) {
  return rtpmap && sdp_equals_nocase(rtpmap->encoding, text);
}

// --- Audio ---------------------------------------------------------------------------

struct simple_audio {
  std::string_view encoding;  // compared over its own length
  uint32_t type;
  // The RTP payload number that identifies the codec when the section has no rtpmap for it.
  uint32_t static_number;
};
// Codecs that need no fmtp. read_audio_payload searches this table by static number when a payload
// has no rtpmap, and by encoding when it has one.
constexpr simple_audio kSimpleAudio[] = {
    {"PCMU/8000", audio_codec_g711_mu, 0}, {"PCMA/8000", audio_codec_g711_a, 8},
    {"G723/8000", audio_codec_g723_1, 4},  {"G722/8000", audio_codec_g722, 9},
    {"G728/8000", audio_codec_g728, 15},
};
struct rate_audio {
  std::string_view encoding;
  uint32_t type;
};
// Codecs whose bit rate comes from the fmtp line. A payload that matches here without a valid rate
// is dropped, because the encoding alone does not say which rate the far end takes.
constexpr rate_audio kRateAudio[] = {{"SIREN14/16000", audio_codec_siren14},
                                     {"G7221/16000", audio_codec_g722_1},
                                     {"G7221/32000", audio_codec_g722_1c}};

// What a payload reader tells the loop in read_audio_section: go on with the next format, or leave
// the rest of the list unread.
enum class payload_walk { next, stop };

// Does not check for room: the caller's loop tests audio_count against sdp_parse_max_caps before
// each payload, and one payload adds at most one capability. A reader that adds two per payload
// would need its own check. `made` hands back the new entry for codec fields that
// sdp_audio_cap_init does not set.
void add_audio(sdp_parse_state& state, uint32_t type, uint32_t number, uint32_t bit_rate,
               audio_capability** made = nullptr) {
  audio_capability* cap = &state.audio[state.audio_count++];
  sdp_audio_cap_init(cap, type, static_cast<uint8_t>(number), bit_rate);
  if (made) *made = cap;
}

// Accepts three forms: clock 32000 with object 2 and a profile code, clock 32000 with neither
// object nor code, and clock 90000 with object 23 and a code. Other combinations skip the payload,
// and nothing is added until every check has passed, so no half-filled capability is left in the
// array.
payload_walk read_aac_latm(sdp_parse_state& state, uint32_t number, const sdp_rtpmap_entry* rtpmap,
                           const sdp_fmtp_entry* fmtp) {
  const bool lc = encoding_is(rtpmap, "MP4A-LATM/32000");
  const bool ld = encoding_is(rtpmap, "MP4A-LATM/90000");
  // Another clock is a stream we cannot describe: the rest of the list goes too.
  if (!lc && !ld) return payload_walk::stop;
  if (!fmtp || !sdp_audio_rate_valid(audio_codec_aac, fmtp->max_bit_rate)) return payload_walk::next;
  uint32_t code = 0;
  // Parsed as decimal here, while the H.264 reader takes the same fmtp field as hexadecimal pairs.
  const bool has_code = fmtp->profile_level_id_length > 0 &&
                        parse_unsigned_decimal(&code, fmtp->profile_level_id);
  uint32_t profile_class = 0, level = 0, object = 0;
  if (lc && fmtp->object == 2) {
    if (!has_code || !mpeg4_audio_split_profile_level(code, &profile_class, &level)) return payload_walk::next;
    object = 2;
  } else if (lc && fmtp->object == sdp_no_object && fmtp->profile_level_id_length == 0) {
    // An fmtp with neither object nor profile-level-id is taken as object 2 at level 2. A code
    // that is present but does not parse does not get here, since its length is not 0.
    profile_class = 0, level = 2, object = 2;
  } else if (ld && fmtp->object == 23) {
    if (!has_code || !mpeg4_audio_split_profile_level(code, &profile_class, &level)) return payload_walk::next;
    object = 23;
  } else {
    return payload_walk::next;
  }
  audio_capability* cap = nullptr;
  add_audio(state, audio_codec_aac, number, fmtp->max_bit_rate, &cap);
  cap->area.aac.aac_mode = lc ? aac_mode_lc : aac_mode_ld;
  cap->area.aac.profile_class = profile_class;
  cap->area.aac.level = static_cast<uint8_t>(level);
  cap->area.aac.object_type = object;
  return payload_walk::next;
}

// An rtpmap takes precedence over the static meaning of a number: payload 0 mapped to "PCMA/8000"
// becomes G.711 A-law, and only an unmapped 0 is read as mu-law. Unknown encodings are passed over
// without ending the walk.
payload_walk read_audio_payload(sdp_parse_state& state, const sdp_media_description& section,
                                uint32_t number) {
  const sdp_rtpmap_entry* rtpmap = sdp_parse_rtpmap(section, number);
  const sdp_fmtp_entry* fmtp = sdp_parse_fmtp(section, number);
  if (!rtpmap) {
    for (const simple_audio& entry : kSimpleAudio)
      if (entry.static_number == number) return add_audio(state, entry.type, number, 0), payload_walk::next;
    // 18 is the static G.729 number. It is handled outside the table because its type depends on
    // fmtp: annexb 0 gives plain G.729, while any other value or no fmtp at all gives G.729B.
    if (number == 18)
      add_audio(state, fmtp && fmtp->annexb == 0 ? audio_codec_g729 : audio_codec_g729b, number, 0);
    return payload_walk::next;
  }
  for (const simple_audio& entry : kSimpleAudio)
    if (encoding_is(rtpmap, entry.encoding)) return add_audio(state, entry.type, number, 0), payload_walk::next;
  const bool g729a = encoding_is(rtpmap, "G729A/8000");
  if (encoding_is(rtpmap, "G729/8000") || g729a) {
    if (g729a) state.table->flags |= g729_annex_a_name;
    // With an fmtp line only annexb decides, whichever name the peer wrote. Without one the name
    // decides: "G729A/8000" gives G.729A and "G729/8000" gives G.729B.
    const uint32_t type = fmtp ? (fmtp->annexb == 0 ? audio_codec_g729 : audio_codec_g729b)
                               : (g729a ? audio_codec_g729a : audio_codec_g729b);
    add_audio(state, type, number, 0);
    return payload_walk::next;
  }
  for (const rate_audio& entry : kRateAudio) {
    if (!encoding_is(rtpmap, entry.encoding)) continue;
    // For example, "G7221/16000" at 24000 is added, while the same encoding at 48000 is dropped,
    // since that rate is valid only for the 32 kHz form and Siren14.
    if (fmtp && sdp_audio_rate_valid(entry.type, fmtp->max_bit_rate))
      add_audio(state, entry.type, number, fmtp->max_bit_rate);
    return payload_walk::next;
  }
  if (encoding_is(rtpmap, "MP4A-LATM/")) return read_aac_latm(state, number, rtpmap, fmtp);
  // This form takes no profile or object from the fmtp: they are fixed here, and generic_format
  // tells the capability apart from the MP4A-LATM ones. An fmtp line is still required, as it
  // supplies the bit rate.
  if (encoding_is(rtpmap, "mpeg4-generic/48000")) {
    if (!fmtp) return payload_walk::next;
    audio_capability* cap = nullptr;
    add_audio(state, audio_codec_aac, number, fmtp->max_bit_rate, &cap);
    cap->area.aac.aac_mode = aac_mode_ld;
    cap->area.aac.profile_class = 4;
    cap->area.aac.level = 0;
    cap->area.aac.object_type = 23;
    cap->area.aac.generic_format = 1;
    return payload_walk::next;
  }
  if (encoding_is(rtpmap, "telephone-event/8000")) {
    *state.telephone_event = 1;
    // Replaces the number the table held. If several payloads carry this encoding, the last one
    // read stays.
    state.table->telephone_event_payload = number;
  }
  return payload_walk::next;
}

// The first audio line with a nonzero port wins. A disabled line leaves rtpPort at 0, so a later
// audio line can still take the stream. sdp_parse does not reset the port itself, so an entry
// passed in with a port already set makes every audio section be ignored.
void read_audio_section(sdp_parse_state& state, const sdp_media_description& section) {
  StreamAddress* entry = &state.addresses->entries[sip_stream_audio];
  if (entry->rtpPort != 0) return;
  sdp_parse_take_stream(state, section, entry, &state.directions->audio_send,
                        &state.directions->audio_receive, true);
  sdp_parse_take_key(state, section, sdp_crypto_audio);
  // Checked after the stream and key are taken, so that a disabled line still records its port 0
  // and directions but adds no capabilities.
  if (section.port == 0) return;
  for (uint32_t i = 0; i < section.format_count && state.audio_count < sdp_parse_max_caps; ++i)
    if (read_audio_payload(state, section, section.formats[i]) == payload_walk::stop) break;
}

// --- Camera control and floor control -----------------------------------------------

void read_camera_control(sdp_parse_state& state, const sdp_media_description& section) {
  // A disabled line offers nothing, whatever it lists.
  if (section.port == 0) return;
  // Runs through all formats without stopping at a match, so if two H.224 payloads are listed, the
  // later one sets the payload number.
  for (uint32_t i = 0; i < section.format_count; ++i) {
    const uint32_t number = section.formats[i];
    const sdp_rtpmap_entry* rtpmap = sdp_parse_rtpmap(section, number);
    const bool clock_zero = encoding_equals(rtpmap, "H224/0");
    if (!clock_zero && !encoding_equals(rtpmap, "H224/4800")) continue;
    if (section.media_kind == sdp_media_data) state.table->flags |= fecc_media_data;
    if (clock_zero) state.table->flags |= h224_clock_zero;
    *state.camera_control = 1;
    // No RTCP for this stream: the entry's RTCP port and address are left as they were.
    sdp_parse_take_stream(state, section, &state.addresses->entries[sip_stream_far_end_camera_control],
                          &state.directions->camera_control_send,
                          &state.directions->camera_control_receive, false);
    state.table->camera_control_payload = number;
    sdp_parse_take_key(state, section, sdp_crypto_camera_control);
  }
}

void read_floor_control(sdp_parse_state& state, const sdp_media_description& section) {
  // The first line with a usable floor-control role wins, and later ones are ignored. sdp_parse
  // reads floor_control_taken at the end to decide whether the record and the labels survive.
  if (state.floor_control_taken || !(section.floor_control_c_only || section.floor_control_c_s)) return;
  state.floor_control_taken = true;
  bfcp_participant_info* record = state.floor_control;
  record->address = section.address;
  record->port = section.port;
  // An id of 0 counts as absent, so the value already in the record stays. The same holds for the
  // user and floor ids below.
  if (section.conference_id) record->conference_id = section.conference_id;
  if (section.user_id) record->user_id = section.user_id;
  if (section.floor_id_count && section.floor_ids[0].floor_id) record->floor_id = section.floor_ids[0].floor_id;
  // A passive peer waits for the connection, so this side has to open it, unless the table forbids
  // connecting out.
  record->connect = section.setup == sdp_setup_passive && !(state.table->flags & bfcp_never_connect);
}

// --- Content (m=content) ---------------------------------------------------------------

void read_content_section(sdp_parse_state& state, const sdp_media_description& section) {
  // As with audio, the first content line with a nonzero port takes the stream, and a disabled one
  // leaves it free for the next.
  StreamAddress* entry = &state.addresses->entries[sip_stream_content];
  if (entry->rtpPort != 0) return;
  sdp_parse_take_stream(state, section, entry, &state.directions->content_send,
                        &state.directions->content_receive, true);
  if (section.port == 0) return;
  const uint32_t bit_rate = sdp_parse_bit_rate(state, section);
  for (uint32_t i = 0; i < section.format_count && state.extended_count < sdp_parse_max_caps; ++i) {
    const uint32_t number = section.formats[i];
    const sdp_rtpmap_entry* rtpmap = sdp_parse_rtpmap(section, number);
    const sdp_fmtp_entry* fmtp = sdp_parse_fmtp(section, number);
    // Compared exactly, case included, unlike the audio encodings. Only the bare name or the name
    // with clock 90000 is accepted.
    if (rtpmap && (std::string_view(rtpmap->encoding) == "C239-263" ||
                   std::string_view(rtpmap->encoding) == "C239-263/90000")) {
      extended_video_capability& cap = state.extended[state.extended_count++];
      extended_video_capability_init(&cap, video_codec_h263);
      cap.header = 1;
      video_capability& video = cap.video;
      video.max_bit_rate = bit_rate;
      // 34 is the static RTP number of H.263 and is stored as 0. Dynamic numbers are kept.
      video.payload_type = static_cast<uint8_t>(number == 34 ? 0 : number);
      if (fmtp) {
        video.area.h263.options |= h263_option_plus;
        // The product is formed in 64 bits: an fmtp value of 5000000 gives 5000000000, which would
        // wrap in 32. Taking the minimum with bit_rate brings the result back into 32-bit range.
        if (fmtp->max_bit_rate) video.max_bit_rate = std::min<uint64_t>(bit_rate, uint64_t{fmtp->max_bit_rate} * 1000);
        for (uint32_t p = 0; p < fmtp->picture_count; ++p)
          video.formats[video.format_count++] = {fmtp->pictures[p].interval, fmtp->pictures[p].width,
                                                 fmtp->pictures[p].height, 1, 1, 0, 0, 0};
      } else {
        // Without an fmtp line the picture sizes are unknown, so a single 640x480 format stands in
        // for them.
        video.formats[video.format_count++] = {3, 640, 480, 1, 1, 0, 0, 0};
      }
    } else if (rtpmap && (std::string_view(rtpmap->encoding) == "C239-264" ||
                          std::string_view(rtpmap->encoding) == "C239-264/90000")) {
      uint32_t profile = 0, level_idc = 0;
      // The six hex digits are profile_idc, constraint flags and level_idc, two digits each.
      // "42E01F" gives profile 66 and level 31, and the middle pair is not read. All checks come
      // before extended_count is raised, so a rejected payload uses no slot.
      if (!fmtp || fmtp->profile_level_id_length != 6 ||
          !parse_number_radix(&profile, fmtp->profile_level_id, 2, 16) ||
          !parse_number_radix(&level_idc, fmtp->profile_level_id + 4, 2, 16) ||
          (profile != 66 && profile != 77 && profile != 88))
        continue;
      extended_video_capability& cap = state.extended[state.extended_count++];
      extended_video_capability_init(&cap, video_codec_h264);
      cap.header = 1;
      // sdp_h264_set_profile only sets flags and never clears one. Without this line a Main
      // profile capability could keep a Baseline flag from its initialisation.
      cap.video.area.h264.baseline = 0;
      sdp_h264_set_profile(&cap.video, profile);
      cap.video.max_bit_rate = bit_rate;
      cap.video.payload_type = static_cast<uint8_t>(number);
      // The index gives the base limits, and the fmtp values travel with it so that
      // h264_formats_for_level can take them into account.
      const h264_level_params params{sdp_h264_level_index(level_idc), fmtp->max_mbps, fmtp->max_fs, 0,
                                     fmtp->max_bit_rate};
      h264_formats_for_level(&params, cap.video.formats, &cap.video.format_count);
    }
  }
}

void log_section(const sdp_media_description& section) {
  sdp_log_debug("Port      = %u", static_cast<uint32_t>(section.port));
  sdp_log_debug("Bandwidth = %u", section.bandwidth);
  sdp_log_debug("RTP maps  = %u", section.rtpmap_count);
  for (uint32_t i = 0; i < section.rtpmap_count; ++i) {
    sdp_log_debug("   RTP Map %u", i);
    sdp_log_debug("      Payload type = %u", static_cast<uint32_t>(section.rtpmaps[i].payload_type));
    sdp_log_debug("      codec        = %s", section.rtpmaps[i].encoding);
  }
}

// The session's c= (before the first m=) says 0.0.0.0.
bool session_connection_held(const SDP_INFO* info) {
  // Stops at the first m= because a c= after it belongs to that section. The first c= that parses
  // as IPv4 decides, and one that does not parse is passed over. With none at all the session is
  // not held.
  for (uint32_t i = 0; i < info->count && info->items[i].type != 'm'; ++i) {
    uint32_t address = 0;
    if (info->items[i].type == 'c' && sdp_parse_ipv4_connection(info->items[i].value, &address))
      return address == 0;
  }
  return false;
}

}  // namespace

// --- Shared by the section readers --------------------------------------------------------

uint32_t sdp_parse_bit_rate(const sdp_parse_state& state, const sdp_media_description& section) {
  return section.bandwidth ? std::min(section.bandwidth, state.max_transmit_bit_rate)
                           : state.max_transmit_bit_rate;
}

// The first entry wins when a number is mapped twice. The pointer leads into the section, which
// sdp_parse reuses for the next media line, so it must not be kept beyond the current section.
const sdp_rtpmap_entry* sdp_parse_rtpmap(const sdp_media_description& section, uint32_t number) {
  for (uint32_t i = 0; i < section.rtpmap_count; ++i)
    if (section.rtpmaps[i].payload_type == number) return &section.rtpmaps[i];
  return nullptr;
}

const sdp_fmtp_entry* sdp_parse_fmtp(const sdp_media_description& section, uint32_t number) {
  for (uint32_t i = 0; i < section.fmtp_count; ++i)
    if (section.fmtps[i].payload_type == number) return &section.fmtps[i];
  return nullptr;
}

void sdp_parse_take_stream(sdp_parse_state& state, const sdp_media_description& section,
                           StreamAddress* entry, uint8_t* local_send, uint8_t* local_receive,
                           bool with_rtcp) {
  // A section has its own connection if it gave an address or an explicit 0.0.0.0. Only without
  // either does the session's hold apply, so a section with a real address stays active even under
  // a held session.
  const bool own_connection = section.address != 0 || section.address_held;
  const bool held = own_connection ? section.address_held != 0 : state.session_held;
  entry->rtpPort = section.port;
  entry->rtpAddress = section.address;
  entry->held = held ? 1 : 0;
  if (with_rtcp) {
    entry->rtcpPort = section.rtcp_port;
    entry->rtcpAddress = section.rtcp_address;
  }
  // Seen from here: we send when the far end receives, and not to a held stream.
  *local_send = held ? 0 : section.peer_receives;
  *local_receive = section.peer_sends;
}

// Writes the receive record and tag on every path. The first line that is encrypted and has a
// decoded key is used. If there is none, or no cipher is linked, the record is cleared, so a key
// from an earlier SDP cannot stay in force.
void sdp_parse_take_key(sdp_parse_state& state, const sdp_media_description& section,
                        sdp_crypto_media media) {
  rtp_crypto_params* record = sdp_crypto_set_receive(state.keys, media);
  for (uint32_t i = 0; sdp_srtp_cipher_linked && i < section.crypto_count; ++i) {
    const sdp_crypto_line& line = section.crypto_lines[i];
    if (line.unencrypted_srtp || !line.key_present) continue;
    // sdp_parse_crypto looks only at the first crypto line, so the chosen line is placed alone in
    // a temporary description.
    sdp_media_description single{};
    single.crypto_lines[0] = line;
    single.crypto_count = 1;
    (void)sdp_parse_crypto(&single, record);
    state.keys->tags[media] = static_cast<uint8_t>(line.tag);
    return;
  }
  rtp_crypto_params_clear(record);
  state.keys->tags[media] = 1;
}

// --- Public ----------------------------------------------------------------------------------

bool sdp_parse_crypto(const sdp_media_description* description, rtp_crypto_params* key) {
  // Returns before touching `key`, so with no crypto line the caller's record keeps its old
  // content. A true result means only that a line was there, not that a key was stored.
  if (description->crypto_count == 0) return false;
  const sdp_crypto_line& line = description->crypto_lines[0];
  (void)rtp_crypto_params_init(key, rtp_crypto_mode_srtp);
  struct suite_form {
    uint32_t suite;
    uint32_t counter_mode;
    // In bytes: the 80-bit tag is 10 and the 32-bit tag is 4.
    uint8_t tag_length;
  };
  static constexpr suite_form kForms[] = {
      {sdp_crypto_suite_aes_cm_128_hmac_sha1_80, rtp_crypto_suite_aes_cm, 10},
      {sdp_crypto_suite_aes_cm_128_hmac_sha1_32, rtp_crypto_suite_aes_cm, 4},
      {sdp_crypto_suite_f8_128_hmac_sha1_80, rtp_crypto_suite_f8, 10}};
  for (const suite_form& form : kForms) {
    if (line.suite != form.suite || !line.key_present) continue;
    key->suite = form.counter_mode;
    key->tag_length = form.tag_length;
    key->authenticated = line.unauthenticated_srtp ? 0 : 1;
    key->key_length = 16;
    std::memcpy(key->key, line.key, 16);
    key->salt_length = 14;
    std::memcpy(key->salt, line.salt, 14);
  }
  return true;
}

void sdp_audio_cap_init(audio_capability* cap, uint32_t type, uint8_t payload_type, uint32_t bit_rate) {
  // Clears the whole record first, since the codec switch below fills only the area of rate codecs
  // and the others would otherwise keep bytes of earlier use.
  std::memset(static_cast<void*>(cap), 0, sizeof *cap);
  audio_capability_init(cap, type);
  cap->codec_type = type;
  cap->payload_type = payload_type;
  cap->first_parameter = 1;
  switch (type) {
    case audio_codec_g711_mu: cap->frames_per_packet = 12; break;
    case audio_codec_g711_a: cap->frames_per_packet = 60; break;
    case audio_codec_g728: cap->frames_per_packet = 16; break;
    case audio_codec_g722: cap->frames_per_packet = 20; break;
    default: cap->frames_per_packet = 2; break;
  }
  switch (type) {
    case audio_codec_g722_1:
      cap->area.g722_1.rate_index = bit_rate == 24000 ? 1 : 0;
      break;
    case audio_codec_siren14:
      cap->area.siren14.rate_index = bit_rate == 24000 ? 2 : bit_rate == 32000 ? 1 : 0;
      cap->area.siren14.doubled = 0;
      cap->area.siren14.option = 0;
      break;
    case audio_codec_aac:
      // 48000, 56000 and 64000 give 0, 1 and 2. Everything else gives 3, the index of 96000, so
      // callers that need a strict rate check sdp_audio_rate_valid first.
      cap->area.aac.bit_rate_index = bit_rate == 48000 ? 0 : bit_rate == 56000 ? 1 : bit_rate == 64000 ? 2 : 3;
      break;
    case audio_codec_g722_1c:
      cap->area.g722_1c.rate_24k = bit_rate == 24000;
      cap->area.g722_1c.rate_32k = bit_rate == 32000;
      cap->area.g722_1c.rate_48k = bit_rate != 24000 && bit_rate != 32000;
      cap->area.g722_1c.options[0] = 0;
      cap->area.g722_1c.options[1] = 1;
      break;
    default:
      break;
  }
}

// False for every codec without a rate list, so it must not be used as a general check for codecs
// such as G.711. read_audio_payload asks it only for rate codecs.
bool sdp_audio_rate_valid(uint32_t type, uint32_t bit_rate) {
  switch (type) {
    case audio_codec_g722_1:
      return bit_rate == 24000 || bit_rate == 32000;
    case audio_codec_siren14:
    case audio_codec_g722_1c:
      return bit_rate == 24000 || bit_rate == 32000 || bit_rate == 48000;
    case audio_codec_aac:
      return bit_rate == 48000 || bit_rate == 56000 || bit_rate == 64000 || bit_rate == 96000;
    default:
      return false;
  }
}

// Takes the first band whose upper end is not below level_idc, so the bands must stay in ascending
// order. Values between two named levels go to the upper band: 13 gives 4 and 22 gives 7. Anything
// up to 10 gives 1, and anything above 50 gives 15.
uint32_t sdp_h264_level_index(uint32_t level_idc) {
  struct band {
    uint32_t last_idc;
    uint32_t index;
  };
  static constexpr band kBands[] = {{10, 1}, {11, 2}, {12, 3}, {19, 4}, {20, 5}, {21, 6}, {29, 7},
                                    {30, 8}, {31, 9}, {39, 10}, {40, 11}, {41, 12}, {49, 13}, {50, 14}};
  for (const band& entry : kBands)
    if (level_idc <= entry.last_idc) return entry.index;
  return 15;
}

void sdp_h264_set_profile(video_capability* cap, uint32_t profile_idc) {
  if (profile_idc == 66) cap->area.h264.baseline = 1;
  if (profile_idc == 77) cap->area.h264.main = 1;
  if (profile_idc == 88) cap->area.h264.extended = 1;
}

capability_set_ptr sdp_parse(const SDP_INFO* info, StreamAddresses* addresses, uint8_t* camera_control_out,
                             uint8_t* telephone_event_out, uint32_t max_transmit_bit_rate,
                             uint32_t* close_reason, sdp_media_directions* directions, sdp_crypto_set* keys,
                             bfcp_participant_info* floor_control, sdp_media_lines* table, bool keep_table) {
  // About 26 KB of working state: kept off the SIP main thread's stack.
  auto state = std::make_unique<sdp_parse_state>();
  state->info = info;
  state->addresses = addresses;
  state->camera_control = camera_control_out;
  state->telephone_event = telephone_event_out;
  state->max_transmit_bit_rate = max_transmit_bit_rate;
  state->directions = directions;
  state->keys = keys;
  state->floor_control = floor_control;
  state->table = table;
  // Must be known before any section is read, because sdp_parse_take_stream falls back on it.
  state->session_held = session_connection_held(info);
  auto section = std::make_unique<sdp_media_description>();

  const uint32_t sections = sdp_info_count_media(info);
  sdp_log_trace("%u media streams in response", sections);
  *camera_control_out = 0;
  *telephone_event_out = 0;
  // Both directions default to 1 and stay so if the session carries no direction attribute. Each
  // section receives them as its own defaults.
  uint8_t session_sends = 1, session_receives = 1;
  (void)sdp_info_get_direction(info, &session_sends, &session_receives);

  for (uint32_t n = 0; n < sections; ++n) {
    sdp_log_debug("Media stream %u", n);
    char name[sdp_media_name_bytes];
    char transport[sdp_media_transport_bytes];
    if (!sdp_info_get_media_type(info, n, name, sizeof name) ||
        !sdp_info_get_media_transport(info, n, transport, sizeof transport))
      continue;
    uint8_t first_format = 0;
    (void)sdp_info_get_media_formats(info, n, &first_format, 1);
    const bool known = recognised(name, transport);
    // Set before the recognition test and regardless of keep_table, so even a line that is
    // otherwise ignored counts as a sign of SRTP.
    if (std::string_view(transport) == "RTP/SAVP") table->flags |= srtp_allowed;
    // Reset for every section so that a reader never sees the entry of the line before. It stays
    // null when the table is kept.
    state->appended = nullptr;
    if (!keep_table) {
      // Ends the walk instead of skipping one line. What earlier sections supplied is still used
      // below.
      if (table->count >= sdp_media_lines_max) {
        sdp_log_warning("Too many media lines in sdp - aborting read");
        break;
      }
      state->appended = sdp_media_lines_append(table, name, transport, first_format, known ? 1 : 0);
    }
    // Tested only after the append, so that an unknown line keeps its position in the table.
    if (!known) continue;
    if (!sdp_info_parse_media(section.get(), info, n, session_sends, session_receives)) continue;
    log_section(*section);
    switch (section->media_kind) {
      case sdp_media_audio:
        read_audio_section(*state, *section);
        break;
      case sdp_media_video:
        sdp_parse_video_section(*state, *section);
        break;
      case sdp_media_data:
        read_camera_control(*state, *section);
        break;
      case sdp_media_application:
        // An application line may carry camera control or floor control, so both readers see it,
        // and each ignores a section without its own attributes.
        read_camera_control(*state, *section);
        read_floor_control(*state, *section);
        break;
      case sdp_media_content:
        read_content_section(*state, *section);
        break;
      default:
        break;
    }
  }
  // With no floor control found, the caller's record is cleared and both labels go to 0, even when
  // keep_table preserves the entries.
  if (!state->floor_control_taken) {
    bfcp_participant_info_clear(floor_control);
    table->main_video_label = 0;
    table->content_label = 0;
  }
  // Content capabilities do not count here: an SDP that offers only content is refused like an
  // empty one. A close reason that is already set is kept.
  if (state->audio_count == 0 && state->video_count == 0) {
    if (*close_reason == 0) *close_reason = sdp_close_reason_no_shared_media;
    return capability_set_null();
  }
  // An earlier close reason yields the null set even though usable media was found. Addresses,
  // directions, keys and table flags have already been written by then, so a null result does not
  // mean the outputs are unchanged.
  if (*close_reason != 0) return capability_set_null();
  return capability_set_create(state->audio_count, state->audio, nullptr, state->video_count, state->video,
                               nullptr, state->extended_count, state->extended, nullptr, true, true);
}
