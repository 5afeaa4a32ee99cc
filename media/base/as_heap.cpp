// The typed audio heap, the packet heap with its tracker and owner table, and the audio
// media_heap over the typed heap.
#include "media/base/as_heap.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "media/base/as_object.h"
#include "media/base/as_base.h"
#include "media/base/console.h"
#include "media/base/fsb.h"
#include "media/base/media_event.h"
#include "media/base/media_heap.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"

namespace {

// --- Typed heap ---

// How one type reaches the memory manager.
struct heap_type {
  // Written into each block's header at allocation and compared when the block is freed, so a
  // block remembers which of the two types it came from.
  uint32_t word;
  // Pointer to a data member of `mmgr_fxns` that is itself a function pointer. The table is chosen
  // at each call, as in `(table->*type.alloc)(bytes)`, so these constants hold for whatever
  // allocator is set.
  void* (*mmgr_fxns::*alloc)(size_t);
  void (*mmgr_fxns::*free)(void*);
  bool writeback;  // the cache hook after each allocation and free
};
constexpr heap_type kGeneral{as_heap_type_general, &mmgr_fxns::alloc, &mmgr_fxns::free, true};
constexpr heap_type kData{as_heap_type_data, &mmgr_fxns::data_alloc, &mmgr_fxns::data_free, false};

void print_line(custom_format_for<uint32_t, uint32_t> format, uint32_t a, uint32_t b) {
  char text[96];
  custom_snprintf(text, sizeof text, format, a, b);
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Places an `as_heap_header` directly before the bytes the caller gets. The free finds size, owner
// and type there, so callers pass back only the pointer. Returns null when the manager has no
// memory.
void* typed_alloc(const heap_type& type, as_object* owner, size_t size) {
  // Without this test a size close to SIZE_MAX would wrap once the header is added, and a tiny
  // block would pass for a huge one.
  if (size > SIZE_MAX - sizeof(as_heap_header)) return nullptr;
  mmgr_fxns* table = as_heap_allocator();
  auto* header = static_cast<as_heap_header*>((table->*type.alloc)(size + sizeof(as_heap_header)));
  if (type.writeback) os_cache_writeback(header, size, 1);
  if (!header) return nullptr;
  void* block = header + 1;
  // Callers receive zeroed memory.
  std::memset(block, 0, size);
  *header = {};
  header->magic = as_heap_magic;
  header->size = size;
  header->owner = owner;
  header->type = type.word;
  // `memory` is the owner's running total in requested bytes, header not counted, and `second`
  // keeps its highest value. Blocks of 100 and 50 bytes followed by a free of the first leave
  // memory at 50 and second at 150.
  if (owner) {
    owner->memory += static_cast<int32_t>(size);
    if (owner->memory > owner->second) owner->second = owner->memory;
  }
  return block;
}

// `expected` is the type belonging to the free function that was called. A mismatch is printed,
// but the header decides where the block goes. The allocator is looked up again here, so the table
// set now must be the one that gave the block.
void typed_free(const heap_type& expected, void* block) {
  if (!block) return;
  auto* header = static_cast<as_heap_header*>(block) - 1;
  if (header->magic != as_heap_magic) {
    // Not a block of this heap, or one whose header was overwritten: handing it to a free
    // slot would stop the simple allocator or corrupt another manager's heap.
    char text[64];
    custom_snprintf(text, sizeof text, "free: corrupt header for %p\n", block);
    std::fputs(text, stdout);
    std::fflush(stdout);
    as_log(0, 3, "free: corrupt header for %p, %08x", block, header->magic);
    as_report_error(0, media_event_heap_corrupt);
    return;
  }
  // For example, a block from as_heap_alloc_typed passed to as_heap_free carries the data word:
  // the line is printed and `type` moves to kData, so data_free takes it. An unknown word leaves
  // the expected type in place.
  const heap_type* type = &expected;
  if (header->type != expected.word) {
    print_line("memory of type %08x but expected %08x\n", header->type, expected.word);
    // Back to the slot it came from: the other slot may belong to another manager.
    if (header->type == kGeneral.word) type = &kGeneral;
    if (header->type == kData.word) type = &kData;
  }
  // Writes into the owner, so an owner has to outlive every block charged to it.
  if (header->owner) header->owner->memory -= static_cast<int32_t>(header->size);
  // Read out before the free, because the header goes back to the manager together with the block.
  size_t size = header->size;
  header->magic = 0;  // a second free of the same block is then seen as corrupt
  (as_heap_allocator()->*type->free)(header);
  if (type->writeback) os_cache_writeback(header, size, 1);
}

// Adapter to the media_heap signature. The context argument is unused (the table passes null), and
// blocks taken this way have no owner, so they count towards no object's figures.
void* audio_media_heap_alloc(void*, size_t bytes) {
  return as_heap_alloc(nullptr, bytes);
}
void audio_media_heap_free(void*, void* block) {
  as_heap_free(block);
}
constexpr media_heap kAudioMediaHeap{audio_media_heap_alloc, audio_media_heap_free, nullptr};

// --- Packet heap ---

struct pool_geometry {
  uint32_t block_size;
  uint32_t blocks;
  const char* failure;
};
// In the order of creation; an allocation falls back towards index 0.
enum pool_index { kBig = 0, kMedium = 1, kSmall = 2, kPoolCount = 3 };
// Data alone takes 1 MiB, 1 MiB and 1.25 MiB: 2048 x 512, 512 x 2048 and 320 x 4096 bytes. Block
// sizes must fall with the index, since the fallback towards index 0 relies on each step being at
// least as large.
constexpr pool_geometry kPools[kPoolCount] = {
    {2048, 512, "malloc failed in as_packet_heap_init_big"},
    {512, 2048, "malloc failed in as_packet_heap_init_med"},
    {320, 4096, "malloc failed in as_packet_heap_init_small"},
};
// Usage is computed as this total minus the free blocks, so a changed pool size must change the
// constant as well.
static_assert(512 + 2048 + 4096 == as_packet_heap_blocks);
constexpr uint32_t kFailureReportEvery = 1024;

struct packet_heap {
  fsb* pools[kPoolCount];
  void* header_memory[kPoolCount];
  void* data_memory[kPoolCount];
  mmgr_fxns* allocator;  // the table that gave the memory
};

// The only record. `heap` points at it once it is fully built and is null before that.
packet_heap heap_record;
std::atomic<packet_heap*> heap{nullptr};
// Replaced by the test reset, so that the next allocation builds the heap again.
std::once_flag* creation = new std::once_flag;

std::atomic<uint32_t> allocations{0};
std::atomic<uint32_t> failures{0};
std::atomic<uint32_t> frees{0};
std::atomic<uint32_t> local_lwm{as_packet_heap_lwm_initial};
std::atomic<uint32_t> all_time_lwm{as_packet_heap_lwm_initial};
// In thousandths of a block.
std::atomic<uint32_t> average{0};
std::atomic<int32_t> state{as_packet_heap_okay};
std::atomic<uint32_t> state_time{0};
std::atomic<uint32_t> lwm_time{0};
std::atomic<as_packet_heap_report_fn> report_hook{nullptr};

// A null `owner` marks a free slot.
struct owner_entry {
  as_object* owner;
  int16_t value;
};
std::mutex owners_mutex;  // leaf
owner_entry owners[as_packet_heap_owner_max];

void heap_command(void* parameter, int argument_count, const console_words* words) {
  as_packet_heap_cmd(parameter, argument_count, words);
}

// Runs once, under the `creation` flag, on the thread that makes the first packet allocation. A
// shortage ends the process, so nothing is rolled back.
void create_heap() {
  packet_heap* record = &heap_record;
  record->allocator = as_heap_allocator();
  for (int i = 0; i < kPoolCount; ++i) {
    size_t header_bytes = 0;
    size_t data_bytes = 0;
    fsb_memreq(kPools[i].block_size, kPools[i].blocks, &header_bytes, &data_bytes);
    record->header_memory[i] = record->allocator->alloc(header_bytes);
    record->data_memory[i] = record->allocator->alloc(data_bytes);
    if (!record->header_memory[i] || !record->data_memory[i]) os_exitf("%s", kPools[i].failure);
    record->pools[i] = fsb_create(kPools[i].block_size, kPools[i].blocks, record->header_memory[i],
                                  record->data_memory[i], true);
  }
  {
    std::lock_guard lock(owners_mutex);
    for (owner_entry& entry : owners) entry = {};
  }
  console_register_command("packetheap", nullptr, heap_command, "show packet heap usage stats");
  // Published last, with release order: a thread that loads the pointer with acquire sees all
  // pools in place.
  heap.store(record, std::memory_order_release);
}

// Sums all three pools. A 1000-byte request can therefore fail with the big pool used up while
// this still counts thousands of smaller blocks.
uint32_t free_blocks(const packet_heap* record) {
  if (!record) return 0;
  uint32_t total = 0;
  for (fsb* pool : record->pools) total += fsb_count_free(pool);
  return total;
}

// The owners registered now (copied, so that the hook runs without the table's lock).
int registered_owners(owner_entry copy[as_packet_heap_owner_max]) {
  std::lock_guard lock(owners_mutex);
  int count = 0;
  for (const owner_entry& entry : owners)
    if (entry.owner) copy[count++] = entry;
  return count;
}

void report_owners(int32_t empty) {
  owner_entry copy[as_packet_heap_owner_max];
  int count = registered_owners(copy);
  as_packet_heap_report_fn hook = report_hook.load();
  if (!hook) return;
  for (int i = 0; i < count; ++i) hook(copy[i].owner, copy[i].value, empty);
}

constexpr const char* kStateNames[] = {"okay ", "low  ", "empty"};
constexpr int32_t kStateEvents[] = {media_event_packet_heap_ok, media_event_packet_heap_low,
                                    media_event_packet_heap_empty};

// Runs after each allocation attempt, so the count already excludes the block just handed out.
// Releases do not come here: the state can recover only at a later allocation.
void track(const packet_heap* record, bool failed) {
  uint32_t allocated = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
  if (failed) {
    uint32_t failed_count = failures.fetch_add(1, std::memory_order_relaxed) + 1;
    // Limits the log to one line per 1024 failures. The percentage is computed in 64 bits because
    // failed_count * 100 would overflow 32 bits beyond about 42.9 million; 1024 failures in 4096
    // allocations give 25.
    if (failed_count % kFailureReportEvery == 0)
      os_errorf("as_packet_heap_alloc: dropped %d of %d (%d)", failed_count, allocated,
                static_cast<uint32_t>(uint64_t{failed_count} * 100 / allocated));
  }
  uint32_t free_now = free_blocks(record);
  uint32_t in_use = as_packet_heap_blocks - free_now;
  // Moving average with weight 1/64 for the new sample; the 32 rounds to nearest. From 0, with 64
  // blocks in use, it becomes (64000 + 32) / 64 = 1000, that is 1.000 block.
  uint64_t smoothed =
      (63 * uint64_t{average.load(std::memory_order_relaxed)} + 1000 * uint64_t{in_use} + 32) / 64;
  average.store(static_cast<uint32_t>(smoothed), std::memory_order_relaxed);

  uint32_t now = as_system_time();
  // The unsigned difference stays right when the 8 kHz clock wraps. The local mark creeps up by at
  // most one per hold time, so old dips fade, while the all-time mark is never raised here.
  if (now - lwm_time.load(std::memory_order_relaxed) > as_packet_heap_better_hold) {
    local_lwm.fetch_add(1, std::memory_order_relaxed);
    lwm_time.store(now, std::memory_order_relaxed);
  }

  // Between the low and okay thresholds no branch applies and the state stays as it is, which
  // keeps a count hovering near one limit from flipping it.
  int32_t current = state.load(std::memory_order_relaxed);
  int32_t target = current;
  if (free_now == 0)
    target = as_packet_heap_empty;
  else if (free_now <= as_packet_heap_low_free)
    target = as_packet_heap_low;
  else if (free_now >= as_packet_heap_okay_free)
    target = as_packet_heap_okay;
  if (target == current) return;
  // Relies on the states being numbered okay, low, empty in rising order, as the name and event
  // arrays also do.
  bool worse = target > current;
  uint32_t hold = worse ? as_packet_heap_worse_hold : as_packet_heap_better_hold;
  if (now - state_time.load(std::memory_order_relaxed) <= hold) return;
  // One tracker wins the step; a racing one sees the state moved and reports nothing.
  if (!state.compare_exchange_strong(current, target, std::memory_order_relaxed)) return;
  state_time.store(now, std::memory_order_relaxed);
  if (worse)
    console_printf(0, "error: packet heap %s -> %s", kStateNames[current], kStateNames[target]);
  else
    console_printf(0, "info : packet heap %s -> %s", kStateNames[current], kStateNames[target]);
  as_report_error(0, kStateEvents[target]);
  if (target == as_packet_heap_empty) report_owners(1);
}

// A failed exchange reloads `seen`, so the loop ends either with `value` stored or with another
// thread's mark that is already as low.
void lower(std::atomic<uint32_t>& mark, uint32_t value) {
  uint32_t seen = mark.load(std::memory_order_relaxed);
  while (value < seen && !mark.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

mmgr_fxns* as_heap_allocator() {
  mmgr_fxns* table = as_mem_allocator();
  return table ? table : get_default_mmgr();
}

// --- Typed heap ---

void* as_heap_alloc(as_object* owner, size_t size) {
  return typed_alloc(kGeneral, owner, size);
}

void* as_heap_alloc_typed(as_object* owner, size_t size) {
  return typed_alloc(kData, owner, size);
}

void as_heap_free(void* block) {
  typed_free(kGeneral, block);
}

void as_heap_free_typed(void* block) {
  typed_free(kData, block);
}

void as_heap_init() {
  media_heap_set_audio(&kAudioMediaHeap);
}

// --- Packet heap ---

void* as_packet_heap_alloc(size_t size) {
  std::call_once(*creation, create_heap);
  packet_heap* record = heap.load(std::memory_order_acquire);
  // 300 bytes try small, medium, then big; 400 bytes try medium, then big. Above 2048 the index is
  // -1, the loop does not run, and the request returns null and counts as a failure.
  int first = size <= 320 ? kSmall : size <= 512 ? kMedium : size <= 2048 ? kBig : -1;
  void* buffer = nullptr;
  for (int i = first; i >= 0 && !buffer; --i) buffer = fsb_alloc(record->pools[i]);
  track(record, buffer == nullptr);
  return buffer;
}

void as_packet_heap_release(void* buffer) {
  packet_heap* record = heap.load(std::memory_order_acquire);
  frees.fetch_add(1, std::memory_order_relaxed);
  // Counted before the block goes back, when the free count is at its lowest; counting afterwards
  // would miss that block.
  uint32_t free_now = free_blocks(record);
  lower(local_lwm, free_now);
  lower(all_time_lwm, free_now);
  if (record) {
    // The caller gives no size, so the pool is found by address. An address in none of them stops
    // the process.
    for (int i = kSmall; i >= kBig; --i) {
      if (!fsb_contains(record->pools[i], buffer)) continue;
      fsb_free(record->pools[i], buffer);
      return;
    }
  }
  os_exitf("as_packet_heap_release bad address %x", buffer);
}

// A value of -1 removes the owner. Otherwise 1 means an existing entry was updated, and 0 covers a
// new entry as well as a full table, where nothing is stored.
int as_heap_register_owner(as_object* owner, int32_t value) {
  std::lock_guard lock(owners_mutex);
  if (value == -1) {
    for (owner_entry& entry : owners)
      if (entry.owner == owner) entry = {};
    return 0;
  }
  // Searched in full before a free slot is taken, under one lock, so an owner never gets two
  // entries.
  for (owner_entry& entry : owners) {
    if (entry.owner != owner) continue;
    entry.value = static_cast<int16_t>(value);
    return 1;
  }
  for (owner_entry& entry : owners) {
    if (entry.owner) continue;
    entry = {owner, static_cast<int16_t>(value)};
    return 0;
  }
  return 0;
}

void as_packet_heap_set_report(as_packet_heap_report_fn report) {
  report_hook.store(report);
}

// Each figure is loaded separately, so with other threads running they need not belong to the same
// instant.
as_packet_heap_figures as_packet_heap_stats() {
  return {allocations.load(std::memory_order_relaxed),
          failures.load(std::memory_order_relaxed),
          frees.load(std::memory_order_relaxed),
          free_blocks(heap.load(std::memory_order_acquire)),
          local_lwm.load(std::memory_order_relaxed),
          all_time_lwm.load(std::memory_order_relaxed),
          average.load(std::memory_order_relaxed),
          static_cast<as_packet_heap_state>(state.load(std::memory_order_relaxed))};
}

void as_packet_heap_cmd(void*, int, const console_words*) {
  as_packet_heap_figures figures = as_packet_heap_stats();
  console_printf(0, "   heap size : %u", as_packet_heap_blocks);
  console_printf(0, " current use : %u", as_packet_heap_blocks - figures.free_blocks);
  console_printf(0, "total allocs : %u", figures.allocations);
  console_printf(0, "    failures : %u", figures.failures);
  console_printf(0, " total frees : %u", figures.frees);
  console_printf(0, "   local lwm : %u", figures.local_lwm);
  console_printf(0, "all-time lwm : %u", figures.all_time_lwm);
  // Thousandths split for printing: 12034 appears as 12.034.
  console_printf(0, "local av use : %u.%03u", figures.average / 1000, figures.average % 1000);
  owner_entry copy[as_packet_heap_owner_max];
  if (registered_owners(copy) == 0) {
    console_puts(0, "decoder: no active decoders");
    return;
  }
  // Passes 0 to the hook, where the step to empty passes 1.
  report_owners(0);
}

// No other thread may be using the heap: the flag is deleted and the pools' memory is freed.
void as_heap_reset_for_tests() {
  if (packet_heap* record = heap.exchange(nullptr)) {
    for (int i = 0; i < kPoolCount; ++i) {
      // Each pool goes before the memory it was built in, and that memory returns to the recorded
      // table even if the engine's allocator has changed since.
      fsb_destroy(record->pools[i]);
      record->allocator->free(record->header_memory[i]);
      record->allocator->free(record->data_memory[i]);
    }
    *record = {};
  }
  delete creation;
  creation = new std::once_flag;
  allocations.store(0);
  failures.store(0);
  frees.store(0);
  local_lwm.store(as_packet_heap_lwm_initial);
  all_time_lwm.store(as_packet_heap_lwm_initial);
  average.store(0);
  state.store(as_packet_heap_okay);
  state_time.store(0);
  lwm_time.store(0);
  report_hook.store(nullptr);
  {
    std::lock_guard lock(owners_mutex);
    for (owner_entry& entry : owners) entry = {};
  }
  media_heap_set_audio(nullptr);
}
