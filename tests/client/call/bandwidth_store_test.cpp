// The bandwidth store against files written by python3's struct module, its writer against
// the same bytes, the big-endian fields and dotted addresses, and the gateway lookup over
// fixture tables of interfaces, routes and ARP entries, on a socket bound to the loopback
// address, and on this machine against iproute2's view of its default route.
#include "client/call/bandwidth_store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/base/klav_log.h"
#include "platform/netinfo.h"
#include "platform/socket.h"
#include "tests/support/oracle_tool.h"

namespace {

// The log lines written since the diagnostics view held `from` bytes, each without its
// "%u: " time stamp and with LF for CR LF.
std::string log_lines_since(int32_t from) {
  // The marks passed in as `from` come from log_length(), so both sides count bytes of the same
  // view. A mark equal to the current length gives an empty stream and an empty result, which is
  // how the tests assert that nothing was logged.
  int32_t length = 0;
  const char* text = app_log_diag_text(&length);
  std::string lines;
  std::istringstream in(from < length ? std::string(text + from, size_t(length - from)) : "");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first ": " is taken as the end of the stamp, so "12: a: b" becomes "a: b". A line
    // without one is kept whole.
    const size_t colon = line.find(": ");
    lines += (colon == std::string::npos ? line : line.substr(colon + 2)) + "\n";
  }
  return lines;
}

// Taken just before the call under test and handed to log_lines_since() afterwards, so lines
// logged by earlier cases don't count.
int32_t log_length() {
  int32_t length = 0;
  (void)app_log_diag_text(&length);
  return length;
}

// The python3 writer: magic, version, count, the number of records, and a length to cut the
// file to (-1: none). Record i carries values made from i, as expected_record makes them.
constexpr const char* kWriter = R"(
import struct, sys
path, magic = sys.argv[1], sys.argv[2].encode()
version, count, records, cut = (int(v) for v in sys.argv[3:7])
data = struct.pack('>4sBI', magic, version, count)
for i in range(records):
    data += struct.pack('>I6sQIIQII', 0xC0A80101 + i, bytes([2, 0x11, 0x22, 0x33, 0x44, i]),
                        0x0102030405060708 + i, 1000 + i, 0xFFFFFFF0 + i,
                        0xF0E0D0C0B0A09080 - i, 7 * i, 0x80000000 | i)
if cut >= 0:
    data = data[:cut]
open(path, 'wb').write(data)
)";

// The C++ twin of the record loop in kWriter: a change to one needs the same change in the other.
// For i = 2 the gateway is 0xC0A80103, the MAC ends in 2 and value_a2 is 0xFFFFFFF2.
bandwidth_store_element expected_record(uint32_t i) {
  bandwidth_store_element e{};
  e.gateway_address = 0xC0A80101 + i;
  const uint8_t mac[6] = {2, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(i)};
  std::memcpy(e.gateway_mac, mac, 6);
  // The eight bytes all differ, so a swapped or shifted byte shows up in the comparison. The same
  // holds for stamp_b, which counts down while the other values rise.
  e.stamp_a = 0x0102030405060708ull + i;
  e.value_a1 = 1000 + i;
  e.value_a2 = 0xFFFFFFF0u + i;
  e.stamp_b = 0xF0E0D0C0B0A09080ull - i;
  e.value_b1 = 7 * i;
  e.value_b2 = 0x80000000u | i;
  return e;
}

