/*
 * Turns a SipTransport value into the names, URI scheme, port and version text that SIP messages
 * need, and converts it to and from the API's transport kinds. The functions share no mutable
 * state, so each result follows from the arguments alone. Type values above TRANSPORT_SCTP are
 * tolerated: the name and port lookups treat them as TCP and log a warning, except where the name
 * is already settled as TLS.
 */
#include "shared/sip_stack/sip_transport.h"

#include <cstring>

#include "shared/misc/log_output.h"
#include "shared/misc/print_engine.h"
#include "shared/sip_stack/sip_log.h"

namespace {

struct Names {
  const char* upper;
  const char* lower;
};

const char* pick(const Names& names, SipTextCase textCase) {
  return textCase == SipTextCase::lower ? names.lower : names.upper;
}

// Indexed by SipTransportType; the tunnel carries SIP over TCP.
constexpr Names kTypeNames[] = {{"UDP", "udp"}, {"TCP", "tcp"}, {"TCP", "tcp"}, {"SCTP", "sctp"}};
constexpr Names kTlsName = {"TLS", "tls"};
constexpr Names kTcpName = {"TCP", "tcp"};

// Guards the index into kTypeNames, whose last entry is TRANSPORT_SCTP (3). The type is unsigned,
// so no lower bound is needed.
bool type_known(const SipTransport& transport) { return transport.type <= TRANSPORT_SCTP; }

void warn_unknown_type(const SipTransport& transport) {
  log_output_print_typed(sip_log_category(), log_level_warning,
                         "Unrecognised transport type: %u. Assuming TCP", transport.type);
}

}  // namespace

void initSipTransport(SipTransport* transport) { *transport = SipTransport{}; }

void copySipTransport(SipTransport* destination, const SipTransport& source) {
  *destination = source;
}

bool sameTransport(const SipTransport& first, const SipTransport& second) {
  return first.type == second.type && first.secure == second.secure &&
         first.version == second.version;
}

void transportFromKind(SipTransport* transport, uint32_t kind) {
  switch (kind) {
    case SIP_TRANSPORT_UDP: transport->setUdp(); break;
    case SIP_TRANSPORT_TCP: transport->setTcp(false); break;
    case SIP_TRANSPORT_TUNNELLED: transport->setTunnel(); break;
    // Sets only type and secure; transportName then says TLS only if useTls is set as well.
    case SIP_TRANSPORT_TLS: transport->setTcp(true); break;
    default: break;
  }
}

uint32_t transportKind(const SipTransport& transport) {
  switch (transport.type) {
    case TRANSPORT_UDP: return SIP_TRANSPORT_UDP;
    case TRANSPORT_TUNNEL: return SIP_TRANSPORT_TUNNELLED;
    case TRANSPORT_TCP: return transport.secure ? SIP_TRANSPORT_TLS : SIP_TRANSPORT_TCP;
    default: return 0;
  }
}

const char* transportName(const SipTransport& transport, SipTextCase textCase) {
  // Tested before the type, so a secure tunnel with useTls is named TLS although its table entry
  // is TCP.
  if (transport.secure && transport.useTls) return pick(kTlsName, textCase);
  if (!type_known(transport)) {
    warn_unknown_type(transport);
    return pick(kTcpName, textCase);
  }
  return pick(kTypeNames[transport.type], textCase);
}

const char* schemeName(const SipTransport& transport, SipTextCase textCase) {
  const bool sips = transport.secure && transport.sipsScheme;
  if (textCase == SipTextCase::lower) return sips ? "sips" : "sip";
  return sips ? "SIPS" : "SIP";
}

uint32_t defaultSipPort(const SipTransport& transport) {
  if (!type_known(transport)) warn_unknown_type(transport);
  if (!transport.secure) return sip_default_port;
  if (transport.isUdp()) {
    log_output_print_typed(sip_log_category(), log_level_warning,
                           "SIPS over UDP is forbidden. Assuming SIP");
    return sip_default_port;
  }
  // A secure transport of unknown type also ends here and gets 5061, as TCP would.
  return sips_default_port;
}

size_t writeSipVersion(char* output, size_t size, const SipTransport& transport) {
  if (output == nullptr || size == 0) return 0;
  // 0x02000000 gives 2 from the top byte and 0 from the next, hence "SIP/2.0". The low 16 bits are
  // not printed, though sameTransport compares them.
  print_typed_to_buffer(output, size, "SIP/%u.%u", transport.version >> 24,
                        (transport.version >> 16) & 0xFFu);
  return std::strlen(output);
}
