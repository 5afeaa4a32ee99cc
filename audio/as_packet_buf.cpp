// audio/as_packet_buf.cpp: see as_packet_buf.h.
#include "audio/as_packet_buf.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "audio/audio_codec_flags.h"
#include "audio/g711.h"
#include "media/base/as_heap.h"
#include "media/base/as_object.h"
#include "media/base/as_base.h"
#include "media/base/os.h"
#include "video/codec/rtp_header.h"

namespace {

// Per-packet lines, refusals among them, are traces: a lossy path refuses packets every
// second for as long as a call lasts, and the decoder reports refusals at most once a second
// with their count. A threshold of 0 (AUDIO tracing) shows them.
constexpr int32_t trace_level = 0;
constexpr int32_t notice_level = 2;  // resets, the delay cut, no memory
constexpr int32_t empty_slot = -1;
constexpr int32_t none = -1;
// The mask picks a slot from the low bits of a sequence number, which needs a power of two slots;
// the order of slots then runs on across the wrap from 65535 to 0.
constexpr int slot_mask = as_packet_buf_slots - 1;
constexpr int scan_slots = 126;  // the slots after the last delivered one that queries read
constexpr int ahead_slots = 10;
constexpr uint16_t ssrc_candidate_packets = 3;  // refused before the fourth is taken
// The time limits count half ticks, as half_distance returns them: 100000 stands for 200000 RTP
// ticks, 25 s at 8 kHz.
constexpr int32_t late_time_half_units = 100000;
constexpr int32_t late_sequences = 10000;
constexpr int32_t replace_time_half_units = 10000000;
constexpr int32_t newer_time_half_units = 1000000;
constexpr int32_t wrap_ahead = 123;
constexpr int32_t comfort_noise_types[] = {13, 19};

struct status_text {
  int32_t code;
  const char* text;
};
constexpr status_text status_texts[] = {
    {0, "no error"},
    {1, "buffer reset"},
    {3, "too many packets"},
    {4, "sequence discontinuity"},
    {5, "sequence out-of-bounds"},
    {6, "packet overwritten"},
    {7, "stale packet"},
    {8, "bad payload type"},
    {9, "delay spike"},
    {10, "out of packet buffers"},
    {11, "packet too long"},
    {12, "packet not RTP"},
    {13, "invalid SSRC"},
    {14, "no input buffer"},
    {15, "no output buffer"},
};

// G.711's payloads (kinds 1 and 2) carry 8 bytes a ms whatever the law.
std::atomic<as_payload_ms_fn> payload_ms_hooks[as_payload_ms_kinds] = {
    nullptr, g711dec_payload_ms_hook, g711dec_payload_ms_hook};

// --- The shared mutex and the notices delivered after it is released ---

os_mutex* shared_mutex() {
  static std::once_flag once;
  static os_mutex* mutex = nullptr;
  std::call_once(once, [] { mutex = os_mutex_create("as_packet_buf"); });
  return mutex;
}

enum class notice_kind { quality_event, ssrc_changed };
// For ssrc_changed, `first` and `second` are the new and the old SSRC; a quality_event carries its
// event in `first` alone.
struct notice {
  notice_kind kind;
  as_packet_buf_owner* owner;
  uint32_t first;
  uint32_t second;
};
// A run held under as_packet_buf_lock records at most one reset per extraction; beyond this
// many, the oldest notices are kept and the overflow is counted.
constexpr int notices_max = 64;
notice pending[notices_max];  // under the shared mutex
int pending_count = 0;
uint32_t pending_lost = 0;

// Needs the mutex held, and queues the callback instead of making it. Without an owner or its ops
// there is nobody to tell, so nothing is queued.
void post(notice_kind kind, as_packet_buf_owner* owner, uint32_t first, uint32_t second) {
  if (!owner || !owner->ops) return;
  if (pending_count == notices_max) {
    ++pending_lost;
    return;
  }
  pending[pending_count++] = {kind, owner, first, second};
}

void lock() {
  os_mutex_lock(shared_mutex());
}

void unlock() {
  os_mutex* mutex = shared_mutex();
  // Notices go out at the outermost release. If an extraction resets the buffer inside
  // as_packet_buf_lock, its own unlock finds a depth of 2 and leaves the notice for
  // as_packet_buf_unlock.
  if (os_mutex_count(mutex) != 1 || pending_count == 0) {
    os_mutex_unlock(mutex);
    return;
  }
  // The queue is copied and emptied before the release, since another thread may post as soon as
  // the mutex is free. The callbacks then run without this mutex, and the owner has to outlive
  // their delivery.
  notice ready[notices_max];
  const int count = pending_count;
  std::memcpy(ready, pending, sizeof(notice) * static_cast<size_t>(count));
  pending_count = 0;
  os_mutex_unlock(mutex);
  for (int i = 0; i < count; ++i) {
    const notice& item = ready[i];
    const as_packet_buf_owner_ops* ops = item.owner->ops;
    if (item.kind == notice_kind::quality_event && ops->quality_event) {
      ops->quality_event(item.owner, static_cast<int32_t>(item.first));
    } else if (item.kind == notice_kind::ssrc_changed && ops->ssrc_changed) {
      ops->ssrc_changed(item.owner, item.first, item.second);
    }
  }
}

// Scope guard for the public calls. A return value is computed before the destructor runs, so it
// is fixed before the mutex is released and the callbacks run.
class held {
 public:
  held() { lock(); }
  ~held() { unlock(); }
  held(const held&) = delete;
  held& operator=(const held&) = delete;
};

// --- Small rules ---

int32_t owner_id(const as_packet_buf* buffer) {
  return buffer->owner && buffer->owner->object ? buffer->owner->object->id : 0;
}

void report_packets(const as_packet_buf* buffer, int32_t value) {
  if (buffer->owner && buffer->owner->object)
    (void)as_heap_register_owner(buffer->owner->object, value);
}

// Two 32-bit times are compared through their halves, so the difference always fits.
int32_t half_difference(uint32_t first, uint32_t second) {
  // Halving drops the lowest bit, so 7 and 6 differ by 0. The result is not modulo 2^32: times
  // just before and after a clock wrap come out about 2^31 apart.
  return static_cast<int32_t>(first / 2 - second / 2);
}

uint32_t half_distance(uint32_t first, uint32_t second) {
  return static_cast<uint32_t>(std::abs(static_cast<int64_t>(half_difference(first, second))));
}

uint32_t seq16(int64_t value) {
  // Values below 0 wrap as well: -1 becomes 65535, the number before 0.
  return static_cast<uint32_t>(value) & 0xffffu;
}

// How far `behind` lies behind `ahead` modulo 2^16.
uint32_t seq_distance(uint32_t ahead, uint32_t behind) {
  return (ahead - behind) & 0xffffu;
}

as_packet_buf_slot& slot_of(as_packet_buf* buffer, uint32_t sequence) {
  return buffer->slots[sequence & slot_mask];
}

bool occupied(const as_packet_buf_slot& slot) {
  return slot.sequence != empty_slot;
}

// Releases the heap block and lowers the count together, which keeps packets_in_buffer equal to
// the occupied slots. The slot is overwritten, so a caller that needs its sequence or time must
// read them first.
void free_slot(as_packet_buf* buffer, as_packet_buf_slot& slot) {
  if (!occupied(slot)) return;
  as_packet_heap_release(slot.data);
  --buffer->packets_in_buffer;
  slot = {empty_slot, 0, 0, 0, nullptr};
}

int free_all(as_packet_buf* buffer) {
  int freed = 0;
  for (as_packet_buf_slot& slot : buffer->slots) {
    if (!occupied(slot)) continue;
    free_slot(buffer, slot);
    ++freed;
  }
  return freed;
}

// Newer than the last extracted packet: a later RTP time, or one so far off that it must be
// a new time base.
bool newer_than_extracted(const as_packet_buf* buffer, const as_packet_buf_slot& slot) {
  // After a clock wrap, time 200 against 4294967000 is smaller but 2147483400 half ticks away,
  // above the 1000000 limit, so it counts as newer.
  return slot.rtp_time > buffer->last_extracted_time ||
         half_distance(slot.rtp_time, buffer->last_extracted_time) > newer_time_half_units;
}

// The first stored packet sets last_seq_delivered to the number before its own and clears
// first_packet, so this turns false before anything is extracted.
bool nothing_delivered(const as_packet_buf* buffer) {
  return buffer->last_seq_delivered == none || buffer->first_packet;
}

void refuse(as_packet_buf* buffer, int32_t status) {
  buffer->status = status;
  ++buffer->packets_discarded;
  ++buffer->packets_invalid;
}

bool payload_type_passes(const as_packet_buf* buffer, uint32_t type, int force) {
  if (force || buffer->payload_type == as_packet_buf_any_payload_type ||
      type == buffer->payload_type)
    return true;
  for (int32_t comfort : comfort_noise_types)
    if (type == static_cast<uint32_t>(comfort)) return true;
  return false;
}

// True when the packet's SSRC may pass; a candidate passes on its fourth packet in a row.
bool ssrc_passes(as_packet_buf* buffer, uint32_t ssrc) {
  // 0 stands for no source yet, so the first packet to get here sets it. A buffer reset leaves the
  // accepted SSRC in place.
  if (buffer->accepted_ssrc == 0) {
    buffer->accepted_ssrc = ssrc;
    return true;
  }
  if (ssrc == buffer->accepted_ssrc) return true;
  // A new candidate's first packet sets the count to 0, the next two make it 1 and 2, and the
  // fourth reaches 3 and switches. A different unaccepted SSRC starts the count over; packets of
  // the accepted one leave it as it is.
  if (ssrc != buffer->candidate_ssrc) {
    buffer->candidate_ssrc = ssrc;
    buffer->candidate_count = 0;
    return false;
  }
  if (++buffer->candidate_count < ssrc_candidate_packets) return false;
  post(notice_kind::ssrc_changed, buffer->owner, ssrc, buffer->accepted_ssrc);
  buffer->accepted_ssrc = ssrc;
  buffer->candidate_ssrc = 0;
  buffer->candidate_count = 0;
  return true;
}

// The validation of an add: false (status stored, counted) for a refused packet.
bool validate(as_packet_buf* buffer, const uint8_t* packet, int32_t length, int force) {
  // The length tests come first because the version test and the header readers need the fixed
  // header; a negative length fails the second one. The SSRC check comes last because it changes
  // state: a packet refused for its payload type must not become the accepted source.
  if (length > as_packet_buf_packet_bytes_max) {
    refuse(buffer, as_packet_buf_too_long);
    return false;
  }
  if (length < static_cast<int32_t>(rtp_fixed_header_bytes) || (packet[0] >> 6) != 2) {
    refuse(buffer, as_packet_buf_not_rtp);
    return false;
  }
  if (!payload_type_passes(buffer, static_cast<uint32_t>(rtp_packet_payload_type(packet)), force)) {
    refuse(buffer, as_packet_buf_bad_payload_type);
    return false;
  }
  // Payload bytes behind a header that parses; a header running past the packet counts none.
  size_t header_bytes = 0;
  // Counted before the SSRC check, so packets refused there still add their bytes. The sum is kept
  // to 16 bits and wraps at 65536.
  if (rtp_header_parse(packet, static_cast<size_t>(length), nullptr, &header_bytes))
    buffer->payload_bytes =
        static_cast<uint16_t>(buffer->payload_bytes + (static_cast<size_t>(length) - header_bytes));
  if (!ssrc_passes(buffer, rtp_packet_ssrc(packet))) {
    refuse(buffer, as_packet_buf_invalid_ssrc);
    return false;
  }
  return true;
}

void update_jitter_and_offset(as_packet_buf* buffer, uint32_t rtp_time, uint32_t arrival) {
  const uint32_t rate = buffer->clock_rate;
  int64_t difference = 0;
  // The first call has no earlier packet to compare with and adds 0. Arrival gaps are scaled from
  // 8000 ticks a second to the clock rate: at 16000, even arrival times 180 apart and even RTP
  // times 320 apart give 2 x |180 - 160| = 40. The cap of 4 x rate limits what one jump in time
  // can add.
  if (buffer->jitter_updates > 0) {
    const uint64_t arrival_half = half_distance(arrival, buffer->previous_arrival_time);
    const int64_t rtp_half = half_distance(rtp_time, buffer->previous_rtp_time);
    const int64_t scaled = static_cast<int64_t>(arrival_half * rate / 8000);
    difference = std::min<int64_t>(int64_t{4} * rate, 2 * std::llabs(scaled - rtp_half));
  }
  buffer->previous_rtp_time = rtp_time;
  buffer->previous_arrival_time = arrival;
  ++buffer->jitter_updates;
  // This is a decaying sum, not a mean: by keeping 31/32 of itself it settles near 32 times the
  // usual difference, which as_packet_buf_jitter_ms divides out.
  buffer->jitter = static_cast<int32_t>(difference + int64_t{buffer->jitter} * 31 / 32);
  // Keeping 7/8 and adding a 32nd of the jitter settles near a quarter of it, about 8 times the
  // usual difference.
  buffer->smoothed_jitter = buffer->smoothed_jitter * 7 / 8 + buffer->jitter / 32;

  uint32_t now = as_get_time();
  if (rate != 90000) now = static_cast<uint32_t>(now * (rate / 1000)) / 90;
  const uint32_t x = now - rtp_time;
  // 0 means not set yet: the first value is taken whole, and later ones pull the mean by a 64th.
  if (buffer->offset == 0) {
    buffer->offset = x;
    return;
  }
  // A mean across the wrap of the 32-bit clock: move both values half a turn first.
  const int32_t top_gap =
      static_cast<int32_t>(buffer->offset >> 16) - static_cast<int32_t>(x >> 16);
  // Offset 0xffffffc0 and x 0x40 are 128 apart across the wrap. Shifted, they become 0x7fffffc0
  // and 0x80000040 with a weighted mean of 0x7fffffc2, and adding the shift again gives
  // 0xffffffc2.
  const uint32_t shift = std::abs(top_gap) > 0x8000 ? 0x80000000u : 0;
  const uint64_t mean = (uint64_t{63} * (buffer->offset + shift) + (x + shift) + 32) / 64;
  buffer->offset = static_cast<uint32_t>(mean) + shift;
}

// True when the packet arrived after its turn was gone.
bool is_late(const as_packet_buf* buffer, uint32_t sequence, uint32_t rtp_time) {
  if (rtp_time < buffer->last_extracted_time &&
      half_distance(rtp_time, buffer->last_extracted_time) < late_time_half_units)
    return true;
  // A plain comparison with a limit: after 100, number 98 is late, while after 65530 number 5 lies
  // 65525 below and passes as a wrap.
  const uint32_t delivered = static_cast<uint32_t>(buffer->last_seq_delivered);
  return delivered > sequence && delivered - sequence < late_sequences;
}

// Restarts the sequence tracking and the packet counters; jitter, offset, mean duration, payload
// bytes and the accepted SSRC carry on. The next stored packet sets the new starting point.
void reset_locked(as_packet_buf* buffer) {
  as_log(owner_id(buffer), notice_level, "\npacket buffer reset\n");
  post(notice_kind::quality_event, buffer->owner, as_packet_buf_quality_reset, 0);
  buffer->status = as_packet_buf_reset_done;
  free_all(buffer);
  buffer->packets_in_buffer = 0;
  buffer->packets_received = 0;
  buffer->packets_discarded = 0;
  buffer->packets_invalid = 0;
  report_packets(buffer, 0);
  buffer->first_packet = 1;
  buffer->last_seq_received = none;
  buffer->last_seq_delivered = none;
  buffer->last_valid_seq_received = none;
  buffer->extracted = 0;
}

void add_locked(as_packet_buf* buffer, const uint8_t* packet, int32_t length, uint32_t arrival,
                int force) {
  buffer->status = as_packet_buf_ok;
  ++buffer->packets_received;
  if (!validate(buffer, packet, length, force)) return;
  const uint32_t sequence = rtp_packet_seq(packet);
  const uint32_t rtp_time = rtp_packet_timestamp(packet);
  const int32_t id = owner_id(buffer);

  int32_t duration_ms = 0;
  if (buffer->payload_ms) {
    duration_ms = buffer->payload_ms(packet + rtp_fixed_header_bytes,
                                     length - static_cast<int32_t>(rtp_fixed_header_bytes));
    if (duration_ms < 0) duration_ms = 0;
    duration_ms = std::min<int32_t>(duration_ms, INT16_MAX);
  }
  if (duration_ms > 0) {
    const uint64_t sample = static_cast<uint64_t>(duration_ms) * 1000;
    // The first duration is taken whole, later ones as one part in 32 with rounding: 20 ms and
    // then 30 ms give (30000 + 31 x 20000 + 16) / 32 = 20313.
    buffer->smoothed_duration_us =
        buffer->smoothed_duration_us == 0
            ? static_cast<uint32_t>(sample)
            : static_cast<uint32_t>((sample + uint64_t{31} * buffer->smoothed_duration_us + 16) /
                                    32);
  }

  if (!buffer->first_packet) {
    update_jitter_and_offset(buffer, rtp_time, arrival);
    if (!buffer->extracted) {
      // Until something has been extracted, the start may still move back: if 100 arrives first,
      // 99 counts as delivered; when 98 follows, the mark moves to 97 and 98 comes out first.
      if (sequence <= static_cast<uint32_t>(buffer->last_seq_delivered))
        buffer->last_seq_delivered = static_cast<int32_t>(seq16(int64_t{sequence} - 1));
    } else if (is_late(buffer, sequence, rtp_time)) {
      as_log(id, trace_level,
             "packet %u arrived too late -> discard it, packet_time = %u, "
             "last_extracted_packet_time = %u, packet_seq = %u, last_seq_delivered = %u, "
             "difference = %d\n",
             sequence, rtp_time, buffer->last_extracted_time, sequence,
             static_cast<uint32_t>(buffer->last_seq_delivered),
             half_difference(buffer->last_extracted_time, rtp_time));
      // A late packet still moves the last-received marks, but not last_valid_seq_received, which
      // follows stored packets.
      ++buffer->packets_discarded;
      buffer->status = as_packet_buf_late;
      buffer->last_seq_received = static_cast<int32_t>(sequence);
      buffer->last_rtp_time = rtp_time;
      buffer->last_arrival_time = arrival;
      return;
    }
    as_log(id, trace_level,
           "packetbuff add pack_seq = %u, orig time %u, dest time %u, len est = %d", sequence,
           rtp_time, arrival, duration_ms);
  }
  buffer->last_seq_received = static_cast<int32_t>(sequence);
  buffer->last_rtp_time = rtp_time;
  buffer->last_arrival_time = arrival;

  as_packet_buf_slot& slot = slot_of(buffer, sequence);
  if (occupied(slot)) {
    // One of the two packets is lost either way, so the count rises before the choice. A copy with
    // the same time leaves the old packet in place; a later time, or one at least 10000000 half
    // ticks off, replaces it.
    ++buffer->packets_discarded;
    if (rtp_time <= slot.rtp_time &&
        half_distance(rtp_time, slot.rtp_time) < replace_time_half_units) {
      buffer->status = as_packet_buf_overwritten;
      as_log(id, trace_level,
             "\n packet discarded pack_seq = %u, orig time %u, dest time %u, "
             "existing_packet_time = %u\n",
             sequence, rtp_time, arrival, slot.rtp_time);
      return;
    }
    as_log(id, trace_level,
           "\n overwrite packet pack_seq = %u, orig time %u, dest time %u, len est = %d\n",
           sequence, rtp_time, arrival, duration_ms);
    free_slot(buffer, slot);
  }

  // The slot owns this copy until free_slot. A first packet that fails here leaves first_packet
  // set, so the next one stored defines the start.
  auto* data = static_cast<uint8_t*>(as_packet_heap_alloc(static_cast<size_t>(length)));
  if (!data) {
    ++buffer->packets_discarded;
    buffer->status = as_packet_buf_no_packet_memory;
    as_log(id, notice_level, "\n Unable to allocate new packet data! \n");
    return;
  }
  std::memcpy(data, packet, static_cast<size_t>(length));
  slot = {static_cast<int32_t>(sequence), static_cast<int16_t>(duration_ms),
          static_cast<uint16_t>(length), rtp_time, data};
  ++buffer->packets_in_buffer;
  buffer->last_valid_seq_received = static_cast<int32_t>(sequence);

  if (buffer->first_packet) {
    buffer->first_packet = 0;
    buffer->last_seq_delivered = static_cast<int32_t>(seq16(int64_t{sequence} - 1));
    buffer->last_extracted_time = 0;
    as_log(id, trace_level,
           "packetbuff add first pack_seq = %d, orig time %d, dest time %d, len est = %d, "
           "last_seq_delivered = %d",
           static_cast<int32_t>(sequence), static_cast<int32_t>(rtp_time),
           static_cast<int32_t>(arrival), duration_ms, buffer->last_seq_delivered);
  }
  report_packets(buffer, buffer->packets_in_buffer);
}

// Returns 0 after dropping a stale packet, so that a caller can tell this from an empty place, and
// 1 otherwise; with 1, *out_length shows whether a packet was copied. The position moves on when a
// packet is delivered, not when one is dropped.
int32_t extract_locked(as_packet_buf* buffer, uint8_t* out, int32_t out_size, int32_t* out_length,
                       int32_t offset) {
  *out_length = 0;
  const int32_t id = owner_id(buffer);
  // An offset above 0 reaches past the next packet. Delivering that one moves the position beyond
  // those skipped, which stay in their slots and can later be dropped as stale.
  const uint32_t desired = seq16(int64_t{buffer->last_seq_delivered} + 1 + offset);
  as_packet_buf_slot& slot = slot_of(buffer, desired);
  if (!occupied(slot)) return 1;
  const auto sequence = static_cast<uint32_t>(slot.sequence);
  // Sequences compare modulo 2^16, so a packet from before the wrap is still behind.
  const uint32_t behind = seq_distance(desired, sequence);
  if (behind != 0 && behind < late_sequences) {
    as_log(id, trace_level, "as_discard packet seq = %u; desired_seq = %u\n", sequence, desired);
    ++buffer->packets_discarded;
    free_slot(buffer, slot);
    buffer->status = as_packet_buf_stale;
    return 0;
  }
  if (buffer->first_packet) return 1;
  const uint32_t ahead = seq_distance(sequence, desired);
  // The occupant shares its slot bits with the wanted number, so a mismatch is a whole number of
  // ring turns. A sender that far ahead has outrun the reader, and the buffer starts over. A gap
  // of 10000 or more in both directions fails both tests and is delivered as a new numbering.
  if (ahead > wrap_ahead && ahead < late_sequences) {
    as_log(id, notice_level,
           "buffer has wrapped around seq_norm = %u, this_pinfo->seq=%u, desired_seq = %u, "
           "last_seq_received = %u\n",
           ahead, sequence, desired, static_cast<uint32_t>(buffer->last_seq_received));
    reset_locked(buffer);
    return 1;  // the reset emptied the slot: nothing to copy
  }
  as_log(id, trace_level,
         "packetbuff extract pack_seq = %u, offset = %d, last_extracted_packet_time = %u \n",
         sequence, offset, buffer->last_extracted_time);
  if (!out || out_size < slot.length) {
    // The caller's buffer cannot take the packet: it is dropped, not cut.
    ++buffer->packets_discarded;
    buffer->status = as_packet_buf_no_output_buffer;
    free_slot(buffer, slot);
    return 1;
  }
  std::memcpy(out, slot.data, slot.length);
  *out_length = slot.length;
  buffer->status = as_packet_buf_ok;
  buffer->last_seq_delivered = slot.sequence;
  buffer->last_extracted_time = slot.rtp_time;
  buffer->extracted = 1;
  free_slot(buffer, slot);
  return 1;
}

// Calls `visit` (slot, index) for the `count` slots after the last delivered one.
template <typename Visit>
void for_slots_after_delivered(as_packet_buf* buffer, int count, Visit visit) {
  // Reads last_seq_delivered anew for each slot, so a visitor must not change it; returning false
  // ends the walk.
  for (int i = 0; i < count; ++i) {
    as_packet_buf_slot& slot = slot_of(buffer, seq16(int64_t{buffer->last_seq_delivered} + 1 + i));
    if (!visit(slot, i)) return;
  }
}

}  // namespace

