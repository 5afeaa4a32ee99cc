/*
 * Drives the stepped engine through its public calls and checks what it leaves behind: slots in
 * the object table, the two locks, bytes in profile labels, and lines that are logged or printed.
 * Most tests use a fixture that starts the engine before the body and collects its log in `lines`;
 * the label tests and the seeding test do without it. Ticks pass only when a test runs them, so
 * throttling can be checked to the exact tick. The console tests bring the console up around the
 * engine, since starting the engine is what registers the commands.
 */
#include "media/engine/vstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "media/base/console.h"
#include "media/base/dbg.h"
#include "platform/random.h"
#include "tests/support/fake_alg.h"
#include "tests/support/media_fatal.h"
#include "tests/support/vstream_fixture.h"
#include "video/vutil/font.h"

namespace {

using Vstream = VstreamStepped;

// --- Start ---

// The start loads the built-in font into font slot 0; a later start (after the reset) finds
// the font module already started and keeps the same font there.
TEST_F(Vstream, init_puts_the_built_in_font_in_slot_zero) {
  font_record* font = font_slot(0);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->char_count, 256u);
  // Without the reset, the second vs_init would only report that the engine is already up and the
  // font path would not run again.
  vs_reset_for_tests();
  vs_init();
  EXPECT_EQ(font_slot(0), font);
  EXPECT_EQ(font_glyph_advance(font, 'A'), 7);
}

// --- Table ---

TEST_F(Vstream, objects_take_the_lowest_free_slot) {
  std::vector<VsTestObject*> objects;
  for (int i = 0; i < 12; ++i) objects.push_back(make_object(i, vs_type_scaleto));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(vs_object_slot(&objects[i]->header), i);
  EXPECT_EQ(vs_object_count(), 12);

  // Slot 9 is freed before slot 4, so reusing slots in the order they were freed would hand out 9
  // first. The lowest index wins instead: 4, then 9, and with both holes filled the table goes on
  // at 12.
  destroy_object(objects[9]);
  destroy_object(objects[4]);
  // Removing an object does not move the others up: slot 8 keeps its object although slot 4 below
  // it is now empty.
  EXPECT_EQ(vs_object_slot(&objects[8]->header), 8);
  EXPECT_EQ(vs_object_count(), 10);
  VsTestObject* next = make_object(100, vs_type_camera);
  EXPECT_EQ(vs_object_slot(&next->header), 4);
  VsTestObject* after = make_object(101, vs_type_camera);
  EXPECT_EQ(vs_object_slot(&after->header), 9);
  VsTestObject* last = make_object(102, vs_type_camera);
  EXPECT_EQ(vs_object_slot(&last->header), 12);
}

TEST_F(Vstream, the_table_holds_256_objects_and_the_257th_is_fatal) {
  for (int i = 0; i < vs_object_max; ++i) make_object(i, vs_type_compose);
  EXPECT_EQ(vs_object_count(), 256);
  EXPECT_MEDIA_FATAL(make_object(256, vs_type_compose), "VStream is out of objects");
  // A freed slot takes the next one.
  VsTestObject* seventh = live[7];
  destroy_object(seventh);
  VsTestObject* again = make_object(300, vs_type_compose);
  EXPECT_EQ(vs_object_slot(&again->header), 7);
}

TEST_F(Vstream, deregistering_an_unknown_object_is_fatal) {
  VsTestObject* object = make_object(1, vs_type_camera);
  vs_object stranger{};
  // The child of a death test runs at other addresses: any address is accepted.
  EXPECT_MEDIA_FATAL(vs_deregister(&stranger), "Object [0-9a-f]+ not found in vs_deregister");
  destroy_object(object);
  // A lookup answers -1 for a header that is not in the table.
  EXPECT_EQ(vs_object_slot(&object->header), -1);
}

// --- Start ---

TEST_F(Vstream, a_second_init_reports_and_changes_nothing) {
  // Registered before the second init, so a start that cleared the table would show up as a lost
  // slot, and one that made new locks as a different mutex pointer.
  VsTestObject* object = make_object(1, vs_type_camera);
  os_mutex* vsm = vs_mutex();
  testing::internal::CaptureStdout();
  vs_init();
  std::string printed = testing::internal::GetCapturedStdout();
  // The message is searched in two parts because the thread number printed between them differs
  // from run to run.
  EXPECT_NE(printed.find("*** os_errorf: [thread "), std::string::npos) << printed;
  EXPECT_NE(printed.find("] **** vstream already initialized?\n"), std::string::npos) << printed;
  EXPECT_EQ(vs_object_slot(&object->header), 0);
  EXPECT_EQ(vs_mutex(), vsm);
}

TEST_F(Vstream, init_makes_both_engine_locks) {
  EXPECT_NE(vs_mutex(), nullptr);
  EXPECT_NE(vs_packet_rx_mutex(), nullptr);
  EXPECT_NE(vs_mutex(), vs_packet_rx_mutex());
  EXPECT_EQ(os_mutex_count(vs_mutex()), 0);
}

