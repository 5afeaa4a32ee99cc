/*
 * Exercises stub versions of TLS, BIO, DES and RC4 calls, which answer 0 or null and leave the
 * caller's data alone, next to one working function that fills a buffer from the platform's random
 * source. The random bytes must follow whichever source is installed and differ between two reads.
 */
#include "shared/misc/crypto_stub.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/random.h"

namespace {

TEST(CryptoStub, every_entry_point_answers_failure) {
  EXPECT_EQ(crypto_stub_tls_role(nullptr), 0);
  EXPECT_EQ(crypto_stub_bio_s_mem(), nullptr);
  EXPECT_EQ(crypto_stub_bio_f_base64(), nullptr);
  crypto_stub_bio* bio = crypto_stub_bio_new(crypto_stub_bio_f_base64());
  // bio is null from here on, so the BIO calls below also show that the stubs accept a null
  // handle.
  EXPECT_EQ(bio, nullptr);
  EXPECT_EQ(crypto_stub_bio_push(bio, crypto_stub_bio_new(crypto_stub_bio_s_mem())), nullptr);

  char data[8] = "abcdefg";
  EXPECT_EQ(crypto_stub_bio_write(bio, data, 7), 0);
  EXPECT_EQ(crypto_stub_bio_puts(bio, data), 0);
  EXPECT_EQ(crypto_stub_bio_read(bio, data, 7), 0);
  EXPECT_STREQ(data, "abcdefg");
  EXPECT_EQ(crypto_stub_bio_ctrl(bio, crypto_stub_bio_ctrl_flush, 0, nullptr), 0);
  EXPECT_EQ(crypto_stub_bio_ctrl(bio, crypto_stub_bio_ctrl_set_eof_return, 0, nullptr), 0);
  crypto_stub_bio_free_all(bio);
}

// DES and RC4 leave every output byte as the caller had it.
TEST(CryptoStub, des_and_rc4_write_nothing) {
  uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  crypto_stub_des_key_schedule schedule;
  // A non-zero pattern makes any write show, even one of zeros; the last two checks of this test
  // look for it.
  std::memset(&schedule, 0x5A, sizeof schedule);
  EXPECT_EQ(crypto_stub_des_set_key(key, &schedule), 0);
  crypto_stub_des_set_odd_parity(key);
  EXPECT_EQ(key[0], 1);
  EXPECT_EQ(key[7], 8);
  uint8_t block[8] = {};
  crypto_stub_des_ecb_encrypt(key, block, &schedule, 1);
  EXPECT_EQ(std::memcmp(block, "\0\0\0\0\0\0\0\0", 8), 0);

  crypto_stub_rc4_key rc4;
  std::memset(&rc4, 0x5A, sizeof rc4);
  crypto_stub_rc4_set_key(&rc4, 8, key);
  uint8_t output[4] = {9, 9, 9, 9};
  crypto_stub_rc4(&rc4, sizeof output, key, output);
  EXPECT_EQ(std::memcmp(output, "\x09\x09\x09\x09", 4), 0);
  EXPECT_EQ(schedule.words[0], 0x5A5A5A5Au);
  EXPECT_EQ(rc4.data[255], 0x5A5A5A5Au);
}

// Writes consecutive byte values from the counter behind context, which carries on across calls,
// so the bytes are the same however the reads are split.
void fill_with_counter(void* context, void* buffer, size_t length) {
  auto* next = static_cast<uint8_t*>(context);
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < length; ++i) bytes[i] = (*next)++;
}

TEST(CryptoStub, random_bytes_come_from_the_platform_source) {
  uint8_t next = 40;
  platform_random_set_source(fill_with_counter, &next);
  uint8_t buffer[5] = {};
  EXPECT_EQ(crypto_random_bytes(buffer, sizeof buffer), 1);
  // Must come before next goes out of scope, or the platform would keep a pointer to a dead local
  // and go on drawing the counter's bytes.
  platform_random_set_source(nullptr, nullptr);
  const uint8_t expected[5] = {40, 41, 42, 43, 44};
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof buffer), 0);
}

// A seeded C library generator would repeat its key across runs; two reads of
// the kernel's source must differ.
TEST(CryptoStub, random_bytes_are_not_repeated) {
  std::vector<uint8_t> first(32), second(32);
  EXPECT_EQ(crypto_random_bytes(first.data(), first.size()), 1);
  EXPECT_EQ(crypto_random_bytes(second.data(), second.size()), 1);
  // Two honest draws of 32 bytes are equal with a chance of 1 in 2^256.
  EXPECT_NE(first, second);
}

}  // namespace
