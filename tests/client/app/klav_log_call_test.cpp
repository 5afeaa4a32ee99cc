// The log of a headless call against mcu_peer under a flood and a full disk: 100,000 junk
// datagrams to the media port leave the call's milestones and its end in the file, and the
// summaries' counts add up to the datagrams the client took (the kernel's drop count of the
// socket, /proc/net/udp, says how many it did not); the same for 400,000 datagrams shaped as
// the tunnel's own and 100,000 crafted audio packets; a settings folder on a tmpfs of its own,
// filled during the call and freed again, leaves no torn line (every line of the file is a
// line the client wrote whole to standard output), lines giving the counts of the lines lost
// (together, the lines standard output has and the file has not), and a call that ends as
// usual.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/client/client_home.h"
#include "tests/client/mcu_peer_process.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/private_tmpfs.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kConnected = "KLAV: Callback: Call connected";
constexpr const char* kEnded = "ENDED ENDED ENDED ENDED ENDED";
constexpr int kCallMs = 120'000;  // bound of a call's wait: only a broken run reaches it

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The client in its home, its output (standard error joined) read line by line on a thread
// of the test's, so that the test can wait for a line while the call runs.
class RunningClient {
 public:
  RunningClient(const ClientHome& home, const std::vector<std::string>& environment) {
    std::vector<std::string> argv = {"sh", "-c", "\"$@\"; echo \"client exit $?\"", "sh"};
    const std::vector<std::string> client = home.command({"kwe:demo@127.0.0.1"}, environment);
    argv.insert(argv.end(), client.begin(), client.end());
    child_ = std::make_unique<ChildProcess>(argv);
    reader_ = std::thread([this] {
      for (;;) {
        std::string line = child_->read_line();
        if (line.empty() && child_->timed_out()) break;
        std::lock_guard<std::mutex> lock(mutex_);
        if (line.rfind("client exit ", 0) == 0) {
          exit_code_ = std::atoi(line.c_str() + 12);
          break;
        }
        lines_.push_back(line);
        if (lines_.size() % 64 == 0) eventually_notify();
      }
      eventually_notify();
    });
  }
  ~RunningClient() {
    if (reader_.joinable()) reader_.join();
  }
  // Waits for the client's end; its exit code (-1: none).
  int finish() {
    if (reader_.joinable()) reader_.join();
    (void)child_->wait();
    return exit_code_;
  }
  size_t count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t found = 0;
    for (const std::string& line : lines_) found += line.find(part) != std::string::npos;
    return found;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  // Asks the client to end as a stop signal does (its window closed): SIGTERM to the
  // program, the shell's one child. False when it is not there.
  bool stop() {
    const std::string shell = std::to_string(child_->pid());
    std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
    pid_t client = 0;
    return children >> client && client > 0 && ::kill(client, SIGTERM) == 0;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  int exit_code_ = -1;
};

// The UDP sockets bound to `port` as /proc/net/udp shows them: the bytes queued for the
// program, and the kernel's count of datagrams dropped (a full receive buffer), summed.
struct UdpSocketState {
  bool found = false;
  long queued = 0;
  long drops = 0;
};
UdpSocketState udp_socket_state(const std::string& port) {
  std::ifstream in("/proc/net/udp");
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(std::stoi(port)));
  UdpSocketState state;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, status, queues;
    fields >> slot >> local >> remote >> status >> queues;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
    std::string last;
    for (std::string field; fields >> field;) last = field;
    state.found = true;
    state.queued += std::strtol(queues.c_str() + queues.find(':') + 1, nullptr, 16);
    state.drops += std::atol(last.c_str());
  }
  return state;
}

// Kinds of junk, each a line of its own in the client's log.
struct JunkKind {
  const char* line;   // its log line holds this (after the stamp: "KLAV: ..." or "NETWORK: ...")
  const char* line_end;  // and ends with this
  const char* label;  // the start of its summary lines
  std::vector<uint8_t> datagram;
};
const std::vector<JunkKind>& junk_kinds() {
  static const std::vector<JunkKind> kinds = {
      {"KLAV: Bad rtp version field. 0", "", "KLAV: Bad rtp version field.",
       std::vector<uint8_t>(20, 0)},
      {"KLAV: UDP packet too short to contain rtp header.", "",
       "KLAV: UDP packet too short to contain rtp header.",
       {0x80, 0x62, 0, 1, 2}},
      {"KLAV: Unknown rtp payload: 100", "", "KLAV: Unknown rtp payload:",
       [] {
         std::vector<uint8_t> d(20, 0);
         d[0] = 0x80;
         d[1] = 100;
         return d;
       }()},
  };
  return kinds;
}

