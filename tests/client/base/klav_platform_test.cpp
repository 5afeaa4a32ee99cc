// The platform settings: wide-screen detection and window placement on the headless desktop,
// the default display name, the system generation, and the kwe: scheme's registration,
// judged by the desktop's own tools: desktop-file-validate, xdg-mime and gio; and the
// registration as the client's start-up makes it, beside another program's or through a
// symbolic link.
#include "client/base/klav_platform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/base/klav_log.h"
#include "platform/settings.h"
#include "platform/window.h"
#include "shared/misc/log_output.h"
#include "tests/client/client_home.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/runtime_start.h"
#include "tests/support/scoped_variable.h"

namespace {

namespace fs = std::filesystem;

// Bytes are taken over as they stand, with no line-end conversion, so the comparisons made with
// this text hold byte for byte.
std::string read_text(const fs::path& path) {
  std::vector<uint8_t> bytes = oracle_read_file(path.string());
  return std::string(bytes.begin(), bytes.end());
}

// The parent folders are made first because the tests write to places such as data/applications,
// which do not exist yet in a fresh scratch folder.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  oracle_write_file(path.string(), std::vector<uint8_t>(text.begin(), text.end()));
}

// The shell's own lookup answers with exit code 0 when it finds the command. The name is pasted
// into the shell text unquoted, so callers must pass a plain tool name.
bool tool_present(const char* name) {
  return oracle_tool_run({"sh", "-c", std::string("command -v ") + name}, nullptr) == 0;
}

// Fixture for tests that change state outside themselves: the headless desktop's layout, two
// platform settings and the source of the user's name. Each test starts with an empty log capture,
// and lines() reads back what the tested calls logged.
class KlavPlatformTest : public ::testing::Test {
 protected:
  // The capture is cleared last, so that lines logged while the runtime starts and the category is
  // set up do not count as the test's own.
  void SetUp() override {
    runtime_start_for_tests();
    LogCapture::instance();
    app_log_init_category();
    LogCapture::instance().clear();
  }
  // The layout, the settings and the user source outlive the fixture object. Without these resets
  // the next test would run on this one's desktop or under its made-up user.
  void TearDown() override {
    platform_window_headless_set_layout(nullptr, 0, nullptr, 0);
    platform_settings_set(platform_setting::desktop, nullptr);
    platform_settings_set(platform_setting::os_generation, nullptr);
    default_display_name_set_user_source(nullptr);
  }

  // One monitor of `rectangle`, or none when `monitor_count` is 0.
  static void use_desktop(platform_rect rectangle, int32_t monitor_count = 1) {
    // A refused selection is accepted as long as the headless backend is the one already in force.
    // In a helper, a failing ASSERT leaves only the helper; the test that called it goes on.
    ASSERT_TRUE(platform_window_use_backend(platform_backend::headless) ||
                platform_window_backend() == platform_backend::headless);
    platform_display_device device{"DISPLAY1", true, true, false};
    platform_monitor monitor{rectangle, "DISPLAY1"};
    // The monitor's address is passed even for a count of 0; the count alone decides, which gives
    // a desktop with a display device but no monitor.
    platform_window_headless_set_layout(&device, 1, &monitor, monitor_count);
  }

  // The application's lines at Info or more severe, in order.
  std::vector<std::string> lines() {
    // Smaller level numbers are more severe, so the test "at most Info" keeps errors and drops
    // trace lines. The level's name is put in front, which lets one string check both severity and
    // text, as in "Info: Resolution detected as ...".
    std::vector<std::string> found;
    for (const LogCapture::Line& line : LogCapture::instance().lines())
      if (line.category == app_log_category() && line.level <= log_level_info)
        found.push_back(std::string(log_output_level_name(line.level)) + ": " + line.text);
    return found;
  }
};

// One desktop and the verdict expected for it.
struct WidescreenCase {
  int32_t width, height;
  // 0 stands for a desktop whose size cannot be found out; the width and height are then of no
  // account.
  int32_t monitor_count;
  const char* desktop_setting;  // non-null: the default layout from TB_DESKTOP
  bool wide;
  // The one line the detection must log, with its level's name in front.
  const char* line;
};

