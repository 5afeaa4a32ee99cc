/*
 * Exercises a pool that works on external buffers, the keys, through a few internal slots. A key
 * reaches a slot by copy-in, which loads it, or by acquire, which does not. It leaves by release,
 * which writes back, or by unlock or discard, which do not. The pools live in memory of exactly
 * the requested size, and cache hits are shown by changing a key's buffer behind the pool's back.
 * The fatal cases use up or misuse the slots and match the printed code.
 */
#include "media/base/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "media/base/fsb.h"
#include "tests/support/media_fatal.h"

namespace {

// The areas come from malloc, so they must go back through free and not through delete.
struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};
using raw_block = std::unique_ptr<unsigned char, free_deleter>;

// A pool in internal and external memory of exactly the sizes buffer_pool_memreq asks for.
class ExactPool {
 public:
  ExactPool(uint32_t buffer_size, uint32_t buffers, uint32_t slots, bool with_mutex) {
    // The sizes must be known before the two areas can be allocated, and the areas must exist
    // before the pool is created in them.
    buffer_pool_memreq(buffer_size, buffers, slots, &internal_bytes, &external_bytes);
    internal_.reset(static_cast<unsigned char*>(std::malloc(internal_bytes)));
    external_.reset(static_cast<unsigned char*>(std::malloc(external_bytes)));
    pool = buffer_pool_create(buffer_size, buffers, slots, internal_.get(), external_.get(),
                              with_mutex);
  }
  // The destructor body runs before the members are destroyed, so the pool is shut down while its
  // memory is still there.
  ~ExactPool() { buffer_pool_destroy(pool); }
  // A copy would destroy the same pool a second time.
  ExactPool(const ExactPool&) = delete;
  ExactPool& operator=(const ExactPool&) = delete;
  // A buffer filled with `value`.
  void* filled_buffer(unsigned char value) {
    void* key = buffer_pool_alloc(pool);
    // An empty pool gives a null key, which is returned as it is; a caller may loop until then to
    // use up all buffers. The fill covers the rounded slot size, so a pool for 322 bytes gets 328
    // filled.
    if (key) std::memset(key, value, pool->slot_size);
    return key;
  }

  size_t internal_bytes = 0;
  size_t external_bytes = 0;
  buffer_pool* pool = nullptr;

 private:
  raw_block internal_;
  raw_block external_;
};

bool all_bytes_are(const void* area, size_t length, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(area);
  for (size_t i = 0; i < length; ++i)
    if (bytes[i] != value) return false;
  return true;
}

TEST(BufferPool, memreq_of_the_tick_buffers) {
  size_t internal = 0;
  size_t external = 0;
  buffer_pool_memreq(320, 512, 6, &internal, &external);
  // Record 40, table of 8 entries of 16 bytes, fsb header (40 + 1024 + 64), 6 slots of 320.
  EXPECT_EQ(internal, 40u + 128u + 1128u + 1920u);
  // Only the buffers themselves are external, 163840 bytes here; the record, the tables and the
  // slots all count as internal.
  EXPECT_EQ(external, 512u * 320u);
}

TEST(BufferPool, slot_size_is_the_buffer_size_rounded_up_to_8) {
  EXPECT_EQ(ExactPool(320, 4, 2, false).pool->slot_size, 320);
  // 322 is not a multiple of 8, and the next one is 41 * 8 = 328; 320 = 40 * 8 stays as it is.
  EXPECT_EQ(ExactPool(322, 4, 2, false).pool->slot_size, 328);
}

TEST(BufferPool, copy_in_loads_release_writes_back) {
  ExactPool p(64, 4, 2, true);
  void* key = p.filled_buffer(0x11);
  auto* slot = static_cast<unsigned char*>(buffer_pool_copy_in(p.pool, key));
  // The slot is a separate copy. Were it the key's own memory, the later checks on what is written
  // back would prove nothing.
  ASSERT_NE(slot, key);
  EXPECT_TRUE(all_bytes_are(slot, 64, 0x11));
  std::memset(slot, 0x22, 64);
  EXPECT_TRUE(all_bytes_are(key, 64, 0x11));  // nothing written back yet
  buffer_pool_release(p.pool, slot);
  EXPECT_TRUE(all_bytes_are(key, 64, 0x22));
}

