/*
 * Checks how a SipTransport value is initialised, named, converted and compared. Tables built with
 * make() run through the name, scheme and port functions, and the API kinds are converted into a
 * transport and back. The setter test mutates one transport step by step, so its checks depend on
 * the order of the calls. Where warnings matter, a SipLogCapture is in scope before the calls, and
 * its text is checked afterwards.
 */
#include "shared/sip_stack/sip_transport.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/capability_set/peer_version.h"
#include "tests/shared/sip_stack/sip_log_capture.h"

namespace {

TEST(SipTransport, a_fresh_transport_is_plain_udp_at_version_2_0) {
  EXPECT_EQ(sip_version_2_0, parse_version_number("2.0"));
  SipTransport transport;
  // Each field starts away from its default, so the checks below pass only if initSipTransport
  // writes all of them.
  transport.type = TRANSPORT_SCTP;
  transport.secure = true;
  transport.useTls = false;
  transport.sipsScheme = true;
  transport.version = 0;
  initSipTransport(&transport);
  EXPECT_EQ(transport.type, TRANSPORT_UDP);
  EXPECT_FALSE(transport.secure);
  // The major number sits in the top byte, so 2.0 packs to 0x02000000.
  EXPECT_EQ(transport.version, 0x02000000u);
  EXPECT_TRUE(transport.useTls);
  EXPECT_FALSE(transport.sipsScheme);
  EXPECT_TRUE(sameTransport(transport, SipTransport{}));
}

// The version keeps the value a default-constructed transport has; the rows below vary the other
// fields.
SipTransport make(uint32_t type, bool secure, bool useTls = true, bool sipsScheme = false) {
  SipTransport transport;
  transport.type = type;
  transport.secure = secure;
  transport.useTls = useTls;
  transport.sipsScheme = sipsScheme;
  return transport;
}

struct NameCase {
  SipTransport transport;
  const char* name;
  const char* lower_name;
  const char* scheme;
  uint32_t port;
  const char* warning;  // "" for none
};

// Port 5061 follows the secure flag, except for UDP, which falls back to SIP on 5060 with a
// warning. The name TLS needs secure and useTls together: secure TCP without useTls is still
// called TCP. SIPS needs secure as well as sipsScheme, so sipsScheme alone gives SIP. An unknown
// type such as 7 is treated as TCP.
const NameCase kNameCases[] = {
    {make(TRANSPORT_UDP, false), "UDP", "udp", "SIP", 5060, ""},
    {make(TRANSPORT_TCP, false), "TCP", "tcp", "SIP", 5060, ""},
    {make(TRANSPORT_TUNNEL, false), "TCP", "tcp", "SIP", 5060, ""},
    {make(TRANSPORT_SCTP, false), "SCTP", "sctp", "SIP", 5060, ""},
    {make(TRANSPORT_TCP, true), "TLS", "tls", "SIP", 5061, ""},
    {make(TRANSPORT_TCP, true, false), "TCP", "tcp", "SIP", 5061, ""},
    {make(TRANSPORT_TCP, true, false, true), "TCP", "tcp", "SIPS", 5061, ""},
    {make(TRANSPORT_TCP, false, true, true), "TCP", "tcp", "SIP", 5060, ""},
    {make(TRANSPORT_TUNNEL, true, false), "TCP", "tcp", "SIP", 5061, ""},
    {make(TRANSPORT_SCTP, true, false, true), "SCTP", "sctp", "SIPS", 5061, ""},
    {make(TRANSPORT_UDP, true, false), "UDP", "udp", "SIP", 5060,
     "SIPS over UDP is forbidden. Assuming SIP"},
    {make(7, false), "TCP", "tcp", "SIP", 5060, "Unrecognised transport type: 7. Assuming TCP"},
    {make(7, true, false), "TCP", "tcp", "SIP", 5061,
     "Unrecognised transport type: 7. Assuming TCP"},
};

TEST(SipTransport, names_schemes_and_default_ports) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.transport.type) + " secure " +
                 std::to_string(c.transport.secure));
    SipLogCapture log;
    EXPECT_STREQ(transportName(c.transport, SipTextCase::upper), c.name);
    EXPECT_STREQ(transportName(c.transport, SipTextCase::lower), c.lower_name);
    EXPECT_STREQ(schemeName(c.transport, SipTextCase::upper), c.scheme);
    // Index 3 is in range for both texts: it is the second S of "SIPS" and the terminating NUL of
    // "SIP".
    EXPECT_EQ(std::string(schemeName(c.transport, SipTextCase::lower)),
              std::string(c.scheme[3] == 'S' ? "sips" : "sip"));
    // Drops whatever the name and scheme calls logged, so the warning checked below comes from
    // defaultSipPort alone.
    log.clear();
    EXPECT_EQ(defaultSipPort(c.transport), c.port);
    if (c.warning[0] != '\0')
      EXPECT_TRUE(log.contains(log_level_warning, c.warning));
    else
      EXPECT_TRUE(log.all().empty());
  }
}

