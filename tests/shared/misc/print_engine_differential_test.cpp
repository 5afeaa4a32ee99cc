// Differential test against glibc's snprintf, over generated formats drawn only
// from the part of the language where the two agree: our "%Ns" cuts and fills
// like glibc's "%N.Ns", "L" is glibc's "ll", and a "0" digit count on a
// non-negative number is glibc's zero padding.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "platform/random.h"
#include "shared/misc/print_engine.h"

// The formats are generated at run time: that is the point of this test.
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

// One argument type per width the printers read: an unsigned conversion reads
// its value from the corresponding signed type, which every ABI we build for
// passes the same way. Each type more multiplies the calls instantiated below
// (types to the power of the argument count), which once dominated this file's
// compile time.
using Argument = std::variant<int32_t, long long, const char*>;

// The conversion keeps the bit pattern: 0xFFFFFFFF is passed as -1, and "%u" prints it as
// 4294967295.
Argument unsigned_word(uint32_t value) { return static_cast<int32_t>(value); }
Argument unsigned_long(unsigned long long value) { return static_cast<long long>(value); }
// Bounds both the generator and the depth of the template recursion below; a case with more
// arguments than this would lose the surplus ones.
constexpr size_t kMaxArguments = 4;

// Both formats are run with the one argument list, so every element added to them must read the
// same arguments in the same order.
struct Case {
  std::string ours;
  std::string glibc;
  std::vector<Argument> arguments;
};

