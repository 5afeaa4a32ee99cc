// Variable-size blocks: boundary tags, next fit, merge on free.
#include "media/base/vsb.h"

#include <atomic>
#include <cstring>

#include "media/base/dbg.h"
#include "media/base/os.h"

// Hands out runs of blocks from one data area and records them only in a table of 16-bit tags kept
// apart from it. Allocation walks from run to run by tag length, beginning at the pool's start
// position; freeing and defragmenting reach the neighbouring runs through the tags on either side
// and join free ones. Tags, start position and usage counts are shared state, so the operations
// that change them hold the pool's mutex through vsb_guard. Start must stay on the first block of
// a run or past the area, because the walk reads lengths from there. The assertion keeps the
// header struct clear of the tags, which begin vsb_header_bytes into the same memory.
static_assert(sizeof(vsb) <= vsb_header_bytes);

namespace {

// Counts over all pools and is raised before any pool's mutex is taken, hence atomic; relaxed
// order is enough for a bare count.
std::atomic<uint32_t> defrag_calls{0};

// Past every area (at most 32727 blocks): the next search begins at block 0.
constexpr uint16_t kStartFromZero = 0xFFFF;

// The numeric value is printed as err= when a fatal pool stops the process.
enum class walk_error { none = 0, no_fit = 1, corrupt_tags = 2 };

class vsb_guard {
 public:
  explicit vsb_guard(vsb* pool) : mutex_(pool->mutex) { os_mutex_lock(mutex_); }
  ~vsb_guard() { os_mutex_unlock(mutex_); }
  vsb_guard(const vsb_guard&) = delete;
  vsb_guard& operator=(const vsb_guard&) = delete;

 private:
  os_mutex* mutex_;
};

bool allocated(uint16_t tag) {
  return (tag & vsb_tag_allocated) != 0;
}

// Writes a run's first and last tags (the same word for a run of one block).
void write_run(vsb* pool, int first, int length, bool is_allocated) {
  // The last tag is written first because a run of one block has both tags in one word, where the
  // allocated bit must survive: length 1, allocated, ends as 0x8001.
  pool->tags[first + length - 1] = static_cast<uint16_t>(length);
  pool->tags[first] = static_cast<uint16_t>(length | (is_allocated ? vsb_tag_allocated : 0));
}

// The block index of `address`, which may lie outside 0 .. blocks-1.
int64_t block_of(const vsb* pool, const void* address) {
  auto offset = static_cast<int64_t>(reinterpret_cast<intptr_t>(address) -
                                     reinterpret_cast<intptr_t>(pool->data_base));
  // Division would round an offset of -1 to block 0 and accept the byte just below the base; the
  // shift gives -1, which inside() rejects.
  return offset >> pool->shift;  // arithmetic: below the base stays negative
}

// Takes the 64-bit index so that a far-off address is rejected before it is narrowed to int.
bool inside(const vsb* pool, int64_t block) {
  return block >= 0 && block < pool->blocks;
}

// Next fit from the start position: the first free run of at least `need` blocks, in
// order, wrapping once round the area.
walk_error find_run(const vsb* pool, uint32_t need, int* found) {
  // Start equals the block count after an allocation that ended at the area's end, and is
  // kStartFromZero after some frees; both mean block 0.
  int position = pool->start < pool->blocks ? pool->start : 0;
  // Tags inside a run are 0, so a zero here means that start is not on a run and the walk could
  // not advance.
  if (pool->tags[position] == 0) os_exitf("vsb_alloc bad start position");
  int scanned = 0;
  for (;;) {
    // For example, 10 blocks hold allocated 4, free 3, allocated 3, with start 7 and need 2: block
    // 7 is allocated, the position wraps to 0, block 0 is allocated, and the free run at 4 is
    // found.
    uint16_t tag = pool->tags[position];
    int length = tag & vsb_tag_length;
    if (length == 0) return walk_error::corrupt_tags;
    if (!allocated(tag) && static_cast<uint32_t>(length) >= need) {
      *found = position;
      return walk_error::none;
    }
    position += length;
    scanned += length;
    if (position >= pool->blocks) position = 0;
    // Runs tile the area exactly, so the lengths add up to the block count after one full turn,
    // whatever the start was.
    if (scanned >= pool->blocks) return walk_error::no_fit;
  }
}

}  // namespace

