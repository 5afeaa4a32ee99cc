// audio/as_packet_buf.h: the audio decoder's network jitter buffer. Received RTP packets of
// one stream are validated (untrusted: every length is checked, every refusal counted) and
// kept in 128 slots addressed by the low seven bits of the sequence number, each slot owning
// a packet-heap buffer; the audio engine thread extracts the packet after the last one it
// played. The buffer learns the sender's SSRC and estimates interarrival jitter, the offset
// between the sender's RTP clock and ours, and the mean packet duration.
//
// Threads: packets are added on the receiving thread and extracted and queried on the audio
// engine thread. Every operation takes the one process-wide recursive mutex "as_packet_buf";
// as_packet_buf_lock/_unlock hold it across several operations (they nest inside). The
// owner's SSRC notice and quality event are recorded under the mutex and delivered after the
// outermost release; log lines go through as_log (which never calls back in).
// Ownership: the caller provides the record (as_packet_buf_memreq bytes) and keeps it until
// as_packet_buf_destroy; stored packets belong to the slots and go back to the packet heap.
#pragma once
#include <cstddef>
#include <cstdint>

struct as_object;
struct as_packet_buf_owner;

constexpr int as_packet_buf_slots = 128;
constexpr int32_t as_packet_buf_packet_bytes_max = 1800;  // largest packet taken
constexpr int32_t as_packet_buf_any_payload_type = 255;
constexpr int32_t as_packet_buf_quality_reset = 3;  // the owner's quality event of a reset

// Status codes (as_packet_buf_status_name gives their texts).
enum as_packet_buf_status : int32_t {
  as_packet_buf_ok = 0,
  as_packet_buf_reset_done = 1,
  as_packet_buf_late = 5,
  as_packet_buf_overwritten = 6,
  as_packet_buf_stale = 7,
  as_packet_buf_bad_payload_type = 8,
  as_packet_buf_no_packet_memory = 10,
  as_packet_buf_too_long = 11,
  as_packet_buf_not_rtp = 12,
  as_packet_buf_invalid_ssrc = 13,
  as_packet_buf_no_output_buffer = 15,
};

// What the buffer needs of its decoder. `object` gives the id of every log line and is the
// packet heap's owner key (may be null); the call-ups (each may be null) run with no lock
// held.
struct as_packet_buf_owner_ops {
  void (*quality_event)(as_packet_buf_owner* owner, int32_t event);
  // A new SSRC passed its four packets (the decoder logs "a new SSRC has been validated; %u
  // replaces %u").
  void (*ssrc_changed)(as_packet_buf_owner* owner, uint32_t new_ssrc, uint32_t old_ssrc);
};
struct as_packet_buf_owner {
  as_object* object;
  const as_packet_buf_owner_ops* ops;
};

// Payload-duration hook of a codec: ms of audio in a payload of `bytes`, <= 0 when unknown.
using as_payload_ms_fn = int32_t (*)(const uint8_t* payload, int32_t bytes);
constexpr int as_payload_ms_kinds = 16;
// The hook table by codec kind (G.711: kinds 1 and 2; G.722.1: kind 8). Kinds out of range
// are ignored; null clears. Kinds 1 and 2 start with G.711's hook (g711dec_payload_ms).
void as_packet_buf_set_payload_ms_hook(int32_t codec_kind, as_payload_ms_fn hook);

struct as_packet_buf_create_params {
  as_packet_buf_owner* owner;
  int32_t codec_kind;    // chooses the payload-duration hook
  int32_t payload_type;  // expected; 255 takes any
  uint32_t codec_flags;  // audio_codec_flags.h; gives the clock rate
};

struct as_packet_buf_slot {
  int32_t sequence;  // -1 = empty
  int16_t duration_ms;
  uint16_t length;  // whole RTP packet
  uint32_t rtp_time;
  uint8_t* data;  // packet-heap buffer
};

