/*
 * Exercises the audio engine's object table, port links, logging, start-up and console commands by
 * calling the engine functions directly and comparing what they return, log and report. The
 * fixture gathers log lines in `lines`, event codes in `events` and console output in `printed`,
 * so a test clears these just before the step whose output it compares. Objects made through the
 * fixture take table slots in order, and the expected slot numbers rest on that. The engine's
 * state is process-wide: a test that needs a fresh start resets it first, and the seeding check
 * runs its start-up in a child process.
 */
#include "media/engine/astream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/engine/as_decoder.h"
#include "media/base/console.h"
#include "media/base/dbg.h"
#include "media/base/media_rand.h"
#include "media/base/tick_buffer.h"
#include "platform/random.h"
#include "tests/support/astream_fixture.h"
#include "tests/support/media_fatal.h"

namespace {

using Astream = AstreamStepped;

// --- Table and codec groups ---

TEST_F(Astream, objects_take_the_first_free_slot_in_group_0) {
  // Ids 0 to 5 fill slots 0 to 5. Destroying the third object opens slot 2 in the middle, so the
  // new object must land there and not in slot 6, and the count goes 6, 5, 6.
  std::vector<AsTestObject*> objects;
  for (int i = 0; i < 6; ++i) objects.push_back(make_object(i, as_type_speaker));
  destroy_object(objects[2]);
  AsTestObject* next = make_object(10, as_type_microphone);
  EXPECT_EQ(as_object_slot(&next->header), 2);
  EXPECT_EQ(as_object_group(&next->header), 0);
  EXPECT_EQ(as_object_count(), 6);
  // An object not in the table is ignored.
  as_object stranger{};
  as_deregister(&stranger);
  EXPECT_EQ(as_object_count(), 6);
}

TEST_F(Astream, codec_flags_choose_the_group_of_encoders_and_decoders) {
  struct Case {
    int32_t kind;
    uint32_t flags;
    uint8_t group;
  };
  // Each row pairs a flag word with the group it must give. A blocking bit beats a family bit: 0x8
  // alone gives 2, but 0x9 gives 0. 0x80000 gives no group by itself yet does not block one, so
  // 0x80000 | 0x20000 still gives 7.
  const Case cases[] = {
      {as_type_encoder, 0x8, 2},
      {as_type_encoder, 0x9, 0},  // bit 0x1: no group
      {as_type_decoder, 0xA, 0},  // bit 0x2: no group
      {as_type_encoder, 0x80000, 0},
      {as_type_decoder, 0x4, 1},
      {as_type_decoder, 0x20, 3},
      {as_type_decoder, 0x100, 4},
      {as_type_encoder, 0x200, 5},
      {as_type_encoder, 0x10000, 6},
      {as_type_decoder, 0x20000, 7},
      {as_type_decoder, 0x10000000, 8},
      {as_type_encoder, 0x40000, 9},
      {as_type_encoder, 0x40000 | 0x8, 2},  // the first family bit in the order decides
      {as_type_encoder, 0x80000 | 0x20000, 7},
      {as_type_encoder, 0, 0},
      {as_type_speaker, 0x8, 0},  // only codecs have groups
  };
  for (const Case& c : cases) {
    EXPECT_EQ(as_codec_group(c.kind, c.flags), c.group) << c.kind << " " << std::hex << c.flags;
    // The speaker row stops here, having tested only the direct function. For codecs the same
    // flags also go through registration, which must store the group that as_codec_group computed.
    if (c.kind != as_type_encoder && c.kind != as_type_decoder) continue;
    AsTestObject* object = make_object(1, c.kind, count_run, c.flags);
    EXPECT_EQ(as_object_group(&object->header), c.group) << std::hex << c.flags;
    destroy_object(object);
  }
}

TEST_F(Astream, a_full_table_stores_nothing_and_the_513th_registration_returns_0) {
  int registered = 0;
  for (int i = 0; i < as_object_max; ++i) {
    // make_object hands back the registration result through its last argument. The assert stops
    // at the first refusal, since the steps below need a table that is exactly full.
    make_object(i, as_type_receiver, count_run, 0, &registered);
    ASSERT_EQ(registered, 1) << i;
  }
  lines.clear();
  AsTestObject* extra = make_object(777, as_type_encoder, count_run, 0x8, &registered);
  EXPECT_EQ(registered, 0);
  // Slot -1 marks an object that is not in the table. The object itself still exists, and the
  // count stays at 512.
  EXPECT_EQ(as_object_slot(&extra->header), -1);
  EXPECT_EQ(as_object_count(), 512);
  EXPECT_EQ(
      lines,
      (std::vector<AsLine>{{777, 3,
                            "astream object table full (512 slots): object of type    encoder    "
                            " not registered"}}));
  EXPECT_TRUE(events.empty());  // no event code fits
  // The table was filled from empty, so live[100] sits in slot 100. Freeing it leaves a single
  // gap, and the next registration has to find that gap instead of failing.
  destroy_object(live[100]);
  AsTestObject* again = make_object(778, as_type_speaker, count_run, 0, &registered);
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(as_object_slot(&again->header), 100);
}

// The fixed width keeps report lines aligned whatever the kind. Kinds 515 and 516 lie inside the
// range 501 to 517 but have no name of their own, so they get the fallback, which is also 14
// characters long.
TEST(AstreamKinds, kind_names_are_14_characters_and_unknown_outside_the_named_kinds) {
  EXPECT_STREQ(as_type_name(501), "   encoder    ");
  EXPECT_STREQ(as_type_name(503), " AUDIO FANOUT ");
  EXPECT_STREQ(as_type_name(509), "inter-dsp tx!?");
  EXPECT_STREQ(as_type_name(514), "   speaker    ");
  EXPECT_STREQ(as_type_name(517), "quality tester");
  for (int32_t kind : {0, 500, 515, 516, 518, -1})
    EXPECT_STREQ(as_type_name(kind), "   UNKNOWN!   ");
  for (int32_t kind = 501; kind <= 517; ++kind) EXPECT_EQ(std::strlen(as_type_name(kind)), 14u);
}

TEST(AstreamKinds, the_header_init_sets_id_and_run_and_clears_the_rest) {
  as_object object;
  // Filling the object with 0xAB first means that a field the init forgets shows up as nonzero,
  // where fresh stack memory might happen to hold zeros.
  std::memset(&object, 0xAB, sizeof object);
  as_run_fn run = [](as_object*, uint32_t) {};
  media_object_header_init(&object, 42, run);
  EXPECT_EQ(object.id, 42);
  EXPECT_EQ(object.run, run);
  // One sum covers three counters: if the init left one, two or all three at the 0xAB pattern, the
  // result would not be 0.
  EXPECT_EQ(object.runs + object.run_time + object.skipped, 0u);
  EXPECT_EQ(object.memory, 0);
  EXPECT_EQ(object.second, 0);
  EXPECT_EQ(object.broken, 0);
  EXPECT_EQ(object.reported, 0);
}

// --- Ports ---

TEST_F(Astream, an_audio_output_feeds_several_inputs_and_each_input_one_output) {
  // An output only counts its inputs in fan_out, while an input stores its one peer. That is why a
  // second input raises the count to 2, but a second output on the same input is refused.
  AsTestObject* mic = make_object(1, as_type_microphone);
  AsTestObject* first = make_object(2, as_type_encoder);
  AsTestObject* second = make_object(3, as_type_encoder);
  EXPECT_EQ(as_connect_audio(&mic->audio_out, &first->audio_in), 1);
  EXPECT_EQ(as_connect_audio(&mic->audio_out, &second->audio_in), 1);
  EXPECT_EQ(mic->audio_out.fan_out, 2);
  EXPECT_EQ(first->audio_in.peer, &mic->audio_out);
  // The refusal is logged and reported under id 2, the owner of the busy input, although the
  // output of object 3 was the newcomer.
  EXPECT_EQ(as_connect_audio(&second->audio_out, &first->audio_in), 0);
  EXPECT_EQ(lines, (std::vector<AsLine>{{2, 3, "as_connect: audio input is already connected"}}));
  EXPECT_EQ(events, (std::vector<AsEvent>{{2, 0x1030}}));

  lines.clear();
  events.clear();
  // Connected, but to another output.
  EXPECT_EQ(as_disconnect_audio(&second->audio_out, &first->audio_in), 0);
  EXPECT_EQ(lines, (std::vector<AsLine>{{3, 3, "as_disconnect: audio output not connected"}}));
  second->audio_out.fan_out = 1;  // make the output look connected elsewhere
  lines.clear();
  events.clear();
  // With fan_out forced to 1 the output passes its own check, and the comparison of peers is
  // reached. The input's peer is the microphone's output, so the refusal now carries id 2 and code
  // 0x1050.
  EXPECT_EQ(as_disconnect_audio(&second->audio_out, &first->audio_in), 0);
  EXPECT_EQ(
      lines,
      (std::vector<AsLine>{{2, 3, "as_disconnect: audio input connected, but not to output"}}));
  EXPECT_EQ(events, (std::vector<AsEvent>{{2, 0x1050}}));
  // Takes back the count set by hand, so that the output again matches its real state of having no
  // inputs.
  second->audio_out.fan_out = 0;

  EXPECT_EQ(as_disconnect_audio(&mic->audio_out, &first->audio_in), 1);
  EXPECT_EQ(as_disconnect_audio(&mic->audio_out, &second->audio_in), 1);
  EXPECT_EQ(mic->audio_out.fan_out, 0);
  EXPECT_EQ(first->audio_in.connected, 0);
  EXPECT_EQ(first->audio_in.peer, nullptr);
}

TEST_F(Astream, refusals_log_and_report_each_reason) {
  AsTestObject* a = make_object(11, as_type_receiver);
  AsTestObject* b = make_object(12, as_type_decoder);
  AsTestObject* c = make_object(13, as_type_transmitter);
  // Builds the packet chain a to b to c. It leaves a's output and c's input busy, both of b's
  // packet ports busy, and c's packet output free; the cases below pick their ports from these
  // states.
  ASSERT_EQ(as_connect_packet(&a->packet_out, &b->packet_in), 1);
  ASSERT_EQ(as_connect_packet(&b->packet_out, &c->packet_in), 1);
  lines.clear();
  events.clear();

  struct Case {
    const char* name;
    int (*call)(AsTestObject*, AsTestObject*, AsTestObject*);
    std::vector<AsLine> lines;
    std::vector<AsEvent> events;
  };
  const Case cases[] = {
      {"packet connect, both sides connected",
       [](AsTestObject* a, AsTestObject*, AsTestObject* c) {
         // Both ports are busy, each with b. Both faults are reported in one call, the input's
         // owner 13 before the output's owner 11.
         return as_connect_packet(&a->packet_out, &c->packet_in);
       },
       {{13, 3, "as_connect: packet input is already connected"},
        {11, 3, "as_connect: packet output is already connected"}},
       {{13, 0x1030}, {11, 0x1030}}},
      {"audio disconnect, neither side connected",
       [](AsTestObject* a, AsTestObject* b, AsTestObject*) {
         return as_disconnect_audio(&a->audio_out, &b->audio_in);
       },
       {{12, 3, "as_disconnect: audio input not connected"},
        {11, 3, "as_disconnect: audio output not connected"}},
       {{12, 0x1040}, {11, 0x1040}}},
      {"packet disconnect, input connected elsewhere",
       [](AsTestObject*, AsTestObject* b, AsTestObject*) {
         // Both of b's packet ports are connected, but not to each other: its input belongs to a.
         // That isolates the wrong-peer refusal from the not-connected ones.
         return as_disconnect_packet(&b->packet_out, &b->packet_in);
       },
       {{12, 3, "as_disconnect: packet input connected, but not to output"}},
       {{12, 0x1050}}},
      {"packet disconnect, output not connected",
       [](AsTestObject*, AsTestObject*, AsTestObject* c) {
         return as_disconnect_packet(&c->packet_out, &c->packet_in);
       },
       {{13, 3, "as_disconnect: packet output not connected"}},
       {{13, 0x1040}}},
      {"null sides",
       [](AsTestObject* a, AsTestObject*, AsTestObject*) {
         // The four results are added, so the sum is 0 only when each call refused. Lines and
         // events carry id 0 even where one side is valid, and the text tells which side was null.
         return as_connect_audio(&a->audio_out, nullptr) + as_connect_packet(nullptr, nullptr) +
                as_disconnect_audio(nullptr, &a->audio_in) +
                as_disconnect_packet(&a->packet_out, nullptr);
       },
       {{0, 3, "as_connect: audio input NULL; output valid"},
        {0, 3, "as_connect: packet input NULL; output NULL"},
        {0, 3, "as_disconnect: audio input valid; output NULL"},
        {0, 3, "as_disconnect: packet input NULL; output valid"}},
       {{0, 0x1020}, {0, 0x1020}, {0, 0x1020}, {0, 0x1020}}},
  };
  // The cases share a, b and c and run in turn, so each refusal has to leave the links as they
  // were or the next case would start from a different state.
  for (const Case& c_case : cases) {
    lines.clear();
    events.clear();
    EXPECT_EQ(c_case.call(a, b, c), 0) << c_case.name;
    EXPECT_EQ(lines, c_case.lines) << c_case.name;
    EXPECT_EQ(events, c_case.events) << c_case.name;
  }
  // After all the refusals the original links are still there and come apart normally.
  EXPECT_EQ(a->packet_out.peer, &b->packet_in);
  EXPECT_EQ(as_disconnect_packet(&a->packet_out, &b->packet_in), 1);
  EXPECT_EQ(as_disconnect_packet(&b->packet_out, &c->packet_in), 1);
  EXPECT_EQ(a->packet_out.connected + b->packet_in.connected, 0);
}

// --- Logging ---

TEST_F(Astream, the_traced_object_passes_its_budget_at_level_3) {
  lines.clear();
  // The setter itself logs a line, under id 0 at level 3, which is why `lines` is cleared again
  // before the traced messages.
  as_set_traced_object(7, 2);
  EXPECT_EQ(
      lines,
      (std::vector<AsLine>{{0, 3, "Traced object id =7, nr messages =2, as_trace_level = 1"}}));
  lines.clear();
  // The budget is 2 and the threshold 1. "first 1" takes one, the level 2 line passes on its own
  // level and takes none, "second" takes the last, and "third" is dropped. Traced lines come out
  // at level 3 whatever level they were logged with.
  as_log(7, 0, "first %d", 1);
  as_log(8, 0, "other object");    // below the threshold, not traced: dropped
  as_log(7, 2, "at level %d", 2);  // at or above the threshold: its own level, no budget
  as_log(7, 0, "second");
  as_log(7, 0, "third");  // the budget is spent
  // as_log_text passes its text on as it stands, so the percent sign is not treated as a format.
  // Level 1 equals the threshold, which is enough.
  as_log_text(9, 1, "%d is no format here");
  EXPECT_EQ(lines, (std::vector<AsLine>{{7, 3, "first 1"},
                                        {7, 2, "at level 2"},
                                        {7, 3, "second"},
                                        {9, 1, "%d is no format here"}}));
}

TEST_F(Astream, the_budget_is_spent_without_a_log_callback_and_levels_compare_unsigned) {
  as_set_traced_object(5, 1);
  as_set_log_callback(nullptr);
  // No callback receives this line, yet it uses up the budget of 1, so the next level 0 line from
  // object 5 is dropped.
  as_log(5, 0, "lost");
  // The lambda captures nothing, which works only because `lines` has static storage.
  as_set_log_callback([](int32_t id, int32_t level, const char* text) {
    lines.push_back({id, level, text});
  });
  lines.clear();
  as_log(5, 0, "not traced any more");
  // Compared as unsigned, -1 becomes 0xFFFFFFFF and exceeds the threshold. The callback still
  // receives the level as -1.
  as_log(1, -1, "a negative level is above every threshold");
  EXPECT_EQ(lines, (std::vector<AsLine>{{1, -1, "a negative level is above every threshold"}}));
}

TEST_F(Astream, a_failed_critical_allocation_logs_reports_and_stops) {
  // The id is printed as eight hexadecimal digits, 0x1234 as 00001234, and the kind with its
  // padded name.
  EXPECT_MEDIA_FATAL(as_crit_malloc_failed(0x1234, as_type_speaker),
                     "critical malloc failed allocating object 00001234 of type    speaker    ");
}

// --- Start ---

TEST_F(Astream, a_second_init_reports_and_changes_nothing) {
  // An object registered before the second as_init is the witness: had the table been rebuilt,
  // slot 0 would be empty, and a new mutex would leave earlier holders of the pointer with the old
  // one.
  AsTestObject* object = make_object(1, as_type_speaker);
  os_mutex* mutex = as_mutex();
  testing::internal::CaptureStdout();
  as_init();
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("*** astream: initialised twice?\n"), std::string::npos) << printed;
  EXPECT_EQ(as_object_slot(&object->header), 0);
  EXPECT_EQ(as_mutex(), mutex);
}

