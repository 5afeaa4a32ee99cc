// shared/misc/print_engine.h: the signalling side's one formatter. It walks a
// format and hands literal runs and converted arguments to a sink, piece by
// piece, so the same engine fills a bounded buffer, a TextBuffer or the log's
// line buffers without an intermediate copy. Nothing is allocated.
// Threads: any number at once; all state lives on the caller's stack.
//
// The format language is our own, not printf's:
//   - a backslash outputs the next format character as it is ("\\%" prints "%");
//   - after "%": at most one flag "-" (left-justify) or "+" (accepted, no effect),
//     an optional "0" (pad with zeros), a first number A (digits or "*"), an
//     optional "." and a second number B (digits or "*"; without it B = A), a
//     size prefix "L" (64-bit integer) or "U8"/"U16"/"U32" (string unit size),
//     any number of "j" (escape level), then the letter. A negative "*" counts as
//     absent; numbers in the format saturate at INT32_MAX.
//   - integers d i u x X: A is a minimum digit count filled with the pad
//     character, B a field width filled with blanks (before, or after with "-");
//     there is no "l" and no "0x".
//   - s cuts a string at A bytes and fills it to B; c C S e h w a m n I A p %
//     as documented at print_conversion_argument below.
//   - any other letter prints nothing and takes no argument.
// Pieces handed to the sink (the log relies on them arriving whole): each
// literal run; each fill character alone; the text of a number, an 8-bit s, I,
// A, "0x" and the digits of p; one character or one escape of the escaping and
// wide conversions.
//
// Two ways in: the C-style variadic entry points (print_to_buffer, ...), and the
// type-checked front end (print_typed_to_buffer, ...) whose format letters are
// checked against the argument types at compile time.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "shared/misc/ip_address.h"
#include "shared/misc/text_buffer.h"

// Receives one piece of output; `count` is never 0.
using print_sink = void (*)(void* user, const char* bytes, size_t count);

// ---------------------------------------------------------------------------
// C-style entry points. Each returns the number of bytes the whole text has
// (saturated at INT32_MAX), which is more than was stored when a buffer cut it.

int32_t vprint_to_sink(print_sink sink, void* user, const char* format, va_list arguments);
int32_t print_to_sink(print_sink sink, void* user, const char* format, ...);

// Stores at most size - 1 bytes and always terminates when size > 0.
int32_t vprint_to_buffer(char* buffer, size_t size, const char* format, va_list arguments);
int32_t print_to_buffer(char* buffer, size_t size, const char* format, ...);

// Appends to a TextBuffer (cut at its size). An empty buffer with storage is
// terminated first, so it reads as "" even when nothing is appended.
int32_t text_buffer_vprintf(TextBuffer* buffer, const char* format, va_list arguments);
int32_t text_buffer_printf(TextBuffer* buffer, const char* format, ...);

// ---------------------------------------------------------------------------
// Argument sources. The engine asks for each argument by the kind its
// conversion needs; a source answers with a value of that kind. The va_list
// adapter behind the entry points above, the typed front end below and test
// fakes are all sources.

enum class print_argument_kind : uint8_t {
  none,        // the conversion takes no argument
  count,       // an int for a "*"
  int32,       // a 32-bit integer (d i u x X c C I without "L")
  int64,       // a 64-bit integer ("L")
  pointer,     // p
  string8,     // 8-bit string (s, S, e, h, w, a, m, n)
  string16,    // zero-terminated UTF-16 ("U16")
  string32,    // zero-terminated UCS-4 ("U32")
  ip_address,  // A: an IpAddress by value
};

// An 8-bit string. `length` < 0 means "up to the NUL"; otherwise the text ends
// at `length` bytes or at an earlier NUL (std::string_view arguments).
struct print_string8 {
  const char* text;
  int64_t length;
};

// int32 and count use the low 32 bits of `integer`.
union print_argument_value {
  uint64_t integer;
  const void* pointer;
  print_string8 string8;
  const char16_t* string16;
  const char32_t* string32;
  IpAddress ip_address;
};

