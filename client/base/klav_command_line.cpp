// The command-line scan.
#include "client/base/klav_command_line.h"

#include <cstring>
#include <strings.h>

#include "client/base/klav_messages.h"

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct option_row {
  const char* name;
  // A pointer to member lets the scan set whichever flag matched with one statement, so a plain
  // new option needs only a field and a row.
  bool klav_command_line::*flag;
};

// Tried in this order; "conf" only when none of these matched.
constexpr option_row kOptions[] = {
    {"no-conference", &klav_command_line::no_conference},
    {"no-debug", &klav_command_line::no_debug},
    {"debug", &klav_command_line::debug},
    {"annot", &klav_command_line::annot},
    {"close", &klav_command_line::close},
};
constexpr option_row kConfOption = {"conf", &klav_command_line::conf};

// The whole option name must be present at the cursor, but anything may follow it. A shorter text
// fails at its terminating NUL, so nothing is read past the end.
bool matches(const char* cursor, const option_row& row) {
  return strncasecmp(cursor, row.name, std::strlen(row.name)) == 0;
}

// "close" takes the decimal number right behind it and ends at the next blank.
const char* read_close_seconds(const char* cursor, klav_command_line* options) {
  // Without digits right behind the name the count stays 0: in "-close 30" the 30 is not read here
  // but starts the address.
  uint64_t seconds = 0;
  while (*cursor >= '0' && *cursor <= '9') {
    seconds = seconds * 10 + static_cast<uint64_t>(*cursor - '0');
    // Clamping after each digit keeps the 64-bit sum from overflowing, and 99999999999 ends as
    // 4294967295.
    if (seconds > UINT32_MAX) seconds = UINT32_MAX;
    ++cursor;
  }
  options->close_seconds = static_cast<uint32_t>(seconds);
  while (*cursor && !is_blank(*cursor)) ++cursor;
  // Skipping to the blank means "-close30-debug" sets 30 seconds but not debug, unlike the other
  // options, which can be chained.
  return cursor;
}

}  // namespace

uint32_t klav_scan_command_line(const char* text, klav_command_line* options) {
  *options = {};
  if (!text) return 0;
  const char* cursor = text;
  while (*cursor) {
    if (is_blank(*cursor)) {
      ++cursor;
      continue;
    }
    if (*cursor == '-') {
      ++cursor;
      const option_row* found = nullptr;
      for (const option_row& row : kOptions)
        if (matches(cursor, row)) {
          found = &row;
          break;
        }
      if (!found && matches(cursor, kConfOption)) found = &kConfOption;
      // Options matched before the unknown one stay set in the record, so the caller must go by
      // the return value.
      if (!found) return call_end_command_line;
      options->*(found->flag) = true;
      cursor += std::strlen(found->name);
      if (found->flag == &klav_command_line::close) cursor = read_close_seconds(cursor, options);
      continue;
    }
    if (options->has_address) return call_end_command_line;
    size_t length = std::strlen(cursor);
    // Trailing blanks and any later "-" words count towards the length. Exactly 512 characters
    // still fit, since the copy takes 513 bytes with the NUL.
    if (length > klav_address_capacity) return call_end_address_too_long;
    std::memcpy(options->address, cursor, length + 1);
    options->has_address = true;
    break;
  }
  return 0;
}
