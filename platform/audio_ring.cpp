// Looping rings over the chosen backend, and the virtual card's rings: cursors moved by the
// platform clock, capture filled from the card's source, playback drained into its sink.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/audio_ring_internal.h"
#include "platform/clock.h"
#include "platform/settings.h"

namespace {

// A ring's size must be a multiple of this, and the scratch buffers below hold this much, 160
// samples at a time.
constexpr uint32_t kBlockBytes = 2 * platform_audio_period_frames;  // 320
// A whole, even number, so a cursor driven by elapsed milliseconds lands on a sample boundary.
constexpr uint64_t kBytesPerMs = 2 * platform_audio_rate_hz / 1000;  // 32
// The recorder sink's cap, 9,600,000 samples. What arrives beyond it is counted as dropped, not
// stored.
constexpr size_t kRecorderSamplesMax = size_t{600} * platform_audio_rate_hz;  // ten minutes

// The virtual card is returned after the switch, so a value outside the listed kinds also ends
// there.
const platform_audio_ring_backend* chosen_backend() {
  switch (platform_audio_chosen_backend()) {
    case platform_audio_backend_kind::alsa:
      return platform_audio_ring_alsa_backend();
    case platform_audio_backend_kind::pulse:
      return platform_audio_ring_pulse_backend();
    case platform_audio_backend_kind::virtual_card:
      break;
  }
  return platform_audio_ring_virtual_backend();
}

// Resolves the GUID first, then searches the direction's list for the resolved device. `*entry` is
// written only on success, so a device that resolves but is not listed counts as not found.
bool find_entry(const platform_guid& guid, platform_audio_direction direction,
                platform_audio_entry* entry) {
  platform_guid device{};
  if (!platform_audio_resolve(guid, direction, &device)) return false;
  for (const platform_audio_entry& listed : platform_audio_list(direction)) {
    if (listed.guid == device) {
      *entry = listed;
      return true;
    }
  }
  return false;
}

int32_t make_ring(const platform_audio_ring_backend* backend, const platform_guid& guid,
                  platform_audio_direction direction, uint32_t bytes, uint32_t flags,
                  platform_audio_ring** out) {
  // With 320-byte periods 640 passes and 500 is refused. Refusing 0 also matters to virtual_sync,
  // which takes totals modulo the ring's size.
  if (bytes == 0 || bytes % kBlockBytes != 0) return platform_audio_ring_error_argument;
  auto* ring = new (std::nothrow) platform_audio_ring;
  if (!ring) return platform_audio_ring_error_memory;
  ring->backend = backend;
  ring->direction = direction;
  ring->flags = flags;
  ring->effects = (flags & platform_audio_ring_capture_effects) != 0;
  if (!find_entry(guid, direction, &ring->entry)) {
    delete ring;
    return platform_audio_ring_error_no_driver;
  }
  // Zero bytes are silence in 16-bit PCM. Staging is as large as the ring, so a lock of the whole
  // ring fits. Both are sized before the backend's open sees the ring.
  ring->memory.assign(bytes, 0);
  ring->staging.assign(bytes, 0);
  // When open fails the ring is deleted without a call to close, so an open has to free whatever
  // it allocated before it returns an error.
  int32_t result = backend->open(ring);
  if (result < 0) {
    delete ring;
    return result;
  }
  *out = ring;
  return 0;
}

// --- The virtual card's ring state ---

struct wav_writer {
  FILE* file = nullptr;
  uint32_t data_bytes = 0;
};

// Shared by all virtual rings and guarded by rings_mutex. The sink is copied into a device when
// its ring opens, while faults, shifts and delays are read afresh on later calls.
struct virtual_rings {
  platform_audio_virtual_sink sink = platform_audio_virtual_sink::none;
  std::string sink_path;
  bool sink_set = false;  // else TB_SPEAKER_WAV decides
  std::vector<int16_t> recorded;
  uint64_t recorded_dropped = 0;
  platform_audio_virtual_faults faults;
  uint32_t duplex_count = 0;
  uint64_t restores = 0;
  int64_t shift[2] = {0, 0};  // bytes, by direction
  uint32_t device_delay[2] = {0, 0};  // bytes the devices say they hold, by direction
};

platform_mutex rings_mutex;
virtual_rings rings_state;

// One virtual ring's device: its clock, the high-water mark of moved data and its sink.
struct virtual_device {
  uint64_t start_ms = 0;
  int64_t base_total = 0;   // bytes at the start (kept across stop and start)
  // The direction's shift when the ring started. Subtracting it means that only shifts made after
  // the start move this ring's cursor.
  int64_t shift_base = 0;
  // The total reported while the ring is stopped, and the base from which the next start goes on.
  int64_t frozen_total = 0;
  // Counts without wrapping; modulo the ring's size it gives the place in memory where the next
  // byte goes or comes from.
  int64_t moved = 0;        // bytes moved to or from the device so far
  platform_audio_virtual_sink sink = platform_audio_virtual_sink::none;
  std::string sink_path;
  wav_writer wav;
};

int direction_index(platform_audio_direction direction) {
  return direction == platform_audio_direction::capture ? 0 : 1;
}

int64_t shift_now(platform_audio_direction direction) {
  platform_lock_guard guard(rings_mutex);
  return rings_state.shift[direction_index(direction)];
}

uint32_t device_delay_now(platform_audio_direction direction) {
  platform_lock_guard guard(rings_mutex);
  return rings_state.device_delay[direction_index(direction)];
}

// Bytes the cursor has passed in all, not wrapped. A ring started at 1000 ms with a base of 640
// stands at 640 + 20 * 32 = 1280 at 1020 ms, and a shift of -100 since the start makes that 1180.
// The floor at 0 keeps a large backward shift from giving a negative cursor. It takes rings_mutex
// through shift_now, so the caller must not hold that lock.
int64_t virtual_total(platform_audio_ring* ring, virtual_device* device) {
  if (!ring->playing.load()) return device->frozen_total;
  const int64_t elapsed = static_cast<int64_t>((platform_clock_ms() - device->start_ms) * kBytesPerMs);
  int64_t total = device->base_total + elapsed + shift_now(ring->direction) - device->shift_base;
  return std::max<int64_t>(total, 0);
}

// Low byte first whatever the host's order: 16000, or 0x3E80, becomes 80 3E 00 00.
void write_le32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A WAV head of PCM 16 kHz mono 16-bit with `data_bytes` of samples.
void wav_head(uint8_t head[44], uint32_t data_bytes) {
  // The literal contains zero bytes, hence memcpy with an explicit length. It covers the RIFF and
  // WAVE tags, a format chunk of 16 bytes, format 1 (PCM) and one channel.
  std::memcpy(head, "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0", 24);
  // The RIFF size counts everything after its own first 8 bytes: 44 - 8 = 36 of head plus the
  // samples, so 320 bytes of data give 356.
  write_le32(head + 4, 36 + data_bytes);
  write_le32(head + 24, platform_audio_rate_hz);
  write_le32(head + 28, 2 * platform_audio_rate_hz);
  head[32] = 2;
  head[33] = 0;
  head[34] = 16;
  head[35] = 0;
  std::memcpy(head + 36, "data", 4);
  write_le32(head + 40, data_bytes);
}

// An existing file is truncated. If it cannot be opened, `file` stays null and wav_append does
// nothing, so the ring plays on without a recording.
void wav_open(wav_writer* wav, const std::string& path) {
  wav->file = std::fopen(path.c_str(), "wb");
  wav->data_bytes = 0;
  if (!wav->file) return;
  uint8_t head[44];
  wav_head(head, 0);
  std::fwrite(head, 1, sizeof head, wav->file);
  // Out at once, as every append's head is: until the first block the file is an empty WAV,
  // not an empty file.
  std::fflush(wav->file);
}

// Appends and keeps the head's sizes true, so that the file reads whole at any moment.
void wav_append(wav_writer* wav, const uint8_t* bytes, size_t count) {
  if (!wav->file || count == 0) return;
  std::fwrite(bytes, 1, count, wav->file);
  wav->data_bytes += static_cast<uint32_t>(count);
  uint8_t head[44];
  wav_head(head, wav->data_bytes);
  // The head is rewritten in place, then the position goes back to the end. Without that second
  // seek the next append would overwrite the first samples.
  std::fseek(wav->file, 0, SEEK_SET);
  std::fwrite(head, 1, sizeof head, wav->file);
  std::fseek(wav->file, 0, SEEK_END);
  std::fflush(wav->file);
}

void wav_close(wav_writer* wav) {
  if (wav->file) std::fclose(wav->file);
  wav->file = nullptr;
}

void sink_bytes(virtual_device* device, const uint8_t* bytes, size_t count) {
  switch (device->sink) {
    case platform_audio_virtual_sink::none:
      return;
    case platform_audio_virtual_sink::wav_file:
      wav_append(&device->wav, bytes, count);
      return;
    case platform_audio_virtual_sink::recorder: {
      platform_lock_guard guard(rings_mutex);
      // Samples are put together low byte first, so 34 12 becomes 0x1234, and the cast turns FF FF
      // into -1. An odd last byte is ignored.
      for (size_t i = 0; i + 1 < count; i += 2) {
        if (rings_state.recorded.size() >= kRecorderSamplesMax) {
          // The loop goes on counting once the recorder is full, so the counter tells how many
          // samples are missing. What is kept is the beginning, not the latest part.
          ++rings_state.recorded_dropped;
          continue;
        }
        rings_state.recorded.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
      }
      return;
    }
    case platform_audio_virtual_sink::microphone: {  // the card's speaker source hears it
      // The bytes pass through a real int16_t buffer, at most 160 samples per call, rather than
      // being read in place as samples.
      int16_t samples[kBlockBytes / 2];
      for (size_t done = 0; done + 1 < count;) {
        size_t take = std::min<size_t>((count - done) / 2, std::size(samples));
        std::memcpy(samples, bytes + done, take * 2);
        platform_audio_virtual_speaker_play(samples, take);
        done += take * 2;
      }
      return;
    }
  }
}

// Moves what the cursor went past since the last sync: capture takes the source's samples
// into the ring, playback hands the ring's bytes to the sink. More than a ring's worth at once
// overruns: capture drops the oldest samples, playback plays the ring round again.
void virtual_sync(platform_audio_ring* ring) {
  auto* device = static_cast<virtual_device*>(ring->device);
  const int64_t total = virtual_total(ring, device);
  const auto size = static_cast<int64_t>(ring->memory.size());
  // The cursor is stored even when no data moves. In a ring of 640 bytes a total of 1500 gives
  // 1500 - 2 * 640 = 220.
  ring->cursor.store(static_cast<uint32_t>(total % size));
  ring->device_delay.store(device_delay_now(ring->direction));
  // After a backward shift the total can lie below what has already moved. Nothing is taken back;
  // data moves again once the total passes the old mark.
  if (total <= device->moved) return;
  int64_t pending = total - device->moved;
  // With a ring of 640 bytes and 1000 pending, the oldest 360 bytes, 180 samples, are taken from
  // the source and thrown away. `moved` advances by the same 360, so the remaining 640 land at the
  // right offsets.
  if (ring->direction == platform_audio_direction::capture && pending > size) {
    int16_t discard[kBlockBytes / 2];
    for (int64_t left = (pending - size) / 2; left > 0;) {
      auto take = static_cast<size_t>(std::min<int64_t>(left, std::size(discard)));
      platform_audio_virtual_take(discard, take);
      left -= static_cast<int64_t>(take);
    }
    device->moved += pending - size;
    pending = size;
  }
  // Each pass stops at the ring's end, so a move that wraps takes several. With a size of 640,
  // `moved` at 600 and 100 pending, the first piece is 40 bytes at 600 and the second 60 bytes at
  // 0.
  while (pending > 0) {
    const auto at = static_cast<size_t>(device->moved % size);
    const auto piece = static_cast<size_t>(std::min<int64_t>(pending, size - static_cast<int64_t>(at)));
    uint8_t* bytes = ring->memory.data() + at;
    if (ring->direction == platform_audio_direction::capture) {
      int16_t samples[kBlockBytes / 2];
      for (size_t done = 0; done < piece;) {
        size_t take = std::min<size_t>((piece - done) / 2, std::size(samples));
        // Less than a whole sample left would make `take` zero and the loop endless.
        if (take == 0) break;
        platform_audio_virtual_take(samples, take);
        std::memcpy(bytes + done, samples, take * 2);
        done += take * 2;
      }
    } else {
      sink_bytes(device, bytes, piece);
    }
    device->moved += static_cast<int64_t>(piece);
    pending -= static_cast<int64_t>(piece);
  }
}

// Probes the device before allocating, so a failed probe leaves nothing to free. A playback ring
// copies the sink now, and a later change of sink reaches only rings opened after it. A capture
// ring keeps the sink `none`.
int32_t virtual_open(platform_audio_ring* ring) {
  if (platform_audio_probe(ring->entry.guid, ring->direction) < 0)
    return platform_audio_ring_error_no_driver;
  auto* device = new (std::nothrow) virtual_device;
  if (!device) return platform_audio_ring_error_memory;
  if (ring->direction == platform_audio_direction::playback) {
    platform_lock_guard guard(rings_mutex);
    device->sink = rings_state.sink;
    device->sink_path = rings_state.sink_path;
    if (!rings_state.sink_set) {
      std::string path;
      if (platform_settings_text(platform_setting::speaker_wav, &path) && !path.empty()) {
        device->sink = platform_audio_virtual_sink::wav_file;
        device->sink_path = path;
      }
    }
  }
  ring->device = device;
  return 0;
}

int32_t virtual_start(platform_audio_ring* ring) {
  auto* device = static_cast<virtual_device*>(ring->device);
  // Starting a running ring succeeds and changes nothing; resetting the clock base here would make
  // its cursor jump.
  if (ring->playing.load()) return 0;
  // The file stays open across a stop, so a restarted ring goes on appending to the same WAV
  // instead of truncating it.
  if (device->sink == platform_audio_virtual_sink::wav_file && !device->wav.file)
    wav_open(&device->wav, device->sink_path);
  device->start_ms = platform_clock_ms();
  device->base_total = device->frozen_total;
  device->shift_base = shift_now(ring->direction);
  ring->playing.store(true);
  return 0;
}

// Takes one from a fault counter; true when the call is to fail.
bool spend(uint32_t* counter) {
  // Zero means no fault. UINT32_MAX is not counted down, so it fails each call until the faults
  // are set anew; a count of 2 fails the next two calls.
  if (*counter == 0) return false;
  if (*counter != UINT32_MAX) --*counter;
  return true;
}

// The order matters: the data is moved and the total frozen while `playing` is still set, because
// virtual_total returns the old frozen_total once it is clear. If the clock ticks between the two
// steps, the next sync moves the difference.
void virtual_stop(platform_audio_ring* ring) {
  auto* device = static_cast<virtual_device*>(ring->device);
  virtual_sync(ring);
  device->frozen_total = virtual_total(ring, device);
  ring->playing.store(false);
}

int32_t virtual_status_fault(platform_audio_ring* ring) {
  bool lose = false;
  {
    platform_lock_guard guard(rings_mutex);
    if (spend(&rings_state.faults.status_failures)) return platform_audio_ring_error_failed;
    // The tests before spend keep a capture ring, or one already lost, from using up a loss. A
    // status failure returns earlier and leaves the loss counter alone too.
    lose = ring->direction == platform_audio_direction::playback && !ring->lost.load() &&
           spend(&rings_state.faults.lose_playback);
  }
  // Done after the guard's block ends, since virtual_stop takes rings_mutex again through
  // virtual_sync and virtual_total.
  if (lose) {
    virtual_stop(ring);
    ring->lost.store(true);
  }
  return 0;
}

int32_t virtual_lock_fault(platform_audio_ring*) {
  platform_lock_guard guard(rings_mutex);
  return spend(&rings_state.faults.lock_failures) ? platform_audio_ring_error_failed : 0;
}

// Counts attempts, including those made to fail. Success only clears `lost`: the ring stays
// stopped at its frozen position until it is started again.
int32_t virtual_restore(platform_audio_ring* ring) {
  platform_lock_guard guard(rings_mutex);
  ++rings_state.restores;
  if (spend(&rings_state.faults.restore_failures)) return platform_audio_ring_error_lost;
  ring->lost.store(false);
  return 0;
}

void virtual_close(platform_audio_ring* ring) {
  auto* device = static_cast<virtual_device*>(ring->device);
  if (!device) return;
  // A last sync hands the sink what played since the previous one, and has to come before the WAV
  // is closed.
  if (ring->playing.load()) virtual_sync(ring);
  wav_close(&device->wav);
  delete device;
  ring->device = nullptr;
}

int32_t virtual_duplex_check(uint32_t capture_flags) {
  platform_lock_guard guard(rings_mutex);
  const uint32_t attempt = rings_state.duplex_count++;
  // Bit n of the mask fails attempt n since the faults were set, so binary 101 fails the first and
  // third creations. The test against 32 keeps the shift within the mask's width. Effects are
  // looked at only when the attempt's bit is clear.
  if (attempt < 32 && (rings_state.faults.duplex_failing >> attempt & 1) != 0)
    return rings_state.faults.duplex_code;
  if ((capture_flags & platform_audio_ring_capture_effects) != 0 &&
      !rings_state.faults.effects_offered)
    return platform_audio_ring_error_no_effects;
  return 0;
}

// Filled by position, so the order must match the fields of platform_audio_ring_backend; several
// share a signature and could be swapped without a compile error.
constexpr platform_audio_ring_backend kVirtualRing{
    virtual_open,    virtual_start, virtual_sync,  virtual_status_fault, virtual_lock_fault,
    virtual_restore, virtual_close, virtual_duplex_check};

}  // namespace

