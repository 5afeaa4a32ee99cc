// video/codec/rtp_video.cpp: payload tests on received RTP video packets.
#include "video/codec/rtp_video.h"

#include <cstdio>

#include "video/codec/rtp_header.h"

namespace {

uint32_t read32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         bytes[3];
}

// The payload header's first byte, or -1 when the packet ends before it.
int payload_header_byte(const uint8_t* packet, size_t length, size_t index) {
  const size_t at = rtp_header_length(packet, length) + index;
  return at < length ? packet[at] : -1;
}

// Most significant bit first over a bounded payload. Reads past the end return zeros and set
// `overrun`; the parse checks it once at the end.
struct bit_reader {
  const uint8_t* bytes;
  size_t bit_count;
  size_t position;
  bool overrun;

  uint32_t bit() {
    if (position >= bit_count) {
      overrun = true;
      return 0;
    }
    const uint32_t value = (bytes[position >> 3] >> (7 - (position & 7))) & 1;
    ++position;
    return value;
  }
  uint32_t bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 1 | bit();
    return value;
  }
  // ue(v): k zero bits, a one, k bits; value 2^k - 1 + those bits. More than 31 leading zeros
  // cannot be a valid field of these headers and count as an overrun.
  uint32_t exp_golomb() {
    int zeros = 0;
    while (!overrun && bit() == 0) {
      if (++zeros > 31) overrun = true;
    }
    if (overrun) return 0;
    return (uint32_t{1} << zeros) - 1 + bits(zeros);
  }
};

constexpr size_t h264_slice_bytes_min = 16;
constexpr int h264_log2_max_frame_num_minus4_max = 12;

enum h264_nal_type : int {
  h264_nal_slice = 1,
  h264_nal_idr = 5,
  h264_nal_sei = 6,
  h264_nal_sps = 7,
  h264_nal_pps = 8,
  h264_nal_aud = 9,
  h264_nal_stap_a = 24,
  h264_nal_fu_a = 28,
  h264_nal_fu_b = 29,
};

// The group number behind a start code: the lower 16 bits of the shifted first word, then
// the next two payload bytes, normalised so that the start code's one bit is bit 31.
int start_code_group(uint32_t shifted, uint32_t more) {
  uint32_t word = (shifted & 0xffff) << 16 | more;
  if (word == 0) return -1;  // no one bit at all: no start code
  while (!(word & 0x80000000u)) word <<= 1;
  return static_cast<int>((word >> 26) & 31);
}

}  // namespace

size_t rtp_payload_start(const uint8_t* packet, size_t length, int32_t kind) {
  const size_t header = rtp_header_length(packet, length);
  switch (kind) {
    case video_payload_h263: {
      const int first = payload_header_byte(packet, length, 0);
      return header + (first >= 0 && (first & 0x80) ? 8 : 4);
    }
    case video_payload_h261:
    case video_payload_four_byte:
    case video_payload_four_byte_127:
      return header + 4;
    case video_payload_h263_2429:
      return header + 2;
    default:
      return header;
  }
}

int rtp_payload_sbit(const uint8_t* packet, size_t length, int32_t kind) {
  const int first = payload_header_byte(packet, length, 0);
  if (first < 0) return 0;
  if (kind == video_payload_h261) return (first >> 5) & 7;
  if (kind == video_payload_h263) return (first >> 3) & 7;
  return 0;
}

int rtp_payload_ebit(const uint8_t* packet, size_t length, int32_t kind) {
  const int first = payload_header_byte(packet, length, 0);
  if (first < 0) return 0;
  if (kind == video_payload_h261) return (first >> 2) & 7;
  if (kind == video_payload_h263) return first & 7;
  return 0;
}

bool rtp_packet_is_intra(const uint8_t* packet, size_t length) {
  if (length < rtp_fixed_header_bytes) return false;
  const int32_t type = rtp_packet_payload_type(packet);
  if (type == rtp_pt_jpeg) return true;
  if (type != rtp_pt_h263) return false;
  const int first = payload_header_byte(packet, length, 0);
  if (first < 0) return false;
  const int carrier = payload_header_byte(packet, length, (first & 0x80) ? 4 : 1);
  if (carrier < 0) return false;
  return ((first & 0x80) ? carrier & 0x80 : carrier & 0x10) == 0;
}

