// shared/sip_stack/sdp_info_internal.h: text helpers the SDP readers, the
// answer parser and the builder share. Views into the tokenised body; nothing
// is copied. Private to shared/sip_stack.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/sip_stack/sdp_info.h"

// Case-insensitive ASCII compare of `text`'s first prefix.size() bytes.
bool sdp_starts_with_nocase(std::string_view text, std::string_view prefix);
bool sdp_equals_nocase(std::string_view a, std::string_view b);
// The first place `needle` occurs in `text` ignoring case, or npos.
size_t sdp_find_nocase(std::string_view text, std::string_view needle);

// Blanks and tabs.
std::string_view sdp_skip_blanks(std::string_view text);

enum class sdp_number : uint8_t { ok, absent, too_large };
// Reads the decimal digits at the front of `text` (all of them, consumed even
// when the value is refused). `absent` when there is no digit, `too_large`
// past `max`; the output is written only for `ok`.
sdp_number sdp_read_decimal(std::string_view& text, uint64_t max, uint32_t* value_out);

// The next token of `text` between runs of any of `separators`; empty at the
// end. `text` moves past the token.
std::string_view sdp_next_token(std::string_view& text, std::string_view separators);

// Counts a refusal and logs what it was at Debug under "SIP".
void sdp_refuse(std::atomic<uint32_t>& counter, const char* what, std::string_view text);

// A whole token of decimal digits that is a payload number 0-127.
bool sdp_payload_number(std::string_view token, uint32_t* value_out);

// The n-th "m" item's index in `info`, or info->count when there is none.
uint32_t sdp_info_media_item(const SDP_INFO* info, uint32_t n);
