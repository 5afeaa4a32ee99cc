// media/engine/as_decoder.h: the audio decoder object (kind 502). Received RTP packets go from
// its packet input into a network jitter buffer; each 10 ms run decides how far its playout
// point lies ahead of or behind the target delay, pulls at most one packet (skipping stale
// ones), decodes it with its codec (G.711 or G.722.1) into the playout buffer, which conceals
// losses and grows or shrinks the delay in quiet passages, reads one tick out of it, listens
// for DTMF keys and runs VAD/AGC over the tick, and offers it on its audio output. Codec and
// playout buffer are children of one parent instance (`as_dec_alg`) whose scratch block
// holds the packet and the decoded samples, so a run allocates nothing.
//
// Threads: create, destroy and the messages take "as_mutex"; the run and the output's
// get-tick come from as_thread with as_mutex held. The intake (the input's data callback)
// runs on the network threads; the jitter buffer serialises itself with its own mutex, and
// the run holds that mutex (as_packet_buf_lock) across its measurements and adjustments, but
// never across decoding. The jitter buffer's owner notices (quality events, SSRC changes)
// arrive on whichever thread caused them, so the quality score and the report's intake flag
// are atomics. The call-ups and the additional delay are process-wide.
// Ownership: the object is the creator's until its destroy returns 1; its algorithm
// instances, its jitter-buffer memory (from the audio heap) and its tick are its own.
#pragma once
#include <cstddef>
#include <cstdint>

#include "media/base/as_object.h"

struct as_decoder;
struct as_packet_buf;
struct as_packet_buf_create_params;
struct as_packet_buf_stats;
struct dtmf_detector;
struct dtmf_detector_hook;
struct dtmf_event;
struct vad_agc_state;
struct vad_agc_control_record;
struct tick_record;
struct ALG_Fxns;
using alg_handle = uint32_t;

constexpr uint32_t as_dec_scratch_bytes = 16384;
constexpr uint32_t as_dec_marker = 0xDEADBEEF;
constexpr int32_t as_dec_packet_area = 1800;
constexpr int32_t as_dec_output_area = 2048;  // bytes per channel
constexpr uint32_t as_dec_scratch_needed = as_dec_packet_area + 2 * as_dec_output_area;  // 5896
constexpr int32_t as_dec_max_chunks = 10;
constexpr int32_t as_dec_playout_delay_ms = 50;
constexpr uint32_t as_decoder_report_runs = 100;
constexpr int32_t as_decoder_dtmf_scratch = 4096;

// Message codes of as_decoder_message.
enum as_decoder_msg : int32_t {
  as_decoder_msg_reset = 1,        // not supported: logged
  as_decoder_msg_rtp_params = 2,   // 8 bytes for the jitter buffer's control
  as_decoder_msg_agc = 3,          // 8 bytes {mode, level}
  as_decoder_msg_dtmf = 4,         // 4 bytes: 1 mutes repeated keys
  as_decoder_msg_extra_delay = 9,  // 4 bytes: ms
  as_decoder_msg_codec = 10,       // 15 bytes for the codec's command 3
};

// Given to the statistics call-up every 100 runs; its sums then start again.
struct as_decoder_report {
  uint16_t runs;
  uint32_t payload_bytes;      // jitter-buffer statistics word 3, summed
  uint16_t packets_received;   // word 4
  uint16_t packets_discarded;  // word 5, plus packets the feed could not parse
  uint16_t packets_invalid;    // word 6
  uint16_t codec_decoded;      // codec statistics word 1, summed
  uint16_t codec_refused;      // codec statistics word 2
  uint16_t lead_in;            // codec statistics halfword 0 (last)
  uint32_t offset;             // jitter-buffer statistics word 1 (last)
  uint32_t jitter_ms;          // word 2 (last)
  uint32_t latency;            // averaged playout offset, in 8 kHz samples
  uint32_t feed_ms;            // audio written by the last feed
  uint16_t resyncs;
  uint32_t flags;  // bit 0: the jitter buffer flagged an intake since the last report
};

// What the AGC call-up receives.
struct as_agc_report {
  int32_t level;
  int32_t peak;
  int32_t floor;
  int32_t gain;
  int32_t probability;
};

using as_decoder_stats_fn = void (*)(int32_t id, const as_decoder_report* report);
using as_decoder_agc_fn = void (*)(int32_t id, const as_agc_report* report);
using as_decoder_codec_info_fn = void (*)(int32_t id, const int16_t info[4]);
using as_dtmf_fn = void (*)(int32_t id, const dtmf_event* event);

// The parent algorithm: a persistent instance and the 16384-byte scratch block.
extern const ALG_Fxns as_dec_alg;

// --- Lifetime ---

// Codec by flag 2, 1 or 8 (tested in that order); without one, or when the codec, the
// jitter-buffer memory or the playout buffer cannot be made, the object is broken (reported
// once by the run loop). Null when the object table is full (nothing stays allocated). A
// parent instance that cannot be made stops the process.
[[nodiscard]] as_decoder* as_decoder_create(int32_t id, uint32_t flags, int32_t rate);
[[nodiscard]] as_decoder* as_decoder_create_default(int32_t id, uint32_t flags);
// 1 when destroyed; 0 (logged at level 3, event 0x1010) while a port is connected.
[[nodiscard]] int as_decoder_destroy(as_decoder* decoder);

