// The formatter's interpreter, its buffer front end and the text helpers.
#include "media/base/custom_format.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "media/base/os.h"

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kLowerDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char kNullText[] = "(null)";

// Reads the argument list in order; an absent argument reads as 0 or as a null text, so a
// run-time format with too few arguments stays harmless.
class argument_reader {
 public:
  explicit argument_reader(custom_args arguments) : arguments_(arguments) {}

  custom_arg next() {
    if (index_ >= arguments_.size()) return {custom_arg_kind::int32, 0};
    return arguments_[index_++];
  }
  // Takes the low 32 bits as signed, so a width or precision passed for a star may be negative.
  int next_int() { return static_cast<int>(static_cast<uint32_t>(next().bits)); }

 private:
  custom_args arguments_;
  size_t index_ = 0;
};

bool is_pointer_kind(custom_arg_kind kind) {
  return kind == custom_arg_kind::pointer || kind == custom_arg_kind::text ||
         kind == custom_arg_kind::text32;
}

// A text argument, or null for anything that is not one (printed as "(null)").
const void* text_of(const custom_arg& argument, custom_arg_kind wanted) {
  // The kind is checked before the bits become an address, so a number passed to a text conversion
  // is not dereferenced.
  if (argument.kind != wanted) return nullptr;
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(argument.bits));
}

// Runs one format. All output goes through text(), which counts what was produced whether or not
// the sink had room for it; custom_vsprintf relies on that to notice a cut.
class interpreter {
 public:
  interpreter(custom_sink_fn sink, void* context, custom_args arguments)
      : sink_(sink), context_(context), arguments_(arguments) {}

  int64_t total() const { return total_; }

  void text(const char* text, int length) {
    if (length <= 0) return;
    sink_(context_, text, length);
    total_ += length;
  }

  // Goes out in pieces of at most 64: a count of 150 makes 64, 64 and 22. A count of zero or less
  // prints nothing.
  void repeat(char character, int64_t count) {
    char chunk[64];
    std::memset(chunk, character, sizeof chunk);
    while (count > 0) {
      int piece = static_cast<int>(std::min<int64_t>(count, sizeof chunk));
      text(chunk, piece);
      count -= piece;
    }
  }

  void spec(custom_spec spec) {
    // Stars take their arguments in this order, width, precision, then the value, as in printf.
    // This happens before the conversion is looked at, so they are consumed even for an unknown
    // one.
    if (spec.width_source == custom_amount::star) spec.width = arguments_.next_int();
    if (spec.precision_source == custom_amount::star) spec.precision = arguments_.next_int();
    // Must follow the star handling, so that the default is the final width.
    if (spec.precision_source == custom_amount::absent) spec.precision = spec.width;
    switch (spec.conversion) {
      case '%':
        text("%", 1);
        break;
      case 'c':
        character(spec, false);
        break;
      case 'C':
        character(spec, true);
        break;
      case 's':
        string(spec);
        break;
      case 'S':
        wide_string(spec);
        break;
      case 'e':
        ellipsis_string(spec);
        break;
      case 'p':
        pointer();
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
        number(spec);
        break;
      default:
        break;  // unknown: nothing printed, no argument taken
    }
  }

 private:
  // Width and precision are ignored. The two-byte form adds a zero byte that is real output and
  // counts in the total, so strlen on the result would stop there.
  void character(const custom_spec&, bool two_bytes) {
    char bytes[2] = {static_cast<char>(arguments_.next().bits & 0xFF), 0};
    text(bytes, two_bytes ? 2 : 1);
  }

