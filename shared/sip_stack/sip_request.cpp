// shared/sip_stack/sip_request.cpp: see sip_request.h.
#include "shared/sip_stack/sip_request.h"

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "platform/clock.h"
#include "shared/sip_stack/sip_auth_state.h"
#include "shared/sip_stack/sip_registration.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_utils_internal.h"

using namespace sip_utils_internal;

namespace {

// The markers a far end of that family puts in its Via.
constexpr std::string_view kMsViaMarkers[] = {"ms-internal-info", "ms-received-port",
                                              "ms-received-cid"};

// Looks for the markers anywhere in the Via value, with exact case. One is enough.
bool hasMsViaMarker(std::string_view via) {
  for (std::string_view marker : kMsViaMarkers)
    if (via.find(marker) != std::string_view::npos) return true;
  return false;
}

// The value of a "name=" parameter found anywhere in `text` (case-sensitive),
// up to the next ";", ",", blank or line end. False when absent, empty or when
// it and its NUL do not fit `size`: a cut tag or branch would name another
// dialog or transaction, so it is refused rather than cut.
bool takeParameter(std::string_view text, std::string_view name, char* output, size_t size) {
  // `name` includes its "=". For "<sip:200@pbx>;tag=77;epid=x", the name "tag=" gives "77". The
  // first occurrence counts.
  const size_t at = text.find(name);
  if (at == std::string_view::npos) return false;
  std::string_view value = text.substr(at + name.size());
  // With no terminator the search gives npos, and the value then runs to the end of the text.
  value = value.substr(0, value.find_first_of(";, \t\r\n"));
  if (value.empty()) return false;
  return copy_view(output, size, value);
}

// Joins pieces into `output`; false, with the output untouched, when they and
// the NUL do not fit.
bool joinPieces(char* output, size_t size, std::initializer_list<std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  // Equality is refused too, because the NUL needs a byte: pieces of 7 characters in total fit a
  // buffer of 8 but not one of 7. Measuring before copying is what leaves the output untouched on
  // failure.
  if (total >= size) return false;
  size_t length = 0;
  for (std::string_view piece : pieces) {
    // The pieces are copied straight into place, so none of them may overlap `output`.
    std::memcpy(output + length, piece.data(), piece.size());
    length += piece.size();
  }
  output[length] = '\0';
  return true;
}

// Tells a value that is no number apart from one that does not fit 32 bits. The callers here
// accept `fits` alone.
enum class Decimal { none, fits, too_large };

// A value that is a decimal number, optionally followed by parameters
// (";refresher=uac"); blanks around the number are allowed.
Decimal readLeadingDecimal(std::string_view text, uint32_t* value) {
  // "1800;refresher=uac" is read as 1800 and " 90 " as 90. A value that starts with ";" leaves
  // nothing and gives `none`.
  text = trim_white(text.substr(0, text.find(';')));
  if (text.empty()) return Decimal::none;
  // 64 bits with a check after each digit: the sum is at most 4294967295 before a digit is added,
  // so it can't wrap however long the text is. `value` is written only on `fits`.
  uint64_t total = 0;
  for (char c : text) {
    if (!is_digit(c)) return Decimal::none;
    total = total * 10 + static_cast<uint64_t>(c - '0');
    if (total > UINT32_MAX) return Decimal::too_large;
  }
  *value = static_cast<uint32_t>(total);
  return Decimal::fits;
}

// The state of one parse beside the record: which headers were seen, and the
// transport the Contact is read against.
struct RequestParse {
  SipRequest* request;
  // May be null; the INFO reader replaces a null body with an empty string.
  const char* body;
  uint32_t bodyLength;
  const SipTransport* transport;
  AuthState* authentication;
  // Equal to `transport` unless the request belongs to a registration, whose own transport and
  // user port then govern how the Contact is read.
  const SipTransport* contactTransport;
  uint32_t contactPort;
  bool seenVia = false;
  bool seenCSeq = false;
  bool seenFrom = false;
  bool seenTo = false;
  bool seenCallId = false;
  bool seenContact = false;
  bool seenReferTo = false;
  // Kept apart from the two flags below, so that a request without an Allow header is not taken as
  // one that denies INFO and UPDATE.
  bool seenAllow = false;
  bool allowsInfo = false;
  bool allowsUpdate = false;