// The rows close in on the threshold: 1556x1000 (1.556) is still not wide and 1557x1000 (1.557)
// is. The last two have no usable ratio, a height of 0 and no monitor at all; both must log an
// error and fall back to wide.
const WidescreenCase widescreen_cases[] = {
    {1920, 1080, 1, nullptr, true, "Info: Resolution detected as 1920x1080: using widescreen mode"},
    {1680, 1050, 1, nullptr, true, "Info: Resolution detected as 1680x1050: using widescreen mode"},
    {1280, 1024, 1, nullptr, false,
     "Info: Resolution detected as 1280x1024: using non-widescreen mode"},
    {1024, 768, 1, nullptr, false, "Info: Resolution detected as 1024x768: using non-widescreen mode"},
    // 1.5556 lies just above 14 / 9 and below the threshold.
    {1400, 900, 1, nullptr, false, "Info: Resolution detected as 1400x900: using non-widescreen mode"},
    {1400, 900, 1, "1400x900", false,
     "Info: Resolution detected as 1400x900: using non-widescreen mode"},
    {1557, 1000, 1, nullptr, true, "Info: Resolution detected as 1557x1000: using widescreen mode"},
    {1556, 1000, 1, nullptr, false,
     "Info: Resolution detected as 1556x1000: using non-widescreen mode"},
    {1920, 0, 1, nullptr, true,
     "Error: Invalid window resolution parameters - aspect ratio defaulting to widescreen"},
    {0, 0, 0, nullptr, true,
     "Error: Unable to get window resolution - aspect ratio defaulting to widescreen"},
};

TEST_F(KlavPlatformTest, DetectsWidescreenFromTheDesktop) {
  for (const WidescreenCase& row : widescreen_cases) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    use_desktop({0, 0, row.width, row.height}, row.monitor_count);
    // The null layout takes away the one use_desktop has just set, so that the size comes from the
    // setting. The setting stays in force for the later rows, but their explicit layout goes
    // before it.
    if (row.desktop_setting != nullptr) {
      platform_settings_set(platform_setting::desktop, row.desktop_setting);
      platform_window_headless_set_layout(nullptr, 0, nullptr, 0);
    }
    // Cleared for each row, because lines() is compared with exactly one expected line: a leftover
    // or a second line fails the row.
    LogCapture::instance().clear();
    EXPECT_EQ(detect_widescreen(), row.wide);
    EXPECT_EQ(lines(), std::vector<std::string>{row.line});
  }
}

// A desktop given by its edges, a window size and the top-left corner expected for it.
struct CentreCase {
  platform_rect desktop;
  int32_t width, height;
  platform_point expected;
};

// The halves of the desktop and of the window are taken separately. In the second row the desktop
// is 768 high and the window 201: 50 + 384 - 100 = 334, whereas half of the difference, 567 / 2 =
// 283, would give 333. Centring does not clamp: the last row's corner lies off the desktop, 320 -
// 500 = -180 across and 240 - 500 = -260 down.
TEST_F(KlavPlatformTest, CentresOnTheDesktop) {
  const CentreCase cases[] = {
      {{0, 0, 1024, 768}, 200, 100, {412, 334}},
      {{100, 50, 1125, 818}, 301, 201, {462, 334}},   // odd sizes: halves cut toward zero
      {{-1024, 0, 0, 768}, 100, 100, {-562, 334}},    // a desktop left of the origin
      {{0, 0, 1000, 800}, -3, -1, {501, 400}},        // -3 / 2 is -1, not -2
      {{0, 0, 640, 480}, 1000, 1000, {-180, -260}},   // larger than the desktop
  };
  for (const CentreCase& row : cases) {
    use_desktop(row.desktop);
    platform_point point = centred_position(row.width, row.height);
    EXPECT_EQ(point.x, row.expected.x) << row.width << "x" << row.height;
    EXPECT_EQ(point.y, row.expected.y) << row.width << "x" << row.height;
  }
}

// A wished top-left corner, the window's size, the area it should stay in and the corner it ends
// up with.
struct WorkAreaCase {
  platform_point wanted;
  int32_t width, height;
  platform_rect work_area;
  platform_point expected;
};

// The right and bottom edges pull the window back first, then the left and top edges have the last
// word. In the third row 1280 - 816 = 464 and 1024 - 694 = 330. In the fifth, 1280 - 1400 = -120
// would hide the left side, so the area's own corner (0, 24) wins. The limits are the area's edges
// and not 0, which is why -900 stays in the last row.
TEST_F(KlavPlatformTest, KeepsAPositionInsideTheWorkArea) {
  const WorkAreaCase cases[] = {
      {{100, 50}, 816, 694, {0, 0, 1280, 1024}, {100, 50}},      // inside: unchanged
      {{-408, -347}, 816, 694, {0, 0, 0, 0}, {0, 0}},           // the screen's size unknown
      {{900, 500}, 816, 694, {0, 0, 1280, 1024}, {464, 330}},   // past the right and bottom
      {{-20, -5}, 816, 694, {0, 24, 1280, 1000}, {0, 24}},      // above a panel, left of it
      {{30, 40}, 1400, 1100, {0, 24, 1280, 1024}, {0, 24}},     // larger: its top-left shows
      {{-900, 10}, 300, 200, {-1024, 0, 0, 768}, {-900, 10}},   // a monitor left of the origin
  };
  for (const WorkAreaCase& row : cases) {
    platform_point point = position_in_work_area(row.wanted, row.width, row.height, row.work_area);
    EXPECT_EQ(point.x, row.expected.x) << row.wanted.x << "," << row.wanted.y;
    EXPECT_EQ(point.y, row.expected.y) << row.wanted.x << "," << row.wanted.y;
  }
}