// Points the settings folder at a scratch directory, so that read_bandwidth_file() and
// write_bandwidth_file(), which take no path, work on a file the test controls. The environment
// variable belongs to the whole process, which is why TearDown puts it back.
class BandwidthStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would make folder_ start at the root of the file system, so the test stops
    // here before anything is created.
    ASSERT_FALSE(scratch_.path().empty());
    const char* old = std::getenv("XDG_CONFIG_HOME");
    had_config_home_ = old != nullptr;
    // Copied into a string because the pointer from getenv may no longer hold the old value once
    // setenv has run.
    if (old) old_config_home_ = old;
    ::setenv("XDG_CONFIG_HOME", scratch_.path().c_str(), 1);
    folder_ = scratch_.path() + "/VELDMARK/Tallowbridge";
    // Python's open() creates the file but not its parent folders, so they have to exist before
    // python_write() runs.
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    // A variable that was unset and one that was set to empty are different states, and the flag
    // keeps them apart.
    if (had_config_home_)
      ::setenv("XDG_CONFIG_HOME", old_config_home_.c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  // The path where the store's reader and writer are expected to look. It must stay in step with
  // the name they build themselves.
  std::string file() const { return folder_ + "/bndwdth.qzv"; }
  void python_write(const std::string& path, const char* magic, int version, uint32_t count,
                    int records, int cut) {
    // With -c, python3 puts "-c" in sys.argv[0], so the path lands in sys.argv[1] and the four
    // numbers in sys.argv[3] to [6]. The helper returns void because ASSERT_EQ needs a plain
    // return.
    ASSERT_EQ(oracle_tool_run({"python3", "-c", kWriter, path, magic, std::to_string(version),
                               std::to_string(count), std::to_string(records),
                               std::to_string(cut)},
                              nullptr),
              0);
  }

  scratch_directory scratch_;
  std::string folder_;
  bool had_config_home_ = false;
  std::string old_config_home_;
};

// One file to write and what reading it must give. The header's count and the number of records
// really written are set apart, so a row can make them disagree.
struct FileCase {
  const char* name;
  const char* magic;
  int version;
  uint32_t count;
  int records;
  // Applied after the whole file is built. In the wrapping row one record makes 9 + 42 = 51 bytes
  // and the cut leaves 47, the length the wrapped sum would ask for. In the "8 bytes" row the cut
  // leaves one byte less than the header.
  int cut;
  // The caller's limit caps the result but not the length check: the row with a maximum of 2 still
  // has a count of 3 that matches its three records.
  uint32_t maximum;
  uint32_t result;
  const char* message;  // null: none
};

// The test reads into an array of four while most rows pass a maximum of 128, so a new row must
// not hold more than four good records. Each refused row expects exactly one log line.
const FileCase kFileCases[] = {
    {"9 bytes with no elements", "QZVB", 1, 0, 0, -1, 128, 0,
     "unable to read bandwidth file - no elements present"},
    {"three records", "QZVB", 1, 3, 3, -1, 128, 3, nullptr},
    {"three records, two wanted", "QZVB", 1, 3, 3, -1, 2, 2, nullptr},
    {"a count of 2 over three records", "QZVB", 1, 2, 3, -1, 128, 0,
     "unable to read bandwidth file - number of elements does not match file length"},
    {"a count of 4 over three records", "QZVB", 1, 4, 3, -1, 128, 0,
     "unable to read bandwidth file - number of elements does not match file length"},
    // 9 + 42 x 102261127 is 47 modulo 2^32.
    {"a count whose length wraps 32 bits", "QZVB", 1, 102'261'127, 1, 47, 128, 0,
     "unable to read bandwidth file - number of elements does not match file length"},
    {"8 bytes", "QZVB", 1, 3, 3, 8, 128, 0, "unable to read bandwidth file - too short"},
    {"another magic", "QZVA", 1, 3, 3, -1, 128, 0,
     "unable to read bandwidth file - not a klav bandwidth file"},
    {"version 2", "QZVB", 2, 3, 3, -1, 128, 0,
     "unable to read bandwidth file - unexpected version number"},
};

