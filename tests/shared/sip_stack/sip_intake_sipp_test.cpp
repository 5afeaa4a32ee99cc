// The stack's UDP and TCP intake against real peers: build/bin/sip_peer listens
// on 127.0.0.1 and
// - sipp (Debian's sip-tester) sends every out-of-dialog method
//   (tests/data/sip_stack/sipp_stateless_methods.xml): OPTIONS gets 200 with the
//   Allow list, INFO, BYE, CANCEL, REFER and UPDATE 481, SUBSCRIBE 501, an ACK
//   nothing, and with both connections held by an unanswered INVITE ("100
//   Trying" each) the next INVITE 486; every To tag the stateless answers
//   carry is the first 12 hexadecimal digits of the Call-ID's MD5 (python's
//   hashlib is the oracle);
// - Wireshark reads the responses as clean SIP, and flags a cut one;
// - over TCP, two requests in one send() are both answered, in order;
// - hostile TCP peers (tools/test_peers/sip_intake_peer.py: a peer that never
//   reads, 2N one-byte connections, a 3N burst, 700 connections, descriptors
//   run out) never keep UDP OPTIONS from being answered within 1 s, also when
//   a TCP service manager listens for the stack (--tcp-service-port); the
//   stack logs why it closes or leaves a connection unanswered, by the path
//   the peer saw; at the descriptor limit no connection that sent a request
//   is closed or reset, and one after the storm is answered;
// - through that manager, sipp's OPTIONS over TCP gets 200 and the stack logs
//   no failure to register with the manager.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <chrono>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/oracle_tool.h"

namespace {

// Real time allowed for a peer to answer; a bound, not a pause.
constexpr int kAnswerBoundMs = 20'000;

bool installed(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A port free for both UDP and TCP at the time of asking.
uint16_t freePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint16_t port = 0;
    int udp = loopback_udp_open(&port);
    if (udp < 0) continue;
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_socket_address(port);
    bool free = tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(udp);
    if (tcp >= 0) close(tcp);
    if (free) return port;
  }
  return 0;
}

std::string request(const std::string& method, uint16_t ourPort, const std::string& callId,
                    int cseq, const char* transport = "UDP") {
  return method + " sip:peer@127.0.0.1 SIP/2.0\r\n" + "Via: SIP/2.0/" + transport +
         " 127.0.0.1:" + std::to_string(ourPort) + ";branch=z9hG4bK" + std::to_string(cseq) +
         "\r\nFrom: <sip:test@127.0.0.1>;tag=t" + std::to_string(cseq) +
         "\r\nTo: <sip:peer@127.0.0.1>\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) +
         " " + method + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// The next datagram, or empty after the bound.
std::string receive(int fd, int boundMs = kAnswerBoundMs) {
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, boundMs) != 1) return {};
  char buffer[9000];
  long got = recv(fd, buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

std::string md5Tag(const std::string& callId) {
  std::string digest;
  EXPECT_EQ(oracle_tool_run({"python3", "-c",
                             "import hashlib,sys;"
                             "print(hashlib.md5(sys.argv[1].encode()).hexdigest()[:12].upper(),end='')",
                             callId},
                            &digest),
            0);
  return digest;
}

std::string headerValue(const std::string& message, const std::string& name) {
  std::istringstream lines(message);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(name + ":", 0) == 0) {
      std::string value = line.substr(name.size() + 1);
      return value.substr(value.find_first_not_of(' '));
    }
  }
  return {};
}

std::string tagOf(const std::string& to) {
  size_t at = to.find(";tag=");
  return at == std::string::npos ? std::string() : to.substr(at + 5, to.find(';', at + 5) - at - 5);
}

// A sip_peer is ready once it answers OPTIONS on its UDP port (asked until it
// does, within the bound).
bool answersOnUdp(uint16_t udpPort) {
  uint16_t ourPort = 0;
  int fd = loopback_udp_open(&ourPort);
  if (fd < 0) return false;
  std::string answer;
  for (int attempt = 0; attempt < 100 && answer.empty(); ++attempt) {
    std::string ping = request("OPTIONS", ourPort, "ready@test", attempt + 1);
    sockaddr_in to = loopback_socket_address(udpPort);
    if (sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        static_cast<long>(ping.size()))
      break;
    answer = receive(fd, 200);
  }
  close(fd);
  return !answer.empty();
}

class SipIntakeSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freePort();
    ASSERT_NE(port, 0);
    tcpPort = freePort();
    ASSERT_NE(tcpPort, 0);
    peer = std::make_unique<ChildProcess>(std::vector<std::string>{
        std::string(TB_BIN_DIR) + "/sip_peer", "--listen-udp", std::to_string(port),
        "--listen-tcp", std::to_string(tcpPort), "--connections", "2"});
    ASSERT_TRUE(peer->started());
    socketFd = loopback_udp_open(&ourPort);
    ASSERT_GE(socketFd, 0);
    // The peer answers once it listens: ask until it does.
    for (int attempt = 0; attempt < 100 && firstAnswer.empty(); ++attempt) {
      send(request("OPTIONS", ourPort, "ready@test", 1));
      firstAnswer = receive(socketFd, 200);
    }
    ASSERT_FALSE(firstAnswer.empty()) << "sip_peer did not answer on UDP port " << port;
  }
  void TearDown() override {
    if (socketFd >= 0) close(socketFd);
  }
  void send(const std::string& text) {
    sockaddr_in to = loopback_socket_address(port);
    ASSERT_EQ(sendto(socketFd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              static_cast<long>(text.size()));
  }

  uint16_t port = 0;
  uint16_t tcpPort = 0;
  uint16_t ourPort = 0;
  int socketFd = -1;
  std::string firstAnswer;
  std::unique_ptr<ChildProcess> peer;
};

TEST_F(SipIntakeSipp, every_out_of_dialog_method_gets_its_stateless_answer_from_sipp) {
  if (!installed("sipp")) GTEST_SKIP() << "sipp (Debian package sip-tester) is not installed";
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string messages = scratch.path() + "/messages.log";
  std::string output;
  const int result = oracle_tool_run(
      {"sipp", "-sf", std::string(TB_SOURCE_DIR) + "/tests/data/sip_stack/sipp_stateless_methods.xml",
       "-m", "1", "-i", "127.0.0.1", "-p", std::to_string(freePort()),
       "127.0.0.1:" + std::to_string(port), "-timeout", "20s", "-timeout_error", "-nostdin",
       "-trace_msg", "-message_file", messages},
      &output);
  EXPECT_EQ(result, 0) << output;

  // Every answer sipp received: the tags the stack made come from the Call-ID.
  std::ifstream file(messages);
  std::stringstream all;
  all << file.rdbuf();
  const std::string text = all.str();
  size_t received = 0;
  size_t tagsChecked = 0;
  size_t trying = 0;
  for (size_t at = text.find("message received"); at != std::string::npos;
       at = text.find("message received", at + 1)) {
    ++received;
    const std::string message = text.substr(text.find('\n', at) + 1);
    const std::string tag = tagOf(headerValue(message, "To"));
    if (tag == "someone") continue;  // the request carried its own To tag
    const size_t status = message.find("SIP/2.0 ");
    if (status != std::string::npos && message.compare(status, 12, "SIP/2.0 100 ") == 0) {
      // A held INVITE's provisional answer carries no To tag.
      EXPECT_EQ(tag, "") << message.substr(0, 400);
      ++trying;
      continue;
    }
    EXPECT_EQ(tag, md5Tag(headerValue(message, "Call-ID"))) << message.substr(0, 400);
    ++tagsChecked;
  }
  // 200, five 481, 501, 200, two 100 and 486; BYE's 481 keeps the request's tag.
  EXPECT_EQ(received, 11u) << text;
  EXPECT_EQ(trying, 2u);
  EXPECT_EQ(tagsChecked, 8u);
}