TEST(SipTransport, api_kinds_convert_both_ways) {
  struct KindCase {
    uint32_t kind;
    uint32_t type;
    bool secure;
    uint32_t back;
  };
  constexpr KindCase kCases[] = {
      {SIP_TRANSPORT_UDP, TRANSPORT_UDP, false, 1},
      {SIP_TRANSPORT_TCP, TRANSPORT_TCP, false, 2},
      {SIP_TRANSPORT_TLS, TRANSPORT_TCP, true, 5},
      {SIP_TRANSPORT_TUNNELLED, TRANSPORT_TUNNEL, true, 3},  // keeps the secure flag it had
  };
  for (const KindCase& c : kCases) {
    // Starting from secure SCTP shows both effects: UDP and TCP must clear the flag, while the
    // tunnelled kind leaves it set.
    SipTransport transport = make(TRANSPORT_SCTP, true);
    transportFromKind(&transport, c.kind);
    EXPECT_EQ(transport.type, c.type) << c.kind;
    EXPECT_EQ(transport.secure, c.secure) << c.kind;
    EXPECT_EQ(transportKind(transport), c.back) << c.kind;
  }
  // Unknown kinds must leave the transport as it was, so SCTP and the secure flag survive.
  for (uint32_t unknown : {0u, 4u, 6u, 99u}) {
    SipTransport transport = make(TRANSPORT_SCTP, true, false, true);
    transportFromKind(&transport, unknown);
    EXPECT_EQ(transport.type, TRANSPORT_SCTP);
    EXPECT_TRUE(transport.secure);
  }
  // SCTP has no API kind of its own and converts to 0, which transportFromKind in turn ignores.
  EXPECT_EQ(transportKind(make(TRANSPORT_SCTP, false)), 0u);
  EXPECT_EQ(transportKind(make(TRANSPORT_TUNNEL, true)), 3u);
}

TEST(SipTransport, setters_and_tests) {
  SipTransport transport;
  transport.setTcp(true);
  EXPECT_TRUE(transport.isTcp());
  EXPECT_TRUE(transport.secure);
  transport.setSctp();
  EXPECT_TRUE(transport.isSctp());
  EXPECT_TRUE(transport.secure);
  transport.setTunnel(false);
  EXPECT_TRUE(transport.isTunnel());
  EXPECT_FALSE(transport.secure);
  transport.setTcp();
  // Set by hand so that the setUdp call below has a flag to clear.
  transport.secure = true;
  transport.setUdp();
  EXPECT_TRUE(transport.isUdp());
  EXPECT_FALSE(transport.secure);
  transport.setUseTls(false);
  transport.setSipsScheme(true);
  EXPECT_FALSE(transport.useTls);
  EXPECT_TRUE(transport.sipsScheme);
  SipTransport copy;
  copySipTransport(&copy, transport);
  EXPECT_FALSE(copy.useTls);
  EXPECT_TRUE(copy.sipsScheme);
  // Equality looks at type, secure flag and version only.
  EXPECT_TRUE(sameTransport(copy, SipTransport{}));
  copy.version = 0x01000000;
  EXPECT_FALSE(sameTransport(copy, SipTransport{}));
}

TEST(SipTransport, version_text_is_written_from_the_packed_version) {
  char text[16];
  SipTransport transport;
  EXPECT_EQ(writeSipVersion(text, sizeof text, transport), 7u);
  EXPECT_STREQ(text, "SIP/2.0");
  // The third component is parsed but not written: 10.255.3 gives "SIP/10.255", which is 10
  // characters.
  transport.version = parse_version_number("10.255.3");
  EXPECT_EQ(writeSipVersion(text, sizeof text, transport), 10u);
  EXPECT_STREQ(text, "SIP/10.255");
  // Room for three characters and the NUL. The text is cut to fit, and the result counts what was
  // written, 3, not the 7 of the full text.
  char small[4];
  transport.version = sip_version_2_0;
  EXPECT_EQ(writeSipVersion(small, sizeof small, transport), 3u);
  EXPECT_STREQ(small, "SIP");
  EXPECT_EQ(writeSipVersion(nullptr, 0, transport), 0u);
}

}  // namespace
