/*
 * Checks the MD5 code against published digests and against the md5sum program, then looks at the
 * context's own state. The digest tests go through md5_hex, which runs init, update and final in
 * that order and can cut the message into random pieces. The last two tests call the steps
 * themselves because they inspect the context after final or set its bit count by hand.
 */
#include "platform/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "platform/random.h"

namespace {

// Writes the high half of each byte first in lowercase, the form md5sum prints: 0xd4 becomes "d4".
std::string to_hex(const uint8_t* bytes, size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Feeds the message in pieces whose sizes come from `split` (empty: one call).
std::string md5_hex(const std::vector<uint8_t>& message, std::mt19937* split = nullptr) {
  Md5Context context;
  md5_init(&context);
  size_t done = 0;
  while (done < message.size()) {
    size_t piece = message.size() - done;
    // A piece has 0 to 149 bytes, so an update may be empty, stay inside a 64-byte block or cross
    // two block edges. An empty piece makes no progress and the loop simply draws again.
    if (split) piece = std::min<size_t>(piece, (*split)() % 150);
    md5_update(&context, message.data() + done, piece);
    done += piece;
  }
  // The loop makes no call for an empty message, so this one checks that a null pointer with
  // length 0 is accepted.
  if (message.empty()) md5_update(&context, nullptr, 0);
  uint8_t digest[md5_digest_bytes];
  md5_final(digest, &context);
  return to_hex(digest, sizeof digest);
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The test suite of RFC 1321, appendix A.5.
struct Rfc1321Case {
  std::string_view message;
  std::string_view digest;
};
constexpr Rfc1321Case kRfc1321Cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, rfc1321_test_suite) {
  // A fixed seed gives the same cuts on every run.
  std::mt19937 split(1321);
  for (const Rfc1321Case& test : kRfc1321Cases) {
    EXPECT_EQ(md5_hex(bytes_of(test.message)), test.digest) << '"' << test.message << '"';
    EXPECT_EQ(md5_hex(bytes_of(test.message), &split), test.digest) << "split: " << test.message;
  }
}

// Base 0 lets TB_SEED be decimal or 0x hexadecimal; text that is no number gives 0. The seed is
// printed so that a failing run can be repeated.
uint32_t test_seed() {
  const char* given = std::getenv("TB_SEED");
  uint32_t seed = given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 0))
                        : platform_random_u32();
  std::printf("seed %u (rerun with TB_SEED=%u)\n", seed, seed);
  return seed;
}

// The block edges (55 and 56 change whether the length fits the last block,
// 63/64/65 cross a block) plus random lengths up to 4096, each hashed in
// random pieces, against the md5sum program of coreutils.
TEST(Md5, agrees_with_md5sum_on_random_messages) {
  uint32_t seed = test_seed();
  std::mt19937 random(seed);
  std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 4095, 4096};
  // Adds 200 lengths from 0 to 4096 to the 15 fixed ones, 215 messages in all.
  for (int i = 0; i < 200; ++i) lengths.push_back(random() % 4097);

  // A writable array, because mkdtemp replaces the X characters in place.
  char directory[] = "/tmp/md5_test_XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  std::map<std::string, std::string> ours;  // file path -> our digest
  std::string command = "md5sum";
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::vector<uint8_t> message(lengths[i]);
    for (uint8_t& byte : message) byte = static_cast<uint8_t>(random());
    std::string path = std::string(directory) + "/m" + std::to_string(i);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // md5sum reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(message.data()),
               static_cast<std::streamsize>(message.size()));
    // Lengths, contents and cuts all come from one generator, so the seed alone reproduces a run.
    // Changing the order of the draws changes the messages.
    ours[path] = md5_hex(message, &random);
    command += " " + path;
  }

  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  size_t compared = 0;
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // "<32 hex digits>  <path>"
    ASSERT_GT(text.size(), 34u) << text;
    // The path starts after 32 digits and two separator characters, at offset 34.
    std::string path = text.substr(34);
    // Looked up first because ours[path] would insert an empty digest for an unknown path.
    ASSERT_TRUE(ours.count(path)) << text;
    EXPECT_EQ(ours[path], text.substr(0, 32)) << path << " seed " << seed;
    ++compared;
  }
  EXPECT_EQ(pclose(pipe), 0);
  // Catches missing output lines, which the loop alone would not notice.
  EXPECT_EQ(compared, lengths.size());
  for (const auto& entry : ours) unlink(entry.first.c_str());
  rmdir(directory);
}

TEST(Md5, final_clears_the_context) {
  Md5Context context;
  md5_init(&context);
  md5_update(&context, "secret", 6);
  uint8_t digest[md5_digest_bytes];
  md5_final(digest, &context);
  Md5Context zero;
  // memset also zeroes any padding, which the memcmp below compares along with the fields.
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof zero), 0);
}

// Messages of 512 MiB and more carry the bit count into its high word.
TEST(Md5, bit_count_carries_into_high_word) {
  Md5Context context;
  md5_init(&context);
  context.bit_count[0] = 0xFFFFFFF8;  // 2^29 - 1 bytes so far, 63 of them buffered
  // Two bytes add 16 bits: 0xFFFFFFF8 + 16 is 2^32 + 8, which leaves 8 in the low word and carries
  // 1 into the high one. The first byte also fills the 64-byte block and the second starts the
  // next.
  md5_update(&context, "xy", 2);
  EXPECT_EQ(context.bit_count[0], 8u);
  EXPECT_EQ(context.bit_count[1], 1u);
}

}  // namespace
