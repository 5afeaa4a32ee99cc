// Tests of the video packet receiver: intake (ordering, refusals, resets, the bad-marker
// state, split packets, duplicates and stale packets), frame release (waiting for missing
// packets, placeholders, due tests by delay mode), timing statistics, the running mean
// against a python3 model, and bit-exact composition. Times are passed in; no clock runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"
#include "video/codec/packet_buffer.h"
#include "video/codec/rtp_header.h"
#include "video/codec/rtp_video.h"
#include "video/codec/vpacket_rx.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t kSsrc = 0x11223344;

bytes rtp(int32_t pt, uint16_t sequence, uint32_t timestamp, bool marker, const bytes& payload,
          uint32_t ssrc = kSsrc) {
  bytes packet(12);
  EXPECT_EQ(rtp_write_header(pt, ssrc, timestamp, sequence, marker, packet.data(), packet.size()),
            12);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// RFC 2190 mode A: F = 0, P = 0, SBIT, EBIT, then SRC/I/U/S/A/R/DBQ/TRB/TR zero.
bytes mode_a(int sbit, int ebit, const bytes& coded) {
  bytes payload = {static_cast<uint8_t>(sbit << 3 | ebit), 0, 0, 0};
  payload.insert(payload.end(), coded.begin(), coded.end());
  return payload;
}

const bytes kPictureStart = {0x00, 0x00, 0x80, 0x02, 0x0A};  // H.263 picture start code
const bytes kNoStart = {0x12, 0x34, 0x56, 0x78};

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override { create(video_payload_h263); }
  void TearDown() override {
    vpacket_rx_flush(rx_);
    const packet_buffer_stats stats = packet_buffer_get_stats();
    EXPECT_EQ(stats.free_buffers, uint32_t(stats.blocks) * packet_buffer_block_buffers)
        << "packet buffers left outstanding";
  }
  void create(int32_t kind) {
    uint32_t size = 0;
    vpacket_rx_get_ops()->memreq(&size);
    ASSERT_EQ(size, sizeof(vpacket_rx_state));
    if (rx_) vpacket_rx_flush(rx_);
    memory_ = std::make_unique<vpacket_rx_state>();
    rx_ = vpacket_rx_get_ops()->create(memory_.get(), kind);
  }
  void add(const bytes& packet, int32_t arrival = 0, uint8_t any = 0) {
    // An exact-size copy, so that ASan sees any read past the packet.
    auto copy = std::make_unique<uint8_t[]>(packet.size());
    std::memcpy(copy.get(), packet.data(), packet.size());
    vpacket_rx_add_packet(rx_, copy.get(), int32_t(packet.size()), arrival, any);
  }
  const vpacket_rx_slot& slot(int sequence) const { return rx_->slots[sequence & 255]; }
  int32_t take_event() {
    int32_t event = -1;
    vpacket_rx_take_event(rx_, &event);
    return event;
  }
  int32_t dropped() const { return rx_->dropped; }
  // A frame, or nullopt-like empty with result 0.
  int get(int32_t now, int32_t call = 1) {
    frame_.assign(vpacket_rx_frame_bytes, 0xEE);
    length_ = -1;
    return vpacket_rx_get_frame(rx_, frame_.data(), int32_t(frame_.size()), &length_, now, call);
  }
  bytes frame() const { return bytes(frame_.begin(), frame_.begin() + length_); }
  bytes trailer() const { return bytes(frame_.begin() + length_, frame_.begin() + length_ + 4); }

  std::unique_ptr<vpacket_rx_state> memory_;
  vpacket_rx_state* rx_ = nullptr;
  bytes frame_;
  int32_t length_ = -1;
};

// --- Intake ---

TEST_F(Receiver, OutOfOrderPacketsLandInTheirSlots) {
  for (int sequence : {10, 12, 11}) add(rtp(34, uint16_t(sequence), 900, false, mode_a(0, 0, kNoStart)));
  for (int sequence : {10, 11, 12}) {
    EXPECT_EQ(slot(sequence).sequence, sequence);
    EXPECT_EQ(slot(sequence).payload_offset, 16);
    EXPECT_EQ(slot(sequence).start_status, 3);
  }
  EXPECT_EQ(rx_->last_released_sequence, 9);
  EXPECT_EQ(rx_->last_received_sequence, 11);
  EXPECT_EQ(rx_->packets_held, 3);
  EXPECT_EQ(dropped(), 0);
}

