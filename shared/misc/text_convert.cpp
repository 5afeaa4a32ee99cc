// shared/misc/text_convert.cpp: bounded string conversions (see text_convert.h).
#include "shared/misc/text_convert.h"

#include <cstring>

#include "shared/misc/text_encoding.h"

namespace {

// A terminated output of `capacity` units. Once a unit does not fit the output
// is full and takes nothing more, so the text is cut, never gapped.
template <class Unit>
struct bounded_output {
  // Storage belongs to the caller. length stays at or below capacity - 1 while capacity is above
  // 0, which keeps one unit free for the terminator that finish() writes.
  Unit* data;
  size_t capacity;
  size_t length = 0;
  bool dropped = false;
  // Set at the first code point that does not fit and not cleared again. Without it a shorter
  // sequence could slip in after a longer one was refused: with capacity 4 and 2 bytes stored, a
  // 3-byte sequence is refused, and a following 1-byte letter would still fit.
  bool filled = false;
  char32_t stopped_at = 0;  // the code point that did not fit

  bool take(size_t count, char32_t code_point) {
    if (filled) return false;
    // Capacity 0 has to be tested first, since capacity - 1 would wrap to a huge value and accept
    // everything.
    if (capacity == 0 || count > capacity - 1 - length) {
      filled = true;
      stopped_at = code_point;
      return false;
    }
    return true;
  }
  // Must run once after the last code point, because the writers store no terminator themselves.
  // With capacity 0 data is not touched.
  void finish() {
    if (capacity > 0) data[length] = 0;
  }
};

// A writer for targets of one unit per code point, keeping code points up to `kMax`.
template <class Unit, char32_t kMax>
struct unit_writer {
  bounded_output<Unit> out;
  void operator()(char32_t code_point) {
    if (out.filled) return;
    // Tested before the room, so an unrepresentable code point uses no space and does not count as
    // truncation: "ab" followed by U+20AC into a 3-byte Latin-1 buffer ends as dropped, not
    // filled.
    if (code_point > kMax) {
      out.dropped = true;
      return;
    }
    if (out.take(1, code_point)) out.data[out.length++] = static_cast<Unit>(code_point);
  }
};

struct utf8_writer {
  bounded_output<char> out;
  void operator()(char32_t code_point) {
    if (out.filled) return;
    // Encoded into a local array first, because the length is known only afterwards and a sequence
    // must go out whole or not at all.
    uint8_t sequence[kUtf8MaxSequence];
    const size_t count = utf8_encode(code_point, sequence);
    if (count == 0) {
      out.dropped = true;
      return;
    }
    if (!out.take(count, code_point)) return;
    std::memcpy(out.data + out.length, sequence, count);
    out.length += count;
  }
};

using latin1_writer = unit_writer<char, 0xFF>;
using utf16_writer = unit_writer<char16_t, 0xFFFF>;
using ucs4_writer = unit_writer<char32_t, 0xFFFFFFFF>;

char32_t unit_value(char unit) {
  // Where plain char is signed, byte E9 would widen to FFFFFFE9 without this cast and be dropped
  // as too large instead of read as U+00E9.
  return static_cast<unsigned char>(unit);
}
char32_t unit_value(char16_t unit) {
  return unit;
}
char32_t unit_value(char32_t unit) {
  return unit;
}

// Feeds each unit of a zero-terminated string to the writer as a code point.
template <class In, class Writer>
Writer convert_units(Writer writer, const In* text) {
  // The writer travels by value and the returned copy carries the final length and flags. Reading
  // ends at the terminator or at the first refusal, so the tail of a long input is not scanned.
  for (; *text != 0 && !writer.out.filled; ++text) writer(unit_value(*text));
  writer.out.finish();
  return writer;
}

// Adapts a writer to text_decode's callback by passing its address as the user pointer. The
// callback cannot stop the decoder, so after a refusal the rest of the text is still decoded and
// the writer ignores it.
template <class Writer>
Writer convert_utf8(Writer writer, const char* text) {
  text_decode(
      text, std::strlen(text),
      [](void* user, char32_t code_point) { (*static_cast<Writer*>(user))(code_point); }, &writer,
      text_encoding::utf8);
  writer.out.finish();
  return writer;
}

// Truncation outranks dropping: a text that lost a character and also ran out of room reports
// truncated.
latin1_result result_of(const bounded_output<char>& out) {
  if (out.filled) return latin1_result::truncated;
  return out.dropped ? latin1_result::dropped : latin1_result::complete;
}

// Checks one strict UTF-8 sequence at `text`; returns its length, or 0.
int strict_sequence(const uint8_t* text, char32_t* code_point) {
  // Smallest code point that needs each length, indexed by length. C0 AF has length 2 but decodes
  // to 2F, below 80, so it is refused as overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const int length = utf8_sequence_length(text[0]);
  // A sequence cut short by the end of the string fails here, because the terminating zero is not
  // a continuation byte and decoding stops at it without reading further.
  if (length == 0 || !utf8_decode_sequence(code_point, text, length)) return 0;
  if (*code_point < kSmallest[length] || *code_point > 0x10FFFF) return 0;
  return length;
}

}  // namespace

