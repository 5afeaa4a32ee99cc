// Calls against real peers, over UDP and TCP: build/bin/sip_peer --call places
// one call to sipp (Debian's sip-tester) playing a UAS scenario from
// tests/data/sip_stack/; a listening sip_peer --answer auto takes sipp's
// built-in UAC and custom UAC scenarios (CANCEL before and after the answer,
// refused bodies and intervals, a re-INVITE offer); and two sip_peers call
// each other. sipp checks the exchange it expects (mandatory ACKs, Digest
// credentials with <verifyauth>, header and body patterns); the test reads
// sip_peer's JSON lines and the message files of --sip-log, and Wireshark
// (tshark) reads the INVITE as clean SIP. sip_peer --register keeps a
// registration with sipp playing a registrar (challenge, refresh, refusals,
// deregistration). A python3 far end (tools/test_peers/sip_tcp_dialog_peer.py)
// sends each request of a TCP call on a new connection, or answers our TCP
// call on a connection of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/dns_test_peers.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/oracle_tool.h"

namespace {

bool installed(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

uint16_t freePort() { return loopback_free_port(); }

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string headerOf(const std::string& message, const std::string& name) {
  size_t at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += 4 + name.size();
  return message.substr(at, message.find("\r\n", at) - at);
}

// The text of JSON field `key` of a sip_peer line (quotes dropped), or "".
std::string jsonField(const std::string& line, const std::string& key) {
  size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  if (at < line.size() && line[at] == '"') {
    ++at;
    return line.substr(at, line.find('"', at) - at);
  }
  return line.substr(at, line.find_first_of(",}", at) - at);
}

// Upper-case hexadecimal digits only.
bool isUpperHex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The files of a --sip-log directory in their order.
std::vector<std::string> logFiles(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> filesOf(const std::string& directory, const std::string& kind) {
  std::vector<std::string> texts;
  for (const std::string& name : logFiles(directory))
    if (name.find("-" + kind + ".sip") != std::string::npos)
      texts.push_back(readFile(directory + "/" + name));
  return texts;
}

// True when the system lists a socket bound to `port` of 127.0.0.1 (or of
// every address) in `table`
// (/proc/net/udp, or /proc/net/tcp where only listening sockets count): a
// peer is ready without being disturbed by a probe.
bool portInTable(const char* table, uint16_t port, bool listeningOnly) {
  char loopback[16];
  char any[16];
  std::snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
  std::snprintf(any, sizeof any, "00000000:%04X", port);
  std::ifstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if ((local == loopback || local == any) && (!listeningOnly || state == "0A")) return true;
  }
  return false;
}

// Returns once a peer has bound the port (or after 4 s).
// Up to 30 s: a python3 peer started through a version manager's shim can
// take seconds to reach its listen() on a loaded machine.
void waitForListener(uint16_t port, bool tcp = true) {
  for (int attempt = 0; attempt < 1500; ++attempt) {
    if (portInTable(tcp ? "/proc/net/tcp" : "/proc/net/udp", port, tcp)) return;
    usleep(20'000);
  }
}

// The "callback" names of sip_peer's lines, in order, and the lines.
struct PeerRun {
  std::vector<std::string> callbacks;
  std::vector<std::string> lines;
  int exitCode = -1;
  int sippExit = -1;
  std::string lineOf(const std::string& name) const {
    for (const std::string& line : lines)
      if (line.find("\"callback\":\"" + name + "\"") != std::string::npos) return line;
    return "";
  }
};

// A folder for sip_peer's --sip-log in `scratch`; empty when it cannot be made.
std::string sipLogFolder(const scratch_directory& scratch) {
  const std::string folder = scratch.path() + "/log";
  return !scratch.path().empty() && mkdir(folder.c_str(), 0700) == 0 ? folder : "";
}

class SipCallSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!installed("sipp")) GTEST_SKIP() << "sipp (Debian package sip-tester) is not installed";
    logDirectory = sipLogFolder(scratch);
    ASSERT_FALSE(logDirectory.empty());
  }

  static std::vector<std::string> sippCommand(const std::string& scenario, uint16_t port,
                                              bool tcp, const std::vector<std::string>& extra,
                                              int timeoutSeconds = 30) {
    std::vector<std::string> command = {
        "sipp", "-sf", std::string(TB_SOURCE_DIR) + "/tests/data/sip_stack/" + scenario,
        "-i", "127.0.0.1", "-p", std::to_string(port), "-m", "1", "-nostdin",
        "-timeout", std::to_string(timeoutSeconds), "-timeout_error"};
    if (tcp) {
      command.push_back("-t");
      command.push_back("t1");
    }
    command.insert(command.end(), extra.begin(), extra.end());
    return command;
  }

  // sip_peer calls sipp's port with `peerOptions` while sipp plays `scenario`.
  PeerRun run(const std::string& scenario, bool tcp, const std::vector<std::string>& peerOptions,
              const std::vector<std::string>& sippOptions = {}) {
    PeerRun result;
    sippPort = freePort();
    const uint16_t udpPort = freePort();
    const uint16_t tcpPort = freePort();
    EXPECT_TRUE(sippPort != 0 && udpPort != 0 && tcpPort != 0);
    ChildProcess sipp(sippCommand(scenario, sippPort, tcp, sippOptions));
    EXPECT_TRUE(sipp.started());
    // sipp listens once it has read its scenario: a call before would be
    // refused (TCP) or its first INVITE lost and resent (UDP).
    waitForListener(sippPort, tcp);
    std::vector<std::string> command = {std::string(TB_BIN_DIR) + "/sip_peer",
                                        "--listen-udp", std::to_string(udpPort),
                                        "--call", "sip:bob@127.0.0.1:" + std::to_string(sippPort),
                                        "--transport", tcp ? "tcp" : "udp",
                                        "--sip-log", logDirectory,
                                        "--linger", "100"};
    if (tcp) {
      command.push_back("--listen-tcp");
      command.push_back(std::to_string(tcpPort));
    }
    command.insert(command.end(), peerOptions.begin(), peerOptions.end());
    ChildProcess peer(command);
    EXPECT_TRUE(peer.started());
    std::istringstream output(peer.read_all());
    for (std::string line; std::getline(output, line);) {
      result.lines.push_back(line);
      std::string name = jsonField(line, "callback");
      if (!name.empty()) result.callbacks.push_back(name);
    }
    result.exitCode = peer.wait();
    result.sippExit = sipp.wait();
    return result;
  }

  scratch_directory scratch;
  std::string logDirectory;
  uint16_t sippPort = 0;
};

const std::vector<std::string> kAnsweredCall = {"ringing", "call_connected", "dtmf_events",
                                                "remote_capabilities", "closed", "destroyed"};

struct TransportCase {
  const char* name;
  bool tcp;
};

