// video/codec/rtp_video.h: tests on received RTP video packets: where the coded bits begin,
// the start and end bit counts of the H.261 and H.263 (RFC 2190) payload headers, the intra,
// frame-start and key-frame tests, the group number of an H.263 start code, and the
// classification of an H.264 payload by which the packet receiver finds frame boundaries.
// Every test takes the packet's length and reads the payload header behind the RTP header
// (CSRCs and extension included), never past the length: a packet too short for a test
// answers "no start code" (-1 or false).
// Threads: any thread; no state.
#pragma once
#include <cstddef>
#include <cstdint>

// How an RTP video payload is framed. Single bits, so kinds can be tested with masks.
enum video_payload_kind : int32_t {
  video_payload_h261 = 1,        // RFC 2032: 4-byte payload header, PT 31
  video_payload_h263 = 2,        // RFC 2190: 4 bytes (mode A) or 8 (F set), PT 34
  video_payload_h263_2429 = 4,   // RFC 2429/4629: 2-byte payload header, any PT
  video_payload_four_byte = 8,   // a 4-byte payload header, PT 26
  video_payload_four_byte_127 = 64,  // a 4-byte payload header, PT 127
  video_payload_h264 = 512,      // RFC 3984/6184: no payload header, any PT
};

// Payload types the video side writes or tests.
constexpr int32_t rtp_pt_h261 = 31;
constexpr int32_t rtp_pt_h263 = 34;
constexpr int32_t rtp_pt_jpeg = 26;
constexpr int32_t rtp_pt_kind64 = 127;

// Offset of the coded bits: rtp_header_length plus the kind's payload header (8 for kind 2
// with F set, 4 for kind 2 with F clear and kinds 1, 8, 64, 2 for kind 4, else 0). A kind-2
// packet that ends before its payload header counts 4.
size_t rtp_payload_start(const uint8_t* packet, size_t length, int32_t kind);
// SBIT and EBIT of kinds 1 and 2; 0 for other kinds and for a packet without payload header.
int rtp_payload_sbit(const uint8_t* packet, size_t length, int32_t kind);
int rtp_payload_ebit(const uint8_t* packet, size_t length, int32_t kind);

// PT 26: true; PT 34: the I bit is 0 (second payload-header byte, bit 4, in mode A; fifth
// byte, bit 7, with F set); every other PT, and a packet too short for the bit: false.
bool rtp_packet_is_intra(const uint8_t* packet, size_t length);
// PT 26 and 31: true; PT 34: h263_packet_start_gob is 0; any other PT prints
// "Packet frame start : Unknown payload type\n" and answers true.
bool rtp_packet_frame_start(const uint8_t* packet, size_t length, int32_t kind);
// PT 26 and 31: true; PT 34: frame start of an intra packet; any other PT prints
// "Packet keyframe start : Unknown payload type\n" and answers true.
bool rtp_packet_keyframe_start(const uint8_t* packet, size_t length, int32_t kind);
// Group number of the start code at the start of a mode-A payload (0: picture start code), or
// -1: F set, a packet too short, or no start code ("h263_packet_start_gob : no start code!\n"
// for 16 leading bits that are not all zero).
int h263_packet_start_gob(const uint8_t* packet, size_t length, int32_t kind);

// H.264 payload classes below 0; a slice gives its frame_num (0 or more).
constexpr int h264_class_short = -3;       // too short, or a field runs past the payload
constexpr int h264_class_parameter = -2;   // SPS, PPS, SEI, access unit delimiter
constexpr int h264_class_other = -1;
constexpr int h264_class_aggregate = -10;  // STAP-A, FU-A, FU-B: frame boundary unknown
// The caller's log2 of the maximum frame number starts here.
constexpr int32_t h264_log2_max_frame_num_default = 8;

// Classifies an H.264 payload (RFC 6184, no payload header): a coded slice (types 1, 5) of at
// least 16 bytes gives frame_num, read with `*log2_max_frame_num` bits behind
// first_mb_in_slice, slice_type and pic_parameter_set_id; an SPS (type 7, profiles without
// the chroma fields) stores log2_max_frame_num_minus4 (clamped to 0..12) + 4 and gives -2.
int h264_payload_parse(const uint8_t* payload, size_t length, int32_t* log2_max_frame_num);
