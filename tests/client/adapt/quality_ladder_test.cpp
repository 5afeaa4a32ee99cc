// The quality ladders: single steps from the rules as a table, whole walks down and back up,
// and the performance monitor driving the steps from the headless idle script on the manual
// clock (or from /proc/stat copies), with its start and sampling failures.
#include "client/adapt/quality_ladder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/adapt/performance_monitor.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "shared/misc/log_output.h"
#include "tests/client/call/klav_service_stub.h"

namespace {

// (level, mpi, camera, w, h, tx_mpi, rate) with a 640x480 ceiling, 4:3, max_rx_resolution 4.
quality_values values(uint32_t level, uint32_t mpi, bool camera, uint32_t width, uint32_t height,
                      uint32_t tx_mpi, uint32_t rate = 768000, uint32_t max_rx = 4) {
  return {level, mpi, camera, width, height, tx_mpi, rate, 640, max_rx, false};
}

// Carries an action out on the values, as the product's operations would.
void apply(const quality_action& action, quality_values* v) {
  switch (action.change) {
    case quality_change::advertise:
      v->level = action.level;
      v->mpi = action.mpi;
      break;
    case quality_change::tx_size:
      v->tx_width = action.width;
      v->tx_height = action.height;
      break;
    case quality_change::tx_mpi:
      v->tx_mpi = action.tx_mpi;
      break;
    case quality_change::none:
      break;
  }
}

struct StepCase {
  const char* name;
  bool improve;
  quality_values before;
  const char* text;
  quality_values after;
};

const StepCase kStepCases[] = {
    {"degrade: a big picture falls to 320x240", false, values(4, 1, true, 640, 480, 1),
     "Decreasing tx video resolution to 320x240", values(4, 1, true, 320, 240, 1)},
    {"degrade: then the advertised level falls to 1 at 30 fps", false,
     values(4, 2, true, 320, 240, 1), "Decreasing advertised rx video resolution to 320x240",
     values(1, 1, true, 320, 240, 1)},
    {"degrade: level 1 in 16:9", false, [] {
       quality_values v = values(3, 1, false, 0, 0, 1);
       v.widescreen = true;
       return v;
     }(),
     "Decreasing advertised rx video resolution to 256x144", [] {
       quality_values v = values(1, 1, false, 0, 0, 1);
       v.widescreen = true;
       return v;
     }()},
    {"degrade: without a camera the width counts as 0", false, values(1, 1, false, 640, 480, 1),
     "Unable to degrade further", values(1, 1, false, 640, 480, 1)},
    {"improve: the advertised rate first", true, values(1, 4, true, 320, 240, 4),
     "Increasing advertised rx frame rate to 10fps.", values(1, 3, true, 320, 240, 4)},
    {"improve: then the transmit rate", true, values(1, 3, true, 320, 240, 4),
     "Increasing tx frame rate to 10fps.", values(1, 3, true, 320, 240, 3)},
    {"improve: 30 fps transmit needs more than 128000", true,
     values(1, 1, true, 256, 192, 2, 128000), "Increasing tx video resolution to 320x240",
     values(1, 1, true, 320, 240, 2, 128000)},
    {"improve: 30 fps transmit above 128000", true, values(1, 1, true, 256, 192, 2, 128001),
     "Increasing tx frame rate to 30fps.", values(1, 1, true, 256, 192, 1, 128001)},
    {"improve: the level up to the ceiling, keeping the mpi", true,
     values(1, 1, true, 320, 240, 1, 768000, 3), "Increasing advertised rx video resolution to 640x480",
     values(3, 1, true, 320, 240, 1, 768000, 3)},
    {"improve: at the ceiling below level 4 nothing more", true,
     values(3, 1, true, 320, 240, 1, 768000, 3), "", values(3, 1, true, 320, 240, 1, 768000, 3)},
    {"improve: the picture grows by 64x48 above 256000", true, values(4, 1, true, 320, 240, 1),
     "Increasing tx video resolution to 384x288", values(4, 1, true, 384, 288, 1)},
    {"improve: not at 256000", true, values(4, 1, true, 320, 240, 1, 256000), "",
     values(4, 1, true, 320, 240, 1, 256000)},
    {"improve: not past the largest picture", true, values(4, 1, true, 640, 480, 1), "",
     values(4, 1, true, 640, 480, 1)},
    {"improve: a transmit picture below 192 wide without a rung to climb", true,
     values(4, 1, true, 128, 96, 1), "Increasing tx video resolution to 192x144",
     values(4, 1, true, 192, 144, 1)},
};

TEST(QualityLadder, each_step_takes_the_first_rule_that_applies) {
  for (const StepCase& c : kStepCases) {
    SCOPED_TRACE(c.name);
    quality_action action =
        c.improve ? quality_improve_action(c.before) : quality_degrade_action(c.before);
    EXPECT_STREQ(action.text, c.text);
    quality_values v = c.before;
    apply(action, &v);
    EXPECT_EQ(v.level, c.after.level);
    EXPECT_EQ(v.mpi, c.after.mpi);
    EXPECT_EQ(v.tx_width, c.after.tx_width);
    EXPECT_EQ(v.tx_height, c.after.tx_height);
    EXPECT_EQ(v.tx_mpi, c.after.tx_mpi);
  }
}

std::vector<std::string> walk(quality_values* v, bool improve, int limit) {
  std::vector<std::string> texts;
  for (int i = 0; i < limit; ++i) {
    quality_action action = improve ? quality_improve_action(*v) : quality_degrade_action(*v);
    if (action.change == quality_change::none) break;
    texts.emplace_back(action.text);
    apply(action, v);
  }
  return texts;
}

TEST(QualityLadder, degrading_walks_every_rule_and_improving_walks_back_to_the_ceilings) {
  quality_values v = values(4, 1, true, 640, 480, 1);
  const std::vector<std::string> down = {
      "Decreasing tx video resolution to 320x240",
      "Decreasing advertised rx video resolution to 320x240",
      "Decreasing tx video frame rate to 15fps",
      "Decreasing advertised rx video frame rate to 15fps",
      "Decreasing tx video resolution to 256x192",
      "Decreasing tx video frame rate to 10fps",
      "Decreasing advertised rx video frame rate to 10fps",
      "Decreasing tx video resolution to 192x144",
      "Decreasing tx video frame rate to 7.5fps",
      "Decreasing advertised rx video frame rate to 7.5fps",
      "Decreasing tx video resolution to 128x96",
  };
  EXPECT_EQ(walk(&v, false, 40), down);
  EXPECT_STREQ(quality_degrade_action(v).text, "Unable to degrade further");
  EXPECT_EQ(quality_degrade_action(v).change, quality_change::none);
  EXPECT_EQ(v.level, 1u);
  EXPECT_EQ(v.mpi, 4u);
  EXPECT_EQ(v.tx_mpi, 4u);
  EXPECT_EQ(v.tx_width, 128u);

  const std::vector<std::string> up = {
      "Increasing advertised rx frame rate to 10fps.",
      "Increasing tx frame rate to 10fps.",
      "Increasing tx video resolution to 192x144",
      "Increasing advertised rx frame rate to 15fps.",
      "Increasing tx frame rate to 15fps.",
      "Increasing tx video resolution to 256x192",
      "Increasing advertised rx frame rate to 30fps.",
      "Increasing tx frame rate to 30fps.",
      "Increasing tx video resolution to 320x240",
      "Increasing advertised rx video resolution to 800x600",
      "Increasing tx video resolution to 384x288",
      "Increasing tx video resolution to 448x336",
      "Increasing tx video resolution to 512x384",
      "Increasing tx video resolution to 576x432",
      "Increasing tx video resolution to 640x480",
  };
  EXPECT_EQ(walk(&v, true, 40), up);
  EXPECT_EQ(v.level, 4u);
  EXPECT_EQ(v.mpi, 1u);
  EXPECT_EQ(v.tx_mpi, 1u);
  EXPECT_EQ(v.tx_width, 640u);
  EXPECT_EQ(v.tx_height, 480u);
}

// --- The steps through the operations table, and the monitor ---

std::mutex ops_mutex;
quality_values ops_state;
std::vector<std::string> ops_calls;

void ops_note(const std::string& call) {
  std::lock_guard lock(ops_mutex);
  ops_calls.push_back(call);
}

const quality_ops kRecordingOps = {
    [](quality_values* v) {
      std::lock_guard lock(ops_mutex);
      *v = ops_state;
    },
    [](uint32_t level, uint32_t mpi) {
      {
        std::lock_guard lock(ops_mutex);
        ops_state.level = level;
        ops_state.mpi = mpi;
      }
      ops_note("advertise " + std::to_string(level) + " " + std::to_string(mpi));
    },
    [](uint32_t width, uint32_t height) {
      {
        std::lock_guard lock(ops_mutex);
        ops_state.tx_width = width;
        ops_state.tx_height = height;
      }
      ops_note("tx_size " + std::to_string(width) + "x" + std::to_string(height));
    },
    [](uint32_t mpi) {
      {
        std::lock_guard lock(ops_mutex);
        ops_state.tx_mpi = mpi;
      }
      ops_note("tx_mpi " + std::to_string(mpi));
    },
};

std::vector<std::string> recorded_ops() {
  std::lock_guard lock(ops_mutex);
  return ops_calls;
}

constexpr quality_steps kProductSteps = {quality_improve_step, quality_degrade_step};
constexpr auto kHangGuard = std::chrono::seconds(60);

class PerformanceMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    klav_stub::install();
    (void)log_output_set_level_by_name("KLAV", log_level_debug);
    platform_clock_use_manual(50'000);
    quality_set_ops_for_tests(&kRecordingOps);
    {
      std::lock_guard lock(ops_mutex);
      ops_calls.clear();
      ops_state = values(4, 1, true, 640, 480, 1);
    }
    root_ = std::filesystem::temp_directory_path() /
            ("perfmon_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "proc");
  }
  void TearDown() override {
    performance_monitor_stop_for_tests();
    quality_set_ops_for_tests(nullptr);
    platform_settings_set(platform_setting::cpu_idle, nullptr);
    platform_clock_use_real();
    std::filesystem::remove_all(root_);
    klav_services_replace(nullptr);
  }

  // Lets the monitor take `count` more samples, each when the clock reaches its time.
  void run_samples(uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t taken = performance_monitor_samples();
      const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
      uint64_t due = 0;
      while ((due = performance_monitor_next_sample_ms()) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the monitor never waited";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const uint64_t now = platform_clock_ms();
      // One ms short first: the sample waits for its whole second.
      platform_clock_advance_ms(due - now - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(performance_monitor_samples(), taken);
      platform_clock_advance_ms(1);
      while (performance_monitor_samples() == taken) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the sample never came";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  size_t logged_count(const std::string& text) {
    size_t found = 0;
    for (const std::string& line : klav_stub::logs()) found += line.find(text) != std::string::npos;
    return found;
  }

  std::filesystem::path root_;
};

TEST_F(PerformanceMonitor, two_percent_idle_degrades_once_a_second) {
  platform_settings_set(platform_setting::cpu_idle, "2");
  ASSERT_TRUE(start_performance_monitoring(nullptr, 3, 20, kProductSteps));
  EXPECT_TRUE(klav_stub::logged("Started performance auto adaption. Counter path: /proc/stat cpu idle"));
  run_samples(1);
  EXPECT_EQ(recorded_ops(), std::vector<std::string>{"tx_size 320x240"});
  EXPECT_TRUE(klav_stub::logged("Decreasing tx video resolution to 320x240"));
  run_samples(1);
  EXPECT_EQ(recorded_ops(), (std::vector<std::string>{"tx_size 320x240", "advertise 1 1"}));
  EXPECT_TRUE(klav_stub::logged("Decreasing advertised rx video resolution to 320x240"));
}

TEST_F(PerformanceMonitor, twenty_five_percent_idle_improves_and_five_percent_does_nothing) {
  {
    std::lock_guard lock(ops_mutex);
    ops_state = values(4, 4, true, 320, 240, 4);
  }
  platform_settings_set(platform_setting::cpu_idle, "25,25,5,20,3");
  ASSERT_TRUE(start_performance_monitoring(nullptr, 3, 20, kProductSteps));
  run_samples(5);
  EXPECT_EQ(recorded_ops(), (std::vector<std::string>{"advertise 4 3", "tx_mpi 3"}));
  EXPECT_TRUE(klav_stub::logged("Increasing advertised rx frame rate to 10fps."));
  EXPECT_TRUE(klav_stub::logged("Increasing tx frame rate to 10fps."));
}

TEST_F(PerformanceMonitor, a_missing_file_logs_the_open_failure_and_runs_no_thread) {
  platform_settings_set(platform_setting::cpu_idle, "");
  const uint32_t threads = platform_thread_live_records();
  EXPECT_FALSE(start_performance_monitoring(root_.c_str(), 3, 20, kProductSteps));
  EXPECT_TRUE(klav_stub::logged(
      "Failed to initialise adaptive quality. PDHOpenQuery returned 0x00000002"));
  EXPECT_FALSE(klav_stub::logged("Started performance auto adaption"));
  EXPECT_EQ(platform_thread_live_records(), threads);
  EXPECT_EQ(performance_monitor_next_sample_ms(), 0u);
}

TEST_F(PerformanceMonitor, a_file_without_the_cpu_line_fails_to_add_the_counter) {
  platform_settings_set(platform_setting::cpu_idle, "");
  std::ofstream(root_ / "proc/stat") << "intr 1 2\n";
  EXPECT_FALSE(start_performance_monitoring(root_.c_str(), 3, 20, kProductSteps));
  EXPECT_TRUE(klav_stub::logged(
      "Failed to initialise adaptive quality. PdhAddCounter returned 0x00000016"));
}

TEST_F(PerformanceMonitor, the_same_sampling_failure_is_logged_once_until_the_code_changes) {
  platform_settings_set(platform_setting::cpu_idle, "");
  std::ofstream(root_ / "proc/stat") << "cpu  10 0 0 10 0 0 0 0\n";
  ASSERT_TRUE(start_performance_monitoring(root_.c_str(), 3, 20, kProductSteps));
  // Counters that do not move: no new data, three times, one line.
  run_samples(3);
  EXPECT_EQ(logged_count("Could not get new performance data. PdhGetFormattedCounterValue "
                         "returned 0x0000003D, Counter Status 0x00000002"),
            1u);
  // A file cut short: the collection fails, three times, one line.
  std::ofstream(root_ / "proc/stat") << "cpu  1";
  run_samples(3);
  EXPECT_EQ(logged_count("Could not get performance data. PdhCollectQueryData returned "
                         "0x00000016"),
            1u);
  // A sound file again: 4% idle (40 of 1000), between the thresholds, and nothing logged.
  std::ofstream(root_ / "proc/stat") << "cpu  970 0 0 50 0 0 0 0\n";
  run_samples(1);
  EXPECT_TRUE(recorded_ops().empty());
  // The counters stand still once more: the failure is new again after the success.
  run_samples(1);
  EXPECT_EQ(logged_count("Could not get new performance data."), 2u);
}

TEST_F(PerformanceMonitor, a_failed_first_collection_leaves_one_snapshot_which_is_logged_once) {
  {
    std::lock_guard lock(ops_mutex);
    ops_state = values(4, 2, true, 640, 480, 1);
  }
  platform_settings_set(platform_setting::cpu_idle, "");
  // The counter is there, but its values are cut short: the thread's first collection fails.
  std::ofstream(root_ / "proc/stat") << "cpu  10 0\n";
  ASSERT_TRUE(start_performance_monitoring(root_.c_str(), 3, 20, kProductSteps));
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  while (performance_monitor_next_sample_ms() == 0) {  // the first collection is behind it
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(logged_count("Could not get performance data. PdhAddCounter returned 0x00000016"),
            1u);
  std::ofstream(root_ / "proc/stat") << "cpu  10 0 0 10 0 0 0 0\n";
  run_samples(1);
  EXPECT_EQ(logged_count("Could not get new performance data. PdhGetFormattedCounterValue "
                         "returned 0x0000003D, Counter Status 0x00000001"),
            1u);
  // The second good snapshot gives a share (50%, 10 of 20): the monitor improves once.
  std::ofstream(root_ / "proc/stat") << "cpu  20 0 0 20 0 0 0 0\n";
  run_samples(1);
  EXPECT_EQ(logged_count("Could not get new performance data."), 1u);
  EXPECT_EQ(recorded_ops(), std::vector<std::string>{"advertise 4 1"});
}

}  // namespace
