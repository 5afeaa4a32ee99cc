// audio/dtmf_detect.cpp: the DTMF detector.
#include "audio/dtmf_detect.h"

#include <cstring>
#include <mutex>

#include "audio/as_helpers.h"
#include "audio/dtmf_gen.h"
#include "media/base/os.h"
#include "media/base/tick_buffer.h"

namespace {

// Each tick takes two calls. dtmf_detect reduces 160 samples to one key or 0 without using the
// detector state, and dtmf_debounce shifts that result into the state's history and decides
// whether a start or end event is due. dtmf_detector_init must run before the first debounce,
// because the history and tone count start from its cleared state. The filter tables are shared by
// all detectors, and whichever entry point needs them first builds them.
constexpr int32_t tick_samples = 160;
constexpr int32_t rate_8khz = 8000;
constexpr int32_t history_length = 4;
constexpr int32_t tick_ms = 10;
constexpr int32_t hook_kind = 8;

// Rows first, then columns (ITU-T Q.23).
constexpr int32_t frequencies[dtmf_frequency_count] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};

// Per frequency its sine table, then its cosine table.
struct filter_tables {
  int16_t table[dtmf_frequency_count][2][dtmf_table_entries];
};
// Ties the header's byte count to the layout dtmf_detect uses: 8 x 2 x 80 x 2 = 2560 bytes of
// tables, then 160 bytes of samples.
static_assert(sizeof(filter_tables) + dtmf_table_entries * sizeof(int16_t) ==
              dtmf_detector_scratch_bytes);

std::once_flag tables_once;
filter_tables shared_tables;

// Entry n holds the tone at phase f x (79 - n) / 8000 cycle: the newest sample meets phase 0.
void build_tables() {
  for (int k = 0; k < dtmf_frequency_count; ++k) {
    int32_t phase = 0;  // 1/8000 of a cycle
    for (int n = dtmf_table_entries - 1; n >= 0; --n) {
      const uint32_t angle = static_cast<uint32_t>(phase) * 65536u / rate_8khz;
      // A 16-bit sine divided by 40 is at most 819 in size, so forty products with full-scale
      // samples reach about 1.07e9 and fit a signed 32-bit partial sum.
      shared_tables.table[k][0][n] = static_cast<int16_t>(as_sine(angle) / 40);
      // A full turn is 65536, so adding 0x4000 moves a quarter turn ahead and gives the cosine.
      shared_tables.table[k][1][n] = static_cast<int16_t>(as_sine(angle + 0x4000) / 40);
      phase += frequencies[k];
      // One subtraction is enough because each frequency is below 8000. Without it the phase would
      // grow past 100000 and its product with 65536 would no longer fit 32 bits.
      if (phase > rate_8khz) phase -= rate_8khz;
    }
  }
}

// The correlation of `table` with the decimated samples, as two wrapping 32-bit partial sums
// (indices 0-1 and 2-3 modulo 4), each halved, added and scaled by 2^-16. Unsigned sums make
// the wrap exact without signed overflow.
int32_t correlate(const int16_t* table, const int16_t* samples) {
  uint32_t low_pair = 0;
  uint32_t high_pair = 0;
  for (int n = 0; n < dtmf_table_entries; n += 4) {
    low_pair += static_cast<uint32_t>(int32_t{table[n]} * samples[n]);
    low_pair += static_cast<uint32_t>(int32_t{table[n + 1]} * samples[n + 1]);
    high_pair += static_cast<uint32_t>(int32_t{table[n + 2]} * samples[n + 2]);
    high_pair += static_cast<uint32_t>(int32_t{table[n + 3]} * samples[n + 3]);
  }
  // The shift is done on signed values so that a negative sum keeps its sign, and halving first
  // lets the two parts add up within 32 bits.
  const uint32_t sum = static_cast<uint32_t>(static_cast<int32_t>(low_pair) >> 1) +
                       static_cast<uint32_t>(static_cast<int32_t>(high_pair) >> 1);
  return static_cast<int32_t>(sum) >> 16;
}

int32_t energy(int32_t sine_part, int32_t cosine_part) {
  // Squaring both parts makes the result independent of the tone's phase. Each part lies in
  // -32768..32767, so the sum can reach 2^31, one more than int32_t holds, hence the 64-bit sum
  // and the clamp.
  const int64_t e = int64_t{sine_part} * sine_part + int64_t{cosine_part} * cosine_part;
  return e > INT32_MAX ? INT32_MAX : static_cast<int32_t>(e);
}

