// The two device lists, their "enumerated" flags and hot-plug call-ups, numbering and choice.
#include "devices/audio_device_lists.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices/camera_capture.h"
#include "devices/voice_capture.h"
#include "media/base/as_base.h"
#include "media/base/os.h"
#include "platform/audio_device.h"
#include "platform/mutex.h"
#include "platform/settings.h"

namespace {

// Keeps one list of records per direction and answers queries by a combined index, capture records
// first. A query that needs fresh data takes lists_mutex and calls enumerate_locked, which
// registers the hot-plug call-ups on its first run and refills a list whose flag is 0. A refill
// runs enumerate_kind over the endpoints or the plain enumeration, and the records come back
// through append_to_list to the row's add function. list_kind indexes the rows, the lists, the
// flags and the choices alike. Functions ending in _locked expect the mutex to be held already.
enum list_kind : int { capture_list, playback_list, list_count };

// The plain enumeration's calls, under the names the device layer's callers know them by.
// GetDeviceID: an alias to the device behind it (the default, else the first listed).
bool GetDeviceID(const platform_guid& guid, platform_audio_direction direction,
                 platform_guid* device) {
  return platform_audio_resolve(guid, direction, device);
}
// The test object of each direction: 0 when the device opens.
int32_t DirectSoundCreate8(const platform_guid& guid) {
  return platform_audio_probe(guid, platform_audio_direction::playback);
}
int32_t DirectSoundCaptureCreate8(const platform_guid& guid) {
  return platform_audio_probe(guid, platform_audio_direction::capture);
}
// Declared ahead because of a cycle: kRows names the two wrappers below, they call this function,
// and its body reads kRows.
void enumerate_plain(list_kind kind, audio_device_append_fn append, void* user);
void DirectSoundCaptureEnumerate(audio_device_append_fn append, void* user) {
  enumerate_plain(capture_list, append, user);
}
void DirectSoundEnumerate(audio_device_append_fn append, void* user) {
  enumerate_plain(playback_list, append, user);
}

// What differs between the two directions, so that the code below is written once. The voice alias
// decides a record's default flag; the default alias only adds a mark to the log line.
struct list_row {
  platform_audio_direction direction;
  int32_t hotplug_slot;
  const char* enumerating;
  const char* finished;
  int32_t (*endpoints)(audio_device_append_fn, void*);
  void (*add)(audio_device_record*);
  const platform_guid* default_alias;
  const platform_guid* voice_alias;
  const char* device_word;  // of the enumeration's log line
  void (*enumerate)(audio_device_append_fn, void*);
  int32_t (*create)(const platform_guid&);
};

// Indexed by list_kind, so the rows must stay in the enum's order.
const list_row kRows[list_count] = {
    {platform_audio_direction::capture, 2, "Enumerating microphone devices",
     "Finished enumerating microphone devices", voice_enumerate_capture, audio_add_input_device,
     &platform_audio_default_capture, &platform_audio_default_voice_capture, "capture",
     DirectSoundCaptureEnumerate, DirectSoundCaptureCreate8},
    {platform_audio_direction::playback, 3, "Enumerating speaker devices",
     "Finished enumerating speaker devices", voice_enumerate_render, audio_add_output_device,
     &platform_audio_default_playback, &platform_audio_default_voice_playback, "playback",
     DirectSoundEnumerate, DirectSoundCreate8},
};

platform_mutex lists_mutex;  // the lists and the chosen GUIDs
std::vector<audio_device_record*> lists[list_count];
// 0 means out of date, 1 filled or being filled. Static storage starts them at 0, so the first
// query fills both lists. They are atomic because the hot-plug call-up clears them without taking
// the mutex.
std::atomic<int> enumerated[list_count];
bool callbacks_registered = false;
// Kept as GUIDs rather than indexes, so a refill that renumbers the lists does not change what was
// chosen.
platform_guid chosen[list_count] = {platform_audio_default_voice_capture,
                                    platform_audio_default_voice_playback};

// Frees the records and then empties the vector, so no pointer to a freed record stays behind.
// Pointers from numbered_locked are therefore good only while the mutex is held.
void free_list_locked(list_kind kind) {
  for (audio_device_record* record : lists[kind]) audio_device_record_free(record);
  lists[kind].clear();
}

// The lists are freed at exit (the hot-plug thread only touches the flags).
struct lists_at_exit {
  // at_exit is defined after the mutex and the lists, and statics of one source file are destroyed
  // in reverse order, so both still exist when this runs.
  ~lists_at_exit() {
    platform_lock_guard guard(lists_mutex);
    free_list_locked(capture_list);
    free_list_locked(playback_list);
  }
} at_exit;

// The hot-plug thread's whole part: both lists out of date.
void on_audio_hotplug(void* user) {
  // `user` is not an address but the list_kind stored in the pointer's value. Each registration
  // carries its own number, so one call-up clears one flag.
  enumerated[reinterpret_cast<intptr_t>(user)].exchange(0);
}

// `user` again carries the list_kind as a number. The add function takes no lock, since
// refill_locked runs with the mutex held.
void append_to_list(audio_device_record* record, void* user) {
  kRows[reinterpret_cast<intptr_t>(user)].add(record);
}

// The format must take exactly two strings. A long line is cut to the buffer by snprintf.
void log_line(const char* format_text, const std::string& a, const std::string& b) {
  char line[as_log_line_bytes];
  std::snprintf(line, sizeof line, format_text, a.c_str(), b.c_str());
  as_log_text(0, 1, line);
}

// The plain enumeration: each device is logged, probed, and listed when it opens.
void enumerate_plain(list_kind kind, audio_device_append_fn append, void* user) {
  const list_row& row = kRows[kind];
  platform_guid primary{}, primary_voice{};
  // The results are kept because a failed lookup leaves no device to compare with; without them an
  // entry could be matched against the zeroed GUID.
  bool has_primary = GetDeviceID(*row.default_alias, row.direction, &primary);
  bool has_voice = GetDeviceID(*row.voice_alias, row.direction, &primary_voice);
  for (const platform_audio_entry& entry : platform_audio_list(row.direction)) {
    char line[as_log_line_bytes];
    int used = std::snprintf(line, sizeof line, "audio %s device\t\"%s\"\t\"%s\"\t",
                             row.device_word, entry.description.c_str(), entry.module.c_str());
    if (used < 0) continue;
    std::string text(line);
    if (kind == capture_list) {
      char guid[40];
      voice_guid_format(entry.guid, guid);
      text += std::string(guid) + "\n";
    }
    if (has_primary && entry.guid == primary) text += " (primary)";
    if (has_voice && entry.guid == primary_voice) text += " (primary voice)";
    // The GUID and the marks may have pushed the text past one log line, so it is cut again, with
    // room left for the terminator.
    as_log_text(0, 0, text.substr(0, as_log_line_bytes - 1).c_str());
    // A negative result means that the device did not open: its code is logged in hex and the
    // device is left out of the list.
    int32_t result = row.create(entry.guid);
    if (result < 0) {
      std::snprintf(line, sizeof line, "hr=%x", static_cast<uint32_t>(result));
      as_log_text(0, 0, line);
      continue;
    }
    as_log_text(0, 0, "Got directsound object");
    // The default flag follows the voice alias, so a device marked only "(primary)" in the log is
    // not listed as default. If the allocation fails, the device is skipped and the loop goes on.
    audio_device_record* record =
        audio_device_record_create(entry.guid, entry.description.c_str(), kind == capture_list,
                                   has_voice && entry.guid == primary_voice);
    if (record) append(record, user);
  }
}

// Endpoints first (generation 6); the plain enumeration when they gave nothing or on 5.
void enumerate_kind(list_kind kind, audio_device_append_fn append, void* user) {
  // Wraps the caller's callback to count the records on their way through. The lambda captures
  // nothing, since it must convert to a plain function pointer; its state travels in the context
  // argument instead.
  struct counter {
    audio_device_append_fn append;
    void* user;
    size_t count;
  } counted{append, user, 0};
  auto counting = [](audio_device_record* record, void* context) {
    auto* c = static_cast<counter*>(context);
    ++c->count;
    c->append(record, c->user);
  };
  if (platform_settings_os_generation() >= 6) kRows[kind].endpoints(counting, &counted);
  // The count decides, not the endpoints' return value. On generation 5 the endpoints are not
  // asked, so the count is still 0 and the plain enumeration runs; after even one endpoint record
  // it does not.
  if (counted.count == 0) kRows[kind].enumerate(append, user);
}

void refill_locked(list_kind kind) {
  // The flag is set before the fill, not after it. A hot-plug event during the fill then clears it
  // again and the next query refills; setting it at the end would lose that event.
  if (enumerated[kind].exchange(1) != 0) return;
  const list_row& row = kRows[kind];
  as_log_text(0, 0, row.enumerating);
  free_list_locked(kind);
  enumerate_kind(kind, append_to_list, reinterpret_cast<void*>(intptr_t{kind}));
  as_log_text(0, 0, row.finished);
}

// The call-ups are registered before the first fill, so that a device change during it is noticed.
// When both flags are already 1, this costs only two atomic exchanges.
void enumerate_locked() {
  if (!callbacks_registered) {
    callbacks_registered = true;
    for (intptr_t kind = 0; kind < list_count; ++kind)
      hotplug_register_callback(on_audio_hotplug, reinterpret_cast<void*>(kind),
                                kRows[kind].hotplug_slot);
  }
  refill_locked(capture_list);
  refill_locked(playback_list);
}

// Takes ownership of the record: from here on free_list_locked releases it.
void add_locked(list_kind kind, audio_device_record* record) {
  lists[kind].push_back(record);
  bool is_default =
      kind == capture_list ? record->info.is_default_capture : record->info.is_default_playback;
  log_line(kind == capture_list ? "Audio input device: %s %s" : "Audio output device: %s %s",
           record->info.name_text, is_default ? "(default)" : "");
}

// The format must take an integer and then two strings, in that order. The record must not be
// null.
void log_choice(const char* format, int32_t index, const audio_device_record* record,
                bool is_default) {
  char line[as_log_line_bytes];
  std::snprintf(line, sizeof line, format, index, record->info.name_text,
                is_default ? "(default)" : "");
  as_log_text(0, 1, line);
  guid_print(record->guid);
}

// The record numbered `index`, capture list first; null past both.
const audio_device_record* numbered_locked(int32_t index) {
  // With 2 capture and 3 playback records, index 1 is the second capture record, index 3 becomes
  // position 1 of the playback list, and index 5 becomes position 3 there, which is past the end
  // and gives null. The negative check comes first because the cast would turn -1 into a huge
  // position.
  if (index < 0) return nullptr;
  auto position = static_cast<size_t>(index);
  if (position < lists[capture_list].size()) return lists[capture_list][position];
  position -= lists[capture_list].size();
  if (position < lists[playback_list].size()) return lists[playback_list][position];
  return nullptr;
}

}  // namespace

