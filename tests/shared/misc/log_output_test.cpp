/*
 * Checks a log module from the outside: sinks that record what they are given stand in for real
 * outputs, and the tests compare those records with what was logged. The LogOutput fixture
 * initialises the module once per process and empties the records before each test, while
 * categories, levels and callbacks carry over, so tests use names of their own or set the state
 * they depend on. A message goes from a print call through its category's enabled state and level,
 * then to the raw and plain sinks. States that need a new process, such as logging before init or
 * a tiny category table, run in child processes that report through their exit code.
 */
#include "shared/misc/log_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/runtime_start.h"

namespace {

// The text is an owned copy, so a record stays readable after the sink call that brought the
// pointer has returned.
struct Delivery {
  int32_t category;
  int32_t level;
  int64_t timestamp_ms;
  std::string text;
};

// The user pointer must be the vector given to log_output_add_sink. One function therefore serves
// both capture sinks, and the vector that grew tells which sink was called.
int capture(void* user, int32_t category, int32_t level, int64_t timestamp_ms, const char* text) {
  static_cast<std::vector<Delivery>*>(user)->push_back({category, level, timestamp_ms, text});
  return 0;
}

// The module has no shutdown and keeps its sinks, so the fixture's tests share
// one raw and one plain capture sink, added once.
std::vector<Delivery> raw_deliveries;
std::vector<Delivery> plain_deliveries;

// A sink that logs from inside its own call while armed.
bool log_from_sink = false;
// Logs at index -1, which no category level filters, so only the module's handling of nested calls
// can stop the message. If it were delivered while the flag is set, this sink would be called
// again and recurse without end.
int logging_sink(void*, int32_t, int32_t, int64_t, const char*) {
  if (log_from_sink) log_output_printf(-1, log_level_error, "from inside a sink");
  return 0;
}

// The two clocks start at very different values, so a time stamp taken from the wrong one cannot
// pass by chance.
constexpr uint64_t kStartSteadyMs = 5'000;
constexpr int64_t kStartUtcMs = 1'700'000'000'250;

class LogOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Google Test calls this again for each round of a repeated run. Without the flag the sinks
    // would be added a second time and each message would be recorded twice.
    static bool started = false;
    if (started) return;
    started = true;
    runtime_start_for_tests();
    platform_clock_use_manual(kStartSteadyMs, kStartUtcMs);
    log_output_init(log_output_default_capacity);
    log_output_add_sink(capture, &raw_deliveries, 7);  // any non-zero flag means raw
    log_output_add_sink(capture, &plain_deliveries, 0);
    log_output_add_sink(logging_sink, nullptr, 0);
  }
  void SetUp() override {
    raw_deliveries.clear();
    plain_deliveries.clear();
  }
  // Keeps the delivery order, so one comparison of the result checks the number of messages, their
  // order and their text.
  static std::vector<std::string> texts(const std::vector<Delivery>& deliveries) {
    std::vector<std::string> result;
    for (const Delivery& delivery : deliveries) result.push_back(delivery.text);
    return result;
  }
};

// Everything below reads texts the print engine made.
TEST_F(LogOutput, formatter_works) {
  char text[32];
  print_to_buffer(text, sizeof text, "%s|%u|%02X", "ab", 42u, 10u);
  EXPECT_STREQ(text, "ab|42|0A");
}

