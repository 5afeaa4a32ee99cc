// Fuzzes the SIP text model. The input is a message head: it goes through the
// stream header parser, each header is joined with its folded lines and read by
// the parser for its kind (URI, name-addr, Via, CSeq, date, refresher,
// User-Agent); then every parser also reads the whole input as one text, to
// reach what the header parser would never hand on. Outputs must stay
// terminated within their buffers and inside their documented ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "shared/misc/header_parser.h"
#include "shared/sip_stack/haivision_params.h"
#include "shared/sip_stack/sip_peer.h"
#include "shared/sip_stack/sip_route.h"
#include "shared/sip_stack/sip_utils.h"

namespace {

constexpr size_t kMaximumInputBytes = 8192;

// Aborts instead of using assert, so the check still stops the run in a build that defines NDEBUG.
void require(bool condition) {
  if (!condition) std::abort();
}

// The array is taken by reference, so N is its real size and a plain pointer does not compile.
// strnlen returns N when no NUL lies within the array, which fails the check without reading past
// it.
template <size_t N>
void require_terminated(const char (&text)[N]) {
  require(strnlen(text, N) < N);
}

void check_uri(const SipUri& uri) {
  require_terminated(uri.text);
  require_terminated(uri.host);
  require_terminated(uri.user);
}

void read_uri(const char* text, const SipTransport& transport) {
  SipUri uri;
  initSipUri(&uri, defaultSipPort(transport));
  if (parseSipUri(text, &uri, transport, SipMaddr::honour)) check_uri(uri);
  SipUriParts parts;
  if (splitSipUri(text, &parts)) {
    // Checked before the loop, because the count is what bounds the indexing into
    // parts.parameters.
    require(parts.parameterCount <= sip_uri_parameter_limit);
    require_terminated(parts.user);
    require_terminated(parts.password);
    require_terminated(parts.host);
    for (uint32_t i = 0; i < parts.parameterCount; ++i) {
      require_terminated(parts.parameters[i].label);
      require_terminated(parts.parameters[i].value);
    }
  }
}

void read_name_addr(const char* value, const SipTransport& transport) {
  char display[64];
  char uri[sip_uri_text_bytes];
  // The output buffers are read only after success. The extracted URI then goes through read_uri,
  // so the URI parsers see it without the text around it, while read_whole hands them the raw
  // value.
  if (extractNameAddr(value, display, sizeof display, uri, sizeof uri)) {
    require_terminated(uri);
    read_uri(uri, transport);
  }
  char user[sip_uri_text_bytes], host[sip_uri_text_bytes];
  if (extractHostAndUser(value, user, sizeof user, host, sizeof host)) require_terminated(host);
  char tag[sip_tag_bytes];
  if (extractParameter(value, "tag=", ';', tag, sizeof tag)) require_terminated(tag);
}

void read_via(const char* value) {
  SipUri via;
  SipTransport transport;
  if (parseVia(value, &via, &transport)) {
    check_uri(via);
    require(via.port <= 65535);
  }
  (void)viaNumericHost(value);
  char branch[sip_tag_bytes];
  (void)extractParameter(value, "branch=", ';', branch, sizeof branch);
}

void read_date(const char* value) {
  bool is_delta = false;
  const int64_t seconds = parseSipDate(value, &is_delta);
  // The range holds for unreadable text too, since the result is checked whatever the input was. A
  // delta may reach UINT32_MAX, an absolute date only sip_date_limit.
  require(seconds >= 0 && (is_delta ? seconds <= UINT32_MAX : seconds <= sip_date_limit));
}

void read_lists(const char* value) {
  (void)headerListContains(value, "timer");
  (void)isBlankList(value);
  int elements = 0;
  // The cap ends the walk even if nextListElement stopped advancing. Reaching it is no failure: an
  // input of up to 8192 bytes may simply hold more elements than that.
  for (const char* element = value; element != nullptr && elements < 4096; ++elements)
    element = nextListElement(element);
  // One byte more than the limit, for the NUL.
  char reversed[sip_reverse_list_limit + 1];
  if (reverseList(value, reversed, sizeof reversed)) require_terminated(reversed);
}

// The value arrives already joined with its folded lines. An id without a case of its own is read
// as a comma list.
void read_header(int32_t id, const char* value, const SipTransport& transport) {
  switch (id) {
    case SIP_HEADER_VIA: read_via(value); break;
    case SIP_HEADER_FROM:
    case SIP_HEADER_TO:
    case SIP_HEADER_CONTACT:
    case SIP_HEADER_RECORD_ROUTE:
    case SIP_HEADER_ROUTE:
    case SIP_HEADER_REFER_TO: read_name_addr(value, transport); break;
    case SIP_HEADER_CSEQ: {
      uint32_t number = 0;
      char method[16];
      if (parseCSeq(value, &number, method, sizeof method)) require_terminated(method);
      break;
    }
    case SIP_HEADER_DATE:
    case SIP_HEADER_EXPIRES: read_date(value); break;
    case SIP_HEADER_SESSION_EXPIRES: require(parseRefresher(value, true) <= 2); break;
    case SIP_HEADER_USER_AGENT:
    case SIP_HEADER_SERVER: {
      PeerInfo peer{};
      classifyPeerUserAgent(&peer, value);
      require_terminated(peer.name);
      require_terminated(peer.versionText);
      break;
    }
    default: read_lists(value); break;
  }
}

void read_items(const char* bytes, size_t size, const SipTransport& transport) {
  // Twice kMaximumInputBytes. The parser works in this storage, so the vector has to outlive it.
  std::vector<char> buffer(16384);
  HeaderParser* parser = header_parser_create(sip_message_item_limit, buffer.data(),
                                              static_cast<uint32_t>(buffer.size()));
  if (parser == nullptr) return;
  header_parser_reset(parser, nullptr, nullptr);
  const HeaderText* items = nullptr;
  uint32_t count = 0;
  if (header_parser_feed(parser, bytes, static_cast<uint32_t>(size)) >= 0 &&
      header_parser_get_headers(parser, &items, &count, nullptr) == 1) {
    for (uint32_t index = 0; index < count; ++index) {
      char joined[sip_joined_line_bytes];
      const size_t length = joinHeaderLine(items, count, index, joined, sizeof joined);
      // The returned length must match the text actually written, and must stay below the buffer
      // size even when the folded lines together would not fit.
      require(length < sizeof joined && length == std::strlen(joined));
      // Item 0 is the start line, not a header, so it must not reach the lookup by name below.
      if (index == 0) {
        // The request URI is the first word of the start line's value.
        char uri[sip_uri_text_bytes];
        size_t word = std::strcspn(joined, " ");
        // strcspn gives the whole length when there is no space. A word that would leave no room
        // for the NUL is skipped, not cut.
        if (word < sizeof uri) {
          std::memcpy(uri, joined, word);
          uri[word] = '\0';
          read_uri(uri, transport);
        }
        continue;
      }
      read_header(sip_header_find(items[index].name), joined, transport);
    }
  }
  // Freed only after the loop, which still reads names through items.
  header_parser_free(parser);
}

void read_whole(const char* text, const SipTransport& transport) {
  read_uri(text, transport);
  read_name_addr(text, transport);
  read_via(text);
  read_date(text);
  read_lists(text);
  uint32_t number = 0;
  char method[16];
  (void)parseCSeq(text, &number, method, sizeof method);
  (void)parseRefresher(text, false);
  PeerInfo peer{};
  classifyPeerUserAgent(&peer, text);
  HaivisionParams haivision;
  haivision_params_init(&haivision);
  parse_haivision_params(&haivision, text);
  require(haivision.count <= haivision_size_limit);

  // The in-place edits work on a copy of the same size.
  const size_t length = std::strlen(text);
  std::unique_ptr<char[]> copy(new char[length + 1]);
  std::memcpy(copy.get(), text, length + 1);
  SipTransport stripped;
  (void)stripTransportParameter(copy.get(), &stripped);
  // The edits build on each other: each call gets what the earlier ones left in the copy. They may
  // only shorten the text, which the last check verifies against the original length.
  cutUriParameters(copy.get());
  uint32_t port = 0;
  (void)splitPort(copy.get(), &port);
  (void)stripScheme(copy.get());
  trimBlanks(copy.get());
  require(std::strlen(copy.get()) <= length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaximumInputBytes) return 0;
  // An exact-size copy with one NUL behind it, so that a read past the text is caught.
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  // The input may hold NULs of its own. For the bytes "a", NUL, "b", read_items is given all
  // three, while read_whole sees only "a".
  text[size] = '\0';
  SipTransport transport;
  // The first byte picks the transport and also stays part of the text, so a message that starts
  // with "I" (73) always runs with kind 73 % 6 = 1. Empty input keeps the default transport.
  if (size > 0) transportFromKind(&transport, data[0] % 6);
  read_items(text.get(), size, transport);
  read_whole(text.get(), transport);
  return 0;
}