struct print_argument_source {
  print_argument_value (*next)(print_argument_source* self, print_argument_kind kind);
};

// The zero of each kind: 0, a null pointer or string, the all-zero address.
print_argument_value print_argument_zero(print_argument_kind kind);

// Runs the engine over `format` with arguments from `arguments`. A null format
// prints nothing.
int32_t print_engine_run(print_sink sink, void* user, const char* format,
                         print_argument_source* arguments);

// ---------------------------------------------------------------------------
// The format language, parsed by the same code at run time and, for the typed
// front end, at compile time.

struct print_specification {
  bool left_justify = false;          // "-"
  bool zero_pad = false;              // "0"
  bool first_from_argument = false;   // first number is "*"
  bool second_present = false;        // "." followed by digits or "*"
  bool second_from_argument = false;  // second number is "*"
  bool is_64bit = false;              // "L"
  int32_t first = -1;                 // A: digit count / length limit, -1 absent
  int32_t second = -1;                // B: field width, -1 absent
  int32_t unit_bits = 8;              // "U" size of a string's units
  uint32_t escape_level = 0;          // number of "j"
  char letter = 0;
};

constexpr int32_t kPrintNumberLimit = INT32_MAX;

// The next '%', '\\' or NUL at or after `cursor`.
// One table load per byte instead of three compares: literal runs are most of
// the text of a log line.
struct print_literal_stops {
  bool stops[256];
};
inline constexpr print_literal_stops kPrintLiteralStops = [] {
  print_literal_stops table{};
  table.stops[0] = table.stops[static_cast<unsigned char>('%')] =
      table.stops[static_cast<unsigned char>('\\')] = true;
  return table;
}();
constexpr const char* print_skip_literal(const char* cursor) {
  while (!kPrintLiteralStops.stops[static_cast<unsigned char>(*cursor)]) ++cursor;
  return cursor;
}

// Decimal digits at `cursor`, saturating at kPrintNumberLimit; advances it.
constexpr int32_t print_parse_digits(const char*& cursor) {
  int64_t value = 0;
  while (*cursor >= '0' && *cursor <= '9') {
    value = value * 10 + (*cursor - '0');
    if (value > kPrintNumberLimit) value = kPrintNumberLimit;
    ++cursor;
  }
  return static_cast<int32_t>(value);
}

// Parses one specification starting just after its '%'. Returns the position
// after the letter, or null when the format ends inside the specification.
constexpr const char* print_parse_specification(const char* cursor, print_specification* spec) {
  *spec = print_specification{};
  if (*cursor == '-' || *cursor == '+') spec->left_justify = *cursor++ == '-';
  if (*cursor == '0') spec->zero_pad = true, ++cursor;
  if (*cursor == '*') {
    spec->first_from_argument = true;
    ++cursor;
  } else if (*cursor >= '0' && *cursor <= '9') {
    spec->first = print_parse_digits(cursor);
  }
  if (*cursor == '.') {
    ++cursor;
    if (*cursor == '*') {
      spec->second_present = spec->second_from_argument = true;
      ++cursor;
    } else if (*cursor >= '0' && *cursor <= '9') {
      spec->second_present = true;
      spec->second = print_parse_digits(cursor);
    }
  }
  if (*cursor == 'L') {
    spec->is_64bit = true;
    ++cursor;
  } else if (*cursor == 'U') {
    ++cursor;
    spec->unit_bits = print_parse_digits(cursor);  // "U" alone is size 0: invalid
  }
  for (; *cursor == 'j'; ++cursor)
    if (spec->escape_level < UINT32_MAX) ++spec->escape_level;
  if (*cursor == '\0') return nullptr;
  spec->letter = *cursor;
  return cursor + 1;
}

