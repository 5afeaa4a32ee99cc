// Eight threads share one set: they copy and release references, pass them
// through marshall/unmarshall, read it, summarise it and make edited copies of
// their own. Every count change and pool change is made under "&mutex", which
// ThreadSanitizer checks; at the end every record is home.
#include <gtest/gtest.h>

#include "platform/thread.h"
#include "shared/capability_set/capability_summary.h"
#include "shared/misc/pthread_support_debug.h"
#include "tests/shared/capability_set/capability_set_fixture.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 300;

struct Shared {
  const capability_set_ptr* origin;
  std::atomic<int> failures{0};
};

void work(void* raw) {
  auto* shared = static_cast<Shared*>(raw);
  capability_set_ptr mine(*shared->origin);
  for (int round = 0; round < kRounds; ++round) {
    capability_set_ptr received;
    received.unmarshall(mine.marshall());
    capability_set_ptr copy(received);
    copy.assign(mine);
    video_capability video[24];
    uint32_t flags[24];
    if (capability_set_get_video_caps(copy, video, flags, 24) != 1) ++shared->failures;
    capability_summary summary;
    capability_summary_build(&summary, received);
    if (summary.encrypted_seen != 1 || summary.plain_seen != 1) ++shared->failures;
    capability_set_ptr own = capability_set_copy(copy);  // 1 + 8 sets at most: fits 16
    if (!own) {
      ++shared->failures;
      continue;
    }
    capability_set_require_encryption_all(own);
    if (capability_set_audio_count(own) != 1 || capability_set_encrypted_audio_count(own) != 1)
      ++shared->failures;
  }
}

TEST_F(CapabilitySetTest, SharedSetCopiedAndReleasedByEightThreads) {
  {
    capability_set_ptr origin = client_payloads().create(true, true);
    ASSERT_TRUE(origin);
    Shared shared{&origin};
    platform_thread* threads[kThreads];
    for (auto*& thread : threads)
      ASSERT_EQ(debug_pthread_create(&thread, debug_pthread_thread_kind::joinable, work, &shared,
                                     __FILE__, __LINE__, "capset_sharer"),
                0);
    for (auto* thread : threads) platform_thread_join(thread);
    EXPECT_EQ(shared.failures.load(), 0);
    EXPECT_EQ(capability_set_pool_state(capability_pool::sets).free, 15u);
    expect_consistent_set(origin);
  }
  EXPECT_TRUE(all_pools_full());
}

}  // namespace