const platform_audio_ring_backend* platform_audio_ring_virtual_backend() {
  return &kVirtualRing;
}

// --- The ring API ---

int32_t platform_audio_ring_create_playback(const platform_guid& device, uint32_t bytes,
                                            uint32_t flags, platform_audio_ring** out) {
  // The effects flag is cleared because effects belong to capture rings.
  return make_ring(chosen_backend(), device, platform_audio_direction::playback, bytes,
                   flags & ~platform_audio_ring_capture_effects, out);
}

int32_t platform_audio_ring_create_duplex(const platform_guid& capture_device,
                                          uint32_t capture_bytes, uint32_t capture_flags,
                                          const platform_guid& playback_device,
                                          uint32_t playback_bytes, uint32_t playback_flags,
                                          platform_audio_ring** capture_out,
                                          platform_audio_ring** playback_out) {
  // Looked up once, so both rings use the same backend. The check runs before either device opens
  // and needs no clean-up when it refuses.
  const platform_audio_ring_backend* backend = chosen_backend();
  int32_t result = backend->duplex_check(capture_flags);
  if (result < 0) return result;
  platform_audio_ring* capture = nullptr;
  platform_audio_ring* playback = nullptr;
  result = make_ring(backend, capture_device, platform_audio_direction::capture, capture_bytes,
                     capture_flags & platform_audio_ring_capture_effects, &capture);
  if (result < 0) return result;
  result = make_ring(backend, playback_device, platform_audio_direction::playback, playback_bytes,
                     playback_flags & ~platform_audio_ring_capture_effects, &playback);
  // Both or neither: the capture ring already open is released, and the caller's pointers are
  // written only once both rings exist.
  if (result < 0) {
    platform_audio_ring_release(&capture);
    return result;
  }
  *capture_out = capture;
  *playback_out = playback;
  return 0;
}