// Calls `call(arguments...)` with the variants unpacked into real C++ types,
// so both printers receive genuine variadic arguments of the right types.
template <size_t Left, typename Call, typename... Done>
void apply_arguments(const Argument* arguments, size_t count, Call& call, Done... done) {
  // Left bounds the recursion at compile time and count ends it at run time. With three types and
  // four arguments this branch alone is instantiated for 3^4 = 81 signatures, so raising either
  // number is costly.
  if constexpr (Left == 0) {
    call(done...);
  } else {
    if (count == 0) return call(done...);
    std::visit(
        [&](auto value) {
          // The new value goes behind the ones already unpacked, which keeps the order of the
          // formats' conversions.
          apply_arguments<Left - 1>(arguments + 1, count - 1, call, done..., value);
        },
        arguments[0]);
  }
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : random_(seed) {}

  Case next() {
    Case made;
    const int elements = pick(1, 6);
    for (int i = 0; i < elements; ++i) {
      // Once the arguments are used up, the remaining elements become plain text, which reads
      // none.
      if (made.arguments.size() == kMaxArguments) {
        add_literal(made);
        continue;
      }
      add_element(made);
    }
    return made;
  }

  // Half of the sizes are 256, which holds any case whole: four conversions of at most 30
  // characters and two literals of at most 8 make 136. The others are tiny or lie between 0 and
  // length + 2, which covers the edge where size == length loses the last character and length + 1
  // just fits.
  size_t pick_size(size_t length) {
    switch (pick(0, 3)) {
      case 0:
        return static_cast<size_t>(pick(0, 3));
      case 1:
        return static_cast<size_t>(pick(0, static_cast<int>(length) + 2));
      default:
        return 256;
    }
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // Numbers with a leading zero would read as the "0" flag.
  std::string width() { return std::to_string(pick(1, 30)); }
  std::string optional_width() { return pick(0, 2) == 0 ? "" : width(); }

  // Mixes small numbers, values within two of either limit and arbitrary bits, because an even
  // draw over the whole range would hardly ever reach the limits.
  int32_t any_int32() {
    switch (pick(0, 3)) {
      case 0:
        return pick(-100, 100);
      case 1:
        return INT32_MIN + pick(0, 2);
      case 2:
        return INT32_MAX - pick(0, 2);
      default:
        return static_cast<int32_t>(random_());
    }
  }
  long long any_int64() {
    switch (pick(0, 3)) {
      case 0:
        return pick(-100, 100);
      case 1:
        return LLONG_MIN + pick(0, 2);
      case 2:
        return LLONG_MAX - pick(0, 2);
      default:
        return static_cast<long long>(random_());
    }
  }

  const char* any_string() {
    // The '%' inside an argument must come out as it stands, since only the format is parsed.
    static const char* const kStrings[] = {
        "",          "a",         "hello",         "with blank", "0123456789abcdefghij",
        "tab\there", "\xE9t\xE9", "percent % sign"};
    return kStrings[pick(0, std::size(kStrings) - 1)];
  }

  void add_literal(Case& made) {
    std::string text;
    for (int n = pick(0, 8); n > 0; --n) {
      char c;
      // A '%' would start a conversion, and a backslash is an escape in our formats but plain text
      // to glibc. Zero is outside the range because it would end the format.
      do c = static_cast<char>(pick(1, 255));
      while (c == '%' || c == '\\');
      text += c;
    }
    made.ours += text;
    made.glibc += text;
  }

  void add(Case& made, const std::string& ours, const std::string& glibc, Argument argument) {
    made.ours += ours;
    made.glibc += glibc;
    made.arguments.push_back(argument);
  }

  void add_element(Case& made) {
    switch (pick(0, 13)) {
      case 0: {
        std::string n = optional_width();
        return add(made, "%" + n + "d", "%" + n + "d", any_int32());
      }
      case 1: {
        std::string n = width();
        // Halving comes before abs because INT32_MIN has no positive counterpart. The value must
        // not be negative: for -42 and "%05d" we print "00-42" where glibc prints "-0042".
        return add(made, "%0" + n + "d", "%0" + n + "d", int32_t{std::abs(any_int32() / 2)});
      }
      case 2: {
        std::string n = optional_width();
        return add(made, "%" + n + "u", "%" + n + "u",
                   unsigned_word(static_cast<uint32_t>(any_int32())));
      }
      case 3: {
        std::string n = width();
        const char* letter = pick(0, 1) ? "X" : "x";
        // Unsigned conversions print no sign, so zero padding agrees for any bit pattern.
        return add(made, "%0" + n + letter, "%0" + n + letter,
                   unsigned_word(static_cast<uint32_t>(any_int32())));
      }
      case 4: {
        std::string n = optional_width();
        return add(made, "%" + n + "Ld", "%" + n + "lld", any_int64());
      }
      case 5: {
        std::string n = width();
        long long value = any_int64();
        // Maps -1 to 0 and LLONG_MIN to LLONG_MAX; negating the value directly would overflow for
        // LLONG_MIN.
        if (value < 0) value = -(value + 1);
        return add(made, "%0" + n + "Ld", "%0" + n + "lld", value);
      }
      case 6: {
        std::string n = optional_width();
        const char* letter = pick(0, 2) == 0 ? "u" : pick(0, 1) ? "X" : "x";
        return add(made, "%" + n + "L" + letter, "%" + n + "ll" + letter,
                   unsigned_long(static_cast<unsigned long long>(any_int64())));
      }
      case 7: {
        std::string n = width();
        return add(made, "%0" + n + "LX", "%0" + n + "llX",
                   unsigned_long(static_cast<unsigned long long>(any_int64())));
      }
      case 8:
        return add(made, "%s", "%s", any_string());
      case 9:
        return add(made, "%c", "%c", int32_t{pick(1, 255)});
      case 10: {
        std::string n = width();
        // Width 6 becomes "%6.6s" for glibc: "hello" is filled to " hello" and "with blank" is cut
        // to "with b".
        return add(made, "%" + n + "s", "%" + n + "." + n + "s", any_string());
      }
      case 11: {
        std::string n = width();
        return add(made, "%-" + n + "s", "%-" + n + "." + n + "s", any_string());
      }
      case 12:
        made.ours += "%%";
        made.glibc += "%%";
        return;
      default:
        return add_literal(made);
    }
  }

  std::mt19937_64 random_;
};

// TB_SEED repeats a run whose seed was printed; text in it that is not a number counts as seed 0.
uint64_t test_seed() {
  if (const char* given = std::getenv("TB_SEED")) return std::strtoull(given, nullptr, 10);
  return platform_random_u32();
}

TEST(PrintEngineDifferential, agrees_with_glibc_where_the_languages_agree) {
  const uint64_t seed = test_seed();
  std::printf("seed %llu (set TB_SEED to repeat)\n", static_cast<unsigned long long>(seed));
  Generator generator(seed);
  constexpr int kCases = 100'000;
  int failures = 0;
  // Ten failures end the run, so a broken printer does not fill the log with 100'000 reports.
  for (int i = 0; i < kCases && failures < 10; ++i) {
    const Case made = generator.next();
    char expected[512];
    const int expected_length = [&] {
      int length = 0;
      auto call = [&](auto... arguments) {
        // snprintf returns the length of the whole output even when it cuts, so the check against
        // sizeof expected below proves that the reference text is complete.
        length = std::snprintf(expected, sizeof expected, made.glibc.c_str(), arguments...);
      };
      apply_arguments<kMaxArguments>(made.arguments.data(), made.arguments.size(), call);
      return length;
    }();
    ASSERT_GE(expected_length, 0);
    ASSERT_LT(expected_length, static_cast<int>(sizeof expected));
    const size_t size = generator.pick_size(static_cast<size_t>(expected_length));

    char ours[512];
    // The fill shows later whether anything was written behind the terminating NUL.
    std::memset(ours, '#', sizeof ours);
    int32_t ours_length = 0;
    auto call = [&](auto... arguments) {
      ours_length = print_to_buffer(ours, size, made.ours.c_str(), arguments...);
    };
    apply_arguments<kMaxArguments>(made.arguments.data(), made.arguments.size(), call);

    // For size 4 and length 6 this is 3, the characters left beside the NUL; size 0 keeps none.
    const size_t kept = size == 0 ? 0 : std::min(size - 1, static_cast<size_t>(expected_length));
    // The returned length must be that of the uncut text. The byte after the NUL must still be
    // '#', and for size 0 the very first byte, as nothing may be written then.
    const bool same = ours_length == expected_length && std::memcmp(ours, expected, kept) == 0 &&
                      (size == 0 || ours[kept] == '\0') && ours[size == 0 ? 0 : kept + 1] == '#';
    if (!same) {
      ++failures;
      ADD_FAILURE() << "case " << i << ": ours \"" << made.ours << "\" glibc \"" << made.glibc
                    << "\" size " << size << "\n  expected (" << expected_length << ") \""
                    << std::string(expected, kept) << "\"\n  got (" << ours_length << ") \""
                    << std::string(ours, kept) << "\"";
    }
  }
}

}  // namespace