int h263_packet_start_gob(const uint8_t* packet, size_t length, int32_t kind) {
  const int first = payload_header_byte(packet, length, 0);
  if (first < 0 || (first & 0x80)) return -1;
  const size_t payload = rtp_header_length(packet, length) + 4;
  if (length < payload + 4) return -1;
  const uint32_t shifted = read32(packet + payload) << rtp_payload_sbit(packet, length, kind);
  if (shifted & 0xffff0000u) {
    std::fputs("h263_packet_start_gob : no start code!\n", stdout);
    return -1;
  }
  // The two bytes behind the first word matter only for a start code pushed down by the
  // start bits; a packet that ends before them reads them as zeros.
  uint32_t more = 0;
  for (size_t i = 0; i < 2; ++i)
    more = more << 8 | (payload + 4 + i < length ? packet[payload + 4 + i] : 0);
  return start_code_group(shifted, more);
}

namespace {

// PT 26 and 31 answer true, PT 34 the H.263 test, any other PT prints `unknown` and answers
// true; a packet shorter than its fixed header answers false.
template <typename H263Test>
bool by_payload_type(const uint8_t* packet, size_t length, H263Test h263_test, const char* unknown) {
  if (length < rtp_fixed_header_bytes) return false;
  switch (rtp_packet_payload_type(packet)) {
    case rtp_pt_jpeg:
    case rtp_pt_h261:
      return true;
    case rtp_pt_h263:
      return h263_test();
    default:
      std::fputs(unknown, stdout);
      return true;
  }
}

}  // namespace

bool rtp_packet_frame_start(const uint8_t* packet, size_t length, int32_t kind) {
  return by_payload_type(
      packet, length, [&] { return h263_packet_start_gob(packet, length, kind) == 0; },
      "Packet frame start : Unknown payload type\n");
}

bool rtp_packet_keyframe_start(const uint8_t* packet, size_t length, int32_t kind) {
  return by_payload_type(
      packet, length,
      [&] {
        return rtp_packet_is_intra(packet, length) && rtp_packet_frame_start(packet, length, kind);
      },
      "Packet keyframe start : Unknown payload type\n");
}

int h264_payload_parse(const uint8_t* payload, size_t length, int32_t* log2_max_frame_num) {
  if (!payload || length == 0) return h264_class_short;
  bit_reader reader{payload, 8 * length, 8, false};
  switch (payload[0] & 31) {
    case h264_nal_slice:
    case h264_nal_idr: {
      if (length < h264_slice_bytes_min) return h264_class_short;
      reader.exp_golomb();  // first_mb_in_slice
      reader.exp_golomb();  // slice_type
      reader.exp_golomb();  // pic_parameter_set_id
      const int32_t bits = log2_max_frame_num ? *log2_max_frame_num : h264_log2_max_frame_num_default;
      const uint32_t frame_num = reader.bits(bits < 0 ? 0 : bits > 16 ? 16 : bits);
      return reader.overrun ? h264_class_short : static_cast<int>(frame_num);
    }
    case h264_nal_sps: {
      reader.position = 32;  // NAL header, profile_idc, constraint flags, level_idc
      reader.exp_golomb();   // seq_parameter_set_id
      const uint32_t minus4 = reader.exp_golomb();  // log2_max_frame_num_minus4
      if (reader.overrun) return h264_class_short;
      const int32_t clamped = minus4 > h264_log2_max_frame_num_minus4_max
                                  ? h264_log2_max_frame_num_minus4_max
                                  : static_cast<int32_t>(minus4);
      if (log2_max_frame_num) *log2_max_frame_num = clamped + 4;
      return h264_class_parameter;
    }
    case h264_nal_sei:
    case h264_nal_pps:
    case h264_nal_aud:
      return h264_class_parameter;
    case h264_nal_stap_a:
    case h264_nal_fu_a:
    case h264_nal_fu_b:
      return h264_class_aggregate;
    default:
      return h264_class_other;
  }
}
