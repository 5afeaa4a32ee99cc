// platform/audio_device.h: the sound devices under the device layer, in one format (16 kHz,
// mono, 16-bit): the device list of each direction with its default aliases and a probe, the
// endpoint view of the same devices, and the voice capture the capture path reads each tick.
// Two backends: ALSA (libasound) and the headless virtual sound card, chosen by TB_SOUND, else
// TB_PLATFORM. There is no echo canceller on Linux: the voice capture passes the capture
// device's signal through unchanged, whatever render device was named.
// Threads: listing, probing and the virtual card's set-up from any thread (one lock); a voice
// capture is driven by one thread at a time (the audio engine's).
// Ownership: a voice capture is its creator's until platform_voice_capture_release.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/guid.h"

enum class platform_audio_direction : uint8_t { capture, playback };

constexpr uint32_t platform_audio_rate_hz = 16'000;
// Captured audio never waits longer than this (60 ms): the oldest samples beyond it are dropped.
constexpr uint32_t platform_audio_delay_samples_max = 960;
constexpr uint32_t platform_audio_period_frames = 160;  // 10 ms

// Default aliases: no device has these GUIDs; platform_audio_resolve maps them to a device.
extern const platform_guid platform_audio_default_capture;
extern const platform_guid platform_audio_default_playback;
extern const platform_guid platform_audio_default_voice_capture;
extern const platform_guid platform_audio_default_voice_playback;

// Result codes (negative; 0 is success).
constexpr int32_t platform_audio_error_not_found = static_cast<int32_t>(0x88890004);
constexpr int32_t platform_audio_error_open = static_cast<int32_t>(0x88780078);
constexpr int32_t platform_audio_error_bad_text = static_cast<int32_t>(0x800401F3);
constexpr int32_t platform_audio_error_state = static_cast<int32_t>(0x8007139F);
constexpr int32_t platform_audio_error_memory = static_cast<int32_t>(0x8007000E);
constexpr int32_t platform_audio_error_argument = static_cast<int32_t>(0x80070057);
constexpr int32_t platform_audio_error_bad_file = static_cast<int32_t>(0x8007000D);

struct platform_audio_entry {
  platform_guid guid;
  std::string description;
  std::string module;  // the PCM name (ALSA) or the virtual device's name
  bool is_default = false;
};

struct platform_audio_endpoint {
  std::string id;
  std::string friendly_name;
  std::string guid_text;  // "{8-4-4-4-12}"
  bool is_default_communications = false;
};

// Every device of the direction (whether it opens or not).
std::vector<platform_audio_entry> platform_audio_list(platform_audio_direction direction);
// An alias to the direction's default entry (else the first listed), a device GUID to itself;
// false when nothing matches.
[[nodiscard]] bool platform_audio_resolve(const platform_guid& guid,
                                          platform_audio_direction direction,
                                          platform_guid* device);
// 0 when the device opens in that direction, else a negative code.
[[nodiscard]] int32_t platform_audio_probe(const platform_guid& guid,
                                           platform_audio_direction direction);
// The active endpoints of the direction (those whose probe passes), listed in order.
std::vector<platform_audio_endpoint> platform_audio_endpoints(platform_audio_direction direction);

// "{8-4-4-4-12}" to a GUID (fields as printed): 0, or platform_audio_error_bad_text.
[[nodiscard]] int32_t platform_audio_guid_from_text(const char* text, platform_guid* guid);
std::string platform_audio_guid_text(const platform_guid& guid);
// The RFC 4122 version-3 UUID of "<capture|playback>/<name>" in the product's namespace.
platform_guid platform_audio_guid_of_name(platform_audio_direction direction,
                                          const std::string& name);

// --- Voice capture ---

struct platform_voice_capture;
[[nodiscard]] int32_t platform_voice_capture_create(platform_voice_capture** out);
// (render index << 16) | capture index, endpoint indexes of platform_audio_endpoints. Without
// one, the default capture device is opened.
[[nodiscard]] int32_t platform_voice_capture_set_indices(platform_voice_capture* capture,
                                                         int32_t word);
[[nodiscard]] int32_t platform_voice_capture_get_indices(platform_voice_capture* capture,
                                                         int32_t* word);
// Only 16 kHz, 1 channel, 16 bits is accepted.
[[nodiscard]] int32_t platform_voice_capture_set_output_type(platform_voice_capture* capture,
                                                             uint32_t rate_hz, uint16_t channels,
                                                             uint16_t bits);
