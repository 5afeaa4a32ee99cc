// The debug console: tokeniser, command table, dispatch, built-in handlers and output.
#include "media/base/console.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// --- Tokeniser ---

struct TokenCase {
  std::string line;
  // One more than the number of separators, up to 8, so an empty line still counts one word.
  int argument_count;
  std::vector<std::string> words;  // the first words; the rest must be empty
};

// Each separator ends a word and neighbours are not merged, so ":_ " with its three separators
// gives four empty words, and a trailing blank adds an empty last word.
const TokenCase kTokenCases[] = {
    {"HELP", 1, {"HELP"}},
    {"memorytest:32", 2, {"memorytest", "32"}},
    {"a__b", 3, {"a", "", "b"}},
    {"", 1, {""}},
    {"x ", 2, {"x", ""}},
    {":_ ", 4, {"", "", "", ""}},
    {"setrc qp 12", 3, {"setrc", "qp", "12"}},
    // Seven separators: the eighth word is empty and the rest of the line ignored.
    {"a b c d e f g h i", 8, {"a", "b", "c", "d", "e", "f", "g", ""}},
    {"a b c d e f gg", 7, {"a", "b", "c", "d", "e", "f", "gg"}},
    // A word of 100 characters keeps 63.
    {std::string(100, 'w') + " next", 2, {std::string(63, 'w'), "next"}},
    {"tab\tand\nnewline", 1, {"tab\tand\nnewline"}},  // only blank, "_" and ":" separate
};

TEST(ConsoleTokenise, splits_on_blank_underscore_and_colon) {
  for (const TokenCase& c : kTokenCases) {
    console_words words;
    std::memset(&words, 'X', sizeof words);  // stale contents must not show through
    EXPECT_EQ(console_tokenise(c.line, &words), c.argument_count) << c.line;
    for (int i = 0; i < console_word_count; ++i) {
      // All slots are compared, not just the counted ones, so a slot beyond the last word has to
      // be cleared by the tokeniser.
      std::string expected = i < static_cast<int>(c.words.size()) ? c.words[i] : "";
      EXPECT_EQ(std::string(words.word[i]), expected) << c.line << " word " << i;
    }
  }
}

TEST(ConsoleTokenise, reads_only_the_given_bytes) {
  // The array has no terminator and the view ends after "b". Reading on would turn the second word
  // into "bcd".
  const char buffer[] = {'a', ' ', 'b', 'c', 'd'};
  console_words words;
  EXPECT_EQ(console_tokenise(std::string_view(buffer, 3), &words), 2);
  EXPECT_STREQ(words.word[1], "b");
}

// --- Commands and output ---

struct Printed {
  int32_t id;
  std::string text;
};
// Global because the output callback is a plain function without a context argument. SetUp clears
// it, as it outlives each fixture.
std::vector<Printed> printed;
void collect(int32_t id, const char* text) {
  printed.push_back({id, text});
}

struct Call {
  void* parameter;
  int argument_count;
  std::vector<std::string> words;
};
std::vector<Call> calls;
// Copies the words into strings so that a test can inspect them after console_execute has
// returned, without relying on the lifetime of the console's own buffer.
void record_call(void* parameter, int argument_count, const console_words* words) {
  Call call{parameter, argument_count, {}};
  for (const auto& word : words->word) call.words.emplace_back(word);
  calls.push_back(call);
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    printed.clear();
    calls.clear();
    // Installed before console_init so that output from any later step is collected; TearDown
    // takes it out after the table is gone.
    console_set_output_callback(collect);
    console_init();
  }
  void TearDown() override {
    console_shutdown();
    console_set_output_callback(nullptr);
  }
  static std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Printed& p : printed) out.push_back(p.text);
    return out;
  }
};

TEST_F(Console, the_line_HELP_runs_help) {
  EXPECT_EQ(console_execute("HELP"), 1);
  // Names are right-aligned to 12 columns, so "help" gets eight blanks in front. The number after
  // "p=" is the registered parameter in hexadecimal, 0 for null.
  EXPECT_EQ(texts(), (std::vector<std::string>{"Help", "        help - Lists all commands (p=0)"}));
}

TEST_F(Console, help_lists_every_command_in_registration_order) {
  int marker = 0;
  // A made-up address gives a predictable listing: 0x2a is printed as "p=2a". It is only shown
  // here, as the command itself is not run.
  console_register_command("memorytest", reinterpret_cast<void*>(uintptr_t{0x2a}), record_call,
                           "test memory");
  console_register_command("x", &marker, record_call, nullptr);
  ASSERT_EQ(console_execute("help"), 1);
  ASSERT_EQ(printed.size(), 4u);
  EXPECT_EQ(printed[2].text, "  memorytest - test memory (p=2a)");
  // The address of `marker` changes from run to run, so only the 27 characters up to "(p" are
  // compared: 12 for the name, 3 for the dash with its blanks, 9 for the help text and 3 for "
  // (p".
  EXPECT_EQ(printed[3].text.substr(0, 27), "           x - [No Help] (p");
  for (const Printed& p : printed) EXPECT_EQ(p.id, 0);
}

TEST_F(Console, memorytest_32_passes_the_second_word) {
  int parameter = 0;
  console_register_command("memorytest", &parameter, record_call, "test memory");
  EXPECT_EQ(console_execute("MemoryTest:32"), 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].parameter, &parameter);
  // The count includes the command's own word, so the first real argument is word 1.
  EXPECT_EQ(calls[0].argument_count, 2);
  // Matching ignores case, but the handler receives the word as it was typed.
  EXPECT_EQ(calls[0].words[0], "MemoryTest");
  EXPECT_EQ(calls[0].words[1], "32");
}