TEST_F(Receiver, PayloadTypeOfAnotherFormatIsRefusedUnlessAnyIsAccepted) {
  add(rtp(96, 1, 0, false, mode_a(0, 0, kNoStart)));
  EXPECT_EQ(slot(1).sequence, -1);
  EXPECT_EQ(dropped(), 1);
  EXPECT_EQ(rx_->drops[vpacket_rx_drop_payload_type], 1u);
  EXPECT_EQ(rx_->last_payload_type, 96);
  add(rtp(96, 1, 0, false, mode_a(0, 0, kNoStart)), 0, 1);
  EXPECT_EQ(slot(1).sequence, 1);
}

TEST_F(Receiver, LengthLimitAndMalformedHeaders) {
  create(video_payload_h264);
  add(rtp(96, 1, 0, false, bytes(1780 - 12, 0x41)));
  EXPECT_EQ(slot(1).length, 1780);
  add(rtp(96, 2, 0, false, bytes(1781 - 12, 0x41)));
  EXPECT_EQ(slot(2).sequence, -1);
  EXPECT_EQ(rx_->drops[vpacket_rx_drop_length], 1u);
  bytes version1 = rtp(96, 3, 0, false, {0x41, 0});
  version1[0] = 0x40;
  add(version1);
  bytes csrcs_beyond = rtp(96, 4, 0, false, {0x41, 0});
  csrcs_beyond[0] = 0x8F;  // 15 CSRCs in a 14-byte packet
  add(csrcs_beyond);
  add(bytes{0x80, 0x60, 0, 5});
  EXPECT_EQ(rx_->drops[vpacket_rx_drop_header], 3u);
  EXPECT_EQ(dropped(), 4);
  EXPECT_EQ(take_event(), 0);
}

TEST_F(Receiver, MoreThan224HeldResetsWithEvent11) {
  for (int i = 0; i < 224; ++i) add(rtp(34, uint16_t(1000 + i), 0, false, mode_a(0, 0, kNoStart)));
  EXPECT_EQ(rx_->packets_held, 224);
  EXPECT_EQ(take_event(), 0);
  add(rtp(34, 1224, 0, false, mode_a(0, 0, kNoStart)));
  EXPECT_EQ(take_event(), vpacket_rx_event_overfull);
  EXPECT_EQ(rx_->packets_held, 0);
  EXPECT_EQ(rx_->last_released_sequence, -1);
  EXPECT_EQ(slot(1000).sequence, -1);
  EXPECT_EQ(dropped(), 1);
}

TEST_F(Receiver, NewSsrcStartsTheStreamOverWithoutEvent) {
  for (int i = 0; i < 5; ++i) add(rtp(34, uint16_t(100 + i), 0, false, mode_a(0, 0, kNoStart)));
  add(rtp(34, 7000, 0, false, mode_a(0, 0, kNoStart), 0x99));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(slot(100 + i).sequence, -1);
  EXPECT_EQ(slot(7000).sequence, 7000);
  EXPECT_EQ(rx_->ssrc, 0x99u);
  EXPECT_EQ(rx_->last_released_sequence, 6999);
  EXPECT_EQ(rx_->packets_held, 1);
  EXPECT_EQ(take_event(), 0);
  EXPECT_EQ(dropped(), 0);
}

