// The audio sample store (slots, writes, raw sample files) and the sample player.
#include "media/engine/as_samples.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "media/base/as_heap.h"
#include "media/base/as_object.h"
#include "media/engine/astream.h"
#include "media/base/media_event.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/tick_buffer.h"

namespace {

// Guarded by sample_mutex, except that players read them (see the header).
as_sample_slot slots[as_sample_slots];
os_mutex* sample_mutex = nullptr;

constexpr uint32_t kLoadChunkSamples = 1024;

class sample_lock {
 public:
  sample_lock() { os_mutex_lock(sample_mutex); }
  ~sample_lock() { os_mutex_unlock(sample_mutex); }
  sample_lock(const sample_lock&) = delete;
  sample_lock& operator=(const sample_lock&) = delete;
};

bool compressed(uint32_t flags) {
  return (flags & as_sample_flag_compressed) != 0;
}

// The buffer a slot of `length` needs; 0 when no size holds it. In 64 bits: twice a 32-bit
// length does not fit in 32.
uint32_t buffer_bytes(uint32_t length, uint32_t flags) {
  uint64_t need = compressed(flags) ? uint64_t{length} : uint64_t{length} * 2;
  if (need <= as_sample_buffer_small) return as_sample_buffer_small;
  if (need <= as_sample_buffer_large) return as_sample_buffer_large;
  return 0;
}

bool index_in_range(uint32_t index, custom_format_for<uint32_t, uint32_t> failure) {
  if (index < as_sample_slots) return true;
  as_log(0, 3, failure, index, as_sample_slots);
  as_report_error(0, media_event_sample_slot_range);
  return false;
}

// With sample_mutex held.
int set_slot_locked(uint32_t index, uint32_t length, uint32_t flags) {
  as_sample_slot& slot = slots[index];
  uint32_t size = buffer_bytes(length, flags);
  if (compressed(flags))
    as_log(0, 0xbeef, "sample %2u: compressed; %u bytes long; alloc %u -> %u bytes", index, length,
           slot.allocated_bytes, size);
  else
    as_log(0, 0xbeef, "sample %2u: uncompressed; %u samples long; alloc %u -> %u bytes", index,
           length, slot.allocated_bytes, size);
  mmgr_fxns* table = as_heap_allocator();
  if (slot.data && slot.allocated_bytes == size) {
    std::memset(slot.data, 0, size);
    os_hook_sync(slot.data, size);
  } else {
    if (slot.data) table->free(slot.data);
    slot.data = nullptr;
    slot.allocated_bytes = 0;
    if (size) {
      slot.data = static_cast<uint8_t*>(table->alloc(size));
      if (slot.data) std::memset(slot.data, 0, size);
    }
  }
  if (!slot.data && !(flags & as_sample_flag_silent)) {
    as_log(0, 3, "samples (set_slot_size): failed to allocate memory for sample %u", index);
    as_report_error(0, media_event_sample_memory);
    slot.valid = 0;
    slot.allocated_bytes = 0;
    slot.length = 0;
    slot.flags = 0;
    return 0;
  }
  slot.allocated_bytes = slot.data ? size : 0;
  slot.length = length;
  slot.flags = flags;
  slot.valid = 1;
  return 1;
}

// The slot has reached its end: a looping player starts again, another stops.
void slot_end(as_sample_player* player) {
  if (player->loop) {
    player->position = 0;
    return;
  }
  player->active = 0;
  player->slot = nullptr;
}

// Fills `out` (160 samples, or null when no record was free) from an uncompressed slot;
// true at the slot's end.
bool next_samples(as_sample_player* player, int16_t* out) {
  const as_sample_slot* slot = player->slot;
  uint32_t remaining = slot->length - std::min(player->position, slot->length);
  uint32_t count = std::min(remaining, as_sample_tick_samples);
  if (out) {
    std::memcpy(out, slot->data + size_t{player->position} * 2, size_t{count} * 2);
    std::memset(out + count, 0, size_t{as_sample_tick_samples - count} * 2);
  }
  player->position += count;
  return player->position >= slot->length;
}

// The same for a compressed slot: 80 codewords decoded into 160 samples.
bool next_codewords(as_sample_player* player, int16_t* out) {
  const as_sample_slot* slot = player->slot;
  if (player->position >= slot->length) {
    // Nothing left to decode: the record must not carry what it held before.
    if (out) std::memset(out, 0, tick_buffer_bytes);
    return true;
  }
  // Bytes past the length read as zero, without reading past the slot's buffer.
  uint32_t count = std::min(slot->length - player->position, as_sample_tick_codewords);
  int16_t codewords[as_sample_tick_codewords] = {};
  for (uint32_t i = 0; i < count; ++i) codewords[i] = slot->data[player->position + i];
  int16_t scratch[as_sample_tick_samples];
  // Decoded also when no record was free, so that the decoder state stays continuous.
  (void)g722_decode(codewords, out ? out : scratch, 1, as_sample_tick_codewords, &player->decoder);
  player->position += as_sample_tick_codewords;
  return player->position >= slot->length;
}

}  // namespace