// With no monitor known the desktop is empty, and centring alone would put the main window
// three quarters off the screen (one start in eight on X11 once did): it starts inside.
TEST_F(KlavPlatformTest, TheMainWindowStartsOnTheScreenWhateverItsSize) {
  // An empty desktop has its middle at 0, so centring gives -816 / 2 = -408 and -694 / 2 = -347;
  // the start position brings both back to 0.
  use_desktop({0, 0, 0, 0}, 0);
  platform_point centred = centred_position(816, 694);
  EXPECT_EQ(centred.x, -408);
  EXPECT_EQ(centred.y, -347);
  platform_point start = main_window_start_position(816, 694);
  EXPECT_EQ(start.x, 0);
  EXPECT_EQ(start.y, 0);
  // With a monitor the centred place already fits and is kept: 640 - 408 = 232 and 512 - 347 =
  // 165.
  use_desktop({0, 0, 1280, 1024});
  start = main_window_start_position(816, 694);
  EXPECT_EQ(start.x, 232);
  EXPECT_EQ(start.y, 165);
  // The work area is made shorter than the window while the monitor stays 1024 high. The wished
  // top is still 165, but 600 - 694 is negative, so the area's top edge, 0, decides; the 232
  // across still fits.
  platform_rect panel{0, 0, 1280, 600};
  platform_window_headless_set_work_area(&panel);
  start = main_window_start_position(816, 694);
  // Taken back before the checks, since the fixture's TearDown does not name the work area among
  // the things it resets.
  platform_window_headless_set_work_area(nullptr);
  EXPECT_EQ(start.x, 232);
  EXPECT_EQ(start.y, 0);  // taller than the work area: its top shows
}

TEST_F(KlavPlatformTest, PlacesWindowsKeepingTheirSize) {
  // The window made below is 200x100 at an odd place. Both moves must keep that size, so all four
  // edges are checked: centred, 512 - 100 = 412 and 384 - 50 = 334; in the corner, 1024 - 200 =
  // 824 and 768 - 100 = 668.
  use_desktop({0, 0, 1024, 768});
  platform_window* window =
      platform_window_create(platform_window_kind::top_level, nullptr, {5, 7, 205, 107}, "dialog");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(centre_window(window));
  platform_rect centred = platform_window_rectangle(window);
  EXPECT_EQ(centred.left, 412);
  EXPECT_EQ(centred.top, 334);
  EXPECT_EQ(centred.right, 612);
  EXPECT_EQ(centred.bottom, 434);
  ASSERT_TRUE(place_window_bottom_right(window));
  platform_rect corner = platform_window_rectangle(window);
  EXPECT_EQ(corner.left, 824);
  EXPECT_EQ(corner.top, 668);
  EXPECT_EQ(corner.right, 1024);
  EXPECT_EQ(corner.bottom, 768);
  platform_window_destroy(window);
}

// A window manager's frame (1 pixel at the sides and bottom, a 20-pixel title) is counted: the
// whole window lies at the bottom right, the window's own area inside the frame.
TEST_F(KlavPlatformTest, PlacesTheWholeFramedWindowAtTheBottomRight) {
  // The window's own area is 260x60. Its right and bottom edges stop one pixel short of the
  // desktop's 1280 and 1024, which leaves room for the frame. The title's 20 pixels lie above the
  // window and do not enter the sum.
  use_desktop({0, 0, 1280, 1024});
  platform_window* window =
      platform_window_create(platform_window_kind::top_level, nullptr, {5, 7, 265, 67}, "dialog");
  ASSERT_NE(window, nullptr);
  platform_window_headless_set_frame_extents({1, 20, 1, 1});
  EXPECT_TRUE(place_window_bottom_right(window));
  // The extents belong to the backend and not to this window, so they are set back at once; the
  // rectangle read next is the window's own area, without a frame.
  platform_window_headless_set_frame_extents({0, 0, 0, 0});
  const platform_rect corner = platform_window_rectangle(window);
  EXPECT_EQ(corner.left, 1280 - 1 - 260);
  EXPECT_EQ(corner.top, 1024 - 1 - 60);
  EXPECT_EQ(corner.right, 1279);
  EXPECT_EQ(corner.bottom, 1023);
  // The same sum without a window. The four frame sides all differ (left 2, top 22, right 3,
  // bottom 4), so that taking the wrong side would show: the right answer is 761 across and 704
  // down.
  const platform_point moved =
      framed_bottom_right_position({0, 24, 1024, 768}, 260, 60, {2, 22, 3, 4});
  EXPECT_EQ(moved.x, 1024 - 3 - 260);
  EXPECT_EQ(moved.y, 768 - 4 - 60);
  platform_window_destroy(window);
}