TEST_F(Astream, init_logs_its_start_and_end_and_makes_the_tick_buffers) {
  // The fixture has already started the engine, and a second as_init would only complain. After
  // the reset, the callback and the level are set before as_init so that its own level 0 lines are
  // recorded.
  as_reset_for_tests();
  lines.clear();
  as_set_log_callback([](int32_t id, int32_t level, const char* text) {
    lines.push_back({id, level, text});
  });
  as_set_trace_level(0);
  as_set_thread_mode_for_tests(as_thread_mode::stepped);
  as_init();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), (AsLine{0, 0, "astream: initialisation started"}));
  EXPECT_EQ(lines.back(), (AsLine{0, 0, "astream: initialisation complete"}));
  EXPECT_EQ(line_count("buffers: 512/6 buffers; "), 1u);
  EXPECT_EQ(line_count("buffers: created "), 1u);
  EXPECT_EQ(os_mutex_count(as_mutex()), 0);
  // The tick buffer functions are called with the engine lock held. The count of 0 just above
  // shows that as_init did not leave the mutex locked.
  AsLock lock;
  EXPECT_EQ(tick_buffer_in_use(), 0);
}

TEST(AstreamInit, init_seeds_the_random_generator_from_the_platform) {
  // In this style the child runs the test binary afresh and repeats this test up to the exit
  // statement, so as_init there meets a process in which the engine has not started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child: the generator is process-wide. Two children with different platform bytes
  // must draw different values; the same bytes, the same values.
  auto first_draw_with = [](uint8_t fill) {
    // Static, because the random source is a lambda without captures and can reach only variables
    // with static storage.
    static uint8_t byte = 0;
    byte = fill;
    platform_random_set_source(
        [](void*, void* buffer, size_t length) { std::memset(buffer, byte, length); }, nullptr);
    as_set_thread_mode_for_tests(as_thread_mode::stepped);
    as_init();
    return media_rand_1000();
  };
  int32_t seeded_5a = 0;
  {
    // Reference values from a separate seeding with the same word.
    media_rand_seed(0x5A5A5A5A);
    // Four platform bytes of 0x5A make the word 0x5A5A5A5A, so the first draw after as_init must
    // equal the first draw after seeding with that word directly.
    seeded_5a = media_rand_1000();
  }
  EXPECT_EXIT(_exit(first_draw_with(0x5A) == seeded_5a ? 0 : 1), testing::ExitedWithCode(0), "");
}