// A buffer copies its hook when it is created, so a change here does not reach existing buffers.
// Kinds out of range are ignored.
void as_packet_buf_set_payload_ms_hook(int32_t codec_kind, as_payload_ms_fn hook) {
  if (codec_kind < 0 || codec_kind >= as_payload_ms_kinds) return;
  payload_ms_hooks[codec_kind].store(hook);
}

int32_t as_packet_buf_memreq(const as_packet_buf_create_params* params, int32_t* bytes) {
  constexpr int32_t size = static_cast<int32_t>(sizeof(as_packet_buf));
  as_log(0, trace_level, "as_packet_buf_memreq; payload_type: %u, external_bytes: %d",
         params ? static_cast<uint32_t>(params->payload_type) : 0u, size);
  if (bytes) *bytes = size;
  return size;
}

as_packet_buf* as_packet_buf_create(const as_packet_buf_create_params* params,
                                    as_packet_buf* record) {
  held guard;
  std::memset(record, 0, sizeof *record);
  record->owner = params->owner;
  record->payload_type = static_cast<uint16_t>(params->payload_type);
  record->codec_flags = params->codec_flags;
  // The jitter queries divide by this rate, so it must not be 0.
  record->clock_rate = audio_codec_clock_rate(params->codec_flags);
  if (params->codec_kind >= 0 && params->codec_kind < as_payload_ms_kinds)
    record->payload_ms = payload_ms_hooks[params->codec_kind].load();
  // Must precede reset_locked: the zeroed record would read as slots occupied by sequence 0, since
  // an empty slot holds -1.
  for (as_packet_buf_slot& slot : record->slots) slot = {empty_slot, 0, 0, 0, nullptr};
  reset_locked(record);
  return record;
}

