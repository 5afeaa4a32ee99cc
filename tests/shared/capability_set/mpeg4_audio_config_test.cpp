/*
 * Checks the mapping between audioProfileLevelIndication codes and profile and level pairs, and
 * the reader that takes object type, frequency and channels from an AudioSpecificConfig. The
 * reader is tried on bytes packed by hand, on rejected input with its log lines and counters, and
 * on what ffmpeg's AAC encoder really writes. For that last test ffmpeg encodes a short tone,
 * ffprobe dumps the stream's extradata as text, and parse_extradata turns the dump back into bytes
 * for the reader. Both tools must be installed, or that test fails rather than being skipped.
 */
#include "shared/capability_set/mpeg4_audio_config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "shared/capability_set/capability_log.h"
#include "tests/support/log_capture.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/runtime_start.h"

namespace {

// ISO/IEC 14496-3 Table 1.14 (audioProfileLevelIndication), grouped by profile.
struct ProfileLevelCase {
  uint32_t code;
  uint32_t profile_class;
  uint32_t level;
};
// Each profile owns a consecutive run of codes, so a code is the run's first code plus level minus
// 1: Low Delay starts at 0x16, and level 3 is 0x16 + 2 = 0x18. The rows take the ends of each run,
// where an off-by-one error would show.
constexpr ProfileLevelCase kProfileLevels[] = {
    {0x01, 0, 1}, {0x04, 0, 4},                // Main Audio Profile L1-L4
    {0x05, 1, 1}, {0x08, 1, 4},                // Scalable Audio Profile
    {0x09, 2, 1}, {0x0A, 2, 2},                // Speech Audio Profile
    {0x0B, 3, 1}, {0x0D, 3, 3},                // Synthetic Audio Profile
    {0x0E, 4, 1}, {0x15, 4, 8},                // High Quality Audio Profile
    {0x16, 5, 1}, {0x18, 5, 3}, {0x1D, 5, 8},  // Low Delay Audio Profile
    {0x1E, 6, 1}, {0x21, 6, 4},                // Natural Audio Profile
    {0x22, 7, 1}, {0x27, 7, 6},                // Mobile Audio Internetworking Profile
};

TEST(Mpeg4AudioProfileLevel, SplitAndJoinAreInverses) {
  for (const ProfileLevelCase& c : kProfileLevels) {
    SCOPED_TRACE(c.code);
    uint32_t profile = 99, level = 99;
    ASSERT_TRUE(mpeg4_audio_split_profile_level(c.code, &profile, &level));
    EXPECT_EQ(profile, c.profile_class);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(mpeg4_audio_join_profile_level(c.profile_class, c.level), c.code);
    // Only the low 8 bits of the code count.
    ASSERT_TRUE(mpeg4_audio_split_profile_level(c.code | 0x1200, &profile, &level));
    EXPECT_EQ(profile, c.profile_class);
  }
}

TEST(Mpeg4AudioProfileLevel, OutOfRangeValues) {
  uint32_t profile = 99, level = 99;
  // 0 lies just before the first code and 40 (0x28) just after the last, 0x27. Failure must leave
  // both outputs alone.
  for (uint32_t code : {0u, 40u, 0xFEu, 0xFFu}) {
    EXPECT_FALSE(mpeg4_audio_split_profile_level(code, &profile, &level));
    EXPECT_EQ(profile, 99u);
    EXPECT_EQ(level, 99u);
  }
  EXPECT_EQ(mpeg4_audio_join_profile_level(5, 3), 24u);
  // A join that fails returns 0, which cannot be mistaken for a result because the split refuses
  // code 0.
  EXPECT_EQ(mpeg4_audio_join_profile_level(5, 0), 0u);
  EXPECT_EQ(mpeg4_audio_join_profile_level(2, 3), 0u);  // the speech class has 2 levels
  EXPECT_EQ(mpeg4_audio_join_profile_level(8, 1), 0u);
  EXPECT_EQ(mpeg4_audio_join_profile_level(0, 0x101), 1u);  // level's low 8 bits
}

// The last three fields matter only when ok is true; for a rejected config the test checks that
// the outputs keep their old values.
struct ConfigCase {
  std::vector<uint8_t> bytes;
  bool ok;
  uint32_t object_type, frequency, channels;
};

TEST(Mpeg4AudioReadConfig, HandBuiltConfigs) {
  // The fields are packed from the top bit: 5 bits object type, 4 bits frequency index, 4 bits
  // channels. 0x12 0x10 is 00010 0100 0010 000, so type 2, index 4, channels 2. With index 15 a
  // 24-bit frequency comes before the channels, which makes 5 + 4 + 24 + 4 = 37 bits and needs a
  // fifth byte.
  const ConfigCase cases[] = {
      {{0x12, 0x10}, true, 2, 44100, 2},  // AAC-LC, index 4
      {{0x11, 0x90}, true, 2, 48000, 2},  // index 3
      {{0x15, 0x88}, true, 2, 8000, 1},   // index 11
      {{0xBD, 0x88}, true, 23, 8000, 1},  // AAC-LD
      // Index 15: a 24-bit frequency (0x003E80 = 16000), then channels 1.
      {{0x17, 0x80, 0x1F, 0x40, 0x08}, true, 2, 16000, 1},
      {{}, false, 0, 0, 0},
      {{0x12}, false, 0, 0, 0},
      {{0x17, 0x80}, false, 0, 0, 0},              // index 15, 2 bytes
      {{0x17, 0x80, 0x1F, 0x40}, false, 0, 0, 0},  // index 15, 4 bytes
      {{0x16, 0x80}, false, 0, 0, 0},              // index 13 is reserved
      {{0x17, 0x00}, false, 0, 0, 0},              // index 14 is reserved
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    uint32_t object_type = 77, frequency = 77, channels = 77;
    const bool ok = mpeg4_audio_read_config(c.bytes.data(), c.bytes.size(), &object_type,
                                            &frequency, &channels);
    ASSERT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(object_type, c.object_type);
      EXPECT_EQ(frequency, c.frequency);
      EXPECT_EQ(channels, c.channels);
    } else {
      EXPECT_EQ(object_type + frequency + channels, 3 * 77u);
    }
  }
}

