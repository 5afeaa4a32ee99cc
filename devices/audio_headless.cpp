// The headless sound device: a configured device list, capture blocks from silence, a tone or
// a file, and a record of the blocks played.
#include "devices/audio_headless.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string_view>

#include "devices/audio_device_lists.h"
#include "platform/audio_device.h"
#include "platform/mutex.h"

namespace {

// Stands in for real sound hardware behind the AudioDevice table. Each service call makes one
// capture block from the selected source, and the engine then copies that block out; blocks put
// for playback are recorded and passed on to the virtual speaker. A path is open only after
// init_once has run and while the virtual card has a device of that direction. One state object
// behind state_mutex holds all of this, while device listing and choice go to the shared device
// lists.
constexpr uint32_t kSampleRate = 16'000;
constexpr size_t kBlockSamples = audio_block_bytes / 2;
constexpr size_t kFileBytesMax = platform_audio_wav_bytes_max;

using block_bytes = std::array<uint8_t, audio_block_bytes>;

enum class source_kind { silence, tone, file };

// The member defaults are the reset state: audio_headless_reset assigns a fresh object, so a new
// field needs a default here to be reset as well.
struct headless_state {
  bool started = false;

  source_kind source = source_kind::silence;
  uint32_t tone_frequency_hz = 0;
  int16_t tone_amplitude = 0;
  uint64_t tone_position = 0;  // samples generated so far
  std::vector<uint8_t> file;   // 16-bit little-endian samples
  size_t file_position = 0;    // bytes handed out so far