  // Does not stop the parse, and a later refusal replaces an earlier one. A reader that must have
  // the last word returns `end_parse` as well.
  void refuse(SipReason reason) { request->reason = reason; }
  // A header that may stand only once: a second one refuses the request with
  // `reason` (and is still read).
  void takeOnce(bool* seen, SipReason reason) {
    // A well-formed second header does not clear the refusal, although its values may overwrite
    // those of the first.
    if (*seen) refuse(reason);
    *seen = true;
  }
};

// `end_parse` makes parseRequest return at once, so the required-header check and the final steps
// do not run and the reason just set stays.
enum class Step { carry_on, end_parse };

// --- First pass ---

// One Via value: the first gives the Via record; every one may give the
// branch, the received contact and the numeric host.
Step readVia(RequestParse& parse, const char* value) {
  SipRequest& request = *parse.request;
  const std::string_view text = value;
  if (!parse.seenVia) {
    parse.seenVia = true;
    // Without a readable first Via the request's return path is unknown, so nothing further is
    // read.
    if (!parseVia(value, &request.via, nullptr)) {
      parse.refuse(SIP_REASON_INVALID_VIA);
      return Step::end_parse;
    }
    // A tunnelled message names the far end's own transport in its Via; the
    // answer goes back the way the request came.
    if (parse.transport->isTunnel()) request.via.transport = *parse.transport;
    if (hasMsViaMarker(text)) request.msPeer = 1;
  }
  // Vias arrive from the top down, so the branch is that of the uppermost Via that has a usable
  // one; later ones do not replace it.
  if (request.branch[0] == '\0')
    (void)takeParameter(text, "branch=", request.branch, sizeof request.branch);

  char port_text[16];
  char cid[sip_uri_text_bytes];
  uint32_t port = 0;
  SipUri via;
  // The tests stop at the first that fails, so a contact is made only from a marked Via with both
  // a port from 1 to 65535 and a cid, and with a host that parses.
  if (hasMsViaMarker(text) &&
      takeParameter(text, "ms-received-port=", port_text, sizeof port_text) &&
      readLeadingDecimal(port_text, &port) == Decimal::fits && port > 0 && port <= 65535 &&
      takeParameter(text, "ms-received-cid=", cid, sizeof cid) && parseVia(value, &via, nullptr)) {
    char digits[8];
    // At most 5 digits for 65535. std::to_chars writes no NUL, hence the view built from the
    // returned end pointer.
    const auto written = std::to_chars(digits, digits + sizeof digits, port);
    // Gives "host:port;transport=udp;ms-received-cid=cid>", with the closing bracket but no
    // opening. The "<sip:user@" in front needs the From user, which is read in the second pass, so
    // parseRequest completes it afterwards.
    if (!joinPieces(request.receivedContact, sizeof request.receivedContact,
                    {via.host, ":", std::string_view(digits, written.ptr - digits),
                     ";transport=udp;ms-received-cid=", cid, ">"}))
      sipLog(log_level_warning, "Received contact too long");
  }
  request.viaNumericHost = viaNumericHost(value);
  return Step::carry_on;
}

// --- Second pass: one reader per header ---

// A name-addr value (From, Contact): its display name and its URI, read against
// `transport` from a URI that starts at `defaultPort`; false when either part
// is malformed.
bool readNameAddr(const char* value, char* displayName, size_t displayNameBytes, SipUri* uri,
                  uint32_t defaultPort, const SipTransport& transport, SipMaddr maddr) {
  char uriText[sip_uri_text_bytes];
  // Set to defaults first, so a value that fails to parse still leaves an initialised URI.
  initSipUri(uri, defaultPort);
  return extractNameAddr(value, displayName, displayNameBytes, uriText, sizeof uriText) &&
         parseSipUri(uriText, uri, transport, maddr);
}

Step readCSeq(RequestParse& parse, const char* value) {
  SipRequest& request = *parse.request;
  // Counted before parsing, so a malformed CSeq is marked as seen as well.
  parse.takeOnce(&parse.seenCSeq, SIP_REASON_INVALID_CSEQ);
  // 15 characters: the longest method the stack knows has 9.
  if (!parseCSeq(value, &request.cseqNumber, request.cseqMethod, sizeof request.cseqMethod - 1)) {
    sipLog(log_level_error, "Invalid CSeq field");
    parse.refuse(SIP_REASON_INVALID_CSEQ);
    return Step::end_parse;
  }
  return Step::carry_on;
}

Step readFrom(RequestParse& parse, const char* value) {
  SipRequest& request = *parse.request;
  // A malformed From refuses the request, but reading goes on, so the tag and epid are still
  // collected from it.
  parse.takeOnce(&parse.seenFrom, SIP_REASON_INVALID_FROM);
  if (!readNameAddr(value, request.fromDisplayName, sizeof request.fromDisplayName,
                    &request.fromUri, defaultSipPort(*parse.transport), *parse.transport,
                    SipMaddr::ignore))
    parse.refuse(SIP_REASON_INVALID_FROM);
  // A missing, empty or oversized tag is only logged here. `remoteTag` then stays empty, and
  // checkRequiredHeaders refuses the request for it after the second pass.
  if (takeParameter(value, "tag=", request.remoteTag, sizeof request.remoteTag))
    sipLog(log_level_trace, "Received remote tag");
  else
    sipLog(log_level_warning, "Failed to find tag in \"From:\" header field");
  if (takeParameter(value, "epid=", request.remoteEpid, sizeof request.remoteEpid))
    sipLog(log_level_trace, "Received remote epid");
  return Step::carry_on;
}

Step readTo(RequestParse& parse, const char* value) {
  SipRequest& request = *parse.request;
  parse.takeOnce(&parse.seenTo, SIP_REASON_INVALID_TO);
  if (takeParameter(value, "epid=", request.localEpid, sizeof request.localEpid))
    sipLog(log_level_trace, "Received local epid");
  char uri[sip_uri_text_bytes];
  initSipUri(&request.toUri, defaultSipPort(*parse.transport));
  // The URI is parsed only if it could be extracted. The epid has been taken by then, so a
  // malformed To still yields it.
  if (!extractNameAddr(value, request.toDisplayName, sizeof request.toDisplayName, uri,
                       sizeof uri)) {
    parse.refuse(SIP_REASON_INVALID_TO);
    return Step::carry_on;
  }
  (void)stripScheme(uri);
  if (!parseSipUri(uri, &request.toUri, *parse.transport, SipMaddr::ignore))
    parse.refuse(SIP_REASON_INVALID_TO);
  return Step::carry_on;
}

Step readCallId(RequestParse& parse, const char* value) {
  SipRequest& request = *parse.request;
  parse.takeOnce(&parse.seenCallId, SIP_REASON_INVALID_CALL_ID);
  // A cut Call-ID would name another dialog.
  if (!copy_view(request.callId, sizeof request.callId, trim_white(value))) {
    sipLog(log_level_warning, "Call-ID too long");
    // Left empty instead of partly filled. The header still counts as seen, so the required-header
    // check does not report it as missing and this reason remains.
    request.callId[0] = '\0';
    parse.refuse(SIP_REASON_INVALID_CALL_ID);
  }
  return Step::carry_on;
}

Step readContact(RequestParse& parse, const char* value) {
  SipRequest& request = *parse.request;
  parse.takeOnce(&parse.seenContact, SIP_REASON_INVALID_CONTACT);
  // Unlike From and To, the Contact honours maddr, and it is read against the contact transport
  // and port of the parse.
  if (!readNameAddr(value, request.contactDisplayName, sizeof request.contactDisplayName,
                    &request.contactUri, parse.contactPort, *parse.contactTransport,
                    SipMaddr::honour))
    parse.refuse(SIP_REASON_INVALID_CONTACT);
  return Step::carry_on;
}

// The media type without its parameters and surrounding blanks.
std::string_view mediaType(const char* value) {
  // "application/sdp; level=1" gives "application/sdp".
  std::string_view text = value;
  return trim_white(text.substr(0, text.find(';')));
}

Step readContentType(RequestParse& parse, const char* value) {
  SipRequest& request = *parse.request;
  // Depends on the method from the request line, which parseRequest has read before any
  // second-pass header.
  switch (request.method) {
    case SIP_METHOD_INFO: {
      // For INFO the content type decides how the body is understood, so the body is read right
      // here and its own reason is passed on.
      const SipReason reason = sip_info_body_read(
          value, std::string_view(parse.body != nullptr ? parse.body : "", parse.bodyLength),
          &request.info);
      if (reason != SIP_REASON_OK) parse.refuse(reason);
      break;
    }
    case SIP_METHOD_UPDATE:
    case SIP_METHOD_INVITE:
    case SIP_METHOD_ACK:
      // A blank Content-Type neither announces SDP nor refuses the request.
      if (isBlankList(value)) break;
      if (equal_nocase(mediaType(value), "application/sdp"))
        request.hasSdp = 1;
      else
        parse.refuse(SIP_REASON_UNSUPPORTED_MEDIA_TYPE);
      break;
    default:
      break;
  }
  return Step::carry_on;
}

Step readRecordRoute(RequestParse& parse, const char* value) {
  SipRequest& request = *parse.request;
  const std::string_view text = value;
  const size_t held = std::strlen(request.recordRoute);
  // Only the first Record-Route is parsed into `recordRouteUri`. Later ones are kept as text and
  // are not checked for form.
  if (held == 0) {
    char uri[sip_uri_text_bytes];
    if (!copy_view(request.recordRoute, sizeof request.recordRoute, text)) {
      sipLog(log_level_warning, "Single record route too long");
      parse.refuse(SIP_REASON_ROUTE_ERROR);
      return Step::end_parse;
    }
    if (!extractNameAddr(value, nullptr, 0, uri, sizeof uri) ||
        !parseSipUri(uri, &request.recordRouteUri, *parse.transport, SipMaddr::ignore)) {
      parse.refuse(SIP_REASON_ROUTE_ERROR);
      return Step::end_parse;
    }
    return Step::carry_on;
  }
  // Appends in arrival order: "<sip:a;lr>" followed by "<sip:b;lr>" gives "<sip:a;lr>,<sip:b;lr>".
  // When one does not fit, the list held so far stays intact and the request is refused, since a
  // route set with a gap would lead elsewhere.
  if (!joinPieces(request.recordRoute + held, sizeof request.recordRoute - held, {",", text})) {
    sipLog(log_level_warning, "Record route info too long");
    parse.refuse(SIP_REASON_ROUTE_ERROR);
    return Step::end_parse;
  }
  return Step::carry_on;
}

Step readExpires(RequestParse& parse, const char* value) {
  bool isDelta = false;
  const int64_t expires = parseSipDate(value, &isDelta);
  const int64_t now = platform_clock_utc_ms() / 1000;
  // A delta of 0 has expired, while 3600 passes. A date has expired when it lies before now, both
  // in seconds. A date result of 0 is kept out of this test and reported as an invalid Expires
  // below.
  if (isDelta ? expires == 0 : expires != 0 && expires < now) {
    sipLog(log_level_trace, "Request has expired");
    parse.refuse(SIP_REASON_REQUEST_TIMEOUT);
  } else if (!isDelta && expires == 0) {
    parse.refuse(SIP_REASON_INVALID_EXPIRES);
  }
  return Step::carry_on;
}

Step readDate(RequestParse&, const char* value) {
  // Read for its log only; nothing depends on the far end's clock.
  (void)parseSipDate(value, nullptr);
  return Step::carry_on;
}

Step readContentEncoding(RequestParse& parse, const char* value) {
  // "identity" means the body is not encoded. It is compared with exact case, and a blank value is
  // accepted too.
  if (!isBlankList(value) && trim_white(value) != "identity")
    parse.refuse(SIP_REASON_UNSUPPORTED_ENCODING);
  return Step::carry_on;
}

Step readRequire(RequestParse& parse, const char* value) {
  std::string_view rest = value;
  // Walks the comma-separated list. "timer, 100rel" passes "timer" and is refused at "100rel";
  // empty elements between commas are skipped. The match is by prefix, so parameters after "timer"
  // do not matter.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view element = trim_white(rest.substr(0, comma));
    if (!element.empty() && !starts_with_nocase(element, "timer")) {
      parse.refuse(SIP_REASON_OPTION_NOT_IMPLEMENTED);
      break;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return Step::carry_on;
}

Step readAllow(RequestParse& parse, const char* value) {
  parse.seenAllow = true;
  // The flags are only set, never cleared, so several Allow headers add up. parseRequest turns
  // them into `noInfo` and `noUpdate` at the end.
  if (headerListContains(value, "INFO")) parse.allowsInfo = true;
  if (headerListContains(value, "UPDATE")) parse.allowsUpdate = true;
  return Step::carry_on;
}

Step readUserAgent(RequestParse& parse, const char* value) {
  SipRequest& request = *parse.request;
  // Only classified and logged: a cut text still names its product.
  copy_string_bounded(request.userAgent, sizeof request.userAgent, value);
  classifyPeerUserAgent(&request.peer, request.userAgent);
  // Tests the whole value, not the copy that may have been cut. A match turns the request into a
  // video fast update without any INFO body.
  if (sip_info_user_agent_requests_fast_update(value)) {
    request.info.kind = INFO_KIND_FAST_UPDATE;
    request.info.fastUpdateStream = INFO_STREAM_VIDEO;
  }
  return Step::carry_on;
}

Step readSupported(RequestParse& parse, const char* value) {
  SipRequest& request = *parse.request;
  // Each option found sets its flag and none is cleared, so the options may be spread over several
  // Supported headers.
  if (headerListContains(value, "timer")) request.supportsTimer = 1;
  if (headerListContains(value, "replaces")) request.supportsReplaces = 1;
  if (headerListContains(value, "100rel")) request.supports100rel = 1;
  return Step::carry_on;
}

// Below this a session refresh would come too often (RFC 4028's minimum).
constexpr uint32_t kMinimumSessionExpires = 90;

Step readSessionExpires(RequestParse& parse, const char* value) {
  SipRequest& request = *parse.request;
  uint32_t seconds = 0;
  if (readLeadingDecimal(value, &seconds) != Decimal::fits) {
    parse.refuse(SIP_REASON_INVALID_SESSION_EXPIRES);
    return Step::carry_on;
  }
  // Stored before the minimum is checked, so a value of 60 is refused as too small but remains
  // readable in the record. The refresher is read only when the interval is acceptable.
  request.sessionExpires = seconds;
  if (seconds >= kMinimumSessionExpires)
    request.refresher = parseRefresher(value, true);
  else
    parse.refuse(SIP_REASON_INTERVAL_TOO_SMALL);
  return Step::carry_on;
}

Step readMinSe(RequestParse& parse, const char* value) {
  // A malformed value refuses the request and leaves `minSe` as it was, since the number is
  // written only when it fits.
  if (readLeadingDecimal(value, &parse.request->minSe) != Decimal::fits)
    parse.refuse(SIP_REASON_INVALID_MIN_SE);
  return Step::carry_on;
}

Step readWarning(RequestParse&, const char* value) {
  sipLog(log_level_trace, "Remote warning: %s", value);
  return Step::carry_on;
}

Step readReferTo(RequestParse& parse, const char* value) {
  SipRequest& request = *parse.request;
  parse.takeOnce(&parse.seenReferTo, SIP_REASON_BAD_REQUEST);
  // The URI is kept as text and not parsed here. On failure it is emptied, so no partial target is
  // left behind.
  if (!extractNameAddr(value, nullptr, 0, request.referToUri, sizeof request.referToUri)) {
    request.referToUri[0] = '\0';
    parse.refuse(SIP_REASON_UNKNOWN_METHOD);
  }
  return Step::carry_on;
}

// The mere presence of one of these headers marks the far end, so the value is ignored. Three
// table entries share this reader.
Step readMsHeader(RequestParse& parse, const char*) {
  parse.request->msPeer = 1;
  return Step::carry_on;
}

Step readAuthenticationInfo(RequestParse& parse, const char* value) {
  // Without an authentication state the header is ignored and the request is not refused.
  if (parse.authentication != nullptr) parse.authentication->onAuthenticationInfo(value);
  return Step::carry_on;
}

struct HeaderReader {
  SipHeaderId header;
  Step (*read)(RequestParse& parse, const char* value);
};

// Maps each header to its reader for the second pass. Via is absent because the first pass handles
// it. A header with no entry here is skipped, not refused, so adding support for one means adding
// a reader and a line.
constexpr HeaderReader kHeaderReaders[] = {
    {SIP_HEADER_CSEQ, readCSeq},
    {SIP_HEADER_FROM, readFrom},
    {SIP_HEADER_TO, readTo},
    {SIP_HEADER_CALL_ID, readCallId},
    {SIP_HEADER_CONTACT, readContact},
    {SIP_HEADER_CONTENT_TYPE, readContentType},
    {SIP_HEADER_RECORD_ROUTE, readRecordRoute},
    {SIP_HEADER_EXPIRES, readExpires},
    {SIP_HEADER_DATE, readDate},
    {SIP_HEADER_CONTENT_ENCODING, readContentEncoding},
    {SIP_HEADER_REQUIRE, readRequire},
    {SIP_HEADER_ALLOW, readAllow},
    {SIP_HEADER_USER_AGENT, readUserAgent},
    {SIP_HEADER_SUPPORTED, readSupported},
    {SIP_HEADER_SESSION_EXPIRES, readSessionExpires},
    {SIP_HEADER_MIN_SE, readMinSe},
    {SIP_HEADER_WARNING, readWarning},
    {SIP_HEADER_REFER_TO, readReferTo},
    {SIP_HEADER_MS_USER_DATA, readMsHeader},
    {SIP_HEADER_MS_CONVERSATION_ID, readMsHeader},
    {SIP_HEADER_MS_KEEP_ALIVE, readMsHeader},
    {SIP_HEADER_AUTHENTICATION_INFO, readAuthenticationInfo},
};

// An item that starts a header of its own (continuations are joined to the
// header above them).
bool isHeaderItem(const HeaderText& item) {
  // Null and empty names are rejected before the first character is tested for a blank, which
  // marks a continuation line.
  return item.name != nullptr && item.name[0] != '\0' && !is_blank(item.name[0]);
}

// After both passes: the headers a request cannot do without. The first
// missing one in this order names the reason.
void checkRequiredHeaders(RequestParse& parse) {
  SipRequest& request = *parse.request;
  struct Required {
    bool present;
    SipReason reason;
  };
  const Required required[] = {
      {parse.seenCallId, SIP_REASON_INVALID_CALL_ID}, {parse.seenFrom, SIP_REASON_INVALID_FROM},
      {parse.seenTo, SIP_REASON_INVALID_TO},          {parse.seenCSeq, SIP_REASON_INVALID_CSEQ},
      {parse.seenVia, SIP_REASON_INVALID_VIA},
  };
  // The From tag is checked along with the headers. It has no entry in the table, so its absence
  // is reported only when the five headers are there.
  bool complete = request.remoteTag[0] != '\0';
  for (const Required& entry : required) complete = complete && entry.present;
  if (complete) return;
  sipLog(log_level_error, "Invalid request PDU received");
  for (const Required& entry : required)
    if (!entry.present) {
      // Replaces a reason set earlier by a reader. With both Call-ID and CSeq missing, the Call-ID
      // is reported because it stands first.
      parse.refuse(entry.reason);
      return;
    }
  parse.refuse(SIP_REASON_BAD_REQUEST);  // only the From tag is missing
}

}  // namespace

void initSipRequest(SipRequest* request, const SipTransport& transport) {
  *request = SipRequest{};
  // Each URI starts at the transport's default port, which then stands for a URI that names none.
  const uint32_t port = defaultSipPort(transport);
  for (SipUri* uri : {&request->toUri, &request->via, &request->contactUri,
                      &request->recordRouteUri, &request->fromUri})
    initSipUri(uri, port);
}

// Takes the URI without its scheme from the rest of a request line: "sip:200@pbx SIP/2.0" gives
// "200@pbx".
bool extractRequestUri(const char* value, char* output, size_t size) {
  if (output == nullptr || size == 0) return false;
  // Emptied before any check, so the failures below that find no URI, scheme or end leave an empty
  // string and not old text.
  output[0] = '\0';
  std::string_view text = value != nullptr ? std::string_view(value) : std::string_view();
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  if (text.empty()) {
    sipLog(log_level_warning, "Truncated Request URI - no URI found");
    return false;
  }
  size_t scheme = 0;
  // The colon is part of the match, so "sips:" does not pass as "sip:".
  if (starts_with_nocase(text, "sip:"))
    scheme = 4;
  else if (starts_with_nocase(text, "sips:"))
    scheme = 5;
  if (scheme == 0) {
    sipLog(log_level_warning, "Invalid Request URI type");
    return false;
  }
  text.remove_prefix(scheme);
  // A blank must follow the URI, since the SIP version comes after it. A line that ends with the
  // URI is treated as truncated.
  const size_t end = text.find_first_of(" \t");
  if (end == std::string_view::npos) {
    sipLog(log_level_warning, "Truncated Request URI - SIP type not found");
    return false;
  }
  // Two limits apply: the stack's own URI size and the caller's buffer. Either one refuses the URI
  // instead of cutting it.
  if (end >= sip_uri_text_bytes || !copy_view(output, size, text.substr(0, end))) {
    sipLog(log_level_warning, "Request URI too long");
    return false;
  }
  return true;
}

// Fills the record in two passes over the items. The first takes the method, the request URI and
// the Vias, so these are known even for a method that is then refused; the second runs the header
// readers, some of which depend on the method. Problems are reported through `request->reason`,
// not by a return value.
void parseRequest(SipRequest* request, const HeaderText* items, uint32_t count, const char* body,
                  uint32_t bodyLength, const SipTransport& transport, AuthState* authentication,
                  RequestContactSource contactSource, const Registration* registration) {
  initSipRequest(request, transport);
  if (items == nullptr) count = 0;
  // The first item is the request line: its name is the method and its value is the rest of the
  // line.
  if (count > 0 && items[0].name != nullptr) request->method = sipMethodFromName(items[0].name);

  const bool forRegistration =
      contactSource == RequestContactSource::registration && registration != nullptr;
  // The values are matched by position to the first seven members of RequestParse, so the order
  // there must be kept. The seen flags start out false.
  RequestParse parse{request, body, bodyLength, &transport, authentication, &transport,
                     defaultSipPort(transport)};
  if (forRegistration) {
    parse.contactTransport = &registration->registrationTransport();
    parse.contactPort = registration->userAddressUri().port;
  }

  char value[sip_joined_line_bytes];
  // First pass: the request line and the Vias.
  for (uint32_t index = 0; index < count; ++index) {
    if (!isHeaderItem(items[index])) continue;
    // An item that joins to nothing is skipped before its reader could mark it as seen, so a
    // required header without a value counts as missing.
    if (joinHeaderLine(items, count, index, value, sizeof value) == 0) continue;
    if (index == 0) {
      (void)extractRequestUri(value, request->requestUri, sizeof request->requestUri);
    } else if (sip_header_matches(items[index].name, SIP_HEADER_VIA)) {
      if (readVia(parse, value) == Step::end_parse) return;
    }
  }
  if (request->method == SIP_METHOD_UNKNOWN) {
    const char* name = count > 0 && items[0].name != nullptr ? items[0].name : "";
    // A PUBLISH is refused like any other unknown method but logged at trace level, which keeps it
    // out of the errors.
    sipLog(equalsIgnoreCase(name, "publish") ? log_level_trace : log_level_error,
           "Unable to process request: %s", name);
    parse.refuse(SIP_REASON_UNKNOWN_METHOD);
    return;
  }

  // Second pass: every other header.
  for (uint32_t index = 1; index < count; ++index) {
    if (!isHeaderItem(items[index])) continue;
    const SipHeaderId header = sip_header_find(items[index].name);
    const HeaderReader* reader = nullptr;
    for (const HeaderReader& candidate : kHeaderReaders)
      if (candidate.header == header) reader = &candidate;
    if (reader == nullptr) continue;
    if (joinHeaderLine(items, count, index, value, sizeof value) == 0) continue;
    if (reader->read(parse, value) == Step::end_parse) return;
  }

  if (request->receivedContact[0] != '\0') {
    // A separate buffer is needed because `receivedContact` is itself one of the pieces, and
    // joinPieces can't read from the buffer it writes. "pbx:5060;…>" with From user "200" becomes
    // "<sip:200@pbx:5060;…>".
    char contact[sip_request_route_bytes];
    if (joinPieces(contact, sizeof contact,
                   {"<sip:", request->fromUri.user, "@", request->receivedContact})) {
      copy_view(request->receivedContact, sizeof request->receivedContact, contact);
    } else {
      sipLog(log_level_warning, "Received contact too long");
      // Emptied because the half-built text has no opening bracket or user and would not be a
      // usable contact.
      request->receivedContact[0] = '\0';
    }
  }
  // Without a Contact, a request on a registration is taken to come from the registration's user
  // address.
  if (!parse.seenContact && forRegistration) request->contactUri = registration->userAddressUri();
  checkRequiredHeaders(parse);
  // Runs after the general check, so a REFER without a target ends with this reason even if
  // another was set before.
  if (request->method == SIP_METHOD_REFER && !parse.seenReferTo)
    parse.refuse(SIP_REASON_BAD_REQUEST);
  // With "INVITE, INFO", `noInfo` becomes 0 and `noUpdate` becomes 1. Without an Allow header both
  // keep their initial values.
  if (parse.seenAllow) {
    request->noInfo = parse.allowsInfo ? 0 : 1;
    request->noUpdate = parse.allowsUpdate ? 0 : 1;
  }
}

// Fills in the Call-ID and CSeq alone, for a request whose method parseRequest refused before its
// second pass. Values already present are kept, so the first usable header of each kind wins.
void readUnknownMethodFields(const HeaderText* items, uint32_t count, SipRequest* request) {
  char line[sip_joined_line_bytes];
  for (uint32_t i = 1; i < count; ++i) {
    const char* name = items[i].name;
    if (name == nullptr || name[0] == '\0' || name[0] == ' ' || name[0] == '\t') continue;
    const SipHeaderId id = sip_header_find(name);
    if (id != SIP_HEADER_CALL_ID && id != SIP_HEADER_CSEQ) continue;
    joinHeaderLine(items, count, i, line, sizeof line);
    trimBlanks(line);
    if (id == SIP_HEADER_CALL_ID && request->callId[0] == '\0')
      copy_string_bounded(request->callId, sizeof request->callId, line);
    // A failed parse may leave part of a method behind. Clearing it marks the CSeq as not found,
    // so a later CSeq header can still supply it.
    if (id == SIP_HEADER_CSEQ && request->cseqMethod[0] == '\0' &&
        !parseCSeq(line, &request->cseqNumber, request->cseqMethod, sizeof request->cseqMethod))
      request->cseqMethod[0] = '\0';
  }
}
