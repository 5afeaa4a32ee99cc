// The video engine's start, object table, call-ups, console commands and usage report.
#include "media/engine/vstream.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "media/base/alg.h"
#include "media/base/console.h"
#include "media/base/cpu.h"
#include "media/base/dbg.h"
#include "media/base/media_random.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "media/engine/vstream_internal.h"
#include "media/engine/vstream_run.h"
#include "media/engine/vstream_seams.h"
#include "platform/mutex.h"
#include "video/codec/packet_buffer.h"
#include "media/engine/vs_packet_streamer.h"

namespace {

// Keeps the table of video objects, builds the engine around it at start, and offers the
// callbacks, throttled logging and usage figures that go with it. vs_init has to come first,
// because it makes the lock that registration takes. Objects then enter and leave through
// vs_register and vs_deregister, while vs_table_collect lists the slots of one kind and
// vs_table_object_to_run checks a listed slot again before its object is used. The callback
// pointers are atomics and need no lock, and the log throttle has its own mutex, separate from
// vsm.
struct vs_slot {
  uint8_t kind;  // vs_type_free when empty
  vs_object* object;
};

// Guarded by vsm.
vs_slot slots[vs_object_max];

std::atomic<bool> initialised{false};

// Setters may swap these at any moment, so a reader should load once, keep the pointer in a local
// and test that copy; a second load could already give null.
std::atomic<vs_profile_fn> profile_callback{nullptr};
std::atomic<vs_encoder_stats_fn> encoder_stats_callback{nullptr};
std::atomic<vs_decoder_stats_fn> decoder_stats_callback{nullptr};

// The console's switches. The console's toggle handler writes the bytes; only "dbgvs" has a
// reader (its byte is vs_base_debug_switch). The other values are kept so that the commands behave as operators know them.
struct console_settings {
  // The switches must stay one byte wide: the toggle handler gets only an untyped address, so the
  // compiler would not notice a change of type.
  uint8_t test_debug;
  uint8_t media_tx_disable;
  uint8_t ticks_debug;
  int32_t memory_test_megabytes;
  int32_t disable_mask;
};
console_settings settings;

constexpr int32_t kMemoryTestDefaultMegabytes = 16;

// vs_log_error_throttled: the window of the last logged line and the lines counted since.
struct throttle_state {
  // Tells "nothing logged yet" apart from a last line at tick 0; without it, errors during ticks 0
  // to 63 would be swallowed from the very first one.
  bool logged;
  uint32_t tick;
  int32_t skipped;
};
platform_mutex throttle_mutex;
throttle_state throttle;
constexpr uint32_t kThrottleWindowShift = 6;  // 64 ticks

[[nodiscard]] os_mutex* make_mutex(const char* name) {
  os_mutex* mutex = os_mutex_create(name);
  // Without it the table would be unguarded: better not to start at all.
  if (!mutex) os_exitf("vstream cannot create mutex %s\n", name);
  return mutex;
}

bool object_in_pass(const vs_object* object, uint32_t selector) {
  // The exclusive-or leaves a 1 where id and selector differ, and the mask keeps only the
  // non-real-time bit. An object is therefore in the pass when both have that bit set or both have
  // it clear; the other bits have no say.
  return ((static_cast<uint32_t>(object->id) ^ selector) & vs_object_non_real_time) == 0;
}

// --- Console handlers ---

// The first argument as a decimal number; `fallback` without one, 0 when it is not a number.
int32_t first_argument(int argument_count, const console_words* words, int32_t fallback) {
  // The count includes the command word itself, so an argument is present from 2 upwards.
  if (argument_count < 2) return fallback;
  const char* text = words->word[1];
  int32_t value = 0;
  // Parsing stops at the first character that does not fit: "12abc" gives 12 and "0x10" gives 0. A
  // value too large for 32 bits reports an error and also ends as 0.
  std::from_chars_result result = std::from_chars(text, text + std::strlen(text), value);
  return result.ec == std::errc{} ? value : 0;
}

void command_memory_test(void*, int argument_count, const console_words* words) {
  settings.memory_test_megabytes =
      first_argument(argument_count, words, kMemoryTestDefaultMegabytes);
  console_printf(0, "memorytest using %d megabytes", settings.memory_test_megabytes);
}

void command_mask(void*, int argument_count, const console_words* words) {
  settings.disable_mask = first_argument(argument_count, words, 0);
  // The argument is read as decimal but echoed in hexadecimal: "mask 255" answers "mask set to
  // ff".
  console_printf(0, "mask set to %x", settings.disable_mask);
}

void command_exit(void*, int, const console_words*) {
  os_exitf("arse!\n");
}

struct console_command_row {
  const char* name;
  void* parameter;
  console_handler handler;
  const char* help;
};

void register_console_commands() {
  const console_command_row rows[] = {
      {"dbgvs", vs_base_debug_switch(), console_toggle_variable, "toggle vstream debug"},
      {"dbgtest", &settings.test_debug, console_toggle_variable, "toggle test debug"},
      {"dbgmedia", &settings.media_tx_disable, console_toggle_variable, "toggle media tx disable"},
      {"dbgticks", &settings.ticks_debug, console_toggle_variable, "toggle vs ticks debug"},
      {"memorytest", nullptr, command_memory_test, "enable memory test"},
      {"mask", nullptr, command_mask, "set disable mask"},
      {"exit", nullptr, command_exit, "exit"},
  };
  for (const console_command_row& row : rows)
    console_register_command(row.name, row.parameter, row.handler, row.help);
}

// Copies `text` into a label field of `bytes`, up to and including its terminator.
void copy_label(char* field, size_t bytes, const char* text) {
  // Without text the field stays as it is, so a value label still keeps the words already stored
  // in front.
  if (!text) return;
  for (size_t i = 0; i < bytes; ++i) {
    field[i] = text[i];
    if (!text[i]) return;
  }
}

}  // namespace