// Frees the packets but not the record, whose memory the caller supplied to as_packet_buf_create.
void as_packet_buf_destroy(as_packet_buf* buffer) {
  held guard;
  free_all(buffer);
  if (buffer->packets_in_buffer != 0)
    os_errorf("as_packet_buf_destroy: num_packets_in_buf: %d \n", buffer->packets_in_buffer);
  report_packets(buffer, -1);
}

void as_packet_buf_reset(as_packet_buf* buffer) {
  held guard;
  reset_locked(buffer);
}

// Lets a caller run several calls as one step. The argument is ignored: the mutex is shared, so
// other buffers wait too, and notices are held back until the matching unlock.
void as_packet_buf_lock(as_packet_buf*) {
  lock();
}

void as_packet_buf_unlock(as_packet_buf*) {
  unlock();
}

int32_t as_packet_buf_control(as_packet_buf* buffer, const int32_t* words) {
  held guard;
  // Any other command word comes straight back and the second word is not read. A new payload type
  // applies to later adds; stored packets are not checked again.
  if (words[0] != 1) return words[0];
  buffer->payload_type = static_cast<uint16_t>(words[1]);
  return buffer->payload_type;
}

void as_packet_buf_add(as_packet_buf* buffer, const uint8_t* packet, int32_t length,
                       uint32_t arrival, int32_t* out, int force) {
  if (out) *out = 0;
  if (!packet) return;
  held guard;
  add_locked(buffer, packet, length, arrival, force);
}

