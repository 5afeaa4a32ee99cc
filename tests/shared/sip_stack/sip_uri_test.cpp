// Splitting and parsing SIP URIs, and the in-place URI text edits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/sip_stack/sip_utils.h"
#include "tests/shared/sip_stack/sip_log_capture.h"

namespace {

// Owns copies of the texts, so a list taken from one split can be compared by value with an
// expected list.
struct Parameter {
  std::string label;
  std::string value;
  bool has_value;
  bool operator==(const Parameter&) const = default;
};

// Reads just the first parameterCount entries; slots beyond the count may hold leftovers from an
// earlier split or from the caller's fill.
std::vector<Parameter> parameters_of(const SipUriParts& parts) {
  std::vector<Parameter> result;
  for (uint32_t i = 0; i < parts.parameterCount; ++i)
    result.push_back({parts.parameters[i].label, parts.parameters[i].value, parts.parameters[i].hasValue});
  return result;
}

// A port of 0 stands for no port. When ok is false the other members are still checked, and they
// are expected to be empty.
struct SplitCase {
  const char* text;
  bool ok;
  const char* user;
  const char* password;
  const char* host;
  uint32_t port;
  std::vector<Parameter> parameters;
};

// The last @ ends the user part, so "a@b@host" has user "a@b". The first colon in that part starts
// the password, giving "user" and "pa:ss". Colons inside brackets belong to the host. A question
// mark ends the parameters, so "subject=lunch" appears nowhere. "lr" and "x=" both have an empty
// value, and hasValue tells them apart. Port 65535 is the highest accepted.
const SplitCase kSplitCases[] = {
    {"sips:alice:secret@example.com:5070;transport=tcp;maddr=192.0.2.7?subject=lunch&h=v", true,
     "alice", "secret", "example.com", 5070,
     {{"transport", "tcp", true}, {"maddr", "192.0.2.7", true}}},
    {"sip:bob@192.0.2.1", true, "bob", "", "192.0.2.1", 0, {}},
    {"sip:host", true, "", "", "host", 0, {}},
    {"host:0", true, "", "", "host", 0, {}},
    {"sips:host", true, "", "", "host", 0, {}},
    // The scheme is matched case-sensitively: "host" is then a port, and no number.
    {"SIP:host", false, "", "", "", 0, {}},
    {"sip:a@b@host;lr;x=", true, "a@b", "", "host", 0, {{"lr", "", false}, {"x", "", true}}},
    {"sip:user:pa:ss@[2001:db8::1]:5080", true, "user", "pa:ss", "[2001:db8::1]", 5080, {}},
    {"sip:;x=1", true, "", "", "", 0, {}},
    {"sip:host:65535", true, "", "", "host", 65535, {}},
    {"sip:host:65536", false, "", "", "", 0, {}},
    {"sip:host:50x", false, "", "", "", 0, {}},
    {"", true, "", "", "", 0, {}},
};

TEST(SipUri, split_table) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.text);
    SipUriParts parts;
    // Fills the result with junk first, so empty strings and zero ports must have been written by
    // splitSipUri, on refusal too.
    std::memset(&parts, 0x5A, sizeof parts);
    EXPECT_EQ(splitSipUri(c.text, &parts), c.ok);
    EXPECT_STREQ(parts.user, c.user);
    EXPECT_STREQ(parts.password, c.password);
    EXPECT_STREQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    // An explicit port 0, as in "host:0", is reported like a missing port.
    EXPECT_EQ(parts.hasPort, c.port != 0);
    EXPECT_EQ(parameters_of(parts), c.parameters);
  }
}

