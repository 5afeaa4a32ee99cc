// Media threads, semaphores and mutexes across threads. Tests here that run in the test
// process create 4 media threads in all, so the whole file fits the 8-entry table even in one
// process; the tests that need more run in a child (death tests).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "media/base/dbg.h"
#include "media/base/os.h"
#include "platform/clock.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
#include "platform/thread_priority.h"
#include "tests/support/stdout_to_stderr.h"

namespace {

// The "threadsafe" style runs the test again in a newly started process instead of forking one
// that may already have threads. The child therefore begins with an empty thread table, whatever
// the other tests created.
class MediaThreadDeath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::string collected_dump;
// The dump arrives in pieces; the context is the string that collects them.
void collect_dump(void* context, const char* text) {
  static_cast<std::string*>(context)->append(text);
}

// --- Threads ---

struct FirstLook {
  std::string name;
  // Neither a real index nor the -1 of an unknown thread, so a field that was never written shows
  // up.
  int index = -2;
  uint32_t stored_id = 0;
  uint32_t own_id = 0;
  dbg_buffer* ring = nullptr;
  std::string named_before_start;  // what the thread-start hook saw
  platform_semaphore done{0};
};

// Global because the thread-start hook receives only a name and has no context to carry a pointer.
FirstLook first_look;

// Joins the name passed in with the one the calling thread sees for itself. Run on the creating
// thread, or before the name is stored, the second half would not be "vs_thread".
void record_named(const char* name) {
  first_look.named_before_start = std::string(name) + "/" + os_thread_name();
}

void look_at_self(void* raw) {
  auto* look = static_cast<FirstLook*>(raw);
  look->name = os_thread_name();
  look->index = os_thread_index();
  // Looks its own id up through the table, to be compared with the id the platform gives directly.
  look->stored_id = os_thread_id(look->index);
  look->own_id = platform_thread_current_id();
  look->ring = os_thread_ring();
  // Must come last: the test reads the other fields without a lock as soon as this post lets it go
  // on.
  look->done.post();
}

TEST(MediaThread, new_thread_knows_its_name_in_its_first_statement) {
  dbg_buffer* ring = dbg_buffer_create(32);
  ASSERT_NE(ring, nullptr);
  // Set before the thread exists and cleared only after its body has posted, by which time the
  // hook has run.
  os_thread_named_callback = record_named;
  // Earlier tests in the same process may have used entries, so the expected index is the count so
  // far and not a fixed 0.
  int index_before = os_thread_count();
  uint32_t id = os_thread_create("vs_thread", look_at_self, &first_look, 0, 0, ring);
  first_look.done.wait();
  os_thread_named_callback = nullptr;

  EXPECT_EQ(first_look.name, "vs_thread");
  EXPECT_EQ(first_look.index, index_before);
  // The thread stored its own id before anything else could ask for it.
  EXPECT_EQ(first_look.stored_id, first_look.own_id);
  EXPECT_EQ(id, first_look.own_id);
  EXPECT_EQ(os_thread_id(first_look.index), id);
  EXPECT_EQ(first_look.ring, ring);
  EXPECT_EQ(first_look.named_before_start, "vs_thread/vs_thread");
  // The thread's function may have returned by now; its entry still counts.
  EXPECT_EQ(os_thread_count(), index_before + 1);
}

TEST(MediaThread, thread_not_made_by_os_thread_create_is_unknown_and_writes_no_records) {
  dbg_buffer* ring = dbg_buffer_create(8);
  ASSERT_NE(ring, nullptr);
  std::string before, after;
  // Dumping all rings before and after shows that the stranger's trace calls wrote to no ring at
  // all, not merely that they missed this one.
  dbg_buffer_dump_all(collect_dump, &before);
  std::string name;
  // Index and ring start with values the test would reject, so it cannot pass unless the thread
  // really overwrites them.
  int index = 0;
  dbg_buffer* own_ring = ring;
  std::thread stranger([&] {
    name = os_thread_name();
    index = os_thread_index();
    own_ring = os_thread_ring();
    dbg_trace("vsrun       ");
    dbg_trace1(1, "run type");
    dbg_trace2(1, 2, "runa");
    dbg_trace3(1, 2, 3);
  });
  stranger.join();
  dbg_buffer_dump_all(collect_dump, &after);
  EXPECT_EQ(name, "Unknown");
  EXPECT_EQ(index, -1);
  EXPECT_EQ(own_ring, nullptr);
  EXPECT_EQ(ring->write_index, 0u);
  EXPECT_EQ(before, after);
}

// Writes one record with each kind of trace point, then one whose label is too long. A record has
// four words: the sequence number, then up to three values, with the label filling the words left
// over.
void write_trace_points(void* raw) {
  dbg_trace("obj run ok");
  dbg_trace1(5, "run type");
  dbg_trace2(3, 4, "runa");
  dbg_trace3(4, 17, 9);
  dbg_trace("a label longer than twelve");
  static_cast<platform_semaphore*>(raw)->post();
}

// Returns the label bytes from first_word to the end of the record: 12 for word 1, 8 for word 2, 4
// for word 3. The length is explicit because a label that fills its words has no terminating zero.
std::string label_of(const dbg_record& record, int first_word) {
  return std::string(reinterpret_cast<const char*>(&record.word[first_word]),
                     static_cast<size_t>(4 * (4 - first_word)));
}

TEST(MediaThread, trace_points_pack_values_and_blank_padded_labels) {
  // Eight entries for five records, so nothing wraps round and record i stays at index i.
  dbg_buffer* ring = dbg_buffer_create(8);
  ASSERT_NE(ring, nullptr);
  platform_semaphore done(0);
  os_thread_create("as_thread", write_trace_points, &done, 0, 0, ring);
  done.wait();
  const dbg_record* records = ring->records;
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(records[i].word[0], i) << "sequence of record " << i;
  // Ten characters are padded with two blanks to fill three words.
  EXPECT_EQ(label_of(records[0], 1), "obj run ok  ");
  EXPECT_EQ(records[1].word[1], 5u);
  EXPECT_EQ(label_of(records[1], 2), "run type");
  EXPECT_EQ(records[2].word[1], 3u);
  EXPECT_EQ(records[2].word[2], 4u);
  EXPECT_EQ(label_of(records[2], 3), "runa");
  EXPECT_EQ(records[3].word[1], 4u);
  EXPECT_EQ(records[3].word[2], 17u);
  EXPECT_EQ(records[3].word[3], 9u);
  // Cut after 12 characters, the room in three words.
  EXPECT_EQ(label_of(records[4], 1), "a label long");
  EXPECT_EQ(ring->write_index, 5u);
}

struct PriorityLook {
  int policy = -1;
  platform_semaphore done{0};
};

void look_at_policy(void* raw) {
  auto* look = static_cast<PriorityLook*>(raw);
  sched_param parameters{};
  pthread_getschedparam(pthread_self(), &look->policy, &parameters);
  look->done.post();
}

TEST(MediaThread, time_critical_thread_runs_and_a_refusal_is_reported_once) {
  // Whether the system grants real-time priority depends on the rights of the test process, so the
  // test asks first and then expects the matching outcome. The probe is a plain thread: it leaves
  // the test thread's own priority alone and takes no entry in the media thread table.
  platform_priority_result allowed = platform_priority_result::failed;
  std::thread probe([&] { allowed = platform_thread_raise_to_time_critical(); });
  probe.join();

  // Two threads are needed to show that a second refusal stays silent.
  PriorityLook looks[2];
  testing::internal::CaptureStdout();
  for (PriorityLook& look : looks) {
    // The 1 asks for time-critical priority; the other tests here pass 0.
    os_thread_create("as_tick", look_at_policy, &look, 1, 0, nullptr);
    look.done.wait();
  }
  std::string output = testing::internal::GetCapturedStdout();
  size_t reports = 0;
  // Counts every occurrence by searching on from one character past the last hit.
  for (size_t at = output.find("time-critical priority"); at != std::string::npos;
       at = output.find("time-critical priority", at + 1))
    ++reports;
  if (allowed == platform_priority_result::raised) {
    EXPECT_EQ(reports, 0u) << output;
    for (PriorityLook& look : looks) EXPECT_EQ(look.policy, SCHED_FIFO);
  } else {
    EXPECT_EQ(reports, 1u) << output;
    for (PriorityLook& look : looks) EXPECT_EQ(look.policy, SCHED_OTHER);
  }
}

void return_at_once(void*) {}

// Fills the table from its present count up to os_thread_max and then asks for one more. The
// fillers return at once, yet their entries stay taken; otherwise the extra thread could find a
// free one. Death tests match standard error only, which is why standard output is redirected
// first.
TEST_F(MediaThreadDeath, ninth_thread_ends_the_process_with_its_name) {
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        for (int i = os_thread_count(); i < os_thread_max; ++i)
          os_thread_create("filler", return_at_once, nullptr, 0, 0, nullptr);
        os_thread_create("one_too_many", return_at_once, nullptr, 0, 0, nullptr);
      },
      testing::ExitedWithCode(os_crash_exit_code),
      "Too many threads created when creating thread one_too_many");
}