TEST_F(LogOutput, trace_in_an_info_category_reaches_no_sink_but_index_minus_one_reaches_all) {
  int32_t category = log_output_register_category("FILTERED");
  ASSERT_GE(category, 0);
  // The test rests on this starting level: a higher number is more detailed, so with Info (2) as
  // threshold Trace (3) is dropped and Info itself passes.
  ASSERT_EQ(log_output_get_level(category), log_level_info);

  log_output_printf(category, log_level_trace, "dropped %d", 1);
  EXPECT_TRUE(raw_deliveries.empty());
  EXPECT_TRUE(plain_deliveries.empty());

  log_output_printf(category, log_level_info, "kept %d", 2);
  // Debug (4) is the most detailed level and would fail an Info threshold. It arrives because
  // index -1 has no category to compare with.
  log_output_printf(-1, log_level_debug, "unfiltered %d", 3);
  EXPECT_EQ(texts(raw_deliveries), (std::vector<std::string>{"kept 2", "unfiltered 3"}));
  EXPECT_EQ(texts(plain_deliveries), (std::vector<std::string>{"kept 2", "unfiltered 3"}));
  // The comparisons above do not stop the test when they fail, so the size is asserted before
  // elements are indexed.
  ASSERT_EQ(plain_deliveries.size(), 2u);
  EXPECT_EQ(plain_deliveries[0].category, category);
  EXPECT_EQ(plain_deliveries[0].level, log_level_info);
  EXPECT_EQ(plain_deliveries[1].category, -1);
  EXPECT_EQ(plain_deliveries[1].level, log_level_debug);
}

TEST_F(LogOutput, a_disabled_category_is_dropped_until_its_callback_enables_it) {
  // Static, because the callback is a lambda without captures and can reach a local variable only
  // if it has static storage.
  static int enabled_answer = 0;
  int32_t category = log_output_register_category("SWITCHED");
  EXPECT_EQ(log_output_is_enabled(category), 1);
  // Setting the callback also asks it at once: the category goes from enabled to disabled here
  // without a refresh.
  log_output_set_enable_callback(category, [] { return enabled_answer; });
  EXPECT_EQ(log_output_is_enabled(category), 0);
  // Error passes any of the named levels, so the disabled state is the one thing that can drop
  // this message.
  log_output_printf(category, log_level_error, "while disabled");
  EXPECT_TRUE(plain_deliveries.empty());

  enabled_answer = 1;
  EXPECT_EQ(log_output_is_enabled(category), 0);  // asked again only on refresh
  log_output_refresh_enabled();
  EXPECT_EQ(log_output_is_enabled(category), 1);
  log_output_printf(category, log_level_error, "while enabled");
  EXPECT_EQ(texts(plain_deliveries), std::vector<std::string>{"while enabled"});
  // The module outlives this test, so the callback is taken out rather than left to answer later
  // refreshes.
  log_output_set_enable_callback(category, nullptr);
}

TEST_F(LogOutput, registration_is_case_insensitive_and_cuts_names_to_31_characters) {
  int32_t network = log_output_register_category("NETWORK");
  ASSERT_GE(network, 0);
  EXPECT_EQ(log_output_register_category("network"), network);
  EXPECT_EQ(log_output_find_category("NetWork"), network);
  // The registered name is a prefix of this one, so a lookup that compared only the registered
  // length would wrongly find it.
  EXPECT_EQ(log_output_find_category("NETWORKS"), -1);
  EXPECT_EQ(log_output_find_category(nullptr), -1);

  const std::string forty(40, 'L');
  int32_t long_name = log_output_register_category(forty.c_str());
  ASSERT_GE(long_name, 0);
  const LogCategory* record = log_output_get_category(long_name);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::string(record->name), std::string(31, 'L'));
  // The cut name is the one that is matched, so the same long name finds its
  // record instead of filling the table with copies.
  EXPECT_EQ(log_output_register_category(forty.c_str()), long_name);
  EXPECT_EQ(log_output_find_category(std::string(31, 'l').c_str()), long_name);
}