  block_bytes capture_block{};
  std::vector<block_bytes> played;
  size_t dropped = 0;
  uint64_t services = 0;
};

platform_mutex state_mutex;
headless_state state;

// --- Capture sources ---

void fill_tone(block_bytes* block) {
  for (size_t i = 0; i < kBlockSamples; ++i) {
    // The position runs on across blocks, so the sine has no jump at a block's edge. At 1000 Hz
    // one period is 16 samples: position 4 gives a phase of pi/2 and so the full amplitude.
    double phase = 2.0 * std::numbers::pi * state.tone_frequency_hz *
                   static_cast<double>(state.tone_position++) / kSampleRate;
    // An amplitude of 0 to 32767 keeps the rounded product inside int16_t. The bytes are then
    // written low byte first, whatever the host's order.
    auto sample = static_cast<int16_t>(std::lround(state.tone_amplitude * std::sin(phase)));
    (*block)[2 * i] = static_cast<uint8_t>(sample & 0xFF);
    (*block)[2 * i + 1] = static_cast<uint8_t>((sample >> 8) & 0xFF);
  }
}

// Zeroing first gives the padding. A 400-byte file yields one full block, then 80 bytes followed
// by 240 zeros, then silence, as nothing is left to take.
void fill_from_file(block_bytes* block) {
  block->fill(0);
  size_t left = state.file.size() - std::min(state.file_position, state.file.size());
  size_t take = std::min<size_t>(left, audio_block_bytes);
  std::memcpy(block->data(), state.file.data() + state.file_position, take);
  state.file_position += take;
}

bool read_file(const char* path, std::vector<uint8_t>* bytes) {
  FILE* file = path ? std::fopen(path, "rb") : nullptr;
  if (!file) return false;
  bool ok = true;
  uint8_t chunk[4096];
  size_t got = 0;
  while (ok && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    // The limit is tested before the chunk is added, so the buffer does not grow past it. Going
    // over it ends the loop and fails the read, but the file is still closed.
    if (bytes->size() + got > kFileBytesMax)
      ok = false;
    else
      bytes->insert(bytes->end(), chunk, chunk + got);
  }
  // fread also returns 0 on an error, so a read that broke off is told from the end of the file
  // here.
  ok = ok && !std::ferror(file);
  std::fclose(file);
  return ok;
}

// --- The table's operations ---

// A side opens when the virtual card has a device of that direction.
bool card_has(platform_audio_direction direction) {
  for (const platform_audio_virtual_device& device : platform_audio_virtual_devices())
    if (device.direction == direction) return true;
  return false;
}

// Worked out anew on each call, so a changed device list opens or closes the path without another
// start.
bool capture_open_locked() {
  return state.started && card_has(platform_audio_direction::capture);
}

bool playback_open_locked() {
  return state.started && card_has(platform_audio_direction::playback);
}

void headless_service() {
  platform_lock_guard guard(state_mutex);
  // Counted before the check, so service calls made while capture is closed count too. The source
  // does not advance then, and a tone or file starts with its first block once the path opens.
  ++state.services;
  if (!capture_open_locked()) return;
  switch (state.source) {
    case source_kind::silence:
      state.capture_block.fill(0);
      break;
    case source_kind::tone:
      fill_tone(&state.capture_block);
      break;
    case source_kind::file:
      fill_from_file(&state.capture_block);
      break;
  }
}

void headless_init_once() {
  platform_lock_guard guard(state_mutex);
  state.started = true;
}

bool headless_capture_available() {
  platform_lock_guard guard(state_mutex);
  return capture_open_locked();
}

bool headless_playback_available() {
  platform_lock_guard guard(state_mutex);
  return playback_open_locked();
}

// Copies without advancing: two gets between services return the same block, and a new source is
// heard only after the next service. Before the first block is made it gives zeros.
void headless_capture_block_get(uint8_t block[audio_block_bytes]) {
  platform_lock_guard guard(state_mutex);
  std::memcpy(block, state.capture_block.data(), audio_block_bytes);
}

void headless_playback_block_put(const uint8_t block[audio_block_bytes]) {
  platform_lock_guard guard(state_mutex);
  // A block put while playback is closed vanishes without being counted as dropped.
  if (!playback_open_locked()) return;
  // A block past the limit is only counted; it does not reach the virtual speaker either.
  if (state.played.size() >= audio_headless_record_max) {
    ++state.dropped;
    return;
  }
  block_bytes copy;
  std::memcpy(copy.data(), block, audio_block_bytes);
  state.played.push_back(copy);
  // The virtual speaker hears it too: the card's speaker source gives it back to its microphone.
  int16_t samples[kBlockSamples];
  // Joins the low and high byte: 0x34, 0x12 gives 0x1234, and 0xFF, 0xFF gives 65535, which the
  // cast turns into -1.
  for (size_t i = 0; i < kBlockSamples; ++i)
    samples[i] = static_cast<int16_t>(block[2 * i] | block[2 * i + 1] << 8);
  platform_audio_virtual_speaker_play(samples, kBlockSamples);
}

// Filled by position, so the order must match the fields of AudioDevice. Several slots share a
// signature, and swapping two of those would still compile.
constexpr AudioDevice kHeadless{headless_service,
                                headless_init_once,
                                headless_capture_available,
                                headless_playback_available,
                                headless_capture_block_get,
                                headless_playback_block_put,
                                audio_device_lists_get_info,
                                audio_device_lists_choose};

}  // namespace

const AudioDevice* audio_headless_table() {
  return &kHeadless;
}

// Replaces the card's whole device list; an empty vector leaves that direction without devices.
// Marking the lists stale makes the next query read the new card.
void audio_headless_set_devices(const std::vector<std::string>& capture,
                                const std::vector<std::string>& playback) {
  std::vector<platform_audio_virtual_device> devices;
  for (const std::string& name : capture)
    devices.push_back({name, platform_audio_direction::capture,
                       platform_audio_guid_of_name(platform_audio_direction::capture, name), false,
                       ""});
  for (const std::string& name : playback)
    devices.push_back({name, platform_audio_direction::playback,
                       platform_audio_guid_of_name(platform_audio_direction::playback, name), false,
                       ""});
  platform_audio_virtual_set_devices(devices);
  // The card's own hot-plug event, delivered at once.
  audio_device_lists_mark_stale();
}