// 191 is the 64 header bytes plus 127 for rounding up: 100 blocks need 64 + 200 = 264 bytes and
// get 384.
void vsb_memreq(int shift, int blocks, size_t* header_bytes, size_t* data_bytes) {
  *header_bytes = (size_t{2} * blocks + 191) & ~size_t{127};
  *data_bytes = ((static_cast<size_t>(blocks) << shift) + 127) & ~size_t{127};
}

vsb* vsb_create(int shift, int blocks, void* header_memory, void* data_memory, bool with_mutex,
                bool fatal_on_failure, bool cache_hook) {
  if (shift < vsb_shift_min || shift > vsb_shift_max || blocks < 1 || blocks > vsb_blocks_max)
    os_exitf("vsb only supports blocksize/numblocks <32768 (%d %d)", shift, blocks);
  auto* pool = static_cast<vsb*>(header_memory);
  std::memset(pool, 0, sizeof(vsb));
  pool->tags =
      reinterpret_cast<uint16_t*>(static_cast<unsigned char*>(header_memory) + vsb_header_bytes);
  // The caller's memory may hold anything, and a tag left non-zero inside a run would be taken for
  // a run boundary.
  std::memset(pool->tags, 0, sizeof(uint16_t) * blocks);
  pool->magic = vsb_magic;
  pool->data_base = static_cast<unsigned char*>(data_memory);
  // 32768 does not fit the signed 16-bit field; the code uses 1 << shift throughout.
  pool->block_size = static_cast<int16_t>(1 << shift);
  pool->shift = static_cast<uint16_t>(shift);
  pool->blocks = static_cast<int16_t>(blocks);
  write_run(pool, 0, blocks, false);
  pool->start = 0;
  pool->flags = static_cast<uint16_t>((fatal_on_failure ? vsb_flag_fatal : 0) |
                                      (cache_hook ? vsb_flag_cache_hook : 0));
  // Failure to get the mutex stops the process whatever fatal_on_failure says, as that flag
  // governs allocations only.
  if (with_mutex) {
    pool->mutex = os_mutex_create("vsb_mutex");
    if (!pool->mutex) os_exitf("vsb create error (no memory for vsb_mutex)");
  }
  return pool;
}

void vsb_destroy(vsb* pool) {
  if (!pool) return;
  os_mutex_destroy(pool->mutex);
  // With the pointer cleared, vsb_lock does nothing from now on. Header, tags and data stay as
  // they were.
  pool->mutex = nullptr;
}

// Takes the front of the run that find_run chose and leaves the rest as a shorter free run. With
// 64-byte blocks, 100 bytes need 2 blocks; from an empty pool of 10 the tags become 0x8002 and 2
// at blocks 0 and 1, and 8 at blocks 2 and 9.
void* vsb_alloc(vsb* pool, size_t size) {
  if (size == 0) return nullptr;
  if (!pool) {
    os_errorf("null pointer passed to vsb_alloc!!");
    return nullptr;
  }
  vsb_guard guard(pool);
  // Rounded up without forming size + block size, which could wrap to a small number.
  uint64_t need =
      (uint64_t{size} >> pool->shift) + ((size & ((size_t{1} << pool->shift) - 1)) != 0);
  // Returns null even in a pool with vsb_flag_fatal. The test also has to come before the count is
  // narrowed to 32 bits.
  if (need > vsb_alloc_blocks_max) return nullptr;
  int first = 0;
  walk_error error = find_run(pool, static_cast<uint32_t>(need), &first);
  if (error != walk_error::none) {
    if (!(pool->flags & vsb_flag_fatal)) return nullptr;
    os_errorf("**** vsb alloc (v=%x size=%d) failed", pool, static_cast<int32_t>(size));
    // vsb_dump reaches vsb_stats, which locks again on this thread, so the mutex has to be
    // recursive.
    vsb_dump(pool);
    os_exitf("exiting from vsb alloc - 0x%x %d %d err=%d size=%d", pool, 1 << pool->shift,
             pool->blocks, static_cast<int>(error), static_cast<int32_t>(size));
  }
  auto blocks = static_cast<int>(need);
  int length = pool->tags[first] & vsb_tag_length;
  // The rest ends where the old run ended, so its last tag replaces the old one and no stale tag
  // is left inside either run.
  if (length > blocks) write_run(pool, first + blocks, length - blocks, false);
  write_run(pool, first, blocks, true);
  pool->start = static_cast<uint16_t>(first + blocks);
  pool->in_use = static_cast<uint16_t>(pool->in_use + blocks);
  if (pool->in_use > pool->high_water) pool->high_water = static_cast<int16_t>(pool->in_use);
  return pool->data_base + (size_t{static_cast<uint32_t>(first)} << pool->shift);
}

