// media/engine/vs_decoder.h: the video decoder object (kind 2). Its packet input takes RTP
// video packets into a video packet receiver (reached only through vpacket_rx_ops); each
// engine tick it pulls up to four composed frames, decodes them with a decoder algorithm
// (H.264 or H.263 behind ALG_Fxns), keeps a picture-quality estimate that it reports as
// events, asks the far end for repair pictures through the packet connection's back channel
// with an adaptive back-off, and reports a vs_decoder_report to the application. Its frame
// output offers the last decoded picture, cropped to a zoom rectangle that glides toward
// its target and optionally post-filtered or upscaled.
//
// Threads: the packet intake (vs_decoder_packet_rx) runs on network threads and touches the
// receiver only under "packet_rx_mutex"; its two counters are atomic. The run, messages,
// create and destroy hold "vsm"; under it, create and destroy take the algorithm host's pool
// locks and "packet_rx_mutex" one after the other, never nested (the run nests
// pools -> packet_rx_mutex). The frame buffer frames are composed into is static and shared by all
// decoders: runs are serialised by vsm. Ownership: the object is the creator's until
// vs_decoder_destroy returns 1; the algorithm, the receiver memory and the enhanced picture are the
// object's.
#pragma once
#include <cstdint>

#include "media/engine/vstream_port.h"

struct ALG_Fxns;
struct surface;
struct vpacket_rx_ops;
struct vs_decoder;  // defined in vs_decoder_internal.h
struct vs_object;

// The statistics since the last report, handed to the decoder statistics call-up. Naturally
// aligned: `dropped` sits at byte 10.
struct vs_decoder_report {
  uint16_t runs;
  uint32_t bytes;  // payload bytes accepted by the packet input
  uint16_t packets;
  uint16_t dropped;  // the receiver's dropped packets
  uint16_t decoded;  // decode calls
  uint16_t errors;   // decode calls that returned an error
  int32_t mean_offset;
  int32_t jitter;
  uint32_t last_sequence;
  uint32_t ssrc;
  uint32_t last_timestamp;
  uint32_t width;  // the shown picture (enhanced when enhancement is active)
  uint32_t height;
  uint32_t aspect;  // 16.16; vs_decoder_no_aspect when no picture came
  uint32_t flags;   // receiver status and picture events
  uint32_t payload_type;
  uint32_t delay;          // ms
  uint32_t decoded_width;  // before the enhancement adjustment
  uint32_t decoded_height;
  uint32_t decoded_aspect;
};
static_assert(__builtin_offsetof(vs_decoder_report, dropped) == 10);

constexpr uint32_t vs_decoder_no_aspect = 53620;
constexpr uint16_t vs_decoder_report_period_runs = 120;

// Codec flags of vs_decoder_create, tested in the order 1, 0x200, 0x100.
enum vs_decoder_flag : uint32_t {
  vs_decoder_h263 = 0x1,
  vs_decoder_h263_b = 0x200,
  vs_decoder_h264 = 0x100,
  vs_decoder_prefix = 0x800,  // every packet starts with a 4-byte big-endian prefix word
  vs_decoder_h263_any = 0x203,
};
// A prefix word without this bit is not a packet of ours.
constexpr uint32_t vs_decoder_prefix_base = 0x10000;

// Codes of vs_decoder_message (payload lengths in bytes).
enum vs_decoder_msg : int32_t {
  vs_decoder_msg_option_on = 1,   // command 5 with 1
  vs_decoder_msg_option_off = 2,  // command 5 with 0
  vs_decoder_msg_reset = 3,
  vs_decoder_msg_pause = 4,
  vs_decoder_msg_resume = 5,
  vs_decoder_msg_skip = 6,           // at least 4: the skip option word
  vs_decoder_msg_snapshot = 7,       // at least 16
  vs_decoder_msg_crop = 8,           // at least 16: x, y, width, height in 16.16 fractions
  vs_decoder_msg_receiver_noop = 9,  // at least 4
  vs_decoder_msg_hold = 11,
  vs_decoder_msg_min_delay = 13,    // at least 4
  vs_decoder_msg_codec_value = 14,  // exactly 4: command 17
  vs_decoder_msg_enhance = 15,      // exactly 4
};

