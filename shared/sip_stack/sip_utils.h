// shared/sip_stack/sip_utils.h: the stack's textual model of a SIP message and
// the helpers every SIP module reads and writes it with: the header table and
// label matching, folded-line joining, list and parameter helpers, URI
// splitting and parsing, name-addr and Via values, SIP dates and the
// session-refresher value.
//
// All text is 8-bit. Header names, method names and URI schemes compare
// case-insensitively unless a function says otherwise. Every input is treated
// as received from the network: bounded, never trusted to fit. Functions that
// can refuse their input are [[nodiscard]]; refusals are logged under "SIP"
// and counted in sip_reject_counters() (sip_log.h).
//
// Threads: any; no state of its own (the SIP main thread calls these).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/misc/header_parser.h"
#include "shared/sip_stack/sip_transport.h"

struct TextBuffer;

// ---------------------------------------------------------------------------
// Header table and lines

// The 70 header names the stack knows. An id outside 0..69 names nothing.
enum SipHeaderId : int32_t {
  SIP_HEADER_NONE = -1,
  SIP_HEADER_ALERT_INFO = 0,
  SIP_HEADER_ALLOW_EVENTS = 1,
  SIP_HEADER_CALL_ID = 2,
  SIP_HEADER_CONTACT = 3,
  SIP_HEADER_CSEQ = 4,
  SIP_HEADER_DATE = 5,
  SIP_HEADER_ENCRYPTION = 6,
  SIP_HEADER_FROM = 7,
  SIP_HEADER_ORGANIZATION = 8,
  SIP_HEADER_RECORD_ROUTE = 9,
  SIP_HEADER_RETRY_AFTER = 10,
  SIP_HEADER_SUBJECT = 11,
  SIP_HEADER_SUPPORTED = 12,
  SIP_HEADER_TIMESTAMP = 13,
  SIP_HEADER_TO = 14,
  SIP_HEADER_USER_AGENT = 15,
  SIP_HEADER_VIA = 16,
  SIP_HEADER_ACCEPT = 17,
  SIP_HEADER_ACCEPT_CONTACT = 18,
  SIP_HEADER_ACCEPT_ENCODING = 19,
  SIP_HEADER_ACCEPT_LANGUAGE = 20,
  SIP_HEADER_AUTHORIZATION = 21,
  SIP_HEADER_CALL_INFO = 22,
  SIP_HEADER_EVENT = 23,
  SIP_HEADER_HIDE = 24,
  SIP_HEADER_IN_REPLY_TO = 25,
  SIP_HEADER_JOIN = 26,
  SIP_HEADER_PRIORITY = 27,
  SIP_HEADER_PRIVACY = 28,
  SIP_HEADER_PROXY_AUTHORIZATION = 29,
  SIP_HEADER_PROXY_REQUIRE = 30,
  SIP_HEADER_P_OSP_AUTH_TOKEN = 31,
  SIP_HEADER_P_ASSERTED_IDENTITY = 32,
  SIP_HEADER_P_PREFERRED_IDENTITY = 33,
  SIP_HEADER_MAX_FORWARDS = 34,
  SIP_HEADER_REASON = 35,
  SIP_HEADER_REFER_TO = 36,
  SIP_HEADER_REFERRED_BY = 37,
  SIP_HEADER_REPLY_TO = 38,
  SIP_HEADER_REPLACES = 39,
  SIP_HEADER_REJECT_CONTACT = 40,
  SIP_HEADER_REQUEST_DISPOSITION = 41,
  SIP_HEADER_REQUIRE = 42,
  SIP_HEADER_RESPONSE_KEY = 43,
  SIP_HEADER_ROUTE = 44,
  SIP_HEADER_RACK = 45,
  SIP_HEADER_SESSION_EXPIRES = 46,
  SIP_HEADER_SUBSCRIPTION_STATE = 47,
  SIP_HEADER_AUTHENTICATION_INFO = 48,
  SIP_HEADER_ERROR_INFO = 49,
  SIP_HEADER_MIN_EXPIRES = 50,
  SIP_HEADER_MIN_SE = 51,
  SIP_HEADER_PROXY_AUTHENTICATE = 52,
  SIP_HEADER_SERVER = 53,
  SIP_HEADER_UNSUPPORTED = 54,
  SIP_HEADER_WARNING = 55,
  SIP_HEADER_WWW_AUTHENTICATE = 56,
  SIP_HEADER_RSEQ = 57,
  SIP_HEADER_ALLOW = 58,
  SIP_HEADER_CONTENT_ENCODING = 59,
  SIP_HEADER_CONTENT_DISPOSITION = 60,
  SIP_HEADER_CONTENT_LANGUAGE = 61,
  SIP_HEADER_CONTENT_LENGTH = 62,
  SIP_HEADER_CONTENT_TYPE = 63,
  SIP_HEADER_EXPIRES = 64,
  SIP_HEADER_MIME_VERSION = 65,
  SIP_HEADER_MS_CONVERSATION_ID = 66,
  SIP_HEADER_MS_TEXT_FORMAT = 67,
  SIP_HEADER_MS_USER_DATA = 68,
  SIP_HEADER_MS_KEEP_ALIVE = 69,
};
constexpr int32_t sip_header_count = 70;

