// audio/dtmf_gen.cpp: the in-band DTMF generator.
#include "audio/dtmf_gen.h"

#include <cstring>
#include <mutex>

#include "audio/as_helpers.h"
#include "media/base/os.h"
#include "media/base/tick_buffer.h"

namespace {

// The queue is a ring of keys played by a small state machine: idle, tone, gap, then the next key
// or idle again. dtmf_queue_add appends a key and starts it at once when the queue is idle, and
// dtmf_generate_tick moves playback on by one tick per call. The playing key stays at the head
// until its gap has ended, so the queue is idle exactly when its count is 0. dtmf_queue_init must
// come first, since the other queue operations lock the mutex it attaches; start_key, next_key and
// write_tone expect that lock to be held already.
constexpr int32_t tick_ms = 10;
constexpr int32_t tick_samples = 160;
constexpr int32_t phase_cycle = 16000;  // phases count 1/16000 of a cycle

std::once_flag mutex_once;
os_mutex* shared_mutex = nullptr;

struct key_tones {
  char key;
  int16_t row;
  int16_t column;
};

// ITU-T Q.23 frequencies; "," is a pause.
constexpr key_tones key_table[] = {
    {'1', 697, 1209}, {'2', 697, 1336}, {'3', 697, 1477}, {'A', 697, 1633}, {'4', 770, 1209},
    {'5', 770, 1336}, {'6', 770, 1477}, {'B', 770, 1633}, {'7', 852, 1209}, {'8', 852, 1336},
    {'9', 852, 1477}, {'C', 852, 1633}, {'*', 941, 1209}, {'0', 941, 1336}, {'#', 941, 1477},
    {'D', 941, 1633}, {',', 0, 0},
};

// Rounded up to whole ticks and held to what the 16-bit fields keep.
int32_t whole_ticks_ms(int32_t ms) {
  // Clamping comes first, so the addition below cannot overflow, and 32760 is itself a multiple of
  // 10 that still fits int16_t. For example, 41 becomes 50.
  if (ms > dtmf_duration_max_ms) ms = dtmf_duration_max_ms;
  return (ms + tick_ms - 1) / tick_ms * tick_ms;
}

class queue_lock {
 public:
  explicit queue_lock(dtmf_queue* queue) : mutex_(queue->mutex) { os_mutex_lock(mutex_); }
  ~queue_lock() { os_mutex_unlock(mutex_); }
  queue_lock(const queue_lock&) = delete;
  queue_lock& operator=(const queue_lock&) = delete;

 private:
  os_mutex* mutex_;
};

void start_key(dtmf_queue* queue) {
  if (queue->count == 0) return;
  queue->state = dtmf_tone;
  queue->remaining_ms = queue->tone_ms[queue->head];
  // Phases restart at 0 for each key but are kept in the queue between ticks, so a tone runs on
  // without a jump at tick borders.
  queue->row_phase = 0;
  queue->column_phase = 0;
}

void next_key(dtmf_queue* queue) {
  --queue->count;
  // The mask wraps the index, 31 + 1 giving 0, which works only while the capacity is a power of
  // two.
  queue->head = (queue->head + 1) & queue->mask;
  // Idle is set before start_key because start_key returns without touching the state when no key
  // is left.
  queue->state = dtmf_idle;
  start_key(queue);
}

int16_t phase_sine(int32_t phase) {
  // The phase is below 16000, so the product stays within 32 bits; 4000 maps to 16384, a quarter
  // turn.
  return as_sine(static_cast<uint32_t>(phase) * 65536u / phase_cycle);
}

void write_tone(dtmf_queue* queue, int16_t* samples) {
  int32_t row = 0;
  int32_t column = 0;
  (void)dtmf_key_frequencies(queue->keys[queue->head], &row, &column);
  for (int32_t i = 0; i < tick_samples; ++i) {
    // The sum of two 16-bit sines is formed as an int, and a quarter of it stays within about half
    // of full scale. For "," both steps are 0, so the phases never move.
    samples[i] =
        static_cast<int16_t>((phase_sine(queue->row_phase) + phase_sine(queue->column_phase)) / 4);
    queue->row_phase += row;
    if (queue->row_phase >= phase_cycle) queue->row_phase -= phase_cycle;
    queue->column_phase += column;
    if (queue->column_phase >= phase_cycle) queue->column_phase -= phase_cycle;
  }
}

}  // namespace

