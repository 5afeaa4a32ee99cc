#include "shared/misc/string_search.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <string>

namespace {

TEST(FindInBoundedString, within_the_first_n_bytes) {
  const char* text = "hello world";
  EXPECT_EQ(find_in_bounded_string(text, "world", 11), text + 6);
  EXPECT_EQ(find_in_bounded_string(text, "world", 10), nullptr);  // must lie wholly within n
  EXPECT_EQ(find_in_bounded_string(text, "o", 5), text + 4);
  EXPECT_EQ(find_in_bounded_string(text, "", 0), text);
  EXPECT_EQ(find_in_bounded_string(text, "xyz", 100), nullptr);
  const char with_nul[] = "ab\0cd";
  EXPECT_EQ(find_in_bounded_string(with_nul, "cd", 5), nullptr);  // stops at the NUL
}

TEST(FindCharBounded, looks_at_n_bytes_nul_included) {
  const char bytes[] = {'a', '\0', 'b', 'c'};
  EXPECT_EQ(find_char_bounded(bytes, 4, 'b'), bytes + 2);
  EXPECT_EQ(find_char_bounded(bytes, 2, 'b'), nullptr);
  EXPECT_EQ(find_char_bounded(bytes, 4, '\0'), bytes + 1);
  EXPECT_EQ(find_char_bounded(bytes, 0, 'a'), nullptr);
}

TEST(StringFindNocase, ascii_letters_either_case) {
  struct Case {
    const char* haystack;
    const char* needle;
    bool found;
  };
  constexpr Case kCases[] = {
      {"Mozilla/5.0 Tallow", "tALLOW", true},
      {"abc", "", true},
      {"", "", true},
      {"", "a", false},
      {"abc", "abcd", false},
      {"aab", "ab", true},
      {"\xE9t\xE9", "\xC9T", false},  // ASCII only
      {"[x]", "{X}", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(string_find_nocase(c.haystack, c.needle), c.found) << c.haystack << " / " << c.needle;
  }
}

// Both texts used to be copied into fixed buffers, so a long User-Agent from the
// network overran them or had its tail cut off before the search.
TEST(StringFindNocase, searches_long_texts_whole) {
  const std::string user_agent = std::string(5000, 'x') + "Product/1.2";
  EXPECT_TRUE(string_find_nocase(user_agent.c_str(), "product/1.2"));
  const std::string long_needle = std::string(3000, 'X') + "product";
  EXPECT_TRUE(string_find_nocase(user_agent.c_str(), long_needle.c_str()));
  EXPECT_FALSE(string_find_nocase(user_agent.c_str(), (long_needle + "s").c_str()));
}

// glibc's strcasecmp in the C locale is the oracle for ASCII letters; bytes past
// ASCII must match exactly, whatever the locale.
TEST(StringEqualsNocase, ascii_letters_only_and_whole_texts) {
  const std::pair<const char*, const char*> ascii_cases[] = {
      {"Content-Length", "content-length"},
      {"LOCALHOST", "localhost"},
      {"HtTpS", "https"},
      {"l", "L"},
      {"", ""},
      {"ab", "abc"},
      {"abc", "ab"},
      {"a-b", "a_b"},
      {"[", "{"},
      {"@", "`"},
  };
  for (const auto& [first, second] : ascii_cases) {
    SCOPED_TRACE(std::string(first) + " / " + second);
    EXPECT_EQ(string_equals_nocase(first, second), strcasecmp(first, second) == 0);
    EXPECT_EQ(string_equals_nocase(second, first), strcasecmp(first, second) == 0);
  }
  EXPECT_FALSE(string_equals_nocase("\xE9t\xE9", "\xC9T\xC9"));
  EXPECT_TRUE(string_equals_nocase(std::string_view("a\0B", 3), std::string_view("A\0b", 3)));
  EXPECT_FALSE(string_equals_nocase(std::string_view("a\0b", 3), "a"));
}

}  // namespace
