// The audio engine's start, object table with codec groups, allocator, console commands and
// usage report.
#include "media/engine/astream.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "media/base/as_heap.h"
#include "media/engine/as_samples.h"
#include "media/engine/astream_internal.h"
#include "media/engine/astream_run.h"
#include "media/engine/astream_seams.h"
#include "media/base/console.h"
#include "media/base/dbg.h"
#include "media/base/media_rand.h"
#include "media/base/media_event.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/tick_buffer.h"
#include "platform/random.h"

namespace {

// A slot counts as occupied when kind differs from as_type_free, even if object is null, because
// registration accepts a null pointer. Code that dereferences object therefore tests the pointer
// as well as the kind.
struct as_slot {
  int32_t kind;  // as_type_free when empty
  as_object* object;
  uint8_t group;
};

// Guarded by as_mutex.
as_slot slots[as_object_max];

std::atomic<bool> initialised{false};
// Atomic because the setter and getter below take no lock.
std::atomic<as_profile_fn> profile_callback{nullptr};
std::atomic<bool> samples_written{false};

// The family bits of the codec flags in the order registration tests them; the first set
// decides the group. 0x80000 is a family of its own that runs with group 0.
struct codec_family {
  uint32_t flag;
  uint8_t group;
};
// Order matters when several family bits are set: 0x108 holds both 0x8 and 0x100, and the earlier
// entry puts it in group 2, not 4.
constexpr codec_family kCodecFamilies[] = {
    {0x4, 1},     {0x8, 2},     {0x20, 3},       {0x100, 4},   {0x200, 5},
    {0x10000, 6}, {0x20000, 7}, {0x10000000, 8}, {0x40000, 9}, {0x80000, 0},
};
// Flags that keep a codec out of every group.
constexpr uint32_t kUngroupedFlags = 0x1 | 0x2;

[[nodiscard]] os_mutex* make_mutex(const char* name) {
  os_mutex* mutex = os_mutex_create(name);
  // Without it the table would be unguarded (the OS layer ignores a null mutex).
  if (!mutex) os_exitf("astream cannot create mutex %s\n", name);
  return mutex;
}

// Takes the lowest free slot under as_mutex and returns 1, or 0 when none is left. Duplicates are
// not looked for: an object registered twice would hold two slots, while as_deregister empties one
// per call, so a create registers its object once.
int register_in_group(as_object* object, int32_t kind, uint8_t group) {
  {
    as_lock_guard guard;
    for (as_slot& slot : slots) {
      if (slot.kind != as_type_free) continue;
      slot.object = object;
      slot.group = group;
      slot.kind = kind;
      return 1;
    }
  }
  // The object would never run: its create must know.
  as_log(object ? object->id : 0, 3,
         "astream object table full (%d slots): object of type %s not registered", as_object_max,
         as_type_name(kind));
  return 0;
}

// --- Console handlers ---

bool decimal(const char* text, int32_t* value) {
  // Parses a leading decimal number and ignores what follows, so "12abc" gives 12. Empty text, a
  // leading space or plus sign, and a number beyond 32 bits all fail and leave the value
  // untouched.
  std::from_chars_result result = std::from_chars(text, text + std::strlen(text), *value);
  return result.ec == std::errc{};
}

void command_traceobject(void*, int argument_count, const console_words* words) {
  // The count includes the command word itself: word[1] is the object id and word[2] the message
  // count.
  if (argument_count != 3) return;
  int32_t id = 0;
  int32_t count = 0;
  if (!decimal(words->word[1], &id) || !decimal(words->word[2], &count)) return;
  as_set_traced_object(id, count);
}

// The lines of one decoder, gathered under as_mutex and printed after it.
struct quality_lines {
  int slot;
  std::string history;
  int32_t score;
  std::string values;
};

// Text is built under the lock but printed after it, so that slow console output does not hold up
// the audio thread, whose runs need as_mutex.
void command_quality(void*, int, const console_words*) {
  std::vector<quality_lines> lines;
  {
    as_lock_guard guard;
    for (int i = 0; i < as_object_max; ++i) {
      if (slots[i].kind != as_type_decoder || !slots[i].object) continue;
      quality_lines line{i, {}, 0, {}};
      int16_t history[as_decoder_history_entries] = {};
      as_decoder_quality_history(slots[i].object, history, &line.score);
      // Large enough for both formats: a 16-bit entry takes at most 7 characters with its space,
      // an unsigned value at most 12 with its two spaces, plus the terminator.
      char text[24];
      for (int entry = 0; entry < 9; ++entry) {
        custom_snprintf(text, sizeof text, "%6d ", int32_t{history[entry]});
        line.history += text;
      }
      uint32_t values[as_decoder_history_entries] = {};
      // Passed in as the capacity and read back as the number of values; the loop tests it against
      // the array size as well, so a larger count cannot lead past the end.
      int32_t count = as_decoder_history_entries;
      as_decoder_history_empty(slots[i].object, values, &count);
      for (int32_t v = 0; v < count && v < as_decoder_history_entries; ++v) {
        custom_snprintf(text, sizeof text, "%u  ", values[v]);
        line.values += text;
      }
      lines.push_back(std::move(line));
    }
  }
  for (const quality_lines& line : lines) {
    console_printf(0, "%3d: %s, q: %4d", line.slot, line.history.c_str(), line.score);
    console_printf(0, "%3d: %s", line.slot, line.values.c_str());
  }
}

void register_console_commands() {
  console_register_command("quality", nullptr, command_quality,
                           "list decoder quality contributions");
  console_register_command("traceobject", nullptr, command_traceobject,
                           "set traced object and number of trace messages");
}

// Turns a figure in hundredths into whole units, rounding up: 100 gives 1, 101 gives 2, and zero
// or a negative figure gives 0.
uint32_t hundredths_rounded_up(int32_t figure) {
  return figure <= 0 ? 0 : static_cast<uint32_t>((figure + 99) / 100);
}

}  // namespace

