// shared/sip_stack/sdp_info.cpp: the SDP tokenizer and the session-level and
// m= readers (see sdp_info.h).
#include "shared/sip_stack/sdp_info.h"

#include <cstring>
#include <string_view>

#include "shared/sip_stack/block_allocator.h"
#include "shared/sip_stack/sdp_info_internal.h"

namespace {

// Turns a raw SDP body into an array of typed text items and answers questions about it.
// sdp_info_parse walks the body twice, once to check and count the lines and once to copy them
// into the allocator, and fills in the SDP_INFO only when both walks succeed. The readers then
// scan the items and change none of them, so after a parse they may run in any order. Those
// limited to the session level stop at the first m= item. The m= readers find theirs through
// sdp_info_media_item, where info->count stands for no such item.
bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// One pass of the tokenizer: counts the lines, and stores them when `items`
// is given. False on a line that is not "x=".
bool walk_lines(const char* text, size_t length, BLOCK_ALLOCATOR* allocator, sdp_info_item* items,
                uint32_t* count_out) {
  uint32_t count = 0;
  size_t at = 0;
  // Two bytes are needed for "x=", so a lone last byte ends the walk without an error. at never
  // passes length, so the unsigned subtraction cannot wrap.
  while (length - at >= 2) {
    const auto type = static_cast<unsigned char>(text[at]);
    // CR and LF are below 0x21, so a body that opens with one is refused here, while empty lines
    // further on are swallowed by the skip that ends each pass.
    if (type < 0x21 || type > 0x7E || text[at + 1] != '=') {
      sdp_refuse(sdp_reject_counters().bad_line, "line", std::string_view(text + at, length - at));
      return false;
    }
    const size_t value_start = at + 2;
    size_t value_end = value_start;
    while (value_end < length && !is_line_end(text[value_end])) ++value_end;
    if (items) {
      const size_t value_length = value_end - value_start;
      // The extra byte holds the NUL. An empty value such as "s=" still gets a one-byte copy, so
      // the value of a stored item is not null.
      auto* copy = static_cast<char*>(block_allocator_alloc(allocator, value_length + 1));
      if (!copy) {
        sdp_refuse(sdp_reject_counters().arena_exhausted, "body (arena full)",
                   std::string_view(text + at, value_end - at));
        return false;
      }
      std::memcpy(copy, text + value_start, value_length);
      copy[value_length] = '\0';
      items[count] = sdp_info_item{static_cast<char>(type), copy};
    }
    ++count;
    at = value_end;
    while (at < length && is_line_end(text[at])) ++at;
  }
  *count_out = count;
  return true;
}

// The value of the first item of `type` among items [0, end).
const char* find_first(const SDP_INFO* info, char type, uint32_t end) {
  for (uint32_t i = 0; i < end && i < info->count; ++i)
    if (info->items[i].type == type) return info->items[i].value;
  return nullptr;
}

// With no m= item this is info->count, so the whole body then counts as session level.
uint32_t first_media_item(const SDP_INFO* info) { return sdp_info_media_item(info, 0); }

struct direction_word {
  std::string_view word;
  uint8_t sends;
  uint8_t receives;
};
constexpr direction_word kDirections[] = {
    {"sendrecv", 1, 1}, {"sendonly", 1, 0}, {"recvonly", 0, 1}, {"inactive", 0, 0}};

// Token `index` of the n-th m= item when it has at least four tokens.
std::string_view media_token(const SDP_INFO* info, uint32_t n, uint32_t index) {
  const uint32_t item = sdp_info_media_item(info, n);
  if (item >= info->count) return {};
  std::string_view rest(info->items[item].value);
  std::string_view wanted;
  uint32_t tokens = 0;
  for (std::string_view token = sdp_next_token(rest, " "); !token.empty();
       token = sdp_next_token(rest, " ")) {
    if (tokens == index) wanted = token;
    // Reading goes on past the wanted token until four are seen, because a shorter m= line must
    // yield nothing: with index 0, "audio 5004 RTP/AVP" ends at three tokens and gives an empty
    // view, while "audio 5004 RTP/AVP 0" gives "audio".
    if (++tokens >= 4 && tokens > index) break;
  }
  return tokens >= 4 ? wanted : std::string_view{};
}

int copy_token(std::string_view token, char* buffer, size_t size) {
  // A token that does not fit is refused whole, not cut, and the buffer stays untouched: "audio"
  // needs a size of at least 6.
  if (token.empty() || token.size() + 1 > size) return 0;
  std::memcpy(buffer, token.data(), token.size());
  buffer[token.size()] = '\0';
  return 1;
}

}  // namespace

