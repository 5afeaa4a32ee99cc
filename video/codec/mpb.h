// video/codec/mpb.h: the multi-picture buffer of the video codecs: a few slots, each holding
// one picture under a picture id (normally its temporal reference). The codecs take a new
// picture per id, look references up by id and release pictures; a picture not renewed is
// freed once more than six new pictures have been taken after it.
// Ids are compared in the bits of the id mask (0xff or 0x3ff for 8- or 10-bit references).
// Threads: a buffer belongs to its codec instance and is used on one thread.
// Ownership: the header and slots live in the caller's memory (mpb_memreq's size); the
// pictures belong to the buffer from allocation until release, ageing or reset; callers
// borrow them.
#pragma once
#include <cstddef>
#include <cstdint>

struct surface;

constexpr int32_t mpb_empty_id = -65535;
constexpr int32_t mpb_max_age = 6;
constexpr int mpb_name_chars = 27;  // a longer creator name is cut

struct mpb_slot {
  surface* picture;  // null when empty
  int32_t id;        // mpb_empty_id when empty
  int32_t age;       // new pictures taken since the slot was filled
};

struct mpb {
  int32_t width;
  int32_t height;
  int32_t requested_slots;
  int32_t slot_count;  // requested + 1
  int32_t id_mask;
  mpb_slot* slots;  // follow the header
  int32_t current_id;   // -1 when none
  int32_t previous_id;  // -1 when none
  // "NNN name": the buffer's instance number modulo 1000, then the creator's name; every
  // picture the buffer allocates is created under it.
  char owner[4 + mpb_name_chars + 1];
};

// Bytes of caller memory for the header and slots + 1 slot records (rounded up to 32); no
// external memory.
void mpb_memreq(int32_t width, int32_t height, int32_t slots, size_t* size, size_t* external);
// Lays the buffer out over `memory` (mpb_memreq's size). Memory not 8-aligned is reported
// through os_errorf and creation goes on.
mpb* mpb_create(int32_t width, int32_t height, int32_t slots, int32_t id_mask, void* memory,
                void* external, const char* name);
mpb* mpb_create_noname(int32_t width, int32_t height, int32_t slots, int32_t id_mask,
                       void* memory, void* external);
// Releases every picture; current and previous id -1.
void mpb_reset(mpb* buffer);
void mpb_set_id_mask(mpb* buffer, int32_t mask);
int32_t mpb_current_id(const mpb* buffer);
// The previous id with `previous` set, else the current id.
int32_t mpb_get_id(const mpb* buffer, int previous);
// Ages the slots, makes `id` current (the old current becomes previous), replaces the empty or
// oldest slot with a new picture. Null when the allocation fails or no slot can be taken
// (reported: "Multi-picture buffer : No space for empty frame").
[[nodiscard]] surface* mpb_new_picture(mpb* buffer, int32_t width, int32_t height, int32_t id);
// The same, never replacing the slot that holds `keep`.
[[nodiscard]] surface* mpb_new_picture_keep(mpb* buffer, int32_t width, int32_t height,
                                            int32_t id, const surface* keep);
// As mpb_new_picture_keep without ageing; `id` becomes current only with `make_current`.
[[nodiscard]] surface* mpb_new_picture_set(mpb* buffer, int32_t width, int32_t height, int32_t id,
                                           int make_current, const surface* keep);
// The picture stored under `id` when its size matches, else null.
[[nodiscard]] surface* mpb_lookup(const mpb* buffer, int32_t width, int32_t height, int32_t id);
// The picture under `id`, replaced by a new one when its size differs, or a new one in a free
// or oldest slot; new pictures are black. Null when an allocation fails or no slot is free.
[[nodiscard]] surface* mpb_get_or_create(mpb* buffer, int32_t width, int32_t height, int32_t id);
// Frees the picture and empties its slot; unknown pictures are ignored.
void mpb_release_picture(mpb* buffer, const surface* picture);
// An id already stored: the current picture is renumbered one step back (its predecessor two)
// so that a new picture may take the id; any other holder of the id is released. 0 when the
// id is not stored, else 1.
int mpb_fix_repeated_id(mpb* buffer, int32_t id);
