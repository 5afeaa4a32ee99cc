// The algorithm host: instance placement, pseudo-handles, activation and control.
#include "media/base/alg.h"

#include <array>
#include <atomic>
#include <cstring>

#include "media/base/dbg.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"

namespace {

constexpr uint8_t kMarkSet = 'x';     // valid: created; active: active
constexpr uint8_t kMarkClear = 0x87;  // valid: free; active: inactive
constexpr uint32_t kIndexMask = 0xFFFFu;
constexpr int kGuardWords = alg_guard_bytes / 4;

}  // namespace

// One per handle index.
struct alg_slot {
  alg_instance* instance = nullptr;  // record 0's base; null while the slot is free
  // In the internal pool while active; its first alg_guard_bytes are the guard header.
  unsigned char* internal_persistent = nullptr;
  unsigned char* internal_copy = nullptr;   // the saved block, inside the external block
  unsigned char* external_block = nullptr;  // external persistent records, then the copy
  unsigned char* external_scratch = nullptr;
  uint32_t internal_persistent_bytes = 0;  // guard header included
  uint32_t internal_scratch_bytes = 0;
  uint32_t external_scratch_bytes = 0;
  alg_handle parent = 0;
  // Siblings share the memory after their parent's, so at most one of them may be active;
  // and a parent with live children keeps its slot so that their placement stays true.
  int32_t children = 0;
  int32_t active_children = 0;
  uint8_t valid = kMarkClear;
  uint8_t active = kMarkClear;
};

namespace {

// The counts change with both pools locked (create, top-level activation) or with the
// internal pool locked (delete); they are atomic so that alg_usage_stats may read them from
// anywhere.
struct alg_host {
  std::atomic<mmgr_fxns*> mmgr{nullptr};
  std::atomic<int> created{0};
  std::atomic<int> high_water{0};
  std::atomic<int> active{0};
  int next_search = 0;
  std::array<alg_slot, alg_slot_count> slots{};
};

alg_host host;

mmgr_fxns* host_mmgr() {
  mmgr_fxns* mmgr = host.mmgr.load(std::memory_order_acquire);
  if (mmgr) return mmgr;
  ALG_init(get_default_mmgr());
  return host.mmgr.load(std::memory_order_acquire);
}

int checked_index(alg_handle handle, bool for_instance) {
  if ((handle & ~kIndexMask) != alg_handle_tag) os_exitf("bad alg pseudo-handle %x", handle);
  uint32_t index = handle & kIndexMask;
  if (index >= alg_slot_count) {
    if (for_instance) os_exitf("get_real_alg_handle : bad index! h=%x", handle);
    os_exitf("get_real_index : bad index! %x", handle);
  }
  return static_cast<int>(index);
}

alg_slot& slot_of(alg_handle handle) {
  return host.slots[checked_index(handle, false)];
}

void lock_pools(mmgr_fxns* mmgr, uint32_t flag) {
  if (flag) {
    mmgr->int_lock(flag);
    mmgr->ext_lock(flag);
  } else {
    mmgr->ext_lock(flag);
    mmgr->int_lock(flag);
  }
}

// Asks the algorithm for its records into `records` (room for alg_records_max + 1) and
// returns how many it filled.
int ask_records(const ALG_Fxns* fxns, const void* params, alg_mem_rec* records) {
  if (!fxns || !fxns->algAlloc || !fxns->algInit)
    os_exitf("ALG_create called with an incomplete function table %x", fxns);
  int wanted = fxns->algNumAlloc ? fxns->algNumAlloc() : alg_default_record_count;
  if (wanted > alg_records_max) os_exitf("Too many entries (%d) in alg memory table", wanted + 1);
  if (wanted < 0) wanted = 0;
  std::memset(records, 0, sizeof(alg_mem_rec) * static_cast<size_t>(wanted + 1));
  const ALG_Fxns* parent_fxns = fxns;
  int filled = fxns->algAlloc(params, &parent_fxns, records);
  // Anything beyond the announced count may already have run past the table.
  if (filled > wanted)
    os_exitf("algAlloc filled %d memory records, more than the %d announced", filled, wanted);
  return filled;
}

enum area : int { internal_scratch, internal_persistent, external_scratch, external_persistent };

area area_of(const alg_mem_rec& record) {
  bool persistent = record.attributes != alg_attr_scratch;
  if (record.space == alg_space_internal)
    return persistent ? internal_persistent : internal_scratch;
  return persistent ? external_persistent : external_scratch;
}

// The internal persistent area starts with the guard header.
struct area_totals {
  uint64_t bytes[4] = {0, alg_guard_bytes, 0, 0};
};

area_totals sum_areas(const alg_mem_rec* records, int count) {
  area_totals totals;
  for (int i = 0; i < count; ++i)
    totals.bytes[area_of(records[i])] += alg_record_footprint(records[i].size);
  return totals;
}

void write_guard(unsigned char* block) {
  for (int i = 0; i < kGuardWords; ++i) {
    uint32_t word = alg_guard_first_word + static_cast<uint32_t>(i);
    std::memcpy(block + 4 * i, &word, 4);
  }
}

void verify_guard(const unsigned char* block) {
  uint32_t words[kGuardWords];
  std::memcpy(words, block, sizeof words);
  uint32_t wrong = 0;
  for (int i = 0; i < kGuardWords; ++i)
    if (words[i] != alg_guard_first_word + static_cast<uint32_t>(i)) wrong |= 1u << i;
  if (wrong) os_exitf("Bad alg header %x %x err=0x%x", words[0], words[kGuardWords - 1], wrong);
}

// The blocks a create borrows from the pools, all given back before it returns.
struct pool_blocks {
  void* parent_internal_persistent = nullptr;
  void* parent_internal_scratch = nullptr;
  void* parent_external_scratch = nullptr;
  unsigned char* internal_persistent = nullptr;
  unsigned char* internal_scratch = nullptr;
  unsigned char* external_scratch = nullptr;

