// The console used from several threads at once: each print formats into its own buffer, and
// commands register while others run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/base/console.h"

namespace {

constexpr int kThreads = 6;
constexpr int kPrintsEach = 300;

// Guards `seen` while printers run, since collect is called from several threads. The test reads
// the vector without the lock only after joining them all.
std::mutex seen_mutex;
std::vector<std::string> seen;
void collect(int32_t, const char* text) {
  std::lock_guard<std::mutex> guard(seen_mutex);
  seen.emplace_back(text);
}

// regression: one shared format buffer mixed the texts of printers on different threads.
TEST(ConsoleConcurrency, printers_on_many_threads_each_get_their_own_text) {
  seen.clear();
  console_set_output_callback(collect);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and length, 60 characters for thread 0 up to 260 for thread
      // 5, so a piece of another thread's text or a wrong length shows up in the comparison.
      std::string filler(60 + t * 40, static_cast<char>('a' + t));
      for (int i = 0; i < kPrintsEach; ++i) console_printf(t, "%d:%d:%s", t, i, filler.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  console_set_output_callback(nullptr);

  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kPrintsEach));
  std::vector<int> next(kThreads, 0);
  for (const std::string& text : seen) {
    int t = -1, i = -1;
    // These two checks are assertions because t indexes `next` below; a garbled text must end the
    // test before that.
    ASSERT_EQ(std::sscanf(text.c_str(), "%d:%d:", &t, &i), 2) << text;
    ASSERT_TRUE(t >= 0 && t < kThreads) << text;
    std::string expected = std::to_string(t) + ":" + std::to_string(i) + ":" +
                           std::string(60 + t * 40, static_cast<char>('a' + t));
    EXPECT_EQ(text, expected);
    EXPECT_EQ(i, next[t]++);  // each thread's prints arrive in its own order
  }
}

std::atomic<int> runs{0};
void count_run(void*, int, const console_words*) {
  runs.fetch_add(1);
}

TEST(ConsoleConcurrency, registering_while_lines_execute) {
  console_init();
  // Registered before either thread starts, so "tick" is found on each pass, while "c3" adds to
  // the count only once the registrar has reached it.
  console_register_command("tick", nullptr, count_run, "counts");
  std::atomic<bool> registering{true};
  static const char* const kNames[] = {"c0", "c1", "c2",  "c3",  "c4",  "c5",  "c6",  "c7",
                                       "c8", "c9", "c10", "c11", "c12", "c13", "c14", "c15"};
  std::thread registrar([&] {
    for (const char* name : kNames) console_register_command(name, nullptr, count_run, "");
    registering.store(false);
  });
  std::thread executor([&] {
    // Keeps executing for as long as registration lasts, and for at least 200 successful commands
    // if the registrar finishes early.
    int ran = 0;
    while (registering.load() || ran < 200) ran += console_execute("tick") + console_execute("c3");
  });
  registrar.join();
  executor.join();
  // The 16 names, "tick" and the "help" that console_init adds make 18.
  EXPECT_EQ(console_command_count(), 18);
  EXPECT_EQ(console_execute("c15"), 1);
  console_shutdown();
}

}  // namespace
