// The default memory manager: the simple allocator, the two pools and the usage report.
#include "media/base/mmgr.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "media/base/os.h"
#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "media/base/vsb.h"

namespace {

constexpr uint32_t kSimpleMagic = 0xbeefcafeu;
// Equal to the alignment of os_aligned_malloc, so the address after the header stays 128-byte
// aligned; simple_header fills only the start of this space.
constexpr size_t kSimpleHeaderBytes = 128;
constexpr int32_t kUsageLevel = 0xbeef;
constexpr int kUsageRecords = 14;

struct simple_header {
  uint32_t magic;
  uint32_t reserved;
  uint64_t size;
};
static_assert(sizeof(simple_header) <= kSimpleHeaderBytes);

std::atomic<size_t> simple_live_bytes{0};

mmgr_fxns default_table;
// Both pools are set by build_default_table. The slot functions below take no pool argument and
// reach the pools through these pointers.
vsb* internal_pool = nullptr;
vsb* scratch_pool = nullptr;
std::once_flag default_built;

// Asks vsb_memreq for the two sizes, allocates both areas and hands them to vsb_create. os_exitf
// does not return, so vsb_create never gets a null area.
vsb* make_pool(int blocks, const char* failure) {
  size_t header_bytes = 0;
  size_t data_bytes = 0;
  vsb_memreq(mmgr_pool_shift, blocks, &header_bytes, &data_bytes);
  void* header = os_aligned_malloc(header_bytes);
  void* data = os_aligned_malloc(data_bytes);
  if (!header || !data) os_exitf("%s", failure);
  return vsb_create(mmgr_pool_shift, blocks, header, data, true, true, false);
}

void* internal_alloc(size_t size) {
  return vsb_alloc(internal_pool, size);
}
void internal_free(void* block) {
  vsb_free(internal_pool, block);
}
void internal_lock(uint32_t flag) {
  vsb_lock(internal_pool, flag);
}
void* scratch_alloc(size_t size) {
  return vsb_alloc(scratch_pool, size);
}
void scratch_free(void* block) {
  vsb_free(scratch_pool, block);
}
void scratch_lock(uint32_t flag) {
  vsb_lock(scratch_pool, flag);
}
int answer_0() {
  return 0;
}
int answer_6() {
  return 6;
}
int no_usage(mmgr_usage_record*, int) {
  return 0;
}
void no_tick(mmgr_fxns*) {}

// Runs once, inside the call_once of get_default_mmgr, so nothing in it may call get_default_mmgr
// again: that call would wait on itself.
void build_default_table() {
  internal_pool = make_pool(mmgr_internal_blocks, "get_default_mmgr failed (2)");
  scratch_pool = make_pool(mmgr_scratch_blocks, "get_default_mmgr failed (3)");
  // A slot left out here would be a null pointer, and users call slots untested, as
  // mmgr_report_usage does with usage.
  default_table = mmgr_fxns{
      .alloc = mmgr_simple_alloc,
      .alloc2 = mmgr_simple_alloc,
      .free = mmgr_simple_free,
      .query3 = answer_0,
      .query4 = answer_6,
      .data_alloc = mmgr_simple_alloc,
      .data_free = mmgr_simple_free,
      .int_alloc = internal_alloc,
      .int_free = internal_free,
      .int_lock = internal_lock,
      .ext_alloc = scratch_alloc,
      .ext_free = scratch_free,
      .ext_lock = scratch_lock,
      .crit_alloc = mmgr_simple_alloc,
      .crit_free = mmgr_simple_free,
      .usage = no_usage,
      .query16 = answer_0,
      .tick = no_tick,
  };
}

// The 64-bit product keeps a part above 42949672 from overflowing. The result is truncated, so
// 100000 of 86016 gives 116, and whole must not be 0.
int percent(uint32_t part, uint32_t whole) {
  return static_cast<int>(uint64_t{part} * 100 / whole);
}

}  // namespace

mmgr_fxns* get_default_mmgr() {
  std::call_once(default_built, build_default_table);
  return &default_table;
}

vsb* mmgr_default_internal_pool() {
  // The pool pointer is null until the table is built, so this call has to come first.
  get_default_mmgr();
  return internal_pool;
}

vsb* mmgr_default_scratch_pool() {
  get_default_mmgr();
  return scratch_pool;
}

void* mmgr_simple_alloc(size_t size) {
  // Without this test a size within 128 bytes of SIZE_MAX would wrap round to a tiny request and
  // yield a block far too small.
  if (size > SIZE_MAX - kSimpleHeaderBytes) return nullptr;
  auto* start = static_cast<unsigned char*>(os_aligned_malloc(size + kSimpleHeaderBytes));
  if (!start) return nullptr;
  auto* header = reinterpret_cast<simple_header*>(start);
  header->magic = kSimpleMagic;
  header->reserved = 0;
  header->size = size;
  // Counts the caller's size without the header; mmgr_simple_free subtracts the same figure, read
  // back from the header.
  simple_live_bytes.fetch_add(size, std::memory_order_relaxed);
  return start + kSimpleHeaderBytes;
}

void mmgr_simple_free(void* block) {
  if (!block) return;
  // The header is found at a fixed distance, so block must be the exact address mmgr_simple_alloc
  // returned, not one inside the block.
  auto* start = static_cast<unsigned char*>(block) - kSimpleHeaderBytes;
  auto* header = reinterpret_cast<simple_header*>(start);
  if (header->magic != kSimpleMagic)
    os_exitf("simple free error p=%x %x %x", block, header->magic,
             static_cast<uint32_t>(header->size));
  simple_live_bytes.fetch_sub(header->size, std::memory_order_relaxed);
  header->magic = 0;
  os_aligned_free(start);
}

size_t mmgr_simple_live_bytes() {
  return simple_live_bytes.load(std::memory_order_relaxed);
}

void mmgr_report_usage() {
  mmgr_usage_record records[kUsageRecords] = {};
  mmgr_fxns* table = vs_mem_allocator();
  int filled = table->usage(records, kUsageRecords);
  // Keeps the loop within records should a usage slot return more than it was offered; a negative
  // count simply skips the loop.
  if (filled > kUsageRecords) filled = kUsageRecords;
  for (int i = 0; i < filled; ++i) {
    const mmgr_usage_record& r = records[i];
    if (!r.name) continue;
    // A record of size 0 takes the other branch, which prints 0 for both percentages, since
    // percent divides by the size.
    if (r.size_bytes != 0)
      vs_log(0, kUsageLevel, "%-10s : used %8d/%8d (%3d%%), m.lin %8d, hwm %8d (%3d%%), f 0x%x",
             r.name, r.used_bytes, r.size_bytes, percent(r.used_bytes, r.size_bytes),
             r.largest_block_bytes, r.high_water_bytes, percent(r.high_water_bytes, r.size_bytes),
             r.flags);
    else
      vs_log(0, kUsageLevel, "%-10s : used %8d/%8d (%3d%%), m.lin %8d, hwm %8d (%3d%%), f %d",
             r.name, r.used_bytes, r.size_bytes, 0, r.largest_block_bytes, r.high_water_bytes, 0,
             r.flags);
  }
}
