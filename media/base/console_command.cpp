// The console's command table, tokeniser and built-in handlers.
#include <cstring>

#include "media/base/console.h"
#include "media/base/os.h"
#include "platform/mutex.h"
#include "shared/misc/string_search.h"

namespace {

struct console_command {
  void* parameter;
  const char* name;
  console_handler handler;
  const char* help;
};

// The first `count` entries are filled, in registration order. The storage comes from a raw
// allocation, so entries past `count` hold nothing readable.
struct console_table {
  int32_t count;
  console_command entries[console_command_max];
};

platform_mutex table_mutex;
console_table* table = nullptr;  // guarded by table_mutex

// These end a word wherever they stand, so a command registered under a name containing one of
// them cannot be reached: word 0 stops before it.
bool is_separator(char c) {
  return c == ' ' || c == '_' || c == ':';
}

// The command matching `name`, copied under the lock so that it can run without it.
bool find_command(const char* name, console_command* found) {
  // The first match in registration order wins, and `found` stays untouched on false. Handing out
  // a copy instead of a pointer keeps it usable if console_shutdown frees the table meanwhile.
  platform_lock_guard guard(table_mutex);
  if (!table) return false;
  for (int i = 0; i < table->count; ++i) {
    if (string_equals_nocase(table->entries[i].name, name)) {
      *found = table->entries[i];
      return true;
    }
  }
  return false;
}

}  // namespace

// For "set_vol 5" the words are "set", "vol" and "5" and the result is 3. An empty line gives 1
// with an empty word 0.
int console_tokenise(std::string_view line, console_words* words) {
  for (auto& word : words->word) word[0] = '\0';
  int index = 0;
  int length = 0;
  for (char c : line) {
    if (is_separator(c)) {
      ++index;
      length = 0;
      // Word 7 is thus counted but stays empty: "a b c d e f g h" returns 8 and drops the "h".
      if (index == console_word_count - 1) break;  // the seventh separator ends the line
      continue;
    }
    if (length < console_word_bytes - 1) {
      // The terminator follows each character, so a word is complete wherever the line ends.
      // `length` stops at 63, the last index of the word.
      words->word[index][length++] = c;
      words->word[index][length] = '\0';
    }
  }
  return index + 1;
}

void console_init() {
  platform_lock_guard guard(table_mutex);
  if (table) return;
  table = static_cast<console_table*>(os_aligned_malloc(sizeof(console_table)));
  if (!table) return;
  // The new memory is not initialised, so the count must be set before the first append uses it as
  // an index.
  table->count = 0;
  table->entries[table->count++] = {nullptr, "help", console_cmd_help, "Lists all commands"};
}

void console_shutdown() {
  platform_lock_guard guard(table_mutex);
  os_aligned_free(table);
  table = nullptr;
}

void console_register_command(const char* name, void* parameter, console_handler handler,
                              const char* help) {
  if (!name || !handler) return;
  platform_lock_guard guard(table_mutex);
  if (!table || table->count >= console_command_max) return;
  // The search and the append share one lock, so two threads cannot both add the same name.
  for (int i = 0; i < table->count; ++i)
    if (string_equals_nocase(table->entries[i].name, name)) return;
  table->entries[table->count++] = {parameter, name, handler, help ? help : "[No Help]"};
}

int console_command_count() {
  platform_lock_guard guard(table_mutex);
  return table ? table->count : 0;
}

int console_execute(const char* line) {
  return line ? console_execute_text(line) : 0;
}

int console_execute_text(std::string_view line) {
  {
    platform_lock_guard guard(table_mutex);
    // This check only keeps a missing table silent. find_command tests again, because the table
    // may go once this lock is released.
    if (!table) return 0;
  }
  console_words words;
  int argument_count = console_tokenise(line, &words);
  console_command command;
  if (!find_command(words.word[0], &command)) {
    console_puts(0, "Unrecognised command - send help for list");
    return 0;
  }
  // The words live on this stack frame, so a handler must copy whatever it wants to keep after
  // returning.
  command.handler(command.parameter, argument_count, &words);
  return 1;
}

void console_toggle_variable(void* parameter, int, const console_words*) {
  if (!parameter) {
    console_puts(0, "pointer is null!");
    return;
  }
  auto* flag = static_cast<uint8_t*>(parameter);
  *flag = *flag == 0 ? 1 : 0;
  console_printf(0, "Variable %s", *flag ? "enabled" : "disabled");
}

void console_cmd_help(void*, int, const console_words*) {
  // Copied first: printing with the lock held would hold it across the output callback.
  console_table copy;
  {
    platform_lock_guard guard(table_mutex);
    if (!table) return;
    copy = *table;
  }
  console_puts(0, "Help");
  for (int i = 0; i < copy.count; ++i) {
    const console_command& command = copy.entries[i];
    // The 12 both pads and limits the name: "help" gets eight leading blanks, and a longer name
    // keeps its first 12 characters.
    console_printf(0, "%12s - %s (p=%x)", command.name, command.help, command.parameter);
  }
}

// Each character takes up a digit position, so "0x1f" reads as 001f, which is 0x1f, and "FF" reads
// as 0. Beyond eight characters only the last eight count.
uint32_t console_parse_hex(const char* text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint32_t value = 0;
  if (!text) return 0;
  for (; *text; ++text) {
    // The loop stops at the terminator, so strchr is not asked for a null character, which it
    // would find at the end of kDigits as digit 16.
    const char* digit = std::strchr(kDigits, *text);
    value = value * 16 + (digit ? static_cast<uint32_t>(digit - kDigits) : 0);
  }
  return value;
}
