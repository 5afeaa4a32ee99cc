// Buffer pool: an fsb of external buffers and a small table of working slots.
#include "media/base/buffer_pool.h"

#include <atomic>
#include <cstring>

#include "media/base/fsb.h"
#include "media/base/os.h"

static_assert(sizeof(buffer_pool) == 40);
static_assert(sizeof(buffer_pool_slot) == 16);

namespace {

// Shared by every pool of the process: consecutive selections in different pools still
// spread over the slots. Atomic only so that pools on different threads do not race on it.
std::atomic<uint32_t> rotating_index{0};

constexpr buffer_pool_slot empty_slot = {nullptr, buffer_pool_slot_state::free, false};

constexpr size_t round_up(size_t value, size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

size_t slot_table_bytes(uint32_t slots) {
  return round_up(slots, 4) * sizeof(buffer_pool_slot);
}

[[noreturn]] void fatal(buffer_pool_fatal code) {
  os_exitf("Buffer pool fatal error 0x%x", static_cast<uint32_t>(code));
}

class pool_guard {
 public:
  explicit pool_guard(buffer_pool* pool) : mutex_(pool->mutex) { os_mutex_lock(mutex_); }
  ~pool_guard() { os_mutex_unlock(mutex_); }
  pool_guard(const pool_guard&) = delete;
  pool_guard& operator=(const pool_guard&) = delete;

 private:
  os_mutex* mutex_;
};

unsigned char* slot_address(const buffer_pool* pool, uint32_t index) {
  return pool->slot_data + size_t{index} * pool->slot_size;
}

// The slot holding `key`, or -1.
int find_key(const buffer_pool* pool, const void* key) {
  for (uint32_t i = 0; i < pool->slot_count; ++i)
    if (pool->slots[i].state != buffer_pool_slot_state::free && pool->slots[i].key == key)
      return static_cast<int>(i);
  return -1;
}

// Advances the shared index and visits every slot once from there: the last free slot seen
// wins, else the last cached one (clean, so it is dropped without a write-back). -1: none.
int select_slot(const buffer_pool* pool) {
  uint32_t start = rotating_index.load(std::memory_order_relaxed) + 1;
  if (start >= pool->slot_count) start = 0;
  rotating_index.store(start, std::memory_order_relaxed);
  int last_free = -1;
  int last_cached = -1;
  for (uint32_t visited = 0; visited < pool->slot_count; ++visited) {
    uint32_t i = (start + visited) % pool->slot_count;
    if (pool->slots[i].state == buffer_pool_slot_state::free) last_free = static_cast<int>(i);
    if (pool->slots[i].state == buffer_pool_slot_state::cached) last_cached = static_cast<int>(i);
  }
  return last_free >= 0 ? last_free : last_cached;
}

void copy_words(void* destination, const void* source, uint32_t bytes) {
  std::memcpy(destination, source, bytes / 4 * 4);
  os_hook_barrier(destination, bytes);
}

// The slot index of a working-slot address, or -1 when it lies outside the slots.
int slot_index(const buffer_pool* pool, const void* slot) {
  uintptr_t offset =
      reinterpret_cast<uintptr_t>(slot) - reinterpret_cast<uintptr_t>(pool->slot_data);
  uintptr_t index = offset / pool->slot_size;  // unsigned: below the base is far outside
  return index < pool->slot_count ? static_cast<int>(index) : -1;
}

enum class load { no, yes };

// Acquire and copy-in: the key's slot when it is cached, else a newly selected one.
void* take_slot(buffer_pool* pool, void* key, load contents, buffer_pool_fatal not_cached,
                buffer_pool_fatal no_slot) {
  pool_guard guard(pool);
  int index = find_key(pool, key);
  if (index >= 0) {
    if (pool->slots[index].state != buffer_pool_slot_state::cached) fatal(not_cached);
    pool->slots[index].state = buffer_pool_slot_state::in_use;  // clean: still the key's bytes
    return slot_address(pool, index);
  }
  index = select_slot(pool);
  if (index < 0) fatal(no_slot);
  pool->slots[index] = {key, buffer_pool_slot_state::in_use, contents == load::yes};
  if (contents == load::yes) copy_words(slot_address(pool, index), key, pool->slot_size);
  return slot_address(pool, index);
}

}  // namespace

void buffer_pool_memreq(uint32_t buffer_size, uint32_t buffers, uint32_t slots,
                        size_t* internal_bytes, size_t* external_bytes) {
  auto slot_size = static_cast<uint32_t>(round_up(buffer_size, 8));
  size_t fsb_header = 0;
  fsb_memreq(slot_size, buffers, &fsb_header, external_bytes);
  *internal_bytes =
      sizeof(buffer_pool) + slot_table_bytes(slots) + fsb_header + size_t{slot_size} * slots;
}

buffer_pool* buffer_pool_create(uint32_t buffer_size, uint32_t buffers, uint32_t slots,
                                void* internal_memory, void* external_memory, bool with_mutex) {
  if (buffer_size == 0 || buffer_size > buffer_pool_buffer_bytes_max || slots == 0 ||
      slots > UINT16_MAX)
    os_exitf("buffer pool create error (size=%d slots=%d)", buffer_size, slots);
  auto slot_size = static_cast<uint32_t>(round_up(buffer_size, 8));
  auto* pool = static_cast<buffer_pool*>(internal_memory);
  auto* slot_table = reinterpret_cast<buffer_pool_slot*>(pool + 1);
  auto* fsb_header = reinterpret_cast<unsigned char*>(slot_table) + slot_table_bytes(slots);
  size_t fsb_header_bytes = 0;
  size_t unused = 0;
  fsb_memreq(slot_size, buffers, &fsb_header_bytes, &unused);
  // The buffers' fsb is locked even in a pool without a mutex of its own.
  pool->buffers = fsb_create(slot_size, buffers, fsb_header, external_memory, true);
  pool->mutex = nullptr;
  pool->slot_size = static_cast<uint16_t>(slot_size);
  pool->slot_count = static_cast<uint16_t>(slots);
  pool->slots = slot_table;
  pool->slot_data = fsb_header + fsb_header_bytes;
  for (uint32_t i = 0; i < slots; ++i) pool->slots[i] = empty_slot;
  if (with_mutex) {
    pool->mutex = os_mutex_create("buffer pool");
    if (!pool->mutex) os_exitf("buffer pool create error (no memory for its mutex)");
  }
  return pool;
}

void buffer_pool_destroy(buffer_pool* pool) {
  if (!pool) return;
  fsb_destroy(pool->buffers);
  os_mutex_destroy(pool->mutex);
  pool->mutex = nullptr;
}

void* buffer_pool_alloc(buffer_pool* pool) {
  pool_guard guard(pool);
  return fsb_alloc(pool->buffers);
}

void* buffer_pool_alloc_copy(buffer_pool* pool, const void* source) {
  pool_guard guard(pool);
  void* key = fsb_alloc(pool->buffers);
  if (key && source) std::memcpy(key, source, pool->slot_size);
  return key;
}

// A cached copy of a returned buffer is forgotten: the buffer's next owner may write it
// directly (buffer_pool_alloc_copy does), and the slot would no longer be clean.
void buffer_pool_free(buffer_pool* pool, void* key) {
  pool_guard guard(pool);
  int index = find_key(pool, key);
  if (index >= 0 && pool->slots[index].state == buffer_pool_slot_state::cached)
    pool->slots[index] = empty_slot;
  fsb_free(pool->buffers, key);
}

void* buffer_pool_acquire(buffer_pool* pool, void* key) {
  return take_slot(pool, key, load::no, buffer_pool_acquire_not_cached,
                   buffer_pool_acquire_no_slot);
}

void* buffer_pool_copy_in(buffer_pool* pool, void* key) {
  return take_slot(pool, key, load::yes, buffer_pool_not_in_use, buffer_pool_copy_in_no_slot);
}

void buffer_pool_prefetch(buffer_pool* pool, void* key) {
  pool_guard guard(pool);
  if (find_key(pool, key) >= 0) return;
  int index = select_slot(pool);
  if (index < 0) return;
  pool->slots[index] = {key, buffer_pool_slot_state::cached, true};
  copy_words(slot_address(pool, index), key, pool->slot_size);
}

void buffer_pool_release(buffer_pool* pool, void* slot) {
  pool_guard guard(pool);
  int index = slot_index(pool, slot);
  if (index < 0) fatal(buffer_pool_release_outside);
  buffer_pool_slot& entry = pool->slots[index];
  if (entry.state != buffer_pool_slot_state::in_use) fatal(buffer_pool_release_not_in_use);
  copy_words(entry.key, slot_address(pool, index), pool->slot_size);
  entry.state = buffer_pool_slot_state::cached;
  entry.holds_key_contents = true;
}

void buffer_pool_unlock_buffer(buffer_pool* pool, void* slot) {
  pool_guard guard(pool);
  int index = slot_index(pool, slot);
  if (index < 0) fatal(buffer_pool_unlock_outside);
  buffer_pool_slot& entry = pool->slots[index];
  if (entry.state != buffer_pool_slot_state::in_use) fatal(buffer_pool_not_in_use);
  // A cached slot must equal its key: one never loaded holds another buffer's bytes.
  if (entry.holds_key_contents)
    entry.state = buffer_pool_slot_state::cached;
  else
    entry = empty_slot;
}

void buffer_pool_discard(buffer_pool* pool, void* slot) {
  pool_guard guard(pool);
  int index = slot_index(pool, slot);
  if (index < 0) fatal(buffer_pool_unlock_outside);
  if (pool->slots[index].state != buffer_pool_slot_state::in_use) fatal(buffer_pool_not_in_use);
  pool->slots[index] = empty_slot;
}
