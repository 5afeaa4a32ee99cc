/*
 * Checks percent decoding, comparison of encoded text with plain bytes, and splitting of form
 * data, each with hand-picked rows for broken escapes and size limits. Random cases come from a
 * text oracle as lines of hex fields; the seed goes into its command and the loops count the lines
 * that come back. Decoding goes through one helper that turns failure into a marker string, and
 * the form parsers report their parts through a callback into a shared collector.
 */
#include "shared/misc/percent_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/shared/misc/text_oracle.h"

namespace {

// The buffer has one byte more than the size passed on and starts out full of '#'. The result is
// read up to its first NUL, so a decoded zero byte would end the returned string early.
std::string decode(const std::string& text, size_t size = 512) {
  std::vector<char> buffer(size + 1, '#');
  if (!percent_decode(buffer.data(), size, text.data(), text.size())) return "<failed>";
  return std::string(buffer.data());
}

TEST(PercentDecode, escapes_and_broken_escapes) {
  struct Case {
    const char* text;
    const char* decoded;
  };
  // A complete but invalid escape loses all three characters: "%g1x" gives "x", and "%%41" drops
  // "%%4" and leaves "1". With fewer than two characters after it, just the '%' goes, so "5%4"
  // gives "54". A plus sign stays a plus here.
  constexpr Case kCases[] = {
      {"a%20b%zz", "a b"},  {"50%", "50"},  {"5%4", "54"},
      {"%41%4a%4A", "AJJ"}, {"%g1x", "x"},  {"%1gx", "x"},
      {"100%%", "100"},     {"a+b", "a+b"}, {"", ""},
      {"%%41", "1"},
  };
  for (const Case& c : kCases) EXPECT_EQ(decode(c.text), c.decoded) << c.text;
  char buffer[16];
  ASSERT_TRUE(percent_decode_string(buffer, sizeof buffer, "a%20b%zz"));
  EXPECT_STREQ(buffer, "a b");
  ASSERT_TRUE(percent_decode_string(buffer, sizeof buffer, "50%"));
  EXPECT_STREQ(buffer, "50");
}

TEST(PercentDecode, result_and_nul_must_fit) {
  // Three decoded bytes and the NUL fill the size of 4 exactly; one more letter needs 5 and fails.
  EXPECT_EQ(decode("%41bc", 4), "Abc");
  EXPECT_EQ(decode("%41bcd", 4), "<failed>");
  char buffer[2] = {'#', '#'};
  // Size 0 has no room even for the NUL, so empty text fails too.
  EXPECT_FALSE(percent_decode(buffer, 0, "", 0));
  EXPECT_FALSE(percent_decode(buffer, 1, "a", 1));
  EXPECT_EQ(buffer[0], '#');  // nothing written on failure
}

TEST(PercentDecode, agrees_with_unquote_to_bytes_on_well_formed_input) {
  const uint32_t seed = random_test_seed(1109);
  std::istringstream lines(run_text_oracle("percent " + std::to_string(seed) + " 3000"));
  int cases = 0;
  for (std::string line; std::getline(lines, line); ++cases) {
    const std::vector<std::string> fields = split_fields(line);
    // Field 0 is the encoded text and field 1 the bytes expected from it, both in hex.
    ASSERT_EQ(fields.size(), 2u) << line;
    const std::string text = bytes_from_hex(fields[0]);
    EXPECT_EQ(decode(text), bytes_from_hex(fields[1])) << fields[0];
    EXPECT_TRUE(percent_encoded_equals(bytes_from_hex(fields[1]).data(),
                                       bytes_from_hex(fields[1]).size(), text.data(), text.size()))
        << fields[0];
  }
  // Without this count an oracle that printed nothing would pass, since the loop body would not
  // run.
  EXPECT_EQ(cases, 3000);
}

TEST(PercentEncodedEquals, decodes_on_the_fly) {
  struct Case {
    const char* bytes;
    const char* encoded;
    bool equal;
  };
  // The comparison follows the decoded form, so a lone "%" equals empty bytes and "a%zzb" equals
  // "ab". Either side ending first makes them unequal.
  constexpr Case kCases[] = {
      {"a b", "a%20b", true}, {"a b", "a%20", false}, {"a", "a%20b", false},
      {"", "", true},         {"", "%", true},        {"ab", "a%zzb", true},
      {"a+b", "a+b", true},   {"a b", "a+b", false},  {"A", "%41", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(
        percent_encoded_equals(c.bytes, std::strlen(c.bytes), c.encoded, std::strlen(c.encoded)),
        c.equal)
        << c.bytes << " vs " << c.encoded;
  }
}

struct Parts {
  std::vector<std::string> items;
  static void collect(void* user, const char* part) {
    static_cast<Parts*>(user)->items.emplace_back(part);
  }
  // Keeps the low byte of each entry, which is enough for the ASCII parts used below.
  static void collect_ucs4(void* user, const char32_t* part) {
    std::string narrow;
    for (; *part != 0; ++part) narrow.push_back(static_cast<char>(*part));
    static_cast<Parts*>(user)->items.push_back(narrow);
  }
};

TEST(ParseFormUrlencoded, splits_and_decodes_parts) {
  Parts parts;
  EXPECT_EQ(parse_form_urlencoded("a=1&b=x+y", '&', Parts::collect, &parts), 2);
  EXPECT_EQ(parts.items, (std::vector<std::string>{"a=1", "b=x y"}));
  parts.items.clear();
  // Separators at both ends yield empty parts, which count. The "%2B" comes out as a plus and is
  // not turned into a blank, unlike a literal '+'.
  EXPECT_EQ(parse_form_urlencoded("&x=%2B&", '&', Parts::collect, &parts), 3);
  EXPECT_EQ(parts.items, (std::vector<std::string>{"", "x=+", ""}));
  parts.items.clear();
  EXPECT_EQ(parse_form_urlencoded("", ';', Parts::collect, &parts), 1);
  EXPECT_EQ(parts.items, (std::vector<std::string>{""}));
}

TEST(ParseFormUrlencoded, part_longer_than_255_is_not_passed) {
  const std::string longest(255, 'a');
  // The limit applies after decoding: 253 letters and three escapes make 256 bytes. The part is
  // neither passed nor counted, and parsing goes on to "z".
  const std::string too_long = std::string(253, 'b') + "%41%42%43";  // 256 decoded
  const std::string form = longest + "&" + too_long + "&z";
  Parts parts;
  EXPECT_EQ(parse_form_urlencoded(form.c_str(), '&', Parts::collect, &parts), 2);
  EXPECT_EQ(parts.items, (std::vector<std::string>{longest, "z"}));
}

TEST(ParseFormUrlencoded, each_part_equals_unquote_to_bytes_with_plus_as_blank) {
  const uint32_t seed = random_test_seed(1110);
  std::istringstream lines(run_text_oracle("form " + std::to_string(seed) + " 2000"));
  int cases = 0;
  for (std::string line; std::getline(lines, line); ++cases) {
    const std::vector<std::string> fields = split_fields(line);
    // The form is followed by its expected parts, of which there is at least one because even an
    // empty form has one empty part.
    ASSERT_GE(fields.size(), 2u) << line;
    std::vector<std::string> expected;
    for (size_t i = 1; i < fields.size(); ++i) expected.push_back(bytes_from_hex(fields[i]));
    Parts parts;
    EXPECT_EQ(parse_form_urlencoded(bytes_from_hex(fields[0]).c_str(), '&', Parts::collect, &parts),
              static_cast<int>(expected.size()))
        << fields[0];
    EXPECT_EQ(parts.items, expected) << fields[0];
  }
  EXPECT_EQ(cases, 2000);
}

TEST(ParseFormUrlencodedUcs4, same_rules_with_a_1023_entry_part) {
  Parts parts;
  EXPECT_EQ(parse_form_urlencoded_ucs4(U"a=1&b=x+y%41%zz", U'&', Parts::collect_ucs4, &parts), 2);
  EXPECT_EQ(parts.items, (std::vector<std::string>{"a=1", "b=x yA"}));
  // 1023 entries still pass; the part of 1024 is dropped and left out of the returned count.
  std::u32string form(1023, U'c');
  form += U"&" + std::u32string(1024, U'd');
  parts.items.clear();
  EXPECT_EQ(parse_form_urlencoded_ucs4(form.c_str(), U'&', Parts::collect_ucs4, &parts), 1);
  ASSERT_EQ(parts.items.size(), 1u);
  EXPECT_EQ(parts.items[0], std::string(1023, 'c'));
}

}  // namespace
