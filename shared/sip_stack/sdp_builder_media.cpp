// shared/sip_stack/sdp_builder_media.cpp: the audio, video and content
// sections and the H.264 fmtp forms (see sdp_builder.h).
#include <algorithm>
#include <cstdint>

#include "shared/capability_set/mpeg4_audio_config.h"
#include "shared/capability_set/video_level.h"
#include "shared/misc/log_output.h"
#include "shared/sip_stack/sdp_builder.h"
#include "shared/sip_stack/sdp_builder_internal.h"

namespace {

// Dereferences the table unchecked. The payload number functions accept a null table, but the
// section and attribute writers that come through here need a real one.
bool has_flag(const sdp_media_lines* table, uint32_t flag) { return (table->flags & flag) != 0; }

// Clamps instead of truncating, so a rate too large for 32 bits is still written as a very high
// one rather than wrapping to a small number.
uint32_t saturate(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

// --- Audio --------------------------------------------------------------------------

// One G.729 variant goes out: the first of these the answer may carry.
constexpr uint32_t kG729Order[] = {audio_codec_g729, audio_codec_g729b, audio_codec_g729a,
                                   audio_codec_g729ab};

// Searches kG729Order itself, so the family test and the order of preference cannot drift apart
// when a variant is added there.
bool is_g729(uint32_t type) { return std::find(std::begin(kG729Order), std::end(kG729Order), type) != std::end(kG729Order); }

// Turns the stored rate index into the bit/s figure for the fmtp line. An index other than 0 or 1
// gives 0.
uint32_t g722_1_bit_rate(const audio_capability& cap) {
  switch (cap.area.g722_1.rate_index) {
    case 0: return 32000;
    case 1: return 24000;
    default: return 0;
  }
}
uint32_t siren14_bit_rate(const audio_capability& cap) {
  // The doubling flag is not applied: peers read these three rates.
  switch (cap.area.siren14.rate_index) {
    case 0: return 48000;
    case 1: return 32000;
    case 2: return 24000;
    default: return 0;
  }
}
// The flags are tested from the highest rate down, so a capability with both set is announced at
// 48000, and one with neither at 24000.
uint32_t g722_1c_bit_rate(const audio_capability& cap) {
  return cap.area.g722_1c.rate_48k ? 48000 : cap.area.g722_1c.rate_32k ? 32000 : 24000;
}
// Any index above 2 counts as 96000, so unlike the G.722.1 and Siren14 helpers this one has no 0
// result.
uint32_t aac_bit_rate(const audio_capability& cap) {
  switch (cap.area.aac.bit_rate_index) {
    case 0: return 48000;
    case 1: return 56000;
    case 2: return 64000;
    default: return 96000;
  }
}

// Writes the lines that explain one number of the m=audio line. The caller passes the same number
// it put on that line; if the two differed, the far end could not tie the codec to the payload. A
// codec with no case here gets no attribute lines.
void write_audio_attributes(sdp_writer* writer, const audio_capability& cap, uint32_t number,
                            const sdp_media_lines* table) {
  struct simple_map {
    uint32_t type;
    const char* encoding;
  };
  // These codecs need an rtpmap line only, so the loop returns as soon as one matches. G722 is
  // stated at 8000 although the codec samples at 16 kHz, because RTP fixed its clock rate at that
  // value; changing it to 16000 would break interworking.
  static constexpr simple_map kSimple[] = {{audio_codec_g711_mu, "PCMU/8000/1"},
                                           {audio_codec_g711_a, "PCMA/8000/1"},
                                           {audio_codec_g728, "G728/8000"},
                                           {audio_codec_g722, "G722/8000"},
                                           {audio_codec_g723_1, "G723/8000"}};
  for (const simple_map& entry : kSimple) {
    if (cap.codec_type != entry.type) continue;
    sdp_writer_printf(writer, "a=rtpmap:%u %s\r\n", number, entry.encoding);
    return;
  }
  if (is_g729(cap.codec_type)) {
    // Annex B (silence suppression) is the only difference between variants that reaches the fmtp
    // line: g729b and g729ab give annexb=yes, g729 and g729a give annexb=no. The A in the encoding
    // name follows the table flag, not the variant.
    const bool annex_b = cap.codec_type == audio_codec_g729b || cap.codec_type == audio_codec_g729ab;
    sdp_writer_printf(writer, "a=rtpmap:%u G729%s/8000\r\n", number,
                      has_flag(table, g729_annex_a_name) ? "A" : "");
    sdp_writer_printf(writer, "a=fmtp:%u annexb=%s\r\n", number, annex_b ? "yes" : "no");
    return;
  }
  switch (cap.codec_type) {
    case audio_codec_g722_1:
      sdp_writer_printf(writer, "a=rtpmap:%u G7221/16000\r\n", number);
      sdp_writer_printf(writer, "a=fmtp:%u bitrate=%u\r\n", number, g722_1_bit_rate(cap));
      return;
    case audio_codec_siren14:
      sdp_writer_printf(writer, "a=rtpmap:%u SIREN14/16000\r\n", number);
      sdp_writer_printf(writer, "a=fmtp:%u bitrate=%u\r\n", number, siren14_bit_rate(cap));
      return;
    case audio_codec_g722_1c:
      // Uses the same encoding name as G.722.1. Only the clock rate, 32000 here against 16000
      // there, tells a reader of the SDP which of the two codecs is meant.
      sdp_writer_printf(writer, "a=rtpmap:%u G7221/32000\r\n", number);
      sdp_writer_printf(writer, "a=fmtp:%u bitrate=%u\r\n", number, g722_1c_bit_rate(cap));
      return;
    case audio_codec_aac:
      // In the fixed form the parameters are constants and nothing but the payload number varies:
      // mode, object type and bit rate of the capability are not consulted. The return keeps the
      // MP4A-LATM lines below from being added for the same number.
      if (has_flag(table, fixed_h264_answer)) {
        sdp_writer_printf(writer, "a=rtpmap:%u mpeg4-generic/48000\r\n", number);
        sdp_writer_printf(writer,
                          "a=fmtp:%u profile-level-id=16;streamtype=5;config=11B0;mode=AAC-hbr;"
                          "sizeLength=13;indexLength=3;indexDeltaLength=3;constantDuration=480\r\n",
                          number);
        return;
      }
      if (cap.area.aac.aac_mode == aac_mode_ld)
        sdp_writer_printf(writer, "a=rtpmap:%u MP4A-LATM/90000\r\n", number);
      else if (cap.area.aac.aac_mode == aac_mode_lc)
        sdp_writer_printf(writer, "a=rtpmap:%u MP4A-LATM/32000\r\n", number);
      sdp_writer_printf(writer, "a=fmtp:%u profile-level-id=%u;object=%u;bitrate=%u\r\n", number,
                        mpeg4_audio_join_profile_level(cap.area.aac.profile_class, cap.area.aac.level),
                        cap.area.aac.object_type, aac_bit_rate(cap));
      return;
    default:
      return;
  }
}

// --- Video --------------------------------------------------------------------------

struct named_size {
  uint32_t width;
  uint32_t height;
  const char* name;
};
constexpr named_size kCif4 = {704, 576, "CIF4"};
constexpr named_size kCif = {352, 288, "CIF"};
constexpr named_size kQcif = {176, 144, "QCIF"};
constexpr named_size kSqcif = {128, 96, "SQCIF"};
constexpr named_size kStandardSizes[] = {kCif4, kCif, kQcif, kSqcif};

bool is_size(const video_format& format, const named_size& size) {
  return format.width == size.width && format.height == size.height;
}

// Returns a pointer into kStandardSizes, or null for any other size. Callers recognise 704x576 by
// comparing that pointer with the address of the first element, so CIF4 must stay first in the
// array.
const named_size* standard_size(const video_format& format) {
  for (const named_size& size : kStandardSizes)
    if (is_size(format, size)) return &size;
  return nullptr;
}

// "a=fmtp:N" and " NAME=i" / ";NAME=i" for the formats `pass` picks, CR LF.
struct size_list {
  sdp_writer* writer;
  // Selects the separator: a space before the first entry and a semicolon before later ones, as in
  // "a=fmtp:34 CIF=1;QCIF=2". Code that writes an entry without add() has to clear this itself.
  bool first = true;
  void add(const char* name, uint32_t interval) {
    sdp_writer_printf(writer, "%s%s=%u", first ? " " : ";", name, interval);
    first = false;
  }
};

void write_h263_video_fmtp(sdp_writer* writer, const video_capability& cap, uint32_t number,
                           const sdp_media_lines* table) {
  sdp_writer_printf(writer, "a=fmtp:%u", number);
  size_list list{writer};
  const uint32_t count = video_capability_format_count(&cap);
  // One pass per size, largest first, as peers expect the list ordered.
  for (const named_size& size : kStandardSizes) {
    // Compares addresses, which works because the loop variable is a reference into the array. A
    // by-value loop variable, or a comparison with &kCif4, would never match, and no_cif4 would
    // then have no effect.
    if (&size == &kStandardSizes[0] && has_flag(table, no_cif4)) continue;
    // Walks all formats for each size, so the output order comes from kStandardSizes and not from
    // the capability. Formats stored as QCIF then CIF still come out as CIF, QCIF. Sizes outside
    // the array are left out.
    for (uint32_t i = 0; i < count; ++i)
      if (is_size(cap.formats[i], size)) list.add(size.name, cap.formats[i].picture_interval);
  }
  sdp_writer_printf(writer, "\r\n");
}

void write_h261_fmtp(sdp_writer* writer, const video_capability& cap, uint32_t number) {
  sdp_writer_printf(writer, "a=fmtp:%u", number);
  size_list list{writer};
  const uint32_t count = video_capability_format_count(&cap);
  for (uint32_t i = 0; i < count; ++i) {
    const named_size* size = standard_size(cap.formats[i]);
    // CIF4 is dropped here whatever the table says, since H.261 defines only CIF and QCIF as its
    // video formats. The entries keep the capability's own order, unlike the H.263 list.
    if (size && size != &kStandardSizes[0]) list.add(size->name, cap.formats[i].picture_interval);
  }
  sdp_writer_printf(writer, "\r\n");
}

// Shared by H.263 and H.264 when tunnel_forms is set. The profile-level-id field comes first, so
// each later entry can start with a semicolon and no size_list is needed. A 1280x720 format with
// picture interval 1 becomes ";CUSTOM=1280,720,1".
void write_tunnel_fmtp(sdp_writer* writer, const video_capability& cap, uint32_t number) {
  sdp_writer_printf(writer, "a=fmtp:%u profile-level-id=tunnel", number);
  const uint32_t count = video_capability_format_count(&cap);
  for (uint32_t i = 0; i < count; ++i) {
    const video_format& format = cap.formats[i];
    const named_size* size = standard_size(format);
    if (size)  // 704x576 is written as CIF in this form
      sdp_writer_printf(writer, ";%s=%u", size == &kStandardSizes[0] ? "CIF" : size->name,
                        format.picture_interval);
    else
      sdp_writer_printf(writer, ";CUSTOM=%u,%u,%u", format.width, format.height,
                        format.picture_interval);
  }
  sdp_writer_printf(writer, "\r\n");
}

void write_content_h263_fmtp(sdp_writer* writer, const video_capability& cap, uint32_t number) {
  sdp_writer_printf(writer, "a=fmtp:%u", number);
  size_list list{writer};
  const uint32_t count = video_capability_format_count(&cap);
  for (uint32_t i = 0; i < count; ++i) {
    const video_format& format = cap.formats[i];
    // Standard sizes go out by name and other sizes as CUSTOM with width, height and interval. A
    // format with a zero width or height is skipped, as it describes no picture.
    if (const named_size* size = standard_size(format)) {
      list.add(size->name, format.picture_interval);
    } else if (format.width && format.height) {
      // Bypasses size_list::add because a CUSTOM entry has three values, so it picks the separator
      // from the same flag and clears it afterwards. Without that, a following entry would be
      // preceded by a space instead of a semicolon.
      sdp_writer_printf(writer, "%sCUSTOM=%u,%u,%u", list.first ? " " : ";", format.width,
                        format.height, format.picture_interval);
      list.first = false;
    }
  }
  sdp_writer_printf(writer, "\r\n");
}

// States one format only, the most demanding one, as a level plus the amounts by which the needs
// exceed that level. A receiver takes the level's own limits for any parameter that is not
// written.
void write_h264_standard_fmtp(sdp_writer* writer, const video_capability& cap, uint32_t number,
                              bool video_line) {
  const video_format empty{};
  // sdp_h264_best_format returns 0 for an empty list too, so the count is checked first. Without
  // formats the all-zero one is used, and the line is still written.
  const video_format& format =
      video_capability_format_count(&cap) ? cap.formats[sdp_h264_best_format(&cap)] : empty;
  const uint32_t level = sdp_h264_format_level(&cap, &format);
  uint32_t max_fs = 0, max_mbps = 0, max_br = 0;
  (void)h264_level_limits(level, &max_fs, &max_mbps, &max_br);
  const sdp_h264_needs needs = sdp_h264_format_limits(&cap, &format);
  // Profile and level are written in hex: Baseline 66 is 42 and level_idc 31 is 1f, which gives
  // 42e01f. The middle byte is the constant e0.
  sdp_writer_printf(writer, "a=fmtp:%u profile-level-id=%02xe0%02x", number, sdp_h264_profile_idc(&cap),
                    sdp_h264_level_idc(level));
  // Each parameter is written only where the need is above the limit of the stated level, because
  // these parameters can raise a level's limits but not lower them. The bit rate is compared in
  // bit/s and written in units of 1000 bit/s, so 1920000 becomes max-br=1920.
  if (needs.max_mbps > max_mbps) sdp_writer_printf(writer, ";max-mbps=%u", needs.max_mbps);
  if (needs.max_fs > max_fs) sdp_writer_printf(writer, ";max-fs=%u", needs.max_fs);
  if (needs.bit_rate > max_br) sdp_writer_printf(writer, ";max-br=%u", needs.bit_rate / 1000);
  const uint32_t max_smbps = cap.area.h264.max_smbps;
  // The static-picture rate is worth stating only when it beats both the rate already announced
  // and the level's own limit. The content section passes false for video_line and so never writes
  // it.
  if (video_line && max_smbps > needs.max_mbps && max_smbps > max_mbps)
    sdp_writer_printf(writer, ";max-smbps=%u", max_smbps);
  sdp_writer_printf(writer, "\r\n");
}

void write_video_attributes(const sdp_section_context& context, const video_capability& cap) {
  sdp_writer* writer = context.writer;
  const sdp_media_lines* table = context.table;
  // Outside the fixed H.264 form the attribute lines carry the number
  // computed without the table.
  const uint32_t number = sdp_video_payload_type(&cap, nullptr);
  switch (cap.codec_type) {
    case video_codec_h264: {
      // Tested before tunnel_forms, so the fixed form wins when both flags are set. Its fmtp line
      // is constant apart from the payload number; the capability's formats and bit rate do not
      // enter it.
      if (has_flag(table, fixed_h264_answer)) {
        const uint32_t fixed = sdp_video_payload_type(&cap, table);
        sdp_writer_printf(writer, "a=rtpmap:%u H264/90000\r\n", fixed);
        sdp_writer_printf(writer,
                          "a=fmtp:%u profile-level-id=ABCDEF;sprop-parameter-sets="
                          "Z0IAKAoWUgDwBDyA,aGFDjyA=;packetization-mode=1\r\n",
                          fixed);
        return;
      }
      sdp_writer_printf(writer, "a=rtpmap:%u H264/90000\r\n", number);
      if (has_flag(table, tunnel_forms))
        write_tunnel_fmtp(writer, cap, number);
      else
        write_h264_standard_fmtp(writer, cap, number, true);
      return;
    }
    case video_codec_h263:
      sdp_writer_printf(writer, "a=rtpmap:%u %s\r\n", number,
                        (cap.area.h263.options & h263_option_plus) ? "H263-1998/90000" : "H263/90000");
      if (has_flag(table, tunnel_forms))
        write_tunnel_fmtp(writer, cap, number);
      else
        write_h263_video_fmtp(writer, cap, number, table);
      return;
    case video_codec_h261:
      sdp_writer_printf(writer, "a=rtpmap:%u H261/90000\r\n", number);
      write_h261_fmtp(writer, cap, number);
      return;
    default:
      return;
  }
}

}  // namespace

// --- H.264 levels ---------------------------------------------------------------------

sdp_h264_needs sdp_h264_format_limits(const video_capability* cap, const video_format* format) {
  // Takes the larger of the stored macroblock count and the one computed from the size, so a
  // format that fills in only one of them still gets a usable figure.
  const uint32_t max_fs = std::max(format->frame_macroblocks,
                                   video_macroblock_count(format->width, format->height));
  // The intervals are divisors of the 25 and 30 Hz picture rates. A zero counts as 1, which avoids
  // dividing by zero and assumes the full rate.
  const uint64_t interval25 = format->interval25 ? format->interval25 : 1;
  const uint64_t interval30 = format->picture_interval ? format->picture_interval : 1;
  // The faster of the two rates decides. With 3600 macroblocks, interval25 2 and picture_interval
  // 1, the values are 45000 and 108000, so 108000 is returned. The products are formed in 64 bits
  // because a 32-bit count times 30 can overflow.
  const uint64_t mbps = std::max(uint64_t{max_fs} * 25 / interval25, uint64_t{max_fs} * 30 / interval30);
  return {max_fs, saturate(mbps), cap->max_bit_rate};
}

uint32_t sdp_h264_format_level(const video_capability* cap, const video_format* format) {
  return h264_level_for_format(format->width, format->height, cap->max_bit_rate,
                               format->picture_interval, format->interval25,
                               format->frame_macroblocks, false);
}

// One pass that keeps the best format so far. An empty list gives 0, which is not a valid index
// then, so callers must check the count before using the result.
uint32_t sdp_h264_best_format(const video_capability* cap) {
  uint32_t best = 0;
  uint32_t best_level = 1;
  sdp_h264_needs best_needs{0, 0, 0};
  const uint32_t count = video_capability_format_count(cap);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t level = sdp_h264_format_level(cap, &cap->formats[i]);
    const sdp_h264_needs needs = sdp_h264_format_limits(cap, &cap->formats[i]);
    // Scores one need against the best so far: 2 for larger, 1 for equal, 0 for smaller.
    auto points = [](uint32_t value, uint32_t best_value) {
      return value > best_value ? 2 : value == best_value ? 1 : 0;
    };
    const int score = points(needs.max_fs, best_needs.max_fs) +
                      points(needs.max_mbps, best_needs.max_mbps) +
                      points(needs.bit_rate, best_needs.bit_rate);
    // At equal level a total of 4 is required out of three comparisons. An identical format scores
    // 3 and so leaves the earlier one in place. The bit rate belongs to the capability and ties
    // between its formats, so a later one must be larger in frame size or macroblock rate and no
    // smaller in the other.
    if (level > best_level || (level == best_level && score >= 4)) {
      best = i;
      best_level = level;
      best_needs = needs;
    }
  }
  return best;
}