TEST_F(Receiver, MarkerContradictionSetsTheBadMarkerStateUntil15sPass) {
  add(rtp(34, 9, 0, false, mode_a(0, 0, kPictureStart)), 1000);
  add(rtp(34, 11, 3003, false, mode_a(0, 0, kPictureStart)), 1000);
  EXPECT_EQ(slot(11).start_status, 1);
  EXPECT_EQ(rx_->bad_markers, 0);
  add(rtp(34, 10, 0, false, mode_a(0, 0, kNoStart)), 1000);  // marker clear before a start
  EXPECT_EQ(rx_->bad_markers, 1);
  EXPECT_EQ(take_event(), vpacket_rx_event_bad_markers);
  EXPECT_TRUE(slot(10).flags & vpacket_rx_flag_frame_end);
  // A second contradiction leaves no second event.
  add(rtp(34, 13, 6006, false, mode_a(0, 0, kPictureStart)), 2000);
  add(rtp(34, 12, 3003, false, mode_a(0, 0, kNoStart)), 2000);
  EXPECT_EQ(take_event(), 0);
  EXPECT_TRUE(slot(12).flags & vpacket_rx_flag_frame_end);
  // 15 s after the last contradiction, a packet without one ends the state.
  add(rtp(34, 14, 6006, true, mode_a(0, 0, kNoStart)), 2000 + 1'350'000);
  EXPECT_EQ(rx_->bad_markers, 1);
  add(rtp(34, 15, 9009, true, mode_a(0, 0, kPictureStart)), 2000 + 1'350'001);
  EXPECT_EQ(rx_->bad_markers, 0);
  // Frame ends follow the markers again.
  EXPECT_FALSE(slot(12).flags & vpacket_rx_flag_frame_end);
  EXPECT_TRUE(slot(14).flags & vpacket_rx_flag_frame_end);
  vpacket_rx_stats stats{};
  vpacket_rx_get_stats(rx_, &stats);
  EXPECT_EQ(stats.flags & 8, 0);
}

TEST_F(Receiver, AggregatesNextToSlicesLeaveTheRelationUnknown) {
  create(video_payload_h264);
  bytes slice = {0x41, 0x9A, 0x20};  // ue 0, ue 2 (0 0 1 1), ue 0, frame_num...
  slice.resize(20, 0x55);
  add(rtp(96, 20, 0, false, slice));
  EXPECT_GE(slot(20).start_status, 0);
  add(rtp(96, 21, 0, true, {0x7C, 0x85, 1, 2}));   // FU-A behind the slice
  add(rtp(96, 19, 0, false, {0x78, 0, 2, 0x68, 0xCE}));  // STAP-A in front of it
  EXPECT_EQ(slot(21).start_status, h264_class_aggregate);
  EXPECT_EQ(rx_->bad_markers, 0);
  EXPECT_EQ(take_event(), 0);
}

TEST_F(Receiver, SplitPacketsOnlyWithTheSwitch) {
  create(video_payload_h264);
  const bytes head = rtp(96, 50, 0, true, bytes(1600 - 12, 0x41));
  const bytes second = rtp(96, 51, 0, true, bytes(200 - 12, 0x41));
  add(head);
  add(second);
  EXPECT_EQ(slot(50).length, 1600);
  EXPECT_EQ(slot(50).tail_length, 0);
  EXPECT_EQ(slot(51).length, 200);

  create(video_payload_h264);
  vpacket_rx_set_split_packets(rx_, true);
  add(head);
  const int32_t held = rx_->packets_held;
  const uint32_t last_timestamp = rx_->last_received_timestamp;
  add(bytes(200, 0x77));
  EXPECT_EQ(slot(50).length, 1596);
  EXPECT_EQ(slot(50).tail_length, 200);
  EXPECT_EQ(slot(50).tail_buffer[199], 0x77);
  EXPECT_EQ(rx_->packets_held, held);
  EXPECT_EQ(rx_->last_received_timestamp, last_timestamp);
  EXPECT_EQ(rx_->pending_tail, vpacket_rx_no_tail);
  // A tail larger than a buffer is refused and counted; the slot keeps its head.
  add(rtp(96, 52, 0, false, bytes(1600 - 12, 0x41)));
  add(bytes(2100, 0x77));
  EXPECT_EQ(slot(52).length, 1596);
  EXPECT_EQ(slot(52).tail_buffer, nullptr);
  EXPECT_EQ(rx_->drops[vpacket_rx_drop_tail], 1u);
  EXPECT_EQ(dropped(), 1);
}