void dump_rings_to_stderr(const char*) {
  dbg_buffer_dump_all([](void*, const char* text) { std::fputs(text, stderr); }, nullptr);
  std::fflush(stderr);
}

// Leaves a record of its own before the exit, so the dump must show it ahead of the record that
// os_exitf adds.
void exit_from_media_thread(void*) {
  dbg_trace1(7, "vsrun   ");
  os_exitf("guard word overwritten\n");
}

TEST_F(MediaThreadDeath,
       exitf_on_a_media_thread_dumps_its_exit_record_and_ends_with_the_crash_code) {
  // The main thread only pauses, so the exit can come from the media thread alone. Words print as
  // numbers with the lowest byte first in memory: "vsru" is 76 73 72 75 and appears as 75727376.
  // The ring has 32 entries and two are used, so the third line is an untouched entry full of
  // zeros.
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        os_set_fatal_handler(dump_rings_to_stderr);
        dbg_buffer* ring = dbg_buffer_create(32);
        os_thread_create("vs_thread", exit_from_media_thread, nullptr, 0, 0, ring);
        for (;;) pause();
      },
      testing::ExitedWithCode(os_crash_exit_code),
      "\\*\\*\\* os_exitf: \\[thread vs_thread\\] guard word overwritten\n\nCrashing\\.\\.\\.\n"
      "(.|\n)*dbg_buffer at 0x[0-9A-F]+, 32 entries dbg_time=       0\n"
      "        0 \\[       7 75727376 2020206e\\] \\.\\.\\.\\.vsrun   \n"
      "        1 \\[74697865 20202020 20202020\\] exit        \n"
      "        0 \\[       0        0        0\\] \\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\\.\n");
}