TEST(VstreamInit, init_seeds_the_random_generator_from_the_platform) {
  // The threadsafe style runs the test binary afresh for the child. A plain fork would inherit a
  // process in which an earlier test may already have used up the one seeding.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child: the seeding happens once per process.
  EXPECT_EXIT(
      {
        static int draws = 0;
        platform_random_set_source(
            [](void*, void* buffer, size_t length) {
              ++draws;
              std::memset(buffer, 0x5A, length);
            },
            nullptr);
        vs_set_thread_mode_for_tests(vs_thread_mode::stepped);
        vs_init();
        _exit(draws > 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(Vstream, init_installs_the_debug_print_hook_at_level_plus_10) {
  vs_set_trace_level(0);
  dbg_hook_call(2, "#bm=0 mem=0");
  EXPECT_EQ(lines, (std::vector<VsLine>{{0, 12, "#bm=0 mem=0"}}));
}

// --- Profile labels ---

TEST(VstreamLabel, labels_copy_up_to_the_terminator_and_leave_the_rest) {
  // "scaleto" is 7 characters and its terminator, so 8 bytes. At 16 characters or more the label
  // is cut at 16 bytes and carries no terminator, so a reader must stop at the field's length.
  struct Case {
    const char* text;
    size_t copied;  // bytes written, terminator included
  };
  for (Case c : {Case{"scaleto", 8}, Case{"0123456789abcdef", 16}, Case{"0123456789abcdefXYZ", 16},
                 Case{"", 1}}) {
    vs_profile_record record;
    // The 0xAA fill makes bytes the setter did not write recognisable.
    std::memset(&record, 0xAA, sizeof record);
    vs_profile_set_label(&record, c.text);
    EXPECT_EQ(std::memcmp(record.text, c.text, c.copied), 0) << c.text;
    for (size_t i = c.copied; i < sizeof record; ++i)
      EXPECT_EQ(static_cast<unsigned char>(record.text[i]), 0xAA) << c.text << " " << i;
  }
}

TEST(VstreamLabel, value_labels_put_the_words_first) {
  vs_profile_record record;
  std::memset(&record, 0xAA, sizeof record);
  // The value shares storage with the first four text bytes, so the label starts at byte 4 and its
  // first 12 characters reach byte 15.
  vs_profile_set_value_label(&record, 0x11223344, "decoder-one!!");
  EXPECT_EQ(record.words[0], 0x11223344u);
  EXPECT_EQ(std::memcmp(record.text + 4, "decoder-one!", 12), 0);

  std::memset(&record, 0xAA, sizeof record);
  // Two words take 8 bytes, and the 8 characters of "decerror" fill bytes 8 to 15 with no
  // terminator.
  vs_profile_set_values_label(&record, 7, 9, "decerror");
  EXPECT_EQ(record.words[0], 7u);
  EXPECT_EQ(record.words[1], 9u);
  EXPECT_EQ(std::memcmp(record.text + 8, "decerror", 8), 0);

  std::memset(&record, 0xAA, sizeof record);
  // Three characters and the terminator take bytes 8 to 11; byte 12 must keep its fill.
  vs_profile_set_values_label(&record, 1, 2, "dec");
  EXPECT_EQ(std::memcmp(record.text + 8, "dec", 4), 0);
  EXPECT_EQ(static_cast<unsigned char>(record.text[12]), 0xAA);
}

// --- Logging ---

TEST_F(Vstream, throttled_errors_log_once_per_64_tick_window) {
  vs_log_error_throttled("decoder overrun");  // tick 0: the first line always goes out
  run_ticks(30);
  vs_log_error_throttled("decoder overrun");
  run_ticks(33);  // tick 63: still the first window
  vs_log_error_throttled("decoder overrun");
  run_ticks(1);  // tick 64
  vs_log_error_throttled("decoder overrun");
  // Same tick as the line just logged, so this one is only counted.
  vs_log_error_throttled("decoder overrun");
  run_ticks(200);
  // The skip count is shared by all texts: the 1 reported here is a "decoder overrun" that was
  // held back.
  vs_log_error_throttled("other text");
  EXPECT_EQ(lines, (std::vector<VsLine>{{0, 1, "decoder overrun (0 errors skipped)"},
                                        {0, 1, "decoder overrun (2 errors skipped)"},
                                        {0, 1, "other text (1 errors skipped)"}}));
}

// --- Console ---

class VstreamConsole : public VstreamStepped {
 public:
  // Static because the output callback is a lambda without captures; it therefore outlives each
  // test and SetUp has to clear it.
  static inline std::vector<std::string> printed;

 protected:
  void SetUp() override {
    console_init();
    printed.clear();
    console_set_output_callback([](int32_t, const char* text) { printed.push_back(text); });
    VstreamStepped::SetUp();
  }
  void TearDown() override {
    // Reverse of SetUp: the engine goes down while the console it registered with still exists.
    VstreamStepped::TearDown();
    console_set_output_callback(nullptr);
    console_shutdown();
  }
};

TEST_F(VstreamConsole, init_registers_the_engine_commands_with_their_help) {
  EXPECT_EQ(console_command_count(), 8);  // "help" and seven
  printed.clear();
  ASSERT_EQ(console_execute("help"), 1);
  const char* expected[] = {"dbgvs - toggle vstream debug",
                            "dbgtest - toggle test debug",
                            "dbgmedia - toggle media tx disable",
                            "dbgticks - toggle vs ticks debug",
                            "memorytest - enable memory test",
                            "mask - set disable mask",
                            "exit - exit"};
  // Two lines come before the seven commands, hence the offset of 2 below.
  ASSERT_EQ(printed.size(), 9u);
  for (size_t i = 0; i < std::size(expected); ++i)
    EXPECT_NE(printed[i + 2].find(std::string(expected[i]) + " (p="), std::string::npos)
        << printed[i + 2];
}

TEST_F(VstreamConsole, dbgvs_toggles_the_vstream_debug_flag) {
  EXPECT_FALSE(vs_debug_enabled());
  ASSERT_EQ(console_execute("dbgvs"), 1);
  EXPECT_TRUE(vs_debug_enabled());
  // Command names match whatever their case.
  ASSERT_EQ(console_execute("DBGVS"), 1);
  EXPECT_FALSE(vs_debug_enabled());
}

TEST_F(VstreamConsole, memorytest_and_mask_take_a_decimal_argument_or_their_default) {
  struct Case {
    const char* line;
    const char* printed;
  };
  // The default stands in only for a missing argument; one that is present but not a number gives
  // 0, as "lots" shows. The mask is read as decimal and printed as hex, so 255 comes back as ff.
  const Case cases[] = {
      {"memorytest 32", "memorytest using 32 megabytes"},
      {"memorytest", "memorytest using 16 megabytes"},
      {"memorytest lots", "memorytest using 0 megabytes"},
      {"mask 255", "mask set to ff"},
      {"mask", "mask set to 0"},
      {"mask 99999999999999", "mask set to 0"},  // out of range: not a number it can hold
  };
  for (const Case& c : cases) {
    printed.clear();
    ASSERT_EQ(console_execute(c.line), 1) << c.line;
    EXPECT_EQ(printed, std::vector<std::string>{c.printed}) << c.line;
  }
}

TEST_F(VstreamConsole, exit_ends_the_process) {
  EXPECT_MEDIA_FATAL((void)console_execute("exit"), "arse!");
}

// --- Usage report ---

TEST_F(Vstream, the_usage_report_counts_kinds_1_to_32_per_kind) {
  // An unusual level, so the check below shows that the report's lines go out at the trace level
  // in force.
  vs_set_trace_level(0xBEEF);
  VsTestObject* first = make_object(1, vs_type_camera);
  VsTestObject* second = make_object(2, vs_type_camera);
  VsTestObject* desktop = make_object(3, vs_type_desktop);
  // Kind 40 lies outside 1 to 32: it gets a "Bad object type" line with its slot and is left out
  // of the per-kind totals.
  VsTestObject* odd = make_object(4, 40);
  VsTestObject* top = make_object(5, vs_type_max);
  first->header.memory = 100;
  // 100 + 301 = 401 bytes over two objects; the mean is cut to a whole number, 200.
  second->header.memory = 301;
  desktop->header.memory = 5000;
  top->header.memory = 8;
  odd->header.memory = 1;
  int before = 0;
  int high_water = 0;
  int maximum = 0;
  // Other tests in the process may have moved these figures, so the expected count is built on the
  // values read here.
  alg_usage_stats(&before, &high_water, &maximum);
  fake_alg codec;
  alg_handle first_codec = ALG_create(codec.fxns(), 0, nullptr);
  alg_handle second_codec = ALG_create(codec.fxns(), 0, nullptr);
  ASSERT_NE(first_codec, 0u);
  ASSERT_NE(second_codec, 0u);
  // Taken while both codecs exist, so the report must show two more than before.
  vs_usage_report();
  ALG_delete(first_codec);
  ALG_delete(second_codec);
  std::vector<std::string> texts;
  for (const VsLine& line : lines) {
    EXPECT_EQ(line.id, 0);
    EXPECT_EQ(line.level, 0xBEEF);
    texts.push_back(line.text);
  }
  // Six lines up to the heap heading and two for the algorithms are certain. The number of heap
  // lines between them is left open, so the last two are found from the end.
  ASSERT_GE(texts.size(), 8u);
  EXPECT_EQ(texts[0], "video DSP object usage");
  EXPECT_EQ(texts[1], "Bad object type 40 at slot 3");
  EXPECT_EQ(texts[2], " 2 objects of type  9 using 401 bytes (mean=200)");
  EXPECT_EQ(texts[3], " 1 objects of type 27 using 5000 bytes (mean=5000)");
  EXPECT_EQ(texts[4], " 1 objects of type 32 using 8 bytes (mean=8)");
  EXPECT_EQ(texts[5], "DSP Heap usage");
  EXPECT_EQ(texts[texts.size() - 2], "DSP ALG usage");
  std::string algorithms = std::to_string(before + 2) +
                           " algorithms in use from a possible maximum of 1024 (hwm " +
                           std::to_string(std::max(high_water, before + 2)) + ")";
  EXPECT_EQ(texts.back(), algorithms);
}

}  // namespace
