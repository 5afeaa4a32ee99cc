// The summary of a whole set: only the combinations its descriptor allows count.
#include <gtest/gtest.h>

#include <cstring>

#include "shared/capability_set/capability_summary.h"
#include "tests/shared/capability_set/capability_set_fixture.h"

namespace {

TEST_F(CapabilitySetTest, ClientSetSummarisesH264VideoAndBothContentCodecs) {
  capability_set_ptr set = client_payloads().create(true, false);
  capability_summary summary;
  capability_summary_build(&summary, set);
  EXPECT_EQ(summary.h264.flags, capability_summary_present | capability_summary_unflagged);
  EXPECT_EQ(summary.h264.max_bit_rate, 1000000u);
  EXPECT_EQ(summary.h264.audio_codecs, 0x2000u);
  EXPECT_EQ(summary.h264.audio_codecs_unflagged, 0x2000u);
  EXPECT_EQ(summary.h264.audio_codecs_flagged, 0u);
  // The header flag appears only in the content summaries. It follows bit 0 of the content
  // capability's header, which the H.264 video record does not have.
  const uint32_t content_flags = capability_summary_present | capability_summary_unflagged |
                                 capability_summary_content_header_bit0;
  EXPECT_EQ(summary.h264_content.flags, content_flags);
  EXPECT_EQ(summary.h263_content.flags, content_flags);
  // H.263 is offered here as content only, so the main H.263 video summary must stay empty while
  // h263_content is filled.
  EXPECT_EQ(summary.h263.flags, 0u);
  EXPECT_EQ(summary.audio_only.flags, 0u);
  // The value is a mark, not a tally: two content codecs still leave it at 1.
  EXPECT_EQ(summary.plain_seen, 1u);
  EXPECT_EQ(summary.encrypted_seen, 0u);
}

TEST_F(CapabilitySetTest, EncryptedTwinsMarkTheSummaryEncrypted) {
  capability_set_ptr set = client_payloads().create(true, true);
  capability_summary summary;
  capability_summary_build(&summary, set);
  EXPECT_EQ(summary.plain_seen, 1u);
  EXPECT_EQ(summary.encrypted_seen, 1u);
}

// Capabilities outside every alternative set are not combinations.
TEST_F(CapabilitySetTest, CapabilitiesNoDescriptorNamesDoNotCount) {
  capability_set_ptr set = client_payloads().create(false, false);
  // Proves that the set really holds a video capability. Without this check, an empty set would
  // also give an empty summary and the test would pass for the wrong reason.
  ASSERT_EQ(capability_set_video_count(set), 1u);
  capability_summary summary;
  capability_summary_build(&summary, set);
  capability_summary empty;
  capability_summary_clear(&empty);
  EXPECT_EQ(std::memcmp(&summary, &empty, sizeof summary), 0);
}

TEST_F(CapabilitySetTest, NullSetLeavesSummaryZero) {
  capability_summary summary;
  // Filling with a nonzero pattern makes the test fail if a null set returns early and leaves the
  // caller's old bytes in place.
  std::memset(&summary, 0xA5, sizeof summary);
  capability_summary_build(&summary, capability_set_ptr{});
  capability_summary empty;
  capability_summary_clear(&empty);
  EXPECT_EQ(std::memcmp(&summary, &empty, sizeof summary), 0);
}

}  // namespace
