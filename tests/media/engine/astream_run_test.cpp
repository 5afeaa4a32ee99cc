/*
 * Drives the audio stream engine from the test's own thread: a test registers objects through the
 * fixture, queues or runs ticks, and compares what the callbacks recorded with an exact list. The
 * callbacks capture nothing, so they write to namespace-scope or static storage that outlives a
 * test; a test therefore clears what it reads before it runs ticks. Time moves when a test or
 * callback advances the platform clock, which makes means, log lines and engine times exact
 * numbers. Load is likewise chosen, either by queueing ticks or by passing a value to the tick
 * runner.
 */
#include "media/engine/astream_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devices/audio_headless.h"
#include "media/base/tick_buffer.h"
#include "tests/support/astream_fixture.h"

namespace {

using AstreamRun = AstreamStepped;

// What happened, in order: "service", or the id of an object that ran.
std::vector<std::string> happened;

void note_run(as_object* object, uint32_t) {
  happened.push_back(std::to_string(object->id));
}

// Copies the headless table and replaces one entry, so the rest of the device still behaves
// headless while service calls land in the same list as object runs and their order can be
// compared.
AudioDevice noting_device() {
  AudioDevice device = *audio_headless_table();
  device.service = [] { happened.push_back("service"); };
  return device;
}

// --- The thread's loop ---

TEST_F(AstreamRun, a_step_services_the_device_before_the_tick_and_without_one) {
  happened.clear();
  // Static, because the setter receives its address and the table must not vanish when the test
  // body returns.
  static const AudioDevice device = noting_device();
  audio_device_set_table_for_tests(&device);
  make_object(1, as_type_speaker, note_run);
  // No tick is queued yet, so this step services the device and leaves the speaker and the tick
  // count alone.
  as_thread_step(0);
  EXPECT_EQ(happened, (std::vector<std::string>{"service"}));
  EXPECT_EQ(as_tick_count(), 0u);
  happened.clear();
  // Queues a tick without running it; the step that follows takes it from the queue.
  as_thread_tick();
  as_thread_step(0);
  EXPECT_EQ(happened, (std::vector<std::string>{"service", "1"}));
  EXPECT_EQ(as_tick_count(), 1u);
}

TEST_F(AstreamRun, pending_ticks_run_back_to_back_with_falling_load_values) {
  static std::vector<uint32_t> seen;
  seen.clear();
  as_set_tick_hook([] { seen.push_back(as_load_value()); });
  // With three ticks queued, the first step takes one and leaves 2, so the hook sees the remaining
  // backlog: 2, then 1, then 0.
  for (int i = 0; i < 3; ++i) as_thread_tick();
  for (int i = 0; i < 3; ++i) as_thread_step(0);
  EXPECT_EQ(seen, (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(audio_headless_service_count(), 3u);
}

// --- Run order and groups ---

TEST_F(AstreamRun, a_tick_runs_the_kinds_in_order_and_decoders_by_group) {
  happened.clear();
  // Registered against the run order, so that slot order cannot pass for it. Ids tell kind
  // and group apart: decoders 2000 + 10 x group + n.
  make_object(516, 516, note_run);
  make_object(514, as_type_speaker, note_run);
  make_object(517, as_type_quality_tester, note_run);
  make_object(501, as_type_encoder, note_run, 0x8);
  make_object(506, as_type_mixer, note_run);
  // The last argument selects the decoder's group. 0x1 and 0x80000 both land in group 0, where
  // 2001 and 2002 keep the order in which they were made; 2091 is the first decoder made, yet runs
  // last because group beats slot.
  make_object(2091, as_type_decoder, note_run, 0x40000);  // group 9
  make_object(2011, as_type_decoder, note_run, 0x4);      // group 1
  make_object(2001, as_type_decoder, note_run, 0x1);      // group 0
  make_object(2021, as_type_decoder, note_run, 0x8);      // group 2
  make_object(2012, as_type_decoder, note_run, 0x4);      // group 1
  make_object(2002, as_type_decoder, note_run, 0x80000);  // group 0
  make_object(512, as_type_microphone, note_run);
  make_object(513, as_type_streamer, note_run);
  for (int32_t kind : {503, 504, 505, 507, 508, 509, 510, 511, 515})
    make_object(kind, kind, note_run);  // in no run order
  run_ticks(1);
  EXPECT_EQ(happened,
            (std::vector<std::string>{"513", "512", "2001", "2002", "2011", "2012", "2021", "2091",
                                      "506", "501", "517", "514", "516"}));
}

TEST_F(AstreamRun, the_65th_decoder_of_a_group_runs_with_group_0) {
  happened.clear();
  // A group holds 64 decoders. Ids 3000 to 3063 fill the one chosen by 0x100, and 3064 falls back
  // to group 0, ahead of 9999, which was made later.
  for (int i = 0; i < 65; ++i) make_object(3000 + i, as_type_decoder, note_run, 0x100);
  make_object(9999, as_type_decoder, note_run, 0);
  run_ticks(1);
  // Fatal on mismatch, since the checks below index up to element 65.
  ASSERT_EQ(happened.size(), 66u);
  EXPECT_EQ(happened[0], "3064");  // the overflow, in slot order within group 0
  EXPECT_EQ(happened[1], "9999");
  for (int i = 0; i < 64; ++i) EXPECT_EQ(happened[2 + i], std::to_string(3000 + i));
}

TEST_F(AstreamRun, non_real_time_objects_never_run_in_the_real_time_pass) {
  // The top bit of the id marks an object as non-real-time; the kind is the same for both objects,
  // so the id alone accounts for the difference.
  AsTestObject* offline = make_object(static_cast<int32_t>(0x80000005u), as_type_streamer);
  AsTestObject* live_one = make_object(5, as_type_streamer);
  run_ticks(20);
  EXPECT_EQ(offline->runs_seen, 0u);
  EXPECT_EQ(live_one->runs_seen, 20u);
}

// An object destroyed by an earlier one's run in the same tick is not run.
AsTestObject* victim = nullptr;
TEST_F(AstreamRun, an_object_destroyed_during_the_tick_is_skipped) {
  // Both objects are decoders of the same group, so this one, made first, runs first. Clearing the
  // pointer keeps the second tick from destroying the object again.
  make_object(1, as_type_decoder, [](as_object*, uint32_t) {
    if (!victim) return;
    AstreamStepped::destroy_object(victim);
    victim = nullptr;
  });
  victim = make_object(2, as_type_decoder, [](as_object*, uint32_t) { FAIL() << "destroyed"; });
  run_ticks(2);
  EXPECT_EQ(victim, nullptr);
}

// --- Broken objects ---

TEST_F(AstreamRun, a_broken_object_is_reported_once_and_never_run) {
  AsTestObject* speaker = make_object(0x42, as_type_speaker);
  speaker->header.broken = 1;
  // Long enough to pass the 300-run and 500-tick reporting periods, so a repeated report would
  // show up as a second event or line.
  run_ticks(600);
  EXPECT_EQ(speaker->runs_seen, 0u);
  EXPECT_EQ(speaker->header.runs, 0u);
  EXPECT_EQ(events, (std::vector<AsEvent>{{0x42, 0x1090}}));
  EXPECT_EQ(lines, (std::vector<AsLine>{{0x42, 3, "********** object is broken!"}}));
  EXPECT_EQ(speaker->header.reported, 1);
}

// --- Load shedding ---

struct Decision {
  int32_t kind;
  uint32_t code;
};
std::vector<Decision> decisions;  // asked in order by the deciding object's run
struct TickAnswers {
  uint32_t phase;  // the tick count & 15
  std::vector<bool> skips;
};
std::vector<TickAnswers> answers;

// Asks from inside a run, as a real object would. The order of the list matters, because a
// decision lowers the load that the next one sees.
void decide(as_object* object, uint32_t) {
  TickAnswers tick{as_tick_count() & 15, {}};
  for (const Decision& d : decisions)
    tick.skips.push_back(as_skip_decision(object, d.kind, d.code));
  answers.push_back(tick);
}

// The phases at which decision `index` skipped, sorted.
std::vector<uint32_t> skipped_phases(size_t index) {
  std::vector<uint32_t> phases;
  for (const TickAnswers& tick : answers)
    if (tick.skips[index]) phases.push_back(tick.phase);
  // Sixteen ticks visit all phases but need not begin at phase 0, so sorting makes the result
  // independent of the starting tick count.
  std::sort(phases.begin(), phases.end());
  return phases;
}

TEST_F(AstreamRun, each_decision_of_a_tick_sees_a_load_one_lower) {
  make_object(1, as_type_decoder, decide);
  decisions = {{as_type_decoder, as_skip_full}, {as_type_decoder, as_skip_full}};
  answers.clear();
  // A load of 3 becomes 2 for the first decision and 1 for the second, and a set bit in the
  // level's mask means skip at that phase. The final value of 1 also shows that the load is set
  // afresh for a tick, not worn down over the sixteen.
  run_ticks(16, 3);
  EXPECT_EQ(skipped_phases(0), (std::vector<uint32_t>{0, 4, 8, 12}));  // level 2: 0x1111
  EXPECT_EQ(skipped_phases(1), (std::vector<uint32_t>{0, 8}));         // level 1: 0x0101
  EXPECT_EQ(as_load_value(), 1u);
}

TEST_F(AstreamRun, codecs_divide_the_level_by_their_code_and_the_mixer_halves_it) {
  struct Case {
    Decision decision;
    uint32_t load;  // the decision sees load - 1
    std::vector<uint32_t> phases;
  };
  // More worked rows: half at load 5 gives 4 / 2 = 2, full at load 4 gives 3 / 1 = 3, which skips
  // on even phases, and the mixer at load 5 gives 4 / 2 = 2. The last row guards the unsigned
  // edge: a load of 0 must not wrap to a huge level when lowered.
  const Case cases[] = {
      {{as_type_encoder, as_skip_quarter}, 9, {0, 4, 8, 12}},  // 8 / 4 = 2: 0x1111
      {{as_type_encoder, as_skip_half}, 5, {0, 4, 8, 12}},
      {{as_type_encoder, as_skip_full}, 4, {0, 2, 4, 6, 8, 10, 12, 14}},
      {{as_type_mixer, as_skip_full}, 5, {0, 4, 8, 12}},
      {{as_type_decoder, 7}, 2, {0, 8}},  // any other code: the level itself
      {{as_type_encoder, as_skip_full}, 0, {}},
  };
  // One encoder asks for all the rows, as the kind being judged is passed to the decision
  // separately from the object.
  make_object(1, as_type_encoder, decide);
  for (const Case& c : cases) {
    decisions = {c.decision};
    answers.clear();
    run_ticks(16, c.load);  // every phase once
    EXPECT_EQ(skipped_phases(0), c.phases) << c.decision.kind << " " << c.decision.code;
  }
}

TEST_F(AstreamRun, endpoints_and_non_real_time_objects_never_skip) {
  make_object(1, as_type_speaker, decide);
  decisions = {{507, 0}, {508, 0}, {512, 0}, {513, 0}, {514, 0}};
  answers.clear();
  // Five decisions lowering the load by one each would still leave 35, so a refusal to skip comes
  // from the kind and not from a lack of load.
  run_ticks(16, 40);
  for (const TickAnswers& tick : answers)
    for (bool skip : tick.skips) EXPECT_FALSE(skip);
  as_object offline{};
  offline.id = static_cast<int32_t>(0x80000001u);
  as_run_tick(40);
  // Read after the tick instead of assumed to be 40, because the registered speaker also makes its
  // decisions during that tick.
  uint32_t before = as_load_value();
  EXPECT_FALSE(as_skip_decision(&offline, as_type_decoder, as_skip_full));
  EXPECT_EQ(as_load_value(), before);  // not lowered
}

TEST_F(AstreamRun, load_levels_follow_the_backlog) {
  struct Case {
    uint32_t value;
    int32_t level;
  };
  // The values sit on both sides of the thresholds: level 1 starts at 2, level 2 at 4, level 3 at
  // 7 and level 4 at 13. No object is registered, so nothing lowers the load before it is read.
  for (Case c :
       {Case{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {6, 2}, {7, 3}, {12, 3}, {13, 4}, {500, 4}}) {
    as_run_tick(c.value);
    EXPECT_EQ(as_load_level(), c.level) << c.value;
  }
}

// --- Profiling ---

struct ProfileCall {
  int32_t id;
  uint32_t mean_run_us;
  int32_t memory;
  int32_t second;
  uint32_t percent_run;
  bool mutex_held;
  bool operator==(const ProfileCall&) const = default;
};
std::vector<ProfileCall> profile_calls;
// Picks out the engine's own two entries, id 0 and the bare top bit. Objects report through the
// same callback after 300 runs, so the raw list would mix both kinds.
std::vector<ProfileCall> engine_calls() {
  std::vector<ProfileCall> found;
  for (const ProfileCall& call : profile_calls)
    if (call.id == 0 || call.id == static_cast<int32_t>(0x80000000u)) found.push_back(call);
  return found;
}
void keep_profile(int32_t id, uint32_t mean_run_us, int32_t memory, int32_t second,
                  uint32_t percent_run) {
  // The mutex is sampled here because its state during the call cannot be recovered once the
  // callback has returned.
  profile_calls.push_back(
      {id, mean_run_us, memory, second, percent_run, os_mutex_held_by_caller(as_mutex())});
}

// Takes 250 us and skips every tenth run.
void measured_run(as_object* object, uint32_t) {
  platform_clock_advance_us(250);
  // The cast depends on the header being the first member of the test object.
  if (++reinterpret_cast<AsTestObject*>(object)->runs_seen % 10 == 0) ++object->skipped;
}

TEST_F(AstreamRun, an_object_is_reported_every_300_runs_with_as_mutex_held) {
  profile_calls.clear();
  as_set_profile_callback(keep_profile);
  AsTestObject* speaker = make_object(0x10, as_type_speaker, measured_run);
  speaker->header.memory = 5000;
  speaker->header.second = 4000;
  run_ticks(299);
  EXPECT_TRUE(profile_calls.empty());
  run_ticks(1);
  // 300 runs of 250 us average 250, and 30 skips leave 270 of 300, or 90 percent. The counters
  // then restart at zero, so the next report covers its own runs alone.
  EXPECT_EQ(profile_calls, (std::vector<ProfileCall>{{0x10, 250, 5000, 4000, 90, true}}));
  EXPECT_EQ(speaker->header.runs, 0u);
  EXPECT_EQ(speaker->header.run_time, 0u);
  EXPECT_EQ(speaker->header.skipped, 0u);
}

TEST_F(AstreamRun, every_500_ticks_the_engine_reports_the_table_without_as_mutex) {
  profile_calls.clear();
  as_set_profile_callback(keep_profile);
  as_set_tick_hook([] { platform_clock_advance_us(100); });
  AsTestObject* a = make_object(1, as_type_streamer);
  AsTestObject* b = make_object(2, as_type_decoder);
  a->header.memory = 1000;
  a->header.second = 600;
  b->header.memory = 2000;
  b->header.second = 700;
  run_ticks(499);
  EXPECT_TRUE(engine_calls().empty());
  run_ticks(1);
  // Ticks 1 to 499 ran before the report of tick 500: 499 x 100 us in 10 us units, times 10,
  // divided by 500.
  uint32_t mean = 499 * 10 * 10 / 500;
  EXPECT_EQ(engine_calls(),
            (std::vector<ProfileCall>{{0, mean, 3000, 1300, 100, false},
                                      {static_cast<int32_t>(0x80000000u), 0, 0, 0, 100, false}}));
  EXPECT_EQ(as_tick_count(), 0u);
  run_ticks(500);
  ASSERT_EQ(engine_calls().size(), 4u);
  // Index 2 is the id 0 entry of the second report. Its window starts with the hook of tick 500,
  // which ran after the first report, and so holds a full 500 hooks.
  EXPECT_EQ(engine_calls()[2].mean_run_us, 100u);  // 500 hooks of 100 us over 500 ticks
}

TEST_F(AstreamRun, the_clocks_are_logged_every_500_ticks_once_samples_were_written) {
  as_set_trace_level(0);
  run_ticks(500);
  EXPECT_EQ(line_count("astream 8 kHz system"), 0u);
  as_note_samples_written();
  // 2 ms at 8 kHz is 16 samples, the 0x10 in the expected line.
  platform_clock_advance_ms(2);
  lines.clear();
  run_ticks(500);
  EXPECT_EQ(lines, (std::vector<AsLine>{{0, 0, "astream 8 kHz system = 0x10, NRT = 0x0"}}));
}

// --- Non-real-time pass ---

TEST_F(AstreamRun, the_non_real_time_pass_steps_kind_by_kind_up_to_its_target) {
  happened.clear();
  static std::vector<std::pair<uint32_t, uint32_t>> nrt_calls;
  nrt_calls.clear();
  as_set_nrt_callback([](uint32_t selector, uint32_t time) {
    nrt_calls.push_back({selector, time});
  });
  make_object(static_cast<int32_t>(0x80000001u), as_type_streamer, [](as_object*, uint32_t pass) {
    happened.push_back("str " + std::to_string(as_engine_time_90k()) + " " + std::to_string(pass));
  });
  make_object(static_cast<int32_t>(0x80000002u), as_type_encoder,
              [](as_object*, uint32_t) { happened.push_back("enc"); });
  make_object(static_cast<int32_t>(0x80000003u), as_type_speaker, [](as_object*, uint32_t) {
    happened.push_back("speaker: not in the non-real-time order");
  });
  EXPECT_FALSE(as_run_nrt());  // no target
  as_nrt_run_until(0, 4 * 900, 1);
  // No tick is queued, so these steps advance the non-real-time pass. Four of 900 reach the target
  // of 3600; the surplus shows that nothing runs beyond it.
  for (int steps = 0; steps < 100; ++steps) as_thread_step(0);
  EXPECT_EQ(happened,
            (std::vector<std::string>{"str 0 2147483648", "enc", "str 900 2147483648", "enc",
                                      "str 1800 2147483648", "enc", "str 2700 2147483648", "enc"}));
  // The same instant on both clocks: 3600 / 90 is 40 ms, and 40 x 8 is 320.
  EXPECT_EQ(as_nrt_clock_90k(), 3600u);
  EXPECT_EQ(as_nrt_clock_8k(), 320u);
  // The call-up comes when the clock is more than 2700 past the last one, or at the target.
  EXPECT_EQ(nrt_calls, (std::vector<std::pair<uint32_t, uint32_t>>{{0x80000000u, 3600}}));
  // Outside the pass the engine time is the media clock again.
  platform_clock_advance_ms(10);
  EXPECT_EQ(as_engine_time_90k(), 900u);
}

// --- Engine time ---

TEST_F(AstreamRun, system_time_is_the_8khz_clock_and_get_time_the_90khz_clock) {
  // 1500 ms x 8 is 12000 and 1500 x 90 is 135000. With no non-real-time pass running, the engine
  // time equals the 90 kHz clock.
  platform_clock_advance_ms(1500);
  EXPECT_EQ(as_system_time(), 12000u);
  EXPECT_EQ(as_get_time(), 135000u);
  EXPECT_EQ(as_engine_time_90k(), 135000u);
}

}  // namespace
