// shared/misc/html_entity.cpp: HTML entity decoding (see html_entity.h).
#include "shared/misc/html_entity.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "shared/misc/number_parse.h"
#include "shared/misc/string_search.h"
#include "shared/misc/text_encoding.h"

namespace {

// Counts the characters between '&' and ';'. numeric_entity_value relies on this bound: after the
// '#' at most six digits remain, so raising it means checking that function for overflow again.
constexpr size_t kMaxEntityCharacters = 7;

enum class entity_target { latin1, utf8 };

struct named_entity {
  std::string_view name;  // lower case
  char character;
};
constexpr named_entity kNamedEntities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}};

// "#123" or "#x7B": false when the digits are missing or not all of the radix.
bool numeric_entity_value(std::string_view name, char32_t* code_point) {
  int radix = 10;
  // The caller has made sure that the name is not empty and starts with '#'; substr(1) would throw
  // on an empty name.
  std::string_view digits = name.substr(1);
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    radix = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  char32_t value = 0;  // at most six digits: no overflow
  for (const char digit : digits) {
    const int digit_number = digit_value(static_cast<unsigned char>(digit), radix);
    if (digit_number < 0) return false;
    // For "#x7B" the value goes from 7 to 7 * 16 + 11 = 123, which is '{'.
    value = value * static_cast<char32_t>(radix) + static_cast<char32_t>(digit_number);
  }
  *code_point = value;
  return true;
}

// A dropped entity produces no output and the walk goes on after its ';'; a failed one ends the
// walk and with it the whole decoding.
enum class entity_outcome { emitted, dropped, failed };

template <class Emit>
entity_outcome decode_entity(std::string_view name, entity_target target, Emit& emit) {
  // Covers "&;" and "&a;", and guarantees that name[0] exists for the test further down.
  if (name.size() < 2) return entity_outcome::dropped;
  for (const named_entity& entity : kNamedEntities) {
    if (string_equals_nocase(name, entity.name))
      return emit(entity.character), entity_outcome::emitted;
  }
  char32_t code_point;
  // An unknown name such as "nbsp" and a malformed number such as "#12a" both end here: they
  // vanish from the output but do not fail the call.
  if (name[0] != '#' || !numeric_entity_value(name, &code_point)) return entity_outcome::dropped;
  if (code_point == 0) return entity_outcome::failed;
  // Latin-1 bytes equal the first 256 code points, so the value itself is the output byte.
  if (target == entity_target::latin1) {
    if (code_point > 0xFF) return entity_outcome::failed;
    emit(static_cast<char>(code_point));
    return entity_outcome::emitted;
  }
  uint8_t sequence[kUtf8MaxSequence];
  const size_t count = utf8_encode(code_point, sequence);
  // A count of 0 is taken to mean that the code point has no UTF-8 form.
  if (count == 0) return entity_outcome::failed;
  for (size_t i = 0; i < count; ++i) emit(static_cast<char>(sequence[i]));
  return entity_outcome::emitted;
}

// Walks the text and hands each output byte to `emit`; false on failure.
template <class Emit>
bool walk_entities(const char* text, size_t length, entity_target target, Emit&& emit) {
  size_t i = 0;
  while (i < length) {
    if (text[i] != '&') {
      emit(text[i++]);
      continue;
    }
    size_t name_length = 0;  // characters before the ';'
    for (; name_length <= kMaxEntityCharacters; ++name_length) {
      const size_t position = i + 1 + name_length;
      // Tested before the character is read, because the text is bounded by length and needs no
      // NUL. Position starts at most at length and grows by one, so equality is enough.
      if (position == length) return false;  // unterminated at the end of the text
      if (text[position] == ';') break;
    }
    // Only the '&' is copied, and the scan resumes right behind it, so a real entity further on is
    // still found: "&abcdefg &lt;" becomes "&abcdefg <".
    if (name_length > kMaxEntityCharacters) {  // too long to be an entity
      emit(text[i++]);
      continue;
    }
    if (decode_entity(std::string_view(text + i + 1, name_length), target, emit) ==
        entity_outcome::failed) {
      return false;
    }
    // Skips the '&', the name and the ';': for "&amp;" that is 3 + 2 = 5 characters.
    i += name_length + 2;
  }
  return true;
}

// Runs the same walk twice, first only counting and then writing. Every failure shows up in the
// counting pass, before the buffer is touched, which is why the second result can be ignored.
bool decode(char* buffer, size_t size, const char* text, size_t length, entity_target target) {
  size_t needed = 0;
  if (!walk_entities(text, length, target, [&](char) { ++needed; })) return false;
  // Equality fails as well, since the NUL needs a byte: four output characters require size 5. A
  // size of 0 therefore fails for any text.
  if (needed >= size) return false;
  char* out = buffer;
  (void)walk_entities(text, length, target, [&](char character) { *out++ = character; });
  *out = 0;
  return true;
}

}  // namespace

bool html_entity_decode_latin1(char* buffer, size_t size, const char* text, size_t length) {
  return decode(buffer, size, text, length, entity_target::latin1);
}

bool html_entity_decode_utf8(char* buffer, size_t size, const char* text, size_t length) {
  return decode(buffer, size, text, length, entity_target::utf8);
}

bool html_entity_decode_latin1_string(char* buffer, size_t size, const char* text) {
  return html_entity_decode_latin1(buffer, size, text, std::strlen(text));
}

bool html_entity_decode_utf8_string(char* buffer, size_t size, const char* text) {
  return html_entity_decode_utf8(buffer, size, text, std::strlen(text));
}

size_t html_entity_escape(char* buffer, size_t size, const char* text, size_t length) {
  if (size == 0) return 0;
  size_t out = 0;
  for (size_t at = 0; at < length; ++at) {
    const char character = text[at];
    const char* entity = character == '&'   ? "&amp;"
                         : character == '<' ? "&lt;"
                         : character == '>' ? "&gt;"
                         : character == '"' ? "&quot;"
                                            : nullptr;
    const size_t needed = entity != nullptr ? std::strlen(entity) : 1;
    // Keeps one byte free for the NUL. With size 6, "a&" yields just "a": 1 + 5 for "&amp;" would
    // fill the buffer completely.
    if (out + needed >= size) break;
    if (entity != nullptr)
      std::memcpy(buffer + out, entity, needed);
    else
      buffer[out] = character;
    out += needed;
  }
  buffer[out] = '\0';
  return out;
}
