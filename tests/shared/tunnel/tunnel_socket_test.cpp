// Tunnel pieces without a peer: the mux header and close packet bytes, request
// heads, head classification, the control-text rules and the receive
// reassembly fed straight from the test.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shared/misc/text_buffer.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/tunnel/tunnel_socket_internal.h"
#include "shared/timer/timer.h"
#include "tests/shared/tunnel/tunnel_test_start.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

namespace {

// Holds its own copy of the payload, so it can be compared after the tunnel has gone on to later
// reads.
struct Delivered {
  uint8_t mux_id;
  std::vector<uint8_t> payload;
};

// Has no lock, unlike RecordingOwner: the tests feed the tunnel from their own thread and look at
// the lists once the call has returned.
struct Owner {
  std::vector<Delivered> packets;
  std::vector<uint32_t> closed;
  int connected_calls = 0;
};

void owner_data(void* user, const uint8_t* payload, uint32_t length, uint8_t mux_id, uint32_t, uint16_t, uint32_t,
                uint16_t) {
  static_cast<Owner*>(user)->packets.push_back(Delivered{mux_id, std::vector<uint8_t>(payload, payload + length)});
}
// Only records the reason. The tunnel stays up after a reported close, so a test can go on feeding
// it and has to tear it down itself.
void owner_closed(void* user, uint32_t reason) { static_cast<Owner*>(user)->closed.push_back(reason); }
int owner_connected(void* user, uint32_t) {
  static_cast<Owner*>(user)->connected_calls++;
  return 1;
}

constexpr TunnelOwnerOps owner_ops = {owner_connected, owner_data, nullptr, nullptr, owner_closed};

// Each test gets a new owner and a new tunnel, while the tunnel services are started once for the
// suite. Tests reach into the tunnel's fields directly to set up states that would otherwise need
// a peer.
class TunnelSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tunnel_test_services_start();
    // No port manager is passed: these tests hand the bytes to the receive functions themselves.
    ASSERT_TRUE(tunnel_socket_init(nullptr, 1));
  }
  void SetUp() override {
    tunnel_ = tunnel_socket_create(&owner_ops, &owner_, "klav1");
    ASSERT_NE(tunnel_, nullptr);
  }
  // A test that creates further tunnels has to tear them down before it ends, or the count here is
  // not 0.
  void TearDown() override {
    tunnel_socket_teardown(tunnel_, 0, __FILE__, __LINE__);
    EXPECT_EQ(tunnel_socket_count(), 0u);  // nothing held it: freed at once
  }
  TunnelReceiveConnection& receive() { return tunnel_->receive[0]; }
  // Clears the byte count as well, since many passes over one tunnel would otherwise add up past
  // the 15,000,000 byte body. It leaves near_end and the closing marks alone; a test that changes
  // those puts them back itself.
  void restart_reassembly() {
    tunnel_socket_reset_reassembly(&receive());
    receive().bytes_received = 0;
    owner_.packets.clear();
  }
  Owner owner_;
  TunnelSocket* tunnel_ = nullptr;
};

// Builds the 12-byte header and the payload: "mux", the mux id, the tunnel id and the length with
// the high byte first, then 0x20 0x0A. For example packet(1, 5, {1, 2, 3}) ends its header with 00
// 03 20 0a and is 15 bytes long. The length field has 16 bits; the largest payload used here is
// 8192.
std::vector<uint8_t> packet(uint8_t mux_id, uint32_t tunnel_id, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes = {'m', 'u', 'x', mux_id,
                                static_cast<uint8_t>(tunnel_id >> 24), static_cast<uint8_t>(tunnel_id >> 16),
                                static_cast<uint8_t>(tunnel_id >> 8), static_cast<uint8_t>(tunnel_id),
                                static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size()),
                                0x20, 0x0A};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// The teardown states' lines end like every other line of the page, so that a reader taking