TEST(SipUri, a_ninth_parameter_is_ignored_and_oversized_ones_are_dropped) {
  std::string text = "sip:host";
  // Builds ";p1=1" up to ";p9=9", one parameter more than the result keeps.
  for (int i = 1; i <= 9; ++i) text += ";p" + std::to_string(i) + "=" + std::to_string(i);
  SipUriParts parts;
  // The counters are compared with a value taken beforehand, so counts left by other tests do not
  // matter.
  const uint32_t dropped = sip_reject_counters().parameter_dropped;
  ASSERT_TRUE(splitSipUri(text.c_str(), &parts));
  // The first eight stay in order, so index 7 is p8. The ninth is counted as dropped, but the
  // split still succeeds.
  ASSERT_EQ(parts.parameterCount, 8u);
  EXPECT_STREQ(parts.parameters[7].label, "p8");
  EXPECT_EQ(sip_reject_counters().parameter_dropped, dropped + 1);

  SipLogCapture log;
  // These are the longest value and label that fit; the inputs below add one character to go past
  // each limit.
  const std::string value128(128, 'v'), label64(64, 'l');
  ASSERT_TRUE(splitSipUri(("sip:host;a=" + value128 + ";c").c_str(), &parts));
  EXPECT_EQ(parameters_of(parts), (std::vector<Parameter>{{"a", value128, true}, {"c", "", false}}));
  EXPECT_TRUE(log.all().empty());
  // At 129 characters the whole parameter is dropped rather than cut short, and the split carries
  // on with "c".
  ASSERT_TRUE(splitSipUri(("sip:host;b=" + value128 + "v;c").c_str(), &parts));
  EXPECT_EQ(parameters_of(parts), (std::vector<Parameter>{{"c", "", false}}));
  EXPECT_TRUE(log.contains(log_level_warning, "Parameter value too long"));
  log.clear();
  ASSERT_TRUE(splitSipUri(("sip:h;" + label64 + ";" + label64 + "l").c_str(), &parts));
  EXPECT_EQ(parameters_of(parts), (std::vector<Parameter>{{label64, "", false}}));
  // The label limit also applies when a value follows: the 65-character label is dropped with its
  // "1", and the 64-character one keeps its "2".
  ASSERT_TRUE(splitSipUri(("sip:h;" + label64 + "l=1;" + label64 + "=2").c_str(), &parts));
  EXPECT_EQ(parameters_of(parts), (std::vector<Parameter>{{label64, "2", true}}));
  EXPECT_TRUE(log.contains(log_level_warning, "Parameter label too long"));
}

TEST(SipUri, rejects_overlong_password) {
  // The password field holds 64 characters; a longer one must not run past it.
  SipLogCapture log;
  const uint32_t refused = sip_reject_counters().uri_refused;
  SipUriParts parts;
  const std::string password64(64, 'p');
  ASSERT_TRUE(splitSipUri(("sip:u:" + password64 + "@host").c_str(), &parts));
  EXPECT_EQ(std::string(parts.password), password64);
  // The refusal blanks the whole result, including the user and host that would have fitted, and
  // nothing remains from the successful split above.
  EXPECT_FALSE(splitSipUri(("sip:u:" + std::string(100, 'p') + "@host:5070").c_str(), &parts));
  EXPECT_STREQ(parts.user, "");
  EXPECT_STREQ(parts.password, "");
  EXPECT_STREQ(parts.host, "");
  EXPECT_EQ(parts.port, 0u);
  EXPECT_EQ(sip_reject_counters().uri_refused, refused + 1);
  EXPECT_TRUE(log.contains(log_level_warning, "URI password too long"));

  // parseSipUri must pass the refusal on instead of accepting a URI with a missing password.
  SipUri uri;
  initSipUri(&uri, 5060);
  EXPECT_FALSE(parseSipUri(("sip:u:" + std::string(100, 'p') + "@host").c_str(), &uri,
                           SipTransport{}, SipMaddr::honour));
}

TEST(SipUri, texts_over_256_characters_split_into_nothing) {
  SipUriParts parts;
  // The limit leaves out the scheme: "sip:" plus 256 characters is 260 in all and is accepted,
  // while one more host character is refused.
  const std::string host256(256, 'h');
  ASSERT_TRUE(splitSipUri(("sip:" + host256).c_str(), &parts));
  EXPECT_EQ(std::string(parts.host), host256);
  EXPECT_FALSE(splitSipUri(("sip:" + host256 + "h").c_str(), &parts));
  EXPECT_STREQ(parts.host, "");
}

