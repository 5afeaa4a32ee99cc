// The tunnel's server side and the product tunnel layer, run in mcu_peer (its
// own process: the tunnel module keeps one list per process). The client is
// sip_peer (the client tunnel and the SIP stack, a second implementation of
// the protocol), curl (the error answers) or a plain socket (the exact bytes
// of the first answer).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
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
  for (int attempt = 0; attempt < 500 && !port_listening(port); ++attempt) usleep(20'000);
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

// --- A whole call: sip_peer calls mcu_peer through the tunnel ---

struct CallCase {
  const char* name;
  bool mcu_udp;
  const char* mcu_log;   // what mcu_peer says of the mode
  const char* tcp_mode;  // sip_peer's tunnel_connected
};

void PrintTo(const CallCase& test, std::ostream* out) { *out << test.name; }

class TunnelServerCall : public testing::TestWithParam<CallCase> {};

TEST_P(TunnelServerCall, connects_echoes_both_media_lines_and_ends_from_the_mcu_side) {
  const CallCase& test = GetParam();
  std::vector<std::string> options = {"--echo", "--hangup-after", "3000"};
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

  const std::vector<std::string> mcu_lines = mcu.lines_until("\"event\":\"destroyed\"");
  EXPECT_EQ(count_containing(mcu_lines, test.mcu_log), 1u);
  EXPECT_EQ(count_containing(mcu_lines, "\"event\":\"incoming_call\""), 1u);
  EXPECT_EQ(count_containing(mcu_lines, "\"event\":\"call_connected\""), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TunnelServerCall,
                         testing::Values(CallCase{"udp", true, "Connected in UDP mode.", "0"},
                                         CallCase{"tcp", false, "Connected in TCP mode", "1"}),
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

}  // namespace
