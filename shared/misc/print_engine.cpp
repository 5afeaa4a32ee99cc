/*
 * Turns a format string and a stream of arguments into bytes for a sink or a TextBuffer. The
 * variadic and va_list entry points wrap their arguments in a source whose next function yields
 * one value per request; print_typed_source does the same from a captured array. run_engine copies
 * literal runs, parses each specification and passes it to convert, which pulls the numbers, then
 * the value, and picks the converter by letter. The source only moves forward, so the order of
 * these requests must match the order of the arguments. The output object counts the bytes
 * produced, and that count, capped at INT32_MAX, is the result.
 */
#include "shared/misc/print_engine.h"

#include "shared/misc/text_encoding.h"

#include <array>
#include <cstring>

namespace {

using Kind = print_argument_kind;

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kBlank = ' ';
constexpr char kZero = '0';

// HTML escaping doubles backslashes per level (2^level of them). Real formats
// use levels 1 and 2; higher levels act as this one, so the output of a single
// character stays bounded instead of overflowing at level 31.
constexpr uint32_t kMaxEscapeLevel = 10;
constexpr size_t kMaxBackslashes = size_t{1} << kMaxEscapeLevel;

// kMaxBackslashes backslashes and an apostrophe: both HTML backslash escapes
// (2^level backslashes; 2^level - 1 backslashes and an apostrophe) are slices
// of it, so each goes to the sink as one piece without a scratch area.
constexpr std::array<char, kMaxBackslashes + 1> kBackslashRun = [] {
  std::array<char, kMaxBackslashes + 1> run{};
  for (size_t i = 0; i < kMaxBackslashes; ++i) run[i] = '\\';
  run[kMaxBackslashes] = '\'';
  return run;
}();

// Character classes for the escaping conversions.
enum : uint8_t {
  kUrlSpecial = 1,    // escaped by w besides controls, blank and high bytes
  kFormReserved = 2,  // escaped by h
};

constexpr std::array<uint8_t, 256> kCharacterClasses = [] {
  std::array<uint8_t, 256> classes{};
  // The string views leave out the closing NUL of the literals, so byte 0 gets no class. A byte
  // can be in both sets: '%' ends up with the value 3.
  for (unsigned char c : std::string_view("/<>#%\"&{}|\\^[]`?")) classes[c] |= kUrlSpecial;
  for (unsigned char c : std::string_view(";/?:@&=$,%+\"")) classes[c] |= kFormReserved;
  return classes;
}();

// The engine writes through one of two outputs, chosen once per run: the
// caller's sink, or (when that sink is text_buffer_sink) the TextBuffer
// directly, which gives the same bytes without a call per piece.

// Counts what went to the sink. Empty pieces are not passed on.
struct sink_output {
  print_sink sink;
  void* user;
  int64_t count;

  void put(const char* bytes, size_t length) {
    if (length == 0) return;
    sink(user, bytes, length);
    count += static_cast<int64_t>(length);
  }
  // Fill characters go one byte per piece.
  void put_repeated(const char* byte, int64_t times) {
    for (; times > 0; --times) put(byte, 1);
  }
};

// Most pieces are a few bytes: a byte loop beats a call into memcpy for them.
inline void copy_short(char* destination, const char* source, size_t length) {
  if (length > 16) return static_cast<void>(std::memcpy(destination, source, length));
  for (size_t i = 0; i < length; ++i) destination[i] = source[i];
}

// text_buffer_append inlined: the same cut, the same length, and the
// terminator written once at the end instead of after every piece.
struct text_buffer_output {
  explicit text_buffer_output(TextBuffer* target)
      : buffer(target), count(0), room(text_buffer_room(target)), touched(false) {}