TEST_F(BandwidthStore, the_reader_checks_each_file_and_reads_its_records_field_for_field) {
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.name);
    python_write(file(), c.magic, c.version, c.count, c.records, c.cut);
    const int32_t before = log_length();
    // Zeroed so that the check after the loop can tell an untouched element from a written one;
    // expected_record() never gives a gateway address of 0.
    bandwidth_store_element read[4] = {};
    EXPECT_EQ(read_bandwidth_file(read, c.maximum), c.result);
    // The whole text is compared, so a second line fails as surely as a missing one, and a row
    // with a null message demands silence.
    EXPECT_EQ(log_lines_since(before), c.message ? std::string(c.message) + "\n" : "");
    for (uint32_t i = 0; i < c.result; ++i) {
      const bandwidth_store_element want = expected_record(i);
      EXPECT_EQ(read[i].gateway_address, want.gateway_address);
      EXPECT_EQ(std::memcmp(read[i].gateway_mac, want.gateway_mac, 6), 0);
      EXPECT_EQ(read[i].stamp_a, want.stamp_a);
      EXPECT_EQ(read[i].value_a1, want.value_a1);
      EXPECT_EQ(read[i].value_a2, want.value_a2);
      EXPECT_EQ(read[i].stamp_b, want.stamp_b);
      EXPECT_EQ(read[i].value_b1, want.value_b1);
      EXPECT_EQ(read[i].value_b2, want.value_b2);
    }
    // For a refused file this looks at read[0], so a reader that fills records before it has
    // finished checking fails. For the row with a maximum of 2 it looks at read[2], just past the
    // limit. The guard keeps the index inside the array.
    if (c.result < 4) EXPECT_EQ(read[c.result].gateway_address, 0u);  // nothing more written
  }
}

TEST_F(BandwidthStore, a_missing_file_reads_nothing_and_says_nothing) {
  const int32_t before = log_length();
  bandwidth_store_element read[1];
  // SetUp has made the folder but no file, so only the file itself is absent. That is treated as
  // an ordinary state, not as an error worth a line.
  EXPECT_EQ(read_bandwidth_file(read, 1), 0u);
  EXPECT_EQ(log_lines_since(before), "");
}

// The store lives in the settings folder and follows its rules: a FIFO in its place is
// refused with a line at once (an open of it for reading would wait for a writer forever).
TEST_F(BandwidthStore, a_fifo_in_the_stores_place_is_refused_without_waiting) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  const int32_t before = log_length();
  bandwidth_store_element read[1];
  EXPECT_EQ(read_bandwidth_file(read, 1), 0u);
  // Only the words "not used" are required, which leaves the rest of the line free to change. A
  // reader that did wait on the FIFO would hang the test instead of failing it.
  EXPECT_NE(log_lines_since(before).find("not used"), std::string::npos)
      << log_lines_since(before);
}

TEST_F(BandwidthStore, the_writer_makes_the_bytes_python_makes) {
  std::filesystem::remove_all(scratch_.path() + "/VELDMARK");  // the writer makes the folders
  bandwidth_store_element records[3] = {expected_record(0), expected_record(1),
                                        expected_record(2)};
  ASSERT_TRUE(write_bandwidth_file(records, 3));
  // Kept outside the settings folder, so the reference can't overwrite the file just written.
  const std::string reference = scratch_.path() + "/reference.qzv";
  python_write(reference, "QZVB", 1, 3, 3, -1);
  std::vector<uint8_t> written = oracle_read_file(file());
  // 9 bytes of header and three records of 42 make 135. Equality alone would also hold for two
  // empty results, so the size is checked first.
  EXPECT_EQ(written.size(), 9u + 42 * 3);
  EXPECT_EQ(written, oracle_read_file(reference));
  bandwidth_store_element back[3] = {};
  EXPECT_EQ(read_bandwidth_file(back, 3), 3u);
  // The last record's last 64-bit field must survive the round trip, which it can only do if the
  // records before it took up their exact size.
  EXPECT_EQ(back[2].stamp_b, records[2].stamp_b);
}