TEST_F(Receiver, DuplicateAndLatePacketsAreDroppedWithoutEvent) {
  add(rtp(34, 1, 0, false, mode_a(0, 0, kPictureStart)), 0);
  add(rtp(34, 2, 0, true, mode_a(0, 0, kNoStart)), 0);
  add(rtp(34, 2, 0, true, mode_a(0, 0, kNoStart)), 0);  // duplicate
  EXPECT_EQ(rx_->packets_held, 2);
  EXPECT_EQ(rx_->drops[vpacket_rx_drop_duplicate], 1u);
  ASSERT_EQ(get(100), 1);
  add(rtp(34, 1, 0, false, mode_a(0, 0, kPictureStart)), 200);  // its frame is gone
  add(rtp(34, 2, 0, true, mode_a(0, 0, kNoStart)), 200);
  EXPECT_EQ(rx_->drops[vpacket_rx_drop_late], 2u);
  EXPECT_EQ(slot(1).sequence, -1);
  EXPECT_EQ(rx_->packets_held, 0);
  EXPECT_EQ(dropped(), 3);
  EXPECT_EQ(get(300), 0);
  EXPECT_EQ(take_event(), 0);
}

TEST_F(Receiver, NoPacketBufferResetsWithEvent4) {
  add(rtp(34, 1, 0, false, mode_a(0, 0, kNoStart)));
  std::vector<uint8_t*> hoard;
  while (uint8_t* buffer = vpacket_packetbuffer()) hoard.push_back(buffer);
  add(rtp(34, 2, 0, false, mode_a(0, 0, kNoStart)));
  for (uint8_t* buffer : hoard) vpacket_packetbuffer_release(buffer);
  EXPECT_EQ(take_event(), vpacket_rx_event_no_buffer);
  EXPECT_EQ(slot(1).sequence, -1);
  EXPECT_EQ(rx_->packets_held, 0);
  EXPECT_EQ(dropped(), 1);
}

// Short packets with F set: the start test reads only within the length.
TEST_F(Receiver, ShortPacketsAreInspectedWithinTheirLength) {
  for (int length = 10; length <= 23; ++length) {
    bytes packet = rtp(34, uint16_t(length), 0, false, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x02});
    packet.resize(size_t(length));
    add(packet);
  }
  // Only 20 bytes and more hold the mode-B payload header; the start code needs 4 more.
  for (int length = 10; length <= 23; ++length) {
    EXPECT_EQ(slot(length).sequence, length >= 20 ? length : -1) << length;
    EXPECT_EQ(slot(length).start_status, 0) << length;
  }
}

// --- Release ---

TEST_F(Receiver, MissingPacketIsWaitedForThenGivenUp) {
  const bytes one = {0xA1, 0xA2, 0xA3};
  const bytes three = {0xC1, 0xC2};
  add(rtp(34, 1, 9000, false, mode_a(0, 0, one)), 0);
  add(rtp(34, 3, 9000, true, mode_a(0, 0, three)), 0);
  for (int sequence = 4; sequence <= 9; ++sequence)
    add(rtp(34, uint16_t(sequence), 12003, sequence == 9,
            mode_a(0, 0, sequence == 4 ? kPictureStart : kNoStart)),
        0);
  // Seven packets behind the gap, all younger than 100 ms: wait.
  EXPECT_EQ(get(8999), 0);
  EXPECT_EQ(take_event(), 0);
  EXPECT_EQ(get(9000), 1);
  EXPECT_EQ(take_event(), vpacket_rx_event_gave_up);
  EXPECT_TRUE(slot(2).sequence == -1);  // released with its frame
  bytes expected = one;
  expected.insert(expected.end(), three.begin(), three.end());
  EXPECT_EQ(frame(), expected);
  EXPECT_EQ(trailer(), bytes(4, 0));
  EXPECT_EQ(rx_->last_released_sequence, 3);
  EXPECT_EQ(rx_->packets_held, 6);
  EXPECT_EQ(dropped(), 1);
}

TEST_F(Receiver, TwoPacketsOver300msEndTheWait) {
  add(rtp(34, 1, 0, false, mode_a(0, 0, {0xA1})), 0);
  add(rtp(34, 3, 0, true, mode_a(0, 0, {0xC1})), 0);
  add(rtp(34, 4, 3003, true, mode_a(0, 0, {0xD1})), 0);
  EXPECT_EQ(get(27000), 0);
  EXPECT_EQ(get(27001), 1);
  EXPECT_EQ(frame(), (bytes{0xA1, 0xC1}));
}

