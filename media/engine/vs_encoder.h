// media/engine/vs_encoder.h: the video encoder object (kind 1). Each engine tick it takes the
// picture of its frame input, codes it with an encoder algorithm (H.264 or H.263, behind
// ALG_Fxns), and hands every RTP packet the algorithm makes to the packet input connected to
// its output, with a send time from its own pacing model. It honours key-picture requests
// from the far end (the packet connection's back channel) and from the application, answers
// the misc messages below, and every 150 runs reports its figures to the application's
// encoder statistics call-up (vs_set_encoder_stats_callback).
//
// Threads: every entry point and the run take "vsm"; the back channel may come from any
// thread that drives the consumer. Packets reach the consumer on the engine thread inside
// the algorithm's packetise (or encode) command, with vsm and the algorithm host's pool
// locks held (vstream.h). The packet buffer is one static buffer shared by all encoders,
// which is safe because runs are serialised under vsm.
// Ownership: the object is the creator's until vs_encoder_destroy returns 1; the algorithm
// instance is the object's.
#pragma once
#include <cstddef>
#include <cstdint>

#include "media/engine/vstream_port.h"
#include "video/codec/rate_control.h"

struct ALG_Fxns;
struct vs_encoder;  // defined in vs_encoder_internal.h
struct vs_object;

// The statistics since the last report, handed to the encoder statistics call-up.
struct vs_encoder_report {
  uint16_t runs;  // since the last report; vs_encoder_final_report_runs in the final one
  uint32_t bytes_delivered;
  uint16_t packets_delivered;
  uint16_t pictures_coded;  // pictures that gave packets
  uint16_t pictures_empty;  // pictures that gave none
  uint16_t errors;          // encode and packetisation errors
};
constexpr uint16_t vs_encoder_final_report_runs = 0xFFFF;
// The line an application prints for a report: "vs encoder rprt 0x%08X: runs time bytes
// delivered(packets delivered)", with `time_ms` (the application's own clock) as the second
// number, into `out` (cut to `size`); the line's length.
int32_t vs_encoder_trace_line(char* out, size_t size, int32_t id, uint32_t time_ms,
                              const vs_encoder_report* report);
constexpr uint32_t vs_encoder_report_period_runs = 150;

// Codec flags of vs_encoder_create: one codec bit (tested in the order 1, 0x200, 0x400,
// 0x100; the first set wins), plus the options.
enum vs_encoder_flag : uint32_t {
  vs_encoder_h263 = 0x1,      // RFC 2190 packets
  vs_encoder_h263_b = 0x200,  // RFC 2429 packets, two reference slots
  vs_encoder_h263_c = 0x400,  // RFC 2429 packets
  vs_encoder_h264 = 0x100,
  vs_encoder_prefix = 0x800,       // a 4-byte prefix word before every packet
  vs_encoder_rtp_checked = 0x303,  // any of these: every packet must start with 0x80
};

// The misc messages of vs_encoder_message (payload lengths in bytes).
enum vs_encoder_msg : int32_t {
  vs_encoder_msg_keyframe = 1,        // no payload: as vs_encoder_insert_keyframe
  vs_encoder_msg_suspend = 2,         // every picture a forced skip until resume
  vs_encoder_msg_resume = 3,          // the run after it is still suspended
  vs_encoder_msg_reset = 4,           // algorithm command 1
  vs_encoder_msg_packet_size = 5,     // 4 bytes: the largest packet, within 300..1780
  vs_encoder_msg_rtp_params = 6,      // 32 bytes: passed unchanged as command 14
  vs_encoder_msg_tunables = 7,        // 20 bytes: five rate-control tunables, 0 keeps one
  vs_encoder_msg_refresh = 8,         // at least 4 bytes: command 15 {word 0, 10, 0}
  vs_encoder_msg_final_report = 9,    // suspends and reports with runs 0xFFFF
  vs_encoder_msg_periodic = 10,       // at least 4 bytes: the periodic option bits
  vs_encoder_msg_refresh_timer = 11,  // at least 16 bytes: interval, key flag, prefix base
  vs_encoder_msg_snapshot = 12,       // at least 16 bytes: target, width, height, argument
  vs_encoder_msg_codec_value = 15,    // 4 bytes: command 17
};

// The request flags OR-ed into every picture's frame options.
constexpr uint32_t vs_encoder_request_key = 0x1;
constexpr uint32_t vs_encoder_request_resume = 0x4;
constexpr uint32_t vs_encoder_request_refresh = 0x40;

// --- Lifetime ---

// Null when the object's memory is not available. A flag word without a codec bit ends the
// process ("Bad video codec flags <flags>"). An algorithm that cannot be created (or a codec
// without a table) gives a broken object: the run loop reports it once and never runs it,
// and the rate, annex and message calls change nothing.
[[nodiscard]] vs_encoder* vs_encoder_create(int32_t id, int32_t width, int32_t height,
                                            uint32_t flags);
