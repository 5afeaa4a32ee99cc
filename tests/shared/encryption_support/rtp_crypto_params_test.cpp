/*
 * Tests the record that holds the keys, salts and lengths of an RTP stream: its defaults per mode,
 * copying, comparison, and the two ways of showing it as text. Output records are often filled
 * with a known byte first, so a field that a function skips can be told from one it sets to zero.
 * The length fields decide how many key and salt bytes copy and equality look at, bounded by the
 * 32 bytes the record has, and several tests set lengths that are shorter or longer than the data.
 */
#include "shared/encryption_support/rtp_crypto_params.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "shared/misc/text_buffer.h"

namespace {

// A record full of a non-zero pattern, so that fields init leaves alone show.
rtp_crypto_params patterned() {
  rtp_crypto_params record;
  std::memset(&record, 0xA5, sizeof record);
  return record;
}

struct DefaultsCase {
  uint32_t mode;
  uint32_t suite, authenticated;
  uint8_t key_length, block_length, salt_length, session_key_length, session_salt_length,
      tag_length;
};
// The row for mode 2 has the usual SRTP sizes in bytes: a 128-bit master key, a 112-bit salt and
// an 80-bit authentication tag.
constexpr DefaultsCase kDefaults[] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0},
    {1, 1, 0, 16, 16, 0, 0, 0, 0},
    {2, 2, 1, 16, 0, 14, 16, 14, 10},
};

TEST(RtpCryptoParams, DefaultsPerMode) {
  for (const DefaultsCase& expected : kDefaults) {
    SCOPED_TRACE(expected.mode);
    rtp_crypto_params record = patterned();
    EXPECT_EQ(rtp_crypto_params_init(&record, expected.mode), 0);
    EXPECT_EQ(record.mode, expected.mode);
    EXPECT_EQ(record.suite, expected.suite);
    EXPECT_EQ(record.authenticated, expected.authenticated);
    EXPECT_EQ(record.key_length, expected.key_length);
    EXPECT_EQ(record.block_length, expected.block_length);
    EXPECT_EQ(record.salt_length, expected.salt_length);
    EXPECT_EQ(record.session_key_length, expected.session_key_length);
    EXPECT_EQ(record.session_salt_length, expected.session_salt_length);
    EXPECT_EQ(record.tag_length, expected.tag_length);
    EXPECT_EQ(record.payload_type, 0);
    EXPECT_EQ(record.option_byte, 0);
    EXPECT_EQ(record.option_flag, 0);
    EXPECT_EQ(record.option_value16, 0);
    EXPECT_EQ(record.option_value32, 0u);
    // The whole array is checked, not just key_length bytes, so init must clear the unused tail as
    // well.
    for (uint8_t byte : record.key) ASSERT_EQ(byte, 0);
    for (uint8_t byte : record.salt) ASSERT_EQ(byte, 0);
    EXPECT_EQ(rtp_crypto_params_is_enabled(&record), expected.mode != 0);
  }
}

TEST(RtpCryptoParams, UnknownModeSetsOnlyModeAndClearsKeyMaterial) {
  rtp_crypto_params record = patterned();
  rtp_crypto_params_init(&record, 7);
  EXPECT_EQ(record.mode, 7u);
  EXPECT_EQ(record.payload_type, 0);
  EXPECT_EQ(record.key[31], 0);
  EXPECT_EQ(record.salt[0], 0);
  // Suite and key length still show the 0xA5 pattern: for an unknown mode init leaves them alone,
  // so they hold whatever the memory held before. Clear brings the record back to mode 0 with a
  // key length of 0.
  EXPECT_EQ(record.suite, 0xA5A5A5A5u);
  EXPECT_EQ(record.key_length, 0xA5);
  rtp_crypto_params_clear(&record);
  EXPECT_EQ(record.mode, 0u);
  EXPECT_EQ(record.key_length, 0);
}