class SipCallAnswered : public SipCallSipp, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(SipCallAnswered, an_answered_call_connects_reports_and_hangs_up_with_reason_2) {
  // sipp waits for the BYE that the hang-up sends, with the next CSeq.
  PeerRun call = run("sipp_uas_bye.xml", GetParam().tcp, {"--hangup-after", "1000"});
  EXPECT_EQ(call.sippExit, 0);
  EXPECT_EQ(call.exitCode, 0);
  EXPECT_EQ(call.callbacks, kAnsweredCall);
  EXPECT_NE(call.lineOf("closed").find("\"reason\":2"), std::string::npos);
  const std::string mu = R"({"kind":"audio","name":"G.711mu","payload":0})";
  EXPECT_NE(call.lineOf("remote_capabilities").find(mu), std::string::npos)
      << call.lineOf("remote_capabilities");
  EXPECT_NE(call.lineOf("call_connected").find(mu), std::string::npos);
  std::vector<std::string> files = logFiles(logDirectory);
  ASSERT_GE(files.size(), 5u);
  files.resize(5);  // the BYE's 200 may come after sip_peer has gone
  EXPECT_EQ(files, (std::vector<std::string>{"0001-sent-INVITE.sip",
                                             "0002-received-180_Ringing.sip",
                                             "0003-received-200_OK.sip", "0004-sent-ACK.sip",
                                             "0005-sent-BYE.sip"}));
  std::string invite = readFile(logDirectory + "/0001-sent-INVITE.sip");
  std::string bye = readFile(logDirectory + "/0005-sent-BYE.sip");
  EXPECT_EQ(headerOf(bye, "CSeq"), "2 BYE");
  EXPECT_EQ(headerOf(bye, "Call-ID"), headerOf(invite, "Call-ID"));
  EXPECT_EQ(headerOf(bye, "Content-Length"), "0");
  EXPECT_EQ(headerOf(bye, "Content-Type"), "");
  EXPECT_EQ(headerOf(invite, "Via").rfind(GetParam().tcp ? "SIP/2.0/TCP 127.0.0.1:"
                                                         : "SIP/2.0/UDP 127.0.0.1:", 0),
            0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, SipCallAnswered,
                         ::testing::Values(TransportCase{"udp", false}, TransportCase{"tcp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SipCallSipp, the_invite_is_clean_sip_to_wireshark) {
  if (!installed("tshark") || !installed("text2pcap")) GTEST_SKIP() << "tshark is not installed";
  PeerRun call = run("sipp_uas_ack.xml", false, {"--hangup-after", "200"});
  ASSERT_EQ(call.exitCode, 0);
  const std::string path = logDirectory + "/0001-sent-INVITE.sip";
  std::string invite = readFile(path);
  // The JSON handle ends the From tag; the Call-ID is the counter at our address.
  std::string upper = jsonField(call.lineOf("destroyed"), "handle");
  ASSERT_EQ(upper.size(), 8u);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string from = headerOf(invite, "From");
  const size_t tagAt = from.find(";tag=");
  ASSERT_NE(tagAt, std::string::npos) << from;
  const std::string tag = from.substr(tagAt + 5);
  EXPECT_EQ(tag.size(), 16u) << from;
  EXPECT_TRUE(isUpperHex(tag)) << from;
  EXPECT_EQ(tag.substr(8), upper) << from;
  const std::string callId = headerOf(invite, "Call-ID");
  EXPECT_EQ(callId.size(), 18u) << callId;
  EXPECT_TRUE(isUpperHex(callId.substr(0, 8))) << callId;
  EXPECT_EQ(callId.substr(8), "@127.0.0.1");
  EXPECT_NE(headerOf(invite, "Via").find(";branch=z9hG4bK"), std::string::npos);
  EXPECT_EQ(headerOf(invite, "CSeq"), "1 INVITE");
  EXPECT_FALSE(headerOf(invite, "Allow").empty());
  EXPECT_EQ(headerOf(invite, "Supported"), "timer");
  EXPECT_EQ(headerOf(invite, "Content-Type"), "application/sdp");
  const std::string pcap = scratch.path() + "/invite.pcap";
  const std::string port = std::to_string(sippPort);
  ASSERT_EQ(std::system(("od -Ax -tx1 -v " + path + " | text2pcap -q -u 5060," + port + " - " +
                         pcap + " >/dev/null 2>&1")
                            .c_str()),
            0);
  std::string fields;
  ASSERT_EQ(oracle_tool_run({"tshark", "-r", pcap, "-d", "udp.port==" + port + ",sip", "-T",
                             "fields", "-e", "sip.Method", "-e", "sip.CSeq.seq"},
                            &fields),
            0);
  EXPECT_EQ(fields, "INVITE\t1\n");
  std::string complaints;
  ASSERT_EQ(oracle_tool_run({"tshark", "-r", pcap, "-d", "udp.port==" + port + ",sip", "-Y",
                             "_ws.malformed || _ws.expert.severity >= warning"},
                            &complaints),
            0);
  EXPECT_EQ(complaints, "");
}

struct RefusalCase {
  const char* name;
  const char* scenario;
  std::vector<std::string> callbacks;
  const char* reason;
};

class SipCallRefused : public SipCallSipp, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SipCallRefused, a_refused_call_is_acknowledged_and_exits_3) {
  const RefusalCase& c = GetParam();
  PeerRun call = run(c.scenario, false, {"--hangup-after", "5000"});
  EXPECT_EQ(call.sippExit, 0);
  EXPECT_EQ(call.exitCode, 3);
  EXPECT_EQ(call.callbacks, c.callbacks);
  EXPECT_NE(call.lineOf("closed").find(c.reason), std::string::npos) << call.lineOf("closed");
  std::vector<std::string> invites = filesOf(logDirectory, "sent-INVITE");
  std::vector<std::string> acks = filesOf(logDirectory, "sent-ACK");
  ASSERT_EQ(invites.size(), 1u);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(headerOf(acks[0], "CSeq"), "1 ACK");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SipCallRefused,
    ::testing::Values(
        RefusalCase{"busy", "sipp_uas_busy.xml", {"outgoing_call_failed", "closed", "destroyed"},
                    "\"reason\":1"},
        RefusalCase{"ok_without_sdp", "sipp_uas_no_sdp.xml", {"closed", "destroyed"},
                    "\"reason\":4"},
        RefusalCase{"ok_with_an_unknown_codec", "sipp_uas_unknown_codec.xml",
                    {"closed", "destroyed"}, "\"reason\":4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SipCallSipp, the_ack_to_a_486_reuses_the_invites_branch) {
  PeerRun call = run("sipp_uas_busy.xml", false, {});
  EXPECT_EQ(call.sippExit, 0);
  std::vector<std::string> invites = filesOf(logDirectory, "sent-INVITE");
  std::vector<std::string> acks = filesOf(logDirectory, "sent-ACK");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(headerOf(acks[0], "Via"), headerOf(invites[0], "Via"));
}

TEST_F(SipCallSipp, a_redirect_is_followed_to_the_second_uas_in_the_same_dialog) {
  const uint16_t secondPort = freePort();
  ChildProcess second(sippCommand("sipp_uas_ack.xml", secondPort, false, {}));
  ASSERT_TRUE(second.started());
  waitForListener(secondPort, false);
  PeerRun call = run("sipp_uas_redirect.xml", false, {"--hangup-after", "1000"},
                     {"-key", "redirect_port", std::to_string(secondPort)});
  EXPECT_EQ(call.sippExit, 0);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(call.exitCode, 0);
  EXPECT_EQ(call.callbacks, kAnsweredCall);
  std::vector<std::string> invites = filesOf(logDirectory, "sent-INVITE");
  ASSERT_EQ(invites.size(), 2u);
  EXPECT_EQ(invites[1].substr(0, invites[1].find("\r\n")),
            "INVITE sip:bob@127.0.0.1:" + std::to_string(secondPort) + " SIP/2.0");
  EXPECT_EQ(headerOf(invites[1], "CSeq"), "2 INVITE");
  EXPECT_EQ(headerOf(invites[1], "Call-ID"), headerOf(invites[0], "Call-ID"));
  EXPECT_EQ(headerOf(invites[1], "From"), headerOf(invites[0], "From"));
  EXPECT_EQ(headerOf(invites[1], "To").find("tag="), std::string::npos);
}

TEST_F(SipCallSipp, digest_credentials_pass_sipps_verifyauth_and_a_wrong_password_fails_with_3) {
  PeerRun good = run("sipp_uas_digest.xml", false,
                     {"--hangup-after", "1000", "--user", "alice", "--password", "secret"},
                     {"-key", "username", "alice", "-key", "password", "secret"});
  EXPECT_EQ(good.sippExit, 0);
  EXPECT_EQ(good.exitCode, 0);
  EXPECT_EQ(good.callbacks, (std::vector<std::string>{"call_connected", "dtmf_events",
                                                       "remote_capabilities", "closed",
                                                       "destroyed"}));
  std::vector<std::string> invites = filesOf(logDirectory, "sent-INVITE");
  ASSERT_EQ(invites.size(), 2u);
  EXPECT_EQ(headerOf(invites[1], "Authorization").rfind("Digest username=\"alice\"", 0), 0u);

  ASSERT_EQ(std::system(("rm -f " + logDirectory + "/*").c_str()), 0);
  PeerRun bad = run("sipp_uas_digest.xml", false,
                    {"--hangup-after", "5000", "--user", "alice", "--password", "wrong"},
                    {"-key", "username", "alice", "-key", "password", "secret"});
  EXPECT_EQ(bad.sippExit, 0);
  EXPECT_EQ(bad.exitCode, 3);
  EXPECT_EQ(bad.callbacks,
            (std::vector<std::string>{"outgoing_call_failed", "closed", "destroyed"}));
  EXPECT_NE(bad.lineOf("closed").find("\"reason\":3"), std::string::npos);
  EXPECT_EQ(filesOf(logDirectory, "sent-INVITE").size(), 2u);
}

// --- Registrations: sip_peer --register against sipp as the registrar ---

class SipRegistrationSipp : public SipCallSipp {
 protected:
  // sipp plays `scenario` (a path) on its port; sip_peer registers
  // sip:alice@127.0.0.1 there with password "pw" and `peerOptions`.
  PeerRun registerWith(const std::string& scenario, const std::vector<std::string>& peerOptions,
                       const std::vector<std::string>& sippOptions = {}) {
    PeerRun result;
    sippPort = freePort();
    const uint16_t udpPort = freePort();
    EXPECT_TRUE(sippPort != 0 && udpPort != 0);
    std::vector<std::string> sippArguments = {"sipp", "-sf", scenario, "-i", "127.0.0.1", "-p",
                                              std::to_string(sippPort), "-m", "1", "-nostdin",
                                              "-timeout", "40", "-timeout_error"};
    sippArguments.insert(sippArguments.end(), sippOptions.begin(), sippOptions.end());
    ChildProcess sipp(sippArguments);
    EXPECT_TRUE(sipp.started());
    // sipp -t t1 listens on TCP only.
    const bool overTcp =
        std::find(sippOptions.begin(), sippOptions.end(), "t1") != sippOptions.end();
    waitForListener(sippPort, overTcp);
    std::vector<std::string> command = {
        std::string(TB_BIN_DIR) + "/sip_peer", "--listen-udp", std::to_string(udpPort),
        "--register", "sip:alice@127.0.0.1", "--registrar",
        "127.0.0.1:" + std::to_string(sippPort), "--password", "pw", "--sip-log", logDirectory};
    command.insert(command.end(), peerOptions.begin(), peerOptions.end());
    ChildProcess peer(command);
    EXPECT_TRUE(peer.started());
    std::istringstream output(peer.read_all());
    for (std::string line; std::getline(output, line);) {
      result.lines.push_back(line);
      std::string name = jsonField(line, "callback");
      if (!name.empty()) result.callbacks.push_back(name);
    }
    result.exitCode = peer.wait();
    result.sippExit = sipp.wait();
    return result;
  }

  // sipp played its whole scenario, the registration was accepted once and
  // ended by its deregistration (state 6), and sip_peer exited 0.
  static void expectDeregistered(const PeerRun& run) {
    EXPECT_EQ(run.sippExit, 0);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.callbacks, (std::vector<std::string>{"registered", "registration_state",
                                                        "registration_destroyed"}));
    EXPECT_NE(run.lineOf("registration_state").find("\"state\":6,\"detail\":0"),
              std::string::npos);
  }

  static std::string dataPath(const std::string& name) {
    return std::string(TB_SOURCE_DIR) + "/tests/data/sip_stack/" + name;
  }

  // The refusing registrar with `code` written into its response.
  std::string refusingScenario(uint32_t code) {
    std::string text = readFile(dataPath("sipp_uas_register_refused.xml"));
    const size_t at = text.find("@CODE@");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, 6, std::to_string(code));
    const std::string path = scratch.path() + "/refused.xml";
    std::ofstream(path) << text;
    return path;
  }
};

// sipp verifies each Digest answer (user = the URI without its scheme), times
// the refresh (20 s after a 30 s expiry: sooner or later than 19.5-21 s fails
// the scenario), challenges it again, and checks the Expires: 0 of the
// deregistration that --unregister-after asks for.
TEST_F(SipRegistrationSipp, a_challenged_registration_is_refreshed_answered_again_and_deregistered) {
  PeerRun run = registerWith(dataPath("sipp_uas_register.xml"), {"--unregister-after", "22000"},
                             {"-key", "username", "alice@127.0.0.1", "-key", "password", "pw"});
  expectDeregistered(run);
  std::vector<std::string> sent = filesOf(logDirectory, "sent-REGISTER");
  ASSERT_EQ(sent.size(), 5u);
  // One dialog: the same Call-ID and From tag throughout, CSeq counting up.
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(headerOf(sent[i], "Call-ID"), headerOf(sent[0], "Call-ID"));
    EXPECT_EQ(headerOf(sent[i], "From"), headerOf(sent[0], "From"));
    EXPECT_EQ(headerOf(sent[i], "CSeq"), std::to_string(i + 1) + " REGISTER");
  }
  EXPECT_EQ(sent[0].rfind("REGISTER sip:127.0.0.1 SIP/2.0\r\n", 0), 0u);
  EXPECT_EQ(headerOf(sent[0], "To"), "<sip:alice@127.0.0.1>");
  EXPECT_EQ(headerOf(sent[0], "Authorization"), "");
  EXPECT_EQ(headerOf(sent[0], "Expires"), "");
  EXPECT_EQ(headerOf(sent[1], "Authorization").rfind("Digest username=\"alice@127.0.0.1\"", 0), 0u);
  EXPECT_NE(headerOf(sent[3], "Authorization").find("nonce=\"4b1d3f5e9a7c2b71\""), std::string::npos);
  EXPECT_EQ(headerOf(sent[4], "Expires"), "0");
}

struct RegistrarRefusal {
  uint32_t code;
  uint32_t detail;  // the Retry-After (120) counts only for some codes
};

class SipRegistrationRefused : public SipRegistrationSipp,
                               public ::testing::WithParamInterface<RegistrarRefusal> {};

TEST_P(SipRegistrationRefused, a_refusal_reports_state_2_with_its_detail_and_exits_3) {
  PeerRun run = registerWith(refusingScenario(GetParam().code), {});
  EXPECT_EQ(run.sippExit, 0);
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.callbacks,
            (std::vector<std::string>{"registration_state", "registration_destroyed"}));
  const std::string state = run.lineOf("registration_state");
  EXPECT_NE(state.find("\"state\":2,\"detail\":" + std::to_string(GetParam().detail) + "}"),
            std::string::npos)
      << state;
}