void as_samples_init() {
  if (!sample_mutex) sample_mutex = os_mutex_create("as_sample_mutex");
  if (!sample_mutex) os_exitf("astream cannot create mutex %s\n", "as_sample_mutex");
  sample_lock lock;
  for (as_sample_slot& slot : slots) slot = {};
}

int as_samples_set_slot(uint32_t index, uint32_t length, uint32_t flags) {
  if (!index_in_range(index, "samples (set_slot_size): slot index %u out of range 0 to %u"))
    return 0;
  sample_lock lock;
  return set_slot_locked(index, length, flags);
}

int as_samples_write(uint32_t index, uint32_t offset, uint32_t count, const void* source) {
  as_note_samples_written();
  if (index >= as_sample_slots) return 0;
  sample_lock lock;
  const as_sample_slot& slot = slots[index];
  if (slot.flags & as_sample_flag_silent) return 1;
  if (!slot.data || offset >= slot.length || uint64_t{offset} + count > slot.length) return 0;
  // Exactly the caller's bytes: the range check above keeps them inside the slot's buffer.
  size_t unit = compressed(slot.flags) ? 1 : 2;
  std::memcpy(slot.data + offset * unit, source, count * unit);
  return 1;
}

int as_samples_load_auto(uint32_t index, const char* path) {
  if (!index_in_range(index, "samples (load_auto): slot index %u out of range 0 to %u")) return 0;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    as_log(0, 3, "samples (load_auto): cannot open file '%s'", path);
    as_report_error(0, media_event_sample_file);
    return 0;
  }
  long end = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
  uint64_t size = end > 0 ? static_cast<uint64_t>(end) : 0;
  if (size < 2) {
    as_log(0, 3, "samples (load_auto): file '%s' appears empty", path);
    as_report_error(0, media_event_sample_file);
    std::fclose(file);
    return 0;
  }
  std::rewind(file);
  // A length no buffer holds fails the set below; keep it a length that still does not fit.
  auto samples = static_cast<uint32_t>(std::min<uint64_t>(size / 2, UINT32_MAX));
  as_log(
      0, 0, "samples (load_auto): file has %u samples (approx %ukb)", samples,
      static_cast<uint32_t>(std::min<uint64_t>(((size & ~uint64_t{1}) + 512) >> 10, UINT32_MAX)));
  int set = 0;
  {
    sample_lock lock;
    set = set_slot_locked(index, samples, 0);
  }
  if (!set) {
    as_log(0, 3, "samples (load_auto): set slot failed");
    as_report_error(0, media_event_sample_file);
    std::fclose(file);
    return 0;
  }
  int16_t chunk[kLoadChunkSamples];
  for (uint32_t offset = 0; offset < samples; offset += kLoadChunkSamples) {
    uint32_t wanted = std::min(samples - offset, kLoadChunkSamples);
    auto got = static_cast<uint32_t>(std::fread(chunk, 2, wanted, file));
    if (got == 0) break;  // the file shrank under us: the rest stays silent
    (void)as_samples_write(index, offset, got, chunk);
  }
  std::fclose(file);
  return 0;
}

int as_samples_clear(uint32_t index) {
  if (!index_in_range(index, "samples (clear): slot index %u out of range 0 to %u")) return 0;
  sample_lock lock;
  slots[index].valid = 0;
  slots[index].length = 0;
  return 1;
}

const as_sample_slot* as_samples_slot(uint32_t index) {
  return index < as_sample_slots ? &slots[index] : nullptr;
}

void as_samples_player_reset(as_sample_player* player) {
  player->position = 0;
  player->slot = nullptr;
  player->play_flags = 0;
  player->play_value = 0;
  player->loop = 0;
  player->active = 0;
}

void as_samples_play(as_sample_player* player, uint32_t index, uint32_t play_flags,
                     uint32_t play_value) {
  if (index >= as_sample_slots) {
    as_samples_player_reset(player);
    as_log(player->owner ? player->owner->id : 0, 3,
           "sample (play): slot index %u out of range 0 to %u", index, as_sample_slots);
    return;
  }
  player->active = 1;
  player->play_flags = play_flags;
  player->play_value = play_value;
  player->position = 0;
  player->loop = (play_flags & as_sample_play_loop) ? 1 : 0;
  player->slot = &slots[index];
  g722_decoder_reset(&player->decoder);
}

tick_record* as_samples_next_tick(as_sample_player* player, bool* done) {
  *done = false;
  const as_sample_slot* slot = player->slot;
  if (!player->active || !slot || !slot->valid || (slot->flags & as_sample_flag_silent))
    return nullptr;
  tick_record* tick = tick_buffer_get_free();
  int16_t* out = nullptr;
  if (tick) {
    tick_buffer_map_data(tick);
    out = tick_buffer_get_data(tick, 0);
  }
  bool end = compressed(slot->flags) ? next_codewords(player, out) : next_samples(player, out);
  if (end) {
    *done = true;
    slot_end(player);
  }
  return tick;
}

void as_samples_reset_for_tests() {
  if (!sample_mutex) return;
  {
    sample_lock lock;
    for (as_sample_slot& slot : slots) {
      if (slot.data) as_heap_allocator()->free(slot.data);
      slot = {};
    }
  }
  os_mutex_destroy(sample_mutex);
  sample_mutex = nullptr;
}