rtp_crypto_params srtp_record() {
  rtp_crypto_params record;
  rtp_crypto_params_init(&record, rtp_crypto_mode_srtp);
  // The bytes rise by 15: 0x0F, 0x1E and so on up to 0xF0 for i = 15. All are different, so a
  // swapped or dropped byte changes the result.
  for (size_t i = 0; i < 16; ++i) record.key[i] = static_cast<uint8_t>(0x10 * i + 0x0F - i);
  for (size_t i = 0; i < 14; ++i) record.salt[i] = static_cast<uint8_t>(0xE0 + i);
  return record;
}

TEST(RtpCryptoParams, CopyComparesEqualAndASaltByteMakesSrtpRecordsDiffer) {
  const rtp_crypto_params source = srtp_record();
  rtp_crypto_params copy = patterned();
  rtp_crypto_params_copy(&copy, &source);
  // The copy still has 0xA5 from key[16] on, where the source has zeros, so equality must stop at
  // key_length.
  EXPECT_TRUE(rtp_crypto_params_equal(&copy, &source));
  copy.salt[13] ^= 1;
  EXPECT_FALSE(rtp_crypto_params_equal(&copy, &source));
  // Flipping the same bit again restores the salt, so the next comparison differs in the key
  // alone.
  copy.salt[13] ^= 1;
  copy.key[0] ^= 1;
  EXPECT_FALSE(rtp_crypto_params_equal(&copy, &source));
}

TEST(RtpCryptoParams, CopyTakesOnlyTheBytesTheLengthsName) {
  rtp_crypto_params source = srtp_record();
  source.key_length = 4;
  source.salt_length = 2;
  rtp_crypto_params copy = patterned();
  rtp_crypto_params_copy(&copy, &source);
  EXPECT_EQ(std::memcmp(copy.key, source.key, 4), 0);
  // Bytes beyond the named length keep their old content, so a copy into a used record does not
  // wipe the rest of an earlier key. Fields such as tag_length are copied regardless.
  EXPECT_EQ(copy.key[4], 0xA5);
  EXPECT_EQ(copy.salt[1], source.salt[1]);
  EXPECT_EQ(copy.salt[2], 0xA5);
  EXPECT_EQ(copy.tag_length, 10);
}

TEST(RtpCryptoParams, EqualityLooksAtWhatEachModeUses) {
  rtp_crypto_params a, b;
  rtp_crypto_params_init(&a, 0);
  rtp_crypto_params_init(&b, 0);
  a.key[0] = 1;
  a.suite = 9;
  EXPECT_TRUE(rtp_crypto_params_equal(&a, &b));  // mode 0: always equal

  rtp_crypto_params_init(&a, rtp_crypto_mode_keyed_payload);
  rtp_crypto_params_init(&b, rtp_crypto_mode_keyed_payload);
  // Payload types must match in this mode, so both sides get the same one before the salt is
  // varied.
  a.payload_type = b.payload_type = 97;
  a.salt[0] = 1;  // mode 1 has no salt
  EXPECT_TRUE(rtp_crypto_params_equal(&a, &b));
  b.payload_type = 98;
  EXPECT_FALSE(rtp_crypto_params_equal(&a, &b));

  a = srtp_record();
  b = srtp_record();
  a.option_value16 = 5;  // counts only with the option flag set
  EXPECT_TRUE(rtp_crypto_params_equal(&a, &b));
  // With the flag set on both sides, the 5 against 0 in option_value16 now makes the records
  // differ.
  a.option_flag = b.option_flag = 1;
  EXPECT_FALSE(rtp_crypto_params_equal(&a, &b));
  b.mode = 1;
  EXPECT_FALSE(rtp_crypto_params_equal(&a, &b));
}

// Lengths come from a peer's attribute and may be up to 255; the record holds
// 32 bytes of each. The records sit alone on the heap, so a read past them is
// an ASan report.
TEST(RtpCryptoParams, KeyLength200ReadsNoMoreThan32Bytes) {
  auto source = std::make_unique<rtp_crypto_params>(srtp_record());
  auto copy = std::make_unique<rtp_crypto_params>(srtp_record());
  source->key_length = 200;
  source->salt_length = 255;
  std::memset(source->key, 0x3C, sizeof source->key);
  rtp_crypto_params_copy(copy.get(), source.get());
  // The length is copied as given, 200, while the bytes copied end at the array's 32. Each reader
  // of the record therefore has to apply the limit itself, as equality and the status page do
  // below.
  EXPECT_EQ(copy->key_length, 200);
  EXPECT_EQ(copy->key[31], 0x3C);
  EXPECT_TRUE(rtp_crypto_params_equal(copy.get(), source.get()));

  char storage[512];
  TextBuffer page = text_buffer_over(storage);
  rtp_crypto_params_html_status(&page, source.get());
  std::string hex;
  // The page prints the stated length of 200 but only the 32 bytes that exist, which makes 64 hex
  // digits.
  for (int i = 0; i < 32; ++i) hex += "3C";
  EXPECT_EQ(std::string(storage), "payload 0, key (len 200) = " + hex);
}