TEST(BandwidthFields, big_endian_fields_and_dotted_addresses) {
  uint8_t bytes[8] = {};
  // The writers return the number of bytes they stored, 4 here and 8 below.
  EXPECT_EQ(bandwidth_write_u32(bytes, 0x01020304), 4u);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(bandwidth_read_u32(bytes), 0x01020304u);
  // Both halves have bytes of 0x80 or more or sit next to them, so a byte widened with its sign
  // would spoil the value read back.
  EXPECT_EQ(bandwidth_write_u64(bytes, 0x8877665544332211ull), 8u);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8),
            (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(bandwidth_read_u64(bytes), 0x8877665544332211ull);
  struct Row {
    const char* text;
    uint32_t address;
  };
  const Row rows[] = {
      {"192.168.1.1", 0xC0A80101},  {"10.0.0.254", 0x0A0000FE},
      {"0.0.0.0", 0},               {"255.255.255.255", 0xFFFFFFFF},
      {"1.2.3", 0x01020300},        {"", 0},
      {"1.2.3.4.5.6", 0x01020304},  {"1.256.3.4", 0x01000304},  // a part's low 8 bits
  };
  for (const Row& row : rows) EXPECT_EQ(parse_dotted_ipv4(row.text), row.address) << row.text;
  // Only 16 bytes are looked at, so a text without its end stops there; a part stops growing
  // at four digits (1111, whose low 8 bits are 0x57).
  const char unterminated[16] = {'1', '1', '1', '1', '1', '1', '1', '1',
                                 '1', '1', '1', '1', '1', '1', '1', '1'};
  // 1111 is 0x457. With no dot in the text it counts as the first part, so 0x57 lands in the top
  // byte and the other three stay zero.
  EXPECT_EQ(parse_dotted_ipv4(unterminated), 0x57000000u);
}

// --- The gateway over fixture tables ---

// A route file's address field: the kernel prints the network-order value as this machine's
// integer.
std::string route_hex(uint32_t host_order) {
  uint32_t network = htonl(host_order);
  char text[9];
  std::snprintf(text, sizeof text, "%08X", network);
  return text;
}

// Takes addresses in host order and puts them in the columns of kRouteHeading, with zero in those
// the cases don't vary.
std::string route_line(const char* device, uint32_t destination, uint32_t gateway,
                       uint32_t flags, uint32_t mask) {
  char flag_text[5];
  std::snprintf(flag_text, sizeof flag_text, "%04X", flags);
  return std::string(device) + "\t" + route_hex(destination) + "\t" + route_hex(gateway) + "\t" +
         flag_text + "\t0\t0\t0\t" + route_hex(mask) + "\t0\t0\t0\n";
}

constexpr const char* kRouteHeading =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
constexpr const char* kArpHeading =
    "IP address       HW type     Flags       HW address            Mask     Device\n";

// The fields are separated by runs of spaces, not padded to the columns of the heading, so they
// have to be found by splitting, not by position.
std::string arp_line(const char* address, const char* flags, const char* hardware,
                     const char* device) {
  return std::string(address) + "    0x1    " + flags + "    " + hardware + "     *     " +
         device + "\n";
}

// One set of tables and the expected outcome. For a row with `found` false the gateway and MAC are
// not compared; for one with `found` true the message is null and must not be read.
struct GatewayCase {
  const char* name;
  std::vector<platform_socket_interface> interfaces;
  std::string routes;  // without the heading
  std::string arp;     // null-like "-": no file
  // In host order. It picks the adapter, and through it the routes and ARP entries that count.
  uint32_t local;
  bool found;
  uint32_t gateway;
  uint8_t mac[6];
  const char* message;
};

const platform_socket_interface kLo{1, "lo", 0x49, 0x7F000001};
const platform_socket_interface kEth0{2, "eth0", 0x1043, 0xC0A80114};   // 192.168.1.20
const platform_socket_interface kWlan0{3, "wlan0", 0x1043, 0x0A000005};  // 10.0.0.5
const platform_socket_interface kDown{4, "eth9", 0x1002, 0};            // no IPv4 address

// These strings are built at start-up in the order they are written, so they must stay above
// kGatewayCases, which copies them. The flags 0x3 join 0x1, the route is up, and 0x2, it has a
// gateway.
const std::string kEth0Default = route_line("eth0", 0, 0xC0A80101, 0x3, 0);
const std::string kEth0Subnet = route_line("eth0", 0xC0A80100, 0, 0x1, 0xFFFFFF00);
const std::string kWlan0Default = route_line("wlan0", 0, 0x0A000001, 0x3, 0);

