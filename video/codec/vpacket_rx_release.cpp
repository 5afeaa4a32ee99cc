// video/codec/vpacket_rx_release.cpp: the video packet receiver's frame release, timing
// statistics and composition.
#include <cstdlib>
#include <cstring>

#include "media/base/os.h"
#include "video/codec/packet_buffer.h"
#include "video/codec/rtp_video.h"
#include "video/codec/vpacket_rx.h"
#include "video/codec/vpacket_rx_internal.h"

namespace {

// Releases complete video frames from a ring of packet slots and joins each frame's packets into
// one output buffer. vpacket_rx_get_frame walks the slots in sequence order from the one after the
// last release, waiting for gaps or filling them with placeholders, until it meets a frame end. It
// then checks whether the frame may go out yet, by timestamp or by a count of calls, feeds the
// timing statistics and hands the slots to one of two composers. The statistics choose the release
// mode and delay for later calls. No lock is taken here, so calls on one state must not overlap.
constexpr int16_t calls_without_frame_max = 900;
constexpr int walk_slots_max = 512;
constexpr int compose_slots_max = 257;
constexpr int32_t tick_interval = 3003;  // one picture at 29.97 Hz
// From this many held packets a complete frame goes out whether or not it is due. A slot is picked
// by 8 bits of the sequence number, so 192 is three quarters of the ring.
constexpr int32_t held_release_timestamp_mode = 192;
constexpr int32_t held_release_arrival_mode = 128;
constexpr int32_t hold_back_max = 5;
constexpr int missing_window = 32;
constexpr int32_t age_short = 9000;    // 100 ms
constexpr int32_t age_long = 27000;    // 300 ms
constexpr int missing_score_wait = 6;
constexpr uint32_t due_window = 360'000;  // 4 s
constexpr int32_t jitter_default = 4500;
constexpr int32_t drift_check_after = 90'000;    // 1 s
constexpr int64_t drift_bad = 90'000;            // 1 s
constexpr int32_t drift_rebase_after = 450'000;  // 5 s
constexpr int64_t drift_good = 11'250;           // 125 ms
constexpr int64_t jump = 360'000;                // 4 s
constexpr int32_t frames_before_distrust = 30;
constexpr int32_t target_delay_min = 1800;       // 20 ms
// The penalty only doubles; it stops here rather than overflow.
constexpr int32_t trust_penalty_floor = -(1 << 30);
constexpr int32_t compose_margin = 32;
constexpr int32_t frame_trailer_bytes = 4;
constexpr int32_t h264_entry_header_bytes = 4;

// Differences of 32-bit clock values, wrapping.
int32_t ticks_between(int32_t earlier, int32_t later) {
  // Unsigned, because the clock may wrap between the two: from 0x7ffffff0 to 0x80000010 gives 32,
  // where a signed subtraction would overflow. The sign is right only while the values lie less
  // than 2^31 ticks (over six hours) apart.
  return static_cast<int32_t>(uint32_t(later) - uint32_t(earlier));
}

// Called where timestamp mode is being lost, so that each loss makes the mode harder to win back.
// From a score of -4 it takes five good drift checks to get above 0, from -8 it takes nine.
void double_penalty(vpacket_rx_state* state) {
  state->trust_penalty =
      state->trust_penalty < trust_penalty_floor / 2 ? trust_penalty_floor : state->trust_penalty * 2;
}

// The first packet held behind `sequence` within the missing-packet window, or null.
const vpacket_rx_slot* next_held(const vpacket_rx_state* state, int32_t sequence) {
  for (int i = 1; i <= missing_window; ++i) {
    const vpacket_rx_slot& slot = vpacket_rx_slot_of(state, sequence + i);
    if (vpacket_rx_slot_holds(slot, sequence + i) && slot.buffer) return &slot;
  }
  return nullptr;
}

// Gives the missing packet `sequence` up: a placeholder takes its slot. A placeholder that
// opens the frame carries the next held packet's timestamp and arrival: its slot's own are
// left over from an older packet and would cut the frame in two.
void put_placeholder(vpacket_rx_state* state, int32_t sequence, int32_t first) {
  vpacket_rx_slot& slot = vpacket_rx_slot_of(state, sequence);
  vpacket_rx_slot_free(&slot);
  if (sequence == first) {
    if (const vpacket_rx_slot* next = next_held(state, sequence)) {
      slot.timestamp = next->timestamp;
      slot.arrival = next->arrival;
    }
  } else {
    slot.timestamp = vpacket_rx_slot_of(state, first).timestamp;
  }
  // Read only after the slot above was stamped: for a placeholder that opens the frame, `first` is
  // this very slot.
  const uint32_t frame_timestamp = vpacket_rx_slot_of(state, first).timestamp;
  const vpacket_rx_slot& following = vpacket_rx_slot_of(state, sequence + 1);
  const bool ends_frame = vpacket_rx_slot_holds(following, sequence + 1) && following.buffer &&
                          following.timestamp != frame_timestamp;
  slot.sequence = sequence & 0xffff;
  slot.payload_offset = 0;
  slot.start_bits = 0;
  slot.end_bits = 0;
  slot.flags = static_cast<uint16_t>(vpacket_rx_flag_placeholder |
                                     (ends_frame ? vpacket_rx_flag_frame_end : 0));
  // A placeholder counts as held, because the release subtracts every slot it walked over, packets
  // and placeholders alike.
  ++state->packets_held;
  ++state->dropped;
  ++state->drops[vpacket_rx_drop_gave_up];
  state->event = vpacket_rx_event_gave_up;
}

void write_zero_trailer(uint8_t* output, int32_t at) {
  std::memset(output + at, 0, frame_trailer_bytes);
}

}  // namespace