TEST_F(LogOutput, unregistered_indices_read_as_trace_and_disabled) {
  // Valid indices run from 0 to capacity - 1, so the capacity itself is the first one past the
  // end. Index -1 reads as disabled here although messages logged with it are delivered, so
  // log_output_is_enabled cannot serve as a guard for such messages.
  for (int32_t index : {-1, log_output_default_capacity, 1'000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(log_output_get_category(index), nullptr);
    EXPECT_EQ(log_output_get_level(index), log_level_trace);
    EXPECT_EQ(log_output_is_enabled(index), 0);
  }
}

TEST_F(LogOutput, set_level_by_name_needs_the_whole_name_and_reports_a_change) {
  int32_t network = log_output_register_category("NETWORK");
  // Another test may have registered this category and changed its level. The result is ignored
  // because it depends on whether the level was already Info.
  log_output_set_level_by_name("NETWORK", log_level_info);
  ASSERT_EQ(log_output_get_level(network), log_level_info);
  struct Case {
    const char* name;
    size_t length;  // 0: the whole name
    int32_t level;
    int changed;
    int32_t level_after;
  };
  // The rows run in order on one category, and each starts from the level the row before left. The
  // second row sets Debug, for example, which is why the third reports no change; reordering rows
  // changes the expected values.
  const Case cases[] = {
      {"NET", 0, log_level_debug, 0, log_level_info},             // a prefix is not the name
      {"network", 0, log_level_debug, 1, log_level_debug},        // case-insensitive
      {"NETWORK", 0, log_level_debug, 0, log_level_debug},        // already that level
      {"NETWORK_X", 7, log_level_warning, 1, log_level_warning},  // the first 7 characters
      {"NETWORK", 6, log_level_error, 0, log_level_warning},      // "NETWOR"
      {"NO SUCH", 0, log_level_error, 0, log_level_warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int changed = c.length ? log_output_set_level_by_name_len(c.name, c.length, c.level)
                           : log_output_set_level_by_name(c.name, c.level);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(log_output_get_level(network), c.level_after);
  }
  // Puts the shared category back to Info. The answer is 1 because the last rows left it at
  // Warning.
  EXPECT_EQ(log_output_set_level_by_name("NETWORK", log_level_info), 1);
}

TEST_F(LogOutput, the_level_callback_sets_thresholds_at_registration_and_requery) {
  static int32_t answer = log_level_debug;
  static std::vector<std::string> asked;
  // The callback has no captures, so its answer and its list of names are static. The address of
  // the answer doubles as the user value, which shows that the pointer is handed through
  // unchanged.
  log_output_set_level_callback(
      [](void* user, const char* name) {
        EXPECT_EQ(user, &answer);
        asked.push_back(name);
        return answer;
      },
      &answer);
  int32_t category = log_output_register_category("Queried");
  EXPECT_EQ(log_output_get_level(category), log_level_debug);
  answer = log_level_warning;
  log_output_requery_level("QUERIED");
  EXPECT_EQ(log_output_get_level(category), log_level_warning);
  // The requery was made with "QUERIED", yet the callback was given "Queried": it receives the
  // name as registered, not as the caller spelled it.
  EXPECT_EQ(asked, (std::vector<std::string>{"Queried", "Queried"}));

  // Must be cleared before the test ends, or categories registered by later tests would take their
  // starting level from this callback instead of Info.
  log_output_set_level_callback(nullptr, nullptr);
  log_output_requery_level("QUERIED");  // no callback: unchanged
  EXPECT_EQ(log_output_get_level(category), log_level_warning);
  EXPECT_EQ(log_output_get_level(log_output_register_category("Unqueried")), log_level_info);
}

// One message and the text each kind of sink should get. In "$a$$$x" the section "$a$" is removed,
// the next "$$" becomes one "$", and "x" ends the leading part, which leaves "$x".
struct MarkupCase {
  const char* format;
  const char* argument;  // for "%s%s" formats, the second argument; else null
  const char* raw;
  const char* plain;
};

// Raw sinks see the text as written; plain sinks lose leading markup sections.
constexpr MarkupCase kMarkupCases[] = {
    {"$tag$hello", nullptr, "$tag$hello", "hello"},
    {"$$5", nullptr, "$$5", "$5"},
    {"cost $5", nullptr, "cost $5", "cost $5"},
    {"$a$$b$x", nullptr, "$a$$b$x", "x"},  // sections may follow one another
    {"$a$$$x", nullptr, "$a$$$x", "$x"},   // ...and "$$" among them stores "$"
    {"x$a$", nullptr, "x$a$", "x$a$"},     // after the first character, plain text
    {"$unclosed", nullptr, "$unclosed", ""},
    {"$ta%s", "g$hi", "$tag$hi", "hi"},  // a section that spans two pieces
    {"", nullptr, "", ""},
};

TEST_F(LogOutput, markup_reaches_raw_sinks_and_is_stripped_for_plain_sinks) {
  for (const MarkupCase& c : kMarkupCases) {
    SCOPED_TRACE(c.format);
    raw_deliveries.clear();
    plain_deliveries.clear();
    // A row without an argument passes its format alone, so such a format must not contain a
    // conversion.
    if (c.argument)
      log_output_printf(-1, log_level_info, c.format, c.argument);
    else
      log_output_printf(-1, log_level_info, c.format);
    // One delivery is expected even when the text comes out empty, as for "$unclosed" on the plain
    // side: stripping a message does not suppress it.
    ASSERT_EQ(raw_deliveries.size(), 1u);
    ASSERT_EQ(plain_deliveries.size(), 1u);
    EXPECT_EQ(raw_deliveries[0].text, c.raw);
    EXPECT_EQ(plain_deliveries[0].text, c.plain);
  }
}

TEST_F(LogOutput, plain_text_is_cut_at_255_characters_and_raw_text_takes_whole_pieces_below_255) {
  struct Case {
    std::vector<size_t> pieces;  // lengths of "%s" arguments, letters a, b, c, ...
    // Indices into pieces of those the raw text keeps. A piece that would bring the total to 255
    // or more is left out whole, and later ones are still tried: with 200, 60, 40 the second would
    // make 260 and is skipped, then the third gives 240.
    std::vector<size_t> raw_kept;
  };
  const Case cases[] = {
      {{300}, {}},
      {{200, 60, 40}, {0, 2}},
      {{254}, {0}},
      {{255}, {}},
      {{250, 4, 1}, {0, 1}},  // 254 after the second piece: nothing more fits
      {{100, 200, 150}, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pieces));
    raw_deliveries.clear();
    plain_deliveries.clear();
    std::vector<std::string> arguments;
    std::string whole;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      arguments.emplace_back(c.pieces[i], static_cast<char>('a' + i));
      whole += arguments.back();
    }
    std::string expected_raw;
    for (size_t kept : c.raw_kept) expected_raw += arguments[kept];
    // The format reads three strings whatever the row holds, so missing ones are filled with empty
    // strings, which add nothing to either text.
    arguments.resize(3);
    log_output_printf(-1, log_level_info, "%s%s%s", arguments[0].c_str(), arguments[1].c_str(),
                      arguments[2].c_str());
    ASSERT_EQ(plain_deliveries.size(), 1u);
    // The plain text is cut inside a piece: for 200, 60, 40 it is the 200 letters a and the first
    // 55 letters b.
    EXPECT_EQ(plain_deliveries[0].text, whole.substr(0, 255));
    ASSERT_EQ(raw_deliveries.size(), 1u);
    EXPECT_EQ(raw_deliveries[0].text, expected_raw);
  }
}

