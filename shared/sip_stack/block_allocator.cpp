// shared/sip_stack/block_allocator.cpp: the SDP arena (see block_allocator.h).
#include "shared/sip_stack/block_allocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Both counters go up before the arguments are checked, so refused calls count too. Relaxed order
// is enough, as no other data is published through them.
std::atomic<uint32_t> alloc_noof{0};
std::atomic<uint32_t> free_noof{0};

constexpr uint32_t kBitsPerWord = 32;
constexpr size_t kRunCountBytes = 4;
// The data area starts this far past an 8-byte boundary: block + 4 is then
// aligned for the pointers the tokenizer stores.
constexpr size_t kDataPhase = 4;

// Rounds up: 32 blocks need one word, 33 need two. The unused high bits of the last word are never
// set.
uint32_t bitmap_words(uint32_t blocks) { return (blocks + kBitsPerWord - 1) / kBitsPerWord; }

bool block_used(const BLOCK_ALLOCATOR* allocator, uint32_t index) {
  return (allocator->bitmap[index / kBitsPerWord] >> (index % kBitsPerWord)) & 1u;
}

void set_block(BLOCK_ALLOCATOR* allocator, uint32_t index, bool used) {
  const uint32_t bit = 1u << (index % kBitsPerWord);
  if (used)
    allocator->bitmap[index / kBitsPerWord] |= bit;
  else
    allocator->bitmap[index / kBitsPerWord] &= ~bit;
}

// Most significant byte first, whatever the processor's own order; read_run_count must mirror it.
void write_run_count(uint8_t* at, uint32_t count) {
  at[0] = static_cast<uint8_t>(count >> 24);
  at[1] = static_cast<uint8_t>(count >> 16);
  at[2] = static_cast<uint8_t>(count >> 8);
  at[3] = static_cast<uint8_t>(count);
}

