// platform/audio_device.h: the sound devices under the device layer, in one format (16 kHz,
// mono, 16-bit): the device list of each direction with its default aliases and a probe, the
// endpoint view of the same devices, and the voice capture the capture path reads each tick.
// Three backends: ALSA (libasound), PulseAudio (libpulse, the server's own protocol) and the
// headless virtual sound card, chosen by TB_SOUND, else TB_PLATFORM (real devices: ALSA). The voice capture passes the capture device's signal through unchanged; the
// device layer above cancels the echo where platform_audio_acoustic_path says there is one.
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
// Whether sound played on `playback` can come back on `capture` through the air, so that an
// echo canceller has work to do: both resolve (aliases allowed) to real devices. ALSA's file
// and null PCMs have no such path, nor has the virtual card (its microphone is silence, a
// tone, a file or pushed samples) unless a test says so (platform_audio_virtual_set_acoustic).
[[nodiscard]] bool platform_audio_acoustic_path(const platform_guid& capture,
                                                const platform_guid& playback);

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
// Samples the capture device (its driver, a sound server) holds that process_output has not
// appended yet, as it last told: the capture side's part of an echo's delay. 0 where the
// device cannot tell, or before allocation.
uint32_t platform_voice_capture_held_samples(const platform_voice_capture* capture);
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
// Played samples wait at most one second beyond the delay; older ones are dropped. This is the
// card's one way back from speaker to microphone: the headless body's played blocks and a
// playback ring's bytes under the microphone sink both come through it.
void platform_audio_virtual_set_speaker_delay(uint32_t delay_ms);
// What the virtual speaker played (the playback paths call it); kept only while the source is
// the speaker.
void platform_audio_virtual_speaker_play(const int16_t* samples, size_t count);
// Tests of the echo canceller: the card's devices count as real ones that sound reaches
// through the air (a room the test builds from what the speaker played, through pushed
// samples). Off after a reset.
void platform_audio_virtual_set_acoustic(bool acoustic);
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
// Underruns the server reported on the PulseAudio backend's playback streams since the start
// (the server's own event: the stream ran dry and waits for data, kept as it was).
uint64_t platform_audio_pulse_underruns_for_tests();

// --- Looping rings ---
// A ring is a stretch of sound memory that the device plays (or captures into) round and round
// from its start; the device's cursor tells how far it got. The caller locks a range, copies
// in or out, and unlocks: the copy goes through a staging area under the ring's short lock,
// so a device thread never shares bytes with the caller. Cursors are atomic.
// Backends: the virtual card (cursors move with the platform clock, 32 bytes per ms; no
// thread), ALSA and PulseAudio (one named thread per ring moving 160-frame periods to or from
// the PCM or the server's stream).
// Threads: one caller thread per ring (the audio engine's); creation and release on any.

struct platform_audio_ring;

// Result codes of the rings (0 is success). The first five are the ones callers name.
constexpr int32_t platform_audio_ring_error_allocated = static_cast<int32_t>(0x8878000A);
constexpr int32_t platform_audio_ring_error_argument = platform_audio_error_argument;
constexpr int32_t platform_audio_ring_error_no_aggregation = static_cast<int32_t>(0x80040110);
constexpr int32_t platform_audio_ring_error_no_driver = platform_audio_error_open;
constexpr int32_t platform_audio_ring_error_memory = platform_audio_error_memory;
// Our own: the device went away (restore reopens it), no capture effects on this device, an
// effect not in the path, a lock or status read that failed.
constexpr int32_t platform_audio_ring_error_lost = static_cast<int32_t>(0x88790001);
constexpr int32_t platform_audio_ring_error_no_effects = static_cast<int32_t>(0x88790002);
constexpr int32_t platform_audio_ring_error_not_found = static_cast<int32_t>(0x88790003);
constexpr int32_t platform_audio_ring_error_failed = static_cast<int32_t>(0x88790004);

// Creation flags.
constexpr uint32_t platform_audio_ring_control_frequency = 0x20;  // playback: rate control
constexpr uint32_t platform_audio_ring_capture_effects = 0x200;   // capture: AEC and NS
// Status bits.
constexpr uint32_t platform_audio_ring_playing = 0x1;
constexpr uint32_t platform_audio_ring_lost = 0x2;

enum class platform_audio_effect : uint8_t { echo_cancellation, noise_suppression };

// A playback ring of `bytes` (a multiple of 320) on the device (aliases allowed).
[[nodiscard]] int32_t platform_audio_ring_create_playback(const platform_guid& device,
                                                          uint32_t bytes, uint32_t flags,
                                                          platform_audio_ring** out);
