// Tests of the RTP header module and the video payload tests. Oracles: the RFC 3550 layout
// written out by hand, tshark's RTP dissector reading our headers back from a capture made
// with text2pcap, and H.264 headers built bit by bit from the standard's syntax.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"
#include "tests/support/rtp_capture.h"
#include "video/codec/rtp_header.h"
#include "video/codec/rtp_video.h"

namespace {

using bytes = std::vector<uint8_t>;

// A version-2 packet: fixed header with `pt`, then `payload`.
bytes packet_with(int pt, const bytes& payload, uint8_t first = 0x80) {
  // `pt` fills the whole of byte 1, so a value of 128 or more also sets the marker. The other
  // fields are fixed: sequence 0x1234, timestamp 1, SSRC 2. When `first` announces CSRCs or an
  // extension, `payload` has to begin with those words, since nothing else here writes them.
  bytes packet = {first, static_cast<uint8_t>(pt), 0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 2};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// Writes bits most significant first (ue(v) per H.264 9.1).
struct bit_writer {
  bytes out;
  int used = 0;
  void bit(int b) {
    // A byte is opened only when the previous one is full, so `out.back()` below exists for every
    // bit, and the unused low bits of the last byte stay zero.
    if (used % 8 == 0) out.push_back(0);
    if (b) out.back() |= static_cast<uint8_t>(0x80 >> (used % 8));
    ++used;
  }
  // The shift limits `count` to 32. A count of 0 writes nothing, which `ue` relies on for the
  // value 0.
  void bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  // Writes value + 1 in binary behind as many zeros as it has bits after its leading one. For 5:
  // coded = 6 = 110, length = 2, output 00110. For 0 the output is the single bit 1. The value
  // must be below 2^32 - 1, or the addition wraps to 0.
  void ue(uint32_t value) {
    const uint32_t coded = value + 1;
    int length = 0;
    while ((coded >> length) > 1) ++length;
    bits(0, length);
    bits(coded, length + 1);
  }
};

TEST(RtpHeader, HeaderLengthFollowsCsrcsAndExtension) {
  const bytes version1 = {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(rtp_header_length(version1.data(), version1.size()), 12u);
  // CC = 2, X set, extension length field 3: 12 + 8 + 4 + 12.
  bytes extended(40, 0);
  // 0x92 is 10 0 1 0010: version 2, no padding, X set, two CSRCs.
  extended[0] = 0x92;
  // Two CSRCs put the extension header at byte 20. Its 16-bit length follows the 2-byte profile,
  // so byte 23 is the low half: 3 words, 12 bytes.
  extended[20 + 3] = 3;
  EXPECT_EQ(rtp_header_length(extended.data(), extended.size()), 36u);
  // The extension header beyond the packet: more than the length, never read.
  EXPECT_GT(rtp_header_length(extended.data(), 22), 22u);
}

TEST(RtpHeader, WriteHeaderSetsMarkerOverPayloadType) {
  uint8_t out[12] = {};
  EXPECT_EQ(rtp_write_header(0xE2, 0x01020304, 0x05060708, 0x090A, 1, out, sizeof out), 12);
  // The arguments come as SSRC, timestamp, sequence, but the wire order is sequence, timestamp,
  // SSRC. Distinct byte values make any swap of fields or byte order show up.
  const uint8_t expected[12] = {0x80, 0xE2, 0x09, 0x0A, 5, 6, 7, 8, 1, 2, 3, 4};
  EXPECT_EQ(bytes(out, out + 12), bytes(expected, expected + 12));
  uint8_t small[11] = {};
  // One byte short of the fixed header: the writer returns 0 and leaves the buffer alone. A
  // partial write would show as the version bits in byte 0.
  EXPECT_EQ(rtp_write_header(0, 0, 0, 0, 0, small, sizeof small), 0);
  EXPECT_EQ(bytes(small, small + 11), bytes(11, 0));
}

TEST(RtpHeader, SetMarkerSetsBit7OfByte1Only) {
  // Marker clear with the type bits all clear, all set and mixed, and one byte whose marker is
  // already set and must stay set.
  for (const uint8_t second : {0x00, 0x7F, 0x80, 0x22}) {
    uint8_t packet[12] = {0x80, second, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t expected[12];
    std::memcpy(expected, packet, sizeof packet);
    expected[1] = static_cast<uint8_t>(second | 0x80);
    rtp_packet_set_marker(packet);
    EXPECT_EQ(bytes(packet, packet + 12), bytes(expected, expected + 12));
  }
}

TEST(RtpHeader, ParseFailuresFillTheRecordAsFarAsRead) {
  rtp_header record;
  size_t header_length = 99;
  const bytes one = {0x80};
  EXPECT_FALSE(rtp_header_parse(one.data(), 1, &record, &header_length));
  // Byte 0 says version 2, yet the record holds 0: a single byte is too little for even the
  // version to be taken over.
  EXPECT_EQ(record.version, 0);
  // The version check comes after byte 1 is stored but before the sequence, which stays 0 although
  // the packet carries 0x1234.
  bytes v1 = packet_with(0x22, {}, 0x40);
  EXPECT_FALSE(rtp_header_parse(v1.data(), v1.size(), &record, &header_length));
  EXPECT_EQ(record.version, 1);
  EXPECT_EQ(record.payload_type, 0x22);
  EXPECT_EQ(record.sequence, 0);  // not read
  // CC = 1 in 12 bytes fails; 16 bytes pass with header length 16.
  bytes csrc = packet_with(0, {0xAA, 0xBB, 0xCC, 0xDD}, 0x81);
  // The fixed header is complete in 12 bytes, so the SSRC is filled in, while the announced CSRC
  // lies past the length and reads as zero.
  EXPECT_FALSE(rtp_header_parse(csrc.data(), 12, &record, &header_length));
  EXPECT_EQ(record.ssrc, 2u);
  EXPECT_EQ(record.csrc[0], 0u);
  EXPECT_TRUE(rtp_header_parse(csrc.data(), 16, &record, &header_length));
  EXPECT_EQ(header_length, 16u);
  EXPECT_EQ(record.csrc[0], 0xAABBCCDDu);
  // X with 3 bytes behind the fixed header fails; with its words it passes.
  bytes ext = packet_with(0, {0xBE, 0xDE, 0, 1, 9, 9, 9, 9}, 0x90);
  EXPECT_FALSE(rtp_header_parse(ext.data(), 15, &record, &header_length));
  // 19 bytes hold the extension's profile and length but cut its one word, which ends at 12 + 4 +
  // 4 = 20. Both fields are therefore in the record although the parse fails.
  EXPECT_FALSE(rtp_header_parse(ext.data(), 19, &record, &header_length));
  EXPECT_EQ(record.extension_profile, 0xBEDE);
  EXPECT_EQ(record.extension_length, 1);
  EXPECT_TRUE(rtp_header_parse(ext.data(), 20, &record, &header_length));
  EXPECT_EQ(header_length, 20u);
  EXPECT_FALSE(rtp_header_parse(nullptr, 20, &record, &header_length));
}

// Our headers, through text2pcap into a capture, read back by tshark's RTP dissector and by
// rtp_header_parse.
TEST(RtpHeader, BuiltHeadersReadBackByTshark) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  // The fixed seed gives the same headers on every run, so a mismatch can be reproduced.
  std::mt19937 random(20261212);
  std::vector<rtp_header> written;
  std::vector<rtp_datagram> packets;
  for (int cc = 0; cc <= 15; ++cc) {
    rtp_header h{};
    h.version = 2;
    h.csrc_count = cc;
    h.marker = random() & 1;
    // 64-95 would make byte 1 an RTCP packet type to the dissector (RFC 5761).
    h.payload_type = static_cast<int32_t>(random() % 96);
    // Moves 64-95 up to 96-127, for example 70 to 102, so the type still fits in 7 bits.
    if (h.payload_type >= 64) h.payload_type += 32;
    h.sequence = static_cast<uint16_t>(random());
    h.timestamp = static_cast<uint32_t>(random());
    h.ssrc = static_cast<uint32_t>(random());
    for (int i = 0; i < cc; ++i) h.csrc[i] = static_cast<uint32_t>(random());
    // Room for the longest header plus four filler bytes. After the write the buffer is cut to the
    // actual header plus four, so each packet keeps a small 0x55 payload.
    bytes out(rtp_header_build_bytes_max + 4, 0x55);
    const size_t length = rtp_header_write(&h, out.data());
    EXPECT_EQ(length, 12u + 4u * cc);
    out.resize(length + 4);
    // `written` and `packets` grow in step: the same index later finds the fields for a row of
    // tshark output and the packet to parse.
    written.push_back(h);
    packets.push_back(out);
  }
  for (int i = 0; i < 4; ++i) {  // the plain writer
    rtp_header h{};
    h.version = 2;
    h.marker = i & 1;
    h.payload_type = 96 + i;
    h.sequence = static_cast<uint16_t>(random());
    h.timestamp = static_cast<uint32_t>(random());
    h.ssrc = static_cast<uint32_t>(random());
    bytes out(16, 0x55);
    ASSERT_EQ(rtp_write_header(h.payload_type, h.ssrc, h.timestamp, h.sequence,
                               static_cast<uint8_t>(h.marker), out.data(), out.size()),
              12);
    written.push_back(h);
    packets.push_back(out);
  }
  const std::string text = scratch.path() + "/t.txt";
  const std::string capture = scratch.path() + "/t.pcap";
  ASSERT_TRUE(rtp_write_hex_dump(text, packets));
  // text2pcap wraps each packet in dummy headers with UDP port 5004, the port that tshark is told
  // below to decode as RTP.
  ASSERT_EQ(oracle_tool_run({"text2pcap", "-q", "-u", "5004,5004", text, capture}, nullptr), 0);
  std::string fields;
  ASSERT_EQ(oracle_tool_run({"tshark", "-r", capture, "-d", "udp.port==5004,rtp", "-T", "fields",
                             "-e", "rtp.p_type", "-e", "rtp.marker", "-e", "rtp.seq", "-e",
                             "rtp.timestamp", "-e", "rtp.ssrc", "-e", "rtp.csrc.item"},
                            &fields),
            0);
  std::istringstream lines(fields);
  std::string line;
  size_t index = 0;
  while (std::getline(lines, line)) {
    // A packet's row begins with its payload type, so a line that does not start with a digit is
    // not a row and must not advance `index`.
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    ASSERT_LT(index, written.size());
    const rtp_header& h = written[index];
    std::istringstream columns(line);
    std::string pt, marker, seq, timestamp, ssrc, csrcs;
    std::getline(columns, pt, '\t');
    std::getline(columns, marker, '\t');
    std::getline(columns, seq, '\t');
    std::getline(columns, timestamp, '\t');
    std::getline(columns, ssrc, '\t');
    // A packet without CSRCs has nothing in this column. The string then stays empty and equals
    // the empty expected list.
    std::getline(columns, csrcs, '\t');
    EXPECT_EQ(std::stoi(pt), h.payload_type) << line;
    // Boolean fields may be printed as 1 or as True, so both spellings count as set.
    EXPECT_EQ(marker == "1" || marker == "True", h.marker == 1) << line;
    EXPECT_EQ(std::stoul(seq), h.sequence) << line;
    EXPECT_EQ(std::stoul(timestamp), h.timestamp) << line;
    // Base 0 lets `stoul` accept the 0x prefix of the SSRC.
    EXPECT_EQ(std::stoul(ssrc, nullptr, 0), h.ssrc) << line;
    std::string expected_csrcs;
    for (int i = 0; i < h.csrc_count; ++i) {
      char item[16];
      // tshark joins repeated fields with commas, and the expected text copies that form with
      // eight hex digits per CSRC.
      std::snprintf(item, sizeof item, "%s0x%08x", i ? "," : "", h.csrc[i]);
      expected_csrcs += item;
    }
    EXPECT_EQ(csrcs, expected_csrcs) << line;
    rtp_header parsed;
    size_t header_length = 0;
    ASSERT_TRUE(rtp_header_parse(packets[index].data(), packets[index].size(), &parsed,
                                 &header_length));
    EXPECT_EQ(header_length, 12u + 4u * h.csrc_count);
    EXPECT_EQ(parsed.payload_type, h.payload_type);
    EXPECT_EQ(parsed.marker, h.marker);
    EXPECT_EQ(parsed.sequence, h.sequence);
    EXPECT_EQ(parsed.timestamp, h.timestamp);
    EXPECT_EQ(parsed.ssrc, h.ssrc);
    for (int i = 0; i < h.csrc_count; ++i) EXPECT_EQ(parsed.csrc[i], h.csrc[i]);
    ++index;
  }
  // Catches packets that tshark did not report as RTP, which the loop alone would pass over.
  EXPECT_EQ(index, written.size());
}

TEST(RtpVideo, PayloadStartAndBitsByKind) {
  // Kind 2 with F set: 8 bytes behind the RTP header, also with P.
  for (uint8_t header : {0x80, 0xC0}) {
    const bytes packet = packet_with(34, {header, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(rtp_payload_start(packet.data(), packet.size(), video_payload_h263), 20u);
  }
  // 0x2B is 0 0 101 011: F and P clear, SBIT 5, EBIT 3. F clear means the 4-byte header, hence 12
  // + 4 = 16.
  const bytes mode_a = packet_with(34, {0x2B, 0, 0, 0, 1});  // SBIT 5, EBIT 3
  EXPECT_EQ(rtp_payload_start(mode_a.data(), mode_a.size(), video_payload_h263), 16u);
  EXPECT_EQ(rtp_payload_sbit(mode_a.data(), mode_a.size(), video_payload_h263), 5);
  EXPECT_EQ(rtp_payload_ebit(mode_a.data(), mode_a.size(), video_payload_h263), 3);
  EXPECT_EQ(rtp_payload_sbit(mode_a.data(), mode_a.size(), video_payload_h264), 0);
  // The same bytes under other kinds: a 2-byte payload header gives 14, and H.264 has none, so its
  // payload starts at 12.
  EXPECT_EQ(rtp_payload_start(mode_a.data(), mode_a.size(), video_payload_h263_2429), 14u);
  EXPECT_EQ(rtp_payload_start(mode_a.data(), mode_a.size(), video_payload_h264), 12u);
  // With a CSRC the payload header is read behind it.
  bytes with_csrc = packet_with(34, {0, 0, 0, 9, 0x2B, 0, 0, 0}, 0x81);
  EXPECT_EQ(rtp_payload_sbit(with_csrc.data(), with_csrc.size(), video_payload_h263), 5);
  EXPECT_EQ(rtp_payload_start(with_csrc.data(), with_csrc.size(), video_payload_h263), 20u);
}

TEST(RtpVideo, FrameAndKeyFrameStartTests) {
  // Mode A, I = 0, payload 00 00 80 02: picture start code.
  bytes intra = packet_with(34, {0x00, 0x00, 0, 0, 0x00, 0x00, 0x80, 0x02});
  // Sixteen zero bits, a one, then five bits of group number. In 0x80 those five are 00000, and
  // number 0 marks the picture start.
  EXPECT_EQ(h263_packet_start_gob(intra.data(), intra.size(), video_payload_h263), 0);
  EXPECT_TRUE(rtp_packet_frame_start(intra.data(), intra.size(), video_payload_h263));
  EXPECT_TRUE(rtp_packet_keyframe_start(intra.data(), intra.size(), video_payload_h263));
  bytes inter = intra;
  // Byte 13 is the second byte of the mode A header. Only the key frame test looks at this bit, so
  // the packet remains a frame start.
  inter[13] = 0x10;  // I = 1
  EXPECT_TRUE(rtp_packet_frame_start(inter.data(), inter.size(), video_payload_h263));
  EXPECT_FALSE(rtp_packet_keyframe_start(inter.data(), inter.size(), video_payload_h263));
  // A GOB start code gives its number and is no frame start.
  bytes gob = packet_with(34, {0, 0, 0, 0, 0x00, 0x00, 0x88, 0x00});
  EXPECT_EQ(h263_packet_start_gob(gob.data(), gob.size(), video_payload_h263), 2);
  EXPECT_FALSE(rtp_packet_frame_start(gob.data(), gob.size(), video_payload_h263));
  // Mode B is never a frame start, whatever follows.
  bytes mode_b = packet_with(34, {0x80, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0x02});
  EXPECT_FALSE(rtp_packet_frame_start(mode_b.data(), mode_b.size(), video_payload_h263));
  // Too short for the test: no start code.
  EXPECT_EQ(h263_packet_start_gob(intra.data(), 19, video_payload_h263), -1);
  EXPECT_FALSE(rtp_packet_frame_start(intra.data(), 13, video_payload_h263));
  // Sixteen zero bytes: no one bit anywhere, no start code (and no endless normalising).
  bytes zeros = packet_with(34, bytes(20, 0));
  EXPECT_EQ(h263_packet_start_gob(zeros.data(), zeros.size(), video_payload_h263), -1);
  bytes jpeg = packet_with(26, {0, 0, 0, 0});
  EXPECT_TRUE(rtp_packet_is_intra(jpeg.data(), jpeg.size()));
  // The H.261 packet is not intra with its payload header all zero, yet it passes the frame start
  // test without any start code.
  bytes h261 = packet_with(31, {0, 0, 0, 0});
  EXPECT_FALSE(rtp_packet_is_intra(h261.data(), h261.size()));
  EXPECT_TRUE(rtp_packet_frame_start(h261.data(), h261.size(), video_payload_h261));
}

// Packets of 10 to 23 bytes with F set are read only within their length (ASan watches).
TEST(RtpVideo, ShortPacketsAreReadWithinTheirLength) {
  for (size_t length = 10; length <= 23; ++length) {
    // The full packet has 24 bytes: 12 of RTP header, 8 of payload header and 4 of start code.
    // Every length in the loop cuts into one of these, so no start code may be reported even at
    // 23.
    bytes full = packet_with(34, {0xC0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0x80, 0x02});
    std::vector<uint8_t> exact(full.begin(), full.begin() + static_cast<long>(length));
    const uint8_t* p = exact.data();
    (void)rtp_payload_start(p, length, video_payload_h263);
    (void)rtp_payload_sbit(p, length, video_payload_h263);
    (void)rtp_packet_is_intra(p, length);
    (void)rtp_packet_keyframe_start(p, length, video_payload_h263);
    EXPECT_EQ(h263_packet_start_gob(p, length, video_payload_h263), -1);
  }
}

struct H264Case {
  const char* name;
  bytes payload;
  int32_t log2_in;
  // A slice gives its frame_num, zero or more. Negative results are classes: -1 for other types,
  // -2 for parameter sets, SEI and delimiters, -3 for payloads too short to read, -10 for
  // aggregates and fragments.
  int expected;
  // Differs from `log2_in` only when a complete SPS was read.
  int32_t log2_out;
};

bytes sps_with(uint32_t log2_max_frame_num_minus4) {
  bit_writer w;
  w.bits(0x67, 8);  // NAL header, type 7
  w.bits(66, 8);    // profile_idc
  w.bits(0, 8);     // constraint flags
  w.bits(30, 8);    // level_idc
  w.ue(0);          // seq_parameter_set_id
  // The parser adds 4 to this field, so 2 yields a frame_num width of 6 bits.
  w.ue(log2_max_frame_num_minus4);
  w.ue(0);  // pic_order_cnt_type
  w.bits(1, 1);
  return w.out;
}

// `bits` must equal the log2 value handed to the parser, or frame_num is read with the wrong
// width: 200 written in 8 bits but read in 6 would give 50. The default NAL byte 0x65 is an IDR
// slice, and 0x41 a plain one.
bytes slice_with(uint32_t first_mb, uint32_t slice_type, uint32_t frame_num, int bits, int nal = 0x65) {
  bit_writer w;
  w.bits(uint32_t(nal), 8);
  w.ue(first_mb);
  w.ue(slice_type);
  w.ue(0);
  w.bits(frame_num, bits);
  while (w.out.size() < 16) w.bits(0xA5, 8);
  return w.out;
}

TEST(RtpVideo, H264Classification) {
  bytes zeros16(16, 0);
  zeros16[0] = 0x41;  // a slice whose first ue(v) never ends
  bytes short_idr = slice_with(0, 7, 0, 8);
  // All the slice fields lie in the first four bytes, so only the length is at fault: 16 bytes are
  // enough for a slice and 15 are not.
  short_idr.resize(15);
  bytes truncated_sps = sps_with(5);
  // Four bytes end right after level_idc, so the log2 value cannot be read and the caller's 8 has
  // to survive.
  truncated_sps.resize(4);
  const H264Case cases[] = {
      {"sps minus4 20 clamps to 16", sps_with(20), 8, -2, 16},
      {"sps minus4 2", sps_with(2), 8, -2, 6},
      {"sps without its fields", truncated_sps, 8, -3, 8},
      {"idr slice", slice_with(0, 7, 5, 6), 6, 5, 6},
      {"slice frame_num 200", slice_with(3, 5, 200, 8, 0x41), 8, 200, 8},
      {"idr slice of 15 bytes", short_idr, 8, -3, 8},
      {"slice of zeros", zeros16, 8, -3, 8},
      {"fu-a", {0x7C, 0x85, 1, 2}, 8, -10, 8},
      {"stap-a", {0x78, 0, 2, 0x67, 0x42}, 8, -10, 8},
      {"fu-b", {0x7D, 0x85}, 8, -10, 8},
      {"pps", {0x68, 0xCE}, 8, -2, 8},
      {"sei", {0x06, 0x05}, 8, -2, 8},
      {"aud", {0x09, 0xF0}, 8, -2, 8},
      {"other", {0x0C}, 8, -1, 8},
      {"empty", {}, 8, -3, 8},
  };
  for (const H264Case& c : cases) {
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> exact = c.payload;
    // A fresh copy for each case, since the call may overwrite it and an SPS must not affect the
    // next row.
    int32_t log2 = c.log2_in;
    EXPECT_EQ(h264_payload_parse(exact.empty() ? nullptr : exact.data(), exact.size(), &log2),
              c.expected)
        << c.name;
    EXPECT_EQ(log2, c.log2_out) << c.name;
  }
}

}  // namespace
