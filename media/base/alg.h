// media/base/alg.h: the algorithm host. Every codec and signal-processing block is an
// algorithm behind a function table (`ALG_Fxns`); the host creates instances from such tables,
// places their memory records, hands out pseudo-handles, switches instances active and
// inactive, forwards control calls and deletes instances.
//
// The host models a processor with a small fast internal memory shared by every algorithm:
// an instance's internal records are valid only while it is active. Its persistent internal
// records are saved to a copy in external memory when it is deactivated and restored when it
// is activated again; its scratch records (internal or external) are not kept. Placement rests
// on the two pools of the memory manager (mmgr.h) being deterministic: every user returns its
// blocks before unlocking, so the same allocation sequence under the lock yields the same
// addresses again, and the addresses recorded at creation are the instance's whenever it is
// active. Code that borrows either pool must therefore run outside any activation on its
// thread.
//
// Threads: any thread. The host keeps no mutex of its own. ALG_create holds both pool locks
// for its whole run; ALG_activate of a top-level instance takes both and ALG_deactivate gives
// them back, so a thread with an algorithm active excludes every other thread from the pools
// (and from the internal memory) until it deactivates: the video and audio engine threads'
// codec runs never overlap. The pool locks are recursive, so the holding thread may activate
// the children of its active instance. ALG_delete holds only the internal pool's lock.
// Lock order: internal pool -> external scratch pool (mmgr.h).
// Ownership: the slot table lives for the process. Every persistent byte of an instance lives
// in one external block from the manager's `alloc`, freed by ALG_delete; internal and scratch
// areas are borrowed from the pools only while the instance is active.
//
// Misuse stops the process through os_exitf: a bad handle, activating a second top-level
// instance on one thread, controlling an inactive instance, deleting an active one, a damaged
// guard header, and the cases in which instances would share memory: two active children of
// one parent (siblings are placed in the same memory), deactivating a parent under an active
// child, creating while an instance is active on the thread, a child of a child, deleting a
// parent that has children. The only ordinary failure is a memory shortage in ALG_create.
#pragma once
#include <cstddef>
#include <cstdint>

struct mmgr_fxns;
struct ALG_Fxns;

// The start of every instance record (record 0): the host writes the table there before
// algInit, so the instance always names its own table.
struct alg_instance {
  const ALG_Fxns* fxns;
};

// One memory request of an algorithm; the host fills `base`.
struct alg_mem_rec {
  uint32_t size;        // bytes; 0: no memory
  uint32_t alignment;   // not consulted: every base is aligned to alg_record_alignment
  uint32_t space;       // alg_space_internal, anything else is external
  uint32_t attributes;  // alg_attr_scratch, anything else is persistent
  void* base;
};

constexpr uint32_t alg_space_internal = 2;
constexpr uint32_t alg_space_external = 17;  // what the codecs pass; any value but 2 is external
constexpr uint32_t alg_attr_scratch = 0;
constexpr uint32_t alg_attr_persistent = 1;

// The function table of an algorithm. A null entry means the algorithm does not provide that
// operation; algAlloc and algInit are required by ALG_create.
struct ALG_Fxns {
  // Identity of the table; the host does not read it (codecs point it at the table itself).
  const void* implementationId;
  // After the instance's persistent internal memory is restored.
  void (*algActivate)(alg_instance* instance);
  // Fills at most algNumAlloc() records and returns how many it filled (at least 1: record 0
  // is the instance). `parent_fxns` points at the table the instance is being created from.
  int (*algAlloc)(const void* params, const ALG_Fxns** parent_fxns, alg_mem_rec* records);
  int32_t (*algControl)(alg_instance* instance, int32_t command, void* argument);
  // Before the internal memory is saved.
  void (*algDeactivate)(alg_instance* instance);
  // Not called by the host: deletion frees every persistent byte at once.
  int (*algFree)(alg_instance* instance, alg_mem_rec* records);
  // Initialises the instance in its placed memory. `parent` is always null; the result is
  // not examined.
  int (*algInit)(alg_instance* instance, const alg_mem_rec* records, alg_instance* parent,
                 const void* params);
  // Not called by the host.
  void (*algMoved)(alg_instance* instance, const alg_mem_rec* records, alg_instance* parent,
                   const void* params);
  // How many records algAlloc will fill; absent: alg_default_record_count.
  int (*algNumAlloc)();
};

// 0xBEEF0000 | slot index; 0 stands for no algorithm (as a parent: none).
using alg_handle = uint32_t;

constexpr alg_handle alg_handle_tag = 0xBEEF0000u;
constexpr int alg_slot_count = 1024;
constexpr int alg_records_max = 13;
constexpr int alg_default_record_count = 4;
// Every record takes (size + 32) rounded up to a multiple of this in its area.
constexpr uint32_t alg_record_granule = 128;
constexpr uint32_t alg_record_slack = 32;
// The guard header before the internal persistent records. Areas start on 128-byte blocks,
// so those records are aligned to 64 bytes and all others to 128, whatever they ask for.
constexpr uint32_t alg_guard_bytes = 64;
constexpr uint32_t alg_guard_first_word = 0xc0fe1230u;
constexpr uint32_t alg_record_alignment = 64;
// Largest internal memory (persistent, guard header included, plus scratch) of one instance.
constexpr uint32_t alg_internal_bytes_max = 0x13800;

// The bytes a record of `size` takes in its area.
constexpr uint64_t alg_record_footprint(uint32_t size) {
  return size == 0 ? 0
                   : (uint64_t{size} + alg_record_slack + alg_record_granule - 1) /
                         alg_record_granule * alg_record_granule;
}

// --- Lifetime ---

// Sets the host's memory manager (every call); the first call also makes all slots free and
// inactive. vs_mem_init calls it with the default manager; ALG_create and
// alg_memtab_total_size call it with the default manager when none is set.
void ALG_init(mmgr_fxns* mmgr);

// A new instance of `fxns` (a child of `parent` when that is not 0), or 0 when its memory was
// not available: then "ALG_create : memory allocation failure ..." is printed through
// os_errorf and nothing stays allocated. The parent must be created (active or not).
[[nodiscard]] alg_handle ALG_create(const ALG_Fxns* fxns, alg_handle parent, const void* params);

// A top-level instance takes both pool locks; a child needs its parent active (and so runs
// on the thread that holds them).
void ALG_activate(alg_handle handle);
void ALG_deactivate(alg_handle handle);

// What the instance's algControl returns; the instance must be active.
int32_t ALG_control(alg_handle handle, int32_t command, void* argument);

// The instance must be created and inactive. Frees its external block; algFree is not called.
void ALG_delete(alg_handle handle);

// --- Lookup ---

// The instance record of a handle whatever its state (null for a free slot): parents use it
// to reach a child's instance. A handle without the 0xBEEF tag or with an index above 1023
// stops the process.
alg_instance* get_real_alg_handle(alg_handle handle);
// The same for an active instance only.
alg_instance* ALG_get_real_handle(alg_handle handle);
int get_real_index(alg_handle handle);

// --- Figures ---

// The sum of the sizes (unrounded) of the persistent records `fxns` asks for with `params`;
// 0 when algAlloc fills no record. Creators add it to their memory figure.
uint32_t alg_memtab_total_size(const ALG_Fxns* fxns, const void* params);

// Created instances, their high-water mark and alg_slot_count.
void alg_usage_stats(int* in_use, int* high_water, int* maximum);
