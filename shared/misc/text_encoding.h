// shared/misc/text_encoding.h: decoding 8- and 16-bit text to code points and
// encoding code points as UTF-8 or UTF-16, one code point or byte at a time.
// Threads: any; no state.
//
// The UTF-8 writer follows RFC 3629 in length and layout but, like the decoders,
// lets surrogate code points through (as a 3-byte sequence): text is passed on,
// not judged. Code points above U+10FFFF cannot be written and are dropped.
#pragma once
#include <cstddef>
#include <cstdint>

enum class text_encoding : int {
  unknown = 0,  // detect from a byte-order mark, else UTF-8
  ansi = 1,     // one byte per code point (Latin-1)
  utf8 = 2,
  utf16_le = 3,
  utf16_be = 4,
};

// "unknown", "ANSI", "UTF-8", "UTF-16 (le)", "UTF-16 (be)", else "unrecognised".
const char* text_encoding_name(text_encoding encoding);

using text_code_point_callback = void (*)(void* user, char32_t code_point);
using text_byte_callback = void (*)(void* user, uint8_t byte);

// Passes each code point of `length` bytes to the callback and returns the
// encoding used. `unknown` picks the encoding from a byte-order mark (EF BB BF,
// FF FE little-endian, FE FF big-endian) and defaults to UTF-8; a byte-order mark
// of the encoding used is skipped. ANSI passes each byte; UTF-16 passes each of
// the length / 2 whole units (surrogates are not combined); UTF-8 is decoded
// leniently: lead bytes C0-DF, E0-EF and F0-F7 take the low 6 bits of the next 1,
// 2 or 3 bytes whatever they are; a lead byte without that many bytes left, a
// stray continuation byte and a byte from F8 up are skipped. Any other encoding
// value passes nothing and returns `unknown`.
text_encoding text_decode(const void* bytes, size_t length, text_code_point_callback callback,
                          void* user, text_encoding encoding);

// Decodes as text_decode and writes each code point in the output encoding
// through `output`, byte by byte: UTF-8, UTF-16 (the low 16 bits of each code
// point), or ANSI (code points below 256; others dropped). Returns the input
// encoding used.
text_encoding text_encode_to(const void* text, size_t length, text_byte_callback output,
                             void* output_user, text_encoding input_encoding,
                             text_encoding output_encoding);

// Longest UTF-8 sequence, in bytes.
constexpr size_t kUtf8MaxSequence = 4;

// Writes the UTF-8 form of the code point (1 to 4 bytes) and returns its length,
// or 0 for a code point above U+10FFFF.
size_t utf8_encode(char32_t code_point, uint8_t (&out)[kUtf8MaxSequence]);

// Decodes one sequence of `length` (1 to 4) bytes. False when the lead byte does
// not announce that length or a following byte is not 10xxxxxx; overlong forms
// are not checked here.
[[nodiscard]] bool utf8_decode_sequence(char32_t* code_point, const uint8_t* bytes, int length);

// Number of bytes a UTF-8 lead byte announces (1 to 4), or 0 for a continuation
// byte or a byte from F8 up.
int utf8_sequence_length(uint8_t lead);