TEST(BufferPool, release_then_copy_in_of_the_same_key_returns_the_slot_without_reloading) {
  ExactPool p(64, 4, 6, false);
  void* key = p.filled_buffer(0x33);
  void* slot = buffer_pool_copy_in(p.pool, key);
  // Release ends the use but leaves the key cached in its slot, so the next copy-in can be a hit.
  buffer_pool_release(p.pool, slot);
  // Changed behind the pool's back: a reload would bring 0x44 into the slot.
  std::memset(key, 0x44, 64);
  EXPECT_EQ(buffer_pool_copy_in(p.pool, key), slot);
  EXPECT_TRUE(all_bytes_are(slot, 64, 0x33));
}

TEST(BufferPool, acquire_does_not_load) {
  ExactPool p(64, 4, 1, false);
  void* first = p.filled_buffer(0x01);
  void* slot = buffer_pool_copy_in(p.pool, first);
  // Unlock ends the use of the only slot; without it the acquire below would find no slot and stop
  // the process.
  buffer_pool_unlock_buffer(p.pool, slot);
  void* second = p.filled_buffer(0x02);
  // The one slot is reused for the second key and still holds the first key's bytes.
  EXPECT_EQ(buffer_pool_acquire(p.pool, second), slot);
  EXPECT_TRUE(all_bytes_are(slot, 64, 0x01));
}

TEST(BufferPool, after_unlock_another_key_may_reuse_the_slot_and_the_first_keeps_its_contents) {
  ExactPool p(64, 4, 1, false);
  void* first = p.filled_buffer(0x10);
  auto* slot = static_cast<unsigned char*>(buffer_pool_copy_in(p.pool, first));
  std::memset(slot, 0x5A, 64);
  buffer_pool_release(p.pool, slot);  // written back: 0x5A
  EXPECT_EQ(buffer_pool_copy_in(p.pool, first), slot);
  // This change exists only in the slot. Unlock does not write it back, so `first` keeps the 0x5A
  // of the earlier release when the second key takes over the slot.
  std::memset(slot, 0x77, 64);
  buffer_pool_unlock_buffer(p.pool, slot);  // not written back
  void* second = p.filled_buffer(0x20);
  EXPECT_EQ(buffer_pool_copy_in(p.pool, second), slot);
  EXPECT_TRUE(all_bytes_are(slot, 64, 0x20));
  EXPECT_TRUE(all_bytes_are(first, 64, 0x5A));
}

// A cached slot must equal its key's buffer: a slot acquired and unlocked without being
// loaded or written back still holds another key's bytes and is freed, not cached.
struct NeverLoadedCase {
  // Shown by SCOPED_TRACE when a check of this case fails.
  const char* name;
  // Leaves the one slot holding 0xAA bytes that belong to no key but `first`.
  void (*fill_slot)(buffer_pool* pool, void* first);
};

// Both ways end with 0xAA in the slot but by different paths: the first loads it from the buffer,
// the second writes it into a slot that was only acquired.
const NeverLoadedCase kNeverLoadedCases[] = {
    {"first key copied in and unlocked",
     [](buffer_pool* pool, void* first) {
       buffer_pool_unlock_buffer(pool, buffer_pool_copy_in(pool, first));
     }},
    {"first key acquired, written and unlocked",
     [](buffer_pool* pool, void* first) {
       void* slot = buffer_pool_acquire(pool, first);
       std::memset(slot, 0xAA, pool->slot_size);
       buffer_pool_unlock_buffer(pool, slot);
     }},
};

TEST(BufferPool, unlocking_a_slot_never_loaded_frees_it_instead_of_caching_another_keys_bytes) {
  for (const NeverLoadedCase& c : kNeverLoadedCases) {
    SCOPED_TRACE(c.name);
    ExactPool p(64, 4, 1, false);
    void* first = p.filled_buffer(0xAA);
    void* second = p.filled_buffer(0xBB);
    c.fill_slot(p.pool, first);
    // The slot now belongs to `second` but still holds the bytes of `first`, since acquire does
    // not load.
    void* slot = buffer_pool_acquire(p.pool, second);
    ASSERT_TRUE(all_bytes_are(slot, 64, 0xAA));  // the slot's old bytes, as acquire promises
    buffer_pool_unlock_buffer(p.pool, slot);
    // Had the slot been cached for `second`, the copy-in below would be a hit and return 0xAA; a
    // free slot forces a load of the real 0xBB.
    EXPECT_EQ(p.pool->slots[0].state, buffer_pool_slot_state::free);
    EXPECT_TRUE(all_bytes_are(buffer_pool_copy_in(p.pool, second), 64, 0xBB));
  }
}

