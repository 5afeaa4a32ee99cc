// The client's spine in-process: the command-line scan, the end-of-call texts, the exit code
// under the mutex watchdog on the manual clock, the crash filter on every kind of thread, and
// the main window's creation size.
#include "client/app/klav.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "client/base/klav_command_line.h"
#include "client/base/klav_ending.h"
#include "client/base/klav_exit.h"
#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "client/media/media_control.h"
#include "client/media/media_control_internal.h"
#include "client/ui/main_window.h"
#include "media/base/os.h"
#include "platform/clock.h"
#include "platform/crash_guard.h"
#include "platform/ui.h"
#include "platform/window.h"
#include "shared/misc/list.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"
#include "tests/client/app_log_sink_once.h"
#include "tests/support/oracle_tool.h"

namespace {

namespace fs = std::filesystem;

// --- Command line ---

struct ScanCase {
  const char* text;
  uint32_t fault;
  const char* flags;  // letters of the options set: n no-conference, N no-debug, d debug,
                      // a annot, c close, f conf
  uint32_t close_seconds;
  const char* address;  // null: none
};

const ScanCase kScanCases[] = {
    {"", 0, "", 0, nullptr},
    {"  \t\r\n", 0, "", 0, nullptr},
    {"-no-conference", 0, "n", 0, nullptr},
    {"-NO-Debug", 0, "N", 0, nullptr},
    {"-debug-annot x", 0, "da", 0, "x"},
    {"-close30 kwe:demo@host", 0, "c", 30, "kwe:demo@host"},
    {"-close2", 0, "c", 2, nullptr},
    {"-close5x next", 0, "c", 5, "next"},
    {"-confdemo@h", 0, "f", 0, "demo@h"},
    {"-conf", 0, "f", 0, nullptr},
    {"demo@host with blanks -debug", 0, "", 0, "demo@host with blanks -debug"},
    {"-bogus", call_end_command_line, "", 0, nullptr},
    {"-con", call_end_command_line, "", 0, nullptr},
    {"-", call_end_command_line, "", 0, nullptr},
    {"-debug -x", call_end_command_line, "d", 0, nullptr},
};

TEST(KlavCommandLine, options_and_the_address_as_the_table_says) {
  for (const ScanCase& c : kScanCases) {
    SCOPED_TRACE(c.text);
    klav_command_line options;
    EXPECT_EQ(klav_scan_command_line(c.text, &options), c.fault);
    if (c.fault) continue;
    std::string flags;
    if (options.no_conference) flags += 'n';
    if (options.no_debug) flags += 'N';
    if (options.debug) flags += 'd';
    if (options.annot) flags += 'a';
    if (options.close) flags += 'c';
    if (options.conf) flags += 'f';
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(options.close_seconds, c.close_seconds);
    EXPECT_EQ(options.has_address, c.address != nullptr);
    if (c.address) EXPECT_STREQ(options.address, c.address);
  }
}

TEST(KlavCommandLine, an_address_of_512_characters_is_taken_and_513_refused) {
  klav_command_line options;
  std::string longest(512, 'a');
  EXPECT_EQ(klav_scan_command_line(longest.c_str(), &options), 0u);
  EXPECT_EQ(std::strlen(options.address), 512u);
  std::string too_long(513, 'a');
  EXPECT_EQ(klav_scan_command_line(too_long.c_str(), &options), call_end_address_too_long);
}

// --- End-of-call texts ---

TEST(KlavMessages, end_of_call_texts_by_class_and_sip_detail) {
  struct Row {
    uint32_t reason_class, detail;
    const char* text;
  };
  const Row rows[] = {
      {1, 0, "Call ended by MCU."},
      {4, 0, "Call ended due to network errors."},
      {8, 0, "Call failed because Tallowbridge was unable to navigate a proxy."},
      {105, 14, "Call ended due to network errors."},
      {105, 15, "Call ended due to network time out."},
      {105, 3, "Call ended with SIP reason 3."},
      {105, 4294967295u, "Call ended with SIP reason 4294967295."},
      {107, 0, "Unable to connect: There are too many Tallowbridge participants already "
               "connected to the MCU."},
      {301, 0, "Tallowbridge was unable to display the video. Please try again."},
      {302, 0, "Tallowbridge is already running on your PC."},
      {303, 0, "Error in command line.\nTallowbridge must close"},
      {304, 0, "The conference address is too long."},
      {2, 0, "Call ended due to unknown error."},
      {9999, 7, "Call ended due to unknown error."},
  };
  for (const Row& row : rows) {
    char buffer[call_end_message_bytes];
    EXPECT_STREQ(call_end_message(row.reason_class, row.detail, buffer), row.text)
        << row.reason_class << "/" << row.detail;
  }
  EXPECT_FALSE(call_end_is_error(1));
  EXPECT_TRUE(call_end_is_error(4));
  EXPECT_STREQ(klav_message_name(CM_CALL_UP), "CM_CALL_UP");
  EXPECT_EQ(klav_message_name(1369), nullptr);
}

// --- Exit code and watchdog ---

class KlavWatchdog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    list_module_init();
    debug_pthread_init();
    debug_pthread_thread_init();
    log_output_init(20);
  }
  void SetUp() override {
    platform_clock_use_manual(100'000);
    app_log_reset_for_tests();
    klav_exit_reset_for_tests();
    ASSERT_GE(app_log_init_category(), 0);
    app_log_sink_add_once();
    path_ = fs::temp_directory_path() / ("klav_watchdog_" + std::to_string(::getpid()));
    ASSERT_TRUE(app_log_open(path_.c_str()));
    static bool mutex_made = false;
    if (!mutex_made) {
      ASSERT_EQ(debug_pthread_mutex_init(&held_mutex, "&held_for_the_watchdog", __FILE__,
                                         __LINE__),
                0);
      mutex_made = true;
    }
  }
  void TearDown() override {
    app_log_reset_for_tests();
    (void)app_log_init_category();  // the other suites of the program log through it
    fs::remove(path_);
    platform_clock_use_real();
  }
  static inline platform_mutex held_mutex;
  fs::path path_;
};

