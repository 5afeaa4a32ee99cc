#include "client/base/klav_config.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>

#include "client/base/klav_log.h"
#include "client/base/klav_platform.h"
#include "client/base/klav_xdg.h"
#include "client/base/settings_folder.h"
#include "shared/misc/log_output.h"
#include "shared/misc/log_summary.h"

const char* const config_codec_names[config_codec_count] = {"", "H264", "H263p"};

namespace {

enum class value_kind : uint8_t {
  text,       // trailing blanks removed, 1-256 characters, else the field is kept
  whole_text, // taken as it stands
  flag,       // 1 unless the value begins with "false" or "no"
  integer,    // a whole decimal number, stored signed; outside its range refused
  unsigned_integer,  // the same, stored unsigned; negative or 2^31 and more refused
  tristate,   // "true"/"yes", "false"/"no", anything else auto
  codec,      // an exact name from config_codec_names
};

struct key_row {
  const char* key;
  value_kind kind;
  size_t offset;  // of the field in config_settings
  size_t bytes;   // the field's size (the texts' bound)
  // The numbers' ranges. Outside [refused_below, refused_above] a value means nothing the
  // consumers could use and is refused (the built-in value instead); inside it, one outside
  // [lowest, highest] is taken as the nearer of the two. 0, which selects the built-in value
  // as an absent key does, always passes: it is the ordinary way to say "default".
  int64_t refused_below, lowest, highest, refused_above;
  int64_t built_in;  // what 0 stands for, named when a value is refused
};

#define KEY_ROW(name, kind)                                                                   \
  { #name, value_kind::kind, offsetof(config_settings, name), sizeof(config_settings::name), \
    0, 0, 0, 0, 0 }
#define NUMBER_ROW(name, kind, refused_below, lowest, highest, refused_above, built_in)       \
  { #name, value_kind::kind, offsetof(config_settings, name), sizeof(config_settings::name), \
    refused_below, lowest, highest, refused_above, built_in }
// Matched in this order, each key as a prefix of the line: the first match wins.
const key_row key_table[] = {
    KEY_ROW(display_name, text),
    KEY_ROW(register_protocol, flag),
    NUMBER_ROW(bitrate_tx, integer, 1, config_lowest_bitrate, INT32_MAX, INT32_MAX,
               config_default_bitrate),
    NUMBER_ROW(bitrate_rx, integer, 1, config_lowest_bitrate, INT32_MAX, INT32_MAX,
               config_default_bitrate),
    KEY_ROW(audio_input, text),
    KEY_ROW(video_input, text),
    NUMBER_ROW(num_connections, integer, 1, 1, 10, 10, config_default_num_connections),
    KEY_ROW(attempt_udp, tristate),
    NUMBER_ROW(udp_port, integer, 1, 1, 65535, 65535, config_default_udp_port),
    KEY_ROW(estimate_bandwidth, tristate),
    NUMBER_ROW(max_resolution, unsigned_integer, 1, 1, config_max_resolution_limit, INT32_MAX,
               config_default_max_resolution),
    NUMBER_ROW(max_rx_resolution, unsigned_integer, 1, 1, config_max_rx_resolution_limit,
               INT32_MAX, config_default_max_rx_resolution),
    KEY_ROW(widescreen_display, tristate),
    KEY_ROW(trace_logs, whole_text),
    KEY_ROW(debug_console_on, tristate),
    KEY_ROW(debug_controls_on, tristate),
    KEY_ROW(performance_auto_adaption, tristate),
    KEY_ROW(codec, codec),
};
#undef KEY_ROW
#undef NUMBER_ROW

// The writer's order is not the reader's (video before audio, udp_port before attempt_udp);
// files written by earlier versions are laid out so, and both orders stay.
const uint8_t write_order[] = {0, 1, 2, 3, 5, 4, 6, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17};
static_assert(std::size(write_order) == std::size(key_table));

// Every line the writer writes is read whole: its longest is the longest key, " = " and the
// longest text.
constexpr size_t longest_written_line = std::string_view("performance_auto_adaption").size() +
                                        3 + config_trace_logs_bytes - 1;
static_assert(longest_written_line <= config_line_limit);

template <class T>
T* field_of(config_settings* settings, const key_row& row) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(settings) + row.offset);
}
template <class T>
const T* field_of(const config_settings* settings, const key_row& row) {
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(settings) + row.offset);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
const char* skip_blanks(const char* p) {
  while (is_blank(*p)) ++p;
  return p;
}

