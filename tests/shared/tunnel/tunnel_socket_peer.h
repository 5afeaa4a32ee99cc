// tests/shared/tunnel/tunnel_socket_peer.h: runs tools/mcu_emu.py for a test,
// points the product's port 80 at it and reads back what it recorded; and a
// tunnel owner that records its call-ups and tears the tunnel down when it is
// told of a close, as the client does.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/port_override.h"
#include "shared/tunnel/tunnel_socket.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"

// One JSON line of the emulator's record; only the few shapes it writes.
struct PeerRecord {
  std::string line;

  std::string text(const char* key) const {
    const std::string marker = std::string("\"") + key + "\": \"";
    const size_t start = line.find(marker);
    if (start == std::string::npos) return {};
    std::string value;
    for (size_t position = start + marker.size(); position < line.size(); ++position) {
      const char c = line[position];
      if (c == '"') break;
      if (c != '\\') {
        value += c;
        continue;
      }
      const char escaped = line[++position];
      switch (escaped) {
        case 'r': value += '\r'; break;
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'u':
          value += static_cast<char>(std::stoi(line.substr(position + 1, 4), nullptr, 16));
          position += 4;
          break;
        default: value += escaped; break;
      }
    }
    return value;
  }
  long number(const char* key) const {
    const std::string marker = std::string("\"") + key + "\": ";
    const size_t start = line.find(marker);
    return start == std::string::npos ? -1 : std::stol(line.substr(start + marker.size()));
  }
  std::string event() const { return text("event"); }
};

class McuEmulator {
 public:
  explicit McuEmulator(std::vector<std::string> options) {
    char path[] = "/tmp/tunnel_mcu_record_XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    record_path_ = path;
    std::vector<std::string> arguments = {"python3", std::string(TB_SOURCE_DIR) + "/tools/mcu_emu.py", "--record",
                                          record_path_};
    arguments.insert(arguments.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(arguments);
    const std::string line = process_->read_line();
    if (line.rfind("PORT ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    if (port_ != 0) (void)platform_port_override_add(80, port_);
  }
  ~McuEmulator() {
    process_.reset();
    platform_port_override_clear();
    std::remove(record_path_.c_str());
  }
  uint16_t port() const { return port_; }

  std::vector<PeerRecord> records() const {
    std::vector<PeerRecord> read;
    std::ifstream file(record_path_);
    std::string line;
    while (std::getline(file, line)) {
      if (!line.empty() && line.back() == '}') read.push_back(PeerRecord{line});
    }
    return read;
  }
  std::vector<PeerRecord> events(const std::string& name) const {
    std::vector<PeerRecord> matching;
    for (const PeerRecord& record : records()) {
      if (record.event() == name) matching.push_back(record);
    }
    return matching;
  }
  // The request heads of one kind ("GET", "POST") the client sent.
  std::vector<PeerRecord> heads(const char* kind) const {
    std::vector<PeerRecord> matching;
    for (const PeerRecord& record : events("head")) {
      if (record.text("kind") == kind) matching.push_back(record);
    }
    return matching;
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string record_path_;
  uint16_t port_ = 0;
};

struct RecordingOwner {
  std::mutex mutex;
  TunnelSocket* tunnel = nullptr;
  std::vector<uint32_t> connected;  // tcp-mode flags
  std::vector<uint32_t> closed;
  struct Packet {
    uint8_t mux_id;
    std::vector<uint8_t> payload;
  };
  std::vector<Packet> packets;

  static int on_connected(void* user, uint32_t tcp_mode) {
    auto* owner = static_cast<RecordingOwner*>(user);
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->connected.push_back(tcp_mode);
    eventually_notify();
    return 1;
  }
  static void on_data(void* user, const uint8_t* payload, uint32_t length, uint8_t mux_id, uint32_t, uint16_t,
                      uint32_t, uint16_t) {
    auto* owner = static_cast<RecordingOwner*>(user);
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->packets.push_back(Packet{mux_id, std::vector<uint8_t>(payload, payload + length)});
    eventually_notify();
  }
  // As the client does: a reported close tears the tunnel down at once.
  static void on_closed(void* user, uint32_t reason) {
    auto* owner = static_cast<RecordingOwner*>(user);
    TunnelSocket* tunnel = nullptr;
    {
      std::lock_guard<std::mutex> lock(owner->mutex);
      owner->closed.push_back(reason);
      tunnel = owner->tunnel;
      owner->tunnel = nullptr;
    }
    eventually_notify();
    if (tunnel != nullptr) tunnel_socket_teardown(tunnel, 0, __FILE__, __LINE__);
  }
  static constexpr TunnelOwnerOps ops = {on_connected, on_data, nullptr, nullptr, on_closed};

  // The tunnel the owner holds from now on (its close call-up may come at once).
  void adopt(TunnelSocket* created) {
    std::lock_guard<std::mutex> lock(mutex);
    tunnel = created;
  }
  // The tunnel still held, or null once it was torn down.
  TunnelSocket* held_tunnel() {
    std::lock_guard<std::mutex> lock(mutex);
    return tunnel;
  }

  size_t connected_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return connected.size();
  }
  std::vector<uint32_t> closed_reasons() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
  }
  size_t packet_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets.size();
  }
  // The owner's own teardown when the test is done with the tunnel.
  void tear_down(uint32_t reason) {
    TunnelSocket* held = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      held = tunnel;
      tunnel = nullptr;
    }
    if (held != nullptr) tunnel_socket_teardown(held, reason, __FILE__, __LINE__);
  }
};
