// shared/sip_stack/sdp_info_media.cpp: sdp_info_parse_media, the reader of one
// media section (see sdp_info.h). Attribute names compare without case over
// their own length; every number from the peer is range-checked.
#include <cstring>
#include <string_view>

#include "shared/misc/base64.h"
#include "shared/sip_stack/sdp_info.h"
#include "shared/sip_stack/sdp_info_internal.h"

namespace {

// Fills one sdp_media_description from the n-th m= item and the items after it, up to the next m=.
// sdp_info_parse_media resets the counts and single values, reads the m= line, then hands each a=,
// b= and c= item to its reader, which writes straight into the record. read_bounded leaves its
// target alone when it refuses a number, so the value from the reset survives bad input and the
// rest of the section is still read. Array entries are meaningful only below their counts, because
// the reset does not clear the arrays.
sdp_reject_stats& rejects() { return sdp_reject_counters(); }

// Cuts text to size - 1 characters and adds the NUL. size must be at least 1, because size - 1
// would wrap at 0.
void copy_bounded(char* destination, size_t size, std::string_view text) {
  const size_t length = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(destination, text.data(), length);
  destination[length] = '\0';
}

// A number the record keeps; a value past `max` is refused and counted.
bool read_bounded(std::string_view& text, uint64_t max, uint32_t* value_out,
                  std::atomic<uint32_t>& counter, const char* what) {
  const std::string_view start = text;
  switch (sdp_read_decimal(text, max, value_out)) {
    case sdp_number::ok:
      return true;
    case sdp_number::too_large:
      sdp_refuse(counter, what, start);
      return false;
    case sdp_number::absent:
      return false;
  }
  return false;
}

struct keyword {
  std::string_view word;
  uint32_t value;
};
constexpr keyword kMediaKinds[] = {{"audio", sdp_media_audio},
                                   {"video", sdp_media_video},
                                   {"data", sdp_media_data},
                                   {"application", sdp_media_application},
                                   {"content", sdp_media_content}};
// Matched by prefix in table order, so "slides" has to stand before "sl"; the other way round
// "slides" would be read as sdp_content_sl.
constexpr keyword kContentKinds[] = {{"slides", sdp_content_slides}, {"speaker", sdp_content_speaker},
                                     {"sl", sdp_content_sl},         {"main", sdp_content_main},
                                     {"alt", sdp_content_alt}};
constexpr keyword kSetupKinds[] = {{"active", sdp_setup_active},
                                   {"passive", sdp_setup_passive},
                                   {"actpass", sdp_setup_actpass},
                                   {"holdconn", sdp_setup_holdconn}};
// Bit 0x2 means the peer sends and bit 0x1 that it receives; read_attribute takes the two apart.
constexpr keyword kDirectionWords[] = {
    {"sendrecv", 0x3}, {"sendonly", 0x2}, {"recvonly", 0x1}, {"inactive", 0x0}};
constexpr keyword kSuites[] = {
    {"AES_CM_128_HMAC_SHA1_80", sdp_crypto_suite_aes_cm_128_hmac_sha1_80},
    {"AES_CM_128_HMAC_SHA1_32", sdp_crypto_suite_aes_cm_128_hmac_sha1_32},
    {"F8_128_HMAC_SHA1_80", sdp_crypto_suite_f8_128_hmac_sha1_80}};

// The first keyword `text` begins with (case-insensitive), or null.
template <size_t N>
const keyword* match_prefix(const keyword (&table)[N], std::string_view text) {
  for (const keyword& entry : table)
    if (sdp_starts_with_nocase(text, entry.word)) return &entry;
  return nullptr;
}

// --- m= ---------------------------------------------------------------------

constexpr uint32_t kMediaLineTokens = 3 + sdp_max_formats;

void read_media_line(sdp_media_description* description, std::string_view value) {
  std::string_view tokens[kMediaLineTokens];
  uint32_t count = 0;
  std::string_view rest = value;
  for (std::string_view token = sdp_next_token(rest, " "); !token.empty();
       token = sdp_next_token(rest, " ")) {
    // There is room for 3 + 25 tokens. The first one beyond that is counted once and the rest of
    // the line is not read, which also keeps the format loop below within its 25 entries.
    if (count == kMediaLineTokens) {
      sdp_refuse(rejects().entry_dropped, "m= format past 25", token);
      break;
    }
    tokens[count++] = token;
  }
  if (count < 4) return;
  description->media_kind = sdp_media_other;
  for (const keyword& kind : kMediaKinds)
    if (sdp_equals_nocase(tokens[0], kind.word)) description->media_kind = kind.value;
  // "port" or "port/count" (RFC 4566); anything else leaves the port 0, which
  // disables the section.
  std::string_view port_text = tokens[1];
  uint32_t port = 0;
  // "5004" and "5004/2" both give 5004; "5004x" and "70000" are refused and the port stays 0.
  if (sdp_read_decimal(port_text, 65535, &port) == sdp_number::ok &&
      (port_text.empty() || port_text[0] == '/'))
    description->port = static_cast<uint16_t>(port);
  else
    sdp_refuse(rejects().port_refused, "m= port", tokens[1]);
  for (uint32_t i = 3; i < count; ++i) {
    uint32_t payload = 0;
    if (sdp_payload_number(tokens[i], &payload))
      description->formats[description->format_count++] = payload;
    else if (tokens[i].find_first_not_of("0123456789") == std::string_view::npos)
      sdp_refuse(rejects().payload_refused, "m= payload number", tokens[i]);
  }
}

// --- a=rtpmap, a=fmtp ----------------------------------------------------------

void read_rtpmap(sdp_media_description* description, std::string_view rest) {
  if (description->rtpmap_count >= sdp_max_rtpmaps) {
    sdp_refuse(rejects().entry_dropped, "rtpmap past 25", rest);
    return;
  }
  const std::string_view number = sdp_next_token(rest, " ");
  const std::string_view encoding = sdp_next_token(rest, " ");
  uint32_t payload = 0;
  if (!sdp_payload_number(number, &payload)) {
    sdp_refuse(rejects().payload_refused, "rtpmap payload number", number);
    return;
  }
  // A name of 32 characters or more is left out rather than cut, so a stored name is complete. The
  // slot is claimed only after this last check, which keeps the entries free of gaps.
  if (encoding.empty() || encoding.size() >= sdp_encoding_bytes) return;
  sdp_rtpmap_entry& entry = description->rtpmaps[description->rtpmap_count++];
  entry.payload_type = static_cast<uint8_t>(payload);
  copy_bounded(entry.encoding, sizeof entry.encoding, encoding);
}

struct picture_name {
  std::string_view prefix;  // "CIF=" and the like, "=" included
  uint32_t width;
  uint32_t height;
};
// QCIF, SQCIF and CIF4 before CIF only for readability: matching is by prefix
// at the token's start, so "QCIF=" never reads as "CIF=".
constexpr picture_name kPictureNames[] = {{"CIF=", 352, 288},
                                          {"QCIF=", 176, 144},
                                          {"CIF4=", 704, 576},
                                          {"SQCIF=", 128, 96}};

void add_picture(sdp_fmtp_entry& entry, sdp_picture picture, std::string_view token) {
  if (entry.picture_count >= sdp_max_pictures) {
    sdp_refuse(rejects().entry_dropped, "fmtp picture past 8", token);
    return;
  }
  // The slot is written either way; only a usable interval counts it.
  entry.pictures[entry.picture_count] = picture;
  // With "CIF=40;QCIF=2" the CIF picture goes into slot 0 uncounted, because 40 is above 32, and
  // QCIF then overwrites it, leaving picture_count at 1.
  if (picture.interval >= 1 && picture.interval <= 32) ++entry.picture_count;
}

// "CUSTOM=w,h,i"; a zero width or height gets interval 0.
sdp_picture read_custom(std::string_view values) {
  // Numbers not reached stay 0, so "640,480" gives interval 0 and add_picture does not count it,
  // while "640,480,2" gives a usable picture.
  uint32_t numbers[3] = {0, 0, 0};
  for (uint32_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (values.empty() || values[0] != ',') break;
      values.remove_prefix(1);
    }
    if (sdp_read_decimal(values, UINT32_MAX, &numbers[i]) != sdp_number::ok) break;
  }
  if (numbers[0] == 0 || numbers[1] == 0) numbers[2] = 0;
  return {numbers[0], numbers[1], numbers[2]};
}