// A received message is an array of at most this many items {label, value}
// (HeaderText of the stream header parser), item 0 being the start line.
constexpr uint32_t sip_message_item_limit = 50;
// The buffer the stack joins a header line into.
constexpr size_t sip_joined_line_bytes = 1024;

// True when `label` equals the full or the compact name of header `id`,
// ignoring case. An empty compact name never matches.
bool sip_header_matches(const char* label, int32_t id);
// The first id whose name or compact name is `label`; SIP_HEADER_NONE otherwise.
SipHeaderId sip_header_find(const char* label);
// The full name of `id` as the table spells it; "" outside 0..69.
const char* sip_header_name(int32_t id);

// The value of items[index] followed by its folded continuation lines (items
// whose label is empty or starts with a blank or tab), each joined after one
// blank. `size` counts the terminating NUL. A first value that does not fit
// gives an empty output; a continuation that does not fit is left out; both log
// "Line too long in message". Returns the length of the output.
size_t joinHeaderLine(const HeaderText* items, uint32_t count, uint32_t index, char* output,
                      size_t size);

// True when an element of the comma-separated `value` begins with `word`
// (case-insensitive), after its leading blanks and one leading double quote.
bool headerListContains(const char* value, const char* word);
// The element after the next comma (blanks and empty elements skipped), or null.
const char* nextListElement(const char* text);
// True when the text holds only blanks, tabs, CR, LF and commas (or nothing).
bool isBlankList(const char* text);

// Finds `name` ("tag=", "branch=", compared case-sensitively) anywhere in
// `text` and copies what follows up to `terminator` or the end. False when the
// name is absent or the value and its NUL do not fit `size`; then the output is
// untouched.
constexpr size_t sip_tag_bytes = 65;  // tags, epids and branches
[[nodiscard]] bool extractParameter(const char* text, const char* name, char terminator,
                                    char* output, size_t size);

// The comma-separated elements of `list` in reverse order, each without its
// surrounding blanks, joined by ",". Lists over 2048 characters log "String too
// long to reverse" and give false, as does an output smaller than the list.
constexpr size_t sip_reverse_list_limit = 2048;
[[nodiscard]] bool reverseList(const char* list, char* output, size_t size);

// A CSeq value: a decimal number (at most 32 bits), white space, and the method
// up to its first white space. False without a number; a method of `size` or
// more characters logs "CSeq too long" and gives false. Outputs are untouched
// on failure.
[[nodiscard]] bool parseCSeq(const char* value, uint32_t* number, char* method, size_t size);

// ---------------------------------------------------------------------------
// Text helpers