  void give_back(mmgr_fxns* mmgr) const {
    mmgr->int_free(internal_scratch);
    mmgr->int_free(internal_persistent);
    mmgr->ext_free(external_scratch);
    mmgr->int_free(parent_internal_persistent);
    mmgr->int_free(parent_internal_scratch);
    mmgr->ext_free(parent_external_scratch);
  }
};

void* take(void* (*allocate)(size_t), uint64_t bytes) {
  return bytes ? allocate(static_cast<size_t>(bytes)) : nullptr;
}

// The parent's areas come first in each pool, so the child's are placed after them: both
// can then be active at once. False when a pool could not give them.
bool reserve_parent(mmgr_fxns* mmgr, alg_handle parent, pool_blocks* blocks) {
  const alg_slot& slot = slot_of(parent);
  if (slot.valid != kMarkSet) os_exitf("ALG_create called on algorithm with invalid parent");
  // A grandchild would reserve only its parent's areas and land on its grandparent's.
  if (slot.parent != 0)
    os_exitf("ALG_create called on algorithm whose parent %x has a parent", parent);
  blocks->parent_internal_persistent = take(mmgr->int_alloc, slot.internal_persistent_bytes);
  blocks->parent_internal_scratch = take(mmgr->int_alloc, slot.internal_scratch_bytes);
  blocks->parent_external_scratch = take(mmgr->ext_alloc, slot.external_scratch_bytes);
  return (blocks->parent_internal_persistent || !slot.internal_persistent_bytes) &&
         (blocks->parent_internal_scratch || !slot.internal_scratch_bytes) &&
         (blocks->parent_external_scratch || !slot.external_scratch_bytes);
}

int find_free_slot() {
  for (int tried = 0; tried < alg_slot_count; ++tried) {
    int index = (host.next_search + tried) % alg_slot_count;
    if (host.slots[index].valid == kMarkClear) {
      host.next_search = index;
      return index;
    }
  }
  os_exitf("ALG_create : out of algorithm entry slots index=%d", host.next_search);
}

void count_created() {
  int created = host.created.fetch_add(1, std::memory_order_relaxed) + 1;
  if (created > host.high_water.load(std::memory_order_relaxed))
    host.high_water.store(created, std::memory_order_relaxed);
}

}  // namespace

