// The audio receive path's small pieces and its jitter buffer: the sine table against the
// sine function (python-free: <cmath> is an independent oracle here), the block helpers, the
// clock-rate rule, every status of an add and an extraction, a shuffled and lossy stream
// conserving its packets, and the duration and offset estimators on the manual clock.
#include "audio/as_packet_buf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/as_helpers.h"
#include "audio/audio_codec_flags.h"
#include "media/base/as_heap.h"
#include "media/base/as_object.h"
#include "media/base/media_rand.h"
#include "tests/support/media_manual_clock.h"
#include "tests/support/oracle_tool.h"
#include "tools/pcap_writer.h"
#include "video/codec/rtp_header.h"

namespace {

// --- Helpers ---

TEST(AsHelpers, SineTableFollowsTheSineWithItsFourTunedEntries) {
  // The cast cuts toward zero instead of rounding, as the table does. At i = 64 the sine is 1 and
  // the product 32768, one more than an int16_t holds, so that entry is 32767.
  for (int i = 0; i < as_sine_table_entries; ++i) {
    int expected = static_cast<int>(32768 * std::sin(M_PI * i / 128));
    if (i == 64) expected = 32767;
    if (i == 36) expected = 25329;
    if (i == 43) expected = 28510;
    if (i == 111) expected = 13279;
    if (i == 118) expected = 7962;
    EXPECT_EQ(as_sine_table[i], expected) << i;
  }
  EXPECT_EQ(as_sine(0x4000), 32767);
  // A table of half a turn serves the whole circle: 0xC000 is 0x4000 plus half a turn, so the
  // result is the same entry with its sign turned.
  EXPECT_EQ(as_sine(0xC000), -32767);
  // Shows that as_sine works between entries. The last table step falls from 804 to 0, and 255/256
  // of the way along it leaves about 3.1, cut to 3.
  EXPECT_EQ(as_sine(0x7FFF), 3);
  EXPECT_EQ(as_sine_lookup(0x4000), 32767);
  // One table step is 256 angle units, so 0x40FF lies 255/256 of the way from entry 64 to entry 65
  // and must round up to 65.
  EXPECT_EQ(as_sine_lookup(0x40FF), as_sine_table[65]);  // nearest
  EXPECT_EQ(as_sine_lookup(0xC000), -32767);
  // All 65536 angles are tried, so the bound of 4 also holds at the joins between table steps and
  // around the overridden entries.
  for (uint32_t angle = 0; angle < 65536; ++angle) {
    const double exact = 32768 * std::sin(2 * M_PI * angle / 65536);
    ASSERT_LE(std::fabs(as_sine(angle) - exact), 4.0) << angle;
  }
}

TEST(AsHelpers, BlocksMoveWholeSixteenByteUnitsOnly) {
  // The vector is longer than the cleared length, so the byte at 320 still holding 0xAB shows that
  // the clear stopped after 20 units of 16.
  std::vector<uint8_t> buffer(330, 0xAB);
  EXPECT_EQ(block16_clear(buffer.data(), 320), 20u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 320, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(buffer[320], 0xAB);
  // 15 bytes are less than one unit: the count is 0 and the bytes stay as they were, so a caller
  // has to handle a short tail itself.
  std::vector<uint8_t> small(15, 0x11);
  EXPECT_EQ(block16_clear(small.data(), 15), 0u);
  EXPECT_EQ(small, std::vector<uint8_t>(15, 0x11));
  std::vector<uint8_t> source(40), target(40, 0xEE);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i);
  // 40 bytes hold two whole units. The first 32 bytes are copied and the last 8 are left, which is
  // why target[32] keeps its 0xEE.
  EXPECT_EQ(block16_copy(source.data(), target.data(), 40), 2u);
  EXPECT_TRUE(std::equal(source.begin(), source.begin() + 32, target.begin()));
  EXPECT_EQ(target[32], 0xEE);
}

TEST(AsHelpers, RandomWrappersAreMultiplesOfAThousandUpTo32000) {
  // A fixed seed gives the same draws on each run. Odd and even rounds take turns so that both
  // wrappers are held to the same range.
  media_rand_seed(7);
  for (int i = 0; i < 1000; ++i) {
    const int32_t value = i % 2 ? as_random() : as_random_2();
    ASSERT_EQ(value % 1000, 0);
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 32000);
  }
  // Seeding again with the same value replays the sequence, so as_random16 must draw the number
  // as_random just drew. The largest value, 32000, fits in 16 bits, so the cast loses nothing.
  media_rand_seed(7);
  const int32_t first = as_random();
  media_rand_seed(7);
  EXPECT_EQ(as_random16(), static_cast<uint16_t>(first));
}