  // Unlike in printf, the width limits the text and the precision is the field it is padded to.
  // Width 3 and precision 6 print "abcdef" as three blanks and "abc". A negative width sets no
  // limit.
  void string(const custom_spec& spec) {
    custom_arg argument = arguments_.next();
    if (spec.unit == 32) {
      string32(argument);
      return;
    }
    // The argument has already been taken, so later conversions still read their own.
    if (spec.unit != 8) return;
    auto* value = static_cast<const char*>(text_of(argument, custom_arg_kind::text));
    if (!value) value = kNullText;
    int length = custom_strnlen(value, spec.width);
    bool widen = spec.precision >= 0 && spec.precision > length;
    if (widen && !spec.left) repeat(' ', spec.precision - length);
    text(value, length);
    if (widen && spec.left) repeat(' ', spec.precision - length);
  }

  // Prints up to the zero element; width and precision do not apply here.
  void string32(const custom_arg& argument) {
    auto* value = static_cast<const uint32_t*>(text_of(argument, custom_arg_kind::text32));
    if (!value) {
      text(kNullText, sizeof kNullText - 1);
      return;
    }
    for (; *value; ++value) {
      if (*value > 255) continue;  // not representable in one byte: skipped
      char byte = static_cast<char>(*value);
      text(&byte, 1);
    }
  }

  // Each byte is followed by a zero byte, so three characters add six to the total. The width
  // limits characters, not bytes, and nothing is padded.
  void wide_string(const custom_spec& spec) {
    auto* value = static_cast<const char*>(text_of(arguments_.next(), custom_arg_kind::text));
    if (!value) value = kNullText;
    int length = custom_strnlen(value, spec.width);
    for (int i = 0; i < length; ++i) {
      char pair[2] = {value[i], 0};
      text(pair, 2);
    }
  }

  void ellipsis_string(const custom_spec& spec) {
    auto* value = static_cast<const char*>(text_of(arguments_.next(), custom_arg_kind::text));
    if (!value) value = kNullText;
    if (spec.width < 0) return;  // nothing fits in no width
    // Only whether the text is longer than the width matters: look one character further.
    int length = custom_strnlen(value, spec.width < INT_MAX ? spec.width + 1 : INT_MAX);
    // With width 8, "capture_file" measures 9, one over, and prints as "captu...". A text too long
    // for a width below 3 prints nothing, as the dots would not fit.
    if (length <= spec.width) {
      text(value, length);
    } else if (spec.width >= 3) {
      text(value, spec.width - 3);
      text("...", 3);
    }
  }

  void pointer() {
    custom_arg argument = arguments_.next();
    uint64_t value = argument.bits;
    // Drops the upper half, so an int of -1 prints as 0xFFFFFFFF and not as sixteen digits.
    if (argument.kind == custom_arg_kind::int32 || argument.kind == custom_arg_kind::uint32)
      value = static_cast<uint32_t>(value);
    char buffer[custom_number_bytes];
    const char* digits = custom_format_u64(buffer, 16, value, false, true);
    text("0x", 2);
    text(digits, static_cast<int>(std::strlen(digits)));
  }

  // The pad character fills up to the width, then blanks fill up to the precision. For 42 with pad
  // '0', width 5 and precision 8 the output is three blanks and "00042"; with `left` the blanks
  // follow instead.
  void number(const custom_spec& spec) {
    custom_arg argument = arguments_.next();
    bool is_signed = spec.conversion == 'd' || spec.conversion == 'i';
    // Pointers print whole: messages print addresses with %x.
    bool whole = spec.is_64 || is_pointer_kind(argument.kind);
    uint64_t magnitude = 0;
    bool negative = false;
    // Without the 64-bit mark only the low 32 bits of a number count: 0x100000005 prints as 5.
    if (is_signed) {
      int64_t value = whole ? static_cast<int64_t>(argument.bits)
                            : static_cast<int32_t>(static_cast<uint32_t>(argument.bits));
      negative = value < 0;
      // Negating in unsigned arithmetic keeps the most negative value exact.
      magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    } else {
      magnitude = whole ? argument.bits : static_cast<uint32_t>(argument.bits);
    }
    int base = spec.conversion == 'x' || spec.conversion == 'X' ? 16 : 10;
    char buffer[custom_number_bytes];
    const char* digits =
        custom_format_u64(buffer, base, magnitude, negative, spec.conversion == 'X');
    int length = static_cast<int>(std::strlen(digits));
    int field = std::max(spec.width, length);
    bool widen = spec.precision > field;
    if (widen && !spec.left) repeat(' ', static_cast<int64_t>(spec.precision) - field);
    repeat(spec.pad, field - length);
    text(digits, length);
    if (widen && spec.left) repeat(' ', static_cast<int64_t>(spec.precision) - field);
  }