int32_t as_packet_buf_extract(as_packet_buf* buffer, uint8_t* out, int32_t out_size,
                              int32_t* out_length, int32_t offset) {
  held guard;
  int32_t ignored = 0;
  return extract_locked(buffer, out, out_size, out_length ? out_length : &ignored, offset);
}

void as_packet_buf_get_stats(as_packet_buf* buffer, as_packet_buf_stats* stats, int clear) {
  held guard;
  stats->offset = buffer->offset;
  stats->jitter =
      static_cast<int32_t>(int64_t{buffer->smoothed_jitter} * 1000 / buffer->clock_rate);
  stats->payload_bytes = buffer->payload_bytes;
  stats->packets_received = buffer->packets_received;
  stats->packets_discarded = buffer->packets_discarded;
  stats->packets_invalid = buffer->packets_invalid;
  stats->reserved = 0;
  stats->last_rtp_time = buffer->last_rtp_time;
  stats->last_arrival_time = buffer->last_arrival_time;
  // Reading and clearing under one lock means that no packet falls between two reports. Offset and
  // jitter are running values and stay.
  if (!clear) return;
  buffer->payload_bytes = 0;
  buffer->packets_received = 0;
  buffer->packets_discarded = 0;
  buffer->packets_invalid = 0;
}

int32_t as_packet_buf_take_status(as_packet_buf* buffer) {
  held guard;
  const int32_t status = buffer->status;
  buffer->status = as_packet_buf_ok;
  return status;
}

