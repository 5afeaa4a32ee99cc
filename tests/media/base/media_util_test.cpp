/*
 * Checks that media_load_file returns a file's bytes in a block with 8192 writable bytes behind
 * them, cuts input at 64 MiB, and gives null with a length of 0 when it can't deliver. Tests that
 * need a file build it in a temporary folder of their own, and loaded blocks go back through
 * media_free_file. Failure messages are read from captured standard output.
 */
#include "media/base/media_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A file in a fresh temporary folder, removed with it.
class TempFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/media_util_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/file.bin";
  }
  void TearDown() override {
    // The file goes first because rmdir removes only empty folders; where a test created no file,
    // remove just fails and the result is ignored.
    std::remove(path_.c_str());
    rmdir(folder_.c_str());
  }
  void write(const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    }
    std::fclose(file);
  }
  std::string folder_;
  std::string path_;
};

TEST_F(TempFile, loads_the_whole_file_with_slack_after_it) {
  std::vector<uint8_t> bytes(5000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  write(bytes);
  // A start value of 99 shows that the call really sets the length; the failure tests rely on it
  // to see the 0.
  size_t length = 99;
  uint8_t* buffer = media_load_file(path_.c_str(), &length);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(length, 5000u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), bytes);
  // Index 13191 is the last of 5000 + 8192 bytes.
  buffer[5000 + 8191] = 1;  // the slack is part of the block
  media_free_file(buffer);
}

TEST_F(TempFile, an_empty_file_loads_as_slack_alone) {
  write({});
  size_t length = 99;
  uint8_t* buffer = media_load_file(path_.c_str(), &length);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(length, 0u);
  buffer[8191] = 1;
  media_free_file(buffer);
}

TEST_F(TempFile, a_file_above_64_mib_loads_its_first_64_mib) {
  FILE* file = std::fopen(path_.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // Seeking past the end leaves a gap that reads as zeros, so only two bytes are written for a
  // file of 64 MiB plus one.
  ASSERT_EQ(std::fseek(file, 0x4000000 - 1, SEEK_SET), 0);
  std::fputc(0x5A, file);  // the last byte kept
  std::fputc(0x77, file);  // the first byte cut
  std::fclose(file);
  size_t length = 0;
  uint8_t* buffer = media_load_file(path_.c_str(), &length);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(length, 0x4000000u);
  EXPECT_EQ(buffer[0x4000000 - 1], 0x5A);
  EXPECT_EQ(buffer[0], 0);
  media_free_file(buffer);
}

TEST_F(TempFile, a_missing_file_gives_null_and_says_so) {
  size_t length = 99;
  testing::internal::CaptureStdout();
  EXPECT_EQ(media_load_file(path_.c_str(), &length), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "fopen '" + path_ + "' failed\n");
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(media_load_file(nullptr, &length), nullptr);
}

TEST_F(TempFile, a_directory_is_refused) {
  size_t length = 99;
  testing::internal::CaptureStdout();
  EXPECT_EQ(media_load_file(folder_.c_str(), &length), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "'" + folder_ + "' is not a regular file\n");
  EXPECT_EQ(length, 0u);
}

// sysfs files claim a size of a whole page and hold far less: the read comes up short.
TEST(MediaLoadFile, a_file_shorter_than_its_size_gives_null) {
  const char* kPath = "/sys/devices/system/cpu/online";
  struct stat status {};
  // Only a claimed size well above the real content provokes the short read; elsewhere the test is
  // skipped.
  if (stat(kPath, &status) != 0 || status.st_size <= 64)
    GTEST_SKIP() << "no sysfs file at " << kPath;
  size_t length = 99;
  testing::internal::CaptureStdout();
  EXPECT_EQ(media_load_file(kPath, &length), nullptr);
  std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(length, 0u);
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(output.rfind("lenr=", 0), 0u) << output;
  EXPECT_NE(output.find(" len=" + std::to_string(status.st_size) + "\n"), std::string::npos)
      << output;
}

TEST(MediaUtil, identity_and_zero) {
  int value = 0;
  EXPECT_EQ(media_identity(&value), &value);
  EXPECT_EQ(media_zero(), 0);
}

}  // namespace
