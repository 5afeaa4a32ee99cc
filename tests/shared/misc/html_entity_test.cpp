/*
 * Decodes and escapes HTML entities on short literals and checks the text, the returned status or
 * length, and the behaviour at the edge of the buffer. Two helpers turn a decode call into a
 * string, with a marker for failure, so one table can state the expected result of both output
 * encodings for each input. The escape tests feed their output back through the decoder to show
 * that the original text returns.
 */
#include "shared/misc/html_entity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kFailed = "<failed>";

// Returns the decoded text, or kFailed when the decoder reports failure. The size may be lowered
// to test a tight fit but must not exceed the 64 bytes of the local buffer.
std::string latin1(const std::string& text, size_t size = 64) {
  char buffer[64];
  return html_entity_decode_latin1(buffer, size, text.data(), text.size()) ? buffer : kFailed;
}

std::string utf8(const std::string& text, size_t size = 64) {
  char buffer[64];
  return html_entity_decode_utf8(buffer, size, text.data(), text.size()) ? buffer : kFailed;
}

TEST(HtmlEntityDecode, both_forms) {
  struct Case {
    const char* text;
    std::string latin1;
    std::string utf8;
  };
  // The two columns differ where a number leaves ASCII: 233 is the single byte E9 in Latin-1 and
  // C3 A9 in UTF-8, while anything above 255 has no Latin-1 form and fails the whole call. What
  // decides between entity and plain text is the distance to the semicolon: up to 7 characters are
  // consumed even if unknown, 8 or more leave the '&' as it is.
  const Case kCases[] = {
      {"a &lt;b&GT; &Amp; &quot;", "a <b> & \"", "a <b> & \""},
      {"&#x20AC;", kFailed, "\xE2\x82\xAC"},  // the euro sign
      {"&#8364;", kFailed, "\xE2\x82\xAC"},
      {"&nbsp;x", "x", "x"},  // unknown entities are dropped
      {"&#233;", "\xE9", "\xC3\xA9"},
      {"&#XfF;", "\xFF", "\xC3\xBF"},
      {"&#x1F600;", kFailed, "\xF0\x9F\x98\x80"},
      {"&#xFFFFF;", kFailed, "\xF3\xBF\xBF\xBF"},
      {"&#999999;", kFailed, "\xF3\xB4\x88\xBF"},
      {"&#x10FFFF;", "&#x10FFFF;", "&#x10FFFF;"},     // 8 characters: not an entity
      {"&#0;", kFailed, kFailed},                     // would cut the text at a NUL
      {"&;&a;&#;", "", ""},                           // empty and one-character entities
      {"&#x;&#12a;&#-1;", "", ""},                    // numbers without proper digits
      {"&abcdefg;x", "x", "x"},                       // 7 characters: still an entity
      {"&abcdefgh;x", "&abcdefgh;x", "&abcdefgh;x"},  // 8: an ordinary '&'
      {"AT&T", kFailed, kFailed},                     // unterminated at the end
      {"&lt", kFailed, kFailed},
      {"&", kFailed, kFailed},
      {"a &b c d e f;", "a &b c d e f;", "a &b c d e f;"},
      {"a &b c d;", "a ", "a "},  // blanks inside: still dropped
      {"plain", "plain", "plain"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(latin1(c.text), c.latin1) << c.text;
    EXPECT_EQ(utf8(c.text), c.utf8) << c.text;
  }
}

TEST(HtmlEntityDecode, result_and_nul_must_fit) {
  // The euro sign takes three bytes and the NUL one, so 4 is the smallest size that works.
  EXPECT_EQ(utf8("&#x20AC;", 4), "\xE2\x82\xAC");
  EXPECT_EQ(utf8("&#x20AC;", 3), kFailed);  // a multi-byte sequence counts whole
  EXPECT_EQ(latin1("abc", 4), "abc");
  EXPECT_EQ(latin1("abc", 3), kFailed);
  char buffer[4] = {'#', '#', '#', '#'};
  EXPECT_FALSE(html_entity_decode_utf8(buffer, 2, "abc", 3));
  // The failed call has left the first byte of the buffer as it was.
  EXPECT_EQ(buffer[0], '#');
}

TEST(HtmlEntityDecode, string_forms) {
  char buffer[16];
  ASSERT_TRUE(html_entity_decode_latin1_string(buffer, sizeof buffer, "&lt;&#65;"));
  EXPECT_STREQ(buffer, "<A");
  ASSERT_TRUE(html_entity_decode_utf8_string(buffer, sizeof buffer, "&gt;&#x3B1;"));
  EXPECT_STREQ(buffer, ">\xCE\xB1");
}

TEST(HtmlEntityEscape, markup_characters_become_entities_that_decode_back) {
  const std::string_view text = "<script>alert(\"1\")</script>&x'";
  char buffer[128];
  const size_t length = html_entity_escape(buffer, sizeof buffer, text.data(), text.size());
  EXPECT_STREQ(buffer, "&lt;script&gt;alert(&quot;1&quot;)&lt;/script&gt;&amp;x'");
  EXPECT_EQ(length, std::strlen(buffer));
  char back[128];
  ASSERT_TRUE(html_entity_decode_latin1_string(back, sizeof back, buffer));
  // The apostrophe passes through unescaped, so it needs no decoding here.
  EXPECT_EQ(std::string_view(back), text);
}

TEST(HtmlEntityEscape, a_short_buffer_cuts_before_an_entity_never_inside_it) {
  char buffer[8];
  EXPECT_EQ(html_entity_escape(buffer, sizeof buffer, "ab<cd", 5), 7u);  // no room for "d" and the NUL
  EXPECT_STREQ(buffer, "ab&lt;c");
  // "ab&lt;" and its NUL need 7 bytes. Output ends at the entity that does not fit, although the
  // "c" after it would have fitted.
  EXPECT_EQ(html_entity_escape(buffer, 6, "ab<cd", 5), 2u);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(html_entity_escape(buffer, 1, "abc", 3), 0u);
  EXPECT_STREQ(buffer, "");
}

}  // namespace