uint32_t sdp_info_media_item(const SDP_INFO* info, uint32_t n) {
  uint32_t seen = 0;
  for (uint32_t i = 0; i < info->count; ++i) {
    if (info->items[i].type != 'm') continue;
    if (seen++ == n) return i;
  }
  return info->count;
}

int sdp_info_parse(SDP_INFO* info, BLOCK_ALLOCATOR* allocator, const char* text, size_t length) {
  *info = SDP_INFO{};
  if (!allocator || (!text && length > 0)) return 0;
  uint32_t count = 0;
  // The first walk has no allocator and stores nothing. It refuses a malformed body before any
  // memory is taken and gives the exact array size.
  if (!walk_lines(text, length, nullptr, nullptr, &count)) return 0;
  // The array holds {type, pointer} items: their real size, not 8 bytes each.
  auto* items = static_cast<sdp_info_item*>(
      block_allocator_alloc(allocator, static_cast<size_t>(count) * sizeof(sdp_info_item)));
  if (!items) {
    sdp_refuse(sdp_reject_counters().arena_exhausted, "item array (arena full)", "");
    return 0;
  }
  uint32_t stored = 0;
  // Both walks apply the same rules to the same text, so stored cannot exceed count and the array
  // is not overrun. On failure info stays empty, because its fields are set only after this;
  // copies already made remain in the allocator until its reset.
  if (!walk_lines(text, length, allocator, items, &stored)) return 0;
  info->count = stored;
  info->items = items;
  return 1;
}

void sdp_info_dump(const SDP_INFO* info, print_sink sink, void* user) {
  print_to_sink(sink, user, "SDP_INFO %p has %u items:\n", static_cast<const void*>(info),
                info->count);
  for (uint32_t i = 0; i < info->count; ++i)
    print_to_sink(sink, user, "%c=%s\n", info->items[i].type, info->items[i].value);
}

const char* sdp_info_find_origin(const SDP_INFO* info) { return find_first(info, 'o', info->count); }
const char* sdp_info_find_session_name(const SDP_INFO* info) {
  return find_first(info, 's', info->count);
}
const char* sdp_info_find_information(const SDP_INFO* info) {
  return find_first(info, 'i', info->count);
}
const char* sdp_info_find_connection(const SDP_INFO* info) {
  return find_first(info, 'c', info->count);
}
const char* sdp_info_find_session_bandwidth(const SDP_INFO* info) {
  return find_first(info, 'b', first_media_item(info));
}

int sdp_info_get_direction(const SDP_INFO* info, uint8_t* send_out, uint8_t* receive_out) {
  // Direction lines after the first m= belong to a media section and are left to
  // sdp_info_parse_media. The first match wins, and the comparison is by prefix.
  const uint32_t end = first_media_item(info);
  for (uint32_t i = 0; i < end; ++i) {
    if (info->items[i].type != 'a') continue;
    const std::string_view value(info->items[i].value);
    for (const direction_word& word : kDirections) {
      if (!sdp_starts_with_nocase(value, word.word)) continue;
      *send_out = word.sends;
      *receive_out = word.receives;
      return 1;
    }
  }
  *send_out = 1;
  *receive_out = 1;
  return 0;
}

