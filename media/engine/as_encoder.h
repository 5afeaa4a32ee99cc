// media/engine/as_encoder.h: the audio encoder object (kind 501). Each run it takes one 10 ms
// tick from its audio input (or a silent tick), lets queued in-band DTMF tones replace it,
// codes it with its codec (G.711 through the rate converter, or G.722.1) and hands the frame
// to the RTP packetiser, whose finished packets go out through the packet output (to the
// transmitter). All three algorithms are children of one parent instance (`as_enc_alg`),
// whose scratch block holds the coded frame, so a run allocates nothing. A raw mode (codec
// flag 0x10000000, unused by the client) sends the samples themselves, 8-bit or 16-bit,
// behind a 12-byte header, without codec or packetiser.
//
// Threads: create, destroy, the messages and the setters take "as_mutex"; the run comes from
// as_thread with as_mutex held; the packet output's consumer is called there. The two
// call-ups are process-wide and set before the engine runs encoders.
// Lock order: as_mutex -> algorithm host pools -> "audio dtmf queue".
// Ownership: the object is the creator's until its destroy returns 1; its algorithm
// instances and its raw packet buffer are its own.
#pragma once
#include <cstdint>

#include "media/base/as_object.h"

struct as_encoder;
struct as_packetiser_params;
struct dtmf_queue;
struct tick_record;
struct ALG_Fxns;
using alg_handle = uint32_t;

// Codec flags of the object beyond the codec bits of as_codec_commands.h.
constexpr uint32_t as_encoder_flag_raw = 0x10000000;
constexpr uint32_t as_encoder_flag_step_201 = 0x1000000;  // packetiser timestamp step 0x201
constexpr uint32_t as_encoder_flag_step_400 = 0x40000;    // packetiser timestamp step 0x400
// Raw mode sends 16-bit samples at this rate, 8-bit ones at any other.
constexpr int32_t as_encoder_raw_16bit_rate = 256000;

constexpr int32_t as_encoder_default_packet_ms = 20;
constexpr int32_t as_encoder_frame_capacity = 1700;  // bytes a codec may write per tick
constexpr uint32_t as_enc_scratch_bytes = 10240;
constexpr uint32_t as_enc_marker = 0xDEADBEEF;
constexpr uint32_t as_encoder_report_runs = 100;
constexpr uint16_t as_encoder_final_report = 0xFFFF;
// Raw packets: the 12-byte header, then 160 bytes (8-bit) or 320 (16-bit).
constexpr int32_t as_encoder_raw_header_bytes = 12;
constexpr int32_t as_encoder_raw_headroom = 128;

// Codes of as_encoder_message.
enum as_codec_msg : int32_t {
  as_codec_msg_reset = 1,       // not supported: logged
  as_codec_msg_rtp_params = 2,  // exactly 32 bytes (as_packetiser_rtp_params)
  as_codec_msg_ignored_7 = 7,   // these three are accepted and ignored
  as_codec_msg_ignored_11 = 11,
  as_codec_msg_ignored_13 = 13,
};

// Given to the statistics call-up every 100 runs, then zeroed.
struct as_encoder_report {
  uint16_t runs;  // since the last report; 0xFFFF in the final report of a destroy
  uint32_t bytes_sent;
  uint16_t packets_sent;
  uint16_t frames;          // sum of the codec's frame counts
  uint16_t frames_dropped;  // sum of the codec's dropped-frame counts
  uint16_t spare;
  uint32_t sequence;   // the last packet's, as the packetiser reported it
  uint32_t timestamp;  // the same
};

// The keys still queued after the tick that finished one.
struct as_dtmf_done {
  int32_t pending;
};

using as_encoder_stats_fn = void (*)(int32_t id, const as_encoder_report* report);
using as_dtmf_done_fn = void (*)(int32_t id, const as_dtmf_done* done);

// The parent algorithm: a persistent instance and the 10240-byte scratch block.
struct as_enc_alg_instance;
extern const ALG_Fxns as_enc_alg;

