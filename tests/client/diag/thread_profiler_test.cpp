// The thread profiler on the manual clock: the period is stepped by the test, samples are
// counted, and the reports are collected as they come.
#include "client/diag/thread_profiler.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/base/klav_log.h"
#include "client/diag/klav_profiler.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
#include "shared/misc/log_output.h"
#include "tests/support/runtime_start.h"

namespace {

struct report_line {
  uint32_t report_class;
  std::string text;
};

struct collector {
  std::mutex lock;
  std::vector<report_line> lines;

  std::vector<report_line> snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }
  size_t count_containing(const std::string& part) {
    size_t count = 0;
    for (const report_line& line : snapshot())
      if (line.text.find(part) != std::string::npos) ++count;
    return count;
  }
};

void collect(void* user, uint32_t report_class, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  auto* reports = static_cast<collector*>(user);
  std::lock_guard<std::mutex> guard(reports->lock);
  reports->lines.push_back({report_class, text});
}

std::string thread_label(uint32_t id) {
  char text[32];
  std::snprintf(text, sizeof text, "thread %08X", id);
  return text;
}

// A thread that waits until released; it never names itself.
struct parked_thread {
  platform_semaphore release{0};
  platform_thread* thread = nullptr;
  static void body(void* argument) { static_cast<parked_thread*>(argument)->release.wait(); }
  void start(const char* name) { thread = platform_thread_start(name, body, this); }
  void finish() {
    (void)release.post();
    platform_thread_join(thread);
  }
  uint32_t id() const { return platform_thread_display_id(thread); }
};

class ThreadProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_clock_use_manual(100000); }
  void TearDown() override {
    if (profiler_) thread_profiler_destroy(profiler_);
    platform_clock_use_real();
  }

  void create() { profiler_ = thread_profiler_create(5000, &reports_, collect, 0); }

  // Waits (hang guard only) until the profiler has finished `count` samples.
  void wait_for_samples(uint32_t count) {
    for (int wait = 0; wait < 30000 && thread_profiler_samples(profiler_) < count; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(thread_profiler_samples(profiler_), count);
  }

  // Steps one period and waits for the sample it starts.
  void next_period() {
    uint32_t done = thread_profiler_samples(profiler_);
    platform_clock_advance_ms(5000);
    wait_for_samples(done + 1);
  }

  std::vector<std::string> load_lines_of(const std::string& name) {
    std::vector<std::string> found;
    for (const report_line& line : reports_.snapshot())
      if (line.report_class == thread_profiler_class_load && line.text.rfind(name + ": t=", 0) == 0)
        found.push_back(line.text);
    return found;
  }

  collector reports_;
  ThreadProfiler* profiler_ = nullptr;
};

TEST_F(ThreadProfilerTest, a_late_thread_is_found_by_the_next_sample_and_measured_one_period_on) {
  create();
  start_thread_profiler(profiler_);
  wait_for_samples(1);
  parked_thread late;
  late.start("late");
  const std::string name = thread_label(late.id());
  next_period();  // finds it: only its starting values
  EXPECT_TRUE(load_lines_of(name).empty());
  thread_profiler_dump(profiler_);
  EXPECT_EQ(reports_.count_containing(name + ": "), 1u);  // the list's line, no load line
  next_period();
  std::vector<std::string> lines = load_lines_of(name);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" dt=5000000 "), std::string::npos) << lines[0];
  late.finish();
}

// Both ends of a measurement in one millisecond measure nothing: no line (and no division by
// zero), and the next period measures the whole interval from the kept sample.
struct same_millisecond_row {
  const char* name;
  bool names_itself;  // named in the sample's millisecond, else found by the first snapshot
};

TEST_F(ThreadProfilerTest, a_sample_in_the_millisecond_of_the_last_writes_no_load_line) {
  const same_millisecond_row rows[] = {{"first snapshot", false}, {"named at the sample", true}};
  for (const same_millisecond_row& row : rows) {
    SCOPED_TRACE(row.name);
    reports_.lines.clear();
    create();
    std::string name = thread_label(platform_thread_current_id());
    if (row.names_itself) {
      name = "named main";
      thread_profiler_set_current_thread_name(profiler_, "named main");
    }
    start_thread_profiler(profiler_);
    wait_for_samples(1);
    EXPECT_EQ(reports_.count_containing("Profiling "), 1u);
    EXPECT_TRUE(load_lines_of(name).empty());
    next_period();
    std::vector<std::string> lines = load_lines_of(name);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" dt=5000000 "), std::string::npos) << lines[0];
    thread_profiler_destroy(profiler_);
    profiler_ = nullptr;
  }
}