char32_t ucs4_to_utf8(char* buffer, size_t size, const char32_t* text) {
  // A result of 0 cannot be confused with a refused code point, since a zero unit ends the loop
  // before it reaches the writer.
  return convert_units(utf8_writer{{buffer, size}}, text).out.stopped_at;
}

size_t ucs4_to_latin1(char* buffer, ptrdiff_t size, const char32_t* text) {
  // Any negative size selects the unbounded form, where the room check cannot realistically fail
  // and the caller's buffer size is the sole limit.
  const size_t capacity = size < 0 ? SIZE_MAX : static_cast<size_t>(size);
  return convert_units(latin1_writer{{buffer, capacity}}, text).out.length;
}

size_t ucs4_to_latin1_unbounded(char* buffer, const char32_t* text) {
  return ucs4_to_latin1(buffer, -1, text);
}

size_t ucs4_to_latin1_bounded(char* buffer, size_t size, const char32_t* text) {
  return convert_units(latin1_writer{{buffer, size}}, text).out.length;
}

size_t ucs4_to_utf16(char16_t* buffer, size_t units, const char32_t* text) {
  return convert_units(utf16_writer{{buffer, units}}, text).out.length;
}

size_t utf16_to_latin1(char* buffer, size_t size, const char16_t* text) {
  return convert_units(latin1_writer{{buffer, size}}, text).out.length;
}

size_t latin1_to_ucs4(char32_t* array, size_t entries, const char* string) {
  return convert_units(ucs4_writer{{array, entries}}, string).out.length;
}

size_t utf16_to_ucs4(char32_t* array, size_t entries, const char16_t* text) {
  return convert_units(ucs4_writer{{array, entries}}, text).out.length;
}

size_t utf8_to_ucs4(char32_t* array, size_t entries, const char* text) {
  return convert_utf8(ucs4_writer{{array, entries}}, text).out.length;
}

size_t latin1_to_utf8(char* buffer, size_t size, const char* string) {
  return convert_units(utf8_writer{{buffer, size}}, string).out.length;
}

size_t utf16_to_utf8(char* buffer, size_t size, const char16_t* text) {
  // Each half of a surrogate pair becomes its own 3-byte sequence, so D83D DE00 yields 6 bytes
  // rather than the 4 of U+1F600.
  return convert_units(utf8_writer{{buffer, size}}, text).out.length;
}

size_t latin1_to_utf16(char16_t* buffer, size_t size, const char* string) {
  return convert_units(utf16_writer{{buffer, size}}, string).out.length;
}

char16_t* latin1_to_utf16_end(char16_t* buffer, size_t size, const char* string) {
  return buffer + latin1_to_utf16(buffer, size, string);
}

size_t utf8_to_utf16(char16_t* buffer, size_t size, const char* text) {
  return convert_utf8(utf16_writer{{buffer, size}}, text).out.length;
}

// Works in two passes, so a bad sequence late in the text leaves the array untouched: the first
// validates and counts, the second writes. A leading byte-order mark is kept as U+FEFF, unlike in
// utf8_to_ucs4.
bool utf8_to_ucs4_strict(char32_t* array, size_t entries, const char* text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  size_t count = 0;
  char32_t code_point;
  for (size_t i = 0; bytes[i] != 0; ++count) {
    const int length = strict_sequence(bytes + i, &code_point);
    if (length == 0) return false;
    i += static_cast<size_t>(length);
  }
  // Equality fails too, because the terminator needs an entry: 3 code points require entries of at
  // least 4. This also refuses entries 0.
  if (count >= entries) return false;
  size_t written = 0;
  for (size_t i = 0; bytes[i] != 0;) {
    // The length cannot be 0 here, as the same bytes passed the first loop; a 0 would keep this
    // loop from advancing.
    i += static_cast<size_t>(strict_sequence(bytes + i, &code_point));
    array[written++] = code_point;
  }
  array[written] = 0;
  return true;
}

latin1_result utf8_to_latin1(char* buffer, size_t size, const char* text) {
  return result_of(convert_utf8(latin1_writer{{buffer, size}}, text).out);
}

latin1_result utf16_to_latin1_flagged(char* buffer, size_t size, const char16_t* text) {
  return result_of(convert_units(latin1_writer{{buffer, size}}, text).out);
}