audio_device_record* audio_device_record_create(const platform_guid& guid, const char* name,
                                                bool capture, bool is_default) {
  // The allocator gives raw memory, so the whole record is assigned a zeroed value before its
  // fields are set. Index and name pointer stay zero and null in the list.
  auto* record = static_cast<audio_device_record*>(os_aligned_malloc(sizeof(audio_device_record)));
  if (!record) return nullptr;
  *record = audio_device_record{};
  record->guid = guid;
  // A description is text to copy (at most 127 characters), never a format.
  std::snprintf(record->info.name_text, sizeof record->info.name_text, "%s", name ? name : "");
  record->info.is_capture = capture ? 1 : 0;
  record->info.is_playback = capture ? 0 : 1;
  record->info.is_default_capture = capture && is_default;
  record->info.is_default_playback = !capture && is_default;
  return record;
}

void audio_device_record_free(audio_device_record* record) {
  os_aligned_free(record);
}

// The unused second parameter gives it the signature of audio_device_append_fn.
void audio_device_record_free_callback(audio_device_record* record, void*) {
  audio_device_record_free(record);
}

// Called by the enumeration, with the lists' mutex held.
void audio_add_input_device(audio_device_record* record) {
  add_locked(capture_list, record);
}

void audio_add_output_device(audio_device_record* record) {
  add_locked(playback_list, record);
}