INSTANTIATE_TEST_SUITE_P(Codes, SipRegistrationRefused,
                         ::testing::Values(RegistrarRefusal{503, 120}, RegistrarRefusal{403, 0},
                                           RegistrarRefusal{486, 120}),
                         [](const auto& info) { return std::to_string(info.param.code); });

// Over TCP the registration connects through a worker of the stack and sends
// every request on that one connection: sipp checks the Via and Contact name
// TCP, verifies the Digest answer, and sends a NOTIFY on the connection,
// which the registration answers 200 with its own tag.
TEST_F(SipRegistrationSipp, a_tcp_registrar_is_reached_on_one_connection_both_ways) {
  PeerRun run = registerWith(dataPath("sipp_uas_register_tcp.xml"),
                             {"--transport", "tcp", "--unregister-after", "3000"},
                             {"-t", "t1", "-key", "username", "alice@127.0.0.1", "-key",
                              "password", "pw"});
  expectDeregistered(run);
  std::vector<std::string> sent = filesOf(logDirectory, "sent-REGISTER");
  ASSERT_EQ(sent.size(), 3u);
  // One connection: every request names the same local port.
  for (const std::string& message : sent)
    EXPECT_EQ(headerOf(message, "Via").substr(0, 30), headerOf(sent[0], "Via").substr(0, 30));
  std::vector<std::string> answers = filesOf(logDirectory, "sent-200_OK");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(headerOf(answers[0], "CSeq"), "1 NOTIFY");
  EXPECT_EQ(filesOf(logDirectory, "received-NOTIFY").size(), 1u);
}

