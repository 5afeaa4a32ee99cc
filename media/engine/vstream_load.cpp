// Load shedding and the overload detector of the video engine.
#include <algorithm>
#include <atomic>
#include <bit>

#include "media/base/media_event.h"
#include "media/base/vs_log.h"
#include "media/engine/vstream_internal.h"
#include "media/engine/vstream_run.h"

namespace {

constexpr uint32_t kPeriodTicks = 30;     // about one second
constexpr uint32_t kLoadedLevel = 1;      // a tick above this level counts as loaded
constexpr int kLoadedTicksPerPeriod = 3;  // a period with more loaded ticks is overloaded
constexpr int kOverloadedPeriods = 3;     // more of the last 32 periods: overload
constexpr uint32_t kQuietPeriodsToDrop = 120;
constexpr uint32_t kReportEveryPeriods = 4;  // the state is repeated this often

std::atomic<uint32_t> load_level{0};
std::atomic<uint32_t> average_tick_ms{0};
std::atomic<int32_t> overload_state{0};

// Only the engine thread touches it.
struct overload_detector {
  uint32_t tick_history;  // bit 0: the latest tick of this period was loaded
  uint32_t period_ticks;
  uint32_t period_history;  // bit 0: the latest period was overloaded (32 periods)
  uint32_t quiet_periods;   // periods since the history went clear
  uint32_t periods;
  int32_t state;
};
overload_detector detector;

}  // namespace

void vs_load_set_level(uint32_t level) {
  load_level.store(level);
}

void vs_load_note_tick_duration(uint32_t milliseconds) {
  average_tick_ms.store((average_tick_ms.load() + milliseconds + 1) / 2);
}

uint32_t vs_load_level() {
  return load_level.load();
}

uint32_t vs_average_tick_ms() {
  return average_tick_ms.load();
}

int32_t vs_get_overload() {
  return overload_state.load();
}

bool vs_skip_decision(vs_object* object, uint32_t, uint32_t* percent) {
  uint32_t phase = vs_tick_count() & 15;
  if (object && (static_cast<uint32_t>(object->id) & vs_object_non_real_time)) return false;
  uint32_t level = std::min<uint32_t>(load_level.load(), 7);
  bool skip = (load_skip_masks[level] >> phase) & 1;
  if (percent) {
    int64_t slow_ms = std::max<int64_t>(0, int64_t{average_tick_ms.load()} - 5);
    *percent = static_cast<uint32_t>(std::min<int64_t>(100, (skip ? 55 : 25) + 2 * slow_ms));
  }
  return skip;
}

void vs_overload_update(uint32_t level) {
  overload_detector& d = detector;
  d.tick_history = (d.tick_history << 1) | (level > kLoadedLevel ? 1u : 0u);
  if (++d.period_ticks < kPeriodTicks) return;

  int loaded_ticks = std::popcount(d.tick_history);
  d.period_history = (d.period_history << 1) | (loaded_ticks > kLoadedTicksPerPeriod ? 1u : 0u);
  if (loaded_ticks != 0) d.quiet_periods = 0;
  ++d.periods;
  d.period_ticks = 0;
  d.tick_history = 0;

  int32_t state = d.state;
  if (std::popcount(d.period_history) > kOverloadedPeriods) {
    state = 1;
  } else if (d.period_history == 0 && ++d.quiet_periods >= kQuietPeriodsToDrop) {
    if (state > 0) --state;
    d.quiet_periods = 0;
  }
  // Outside vsm: the application may take its media lock in the call-up.
  if (state != d.state || d.periods % kReportEveryPeriods == 0)
    vs_report_error(0, media_event_video_overload, state);
  d.state = state;
  overload_state.store(state);
}

void vs_load_reset_for_tests() {
  load_level.store(0);
  average_tick_ms.store(0);
  overload_state.store(0);
  detector = {};
}