namespace {

// The number of the chosen device in the combined list; -1 while the alias is chosen.
int32_t chosen_number(bool capture) {
  const platform_guid chosen = capture ? audio_chosen_capture_guid() : audio_chosen_playback_guid();
  platform_guid guid;
  audio_device_info info{};
  // The info call comes first in each round because it refills stale lists, whereas the GUID call
  // reads them as they are. The loop ends at the first index past both lists.
  for (int32_t index = 0; audio_device_lists_get_info(index, &info); ++index) {
    bool wanted = capture ? info.is_capture : info.is_playback;
    if (wanted && audio_device_lists_guid(index, &guid) && guid == chosen) return index;
  }
  return -1;
}

}  // namespace

int32_t audio_headless_chosen_capture() {
  return chosen_number(true);
}

int32_t audio_headless_chosen_playback() {
  return chosen_number(false);
}

void audio_headless_capture_silence() {
  platform_lock_guard guard(state_mutex);
  state.source = source_kind::silence;
}

void audio_headless_capture_tone(uint32_t frequency_hz, int16_t amplitude) {
  platform_lock_guard guard(state_mutex);
  state.source = source_kind::tone;
  state.tone_frequency_hz = frequency_hz;
  state.tone_amplitude = amplitude;
  // Restarts the phase, so the same settings give the same samples each time.
  state.tone_position = 0;
}

// Reads and converts the file before taking the lock, so a failure returns with the old source and
// its position untouched.
bool audio_headless_capture_file(const char* path) {
  std::vector<uint8_t> bytes;
  if (!read_file(path, &bytes)) return false;
  std::vector<uint8_t> samples;
  // A WAV file has "RIFF" at byte 0 and "WAVE" at byte 8, with a 4-byte size between them, so 12
  // bytes are needed to tell. Anything else is taken as raw samples.
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
      std::memcmp(bytes.data() + 8, "WAVE", 4) == 0) {
    std::vector<int16_t> values;
    if (!platform_audio_wav_parse(bytes.data(), bytes.size(), &values, nullptr)) return false;
    samples.resize(values.size() * 2);
    // Turns the parsed values back into low-byte-first bytes, so that fill_from_file has one
    // format to deal with.
    for (size_t i = 0; i < values.size(); ++i) {
      samples[2 * i] = static_cast<uint8_t>(values[i] & 0xFF);
      samples[2 * i + 1] = static_cast<uint8_t>((values[i] >> 8) & 0xFF);
    }
  } else {
    samples = std::move(bytes);
    samples.resize(samples.size() / 2 * 2);  // a trailing odd byte is half a sample
  }
  platform_lock_guard guard(state_mutex);
  state.source = source_kind::file;
  state.file = std::move(samples);
  state.file_position = 0;
  return true;
}

size_t audio_headless_played_count() {
  platform_lock_guard guard(state_mutex);
  return state.played.size();
}

size_t audio_headless_played_dropped() {
  platform_lock_guard guard(state_mutex);
  return state.dropped;
}

// On false the caller's block is left as it was.
bool audio_headless_played_block(size_t index, uint8_t block[audio_block_bytes]) {
  platform_lock_guard guard(state_mutex);
  if (index >= state.played.size()) return false;
  std::memcpy(block, state.played[index].data(), audio_block_bytes);
  return true;
}

// Joins the blocks into one run of samples: 2 recorded blocks give 320 values. Dropped blocks
// leave no gap or mark.
std::vector<int16_t> audio_headless_played_samples() {
  platform_lock_guard guard(state_mutex);
  std::vector<int16_t> samples;
  samples.reserve(state.played.size() * kBlockSamples);
  for (const block_bytes& block : state.played)
    for (size_t i = 0; i < kBlockSamples; ++i)
      samples.push_back(static_cast<int16_t>(block[2 * i] | block[2 * i + 1] << 8));
  return samples;
}

uint64_t audio_headless_service_count() {
  platform_lock_guard guard(state_mutex);
  return state.services;
}

void audio_headless_reset() {
  {
    // The inner scope releases state_mutex before the card and the device lists are reset, so it
    // is not held while the lists take their own mutex.
    platform_lock_guard guard(state_mutex);
    state = headless_state{};
  }
  platform_audio_virtual_reset();
  audio_device_lists_reset_for_tests();
}
