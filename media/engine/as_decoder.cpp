// media/engine/as_decoder.cpp: the audio decoder object: its parent algorithm, creation with
// codec, jitter buffer and playout buffer, destruction, messages, the intake, the run with
// its playout-offset control, and the feed that decodes one packet.
#include "media/engine/as_decoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "audio/as_packet_buf.h"
#include "audio/as_playout_buf.h"
#include "audio/dtmf_detect.h"
#include "audio/g711.h"
#include "audio/g7221dec_alg.h"
#include "audio/vad_agc.h"
#include "media/base/alg.h"
#include "media/base/as_codec_commands.h"
#include "media/engine/as_encoder.h"
#include "media/base/as_heap.h"
#include "media/base/as_playout_commands.h"
#include "media/engine/astream_internal.h"
#include "media/engine/astream_run.h"
#include "media/base/console.h"
#include "media/base/tick_buffer.h"
#include "media/base/vs_mem.h"
#include "video/codec/rtp_header.h"

// The parent's instance: its two records and where the scratch block lies while it is active.
struct as_dec_alg_instance {
  // Must stay the first member: the algorithm functions below cast alg_instance pointers to this
  // struct.
  alg_instance header;
  // Kept so that dec_alg_free can give back the same records that dec_alg_init received.
  alg_mem_rec records[2];
  uint8_t* scratch;
  uint32_t scratch_bytes;
  uint32_t marker;
};

// What the jitter buffer knows of its decoder.
struct as_decoder_owner {
  // Must stay first, since decoder_of casts the base pointer back to this struct.
  as_packet_buf_owner base;
  as_decoder* decoder;
};

struct as_decoder {
  // Must stay first: the run, the output port and the heap report hook receive an as_object
  // pointer and cast it to as_decoder.
  as_object header;
  as_packet_port::input in;
  as_audio_port::output out;
  uint32_t flags;
  int32_t rate;
  // The block in which the jitter buffer is built; it is freed only after jb_destroy.
  void* buffer_memory;
  as_packet_buf* jb;
  // Non-zero makes as_decoder_deliver ignore packets.
  uint8_t no_buffer;
  // The codec and the playout buffer are created under this algorithm, so it is activated before
  // them and deleted after them.
  alg_handle parent;
  alg_handle codec;
  as_dec_alg_instance* parent_instance;  // refreshed each run
  alg_handle playout;
  vad_agc_state vad;
  dtmf_detector dtmf;
  dtmf_detector_hook dtmf_hook;
  as_decoder_owner owner;
  // The last run's output, held until the next run releases it; null when that run got no record.
  tick_record* tick;
  // Lets activate_playout and deactivate_playout be called in any state without activating twice.
  uint8_t playout_active;
  // Consecutive runs whose detection result was non-zero.
  uint8_t dtmf_repeat;
  char dtmf_last;
  uint8_t dtmf_muting;
  int32_t playout_offset;  // 1/16 ms
  int32_t playout_delay;
  int32_t extra_delay;
  // Consecutive runs without synthesized samples; read_tick sets this or synthesized_frames to 0
  // on each call, so at most one of them is non-zero.
  int32_t correct_frames;
  int32_t synthesized_frames;
  // control_offset counts each run as 10 ms when it decides whether the first buffering is over.
  int32_t runs;
  int16_t agc_runs;
  int32_t agc_last_level;
  // Changed by the jitter buffer's events as well as by the run, hence atomic.
  std::atomic<int32_t> quality;
  uint8_t late;
  // 0 to 127 from the last comfort-noise packet, 0xFF until one has arrived.
  uint8_t noise_level;
  int32_t last_quality_event;
  int16_t quality_runs;
  // Settles at 32 times playout_offset, so that small changes are not lost to integer division.
  int64_t latency_average;
  as_decoder_report report;
  int16_t codec_info[4];
  // Intake state written by the network threads.
  std::atomic<uint32_t> intake_flags;
  std::atomic<uint32_t> refusals;
  // Refusals since the last logged line; log_refusal takes the number and sets it to 0.
  std::atomic<uint32_t> refusals_unlogged;
  std::atomic<uint32_t> last_refusal_log;
  // Tells "never logged" from "logged at time 0", which last_refusal_log alone cannot.
  std::atomic<uint8_t> refusal_logged;
};

namespace {

// --- Parent algorithm ---

constexpr int dec_alg_record_count = 2;
constexpr uint32_t dec_alg_alignment = 128;

int dec_alg_num_alloc() {
  return dec_alg_record_count;
}

// The order of the two records is a contract with dec_alg_init, which takes the scratch address
// and size from the second.
int dec_alg_alloc(const void*, const ALG_Fxns**, alg_mem_rec* records) {
  records[0] = {sizeof(as_dec_alg_instance), dec_alg_alignment, alg_space_internal,
                alg_attr_persistent, nullptr};
  records[1] = {as_dec_scratch_bytes, dec_alg_alignment, alg_space_external, alg_attr_scratch,
                nullptr};
  return dec_alg_record_count;
}

int dec_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance*, const void*) {
  auto* self = reinterpret_cast<as_dec_alg_instance*>(instance);
  self->records[0] = records[0];
  self->records[1] = records[1];
  self->scratch = static_cast<uint8_t*>(records[1].base);
  self->scratch_bytes = records[1].size;
  self->marker = as_dec_marker;
  return 0;
}

int dec_alg_free(alg_instance* instance, alg_mem_rec* records) {
  const auto* self = reinterpret_cast<as_dec_alg_instance*>(instance);
  records[0] = self->records[0];
  records[1] = self->records[1];
  return dec_alg_record_count;
}

int32_t dec_alg_control(alg_instance*, int32_t, void*) {
  return 0;
}

// --- Neighbours ---

const as_decoder_services product_services = {
    as_packet_buf_memreq,       as_packet_buf_create,       as_packet_buf_destroy,
    as_packet_buf_reset,        as_packet_buf_lock,         as_packet_buf_unlock,
    as_packet_buf_control,      as_packet_buf_add,          as_packet_buf_extract,
    as_packet_buf_get_stats,    as_packet_buf_take_status,  as_packet_buf_status_name,
    as_packet_buf_jitter_ms,    as_packet_buf_packet_ms,    as_packet_buf_ms_ahead,
    as_packet_buf_count_stale,  as_packet_buf_count_pending, as_packet_buf_seq_span,
    as_packet_buf_skip,         as_yad_packet_adjust_offset, dtmf_detector_init,
    dtmf_detect,                dtmf_debounce,               vad_agc_init,
    vad_agc_process,            vad_agc_control,
};
// Calls to the neighbours go through this pointer so that tests can replace them. It is a plain
// pointer: change it only while no decoder is working.
const as_decoder_services* services = &product_services;

