// Tests of the video packet receiver: intake (ordering, refusals, resets, the bad-marker
// state, split packets, duplicates and stale packets), frame release (waiting for missing
// packets, placeholders, due tests by delay mode), timing statistics, the running mean
// against a python3 model, and bit-exact composition. Times are passed in; no clock runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/h263_clip.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/rtp_capture.h"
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

TEST_F(Receiver, PacketOfAnotherWindowOnTheWalkIsEmptiedWithEvent6) {
  add(rtp(34, 1, 0, true, mode_a(0, 0, {0x01})), 0);
  ASSERT_EQ(get(0), 1);
  add(rtp(34, 258, 3003, true, mode_a(0, 0, {0x02})), 0);  // slot 2, 256 numbers ahead
  EXPECT_EQ(rx_->packets_held, 1);
  EXPECT_EQ(get(0), 0);
  EXPECT_EQ(take_event(), vpacket_rx_event_wrong_sequence);
  EXPECT_EQ(slot(258).sequence, -1);
  EXPECT_EQ(rx_->packets_held, 0);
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

// --- Real senders: ffmpeg's RTP packetisers (RFC 2190, RFC 4629, RFC 6184) ---

// Whether each packet's payload begins a picture, by where its bits fall in the file: the
// payloads laid end to end (RFC 2190 bit counts, RFC 4629's left-out zero bytes) must also
// rebuild the file exactly.
std::vector<bool> packets_starting_pictures(const std::vector<rtp_datagram>& packets, int32_t kind,
                                            const bytes& stream) {
  const std::vector<size_t> offsets = h263_clip_picture_offsets(stream);
  std::vector<bool> starts;
  int64_t bit = 0;
  for (const rtp_datagram& packet : packets) {
    const bool picture = bit % 8 == 0 && std::find(offsets.begin(), offsets.end(), size_t(bit / 8)) != offsets.end();
    starts.push_back(picture);
    if (kind == video_payload_h263) {
      const int header = (packet[12] & 0x80) ? 8 : 4;
      bit += 8 * int64_t(packet.size() - 12 - header) - ((packet[12] >> 3) & 7) - (packet[12] & 7);
    } else {
      bit += 8 * int64_t(packet.size() - 14 + ((packet[12] & 4) ? 2 : 0));
    }
  }
  EXPECT_EQ(bit, 8 * int64_t(stream.size())) << "the payloads do not rebuild the file";
  return starts;
}

// Packets reordered within windows of 5 (the first stays first: it opens the stream) and
// every third one sent again at the end of its window.
std::vector<rtp_datagram> shuffled_with_duplicates(const std::vector<rtp_datagram>& packets,
                                                   std::mt19937& random) {
  std::vector<rtp_datagram> out = {packets[0]};
  for (size_t begin = 1; begin < packets.size(); begin += 5) {
    std::vector<rtp_datagram> window(packets.begin() + long(begin),
                                     packets.begin() + long(std::min(begin + 5, packets.size())));
    std::shuffle(window.begin(), window.end(), random);
    const size_t count = window.size();
    for (size_t i = 0; i < count; i += 3) window.push_back(window[i]);
    out.insert(out.end(), window.begin(), window.end());
  }
  return out;
}

// Twelve pictures of a test pattern in baseline H.264, as a raw stream.
int encode_h264(const std::string& path, const char* size, const std::vector<std::string>& extra) {
  std::vector<std::string> arguments = {"-f", "lavfi", "-i", std::string("testsrc=size=") + size + ":rate=30",
                                        "-frames:v", "12", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                                        "-profile:v", "baseline", "-threads", "1"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.insert(arguments.end(), {"-f", "h264", path});
  return h263_clip_ffmpeg(arguments);
}

// The packets of an h264_packet_list, checking each header's magic; `bytes_used` gets the
// list's length including its end header.
std::vector<rtp_datagram> packet_list_entries(const bytes& list, int32_t* bytes_used) {
  std::vector<rtp_datagram> entries;
  size_t at = 0;
  for (;;) {
    if (at + 4 > list.size() || list[at + 2] != 0xBE || list[at + 3] != 0xEF) {
      ADD_FAILURE() << "bad entry header at " << at;
      break;
    }
    const size_t length = size_t(list[at] << 8 | list[at + 1]);
    at += 4;
    if (length == 0xFFFF) break;
    entries.emplace_back(list.begin() + long(at), list.begin() + long(at + length));
    at += (length + 3) & ~size_t{3};
  }
  *bytes_used = int32_t(at);
  return entries;
}

class ReceiverFfmpeg : public Receiver {
 protected:
  // Feeds the packets, then pulls frames (one tick each) until none is left.
  std::vector<bytes> feed_and_release(const std::vector<rtp_datagram>& packets) {
    for (const rtp_datagram& packet : packets) add(packet, 0);
    std::vector<bytes> frames;
    while (get(0) == 1) frames.push_back(frame());
    EXPECT_EQ(take_event(), 0);
    return frames;
  }
  // The file, its RTP packets as ffmpeg sends them, and the frames they compose to, in order
  // and shuffled with duplicates.
  // `codec` "h263" (with -ps 1000) or "h263p".
  void check_h263(int32_t kind, const std::string& codec_name, const std::string& encode_args,
                  const std::vector<std::string>& send_flags) {
    create(kind);
    const std::string clip = scratch_.path() + "/clip.h263";
    std::vector<std::string> encode = {"-f", "lavfi", "-i", encode_args, "-frames:v", "12", "-threads", "1"};
    std::vector<std::string> codec = {"-c:v", codec_name};
    if (codec_name == "h263") codec.insert(codec.end(), {"-ps", "1000"});
    encode.insert(encode.end(), codec.begin(), codec.end());
    encode.insert(encode.end(), {"-f", "h263", clip});
    ASSERT_EQ(h263_clip_ffmpeg(encode), 0);
    const bytes stream = h263_clip_read(clip);
    const std::vector<bytes> pictures = h263_clip_pictures(stream);
    ASSERT_EQ(pictures.size(), 12u);
    std::vector<std::string> send = {"-i", clip, "-c", "copy"};
    send.insert(send.end(), send_flags.begin(), send_flags.end());
    send.insert(send.end(), {"-f", "rtp", "rtp://127.0.0.1:PORT"});
    const std::vector<rtp_datagram> packets = rtp_capture_ffmpeg(send);
    ASSERT_GT(packets.size(), pictures.size());
    for (const rtp_datagram& packet : packets)
      ASSERT_EQ(rtp_packet_payload_type(packet.data()), kind == video_payload_h263 ? 34 : 96);
    if (kind == video_payload_h263) {
      int mode_b = 0;
      for (const rtp_datagram& packet : packets) mode_b += (packet[12] & 0x80) != 0;
      EXPECT_GT(mode_b, 0) << "no mode-B packet in the stream";
    }

    // Start status of every packet, judged against the file.
    const std::vector<bool> starts = packets_starting_pictures(packets, kind, stream);
    for (const rtp_datagram& packet : packets) add(packet, 0);
    for (size_t i = 0; i < packets.size(); ++i)
      EXPECT_EQ(slot(rtp_packet_seq(packets[i].data())).start_status, starts[i] ? 1 : 3) << i;
    vpacket_rx_flush(rx_);

    for (int round = 0; round < 2; ++round) {
      create(kind);
      std::mt19937 random(34 + round);
      const std::vector<bytes> frames =
          feed_and_release(round == 0 ? packets : shuffled_with_duplicates(packets, random));
      ASSERT_EQ(frames.size(), pictures.size()) << "round " << round;
      for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], pictures[i]) << "picture " << i;
      EXPECT_EQ(rx_->bad_markers, 0);
      EXPECT_EQ(rx_->packets_held, 0);
    }
    size_t duplicates = 0;  // every third packet of each window of 5
    for (size_t begin = 1; begin < packets.size(); begin += 5)
      duplicates += (std::min<size_t>(5, packets.size() - begin) + 2) / 3;
    EXPECT_EQ(rx_->drops[vpacket_rx_drop_duplicate], duplicates);
  }

  scratch_directory scratch_;
};