// --- Start ---

void vs_init() {
  // The exchange sets the flag and fetches its old value in one step, so of two racing calls only
  // one goes on. The flag is up before the work below is done and does not mean that the engine is
  // ready.
  if (initialised.exchange(true)) {
    os_errorf("**** vstream already initialized?\n");
    return;
  }
  cpu_detect_features();
  // Every client would otherwise draw the same SSRCs and RTP start values.
  media_random_seed_platform();
  // Both locks must exist before the guard below is taken and before the engine thread starts.
  vs_base_exchange_mutex(make_mutex("vsm"));
  vs_base_exchange_packet_rx_mutex(make_mutex("packet_rx_mutex"));
  vs_mem_init();
  {
    vs_lock_guard guard;
    for (vs_slot& slot : slots) slot = {};
    vs_seam_font_init();
    vs_seam_bitmap_init();
    vs_packet_streamer_init();
    packet_buffer_module_init();
    // The thread starts after the table and the modules are set up. The guard is still held, so a
    // thread that wants vsm waits until the debug hook is in place too.
    vs_thread_start();
    dbg_set_hook(vs_debug_hook_print);
  }
  register_console_commands();
}

// --- Table ---

int vs_register(vs_object* object, int32_t kind) {
  vs_lock_guard guard;
  for (vs_slot& slot : slots) {
    if (slot.kind != vs_type_free) continue;
    // The kind is narrowed to a byte and 0 marks an empty slot, so kinds must stay within 1 to
    // vs_type_max. Duplicates are not looked for: an object registered twice takes two slots, and
    // one vs_deregister clears only the first.
    slot = {static_cast<uint8_t>(kind), object};
    return 1;
  }
  os_exitf("VStream is out of objects\n");
}

void vs_deregister(vs_object* object) {
  vs_lock_guard guard;
  for (vs_slot& slot : slots) {
    if (slot.object != object) continue;
    slot = {};
    return;
  }
  os_exitf("Object %x not found in vs_deregister\n", object);
}

int vs_object_slot(const vs_object* object) {
  vs_lock_guard guard;
  for (int i = 0; i < vs_object_max; ++i)
    if (slots[i].kind != vs_type_free && slots[i].object == object) return i;
  return -1;
}

int vs_object_count() {
  vs_lock_guard guard;
  int count = 0;
  for (const vs_slot& slot : slots) count += slot.kind != vs_type_free;
  return count;
}

