// devices/echo_step.h: finds a step of the echo against the far end, to the sample, for the
// echo canceller's linear stage. A sound server that grows a stream's buffer, or runs it short,
// moves the echo by milliseconds to tens of milliseconds; what the devices report moves with it,
// but not by as much, and never to the sample. A filter learnt for the old place is right for
// the new one once its reference moves by exactly the echo's step; a millisecond off, it must
// learn the room again, which takes seconds.
// The finder keeps the microphone and the linear stage's estimate of its echo (the microphone
// less the stage's output); the step is the shift of that estimate the microphone since
// matches best. The estimate stands in for the room, so reverberation that hides the echo's
// place from a match against the far end itself does not hide it here.
// Threads: the canceller's.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// The largest steps looked for, in samples at 16 kHz: the echo later by up to 200 ms, earlier by
// up to 25 ms (a server that ran short plays silence the far end did not have, so the echo
// comes later; earlier is rarer and smaller). A server stopped for 150 ms moved the echo of a
// call by 100-135 ms later.
constexpr int32_t echo_step_max_later = 3200;
constexpr int32_t echo_step_max_earlier = 400;
// The microphone matched: 150 ms, ending echo_step_max_earlier before the latest sample.
constexpr int32_t echo_step_match_samples = 2400;
constexpr size_t echo_step_history = 8192;  // a power of two, holding all a match needs
static_assert(echo_step_history >= echo_step_match_samples + echo_step_max_later +
                                       2 * echo_step_max_earlier + 16);

struct echo_step_finder {
  std::array<float, echo_step_history> mic{};       // the microphone as captured
  std::array<float, echo_step_history> estimate{};  // the linear stage's estimate of its echo
  uint64_t samples = 0;                             // kept so far
  uint64_t valid_from = 0;  // the history holds one alignment of the reference from here on
};

// Keeps one block: the microphone as it reached the linear stage and that stage's output.
void echo_step_keep(echo_step_finder* finder, const int16_t* mic, const int16_t* cleaned,
                    int32_t count);

// The history so far was made with another alignment of the reference (the stage started
// again, or its reference moved): it says nothing of the echo's place from now on.
void echo_step_forget(echo_step_finder* finder);

// True when the history since the last forget is long enough for a match.
bool echo_step_ready(const echo_step_finder* finder);

// What the microphone says of the echo's place against the reference the estimate was made
// with: it moved by `step` samples (later positive), matching the estimate shifted by that far
// better than in place and than at any other shift; it is in place, matching there well and
// nowhere clearly better; or it does not say (a far end too quiet, both ends talking, a
// stage that has not learnt the room, too little history).
enum class echo_step_verdict : uint8_t { unclear, in_place, moved };
struct echo_step_found {
  echo_step_verdict verdict;
  int32_t step;  // when moved
};
// `expected`: where the devices' own delays say the echo went (samples, later positive), or
// null. A step within echo_step_expected_within of it is taken on a weaker match: while both
// ends talk the near talker dilutes the echo's match to 0.4-0.5, and the devices' word rules
// out the false places a weak match alone would let in.
constexpr int32_t echo_step_expected_within = 160;
echo_step_found echo_step_find(const echo_step_finder* finder, const int32_t* expected = nullptr);
