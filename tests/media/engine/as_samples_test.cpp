// The sample store (slot sizes, writes, raw sample files, clears) and the sample player
// (uncompressed and compressed slots, the latter through the G.722 decoder against ffmpeg, loops,
// lost ticks), on the stepped engine with the Counting allocator.
#include "media/engine/as_samples.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "media/base/media_event.h"
#include "media/base/tick_buffer.h"
#include "tests/support/astream_fixture.h"
#include "tests/support/oracle_tool.h"

namespace {

// Exercises the sample slots and the player that turns them into ticks of 160 samples. Tests fill
// a slot by direct writes or from a raw file, start the fixture's one player on it with
// as_samples_play, then pull ticks by hand through next(), so no timing is involved. The slots
// live in the engine, while the player and its owner object belong to the fixture and start zeroed
// for each test. Allocations, events and log lines are recorded by the base fixture, and the tests
// count them to tell a reused buffer from a new one and a reported failure from a quiet one.
class AsSamples : public AstreamCounting {
 protected:
  void SetUp() override {
    AstreamCounting::SetUp();
    player_ = {};
    owner_ = {};
    // The id 77 is what the player's log lines carry, as the bad slot test checks.
    media_object_header_init(&owner_, 77, nullptr);
    player_.owner = &owner_;
  }
  void TearDown() override {
    AstreamCounting::TearDown();
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  // One tick's samples (empty when no tick came), with the record written back and released.
  std::vector<int16_t> next(bool* done) {
    // Taking a tick and giving it back both happen under this one lock, and the samples are copied
    // out before the release because a free record can be handed out again.
    AsLock lock;
    tick_record* tick = as_samples_next_tick(&player_, done);
    if (!tick) return {};
    int16_t* data = tick_buffer_get_data(tick, 0);
    std::vector<int16_t> samples(data, data + as_sample_tick_samples);
    tick_buffer_free_data(tick);
    tick_buffer_release(tick);
    return samples;
  }

  // Creates the test's directory on first use and returns the full path of the written file.
  // TearDown removes the directory with all it holds.
  std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    if (directory_.empty()) {
      // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
      // string literal.
      char pattern[] = "/tmp/as_samples_test.XXXXXX";
      directory_ = mkdtemp(pattern);
    }
    std::string path = directory_ + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return path;
  }

  as_sample_player player_{};
  as_object owner_{};
  std::string directory_;
};

// --- Slots ---

struct slot_size_case {
  // Counted in samples for an uncompressed slot, 2 bytes each, and in codewords for a compressed
  // one, 1 byte each.
  uint32_t length;
  uint32_t flags;
  int result;
  // 0 means that the slot must have no buffer, either because it was refused or because it is
  // silent.
  uint32_t allocated_bytes;
};

TEST_F(AsSamples, a_slot_gets_the_smallest_buffer_that_holds_it) {
  // The buffers come in two sizes, 60000 and 120000 bytes. 30000 samples take exactly 60000 bytes,
  // 30001 take 60002 and move up to the larger size, and 60001 would need 120002, which neither
  // holds.
  const slot_size_case cases[] = {
      {0, 0, 1, 60000},
      {30000, 0, 1, 60000},
      {30001, 0, 1, 120000},
      {60000, 0, 1, 120000},
      {60001, 0, 0, 0},
      {60001, as_sample_flag_silent, 1, 0},
      {60000, as_sample_flag_compressed, 1, 60000},
      {60001, as_sample_flag_compressed, 1, 120000},
      {120001, as_sample_flag_compressed, 0, 0},
      // Twice the length wraps to 0 in 32 bits: still far too long.
      {0x80000000u, 0, 0, 0},
      {0x80000001u, 0, 0, 0},
  };
  for (const slot_size_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " flags " << c.flags);
    // Only the events are cleared per case, so each case counts its own; the log lines add up over
    // the whole table.
    events.clear();
    // Every case sets the same slot, so each starts from the buffer the one before left. A refused
    // case must therefore also drop the earlier buffer.
    EXPECT_EQ(as_samples_set_slot(3, c.length, c.flags), c.result);
    const as_sample_slot* slot = as_samples_slot(3);
    EXPECT_EQ(slot->valid, c.result);
    EXPECT_EQ(slot->allocated_bytes, c.allocated_bytes);
    EXPECT_EQ(slot->data != nullptr, c.allocated_bytes != 0);
    EXPECT_EQ(slot->length, c.result ? c.length : 0);
    EXPECT_EQ(event_count(media_event_sample_memory), c.result ? 0u : 1u);
  }
  // The four refusals are 60001 uncompressed, 120001 compressed and the two lengths whose doubled
  // size wraps, to 0 and to 2.
  EXPECT_EQ(line_count("samples (set_slot_size): failed to allocate memory for sample 3"), 4u);
  EXPECT_EQ(line_count("sample  3: uncompressed; 30001 samples long; alloc 60000 -> 120000 bytes"),
            1u);
}

