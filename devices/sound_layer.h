// devices/sound_layer.h: the sound device layer behind the AudioDevice table (audio_device.h):
// it opens the chosen devices (audio_device_lists.h) as 16 kHz mono 16-bit looping rings of
// 64 blocks (platform/audio_device.h) and exchanges one 10 ms block per audio tick with the
// engine's microphone and speaker. Capture comes from the voice capture (voice_capture.h) at
// generation 6 (TB_OS_GENERATION), from a full-duplex capture ring at generation 5 when the
// capture list holds devices; playback always from a ring. A delay control keeps each ring's
// fill near its target, skipping or repeating one block at a time. Where the speaker can reach
// the microphone, the captured blocks go through an echo canceller (echo_canceller.h): the
// voice capture's at generation 6, always; at generation 5 the first full-duplex attempt's
// effects, made while the echo-cancellation wish is set. Its far end is each block handed to
// the playback ring, its delay the rings' fills, from the first tick the controls place them.
// Threads: sound_service and the two block calls on as_thread (no lock: they share nothing
// with other threads but the initialised flag); initialisation on the media-control thread,
// de-initialisation on either (the console key 'x' runs it on as_thread), one mutex around
// both. Log lines go to as_log with object id 0.
#pragma once
#include <array>
#include <cstdint>

#include "devices/audio_device.h"
#include "media/base/custom_format.h"
#include "platform/guid.h"

// The fixed format: PCM, 1 channel, 16 kHz, 16 bits.
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
extern const WAVEFORMATEX sound_format;

constexpr uint32_t sound_block_bytes = 320;        // one tick, 160 samples
constexpr uint32_t sound_ring_bytes = 20'480;      // 64 blocks, each direction
constexpr int32_t sound_delay_target_start = 1'920;  // 60 ms
constexpr int32_t sound_jitter_start = 640;
constexpr int32_t sound_warm_up_ticks = 150;
constexpr int32_t sound_log_period = 200;
constexpr uint32_t sound_playback_flags = 0x18128;  // the playback ring's creation flags
constexpr int sound_restore_attempts_at_start = 5;

// The table of this layer; audio_device.h's calls reach it unless a test put another in.
const AudioDevice* sound_layer_table();

void sound_layer_init();
// Stops both directions and releases the rings and the voice capture; the next
// sound_layer_init_once opens them again.
void sound_deinit();
// Sets the echo-cancellation wish as the console key 'x' leaves it: the next initialisation at
// generation 5 opens with (or without) the canceller. Tools and tests; on the media-control
// thread while the layer is stopped.
void sound_set_echo_cancellation_wish(bool wish);
// The playback ring alone on the device: 1, or 0 with the failure logged at level 3.
int sound_playback_init(const platform_guid& playback_guid, uint32_t flags);
// Full duplex in up to three attempts (with effects, without, without rate control); 1.
int DSinit(const platform_guid& capture_guid, const platform_guid& playback_guid,
           uint32_t playback_flags);
// Zeroes and starts the playback ring, restoring a lost one with up to `restore_attempts`.
void StartBuffers(int restore_attempts);

// One block in, one block out; 0 when the tick must stop there.
int sound_capture_read(uint32_t read_position, uint32_t* capture_cursor);
int sound_playback_write(uint32_t write_position, uint32_t* play_cursor);
// The play cursor's deviation from one block this tick; updates the smoothed jitter.
int32_t sound_measure_jitter(int32_t tick_count, int32_t* jitter, uint32_t* previous_cursor,
                              uint32_t cursor);
// The two delay controls: the ring position of the next block from the fill.
void sound_capture_delay_control(const char* name, int32_t tick_count, int32_t deviation,
                                  int32_t bound, int32_t* skip_counter, uint32_t* position,
                                  uint32_t cursor);
void sound_playback_delay_control(const char* name, int32_t tick_count, int32_t deviation,
                                   int32_t bound, int32_t* skip_counter, uint32_t* position,
                                   uint32_t cursor);

// A line of this layer at level 0 (formatted into 1,024 characters).
void sound_logv(const char* format, custom_args arguments);
template <typename... Args>
void sound_log(custom_format_for<Args...> format, const Args&... arguments) {
  const std::array<custom_arg, sizeof...(Args)> list{custom_make_arg(arguments)...};
  sound_logv(format.text(), list);
}

// --- Tests ---

struct sound_view {
  uint32_t read_position;
  uint32_t write_position;
  uint32_t previous_cursor;
  uint32_t capture_cursor;  // as the last tick read them
  uint32_t play_cursor;
  int32_t jitter;
  int32_t tick_count;
  int32_t warm_up;
  int32_t mic_skip;
  int32_t spk_skip;
  bool echo_cancellation_wish;
  uint64_t capture_shortfall_samples;  // voice-capture samples that did not come
  char status[24];
  bool echo_canceller_open;  // the capture path has a canceller
  bool echo_cancelling;      // and the captured blocks go through it
  int32_t echo_delay_ms;     // the last delay given to it
};
sound_view sound_view_for_tests();
// Back to the process's start: released, tick count 0, the echo-cancellation wish set.
void sound_reset_for_tests();
// The canceller's reference as a test spoils it: its delay a constant instead of the rings'
// fills (when not negative), or no far-end block fed at all.
struct sound_echo_fault {
  int32_t constant_delay_ms = -1;
  bool no_far_end = false;
};
void sound_set_echo_fault_for_tests(const sound_echo_fault& fault);
