// The rings of the real devices (ALSA's PCMs, PulseAudio's streams): one named thread per ring
// moves 160-frame periods between the ring and its device and advances the cursor by what
// moved. A period moves no sooner than the platform clock says (10 ms each), so that a sound
// server that takes and gives audio in bursts still shows a steady cursor; the device holds it
// back when slower (and the clock then counts from where the device let it go), and one that
// runs ahead moves at once (playback nearly dry, capture piling up). A clock-paced device (a
// file or null PCM, which never waits) follows the clock alone, and a look at its cursor
// waits until the thread has moved every period the clock owes, so that tests on the manual
// clock see exact cursors.
// An underrun or overrun is the device's to recover in place; a device that went away ends
// the thread and makes the ring lost; restore reopens it.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "platform/audio_ring_internal.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/thread_priority.h"

namespace {

constexpr uint32_t kPeriodFrames = platform_audio_period_frames;
constexpr uint32_t kPeriodBytes = 2 * kPeriodFrames;
constexpr uint64_t kPeriodMs = 10;
constexpr int kCatchUpWaitMs = 2'000;    // a paced thread that owes periods longer is stuck
constexpr uint64_t kLeadPeriodsMax = 8;  // how far a hungry device may run ahead of the clock
// How far a device may hold the thread behind the clock before the clock starts again from
// the device's pace (a paced ring never starts again: it owes what the clock says).
constexpr uint64_t kBehindPeriodsMax = 3;
constexpr uint32_t kHeldFramesMax = 48'000;

struct paced_ring {
  const platform_audio_period_device* device = nullptr;
  void* handle = nullptr;
  bool clock_paced = false;
  platform_thread* thread = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};  // the thread is moving periods
  uint64_t start_ms = 0;             // paced: the clock at the start
  std::atomic<uint64_t> periods{0};  // moved since the start
  uint64_t moved_bytes = 0;          // total, kept across restarts (the cursor)
};