// The fatal handler is given only the message, so the pipe and the semaphore reach it through
// globals.
int park_pipe_read = -1;
platform_semaphore* park_go = nullptr;

// Waits for the handler's post, because os_thread_park_after_exit returns at once while no exit is
// under way.
void park_when_told(void*) {
  park_go->wait();
  os_thread_park_after_exit();
}

// Runs on the exiting thread: lets the other media thread look at the exit flag, then reads
// what it printed (standard output is a pipe here) and shows it on standard error.
void let_the_other_thread_park(const char*) {
  // The exit flag is already set when a fatal handler runs, so the thread released here finds it
  // and parks.
  park_go->post();
  std::string seen;
  char chunk[256];
  // A read may return part of a line or several lines, so the pieces are joined until the whole
  // ending has arrived.
  while (seen.find("earlier exit!\n") == std::string::npos) {
    ssize_t got = read(park_pipe_read, chunk, sizeof chunk);
    // End of input or an error ends the wait; the test then fails on the missing text.
    if (got <= 0) break;
    seen.append(chunk, static_cast<size_t>(got));
  }
  std::fputs(seen.c_str(), stderr);
  std::fflush(stderr);
}

TEST_F(MediaThreadDeath, other_media_threads_park_after_exitf) {
  // Standard output is flushed before dup2, so text still buffered goes to the old output and not
  // into the pipe. The semaphore must exist before the thread that waits on it is created. The
  // main thread then makes the exit, which leaves as_thread as the other thread that has to park.
  EXPECT_EXIT(
      {
        int ends[2];
        if (pipe(ends) != 0) _exit(1);
        park_pipe_read = ends[0];
        std::fflush(stdout);
        dup2(ends[1], STDOUT_FILENO);
        park_go = new platform_semaphore(0);
        os_set_fatal_handler(let_the_other_thread_park);
        os_thread_create("as_thread", park_when_told, nullptr, 0, 0, nullptr);
        os_exitf("stop");
      },
      testing::ExitedWithCode(os_crash_exit_code),
      "\\*\\*\\* Thread \\[as_thread\\] now sleeping due to earlier exit!\n");
}

// --- Semaphores ---

TEST(OsSemaphoreConcurrency, posts_and_try_waits_balance) {
  // 8 x 100000 is 800000, below the maximum of 1000000, so no post may be refused even if the
  // taker never gets to run.
  constexpr int kPosters = 8, kPosts = 100'000;
  os_semaphore* semaphore = os_semaphore_create(0, 1'000'000);
  ASSERT_NE(semaphore, nullptr);
  std::atomic<int> posters_left{kPosters};
  std::atomic<int> refused{0};
  int taken = 0;
  std::thread taker([&] {
    for (;;) {
      // Read before the wait, not after it. Were it read after a failed wait, the last poster
      // could post and finish in between, and the taker would leave with units still in the
      // semaphore.
      bool posters_done = posters_left.load() == 0;
      if (os_semaphore_wait(semaphore, 0) == os_semaphore_taken)
        ++taken;
      else if (posters_done)
        return;
    }
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i)
        if (os_semaphore_post(semaphore) != os_semaphore_taken) ++refused;
      // Comes after this poster's last post, so a count of 0 means that every unit has been handed
      // in.
      --posters_left;
    });
  }
  for (std::thread& poster : posters) poster.join();
  taker.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(os_semaphore_count(semaphore), 0);  // the taker stopped only when it found none
  EXPECT_EQ(taken + os_semaphore_count(semaphore), kPosters * kPosts);
  EXPECT_GT(taken, 0);
  os_semaphore_destroy(semaphore);
}