// The bit rate of `flags` for a caller's `rate`: 0x8000 12000, 0x4000 16000, 0x10 24000,
// 0x800 48000, 0x40 5300 (later wins); with any of 0x30000 also 0x100000 64000, 0x200000
// 128000, 0x400000 160000, 0x800000 192000; a rate still 0 becomes 32000 with flag 8, 6300
// with 0x20, 64000 with 0x10000 (later wins). The decoder object follows the same rule.
int32_t as_codec_bit_rate(uint32_t flags, int32_t rate);

// --- Lifetime ---

// Packet time 0 gives 20 ms. Without a codec bit (2, 1 or 8, tested in that order) the
// object is broken (level 3 line, event 0x1080); a packetiser that cannot be made also
// leaves it broken. Null when the object table is full (nothing stays allocated). A parent
// instance that cannot be made stops the process.
[[nodiscard]] as_encoder* as_encoder_create(int32_t id, int32_t packet_ms, uint32_t flags,
                                            int32_t rate);
[[nodiscard]] as_encoder* as_encoder_create_norate(int32_t id, int32_t packet_ms, uint32_t flags);
// 1 when destroyed, after the final report; 0 (logged at level 3, event 0x1010) while a port
// is connected.
[[nodiscard]] int as_encoder_destroy(as_encoder* encoder);

// --- Ports and settings ---

as_audio_port::input* as_encoder_get_input(as_encoder* encoder);
as_packet_port::output* as_encoder_get_output(as_encoder* encoder);
// 1 'reset' (not supported), 2 the packetiser's RTP parameters (exactly 32 bytes; word 2 = 1
// also sets the raw header's SSRC to word 3), 7, 11 and 13 ignored, others logged.
void as_encoder_message(as_encoder* encoder, int32_t code, const void* payload, int32_t length);
// Packet times are held to 0..255 ms (0 here sends every frame at once).
void as_encoder_set_packet_ms(as_encoder* encoder, int32_t packet_ms);
// Queues one in-band key (not in raw mode); the tone and gap in ms.
void as_encoder_send_dtmf(as_encoder* encoder, char key, int32_t tone_ms, int32_t gap_ms);
void as_set_encoder_stats_callback(as_encoder_stats_fn callback);
void as_set_dtmf_done_callback(as_dtmf_done_fn callback);

// The packetiser's send function: the packet goes to the connected input's data callback as
// (its user value, packet, length, figure).
void as_encoder_send_packet(void* encoder, uint8_t* packet, int32_t length, int32_t figure);

as_object* as_encoder_object(as_encoder* encoder);

// --- Neighbours ---
// The packetiser, the silence source and the DTMF queue are reached through this table; the
// codecs through one algorithm table per codec bit. Both default to the product's modules;
// tests put fakes in their place.
struct as_encoder_services {
  alg_handle (*packetiser_create)(as_packetiser_params* params, alg_handle parent);
  // A free tick, mapped and silent, or null.
  tick_record* (*silence_tick)(int32_t handle);
  void (*dtmf_init)(dtmf_queue* queue, as_object* encoder);
  bool (*dtmf_add)(dtmf_queue* queue, char key, int32_t tone_ms, int32_t gap_ms);
  int32_t (*dtmf_count)(dtmf_queue* queue);
  // Writes a tone into the mapped tick; the keys still queued.
  int32_t (*dtmf_generate)(dtmf_queue* queue, tick_record** tick);
};

// --- Tests only ---

// Null puts the product's table back.
void as_encoder_set_services_for_tests(const as_encoder_services* services);
// Replaces the codec table of codec bit 2, 1 or 8; null restores the product's.
void as_encoder_set_codec_for_tests(uint32_t flag, const ALG_Fxns* table);
const as_encoder_report* as_encoder_report_for_tests(as_encoder* encoder);
int32_t as_encoder_rate_for_tests(as_encoder* encoder);
alg_handle as_encoder_packetiser_for_tests(as_encoder* encoder);
