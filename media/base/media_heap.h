// media/base/media_heap.h: the allocator interface of the audio side's debugging aids
// (capture files, sample FIFOs). Until as_init, the audio heap is a plain one over
// os_aligned_malloc; as_init installs the engine's typed heap (as_heap.h, blocks charged to
// no object) with media_heap_set_audio, and tests install counting or failing heaps the same
// way.
// Threads: alloc and free may be called from any thread, as the heap behind them allows;
// media_heap_set_audio is for start-up (or a test's set-up), before the heap is used.
#pragma once
#include <cstddef>

struct media_heap {
  // A block of at least `bytes`, or null; the contents are not cleared.
  void* (*alloc)(void* context, size_t bytes);
  // Frees a block of this heap; null is ignored.
  void (*free)(void* context, void* block);
  void* context;
};

[[nodiscard]] void* media_heap_alloc(const media_heap* heap, size_t bytes);
void media_heap_free(const media_heap* heap, void* block);

// The heap over os_aligned_malloc (128-byte aligned blocks).
const media_heap* media_heap_aligned();
// The audio heap: the aligned heap until one is installed. Null restores the aligned heap.
const media_heap* media_heap_audio();
void media_heap_set_audio(const media_heap* heap);
