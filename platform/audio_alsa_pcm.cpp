// The ALSA set-up shared by the voice capture and the rings: the fixed format on a PCM, and
// the name lists of the settings.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>

#include "platform/audio_device_internal.h"

namespace {

// libasound reports every failed open on stderr; the probe's failures are expected.
void quiet_errors(const char*, int, const char*, int, const char*, ...) {}

// Applies the fixed format (mono, signed 16-bit, interleaved) as a chain that stops at the first
// libasound error, so `error` keeps that code. Period and buffer size may be rounded to what the
// device offers.
int configure(snd_pcm_t* pcm, snd_pcm_uframes_t buffer_frames) {
  snd_pcm_hw_params_t* params = nullptr;
  int error = snd_pcm_hw_params_malloc(&params);
  if (error < 0) return error;
  unsigned rate = platform_audio_rate_hz;
  snd_pcm_uframes_t period = platform_audio_period_frames;
  int direction = 0;
  if ((error = snd_pcm_hw_params_any(pcm, params)) >= 0 &&
      (error = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED)) >= 0 &&
      (error = snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S16_LE)) >= 0 &&
      (error = snd_pcm_hw_params_set_channels(pcm, params, 1)) >= 0 &&
      (error = snd_pcm_hw_params_set_rate_near(pcm, params, &rate, &direction)) >= 0 &&
      (error = snd_pcm_hw_params_set_period_size_near(pcm, params, &period, &direction)) >= 0 &&
      (error = snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer_frames)) >= 0) {
    error = snd_pcm_hw_params(pcm, params);
  }
  snd_pcm_hw_params_free(params);
  // The "near" call may settle on another rate without failing, so the rate it wrote back is
  // compared here and any difference becomes -EINVAL.
  if (error >= 0 && rate != platform_audio_rate_hz) error = -EINVAL;
  return error;
}

}  // namespace

// Splits the setting at its commas and drops empty pieces: "a,,b" gives "a" and "b". Blanks are
// not trimmed. An unset setting gives an empty list.
std::vector<std::string> platform_audio_alsa_names(platform_setting setting) {
  std::string text;
  std::vector<std::string> names;
  if (!platform_settings_text(setting, &text)) return names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    if (!name.empty()) names.push_back(name);
    start = end + 1;
  }
  return names;
}

// Compares whole names, case included, against a list read from the setting on each call.
bool platform_audio_alsa_named_in(platform_setting setting, const std::string& name) {
  const std::vector<std::string> names = platform_audio_alsa_names(setting);
  return std::find(names.begin(), names.end(), name) != names.end();
}

void platform_audio_alsa_quiet() {
  // The static's initializer installs the handler once, even when several threads arrive together.
  static const bool done = [] {
    snd_lib_error_set_handler(quiet_errors);
    return true;
  }();
  static_cast<void>(done);
}

int platform_audio_alsa_open(const std::string& name, platform_audio_direction direction,
                             unsigned buffer_periods, snd_pcm_t** pcm) {
  platform_audio_alsa_quiet();
  *pcm = nullptr;
  const snd_pcm_stream_t stream = direction == platform_audio_direction::capture
                                      ? SND_PCM_STREAM_CAPTURE
                                      : SND_PCM_STREAM_PLAYBACK;
  // Opened non-blocking so that a busy device fails at once instead of holding the caller;
  // blocking mode is restored right after.
  int error = snd_pcm_open(pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
  if (error < 0) {
    *pcm = nullptr;
    return error;
  }
  error = snd_pcm_nonblock(*pcm, 0);
  if (error >= 0) error = configure(*pcm, snd_pcm_uframes_t{buffer_periods} * platform_audio_period_frames);
  if (error >= 0) error = snd_pcm_prepare(*pcm);
  // A PCM that opened but could not be set up is closed here, so the caller owns a handle only
  // when the result is not negative.
  if (error < 0) {
    snd_pcm_close(*pcm);
    *pcm = nullptr;
  }
  return error;
}
