#include "shared/misc/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Vector {
  const char* plain;
  const char* encoded;
};
// RFC 4648, section 10.
constexpr Vector kRfc4648Vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, rfc4648_vectors_both_ways) {
  for (const Vector& v : kRfc4648Vectors) {
    char encoded[16];
    const size_t plain_length = std::strlen(v.plain);
    const ptrdiff_t written = base64_encode(
        encoded, sizeof encoded, reinterpret_cast<const uint8_t*>(v.plain), plain_length);
    EXPECT_EQ(std::string(encoded, written > 0 ? written : 0), v.encoded);
    uint8_t decoded[16];
    const ptrdiff_t bytes =
        base64_decode(decoded, sizeof decoded, v.encoded, std::strlen(v.encoded));
    ASSERT_EQ(bytes, static_cast<ptrdiff_t>(plain_length)) << v.encoded;
    EXPECT_EQ(std::memcmp(decoded, v.plain, plain_length), 0) << v.encoded;
  }
}

TEST(Base64, edge_cases) {
  char encoded[8];
  EXPECT_EQ(base64_encode(encoded, sizeof encoded, reinterpret_cast<const uint8_t*>("abc"), 3), 4);
  EXPECT_EQ(std::string(encoded, 4), "YWJj");
  uint8_t decoded[8];
  EXPECT_EQ(base64_decode(decoded, sizeof decoded, "YQ==", 4), 1);
  EXPECT_EQ(decoded[0], 'a');
  EXPECT_EQ(base64_decode(decoded, sizeof decoded, "YWJ", 3), -1);
}

TEST(Base64, all_byte_values_round_trip) {
  uint8_t bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(255 - i);
  char encoded[344];
  ASSERT_EQ(base64_encode(encoded, sizeof encoded, bytes, sizeof bytes), 344);
  uint8_t decoded[256];
  ASSERT_EQ(base64_decode(decoded, sizeof decoded, encoded, 344), 256);
  EXPECT_EQ(std::memcmp(decoded, bytes, 256), 0);
}

TEST(Base64Encode, fails_without_writing_when_a_group_does_not_fit) {
  char encoded[8];
  std::memset(encoded, '#', sizeof encoded);
  EXPECT_EQ(base64_encode(encoded, 7, reinterpret_cast<const uint8_t*>("abcd"), 4), -1);
  EXPECT_EQ(encoded[0], '#');
  EXPECT_EQ(base64_encode(encoded, 8, reinterpret_cast<const uint8_t*>("abcd"), 4), 8);
  EXPECT_EQ(base64_encode(encoded, 0, nullptr, 0), 0);
}

TEST(Base64Decode, rejects_malformed_text) {
  for (const char* text : {"Zg=", "Zg===", "====", "Z===", "Zg==Zg==", "Zm=v", "Zm9v Yg==", "Zm9-",
                           "Zm9_", "Zm9\x80", "=Zm9"}) {
    uint8_t decoded[16] = {0xEE};
    EXPECT_EQ(base64_decode(decoded, sizeof decoded, text, std::strlen(text)), -1) << text;
    EXPECT_EQ(decoded[0], 0xEE) << text;
  }
}

TEST(Base64Decode, fails_when_the_bytes_do_not_fit) {
  uint8_t decoded[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(base64_decode(decoded, 5, "Zm9vYmFy", 8), -1);
  EXPECT_EQ(decoded[0], 0xEE);
  EXPECT_EQ(base64_decode(decoded, 5, "Zm9vYmE=", 8), 5);
  EXPECT_EQ(base64_decode(decoded, 0, "", 0), 0);
}

}  // namespace