TEST(BufferPool, unlocking_a_loaded_or_written_back_slot_still_caches_it) {
  ExactPool p(64, 4, 1, false);
  void* key = p.filled_buffer(0x31);
  void* slot = buffer_pool_copy_in(p.pool, key);
  buffer_pool_unlock_buffer(p.pool, slot);
  std::memset(key, 0x32, 64);  // behind the pool's back: a hit shows the cached copy
  EXPECT_EQ(buffer_pool_copy_in(p.pool, key), slot);
  EXPECT_TRUE(all_bytes_are(slot, 64, 0x31));
  // Writes 0x31 back over the 0x32 in the key's buffer, so slot and buffer agree again.
  buffer_pool_release(p.pool, slot);
  // Acquired from its cached slot, the key is still clean there: unlock keeps it cached.
  EXPECT_EQ(buffer_pool_acquire(p.pool, key), slot);
  buffer_pool_unlock_buffer(p.pool, slot);
  EXPECT_EQ(p.pool->slots[0].state, buffer_pool_slot_state::cached);
  // Acquired fresh and released: written back, so cached too.
  void* other = p.filled_buffer(0x40);
  // Nothing is loaded here, so the slot is stale until the memset fills it. The release then makes
  // buffer and slot equal, which is what allows the slot to stay cached.
  slot = buffer_pool_acquire(p.pool, other);
  std::memset(slot, 0x41, 64);
  buffer_pool_release(p.pool, slot);
  // The copy-in is a hit on the released slot, and unlocking it must leave it cached.
  buffer_pool_unlock_buffer(p.pool, buffer_pool_copy_in(p.pool, other));
  EXPECT_EQ(p.pool->slots[0].state, buffer_pool_slot_state::cached);
  EXPECT_TRUE(all_bytes_are(other, 64, 0x41));
}

TEST(BufferPool, prefetch_leaves_the_key_cached_and_discard_forgets_it) {
  ExactPool p(64, 4, 2, true);
  void* key = p.filled_buffer(0x61);
  // Prefetch loads the key without leaving it in use, so the copy-in below is allowed and finds
  // the 0x61 from before the change.
  buffer_pool_prefetch(p.pool, key);
  std::memset(key, 0x62, 64);
  auto* slot = static_cast<unsigned char*>(buffer_pool_copy_in(p.pool, key));
  EXPECT_TRUE(all_bytes_are(slot, 64, 0x61));  // a hit on the prefetched copy
  // Discard neither writes back nor keeps the copy: the buffer still holds 0x62 and the next
  // copy-in has to load it.
  buffer_pool_discard(p.pool, slot);
  slot = static_cast<unsigned char*>(buffer_pool_copy_in(p.pool, key));
  EXPECT_TRUE(all_bytes_are(slot, 64, 0x62));  // forgotten: loaded again
}

TEST(BufferPool, slots_are_chosen_by_the_rotating_index_free_before_cached) {
  ExactPool p(64, 8, 3, false);
  // A set drops repeated addresses, so three entries mean three different slots.
  std::set<void*> slots;
  std::vector<void*> keys;
  for (int i = 0; i < 3; ++i) {
    keys.push_back(p.filled_buffer(static_cast<unsigned char>(i)));
    slots.insert(buffer_pool_acquire(p.pool, keys.back()));
  }
  EXPECT_EQ(slots.size(), 3u);  // free slots first: every key got its own
  // Every slot must leave its use first, or the fourth acquire would have none to take.
  for (void* slot : slots) buffer_pool_release(p.pool, slot);
  // All cached now; a new key takes one of them and the key it held is loaded again later.
  void* fourth = p.filled_buffer(9);
  // The test accepts any of the three slots and does not fix which one is taken over.
  EXPECT_EQ(slots.count(buffer_pool_acquire(p.pool, fourth)), 1u);
}

