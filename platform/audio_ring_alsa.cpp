// The ALSA rings.
#include "platform/audio_ring_internal.h"

namespace {

int32_t alsa_open(platform_audio_ring*) {
  return platform_audio_ring_error_no_driver;
}
int32_t alsa_start(platform_audio_ring*) {
  return platform_audio_ring_error_no_driver;
}
void alsa_sync(platform_audio_ring*) {}
int32_t alsa_no_fault(platform_audio_ring*) {
  return 0;
}
int32_t alsa_restore(platform_audio_ring*) {
  return platform_audio_ring_error_lost;
}
void alsa_close(platform_audio_ring*) {}
int32_t alsa_duplex_check(uint32_t capture_flags) {
  return (capture_flags & platform_audio_ring_capture_effects) != 0
             ? platform_audio_ring_error_no_effects
             : 0;
}

constexpr platform_audio_ring_backend kAlsaRing{alsa_open,     alsa_start,   alsa_sync,
                                                alsa_no_fault, alsa_no_fault, alsa_restore,
                                                alsa_close,    alsa_duplex_check};

}  // namespace

const platform_audio_ring_backend* platform_audio_ring_alsa_backend() {
  return &kAlsaRing;
}
