// Fuzzes the help server's answer parser and the option string built from it: any answer up
// to the size the help module reads gives flag sums within their limit, no more refused lines
// than lines, update entries each ended by '|', and an option string whose escaping left no
// ':', '/' or blank. UBSan watches the sums.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "client/help/webhelp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > webhelp_response_limit_bytes) return 0;
  std::unique_ptr<char[]> text(new char[size]);  // exact size: ASan sees any over-read
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(data[i]);
  std::string_view answer(text.get(), size);
  webhelp_window_options options = webhelp_parse_response(answer);
  size_t lines = 0;
  for (char c : answer) lines += c == '\n';
  if (options.window_flags > webhelp_flag_sum_limit || options.window_flags < -webhelp_flag_sum_limit ||
      options.pane_flags > webhelp_flag_sum_limit || options.pane_flags < -webhelp_flag_sum_limit)
    std::abort();
  if (options.refused_lines < 0 || size_t(options.refused_lines) > lines) std::abort();
  if (!options.update_list.empty() && options.update_list.back() != '|') std::abort();
  std::string option_string = webhelp_option_string(options);
  if (option_string.find_first_of(":/ ") != std::string::npos) std::abort();
  return 0;
}