const char* as_packet_buf_status_name(int32_t status) {
  for (const status_text& entry : status_texts)
    if (entry.code == status) return entry.text;
  return "unknown error";
}

int32_t as_packet_buf_jitter_ms(as_packet_buf* buffer) {
  held guard;
  // Takes out the factor of 32: a jitter of 1280 at 16000 is 40 ticks, or 2.5 ms, returned as 2.
  return static_cast<int32_t>(int64_t{buffer->jitter} * 1000 / (int64_t{buffer->clock_rate} * 32));
}

int32_t as_packet_buf_packet_ms(as_packet_buf* buffer) {
  held guard;
  return static_cast<int32_t>(buffer->smoothed_duration_us / 1000);
}

// Sums the durations of consecutive packets from `start` places past the next one, up to the first
// gap or 10 slots: 20 ms, 20 ms, a gap and 20 ms give 40.
int32_t as_packet_buf_ms_ahead(as_packet_buf* buffer, int32_t start) {
  held guard;
  if (nothing_delivered(buffer)) return 0;
  int32_t total = 0;
  const int64_t first = int64_t{buffer->last_seq_delivered} + start + 1;
  for (int i = 0; i < ahead_slots; ++i) {
    const as_packet_buf_slot& slot = slot_of(buffer, seq16(first + i));
    if (!occupied(slot)) break;
    total += slot.duration_ms;
  }
  return total;
}

