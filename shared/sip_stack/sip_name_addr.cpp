// sip_utils: name-addr values (display name and URI), host and user, and the
// name-addr writer.
#include <cstring>

#include "shared/misc/log_output.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_log.h"
#include "shared/sip_stack/sip_utils.h"
#include "shared/sip_stack/sip_utils_internal.h"

using namespace sip_utils_internal;

namespace {

// Counts and logs one refusal; the constant false lets a caller return the result directly.
bool refuse(int32_t level, const char* reason) {
  ++sip_reject_counters().name_addr_refused;
  log_output_print_typed(sip_log_category(), level, "%s", reason);
  return false;
}

}  // namespace

// Takes the URI, the display name or both from a header value; a size of 0 skips that part and its
// checks. For "Desk" <sip:d@h>;tag=1, with the quotes in the value, open is 7 and close is 15, so
// the URI is the 7 characters sip:d@h and the name is Desk.
bool extractNameAddr(const char* value, char* display, size_t displaySize, char* uri,
                     size_t uriSize) {
  const std::string_view text = view_of(value);
  log_output_print_typed(sip_log_category(), log_level_trace, "Extracting URI from \"%s\"", text);
  const size_t close = text.find('>');
  // The "<" that opens the URI is the last one before the first ">" (a display
  // name may hold a "<" of its own).
  const size_t open = text.rfind('<', close == std::string_view::npos ? std::string_view::npos
                                                                      : close);
  // A "<" without any ">" still counts as open, so that the URI branch can refuse it as malformed.
  const bool has_open = open != std::string_view::npos && (close == std::string_view::npos || open < close);
  if (uriSize > 0) {
    std::string_view uri_text = text;
    if (has_open) {
      if (close == std::string_view::npos)
        return refuse(log_level_trace, "Malformed URI in header field");
      // Both brackets are left out, and so is whatever follows ">", such as header parameters.
      // Without brackets the whole value is taken as the URI.
      uri_text = text.substr(open + 1, close - open - 1);
    } else if (close != std::string_view::npos) {
      return refuse(log_level_trace, "Malformed URI in header field");
    }
    if (uri_text.empty()) return refuse(log_level_warning, "Zero-length URI in header field");
    if (!copy_view(uri, uriSize, uri_text))
      return refuse(log_level_warning, "URI too long in header field");
  }
  // A value without brackets has no display name, and display is then not written. A name that is
  // too long is only logged, because the URI is still usable.
  if (displaySize > 0 && has_open && close != std::string_view::npos) {
    std::string_view name = trim_white(text.substr(0, open));
    // At least two characters are needed, or a lone quote would count as both the opening and the
    // closing one and size() - 2 would wrap.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
      name = name.substr(1, name.size() - 2);
    if (!copy_view(display, displaySize, name))
      log_output_print_typed(sip_log_category(), log_level_trace,
                             "Unable to extract display name from URI - too long");
  }
  return true;
}

// Splits a URI text into user and host. The host is required, while a missing, empty or over-long
// user still returns true. A port stays with the host: sip:u@h:5060 gives user u and host h:5060.
bool extractHostAndUser(const char* text, char* user, size_t userSize, char* host,
                        size_t hostSize) {
  std::string_view rest = view_of(text);
  if (starts_with_nocase(rest, "sip:"))
    rest.remove_prefix(4);
  else if (starts_with_nocase(rest, "sips:"))
    rest.remove_prefix(5);
  // The last "@" separates the parts, so a@b@h gives user a@b and host h.
  const size_t at = rest.rfind('@');
  const std::string_view host_text = at == std::string_view::npos ? rest : rest.substr(at + 1);
  if (host_text.empty()) return refuse(log_level_warning, "Zero-length address in header field");
  if (!copy_view(host, hostSize, host_text))
    return refuse(log_level_warning, "address too long in header field");
  if (at != std::string_view::npos) {
    const std::string_view user_text = rest.substr(0, at);
    if (user_text.empty())
      log_output_print_typed(sip_log_category(), log_level_trace,
                             "Zero-length username in header field");
    else if (!copy_view(user, userSize, user_text))
      log_output_print_typed(sip_log_category(), log_level_trace,
                             "username too long in header field");
  }
  return true;
}

bool stripName(char* nameAddr, char* user, size_t userSize) {
  log_output_print_typed(sip_log_category(), log_level_error,
                         "In sip_utils stripName! This leaks memory!");
  if (nameAddr == nullptr) return false;
  char* at = std::strrchr(nameAddr, '@');
  if (at == nullptr) return false;
  const std::string_view before(nameAddr, static_cast<size_t>(at - nameAddr));
  if (before.size() < 4) copy_view(user, userSize, before);
  // The ranges may overlap, which memmove allows; the extra byte brings the terminator along. The
  // text ab@host becomes host in place.
  std::memmove(nameAddr, at + 1, std::strlen(at + 1) + 1);
  return true;
}

// Writes the form extractNameAddr reads, for example <sip:d@h:5061>. An empty display name, an
// empty user and port 0 are left out together with their punctuation.
void writeNameAddr(TextBuffer* buffer, const SipUri& uri, const char* display, SipLineEnd end) {
  if (display != nullptr && display[0] != '\0') text_buffer_print_typed(buffer, "\"%s\" ", display);
  text_buffer_puts(buffer, "<sip:");
  if (uri.user[0] != '\0') text_buffer_print_typed(buffer, "%s@", uri.user);
  text_buffer_puts(buffer, uri.host);
  if (uri.port != 0) text_buffer_print_typed(buffer, ":%u", uri.port);
  text_buffer_puts(buffer, ">");
  if (end == SipLineEnd::crlf) text_buffer_puts(buffer, "\r\n");
}
