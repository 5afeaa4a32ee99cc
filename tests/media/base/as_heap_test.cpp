// The typed audio heap (through the engine's allocator, recorded by Counting), the audio
// media_heap behind capture files and sample FIFOs, and the packet heap: its pools and
// fall-back, its failure count, its fill states on the manual clock, its owner table and its
// console command.
#include "media/base/as_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "media/base/capture_file.h"
#include "media/base/console.h"
#include "media/base/fsb.h"
#include "media/base/media_event.h"
#include "media/base/sample_fifo.h"
#include "platform/clock.h"
#include "tests/support/astream_fixture.h"
#include "tests/support/media_fatal.h"

namespace {

// The engine on the Counting allocator, with the console's output collected.
class AsHeap : public AstreamCountingOver<AstreamConsole> {
 protected:
  // The allocator returns the address of the header, so callers pass header_of(block); the
  // caller's own pointer would not be in the list.
  static bool was_allocated(const void* block) {
    return std::find(Counting::alloc_results.begin(), Counting::alloc_results.end(), block) !=
           Counting::alloc_results.end();
  }
  static bool was_freed(const void* block) {
    return std::find(Counting::frees.begin(), Counting::frees.end(), block) !=
           Counting::frees.end();
  }
  // The header lies directly before the caller's block, so one header back is the address the
  // allocator returned. This only computes an address and reads no memory, which is why the tests
  // may still use it after the block is freed.
  static const as_heap_header* header_of(const void* block) {
    return static_cast<const as_heap_header*>(block) - 1;
  }
};

// --- Typed heap ---

TEST_F(AsHeap, an_owner_is_charged_while_a_block_lives_and_keeps_its_peak) {
  as_object owner{};
  media_object_header_init(&owner, 7, nullptr);
  void* general = as_heap_alloc(&owner, 100);
  void* data = as_heap_alloc_typed(&owner, 50);
  ASSERT_NE(general, nullptr);
  ASSERT_NE(data, nullptr);
  // The header is added to each request. The general block shows up in alloc_sizes and the typed
  // one in data_sizes, so the two kinds reach different allocator calls.
  EXPECT_EQ(Counting::alloc_sizes.back(), 100 + sizeof(as_heap_header));
  EXPECT_EQ(Counting::data_sizes.back(), 50 + sizeof(as_heap_header));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(general) % 16, 0u);
  EXPECT_TRUE(std::all_of(static_cast<uint8_t*>(general), static_cast<uint8_t*>(general) + 100,
                          [](uint8_t byte) { return byte == 0; }));
  EXPECT_EQ(header_of(general)->magic, as_heap_magic);
  EXPECT_EQ(header_of(general)->type, as_heap_type_general);
  EXPECT_EQ(header_of(data)->type, as_heap_type_data);
  // The charge counts requested bytes without headers: 100 + 50 = 150. `memory` is the live total
  // and `second` the peak, so the frees below take `memory` to 50 and then 0 while `second` stays
  // at 150.
  EXPECT_EQ(owner.memory, 150);
  EXPECT_EQ(owner.second, 150);
  as_heap_free(general);
  EXPECT_TRUE(was_freed(header_of(general)));
  EXPECT_EQ(owner.memory, 50);
  EXPECT_EQ(owner.second, 150);
  as_heap_free_typed(data);
  EXPECT_EQ(Counting::data_frees.back(), header_of(data));
  EXPECT_EQ(owner.memory, 0);
  EXPECT_EQ(owner.second, 150);
}

TEST_F(AsHeap, a_refused_allocation_gives_null_and_charges_nothing) {
  as_object owner{};
  // With the allocator refusing, there is no block whose later free could take a charge back, so a
  // charge made before the failure would stay on the owner for good.
  Counting::refuse = true;
  EXPECT_EQ(as_heap_alloc(&owner, 64), nullptr);
  EXPECT_EQ(as_heap_alloc_typed(&owner, 64), nullptr);
  EXPECT_EQ(owner.memory, 0);
  EXPECT_EQ(owner.second, 0);
}

TEST_F(AsHeap, a_wrong_type_free_is_printed_and_the_block_goes_back_where_it_came_from) {
  as_object owner{};
  void* general = as_heap_alloc(&owner, 40);
  testing::internal::CaptureStdout();
  // The block's header says general while this call expects data; the message gives the found type
  // first and the expected one second.
  as_heap_free_typed(general);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("memory of type 30030030 but expected 02020202"), std::string::npos) << out;
  // The type in the header picks the allocator's free, not the function that was called. The block
  // therefore goes back as general, nothing reaches data_frees, and the owner is still credited
  // with the 40 bytes.
  EXPECT_TRUE(was_freed(header_of(general)));
  EXPECT_TRUE(Counting::data_frees.empty());
  EXPECT_EQ(owner.memory, 0);
}