TEST(AudioCodecFlags, ClockRateRule) {
  // Several rows differ by one added bit, which shows which flag wins: 0x40000 alone gives 32000,
  // with 0x8000000 added 48000, and with 0x40000000 added 96000. No flags at all falls back to
  // 8000.
  const struct {
    uint32_t flags;
    uint32_t rate;
  } cases[] = {
      {0x103008, 32000}, {0x202000, 8000},   {0x1000, 8000},      {0x8, 16000},
      {0x40000, 32000},  {0x8040000, 48000}, {0x40040000, 96000}, {0x4080000, 48000},
      {0x80000, 90000},  {0x1000000, 11025}, {0, 8000},
  };
  for (const auto& row : cases) EXPECT_EQ(audio_codec_clock_rate(row.flags), row.rate) << row.flags;
}

// --- The jitter buffer ---

struct RecordingOwner {
  as_object object{};
  // Holds a pointer to the object field above, set in SetUp, so this record has to stay at one
  // address for as long as a buffer uses it.
  as_packet_buf_owner owner{};
  std::vector<int32_t> quality_events;
  // Pairs of (new SSRC, old SSRC), in the order in which the notice passes them.
  std::vector<std::pair<uint32_t, uint32_t>> ssrc_changes;
  bool lock_free_at_notice = true;
};

// Builds one RTP packet. The defaults make 12 header bytes and 160 payload bytes, 172 in all,
// which is the length the extraction tests expect back. At 8000 Hz and one byte a sample, 160
// bytes last 20 ms.
std::vector<uint8_t> rtp_packet(uint16_t sequence, uint32_t timestamp, uint32_t ssrc = 0x1234,
                                int32_t payload_type = 0, size_t payload_bytes = 160) {
  // The whole packet is filled first and the header then written over its start, so the payload
  // keeps the 0x55 filler.
  std::vector<uint8_t> packet(rtp_fixed_header_bytes + payload_bytes, 0x55);
  (void)rtp_write_header(payload_type, ssrc, timestamp, sequence, 0, packet.data(), packet.size());
  return packet;
}

// Fixture for the single-threaded buffer tests. It runs on the manual clock, records the owner's
// notices, and checks after each test that packet memory was given back.
class AsPacketBuf : public ::testing::Test {
 protected:
  // The notice functions are static and ignore their owner argument, so they find the running
  // test's record through this pointer. SetUp has to set it before a buffer exists, since a notice
  // would otherwise go through null.
  static RecordingOwner* current;
  static void on_quality(as_packet_buf_owner*, int32_t event) {
    current->quality_events.push_back(event);
  }
  static void on_ssrc(as_packet_buf_owner*, uint32_t fresh, uint32_t old) {
    current->ssrc_changes.emplace_back(fresh, old);
  }
  static constexpr as_packet_buf_owner_ops ops{on_quality, on_ssrc};