// Goes round the lists: it neither takes the mutex nor changes the flags, and the records reach
// the callback without being stored here.
void audio_enum_capture_devices(audio_device_append_fn callback, void* user) {
  enumerate_kind(capture_list, callback, user);
}

void audio_enum_playback_devices(audio_device_append_fn callback, void* user) {
  enumerate_kind(playback_list, callback, user);
}

void audio_enumerate_devices() {
  platform_lock_guard guard(lists_mutex);
  enumerate_locked();
}

// May refill first, so the same index can name another device after a hot-plug event.
bool audio_device_lists_get_info(int32_t index, audio_device_info* info) {
  platform_lock_guard guard(lists_mutex);
  enumerate_locked();
  const audio_device_record* record = numbered_locked(index);
  if (!record) return false;
  *info = record->info;
  info->index = index;
  // The listed record has no name pointer, and the copied one would be null; it must point into
  // the caller's own copy, which outlives a refill.
  info->name = info->name_text;
  return true;
}

// Does not refill, so an index just obtained from audio_device_lists_get_info is looked up in the
// lists as that call left them, unless another query has refilled them since.
bool audio_device_lists_guid(int32_t index, platform_guid* guid) {
  platform_lock_guard guard(lists_mutex);
  const audio_device_record* record = numbered_locked(index);
  if (!record) return false;
  *guid = record->guid;
  return true;
}