// One row per codec bit, in the order the bits are tested.
struct codec_row {
  uint32_t flag;
  const ALG_Fxns* product_table;
  int32_t jb_kind;
  int32_t jb_payload_type;
  bool g7221;  // its create record carries the rate
};
// Order matters when several codec bits are set, as codec_for stops at the first match: u-law wins
// over A-law, and both over G.722.1. Payload types 0 and 8 are the static RTP numbers for the two
// G.711 laws.
const codec_row codec_rows[] = {
    {audio_codec_ulaw, &g711dec_alg, 2, 0, false},
    {audio_codec_alaw, &g711dec_alg, 1, 8, false},
    {audio_codec_g7221, &g7221dec_alg, 8, as_packet_buf_any_payload_type, true},
};
constexpr int codec_row_count = sizeof(codec_rows) / sizeof(codec_rows[0]);
// Indexed like codec_rows; a null entry means that the row's own table is used.
const ALG_Fxns* test_tables[codec_row_count] = {};
const ALG_Fxns* playout_test_table = nullptr;

// Leaves *index untouched when no row matches, so it may be used only with a non-null result.
const codec_row* codec_for(uint32_t flags, int* index) {
  for (int i = 0; i < codec_row_count; ++i) {
    if (flags & codec_rows[i].flag) {
      *index = i;
      return &codec_rows[i];
    }
  }
  return nullptr;
}

// The encoder's rule, except that only G.722.1 has a default rate.
int32_t decoder_rate(uint32_t flags, int32_t rate) {
  constexpr int32_t unset = -1;
  // A requested 0 goes in as -1. If -1 comes back, G.722.1 gets 32000 and any other codec 0.
  int32_t chosen = as_codec_bit_rate(flags, rate == 0 ? unset : rate);
  if (chosen == unset) chosen = (flags & audio_codec_g7221) ? 32000 : 0;
  return chosen;
}

// --- Process-wide settings ---

std::atomic<int32_t> additional_delay{0};
// The callbacks are set at any time, so each user loads its pointer once into a local and tests
// and calls that copy.
std::atomic<as_decoder_stats_fn> stats_callback{nullptr};
std::atomic<as_decoder_agc_fn> agc_callback{nullptr};
std::atomic<as_decoder_codec_info_fn> codec_info_callback{nullptr};
std::atomic<as_dtmf_fn> dtmf_callback{nullptr};

// --- Jitter-buffer owner ---

as_decoder* decoder_of(as_packet_buf_owner* owner) {
  return reinterpret_cast<as_decoder_owner*>(owner)->decoder;
}
void owner_quality_event(as_packet_buf_owner* owner, int32_t event) {
  as_decoder_quality_event(decoder_of(owner), event);
}
void owner_ssrc_changed(as_packet_buf_owner* owner, uint32_t new_ssrc, uint32_t old_ssrc) {
  as_decoder_ssrc_changed(decoder_of(owner), new_ssrc, old_ssrc);
}
const as_packet_buf_owner_ops owner_ops = {owner_quality_event, owner_ssrc_changed};

void heap_report_hook(as_object* owner, int32_t value, int32_t empty) {
  as_packet_heap_report(reinterpret_cast<as_decoder*>(owner), value, empty);
}

// Holds the jitter buffer's mutex for a scope (nothing without a buffer).
class jb_guard {
 public:
  explicit jb_guard(as_packet_buf* buffer) : buffer_(buffer) {
    if (buffer_) services->jb_lock(buffer_);
  }
  ~jb_guard() {
    if (buffer_) services->jb_unlock(buffer_);
  }
  jb_guard(const jb_guard&) = delete;
  jb_guard& operator=(const jb_guard&) = delete;

 private:
  as_packet_buf* buffer_;
};

// --- Small rules ---

// A line of the object at level 0, formatted in the call's own buffer (as_log keeps none
// shared): network threads and as_thread both log through here.
template <typename... Args>
void as_decoder_log(const as_decoder* d, custom_format_for<Args...> format,
                    const Args&... arguments) {
  as_log(d->header.id, 0, format, arguments...);
}

struct quality_score {
  int32_t code;
  int32_t score;
};
constexpr quality_score quality_scores[] = {{1, 2},  {2, -6}, {3, -50}, {4, -6}, {5, -6},
                                            {6, -2}, {7, -1}, {8, -1},  {9, -1}};

// A code without a row scores 0 and so leaves the quality as it was.
int32_t score_of(int32_t code) {
  for (const quality_score& row : quality_scores)
    if (row.code == code) return row.score;
  return 0;
}

constexpr int32_t quality_min = -100, quality_max = 100;
constexpr int32_t quality_good = 10, quality_poor = -50;
constexpr int16_t quality_hold_runs = 100;

// as_decoder_deliver stamps arrivals with this clock and take_stats subtracts those stamps from
// it, so both must choose the clock by the same rule.
uint32_t decoder_time(const as_decoder* d) {
  return (static_cast<uint32_t>(d->header.id) & as_object_non_real_time) ? as_nrt_clock_8k()
                                                                         : as_system_time();
}

// Reports a change between good and poor, never the same event twice running, and only from the
// 101st call after the last report. A new decoder starts at -1000 with "poor" as its last event:
// the first call lifts it to -100, and the first event it can report is "good", once the score
// exceeds 10.
void as_decoder_quality_update(as_decoder* d) {
  int32_t q = std::clamp(d->quality.load(), quality_min, quality_max);
  d->quality.store(q);
  ++d->quality_runs;
  if (d->quality_runs <= quality_hold_runs) return;
  int32_t event = 0;
  if (q > quality_good && d->last_quality_event != media_event_quality_good)
    event = media_event_quality_good;
  else if (q < quality_poor && d->last_quality_event != media_event_quality_poor)
    event = media_event_quality_poor;
  if (!event) return;
  as_report_error(d->header.id, event);
  d->last_quality_event = event;
  d->quality_runs = 0;
}

void log_jb_error(as_decoder* d, const char* where) {
  int32_t code = services->jb_take_status(d->jb);
  if (code != 0)
    as_log(d->header.id, 3, "decoder %s: packet buffer error: %u (%s)", where,
           static_cast<uint32_t>(code), services->jb_status_name(code));
}

template <typename T>
void add_to(T& field, int64_t value) {
  // Adds in 64 bits and narrows to the field's own type, so counters of different widths share one
  // helper.
  field = static_cast<T>(field + value);
}

void activate_playout(as_decoder* d) {
  if (d->playout_active) return;
  ALG_activate(d->playout);
  d->playout_active = 1;
}

void deactivate_playout(as_decoder* d) {
  if (!d->playout_active) return;
  ALG_deactivate(d->playout);
  d->playout_active = 0;
}