// No registrar listens: the worker's connection fails, and the registration
// ends with state 4 (nothing could be sent).
TEST_F(SipRegistrationSipp, a_tcp_registrar_that_refuses_the_connection_gives_state_4) {
  const uint16_t udpPort = freePort();
  const uint16_t closedPort = freePort();
  ChildProcess peer({std::string(TB_BIN_DIR) + "/sip_peer", "--listen-udp",
                     std::to_string(udpPort), "--register", "sip:alice@127.0.0.1", "--registrar",
                     "127.0.0.1:" + std::to_string(closedPort), "--transport", "tcp",
                     "--sip-log", logDirectory});
  ASSERT_TRUE(peer.started());
  std::vector<std::string> callbacks;
  std::string stateLine;
  std::istringstream output(peer.read_all());
  for (std::string line; std::getline(output, line);) {
    std::string name = jsonField(line, "callback");
    if (!name.empty()) callbacks.push_back(name);
    if (name == "registration_state") stateLine = line;
  }
  EXPECT_EQ(peer.wait(), 3);
  EXPECT_EQ(callbacks, (std::vector<std::string>{"registration_state", "registration_destroyed"}));
  EXPECT_NE(stateLine.find("\"state\":4,\"detail\":0"), std::string::npos) << stateLine;
  EXPECT_TRUE(filesOf(logDirectory, "sent-REGISTER").empty());
}

// A registrar (python3) that closes its connection after each answer: the
// deregistration finds the connection gone and has a worker open a new one,
// on which it goes out in the same dialog.
TEST_F(SipRegistrationSipp, a_registrar_that_closed_the_connection_is_connected_again) {
  const uint16_t udpPort = freePort();
  const uint16_t registrarPort = freePort();
  ChildProcess registrar({"python3", test_peer_script("sip_tcp_registrar.py"),
                          std::to_string(registrarPort)});
  ASSERT_TRUE(registrar.started());
  waitForListener(registrarPort, true);
  ChildProcess peer({std::string(TB_BIN_DIR) + "/sip_peer", "--listen-udp",
                     std::to_string(udpPort), "--register", "sip:alice@127.0.0.1", "--registrar",
                     "127.0.0.1:" + std::to_string(registrarPort), "--transport", "tcp",
                     "--unregister-after", "1500"});
  ASSERT_TRUE(peer.started());
  std::vector<std::string> callbacks;
  std::istringstream output(peer.read_all());
  for (std::string line; std::getline(output, line);)
    if (std::string name = jsonField(line, "callback"); !name.empty()) callbacks.push_back(name);
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(callbacks, (std::vector<std::string>{"registered", "registration_state",
                                                  "registration_destroyed"}));
  const std::string verdict = registrar.read_all();
  EXPECT_EQ(registrar.wait(), 0) << verdict;
  EXPECT_EQ(verdict, "ok\n");
}

TEST_F(SipRegistrationSipp, credentials_challenged_again_report_state_5_and_exit_3) {
  PeerRun run = registerWith(dataPath("sipp_uas_register_challenged.xml"), {});
  EXPECT_EQ(run.sippExit, 0);
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.callbacks,
            (std::vector<std::string>{"registration_state", "registration_destroyed"}));
  EXPECT_NE(run.lineOf("registration_state").find("\"state\":5,\"detail\":0"), std::string::npos);
  EXPECT_EQ(filesOf(logDirectory, "sent-REGISTER").size(), 2u);
}

// A presence server that offers presence gets a SERVICE whose SOAP body
// xmllint reads as well-formed with every namespace prefix declared, for an
// identity that needs escaping (xmllint's exit code is 0 even for namespace
// errors: its silence is the check).
TEST_F(SipRegistrationSipp, an_offered_presence_is_published_in_a_well_formed_soap_body) {
  if (!installed("xmllint")) GTEST_SKIP() << "xmllint (Debian package libxml2-utils) is not installed";
  PeerRun run;
  {
    // The identity of this case only: registerWith registers alice.
    sippPort = freePort();
    const uint16_t udpPort = freePort();
    ChildProcess sipp({"sipp", "-sf", dataPath("sipp_uas_presence.xml"), "-i", "127.0.0.1", "-p",
                       std::to_string(sippPort), "-m", "1", "-nostdin", "-timeout", "20",
                       "-timeout_error"});
    ASSERT_TRUE(sipp.started());
    waitForListener(sippPort, false);
    ChildProcess peer({std::string(TB_BIN_DIR) + "/sip_peer", "--listen-udp",
                       std::to_string(udpPort), "--register", "sip:a&b'c@127.0.0.1",
                       "--registrar", "127.0.0.1:" + std::to_string(sippPort), "--presence",
                       "--unregister-after", "2000", "--sip-log", logDirectory});
    ASSERT_TRUE(peer.started());
    std::istringstream output(peer.read_all());
    for (std::string line; std::getline(output, line);)
      if (std::string name = jsonField(line, "callback"); !name.empty())
        run.callbacks.push_back(name);
    run.exitCode = peer.wait();
    run.sippExit = sipp.wait();
  }
  EXPECT_EQ(run.sippExit, 0);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.callbacks, (std::vector<std::string>{"registered", "registration_state",
                                                      "registration_destroyed"}));
  std::vector<std::string> registers = filesOf(logDirectory, "sent-REGISTER");
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(headerOf(registers[0], "Expires"), "300");
  EXPECT_EQ(headerOf(registers[0], "Event"), "registration");
  std::vector<std::string> services = filesOf(logDirectory, "sent-SERVICE");
  ASSERT_EQ(services.size(), 1u);
  const std::string& service = services[0];
  const size_t bodyAt = service.find("\r\n\r\n") + 4;
  const std::string body = service.substr(bodyAt);
  EXPECT_EQ(headerOf(service, "Content-Length"), std::to_string(body.size()));
  EXPECT_NE(body.find("m:uri=\"sip:a&amp;b&apos;c@127.0.0.1\""), std::string::npos) << body;
  const std::string bodyPath = scratch.path() + "/service.xml";
  const std::string verdictPath = scratch.path() + "/xmllint.txt";
  std::ofstream(bodyPath, std::ios::binary) << body;
  EXPECT_EQ(std::system(("xmllint --noout " + bodyPath + " >" + verdictPath + " 2>&1").c_str()), 0);
  EXPECT_EQ(readFile(verdictPath), "");
}

// A presence server that offers the access-control list: the registration
// subscribes, publishes presence, refuses a method it does not take with 501,
// answers the list's NOTIFY 200, and publishes the access rights with the
// NOTIFY's deltaNum (sipp checks each answer and the SERVICE body).
TEST_F(SipRegistrationSipp, the_access_list_notify_is_answered_and_its_delta_num_published) {
  PeerRun run = registerWith(dataPath("sipp_uas_presence_acl.xml"),
                             {"--presence", "--unregister-after", "3000"});
  expectDeregistered(run);
  ASSERT_EQ(filesOf(logDirectory, "sent-SUBSCRIBE").size(), 1u);
  std::vector<std::string> services = filesOf(logDirectory, "sent-SERVICE");
  ASSERT_EQ(services.size(), 2u);
  EXPECT_NE(services[0].find("<m:setPresence"), std::string::npos);
  EXPECT_NE(services[1].find("<m:deltaNum>7</m:deltaNum>"), std::string::npos) << services[1];
  std::vector<std::string> refusals = filesOf(logDirectory, "sent-501_Method_Not_Implemented");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(headerOf(refusals[0], "CSeq"), "1 FROB");
  std::vector<std::string> answers = filesOf(logDirectory, "sent-200_OK");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(headerOf(answers[0], "CSeq"), "2 NOTIFY");
}

