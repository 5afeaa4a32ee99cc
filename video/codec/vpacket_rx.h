// video/codec/vpacket_rx.h: the video packet receiver, the receive buffer between the network
// and a video decoder. It keeps up to 256 packets of one RTP stream by sequence number,
// restores their order, drops duplicates and stale packets, finds where frames begin and end
// (also when the sender's marker bits cannot be trusted), gives lost packets up, measures the
// timestamps' jitter and drift, decides when a frame is due, and composes each frame into the
// decoder's input: a continuous bitstream for H.261 and H.263, a packet list for H.264.
// Received packets are untrusted: every length and field is checked and every refused packet
// is counted in the dropped packets (and by reason).
// All times are 90 kHz ticks (low 32 bits of the media clock), passed in by the caller.
// Threads: intake (vpacket_rx_add_packet) runs on network threads, frame release on the video
// engine thread; the decoder object serialises every call under its "packet_rx_mutex". The
// receiver has no lock of its own; the packet buffer pool has its own.
// Lock order: packet_rx_mutex -> packet buffer.
// Ownership: the caller provides the state's memory (vpacket_rx_memreq); the receiver owns the
// packet buffers in its slots and gives them back when a slot is emptied.
#pragma once
#include <cstdint>

constexpr int vpacket_rx_slot_count = 256;
// Longest packet taken in (a longer one is refused and counted).
constexpr int32_t vpacket_rx_packet_bytes_max = 1780;
// The decoder object's output buffer.
constexpr int32_t vpacket_rx_frame_bytes = 196608;

// Slot flags.
constexpr uint16_t vpacket_rx_flag_frame_end = 1;    // last packet of its frame, as judged
constexpr uint16_t vpacket_rx_flag_marker = 2;       // the RTP marker bit as received
constexpr uint16_t vpacket_rx_flag_placeholder = 4;  // a lost packet given up

struct vpacket_rx_slot {
  int32_t sequence;  // -1: empty
  uint32_t timestamp;
  uint8_t* buffer;       // the whole packet, RTP header included; null when empty or a placeholder
  uint8_t* tail_buffer;  // the tail of a packet that arrived in two pieces, else null
  int32_t arrival;
  int16_t length;
  int16_t tail_length;
  uint16_t flags;
  int16_t payload_offset;  // RTP header and payload header
  uint8_t start_bits;
  uint8_t end_bits;
  // Kinds 1, 2, 4: 0 unknown, 1 the payload begins with a picture start code, 3 it does not.
  // Kind 512: h264_payload_parse's class (frame_num, or negative).
  int16_t start_status;
};

// Events left for the decoder object (vpacket_rx_take_event).
enum vpacket_rx_event : int32_t {
  vpacket_rx_event_none = 0,
  vpacket_rx_event_gave_up = 1,         // a missing packet was replaced by a placeholder
  vpacket_rx_event_no_buffer = 4,       // no packet buffer: the receiver was reset
  vpacket_rx_event_wrong_sequence = 6,  // a slot on the walk held another number; emptied
  vpacket_rx_event_starved = 9,         // 901 frame calls without a frame: reset
  vpacket_rx_event_overfull = 11,       // more than 224 packets held: reset
  vpacket_rx_event_compose_failed = 12, // a frame could not be composed
  vpacket_rx_event_bad_markers = 13,    // the marker bits were first found unreliable
};

// Why packets were dropped, counted since creation (diagnostics and tests).
enum vpacket_rx_drop_reason : int {
  vpacket_rx_drop_header,        // not version 2, or shorter than its headers
  vpacket_rx_drop_payload_type,  // not the kind's payload type
  vpacket_rx_drop_length,        // longer than 1780 bytes
  vpacket_rx_drop_duplicate,     // its sequence number is already held
  vpacket_rx_drop_late,          // at or behind the last released sequence number
  vpacket_rx_drop_tail,          // a split packet's tail that does not fit or has no buffer
  vpacket_rx_drop_overfull,      // event 11
  vpacket_rx_drop_no_buffer,     // event 4
  vpacket_rx_drop_gave_up,       // event 1
  vpacket_rx_drop_reason_count,
};