  // The manual clock starts before anything else, so a buffer created by the test can't pick up
  // real time.
  void SetUp() override {
    media_manual_clock_start();
    current = &recording;
    media_object_header_init(&recording.object, 42, nullptr);
    recording.owner = {&recording.object, &ops};
  }
  // The order matters: the buffer is destroyed before allocations are compared with frees, or
  // packets still held would count as leaks, and the heap figures are read before they are reset.
  void TearDown() override {
    if (created) as_packet_buf_destroy(&buffer);
    const as_packet_heap_figures figures = as_packet_heap_stats();
    EXPECT_EQ(figures.allocations, figures.frees);
    as_heap_reset_for_tests();
    // Hooks are set per payload kind without naming a buffer, so they outlive the one under test.
    // Clearing them all keeps one test's answer out of the next.
    for (int kind = 0; kind < as_payload_ms_kinds; ++kind)
      as_packet_buf_set_payload_ms_hook(kind, nullptr);
    media_manual_clock_stop();
  }
  // Creates the buffer and drops notices raised while doing so, so that tests see just what they
  // cause. If creation fails, the ASSERT leaves this function with created still false, and
  // TearDown then skips the destroy.
  void create(int32_t payload_type = 0, uint32_t flags = 2, int32_t kind = 0) {
    const as_packet_buf_create_params params{&recording.owner, kind, payload_type, flags};
    ASSERT_EQ(as_packet_buf_create(&params, &buffer), &buffer);
    created = true;
    recording.quality_events.clear();
  }
  int32_t add(const std::vector<uint8_t>& packet, uint32_t arrival = 0, int force = 0) {
    return add_bytes(packet.data(), static_cast<int32_t>(packet.size()), arrival, force);
  }
  // Adds raw bytes and returns the resulting status. The status must come from
  // as_packet_buf_take_status, because the output value is 0 for refused packets too; it starts at
  // -1 to prove that the call wrote it.
  int32_t add_bytes(const uint8_t* packet, int32_t length, uint32_t arrival = 0, int force = 0) {
    int32_t out = -1;
    as_packet_buf_add(&buffer, packet, length, arrival, &out, force);
    EXPECT_EQ(out, 0);
    return as_packet_buf_take_status(&buffer);
  }
  // Counts the slots in use from the slots themselves, where sequence -1 marks an empty one, as a
  // check on the buffer's own packets_in_buffer.
  int occupied_slots() const {
    return static_cast<int>(
        std::count_if(std::begin(buffer.slots), std::end(buffer.slots),
                      [](const as_packet_buf_slot& s) { return s.sequence != -1; }));
  }

  RecordingOwner recording;
  as_packet_buf buffer{};
  bool created = false;
  uint8_t out[as_packet_buf_packet_bytes_max] = {};
  int32_t out_length = -1;
};
RecordingOwner* AsPacketBuf::current = nullptr;

TEST_F(AsPacketBuf, StatusTextsAndSize) {
  EXPECT_STREQ(as_packet_buf_status_name(0), "no error");
  // The status numbers have gaps: 2 lies inside the range and 16 just past it, and both get the
  // fallback text instead of a null pointer.
  EXPECT_STREQ(as_packet_buf_status_name(2), "unknown error");
  EXPECT_STREQ(as_packet_buf_status_name(15), "no output buffer");
  EXPECT_STREQ(as_packet_buf_status_name(16), "unknown error");
  int32_t bytes = 0;
  EXPECT_EQ(as_packet_buf_memreq(nullptr, &bytes), static_cast<int32_t>(sizeof(as_packet_buf)));
  EXPECT_EQ(bytes, static_cast<int32_t>(sizeof(as_packet_buf)));
  create();
  EXPECT_EQ(buffer.clock_rate, 8000u);
  // The two control calls show both outcomes: command 1 returns its argument, 8, while command 5
  // returns its own number.
  const int32_t control[] = {1, 8};
  EXPECT_EQ(as_packet_buf_control(&buffer, control), 8);
  const int32_t other[] = {5, 0};
  EXPECT_EQ(as_packet_buf_control(&buffer, other), 5);
}

// Each row has its own sequence number and time, so a row can't be refused as a repeat of an
// earlier one. 1788 payload bytes plus the 12 of the header make the longest packet accepted,
// 1800.
TEST_F(AsPacketBuf, ValidationStatuses) {
  create(0);
  const struct {
    const char* name;
    std::vector<uint8_t> packet;
    int force;
    int32_t status;
  } cases[] = {
      {"1800 bytes", rtp_packet(1, 0, 0x1234, 0, 1788), 0, 0},
      {"1801 bytes", rtp_packet(2, 160, 0x1234, 0, 1789), 0, 11},
      {"11 bytes", std::vector<uint8_t>(11, 0x80), 0, 12},
      {"version 1",
       [] {
         // The RTP version is in the top two bits of the first byte: 0x80 is version 2, and 0x40
         // is version 1.
         auto p = rtp_packet(3, 320);
         p[0] = 0x40;
         return p;
       }(),
       0, 12},
      {"payload type 8", rtp_packet(4, 480, 0x1234, 8), 0, 8},
      {"forced type 8", rtp_packet(5, 640, 0x1234, 8), 1, 0},
      {"comfort noise 13", rtp_packet(6, 800, 0x1234, 13), 0, 0},
      {"comfort noise 19", rtp_packet(7, 960, 0x1234, 19), 0, 0},
  };
  // Counts the rows that expect a status other than 0. The four here (too long, too short, wrong
  // version, wrong payload type) must match the buffer's own count.
  int invalid = 0;
  for (const auto& row : cases) {
    EXPECT_EQ(add(row.packet, 0, row.force), row.status) << row.name;
    if (row.status) ++invalid;
  }
  // With 1 as its last argument the call clears the counters after copying them, so the second
  // reading finds 0 packets received although several rows were accepted.
  as_packet_buf_stats stats{};
  as_packet_buf_get_stats(&buffer, &stats, 1);
  EXPECT_EQ(stats.packets_invalid, static_cast<uint32_t>(invalid));
  as_packet_buf_get_stats(&buffer, &stats, 0);
  EXPECT_EQ(stats.packets_received, 0u);
}