// it line by line (the client's log) does not run them into the next.
TEST_F(TunnelSocketTest, status_page_ends_the_teardown_lines) {
  // The expected text runs on into the start of the next line, so a missing line end makes the
  // search fail.
  struct Row {
    uint32_t destroy_requested;
    const char* line;
  };
  const Row rows[] = {
      {0, "\tLocal teardown needed but msg not acknowledged by app. teardown reason = 4\n\n"
          "\tSend Connections: "},
      {1, "\tLocal teardown started. reason = 4\n\n\tSend Connections: "},
  };
  for (const Row& row : rows) {
    // The fields are written directly, so no teardown really starts and one tunnel serves both
    // rows.
    tunnel_->close_reason = 4;
    tunnel_->destroy_requested = row.destroy_requested;
    static char storage[8192];
    TextBuffer page = text_buffer_over(storage);
    tunnel_socket_status_page(&page, 0);
    // Cut by the page's length: the static storage still holds the previous row's text behind it.
    const std::string text(storage, static_cast<size_t>(page.length));
    EXPECT_NE(text.find(row.line), std::string::npos) << text;
  }
  // Put back so that the teardown in TearDown starts from a tunnel without a recorded close.
  tunnel_->close_reason = 0;
  tunnel_->destroy_requested = 0;
}

TEST_F(TunnelSocketTest, close_packet_for_reason_105_has_its_exact_bytes) {
  uint8_t buffer[64];
  // The length field 0x000a counts the nine characters of "close_105" and the closing zero.
  const size_t size = tunnel_socket_build_close(buffer, 0x01020304, 105);
  const uint8_t expected[] = {0x6d, 0x75, 0x78, 0xfe, 0x01, 0x02, 0x03, 0x04, 0x00, 0x0a, 0x20, 0x0a,
                              'c',  'l',  'o',  's',  'e',  '_',  '1',  '0',  '5',  0x00};
  ASSERT_EQ(size, sizeof(expected));
  EXPECT_EQ(std::memcmp(buffer, expected, size), 0);
  // A 12-byte header, then "close_3" with its zero: the size follows the number of digits.
  EXPECT_EQ(tunnel_socket_build_close(buffer, 7, 3), 12u + 8u);
}

// Each reader is given the number of bytes at hand and needs those up to the end of its own field:
// 3 for the mark, 4 for the mux id, 8 for the tunnel id. One byte less gives false or 0 and not a
// value read past the end.
TEST_F(TunnelSocketTest, mux_header_readers_and_datagram_rule) {
  std::vector<uint8_t> bytes = packet(9, 0xA1B2C3D4, std::vector<uint8_t>(8, 0x55));
  EXPECT_TRUE(mux_header_is_present(bytes.data(), 3));
  EXPECT_FALSE(mux_header_is_present(bytes.data(), 2));
  EXPECT_EQ(mux_header_type(bytes.data(), 4), 9);
  EXPECT_EQ(mux_header_type(bytes.data(), 3), 0);
  EXPECT_EQ(mux_header_tunnel_id(bytes.data(), 8), 0xA1B2C3D4u);
  EXPECT_EQ(mux_header_tunnel_id(bytes.data(), 7), 0u);
  EXPECT_EQ(mux_header_length(bytes.data(), 10), 8);
  // A 20-byte datagram counts as a mux packet with a length field of 8 or 20.
  for (uint16_t field : {uint16_t{8}, uint16_t{20}}) {
    bytes[8] = static_cast<uint8_t>(field >> 8);
    bytes[9] = static_cast<uint8_t>(field);
    const uint8_t* payload = nullptr;
    uint32_t length = 0;
    uint8_t mux_id = 0;
    // The field may hold the payload's size or that of the whole datagram; both have to give the
    // same 8 bytes behind the header.
    ASSERT_TRUE(mux_datagram_payload(bytes.data(), bytes.size(), &payload, &length, &mux_id)) << field;
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(payload, bytes.data() + 12);
  }
  // The high byte is still 0 from the loop, so the field now says 9, which is neither 8 nor 20.
  bytes[9] = 9;
  const uint8_t* payload = nullptr;
  uint32_t length = 0;
  uint8_t mux_id = 0;
  EXPECT_FALSE(mux_datagram_payload(bytes.data(), bytes.size(), &payload, &length, &mux_id));
}