// The port given here is the one a URI ends up with when it names none, so each parse should start
// from a fresh value.
SipUri fresh(uint32_t port = 5060) {
  SipUri uri;
  initSipUri(&uri, port);
  return uri;
}

TEST(SipUri, the_sips_example_parses_to_secure_tcp_with_the_maddr_address) {
  SipUri uri = fresh();
  // Leading blanks are skipped and the scheme is removed from the stored text, while the password,
  // parameters and headers stay in it.
  ASSERT_TRUE(parseSipUri(
      "  sips:alice:secret@example.com:5070;transport=tcp;maddr=192.0.2.7?h=v", &uri,
      SipTransport{}, SipMaddr::honour));
  EXPECT_STREQ(uri.text, "alice:secret@example.com:5070;transport=tcp;maddr=192.0.2.7?h=v");
  EXPECT_STREQ(uri.host, "example.com");
  EXPECT_STREQ(uri.user, "alice");
  EXPECT_EQ(uri.port, 5070u);
  // The maddr address is packed with its first octet on top: 192, 0, 2, 7 become C0, 00, 02, 07.
  // The host text still names example.com.
  EXPECT_EQ(uri.address, 0xC0000207u);
  EXPECT_TRUE(uri.transport.isTcp());
  EXPECT_TRUE(uri.transport.secure);
  // The explicit transport=tcp turns useTls off although the URI is secure, which is why the name
  // below is TCP and not TLS.
  EXPECT_FALSE(uri.transport.useTls);
  EXPECT_TRUE(uri.transport.sipsScheme);
  EXPECT_STREQ(transportName(uri.transport, SipTextCase::upper), "TCP");
  EXPECT_STREQ(schemeName(uri.transport, SipTextCase::lower), "sips");

  SipUri without_maddr = fresh();
  ASSERT_TRUE(parseSipUri("sips:alice@example.com;maddr=192.0.2.7", &without_maddr, SipTransport{},
                          SipMaddr::ignore));
  EXPECT_EQ(without_maddr.address, 0u);
}

// Leaves useTls at its default of true, so a false in the table results from the parse.
SipTransport transport_of(uint32_t type, bool secure) {
  SipTransport transport;
  transport.type = type;
  transport.secure = secure;
  return transport;
}

struct ParseCase {
  const char* text;
  SipTransport default_transport;
  uint32_t type;
  bool secure;
  bool use_tls;
  bool sips_scheme;
  uint32_t port;
  uint32_t address;
};

const ParseCase kParseCases[] = {
    {"sip:a@h", transport_of(TRANSPORT_UDP, false), TRANSPORT_UDP, false, true, false, 5060, 0},
    {"sip:a@h;transport=TCP", transport_of(TRANSPORT_UDP, false), TRANSPORT_TCP, false, false,
     false, 5060, 0},
    {"sip:a@h;transport=Tcp", transport_of(TRANSPORT_UDP, false), TRANSPORT_TCP, false, false,
     false, 5060, 0},  // transport values compare ignoring case
    {"SIP:a@h:5062;transport=udp", transport_of(TRANSPORT_TCP, true), TRANSPORT_UDP, false, true,
     false, 5062, 0},
    {"sip:a@h;transport=tcp", transport_of(TRANSPORT_UDP, true), TRANSPORT_TCP, true, false,
     false, 5060, 0},  // a secure default marks the URI SIPS
    {"sip:a@h;transport=tls", transport_of(TRANSPORT_UDP, false), TRANSPORT_TCP, true, true, false,
     5060, 0},
    {"sip:a@h;transport=TLS", transport_of(TRANSPORT_TUNNEL, false), TRANSPORT_TUNNEL, false,
     true, false, 5060, 0},  // the tunnel is kept
    {"sip:a@h;transport=sctp", transport_of(TRANSPORT_TCP, true), TRANSPORT_TCP, true, true, false,
     5060, 0},  // unknown: the default
    {"sip:a@h;maddr=10.1.2.3", transport_of(TRANSPORT_UDP, false), TRANSPORT_UDP, false, true,
     false, 5060, 0x0A010203},
    {"sip:a@h;maddr=10.1.2", transport_of(TRANSPORT_UDP, false), TRANSPORT_UDP, false, true, false,
     5060, 0},
    {"sip:a@h;maddr=10.1.2.256", transport_of(TRANSPORT_UDP, false), TRANSPORT_UDP, false, true,
     false, 5060, 0},
    {"sip:a@h;maddr=proxy.example", transport_of(TRANSPORT_UDP, false), TRANSPORT_UDP, false,
     true, false, 5060, 0},
    {"\r\n\tsips:h:0", transport_of(TRANSPORT_UDP, false), TRANSPORT_UDP, false, true, false, 5060,
     0},
};