// The reader's warnings, summarised by key (shared/misc/log_summary.h): each key's first few
// lines, then one line with the count of the rest. A klav.conf of many faulty lines must not
// spend the log's lines before the call has any. The last site is the over-long lines'.
class reader_warnings {
 public:
  static constexpr size_t long_lines = std::size(key_table);

  reader_warnings() = default;
  reader_warnings(const reader_warnings&) = delete;
  reader_warnings& operator=(const reader_warnings&) = delete;
  // The counts still held back, once the reading is done.
  ~reader_warnings() {
    for (const std::unique_ptr<log_summary>& site : sites_)
      if (site) site->flush();
  }

  template <typename... Args>
  void warn(size_t site_index, const char* format, const Args&... arguments) {
    std::unique_ptr<log_summary>& site = sites_[site_index];
    if (!site) {
      const char* what = site_index < long_lines ? key_table[site_index].key : "long line";
      std::snprintf(labels_[site_index], sizeof labels_[site_index], "%s %s warnings",
                    config_file_name, what);
      site = std::make_unique<log_summary>(labels_[site_index], app_log_category,
                                           log_level_warning);
    }
    log_summary_printf(*site, format, arguments...);
  }

 private:
  std::unique_ptr<log_summary> sites_[long_lines + 1];
  char labels_[long_lines + 1][64];
};

// A number written whole: blanks, an optional sign, digits, then only blanks. The magnitude
// stops growing past 2^33, where every range has long ended, so that it never overflows.
struct written_number {
  bool whole;             // false: anything else ("1e9", "0x10", "640k", "12abc", "many")
  int64_t value;
  std::string_view text;  // the value as written, blanks around it left out (for the log)
};
written_number whole_decimal(const char* value) {
  const char* p = value;
  while (*p == ' ' || *p == '\t') ++p;
  const char* start = p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  constexpr int64_t beyond = int64_t(1) << 33;
  int64_t magnitude = 0;
  const char* digits = p;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > beyond) magnitude = beyond;
  }
  const bool some_digits = p > digits;
  const char* end = p;
  while (*p == ' ' || *p == '\t') ++p;
  if (!some_digits || *p != '\0') {
    size_t length = strlen(start);
    while (length > 0 && is_blank(start[length - 1])) --length;
    return {false, 0, std::string_view(start, length)};
  }
  return {true, negative ? -magnitude : magnitude, std::string_view(start, size_t(end - start))};
}

// The value a number line leaves in its field: the number when the consumers can use it, the
// nearer end of its range when it is only beyond that, else 0 (the built-in value).
int64_t checked_number(size_t index, const written_number& number, reader_warnings* warnings) {
  const key_row& row = key_table[index];
  char written[48];  // what was written, cut for the log
  snprintf(written, sizeof written, "%.*s", int(number.text.size()), number.text.data());
  if (!number.whole) {
    warnings->warn(index, "%s = %s is not a whole number: using the default (%d)", row.key,
                   written, int32_t(row.built_in));
    return 0;
  }
  const int64_t value = number.value;
  if (value == 0 || (value >= row.lowest && value <= row.highest)) return value;
  if (value < row.refused_below || value > row.refused_above) {
    warnings->warn(index, "%s %s out of range: using the default", row.key, written);
    return 0;
  }
  const bool above = value > row.highest;
  const uint32_t taken = uint32_t(above ? row.highest : row.lowest);
  warnings->warn(index, "%s %s is %s than %u: using %u", row.key, written,
                 above ? "more" : "less", taken, taken);
  return taken;
}

config_tristate tristate_of(const char* value) {
  if (strcasecmp(value, "true") == 0 || strcasecmp(value, "yes") == 0) return config_tristate_true;
  if (strcasecmp(value, "false") == 0 || strcasecmp(value, "no") == 0) return config_tristate_false;
  return config_tristate_auto;
}