struct vpacket_rx_state {
  vpacket_rx_slot slots[vpacket_rx_slot_count];
  int32_t trust_score;    // -1 after a reset; timestamps are trusted while above 0
  int32_t trust_penalty;  // -1 at creation; doubles each time trusted timestamps fail
  uint32_t mean_offset;   // running mean of timestamp minus arrival
  int32_t jitter;         // estimate, 4500 after a reset
  int32_t reference_arrival;
  int32_t reference_timestamp;
  int32_t previous_arrival;
  int32_t previous_timestamp;
  int32_t target_delay;
  int32_t timestamp_mode;  // 0 not judged, 1 trusted, 2 unusable
  int32_t kind;            // video_payload_kind
  int32_t packets_held;    // packets and placeholders not yet released
  int32_t pending_tail;    // sequence number whose tail comes next, or vpacket_rx_no_tail
  int32_t delay_mode;
  uint8_t bad_markers;
  int32_t delay_value;
  int32_t frames_measured;
  int32_t dropped;  // since the last vpacket_rx_get_stats
  int32_t event;
  uint32_t ssrc;
  int32_t hold_back;
  int16_t calls_without_frame;
  int32_t expected_payload_type;  // 0: any
  int32_t log2_max_frame_num;
  int32_t last_payload_type;
  int32_t last_marker_inconsistency;
  int32_t last_received_sequence;  // -1: nothing since the reset
  int32_t last_released_sequence;  // -1 before the first packet after a reset
  uint32_t last_received_timestamp;
  // Off unless a transport delivers datagrams longer than 1600 bytes in two calls (none of
  // this system's does): then a 1600-byte call is a head and the next call its tail.
  uint8_t split_packets;
  uint32_t drops[vpacket_rx_drop_reason_count];
};

constexpr int32_t vpacket_rx_no_tail = 0x10000;

// Filled by vpacket_rx_get_stats: nine 32-bit words.
struct vpacket_rx_stats {
  uint32_t mean_offset;
  int32_t jitter;
  int32_t dropped;  // since the previous call
  int32_t last_sequence;
  uint32_t ssrc;
  uint32_t last_timestamp;
  int32_t last_payload_type;
  int32_t flags;     // 1: timestamp mode 2; 8: bad-marker flag
  int32_t delay_ms;  // the delay value in delay mode 2, else the target delay / 90
};
static_assert(sizeof(vpacket_rx_stats) == 9 * 4);

// Delay modes of vpacket_rx_set_delay.
enum vpacket_rx_delay_mode : int32_t {
  vpacket_rx_delay_adaptive = 0,  // the target delay
  vpacket_rx_delay_fixed = 1,     // the value is the whole offset, in 90 kHz ticks
  vpacket_rx_delay_minimum = 2,   // adaptive, at least the value in milliseconds
};

// The receiver's operations, in slot order: the only way the decoder object reaches it.
struct vpacket_rx_ops {
  void (*memreq)(uint32_t* size);
  vpacket_rx_state* (*create)(void* memory, int32_t kind);
  void (*reset_state)(vpacket_rx_state* state);
  void (*flush)(vpacket_rx_state* state);
  void (*add_packet)(vpacket_rx_state* state, const uint8_t* packet, int32_t length,
                     int32_t arrival, uint8_t accept_any_payload_type);
  int (*get_frame)(vpacket_rx_state* state, uint8_t* output, int32_t output_size,
                   int32_t* out_length, int32_t now, int32_t call_number);
  void (*set_delay)(vpacket_rx_state* state, int32_t mode, int32_t value);
  void (*get_stats)(vpacket_rx_state* state, vpacket_rx_stats* stats);
  void (*take_event)(vpacket_rx_state* state, int32_t* event);
  void (*noop)();
};
static_assert(sizeof(vpacket_rx_ops) == 10 * sizeof(void*));

// The receiver's table.
const vpacket_rx_ops* vpacket_rx_get_ops();

// --- Lifetime and intake (vpacket_rx.cpp) ---

