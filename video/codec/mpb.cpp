// video/codec/mpb.cpp: the multi-picture buffer (see mpb.h).
#include "video/codec/mpb.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "media/base/os.h"
#include "media/base/vs_mem.h"
#include "video/vutil/vs_surface.h"
#include "video/vutil/surface.h"

namespace {

// Keeps a small set of pictures in slots, each tagged with an id, and reuses the slots as new
// pictures arrive. A request for a new picture picks a slot with find_oldest and lets fill_slot
// take over or replace the picture there; a lookup goes through find_id, which compares ids only
// in the bits of the mask. The current id steers replacement, because distance is measured from
// it, so it has to be set before a slot is chosen. Separately, each slot counts its age, and
// age_out frees pictures that were not renewed. The instance counter below is shared by the
// buffers of the process and only serves their owner names.
std::atomic<uint32_t> instances{0};

// Has to exceed any distance find_oldest can compute, so that empty slots win; a 10-bit mask gives
// at most 1023.
constexpr int32_t kEmptyAge = 9999;
constexpr int kInstanceModulo = 1000;

bool holds_id(const mpb_slot& slot) { return slot.id != mpb_empty_id; }

void empty_slot(mpb_slot* slot) {
  if (slot->picture) vs_free(slot->picture);
  slot->picture = nullptr;
  slot->id = mpb_empty_id;
  slot->age = 0;
}

// The last slot holding `id` in the bits of the mask, or -1.
int find_id(const mpb* b, int32_t id) {
  int found = -1;
  for (int i = 0; i < b->slot_count; ++i) {
    const mpb_slot& s = b->slots[i];
    // The holds_id test cannot be dropped: the low bits of mpb_empty_id are 1, so an empty slot
    // would otherwise match id 1. With mask 0xff, ids 0x105 and 0x05 count as equal.
    if (holds_id(s) && ((s.id ^ id) & b->id_mask) == 0) found = i;
  }
  return found;
}

// Empty slots first (the last one), then the picture furthest behind the current id; slots
// holding `keep` are passed over. -1 when no slot is left.
int find_oldest(const mpb* b, const surface* keep) {
  int chosen = -1;
  int32_t oldest = -1;
  for (int i = 0; i < b->slot_count; ++i) {
    const mpb_slot& s = b->slots[i];
    // Without the null test, a null keep would equal the null picture of every empty slot and pass
    // over the free ones.
    if (keep && s.picture == keep) continue;
    int32_t age = kEmptyAge;
    if (holds_id(s)) {
      // With mask 0xff and current id 5, id 3 gives 3 and id 250 wraps to 12. An id one ahead (6)
      // gives 0, like the current one, while two ahead (7) wraps to 255 and looks oldest.
      age = ((s.id ^ b->current_id) & b->id_mask) == 0
                ? 0
                : (b->current_id - s.id + 1) & b->id_mask;
    }
    // A tie goes to the later slot, and the start value of -1 lets a slot at distance 0 be chosen
    // when nothing older exists.
    if (age >= oldest) {
      oldest = age;
      chosen = i;
    }
  }
  return chosen;
}

// Counts calls, not id distance: a slot filled at age 0 survives six further calls and is freed by
// the seventh. Lookups do not reset the age.
void age_out(mpb* b) {
  for (int i = 0; i < b->slot_count; ++i) {
    mpb_slot* s = &b->slots[i];
    if (!holds_id(*s)) continue;
    if (++s->age > mpb_max_age) empty_slot(s);
  }
}

// A new picture in a free or oldest slot; black when `clear`.
surface* fill_slot(mpb* b, int32_t width, int32_t height, int32_t id, const surface* keep,
                   bool clear) {
  // The chosen slot may still hold a picture, so a pointer a caller borrowed earlier can now show
  // new content or be freed.
  const int index = find_oldest(b, keep);
  if (index < 0) {
    os_errorf("Multi-picture buffer : No space for empty frame\n");
    return nullptr;
  }
  mpb_slot* s = &b->slots[index];
  // A picture of the same size is taken over rather than freed and allocated again: a fresh
  // block of picture size comes back as newly mapped pages, and touching them costs every
  // frame as much as coding a large share of it. Its content is as undefined as a new one's.
  if (s->picture && s->picture->width == width && s->picture->height == height) {
    s->id = id;
    s->age = 0;
    if (clear) surface_clear(s->picture);
    return s->picture;
  }
  // Emptying first frees the old picture before the new one is allocated, and leaves a proper
  // empty slot if that allocation fails. It also zeroes the age, which is why only the id is set
  // below.
  empty_slot(s);
  s->picture = vs_surface_create(width, height, b->owner);
  if (s->picture) {
    s->id = id;
    if (clear) surface_clear(s->picture);
  }
  return s->picture;
}

void make_current(mpb* b, int32_t id) {
  b->previous_id = b->current_id;
  b->current_id = id;
}

}  // namespace

// Width and height do not affect the size, since pictures are allocated separately. Rounding goes
// up: 100 bytes become 128.
void mpb_memreq(int32_t, int32_t, int32_t slots, size_t* size, size_t* external) {
  const size_t bytes = sizeof(mpb) + static_cast<size_t>(slots < 0 ? 0 : slots + 1) * sizeof(mpb_slot);
  if (size) *size = (bytes + 31) & ~size_t{31};
  if (external) *external = 0;
}

