// video/codec/vpacket_rx.cpp: the video packet receiver's state, table and packet intake.
#include "video/codec/vpacket_rx.h"
#include "video/codec/vpacket_rx_internal.h"

#include <cstring>

#include "video/codec/packet_buffer.h"
#include "video/codec/rtp_header.h"
#include "video/codec/rtp_video.h"

namespace {

constexpr int32_t jitter_after_reset = 4500;  // 50 ms
// Compared after the new packet has been counted, so 224 held packets are accepted and the 225th
// resets the receiver, 32 short of the 256 slots.
constexpr int32_t held_max = 224;
// The split-packet rule: a call of exactly this length is the head of a longer packet whose
// last bytes are not kept.
constexpr int32_t split_head_bytes = 1600;
// A 1600-byte head is therefore stored as 1596 bytes, and that shorter length is also what the
// start-code tests see.
constexpr int32_t split_head_cut = 4;
// The bad-marker state ends after this long without a contradiction (15 s).
constexpr int32_t bad_marker_recovery_ticks = 1'350'000;

// Start relations between a packet and frame boundaries.
constexpr int relation_unknown = 0;
// The same values go into a slot's start_status for kinds 1, 2 and 4. Both are nonzero, so 0 can
// stand for "no evidence" when two relations are compared.
constexpr int relation_start = 1;
constexpr int relation_not_start = 3;

// Reasons a packet is refused before it is stored.
enum intake_error : int { intake_ok = 0, intake_payload_type = 3, intake_version = 5, intake_length = 10 };

struct kind_row {
  int32_t kind;
  int32_t expected_payload_type;
};
// Kinds 4 and 512 have no row because their payload type is not fixed; the lookup then gives 0,
// which switches the payload type test off at intake.
constexpr kind_row kind_table[] = {
    {video_payload_h261, rtp_pt_h261},
    {video_payload_h263, rtp_pt_h263},
    {video_payload_four_byte, rtp_pt_jpeg},
    {video_payload_four_byte_127, rtp_pt_kind64},
};

int32_t expected_payload_type(int32_t kind) {
  for (const kind_row& row : kind_table)
    if (row.kind == kind) return row.expected_payload_type;
  return 0;
}

// The slot holds exactly this sequence number with a received packet (not a placeholder).
bool holds_packet(const vpacket_rx_slot& slot, int32_t sequence) {
  // A placeholder occupies its sequence number without a packet behind it, so its marker flag and
  // start status must not serve as evidence about frame boundaries.
  return vpacket_rx_slot_holds(slot, sequence) && !(slot.flags & vpacket_rx_flag_placeholder);
}

// Counts twice on purpose: `dropped` restarts with each vpacket_rx_get_stats, while the per-reason
// counters keep running across resets.
void drop(vpacket_rx_state* state, vpacket_rx_drop_reason reason) {
  ++state->dropped;
  ++state->drops[reason];
}

// 16-bit distance from `from` to `to`, -32768..32767.
int32_t sequence_distance(int32_t from, int32_t to) {
  // The cut to 16 bits makes the result right across the wrap: from 65535 to 2 gives 3, from 2 to
  // 65535 gives -3.
  return static_cast<int16_t>(static_cast<uint16_t>(to - from));
}

// Start status of a payload beginning at `payload` (the 32 bits behind the payload header).
// 0 unless the packet holds those 32 bits.
int16_t start_status(vpacket_rx_state* state, const uint8_t* packet, int32_t length,
                     int32_t payload, int start_bits) {
  // Parsing has a side effect: an SPS updates log2_max_frame_num in the state, so slices that
  // arrive after it are read with the new frame_num width.
  if (state->kind == video_payload_h264) {
    if (length < payload) return 0;
    return static_cast<int16_t>(h264_payload_parse(packet + payload, size_t(length - payload),
                                                   &state->log2_max_frame_num));
  }
  if (length < payload + 4) return 0;
  // The shift drops the leading SBIT bits, which belong to the previous packet's last byte, and
  // brings zeros in at the bottom. With the largest SBIT of 7, 25 real bits remain, enough for the
  // 20 bits tested for H.261 and the 22 of the shortest H.263 match.
  const uint32_t word = (uint32_t{packet[payload]} << 24 | uint32_t{packet[payload + 1]} << 16 |
                         uint32_t{packet[payload + 2]} << 8 | packet[payload + 3])
                        << start_bits;
  switch (state->kind) {
    case video_payload_h261:
      // The H.261 picture start code is 20 bits long, fifteen zeros, a one and four zeros, so an
      // unshifted payload beginning 00 01 0x is a start.
      return (word >> 12) == 0x00010 ? relation_start : relation_not_start;
    case video_payload_h263:
      // 16 or more zeros, a one, then five zeros (the picture's group number 0).
      return (word >> 16) == 0 && word != 0 && (word << __builtin_clz(word) >> 26) == 0x20
                 ? relation_start
                 : relation_not_start;
    // Bit 4 of the first payload-header byte (P) says that two zero bytes were left out of the
    // payload, so they are added back to the count. With P set and a payload of 80 02 .., the word
    // has no leading zeros, `zeros` is 16 and the top six bits are 100000: a picture start.
    case video_payload_h263_2429: {
      // __builtin_clz is undefined for 0, so an all-zero word has to leave before it is counted.
      if (word == 0) return relation_not_start;
      const int zeros = __builtin_clz(word) + ((packet[payload - 2] & 4) ? 16 : 0);
      const bool picture = (word << __builtin_clz(word) >> 26) == 0x20;
      return picture && zeros >= 16 ? relation_start : relation_not_start;
    }
    default:
      // Without start-code evidence the packet can never contradict a marker, so for these kinds
      // the marker alone decides.
      return 0;
  }
}

// The H.264 relation between two classifications: 3 when equal or the earlier is negative,
// else 1; unknown when either is an aggregation or fragment.
int h264_relation(int earlier, int later) {
  // Examples: frame_num 5 then 6 is a start, 5 then 5 is not. A parameter set (-2) then a slice is
  // not, so the set stays with the slice it precedes, while a slice followed by a parameter set is
  // a start.
  if (earlier == h264_class_aggregate || later == h264_class_aggregate) return relation_unknown;
  return earlier == later || earlier < 0 ? relation_not_start : relation_start;
}

void reset(vpacket_rx_state* state) {
  vpacket_rx_flush(state);
  state->jitter = jitter_after_reset;
  state->last_released_sequence = -1;
  // With -1 here the next packet counts as the first of its stream: it skips the duplicate and
  // late tests and its SSRC is adopted.
  state->last_received_sequence = -1;
  state->pending_tail = vpacket_rx_no_tail;
  state->packets_held = 0;
  state->calls_without_frame = 0;
  state->mean_offset = 0;
  state->trust_score = -1;
  state->frames_measured = 0;
  state->last_received_timestamp = 0xffffffffu;
  state->timestamp_mode = 0;
  state->target_delay = 0;
}

// Step 1: the call that follows a split packet's head is its tail.
void take_tail(vpacket_rx_state* state, const uint8_t* bytes, int32_t length) {
  const int32_t sequence = state->pending_tail;
  // Cleared before the checks below, so a refused tail uses up exactly one call and the next call
  // is read as an RTP packet again.
  state->pending_tail = vpacket_rx_no_tail;
  vpacket_rx_slot& slot = vpacket_rx_slot_of(state, sequence);
  // The head's slot may have been emptied or reused since its call; the tail then has nothing to
  // attach to.
  if (slot.sequence != sequence || !slot.buffer) return;
  if (length <= 0 || length > int32_t{packet_buffer_bytes} || slot.tail_buffer) {
    drop(state, vpacket_rx_drop_tail);
    return;
  }
  slot.tail_buffer = vpacket_packetbuffer();
  if (!slot.tail_buffer) {
    drop(state, vpacket_rx_drop_tail);
    return;
  }
  std::memcpy(slot.tail_buffer, bytes, size_t(length));
  slot.tail_length = static_cast<int16_t>(length);
}

// Steps 6 to 9: frame-end judgement and the bad-marker state. Returns the packet's frame-end
// flag.
bool judge_frame_end(vpacket_rx_state* state, int32_t sequence, int16_t status, bool marker,
                     int32_t arrival) {
  // This packet is not in its slot yet; only its two neighbours are read, and either may be absent
  // because packets arrive out of order.
  vpacket_rx_slot& previous = vpacket_rx_slot_of(state, sequence - 1);
  vpacket_rx_slot& next = vpacket_rx_slot_of(state, sequence + 1);
  const bool previous_here = holds_packet(previous, sequence - 1);
  const bool next_here = holds_packet(next, sequence + 1);
  int this_relation = relation_unknown;
  int next_relation = relation_unknown;
  switch (state->kind) {
    case video_payload_h261:
    case video_payload_h263:
    case video_payload_h263_2429:
      this_relation = status;
      next_relation = next_here ? next.start_status : relation_unknown;
      break;
    case video_payload_h264:
      // A frame_num means nothing alone, so H.264 compares neighbouring packets, where the other
      // kinds judge each payload by its own start code.
      this_relation = previous_here ? h264_relation(previous.start_status, status) : 0;
      next_relation = next_here ? h264_relation(status, next.start_status) : 0;
      break;
    default:
      break;
  }
  // A marker on the previous packet claims that this one starts a frame, and a clear marker claims
  // the opposite. Putting markers on the relation scale lets them be compared directly with the
  // payload evidence.
  const int previous_marker =
      previous_here ? (previous.flags & vpacket_rx_flag_marker ? relation_start
                                                               : relation_not_start)
                    : relation_unknown;
  const int this_marker = marker ? relation_start : relation_not_start;
  const uint8_t was_bad = state->bad_markers;
  const auto contradicts = [](int a, int b) { return a && b && a != b; };
  // Example: the previous packet has no marker (3) but this payload begins with a picture start
  // code (1), so the markers are wrong. An unknown relation (0) on either side proves nothing.
  if (contradicts(this_relation, previous_marker) || contradicts(next_relation, this_marker)) {
    // Refreshed by every contradiction, so the recovery time runs from the latest one, not from
    // the first.
    state->last_marker_inconsistency = arrival;
    state->bad_markers = 1;
  }
  bool frame_end = marker;
  // In this state the end of a frame is known only from the packet after it. If that one is
  // already here, this packet is flagged now; otherwise the flag is set later, when the successor
  // arrives and marks the slot before it.
  if (state->bad_markers) {
    frame_end = next_relation == relation_start;
    vpacket_rx_slot& before = vpacket_rx_slot_of(state, sequence - 1);
    if (this_relation == relation_start && vpacket_rx_slot_holds(before, sequence - 1))
      before.flags |= vpacket_rx_flag_frame_end;
  }
  // The unsigned subtraction keeps the elapsed time right when the 32-bit tick count wraps.
  if (state->bad_markers &&
      static_cast<int32_t>(uint32_t(arrival) - uint32_t(state->last_marker_inconsistency)) >
          bad_marker_recovery_ticks) {
    // Neighbouring slots may still carry ends judged from payloads; they are rewritten from the
    // stored marker bits so that one rule holds around the switch. Slots without a buffer,
    // placeholders among them, are passed over.
    for (int32_t offset = 1; offset >= -3; --offset) {
      vpacket_rx_slot& slot = vpacket_rx_slot_of(state, sequence + offset);
      if (!slot.buffer) continue;
      slot.flags = static_cast<uint16_t>(
          (slot.flags & ~vpacket_rx_flag_frame_end) |
          (slot.flags & vpacket_rx_flag_marker ? vpacket_rx_flag_frame_end : 0));
    }
    state->bad_markers = 0;
    frame_end = marker;
  }
  // Raised only on the change from good to bad, not for each further contradiction.
  if (state->bad_markers && !was_bad) state->event = vpacket_rx_event_bad_markers;
  return frame_end;
}

}  // namespace

