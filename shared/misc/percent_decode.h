// shared/misc/percent_decode.h: percent escapes and application/x-www-form-urlencoded text.
// Threads: any; no state.
//
// Decoding rules shared by every function here: '%' and two hex digits become that
// byte; '%' and two characters that are not both hex digits are dropped, all three;
// a '%' with fewer than two characters after it is dropped alone.
#pragma once
#include <cstddef>

// Decodes `length` bytes into `buffer` and NUL-terminates it. False (and nothing
// written) when the result and its NUL do not fit in `size`.
[[nodiscard]] bool percent_decode(char* buffer, size_t size, const char* bytes, size_t length);
[[nodiscard]] bool percent_decode_string(char* buffer, size_t size, const char* string);

// True when the encoded text, decoded on the fly, equals the bytes exactly.
bool percent_encoded_equals(const char* bytes, size_t length, const char* encoded,
                            size_t encoded_length);

// Longest part, in decoded characters, that the form parsers pass on.
constexpr size_t kFormPartMaxBytes = 255;
constexpr size_t kFormPartMaxUcs4 = 1023;

using form_part_callback = void (*)(void* user, const char* part);
using form_part_ucs4_callback = void (*)(void* user, const char32_t* part);

// Splits the string at `separator`; each part, with '+' read as a blank and then
// percent-decoded, goes to the callback NUL-terminated (an empty part as an empty
// string). A part longer than kFormPartMaxBytes decoded characters is not passed.
// Result: the number of parts passed.
int parse_form_urlencoded(const char* string, char separator, form_part_callback callback,
                          void* user);
// The same on zero-terminated UCS-4 text (an escape gives the code point of its byte).
int parse_form_urlencoded_ucs4(const char32_t* string, char32_t separator,
                               form_part_ucs4_callback callback, void* user);