TEST_F(SipIntakeSipp, responses_read_cleanly_in_wireshark_and_a_cut_one_does_not) {
  if (!installed("tshark") || !installed("text2pcap")) GTEST_SKIP() << "tshark is not installed";
  std::vector<std::string> answers = {firstAnswer};
  int cseq = 2;
  for (const char* method : {"INFO", "SUBSCRIBE", "BYE", "OPTIONS"}) {
    send(request(method, ourPort, "wireshark@test", cseq++));
    answers.push_back(receive(socketFd));
    ASSERT_FALSE(answers.back().empty()) << method;
  }
  EXPECT_EQ(answers[1].rfind("SIP/2.0 481 ", 0), 0u) << answers[1];
  EXPECT_EQ(answers[2].rfind("SIP/2.0 501 ", 0), 0u) << answers[2];
  EXPECT_EQ(answers[4].rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answers[4];

  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string ports = std::to_string(port) + "," + std::to_string(ourPort);
  auto findings = [&](const std::string& bytes) {
    const std::string textPath = scratch.path() + "/response.bin";
    const std::string capture = scratch.path() + "/response.pcap";
    std::ofstream(textPath, std::ios::binary) << bytes;
    EXPECT_EQ(oracle_tool_run({"sh", "-c",
                               "od -Ax -tx1 -v '" + textPath + "' | text2pcap -q -u " + ports +
                                   " - '" + capture + "'"},
                              nullptr),
              0);
    std::string found;
    EXPECT_EQ(oracle_tool_run({"tshark", "-r", capture, "-d",
                               "udp.port==" + std::to_string(port) + ",sip", "-Y",
                               "_ws.malformed || _ws.expert.severity >= warning"},
                              &found),
              0);
    return found;
  };
  for (const std::string& answer : answers) EXPECT_EQ(findings(answer), "") << answer;
  // The oracle can fail: a response cut inside its Content-Length header.
  const std::string& whole = answers[4];
  EXPECT_NE(findings(whole.substr(0, whole.find("Content-Length: ") + 10)), "");
}

TEST_F(SipIntakeSipp, two_tcp_requests_in_one_send_are_both_answered_in_order) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to = loopback_socket_address(tcpPort);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string both = request("OPTIONS", ourPort, "tcp@test", 1, "TCP") +
                           request("SUBSCRIBE", ourPort, "tcp@test", 2, "TCP");
  ASSERT_EQ(::send(fd, both.data(), both.size(), 0), static_cast<long>(both.size()));
  std::string answers;
  pollfd entry{fd, POLLIN, 0};
  while (answers.find("CSeq: 2 SUBSCRIBE") == std::string::npos &&
         poll(&entry, 1, kAnswerBoundMs) == 1) {
    char buffer[4096];
    long got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answers.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  size_t first = answers.find("SIP/2.0 200 OK\r\n");
  size_t second = answers.find("SIP/2.0 501 Method Not Implemented\r\n");
  ASSERT_NE(first, std::string::npos) << answers;
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_LT(first, second);
  EXPECT_LT(answers.find("CSeq: 1 OPTIONS"), answers.find("CSeq: 2 SUBSCRIBE"));
}

// A line the stack must log when the peer's summary shows the path it took
// ("" matches any summary).
struct PathEvidence {
  const char* peerSays;
  const char* stackLogs;
};

// Over the connection cap the stack closes each new connection.
constexpr PathEvidence kOverTheCap[] = {{"", "64 TCP connections already: closing a new one"}};
// At the descriptor limit the connection waits: the accept fails and it stays
// in the backlog, or it was taken with the last descriptor and is held, none
// being left for the wait of its read. Either line shows the path.
constexpr PathEvidence kAtTheDescriptorLimit[] = {
    {"waited for a descriptor", "TCP accept failed for now (too_many_sockets): still listening"},
    {"waited for a descriptor", "TCP connection waits for a descriptor (too_many_sockets)"},
};

// sip_peer (N = 5) against a hostile TCP peer, optionally under a descriptor
// limit, with its "SIP" log in a file when a line must be found there.
struct HostileCase {
  const char* scenario;
  uint32_t count;
  uint32_t descriptorLimit;              // 0: the test's own
  std::span<const PathEvidence> mustLog;  // the line the stack must have logged, by path
  bool viaManager = false;               // a TCP service manager listens in place of the stack
  const char* nameSuffix = "";           // tells apart rows of one scenario
};

// True once the file holds one of `lines`: the stack logs from its own
// threads, so the file is read again until it does, within the bound.
bool logShows(const std::string& path, const std::vector<std::string>& lines, std::string* text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerBoundMs);
  for (;;) {
    std::ifstream file(path);
    std::stringstream all;
    all << file.rdbuf();
    *text = all.str();
    for (const std::string& line : lines)
      if (text->find(line) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class SipPeerUnderAttack : public ::testing::TestWithParam<HostileCase> {};

TEST_P(SipPeerUnderAttack, keeps_answering_udp_options_within_1_s) {
  const HostileCase& c = GetParam();
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string logPath = scratch.path() + "/sip_peer.log";
  uint16_t udpPort = freePort();
  uint16_t tcpPort = freePort();
  ASSERT_NE(udpPort, 0);
  ASSERT_NE(tcpPort, 0);
  std::string limit =
      c.descriptorLimit != 0 ? "ulimit -n " + std::to_string(c.descriptorLimit) + " && " : "";
  std::vector<std::string> arguments = {
      "sh", "-c", limit + "exec \"$0\" \"$@\" 2>'" + logPath + "'",
      std::string(TB_BIN_DIR) + "/sip_peer", "--listen-udp", std::to_string(udpPort),
      c.viaManager ? "--tcp-service-port" : "--listen-tcp", std::to_string(tcpPort), "--connections",
      "5"};
  if (!c.mustLog.empty()) arguments.push_back("--verbose");
  ChildProcess stack(arguments);
  ASSERT_TRUE(stack.started());
  ASSERT_TRUE(answersOnUdp(udpPort)) << "sip_peer did not answer on UDP port " << udpPort;

  std::string output;
  int result = oracle_tool_run({"python3", test_peer_script("sip_intake_peer.py"), c.scenario,
                                std::to_string(udpPort), std::to_string(tcpPort),
                                std::to_string(c.count)},
                               &output);
  EXPECT_EQ(result, 0) << output;
  EXPECT_EQ(output.rfind("ok ", 0), 0u) << output;
  if (!c.mustLog.empty()) {
    std::vector<std::string> lines;  // what the stack may have logged for the path the peer saw
    for (const PathEvidence& candidate : c.mustLog)
      if (output.find(candidate.peerSays) != std::string::npos) lines.push_back(candidate.stackLogs);
    ASSERT_FALSE(lines.empty()) << "the peer's summary names no known path: " << output;
    std::string log;
    EXPECT_TRUE(logShows(logPath, lines, &log))
        << "the stack never logged \"" << lines[0] << "\" or the like for the path the peer saw\n"
        << output << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }
  // The peer judges the 1 s only where its own sleeping thread woke on time.
  if (output.find("too loaded to judge") != std::string::npos)
    GTEST_SKIP() << "every other check held, but some UDP answers could not be judged: " << output;
}

const HostileCase kHostileCases[] = {
    {"stuck-reader", 20'000, 0, {}},
    {"one-byte", 5, 0, {}},
    {"burst", 5, 0, {}},
    {"many", 700, 1024, kOverTheCap},
    {"exhaust", 100, 64, kAtTheDescriptorLimit},
    // Each connection takes two descriptors: of two limits next to each
    // other, one has an accept take the last descriptor, and its connection
    // must be held, not closed unanswered.
    {"exhaust", 100, 65, kAtTheDescriptorLimit, false, "_odd_limit"},
    // Connections the manager hands over obey the same limits.
    {"stuck-reader", 20'000, 0, {}, true},
    {"one-byte", 5, 0, {}, true},
    {"many", 700, 1024, kOverTheCap, true},
    {"exhaust", 100, 64, {}, true},
    {"exhaust", 100, 65, {}, true, "_odd_limit"},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, SipPeerUnderAttack, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           std::string name = std::string(info.param.scenario) + info.param.nameSuffix;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return info.param.viaManager ? name + "_via_manager" : name;
                         });

// The one call-up a stand-in dialog lets through without a call: a TCP port
// that is taken stops the listening, and sip_peer says so as a JSON line
// (python's json module reads it back).
TEST(SipPeer, prints_a_call_up_as_one_json_line) {
  uint16_t taken = 0;
  int holder = loopback_tcp_open(&taken);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(listen(holder, 1), 0);
  uint16_t udp = freePort();
  ChildProcess peer({std::string(TB_BIN_DIR) + "/sip_peer", "--listen-udp", std::to_string(udp),
                     "--listen-tcp", std::to_string(taken)});
  ASSERT_TRUE(peer.started());
  std::string line = peer.read_line();
  close(holder);
  std::string port;
  ASSERT_EQ(oracle_tool_run({"python3", "-c",
                             "import json,sys; d=json.loads(sys.argv[1]);"
                             "assert d['callback']=='listening_stopped'; print(d['port'],end='')",
                             line},
                            &port),
            0)
      << line;
  EXPECT_EQ(port, std::to_string(taken));
}

TEST(SipPeerTcpService, sipp_options_over_tcp_to_the_manager_port_gets_200) {
  if (!installed("sipp")) GTEST_SKIP() << "sipp (Debian package sip-tester) is not installed";
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string logPath = scratch.path() + "/sip_peer.log";
  const uint16_t udpPort = freePort();
  const uint16_t servicePort = freePort();
  ASSERT_NE(udpPort, 0);
  ASSERT_NE(servicePort, 0);
  ChildProcess stack({"sh", "-c", "exec \"$0\" \"$@\" 2>'" + logPath + "'",
                      std::string(TB_BIN_DIR) + "/sip_peer", "--listen-udp", std::to_string(udpPort),
                      "--tcp-service-port", std::to_string(servicePort), "--verbose"});
  ASSERT_TRUE(stack.started());
  // MSG_LISTEN has run once it answers.
  ASSERT_TRUE(answersOnUdp(udpPort)) << "sip_peer did not answer on UDP port " << udpPort;

  std::string output;
  const int result = oracle_tool_run(
      {"sipp", "-sf", std::string(TB_SOURCE_DIR) + "/tests/data/sip_stack/sipp_options.xml", "-t",
       "t1", "-m", "1", "-i", "127.0.0.1", "-p", std::to_string(freePort()),
       "127.0.0.1:" + std::to_string(servicePort), "-timeout", "20s", "-timeout_error", "-nostdin"},
      &output);
  EXPECT_EQ(result, 0) << output;
  std::ifstream file(logPath);
  std::stringstream all;
  all << file.rdbuf();
  EXPECT_NE(all.str().find("Starting SIP TCP service"), std::string::npos) << all.str();
  EXPECT_EQ(all.str().find("Failed to register"), std::string::npos) << all.str();
  EXPECT_NE(all.str().find("Finished reading a TCP message"), std::string::npos);
}

}  // namespace
