// shared/misc/hex_text.cpp: hexadecimal text (see hex_text.h).
#include "shared/misc/hex_text.h"

#include "shared/misc/number_parse.h"

namespace {

// The cast keeps characters above 0x7F from reaching digit_value as negative numbers; a result
// below 0 means "not a hex digit".
int hex_digit(char character) {
  return digit_value(static_cast<unsigned char>(character), 16);
}

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

}  // namespace

ptrdiff_t hex_to_bytes(uint8_t* buffer, size_t count, const char* text) {
  // Checked in full before anything is written, so a failure leaves the buffer alone.
  size_t pairs = 0;
  // The first half of a pair is tested before the second is read, so the loop never reads past the
  // NUL: "ABC" counts one pair and leaves the C unexamined.
  while (pairs < count && text[2 * pairs] != 0 && text[2 * pairs + 1] != 0) {
    if (hex_digit(text[2 * pairs]) < 0 || hex_digit(text[2 * pairs + 1]) < 0) return -1;
    ++pairs;
  }
  for (size_t i = 0; i < pairs; ++i) {
    buffer[i] = static_cast<uint8_t>(hex_digit(text[2 * i]) * 16 + hex_digit(text[2 * i + 1]));
  }
  return static_cast<ptrdiff_t>(pairs);
}

size_t hex_words_format(char* buffer, size_t size, const uint32_t* words) {
  if (size == 0) return 0;
  size_t length = 0;
  for (; *words != 0; ++words) {
    // Eight digits hold any 32-bit word. They are collected lowest first and copied out backwards:
    // 0x1A0 is gathered as 0, A, 1 and written as "1A0".
    char digits[8];
    size_t digit_count = 0;
    for (uint32_t word = *words; word != 0; word >>= 4)
      digits[digit_count++] = kUpperHexDigits[word & 15];
    // With size 5, 0xABC takes 3 + 1 characters and fits, while 0xABCD needs 5 and ends the
    // output.
    if (length + digit_count + 1 > size - 1) break;  // the word, its blank and the NUL
    while (digit_count > 0) buffer[length++] = digits[--digit_count];
    buffer[length++] = ' ';
  }
  buffer[length] = 0;
  return length;
}

size_t hex_words_parse(uint32_t* words, size_t size, const char* text) {
  if (size == 0) return 0;
  size_t stored = 0;
  while (stored < size - 1) {
    while (*text == ' ') ++text;
    if (*text == 0) break;
    uint32_t word = 0;
    for (; *text != 0 && *text != ' '; ++text) {
      const int digit = hex_digit(*text);
      // The shift pushes older digits out at the top: "123456789" ends as 0x23456789.
      word = (word << 4) | static_cast<uint32_t>(digit < 0 ? 0 : digit);
    }
    // A word of value 0 is stored and counted too, so the result, not the first zero, tells how
    // many words were read.
    words[stored++] = word;
  }
  words[stored] = 0;
  return stored;
}