int32_t platform_audio_ring_start(platform_audio_ring* ring) {
  platform_lock_guard guard(ring->mutex);
  // A lost ring has to be restored before it can start.
  if (ring->lost.load()) return platform_audio_ring_error_lost;
  return ring->backend->start(ring);
}

int32_t platform_audio_ring_cursor(platform_audio_ring* ring, uint32_t* cursor) {
  platform_lock_guard guard(ring->mutex);
  if (ring->lost.load()) return platform_audio_ring_error_lost;
  ring->backend->sync(ring);
  *cursor = ring->cursor.load();
  return 0;
}

// Takes no lock and does not sync: it reads atomics, so the value is the one the backend last
// stored.
int32_t platform_audio_ring_device_delay(platform_audio_ring* ring, uint32_t* bytes) {
  if (ring->lost.load()) return platform_audio_ring_error_lost;
  *bytes = ring->device_delay.load();
  return 0;
}

int32_t platform_audio_ring_lock(platform_audio_ring* ring, uint32_t offset, uint32_t bytes,
                                 uint8_t** area) {
  platform_lock_guard guard(ring->mutex);
  // One lock at a time, and the range may not run past the ring's end. Comparing `bytes` with the
  // space left avoids the 32-bit wrap that offset + bytes could have. In a ring of 640, offset 600
  // allows at most 40 bytes.
  if (ring->locked_bytes != 0 || bytes == 0 || offset > ring->memory.size() ||
      bytes > ring->memory.size() - offset)
    return platform_audio_ring_error_argument;
  if (ring->lost.load()) return platform_audio_ring_error_lost;
  int32_t fault = ring->backend->lock_fault(ring);
  if (fault < 0) return fault;
  // Synced before the copy, so a capture caller gets the newest samples. The caller then works on
  // staging without holding the mutex, while the backend goes on using the ring's memory. The area
  // starts at staging's first byte whatever the offset.
  ring->backend->sync(ring);
  std::memcpy(ring->staging.data(), ring->memory.data() + offset, bytes);
  ring->locked_offset = offset;
  ring->locked_bytes = bytes;
  *area = ring->staging.data();
  return 0;
}