// The value after `name=` when the token is exactly that parameter.
bool parameter_value(std::string_view token, std::string_view name_with_equals,
                     std::string_view* value_out) {
  // The name carries its "=" or ":", so a longer name with the same beginning does not match:
  // "rtcp-fb:" is not "rtcp:". The value may be empty, and callers have to deal with that.
  if (!sdp_starts_with_nocase(token, name_with_equals)) return false;
  *value_out = token.substr(name_with_equals.size());
  return true;
}

// Handles one parameter and returns at the first name that matches; an unknown token changes
// nothing. Profile, object and the limits keep the first usable value, because they are written
// only while the field still has its "not given" value.
void read_fmtp_token(sdp_fmtp_entry& entry, std::string_view token) {
  std::string_view value;
  for (const picture_name& name : kPictureNames) {
    if (!parameter_value(token, name.prefix, &value)) continue;
    uint32_t interval = 0;
    if (sdp_read_decimal(value, UINT32_MAX, &interval) != sdp_number::ok) interval = 0;
    add_picture(entry, {name.width, name.height, interval}, token);
    return;
  }
  if (parameter_value(token, "CUSTOM=", &value)) {
    add_picture(entry, read_custom(value), token);
    return;
  }
  // Searched for anywhere in the token, not just at its start, and it overwrites:
  // "bitrate=64000;MaxBR=640" ends with 640, and so does the reverse order, since bitrate= only
  // fills a field still at 0.
  const size_t max_br = sdp_find_nocase(token, "MaxBR=");
  if (max_br != std::string_view::npos) {
    value = token.substr(max_br + 6);
    (void)read_bounded(value, UINT32_MAX, &entry.max_bit_rate, rejects().number_refused, "MaxBR");
    return;
  }
  uint32_t number = 0;
  if (parameter_value(token, "bitrate=", &value)) {
    if (entry.max_bit_rate == 0 &&
        read_bounded(value, UINT32_MAX, &number, rejects().number_refused, "bitrate"))
      entry.max_bit_rate = number;
    return;
  }
  if (parameter_value(token, "profile-level-id=", &value)) {
    if (entry.profile_level_id_length != 0 || value.empty()) return;
    // The length is limited to the eight characters that fit, so profile_level_id_length agrees
    // with the stored text: "42e01f" gives 6.
    const size_t length = value.size() < sdp_profile_level_id_bytes - 1
                              ? value.size()
                              : sdp_profile_level_id_bytes - 1;
    copy_bounded(entry.profile_level_id, sizeof entry.profile_level_id, value.substr(0, length));
    entry.profile_level_id_length = static_cast<uint32_t>(length);
    return;
  }
  if (parameter_value(token, "object=", &value)) {
    // The largest value accepted is 254, so a number from the peer cannot be mistaken for
    // sdp_no_object.
    if (entry.object == sdp_no_object &&
        read_bounded(value, sdp_no_object - 1, &number, rejects().number_refused, "object"))
      entry.object = static_cast<uint8_t>(number);
    return;
  }
  struct limit {
    std::string_view name;
    uint32_t sdp_fmtp_entry::*field;
  };
  static constexpr limit kLimits[] = {{"max-mbps=", &sdp_fmtp_entry::max_mbps},
                                      {"max-smbps=", &sdp_fmtp_entry::max_smbps},
                                      {"max-fs=", &sdp_fmtp_entry::max_fs}};
  for (const limit& item : kLimits) {
    if (!parameter_value(token, item.name, &value)) continue;
    // 0 means not given, so in "max-fs=0;max-fs=3600" the second value is still taken.
    if (entry.*item.field == 0 &&
        read_bounded(value, UINT32_MAX, &number, rejects().number_refused, "fmtp limit"))
      entry.*item.field = number;
    return;
  }
  if (parameter_value(token, "annexb=", &value) && sdp_starts_with_nocase(value, "no"))
    entry.annexb = 0;
}

