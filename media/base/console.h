// media/base/console.h: the media library's debug console. Modules register named commands
// with a handler, a parameter and a help text; a command line is split into words and handed to
// the first command whose name matches, without regard to case. Console output goes to standard
// output as "OUT: <text>" and to an optional output callback.
// Command lines come from outside the process (a debug socket or pipe), so the tokeniser takes
// any bytes: words are cut to fit, extra words are dropped, and nothing is read past the line.
// Threads: any thread may print, register or execute. The table has a lock of its own, held
// neither while a handler runs nor while output is written (handlers print and may register).
// Every print formats into a buffer of its own, so printers on several threads never share one.
// Ownership: command names and help texts are not copied; they must live as long as the table
// (string literals in practice).
#pragma once
#include <cstdint>
#include <string_view>

#include "media/base/custom_format.h"

// --- Output ---

// The formatted text of one print is cut to this many characters (terminator included).
constexpr int console_text_bytes = 500;

// Receives each printed text with the id it was printed under.
using console_output_fn = void (*)(int32_t id, const char* text);

// Formats (at most 499 characters), prints "OUT: <text>\n" to standard output in one write,
// then calls the output callback with (id, text) when one is set.
void console_vprintf(int32_t id, const char* format, custom_args arguments);
template <typename... Args>
void console_printf(int32_t id, custom_format_for<Args...> format, const Args&... arguments) {
  const std::array<custom_arg, sizeof...(Args)> list{custom_make_arg(arguments)...};
  console_vprintf(id, format.text(), list);
}
// The same for a ready text, without formatting.
void console_puts(int32_t id, const char* text);
// Null: no callback.
void console_set_output_callback(console_output_fn callback);

// --- Command lines ---

constexpr int console_word_count = 8;
constexpr int console_word_bytes = 64;  // a word keeps at most 63 characters
constexpr int console_command_max = 32;

// The words of one command line; words past the argument count are empty.
struct console_words {
  char word[console_word_count][console_word_bytes];
};

// Splits `line` into words: a blank, an underscore or a colon ends a word and starts the next
// (so consecutive separators give empty words); other characters are kept while the word has
// fewer than 63, the rest cut. After the seventh separator the rest of the line is ignored.
// Returns the argument count: the separators seen (at most 7) plus 1.
int console_tokenise(std::string_view line, console_words* words);

// --- Commands ---

// A command's handler: its registered parameter, the argument count and the words (word 0 is
// the command's name as typed).
using console_handler = void (*)(void* parameter, int argument_count, const console_words* words);

// Creates the command table with the "help" command ("Lists all commands"). Without a table
// registrations are ignored and lines do nothing. A second call keeps the existing table.
void console_init();
// Frees the table (registrations are ignored again until the next console_init).
void console_shutdown();

// Appends a command. Ignored without a table, with 32 commands registered, with a null name or
// handler, or when a command of that name (without regard to case) exists: the first
// registration wins. A null help reads "[No Help]".
void console_register_command(const char* name, void* parameter, console_handler handler,
                              const char* help);
// The number of registered commands (0 without a table).
int console_command_count();

// Runs the first command whose name matches the line's first word; 1 when one ran. Otherwise
// prints "Unrecognised command - send help for list" (id 0) and returns 0. A null line or a
// missing table: 0 and nothing printed.
[[nodiscard]] int console_execute(const char* line);
[[nodiscard]] int console_execute_text(std::string_view line);

// The handler of the toggle commands: `parameter` points to a byte flag, which goes from 0 to 1
// and from anything else to 0; prints "Variable enabled" or "Variable disabled". A null
// parameter prints "pointer is null!".
void console_toggle_variable(void* parameter, int argument_count, const console_words* words);
// The handler of "help": prints "Help", then "<name> - <help> (p=<parameter>)" per command in
// registration order.
void console_cmd_help(void* parameter, int argument_count, const console_words* words);

// The value of lower-case hexadecimal text; any other character counts as the digit 0 (so
// "1g" is 0x10). Wraps at 32 bits. Null reads as 0.
uint32_t console_parse_hex(const char* text);
