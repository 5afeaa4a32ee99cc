// tests/client/rtp_records.h: RTP packets in the "records" form that mcu_peer's --record
// writes and tools/h264_stream.py reads (per packet a 16-bit big-endian length, then the
// packet): read from a file, and rebuilt into an H.264 stream.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"

// The packets of a records file; a cut last record is left out.
inline std::vector<std::vector<uint8_t>> rtp_records_read(const std::string& path) {
  const std::vector<uint8_t> file = oracle_read_file(path);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t at = 0; at + 2 <= file.size();) {
    const size_t length = size_t(file[at]) << 8 | file[at + 1];
    if (at + 2 + length > file.size()) break;
    packets.emplace_back(file.begin() + std::ptrdiff_t(at + 2),
                         file.begin() + std::ptrdiff_t(at + 2 + length));
    at += 2 + length;
  }
  return packets;
}

// Rebuilds an H.264 stream (Annex B) from RTP packets with tools/h264_stream.py; true when
// the tool did.
inline bool media_depacketise(const std::vector<std::vector<uint8_t>>& packets,
                              const std::string& stream_path) {
  std::vector<uint8_t> bytes;
  for (const std::vector<uint8_t>& packet : packets) {
    bytes.push_back(uint8_t(packet.size() >> 8));
    bytes.push_back(uint8_t(packet.size()));
    bytes.insert(bytes.end(), packet.begin(), packet.end());
  }
  const std::string records = stream_path + ".records";
  oracle_write_file(records, bytes);
  return oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py",
                          "depacketise", records, stream_path},
                         nullptr) == 0;
}
