// shared/misc/text_convert.h: conversions between Latin-1, UTF-8, UTF-16 and UCS-4
// strings into bounded buffers.
// Threads: any; no state.
//
// Inputs are zero-terminated; sizes count units of the output (bytes, 16-bit or
// 32-bit units) and include the terminator, which every converter writes when the
// size is above 0. A code point that the target cannot hold is dropped, not
// replaced. UTF-16 is taken unit by unit (surrogates are neither paired nor
// produced), as text_decode does; UTF-8 input goes through text_decode (lenient,
// a leading byte-order mark skipped) except in utf8_to_ucs4_strict.
#pragma once
#include <cstddef>
#include <cstdint>

// UTF-8 output, 1 to 4 bytes per code point, code points above U+10FFFF dropped.
// Stops before a sequence that would leave no room for the NUL and returns that
// code point; returns 0 when all were written.
char32_t ucs4_to_utf8(char* buffer, size_t size, const char32_t* text);

// Latin-1 output (code points below 256). `size` -1 means unbounded: the caller
// guarantees ucs4_length(text) + 1 bytes. Result: bytes written before the NUL.
size_t ucs4_to_latin1(char* buffer, ptrdiff_t size, const char32_t* text);
size_t ucs4_to_latin1_unbounded(char* buffer, const char32_t* text);
size_t ucs4_to_latin1_bounded(char* buffer, size_t size, const char32_t* text);

// The rest return units written before the terminator.
size_t ucs4_to_utf16(char16_t* buffer, size_t units, const char32_t* text);   // up to U+FFFF
size_t utf16_to_latin1(char* buffer, size_t size, const char16_t* text);      // units below 256
size_t latin1_to_ucs4(char32_t* array, size_t entries, const char* string);   // each byte
size_t utf16_to_ucs4(char32_t* array, size_t entries, const char16_t* text);  // each unit
size_t utf8_to_ucs4(char32_t* array, size_t entries, const char* text);
size_t latin1_to_utf8(char* buffer, size_t size, const char* string);
size_t utf16_to_utf8(char* buffer, size_t size, const char16_t* text);
size_t latin1_to_utf16(char16_t* buffer, size_t size, const char* string);
size_t utf8_to_utf16(char16_t* buffer, size_t size, const char* text);
// As latin1_to_utf16, returning the position of the terminator written (the
// buffer itself when size is 0).
char16_t* latin1_to_utf16_end(char16_t* buffer, size_t size, const char* string);

// Strict UTF-8: false (and nothing written) on a stray or missing continuation
// byte, an overlong form, a value above U+10FFFF, a byte from F8 up, or a result
// that does not fit `entries` with its terminator. Surrogate code points pass.
[[nodiscard]] bool utf8_to_ucs4_strict(char32_t* array, size_t entries, const char* text);

// How a conversion to Latin-1 went.
enum class latin1_result : int {
  complete = 0,
  dropped = 1,    // a code point above 255 was dropped
  truncated = 2,  // the buffer filled before the end of the text
};
latin1_result utf8_to_latin1(char* buffer, size_t size, const char* text);
latin1_result utf16_to_latin1_flagged(char* buffer, size_t size, const char16_t* text);
