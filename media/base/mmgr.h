// media/base/mmgr.h: the media engine's memory manager, a table of 18 operations through
// which all media memory flows: a general heap (the simple allocator), two block pools that
// stand for internal memory and external scratch memory, and an entry for the records of
// engine objects. Users call a slot of the table they hold, never a function directly; every
// slot of a table is filled.
// Threads: any thread. The simple allocator relies on the platform allocator's own locking;
// each pool has its own recursive "vsb_mutex", which int_lock / ext_lock hold across calls.
// Lock order: internal pool's vsb_mutex -> scratch pool's vsb_mutex (the algorithm host
// holds both while an algorithm is active).
// Ownership: the default table and its pools are built once and live until the process
// ends.
#pragma once
#include <cstddef>
#include <cstdint>

struct vsb;

struct mmgr_usage_record {
  const char* name;  // the pool's name
  uint32_t used_bytes;
  uint32_t size_bytes;
  uint32_t high_water_bytes;
  uint32_t largest_block_bytes;  // largest linear block
  uint32_t flags;
};

// Lock slots: a flag whose low byte is non-zero locks the pool, zero unlocks it.
struct mmgr_fxns {
  void* (*alloc)(size_t size);  // block or null
  void* (*alloc2)(size_t size);
  void (*free)(void* block);
  int (*query3)();
  int (*query4)();
  void* (*data_alloc)(size_t size);
  void (*data_free)(void* block);
  void* (*int_alloc)(size_t size);  // internal pool
  void (*int_free)(void* block);
  void (*int_lock)(uint32_t flag);
  void* (*ext_alloc)(size_t size);  // external scratch pool
  void (*ext_free)(void* block);
  void (*ext_lock)(uint32_t flag);
  void* (*crit_alloc)(size_t size);  // object records
  void (*crit_free)(void* block);
  // Fills at most `count` records; returns how many it filled.
  int (*usage)(mmgr_usage_record* records, int count);
  int (*query16)();
  void (*tick)(mmgr_fxns* table);  // once per video tick
};

constexpr int mmgr_slot_count = 18;
static_assert(sizeof(mmgr_fxns) == mmgr_slot_count * sizeof(void*));

// The default pools: blocks of 128 bytes.
constexpr int mmgr_pool_shift = 7;
constexpr int mmgr_internal_blocks = 672;  // 86016 bytes
constexpr int mmgr_scratch_blocks = 6144;  // 786432 bytes

// The default table, built on the first call (its pools too; missing pool memory stops the
// process with "get_default_mmgr failed (2)" or "(3)"); every call returns the same table.
mmgr_fxns* get_default_mmgr();
// The default table's pools (built with the table).
vsb* mmgr_default_internal_pool();
vsb* mmgr_default_scratch_pool();

// Simple allocator blocks: 128-byte aligned with a 128-byte header (magic 0xbeefcafe, the
// size) before the caller's address. Freeing a block whose magic is wrong (never allocated,
// freed before, overwritten) stops the process with "simple free error p=... ". Null is
// ignored.
[[nodiscard]] void* mmgr_simple_alloc(size_t size);
void mmgr_simple_free(void* block);
// Bytes in simple blocks not yet freed.
size_t mmgr_simple_live_bytes();

// One line per pool from the video engine's current allocator's usage slot, through vs_log
// (object id 0, level 0xbeef). The default table reports no pool.
void mmgr_report_usage();