void read_fmtp(sdp_media_description* description, std::string_view rest) {
  if (description->fmtp_count >= sdp_max_fmtps) {
    sdp_refuse(rejects().entry_dropped, "fmtp past 25", rest);
    return;
  }
  constexpr std::string_view kSeparators = " ;/";
  // tokens is a second view over the same text: it is consumed piece by piece while rest stays
  // whole for entry.text, payload number included.
  std::string_view tokens = rest;
  const std::string_view number = sdp_next_token(tokens, kSeparators);
  uint32_t payload = 0;
  if (!sdp_payload_number(number, &payload)) {
    sdp_refuse(rejects().payload_refused, "fmtp payload number", number);
    return;
  }
  sdp_fmtp_entry& entry = description->fmtps[description->fmtp_count++];
  // The slot may hold data from an earlier section, so it is cleared. The token reader takes 0 as
  // not given, but object and annexb need other defaults.
  entry = sdp_fmtp_entry{};
  entry.object = sdp_no_object;
  entry.annexb = 1;
  entry.payload_type = static_cast<uint8_t>(payload);
  copy_bounded(entry.text, sizeof entry.text, rest);
  // The whole value is read, not its stored 64 characters: peers put
  // profile-level-id behind a long sprop-parameter-sets.
  for (std::string_view token = sdp_next_token(tokens, kSeparators); !token.empty();
       token = sdp_next_token(tokens, kSeparators))
    read_fmtp_token(entry, token);
}

