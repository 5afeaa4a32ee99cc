// Reads a real peer's SIP head: sipp sends one OPTIONS request (scenario
// tests/data/sip_stack/sipp_text_heads.xml) to a UDP socket of ours, and the
// text model must find in it exactly what sipp was told to put there: our
// address and port, its own address and port, the service name, the call
// number as tag, and the folds, compact names and parameters of the scenario.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "shared/misc/header_parser.h"
#include "shared/sip_stack/sip_peer.h"
#include "shared/sip_stack/sip_utils.h"
#include "tests/shared/sip_stack/sipp_scenario.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_udp.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
// Real time allowed for sipp to start and send; a bound, not a pause.
constexpr int kReceiveBoundMs = 20'000;

struct Head {
  std::vector<char> buffer = std::vector<char>(16384);
  HeaderParser* parser = nullptr;
  const HeaderText* items = nullptr;
  uint32_t count = 0;
  ~Head() { header_parser_free(parser); }
  // The joined value of the first item whose label names `id`.
  std::string value(int32_t id) const {
    for (uint32_t i = 1; i < count; ++i) {
      if (!sip_header_matches(items[i].name, id)) continue;
      char joined[sip_joined_line_bytes];
      joinHeaderLine(items, count, i, joined, sizeof joined);
      return joined;
    }
    return "(missing)";
  }
};

