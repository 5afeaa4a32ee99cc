// media/base/custom_format.h: the media library's bounded formatter. Every formatted text of
// the media side (engine logs, console, error prints, trace dumps) goes through it; the
// signalling side has its own formatter, whose width and precision rules differ, so the two
// are kept apart on purpose.
// Threads: any thread; the formatter keeps no state of its own.
//
// Conversions: %% %c %C %s %S %e %p %d %i %u %x %X. Each is written, in order: one flag
// ("-" puts the widening blanks after the field, "+" is accepted and ignored), pad "0", width
// (digits or "*"), precision ("." and digits or "*"; without it the precision equals the
// width), sizes ("L" 64-bit integers, "U<n>" the character unit of %s, any "j" skipped), the
// conversion. Unlike C:
//   - the width is a minimum digit field, padded on the left even with "-" ("%05d" of -42 is
//     "00-42", "%-5d" of 42 is "   42"); a precision above it widens the whole field with
//     blanks on the side "-" chooses;
//   - for %s the width also caps the length ("%3s" of "abcdef" is "abc");
//   - an unknown conversion (also "l" and "h") prints nothing and takes no argument, and the
//     characters after it are ordinary text again ("%ld" prints "d");
//   - a backslash sends the next character literally ("\\%" is a percent sign);
//   - %x and %p also take pointers and then print all 64 bits; %p prints "0x" and upper-case
//     digits; %C and %S write 16-bit little-endian characters; %e cuts a text with "...".
// A null text prints "(null)".
//
// Front ends: custom_snprintf and custom_format_to check the format against the argument
// types at compile time (a mismatch does not compile). custom_vsprintf and custom_format take
// a format known only at run time and a list of typed arguments; there a mismatch prints a
// harmless value (an absent or non-text argument reads as 0 or as a null text).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

// --- Output ---

// Receives each piece of output in turn; `length` bytes at `text`, not terminated.
using custom_sink_fn = void (*)(void* context, const char* text, int length);

// A caller's buffer of `size` bytes (terminator included) being filled.
struct custom_sink {
  char* buffer;
  int size;
  int used;
};

// Sink function over a custom_sink: keeps what fits, leaving room for the terminator.
void custom_sink_append(void* sink, const char* text, int length);

// --- Arguments ---

enum class custom_arg_kind : uint8_t { int32, uint32, int64, uint64, pointer, text, text32 };

struct custom_arg {
  custom_arg_kind kind;
  uint64_t bits;  // integers sign- or zero-extended; pointers as their address
};

using custom_args = std::span<const custom_arg>;

// What the compile-time check knows of an argument's type.
enum class custom_type_class : uint8_t { int32, int64, text, text32, pointer, null, unsupported };

template <typename T>
constexpr custom_type_class custom_classify() {
  using D = std::remove_cv_t<std::decay_t<T>>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return custom_type_class::null;
  } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
    return sizeof(D) <= 4 ? custom_type_class::int32 : custom_type_class::int64;
  } else if constexpr (std::is_pointer_v<D>) {
    using P = std::remove_cv_t<std::remove_pointer_t<D>>;
    if constexpr (std::is_same_v<P, char>) return custom_type_class::text;
    if constexpr (std::is_same_v<P, char32_t> || std::is_same_v<P, uint32_t>)
      return custom_type_class::text32;
    if constexpr (std::is_object_v<P> || std::is_void_v<P>) return custom_type_class::pointer;
    return custom_type_class::unsupported;
  } else {
    return custom_type_class::unsupported;
  }
}

template <typename T>
custom_arg custom_make_arg(const T& value) {
  using D = std::remove_cv_t<std::decay_t<T>>;
  constexpr custom_type_class type_class = custom_classify<T>();
  static_assert(type_class != custom_type_class::unsupported,
                "custom formatter: argument type has no conversion (pass .c_str() for strings)");
  if constexpr (type_class == custom_type_class::null) {
    return {custom_arg_kind::pointer, 0};
  } else if constexpr (std::is_pointer_v<D>) {
    const void* address = value;  // arrays decay here too
    custom_arg_kind kind = type_class == custom_type_class::text     ? custom_arg_kind::text
                           : type_class == custom_type_class::text32 ? custom_arg_kind::text32
                                                                     : custom_arg_kind::pointer;
    return {kind, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address))};
  } else {
    using I = std::conditional_t<std::is_enum_v<D>, std::underlying_type<D>, std::type_identity<D>>;
    using Integer = typename I::type;
    auto integer = static_cast<Integer>(value);
    constexpr bool wide = sizeof(Integer) > 4;
    if constexpr (std::is_signed_v<Integer>)
      return {wide ? custom_arg_kind::int64 : custom_arg_kind::int32,
              static_cast<uint64_t>(static_cast<int64_t>(integer))};
    else
      return {wide ? custom_arg_kind::uint64 : custom_arg_kind::uint32,
              static_cast<uint64_t>(integer)};
  }
}