// --- Console ---

TEST_F(AstreamConsole, init_registers_quality_and_traceobject) {
  printed.clear();
  ASSERT_EQ(console_execute("help"), 1);
  bool quality = false;
  bool traceobject = false;
  for (const std::string& line : printed) {
    quality |= line.find("quality - list decoder quality contributions (p=") != std::string::npos;
    traceobject |= line.find("traceobject - set traced object and number of trace messages (p=") !=
                   std::string::npos;
  }
  EXPECT_TRUE(quality);
  EXPECT_TRUE(traceobject);
}

TEST_F(AstreamConsole, traceobject_needs_exactly_two_decimal_arguments) {
  // console_execute returns 1 even when the command rejects its arguments, so the missing "Traced
  // object" line is what shows the refusal.
  ASSERT_EQ(console_execute("traceobject 9"), 1);
  ASSERT_EQ(console_execute("traceobject 9 4 1"), 1);
  EXPECT_EQ(line_count("Traced object"), 0u);
  ASSERT_EQ(console_execute("traceobject 9 4"), 1);
  EXPECT_EQ(lines.back(),
            (AsLine{0, 3, "Traced object id =9, nr messages =4, as_trace_level = 1"}));
  lines.clear();
  as_log(9, 0, "traced");
  EXPECT_EQ(lines, (std::vector<AsLine>{{9, 3, "traced"}}));
}

