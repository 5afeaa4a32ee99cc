// media/base/buffer_pool.h: buffers of one size in external memory, worked on through a few
// internal working slots. A caller names a buffer by its external address (the key) and gets
// a working slot holding its contents (copy-in) or about to be overwritten (acquire); release
// writes the slot back, unlock leaves the buffer as it was. The pool models a processor whose
// fast internal memory holds only a few buffers at once; the audio tick buffers use it.
// Threads: with a mutex ("buffer pool") any thread; without one the caller serialises (the
// tick buffers' pool is used by the audio engine thread alone). The buffers' fsb always has
// its own "fsb_mutex".
// Ownership: the record, the slot table, the fsb header and the working slots live in the
// caller's internal memory, the buffers in its external memory. The engine never destroys a
// pool; buffer_pool_destroy removes the mutexes for owners that do.
// Misuse ends the process: "Buffer pool fatal error 0x<code>" with the codes below.
#pragma once
#include <cstddef>
#include <cstdint>

struct fsb;
struct os_mutex;

enum class buffer_pool_slot_state : uint32_t {
  free = 1,    // holds no key
  in_use = 2,  // acquired by a caller
  cached = 4,  // holds an unchanged or written-back copy of its key: clean, reusable
};

struct buffer_pool_slot {
  void* key;  // the external buffer whose contents the slot holds; null when free
  buffer_pool_slot_state state;
  // The slot's bytes are its key's: loaded, written back, or found cached. An acquired slot
  // starts without it (it holds whatever it held before), and unlocking such a slot frees
  // it, since caching it would hand the stale bytes out as the key's on the next copy-in.
  bool holds_key_contents;
};

// At the start of the internal memory; the slot table, the buffers' fsb header and the
// working slots follow it in that order.
struct buffer_pool {
  fsb* buffers;
  os_mutex* mutex;
  uint16_t slot_size;  // the buffer size rounded up to 8
  uint16_t slot_count;
  buffer_pool_slot* slots;
  unsigned char* slot_data;  // working slot 0
};

// Codes of "Buffer pool fatal error 0x%x".
enum buffer_pool_fatal : uint32_t {
  buffer_pool_copy_in_no_slot = 1,
  buffer_pool_acquire_not_cached = 2,
  buffer_pool_acquire_no_slot = 3,
  buffer_pool_release_outside = 4,
  buffer_pool_release_not_in_use = 5,
  buffer_pool_unlock_outside = 6,
  buffer_pool_not_in_use = 7,  // copy-in of a key in a slot not cached; unlock or discard
};

// The largest buffer whose rounded size fits the 16-bit slot size.
constexpr uint32_t buffer_pool_buffer_bytes_max = 65528;

void buffer_pool_memreq(uint32_t buffer_size, uint32_t buffers, uint32_t slots,
                        size_t* internal_bytes, size_t* external_bytes);

// Internal memory aligned for pointers. A buffer size of 0 or above
// buffer_pool_buffer_bytes_max, or a slot count of 0 or above 65535, ends the process.
buffer_pool* buffer_pool_create(uint32_t buffer_size, uint32_t buffers, uint32_t slots,
                                void* internal_memory, void* external_memory, bool with_mutex);

// Destroys the pool's and its buffers' mutexes; the memory stays the caller's. Null is
// ignored.
void buffer_pool_destroy(buffer_pool* pool);

// A free buffer (a key) or null when none is left.
[[nodiscard]] void* buffer_pool_alloc(buffer_pool* pool);
// A free buffer filled with slot-size bytes from `source` (left as it is for a null source).
[[nodiscard]] void* buffer_pool_alloc_copy(buffer_pool* pool, const void* source);
void buffer_pool_free(buffer_pool* pool, void* key);

// A working slot for `key` without loading it (its contents are about to be written whole).
void* buffer_pool_acquire(buffer_pool* pool, void* key);
// A working slot holding `key`'s contents (loaded only when the key was in no slot).
void* buffer_pool_copy_in(buffer_pool* pool, void* key);
// Loads `key` into a slot left cached; nothing when it is in one or no slot is available.
void buffer_pool_prefetch(buffer_pool* pool, void* key);
// Writes the slot back to its key and leaves it cached.
void buffer_pool_release(buffer_pool* pool, void* slot);
// Leaves the slot cached without writing back (its contents were only read); a slot that
// never held its key's contents (acquired, neither loaded nor released) is freed instead.
void buffer_pool_unlock_buffer(buffer_pool* pool, void* slot);
// Frees the slot and forgets its key.
void buffer_pool_discard(buffer_pool* pool, void* slot);