// The playout buffer must be active. The result is in samples, 16 to the millisecond.
int32_t playout_buffered(as_decoder* d) {
  as_playout_buffered record{};
  ALG_control(d->playout, as_playout_cmd_buffered, &record);
  return record.samples;
}

// --- Feed ---

// Feed step 1: the jitter buffer's statistics and the late flag; the buffer's lock is held.
void take_stats(as_decoder* d, uint32_t time) {
  // The counts are added to the report, where they gather until report_stats clears them, while
  // offset and jitter simply replace the last values.
  as_packet_buf_stats stats{};
  services->jb_get_stats(d->jb, &stats, 1);
  d->report.offset = stats.offset;
  d->report.jitter_ms = static_cast<uint32_t>(stats.jitter);
  add_to(d->report.payload_bytes, stats.payload_bytes);
  add_to(d->report.packets_received, stats.packets_received);
  add_to(d->report.packets_discarded, stats.packets_discarded);
  add_to(d->report.packets_invalid, stats.packets_invalid);
  add_to(d->report.resyncs, stats.reserved);
  // Subtracting as unsigned and then reading the result as signed keeps it right across a wrap of
  // the clock. More than 48000 ticks of 8 kHz, six seconds, is late, and so is a negative
  // difference.
  const int32_t since = static_cast<int32_t>(time - stats.last_arrival_time);
  const uint8_t late = (since < 0 || since > 48000) ? 1 : 0;
  // Quality is updated here only when the flag changes, in addition to the regular update at the
  // end of each run.
  if (late != d->late) {
    d->late = late;
    as_decoder_quality_update(d);
  }
}

// One decoded chunk: the codec's command 1 and 2 on the payload; the samples decoded.
int32_t decode_chunk(as_decoder* d, uint8_t* payload, int32_t length, as_subbands* areas,
                     int32_t* consumed, uint32_t* mask) {
  // The playout buffer is inactive while the codec is active, and active again before the caller
  // sends it the samples.
  deactivate_playout(d);
  as_decode_record record{};
  record.payload = payload;
  record.length = length;
  // Stays 0 unless the codec sets it, which then counts as the whole payload read.
  record.bytes_left = 0;
  record.output = areas;
  record.capacity_samples = as_dec_output_area / 2;
  as_decode_stats stats{};
  if (d->codec) {
    ALG_activate(d->codec);
    ALG_control(d->codec, as_codec_cmd_process, &record);
    ALG_control(d->codec, as_codec_cmd_stats, &stats);
    ALG_deactivate(d->codec);
  }
  activate_playout(d);
  add_to(d->report.codec_decoded, stats.decoded);
  add_to(d->report.codec_refused, stats.refused);
  d->report.lead_in = static_cast<uint16_t>(stats.lead_in);
  d->codec_info[0] = stats.info[0];
  // The middle two words change places: entry 1 comes from info[2] and entry 2 from info[1].
  d->codec_info[1] = stats.info[2];
  d->codec_info[2] = stats.info[1];
  d->codec_info[3] = stats.info[3];
  // A codec that claims more than its areas hold, or to have read more than it was given, is
  // not believed.
  const int32_t left = std::clamp(record.bytes_left, 0, length);
  *consumed = left == length ? length : length - left;
  *mask = static_cast<uint32_t>(record.valid);
  int32_t samples = record.samples;
  // Without a codec the count is still 0. Both that and an impossible count end the chunk loop in
  // as_decoder_feed.
  if (samples < 0 || samples > record.capacity_samples) samples = 0;
  return samples;
}

void count_dropped(as_decoder* d) {
  add_to(d->report.packets_discarded, 1);
}

// Takes one packet from the jitter buffer, passing over `skip` packets, and sends its decoded
// chunks to the playout buffer. The parent and the playout buffer must be active and
// parent_instance fresh, because packet and samples live in the parent's scratch.
void as_decoder_feed(as_decoder* d, uint32_t time, int32_t skip) {
  {
    // The lock covers the statistics only, so network threads are not held up while the packet is
    // decoded.
    jb_guard guard(d->jb);
    take_stats(d, time);
  }
  if (!d->parent_instance || d->parent_instance->scratch_bytes < as_dec_scratch_needed ||
      !d->parent_instance->scratch)
    os_exitf("Insufficient as_decoder scratch mem (1)\n");
  // The scratch begins with the packet, followed by one output area for each of the two subbands.
  uint8_t* packet = d->parent_instance->scratch;
  as_subbands areas{};
  areas.subband[0] = reinterpret_cast<int16_t*>(packet + as_dec_packet_area);
  areas.subband[1] =
      reinterpret_cast<int16_t*>(packet + as_dec_packet_area + as_dec_output_area);
  int32_t length = 0;
  services->jb_extract(d->jb, packet, as_dec_packet_area, &length, skip);
  log_jb_error(d, "feed");
  if (length <= 0) return;
  // A length beyond the area cannot be a packet held whole in it, so it is dropped before the
  // header is read.
  if (length > as_dec_packet_area) {
    count_dropped(d);
    return;
  }
  rtp_header header{};
  size_t header_length = 0;
  if (!rtp_header_parse(packet, static_cast<size_t>(length), &header, &header_length)) {
    count_dropped(d);
    return;
  }
  uint8_t* payload = packet + header_length;
  int32_t payload_length = length - static_cast<int32_t>(header_length);
  // RTP puts the number of padding bytes, itself included, in the last byte: a payload of 84 bytes
  // ending in 4 leaves 80. A count of 0, or one that leaves no payload, drops the packet.
  if (header.padding) {
    const int32_t padding = payload_length > 0 ? payload[payload_length - 1] : 0;
    if (padding <= 0 || padding >= payload_length) {
      count_dropped(d);
      return;
    }
    payload_length -= padding;
  }
  if (header.payload_type == 13 || header.payload_type == 19) {
    // Comfort noise: its level only. An empty one carries none.
    if (payload_length <= 0) {
      count_dropped(d);
      return;
    }
    // Kept for later runs: read_tick passes the level to the playout buffer each time.
    d->noise_level = payload[0] & 0x7F;
    return;
  }
  int32_t written = 0;
  // Ends after as_dec_max_chunks even if payload is left; the rest is not decoded.
  for (int chunk = 0; chunk < as_dec_max_chunks && payload_length > 0; ++chunk) {
    int32_t consumed = 0;
    uint32_t mask = 0;
    int32_t samples = decode_chunk(d, payload, payload_length, &areas, &consumed, &mask);
    if (samples <= 0) break;
    if (skip && chunk == 0) {
      // The codec's lead-in belongs to the packets that were skipped.
      const int32_t drop = std::min(2 * int32_t{d->report.lead_in}, samples);
      // With lead_in 40 and 320 samples, 80 are dropped and 240 move to the front of both areas.
      // The minimum above keeps the count from going below 0.
      if (drop > 0) {
        for (int16_t* area : areas.subband)
          std::memmove(area, area + drop, static_cast<size_t>(samples - drop) * 2);
        samples -= drop;
      }
    }
    // The lead-in may have used up the whole chunk; then nothing is put, but the payload still
    // moves on.
    if (samples > 0) {
      as_playout_put put{};
      put.count = samples;
      put.channels = &areas;
      put.channel_mask = mask;
      ALG_control(d->playout, as_playout_cmd_put, &put);
      // The playout buffer says how far the put moved the offset, in the same 1/16 ms units.
      d->playout_offset += put.offset_change;
      written += samples / 16;
    }
    // Consumed is at least 1 here, so the loop always advances: 80 bytes with 40 left give 40, and
    // a codec that read nothing counts as having read all.
    payload += consumed;
    payload_length -= consumed;
  }
  d->report.feed_ms = static_cast<uint32_t>(written);
}