int vpacket_rx_get_frame(vpacket_rx_state* state, uint8_t* output, int32_t output_size,
                         int32_t* out_length, int32_t now, int32_t call_number) {
  if (++state->calls_without_frame > calls_without_frame_max) {
    state->event = vpacket_rx_event_starved;
    vpacket_rx_reset_state(state);
    return 0;
  }
  if (state->last_released_sequence == -1) return 0;
  // Sequence numbers are 16 bits wide, so the one after 65535 is 0.
  const int32_t first = (state->last_released_sequence + 1) & 0xffff;
  for (int step = 0; step < walk_slots_max; ++step) {
    const int32_t expected = (first + step) & 0xffff;
    vpacket_rx_slot& slot = vpacket_rx_slot_of(state, expected);
    if (slot.sequence == -1) {
      if (vpacket_rx_wait_for_missing(state, expected, now)) return 0;
      // The walk goes on with the placeholder in place, and its flags decide below whether the
      // frame ends here.
      put_placeholder(state, expected, first);
    } else if (slot.sequence != expected) {
      --state->packets_held;
      state->event = vpacket_rx_event_wrong_sequence;
      vpacket_rx_slot_free(&slot);
      return 0;
    }
    if (!(slot.flags & vpacket_rx_flag_frame_end)) continue;

    const vpacket_rx_slot& opening = vpacket_rx_slot_of(state, first);
    if (state->timestamp_mode == 1) {
      // The first call looks one picture ahead and so may release a frame up to 3003 ticks early.
      // Further calls look one picture back and release only a frame that is later than that,
      // which lets a receiver that has fallen behind catch up.
      const int32_t at = call_number == 1 ? now + tick_interval : now - tick_interval;
      if (!vpacket_rx_frame_due(state, at, opening.timestamp) &&
          state->packets_held < held_release_timestamp_mode)
        return 0;
    } else if (call_number >= 2) {
      // Without trusted timestamps a further call releases an extra frame only every fifth time:
      // four calls are held back and the fifth passes, unless 128 packets are already waiting.
      if (++state->hold_back < hold_back_max &&
          state->packets_held < held_release_arrival_mode)
        return 0;
      state->hold_back = 0;
    }
    // Must run before the composer, which frees the slot that `opening` refers to.
    vpacket_rx_timing_stats(state, opening.arrival, opening.timestamp);
    // The position moves on before composing, so a frame that fails to compose is given up and not
    // tried again.
    state->last_released_sequence = expected;
    state->packets_held -= step + 1;
    // Besides leaving a defined start when composing fails early, this clears the leading bits of
    // byte 0, which the first bit copy keeps when a packet starts inside a byte.
    if (output_size >= frame_trailer_bytes) write_zero_trailer(output, 0);
    if (state->kind == video_payload_h264)
      return vpacket_rx_compose_h264(state, output, output_size, out_length, first, expected);
    return vpacket_rx_compose_frame(state, output, output_size, out_length, first, expected);
  }
  vpacket_rx_reset_state(state);
  return 0;
}