// What each letter reads:
//   d i u x X  int32, or int64 with "L"
//   c          int32: its low byte, no filling
//   C          int32: its low byte and a zero byte
//   s          U8 string8: at most A bytes, filled with blanks to B;
//              U16/U32: units <= 255 as bytes, larger ones dropped, no filling
//   S          string8: at most A bytes, each followed by a zero byte
//   e          string8: the string when at most A bytes; else, with A >= 3, its
//              first A - 3 bytes and "..."; else nothing
//   h          string8: at most A bytes, form-encoded
//   w          U8 string8 (at most A bytes) or U32 string32, URL-escaped
//   a m n      U8/U16/U32 string, HTML-escaped; n also writes a blank as &nbsp;,
//              m passes 8-bit bytes from 0x80 up unchanged
//   I          int32: IPv4 number in host order as "%u.%u.%u.%u"
//   A          ip_address: "Unspecified", "Loopback", dotted IPv4 or eight
//              four-digit hex groups
//   p          pointer: "0x" and uppercase hex
// A unit size other than 8, 16 or 32 (or 16 for w) takes no argument and prints
// nothing; "U" means nothing to other letters, "L" nothing to non-integers.
constexpr print_argument_kind print_conversion_argument(const print_specification& spec) {
  auto string_of_size = [](int32_t bits) {
    return bits == 8    ? print_argument_kind::string8
           : bits == 16 ? print_argument_kind::string16
           : bits == 32 ? print_argument_kind::string32
                        : print_argument_kind::none;
  };
  switch (spec.letter) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
      return spec.is_64bit ? print_argument_kind::int64 : print_argument_kind::int32;
    case 'c':
    case 'C':
    case 'I':
      return print_argument_kind::int32;
    case 's':
    case 'a':
    case 'm':
    case 'n':
      return string_of_size(spec.unit_bits);
    case 'w':
      return spec.unit_bits == 16 ? print_argument_kind::none : string_of_size(spec.unit_bits);
    case 'S':
    case 'e':
    case 'h':
      return print_argument_kind::string8;
    case 'A':
      return print_argument_kind::ip_address;
    case 'p':
      return print_argument_kind::pointer;
    default:
      return print_argument_kind::none;
  }
}

// ---------------------------------------------------------------------------
// Type-checked front end:
//
//   char line[128];
//   print_typed_to_buffer(line, "%I:%u %s", address, port, name);
//   text_buffer_print_typed(&page, "%-20s%5d\r\n", title, count);
//
// The format must be a constant; its letters are checked against the argument
// types while compiling (a mismatch, a missing or a spare argument does not
// compile). For a format chosen at run time wrap it as print_runtime_format{text}:
// then an argument that does not fit its letter, or one that is missing, prints
// as the zero of the kind the letter wants (0, "null", ...).
//
// What each type can stand for:
//   integers and enums of up to 32 bits, bool  int32, "*", and int64 (widened)
//   64-bit integers                            int64 only (use "L")
//   char* (also arrays), std::string(_view)    string8; char* also p
//   const char16_t*, const char32_t*           string16, string32; also p
//   other pointers                             p
//   nullptr                                    p and every string kind
//   IpAddress                                  A

constexpr uint16_t print_kind_bit(print_argument_kind kind) {
  return static_cast<uint16_t>(1u << static_cast<unsigned>(kind));
}

template <typename T>
constexpr uint16_t print_kinds_supplied() {
  using Type = std::remove_cv_t<std::decay_t<T>>;
  using Kind = print_argument_kind;
  if constexpr (std::is_enum_v<Type>) {
    return print_kinds_supplied<std::underlying_type_t<Type>>();
  } else if constexpr (std::is_integral_v<Type> && sizeof(Type) <= 4) {
    return print_kind_bit(Kind::count) | print_kind_bit(Kind::int32) | print_kind_bit(Kind::int64);
  } else if constexpr (std::is_integral_v<Type> && sizeof(Type) == 8) {
    return print_kind_bit(Kind::int64);
  } else if constexpr (std::is_same_v<Type, IpAddress>) {
    return print_kind_bit(Kind::ip_address);
  } else if constexpr (std::is_same_v<Type, std::nullptr_t>) {
    return print_kind_bit(Kind::pointer) | print_kind_bit(Kind::string8) |
           print_kind_bit(Kind::string16) | print_kind_bit(Kind::string32);
  } else if constexpr (std::is_same_v<Type, char*> || std::is_same_v<Type, const char*>) {
    return print_kind_bit(Kind::string8) | print_kind_bit(Kind::pointer);
  } else if constexpr (std::is_same_v<Type, char16_t*> || std::is_same_v<Type, const char16_t*>) {
    return print_kind_bit(Kind::string16) | print_kind_bit(Kind::pointer);
  } else if constexpr (std::is_same_v<Type, char32_t*> || std::is_same_v<Type, const char32_t*>) {
    return print_kind_bit(Kind::string32) | print_kind_bit(Kind::pointer);
  } else if constexpr (std::is_pointer_v<Type>) {
    return print_kind_bit(Kind::pointer);
  } else if constexpr (std::is_same_v<Type, std::string_view> ||
                       std::is_same_v<Type, std::string>) {
    return print_kind_bit(Kind::string8);
  } else {
    return 0;
  }
}