TEST_F(AsHeap, a_corrupt_header_is_reported_and_nothing_is_freed) {
  as_object owner{};
  void* block = as_heap_alloc(&owner, 40);
  auto* header = static_cast<as_heap_header*>(block) - 1;
  // Only the magic is damaged; owner and type stay intact, so that restoring this one field
  // further down makes the block freeable again.
  header->magic = 0xdeadbeef;
  testing::internal::CaptureStdout();
  as_heap_free(block);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("free: corrupt header for 0x"), std::string::npos) << out;
  // One bad free gives one event and one report, and the report includes the magic that was found.
  EXPECT_EQ(event_count(media_event_heap_corrupt), 1u);
  EXPECT_EQ(line_count("free: corrupt header for 0x"), 1u);
  EXPECT_EQ(line_count(", deadbeef"), 1u);
  EXPECT_FALSE(was_freed(header));
  // The 40 bytes stay charged, because a header that fails the check is not used to credit its
  // owner.
  EXPECT_EQ(owner.memory, 40);
  header->magic = as_heap_magic;  // mended, so that the block can go back
  as_heap_free(block);
  EXPECT_TRUE(was_freed(header));
}

TEST_F(AsHeap, capture_files_and_sample_fifos_come_from_the_typed_heap_uncharged) {
  // A name with a "/" gives a closed record without touching the file system.
  testing::internal::CaptureStdout();
  capture_file* capture = capture_open(1, "no/such");
  (void)testing::internal::GetCapturedStdout();
  ASSERT_NE(capture, nullptr);
  sample_fifo* fifo = sample_fifo_create(nullptr, 480);
  ASSERT_NE(fifo, nullptr);
  // Three blocks are checked: the capture record, the fifo record and the fifo's separately
  // allocated buffer. A null owner in the header means that nobody is charged for them.
  for (const void* block : {static_cast<const void*>(capture), static_cast<const void*>(fifo),
                            static_cast<const void*>(fifo->buffer)}) {
    EXPECT_TRUE(was_allocated(header_of(block)));
    EXPECT_EQ(header_of(block)->owner, nullptr);
    EXPECT_EQ(header_of(block)->type, as_heap_type_general);
  }
  fifo->buffer[479] = 1;  // the whole buffer is the caller's (ASan)
  // The header addresses are taken while the objects live: once the fifo is destroyed,
  // fifo->buffer can no longer be read.
  const void* capture_header = header_of(capture);
  const void* fifo_header = header_of(fifo);
  const void* buffer_header = header_of(fifo->buffer);
  capture_close(capture);
  sample_fifo_destroy(fifo);
  EXPECT_TRUE(was_freed(capture_header));
  EXPECT_TRUE(was_freed(fifo_header));
  EXPECT_TRUE(was_freed(buffer_header));
  EXPECT_EQ(event_count(media_event_heap_corrupt), 0u);
}

// --- Packet heap ---

// A block's pool, by the data areas the heap took (big, medium, small) from the allocator.
class PacketHeap : public AsHeap {
 protected:
  // The first allocation builds the heap; its six blocks follow what was allocated before.
  void* first_alloc(size_t size) {
    // Only the growth from here on counts, since earlier allocations are in the same list. The
    // heap is built even when the first request is itself refused, as with the 2049 bytes of a
    // later test.
    size_t before = Counting::alloc_results.size();
    void* block = as_packet_heap_alloc(size);
    EXPECT_EQ(Counting::alloc_results.size(), before + 6);
    // Block size and block count of each pool in building order, 512 + 2048 + 4096 = 6656 blocks
    // in all. Each pool makes two allocations, and the data area is the second of the pair, so it
    // sits at before + 1, + 3 and + 5.
    const uint32_t sizes[3][2] = {{2048, 512}, {512, 2048}, {320, 4096}};
    for (int i = 0; i < 3; ++i) {
      size_t header_bytes = 0;
      size_t data_bytes = 0;
      fsb_memreq(sizes[i][0], sizes[i][1], &header_bytes, &data_bytes);
      EXPECT_EQ(Counting::alloc_sizes[before + 2 * i + 1], data_bytes);
      // pool_of depends on these ranges, so a test has to go through first_alloc before it asks
      // for a block's pool; until then the areas are empty and the answer is -1.
      areas_[i] = {static_cast<uint8_t*>(Counting::alloc_results[before + 2 * i + 1]), data_bytes};
    }
    return block;
  }
  // 0 big, 1 medium, 2 small, -1 none.
  int pool_of(const void* block) const {
    for (int i = 0; i < 3; ++i) {
      auto* byte = static_cast<const uint8_t*>(block);
      // The range is half open: the byte just past an area does not belong to it.
      if (byte >= areas_[i].base && byte < areas_[i].base + areas_[i].bytes) return i;
    }
    return -1;
  }
  // Refused requests stay in the list as null, so that an index still tells the order of the
  // requests.
  std::vector<void*> take(int count, size_t size) {
    std::vector<void*> blocks;
    for (int i = 0; i < count; ++i) blocks.push_back(as_packet_heap_alloc(size));
    return blocks;
  }
  int count_in(const std::vector<void*>& blocks, int pool) const {
    // Nulls are left out before the pool is compared, so refused requests do not count for any
    // pool.
    return static_cast<int>(std::count_if(blocks.begin(), blocks.end(),
                                          [&](void* b) { return b && pool_of(b) == pool; }));
  }
  static void release_all(std::vector<void*>& blocks) {
    for (void* block : blocks)
      if (block) as_packet_heap_release(block);
    // Emptying the list keeps a second call from releasing the same blocks again.
    blocks.clear();
  }