TEST_F(KlavPlatformTest, ReportsTheSystemGeneration) {
  // The setting is changed between calls and each call must follow it, so the answer may not be
  // remembered from the first one. Unset means 6.
  const struct {
    const char* setting;
    int32_t expected;
  } cases[] = {{nullptr, 6}, {"6", 6}, {"5", 5}};
  for (const auto& row : cases) {
    platform_settings_set(platform_setting::os_generation, row.setting);
    EXPECT_EQ(windows_major_version(), row.expected) << (row.setting ? row.setting : "unset");
  }
}

// --- The default display name ---

const char* fake_user = nullptr;
// Stands in for the system's user lookup. It keeps the same contract the display name relies on:
// false when there is no user or when the name and its terminator do not fit.
bool fake_user_source(char* name, size_t size) {
  if (fake_user == nullptr || std::strlen(fake_user) + 1 > size) return false;
  // The length test above bounds this copy. An empty name passes it and is reported as a success,
  // which is how the empty-user row reaches the caller.
  std::strcpy(name, fake_user);
  return true;
}

// The host name as the system gives it, or empty when it would not fit 16 bytes.
std::string short_host_name() {
  // A failing call gives an empty name, the same as a host name that is too long; a long one is
  // dropped whole and never cut.
  utsname names{};
  if (uname(&names) != 0) return "";
  std::string host = names.nodename;
  return host.size() <= 15 ? host : "";
}

// The user's name is used only if it fits whole and is not empty. At 16 characters it is not
// shortened to 15 but gives way to the host name.
TEST_F(KlavPlatformTest, DefaultDisplayNameIsTheUserElseTheHost) {
  const std::string host = short_host_name();
  const struct {
    const char* user;  // null: the source fails
    std::string expected;
  } cases[] = {
      {"abcdefghijklmno", "abcdefghijklmno"},  // 15 characters fit
      {"abcdefghijklmnop", host},              // 16 do not
      {"", host},
      {nullptr, host},
      {"ann", "ann"},
  };
  default_display_name_set_user_source(fake_user_source);
  for (const auto& row : cases) {
    // The source is a plain function with no argument for the test's data, so the row's user
    // reaches it through this variable, which must be set before the call.
    fake_user = row.user;
    char name[display_name_bytes];
    // The buffer starts full of a letter, so a call that writes nothing cannot pass for one that
    // gave an empty name, which is a valid result where the host name is too long.
    std::memset(name, 'z', sizeof name);
    default_display_name(name);
    EXPECT_EQ(std::string(name), row.expected) << (row.user ? row.user : "(no user)");
  }
}

// The real source is compared with what the id tool says of the same user. A name over 15
// characters must give the host name here too, so the test also holds on machines with long user
// names.
TEST_F(KlavPlatformTest, DefaultDisplayNameFromThePasswordDatabase) {
  std::string output;
  ASSERT_EQ(oracle_tool_run({"id", "-un"}, &output), 0);
  std::vector<std::string> user = oracle_output_lines(output);
  ASSERT_EQ(user.size(), 1u);
  default_display_name_set_user_source(nullptr);
  char name[display_name_bytes];
  default_display_name(name);
  EXPECT_EQ(std::string(name), user[0].size() <= 15 ? user[0] : short_host_name());
}

TEST_F(KlavPlatformTest, ProgramFilePathIsThisProgram) {
  char path[512];
  ASSERT_TRUE(program_file_path(path, sizeof path));
  EXPECT_EQ(fs::path(path), fs::read_symlink("/proc/self/exe"));
  // Too small for the path: the call must fail and leave an empty string, not the path's first
  // three characters, which could be mistaken for a real path.
  char small[4];
  EXPECT_FALSE(program_file_path(small, sizeof small));
  EXPECT_STREQ(small, "");
}

// --- The kwe: scheme ---