// Tells whether a gap is still worth waiting for, judged by the packets held behind it. By
// timestamp, one due packet ends the wait. By arrival, old packets score: one of 400 ms (4) and
// two of 150 ms (1 each) make 6 and the wait goes on, while two of 400 ms make 8 and end it. With
// nothing held behind the gap it waits.
bool vpacket_rx_wait_for_missing(const vpacket_rx_state* state, int32_t missing, int32_t now) {
  int score = 0;
  for (int i = 1; i <= missing_window; ++i) {
    const vpacket_rx_slot& slot = vpacket_rx_slot_of(state, missing + i);
    if (!vpacket_rx_slot_holds(slot, missing + i)) continue;
    if (state->timestamp_mode == 1) {
      if (vpacket_rx_frame_due(state, now, slot.timestamp)) return false;
      continue;
    }
    const int32_t age = ticks_between(slot.arrival, now);
    if (age > age_long)
      score += 4;
    else if (age >= age_short)
      score += 1;
  }
  return state->timestamp_mode == 1 || score <= missing_score_wait;
}

// mean_offset averages timestamp minus arrival, so timestamp minus mean_offset is the expected
// arrival on the local clock, and adding the delay gives the play time. The fixed mode adds its
// value directly and leaves the mean out. The minimum mode takes its value in milliseconds, 90
// ticks each.
bool vpacket_rx_frame_due(const vpacket_rx_state* state, int32_t time, uint32_t timestamp) {
  uint32_t offset;
  switch (state->delay_mode) {
    case vpacket_rx_delay_minimum: {
      const int64_t least = int64_t{state->delay_value} * 90;
      offset = uint32_t(int32_t(least > state->target_delay ? least : state->target_delay)) -
               state->mean_offset;
      break;
    }
    case vpacket_rx_delay_fixed:
      offset = uint32_t(state->delay_value);
      break;
    default:
      offset = uint32_t(state->target_delay) - state->mean_offset;
      break;
  }
  // One unsigned test covers two cases. A play time of 100000 against a time of 103003 gives
  // -3003, which wraps to a huge value and is due; against 98000 it gives 2000 and is not. A play
  // time 4 s or more ahead also counts as due, so that a leap in the timestamps cannot block the
  // release.
  return timestamp + offset - uint32_t(time) >= due_window;
}

void vpacket_rx_timing_stats(vpacket_rx_state* state, int32_t arrival, uint32_t timestamp) {
  const uint32_t sample = timestamp - uint32_t(arrival);
  uint32_t old_mean = state->mean_offset;
  if (state->frames_measured == 0) {
    state->jitter = jitter_default;
    state->reference_arrival = state->previous_arrival = arrival;
    state->reference_timestamp = state->previous_timestamp = int32_t(timestamp);
    // With the sample as its own old mean, the first update returns the sample unchanged.
    old_mean = sample;
  }
  // How much later this frame came than its timestamp promised: arrivals 3600 ticks apart with
  // timestamps 3003 apart give 597.
  const int64_t transit = int64_t{ticks_between(state->previous_arrival, arrival)} -
                          ticks_between(state->previous_timestamp, int32_t(timestamp));
  state->previous_arrival = arrival;
  state->previous_timestamp = int32_t(timestamp);
  state->mean_offset = vpacket_rx_mean_update(old_mean, sample);

  bool drift_bad_seen = false;
  bool drift_good_seen = false;
  const int32_t since_reference = ticks_between(state->reference_arrival, arrival);
  if (since_reference > drift_check_after) {
    const int64_t error = std::llabs(
        int64_t{since_reference} - ticks_between(state->reference_timestamp, int32_t(timestamp)));
    drift_bad_seen = error > drift_bad;
    if (since_reference > drift_rebase_after) {
      drift_good_seen = error < drift_good;
      // The reference moves on after more than 5 s, so a later check measures recent drift and not
      // the whole call.
      state->reference_arrival = arrival;
      state->reference_timestamp = int32_t(timestamp);
    }
  }
  const int64_t transit_size = std::llabs(transit);
  if (transit_size > jump) {
    // The score takes the penalty as it stood before the doubling below, which then counts from
    // the next loss.
    state->trust_score = state->trust_penalty;
    if (state->timestamp_mode == 1) double_penalty(state);
    state->jitter = jitter_default;
    // After a leap the old mean says nothing about the new timestamps, so the average starts again
    // from this sample.
    state->mean_offset = sample;
    state->timestamp_mode = 2;
    return;
  }
  if (drift_bad_seen) {
    // In the first 30 frames bad drift costs the score but does not yet change the mode.
    if (state->frames_measured > frames_before_distrust) {
      if (state->timestamp_mode == 1) double_penalty(state);
      state->timestamp_mode = 2;
    }
    state->trust_score = state->trust_penalty;
  } else {
    if (drift_good_seen) ++state->trust_score;
    if (state->trust_score > 0) state->timestamp_mode = 1;
  }
  ++state->frames_measured;
  int64_t d = state->jitter;
  if (state->trust_score > 0 && state->timestamp_mode == 1) {
    if (transit_size > d) {
      // Jitter rises by an eighth of the difference and at most 2700 ticks a frame. From 4500, a
      // transit of 12500 gives 5500, while one of 100000 would give 16438 and is held to 7200.
      const int64_t rising = (transit_size + 7 * d + 4) / 8;
      d = rising < d + 2700 ? rising : d + 2700;
    } else {
      // It falls far more slowly, by a 64th and at most 90 ticks a frame: with a transit of 0,
      // 4500 becomes 4430 and 9000 becomes 8910.
      const int64_t falling = (transit_size + 63 * d + 32) / 64;
      d = falling > d - 90 ? falling : d - 90;
    }
  } else {
    d = jitter_default;
  }
  state->jitter = static_cast<int32_t>(d);
  const int64_t target = d * 15 / 10;
  state->target_delay = static_cast<int32_t>(target > target_delay_min ? target : target_delay_min);
}

