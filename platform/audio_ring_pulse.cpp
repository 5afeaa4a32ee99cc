// The PulseAudio rings' device: a stream (platform/audio_pulse.cpp) the paced thread of
// audio_ring_paced.cpp hands one period at a time. A period waits (in 1 ms steps, as the
// paced thread does) while the server has no room for it, or has not captured it yet.
#include <chrono>
#include <thread>

#include "platform/audio_ring_internal.h"

namespace {

struct pulse_ring_device {
  platform_audio_pulse_stream* stream = nullptr;
  bool capture = false;
};

int32_t stream_open(platform_audio_ring* ring, void** handle, bool* clock_paced) {
  *clock_paced = false;
  auto* device = new (std::nothrow) pulse_ring_device;
  if (!device) return platform_audio_ring_error_memory;
  device->capture = ring->direction == platform_audio_direction::capture;
  if (platform_audio_pulse_open(ring->entry.module, ring->direction, &device->stream) < 0) {
    delete device;
    return platform_audio_ring_error_no_driver;
  }
  *handle = device;
  return 0;
}

long stream_move(void* handle, uint8_t* period, uint32_t frames, const std::atomic<bool>& stop) {
  auto* device = static_cast<pulse_ring_device*>(handle);
  auto* samples = reinterpret_cast<int16_t*>(period);
  size_t done = 0;
  uint64_t dropped = 0;  // the ring keeps no count of its own
  while (done < frames && !stop.load()) {
    const long moved =
        device->capture ? static_cast<long>(platform_audio_pulse_read(
                              device->stream, samples + done, frames - done, &dropped))
                        : platform_audio_pulse_write(device->stream, samples + done, frames - done);
    if (moved < 0 || platform_audio_pulse_failed(device->stream)) return -1;
    done += static_cast<size_t>(moved);
    if (done < frames) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return static_cast<long>(done);
}

bool stream_hungry(void* handle) {
  return platform_audio_pulse_hungry(static_cast<pulse_ring_device*>(handle)->stream);
}

uint32_t stream_held_frames(void* handle) {
  return platform_audio_pulse_held_frames(static_cast<pulse_ring_device*>(handle)->stream);
}

void stream_close(void* handle) {
  auto* device = static_cast<pulse_ring_device*>(handle);
  platform_audio_pulse_close(device->stream);
  delete device;
}

constexpr platform_audio_period_device kStream{stream_open, stream_move, stream_hungry,
                                               stream_held_frames, stream_close};

int32_t pulse_open(platform_audio_ring* ring) {
  return platform_audio_paced_ring_open(ring, &kStream);
}

}  // namespace

const platform_audio_ring_backend* platform_audio_ring_pulse_backend() {
  static const platform_audio_ring_backend backend =
      platform_audio_paced_ring_operations(pulse_open);
  return &backend;
}