TEST_F(Console, an_unknown_word_prints_the_unrecognised_text) {
  EXPECT_EQ(console_execute("frobnicate 1"), 0);
  EXPECT_EQ(texts(), (std::vector<std::string>{"Unrecognised command - send help for list"}));
  EXPECT_EQ(printed[0].id, 0);
  printed.clear();
  EXPECT_EQ(console_execute(""), 0);  // an empty first word matches nothing either
  EXPECT_EQ(texts(), (std::vector<std::string>{"Unrecognised command - send help for list"}));
}

TEST_F(Console, without_a_table_lines_do_nothing_and_registrations_are_dropped) {
  // Removes the table that SetUp made. The test creates a new one further down, so TearDown again
  // has a table to shut down.
  console_shutdown();
  console_register_command("dbgvs", nullptr, record_call, "x");
  EXPECT_EQ(console_command_count(), 0);
  EXPECT_EQ(console_execute("help"), 0);
  EXPECT_EQ(console_execute(nullptr), 0);
  EXPECT_TRUE(printed.empty());
  console_init();
  EXPECT_EQ(console_execute("dbgvs"), 0);  // the earlier registration did not survive
}

TEST_F(Console, the_first_registration_of_a_name_wins) {
  int first = 1, second = 2;
  console_register_command("dbgvs", &first, record_call, "first");
  console_register_command("DBGVS", &second, record_call, "second");
  // Only "help" and the first "dbgvs" are counted: a name that differs just in case is a duplicate
  // and is dropped, not stored behind the first.
  EXPECT_EQ(console_command_count(), 2);
  ASSERT_EQ(console_execute("dbgVS"), 1);
  EXPECT_EQ(calls[0].parameter, &first);
}

TEST_F(Console, a_33rd_command_and_null_names_or_handlers_are_ignored) {
  console_register_command(nullptr, nullptr, record_call, "no name");
  console_register_command("nohandler", nullptr, nullptr, "no handler");
  // The one command is "help" from console_init; neither incomplete registration took a slot.
  EXPECT_EQ(console_command_count(), 1);
  std::vector<std::string> names;
  for (int i = 0; i < 32; ++i) names.push_back("cmd" + std::to_string(i));
  for (const std::string& name : names)
    console_register_command(name.c_str(), nullptr, record_call, "");
  EXPECT_EQ(console_command_count(), 32);  // help and cmd0 to cmd30
  EXPECT_EQ(console_execute("cmd30"), 1);
  // With "help" in the first slot, cmd31 is the 33rd command and finds the table full.
  EXPECT_EQ(console_execute("cmd31"), 0);
  EXPECT_EQ(console_execute("nohandler"), 0);
}

TEST_F(Console, toggle_flips_a_byte_flag) {
  struct ToggleCase {
    uint8_t before, after;
    const char* text;
  };
  // The case that starts at 5 shows that each non-zero value counts as on: the flag goes to 0,
  // where flipping a single bit would have given 4.
  const ToggleCase kCases[] = {
      {0, 1, "Variable enabled"}, {1, 0, "Variable disabled"}, {5, 0, "Variable disabled"}};
  for (const ToggleCase& c : kCases) {
    uint8_t flag = c.before;
    console_register_command("dbgenc", &flag, console_toggle_variable, "toggle encoder debug");
    printed.clear();
    EXPECT_EQ(console_execute("dbgenc"), 1);
    EXPECT_EQ(flag, c.after);
    EXPECT_EQ(texts(), (std::vector<std::string>{c.text}));
    // A fresh table is needed for each case. The first registration of a name wins, so the next
    // "dbgenc" would be ignored and the table would keep the address of a flag that no longer
    // exists.
    console_shutdown();
    console_init();
  }
  console_register_command("dbgnull", nullptr, console_toggle_variable, "");
  printed.clear();
  // The result says that a command was found and run, so it is 1 even though the handler had no
  // variable to change.
  EXPECT_EQ(console_execute("dbgnull"), 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"pointer is null!"}));
}

TEST_F(Console, output_goes_to_standard_output_and_the_callback) {
  testing::internal::CaptureStdout();
  console_printf(7, "rate %d kbit/s", 384);
  console_puts(9, "plain % text");
  // Standard output gets the prefix "OUT: " and a line end. The callback gets the bare text
  // together with the id, which does not appear on standard output.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "OUT: rate 384 kbit/s\nOUT: plain % text\n");
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0].id, 7);
  EXPECT_EQ(printed[0].text, "rate 384 kbit/s");
  EXPECT_EQ(printed[1].id, 9);
  EXPECT_EQ(printed[1].text, "plain % text");
}

TEST_F(Console, a_long_print_is_cut_to_499_characters) {
  std::string long_text(700, 'z');
  console_printf(0, "%s", long_text.c_str());
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].text.size(), 499u);
}

// --- Hexadecimal parsing ---

struct HexCase {
  const char* text;
  uint32_t value;
};
// Each character shifts the value by four bits, whether or not it is a digit: "1g" becomes 0x1,
// then 0x10 with g counted as 0. With nine digits the first is shifted out, which leaves
// 0x23456789.
constexpr HexCase kHexCases[] = {
    {"1f", 0x1f},
    {"deadbeef", 0xdeadbeef},
    {"", 0},
    {"1g", 0x10},
    {"FF", 0},                  // upper case is not a digit here
    {"123456789", 0x23456789},  // wraps at 32 bits
    {nullptr, 0},
};

TEST(ConsoleParseHex, reads_lower_case_hex_and_counts_others_as_zero) {
  for (const HexCase& c : kHexCases)
    EXPECT_EQ(console_parse_hex(c.text), c.value) << (c.text ? c.text : "(null)");
}

}  // namespace