  void put(const char* bytes, size_t length) {
    if (length == 0) return;
    // Counted before the cut, so the result can exceed what was stored and reveals truncation.
    // With room for 3 and a piece of 5 bytes the count grows by 5 and the length by 3.
    count += static_cast<int64_t>(length);
    touched = true;
    const size_t stored = length < room ? length : room;
    if (stored == 0) return;
    // A buffer without data stores nothing, yet its length and room still move as if it did.
    if (buffer->data != nullptr) copy_short(buffer->data + buffer->length, bytes, stored);
    buffer->length += static_cast<int32_t>(stored);
    room -= stored;
  }
  void put_repeated(const char* byte, int64_t times) {
    if (times <= 0) return;
    count += times;
    touched = true;
    // Compared as 64-bit unsigned before narrowing, because size_t may be narrower than the count;
    // times is known to be positive here, so the cast keeps its value.
    const size_t stored = static_cast<uint64_t>(times) < room ? static_cast<size_t>(times) : room;
    if (stored == 0) return;
    if (buffer->data != nullptr) std::memset(buffer->data + buffer->length, *byte, stored);
    buffer->length += static_cast<int32_t>(stored);
    room -= stored;
  }
  void finish() {
    if (touched) text_buffer_append(buffer, "", 0);  // terminates within bounds
  }

  TextBuffer* buffer;
  int64_t count;
  size_t room;
  // Set once a non-empty piece arrives, even one that is cut to nothing, and read by finish. A run
  // without output leaves the buffer as it was.
  bool touched;
};

print_argument_value take(print_argument_source* arguments, Kind kind) {
  return arguments->next(arguments, kind);
}

// A "*" number: negative counts as absent.
int32_t take_count(print_argument_source* arguments) {
  // The va_list source delivers the number as unsigned 32 bits widened to 64. Narrowing in two
  // steps restores the sign, so 0xFFFFFFFF becomes -1 and counts as absent.
  auto value = static_cast<int32_t>(static_cast<uint32_t>(take(arguments, Kind::count).integer));
  return value < 0 ? -1 : value;
}

// Bytes of an 8-bit string up to `limit` (negative: no limit), its own length
// and its NUL.
size_t string8_extent(const print_string8& string, int64_t limit) {
  if (string.length < 0) {
    // With a limit the scan stops there, so a text of at least that many bytes needs no NUL.
    return limit < 0 ? std::strlen(string.text) : strnlen(string.text, static_cast<size_t>(limit));
  }
  size_t length = static_cast<size_t>(string.length);
  if (limit >= 0 && static_cast<uint64_t>(limit) < length) length = static_cast<size_t>(limit);
  // A given length is only an upper bound: length 5 over the bytes a, b, NUL, c, d gives 2.
  const void* nul = std::memchr(string.text, 0, length);
  return nul == nullptr ? length : static_cast<size_t>(static_cast<const char*>(nul) - string.text);
}

// Entry n holds its two digits at 2n and 2n + 1: 42 finds '4' at 84 and '2' at 85.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes `value` right to left ending at `end`; returns the first digit. Two
// digits per step, and 32-bit division once the value fits: the log prints
// mostly small numbers, and the digit loop was the engine's hottest spot.
char* write_decimal(char* end, uint64_t value) {
  while (value > UINT32_MAX) {
    const auto pair = static_cast<size_t>(value % 100) * 2;
    value /= 100;
    *--end = kDigitPairs[pair + 1];
    *--end = kDigitPairs[pair];
  }
  auto small = static_cast<uint32_t>(value);
  // Traced for 12345: 45 is written, then 23, and the 1 left over takes the single-digit branch
  // below.
  while (small >= 100) {
    const size_t pair = (small % 100) * 2;
    small /= 100;
    *--end = kDigitPairs[pair + 1];
    *--end = kDigitPairs[pair];
  }
  // What remains is 0 to 99. A value below 10 gets one digit, which avoids a leading zero and
  // makes 0 print as "0".
  if (small >= 10) {
    *--end = kDigitPairs[small * 2 + 1];
    *--end = kDigitPairs[small * 2];
  } else {
    *--end = static_cast<char>('0' + small);
  }
  return end;
}

char* write_hex(char* end, uint64_t value, const char* digits) {
  // The body runs before the test so that 0 still yields one digit.
  do {
    *--end = digits[value & 15];
    value >>= 4;
  } while (value != 0);
  return end;
}

// --- integers --------------------------------------------------------------

template <typename Output>
void convert_integer(Output& out, const print_specification& spec, int32_t digit_count,
                     int32_t field_width, uint64_t raw) {
  bool negative = false;
  uint64_t magnitude;
  if (spec.letter == 'd' || spec.letter == 'i') {
    // Without is_64bit only the low 32 bits count, read as signed, whatever the upper half holds.
    int64_t value = spec.is_64bit
                        ? static_cast<int64_t>(raw)
                        : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(raw)));
    negative = value < 0;
    // Negating in unsigned arithmetic is defined for the smallest int64_t too, where negating the
    // signed value would overflow.
    magnitude =
        negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  } else {
    magnitude = spec.is_64bit ? raw : static_cast<uint32_t>(raw);
  }
  // 20 decimal digits and a sign at most.
  char scratch[32];
  char* end = scratch + sizeof scratch;
  char* text = spec.letter == 'x'   ? write_hex(end, magnitude, kLowerHex)
               : spec.letter == 'X' ? write_hex(end, magnitude, kUpperHex)
                                    : write_decimal(end, magnitude);
  if (negative) *--text = '-';
  const int64_t length = end - text;
  // digit_count sets a minimum length reached with zeros or blanks in front of the number;
  // field_width then pads that with blanks. The value 42 with digit_count 5, field_width 8 and
  // zero_pad gives three blanks, "000" and "42"; left_justify moves the three blanks to the end.
  const int64_t digits = digit_count > length ? digit_count : length;
  const int64_t blanks = field_width > digits ? field_width - digits : 0;
  if (!spec.left_justify) out.put_repeated(&kBlank, blanks);
  out.put_repeated(spec.zero_pad ? &kZero : &kBlank, digits - length);
  out.put(text, static_cast<size_t>(length));
  if (spec.left_justify) out.put_repeated(&kBlank, blanks);
}