void vsb_free(vsb* pool, void* address) {
  if (!address) return;
  vsb_guard guard(pool);
  int64_t at = block_of(pool, address);
  if (!inside(pool, at)) {
    os_errorf("vsb %x address %x not in block (start=%d) ", pool, address,
              static_cast<int32_t>(at));
    os_exitf("vsb_free numblocks %d bsize %d shift %d", pool->blocks, 1 << pool->shift,
             pool->shift);
  }
  auto start = static_cast<int>(at);
  uint16_t* tags = pool->tags;
  // Only a run's first tag carries the bit. A pointer past the first block of a run therefore
  // stops here, as does a second free of a run not handed out again.
  if (!allocated(tags[start])) os_exitf("vsb freeing address already freed?");
  int length = tags[start] & vsb_tag_length;
  pool->in_use = static_cast<uint16_t>(pool->in_use - length);
  tags[start] = static_cast<uint16_t>(length);
  // Must come before the merging, while length still covers just the freed run.
  if (pool->flags & vsb_flag_cache_hook)
    os_hook_barrier(address, size_t{static_cast<uint32_t>(length)} << pool->shift);

  // Merge with a free run on the right.
  int right = start + length;
  if (right < pool->blocks && !allocated(tags[right])) {
    int right_length = tags[right];
    // Both tags become interior. They are cleared before write_run because in a one-block run the
    // same word is also an outer tag, which write_run then sets again.
    tags[right - 1] = 0;
    tags[right] = 0;
    length += right_length;
    write_run(pool, start, length, false);
  }
  // Merge with a free run on the left. Either way the next search begins at the run that
  // ends here, which brings an emptied pool back to one run searched from block 0.
  if (start == 0) {
    pool->start = 0;
    return;
  }
  // The word before a run is the last tag of the run on the left, and its length leads back to
  // that run's first block: at start 7 a tag of 3 gives block 4.
  uint16_t left_last = tags[start - 1];
  if (allocated(left_last) || left_last == 0 || left_last > start) {
    pool->start = kStartFromZero;  // a one-block allocated run (or torn tags) on the left
    return;
  }
  int left = start - left_last;
  if (!allocated(tags[left])) {
    tags[start - 1] = 0;
    tags[start] = 0;
    // Here length already includes a run merged on the right: free 3 at block 4, freed 2 at 7 and
    // free 1 at 9 end as one run of 6 at block 4.
    write_run(pool, left, left_last + length, false);
  }
  pool->start = static_cast<uint16_t>(left);
}

void vsb_lock(vsb* pool, uint32_t flag) {
  if (!pool || !pool->mutex) return;
  if (flag & 0xFF)
    os_mutex_lock(pool->mutex);
  else
    os_mutex_unlock(pool->mutex);
}

int vsb_defrag(vsb* pool, void** address, uint8_t preserve) {
  // Counts every call, including those that move nothing.
  defrag_calls.fetch_add(1, std::memory_order_relaxed);
  if (!address || !*address) return 0;
  vsb_guard guard(pool);
  int64_t at = block_of(pool, *address);
  if (!inside(pool, at)) os_exitf("VSB defrag: bad address %x", static_cast<int32_t>(at));
  if (preserve) os_exitf("vsb_defrag: preserve contents not implemented");
  auto start = static_cast<int>(at);
  uint16_t* tags = pool->tags;
  if (!allocated(tags[start]) || start == 0) return 0;
  uint16_t left_last = tags[start - 1];
  if (allocated(left_last)) return 0;  // a one-block allocated run
  if (left_last == 0 || left_last > start)
    os_exitf("Weird defrag error %d %d", 0, static_cast<int>(left_last));
  int left = start - left_last;
  uint16_t left_first = tags[left];
  if (allocated(left_first)) return 0;  // an allocated run of several blocks
  if (left_first != left_last)
    os_exitf("Weird defrag error %d %d", static_cast<int>(left_first), static_cast<int>(left_last));

  // Swap the two runs' places: the allocated run starts where the free run started.
  int length = tags[start] & vsb_tag_length;
  int free_length = left_last;
  // These are the outer tags of both runs. With free 3 at block 4 and allocated 2 at block 7,
  // blocks 4, 6, 7 and 8 are cleared; then the allocated run takes 4 to 5 and the free one 6 to 8.
  for (int boundary : {left, start - 1, start, start + length - 1}) tags[boundary] = 0;
  write_run(pool, left, length, true);
  int free_first = left + length;
  int right = free_first + free_length;
  // The free run has moved up against whatever followed the allocated one, so a free run there
  // must be joined to keep two free runs from lying side by side.
  if (right < pool->blocks && !allocated(tags[right])) {
    int right_length = tags[right];
    tags[right - 1] = 0;
    tags[right] = 0;
    free_length += right_length;
  }
  write_run(pool, free_first, free_length, false);
  // The old start may now lie inside a run; block 0 is the first block of a run in any layout.
  pool->start = 0;
  *address = pool->data_base + (size_t{static_cast<uint32_t>(left)} << pool->shift);
  return 1;
}

