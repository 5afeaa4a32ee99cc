// shared/sip_stack/sdp_parse_video.cpp: the answer parser's m=video sections:
// the main video or, with "a=content:slides", the content channel; H.263,
// H.261 and the H.264 forms (fixed, tunnel, profile-level-id, picture list).
#include <algorithm>
#include <cstring>
#include <string_view>

#include "shared/capability_set/video_level.h"
#include "shared/misc/log_output.h"
#include "shared/misc/number_parse.h"
#include "shared/sip_stack/haivision_params.h"
#include "shared/sip_stack/sdp_builder_internal.h"
#include "shared/sip_stack/sdp_info_internal.h"
#include "shared/sip_stack/sdp_parse_internal.h"

namespace {

// The role decides where new_capability stores a capability: main fills state.video, content fills
// state.extended. It also narrows the codecs, since a content section takes no H.261 and no plain
// H.263.
enum class video_role { main, content };

// What the codec readers share for one section. The bit rate is worked out once by the caller and
// applies to every format number of the section.
struct section_view {
  sdp_parse_state& state;
  const sdp_media_description& section;
  video_role role;
  uint32_t bit_rate;
};

// A null rtpmap matches nothing, so callers may pass the lookup result unchecked and handle static
// payload numbers themselves.
bool encoding_equals_any(const sdp_rtpmap_entry* rtpmap, std::initializer_list<std::string_view> names) {
  if (!rtpmap) return false;
  for (std::string_view name : names)
    if (sdp_equals_nocase(rtpmap->encoding, name)) return true;
  return false;
}

// A new capability of the section's role, or null when that kind is full.
video_capability* new_capability(section_view& view, uint32_t type) {
  // The slot is counted as soon as it is handed out, so callers must finish every check that can
  // reject the format before asking for one; otherwise an empty capability stays in the list.
  sdp_parse_state& state = view.state;
  if (view.role == video_role::main) {
    if (state.video_count >= sdp_parse_max_caps) return nullptr;
    return video_capability_init(&state.video[state.video_count++], type);
  }
  if (state.extended_count >= sdp_parse_max_caps) return nullptr;
  extended_video_capability* cap = extended_video_capability_init(&state.extended[state.extended_count++], type);
  cap->header = 1;
  // The video part inside the extended capability is returned, so the readers fill both roles
  // through the same pointer type.
  return &cap->video;
}

video_capability* new_main_video(sdp_parse_state& state, uint32_t type) {
  if (state.video_count >= sdp_parse_max_caps) return nullptr;
  return video_capability_init(&state.video[state.video_count++], type);
}

void add_format(video_capability* cap, const video_format& format) {
  // Formats beyond the array's end are dropped silently, which keeps the ones listed first.
  if (cap->format_count < video_capability_max_formats) cap->formats[cap->format_count++] = format;
}

// H.263 and H.261 formats: the fmtp's pictures at 12:11, or one default size.
void picture_formats(video_capability* cap, const sdp_fmtp_entry* fmtp, uint32_t default_width,
                     uint32_t default_height) {
  // A missing fmtp and an fmtp without pictures both count as zero and get the default size at
  // interval 1.
  const uint32_t count = fmtp ? fmtp->picture_count : 0;
  for (uint32_t p = 0; p < count; ++p)
    add_format(cap, {fmtp->pictures[p].interval, fmtp->pictures[p].width, fmtp->pictures[p].height,
                     pixel_aspect_cif_numerator, pixel_aspect_cif_denominator, 0, 0, 0});
  if (count == 0)
    add_format(cap, {1, default_width, default_height, pixel_aspect_cif_numerator,
                     pixel_aspect_cif_denominator, 0, 0, 0});
}

uint32_t limited_bit_rate(uint32_t bit_rate, const sdp_fmtp_entry* fmtp) {
  // Zero means the fmtp gave no limit.
  if (!fmtp || fmtp->max_bit_rate == 0) return bit_rate;
  // The product is formed in 64 bits because 5000000 * 1000 would wrap in 32. The minimum never
  // exceeds bit_rate, so the cast back loses nothing. With a section rate of 1920000 and a limit
  // of 768 the result is 768000.
  return static_cast<uint32_t>(std::min<uint64_t>(bit_rate, uint64_t{fmtp->max_bit_rate} * 1000));
}

bool read_h263(section_view& view, uint32_t number, const sdp_rtpmap_entry* rtpmap, const sdp_fmtp_entry* fmtp) {
  const bool plus = encoding_equals_any(rtpmap, {"H263-1998/90000", "H263-1998/90000/1"});
  const bool plain = encoding_equals_any(rtpmap, {"H263/90000", "H263/90000/1"});
  // True means the number belongs to this codec and the caller should stop trying others, not that
  // a capability was stored. An rtpmap overrides the static number: 34 mapped to another encoding
  // is not H.263, while 34 without an rtpmap is.
  if (rtpmap ? !(plus || plain) : number != 34) return false;
  // The content channel takes only H.263-plus.
  if (view.role == video_role::content && !plus) return true;
  video_capability* cap = new_capability(view, video_codec_h263);
  if (!cap) return true;
  if (plus) cap->area.h263.options |= h263_option_plus;
  cap->max_bit_rate = limited_bit_rate(view.bit_rate, fmtp);
  cap->payload_type = static_cast<uint8_t>(number);
  picture_formats(cap, fmtp, 352, 288);
  return true;
}

bool read_h261(section_view& view, uint32_t number, const sdp_rtpmap_entry* rtpmap, const sdp_fmtp_entry* fmtp) {
  // Same contract as read_h263, with 31 as the static number.
  if (rtpmap ? !encoding_equals_any(rtpmap, {"H261/90000", "H261/90000/1"}) : number != 31) return false;
  if (view.role != video_role::main) return true;
  video_capability* cap = new_main_video(view.state, video_codec_h261);
  if (!cap) return true;
  cap->max_bit_rate = limited_bit_rate(view.bit_rate, fmtp);
  // The static number is stored as 0, which sdp_video_payload_type treats as "not set" and
  // replaces with the codec's number. An H.261 mapped to 100 keeps 100.
  cap->payload_type = static_cast<uint8_t>(number == 31 ? 0 : number);
  picture_formats(cap, fmtp, 176, 144);
  return true;
}

// Takes exactly two hex digits, so it can read from the middle of a longer id: "42" gives 66.
bool hex_byte(const char* text, uint32_t* value_out) { return parse_number_radix(value_out, text, 2, 16); }

// The H.264 profile_idc values for Baseline, Main and Extended. Others, such as High (100), are
// refused and the format adds no capability.
bool known_profile(uint32_t profile) { return profile == 66 || profile == 77 || profile == 88; }

void h264_base(video_capability* cap, uint32_t profile, uint32_t bit_rate, uint32_t number,
               const sdp_fmtp_entry* fmtp) {
  cap->area.h264.baseline = 0;
  sdp_h264_set_profile(cap, profile);
  cap->max_bit_rate = bit_rate;
  cap->payload_type = static_cast<uint8_t>(number);
  // A max_smbps no greater than max_mbps is ignored, and the field keeps what the capability's
  // initialisation gave it.
  if (fmtp && fmtp->max_smbps != 0 && fmtp->max_smbps > fmtp->max_mbps)
    cap->area.h264.max_smbps = fmtp->max_smbps;
}

void read_h264(section_view& view, uint32_t number, const sdp_fmtp_entry* fmtp, const HaivisionParams& haivision) {
  sdp_parse_state& state = view.state;
  // A string_view may not be built from a null pointer, so no fmtp becomes an empty id.
  const std::string_view id = fmtp ? std::string_view(fmtp->profile_level_id) : std::string_view();
  if (fmtp) sdp_log_debug("Format profile level id: %s", fmtp->profile_level_id);
  // This form and "tunnel" must be tested before the general six-character case. "ABCDEF" is valid
  // hex, but its profile would be 0xAB = 171, which known_profile refuses; "tunnel" is not hex at
  // all. Here the offered number is ignored in favour of 112, the number sdp_video_payload_type
  // also prefers for a fixed H.264 answer.
  if (fmtp && id.size() == 6 && sdp_equals_nocase(id, "ABCDEF")) {
    video_capability* cap = new_main_video(state, video_codec_h264);
    if (!cap) return;
    cap->max_bit_rate = view.bit_rate;
    cap->payload_type = 112;
    const h264_level_params level4{11, 0, 0, 0, 0};
    h264_formats_for_level(&level4, cap->formats, &cap->format_count);
    return;
  }
  if (fmtp && sdp_equals_nocase(id, "tunnel")) {
    video_capability* cap = new_main_video(state, video_codec_h264);
    if (!cap) return;
    cap->max_bit_rate = view.bit_rate;
    cap->payload_type = static_cast<uint8_t>(number);
    for (uint32_t p = 0; p < fmtp->picture_count; ++p) {
      const sdp_picture& picture = fmtp->pictures[p];
      add_format(cap, {picture.interval, picture.width, picture.height, 1, 1, 4, picture.interval,
                       video_macroblock_count(picture.width, picture.height)});
    }
    // 300 is the macroblock count of 320x240: 20 columns by 15 rows of 16x16.
    if (fmtp->picture_count == 0) add_format(cap, {1, 320, 240, 1, 1, 4, 1, 300});
    return;
  }
  // Used when there is no fmtp: Baseline at level 1.
  uint32_t profile = 66, level_idc = 10;
  if (!fmtp || id.size() == 6) {
    // In "42E01F" the profile is 0x42 = 66 and the level is 0x1F = 31, level 3.1; the middle two
    // digits are not read.
    if (fmtp && (!hex_byte(id.data(), &profile) || !hex_byte(id.data() + 4, &level_idc))) return;
    if (!known_profile(profile)) return;
    video_capability* cap = new_capability(view, video_codec_h264);
    if (!cap) return;
    h264_base(cap, profile, view.bit_rate, number, fmtp);
    const uint32_t level_index = sdp_h264_level_index(level_idc);
    // The peer's own size replaces the whole list the level would give, and only its first entry
    // is used.
    if (haivision.valid && haivision.count > 0) {
      const uint32_t width = haivision.widths[0], height = haivision.heights[0];
      sdp_log_info("Haivision interop parameters detected: using %ux%u", width, height);
      add_format(cap, {1, width, height, 0, 0, level_index, 1, video_macroblock_count(width, height)});
      return;
    }
    // The fmtp's limits go in beside the level and are zero without an fmtp. Its bit rate limit
    // takes effect here, not in cap->max_bit_rate.
    const h264_level_params params{level_index, fmtp ? fmtp->max_mbps : 0, fmtp ? fmtp->max_fs : 0, 0,
                                   fmtp ? fmtp->max_bit_rate : 0};
    h264_formats_for_level(&params, cap->formats, &cap->format_count);
    return;
  }
  // Ids of another length need a picture list, and only their first two digits, the profile, are
  // read. A non-empty id implies a non-null fmtp.
  if (id.size() >= 2 && fmtp->picture_count > 0) {
    if (!hex_byte(id.data(), &profile) || !known_profile(profile)) return;
    video_capability* cap = new_capability(view, video_codec_h264);
    if (!cap) return;
    h264_base(cap, profile, view.bit_rate, number, fmtp);
    for (uint32_t p = 0; p < fmtp->picture_count; ++p) {
      const sdp_picture& picture = fmtp->pictures[p];
      video_format format{picture.interval, picture.width, picture.height, pixel_aspect_cif_numerator,
                          pixel_aspect_cif_denominator, 0, 0, 0};
      bool fits = false;
      // Levels are tried upward and the loop stops at the first that can carry the picture, so the
      // intervals and macroblock count come from the lowest fitting level. An interval given in
      // the fmtp is kept.
      for (uint32_t level = 1; level < h264_level_index_count && !fits; ++level) {
        const h264_level_params params{level, 0, 0, 0, 0};
        uint32_t interval30 = 0, interval25 = 0, macroblocks = 0;
        if (!h264_check_format(&params, picture.width, picture.height, nullptr, &interval30, &interval25,
                               &macroblocks))
          continue;
        fits = true;
        if (format.picture_interval == 0) format.picture_interval = interval30;
        format.interval25 = interval25;
        format.frame_macroblocks = macroblocks;
        format.codec_word = 15;
      }
      // A picture too large for every level is still listed, with fixed values in place of the
      // computed ones.
      if (!fits) {
        if (format.picture_interval == 0) format.picture_interval = 2;
        format.interval25 = 1;
        format.codec_word = 1;
        format.frame_macroblocks = 20000;
      }
      add_format(cap, format);
    }
  }
}

}  // namespace

