// shared/misc/percent_decode.cpp: percent and form decoding (see percent_decode.h).
#include "shared/misc/percent_decode.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "shared/misc/number_parse.h"

namespace {

enum class plus_sign { as_is, as_blank };

template <class Char>
int hex_digit(Char character) {
  return digit_value(static_cast<uint32_t>(static_cast<std::make_unsigned_t<Char>>(character)), 16);
}

// Walks `length` encoded characters and hands each decoded one to `emit`; stops
// early when `emit` returns false. Returns false only in that case.
template <class Char, class Emit>
bool percent_walk(const Char* text, size_t length, plus_sign plus, Emit&& emit) {
  size_t i = 0;
  while (i < length) {
    const Char character = text[i];
    if (character != '%') {
      if (!emit(plus == plus_sign::as_blank && character == '+' ? Char(' ') : character)) {
        return false;
      }
      ++i;
      continue;
    }
    // Only the '%' is dropped here and what follows is read as ordinary text, so "a%4" decodes to
    // "a4". The subtraction cannot wrap because i is below length.
    if (length - i < 3) {  // fewer than two characters after the '%'
      ++i;
      continue;
    }
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    i += 3;
    // "%41" gives 4 * 16 + 1 = 65, 'A'. If either digit is bad, all three characters vanish:
    // "a%4Gb" decodes to "ab".
    if (high >= 0 && low >= 0 && !emit(static_cast<Char>(high * 16 + low))) return false;
  }
  return true;
}

// Decodes one form part into `buffer` (capacity `max_length` + 1); false when the
// decoded part is longer than `max_length`.
template <class Char>
bool decode_form_part(Char* buffer, size_t max_length, const Char* part, size_t length) {
  size_t stored = 0;
  const bool fits = percent_walk(part, length, plus_sign::as_blank, [&](Char character) {
    // Stopping at max_length keeps the last element free, so the terminator below fits even when
    // the part is too long.
    if (stored == max_length) return false;
    buffer[stored++] = character;
    return true;
  });
  buffer[stored] = 0;
  return fits;
}

// Separators are found before decoding, so an encoded one stays inside its part. Each part reuses
// the same stack buffer, so the callback must copy what it wants to keep. A part that is too long
// is skipped and not counted; an empty part is passed on, so an empty string yields one call.
template <class Char, size_t kMaxLength, class Callback>
int split_form(const Char* string, Char separator, Callback callback, void* user) {
  Char part[kMaxLength + 1];
  int passed = 0;
  for (;;) {
    size_t length = 0;
    while (string[length] != 0 && string[length] != separator) ++length;
    if (decode_form_part(part, kMaxLength, string, length)) {
      callback(user, part);
      ++passed;
    }
    if (string[length] == 0) return passed;
    string += length + 1;
  }
}

}  // namespace

bool percent_decode(char* buffer, size_t size, const char* bytes, size_t length) {
  // The first walk only counts, so buffer is untouched on failure. The terminator needs room too:
  // "%41b" decodes to 2 characters and needs a size of 3.
  size_t decoded = 0;
  (void)percent_walk(bytes, length, plus_sign::as_is, [&](char) { return ++decoded, true; });
  if (decoded >= size) return false;
  char* out = buffer;
  (void)percent_walk(bytes, length, plus_sign::as_is, [&](char c) { return *out++ = c, true; });
  *out = 0;
  return true;
}

bool percent_decode_string(char* buffer, size_t size, const char* string) {
  return percent_decode(buffer, size, string, std::strlen(string));
}

bool percent_encoded_equals(const char* bytes, size_t length, const char* encoded,
                            size_t encoded_length) {
  size_t matched = 0;
  const bool same_prefix =
      percent_walk(encoded, encoded_length, plus_sign::as_is, [&](char character) {
        // The length test comes first so that bytes is never read past its end.
        if (matched == length || bytes[matched] != character) return false;
        ++matched;
        return true;
      });
  // A match that ran out of encoded text early, such as "abc" against "%61b", is rejected here.
  return same_prefix && matched == length;
}

int parse_form_urlencoded(const char* string, char separator, form_part_callback callback,
                          void* user) {
  return split_form<char, kFormPartMaxBytes>(string, separator, callback, user);
}

// Each escape becomes one char32_t from 0 to 255; UTF-8 sequences are not joined, so "%C3%A9"
// gives two characters.
int parse_form_urlencoded_ucs4(const char32_t* string, char32_t separator,
                               form_part_ucs4_callback callback, void* user) {
  return split_form<char32_t, kFormPartMaxUcs4>(string, separator, callback, user);
}