// The texts are compared whole, so a changed space, header order or line end fails here. The udp
// state chooses the end of the first GET's path: "_noudp" when TCP is settled, "_udp" with the
// local port while it is undecided.
TEST_F(TunnelSocketTest, request_heads_are_exact) {
  tunnel_->id = 77;
  tunnel_->remote_address = 0x0A000002;  // 10.0.0.2
  tunnel_->udp_state = tunnel_socket_udp_tcp;
  char head[tunnel_socket_head_bytes];
  const std::string common = "Host: 10.0.0.2\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
  // The builder's return value is the length of the head, and the string is made from exactly that
  // many bytes.
  std::string built(head, tunnel_socket_build_first_get(head, sizeof(head), tunnel_));
  EXPECT_EQ(built, "GET /norvex_tunnel_klav1_v5_77_noudp HTTP/1.1\r\n" + common +
                       "Accept: application/x-norvex-tunneled\r\n\r\n");
  tunnel_->udp_state = tunnel_socket_udp_undecided;
  tunnel_->local_udp_port = 6000;
  built.assign(head, tunnel_socket_build_first_get(head, sizeof(head), tunnel_));
  EXPECT_EQ(built, "GET /norvex_tunnel_klav1_v5_77_udp6000 HTTP/1.1\r\n" + common +
                       "Accept: application/x-norvex-tunneled\r\n\r\n");
  // The later GET and the POST carry neither the version nor the udp part, though the tunnel's udp
  // state is unchanged.
  built.assign(head, tunnel_socket_build_later_get(head, sizeof(head), tunnel_));
  EXPECT_EQ(built, "GET /norvex_tunnel_klav1_77 HTTP/1.1\r\n" + common + "Accept: application/x-norvex-tunneled\r\n\r\n");
  built.assign(head, tunnel_socket_build_post(head, sizeof(head), tunnel_));
  EXPECT_EQ(built, "POST /norvex_tunnel_klav1_77 HTTP/1.1\r\n" + common +
                       "Content-Type: application/x-norvex-tunneled\r\nContent-Length: 15000000\r\n\r\n");
}

TEST_F(TunnelSocketTest, head_classification_and_numbers) {
  // An answer gives its status, GET gives 1 and POST gives 2. An HTTP answer whose status is not a
  // three-digit number gives -1, and 0 stands for a text that is none of these, such as the bare
  // "HTTP".
  struct Case {
    const char* head;
    int expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200}, {"HTTP/1.1 580 Too many\r\n\r\n", 580}, {"HTTP/1.1 OK\r\n\r\n", -1},
      {"HTTP", 0},                       {"POST /x HTTP/1.1\r\n\r\n", 2},        {"GET / HTTP/1.1\r\n\r\n", 1},
      {"HTTP/1.1 2000 x\r\n\r\n", -1},  {"XYZ\r\n\r\n", 0},
  };
  for (const Case& entry : cases) EXPECT_EQ(tunnel_socket_classify_head(entry.head), entry.expected) << entry.head;
  uint64_t value = 0;
  EXPECT_TRUE(tunnel_socket_find_number("Content-Length: 42\r\n", "Content-Length", &value));
  EXPECT_EQ(value, 42u);
  EXPECT_FALSE(tunnel_socket_find_number("unique_id=\r\n", "unique_id=", &value));
  // The result has 64 bits but the accepted range ends at 32: 4294967296 is refused, and
  // 4294967295, the largest 32-bit value, is taken.
  EXPECT_FALSE(tunnel_socket_find_number("unique_id=4294967296\r\n", "unique_id=", &value));
  EXPECT_TRUE(tunnel_socket_find_number("unique_id=4294967295\r\n", "unique_id=", &value));
}