int32_t platform_audio_ring_unlock(platform_audio_ring* ring) {
  platform_lock_guard guard(ring->mutex);
  if (ring->locked_bytes == 0) return platform_audio_ring_error_argument;
  // Only playback copies staging back; whatever a caller writes into a capture area is dropped.
  if (ring->direction == platform_audio_direction::playback) {
    ring->backend->sync(ring);  // what played up to now played the old bytes
    std::memcpy(ring->memory.data() + ring->locked_offset, ring->staging.data(),
                ring->locked_bytes);
  }
  ring->locked_bytes = 0;
  return 0;
}

int32_t platform_audio_ring_status(platform_audio_ring* ring, uint32_t* status) {
  platform_lock_guard guard(ring->mutex);
  // Asked first because it may mark the ring lost, which the flags below must already show. If it
  // fails, `*status` is not written.
  int32_t fault = ring->backend->status_fault(ring);
  if (fault < 0) return fault;
  if (!ring->lost.load()) ring->backend->sync(ring);
  *status = (ring->playing.load() ? platform_audio_ring_playing : 0) |
            (ring->lost.load() ? platform_audio_ring_lost : 0);
  return 0;
}

int32_t platform_audio_ring_restore(platform_audio_ring* ring) {
  platform_lock_guard guard(ring->mutex);
  // A ring that is not lost succeeds here without reaching the backend, so it neither counts as a
  // restore nor uses up a restore fault.
  if (!ring->lost.load()) return 0;
  return ring->backend->restore(ring);
}

