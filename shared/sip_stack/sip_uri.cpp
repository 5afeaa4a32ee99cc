// sip_utils: splitting and parsing SIP URIs, and in-place URI text edits.
#include <cstring>

#include "shared/misc/log_output.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_log.h"
#include "shared/sip_stack/sip_utils.h"
#include "shared/sip_stack/sip_utils_internal.h"

using namespace sip_utils_internal;

namespace {

// For faults that make the caller give up the whole URI; drop_parameter has its own counter
// because there only one parameter is lost and splitting goes on.
void refuse_uri(const char* reason) {
  ++sip_reject_counters().uri_refused;
  log_output_print_typed(sip_log_category(), log_level_warning, "%s", reason);
}

void drop_parameter(const char* reason) {
  ++sip_reject_counters().parameter_dropped;
  log_output_print_typed(sip_log_category(), log_level_warning, "%s", reason);
}

// The scheme prefixes that splitting skips, compared case-sensitively.
std::string_view skip_exact_scheme(std::string_view text) {
  // The order of the two tests does not matter: "sips:" has an "s" where "sip:" has its colon.
  if (text.starts_with("sip:")) return text.substr(4);
  if (text.starts_with("sips:")) return text.substr(5);
  return text;
}

// Walks the text after the first ";". For "lr;ttl=5" the first pass takes "lr" and leaves "ttl=5";
// the second finds no ";" and takes the remainder as the last piece. The remainder is advanced
// before the piece is judged, so a rejected piece cannot stall the loop.
void split_parameters(std::string_view text, SipUriParts* parts) {
  for (bool more = true; more;) {
    const size_t end = text.find(';');
    more = end != std::string_view::npos;
    const std::string_view piece = text.substr(0, end);
    if (more) text.remove_prefix(end + 1);
    SipUriParameter parameter;
    if (!uriParameter(piece, &parameter)) continue;  // logged and counted there
    if (parts->parameterCount == sip_uri_parameter_limit) {
      // Past the eighth the rest are ignored; counted so tests can see it.
      ++sip_reject_counters().parameter_dropped;
      continue;
    }
    parts->parameters[parts->parameterCount++] = parameter;
  }
}

}  // namespace

void initSipUri(SipUri* uri, uint32_t defaultPort) {
  *uri = SipUri{};
  // parseSipUri overwrites this only when the URI writes a port other than 0, so the default has
  // to be in place before parsing.
  uri->port = defaultPort;
}

bool uriHostPort(std::string_view text, char* host, size_t hostSize, uint32_t* port) {
  // A Via may put blanks between its sent-by and its parameters.
  text = trim_white(text);
  // An IPv6 reference keeps its colons inside the brackets.
  size_t host_end = text.find(':');
  // For "[::1]:5061" the bracket is at 4, so the host ends at 5, where the port's colon stands.
  // Without a closing bracket, or with something other than ":" after it, the whole text is taken
  // as the host and the port stays 0.
  if (text.starts_with('[')) {
    const size_t bracket = text.find(']');
    host_end = bracket == std::string_view::npos ? text.size() : bracket + 1;
    if (host_end < text.size() && text[host_end] != ':') host_end = text.size();
  }
  const std::string_view host_text = text.substr(0, host_end);
  uint32_t port_value = 0;
  if (host_end < text.size() && !parse_port(text.substr(host_end + 1), &port_value)) {
    refuse_uri("Invalid port in URI");
    return false;
  }
  // Both outputs are written only after the port and host checks have passed, which keeps them
  // untouched on failure. The >= leaves room for the NUL.
  if (host_text.size() >= hostSize || host == nullptr) {
    refuse_uri("URI host too long");
    return false;
  }
  copy_view(host, hostSize, host_text);
  *port = port_value;
  return true;
}

bool uriUserPassword(std::string_view text, char* user, size_t userSize, char* password,
                     size_t passwordSize) {
  // The first colon divides, so "bob:a:b" gives user "bob" and password "a:b". Both lengths are
  // checked before either copy, so a password that is too long does not leave a new user behind.
  const size_t colon = text.find(':');
  const std::string_view user_text = text.substr(0, colon);
  const std::string_view password_text =
      colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (user == nullptr || user_text.size() >= userSize) {
    refuse_uri("URI user too long");
    return false;
  }
  if (password == nullptr || password_text.size() >= passwordSize) {
    refuse_uri("URI password too long");
    return false;
  }
  copy_view(user, userSize, user_text);
  copy_view(password, passwordSize, password_text);
  return true;
}