// The packet right behind the last frame is lost: the placeholder that opens the walk takes
// the next packet's timestamp, so the rest of its frame comes out with it, not after an empty
// frame.
TEST_F(Receiver, LeadingPlaceholderJoinsTheFrameOfTheNextPacket) {
  add(rtp(34, 1, 0, true, mode_a(0, 0, {0x01})), 0);
  ASSERT_EQ(get(10), 1);
  add(rtp(34, 3, 3003, false, mode_a(0, 0, {0xB1})), 0);
  add(rtp(34, 4, 3003, true, mode_a(0, 0, {0xB2})), 0);
  add(rtp(34, 5, 6006, true, mode_a(0, 0, {0xC1})), 0);
  EXPECT_EQ(get(27001), 1);
  EXPECT_EQ(frame(), (bytes{0xB1, 0xB2}));
  EXPECT_EQ(take_event(), vpacket_rx_event_gave_up);
  EXPECT_EQ(slot(2).timestamp, 3003u);
}

TEST_F(Receiver, LaterCallsOfATickHoldBackInArrivalModes) {
  for (int frame_index = 0; frame_index < 3; ++frame_index)
    add(rtp(34, uint16_t(1 + frame_index), uint32_t(3003 * frame_index), true,
            mode_a(0, 0, {uint8_t(frame_index)})),
        0);
  EXPECT_EQ(get(0, 1), 1);
  for (int call = 2; call <= 5; ++call) EXPECT_EQ(get(0, call), 0) << call;
  EXPECT_EQ(get(0, 6), 1);  // the fifth hold-back releases
  EXPECT_EQ(rx_->hold_back, 0);
}

TEST_F(Receiver, TimestampModeReleasesByPlayTime) {
  // Trusted timestamps: offset = target delay - mean offset.
  rx_->timestamp_mode = 1;
  rx_->trust_score = 5;
  rx_->frames_measured = 10;
  rx_->target_delay = 6000;
  rx_->mean_offset = 1000;
  const int32_t now = 500'000;
  // Play time = timestamp + 5000: one frame due just before now + 3003, one exactly then.
  const uint32_t early = uint32_t(now + 3003 - 5000 - 1);
  add(rtp(34, 1, early, true, mode_a(0, 0, {0x01})), now);
  add(rtp(34, 2, early + 1, true, mode_a(0, 0, {0x02})), now);
  rx_->reference_arrival = rx_->previous_arrival = now;
  rx_->reference_timestamp = rx_->previous_timestamp = int32_t(early);
  rx_->mean_offset = 1000;
  EXPECT_EQ(get(now, 1), 1);
  EXPECT_EQ(frame(), bytes{0x01});
  // The release booked the frame; put the offset back where the test wants it.
  rx_->mean_offset = 1000;
  rx_->target_delay = 6000;
  EXPECT_EQ(get(now, 1), 0);  // play time exactly now + 3003: held
  EXPECT_EQ(get(now + 6005, 2), 0);  // later calls: before now - 3003 only
  EXPECT_EQ(get(now + 6007, 2), 1);
  EXPECT_EQ(frame(), bytes{0x02});
}

