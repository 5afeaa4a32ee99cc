// The tunnel's server side and the product tunnel layer, run in mcu_peer (its
// own process: the tunnel module keeps one list per process). The client is
// sip_peer (the client tunnel and the SIP stack, a second implementation of
// the protocol), curl (the error answers) or a plain socket (the exact bytes
// of the first answer).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/socket_fault.h"
#include "shared/http_stack/http_server.h"
#include "shared/tunnel/klav_tunnel.h"
#include "shared/misc/message_queue.h"
#include "shared/net/tcp_service_manager.h"
#include "shared/misc/text_buffer.h"
#include "tests/shared/tunnel/tunnel_test_start.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_udp.h"

namespace {

bool port_listening(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X ", port);
  for (std::string line; std::getline(table, line);) {
    // local address is the second column; state 0A is LISTEN.
    if (line.find(wanted) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
  }
  return false;
}

void wait_for_listener(uint16_t port) {
  static_cast<void>(eventually([port] { return port_listening(port); }));
}

std::string json_field(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  size_t at = line.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  if (line[at] == '"') {
    const size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  size_t end = at;
  while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
  return line.substr(at, end - at);
}

// mcu_peer on free ports, its client's UDP port 5082 moved to a free one
// (both processes get the same map, as the client's first GET names 5082).
struct McuPeer {
  uint16_t http_port = loopback_free_port();
  uint16_t udp_port = loopback_free_port();
  uint16_t client_udp_port = loopback_free_port();
  std::unique_ptr<ChildProcess> process;

  std::string port_map() const { return "TB_PORT_MAP=5082=" + std::to_string(client_udp_port); }

  explicit McuPeer(const std::vector<std::string>& options, uint16_t fixed_udp_port = 0) {
    if (fixed_udp_port != 0) udp_port = fixed_udp_port;
    std::vector<std::string> command = {"env", port_map(), std::string(TB_BIN_DIR) + "/mcu_peer", "--http-port",
                                        std::to_string(http_port), "--udp-port", std::to_string(udp_port)};
    command.insert(command.end(), options.begin(), options.end());
    process = std::make_unique<ChildProcess>(command);
    wait_for_listener(http_port);
  }

  // Its lines up to and including the first that contains `last` (or the read bound).
  std::vector<std::string> lines_until(const std::string& last) {
    std::vector<std::string> lines;
    for (std::string line = process->read_line(); !line.empty(); line = process->read_line()) {
      lines.push_back(line);
      if (line.find(last) != std::string::npos) break;
    }
    return lines;
  }
};

size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// The peers' ports lie below the range the system hands to outgoing
// connections: there, no other test's connection can take a port between its
// pick and the peer's listen (a connection holding it keeps mcu_peer from
// listening for as long as it lives).
TEST(TunnelServerPorts, peer_ports_lie_below_the_ephemeral_range_and_bind_for_both_kinds) {
  const uint16_t ephemeral_low = loopback_ephemeral_low();
  for (int i = 0; i < 50; ++i) {
    const uint16_t port = loopback_free_port();
    ASSERT_NE(port, 0);
    EXPECT_LT(port, ephemeral_low);
    EXPECT_GE(port, 1024);
    EXPECT_TRUE(loopback_port_binds(port, true, true)) << port;
  }
  // The check itself: a port held by a listener does not bind again.
  uint16_t held = 0;
  const int listener = loopback_tcp_open(&held);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 1), 0);
  EXPECT_FALSE(loopback_port_binds(held, false, true));
  close(listener);
}

// The inodes of the sockets a process holds (its /proc/PID/fd links "socket:[N]").
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return inodes;
  while (const dirent* entry = readdir(directory)) {
    char target[64] = {};
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    const std::string text(target, length > 0 ? static_cast<size_t>(length) : 0);
    if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
  }
  closedir(directory);
  return inodes;
}

// The inode of the socket the kernel lists in `table` (/proc/net/tcp or udp)
// on the any address and `port` (TCP: listening), or "".
std::string kernel_socket_inode(const char* table, uint16_t port) {
  std::ifstream lines(table);
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "00000000:%04X", port);
  const bool tcp = std::string(table).find("tcp") != std::string::npos;
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local == wanted && (!tcp || state == "0A")) return inode;
  }
  return "";
}

// Peers started together on port 0 each bind their own ports and keep them:
// no two name the same port, and the ports named are the sockets each holds
// (by the kernel's tables) and answer HTTP.
TEST(TunnelServerPorts, peers_started_together_on_port_0_name_distinct_ports_they_hold) {
  constexpr int kRounds = 3;
  constexpr int kPeers = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<ChildProcess>> peers;
    for (int i = 0; i < kPeers; ++i)
      peers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
          "sh", "-c", "exec \"$0\" \"$@\" 2>&1", std::string(TB_BIN_DIR) + "/mcu_peer", "--http-port", "0",
          "--udp-port", "0", "--echo", "--mirror"}));
    std::set<uint16_t> http_ports, udp_ports;
    std::string python_ports;
    for (auto& peer : peers) {
      unsigned http = 0, udp = 0;
      for (int lines = 0; lines < 1000; ++lines) {
        const std::string line = peer->read_line();
        if (std::sscanf(line.c_str(), "ready http=%u udp=%u", &http, &udp) == 2) break;
        if (line.empty() && peer->timed_out()) break;
      }
      ASSERT_NE(http, 0u) << "round " << round;
      ASSERT_NE(udp, 0u) << "round " << round;
      http_ports.insert(static_cast<uint16_t>(http));
      udp_ports.insert(static_cast<uint16_t>(udp));
      const std::set<std::string> held = socket_inodes(peer->pid());
      const std::string tcp_inode = kernel_socket_inode("/proc/net/tcp", static_cast<uint16_t>(http));
      const std::string udp_inode = kernel_socket_inode("/proc/net/udp", static_cast<uint16_t>(udp));
      EXPECT_TRUE(!tcp_inode.empty() && held.count(tcp_inode) == 1) << http << " " << tcp_inode;
      EXPECT_TRUE(!udp_inode.empty() && held.count(udp_inode) == 1) << udp << " " << udp_inode;
      python_ports += " " + std::to_string(http);
    }
    EXPECT_EQ(http_ports.size(), static_cast<size_t>(kPeers)) << "round " << round;
    EXPECT_EQ(udp_ports.size(), static_cast<size_t>(kPeers)) << "round " << round;
    // Each named HTTP port answers a request with a status line.
    std::vector<std::string> command = {"python3", "-c",
                                        "import socket, sys\n"
                                        "for port in sys.argv[1:]:\n"
                                        "  s = socket.create_connection(('127.0.0.1', int(port)), timeout=30)\n"
                                        "  s.sendall(b'GET /none HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
                                        "  print(s.makefile('rb').read(7).decode('latin-1'), flush=True)\n"
                                        "  s.close()\n"};
    for (const uint16_t port : http_ports) command.push_back(std::to_string(port));
    ChildProcess client(command);
    for (size_t i = 0; i < http_ports.size(); ++i) EXPECT_EQ(client.read_line(), "HTTP/1.") << "round " << round;
    EXPECT_EQ(client.wait(), 0);
    for (auto& peer : peers) ::kill(peer->pid(), SIGTERM);
    for (auto& peer : peers) (void)peer->wait();
  }
}

// --- A whole call: sip_peer calls mcu_peer through the tunnel ---

struct CallCase {
  const char* name;
  bool mcu_udp;
  const char* mcu_log;   // what mcu_peer says of the mode
  const char* tcp_mode;  // sip_peer's tunnel_connected
  const char* route;     // mcu_peer's media sink is told this of the video line
};