TEST_F(ReceiverFfmpeg, Rfc2190FramesEqualTheFilePictures) {
  check_h263(video_payload_h263, "h263", "testsrc=size=352x288:rate=30", {"-rtpflags", "rfc2190"});
}

TEST_F(ReceiverFfmpeg, Rfc4629FramesEqualTheFilePictures) {
  check_h263(video_payload_h263_2429, "h263p", "testsrc=size=320x240:rate=30", {});
}

// The baseline H.263 clip sent without the RFC 2190 flag goes out as RFC 4629 (PT 96).
TEST_F(ReceiverFfmpeg, Rfc4629FromTheCifClipEqualsTheFilePictures) {
  check_h263(video_payload_h263_2429, "h263", "testsrc=size=352x288:rate=30", {});
}

// RFC 2190 cut at bit positions: one encode feeds both the packetiser (with the encoder's
// macroblock side data, so it may cut inside a group: mode B with SBIT/EBIT) and the file.
TEST_F(ReceiverFfmpeg, Rfc2190BitCutsComposeBackToTheFile) {
  const std::string clip = scratch_.path() + "/tee.h263";
  const std::vector<rtp_datagram> packets = rtp_capture_ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=size=352x288:rate=30", "-frames:v", "12", "-threads", "1",
       "-c:v", "h263", "-ps", "1000", "-mb_info", "1000", "-map", "0:v", "-f", "tee",
       "[f=rtp:rtpflags=rfc2190]rtp://127.0.0.1:PORT|[f=h263]" + clip});
  const bytes stream = h263_clip_read(clip);
  const std::vector<bytes> pictures = h263_clip_pictures(stream);
  ASSERT_EQ(pictures.size(), 12u);
  int bit_cuts = 0;
  for (const rtp_datagram& packet : packets) bit_cuts += (packet[12] & 0x3F) != 0;
  EXPECT_GT(bit_cuts, 0) << "no packet with SBIT or EBIT";
  (void)packets_starting_pictures(packets, video_payload_h263, stream);
  const std::vector<bytes> frames = feed_and_release(packets);
  ASSERT_EQ(frames.size(), pictures.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], pictures[i]) << "picture " << i;
}

