/*
 * Checks the CPU idle query, which gives the idle percentage between two collected samples.
 * Samples come either from proc/stat under a given root or from a scripted list of percentages
 * held in a setting. A query is opened, collected from at least twice and then read; after a
 * single collection the read answers ENODATA. The file tests rewrite stat between collections on
 * one open query, so they also show that a collection reads the file afresh. The setting is shared
 * by the whole process, so it is set before a query is opened and reset to nullptr afterwards.
 */
#include "platform/cpu_idle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/settings.h"

namespace {

// A root folder holding proc/stat; the idle script is cleared so that the file is read.
class CpuIdleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_settings_set(platform_setting::cpu_idle, "");
    // The process id and test name keep tests that run at the same time in separate processes from
    // sharing a stat file. Removing the folder first clears what an aborted run with the same id
    // may have left.
    root_ = std::filesystem::temp_directory_path() /
            ("cpu_idle_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "proc");
  }
  void TearDown() override {
    platform_settings_set(platform_setting::cpu_idle, nullptr);
    std::filesystem::remove_all(root_);
  }
  // Opening the stream cuts the old text off, and the temporary closes at the end of the
  // statement, so the new text is complete in the file before the next collection opens it.
  void write_stat(const std::string& text) { std::ofstream(root_ / "proc/stat") << text; }
  std::string root() const { return root_.string(); }

  std::filesystem::path root_;
};

// Two snapshots of the file and the idle share between them, worked out by hand:
// idle counts idle + iowait, the total the first eight fields (guest fields left out).
struct DeltaCase {
  const char* name;
  const char* first;
  const char* second;
  // What the second read returns: 0, or the errno value when the two snapshots give no share.
  int result;
  uint32_t percent;
  uint32_t status;
};
// In the last row the total falls from 50 + 5 + 5 + 50 = 110 to 20. That has to count as no
// progress, since an unsigned difference would wrap to a huge total. The first row's 83.3 gives 83
// whether the share is cut or rounded to nearest.
constexpr DeltaCase kDeltaCases[] = {
    // (1500+100 - 800-50) x 100 / (1900 - 1000) = 750 x 100 / 900 = 83.3
    {"busy and idle", "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3 4\n",
     "cpu  200 0 100 1500 100 0 0 0 0 0\ncpu0 1 2 3 4\n", 0, 83, platform_cpu_idle_valid},
    // Every field moves by 10; guest (+500) and guest_nice (+700) are not counted:
    // idle 20 of a total 80 = 25.
    {"all eight fields, guests ignored", "cpu  10 10 10 10 10 10 10 10 0 0\n",
     "cpu  20 20 20 20 20 20 20 20 500 700\n", 0, 25, platform_cpu_idle_valid},
    // An old kernel with four fields: 300 idle of 400.
    {"four fields", "intr 5\ncpu  100 0 0 100\n", "intr 9\ncpu  150 0 50 400\n", 0, 75,
     platform_cpu_idle_valid},
    {"fully idle", "cpu  5 5 5 5 0 0 0 0\n", "cpu  5 5 5 105 0 0 0 0\n", 0, 100,
     platform_cpu_idle_valid},
    {"nothing moved", "cpu  5 5 5 5 0 0 0 0\n", "cpu  5 5 5 5 0 0 0 0\n", ENODATA, 0,
     platform_cpu_idle_no_progress},
    {"counters went back", "cpu  50 5 5 50 0 0 0 0\n", "cpu  5 5 5 5 0 0 0 0\n", ENODATA, 0,
     platform_cpu_idle_no_progress},
};

TEST_F(CpuIdleFiles, TwoSnapshotsGiveTheDeltaIdleShare) {
  for (const DeltaCase& c : kDeltaCases) {
    SCOPED_TRACE(c.name);
    write_stat(c.first);
    platform_cpu_idle* query = nullptr;
    ASSERT_EQ(platform_cpu_idle_open(root().c_str(), &query), 0);
    ASSERT_EQ(platform_cpu_idle_add_counter(query), 0);
    ASSERT_EQ(platform_cpu_idle_collect(query), 0);
    // No row expects 7 per cent, so the 0 wanted in the no-progress rows must have been written by
    // a read, even though it returned ENODATA.
    uint32_t percent = 7, status = 7;
    EXPECT_EQ(platform_cpu_idle_read(query, &percent, &status), ENODATA);
    EXPECT_EQ(status, platform_cpu_idle_one_sample);
    write_stat(c.second);
    ASSERT_EQ(platform_cpu_idle_collect(query), 0);
    EXPECT_EQ(platform_cpu_idle_read(query, &percent, &status), c.result);
    EXPECT_EQ(percent, c.percent);
    EXPECT_EQ(status, c.status);
    platform_cpu_idle_close(query);
  }
}

TEST_F(CpuIdleFiles, MissingFileFailsToOpenWithItsErrno) {
  platform_cpu_idle* query = nullptr;
  EXPECT_EQ(platform_cpu_idle_open(root().c_str(), &query), ENOENT);
  // A failed open leaves the pointer null, so there is no query to close.
  EXPECT_EQ(query, nullptr);
}

