// Engine allocators: guarded, instrumented and critical blocks over the memory manager.
#include "media/base/vs_mem.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "media/base/alg.h"
#include "media/base/cpu.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/vs_log.h"
#include "media/base/vs_object.h"

namespace {

// Puts several kinds of block on one replaceable allocator table. Each allocation and each free
// looks the table up afresh, so a block must go back while the table that supplied it is still
// current. Guarded and instrumented blocks hand out a pointer inside the real block, and their
// free functions step back by the same distance, so the two kinds must not be mixed. Picture code
// has its own table pointer, which starts out on the same default table.
std::atomic<mmgr_fxns*> current_allocator{nullptr};
std::atomic<mmgr_fxns*> picture_allocator{nullptr};
std::once_flag init_done;

// Covers the 16-byte header and 16 spare bytes after the payload: a request for 100 takes 132, and
// the caller gets bytes 16 to 115.
constexpr size_t kInstrumentedExtraBytes = 32;

struct instrumented_header {
  uint32_t magic;
  uint32_t size;
  vs_object* owner;
};
static_assert(sizeof(instrumented_header) == 16);

void init_once() {
  mmgr_fxns* table = get_default_mmgr();
  current_allocator.store(table);
  ALG_init(table);
  media_set_allocator(table);
}

void* take_record(size_t size, const char* failure) {
  void* record = vs_mem_allocator()->crit_alloc(size);
  // The failure text must hold exactly one %d, for the size. The memset below relies on this call
  // not returning.
  if (!record) os_exitf(custom_runtime_format{failure}, static_cast<int32_t>(size));
  std::memset(record, 0, size);
  return record;
}

}  // namespace

void vs_mem_init() {
  std::call_once(init_done, init_once);
}

void vs_mem_ensure_default() {
  get_default_mmgr();
}

mmgr_fxns* vs_mem_allocator() {
  mmgr_fxns* table = current_allocator.load();
  if (table) return table;
  vs_mem_init();
  table = current_allocator.load();
  // Set back to none by a test after vs_mem_init ran: the default table again.
  return table ? table : get_default_mmgr();
}

void vs_mem_set_allocator(mmgr_fxns* table) {
  // A table stored before the first vs_mem_init is replaced by the default when that call runs.
  current_allocator.store(table);
}

void media_set_allocator(mmgr_fxns* table) {
  cpu_detect_features();
  picture_allocator.store(table ? table : get_default_mmgr());
}

mmgr_fxns* media_allocator() {
  mmgr_fxns* table = picture_allocator.load();
  return table ? table : get_default_mmgr();
}

void* vs_guarded_malloc(size_t size) {
  // Without this check a huge size would wrap in the addition and yield a tiny block.
  if (size > SIZE_MAX - 2 * vs_guard_bytes) return nullptr;
  auto* block = static_cast<unsigned char*>(vs_mem_allocator()->alloc(size + 2 * vs_guard_bytes));
  return block ? block + vs_guard_bytes : nullptr;
}

void vs_free(void* block) {
  if (!block) return;
  vs_mem_allocator()->free(static_cast<unsigned char*>(block) - vs_guard_bytes);
}

// Also ignores null: there is no block 2048 bytes before it to give back.
void vs_guarded_free_default(void* block) {
  vs_free(block);
}

void* vs_instrumented_malloc(vs_object* owner, size_t size) {
  void* block = nullptr;
  // Keeps the padded total within INT32_MAX, so the size also fits the owner's signed figures.
  if (size <= INT32_MAX - kInstrumentedExtraBytes)
    block = vs_mem_allocator()->alloc(size + kInstrumentedExtraBytes);
  if (!block) {
    if (owner) {
      vs_report_error(owner->id, media_event_memory, 0);
      owner->broken = 1;
    }
    return nullptr;
  }
  auto* header = static_cast<instrumented_header*>(block);
  header->magic = vs_instrumented_magic;
  header->size = static_cast<uint32_t>(size);
  header->owner = owner;
  if (owner) {
    owner->memory += static_cast<int32_t>(size);
    // Only ever raises the peak: a 200-byte object taking 100 more shows 300 in both figures, and
    // after the free memory is 200 while record_size stays 300.
    if (owner->memory > owner->record_size) owner->record_size = owner->memory;
  }
  return header + 1;
}

void vs_instrumented_free(void* block) {
  if (!block) {
    os_errorf("vstream attempted to free null pointer");
    return;
  }
  auto* header = static_cast<instrumented_header*>(block) - 1;
  if (header->magic != vs_instrumented_magic)
    os_exitf("vstream instrumented free error %x %x", block, header->magic);
  header->magic = vs_instrumented_freed;
  // The owner is written to here, so its record must outlive the blocks charged to it.
  if (header->owner) header->owner->memory -= static_cast<int32_t>(header->size);
  vs_mem_allocator()->free(header);
}

void* vs_crit_malloc(size_t size) {
  if (size < sizeof(vs_object) || size > INT32_MAX)
    os_exitf("VSTREAM critical malloc (size %d bytes) is no object record",
             size > INT32_MAX ? -1 : static_cast<int32_t>(size));
  auto* object =
      static_cast<vs_object*>(take_record(size, "VSTREAM critical malloc (size %d bytes) failed"));
  object->memory = static_cast<int32_t>(size);
  object->record_size = static_cast<int32_t>(size);
  object->valid = vs_object_valid;
  return object;
}

void vs_crit_free(void* record) {
  if (!record) return;
  auto* object = static_cast<vs_object*>(record);
  if (object->valid != vs_object_valid) os_exitf("vs_crit_free invalid object");
  // Cleared before the record goes back, so a stale pointer that still reads this 0 fails the
  // check above.
  object->valid = 0;
  vs_mem_allocator()->crit_free(record);
}

void* as_crit_malloc(size_t size) {
  return take_record(size, "ASTREAM critical malloc (size %d bytes) failed");
}

void as_crit_free(void* record) {
  if (!record) return;
  vs_mem_allocator()->crit_free(record);
}
