// The media engines' log call-ups, and the summaries of the audio engine's per-packet lines.
#include "client/base/klav_engine_log.h"

#include <cstring>
#include <string_view>

#include "client/base/klav_log.h"
#include "shared/misc/log_summary.h"

namespace {

// The engine's text without the line ends and blanks it puts around it ("\npacket buffer
// reset\n"), into `line` (cut at a log line's length): a log line is one line of the file.
std::string_view trimmed(const char* text, char (&line)[app_log_line_text_bytes + 1]) {
  std::string_view view(text ? text : "");
  const auto blank = [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; };
  while (!view.empty() && blank(view.front())) view.remove_prefix(1);
  while (!view.empty() && blank(view.back())) view.remove_suffix(1);
  const size_t length = view.size() < sizeof line ? view.size() : sizeof line - 1;
  std::memcpy(line, view.data(), length);
  line[length] = '\0';
  return std::string_view(line, length);
}

// A finished line ("AUDIO: ..."), for the summaries.
void write_line(const char* text) {
  app_log_write("%s", text);
}

// The audio engine's lines that a stream of packets brings once a packet or once a tick, by
// the start of their text; each line's summary label says what it counts.
struct per_packet_line {
  std::string_view start;
  log_summary* lines;
};
log_summary reset_lines{"AUDIO: packet buffer reset", write_line};
log_summary wrap_lines{"AUDIO: buffer has wrapped around", write_line};
log_summary feed_error_lines{"AUDIO: decoder feed: packet buffer error", write_line};
log_summary deliver_error_lines{"AUDIO: decoder deliver: packet buffer errors", write_line};
log_summary playout_full_lines{"AUDIO: Playout buffer full", write_line};
log_summary offset_adjust_lines{"AUDIO: as_yad_packet_adjust_offset", write_line};
const per_packet_line per_packet_lines[] = {
    {"packet buffer reset", &reset_lines},
    {"buffer has wrapped around", &wrap_lines},
    {"decoder feed: packet buffer error", &feed_error_lines},
    {"decoder deliver: ", &deliver_error_lines},
    {"Playout buffer full", &playout_full_lines},
    {"as_yad_packet_adjust_offset", &offset_adjust_lines},
};

}  // namespace

void klav_video_log(int32_t, int32_t level, const char* text) {
  if (level > 9) return;
  char line[app_log_line_text_bytes + 1];
  (void)trimmed(text, line);
  app_log_write("VIDEO: %s", line);
}

void klav_audio_log(int32_t, int32_t, const char* text) {
  char line[app_log_line_text_bytes + 1];
  const std::string_view view = trimmed(text, line);
  for (const per_packet_line& kind : per_packet_lines) {
    if (view.substr(0, kind.start.size()) != kind.start) continue;
    log_summary_printf(*kind.lines, "AUDIO: %s", line);
    return;
  }
  app_log_write("AUDIO: %s", line);
}

void klav_engine_log_reset_for_tests() {
  for (const per_packet_line& kind : per_packet_lines) kind.lines->reset_for_tests();
}
