// platform/settings.h: the product's one table of TB_* settings, read from the environment.
// No other product code reads a TB_* variable: each layer asks this table for its row.
// A value a test sets (platform_settings_set) wins over the environment until it is cleared;
// platform_settings_reload reads the environment again. Unknown values of the typed rows
// are logged on stderr and read as the row's default.
// Threads: any thread; the table has its own lock, held only while a row is copied.
#pragma once
#include <cstdint>
#include <string>

enum class platform_setting : uint8_t {
  port_map,           // TB_PORT_MAP: "80=18080,5060=15060" (platform/port_override.h)
  platform,           // TB_PLATFORM: x11 or headless; unset: x11 when a display opens
  camera,             // TB_CAMERA: v4l2 or headless, overriding TB_PLATFORM for cameras
  sound,              // TB_SOUND: alsa, pulse or headless, overriding TB_PLATFORM for sound
  desktop,            // TB_DESKTOP: WxH of the headless desktop, default 1024x768
  os_generation,      // TB_OS_GENERATION: 6 or 5, default 6
  camera_y4m,         // TB_CAMERA_Y4M: looped camera source of the headless camera
  display_y4m,        // TB_DISPLAY_Y4M: pictures the display paints (every backend)
  mic_wav,            // TB_MIC_WAV: headless microphone source (unset: silence)
  speaker_wav,        // TB_SPEAKER_WAV: headless speaker sink
  dev_root,           // TB_DEV_ROOT: root under which device nodes are looked for
  alsa_pcms,          // TB_ALSA_PCMS: the sound device names to offer
  alsa_clock_paced,   // TB_ALSA_CLOCK_PACED: sound paced by the platform clock
  ui_script,          // TB_UI_SCRIPT: UI script rules, one a line, or @FILE (platform/ui.h)
  cpu_idle,           // TB_CPU_IDLE: idle percentages "25,25,2" read in turn (platform/cpu_idle.h)
  echo_cancel,        // TB_ECHO_CANCEL: on or off, the voice capture's echo canceller
  count
};

// The variable's name ("TB_PORT_MAP", ...).
const char* platform_settings_name(platform_setting setting);
// The row's text: false (and `text` cleared) when neither a test nor the environment set it.
bool platform_settings_text(platform_setting setting, std::string* text);
// A test's value for the row, winning over the environment; null removes it.
void platform_settings_set(platform_setting setting, const char* text);
// Reads every row's environment variable again (test values stay).
void platform_settings_reload();

// --- Typed rows ---

enum class platform_backend : uint8_t { automatic, x11, headless };
// native: the platform's own devices (V4L2; ALSA for sound); alsa and pulse: that sound
// backend, named.
enum class platform_device_backend : uint8_t { native, headless, alsa, pulse };
enum class platform_device_kind : uint8_t { camera, sound };

// TB_PLATFORM: automatic when unset (or unknown, logged).
platform_backend platform_settings_platform();
// TB_CAMERA / TB_SOUND, else what the window backend `windows` implies (headless windows give
// headless devices; x11 gives the native ones).
platform_device_backend platform_settings_device(platform_device_kind kind,
                                                 platform_backend windows);
// TB_DESKTOP, default 1024 x 768 (each side 1-16384).
void platform_settings_desktop(int32_t* width, int32_t* height);
// TB_OS_GENERATION: 6 or 5, default 6.
int32_t platform_settings_os_generation();
// TB_ECHO_CANCEL: false for "off", true otherwise (unset, "on"; unknown values logged).
bool platform_settings_echo_cancel();
// TB_DEV_ROOT without a trailing slash, default "/dev".
std::string platform_settings_dev_root();