void vpacket_rx_memreq(uint32_t* size) {
  *size = sizeof(vpacket_rx_state);
}

vpacket_rx_state* vpacket_rx_create(void* memory, int32_t kind) {
  auto* state = static_cast<vpacket_rx_state*>(memory);
  // Old contents are overwritten, not released, so memory of a receiver that still holds packets
  // must be flushed first. The zeroed buffer pointers also keep the flush inside reset() from
  // meeting leftover values.
  std::memset(state, 0, sizeof *state);
  // 0 is a valid sequence number, so an empty slot needs -1.
  for (vpacket_rx_slot& slot : state->slots) slot.sequence = -1;
  // This and log2_max_frame_num are set here and not in reset(), so what was learned about them
  // outlasts a reset.
  state->trust_penalty = -1;
  state->kind = kind;
  state->event = vpacket_rx_event_none;
  state->log2_max_frame_num = h264_log2_max_frame_num_default;
  state->expected_payload_type = expected_payload_type(kind);
  reset(state);
  return state;
}

void vpacket_rx_reset_state(vpacket_rx_state* state) {
  reset(state);
}

void vpacket_rx_flush(vpacket_rx_state* state) {
  for (vpacket_rx_slot& slot : state->slots) vpacket_rx_slot_free(&slot);
}