// --- a=crypto ---------------------------------------------------------------------

constexpr size_t kInlineKeyCharacters = 40;  // Base64 of 16 key and 14 salt bytes

// Walks the "|" fields behind the key. For "|2^20|1:4" the first pass sets lifetime_exponent to 20
// and the second sets mki_value to 1 and mki_length to 4. The loop ends at the first character
// that is not "|", such as a blank before further parameters.
void read_crypto_parameters(sdp_crypto_line& line, std::string_view rest) {
  while (!rest.empty() && rest[0] == '|') {
    rest.remove_prefix(1);
    uint32_t first = 0;
    // Tested before the digit case, which would otherwise take the 2 as a plain number.
    if (sdp_starts_with_nocase(rest, "2^")) {
      rest.remove_prefix(2);
      if (read_bounded(rest, 64, &first, rejects().crypto_refused, "crypto lifetime"))
        line.lifetime_exponent = static_cast<uint8_t>(first);
      continue;
    }
    if (rest.empty() || rest[0] < '0' || rest[0] > '9') break;
    // The digits are consumed even when refused, so continue still moves forward: the loop goes on
    // at a following "|" and ends on anything else.
    if (!read_bounded(rest, UINT32_MAX, &first, rejects().crypto_refused, "crypto MKI")) continue;
    if (rest.empty() || rest[0] != ':') continue;  // a decimal lifetime: not kept
    rest.remove_prefix(1);
    uint32_t length = 0;
    // Both parts must be non-zero, because mki_length 0 in the record says there is no MKI. The
    // limit of 128 lets the length fit its uint8_t.
    if (read_bounded(rest, 128, &length, rejects().crypto_refused, "crypto MKI length") &&
        first != 0 && length != 0) {
      line.mki_value = first;
      line.mki_length = static_cast<uint8_t>(length);
    }
  }
}

void read_crypto_key(sdp_crypto_line& line, std::string_view rest) {
  rest = sdp_skip_blanks(rest);
  if (!sdp_starts_with_nocase(rest, "inline:")) {
    sdp_refuse(rejects().crypto_refused, "crypto without inline key", rest);
    return;
  }
  rest.remove_prefix(7);
  const size_t key_end = rest.find_first_of("| \t");
  const std::string_view key_text = rest.substr(0, key_end);
  uint8_t decoded[30];
  // Thirty bytes make exactly 40 Base64 characters with no padding. The decoded count is checked
  // too, since 40 characters that include padding stand for fewer bytes.
  if (key_text.size() != kInlineKeyCharacters ||
      base64_decode(decoded, sizeof decoded, key_text.data(), key_text.size()) != 30) {
    sdp_refuse(rejects().crypto_refused, "crypto inline key", key_text);
    return;
  }
  std::memcpy(line.key, decoded, 16);
  std::memcpy(line.salt, decoded + 16, 14);
  // Set only after key and salt are both in place. Parameters refused afterwards do not clear it,
  // so the key is kept even when its lifetime or MKI is dropped.
  line.key_present = 1;
  read_crypto_parameters(line, rest.substr(key_text.size()));
}