// The two sides are judged separately, so one valid index takes effect even when the other is out
// of range. Only the GUID is stored; no device is opened here.
void audio_device_lists_choose(int32_t capture_index, int32_t playback_index) {
  platform_lock_guard guard(lists_mutex);
  enumerate_locked();
  const auto captures = static_cast<int32_t>(lists[capture_list].size());
  const auto playbacks = static_cast<int32_t>(lists[playback_list].size());
  if (capture_index >= 0 && capture_index < captures) {
    const audio_device_record* record = lists[capture_list][static_cast<size_t>(capture_index)];
    log_choice("Chosen input device: %i %s %s", capture_index, record,
               record->info.is_default_capture);
    if (record->info.is_capture) chosen[capture_list] = record->guid;
  }
  // Playback numbers follow the capture ones: with 2 capture records, index 3 gives position 1,
  // while index 1 names a capture record, gives -1 and is ignored.
  const int32_t playback = playback_index - captures;
  if (playback >= 0 && playback < playbacks) {
    const audio_device_record* record = lists[playback_list][static_cast<size_t>(playback)];
    log_choice("Chosen output device: %i %s %s", playback_index, record,
               record->info.is_default_playback);
    if (record->info.is_playback) chosen[playback_list] = record->guid;
  }
}

// Returns a copy made under the mutex. Until a choice is made it is an alias, not the GUID of a
// listed device.
platform_guid audio_chosen_capture_guid() {
  platform_lock_guard guard(lists_mutex);
  return chosen[capture_list];
}

platform_guid audio_chosen_playback_guid() {
  platform_lock_guard guard(lists_mutex);
  return chosen[playback_list];
}

// Does not fill the lists, so it gives 0 before the first query.
int32_t audio_device_lists_capture_count() {
  platform_lock_guard guard(lists_mutex);
  return static_cast<int32_t>(lists[capture_list].size());
}

int32_t audio_device_lists_playback_count() {
  platform_lock_guard guard(lists_mutex);
  return static_cast<int32_t>(lists[playback_list].size());
}

// Takes no lock, so it may be called with the mutex held, as the reset below does. The old records
// stay in place until the next query that refills.
void audio_device_lists_mark_stale() {
  for (std::atomic<int>& flag : enumerated) flag.exchange(0);
}

void audio_device_lists_reset_for_tests() {
  platform_lock_guard guard(lists_mutex);
  free_list_locked(capture_list);
  free_list_locked(playback_list);
  audio_device_lists_mark_stale();
  callbacks_registered = false;
  chosen[capture_list] = platform_audio_default_voice_capture;
  chosen[playback_list] = platform_audio_default_voice_playback;
}
