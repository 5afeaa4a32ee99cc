// shared/sip_stack/sip_request.h: a received request read into the record the
// dialog, the registration and the stateless responder act on. Parsing never
// answers by itself: it leaves one internal reason code (SipReason) in the
// record and the caller answers with that reason's status line.
//
// Input is the item array of an assembled message (Rfc822State: item 0 is the
// start line, its name the method) and its body, both untrusted. Every text
// lands in a bounded field of the record; what does not fit is refused, logged
// under "SIP" and turned into a reason, never cut silently into a wrong value.
//
// Threads: the SIP main thread (no state of its own; the record lives on the
// caller's stack).
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/misc/header_parser.h"
#include "shared/sip_stack/sip_info_body.h"
#include "shared/sip_stack/sip_method.h"
#include "shared/sip_stack/sip_peer.h"
#include "shared/sip_stack/sip_response.h"
#include "shared/sip_stack/sip_transport.h"
#include "shared/sip_stack/sip_utils.h"

class AuthState;
class Registration;

constexpr size_t sip_request_route_bytes = 2049;      // Record-Route set, received contact
constexpr size_t sip_request_cseq_method_bytes = 17;  // 16 characters and the NUL
constexpr size_t sip_request_call_id_bytes = 128;
constexpr size_t sip_request_user_agent_bytes = 257;
constexpr size_t sip_request_display_bytes = 257;

// The parsed request. Clear it with initSipRequest (parseRequest does) before
// reading any field.
struct SipRequest {
  SipMethod method;
  SipReason reason;  // SIP_REASON_OK when acceptable
  char recordRoute[sip_request_route_bytes];      // the Record-Route values joined by ","
  char receivedContact[sip_request_route_bytes];  // rebuilt from "ms-received-*" Via parameters
  char branch[sip_tag_bytes];                     // of the first Via that has one
  char cseqMethod[sip_request_cseq_method_bytes];
  SipUri toUri;
  char requestUri[sip_uri_text_bytes];  // without its scheme
  char referToUri[sip_uri_text_bytes];
  uint32_t cseqNumber;
  uint8_t msPeer;  // the far end marked itself with one of the "ms-" Via parameters or headers
  SipInfoResult info;
  uint8_t noInfo;    // an Allow header was present and did not list INFO
  uint8_t noUpdate;  // ... did not list UPDATE
  char fromDisplayName[sip_request_display_bytes];
  char remoteTag[sip_tag_bytes];
  char remoteEpid[sip_tag_bytes];
  char toDisplayName[sip_request_display_bytes];
  char localEpid[sip_tag_bytes];
  uint32_t viaNumericHost;  // IPv4 address of a numeric Via host (the last Via), else 0
  char callId[sip_request_call_id_bytes];
  char userAgent[sip_request_user_agent_bytes];
  char contactDisplayName[sip_request_display_bytes];
  PeerInfo peer;
  uint8_t hasSdp;  // an INVITE, ACK or UPDATE carries "application/sdp"
  SipUri via;      // the top Via's sent-by
  SipUri contactUri;
  SipUri recordRouteUri;  // of the first Record-Route value
  SipUri fromUri;
  uint8_t supportsTimer;
  uint32_t sessionExpires;  // seconds, 0 when absent
  uint32_t minSe;           // seconds, 0 when absent
  SipRefresher refresher;
  uint8_t supportsReplaces;
  uint8_t supports100rel;
};

// Clears every text, sets every URI record to the default port of `transport`
// and every number to 0.
void initSipRequest(SipRequest* request, const SipTransport& transport);

// The request URI of a request line's value ("sip:bob@host SIP/2.0"), without
// its scheme, into `output` (sip_uri_text_bytes). False, with the output empty
// and a warning logged, for an empty value, another scheme, no blank after the
// URI, or a URI of 257 characters or more.
[[nodiscard]] bool extractRequestUri(const char* value, char* output, size_t size);

// Where the Contact of a request is read against: the message's own transport,
// or the transport and port of the registration the request came for.
enum class RequestContactSource { message, registration };

// Parses a received request into `request`, which is cleared first. `body` is
// a view of `bodyLength` bytes (no NUL needed). The authentication state gets
// the Authentication-Info value; `registration` is used only with
// RequestContactSource::registration. The last three may be absent (null).
void parseRequest(SipRequest* request, const HeaderText* items, uint32_t count, const char* body,
                  uint32_t bodyLength, const SipTransport& transport, AuthState* authentication,
                  RequestContactSource contactSource, const Registration* registration);
// The parser stops at a method it does not know; the 501 it is owed still
// names the request by its Call-ID and CSeq, read here into fields still empty.
void readUnknownMethodFields(const HeaderText* items, uint32_t count, SipRequest* request);