// 1 when destroyed; 0, changing nothing, while the frame input, the reconstruction output or
// either packet output is connected.
[[nodiscard]] int vs_encoder_destroy(vs_encoder* encoder);

// --- Ports ---

vs_frame_port::input* vs_encoder_get_input(vs_encoder* encoder);
vs_packet_port::output* vs_encoder_get_output(vs_encoder* encoder);  // packet output 1
// Output 1 for n = 0, else output 2.
vs_packet_port::output* vs_encoder_get_packet_output(vs_encoder* encoder, int n);
// The last reconstructed picture, when the algorithm gave one.
vs_frame_port::output* vs_encoder_get_recon_output(vs_encoder* encoder);
vs_object* vs_encoder_object(vs_encoder* encoder);

// --- Settings ---

// Rate in bit/s, minimum picture interval in ticks, quality ceiling; both picture-interval
// bounds (in 1/128 intervals) are mpi x 128 unless given.
void vs_encoder_set_rate(vs_encoder* encoder, int32_t rate, int32_t mpi, int32_t qmax);
void vs_encoder_set_rate_ex(vs_encoder* encoder, int32_t rate, int32_t mpi, int32_t qmax,
                            int32_t lower);
void vs_encoder_set_rate_full(vs_encoder* encoder, int32_t rate, int32_t mpi, int32_t qmax,
                              int32_t lower, int32_t upper);
// The rate-control record a rate setting sends to the algorithm (start quantiser 12, a
// six-frame buffer); the codec benchmarks drive our encoders with it as a call does.
rc_params vs_encoder_rate_params(int32_t rate, int32_t mpi, int32_t qmax, int32_t lower,
                                 int32_t upper);
void vs_encoder_set_annexes(vs_encoder* encoder, uint32_t value);
// An application request: honoured only when more than 2 runs have passed since the last key
// picture; counted in the pacing window either way.
void vs_encoder_insert_keyframe(vs_encoder* encoder);
void vs_encoder_message(vs_encoder* encoder, int32_t code, const void* payload, int32_t length);
// The back channel of both packet outputs: a far-end request, always honoured. The value is
// the consumer's and not used.
void vs_encoder_fast_update(void* owner, uint32_t value);

// Splits `size` into two halves: zeroes `count` entries of both tables, sets second[0] =
// value, starts = {0, size / 2}, sizes = {size / 2, size / 2}; returns 2 (0 for a count
// below 2). Nothing calls it in the client.
int vs_encoder_split_halves(uint32_t ignored, uint32_t value, uint32_t size, int32_t count,
                            uint32_t* first, uint32_t* starts, uint32_t* second, uint32_t* sizes);

// --- Pacing ---
// The send-time model: a bucket of bits drained at the pacing rate every run; a packet waits
// while the bucket is above 5600 bits. The pacing rate falls by a quarter (not below the base
// rate) in a 60-run window with a key-picture request and rises by 1/128 (to at most four
// times the base rate and 8 Mbit/s) after two quiet windows that used the rate.

struct vs_encoder_pacing {
  uint32_t frames;        // runs in the window
  uint32_t history;       // bit 0: the last window had a key-picture request
  uint32_t key_requests;  // in the window
  int64_t rate;           // bit/s
  int64_t base_rate;      // bit/s, the last rate setting
  int64_t bucket;         // bits
  int64_t bits_sent;      // in the window
  int64_t bucket_cap;     // bits
  uint32_t last_send_ms;
};
constexpr uint32_t vs_encoder_pacing_window_runs = 60;

// The send time in ms of a packet of `length` bytes made at `now_ms`; never earlier than the
// last one (compared as wrapping times).
uint32_t vs_encoder_pace(vs_encoder_pacing* pacing, uint32_t now_ms, int32_t length);
// Once per run: drains the bucket; every 60 runs adapts the rate and starts a new window.
void vs_encoder_rate_update(vs_encoder_pacing* pacing);

// --- Console ---

// The "dbgenc" switch: while set, the object prints its log lines on the console.
bool vs_encoder_debug_enabled();

// --- Tests only ---

// Replaces the algorithm table of one codec flag (1, 0x200, 0x400 or 0x100); null restores
// the product's table.
void vs_encoder_set_codec_for_tests(uint32_t flag, const ALG_Fxns* table);
void vs_encoder_set_debug_for_tests(bool on);
// The object's pacing record and statistics since the last report.
vs_encoder_pacing* vs_encoder_pacing_for_tests(vs_encoder* encoder);
const vs_encoder_report* vs_encoder_report_for_tests(vs_encoder* encoder);
uint32_t vs_encoder_request_flags_for_tests(vs_encoder* encoder);