// --- strings ---------------------------------------------------------------

template <typename Output>
void convert_string8(Output& out, const print_specification& spec, int32_t limit,
                     int32_t field_width, const print_string8& string) {
  // The limit cuts first and the padding is measured against the cut text: "abcdef" with limit 3
  // and width 5 gives two blanks and "abc".
  const size_t length = string8_extent(string, limit);
  const int64_t blanks =
      field_width > static_cast<int64_t>(length) ? field_width - static_cast<int64_t>(length) : 0;
  if (!spec.left_justify) out.put_repeated(&kBlank, blanks);
  out.put(string.text, length);
  if (spec.left_justify) out.put_repeated(&kBlank, blanks);
}

// Wide s: units that fit a byte, one per piece; the rest dropped.
template <typename Output, typename Unit>
void convert_wide_string(Output& out, const Unit* string) {
  for (; *string != 0; ++string) {
    if (*string > 0xFF) continue;
    char byte = static_cast<char>(*string);
    out.put(&byte, 1);
  }
}

// S: the Latin-1 text as UTF-16 little-endian, one unit per piece.
template <typename Output>
void convert_utf16_out(Output& out, int32_t limit, const print_string8& string) {
  // The limit counts characters of the source, so the output has up to twice as many bytes. A
  // Latin-1 byte equals its code point, which makes the high byte of each unit 0.
  size_t length = string8_extent(string, limit);
  for (size_t i = 0; i < length; ++i) {
    const char unit[2] = {string.text[i], '\0'};
    out.put(unit, 2);
  }
}

// e: whole, or cut with "..." when the limit leaves room for it, or nothing.
template <typename Output>
void convert_ellipsis(Output& out, int32_t limit, const print_string8& string) {
  if (limit < 0) return;  // no string is at most "absent" bytes long
  // Looking one byte past the limit tells whether the string is longer.
  size_t length = string8_extent(string, int64_t{limit} + 1);
  if (length <= static_cast<size_t>(limit)) {
    out.put(string.text, length);
  } else if (limit >= 3) {
    // Limit 5 turns "abcdefgh" into "ab...", exactly five bytes. With limit 2 the same string
    // prints nothing, while "ab" is short enough and was printed whole above.
    out.put(string.text, static_cast<size_t>(limit - 3));
    out.put("...", 3);
  }
}