  struct area {
    uint8_t* base;
    size_t bytes;
  };
  area areas_[3]{};
};

// Indices into areas_, in the order in which the pools are built.
constexpr int kBig = 0, kMedium = 1, kSmall = 2;

TEST_F(PacketHeap, small_requests_fall_back_to_medium_then_big_then_fail) {
  std::vector<void*> blocks{first_alloc(100)};
  EXPECT_EQ(pool_of(blocks[0]), kSmall);
  // Together with the first block this asks for 1 + 4095 small, 2048 medium and 512 big blocks,
  // and then one more that no pool can serve.
  std::vector<void*> more = take(4095 + 2048 + 512 + 1, 100);
  blocks.insert(blocks.end(), more.begin(), more.end());
  EXPECT_EQ(count_in(blocks, kSmall), 4096);
  EXPECT_EQ(count_in(blocks, kMedium), 2048);
  EXPECT_EQ(count_in(blocks, kBig), 512);
  // Fall-back in order: the first medium block comes right after the last small one.
  EXPECT_EQ(pool_of(blocks[4096]), kMedium);
  EXPECT_EQ(pool_of(blocks[4096 + 2048]), kBig);
  EXPECT_EQ(blocks.back(), nullptr);
  as_packet_heap_figures figures = as_packet_heap_stats();
  // Refused requests count as allocations too: 6656 served + 1 refused = 6657. Only the 6656
  // served ones can come back as frees.
  EXPECT_EQ(figures.allocations, 6657u);
  EXPECT_EQ(figures.failures, 1u);
  EXPECT_EQ(figures.free_blocks, 0u);
  release_all(blocks);
  EXPECT_EQ(as_packet_heap_stats().free_blocks, as_packet_heap_blocks);
  EXPECT_EQ(as_packet_heap_stats().frees, 6656u);
}

TEST_F(PacketHeap, a_600_byte_request_uses_only_the_big_pool) {
  std::vector<void*> blocks{first_alloc(600)};
  // With the first block this makes 513 requests for 512 big blocks. The last one fails although
  // 6144 smaller blocks are free, because fall-back goes only to pools with larger blocks.
  std::vector<void*> more = take(512, 600);
  blocks.insert(blocks.end(), more.begin(), more.end());
  EXPECT_EQ(count_in(blocks, kBig), 512);
  EXPECT_EQ(blocks.back(), nullptr);
  EXPECT_EQ(as_packet_heap_stats().free_blocks, 4096u + 2048u);
  // Each request gets its whole block (ASan): 512 bytes for 321..512, 2048 above.
  void* medium = as_packet_heap_alloc(512);
  EXPECT_EQ(pool_of(medium), kMedium);
  std::memset(medium, 0xa5, 512);
  // The request was for 600 bytes, but the block spans the full 2048 of its pool.
  std::memset(blocks[0], 0xa5, 2048);
  blocks.push_back(medium);
  release_all(blocks);
}