TEST(SipTextSipp, a_head_from_sipp_reads_as_sent) {
  if (!sipp_installed()) GTEST_SKIP() << "sipp (Debian package sip-tester) is not installed";
  uint16_t our_port = 0;
  const int fd = loopback_udp_open(&our_port);
  ASSERT_GE(fd, 0);
  // sipp needs a port of its own: take one the system hands out and free it.
  const uint16_t sipp_port = loopback_udp_free_port();
  ASSERT_NE(sipp_port, 0);

  const std::string data = std::string(TB_SOURCE_DIR) + "/tests/data/sip_stack/";
  ChildProcess sipp(sipp_scenario_command("sipp_text_heads.xml", sipp_port, our_port,
                                          {"-inf", data + "sipp_folds.csv"}));
  ASSERT_TRUE(sipp.started());
  pollfd ready{fd, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, kReceiveBoundMs), 1) << "sipp sent nothing";
  char datagram[8192];
  const ssize_t received = recv(fd, datagram, sizeof datagram, 0);
  close(fd);
  ASSERT_GT(received, 0);
  sipp.read_all();
  EXPECT_EQ(sipp.wait(), 0);

  Head head;
  head.parser = header_parser_create(sip_message_item_limit, head.buffer.data(),
                                     static_cast<uint32_t>(head.buffer.size()));
  header_parser_reset(head.parser, nullptr, nullptr);
  ASSERT_EQ(header_parser_feed(head.parser, datagram, static_cast<uint32_t>(received)), received);
  ASSERT_EQ(header_parser_get_headers(head.parser, &head.items, &head.count, nullptr), 1);
  const std::string sipp_port_text = std::to_string(sipp_port);
  const std::string our_port_text = std::to_string(our_port);

  // Request line: the URI sipp was given, with parameters we do not know.
  ASSERT_STREQ(head.items[0].name, "OPTIONS");
  std::string request_uri = head.items[0].value;
  request_uri.resize(request_uri.find(' '));
  SipUri target;
  initSipUri(&target, 5060);
  ASSERT_TRUE(parseSipUri(request_uri.c_str(), &target, SipTransport{}, SipMaddr::honour));
  EXPECT_STREQ(target.user, "conf");
  EXPECT_STREQ(target.host, "127.0.0.1");
  EXPECT_EQ(target.port, our_port);
  EXPECT_TRUE(target.transport.isUdp());

  // "v:" folded on a tab onto a second Via.
  const std::string vias = head.value(SIP_HEADER_VIA);
  SipUri via;
  SipTransport via_transport;
  ASSERT_TRUE(parseVia(vias.c_str(), &via, &via_transport));
  EXPECT_TRUE(via.transport.isUdp());
  EXPECT_STREQ(via.host, "127.0.0.1");
  EXPECT_EQ(via.port, sipp_port);
  EXPECT_EQ(std::string(via.text), "127.0.0.1:" + sipp_port_text);
  EXPECT_EQ(viaNumericHost(vias.c_str()), kLoopback);
  char branch[sip_tag_bytes];
  ASSERT_TRUE(extractParameter(vias.c_str(), "branch=", ';', branch, sizeof branch));
  EXPECT_EQ(std::string(branch).rfind("z9hG4bK", 0), 0u) << branch;
  const char* second = nextListElement(vias.c_str());
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(parseVia(second, &via, nullptr));
  EXPECT_TRUE(via.transport.isTcp());
  EXPECT_STREQ(via.host, "relay.example");
  EXPECT_EQ(via.port, 5070u);

  // "Subject" folded on two blanks.
  EXPECT_EQ(head.value(SIP_HEADER_SUBJECT), "lunch at noon");

  // "f:" with escaped quotes in the display name; the tag is sipp's call number.
  const std::string from = head.value(SIP_HEADER_FROM);
  char display[64], from_uri[sip_uri_text_bytes];
  ASSERT_TRUE(extractNameAddr(from.c_str(), display, sizeof display, from_uri, sizeof from_uri));
  EXPECT_STREQ(display, "A \\\"quoted\\\" name");
  EXPECT_EQ(std::string(from_uri), "sip:sipp@127.0.0.1:" + sipp_port_text);
  char tag[sip_tag_bytes];
  ASSERT_TRUE(extractParameter(from.c_str(), "tag=", ';', tag, sizeof tag));
  EXPECT_STREQ(tag, "1");

  const std::string to = head.value(SIP_HEADER_TO);
  char to_uri[sip_uri_text_bytes];
  ASSERT_TRUE(extractNameAddr(to.c_str(), nullptr, 0, to_uri, sizeof to_uri));
  EXPECT_EQ(std::string(to_uri), "sip:conf@127.0.0.1:" + our_port_text);

  // "CSEQ" in odd case.
  uint32_t number = 0;
  char method[16];
  ASSERT_TRUE(parseCSeq(head.value(SIP_HEADER_CSEQ).c_str(), &number, method, sizeof method));
  EXPECT_EQ(number, 7u);
  EXPECT_STREQ(method, "OPTIONS");

  // "m:" with a password, a transport in capitals, maddr, unknown parameters and a header part.
  const std::string contact = head.value(SIP_HEADER_CONTACT);
  char contact_uri[sip_uri_text_bytes];
  ASSERT_TRUE(extractNameAddr(contact.c_str(), nullptr, 0, contact_uri, sizeof contact_uri));
  SipUriParts parts;
  ASSERT_TRUE(splitSipUri(contact_uri, &parts));
  EXPECT_STREQ(parts.user, "sipp");
  EXPECT_STREQ(parts.password, "secret");
  EXPECT_EQ(parts.port, sipp_port);
  EXPECT_EQ(parts.parameterCount, 4u);
  SipTransport tcp;
  tcp.setTcp(false);
  SipUri contact_record;
  initSipUri(&contact_record, 5060);
  ASSERT_TRUE(parseSipUri(contact_uri, &contact_record, tcp, SipMaddr::honour));
  EXPECT_TRUE(contact_record.transport.isUdp());
  EXPECT_EQ(contact_record.address, kLoopback);

  bool is_delta = true;
  EXPECT_EQ(parseSipDate(head.value(SIP_HEADER_DATE).c_str(), &is_delta), 1230768000);
  EXPECT_FALSE(is_delta);
  EXPECT_EQ(parseRefresher(head.value(SIP_HEADER_SESSION_EXPIRES).c_str(), true),
            SIP_REFRESHER_FAR_SIDE);

  PeerInfo peer{};
  classifyPeerUserAgent(&peer, head.value(SIP_HEADER_USER_AGENT).c_str());
  EXPECT_EQ(peer.kind, PEER_NORVEX);
  EXPECT_EQ(peer.product, PEER_PRODUCT_TALLOWBRIDGE);
  EXPECT_EQ(peer.version, 0x01000102u);
}

}  // namespace