template <typename Output>
void put_percent_escape(Output& out, unsigned char byte, bool escape_percent) {
  // Room for the longest form: with escape_percent the '%' is itself escaped, so byte 0x20 becomes
  // "%2520", which one round of decoding turns into "%20".
  char escape[5];
  size_t length = 0;
  escape[length++] = '%';
  if (escape_percent) escape[length++] = '2', escape[length++] = '5';
  escape[length++] = kLowerHex[byte >> 4];
  escape[length++] = kLowerHex[byte & 15];
  out.put(escape, length);
}

// h: form encoding of at most `limit` bytes.
template <typename Output>
void convert_form(Output& out, int32_t limit, const print_string8& string) {
  size_t length = string8_extent(string, limit);
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(string.text[i]);
    // The blank is tested first; it lies outside the range checked next and would otherwise come
    // out as "%20". Controls and bytes from 0x7F up do fail that range and are escaped.
    if (byte == ' ')
      out.put("+", 1);
    else if (byte >= 0x21 && byte <= 0x7E && (kCharacterClasses[byte] & kFormReserved) == 0)
      out.put(&string.text[i], 1);
    else
      put_percent_escape(out, byte, false);
  }
}

// w: one character below `escape_from` (0x80 for bytes, 0x7F for code points).
template <typename Output>
void put_url_character(Output& out, uint32_t character, uint32_t escape_from,
                       uint32_t escape_level) {
  // Tested apart from the classes, as the apostrophe is in neither of them: at level 0 it falls
  // through and goes out plain.
  if (character == '\'' && escape_level >= 1) {
    out.put("\\'", 2);
    return;
  }
  const auto byte = static_cast<unsigned char>(character);
  if (character < 0x20 || character == ' ' || character >= escape_from ||
      (kCharacterClasses[byte] & kUrlSpecial) != 0) {
    put_percent_escape(out, byte, escape_level >= 2);
  } else {
    const char plain = static_cast<char>(byte);
    out.put(&plain, 1);
  }
}

template <typename Output>
void convert_url8(Output& out, int32_t limit, uint32_t escape_level, const print_string8& string) {
  size_t length = string8_extent(string, limit);
  for (size_t i = 0; i < length; ++i)
    put_url_character(out, static_cast<unsigned char>(string.text[i]), 0x80, escape_level);
}

template <typename Output>
void convert_url32(Output& out, uint32_t escape_level, const char32_t* string) {
  for (; *string != 0; ++string) {
    const uint32_t code_point = *string;
    if (code_point < 0x7F) {
      put_url_character(out, code_point, 0x7F, escape_level);
      continue;
    }
    uint8_t bytes[kUtf8MaxSequence];
    const size_t length = utf8_encode(code_point, bytes);  // 0 above U+10FFFF: dropped
    // Each byte of the UTF-8 sequence gets its own escape: U+00E9 becomes "%c3%a9", and from level
    // 2 on "%25c3%25a9".
    for (size_t i = 0; i < length; ++i) put_percent_escape(out, bytes[i], escape_level >= 2);
  }
}

// a, m, n: one printable character (0x20 to 0x7E).
template <typename Output>
void put_html_printable(Output& out, char letter, uint32_t escape_level, char character) {
  // The clamp keeps the slices below inside kBackslashRun; level 11 would ask for 2048 bytes out
  // of 1025.
  const uint32_t level = escape_level < kMaxEscapeLevel ? escape_level : kMaxEscapeLevel;
  switch (character) {
    case '"':
      out.put("&quot;", 6);
      return;
    case '&':
      out.put("&amp;", 5);
      return;
    case '<':
      out.put("&lt;", 4);
      return;
    case '>':
      out.put("&gt;", 4);
      return;
    case ' ':
      if (letter == 'n') return out.put("&nbsp;", 6);
      break;
    case '\\':
      if (level >= 1) return out.put(kBackslashRun.data(), size_t{1} << level);
      break;
    // Level 2 starts 3 bytes before the apostrophe and takes 4: three backslashes and the
    // apostrophe. Level 0 prints the apostrophe alone.
    case '\'':
      // 2^level - 1 backslashes, then the apostrophe: the tail of the run.
      if (level >= 1)
        return out.put(kBackslashRun.data() + kMaxBackslashes - ((size_t{1} << level) - 1),
                       size_t{1} << level);
      break;
    default:
      break;
  }
  out.put(&character, 1);
}