TEST_F(AsSamples, setting_a_slot_again_at_the_same_size_reuses_and_clears_its_buffer) {
  ASSERT_EQ(as_samples_set_slot(1, 1000, 0), 1);
  const int16_t value = 1234;
  ASSERT_EQ(as_samples_write(1, 10, 1, &value), 1);
  uint8_t* data = as_samples_slot(1)->data;
  size_t allocations = Counting::alloc_sizes.size();
  // 1000 and 2000 samples both fit the 60000 byte buffer, so the pointer stays and no allocation
  // is made. The sample written at index 10 must still be gone.
  ASSERT_EQ(as_samples_set_slot(1, 2000, 0), 1);
  EXPECT_EQ(as_samples_slot(1)->data, data);
  EXPECT_EQ(Counting::alloc_sizes.size(), allocations);
  EXPECT_EQ(reinterpret_cast<const int16_t*>(data)[10], 0);
}

TEST_F(AsSamples, an_allocation_that_fails_leaves_the_slot_invalid_unless_silent) {
  Counting::refuse = true;
  EXPECT_EQ(as_samples_set_slot(0, 100, 0), 0);
  EXPECT_EQ(as_samples_slot(0)->valid, 0);
  // A silent slot needs no buffer, so it becomes valid even while the allocator refuses, and the
  // event count stays at the one from the first call.
  EXPECT_EQ(as_samples_set_slot(0, 0, as_sample_flag_silent), 1);
  EXPECT_EQ(as_samples_slot(0)->valid, 1);
  EXPECT_EQ(as_samples_slot(0)->data, nullptr);
  EXPECT_EQ(event_count(media_event_sample_memory), 1u);
}

TEST_F(AsSamples, indices_out_of_range_are_reported) {
  EXPECT_EQ(as_samples_set_slot(32, 10, 0), 0);
  EXPECT_EQ(as_samples_clear(32), 0);
  EXPECT_EQ(as_samples_load_auto(40, "/nonexistent"), 0);
  EXPECT_EQ(as_samples_write(32, 0, 1, "xx"), 0);
  // Four calls are refused but only three events arrive; the write reports its bad index by its
  // result alone.
  EXPECT_EQ(event_count(media_event_sample_slot_range), 3u);
  EXPECT_EQ(line_count("samples (set_slot_size): slot index 32 out of range 0 to 32"), 1u);
  EXPECT_EQ(line_count("samples (clear): slot index 32 out of range 0 to 32"), 1u);
  EXPECT_EQ(line_count("samples (load_auto): slot index 40 out of range 0 to 32"), 1u);
}

TEST_F(AsSamples, a_clear_keeps_the_buffer_for_reuse) {
  ASSERT_EQ(as_samples_set_slot(2, 500, 0), 1);
  uint8_t* data = as_samples_slot(2)->data;
  // Only the validity and the length go. The buffer stays with the slot, so a null check on data
  // does not tell whether a slot is usable.
  EXPECT_EQ(as_samples_clear(2), 1);
  EXPECT_EQ(as_samples_slot(2)->valid, 0);
  EXPECT_EQ(as_samples_slot(2)->length, 0u);
  EXPECT_EQ(as_samples_slot(2)->data, data);
}

// --- Writes ---

TEST_F(AsSamples, writes_store_exactly_the_callers_samples_inside_the_slot) {
  EXPECT_FALSE(as_samples_written());
  ASSERT_EQ(as_samples_set_slot(4, 30000, 0), 1);
  // One sample from a 2-byte source into the slot's last 2 bytes: ASan sees any wider copy.
  const int16_t last = -7;
  // Index 29999 is byte offset 59998, the last sample of the 60000 byte buffer.
  EXPECT_EQ(as_samples_write(4, 29999, 1, &last), 1);
  EXPECT_TRUE(as_samples_written());
  auto* samples = reinterpret_cast<const int16_t*>(as_samples_slot(4)->data);
  EXPECT_EQ(samples[29999], -7);
  EXPECT_EQ(samples[29998], 0);
  // The same for a compressed slot filling its exact buffer.
  ASSERT_EQ(as_samples_set_slot(5, 60000, as_sample_flag_compressed), 1);
  const uint8_t byte = 0x9c;
  EXPECT_EQ(as_samples_write(5, 59999, 1, &byte), 1);
  EXPECT_EQ(as_samples_slot(5)->data[59999], 0x9c);
}