TEST(Mpeg4AudioReadConfig, RejectionsAreLoggedAndCounted) {
  runtime_start_for_tests();
  LogCapture& log = LogCapture::instance();
  // Cleared after the runtime has started, so that the counts below see only lines logged by the
  // three calls.
  log.clear();
  capability_reject_stats& stats = capability_reject_counters();
  // The counters outlive a single test, and the hand-built cases above raise them too, so only
  // differences are compared.
  const uint32_t short_before = stats.audio_config_short;
  const uint32_t frequency_before = stats.audio_config_bad_frequency;
  uint32_t a, b, c;
  const uint8_t reserved[] = {0x16, 0x80};
  const uint8_t one[] = {0x12};
  EXPECT_FALSE(mpeg4_audio_read_config(reserved, sizeof reserved, &a, &b, &c));
  EXPECT_FALSE(mpeg4_audio_read_config(one, sizeof one, &a, &b, &c));
  // A null pointer makes the stated length of 5 irrelevant: it is counted as too short and logged
  // as 0 bytes.
  EXPECT_FALSE(mpeg4_audio_read_config(nullptr, 5, &a, &b, &c));
  EXPECT_EQ(stats.audio_config_short - short_before, 2u);
  EXPECT_EQ(stats.audio_config_bad_frequency - frequency_before, 1u);
  EXPECT_EQ(log.count("AudioSpecificConfig: reserved frequency index 13"), 1u);
  EXPECT_EQ(log.count("AudioSpecificConfig too short (1 bytes)"), 1u);
  EXPECT_EQ(log.count("AudioSpecificConfig too short (0 bytes)"), 1u);
  for (const LogCapture::Line& line : log.lines())
    EXPECT_EQ(line.category, log_output_find_category("CAPABILITIES"));
}

// The extradata ffprobe prints after "extradata=" as hexdump lines
// "00000000: 1190 56e5 00      ..V..".
std::vector<uint8_t> parse_extradata(const std::string& probe_output) {
  std::vector<uint8_t> bytes;
  std::istringstream lines(probe_output);
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    if (line.rfind("extradata=", 0) == 0) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    const size_t colon = line.find(": ");
    // The offset has eight hex digits, so its colon sits at index 8. The first line of another
    // shape ends the dump.
    if (colon == std::string::npos || colon != 8) break;
    // Two spaces separate the hex groups from the character column. That column must be cut off,
    // because letters such as "a" or "e" in it would pass as hex digits. Without a double space,
    // end is npos and substr stops at the end of the line.
    const size_t end = line.find("  ", colon + 2);
    std::string hex;
    for (char character : line.substr(colon + 2, end - colon - 2))
      if (std::isxdigit(static_cast<unsigned char>(character))) hex += character;
    // Digits are taken in pairs, so "1190 56e5 00" gives 11 90 56 e5 00; an odd digit left over is
    // dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

TEST(Mpeg4AudioReadConfig, ReadsWhatFfmpegsAacEncoderWrites) {
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-version"}, nullptr), 0)
      << "ffmpeg is needed (scripts/install-deps installs it)";
  ASSERT_EQ(oracle_tool_run({"ffprobe", "-version"}, nullptr), 0);
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string file = scratch.path() + "/a.m4a";
  for (uint32_t rate : {8000u, 16000u, 22050u, 32000u, 44100u, 48000u}) {
    for (uint32_t channels : {1u, 2u}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
      // The same file is used in all twelve passes, so -y is needed to overwrite it, and -nostdin
      // keeps ffmpeg from reading the test's input.
      ASSERT_EQ(oracle_tool_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "sine=sample_rate=" + std::to_string(rate), "-ac",
                                 std::to_string(channels), "-t", "0.2", "-c:a", "aac", file},
                                nullptr),
                0);
      std::string probed;
      // -show_data is what makes ffprobe include the extradata bytes in its stream listing.
      ASSERT_EQ(
          oracle_tool_run({"ffprobe", "-v", "error", "-show_streams", "-show_data", file}, &probed),
          0);
      const std::vector<uint8_t> config = parse_extradata(probed);
      // Stops here if the dump could not be parsed, and prints the probe output, so a change in
      // ffprobe's format is not taken for a reader error.
      ASSERT_GE(config.size(), 2u) << probed;
      uint32_t object_type = 0, frequency = 0, channel_configuration = 0;
      ASSERT_TRUE(mpeg4_audio_read_config(config.data(), config.size(), &object_type, &frequency,
                                          &channel_configuration));
      EXPECT_EQ(object_type, 2u);
      EXPECT_EQ(frequency, rate);
      EXPECT_EQ(channel_configuration, channels);
    }
  }
}

}  // namespace