// "&#x" and the value in lowercase hex with at least two digits, then ";".
template <typename Output>
void put_html_hex_entity(Output& out, uint32_t value) {
  char scratch[16];  // "&#x" + 8 digits + ";"
  char* end = scratch + sizeof scratch;
  *--end = ';';
  char* text = write_hex(end, value, kLowerHex);
  // end now marks the ';', so the difference counts the digits alone: value 9 has one and is
  // padded to give "&#x09;".
  if (end - text < 2) *--text = '0';
  *--text = 'x';
  *--text = '#';
  *--text = '&';
  out.put(text, static_cast<size_t>(scratch + sizeof scratch - text));
}

template <typename Output>
void convert_html8(Output& out, char letter, int32_t limit, uint32_t escape_level,
                   const print_string8& string) {
  size_t length = string8_extent(string, limit);
  // Controls, 0x7F and, except for letter m, high bytes become entities: 0xE9 gives "&#xe9;".
  // Letter m passes high bytes unchanged, which keeps multi-byte sequences whole.
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(string.text[i]);
    if (byte >= 0x20 && byte <= 0x7E)
      put_html_printable(out, letter, escape_level, string.text[i]);
    else if (letter == 'm' && byte >= 0x80)
      out.put(&string.text[i], 1);
    else
      put_html_hex_entity(out, byte);
  }
}

template <typename Output, typename Unit>
void convert_html_wide(Output& out, char letter, uint32_t escape_level, const Unit* string) {
  // Unlike the 8-bit form, which writes an entity for every control byte before the NUL, this one
  // keeps just tab, line feed and carriage return; 0x7F is dropped with the rest.
  for (; *string != 0; ++string) {
    const uint32_t unit = *string;
    if (unit >= 0x20 && unit <= 0x7E)
      put_html_printable(out, letter, escape_level, static_cast<char>(unit));
    else if (unit == '\t' || unit == '\n' || unit == '\r' || unit >= 0x80)
      put_html_hex_entity(out, unit);
    // Other control units are dropped.
  }
}

// --- addresses and pointers ------------------------------------------------

// "%u.%u.%u.%u" of four bytes, into `end`-terminated scratch; returns the start.
char* write_dotted(char* end, const unsigned char* bytes) {
  // Last byte first, because the text grows leftwards from end. The dot is written after a byte's
  // digits and so lands in front of them.
  for (int i = 3; i >= 0; --i) {
    end = write_decimal(end, bytes[i]);
    if (i > 0) *--end = '.';
  }
  return end;
}

template <typename Output>
void convert_ipv4(Output& out, uint32_t host_order) {
  // Shifting takes the bytes from the most significant down, so the result does not depend on the
  // byte order of the machine: 0x7F000001 prints 127.0.0.1.
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(host_order >> 24), static_cast<unsigned char>(host_order >> 16),
      static_cast<unsigned char>(host_order >> 8), static_cast<unsigned char>(host_order)};
  char scratch[16];  // "255.255.255.255"
  char* end = scratch + sizeof scratch;
  char* text = write_dotted(end, bytes);
  out.put(text, static_cast<size_t>(end - text));
}

template <typename Output>
void convert_ip_address(Output& out, const IpAddress& address) {
  static constexpr unsigned char kZeros[16] = {};
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kLoopback4[16] = {0, 0, 0, 0, 0,   0, 0, 0,
                                                   0, 0, 0, 0, 127, 0, 0, 1};
  const unsigned char* bytes = address.bytes;
  if (std::memcmp(bytes, kZeros, 16) == 0) return out.put("Unspecified", 11);
  if (std::memcmp(bytes, kLoopback6, 16) == 0 || std::memcmp(bytes, kLoopback4, 16) == 0)
    return out.put("Loopback", 8);
  char scratch[40];  // eight groups "xxxx" and seven ":"
  char* end = scratch + sizeof scratch;
  char* text;
  if (std::memcmp(bytes, kZeros, 12) == 0) {
    text = write_dotted(end, bytes + 12);
  } else {
    text = end;
    for (int group = 7; group >= 0; --group) {
      for (int i = 1; i >= 0; --i) {
        // Both hex digits of every byte are written, low digit first since the text grows
        // leftwards. Groups therefore keep their leading zeros, and runs of zero groups are not
        // shortened.
        const unsigned char byte = bytes[group * 2 + i];
        *--text = kLowerHex[byte & 15];
        *--text = kLowerHex[byte >> 4];
      }
      if (group > 0) *--text = ':';
    }
  }
  out.put(text, static_cast<size_t>(end - text));
}

