// The sample FIFO's lifetime and fill level.
#include "media/base/sample_fifo.h"

#include "media/base/media_heap.h"

namespace {

// The product is taken in 64 bits because 5 x size can exceed 32 bits. The division rounds down: a
// size of 100 gives marks of 83, 66, 33 and 16.
uint32_t size_fraction(uint32_t size, uint32_t sixths) {
  return static_cast<uint32_t>(uint64_t{size} * sixths / 6);
}

}  // namespace

sample_fifo* sample_fifo_create(const media_heap* heap, uint32_t size) {
  // A FIFO of no samples would divide by zero in every fill query.
  if (size == 0) return nullptr;
  // The heap chosen here is stored in the record, so destruction returns both blocks to it.
  if (!heap) heap = media_heap_audio();
  auto* fifo = static_cast<sample_fifo*>(media_heap_alloc(heap, sizeof(sample_fifo)));
  if (!fifo) return nullptr;
  auto* buffer = static_cast<int16_t*>(media_heap_alloc(heap, size_t{size} * sizeof(int16_t)));
  if (!buffer) {
    media_heap_free(heap, fifo);
    return nullptr;
  }
  *fifo = {buffer,
           size,
           0,
           0,
           size_fraction(size, 5),
           size_fraction(size, 4),
           size_fraction(size, 2),
           size_fraction(size, 1),
           {0, 0},
           heap};
  return fifo;
}

// Adding the size first keeps the difference from going negative: size 100, write 10, read 90
// gives 20. Equal indices read as empty, so the result is at most size - 1.
uint32_t sample_fifo_fill(const sample_fifo* fifo) {
  return static_cast<uint32_t>((uint64_t{fifo->write_index} + fifo->size - fifo->read_index) %
                               fifo->size);
}

void sample_fifo_destroy(sample_fifo* fifo) {
  if (!fifo) return;
  // The buffer goes first, because its pointer is read from the record.
  media_heap_free(fifo->heap, fifo->buffer);
  media_heap_free(fifo->heap, fifo);
}