TEST_F(TunnelSocketTest, control_texts_follow_their_acceptance_rules) {
  // Far too many digits for a port; used below to show that such a text leaves the earlier port in
  // place.
  const std::string long_value(32, '7');
  struct Case {
    std::string text;
    uint32_t closed_reason;  // 0: not closed
  };
  // Reason 3 is the fallback for a missing number, for 0 and for 64 digits; 12 is taken as it is.
  // The strings with an explicit size keep their closing zero, which a plain literal would lose.
  // The last two differ from a known text by one extra character and must not close the tunnel.
  const Case cases[] = {
      {"close_", 3}, {std::string("close_0\0", 8), 3}, {std::string("close_12\0", 9), 12}, {"close_" + std::string(64, '5'), 3},
      {"use_tcpx", 0}, {"udp_seen ", 0},
  };
  // A new tunnel for each case, because a recorded reason stays and would hide what the next text
  // does.
  for (const Case& entry : cases) {
    Owner owner;
    TunnelSocket* tunnel = tunnel_socket_create(&owner_ops, &owner, "klav1");
    ASSERT_NE(tunnel, nullptr);
    tunnel_socket_handle_control_message(tunnel, reinterpret_cast<const uint8_t*>(entry.text.data()),
                                         static_cast<uint32_t>(entry.text.size()));
    if (entry.closed_reason == 0) {
      EXPECT_TRUE(owner.closed.empty()) << entry.text;
    } else {
      ASSERT_EQ(owner.closed.size(), 1u) << entry.text;
      EXPECT_EQ(owner.closed[0], entry.closed_reason) << entry.text;
    }
    // Once a reason is recorded every later text is ignored.
    const std::string again = "close_44";
    tunnel_socket_handle_control_message(tunnel, reinterpret_cast<const uint8_t*>(again.data()),
                                         static_cast<uint32_t>(again.size()));
    // One close either way, for different reasons: after a closing text "close_44" is ignored, and
    // after a harmless one it is itself the first close.
    EXPECT_EQ(owner.closed.size(), entry.closed_reason == 0 ? 1u : 1u) << entry.text;
    tunnel_socket_teardown(tunnel, 0, __FILE__, __LINE__);
  }
  // These texts all go to the fixture's tunnel in turn, so each check also depends on what the
  // earlier texts left behind.
  auto send_text = [this](const std::string& text) {
    tunnel_socket_handle_control_message(tunnel_, reinterpret_cast<const uint8_t*>(text.data()),
                                         static_cast<uint32_t>(text.size()));
  };
  // Port 0 selects the default port and is not stored as 0.
  send_text("udp_port_0");
  EXPECT_EQ(tunnel_->remote_udp_port, tunnel_socket_default_udp_port);
  send_text("udp_port_6001");
  EXPECT_EQ(tunnel_->remote_udp_port, 6001);
  send_text("udp_port_" + long_value);
  EXPECT_EQ(tunnel_->remote_udp_port, 6001);
  // The text needs two numbers, and the first must not be 0; the two texts that break this leave
  // the estimate unknown.
  send_text("calc_bw_123");
  EXPECT_EQ(tunnel_->receive_estimate_known, 0);
  send_text("calc_bw_0_500");
  EXPECT_EQ(tunnel_->receive_estimate_known, 0);
  // Both numbers are stored, but they alone do not make an estimate.
  send_text("calc_bw_123_500");
  EXPECT_EQ(tunnel_->announced_bytes, 123u);
  EXPECT_EQ(tunnel_->announced_bit_rate, 500u);
  EXPECT_EQ(tunnel_->receive_estimate_known, 0) << "no estimate before the far end's burst was counted";
  send_text("est_bw_1000");
  send_text("est_bw_2000");  // only the first estimate counts
  EXPECT_EQ(tunnel_->transmit_estimate, 1000u);
}

