// shared/misc/base64.h: Base64 with the standard alphabet (A-Z, a-z, 0-9, '+', '/'),
// '=' as the filler and no line breaks.
// Threads: any; no state. A failed call writes nothing.
#pragma once
#include <cstddef>
#include <cstdint>

// Result: characters written (no NUL is added), or -1 when the whole encoding
// (four characters per started group of three bytes) does not fit in `size`.
[[nodiscard]] ptrdiff_t base64_encode(char* buffer, size_t size, const uint8_t* bytes,
                                      size_t count);

// Result: bytes written, or -1 when the length is not a multiple of 4, a character
// is outside the alphabet, '=' appears anywhere but at the end of the last group
// ("x=" or "=="), or the bytes do not fit in `size`.
[[nodiscard]] ptrdiff_t base64_decode(uint8_t* buffer, size_t size, const char* text,
                                      size_t length);
