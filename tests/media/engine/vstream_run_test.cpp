#include "media/engine/vstream_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/media_fatal.h"
#include "tests/support/vstream_fixture.h"
#include "video/vutil/vutil_scale.h"

namespace {

using VstreamRun = VstreamStepped;

std::vector<uint32_t> seen;  // what a hook or run saw, test by test

// --- Stepping the thread's loop ---

TEST_F(VstreamRun, three_pending_ticks_run_with_load_levels_2_1_0) {
  seen.clear();
  vs_set_tick_hook([] { seen.push_back(vs_load_level()); });
  for (int i = 0; i < 3; ++i) vs_thread_tick();
  for (int i = 0; i < 3; ++i) vs_thread_step(0);
  EXPECT_EQ(seen, (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(vs_tick_count(), 3u);
  // Nothing pending: a step runs nothing.
  vs_thread_step(0);
  EXPECT_EQ(vs_tick_count(), 3u);
}

// --- Run order and passes ---

std::vector<int32_t> run_kinds;
void note_kind(vs_object* object, int) {
  run_kinds.push_back(object->id);  // the test objects' id is their kind
}

TEST_F(VstreamRun, a_tick_runs_the_kinds_in_the_fixed_order) {
  run_kinds.clear();
  // Registered in reverse, so that slot order cannot pass for run order.
  for (int32_t kind : {3, 1, 10, 7, 27, 2, 9, 17, 5, 6}) make_object(kind, kind, note_kind);
  run_ticks(1);
  EXPECT_EQ(run_kinds, (std::vector<int32_t>{17, 9, 2, 27, 10, 7, 1, 3}));  // not 5 or 6
}

TEST_F(VstreamRun, objects_of_one_kind_run_in_slot_order_each_once) {
  VsTestObject* a = make_object(1, vs_type_scaleto);
  VsTestObject* b = make_object(2, vs_type_scaleto);
  run_ticks(5);
  EXPECT_EQ(a->runs_seen, 5u);
  EXPECT_EQ(b->runs_seen, 5u);
  EXPECT_EQ(a->header.runs, 5u);
}

TEST_F(VstreamRun, a_non_real_time_object_is_never_run_by_the_real_time_pass) {
  VsTestObject* offline = make_object(static_cast<int32_t>(0x80000009u), vs_type_camera);
  VsTestObject* live_camera = make_object(9, vs_type_camera);
  run_ticks(50);
  EXPECT_EQ(offline->runs_seen, 0u);
  EXPECT_EQ(offline->header.runs, 0u);
  EXPECT_EQ(live_camera->runs_seen, 50u);
}

// An object destroyed by an earlier object's run in the same tick is not run; one created there
// runs from the next tick on.
VsTestObject* victim = nullptr;
VsTestObject* newcomer = nullptr;
void destroy_and_create(vs_object*, int) {
  if (victim) {
    // Created first, so that it does not take the victim's slot.
    newcomer = VstreamStepped::make_object(77, vs_type_scaleto);
    VstreamStepped::destroy_object(victim);
    victim = nullptr;
  }
}

TEST_F(VstreamRun, objects_destroyed_or_created_during_a_tick_are_skipped_until_the_next) {
  make_object(1, vs_type_scaleto, destroy_and_create);
  victim = make_object(2, vs_type_scaleto, [](vs_object*, int) { FAIL() << "destroyed"; });
  run_ticks(1);
  ASSERT_NE(newcomer, nullptr);
  EXPECT_EQ(newcomer->runs_seen, 0u);
  run_ticks(1);
  EXPECT_EQ(newcomer->runs_seen, 1u);
  newcomer = nullptr;
}

// --- Broken objects ---

TEST_F(VstreamRun, a_broken_object_is_reported_once_and_never_run) {
  VsTestObject* camera = make_object(0x42, vs_type_camera);
  camera->header.broken = 1;
  run_ticks(1000);
  EXPECT_EQ(camera->runs_seen, 0u);
  EXPECT_EQ(camera->header.runs, 0u);
  char line[96];
  std::snprintf(line, sizeof line, "VStream object is broken! (vo=%" PRIxPTR " id=42)",
                reinterpret_cast<uintptr_t>(camera));
  EXPECT_EQ(line_count("VStream object is broken!"), 1u);
  EXPECT_EQ(lines, (std::vector<VsLine>{{0x42, 1, line}}));
  std::vector<VsEvent> broken_events;
  for (const VsEvent& event : events)
    if (event.code != 0x5000) broken_events.push_back(event);
  EXPECT_EQ(broken_events, (std::vector<VsEvent>{{0x42, 0x4011, 0}}));
  EXPECT_EQ(camera->header.reported, 1);
}

// --- Load shedding ---

std::vector<bool> skips;
void ask_skip(vs_object* object, int) {
  skips.push_back(vs_skip_decision(object, 0, nullptr));
}

// The 16 phases of one tick count cycle, starting at phase 1 (the first tick is tick 1).
std::vector<uint32_t> skipped_phases(uint32_t load_level) {
  skips.clear();
  VstreamStepped::run_ticks(16, load_level);
  std::vector<uint32_t> phases;
  for (uint32_t i = 0; i < skips.size(); ++i)
    if (skips[i]) phases.push_back((i + 1) & 15);
  std::sort(phases.begin(), phases.end());
  return phases;
}

TEST_F(VstreamRun, skip_patterns_follow_the_load_level) {
  make_object(1, vs_type_scaleto, ask_skip);
  std::vector<uint32_t> every_phase_but_15;
  for (uint32_t p = 0; p < 15; ++p) every_phase_but_15.push_back(p);
  struct Case {
    uint32_t level;
    std::vector<uint32_t> phases;
  };
  const Case cases[] = {
      {0, {}},
      {1, {0, 8}},
      {2, {0, 4, 8, 12}},
      {3, {0, 2, 4, 6, 8, 10, 12, 14}},
      {4, {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14}},
      {5, {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14}},
      {7, every_phase_but_15},
      {9, every_phase_but_15},  // above 7: the level-7 mask
  };
  for (const Case& c : cases) EXPECT_EQ(skipped_phases(c.level), c.phases) << c.level;
}

TEST_F(VstreamRun, a_non_real_time_object_never_skips) {
  vs_object offline{};
  offline.id = static_cast<int32_t>(0x80000001u);
  uint32_t percent = 1234;
  run_ticks(16, 7);
  EXPECT_FALSE(vs_skip_decision(&offline, 0, &percent));
  EXPECT_EQ(percent, 1234u);
}

// A run that takes `run_ms` of (manual) time, so that ticks last that long.
uint32_t run_ms = 0;
void slow_run(vs_object*, int) {
  platform_clock_advance_ms(run_ms);
}

TEST_F(VstreamRun, the_quality_percent_grows_with_the_average_tick_duration) {
  make_object(1, vs_type_scaleto, slow_run);
  struct Case {
    uint32_t tick_ms;  // every tick takes this long; the average settles on it
    uint32_t level;
    uint32_t percent_run;   // at a phase that runs
    uint32_t percent_skip;  // at a phase that skips
  };
  const Case cases[] = {
      {0, 7, 25, 55},  {5, 7, 25, 55},   {6, 7, 27, 57},    {20, 7, 55, 85},
      {27, 7, 69, 99}, {28, 7, 71, 100}, {80, 7, 100, 100},
  };
  for (const Case& c : cases) {
    run_ms = c.tick_ms;
    run_ticks(40, c.level);  // long enough for the average to settle
    ASSERT_EQ(vs_average_tick_ms(), c.tick_ms);
    // Tick count 40 + 40k: phase 8 skips at level 7, phase 15 never does.
    uint32_t percent = 0;
    uint32_t phase = vs_tick_count() & 15;
    ASSERT_EQ(phase, 8u);
    EXPECT_TRUE(vs_skip_decision(nullptr, 0, &percent));
    EXPECT_EQ(percent, c.percent_skip) << c.tick_ms;
    run_ticks(7, c.level);
    EXPECT_FALSE(vs_skip_decision(nullptr, 0, &percent));
    EXPECT_EQ(percent, c.percent_run) << c.tick_ms;
    run_ticks(1, c.level);  // back to a multiple of 16 plus 8 after the next 40
  }
  run_ms = 0;
}

// --- Overload ---

std::vector<VsEvent> overload_events() {
  std::vector<VsEvent> found;
  for (const VsEvent& event : VstreamStepped::events)
    if (event.code == 0x5000) found.push_back(event);
  return found;
}

TEST_F(VstreamRun, four_overloaded_periods_set_the_state_and_151_quiet_ones_clear_it) {
  run_ticks(4 * 30 - 1, 2);
  EXPECT_EQ(vs_get_overload(), 0);
  // The third period ended without a report: not every fourth, and no change.
  EXPECT_TRUE(overload_events().empty());
  run_ticks(1, 2);
  EXPECT_EQ(vs_get_overload(), 1);
  EXPECT_EQ(overload_events(), (std::vector<VsEvent>{{0, 0x5000, 1}}));

  events.clear();
  run_ticks(151 * 30 - 1, 0);
  EXPECT_EQ(vs_get_overload(), 1);
  std::vector<VsEvent> repeats = overload_events();
  // Every fourth period repeats the state: periods 8, 12, ..., 152 (150 of them ended).
  EXPECT_EQ(repeats.size(), 37u);
  for (const VsEvent& event : repeats) EXPECT_EQ(event, (VsEvent{0, 0x5000, 1}));
  events.clear();
  run_ticks(1, 0);
  EXPECT_EQ(vs_get_overload(), 0);
  EXPECT_EQ(overload_events(), (std::vector<VsEvent>{{0, 0x5000, 0}}));
}

// The scaler skips lines in its halving steps while the engine is overloaded.
TEST_F(VstreamRun, the_overload_state_drives_the_scaler_fast_switch) {
  vutil_scale_set_fast(1);
  run_ticks(1, 0);
  EXPECT_EQ(vutil_scale_fast(), 0);
  run_ticks(4 * 30 - 2, 2);
  EXPECT_EQ(vutil_scale_fast(), 0);
  run_ticks(1, 2);
  ASSERT_EQ(vs_get_overload(), 1);
  EXPECT_EQ(vutil_scale_fast(), 1);
  run_ticks(151 * 30 - 1, 0);
  EXPECT_EQ(vutil_scale_fast(), 1);
  run_ticks(1, 0);
  ASSERT_EQ(vs_get_overload(), 0);
  EXPECT_EQ(vutil_scale_fast(), 0);
  vutil_scale_set_fast(1);
}

// Drives whole periods: `loaded` ticks at level 2 at the start of each, the rest at level 0.
void run_period(int loaded_ticks) {
  VstreamStepped::run_ticks(loaded_ticks, 2);
  VstreamStepped::run_ticks(30 - loaded_ticks, 0);
}

TEST_F(VstreamRun, a_period_needs_more_than_3_loaded_ticks) {
  for (int i = 0; i < 10; ++i) run_period(3);
  EXPECT_EQ(vs_get_overload(), 0);
  // Level 1 is not loaded either.
  run_ticks(10 * 30, 1);
  EXPECT_EQ(vs_get_overload(), 0);
  for (int i = 0; i < 4; ++i) run_period(4);
  EXPECT_EQ(vs_get_overload(), 1);
}

TEST_F(VstreamRun, overloaded_periods_count_only_within_the_last_32) {
  // Overloaded periods 1, 11, 21 and 33: the first has left the window by the 33rd.
  for (int period = 1; period <= 33; ++period) {
    bool overloaded = period == 1 || period == 11 || period == 21 || period == 33;
    run_period(overloaded ? 30 : 0);
  }
  EXPECT_EQ(vs_get_overload(), 0);
  // One more inside the window sets it.
  run_period(30);
  EXPECT_EQ(vs_get_overload(), 1);
}

TEST_F(VstreamRun, a_lightly_loaded_period_restarts_the_quiet_count) {
  for (int i = 0; i < 4; ++i) run_period(30);
  ASSERT_EQ(vs_get_overload(), 1);
  for (int i = 0; i < 132; ++i) run_period(0);  // the history is clear for the last 101
  // One loaded tick restarts the count; the period itself, quiet in the history, counts 1.
  run_period(1);
  for (int i = 0; i < 118; ++i) run_period(0);
  EXPECT_EQ(vs_get_overload(), 1);
  run_period(0);
  EXPECT_EQ(vs_get_overload(), 0);
}

// --- Profiling ---

struct ProfileCall {
  int32_t id;
  uint32_t mean_run_us;
  int32_t memory;
  int32_t record_size;
  uint32_t percent_run;
  std::vector<uint32_t> words;
  bool operator==(const ProfileCall&) const = default;
};
std::vector<ProfileCall> profile_calls;
void keep_profile(int32_t id, uint32_t mean_run_us, int32_t memory, int32_t record_size,
                  uint32_t percent_run, const vs_profile_record* profile) {
  profile_calls.push_back(
      {id,
       mean_run_us,
       memory,
       record_size,
       percent_run,
       {profile->words[0], profile->words[1], profile->words[2], profile->words[3]}});
}

// Takes 250 us and skips every tenth run.
void measured_run(vs_object* object, int) {
  platform_clock_advance_us(250);
  auto* test_object = reinterpret_cast<VsTestObject*>(object);
  if (++test_object->runs_seen % 10 == 0) ++object->skipped;
}

TEST_F(VstreamRun, an_object_is_reported_every_300_runs_with_its_mean_run_time) {
  profile_calls.clear();
  vs_set_profile_callback(keep_profile);
  VsTestObject* scaler = make_object(0x10, vs_type_scaleto, measured_run);
  scaler->header.memory = 5000;
  scaler->header.record_size = 4000;
  vs_profile_set_values_label(&scaler->header.profile, 3, 4, "scaler");
  for (int i = 0; i < 299; ++i) vs_run_object(&scaler->header, vs_pass_real_time);
  EXPECT_TRUE(profile_calls.empty());
  vs_run_object(&scaler->header, vs_pass_real_time);
  ASSERT_EQ(profile_calls.size(), 1u);
  const ProfileCall& call = profile_calls[0];
  EXPECT_EQ(call.id, 0x10);
  EXPECT_EQ(call.mean_run_us, 250u);
  EXPECT_EQ(call.memory, 5000);
  EXPECT_EQ(call.record_size, 4000);
  EXPECT_EQ(call.percent_run, 90u);
  EXPECT_EQ(call.words[0], 3u);
  EXPECT_EQ(call.words[1], 4u);
  // The line the client prints for it (VS_PROFILE): the figures with the client's time second,
  // then the record's words: 3, 4 and "scaler" ("scal", "er").
  char line[192];
  vs_profile_trace_line(line, sizeof line, call.id, call.mean_run_us, 123456, call.memory,
                        call.record_size, call.percent_run, &scaler->header.profile);
  EXPECT_STREQ(line, "vs profile obj 0x00000010: 250 123456 5000 4000 90 3 4 1818321779 29285\n");
  EXPECT_EQ(scaler->header.runs, 0u);
  EXPECT_EQ(scaler->header.run_time, 0u);
  EXPECT_EQ(scaler->header.skipped, 0u);
}

TEST_F(VstreamRun, counters_reset_every_300_runs_without_a_callback_or_in_the_other_pass) {
  profile_calls.clear();
  VsTestObject* quiet = make_object(1, vs_type_scaleto, measured_run);
  for (int i = 0; i < 300; ++i) vs_run_object(&quiet->header, vs_pass_real_time);
  EXPECT_EQ(quiet->header.runs, 0u);
  EXPECT_EQ(quiet->header.run_time, 0u);

  vs_set_profile_callback(keep_profile);
  VsTestObject* offline =
      make_object(static_cast<int32_t>(0x80000002u), vs_type_scaleto, measured_run);
  for (int i = 0; i < 300; ++i) vs_run_object(&offline->header, vs_pass_non_real_time);
  EXPECT_TRUE(profile_calls.empty());
  EXPECT_EQ(offline->header.runs, 0u);
  EXPECT_EQ(offline->header.skipped, 0u);
}

TEST_F(VstreamRun, a_kind_counting_more_skips_than_runs_reports_0_percent) {
  profile_calls.clear();
  vs_set_profile_callback(keep_profile);
  VsTestObject* greedy =
      make_object(1, vs_type_scaleto, [](vs_object* object, int) { object->skipped += 2; });
  for (int i = 0; i < 300; ++i) vs_run_object(&greedy->header, vs_pass_real_time);
  ASSERT_EQ(profile_calls.size(), 1u);
  EXPECT_EQ(profile_calls[0].percent_run, 0u);
}

void hook_takes_100_us() {
  platform_clock_advance_us(100);
}

TEST_F(VstreamRun, every_150_ticks_the_engine_reports_both_passes_with_the_table_figures) {
  profile_calls.clear();
  vs_set_profile_callback(keep_profile);
  vs_set_tick_hook(hook_takes_100_us);
  VsTestObject* scaler = make_object(1, vs_type_scaleto, slow_run);
  VsTestObject* compose = make_object(2, vs_type_compose);
  scaler->header.memory = 1000;
  scaler->header.record_size = 600;
  compose->header.memory = 2000;
  compose->header.record_size = 700;
  run_ms = 2;
  run_ticks(149);
  EXPECT_TRUE(profile_calls.empty());
  run_ticks(1);
  run_ms = 0;
  // Ticks 1 to 149 ran before the report of tick 150: 149 x (2000 + 100) us in 10 us units,
  // times 10, divided by 150.
  uint32_t expected_mean = 149 * 210 * 10 / 150;
  const std::vector<uint32_t> zero(4, 0);
  EXPECT_EQ(profile_calls,
            (std::vector<ProfileCall>{{0, expected_mean, 3000, 1300, 100, zero},
                                      {static_cast<int32_t>(0x80000000u), 0, 0, 0, 100, zero}}));
}

TEST_F(VstreamRun, every_300_ticks_the_system_time_is_logged) {
  vs_set_trace_level(0);
  run_ticks(299);
  EXPECT_EQ(line_count("vstream 90KHz system time=0x"), 0u);
  run_ticks(1);
  EXPECT_EQ(line_count("vstream 90KHz system time=0x"), 1u);
}

// --- Engine time ---

TEST_F(VstreamRun, the_tick_clock_gains_100_ms_every_three_ticks) {
  seen.clear();
  vs_set_tick_hook([] { seen.push_back(vs_time_ms()); });
  for (int i = 0; i < 6; ++i) {
    vs_run(0);
    platform_clock_advance_ms(7);  // between ticks: not counted by the tick clock
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{33, 66, 100, 133, 166, 200}));
  // Within a tick the time since its start is added.
  EXPECT_EQ(vs_time_ms(), 207u);
}

TEST_F(VstreamRun, every_sixth_tick_is_the_one_whose_count_leaves_5) {
  std::vector<uint32_t> sixth;
  for (uint32_t tick = 1; tick <= 18; ++tick) {
    vs_run(0);
    if (vs_every_sixth_tick()) sixth.push_back(vs_tick_count());
  }
  EXPECT_EQ(sixth, (std::vector<uint32_t>{5, 11, 17}));
}

TEST_F(VstreamRun, real_time_90khz_time_is_the_media_clock) {
  platform_clock_advance_ms(1000);
  EXPECT_EQ(vs_system_time_90k(), 90000u);
  EXPECT_EQ(vs_time_90k(), 90000u);
  vs_clock_resync(500000);
  EXPECT_EQ(vs_time_90k(), 500000u);
}

// --- Non-real-time pass ---

struct NrtSeen {
  uint32_t time_90k;
  uint32_t tick;
  uint32_t ms;
  bool operator==(const NrtSeen&) const = default;
};
std::vector<NrtSeen> nrt_seen;
std::vector<std::pair<uint32_t, uint32_t>> nrt_calls;

TEST_F(VstreamRun, without_a_target_the_non_real_time_pass_stops_at_once) {
  EXPECT_FALSE(vs_run_nrt());
  EXPECT_EQ(vs_nrt_clock_90k(), 0u);
}

TEST_F(VstreamRun, the_non_real_time_pass_runs_up_to_its_target_on_its_own_clocks) {
  nrt_seen.clear();
  nrt_calls.clear();
  make_object(static_cast<int32_t>(0x80000009u), vs_type_camera, [](vs_object*, int) {
    nrt_seen.push_back({vs_time_90k(), vs_tick_count(), vs_time_ms()});
  });
  VsTestObject* realtime = make_object(9, vs_type_camera);
  vs_set_nrt_callback([](uint32_t selector, uint32_t time_90k) {
    nrt_calls.push_back({selector, time_90k});
  });
  run_ticks(4);
  vs_nrt_run_until(0, 3 * 3003, 1);
  int steps = 0;
  // Each step asks for the next while work remains; a bound guards a run-away loop.
  for (; steps < 1000; ++steps) {
    uint32_t before = vs_nrt_clock_90k();
    vs_thread_step(0);
    if (before == 3 * 3003) break;
  }
  EXPECT_EQ(nrt_seen, (std::vector<NrtSeen>{{0, 0, 0}, {3003, 1, 33}, {6006, 2, 66}}));
  EXPECT_EQ(nrt_calls, (std::vector<std::pair<uint32_t, uint32_t>>{
                           {0x80000000u, 3003}, {0x80000000u, 6006}, {0x80000000u, 9009}}));
  EXPECT_EQ(realtime->runs_seen, 4u);  // only the real-time ticks
  // Outside the step the real-time clocks answer again.
  EXPECT_EQ(vs_tick_count(), 4u);
  EXPECT_EQ(vs_nrt_clock_90k(), 9009u);
  EXPECT_FALSE(vs_run_nrt());

  // Without the restart flag the clocks carry on; with it they start again at 0.
  nrt_seen.clear();
  vs_nrt_run_until(0, 4 * 3003, 0);
  while (vs_run_nrt()) {
  }
  EXPECT_EQ(nrt_seen, (std::vector<NrtSeen>{{9009, 3, 100}}));
  nrt_seen.clear();
  vs_nrt_run_until(0, 3003, 1);
  while (vs_run_nrt()) {
  }
  EXPECT_EQ(nrt_seen, (std::vector<NrtSeen>{{0, 0, 0}}));
}

// --- Fatal paths ---

TEST_F(VstreamRun, running_an_invalid_or_missing_object_is_fatal) {
  VsTestObject* object = make_object(1, vs_type_scaleto);
  object->header.valid = 0;
  // The child of a death test runs at other addresses: any address is accepted.
  EXPECT_MEDIA_FATAL(vs_run(0), "RUN of invalid vstream object \\(vo=[0-9a-f]+ valid=0\\)");
  object->header.valid = vs_object_valid;
  EXPECT_MEDIA_FATAL(vs_run_object(nullptr, 0), "Run of null vstream object");
}

TEST_F(VstreamRun, a_registered_null_object_is_fatal_at_the_next_tick) {
  make_object(1, vs_type_compose);
  vs_register(nullptr, vs_type_camera);
  EXPECT_MEDIA_FATAL(vs_run(0), "Null Vstream object 1 type=9");
}

}  // namespace