// The answer head, then 200 packets of 1-8192 bytes on mux ids 0-252 and some
// empty fillers: every packet arrives whole, in order, however the stream is cut.
TEST_F(TunnelSocketTest, reassembly_survives_every_cut_near_headers_and_random_splits) {
  // Printed so that a failing run can be repeated by putting the same number in here.
  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 15000000\r\n\r\n";
  std::vector<uint8_t> stream(answer.begin(), answer.end());
  std::vector<Delivered> sent;
  // Where each header starts in the stream, fillers included; the cuts below are placed around
  // these positions.
  std::vector<size_t> header_offsets;
  for (int index = 0; index < 200; ++index) {
    // True for 0, 37, 74, 111, 148 and 185, so six fillers join the 200 packets. A length of 0 is
    // accepted on the padding id, whereas on a data channel it breaks the stream.
    if (index % 37 == 0) {
      header_offsets.push_back(stream.size());
      const std::vector<uint8_t> filler = packet(MUX_ID_PADDING, 5, {});
      stream.insert(stream.end(), filler.begin(), filler.end());
    }
    // The first two packets pin the largest and the smallest payload; the others fall anywhere
    // between.
    const uint32_t size = index == 0 ? 8192 : index == 1 ? 1 : 1 + random() % 8192;
    // The remainder keeps ids 253 to 255 out of the data, among them 0xfe, which marks a close
    // packet. The fillers are not added to the sent list because the owner must not see them.
    Delivered item{static_cast<uint8_t>(random() % 253), std::vector<uint8_t>(size)};
    for (uint8_t& byte : item.payload) byte = static_cast<uint8_t>(random());
    if (index == 2) std::memcpy(item.payload.data(), "mux", 3);  // a payload that looks like a header
    header_offsets.push_back(stream.size());
    const std::vector<uint8_t> bytes = packet(item.mux_id, 5, item.payload);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    sent.push_back(std::move(item));
  }
  // Plays the whole stream once from a clean start, one receive call per piece, and compares what
  // the owner got. A failed ASSERT in here leaves only this lambda, so the remaining rounds still
  // run; the label tells which one failed.
  auto feed = [&](const std::vector<size_t>& cuts, const std::string& label) {
    restart_reassembly();
    size_t position = 0;
    for (size_t cut : cuts) {
      // Drops cuts that would make an empty read or lie past the end, such as position 0 of the
      // random rounds, or 16 bytes after the last header when its payload is very short.
      if (cut <= position || cut >= stream.size()) continue;
      ASSERT_TRUE(tunnel_socket_receive_data(&receive(), stream.data() + position, cut - position, 1, 2)) << label;
      position = cut;
    }
    // The cuts do not include the end of the stream, so there is a last piece left to feed here.
    ASSERT_TRUE(tunnel_socket_receive_data(&receive(), stream.data() + position, stream.size() - position, 1, 2))
        << label;
    ASSERT_EQ(owner_.packets.size(), sent.size()) << label;
    for (size_t index = 0; index < sent.size(); ++index) {
      ASSERT_EQ(owner_.packets[index].mux_id, sent[index].mux_id) << label << " packet " << index;
      ASSERT_EQ(owner_.packets[index].payload, sent[index].payload) << label << " packet " << index;
    }
  };
  // Each header cut at each offset from 16 before it to 16 after it.
  for (int delta = -16; delta <= 16; ++delta) {
    std::vector<size_t> cuts;
    // The first header comes after the 45-byte answer head, so even -16 gives 29 and the
    // conversion back to size_t cannot wrap.
    for (size_t offset : header_offsets) cuts.push_back(static_cast<size_t>(static_cast<long>(offset) + delta));
    feed(cuts, "delta " + std::to_string(delta));
  }
  for (int round = 0; round < 20; ++round) {
    std::vector<size_t> cuts;
    // Steps of 1 to 3000 bytes, so one read may hold several small packets, or a large packet may
    // be spread over several reads.
    for (size_t position = 0; position < stream.size(); position += 1 + random() % 3000) cuts.push_back(position);
    feed(cuts, "random round " + std::to_string(round));
  }
}

TEST_F(TunnelSocketTest, payload_beginning_with_mux_at_a_read_start_is_kept) {
  // Regression: a read that happened to begin with "mux" used to restart the
  // reassembly and drop the packet being collected.
  std::vector<uint8_t> payload(100, 'x');
  std::memcpy(payload.data() + 40, "mux", 3);
  const std::vector<uint8_t> bytes = packet(1, 5, payload);
  restart_reassembly();
  // 52 is the 12-byte header plus the 40 payload bytes before "mux", so the second read starts
  // exactly with those three letters.
  ASSERT_TRUE(tunnel_socket_receive_data(&receive(), bytes.data(), 52, 0, 0));
  ASSERT_TRUE(tunnel_socket_receive_data(&receive(), bytes.data() + 52, bytes.size() - 52, 0, 0));
  ASSERT_EQ(owner_.packets.size(), 1u);
  EXPECT_EQ(owner_.packets[0].payload, payload);
}