// --- Parsing one conversion, shared by the interpreter and the compile-time check ---

enum class custom_amount : uint8_t { absent, digits, star };

struct custom_spec {
  bool left = false;  // "-" flag
  char pad = ' ';
  custom_amount width_source = custom_amount::absent;
  int width = -1;
  custom_amount precision_source = custom_amount::absent;  // absent: equals the width
  int precision = -1;
  bool is_64 = false;
  int unit = 8;                // character unit of %s in bits
  char conversion = 0;         // 0: the format ended inside the conversion
  const char* next = nullptr;  // first character after the conversion
};

// Widths beyond this are clamped while reading digits, so that an absurd number cannot
// overflow; the padding loop still emits every character it asks for.
constexpr int custom_amount_max = 1'000'000'000;

constexpr int custom_read_digits(const char*& p) {
  int value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value > custom_amount_max / 10 ? custom_amount_max : value * 10 + (*p - '0');
    ++p;
  }
  return value;
}

// `p` points just after the "%".
constexpr custom_spec custom_parse_spec(const char* p) {
  custom_spec spec;
  if (*p == '-') {
    spec.left = true;
    ++p;
  } else if (*p == '+') {
    ++p;
  }
  if (*p == '0') spec.pad = '0';  // the zero is read again as part of the width
  if (*p == '*') {
    spec.width_source = custom_amount::star;
    ++p;
  } else if (*p >= '0' && *p <= '9') {
    spec.width_source = custom_amount::digits;
    spec.width = custom_read_digits(p);
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      spec.precision_source = custom_amount::star;
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      spec.precision_source = custom_amount::digits;
      spec.precision = custom_read_digits(p);
    }
  }
  for (;;) {
    if (*p == 'L') {
      spec.is_64 = true;
      ++p;
    } else if (*p == 'U') {
      ++p;
      spec.unit = custom_read_digits(p);
    } else if (*p == 'j') {
      ++p;
    } else {
      break;
    }
  }
  spec.conversion = *p;
  spec.next = *p ? p + 1 : p;
  return spec;
}

// Walks a format: visitor.text (pointer, length) for literal output, visitor.spec (spec)
// for each conversion (also one cut short by the end of the format, which ends the walk).
template <typename Visitor>
constexpr void custom_walk(const char* format, Visitor& visitor) {
  const char* p = format;
  while (*p) {
    if (*p == '\\') {
      if (!p[1]) return;  // a trailing backslash ends the output
      visitor.text(p + 1, 1);
      p += 2;
    } else if (*p == '%') {
      custom_spec spec = custom_parse_spec(p + 1);
      visitor.spec(spec);
      if (!spec.conversion) return;
      p = spec.next;
    } else {
      const char* run = p;
      while (*p && *p != '%' && *p != '\\') ++p;
      visitor.text(run, static_cast<int>(p - run));
    }
  }
}

// --- Compile-time check ---

enum class custom_check_result : uint8_t { ok, mismatch, too_few_arguments, too_many_arguments };

constexpr bool custom_is_pointer_class(custom_type_class c) {
  return c == custom_type_class::text || c == custom_type_class::text32 ||
         c == custom_type_class::pointer || c == custom_type_class::null;
}

// Whether an argument of class `c` may feed the conversion of `spec`.
constexpr bool custom_accepts(const custom_spec& spec, custom_type_class c) {
  bool int32 = c == custom_type_class::int32;
  bool integer = int32 || (spec.is_64 && c == custom_type_class::int64);
  switch (spec.conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'c':
    case 'C':
      return integer;
    case 'x':
    case 'X':
      return integer || custom_is_pointer_class(c);
    case 'p':
      return int32 || c == custom_type_class::int64 || custom_is_pointer_class(c);
    case 's':
      if (spec.unit == 8) return c == custom_type_class::text || c == custom_type_class::null;
      if (spec.unit == 32) return c == custom_type_class::text32 || c == custom_type_class::null;
      return custom_is_pointer_class(c);
    case 'S':
    case 'e':
      return c == custom_type_class::text || c == custom_type_class::null;
    default:
      return false;
  }
}

