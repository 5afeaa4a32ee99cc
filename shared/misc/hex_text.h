// shared/misc/hex_text.h: bytes and 32-bit words written as hexadecimal text.
// Threads: any; no state.
#pragma once
#include <cstddef>
#include <cstdint>

// Pairs of hex digits (either case) to bytes, at most `count` bytes; stops at the
// end of the text or before an odd last digit. Result: bytes written, or -1 (and
// nothing written) when a character of a pair is not a hex digit.
[[nodiscard]] ptrdiff_t hex_to_bytes(uint8_t* buffer, size_t count, const char* text);

// The zero-terminated word array as uppercase hex words without leading zeros,
// each followed by one blank. Only whole words are written; the text is always
// NUL-terminated when size > 0. Result: characters written.
size_t hex_words_format(char* buffer, size_t size, const uint32_t* words);

// Blank-separated hex words (either case) into a zero-terminated array of at most
// size - 1 values; a character that is not a hex digit counts as the digit 0 and a
// word keeps its low 32 bits. Result: words stored.
size_t hex_words_parse(uint32_t* words, size_t size, const char* text);