enum class print_format_error : uint8_t {
  none,
  too_few_arguments,
  too_many_arguments,
  argument_does_not_fit_letter,
};

// Walks `format` as the engine does and checks that argument i can supply what
// the i-th argument read asks for (`supplied[i]` from print_kinds_supplied).
constexpr print_format_error print_format_check(const char* format, const uint16_t* supplied,
                                                size_t count) {
  size_t used = 0;
  auto take = [&](print_argument_kind kind) {
    if (used >= count) return print_format_error::too_few_arguments;
    if ((supplied[used++] & print_kind_bit(kind)) == 0)
      return print_format_error::argument_does_not_fit_letter;
    return print_format_error::none;
  };
  for (const char* cursor = format;;) {
    cursor = print_skip_literal(cursor);
    if (*cursor == '\0') break;
    if (*cursor == '\\') {
      if (cursor[1] == '\0') break;
      cursor += 2;
      continue;
    }
    print_specification spec;
    cursor = print_parse_specification(cursor + 1, &spec);
    if (cursor == nullptr) break;
    print_format_error error = print_format_error::none;
    if (spec.first_from_argument && error == print_format_error::none)
      error = take(print_argument_kind::count);
    if (spec.second_from_argument && error == print_format_error::none)
      error = take(print_argument_kind::count);
    print_argument_kind kind = print_conversion_argument(spec);
    if (kind != print_argument_kind::none && error == print_format_error::none) error = take(kind);
    if (error != print_format_error::none) return error;
  }
  return used == count ? print_format_error::none : print_format_error::too_many_arguments;
}

// Never defined: a consteval check that calls one of these fails to compile,
// and the compiler's message names the fault.
void print_format_error_too_few_arguments();
void print_format_error_too_many_arguments();
void print_format_error_argument_does_not_fit_letter();

// A format chosen at run time, accepted unchecked by the typed front end.
struct print_runtime_format {
  const char* text;
};

template <typename... Args>
class print_format {
 public:
  consteval print_format(const char* text) : text_(text) {
    constexpr uint16_t supplied[] = {print_kinds_supplied<Args>()..., 0};
    switch (print_format_check(text, supplied, sizeof...(Args))) {
      case print_format_error::none:
        break;
      case print_format_error::too_few_arguments:
        print_format_error_too_few_arguments();
        break;
      case print_format_error::too_many_arguments:
        print_format_error_too_many_arguments();
        break;
      case print_format_error::argument_does_not_fit_letter:
        print_format_error_argument_does_not_fit_letter();
        break;
    }
  }
  print_format(print_runtime_format runtime) : text_(runtime.text) {}
  const char* text() const { return text_; }

 private:
  const char* text_;
};

// One captured argument: its value in its own kind and the kinds it can supply.
struct print_typed_argument {
  uint16_t supplied;
  print_argument_kind own_kind;
  print_argument_value value;
};

