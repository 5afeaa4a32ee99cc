// The settings table: one row per TB_* variable, each holding what the environment said
// when last read and what a test set.
#include "platform/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/mutex.h"

namespace {

// The flags are kept apart from the texts so that a variable set to an empty string differs from
// one that is not set. A test's value wins over the environment's.
struct Row {
  const char* name;
  bool environment_set = false;
  std::string environment{};
  bool test_set = false;
  std::string test{};
};

// Rows are indexed by platform_setting, so they must stand in the order of its enumerators. The
// assertion below catches a missing row but not two swapped ones.
Row rows[] = {
    {"TB_PORT_MAP"},   {"TB_PLATFORM"},    {"TB_CAMERA"},           {"TB_SOUND"},
    {"TB_DESKTOP"},    {"TB_OS_GENERATION"}, {"TB_CAMERA_Y4M"},     {"TB_DISPLAY_Y4M"},
    {"TB_MIC_WAV"},    {"TB_SPEAKER_WAV"}, {"TB_DEV_ROOT"},         {"TB_ALSA_PCMS"},
    {"TB_ALSA_CLOCK_PACED"}, {"TB_UI_SCRIPT"}, {"TB_CPU_IDLE"},
    {"TB_ECHO_CANCEL"},
};
static_assert(sizeof(rows) / sizeof(rows[0]) == static_cast<size_t>(platform_setting::count));

platform_mutex& table_mutex() {
  static platform_mutex mutex;
  return mutex;
}
std::once_flag environment_once;

// The caller holds the table mutex. The text is copied because a later change to the environment
// may invalidate the pointer getenv returned.
void read_environment_locked() {
  for (Row& row : rows) {
    const char* value = std::getenv(row.name);
    row.environment_set = value != nullptr;
    row.environment = value != nullptr ? value : "";
  }
}

// Takes the table mutex inside the one-time call, so the public functions run it before they lock
// that mutex themselves.
void load_once() {
  std::call_once(environment_once, [] {
    platform_lock_guard lock(table_mutex());
    read_environment_locked();
  });
}

struct Choice {
  const char* text;
  uint8_t value;
};

// The value of `text` among `choices`, or `fallback` (logged when the text is unknown).
uint8_t choose(platform_setting setting, const Choice* choices, size_t count, uint8_t fallback) {
  std::string text;
  if (!platform_settings_text(setting, &text) || text.empty()) return fallback;
  for (size_t i = 0; i < count; ++i)
    if (text == choices[i].text) return choices[i].value;
  std::fprintf(stderr, "platform: unknown %s=\"%s\", keeping the default\n",
               platform_settings_name(setting), text.c_str());
  return fallback;
}

}  // namespace

// Needs no lock, as the names are not written after initialisation.
const char* platform_settings_name(platform_setting setting) {
  size_t index = static_cast<size_t>(setting);
  return index < static_cast<size_t>(platform_setting::count) ? rows[index].name : "";
}

// The output is cleared first, so it is empty whenever the result is false. A test value of ""
// returns true with empty text and hides the environment's value.
bool platform_settings_text(platform_setting setting, std::string* text) {
  text->clear();
  size_t index = static_cast<size_t>(setting);
  if (index >= static_cast<size_t>(platform_setting::count)) return false;
  load_once();
  platform_lock_guard lock(table_mutex());
  const Row& row = rows[index];
  if (row.test_set) {
    *text = row.test;
    return true;
  }
  if (row.environment_set) *text = row.environment;
  return row.environment_set;
}

// Null removes the test's value and uncovers the environment's again.
void platform_settings_set(platform_setting setting, const char* text) {
  size_t index = static_cast<size_t>(setting);
  if (index >= static_cast<size_t>(platform_setting::count)) return;
  load_once();
  platform_lock_guard lock(table_mutex());
  Row& row = rows[index];
  row.test_set = text != nullptr;
  row.test = text != nullptr ? text : "";
}

// Refreshes only the environment's half of each row; values set by a test stay in force.
void platform_settings_reload() {
  load_once();
  platform_lock_guard lock(table_mutex());
  read_environment_locked();
}

platform_backend platform_settings_platform() {
  static constexpr Choice choices[] = {
      {"x11", static_cast<uint8_t>(platform_backend::x11)},
      {"headless", static_cast<uint8_t>(platform_backend::headless)},
  };
  return static_cast<platform_backend>(choose(platform_setting::platform, choices, 2,
                                              static_cast<uint8_t>(platform_backend::automatic)));
}

// The window backend decides only the fallback: headless windows default to headless devices,
// while an explicit "alsa" still selects ALSA. Any kind other than camera is looked up as sound.
platform_device_backend platform_settings_device(platform_device_kind kind,
                                                 platform_backend windows) {
  static constexpr Choice camera_choices[] = {
      {"v4l2", static_cast<uint8_t>(platform_device_backend::native)},
      {"headless", static_cast<uint8_t>(platform_device_backend::headless)},
  };
  static constexpr Choice sound_choices[] = {
      {"alsa", static_cast<uint8_t>(platform_device_backend::alsa)},
      {"pulse", static_cast<uint8_t>(platform_device_backend::pulse)},
      {"headless", static_cast<uint8_t>(platform_device_backend::headless)},
  };
  platform_device_backend fallback = windows == platform_backend::headless
                                         ? platform_device_backend::headless
                                         : platform_device_backend::native;
  bool camera = kind == platform_device_kind::camera;
  return static_cast<platform_device_backend>(
      camera ? choose(platform_setting::camera, camera_choices, std::size(camera_choices),
                      static_cast<uint8_t>(fallback))
             : choose(platform_setting::sound, sound_choices, std::size(sound_choices),
                      static_cast<uint8_t>(fallback)));
}

void platform_settings_desktop(int32_t* width, int32_t* height) {
  *width = 1024;
  *height = 768;
  std::string text;
  if (!platform_settings_text(platform_setting::desktop, &text) || text.empty()) return;
  unsigned w = 0, h = 0;
  char tail = 0;
  // The %c catches trailing text: "800x600" converts two items and passes, "800x600x" converts
  // three and fails. The first character must be a digit because %u would also accept leading
  // blanks or a sign. Both sides must lie in 1 to 16384, and the defaults are replaced only when
  // everything holds.
  if (std::sscanf(text.c_str(), "%ux%u%c", &w, &h, &tail) == 2 && w >= 1 && w <= 16384 &&
      h >= 1 && h <= 16384 && text[0] >= '0' && text[0] <= '9') {
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    return;
  }
  std::fprintf(stderr, "platform: unknown TB_DESKTOP=\"%s\", keeping the default\n",
               text.c_str());
}

int32_t platform_settings_os_generation() {
  static constexpr Choice choices[] = {{"6", 6}, {"5", 5}};
  // Unset, empty or unknown text gives 6.
  return choose(platform_setting::os_generation, choices, 2, 6);
}

// On unless the setting says "off"; an unknown word also leaves it on.
bool platform_settings_echo_cancel() {
  static constexpr Choice choices[] = {{"on", 1}, {"off", 0}};
  return choose(platform_setting::echo_cancel, choices, 2, 1) != 0;
}

// Trailing slashes are dropped so that a path can be appended with its own: "/tmp/dev//" becomes
// "/tmp/dev". The size test keeps a lone "/" from becoming empty.
std::string platform_settings_dev_root() {
  std::string root;
  if (!platform_settings_text(platform_setting::dev_root, &root) || root.empty()) return "/dev";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}