TEST_F(SipCallSipp, a_422_is_retried_with_the_far_ends_minimum_interval) {
  PeerRun call = run("sipp_uas_422.xml", false, {"--hangup-after", "1000"});
  EXPECT_EQ(call.sippExit, 0);
  EXPECT_EQ(call.exitCode, 0);
  std::vector<std::string> invites = filesOf(logDirectory, "sent-INVITE");
  ASSERT_EQ(invites.size(), 2u);
  EXPECT_EQ(headerOf(invites[0], "Session-Expires"), "500");
  EXPECT_EQ(headerOf(invites[1], "Session-Expires"), "1800");
}

TEST_F(SipCallSipp, a_200_sent_again_is_acknowledged_again_alike_and_connects_once) {
  PeerRun call = run("sipp_uas_200_twice.xml", false, {"--hangup-after", "1000"});
  EXPECT_EQ(call.sippExit, 0);
  EXPECT_EQ(call.exitCode, 0);
  EXPECT_EQ(std::count(call.callbacks.begin(), call.callbacks.end(), "call_connected"), 1);
  std::vector<std::string> acks = filesOf(logDirectory, "sent-ACK");
  ASSERT_GE(acks.size(), 2u);
  for (const std::string& ack : acks) EXPECT_EQ(ack, acks[0]);
}

// Calls that never reach a far end: a name the DNS server says does not exist,
// and a TCP far end whose listener drops the SYNs.
class SipCallUnreachable : public ::testing::Test {
 protected:
  void SetUp() override {
    logDirectory = sipLogFolder(scratch);
    ASSERT_FALSE(logDirectory.empty());
  }
  std::vector<std::string> peerCommand(const std::string& uri, const char* transport) {
    const uint16_t udpPort = freePort();
    const uint16_t tcpPort = freePort();
    return {std::string(TB_BIN_DIR) + "/sip_peer", "--listen-udp", std::to_string(udpPort),
            "--listen-tcp", std::to_string(tcpPort), "--call", uri, "--transport", transport,
            "--sip-log", logDirectory, "--linger", "100"};
  }
  scratch_directory scratch;
  std::string logDirectory;
};

TEST_F(SipCallUnreachable, a_name_that_does_not_resolve_closes_with_14_and_sends_nothing) {
  if (!dns_test::Dnsmasq::installed()) GTEST_SKIP() << "dnsmasq is not installed";
  dns_test::Dnsmasq server({"--local=/invalid/"});
  ASSERT_NE(server.port(), 0);
  std::vector<std::string> command = peerCommand("sip:bob@x.invalid", "udp");
  command.push_back("--dns");
  command.push_back("127.0.0.1:" + std::to_string(server.port()));
  ChildProcess peer(command);
  std::string output = peer.read_all();
  EXPECT_EQ(peer.wait(), 3);
  EXPECT_NE(output.find(R"("callback":"closed","handle")"), std::string::npos) << output;
  EXPECT_NE(output.find(R"("reason":14})"), std::string::npos) << output;
  EXPECT_TRUE(filesOf(logDirectory, "sent-INVITE").empty());
}

// Linux keeps backlog + 1 connections waiting for accept and leaves further
// SYNs unanswered, so the connect can only end by its own time limit.
TEST_F(SipCallUnreachable, a_tcp_far_end_that_never_answers_the_syn_closes_with_14_after_5_seconds) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback_socket_address(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  int waiting = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const auto started = std::chrono::steady_clock::now();
  ChildProcess peer(peerCommand("sip:bob@127.0.0.1:" + std::to_string(port), "tcp"));
  std::string closed;
  for (std::string line = peer.read_line(); !line.empty(); line = peer.read_line())
    if (line.find(R"("callback":"closed")") != std::string::npos) {
      closed = line;
      break;
    }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_NE(closed.find(R"("reason":14})"), std::string::npos) << closed;
  // The connect's own limit, plus the peer's start-up (an ASan build on a
  // loaded machine starts slowly: the upper bound only tells 5 s from the
  // system's own minutes-long SYN retries).
  EXPECT_GE(seconds, 4.5);
  EXPECT_LE(seconds, 30.0);
  EXPECT_EQ(peer.wait(), 3);
  EXPECT_TRUE(filesOf(logDirectory, "sent-INVITE").empty());
  close(waiting);
  close(listener);
}

// Over the tunnel: tools/mcu_emu.py plays the MCU and records every mux
// packet; nobody answers the INVITE, so the call ends by the hang-up.
TEST_F(SipCallUnreachable, a_tunnelled_call_carries_each_invite_whole_on_mux_0) {
  if (!installed("python3")) GTEST_SKIP() << "python3 is not installed";
  const uint16_t port = freePort();
  const std::string record = scratch.path() + "/record.jsonl";
  ChildProcess mcu({"python3", std::string(TB_SOURCE_DIR) + "/tools/mcu_emu.py", "--port",
                    std::to_string(port), "--record", record});
  ASSERT_TRUE(mcu.started());
  waitForListener(port);
  ChildProcess peer({std::string(TB_BIN_DIR) + "/sip_peer", "--call", "sip:conf@127.0.0.1",
                     "--transport", "tunnel", "--mcu", "127.0.0.1:" + std::to_string(port),
                     "--hangup-after", "2000", "--sip-log", logDirectory, "--linger", "100"});
  std::istringstream output(peer.read_all());
  EXPECT_EQ(peer.wait(), 3);
  std::vector<uint32_t> lengths;
  std::vector<std::string> ends;
  for (std::string line; std::getline(output, line);) {
    if (jsonField(line, "callback") == "transmit_through_tunnel")
      lengths.push_back(static_cast<uint32_t>(std::stoul(jsonField(line, "length"))));
    if (line.find(R"("callback":"closed")") != std::string::npos) ends.push_back(line);
    if (line.find(R"("callback":"destroyed")") != std::string::npos) ends.push_back(line);
  }
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_NE(ends[0].find(R"("reason":2})"), std::string::npos) << ends[0];
  std::vector<std::string> invites = filesOf(logDirectory, "sent-INVITE");
  ASSERT_FALSE(invites.empty());
  const std::string& invite = invites[0];
  for (const std::string& again : invites) EXPECT_EQ(again, invite);  // retransmissions
  EXPECT_EQ(lengths.size(), invites.size());
  for (uint32_t length : lengths) EXPECT_EQ(length, invite.size());
  EXPECT_EQ(headerOf(invite, "Via").rfind("SIP/2.0/TCP 127.0.0.1:80;branch=", 0), 0u);
  EXPECT_EQ(headerOf(invite, "Contact"), "<sip:127.0.0.1:80;transport=tcp>");

  // What the MCU received on mux 0: exactly the INVITE's bytes, each time.
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : invite) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  std::ifstream packets(record);
  size_t mux0 = 0;
  for (std::string line; std::getline(packets, line);) {
    if (line.find("\"event\": \"packet\"") == std::string::npos) continue;
    if (line.find("\"mux_id\": 0,") == std::string::npos) continue;
    ++mux0;
    EXPECT_NE(line.find("\"payload\": \"" + hex + "\""), std::string::npos) << line;
  }
  EXPECT_EQ(mux0, invites.size());
}

// sipp checks each INFO body sip_peer's flags send once the call connects.
TEST_F(SipCallSipp, the_info_flags_send_fast_update_dtmf_h239_and_flow_control_bodies) {
  PeerRun call = run("sipp_uas_info.xml", false,
                     {"--fast-update", "--dtmf", "5", "--h239", "2", "--flow-control", "256000",
                      "--hangup-after", "1500"});
  EXPECT_EQ(call.sippExit, 0);
  EXPECT_EQ(call.exitCode, 0);
}

// --- Incoming calls: a listening sip_peer ---