TEST_F(AsPacketBuf, NewSsrcIsTakenOnItsFourthPacketAndTheOwnerToldAfterTheLock) {
  create();
  EXPECT_EQ(add(rtp_packet(1, 0, 0xA)), 0);
  // The adds below take the same lock on this same thread, so the lock has to be re-entrant. The
  // notice waits for the outer unlock, not for the inner ones.
  as_packet_buf_lock(&buffer);
  EXPECT_EQ(add(rtp_packet(2, 160, 0xB)), 13);
  EXPECT_EQ(add(rtp_packet(3, 320, 0xA)), 0);  // the accepted stream passes meanwhile
  EXPECT_EQ(add(rtp_packet(4, 480, 0xB)), 13);
  EXPECT_EQ(add(rtp_packet(5, 640, 0xB)), 13);
  // This is the fourth packet from 0xB, after sequences 2, 4 and 5. The 0xA packet between them
  // did not restart the count.
  EXPECT_EQ(add(rtp_packet(6, 800, 0xB)), 0);
  EXPECT_TRUE(recording.ssrc_changes.empty());  // still held by us
  as_packet_buf_unlock(&buffer);
  ASSERT_EQ(recording.ssrc_changes.size(), 1u);
  EXPECT_EQ(recording.ssrc_changes[0], std::make_pair(0xBu, 0xAu));
  // A third SSRC restarts the count.
  EXPECT_EQ(add(rtp_packet(7, 960, 0xC)), 13);
  // 0xC, 0xD and 0xC again are all refused: a change of candidate starts the count afresh, and 0xB
  // stays the accepted stream.
  EXPECT_EQ(add(rtp_packet(8, 1120, 0xD)), 13);
  EXPECT_EQ(add(rtp_packet(9, 1280, 0xC)), 13);
  EXPECT_EQ(add(rtp_packet(10, 1440, 0xB)), 0);
}

TEST_F(AsPacketBuf, SequenceWrapEqualSequencesAndLateness) {
  create();
  EXPECT_EQ(add(rtp_packet(65535, 1000)), 0);
  ASSERT_EQ(as_packet_buf_extract(&buffer, out, sizeof out, &out_length, 0), 1);
  EXPECT_EQ(out_length, 172);
  EXPECT_EQ(buffer.last_seq_delivered, 65535);
  EXPECT_EQ(add(rtp_packet(0, 1160)), 0);  // distance 65535 is not late
  EXPECT_EQ(buffer.slots[0].sequence, 0);
  EXPECT_EQ(add(rtp_packet(0, 1000)), 6);  // same sequence, older time: refused
  EXPECT_EQ(buffer.slots[0].rtp_time, 1160u);
  EXPECT_EQ(add(rtp_packet(0, 1320)), 0);  // newer time replaces it
  EXPECT_EQ(buffer.slots[0].rtp_time, 1320u);
  // Packets with one sequence number share one slot, so a replacement must not raise the count.
  EXPECT_EQ(buffer.packets_in_buffer, 1);
  // The last delivered sequence is still 65535, so 65530 is five behind it and counts as late.
  EXPECT_EQ(add(rtp_packet(65530, 200)), 5);  // behind the delivered one
  ASSERT_EQ(as_packet_buf_extract(&buffer, out, sizeof out, &out_length, 0), 1);
  EXPECT_EQ(out_length, 172);
  EXPECT_EQ(buffer.last_seq_delivered, 0);
}