const GatewayCase kGatewayCases[] = {
    {"the default route on eth0 with its gateway in the ARP table",
     {kLo, kEth0},
     kEth0Subnet + kEth0Default,
     arp_line("192.168.1.7", "0x2", "aa:aa:aa:aa:aa:aa", "eth0") +
         arp_line("192.168.1.1", "0x2", "00:1b:2c:3d:4e:5f", "eth0"),
     0xC0A80114, true, 0xC0A80101, {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, nullptr},
    {"the gateway absent from the ARP table",
     {kLo, kEth0},
     kEth0Default,
     arp_line("192.168.1.7", "0x2", "aa:aa:aa:aa:aa:aa", "eth0"),
     0xC0A80114, false, 0, {}, "gateway MAC not in ARP table"},
    {"an incomplete entry (flags 0x0)",
     {kLo, kEth0},
     kEth0Default,
     arp_line("192.168.1.1", "0x0", "00:00:00:00:00:00", "eth0"),
     0xC0A80114, false, 0, {}, "gateway MAC not in ARP table"},
    {"two interfaces with the gateway on the second, the last entry on it winning",
     {kLo, kEth0, kWlan0},
     kEth0Subnet + kWlan0Default,
     arp_line("10.0.0.1", "0x2", "11:11:11:11:11:11", "eth0") +
         arp_line("10.0.0.1", "0x2", "22:22:22:22:22:22", "wlan0") +
         arp_line("10.0.0.1", "0x6", "33:33:33:33:33:33", "wlan0"),
     0x0A000005, true, 0x0A000001, {0x33, 0x33, 0x33, 0x33, 0x33, 0x33}, nullptr},
    {"a 20-byte hardware address",
     {kLo, kEth0},
     kEth0Default,
     arp_line("192.168.1.1", "0x2",
              "80:00:00:48:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0f:0a:01", "eth0"),
     0xC0A80114, false, 0, {}, "gateway MAC not in ARP table"},
    {"a local address no adapter carries",
     {kLo, kEth0},
     kEth0Default,
     arp_line("192.168.1.1", "0x2", "00:1b:2c:3d:4e:5f", "eth0"),
     0x0A0A0A0A, false, 0, {}, "haven't got a gateway"},
    {"a route that is down or has no gateway flag",
     {kLo, kEth0},
     route_line("eth0", 0, 0xC0A80101, 0x2, 0) + route_line("eth0", 0, 0xC0A80101, 0x1, 0),
     arp_line("192.168.1.1", "0x2", "00:1b:2c:3d:4e:5f", "eth0"),
     0xC0A80114, false, 0, {}, "haven't got a gateway"},
    {"no interface with an IPv4 address",
     {kDown},
     kEth0Default,
     "",
     0xC0A80114, false, 0, {}, "No adapter information exists for the local computer"},
    {"an unreadable ARP table",
     {kLo, kEth0},
     kEth0Default,
     "-",
     0xC0A80114, false, 0, {}, "unable to read ARP table"},
};

TEST(GatewayLookup, fixture_tables_give_the_record_or_the_message) {
  for (const GatewayCase& c : kGatewayCases) {
    SCOPED_TRACE(c.name);
    // A new root for each row, so an ARP file from an earlier row can't turn up in the one that
    // needs it missing.
    scratch_directory root;
    std::filesystem::create_directories(root.path() + "/proc/net");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the lookup opens it.
    std::ofstream(root.path() + "/proc/net/route") << kRouteHeading << c.routes;
    if (c.arp != "-") std::ofstream(root.path() + "/proc/net/arp") << kArpHeading << c.arp;
    const int32_t before = log_length();
    gateway_record record{};
    EXPECT_EQ(find_gateway_mac_from(c.local, c.interfaces.data(), c.interfaces.size(),
                                    root.path().c_str(), &record),
              c.found);
    // Only the chosen branch is evaluated, so the null message of a found row never reaches
    // std::string.
    EXPECT_EQ(log_lines_since(before), c.found ? "" : std::string(c.message) + "\n");
    if (c.found) {
      EXPECT_EQ(record.gateway_address, c.gateway);
      EXPECT_EQ(std::memcmp(record.gateway_mac, c.mac, 6), 0);
    }
  }
}

TEST(GatewayLookup, a_socket_on_the_loopback_address_has_no_gateway) {
  platform_socket socket = platform_socket_open(platform_socket_family::ipv4,
                                                platform_socket_kind::udp);
  ASSERT_NE(socket, platform_socket_none);
  // Port 0 lets the system choose a free port; only the local address matters to the lookup.
  ASSERT_TRUE(platform_socket_bind(socket, platform_socket_address_v4(INADDR_LOOPBACK, 0)));
  const int32_t before = log_length();
  gateway_record record{};
  EXPECT_FALSE(find_gateway_mac(socket, &record));
  // This message, not the one about missing adapters, shows that the lookup got as far as the
  // routes.
  EXPECT_EQ(log_lines_since(before), "haven't got a gateway\n");
  (void)platform_socket_close(socket);
  // No socket at all: quietly false.
  const int32_t after = log_length();
  // The length is compared, not the text, since no line at all may be added.
  EXPECT_FALSE(find_gateway_mac(-1, &record));
  EXPECT_EQ(log_length(), after);
}

// This machine's default route and neighbour entry, as iproute2 shows them.
TEST(GatewayLookup, this_machine_agrees_with_iproute2) {
  std::string route;
  if (oracle_tool_run({"ip", "-4", "route", "show", "default"}, &route) != 0)
    GTEST_SKIP() << "ip (iproute2) did not run";
  std::istringstream words(route);
  std::string word, gateway_text, device;
  while (words >> word) {
    if (word == "via") words >> gateway_text;
    if (word == "dev") words >> device;
    // With several default routes, the next "default" ends the search once a gateway is known, so
    // gateway and device come from the same route. A route without "via" doesn't stop it, and its
    // device is replaced by that of a later one.
    if (word == "default" && !gateway_text.empty()) break;
  }
  if (gateway_text.empty() || device.empty())
    GTEST_SKIP() << "this machine has no IPv4 default route through a gateway";
  in_addr gateway{};
  ASSERT_EQ(inet_pton(AF_INET, gateway_text.c_str(), &gateway), 1);
  // A datagram socket connected toward the gateway takes the local address of that route
  // (connecting sends nothing).
  platform_socket socket = platform_socket_open(platform_socket_family::ipv4,
                                                platform_socket_kind::udp);
  ASSERT_NE(socket, platform_socket_none);
  // inet_pton leaves the address in network order, while the platform call takes host order, as
  // with INADDR_LOOPBACK above.
  ASSERT_TRUE(platform_socket_connect(socket, platform_socket_address_v4(ntohl(gateway.s_addr), 9)));
  std::string neighbour;
  ASSERT_EQ(oracle_tool_run({"ip", "neigh", "show", gateway_text, "dev", device}, &neighbour), 0);
  gateway_record record{};
  // Kept in a variable so that the socket can be closed before the assertions below, which may
  // leave the test early.
  const bool found = find_gateway_mac(socket, &record);
  (void)platform_socket_close(socket);
  std::istringstream fields(neighbour);
  std::string lladdr;
  while (fields >> word)
    if (word == "lladdr") fields >> lladdr;
  // An entry that is still being resolved or has failed gives no address to rely on, so the lookup
  // is expected to find nothing then.
  const bool usable = !lladdr.empty() && neighbour.find("FAILED") == std::string::npos &&
                      neighbour.find("INCOMPLETE") == std::string::npos;
  ASSERT_EQ(found, usable) << "ip neigh: " << neighbour;
  // Both sides agree that there is no usable entry, which is a pass with nothing left to compare.
  if (!found) return;
  EXPECT_EQ(record.gateway_address, ntohl(gateway.s_addr));
  // Six pairs of digits, five colons and the terminating zero make 18. The digits are lower case
  // to match what ip prints.
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", record.gateway_mac[0],
                record.gateway_mac[1], record.gateway_mac[2], record.gateway_mac[3],
                record.gateway_mac[4], record.gateway_mac[5]);
  EXPECT_EQ(std::string(mac), lladdr);
}

}  // namespace
