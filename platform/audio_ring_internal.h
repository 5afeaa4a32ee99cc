// platform/audio_ring_internal.h: the looping ring shared by the ring API (audio_ring.cpp)
// and its backends (the virtual card there, ALSA in audio_ring_alsa.cpp).
// Lock order: a ring's mutex -> the virtual card's ring state -> the virtual card.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/audio_device.h"
#include "platform/audio_device_internal.h"  // platform_audio_virtual_take, the ALSA set-up
#include "platform/mutex.h"

struct platform_audio_ring_backend;

struct platform_audio_ring {
  const platform_audio_ring_backend* backend = nullptr;
  platform_audio_direction direction = platform_audio_direction::playback;
  uint32_t flags = 0;
  bool effects = false;
  platform_mutex mutex;          // the ring's short lock: memory and the backend's state
  std::vector<uint8_t> memory;   // the ring
  std::vector<uint8_t> staging;  // the caller's copy while locked
  uint32_t locked_offset = 0;
  uint32_t locked_bytes = 0;     // 0: not locked
  std::atomic<uint32_t> cursor{0};
  std::atomic<uint32_t> device_delay{0};  // bytes the device holds beyond the cursor
  std::atomic<bool> playing{false};
  std::atomic<bool> lost{false};
  platform_audio_entry entry;    // the device it was opened on
  void* device = nullptr;        // the backend's own state
};

// What each backend does; the common code holds the ring's mutex around sync, start, stop,
// restore and close.
struct platform_audio_ring_backend {
  // Opens the device for the ring (not started); 0 or a ring error.
  int32_t (*open)(platform_audio_ring* ring);
  int32_t (*start)(platform_audio_ring* ring);
  // Brings the ring's memory and cursor up to date (the virtual card moves data here).
  void (*sync)(platform_audio_ring* ring);
  // Status faults the backend injects (0: none); may set `lost`.
  int32_t (*status_fault)(platform_audio_ring* ring);
  int32_t (*lock_fault)(platform_audio_ring* ring);
  int32_t (*restore)(platform_audio_ring* ring);
  void (*close)(platform_audio_ring* ring);
  // Decides a full-duplex creation before either ring opens (faults, effects); 0 to go on.
  int32_t (*duplex_check)(uint32_t capture_flags);
};

const platform_audio_ring_backend* platform_audio_ring_alsa_backend();
const platform_audio_ring_backend* platform_audio_ring_virtual_backend();

// The rings' part of platform_audio_virtual_reset: sink, faults and cursor shifts.
void platform_audio_virtual_rings_reset();