// The watchdog passes every 5 s; the mutex is taken at `phase` seconds into a period and held
// for 12 s.
TEST_F(KlavWatchdog, a_hold_of_12_s_at_any_phase_shows_2_and_recovers_to_0) {
  for (int phase = 0; phase < 5; ++phase) {
    SCOPED_TRACE(phase);
    klav_exit_reset_for_tests();
    uint64_t start = platform_clock_ms();
    bool locked = false, released = false, seen_held = false;
    for (uint64_t t = 0; t <= 30'000; t += 1000) {
      uint64_t now = start + t;
      platform_clock_advance_ms(now - platform_clock_ms());
      if (!locked && t == uint64_t(phase) * 1000) {
        debug_pthread_mutex_lock(&held_mutex, __FILE__, __LINE__);
        locked = true;
      }
      if (locked && !released && t == uint64_t(phase) * 1000 + 12'000) {
        debug_pthread_mutex_unlock(&held_mutex, __FILE__, __LINE__);
        released = true;
      }
      if (t % klav_watchdog_period_ms == 0) {
        klav_watchdog_pass(nullptr);
        if (klav_exit_code() == klav_exit_mutex_held) seen_held = true;
      }
    }
    EXPECT_TRUE(seen_held);
    EXPECT_EQ(klav_exit_code(), klav_exit_normal);
  }
  app_log_close();
  std::string log = oracle_read_text(path_);
  EXPECT_NE(log.find("KLAV: Mutex locked for over 5 seconds"), std::string::npos);
  EXPECT_NE(log.find("&held_for_the_watchdog"), std::string::npos) << log;
  EXPECT_NE(log.find("KLAV: Recovered from mutex lock"), std::string::npos);
}

TEST_F(KlavWatchdog, an_error_during_the_hold_is_kept_after_recovery) {
  debug_pthread_mutex_lock(&held_mutex, __FILE__, __LINE__);
  platform_clock_advance_ms(6000);
  EXPECT_TRUE(klav_watchdog_pass(nullptr));
  EXPECT_EQ(klav_exit_code(), klav_exit_mutex_held);
  platform_clock_advance_ms(5000);
  EXPECT_TRUE(klav_watchdog_pass(nullptr));  // a second pass while held changes nothing
  klav_exit_note_error();                    // a class-4 end during the hold
  EXPECT_EQ(klav_exit_code(), klav_exit_mutex_held);
  debug_pthread_mutex_unlock(&held_mutex, __FILE__, __LINE__);
  platform_clock_advance_ms(5000);
  EXPECT_FALSE(klav_watchdog_pass(nullptr));
  EXPECT_EQ(klav_exit_code(), klav_exit_error);
}