// A capture ring and a playback ring opened together. Fails with no_effects when the capture
// effects are asked for and the device has none (always so on ALSA).
[[nodiscard]] int32_t platform_audio_ring_create_duplex(
    const platform_guid& capture_device, uint32_t capture_bytes, uint32_t capture_flags,
    const platform_guid& playback_device, uint32_t playback_bytes, uint32_t playback_flags,
    platform_audio_ring** capture_out, platform_audio_ring** playback_out);
// Starts the ring looping (from its start, the first time).
[[nodiscard]] int32_t platform_audio_ring_start(platform_audio_ring* ring);
// The capture position (bytes captured, modulo the ring) or the play position.
[[nodiscard]] int32_t platform_audio_ring_cursor(platform_audio_ring* ring, uint32_t* cursor);
// What the device still holds beyond the cursor, in bytes, as its driver last told: playback
// handed over but not yet heard (the driver's buffer and a sound server's), or capture heard
// but not yet in the ring. 0 where the device cannot tell.
[[nodiscard]] int32_t platform_audio_ring_device_delay(platform_audio_ring* ring, uint32_t* bytes);
// A copy of [offset, offset + bytes) (no wrap) to read or fill; unlock writes a playback
// ring's copy back.
[[nodiscard]] int32_t platform_audio_ring_lock(platform_audio_ring* ring, uint32_t offset,
                                               uint32_t bytes, uint8_t** area);
[[nodiscard]] int32_t platform_audio_ring_unlock(platform_audio_ring* ring);
[[nodiscard]] int32_t platform_audio_ring_status(platform_audio_ring* ring, uint32_t* status);
// Reopens a lost ring (stopped, its memory kept); lost again while the device stays away.
[[nodiscard]] int32_t platform_audio_ring_restore(platform_audio_ring* ring);
// 0 when the effect is in the capture ring's path.
[[nodiscard]] int32_t platform_audio_ring_effect(platform_audio_ring* ring,
                                                 platform_audio_effect effect);
// The first effect's two status words.
[[nodiscard]] int32_t platform_audio_ring_effect_status(platform_audio_ring* ring,
                                                        uint32_t status[2]);
// Stops and frees; clears the pointer.
void platform_audio_ring_release(platform_audio_ring** ring);

// --- The virtual card's rings ---

// Where the virtual speaker's played bytes go: nowhere, a WAV file (TB_SPEAKER_WAV in the
// product), the recorder (tests read it), or the virtual microphone: the card's speaker source
// (platform_audio_virtual_set_speaker_delay), which choosing this sink makes the microphone's
// source, without delay unless one was set.
enum class platform_audio_virtual_sink : uint8_t { none, wav_file, recorder, microphone };
// The WAV path for wav_file; the file is written from the next ring's start.
void platform_audio_virtual_set_sink(platform_audio_virtual_sink sink,
                                     const std::string& path = "");
// Samples played into the recorder, in order (at most ten minutes; more are counted), from the
// `from`th on.
std::vector<int16_t> platform_audio_virtual_recorded(size_t from = 0);
uint64_t platform_audio_virtual_recorded_dropped();

// Injected faults and offers of the card's rings; every field a count of calls to spoil.
struct platform_audio_virtual_faults {
  uint32_t lose_playback = 0;      // status reads of a playback ring that find it lost
  uint32_t restore_failures = 0;   // restores that fail first (UINT32_MAX: the loss never clears)
  uint32_t lock_failures = 0;      // locks that fail (either direction)
  uint32_t status_failures = 0;    // status reads that fail
  uint32_t duplex_failing = 0;     // bit n: the (n+1)th full-duplex creation fails
  int32_t duplex_code = platform_audio_ring_error_allocated;
  bool effects_offered = false;    // capture effects (Linux has none)
};
void platform_audio_virtual_set_faults(const platform_audio_virtual_faults& faults);
// Moves the direction's cursor by `bytes` (negative: back) on top of the clock: jitter,
// stalls and jumps. Data moves only as the cursor goes past where it ever was.
void platform_audio_virtual_shift_cursor(platform_audio_direction direction, int32_t bytes);
// The bytes the card's devices say they hold beyond each direction's cursor (0 at the reset):
// what a driver and a sound server would.
void platform_audio_virtual_set_device_delay(platform_audio_direction direction, uint32_t bytes);
// Restore calls on the card's rings since the reset.
uint64_t platform_audio_virtual_restores();