// Opens the capture device and starts it.
[[nodiscard]] int32_t platform_voice_capture_allocate(platform_voice_capture* capture);
// Appends what was captured behind `*length_bytes` of `area` (at most `area_bytes`), keeping
// no more than platform_audio_delay_samples_max samples waiting; older ones are dropped and
// counted. A negative result says the device failed (gone from the system): what it captured
// before is still appended, and nothing more comes.
[[nodiscard]] int32_t platform_voice_capture_process_output(platform_voice_capture* capture,
                                                            uint8_t* area, uint32_t area_bytes,
                                                            uint32_t* length_bytes);
uint64_t platform_voice_capture_dropped(const platform_voice_capture* capture);
void platform_voice_capture_release(platform_voice_capture* capture);

// --- Headless virtual sound card ---

struct platform_audio_virtual_device {
  std::string name;
  platform_audio_direction direction = platform_audio_direction::capture;
  platform_guid guid{};
  bool probe_fails = false;
  std::string guid_text;  // the endpoint's GUID text when set (tests: texts that do not parse)
};

// Sources of the virtual microphone: silence, a sine tone, pushed samples, a WAV file, or what
// the virtual speaker played, after a delay.
enum class platform_audio_virtual_source : uint8_t { silence, tone, pushed, wav_file, speaker };

// "Virtual Microphone" and "Virtual Speaker", with a second pair ("Virtual Microphone 2",
// "Virtual Speaker 2") when `pairs` is 2. The first of each direction is the default.
std::vector<platform_audio_virtual_device> platform_audio_virtual_default_devices(int pairs);
enum class platform_audio_event : uint8_t { none, send };
// Replaces the card's devices; with `send`, an audio hot-plug event follows (hotplug_simulate),
// as a plugged or unplugged headset gives one.
void platform_audio_virtual_set_devices(const std::vector<platform_audio_virtual_device>& devices,
                                        platform_audio_event event = platform_audio_event::none);
std::vector<platform_audio_virtual_device> platform_audio_virtual_devices();
// The voice capture's source, delivering `samples_per_tick` samples per 10 ms of platform
// clock (160 normally; fewer is a shortfall, more a card clock running fast).
void platform_audio_virtual_set_source(platform_audio_virtual_source source,
                                       uint32_t samples_per_tick);
void platform_audio_virtual_set_tone(uint32_t frequency_hz, int16_t amplitude);
// Samples the pushed source delivers, in order, as the ticks ask for them.
void platform_audio_virtual_push(const int16_t* samples, size_t count);
// The WAV source: after the file's last sample it starts again from its first (loop), or gives
// silence (end). TB_MIC_WAV, when set, is the product's source, looped; a file that is missing
// or no 16 kHz mono 16-bit PCM WAV is reported on stderr, and the virtual microphone then does
// not open (its voice capture fails at its streaming resources).
enum class platform_audio_wav_end : uint8_t { loop, end };
// Reads and checks the file (at most platform_audio_wav_bytes_max); on success it becomes the
// source from its first sample. On failure the source is left as it was and `*error` (when
// given) says why.
[[nodiscard]] bool platform_audio_virtual_set_wav(const std::string& path,
                                                  platform_audio_wav_end end,
                                                  std::string* error = nullptr);
// The speaker source: what platform_audio_virtual_speaker_play is given comes back as the
// microphone's samples `delay_ms` later (silence before it, and while the speaker is silent).
// Played samples wait at most one second beyond the delay; older ones are dropped.
void platform_audio_virtual_set_speaker_delay(uint32_t delay_ms);
// What the virtual speaker played (the playback paths call it); kept only while the source is
// the speaker.
void platform_audio_virtual_speaker_play(const int16_t* samples, size_t count);
// Back to one pair, silence at 160 samples a tick (the TB_MIC_WAV file, when set).
void platform_audio_virtual_reset();

// --- WAV files (16 kHz, mono, 16-bit PCM) ---

constexpr size_t platform_audio_wav_bytes_max = size_t{64} << 20;
// The samples of a WAV file's bytes. Chunks are walked within the bytes given; a data chunk
// that claims more than there is (a file written to a pipe) is taken to the end. False, with
// the reason in `*error`, for another format or a malformed file.
[[nodiscard]] bool platform_audio_wav_parse(const uint8_t* bytes, size_t size,
                                            std::vector<int16_t>* samples, std::string* error);
// Reads the file whole (at most platform_audio_wav_bytes_max bytes) and parses it.
[[nodiscard]] bool platform_audio_wav_read(const std::string& path, std::vector<int16_t>* samples,
                                           std::string* error);

// --- Tests ---

// The ALSA capture thread's next read fails with `error` (a negative errno: -EPIPE is an
// overrun it recovers from, -ENODEV a device gone), once.
void platform_audio_alsa_fail_next_read_for_tests(int error);
// The injected failure not yet taken by a capture thread (0: none).
int platform_audio_alsa_pending_failure_for_tests();