// The effect asked for is not looked at: a capture ring created with the effects flag answers yes
// to each, and one without it to none.
int32_t platform_audio_ring_effect(platform_audio_ring* ring, platform_audio_effect) {
  if (ring->direction != platform_audio_direction::capture)
    return platform_audio_ring_error_argument;
  return ring->effects ? 0 : platform_audio_ring_error_not_found;
}

int32_t platform_audio_ring_effect_status(platform_audio_ring* ring, uint32_t status[2]) {
  if (platform_audio_ring_effect(ring, platform_audio_effect::echo_cancellation) < 0)
    return platform_audio_ring_error_not_found;
  status[0] = 2;  // present, in software
  status[1] = 2;
  return 0;
}

void platform_audio_ring_release(platform_audio_ring** ring) {
  // Null is accepted and the caller's pointer is cleared at the end, so a second release through
  // the same pointer does nothing.
  if (!ring || !*ring) return;
  {
    // The inner block lets the guard unlock before the delete, as the mutex is part of the ring
    // being destroyed. No other thread may still be using the ring.
    platform_lock_guard guard((*ring)->mutex);
    (*ring)->backend->close(*ring);
  }
  delete *ring;
  *ring = nullptr;
}

// --- The virtual card's controls ---

void platform_audio_virtual_set_sink(platform_audio_virtual_sink sink, const std::string& path) {
  {
    platform_lock_guard guard(rings_mutex);
    rings_state.sink = sink;
    rings_state.sink_path = path;
    // From here on the TB_SPEAKER_WAV setting is ignored, even if the sink chosen is `none`, until
    // the rings are reset.
    rings_state.sink_set = true;
  }
  if (sink == platform_audio_virtual_sink::microphone) platform_audio_virtual_use_speaker_source();
}

