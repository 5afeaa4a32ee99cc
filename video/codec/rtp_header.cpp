// video/codec/rtp_header.cpp: the RTP fixed header's parser, writers and field readers.
#include "video/codec/rtp_header.h"

#include <cstring>

namespace {

// Converts between RTP headers in network byte order and host values, byte by byte, so neither
// alignment nor host endianness matters. The parser checks the length as it advances, the writers
// all end in rtp_header_build, and the small readers index fixed offsets directly.
uint16_t read16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// The bytes are widened before shifting, so a top byte of 0x80 or more does not reach a sign bit.
uint32_t read32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         bytes[3];
}

void write16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 8);
  bytes[1] = static_cast<uint8_t>(value);
}

void write32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

constexpr int rtp_version = 2;

}  // namespace

bool rtp_header_parse(const uint8_t* packet, size_t length, rtp_header* record,
                      size_t* header_length) {
  rtp_header scratch;
  // The scratch record lets the rest run without testing for a null record.
  rtp_header& header = record ? *record : scratch;
  std::memset(&header, 0, sizeof header);
  if (!packet || length < 2) return false;
  header.version = packet[0] >> 6;
  header.padding = (packet[0] >> 5) & 1;
  header.extension = (packet[0] >> 4) & 1;
  header.csrc_count = packet[0] & 15;
  header.marker = packet[1] >> 7;
  header.payload_type = packet[1] & 0x7f;
  // Checked after the first two bytes are stored, so a refused packet still reports its version
  // and payload type.
  if (header.version != rtp_version) return false;
  // Whole fields only: a field cut by the end of the packet stays zero.
  if (length >= 4) header.sequence = read16(packet + 2);
  if (length >= 8) header.timestamp = read32(packet + 4);
  if (length < rtp_fixed_header_bytes) return false;
  header.ssrc = read32(packet + 8);
  size_t offset = rtp_fixed_header_bytes;
  for (int i = 0; i < header.csrc_count; ++i, offset += 4) {
    // Earlier checks keep offset at or below length, so this unsigned subtraction cannot wrap.
    if (length - offset < 4) return false;
    header.csrc[i] = read32(packet + offset);
  }
  if (header.extension) {
    if (length - offset < 4) return false;
    header.extension_profile = read16(packet + offset);
    header.extension_length = read16(packet + offset + 2);
    offset += 4;
    // The length field counts words after the 4-byte extension header, so 0 is valid.
    if (length - offset < 4 * size_t{header.extension_length}) return false;
    offset += 4 * size_t{header.extension_length};
  }
  if (header_length) *header_length = offset;
  return true;
}

size_t rtp_header_build(uint32_t ssrc, uint32_t timestamp, uint16_t sequence,
                        int32_t payload_type, int padding, int marker, int32_t csrc_count,
                        const uint32_t* csrcs, uint8_t* output) {
  // A null list writes no CSRCs whatever the count says, keeping the count in byte 0 true to what
  // follows.
  const int count = csrcs ? csrc_count & 15 : 0;
  // 0x80 is version 2 in the top two bits; the extension bit stays clear.
  output[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | count);
  output[1] = static_cast<uint8_t>((payload_type & 0x7f) | (marker ? 0x80 : 0));
  write16(output + 2, sequence);
  write32(output + 4, timestamp);
  write32(output + 8, ssrc);
  for (int i = 0; i < count; ++i) write32(output + rtp_fixed_header_bytes + 4 * i, csrcs[i]);
  return rtp_fixed_header_bytes + 4 * size_t(count);
}

// A parsed extension is not carried over, so the written header can be shorter than the one
// received.
size_t rtp_header_write(const rtp_header* record, uint8_t* output) {
  return rtp_header_build(record->ssrc, record->timestamp, record->sequence,
                          record->payload_type, record->padding, record->marker,
                          record->csrc_count, record->csrc, output);
}

int rtp_write_header(int32_t payload_type, uint32_t ssrc, uint32_t timestamp, uint16_t sequence,
                     uint8_t marker, uint8_t* output, size_t output_size) {
  if (!output || output_size < rtp_fixed_header_bytes) return 0;
  return static_cast<int>(
      rtp_header_build(ssrc, timestamp, sequence, payload_type, 0, marker, 0, nullptr, output));
}

uint16_t rtp_packet_seq(const uint8_t* packet) {
  return read16(packet + 2);
}

uint32_t rtp_packet_timestamp(const uint8_t* packet) {
  return read32(packet + 4);
}

uint32_t rtp_packet_ssrc(const uint8_t* packet) {
  return read32(packet + 8);
}

int32_t rtp_packet_payload_type(const uint8_t* packet) {
  return packet[1] & 0x7f;
}

int32_t rtp_packet_marker(const uint8_t* packet) {
  return packet[1] >> 7;
}

void rtp_packet_set_marker(uint8_t* packet) {
  packet[1] |= 0x80;
}

// Two CSRCs and an extension of 3 words give 12 + 8 + 4 + 12 = 36. The extension's own words are
// not checked against the length, so callers must compare the result before using it as an offset.
size_t rtp_header_length(const uint8_t* packet, size_t length) {
  if (length < 1 || packet[0] >> 6 != rtp_version) return rtp_fixed_header_bytes;
  size_t bytes = rtp_fixed_header_bytes + 4 * size_t(packet[0] & 15);
  if (packet[0] & 0x10) {
    // Returns before reading the length field, which may lie outside the packet.
    if (length < bytes + 4) return bytes + 4;
    bytes += 4 + 4 * size_t{read16(packet + bytes + 2)};
  }
  return bytes;
}