// Wipes the whole header before setting id and run, so call it before filling other header fields
// and before registering the object, when the run loop can first find it.
void media_object_header_init(as_object* object, int32_t id, as_run_fn run) {
  *object = {};
  object->id = id;
  object->run = run;
}

const char* as_type_name(int32_t kind) {
  // Indexed by kind minus as_type_first, so entry order must follow the kind numbers: the
  // receiver, 508, is entry 7. Names are padded to 14 characters to line up in the usage report; a
  // null entry marks a kind without a name, reported as unknown.
  static constexpr const char* kNames[] = {
      "   encoder    ", "   decoder    ", " AUDIO FANOUT ", "packet fanout ", "    amux!?    ",
      "    mixer     ", " transmitter  ", "   receiver   ", "inter-dsp tx!?", "inter-dsp rx!?",
      "  resampler   ", "  microphone  ", "   streamer   ", "   speaker    ", nullptr,
      nullptr,          "quality tester"};
  static_assert(std::size(kNames) == as_type_last - as_type_first + 1);
  if (kind < as_type_first || kind > as_type_last || !kNames[kind - as_type_first])
    return "   UNKNOWN!   ";
  return kNames[kind - as_type_first];
}

// --- Start ---

void as_init() {
  // The exchange tests and sets in one step, so of two callers only one goes on; the other logs
  // and leaves the running engine alone.
  if (initialised.exchange(true)) {
    os_errorf("*** astream: initialised twice?\n");
    return;
  }
  as_log(0, 0, "astream: initialisation started");
  if (dbg_print_enabled())
    dbg_printf("\n**** as_init() astream compiled %s %s\n\n", __DATE__, __TIME__);
  // From the platform's source, not the time: two clients started together must differ.
  media_rand_seed(platform_random_u32());
  // Must come before the first as_lock_guard, which would otherwise have no mutex to take.
  as_base_exchange_mutex(make_mutex("as_mutex"));
  {
    // Held across the whole set-up. The thread starts last, and since its runs need as_mutex, none
    // can begin before the table, tick buffers and sample store are ready.
    as_lock_guard guard;
    as_base_default_allocator(get_default_mmgr());
    for (as_slot& slot : slots) slot = {};
    tick_buffers_init();
    as_samples_init();
    as_thread_start();
  }
  // Capture files and sample FIFOs now come from the typed heap.
  as_heap_init();
  register_console_commands();
  as_log(0, 0, "astream: initialisation complete");
  if (dbg_print_enabled()) dbg_printf("**** as_init() returned OK\n");
}