// A running mean that gives the new sample one part in 32. When the two values lie on either side
// of the 32-bit wrap, both are shifted by half the range first and the result is shifted back:
// 0xfffffff0 with a sample of 0x10 gives 0xfffffff1, where a plain average would land far away.
uint32_t vpacket_rx_mean_update(uint32_t old_mean, uint32_t sample) {
  const uint32_t old_high = old_mean >> 16;
  const uint32_t sample_high = sample >> 16;
  const uint32_t apart = old_high > sample_high ? old_high - sample_high : sample_high - old_high;
  const uint32_t bias = apart > 32768 ? 0x80000000u : 0;
  const uint64_t weighted = 31 * uint64_t{uint32_t(old_mean + bias)} + uint32_t(sample + bias + 16);
  return static_cast<uint32_t>(weighted / 32) + bias;
}

// Keeps the first start_bits bits already in the output byte, copies the rest and clears the last
// end_bits bits. The caller must have brought bit_position to the same bit of a byte as
// start_bits. Three bytes with 2 start and 3 end bits add 19 bits; bad counts write nothing and
// return 0.
int32_t vpacket_rx_copy_bits(uint8_t* output, int32_t bit_position, const uint8_t* source,
                             int32_t count, int start_bits, int end_bits) {
  if (count <= 0 || count > vpacket_rx_packet_bytes_max) return 0;
  const int32_t bits = 8 * count - start_bits - end_bits;
  if (start_bits < 0 || start_bits > 7 || end_bits < 0 || end_bits > 7 || bits <= 0) return 0;
  uint8_t* at = output + bit_position / 8;
  const uint8_t low = static_cast<uint8_t>(0xff >> start_bits);
  at[0] = static_cast<uint8_t>((at[0] & ~low) | (source[0] & low));
  std::memcpy(at + 1, source + 1, size_t(count - 1));
  at[count - 1] = static_cast<uint8_t>(at[count - 1] & (0xff << end_bits));
  return bits;
}