int vs_walk_slots_for_tests(vs_slot_entry* entries, int maximum) {
  vs_lock_guard guard;
  int count = 0;
  for (const vs_slot& slot : slots)
    if (slot.kind != vs_type_free && slot.object && count < maximum)
      entries[count++] = {slot.object->id, slot.kind};
  return count;
}

int vs_table_collect(int32_t kind, uint32_t selector, uint8_t collected[vs_object_max]) {
  vs_lock_guard guard;
  int count = 0;
  for (int i = 0; i < vs_object_max; ++i) {
    if (slots[i].kind != kind) continue;
    if (!slots[i].object) os_exitf("Null Vstream object %x type=%x\n", i, kind);
    // Slot numbers run from 0 to 255 and just fit a byte; a larger vs_object_max would need a
    // wider element type here.
    if (object_in_pass(slots[i].object, selector)) collected[count++] = static_cast<uint8_t>(i);
  }
  return count;
}

vs_object* vs_table_object_to_run(int slot, int32_t kind, uint32_t selector) {
  // The slot may have been emptied or reused since it was collected, so kind and pass are tested
  // afresh and null means skip it. No lock is taken here: the caller must hold vsm from this call
  // until it has finished with the object, or a destroy could free it in between.
  if (slots[slot].kind != kind) return nullptr;
  vs_object* object = slots[slot].object;
  if (!object) os_exitf("Run of null vstream object %x type=%x\n", slot, kind);
  return object_in_pass(object, selector) ? object : nullptr;
}

void vs_table_sum_figures(int64_t* memory, int64_t* record_size) {
  // Under vsm: a destroy frees its record only after deregistering it under vsm, so nothing
  // read here can be freed meanwhile.
  vs_lock_guard guard;
  *memory = 0;
  *record_size = 0;
  for (const vs_slot& slot : slots) {
    if (slot.kind == vs_type_free || !slot.object) continue;
    *memory += slot.object->memory;
    *record_size += slot.object->record_size;
  }
}

// --- Profile labels ---

void vs_profile_set_label(vs_profile_record* record, const char* text) {
  copy_label(record->text, sizeof record->text, text);
}

void vs_profile_set_value_label(vs_profile_record* record, uint32_t value, const char* text) {
  // The bytes go in the machine's own order, so a reader must take the word back the same way; on
  // a little-endian machine 1 is stored as 01 00 00 00.
  std::memcpy(record->text, &value, sizeof value);
  copy_label(record->text + 4, sizeof record->text - 4, text);
}

void vs_profile_set_values_label(vs_profile_record* record, uint32_t first, uint32_t second,
                                 const char* text) {
  std::memcpy(record->text, &first, sizeof first);
  std::memcpy(record->text + 4, &second, sizeof second);
  copy_label(record->text + 8, sizeof record->text - 8, text);
}

// --- Call-ups ---

int32_t vs_profile_trace_line(char* out, size_t size, int32_t id, uint32_t mean_run_us,
                              uint32_t time_ms, int32_t memory, int32_t record_size,
                              uint32_t percent_run, const vs_profile_record* profile) {
  const vs_profile_record none{};
  const uint32_t* words = (profile ? profile : &none)->words;
  // snprintf returns the length of the whole line even when it had to cut it, so a result of
  // `size` or more means that `out` holds only the beginning.
  return std::snprintf(out, size, "vs profile obj 0x%08X: %u %u %u %u %u %u %u %u %u\n",
                       static_cast<uint32_t>(id), mean_run_us, time_ms,
                       static_cast<uint32_t>(memory), static_cast<uint32_t>(record_size),
                       percent_run, words[0], words[1], words[2], words[3]);
}

void vs_set_profile_callback(vs_profile_fn callback) {
  profile_callback.store(callback);
}

void vs_set_encoder_stats_callback(vs_encoder_stats_fn callback) {
  encoder_stats_callback.store(callback);
}

void vs_set_decoder_stats_callback(vs_decoder_stats_fn callback) {
  decoder_stats_callback.store(callback);
}

vs_profile_fn vs_profile_callback() {
  return profile_callback.load();
}

vs_encoder_stats_fn vs_encoder_stats_callback() {
  return encoder_stats_callback.load();
}

