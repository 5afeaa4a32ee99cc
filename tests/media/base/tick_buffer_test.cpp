/*
 * Drives the pool of 256 reference-counted tick records through its whole cycle: hand-out, mapping
 * of sample memory into a few working slots, unmapping, release and reset. The fixture collects
 * log lines in lines and reported events in events, and most checks compare those lists exactly,
 * so tests clear lines before the step they look at. Calls need as_mutex held by the calling
 * thread, which is why the tests open with an AsLock. A record goes back to the pool when its
 * reference count reaches zero, and the memory tests follow the pool's storage from as_init to the
 * reset.
 */
#include "media/base/tick_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "media/base/buffer_pool.h"
#include "media/base/mmgr.h"
#include "tests/support/astream_fixture.h"
#include "tests/support/media_fatal.h"

namespace {

using TickBuffer = AstreamStepped;

// Takes `count` records (as_mutex held by the caller).
std::vector<tick_record*> take(int count) {
  // The records are returned in hand-out order, which the callers use: back() is the newest record
  // and the first to be released when a test lowers the count.
  std::vector<tick_record*> taken;
  for (int i = 0; i < count; ++i) {
    tick_record* record = tick_buffer_get_free();
    // A failed hand-out is reported with its index but does not end the loop, so the result has
    // count entries even when some are null.
    EXPECT_NE(record, nullptr) << i;
    taken.push_back(record);
  }
  return taken;
}

void release_all(std::vector<tick_record*>* records) {
  for (tick_record* record : *records) tick_buffer_release(record);
  records->clear();
}

// --- Hand-out and failures ---

TEST_F(TickBuffer, all_256_taken_gives_null_and_failures_log_by_their_cadence) {
  AsLock lock;
  std::vector<tick_record*> all = take(256);
  EXPECT_EQ(tick_buffer_in_use(), 256);
  // Taking the records may itself log, so those lines are dropped before the failure messages are
  // compared.
  lines.clear();
  EXPECT_EQ(tick_buffer_get_free(), nullptr);
  // This is failure 1 in total, and 1 modulo 1024 is 1, so it logs at once as a total and not as a
  // consecutive count.
  EXPECT_EQ(lines, (std::vector<AsLine>{{0, 3, "no free buffers; 1 total failures"}}));
  lines.clear();
  // The counter starts at 2 because the failure above was the first, so i equals both the total
  // and the consecutive count during the loop.
  for (int i = 2; i <= 1025; ++i) EXPECT_EQ(tick_buffer_get_free(), nullptr);
  // Consecutive failures 256, 512, 768 and 1024 each log; total 1025 logs again (modulo 1024
  // is 1).
  EXPECT_EQ(lines, (std::vector<AsLine>{{0, 3, "no free buffers; 256 consecutive failures"},
                                        {0, 3, "no free buffers; 512 consecutive failures"},
                                        {0, 3, "no free buffers; 768 consecutive failures"},
                                        {0, 3, "no free buffers; 1024 consecutive failures"},
                                        {0, 3, "no free buffers; 1025 total failures"}}));

  // A run of 257 successes, then a failure: the run is reported.
  lines.clear();
  release_all(&all);
  // The first record goes straight back and the other 256 stay out, so 257 hand-outs succeed in a
  // row and the pool ends up full.
  for (int i = 0; i < 257; ++i) {
    tick_record* record = tick_buffer_get_free();
    ASSERT_NE(record, nullptr);
    if (i == 0)
      tick_buffer_release(record);  // room for the 257th
    else
      all.push_back(record);
  }
  // This failure is number 1026 in total and the first in its run. Neither figure hits a logging
  // step, which leaves the line about the ended run of successes as the sole output.
  EXPECT_EQ(tick_buffer_get_free(), nullptr);
  EXPECT_EQ(lines,
            (std::vector<AsLine>{{0, 3, "no free buffers after 257 consecutive successes"}}));
  release_all(&all);
}

TEST_F(TickBuffer, the_search_starts_after_the_last_record_handed_out) {
  AsLock lock;
  tick_record* first = tick_buffer_get_free();
  tick_record* second = tick_buffer_get_free();
  // Records lie next to each other in one array, so pointer arithmetic on the first one gives the
  // expected index of the others.
  EXPECT_EQ(second, first + 1);
  tick_buffer_release(first);
  // Record 0 is free again, but the search goes on from record 2.
  tick_record* third = tick_buffer_get_free();
  EXPECT_EQ(third, first + 2);
  // Records 1 and 2 are still out and record 0 is free. These 253 bring the count to 255, leaving
  // record 0 as the last one available.
  std::vector<tick_record*> rest = take(253);  // records 3 to 255
  EXPECT_EQ(rest.back(), first + 255);
  // After record 255 the search wraps to record 0.
  EXPECT_EQ(tick_buffer_get_free(), first);
  int32_t last = 0, high = 0, records = 0, current_max = 0, current_min = 0;
  EXPECT_EQ(tick_buffer_stats(&last, &high, &records, &current_max, &current_min), 1);
  // The last index is 0 because the wrapped hand-out was record 0, while the high-water mark
  // counts records in use and so reaches 256.
  EXPECT_EQ(last, 0);
  EXPECT_EQ(high, 256);
  EXPECT_EQ(records, 256);
  EXPECT_EQ(current_max, 25600);
  release_all(&rest);
  tick_buffer_release(first);
  tick_buffer_release(second);
  tick_buffer_release(third);
}

TEST_F(TickBuffer, a_new_high_water_mark_is_logged_once_per_step) {
  as_set_trace_level(0);
  AsLock lock;
  lines.clear();
  std::vector<tick_record*> taken = take(2);
  release_all(&taken);
  taken = take(3);
  // The first round logs marks 1 and 2. The second passes 1 and 2 again silently and logs 3, which
  // makes three lines in all.
  EXPECT_EQ(line_count("buffers: new hwm: "), 3u);
  EXPECT_EQ(lines.back().text, "buffers: new hwm: 3");
  release_all(&taken);
}

// --- Load state ---

std::vector<int32_t> load_events() {
  // Filters the recorded events down to the two load codes, keeping their order, so other events
  // cannot disturb the comparisons. In the test below 0x1095 appears on reaching 231 in use and
  // 0x1094 on falling under 153.
  std::vector<int32_t> codes;
  for (const AsEvent& event : AstreamStepped::events)
    if (event.code == 0x1094 || event.code == 0x1095) codes.push_back(event.code);
  return codes;
}

TEST_F(TickBuffer, the_load_state_changes_at_231_and_under_153_at_most_every_3_s) {
  AsLock lock;
  platform_clock_advance_ms(3001);  // the last change counts as time 0
  // 230 is the highest count that still reports nothing; the next hand-out crosses the limit.
  std::vector<tick_record*> taken = take(230);
  EXPECT_TRUE(load_events().empty());
  taken.push_back(tick_buffer_get_free());  // 231 in use
  EXPECT_EQ(load_events(), (std::vector<int32_t>{0x1095}));

  // Within 3 s of the change nothing more is reported, even well under 153.
  for (int i = 0; i < 100; ++i) {
    // A hundred releases take the count from 231 to 131, and the hand-out after the loop makes it
    // 132.
    tick_buffer_release(taken.back());
    taken.pop_back();
  }
  taken.push_back(tick_buffer_get_free());  // 132
  EXPECT_EQ(load_events(), (std::vector<int32_t>{0x1095}));

  // Back up to 152 in use, still within the 3 s.
  while (taken.size() < 152) taken.push_back(tick_buffer_get_free());
  EXPECT_EQ(load_events(), (std::vector<int32_t>{0x1095}));
  platform_clock_advance_ms(3001);
  // 153 in use after a hand-out is not below 153.
  taken.push_back(tick_buffer_get_free());  // 153
  EXPECT_EQ(load_events(), (std::vector<int32_t>{0x1095}));
  // Two records go back, 153 to 151, so that the following hand-out ends at 152, the first count
  // below the limit. With a single release the hand-out would end at 153 again.
  tick_buffer_release(taken.back());
  taken.pop_back();
  tick_buffer_release(taken.back());
  taken.pop_back();
  taken.push_back(tick_buffer_get_free());  // 152: under 153
  EXPECT_EQ(load_events(), (std::vector<int32_t>{0x1095, 0x1094}));
  for (const AsEvent& event : events) EXPECT_EQ(event.id, 0);
  release_all(&taken);
}

// --- References and subchannels ---

TEST_F(TickBuffer, samples_written_through_a_mapping_are_read_back_by_an_attach) {
  AsLock lock;
  tick_record* record = tick_buffer_get_free();
  tick_buffer_map_data(record);
  int16_t* samples = tick_buffer_get_data(record, 0);
  // The ramp runs from -300 to 813 without repeating a value, so shifted samples are noticed. It
  // also never equals 0x5555, the sample value that the other records write.
  for (int i = 0; i < 160; ++i) samples[i] = static_cast<int16_t>(i * 7 - 300);
  tick_buffer_free_data(record);
  EXPECT_EQ(record->data[0], nullptr);

  // Other records pass through the six working slots meanwhile.
  std::vector<tick_record*> others = take(12);
  // Twelve map and free rounds are twice the number of working slots. Data left behind in a slot
  // would be overwritten here, so the later read has to come from the record's own stored buffer.
  for (tick_record* other : others) {
    tick_buffer_map_data(other);
    std::memset(tick_buffer_get_data(other, 0), 0x55, tick_buffer_bytes);
    tick_buffer_free_data(other);
  }

  // The hand-out counts as one reference and this makes two. The first release below therefore
  // leaves the record in use, and the second returns it to the pool.
  tick_buffer_add_ref(record);
  tick_buffer_attach_data(record);
  const int16_t* read = tick_buffer_get_data(record, 0);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(read[i], static_cast<int16_t>(i * 7 - 300)) << i;
  tick_buffer_unmap_data(record);
  tick_buffer_release(record);
  EXPECT_EQ(record->references, 1);
  tick_buffer_release(record);
  release_all(&others);
  EXPECT_EQ(tick_buffer_in_use(), 0);
}

TEST_F(TickBuffer, release_to_zero_keeps_subchannel_0_and_gives_subchannel_1_back) {
  AsLock lock;
  tick_record* record = tick_buffer_get_free();
  // The handle is remembered because subchannel 0 must keep the same buffer across a release,
  // whereas subchannel 1 is borrowed and returned.
  void* subchannel_0 = record->handle[0];
  tick_buffer_map_data(record);
  tick_buffer_alloc_subchannel(record, 0, true);  // without the flag: nothing
  EXPECT_EQ(record->handle[1], nullptr);
  // With true as the last argument the new subchannel is mapped at once, so data[1] is set without
  // another map call. The next test passes false and finds data[1] still null.
  tick_buffer_alloc_subchannel(record, tick_buffer_subchannel_1, true);
  ASSERT_NE(record->handle[1], nullptr);
  EXPECT_NE(record->data[1], nullptr);
  // Released while both subchannels are mapped: written back, slots and subchannel 1 freed.
  tick_buffer_release(record);
  // Reading the record after its release is valid here because the records stay in their array
  // until a reset.
  EXPECT_EQ(record->references, 0);
  EXPECT_EQ(record->handle[0], subchannel_0);
  EXPECT_EQ(record->handle[1], nullptr);
  EXPECT_EQ(record->data[0], nullptr);
  EXPECT_EQ(record->data[1], nullptr);
  // The record can be handed out again: its subchannel 1 is empty.
  std::vector<tick_record*> all = take(256);
  release_all(&all);
}

TEST_F(TickBuffer, get_data_with_flag_2_drops_subchannel_1_first) {
  AsLock lock;
  tick_record* record = tick_buffer_get_free();
  tick_buffer_alloc_subchannel(record, tick_buffer_subchannel_1, false);
  ASSERT_NE(record->handle[1], nullptr);
  EXPECT_EQ(record->data[1], nullptr);
  tick_buffer_map_data(record);  // maps both subchannels
  EXPECT_NE(record->data[1], nullptr);
  // The flag makes the call give up subchannel 1, both its mapping and its buffer, before it
  // returns the samples of subchannel 0.
  int16_t* samples = tick_buffer_get_data(record, tick_buffer_subchannel_1);
  EXPECT_EQ(samples, record->data[0]);
  EXPECT_EQ(record->handle[1], nullptr);
  EXPECT_EQ(record->data[1], nullptr);
  tick_buffer_free_data(record);
  tick_buffer_release(record);
}

TEST_F(TickBuffer, releasing_a_free_record_is_logged_counted_and_ignored) {
  AsLock lock;
  tick_record* record = tick_buffer_get_free();
  tick_buffer_release(record);
  lines.clear();
  // The count is already 0, so this release must change neither it nor the number in use; it shows
  // up as one log line and one counted double release.
  tick_buffer_release(record);
  EXPECT_EQ(tick_buffer_in_use(), 0);
  EXPECT_EQ(tick_buffer_double_releases(), 1u);
  EXPECT_EQ(lines,
            (std::vector<AsLine>{{0, 3, "tick buffer 0 released while free (count 0); ignored"}}));
  // The figures were not counted twice: the next hand-out is in use 1, not 0.
  tick_record* again = tick_buffer_get_free();
  EXPECT_EQ(tick_buffer_in_use(), 1);
  tick_buffer_release(again);
}

TEST_F(TickBuffer, null_records_are_ignored) {
  AsLock lock;
  tick_buffer_release(nullptr);
  tick_buffer_map_data(nullptr);
  tick_buffer_attach_data(nullptr);
  tick_buffer_unmap_data(nullptr);
  tick_buffer_free_data(nullptr);
  tick_buffer_alloc_subchannel(nullptr, tick_buffer_subchannel_1, true);
  // A null record yields null data, unlike a real record that is not mapped, for which the same
  // call is fatal.
  EXPECT_EQ(tick_buffer_get_data(nullptr, tick_buffer_subchannel_1), nullptr);
  EXPECT_EQ(tick_buffer_in_use(), 0);
}

// --- Fatal paths ---

TEST_F(TickBuffer, a_seventh_mapping_is_fatal_in_the_pool) {
  AsLock lock;
  std::vector<tick_record*> taken = take(7);
  // Six mappings fill the working slots, so the seventh record has none to use although it was
  // handed out normally.
  for (int i = 0; i < 6; ++i) tick_buffer_map_data(taken[i]);
  EXPECT_MEDIA_FATAL(tick_buffer_map_data(taken[6]), "Buffer pool fatal error 0x3");
  for (int i = 0; i < 6; ++i) tick_buffer_unmap_data(taken[i]);
  release_all(&taken);
}

TEST_F(TickBuffer, a_call_without_as_mutex_stops_the_process) {
  EXPECT_MEDIA_FATAL((void)tick_buffer_get_free(), "tick buffer get free without as_mutex");
  tick_record* record = nullptr;
  {
    // The lock lasts just for the hand-out. The record is then genuinely in use while the calls
    // below are made without the mutex, so the missing lock is what stops them.
    AsLock lock;
    record = tick_buffer_get_free();
  }
  EXPECT_MEDIA_FATAL(tick_buffer_release(record), "tick buffer release without as_mutex");
  EXPECT_MEDIA_FATAL(tick_buffer_attach_data(record), "tick buffer attach data without as_mutex");
  // Another thread holding it does not count.
  AsLock lock;
  // This thread holds the mutex while the other one calls. The check looks at the owner and stops
  // the process instead of waiting, so join does not deadlock.
  EXPECT_MEDIA_FATAL(std::thread([record] { tick_buffer_add_ref(record); }).join(),
                     "tick buffer add ref without as_mutex");
  tick_buffer_release(record);
}

TEST_F(TickBuffer, data_asked_of_an_unmapped_record_is_fatal) {
  AsLock lock;
  tick_record* record = tick_buffer_get_free();
  // The optional 0x in the pattern accepts either way a platform may print a pointer.
  EXPECT_MEDIA_FATAL((void)tick_buffer_get_data(record, 0),
                     "returning NULL data for tick (0x)?[0-9A-Fa-f]+");
  tick_buffer_release(record);
}

// --- Memory ---

// The engine's allocator replaced before as_init: the tick buffers' memory comes from it.
using TickBufferMemory = AstreamCounting;

TEST_F(TickBufferMemory, the_pool_and_records_come_from_the_engine_allocator_and_go_back) {
  size_t internal = 0;
  size_t external = 0;
  // The expected sizes come from the pool's own calculation, so they follow its layout if that
  // changes.
  buffer_pool_memreq(320, 512, 6, &internal, &external);
  EXPECT_EQ(Counting::data_sizes, (std::vector<size_t>{internal}));
  // The buffers, then the records: pointer fields, so not the 5120 bytes of 32-bit words.
  EXPECT_EQ(Counting::alloc_sizes, (std::vector<size_t>{external, 256 * sizeof(tick_record)}));
  EXPECT_EQ(as_mem_allocator(), &table_);
  as_reset_for_tests();
  // Two ordinary frees match the two ordinary allocations, buffers and records, and the data free
  // matches the single internal block.
  EXPECT_EQ(Counting::frees.size(), 2u);
  EXPECT_EQ(Counting::data_frees.size(), 1u);
  // The reset forgot the replacement: the next start stores the default table.
  as_set_thread_mode_for_tests(as_thread_mode::stepped);
  as_init();
  EXPECT_EQ(as_mem_allocator(), get_default_mmgr());
  // Still two: the second start allocated nothing through the counting table.
  EXPECT_EQ(Counting::alloc_sizes.size(), 2u);
}

TEST_F(TickBuffer, a_reset_rebuilds_the_records_with_fresh_figures) {
  {
    AsLock lock;
    std::vector<tick_record*> taken = take(40);
    (void)taken;  // never released: the reset takes them back
  }
  as_reset_for_tests();
  as_set_thread_mode_for_tests(as_thread_mode::stepped);
  as_init();
  AsLock lock;
  EXPECT_EQ(tick_buffer_in_use(), 0);
  int32_t last = 0, high = 0, records = 0, current_max = 0, current_min = 0;
  (void)tick_buffer_stats(&last, &high, &records, &current_max, &current_min);
  // Both figures are -1 until the first hand-out after a start, which keeps "none yet" apart from
  // index 0.
  EXPECT_EQ(last, -1);
  EXPECT_EQ(high, -1);
  std::vector<tick_record*> all = take(256);
  release_all(&all);
}

}  // namespace