void store_value(config_settings* settings, size_t index, const char* value,
                 reader_warnings* warnings) {
  const key_row& row = key_table[index];
  switch (row.kind) {
    case value_kind::text: {
      size_t length = strlen(value);
      while (length > 0 && is_blank(value[length - 1])) --length;
      if (length >= 1 && length < row.bytes) {
        char* text = field_of<char>(settings, row);
        memcpy(text, value, length);
        memset(text + length, 0, row.bytes - length);
      }
      break;
    }
    case value_kind::whole_text: {
      size_t length = strnlen(value, row.bytes - 1);
      char* text = field_of<char>(settings, row);
      memcpy(text, value, length);
      memset(text + length, 0, row.bytes - length);
      break;
    }
    case value_kind::flag:
      *field_of<uint8_t>(settings, row) =
          strncasecmp(value, "false", 5) == 0 || strncasecmp(value, "no", 2) == 0 ? 0 : 1;
      break;
    case value_kind::integer:
      *field_of<int32_t>(settings, row) =
          int32_t(checked_number(index, whole_decimal(value), warnings));
      break;
    case value_kind::unsigned_integer:
      *field_of<uint32_t>(settings, row) =
          uint32_t(checked_number(index, whole_decimal(value), warnings));
      break;
    case value_kind::tristate:
      *field_of<config_tristate>(settings, row) = tristate_of(value);
      break;
    case value_kind::codec:
      for (uint32_t codec = 0; codec < config_codec_count; ++codec) {
        if (strcmp(value, config_codec_names[codec]) == 0) {
          *field_of<uint32_t>(settings, row) = codec;
          return;
        }
      }
      warnings->warn(index, "Could not find codec %s. Using default (H264)", value);
      break;
  }
}

void interpret_line(config_settings* settings, const char* line, reader_warnings* warnings) {
  const char* p = skip_blanks(line);
  for (size_t index = 0; index < std::size(key_table); ++index) {
    const key_row& row = key_table[index];
    size_t key_length = strlen(row.key);
    if (strncasecmp(p, row.key, key_length) != 0) continue;
    p = skip_blanks(p + key_length);
    if (*p != '=') return;
    p = skip_blanks(p + 1);
    if (*p == '\0') return;
    store_value(settings, index, p, warnings);
    return;
  }
}

void write_value(std::string* file, const config_settings* settings, const key_row& row) {
  const char* text = nullptr;
  char number[16];
  switch (row.kind) {
    case value_kind::text:
    case value_kind::whole_text:
      text = field_of<char>(settings, row);
      if (memchr(text, '\0', row.bytes) == nullptr || *text == '\0') return;
      break;
    case value_kind::flag:
      text = *field_of<uint8_t>(settings, row) != 0 ? "true" : "false";
      break;
    case value_kind::integer:
    case value_kind::unsigned_integer: {
      // Both are written signed: an unsigned field reads back to the same bits.
      int32_t value;
      memcpy(&value, field_of<char>(settings, row), sizeof value);
      if (value == 0) return;
      snprintf(number, sizeof number, "%d", value);
      text = number;
      break;
    }
    case value_kind::tristate: {
      config_tristate value = *field_of<config_tristate>(settings, row);
      if (value == config_tristate_auto) return;
      text = value == config_tristate_true ? "true" : "false";
      break;
    }
    case value_kind::codec: {
      uint32_t index = *field_of<uint32_t>(settings, row);
      if (index == 0 || index >= config_codec_count) return;
      text = config_codec_names[index];
      break;
    }
  }
  *file += std::string(row.key) + " = " + text + "\n";
}

}  // namespace

void config_settings_init(config_settings* settings) {
  *settings = config_settings{};
  settings->register_protocol = 1;
}

bool config_settings_equal(const config_settings& a, const config_settings& b) {
  const config_settings* both[2] = {&a, &b};
  for (const key_row& row : key_table) {
    const char* fields[2];
    for (int i = 0; i < 2; ++i) fields[i] = field_of<char>(both[i], row);
    bool same = row.kind == value_kind::text || row.kind == value_kind::whole_text
                    ? strncmp(fields[0], fields[1], row.bytes) == 0
                    : memcmp(fields[0], fields[1], row.bytes) == 0;
    if (!same) return false;
  }
  return true;
}

uint32_t config_max_tx_width(uint32_t max_resolution) {
  uint32_t resolution = max_resolution != 0 ? max_resolution : config_default_max_resolution;
  if (resolution <= 2) return 320 * resolution;
  if (resolution > config_max_resolution_limit) resolution = config_max_resolution_limit;
  uint32_t width = resolution / 64 * 64;
  return width < 64 ? 64 : width;
}