uint32_t read_run_count(const uint8_t* at) {
  return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
         (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

// The caller makes sure that first + count does not pass the number of blocks; this loop tests
// bits only.
bool run_is_free(const BLOCK_ALLOCATOR* allocator, uint32_t first, uint32_t count) {
  for (uint32_t index = first; index < first + count; ++index)
    if (block_used(allocator, index)) return false;
  return true;
}

// Whole bitmap words or bytes that are full are stepped over at once; the
// rest of a word is tested block by block.
bool whole_word_used(const BLOCK_ALLOCATOR* allocator, uint32_t position) {
  // A last word with fewer than 32 real blocks never equals ~0, because its spare bits stay clear.
  // The search then enters that word and stops at the bound check in block_allocator_alloc.
  return position % kBitsPerWord == 0 && allocator->bitmap[position / kBitsPerWord] == ~0u;
}
bool whole_byte_used(const BLOCK_ALLOCATOR* allocator, uint32_t position) {
  return position % 8 == 0 &&
         ((allocator->bitmap[position / kBitsPerWord] >> (position % kBitsPerWord)) & 0xFFu) ==
             0xFFu;
}

}  // namespace

// With 8-byte pointers, a block size of 16 and a total of 8192 give (65536 - 160) / 129 = 506
// blocks and 16 bitmap words. The header's 32 bytes and the bitmap's 64 put the data at 96, padded
// to 100, so the record takes 8196 bytes: slightly more than total_bytes.
BLOCK_ALLOCATOR* block_allocator_create(uint32_t block_size, uint32_t total_bytes) {
  if (block_size == 0 || block_size % 8 != 0) return nullptr;
  const uint64_t total_bits = 8ull * total_bytes;
  // The subtraction below is unsigned and would wrap to a huge block count for a smaller total.
  if (total_bits <= 160) return nullptr;
  const uint64_t blocks = (total_bits - 160) / (8ull * block_size + 1);
  if (blocks == 0 || blocks > UINT32_MAX / block_size) return nullptr;
  const uint32_t block_count = static_cast<uint32_t>(blocks);
  const size_t bitmap_bytes = bitmap_words(block_count) * sizeof(uint32_t);
  size_t data_offset = sizeof(BLOCK_ALLOCATOR) + bitmap_bytes;
  // Pads to the next offset that leaves 4 when divided by 8: 96 becomes 100, while 36 stays as it
  // is.
  data_offset += (kDataPhase + 8 - data_offset % 8) % 8;
  const size_t size = data_offset + static_cast<size_t>(block_count) * block_size;
  if (size > UINT32_MAX) return nullptr;
  // malloc's alignment (16 on this target) keeps data_offset's phase.
  auto* base = static_cast<uint8_t*>(std::malloc(size));
  if (!base) return nullptr;
  auto* allocator = new (base) BLOCK_ALLOCATOR{};
  allocator->size = static_cast<uint32_t>(size);
  allocator->block_size = block_size;
  allocator->blocks = block_count;
  allocator->bitmap = reinterpret_cast<uint32_t*>(base + sizeof(BLOCK_ALLOCATOR));
  allocator->data = base + data_offset;
  // malloc leaves the bitmap words undefined, so they must be cleared before the first allocation
  // reads them.
  block_allocator_reset(allocator);
  return allocator;
}

// Bitmap and data lie in the same heap block as the header, so one free releases them and ends
// every address handed out.
void block_allocator_destroy(BLOCK_ALLOCATOR* allocator) {
  if (!allocator) return;
  allocator->~BLOCK_ALLOCATOR();
  std::free(allocator);
}

// Clears the bitmap only. Old contents and run counts stay in the data area, but
// block_allocator_free refuses a run whose blocks are not marked used.
void block_allocator_reset(BLOCK_ALLOCATOR* allocator) {
  if (!allocator) return;
  std::memset(allocator->bitmap, 0, bitmap_words(allocator->blocks) * sizeof(uint32_t));
}

void* block_allocator_alloc(BLOCK_ALLOCATOR* allocator, size_t bytes) {
  alloc_noof.fetch_add(1, std::memory_order_relaxed);
  if (!allocator || bytes > UINT32_MAX) return nullptr;
  // Room for the count word, rounded up to 4. With 16-byte blocks, 12 bytes pad to 16 and take one
  // block, 13 pad to 20 and take two; a request for 0 bytes still takes one.
  const uint64_t padded = (static_cast<uint64_t>(bytes) + kRunCountBytes + 3) & ~uint64_t{3};
  const uint64_t needed = (padded + allocator->block_size - 1) / allocator->block_size;
  if (needed > allocator->blocks) return nullptr;
  const uint32_t run = static_cast<uint32_t>(needed);
  const uint32_t end = bitmap_words(allocator->blocks) * kBitsPerWord;
  uint32_t position = 0;
  // Position is a multiple of 8 whenever this test runs: the skips add 32 or 8 and the inner loop
  // stops at a word's end. The skip tests for full words and bytes rely on that.
  while (position < end) {
    if (whole_word_used(allocator, position)) {
      position += kBitsPerWord;
      continue;
    }
    if (whole_byte_used(allocator, position)) {
      position += 8;
      continue;
    }
    const uint32_t word_end = (position / kBitsPerWord + 1) * kBitsPerWord;
    for (; position < word_end; ++position) {
      // Positions only rise, so once the run would pass the last block no later start can fit
      // either. The sum is 64-bit so that it cannot wrap.
      if (static_cast<uint64_t>(position) + run > allocator->blocks) return nullptr;
      // Only the start of the run is confined to this word; the run itself may reach into the next
      // ones.
      if (!run_is_free(allocator, position, run)) continue;
      for (uint32_t index = position; index < position + run; ++index)
        set_block(allocator, index, true);
      uint8_t* block = allocator->data + static_cast<size_t>(position) * allocator->block_size;
      write_run_count(block, run);
      return block + kRunCountBytes;
    }
  }
  return nullptr;
}

// Every check comes before the first bit is cleared, so a refused address leaves the bitmap as it
// was.
bool block_allocator_free(BLOCK_ALLOCATOR* allocator, void* address) {
  free_noof.fetch_add(1, std::memory_order_relaxed);
  if (!allocator || !address) return false;
  const auto at = reinterpret_cast<uintptr_t>(address);
  const auto data = reinterpret_cast<uintptr_t>(allocator->data);
  const uint64_t area = static_cast<uint64_t>(allocator->blocks) * allocator->block_size;
  // The first comparison keeps the subtraction in the second from wrapping below zero.
  if (at < data + kRunCountBytes || at - data - kRunCountBytes >= area) return false;
  const uintptr_t offset = at - data - kRunCountBytes;
  // Addresses handed out are data + 4 + k x block size. With 16-byte blocks, data + 36 gives
  // offset 32 and block 2; data + 40 is refused.
  if (offset % allocator->block_size != 0) return false;
  const auto first = static_cast<uint32_t>(offset / allocator->block_size);
  const uint32_t count = read_run_count(static_cast<const uint8_t*>(address) - kRunCountBytes);
  // Comparing with the blocks left after `first` avoids a sum that could overflow on a damaged
  // count.
  if (count == 0 || count > allocator->blocks - first) return false;
  for (uint32_t index = first; index < first + count; ++index)
    if (!block_used(allocator, index)) return false;
  for (uint32_t index = first; index < first + count; ++index) set_block(allocator, index, false);
  return true;
}

void block_allocator_stats(const BLOCK_ALLOCATOR* allocator, uint32_t* total_out,
                           uint32_t* block_size_out, uint32_t* free_out, uint32_t* any_free_out) {
  uint32_t free_blocks = 0;
  for (uint32_t index = 0; index < allocator->blocks; ++index)
    free_blocks += block_used(allocator, index) ? 0 : 1;
  if (total_out) *total_out = allocator->blocks;
  if (block_size_out) *block_size_out = allocator->block_size;
  if (free_out) *free_out = free_blocks;
  if (any_free_out) *any_free_out = free_blocks > 0 ? 1 : 0;
}

void block_allocator_dump(const BLOCK_ALLOCATOR* allocator, print_sink sink, void* user) {
  print_to_sink(sink, user, "Block allocator %p:\n", static_cast<const void*>(allocator));
  print_to_sink(sink, user, "alloc_noof=%u, free_noof=%u\n", block_allocator_alloc_noof(),
                block_allocator_free_noof());
  print_to_sink(sink, user, "  Total size:%u,  Block size:%u,  Number of blocks:%u\n",
                allocator->size, allocator->block_size, allocator->blocks);
  print_to_sink(sink, user, "  Index:\n");
  constexpr uint32_t kBlocksPerLine = 64;
  // Flipped before its first use, so the first run prints as '1'. Two adjacent runs of 2 and 3
  // blocks followed by a free one show as "11000.".
  char run_mark = '0';
  uint32_t run_left = 0;  // blocks of the current run still to print
  for (uint32_t index = 0; index < allocator->blocks; ++index) {
    if (index % kBlocksPerLine == 0 && index != 0) sink(user, "    ", 4);
    char mark = '.';
    if (block_used(allocator, index)) {
      if (run_left == 0) {
        // A run's length comes from its count word; a damaged count is read
        // as one block so that the map still ends.
        const uint32_t count =
            read_run_count(allocator->data + static_cast<size_t>(index) * allocator->block_size);
        run_left = count == 0 || count > allocator->blocks - index ? 1 : count;
        run_mark = run_mark == '1' ? '0' : '1';
      }
      --run_left;
      mark = run_mark;
    } else {
      // A free block ends the run even if its count claimed more, so the next used block is read
      // as a new run.
      run_left = 0;
    }
    sink(user, &mark, 1);
    if (index % kBlocksPerLine == kBlocksPerLine - 1 || index + 1 == allocator->blocks)
      sink(user, "\n", 1);
  }
}

uint32_t block_allocator_alloc_noof() { return alloc_noof.load(std::memory_order_relaxed); }
uint32_t block_allocator_free_noof() { return free_noof.load(std::memory_order_relaxed); }