void real_sleep_ms(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Moves one period between the ring's memory and the device; false when the device is gone.
bool move_period(platform_audio_ring* ring, paced_ring* paced, uint8_t* period) {
  const bool capture = ring->direction == platform_audio_direction::capture;
  const size_t size = ring->memory.size();
  if (!capture) {
    platform_lock_guard guard(ring->mutex);
    std::memcpy(period, ring->memory.data() + paced->moved_bytes % size, kPeriodBytes);
  }
  const long done = paced->device->move(paced->handle, period, kPeriodFrames, paced->stop);
  if (done < 0) return false;
  if (capture) {
    const auto frames = static_cast<uint32_t>(std::min<long>(done, kPeriodFrames));
    // An infile at its end: the rest stays silent.
    std::memset(period + 2 * frames, 0, 2 * (kPeriodFrames - frames));
    platform_lock_guard guard(ring->mutex);
    std::memcpy(ring->memory.data() + paced->moved_bytes % size, period, kPeriodBytes);
  }
  return true;
}

// What the device holds beyond the cursor just moved (ALSA's buffer and a sound server's). A
// clock-paced device (a file, null) holds nothing that anyone hears.
void note_device_delay(platform_audio_ring* ring, paced_ring* paced) {
  const uint32_t frames = paced->clock_paced ? 0 : paced->device->held_frames(paced->handle);
  ring->device_delay.store(std::min(frames, kHeldFramesMax) * 2);
}

void ring_thread(void* argument) {
  auto* ring = static_cast<platform_audio_ring*>(argument);
  auto* paced = static_cast<paced_ring*>(ring->device);
  // Sound waits for nobody: ahead of normal threads where the system allows it.
  static_cast<void>(platform_thread_raise_to_time_critical());
  uint8_t period[kPeriodBytes];
  while (!paced->stop.load()) {
    const uint64_t now = platform_clock_ms();
    const uint64_t periods = paced->periods.load();
    const uint64_t due = paced->start_ms + (periods + 1) * kPeriodMs;
    // A device that never waits (a null PCM not named as paced) is held to the clock too.
    const bool far_ahead = periods >= (now - paced->start_ms) / kPeriodMs + kLeadPeriodsMax;
    if (now < due && (paced->clock_paced || far_ahead || !paced->device->hungry(paced->handle))) {
      real_sleep_ms(1);
      continue;
    }
    if (!move_period(ring, paced, period)) {
      ring->lost.store(true);
      ring->playing.store(false);
      break;
    }
    // A device that held the thread back (a sound server starting a stream, or taking its
    // audio late) is owed nothing: were the periods counted from the old start, the thread
    // would move every later period as soon as the device takes it, in bursts of five or six,
    // and the play cursor would jump by the whole queue the device holds, which the speaker's
    // control takes for a runaway and answers with a reset, about once a second.
    const uint64_t after = platform_clock_ms();
    if (!paced->clock_paced &&
        after > paced->start_ms + (periods + 1 + kBehindPeriodsMax) * kPeriodMs)
      paced->start_ms = after - (periods + 1) * kPeriodMs;
    paced->moved_bytes += kPeriodBytes;
    ring->cursor.store(static_cast<uint32_t>(paced->moved_bytes % ring->memory.size()));
    note_device_delay(ring, paced);
    paced->periods.fetch_add(1);
  }
  paced->running.store(false);
}

void stop_thread(paced_ring* paced) {
  if (!paced->thread) return;
  paced->stop.store(true);
  platform_thread_join(paced->thread);
  paced->thread = nullptr;
  paced->stop.store(false);
}

int32_t paced_start(platform_audio_ring* ring) {
  auto* paced = static_cast<paced_ring*>(ring->device);
  if (paced->running.load()) return 0;
  stop_thread(paced);  // one that ended
  paced->start_ms = platform_clock_ms();
  paced->periods.store(0);
  paced->running.store(true);
  ring->playing.store(true);
  const bool capture = ring->direction == platform_audio_direction::capture;
  // The thread reads the ring's memory under its mutex, which the caller holds now; it
  // starts by waiting for the clock or the device, so holding it here costs nothing.
  paced->thread = platform_thread_start(capture ? "audio ring capture" : "audio ring playback",
                                        ring_thread, ring);
  if (!paced->thread) {
    paced->running.store(false);
    ring->playing.store(false);
    return platform_audio_ring_error_memory;
  }
  return 0;
}

// A clock-paced ring's cursor waits for the periods the clock owes.
void paced_sync(platform_audio_ring* ring) {
  auto* paced = static_cast<paced_ring*>(ring->device);
  if (!paced->clock_paced || !paced->running.load()) return;
  const uint64_t due = (platform_clock_ms() - paced->start_ms) / kPeriodMs;
  for (int waited = 0;
       paced->periods.load() < due && paced->running.load() && waited < kCatchUpWaitMs; ++waited) {
    ring->mutex.unlock();  // held once by the ring call: the thread copies under it
    real_sleep_ms(1);
    ring->mutex.lock();
  }
}

int32_t paced_no_fault(platform_audio_ring*) {
  return 0;
}

void close_device(paced_ring* paced) {
  if (paced->handle) paced->device->close(paced->handle);
  paced->handle = nullptr;
}

int32_t paced_restore(platform_audio_ring* ring) {
  auto* paced = static_cast<paced_ring*>(ring->device);
  stop_thread(paced);
  close_device(paced);
  if (paced->device->open(ring, &paced->handle, &paced->clock_paced) < 0) {
    paced->handle = nullptr;
    return platform_audio_ring_error_lost;
  }
  ring->lost.store(false);
  return 0;
}

void paced_close(platform_audio_ring* ring) {
  auto* paced = static_cast<paced_ring*>(ring->device);
  if (!paced) return;
  ring->mutex.unlock();  // the thread may be waiting for it to copy its last period
  stop_thread(paced);
  ring->mutex.lock();
  close_device(paced);
  delete paced;
  ring->device = nullptr;
  ring->playing.store(false);
}

// Linux's devices offer no capture effects here.
int32_t paced_duplex_check(uint32_t capture_flags) {
  return (capture_flags & platform_audio_ring_capture_effects) != 0
             ? platform_audio_ring_error_no_effects
             : 0;
}

}  // namespace

int32_t platform_audio_paced_ring_open(platform_audio_ring* ring,
                                       const platform_audio_period_device* device) {
  if ((ring->flags & platform_audio_ring_capture_effects) != 0)
    return platform_audio_ring_error_no_effects;
  auto* paced = new (std::nothrow) paced_ring;
  if (!paced) return platform_audio_ring_error_memory;
  paced->device = device;
  const int32_t result = device->open(ring, &paced->handle, &paced->clock_paced);
  if (result < 0) {
    delete paced;
    return result;
  }
  ring->device = paced;
  return 0;
}

platform_audio_ring_backend platform_audio_paced_ring_operations(
    int32_t (*open)(platform_audio_ring* ring)) {
  return {open,           paced_start,   paced_sync,  paced_no_fault,
          paced_no_fault, paced_restore, paced_close, paced_duplex_check};
}
