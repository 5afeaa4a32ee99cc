// The heap interface and its default over the OS layer's aligned memory.
#include "media/base/media_heap.h"

#include <atomic>

#include "media/base/os.h"

namespace {

void* aligned_alloc_bytes(void*, size_t bytes) {
  return os_aligned_malloc(bytes);
}

void aligned_free_block(void*, void* block) {
  os_aligned_free(block);
}

constexpr media_heap kAlignedHeap{aligned_alloc_bytes, aligned_free_block, nullptr};

// Null stands for kAlignedHeap, so the audio heap works before anything is installed.
std::atomic<const media_heap*> audio_heap{nullptr};

}  // namespace

void* media_heap_alloc(const media_heap* heap, size_t bytes) {
  return heap->alloc(heap->context, bytes);
}

void media_heap_free(const media_heap* heap, void* block) {
  // Null stops here and never reaches the heap's own function.
  if (block) heap->free(heap->context, block);
}

const media_heap* media_heap_aligned() {
  return &kAlignedHeap;
}

const media_heap* media_heap_audio() {
  const media_heap* heap = audio_heap.load(std::memory_order_acquire);
  return heap ? heap : &kAlignedHeap;
}

// Only the pointer is kept, so the heap must outlive its use, and a block must go back to the heap
// that supplied it, not to one installed since.
void media_heap_set_audio(const media_heap* heap) {
  audio_heap.store(heap, std::memory_order_release);
}