// --- Table ---

uint8_t as_codec_group(int32_t kind, uint32_t codec_flags) {
  if (kind != as_type_encoder && kind != as_type_decoder) return 0;
  // Tested before the families, so an ungrouped flag wins: 0x6 contains 0x4, which alone would
  // give group 1, but its 0x2 bit makes the result 0.
  if (codec_flags & kUngroupedFlags) return 0;
  for (const codec_family& family : kCodecFamilies)
    if (codec_flags & family.flag) return family.group;
  return 0;
}

int as_register(as_object* object, int32_t kind) {
  return register_in_group(object, kind, 0);
}

int as_register_codec(as_object* object, int32_t kind, uint32_t codec_flags) {
  return register_in_group(object, kind, as_codec_group(kind, codec_flags));
}

// Once this returns, table walks no longer find the object, and its owner may go on to free it. An
// object that was never registered changes nothing.
void as_deregister(as_object* object) {
  as_lock_guard guard;
  for (as_slot& slot : slots) {
    // The kind test also keeps a null argument from matching the empty slots, whose object is
    // null.
    if (slot.kind == as_type_free || slot.object != object) continue;
    slot.object = nullptr;
    slot.group = 0;
    slot.kind = as_type_free;
    return;
  }
}

int as_object_slot(const as_object* object) {
  as_lock_guard guard;
  for (int i = 0; i < as_object_max; ++i)
    if (slots[i].kind != as_type_free && slots[i].object == object) return i;
  return -1;
}

int as_object_group(const as_object* object) {
  as_lock_guard guard;
  for (const as_slot& slot : slots)
    if (slot.kind != as_type_free && slot.object == object) return slot.group;
  return -1;
}

// Counts by kind alone, so a slot registered with a null object is included here, though the usage
// report leaves it out.
int as_object_count() {
  as_lock_guard guard;
  int count = 0;
  for (const as_slot& slot : slots) count += slot.kind != as_type_free;
  return count;
}

// Writes at most maximum entries in slot order and returns how many were written, not how many
// objects exist.
int as_walk_slots_for_tests(as_slot_entry* entries, int maximum) {
  as_lock_guard guard;
  int count = 0;
  for (const as_slot& slot : slots)
    if (slot.kind != as_type_free && slot.object && count < maximum)
      entries[count++] = {slot.object->id, slot.kind};
  return count;
}

// Lists, in slot order, the objects of one kind that belong to the pass. It hands out slot indexes
// instead of pointers because the lock is released on return and an object may be destroyed before
// its turn; as_table_object_to_run looks the slot up again.
int as_table_collect(int32_t kind, uint32_t selector, as_collected_slot collected[as_object_max]) {
  as_lock_guard guard;
  int count = 0;
  for (int i = 0; i < as_object_max; ++i) {
    if (slots[i].kind != kind || !slots[i].object) continue;
    if (as_object_in_pass(slots[i].object, selector))
      collected[count++] = {static_cast<uint16_t>(i), slots[i].group};
  }
  return count;
}

// Takes no lock itself: the caller holds as_mutex for the lookup and for as long as it uses the
// pointer. Kind and pass are tested again because the slot may have been emptied or reused since
// as_table_collect; null means skip it. The slot index must be in range.
as_object* as_table_object_to_run(int slot, int32_t kind, uint32_t selector) {
  if (slots[slot].kind != kind) return nullptr;
  as_object* object = slots[slot].object;
  return object && as_object_in_pass(object, selector) ? object : nullptr;
}

void as_table_sum_figures(int64_t* memory, int64_t* second) {
  // Under as_mutex: a destroy frees its record only after deregistering it under as_mutex,
  // so nothing read here can be freed meanwhile.
  as_lock_guard guard;
  *memory = 0;
  *second = 0;
  // Empty slots and null objects add nothing, so an empty table gives two zeros.
  for (const as_slot& slot : slots) {
    if (slot.kind == as_type_free || !slot.object) continue;
    *memory += slot.object->memory;
    *second += slot.object->second;
  }
}