// An independent reading of each packet's H.264 header: the SPS's log2_max_frame_num and each
// slice's frame_num by a python3 Exp-Golomb parser.
const char* kPythonH264 = R"(
import sys
def bits(data):
    for byte in data:
        for i in range(7, -1, -1):
            yield (byte >> i) & 1
def ue(it):
    zeros = 0
    while next(it) == 0:
        zeros += 1
    value = 0
    for _ in range(zeros):
        value = value * 2 + next(it)
    return (1 << zeros) - 1 + value
log2 = 8
for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    kind = data[0] & 31
    it = bits(data[1:])
    if kind == 7:
        for _ in range(24): next(it)
        ue(it)
        log2 = min(ue(it), 12) + 4
        print("sps", log2)
    elif kind in (1, 5):
        ue(it); ue(it); ue(it)
        v = 0
        for _ in range(log2): v = v * 2 + next(it)
        print("slice", v)
    else:
        print("other", kind)
)";

TEST_F(ReceiverFfmpeg, H264SingleNalUnitsClassifiedLikeTsharkAndPython) {
  create(video_payload_h264);
  const std::string clip = scratch_.path() + "/qcif.264";
  ASSERT_EQ(encode_h264(clip, "176x144", {"-x264-params", "slice-max-size=1200"}), 0);
  const std::vector<rtp_datagram> packets = rtp_capture_ffmpeg(
      {"-i", clip, "-c", "copy", "-rtpflags", "h264_mode0", "-f", "rtp", "rtp://127.0.0.1:PORT"});
  ASSERT_GT(packets.size(), 12u);

  // tshark's reading of the SPS.
  const std::string text = scratch_.path() + "/h264.txt";
  const std::string capture = scratch_.path() + "/h264.pcap";
  ASSERT_TRUE(rtp_write_hex_dump(text, packets));
  ASSERT_EQ(oracle_tool_run({"text2pcap", "-q", "-u", "5004,5004", text, capture}, nullptr), 0);
  std::string tshark;
  ASSERT_EQ(oracle_tool_run({"tshark", "-r", capture, "-d", "udp.port==5004,rtp", "-d",
                             "rtp.pt==96,h264", "-T", "fields", "-e",
                             "h264.log2_max_frame_num_minus4"},
                            &tshark),
            0);
  int minus4 = -1;
  std::istringstream tshark_lines(tshark);
  for (std::string line; std::getline(tshark_lines, line);)
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) minus4 = std::stoi(line);
  ASSERT_GE(minus4, 0) << tshark;

  std::string hex;
  for (const rtp_datagram& packet : packets) {
    for (size_t i = 12; i < packet.size(); ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, "%02x", packet[i]);
      hex += byte;
    }
    hex += "\n";
  }
  const std::string payloads = scratch_.path() + "/payloads.txt";
  std::ofstream(payloads) << hex;
  std::string python;
  ASSERT_EQ(oracle_tool_run({"sh", "-c", "python3 -c \"$0\" < " + payloads, kPythonH264}, &python), 0);
  std::istringstream expected(python);

  std::map<int, int> nal_types;
  for (const rtp_datagram& packet : packets) {
    add(packet, 0);
    const int type = packet[12] & 31;
    ++nal_types[type];
    std::string word;
    int value = 0;
    ASSERT_TRUE(expected >> word >> value);
    const int status = slot(rtp_packet_seq(packet.data())).start_status;
    if (type == 1 || type == 5) {
      EXPECT_EQ(word, "slice");
      EXPECT_EQ(status, value) << "frame_num of packet " << rtp_packet_seq(packet.data());
    } else {
      EXPECT_EQ(status, h264_class_parameter) << "NAL type " << type;
      if (type == 7) EXPECT_EQ(value, minus4 + 4);
    }
  }
  EXPECT_EQ(rx_->log2_max_frame_num, minus4 + 4);
  for (int type : {7, 8, 6, 5, 1}) EXPECT_GT(nal_types[type], 0) << "NAL type " << type;

  // Released frames: each entry one received packet, in sequence order.
  std::vector<rtp_datagram> listed;
  int frames = 0;
  while (get(0) == 1) {
    ++frames;
    int32_t used = 0;
    for (rtp_datagram& entry : packet_list_entries(frame(), &used)) listed.push_back(entry);
    // Sum of 4 + the length rounded up to 4, plus the end header.
    EXPECT_EQ(length_, used);
  }
  EXPECT_EQ(frames, 12);
  EXPECT_EQ(listed, packets);
}