// Events the object raises through vs_report_error (value 0).
enum vs_decoder_event : int32_t {
  vs_decoder_event_good = 0x4001,
  vs_decoder_event_degraded = 0x4002,
  vs_decoder_event_connected = 0x4010,
  vs_decoder_event_picture_bit7 = 0x4012,
};

// --- Lifetime ---

// Null when the object's memory is not available. Flags without a codec bit end the process
// ("Bad flags <flags> in vs_decoder_create"). No algorithm, no receiver table or no receiver
// memory gives a broken object: the run loop reports it once and never runs it.
[[nodiscard]] vs_decoder* vs_decoder_create(int32_t id, int32_t width, int32_t height,
                                            uint32_t flags);
// 1 when destroyed; 0, changing nothing, while the frame output has consumers or the packet
// input is connected.
[[nodiscard]] int vs_decoder_destroy(vs_decoder* decoder);

// --- Ports ---

vs_packet_port::input* vs_decoder_get_input(vs_decoder* decoder);
vs_frame_port::output* vs_decoder_get_output(vs_decoder* decoder);
vs_object* vs_decoder_object(vs_decoder* decoder);

// --- Settings ---

void vs_decoder_message(vs_decoder* decoder, int32_t code, const void* payload, int32_t length);
void vs_decoder_set_option(vs_decoder* decoder, uint8_t value);
// 0: adaptive; else at least `ms` milliseconds.
void vs_decoder_set_min_delay(vs_decoder* decoder, int32_t ms);
void vs_decoder_set_fixed_delay(vs_decoder* decoder, int on, int32_t value);

// --- Entry points the ports call ---

// The packet input's data call-up (the two words are unused).
void vs_decoder_packet_rx(void* owner, const uint8_t* packet, int32_t length, uint32_t word1,
                          uint32_t word2);
// The frame output's get-picture call-up.
bool vs_decoder_get_frame(void* owner, surface** picture);

// --- Pieces of the run, exposed for tests ---

// Adds `delta` to the quality (limited to -50..20) and moves the quality state.
void vs_decoder_update_quality(vs_decoder* decoder, int32_t delta);
// After each repair request: every 8 requests, doubles or halves the back-off.
void vs_decoder_adapt_backoff(vs_decoder* decoder);

// --- Console ---

// The "dbgpacket" switch: receiver events are logged while it is set.
bool vs_decoder_debug_enabled();

// --- Seams (tests replace them; null restores the product's) ---

// The enhancement filters: 1 when the destination was written, 0 when refused.
struct vs_decoder_enhance_ops {
  int32_t (*set_threshold)(int32_t index);
  int (*postprocess_apply)(const surface* source, surface* destination, int32_t threshold);
  int (*upscale_dispatch)(const surface* source, surface* destination);
};

// The algorithm table of one codec flag (1, 0x200 or 0x100).
void vs_decoder_set_codec_for_tests(uint32_t flag, const ALG_Fxns* table);
// The receiver table used by objects created afterwards.
void vs_decoder_set_receiver_for_tests(const vpacket_rx_ops* ops);
void vs_decoder_set_enhance_for_tests(const vs_decoder_enhance_ops* ops);
void vs_decoder_set_debug_for_tests(bool on);

// --- Tests only: state ---

struct vs_decoder_state {
  int32_t quality;
  int32_t quality_state;
  int32_t repair_need;
  int32_t hold_off;
  int32_t back_off;
  int32_t requests;
  int32_t intra_pictures;
  int32_t bit_rate;
  int32_t macroblock_rate;
  int32_t crop[4];
  int32_t crop_target[4];
  uint8_t picture_valid;
  uint8_t output_ready;
  uint32_t bytes;  // intake counters since the last report
  uint32_t packets;
  int32_t aspect_scale;
  surface* enhanced;
};
vs_decoder_state vs_decoder_state_for_tests(vs_decoder* decoder);
// Sets the report figures the back-off floor is derived from.
void vs_decoder_set_rates_for_tests(vs_decoder* decoder, int32_t bit_rate, int32_t macroblock_rate);