TEST_F(AsSamples, writes_outside_the_length_store_nothing) {
  ASSERT_EQ(as_samples_set_slot(4, 100, 0), 1);
  const int16_t source[4] = {1, 2, 3, 4};
  EXPECT_EQ(as_samples_write(4, 1, 0xFFFFFFFFu, source), 0);  // the end wraps in 32 bits
  // 98 + 3 is 101, one past the length of 100. The buffer itself is far larger, so the limit is
  // the slot's length and not its allocation.
  EXPECT_EQ(as_samples_write(4, 98, 3, source), 0);
  // A start at the length is refused even when nothing is to be written.
  EXPECT_EQ(as_samples_write(4, 100, 0, source), 0);
  EXPECT_EQ(as_samples_write(9, 0, 1, source), 0);  // never set: no buffer
  // 96 + 4 ends exactly at the length, which is still inside.
  EXPECT_EQ(as_samples_write(4, 96, 4, source), 1);
  ASSERT_EQ(as_samples_set_slot(0, 0, as_sample_flag_silent), 1);
  EXPECT_EQ(as_samples_write(0, 5, 4, source), 1);  // silent: accepted, nothing stored
}

// --- Sample files ---

TEST_F(AsSamples, a_sample_file_loads_whole_samples_in_chunks) {
  as_set_trace_level(0);  // the size line is logged at level 0
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 2500; ++i) {
    // The ramp runs from -9000 to 23487, so it covers both signs without leaving 16 bits. The
    // bytes go out low one first.
    auto value = static_cast<uint16_t>(i * 13 - 9000);
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
  }
  bytes.push_back(0x55);  // an odd last byte is ignored
  // The result is 0 here as well as for the files refused further down, so success shows in the
  // slot's valid field and not in the return value.
  EXPECT_EQ(as_samples_load_auto(6, write_file("ramp.raw", bytes).c_str()), 0);
  const as_sample_slot* slot = as_samples_slot(6);
  ASSERT_EQ(slot->valid, 1);
  EXPECT_EQ(slot->length, 2500u);
  auto* samples = reinterpret_cast<const int16_t*>(slot->data);
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(samples[i], static_cast<int16_t>(i * 13 - 9000));
  // The sample after the last one would show the stray 0x55 if the odd byte had been stored.
  EXPECT_EQ(samples[2500], 0);
  EXPECT_EQ(line_count("samples (load_auto): file has 2500 samples (approx 5kb)"), 1u);
  EXPECT_TRUE(events.empty());
}

TEST_F(AsSamples, a_3_byte_file_loads_as_1_sample) {
  EXPECT_EQ(as_samples_load_auto(7, write_file("three.raw", {0x34, 0x12, 0x77}).c_str()), 0);
  const as_sample_slot* slot = as_samples_slot(7);
  ASSERT_EQ(slot->valid, 1);
  EXPECT_EQ(slot->length, 1u);
  EXPECT_EQ(reinterpret_cast<const int16_t*>(slot->data)[0], 0x1234);
  EXPECT_EQ(reinterpret_cast<const int16_t*>(slot->data)[1], 0);
}

TEST_F(AsSamples, unusable_sample_files_are_reported) {
  EXPECT_EQ(as_samples_load_auto(1, "/nonexistent/prompt.raw"), 0);
  EXPECT_EQ(line_count("samples (load_auto): cannot open file '/nonexistent/prompt.raw'"), 1u);
  // One byte makes no whole sample, so the file counts as empty although its size is not 0.
  std::string empty = write_file("one.raw", {0x01});
  EXPECT_EQ(as_samples_load_auto(1, empty.c_str()), 0);
  EXPECT_EQ(line_count("samples (load_auto): file '" + empty + "' appears empty"), 1u);
  EXPECT_EQ(event_count(media_event_sample_file), 2u);
  // 60001 samples do not fit any buffer.
  EXPECT_EQ(as_samples_load_auto(1, write_file("big.raw", std::vector<uint8_t>(120002)).c_str()),
            0);
  // The oversized file raises two events, one for the memory the slot could not get and one for
  // the file.
  EXPECT_EQ(event_count(media_event_sample_memory), 1u);
  EXPECT_EQ(event_count(media_event_sample_file), 3u);
  EXPECT_EQ(line_count("samples (load_auto): set slot failed"), 1u);
  EXPECT_EQ(as_samples_slot(1)->valid, 0);
}