// A listening sip_peer with `options`; its lines are read until the call's
// "destroyed" (or the read bound), and the process is killed at the end.
class ListeningPeer {
 public:
  ListeningPeer(uint16_t port, bool tcp, const std::vector<std::string>& options) {
    std::vector<std::string> command = {std::string(TB_BIN_DIR) + "/sip_peer", "--listen-udp",
                                        std::to_string(port)};
    if (tcp) {
      command.push_back("--listen-tcp");
      command.push_back(std::to_string(port));
    }
    command.insert(command.end(), options.begin(), options.end());
    process = std::make_unique<ChildProcess>(command);
    waitForListener(port, tcp);
  }
  PeerRun readCall() {
    PeerRun result;
    for (std::string line = process->read_line(); !line.empty(); line = process->read_line()) {
      result.lines.push_back(line);
      std::string name = jsonField(line, "callback");
      if (!name.empty()) result.callbacks.push_back(name);
      if (name == "destroyed") break;
    }
    return result;
  }
  std::unique_ptr<ChildProcess> process;
};

std::string oneLine(const PeerRun& run) {
  std::string all;
  for (const std::string& line : run.lines) all += line + "\n";
  return all;
}

const std::string kMu = R"({"kind":"audio","name":"G.711mu","payload":0})";
const std::vector<std::string> kIncomingCall = {"incoming_call", "dtmf_events",
                                                "remote_capabilities", "incoming_call_connected",
                                                "closed", "destroyed"};
// A call whose second offer (either side's) is answered before the call ends.
const std::vector<std::string> kAnsweredOfferCall = {
    "incoming_call", "dtmf_events", "remote_capabilities", "incoming_call_connected",
    "dtmf_events", "remote_capabilities", "closed", "destroyed"};

class SipIncomingSipp : public SipCallSipp, public ::testing::WithParamInterface<TransportCase> {
 protected:
  // sipp plays `scenario` (or its built-in "uac" for "") against a sip_peer
  // listening with `options`, giving up after `timeoutSeconds`.
  PeerRun answer(const std::string& scenario, const std::vector<std::string>& options,
                 int* sippExit, int timeoutSeconds = 30) {
    const bool tcp = GetParam().tcp;
    const uint16_t peerPort = freePort();
    ListeningPeer peer(peerPort, tcp, options);
    std::vector<std::string> command =
        scenario.empty()
            ? std::vector<std::string>{"sipp", "-sn", "uac", "-i", "127.0.0.1", "-p",
                                       std::to_string(freePort()), "-m", "1", "-nostdin",
                                       "-timeout", "30", "-timeout_error"}
            : sippCommand(scenario, freePort(), false, {}, timeoutSeconds);
    if (tcp) {
      command.push_back("-t");
      command.push_back("t1");
    }
    command.push_back("127.0.0.1:" + std::to_string(peerPort));
    ChildProcess sipp(command);
    EXPECT_TRUE(sipp.started());
    // sip_peer's lines wait in its pipe until sipp is done: while sipp pauses
    // (a session timer's half-interval) sip_peer may say nothing for longer
    // than a read waits.
    *sippExit = sipp.wait();
    return peer.readCall();
  }
  // The INVITE's 200 that sip_peer sent.
  std::string sentInviteOk(const std::string& cseq = "1 INVITE") {
    for (const std::string& text : filesOf(logDirectory, "sent-200_OK"))
      if (headerOf(text, "CSeq") == cseq) return text;
    return "";
  }
};

TEST_P(SipIncomingSipp, sipps_uac_is_answered_connected_and_ended_by_its_bye) {
  int sippExit = -1;
  PeerRun call = answer("", {"--answer", "auto", "--sip-log", logDirectory}, &sippExit);
  EXPECT_EQ(sippExit, 0);
  EXPECT_EQ(call.callbacks, kIncomingCall) << oneLine(call);
  EXPECT_EQ(jsonField(call.lineOf("remote_capabilities"), "far_end_offer"), "1");
  EXPECT_EQ(jsonField(call.lineOf("incoming_call"), "transport"), GetParam().tcp ? "2" : "1");
  EXPECT_NE(call.lineOf("incoming_call").find(kMu), std::string::npos) << oneLine(call);
  EXPECT_EQ(jsonField(call.lineOf("closed"), "reason"), "1");
  const std::string ok = sentInviteOk();
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(headerOf(ok, "Content-Type"), "application/sdp");
  const std::string body = ok.substr(ok.find("\r\n\r\n") + 4);
  size_t mediaLines = 0;
  for (size_t at = body.find("m="); at != std::string::npos; at = body.find("\nm=", at + 1))
    ++mediaLines;
  EXPECT_EQ(mediaLines, 1u) << body;
  EXPECT_NE(body.find("m=audio 40000 RTP/AVP 0\r\n"), std::string::npos) << body;
}

TEST_P(SipIncomingSipp, a_cancel_before_the_delayed_answer_gets_200_and_487_and_closes_with_1) {
  int sippExit = -1;
  PeerRun call = answer("sipp_uac_cancel_early.xml", {"--answer-delay", "5000"}, &sippExit);
  EXPECT_EQ(sippExit, 0);
  EXPECT_EQ(call.callbacks,
            (std::vector<std::string>{"incoming_call", "dtmf_events", "remote_capabilities",
                                      "closed", "destroyed"}))
      << oneLine(call);
  EXPECT_EQ(jsonField(call.lineOf("closed"), "reason"), "1");
}

TEST_P(SipIncomingSipp, a_cancel_crossing_the_200_gets_only_its_200_and_the_ack_connects) {
  int sippExit = -1;
  PeerRun call = answer("sipp_uac_cancel_late.xml", {"--answer", "auto"}, &sippExit);
  EXPECT_EQ(sippExit, 0);
  EXPECT_EQ(call.callbacks, kIncomingCall) << oneLine(call);
}

TEST_P(SipIncomingSipp, a_reinvite_with_a_new_offer_gets_a_200_with_an_answer) {
  int sippExit = -1;
  PeerRun call = answer("sipp_uac_reinvite.xml", {"--answer", "auto"}, &sippExit);
  EXPECT_EQ(sippExit, 0);
  // The second offer reaches the application too, and is answered.
  EXPECT_EQ(call.callbacks,
            kAnsweredOfferCall)
      << oneLine(call);
}

// sipp checks each refusal's header (that no call is offered to the
// application is the in-process test's).
TEST_P(SipIncomingSipp, refused_invites_get_415_with_accept_and_422_with_min_se_90) {
  for (const char* scenario : {"sipp_uac_415.xml", "sipp_uac_422.xml"}) {
    SCOPED_TRACE(scenario);
    const bool tcp = GetParam().tcp;
    const uint16_t peerPort = freePort();
    ListeningPeer peer(peerPort, tcp, {"--answer", "auto"});
    std::vector<std::string> command = sippCommand(scenario, freePort(), tcp, {});
    command.push_back("127.0.0.1:" + std::to_string(peerPort));
    ChildProcess sipp(command);
    EXPECT_EQ(sipp.wait(), 0);
  }
}

// The far end answers our new offer 491 (its own offer crossed ours): the
// offer goes again after a short delay and the call stays.
TEST_P(SipIncomingSipp, an_update_offer_refused_491_goes_again_and_the_call_stays) {
  int sippExit = -1;
  PeerRun call = answer("sipp_uac_update_491.xml",
                        {"--answer", "auto", "--reoffer-after", "200", "--sip-log", logDirectory},
                        &sippExit);
  EXPECT_EQ(sippExit, 0);
  // The answer to the second UPDATE reaches the application; the call ends
  // only with sipp's BYE.
  EXPECT_EQ(call.callbacks,
            kAnsweredOfferCall)
      << oneLine(call);
  EXPECT_EQ(jsonField(call.lineOf("closed"), "reason"), "1");
  const std::vector<std::string> updates = filesOf(logDirectory, "sent-UPDATE");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_LT(std::stoi(headerOf(updates[0], "CSeq")), std::stoi(headerOf(updates[1], "CSeq")));
}