bool uriParameter(std::string_view text, SipUriParameter* parameter) {
  // Via parameters may have blanks around ";" and "=".
  text = trim_white(text);
  // Only the first "=" divides; later ones belong to the value. With none, the whole piece is the
  // label and the value is empty.
  const size_t equals = text.find('=');
  const std::string_view label = trim_white(text.substr(0, equals));
  if (label.size() >= sip_uri_label_bytes) {
    drop_parameter("Parameter label too long");
    return false;
  }
  const std::string_view value =
      equals == std::string_view::npos ? std::string_view() : trim_white(text.substr(equals + 1));
  if (value.size() >= sip_uri_value_bytes) {
    drop_parameter("Parameter value too long");
    return false;
  }
  copy_view(parameter->label, sizeof parameter->label, label);
  copy_view(parameter->value, sizeof parameter->value, value);
  // Tells "lr" from "lr=", which both store an empty value.
  parameter->hasValue = equals != std::string_view::npos;
  return true;
}

const SipUriParameter* findUriParameter(const SipUriParts& parts, const char* label) {
  for (uint32_t i = 0; i < parts.parameterCount && i < sip_uri_parameter_limit; ++i)
    if (equal_nocase(parts.parameters[i].label, view_of(label))) return &parts.parameters[i];
  return nullptr;
}

// Works from the outside in: scheme, URI headers, parameters, then the address, which is split at
// "@" before its host and port are read. The parts are zeroed first, so whatever the text lacks
// reads as empty or 0.
bool splitSipUri(const char* text, SipUriParts* parts) {
  std::memset(parts, 0, sizeof *parts);
  std::string_view rest = skip_exact_scheme(view_of(text));
  if (rest.starts_with(';')) return true;
  if (rest.size() > sip_uri_text_limit) {
    refuse_uri("URI too long");
    return false;
  }
  // Done before looking for ";" so that a semicolon among the URI headers is not taken for the
  // start of a parameter.
  rest = rest.substr(0, rest.find('?'));  // URI headers are not kept
  const size_t semicolon = rest.find(';');
  const std::string_view address = rest.substr(0, semicolon);
  if (semicolon != std::string_view::npos) split_parameters(rest.substr(semicolon + 1), parts);

  // The last "@" divides, so any earlier one stays in the user or password.
  const size_t at = address.rfind('@');
  std::string_view host_part = address;
  bool fits = true;
  if (at != std::string_view::npos) {
    fits = uriUserPassword(address.substr(0, at), parts->user, sizeof parts->user,
                           parts->password, sizeof parts->password);
    host_part = address.substr(at + 1);
  }
  fits = fits && uriHostPort(host_part, parts->host, sizeof parts->host, &parts->port);
  if (!fits) {
    // Parameters were stored before the address was checked, so they must be cleared again to
    // leave every part empty on failure.
    std::memset(parts, 0, sizeof *parts);
    return false;
  }
  // "host:0" counts as having no port, which makes parseSipUri keep the caller's default.
  parts->hasPort = parts->port != 0;
  return true;
}