// Extended is tested before Main, so a capability with both flags is announced as 88.
uint32_t sdp_h264_profile_idc(const video_capability* cap) {
  if (cap->area.h264.extended) return 88;
  if (cap->area.h264.main) return 77;
  return 66;
}

// Indexes 0 and 1 both give 10, so the index is not simply the position of a level in the
// standard's list. An index past the table gives the top entry, 51, instead of reading beyond it.
uint32_t sdp_h264_level_idc(uint32_t level_index) {
  static constexpr uint32_t kLevelIdc[h264_level_index_count] = {10, 10, 11, 12, 13, 20, 21, 22,
                                                                 30, 31, 32, 40, 41, 42, 50, 51};
  return level_index < h264_level_index_count ? kLevelIdc[level_index] : 51;
}

// --- Sections ---------------------------------------------------------------------------

void sdp_write_audio_media(const sdp_section_context& context, const sdp_caps& offered,
                           uint16_t port, bool telephone_event) {
  sdp_log_trace("Building SDP with %u audio capabilities",
          static_cast<uint32_t>(offered.audio.size()));
  // Holds pointers into `offered`, which must stay unchanged until the section is done. Both the
  // number list and the attribute lines are produced from this one selection, so they cannot
  // disagree on which codecs are present or in what order.
  std::vector<const audio_capability*> written;
  // Of the G.729 family the first variant in kG729Order that may go out.
  uint32_t g729_choice = audio_codec_none;
  // The outer loop runs over the preference order, so the position in the capability set does not
  // matter. If the remote set shares g729ab and g729a, g729a is chosen even when g729ab is listed
  // first. In an offer the remote set is null and every offered variant qualifies.
  for (uint32_t type : kG729Order) {
    for (const audio_capability& cap : offered.audio)
      if (cap.codec_type == type && sdp_audio_cap_in_set(&cap, context.remote)) g729_choice = type;
    if (g729_choice != audio_codec_none) break;
  }
  for (const audio_capability& cap : offered.audio) {
    if (!sdp_audio_cap_in_set(&cap, context.remote)) continue;
    if (is_g729(cap.codec_type) && cap.codec_type != g729_choice) continue;
    // Once the chosen variant is taken, the choice goes back to none. No G.729 type equals that
    // value, so the test above rejects a second capability of the same variant. The reset has to
    // come after that test.
    if (is_g729(cap.codec_type)) g729_choice = audio_codec_none;  // one line only
    written.push_back(&cap);
  }
  sdp_writer* writer = context.writer;
  sdp_writer_printf(writer, "m=audio %u %s", port, sdp_section_transport(context, sdp_crypto_audio));
  for (const audio_capability* cap : written)
    sdp_writer_printf(writer, " %u", sdp_audio_payload_type(cap, context.table));
  // The telephone-event number comes from the table and not from the capability set, so it is
  // added separately, after the codecs, and described by its own rtpmap and fmtp lines below.
  if (telephone_event) sdp_writer_printf(writer, " %u", context.table->telephone_event_payload);
  sdp_writer_printf(writer, "\r\n");
  for (const audio_capability* cap : written)
    write_audio_attributes(writer, *cap, sdp_audio_payload_type(cap, context.table), context.table);
  if (telephone_event) {
    sdp_writer_printf(writer, "a=rtpmap:%u telephone-event/8000\r\n", context.table->telephone_event_payload);
    sdp_writer_printf(writer, "a=fmtp:%u 0-15\r\n", context.table->telephone_event_payload);
  }
  sdp_write_key_and_direction(context, sdp_crypto_audio);
}