void sdp_parse_video_section(sdp_parse_state& state, const sdp_media_description& section) {
  video_role role = video_role::main;
  StreamAddress* entry = &state.addresses->entries[sip_stream_video];
  uint8_t* send = &state.directions->video_send;
  uint8_t* receive = &state.directions->video_receive;
  sdp_crypto_media key_media = sdp_crypto_video;
  if (section.content_kind == sdp_content_slides) {
    role = video_role::content;
    entry = &state.addresses->entries[sip_stream_content];
    send = &state.directions->content_send;
    receive = &state.directions->content_receive;
    key_media = sdp_crypto_content;
  } else if (section.content_kind != sdp_content_none && section.content_kind != sdp_content_main) {
    return;  // a speaker or alternative picture: not ours to show
  }
  // The first section of a role wins. The test comes before the labels are written, so a later
  // duplicate cannot replace them.
  if (entry->rtpPort != 0) return;
  if (section.content_kind == sdp_content_main) state.table->main_video_label = section.label;
  if (role == video_role::content) {
    state.table->content_label = section.label;
    if (state.appended) copy_string_bounded(state.appended->media_name, sizeof state.appended->media_name, "content");
  }
  sdp_parse_take_stream(state, section, entry, send, receive, true);
  sdp_parse_take_key(state, section, key_media);
  // Port 0 is a refused stream in SDP. Its address, directions and key have been handled by now,
  // but its formats must not become capabilities.
  if (section.port == 0) return;

  HaivisionParams haivision;
  haivision_params_init(&haivision);
  section_view view{state, section, role, sdp_parse_bit_rate(state, section)};
  // Capabilities are added in the order of the m= line. Each number goes to the first reader that
  // claims it, and unknown encodings are skipped.
  for (uint32_t i = 0; i < section.format_count; ++i) {
    const uint32_t number = section.formats[i];
    const sdp_rtpmap_entry* rtpmap = sdp_parse_rtpmap(section, number);
    const sdp_fmtp_entry* fmtp = sdp_parse_fmtp(section, number);
    if (read_h263(view, number, rtpmap, fmtp)) continue;
    if (read_h261(view, number, rtpmap, fmtp)) continue;
    // H.264 has no static payload number, so it is recognised only through an rtpmap.
    if (!encoding_equals_any(rtpmap, {"H264/90000", "H264/90000/1"})) continue;
    if (fmtp) {
      const char* information = sdp_info_find_media_information(state.info, "video");
      const char* marker = information ? std::strstr(information, "|h264dec") : nullptr;
      // The flag stays on the table after this section, while the parsed parameters last for the
      // rest of this loop and so also reach later H.264 numbers that have no fmtp.
      if (marker) {
        state.table->flags |= haivision_peer;
        parse_haivision_params(&haivision, marker);
      }
    }
    read_h264(view, number, fmtp, haivision);
  }
}