mpb* mpb_create(int32_t width, int32_t height, int32_t slots, int32_t id_mask, void* memory,
                void* external, const char* name) {
  if (reinterpret_cast<uintptr_t>(memory) & 7) {
    os_errorf("mpb create : intmem not aligned (%x)\n", memory);
  }
  if (reinterpret_cast<uintptr_t>(external) & 7) {
    os_errorf("mpb create : extmem not aligned (%x)\n", external);
  }
  auto* b = static_cast<mpb*>(memory);
  std::memset(b, 0, sizeof(mpb));
  b->width = width;
  b->height = height;
  b->requested_slots = slots < 0 ? 0 : slots;
  b->slot_count = b->requested_slots + 1;
  b->id_mask = id_mask;
  // An absolute pointer into the same block, so the buffer cannot be moved by copying its bytes.
  b->slots = reinterpret_cast<mpb_slot*>(b + 1);
  for (int i = 0; i < b->slot_count; ++i) {
    b->slots[i].picture = nullptr;
    b->slots[i].id = mpb_empty_id;
    b->slots[i].age = 0;
  }
  b->current_id = -1;
  b->previous_id = -1;
  // fetch_add returns the old value, hence the added 1: the first buffer is 001 and the thousandth
  // is 000.
  const uint32_t number = (instances.fetch_add(1) + 1) % kInstanceModulo;
  // Three digits, a space, 27 characters and the terminator fill the 32 bytes of owner exactly.
  std::snprintf(b->owner, sizeof b->owner, "%03u %.27s", number, name ? name : "");
  return b;
}

mpb* mpb_create_noname(int32_t width, int32_t height, int32_t slots, int32_t id_mask,
                       void* memory, void* external) {
  return mpb_create(width, height, slots, id_mask, memory, external, "noname");
}

// Every borrowed picture pointer is invalid afterwards; the mask, the slot count and the owner
// name stay, so the buffer can be used again at once.
void mpb_reset(mpb* buffer) {
  for (int i = 0; i < buffer->slot_count; ++i) empty_slot(&buffer->slots[i]);
  buffer->current_id = -1;
  buffer->previous_id = -1;
}

// Stored ids are not rewritten; they are compared under the new mask from the next call on.
void mpb_set_id_mask(mpb* buffer, int32_t mask) { buffer->id_mask = mask; }

int32_t mpb_current_id(const mpb* buffer) { return buffer->current_id; }

int32_t mpb_get_id(const mpb* buffer, int previous) {
  return previous ? buffer->previous_id : buffer->current_id;
}

surface* mpb_new_picture(mpb* buffer, int32_t width, int32_t height, int32_t id) {
  return mpb_new_picture_keep(buffer, width, height, id, nullptr);
}

surface* mpb_new_picture_keep(mpb* buffer, int32_t width, int32_t height, int32_t id,
                              const surface* keep) {
  // Ageing comes first so that slots it empties are available to fill_slot, and the id becomes
  // current before distances are measured from it. The id stays current even when no picture can
  // be delivered.
  age_out(buffer);
  make_current(buffer, id);
  return fill_slot(buffer, width, height, id, keep, false);
}

surface* mpb_new_picture_set(mpb* buffer, int32_t width, int32_t height, int32_t id,
                             int make_current_id, const surface* keep) {
  // Without make_current_id, the slot to replace is judged by its distance from the id that was
  // current before.
  if (make_current_id) make_current(buffer, id);
  return fill_slot(buffer, width, height, id, keep, false);
}

surface* mpb_lookup(const mpb* buffer, int32_t width, int32_t height, int32_t id) {
  const int index = find_id(buffer, id);
  if (index < 0) return nullptr;
  surface* picture = buffer->slots[index].picture;
  if (!picture || picture->width != width || picture->height != height) return nullptr;
  return picture;
}

surface* mpb_get_or_create(mpb* buffer, int32_t width, int32_t height, int32_t id) {
  // The id is stored masked here, unlike in the mpb_new_picture calls. The current id is left
  // alone.
  const int32_t wanted = id & buffer->id_mask;
  const int index = find_id(buffer, wanted);
  if (index < 0) return fill_slot(buffer, width, height, wanted, nullptr, true);
  mpb_slot* s = &buffer->slots[index];
  if (!s->picture) return nullptr;
  if (s->picture->width == width && s->picture->height == height) return s->picture;
  // empty_slot wipes both values; restoring them keeps the replacement picture under the same id
  // and at the same point of its ageing. If the allocation fails, the old picture is gone and the
  // slot stays empty.
  const int32_t kept_id = s->id;
  const int32_t kept_age = s->age;
  empty_slot(s);
  s->picture = vs_surface_create(width, height, buffer->owner);
  if (!s->picture) return nullptr;
  s->id = kept_id;
  s->age = kept_age;
  surface_clear(s->picture);
  return s->picture;
}

void mpb_release_picture(mpb* buffer, const surface* picture) {
  // A null picture would match the first empty slot.
  if (!picture) return;
  for (int i = 0; i < buffer->slot_count; ++i) {
    if (buffer->slots[i].picture == picture) {
      empty_slot(&buffer->slots[i]);
      return;
    }
  }
}

int mpb_fix_repeated_id(mpb* buffer, int32_t id) {
  const int index = find_id(buffer, id);
  if (index < 0) return 0;
  const int32_t mask = buffer->id_mask;
  if (((id ^ buffer->current_id) & mask) == 0) {
    // The predecessor is looked up before the current slot is renumbered, as both would then hold
    // the same id. With mask 0xff and id 5 current, the slot of 4 becomes 3, the slot of 5 becomes
    // 4 and the current id becomes 4; a following mpb_new_picture with 5 then sees 4 as previous.
    const int before = find_id(buffer, (buffer->current_id - 1) & mask);
    if (before >= 0 && before != index) buffer->slots[before].id = id - 2;
    buffer->current_id = (buffer->current_id - 1) & mask;
    buffer->previous_id = (id - 1) & mask;
    buffer->slots[index].id = id - 1;
  } else {
    empty_slot(&buffer->slots[index]);
  }
  return 1;
}