TEST(SipUri, parse_table) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.text);
    // A new value for each row keeps the port and address of one row from showing up in the next.
    SipUri uri = fresh();
    ASSERT_TRUE(parseSipUri(c.text, &uri, c.default_transport, SipMaddr::honour));
    EXPECT_EQ(uri.transport.type, c.type);
    EXPECT_EQ(uri.transport.secure, c.secure);
    EXPECT_EQ(uri.transport.useTls, c.use_tls);
    EXPECT_EQ(uri.transport.sipsScheme, c.sips_scheme);
    EXPECT_EQ(uri.port, c.port);
    EXPECT_EQ(uri.address, c.address);
  }
}

TEST(SipUri, rejects_uri_text_over_256_characters) {
  // The text field holds 256 characters and its NUL.
  const std::string host256(256, 'h');
  SipUri uri = fresh();
  ASSERT_TRUE(parseSipUri(("sip:" + host256).c_str(), &uri, SipTransport{}, SipMaddr::ignore));
  EXPECT_EQ(std::string(uri.host), host256);
  SipLogCapture log;
  const uint32_t refused = sip_reject_counters().uri_refused;
  SipUri refused_uri = fresh();
  // The limit is tested without a scheme and then with one. Both texts are 257 characters once the
  // scheme is gone, so the refusal count rises by 2.
  EXPECT_FALSE(parseSipUri(std::string(257, 'h').c_str(), &refused_uri, SipTransport{},
                           SipMaddr::ignore));
  EXPECT_FALSE(parseSipUri(("sip:" + host256 + "h").c_str(), &refused_uri, SipTransport{},
                           SipMaddr::ignore));
  EXPECT_STREQ(refused_uri.text, "");
  EXPECT_EQ(sip_reject_counters().uri_refused, refused + 2);
  EXPECT_TRUE(log.contains(log_level_warning, "URI too long"));
}

TEST(SipUri, pieces_of_a_split) {
  // Small buffers put the limits within reach: host and user hold 7 characters, password holds 3,
  // each with its NUL.
  char host[8] = "x", user[8] = "x", password[4] = "x";
  uint32_t port = 1;
  EXPECT_TRUE(uriHostPort("abc:99", host, sizeof host, &port));
  EXPECT_STREQ(host, "abc");
  EXPECT_EQ(port, 99u);
  // Eight characters do not fit. The call fails without cutting the text, and the host from the
  // previous call stays in place.
  EXPECT_FALSE(uriHostPort("abcdefgh", host, sizeof host, &port));
  EXPECT_STREQ(host, "abc");
  // The colons inside the brackets are not taken as a port separator, and with no port given the
  // old 99 is reset to 0.
  EXPECT_TRUE(uriHostPort("[::1]", host, sizeof host, &port));
  EXPECT_STREQ(host, "[::1]");
  EXPECT_EQ(port, 0u);
  EXPECT_TRUE(uriUserPassword("me:pw", user, sizeof user, password, sizeof password));
  EXPECT_STREQ(user, "me");
  EXPECT_STREQ(password, "pw");
  // "pass" needs five bytes and the buffer has four, so the earlier password "pw" is left
  // untouched.
  EXPECT_FALSE(uriUserPassword("me:pass", user, sizeof user, password, sizeof password));
  EXPECT_STREQ(password, "pw");
  SipUriParameter parameter;
  EXPECT_TRUE(uriParameter("lr", &parameter));
  EXPECT_STREQ(parameter.label, "lr");
  EXPECT_FALSE(parameter.hasValue);
  // The first equals sign ends the label; later ones are part of the value.
  EXPECT_TRUE(uriParameter("ttl=15=x", &parameter));
  EXPECT_STREQ(parameter.value, "15=x");
  EXPECT_TRUE(parameter.hasValue);
}