TEST(OsSemaphoreConcurrency, timed_wait_follows_the_manual_clock) {
  // With the manual clock, the 500 ms pass only through the advances below and the test does not
  // depend on real time.
  platform_clock_use_manual(1000);
  os_semaphore* semaphore = os_semaphore_create(0, 4);
  ASSERT_NE(semaphore, nullptr);

  std::atomic<int> result{-1};
  std::atomic<uint64_t> waited_ms{0};
  std::thread waiter([&] {
    uint64_t start = platform_clock_ms();
    int outcome = os_semaphore_wait(semaphore, 500);
    waited_ms = platform_clock_ms() - start;
    // Stored last: any value other than -1 ends the loop that moves the clock.
    result = outcome;
  });
  // The waiter reads the clock when it starts: keep moving it until the wait gives up.
  while (result.load() == -1) {
    // A wait of 500 ms needs at least ten of these steps. The clock can move on before the waiter
    // reads it again, so the check below accepts more than 500.
    platform_clock_advance_ms(50);
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(result.load(), os_semaphore_timed_out);
  EXPECT_GE(waited_ms.load(), 500u);

  // A post ends the wait while the clock stands still, so it cannot be a time-out.
  std::thread taker([&] { result = os_semaphore_wait(semaphore, 500); });
  // Works whichever comes first: a post made before the wait is kept in the count and taken at
  // once.
  EXPECT_EQ(os_semaphore_post(semaphore), os_semaphore_taken);
  taker.join();
  EXPECT_EQ(result.load(), os_semaphore_taken);

  std::thread forever([&] { result = os_semaphore_wait(semaphore, os_wait_forever); });
  EXPECT_EQ(os_semaphore_post(semaphore), os_semaphore_taken);
  forever.join();
  EXPECT_EQ(result.load(), os_semaphore_taken);
  EXPECT_EQ(os_semaphore_count(semaphore), 0);
  os_semaphore_destroy(semaphore);
  // The clock belongs to the whole process; later tests expect real time again.
  platform_clock_use_real();
}

// --- Mutexes ---

TEST(OsMutexConcurrency, count_and_exclusion_hold_under_contention) {
  os_mutex* mutex = os_mutex_create("vsm");
  ASSERT_NE(mutex, nullptr);
  constexpr int kThreads = 4, kRounds = 20'000;
  int shared = 0;  // guarded by the mutex only: the sanitizer checks the exclusion
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        os_mutex_lock(mutex);
        // Takes the mutex a second time on the same thread, so recursion is tested under
        // contention too, and both pairs of lock functions must work on the same count.
        os_mutex_lock2(mutex);
        ++shared;
        os_mutex_unlock_nocheck(mutex);
        os_mutex_unlock(mutex);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 x 20000 is 80000; two threads inside at once could lose an increment and leave less.
  EXPECT_EQ(shared, kThreads * kRounds);
  EXPECT_EQ(os_mutex_count(mutex), 0);
  os_mutex_destroy(mutex);
}

TEST_F(MediaThreadDeath, unlock_by_a_thread_that_does_not_hold_the_mutex_is_fatal) {
  // The holder is detached because it never returns, and destroying a std::thread that is still
  // joinable would terminate the child in the wrong way.
  EXPECT_EXIT(
      {
        stdout_to_stderr();
        os_mutex* mutex = os_mutex_create("packet_rx_mutex");
        platform_semaphore locked(0);
        std::thread holder([&] {
          os_mutex_lock(mutex);
          // Posted only once the mutex is held. Without this order the main thread might unlock
          // while the count is still 0 and get a different message.
          locked.post();
          // Keeps the thread alive as the holder, so the message can name its id beside the
          // caller's.
          for (;;) pause();
        });
        holder.detach();
        locked.wait();
        os_mutex_unlock(mutex);
      },
      testing::ExitedWithCode(os_crash_exit_code),
      "os_mutex_unlock mutex=packet_rx_mutex count=1 held by [0-9A-F]{8}, not by [0-9A-F]{8}\n");
}

}  // namespace