void ALG_init(mmgr_fxns* mmgr) {
  // The slot table is built free and inactive, so only the manager needs setting.
  host.mmgr.store(mmgr, std::memory_order_release);
}

alg_handle ALG_create(const ALG_Fxns* fxns, alg_handle parent, const void* params) {
  dbg_trace("   algcreate");
  mmgr_fxns* mmgr = host_mmgr();
  lock_pools(mmgr, 1);
  // With the locks held, an active instance can only be this thread's, and the placement
  // below would hand out its internal memory.
  if (host.active.load(std::memory_order_relaxed) != 0)
    os_exitf("ALG_create called while an algorithm is active");

  pool_blocks blocks;
  bool reserved = parent == 0 || reserve_parent(mmgr, parent, &blocks);

  alg_mem_rec records[alg_records_max + 1];
  int count = ask_records(fxns, params, records);
  if (count < 1 || records[0].size < sizeof(alg_instance))
    os_exitf("ALG_create : no instance record (%d records, record 0 of %d bytes)", count,
             count < 1 ? 0u : records[0].size);

  area_totals totals = sum_areas(records, count);
  uint64_t internal_bytes = totals.bytes[internal_persistent] + totals.bytes[internal_scratch];
  if (internal_bytes > alg_internal_bytes_max)
    os_exitf("BIG ALG  malloc %d %d %d %d", 0, 0,
             static_cast<uint32_t>(totals.bytes[internal_persistent]),
             static_cast<uint32_t>(totals.bytes[internal_scratch]));

  // Sizes beyond 32 bits cannot be kept in the slot: treated as memory that is not there.
  uint64_t external_block_bytes = (totals.bytes[external_persistent] +
                                   totals.bytes[internal_persistent] + alg_record_granule - 1) /
                                  alg_record_granule * alg_record_granule;
  bool representable =
      external_block_bytes <= UINT32_MAX && totals.bytes[external_scratch] <= UINT32_MAX;

  blocks.internal_persistent =
      static_cast<unsigned char*>(take(mmgr->int_alloc, totals.bytes[internal_persistent]));
  blocks.internal_scratch =
      static_cast<unsigned char*>(take(mmgr->int_alloc, totals.bytes[internal_scratch]));
  unsigned char* external_block = nullptr;
  if (representable) {
    blocks.external_scratch =
        static_cast<unsigned char*>(take(mmgr->ext_alloc, totals.bytes[external_scratch]));
    external_block = static_cast<unsigned char*>(take(mmgr->alloc, external_block_bytes));
  }
  unsigned char* internal_copy =
      external_block ? external_block + totals.bytes[external_persistent] : nullptr;

  bool missing = !reserved || !blocks.internal_persistent || !external_block ||
                 (totals.bytes[internal_scratch] && !blocks.internal_scratch) ||
                 (totals.bytes[external_scratch] && !blocks.external_scratch);
  if (missing) {
    os_errorf("ALG_create : memory allocation failure %x/%x %x/%x %x/%x %x/%x %x/%x",
              blocks.internal_scratch, static_cast<uint32_t>(totals.bytes[internal_scratch]),
              blocks.internal_persistent, static_cast<uint32_t>(totals.bytes[internal_persistent]),
              blocks.external_scratch, static_cast<uint32_t>(totals.bytes[external_scratch]),
              external_block, static_cast<uint32_t>(totals.bytes[external_persistent]),
              internal_copy, static_cast<uint32_t>(totals.bytes[internal_persistent]));
    if (external_block) mmgr->free(external_block);
    blocks.give_back(mmgr);
    lock_pools(mmgr, 0);
    return 0;
  }

  os_hook_barrier(external_block, totals.bytes[external_persistent]);
  os_hook_barrier(internal_copy, totals.bytes[internal_persistent]);

  // Records follow each other in record order within their area.
  unsigned char* area_base[4] = {blocks.internal_scratch,
                                 blocks.internal_persistent + alg_guard_bytes,
                                 blocks.external_scratch, external_block};
  uint64_t filled[4] = {0, alg_guard_bytes, 0, 0};
  for (int i = 0; i < count; ++i) {
    if (records[i].size == 0) continue;
    area a = area_of(records[i]);
    uint64_t offset = a == internal_persistent ? filled[a] - alg_guard_bytes : filled[a];
    records[i].base = area_base[a] + offset;
    filled[a] += alg_record_footprint(records[i].size);
  }
  if (filled[internal_scratch] != totals.bytes[internal_scratch]) os_exitf("bad tot_int_s");
  if (filled[internal_persistent] != totals.bytes[internal_persistent])
    os_exitf("bad tot_int_p %d", alg_guard_bytes);
  if (filled[external_persistent] != totals.bytes[external_persistent]) os_exitf("bad tot_ext_p");
  if (filled[external_scratch] != totals.bytes[external_scratch]) os_exitf("bad tot_ext_s");

  write_guard(blocks.internal_persistent);
  verify_guard(blocks.internal_persistent);

  auto* instance = static_cast<alg_instance*>(records[0].base);
  instance->fxns = fxns;
  fxns->algInit(instance, records, nullptr, params);

  int index = find_free_slot();
  alg_slot& slot = host.slots[index];
  slot.instance = instance;
  slot.internal_persistent = blocks.internal_persistent;
  slot.internal_copy = internal_copy;
  slot.external_block = external_block;
  slot.external_scratch = blocks.external_scratch;
  slot.internal_persistent_bytes = static_cast<uint32_t>(totals.bytes[internal_persistent]);
  slot.internal_scratch_bytes = static_cast<uint32_t>(totals.bytes[internal_scratch]);
  slot.external_scratch_bytes = static_cast<uint32_t>(totals.bytes[external_scratch]);
  slot.parent = parent;
  slot.children = 0;
  slot.active_children = 0;
  slot.valid = kMarkSet;
  slot.active = kMarkClear;
  if (parent != 0) ++slot_of(parent).children;
  count_created();

  std::memcpy(slot.internal_copy, slot.internal_persistent, slot.internal_persistent_bytes);

  blocks.give_back(mmgr);
  lock_pools(mmgr, 0);
  dbg_trace("algcre_ok");
  return alg_handle_tag + static_cast<alg_handle>(index);
}