TEST_F(PacketHeap, oversized_requests_fail_and_every_1024th_failure_is_printed) {
  (void)first_alloc(2049);
  testing::internal::CaptureStdout();
  // The first request already failed, as 2049 is one byte above the largest block. With these 1022
  // there are 1023 failures, one short of the printed one.
  std::vector<void*> failed = take(1022, 2049);
  std::string quiet = testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet.find("dropped"), std::string::npos) << quiet;
  EXPECT_EQ(as_packet_heap_stats().failures, 1023u);
  testing::internal::CaptureStdout();
  (void)as_packet_heap_alloc(4096);
  std::string loud = testing::internal::GetCapturedStdout();
  // Both numbers are 1024 because no request in this test succeeded.
  EXPECT_NE(loud.find("as_packet_heap_alloc: dropped 1024 of 1024 (100)"), std::string::npos)
      << loud;
  EXPECT_EQ(std::count(failed.begin(), failed.end(), nullptr), 1022);
}

TEST_F(PacketHeap, fill_states_follow_free_blocks_with_their_hold_times) {
  // Static, because the report callback is a plain function pointer and its lambda cannot capture
  // a local. Static contents outlast a run of the test, hence the clear.
  static std::vector<std::pair<int32_t, int32_t>> reports;
  reports.clear();
  as_packet_heap_set_report([](as_object* owner, int32_t value, int32_t empty) {
    // Value and empty flag are packed into one number: value 5 with flag 1 is stored as 51. A null
    // owner is stored as id -1.
    reports.emplace_back(owner ? owner->id : -1, value * 10 + empty);
  });
  platform_clock_advance_ms(501);  // past the 0.5 s hold from time 0
  std::vector<void*> blocks{first_alloc(100)};
  // Registered once the heap is built (its creation empties the table).
  as_object decoder{};
  media_object_header_init(&decoder, 42, nullptr);
  EXPECT_EQ(as_heap_register_owner(&decoder, 5), 0);
  // With the block already held, 1 + 5324 = 5325 are taken and 6656 - 5325 = 1331 are free. That
  // is one more than the low state needs, so no event is expected yet.
  std::vector<void*> more = take(6656 - 1331 - 1, 100);  // 1331 free
  blocks.insert(blocks.end(), more.begin(), more.end());
  EXPECT_EQ(as_packet_heap_stats().free_blocks, 1331u);
  EXPECT_TRUE(events.empty());
  blocks.push_back(as_packet_heap_alloc(100));  // 1330 free
  EXPECT_EQ(events, (std::vector<AsEvent>{{0, media_event_packet_heap_low}}));
  EXPECT_EQ(as_packet_heap_stats().state, as_packet_heap_low);
  // State names are padded to five characters in the message, so the spaces belong to the expected
  // text.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "error: packet heap okay  -> low  "), 1);

  // Empty at once: too soon after the last change.
  more = take(1330, 100);
  blocks.insert(blocks.end(), more.begin(), more.end());
  // Nothing is free, yet the state stays low until the hold time has passed; no event is sent and
  // no owner is reported.
  EXPECT_EQ(as_packet_heap_stats().free_blocks, 0u);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(reports.empty());
  platform_clock_advance_ms(501);
  // This request fails, but it still runs the tracker. It is the first call after the hold time
  // and therefore the one that moves the state to empty.
  EXPECT_EQ(as_packet_heap_alloc(100), nullptr);
  EXPECT_EQ(events.back(), (AsEvent{0, media_event_packet_heap_empty}));
  EXPECT_EQ(as_packet_heap_stats().state, as_packet_heap_empty);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "error: packet heap low   -> empty"), 1);
  // The change to low reported nobody; the change to empty reports the registered decoder, id 42,
  // with its value 5 and the flag set.
  EXPECT_EQ(reports, (std::vector<std::pair<int32_t, int32_t>>{{42, 51}}));

  // Releases do not run the tracker; okay right after the last change is too soon.
  auto release = [&blocks](int count) {
    // Takes blocks from the back without a null check, so refused requests must not be in the
    // list; the failed one above was deliberately not added.
    for (int i = 0; i < count; ++i) {
      as_packet_heap_release(blocks.back());
      blocks.pop_back();
    }
  };
  // From 0 free this gives 3330, and the allocation below leaves 3329. That is above the 3328
  // limit, half of 6656, so only the hold time prevents recovery here.
  release(3330);
  size_t before = events.size();
  blocks.push_back(as_packet_heap_alloc(100));  // 3329 free
  EXPECT_EQ(as_packet_heap_stats().free_blocks, 3329u);
  EXPECT_EQ(events.size(), before);
  // 3 s on, 3328 free is not enough.
  blocks.push_back(as_packet_heap_alloc(100));
  platform_clock_advance_ms(3001);
  blocks.push_back(as_packet_heap_alloc(100));  // 3327 free
  // Now the time has passed, but the count is not above 3328, so the state stays empty. Recovery
  // needs both conditions at the same allocation.
  EXPECT_EQ(events.size(), before);
  EXPECT_EQ(as_packet_heap_stats().state, as_packet_heap_empty);
  // The next allocation that leaves more than 3328 free recovers.
  release(3);
  // The three releases raise 3327 to 3330 and this allocation leaves 3329. The hold time was
  // already over, so the state changes at once.
  blocks.push_back(as_packet_heap_alloc(100));  // 3329 free
  EXPECT_EQ(events.back(), (AsEvent{0, media_event_packet_heap_ok}));
  EXPECT_EQ(as_packet_heap_stats().state, as_packet_heap_okay);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "info : packet heap empty -> okay "), 1);
  release_all(blocks);
  // A value of -1 removes the entry, so the table does not keep a pointer to this local object.
  EXPECT_EQ(as_heap_register_owner(&decoder, -1), 0);
}

