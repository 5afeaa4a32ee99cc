// The configuration options dialog: the rate it proposes, the entries it selects from the
// record, and what OK stores, driven through the UI script's dialog rows on the headless
// backend; then the first start of the program writing the file the dialog's choices give.
#include "client/ui/config_dialog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "client/base/klav_config.h"
#include "platform/settings.h"
#include "platform/ui.h"
#include "shared/misc/log_output.h"
#include "tests/client/call/klav_service_stub.h"
#include "tests/client/client_home.h"
#include "tests/support/child_process.h"

namespace {

// Runs the dialog in-process with scripted rows in place of a user and compares the settings
// record before and after. Fake device, name and help callbacks replace the real sources, so list
// positions and names are fixed. A log sink collects lines into a shared vector, which the tests
// search for what the dialog reports only through the log. The fixture clears that vector and
// resets the script state around its tests, and a script must be set before the dialog runs. The
// last test starts the real program in a child process instead and reads the file it writes.
struct Line {
  int32_t level;
  std::string text;
};
// Guards lines. It is not recursive, so code holding it must not log: keep_line would block on the
// same mutex.
std::mutex lines_mutex;
std::vector<Line> lines;
int keep_line(void*, int32_t, int32_t level, int64_t, const char* text) {
  std::lock_guard lock(lines_mutex);
  lines.push_back({level, text});
  return 0;
}
// Matches a substring at exactly the given level, so prefixes in the text do not matter but a
// changed level fails the test.
bool logged(int32_t level, const std::string& text) {
  std::lock_guard lock(lines_mutex);
  for (const Line& line : lines)
    if (line.level == level && line.text.find(text) != std::string::npos) return true;
  return false;
}

// A name equal to this one is stored as an empty string, whether typed or merely left as shown.
constexpr const char* kDefaultName = "DefaultUser";
// Set by fake_help and put back to -1 in SetUp, so -1 means help was not asked for.
int32_t help_item = -1;

int32_t fake_audio_inputs(char (*names)[config_dialog_name_bytes], int32_t maximum) {
  const char* listed[] = {"Mic A", "Mic B"};
  int32_t count = 0;
  // Stops at the caller's limit: with a maximum of 1 only "Mic A" is written and 1 is returned.
  for (const char* name : listed)
    if (count < maximum) std::strcpy(names[count++], name);
  return count;
}
// More cameras than the list takes: only the first 16 are offered.
int32_t fake_cameras(char (*names)[config_dialog_name_bytes], int32_t maximum) {
  int32_t count = 0;
  // With a maximum of 16 this yields "Cam 0" to "Cam 15", so "Cam 19" can be configured but is not
  // in the list.
  for (; count < maximum && count < 20; ++count) std::snprintf(names[count], 32, "Cam %d", count);
  return count;
}
void fake_default_name(char* name) { std::strcpy(name, kDefaultName); }
int fake_help(int32_t item) {
  help_item = item;
  return 42;
}
constexpr config_dialog_sources kSources{fake_audio_inputs, fake_cameras, fake_default_name,
                                         fake_help};

class ConfigDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    klav_stub::install();
    // A static local's initializer runs once per process, so setting the suite up again does not
    // add the sink twice and duplicate the lines.
    static bool added = [] {
      log_output_add_sink(keep_line, nullptr, 0);
      return true;
    }();
    (void)added;
  }
  void SetUp() override {
    if (platform_window_backend() != platform_backend::headless)
      ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    ASSERT_GE(app_log_init_category(), 0);  // another suite of the program may have reset it
    // The rules are read once: a dialog of another suite may have read none already.
    platform_ui_script_reset();
    std::lock_guard lock(lines_mutex);
    lines.clear();
    help_item = -1;
  }
  void TearDown() override {
    platform_ui_script_reset();
    // Drops the last script so that a dialog opened by a later suite does not follow it.
    platform_settings_set(platform_setting::ui_script, nullptr);
  }
};