// The check has to fail on the header alone, without waiting for a payload: the zero and oversized
// lengths come with no payload bytes at all.
TEST_F(TunnelSocketTest, bad_headers_break_the_stream_and_are_counted) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* what;
  };
  std::vector<uint8_t> zero_length = packet(1, 5, {});
  std::vector<uint8_t> too_long = packet(1, 5, {});
  // 0x2001 is one more than the 8192 bytes that the reassembly test sends as its largest payload.
  too_long[8] = 0x20;
  too_long[9] = 0x01;  // 8193
  std::vector<uint8_t> bad_tail = packet(1, 5, {1, 2, 3});
  // Replaces the last header byte, 0x0A; the length and the payload are otherwise valid.
  bad_tail[11] = 0x0D;
  const Case cases[] = {
      {zero_length, "length 0 on a data channel"},
      {too_long, "length 8193"},
      {bad_tail, "bad header end"},
      {{'m', 'u', 'z'}, "not mux"},
      {{'x', 'y', 'z'}, "no packet"},
      {{'H', 'T', 'X', 'P'}, "not a head"},
  };
  for (const Case& entry : cases) {
    // The case before has left the reassembly in a broken stream, so it has to start over.
    restart_reassembly();
    // The statistics are not reset between cases, so the counter is compared with its value just
    // before the call.
    const uint32_t before = tunnel_socket_get_statistics().bad_headers;
    EXPECT_FALSE(tunnel_socket_receive_data(&receive(), entry.bytes.data(), entry.bytes.size(), 0, 0)) << entry.what;
    EXPECT_EQ(tunnel_socket_get_statistics().bad_headers, before + 1) << entry.what;
    EXPECT_TRUE(owner_.packets.empty()) << entry.what;
  }
}

// Receive side of a proxied tunnel: the body ends at 15,000,000 bytes, also
// when its last 1-11 bytes are raw filler, which completes no packet.
TEST_F(TunnelSocketTest, proxied_body_ending_in_raw_filler_is_marked_closing) {
  tunnel_->kind = tunnel_socket_kind_proxy;
  // 12 is the smallest filler that can be a packet, a padding header without payload; 1 to 11
  // bytes can only be raw, and 0 ends the body on the data packet itself.
  for (uint32_t filler : {0u, 1u, 5u, 11u, 12u}) {
    restart_reassembly();
    receive().near_end = 1;  // the next GET is already open
    // restart_reassembly leaves these marks alone, so the previous round's closing has to be
    // cleared here.
    receive().closing = 0;
    tunnel_->closing_receive = 0;
    const std::vector<uint8_t> last = packet(1, 5, std::vector<uint8_t>(100, 7));
    // Chosen so that the packet and the filler end the body exactly. With 5 bytes of filler and
    // the 112-byte packet the count starts at 14,999,883.
    const uint32_t before_last = tunnel_socket_body_bytes - filler - static_cast<uint32_t>(last.size());
    receive().bytes_received = before_last;
    std::vector<uint8_t> bytes = last;
    if (filler >= 12) {
      const std::vector<uint8_t> padding = packet(MUX_ID_PADDING, 5, std::vector<uint8_t>(filler - 12));
      bytes.insert(bytes.end(), padding.begin(), padding.end());
    } else {
      bytes.insert(bytes.end(), filler, 0);
    }
    // Holds back the last filler byte, to show that one byte short of the end nothing is marked
    // yet. Without filler everything goes in at once and the mark is checked only afterwards.
    ASSERT_TRUE(tunnel_socket_receive_data(&receive(), bytes.data(), bytes.size() - (filler > 0 ? 1 : 0), 0, 0));
    if (filler > 0) {
      EXPECT_EQ(receive().closing, 0) << filler;
      ASSERT_TRUE(tunnel_socket_receive_data(&receive(), bytes.data() + bytes.size() - 1, 1, 0, 0));
    }
    EXPECT_EQ(receive().bytes_received, tunnel_socket_body_bytes) << filler;
    EXPECT_EQ(receive().closing, 1) << filler;
    // Only the data packet reaches the owner; neither kind of filler does.
    EXPECT_EQ(owner_.packets.size(), 1u) << filler;
  }
  // The tunnel goes to TearDown without the marks that the last round left.
  receive().closing = 0;
  tunnel_->closing_receive = 0;
}

