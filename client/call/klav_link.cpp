// Conference links: the grammar of a join-page link and of an address.
#include "client/call/klav_link.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "client/base/klav_log.h"
#include "shared/misc/percent_decode.h"
#include "shared/misc/print_engine.h"

namespace {

constexpr const char kJoinMarker[] = "/conference_join_kwe.html?name=";
// sizeof counts the closing NUL, which is not part of the marker in a link.
constexpr size_t kJoinMarkerLength = sizeof kJoinMarker - 1;
// A doubly escaped blank: the link went through one escaping too many and is decoded once.
constexpr const char kDoubleEscapedBlank[] = "%2520";
// An escaped blank: the link is already in the form the target takes.
constexpr const char kEscapedBlank[] = "%20";

bool starts_with(const char* text, const char* prefix) {
  // A text shorter than the prefix differs at its NUL, so nothing past its end is read.
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool starts_with_any_case(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

enum class address_form { plain, decode_once, as_it_stands };

}  // namespace

klav_link_result parse_join_page_link(const char* text, klav_link* link) {
  const char* marker = std::strstr(text, kJoinMarker);
  if (!marker) return klav_link_no_join_marker;
  if (marker == text) return klav_link_empty_host;
  const char* name = marker + kJoinMarkerLength;
  size_t host_length = static_cast<size_t>(marker - text);
  size_t name_length = std::strlen(name);
  if (name_length == 0) return klav_link_empty_name;
  // The 2 is for the at sign and the NUL: a host of 12 and a name of 10 need 24 bytes. This one
  // check, made before the first write, covers both fields, as the host alone is shorter.
  if (host_length + name_length + 2 > klav_link_text_bytes) return klav_link_too_long;
  std::memcpy(link->sip_target, name, name_length);
  link->sip_target[name_length] = '@';
  std::memcpy(link->sip_target + name_length + 1, text, host_length);
  link->sip_target[name_length + 1 + host_length] = '\0';
  std::memcpy(link->mcu_host, text, host_length);
  link->mcu_host[host_length] = '\0';
  return klav_link_ok;
}

klav_link_result parse_address_link(const char* text, klav_link* link) {
  // 512 characters and a NUL fill the 513 bytes exactly; the copies below depend on this limit.
  if (std::strlen(text) > klav_link_max_address) return klav_link_too_long;
  // The last at sign splits, so "a@b@host" gives the name "a@b" and the host "host".
  const char* at = std::strrchr(text, '@');
  if (!at) return klav_link_no_at_sign;

  address_form form = address_form::plain;
  const char* rest = text;
  if (starts_with(text, kDoubleEscapedBlank)) {
    form = address_form::decode_once;
    rest += sizeof kDoubleEscapedBlank - 1;
  } else if (starts_with(text, kEscapedBlank)) {
    form = address_form::as_it_stands;
    rest += sizeof kEscapedBlank - 1;
  } else if (*text == ' ') {
    ++rest;
  }
  // Nothing is left between the skipped prefix and the at sign, as in " @host".
  if (at <= rest) return klav_link_empty_name;
  const char* host = at + 1;
  if (*host == '\0') return klav_link_empty_host;

  // Built aside, so that a failed decode leaves the caller's record as it was.
  char target[klav_link_text_bytes];
  switch (form) {
    case address_form::decode_once:
      // The decoded text is never longer than the text, which fits.
      if (!percent_decode_string(target, sizeof target, rest)) return klav_link_too_long;
      // Broken escapes are dropped: a text of nothing else would call no one.
      if (target[0] == '\0') return klav_link_empty_name;
      break;
    case address_form::as_it_stands:
      std::snprintf(target, sizeof target, "%s", rest);
      break;
    // Only this form is put together from its parts: name and host go through separate
    // conversions, so the name needs its own terminated copy.
    case address_form::plain: {
      char name[klav_link_text_bytes];
      auto name_length = static_cast<size_t>(at - rest);  // under 513: the text fits
      std::memcpy(name, rest, name_length);
      name[name_length] = '\0';
      (void)print_to_buffer(target, sizeof target, "%w@%a", name, host);
      break;
    }
  }
  std::memcpy(link->sip_target, target, sizeof target);
  std::snprintf(link->mcu_host, sizeof link->mcu_host, "%s", host);
  return klav_link_ok;
}

klav_link_result parse_conference_link(const char* text, klav_link* link) {
  klav_link_result result;
  if (starts_with_any_case(text, "kwe:")) {
    result = parse_address_link(text + 4, link);
  } else if (starts_with_any_case(text, "http://")) {
    result = parse_join_page_link(text + 7, link);
  } else {
    result = parse_join_page_link(text, link);
    // For bare text that fits neither form, the address parser's code is the one returned.
    if (result != klav_link_ok) result = parse_address_link(text, link);
  }
  // Logged on failure too. The parsers then leave the record alone, so the caller must pass one
  // whose sip_target already holds a terminated string.
  app_log_info("Remote address parsed as : \"%s\"", link->sip_target);
  return result;
}
