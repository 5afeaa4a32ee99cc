// shared/sip_stack/sdp_info_stream.cpp: sdp_info_describe_stream, the reader of
// a streaming source's SDP (no caller in this client). Programmes are counted
// by m= items; the session part belongs to programme 0.
#include <cstring>
#include <string_view>

#include "shared/sip_stack/sdp_info.h"
#include "shared/sip_stack/sdp_info_internal.h"

namespace {

// Cuts text to size - 1 characters and adds the terminator, so a 4-byte field given "abcdef" holds
// "abc". The size must be at least 1, because size - 1 wraps round at 0.
void copy_bounded(char* destination, size_t size, std::string_view text) {
  const size_t length = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(destination, text.data(), length);
  destination[length] = '\0';
}

// "IN IP4 a.b.c.d[/ttl]".
bool read_connection(std::string_view value, uint32_t* address, uint32_t* ttl) {
  // Parsed into a local, so a malformed line leaves the address and ttl found earlier as they
  // were.
  uint32_t parsed = 0;
  // The parser takes a C string and reads up to its terminator, so value must be a view that runs
  // to the end of its string, not a slice of one.
  if (!sdp_parse_ipv4_connection(value.data(), &parsed)) return false;
  *address = parsed;
  *ttl = 0;
  const size_t slash = value.find('/');
  if (slash != std::string_view::npos) {
    std::string_view rest = value.substr(slash + 1);
    uint32_t number = 0;
    // A ttl that is missing or above 255 leaves 0. Reading stops at the first non-digit, so
    // "/127/3" gives 127.
    if (sdp_read_decimal(rest, 255, &number) == sdp_number::ok) *ttl = number;
  }
  return true;
}

// For "video 5004 RTP/AVP 33" this records port 5004, transport 2 and first_format 33. The media
// name is skipped because the caller has already matched it.
void read_stream_media(sdp_stream_media* media, std::string_view value) {
  std::string_view rest = value;
  (void)sdp_next_token(rest, " ");
  std::string_view port_text = sdp_next_token(rest, " ");
  const std::string_view transport = sdp_next_token(rest, " ");
  const std::string_view format = sdp_next_token(rest, " ");
  uint32_t port = 0;
  media->present = 1;
  // Only the leading digits count, so "5004/2" is port 5004. No digits, or a number above 65535,
  // gives port 0.
  media->port = sdp_read_decimal(port_text, 65535, &port) == sdp_number::ok
                    ? static_cast<uint16_t>(port)
                    : 0;
  media->transport = sdp_equals_nocase(transport, "udp")       ? 1
                     : sdp_equals_nocase(transport, "rtp/avp") ? 2
                                                               : 0;
  uint32_t first = 0;
  media->first_format = sdp_payload_number(format, &first) ? first : 0;
}

}  // namespace

// Returns 1 if the n-th m= item, counted from 0, exists, even when it is neither audio nor video.
// On 0 the record has still been reset and may hold session values.
int sdp_info_describe_stream(sdp_stream_description* record, const SDP_INFO* info, uint32_t n) {
  *record = sdp_stream_description{};
  record->mux_mode = 1;
  bool found = false;
  uint32_t programme = 0;  // programme of the current item; m= items start the next
  uint32_t media_seen = 0;
  for (uint32_t i = 0; i < info->count; ++i) {
    const sdp_info_item& item = info->items[i];
    const std::string_view value(item.value);
    if (item.type == 'm') {
      // The first m= item gets programme 0, the same number the lines before it had. media_seen is
      // what tells the two apart: it is 0 only in the session part.
      programme = media_seen++;
      if (programme != n) continue;
      found = true;
      if (sdp_starts_with_nocase(value, "audio ") && !record->audio.present)
        read_stream_media(&record->audio, value);
      else if (sdp_starts_with_nocase(value, "video ") && !record->video.present)
        read_stream_media(&record->video, value);
      continue;
    }
    if (item.type == 'c') {
      // A session address serves whichever n is asked for, and the first non-zero one is kept.
      // After the first m= item, only a c= line of programme n counts, and it replaces the session
      // address.
      if (media_seen == 0 ? record->address == 0 : programme == n)
        (void)read_connection(value, &record->address, &record->ttl);
      continue;
    }
    if (item.type != 'a') continue;
    if (sdp_starts_with_nocase(value, "mux:")) {
      // A source with a mux line is described as programme 0 only, so any other n ends here.
      if (n != 0) return 0;
      const std::string_view mode = value.substr(4);
      if (sdp_starts_with_nocase(mode, "m1s"))
        record->mux_mode = 2;
      else if (sdp_starts_with_nocase(mode, "m2s") || sdp_starts_with_nocase(mode, "m2t"))
        record->mux_mode = 3;
    } else if (programme == 0 && sdp_starts_with_nocase(value, "control:")) {
      // Later lines overwrite earlier ones, so a control value under the first m= item replaces
      // the session's.
      copy_bounded(record->control, sizeof record->control, value.substr(8));
    } else if (programme == 0 && sdp_starts_with_nocase(value, "rtpmap:")) {
      copy_bounded(record->rtpmap, sizeof record->rtpmap, value.substr(7));
    }
  }
  return found ? 1 : 0;
}