template <typename T>
print_typed_argument print_capture(const T& argument) {
  using Type = std::remove_cv_t<std::decay_t<T>>;
  using Kind = print_argument_kind;
  static_assert(print_kinds_supplied<T>() != 0, "this type cannot be printed by the print engine");
  if constexpr (std::is_enum_v<Type>) {
    return print_capture(static_cast<std::underlying_type_t<Type>>(argument));
  } else {
    print_typed_argument captured{print_kinds_supplied<T>(), Kind::none, {}};
    if constexpr (std::is_integral_v<Type>) {
      // Signed values are sign-extended, so that "%Ld" of an int keeps its sign.
      captured.own_kind = sizeof(Type) == 8 ? Kind::int64 : Kind::int32;
      if constexpr (std::is_signed_v<Type>)
        captured.value.integer = static_cast<uint64_t>(static_cast<int64_t>(argument));
      else
        captured.value.integer = static_cast<uint64_t>(argument);
    } else if constexpr (std::is_same_v<Type, IpAddress>) {
      captured.own_kind = Kind::ip_address;
      captured.value.ip_address = argument;
    } else if constexpr (std::is_same_v<Type, std::nullptr_t>) {
      captured.own_kind = Kind::pointer;
      captured.value.pointer = nullptr;
    } else if constexpr (std::is_same_v<Type, char*> || std::is_same_v<Type, const char*>) {
      captured.own_kind = Kind::string8;
      captured.value.string8 = print_string8{argument, -1};
    } else if constexpr (std::is_same_v<Type, char16_t*> || std::is_same_v<Type, const char16_t*>) {
      captured.own_kind = Kind::string16;
      captured.value.string16 = argument;
    } else if constexpr (std::is_same_v<Type, char32_t*> || std::is_same_v<Type, const char32_t*>) {
      captured.own_kind = Kind::string32;
      captured.value.string32 = argument;
    } else if constexpr (std::is_function_v<std::remove_pointer_t<Type>>) {
      captured.own_kind = Kind::pointer;  // a call-up printed with %p
      captured.value.pointer = reinterpret_cast<const void*>(argument);
    } else if constexpr (std::is_pointer_v<Type>) {
      captured.own_kind = Kind::pointer;
      captured.value.pointer = const_cast<const void*>(static_cast<const volatile void*>(argument));
    } else {  // std::string_view, std::string
      captured.own_kind = Kind::string8;
      std::string_view view(argument);
      captured.value.string8 = print_string8{view.data(), static_cast<int64_t>(view.size())};
    }
    return captured;
  }
}

// The source over captured arguments; past the last one, or for an argument
// that does not fit, it answers the zero of the kind asked for.
struct print_typed_source : print_argument_source {
  print_typed_source(const print_typed_argument* captured, size_t captured_count);
  const print_typed_argument* arguments;
  size_t argument_count;
  size_t next_index;
};

template <typename... Args>
int32_t print_typed_to_sink(print_sink sink, void* user,
                            print_format<std::type_identity_t<Args>...> format,
                            const Args&... arguments) {
  const print_typed_argument captured[] = {print_capture(arguments)...,
                                           print_typed_argument{0, print_argument_kind::none, {}}};
  print_typed_source source(captured, sizeof...(Args));
  return print_engine_run(sink, user, format.text(), &source);
}

template <typename... Args>
int32_t text_buffer_print_typed(TextBuffer* buffer,
                                print_format<std::type_identity_t<Args>...> format,
                                const Args&... arguments) {
  if (buffer->data != nullptr && buffer->size > 0 && buffer->length == 0) buffer->data[0] = '\0';
  return print_typed_to_sink<Args...>(text_buffer_sink, buffer, format, arguments...);
}

template <typename... Args>
int32_t print_typed_to_buffer(char* buffer, size_t size,
                              print_format<std::type_identity_t<Args>...> format,
                              const Args&... arguments) {
  TextBuffer text = text_buffer_over(buffer, size);
  return text_buffer_print_typed<Args...>(&text, format, arguments...);
}

template <size_t N, typename... Args>
int32_t print_typed_to_buffer(char (&buffer)[N], print_format<std::type_identity_t<Args>...> format,
                              const Args&... arguments) {
  return print_typed_to_buffer<Args...>(buffer, N, format, arguments...);
}