// --- Run ---

struct measures {
  // Milliseconds, except span, which counts packets. All stay 0 without a jitter buffer.
  int32_t jitter = 0, packet = 0, available = 0, span = 0, estimate = 0;
};

// The caller holds the jitter buffer's lock. With 20 ms packets, 6 pending and a span of 8 give
// 120 ms available and an estimate of 160 ms.
void measure(as_decoder* d, measures* m) {
  if (!d->jb) return;
  m->jitter = services->jb_jitter_ms(d->jb);
  m->packet = services->jb_packet_ms(d->jb);
  m->available = services->jb_count_pending(d->jb) * m->packet;
  m->span = services->jb_seq_span(d->jb);
  m->estimate = m->span * m->packet;
}

// Steps 2-9: the playout-offset control; the adjustment to ask the playout buffer for.
int32_t control_offset(as_decoder* d, uint32_t time, int32_t avail, measures* m, bool* over_out) {
  // -1 means no feed in this run; 0 feeds the next packet and a positive number skips that many
  // first.
  int32_t feed_skip = -1;
  int32_t adjustment = 0;
  bool over = false;
  {
    // Held from the measurement to the decision, so that network threads cannot change the buffer
    // between the two.
    jb_guard guard(d->jb);
    measure(d, m);
    const int32_t extra = d->extra_delay;
    const int32_t added = additional_delay.load();
    const int32_t a = added + d->playout_delay;
    // With no additional and no extra delay the threshold is 50 ms and the limit 200 ms, so "over"
    // begins above an estimate of 1000 ms and the hard cut below above 1200 ms.
    const int32_t threshold = std::max(added + extra, 50);
    const int32_t limit = std::max(threshold, 200);
    const int32_t target = a + extra;
    over = m->estimate > limit + 800;
    // The first buffering: fewer milliseconds have run than the target asks for, and too little is
    // pending. With a target of 60 this can hold only in runs 0 to 5.
    const bool initial = target > d->runs * 10 && m->available < target;
    // Pulls a far too large offset down to a fixed value. With a limit of 200 and 20 ms packets
    // the offset becomes 1100 ms and the buffer is told 55 packets; the figures are then read
    // again, while `over` keeps its earlier value.
    if (m->estimate > limit + 1000 && m->packet > 0) {
      d->playout_offset = (limit + 900) * 16;
      if (d->jb) {
        services->jb_adjust_offset(d->jb, (limit + 900) / m->packet);
        measure(d, m);
      }
    }
    // On the first run, packets beyond the target would only add delay: 200 ms available, a target
    // of 100 and 20 ms packets discard 5.
    if (d->runs == 0 && m->available > target && d->jb && m->packet > 0) {
      const int32_t discard = (m->available - target) / m->packet;
      if (discard > 0) {
        services->jb_skip(d->jb, discard);
        as_log(d->header.id, 1, "as_yad discard %d packets due to initial buffering\n", discard);
      }
    }
    // Once the first buffering is over, the offset is never left below the target.
    if (!initial) d->playout_offset = std::max(d->playout_offset, target * 16);
    // A negative adjustment asks the playout buffer to shorten: a target of 100 ms with 200 ms
    // available gives -1600. The estimate is used only when it is over the bound and the available
    // data is not; otherwise the tracked offset decides.
    if (m->available > std::max(target + 50, threshold))
      adjustment = (target - m->available) * 16;
    else if (over)
      adjustment = (target - m->estimate) * 16;
    else
      adjustment = target * 16 - d->playout_offset;
    // Ten runs without synthesis and a surplus allow reading ahead. Feeding while at most 480
    // samples (30 ms) remain helps the playout buffer past that mark, below which the end of this
    // function cancels any shortening.
    if (d->correct_frames >= 10 && m->available > threshold && adjustment < 0 && avail <= 480) {
      as_log(d->header.id, 0, "read in advance to remove offset, offset_adjustment = %d",
             adjustment);
      if (d->jb && services->jb_ms_ahead(d->jb, 0) != 0) feed_skip = 0;
    } else if (!initial && avail < 160 && m->available > threshold && d->jb) {
      // Fewer than 160 samples, 10 ms, are left to play, so a packet is needed now; j is how many
      // to skip to reach usable data.
      int32_t j = 0;
      bool found = false;
      // Skipping more needs more data behind it and a longer gap already filled by synthesis. With
      // 20 ms packets, j of 0 to 3 needs 20 ms ahead and 4 to 7 needs 40 ms; j = 3 also needs 6
      // synthesized runs in a row.
      for (; j < 10; ++j) {
        if (services->jb_ms_ahead(d->jb, j) >= m->packet * (1 + j / 4) &&
            2 * j <= d->synthesized_frames) {
          found = true;
          break;
        }
      }
      // The search has failed. Only a long gap, a large offset or a large backlog justifies
      // jumping over all stale packets, and a count of 0 means that there is nothing to jump over.
      if (!found && (d->synthesized_frames > 10 || over || m->available > 600 ||
                     (m->jitter > 200 && m->available > 2 * m->jitter))) {
        j = services->jb_count_stale(d->jb);
        found = j != 0;
      }
      as_log(d->header.id, 0,
             "active_data_ms = %d, avg_pack_len_ms = %d, offset = %d , "
             "total_offset_estimation_ms = %d, total_avail_data_ms=%d",
             avail / 16, m->packet, d->playout_offset, m->estimate, m->available);
      if (found) {
        feed_skip = j;
        // Finding the very next packet raises the quality; having to skip lowers it.
        d->quality.fetch_add(j == 0 ? 2 : -2);
        add_to(d->report.resyncs, j);
        // Skipped packets are never played, so the offset falls by their duration: 2 packets of 20
        // ms take off 640.
        d->playout_offset -= 16 * m->packet * j;
      }
    } else if ((over || m->available > 800) && avail < 160 && d->jb) {
      // Reached during the first buffering or when little is pending. Unlike in the search above,
      // 0 does not lead to a feed here.
      const int32_t j = services->jb_count_stale(d->jb);
      if (j != 0) {
        feed_skip = j;
        add_to(d->report.resyncs, j);
        d->playout_offset -= 16 * m->packet * j;
      }
      as_log(d->header.id, 0,
             "aggressive_offset_adjustment advanced with offset = %d, "
             "total_offset_estimation_ms = %d, total_avail_data_ms=%d, decoder playout_offset = "
             "%d",
             j, m->estimate, m->available, d->playout_offset);
    }
  }
  // Decoding runs with the jitter buffer free for the network threads.
  if (feed_skip >= 0) as_decoder_feed(d, time, feed_skip);
  const int32_t threshold = std::max(additional_delay.load() + d->extra_delay, 50);
  // Read again, because the feed may have added samples since the caller measured.
  avail = playout_buffered(d);
  // Shortening needs data to spare: more than 30 ms in the playout buffer and, in the jitter
  // buffer, at least the threshold and nine tenths of the estimate, such as 180 of 200 ms. Being
  // over the bound overrides all this.
  if (!over && adjustment < 0 &&
      (avail <= 480 || m->available < threshold || m->available < m->estimate * 9 / 10))
    adjustment = 0;
  *over_out = over;
  return adjustment;
}