int32_t as_packet_buf_count_stale(as_packet_buf* buffer) {
  held guard;
  if (nothing_delivered(buffer)) return 0;
  int32_t found = 0;
  // The result is the index of the first newer packet, so empty slots before it count as well: two
  // empty slots and then a newer packet give 2. It is 0 both when the next slot is already newer
  // and when no newer packet is found.
  for_slots_after_delivered(buffer, scan_slots, [&](as_packet_buf_slot& slot, int index) {
    if (!occupied(slot) || !newer_than_extracted(buffer, slot)) return true;
    found = index;
    return false;
  });
  return found;
}

int32_t as_packet_buf_count_pending(as_packet_buf* buffer) {
  held guard;
  if (nothing_delivered(buffer)) return 0;
  int32_t count = 0;
  // Unlike as_packet_buf_ms_ahead, this walks on over gaps; occupants left from before the last
  // extraction are not counted.
  for_slots_after_delivered(buffer, scan_slots, [&](as_packet_buf_slot& slot, int) {
    if (occupied(slot) && newer_than_extracted(buffer, slot)) ++count;
    return true;
  });
  return count;
}

int32_t as_packet_buf_seq_span(as_packet_buf* buffer) {
  held guard;
  if (buffer->last_valid_seq_received == none || buffer->last_seq_delivered == none) return 0;
  // Counts sequence numbers, gaps included, not packets: 65534 delivered and 3 stored last give 5.
  // The upper end is the latest packet stored, which after reordering need not be the highest
  // number.
  return static_cast<int32_t>(seq_distance(static_cast<uint32_t>(buffer->last_valid_seq_received),
                                           static_cast<uint32_t>(buffer->last_seq_delivered)));
}