  custom_sink_fn sink_;
  void* context_;
  argument_reader arguments_;
  int64_t total_ = 0;
};

}  // namespace

void custom_sink_append(void* context, const char* text, int length) {
  auto* sink = static_cast<custom_sink*>(context);
  // One byte is held back for the terminator. With size 8 and 5 used, room is 2, so "abcd" stores
  // "ab" and the rest is dropped.
  int room = sink->size - sink->used - 1;
  int count = std::min(length, room);
  if (count < 1) return;
  std::memcpy(sink->buffer + sink->used, text, static_cast<size_t>(count));
  sink->used += count;
}

int custom_format(custom_sink_fn sink, void* context, const char* format, custom_args arguments) {
  if (!format) return 0;
  interpreter run(sink, context, arguments);
  custom_walk(format, run);
  // This is the length produced, not the length stored, held to INT_MAX because padding can push
  // the 64-bit total beyond an int.
  return static_cast<int>(std::min<int64_t>(run.total(), INT_MAX));
}

// Returns the characters stored, unlike snprintf, so a caller cannot tell a cut from the result
// alone. A null buffer or a size below 1 is treated as fatal.
int custom_vsprintf(char* buffer, int size, const char* format, custom_args arguments) {
  if (!buffer || size < 1) os_exitf("Bad custom_vsprintf %d %d\n", 0, size);
  custom_sink sink{buffer, size, 0};
  int produced = custom_format(custom_sink_append, &sink, format, arguments);
  buffer[sink.used] = 0;
  // A cut text ends in dots: "abcdefghij" in 8 bytes stores "abcdefg", then becomes "abcd...".
  // With three or fewer characters stored, the cut text stays as it is.
  if (produced > sink.used && sink.used > 3) std::memcpy(buffer + sink.used - 3, "...", 3);
  return sink.used;
}

// A negative maximum means no limit. The limit is tested before each character is read, so text
// without a terminator is fine as long as `maximum` characters are readable.
int custom_strnlen(const char* text, int maximum) {
  if (!text) return 0;
  size_t limit = maximum < 0 ? SIZE_MAX : static_cast<size_t>(maximum);
  size_t length = 0;
  while (length < limit && text[length]) ++length;
  return static_cast<int>(std::min<size_t>(length, INT_MAX));
}

// Digits are written backwards from the end of the buffer, so the result points somewhere inside
// it and lives only as long as it does. Null means a base outside 2 to 36, or no room for the
// digits or the sign.
char* custom_format_u64(char (&buffer)[custom_number_bytes], int base, uint64_t value,
                        bool negative, bool upper_case) {
  if (base < 2 || base > 36) return nullptr;
  const char* table = upper_case ? kUpperDigits : kLowerDigits;
  char* p = buffer + custom_number_bytes - 1;
  *p = 0;
  // The body runs at least once, so a value of 0 gives "0".
  do {
    if (p == buffer) return nullptr;
    *--p = table[value % static_cast<unsigned>(base)];
    value /= static_cast<unsigned>(base);
  } while (value != 0);
  if (negative) {
    if (p == buffer) return nullptr;
    *--p = '-';
  }
  return p;
}

void custom_strlcpy(char* destination, int size, const char* source) {
  if (!destination || size < 1) return;
  int length = custom_strnlen(source, size - 1);
  // A null source has length 0 and skips the copy, since memcpy must not get a null pointer even
  // for no bytes; the destination becomes empty.
  if (length > 0) std::memcpy(destination, source, static_cast<size_t>(length));
  destination[length] = 0;
}