// The MCU renames the tunnel with its first answer: timers armed before then
// fire under the new id, work already queued under the old one still finds the
// tunnel, and a tunnel that holds an id now wins over one that held it before.
TEST_F(TunnelSocketTest, renamed_tunnel_keeps_its_timers_and_is_found_by_either_id) {
  constexpr uint32_t unique_id = 4242;
  // Due so far ahead that it does not fire during the test; only the id it carries is of interest.
  tunnel_socket_set_timer(tunnel_, tunnel_socket_timer_connect_check, timer_now() + 3'600'000,
                          tunnel_socket_connect_check_timer);
  // Held over the rename and the lookups, since tunnel_socket_find_locked expects its caller to
  // have the lock.
  TUNNEL_LOCK();
  const uint32_t first = tunnel_->id;
  ASSERT_NE(first, unique_id);
  EXPECT_EQ(tunnel_->timers[tunnel_socket_timer_connect_check].tunnel_id.load(), first);
  tunnel_socket_rename(tunnel_, unique_id);
  EXPECT_EQ(tunnel_->id, unique_id);
  // The armed timer has taken the new id along, so it finds the tunnel when it fires.
  EXPECT_EQ(tunnel_->timers[tunnel_socket_timer_connect_check].tunnel_id.load(), unique_id);
  EXPECT_EQ(tunnel_socket_find_locked(unique_id), tunnel_);
  // The old id still leads to the tunnel as long as no other tunnel holds it.
  EXPECT_EQ(tunnel_socket_find_locked(first), tunnel_);
  TUNNEL_UNLOCK();

  Owner other_owner;
  TunnelSocket* other = tunnel_socket_create(&owner_ops, &other_owner, "klav1");
  ASSERT_NE(other, nullptr);
  TUNNEL_LOCK();
  // Now the first id is the current one of the second tunnel and a former one of the fixture's
  // tunnel. The current holder has to win, while the fixture's tunnel is still found under its new
  // id.
  tunnel_socket_rename(other, first);
  EXPECT_EQ(tunnel_socket_find_locked(first), other);
  EXPECT_EQ(tunnel_socket_find_locked(unique_id), tunnel_);
  TUNNEL_UNLOCK();
  // Done before other_owner goes out of scope, as the tunnel keeps a pointer to it.
  tunnel_socket_teardown(other, 0, __FILE__, __LINE__);
}

