// fuzz/h264_fuzz_list.h: frames a fuzz input's length-prefixed RTP payloads (16-bit
// big-endian length, then the payload; a length past the input takes what is left) into a
// packet list as the video packet receiver composes it: framing word, a zero 12-byte RTP
// header, the payload, zero padding to 4 bytes, and, with `with_end`, the end entry.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "video/codec/vpacket_rx.h"

inline std::vector<uint8_t> h264_fuzz_list(const uint8_t* data, size_t size, bool with_end) {
  constexpr size_t rtp_header_bytes = 12;
  std::vector<uint8_t> list;
  for (size_t p = 0; p + 2 <= size;) {
    const size_t length = std::min<size_t>(size_t{data[p]} << 8 | data[p + 1], size - p - 2);
    const size_t at = list.size();
    list.resize(at + ((4 + rtp_header_bytes + length + 3) & ~size_t{3}));
    h264_packet_list_put_header(list.data() + at, static_cast<uint16_t>(length + rtp_header_bytes));
    if (length > 0) std::memcpy(list.data() + at + 4 + rtp_header_bytes, data + p + 2, length);
    p += 2 + length;
  }
  if (with_end) {
    list.resize(list.size() + 4);
    h264_packet_list_put_header(list.data() + list.size() - 4, h264_packet_list_end);
  }
  return list;
}