void as_packet_buf_skip(as_packet_buf* buffer, int32_t count) {
  held guard;
  if (nothing_delivered(buffer)) return;
  // Past one turn of the ring every slot has been looked at.
  const int32_t steps = std::min<int32_t>(count, as_packet_buf_slots);
  // The start is saved because the loop moves last_seq_delivered. Empty slots do not move it, so
  // the position ends at the last packet dropped, not necessarily `count` places on.
  const int64_t initial = buffer->last_seq_delivered;
  for (int32_t i = 0; i < steps; ++i) {
    as_packet_buf_slot& slot = slot_of(buffer, seq16(initial + i + 1));
    if (!occupied(slot)) continue;
    buffer->last_seq_delivered = slot.sequence;
    buffer->last_extracted_time = slot.rtp_time;
    free_slot(buffer, slot);
  }
}

void as_yad_packet_adjust_offset(as_packet_buf* buffer, int32_t count) {
  held guard;
  if (buffer->last_valid_seq_received == none || nothing_delivered(buffer)) return;
  const int32_t id = owner_id(buffer);
  as_log(id, notice_level,
         "as_yad_packet_adjust_offset last_valid_seq_received = %d, original last_seq_delivered "
         "= %d\n",
         buffer->last_valid_seq_received, buffer->last_seq_delivered);
  if (count < 1) return;
  const int32_t steps = std::min<int32_t>(count, as_packet_buf_slots);
  const int64_t last_valid = buffer->last_valid_seq_received;
  for (int32_t i = 0; i < steps; ++i) {
    // Looks for the oldest packet among the `count` numbers before the last stored one: with 200
    // and a count of 5 it tries 195 to 199. If none is there, the position stays.
    const uint32_t sequence = seq16(last_valid - count + i);
    as_packet_buf_slot& found = slot_of(buffer, sequence);
    if (!occupied(found)) continue;
    buffer->last_seq_delivered = static_cast<int32_t>(sequence);
    buffer->last_extracted_time = found.rtp_time;
    int32_t removed = 0;
    // Frees the found packet and those behind it, back to 125 before the last stored one. If 196
    // is found above, i is 1 and 126 - 5 + 1 = 122 slots are visited, 196 down to 75; 197 is then
    // next to extract.
    const int32_t to_free = scan_slots - count + i;
    for (int32_t k = 0; k < std::min<int32_t>(to_free, as_packet_buf_slots); ++k) {
      as_packet_buf_slot& slot = slot_of(buffer, seq16(int64_t{sequence} - k));
      if (!occupied(slot)) continue;
      free_slot(buffer, slot);
      ++removed;
    }
    as_log(id, notice_level,
           "as_yad_packet_adjust_offset updated last_seq_delivered = %d, removed %d packets, "
           "actual num_packets_in_buf = %d\n",
           buffer->last_seq_delivered, removed, buffer->packets_in_buffer);
    return;
  }
}