void sdp_write_video_media(const sdp_section_context& context, const sdp_caps& offered,
                           uint16_t port) {
  sdp_log_trace("Building SDP with %u video capabilities",
          static_cast<uint32_t>(offered.video.size()));
  const sdp_media_lines* table = context.table;
  sdp_writer* writer = context.writer;
  std::vector<const video_capability*> written;
  for (const video_capability& cap : offered.video)
    if (sdp_video_cap_in_set(&cap, context.remote)) written.push_back(&cap);
  sdp_writer_printf(writer, "m=video %u %s", port, sdp_section_transport(context, sdp_crypto_video));
  for (const video_capability* cap : written)
    sdp_writer_printf(writer, " %u", sdp_video_payload_type(cap, table));
  sdp_writer_printf(writer, "\r\n");
  // TIAS is in bit/s and AS in kbit/s, hence the division. A receive rate of 4000000 is capped and
  // written as b=AS:1920, while 768000 gives b=AS:768. With session_bandwidth_ct set, and no fixed
  // form, the section carries no bandwidth line.
  if (has_flag(table, fixed_h264_answer))
    sdp_writer_printf(writer, "b=TIAS:4000000\r\n");
  else if (!has_flag(table, session_bandwidth_ct))
    sdp_writer_printf(writer, "b=AS:%u\r\n",
                      std::min(context.receive_bandwidth, sdp_max_announced_bandwidth) / 1000);
  for (const video_capability* cap : written) write_video_attributes(context, *cap);
  sdp_write_key_and_direction(context, sdp_crypto_video);
  // Over the tunnel no content or label attributes are written.
  if (table->main_video_label != 0 && !has_flag(table, tunnel_forms)) {
    sdp_writer_printf(writer, "a=content:main\r\n");
    sdp_writer_printf(writer, "a=label:%u\r\n", table->main_video_label);
  }
}