TEST_F(ThreadProfilerTest, an_ended_thread_is_listed_dead_with_code_0_and_reported_once) {
  create();
  thread_profiler_set_current_thread_name(profiler_, "lister");
  parked_thread brief;
  brief.start("brief");
  uint32_t id = brief.id();
  start_thread_profiler(profiler_);
  wait_for_samples(1);
  brief.finish();
  for (int wait = 0; wait < 30000 && diag_thread_alive(id); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  next_period();
  next_period();
  const std::string name = thread_label(id);
  size_t ended = 0;
  for (const report_line& line : reports_.snapshot())
    if (line.report_class == thread_profiler_class_ended && line.text.rfind(name + ": ", 0) == 0)
      ++ended;
  EXPECT_EQ(ended, 1u);
  thread_profiler_dump(profiler_);
  char dead[64];
  std::snprintf(dead, sizeof dead, "%s: 00000000 00000000 dead:0", name.c_str());
  EXPECT_EQ(reports_.count_containing(dead), 1u);
  size_t alive = 0;
  for (const report_line& line : reports_.snapshot())
    if (line.report_class == thread_profiler_class_list && line.text.rfind("lister: ", 0) == 0 &&
        line.text.find(" alive:259") != std::string::npos)
      ++alive;
  EXPECT_EQ(alive, 1u);
}

TEST_F(ThreadProfilerTest, stopping_a_profiler_never_started_does_nothing) {
  create();
  stop_thread_profiler(profiler_);
  EXPECT_TRUE(reports_.snapshot().empty());
  EXPECT_EQ(thread_profiler_samples(profiler_), 0u);
}

TEST_F(ThreadProfilerTest, the_stop_reports_the_exit_code_and_starting_twice_is_refused) {
  create();
  start_thread_profiler(profiler_);
  start_thread_profiler(profiler_);
  EXPECT_EQ(reports_.count_containing("Not starting ThreadProfilier"), 1u);
  wait_for_samples(1);
  stop_thread_profiler(profiler_);
  EXPECT_EQ(reports_.count_containing("thread_profiler_fn (stopping): exited with code 42"), 1u);
}

// --- The client's report rule, through the client's profiler and the application log ---

struct mask_row {
  uint32_t mask;
  bool load_lines;
};

TEST_F(ThreadProfilerTest, the_client_mask_keeps_load_lines_out_without_thread_profile) {
  namespace fs = std::filesystem;
  runtime_start_for_tests();
  log_output_init(20);
  app_log_init_category();
  klav_profiler_create();
  ThreadProfiler* client = klav_profiler_instance();
  ASSERT_NE(client, nullptr);
  const mask_row rows[] = {{28, false}, {30, true}};
  for (const mask_row& row : rows) {
    SCOPED_TRACE(row.mask);
    fs::path path = fs::temp_directory_path() / "thread_profiler_mask_log.txt";
    app_log_reset_for_tests();
    ASSERT_TRUE(app_log_open(path.c_str()));
    klav_profiler_name_thread("mask main");
    klav_profiler_set_mask(row.mask);
    uint32_t done = thread_profiler_samples(client);
    klav_profiler_start();
    for (int step = 0; step < 2; ++step) {
      for (int wait = 0; wait < 30000 && thread_profiler_samples(client) <= done; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_GT(thread_profiler_samples(client), done);
      done = thread_profiler_samples(client);
      platform_clock_advance_ms(5000);
    }
    for (int wait = 0; wait < 30000 && thread_profiler_samples(client) <= done; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    klav_profiler_report();
    klav_profiler_stop();
    app_log_close();
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    std::string log = text.str();
    EXPECT_EQ(log.find("Profiling ") != std::string::npos, row.load_lines) << log;
    // The profiler's own thread is new at every start, so it is measured at every start.
    EXPECT_EQ(log.find(" dt=5000000 ") != std::string::npos, row.load_lines) << log;
    EXPECT_NE(log.find("thread_profiler_fn (stopping): exited with code 42"), std::string::npos);
    EXPECT_NE(log.find("mask main: "), std::string::npos) << log;
    EXPECT_NE(log.find(" alive:259"), std::string::npos) << log;
    fs::remove(path);
  }
  app_log_reset_for_tests();
  (void)app_log_init_category();  // the other suites of the program log through it
}

}  // namespace

namespace {

// --- Real clock (label long: the figures need real threads and a real clock) ---

// The spinner names its own processor clock, which the kernel keeps apart from /proc, so the
// collector can measure the same windows the profiler reports through a second interface.
struct spinner {
  std::atomic<bool> stop{false};
  std::atomic<bool> clock_ready{false};
  clockid_t processor_clock{};
  static void body(void* argument) {
    auto* self = static_cast<spinner*>(argument);
    (void)pthread_getcpuclockid(pthread_self(), &self->processor_clock);
    self->clock_ready.store(true);
    volatile uint64_t sink = 0;
    while (!self->stop.load(std::memory_order_relaxed)) sink = sink + 1;
  }
};

uint64_t clock_us(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

// Each of the spinner's report lines with the load the kernel's thread clock gives over the
// same window (from the previous line to this one, both read as the line arrives).
struct load_witness {
  std::string prefix;
  clockid_t processor_clock{};
  std::mutex lock;
  bool have_previous = false;
  uint64_t previous_wall_us = 0, previous_processor_us = 0;
  std::vector<std::pair<uint32_t, double>> reported_and_seen;

  static void collect(void* user, uint32_t, const char* format, va_list arguments) {
    auto* self = static_cast<load_witness*>(user);
    const uint64_t wall_us = clock_us(CLOCK_MONOTONIC);
    const uint64_t processor_us = clock_us(self->processor_clock);
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    if (std::string(text).rfind(self->prefix, 0) != 0) return;
    unsigned t = 0, u = 0, dt = 0, du = 0, load = 0;
    if (std::sscanf(text + self->prefix.size(), "t=%u u=%u dt=%u du=%u %u%%", &t, &u, &dt, &du,
                    &load) != 5)
      return;
    std::lock_guard<std::mutex> guard(self->lock);
    if (self->have_previous && wall_us > self->previous_wall_us)
      self->reported_and_seen.push_back(
          {load, 100.0 * double(processor_us - self->previous_processor_us) /
                     double(wall_us - self->previous_wall_us)});
    self->have_previous = true;
    self->previous_wall_us = wall_us;
    self->previous_processor_us = processor_us;
  }
};

// On a quiet machine the spinner's load is close to 100%; on a loaded one it is whatever share
// the scheduler gives it, and the profiler must report that share, as the thread clock sees it.
TEST(ThreadProfilerLong, a_spinning_thread_measures_the_load_the_kernel_gives_it) {
  spinner spin;
  platform_thread* thread = platform_thread_start("spinner", spinner::body, &spin);
  for (int wait = 0; wait < 30000 && !spin.clock_ready.load(); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(spin.clock_ready.load());
  load_witness witness;
  witness.prefix = thread_label(platform_thread_display_id(thread)) + ": ";
  witness.processor_clock = spin.processor_clock;
  ThreadProfiler* profiler = thread_profiler_create(500, &witness, load_witness::collect, 0);
  start_thread_profiler(profiler);
  for (int wait = 0; wait < 60000; ++wait) {
    {
      std::lock_guard<std::mutex> guard(witness.lock);
      if (witness.reported_and_seen.size() >= 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop_thread_profiler(profiler);
  spin.stop.store(true);
  platform_thread_join(thread);
  std::lock_guard<std::mutex> guard(witness.lock);
  ASSERT_GE(witness.reported_and_seen.size(), 4u);
  for (const auto& [reported, seen] : witness.reported_and_seen) {
    // Clock ticks (10 ms) against 500 ms windows, and the few microseconds between the
    // profiler's reading and the line's arrival, which a loaded machine can stretch.
    EXPECT_NEAR(double(reported), seen, 12.0) << "reported " << reported << "%, seen " << seen;
    EXPECT_LE(reported, 105u);
  }
  thread_profiler_destroy(profiler);
}

}  // namespace
