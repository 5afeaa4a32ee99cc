// devices/audio_headless.h: the headless body of the sound-device calls (audio_device.h): its
// device lists are those of audio_device_lists.h over the configured backend (the virtual
// sound card in tests), its blocks its own. Tests configure the card and a capture source;
// the service hands out one capture block per call, and every block put for playback is
// recorded in order.
// Sources: silence, a sine tone, or a file of 16-bit little-endian mono samples (raw, or a
// WAV file of PCM 16 kHz mono 16-bit). A file is read whole when set; after its last block
// (the last one padded with zeros) capture gives silence.
// Threads: any thread; one lock guards the configuration, the blocks and the record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/audio_device.h"

// The table of the headless body.
const AudioDevice* audio_headless_table();

// The virtual sound card's devices by name (GUIDs from the names; platform/audio_device.h has
// the card in full), the first of each direction the default, with the card's hot-plug event
// delivered at once. The default: "Virtual Microphone" and "Virtual Speaker". A side without
// devices opens no path: its availability call answers false after the start.
void audio_headless_set_devices(const std::vector<std::string>& capture,
                                const std::vector<std::string>& playback);
// The chosen devices' numbers in the combined list (-1 while the default alias is chosen).
int32_t audio_headless_chosen_capture();
int32_t audio_headless_chosen_playback();

// Capture sources; each starts from its beginning.
void audio_headless_capture_silence();
// A sine of `frequency_hz` at `amplitude` (0 to 32767).
void audio_headless_capture_tone(uint32_t frequency_hz, int16_t amplitude);
// Raw samples, or a WAV file (told by its "RIFF"/"WAVE" head). False, with the source left
// unchanged, when the file cannot be read, is too large (over 64 MiB) or is a WAV file of
// another format or a malformed one.
[[nodiscard]] bool audio_headless_capture_file(const char* path);

// Blocks put for playback, in order. The record keeps at most this many; later blocks are
// counted and dropped.
constexpr size_t audio_headless_record_max = 60'000;  // ten minutes
size_t audio_headless_played_count();
size_t audio_headless_played_dropped();
// A copy of the played block `index`; false past the record.
[[nodiscard]] bool audio_headless_played_block(size_t index, uint8_t block[audio_block_bytes]);
// Every recorded sample in order.
std::vector<int16_t> audio_headless_played_samples();
// The service calls since the reset.
uint64_t audio_headless_service_count();

// Back to the start: the card's default devices, silence, no record, not started, no choice.
void audio_headless_reset();