// Stores the text without its scheme, splits that stored copy and then settles the transport. The
// address, and the port when none is written, keep what the caller put there, so run initSipUri on
// the target first.
bool parseSipUri(const char* text, SipUri* uri, const SipTransport& defaultTransport,
                 SipMaddr maddr) {
  std::string_view rest = view_of(text);
  while (!rest.empty() && is_white(rest.front())) rest.remove_prefix(1);
  bool sips = defaultTransport.secure;
  if (rest.size() > 3) {
    // Matches in any letter case, unlike splitSipUri, so "SIP:" has to be removed here before the
    // text is split.
    if (starts_with_nocase(rest, "sip:")) {
      uri->transport.sipsScheme = false;
      rest.remove_prefix(4);
    } else if (starts_with_nocase(rest, "sips:")) {
      sips = true;
      uri->transport.sipsScheme = true;
      rest.remove_prefix(5);
    }
  }
  // The text field holds 256 characters; a longer URI is refused, not cut.
  if (!copy_view(uri->text, sizeof uri->text, rest)) {
    refuse_uri("URI too long");
    return false;
  }
  SipUriParts parts;
  if (!splitSipUri(uri->text, &parts)) return false;
  copy_string_bounded(uri->host, sizeof uri->host, parts.host);
  if (parts.hasPort) uri->port = parts.port;
  copy_string_bounded(uri->user, sizeof uri->user, parts.user);

  const SipUriParameter* transport = findUriParameter(parts, "transport");
  // A tunnelled default wins over any "transport" parameter, because the tunnel is how the message
  // really travels.
  if (transport == nullptr || defaultTransport.isTunnel()) {
    uri->transport = defaultTransport;
  } else if (equal_nocase(transport->value, "udp")) {
    uri->transport.setUdp();
  } else if (equal_nocase(transport->value, "tcp")) {
    // For "sips:bob@host;transport=tcp" this gives secure TCP with useTls clear, so transportName
    // says TCP while schemeName still says SIPS.
    uri->transport.setTcp(sips);
    uri->transport.useTls = false;
  } else if (equal_nocase(transport->value, "tls")) {
    uri->transport.setTcp(true);
    uri->transport.useTls = true;
  } else {
    uri->transport = defaultTransport;
  }

  const SipUriParameter* maddr_parameter =
      maddr == SipMaddr::honour ? findUriParameter(parts, "maddr") : nullptr;
  uint32_t address = 0;
  // A "maddr" that is a host name or is malformed leaves the address alone and does not fail the
  // parse.
  if (maddr_parameter != nullptr && parseDottedIpv4(maddr_parameter->value, &address))
    uri->address = address;
  return true;
}

bool stripScheme(char* text) {
  if (text == nullptr) return false;
  const std::string_view whole(text);
  const std::string_view rest = skip_exact_scheme(whole);
  if (rest.size() == whole.size()) return false;
  // Source and destination overlap, hence memmove; the extra byte carries the NUL along.
  std::memmove(text, rest.data(), rest.size() + 1);
  return true;
}

// Edits the text only after the value has been recognised. In "host;transport=tcp;lr" the cut runs
// from the ";" before the name to the one after the value, leaving "host;lr".
bool stripTransportParameter(char* uriText, SipTransport* transport) {
  if (uriText == nullptr) return false;
  char* found = std::strstr(uriText, "transport=");
  if (found == nullptr) return false;
  char* value = found + std::strlen("transport=");
  // Three characters, in exactly these two spellings each.
  if (std::strncmp(value, "udp", 3) == 0 || std::strncmp(value, "UDP", 3) == 0) {
    transport->setUdp();
  } else if (std::strncmp(value, "tcp", 3) == 0 || std::strncmp(value, "TCP", 3) == 0) {
    // Leaves the secure flag as the caller had it, whereas "udp" clears it and "tls" sets it.
    transport->setTcp();
  } else if (std::strncmp(value, "tls", 3) == 0 || std::strncmp(value, "TLS", 3) == 0) {
    transport->setTcp(true);
    transport->useTls = true;
  } else {
    return false;
  }
  char* start = found > uriText && found[-1] == ';' ? found - 1 : found;
  const char* end = value + std::strcspn(value, ";?");
  std::memmove(start, end, std::strlen(end) + 1);
  return true;
}

void cutUriParameters(char* text) {
  if (text == nullptr) return;
  char* at = std::strrchr(text, '@');
  // Searching from the "@" keeps semicolons in the user part: "a;b@host;lr" becomes "a;b@host".
  char* semicolon = std::strchr(at != nullptr ? at : text, ';');
  if (semicolon != nullptr) *semicolon = '\0';
}

// Cuts at the last colon, so "host:5060" becomes "host" with port 5060. Text and port change only
// once the number has parsed and is not 0.
bool splitPort(char* text, uint32_t* port) {
  if (text == nullptr) return false;
  char* colon = std::strrchr(text, ':');
  if (colon == nullptr || colon[1] == '\0') return false;
  uint32_t value = 0;
  if (!parse_port(colon + 1, &value) || value == 0) return false;
  *colon = '\0';
  *port = value;
  return true;
}
