#include "client/base/klav_config.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>

#include "client/base/klav_log.h"
#include "client/base/klav_platform.h"
#include "client/base/klav_xdg.h"
#include "client/base/settings_folder.h"

const char* const config_codec_names[config_codec_count] = {"", "H264", "H263p"};

namespace {

constexpr const char* settings_subfolder = "/VELDMARK/Tallowbridge/";
// A 256-byte line buffer: 255 characters and the NUL.
constexpr size_t line_bytes = 256;

enum class value_kind : uint8_t {
  text,       // trailing blanks removed, 1-256 characters, else the field is kept
  whole_text, // taken as it stands
  flag,       // 1 unless the value begins with "false" or "no"
  integer,    // leading decimal number, stored in a signed field
  unsigned_integer,  // the same conversion, stored in an unsigned field
  tristate,   // "true"/"yes", "false"/"no", anything else auto
  codec,      // an exact name from config_codec_names
};

struct key_row {
  const char* key;
  value_kind kind;
  size_t offset;  // of the field in config_settings
  size_t bytes;   // the field's size (the texts' bound)
};

#define KEY_ROW(name, kind) \
  { #name, value_kind::kind, offsetof(config_settings, name), sizeof(config_settings::name) }
// Matched in this order, each key as a prefix of the line: the first match wins.
const key_row key_table[] = {
    KEY_ROW(display_name, text),
    KEY_ROW(register_protocol, flag),
    KEY_ROW(bitrate_tx, integer),
    KEY_ROW(bitrate_rx, integer),
    KEY_ROW(audio_input, text),
    KEY_ROW(video_input, text),
    KEY_ROW(num_connections, integer),
    KEY_ROW(attempt_udp, tristate),
    KEY_ROW(udp_port, integer),
    KEY_ROW(estimate_bandwidth, tristate),
    KEY_ROW(max_resolution, unsigned_integer),
    KEY_ROW(max_rx_resolution, unsigned_integer),
    KEY_ROW(widescreen_display, tristate),
    KEY_ROW(trace_logs, whole_text),
    KEY_ROW(debug_console_on, tristate),
    KEY_ROW(debug_controls_on, tristate),
    KEY_ROW(performance_auto_adaption, tristate),
    KEY_ROW(codec, codec),
};
#undef KEY_ROW

// The writer's order is not the reader's (video before audio, udp_port before attempt_udp);
// files written by earlier versions are laid out so, and both orders stay.
const uint8_t write_order[] = {0, 1, 2, 3, 5, 4, 6, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17};
static_assert(std::size(write_order) == std::size(key_table));

// Values that the consumers cannot use: a 0 in their place selects the built-in value, as
// an absent key does. A 0 in the file is the ordinary way to say "default" and passes.
struct range_row {
  const char* key;
  int32_t config_settings::*field;
  int32_t lowest, highest;
};
const range_row range_table[] = {
    {"bitrate_tx", &config_settings::bitrate_tx, 1, INT32_MAX},
    {"bitrate_rx", &config_settings::bitrate_rx, 1, INT32_MAX},
    {"num_connections", &config_settings::num_connections, 1, 10},
    {"udp_port", &config_settings::udp_port, 1, 65535},
};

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

// Leading blanks, an optional sign and digits; text without a number is 0, whatever
// follows the digits is ignored. Saturates at the 32-bit limits instead of overflowing.
int32_t leading_decimal(const char* p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

config_tristate tristate_of(const char* value) {
  if (strcasecmp(value, "true") == 0 || strcasecmp(value, "yes") == 0) return config_tristate_true;
  if (strcasecmp(value, "false") == 0 || strcasecmp(value, "no") == 0) return config_tristate_false;
  return config_tristate_auto;
}

void store_value(config_settings* settings, const key_row& row, const char* value) {
  switch (row.kind) {
    case value_kind::text: {
      size_t length = strlen(value);
      while (length > 0 && is_blank(value[length - 1])) --length;
      if (length >= 1 && length < row.bytes) {
        char* text = field_of<char>(settings, row);
        memcpy(text, value, length);
        text[length] = '\0';
      }
      break;
    }
    case value_kind::whole_text: {
      size_t length = strnlen(value, row.bytes - 1);
      char* text = field_of<char>(settings, row);
      memcpy(text, value, length);
      text[length] = '\0';
      break;
    }
    case value_kind::flag:
      *field_of<uint8_t>(settings, row) =
          strncasecmp(value, "false", 5) == 0 || strncasecmp(value, "no", 2) == 0 ? 0 : 1;
      break;
    case value_kind::integer:
      *field_of<int32_t>(settings, row) = leading_decimal(value);
      break;
    case value_kind::unsigned_integer:
      *field_of<uint32_t>(settings, row) = static_cast<uint32_t>(leading_decimal(value));
      break;
    case value_kind::tristate:
      *field_of<config_tristate>(settings, row) = tristate_of(value);
      break;
    case value_kind::codec:
      for (uint32_t index = 0; index < config_codec_count; ++index) {
        if (strcmp(value, config_codec_names[index]) == 0) {
          *field_of<uint32_t>(settings, row) = index;
          return;
        }
      }
      app_log_warning("Could not find codec %s. Using default (H264)", value);
      break;
  }
}

void interpret_line(config_settings* settings, const char* line) {
  const char* p = skip_blanks(line);
  for (const key_row& row : key_table) {
    size_t key_length = strlen(row.key);
    if (strncasecmp(p, row.key, key_length) != 0) continue;
    p = skip_blanks(p + key_length);
    if (*p != '=') return;
    p = skip_blanks(p + 1);
    if (*p == '\0') return;
    store_value(settings, row, p);
    return;
  }
}

// One line into `line` without its newline. False when reading stops after this line: at
// the end of the file, on an error, or when the line has more than line_bytes - 1
// characters (the rest of the file is then left unread, as the earlier readers did).
bool read_line(FILE* file, char (&line)[line_bytes]) {
  size_t length = 0;
  for (;;) {
    int c = getc(file);
    bool more = c != EOF;
    if (c == EOF || c == '\n' || length == line_bytes - 1) {
      line[length] = '\0';
      return more && c == '\n';
    }
    line[length++] = static_cast<char>(c);
  }
}

void check_ranges(config_settings* settings) {
  for (const range_row& row : range_table) {
    int32_t& value = settings->*row.field;
    if (value == 0 || (value >= row.lowest && value <= row.highest)) continue;
    app_log_warning("%s %d out of range: using the default", row.key, value);
    value = 0;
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

bool settings_file_path(char* buffer, size_t size, const char* file_name, bool create_folders) {
  if (size > 0) buffer[0] = '\0';
  std::string folder;
  if (!klav_xdg_config_home(&folder)) {
    app_log_error("Unable to get path to application data");
    return false;
  }
  std::string path = folder + settings_subfolder + (file_name != nullptr ? file_name : "");
  if (path.size() + 1 > size) {
    app_log_error("Path too long for config");
    return false;
  }
  // A folder that cannot be made shows up as the file failing to open.
  if (create_folders) klav_xdg_make_folders(path);
  // Each of our folders ("VELDMARK", then "VELDMARK/Tallowbridge") must be this user's.
  std::string_view subfolder = settings_subfolder;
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

bool config_read(config_settings* settings) {
  char path[config_path_bytes];
  if (!settings_file_path(path, sizeof path, config_file_name, false)) return false;
  // Temporaries of a write that was killed are not the settings: removed, never read.
  settings_folder_remove_leftovers(path);
  // Read-only: a settings file the user has write-protected is still their settings.
  int descriptor = settings_folder_open(path, settings_folder_access::read);
  if (descriptor < 0) return false;
  FILE* file = fdopen(descriptor, "r");
  if (file == nullptr) {
    close(descriptor);
    return false;
  }
  char line[line_bytes];
  bool more = true;
  while (more) {
    more = read_line(file, line);
    interpret_line(settings, line);
  }
  fclose(file);
  check_ranges(settings);
  return true;
}

bool config_write(const config_settings* settings) {
  char path[config_path_bytes];
  if (!settings_file_path(path, sizeof path, config_file_name, true)) return false;
  std::string text;
  for (uint8_t index : write_order) write_value(&text, settings, key_table[index]);
  text += "\n";
  // Whole or not at all: a crash or a full disk mid-way leaves the old file.
  return settings_folder_replace(path, text, 0600);
}
