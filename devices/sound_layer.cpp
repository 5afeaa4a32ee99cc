// The sound device layer: rings opened for the chosen devices, the per-tick service with its
// jitter measure and delay controls, and the two block calls.
#include "devices/sound_layer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "devices/audio_device_lists.h"
#include "devices/echo_canceller.h"
#include "devices/voice_capture.h"
#include "media/base/as_base.h"
#include "media/base/os.h"
#include "platform/audio_device.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/settings.h"

const WAVEFORMATEX sound_format = {1, 1, 16'000, 32'000, 2, 16, 0};

namespace {

constexpr int32_t kRing = static_cast<int32_t>(sound_ring_bytes);
constexpr int32_t kBlock = static_cast<int32_t>(sound_block_bytes);
constexpr int32_t kBytesPerMs = 32;
constexpr int32_t kBoundMin = 1'280;   // the jitter bound is at least 40 ms
constexpr int32_t kSkipLimit = 200;
constexpr int32_t kRunaway = 25'600;
constexpr uint64_t kLostLogMs = 1'000;
// How long the first control waits past the warm-up for devices to start: beyond the two
// seconds a sound server may hold a new stream.
constexpr int32_t kDeviceStartWaitTicks = 500;

// --- The platform calls under the names this layer was designed around ---

using IDirectSoundBuffer8 = platform_audio_ring;
using IDirectSoundCaptureBuffer8 = platform_audio_ring;

// The playback device a playback-only ring was made on.
struct IDirectSound8 {
  platform_guid device;
};

// One capture effect asked for in a full-duplex creation.
struct DSCEFFECTDESC {
  uint32_t dwSize;
  uint32_t dwFlags;
  platform_audio_effect effect;
};
constexpr uint32_t kDSCFX_LOCSOFTWARE = 2;
constexpr uint32_t kFxPresentInSoftware = 2;  // an effect's status word
constexpr uint32_t kCaptureFlagsWithEffects = platform_audio_ring_capture_effects;
constexpr uint32_t kDSBCAPS_CTRLFREQUENCY = platform_audio_ring_control_frequency;

int32_t DirectSoundCreate8(const platform_guid& guid, IDirectSound8** out) {
  int32_t result = platform_audio_probe(guid, platform_audio_direction::playback);
  if (result < 0) return result;
  auto* device = new (std::nothrow) IDirectSound8{guid};
  if (!device) return platform_audio_ring_error_memory;
  *out = device;
  return 0;
}

// There is no cooperative window: every ring plays whatever window has the focus.
int32_t SetCooperativeLevel(IDirectSound8*) {
  return 0;
}

int32_t CreateSoundBuffer(IDirectSound8* device, uint32_t flags, IDirectSoundBuffer8** out) {
  return platform_audio_ring_create_playback(device->device, sound_ring_bytes, flags, out);
}

// The capture effects of a full duplex opened with them: the layer's own canceller where the
// speaker can reach the microphone (Linux's sound devices offer no capture effects), or the
// ring's where its device has them (the virtual card, when a test offers them).
int32_t DirectSoundFullDuplexCreate8(const platform_guid& capture_guid,
                                     const platform_guid& playback_guid, uint32_t capture_flags,
                                     const DSCEFFECTDESC* effects, int effect_count,
                                     uint32_t playback_flags,
                                     IDirectSoundCaptureBuffer8** capture,
                                     IDirectSoundBuffer8** playback,
                                     echo_canceller** canceller) {
  uint32_t flags = 0;
  if ((capture_flags & kCaptureFlagsWithEffects) != 0 && effect_count > 0 && effects) {
    if (platform_audio_acoustic_path(capture_guid, playback_guid)) {
      *canceller = echo_canceller_start();
      if (!*canceller) return platform_audio_ring_error_no_effects;
    } else {
      flags = platform_audio_ring_capture_effects;
    }
  }
  const int32_t result =
      platform_audio_ring_create_duplex(capture_guid, sound_ring_bytes, flags, playback_guid,
                                        sound_ring_bytes, playback_flags, capture, playback);
  if (result < 0) echo_canceller_release(canceller);
  return result;
}

// In a canceller's path both effects are: it suppresses noise as well.
int32_t GetObjectInPath(IDirectSoundCaptureBuffer8* buffer, const echo_canceller* canceller,
                        platform_audio_effect effect) {
  return canceller ? 0 : platform_audio_ring_effect(buffer, effect);
}

int32_t GetFXStatus(IDirectSoundCaptureBuffer8* buffer, const echo_canceller* canceller,
                    uint32_t status[2]) {
  if (!canceller) return platform_audio_ring_effect_status(buffer, status);
  status[0] = status[1] = kFxPresentInSoftware;
  return 0;
}

// COM has nothing to do here.
int32_t CoInitialize() {
  return 0;
}
void CoUninitialize() {}

void wait_real_ms(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// --- Module state ---

struct sound_state {
  platform_mutex init_mutex;  // initialisation against de-initialisation
  std::atomic<bool> initialised{false};
  std::atomic<bool> init_done{false};  // sound_layer_init_once ran since the last deinit
  std::atomic<bool> capture_open{false};
  std::atomic<bool> playback_open{false};

  IDirectSoundCaptureBuffer8* capture_buffer = nullptr;
  VoiceCapture* voice = nullptr;
  IDirectSoundBuffer8* playback_buffer = nullptr;
  bool full_duplex = false;  // the pair was opened together
  IDirectSound8* playback_device = nullptr;
  // Generation 5's capture effects where the layer provides them (the voice capture holds
  // generation 6's canceller).
  echo_canceller* duplex_canceller = nullptr;

  uint8_t capture_block[sound_block_bytes] = {};
  uint8_t playback_block[sound_block_bytes] = {};
  bool playback_ready = false;

  uint32_t read_position = 0;
  uint32_t write_position = 0;
  uint32_t previous_cursor = 0;
  uint32_t capture_cursor = 0;
  uint32_t play_cursor = 0;
  int32_t jitter = sound_jitter_start;
  int32_t mic_skip = 0;
  int32_t spk_skip = 0;
  int32_t tick_count = 0;
  int32_t warm_up = 0;
  // Each ring's device has moved data since this initialisation started it; the cursors it
  // started from.
  bool capture_moved = false;
  bool play_moved = false;
  uint32_t start_capture_cursor = 0;
  uint32_t start_play_cursor = 0;
  // The delay controls have placed both positions since this initialisation: the blocks read
  // and written are the ones heard and played, so the canceller may take them.
  bool controlled = false;
  // The capture ring's position after the last block the canceller took (none yet: the ring
  // size, which no position is).
  uint32_t cancelled_up_to = sound_ring_bytes;
  uint32_t far_end_queued = 0;  // bytes ahead of the last far-end block when it was handed over
  uint32_t far_end_held = 0;    // and what the playback device held beyond the ring then
  double device_delay_smoothed = 0;  // bytes, the devices' part of the delay
  bool device_delay_started = false;
  int32_t echo_delay_ms = 0;    // the last delay given to the canceller
  sound_echo_fault echo_fault;

  char status[24] = {};
  bool echo_wish = true;

  uint64_t shortfall_samples = 0;
  bool lost_logged = false;
  uint64_t lost_logged_ms = 0;
};

sound_state state;

void set_status(const char* text) {
  std::snprintf(state.status, sizeof state.status, "%s", text);
}

void log_setup(int32_t level, const char* text) {
  as_log_text(0, level, text);
}

template <typename... Args>
void log_setup(int32_t level, custom_format_for<Args...> format, const Args&... arguments) {
  as_log(0, level, format, arguments...);
}

uint32_t hresult(int32_t code) {
  return static_cast<uint32_t>(code);
}

// The names of the five results a failed full duplex is known to give.
struct result_name {
  int32_t code;
  const char* name;
};
constexpr result_name kResultNames[] = {
    {platform_audio_ring_error_allocated, "DSERR_ALLOCATED"},
    {platform_audio_ring_error_argument, "DSERR_INVALIDPARAM"},
    {platform_audio_ring_error_no_aggregation, "DSERR_NOAGGREGATION"},
    {platform_audio_ring_error_no_driver, "DSERR_NODRIVER"},
    {platform_audio_ring_error_memory, "DSERR_OUTOFMEMORY"},
};

// One full-duplex attempt as the table describes it.
struct duplex_attempt {
  uint32_t capture_flags;
  bool clear_control_frequency;
  const char* success_line;
  const char* status;
  const char* failure_line;
};
constexpr duplex_attempt kAttempts[] = {
    {kCaptureFlagsWithEffects, false, "DSinit: DirectSound full-duplex: AEC [yes], CtrlFreq [yes]",
     "AEC=Y CtrlFreq=Y", "DirectSoundFullDuplexCreate8 attempt 1 failed: hr=%08x"},
    {0, false, "DSinit: DirectSound full-duplex: AEC [NO], CtrlFreq [yes]", "AEC=N CtrlFreq=Y",
     "DirectSoundFullDuplexCreate8 attempt 2 failed: hr=%08x"},
    {0, true, "DSinit: DirectSound full-duplex: AEC [NO], CtrlFreq [NO]", "AEC=N CtrlFreq=N",
     "DirectSoundFullDuplexCreate8 attempt 3 failed: hr=%08x"},
};

void release_all() {
  state.capture_open.store(false);
  state.playback_open.store(false);
  platform_audio_ring_release(&state.capture_buffer);
  platform_audio_ring_release(&state.playback_buffer);
  state.full_duplex = false;
  delete state.playback_device;
  state.playback_device = nullptr;
  echo_canceller_release(&state.duplex_canceller);
  voice_capture_release(state.voice);
  state.voice = nullptr;
}

// The canceller of the open capture path, if it has one.
echo_canceller* capture_canceller() {
  return state.voice ? state.voice->canceller : state.duplex_canceller;
}

// A sound server can take the first periods of a stream and then hold it for a second or two
// before it plays; until a device has moved data, its cursor says nothing of its fill, and
// the first control must not anchor the positions to it.
void note_device_start(uint32_t capture_cursor, uint32_t play_cursor) {
  if (state.warm_up == 0) {
    state.start_capture_cursor = capture_cursor;
    state.start_play_cursor = play_cursor;
  }
  state.capture_moved = state.capture_moved || capture_cursor != state.start_capture_cursor;
  state.play_moved = state.play_moved || play_cursor != state.start_play_cursor;
}

bool devices_running() {
  const bool capture_ring = state.capture_buffer && !state.voice;
  return (!capture_ring || state.capture_moved) && (!state.playback_buffer || state.play_moved);
}

// Bytes of the capture block at `position` that were captured before now: the block itself
// and what came after it.
uint32_t capture_waiting_bytes(uint32_t position, uint32_t capture_cursor) {
  if (state.voice)
    return (voice_capture_waiting_samples(state.voice) + sound_block_bytes / 2) * 2;
  return (capture_cursor - position + sound_ring_bytes) % sound_ring_bytes;
}

// Copies the capture ring's block at `position` (and its cursor, when asked). False when the
// ring refused; a capture device that went away is tried again once a tick, as playback is.
bool read_capture_ring(uint32_t position, uint8_t block[sound_block_bytes],
                       uint32_t* capture_cursor = nullptr) {
  uint8_t* area = nullptr;
  const int32_t locked =
      platform_audio_ring_lock(state.capture_buffer, position, sound_block_bytes, &area);
  if (locked < 0) {
    if (locked == platform_audio_ring_error_lost &&
        platform_audio_ring_restore(state.capture_buffer) >= 0)
      static_cast<void>(platform_audio_ring_start(state.capture_buffer));
    return false;
  }
  uint32_t cursor = 0;
  const int32_t result = platform_audio_ring_cursor(state.capture_buffer, &cursor);
  std::memcpy(block, area, sound_block_bytes);
  static_cast<void>(platform_audio_ring_unlock(state.capture_buffer));
  if (result < 0) return false;
  if (capture_cursor) *capture_cursor = cursor;
  return true;
}

// A device's bytes beyond its ring's cursor (none without a ring).
uint32_t device_held_bytes(platform_audio_ring* ring) {
  uint32_t held = 0;
  if (!ring || platform_audio_ring_device_delay(ring, &held) < 0) return 0;
  return held;
}

// What the capture device holds that the layer has not read yet: the voice capture's source
// side at generation 6, the capture ring's device at generation 5.
uint32_t capture_device_held_bytes() {
  if (state.voice) return voice_capture_device_held_samples(state.voice) * 2;
  return device_held_bytes(state.capture_buffer);
}

// What the devices hold moves with every period they take or give; the canceller wants the
// delay steady (each change costs it some adaptation), so the devices' part is smoothed over
// about 160 ms. The first figure is taken as it is.
int32_t smoothed_device_bytes(uint32_t bytes) {
  constexpr double kWeight = 1.0 / 16;
  state.device_delay_smoothed = state.device_delay_started
                                    ? state.device_delay_smoothed +
                                          kWeight * (bytes - state.device_delay_smoothed)
                                    : bytes;
  state.device_delay_started = true;
  return static_cast<int32_t>(std::lround(state.device_delay_smoothed));
}

// A block at `position` through the canceller: its echo is of far-end blocks handed over
// (playback still queued then, in the ring and in the device) + (capture already waiting now)
// ago. What the room adds beyond that the canceller's filter covers.
void cancel_block(echo_canceller* canceller, uint8_t block[sound_block_bytes], uint32_t position,
                  uint32_t capture_cursor) {
  const auto ring_bytes =
      static_cast<int32_t>(state.far_end_queued + capture_waiting_bytes(position, capture_cursor));
  const int32_t device_bytes =
      smoothed_device_bytes(state.far_end_held + capture_device_held_bytes());
  state.echo_delay_ms = state.echo_fault.constant_delay_ms >= 0
                            ? state.echo_fault.constant_delay_ms
                            : (ring_bytes + device_bytes) / kBytesPerMs;
  echo_canceller_near_end(canceller, reinterpret_cast<int16_t*>(block), state.echo_delay_ms);
}

// The captured block just read through the canceller, each block of the capture ring once and
// in order: the capture control reads a block again when the fill runs low (the canceller
// gives what it made of it before) and skips one when it runs high (the canceller takes the
// skipped block first, and its result goes nowhere). The canceller's near end then stays the
// microphone's own stream, and the step is one block of delay, not a seam its filters would
// have to learn across again.
void cancel_echo(echo_canceller* canceller, uint32_t capture_cursor) {
  const uint32_t position = state.read_position;
  const bool ring = state.capture_buffer && !state.voice;
  if (ring && (position + sound_block_bytes) % sound_ring_bytes == state.cancelled_up_to) {
    echo_canceller_near_end_again(canceller, reinterpret_cast<int16_t*>(state.capture_block));
    return;
  }
  if (ring && position == (state.cancelled_up_to + sound_block_bytes) % sound_ring_bytes) {
    uint8_t skipped[sound_block_bytes];
    if (read_capture_ring(state.cancelled_up_to, skipped))
      cancel_block(canceller, skipped, state.cancelled_up_to, capture_cursor);
  }
  cancel_block(canceller, state.capture_block, position, capture_cursor);
  state.cancelled_up_to = (position + sound_block_bytes) % sound_ring_bytes;
}

// The block handed to the playback ring this tick, written at `written_at`, is the canceller's
// far end once the control has placed the next write: what the ring then holds for the speaker
// against what it held with the block says what plays. Less: the control moves back over blocks
// handed (a fast correction over this one, a reset over more), which never play; this one is
// not handed, and the canceller takes the others back. More: a slow correction or a reset
// leaves slots between, whose old sound stands in as silence. The far end then stays what the
// speaker plays, and the echo does not step against it.
void feed_far_end(echo_canceller* canceller, uint32_t written_at, uint32_t play_cursor) {
  const uint32_t with_block =
      (written_at + sound_block_bytes - play_cursor + sound_ring_bytes) % sound_ring_bytes;
  const uint32_t held_now =
      (state.write_position - play_cursor + sound_ring_bytes) % sound_ring_bytes;
  if (held_now < with_block) {
    // Only blocks still queued at the last hand-over can be written over (a cursor that ran
    // past the write position makes the distance wrap).
    const uint32_t unplayed = std::min((with_block - held_now) / sound_block_bytes,
                                       state.far_end_queued / sound_block_bytes + 1);
    if (unplayed > 1 && !state.echo_fault.no_far_end)
      echo_canceller_far_end_unplayed(canceller, static_cast<int32_t>(unplayed - 1));
    return;
  }
  state.far_end_queued = (written_at - play_cursor + sound_ring_bytes) % sound_ring_bytes;
  state.far_end_held = device_held_bytes(state.playback_buffer);
  if (state.echo_fault.no_far_end) return;
  echo_canceller_far_end(canceller, reinterpret_cast<const int16_t*>(state.playback_block));
  static constexpr int16_t kSilence[echo_canceller_block_samples] = {};
  for (uint32_t gap = (held_now - with_block) / sound_block_bytes; gap > 0; --gap)
    echo_canceller_far_end(canceller, kSilence);
}

// --- The table's operations ---

void service() {
  if (!state.initialised.load(std::memory_order_acquire)) return;
  uint32_t capture_cursor = 0;
  uint32_t play_cursor = 0;
  // Until the controls place the positions, the blocks go round one ring slot: nothing the
  // canceller could pair.
  echo_canceller* canceller = state.controlled ? capture_canceller() : nullptr;
  if ((state.capture_buffer || state.voice) &&
      !sound_capture_read(state.read_position, &capture_cursor))
    return;
  if (canceller) cancel_echo(canceller, capture_cursor);
  const uint32_t written_at = state.write_position;
  if (state.playback_buffer && !sound_playback_write(written_at, &play_cursor)) return;
  state.capture_cursor = capture_cursor;
  state.play_cursor = play_cursor;
  note_device_start(capture_cursor, play_cursor);
  const bool trace = state.tick_count % sound_log_period == 0;
  if (trace) sound_log("--Audio trace---------------------------------------");
  // Without a playback ring there is no play cursor to measure.
  const int32_t deviation =
      state.playback_buffer ? sound_measure_jitter(state.tick_count, &state.jitter,
                                                    &state.previous_cursor, play_cursor)
                            : 0;
  const int32_t bound = std::max(3 * state.jitter, kBoundMin);
  if (trace) sound_log("%s jitter=%d", static_cast<const char*>(state.status), state.jitter / kBytesPerMs);
  if (trace && canceller) {
    const echo_canceller_figures figures = echo_canceller_get_figures(canceller);
    if (figures.measured)
      sound_log("AEC ERL=%d ERLE=%d delay=%dms", figures.echo_return_loss_db,
                 figures.enhancement_db, figures.delay_ms);
    else
      sound_log("AEC ERL=not yet ERLE=not yet delay=%dms", figures.delay_ms);
  }
  if (++state.warm_up < sound_warm_up_ticks) return;
  // The first control anchors both positions: it waits for devices that have not started,
  // for a while (one that never starts must not keep the other from its control).
  if (state.tick_count == 0 && !devices_running() &&
      state.warm_up < sound_warm_up_ticks + kDeviceStartWaitTicks)
    return;
  if (state.capture_buffer && !state.voice)
    sound_capture_delay_control("mic", state.tick_count, deviation, bound, &state.mic_skip,
                                 &state.read_position, capture_cursor);
  if (state.playback_buffer)
    sound_playback_delay_control("spk", state.tick_count, deviation, bound, &state.spk_skip,
                                  &state.write_position, play_cursor);
  if (canceller && state.playback_buffer) feed_far_end(canceller, written_at, play_cursor);
  state.controlled = true;
  ++state.tick_count;
  switch (os_console_key()) {
    case 'x':
      sound_deinit();
      state.echo_wish = !state.echo_wish;
      break;
    case 'd':
      sound_log("Dodgy audio here?");
      break;
    default:
      break;
  }
}

void init_once() {
  platform_lock_guard guard(state.init_mutex);
  if (state.init_done.load()) return;
  state.init_done.store(true);
  log_setup(0, "Initializing directsound audio");
  sound_layer_init();
}

bool capture_available() {
  return state.capture_open.load();
}

bool playback_available() {
  return state.playback_open.load();
}

void capture_block_get(uint8_t block[audio_block_bytes]) {
  std::memcpy(block, state.capture_block, sound_block_bytes);
}

void playback_block_put(const uint8_t block[audio_block_bytes]) {
  std::memcpy(state.playback_block, block, sound_block_bytes);
  state.playback_ready = true;
}

constexpr AudioDevice kSoundLayer{service,
                              init_once,
                              capture_available,
                              playback_available,
                              capture_block_get,
                              playback_block_put,
                              audio_device_lists_get_info,
                              audio_device_lists_choose};

// The fill that both controls share, and the reset and correction rules.
struct control_rules {
  bool capture;
};

int32_t delay_target(int32_t bound) {
  int32_t target = sound_delay_target_start;
  if (bound > target + 160)
    target += (target - bound) / 32;  // truncates toward zero: the target shrinks
  else if (bound < target - 160)
    target -= 1;
  return target;
}

void delay_control(control_rules rules, const char* name, int32_t tick_count, int32_t deviation,
                   int32_t bound, int32_t* skip, uint32_t* position, uint32_t cursor) {
  const int32_t target = delay_target(bound);
  const auto at = static_cast<int32_t>(*position);
  const auto now = static_cast<int32_t>(cursor);
  const int32_t fill = rules.capture ? (now - at + kRing) % kRing : (at - now + kRing) % kRing;
  // A fast correction drops a block (fill too high), a slow one repeats one (fill too low).
  const int32_t fast_step = rules.capture ? 2 * kBlock : 0;
  const int32_t slow_step = rules.capture ? 0 : 2 * kBlock;
  int32_t step = kBlock;
  int32_t next = at;
  if (tick_count == 0 || fill < 2 * deviation || std::abs(fill - target) > kRunaway) {
    if (rules.capture) {
      sound_log("%s:RESET [%d %d]", name, fill / kBytesPerMs, target / kBytesPerMs);
      next = (now - target + kRing) % kRing / kBlock * kBlock + kBlock;
    } else {
      sound_log("\n***********************\n%s: RESET [%d %d]", name, fill, target);
      // The next block lands at the target itself. Two blocks more (DirectSound's write-cursor
      // lead, which these rings do not have) would put it 20 ms above the target, beyond the
      // band's upper edge, and cost a dropped block two seconds after every reset.
      next = (now + target) % kRing / kBlock * kBlock;
    }
  } else if (fill > 3 * target) {
    *skip = 0;
    sound_log("%s++", name);
    step = fast_step;
  } else if (fill > target + target / 4) {
    if (*skip + 1 > kSkipLimit) {
      *skip = 0;
      sound_log("%s+", name);
      step = fast_step;
    } else {
      ++*skip;
    }
  } else if (fill < target - target / 4) {
    if (*skip - 1 < -kSkipLimit) {
      *skip = 0;
      sound_log("%s-", name);
      step = slow_step;
    } else {
      --*skip;
    }
  }
  // A reset position may lie one block past the ring's end; the step brings it back inside.
  *position = static_cast<uint32_t>((next + step) % kRing);
  if (tick_count % sound_log_period == 0)
    sound_log("%s: delay=%dms delay_target=%d", name, fill / kBytesPerMs, target / kBytesPerMs);
}

}  // namespace

const AudioDevice* sound_layer_table() {
  return &kSoundLayer;
}

void sound_logv(const char* format, custom_args arguments) {
  char text[as_log_line_bytes];
  custom_vsprintf(text, sizeof text, format, arguments);
  as_log_text(0, 0, text);
}

// --- Initialisation ---

void sound_layer_init() {
  if (CoInitialize() < 0) {
    log_setup(3, "Failed to initialize com");
    return;
  }
  set_status("");
  const platform_guid capture_guid = audio_chosen_capture_guid();
  const platform_guid playback_guid = audio_chosen_playback_guid();
  if (platform_settings_os_generation() >= 6) {
    // Capture comes from the voice capture alone here.
    state.voice = voice_capture_open(capture_guid, playback_guid);
    sound_playback_init(playback_guid, sound_playback_flags);
  } else if (audio_device_lists_capture_count() > 0) {
    DSinit(capture_guid, playback_guid, sound_playback_flags);
    // Three failed attempts leave no playback ring either: playback still runs.
    if (!state.playback_buffer) sound_playback_init(playback_guid, sound_playback_flags);
  } else {
    sound_playback_init(playback_guid, sound_playback_flags);
  }
  state.capture_open.store(state.capture_buffer != nullptr || state.voice != nullptr);
  state.playback_open.store(state.playback_buffer != nullptr);
  StartBuffers(sound_restore_attempts_at_start);
  wait_real_ms(20);  // playback runs before capture starts
  if (state.capture_buffer) {
    int32_t result = platform_audio_ring_start(state.capture_buffer);
    if (result < 0) log_setup(3, "Capture start failed: hr=%08x", hresult(result));
  }
  state.warm_up = 0;
  state.capture_moved = state.play_moved = false;
  state.controlled = false;
  state.cancelled_up_to = sound_ring_bytes;
  state.device_delay_started = false;
  state.initialised.store(true, std::memory_order_release);
}

int sound_playback_init(const platform_guid& playback_guid, uint32_t flags) {
  IDirectSound8* device = nullptr;
  int32_t result = DirectSoundCreate8(playback_guid, &device);
  if (result < 0) {
    log_setup(3, "DirectSoundCreate8 failed: hr=%08x", hresult(result));
    return 0;
  }
  result = SetCooperativeLevel(device);
  if (result < 0) {
    log_setup(3, "SetCooperativeLevel failed: hr=%08x", hresult(result));
    delete device;
    return 0;
  }
  IDirectSoundBuffer8* buffer = nullptr;
  result = CreateSoundBuffer(device, flags, &buffer);
  if (result < 0) {
    log_setup(3, "CreateSoundBuffer failed: hr=%08x", hresult(result));
    delete device;
    return 0;
  }
  state.playback_device = device;
  state.playback_buffer = buffer;
  log_setup(0, "DirectSound playback initialised");
  return 1;
}

int DSinit(const platform_guid& capture_guid, const platform_guid& playback_guid,
           uint32_t playback_flags) {
  const DSCEFFECTDESC effects[2] = {
      {48, kDSCFX_LOCSOFTWARE, platform_audio_effect::echo_cancellation},
      {48, kDSCFX_LOCSOFTWARE, platform_audio_effect::noise_suppression}};
  int32_t result = 0;
  for (size_t attempt = 0; attempt < std::size(kAttempts); ++attempt) {
    if (attempt == 0 && !state.echo_wish) continue;
    const duplex_attempt& row = kAttempts[attempt];
    const uint32_t flags =
        row.clear_control_frequency ? playback_flags & ~kDSBCAPS_CTRLFREQUENCY : playback_flags;
    result = DirectSoundFullDuplexCreate8(capture_guid, playback_guid, row.capture_flags,
                                          row.capture_flags ? effects : nullptr,
                                          row.capture_flags ? 2 : 0, flags,
                                          &state.capture_buffer, &state.playback_buffer,
                                          &state.duplex_canceller);
    if (result >= 0) {
      state.full_duplex = true;
      log_setup(0, row.success_line);
      set_status(row.status);
      break;
    }
    as_logv(0, 3, row.failure_line, std::array{custom_make_arg(hresult(result))});
    if (attempt + 1 == std::size(kAttempts)) {
      log_setup(3, "DSinit: DirectSound failed!");
      for (const result_name& known : kResultNames)
        if (known.code == result) log_setup(3, known.name);
    }
  }
  if (!state.capture_buffer) {
    log_setup(3, "Failed to open capture device! HRESULT=%08x", hresult(result));
    return 1;
  }
  // For the log only: what the capture path holds.
  const auto aec = hresult(GetObjectInPath(state.capture_buffer, state.duplex_canceller,
                                           platform_audio_effect::echo_cancellation));
  const auto ns = hresult(GetObjectInPath(state.capture_buffer, state.duplex_canceller,
                                          platform_audio_effect::noise_suppression));
  const uint32_t control_unavailable = hresult(platform_audio_ring_error_no_effects);
  const uint32_t invalid_argument = hresult(platform_audio_ring_error_argument);
  const uint32_t not_found = hresult(platform_audio_ring_error_not_found);
  log_setup(0, "DSinit: GetObjectInpath (AEC) hr=%x (%x %x %x %x)", aec, 0u, control_unavailable,
            invalid_argument, not_found);
  log_setup(0, "DSinit: GetObjectInpath (NS) hr=%x (%x %x %x %x)", ns, 0u, control_unavailable,
            invalid_argument, not_found);
  uint32_t fx_status[2] = {0, 0};
  const auto fx = hresult(GetFXStatus(state.capture_buffer, state.duplex_canceller, fx_status));
  log_setup(0, "DSinit: GetFXStatus hr=%x %x %x (%x, %x %x)", fx, fx_status[0], fx_status[1],
            invalid_argument, 16u, 32u);
  return 1;
}

void StartBuffers(int restore_attempts) {
  sound_log("StartBuffer");
  IDirectSoundBuffer8* buffer = state.playback_buffer;
  if (!buffer) {
    sound_log("Got to end of StartBuffers ok");
    return;
  }
  uint32_t status = 0;
  int32_t result = platform_audio_ring_status(buffer, &status);
  if (result < 0) sound_log("GetStatus ERR %x", hresult(result));
  if ((status & platform_audio_ring_lost) != 0) {
    // A bounded number of tries: a device that stays away must not hold up the caller.
    for (int attempt = 0; attempt < restore_attempts; ++attempt) {
      result = platform_audio_ring_restore(buffer);
      if (result >= 0) break;
      if (attempt + 1 < restore_attempts) wait_real_ms(10);
    }
    if (result < 0) return;
  }
  uint8_t* area = nullptr;
  if (platform_audio_ring_lock(buffer, 0, sound_ring_bytes, &area) < 0) {
    sound_log("Lock");
    return;
  }
  std::memset(area, 0, sound_ring_bytes);
  static_cast<void>(platform_audio_ring_unlock(buffer));
  result = platform_audio_ring_start(buffer);
  if (result < 0) sound_log("Play ERR %x", hresult(result));
  sound_log("Got to end of StartBuffers ok");
}

void sound_set_echo_cancellation_wish(bool wish) {
  state.echo_wish = wish;
}

void sound_deinit() {
  platform_lock_guard guard(state.init_mutex);
  sound_log("dsound deinit");
  state.initialised.store(false, std::memory_order_release);
  release_all();
  CoUninitialize();
  state.init_done.store(false);
  sound_log("dsound deinit complete");
}

// --- Per tick ---

int sound_capture_read(uint32_t read_position, uint32_t* capture_cursor) {
  if (state.voice) {
    auto* samples = reinterpret_cast<int16_t*>(state.capture_block);
    constexpr int32_t kSamples = kBlock / 2;
    int32_t got = voice_capture_read(state.voice, samples, kSamples);
    got = std::clamp(got, 0, kSamples);
    // What did not come is silence, not the previous tick's tail.
    std::memset(samples + got, 0, static_cast<size_t>(kSamples - got) * 2);
    state.shortfall_samples += static_cast<uint64_t>(kSamples - got);
    return 1;
  }
  if (!read_capture_ring(read_position, state.capture_block, capture_cursor)) {
    sound_log("MIC lock failed");
    return 0;
  }
  return 1;
}

int sound_playback_write(uint32_t write_position, uint32_t* play_cursor) {
  if (!state.playback_ready) std::memset(state.playback_block, 0, sound_block_bytes);
  state.playback_ready = false;
  IDirectSoundBuffer8* buffer = state.playback_buffer;
  uint32_t status = 0;
  int32_t result = platform_audio_ring_status(buffer, &status);
  if (result < 0) {
    sound_log("GETSTATUS failed!!");
    return 0;
  }
  if ((status & platform_audio_ring_lost) != 0) {
    const uint64_t now = platform_clock_ms();
    if (!state.lost_logged || now - state.lost_logged_ms >= kLostLogMs) {
      sound_log("Buffer lost");
      state.lost_logged = true;
      state.lost_logged_ms = now;
    }
    StartBuffers(1);  // one try a tick: the next tick tries again
    return 0;
  }
  uint8_t* area = nullptr;
  if (platform_audio_ring_lock(buffer, write_position, sound_block_bytes, &area) < 0) {
    sound_log("SPEAKER lock failed");
    return 0;
  }
  uint32_t cursor = 0;
  result = platform_audio_ring_cursor(buffer, &cursor);
  std::memcpy(area, state.playback_block, sound_block_bytes);
  static_cast<void>(platform_audio_ring_unlock(buffer));
  if (result < 0) {
    sound_log("SPEAKER lock failed");
    return 0;
  }
  *play_cursor = cursor;
  return 1;
}

int32_t sound_measure_jitter(int32_t tick_count, int32_t* jitter, uint32_t* previous_cursor,
                              uint32_t cursor) {
  if (tick_count == 0) {
    *previous_cursor = cursor;
    return 0;
  }
  const int32_t advance =
      (static_cast<int32_t>(cursor) - static_cast<int32_t>(*previous_cursor) + kRing) % kRing;
  *previous_cursor = cursor;
  const int32_t deviation = std::abs(advance - kBlock);
  if (deviation > *jitter + kBlock) sound_log("jitter spike: %dms", deviation / kBytesPerMs);
  *jitter = (deviation + 63 * *jitter + 32) / 64;
  return deviation;
}

void sound_capture_delay_control(const char* name, int32_t tick_count, int32_t deviation,
                                  int32_t bound, int32_t* skip_counter, uint32_t* position,
                                  uint32_t cursor) {
  delay_control({true}, name, tick_count, deviation, bound, skip_counter, position, cursor);
}

void sound_playback_delay_control(const char* name, int32_t tick_count, int32_t deviation,
                                   int32_t bound, int32_t* skip_counter, uint32_t* position,
                                   uint32_t cursor) {
  delay_control({false}, name, tick_count, deviation, bound, skip_counter, position, cursor);
}

// --- Tests ---

sound_view sound_view_for_tests() {
  sound_view view{};
  view.read_position = state.read_position;
  view.write_position = state.write_position;
  view.previous_cursor = state.previous_cursor;
  view.capture_cursor = state.capture_cursor;
  view.play_cursor = state.play_cursor;
  view.jitter = state.jitter;
  view.tick_count = state.tick_count;
  view.warm_up = state.warm_up;
  view.mic_skip = state.mic_skip;
  view.spk_skip = state.spk_skip;
  view.echo_cancellation_wish = state.echo_wish;
  view.capture_shortfall_samples = state.shortfall_samples;
  std::memcpy(view.status, state.status, sizeof view.status);
  view.echo_cancelling = state.controlled && capture_canceller() != nullptr;
  view.echo_canceller_open = capture_canceller() != nullptr;
  view.echo_delay_ms = state.echo_delay_ms;
  return view;
}

void sound_reset_for_tests() {
  {
    platform_lock_guard guard(state.init_mutex);
    state.initialised.store(false);
    release_all();
    state.init_done.store(false);
  }
  state.playback_ready = false;
  std::memset(state.capture_block, 0, sizeof state.capture_block);
  std::memset(state.playback_block, 0, sizeof state.playback_block);
  state.read_position = state.write_position = state.previous_cursor = 0;
  state.capture_cursor = state.play_cursor = 0;
  state.jitter = sound_jitter_start;
  state.mic_skip = state.spk_skip = state.tick_count = state.warm_up = 0;
  state.status[0] = '\0';
  state.echo_wish = true;
  state.shortfall_samples = 0;
  state.lost_logged = false;
  state.capture_moved = state.play_moved = state.controlled = false;
  state.start_capture_cursor = state.start_play_cursor = 0;
  state.cancelled_up_to = sound_ring_bytes;
  state.far_end_queued = state.far_end_held = 0;
  state.device_delay_smoothed = 0;
  state.device_delay_started = false;
  state.echo_delay_ms = 0;
  state.echo_fault = sound_echo_fault{};
}

void sound_set_echo_fault_for_tests(const sound_echo_fault& fault) {
  state.echo_fault = fault;
}