TEST_F(Receiver, DueTestByDelayMode) {
  rx_->mean_offset = 40'000;
  rx_->target_delay = 6750;
  const uint32_t timestamp = 1'000'000;
  // Mode 2 with 200 ms: play time = timestamp - mean + 18000 (above the target delay).
  vpacket_rx_set_delay(rx_, vpacket_rx_delay_minimum, 200);
  const int32_t play = int32_t(timestamp - 40'000 + 18'000);
  EXPECT_FALSE(vpacket_rx_frame_due(rx_, play, timestamp));
  EXPECT_TRUE(vpacket_rx_frame_due(rx_, play + 1, timestamp));
  // Mode 0: the target delay.
  vpacket_rx_set_delay(rx_, vpacket_rx_delay_adaptive, 200);
  EXPECT_TRUE(vpacket_rx_frame_due(rx_, int32_t(timestamp - 40'000 + 6750 + 1), timestamp));
  EXPECT_FALSE(vpacket_rx_frame_due(rx_, int32_t(timestamp - 40'000 + 6750), timestamp));
  // Mode 1: the value is the whole offset; 4 s or more ahead counts as due.
  vpacket_rx_set_delay(rx_, vpacket_rx_delay_fixed, 100);
  EXPECT_FALSE(vpacket_rx_frame_due(rx_, int32_t(timestamp + 100), timestamp));
  EXPECT_TRUE(vpacket_rx_frame_due(rx_, int32_t(timestamp + 100 - 360'000), timestamp));
  EXPECT_FALSE(vpacket_rx_frame_due(rx_, int32_t(timestamp + 100 - 359'999), timestamp));
  vpacket_rx_stats stats{};
  vpacket_rx_set_delay(rx_, vpacket_rx_delay_minimum, 200);
  vpacket_rx_get_stats(rx_, &stats);
  EXPECT_EQ(stats.delay_ms, 200);
}

TEST_F(Receiver, StarvedReceiverResetsAfter900Calls) {
  add(rtp(34, 1, 0, false, mode_a(0, 0, {0x01})), 0);
  for (int call = 0; call < 900; ++call) ASSERT_EQ(get(0), 0);
  EXPECT_EQ(take_event(), 0);
  EXPECT_EQ(get(0), 0);
  EXPECT_EQ(take_event(), vpacket_rx_event_starved);
  EXPECT_EQ(slot(1).sequence, -1);
}

// --- Timing ---

struct JitterCase {
  int32_t jitter_before;
  int32_t transit;  // the sample |j|
  int32_t jitter_after;
  int32_t target_delay;
};

TEST_F(Receiver, JitterAndTargetDelay) {
  const JitterCase cases[] = {
      {4500, 9000, 5063, 7594},
      {4500, 0, 4430, 6645},
      {1000, 1000, 1000, 1800},
      {4500, 4500, 4500, 6750},
      {4500, 100'000, 7200, 10800},  // rising at most 2700
  };
  for (const JitterCase& c : cases) {
    rx_->timestamp_mode = 1;
    rx_->trust_score = 3;
    rx_->frames_measured = 40;
    rx_->jitter = c.jitter_before;
    rx_->previous_arrival = rx_->reference_arrival = 1'000'000;
    rx_->previous_timestamp = rx_->reference_timestamp = 5'000'000;
    // Arrival 3003 later, timestamp 3003 - transit later: j = transit.
    vpacket_rx_timing_stats(rx_, 1'003'003, uint32_t(5'003'003 - c.transit));
    EXPECT_EQ(rx_->jitter, c.jitter_after) << c.transit;
    EXPECT_EQ(rx_->target_delay, c.target_delay) << c.transit;
    EXPECT_EQ(rx_->timestamp_mode, 1);
  }
}

TEST_F(Receiver, TimestampJumpDistrustsTimestamps) {
  rx_->timestamp_mode = 1;
  rx_->trust_score = 3;
  rx_->trust_penalty = -2;
  rx_->frames_measured = 40;
  rx_->jitter = 2000;
  rx_->target_delay = 3000;
  rx_->previous_arrival = rx_->reference_arrival = 1'000'000;
  rx_->previous_timestamp = rx_->reference_timestamp = 5'000'000;
  vpacket_rx_timing_stats(rx_, 1'003'003, 5'003'003 + 360'001);
  EXPECT_EQ(rx_->timestamp_mode, 2);
  EXPECT_EQ(rx_->jitter, 4500);
  EXPECT_EQ(rx_->trust_score, -2);
  EXPECT_EQ(rx_->trust_penalty, -4);
  EXPECT_EQ(rx_->frames_measured, 40);
  EXPECT_EQ(rx_->target_delay, 3000);
  EXPECT_EQ(rx_->mean_offset, uint32_t(5'003'003 + 360'001 - 1'003'003));
}

TEST_F(Receiver, TrustGrowsWithGoodDriftChecks) {
  // A steady 30 fps stream: every 5 s a good drift check; the trust score climbs from -1 and
  // the timestamps are trusted from the second good check on.
  int32_t arrival = 0;
  uint32_t timestamp = 0xFFF00000u;  // across the 32-bit wrap
  int first_trusted = -1;
  for (int frame_index = 0; frame_index < 600; ++frame_index) {
    vpacket_rx_timing_stats(rx_, arrival, timestamp);
    if (first_trusted < 0 && rx_->timestamp_mode == 1) first_trusted = frame_index;
    arrival += 3003;
    timestamp += 3003;
  }
  EXPECT_EQ(rx_->timestamp_mode, 1);
  EXPECT_GT(first_trusted, 2 * 450'000 / 3003);
  EXPECT_LT(first_trusted, 3 * 450'000 / 3003 + 2);
  EXPECT_EQ(rx_->mean_offset, 0xFFF00000u);
}

// The running mean against an independent python3 model over 10^5 samples around the wrap.
TEST(VpacketRxMean, MatchesAPythonModelAcrossTheWrap) {
  const char* model = R"(
import random
random.seed(7)
M = 1 << 32
mean = (M - 5000) % M
out = []
for i in range(100000):
    sample = (M - 200000 + random.randrange(400000)) % M
    b = (1 << 31) if abs((mean >> 16) - (sample >> 16)) > 32768 else 0
    new = ((31 * ((mean + b) % M) + ((sample + b + 16) % M)) // 32 + b) % M
    out.append("%d %d %d" % (mean, sample, new))
    mean = new
print("\n".join(out))
)";
  std::string text;
  ASSERT_EQ(oracle_tool_run({"python3", "-c", model}, &text), 0);
  std::istringstream lines(text);
  uint32_t mean = 0, sample = 0, expected = 0;
  int count = 0;
  int mismatches = 0;
  while (lines >> mean >> sample >> expected) {
    mismatches += vpacket_rx_mean_update(mean, sample) != expected;
    ++count;
  }
  EXPECT_EQ(count, 100000);
  EXPECT_EQ(mismatches, 0);
}

// --- Composition ---

// Cuts `stream` at bit positions into RFC 2190 mode-A packets with matching SBIT/EBIT.
std::vector<bytes> cut_stream(const bytes& stream, const std::vector<int>& cuts,
                              uint16_t first_sequence) {
  std::vector<bytes> packets;
  std::vector<int> bounds = cuts;
  bounds.insert(bounds.begin(), 0);
  bounds.push_back(int(stream.size()) * 8);
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const int begin = bounds[i];
    const int end = bounds[i + 1];
    const bytes coded(stream.begin() + begin / 8, stream.begin() + (end + 7) / 8);
    packets.push_back(rtp(34, uint16_t(first_sequence + i), 7000, i + 2 == bounds.size(),
                          mode_a(begin % 8, (8 - end % 8) % 8, coded)));
  }
  return packets;
}

TEST_F(Receiver, BitBoundariesComposeBackToTheSameBits) {
  std::mt19937 random(1212);
  // The fixed case: end bits 3, then start bits 5.
  std::vector<std::vector<int>> cut_sets = {{8 * 1500 + 5}};
  for (int round = 0; round < 40; ++round) {
    std::vector<int> cuts;
    int at = 0;
    for (;;) {
      at += 40 + int(random() % 1200);
      if (at >= 8 * 3000 - 9) break;
      cuts.push_back(at);
    }
    cut_sets.push_back(cuts);
  }
  uint16_t sequence = 100;
  for (const std::vector<int>& cuts : cut_sets) {
    bytes stream(3000);
    for (uint8_t& b : stream) b = uint8_t(random());
    // A picture start code in front, as a sender's frame has: the first packet starts it.
    stream[0] = 0x00;
    stream[1] = 0x00;
    stream[2] = 0x80;
    stream[3] = 0x02;
    stream.back() |= 1;
    const std::vector<bytes> packets = cut_stream(stream, cuts, sequence);
    // The first packet opens the stream; the others come in any order.
    std::vector<size_t> order(packets.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin() + 1, order.end(), random);
    for (size_t i : order) add(packets[i], 0);
    sequence = uint16_t(sequence + packets.size());
    ASSERT_EQ(get(0), 1) << "cuts " << cuts.size() << " event " << rx_->event << " held "
                         << rx_->packets_held << " bad " << int(rx_->bad_markers) << " dropped "
                         << dropped();
    EXPECT_EQ(frame(), stream) << "cuts " << cuts.size();
    EXPECT_EQ(trailer(), bytes(4, 0));
  }
  EXPECT_EQ(dropped(), 0);
}

TEST_F(Receiver, AlignmentAfterALossWritesOnlyZeroBits) {
  // Packet 2 (bits 13..20) is lost; packet 3 starts at bit 5 of its byte while the frame so
  // far ends at bit 13 (5 of the byte): no fill. Then a case needing fill: packet 3 at bit 2.
  add(rtp(34, 1, 0, false, mode_a(0, 3, {0xFF, 0xF8})), 0);  // 13 one bits
  add(rtp(34, 3, 0, true, mode_a(2, 0, {0x3F, 0xFF})), 0);   // 14 one bits from bit 2
  for (int sequence = 4; sequence <= 10; ++sequence)
    add(rtp(34, uint16_t(sequence), 3003, sequence == 10, mode_a(0, 0, {0})), 0);
  ASSERT_EQ(get(9000), 1);
  // 13 ones, zeros up to bit 2 of the next byte (16 + 2 = 18), then 14 ones: bits 18..31.
  EXPECT_EQ(frame(), (bytes{0xFF, 0xF8, 0x3F, 0xFF}));
}

TEST_F(Receiver, OutputTooSmallSpoilsTheFrame) {
  add(rtp(34, 1, 0, true, mode_a(0, 0, bytes(100, 0x5A))), 0);
  bytes small(100 + 31);
  int32_t length = -1;
  EXPECT_EQ(vpacket_rx_get_frame(rx_, small.data(), int32_t(small.size()), &length, 0, 1), 0);
  EXPECT_EQ(take_event(), vpacket_rx_event_compose_failed);
  EXPECT_EQ(slot(1).sequence, -1);
  EXPECT_EQ(rx_->last_released_sequence, 1);
  add(rtp(34, 2, 3003, true, mode_a(0, 0, bytes(100, 0x5A))), 0);
  bytes enough(100 + 32);
  EXPECT_EQ(vpacket_rx_get_frame(rx_, enough.data(), int32_t(enough.size()), &length, 0, 1), 1);
  EXPECT_EQ(length, 100);
}

TEST_F(Receiver, Rfc2429StartCodeBytesReturnAtThePayloadOffset) {
  create(video_payload_h263_2429);
  // A CSRC in front of the 2-byte payload header: P set, the picture start code's first two
  // zero bytes left out.
  bytes packet = rtp(96, 1, 0, true, {0, 0, 0, 7, 0x04, 0x00, 0x80, 0x02, 0x1C, 0x33});
  packet[0] = 0x81;
  add(packet, 0);
  EXPECT_EQ(slot(1).payload_offset, 18);
  EXPECT_EQ(slot(1).start_status, 1);
  ASSERT_EQ(get(0), 1);
  EXPECT_EQ(frame(), (bytes{0x00, 0x00, 0x80, 0x02, 0x1C, 0x33}));
}

TEST_F(Receiver, H264FrameBecomesAPacketList) {
  create(video_payload_h264);
  std::vector<bytes> packets = {rtp(96, 1, 0, false, {0x67, 0x42, 0, 30, 0xF4}),
                                rtp(96, 2, 0, false, {0x68, 0xCE, 0x38}),
                                rtp(96, 3, 0, true, bytes(101, 0x65))};
  for (const bytes& packet : packets) add(packet, 0);
  ASSERT_EQ(get(0), 1);
  bytes expected;
  for (const bytes& packet : packets) {
    expected.push_back(uint8_t(packet.size() >> 8));
    expected.push_back(uint8_t(packet.size()));
    expected.push_back(0xBE);
    expected.push_back(0xEF);
    expected.insert(expected.end(), packet.begin(), packet.end());
    expected.resize((expected.size() + 3) & ~size_t{3}, 0);
  }
  expected.insert(expected.end(), {0xFF, 0xFF, 0xBE, 0xEF});
  EXPECT_EQ(frame(), expected);
  EXPECT_EQ(length_, (4 + 20) + (4 + 16) + (4 + 116) + 4);
}

}  // namespace
