// platform/audio_ring_internal.h: the looping ring shared by the ring API (audio_ring.cpp)
// and its backends (the virtual card there; ALSA and PulseAudio through the paced thread of
// audio_ring_paced.cpp, their devices in audio_ring_alsa.cpp and audio_ring_pulse.cpp).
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

// --- Rings a thread of their own moves one period at a time (ALSA, PulseAudio) ---
// The thread paces the periods by the platform clock (audio_ring_paced.cpp); what differs
// between devices is how one period reaches them.

// A device such a ring moves its periods to or from. `handle` is the device's own state.
struct platform_audio_period_device {
  // Opens the ring's device (ring->entry, ring->direction), not started: 0 or a ring error.
  // `*clock_paced` when the device never waits (a file or null PCM): the clock alone paces it.
  int32_t (*open)(platform_audio_ring* ring, void** handle, bool* clock_paced);
  // Moves one period of `frames` (playback from `period`, capture into it), waiting for the
  // device while `stop` is unset: the frames moved (capture: fewer at a file's end), or
  // negative once the device is gone.
  long (*move)(void* handle, uint8_t* period, uint32_t frames, const std::atomic<bool>& stop);
  // Whether a device running a little faster than the clock wants a period now: playback
  // nearly dry, capture piling up.
  bool (*hungry)(void* handle);
  // Frames the device holds beyond the period just moved: playback handed over and not yet
  // heard, capture heard and not yet moved; 0 where it cannot tell.
  uint32_t (*held_frames)(void* handle);
  // Plays out what playback still holds, then closes.
  void (*close)(void* handle);
};

// A paced ring's open: the device opened for the ring, the ring's thread not yet started.
int32_t platform_audio_paced_ring_open(platform_audio_ring* ring,
                                       const platform_audio_period_device* device);
// A paced ring's backend with the given open (each backend's own, which calls
// platform_audio_paced_ring_open with its device); the rest is the same for every device.
platform_audio_ring_backend platform_audio_paced_ring_operations(
    int32_t (*open)(platform_audio_ring* ring));

const platform_audio_ring_backend* platform_audio_ring_alsa_backend();
const platform_audio_ring_backend* platform_audio_ring_pulse_backend();
const platform_audio_ring_backend* platform_audio_ring_virtual_backend();

// The rings' part of platform_audio_virtual_reset: sink, faults and cursor shifts.
void platform_audio_virtual_rings_reset();
