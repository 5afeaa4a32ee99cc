// devices/audio_device.h: the sound-device calls the audio engine makes. The engine thread
// services the devices on every loop (sound_service); the microphone and speaker objects
// exchange one 10 ms block per tick (320 bytes: 160 16-bit samples at 16 kHz, mono); the
// application lists and chooses devices through the engine.
// Every call dispatches through one table, AudioDevice. Its body is the sound device layer
// (sound_layer.h) over ALSA or the virtual card; the engine's tests put the direct headless
// body (audio_headless.h) or a table of their own in its place.
// Threads: sound_service and the two block calls run on as_thread (in tests the thread that
// steps the engine); the other calls on the application's media-control thread. The table is
// swapped only while the engine is stopped or stepped.
#pragma once
#include <cstdint>

// One tick's block.
constexpr uint32_t audio_block_bytes = 320;
constexpr int audio_device_name_bytes = 128;  // at most 127 characters and a terminator

// A device of the combined list as the application sees it.
struct audio_device_info {
  int32_t index;     // in the combined list: capture devices first, then playback devices
  const char* name;  // points at `name_text` of this copy
  char name_text[audio_device_name_bytes];
  int32_t is_capture;
  int32_t is_playback;
  uint8_t is_default_capture;
  uint8_t is_default_playback;
};

// The operations behind the calls below; every slot is filled.
struct AudioDevice {
  void (*service)();
  void (*init_once)();
  bool (*capture_available)();
  bool (*playback_available)();
  void (*capture_block_get)(uint8_t block[audio_block_bytes]);
  void (*playback_block_put)(const uint8_t block[audio_block_bytes]);
  bool (*device_get_info)(int32_t index, audio_device_info* info);
  void (*choose_devices)(int32_t capture_index, int32_t playback_index);
};

// The table in use; tests replace it (null puts the sound device layer back).
const AudioDevice* audio_device_table();
void audio_device_set_table_for_tests(const AudioDevice* table);

// Moves the devices' capture and playback blocks; returns promptly.
void sound_service();
// Starts the device layer on its first call; later calls do nothing.
void sound_layer_init_once();
// Whether a capture, respectively playback, path is open.
bool audio_capture_available();
bool audio_playback_available();
// Copies the latest capture block out.
void audio_capture_block_get(uint8_t block[audio_block_bytes]);
// Queues one block for playback.
void audio_playback_block_put(const uint8_t block[audio_block_bytes]);
// True and `info` filled while `index` lies inside the combined list; false beyond it.
[[nodiscard]] bool audio_device_get_info(int32_t index, audio_device_info* info);
// Chooses the devices by their indexes in the combined list, for the next start of the layer.
// A negative or out-of-range index leaves its side unchanged.
void audio_choose_devices(int32_t capture_index, int32_t playback_index);