void vpacket_rx_slot_free(vpacket_rx_slot* slot) {
  vpacket_packetbuffer_release(slot->buffer);
  vpacket_packetbuffer_release(slot->tail_buffer);
  // Nulling the pointers makes a second call harmless to the pool's bookkeeping of these buffers;
  // timestamp, arrival and start status stay stale and count for nothing while the sequence is -1.
  slot->buffer = nullptr;
  slot->tail_buffer = nullptr;
  slot->sequence = -1;
  slot->length = 0;
  slot->tail_length = 0;
  slot->flags = 0;
}

uint8_t* vpacket_rx_slot_alloc(vpacket_rx_slot* slot) {
  // The old occupant goes first, tail included. The slot then reads as empty until the caller
  // fills in a sequence number, also when no buffer was obtained.
  vpacket_rx_slot_free(slot);
  slot->buffer = vpacket_packetbuffer();
  return slot->buffer;
}

void vpacket_rx_add_packet(vpacket_rx_state* state, const uint8_t* packet, int32_t length,
                           int32_t arrival, uint8_t accept_any_payload_type) {
  // A tail is raw continuation data without an RTP header, so it must be taken before anything is
  // read as header fields.
  if (state->pending_tail != vpacket_rx_no_tail) {
    take_tail(state, packet, length);
    return;
  }
  if (!packet || length < int32_t{rtp_fixed_header_bytes}) {
    drop(state, vpacket_rx_drop_header);
    return;
  }
  const size_t size = size_t(length);
  int error = intake_ok;
  int32_t payload = static_cast<int32_t>(rtp_header_length(packet, size));
  if (packet[0] >> 6 != 2) {
    error = intake_version;
  } else if (payload >= length) {
    error = intake_length;
    payload = int32_t{rtp_fixed_header_bytes};
  }
  const bool marker = rtp_packet_marker(packet);
  const int32_t payload_type = rtp_packet_payload_type(packet);
  const int32_t sequence = rtp_packet_seq(packet);
  const uint32_t timestamp = rtp_packet_timestamp(packet);
  const uint32_t ssrc = rtp_packet_ssrc(packet);
  if (!accept_any_payload_type && state->expected_payload_type != 0 &&
      state->expected_payload_type != payload_type && error == intake_ok)
    error = intake_payload_type;
  // Recorded before the refusal, so the statistics also show the type of a packet that was turned
  // away for it.
  state->last_payload_type = payload_type;
  if (error != intake_ok) {
    drop(state, error == intake_payload_type ? vpacket_rx_drop_payload_type
                                             : vpacket_rx_drop_header);
    return;
  }

  // A packet of the current stream that is already held, or whose frame has been released,
  // would only corrupt the slots; it is counted and dropped before it touches any state.
  if (state->last_received_sequence != -1 && ssrc == state->ssrc) {
    const vpacket_rx_slot& slot = vpacket_rx_slot_of(state, sequence);
    if (slot.sequence == sequence) {
      drop(state, vpacket_rx_drop_duplicate);
      return;
    }
    // A distance of 0 is the last released packet itself. With 100 released, 100 and 99 are late
    // and 101 is taken.
    if (state->last_released_sequence != -1 &&
        sequence_distance(state->last_released_sequence, sequence) <= 0) {
      drop(state, vpacket_rx_drop_late);
      return;
    }
  }

  const bool split_head = state->split_packets && length == split_head_bytes;
  const int32_t stored = split_head ? split_head_bytes - split_head_cut : length;
  payload = static_cast<int32_t>(rtp_payload_start(packet, size, state->kind));
  // `payload` now includes the payload header. A packet that ends exactly there is accepted with
  // an empty payload. The upper bound also guarantees that the length fits the slot's 16-bit
  // field.
  if (stored < payload || stored > vpacket_rx_packet_bytes_max) {
    drop(state, stored < payload ? vpacket_rx_drop_header : vpacket_rx_drop_length);
    return;
  }

  if (state->last_received_sequence == -1) {
    state->ssrc = ssrc;
  } else if (ssrc != state->ssrc) {
    // A new stream: start over and take the packet as its first.
    state->ssrc = ssrc;
    reset(state);
    // Recurses once at most: reset() has set last_received_sequence to -1, so the inner call takes
    // the first-packet branch above.
    vpacket_rx_add_packet(state, packet, length, arrival, accept_any_payload_type);
    return;
  }

  int start_bits = 0;
  int end_bits = 0;
  if (state->kind == video_payload_h261 || state->kind == video_payload_h263) {
    start_bits = rtp_payload_sbit(packet, size, state->kind);
    end_bits = rtp_payload_ebit(packet, size, state->kind);
  }
  // Only the stored bytes are inspected: a split head's cut bytes belong to no payload test.
  int16_t status = start_status(state, packet, stored, payload, start_bits);
  if (state->kind == video_payload_h263) {
    const uint8_t header = packet[rtp_header_length(packet, size)];
    if ((header & 0x80) && (header & 0x40)) status = 0;  // F and P: mode C, a PB-frame
  }
  // Must run before the slot is filled, and may set the frame-end flag of the packet before this
  // one.
  const bool frame_end = judge_frame_end(state, sequence, status, marker, arrival);
  if (split_head) state->pending_tail = sequence;

  vpacket_rx_slot& slot = vpacket_rx_slot_of(state, sequence);
  // A packet 256 numbers past an unreleased one takes its slot: that one is no longer held.
  if (slot.sequence != -1) --state->packets_held;
  // The packet that goes over the limit is lost together with the held ones; the stream restarts
  // with the next call.
  if (++state->packets_held > held_max) {
    reset(state);
    state->event = vpacket_rx_event_overfull;
    drop(state, vpacket_rx_drop_overfull);
    return;
  }
  uint8_t* buffer = vpacket_rx_slot_alloc(&slot);
  if (!buffer) {
    state->event = vpacket_rx_event_no_buffer;
    drop(state, vpacket_rx_drop_no_buffer);
    // Gives the held buffers back to the pool and clears packets_held, which already counted this
    // packet.
    reset(state);
    return;
  }
  slot.length = static_cast<int16_t>(stored);
  slot.sequence = sequence;
  slot.timestamp = timestamp;
  slot.start_bits = static_cast<uint8_t>(start_bits);
  slot.end_bits = static_cast<uint8_t>(end_bits);
  slot.flags = static_cast<uint16_t>((frame_end ? vpacket_rx_flag_frame_end : 0) |
                                     (marker ? vpacket_rx_flag_marker : 0));
  slot.payload_offset = static_cast<int16_t>(payload);
  slot.arrival = arrival;
  slot.start_status = status;
  state->last_received_timestamp = timestamp;
  state->last_received_sequence = sequence;
  // Places the release point just before the first packet, so lower numbers are late from here on.
  // The mask handles the wrap: a first packet 0 gives 65535.
  if (state->last_released_sequence == -1) state->last_released_sequence = (sequence - 1) & 0xffff;
  std::memcpy(buffer, packet, size_t(stored));
}