// Whether a conversion character reads an argument ("%" and unknown ones do not).
constexpr bool custom_takes_argument(char conversion) {
  for (char known : {'c', 'C', 's', 'S', 'e', 'p', 'd', 'i', 'u', 'x', 'X'})
    if (conversion == known) return true;
  return false;
}

template <size_t N>
struct custom_checker {
  const custom_type_class* classes;
  size_t used = 0;
  custom_check_result result = custom_check_result::ok;

  constexpr void take(bool accepted) {
    if (result != custom_check_result::ok) return;
    if (used == N) {
      result = custom_check_result::too_few_arguments;
      return;
    }
    if (!accepted) result = custom_check_result::mismatch;
    ++used;
  }
  constexpr void text(const char*, int) {}
  constexpr void spec(const custom_spec& s) {
    if (s.width_source == custom_amount::star)
      take(used < N && classes[used] == custom_type_class::int32);
    if (s.precision_source == custom_amount::star)
      take(used < N && classes[used] == custom_type_class::int32);
    if (custom_takes_argument(s.conversion)) take(used < N && custom_accepts(s, classes[used]));
  }
};

template <typename... Args>
constexpr custom_check_result custom_check_format(const char* format) {
  constexpr size_t count = sizeof...(Args);
  constexpr custom_type_class classes[count + 1] = {custom_classify<Args>()...,
                                                    custom_type_class::unsupported};
  custom_checker<count> checker{classes};
  custom_walk(format, checker);
  if (checker.result == custom_check_result::ok && checker.used < count)
    return custom_check_result::too_many_arguments;
  return checker.result;
}

// Not constexpr on purpose: reaching one of these in a constant evaluation stops the
// compilation, and the function's name says why.
void custom_format_argument_does_not_match_its_conversion();
void custom_format_has_more_conversions_than_arguments();
void custom_format_has_more_arguments_than_conversions();

// A format text checked against the argument types where it is written.
struct custom_runtime_format {
  const char* text;
};

template <typename... Args>
class custom_format_string {
 public:
  template <size_t N>
  consteval custom_format_string(const char (&text)[N]) : text_(text) {
    switch (custom_check_format<Args...>(text)) {
      case custom_check_result::ok:
        break;
      case custom_check_result::mismatch:
        custom_format_argument_does_not_match_its_conversion();
        break;
      case custom_check_result::too_few_arguments:
        custom_format_has_more_conversions_than_arguments();
        break;
      case custom_check_result::too_many_arguments:
        custom_format_has_more_arguments_than_conversions();
        break;
    }
  }
  // A format that exists only at run time (a forwarded text): checked while it runs instead.
  constexpr custom_format_string(custom_runtime_format format) : text_(format.text) {}
  constexpr const char* text() const { return text_; }

 private:
  const char* text_;
};

template <typename... Args>
using custom_format_for = custom_format_string<std::type_identity_t<Args>...>;

// --- Formatting ---

// Interprets `format` into `sink`; returns every character produced, whether or not the
// sink kept it (saturated at INT32_MAX).
int custom_format(custom_sink_fn sink, void* context, const char* format, custom_args arguments);

// Formats into `buffer` of `size` bytes, never past it, always terminated; a cut text ends in
// "..." when more than three characters fit. Returns the characters written. A null buffer or
// a size below 1 is a fatal misuse.
int custom_vsprintf(char* buffer, int size, const char* format, custom_args arguments);

template <typename... Args>
int custom_snprintf(char* buffer, int size, custom_format_for<Args...> format,
                    const Args&... arguments) {
  const std::array<custom_arg, sizeof...(Args)> list{custom_make_arg(arguments)...};
  return custom_vsprintf(buffer, size, format.text(), list);
}

template <typename... Args>
int custom_format_to(custom_sink_fn sink, void* context, custom_format_for<Args...> format,
                     const Args&... arguments) {
  const std::array<custom_arg, sizeof...(Args)> list{custom_make_arg(arguments)...};
  return custom_format(sink, context, format.text(), list);
}

// --- Text helpers ---

constexpr int custom_number_bytes = 32;

// Length of `text` up to `maximum`; a negative maximum means unbounded.
int custom_strnlen(const char* text, int maximum);
// Digits of `value` in `base` (2 to 36) built backwards in `buffer`, with a leading "-" when
// `negative`; returns the start of the text, or null when it does not fit in 31 characters.
char* custom_format_u64(char (&buffer)[custom_number_bytes], int base, uint64_t value,
                        bool negative, bool upper_case);
// Copies at most size - 1 characters and terminates; size 0 writes nothing.
void custom_strlcpy(char* destination, int size, const char* source);