TEST_F(ReceiverFfmpeg, H264FragmentsAndAggregatesAreUnknownBoundaries) {
  create(video_payload_h264);
  const std::string clip = scratch_.path() + "/cif.264";
  ASSERT_EQ(encode_h264(clip, "352x288", {}), 0);
  const std::vector<rtp_datagram> packets =
      rtp_capture_ffmpeg({"-i", clip, "-c", "copy", "-f", "rtp", "rtp://127.0.0.1:PORT"});
  std::map<int, int> nal_types;
  for (const rtp_datagram& packet : packets) {
    add(packet, 0);
    const int type = packet[12] & 31;
    ++nal_types[type];
    if (type == 24 || type == 28)
      EXPECT_EQ(slot(rtp_packet_seq(packet.data())).start_status, h264_class_aggregate);
  }
  EXPECT_GT(nal_types[24], 0);
  EXPECT_GT(nal_types[28], 0);
  std::vector<rtp_datagram> listed;
  while (get(0) == 1) {
    int32_t used = 0;
    for (rtp_datagram& entry : packet_list_entries(frame(), &used)) listed.push_back(entry);
  }
  EXPECT_EQ(listed, packets);
}

// The test peer on the real clock: ffmpeg sends in real time (-re) straight to rtp_video_rx.
struct PeerCase {
  int32_t kind;
  const char* source;
  const char* codec;
  std::vector<std::string> flags;
};

TEST_F(ReceiverFfmpeg, TestPeerReceivesFfmpegInRealTime) {
  const PeerCase cases[] = {
      {video_payload_h263, "testsrc=size=352x288:rate=30", "h263", {"-rtpflags", "rfc2190"}},
      {video_payload_h263_2429, "testsrc=size=352x288:rate=30", "h263", {}},
      {video_payload_h263_2429, "testsrc=size=320x240:rate=30", "h263p", {}},
  };
  for (const PeerCase& c : cases) {
    const std::string clip = scratch_.path() + "/peer.h263";
    std::vector<std::string> encode = {"-f", "lavfi", "-i", c.source, "-frames:v", "12",
                                       "-threads", "1", "-c:v", c.codec};
    if (c.kind == video_payload_h263) encode.insert(encode.end(), {"-ps", "1000"});
    encode.insert(encode.end(), {"-f", "h263", clip});
    ASSERT_EQ(h263_clip_ffmpeg(encode), 0);
    const std::vector<bytes> pictures = h263_clip_pictures(h263_clip_read(clip));
    uint16_t port = 0;
    const int probe = loopback_udp_open(&port);
    ASSERT_GE(probe, 0);
    close(probe);
    const std::string out = scratch_.path() + "/frames.bin";
    ChildProcess peer({std::string(TB_BIN_DIR) + "/rtp_video_rx", "--port", std::to_string(port),
                       "--kind", std::to_string(c.kind), "--frames", "12", "--seconds", "10", out});
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.read_line(), "listening on port " + std::to_string(port));
    std::vector<std::string> send = {"-re", "-i", clip, "-c", "copy"};
    send.insert(send.end(), c.flags.begin(), c.flags.end());
    send.insert(send.end(), {"-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port)});
    ASSERT_EQ(h263_clip_ffmpeg(send), 0);
    const std::string report = peer.read_all();
    ASSERT_EQ(peer.wait(), 0) << report;
    const bytes written = h263_clip_read(out);
    std::vector<bytes> frames;
    for (size_t at = 0; at + 4 <= written.size();) {
      const size_t length = size_t(written[at]) << 24 | size_t(written[at + 1]) << 16 |
                            size_t(written[at + 2]) << 8 | written[at + 3];
      at += 4;
      ASSERT_LE(at + length, written.size());
      ASSERT_GE(length, 4u);
      frames.emplace_back(written.begin() + long(at), written.begin() + long(at + length - 4));
      EXPECT_EQ(bytes(written.begin() + long(at + length - 4), written.begin() + long(at + length)),
                bytes(4, 0));
      at += length;
    }
    EXPECT_GE(frames.size(), pictures.size() - 1) << report;
    for (size_t i = 0; i < frames.size() && i < pictures.size(); ++i)
      EXPECT_EQ(frames[i], pictures[i]) << "kind " << c.kind << " picture " << i;
  }
}

}  // namespace