TEST_F(KlavWatchdog, shutdown_recovers_a_hold_once_no_mutex_is_held_too_long) {
  debug_pthread_mutex_lock(&held_mutex, __FILE__, __LINE__);
  platform_clock_advance_ms(6000);
  klav_watchdog_pass(nullptr);
  klav_exit_recover_at_shutdown();
  EXPECT_EQ(klav_exit_code(), klav_exit_mutex_held);  // still held: the code stays 2
  debug_pthread_mutex_unlock(&held_mutex, __FILE__, __LINE__);
  klav_exit_recover_at_shutdown();
  EXPECT_EQ(klav_exit_code(), klav_exit_normal);
}

// A fatal box left open for 20 s under media control's guard, as the program installs it:
// the watchdog passes every 5 s of the (manual) clock meanwhile and finds no mutex held,
// and a media thread takes the media mutex while the box is up.
struct fatal_box_watch {
  int passes_that_found_a_hold = 0;
  bool media_thread_got_the_lock = false;
};
fatal_box_watch fatal_watch;

int32_t box_left_open_20_s(platform_window*, const char*, const char*, uint32_t) {
  auto locked = std::make_shared<std::promise<void>>();
  std::future<void> taken = locked->get_future();
  std::thread media_thread([locked] {
    media_lock lock;
    locked->set_value();
  });
  for (uint64_t waited = 0; waited < 20'000; waited += 1000) {
    platform_clock_advance_ms(1000);
    if ((waited + 1000) % klav_watchdog_period_ms == 0 && klav_watchdog_pass(nullptr))
      ++fatal_watch.passes_that_found_a_hold;
  }
  // The wait is only a hang guard: a free lock is taken at once.
  fatal_watch.media_thread_got_the_lock =
      taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  media_thread.detach();  // ends as soon as the lock is free, box or not
  return platform_id_ok;
}

TEST_F(KlavWatchdog, a_fatal_box_left_open_20_s_holds_no_lock) {
  ASSERT_TRUE(init_media_control(0));
  klav_ending_set_window_guard(media_use_main_window);
  klav_ending_set_box_for_tests(box_left_open_20_s);
  klav_fatal_box("Unable to connect to MCU 127.0.0.1", true);
  klav_ending_set_box_for_tests(nullptr);
  EXPECT_EQ(fatal_watch.passes_that_found_a_hold, 0);
  EXPECT_TRUE(fatal_watch.media_thread_got_the_lock);
  EXPECT_EQ(klav_exit_code(), klav_exit_normal);
  { media_lock lock; }  // the media thread has its lock back (a hang here is a held lock)
  app_log_close();
  EXPECT_EQ(oracle_read_text(path_).find("Mutex locked for over 5 seconds"), std::string::npos);
}

// --- Crashes ---

class KlavCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Named by the test alone: the death test's child runs this again in its own process.
    path_ = fs::temp_directory_path() /
            (std::string("klav_crash_") +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { fs::remove(path_); }

  // In the child: the runtime and the crash handling as the start-up makes them.
  void start_child() {
    list_module_init();
    debug_pthread_init();
    debug_pthread_thread_init();
    log_output_init(20);
    app_log_init_category();
    app_log_sink_add_once();
    if (!app_log_open(path_.c_str())) _exit(99);
    klav_install_crash_handling();
  }
  void expect_crash_logged() {
    std::string log = oracle_read_text(path_);
    EXPECT_NE(log.find("KLAV: CRASH! - attempting to write log"), std::string::npos) << log;
  }
  fs::path path_;
};