// A datagram shaped as the tunnel's own: "mux", the mux id, the tunnel id, the payload's
// length, two bytes and the payload.
std::vector<uint8_t> mux_datagram(uint8_t mux_id, uint32_t tunnel_id, const std::string& payload) {
  std::vector<uint8_t> d = {'m',
                            'u',
                            'x',
                            mux_id,
                            static_cast<uint8_t>(tunnel_id >> 24),
                            static_cast<uint8_t>(tunnel_id >> 16),
                            static_cast<uint8_t>(tunnel_id >> 8),
                            static_cast<uint8_t>(tunnel_id),
                            static_cast<uint8_t>(payload.size() >> 8),
                            static_cast<uint8_t>(payload.size()),
                            0x20,
                            0x0A};
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// Tunnel-shaped junk of each reason the tunnel's UDP entry ignores it for (traced at Debug
// under the default "NETWORK" word).
const std::vector<JunkKind>& tunnel_junk_kinds() {
  static const std::vector<JunkKind> kinds = {
      {"NETWORK: Tunnel socket: ignored UDP datagram from 127.0.0.1:", ": tunnel id 0",
       "NETWORK: Tunnel socket: ignored UDP datagrams (tunnel id 0)", mux_datagram(2, 0, "media")},
      {"NETWORK: Tunnel socket: ignored UDP datagram from 127.0.0.1:", ": bad length",
       "NETWORK: Tunnel socket: ignored UDP datagrams (bad length)", mux_datagram(2, 77, "")},
      {"NETWORK: Tunnel socket: ignored UDP datagram from 127.0.0.1:", ": not accepted by UDP",
       "NETWORK: Tunnel socket: ignored UDP datagrams (not accepted by UDP)",
       mux_datagram(9, 77, "unknown mux id")},
      {"NETWORK: Tunnel socket: ignored UDP datagram from 127.0.0.1:", ": no such tunnel",
       "NETWORK: Tunnel socket: ignored UDP datagrams (no such tunnel)",
       mux_datagram(2, 0x7FFFFFF1, "media")},
  };
  return kinds;
}

// Sends `count` datagrams to 127.0.0.1:`port`, the kinds in turn; how many were sent.
long send_junk(const std::string& port, long count,
               const std::vector<JunkKind>& kinds = junk_kinds()) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  long sent = 0;
  for (long i = 0; i < count; ++i) {
    const JunkKind& kind = kinds[static_cast<size_t>(i) % kinds.size()];
    if (::sendto(fd, kind.datagram.data(), kind.datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
      ++sent;
    if (i % 256 == 255) std::this_thread::yield();  // lets the client's thread keep up
  }
  ::close(fd);
  return sent;
}

// What the log's lines of one kind account for: one for each line of its own, and the count
// each of its summary lines gives ("<label> ... 12,345 more like this in 10 s").
uint64_t accounted_for(const std::vector<std::string>& log, const JunkKind& kind) {
  static const std::regex summary(R"( \.\.\. ([0-9,]+) more like this in )");
  uint64_t total = 0;
  for (const std::string& line : log) {
    std::smatch match;
    const std::string_view end = kind.line_end;
    if (line.find(std::string(kind.label) + " ... ") != std::string::npos &&
        std::regex_search(line, match, summary)) {
      std::string digits = match[1];
      digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
      total += std::stoull(digits);
    } else if (line.find(kind.line) != std::string::npos && line.size() >= end.size() &&
               line.compare(line.size() - end.size(), end.size(), end) == 0) {
      ++total;
    }
  }
  return total;
}

// What the log accounts for of the junk of `kinds`: each kind some, and at most `most_each`.
uint64_t accounted_for_each(const std::vector<std::string>& log, const std::vector<JunkKind>& kinds,
                            uint64_t most_each) {
  uint64_t taken = 0;
  for (const JunkKind& kind : kinds) {
    const uint64_t kind_count = accounted_for(log, kind);
    EXPECT_GT(kind_count, 0u) << kind.line << "..." << kind.line_end;
    EXPECT_LE(kind_count, most_each) << kind.line << "..." << kind.line_end;
    taken += kind_count;
  }
  return taken;
}

// Waits until the client has taken all that its socket on `port` kept (the kernel's count is
// final then); the datagrams the kernel dropped since `before`, -1 when the wait ran out.
long dropped_once_drained(const std::string& port, const UdpSocketState& before) {
  if (!eventually([&] { return udp_socket_state(port).queued == 0; }, kCallMs)) return -1;
  return udp_socket_state(port).drops - before.drops;
}

// The call's milestones, in order, in the log's lines.
void expect_milestones(const std::vector<std::string>& log) {
  size_t found = 0;
  const char* wanted[] = {"KLAV: Calling demo@127.0.0.1. Tx = ", kConnected,
                          "KLAV: Callback: Remote Capabilities",
                          "KLAV: Audio Receive: Created Successfully", kEnded};
  for (const std::string& line : log)
    if (found < std::size(wanted) && line.find(wanted[found]) != std::string::npos) ++found;
  EXPECT_EQ(found, std::size(wanted))
      << "missing: " << wanted[std::min(found, std::size(wanted) - 1)];
}

bool log_has(const ClientHome& home, const std::string& part) {
  return home.log().find(part) != std::string::npos;
}

TEST(CallLog, a_flood_of_junk_datagrams_leaves_the_calls_lines_and_counts_every_datagram) {
  std::unique_ptr<ChildProcess> mcu;
  // Ended by the test once the flood is taken, however long that takes on a busy machine.
  const std::string port =
      start_mcu_peer(&mcu, {"--mirror", "--echo", "--hangup-after", "600000"});
  ASSERT_FALSE(port.empty());
  const std::string client_udp = free_udp_port();
  ClientHome home("estimate_bandwidth = false\n");
  RunningClient client(home, {"TB_PORT_MAP=80=" + port + ",5082=" + client_udp});
  ASSERT_TRUE(eventually([&] { return log_has(home, kConnected); }, kCallMs));
  const UdpSocketState before = udp_socket_state(client_udp);
  ASSERT_TRUE(before.found) << "no socket on the media port " << client_udp;
  constexpr long kJunk = 100'000;
  ASSERT_EQ(send_junk(client_udp, kJunk), kJunk);
  const long dropped = dropped_once_drained(client_udp, before);
  ASSERT_GE(dropped, 0) << "the socket was never drained";
  // The client's end flushes the summaries: the call's own end comes after the flood.
  ASSERT_TRUE(client.stop());
  EXPECT_EQ(client.finish(), 0);
  const std::vector<std::string> log = lines_of(home.log());
  expect_milestones(log);
  const uint64_t taken = accounted_for_each(log, junk_kinds(), kJunk);
  // Every datagram the socket took is a line or in a count; drops (a full socket buffer on a
  // busy machine) are the kernel's, and its own count says how many. Media echoed by the MCU
  // may be among the drops, so those bound the count from below.
  EXPECT_LE(taken, static_cast<uint64_t>(kJunk));
  EXPECT_GE(taken, static_cast<uint64_t>(kJunk - dropped)) << dropped << " dropped";
  // A few lines of each kind and their counts: the flood is not the log.
  EXPECT_LT(log.size(), 300u);
  std::printf(
      "flood: %ld of %ld datagrams dropped by the kernel, %llu accounted for, %zu log "
      "lines\n",
      dropped, kJunk, static_cast<unsigned long long>(taken), log.size());
  ::kill(mcu->pid(), SIGTERM);
}

// Crafted audio: RTP of the audio payload type (102) of one SSRC (which the jitter buffer
// takes after its fourth packet) with sequence numbers and times all over the place (late
// packets, wraps and resets), spread over some seconds so that the decoder's lines of each
// 10 ms tick have ticks to come in; how many were sent.
long send_crafted_audio(const std::string& port, long count) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  std::mt19937 random(122);
  long sent = 0;
  for (long i = 0; i < count; ++i) {
    std::vector<uint8_t> d(12 + 60, 0x55);
    const uint32_t sequence = random(), time = random();
    const uint32_t ssrc = 0x12345678u;
    d[0] = 0x80;
    d[1] = 102;
    d[2] = static_cast<uint8_t>(sequence >> 8);
    d[3] = static_cast<uint8_t>(sequence);
    for (int b = 0; b < 4; ++b) {
      d[4 + b] = static_cast<uint8_t>(time >> (24 - 8 * b));
      d[8 + b] = static_cast<uint8_t>(ssrc >> (24 - 8 * b));
    }
    if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
      ++sent;
    if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
  return sent;
}

// The audio engine's lines that crafted packets bring, and their summaries.
bool audio_flood_line(const std::string& line) {
  for (const char* part :
       {"AUDIO: packet buffer reset", "AUDIO: buffer has wrapped around",
        "AUDIO: decoder feed: packet buffer error", "AUDIO: decoder deliver: ",
        "AUDIO: Playout buffer full", "AUDIO: as_yad_packet_adjust_offset"})
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// 100,000 tunnel-shaped datagrams of each reason the tunnel ignores them for, then 100,000
// crafted audio packets: the call's milestones and its end are in the file, the flood's lines
// stay under 200, and the tunnel's lines and counts account for every datagram the socket
// took (the kernel's drop count says how many it did not). The call is ended by the test once
// the flood is taken, however long that takes (the MCU's hang-up only bounds a broken run).
TEST(CallLog, a_flood_of_tunnel_shaped_junk_and_crafted_audio_is_summarised_and_counted) {
  std::unique_ptr<ChildProcess> mcu;
  const std::string port =
      start_mcu_peer(&mcu, {"--mirror", "--echo", "--hangup-after", "600000"});
  ASSERT_FALSE(port.empty());
  const std::string client_udp = free_udp_port();
  ClientHome home("estimate_bandwidth = false\n");
  RunningClient client(home, {"TB_PORT_MAP=80=" + port + ",5082=" + client_udp});
  ASSERT_TRUE(eventually([&] { return log_has(home, "KLAV: Audio Receive: Created Successfully"); },
                         kCallMs));
  const UdpSocketState before = udp_socket_state(client_udp);
  ASSERT_TRUE(before.found) << "no socket on the media port " << client_udp;
  constexpr long kEach = 100'000;
  const long tunnel_junk = kEach * static_cast<long>(tunnel_junk_kinds().size());
  ASSERT_EQ(send_junk(client_udp, tunnel_junk, tunnel_junk_kinds()), tunnel_junk);
  ASSERT_EQ(send_crafted_audio(client_udp, kEach), kEach);
  const long dropped = dropped_once_drained(client_udp, before);
  ASSERT_GE(dropped, 0) << "the socket was never drained";
  ASSERT_TRUE(client.stop());
  EXPECT_EQ(client.finish(), 0);
  const std::vector<std::string> log = lines_of(home.log());
  expect_milestones(log);
  const uint64_t taken = accounted_for_each(log, tunnel_junk_kinds(), kEach);
  // The crafted audio and the echoed media may be among the drops: they bound the count from
  // below only.
  EXPECT_LE(taken, static_cast<uint64_t>(tunnel_junk));
  EXPECT_GE(taken, static_cast<uint64_t>(tunnel_junk - dropped)) << dropped << " dropped";
  size_t tunnel_lines = 0, audio_lines = 0;
  for (const std::string& line : log) {
    tunnel_lines += line.find("NETWORK: Tunnel socket: ignored UDP datagram") != std::string::npos;
    audio_lines += audio_flood_line(line);
  }
  EXPECT_LT(tunnel_lines, 200u);
  EXPECT_GT(audio_lines, 0u) << "the crafted audio reached no decoder";
  EXPECT_LT(audio_lines, 200u);
  std::printf(
      "flood: %ld datagrams, %ld dropped by the kernel, %llu tunnel-shaped accounted for in %zu "
      "lines, %zu audio engine lines; %zu log lines\n",
      tunnel_junk + kEach, dropped, static_cast<unsigned long long>(taken), tunnel_lines,
      audio_lines, log.size());
  ::kill(mcu->pid(), SIGTERM);
}

// Fills the file system holding `folder` with a file there; false when it could not.
bool fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

// The lines that look like the log writer's ("<ms>: text").
std::vector<std::string> log_lines(const std::vector<std::string>& lines) {
  static const std::regex stamped(R"(^[0-9]+: .*)");
  std::vector<std::string> kept;
  for (const std::string& line : lines)
    if (std::regex_match(line, stamped)) kept.push_back(line);
  return kept;
}

TEST(CallLog,
     a_settings_folder_filled_in_the_call_and_freed_keeps_whole_lines_and_counts_the_lost) {
  ClientHome home;
  const fs::path settings = home.config_path().parent_path();
  fs::create_directories(settings);
  const std::string refused = private_tmpfs_mount(settings.string(), 2 * 1024 * 1024);
  if (!refused.empty()) GTEST_SKIP() << refused;
  // Unmounted however the test ends, before the home goes.
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> mounted(
      &settings, [](const fs::path* folder) { ::umount2(folder->c_str(), MNT_DETACH); });
  // The audio engine's lines of every 10 ms frame (AUDIO tracing) keep the log busy, so that
  // lines come while the file system is full.
  std::ofstream(home.config_path()) << "estimate_bandwidth = false\n"
                                       "trace_logs = KLAV NETWORK AUDIO\n";
  std::unique_ptr<ChildProcess> mcu;
  const std::string port = start_mcu_peer(&mcu, {"--mirror", "--echo", "--hangup-after", "6000"});
  ASSERT_FALSE(port.empty());
  RunningClient client(home, {"TB_PORT_MAP=80=" + port + ",5082=" + free_udp_port()});
  ASSERT_TRUE(eventually([&] { return log_has(home, kConnected); }, kCallMs));
  ASSERT_TRUE(eventually([&] { return log_has(home, "KLAV: Creating display"); }, kCallMs));
  const fs::path filler = settings / "filler";
  ASSERT_TRUE(fill(filler));
  // Full: the client says so once on standard error; 200 lines after that, free it again.
  constexpr const char* kSaid = "klav: the log file cannot be written (No space left on device)";
  ASSERT_TRUE(eventually([&] { return client.count(kSaid) > 0; }, kCallMs));
  const size_t when_full = client.size();
  ASSERT_TRUE(eventually([&] { return client.size() >= when_full + 200; }, kCallMs));
  fs::remove(filler);
  EXPECT_EQ(client.finish(), 0);
  const std::vector<std::string> output = client.lines();
  const std::vector<std::string> log = lines_of(home.log());
  expect_milestones(log);
  EXPECT_EQ(client.count(kSaid), 1u);
  EXPECT_EQ(client.count("box Info: Call ended by MCU."), 1u);
  // Lines count the lost; every other line of the file is one the client wrote whole.
  static const std::regex lost_line(
      R"(^[0-9]+: KLAV: ([0-9]+) lines could not be written to the log file \(No space left on device\)$)");
  std::multiset<std::string> written(output.begin(), output.end());
  uint64_t lost = 0;
  size_t lost_lines = 0, file_lines = 0;
  for (size_t i = 2; i < log.size(); ++i) {
    std::smatch match;
    if (std::regex_match(log[i], match, lost_line)) {
      lost += std::stoull(match[1]);
      ++lost_lines;
      continue;
    }
    file_lines += std::regex_match(log[i], std::regex(R"(^[0-9]+: .*)"));
    const auto found = written.find(log[i]);
    EXPECT_NE(found, written.end())
        << "line " << i + 1 << " is no line the client wrote: " << log[i];
    if (found != written.end()) written.erase(found);
  }
  // While the file system is full, the last page of the file may still take a short line
  // after a long one failed: the count is then told, and a later line lost again.
  EXPECT_GE(lost_lines, 1u);
  // The lines the file lacks are the ones the count gives.
  EXPECT_GE(lost, 1u);
  EXPECT_EQ(log_lines(output).size(), file_lines + lost) << file_lines << " in the file";
  std::printf("full disk: %llu lines lost, told in %zu lines; %zu lines in the file\n",
              static_cast<unsigned long long>(lost), lost_lines, file_lines);
  ::kill(mcu->pid(), SIGTERM);
}

}  // namespace
