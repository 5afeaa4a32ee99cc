// video/codec/rtp_header.h: the RTP fixed header (RFC 3550) as the media library reads and
// writes it: the parsed record with its parser and writers (the audio side's decoder and
// packetiser), the plain 12-byte writer, and the byte-level field readers and header length
// that the video receive side uses on packets as they travel on the wire.
// Self-contained: nothing else of video/codec is behind it, so the audio side links it alone.
// Threads: any thread; no state.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t rtp_fixed_header_bytes = 12;
constexpr int rtp_csrc_max = 15;
// Largest header rtp_header_build writes: the fixed part and 15 CSRCs.
constexpr size_t rtp_header_build_bytes_max = rtp_fixed_header_bytes + 4 * rtp_csrc_max;

// The parsed fixed header.
struct rtp_header {
  int32_t version;
  uint8_t padding;
  uint8_t extension;
  int32_t csrc_count;
  uint8_t marker;
  int32_t payload_type;
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  uint32_t csrc[rtp_csrc_max];  // the first csrc_count are valid
  uint16_t extension_profile;
  uint16_t extension_length;  // in 32-bit words
};

// True for a valid RTP packet: at least 12 bytes, version 2, the CSRC list fits and, with the
// extension flag, the extension header and its words fit. Never reads past `length`. The
// record (when given) is cleared, then filled with every field read, also on failure;
// `header_length` (when given) receives 12 + 4 x CSRC count (+ 4 + 4 x extension length) on
// success. A null packet or a length below 2 gives false.
[[nodiscard]] bool rtp_header_parse(const uint8_t* packet, size_t length, rtp_header* record,
                                    size_t* header_length);

// Writes the fixed header and the CSRCs (no extension) into `output`, which must hold
// rtp_header_build_bytes_max bytes; returns 12 + 4 x (csrc_count AND 15).
size_t rtp_header_build(uint32_t ssrc, uint32_t timestamp, uint16_t sequence,
                        int32_t payload_type, int padding, int marker, int32_t csrc_count,
                        const uint32_t* csrcs, uint8_t* output);
// rtp_header_build from a record's fields.
size_t rtp_header_write(const rtp_header* record, uint8_t* output);

// Writes a plain 12-byte header (byte 0 = 0x80) and returns 12; writes nothing and returns 0
// when `output_size` is below 12.
[[nodiscard]] int rtp_write_header(int32_t payload_type, uint32_t ssrc, uint32_t timestamp,
                                   uint16_t sequence, uint8_t marker, uint8_t* output,
                                   size_t output_size);

// --- Field readers of a packet on the wire ---
// The fixed-field readers need a packet of at least 12 bytes; the receive side checks the
// length before it calls them.

uint16_t rtp_packet_seq(const uint8_t* packet);
uint32_t rtp_packet_timestamp(const uint8_t* packet);
uint32_t rtp_packet_ssrc(const uint8_t* packet);
int32_t rtp_packet_payload_type(const uint8_t* packet);
int32_t rtp_packet_marker(const uint8_t* packet);
// Sets the marker bit (bit 7 of byte 1) and changes nothing else.
void rtp_packet_set_marker(uint8_t* packet);

// Bytes in front of the payload: 12 for a version other than 2 (and for fewer than 1 byte),
// else 12 + 4 x CC, plus 4 + 4 x the extension's length field when X is set. An extension
// header that lies beyond `length` counts as its 4 bytes alone, so the result exceeds
// `length` and the caller refuses the packet.
size_t rtp_header_length(const uint8_t* packet, size_t length);
