// platform/audio_device_internal.h: the operations each sound backend gives the common layer
// (platform/audio_device.cpp), which keeps the aliases, GUID texts, endpoints and the voice
// capture's delay bound.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_device.h"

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
};

const platform_audio_backend* platform_audio_alsa_backend();

// The virtual card's capture source as a ring reads it: `count` samples now, not paced by the
// clock (the reader paces it); a source that has run dry gives zeros.
void platform_audio_virtual_take(int16_t* samples, size_t count);