TEST_F(AstreamConsole, quality_lists_the_decoders_in_slot_order) {
  // The speaker and the encoder take slots 0 and 2, which puts the decoders in slots 1 and 3. The
  // list must skip the other kinds and print slot numbers, not the ids 2 and 4.
  make_object(1, as_type_speaker);
  as_decoder* first = as_decoder_create(2, 0x2, 0);
  make_object(3, as_type_encoder);
  as_decoder* second = as_decoder_create(4, 0x8, 0);
  printed.clear();
  ASSERT_EQ(console_execute("quality"), 1);
  std::string zeros;
  for (int i = 0; i < 9; ++i) zeros += "     0 ";
  // A decoder's score starts at -1000 and is held to -100..100 from its first run on.
  EXPECT_EQ(printed, (std::vector<std::string>{"  1: " + zeros + ", q: -1000", "  1: ",
                                               "  3: " + zeros + ", q: -1000", "  3: "}));
  // These decoders come from as_decoder_create and not from make_object, so the test destroys them
  // itself.
  EXPECT_EQ(as_decoder_destroy(first), 1);
  EXPECT_EQ(as_decoder_destroy(second), 1);
}

TEST_F(AstreamConsole, the_usage_report_counts_kinds_501_to_517_and_the_tick_buffers) {
  AsTestObject* a = make_object(1, as_type_speaker);
  AsTestObject* b = make_object(2, as_type_speaker);
  AsTestObject* tester = make_object(3, as_type_quality_tester);
  AsTestObject* odd = make_object(4, 600);
  // The speakers add up to 100 + 301 = 401 bytes, and the mean is cut to a whole number: 401 / 2
  // gives 200. Kind 600 is outside the reported range, so its 7 bytes and the object itself are
  // missing from the total of 3.
  a->header.memory = 100;
  b->header.memory = 301;
  tester->header.memory = 50;
  odd->header.memory = 7;
  {
    AsLock lock;
    // Both records are held at once before either is released, which lifts the high watermark to 2
    // although none is in use when the report is printed.
    tick_record* one = tick_buffer_get_free();
    tick_record* two = tick_buffer_get_free();
    tick_buffer_release(two);
    tick_buffer_release(one);
  }
  printed.clear();
  as_usage_report();
  EXPECT_EQ(printed, (std::vector<std::string>{
                         "audio DSP object usage",
                         " 2 objects of type    speaker     using 401 bytes (mean=200)",
                         " 1 objects of type quality tester using 50 bytes (mean=50)",
                         "3 objects in total from a possible maximum of 512",
                         "tick buffer high watermark is 2 of 256; last delivered was 1",
                         "overal hwm: 2,  current max: 2,  current min: 0"}));
}

}  // namespace