// --- Ports and settings ---

as_packet_port::input* as_decoder_get_input(as_decoder* decoder);
as_audio_port::output* as_decoder_get_output(as_decoder* decoder);
void as_decoder_message(as_decoder* decoder, int32_t code, const void* payload, int32_t length);
// The intake: one received packet (any thread).
void as_decoder_deliver(as_decoder* decoder, const uint8_t* packet, int32_t length);
void as_decoder_set_additional_delay(int32_t ms);
void as_set_decoder_stats_callback(as_decoder_stats_fn callback);
void as_set_decoder_agc_callback(as_decoder_agc_fn callback);
void as_set_decoder_codec_info_callback(as_decoder_codec_info_fn callback);
void as_set_dtmf_callback(as_dtmf_fn callback);

// --- Called by the jitter buffer, the packet heap and the console ---

// Scores one event: 1 +2; 2, 4, 5 -6; 3 -50; 6 -2; 7, 8, 9 -1; others 0.
void as_decoder_quality_event(as_decoder* decoder, int32_t code);
void as_decoder_ssrc_changed(as_decoder* decoder, uint32_t new_ssrc, uint32_t old_ssrc);
void as_packet_heap_report(as_decoder* decoder, int32_t packets, int32_t heap_empty);
// No history is kept: n zero entries, count 0 and the current quality.
void as_decoder_quality_history(as_decoder* decoder, int16_t* buffer, int32_t n, int32_t* count,
                                int32_t* quality);
int32_t as_decoder_history_empty(as_decoder* decoder);

as_object* as_decoder_object(as_decoder* decoder);

// --- Neighbours ---
// The jitter buffer, the DTMF detector and VAD/AGC are reached through this table; the
// codecs through one algorithm table per codec bit and the playout buffer through its own.
// All default to the product's modules; tests put fakes in their place.
struct as_decoder_services {
  int32_t (*jb_memreq)(const as_packet_buf_create_params* params, int32_t* bytes);
  as_packet_buf* (*jb_create)(const as_packet_buf_create_params* params, as_packet_buf* memory);
  void (*jb_destroy)(as_packet_buf* buffer);
  void (*jb_reset)(as_packet_buf* buffer);
  void (*jb_lock)(as_packet_buf* buffer);
  void (*jb_unlock)(as_packet_buf* buffer);
  int32_t (*jb_control)(as_packet_buf* buffer, const int32_t* words);
  void (*jb_add)(as_packet_buf* buffer, const uint8_t* packet, int32_t length, uint32_t arrival,
                 int32_t* status, int force);
  int32_t (*jb_extract)(as_packet_buf* buffer, uint8_t* out, int32_t out_size,
                        int32_t* out_length, int32_t skip);
  void (*jb_get_stats)(as_packet_buf* buffer, as_packet_buf_stats* stats, int clear);
  int32_t (*jb_take_status)(as_packet_buf* buffer);
  const char* (*jb_status_name)(int32_t status);
  int32_t (*jb_jitter_ms)(as_packet_buf* buffer);
  int32_t (*jb_packet_ms)(as_packet_buf* buffer);
  int32_t (*jb_ms_ahead)(as_packet_buf* buffer, int32_t start);
  int32_t (*jb_count_stale)(as_packet_buf* buffer);
  int32_t (*jb_count_pending)(as_packet_buf* buffer);
  int32_t (*jb_seq_span)(as_packet_buf* buffer);
  void (*jb_skip)(as_packet_buf* buffer, int32_t count);
  void (*jb_adjust_offset)(as_packet_buf* buffer, int32_t keep);
  void (*dtmf_init)(dtmf_detector* state, dtmf_detector_hook* hook);
  char (*dtmf_detect)(dtmf_detector* state, const tick_record* tick, void* scratch,
                      size_t scratch_bytes);
  int (*dtmf_debounce)(dtmf_detector* state, char tick_result, dtmf_event* event);
  void (*vad_init)(vad_agc_state* state);
  void (*vad_process)(vad_agc_state* state, int16_t* const* buffers, int32_t samples,
                      int32_t buffer_count, int32_t skip);
  int32_t (*vad_control)(vad_agc_state* state, const vad_agc_control_record* control);
};

// --- Tests only ---

// Null puts the product's table back.
void as_decoder_set_services_for_tests(const as_decoder_services* services);
// Replaces the codec table of codec bit 2, 1 or 8; null restores the product's.
void as_decoder_set_codec_for_tests(uint32_t flag, const ALG_Fxns* table);
void as_decoder_set_playout_for_tests(const ALG_Fxns* table);
const as_decoder_report* as_decoder_report_for_tests(as_decoder* decoder);
int32_t as_decoder_rate_for_tests(as_decoder* decoder);
int32_t as_decoder_playout_offset_for_tests(as_decoder* decoder);
int32_t as_decoder_quality_for_tests(as_decoder* decoder);
uint8_t as_decoder_noise_level_for_tests(as_decoder* decoder);
uint32_t as_decoder_refusals_for_tests(as_decoder* decoder);
as_packet_buf* as_decoder_jitter_buffer_for_tests(as_decoder* decoder);
alg_handle as_decoder_playout_for_tests(as_decoder* decoder);
// Runs one feed (the run's own step) with the buffers locked as the run would.
void as_decoder_feed_for_tests(as_decoder* decoder, uint32_t time, int32_t skip);