// --- Player ---

TEST_F(AsSamples, a_400_sample_slot_plays_160_160_and_80_samples_then_stops) {
  ASSERT_EQ(as_samples_set_slot(8, 400, 0), 1);
  std::vector<int16_t> ramp(400);
  // The ramp starts at 1, so no real sample can be mistaken for the zero filling.
  for (int i = 0; i < 400; ++i) ramp[i] = static_cast<int16_t>(i + 1);
  ASSERT_EQ(as_samples_write(8, 0, 400, ramp.data()), 1);
  as_samples_play(&player_, 8, 0, 55);
  EXPECT_EQ(player_.play_value, 55u);
  bool done = false;
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    std::vector<int16_t> samples = next(&done);
    ASSERT_EQ(samples.size(), 160u);
    for (int i = 0; i < 160; ++i) {
      int index = tick * 160 + i;
      // The third tick covers indices 320 to 479: 80 samples from the slot, then 80 zeros.
      ASSERT_EQ(samples[i], index < 400 ? ramp[index] : 0) << i;
    }
    EXPECT_EQ(done, tick == 2);
  }
  EXPECT_EQ(player_.active, 0);
  EXPECT_EQ(player_.slot, nullptr);
  // With the player stopped no tick comes, and done goes back to false although the last tick had
  // set it.
  EXPECT_TRUE(next(&done).empty());
  EXPECT_FALSE(done);
}

TEST_F(AsSamples, a_compressed_slot_decodes_80_codewords_a_tick_and_loops) {
  // 800 bytes of a Debian G.722 prompt, and ffmpeg's decoding of them.
  std::vector<uint8_t> codewords =
      oracle_read_file("/usr/share/asterisk/sounds/en_US_f_Allison/demo-congrats.g722");
  // At least 10000 bytes means that 2000 or more remain after the first 8000 are dropped, so the
  // resize cuts the clip and never pads it.
  ASSERT_GE(codewords.size(), 10000u) << "asterisk-core-sounds-en-g722 is missing";
  codewords.erase(codewords.begin(), codewords.begin() + 8000);  // into the speech
  codewords.resize(800);
  scratch_directory directory;
  const std::string clip = directory.path() + "/clip.g722";
  oracle_write_file(clip, codewords);
  std::string decoded;
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-f", "g722", "-i", clip, "-f", "s16le", "-"},
                            &decoded),
            0);
  // Each codeword gives 2 samples of 2 bytes, so 800 codewords make 3200 bytes.
  ASSERT_EQ(decoded.size(), 3200u);
  // Ten ticks of 160 samples for the clip and one more for the start of the loop.
  std::vector<int16_t> expected(1760);
  for (size_t i = 0; i < 1600; ++i)
    expected[i] = static_cast<int16_t>(static_cast<uint8_t>(decoded[2 * i]) |
                                       (static_cast<uint8_t>(decoded[2 * i + 1]) << 8));
  // The loop goes on with the decoder's state: the first tick again, decoded after the clip.
  {
    // g722_decode takes one codeword per 16-bit word, so the bytes are widened first.
    std::vector<int16_t> words(codewords.begin(), codewords.end());
    words.insert(words.end(), codewords.begin(), codewords.begin() + 80);
    std::vector<int16_t> samples(words.size() * 2);
    g722_decoder_state state;
    g722_decoder_reset(&state);
    g722_decode(words.data(), samples.data(), 1, static_cast<int32_t>(words.size()), &state);
    // Only the looped tick is taken from our own decoder; the first 1600 samples stay ffmpeg's,
    // which keeps the comparison independent.
    std::copy(samples.begin() + 1600, samples.end(), expected.begin() + 1600);
  }
  ASSERT_EQ(as_samples_set_slot(9, 800, as_sample_flag_compressed), 1);
  ASSERT_EQ(as_samples_write(9, 0, 800, codewords.data()), 1);
  player_.decoder.band[0].det = 999;  // left over from an earlier sound: play resets it
  as_samples_play(&player_, 9, as_sample_play_loop, 0);
  bool done = false;
  for (int tick = 0; tick < 11; ++tick) {
    SCOPED_TRACE(tick);
    std::vector<int16_t> samples = next(&done);
    ASSERT_EQ(samples.size(), 160u);
    EXPECT_EQ(samples, std::vector<int16_t>(expected.begin() + tick * 160,
                                            expected.begin() + (tick + 1) * 160));
    // done marks the tick that reaches the clip's end, 10 x 80 codewords, even though a looping
    // player stays active.
    EXPECT_EQ(done, tick == 9);
  }
  EXPECT_EQ(player_.active, 1);
  // The position counts codewords and has started over: the eleventh tick used the first 80.
  EXPECT_EQ(player_.position, 80u);
}

