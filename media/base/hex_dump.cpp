// The hexadecimal dump.
#include "media/base/hex_dump.h"

#include <cstdint>
#include <cstdio>

#include "media/base/custom_format.h"

namespace {

// Builds each dump line completely in a stack buffer, then hands it to a callback; the printing
// variant is the same loop with a callback that writes to stdout and one flush at the end. The
// callback must copy a line it wants to keep, since the buffer ends with the loop pass.
constexpr size_t kBytesPerLine = 16;
// "%08x " (9), 16 x "%02x " (48), 4 group blanks, 16 characters, newline, terminator.
constexpr int kLineBytes = 9 + 48 + 4 + 16 + 2;

// The range starts at '!', so a blank is shown as '.' too.
char shown_as(uint8_t byte) {
  return byte >= '!' && byte <= '~' ? static_cast<char>(byte) : '.';
}

void print_line(void*, const char* line) {
  std::fputs(line, stdout);
}

}  // namespace

void hex_dump_lines(const void* data, size_t length, hex_dump_line_fn line_out, void* context) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t offset = 0; offset < length; offset += kBytesPerLine) {
    size_t count = length - offset < kBytesPerLine ? length - offset : kBytesPerLine;
    char line[kLineBytes];
    int used = custom_snprintf(line, sizeof line, "%08x ", static_cast<uint32_t>(offset));
    for (size_t i = 0; i < count; ++i) {
      used += custom_snprintf(line + used, sizeof line - used, "%02x ", bytes[offset + i]);
      // A short last line is not padded: with 5 bytes its characters start at column 9 + 15 + 1 =
      // 25, against 61 on a full line.
      if (i % 4 == 3) line[used++] = ' ';
    }
    for (size_t i = 0; i < count; ++i) line[used++] = shown_as(bytes[offset + i]);
    line[used++] = '\n';
    line[used] = '\0';
    line_out(context, line);
  }
}

void hex_dump(const void* data, size_t length) {
  hex_dump_lines(data, length, print_line, nullptr);
  std::fflush(stdout);
}