void sdp_write_extended_video_media(const sdp_section_context& context, const sdp_caps& offered,
                                    uint16_t port) {
  sdp_log_trace("Building SDP with %u extended video capabilities",
          static_cast<uint32_t>(offered.extended.size()));
  const sdp_media_lines* table = context.table;
  sdp_writer* writer = context.writer;
  const bool tunnel = has_flag(table, tunnel_forms);
  std::vector<const extended_video_capability*> written;
  for (const extended_video_capability& cap : offered.extended)
    if (sdp_extended_video_cap_in_set(&cap, context.remote)) written.push_back(&cap);
  // With tunnel_forms both the media name and the encoding names change: "content" replaces
  // "video", and C239-264 or C239-263 replaces the usual codec name. The numbers come from the
  // extended video function, which takes no table, so peer flags do not alter them.
  sdp_writer_printf(writer, "m=%s %u %s", tunnel ? "content" : "video", port,
                    sdp_section_transport(context, sdp_crypto_content));
  for (const extended_video_capability* cap : written)
    sdp_writer_printf(writer, " %u", sdp_extended_video_payload_type(cap));
  sdp_writer_printf(writer, "\r\n");
  for (const extended_video_capability* cap : written) {
    const uint32_t number = sdp_extended_video_payload_type(cap);
    if (cap->video.codec_type == video_codec_h264) {
      sdp_writer_printf(writer, "a=rtpmap:%u %s\r\n", number, tunnel ? "C239-264/90000" : "H264/90000");
      // Unlike the main video section, content keeps the standard H.264 fmtp even over the tunnel;
      // only the rtpmap name differs there.
      write_h264_standard_fmtp(writer, cap->video, number, false);
    } else if (cap->video.codec_type == video_codec_h263) {
      const char* encoding = tunnel ? "C239-263/90000"
                             : (cap->video.area.h263.options & h263_option_plus) ? "H263-1998/90000"
                                                                                 : "H263/90000";
      sdp_writer_printf(writer, "a=rtpmap:%u %s\r\n", number, encoding);
      write_content_h263_fmtp(writer, cap->video, number);
    }
  }
  sdp_write_key_and_direction(context, sdp_crypto_content);
  if (!tunnel) {
    sdp_writer_printf(writer, "a=content:slides\r\n");
    sdp_writer_printf(writer, "a=label:%u\r\n", table->content_label);
  }
}