// The frequency of the strongest of four energies when it stands alone: at least
// dtmf_min_energy and every other below a quarter of it; else 0.
int32_t strongest(const int32_t* energies, const int32_t* hz) {
  int best = 0;
  for (int i = 1; i < 4; ++i)
    if (energies[i] > energies[best]) best = i;
  const int32_t maximum = energies[best];
  if (maximum <= 0 || maximum < dtmf_min_energy) return 0;
  // With a maximum of 100000, another energy of 24999 passes and 25000 rejects the group. Two
  // equal maxima also reject each other here.
  for (int i = 0; i < 4; ++i)
    if (i != best && energies[i] >= maximum / 4) return 0;
  return hz[best];
}

enum class verdict { undecided, silence, key, conflict };

// Zeros do not hide a disagreement: 5, 0, 6, 0 is a conflict, while 0, 5, 5, 5 is still undecided.
verdict classify(const char* history) {
  char key = 0;
  bool zero = false;
  for (int i = 0; i < history_length; ++i) {
    if (history[i] == 0) {
      zero = true;
    } else if (key == 0) {
      key = history[i];
    } else if (history[i] != key) {
      return verdict::conflict;
    }
  }
  if (key == 0) return verdict::silence;
  return zero ? verdict::undecided : verdict::key;
}

}  // namespace

void dtmf_detector_init(dtmf_detector* state, dtmf_detector_hook* hook) {
  // The hook is optional, and its owner field is left as the caller set it.
  if (hook != nullptr) hook->kind = hook_kind;
  std::call_once(tables_once, build_tables);
  *state = {};
}

void dtmf_detector_release() {}

const int16_t* dtmf_filter_table(int index, bool cosine) {
  std::call_once(tables_once, build_tables);
  return shared_tables.table[index][cosine ? 1 : 0];
}

char dtmf_detect(dtmf_detector*, const tick_record* tick, void* scratch, size_t scratch_bytes) {
  if (tick == nullptr || tick->data[0] == nullptr) return 0;
  if (scratch_bytes < dtmf_detector_scratch_bytes)
    os_exitf("Insufficient scratch mem in DTMF detector");
  std::call_once(tables_once, build_tables);
  auto* tables = static_cast<filter_tables*>(scratch);
  // The tables are copied on every call, so nothing in the scratch has to survive from one tick to
  // the next.
  std::memcpy(tables, &shared_tables, sizeof(filter_tables));
  auto* decimated =
      reinterpret_cast<int16_t*>(static_cast<uint8_t*>(scratch) + sizeof(filter_tables));
  const int16_t* x = tick->data[0];
  // Averaging each pair halves the rate. The sum is taken in 32 bits because 30000 + 32000 would
  // overflow 16 bits, while the mean, 31000, fits.
  for (int j = 0; j < tick_samples / 2; ++j)
    decimated[j] = static_cast<int16_t>((int32_t{x[2 * j]} + x[2 * j + 1]) / 2);
  int32_t energies[dtmf_frequency_count];
  for (int k = 0; k < dtmf_frequency_count; ++k)
    energies[k] = energy(correlate(tables->table[k][0], decimated),
                         correlate(tables->table[k][1], decimated));
  // Rows and columns are judged separately, and a 0 from either side gives no key. For example,
  // 770 with 1336 yields '5', but 770 alone yields 0.
  return dtmf_key_from_tones(strongest(energies, frequencies),
                             strongest(energies + 4, frequencies + 4));
}

// `event` is written only when 1 is returned. After a start, a different key without four silent
// ticks in between produces no event of its own.
int dtmf_debounce(dtmf_detector* state, char tick_result, dtmf_event* event) {
  std::memmove(state->history, state->history + 1, history_length - 1);
  state->history[history_length - 1] = tick_result;
  const verdict seen = classify(state->history);
  int filled = 0;
  if (state->state == 0) {
    if (seen == verdict::key) {
      ++state->tone_count;
      state->blocks = 0;
      *event = {};
      event->key = tick_result;
      event->kind = dtmf_tone_start;
      event->tone_count = state->tone_count;
      state->state = 1;
      state->key = tick_result;
      filled = 1;
    } else if (seen == verdict::conflict) {
      // Mixed keys enter the busy state with key 0, so nothing is reported until four silent ticks
      // have passed, and no end event follows.
      state->state = 1;
      state->key = 0;
    }
  } else if (seen == verdict::silence) {
    if (state->key != 0) {
      *event = {};
      event->key = state->key;
      event->kind = dtmf_tone_end;
      event->tone_count = state->tone_count;
      // The start and the end are both reported three ticks late, so the delays cancel: a key
      // heard for six ticks starts on tick 4, ends on tick 10 and lasts 60 ms.
      event->duration_ms = int32_t{state->blocks} * tick_ms;
      filled = 1;
    }
    state->state = 0;
    state->key = 0;
  }
  ++state->blocks;
  return filled;
}
