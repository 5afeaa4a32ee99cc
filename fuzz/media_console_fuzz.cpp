// Fuzzes the media console with command lines as they would arrive from a debug socket or pipe:
// the tokeniser's words must stay terminated inside their buffers and the argument count in
// range, and dispatch must survive any line.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "media/base/console.h"

namespace {

constexpr size_t kMaxLineBytes = 4096;

uint8_t toggle_flag = 0;

void check_words(void*, int argument_count, const console_words* words) {
  if (argument_count < 1 || argument_count > console_word_count) __builtin_trap();
  for (const auto& word : words->word)
    if (!std::memchr(word, '\0', console_word_bytes)) __builtin_trap();
}

bool set_up() {
  // Every unknown line prints a line; the fuzzer's own reports go to standard error.
  if (!std::freopen("/dev/null", "w", stdout)) return false;
  console_init();
  console_register_command("memorytest", nullptr, check_words, "test memory");
  console_register_command("dbgenc", &toggle_flag, console_toggle_variable, "toggle");
  console_register_command("dbgnull", nullptr, console_toggle_variable, nullptr);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  (void)ready;
  if (size > kMaxLineBytes) return 0;
  // An exact-size copy, so that a read past the line is caught.
  std::unique_ptr<char[]> line(new char[size ? size : 1]);
  if (size) std::memcpy(line.get(), data, size);
  std::string_view text(line.get(), size);

  console_words words;
  int argument_count = console_tokenise(text, &words);
  if (argument_count < 1 || argument_count > console_word_count) __builtin_trap();
  for (int i = 0; i < console_word_count; ++i) {
    if (!std::memchr(words.word[i], '\0', console_word_bytes)) __builtin_trap();
    if (i >= argument_count && words.word[i][0] != '\0') __builtin_trap();
  }
  (void)console_execute_text(text);
  return 0;
}