void vpacket_rx_memreq(uint32_t* size);
// Clears the record, sets the kind and its expected payload type, and resets.
vpacket_rx_state* vpacket_rx_create(void* memory, int32_t kind);
// Empties the slots and restarts sequence and timing tracking (kind, SSRC, delay settings,
// the bad-marker state, counters and the event survive).
void vpacket_rx_reset_state(vpacket_rx_state* state);
// Empties all 256 slots, nothing else.
void vpacket_rx_flush(vpacket_rx_state* state);
// Takes one received packet in (or refuses and counts it).
void vpacket_rx_add_packet(vpacket_rx_state* state, const uint8_t* packet, int32_t length,
                           int32_t arrival, uint8_t accept_any_payload_type);
void vpacket_rx_set_delay(vpacket_rx_state* state, int32_t mode, int32_t value);
void vpacket_rx_get_stats(vpacket_rx_state* state, vpacket_rx_stats* stats);
void vpacket_rx_take_event(vpacket_rx_state* state, int32_t* event);
void vpacket_rx_noop();
// Turns the split-packet rule on or off (off at creation).
void vpacket_rx_set_split_packets(vpacket_rx_state* state, bool on);

// Slot operations: emptying releases both buffers; taking empties the slot and gives it a
// fresh buffer (null when the pool has none).
void vpacket_rx_slot_free(vpacket_rx_slot* slot);
[[nodiscard]] uint8_t* vpacket_rx_slot_alloc(vpacket_rx_slot* slot);

// --- Frame release, timing and composition (vpacket_rx_release.cpp) ---

// Composes the next complete, due frame into `output` and returns 1 (its byte length in
// *out_length), else 0. `call_number` is 1 on a tick's first call and counts up for further
// calls in the same tick.
int vpacket_rx_get_frame(vpacket_rx_state* state, uint8_t* output, int32_t output_size,
                         int32_t* out_length, int32_t now, int32_t call_number);
// True while the missing packet `missing` should still be waited for.
bool vpacket_rx_wait_for_missing(const vpacket_rx_state* state, int32_t missing, int32_t now);
// True when a frame of `timestamp` is due at `time`.
bool vpacket_rx_frame_due(const vpacket_rx_state* state, int32_t time, uint32_t timestamp);
// Books one released frame by its first packet's arrival and timestamp.
void vpacket_rx_timing_stats(vpacket_rx_state* state, int32_t arrival, uint32_t timestamp);
// The 1/32 running mean of the offset, correct across the 32-bit wrap.
uint32_t vpacket_rx_mean_update(uint32_t old_mean, uint32_t sample);
// Composition of slots first..last (indices) for kinds other than 512; 1 or 0.
int vpacket_rx_compose_frame(vpacket_rx_state* state, uint8_t* output, int32_t output_size,
                             int32_t* out_length, int first_slot, int last_slot);
// Copies `count` source bytes to the output at `bit_position`, keeping the output's upper
// `start_bits` bits of the first byte and clearing the lowest `end_bits` of the last; returns
// the bits written (0 for a count of 0, above 1780, or bit counts the bytes cannot hold).
int32_t vpacket_rx_copy_bits(uint8_t* output, int32_t bit_position, const uint8_t* source,
                             int32_t count, int start_bits, int end_bits);
// Composition of slots first..last into an h264_packet_list; returns 1.
int vpacket_rx_compose_h264(vpacket_rx_state* state, uint8_t* output, int32_t output_size,
                            int32_t* out_length, int first_slot, int last_slot);

// h264_packet_list: per packet a 4-byte header (16-bit big-endian length, 0xBE, 0xEF), the
// whole RTP packet, padding to a multiple of 4; the list ends with FF FF BE EF.
constexpr uint8_t h264_packet_list_magic[2] = {0xBE, 0xEF};
constexpr uint16_t h264_packet_list_end = 0xFFFF;
// Writes an entry's 4-byte header: `length` (a packet's, or h264_packet_list_end) and the magic.
inline void h264_packet_list_put_header(uint8_t* entry, uint16_t length) {
  entry[0] = static_cast<uint8_t>(length >> 8);
  entry[1] = static_cast<uint8_t>(length);
  entry[2] = h264_packet_list_magic[0];
  entry[3] = h264_packet_list_magic[1];
}
