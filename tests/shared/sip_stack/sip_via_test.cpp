// Via values: sent-protocol, sent-by, maddr and the numeric host.
#include <gtest/gtest.h>

#include <string>

#include "shared/sip_stack/sip_utils.h"
#include "tests/shared/sip_stack/sip_log_capture.h"

namespace {

// When ok is false the remaining members are placeholders that the test does not compare.
struct ViaCase {
  const char* value;
  bool ok;
  uint32_t type;
  bool secure;
  bool use_tls;
  bool sips_scheme;
  const char* text;
  const char* host;
  const char* user;
  uint32_t port;
};

const ViaCase kViaCases[] = {
    {"SIP/2.0/UDP 192.0.2.1:5062;branch=z9hG4bK776", true, TRANSPORT_UDP, false, true, false,
     "192.0.2.1:5062", "192.0.2.1", "", 5062},
    {"SIP/2.0/TLS host", true, TRANSPORT_TCP, true, true, false, "host", "host", "", 5061},
    {"SIP/2.0/TCP host;received=1.2.3.4", true, TRANSPORT_TCP, false, true, false, "host",
     "host", "", 5060},
    {"SIPS/2.0/TCP host", true, TRANSPORT_TCP, true, true, true, "host", "host", "", 5061},
    {"sips / 2.0 / sctp  host:7000 ; branch = 1 ;maddr= 10.0.0.1", true, TRANSPORT_SCTP, true, true, true, "host:7000",
     "10.0.0.1", "", 7000},
    {"SIPS/2.0/UDP host", true, TRANSPORT_UDP, false, true, true, "host", "host", "", 5060},
    {"SIP/2.0/udp a.example, SIP/2.0/TCP b.example", true, TRANSPORT_UDP, false, true, false,
     "a.example", "a.example", "", 5060},
    {"SIP/2.0/UDP proxy:5070;maddr=10.0.0.9:6000;branch=x", true, TRANSPORT_UDP, false, true,
     false, "proxy:5070", "10.0.0.9", "", 6000},
    {"SIP/2.0/UDP proxy:5070;maddr=10.0.0.9", true, TRANSPORT_UDP, false, true, false,
     "proxy:5070", "10.0.0.9", "", 5070},
    {"SIP/2.0/UDP", false, 0, false, false, false, "", "", "", 0},
    {"SIP/2.0/UDP ", false, 0, false, false, false, "", "", "", 0},
    {"SIP/2.0/XYZ host", false, 0, false, false, false, "", "", "", 0},
    {"SIP/1.0/UDP host", false, 0, false, false, false, "", "", "", 0},
    {"SIPX/2.0/UDP host", false, 0, false, false, false, "", "", "", 0},
    {"HTTP/2.0/UDP host", false, 0, false, false, false, "", "", "", 0},
    {"SIP/2.0/UD host", false, 0, false, false, false, "", "", "", 0},
    {"SIP/2.0/UDP host:99999", false, 0, false, false, false, "", "", "", 0},
    {"", false, 0, false, false, false, "", "", "", 0},
};

TEST(SipVia, via_table) {
  for (const ViaCase& c : kViaCases) {
    SCOPED_TRACE(c.value);
    SipUri via;
    SipTransport transport;
    // A type that no row expects, so the comparison with via.transport holds only if parseVia
    // fills in this argument too.
    transport.type = 9;
    const bool ok = parseVia(c.value, &via, &transport);
    ASSERT_EQ(ok, c.ok);
    // What a refused value leaves in the two results is not checked.
    if (!ok) continue;
    EXPECT_EQ(via.transport.type, c.type);
    EXPECT_EQ(via.transport.secure, c.secure);
    EXPECT_EQ(via.transport.useTls, c.use_tls);
    EXPECT_EQ(via.transport.sipsScheme, c.sips_scheme);
    EXPECT_TRUE(sameTransport(transport, via.transport));
    EXPECT_STREQ(via.text, c.text);
    EXPECT_STREQ(via.host, c.host);
    EXPECT_STREQ(via.user, c.user);
    EXPECT_EQ(via.port, c.port);
  }
}

TEST(SipVia, protocol_length_counts_what_was_read) {
  SipTransport transport;
  // The length ends with the protocol name, before the blank: 3 + 1 + 3 + 1 + 3 = 11.
  EXPECT_EQ(parseViaProtocol("SIP/2.0/UDP host", &transport), 11u);
  // Blanks in front and around the slashes count as read: 2 leading ones plus the 15 characters of
  // "SIP / 2.0 / TLS" make 17.
  EXPECT_EQ(parseViaProtocol("  SIP / 2.0 / TLS host", &transport), 17u);
  EXPECT_TRUE(transport.secure);
  EXPECT_EQ(parseViaProtocol("SIP/2.0/SCTP", &transport), 12u);
  EXPECT_TRUE(transport.isSctp());
  // Zero is the failure result, given both for a missing transport and for a null text.
  EXPECT_EQ(parseViaProtocol("SIP/2.0", &transport), 0u);
  EXPECT_EQ(parseViaProtocol(nullptr, &transport), 0u);
}

TEST(SipVia, an_overlong_sent_by_is_refused) {
  SipLogCapture log;
  const uint32_t refused = sip_reject_counters().via_refused;
  SipUri via;
  const std::string host256(256, 'h');
  // The transport argument may be null when the caller needs just the URI. A sent-by of 256
  // characters still fits; the next call adds one more.
  ASSERT_TRUE(parseVia(("SIP/2.0/UDP " + host256).c_str(), &via, nullptr));
  EXPECT_EQ(std::string(via.host), host256);
  EXPECT_FALSE(parseVia(("SIP/2.0/UDP " + host256 + "h").c_str(), &via, nullptr));
  EXPECT_TRUE(log.contains(log_level_warning, "Via URI too long"));
  EXPECT_EQ(sip_reject_counters().via_refused, refused + 1);
}

TEST(SipVia, numeric_hosts) {
  EXPECT_EQ(viaNumericHost("SIP/2.0/UDP 192.0.2.1:5060;branch=x"), 0xC0000201u);
  EXPECT_EQ(viaNumericHost("SIP/2.0/TCP 10.0.0.1"), 0x0A000001u);
  // The result is the sent-by address; the received parameter does not override it.
  EXPECT_EQ(viaNumericHost("SIP/2.0/UDP 10.0.0.1;received=1.1.1.1"), 0x0A000001u);
  // Zero means no numeric address: a host name, too few octets, an unknown transport and an empty
  // text all give it.
  EXPECT_EQ(viaNumericHost("SIP/2.0/UDP host.example"), 0u);
  EXPECT_EQ(viaNumericHost("SIP/2.0/UDP 10.0.0"), 0u);
  EXPECT_EQ(viaNumericHost("SIP/2.0/UDP 0000010.0.0.1"), 0u);  // 16 characters
  EXPECT_EQ(viaNumericHost("SIP/2.0/FOO 10.0.0.1"), 0u);
  EXPECT_EQ(viaNumericHost(""), 0u);
}

}  // namespace
