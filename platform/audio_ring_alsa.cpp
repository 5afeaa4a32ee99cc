// The ALSA rings' device: a PCM moved one period at a time with blocking reads and writes
// (the paced thread of audio_ring_paced.cpp drives it). An underrun or overrun is recovered
// in place; ENODEV is a device gone. A PCM named in TB_ALSA_CLOCK_PACED is a file or null PCM.
#include <alsa/asoundlib.h>

#include <new>

#include "platform/audio_ring_internal.h"
#include "platform/settings.h"

namespace {

struct alsa_pcm {
  snd_pcm_t* pcm = nullptr;
  bool capture = false;
};

int32_t code_of(int error) {
  if (error == -ENODEV || error == -ENOENT) return platform_audio_ring_error_no_driver;
  if (error == -EBUSY) return platform_audio_ring_error_allocated;
  if (error == -ENOMEM) return platform_audio_ring_error_memory;
  return platform_audio_ring_error_failed;
}

int32_t pcm_open(platform_audio_ring* ring, void** handle, bool* clock_paced) {
  auto* device = new (std::nothrow) alsa_pcm;
  if (!device) return platform_audio_ring_error_memory;
  device->capture = ring->direction == platform_audio_direction::capture;
  *clock_paced =
      platform_audio_alsa_named_in(platform_setting::alsa_clock_paced, ring->entry.module);
  // A short playback queue: a sound server then takes it in small, frequent pieces.
  const int error = platform_audio_alsa_open(ring->entry.module, ring->direction,
                                             device->capture ? 16 : 6, &device->pcm);
  if (error < 0) {
    delete device;
    return code_of(error);
  }
  *handle = device;
  return 0;
}

long pcm_move(void* handle, uint8_t* period, uint32_t frames, const std::atomic<bool>& stop) {
  auto* device = static_cast<alsa_pcm*>(handle);
  snd_pcm_uframes_t done = 0;
  while (done < frames && !stop.load()) {
    snd_pcm_sframes_t got = device->capture
                                ? snd_pcm_readi(device->pcm, period + 2 * done, frames - done)
                                : snd_pcm_writei(device->pcm, period + 2 * done, frames - done);
    if (got == -ENODEV || got == -EBADFD) return -1;
    if (got < 0) {
      // EPIPE (underrun, overrun), ESTRPIPE, EINTR: recovered, the period goes on.
      if (snd_pcm_recover(device->pcm, static_cast<int>(got), 1) < 0) return -1;
      continue;
    }
    if (got == 0) {
      if (device->capture) break;  // an infile at its end
      continue;
    }
    done += static_cast<snd_pcm_uframes_t>(got);
  }
  return static_cast<long>(done);
}

// Playback with less than two periods queued, or capture with four waiting.
bool pcm_hungry(void* handle) {
  auto* device = static_cast<alsa_pcm*>(handle);
  constexpr auto kPeriod = static_cast<snd_pcm_sframes_t>(platform_audio_period_frames);
  if (device->capture) return snd_pcm_avail_update(device->pcm) >= 4 * kPeriod;
  snd_pcm_sframes_t queued = 0;
  if (snd_pcm_delay(device->pcm, &queued) < 0) return true;  // not running: fill it
  return queued < 2 * kPeriod;
}

// For playback the frames written and not yet played (ALSA's buffer and, through the pulse
// plugin, the server's), for capture the frames captured and not yet read. A PCM that cannot
// tell (not running) holds nothing.
uint32_t pcm_held_frames(void* handle) {
  snd_pcm_sframes_t frames = 0;
  if (snd_pcm_delay(static_cast<alsa_pcm*>(handle)->pcm, &frames) < 0 || frames < 0) return 0;
  return static_cast<uint32_t>(frames);
}

void pcm_close(void* handle) {
  auto* device = static_cast<alsa_pcm*>(handle);
  if (device->pcm) {
    if (!device->capture) snd_pcm_drain(device->pcm);
    snd_pcm_close(device->pcm);
  }
  delete device;
}

constexpr platform_audio_period_device kPcm{pcm_open, pcm_move, pcm_hungry, pcm_held_frames,
                                            pcm_close};

int32_t alsa_open(platform_audio_ring* ring) {
  return platform_audio_paced_ring_open(ring, &kPcm);
}

}  // namespace

const platform_audio_ring_backend* platform_audio_ring_alsa_backend() {
  static const platform_audio_ring_backend backend =
      platform_audio_paced_ring_operations(alsa_open);
  return &backend;
}