void read_tick(as_decoder* d, tick_record* tick, int32_t adjustment, int32_t avail) {
  as_playout_get get{};
  get.tick = tick;
  get.offset_adjustment = adjustment;
  get.noise_level = d->noise_level;
  ALG_control(d->playout, as_playout_cmd_get, &get);
  const int32_t synthesized = get.synthesised;
  // The call changes offset_adjustment, and what remains in it counts as not applied. Asked for
  // -160 with -60 left, the offset falls by 100; synthesized samples raise it by their number.
  d->playout_offset += synthesized + (adjustment - get.offset_adjustment);
  if (synthesized == 0) {
    ++d->correct_frames;
    d->synthesized_frames = 0;
  } else {
    ++d->synthesized_frames;
    d->correct_frames = 0;
  }
  as_log(d->header.id, 0,
         "synthesized_data_size = %d, consecutive_correct_frames = %d, "
         "consecutive_synthesized_frames = %d, available_data = %d",
         synthesized, d->correct_frames, d->synthesized_frames, avail);
}

// Starts afresh after more than 200 synthesized runs in a row, or when the sequence span exceeds
// 128 packets. It uses the figures measured before this run's feed.
void resync_when_lost(as_decoder* d, const measures& m) {
  if (d->synthesized_frames <= 200 && m.span <= 128) return;
  // Books the reset as two seconds of packets, 100 of them at 20 ms; the test keeps a zero packet
  // length out of the division.
  if (m.packet) add_to(d->report.resyncs, 2000 / m.packet);
  if (d->jb) {
    jb_guard guard(d->jb);
    services->jb_reset(d->jb);
  }
  // Without this the reset would be repeated on every following run, before new packets had time
  // to arrive.
  d->synthesized_frames = 0;
}

void detect_dtmf(as_decoder* d, tick_record* tick, char* result) {
  const char r = services->dtmf_detect(&d->dtmf, tick, d->parent_instance->scratch,
                                       as_decoder_dtmf_scratch);
  *result = r;
  // dtmf_last and dtmf_repeat still describe the earlier runs, as report_dtmf updates them later.
  // Muting therefore starts with the second equal result, or after three runs in a row with any
  // result.
  if (d->dtmf_muting && ((r != 0 && r == d->dtmf_last) || d->dtmf_repeat > 2)) {
    std::memset(tick->data[0], 0, tick_buffer_bytes);
    (void)tick_buffer_get_data(tick, tick_buffer_subchannel_1);
  }
}

void report_dtmf(as_decoder* d, char r) {
  dtmf_event event{};
  if (services->dtmf_debounce(&d->dtmf, r, &event)) {
    as_dtmf_fn callback = dtmf_callback.load();
    if (callback) {
      as_log(d->header.id, 1, "Detected DTMF '%c'", event.key);
      callback(d->header.id, &event);
    }
  }
  // The history follows the raw result of each run, not the debounced event, because the muting in
  // detect_dtmf must react sooner.
  d->dtmf_repeat = r ? static_cast<uint8_t>(d->dtmf_repeat + 1) : 0;
  d->dtmf_last = r;
}

// Reports at least every 101 runs, and earlier on a jump in level: above 3000 from the 21st run,
// above 8000 from the 11th. The reference level and the count restart even when no callback is
// set.
void report_agc(as_decoder* d) {
  const int32_t level = d->vad.output_level;
  const int32_t change = level - d->agc_last_level;
  const int32_t n = d->agc_runs + 1;
  const int32_t size = change < 0 ? -change : change;
  if (n > 100 || (size > 3000 && n > 20) || (size > 8000 && n > 10)) {
    as_decoder_agc_fn callback = agc_callback.load();
    if (callback) {
      as_agc_report report{level, d->vad.full_peak, d->vad.full_floor, d->vad.applied_gain,
                           d->vad.probability};
      callback(d->header.id, &report);
    }
    d->agc_last_level = level;
    d->agc_runs = 0;
  } else {
    d->agc_runs = static_cast<int16_t>(n);
  }
}

void report_stats(as_decoder* d) {
  if (++d->report.runs < as_decoder_report_runs) return;
  // The average is 32 times the offset in 1/16 ms, so this yields 8 kHz ticks: an offset of 1600
  // (100 ms) gives 51200, then 800.
  d->report.latency = static_cast<uint32_t>(d->latency_average * 8000 / 512000);
  // One exchange reads and clears the flags, so a bit set by a network thread meanwhile is kept
  // for the next report.
  d->report.flags |= d->intake_flags.exchange(0);
  as_decoder_stats_fn callback = stats_callback.load();
  // The callback gets the live record, which is cleared right afterwards, so it must copy what it
  // wants to keep.
  if (callback) callback(d->header.id, &d->report);
  as_decoder_report& r = d->report;
  // Only these fields restart. Resyncs are left out and go on as a running total; offset, jitter
  // and feed_ms hold their latest values.
  r.runs = 0;
  r.payload_bytes = 0;
  r.packets_received = r.packets_discarded = r.packets_invalid = 0;
  r.codec_decoded = r.codec_refused = 0;
  r.latency = 0;
  r.lead_in = 0;
  r.flags = 0;
  if (!d->jb) {
    as_decoder_codec_info_fn info = codec_info_callback.load();
    if (info) info(d->header.id, d->codec_info);
  }
}