// A packet left in its slot from before the sequence wrap is behind the desired one modulo
// 2^16: discarded as stale, not delivered as if it were the next.
TEST_F(AsPacketBuf, APacketFromBeforeTheWrapIsStale) {
  create();
  EXPECT_EQ(add(rtp_packet(65410, 0)), 0);
  EXPECT_EQ(add(rtp_packet(65413, 480)), 0);  // slot 5
  ASSERT_EQ(as_packet_buf_extract(&buffer, out, sizeof out, &out_length, 0), 1);
  EXPECT_EQ(buffer.last_seq_delivered, 65410);
  EXPECT_EQ(add(rtp_packet(4, 21600)), 0);  // slot 4, after the wrap
  // The next wanted sequence is 65411, and an offset of 129 makes it 65540, which is 4 modulo
  // 65536. The packet at 65413 is passed over but stays in its slot.
  ASSERT_EQ(as_packet_buf_extract(&buffer, out, sizeof out, &out_length, 129), 1);
  EXPECT_EQ(buffer.last_seq_delivered, 4);
  // Sequence 5 is wanted now, and its slot still holds 65413. The mismatch gives status 7,
  // delivers nothing, leaves the delivery point at 4 and empties the slot.
  EXPECT_EQ(as_packet_buf_extract(&buffer, out, sizeof out, &out_length, 0), 0);
  EXPECT_EQ(out_length, 0);
  EXPECT_EQ(as_packet_buf_take_status(&buffer), 7);
  EXPECT_EQ(buffer.last_seq_delivered, 4);
  EXPECT_EQ(buffer.packets_in_buffer, 0);
}

TEST_F(AsPacketBuf, AfterAResetNothingComesOutUntilAPacketFixesTheDeliveryPoint) {
  create();
  EXPECT_EQ(add(rtp_packet(10, 0)), 0);
  as_packet_buf_reset(&buffer);
  EXPECT_EQ(recording.quality_events, std::vector<int32_t>{as_packet_buf_quality_reset});
  EXPECT_EQ(as_packet_buf_take_status(&buffer), 1);
  EXPECT_EQ(buffer.packets_in_buffer, 0);
  // Without a delivery point the offset has nothing to count from, so each value gives the same
  // result: a return of 1 with length 0.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(as_packet_buf_extract(&buffer, out, sizeof out, &out_length, i), 1);
    EXPECT_EQ(out_length, 0);
  }
  EXPECT_EQ(add(rtp_packet(500, 9000)), 0);
  // The point is set one before the arriving packet, so that an extraction with offset 0 returns
  // packet 500 itself.
  EXPECT_EQ(buffer.last_seq_delivered, 499);
  EXPECT_EQ(as_packet_buf_extract(&buffer, out, sizeof out, &out_length, 0), 1);
  EXPECT_EQ(out_length, 172);
}

TEST_F(AsPacketBuf, HostilePacketsAreCountedWithoutReadingPastThem) {
  create();
  // A 12-byte packet claiming an extension (and one claiming 15 CSRCs), each in a buffer of
  // its exact size so that ASan catches any read beyond it.
  for (const uint8_t first : {0x90, 0x8F, 0x9F}) {
    auto* exact = new uint8_t[12];
    (void)rtp_write_header(0, 0x1234, first * 160u, first, 0, exact, 12);
    // This has to follow rtp_write_header, which writes a normal first byte. In 0x90 the extension
    // bit is set, 0x8F claims 15 CSRCs, which would need 60 more bytes, and 0x9F claims both.
    exact[0] = first;
    EXPECT_EQ(add_bytes(exact, 12), 0);
    delete[] exact;
  }
  // The packets are accepted, but nothing is left after their fixed headers, so they add 0 payload
  // bytes and not a negative length that has wrapped round.
  EXPECT_EQ(buffer.payload_bytes, 0u);
  EXPECT_EQ(add_bytes(out, -1), 12);
  as_packet_buf_add(&buffer, nullptr, 100, 0, nullptr, 0);
  // A packet bigger than the caller's out buffer is dropped with status 15.
  as_packet_buf_reset(&buffer);
  EXPECT_EQ(add(rtp_packet(3, 0, 0x1234, 0, 188)), 0);
  // The packet is 200 bytes and the room given is 100. It is removed rather than kept for another
  // try, so the count drops to 0.
  EXPECT_EQ(as_packet_buf_extract(&buffer, out, 100, &out_length, 0), 1);
  EXPECT_EQ(out_length, 0);
  EXPECT_EQ(as_packet_buf_take_status(&buffer), 15);
  EXPECT_EQ(buffer.packets_in_buffer, 0);
}

