// The ALSA rings: one named thread per ring moves 160-frame periods between the ring and its
// PCM with blocking reads and writes, and advances the cursor by what moved. A period moves
// no sooner than the platform clock says (10 ms each), so that a sound server that takes and
// gives audio in bursts still shows a steady cursor; the device holds it back when slower
// (and the clock then counts from where the device let it go), and one that runs ahead moves
// at once (playback nearly dry, capture piling up). A PCM named in TB_ALSA_CLOCK_PACED (a
// file or null PCM, which never waits) follows the clock alone, and a look at its cursor
// waits until the thread has moved every period the clock owes, so that tests on the manual
// clock see exact cursors.
// An underrun or overrun is recovered in place; a device that went away (ENODEV) ends the
// thread and makes the ring lost; restore reopens the PCM.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "platform/audio_ring_internal.h"
#include "platform/clock.h"
#include "platform/settings.h"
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

struct alsa_ring {
  snd_pcm_t* pcm = nullptr;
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

int32_t code_of(int error) {
  if (error == -ENODEV || error == -ENOENT) return platform_audio_ring_error_no_driver;
  if (error == -EBUSY) return platform_audio_ring_error_allocated;
  if (error == -ENOMEM) return platform_audio_ring_error_memory;
  return platform_audio_ring_error_failed;
}

int32_t open_pcm(platform_audio_ring* ring, alsa_ring* device) {
  const bool capture = ring->direction == platform_audio_direction::capture;
  // A short playback queue: a sound server then takes it in small, frequent pieces.
  const int error =
      platform_audio_alsa_open(ring->entry.module, ring->direction, capture ? 16 : 6, &device->pcm);
  return error < 0 ? code_of(error) : 0;
}

// Moves one period; false when the device is gone.
bool move_period(platform_audio_ring* ring, alsa_ring* device, uint8_t* period) {
  const bool capture = ring->direction == platform_audio_direction::capture;
  const size_t size = ring->memory.size();
  if (!capture) {
    platform_lock_guard guard(ring->mutex);
    std::memcpy(period, ring->memory.data() + device->moved_bytes % size, kPeriodBytes);
  }
  snd_pcm_uframes_t done = 0;
  while (done < kPeriodFrames && !device->stop.load()) {
    snd_pcm_sframes_t got =
        capture ? snd_pcm_readi(device->pcm, period + 2 * done, kPeriodFrames - done)
                : snd_pcm_writei(device->pcm, period + 2 * done, kPeriodFrames - done);
    if (got == -ENODEV || got == -EBADFD) return false;
    if (got < 0) {
      // EPIPE (underrun, overrun), ESTRPIPE, EINTR: recovered, the period goes on.
      if (snd_pcm_recover(device->pcm, static_cast<int>(got), 1) < 0) return false;
      continue;
    }
    if (got == 0) {
      if (capture) break;  // an infile at its end: the rest stays silent
      continue;
    }
    done += static_cast<snd_pcm_uframes_t>(got);
  }
  if (capture) {
    if (done < kPeriodFrames) std::memset(period + 2 * done, 0, 2 * (kPeriodFrames - done));
    platform_lock_guard guard(ring->mutex);
    std::memcpy(ring->memory.data() + device->moved_bytes % size, period, kPeriodBytes);
  }
  return true;
}

// A device that runs a little faster than the clock must not run dry or overflow: playback
// with less than two periods queued, or capture with four waiting, moves without waiting.
bool hungry(platform_audio_ring* ring, alsa_ring* device) {
  if (ring->direction == platform_audio_direction::capture)
    return snd_pcm_avail_update(device->pcm) >= static_cast<snd_pcm_sframes_t>(4 * kPeriodFrames);
  snd_pcm_sframes_t queued = 0;
  if (snd_pcm_delay(device->pcm, &queued) < 0) return true;  // not running: fill it
  return queued < static_cast<snd_pcm_sframes_t>(2 * kPeriodFrames);
}

// What the PCM holds beyond the cursor just moved: for playback the frames written and not yet
// played (ALSA's buffer and, through the pulse plugin, the server's), for capture the frames
// captured and not yet read. A PCM that cannot tell (not running) holds nothing.
// A clock-paced PCM (a file, null) holds nothing that anyone hears.
void note_device_delay(platform_audio_ring* ring, alsa_ring* device) {
  snd_pcm_sframes_t frames = 0;
  if (device->clock_paced || snd_pcm_delay(device->pcm, &frames) < 0 || frames < 0) frames = 0;
  ring->device_delay.store(static_cast<uint32_t>(std::min<snd_pcm_sframes_t>(frames, 48'000)) * 2);
}

void ring_thread(void* argument) {
  auto* ring = static_cast<platform_audio_ring*>(argument);
  auto* device = static_cast<alsa_ring*>(ring->device);
  // Sound waits for nobody: ahead of normal threads where the system allows it.
  static_cast<void>(platform_thread_raise_to_time_critical());
  uint8_t period[kPeriodBytes];
  while (!device->stop.load()) {
    const uint64_t now = platform_clock_ms();
    const uint64_t periods = device->periods.load();
    const uint64_t due = device->start_ms + (periods + 1) * kPeriodMs;
    // A device that never waits (a null PCM not named as paced) is held to the clock too.
    const bool far_ahead = periods >= (now - device->start_ms) / kPeriodMs + kLeadPeriodsMax;
    if (now < due && (device->clock_paced || far_ahead || !hungry(ring, device))) {
      real_sleep_ms(1);
      continue;
    }
    if (!move_period(ring, device, period)) {
      ring->lost.store(true);
      ring->playing.store(false);
      break;
    }
    // A device that held the thread back (a sound server starting a stream, or taking its
    // audio late) is owed nothing: were the periods counted from the old start, the thread
    // would move every later period as soon as the device takes it, in bursts of five or six,
    // and the play cursor would jump by the whole queue ALSA holds, which the speaker's control
    // takes for a runaway and answers with a reset, about once a second.
    const uint64_t after = platform_clock_ms();
    if (!device->clock_paced &&
        after > device->start_ms + (periods + 1 + kBehindPeriodsMax) * kPeriodMs)
      device->start_ms = after - (periods + 1) * kPeriodMs;
    device->moved_bytes += kPeriodBytes;
    ring->cursor.store(static_cast<uint32_t>(device->moved_bytes % ring->memory.size()));
    note_device_delay(ring, device);
    device->periods.fetch_add(1);
  }
  device->running.store(false);
}

void stop_thread(alsa_ring* device) {
  if (!device->thread) return;
  device->stop.store(true);
  platform_thread_join(device->thread);
  device->thread = nullptr;
  device->stop.store(false);
}

int32_t alsa_open(platform_audio_ring* ring) {
  if ((ring->flags & platform_audio_ring_capture_effects) != 0)
    return platform_audio_ring_error_no_effects;  // Linux offers no capture effects here
  auto* device = new (std::nothrow) alsa_ring;
  if (!device) return platform_audio_ring_error_memory;
  device->clock_paced =
      platform_audio_alsa_named_in(platform_setting::alsa_clock_paced, ring->entry.module);
  int32_t result = open_pcm(ring, device);
  if (result < 0) {
    delete device;
    return result;
  }
  ring->device = device;
  return 0;
}

int32_t alsa_start(platform_audio_ring* ring) {
  auto* device = static_cast<alsa_ring*>(ring->device);
  if (device->running.load()) return 0;
  stop_thread(device);  // one that ended
  device->start_ms = platform_clock_ms();
  device->periods.store(0);
  device->running.store(true);
  ring->playing.store(true);
  const bool capture = ring->direction == platform_audio_direction::capture;
  // The thread reads the ring's memory under its mutex, which the caller holds now; it
  // starts by waiting for the clock or the PCM, so holding it here costs nothing.
  device->thread = platform_thread_start(capture ? "audio ring capture" : "audio ring playback",
                                         ring_thread, ring);
  if (!device->thread) {
    device->running.store(false);
    ring->playing.store(false);
    return platform_audio_ring_error_memory;
  }
  return 0;
}

// A clock-paced ring's cursor waits for the periods the clock owes.
void alsa_sync(platform_audio_ring* ring) {
  auto* device = static_cast<alsa_ring*>(ring->device);
  if (!device->clock_paced || !device->running.load()) return;
  const uint64_t due = (platform_clock_ms() - device->start_ms) / kPeriodMs;
  for (int waited = 0;
       device->periods.load() < due && device->running.load() && waited < kCatchUpWaitMs;
       ++waited) {
    ring->mutex.unlock();  // held once by the ring call: the thread copies under it
    real_sleep_ms(1);
    ring->mutex.lock();
  }
}

int32_t alsa_no_fault(platform_audio_ring*) {
  return 0;
}

int32_t alsa_restore(platform_audio_ring* ring) {
  auto* device = static_cast<alsa_ring*>(ring->device);
  stop_thread(device);
  if (device->pcm) snd_pcm_close(device->pcm);
  device->pcm = nullptr;
  int32_t result = open_pcm(ring, device);
  if (result < 0) return platform_audio_ring_error_lost;
  ring->lost.store(false);
  return 0;
}

void alsa_close(platform_audio_ring* ring) {
  auto* device = static_cast<alsa_ring*>(ring->device);
  if (!device) return;
  ring->mutex.unlock();  // the thread may be waiting for it to copy its last period
  stop_thread(device);
  ring->mutex.lock();
  if (device->pcm) {
    if (ring->direction == platform_audio_direction::playback) snd_pcm_drain(device->pcm);
    snd_pcm_close(device->pcm);
  }
  delete device;
  ring->device = nullptr;
  ring->playing.store(false);
}

int32_t alsa_duplex_check(uint32_t capture_flags) {
  return (capture_flags & platform_audio_ring_capture_effects) != 0
             ? platform_audio_ring_error_no_effects
             : 0;
}

constexpr platform_audio_ring_backend kAlsaRing{alsa_open,     alsa_start,       alsa_sync,
                                                alsa_no_fault, alsa_no_fault,    alsa_restore,
                                                alsa_close,    alsa_duplex_check};

}  // namespace

const platform_audio_ring_backend* platform_audio_ring_alsa_backend() {
  return &kAlsaRing;
}