// Produces one output record per call. The parent stays active throughout, because the feed and
// the DTMF detector use its scratch, and both ways out after activation deactivate it again.
void as_decoder_run(as_object* object, uint32_t) {
  auto* d = reinterpret_cast<as_decoder*>(object);
  // A broken object may lack its codec or jitter buffer, so nothing after this line may run for
  // it.
  if (object->broken || !d->playout) return;
  ALG_activate(d->parent);
  // Fetched after every activation rather than kept from an earlier run, since the scratch address
  // is valid only while the parent is active.
  d->parent_instance = reinterpret_cast<as_dec_alg_instance*>(ALG_get_real_handle(d->parent));
  if (d->tick) {
    // Drops only the decoder's own hold; readers took their own reference in as_decoder_get_tick.
    tick_buffer_release(d->tick);
    d->tick = nullptr;
  }
  // The decision reaches only the gain control below: decoding and playout go on, so the buffers
  // keep moving.
  const bool skip = as_skip_decision(object, as_type_decoder, as_skip_full);
  if (skip) ++object->skipped;
  const uint32_t time = decoder_time(d);
  tick_record* tick = tick_buffer_get_free();
  if (!tick) {
    ALG_deactivate(d->parent);
    return;  // no record: the output offers nothing this run
  }
  tick_buffer_map_data(tick);
  std::memset(tick->data[0], 0, tick_buffer_bytes);
  activate_playout(d);
  const int32_t avail = playout_buffered(d);
  measures m;
  bool over = false;
  const int32_t adjustment = control_offset(d, time, avail, &m, &over);
  read_tick(d, tick, adjustment, playout_buffered(d));
  resync_when_lost(d, m);
  // Raised after control_offset, which relies on seeing 0 in the first run.
  ++d->runs;
  // After 200 clean runs the offset drifts 1/32 of the way to the estimate each time: from 1600
  // with an estimate of 132 ms (2112) it goes to 1616.
  if (d->jb && d->correct_frames > 200)
    d->playout_offset = (m.estimate * 16 + 31 * d->playout_offset) / 32;
  as_log(d->header.id, 0,
         "playout_offset = %d, offset_adjust_orig = %d, offset_adjust = %d, "
         "average_jitter_ms = %d, total_available_data_ms=%d, "
         "as_dec_playout_additional_delay_ms = %d, total_offset_estimation_ms = %d",
         d->playout_offset, adjustment, adjustment, m.jitter, m.available,
         additional_delay.load(), m.estimate);
  d->latency_average = d->latency_average == 0
                           ? int64_t{d->playout_offset} * 32
                           : d->playout_offset + d->latency_average * 31 / 32;
  deactivate_playout(d);
  char r = 0;
  detect_dtmf(d, tick, &r);
  int16_t* buffers[2] = {tick->data[0], tick->data[1]};
  // Works on the samples after DTMF muting, and its output level is what report_agc uses in this
  // same run.
  services->vad_process(&d->vad, buffers, vad_agc_frame_samples, 2, skip ? 1 : 0);
  tick_buffer_free_data(tick);
  // Stored only when the samples are final, so as_decoder_get_tick never hands out a half-made
  // record.
  d->tick = tick;
  report_dtmf(d, r);
  report_agc(d);
  report_stats(d);
  as_decoder_quality_update(d);
  ALG_deactivate(d->parent);
}

tick_record* as_decoder_get_tick(as_object* owner) {
  tick_record* current = reinterpret_cast<as_decoder*>(owner)->tick;
  if (!current) return nullptr;
  tick_buffer_attach_data(current);
  return tick_buffer_add_ref(current);
}

void deliver_callback(void* user, const uint8_t* packet, int32_t length, uint32_t) {
  as_decoder_deliver(static_cast<as_decoder*>(user), packet, length);
}

// --- Create and destroy ---

void create_codec(as_decoder* d, const codec_row* row, int index) {
  const ALG_Fxns* table = test_tables[index] ? test_tables[index] : row->product_table;
  g711dec_params g711{};
  g711.codec_flags = d->flags;
  g711.max_payload_ms = 60;
  g711.owner = &d->header;
  g7221dec_params g7221{};
  g7221.codec_flags = d->flags;
  g7221.bit_rate = d->rate;
  g7221.max_frames = 3;
  g7221.owner = &d->header;
  // Both parameter records are filled, but just the one that fits the row's codec is passed on.
  const void* params = row->g7221 ? static_cast<const void*>(&g7221) : &g711;
  d->header.memory += static_cast<int32_t>(alg_memtab_total_size(table, params));
  d->codec = ALG_create(table, d->parent, params);
  if (!d->codec) d->header.broken = 1;  // a run would drive handle 0
}

// The jitter buffer learns a G.722.1 payload's duration from the codec (every payload is one
// 20 ms frame); G.711's hook is the buffer's own.
int32_t g7221_payload_ms(const uint8_t* payload, int32_t length) {
  int32_t result = 0, duration = 0;
  g7221dec_payload_ms(nullptr, payload, length, &result, &duration);
  return duration;
}

void create_jitter_buffer(as_decoder* d, const codec_row* row) {
  as_packet_buf_set_payload_ms_hook(audio_codec_g7221, g7221_payload_ms);
  d->owner.base = {&d->header, &owner_ops};
  d->owner.decoder = d;
  as_packet_buf_create_params params{};
  params.owner = &d->owner.base;
  // Without a codec the object is already marked broken, yet the buffer is still created, with
  // kind and payload type 0.
  params.codec_kind = row ? row->jb_kind : 0;
  params.payload_type = row ? row->jb_payload_type : 0;
  params.codec_flags = d->flags;
  int32_t bytes = 0;
  services->jb_memreq(&params, &bytes);
  // A size of 0 or less takes the same path as a failed allocation.
  d->buffer_memory = bytes > 0 ? as_heap_alloc(&d->header, static_cast<size_t>(bytes)) : nullptr;
  if (!d->buffer_memory) {
    as_log_text(d->header.id, 3, "create: failed to create packet buffer memory");
    as_report_error(d->header.id, media_event_memory);
    d->header.broken = 1;
    return;
  }
  d->jb = services->jb_create(&params, static_cast<as_packet_buf*>(d->buffer_memory));
}

void create_playout(as_decoder* d) {
  const ALG_Fxns* table = playout_test_table ? playout_test_table : &as_playout_buf_alg;
  as_playout_params params{&d->header, d->header.id};
  d->header.memory += static_cast<int32_t>(alg_memtab_total_size(table, &params));
  d->playout = ALG_create(table, d->parent, &params);
  if (!d->playout) d->header.broken = 1;
}

