// client/base/klav_config.h: the client's settings: the record, the settings folder
// ($XDG_CONFIG_HOME/VELDMARK/Tallowbridge/) and the text file "klav.conf" in it, read over
// the record at start-up and written back whole after the configuration dialog.
// File format: one "key = value" a line; keys match case-insensitively as prefixes, in
// the key table's order; unknown keys and lines without "=" are ignored. A line ends at LF,
// CR LF or a lone CR, and a UTF-8 byte-order mark at the start is skipped (the writer writes
// LF and no mark). A number is read whole: blanks, an optional sign, digits, blanks. A line
// holds at most config_line_limit characters, room for every line the writer writes (a text
// field at its full size): a longer one is skipped to its end with a warning and reading goes
// on.
// Threads: the main thread (the one record is its own; nothing here locks).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
// The longest line the reader takes (characters, without the newline).
constexpr size_t config_line_limit = 1023;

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
// The largest values the reader takes for the unsigned keys; a larger one below 2^31 is
// taken as this (with a warning), a negative one or one of 2^31 or more is refused. The
// width is that of the largest 4:3 picture of the standard sizes (1600 x 1200); the level
// is the top receive level.
constexpr uint32_t config_max_resolution_limit = 1600;
constexpr uint32_t config_max_rx_resolution_limit = 4;
// The lowest call rate the reader takes (bit/s); a lower positive one is taken as this, with a
// warning. Below it the encoder gets next to nothing once audio has its share, and a call
// shows no picture.
constexpr int32_t config_lowest_bitrate = 64000;
constexpr const char* config_default_trace_logs = "KLAV NETWORK";
constexpr const char* config_file_name = "klav.conf";

// --- Lifetime ---

// The initial values: all texts empty, all numbers 0, all tri-states auto,
// register_protocol 1.
void config_settings_init(config_settings* settings);
// Whether two records hold the same settings (texts compared up to their NUL).
[[nodiscard]] bool config_settings_equal(const config_settings& a, const config_settings& b);

// --- What the values give ---

// The largest transmit picture's width for `max_resolution`: 0 stands for 2; 1 and 2 give
// 320 times the value; 3 and more the value rounded down to a multiple of 64, at least 64
// and at most config_max_resolution_limit (so that no size derived from it wraps).
[[nodiscard]] uint32_t config_max_tx_width(uint32_t max_resolution);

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

// Reads "klav.conf" over `settings`; true when the file was read, however little it held.
// It is opened by the settings folder's rules: a FIFO, a folder, a file over 1 MiB, a
// foreign symbolic link, a file of another user or one with more than one link is refused
// (logged) and counts as a file that cannot be read. When the file is there but was not
// read (refused, no permission, an I/O error) `*unreadable` (when given) says why: such a
// file holds the user's settings and must not be replaced; it stays empty for a missing file.
// Temporaries an interrupted config_write left are removed first.
[[nodiscard]] bool config_read(config_settings* settings, std::string* unreadable = nullptr);
// The text of a klav.conf read over `settings`, line by line as config_read reads the file.
// Each number is checked as it is read, and a value it cannot take is logged at Warning by its
// key: text that is not a whole number ("1e9", "0x10", "640k", "12abc") is refused, naming
// the key, what was written and the default; a udp_port outside 1-65535, a num_connections
// outside 1-10, a negative bit rate and any number beyond 32 bits are refused (0, the
// built-in value, is kept); a bit rate below config_lowest_bitrate is taken as that; a
// max_resolution or max_rx_resolution written negative or at 2^31 or more is refused, and
// one above its limit is taken as the limit. 0 means the built-in value and passes silently.
// The warnings are summarised by key: the first few of each, then a line with the count of
// the rest.
void config_read_text(config_settings* settings, std::string_view text);
// The text config_write writes for `settings`.
[[nodiscard]] std::string config_write_text(const config_settings* settings);
// Writes the whole file anew (folders made as needed) through a synced temporary renamed
// over it, so that the file is always the old one or the new one; true when it was.
[[nodiscard]] bool config_write(const config_settings* settings);
