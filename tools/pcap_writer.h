// tools/pcap_writer.h: writes UDP datagrams between 127.0.0.1 ports as a classic pcap
// file of raw IPv4 packets (link type 101), so that tshark can dissect them. Each record is
// stamped with the capture time the caller gives, or one second after the previous stamp.
// Threads: one writer per file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) return;
    const uint32_t header[] = {0xa1b2c3d4, 0x00040002, 0, 0,
                               65535,      101};  // magic, v2.4, zone, sigfigs, snaplen, RAW
    std::fwrite(header, 1, sizeof header, file_);
  }
  ~PcapWriter() { close(); }
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;
  bool ok() const { return file_ != nullptr; }
  void close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  // Stamped one second after the previous record.
  void write(uint16_t source_port, uint16_t destination_port, const std::vector<uint8_t>& payload) {
    write_at(source_port, destination_port, payload, (stamp_us_ / 1'000'000 + 1) * 1'000'000);
  }
  // Stamped at `capture_us` microseconds since the epoch.
  void write_at(uint16_t source_port, uint16_t destination_port,
                const std::vector<uint8_t>& payload, uint64_t capture_us) {
    if (file_ == nullptr) return;
    stamp_us_ = capture_us;
    std::vector<uint8_t> packet;
    const uint32_t total = 20 + 8 + static_cast<uint32_t>(payload.size());
    packet.push_back(0x45);
    packet.push_back(0);
    append_u16(&packet, total);
    append_u16(&packet, ++packet_id_);
    append_u16(&packet, 0x4000);  // don't fragment
    packet.push_back(64);
    packet.push_back(17);    // UDP
    append_u16(&packet, 0);  // checksum, filled below
    append_u32(&packet, kLoopback);
    append_u32(&packet, kLoopback);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(packet[i] << 8 | packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    packet[10] = static_cast<uint8_t>(~sum >> 8);
    packet[11] = static_cast<uint8_t>(~sum);
    append_u16(&packet, source_port);
    append_u16(&packet, destination_port);
    append_u16(&packet, total - 20);
    append_u16(&packet, 0);  // no UDP checksum (allowed over IPv4)
    packet.insert(packet.end(), payload.begin(), payload.end());
    const uint32_t record[] = {static_cast<uint32_t>(capture_us / 1'000'000),
                               static_cast<uint32_t>(capture_us % 1'000'000),
                               static_cast<uint32_t>(packet.size()),
                               static_cast<uint32_t>(packet.size())};
    std::fwrite(record, 1, sizeof record, file_);
    std::fwrite(packet.data(), 1, packet.size(), file_);
  }

 private:
  static constexpr uint32_t kLoopback = 0x7F000001;
  static void append_u16(std::vector<uint8_t>* out, uint32_t value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
  }
  static void append_u32(std::vector<uint8_t>* out, uint32_t value) {
    append_u16(out, value >> 16);
    append_u16(out, value);
  }

  FILE* file_;
  uint16_t packet_id_ = 0;
  uint64_t stamp_us_ = 1'700'000'000ull * 1'000'000;
};