void ALG_activate(alg_handle handle) {
  alg_slot& slot = slot_of(handle);
  if (slot.valid != kMarkSet) os_exitf("ALG_activate called on invalid algorithm");
  alg_slot* parent = nullptr;
  if (slot.parent == 0) {
    lock_pools(host_mmgr(), 1);
  } else {
    parent = &slot_of(slot.parent);
    if (parent->valid != kMarkSet)
      os_exitf("ALG_activate called on algorithm with invalid parent %x", parent->valid);
    if (parent->active != kMarkSet)
      os_exitf("ALG_activate called on algorithm with non-active parent %x", parent->active);
  }
  int active = host.active.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!parent && active > 1) os_exitf("More than one algorithm active");
  if (slot.active != kMarkClear) os_exitf("ALG_activate called on already active algorithm");
  if (parent && parent->active_children > 0)
    os_exitf("ALG_activate called while a sibling of %x is active", handle);
  slot.active = kMarkSet;
  if (parent) ++parent->active_children;

  os_hook_barrier(slot.external_scratch, slot.external_scratch_bytes);
  std::memcpy(slot.internal_persistent, slot.internal_copy, slot.internal_persistent_bytes);
  // Record 0 may be internal memory: its table is readable only after the restore.
  if (auto activate = slot.instance->fxns->algActivate) activate(slot.instance);
  verify_guard(slot.internal_persistent);
}

