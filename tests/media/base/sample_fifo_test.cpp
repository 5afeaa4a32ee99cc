// The sample FIFO: watermarks, fill level, allocation failures.
#include "media/base/sample_fifo.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "media/base/media_heap.h"

namespace {

// Refuses the allocation with the given number (1 = the first), counting the rest. Huge
// buffers are never touched by these tests, so they get a stand-in address instead of memory.
struct RefusingHeap {
  int refuse_at = 0;
  int calls = 0;
  int live = 0;
  media_heap heap{alloc, release, this};
  static inline int16_t stand_in[8];

  static void* alloc(void* context, size_t bytes) {
    auto* self = static_cast<RefusingHeap*>(context);
    if (++self->calls == self->refuse_at) return nullptr;
    ++self->live;
    if (bytes > (size_t{1} << 20)) return stand_in;
    return media_heap_alloc(media_heap_aligned(), bytes);
  }
  static void release(void* context, void* block) {
    --static_cast<RefusingHeap*>(context)->live;
    if (block != stand_in) media_heap_free(media_heap_aligned(), block);
  }
};

struct MarkCase {
  uint32_t size;
  uint32_t high, upper, lower, low;
};
// 5/6, 4/6, 2/6 and 1/6 of the size, rounded down.
constexpr MarkCase kMarkCases[] = {
    {600, 500, 400, 200, 100},
    {7, 5, 4, 2, 1},
    {1, 0, 0, 0, 0},
    // 5 x size passes 32 bits: the marks are still exact.
    {0xFFFFFFFFu, 3579139412, 2863311530, 1431655765, 715827882},
};

TEST(SampleFifo, watermarks_are_sixths_of_the_size) {
  for (const MarkCase& c : kMarkCases) {
    RefusingHeap heap;
    sample_fifo* fifo = sample_fifo_create(&heap.heap, c.size);
    ASSERT_NE(fifo, nullptr) << c.size;
    EXPECT_EQ(fifo->size, c.size);
    EXPECT_EQ(fifo->high_mark, c.high) << c.size;
    EXPECT_EQ(fifo->upper_mark, c.upper) << c.size;
    EXPECT_EQ(fifo->lower_mark, c.lower) << c.size;
    EXPECT_EQ(fifo->low_mark, c.low) << c.size;
    EXPECT_EQ(fifo->counter[0], 0u);
    EXPECT_EQ(fifo->counter[1], 0u);
    EXPECT_EQ(sample_fifo_fill(fifo), 0u);
    sample_fifo_destroy(fifo);
    EXPECT_EQ(heap.live, 0);
  }
}

TEST(SampleFifo, fill_is_write_minus_read_modulo_the_size) {
  sample_fifo* fifo = sample_fifo_create(nullptr, 600);  // the audio heap
  ASSERT_NE(fifo, nullptr);
  struct FillCase {
    uint32_t write, read, fill;
  };
  const FillCase kCases[] = {{5, 2, 3}, {2, 5, 597}, {0, 599, 1}, {599, 0, 599}, {300, 300, 0}};
  for (const FillCase& c : kCases) {
    fifo->write_index = c.write;
    fifo->read_index = c.read;
    EXPECT_EQ(sample_fifo_fill(fifo), c.fill) << c.write << "," << c.read;
  }
  fifo->buffer[599] = -1;  // the buffer holds all 600 samples
  sample_fifo_destroy(fifo);
  sample_fifo_destroy(nullptr);
}

TEST(SampleFifo, a_buffer_that_cannot_be_had_gives_the_record_back) {
  for (int refuse_at : {1, 2}) {
    RefusingHeap heap;
    heap.refuse_at = refuse_at;
    EXPECT_EQ(sample_fifo_create(&heap.heap, 160), nullptr) << refuse_at;
    EXPECT_EQ(heap.live, 0) << refuse_at;
  }
}

// regression: a FIFO of size 0 divided by zero in its fill query.
TEST(SampleFifo, rejects_size_zero) {
  RefusingHeap heap;
  EXPECT_EQ(sample_fifo_create(&heap.heap, 0), nullptr);
  EXPECT_EQ(heap.calls, 0);
}

}  // namespace
