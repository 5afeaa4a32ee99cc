#include "platform/thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/audio_device.h"
#include "platform/random.h"
#include "platform/semaphore.h"
#include "platform/settings.h"
#include "tests/support/alsa_home.h"
#include "tests/support/eventually.h"
#include "tests/support/oracle_tool.h"

namespace {

struct Probe {
  std::string os_name;
  uint32_t id = 0;
  platform_semaphore done{0};
};

void record_self(void* raw) {
  auto* probe = static_cast<Probe*>(raw);
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  probe->os_name = name;
  probe->id = platform_thread_current_id();
  probe->done.post();
}

TEST(Thread, long_name_is_cut_for_the_os_and_kept_whole) {
  Probe probe;
  const char* name = "a_thread_name_longer_than_fifteen";
  platform_thread* thread = platform_thread_start(name, record_self, &probe);
  ASSERT_NE(thread, nullptr);
  EXPECT_STREQ(platform_thread_name(thread), name);
  uint32_t id = platform_thread_display_id(thread);
  platform_thread_join(thread);
  EXPECT_EQ(probe.os_name, std::string(name, platform_thread_os_name_bytes));
  EXPECT_EQ(probe.id, id);
  EXPECT_NE(id, platform_thread_current_id());
}

TEST(Thread, detached_threads_run_and_free_themselves) {
  constexpr int kThreads = 16;
  const uint32_t before = platform_thread_live_records();
  Probe probes[kThreads];
  for (auto& probe : probes)
    ASSERT_TRUE(platform_thread_start_detached("detached", record_self, &probe));
  for (auto& probe : probes) {
    probe.done.wait();
    EXPECT_EQ(probe.os_name, "detached");
  }
  // A thread frees its record as it ends, a moment after its probe is posted:
  // wait for all of them, so none still touches a probe when they go out of
  // scope, and none is counted by the next test of this process.
  EXPECT_TRUE(eventually([before] { return platform_thread_live_records() == before; }));
}

// The record of a detached thread that leaves through pthread_exit must still be freed.
TEST(Thread, detached_thread_record_freed_after_pthread_exit) {
  uint32_t before = platform_thread_live_records();
  platform_semaphore reached(0);
  auto leave_early = [](void* raw) {
    static_cast<platform_semaphore*>(raw)->post();
    pthread_exit(nullptr);
  };
  ASSERT_TRUE(platform_thread_start_detached("exits_early", leave_early, &reached));
  reached.wait();
  // The thread unwinds on its own, after the post: the bound only ends a broken run.
  EXPECT_TRUE(eventually([before] { return platform_thread_live_records() == before; }, 60'000));
  EXPECT_EQ(platform_thread_live_records(), before);
}

TEST(Semaphore, concurrent_posts_and_waits_balance) {
  platform_semaphore semaphore(0);
  constexpr int kPosters = 4, kPosts = 20000;
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  struct Context {
    platform_semaphore* semaphore;
  } context{&semaphore};
  auto poster = [](void* raw) {
    auto* c = static_cast<Context*>(raw);
    for (int i = 0; i < kPosts; ++i) (void)c->semaphore->post();
  };
  platform_thread* threads[kPosters];
  for (auto& thread : threads) thread = platform_thread_start("poster", poster, &context);
  std::thread taker([&] {
    while (!stop.load())
      if (semaphore.try_wait()) ++taken;
  });
  for (auto* thread : threads) platform_thread_join(thread);
  stop = true;
  taker.join();
  EXPECT_EQ(taken.load() + static_cast<int>(semaphore.count()), kPosters * kPosts);
}

TEST(Random, source_can_be_replaced_and_restored) {
  auto fixed = [](void*, void* buffer, size_t length) { std::memset(buffer, 0xAB, length); };
  platform_random_set_source(fixed, nullptr);
  EXPECT_EQ(platform_random_u32(), 0xABABABABu);
  platform_random_set_source(nullptr, nullptr);
  // 64 random bits: all equal to the fixed pattern only by a 2^-64 chance.
  uint64_t a = 0;
  platform_random_bytes(&a, sizeof a);
  EXPECT_NE(a, 0xABABABABABABABABull);
}

}  // namespace

namespace {

// The ALSA capture thread fills its queue while this thread empties it and writes the pipe
// the PCM captures from ("default": a file PCM whose infile is a named pipe); then release
// stops and joins the thread.
TEST(AlsaCaptureThread, the_queue_is_shared_with_the_reader_and_release_joins_the_thread) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string home = scratch.path();
  const std::string fifo = home + "/in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string config =
      "pcm.!default { type file slave.pcm \"null\" file \"/dev/null\" infile \"" + fifo +
      "\" format \"raw\" }\n";
  private_alsa_home alsa_home(home, config);
  platform_settings_set(platform_setting::sound, "alsa");
  platform_voice_capture* capture = nullptr;
  ASSERT_EQ(platform_voice_capture_create(&capture), 0);
  ASSERT_EQ(platform_voice_capture_set_output_type(capture, 16'000, 1, 16), 0);
  ASSERT_EQ(platform_voice_capture_allocate(capture), 0);

  constexpr size_t kSamples = 160 * 60;
  std::vector<uint8_t> area(4 * platform_audio_delay_samples_max);
  std::vector<int16_t> got;
  auto take = [&] {
    uint32_t length = 0;
    static_cast<void>(
        platform_voice_capture_process_output(capture, area.data(), area.size(), &length));
    const auto* samples = reinterpret_cast<const int16_t*>(area.data());
    got.insert(got.end(), samples, samples + length / 2);
  };
  // Sample i is i + 1: each says where it came from.
  for (size_t period = 0; period < kSamples / 160; ++period) {
    int16_t samples[160];
    for (size_t i = 0; i < 160; ++i) samples[i] = static_cast<int16_t>(period * 160 + i + 1);
    ASSERT_EQ(write(writer, samples, sizeof samples), static_cast<ssize_t>(sizeof samples));
    if (period % 3 == 0) take();
  }
  // The ring thread reads the pipe in its own time; the bound only ends a broken run.
  static_cast<void>(eventually(
      [&] {
        take();
        return !got.empty() && got.back() == static_cast<int16_t>(kSamples);
      },
      60'000));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), static_cast<int16_t>(kSamples));
  size_t gaps = static_cast<size_t>(got.front() - 1);
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_GT(got[i], got[i - 1]) << i;
    gaps += static_cast<size_t>(got[i] - got[i - 1] - 1);
  }
  EXPECT_EQ(gaps, platform_voice_capture_dropped(capture));
  close(writer);  // a thread waiting on the pipe goes on to see its stop
  platform_voice_capture_release(capture);
  platform_settings_set(platform_setting::sound, nullptr);
}

}  // namespace