template <typename Output>
void convert_pointer(Output& out, const void* pointer) {
  char scratch[24];
  char* end = scratch + sizeof scratch;
  // A null pointer prints "0x0": is_null_string answers true for string kinds only, so it gets
  // this far.
  char* text = write_hex(end, reinterpret_cast<uintptr_t>(pointer), kUpperHex);
  out.put("0x", 2);
  out.put(text, static_cast<size_t>(end - text));
}

// --- one conversion --------------------------------------------------------

// Null strings print a fixed text naming the letter and unit size.
const char* null_text(char letter, int32_t unit_bits) {
  switch (letter) {
    case 's':
      return unit_bits == 8 ? "null" : unit_bits == 16 ? "null16" : "null32";
    case 'S':
      return "nullS";
    case 'e':
      return "nulle";
    case 'h':
      return "nullh";
    case 'w':
      return unit_bits == 8 ? "nullw" : "nullw32";
    // Serves a, m and n, which share their texts.
    default:
      return unit_bits == 8 ? "nulla" : unit_bits == 16 ? "nulla16" : "nulla32";
  }
}

bool is_null_string(Kind kind, const print_argument_value& value) {
  switch (kind) {
    case Kind::string8:
      return value.string8.text == nullptr;
    case Kind::string16:
      return value.string16 == nullptr;
    case Kind::string32:
      return value.string32 == nullptr;
    default:
      return false;
  }
}

template <typename Output>
void convert(Output& out, const print_specification& spec, print_argument_source* arguments) {
  const int32_t first = spec.first_from_argument ? take_count(arguments) : spec.first;
  // A lone number serves as both limit and width: with 5, the s conversion cuts "abcdefg" to
  // "abcde" and pads "ab" to five characters.
  int32_t second = first;
  if (spec.second_present) second = spec.second_from_argument ? take_count(arguments) : spec.second;

  const Kind kind = print_conversion_argument(spec);
  // The numbers have been taken by now, so a '*' uses up its argument even in a conversion that
  // has no value of its own.
  if (kind == Kind::none) {
    if (spec.letter == '%') out.put("%", 1);
    return;
  }
  const print_argument_value value = take(arguments, kind);
  // Null strings must be caught here, as the converters read the text without a test. Limit, width
  // and escaping do not apply to the fixed text.
  if (is_null_string(kind, value)) {
    const char* text = null_text(spec.letter, spec.unit_bits);
    return out.put(text, std::strlen(text));
  }
  switch (spec.letter) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
      return convert_integer(out, spec, first, second, value.integer);
    case 'c': {
      const char byte = static_cast<char>(value.integer);
      return out.put(&byte, 1);
    }
    case 'C': {
      const char unit[2] = {static_cast<char>(value.integer), '\0'};
      return out.put(unit, 2);
    }
    case 's':
      if (kind == Kind::string8) return convert_string8(out, spec, first, second, value.string8);
      if (kind == Kind::string16) return convert_wide_string(out, value.string16);
      return convert_wide_string(out, value.string32);
    case 'S':
      return convert_utf16_out(out, first, value.string8);
    case 'e':
      return convert_ellipsis(out, first, value.string8);
    case 'h':
      return convert_form(out, first, value.string8);
    case 'w':
      if (kind == Kind::string8) return convert_url8(out, first, spec.escape_level, value.string8);
      return convert_url32(out, spec.escape_level, value.string32);
    case 'a':
    case 'm':
    case 'n':
      if (kind == Kind::string8)
        return convert_html8(out, spec.letter, first, spec.escape_level, value.string8);
      if (kind == Kind::string16)
        return convert_html_wide(out, spec.letter, spec.escape_level, value.string16);
      return convert_html_wide(out, spec.letter, spec.escape_level, value.string32);
    case 'I':
      return convert_ipv4(out, static_cast<uint32_t>(value.integer));
    case 'A':
      return convert_ip_address(out, value.ip_address);
    case 'p':
      return convert_pointer(out, value.pointer);
    default:
      return;
  }
}