TEST(RtpCryptoParams, KeyTextIsSixteenKeyBytesInUpperCaseHex) {
  const rtp_crypto_params record = srtp_record();
  char expected[64] = "";
  // Each call ends its two digits with a terminator that the next call overwrites; the size passed
  // shrinks by the 2 * i characters already used.
  for (size_t i = 0; i < 16; ++i)
    std::snprintf(expected + 2 * i, sizeof expected - 2 * i, "%02X", record.key[i]);
  char text[64];
  EXPECT_EQ(rtp_crypto_params_key_text(text, sizeof text, &record), text);
  EXPECT_STREQ(text, expected);
  EXPECT_EQ(std::strlen(text), 32u);
  // Without a buffer the function still returns the full text, so callers may pass null and 0 and
  // use the returned pointer.
  EXPECT_STREQ(rtp_crypto_params_key_text(nullptr, 0, &record), expected);
}

TEST(RtpCryptoParams, KeyTextStopsWhenFewerThanThreeCharactersRemain) {
  const rtp_crypto_params record = srtp_record();
  char full[64];
  rtp_crypto_params_key_text(full, sizeof full, &record);
  struct Case {
    size_t size;
    size_t length;
  };
  // A byte needs two digits and room for the terminator. With size 32, 15 bytes take 30 characters
  // and leave 2, so the last byte is dropped whole; with size 2 not even one fits and the text is
  // empty, but still terminated.
  for (const Case& c : {Case{33, 32}, Case{32, 30}, Case{5, 4}, Case{3, 2}, Case{2, 0}}) {
    char text[64];
    std::memset(text, '#', sizeof text);
    rtp_crypto_params_key_text(text, c.size, &record);
    EXPECT_EQ(std::string(text), std::string(full, c.length)) << c.size;
    EXPECT_EQ(text[c.size], '#') << c.size;  // nothing past the given size
  }
}

TEST(RtpCryptoParams, KeyTextOfUnencryptedRecords) {
  rtp_crypto_params record;
  rtp_crypto_params_init(&record, 0);
  char text[32];
  EXPECT_STREQ(rtp_crypto_params_key_text(text, sizeof text, &record), "unencrypted");
  EXPECT_STREQ(rtp_crypto_params_key_text(text, sizeof text, nullptr), "unencrypted");
  // The fixed word is cut at any character, here five plus the terminator, whereas key digits are
  // dropped in pairs.
  EXPECT_STREQ(rtp_crypto_params_key_text(text, 6, nullptr), "unenc");
}

TEST(RtpCryptoParams, HtmlStatus) {
  rtp_crypto_params record;
  rtp_crypto_params_init(&record, 0);
  char storage[256];
  TextBuffer page = text_buffer_over(storage);
  rtp_crypto_params_html_status(&page, &record);
  EXPECT_STREQ(storage, "not encrypted");

  rtp_crypto_params_init(&record, rtp_crypto_mode_keyed_payload);
  record.payload_type = 97;
  // Only three of the key bytes are named, so three are printed; 0x00 and 0x0A check that leading
  // zeros are kept.
  record.key_length = 3;
  record.key[0] = 0x00;
  record.key[1] = 0x0A;
  record.key[2] = 0xFF;
  // A new buffer over the same storage starts writing at its beginning again, so the earlier text
  // does not precede the new one.
  page = text_buffer_over(storage);
  rtp_crypto_params_html_status(&page, &record);
  EXPECT_STREQ(storage, "payload 97, key (len 3) = 000AFF");
}

}  // namespace
