// tests/shared/capability_set/capability_set_fixture.h: what the capability-set
// tests share: pools at the client's sizes around each test (and the check that
// every record went home), a log capture, and the client's payloads.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shared/capability_set/capability_log.h"
#include "shared/capability_set/capability_set.h"
#include "shared/misc/log_output.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

// Lines of one level, and how many of them read exactly `text`.
inline std::vector<LogCapture::Line> lines_at(int32_t level) {
  std::vector<LogCapture::Line> found;
  for (const LogCapture::Line& line : LogCapture::instance().lines())
    if (line.level == level) found.push_back(line);
  return found;
}
inline size_t logged(int32_t level, const std::string& text) {
  size_t found = 0;
  for (const LogCapture::Line& line : lines_at(level)) found += line.text == text ? 1 : 0;
  return found;
}

// Runtime layers and the log capture, once per process.
inline void capability_test_runtime_start() {
  runtime_start_for_tests();
  LogCapture::instance();
}

struct pool_sizes {
  uint32_t sets = 16, descriptors = 64, alternative_sets = 256;
  uint32_t video = 480, audio = 480, extended = 480;
};

inline void capability_test_init(const pool_sizes& sizes) {
  capability_set_init(sizes.sets, sizes.descriptors, sizes.alternative_sets, sizes.video,
                      sizes.audio, sizes.extended);
}

// True when every one of the nine pools has all its records home.
inline bool all_pools_full() {
  for (uint32_t pool = 0; pool < capability_pool_count; ++pool) {
    const capability_pool_state state =
        capability_set_pool_state(static_cast<capability_pool>(pool));
    if (state.free != state.total) return false;
  }
  return true;
}

class CapabilitySetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capability_test_runtime_start();
    // The formatter is the instrument of the log assertions: check it first.
    char line[32];
    print_typed_to_buffer(line, "free = %u", 7u);
    ASSERT_STREQ(line, "free = 7");
    capability_test_init(sizes_);
    log_output_set_level_by_name("CAPABILITIES", log_level_info);
    LogCapture::instance().clear();
  }
  void TearDown() override {
    EXPECT_TRUE(all_pools_full());
    EXPECT_TRUE(capability_set_shutdown());  // also fails while a record is out
  }
  pool_sizes sizes_;
};

// The client's payloads: G.722.1 Annex C audio, H.264 video, H.264 and H.263 content.
struct client_payloads {
  audio_capability audio[1];
  video_capability video[1];
  extended_video_capability extended[2];
  client_payloads() {
    audio_capability_init(&audio[0], audio_codec_g722_1c);
    video_capability_init(&video[0], video_codec_h264);
    video[0].max_bit_rate = 1000000;
    extended_video_capability_init(&extended[0], video_codec_h264);
    extended_video_capability_init(&extended[1], video_codec_h263);
    extended[0].header = extended[1].header = 1;
  }
  capability_set_ptr create(bool add_plain, bool add_encrypted) const {
    return capability_set_create(1, audio, nullptr, 1, video, nullptr, 2, extended, nullptr,
                                 add_plain, add_encrypted);
  }
};

// One alternative set of descriptor 0 as a vector (empty and -1 length: none).
inline std::vector<int> alternatives_of(const capability_set_ptr& set, uint32_t index,
                                        uint32_t descriptor_index = 0) {
  uint16_t numbers[512];
  const int32_t total =
      capability_set_get_alternative_set(set, descriptor_index, index, numbers, 512);
  if (total < 0) return {-1};
  return std::vector<int>(numbers, numbers + std::min<int32_t>(total, 512));
}

inline std::vector<int> numbers_of(const capability_set_ptr& set, capability_kind kind) {
  uint16_t numbers[2048];
  const uint32_t count = capability_set_get_numbers(set, kind, numbers, 2048);
  return std::vector<int>(numbers, numbers + count);
}

// Checks what every set must keep through any sequence of operations: numbers
// unique across the six kinds, counts that match the lists, and alternative
// sets that name only live capabilities. Returns the numbers in use.
inline std::vector<int> expect_consistent_set(const capability_set_ptr& set) {
  std::vector<int> all;
  const capability_kind kinds[] = {capability_kind_video,
                                   capability_kind_extended_video,
                                   capability_kind_audio,
                                   capability_kind_encrypted_video,
                                   capability_kind_encrypted_extended_video,
                                   capability_kind_encrypted_audio};
  for (capability_kind kind : kinds) {
    const std::vector<int> numbers = numbers_of(set, kind);
    for (int number : numbers) EXPECT_EQ(capability_set_find_cap(set, number), kind) << number;
    all.insert(all.end(), numbers.begin(), numbers.end());
  }
  EXPECT_EQ(numbers_of(set, capability_kind_audio).size(), capability_set_audio_count(set));
  EXPECT_EQ(numbers_of(set, capability_kind_video).size(), capability_set_video_count(set));
  EXPECT_EQ(numbers_of(set, capability_kind_extended_video).size(),
            capability_set_extended_video_count(set));
  std::vector<int> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << "a number is used twice";
  for (uint32_t d = 0; d < capability_set_descriptor_count(set); ++d) {
    capability_descriptor_info info{};
    EXPECT_TRUE(capability_set_get_descriptor(set, d, &info));
    for (uint32_t a = 0; a < info.alternative_set_count; ++a)
      for (int number : alternatives_of(set, a, d))
        EXPECT_TRUE(capability_set_has_cap(set, number)) << "alternative " << number;
  }
  return all;
}