TEST_F(LogOutput, hex_dump_lines_are_42_characters) {
  const unsigned char three[] = {0x41, 0x24, 0x0A};
  log_output_hex_dump(-1, log_level_info, three, sizeof three);
  // A line is 8 offset digits, a space, 8 columns of 3 characters, a space and 8 text characters:
  // 8 + 1 + 24 + 1 + 8 = 42. Missing bytes are padded on both sides, here with 17 and 5 spaces.
  // The byte 0x24 is a printable "$" but is shown as a dot.
  const std::string expected =
      std::string("00000000 41 24 0A") + std::string(17, ' ') + "A.." + std::string(5, ' ');
  ASSERT_EQ(expected.size(), log_output_hex_dump_line_length);
  EXPECT_EQ(texts(plain_deliveries), std::vector<std::string>{expected});
  EXPECT_EQ(texts(raw_deliveries), std::vector<std::string>{expected});

  plain_deliveries.clear();
  // The values sit on both sides of the printable range: 0x1F and 0x7F become dots, while 0x20 and
  // 0x7E appear as themselves. The ninth byte forces a second line, whose offset is 8.
  const unsigned char nine[] = {0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF, 'z', '$'};
  log_output_hex_dump(-1, log_level_info, nine, sizeof nine);
  EXPECT_EQ(texts(plain_deliveries),
            (std::vector<std::string>{"00000000 00 1F 20 7E 7F 80 FF 7A  .. ~...z",
                                      "00000008 24                       .       "}));

  plain_deliveries.clear();
  log_output_hex_dump(-1, log_level_info, nine, 0);
  EXPECT_TRUE(plain_deliveries.empty());

  // A dump obeys the category's level like any message: this one starts at Info, so a Debug dump
  // leaves no line.
  int32_t quiet = log_output_register_category("QUIET DUMP");
  log_output_hex_dump(quiet, log_level_debug, nine, sizeof nine);
  EXPECT_TRUE(plain_deliveries.empty());
}

