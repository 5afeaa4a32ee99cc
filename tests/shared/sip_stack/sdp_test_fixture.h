// tests/shared/sip_stack/sdp_test_fixture.h: what the SDP builder and parser
// tests share: capability-set pools at the client's sizes around each test
// (and the check that every record went home), the SIP log capture, and
// capability makers.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/capability_set/capability_set.h"
#include "shared/misc/print_engine.h"
#include "tests/shared/sip_stack/sip_log_capture.h"

// Sets up and checks the surroundings of each SDP test and makes the capabilities it offers.
// SdpTest creates the capability pools before a test body and afterwards requires each pool to
// have as many free records as it has in total, so a set still held at that point fails the test.
// The maker functions start from the library's own init calls and then override the fields a test
// cares about, and sdp_test_set joins the results into one set.
inline bool sdp_test_pools_full() {
  for (uint32_t pool = 0; pool < capability_pool_count; ++pool) {
    const capability_pool_state state = capability_set_pool_state(static_cast<capability_pool>(pool));
    if (state.free != state.total) return false;
  }
  return true;
}

class SdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The formatter writes every SDP line: check it first.
    char line[32];
    // The arguments cover zero padding and address output: 66 is 42 in hex, 13 must become 0d and
    // not d, and 0x0A000001 must print as 10.0.0.1.
    print_to_buffer(line, sizeof line, "%02xe0%02x %I", 66u, 13u, 0x0A000001u);
    ASSERT_STREQ(line, "42e00d 10.0.0.1");
    capability_set_init(16, 64, 256, 480, 480, 480);
    log_.clear();
  }
  void TearDown() override {
    // The pools are counted before the shutdown, while their state can still be asked for. Locals
    // of the test body are already destroyed by now, so sets held there have been let go.
    EXPECT_TRUE(sdp_test_pools_full());
    EXPECT_TRUE(capability_set_shutdown());
  }
  SipLogCapture log_;
};

inline audio_capability sdp_test_audio(uint32_t type) {
  audio_capability cap;
  audio_capability_init(&cap, type);
  return cap;
}

inline video_format sdp_test_format(uint32_t width, uint32_t height, uint32_t interval) {
  video_format format{};
  format.picture_interval = interval;
  format.width = width;
  format.height = height;
  format.aspect_numerator = 12;
  format.aspect_denominator = 11;
  return format;
}

inline video_capability sdp_test_video(uint32_t type, uint32_t bit_rate,
                                       std::initializer_list<video_format> formats) {
  video_capability cap;
  video_capability_init(&cap, type);
  cap.max_bit_rate = bit_rate;
  if (type == video_codec_h264) cap.area.h264.baseline = 1;
  cap.format_count = 0;
  // The count starts again from 0, so the list replaces whatever formats the init call left. It
  // must fit into cap.formats, as the loop does not check.
  for (const video_format& format : formats) cap.formats[cap.format_count++] = format;
  return cap;
}

inline extended_video_capability sdp_test_content(const video_capability& video) {
  extended_video_capability cap;
  extended_video_capability_init(&cap, video.codec_type);
  cap.header = 1;
  // The whole video part is copied after the init call, so rate, formats and options are the
  // caller's and not the defaults for the codec type.
  cap.video = video;
  return cap;
}

inline capability_set_ptr sdp_test_set(const std::vector<audio_capability>& audio,
                                       const std::vector<video_capability>& video,
                                       const std::vector<extended_video_capability>& extended) {
  return capability_set_create(static_cast<uint32_t>(audio.size()), audio.data(), nullptr,
                               static_cast<uint32_t>(video.size()), video.data(), nullptr,
                               static_cast<uint32_t>(extended.size()), extended.data(), nullptr,
                               true, false);
}
