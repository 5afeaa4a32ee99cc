// The outgoing call: MSG_CONNECT, the INVITE with its SDP offer, responses and
// their transactions' outcomes, the connected call-ups, the ACKs, the retries
// after a redirect, a challenge, a 422 or a 415, and the SDP analysis every
// received SDP goes through.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "shared/net/network_support.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/block_allocator.h"
#include "shared/sip_stack/sdp_builder.h"
#include "shared/sip_stack/sdp_info.h"
#include "shared/sip_stack/sdp_parse.h"
#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_response.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/timer/timer.h"

namespace {

// A request leaves here with the hop limit RFC 3261 recommends, so one caught in a routing loop
// dies after 70 hops instead of circulating.
constexpr uint32_t kMaxForwards = 70;
// In seconds. An interval above this value is not doubled again after a refusal:
// retrySessionInterval switches the session timer off instead, which bounds the number of such
// retries.
constexpr uint32_t kSessionIntervalDoublingLimit = 2000;
constexpr size_t kMethodBytes = 16;
// A whole message: the head and the body, each up to 8192 bytes.
constexpr size_t kWholeMessageBytes = 2 * sip_connection_message_bytes;

// The result is the caller's own buffer, so it lives exactly as long as `text` does and two calls
// with different buffers never disturb each other.
const char* protocolText(const SipTransport& transport, char (&text)[16]) {
  writeSipVersion(text, sizeof text, transport);
  return text;
}

// Parses a URI text of the API or of a header into `uri` with the given
// transport's defaults.
bool parseUriText(const char* text, SipUri* uri, const SipTransport& transport) {
  // The record is initialised before the text is looked at, so a caller that ignores a false
  // result still holds a defined URI with the transport's default port. handleConnect relies on
  // this for its To address.
  initSipUri(uri, defaultSipPort(transport));
  if (text == nullptr || text[0] == '\0') return false;
  return parseSipUri(text, uri, transport, SipMaddr::honour);
}

// The status code of a response's start line ("SIP/2.0" | "200 OK"), or 0.
uint32_t statusCodeOf(const Rfc822State& message) {
  // Item 0 is the start line, split so that its value begins at the status code. A message without
  // items, or a start line without a value, yields 0, which handleResponse refuses like any code
  // below 100.
  if (message.itemCount() == 0 || message.headerItems()[0].value == nullptr) return 0;
  const char* value = message.headerItems()[0].value;
  while (*value == ' ') ++value;
  uint32_t code = 0;
  int digits = 0;
  // A fourth digit is read on purpose, so that a longer number is refused rather than cut: "200
  // OK" gives 200 with three digits, "20" stops at two and "2000" reaches four, and both of those
  // return 0.
  for (; *value >= '0' && *value <= '9' && digits < 4; ++value, ++digits)
    code = code * 10 + static_cast<uint32_t>(*value - '0');
  return digits == 3 ? code : 0;
}

// What a response says, read before anything of it is applied.
struct ResponseFacts {
  // The pointers in here refer to the header texts of the message being handled and are not
  // copies, so the facts must not outlive the handleResponse call that fills them. Values that
  // have to stay in the dialog are copied into its own fields when they are applied.
  uint32_t code = 0;
  char branch[sip_branch_bytes] = {};
  bool callIdSeen = false;
  bool callIdMatches = false;
  bool cseqOk = false;
  uint32_t cseq = 0;
  char method[kMethodBytes] = {};
  const char* contact = nullptr;
  const char* to = nullptr;
  bool timerSupported = false;
  uint32_t sessionExpires = 0;
  uint32_t sessionRefresher = SIP_REFRESHER_NONE;
  bool minSeSeen = false;
  uint32_t minSe = 0;
  const char* userAgent = nullptr;
  const char* server = nullptr;
  const char* contentType = nullptr;
  bool allowSeen = false;
  bool allowsInfo = false;
  bool allowsUpdate = false;
  uint32_t recordRouteCount = 0;
};

// Reading stops at the first character that is no digit, so "1800;refresher=uac" gives 1800. Text
// without a leading number gives 0, which callers treat as absent or invalid, and a value beyond
// 32 bits is held at 0xFFFFFFFF instead of wrapping round to a small one.
uint32_t numberOf(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  unsigned long value = std::strtoul(text, nullptr, 10);
  return value > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

}  // namespace

// --- MSG_CONNECT ---

void Connection::handleConnect(ConnectFields& fields) {
  // Takes over the application's settings, names the call, sets up the transits and starts the
  // INVITE transaction. The INVITE itself is written when that transaction calls back through
  // sendClientRequest, so every field sendInvite and buildSdp read has to be filled in before the
  // start call at the end.
  registrationHandle = fields.registration;
  maxTransmitBitRate = fields.maxTransmitBitRate;
  maxReceiveBitRate = fields.maxReceiveBitRate;
  // The capabilities are moved out of the message, so from here on they must be read from the
  // member, as the trace below does, and not from `fields`.
  localCapabilities = std::move(fields.localCapabilities);
  localCameraControl = fields.localCameraControl;
  for (size_t i = 0; i < 4; ++i) mediaPorts[i] = fields.mediaPorts[i];
  mediaAddress = fields.mediaAddress;
  sipLog(log_level_trace, "Received connect request with %u audio %u video %u extended video caps",
         capability_set_audio_count(localCapabilities),
         capability_set_video_count(localCapabilities),
         capability_set_extended_video_count(localCapabilities));

  trimBlanks(fields.destination);
  trimBlanks(fields.to);
  trimBlanks(fields.proxy);
  trimBlanks(fields.userName);
  // The same name and password serve both a server's challenge (401) and a proxy's (407). Without
  // a user name neither state is given credentials here.
  if (fields.userName[0] != '\0') {
    copy_string_bounded(localUser, sizeof localUser, fields.userName);
    (void)wwwAuthentication.setCredentials(fields.userName, fields.password);
    (void)proxyAuthentication.setCredentials(fields.userName, fields.password);
  }
  outgoing = true;

  if (fields.keys) {
    for (uint32_t record : {0u, 2u, 4u, 6u})
      rtp_crypto_params_copy(&keys.records[record], &fields.keys->records[record]);
  }
  if (fields.participant) bfcp_participant_info_copy(&participant, &*fields.participant);

  // The number is padded to eight hexadecimal digits, so a counter value of 26 gives "0000001A@"
  // followed by the local address. Responses are matched against this text, so it must stay
  // unchanged for the whole call.
  print_typed_to_buffer(callId, sizeof callId, "%08X@%I", stack->takeCallId(),
                        network_local_address());

  const char* destination = fields.destination;
  // The eight characters of the prefix are a hint to this program and no part of the address, so
  // they are skipped before parsing. Setting the peer kind now, before any answer has identified
  // the far end, lets the first offer already be shaped for it in buildSdp.
  if (strncasecmp(destination, "corvane:", 8) == 0) {
    peer.kind = PEER_CORVANE;
    peer.family = PEER_FAMILY_CORVANE;
    destination += 8;
  }
  SipUri destinationUri;
  SipUri toUri;
  // A destination that does not parse is only logged here. The call ends further down if no
  // transit can be found for the INVITE.
  if (!parseUriText(destination, &destinationUri, transport))
    sipLog(log_level_warning, "Unable to parse destination %s", destination);
  (void)parseUriText(fields.to[0] != '\0' ? fields.to : destination, &toUri, transport);

  // FIXME: registered mode (calls through a registration of the local user)
  // comes with registrations; the client never uses it.
  const bool haveProxy = fields.proxy[0] != '\0';
  // The destination is resolved at once only when the INVITE goes straight to it. With a proxy the
  // first hop is the proxy, whose transit is the one resolved now, and the destination serves as
  // an address only.
  remoteContactTransit = establishTransit(destinationUri, !haveProxy, false, nullptr);
  targetTransit = establishTransit(toUri, false, false, nullptr);
  remoteUri = toUri;
  if (haveProxy) {
    SipUri proxyUri;
    if (parseUriText(fields.proxy, &proxyUri, transport))
      proxyTransit = establishTransit(proxyUri, true, false, nullptr);
  }
  // Setting up a transit can end the call, so the slot is checked before anything more is
  // allocated for it.
  if (!isActive()) return;

  const uint32_t transitId = haveProxy ? proxyTransit : remoteContactTransit;
  ClientTransaction* invite = allocateClientTransaction(&clientTransactions, stack);
  if (invite == nullptr) {
    sipLog(log_level_error, "Unable to create INVITE transaction");
    destroy();
    return;
  }
  const Transit* transit = findTransit(transitId);
  // This is also where a proxy text that could not be parsed ends: proxyTransit was then not set
  // by this method, and the lookup decides whether there is a way to send.
  if (transit == nullptr) {
    sipLog(log_level_error, "Unable to create INVITE transaction due to lack of route");
    freeClient(invite);
    destroy();
    return;
  }
  // The handle is kept because start can send the INVITE at once, and a failed send may close the
  // call. After that, `handle()` would no longer name the call this method began with.
  const ConnectionHandle self = handle();
  const int32_t cseq = nextCSeq++;
  if (!invite->start(TRANSACTION_INVITE_WITH_SDP, transitTransport(transit, transport), self,
                     cseq, &Connection::sendClientRequest, stack, transitId,
                     routeStateOf(*transit), false)) {
    // When the call has already gone, its transactions were freed with it. `invite` must then not
    // be touched, and a second destroy could hit a slot that has been given to another call.
    if (!isActive() || handle() != self) return;
    sipLog(log_level_error, "Unable to create INVITE transaction due to invalid route");
    freeClient(invite);
    destroy();
  }
}

// --- Sending ---

bool Connection::sendClientRequest(void* user, uint32_t type, uint32_t handle, uint8_t,
                                   int32_t cseq, const char* branch, uint32_t transitId,
                                   bool withCredentials, const InfoPayload& payload) {
  // A transaction knows its call by handle and not by pointer, so the slot is looked up anew for
  // each send. Comparing the whole handle catches a slot that has since been activated again: the
  // index still matches but the generation does not, and the send is refused.
  auto* owner = static_cast<SipStack*>(user);
  Connection* connection = owner != nullptr ? owner->connectionAt(sip_handle_index(handle)) : nullptr;
  if (connection == nullptr || !connection->isActive() || connection->handle() != handle)
    return false;
  if (transactionTypeIsInvite(type))
    return connection->sendInvite(cseq, branch, withCredentials, transitId);
  return connection->sendRequest(type, cseq, branch, withCredentials, transitId, payload);
}

// The request line and the Via may use different transits: the first names whom the request is
// for, the second the transport it really travels on. A request sent through a proxy therefore
// carries the far end's URI in its first line and the proxy connection's transport in its Via.
void Connection::writeRequestStart(TextBuffer* head, const char* method,
                                   const Transit& requestLine, const Transit& transit,
                                   uint32_t address, uint32_t port, const char* branch,
                                   bool epidOnlyWithRemote, bool withRemoteTag) {
  char protocol[16];
  protocolText(transport, protocol);
  text_buffer_printf(head, "%s %s:%s %s\r\n", method,
                     schemeName(transitTransport(&requestLine, transport), SipTextCase::lower),
                     requestLine.uriText, protocol);
  text_buffer_printf(head, "Via: %s/%s %I:%u;branch=%s\r\n", protocol,
                     transportName(transitTransport(&transit, transport), SipTextCase::upper),
                     address, port, branch);
  text_buffer_printf(head, "Max-Forwards: %u\r\n", kMaxForwards);
  writeFrom(head, epidOnlyWithRemote);
  text_buffer_printf(head, "To: <%s:%s>", schemeName(remoteUri.transport, SipTextCase::lower),
                     remoteUri.text);
  // The To header repeats the far end's epid and tag once they are known. Before the first tagged
  // response both are empty, and the request goes out as one that starts a dialog. With
  // `withRemoteTag` false they are left out even when known.
  if (withRemoteTag && remoteEpid[0] != '\0') text_buffer_printf(head, ";epid=%s", remoteEpid);
  if (withRemoteTag && remoteTag[0] != '\0') text_buffer_printf(head, ";tag=%s", remoteTag);
  text_buffer_printf(head, "\r\n");
}

// The tag written last is the local half of the dialog's identity and is the same in all requests
// of the call. With `epidOnlyWithRemote` the local epid appears only after the far end has shown
// one of its own; the ACK asks for this, the INVITE does not.
void Connection::writeFrom(TextBuffer* head, bool epidOnlyWithRemote) {
  const char* scheme = schemeName(localUri.transport, SipTextCase::lower);
  if (displayName[0] != '\0' && !registeredMode)
    text_buffer_printf(head, "From: \"%s\" <%s:%s>", displayName, scheme, localUri.text);
  else
    text_buffer_printf(head, "From: <%s:%s>", scheme, localUri.text);
  if (localEpid[0] != '\0' && (!epidOnlyWithRemote || remoteEpid[0] != '\0'))
    text_buffer_printf(head, ";epid=%s", localEpid);
  text_buffer_printf(head, ";tag=%s\r\n", localTagText);
}

// The roles are relative to the request being written: its sender is the "uac", so a refresh by
// this side is written as "refresher=uac" and one by the far side as "refresher=uas". With the
// default interval and this side refreshing, the line reads "Session-Expires: 500;refresher=uac".
// An undecided refresher leaves the parameter out, so the far end may choose.
void Connection::writeSessionTimer(TextBuffer* head) {
  text_buffer_printf(head, "Supported: timer\r\n");
  text_buffer_printf(head, "Session-Expires: %u", sessionInterval);
  if (refresher == SIP_REFRESHER_THIS_SIDE) text_buffer_printf(head, ";refresher=uac");
  if (refresher == SIP_REFRESHER_FAR_SIDE) text_buffer_printf(head, ";refresher=uas");
  text_buffer_printf(head, "\r\n");
  if (minSessionInterval != 0) text_buffer_printf(head, "Min-SE: %u\r\n", minSessionInterval);
}

void Connection::writeContact(TextBuffer* head) {
  SipUri contact;
  // Building the contact can fail and can also end the call. The header is then simply left out,
  // so callers have to check stillCurrent afterwards before they go on with the request.
  if (!localContactRecord(remoteContactTransit, !registeredMode, &contact)) return;
  const char* scheme = schemeName(transport, SipTextCase::lower);
  if (registeredMode)
    text_buffer_printf(head, "Contact: <%s:%s;maddr=%I;transport=%s>;proxy=replace\r\n", scheme,
                       contact.text, contact.address, transportName(transport, SipTextCase::lower));
  else
    text_buffer_printf(head, "Contact: <%s:%s>%s\r\n", scheme, contact.text,
                       isFocus != 0 ? ";isfocus" : "");
}

void Connection::writeAuthorization(TextBuffer* head, const char* method, int32_t cseq,
                                    bool withCredentials, const Transit* requestLine,
                                    bool repeatLast) {
  // Server and proxy credentials are independent, so one request may carry both headers, and a
  // state that cannot authenticate adds nothing. There are two ways through the loop: an ACK
  // outside registered mode copies the stored header, everything else computes a new one.
  for (AuthState* auth : {&wwwAuthentication, &proxyAuthentication}) {
    if (repeatLast && !registeredMode) {
      // An ACK repeats what its INVITE carried.
      if (auth->lastHeader()[0] != '\0' && auth->canAuthenticate(true, false))
        text_buffer_printf(head, "%s", auth->lastHeader());
      continue;
    }
    if (!(withCredentials || registeredMode) || !auth->canAuthenticate(true, false)) continue;
    // The sequence number is noted for each request that carries credentials. retryAuthenticated
    // later asks the same state, through mayRetry, whether another attempt is allowed.
    auth->noteRequest(static_cast<uint32_t>(cseq));
    AuthRequest request;
    request.method = method;
    request.callId = callId;
    request.cseq = static_cast<uint32_t>(cseq);
    request.fromUri = localUri.text;
    request.localTag = localTagText;
    request.remoteTag = remoteTag;
    // The transit of the request line is handed over, not the one the message is sent on, because
    // a digest covers the URI named in the request line. The two differ when a proxy is used.
    request.transit = requestLine;
    if (!auth->writeHeader(head, request))
      sipLog(log_level_warning, "Unable to write the %s authorization header", method);
  }
}

bool Connection::buildSdp(TextBuffer* body, bool isOffer, uint32_t routeAddress,
                          uint32_t session) {
  sipLog(log_level_debug, "Building SDP");
  // These flags are set on each build and not once per call, because analyseSdp replaces the whole
  // `mediaLines` table whenever an SDP is received and would drop flags set earlier.
  if (peer.kind == PEER_CORVANE) mediaLines.flags |= fixed_h264_answer;
  if (transport.isTunnel()) {
    mediaLines.flags |= tunnel_forms;
    mediaLines.transmit_bandwidth = maxTransmitBitRate;
  }
  // Zero asks for a new number: a running counter plus the current time in seconds, so a counter
  // of 3 at second 1000 gives 1003. sendInvite passes its own number instead, so that a repeated
  // offer stays the same.
  if (session == 0)
    session = stack->takeSdpCounter() + static_cast<uint32_t>(timer_wall_clock_ms() / 1000);
  uint32_t address = mediaAddress;
  // All bits set is the marker for "no media address chosen", and the address this side sends
  // signalling from is used in its place.
  if (address == 0xFFFFFFFFu) address = localAddress();
  if (isOffer && localCapabilities) {
    // The offer's dynamic numbers must not clash with the table's own.
    const uint32_t reserved[] = {mediaLines.telephone_event_payload,
                                 mediaLines.camera_control_payload};
    localCapabilities = sdp_assign_payload_types(localCapabilities, reserved, 2);
  }
  // An offer describes everything this side can do, an answer only what was agreed for it, hence
  // the two capability sets. The result is false as soon as one part does not fit, and the media
  // part is not attempted after a failed session part.
  bool whole = sdp_write_session(body, address, maxReceiveBitRate, userAgent, &mediaLines, session);
  whole = whole && sdp_write_media(body, isOffer ? localCapabilities : localAnswerCapabilities,
                                   remoteCapabilities, mediaPorts[0], mediaPorts[1], mediaPorts[2],
                                   mediaPorts[3], &directions, telephoneEvent != 0,
                                   maxReceiveBitRate, localCameraControl != 0, &keys, &participant,
                                   routeAddress, &mediaLines, !isOffer);
  sipLog(log_level_debug, "Built SDP");
  return whole;
}

// What every request needs before it is written: its transit, usable (a
// TCP connection that cannot be opened ends the call), and this side's
// address, port and address of record (built for `recordTransitId`).
bool Connection::prepareRequest(const char* method, uint32_t transitId, uint32_t recordTransitId,
                                Transit** transit, uint32_t* address, uint32_t* port) {
  // The handle is taken first because opening a connection or finding a local port can end the
  // call. After each such step the method asks whether this is still the same call; without that
  // it could close or write into a later call in the same slot.
  const ConnectionHandle self = handle();
  *transit = findTransit(transitId);
  if (*transit == nullptr) {
    sipLog(log_level_error, "Unable to send %s request, no transit found", method);
    return false;
  }
  // An unusable connection is the one failure here that this method itself answers with a close. A
  // missing transit or local address only returns false and leaves the decision to the caller.
  if (!openTransit(*transit)) {
    sipLog(log_level_error, "Unable to send %s request, no route available", method);
    if (stillCurrent(self)) close(14);
    return false;
  }
  *address = localAddress();
  *port = stillCurrent(self) && *address != 0 ? localPortForTransit(transitId) : 0;
  if (!stillCurrent(self)) return false;
  if (*address == 0 || *port == 0 || !localAddressRecord(recordTransitId)) {
    sipLog(log_level_error, "Unable to send %s request, unable to generate local address", method);
    return false;
  }
  return true;
}

bool Connection::sendInvite(int32_t cseq, const char* branch, bool withCredentials,
                            uint32_t transitId) {
  sipLog(log_level_trace, "Sending Invite");
  const ConnectionHandle self = handle();
  Transit* transit = nullptr;
  uint32_t address = 0;
  uint32_t port = 0;
  if (!prepareRequest("INVITE", transitId,
                      targetTransit != sip_no_transit ? targetTransit : transitId, &transit,
                      &address, &port))
    return false;
  wwwAuthentication.setLocalAddress(address);
  proxyAuthentication.setLocalAddress(address);

  // The body is written before the head because the head states its exact length in
  // Content-Length.
  char bodyStorage[sip_connection_message_bytes];
  TextBuffer body = text_buffer_over(bodyStorage);
  // The offer's number is tied to the CSeq. Sending CSeq 1 a second time finds offerCseq equal to
  // 1 and reuses the number, while a retry with CSeq 2 draws a new one. The test for 0 matters
  // because buildSdp takes 0 as a request to draw a number itself.
  if (cseq != offerCseq || offerSession == 0) {
    offerCseq = cseq;
    offerSession = stack->takeSdpCounter() + static_cast<uint32_t>(timer_wall_clock_ms() / 1000);
  }
  // A buffer with no room left is treated as overflow, since its last text may have been cut off.
  // The same test guards the head below and the ACK.
  if (!buildSdp(&body, true, transit->route->address, offerSession) ||
      text_buffer_room(&body) == 0) {
    sipLog(log_level_error, "Unable to send INVITE request, SDP does not fit");
    return false;
  }
  if (!stillCurrent(self)) return false;

  // The request line names the far end's Contact once the call is connected
  // or was redirected, else the address of record.
  uint32_t lineId = connected || redirected
                        ? (remoteContactTransit == transitId ? transitId : remoteContactTransit)
                        : targetTransit;
  const Transit* requestLine = findTransit(lineId);
  // When the wanted transit is gone, the request line falls back to the transit the message is
  // sent on, and `lineId` follows so that the value kept below matches what was really written.
  if (requestLine == nullptr) {
    requestLine = transit;
    lineId = transitId;
  }
  requestLineTransit = lineId;

  char storage[kWholeMessageBytes];
  // The head may use only the first half of the storage. Its length therefore stays below 8192
  // bytes, and the body, just as limited, always fits behind it in the 16384 bytes.
  TextBuffer head = text_buffer_over(storage, sip_connection_message_bytes);
  writeRequestStart(&head, "INVITE", *requestLine, *transit, address, port, branch, false);
  text_buffer_printf(&head, "Call-ID: %s\r\n", callId);
  text_buffer_printf(&head, "CSeq: %d INVITE\r\n", cseq);
  if (userAgent[0] != '\0') text_buffer_printf(&head, "User-Agent: %s\r\n", userAgent);
  text_buffer_printf(&head, "Allow: %s\r\n", sip_allowed_methods);
  writeContact(&head);
  if (!stillCurrent(self)) return false;
  // The recorded route is written only when the message really goes to the first hop of that
  // route. An INVITE sent directly or through the configured proxy goes without it.
  if (routeSet[0] != '\0' && transitId == recordRouteTransit && !registeredMode)
    text_buffer_printf(&head, "Route: %s\r\n", routeSet);
  if (sessionTimerEnabled) writeSessionTimer(&head);
  text_buffer_printf(&head, "Content-Type: %s\r\n", "application/sdp");
  text_buffer_printf(&head, "Content-Length: %u\r\n", static_cast<uint32_t>(body.length));
  // The credentials come last in the head because their digest depends on the method, CSeq and
  // request line, which are all settled by now. An answer without credentials leaves the head as
  // it is.
  writeAuthorization(&head, "INVITE", cseq, withCredentials, requestLine, false);
  text_buffer_printf(&head, "\r\n");
  if (text_buffer_room(&head) == 0) {
    sipLog(log_level_error, "Unable to send INVITE request, message too long");
    return false;
  }
  const uint32_t headLength = static_cast<uint32_t>(head.length);
  // The body follows the blank line directly, so that one buffer is handed to the transport as a
  // single message.
  std::memcpy(storage + headLength, bodyStorage, static_cast<size_t>(body.length));
  return transmit(storage, headLength + static_cast<uint32_t>(body.length), "INVITE", transitId);
}

// --- ACK ---

void Connection::sendAck(int32_t cseq, const char* branch, uint32_t transitId) {
  // Acknowledges a 2xx. In SIP this ACK is a transaction of its own and goes to the far end's
  // Contact, which is why callers pass the transaction's second branch and the current send
  // transit rather than those of the INVITE.
  writeAndSendAck(cseq, branch, transitId, remoteContactTransit);
}

// Acknowledges a final response of 300 and above. This ACK belongs to the INVITE's own
// transaction, so it takes the same branch, transit and request line; with another branch the far
// end could not match it and would go on repeating its response.
void Connection::sendAckForFailure(int32_t cseq, const char* branch, uint32_t transitId) {
  writeAndSendAck(cseq, branch, transitId, requestLineTransit);
}

void Connection::writeAndSendAck(int32_t cseq, const char* branch, uint32_t sendId,
                                 uint32_t requestLineId) {
  const ConnectionHandle self = handle();
  Transit* transit = nullptr;
  uint32_t address = 0;
  uint32_t port = 0;
  // On failure there is nothing left to undo, and the call may already be closed. Since this
  // method returns no result, callers check stillCurrent after each ACK.
  if (!prepareRequest("ACK", sendId, sendId, &transit, &address, &port)) return;
  const Transit* requestLine = findTransit(requestLineId);
  if (requestLine == nullptr) requestLine = transit;
  char storage[sip_connection_message_bytes];
  TextBuffer head = text_buffer_over(storage);
  writeRequestStart(&head, "ACK", *requestLine, *transit, address, port, branch, true);
  if (routeSet[0] != '\0' && sendId == recordRouteTransit && !registeredMode)
    text_buffer_printf(&head, "Route: %s\r\n", routeSet);
  text_buffer_printf(&head, "Call-ID: %s\r\n", callId);
  // The number is that of the INVITE being acknowledged. An ACK never takes a new one from
  // nextCSeq.
  text_buffer_printf(&head, "CSeq: %d ACK\r\n", cseq);
  if (userAgent[0] != '\0') text_buffer_printf(&head, "User-Agent: %s\r\n", userAgent);
  writeContact(&head);
  if (!stillCurrent(self)) return;
  text_buffer_printf(&head, "Content-Length: %u\r\n", 0u);
  writeAuthorization(&head, "ACK", cseq, false, requestLine, true);
  text_buffer_printf(&head, "\r\n");
  if (text_buffer_room(&head) == 0) {
    sipLog(log_level_error, "Unable to send ACK request, message too long");
    return;
  }
  (void)transmit(storage, static_cast<uint32_t>(head.length), "ACK", sendId);
}

// --- Responses ---

void Connection::handleResponse(const Rfc822State& message, const SipTransport&) {
  // Works in three stages: read all headers into `facts`, find the transaction the response
  // answers, then apply the facts to the dialog and let the transaction judge the response. Many
  // steps of the last stage can end the call, hence the handle kept here and the checks after
  // them.
  const ConnectionHandle self = handle();
  sipLog(log_level_trace, "Connection %08x received Response PDU", self);
  ResponseFacts facts;
  facts.code = statusCodeOf(message);
  if (facts.code < 100 || facts.code > 999) {
    sipLog(log_level_warning, "Invalid response PDU (invalid code)");
    close(12);
    return;
  }
  sipLog(log_level_trace, "Response code %d", static_cast<int32_t>(facts.code));

  // Everything is read first and applied only once the response is known to
  // belong to one of this call's transactions: a stray or forged response
  // must not change the dialog.
  const HeaderText* items = message.headerItems();
  const uint32_t count = message.itemCount();
  // A Contact counts in provisional, success and redirect responses. For 100, which comes from the
  // next hop alone, and from 400 on it is ignored, so an error response cannot move the far end's
  // address.
  const bool contactBearing = facts.code >= 101 && facts.code <= 399;
  char line[sip_joined_line_bytes];
  for (uint32_t i = 1; i < count; ++i) {
    const char* name = items[i].name;
    const char* value = items[i].value != nullptr ? items[i].value : "";
    // A line that starts with a blank continues the header above it and has no name of its own.
    // Such lines are passed over here; where the complete value matters, joinHeaderLine collects
    // them.
    if (name == nullptr || name[0] == '\0' || name[0] == ' ' || name[0] == '\t') continue;
    switch (sip_header_find(name)) {
      case SIP_HEADER_VIA:
        // Only the first branch found is kept. The topmost Via of a response is the one this side
        // wrote, so its branch identifies the transaction, and later Via lines must not replace
        // it.
        if (facts.branch[0] == '\0')
          (void)extractParameter(value, "branch=", ';', facts.branch, sizeof facts.branch);
        break;
      case SIP_HEADER_CALL_ID:
        facts.callIdSeen = true;
        joinHeaderLine(items, count, i, line, sizeof line);
        facts.callIdMatches = strcasecmp(line, callId) == 0;
        if (facts.callIdMatches)
          sipLog(log_level_trace, "Call-ID OK");
        else
          sipLog(log_level_warning, "Invalid Call-ID in response (expected %s)", callId);
        break;
      case SIP_HEADER_CSEQ:
        facts.cseqOk = parseCSeq(value, &facts.cseq, facts.method, sizeof facts.method);
        if (!facts.cseqOk) sipLog(log_level_warning, "Invalid CSeq in response PDU");
        break;
      case SIP_HEADER_CONTACT:
        if (facts.contact == nullptr && contactBearing) facts.contact = value;
        break;
      case SIP_HEADER_TO:
        facts.to = value;
        break;
      case SIP_HEADER_SUPPORTED:
        if (headerListContains(value, "timer")) facts.timerSupported = true;
        break;
      case SIP_HEADER_SESSION_EXPIRES: {
        uint32_t seconds = numberOf(value);
        // Zero covers both a real 0 and text without a number, and the header is then ignored.
        // Smaller values than the minimum are raised and not refused: 60 becomes 90, while 1800 is
        // taken as it stands.
        if (seconds == 0) {
          sipLog(log_level_warning, "Invalid Session-Expires field %s", value);
          break;
        }
        if (seconds < sip_minimum_session_expires) {
          seconds = sip_minimum_session_expires;
          sipLog(log_level_trace, "Session expires value less than allowable minimum - set to %u",
                 seconds);
        }
        facts.sessionExpires = seconds;
        facts.sessionRefresher = parseRefresher(value, false);
        // When the answer does not say who refreshes, this side takes the duty. A session that
        // both sides leave to the other would run out.
        if (facts.sessionRefresher == SIP_REFRESHER_NONE) {
          sipLog(log_level_trace, "Session timer refresher undefined - set to local");
          facts.sessionRefresher = SIP_REFRESHER_THIS_SIDE;
        }
        break;
      }
      case SIP_HEADER_MIN_SE: {
        facts.minSe = numberOf(value);
        facts.minSeSeen = true;
        const char* digits = value;
        while (*digits == ' ') ++digits;
        if (facts.minSe == 0 && *digits != '0') sipLog(log_level_trace, "Invalid Min-SE field %s", value);
        break;
      }
      case SIP_HEADER_USER_AGENT:
        facts.userAgent = value;
        break;
      case SIP_HEADER_SERVER:
        facts.server = value;
        break;
      case SIP_HEADER_CONTENT_TYPE:
        facts.contentType = value;
        break;
      case SIP_HEADER_ALLOW:
        facts.allowSeen = true;
        joinHeaderLine(items, count, i, line, sizeof line);
        // The joined line is searched, so methods named on a folded continuation are found too.
        // Both flags are only ever raised, which makes several Allow headers count together as one
        // list.
        if (strcasestr(line, "INFO") != nullptr) facts.allowsInfo = true;
        if (strcasestr(line, "UPDATE") != nullptr) facts.allowsUpdate = true;
        break;
      case SIP_HEADER_WARNING:
        sipLog(log_level_trace, "Remote warning: %s", value);
        break;
      case SIP_HEADER_RECORD_ROUTE:
        ++facts.recordRouteCount;
        break;
      default:
        break;
    }
  }
  if (!facts.callIdMatches) {
    sipLog(log_level_warning, "Invalid response PDU received");
    return;
  }
  ClientTransaction* transaction = nullptr;
  // The CSeq number alone is not enough, because a CANCEL shares the number of its INVITE; the
  // method tells them apart. The branch is compared only when the Via carried one. Without a match
  // nothing of the response has been applied, so returning here leaves the dialog untouched.
  if (facts.cseqOk) {
    for (ClientTransaction* t = clientTransactions.head; t != nullptr; t = t->nextInList()) {
      if (static_cast<uint32_t>(t->cseqNumber()) != facts.cseq) continue;
      if (strcasecmp(sip_method_name(t->transactionType()), facts.method) != 0) continue;
      if (facts.branch[0] != '\0' && std::strcmp(t->branchText(), facts.branch) != 0) continue;
      transaction = t;
      break;
    }
  }
  if (transaction == nullptr) {
    sipLog(log_level_trace, "Failed to find transaction for %s response", facts.method);
    return;
  }
  const bool inviteResponse = strcasecmp(facts.method, "INVITE") == 0;

  // The Record-Route values, joined in message order.
  if (facts.recordRouteCount > 0) {
    char joined[sip_route_set_bytes];
    size_t length = 0;
    joined[0] = '\0';
    for (uint32_t i = 1; i < count; ++i) {
      if (items[i].name == nullptr || sip_header_find(items[i].name) != SIP_HEADER_RECORD_ROUTE)
        continue;
      size_t valueLength = joinHeaderLine(items, count, i, line, sizeof line);
      if (length == 0 && valueLength >= sizeof joined) {
        sipLog(log_level_warning, "Single record route too long");
        close(2);
        return;
      }
      // The two extra bytes are the comma and the terminating zero. With 2049 bytes of space and
      // 1000 already used, a value of 1047 characters just fits (1000 + 1 + 1047 + 1) and one of
      // 1048 ends the call. A shortened route would send later requests the wrong way.
      if (length != 0 && length + 1 + valueLength + 1 > sizeof joined) {
        sipLog(log_level_warning, "Record route info too long");
        close(2);
        return;
      }
      if (length != 0) joined[length++] = ',';
      std::memcpy(joined + length, line, valueLength + 1);
      length += valueLength;
    }
    // In a response the proxy nearest to the far end stands first, but the caller's requests must
    // pass the nearest proxy first (RFC 3261 12.1.2). "a,b,c" therefore becomes "c,b,a". If the
    // list cannot be reversed, the route set is emptied rather than kept half done.
    if (!reverseList(joined, routeSet, sizeof routeSet)) routeSet[0] = '\0';
    char first[sip_route_set_bytes];
    copy_string_bounded(first, sizeof first, routeSet);
    // Only the first hop is needed to send, so the copy is cut at the first comma; `routeSet`
    // itself keeps the whole list for the Route header.
    first[std::strcspn(first, ",")] = '\0';
    char uriText[sip_uri_text_bytes] = {};
    SipUri recordRoute;
    if (!registeredMode && extractNameAddr(first, nullptr, 0, uriText, sizeof uriText) &&
        parseUriText(uriText, &recordRoute, transport)) {
      // A route entry may come without a host. It is then borrowed from the first transit with a
      // known one, trying the earlier record route, then the target, then the far end's Contact.
      if (recordRoute.host[0] == '\0') {
        for (uint32_t id : {recordRouteTransit, targetTransit, remoteContactTransit}) {
          const Transit* known = findTransit(id);
          if (known != nullptr && known->route != nullptr && known->route->host[0] != '\0') {
            copy_string_bounded(recordRoute.host, sizeof recordRoute.host, known->route->host);
            break;
          }
        }
      }
      recordRouteTransit = establishTransit(recordRoute, true, false, nullptr);
      if (!stillCurrent(self)) return;
    }
  }

  if (facts.contact != nullptr) {
    char uriText[sip_uri_text_bytes] = {};
    char name[sip_connection_text_bytes] = {};
    const Transit* contactTransit = findTransit(remoteContactTransit);
    const SipTransport& contactTransport = transitTransport(contactTransit, transport);
    SipUri contact;
    if (extractNameAddr(facts.contact, name, sizeof name, uriText, sizeof uriText) &&
        parseUriText(uriText, &contact, contactTransport)) {
      if (name[0] != '\0') copy_string_bounded(remoteContactName, sizeof remoteContactName, name);
      if (!registeredMode) {
        // The Contact is resolved now only when no recorded route exists. With one, in-dialog
        // requests travel to the route's first hop, and the Contact is needed merely as the
        // address in the request line.
        uint32_t id =
            establishTransit(contact, recordRouteTransit == sip_no_transit, false, nullptr);
        if (!stillCurrent(self)) return;
        // A failed set-up keeps the former transit, so the dialog still has an address for its
        // next request.
        if (id != sip_no_transit) remoteContactTransit = id;
      }
    }
  }

  if (facts.to != nullptr) {
    if (remoteTargetName[0] == '\0') {
      char name[sip_connection_text_bytes] = {};
      if (extractNameAddr(facts.to, name, sizeof name, nullptr, 0) && name[0] != '\0')
        copy_string_bounded(remoteTargetName, sizeof remoteTargetName, name);
    }
    char tag[sip_tag_bytes] = {};
    if (extractParameter(facts.to, "tag=", ';', tag, sizeof tag)) {
      // Before the call is connected a later response may replace the tag, since a forked INVITE
      // can be answered by several ends and a later one may take the call. Example: a 180 with tag
      // "a" followed by a 200 with tag "b" leaves "b". Once connected, the tag is fixed.
      if (remoteTag[0] == '\0') {
        sipLog(log_level_trace, "Received remote tag");
        copy_string_bounded(remoteTag, sizeof remoteTag, tag);
      } else if (strcasecmp(remoteTag, tag) != 0) {
        // A forked or stray answer must not move an established dialog.
        if (!connected) {
          sipLog(log_level_trace, "Remote tag changed");
          copy_string_bounded(remoteTag, sizeof remoteTag, tag);
        } else {
          sipLog(log_level_warning, "Remote tag of a connected call kept");
        }
      } else {
        sipLog(log_level_trace, "Remote tag OK");
      }
    } else if (facts.code > 199) {
      sipLog(log_level_trace, "Failed to find tag in \"To:\" header field");
    }
    char epid[sip_tag_bytes] = {};
    if (remoteEpid[0] == '\0' && extractParameter(facts.to, "epid=", ';', epid, sizeof epid)) {
      sipLog(log_level_trace, "Received remote epid");
      copy_string_bounded(remoteEpid, sizeof remoteEpid, epid);
    }
  }
  // Kept for writeSessionTimer, which repeats it as Min-SE, and for retrySessionInterval, which
  // raises the interval to it after a refusal. It must be stored before the outcome is handled
  // further down.
  if (facts.minSeSeen) minSessionInterval = facts.minSe;

  PeerInfo fromUserAgent{};
  PeerInfo fromServer{};
  if (facts.userAgent != nullptr) classifyPeerUserAgent(&fromUserAgent, facts.userAgent);
  if (facts.server != nullptr) classifyPeerUserAgent(&fromServer, facts.server);
  // User-Agent takes precedence over Server. If neither names a known kind, the earlier value
  // stays, so a proxy's bare response does not erase what is already known about the far end.
  if (fromUserAgent.kind != PEER_UNKNOWN)
    peer = fromUserAgent;
  else if (fromServer.kind != PEER_UNKNOWN)
    peer = fromServer;

  for (uint32_t i = 1; i < count; ++i) {
    if (items[i].name == nullptr) continue;
    SipHeaderId id = sip_header_find(items[i].name);
    if (id != SIP_HEADER_WWW_AUTHENTICATE && id != SIP_HEADER_PROXY_AUTHENTICATE &&
        id != SIP_HEADER_AUTHENTICATION_INFO)
      continue;
    joinHeaderLine(items, count, i, line, sizeof line);
    // The challenge is stored before the transaction's outcome is handled, because
    // retryAuthenticated computes the new credentials from it in this same call.
    if (id == SIP_HEADER_WWW_AUTHENTICATE) wwwAuthentication.onChallenge(line);
    if (id == SIP_HEADER_PROXY_AUTHENTICATE) proxyAuthentication.onChallenge(line);
    if (id == SIP_HEADER_AUTHENTICATION_INFO) wwwAuthentication.onAuthenticationInfo(line);
  }

  if (facts.allowSeen) {
    if (!facts.allowsInfo) sipCallback(*stack, &SipCallbacks::allowFastUpdate, self, uint8_t{0});
    // A far end that lists its methods without UPDATE gets its session refreshes as re-INVITEs.
    // The flag is not cleared here again, so one such response decides for the rest of the call.
    if (!facts.allowsUpdate && peer.kind != PEER_PAVO2) refreshWithInvite = true;
  }
  if (peer.kind == PEER_UCCP) refreshWithInvite = true;

  if (facts.code == 200 && inviteResponse) {
    // Every 2xx to an INVITE (the first or a refresh) starts the session's
    // interval again (RFC 4028).
    if (registeredMode) {
      // Timer support and a usable interval in the answer mean both sides run the timer with the
      // far end's interval. Otherwise this side keeps its own interval and, unless the answer
      // named a refresher, does the refreshing itself. Registered calls run without a session
      // timer.
      sessionTimerEnabled = false;
    } else if (facts.timerSupported && facts.sessionExpires != 0) {
      sessionInterval = facts.sessionExpires;
      if (facts.sessionRefresher != refresher) {
        refresher = facts.sessionRefresher;
        sipLog(log_level_trace,
               "Enabling mutual session timer, duration %us, %s stack to send keep-alives",
               sessionInterval, refresher == SIP_REFRESHER_THIS_SIDE ? "local" : "remote");
      }
    } else {
      if (facts.sessionRefresher == SIP_REFRESHER_FAR_SIDE)
        sipLog(log_level_error, "Far end requests to be refresher but does not support timers");
      refresher = facts.sessionRefresher != SIP_REFRESHER_NONE ? facts.sessionRefresher
                                                               : SIP_REFRESHER_THIS_SIDE;
      sipLog(log_level_trace,
             "Enabling one-sided session timer, duration %us, local stack to send keep-alives",
             sessionInterval);
    }
    if (!registeredMode) armSessionTimer();
  }

  // Another body type on an answer counts as no SDP.
  const bool hasSdp = facts.contentType != nullptr &&
                      strncasecmp(facts.contentType, "application/sdp", 15) == 0 &&
                      message.bodyReceived() > 0;
  // The outcome is taken only now, with tag, route, Contact and peer applied, because the handlers
  // behind it write the ACK or the next request from those fields.
  TransactionEvent outcome{};
  transaction->takeResponse(facts.code, facts.method, &message, &outcome);
  handleTransactionResult(transaction, outcome, &message, hasSdp, facts.code);
}

// --- Outcomes ---

void Connection::handleTransactionResult(ClientTransaction* transaction,
                                         const TransactionEvent& outcome,
                                         const Rfc822State* response, bool hasSdp,
                                         uint32_t statusCode) {
  // Order matters throughout: INVITE handling first, then the retries, which hand the call to a
  // new transaction and return, and last the freeing and the close. `transaction` may be freed by
  // a close on the way, so it must not be used after a failed stillCurrent.
  if (transaction == nullptr) return;
  const ConnectionHandle self = handle();
  const uint32_t type = transaction->transactionType();
  const bool invite = transactionTypeIsInvite(type);
  const bool isRedirect = sip_response_is_redirect(statusCode);
  // A call redirected this often is likely caught in a loop of redirects.
  const bool redirectsExhausted = isRedirect && invite && !connected && redirectCount >= sip_max_redirects;
  bool closeAfter = false;

  // 491 means that both sides sent an offer at the same moment. The call itself is fine, so the
  // request is tried again later instead of being treated as a refusal.
  if (outcome.final && !outcome.success && statusCode == 491 && connected && !closing &&
      (invite || type == TRANSACTION_UPDATE_WITH_SDP)) {
    retryAfterRequestPending(transaction);
    return;
  }
  if (outcome.final && outcome.success && type == TRANSACTION_UPDATE_WITH_SDP) {
    handleUpdateAnswer(response, hasSdp);
    if (!stillCurrent(self)) return;
  }

  if (invite) {
    // Any final response, good or bad, stops the guard on call set-up. A retry of a call that is
    // not yet connected arms it again in retryWith.
    if (outcome.final) callEstablishmentTimer.clear();
    // The close came before any response, when a CANCEL was not yet allowed. The first provisional
    // response moves the transaction to proceeding, and the CANCEL goes out now; clearing the flag
    // first keeps it from being sent twice.
    if (closing && cancelWanted && transaction->currentState() == ClientTransaction::proceeding) {
      cancelWanted = false;
      sendCancelFor(*transaction);
      if (!stillCurrent(self)) return;
    }
    if (outcome.final && outcome.success) {
      // The far end accepted while this side was already ending the call, for instance when its
      // 200 crossed the CANCEL. The 2xx must still be acknowledged, and close can then end the
      // dialog that has come into being.
      if (closing) {
        sendAck(transaction->cseqNumber(), transaction->secondBranchText(), sendTransitId());
        if (stillCurrent(self)) close(5);
        return;
      }
      handleInviteSuccess(transaction, response, hasSdp);
      if (!stillCurrent(self)) return;
    } else if (outcome.final) {
      // A failure with a remedy falls through to the retries below, whose common helper sends the
      // ACK. The others end here, where connectFailedFor sends it. The limit works out so that
      // five redirects are followed, raising redirectCount from 0 to 5, and the sixth 3xx fails
      // the call.
      if (!sip_response_is_retry_worthy(statusCode, &peer) || redirectsExhausted) {
        connectFailedFor(transaction, 1);
        return;
      }
    } else if (outcome.repeat && statusCode >= 200) {
      if (outcome.success)
        sendAck(transaction->cseqNumber(), transaction->secondBranchText(), sendTransitId());
      else
        sendAckForFailure(transaction->cseqNumber(), transaction->branchText(),
                          transaction->transit());
      if (!stillCurrent(self)) return;
    } else if (!outcome.success && sip_response_is_ringing(statusCode) && !closeReported) {
      sipCallback(*stack, &SipCallbacks::ringing, self);
      if (!stillCurrent(self)) return;
    }
    // The close is only noted here and carried out at the end, after the transaction has been
    // freed. An error takes precedence over a time-out, and a transaction that terminates after a
    // final response counts as neither.
    if (outcome.error) {
      sipLog(log_level_trace, "Transaction error");
      closeReason = 12;
      closeAfter = true;
    } else if (outcome.terminated && !outcome.final) {
      sipLog(log_level_trace, "Transaction timed out");
      closeReason = 15;
      closeAfter = true;
    }
  }

  if (outcome.final && !outcome.success && statusCode >= 300) {
    switch (type) {
      case TRANSACTION_INFO_FAST_UPDATE:
        sipLog(log_level_trace, "Endpoint unable to process Fast Update Requests - discontinuing");
        sipCallback(*stack, &SipCallbacks::allowFastUpdate, self, uint8_t{0});
        break;
      case TRANSACTION_INFO_DTMF:
        sipLog(log_level_trace, "Endpoint unable to process DTMF request");
        break;
      case TRANSACTION_INFO_H239:
        sipLog(log_level_trace, "Endpoint unable to process SH239 request");
        break;
      default:
        break;
    }
  }
  // Each remedy starts a new transaction and returns. Falling through would free or close on
  // behalf of a request whose successor is already on its way.
  if (outcome.final && !outcome.success && !redirectsExhausted) {
    if (isRedirect) {
      retryRedirect(transaction);
      return;
    }
    if (sip_response_is_challenge(statusCode)) {
      retryAuthenticated(transaction, statusCode == 407);
      return;
    }
    if (sip_response_is_interval_too_small(statusCode)) {
      retrySessionInterval(transaction);
      return;
    }
    if (sip_response_is_encryption_refused(statusCode, &peer) &&
        (invite || type == TRANSACTION_UPDATE_WITH_SDP)) {
      retryWithoutEncryption(transaction);
      return;
    }    if (type == TRANSACTION_UPDATE && statusCode >= 300 &&
        !(statusCode == 405 && peer.kind == PEER_PAVO2)) {
      refreshWithUpdateRefused(transaction);
      return;
    }
  }
  // A refresh that got no final answer at all is handled like a refused one, so silence on UPDATE
  // does not end the call at this point.
  if (type == TRANSACTION_UPDATE && !outcome.final && (outcome.error || outcome.terminated)) {
    refreshWithUpdateRefused(transaction);
    return;
  }
  // The comparison relies on the INFO types being numbered side by side, with fast update first
  // and H239 last. A new INFO type has to be placed between them, or its final response would
  // leave infoOutstanding set.
  if (outcome.final && type >= TRANSACTION_INFO_FAST_UPDATE && type <= TRANSACTION_INFO_H239)
    infoOutstanding = false;
  if (outcome.final && !outcome.terminated && statusCode >= 200 && statusCode != 401 &&
      statusCode != 407) {
    wwwAuthentication.noteFinalResponse();
    proxyAuthentication.noteFinalResponse();
  }
  if (outcome.terminated && outcome.error && type == TRANSACTION_INFO_FAST_UPDATE) {
    sipLog(log_level_trace,
           "Endpoint unable to process Fast Update Requests (no response) - discontinuing");
    sipCallback(*stack, &SipCallbacks::allowFastUpdate, self, uint8_t{0});
    if (!stillCurrent(self)) return;
  }
  // The transaction is freed before the close, so that a closing call whose last transaction this
  // was can give up its slot right away.
  if (outcome.error || outcome.terminated) freeClient(transaction);
  if (closing || closeAfter) close(closeReason);
}

void Connection::handleInviteSuccess(ClientTransaction* transaction, const Rfc822State* response,
                                     bool hasSdp) {
  // Serves the first answer and later re-INVITEs alike: it analyses the SDP, reports the result to
  // the application and acknowledges. callConnected is reported once per call, while the
  // capabilities are reported for every usable answer because the media may have changed.
  const ConnectionHandle self = handle();
  const uint32_t ackTransit = transaction->transit();
  bool usable = response != nullptr && hasSdp;
  if (!usable)
    sipLog(log_level_warning, "No SDP in INVITE response (or no INVITE response received)");
  else
    usable = analyseSdp(response, false);
  if (!usable) {
    // Every 2xx is acknowledged; a call without usable media then ends.
    sendAck(transaction->cseqNumber(), transaction->secondBranchText(), sendTransitId());
    if (stillCurrent(self)) close(4);
    return;
  }
  char name[256];
  remotePartyName(name, sizeof name);
  const Transit* send = sendTransit();
  const uint32_t ownAddress = localAddress();
  if (!stillCurrent(self)) return;
  // The address taken from the Via is preferred when there is one; otherwise the address of the
  // route in use stands in, and 0 tells the application that neither is known.
  const uint32_t farEnd = farEndViaAddress != 0 ? farEndViaAddress
                          : send != nullptr && send->route != nullptr ? send->route->address
                                                                      : 0;
  if (!connected) {
    sipCallback(*stack, &SipCallbacks::callConnected, self, static_cast<const char*>(name), farEnd,
                ownAddress, remoteCapabilities, farEndCameraControl,
                static_cast<const sdp_media_directions*>(&directions), maxTransmitBitRate,
                maxReceiveBitRate, static_cast<const PeerInfo*>(&peer));
    connected = true;
  }
  if (registeredMode || peer.kind == PEER_ASTERISK) armFastUpdateTimer();
  if (peer.kind == PEER_UCCP) sipCallback(*stack, &SipCallbacks::allowFastUpdate, self, uint8_t{0});
  sipLog(log_level_trace, "Connected");
  // The payload number is passed on only when telephone events were agreed. Otherwise it is 0,
  // whatever the table holds.
  sipCallback(*stack, &SipCallbacks::dtmfEvents, self, telephoneEvent,
              telephoneEvent != 0 ? mediaLines.telephone_event_payload : 0u);
  sipCallback(*stack, &SipCallbacks::remoteCapabilities, self, remoteCapabilities,
              localCapabilities, farEndCameraControl,
              static_cast<uint8_t>(mediaLines.camera_control_payload), uint8_t{0},
              static_cast<const StreamAddress*>(&streams.entries[sip_stream_audio]),
              static_cast<const StreamAddress*>(&streams.entries[sip_stream_video]),
              static_cast<const StreamAddress*>(&streams.entries[sip_stream_content]),
              static_cast<const StreamAddress*>(&streams.entries[sip_stream_far_end_camera_control]),
              static_cast<const sdp_media_directions*>(&directions),
              static_cast<const sdp_crypto_set*>(&keys),
              static_cast<const bfcp_participant_info*>(&participant));
  remoteCapabilitiesDelivered = true;
  (void)ackTransit;
  sendAck(transaction->cseqNumber(), transaction->secondBranchText(), sendTransitId());
}

void Connection::connectFailed(int32_t cseq, const char* branch, uint32_t transitId,
                               uint32_t reason) {
  const ConnectionHandle self = handle();
  // The refusal is acknowledged before the application is told and the call closed, because the
  // ACK needs the dialog's transits and texts. Sending it can itself end the call, hence the check
  // that follows.
  sendAckForFailure(cseq, branch, transitId);
  if (!isActive() || handle() != self) return;
  // After the close was reported the application hears nothing more of the call.
  if (!closeReported) sipCallback(*stack, &SipCallbacks::outgoingCallFailed, self);
  close(reason);
  sipLog(log_level_trace, "Connect failed");
}

void Connection::connectFailedFor(ClientTransaction* transaction, uint32_t reason) {
  // The branch is copied because sending the ACK can close the call, which frees the transaction
  // and the text inside it.
  char branch[sip_branch_bytes];
  copy_string_bounded(branch, sizeof branch, transaction->branchText());
  connectFailed(transaction->cseqNumber(), branch, transaction->transit(), reason);
}

// --- Retries ---

bool Connection::retryWith(ClientTransaction* failed, uint32_t transitId, bool withCredentials,
                           const char* noTransaction, const char* noTransit,
                           const char* badTransit) {
  // Common to all retries: acknowledge the refused INVITE, then send the same kind of request
  // under a new CSeq. False means that no retry is under way. For an INVITE the call has then
  // ended; after any other request it may go on.
  const ConnectionHandle self = handle();
  const uint32_t type = failed->transactionType();
  const bool invite = transactionTypeIsInvite(type);
  if (invite) {
    sendAckForFailure(failed->cseqNumber(), failed->branchText(), failed->transit());
    if (!stillCurrent(self)) return false;
    // A retry before the call is connected opens a new dialog, so the tag that came with the
    // refusal must not appear in its To header. In a connected call the tag belongs to the dialog
    // and stays.
    if (!connected) remoteTag[0] = '\0';
  }
  // Only a failed INVITE retry destroys the call. It does so after freeing the transaction and
  // only if the call still exists, as a failed send may have closed it.
  auto giveUp = [&](const char* text, ClientTransaction* transaction) {
    sipLog(log_level_error, "%s", text);
    freeClient(transaction);
    if (invite && stillCurrent(self)) destroy();
    return false;
  };
  ClientTransaction* retry = allocateClientTransaction(&clientTransactions, stack);
  if (retry == nullptr) return giveUp(noTransaction, nullptr);
  const Transit* transit = findTransit(transitId);
  if (transit == nullptr) return giveUp(noTransit, retry);
  // Each retry gives the call a new establishment period: no call waits
  // unbounded, and none is cut short by the time its earlier attempts took.
  if (invite && !connected) armCallEstablishmentTimer();
  const int32_t cseq = nextCSeq++;
  if (!retry->start(type, transitTransport(transit, transport), self, cseq,
                    &Connection::sendClientRequest, stack, transitId, routeStateOf(*transit),
                    true))
    return giveUp(badTransit, retry);
  // Credentials and payload are put in place before routeChanged is called, so a send made from
  // there already has them. The payload comes from the failed request, so an INFO is repeated with
  // its content.
  retry->setWithCredentials(withCredentials);
  retry->requestPayload() = failed->requestPayload();
  if (!retry->routeChanged(routeStateOf(*transit))) {
    if (!stillCurrent(self)) return false;
    return giveUp(badTransit, retry);
  }
  return stillCurrent(self);
}

void Connection::retryRedirect(ClientTransaction* failed) {
  if (transactionTypeIsInvite(failed->transactionType()) && !connected) {
    // handleResponse has already made the Contact of the 3xx the far end's transit. This flag is
    // what makes sendInvite name that Contact in the request line instead of the original address.
    redirected = true;
    ++redirectCount;
  }
  (void)retryWith(failed, sendTransitId(), false, "Unable to create transaction for redirect",
                  "Unable to create transaction for redirect due to lack of transit route",
                  "Unable to create transaction for redirect due to invalid transit route");
}

void Connection::retryAuthenticated(ClientTransaction* failed, bool isProxy) {
  AuthState& auth = isProxy ? proxyAuthentication : wwwAuthentication;
  const bool invite = transactionTypeIsInvite(failed->transactionType());
  // The question is put for the number the retry would get, since retryWith takes nextCSeq for it.
  // If the credentials may not be tried again or cannot answer the challenge, the refusal stands.
  if (!auth.mayRetry(static_cast<uint32_t>(nextCSeq)) || !auth.canAuthenticate(true, false)) {
    // A request such as an INFO or UPDATE that cannot be authenticated is only logged. It is no
    // reason to end a call that is otherwise working.
    if (!invite) {
      sipLog(log_level_warning, "Unable to authenticate");
      return;
    }
    if (isProxy)
      sipLog(log_level_error, "Unable to authenticate");
    else
      sipLog(log_level_error, "Unable to authenticate%s", " - authentication failed");
    if (connected)
      close(3);
    else
      connectFailedFor(failed, 3);
    return;
  }
  (void)retryWith(failed, failed->transit(), true, "Unable to create transaction for authentication",
                  "Unable to create transaction for authentication due to lack of route",
                  "Unable to create transaction for authentication due to invalid route");
}

void Connection::retrySessionInterval(ClientTransaction* failed) {
  // Three steps, so that refusals cannot repeat for ever: take the far end's minimum if it is
  // higher, else double, else go without a timer. With no Min-SE received, 500 becomes 1000, 2000
  // and 4000, and the next refusal switches the timer off. With a minimum of 1800, 500 becomes
  // 1800 at once.
  sessionTimerEnabled = true;
  if (sessionInterval < minSessionInterval)
    sessionInterval = minSessionInterval;
  else if (sessionInterval <= kSessionIntervalDoublingLimit)
    sessionInterval *= 2;
  else
    sessionTimerEnabled = false;
  (void)retryWith(failed, failed->transit(), true,
                  "Unable to create transaction for resend due to session expires",
                  "Unable to create transaction for resent INVITE due to lack of transit route",
                  "Unable to create transaction for resent INVITE due to invalid transit route");
}

void Connection::retryWithoutEncryption(ClientTransaction* failed) {
  bool anyKey = false;
  for (sdp_crypto_media media : {sdp_crypto_audio, sdp_crypto_video, sdp_crypto_content})
    if (sdp_crypto_set_transmit(&keys, media)->mode != rtp_crypto_mode_none) anyKey = true;
  // Without a key in the offer, encryption cannot have been the cause and a retry would change
  // nothing, so the call fails. Since the keys are cleared below, a second refusal of the same
  // kind ends here and not in a loop.
  if (!anyKey) {
    connectFailedFor(failed, 1);
    return;
  }
  sdp_crypto_set_init(&keys);
  (void)retryWith(failed, failed->transit(), true,
                  "Unable to create transaction for resend due to lack of encryption",
                  "Unable to create transaction for resent INVITE due to lack of transit route",
                  "Unable to create transaction for resent INVITE due to invalid transit route");
}

// --- SDP analysis ---

bool Connection::analyseSdp(const Rfc822State* message, bool isOffer) {
  (void)isOffer;
  sipLog(log_level_trace, "Analysing SDP");
  // The parsed description takes its memory from this allocator, and the reset gives back what the
  // previous SDP used. Nothing from an earlier analysis may therefore still point into it.
  if (sdpAllocator != nullptr) block_allocator_reset(sdpAllocator);
  // The result is collected in a fresh table and copied to `mediaLines` only at the end. An SDP
  // that fails to parse, or has no usable address, leaves the dialog's table as it was.
  sdp_media_lines table;
  sdp_media_lines_init(&table);
  SDP_INFO info;
  if (sdpAllocator == nullptr || message == nullptr ||
      sdp_info_parse(&info, sdpAllocator, message->body(), message->bodyReceived()) == 0) {
    sipLog(log_level_warning, "Failed to parse SDP in INVITE response");
    if (failureReason == 0) failureReason = 5;
    return false;
  }
  sdpSeen = true;
  // The value is in kilobits and can only lower a limit that is already set: with 4,000,000 in
  // force, "CT:1920" gives 1,920,000, while "CT:6000" or a value without a number changes nothing.
  // When no limit is set, the far end's value is taken as it is.
  if (const char* bandwidth = sdp_info_find_session_bandwidth(&info)) {
    const char* colon = std::strchr(bandwidth, ':');
    uint32_t rate = colon != nullptr ? numberOf(colon + 1) * 1000 : 0;
    if (maxTransmitBitRate == 0 || (rate != 0 && rate < maxTransmitBitRate)) maxTransmitBitRate = rate;
  } else if (maxTransmitBitRate == 0) {
    maxTransmitBitRate = 2'000'000;
  }
  if (const char* information = sdp_info_find_information(&info);
      information != nullptr && startsWithIgnoreCase(information, "txAS:"))
    maxReceiveBitRate = numberOf(information + 5) * 1000;
  if (const char* origin = sdp_info_find_origin(&info);
      origin != nullptr && startsWithIgnoreCase(origin, "aethra")) {
    peer.kind = PEER_AETHRA;
    peer.family = PEER_FAMILY_AETHRA;
    if (strcasestr(origin, "aethrax5") != nullptr) peer.product = PEER_PRODUCT_AETHRA_X5;
    if (strcasestr(origin, "aethraveg") != nullptr) peer.product = PEER_PRODUCT_AETHRA_VEGA;
  }
  if (const char* session = sdp_info_find_session_name(&info);
      session != nullptr && startsWithIgnoreCase(session, "PAVO2 Session")) {
    peer.kind = PEER_PAVO2;
    peer.family = PEER_FAMILY_VELDMARK;
    peer.product = 37;
  }
  uint32_t sessionAddress = 0;
  // This address stands in for each stream that names none, so an SDP without a readable one is
  // refused even if its media lines are in order.
  if (sdp_info_get_connection_address(&info, &sessionAddress) == 0) {
    sipLog(log_level_warning, "Can't parse 'c' field in SDP");
    if (failureReason == 0) failureReason = 5;
    return false;
  }
  sipLog(log_level_trace, "remote media address: \"%I\"", sessionAddress);
  // The flags steer the parser and must be set before sdp_parse runs, but after the origin and
  // session name checks above, which can still change the peer kind they depend on.
  if (peer.kind == PEER_CORVANE) table.flags |= fixed_h264_answer;
  if (peer.kind == PEER_VELDMARK) table.flags |= bfcp_never_connect;
  if (peer.product == 35) table.flags |= no_cif4;
  if (peer.kind == PEER_AVAYA) table.flags |= omit_disabled_lines;
  if (peer.kind == PEER_UCCP) table.flags |= session_bandwidth_ct;

  // Cleared first, so that a stream missing from the new SDP does not keep the address and port of
  // the previous one.
  streams = StreamAddresses{};
  uint32_t reason = 0;
  remoteCapabilities = sdp_parse(&info, &streams, &farEndCameraControl, &telephoneEvent,
                                 maxTransmitBitRate, &reason, &directions, &keys, &participant,
                                 &table, false);
  capability_set_trace(sip_log_category(), __FILE__, __LINE__, log_level_debug, remoteCapabilities);
  if (registeredMode) sdp_crypto_set_init(&keys);
  // The first reason recorded is kept, because it is closest to the cause. The method succeeds
  // only while failureReason is 0, so a reason set before this call makes the result false as
  // well.
  if (reason != 0 && failureReason == 0) failureReason = reason;
  if (failureReason == 0 && !remoteCapabilities) failureReason = 7;
  if (table.flags & haivision_peer) {
    peer.kind = PEER_HAIVISION;
    peer.family = PEER_FAMILY_HAIVISION;
  }
  // Streams the far end put on hold keep their zero address.
  for (StreamAddress& entry : streams.entries) {
    // The order of the three lines counts: RTCP takes the RTP address after that has been filled
    // in from the session. A missing RTCP port is the one after the RTP port, so 49170 gives
    // 49171; a stream without an RTP port gets none.
    if (entry.rtpAddress == 0 && entry.held == 0) entry.rtpAddress = sessionAddress;
    if (entry.rtcpAddress == 0 && entry.held == 0) entry.rtcpAddress = entry.rtpAddress;
    if (entry.rtcpPort == 0 && entry.rtpPort != 0) entry.rtcpPort = static_cast<uint16_t>(entry.rtpPort + 1);
  }
  if (participant.address == 0 && participant.port != 0) participant.address = sessionAddress;
  sdp_media_lines_copy(&mediaLines, &table);
  return failureReason == 0;
}