TEST(SipUri, in_place_edits) {
  char text[64];
  std::strcpy(text, "sip:a@b");
  EXPECT_TRUE(stripScheme(text));
  EXPECT_STREQ(text, "a@b");
  std::strcpy(text, "sips:a@b");
  EXPECT_TRUE(stripScheme(text));
  EXPECT_STREQ(text, "a@b");
  // The scheme match is case-sensitive, and a text without a match is left unchanged.
  std::strcpy(text, "SIP:a@b");
  EXPECT_FALSE(stripScheme(text));
  EXPECT_STREQ(text, "SIP:a@b");

  // The semicolon before the @ belongs to the user part and survives; the cut is made at the first
  // one after the host.
  std::strcpy(text, "a;b@host;user=phone;x");
  cutUriParameters(text);
  EXPECT_STREQ(text, "a;b@host");
  std::strcpy(text, "host;lr");
  cutUriParameters(text);
  EXPECT_STREQ(text, "host");

  uint32_t port = 7;
  std::strcpy(text, "host:5070");
  EXPECT_TRUE(splitPort(text, &port));
  EXPECT_STREQ(text, "host");
  EXPECT_EQ(port, 5070u);
  // Unlike uriHostPort, which accepts a host with no port, splitPort fails when there is no usable
  // port, zero included. Text and port must both stay as they were; the 7 makes a stray write
  // visible.
  for (const char* bad : {"host:0", "host:", "host", "host:5x", "host:70000"}) {
    std::strcpy(text, bad);
    port = 7;
    EXPECT_FALSE(splitPort(text, &port)) << bad;
    EXPECT_STREQ(text, bad);
    EXPECT_EQ(port, 7u);
  }
}

struct StripCase {
  const char* text;
  bool ok;
  const char* rest;
  uint32_t type;
  bool secure;
  bool use_tls;
};

// The removed piece runs from its semicolon to the next semicolon or question mark, so the "?x=y"
// headers stay. Matching is not fully case-blind: "TCP" is recognised but "Tcp" is not, and then
// neither the text nor the transport changes. For udp the secure flag is cleared, and tls turns
// useTls on.
const StripCase kStripCases[] = {
    {"a@h;transport=udp;lr", true, "a@h;lr", TRANSPORT_UDP, false, false},
    {"a@h;lr;transport=TCP", true, "a@h;lr", TRANSPORT_TCP, true, false},  // secure flag kept
    {"a@h;transport=tls?x=y", true, "a@h?x=y", TRANSPORT_TCP, true, true},
    {"a@h;transport=Tcp", false, "a@h;transport=Tcp", TRANSPORT_SCTP, true, false},
    {"a@h;transport=sctp", false, "a@h;transport=sctp", TRANSPORT_SCTP, true, false},
    {"a@h", false, "a@h", TRANSPORT_SCTP, true, false},
};

TEST(SipUri, transport_parameter_is_read_and_removed) {
  for (const StripCase& c : kStripCases) {
    char text[64];
    std::strcpy(text, c.text);
    SipTransport transport;
    // Secure SCTP with useTls off is a state no recognised value produces, so the failing rows
    // show that the transport was not touched.
    transport.setSctp(true);
    transport.useTls = false;
    EXPECT_EQ(stripTransportParameter(text, &transport), c.ok) << c.text;
    EXPECT_STREQ(text, c.rest) << c.text;
    EXPECT_EQ(transport.type, c.type) << c.text;
    EXPECT_EQ(transport.secure, c.secure) << c.text;
    EXPECT_EQ(transport.useTls, c.use_tls) << c.text;
  }
}

}  // namespace