TEST(BufferPool, alloc_copy_fills_from_the_source_and_a_freed_buffer_is_forgotten_by_its_slot) {
  // With a single buffer and a single slot, the next allocation must return the same key, and a
  // stale cached copy could not hide in another slot.
  ExactPool p(64, 1, 1, false);
  void* key = p.filled_buffer(0x01);
  buffer_pool_release(p.pool, buffer_pool_copy_in(p.pool, key));  // cached copy of 0x01
  // If the slot kept its copy of 0x01, the final copy-in would hit it and miss the 0x99 now in the
  // buffer.
  buffer_pool_free(p.pool, key);
  unsigned char source[64];
  std::memset(source, 0x99, sizeof source);
  ASSERT_EQ(buffer_pool_alloc_copy(p.pool, source), key);
  EXPECT_TRUE(all_bytes_are(key, 64, 0x99));
  EXPECT_TRUE(all_bytes_are(buffer_pool_copy_in(p.pool, key), 64, 0x99));
}

TEST(BufferPool, works_in_exactly_its_memreq_bytes) {
  for (bool with_mutex : {false, true}) {
    ExactPool p(322, 9, 6, with_mutex);
    // The loop below ends when the pool has no buffer left and gives null.
    std::vector<void*> keys;
    while (void* key = p.filled_buffer(0x3C)) keys.push_back(key);
    ASSERT_EQ(keys.size(), 9u);
    for (int round = 0; round < 3; ++round) {
      // Nine keys pass through six slots, so slots are taken over and keys loaded again while the
      // rounds run. Writing the first and last byte, 0 and 327 of 328, touches both ends of each
      // slot.
      for (void* key : keys) {
        auto* slot = static_cast<unsigned char*>(buffer_pool_copy_in(p.pool, key));
        slot[0] = static_cast<unsigned char>(round);
        slot[327] = static_cast<unsigned char>(round);
        buffer_pool_release(p.pool, slot);
      }
    }
    for (void* key : keys) {
      // The last round writes 2, and this byte lies in the padding above 322, so the rounded size
      // is written back as well.
      EXPECT_EQ(static_cast<unsigned char*>(key)[327], 2);
      buffer_pool_free(p.pool, key);
    }
    // All nine buffers are back, so no round lost one or returned one twice.
    EXPECT_EQ(fsb_count_free(p.pool->buffers), 9u);
  }
}

// --- Fatal codes ---

// A pool of 6 slots with 7 buffers, each of the first six held in a slot by `take`.
void fill_six_slots(ExactPool& p, void* (*take)(buffer_pool*, void*)) {
  // `take` is acquire or copy-in. The slots are not released, so all six stay in use while the
  // seventh buffer is still available.
  for (int i = 0; i < 6; ++i) take(p.pool, buffer_pool_alloc(p.pool));
}

TEST(BufferPoolDeath, a_seventh_acquire_stops_with_code_3) {
  ExactPool p(64, 7, 6, false);
  fill_six_slots(p, buffer_pool_acquire);
  void* seventh = buffer_pool_alloc(p.pool);
  // Acquire and copy-in have their own codes for having no slot left, 0x3 here and 0x1 in the next
  // test.
  EXPECT_MEDIA_FATAL(buffer_pool_acquire(p.pool, seventh), "Buffer pool fatal error 0x3\n");
}

TEST(BufferPoolDeath, a_seventh_copy_in_stops_with_code_1) {
  ExactPool p(64, 7, 6, false);
  fill_six_slots(p, buffer_pool_copy_in);
  void* seventh = buffer_pool_alloc(p.pool);
  EXPECT_MEDIA_FATAL(buffer_pool_copy_in(p.pool, seventh), "Buffer pool fatal error 0x1\n");
}

TEST(BufferPoolDeath, prefetch_with_every_slot_in_use_does_nothing) {
  ExactPool p(64, 7, 6, false);
  fill_six_slots(p, buffer_pool_acquire);
  void* seventh = p.filled_buffer(0x70);
  // Prefetch simply returns when it finds no slot. The copy-in after it still stops with 0x1, so
  // the prefetch took no slot away from the others.
  buffer_pool_prefetch(p.pool, seventh);
  EXPECT_MEDIA_FATAL(buffer_pool_copy_in(p.pool, seventh), "Buffer pool fatal error 0x1\n");
}

struct MisuseCase {
  const char* name;
  // Receives a key that is in use and the slot that holds it; each misuse starts from that state.
  void (*misuse)(buffer_pool* pool, void* key, void* slot);
  const char* pattern;
};

