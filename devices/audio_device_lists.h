// devices/audio_device_lists.h: the capture and playback device lists the application shows
// and chooses from, numbered capture list first, and the chosen devices' GUIDs that the next
// start of the sound devices opens. Filled from the endpoints (generation 6) or the plain
// device enumeration (generation 5, or when the endpoints give nothing), TB_OS_GENERATION;
// refilled on the first query after an audio hot-plug event.
// Threads: queries and choices on any thread, one mutex around reading and filling the lists;
// the hot-plug thread only clears the lists' "enumerated" flags (atomics).
// Ownership: records belong to their list until freed there; copies given out are the
// caller's and stay valid after the list is refilled.
#pragma once
#include <cstdint>

#include "devices/audio_device.h"
#include "platform/guid.h"

// One listed device: its GUID, then the fields a copy holds.
struct audio_device_record {
  platform_guid guid;
  audio_device_info info;  // index and name pointer set only in copies
};

using audio_device_append_fn = void (*)(audio_device_record* record, void* user);

// Fills the lists when they are out of date.
void audio_enumerate_devices();
// The bodies of audio_device_get_info and audio_choose_devices (audio_device.h).
[[nodiscard]] bool audio_device_lists_get_info(int32_t index, audio_device_info* info);
void audio_device_lists_choose(int32_t capture_index, int32_t playback_index);
// The GUID of the device numbered `index` as the last fill left the lists.
[[nodiscard]] bool audio_device_lists_guid(int32_t index, platform_guid* guid);
// Append a record (the list owns it) and log it.
void audio_add_input_device(audio_device_record* record);
void audio_add_output_device(audio_device_record* record);
// Straight into a callback, with the lists' rules (the callback owns each record).
void audio_enum_capture_devices(audio_device_append_fn callback, void* user);
void audio_enum_playback_devices(audio_device_append_fn callback, void* user);
// A new record (os_aligned_malloc; null when that fails) and its release.
audio_device_record* audio_device_record_create(const platform_guid& guid, const char* name,
                                                bool capture, bool is_default);
void audio_device_record_free(audio_device_record* record);
// The release as an append call-up (drops what an enumeration gives).
void audio_device_record_free_callback(audio_device_record* record, void* user);

// The chosen devices (at first the default voice aliases).
platform_guid audio_chosen_capture_guid();
platform_guid audio_chosen_playback_guid();
// Capture and playback counts as the last fill left them.
int32_t audio_device_lists_capture_count();
int32_t audio_device_lists_playback_count();

// What an audio hot-plug call-up does: both lists out of date.
void audio_device_lists_mark_stale();
// Tests: empty lists, out of date, call-ups to register again, aliases chosen.
void audio_device_lists_reset_for_tests();