TEST_F(PacketHeap, the_owner_table_holds_128_owners) {
  // One owner more than the table holds.
  std::vector<as_object> owners(129);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(as_heap_register_owner(&owners[i], i), 0);
  EXPECT_EQ(as_heap_register_owner(&owners[128], 1), 0);  // full: not stored
  EXPECT_EQ(as_heap_register_owner(&owners[128], 2), 0);  // still not present
  // A result of 1 means that the owner was already in the table and its value was replaced; 0
  // covers a new entry, a full table and a removal.
  EXPECT_EQ(as_heap_register_owner(&owners[3], 30), 1);
  EXPECT_EQ(as_heap_register_owner(&owners[5], -1), 0);
  EXPECT_EQ(as_heap_register_owner(&owners[128], 4), 0);  // takes the freed entry
  EXPECT_EQ(as_heap_register_owner(&owners[128], 6), 1);
  static std::vector<std::pair<as_object*, int32_t>> seen;
  seen.clear();
  as_packet_heap_set_report(
      [](as_object* owner, int32_t value, int32_t) { seen.emplace_back(owner, value); });
  // The command calls the report callback for each stored owner in table order, so `seen` mirrors
  // the table.
  as_packet_heap_cmd(nullptr, 1, nullptr);
  ASSERT_EQ(seen.size(), 128u);
  EXPECT_EQ(seen[3], std::make_pair(&owners[3], 30));
  // The late owner sits at the index freed by owners[5], with its latest value 6 instead of the 4
  // it was added with.
  EXPECT_EQ(seen[5], std::make_pair(&owners[128], 6));
}

TEST_F(PacketHeap, the_console_command_prints_the_figures) {
  // 3000 bytes exceed the largest block, so this request is refused: two allocations, one failure
  // and one block in use. The null stays in the list and is skipped at release.
  std::vector<void*> blocks{first_alloc(100), as_packet_heap_alloc(3000)};
  printed.clear();
  ASSERT_EQ(console_execute("packetheap"), 1);
  const std::vector<std::string> expected{
      "   heap size : 6656",    " current use : 1",     "total allocs : 2",
      "    failures : 1",       " total frees : 0",     "   local lwm : 1000000",
      "all-time lwm : 1000000", "local av use : 0.031", "decoder: no active decoders"};
  // The whole list is compared, so an extra, missing or reordered line fails too; `printed` is
  // cleared first for that reason.
  EXPECT_EQ(printed, expected);
  release_all(blocks);
  printed.clear();
  ASSERT_EQ(console_execute("packetheap"), 1);
  EXPECT_EQ(printed[4], " total frees : 1");
  // The first print still shows 1000000 for both marks. Now they show the free count from the time
  // when one block was held, 6656 - 1 = 6655.
  EXPECT_EQ(printed[5], "   local lwm : 6655");
  EXPECT_EQ(printed[6], "all-time lwm : 6655");
}

TEST_F(PacketHeap, pool_memory_the_allocator_refuses_stops_the_process) {
  // The heap is not built yet, so this request has to build it, and the big pool comes first;
  // hence the function named in the message.
  Counting::refuse = true;
  EXPECT_MEDIA_FATAL((void)as_packet_heap_alloc(100), "malloc failed in as_packet_heap_init_big");
}

TEST_F(PacketHeap, a_release_of_a_foreign_address_stops_the_process) {
  void* block = first_alloc(100);
  // A stack variable lies outside the data areas of all three pools.
  int local = 0;
  EXPECT_MEDIA_FATAL(as_packet_heap_release(&local), "as_packet_heap_release bad address");
  as_packet_heap_release(block);
}

}  // namespace