// The code depends on the call as well as the mistake: an address outside the slots gives 0x4 from
// release but 0x6 from unlock and discard. With two slots of 64 bytes, slot_data + 128 is the
// first address past them. The patterns are regular expressions, hence the escaped bracket in the
// last one.
const MisuseCase kMisuseCases[] = {
    {"acquire of a key in use",
     [](buffer_pool* pool, void* key, void*) { buffer_pool_acquire(pool, key); },
     "Buffer pool fatal error 0x2\n"},
    {"copy-in of a key in use",
     [](buffer_pool* pool, void* key, void*) { buffer_pool_copy_in(pool, key); },
     "Buffer pool fatal error 0x7\n"},
    {"release below the slots",
     [](buffer_pool* pool, void*, void*) { buffer_pool_release(pool, pool->slot_data - 1); },
     "Buffer pool fatal error 0x4\n"},
    {"release past the slots",
     [](buffer_pool* pool, void*, void*) { buffer_pool_release(pool, pool->slot_data + 2 * 64); },
     "Buffer pool fatal error 0x4\n"},
    {"release of a cached slot",
     [](buffer_pool* pool, void*, void* slot) {
       // This first release is valid and ends the use; the second one meets a slot that is no
       // longer in use.
       buffer_pool_release(pool, slot);
       buffer_pool_release(pool, slot);
     },
     "Buffer pool fatal error 0x5\n"},
    {"unlock past the slots",
     [](buffer_pool* pool, void*, void*) {
       buffer_pool_unlock_buffer(pool, pool->slot_data + 2 * 64);
     },
     "Buffer pool fatal error 0x6\n"},
    {"discard outside the slots",
     [](buffer_pool* pool, void* key, void*) { buffer_pool_discard(pool, key); },
     "Buffer pool fatal error 0x6\n"},
    {"unlock of a free slot",
     [](buffer_pool* pool, void*, void* slot) {
       // Discard is valid here and leaves the slot free, so the unlock has nothing to end.
       buffer_pool_discard(pool, slot);
       buffer_pool_unlock_buffer(pool, slot);
     },
     "Buffer pool fatal error 0x7\n"},
    {"discard of a cached slot",
     [](buffer_pool* pool, void*, void* slot) {
       // Unlock ends the use, so the discard no longer finds the slot in use.
       buffer_pool_unlock_buffer(pool, slot);
       buffer_pool_discard(pool, slot);
     },
     "Buffer pool fatal error 0x7\n"},
    {"double free of a buffer",
     [](buffer_pool* pool, void* key, void* slot) {
       // The release comes first so that the key is not held by a slot when it is freed. The
       // second free is then caught by the block allocator below the pool, with its own message
       // instead of a pool code.
       buffer_pool_release(pool, slot);
       buffer_pool_free(pool, key);
       buffer_pool_free(pool, key);
     },
     "fsb free error \\(block already free"},
};

TEST(BufferPoolDeath, misuse_stops_with_its_code) {
  for (const MisuseCase& c : kMisuseCases) {
    SCOPED_TRACE(c.name);
    // Two slots of 64 bytes, one of them holding the key in use.
    ExactPool p(64, 4, 2, true);
    // Each case builds its own pool, so no slot state carries over from the case before.
    void* key = buffer_pool_alloc(p.pool);
    void* slot = buffer_pool_acquire(p.pool, key);
    EXPECT_MEDIA_FATAL(c.misuse(p.pool, key, slot), c.pattern);
  }
}

TEST(BufferPoolDeath, impossible_sizes_stop_at_create) {
  // The arrays are much smaller than 65536 bytes, so create has to reject that size before it uses
  // them.
  alignas(8) unsigned char internal[512];
  unsigned char external[64];
  EXPECT_MEDIA_FATAL(buffer_pool_create(0, 1, 1, internal, external, false),
                     "buffer pool create error");
  // 65529 is the smallest size that rounds up to 65536, one more than 16 bits can hold; 65528 is
  // itself a multiple of 8.
  EXPECT_MEDIA_FATAL(buffer_pool_create(65529, 1, 1, internal, external, false),
                     "buffer pool create error");
  EXPECT_MEDIA_FATAL(buffer_pool_create(8, 1, 0, internal, external, false),
                     "buffer pool create error");
}

}  // namespace