struct as_packet_buf {
  as_packet_buf_owner* owner;
  int32_t packets_in_buffer;
  uint32_t accepted_ssrc;  // 0 = none yet
  uint32_t candidate_ssrc;
  uint16_t candidate_count;
  uint16_t payload_type;
  uint32_t codec_flags;
  uint32_t clock_rate;
  as_payload_ms_fn payload_ms;
  uint8_t extracted;
  uint8_t first_packet;
  int32_t last_seq_received;
  int32_t last_valid_seq_received;
  uint32_t last_arrival_time;
  uint32_t last_rtp_time;
  int32_t last_seq_delivered;
  uint32_t last_extracted_time;
  uint32_t offset;
  int32_t jitter;  // accumulator, 32 x the mean |D| in clock units
  int32_t smoothed_jitter;
  uint32_t previous_rtp_time;
  uint32_t previous_arrival_time;
  uint32_t jitter_updates;
  uint16_t payload_bytes;
  uint16_t packets_received;
  uint16_t packets_discarded;
  uint16_t packets_invalid;
  int32_t status;
  uint32_t smoothed_duration_us;
  as_packet_buf_slot slots[as_packet_buf_slots];
};

// The figures of as_packet_buf_get_stats, in order.
struct as_packet_buf_stats {
  uint32_t offset;
  int32_t jitter;  // smoothed jitter x 1000 / clock rate
  uint32_t payload_bytes;
  uint32_t packets_received;
  uint32_t packets_discarded;
  uint32_t packets_invalid;
  uint32_t reserved;  // 0
  uint32_t last_rtp_time;
  uint32_t last_arrival_time;
};

// Writes and returns the record's size.
int32_t as_packet_buf_memreq(const as_packet_buf_create_params* params, int32_t* bytes);
as_packet_buf* as_packet_buf_create(const as_packet_buf_create_params* params,
                                    as_packet_buf* record);
void as_packet_buf_destroy(as_packet_buf* buffer);
void as_packet_buf_reset(as_packet_buf* buffer);

// The shared mutex, for a caller that runs several operations as one.
void as_packet_buf_lock(as_packet_buf* buffer);
void as_packet_buf_unlock(as_packet_buf* buffer);

// Command 1 sets the expected payload type from words[1] and returns it; other commands
// return the command word.
int32_t as_packet_buf_control(as_packet_buf* buffer, const int32_t* words);

// `length` below 0 is refused as not RTP. `arrival` in the 8 kHz system time; `force` takes
// any payload type. *out is set to 0.
void as_packet_buf_add(as_packet_buf* buffer, const uint8_t* packet, int32_t length,
                       uint32_t arrival, int32_t* out, int force);
// Extracts the packet at last delivered + 1 + offset into `out` (the decoder passes 1800
// bytes). Returns 1 to go on (copied, nothing there, or the packet did not fit: status 15)
// and 0 when a stale packet was discarded.
int32_t as_packet_buf_extract(as_packet_buf* buffer, uint8_t* out, int32_t out_size,
                              int32_t* out_length, int32_t offset);

void as_packet_buf_get_stats(as_packet_buf* buffer, as_packet_buf_stats* stats, int clear);
int32_t as_packet_buf_take_status(as_packet_buf* buffer);
const char* as_packet_buf_status_name(int32_t status);

int32_t as_packet_buf_jitter_ms(as_packet_buf* buffer);
int32_t as_packet_buf_packet_ms(as_packet_buf* buffer);
int32_t as_packet_buf_ms_ahead(as_packet_buf* buffer, int32_t start);
int32_t as_packet_buf_count_stale(as_packet_buf* buffer);
int32_t as_packet_buf_count_pending(as_packet_buf* buffer);
int32_t as_packet_buf_seq_span(as_packet_buf* buffer);
void as_packet_buf_skip(as_packet_buf* buffer, int32_t count);
void as_yad_packet_adjust_offset(as_packet_buf* buffer, int32_t count);