// Deletes what create made (the object itself stays).
void delete_parts(as_decoder* d) {
  // Order matters: codec and playout buffer go before the parent they were created under, and the
  // jitter buffer before the memory it lives in. Each part is tested, since creation may have
  // failed midway.
  if (d->codec) ALG_delete(d->codec);
  if (d->jb) services->jb_destroy(d->jb);
  if (d->buffer_memory) as_heap_free(d->buffer_memory);
  if (d->playout) {
    // The playout buffer gives its second channel's block back only on reset.
    ALG_activate(d->parent);
    ALG_activate(d->playout);
    ALG_control(d->playout, as_playout_cmd_reset, nullptr);
    ALG_deactivate(d->playout);
    ALG_deactivate(d->parent);
    ALG_delete(d->playout);
  }
  dtmf_detector_release();
  if (d->parent) ALG_delete(d->parent);
  if (d->tick) tick_buffer_release(d->tick);
  d->codec = d->playout = d->parent = 0;
  d->jb = nullptr;
  d->buffer_memory = nullptr;
  d->tick = nullptr;
}

uint32_t payload_word(const void* payload, int index) {
  uint32_t word = 0;
  // Copied byte by byte because a message payload need not be aligned; index counts 32-bit words.
  std::memcpy(&word, static_cast<const uint8_t*>(payload) + 4 * index, sizeof(word));
  return word;
}

constexpr uint32_t refusal_log_gap = 8000;  // one second of the 8 kHz clock

// The intake's error line, at most once a second per object; every refusal is counted.
void log_refusal(as_decoder* d, int32_t code, uint32_t now) {
  d->refusals.fetch_add(1);
  const uint32_t last = d->last_refusal_log.load();
  // Unsigned subtraction stays right when the clock wraps. Refusals at ticks 0, 100, 200 and 8000
  // log the first and the last, and the last adds that 2 were not logged.
  if (d->refusal_logged.load() && now - last < refusal_log_gap) {
    d->refusals_unlogged.fetch_add(1);
    return;
  }
  d->last_refusal_log.store(now);
  d->refusal_logged.store(1);
  const uint32_t skipped = d->refusals_unlogged.exchange(0);
  const char* where = "deliver";
  as_log(d->header.id, 3, "decoder %s: packet buffer error: %u (%s)", where,
         static_cast<uint32_t>(code), services->jb_status_name(code));
  if (skipped)
    as_log(d->header.id, 3, "decoder deliver: %u packet buffer errors not logged", skipped);
}

}  // namespace

// The entries follow the XDAIS function table; the null ones are activate, deactivate and moved,
// for which the parent has nothing to do.
const ALG_Fxns as_dec_alg = {
    &g711dec_alg, nullptr,      dec_alg_alloc, dec_alg_control,   nullptr,
    dec_alg_free, dec_alg_init, nullptr,       dec_alg_num_alloc,
};

// --- Lifetime ---

as_decoder* as_decoder_create(int32_t id, uint32_t flags, int32_t rate) {
  const alg_handle parent = ALG_create(&as_dec_alg, 0, nullptr);
  // Held until the return, so the object is filled in and registered under one lock; the parent
  // was created before it was taken.
  as_lock_guard guard;
  auto* d = static_cast<as_decoder*>(as_crit_malloc(sizeof(as_decoder)));
  if (!parent) os_exitf("could not create decoder parent alg\n");
  media_object_header_init(&d->header, id, as_decoder_run);
  d->header.memory = static_cast<int32_t>(sizeof(as_decoder));
  d->header.memory += static_cast<int32_t>(alg_memtab_total_size(&as_dec_alg, nullptr));
  d->parent = parent;
  d->in = {&d->header, 0, nullptr, deliver_callback, d};
  d->out = {&d->header, 0, as_decoder_get_tick};
  d->flags = flags;
  d->rate = decoder_rate(flags, rate);
  int index = 0;
  const codec_row* row = codec_for(flags, &index);
  // A decoder without a codec is still built and registered, so the caller gets an object, but
  // marked broken it neither runs nor takes packets.
  if (!row) {
    as_log(id, 3, "create: no valid codec specified. flags = 0x%08x", flags);
    as_report_error(id, media_event_codec_failed);
    d->header.broken = 1;
  } else {
    create_codec(d, row, index);
  }
  create_jitter_buffer(d, row);
  create_playout(d);
  d->dtmf_hook = {0, &d->header};
  services->vad_init(&d->vad);
  services->dtmf_init(&d->dtmf, &d->dtmf_hook);
  d->playout_delay = as_dec_playout_delay_ms;
  d->quality.store(-1000);
  // Starts as late, so the first timely packet counts as a change and updates the quality.
  d->late = 1;
  d->noise_level = 0xFF;
  d->last_quality_event = media_event_quality_poor;
  as_packet_heap_set_report(heap_report_hook);
  // The object was never registered, so it is taken apart without as_deregister.
  if (!as_register_codec(&d->header, as_type_decoder, flags)) {
    delete_parts(d);
    as_crit_free(d);
    return nullptr;
  }
  as_log(id, 1, "decoder: create; new_decoder is %p, obj_id = %d\n",
         static_cast<const void*>(d), id);
  return d;
}

as_decoder* as_decoder_create_default(int32_t id, uint32_t flags) {
  return as_decoder_create(id, flags, 0);
}

int as_decoder_destroy(as_decoder* d) {
  if (!d) return 0;
  as_log_text(d->header.id, 1, "decoder: destroy");
  as_lock_guard guard;
  // A connected port still points into the object, so destruction is refused with 0 and the caller
  // must disconnect first.
  if (d->in.connected || d->out.fan_out > 0) {
    if (d->in.connected)
      as_log_text(d->header.id, 3, "destroy: input is still connected - decoder not destroyed");
    if (d->out.fan_out > 0)
      as_log_text(d->header.id, 3, "destroy: output is still connected - decoder not destroyed");
    as_report_error(d->header.id, media_event_destroy_connected);
    return 0;
  }
  // Comes before the parts are deleted, so that no registered object is ever half taken apart.
  as_deregister(&d->header);
  delete_parts(d);
  as_crit_free(d);
  return 1;
}

// --- Ports and settings ---

as_packet_port::input* as_decoder_get_input(as_decoder* d) {
  return d ? &d->in : nullptr;
}

as_audio_port::output* as_decoder_get_output(as_decoder* d) {
  return d ? &d->out : nullptr;
}