// `text` lower-cased equals the lower-case constant. Only the first 4096
// characters of a longer text take part ("Truncated comparison string", trace).
constexpr size_t sip_comparison_limit = 4096;
bool equalsIgnoreCase(const char* text, const char* lowerConstant);
// The first characters of `text`, as many as `word` has, equal `word` ignoring
// case; false when `text` is shorter or `word` exceeds 4096 characters.
bool startsWithIgnoreCase(const char* text, const char* word);
// `text` is four dotted decimal numbers of 0 to 255 that equal `address` (first
// number in the top byte).
bool isNumericIpv4(const char* text, uint32_t address);
// Four dotted decimal numbers of 0 to 255, each one to three digits, and nothing
// else; the value goes to `address` (first number in the top byte).
[[nodiscard]] bool parseDottedIpv4(std::string_view text, uint32_t* address);
// Removes leading and trailing blanks, tabs, CR and LF in place.
void trimBlanks(char* text);
// Exactly three characters are "*" or "." and the rest digits (only "0" for the
// zero pattern).
bool isAddressPattern(const char* text);
bool isZeroAddressPattern(const char* text);
// The MD5 digest of a NUL-terminated text.
void md5OfText(uint8_t digest[16], const char* text);

// ---------------------------------------------------------------------------
// URIs

// 256 characters and the NUL.
constexpr size_t sip_uri_text_bytes = 257;
constexpr size_t sip_uri_text_limit = sip_uri_text_bytes - 1;

// A parsed URI or Via sent-by.
struct SipUri {
  char text[sip_uri_text_bytes] = {};  // the URI without its scheme, or the Via sent-by
  char host[sip_uri_text_bytes] = {};
  char user[sip_uri_text_bytes] = {};
  uint32_t address = 0;  // IPv4 address of a numeric "maddr" parameter, 0 when none
  uint32_t port = 0;
  SipTransport transport;
};

// Clears the texts and the address, sets the port and resets the transport.
void initSipUri(SipUri* uri, uint32_t defaultPort);

constexpr size_t sip_uri_label_bytes = 65;
constexpr size_t sip_uri_value_bytes = 129;
constexpr size_t sip_uri_password_bytes = 65;
constexpr size_t sip_uri_host_bytes = 258;
constexpr uint32_t sip_uri_parameter_limit = 8;

struct SipUriParameter {
  char label[sip_uri_label_bytes];
  char value[sip_uri_value_bytes];
  bool hasValue;
};

// What splitting a URI text gives.
struct SipUriParts {
  char user[sip_uri_text_bytes];
  char password[sip_uri_password_bytes];
  char host[sip_uri_host_bytes];
  uint32_t port;
  bool hasPort;  // a port other than 0 was written
  SipUriParameter parameters[sip_uri_parameter_limit];
  uint32_t parameterCount;
};

// Splits a URI text (an optional "sip:" or "sips:", compared case-sensitively)
// into user, password, host, port and at most 8 parameters; "?" and the URI
// headers after it are dropped. A parameter whose label or value does not fit
// is dropped, as is a ninth. False, with every part empty, when the text past
// the scheme exceeds 256 characters, or the password, host or port cannot be
// held. A text whose rest begins with ";" splits into nothing (true).
[[nodiscard]] bool splitSipUri(const char* text, SipUriParts* parts);
// "host" or "host:port" (decimal, at most 65535; empty counts as none). False
// when the host does not fit or the port is not a number; outputs untouched then.
[[nodiscard]] bool uriHostPort(std::string_view text, char* host, size_t hostSize, uint32_t* port);
// "user" or "user:password". False when either does not fit; outputs untouched then.
[[nodiscard]] bool uriUserPassword(std::string_view text, char* user, size_t userSize,
                                   char* password, size_t passwordSize);
// "label" or "label=value". False when either does not fit.
[[nodiscard]] bool uriParameter(std::string_view text, SipUriParameter* parameter);
// The first parameter whose label matches, ignoring case, or null.
const SipUriParameter* findUriParameter(const SipUriParts& parts, const char* label);

enum class SipMaddr { ignore, honour };

