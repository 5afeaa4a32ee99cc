// sip_utils: Via values (sent-protocol and sent-by).
#include <cstring>

#include "shared/misc/log_output.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_log.h"
#include "shared/sip_stack/sip_utils.h"
#include "shared/sip_stack/sip_utils_internal.h"

using namespace sip_utils_internal;

namespace {

// Counts and logs the refusal, then returns false so that parseVia can refuse in one statement.
bool refuse_via(const char* reason) {
  ++sip_reject_counters().via_refused;
  log_output_print_typed(sip_log_category(), log_level_warning, "%s", reason);
  return false;
}

// Skips blanks, then `expected`; false when it is not there.
bool take(std::string_view* text, std::string_view expected) {
  *text = skip_blanks(*text);
  if (!text->starts_with(expected)) return false;
  text->remove_prefix(expected.size());
  return true;
}

enum class ViaTransport { udp, tcp, tls, sctp };
struct ViaTransportName {
  const char* prefix;  // the first three letters decide
  ViaTransport transport;
};
// The prefixes differ, so at most one entry matches and the order does not matter. Letters past
// the third are not checked: TLS-SCTP is taken as tls.
constexpr ViaTransportName kViaTransports[] = {{"UDP", ViaTransport::udp},
                                               {"TCP", ViaTransport::tcp},
                                               {"TLS", ViaTransport::tls},
                                               {"SCT", ViaTransport::sctp}};

// The sent-by of a Via value: the text after the sent-protocol and its blanks.
std::string_view sent_by_of(const char* value, size_t protocol_length) {
  return skip_blanks(std::string_view(value + protocol_length));
}

}  // namespace

// Returns how many characters the sent-protocol takes, leading blanks included, or 0 when it is
// refused, as null text is. The transport is initialised before any check, so a refusal clears it
// too.
size_t parseViaProtocol(const char* text, SipTransport* transport) {
  initSipTransport(transport);
  const std::string_view whole = view_of(text);
  std::string_view rest = skip_blanks(whole);
  bool sips = false;
  // SIPS is tried first because it also begins with SIP; the other order would leave its S before
  // the slash and refuse it.
  if (starts_with_nocase(rest, "SIPS")) {
    sips = true;
    rest.remove_prefix(4);
  } else if (starts_with_nocase(rest, "SIP")) {
    rest.remove_prefix(3);
  } else {
    return 0;
  }
  // take skips blanks before each piece, so "SIP / 2.0 / UDP" passes too, while 2.01 fails at the
  // second slash.
  if (!take(&rest, "/") || !take(&rest, "2.0") || !take(&rest, "/")) return 0;
  rest = skip_blanks(rest);
  size_t token = 0;
  while (token < rest.size() && !is_white(rest[token]) && rest[token] != ',' &&
         rest[token] != ';')
    ++token;
  if (token < 3) return 0;
  const ViaTransportName* found = nullptr;
  for (const ViaTransportName& name : kViaTransports)
    if (starts_with_nocase(rest, name.prefix)) found = &name;
  if (found == nullptr) return 0;
  switch (found->transport) {
    case ViaTransport::udp: transport->setUdp(); break;
    case ViaTransport::tcp: transport->setTcp(sips); break;
    case ViaTransport::tls:
      // TLS passes true even under a plain SIP scheme; TCP and SCTP pass whether the scheme was
      // SIPS.
      transport->setTcp(true);
      transport->useTls = true;
      break;
    case ViaTransport::sctp: transport->setSctp(sips); break;
  }
  if (sips) transport->sipsScheme = true;
  // For " SIP/2.0/UDP host" (17 characters) rest holds 8 and token is 3, so the result is 17 - 8 +
  // 3 = 12, the offset just past UDP.
  return whole.size() - rest.size() + token;
}

bool parseVia(const char* value, SipUri* via, SipTransport* transport) {
  SipTransport protocol;
  const size_t protocol_length = parseViaProtocol(value, &protocol);
  if (protocol_length == 0) return refuse_via("Invalid Via protocol");
  std::string_view sent_by = sent_by_of(value, protocol_length);
  sent_by = trim_white(sent_by.substr(0, sent_by.find(',')));
  if (sent_by.size() > sip_uri_text_limit) return refuse_via("Via URI too long");
  if (sent_by.empty()) return refuse_via("Via without sent-by");

  // The refusals above leave via and transport untouched. From here they are written, so a false
  // for a bad sent-by leaves them changed.
  initSipUri(via, defaultSipPort(protocol));
  via->transport = protocol;
  if (transport != nullptr) *transport = protocol;
  copy_view(via->text, sizeof via->text, sent_by);

  SipUriParts parts;
  if (!splitSipUri(via->text, &parts) || parts.host[0] == '\0')
    return refuse_via("Invalid Via sent-by");
  // A maddr parameter names where responses really go.
  bool port_from_maddr = false;
  const SipUriParameter* maddr = findUriParameter(parts, "maddr");
  SipUriParts maddr_parts;
  if (maddr != nullptr && maddr->hasValue && splitSipUri(maddr->value, &maddr_parts)) {
    copy_string_bounded(via->host, sizeof via->host, maddr_parts.host);
    copy_string_bounded(via->user, sizeof via->user, maddr_parts.user);
    if (maddr_parts.hasPort) via->port = maddr_parts.port, port_from_maddr = true;
  }
  if (via->host[0] == '\0') copy_string_bounded(via->host, sizeof via->host, parts.host);
  if (via->user[0] == '\0') copy_string_bounded(via->user, sizeof via->user, parts.user);
  // A port in maddr wins, then one in the sent-by; with neither, the port stays as initSipUri left
  // it.
  if (!port_from_maddr && parts.hasPort) via->port = parts.port;
  cutUriParameters(via->text);
  trimBlanks(via->text);
  return true;
}

// Returns 0 for any value without a dotted IPv4 host, which a caller cannot tell from the address
// 0.0.0.0.
uint32_t viaNumericHost(const char* value) {
  SipTransport protocol;
  const size_t protocol_length = parseViaProtocol(value, &protocol);
  if (protocol_length == 0) return 0;
  const std::string_view sent_by = sent_by_of(value, protocol_length);
  const std::string_view host = sent_by.substr(0, sent_by.find_first_of(":;, \t\r\n"));
  if (host.empty() || host.size() > 15) return 0;
  uint32_t address = 0;
  return parseDottedIpv4(host, &address) ? address : 0;
}