// The outputs are left untouched when the key is not found.
bool dtmf_key_frequencies(char key, int32_t* row_hz, int32_t* column_hz) {
  for (const key_tones& entry : key_table) {
    if (entry.key != key) continue;
    *row_hz = entry.row;
    *column_hz = entry.column;
    return true;
  }
  return false;
}

char dtmf_key_from_tones(int32_t row_hz, int32_t column_hz) {
  // The pause's 0 + 0 is no key: a detector that heard neither tone reports nothing.
  if (row_hz <= 0 || column_hz <= 0) return 0;
  for (const key_tones& entry : key_table)
    if (entry.row == row_hz && entry.column == column_hz) return entry.key;
  return 0;
}

void dtmf_queue_module_init() {
  std::call_once(mutex_once, [] {
    shared_mutex = os_mutex_create("audio dtmf queue");
    // A failed creation ends the process, so queues never receive a null mutex.
    if (shared_mutex == nullptr) os_exitf("dtmf queue: cannot create its mutex\n");
  });
}

void dtmf_queue_init(dtmf_queue* queue, as_object*) {
  dtmf_queue_module_init();
  // The clearing must precede the assignments below; zero also makes the state dtmf_idle.
  std::memset(queue, 0, sizeof *queue);
  queue->mutex = shared_mutex;
  queue->capacity = dtmf_queue_capacity;
  queue->mask = dtmf_queue_capacity - 1;
}

bool dtmf_queue_add(dtmf_queue* queue, char key, int32_t tone_ms, int32_t gap_ms) {
  int32_t row = 0;
  int32_t column = 0;
  if (!dtmf_key_frequencies(key, &row, &column)) return false;
  const int32_t tone = whole_ticks_ms(tone_ms);
  const int32_t gap = whole_ticks_ms(gap_ms);
  // Tested after rounding, so a 1 ms tone counts as 10 ms. A gap of 0 is accepted and lets the
  // next key follow directly.
  if (tone <= 0 || gap < 0) return false;
  queue_lock lock(queue);
  if (queue->count >= queue->capacity) return false;
  // First free place behind the queued keys: head 30 with 5 keys gives 35 & 31 = 3.
  const int32_t slot = (queue->head + queue->count) & queue->mask;
  queue->keys[slot] = key;
  queue->tone_ms[slot] = static_cast<int16_t>(tone);
  queue->gap_ms[slot] = static_cast<int16_t>(gap);
  ++queue->count;
  if (queue->state == dtmf_idle) start_key(queue);
  return true;
}

int32_t dtmf_queue_count(dtmf_queue* queue) {
  queue_lock lock(queue);
  return queue->count;
}

void dtmf_queue_release(dtmf_queue*) {}

int32_t dtmf_generate_tick(dtmf_queue* queue, tick_record** tick) {
  queue_lock lock(queue);
  if (*tick == nullptr) {
    tick_record* fresh = tick_buffer_get_free();
    // Returning before the state machine runs delays the playing key by a tick instead of
    // shortening it.
    if (fresh == nullptr) return queue->count;
    tick_buffer_map_data(fresh);
    block16_clear(fresh->data[0], tick_buffer_bytes);
    *tick = fresh;
  }
  switch (queue->state) {
    case dtmf_tone:
      write_tone(queue, tick_buffer_get_data(*tick, tick_buffer_subchannel_1));
      queue->remaining_ms -= tick_ms;
      // The change of state happens in the tick that uses up the time: a 50 ms tone with a 20 ms
      // gap fills five ticks, leaves two alone, and the eighth belongs to the next key.
      if (queue->remaining_ms <= 0) {
        const int32_t gap = queue->gap_ms[queue->head];
        if (gap <= 0) {
          next_key(queue);
        } else {
          queue->state = dtmf_gap;
          queue->remaining_ms = gap;
        }
      }
      break;
    case dtmf_gap:
      queue->remaining_ms -= tick_ms;
      if (queue->remaining_ms <= 0) next_key(queue);
      break;
    default:
      break;
  }
  return queue->count;
}
