// media/base/sample_fifo.h: a FIFO of 16-bit samples with four fill watermarks (at 5/6, 4/6,
// 2/6 and 1/6 of its size) for watching how full an audio path runs.
// Threads: one FIFO belongs to one thread at a time.
// Ownership: the record and its buffer come from the heap given at creation and go back to it.
#pragma once
#include <cstdint>

struct media_heap;

struct sample_fifo {
  int16_t* buffer;
  uint32_t size;  // in samples
  uint32_t write_index;
  uint32_t read_index;
  uint32_t high_mark;   // 5 x size / 6
  uint32_t upper_mark;  // 4 x size / 6
  uint32_t lower_mark;  // 2 x size / 6
  uint32_t low_mark;    // size / 6
  uint32_t counter[2];
  const media_heap* heap;
};

// A FIFO of `size` samples, empty, from `heap` (null: the audio heap). Null when either
// allocation fails (the record is given back when the buffer cannot be had) or the size is 0.
[[nodiscard]] sample_fifo* sample_fifo_create(const media_heap* heap, uint32_t size);
// Samples waiting: (write + size - read) modulo size.
uint32_t sample_fifo_fill(const sample_fifo* fifo);
// Frees buffer and record; null is ignored.
void sample_fifo_destroy(sample_fifo* fifo);