void read_crypto(sdp_media_description* description, std::string_view rest) {
  if (description->crypto_count >= sdp_max_crypto_lines) {
    sdp_refuse(rejects().entry_dropped, "crypto past 4", rest);
    return;
  }
  // The slot is claimed before the line is checked, so crypto_count includes lines with a bad tag,
  // an unknown suite or an unusable key; key_present tells which ones hold a key.
  sdp_crypto_line& line = description->crypto_lines[description->crypto_count++];
  line = sdp_crypto_line{};
  rest = sdp_skip_blanks(rest);
  if (!read_bounded(rest, 999999999, &line.tag, rejects().crypto_refused, "crypto tag")) {
    sdp_refuse(rejects().crypto_refused, "crypto line", rest);
    return;
  }
  rest = sdp_skip_blanks(rest);
  // An unknown suite stays sdp_crypto_suite_other and its key is not read.
  if (const keyword* suite = match_prefix(kSuites, rest)) {
    line.suite = suite->value;
    rest.remove_prefix(suite->word.size());
    read_crypto_key(line, rest);
  }
  line.unauthenticated_srtp = sdp_find_nocase(rest, "UNAUTHENTICATED_SRTP") != std::string_view::npos;
  line.unencrypted_srtcp = sdp_find_nocase(rest, "UNENCRYPTED_SRTCP") != std::string_view::npos;
  // "UNENCRYPTED_SRTP" does not occur inside "UNENCRYPTED_SRTCP", as the letters part after "SRT",
  // so neither word sets the other's flag.
  line.unencrypted_srtp = sdp_find_nocase(rest, "UNENCRYPTED_SRTP") != std::string_view::npos;
}

// --- floor control ------------------------------------------------------------------

void read_floorctrl(sdp_media_description* description, std::string_view rest) {
  // Several roles may be listed and each sets its own flag. Reading stops at the first unknown
  // word: "c-s other s-only" sets only floor_control_c_s.
  for (std::string_view token = sdp_next_token(rest, " "); !token.empty();
       token = sdp_next_token(rest, " ")) {
    if (sdp_equals_nocase(token, "c-s"))
      description->floor_control_c_s = 1;
    else if (sdp_equals_nocase(token, "s-only"))
      description->floor_control_s_only = 1;
    else if (sdp_equals_nocase(token, "c-only"))
      description->floor_control_c_only = 1;
    else
      break;
  }
}

void read_floorid(sdp_media_description* description, std::string_view rest) {
  if (description->floor_id_count >= sdp_max_floor_ids) {
    sdp_refuse(rejects().entry_dropped, "floorid past 4", rest);
    return;
  }
  uint32_t floor = 0;
  // Checked before a slot is claimed, so the counted floor ids contain no 0.
  if (!read_bounded(rest, 65535, &floor, rejects().number_refused, "floorid") || floor == 0) return;
  sdp_floor_id& entry = description->floor_ids[description->floor_id_count++];
  entry = sdp_floor_id{static_cast<uint16_t>(floor), 0};
  rest = sdp_skip_blanks(rest);
  if (sdp_starts_with_nocase(rest, "mstrm:")) {
    rest.remove_prefix(6);
    (void)read_bounded(rest, UINT32_MAX, &entry.media_stream, rejects().number_refused, "mstrm");
  }
}

// --- one a= line --------------------------------------------------------------------

void read_attribute(sdp_media_description* description, std::string_view value) {
  value = sdp_skip_blanks(value);
  std::string_view rest;
  uint32_t number = 0;
  // At most one branch acts on a line, and an attribute that none recognises is ignored. Repeated
  // rtpmap, fmtp, crypto and floorid lines add entries, while a repeated single value such as
  // label: replaces the earlier one.
  if (parameter_value(value, "rtpmap:", &rest)) return read_rtpmap(description, rest);
  if (parameter_value(value, "fmtp:", &rest)) return read_fmtp(description, rest);
  if (const keyword* direction = match_prefix(kDirectionWords, value)) {
    description->peer_sends = (direction->value & 0x2) ? 1 : 0;
    description->peer_receives = (direction->value & 0x1) ? 1 : 0;
    return;
  }
  if (parameter_value(value, "rtcp:", &rest)) {
    // A refused port also leaves the address unread. Once the digits of "5005 IN IP4 a.b.c.d" are
    // taken, rest starts at the blank before IN, which the address parser skips; with no address
    // behind the port, rtcp_address ends as 0.
    if (!read_bounded(rest, 65535, &number, rejects().port_refused, "rtcp port")) return;
    description->rtcp_port = static_cast<uint16_t>(number);
    // `rest` is a suffix of the item's NUL-terminated copy.
    (void)sdp_parse_ipv4_connection(rest.data(), &description->rtcp_address);
    return;
  }
  if (parameter_value(value, "label:", &rest)) {
    if (read_bounded(rest, UINT32_MAX, &number, rejects().number_refused, "label"))
      description->label = number;
    return;
  }
  if (parameter_value(value, "content:", &rest)) {
    if (const keyword* kind = match_prefix(kContentKinds, rest)) description->content_kind = kind->value;
    return;
  }
  if (parameter_value(value, "crypto:", &rest)) return read_crypto(description, rest);
  if (parameter_value(value, "floorctrl:", &rest)) return read_floorctrl(description, rest);
  if (parameter_value(value, "confid:", &rest)) {
    if (read_bounded(rest, UINT32_MAX, &number, rejects().number_refused, "confid"))
      description->conference_id = number;
    return;
  }
  if (parameter_value(value, "userid:", &rest)) {
    if (read_bounded(rest, 65535, &number, rejects().number_refused, "userid"))
      description->user_id = static_cast<uint16_t>(number);
    return;
  }
  if (parameter_value(value, "floorid:", &rest)) return read_floorid(description, rest);
  if (parameter_value(value, "setup:", &rest)) {
    if (const keyword* setup = match_prefix(kSetupKinds, rest)) description->setup = setup->value;
    return;
  }
  if (parameter_value(value, "connection:", &rest) && sdp_starts_with_nocase(rest, "existing"))
    description->existing_connection = 1;
}