TEST_F(AsSamples, a_compressed_slot_at_its_end_gives_a_silent_tick) {
  // A record that held sound before, back among the free ones.
  {
    AsLock lock;
    std::vector<tick_record*> used;
    for (int i = 0; i < tick_buffer_records; ++i) {
      tick_record* tick = tick_buffer_get_free();
      tick_buffer_map_data(tick);
      std::fill_n(tick_buffer_get_data(tick, 0), as_sample_tick_samples, int16_t{0x5555});
      tick_buffer_free_data(tick);
      // The records are held until all have been filled. Released one by one, the same record
      // could come back each time and the others would keep their old contents.
      used.push_back(tick);
    }
    for (tick_record* tick : used) tick_buffer_release(tick);
  }
  // With length 0 the very first tick is already at the end, so nothing is decoded and any 0x5555
  // left in the record would show.
  ASSERT_EQ(as_samples_set_slot(10, 0, as_sample_flag_compressed), 1);
  as_samples_play(&player_, 10, 0, 0);
  bool done = false;
  std::vector<int16_t> samples = next(&done);
  EXPECT_TRUE(done);
  EXPECT_EQ(samples, std::vector<int16_t>(160, 0));
  EXPECT_EQ(player_.active, 0);
}

TEST_F(AsSamples, a_tick_without_a_free_record_is_lost_but_the_slot_moves_on) {
  ASSERT_EQ(as_samples_set_slot(11, 400, 0), 1);
  as_samples_play(&player_, 11, 0, 0);
  // The lock is held to the end of the test, so the tick is asked for directly and not through
  // next(), which takes the lock itself.
  AsLock lock;
  std::vector<tick_record*> all;
  for (int i = 0; i < tick_buffer_records; ++i) all.push_back(tick_buffer_get_free());
  bool done = false;
  EXPECT_EQ(as_samples_next_tick(&player_, &done), nullptr);
  // The 160 samples of the lost tick are skipped, not played late, so the sound keeps its timing.
  EXPECT_EQ(player_.position, 160u);
  for (tick_record* tick : all) tick_buffer_release(tick);
}

TEST_F(AsSamples, silent_invalid_and_bad_slots_play_nothing) {
  // Starts true so that the check below proves the player writes done even when it returns no
  // tick.
  bool done = true;
  ASSERT_EQ(as_samples_set_slot(0, 0, as_sample_flag_silent), 1);
  as_samples_play(&player_, 0, 0, 0);
  EXPECT_TRUE(next(&done).empty());
  as_samples_play(&player_, 12, 0, 0);  // never set
  EXPECT_TRUE(next(&done).empty());
  EXPECT_FALSE(done);
  // A bad index leaves the player stopped and without a slot, and the play value 9 is not kept.
  as_samples_play(&player_, 32, 1, 9);
  EXPECT_EQ(player_.active, 0);
  EXPECT_EQ(player_.slot, nullptr);
  EXPECT_EQ(player_.play_value, 0u);
  EXPECT_EQ(lines.back(), (AsLine{77, 3, "sample (play): slot index 32 out of range 0 to 32"}));
}

TEST_F(AsSamples, the_reset_gives_the_slot_buffers_back) {
  ASSERT_EQ(as_samples_set_slot(1, 100, 0), 1);
  // 40000 samples need 80000 bytes, so the two slots hold buffers of different sizes.
  ASSERT_EQ(as_samples_set_slot(2, 40000, 0), 1);
  size_t frees = Counting::frees.size();
  as_reset_for_tests();
  EXPECT_EQ(Counting::frees.size(), frees + 2 + 2);  // the slots and the tick buffers' records
  as_set_thread_mode_for_tests(as_thread_mode::stepped);
  as_init();
  // After the restart both the flag and the pointer must be cleared; a pointer left over would
  // lead to freed memory.
  EXPECT_EQ(as_samples_slot(1)->valid, 0);
  EXPECT_EQ(as_samples_slot(1)->data, nullptr);
}

}  // namespace