bool settings_file_path(char* buffer, size_t size, const char* file_name, bool create_folders) {
  if (size > 0) buffer[0] = '\0';
  std::string folder;
  if (!klav_xdg_config_home(&folder)) {
    app_log_error("Unable to get path to application data");
    return false;
  }
  std::string path = folder + settings_folder_subfolder + (file_name != nullptr ? file_name : "");
  if (path.size() + 1 > size) {
    app_log_error("Path too long for config");
    return false;
  }
  // A folder that cannot be made shows up as the file failing to open.
  if (create_folders) klav_xdg_make_folders(path);
  // Each of our folders ("VELDMARK", then "VELDMARK/Tallowbridge") must be this user's.
  std::string_view subfolder = settings_folder_subfolder;
  for (size_t slash = subfolder.find('/', 1); slash != std::string_view::npos;
       slash = subfolder.find('/', slash + 1))
    if (!settings_folder_check(folder + std::string(subfolder.substr(0, slash)))) return false;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

bool program_folder_file_path(char* buffer, size_t size, const char* file_name) {
  if (size > 0) buffer[0] = '\0';
  char program[config_path_bytes];
  if (!program_file_path(program, sizeof program)) program[0] = '\0';
  const char* slash = strrchr(program, '/');
  if (slash == nullptr) {
    app_log_error("Invalid path for constructing config file");
    return false;
  }
  std::string path =
      std::string(program, size_t(slash + 1 - program)) + (file_name != nullptr ? file_name : "");
  if (path.size() + 1 > size) {
    app_log_error("Path too long for config");
    return false;
  }
  memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

bool config_read(config_settings* settings, std::string* unreadable) {
  char path[config_path_bytes];
  if (!settings_file_path(path, sizeof path, config_file_name, false)) return false;
  // Temporaries of a write that was killed are not the settings: removed, never read.
  settings_folder_remove_leftovers(path);
  // Read-only: a settings file the user has write-protected is still their settings.
  std::string text;
  settings_folder_refusal refusal = settings_folder_refusal::none;
  int error = 0;
  if (!settings_folder_read(path, &text, &refusal, &error)) {
    if (unreadable != nullptr && refusal != settings_folder_refusal::missing)
      *unreadable = std::string(path) + " could not be read (" +
                    (refusal == settings_folder_refusal::failed
                         ? std::strerror(error)
                         : settings_folder_refusal_text(refusal)) +
                    ")";
    return false;
  }
  config_read_text(settings, text);
  return true;
}

void config_read_text(config_settings* settings, std::string_view text) {
  // A byte-order mark (a file saved by a Windows editor) is no part of the first key.
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  if (text.substr(0, byte_order_mark.size()) == byte_order_mark)
    text.remove_prefix(byte_order_mark.size());
  reader_warnings warnings;
  char line[config_line_limit + 1];
  uint32_t number = 0;
  while (!text.empty()) {
    // A line ends at LF, CR LF or a lone CR: files written on Windows (or on an old Mac)
    // keep their settings, and no value keeps a CR.
    size_t end = text.find_first_of("\r\n");
    std::string_view whole = text.substr(0, end);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && text[end] == '\r' && next < text.size() &&
        text[next] == '\n')
      ++next;
    text.remove_prefix(next);
    ++number;
    if (whole.size() > config_line_limit) {
      // Not a line this client writes: what it meant cannot be known, so none of it is taken.
      warnings.warn(reader_warnings::long_lines,
                    "%s line %u has more than %u characters: skipped", config_file_name, number,
                    unsigned(config_line_limit));
      continue;
    }
    memcpy(line, whole.data(), whole.size());
    line[whole.size()] = '\0';  // a NUL inside ends the line's text, as it always did
    interpret_line(settings, line, &warnings);
  }
}

std::string config_write_text(const config_settings* settings) {
  std::string text;
  for (uint8_t index : write_order) write_value(&text, settings, key_table[index]);
  text += "\n";
  return text;
}

bool config_write(const config_settings* settings) {
  char path[config_path_bytes];
  if (!settings_file_path(path, sizeof path, config_file_name, true)) return false;
  // Whole or not at all: a crash or a full disk mid-way leaves the old file.
  return settings_folder_replace(path, config_write_text(settings), 0600);
}