// Handles control messages under the global lock. Each one demands its exact payload length, and a
// null payload or a wrong length is ignored without a log line.
void as_decoder_message(as_decoder* d, int32_t code, const void* payload, int32_t length) {
  if (!d || d->header.broken) return;
  as_lock_guard guard;
  const int32_t id = d->header.id;
  const bool has = payload != nullptr;
  switch (code) {
    case as_decoder_msg_reset:
      as_log_text(id, 3, "decoder misc message 'reset' not supported");
      return;
    case as_decoder_msg_rtp_params: {
      if (!has || length != 8) return;
      as_log_text(id, 0, "decoder misc message 'set rtp params'");
      if (!d->jb) return;
      int32_t words[2] = {};
      std::memcpy(words, payload, sizeof(words));
      // Taken inside the global lock; code that needs both must keep this order.
      jb_guard lock(d->jb);
      services->jb_control(d->jb, words);
      return;
    }
    case as_decoder_msg_agc: {
      if (!has || length != 8) return;
      as_log_text(id, 0, "decoder misc message 'agc control'");
      // Mode 1 enables the automatic control, mode 2 sets the gain from the second word, and any
      // other mode sends zeros for both.
      const uint32_t mode = payload_word(payload, 0);
      vad_agc_control_record control{};
      control.gain = mode == 2 ? static_cast<int32_t>(payload_word(payload, 1)) : 0;
      control.enable = mode == 1 ? 1 : 0;
      services->vad_control(&d->vad, &control);
      return;
    }
    case as_decoder_msg_dtmf:
      if (!has || length != 4) return;
      as_log_text(id, 0, "decoder misc message 'dtmf control'");
      d->dtmf_muting = payload_word(payload, 0) == 1 ? 1 : 0;
      return;
    case as_decoder_msg_extra_delay:
      if (!has || length != 4) return;
      d->extra_delay = static_cast<int32_t>(payload_word(payload, 0));
      return;
    case as_decoder_msg_codec: {
      if (!has || length != 15 || !d->codec) return;
      // One byte larger than the message and zeroed, so the codec sees a defined last byte.
      uint8_t record[16] = {};
      std::memcpy(record, payload, 15);
      // The codec is activated inside its parent, and the two are deactivated in the opposite
      // order.
      ALG_activate(d->parent);
      ALG_activate(d->codec);
      ALG_control(d->codec, 3, record);
      ALG_deactivate(d->codec);
      ALG_deactivate(d->parent);
      return;
    }
    // Accepted without effect, and without the "not supported" line of other unknown codes.
    case 7:
    case 11:
    case 13:
      return;
    default:
      as_log(id, 3, "decoder misc message 0x%x not supported", static_cast<uint32_t>(code));
  }
}

// The intake, called from network threads. It touches only the jitter buffer and the atomic intake
// fields, so it needs no global lock.
void as_decoder_deliver(as_decoder* d, const uint8_t* packet, int32_t length) {
  if (!d || d->header.broken || !d->jb || d->no_buffer) return;
  const uint32_t now = decoder_time(d);
  int32_t status = 0;
  int32_t code = 0;
  {
    // Adding the packet and taking the status share one lock, so the code belongs to this packet;
    // the logging waits until the lock is released.
    jb_guard guard(d->jb);
    services->jb_add(d->jb, packet, length, now, &status, 0);
    code = services->jb_take_status(d->jb);
  }
  if (code != 0) log_refusal(d, code, now);
  if (status & 1) d->intake_flags.fetch_or(1);
}

// Applies to all decoders and is read afresh in every run.
void as_decoder_set_additional_delay(int32_t ms) {
  additional_delay.store(ms);
}

void as_set_decoder_stats_callback(as_decoder_stats_fn callback) {
  stats_callback.store(callback);
}
void as_set_decoder_agc_callback(as_decoder_agc_fn callback) {
  agc_callback.store(callback);
}
void as_set_decoder_codec_info_callback(as_decoder_codec_info_fn callback) {
  codec_info_callback.store(callback);
}
void as_set_dtmf_callback(as_dtmf_fn callback) {
  dtmf_callback.store(callback);
}

// --- Called by the jitter buffer, the packet heap and the console ---

void as_decoder_quality_event(as_decoder* d, int32_t code) {
  if (d) d->quality.fetch_add(score_of(code));
}

void as_decoder_ssrc_changed(as_decoder* d, uint32_t new_ssrc, uint32_t old_ssrc) {
  if (d) as_decoder_log(d, "a new SSRC has been validated; %u replaces %u", new_ssrc, old_ssrc);
}

void as_packet_heap_report(as_decoder* d, int32_t packets, int32_t heap_empty) {
  if (!d) return;
  const uint32_t size = d->report.feed_ms;
  if (heap_empty) {
    // With the heap empty, decoders that hold no packets stay silent.
    if (packets > 0)
      as_log(d->header.id, 1, "flags: %08x; packets: %3d, size %3ums", d->flags, packets, size);
    return;
  }
  console_printf(0, "flags: %08x, packets: %3d, size: %3ums", d->flags, packets, size);
}

void as_decoder_quality_history(as_decoder* d, int16_t* buffer, int32_t n, int32_t* count,
                                int32_t* quality) {
  // No history is kept: the buffer is filled with zeros and the count is 0. Any of the output
  // pointers may be null.
  for (int32_t i = 0; buffer && i < n; ++i) buffer[i] = 0;
  if (count) *count = 0;
  if (quality) *quality = d ? d->quality.load() : 0;
}

int32_t as_decoder_history_empty(as_decoder*) {
  return 0;
}

as_object* as_decoder_object(as_decoder* d) {
  return d ? &d->header : nullptr;
}

// --- Tests only ---

void as_decoder_set_services_for_tests(const as_decoder_services* table) {
  // Null brings the real services back.
  services = table ? table : &product_services;
}

void as_decoder_set_codec_for_tests(uint32_t flag, const ALG_Fxns* table) {
  for (int i = 0; i < codec_row_count; ++i)
    if (codec_rows[i].flag == flag) test_tables[i] = table;
}

void as_decoder_set_playout_for_tests(const ALG_Fxns* table) {
  playout_test_table = table;
}

const as_decoder_report* as_decoder_report_for_tests(as_decoder* d) {
  return &d->report;
}
int32_t as_decoder_rate_for_tests(as_decoder* d) {
  return d->rate;
}
int32_t as_decoder_playout_offset_for_tests(as_decoder* d) {
  return d->playout_offset;
}
int32_t as_decoder_quality_for_tests(as_decoder* d) {
  return d->quality.load();
}
uint8_t as_decoder_noise_level_for_tests(as_decoder* d) {
  return d->noise_level;
}
uint32_t as_decoder_refusals_for_tests(as_decoder* d) {
  return d->refusals.load();
}
as_packet_buf* as_decoder_jitter_buffer_for_tests(as_decoder* d) {
  return d->jb;
}
alg_handle as_decoder_playout_for_tests(as_decoder* d) {
  return d->playout;
}

// Sets up what as_decoder_feed expects and as_decoder_run otherwise provides: an active parent, a
// fresh instance pointer and an active playout buffer.
void as_decoder_feed_for_tests(as_decoder* d, uint32_t time, int32_t skip) {
  ALG_activate(d->parent);
  d->parent_instance = reinterpret_cast<as_dec_alg_instance*>(ALG_get_real_handle(d->parent));
  activate_playout(d);
  as_decoder_feed(d, time, skip);
  deactivate_playout(d);
  ALG_deactivate(d->parent);
}