uint32_t vsb_defrag_calls() {
  return defrag_calls.load(std::memory_order_relaxed);
}

void vsb_stats(vsb* pool, vsb_statistics* out) {
  vsb_guard guard(pool);
  uint32_t used_blocks = 0;
  uint32_t free_blocks = 0;
  uint32_t largest_free = 0;
  uint32_t allocated_runs = 0;
  uint32_t free_runs = 0;
  for (int position = 0; position < pool->blocks;) {
    uint16_t tag = pool->tags[position];
    uint32_t length = tag & vsb_tag_length;
    if (length == 0) {
      // The walk cannot go on from a zero tag, so the figures below cover only the runs before it.
      os_errorf("inconsistent vsb heap error!");
      break;
    }
    if (allocated(tag)) {
      used_blocks += length;
      ++allocated_runs;
    } else {
      free_blocks += length;
      ++free_runs;
      if (length > largest_free) largest_free = length;
    }
    position += static_cast<int>(length);
  }
  // Even 32727 blocks of 32768 bytes come to about 1.07 thousand million bytes, so these products
  // fit 32 bits.
  uint32_t block_bytes = 1u << pool->shift;
  out->total_bytes = block_bytes * (used_blocks + free_blocks);
  out->used_bytes = block_bytes * used_blocks;
  out->largest_free_bytes = block_bytes * largest_free;
  out->high_water_bytes = block_bytes * static_cast<uint32_t>(pool->high_water);
  out->run_counts = allocated_runs << 16 | free_runs;
}

void vsb_dump(vsb* pool) {
  dbg_printf("VSB_DUMP\n");
  vsb_statistics figures{};
  vsb_stats(pool, &figures);
  os_errorf("**** VSB DUMP!");
  os_errorf("**** blocksize %d blocks %d", 1 << pool->shift, pool->blocks);
  os_errorf("**** tot %d used %d max %d high %d frag %d", figures.total_bytes, figures.used_bytes,
            figures.largest_free_bytes, figures.high_water_bytes, figures.run_counts);
}

// Judges the block as the first of a run; one strictly inside a run has tag 0 and gives
// vsb_check_zero_tag.
int vsb_check(vsb* pool, const void* address) {
  if (!address) return vsb_check_null;
  int64_t at = block_of(pool, address);
  if (!inside(pool, at)) return vsb_check_outside;
  vsb_guard guard(pool);
  auto block = static_cast<int>(at);
  uint16_t tag = pool->tags[block];
  if (tag == 0) return vsb_check_zero_tag;
  int result = allocated(tag) ? vsb_check_allocated : vsb_check_free;
  int length = tag & vsb_tag_length;
  // Has to precede the read of the last tag, whose index would lie past the area.
  if (block + length > pool->blocks) return result | vsb_check_too_long;
  uint16_t last = pool->tags[block + length - 1];
  // In a one-block run the last tag is the first one, allocated bit included; in a longer run it
  // is the bare length.
  if (last != (length == 1 ? tag : length)) result |= vsb_check_bad_last_tag;
  return result;
}

// Needs no lock, since it reads only fields fixed at creation. Bytes added by rounding the data
// size up to 128 count as outside.
int vsb_contains(const vsb* pool, const void* address) {
  return inside(pool, block_of(pool, address));
}

void* vsb_base(const vsb* pool) {
  return pool->data_base;
}
