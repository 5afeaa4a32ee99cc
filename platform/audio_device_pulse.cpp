// The PulseAudio backend of the sound-device layer: the server's sinks and sources (its
// default first), and the voice capture as a record stream (platform/audio_pulse.cpp) whose
// mainloop thread queues what the server delivers. Every device of the server counts as one
// sound reaches through the air, as ALSA's pulse PCM does: the server does not say which of
// its sinks end in a room.
#include <new>

#include "platform/audio_device_internal.h"

namespace {

// Server names as entries: one name space of their own beside ALSA's PCM names.
std::string guid_name(const std::string& name) {
  return "pulse:" + name;
}

std::vector<platform_audio_entry> pulse_list(platform_audio_direction direction) {
  std::vector<platform_audio_pulse_device> devices;
  std::vector<platform_audio_entry> entries;
  if (!platform_audio_pulse_devices(direction, &devices)) return entries;
  for (const platform_audio_pulse_device& device : devices)
    entries.push_back({platform_audio_guid_of_name(direction, guid_name(device.name)),
                       device.description, device.name, entries.empty()});
  return entries;
}

// A device opens when the server lists it now.
int32_t pulse_probe(const platform_audio_entry& entry, platform_audio_direction direction) {
  for (const platform_audio_entry& listed : pulse_list(direction))
    if (listed.module == entry.module) return 0;
  return platform_audio_error_open;
}

std::string pulse_guid_text(const platform_audio_entry& entry) {
  return platform_audio_guid_text(entry.guid);
}

void* pulse_stream_open(const platform_audio_entry& entry, int32_t* result) {
  platform_audio_pulse_stream* stream = nullptr;
  *result = platform_audio_pulse_open(entry.module, platform_audio_direction::capture, &stream);
  return stream;
}

int32_t pulse_stream_read(void* opaque, int16_t* samples, size_t max, size_t* count,
                          uint64_t* dropped) {
  auto* stream = static_cast<platform_audio_pulse_stream*>(opaque);
  *count = platform_audio_pulse_read(stream, samples, max, dropped);
  return *count == 0 && platform_audio_pulse_failed(stream) ? platform_audio_error_open : 0;
}

void pulse_stream_close(void* stream) {
  platform_audio_pulse_close(static_cast<platform_audio_pulse_stream*>(stream));
}

uint32_t pulse_stream_held(void* stream) {
  return platform_audio_pulse_held_frames(static_cast<platform_audio_pulse_stream*>(stream));
}

bool pulse_acoustic(const platform_audio_entry&, platform_audio_direction) {
  return true;
}

constexpr platform_audio_backend kPulse{pulse_list,        pulse_probe,       pulse_guid_text,
                                        pulse_stream_open, pulse_stream_read, pulse_stream_close,
                                        pulse_stream_held, pulse_acoustic};

}  // namespace

const platform_audio_backend* platform_audio_pulse_backend() {
  return &kPulse;
}