TEST_F(ConfigDialog, ProposedRateEntry) {
  struct Row {
    int32_t tx, rx;
    uint32_t entry;
  };
  // The larger of the two rates is rounded up to a step of 128000: 300000 gives entry 3 (384000),
  // and 128001 gives 2. A rate of zero or below on either side gives the last entry, 6, as does
  // anything above 768000. Entry 0 is Auto and is not proposed here.
  const Row rows[] = {
      {300000, 100000, 3}, {100000, 300000, 3}, {0, 0, 6},       {0, 128000, 6},
      {128000, 128000, 1}, {1, 1, 1},           {128001, 1, 2},  {768000, 640001, 6},
      {768001, 1, 6},      {INT32_MAX, 1, 6},   {-5, 200000, 6}, {512000, 384000, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.tx) + " " + std::to_string(row.rx));
    EXPECT_EQ(config_dialog_proposed_rate_entry(row.tx, row.rx), row.entry);
  }
}

struct Case {
  const char* name;
  // The record before.
  const char* display_name;
  int32_t tx, rx;
  config_tristate estimate;
  config_tristate widescreen;
  const char* audio_input;
  const char* video_input;
  // Rows without a press still end with the default button, hence result 1.
  const char* script;  // after "dialog 110: "; empty: no rule (the default button)
  int32_t result;
  // The proposed entry as logged, which is not always the one selected: when estimation is auto or
  // true, Auto is selected instead.
  uint32_t proposed;
  // The record after.
  const char* stored_name;
  int32_t stored_tx, stored_rx;
  config_tristate stored_estimate;
  config_tristate stored_widescreen;
  const char* stored_audio;
  const char* stored_video;
};
constexpr auto T = config_tristate_true;
constexpr auto F = config_tristate_false;
constexpr auto A = config_tristate_auto;
// A chosen rate entry n stores n times 128000 in both directions and turns estimation off, so
// entry 2 gives 256000. Auto stores 768000 with estimation on. In the device lists entry 0 is "Use
// default", which shifts the devices by one: entry 16 of the cameras is "Cam 15".
const Case kCases[] = {
    {"proposal selected without estimation", "", 300000, 100000, F, A, "", "", "press OK", 1,
     3, "", 384000, 384000, F, A, "", ""},
    {"proposal left for Auto with estimation", "", 300000, 100000, A, A, "", "", "press OK", 1,
     3, "", 768000, 768000, T, A, "", ""},
    {"rates of 0 propose the last", "", 0, 0, F, A, "", "", "", 1, 6, "", 768000, 768000, F, A,
     "", ""},
    {"Auto chosen", "", 256000, 256000, F, A, "", "", "select 1021 0; press OK", 1, 2, "",
     768000, 768000, T, A, "", ""},
    {"a rate chosen", "", 0, 0, T, A, "", "", "select 1021 2; press OK", 1, 6, "", 256000,
     256000, F, A, "", ""},
    {"the default name typed is stored empty", "Carol", 0, 0, A, A, "", "",
     "set 1005 DefaultUser; press OK", 1, 6, "", 768000, 768000, T, A, "", ""},
    {"the default name shown and kept is stored empty", "", 0, 0, A, A, "", "", "press OK", 1,
     6, "", 768000, 768000, T, A, "", ""},
    {"a typed name", "", 0, 0, A, A, "", "", "set 1005 Alice", 1, 6, "Alice", 768000, 768000,
     T, A, "", ""},
    {"an emptied name", "Carol", 0, 0, A, A, "", "", "set 1005 ", 1, 6, "", 768000, 768000, T,
     A, "", ""},
    {"configured devices selected and kept", "Carol", 0, 0, A, T, "Mic B", "Cam 3", "press OK",
     1, 6, "Carol", 768000, 768000, T, T, "Mic B", "Cam 3"},
    {"Use default stores no device", "", 0, 0, A, A, "Mic B", "Cam 3",
     "select 1003 0; select 1006 0; press OK", 1, 6, "", 768000, 768000, T, A, "", ""},
    {"devices chosen", "", 0, 0, A, A, "", "", "select 1003 1; select 1006 16", 1, 6, "",
     768000, 768000, T, A, "Mic A", "Cam 15"},
    {"a device no longer listed falls back to Use default", "", 0, 0, A, A, "Mic Z", "Cam 19",
     "", 1, 6, "", 768000, 768000, T, A, "", ""},
    {"aspects", "", 0, 0, A, A, "", "", "select 1004 2", 1, 6, "", 768000, 768000, T, T, "",
     ""},
    {"standard", "", 0, 0, A, T, "", "", "select 1004 1", 1, 6, "", 768000, 768000, T, F, "",
     ""},
    {"auto detect", "", 0, 0, A, F, "", "", "select 1004 0", 1, 6, "", 768000, 768000, T, A,
     "", ""},
    // Closing it otherwise changes nothing, whatever was chosen.
    {"cancel", "Carol", 300000, 100000, F, T, "Mic B", "", "set 1005 X; select 1021 0; select "
     "1004 0; select 1003 0; press Cancel", 2, 3, "Carol", 300000, 100000, F, T, "Mic B", ""},
};

