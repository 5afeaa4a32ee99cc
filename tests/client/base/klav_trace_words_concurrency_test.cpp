// The trace words are looked up by threads that name themselves from the runtime's start on,
// while the main thread is still reading the configuration: readers on other threads see no
// words until they are settled, then all of them for good (ThreadSanitizer runs this too).
#include "client/app/klav.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int kReaders = 4;
constexpr int kReadsEach = 20'000;

TEST(KlavTraceWords, readers_on_four_threads_see_the_words_settle_once_and_stay) {
  std::atomic<int> started{0};
  std::atomic<int> steps_back{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      started.fetch_add(1);
      bool seen = false;
      for (int i = 0; i < kReadsEach; ++i) {
        const bool sip = klav_trace_has("SIP");
        const bool video = klav_trace_has("VIDEO");
        // The second lookup comes after the first: once SIP is there, VIDEO is too.
        if ((seen && !sip) || (sip && !video)) steps_back.fetch_add(1);
        seen = seen || sip;
      }
    });
  }
  // Every reader runs before the words are settled, so each may read through the change.
  while (started.load() < kReaders) std::this_thread::yield();
  EXPECT_FALSE(klav_trace_has("SIP"));
  klav_settle_trace_words("SIP VIDEO");
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(steps_back.load(), 0);
  EXPECT_TRUE(klav_trace_has("SIP"));
  EXPECT_TRUE(klav_trace_has("VIDEO"));
  EXPECT_FALSE(klav_trace_has("AUDIO"));
  // Settled once: a later call changes nothing.
  klav_settle_trace_words("AUDIO");
  EXPECT_FALSE(klav_trace_has("AUDIO"));
  EXPECT_TRUE(klav_trace_has("SIP"));
}

}  // namespace