// An error answer on a send connection, as the MCU writes it.
std::string error_answer(int status, int close_reason) {
  // Stays empty for a negative reason, which gives "Content-Length: 0". Otherwise it is a whole
  // close packet, 20 bytes for a one-digit reason, copied by size because it contains zero bytes.
  std::string body;
  if (close_reason >= 0) {
    uint8_t close[64];
    const size_t size = tunnel_socket_build_close(close, 7, static_cast<uint32_t>(close_reason));
    body.assign(reinterpret_cast<const char*>(close), size);
  }
  return "HTTP/1.1 " + std::to_string(status) + " Error\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Hands over bytes as if they were just read from the connection with this number, using whatever
// socket the slot holds. No real socket is read.
void take_answer(TunnelSendConnection& connection, uint32_t number, const std::string& bytes) {
  tunnel_socket_take_send_answer(&connection, connection.socket.load(), number,
                                 reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// TCP may cut what the MCU writes back on a POST anywhere: an error answer cut
// at every byte still closes with its reason, and a close packet in its body
// still wins over the status.
TEST_F(TunnelSocketTest, send_connection_answer_cut_at_every_byte_gives_its_reason) {
  struct AnswerCase {
    int status;
    int close_reason;  // -1: no close packet in the body
    uint32_t expected;
  };
  // Without a close packet the status decides: 404 gives 4, 500 gives 9 and 502 gives 8. The last
  // case shows which one wins, since its body says 6 where the status alone would give 4.
  const AnswerCase cases[] = {{404, 4, 4}, {404, -1, 4}, {500, -1, 9}, {502, -1, 8}, {404, 6, 6}};
  for (const AnswerCase& entry : cases) {
    const std::string answer = error_answer(entry.status, entry.close_reason);
    // Runs from 1 to one less than the size, so both parts hold at least one byte.
    for (size_t cut = 1; cut < answer.size(); ++cut) {
      SCOPED_TRACE(std::to_string(entry.status) + " close " + std::to_string(entry.close_reason) + " cut at " +
                   std::to_string(cut));
      Owner owner;
      TunnelSocket* tunnel = tunnel_socket_create(&owner_ops, &owner, "klav1");
      ASSERT_NE(tunnel, nullptr);
      TunnelSendConnection& connection = tunnel->send[0];
      // Has to match the number given to take_answer, which tells the tunnel whose bytes these
      // are.
      connection.number = 3;
      const uint32_t held_before = tunnel_socket_get_statistics().answers_held;
      take_answer(connection, 3, answer.substr(0, cut));
      // Nothing is decided on the first part, even when the cut lies behind the complete head: a
      // reason in the body could still overrule the status.
      EXPECT_TRUE(owner.closed.empty());
      EXPECT_EQ(connection.answer_fill, cut);
      EXPECT_EQ(tunnel_socket_get_statistics().answers_held, held_before + 1);
      take_answer(connection, 3, answer.substr(cut));
      // Exactly one close, with the expected reason; the joined answer is used up, so nothing is
      // left waiting.
      EXPECT_EQ(owner.closed, std::vector<uint32_t>{entry.expected});
      EXPECT_EQ(connection.answer_fill, 0u);
      tunnel_socket_teardown(tunnel, 0, __FILE__, __LINE__);
    }
  }
}

// What waits for the rest of an answer is bounded and belongs to one
// connection: bytes no answer can take are dropped (counted) once the buffer
// is full, and a new connection in the slot starts clean.
TEST_F(TunnelSocketTest, send_connection_answer_bytes_are_bounded_and_per_connection) {
  TunnelSendConnection& connection = tunnel_->send[0];
  connection.number = 1;
  // Two roll-over answers and the start of a third in one read.
  take_answer(connection, 1, "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n\r\nHTTP/1.1 2");
  // The two complete answers are consumed and cause no close; what waits is "HTTP/1.1 2", ten
  // characters.
  EXPECT_EQ(connection.answer_fill, 10u);
  // The connection is replaced: its half answer goes with it, so the new
  // connection's bytes are read alone (and make no sense).
  connection.number = 2;
  // The log is shared with the other tests, so the line is counted before and after.
  const size_t unrecognised = LogCapture::instance().count("Unrecognised HTTP request on tunnel socket: 00 OK");
  // Joined to the old half these bytes would read as a proper 200 answer. The log line shows that
  // they were looked at alone.
  take_answer(connection, 2, "00 OK\r\n\r\n");
  EXPECT_EQ(connection.answer_fill, 0u);
  EXPECT_EQ(LogCapture::instance().count("Unrecognised HTTP request on tunnel socket: 00 OK"), unrecognised + 1);

  // A head that never ends: 8192 bytes wait, then they are dropped.
  const uint32_t dropped_before = tunnel_socket_get_statistics().answer_bytes_dropped;
  // 30 characters of head start and 8192 of filler, 8222 in all, with no blank line to end the
  // head.
  const std::string endless = "HTTP/1.1 404 Error\r\nX-Filler: " + std::string(tunnel_socket_read_bytes, 'x');
  // 8191 bytes, one less than the buffer holds, so all of them wait and none is dropped.
  take_answer(connection, 2, endless.substr(0, tunnel_socket_read_bytes - 1));
  EXPECT_EQ(tunnel_socket_get_statistics().answer_bytes_dropped, dropped_before);
  // Of the 31 bytes left, the first fills the buffer and the 8192 waiting bytes are dropped
  // together; the other 30 start a new wait.
  take_answer(connection, 2, endless.substr(tunnel_socket_read_bytes - 1));
  EXPECT_EQ(tunnel_socket_get_statistics().answer_bytes_dropped, dropped_before + tunnel_socket_read_bytes);
  EXPECT_EQ(connection.answer_fill, endless.size() - tunnel_socket_read_bytes);
  EXPECT_TRUE(LogCapture::instance().contains("Unable to process some data in tx socket rx fn"));
  // Dropping bytes is counted and logged but does not close the tunnel, although the text began
  // with a 404 status.
  EXPECT_TRUE(owner_.closed.empty());
  // Leaves the slot without waiting bytes and without a number before TearDown.
  connection.answer_fill = 0;
  connection.number = 0;
}

}  // namespace