void PrintTo(const CallCase& test, std::ostream* out) { *out << test.name; }

class TunnelServerCall : public testing::TestWithParam<CallCase> {};

TEST_P(TunnelServerCall, connects_echoes_both_media_lines_and_ends_from_the_mcu_side) {
  const CallCase& test = GetParam();
  const std::string records = testing::TempDir() + "tunnel_server_call_" + test.name;
  ASSERT_EQ(std::system(("rm -rf " + records + " && mkdir -p " + records).c_str()), 0);
  std::vector<std::string> options = {"--echo", "--hangup-after", "3000", "--record", records};
  if (!test.mcu_udp) options.push_back("--no-udp");
  McuPeer mcu(options);
  ChildProcess client({"env", mcu.port_map(), std::string(TB_BIN_DIR) + "/sip_peer", "--call", "sip:demo@127.0.0.1",
                       "--transport", "tunnel", "--mcu", "127.0.0.1:" + std::to_string(mcu.http_port), "--media",
                       "200", "--linger", "100"});
  std::vector<std::string> lines;
  std::istringstream output(client.read_all());
  for (std::string line; std::getline(output, line);) lines.push_back(line);
  EXPECT_EQ(client.wait(), 0);

  std::vector<std::string> ends;  // in order
  for (const std::string& line : lines) {
    const std::string callback = json_field(line, "callback");
    if (callback == "tunnel_connected") {
      EXPECT_EQ(json_field(line, "tcp_mode"), test.tcp_mode) << line;
    }
    if (callback == "tunnel_closed" || callback == "closed" || callback == "destroyed") ends.push_back(line);
  }
  EXPECT_EQ(count_containing(lines, "\"callback\":\"tunnel_connected\""), 1u);
  EXPECT_EQ(count_containing(lines, "\"callback\":\"call_connected\""), 1u);
  EXPECT_EQ(count_containing(lines, "{\"media\":1,\"sent\":200,\"returned\":200}"), 1u);
  EXPECT_EQ(count_containing(lines, "{\"media\":2,\"sent\":200,\"returned\":200}"), 1u);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(json_field(ends[0], "callback"), "tunnel_closed");
  EXPECT_EQ(json_field(ends[0], "reason"), "1");  // the MCU's hang-up (2) reaches the client as 1
  EXPECT_EQ(json_field(ends[1], "callback"), "closed");
  EXPECT_EQ(json_field(ends[2], "callback"), "destroyed");

  std::vector<std::string> mcu_lines = mcu.lines_until("\"event\":\"destroyed\"");
  const std::string cleared = "{\"event\":\"route\",\"mux\":2,\"kind\":0,\"remote_port\":0,";
  if (count_containing(mcu_lines, cleared) == 0) {
    // The routes are released on the layer's queue thread: maybe after the call's end.
    const std::vector<std::string> more = mcu.lines_until(cleared);
    mcu_lines.insert(mcu_lines.end(), more.begin(), more.end());
  }
  EXPECT_EQ(count_containing(mcu_lines, test.mcu_log), 1u);
  EXPECT_EQ(count_containing(mcu_lines, "\"event\":\"incoming_call\""), 1u);
  EXPECT_EQ(count_containing(mcu_lines, "\"event\":\"call_connected\""), 1u);
  // --record: each packet as a 2-byte length and its bytes; sip_peer's video
  // packets are 172 bytes, the marker on every fifth.
  const auto frames = [&records](const char* name) {
    std::ifstream file(records + "/" + name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> packets;
    for (size_t at = 0; at + 2 <= bytes.size();) {
      const size_t length = static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]);
      packets.push_back(bytes.substr(at + 2, length));
      at += 2 + length;
    }
    return packets;
  };
  const std::vector<std::string> video = frames("video.rtp");
  EXPECT_EQ(frames("audio.rtp").size(), 200u);
  EXPECT_TRUE(frames("content.rtp").empty());
  ASSERT_EQ(video.size(), 200u);
  for (const std::string& packet : video) {
    ASSERT_EQ(packet.size(), 172u);
    const uint32_t sequence = static_cast<uint8_t>(packet[2]) << 8 | static_cast<uint8_t>(packet[3]);
    EXPECT_EQ((static_cast<uint8_t>(packet[1]) & 0x80) != 0, sequence % 5 == 4) << sequence;
  }
  // Refreshed once the tunnel connected, cleared when the call ended.
  EXPECT_EQ(count_containing(mcu_lines, test.route), 1u);
  EXPECT_GE(count_containing(mcu_lines, cleared), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TunnelServerCall,
                         testing::Values(CallCase{"udp", true, "Connected in UDP mode.", "0",
                                                  // to the client's product port (the map moves it)
                                                  "{\"event\":\"route\",\"mux\":2,\"kind\":2,\"remote_port\":5082,"},
                                         CallCase{"tcp", false, "Connected in TCP mode", "1",
                                                  "{\"event\":\"route\",\"mux\":2,\"kind\":3,"}),
                         [](const testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// --- The first answer, byte for byte, and the "udp_port_" text after it ---

int connect_loopback(uint16_t port) {
  const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(socket_fd);
    return -1;
  }
  timeval bound{2, 0};  // a read that waits this long has nothing more to read
  setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return socket_fd;
}

// Reads until `wanted` bytes are held or nothing more comes.
std::string read_bytes(int socket_fd, std::string held, size_t wanted) {
  char buffer[4096];
  while (held.size() < wanted) {
    const ssize_t received = recv(socket_fd, buffer, sizeof buffer, 0);
    if (received <= 0) break;
    held.append(buffer, static_cast<size_t>(received));
  }
  return held;
}

// The control texts in a run of mux packets (type 254), in order.
std::vector<std::string> control_texts(const std::string& stream) {
  std::vector<std::string> texts;
  size_t at = 0;
  while (at + 12 <= stream.size() && stream.compare(at, 3, "mux") == 0) {
    const size_t length = static_cast<uint8_t>(stream[at + 8]) << 8 | static_cast<uint8_t>(stream[at + 9]);
    if (at + 12 + length > stream.size()) break;
    if (static_cast<uint8_t>(stream[at + 3]) == 254) texts.push_back(stream.substr(at + 12, length).c_str());
    at += 12 + length;
  }
  return texts;
}

struct FirstGetCase {
  const char* name;
  bool product_port;  // mcu_peer's UDP service on 5082 (moved by the map)
};

void PrintTo(const FirstGetCase& test, std::ostream* out) { *out << test.name; }

class TunnelServerFirstGet : public testing::TestWithParam<FirstGetCase> {};

TEST_P(TunnelServerFirstGet, answers_the_exact_head_and_body_and_names_a_moved_udp_port_first) {
  const FirstGetCase& test = GetParam();
  McuPeer mcu({}, test.product_port ? 5082 : 0);
  const int socket_fd = connect_loopback(mcu.http_port);
  ASSERT_GE(socket_fd, 0);
  const std::string request =
      "GET /norvex_tunnel_klav1_v5_4242_udp5082 HTTP/1.1\r\nHost: 127.0.0.1\r\nPragma: no-cache\r\n"
      "Cache-Control: no-cache\r\nAccept: application/x-norvex-tunneled\r\n\r\n";
  ASSERT_EQ(send(socket_fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  const uint16_t announced = test.product_port ? 5082 : mcu.udp_port;
  const std::string expected =
      "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
      "Content-Type: application/x-norvex-tunneled\r\nContent-Length: 15000000\r\n\r\n"
      "unique_id=4242\r\nudp_port=" +
      std::to_string(announced) + "\r\ntunnel_version=5\r\n\r\n";
  // What follows the answer: control texts until the connect check gives up
  // on a client that never posts (the read bound ends the wait first).
  const std::string received = read_bytes(socket_fd, {}, expected.size() + 4096);
  close(socket_fd);
  ASSERT_GE(received.size(), expected.size());
  EXPECT_EQ(received.substr(0, expected.size()), expected);
  const std::vector<std::string> texts = control_texts(received.substr(expected.size()));
  const std::string moved = "udp_port_" + std::to_string(announced);
  if (test.product_port) {
    for (const std::string& text : texts) EXPECT_NE(text.rfind("udp_port_", 0), 0u) << text;
  } else {
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], moved);
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, TunnelServerFirstGet,
                         testing::Values(FirstGetCase{"moved_port", false}, FirstGetCase{"product_port", true}),
                         [](const testing::TestParamInfo<FirstGetCase>& info) { return std::string(info.param.name); });

// tools/mcu_emu.py as the client: an independent implementation of the
// client side, fed one packet on standard input. Sent at once, the packet
// goes with the POST's head, while the first GET's listen function may still
// be running: it must wait for the owner, not be lost.
struct EmulatedClientCase {
  const char* name;
  const char* when;  // mcu_emu.py's option for when the packet goes
};

void PrintTo(const EmulatedClientCase& test, std::ostream* out) { *out << test.name; }

class TunnelServerEmulatedClient : public testing::TestWithParam<EmulatedClientCase> {};

TEST_P(TunnelServerEmulatedClient, gets_the_moved_udp_port_first_and_its_video_packet_echoed) {
  McuPeer mcu({"--echo"});
  const std::string record = testing::TempDir() + "tunnel_server_emulated_client_" + GetParam().name + ".jsonl";
  std::remove(record.c_str());
  const std::string command = "echo '2 80e00001aabbccddeeff' | python3 " + std::string(TB_SOURCE_DIR) +
                              "/tools/mcu_emu.py --client 127.0.0.1:" + std::to_string(mcu.http_port) +
                              " --id 31337 --client-udp 5082 --linger 30 --expect 1 " + GetParam().when +
                              " --record " + record;
  ChildProcess client({"sh", "-c", command});
  client.read_all();
  EXPECT_EQ(client.wait(), 0);
  std::ifstream file(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[0].find("\"status\": 200"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("unique_id=31337\\r\\nudp_port=" + std::to_string(mcu.udp_port) +
                          "\\r\\ntunnel_version=5\\r\\n\\r\\n"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[3].find("\"text\": \"udp_port_" + std::to_string(mcu.udp_port) + "\""), std::string::npos)
      << lines[3];
  EXPECT_EQ(count_containing(lines, "\"mux_id\": 2, \"tunnel_id\": 31337, \"length\": 10, \"payload\": "
                                    "\"80e00001aabbccddeeff\""),
            1u);
}

INSTANTIATE_TEST_SUITE_P(Timing, TunnelServerEmulatedClient,
                         testing::Values(EmulatedClientCase{"after_control", "--after-control"},
                                         EmulatedClientCase{"with_the_post", ""}),
                         [](const testing::TestParamInfo<EmulatedClientCase>& info) {
                           return std::string(info.param.name);
                         });

// --- Heads that drip in ---

// One attempt at a first GET: the tunnel's 200 and its body, a refusal (503
// and the close), or what came before the read bound. Its time is measured.
struct FirstGetAttempt {
  std::string answer;
  std::chrono::milliseconds took{};
};

FirstGetAttempt try_first_get(uint16_t port, uint32_t id, uint32_t deadline_ms) {
  const auto started = std::chrono::steady_clock::now();
  FirstGetAttempt attempt;
  const int socket_fd = connect_loopback(port);
  if (socket_fd < 0) {
    attempt.answer = "(no connection: " + std::string(std::strerror(errno)) + ")";
    return attempt;
  }
  // A hang guard well past the bound the caller checks.
  const uint32_t bound_ms = deadline_ms + 5000;
  timeval bound{static_cast<time_t>(bound_ms / 1000), static_cast<suseconds_t>(bound_ms % 1000 * 1000)};
  setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string request = "GET /norvex_tunnel_klav1_v5_" + std::to_string(id) +
                              "_noudp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(socket_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    attempt.answer = "(send failed: " + std::string(std::strerror(errno)) + ")";
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t received = recv(socket_fd, buffer, sizeof buffer, 0);
      if (received < 0 && attempt.answer.empty()) attempt.answer = "(" + std::string(std::strerror(errno)) + ")";
      if (received <= 0) break;
      attempt.answer.append(buffer, static_cast<size_t>(received));
      if (attempt.answer.find("tunnel_version=5\r\n\r\n") != std::string::npos) break;
    }
  }
  close(socket_fd);
  attempt.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return attempt;
}

// 30 peers each open a connection and drip a head into it, a byte now and one
// every 5 s; mcu_peer has 24 operations. The 31st connection, a real first
// GET, is refused at once (503) or served (when it came before every
// operation had its drip's first byte, once a dripped head reaches its
// deadline), never left to wait past the deadline; and a first GET gets its
// tunnel within the deadline and a second of the first drip.
void dripped_heads_leave_a_first_get_served(uint32_t deadline_ms, const std::vector<std::string>& options) {
  McuPeer mcu(options);
  // The port listens before the HTTP server takes its connections: serving
  // once a request for an unknown tunnel gets its 404.
  const bool serving = eventually([&] {
    const int probe = connect_loopback(mcu.http_port);
    if (probe < 0) return false;
    const std::string request = "GET /norvex_tunnel_klav1_987654 HTTP/1.1\r\nHost: x\r\n\r\n";
    const bool answered =
        send(probe, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        read_bytes(probe, {}, 12).rfind("HTTP/1.1 404", 0) == 0;
    close(probe);
    return answered;
  });
  ASSERT_TRUE(serving);
  constexpr int kDrips = 30;
  const auto started = std::chrono::steady_clock::now();
  std::vector<int> drips;
  for (int i = 0; i < kDrips; ++i) {
    const int socket_fd = connect_loopback(mcu.http_port);
    ASSERT_GE(socket_fd, 0);
    ASSERT_EQ(send(socket_fd, "G", 1, MSG_NOSIGNAL), 1);
    drips.push_back(socket_fd);
  }
  // The drip's pace is the scenario (mcu_peer is another process, on the real
  // clock): a byte every 5 s, a timed wait that the test's end cuts short.
  std::mutex drip_mutex;
  std::condition_variable drip_stop;
  bool stop = false;
  std::thread dripper([&] {
    std::unique_lock lock(drip_mutex);
    while (!drip_stop.wait_for(lock, std::chrono::seconds(5), [&] { return stop; }))
      for (const int socket_fd : drips) (void)send(socket_fd, "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  });
  const FirstGetAttempt first = try_first_get(mcu.http_port, 5151, deadline_ms);
  // Refused: 503, or closed unanswered at once when the socket queue is full
  // (the TCP service manager then closes the connection itself).
  auto refusal = [](const std::string& answer) {
    return answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 || answer.empty() ||
           answer == "(Connection reset by peer)";
  };
  const bool refused = refusal(first.answer);
  const bool served = first.answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
                      first.answer.find("unique_id=5151\r\n") != std::string::npos;
  EXPECT_TRUE(refused || served) << first.answer << " after " << first.took.count() << " ms";
  EXPECT_LE(first.took.count(), deadline_ms + 1000) << "the 31st connection waited past the deadline";
  // An operation frees when the server cuts a dripped head: a refused first GET
  // tries again each time one of the dripping connections is closed (no sooner,
  // so that it does not hammer the server), until the deadline and a second.
  std::vector<bool> seen_cut(drips.size(), false);
  auto wait_for_a_cut = [&] {
    std::vector<pollfd> open;
    std::vector<size_t> which;
    for (size_t i = 0; i < drips.size(); ++i)
      if (!seen_cut[i]) {
        open.push_back({drips[i], POLLIN, 0});
        which.push_back(i);
      }
    const auto left = std::chrono::milliseconds(deadline_ms + 1000) - (std::chrono::steady_clock::now() - started);
    const int wait_ms = static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    if (open.empty() || poll(open.data(), open.size(), wait_ms) <= 0) return;
    for (size_t k = 0; k < open.size(); ++k)
      if (open[k].revents != 0) seen_cut[which[k]] = true;
  };
  bool tunnel = served;
  for (int attempt = 0; !tunnel && attempt < 100000; ++attempt) {
    const auto since_drips = std::chrono::steady_clock::now() - started;
    if (since_drips > std::chrono::milliseconds(deadline_ms + 1000)) break;
    wait_for_a_cut();
    const FirstGetAttempt again = try_first_get(mcu.http_port, 5151, deadline_ms);
    EXPECT_LE(again.took.count(), deadline_ms + 1000) << "a first GET left waiting past the deadline";
    tunnel = again.answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
    if (!tunnel) EXPECT_TRUE(refusal(again.answer)) << again.answer;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_TRUE(tunnel);
  EXPECT_LE(took.count(), deadline_ms + 1000);
  // Every dripping connection is closed by the server: refused at once, or
  // cut at its head's deadline (one that waited for an operation starts its
  // deadline when it gets one). The bound only catches a hang.
  int closed = 0;
  for (const int socket_fd : drips) {
    pollfd entry{socket_fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(2 * deadline_ms + 10000)) == 1) ++closed;
  }
  EXPECT_EQ(closed, kDrips);
  {
    std::lock_guard lock(drip_mutex);
    stop = true;
  }
  drip_stop.notify_one();
  dripper.join();
  for (const int socket_fd : drips) close(socket_fd);
}

TEST(TunnelServerHeadDeadline, with_2_s_thirty_dripped_heads_delay_a_first_get_at_most_3_s) {
  dripped_heads_leave_a_first_get_served(2000, {"--head-deadline", "2000"});
}

TEST(TunnelServerHeadDeadlineLong, with_the_default_65_s_thirty_dripped_heads_delay_a_first_get_at_most_66_s) {
  dripped_heads_leave_a_first_get_served(http_server_receive_timeout_ms, {});
}

// Ten POSTs are the most one tunnel takes: the eleventh is answered 580
// without a close packet, and the tunnel is gone (a later GET finds none).
TEST(TunnelServerLimits, an_eleventh_post_gets_580_without_a_close_packet_and_ends_the_tunnel) {
  McuPeer mcu({"--no-udp"});
  const std::string common = " HTTP/1.1\r\nHost: 127.0.0.1\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
  const int get = connect_loopback(mcu.http_port);
  ASSERT_GE(get, 0);
  const std::string first = "GET /norvex_tunnel_klav1_v5_5150_noudp" + common +
                            "Accept: application/x-norvex-tunneled\r\n\r\n";
  ASSERT_EQ(send(get, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  const std::string answer = read_bytes(get, {}, 1);
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  const std::string post = "POST /norvex_tunnel_klav1_5150" + common +
                           "Content-Type: application/x-norvex-tunneled\r\nContent-Length: 15000000\r\n\r\n";
  std::vector<int> posts;
  for (int index = 0; index < 11; ++index) {
    const int socket_fd = connect_loopback(mcu.http_port);
    ASSERT_GE(socket_fd, 0);
    ASSERT_EQ(send(socket_fd, post.data(), post.size(), 0), static_cast<ssize_t>(post.size()));
    posts.push_back(socket_fd);
  }
  // Only the eleventh is answered; the HTTP server reads each head on a
  // thread of its own, so whichever came last in fact gets the answer.
  std::string refused;
  for (int attempt = 0; attempt < 2 && refused.empty(); ++attempt) {
    for (int socket_fd : posts) {
      timeval bound{0, 500'000};
      setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      char buffer[1024];
      const ssize_t received = recv(socket_fd, buffer, sizeof buffer, MSG_PEEK);
      if (received > 0 && std::string(buffer, static_cast<size_t>(received)).rfind("HTTP/1.1 580", 0) == 0) {
        timeval longer{2, 0};
        setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &longer, sizeof longer);
        refused = read_bytes(socket_fd, {}, 4096);
        break;
      }
    }
  }
  ASSERT_EQ(refused.rfind("HTTP/1.1 580 Max Connections\r\n", 0), 0u) << refused;
  const size_t body = refused.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(refused.find("mux", body), std::string::npos) << refused;
  EXPECT_NE(refused.find("Hit tunnel max connection whilst trying to open recv stream", body), std::string::npos);
  for (int socket_fd : posts) close(socket_fd);
  close(get);
  const int later = connect_loopback(mcu.http_port);
  ASSERT_GE(later, 0);
  const std::string again = "GET /norvex_tunnel_klav1_5150" + common + "\r\n";
  ASSERT_EQ(send(later, again.data(), again.size(), 0), static_cast<ssize_t>(again.size()));
  const std::string gone = read_bytes(later, {}, 64);
  close(later);
  EXPECT_EQ(gone.rfind("HTTP/1.1 404", 0), 0u) << gone;
}

// --- Error answers, through curl ---

struct ErrorCase {
  const char* name;
  const char* method;  // curl -X, or "HEAD" (curl -I)
  const char* path;
  int status;
  int reason;  // the close packet's reason at the start of the body; -1: no close packet
  bool empty_body;
};

const ErrorCase kErrorCases[] = {
    {"service_name_in_capitals", "GET", "norvex_tunnel_KLAV1_v5_77_noudp", 500, 9, false},
    {"no_id", "GET", "norvex_tunnel_klav1_v5", 400, 3, false},
    {"id_zero", "GET", "norvex_tunnel_klav1_v5_0_noudp", 400, 3, false},
    {"client_version_4", "GET", "norvex_tunnel_klav1_v4_77_noudp", 403, 6, false},
    {"unknown_tunnel", "GET", "norvex_tunnel_klav1_987654", 404, 4, false},
    {"unknown_tunnel_post", "POST", "norvex_tunnel_klav1_987654", 404, 4, false},
    {"head", "HEAD", "norvex_tunnel_klav1_v5_77_noudp", 405, -1, true},
    {"put", "PUT", "norvex_tunnel_klav1_v5_77_noudp", 404, -1, true},
};

class TunnelServerErrors : public testing::Test {
 protected:
  static void SetUpTestSuite() { mcu = new McuPeer({}); }
  static void TearDownTestSuite() {
    delete mcu;
    mcu = nullptr;
  }
  static McuPeer* mcu;
};
McuPeer* TunnelServerErrors::mcu = nullptr;

TEST_F(TunnelServerErrors, each_refusal_has_its_status_and_close_packet) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const std::string body_path = testing::TempDir() + "tunnel_server_error_body";
  for (const ErrorCase& test : kErrorCases) {
    SCOPED_TRACE(test.name);
    std::remove(body_path.c_str());
    const std::string url = "http://127.0.0.1:" + std::to_string(mcu->http_port) + "/" + test.path;
    std::vector<std::string> command = {"curl", "-s", "-o", body_path, "-w", "%{http_code}", "--max-time", "10"};
    if (std::string(test.method) == "HEAD") {
      command.push_back("-I");
    } else {
      command.insert(command.end(), {"-X", test.method});
    }
    command.push_back(url);
    ChildProcess curl(command);
    const std::string status = curl.read_all();
    curl.wait();
    EXPECT_EQ(status, std::to_string(test.status));
    std::ifstream file(body_path, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (test.reason < 0) {
      if (test.empty_body) {
        EXPECT_EQ(body.find("mux"), std::string::npos) << body;
      }
      continue;
    }
    ASSERT_GE(body.size(), 12u);
    EXPECT_EQ(body.substr(0, 3), "mux");
    EXPECT_EQ(static_cast<uint8_t>(body[3]), 254);
    const size_t length = static_cast<uint8_t>(body[8]) << 8 | static_cast<uint8_t>(body[9]);
    ASSERT_GE(body.size(), 12 + length);
    const std::string close_text = "close_" + std::to_string(test.reason);
    EXPECT_EQ(body.substr(12, length), close_text + std::string(1, '\0'));
  }
}

// The error answers are text/html and quote the path; markup in the path
// comes back as entities, with the status and the close packet unchanged.
TEST_F(TunnelServerErrors, markup_in_the_path_is_quoted_as_text) {
  struct Case {
    const char* path;
    const char* status_line;
    const char* quoted;
  };
  const Case cases[] = {
      {"/norvex_tunnel_klav1_<script>alert(1)</script>", "HTTP/1.1 400 Bad Request\r\n",
       "url norvex_tunnel_klav1_&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"/norvex_tunnel_klav1_v5_0_\"&<b>", "HTTP/1.1 400 Bad Request\r\n",
       "url norvex_tunnel_klav1_v5_0_&quot;&amp;&lt;b&gt;"},
      {"/norvex_tunnel_KLAV1_<img>", "HTTP/1.1 500 Internal Server Error\r\n", "KLAV1_&lt;img&gt;"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    const int socket_fd = connect_loopback(mcu->http_port);
    ASSERT_GE(socket_fd, 0);
    const std::string request = std::string("GET ") + test.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(socket_fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    const std::string answer = read_bytes(socket_fd, {}, 1 << 16);  // to the close
    close(socket_fd);
    EXPECT_EQ(answer.rfind(test.status_line, 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: text/html\r\n"), std::string::npos) << answer;
    const size_t body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    const std::string body = answer.substr(body_at + 4);
    EXPECT_EQ(body.substr(0, 3), "mux");
    EXPECT_NE(body.find(test.quoted), std::string::npos) << body;
    EXPECT_EQ(body.find('<'), std::string::npos) << body;
    EXPECT_EQ(body.find('>'), std::string::npos) << body;
  }
}

// --- The tunnel layer in this process, without tunnels ---
// Objects made by klav_tunnel_create_object have no tunnel: every send to
// the client fails, which is what the video drop needs, and the tunnel's
// call-ups are called here as the tunnel would.

// What the owner was told, in order; its signalling call-up can be held.
struct LayerOwner {
  std::mutex mutex;
  std::condition_variable released;
  bool hold_signalling = false;
  std::vector<uint32_t> fast_updates;     // content flags
  std::vector<uint32_t> destroy_requests;  // reasons
  uint32_t signalling = 0;
};
// Never destroyed: the layer's queue thread may still deliver a call-up
// while the process exits, after a test has ended.
LayerOwner& layer_owner = *new LayerOwner;

void owner_signalling(void*, const uint8_t*, uint32_t, uint32_t, uint16_t, uint32_t, uint16_t) {
  std::unique_lock lock(layer_owner.mutex);
  layer_owner.released.wait(lock, [] { return !layer_owner.hold_signalling; });
  layer_owner.signalling++;
  eventually_notify();
}
void owner_fast_update(void*, uint8_t content) {
  std::lock_guard lock(layer_owner.mutex);
  layer_owner.fast_updates.push_back(content);
  eventually_notify();
}
void owner_destroy_request(void*, uint32_t reason) {
  std::lock_guard lock(layer_owner.mutex);
  layer_owner.destroy_requests.push_back(reason);
  eventually_notify();
}
const KlavTunnelOwnerOps kLayerOwner = {owner_signalling, nullptr, owner_fast_update, owner_destroy_request};

size_t count_of(const std::vector<uint32_t>& values, uint32_t value) {
  return static_cast<size_t>(std::count(values.begin(), values.end(), value));
}

// The layer over an HTTP server with no port (nothing connects), once per
// process; the queue. ctest runs each test of these suites in a process of its
// own (cmake/gtest_suites.cmake), so each starts the layer as it needs it.
MessageQueue* start_layer(bool manual_clock) {
  static MessageQueue* queue = [manual_clock] {
    if (manual_clock) platform_clock_use_manual(10'000);
    tunnel_test_services_start();
    TcpServiceManager* manager = tcp_service_manager_create(1, nullptr, nullptr, -1);
    if (manager == nullptr || http_server_init(manager, 2, 1, 4096, 4096) != 1) return static_cast<MessageQueue*>(nullptr);
    return klav_tunnel_init(nullptr, nullptr);
  }();
  return queue;
}

KlavTunnelObject* owned_object() {
  KlavTunnelObject* object = klav_tunnel_create_object(&kLayerOwner);
  if (object != nullptr) klav_tunnel_set_owner(object, &kLayerOwner, &layer_owner);
  return object;
}

void* user_of(KlavTunnelObject* object) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(klav_tunnel_get_id(object)));
}

void client_sends(KlavTunnelObject* object, uint8_t mux_id, const std::string& payload) {
  klav_tunnel_on_data(user_of(object), reinterpret_cast<const uint8_t*>(payload.data()),
                      static_cast<uint32_t>(payload.size()), mux_id, 0x7F000001, 40000, 0x7F000001, 80);
}

// The owner has had `count` content requests: every message posted before
// the last of them has been delivered too (one queue, one thread).
bool content_requests_reach(size_t count) {
  return eventually([count] {
    std::lock_guard lock(layer_owner.mutex);
    return count_of(layer_owner.fast_updates, 1) >= count;
  });
}

TEST(KlavTunnelLayer, video_fast_updates_reach_the_owner_once_a_second_and_content_ones_always) {
  ASSERT_NE(start_layer(true), nullptr);
  klav_tunnel_configure(1, 1, 8, 0, 0);
  KlavTunnelObject* object = owned_object();
  ASSERT_NE(object, nullptr);
  client_sends(object, klav_tunnel_mux_fast_update, "v");
  platform_clock_advance_ms(500);
  client_sends(object, klav_tunnel_mux_fast_update, "v");
  client_sends(object, klav_tunnel_mux_fast_update, "c");
  client_sends(object, klav_tunnel_mux_fast_update, "c");
  ASSERT_TRUE(content_requests_reach(2));
  {
    std::lock_guard lock(layer_owner.mutex);
    EXPECT_EQ(count_of(layer_owner.fast_updates, 0), 1u);
  }
  platform_clock_advance_ms(600);  // 1100 ms after the first
  client_sends(object, klav_tunnel_mux_fast_update, "v");
  client_sends(object, klav_tunnel_mux_fast_update, "x");  // ignored
  client_sends(object, klav_tunnel_mux_fast_update, "c");
  ASSERT_TRUE(content_requests_reach(3));
  std::lock_guard lock(layer_owner.mutex);
  EXPECT_EQ(count_of(layer_owner.fast_updates, 0), 2u);
  EXPECT_EQ(layer_owner.fast_updates.size(), 5u);
}

std::string rtp_packet(bool marker) {
  std::string packet(20, '\x11');
  packet[0] = static_cast<char>(0x80);
  packet[1] = static_cast<char>(marker ? 0x80 | 96 : 96);
  return packet;
}

TEST(KlavTunnelLayer, after_a_failed_video_send_packets_are_dropped_up_to_and_including_the_marker) {
  ASSERT_NE(start_layer(true), nullptr);
  klav_tunnel_configure(1, 1, 8, 0, 0);
  KlavTunnelObject* object = owned_object();
  ASSERT_NE(object, nullptr);
  const uint32_t handle = klav_tunnel_get_handle(object);
  // Each attempted send fails (no tunnel) and, a second and more after the
  // last, asks the owner for a key frame; a dropped packet asks nothing.
  struct Step {
    bool marker;
    uint32_t dropping_after;
  };
  const Step steps[] = {{false, 1}, {false, 1}, {true, 0}, {false, 1}};
  for (const Step& step : steps) {
    const std::string packet = rtp_packet(step.marker);
    EXPECT_EQ(klav_tunnel_send_video(handle, reinterpret_cast<const uint8_t*>(packet.data()),
                                     static_cast<uint32_t>(packet.size())),
              0);
    EXPECT_EQ(klav_tunnel_video_dropping(object), step.dropping_after);
    platform_clock_advance_ms(2000);
  }
  client_sends(object, klav_tunnel_mux_fast_update, "c");
  ASSERT_TRUE(content_requests_reach(1));
  std::lock_guard lock(layer_owner.mutex);
  EXPECT_EQ(count_of(layer_owner.fast_updates, 0), 2u);  // the first and the fourth packet were tried
}

TEST(KlavTunnelLayer, admits_no_more_objects_than_configured_and_none_while_disabled) {
  ASSERT_NE(start_layer(false), nullptr);
  EXPECT_EQ(klav_tunnel_create_object(&kLayerOwner), nullptr);  // all settings 0 after init
  klav_tunnel_configure(1, 1, 2, 0, 0);
  KlavTunnelObject* first = klav_tunnel_create_object(&kLayerOwner);
  KlavTunnelObject* second = klav_tunnel_create_object(&kLayerOwner);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(klav_tunnel_create_object(&kLayerOwner), nullptr);
  klav_tunnel_destroy_object(first, 2);
  KlavTunnelObject* third = klav_tunnel_create_object(&kLayerOwner);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(klav_tunnel_get_counts().live, 2u);
  // A refused tunnel is told why.
  uint32_t reason = 0;
  klav_tunnel_set_listen_function([](KlavTunnelObject*, uint32_t, uint16_t, uint32_t, uint32_t) {});
  EXPECT_EQ(klav_tunnel_on_incoming(nullptr, 0x7F000001, 40000, &reason), 0);
  EXPECT_EQ(reason, klav_tunnel_refused_full);
  klav_tunnel_configure(0, 1, 2, 0, 0);
  EXPECT_EQ(klav_tunnel_on_incoming(nullptr, 0x7F000001, 40000, &reason), 0);
  EXPECT_EQ(reason, klav_tunnel_refused_disabled);
  // Disabling asked the owner of both live objects to destroy them.
  ASSERT_TRUE(eventually([] {
    std::lock_guard lock(layer_owner.mutex);
    return layer_owner.destroy_requests.size() >= 2;
  }));
  klav_tunnel_destroy_object(second, 2);
  klav_tunnel_destroy_object(third, 2);
  EXPECT_EQ(klav_tunnel_get_counts().live, 0u);
}

TEST(KlavTunnelLayer, disabling_asks_the_owner_to_destroy_every_object_with_reason_2) {
  ASSERT_NE(start_layer(false), nullptr);
  klav_tunnel_configure(1, 1, 8, 0, 0);
  KlavTunnelObject* objects[3] = {owned_object(), owned_object(), owned_object()};
  for (KlavTunnelObject* object : objects) ASSERT_NE(object, nullptr);
  LogCapture::instance().clear();
  klav_tunnel_configure(0, 1, 8, 0, 0);
  ASSERT_TRUE(eventually([] {
    std::lock_guard lock(layer_owner.mutex);
    return layer_owner.destroy_requests.size() >= 3;
  }));
  {
    std::lock_guard lock(layer_owner.mutex);
    EXPECT_EQ(count_of(layer_owner.destroy_requests, 2), 3u);
  }
  EXPECT_EQ(LogCapture::instance().count("Closed 3 Tallowbridge connections as Tallowbridge no longer enabled"), 1u);
  for (KlavTunnelObject* object : objects) klav_tunnel_destroy_object(object, 2);
  EXPECT_EQ(klav_tunnel_get_counts().live, 0u);
}

TEST(KlavTunnelLayer, a_remote_teardown_on_a_full_queue_waits_for_nothing_and_still_reaches_the_owner) {
  MessageQueue* queue = start_layer(false);
  ASSERT_NE(queue, nullptr);
  klav_tunnel_configure(1, 1, 8, 0, 0);
  KlavTunnelObject* object = owned_object();
  ASSERT_NE(object, nullptr);
  {
    std::lock_guard lock(layer_owner.mutex);
    layer_owner.hold_signalling = true;
  }
  // The queue thread is held in the owner's signalling call-up; the largest
  // signalling messages, then small ones the layer ignores, fill the queue.
  const std::string largest(tunnel_socket_max_payload_bytes, 'S');
  client_sends(object, klav_tunnel_mux_signalling, largest);
  client_sends(object, klav_tunnel_mux_signalling, largest);
  client_sends(object, klav_tunnel_mux_signalling, largest);
  klav_tunnel_message filler{};
  filler.kind = 99;
  while (message_queue_post(queue, &filler, sizeof(filler)) != 0) {
  }
  LogCapture::instance().clear();
  // The tunnel calls this with its mutex held: it must come back at once.
  auto teardown = std::async(std::launch::async, [object] { klav_tunnel_on_teardown(user_of(object), 5); });
  ASSERT_EQ(teardown.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(LogCapture::instance().count("queue full, destroy request held for the queue thread"), 1u);
  {
    std::lock_guard lock(layer_owner.mutex);
    EXPECT_TRUE(layer_owner.destroy_requests.empty());
    layer_owner.hold_signalling = false;
  }
  layer_owner.released.notify_all();
  // The held request goes out right after the call-up that was held, so the signalling
  // queued behind it may still be on its way when the request arrives: wait for both.
  ASSERT_TRUE(eventually([] {
    std::lock_guard lock(layer_owner.mutex);
    return layer_owner.destroy_requests.size() == 1 && layer_owner.signalling >= 2;
  }));
  std::lock_guard lock(layer_owner.mutex);
  EXPECT_EQ(layer_owner.destroy_requests.size(), 1u);
  EXPECT_EQ(layer_owner.destroy_requests[0], 5u);
}

TEST(KlavTunnelLayer, rtp_marker_bit_and_timestamp_read_only_what_the_packet_holds) {
  const uint8_t packet[] = {0x80, 0xE0, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 1};
  EXPECT_EQ(rtp_marker_bit(packet, sizeof packet), 1u);
  EXPECT_EQ(rtp_marker_bit(packet, 1), 0u);
  const uint8_t unmarked[] = {0x80, 0x60};
  EXPECT_EQ(rtp_marker_bit(unmarked, 2), 0u);
  EXPECT_EQ(rtp_timestamp(packet, sizeof packet), 0x12345678u);
  EXPECT_EQ(rtp_timestamp(packet, 7), 0u);
}

// --- Media destinations, on a client tunnel connected to mcu_peer ---

struct SinkRoute {
  void* handle;
  uint32_t remote_address;
  uint16_t remote_port;
  uint16_t local_port;
  tunnel_destination_sink_fn fallback;
  uint32_t fallback_value;
  uint32_t value;
  uint32_t kind;
  std::string prefix;
  int socket;
};
struct RecordingSink {
  std::mutex mutex;
  std::vector<SinkRoute> routes;
  int locked = 0;
  int unbalanced = 0;  // a route set outside the sink's lock
} recording_sink;

void sink_lock(const char*, unsigned) {
  recording_sink.mutex.lock();
  recording_sink.locked++;
}
void sink_unlock(const char*, unsigned) {
  recording_sink.locked--;
  recording_sink.mutex.unlock();
  eventually_notify();
}
void sink_set_route(void* handle, uint32_t remote_address, uint16_t remote_port, uint16_t local_port,
                    tunnel_destination_sink_fn fallback, uint32_t fallback_value, uint32_t value, uint32_t kind,
                    const uint8_t* prefix, int socket) {
  if (recording_sink.locked != 1) recording_sink.unbalanced++;
  recording_sink.routes.push_back(SinkRoute{handle, remote_address, remote_port, local_port, fallback, fallback_value,
                                            value, kind,
                                            prefix != nullptr ? std::string(reinterpret_cast<const char*>(prefix), 8)
                                                              : std::string(),
                                            socket});
}
const TunnelDestinationSinkOps kRecordingSink = {sink_lock, sink_unlock, sink_set_route};

int fallback_send(uint32_t, const uint8_t*, uint32_t) { return 1; }

std::atomic<int> client_connected{0};
int client_on_connected(void*, uint32_t) {
  client_connected.fetch_add(1);
  eventually_notify();
  return 1;
}
const TunnelOwnerOps kDestinationClient = {client_on_connected, nullptr, nullptr, nullptr, nullptr};

SinkRoute last_route() {
  std::lock_guard lock(recording_sink.mutex);
  return recording_sink.routes.empty() ? SinkRoute{} : recording_sink.routes.back();
}

std::string status_page() {
  static char buffer[16384];
  TextBuffer page = text_buffer_over(buffer, sizeof buffer);
  tunnel_socket_status_page(&page, 0);
  return std::string(buffer, static_cast<size_t>(page.length));
}

TEST(TunnelMediaDestinations, routes_follow_the_mode_and_hold_the_tunnel_until_the_context_is_released) {
  McuPeer mcu({"--no-udp"});
  tunnel_test_services_start();
  ASSERT_TRUE(tunnel_test_module_start(nullptr));  // no UDP: TCP mode, direct
  TunnelSocket* tunnel = tunnel_socket_create(&kDestinationClient, nullptr, "klav1");
  ASSERT_NE(tunnel, nullptr);
  ASSERT_EQ(tunnel_socket_connect_simple(tunnel, 0x7F000001, mcu.http_port, 0), 1);
  ASSERT_TRUE(eventually([] { return client_connected.load() == 1; }));

  EXPECT_EQ(ts_enable_media_configuration(tunnel, 3, 4, fallback_send, 77), nullptr);
  TunnelMediaDestination* destination = ts_enable_media_configuration(tunnel, 1, 2, fallback_send, 77);
  ASSERT_NE(destination, nullptr);
  void* const handle = reinterpret_cast<void*>(static_cast<uintptr_t>(5));
  EXPECT_EQ(ts_destination_ops.open(destination, handle, &kRecordingSink), 1);
  EXPECT_EQ(ts_destination_ops.refresh(destination, 0, 0, 99, 0), 1);
  const uint32_t id = tunnel_socket_id(tunnel);
  const std::string prefix = std::string("mux") + '\x02' + static_cast<char>(id >> 24) +
                             static_cast<char>(id >> 16) + static_cast<char>(id >> 8) + static_cast<char>(id);
  SinkRoute route = last_route();
  EXPECT_EQ(route.handle, handle);
  EXPECT_EQ(route.kind, static_cast<uint32_t>(tunnel_destination_route_tcp));
  EXPECT_EQ(route.remote_address, 0x7F000001u);
  EXPECT_EQ(route.remote_port, mcu.http_port);
  EXPECT_EQ(route.value, 99u);
  EXPECT_EQ(route.prefix, prefix);
  EXPECT_EQ(route.socket, tunnel_socket_local_port(tunnel));  // send slot 0's socket
  EXPECT_NE(status_page().find("Media destination 1: dst_handle: 5, mux_id: 2, mode: TCP, tcp_conn: 0\n"),
            std::string::npos)
      << status_page();

  // The fall-back asked for: the sink gets the function and its value.
  EXPECT_EQ(ts_destination_ops.refresh(destination, 0, 0, 99, 1), 1);
  route = last_route();
  EXPECT_EQ(route.kind, static_cast<uint32_t>(tunnel_destination_route_none));
  EXPECT_EQ(route.fallback, &fallback_send);
  EXPECT_EQ(route.fallback_value, 77u);
  EXPECT_NE(status_page().find("mode: SINK FN\n"), std::string::npos);
  EXPECT_EQ(ts_destination_ops.refresh(destination, 0, 0, 99, 0), 1);
  ASSERT_EQ(last_route().kind, static_cast<uint32_t>(tunnel_destination_route_tcp));

  // The teardown closes the send connection (the route goes with it), but the
  // enabled destination keeps the record until its context is released.
  tunnel_socket_teardown(tunnel, 2, __FILE__, __LINE__);
  ASSERT_TRUE(eventually([] {
    const SinkRoute now = last_route();
    return now.kind == tunnel_destination_route_none && now.socket == -1 && now.fallback == nullptr;
  }));
  EXPECT_EQ(tunnel_socket_count(), 1u);
  EXPECT_EQ(ts_destination_ops.destroy(destination), 1);
  EXPECT_EQ(ts_destination_ops.context_release(destination), 1);
  EXPECT_TRUE(eventually([] { return tunnel_socket_count() == 0; }));
  std::lock_guard lock(recording_sink.mutex);
  EXPECT_EQ(recording_sink.unbalanced, 0);
}

// --- The layer serving in this process; tools/mcu_emu.py as its client ---
// The emulated client (no UDP: TCP mode) is fed its packets through a FIFO,
// so that the test can move the manual clock between them.

// The object the test's listen function accepted; it owns it through
// layer_owner, and the video destination reports to the recording sink.
std::atomic<KlavTunnelObject*> served_object{nullptr};
void served_listen(KlavTunnelObject* object, uint32_t, uint16_t, uint32_t, uint32_t) {
  klav_tunnel_set_owner(object, &kLayerOwner, &layer_owner);
  klav_tunnel_enable_video(object);
  TunnelMediaDestination* video = klav_tunnel_get_destination(object, 1);
  if (video != nullptr) (void)ts_destination_ops.open(video, &served_object, &kRecordingSink);
  served_object.store(object);
  eventually_notify();
}

// Serving on a free port, the listen function set and 8 objects allowed.
uint16_t serve_layer() {
  static const uint16_t port = loopback_free_port();
  if (tunnel_test_layer_serve(port, nullptr) == nullptr) return 0;
  klav_tunnel_set_listen_function(served_listen);
  klav_tunnel_configure(1, 1, 8, 0, 0);
  return port;
}

// The served video route once the tunnel is connected: TCP, or the
// fall-back functions (a cleared route has neither).
bool video_route_set() {
  return eventually([] {
    std::lock_guard lock(recording_sink.mutex);
    for (const SinkRoute& route : recording_sink.routes) {
      if (route.kind == tunnel_destination_route_tcp || route.fallback != nullptr) return true;
    }
    return false;
  });
}

struct EmulatedTunnelClient {
  std::string fifo;
  std::string record;
  std::unique_ptr<ChildProcess> process;
  int input = -1;

  EmulatedTunnelClient(uint16_t port, const std::string& name, const std::string& options)
      : fifo(testing::TempDir() + name + ".in"), record(testing::TempDir() + name + ".jsonl") {
    std::remove(fifo.c_str());
    std::remove(record.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0) return;
    process = std::make_unique<ChildProcess>(std::vector<std::string>{
        "sh", "-c",
        "exec python3 " + std::string(TB_SOURCE_DIR) + "/tools/mcu_emu.py --client 127.0.0.1:" +
            std::to_string(port) + " --id 777 " + options + " --record " + record + " < " + fifo});
    // The writer's open fails until the shell has opened the reading end.
    static_cast<void>(eventually([&] {
      input = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      return input >= 0;
    }));
    if (input >= 0) (void)fcntl(input, F_SETFL, 0);
  }
  ~EmulatedTunnelClient() { finish(); }

  bool send(uint8_t mux_id, const std::string& hex) const {
    const std::string line = std::to_string(mux_id) + " " + hex + "\n";
    return input >= 0 && write(input, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // Ends its standard input and waits for it; its recorded lines.
  std::vector<std::string> finish() {
    if (input >= 0) close(input);
    input = -1;
    if (process != nullptr) {
      process->read_all();
      process->wait();
      process.reset();
    }
    std::ifstream file(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
};

// Serving, and an emulated client connected to it in TCP mode (its video
// route set); null when either failed.
std::unique_ptr<EmulatedTunnelClient> connected_client(const std::string& name, const std::string& options) {
  const uint16_t port = serve_layer();
  if (port == 0) return nullptr;
  auto client = std::make_unique<EmulatedTunnelClient>(port, name, options);
  if (client->input < 0 || !video_route_set()) return nullptr;
  return client;
}

TEST(KlavTunnelServed, video_fast_updates_500_ms_apart_reach_the_owner_once_and_content_ones_always) {
  platform_clock_use_manual(10'000);
  const auto client = connected_client("served_fast_updates", "--linger 1");
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->send(klav_tunnel_mux_fast_update, "76"));  // "v"
  ASSERT_TRUE(eventually([] {
    std::lock_guard lock(layer_owner.mutex);
    return !layer_owner.fast_updates.empty();
  }));
  platform_clock_advance_ms(500);
  ASSERT_TRUE(client->send(klav_tunnel_mux_fast_update, "76"));
  ASSERT_TRUE(client->send(klav_tunnel_mux_fast_update, "63"));  // "c"
  ASSERT_TRUE(client->send(klav_tunnel_mux_fast_update, "63"));
  // One stream, one queue: the content requests come after the second "v".
  ASSERT_TRUE(content_requests_reach(2));
  std::lock_guard lock(layer_owner.mutex);
  EXPECT_EQ(count_of(layer_owner.fast_updates, 0), 1u);
  EXPECT_EQ(layer_owner.fast_updates.size(), 3u);
}

// Every stream send fails with would_block while armed: the send connection is full.
std::atomic<bool> send_connection_full{false};
platform_socket_fault full_send_connection(void*, const platform_socket_fault_query& query) {
  platform_socket_fault fault;
  fault.would_block = query.operation == platform_socket_operation::tcp_send && send_connection_full.load();
  return fault;
}

std::string hex_of(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char byte : bytes) {
    hex += digits[static_cast<uint8_t>(byte) >> 4];
    hex += digits[static_cast<uint8_t>(byte) & 15];
  }
  return hex;
}

TEST(KlavTunnelServed, after_a_video_send_fails_on_a_full_connection_the_client_gets_nothing_up_to_the_marker) {
  platform_clock_use_manual(10'000);
  const auto client = connected_client("served_video_drop", "--expect 1 --linger 30");
  ASSERT_NE(client, nullptr);
  const uint32_t handle = klav_tunnel_get_handle(served_object.load());
  platform_socket_set_fault_hook(full_send_connection, nullptr);
  // The first send meets the full connection; the rest of its frame, up to
  // and including the marker packet, is dropped; the next frame goes.
  struct Step {
    bool full;
    bool marker;
    int sent;
    uint32_t dropping_after;
  };
  const Step steps[] = {{true, false, 0, 1}, {false, false, 0, 1}, {false, true, 0, 0}, {false, false, 1, 0}};
  std::vector<std::string> packets;
  for (const Step& step : steps) {
    std::string packet = rtp_packet(step.marker);
    packet[3] = static_cast<char>(packets.size() + 1);  // the sequence number tells them apart
    packets.push_back(packet);
    send_connection_full.store(step.full);
    EXPECT_EQ(klav_tunnel_send_video(handle, reinterpret_cast<const uint8_t*>(packet.data()),
                                     static_cast<uint32_t>(packet.size())),
              step.sent)
        << packets.size();
    EXPECT_EQ(klav_tunnel_video_dropping(served_object.load()), step.dropping_after) << packets.size();
  }
  platform_socket_set_fault_hook(nullptr, nullptr);
  // The failed send asked the owner for a key frame.
  EXPECT_TRUE(eventually([] {
    std::lock_guard lock(layer_owner.mutex);
    return count_of(layer_owner.fast_updates, 0) == 1;
  }));
  const std::vector<std::string> lines = client->finish();
  std::vector<std::string> video;
  for (const std::string& line : lines) {
    if (line.find("\"mux_id\": 2,") != std::string::npos) video.push_back(line);
  }
  ASSERT_EQ(video.size(), 1u);
  EXPECT_NE(video[0].find("\"payload\": \"" + hex_of(packets.back()) + "\""), std::string::npos) << video[0];
}

// The first GET decides the route: direct, the send connection's socket; a
// proxy's (its Via header), the layer's sends through the fall-back.
struct ServedRouteCase {
  const char* name;
  const char* client_options;
  uint32_t kind;
  bool fallback;
  const char* status_mode;
};

void PrintTo(const ServedRouteCase& test, std::ostream* out) { *out << test.name; }

class KlavTunnelServedRoute : public testing::TestWithParam<ServedRouteCase> {};

TEST_P(KlavTunnelServedRoute, the_first_get_decides_the_tcp_mode_video_route) {
  const ServedRouteCase& test = GetParam();
  const auto client = connected_client(std::string("served_route_") + test.name, test.client_options);
  ASSERT_NE(client, nullptr);
  const SinkRoute route = last_route();
  EXPECT_EQ(route.handle, static_cast<void*>(&served_object));
  EXPECT_EQ(route.kind, test.kind);
  EXPECT_EQ(route.fallback != nullptr, test.fallback);
  EXPECT_EQ(route.socket >= 0, !test.fallback);
  if (test.fallback) {
    EXPECT_EQ(route.fallback_value, klav_tunnel_get_handle(served_object.load()));
  }
  // The destination takes its mode just after it has told the sink.
  const std::string line = std::string("Media destination 1: dst_handle: ") +
                           std::to_string(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&served_object))) +
                           ", mux_id: 2, " +
                           test.status_mode;
  EXPECT_TRUE(eventually([&line] { return status_page().find(line) != std::string::npos; })) << status_page();
  std::lock_guard lock(recording_sink.mutex);
  EXPECT_EQ(recording_sink.unbalanced, 0);
}

INSTANTIATE_TEST_SUITE_P(
    FirstGet, KlavTunnelServedRoute,
    testing::Values(ServedRouteCase{"direct", "--linger 1", tunnel_destination_route_tcp, false, "mode: TCP, tcp_conn: "},
                    ServedRouteCase{"proxy", "--linger 1 --via '1.1 proxy.example'", tunnel_destination_route_none,
                                    true, "mode: SINK FN\n"}),
    [](const testing::TestParamInfo<ServedRouteCase>& info) { return std::string(info.param.name); });

}  // namespace
