// client/base/klav_config.h: the client's settings: the record, the settings folder
// ($XDG_CONFIG_HOME/VELDMARK/Tallowbridge/) and the text file "klav.conf" in it, read over
// the record at start-up and written back whole after the configuration dialog.
// File format: one "key = value" a line; keys match case-insensitively as prefixes, in
// the key table's order; unknown keys and lines without "=" are ignored. Lines are at most
// 255 characters: a longer one is read cut and ends the reading.
// Threads: the main thread (the one record is its own; nothing here locks).
#pragma once
#include <cstddef>
#include <cstdint>

// 0: not given (the client decides), 1: true, 2: false.
enum config_tristate : int32_t {
  config_tristate_auto = 0,
  config_tristate_true = 1,
  config_tristate_false = 2,
};

constexpr size_t config_text_bytes = 257;        // 256 characters and NUL
constexpr size_t config_trace_logs_bytes = 512;  // 511 characters and NUL
// Every path of the settings folder is built in a buffer this size.
constexpr size_t config_path_bytes = 512;

struct config_settings {
  char display_name[config_text_bytes];  // empty: the default display name
  uint8_t register_protocol;             // ensure the kwe: scheme is registered
  int32_t bitrate_tx;                    // bit/s; 0: the built-in rate
  int32_t bitrate_rx;                    // bit/s; 0: the built-in rate
  char video_input[config_text_bytes];   // camera device name; empty: the default
  char audio_input[config_text_bytes];   // microphone device name; empty: the default
  int32_t num_connections;               // tunnel send connections; 0: built-in
  config_tristate attempt_udp;
  int32_t udp_port;                      // local media port; 0: built-in
  uint32_t max_resolution;               // largest transmit picture; 0 means 2
  uint32_t max_rx_resolution;            // largest receive level; outside 1..4 means 4
  config_tristate performance_auto_adaption;
  config_tristate estimate_bandwidth;
  config_tristate widescreen_display;
  char trace_logs[config_trace_logs_bytes];  // log filter words; empty: "KLAV NETWORK"
  config_tristate debug_controls_on;
  config_tristate debug_console_on;
  uint32_t codec;                        // index into config_codec_names
};

// Codec table: 0 the default (H.264), 1 "H264" (also H.264), 2 "H263p" (H.263+).
constexpr uint32_t config_codec_count = 3;
extern const char* const config_codec_names[config_codec_count];

// Built-in values that a 0 in the record stands for.
constexpr int32_t config_default_bitrate = 768000;
constexpr int32_t config_default_num_connections = 2;
constexpr int32_t config_default_udp_port = 5082;
constexpr uint32_t config_default_max_resolution = 2;
constexpr uint32_t config_default_max_rx_resolution = 4;
constexpr const char* config_default_trace_logs = "KLAV NETWORK";
constexpr const char* config_file_name = "klav.conf";

// --- Lifetime ---

// The initial values: all texts empty, all numbers 0, all tri-states auto,
// register_protocol 1.
void config_settings_init(config_settings* settings);

// --- Paths ---

// The settings folder and `file_name` into `buffer`: "$XDG_CONFIG_HOME" (else
// "$HOME/.config") "/VELDMARK/Tallowbridge/" and the name. With `create_folders` the
// folders are made first (mode 0700; existing ones are fine). Both folders must be this
// user's (settings_folder_check: one that others may write is tightened to 0700). On failure
// the buffer holds the empty text and the application log says why: "Unable to get path to
// application data" (neither variable set), "Path too long for config" (does not fit `size`
// with its NUL), or the folder's fault.
[[nodiscard]] bool settings_file_path(char* buffer, size_t size, const char* file_name,
                                      bool create_folders);
// The folder of the program's own file, '/' and `file_name`; empty on failure, logged as
// "Invalid path for constructing config file" or "Path too long for config".
[[nodiscard]] bool program_folder_file_path(char* buffer, size_t size, const char* file_name);

// --- The file ---

// Reads "klav.conf" over `settings`; true when the file was opened, however little it held.
// It is opened by the settings folder's rules: a FIFO, a folder, a file over 1 MiB or a
// foreign symbolic link is refused (logged) and counts as a file that cannot be opened.
// Temporaries an interrupted config_write left are removed first.
// After reading, a udp_port outside 1-65535, a num_connections outside 1-10 and a negative
// bit rate are logged at Warning and put back to 0 (the built-in value).
[[nodiscard]] bool config_read(config_settings* settings);
// Writes the whole file anew (folders made as needed) through a synced temporary renamed
// over it, so that the file is always the old one or the new one; true when it was.
[[nodiscard]] bool config_write(const config_settings* settings);
