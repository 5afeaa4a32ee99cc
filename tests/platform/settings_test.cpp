/*
 * Checks the settings table, whose rows take their values from environment variables or from
 * values a test sets, and the code that reads it. The environment is read on a reload, while a
 * value set by a test counts at once and wins until it is set to null. The first tests ask the
 * table directly; the later ones follow a row into the port map, the headless display and the
 * device root. Values set here last beyond a test, so the tests that change them hold a
 * SettingsScope.
 */
#include "platform/clock.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/port_override.h"
#include "tests/support/oracle_tool.h"
#include "video/vutil/surface.h"
#include "video/display_layer/display_layer.h"

namespace {

// Drops the test value of each row and only then reloads, so that the table is left with what the
// environment says. It does not undo setenv; the tests unset their variables themselves.
struct SettingsScope {
  ~SettingsScope() {
    for (int i = 0; i < static_cast<int>(platform_setting::count); ++i)
      platform_settings_set(static_cast<platform_setting>(i), nullptr);
    platform_settings_reload();
  }
};

// One environment and the answers expected from it. A row with fewer than four pairs leaves the
// others null, and the loop that sets the variables skips those.
struct EnvironmentCase {
  const char* variables[4][2];  // name, value; null name ends
  platform_backend platform;
  platform_device_backend camera;
  platform_device_backend sound;
  int32_t desktop_width, desktop_height;
  int32_t os_generation;
};
// With no variables the windows are automatic, the devices native, the desktop 1024x768 and the
// generation 6. Headless windows make a device headless too unless its own variable names a
// backend: in the second row "v4l2" keeps the camera native while the sound turns headless. An
// incomplete or zero size, such as "640x" or "0x480", leaves the desktop at its default.
constexpr EnvironmentCase kEnvironmentCases[] = {
    {{{nullptr, nullptr}}, platform_backend::automatic, platform_device_backend::native,
     platform_device_backend::native, 1024, 768, 6},
    {{{"TB_PLATFORM", "headless"}, {"TB_CAMERA", "v4l2"}, {nullptr, nullptr}},
     platform_backend::headless, platform_device_backend::native,
     platform_device_backend::headless, 1024, 768, 6},
    {{{"TB_PLATFORM", "x11"}, {"TB_SOUND", "headless"}, {"TB_DESKTOP", "640x480"}},
     platform_backend::x11, platform_device_backend::native, platform_device_backend::headless,
     640, 480, 6},
    {{{"TB_OS_GENERATION", "5"}, {"TB_CAMERA", "headless"}, {nullptr, nullptr}},
     platform_backend::automatic, platform_device_backend::headless,
     platform_device_backend::native, 1024, 768, 5},
    // Unknown values keep the defaults.
    {{{"TB_PLATFORM", "wayland"}, {"TB_DESKTOP", "640x"}, {"TB_OS_GENERATION", "7"}},
     platform_backend::automatic, platform_device_backend::native,
     platform_device_backend::native, 1024, 768, 6},
    {{{"TB_DESKTOP", "0x480"}, {"TB_CAMERA", "usb"}, {nullptr, nullptr}},
     platform_backend::automatic, platform_device_backend::native,
     platform_device_backend::native, 1024, 768, 6},
    // A sound backend named wins over the windows' choice, headless ones included.
    {{{"TB_PLATFORM", "headless"}, {"TB_SOUND", "pulse"}, {nullptr, nullptr}},
     platform_backend::headless, platform_device_backend::headless,
     platform_device_backend::pulse, 1024, 768, 6},
    {{{"TB_SOUND", "alsa"}, {nullptr, nullptr}}, platform_backend::automatic,
     platform_device_backend::native, platform_device_backend::alsa, 1024, 768, 6},
    {{{"TB_SOUND", "oss"}, {nullptr, nullptr}}, platform_backend::automatic,
     platform_device_backend::native, platform_device_backend::native, 1024, 768, 6},
};

// Each case runs in a child whose environment holds the case's variables, so that the table's
// first read of the environment is the one checked.
TEST(PlatformSettingsTest, ChildEnvironmentReachesTheTable) {
  for (const EnvironmentCase& c : kEnvironmentCases) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Clears what the child inherited, so that variables set in the developer's shell can't
      // change a case.
      for (const char* name : {"TB_PLATFORM", "TB_CAMERA", "TB_SOUND", "TB_DESKTOP",
                               "TB_OS_GENERATION"})
        unsetenv(name);
      for (const auto& variable : c.variables)
        if (variable[0] != nullptr) setenv(variable[0], variable[1], 1);
      platform_settings_reload();
      // Counts mismatches instead of using EXPECT, whose failures would be recorded in the child
      // and lost to the parent. The five checks add at most 5, which fits an exit status.
      int failures = 0;
      platform_backend windows = platform_settings_platform();
      failures += windows != c.platform;
      // The device lookup is given a concrete window backend, so automatic is replaced by x11
      // after it has been compared.
      if (windows == platform_backend::automatic) windows = platform_backend::x11;
      failures += platform_settings_device(platform_device_kind::camera, windows) != c.camera;
      failures += platform_settings_device(platform_device_kind::sound, windows) != c.sound;
      int32_t width = 0, height = 0;
      platform_settings_desktop(&width, &height);
      failures += width != c.desktop_width || height != c.desktop_height;
      failures += platform_settings_os_generation() != c.os_generation;
      // _exit skips the exit handlers and buffered output that the child copied from the test
      // process.
      _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells a child killed by a signal from one that returned a count.
    ASSERT_TRUE(WIFEXITED(status));
    // The pointer difference is the row's index in the table.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "case " << (&c - kEnvironmentCases);
  }
}