// 2000 packets of a 20 ms stream, shuffled within windows of 20, 5% twice and 2% lost, taken
// out once per 20 ms with the count_stale offset.
TEST_F(AsPacketBuf, ReorderedLossyStreamConservesItsPackets) {
  create();
  std::mt19937 random(51);
  std::vector<uint16_t> order;
  // Sequences start at 65000 and so pass the 16-bit wrap at i = 536. Of the 100 chances, 0 and 1
  // lose the packet and 2 to 6 send it twice.
  for (int i = 0; i < 2000; ++i) {
    const int chance = static_cast<int>(random() % 100);
    if (chance < 2) continue;
    order.push_back(static_cast<uint16_t>(65000 + i));
    if (chance < 7) order.push_back(static_cast<uint16_t>(65000 + i));
  }
  for (size_t start = 0; start < order.size(); start += 20)
    std::shuffle(order.begin() + static_cast<long>(start),
                 order.begin() + static_cast<long>(std::min(order.size(), start + 20)), random);
  std::vector<uint16_t> delivered;
  std::vector<int32_t> statuses;
  auto extract = [&] {
    const int32_t offset = as_packet_buf_count_stale(&buffer);
    (void)as_packet_buf_extract(&buffer, out, sizeof out, &out_length, offset);
    statuses.push_back(as_packet_buf_take_status(&buffer));
    // Bytes 2 and 3 of an RTP header are the sequence number, high byte first.
    if (out_length > 0) delivered.push_back(static_cast<uint16_t>(out[2] << 8 | out[3]));
  };
  // The adds spread over 2000 periods of 20 ms; extraction runs 90 periods behind
  // (each lost packet passed over takes one period of that lead).
  size_t extractions = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    // The 16-bit subtraction undoes the wrap: sequence 0 becomes 536, so its time is 536 x 160 =
    // 85760.
    const uint32_t time = static_cast<uint16_t>(order[i] - 65000) * 160u;
    const size_t period = i * 2000 / order.size();
    (void)add(rtp_packet(order[i], time), static_cast<uint32_t>(period) * 160);
    // Catches up with the extractions due by this period. The test for period > 90 comes first
    // because period - 90 is unsigned and would wrap to a huge number in the early periods.
    for (; period > 90 && extractions < period - 90; ++extractions) extract();
    ASSERT_EQ(buffer.packets_in_buffer, occupied_slots());
    ASSERT_LE(buffer.packets_in_buffer, as_packet_buf_slots);
  }
  // Drains what is left. The limit of 200 rounds ends the test even if a packet can't be taken
  // out.
  for (int i = 0; i < 200 && buffer.packets_in_buffer > 0; ++i) extract();
  for (size_t i = 1; i < delivered.size(); ++i) {
    // Taken modulo 2^16, a repeat gives 0 and a step backwards gives a number near 65535, so both
    // fail, while the real wrap from 65535 to 0 gives 1.
    const uint16_t step = static_cast<uint16_t>(delivered[i] - delivered[i - 1]);
    ASSERT_TRUE(step > 0 && step < 1000)
        << i << ": " << delivered[i - 1] << " then " << delivered[i];
  }
  as_packet_buf_stats stats{};
  as_packet_buf_get_stats(&buffer, &stats, 0);
  EXPECT_EQ(stats.packets_received, order.size());
  // Duplicates count as received, so each of them must turn up among the discarded ones for the
  // sum to hold.
  EXPECT_EQ(stats.packets_received, delivered.size() + stats.packets_discarded +
                                        static_cast<uint32_t>(buffer.packets_in_buffer));
  EXPECT_GT(delivered.size(), 1900u);
  EXPECT_LE(std::count(statuses.begin(), statuses.end(), as_packet_buf_stale), 5);
}

// The hook takes no context argument, so tests set its answer here before each add.
int32_t answer = 20;
int32_t hook_answer(const uint8_t*, int32_t) {
  return answer;
}

