// media/base/vs_mem.h: the allocation operations the engine calls on top of its memory
// manager: guarded blocks, blocks charged to an owning object, critical allocations for
// object records, and the allocators of the video engine and of the picture code.
// Threads: any thread. vs_mem_init runs once, at engine start; the owner figures of the
// instrumented allocator are updated without a lock (objects are created and fed under
// "vsm").
// Ownership: blocks belong to the caller until given back through the matching free.
#pragma once
#include <cstddef>
#include <cstdint>

#include "media/base/media_event.h"

struct mmgr_fxns;
struct vs_object;

// --- Allocators ---

// First call only: the default table becomes the video engine's current allocator, the
// algorithm host's manager (ALG_init) and the picture code's allocator.
void vs_mem_init();
// Builds the default table (once); called before every surface allocation.
void vs_mem_ensure_default();
// The video engine's current allocator; runs vs_mem_init when none is set yet.
mmgr_fxns* vs_mem_allocator();
// Replaces the current allocator (null: none, so the next use runs vs_mem_init). For
// instrumented tables in tests and tools; set it before any block is taken.
void vs_mem_set_allocator(mmgr_fxns* table);

// Runs the processor-feature detection and makes `table` (the default one for null) the
// picture code's allocator (scaling, bitmaps, enhancement filters).
void media_set_allocator(mmgr_fxns* table);
// The picture code's allocator (the default table until one is set).
mmgr_fxns* media_allocator();

// --- Guarded blocks ---
// `size` bytes with 2048 bytes of slack before and at least 2048 after: picture kernels read
// and write past a plane's edge into it by design, so it is neither checked nor poisoned.

constexpr size_t vs_guard_bytes = 2048;

[[nodiscard]] void* vs_guarded_malloc(size_t size);
// Null is ignored.
void vs_free(void* block);
void vs_guarded_free_default(void* block);

// --- Instrumented blocks ---
// Charged to their owner: its memory figure grows by the size and its record-size figure
// follows the peak. A failed allocation reports media event 0x1001 with the owner's id,
// marks the owner broken and gives null.

constexpr uint32_t vs_instrumented_magic = 0xbeeffeedu;
constexpr uint32_t vs_instrumented_freed = 0xaabbccddu;

[[nodiscard]] void* vs_instrumented_malloc(vs_object* owner, size_t size);
// A wrong magic stops the process ("vstream instrumented free error ..."); null is reported
// ("vstream attempted to free null pointer") and ignored.
void vs_instrumented_free(void* block);

// --- Object records ---
// Zero-filled and never null: a failed allocation stops the process.

// `size` includes the vs_object header, whose allocation fields are written (both figures
// the size, valid 119). A size smaller than the header stops the process.
void* vs_crit_malloc(size_t size);
// A record whose valid byte is not 119 stops the process ("vs_crit_free invalid object").
// Null is ignored.
void vs_crit_free(void* record);
void* as_crit_malloc(size_t size);
void as_crit_free(void* record);

// --- Hooks ---
// Called by vs_run every 30th tick and by the compose and scale-to objects; empty here.
inline void vs_mem_idle_hook() {}
inline void vs_debug_hook() {}