// The nested message is discarded, not postponed: it is missing after the outer call and has still
// not appeared once a later message is delivered.
TEST_F(LogOutput, a_message_logged_from_inside_a_sink_is_dropped) {
  log_from_sink = true;
  log_output_printf(-1, log_level_info, "outer");
  log_from_sink = false;
  EXPECT_EQ(texts(raw_deliveries), std::vector<std::string>{"outer"});
  EXPECT_EQ(texts(plain_deliveries), std::vector<std::string>{"outer"});
  // The module is not left busy.
  log_output_printf(-1, log_level_info, "next");
  EXPECT_EQ(texts(plain_deliveries), (std::vector<std::string>{"outer", "next"}));
}

TEST_F(LogOutput, time_stamps_follow_the_steady_clock_from_the_time_base) {
  // The clock is set first and the time base taken from it afterwards, so the expected stamps do
  // not depend on what earlier tests did to the clock.
  platform_clock_use_manual(kStartSteadyMs, kStartUtcMs);
  log_output_reset_time_base();
  log_output_printf(-1, log_level_info, "first");
  platform_clock_advance_ms(1'234);
  log_output_printf(-1, log_level_info, "second");
  // A wall-clock step does not move stamps until the time base is taken again.
  platform_clock_step_utc_ms(-3'600'000);
  log_output_printf(-1, log_level_info, "third");
  log_output_reset_time_base();
  log_output_printf(-1, log_level_info, "fourth");
  ASSERT_EQ(plain_deliveries.size(), 4u);
  EXPECT_EQ(plain_deliveries[0].timestamp_ms, kStartUtcMs);
  EXPECT_EQ(plain_deliveries[1].timestamp_ms, kStartUtcMs + 1'234);
  EXPECT_EQ(plain_deliveries[2].timestamp_ms, kStartUtcMs + 1'234);
  // Taking the base again picks up the stepped wall clock. The 1,234 ms remain in the sum because
  // advancing the manual clock moved its UTC time along with its steady time.
  EXPECT_EQ(plain_deliveries[3].timestamp_ms, kStartUtcMs + 1'234 - 3'600'000);
  EXPECT_EQ(raw_deliveries[1].timestamp_ms, kStartUtcMs + 1'234);
}

TEST_F(LogOutput, the_typed_front_end_and_the_level_wrappers_log) {
  int32_t category = log_output_register_category("TYPED");
  // The last argument needs more than 32 bits: the low half of 2 to the power 40 is zero, so
  // reading it too narrowly would print 0.
  log_output_print_typed(category, log_level_warning, "%u-%s-%Lu", 5u, "x", uint64_t{1} << 40);
  // The level wrappers take a va_list, which only a variadic function can build. This lambda makes
  // one from its own arguments and ends it after the wrapper has returned.
  auto forward = [](void (*wrapper)(int32_t, const char*, va_list), int32_t index,
                    const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    wrapper(index, format, arguments);
    va_end(arguments);
  };
  forward(log_output_verror, category, "e%d", 0);
  forward(log_output_vwarning, category, "w%d", 1);
  forward(log_output_vinfo, category, "i%d", 2);
  forward(log_output_vtrace, category, "t%d", 3);  // above Info: dropped
  EXPECT_EQ(texts(plain_deliveries),
            (std::vector<std::string>{"5-x-1099511627776", "e0", "w1", "i2"}));
  std::vector<int32_t> levels;
  for (const Delivery& delivery : plain_deliveries) levels.push_back(delivery.level);
  // In the order logged: the typed Warning, then Error, Warning and Info from the wrappers, so
  // each wrapper is seen to supply its own level.
  EXPECT_EQ(levels, (std::vector<int32_t>{1, 0, 1, 2}));
}

TEST_F(LogOutput, the_lock_may_be_held_around_messages) {
  log_output_lock();
  // Logged by the thread that already holds the lock. If the call waited for that lock as if
  // another thread had it, the test would hang here.
  log_output_printf(-1, log_level_info, "held");
  log_output_unlock();
  EXPECT_EQ(texts(plain_deliveries), std::vector<std::string>{"held"});
}

TEST(LogOutputLevelName, names_every_level_and_unknown_values) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "Error"}, {1, "Warning"},   {2, "Info"},       {3, "Trace"},
      {4, "Debug"}, {5, "<unknown>"}, {-1, "<unknown>"},
  };
  for (const auto& [level, name] : cases) EXPECT_STREQ(log_output_level_name(level), name);
}

// Expected fields from Python's datetime, not from our code.
TEST(LogOutputSplitTimestamp, gives_utc_fields_and_milliseconds) {
  // Years are written in full and months count from 1, so the checks below add 1900 and 1 to the
  // tm fields. The last two fields keep tm's own numbering.
  struct Case {
    int64_t timestamp_ms;
    int year, month, day, hour, minute, second;
    uint32_t milliseconds;
    int weekday;      // tm_wday: 0 is Sunday
    int day_of_year;  // tm_yday: 0 is 1 January
  };
  // The row for -1 shows that times before 1970 round down: it is 999 ms into the last second of
  // 1969, not minus 1 ms into 1970. The row for 2000 is the last millisecond of a leap day, whose
  // day of year is 31 + 28 = 59.
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 0, 4, 0},
      {1'700'000'000'123, 2023, 11, 14, 22, 13, 20, 123, 2, 317},
      {951'868'799'999, 2000, 2, 29, 23, 59, 59, 999, 2, 59},
      {-1, 1969, 12, 31, 23, 59, 59, 999, 3, 364},
      {4'102'444'800'000, 2100, 1, 1, 0, 0, 0, 0, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp_ms);
    tm fields{};
    // Starts outside 0 to 999, so a call that left it unwritten would fail the check.
    uint32_t milliseconds = 12345;
    log_output_split_timestamp(c.timestamp_ms, &fields, &milliseconds);
    EXPECT_EQ(fields.tm_year + 1900, c.year);
    EXPECT_EQ(fields.tm_mon + 1, c.month);
    EXPECT_EQ(fields.tm_mday, c.day);
    EXPECT_EQ(fields.tm_hour, c.hour);
    EXPECT_EQ(fields.tm_min, c.minute);
    EXPECT_EQ(fields.tm_sec, c.second);
    EXPECT_EQ(fields.tm_wday, c.weekday);
    EXPECT_EQ(fields.tm_yday, c.day_of_year);
    EXPECT_EQ(milliseconds, c.milliseconds);
    uint32_t only_milliseconds = 0;
    // Either output may be null when the caller wants just the other, which must still be filled
    // in.
    log_output_split_timestamp(c.timestamp_ms, nullptr, &only_milliseconds);
    EXPECT_EQ(only_milliseconds, c.milliseconds);
    tm only_fields{};
    log_output_split_timestamp(c.timestamp_ms, &only_fields, nullptr);
    EXPECT_EQ(only_fields.tm_sec, c.second);
  }
}

// Stores the texts themselves rather than a number. The user pointer must be a vector of strings,
// unlike the one capture expects.
int count_deliveries(void* user, int32_t, int32_t, int64_t, const char* text) {
  static_cast<std::vector<std::string>*>(user)->push_back(text);
  return 0;
}

// The children of the tests below: each runs in a fresh process (the module
// cannot be taken back to its uninitialised state in this one) and exits 0
// when every check held.
[[noreturn]] void log_before_init() {
  // Runs before both the runtime start and log_output_init. These calls have to return normally,
  // since a crash or a hang would keep the child from its exit with 0.
  log_output_printf(-1, log_level_error, "before init %d", 1);
  const unsigned char bytes[] = {1, 2, 3};
  log_output_hex_dump(-1, log_level_error, bytes, sizeof bytes);
  log_output_lock();
  log_output_unlock();
  bool ok = log_output_register_category("EARLY") == -1 &&
            log_output_find_category("EARLY") == -1 &&
            log_output_set_level_by_name("EARLY", 0) == 0;
  runtime_start_for_tests();
  log_output_init(4);
  std::vector<std::string> received;
  // The sink is added after the early messages, so the comparison below also shows that they were
  // not kept and handed over later.
  log_output_add_sink(count_deliveries, &received, 0);
  log_output_printf(-1, log_level_error, "after init");
  ok = ok && received == std::vector<std::string>{"after init"};
  // std::exit does not unwind this function, so the vector the sink points to is not destroyed
  // while the process shuts down.
  std::exit(ok ? 0 : 1);
}

[[noreturn]] void fill_a_table_of_two() {
  runtime_start_for_tests();
  log_output_init(2);
  // Had this call enlarged the table to 20, "C" below would get index 2 instead of -1.
  log_output_init(20);  // a second init changes nothing
  std::vector<std::string> received;
  log_output_add_sink(count_deliveries, &received, 0);
  // The order matters: "A" and "B" fill both places, "C" is then refused, and "b" is still found
  // as entry 1 because an existing name needs no free place.
  bool ok = log_output_register_category("A") == 0 && log_output_register_category("B") == 1 &&
            log_output_register_category("C") == -1 && log_output_register_category("b") == 1;
  // The refused registration returns -1, which is passed straight on, so a category that found no
  // room logs unfiltered. The next line uses entry 0, whose Info level drops the same Debug level.
  log_output_printf(log_output_register_category("C"), log_level_debug, "unfiltered");
  log_output_printf(0, log_level_debug, "filtered");
  ok = ok && received == std::vector<std::string>{"unfiltered"};
  std::exit(ok ? 0 : 1);
}

[[noreturn]] void log_with_capacity_zero() {
  runtime_start_for_tests();
  log_output_init(0);
  std::vector<std::string> received;
  // Added as a raw sink, so the leading "$x$" has to arrive unchanged. The table's size limits
  // categories, not sinks or messages sent with index -1.
  log_output_add_sink(count_deliveries, &received, 1);
  bool ok = log_output_register_category("A") == -1;
  log_output_printf(-1, log_level_info, "$x$still logged");
  ok = ok && received == std::vector<std::string>{"$x$still logged"};
  std::exit(ok ? 0 : 1);
}

TEST(LogOutputFreshProcess, a_message_before_init_is_dropped_without_error) {
  // The "threadsafe" style starts the test program anew for the child. The "fast" style would fork
  // this process as it stands, possibly with the module already initialised by the fixture.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(log_before_init(), ::testing::ExitedWithCode(0), "");
}

TEST(LogOutputFreshProcess, a_full_table_returns_minus_one_and_index_minus_one_is_not_filtered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fill_a_table_of_two(), ::testing::ExitedWithCode(0), "");
}

TEST(LogOutputFreshProcess, a_table_of_capacity_zero_registers_nothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(log_with_capacity_zero(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
