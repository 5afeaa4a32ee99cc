// The sound-device calls, dispatched through the AudioDevice table.
#include "devices/audio_device.h"

#include <atomic>

#include "devices/sound_layer.h"

namespace {

// Forwards the sound-device calls to whichever AudioDevice table is in use. Null here stands for
// the sound device layer, so nothing has to be installed before the first call. Each call looks
// the table up afresh, so a swap takes effect from the next call on.
std::atomic<const AudioDevice*> current{nullptr};

const AudioDevice* table() {
  // Acquire pairs with the setter's release: a thread that sees the new pointer also sees the
  // table contents written before it.
  const AudioDevice* device = current.load(std::memory_order_acquire);
  // The sound device layer over the configured backend (ALSA, or the virtual card).
  return device ? device : sound_layer_table();
}

}  // namespace

const AudioDevice* audio_device_table() {
  return table();
}

void audio_device_set_table_for_tests(const AudioDevice* device) {
  current.store(device, std::memory_order_release);
}

void sound_service() {
  table()->service();
}

void sound_layer_init_once() {
  table()->init_once();
}

bool audio_capture_available() {
  return table()->capture_available();
}

bool audio_playback_available() {
  return table()->playback_available();
}

void audio_capture_block_get(uint8_t block[audio_block_bytes]) {
  table()->capture_block_get(block);
}

void audio_playback_block_put(const uint8_t block[audio_block_bytes]) {
  table()->playback_block_put(block);
}

bool audio_device_get_info(int32_t index, audio_device_info* info) {
  return table()->device_get_info(index, info);
}

void audio_choose_devices(int32_t capture_index, int32_t playback_index) {
  table()->choose_devices(capture_index, playback_index);
}
