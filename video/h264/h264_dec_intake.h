// video/h264/h264_dec_intake.h: NAL units out of a packet list (video/codec/vpacket_rx.h's
// h264_packet_list: per RTP packet a framing word L, 0xBE, 0xEF, the packet, padding to 4
// bytes; L = 0xFFFF ends the list). Single-NAL packets, STAP-A aggregates and FU-A fragments
// (RFC 6184) become whole units; emulation-prevention bytes and trailing zero bytes are
// removed, and a Corvane-form check value (the unit's last 4 bytes, little-endian, equal to
// h264_enc_nal_check_value of the bytes before them) is dropped. Then the bit reader of
// h264_dec_bits.h stands at the unit's first RBSP bit.
// Every entry is bounds-checked against the list; rejected input is logged and counted in
// context->intake_stats.
// Threads: the decoder instance's thread.
#pragma once
#include <cstdint>

#include "video/h264/h264_dec_context.h"

// Starts reading the packet list of `length` bytes at `start` (null or 0: no list).
void h264_dec_set_input(h264dec_context* context, const uint8_t* start, int32_t length);

// Takes the next NAL unit: 0 with context->nal filled and the reader at its first RBSP bit,
// 1 when the unit is empty, -1 when none could be taken (end of list, bad entry, failed
// reassembly; context->input.end_of_list tells the end apart).
[[nodiscard]] int h264_dec_next_nal(h264dec_context* context);

// What the access-unit decoder does with a NAL unit type: decode it, pass it over (reserved
// types 13 to 23 that a Baseline decoder ignores), or report error 1 (0 and 24 to 31).
enum class h264_nal_type_action : uint8_t { decode, ignore, error };
h264_nal_type_action h264_dec_nal_type_action(uint8_t nal_unit_type);
