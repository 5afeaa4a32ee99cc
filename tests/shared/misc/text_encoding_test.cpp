/*
 * Tests the layer that decodes bytes of a given or detected encoding into code points and encodes
 * them again, handing results to a callback one at a time. The helpers collect these callbacks
 * into containers so that whole results can be compared. One fixture checks the encoder and both
 * decoders over the full code point range against Python's output; the tables cover malformed
 * input, byte-order marks and length boundaries. Lenient decoding passes on values that the
 * encoder later refuses, and the tests fix that division of work.
 */
#include "shared/misc/text_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/misc/text_convert.h"
#include "tests/shared/misc/text_oracle.h"

namespace {

struct Decoded {
  std::vector<char32_t> code_points;
  // Static, so that it can serve as a plain callback; the container travels through the user
  // pointer.
  static void collect(void* user, char32_t code_point) {
    static_cast<Decoded*>(user)->code_points.push_back(code_point);
  }
};

Decoded decode(const std::string& bytes, text_encoding encoding, text_encoding* used = nullptr) {
  Decoded decoded;
  // The returned encoding is the one really used, which differs from the requested one after
  // detection or for an invalid selector.
  const text_encoding result =
      text_decode(bytes.data(), bytes.size(), Decoded::collect, &decoded, encoding);
  if (used != nullptr) *used = result;
  return decoded;
}

std::string encode(const std::string& bytes, text_encoding input, text_encoding output) {
  std::string out;
  text_encode_to(
      bytes.data(), bytes.size(),
      [](void* user, uint8_t byte) {
        static_cast<std::string*>(user)->push_back(static_cast<char>(byte));
      },
      &out, input, output);
  return out;
}

TEST(TextEncodingName, every_value) {
  EXPECT_STREQ(text_encoding_name(text_encoding::unknown), "unknown");
  EXPECT_STREQ(text_encoding_name(text_encoding::ansi), "ANSI");
  EXPECT_STREQ(text_encoding_name(text_encoding::utf8), "UTF-8");
  EXPECT_STREQ(text_encoding_name(text_encoding::utf16_le), "UTF-16 (le)");
  EXPECT_STREQ(text_encoding_name(text_encoding::utf16_be), "UTF-16 (be)");
  // Values outside the enumeration get a text of their own, distinct from the name of the unknown
  // enumerator.
  EXPECT_STREQ(text_encoding_name(static_cast<text_encoding>(5)), "unrecognised");
  EXPECT_STREQ(text_encoding_name(static_cast<text_encoding>(-1)), "unrecognised");
}

// The UTF-8 of every code point from 1 to U+10FFFF, surrogates included, as
// Python writes it (errors='surrogatepass').
class Utf8AllCodePoints : public ::testing::Test {
 protected:
  // Runs once for the suite, since the oracle process and a table of over a million entries are
  // costly. The tests share both strings and must only read them.
  static void SetUpTestSuite() {
    oracle_ = new std::string(run_text_oracle("utf8-all"));
    all_ = new std::u32string;
    // Starts at 1 because the converters take zero-terminated text and a leading 0 would end it at
    // once.
    for (char32_t code_point = 1; code_point <= 0x10FFFF; ++code_point) all_->push_back(code_point);
  }
  static void TearDownTestSuite() {
    delete oracle_;
    delete all_;
  }
  static std::string* oracle_;
  static std::u32string* all_;
};
std::string* Utf8AllCodePoints::oracle_;
std::u32string* Utf8AllCodePoints::all_;

TEST_F(Utf8AllCodePoints, encoder_agrees_with_python) {
  // 127 one-byte, 1920 two-byte, 63488 three-byte and 1048576 four-byte sequences add up to this:
  // 127 + 3840 + 190464 + 4194304. The three-byte group includes the surrogates.
  ASSERT_EQ(oracle_->size(), 4388735u);
  std::string ours;
  for (const char32_t code_point : *all_) {
    uint8_t sequence[kUtf8MaxSequence];
    const size_t count = utf8_encode(code_point, sequence);
    ours.append(reinterpret_cast<const char*>(sequence), count);
  }
  // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would try to print megabytes of text.
  EXPECT_TRUE(ours == *oracle_);

  // One extra byte for the NUL, which is checked and then removed before the comparison.
  std::string converted(oracle_->size() + 1, '#');
  EXPECT_EQ(ucs4_to_utf8(converted.data(), converted.size(), all_->c_str()), 0u);
  EXPECT_EQ(converted.back(), '\0');
  converted.pop_back();
  EXPECT_TRUE(converted == *oracle_);
}

TEST_F(Utf8AllCodePoints, lenient_decoder_agrees_with_python) {
  const Decoded decoded = decode(*oracle_, text_encoding::utf8);
  // U+FEFF is kept here, because only a mark at the very start is skipped and this text starts
  // with U+0001.
  EXPECT_TRUE(std::u32string(decoded.code_points.begin(), decoded.code_points.end()) == *all_);
  std::u32string converted(all_->size() + 1, U'#');
  EXPECT_EQ(utf8_to_ucs4(converted.data(), converted.size(), oracle_->c_str()), all_->size());
  converted.pop_back();
  EXPECT_TRUE(converted == *all_);
}

TEST_F(Utf8AllCodePoints, strict_decoder_agrees_with_python) {
  std::u32string converted(all_->size() + 1, U'#');
  ASSERT_TRUE(utf8_to_ucs4_strict(converted.data(), converted.size(), oracle_->c_str()));
  converted.pop_back();
  EXPECT_TRUE(converted == *all_);
}

TEST(TextDecode, lenient_utf8_on_malformed_input) {
  struct Case {
    const char* bytes;
    std::vector<char32_t> code_points;
  };
  // A lead byte fixes how many bytes are consumed, and the low six bits of each follower are used
  // unchecked. So C3 41 gives (3 << 6) | 1 = 0xC1, and E0 41 42 gives (1 << 6) | 2 = 0x42. A lead
  // without enough bytes after it yields nothing.
  const Case kCases[] = {
      {"\x80", {}},  // stray continuation byte
      {"A\xBF"
       "B",
       {'A', 'B'}},
      {"\xC3", {}},          // lead byte at the end
      {"A\xE2\x82", {'A'}},  // lead byte cut short, then a stray byte
      {"\xF0\x9F\x98", {}},
      {"\xC3\x41", {0xC1}},  // following bytes are not checked
      {"\xE0\x41\x42", {0x42}},
      {"\xC0\x80", {0}},  // overlong forms pass
      {"\xE0\x80\xAF", {0x2F}},
      {"\xED\xA0\x80", {0xD800}},        // surrogates pass
      {"\xF4\x90\x80\x80", {0x110000}},  // values past U+10FFFF pass
      {"\xF7\xBF\xBF\xBF", {0x1FFFFF}},
      {"\xF8\x41\xFC\xFE\xFF", {'A'}},  // F8 and up are skipped
      {"\xEF\xBB\xBF"
       "A",
       {'A'}},                                 // byte-order mark skipped
      {"\xEF\xBB\xBF\xEF\xBB\xBF", {0xFEFF}},  // only a leading one
      {"A\xEF\xBB\xBF", {'A', 0xFEFF}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(decode(c.bytes, text_encoding::utf8).code_points, c.code_points) << c.bytes;
  }
}

TEST(TextDecode, detects_and_skips_byte_order_marks) {
  struct Case {
    std::string bytes;
    text_encoding requested;
    text_encoding used;
    std::vector<char32_t> code_points;
  };
  // Only unknown triggers detection, which falls back to UTF-8 when there is no mark. A requested
  // encoding skips at most its own mark, so FE FF read as little-endian becomes the unit 0xFFFE.
  // An odd last byte in UTF-16 is ignored. Strings with zero bytes need an explicit length, or the
  // literal would end early.
  const Case kCases[] = {
      {std::string("\xFF\xFE\x41\x00", 4), text_encoding::unknown, text_encoding::utf16_le, {'A'}},
      {std::string("\xFE\xFF\x00\x41", 4), text_encoding::unknown, text_encoding::utf16_be, {'A'}},
      {"\xEF\xBB\xBFz", text_encoding::unknown, text_encoding::utf8, {'z'}},
      {"\xC3\xA9", text_encoding::unknown, text_encoding::utf8, {0xE9}},
      {"", text_encoding::unknown, text_encoding::utf8, {}},
      {"\xFF\xFE", text_encoding::ansi, text_encoding::ansi, {0xFF, 0xFE}},
      {"\xEF\xBB\xBF", text_encoding::ansi, text_encoding::ansi, {0xEF, 0xBB, 0xBF}},
      {std::string("\xFE\xFF\x41\x00", 4),
       text_encoding::utf16_le,
       text_encoding::utf16_le,
       {0xFFFE, 'A'}},  // another encoding's mark is text
      {std::string("\x41\x00\x42", 3), text_encoding::utf16_le, text_encoding::utf16_le, {'A'}},
      {std::string("\x3D\xD8\x00\xDE", 4),
       text_encoding::utf16_le,
       text_encoding::utf16_le,
       {0xD83D, 0xDE00}},  // surrogates are not combined
      {std::string("\xD8\x3D\xDE\x00", 4),
       text_encoding::utf16_be,
       text_encoding::utf16_be,
       {0xD83D, 0xDE00}},
      {"abc", static_cast<text_encoding>(9), text_encoding::unknown, {}},
  };
  for (const Case& c : kCases) {
    // The last row's selector is invalid: it must report unknown and deliver no code points.
    text_encoding used;
    EXPECT_EQ(decode(c.bytes, c.requested, &used).code_points, c.code_points);
    EXPECT_EQ(used, c.used);
  }
}

TEST(TextEncodeTo, writes_the_output_encoding) {
  // The mark selects little-endian input and is not copied to the output; AC 20 is then U+20AC.
  EXPECT_EQ(encode(std::string("\xFF\xFE\xAC\x20\x41\x00", 6), text_encoding::unknown,
                   text_encoding::utf8),
            "\xE2\x82\xAC"
            "A");
  EXPECT_EQ(encode("\xE2\x82\xAC"
                   "A",
                   text_encoding::utf8, text_encoding::utf16_be),
            std::string("\x20\xAC\x00\x41", 4));
  // UTF-16 output makes no surrogate pair: 0x1F600 & 0xFFFF is 0xF600, written low byte first.
  EXPECT_EQ(encode("\xF0\x9F\x98\x80", text_encoding::utf8, text_encoding::utf16_le),
            std::string("\x00\xF6", 2));  // the low 16 bits of U+1F600
  // The decoder lets 0x110000 through, but the encoder produces no bytes for it, so only the B
  // remains.
  EXPECT_EQ(encode("\xF4\x90\x80\x80"
                   "B",
                   text_encoding::utf8, text_encoding::utf8),
            "B");
  // A code point above 0xFF has no single-byte form and is dropped, so the euro sign disappears.
  EXPECT_EQ(encode("\xC3\xA9\xE2\x82\xAC", text_encoding::utf8, text_encoding::ansi), "\xE9");
  EXPECT_EQ(encode("\xE9", text_encoding::ansi, text_encoding::utf8), "\xC3\xA9");
}

TEST(Utf8Encode, sequence_length_boundaries) {
  struct Case {
    char32_t code_point;
    std::string bytes;
  };
  // Pairs on either side of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
  // 0x10000. Past 0x10FFFF the count is 0, which gives an empty string.
  const Case kCases[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, ""},
      {0xFFFFFFFF, ""},
  };
  for (const Case& c : kCases) {
    uint8_t sequence[kUtf8MaxSequence];
    const size_t count = utf8_encode(c.code_point, sequence);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sequence), count), c.bytes)
        << std::hex << static_cast<uint32_t>(c.code_point);
  }
}