void write_through_null(void*) {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

void crash_on_a_named_thread() {
  platform_thread* thread = nullptr;
  (void)debug_pthread_create(&thread, debug_pthread_thread_kind::joinable, write_through_null,
                             nullptr, __FILE__, __LINE__, "crash_thread_fn");
  platform_thread_join(thread);
  _exit(0);  // not reached
}

// No crash log is prepared here (the stack walk is not started): the box says so rather than
// send the user to a file that is not there.
const char kCrashStderr[] =
    "box Error: The application has crashed and must close - no crash log could be written";

TEST_F(KlavCrash, a_fault_on_a_named_thread_ends_with_3) {
  EXPECT_EXIT((start_child(), crash_on_a_named_thread()), ::testing::ExitedWithCode(3),
              kCrashStderr);
  expect_crash_logged();
}

TEST_F(KlavCrash, a_fault_on_the_main_thread_ends_with_3) {
  EXPECT_EXIT((start_child(), platform_crash_guard_run(klav_crash_guard(), write_through_null,
                                                       nullptr)),
              ::testing::ExitedWithCode(3), kCrashStderr);
  expect_crash_logged();
}

void crash_on_a_media_thread() {
  os_thread_create("crashing media thread", write_through_null, nullptr, 0, 0, nullptr);
  for (;;) platform_sleep_ms(1000);
}

TEST_F(KlavCrash, a_fault_on_a_media_thread_ends_with_3) {
  EXPECT_EXIT((start_child(), crash_on_a_media_thread()), ::testing::ExitedWithCode(3),
              kCrashStderr);
  expect_crash_logged();
}

TEST_F(KlavCrash, a_fault_while_another_thread_holds_the_log_still_ends_with_3) {
  EXPECT_EXIT((start_child(), app_log_hold_for_tests(true), crash_on_a_named_thread()),
              ::testing::ExitedWithCode(3), kCrashStderr);
  expect_crash_logged();
}

// --- Main window ---

TEST(KlavMainWindow, creation_size_frames_the_start_video_area) {
  platform_point narrow = main_window_creation_size(false);
  platform_point wide = main_window_creation_size(true);
  EXPECT_EQ(narrow.x, 816);
  EXPECT_EQ(wide.x, 1040);
  // The video area plus the title band, the band above it and the frame below.
  EXPECT_EQ(narrow.y - 600, wide.y - 576);
  EXPECT_EQ(narrow.y - 600, main_window_band_height + main_window_title_height + 56);
}

}  // namespace

namespace {

// --- Stop signals ---

std::atomic<int> closes{0};

// A main window that stays open on WM_CLOSE, as one whose run is slow to end does.
intptr_t counting_closes(platform_window* window, uint32_t message, uintptr_t wparam,
                         intptr_t lparam) {
  if (message == platform_wm_close) {
    closes.fetch_add(1);
    return 0;
  }
  return platform_window_default_procedure(window, message, wparam, lparam);
}

// Takes the window's messages until `count` closes came; false when the hang guard passed.
bool closes_reach(int count) {
  const uint64_t deadline_ms = platform_clock_ms() + 30'000;
  platform_message message;
  while (closes.load() < count) {
    if (platform_clock_ms() > deadline_ms) return false;
    if (platform_peek_message(&message))
      platform_dispatch_message(&message);
    else
      std::this_thread::yield();
  }
  return true;
}

// SIGTERM and then SIGINT each close the window; once it has gone, SIGTERM ends the process
// with its exit code. Any step that does not come ends it with a code of its own.
void stop_signals_run() {
  klav_take_stop_signals();
  if (!platform_window_use_backend(platform_backend::headless)) _exit(10);
  static const platform_window_class window_class{"KlavStopSignals", counting_closes, 0};
  platform_window* window = platform_window_create_with(
      &window_class, platform_window_kind::top_level, nullptr, {0, 0, 320, 240}, "main", nullptr);
  if (!window) _exit(11);
  klav_state().main_window = window;
  ::kill(::getpid(), SIGTERM);
  if (!closes_reach(1)) _exit(12);
  ::kill(::getpid(), SIGINT);
  if (!closes_reach(2)) _exit(13);
  klav_state().main_window = nullptr;
  platform_window_destroy(window);
  ::kill(::getpid(), SIGTERM);
  platform_sleep_ms(30'000);
  _exit(14);
}

TEST(KlavStopSignals, each_one_closes_the_window_and_once_it_has_gone_one_ends_the_run) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_signals_run(), ::testing::ExitedWithCode(0), "");
}

// --- Dormant shutdown routines ---

TEST(KlavDormantShutdown, hangup_without_a_shutdown_timer_ends_at_once) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hangup_with_deadline(), ::testing::ExitedWithCode(1),
              "box Error: Shutdown timer does not exist - hard shutdown now");
}

TEST(KlavDormantShutdown, stop_media_and_loop_ends_the_loop_at_its_next_message) {
  klav_state().loop_exit_flag = false;
  stop_media_and_loop();
  EXPECT_TRUE(klav_state().loop_exit_flag);
  klav_state().loop_exit_flag = false;
}

}  // namespace
