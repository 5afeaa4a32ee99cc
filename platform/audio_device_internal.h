// platform/audio_device_internal.h: the operations each sound backend gives the common layer
// (platform/audio_device.cpp), which keeps the aliases, GUID texts, endpoints and the voice
// capture's delay bound; and what the voice capture and the rings of one backend share: the
// ALSA set-up (platform/audio_alsa_pcm.cpp) and the PulseAudio stream
// (platform/audio_pulse.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_device.h"
#include "platform/settings.h"

typedef struct _snd_pcm snd_pcm_t;  // libasound's, as <alsa/pcm.h> declares it

struct platform_audio_backend {
  // Every device of the direction, the default first where there is one.
  std::vector<platform_audio_entry> (*list)(platform_audio_direction direction);
  int32_t (*probe)(const platform_audio_entry& entry, platform_audio_direction direction);
  // The endpoint's GUID text (the virtual card may be told to give a bad one).
  std::string (*endpoint_guid_text)(const platform_audio_entry& entry);
  // A started capture stream of the entry, or null with `*result` set.
  void* (*stream_open)(const platform_audio_entry& entry, int32_t* result);
  // Copies up to `max` samples captured so far into `samples` (`*count` of them) and adds what
  // the stream itself dropped since the last call to `*dropped`; never waits for the device.
  // 0, or a negative code once the device has failed for good.
  int32_t (*stream_read)(void* stream, int16_t* samples, size_t max, size_t* count,
                         uint64_t* dropped);
  void (*stream_close)(void* stream);
  // Samples the device holds beyond what stream_read has handed over (captured, not yet read),
  // as it last told; 0 where it cannot tell.
  uint32_t (*stream_held)(void* stream);
  // Whether the device is a real one that sound travels through the air to or from (a card, a
  // sound server), not a file, a null sink or a made-up source.
  bool (*acoustic)(const platform_audio_entry& entry, platform_audio_direction direction);
};

const platform_audio_backend* platform_audio_alsa_backend();
const platform_audio_backend* platform_audio_pulse_backend();

// The backend TB_SOUND chose: ALSA (also when unset beside real windows), PulseAudio, or the
// virtual card.
enum class platform_audio_backend_kind : uint8_t { virtual_card, alsa, pulse };
platform_audio_backend_kind platform_audio_chosen_backend();

// The bytes the virtual card's devices of the direction say they hold
// (platform_audio_virtual_set_device_delay).
uint32_t platform_audio_virtual_device_delay(platform_audio_direction direction);
// The ring's microphone sink: the card's speaker source becomes the microphone's, with no
// delay unless it already was (its delay kept).
void platform_audio_virtual_use_speaker_source();
// The virtual card's capture source as the capture ring reads it: `count` samples now, not
// paced by the clock (the ring's cursor paces it); a source that has run dry gives zeros.
void platform_audio_virtual_take(int16_t* samples, size_t count);

// --- ALSA, shared by the voice capture (audio_device_alsa.cpp) and the rings
// (audio_ring_alsa.cpp) ---

// The names a comma-separated setting lists (TB_ALSA_PCMS, TB_ALSA_CLOCK_PACED), empty ones
// left out; none when unset.
std::vector<std::string> platform_audio_alsa_names(platform_setting setting);
bool platform_audio_alsa_named_in(platform_setting setting, const std::string& name);
// Keeps libasound from writing every failed open to stderr (probes fail by design).
void platform_audio_alsa_quiet();
// Opens the PCM in the direction at 16 kHz, mono, S16, in periods of 160 frames and a buffer
// of `buffer_periods` of them, prepared (not started). Opened without waiting (a busy device
// would hold the opener until it is free), then switched to blocking reads and writes.
// 0, or a negative errno with `*pcm` null.
int platform_audio_alsa_open(const std::string& name, platform_audio_direction direction,
                             unsigned buffer_periods, snd_pcm_t** pcm);

// --- PulseAudio, shared by the voice capture (audio_device_pulse.cpp) and the rings
// (audio_ring_pulse.cpp) ---

struct platform_audio_pulse_device {
  std::string name;  // the server's sink or source name
  std::string description;
};
// The server's sinks (playback) or sources (capture, monitors among them), its default first.
// False when no server answers (said once on stderr) or it does not list them.
bool platform_audio_pulse_devices(platform_audio_direction direction,
                                  std::vector<platform_audio_pulse_device>* devices);

// A stream at 16 kHz, mono, S16 on a mainloop thread of its own, marked as a call.
struct platform_audio_pulse_stream;
// Opens and starts a stream on the named device: capture in fragments of one period, playback
// with a target of six. 0, or platform_audio_error_open (the reason on stderr) when no server
// answers, the device is not there, or the server does not answer within its bound.
int32_t platform_audio_pulse_open(const std::string& device, platform_audio_direction direction,
                                  platform_audio_pulse_stream** out);
// Plays out what playback holds (bounded), then closes.
void platform_audio_pulse_close(platform_audio_pulse_stream* stream);
// Capture: up to `max` samples of those the server delivered (never waits), adding what was
// dropped beyond the stream's own bound to `*dropped`.
size_t platform_audio_pulse_read(platform_audio_pulse_stream* stream, int16_t* samples,
                                 size_t max, uint64_t* dropped);
// Whether the stream wants a period now: playback with less than two queued, capture with
// four delivered and not yet read.
bool platform_audio_pulse_hungry(platform_audio_pulse_stream* stream);
// Playback: the samples the server has room for now taken from `samples` (0 when it has none),
// -1 once the stream failed.
long platform_audio_pulse_write(platform_audio_pulse_stream* stream, const int16_t* samples,
                                size_t count);
// The stream or the connection failed (the server or the device went away).
bool platform_audio_pulse_failed(const platform_audio_pulse_stream* stream);
// The server's figures in frames: playback written and not yet heard (its latency); capture
// heard and not yet read (the source's latency, the stream's buffer and the samples waiting).
uint32_t platform_audio_pulse_held_frames(platform_audio_pulse_stream* stream);