TEST_F(ConfigDialog, OpensFromTheRecordAndOkStoresTheChoices) {
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    std::string script = row.script[0] ? std::string("dialog 110: ") + row.script : "";
    platform_ui_script_reset();
    platform_settings_set(platform_setting::ui_script, script.c_str());
    {
      // The inner scope releases the lock before the dialog runs, because keep_line needs it for
      // the lines logged meanwhile.
      std::lock_guard lock(lines_mutex);
      lines.clear();
    }
    config_settings settings;
    config_settings_init(&settings);
    std::strcpy(settings.display_name, row.display_name);
    settings.bitrate_tx = row.tx;
    settings.bitrate_rx = row.rx;
    settings.estimate_bandwidth = row.estimate;
    settings.widescreen_display = row.widescreen;
    std::strcpy(settings.audio_input, row.audio_input);
    std::strcpy(settings.video_input, row.video_input);
    // Copied after the row's values are filled in, as the reference for fields that must survive
    // the dialog.
    config_settings before = settings;

    EXPECT_EQ(config_dialog_run(nullptr, &settings, kSources), row.result);
    // The index is reported only through the log, so this also pins the wording and the error
    // level of that line.
    EXPECT_TRUE(logged(log_level_error, "Dovi default_idx=" + std::to_string(row.proposed)));
    EXPECT_STREQ(settings.display_name, row.stored_name);
    EXPECT_EQ(settings.bitrate_tx, row.stored_tx);
    EXPECT_EQ(settings.bitrate_rx, row.stored_rx);
    EXPECT_EQ(settings.estimate_bandwidth, row.stored_estimate);
    EXPECT_EQ(settings.widescreen_display, row.stored_widescreen);
    EXPECT_STREQ(settings.audio_input, row.stored_audio);
    EXPECT_STREQ(settings.video_input, row.stored_video);
    // Fields the dialog does not show stay as they were.
    EXPECT_EQ(settings.register_protocol, before.register_protocol);
    EXPECT_EQ(settings.num_connections, before.num_connections);
  }
}

TEST_F(ConfigDialog, HelpShowsTheContextHelpAndLeavesTheDialogOpen) {
  // Button 9 is Help. It does not end the dialog, so the rule goes on to its next action, and the
  // default button then closes it with result 1.
  platform_settings_set(platform_setting::ui_script, "dialog 110: press 9; select 1021 1");
  config_settings settings;
  config_settings_init(&settings);
  EXPECT_EQ(config_dialog_run(nullptr, &settings, kSources), 1);
  EXPECT_EQ(help_item, 10);
  // 42 is what fake_help returned, which shows that the callback's result reaches the log.
  EXPECT_TRUE(logged(log_level_info, "Show Help returned 42"));
  EXPECT_EQ(settings.bitrate_tx, 128000);  // the later choice was still made
}

// The program's first start, no klav.conf: the dialog's choices are written in the
// configuration file's own format.
TEST(ConfigDialogStart, FirstStartWritesTheChosenRecord) {
  ClientHome home;
  // The script goes through the child's environment, since settings made in this process would not
  // reach it.
  ChildProcess child(home.command(
      {"-no-conference"}, {"TB_UI_SCRIPT=dialog 110: set 1005 Bob; select 1021 3; press OK"}));
  std::string output = child.read_all();
  ASSERT_EQ(child.wait(), 0) << output;
  std::ifstream file(home.config_path(), std::ios::binary);
  std::string written(std::istreambuf_iterator<char>(file), {});
  // Entry 3 is 3 x 128000 = 384000, and picking a fixed rate writes estimation as false. No device
  // was chosen, so no device lines appear.
  EXPECT_EQ(written,
            "display_name = Bob\nregister_protocol = true\nbitrate_tx = 384000\n"
            "bitrate_rx = 384000\nestimate_bandwidth = false\n\n");
}

}  // namespace