// --- Call-ups ---

void as_set_profile_callback(as_profile_fn callback) {
  profile_callback.store(callback);
}

as_profile_fn as_profile_callback() {
  return profile_callback.load();
}

// --- Reports ---

void as_crit_malloc_failed(int32_t id, int32_t kind) {
  // Does not return to the caller. The log line and the error event go out first because os_exitf
  // ends the process.
  const char* name = as_type_name(kind);
  as_log(id, 3, "critical malloc failed allocating object of type %s", name);
  as_report_error(id, media_event_memory);
  os_exitf("critical malloc failed allocating object %08x of type %s\n", id, name);
}

// --- Sample store ---

void as_note_samples_written() {
  // Relaxed order suffices for a bare activity flag, but seeing it true does not mean the sample
  // bytes are visible to the reader. as_samples_write sets it before its checks, so a refused
  // write counts too.
  samples_written.store(true, std::memory_order_relaxed);
}

bool as_samples_written() {
  return samples_written.load(std::memory_order_relaxed);
}

// --- Console ---

void as_usage_report() {
  constexpr int kKinds = as_type_last - as_type_first + 1;
  int32_t counts[kKinds] = {};
  int64_t bytes[kKinds] = {};
  int32_t total = 0;
  console_puts(0, "audio DSP object usage");
  for (int i = 0; i < as_object_max; ++i) {
    // Locked afresh for each slot, so the audio thread can run in between; the totals are
    // therefore not one consistent snapshot if objects come and go meanwhile.
    as_lock_guard guard;
    int32_t kind = slots[i].kind;
    // The range test protects the two arrays, which are indexed by kind minus as_type_first.
    if (kind < as_type_first || kind > as_type_last || !slots[i].object) continue;
    ++counts[kind - as_type_first];
    bytes[kind - as_type_first] += slots[i].object->memory;
    ++total;
  }
  for (int k = 0; k < kKinds; ++k) {
    // Skips unused kinds, which also keeps the mean below from dividing by zero.
    if (!counts[k]) continue;
    console_printf(0, "%2d objects of type %14s using %d bytes (mean=%d)", counts[k],
                   as_type_name(as_type_first + k), static_cast<int32_t>(bytes[k]),
                   static_cast<int32_t>(bytes[k] / counts[k]));
  }
  console_printf(0, "%d objects in total from a possible maximum of %d", total, as_object_max);
  int32_t last_index = 0;
  int32_t high_water = 0;
  int32_t records = 0;
  int32_t current_max = 0;
  int32_t current_min = 0;
  int reported = 0;
  {
    as_lock_guard guard;
    reported = tick_buffer_stats(&last_index, &high_water, &records, &current_max, &current_min);
  }
  // With no tick buffer statistics the five figures are still their initial zeros, so the report
  // ends here.
  if (!reported) return;
  console_printf(0, "tick buffer high watermark is %d of %d; last delivered was %d", high_water,
                 records, last_index);
  console_printf(0, "overal hwm: %d,  current max: %d,  current min: %d", high_water,
                 hundredths_rounded_up(current_max), hundredths_rounded_up(current_min));
}

// --- Tests only ---

void as_reset_for_tests() {
  as_run_reset_for_tests();
  {
    as_lock_guard guard;
    for (as_slot& slot : slots) slot = {};
    tick_buffers_reset_for_tests();
    as_samples_reset_for_tests();
  }
  // Both give their memory back to the allocators that gave it, so before it is forgotten.
  as_heap_reset_for_tests();
  as_log_reset_for_tests();
  profile_callback.store(nullptr);
  samples_written.store(false);
  as_mem_set_allocator(nullptr);
  // Swaps the mutex out before destroying it, so the base layer keeps no pointer to a dead mutex.
  // It has to follow the last guard above.
  os_mutex_destroy(as_base_exchange_mutex(nullptr));
  // Cleared last, so that as_init can start over only once everything has been torn down.
  initialised.store(false);
}
