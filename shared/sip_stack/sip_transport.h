// shared/sip_stack/sip_transport.h: the transport of a SIP message, URI or
// route, and what it yields: its name, the URI scheme, the default port, the
// version text, and the transport kinds of the stack's API.
// Threads: any; no state. A SipTransport is a plain value owned by its holder.
#pragma once
#include <cstddef>
#include <cstdint>

enum SipTransportType : uint32_t {
  TRANSPORT_UDP = 0,
  TRANSPORT_TCP = 1,
  TRANSPORT_TUNNEL = 2,  // carried by the application through the HTTP tunnel
  TRANSPORT_SCTP = 3,
};

// Transport kinds of the API (new connections and registrations). Without a
// secure-socket layer SIP_TRANSPORT_TLS is taken as SIP_TRANSPORT_TCP before
// conversion.
enum SipTransportKind : uint32_t {
  SIP_TRANSPORT_UDP = 1,
  SIP_TRANSPORT_TCP = 2,
  SIP_TRANSPORT_TUNNELLED = 3,
  SIP_TRANSPORT_TLS = 5,
};

// "2.0" packed one number per byte from the top (the peer version packing).
constexpr uint32_t sip_version_2_0 = 0x02000000;
constexpr uint32_t sip_default_port = 5060;
constexpr uint32_t sips_default_port = 5061;

enum class SipTextCase { upper, lower };

struct SipTransport {
  uint32_t type = TRANSPORT_UDP;  // SipTransportType; other values are tolerated and named TCP
  bool secure = false;            // SIPS; with TCP it means TLS
  uint32_t version = sip_version_2_0;
  bool useTls = true;       // with secure set, the transport is named "TLS"
  bool sipsScheme = false;  // with secure set, the URI scheme is "sips"

  void setUdp() { type = TRANSPORT_UDP, secure = false; }
  void setTcp(bool secureFlag) { type = TRANSPORT_TCP, secure = secureFlag; }
  void setTcp() { type = TRANSPORT_TCP; }
  void setTunnel(bool secureFlag) { type = TRANSPORT_TUNNEL, secure = secureFlag; }
  void setTunnel() { type = TRANSPORT_TUNNEL; }
  void setSctp(bool secureFlag) { type = TRANSPORT_SCTP, secure = secureFlag; }
  void setSctp() { type = TRANSPORT_SCTP; }
  void setUseTls(bool flag) { useTls = flag; }
  void setSipsScheme(bool flag) { sipsScheme = flag; }

  bool isUdp() const { return type == TRANSPORT_UDP; }
  bool isTcp() const { return type == TRANSPORT_TCP; }
  bool isTunnel() const { return type == TRANSPORT_TUNNEL; }
  bool isSctp() const { return type == TRANSPORT_SCTP; }
};

// UDP, not secure, version 2.0, useTls set, sipsScheme clear.
void initSipTransport(SipTransport* transport);
void copySipTransport(SipTransport* destination, const SipTransport& source);
// Type, secure flag and version equal (useTls and sipsScheme do not count).
bool sameTransport(const SipTransport& first, const SipTransport& second);

// From an API kind: 1 UDP; 2 TCP, not secure; 3 tunnel, secure flag kept; 5 TCP,
// secure. Any other kind leaves the transport unchanged.
void transportFromKind(SipTransport* transport, uint32_t kind);
// The API kind: UDP 1, tunnel 3, TCP 5 when secure and 2 otherwise, SCTP 0.
uint32_t transportKind(const SipTransport& transport);

// "TLS" when secure with useTls, else "UDP", "SCTP", or "TCP" (also for the
// tunnel and, with a warning, for an unknown type).
const char* transportName(const SipTransport& transport, SipTextCase textCase);
// "SIPS" when secure with sipsScheme, else "SIP".
const char* schemeName(const SipTransport& transport, SipTextCase textCase);
// 5061 for a secure TCP, tunnel or SCTP transport, else 5060. SIPS over UDP is
// not allowed: it is logged and gets 5060.
uint32_t defaultSipPort(const SipTransport& transport);

// Writes "SIP/" and the top two version bytes in decimal ("SIP/2.0"), cut to
// size - 1 characters and terminated when size > 0. Returns the characters stored.
size_t writeSipVersion(char* output, size_t size, const SipTransport& transport);