TEST(Utf8DecodeSequence, lead_announces_the_length) {
  struct Case {
    const char* bytes;
    int length;
    bool ok;
    char32_t code_point;
  };
  // The caller's length must match the one the lead byte announces, and later bytes must have 10
  // as their top bits. C2 in E2 C2 AC starts with 11 and is refused. Overlong forms pass, so a
  // caller that needs strict UTF-8 has to check them itself.
  constexpr Case kCases[] = {
      {"A", 1, true, 'A'},
      {"\xC3\xA9", 2, true, 0xE9},
      {"\xE2\x82\xAC", 3, true, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, true, 0x1F600},
      {"\xC0\x80", 2, true, 0},  // overlong forms are not checked here
      {"\xC3\xA9", 3, false, 0},
      {"\xE2\x82\xAC", 2, false, 0},
      {"\xC3\x41", 2, false, 0},
      {"\xE2\xC2\xAC", 3, false, 0},
      {"\x80", 1, false, 0},
      {"\xF8\x80\x80\x80", 4, false, 0},
      {"A", 0, false, 0},
      {"A", 5, false, 0},
  };
  for (const Case& c : kCases) {
    // An arbitrary marker: on failure the output must keep it, so callers may rely on their old
    // value.
    char32_t code_point = 0x99;
    EXPECT_EQ(
        utf8_decode_sequence(&code_point, reinterpret_cast<const uint8_t*>(c.bytes), c.length),
        c.ok)
        << c.bytes << " as " << c.length;
    EXPECT_EQ(code_point, c.ok ? c.code_point : 0x99) << c.bytes;
  }
}

}  // namespace