// Parses a URI text (of at most 256 characters after leading white space) into
// `uri`, whose port the caller has set to the default port. The scheme and a
// "transport" parameter (udp, tcp, tls; any letter case) set the transport; a
// tunnelled default transport is kept whatever the URI says. With
// SipMaddr::honour a numeric "maddr" parameter gives the address. False when
// the text is too long or does not split; `uri` may be partly written then.
[[nodiscard]] bool parseSipUri(const char* text, SipUri* uri, const SipTransport& defaultTransport,
                               SipMaddr maddr);

// The display name and URI of a name-addr ("Name" <uri>) or addr-spec value.
// Either output may be left out with size 0. A display name that does not fit
// is left unset and the call still succeeds. False for a malformed, empty or
// over-long URI.
[[nodiscard]] bool extractNameAddr(const char* value, char* display, size_t displaySize,
                                   char* uri, size_t uriSize);
// The host after the last "@" (or the whole text past "sip:"/"sips:") and the
// user before it. False when the host is empty or does not fit; a user that is
// empty or does not fit is left unset and the call still succeeds.
[[nodiscard]] bool extractHostAndUser(const char* text, char* user, size_t userSize, char* host,
                                      size_t hostSize);
// Removes a leading "sip:" or "sips:" (case-sensitive) in place.
bool stripScheme(char* text);
// Reads "transport=" followed by udp/UDP, tcp/TCP or tls/TLS into `transport`
// and removes the parameter (with the ";" before it) from the text. False when
// absent or unknown; then nothing changes.
bool stripTransportParameter(char* uriText, SipTransport* transport);
// Cuts the text at the first ";" after its "@" (or at its first ";").
void cutUriParameters(char* text);
// Cuts a trailing ":" and decimal port (1 to 65535) off the text.
bool splitPort(char* text, uint32_t* port);
// Logs "In sip_utils stripName! This leaks memory!" (a marker of an old call
// path; nothing leaks), removes everything up to the last "@" and copies the
// part before it into `user` when it is shorter than 4 characters (and fits).
// False when there is no "@".
bool stripName(char* nameAddr, char* user, size_t userSize);

enum class SipLineEnd { none, crlf };
// "\"display\" " (when not empty), "<sip:", "user@" (when set), the host,
// ":port" (when not 0), ">", and CR LF when asked.
void writeNameAddr(TextBuffer* buffer, const SipUri& uri, const char* display, SipLineEnd end);

// ---------------------------------------------------------------------------
// Via, dates and refresher

// Reads a sent-protocol ("SIP/2.0/UDP", "SIPS / 2.0 / TCP", ...) into `transport`
// (reset first). Returns the characters consumed, 0 on failure.
size_t parseViaProtocol(const char* text, SipTransport* transport);
// Fills `via` from one Via value: the transport and its default port, then the
// sent-by host, user and port (a "maddr" parameter's take precedence); the
// stored sent-by text stops at its first parameter. The transport also goes to
// `transport` when that is not null.
[[nodiscard]] bool parseVia(const char* value, SipUri* via, SipTransport* transport);
// The IPv4 address of the sent-by host of a Via value when it is written as
// digits and dots, else 0.
uint32_t viaNumericHost(const char* value);

// Seconds since 1970 of a SIP date ("Thu, 01 Jan 2009 00:00:00 GMT", also
// "UTC"), or a delta of digits only (then *isDelta is set; values above
// 4294967295 count as that). 0 for anything else. Years after 2037 give the
// start of 2038 (2145916800).
int64_t parseSipDate(const char* text, bool* isDelta);
constexpr int64_t sip_date_limit = 2145916800;

enum SipRefresher : uint32_t {
  SIP_REFRESHER_NONE = 0,
  SIP_REFRESHER_THIS_SIDE = 1,
  SIP_REFRESHER_FAR_SIDE = 2,
};
// The refresher of a Session-Expires value ("refresher=uac" or "uas"), as seen
// from this side.
SipRefresher parseRefresher(const char* value, bool thisSideIsUas);