template <typename Output>
void run_engine(Output& out, const char* format, print_argument_source* arguments) {
  if (format == nullptr) return;
  const char* cursor = format;
  for (;;) {
    // The steps below rely on the run ending at a NUL, a backslash or a percent sign: whatever is
    // neither of the first two is skipped and parsed as a specification from the character after
    // it.
    const char* run_end = print_skip_literal(cursor);
    out.put(cursor, static_cast<size_t>(run_end - cursor));
    cursor = run_end;
    if (*cursor == '\0') return;
    if (*cursor == '\\') {
      // A backslash passes the next character through as it is, so a percent sign after it starts
      // no conversion. A backslash at the very end of the format is not printed.
      if (cursor[1] == '\0') return;
      out.put(cursor + 1, 1);
      cursor += 2;
      continue;
    }
    print_specification spec;
    cursor = print_parse_specification(cursor + 1, &spec);
    // A specification that cannot be parsed ends the run: what was written before it stays, and no
    // further argument is taken.
    if (cursor == nullptr) return;
    convert(out, spec, arguments);
  }
}

// --- the va_list adapter ---------------------------------------------------

struct print_va_source : print_argument_source {
  va_list arguments;
};

// Reading a va_list with the wrong type is undefined and cannot be detected here, so each kind the
// format asks for must agree with what the caller passed.
print_argument_value next_from_va_list(print_argument_source* self, Kind kind) {
  auto* source = static_cast<print_va_source*>(self);
  print_argument_value value = print_argument_zero(kind);
  switch (kind) {
    case Kind::count:
    case Kind::int32:
      // The cast drops the sign into the low 32 bits: -1 arrives as 0xFFFFFFFF, and
      // convert_integer or take_count turns it back into -1.
      value.integer = static_cast<uint32_t>(va_arg(source->arguments, int));
      break;
    case Kind::int64:
      value.integer = static_cast<uint64_t>(va_arg(source->arguments, long long));
      break;
    case Kind::pointer:
      value.pointer = va_arg(source->arguments, const void*);
      break;
    case Kind::string8:
      // The length stays -1 from print_argument_zero, which makes string8_extent look for the NUL.
      value.string8.text = va_arg(source->arguments, const char*);
      break;
    case Kind::string16:
      value.string16 = va_arg(source->arguments, const char16_t*);
      break;
    case Kind::string32:
      value.string32 = va_arg(source->arguments, const char32_t*);
      break;
    case Kind::ip_address:
      value.ip_address = va_arg(source->arguments, IpAddress);
      break;
    case Kind::none:
      break;
  }
  return value;
}

int32_t saturate(int64_t count) {
  return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

// text_buffer_output terminates only after a piece arrived, so a run without output would leave
// the first byte of an empty buffer unset. Text already in the buffer is not touched.
void terminate_if_empty(TextBuffer* buffer) {
  if (buffer->data != nullptr && buffer->size > 0 && buffer->length == 0) buffer->data[0] = '\0';
}

}  // namespace

// What an absent or unsuitable argument reads as: null for pointers and strings, 0 for numbers,
// all zero bytes for an address. It also sets the string length to -1, which the va_list source
// builds on.
print_argument_value print_argument_zero(print_argument_kind kind) {
  print_argument_value value{};
  switch (kind) {
    case Kind::pointer:
      value.pointer = nullptr;
      break;
    case Kind::string8:
      value.string8 = print_string8{nullptr, -1};
      break;
    case Kind::string16:
      value.string16 = nullptr;
      break;
    case Kind::string32:
      value.string32 = nullptr;
      break;
    case Kind::ip_address:
      value.ip_address = IpAddress{};
      break;
    default:
      value.integer = 0;
      break;
  }
  return value;
}