TEST_F(CpuIdleFiles, FileWithoutTheCpuLineRefusesTheCounter) {
  // The cpu0 line must not be taken for the total line, whose name is just cpu. Opening succeeds
  // because the file exists; its content is judged when the counter is added and again at the
  // collection.
  write_stat("cpu0 1 2 3 4\nintr 5\n");
  platform_cpu_idle* query = nullptr;
  ASSERT_EQ(platform_cpu_idle_open(root().c_str(), &query), 0);
  EXPECT_EQ(platform_cpu_idle_add_counter(query), EINVAL);
  EXPECT_EQ(platform_cpu_idle_collect(query), EINVAL);
  platform_cpu_idle_close(query);
}

TEST_F(CpuIdleFiles, FailedCollectionKeepsTheEarlierSamples) {
  write_stat("cpu  100 0 0 100 0 0 0 0\n");
  platform_cpu_idle* query = nullptr;
  ASSERT_EQ(platform_cpu_idle_open(root().c_str(), &query), 0);
  // No counter is added in this test; collecting and reading work without that step.
  ASSERT_EQ(platform_cpu_idle_collect(query), 0);
  write_stat("cpu  200 0 0 200 0 0 0 0\n");
  ASSERT_EQ(platform_cpu_idle_collect(query), 0);
  // The two good samples differ by 100 idle out of 200 in total, hence 50 below. If either failed
  // collection replaced or shifted a stored sample, the read would no longer give that share.
  write_stat("cpu  2");  // cut short
  EXPECT_EQ(platform_cpu_idle_collect(query), EINVAL);
  std::filesystem::remove(root_ / "proc/stat");
  EXPECT_EQ(platform_cpu_idle_collect(query), ENOENT);
  uint32_t percent = 0, status = 9;
  EXPECT_EQ(platform_cpu_idle_read(query, &percent, &status), 0);
  EXPECT_EQ(percent, 50u);
  EXPECT_EQ(status, platform_cpu_idle_valid);
  platform_cpu_idle_close(query);
}

TEST(CpuIdleScript, EachCollectionAfterTheFirstTakesTheNextValueAndTheLastRepeats) {
  platform_settings_set(platform_setting::cpu_idle, "25,25,2,7");
  platform_cpu_idle* query = nullptr;
  // The script wins over the root, which does not even exist.
  ASSERT_EQ(platform_cpu_idle_open("/nonexistent-root", &query), 0);
  ASSERT_EQ(platform_cpu_idle_add_counter(query), 0);
  // The first collection is just the starting sample and uses up no script value, so the first 25
  // belongs to the second collection.
  ASSERT_EQ(platform_cpu_idle_collect(query), 0);
  uint32_t percent = 0, status = 0;
  EXPECT_EQ(platform_cpu_idle_read(query, &percent, &status), ENODATA);
  EXPECT_EQ(status, platform_cpu_idle_one_sample);
  // Six collections over four values: the repeated 25 shows that the script moves on by position,
  // and the last two entries show the final 7 being held once the list has run out.
  const uint32_t expected[] = {25, 25, 2, 7, 7, 7};
  for (uint32_t value : expected) {
    ASSERT_EQ(platform_cpu_idle_collect(query), 0);
    EXPECT_EQ(platform_cpu_idle_read(query, &percent, &status), 0);
    EXPECT_EQ(percent, value);
  }
  platform_cpu_idle_close(query);
  platform_settings_set(platform_setting::cpu_idle, nullptr);
}

TEST(CpuIdleScript, MalformedScriptsAreRefused) {
  // A script is a list of whole percentages up to 100 with single commas between them. Empty
  // items, other separators, signs and spaces are refused. The text is checked at open, so a bad
  // script fails there and not at some later collection.
  for (const char* script : {"abc", "101", "1,,2", "5,", ",5", "5;6", "-1", "5 6"}) {
    SCOPED_TRACE(script);
    platform_settings_set(platform_setting::cpu_idle, script);
    platform_cpu_idle* query = nullptr;
    EXPECT_EQ(platform_cpu_idle_open(nullptr, &query), EINVAL);
    EXPECT_EQ(query, nullptr);
  }
  platform_settings_set(platform_setting::cpu_idle, nullptr);
}

// The machine's own file, read twice a second apart.
TEST(CpuIdleReal, TheRealFileGivesAShareBetween0And100) {
  platform_settings_set(platform_setting::cpu_idle, "");
  platform_cpu_idle* query = nullptr;
  ASSERT_EQ(platform_cpu_idle_open(nullptr, &query), 0);
  ASSERT_EQ(platform_cpu_idle_add_counter(query), 0);
  ASSERT_EQ(platform_cpu_idle_collect(query), 0);
  ::sleep(1);
  ASSERT_EQ(platform_cpu_idle_collect(query), 0);
  // Both start outside the expected results: a percentage left unwritten would stay at 1000 and
  // fail the bound.
  uint32_t percent = 1000, status = 9;
  ASSERT_EQ(platform_cpu_idle_read(query, &percent, &status), 0);
  EXPECT_EQ(status, platform_cpu_idle_valid);
  EXPECT_LE(percent, 100u);
  platform_cpu_idle_close(query);
  platform_settings_set(platform_setting::cpu_idle, nullptr);
}

}  // namespace