TEST_F(AsPacketBuf, DurationFromTheKindsHookAndTheWrapAwareOffset) {
  as_packet_buf_set_payload_ms_hook(8, hook_answer);
  create(255, 0x103008, 8);
  answer = 20;
  EXPECT_EQ(add(rtp_packet(1, 0)), 0);
  EXPECT_EQ(as_packet_buf_packet_ms(&buffer), 20);
  answer = 40;
  EXPECT_EQ(add(rtp_packet(2, 640)), 0);
  // Each new duration moves the average by 1/32 of the difference: 20000 + (40000 - 20000) / 32 =
  // 20625, then 20625 + 19375 / 32 = 21230 with the fraction cut. as_packet_buf_packet_ms cuts to
  // whole milliseconds, hence 20 and then 21.
  EXPECT_EQ(buffer.smoothed_duration_us, 20625u);
  EXPECT_EQ(as_packet_buf_packet_ms(&buffer), 20);
  EXPECT_EQ(add(rtp_packet(3, 1280)), 0);
  EXPECT_EQ(buffer.smoothed_duration_us, 21230u);
  EXPECT_EQ(as_packet_buf_packet_ms(&buffer), 21);
  // The sum uses the packets' own durations, 20 + 40 + 40, and not three times the average.
  EXPECT_EQ(as_packet_buf_ms_ahead(&buffer, 0), 100);
  as_packet_buf_destroy(&buffer);

  create(255, 0x103008, 0);  // no hook for kind 0
  EXPECT_EQ(add(rtp_packet(1, 0)), 0);
  EXPECT_EQ(as_packet_buf_packet_ms(&buffer), 0);
  as_packet_buf_destroy(&buffer);

  // 90 kHz clock, engine time 0: x = 0xFFFFFFF0, then x = 0x10.
  create(255, 0x80000, 0);
  EXPECT_EQ(add(rtp_packet(1, 0)), 0);  // the first packet fixes the delivery point only
  EXPECT_EQ(add(rtp_packet(2, 0x10)), 0);
  // x is the arrival time less the RTP time, modulo 2^32: 0 - 0x10 = 0xFFFFFFF0.
  EXPECT_EQ(buffer.offset, 0xFFFFFFF0u);
  EXPECT_EQ(add(rtp_packet(3, 0xFFFFFFF0u)), 0);
  as_packet_buf_stats stats{};
  as_packet_buf_get_stats(&buffer, &stats, 0);
  // From 0xFFFFFFF0 to 0x10 is a signed step of +32, and 1/32 of it adds 1. An unsigned difference
  // taken the other way would pull the offset far off.
  EXPECT_EQ(stats.offset, 0xFFFFFFF1u);
}

TEST_F(AsPacketBuf, QueriesSkipAndAdjustOffset) {
  as_packet_buf_set_payload_ms_hook(1, hook_answer);
  answer = 20;
  create(0, 1, 1);
  for (uint16_t seq = 100; seq < 110; ++seq) EXPECT_EQ(add(rtp_packet(seq, seq * 160u)), 0);
  EXPECT_EQ(as_packet_buf_ms_ahead(&buffer, 0), 10 * 20);  // the first packet set the point
  ASSERT_EQ(as_packet_buf_extract(&buffer, out, sizeof out, &out_length, 0), 1);
  EXPECT_EQ(out_length, 172);
  EXPECT_EQ(as_packet_buf_ms_ahead(&buffer, 0), 9 * 20);
  EXPECT_EQ(as_packet_buf_count_pending(&buffer), 9);
  EXPECT_EQ(as_packet_buf_count_stale(&buffer), 0);
  // The span runs from the last delivered sequence to the newest: 109 - 100 = 9.
  EXPECT_EQ(as_packet_buf_seq_span(&buffer), 9);
  // Skipping passes over 101 and 102 as if delivered, which frees both and leaves 103 to 109.
  as_packet_buf_skip(&buffer, 2);
  EXPECT_EQ(buffer.last_seq_delivered, 102);
  EXPECT_EQ(buffer.packets_in_buffer, 7);
  as_yad_packet_adjust_offset(&buffer, 3);  // keep the newest: 106 delivered, 107..109 left
  EXPECT_EQ(buffer.last_seq_delivered, 106);
  EXPECT_EQ(buffer.packets_in_buffer, 3);
  EXPECT_EQ(as_packet_buf_count_pending(&buffer), 3);
}