void ALG_deactivate(alg_handle handle) {
  alg_slot& slot = slot_of(handle);
  if (slot.active != kMarkSet) os_exitf("ALG_deactivate called on inactive algorithm");
  alg_slot* parent = nullptr;
  if (slot.parent != 0) {
    parent = &slot_of(slot.parent);
    if (parent->valid != kMarkSet)
      os_exitf("ALG_deactivate called on algorithm with invalid parent");
    if (parent->active != kMarkSet)
      os_exitf("ALG_deactivate called on algorithm with non-active parent");
  }
  // The pools would be unlocked under a child that still uses them.
  if (slot.active_children > 0)
    os_exitf("ALG_deactivate called on algorithm with %d active children", slot.active_children);

  verify_guard(slot.internal_persistent);
  slot.active = kMarkClear;
  if (auto deactivate = slot.instance->fxns->algDeactivate) deactivate(slot.instance);
  std::memcpy(slot.internal_copy, slot.internal_persistent, slot.internal_persistent_bytes);
  host.active.fetch_sub(1, std::memory_order_relaxed);
  if (parent)
    --parent->active_children;
  else
    lock_pools(host_mmgr(), 0);
}

int32_t ALG_control(alg_handle handle, int32_t command, void* argument) {
  alg_slot& slot = slot_of(handle);
  if (slot.active != kMarkSet) os_exitf("ALG_control called on inactive algorithm");
  auto control = slot.instance->fxns->algControl;
  // An algorithm without control operations refuses every command, as codecs refuse the
  // commands they do not know.
  return control ? control(slot.instance, command, argument) : 1;
}

void ALG_delete(alg_handle handle) {
  mmgr_fxns* mmgr = host_mmgr();
  mmgr->int_lock(1);
  if (!get_real_alg_handle(handle)) os_exitf("ALG_delete called on null handle");
  alg_slot& slot = host.slots[get_real_index(handle)];
  // Its internal memory and the pool locks are still in use.
  if (slot.active != kMarkClear) os_exitf("ALG_delete called on active algorithm %x", handle);
  if (slot.children > 0) os_exitf("ALG_delete called on algorithm with %d children", slot.children);

  slot.valid = kMarkClear;
  if (host.created.load(std::memory_order_relaxed) > 0)
    host.created.fetch_sub(1, std::memory_order_relaxed);
  if (slot.parent != 0) --slot_of(slot.parent).children;
  if (slot.external_block) mmgr->free(slot.external_block);
  // Cleared with the rest, so that a second delete of the handle is caught as a null one.
  slot = alg_slot{};
  mmgr->int_lock(0);
}

alg_instance* get_real_alg_handle(alg_handle handle) {
  return host.slots[checked_index(handle, true)].instance;
}

alg_instance* ALG_get_real_handle(alg_handle handle) {
  alg_instance* instance = get_real_alg_handle(handle);
  if (host.slots[handle & kIndexMask].active != kMarkSet)
    os_exitf("ALG_get_real_handle called on inactive algorithm");
  return instance;
}

int get_real_index(alg_handle handle) {
  return checked_index(handle, false);
}

uint32_t alg_memtab_total_size(const ALG_Fxns* fxns, const void* params) {
  host_mmgr();
  alg_mem_rec records[alg_records_max + 1];
  int count = ask_records(fxns, params, records);
  uint64_t total = 0;
  for (int i = 0; i < count; ++i)
    if (records[i].attributes != alg_attr_scratch) total += records[i].size;
  return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

void alg_usage_stats(int* in_use, int* high_water, int* maximum) {
  *in_use = host.created.load(std::memory_order_relaxed);
  *high_water = host.high_water.load(std::memory_order_relaxed);
  *maximum = alg_slot_count;
}