INSTANTIATE_TEST_SUITE_P(Transports, SipIncomingSipp,
                         ::testing::Values(TransportCase{"udp", false}, TransportCase{"tcp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two sip_peers: one calls, the other answers; each sees the other's codecs.
TEST_P(SipIncomingSipp, two_sip_peers_call_each_other_and_the_hang_up_reaches_the_callee) {
  const bool tcp = GetParam().tcp;
  const uint16_t calleePort = freePort();
  ListeningPeer callee(calleePort, tcp, {"--answer", "auto"});
  const uint16_t callerPort = freePort();
  std::vector<std::string> command = {
      std::string(TB_BIN_DIR) + "/sip_peer", "--listen-udp", std::to_string(callerPort),
      "--call", "sip:bob@127.0.0.1:" + std::to_string(calleePort) + (tcp ? ";transport=tcp" : ""),
      "--transport", tcp ? "tcp" : "udp", "--hangup-after", "1000", "--linger", "100"};
  if (tcp) {
    command.push_back("--listen-tcp");
    command.push_back(std::to_string(callerPort));
  }
  ChildProcess caller(command);
  PeerRun placed;
  std::istringstream output(caller.read_all());
  for (std::string line; std::getline(output, line);) {
    placed.lines.push_back(line);
    std::string name = jsonField(line, "callback");
    if (!name.empty()) placed.callbacks.push_back(name);
  }
  EXPECT_EQ(caller.wait(), 0);
  PeerRun answered = callee.readCall();
  EXPECT_EQ(placed.callbacks, (std::vector<std::string>{"call_connected", "dtmf_events",
                                                        "remote_capabilities", "closed",
                                                        "destroyed"}))
      << oneLine(placed);
  EXPECT_EQ(answered.callbacks, kIncomingCall) << oneLine(answered);
  EXPECT_EQ(jsonField(answered.lineOf("closed"), "reason"), "1");
  const std::string codecs = "\"codecs\":[" + kMu + "]";
  for (const std::string& line : {placed.lineOf("call_connected"),
                                  placed.lineOf("remote_capabilities"),
                                  answered.lineOf("incoming_call"),
                                  answered.lineOf("remote_capabilities")})
    EXPECT_NE(line.find(codecs), std::string::npos) << line;
}

// The session timer on the real clock, as sipp sees it: a 90 s session (the
// least this side allows) is refreshed half-way and ends at its interval
// without the far end's refresh. Each run takes 50 to 90 s, so the suite
// carries the label "long" and the default run leaves it out.
class SipSessionTimerLong : public SipIncomingSipp {
 protected:
  // sipp plays `scenario` (up to 150 s) against a sip_peer answering
  // automatically. sipp checks the times itself (a pause, then a receive with
  // a timeout); the test checks that the call ended once with `reason`, that
  // sip_peer sent `method` with `cseqs` and the first of them `earliest` to
  // `latest` seconds after its answer, by the --sip-log files' times.
  void expectTimerRun(const std::string& scenario, const std::string& method,
                      const std::vector<std::string>& cseqs, const std::string& reason,
                      double earliest, double latest) {
    int sippExit = -1;
    PeerRun call =
        answer(scenario, {"--answer", "auto", "--sip-log", logDirectory}, &sippExit, 150);
    EXPECT_EQ(sippExit, 0);
    // A refresh's answer may reach the application (remote_capabilities);
    // the call itself ends once.
    ASSERT_GE(call.callbacks.size(), 6u) << oneLine(call);
    EXPECT_EQ(std::vector<std::string>(call.callbacks.begin(), call.callbacks.begin() + 4),
              (std::vector<std::string>{"incoming_call", "dtmf_events", "remote_capabilities",
                                        "incoming_call_connected"}));
    EXPECT_EQ(std::count(call.callbacks.begin(), call.callbacks.end(), "closed"), 1);
    EXPECT_EQ(call.callbacks.back(), "destroyed");
    EXPECT_EQ(jsonField(call.lineOf("closed"), "reason"), reason);
    std::vector<std::string> sent;
    for (const std::string& text : filesOf(logDirectory, "sent-" + method))
      sent.push_back(headerOf(text, "CSeq"));
    EXPECT_EQ(sent, cseqs);
    const std::vector<double> times = secondsAfterAnswer("sent-" + method);
    ASSERT_FALSE(times.empty());
    for (double seconds : times)
      std::printf("%s %.3f s after the answer\n", method.c_str(), seconds);
    EXPECT_GE(times[0], earliest);
    EXPECT_LE(times[0], latest);
  }
  // Seconds from the INVITE's 200 to each later logged message of `kind`.
  std::vector<double> secondsAfterAnswer(const std::string& kind) {
    std::vector<double> times;
    timespec answered{};
    for (const std::string& name : logFiles(logDirectory)) {
      struct stat info{};
      if (stat((logDirectory + "/" + name).c_str(), &info) != 0) continue;
      if (answered.tv_sec == 0 && name.find("-sent-200_OK") != std::string::npos &&
          headerOf(readFile(logDirectory + "/" + name), "CSeq") == "1 INVITE")
        answered = info.st_mtim;
      if (answered.tv_sec != 0 && name.find("-" + kind + ".sip") != std::string::npos)
        times.push_back(double(info.st_mtim.tv_sec - answered.tv_sec) +
                        double(info.st_mtim.tv_nsec - answered.tv_nsec) / 1e9);
    }
    return times;
  }
};

// Refresher "uas" and no Allow: an UPDATE half-way.
TEST_P(SipSessionTimerLong, the_callee_refreshes_with_an_update_half_way_through_the_interval) {
  expectTimerRun("sipp_uac_timer_update.xml", "UPDATE", {"1 UPDATE"}, "1", 44, 46);
}

// An Allow without UPDATE: a re-INVITE, which sipp refuses once with 491.
TEST_P(SipSessionTimerLong, a_reinvite_refresh_refused_491_comes_again_and_the_call_stays) {
  expectTimerRun("sipp_uac_timer_reinvite_491.xml", "INVITE", {"1 INVITE", "2 INVITE"}, "1", 44,
                 46);
  EXPECT_TRUE(filesOf(logDirectory, "sent-UPDATE").empty());
}

// Refresher "uac" that never refreshes: our BYE at the interval, reason 15.
TEST_P(SipSessionTimerLong, the_far_ends_missing_refresh_ends_the_call_with_a_bye_and_reason_15) {
  expectTimerRun("sipp_uac_timer_expiry.xml", "BYE", {"1 BYE"}, "15", 88, 92);
}

INSTANTIATE_TEST_SUITE_P(Transports, SipSessionTimerLong,
                         ::testing::Values(TransportCase{"udp", false}, TransportCase{"tcp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A far end that sends each request of a call on a new connection ---

// sip_tcp_dialog_peer.py calls sip_peer or is called by it over TCP, then
// sends INFO, a re-INVITE, an UPDATE, three unknown methods and the BYE, each
// on a new connection to sip_peer's Contact; it checks that every final
// answer comes on that connection ("keep") or, the connection closed at once,
// on a connection to the port its Via names ("close"), and that no BYE comes
// back. A Via naming a port where nothing listens ("dead") must not matter
// while the request's connection is open.
struct NewConnectionCase {
  const char* name;
  const char* mode;  // "answer": sip_peer calls the far end; "call": the far end calls
  const char* via;
  const char* connection;
};

// What sip_peer --call made of a call to a python3 far end, and the far end's
// verdict (its output) and exit status.
struct FarEndCall {
  PeerRun call;
  std::string verdict;
  int farExit = -1;
  uint16_t ourTcpPort = 0;  // where sip_peer listened
};

// A python3 far end on a port of its own over TCP, and a folder for
// sip_peer's --sip-log.
template <typename Case>
class TcpFarEndTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!installed("python3")) GTEST_SKIP() << "python3 is not installed";
    logDirectory = sipLogFolder(scratch);
    ASSERT_FALSE(logDirectory.empty());
    farPort = freePort();
    ASSERT_NE(farPort, 0);
  }
  // The far end `far` (listening on farPort), called over TCP by sip_peer
  // --call with `options`.
  FarEndCall callTheFarEnd(const std::vector<std::string>& far,
                           const std::vector<std::string>& options);

  scratch_directory scratch;
  std::string logDirectory;
  uint16_t farPort = 0;
};

template <typename Case>
FarEndCall TcpFarEndTest<Case>::callTheFarEnd(const std::vector<std::string>& far,
                                              const std::vector<std::string>& options) {
  FarEndCall result;
  const uint16_t ourPort = freePort();
  result.ourTcpPort = freePort();
  ChildProcess farEnd(far);
  if (!farEnd.started()) return result;
  waitForListener(farPort, true);
  std::vector<std::string> command = {
      std::string(TB_BIN_DIR) + "/sip_peer", "--listen-udp", std::to_string(ourPort),
      "--listen-tcp", std::to_string(result.ourTcpPort), "--call",
      "sip:x@127.0.0.1:" + std::to_string(farPort) + ";transport=tcp", "--transport", "tcp",
      "--sip-log", logDirectory, "--linger", "100"};
  command.insert(command.end(), options.begin(), options.end());
  ChildProcess ours(command);
  if (!ours.started()) return result;
  std::istringstream output(ours.read_all());
  for (std::string line; std::getline(output, line);) {
    result.call.lines.push_back(line);
    if (std::string name = jsonField(line, "callback"); !name.empty())
      result.call.callbacks.push_back(name);
  }
  result.call.exitCode = ours.wait();
  result.verdict = farEnd.read_all();
  result.farExit = farEnd.wait();
  return result;
}

class SipRequestOnNewConnection : public TcpFarEndTest<NewConnectionCase> {};

TEST_P(SipRequestOnNewConnection, every_request_is_answered_and_its_bye_ends_the_call_with_1) {
  const NewConnectionCase& c = GetParam();
  std::vector<std::string> far = {"python3", test_peer_script("sip_tcp_dialog_peer.py"), c.mode,
                                  std::to_string(farPort), c.via, c.connection};
  PeerRun call;
  std::string verdict;
  int farExit = -1;
  if (std::string(c.mode) == "answer") {
    FarEndCall run = callTheFarEnd(far, {"--answer", "auto"});
    call = run.call;
    verdict = run.verdict;
    farExit = run.farExit;
    EXPECT_EQ(call.exitCode, 0);
    // Our Via names the port we listen on, where the far end can open a
    // connection for an answer, not the port our connection leaves from.
    const std::vector<std::string> invites = filesOf(logDirectory, "sent-INVITE");
    ASSERT_FALSE(invites.empty());
    EXPECT_EQ(headerOf(invites[0], "Via").rfind(
                  "SIP/2.0/TCP 127.0.0.1:" + std::to_string(run.ourTcpPort) + ";", 0),
              0u)
        << headerOf(invites[0], "Via");
  } else {
    const uint16_t ourPort = freePort();
    ASSERT_NE(ourPort, 0);
    ListeningPeer ours(ourPort, true, {"--answer", "auto", "--sip-log", logDirectory});
    far.push_back(std::to_string(ourPort));
    ChildProcess farEnd(far);
    ASSERT_TRUE(farEnd.started());
    verdict = farEnd.read_all();
    farExit = farEnd.wait();
    call = ours.readCall();
  }
  EXPECT_EQ(farExit, 0) << verdict;
  EXPECT_NE(verdict.find("BYE answered 200"), std::string::npos) << verdict;
  EXPECT_EQ(verdict.substr(verdict.size() < 3 ? 0 : verdict.size() - 3), "ok\n") << verdict;
  ASSERT_FALSE(call.callbacks.empty()) << oneLine(call);
  EXPECT_EQ(call.callbacks.back(), "destroyed") << oneLine(call);
  EXPECT_EQ(jsonField(call.lineOf("closed"), "reason"), "1") << oneLine(call);
  EXPECT_TRUE(filesOf(logDirectory, "sent-BYE").empty());
  EXPECT_EQ(filesOf(logDirectory, "sent-501_Method_Not_Implemented").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SipRequestOnNewConnection,
    ::testing::Values(NewConnectionCase{"called_kept", "answer", "listener", "keep"},
                      NewConnectionCase{"called_closed", "answer", "listener", "close"},
                      NewConnectionCase{"called_dead_via", "answer", "dead", "keep"},
                      NewConnectionCase{"calling_kept", "call", "listener", "keep"},
                      NewConnectionCase{"calling_closed", "call", "listener", "close"},
                      NewConnectionCase{"calling_dead_via", "call", "dead", "keep"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A far end that answers our call on a connection of its own ---

// sip_tcp_dialog_peer.py answer-apart takes our INVITE on the connection we
// opened and sends 100, 180 and 200 on a new connection to our Via's sent-by
// (RFC 3261 18.1.1), its Contact naming that connection's own port (where
// nothing listens) or its listening port. It checks that the ACK and the
// INFO of the call come over a connection that reaches its Contact, that
// the call stays up until a BYE (its own 3 s after the ACK, or ours from
// --hangup-after 3000) and that the BYE is answered 200; neither side may end
// the call otherwise (reason 14 was the fault: an ACK we could not send).
struct AnswerApartCase {
  const char* name;
  const char* contact;  // "apart": the new connection's port; "listener": its listening port
  const char* hangup;   // "callee": the far end's BYE; "caller": ours
};

class SipAnswerOnNewConnection : public TcpFarEndTest<AnswerApartCase> {};

TEST_P(SipAnswerOnNewConnection, the_call_is_acknowledged_held_and_ended_by_a_bye_answered_200) {
  const AnswerApartCase& c = GetParam();
  const bool weHangUp = std::string(c.hangup) == "caller";
  std::vector<std::string> options = {"--fast-update"};
  if (weHangUp) options.insert(options.end(), {"--hangup-after", "3000"});
  FarEndCall run = callTheFarEnd({"python3", test_peer_script("sip_tcp_dialog_peer.py"),
                                  "answer-apart", std::to_string(farPort), c.contact, c.hangup},
                                 options);
  EXPECT_EQ(run.farExit, 0) << run.verdict;
  EXPECT_EQ(run.verdict.substr(run.verdict.size() < 3 ? 0 : run.verdict.size() - 3), "ok\n")
      << run.verdict;
  EXPECT_NE(run.verdict.find("ACK on "), std::string::npos) << run.verdict;
  EXPECT_NE(run.verdict.find("INFO on "), std::string::npos) << run.verdict;
  EXPECT_EQ(run.call.exitCode, 0) << oneLine(run.call);
  ASSERT_FALSE(run.call.callbacks.empty()) << oneLine(run.call);
  EXPECT_EQ(run.call.callbacks.back(), "destroyed") << oneLine(run.call);
  // 2: our hang-up; 1: the far end's BYE. Never 14, a message we could not send.
  EXPECT_EQ(jsonField(run.call.lineOf("closed"), "reason"), weHangUp ? "2" : "1")
      << oneLine(run.call);
  // One ACK, or more when a loaded machine let the far end send its 200 again.
  EXPECT_FALSE(filesOf(logDirectory, "sent-ACK").empty());
  EXPECT_EQ(filesOf(logDirectory, weHangUp ? "sent-BYE" : "received-BYE").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SipAnswerOnNewConnection,
    ::testing::Values(AnswerApartCase{"contact_apart_far_end_hangs_up", "apart", "callee"},
                      AnswerApartCase{"contact_apart_we_hang_up", "apart", "caller"},
                      AnswerApartCase{"contact_listener_far_end_hangs_up", "listener", "callee"},
                      AnswerApartCase{"contact_listener_we_hang_up", "listener", "caller"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