class KlavSchemeTest : public KlavPlatformTest {
 protected:
  // The base set-up runs first. The scratch folder is then required, since with an empty path the
  // folders below would be resolved from the file system's root.
  void SetUp() override {
    KlavPlatformTest::SetUp();
    ASSERT_FALSE(scratch_.path().empty());
  }

  fs::path root() const { return scratch_.path(); }
  fs::path mimeapps() const { return root() / "config/mimeapps.list"; }
  // The name of this file is also the value that mimeapps.list holds for the scheme; the two must
  // agree for the desktop to find the program.
  fs::path desktop_file() const { return root() / "data/applications/tallowbridge-kwe.desktop"; }

  // A desktop tool run with only this test's folders in its environment: no desktop
  // session, no session bus, and the system's data folders left out.
  int run_tool(std::vector<std::string> arguments, std::string* output) {
    // Starting from an empty environment keeps the session's variables out, so PATH has to be
    // given again. The data folders of the system are pointed at a folder that is not made here,
    // lest a handler installed on the machine answer instead.
    std::vector<std::string> command = {
        "env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + (root() / "home").string(),
        "XDG_CONFIG_HOME=" + (root() / "config").string(),
        "XDG_DATA_HOME=" + (root() / "data").string(),
        "XDG_DATA_DIRS=" + (root() / "no-system-data").string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return oracle_tool_run(command, output);
  }

  // desktop-file-validate's verdict: empty when the file is valid and draws no remark.
  std::string validation_remarks() {
    // A failing exit code is folded into the text, so one comparison with the empty string catches
    // both an invalid file and a valid one with warnings.
    std::string output;
    int code = run_tool({"desktop-file-validate", desktop_file().string()}, &output);
    return code == 0 ? output : "exit " + std::to_string(code) + ": " + output;
  }

  // Must stay above the three variables: members are built in the order they are declared and
  // these take their values from its path. They are also destroyed in reverse, so the variables go
  // before the folder they point to.
  scratch_directory scratch_;
  ScopedVariable home_{"HOME", (scratch_.path() + "/home").c_str()};
  ScopedVariable config_{"XDG_CONFIG_HOME", (scratch_.path() + "/config").c_str()};
  ScopedVariable data_{"XDG_DATA_HOME", (scratch_.path() + "/data").c_str()};
};

TEST_F(KlavSchemeTest, RegistersADesktopFileTheDesktopAccepts) {
  if (!tool_present("desktop-file-validate") || !tool_present("xdg-mime"))
    GTEST_SKIP() << "desktop-file-validate or xdg-mime missing (scripts/install-deps)";
  // In an empty scratch folder nothing is registered. This also shows that the lookup follows the
  // variables set by the fixture and not the real user's files.
  EXPECT_FALSE(url_scheme_is_registered());
  ASSERT_TRUE(url_scheme_register("/opt/tallowbridge/bin/klav"));
  EXPECT_TRUE(url_scheme_is_registered());
  EXPECT_EQ(read_text(desktop_file()),
            "[Desktop Entry]\nType=Application\nName=Tallowbridge\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/kwe;\nExec=\"/opt/tallowbridge/bin/klav\" %u\n");
  EXPECT_EQ(read_text(mimeapps()),
            "[Default Applications]\nx-scheme-handler/kwe=tallowbridge-kwe.desktop\n");
  EXPECT_EQ(validation_remarks(), "");
  std::string output;
  // An independent reader has to come to the same handler from the two files just written.
  ASSERT_EQ(run_tool({"xdg-mime", "query", "default", "x-scheme-handler/kwe"}, &output), 0);
  EXPECT_EQ(output, "tallowbridge-kwe.desktop\n");
}

TEST_F(KlavSchemeTest, EscapesTheProgramPath) {
  if (!tool_present("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate missing";
  // Two levels of escaping lie on top of each other. Inside the quotes a quote, dollar, backtick
  // or backslash gets a backslash; then the file format doubles every backslash. So a quote ends
  // up behind two backslashes, and one backslash in the path becomes four. A percent sign is
  // doubled instead, as it would otherwise start a field code like the %u at the end.
  const struct {
    const char* path;
    const char* exec_line;
  } cases[] = {
      {"/opt/a b/klav", "Exec=\"/opt/a b/klav\" %u"},
      {"/opt/q\"d", "Exec=\"/opt/q\\\\\"d\" %u"},
      {"/opt/$HOME", "Exec=\"/opt/\\\\$HOME\" %u"},
      {"/opt/`x`", "Exec=\"/opt/\\\\`x\\\\`\" %u"},
      {"/opt/back\\slash", "Exec=\"/opt/back\\\\\\\\slash\" %u"},
      {"/opt/100%/klav", "Exec=\"/opt/100%%/klav\" %u"},
      {"/opt/%u", "Exec=\"/opt/%%u\" %u"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.path);
    ASSERT_TRUE(url_scheme_register(row.path));
    std::string text = read_text(desktop_file());
    // The line ends on both sides make this a match of the whole line, so extra text before or
    // after the command would fail it.
    EXPECT_NE(text.find(std::string("\n") + row.exec_line + "\n"), std::string::npos) << text;
    EXPECT_EQ(validation_remarks(), "");
  }
}

// The whole way from a link to the program: gio finds the handler through mimeapps.list and
// the desktop file, undoes both escape levels and starts the program with the link. No '%'
// in the path: GLib looks for the program named by Exec before it turns "%%" back into '%',
// so it finds no such program and offers no handler at all (the file itself is valid).
TEST_F(KlavSchemeTest, GioOpensTheLinkWithTheProgram) {
  if (!tool_present("gio")) GTEST_SKIP() << "gio missing (libglib2.0-bin)";
  // The folder's name holds a space and each character that needs a backslash inside quotes, so
  // both levels of escaping have to be undone correctly for the program to be found.
  const fs::path folder = root() / "bin/a \"q$x`b\\c";
  const fs::path program = folder / "kwe handler.sh";
  const fs::path received = root() / "received";
  fs::create_directories(folder);
  // The script writes its argument count and arguments to a side file and then renames it. The
  // wait below looks only for the final name, so it cannot read a half-written file.
  write_text(program, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + received.string() + ".part'\n"
                      "mv '" + received.string() + ".part' '" + received.string() + "'\n");
  // Without the execute right the handler could not be started.
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(url_scheme_register(program.c_str()));
  std::string output;
  ASSERT_EQ(run_tool({"gio", "open", "kwe:demo@127.0.0.1"}, &output), 0) << output;
  // gio starts the program and returns; the deadline only catches a program never started.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(received) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The count of 1 shows that the link arrived as a single argument and that nothing of the
  // program's path was split off into others.
  EXPECT_EQ(read_text(received), "1\nkwe:demo@127.0.0.1\n");
}

// The state of the two files before the question is asked, and the answer expected.
struct RegisteredCase {
  const char* name;
  const char* mimeapps;      // null: no file
  const char* desktop_file;  // null: no file
  bool registered;
};

const char* const our_entry = "[Default Applications]\nx-scheme-handler/kwe=tallowbridge-kwe.desktop\n";
// The program named here does not exist. Being registered depends on an Exec line being there, not
// on where it points.
const char* const with_exec = "[Desktop Entry]\nType=Application\nExec=\"/other/klav\" %u\n";

// Our own entry counts only together with a desktop file that has Exec in its main group; an Exec
// in an action's group is not enough. A different handler counts by its entry alone, with no
// desktop file looked for. Only the default group is asked, and spaces around the equals sign or
// further handlers in the list do no harm.
const RegisteredCase registered_cases[] = {
    {"neither file", nullptr, nullptr, false},
    {"both", our_entry, with_exec, true},
    {"no desktop file", our_entry, nullptr, false},
    {"no mimeapps.list", nullptr, with_exec, false},
    {"desktop file without Exec", our_entry, "[Desktop Entry]\nType=Application\n", false},
    {"Exec only in an action", our_entry,
     "[Desktop Entry]\nType=Application\n[Desktop Action new]\nExec=klav\n", false},
    // Another program's registration counts: start-up leaves it as it is.
    {"another handler is the default",
     "[Default Applications]\nx-scheme-handler/kwe=other.desktop\n", nullptr, true},
    {"ours first in a list",
     "[Default Applications]\nx-scheme-handler/kwe = tallowbridge-kwe.desktop;other.desktop;\n",
     with_exec, true},
    {"entry in another group only",
     "[Added Associations]\nx-scheme-handler/kwe=tallowbridge-kwe.desktop;\n", with_exec, false},
};

TEST_F(KlavSchemeTest, RegisteredNeedsTheEntryAndAnExecLine) {
  for (const RegisteredCase& row : registered_cases) {
    SCOPED_TRACE(row.name);
    // Both files go before each row, since a null in the table means that the file is missing;
    // removing one that is not there is no error.
    fs::remove(mimeapps());
    fs::remove(desktop_file());
    if (row.mimeapps != nullptr) write_text(mimeapps(), row.mimeapps);
    if (row.desktop_file != nullptr) write_text(desktop_file(), row.desktop_file);
    EXPECT_EQ(url_scheme_is_registered(), row.registered);
  }
}

TEST_F(KlavSchemeTest, RegisteredForAnotherPathIsLeftAlone) {
  ASSERT_TRUE(url_scheme_register("/other/klav"));
  const std::string entry = read_text(mimeapps()), desktop = read_text(desktop_file());
  // The times are kept as well as the texts, because a rewrite with the same bytes would leave the
  // texts equal.
  const auto entry_time = fs::last_write_time(mimeapps());
  const auto desktop_time = fs::last_write_time(desktop_file());
  EXPECT_TRUE(url_scheme_ensure_registered());
  EXPECT_EQ(read_text(mimeapps()), entry);
  EXPECT_EQ(read_text(desktop_file()), desktop);
  EXPECT_EQ(fs::last_write_time(mimeapps()), entry_time);
  EXPECT_EQ(fs::last_write_time(desktop_file()), desktop_time);
}

TEST_F(KlavSchemeTest, EntryWithoutExecRewritesBoth) {
  // Our entry without a usable desktop file counts as not registered, so start-up writes again.
  // The entry is replaced where it stands, not added a second time, and the line after it stays.
  write_text(mimeapps(), "[Default Applications]\nx-scheme-handler/kwe=tallowbridge-kwe.desktop\n"
                         "text/html=firefox.desktop\n");
  write_text(desktop_file(), "[Desktop Entry]\nType=Application\nName=Old\n");
  ASSERT_FALSE(url_scheme_is_registered());
  ASSERT_TRUE(url_scheme_ensure_registered());
  EXPECT_TRUE(url_scheme_is_registered());
  // Unlike the direct registration, which is given a path, this one takes the path of the running
  // program, here the test itself.
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(read_text(desktop_file()).find("\nExec=\"" + program + "\" %u\n"), std::string::npos);
  EXPECT_EQ(read_text(mimeapps()), "[Default Applications]\n"
                                   "x-scheme-handler/kwe=tallowbridge-kwe.desktop\n"
                                   "text/html=firefox.desktop\n");
}

TEST_F(KlavSchemeTest, RefusesAPathLongerThan506Characters) {
  // Components of at most 100 characters, so that only the total length matters.
  auto path_of = [](size_t length) {
    // Each turn adds a slash and up to 99 letters. For 507, five turns give 500 characters and the
    // sixth adds a slash and 6 letters.
    std::string path;
    while (path.size() < length) path += "/" + std::string(std::min<size_t>(99, length - path.size() - 1), 'p');
    return path;
  };
  const std::string too_long = path_of(507), longest = path_of(506);
  ASSERT_EQ(too_long.size(), 507u);
  ASSERT_EQ(longest.size(), 506u);
  // Something is put in the file beforehand, so that the checks after the refusal can tell an
  // untouched file from a rewritten one. The data folder must not appear either: the length is
  // judged before anything is written.
  write_text(mimeapps(), "[Added Associations]\n");
  EXPECT_FALSE(url_scheme_register(too_long.c_str()));
  EXPECT_EQ(read_text(mimeapps()), "[Added Associations]\n");
  EXPECT_FALSE(fs::exists(root() / "data"));
  // One character less is accepted, which fixes the limit from both sides.
  ASSERT_TRUE(url_scheme_register(longest.c_str()));
  EXPECT_NE(read_text(desktop_file()).find(longest), std::string::npos);
}

TEST_F(KlavSchemeTest, KeepsTheOtherLinesOfMimeappsList) {
  // Each row gives the whole file before and after, so a lost comment, blank line or foreign entry
  // shows. A new entry goes right after the group's last entry, ahead of the blank line that parts
  // it from the next group. Where the group is missing, an unfinished last line is ended first,
  // and a blank line parts the new group from it.
  const struct {
    const char* name;
    const char* before;
    const char* after;
  } cases[] = {
      {"our entry replaces another handler's",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/kwe=old.desktop\n"
       "\n[Added Associations]\nimage/png=gimp.desktop;\n",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop\n"
       "x-scheme-handler/kwe=tallowbridge-kwe.desktop\n\n[Added Associations]\nimage/png=gimp.desktop;\n"},
      {"added at the end of the group",
       "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nimage/png=gimp.desktop;\n",
       "[Default Applications]\ntext/html=firefox.desktop\n"
       "x-scheme-handler/kwe=tallowbridge-kwe.desktop\n\n[Added Associations]\nimage/png=gimp.desktop;\n"},
      {"an empty group",
       "[Default Applications]\n[Added Associations]\n",
       "[Default Applications]\nx-scheme-handler/kwe=tallowbridge-kwe.desktop\n[Added Associations]\n"},
      {"the group appended",
       "[Added Associations]\nimage/png=gimp.desktop;",
       "[Added Associations]\nimage/png=gimp.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/kwe=tallowbridge-kwe.desktop\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    write_text(mimeapps(), row.before);
    ASSERT_TRUE(url_scheme_register("/opt/klav"));
    EXPECT_EQ(read_text(mimeapps()), row.after);
    EXPECT_TRUE(url_scheme_is_registered());
  }
}

// The registration as a start of the client makes it (register_protocol = true), judged by
// xdg-mime in the client's own folders.
class SchemeAtStartUp : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test's body from running at all, so the tests below need no check of
  // their own.
  void SetUp() override {
    if (!tool_present("xdg-mime")) GTEST_SKIP() << "xdg-mime missing (scripts/install-deps)";
  }
  fs::path config() const { return home_.root() / "config"; }
  fs::path data() const { return home_.root() / "data"; }
  fs::path mimeapps() const { return config() / "mimeapps.list"; }

  std::string start_client() {
    // The output is read to its end before the exit code is asked for; a child whose output nobody
    // takes could block on it and never finish.
    ChildProcess child(home_.command({"-close1"}));
    std::string output = child.read_all();
    EXPECT_EQ(child.wait(), 0) << output;
    return output;
  }
  std::string default_handler() {
    std::string output;
    // The same closed environment as the scheme tests above use, but pointed at the folders the
    // started client itself writes to.
    EXPECT_EQ(oracle_tool_run({"env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin",
                               "HOME=" + (home_.root() / "home").string(),
                               "XDG_CONFIG_HOME=" + config().string(),
                               "XDG_DATA_HOME=" + data().string(),
                               "XDG_DATA_DIRS=" + (home_.root() / "no-system-data").string(),
                               "xdg-mime", "query", "default", "x-scheme-handler/kwe"},
                              &output),
              0);
    return output;
  }

  ClientHome home_{"register_protocol = true\n"};
};

// Another program's handler is the user's: the file stays byte for byte, and so does what
// the desktop opens kwe: links with.
TEST_F(SchemeAtStartUp, another_programs_handler_is_left_as_it_is) {
  // The other handler needs a desktop file that names the scheme, so that xdg-mime has a real
  // program to report.
  write_text(data() / "applications/other.desktop",
             "[Desktop Entry]\nType=Application\nName=Other\nExec=other %u\n"
             "MimeType=x-scheme-handler/kwe;\n");
  const std::string before = "# mine\n[Default Applications]\nx-scheme-handler/kwe=other.desktop\n"
                             "text/html=firefox.desktop\n";
  write_text(mimeapps(), before);
  // Checks the starting point: if the desktop did not already choose the other handler, finding it
  // unchanged after the start would prove nothing.
  ASSERT_EQ(default_handler(), "other.desktop\n");
  std::string output = start_client();
  // The client has to say whose registration it found and still count the registration as done,
  // which the next check looks for.
  EXPECT_NE(output.find("KLAV: x-scheme-handler/kwe already registered to other.desktop"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("KLAV: Protocol registered ok"), std::string::npos) << output;
  EXPECT_EQ(read_text(mimeapps()), before);
  EXPECT_FALSE(fs::exists(data() / "applications/tallowbridge-kwe.desktop"));
  EXPECT_EQ(default_handler(), "other.desktop\n");
}

// A mimeapps.list kept in a dotfiles folder: written at its target, the link staying a link.
TEST_F(SchemeAtStartUp, a_linked_mimeapps_list_is_written_at_its_target) {
  const fs::path target = home_.root() / "dotfiles/mimeapps.list";
  write_text(target, "[Default Applications]\ntext/html=firefox.desktop\n");
  // The folder has to exist before a link can be made in it; one that is already there is no
  // error.
  fs::create_directories(config());
  fs::create_symlink(target, mimeapps());
  std::string output = start_client();
  EXPECT_NE(output.find("KLAV: Protocol registered ok"), std::string::npos) << output;
  // This looks at the link itself and not at its target. Putting a new file in place under the
  // link's name would turn it into a regular file and leave the dotfiles copy out of date.
  EXPECT_TRUE(fs::is_symlink(mimeapps()));
  EXPECT_EQ(read_text(target), "[Default Applications]\ntext/html=firefox.desktop\n"
                               "x-scheme-handler/kwe=tallowbridge-kwe.desktop\n");
  EXPECT_EQ(default_handler(), "tallowbridge-kwe.desktop\n");
}

}  // namespace