int32_t print_engine_run(print_sink sink, void* user, const char* format,
                         print_argument_source* arguments) {
  // Recognised by comparing function pointers; with this sink, user has to be a TextBuffer. The
  // sink itself is then not called for the pieces.
  if (sink == text_buffer_sink) {
    text_buffer_output out(static_cast<TextBuffer*>(user));
    run_engine(out, format, arguments);
    out.finish();
    return saturate(out.count);
  }
  sink_output out{sink, user, 0};
  run_engine(out, format, arguments);
  return saturate(out.count);
}

// Refers to the captured array without copying it, so the array must outlive the source. A request
// uses up one entry whether or not that entry suits the kind asked for, which keeps later
// arguments in step with their conversions.
print_typed_source::print_typed_source(const print_typed_argument* captured, size_t captured_count)
    : print_argument_source{}, arguments(captured), argument_count(captured_count), next_index(0) {
  next = [](print_argument_source* self, Kind kind) {
    auto* source = static_cast<print_typed_source*>(self);
    // Running out of arguments is no error: further requests get the zero value of their kind.
    if (source->next_index >= source->argument_count) return print_argument_zero(kind);
    const print_typed_argument& argument = source->arguments[source->next_index++];
    if ((argument.supplied & print_kind_bit(kind)) == 0) return print_argument_zero(kind);
    if (kind == argument.own_kind) return argument.value;
    print_argument_value value = print_argument_zero(kind);
    switch (kind) {
      case Kind::count:
      case Kind::int32:
      case Kind::int64:
        // The width needs no adjusting here, since convert_integer narrows the value by the
        // specification.
        value.integer = argument.value.integer;
        break;
      case Kind::pointer:
        // A string asked for as a pointer (%p of a char*).
        value.pointer = argument.own_kind == Kind::string8    ? argument.value.string8.text
                        : argument.own_kind == Kind::string16 ? argument.value.string16
                        : argument.own_kind == Kind::string32
                            ? static_cast<const void*>(argument.value.string32)
                            : nullptr;
        break;
      default:
        break;  // a null pointer asked for as a string: the zero is the null string
    }
    return value;
  };
}

// The variadic entry points start their va_list inside the source itself, so
// only the v-forms copy one.
namespace {
int32_t run_va_source(print_sink sink, void* user, const char* format, print_va_source& source) {
  source.next = next_from_va_list;
  return print_engine_run(sink, user, format, &source);
}
}  // namespace

int32_t vprint_to_sink(print_sink sink, void* user, const char* format, va_list arguments) {
  print_va_source source;
  // The copy leaves the caller's list where it was, so the caller can still use it, and it needs
  // its own va_end.
  va_copy(source.arguments, arguments);
  const int32_t count = run_va_source(sink, user, format, source);
  va_end(source.arguments);
  return count;
}

int32_t print_to_sink(print_sink sink, void* user, const char* format, ...) {
  print_va_source source;
  va_start(source.arguments, format);
  const int32_t count = run_va_source(sink, user, format, source);
  va_end(source.arguments);
  return count;
}

// The result counts what this call produced, not the text the buffer held before it.
int32_t text_buffer_vprintf(TextBuffer* buffer, const char* format, va_list arguments) {
  terminate_if_empty(buffer);
  return vprint_to_sink(text_buffer_sink, buffer, format, arguments);
}

int32_t text_buffer_printf(TextBuffer* buffer, const char* format, ...) {
  terminate_if_empty(buffer);
  print_va_source source;
  va_start(source.arguments, format);
  const int32_t count = run_va_source(text_buffer_sink, buffer, format, source);
  va_end(source.arguments);
  return count;
}

int32_t vprint_to_buffer(char* buffer, size_t size, const char* format, va_list arguments) {
  TextBuffer text = text_buffer_over(buffer, size);
  return text_buffer_vprintf(&text, format, arguments);
}

int32_t print_to_buffer(char* buffer, size_t size, const char* format, ...) {
  TextBuffer text = text_buffer_over(buffer, size);
  // text_buffer_vprintf does this for the v-form. This function starts the list in its own source
  // and goes straight to the engine, so it has to repeat the step.
  terminate_if_empty(&text);
  print_va_source source;
  va_start(source.arguments, format);
  const int32_t count = run_va_source(text_buffer_sink, &text, format, source);
  va_end(source.arguments);
  return count;
}