// Returns a copy of the samples from index `from` on, and nothing when `from` is at or past the
// end. A caller can therefore poll with the count it already has.
std::vector<int16_t> platform_audio_virtual_recorded(size_t from) {
  platform_lock_guard guard(rings_mutex);
  const std::vector<int16_t>& recorded = rings_state.recorded;
  if (from >= recorded.size()) return {};
  return std::vector<int16_t>(recorded.begin() + static_cast<ptrdiff_t>(from), recorded.end());
}

uint64_t platform_audio_virtual_recorded_dropped() {
  platform_lock_guard guard(rings_mutex);
  return rings_state.recorded_dropped;
}

void platform_audio_virtual_set_faults(const platform_audio_virtual_faults& faults) {
  platform_lock_guard guard(rings_mutex);
  rings_state.faults = faults;
  // Restarts the attempt numbering, so bit 0 of the new mask applies to the next duplex creation.
  rings_state.duplex_count = 0;
}

uint64_t platform_audio_virtual_restores() {
  platform_lock_guard guard(rings_mutex);
  return rings_state.restores;
}

uint32_t platform_audio_virtual_device_delay(platform_audio_direction direction) {
  return device_delay_now(direction);
}

// An open ring of this direction picks the value up at its next sync.
void platform_audio_virtual_set_device_delay(platform_audio_direction direction, uint32_t bytes) {
  platform_lock_guard guard(rings_mutex);
  rings_state.device_delay[direction_index(direction)] = bytes;
}

void platform_audio_virtual_shift_cursor(platform_audio_direction direction, int32_t bytes) {
  platform_lock_guard guard(rings_mutex);
  // Shifts add up. Clearing the low bit rounds down to an even count, so 5 becomes 4 and -5
  // becomes -6.
  rings_state.shift[direction_index(direction)] += bytes & ~1;  // whole samples
}

// Also clears the recorded samples and the counters. Rings already open keep the sink they copied
// when they opened.
void platform_audio_virtual_rings_reset() {
  platform_lock_guard guard(rings_mutex);
  rings_state = virtual_rings{};
}