vs_decoder_stats_fn vs_decoder_stats_callback() {
  return decoder_stats_callback.load();
}

// --- Logging ---

void vs_log_error_throttled(const char* text) {
  uint32_t tick = vs_real_time_tick_count();
  int32_t skipped = 0;
  {
    platform_lock_guard guard(throttle_mutex);
    // Windows are fixed blocks of ticks, not a time since the last line. Ticks 130 and 190 both
    // shift down to 2, so the second is only counted; tick 192 gives 3 and logs, even if the last
    // line came at 191.
    if (throttle.logged &&
        (tick >> kThrottleWindowShift) == (throttle.tick >> kThrottleWindowShift)) {
      ++throttle.skipped;
      return;
    }
    // The count is handed over and cleared under the mutex, so each skipped call is reported once.
    // It appears only when a later window brings another error.
    skipped = throttle.skipped;
    throttle = {true, tick, 0};
  }
  // Logging waits until the mutex is released, so other threads reporting errors are not held up
  // by it.
  vs_log(0, 1, "%s (%d errors skipped)", text, skipped);
}

void vs_debug_hook_print(int level, const char* text) {
  vs_log_text(0, level + 10, text);
}

// --- Console ---

void vs_usage_report() {
  constexpr int32_t kLevel = 0xBEEF;
  // One element more than the highest kind, so that the kind serves directly as index; element 0
  // stays unused.
  int32_t counts[vs_type_max + 1] = {};
  int64_t bytes[vs_type_max + 1] = {};
  vs_log(0, kLevel, "video DSP object usage");
  for (int i = 0; i < vs_object_max; ++i) {
    uint8_t kind;
    int32_t memory = 0;
    {
      // The lock is taken slot by slot and is released again before anything is logged. The totals
      // are thus not a picture of one moment: objects may come and go while the loop runs.
      vs_lock_guard guard;
      kind = slots[i].kind;
      if (slots[i].object) memory = slots[i].object->memory;
    }
    if (kind == vs_type_free) continue;
    if (kind > vs_type_max) {
      vs_log(0, kLevel, "Bad object type %d at slot %d", kind, i);
      continue;
    }
    ++counts[kind];
    bytes[kind] += memory;
  }
  for (int32_t kind = 1; kind <= vs_type_max; ++kind) {
    if (!counts[kind]) continue;
    // The count cannot be 0 here, so the division is defined. The mean is cut to whole bytes: 3
    // objects with 1000 bytes together show 333.
    vs_log(0, kLevel, "%2d objects of type %2d using %d bytes (mean=%d)", counts[kind], kind,
           static_cast<int32_t>(bytes[kind]), static_cast<int32_t>(bytes[kind] / counts[kind]));
  }
  vs_log(0, kLevel, "DSP Heap usage");
  mmgr_report_usage();
  int in_use = 0;
  int high_water = 0;
  int maximum = 0;
  alg_usage_stats(&in_use, &high_water, &maximum);
  vs_log(0, kLevel, "DSP ALG usage");
  vs_log(0, kLevel, "%d algorithms in use from a possible maximum of %d (hwm %d)", in_use, maximum,
         high_water);
}

// --- Tests only ---

void vs_reset_for_tests() {
  // The run loop is reset first, because the steps below take away the table and locks it works
  // with.
  vs_run_reset_for_tests();
  vs_load_reset_for_tests();
  {
    vs_lock_guard guard;
    for (vs_slot& slot : slots) slot = {};
  }
  dbg_set_hook(nullptr);
  profile_callback.store(nullptr);
  encoder_stats_callback.store(nullptr);
  decoder_stats_callback.store(nullptr);
  settings = {};
  *vs_base_debug_switch() = 0;
  {
    platform_lock_guard guard(throttle_mutex);
    throttle = {};
  }
  // The exchange puts null in place and returns the old mutex for destruction. From here until the
  // next vs_init nothing may take vsm, which is why the table was cleared earlier.
  os_mutex_destroy(vs_base_exchange_mutex(nullptr));
  os_mutex_destroy(vs_base_exchange_packet_rx_mutex(nullptr));
  initialised.store(false);
}