TEST(PlatformSettingsTest, TestValueWinsOverEnvironment) {
  SettingsScope scope;
  ASSERT_EQ(setenv("TB_DESKTOP", "800x600", 1), 0);
  platform_settings_reload();
  int32_t width = 0, height = 0;
  platform_settings_desktop(&width, &height);
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);
  platform_settings_set(platform_setting::desktop, "320x240");
  platform_settings_reload();  // a reload keeps the test's value
  platform_settings_desktop(&width, &height);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  // Null uncovers the environment's 800x600 again, without a reload.
  platform_settings_set(platform_setting::desktop, nullptr);
  platform_settings_desktop(&width, &height);
  EXPECT_EQ(width, 800);
  ASSERT_EQ(unsetenv("TB_DESKTOP"), 0);
  platform_settings_reload();
  // Starts non-empty to show that a failed lookup empties the string and does not leave it alone.
  std::string text = "x";
  EXPECT_FALSE(platform_settings_text(platform_setting::desktop, &text));
  EXPECT_EQ(text, "");
}

TEST(PlatformSettingsTest, RowNames) {
  EXPECT_STREQ(platform_settings_name(platform_setting::port_map),
               platform_port_override_environment_variable);
  EXPECT_STREQ(platform_settings_name(platform_setting::alsa_clock_paced), "TB_ALSA_CLOCK_PACED");
  // count is the end marker and not a row; asking for its name gives an empty string, not null.
  EXPECT_STREQ(platform_settings_name(platform_setting::count), "");
}

TEST(PlatformSettingsTest, PortMapReadThroughTheTable) {
  SettingsScope scope;
  ASSERT_EQ(setenv("TB_PORT_MAP", "80=18080", 1), 0);
  // Picks up the variable set just above without the test calling platform_settings_reload itself.
  EXPECT_TRUE(platform_port_override_load_environment());
  std::string text;
  EXPECT_TRUE(platform_settings_text(platform_setting::port_map, &text));
  EXPECT_EQ(text, "80=18080");
  EXPECT_EQ(platform_port_override_map(80), 18080);
  ASSERT_EQ(unsetenv("TB_PORT_MAP"), 0);
  EXPECT_TRUE(platform_port_override_load_environment());
  EXPECT_EQ(platform_port_override_map(80), 80);
}

// The headless display appends what it paints to the file its row names.
TEST(PlatformSettingsTest, DisplayFileFromTheTable) {
  SettingsScope scope;
  scratch_directory scratch;
  std::string path = scratch.path() + "/shown.y4m";
  // The file is named before the display is reset and created, so that the row is in place when
  // the display starts.
  platform_settings_set(platform_setting::display_y4m, path.c_str());
  display_headless_reset();
  display_layer* display = display_layer_create(16, 16, "settings", 0, nullptr);
  ASSERT_NE(display, nullptr);
  // An I420 picture has a full luma plane and two chroma planes of a quarter each: 256 + 64 + 64 =
  // 384 bytes. The value 0x80 throughout is a mid grey.
  std::vector<uint8_t> block(16 * 16 * 3 / 2, 0x80);
  surface picture{};
  surface_init_i420(16, 16, &picture, block.data());
  // The headless display writes what its device paints hand their drivers.
  platform_clock_use_manual(1000);
  // Moves the manual clock one millisecond past the paint interval, with no real waiting.
  platform_clock_advance_ms(display_paint_interval_ms + 1);
  EXPECT_EQ(display_layer_show(display, &picture), 1);
  // Settles the display before the file is read, and the real clock is put back for later tests.
  display_headless_settle();
  platform_clock_use_real();
  display_layer_destroy(display);
  auto bytes = oracle_read_file(path);
  // Guards the read of the first nine bytes, the signature that opens a YUV4MPEG2 file.
  ASSERT_GE(bytes.size(), size_t(10));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 9), "YUV4MPEG2");
  platform_settings_set(platform_setting::display_y4m, nullptr);
  display_headless_reset();
}

// Device nodes are looked for under the root the row names, without its trailing slashes.
TEST(PlatformSettingsTest, DeviceRootFromTheTable) {
  SettingsScope scope;
  // An empty text falls back to /dev. Trailing slashes are dropped, two of them in the third case,
  // but a lone "/" stays because it is the root itself.
  const struct {
    const char* text;
    const char* root;
  } cases[] = {{"", "/dev"}, {"/tmp/devices", "/tmp/devices"},
               {"/tmp/devices//", "/tmp/devices"}, {"/", "/"}};
  for (const auto& c : cases) {
    platform_settings_set(platform_setting::dev_root, c.text);
    EXPECT_EQ(platform_settings_dev_root(), c.root) << (c.text ? c.text : "(unset)");
  }
  platform_settings_set(platform_setting::dev_root, nullptr);
}

}  // namespace