int vpacket_rx_compose_frame(vpacket_rx_state* state, uint8_t* output, int32_t output_size,
                             int32_t* out_length, int first_slot, int last_slot) {
  static constexpr uint8_t zeros[2] = {0, 0};
  // The mask carries the count over the wrap: slots 65534 to 1 make 4.
  const int count = ((last_slot - first_slot) & 0xffff) + 1;
  if (count > compose_slots_max) return 0;
  int64_t position = 0;  // in bits
  bool good = true;
  // The loop runs to the end even after a failure, because each slot of the frame has to be freed.
  for (int i = 0; i < count; ++i) {
    vpacket_rx_slot& slot = vpacket_rx_slot_of(state, first_slot + i);
    const int32_t offset = slot.payload_offset;
    // A placeholder or a packet without payload bytes adds nothing.
    const bool has_payload = slot.buffer && slot.length > offset;
    // RFC 2429: with P set the start code's two zero bytes were left out; they come back,
    // at the payload offset (behind whatever CSRCs and extension the header carries).
    if (state->kind == video_payload_h263_2429 && good && has_payload && offset >= 2 &&
        (slot.buffer[offset - 2] & 4) && slot.length + 2 <= int32_t{packet_buffer_bytes}) {
      std::memmove(slot.buffer + offset + 2, slot.buffer + offset, size_t(slot.length - offset));
      slot.buffer[offset] = slot.buffer[offset + 1] = 0;
      slot.length = static_cast<int16_t>(slot.length + 2);
    }
    if (i == 0) position = slot.start_bits;
    if (good) {
      if (slot.length != 0 && slot.length < offset) {
        good = false;
      } else if (has_payload) {
        const int32_t head = slot.length - offset;
        const int32_t tail = slot.tail_buffer ? slot.tail_length : 0;
        // Checked before anything is written, with a margin for the alignment bits and the
        // trailer.
        if (int64_t{output_size} < head + tail + position / 8 + compose_margin) {
          good = false;
        } else {
          const int start = slot.start_bits;
          const int at_bit = int(position % 8);
          // Packets that split a byte between them meet at the same bit and need no filling.
          // Otherwise, from bit 3 to bit 5 one zero byte adds 2 bits, and from bit 5 to bit 3 two
          // bytes add 6.
          if (start != at_bit) {
            // Zero bits up to the packet's first bit: one byte reaches a later bit of the
            // current byte (or the next byte boundary), two reach an earlier bit of the next.
            const int bytes = start == 0 || start > at_bit ? 1 : 2;
            position += vpacket_rx_copy_bits(output, int32_t(position), zeros, bytes, at_bit,
                                              (8 - start) % 8);
          }
          const uint8_t* bytes = slot.buffer + offset;
          if (!tail) {
            position += vpacket_rx_copy_bits(output, int32_t(position), bytes, head, start,
                                              slot.end_bits);
          } else {
            // The end bits belong to the last byte of the tail, so the head is copied without them
            // and ends on a byte boundary.
            position += vpacket_rx_copy_bits(output, int32_t(position), bytes, head, start, 0);
            position += vpacket_rx_copy_bits(output, int32_t((position + 7) / 8 * 8),
                                              slot.tail_buffer, tail, 0, slot.end_bits);
          }
        }
      }
    }
    vpacket_rx_slot_free(&slot);
  }
  int32_t length = static_cast<int32_t>((position + 7) / 8);
  if (length + frame_trailer_bytes > output_size) {
    good = false;
    length = output_size >= frame_trailer_bytes ? output_size - frame_trailer_bytes : 0;
  }
  if (output_size >= frame_trailer_bytes) write_zero_trailer(output, length);
  *out_length = length;
  if (!good) {
    state->event = vpacket_rx_event_compose_failed;
    return 0;
  }
  // Only a composed frame clears the count, so a run of failures also ends in the reset in
  // vpacket_rx_get_frame.
  state->calls_without_frame = 0;
  return 1;
}

// Builds a list of entries instead of a bit stream: a header with the length, the whole buffer
// from its first byte, then zeros up to a multiple of four. A packet of 5 bytes takes 4 + 5 + 3 =
// 12 bytes. Placeholders add no entry.
int vpacket_rx_compose_h264(vpacket_rx_state* state, uint8_t* output, int32_t output_size,
                            int32_t* out_length, int first_slot, int last_slot) {
  const int count = ((last_slot - first_slot) & 0xffff) + 1;
  int64_t position = 0;
  bool overflow = false;
  for (int i = 0; i < count; ++i) {
    vpacket_rx_slot& slot = vpacket_rx_slot_of(state, first_slot + i);
    if (!overflow && slot.buffer && slot.length > 0) {
      const int32_t length = slot.length;
      // The margin is more than the entry's header, its padding and the closing header together,
      // so the end mark still fits after the last packet taken.
      if (position + compose_margin + length < output_size) {
        uint8_t* entry = output + position;
        h264_packet_list_put_header(entry, static_cast<uint16_t>(length));
        std::memcpy(entry + h264_entry_header_bytes, slot.buffer, size_t(length));
        const int32_t padded = (length + 3) & ~3;
        std::memset(entry + h264_entry_header_bytes + length, 0, size_t(padded - length));
        position += h264_entry_header_bytes + padded;
      } else {
        os_errorf("h.264 compose overflow\n");
        overflow = true;
      }
    }
    vpacket_rx_slot_free(&slot);
  }
  if (position + h264_entry_header_bytes <= output_size) {
    h264_packet_list_put_header(output + position, h264_packet_list_end);
    position += h264_entry_header_bytes;
  }
  *out_length = static_cast<int32_t>(position);
  state->calls_without_frame = 0;
  return 1;
}