// b=AS:n and b=CT:n in kbit/s, b=TIAS:n in bit/s.
void read_bandwidth(sdp_media_description* description, std::string_view value) {
  value = sdp_skip_blanks(value);
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view number_text = value.substr(colon + 1);
  uint32_t number = 0;
  if (sdp_starts_with_nocase(value, "AS") || sdp_starts_with_nocase(value, "CT")) {
    // UINT32_MAX / 1000 is 4294967, and 4294967 * 1000 = 4294967000 still fits 32 bits, so the
    // product cannot wrap. "AS:512" becomes 512000.
    if (read_bounded(number_text, UINT32_MAX / 1000, &number, rejects().number_refused, "b= kbit/s"))
      description->bandwidth = number * 1000;
  } else if (sdp_starts_with_nocase(value, "TIAS")) {
    if (read_bounded(number_text, UINT32_MAX, &number, rejects().number_refused, "b=TIAS"))
      description->bandwidth = number;
  }
}

}  // namespace

int sdp_info_parse_media(sdp_media_description* description, const SDP_INFO* info, uint32_t n,
                         uint8_t default_peer_sends, uint8_t default_peer_receives) {
  // The reset comes before the lookup, so a caller that gets 0 also gets an emptied record and not
  // the values of an earlier section.
  description->format_count = 0;
  description->rtpmap_count = 0;
  description->fmtp_count = 0;
  description->media_kind = sdp_media_other;
  description->port = 0;
  description->bandwidth = 0;
  description->address = 0;
  description->address_held = 0;
  description->rtcp_port = 0;
  description->rtcp_address = 0;
  description->label = 0;
  description->content_kind = sdp_content_none;
  description->crypto_count = 0;
  description->floor_control_c_only = 0;
  description->floor_control_s_only = 0;
  description->floor_control_c_s = 0;
  description->conference_id = 0;
  description->user_id = 0;
  description->floor_id_count = 0;
  description->setup = sdp_setup_none;
  description->existing_connection = 0;
  // Set before the attributes are read: a direction line in the section replaces both, and without
  // one the caller's defaults stand.
  description->peer_sends = default_peer_sends;
  description->peer_receives = default_peer_receives;

  const uint32_t first = sdp_info_media_item(info, n);
  if (first >= info->count) return 0;
  read_media_line(description, info->items[first].value);
  for (uint32_t i = first + 1; i < info->count; ++i) {
    const sdp_info_item& item = info->items[i];
    switch (item.type) {
      case 'm':
        return 1;
      case 'a':
        read_attribute(description, item.value);
        break;
      case 'b':
        read_bandwidth(description, item.value);
        break;
      case 'c': {
        // A local is used because the parser writes 0 when it fails; given the field itself, it
        // would erase the address of an earlier valid c= line in this section.
        uint32_t address = 0;
        if (sdp_parse_ipv4_connection(item.value, &address)) {
          // 0.0.0.0 puts the stream on hold (RFC 3264 8.4); it is not "no c=".
          description->address = address;
          description->address_held = address == 0 ? 1 : 0;
        }
        break;
      }
      default:
        break;
    }
  }
  return 1;
}
