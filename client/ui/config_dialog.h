// client/ui/config_dialog.h: the configuration options dialog over the settings record: the
// display name, aspect ratio, microphone, camera and bit rate, proposed from the record when it
// opens and stored into it by OK; any other way out changes nothing.
// Threads: the main thread (a modal dialog; the start-up runs it before the main window).
#pragma once
#include <cstddef>
#include <cstdint>

struct config_settings;
struct platform_window;

constexpr int32_t config_dialog_id = 110;
constexpr int32_t config_dialog_audio_input = 1003;
constexpr int32_t config_dialog_aspect = 1004;
constexpr int32_t config_dialog_display_name = 1005;
constexpr int32_t config_dialog_video_input = 1006;
constexpr int32_t config_dialog_bit_rate = 1021;
constexpr int32_t config_dialog_help = 9;
constexpr int32_t config_dialog_help_item = 10;  // the menu item whose context help it shows
constexpr int32_t config_dialog_device_limit = 16;     // entries of each device list
constexpr intptr_t config_dialog_use_default = 9999;   // the "Use default" entry's data
// The bit rate entries after "Auto": 128000 to 768000 bit/s in steps of 128000.
constexpr int32_t config_dialog_rate_step = 128000;
constexpr uint32_t config_dialog_rate_entries = 6;

// Where the dialog gets what it lists; tests give their own.
constexpr size_t config_dialog_name_bytes = 256;
struct config_dialog_sources {
  // Up to `maximum` device names into `names`; the count.
  int32_t (*audio_inputs)(char (*names)[config_dialog_name_bytes], int32_t maximum);
  int32_t (*cameras)(char (*names)[config_dialog_name_bytes], int32_t maximum);
  // The name used when none is configured (display_name_bytes).
  void (*default_display_name)(char* name);
  // Context help for the dialog's menu item; the help's result.
  int (*show_help)(int32_t menu_item);
};
// The client's own: the device modules' lists (media control need not run yet), the user's
// name, the local help.
const config_dialog_sources& config_dialog_real_sources();

// The bit rate entry proposed for the configured rates (1: 128 kbit/s ... 6: 768 kbit/s): the
// larger of each rate rounded up to a multiple of 128000, at most the last; 0 or less
// proposes the last.
uint32_t config_dialog_proposed_rate_entry(int32_t bitrate_tx, int32_t bitrate_rx);

// Runs the dialog over `settings` (changed only by OK); the button that ended it. A dialog that
// cannot be made (no window, or on a screen no text engine) is a start-up error: fatal_exit.
int32_t config_dialog_run(platform_window* owner, config_settings* settings,
                          const config_dialog_sources& sources);