void vpacket_rx_set_delay(vpacket_rx_state* state, int32_t mode, int32_t value) {
  state->delay_mode = mode;
  state->delay_value = value;
}

void vpacket_rx_get_stats(vpacket_rx_state* state, vpacket_rx_stats* stats) {
  stats->mean_offset = state->mean_offset;
  stats->jitter = state->jitter;
  stats->dropped = state->dropped;
  stats->last_sequence = state->last_received_sequence;
  stats->ssrc = state->ssrc;
  stats->last_timestamp = state->last_received_timestamp;
  stats->last_payload_type = state->last_payload_type;
  stats->flags = (state->timestamp_mode == 2 ? 1 : 0) | (state->bad_markers ? 8 : 0);
  // 90 ticks make a millisecond, so a target delay of 4500 is reported as 50.
  stats->delay_ms = state->delay_mode == vpacket_rx_delay_minimum ? state->delay_value
                                                                  : state->target_delay / 90;
  // Reading clears the count, so two readers would each see only part of the drops.
  state->dropped = 0;
}

void vpacket_rx_take_event(vpacket_rx_state* state, int32_t* event) {
  *event = state->event;
  // There is room for one event: a newer one replaces an untaken older one, and taking it clears
  // it.
  state->event = vpacket_rx_event_none;
}

void vpacket_rx_noop() {}

void vpacket_rx_set_split_packets(vpacket_rx_state* state, bool on) {
  state->split_packets = on ? 1 : 0;
  // Otherwise the next ordinary packet would be swallowed as the tail of an earlier head.
  if (!on) state->pending_tail = vpacket_rx_no_tail;
}

const vpacket_rx_ops* vpacket_rx_get_ops() {
  // Entries are matched by position, so their order must follow vpacket_rx_ops. The table is
  // static, and the returned pointer stays valid for the whole run.
  static constexpr vpacket_rx_ops table{
      vpacket_rx_memreq,     vpacket_rx_create,       vpacket_rx_reset_state,
      vpacket_rx_flush,      vpacket_rx_add_packet,   vpacket_rx_get_frame,
      vpacket_rx_set_delay,  vpacket_rx_get_stats,    vpacket_rx_take_event,
      vpacket_rx_noop,
  };
  return &table;
}