// --- Jitter against tshark's RTP analysis, through jitter_replay ---

// "Mean Jitter(ms)" of the one stream in tshark's rtp,streams table: the fifth figure after
// the "Lost" column's "(x%)".
bool tshark_mean_jitter(const std::string& report, double* mean) {
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string word; words >> word;) tokens.push_back(word);
    // The bound i + 5 keeps the jitter column inside the row, so a short line is passed over
    // instead of read past its end.
    for (size_t i = 0; i + 5 < tokens.size(); ++i) {
      // The length is tested first because size() - 2 is unsigned and would wrap for a
      // one-character word.
      if (tokens[i].size() < 2 || tokens[i].substr(tokens[i].size() - 2) != "%)") continue;
      *mean = std::stod(tokens[i + 5]);
      return true;
    }
  }
  return false;
}

bool replay_mean_jitter(const std::string& output, double* mean) {
  const std::string key = "\"jitter_ms_mean\":";
  // The key may be printed more than once; searching from the end takes the last figure.
  const size_t at = output.rfind(key);
  if (at == std::string::npos) return false;
  *mean = std::stod(output.substr(at + key.size()));
  return true;
}

TEST(AsPacketBufJitter, MeanJitterAgreesWithTshark) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string replay = std::string(TB_BIN_DIR) + "/jitter_replay";
  const struct {
    const char* name;
    double (*delay_ms)(int index, std::mt19937& random);
  } traces[] = {
      {"constant", [](int, std::mt19937&) { return 0.0; }},
      {"uniform 0-20 ms",
       [](int, std::mt19937& random) {
         return std::uniform_real_distribution<double>(0, 20)(random);
       }},
      {"spike train",
       [](int index, std::mt19937&) { return index % 50 < 5 ? 100.0 - 20.0 * (index % 50) : 0.0; }},
  };
  for (const auto& trace : traces) {
    std::mt19937 random(5004);
    std::vector<std::pair<uint64_t, int>> arrivals;  // (capture us, index)
    for (int i = 0; i < 600; ++i)
      arrivals.emplace_back(static_cast<uint64_t>((i * 20.0 + trace.delay_ms(i, random)) * 1000.0),
                            i);
    // Pairs sort by capture time and then by index, so packets of a spike that share one instant
    // stay in sequence order.
    std::sort(arrivals.begin(), arrivals.end());
    const std::string path = scratch.path() + "/t.pcap";
    {
      // The writer lives in its own block so that it is destroyed, and the capture complete,
      // before either tool reads the file.
      PcapWriter pcap(path);
      ASSERT_TRUE(pcap.ok());
      for (const auto& [capture_us, index] : arrivals)
        pcap.write_at(5004, 5004,
                      rtp_packet(static_cast<uint16_t>(7000 + index), 1000u + 160u * index),
                      1'700'000'000ull * 1'000'000 + capture_us);
    }
    std::string ours_text;
    ASSERT_EQ(oracle_tool_run({replay, path, "--payload-type", "0", "--flags", "2"}, &ours_text), 0)
        << "jitter_replay is built beside the tests: " << replay;
    std::string theirs_text;
    ASSERT_EQ(oracle_tool_run(
                  {"tshark", "-r", path, "-q", "-z", "rtp,streams", "-d", "udp.port==5004,rtp"},
                  &theirs_text),
              0);
    double ours = 0;
    double theirs = 0;
    ASSERT_TRUE(replay_mean_jitter(ours_text, &ours)) << ours_text.substr(ours_text.size() - 200);
    ASSERT_TRUE(tshark_mean_jitter(theirs_text, &theirs)) << theirs_text;
    // The two tools may differ by 1 ms or 15%, whichever is larger; without the fixed part, the
    // constant trace with its jitter near 0 would allow almost no difference.
    EXPECT_LE(std::fabs(ours - theirs), std::max(1.0, 0.15 * theirs))
        << trace.name << ": ours " << ours << ", tshark " << theirs;
    EXPECT_NE(ours_text.find("{\"received\":600,\"delivered\":600,"), std::string::npos)
        << trace.name;
  }
}

}  // namespace