uint32_t sdp_info_count_media(const SDP_INFO* info) {
  uint32_t count = 0;
  bool multiplexed = false;
  for (uint32_t i = 0; i < info->count; ++i) {
    const sdp_info_item& item = info->items[i];
    if (item.type == 'm') {
      // The items m=, m=, a=mux:m1s, m= take the count through 1, 2, 2, 1. A mux line with no m=
      // after it leaves the count as it was.
      count = multiplexed ? 1 : count + 1;
    } else if (item.type == 'a') {
      std::string_view rest = sdp_skip_blanks(item.value);
      const size_t colon = rest.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = rest.substr(0, colon);
      std::string_view value = rest.substr(colon + 1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      value = sdp_skip_blanks(value);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      if (sdp_equals_nocase(name, "mux") &&
          (sdp_equals_nocase(value, "m1s") || sdp_equals_nocase(value, "m2s")))
        multiplexed = true;
    }
  }
  return count;
}

const char* sdp_info_find_media_information(const SDP_INFO* info, const char* media_type) {
  if (!media_type) return find_first(info, 'i', first_media_item(info));
  bool inside = false;
  for (uint32_t i = 0; i < info->count; ++i) {
    const sdp_info_item& item = info->items[i];
    if (item.type == 'm') {
      std::string_view rest(item.value);
      // Recomputed at each m=, so the search leaves a section when the next one starts. If the
      // first audio section has no i= line, a later audio section can still supply one.
      inside = sdp_equals_nocase(sdp_next_token(rest, " "), media_type);
    } else if (item.type == 'i' && inside) {
      return item.value;
    }
  }
  return nullptr;
}

int sdp_info_get_connection_address(const SDP_INFO* info, uint32_t* address_out) {
  for (uint32_t i = 0; i < info->count; ++i) {
    if (info->items[i].type != 'c') continue;
    uint32_t address = 0;
    if (sdp_parse_ipv4_connection(info->items[i].value, &address)) {
      *address_out = address;
      return 1;
    }
  }
  return 0;
}

const char* sdp_info_find_range(const SDP_INFO* info) {
  // The result points into the item's own copy, just past the six characters of "range:", so it
  // lives as long as the items do.
  const uint32_t end = first_media_item(info);
  for (uint32_t i = 0; i < end; ++i)
    if (info->items[i].type == 'a' && sdp_starts_with_nocase(info->items[i].value, "range:"))
      return info->items[i].value + 6;
  return nullptr;
}

int sdp_info_find_keywords(const SDP_INFO* info, char* buffer, size_t size) {
  for (uint32_t i = 0; i < info->count; ++i) {
    const std::string_view value(info->items[i].value);
    if (info->items[i].type != 'a' || value.size() <= 7 || !sdp_starts_with_nocase(value, "keywds:"))
      continue;
    if (size == 0) return 0;
    const std::string_view words = value.substr(7);
    // Unlike copy_token this cuts: a size of 10 keeps at most 9 characters and the NUL. Size 0 was
    // turned away above, since size - 1 would wrap.
    const size_t copied = words.size() < size - 1 ? words.size() : size - 1;
    std::memcpy(buffer, words.data(), copied);
    buffer[copied] = '\0';
    return 1;
  }
  return 0;
}

int sdp_info_get_media_type(const SDP_INFO* info, uint32_t n, char* buffer, size_t size) {
  return copy_token(media_token(info, n, 0), buffer, size);
}

int sdp_info_get_media_transport(const SDP_INFO* info, uint32_t n, char* buffer, size_t size) {
  return copy_token(media_token(info, n, 2), buffer, size);
}

uint32_t sdp_info_get_media_formats(const SDP_INFO* info, uint32_t n, uint8_t* bytes,
                                    uint32_t max) {
  // A non-empty token 3 proves that the item exists and has its four tokens, so the index used
  // next is valid.
  if (media_token(info, n, 3).empty()) return 0;
  std::string_view rest(info->items[sdp_info_media_item(info, n)].value);
  for (int skip = 0; skip < 3; ++skip) (void)sdp_next_token(rest, " ");
  uint32_t stored = 0;
  for (std::string_view token = sdp_next_token(rest, " "); !token.empty() && stored < max;
       token = sdp_next_token(rest, " ")) {
    uint32_t value = 0;
    if (sdp_payload_number(token, &value)) {
      bytes[stored++] = static_cast<uint8_t>(value);
    } else if (token.find_first_not_of("0123456789") == std::string_view::npos) {
      // A token of digits only that gets here is outside 0-127: of the formats "0 200 *", 0 is
      // stored, 200 is counted as refused and "*" is skipped silently.
      sdp_refuse(sdp_reject_counters().payload_refused, "m= payload number", token);
    }
  }
  return stored;
}
