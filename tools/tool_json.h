// tools/tool_json.h: a JSON string of the test peers' output lines, so that
// whatever bytes a far end sent, the line stays one line of valid JSON.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

// `text` quoted, with quotes, backslashes and control bytes escaped; with
// `escape_non_ascii` bytes from 0x7F up too (text that need not be UTF-8,
// such as an H.281 data payload).
inline std::string tool_json_text(std::string_view text, bool escape_non_ascii = false) {
  std::string out = "\"";
  for (const char byte : text) {
    const unsigned char c = static_cast<unsigned char>(byte);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || (escape_non_ascii && c >= 0x7F)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
