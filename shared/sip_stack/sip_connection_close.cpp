// Ending the call: close with its reasons, destroy, the BYE and CANCEL a
// closing dialog sends, and the writer of the requests a call sends inside
// its dialog besides the INVITE and its ACK.
#include <cstring>

#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_response.h"
#include "shared/sip_stack/sip_stack_internal.h"

namespace {

// The answer an incoming INVITE still open gets for each close reason.
struct CloseFailure {
  // Matched against the reason passed to close(). Reasons without a row, such as 1, 2 or 12, get
  // the default of failureReasonFor().
  uint32_t closeReason;
  uint32_t failureReason;
};
constexpr CloseFailure kCloseFailures[] = {
    {3, SIP_REASON_ENCRYPTION_REQUIRED},   {4, SIP_REASON_NO_SHARED_CODECS},
    {8, SIP_REASON_ROUTE_ERROR},           {9, SIP_REASON_SERVICE_UNAVAILABLE},
    {10, SIP_REASON_NO_RECEIVE_ADDRESS},
};

uint32_t failureReasonFor(uint32_t closeReason) {
  for (const CloseFailure& entry : kCloseFailures)
    if (entry.closeReason == closeReason) return entry.failureReason;
  return SIP_REASON_UNKNOWN_METHOD;  // 403 "Forbidden"
}

}  // namespace

// May run several times for one call: the first pass tells the application, and later passes, made
// as transactions end, reach destroy() once both transaction lists are empty. A closeReason or
// failureReason already set is kept.
void Connection::close(uint32_t reason) {
  if (!isActive()) return;
  // Callbacks and sends below can end this connection. Comparing against this handle with
  // stillCurrent() shows whether the members still belong to the call being closed.
  const ConnectionHandle self = handle();
  // Must precede answerOpenInvites(), which answers with this reason. An earlier value wins:
  // cancelServerInvite() stores SIP_REASON_REQUEST_CANCELLED and then calls close(1), which would
  // otherwise replace it with the default.
  if (failureReason == 0) failureReason = failureReasonFor(reason);
  bool report = false;
  if (!closeReported) {
    // Set even when the application never heard of the call; report then stays false, and a later
    // destroy() does not report it either.
    closeReported = true;
    report = applicationKnows;
  }
  if (closeReason == 0) closeReason = reason;
  if (transport.isTunnel()) {
    // The application ends the tunnel itself: nothing is sent for the call.
    sipLog(log_level_trace, "Deactivating tunneled connection immediately");
    closing = true;
    finish(report, reason);
    return;
  }
  if (report) {
    sipCallback(*stack, &SipCallbacks::closed, self, reason);
    sipCallback(*stack, &SipCallbacks::destroyed, self);
    if (!stillCurrent(self)) return;
  }
  // Transactions that never started have nothing to finish.
  for (ClientTransaction* t = clientTransactions.head; t != nullptr;) {
    // Read before the transaction may be freed, as the link goes with it.
    ClientTransaction* next = t->nextInList();
    if (!t->isStarted()) freeClient(t);
    t = next;
  }
  for (ServerTransaction* t = serverTransactions.head; t != nullptr;) {
    ServerTransaction* next = t->nextInList();
    if (!t->isStarted()) freeServerTransaction(&t);
    t = next;
  }

  // The far end has already ended the call. With closing set here, neither branch below runs, so
  // no BYE or CANCEL leaves and the call only waits for its transactions.
  if (reason == 1) {
    if (!closing) sipLog(log_level_trace, "Far end closed connection");
    closing = true;
  } else if (reason == 12) {
    sipLog(log_level_error, "Closing connection due to error");
    closing = true;
    // Unlike the other reasons, an error does not wait for running transactions.
    destroy();
    return;
  }
  // Testing closing keeps a later pass from sending a second BYE. Reason 5 bypasses both tests and
  // sends one even for a call that is unconnected or already closing.
  if ((connected && !closing) || reason == 5) {
    closing = true;
    if (!sendBye()) {
      if (stillCurrent(self)) destroy();
      return;
    }
  } else if (!connected && !closing) {
    closing = true;
    if (outgoing) {
      // For other reasons the outgoing INVITE is left to run, and the call stays until that
      // transaction ends.
      if (reason == 2 || reason == 15) cancelOpenInvites();
    } else {
      answerOpenInvites();
    }
  }
  if (!stillCurrent(self)) return;
  // Running transactions finish first; each end comes back here.
  if (clientTransactions.head == nullptr && serverTransactions.head == nullptr) destroy();
}

void Connection::destroy() {
  if (!isActive()) return;
  // After close() has reported, this is false, so finish() is not asked to report the end a second
  // time.
  bool report = !closeReported;
  closeReported = true;
  finish(report, closeReason);
}

// Returns false when no BYE is under way and the call still needs ending; the callers then call
// destroy().
bool Connection::sendBye() {
  const ConnectionHandle self = handle();
  ClientTransaction* bye = allocateClientTransaction(&clientTransactions, stack);
  if (bye == nullptr) {
    sipLog(log_level_error, "Dropping connection due to error");
    return false;
  }
  const uint32_t transitId = sendTransitId();
  const Transit* transit = findTransit(transitId);
  if (transit == nullptr) {
    sipLog(log_level_error, "Closing connection due to lack of transit route");
    freeClient(bye);
    return false;
  }
  // Taken after the checks for a free transaction and a transit, so those failures use up no CSeq
  // number; a failing start() does.
  const int32_t cseq = nextCSeq++;
  if (!bye->start(TRANSACTION_BYE, transitTransport(transit, transport), self, cseq,
                  &Connection::sendClientRequest, stack, transitId, routeStateOf(*transit),
                  false)) {
    // The connection ended inside start(), so the BYE is no longer this call's to free. Returning
    // true keeps the caller from treating it as a failure of the present call.
    if (!stillCurrent(self)) return true;
    sipLog(log_level_error, "Closing connection due to invalid transit route");
    freeClient(bye);
    return false;
  }
  return true;
}

// An INVITE that has had a provisional response is cancelled now; one that
// has had none gets its CANCEL when the first provisional arrives, and none
// when it ends first (RFC 3261 9.1).
void Connection::cancelOpenInvites() {
  const ConnectionHandle self = handle();
  for (ClientTransaction* t = clientTransactions.head; t != nullptr && stillCurrent(self);
       t = t->nextInList()) {
    // sendCancelFor() allocates from the same list this loop walks; should the walk reach the new
    // CANCEL, this test passes over it.
    if (!transactionTypeIsInvite(t->transactionType())) continue;
    if (t->currentState() == ClientTransaction::proceeding)
      sendCancelFor(*t);
    else if (t->currentState() == ClientTransaction::trying)
      cancelWanted = true;
  }
}

void Connection::sendCancelFor(const ClientTransaction& invite) {
  const ConnectionHandle self = handle();
  ClientTransaction* cancel = allocateClientTransaction(&clientTransactions, stack);
  if (cancel == nullptr) {
    sipLog(log_level_warning, "Unable to create CANCEL transaction");
    return;
  }
  // A CANCEL is matched to its INVITE by branch and CSeq number, so it borrows both, takes nothing
  // from nextCSeq, and travels on the transit the INVITE used.
  cancel->setBranch(invite.branchNumberValue());
  cancel->renewId();
  const uint32_t transitId = invite.transit();
  const Transit* transit = findTransit(transitId);
  if (transit == nullptr) {
    sipLog(log_level_warning, "Unable to create CANCEL transaction due to lack of transit route");
    freeClient(cancel);
    return;
  }
  if (!cancel->start(TRANSACTION_CANCEL, transitTransport(transit, transport), self,
                     invite.cseqNumber(), &Connection::sendClientRequest, stack, transitId,
                     routeStateOf(*transit), false) &&
      stillCurrent(self))
    freeClient(cancel);
}

// An incoming INVITE not yet answered gets the failure reason's response; one
// whose 2xx already left is ended with a BYE.
void Connection::answerOpenInvites() {
  const ConnectionHandle self = handle();
  bool answered = false;
  for (ServerTransaction* t = serverTransactions.head; t != nullptr && stillCurrent(self);
       t = t->nextInList()) {
    if (!transactionTypeIsInvite(t->transactionType())) continue;
    if (t->finalResponseSent()) {
      // Only a final response that is not an error set up a dialog to end by BYE; a refused INVITE
      // just waits for its ACK.
      answered = answered || !t->responseIsError();
      continue;
    }
    if (!t->responseIsError()) t->setResponseReason(failureReason);
  }
  // The BYE is sent after the walk, once, however many INVITEs were answered. If it cannot be
  // sent, the call ends here.
  if (answered && stillCurrent(self) && !sendBye() && stillCurrent(self)) destroy();
}

namespace {

// The REFER progress a NOTIFY reports, by status index.
constexpr const char* kNotifyStatus[] = {"100 Trying", "200 OK", "503 Service Unavailable",
                                         "603 Declined"};

}  // namespace

// Every in-dialog request besides the INVITE and its ACK: BYE, CANCEL, the
// INFO bodies, NOTIFY and UPDATE with or without an offer. A CANCEL of a call
// not yet connected repeats the INVITE's request line and To (RFC 3261 9.1).
bool Connection::sendRequest(uint32_t type, int32_t cseq, const char* branch, bool withCredentials,
                             uint32_t transitId, const InfoPayload& payload) {
  const char* method = sip_method_name(type);
  const ConnectionHandle self = handle();
  Transit* transit = nullptr;
  uint32_t address = 0;
  uint32_t port = 0;
  if (!prepareRequest(method, transitId,
                      targetTransit != sip_no_transit ? targetTransit : transitId, &transit,
                      &address, &port))
    return false;
  sipLog(log_level_trace, "Sending %s", method);
  wwwAuthentication.setLocalAddress(address);
  proxyAuthentication.setLocalAddress(address);

  char protocol[16];
  writeSipVersion(protocol, sizeof protocol, transport);
  // The body is written first because Content-Length in the head needs its size.
  char bodyStorage[sip_connection_message_bytes];
  TextBuffer body = text_buffer_over(bodyStorage);
  const char* contentType = nullptr;
  // A range test: the INFO transaction kinds must stay contiguous, with fast update first and
  // H.239 last.
  const bool isInfo = type >= TRANSACTION_INFO_FAST_UPDATE && type <= TRANSACTION_INFO_H239;
  if (isInfo) {
    if (!sip_info_body_write(&body, type, payload)) return false;
    contentType = sip_info_body_content_type(type);
  } else if (type == TRANSACTION_NOTIFY) {
    // Values past the table are reported as its last entry: 7 becomes 3, "603 Declined".
    const uint32_t status = payload.notifyStatus < 4 ? payload.notifyStatus : 3;
    text_buffer_printf(&body, "%s %s\r\n", protocol, kNotifyStatus[status]);
    contentType = "message/sipfrag;version=2.0";
  } else if (type == TRANSACTION_UPDATE_WITH_SDP) {
    if (!buildSdp(&body, true, transit->route != nullptr ? transit->route->address : 0)) {
      sipLog(log_level_error, "Unable to send %s request, SDP does not fit", method);
      return false;
    }
    contentType = "application/sdp";
  }
  if (!stillCurrent(self)) return false;
  // A buffer with no room left counts as overflow, so a cut-off body is never sent.
  if (text_buffer_room(&body) == 0) {
    sipLog(log_level_error, "Unable to send %s request, body too long", method);
    return false;
  }

  const bool unconnectedCancel = type == TRANSACTION_CANCEL && !connected;
  const Transit* requestLine =
      findTransit(type == TRANSACTION_CANCEL ? requestLineTransit : remoteContactTransit);
  if (requestLine == nullptr) requestLine = transit;

  // The head may fill only the first half. The body is no larger than the second, so appending it
  // at headLength below stays inside storage.
  char storage[2 * sip_connection_message_bytes];
  TextBuffer head = text_buffer_over(storage, sip_connection_message_bytes);
  writeRequestStart(&head, method, *requestLine, *transit, address, port, branch, true,
                    !unconnectedCancel);
  text_buffer_printf(&head, "Call-ID: %s\r\n", callId);
  text_buffer_printf(&head, "CSeq: %d %s\r\n", cseq, method);
  sip_info_write_user_agent_line(&head, userAgent, type, payload, &peer);
  writeContact(&head);
  if (!stillCurrent(self)) return false;
  // The route set applies only when sending through the transit its Record-Route named. A CANCEL
  // before the call connects goes without, like its INVITE's request line.
  if (routeSet[0] != '\0' && transitId == recordRouteTransit && !registeredMode &&
      !unconnectedCancel)
    text_buffer_printf(&head, "Route: %s\r\n", routeSet);
  if (type == TRANSACTION_NOTIFY) {
    text_buffer_printf(&head, "Event: refer\r\n");
    // Status 0 is provisional, so the subscription stays active; the others are final and end it.
    text_buffer_printf(&head, "%s\r\n", payload.notifyStatus == 0
                                             ? "Subscription-State: active"
                                             : "Subscription-State: terminated;reason=noresource");
  }
  if (type == TRANSACTION_UPDATE && sessionTimerEnabled) writeSessionTimer(&head);
  if (contentType != nullptr) {
    text_buffer_printf(&head, "Content-Type: %s\r\n", contentType);
    text_buffer_printf(&head, "Content-Length: %u\r\n", static_cast<uint32_t>(body.length));
  } else {
    text_buffer_printf(&head, "Content-Length: 0\r\n");
  }
  writeAuthorization(&head, method, cseq, withCredentials, requestLine, false);
  text_buffer_printf(&head, "\r\n");
  if (text_buffer_room(&head) == 0) {
    sipLog(log_level_error, "Unable to send %s request, message too long", method);
    return false;
  }
  const uint32_t headLength = static_cast<uint32_t>(head.length);
  // contentType doubles as the mark that a body exists; without it nothing is appended, matching
  // the zero Content-Length.
  const uint32_t bodyLength = contentType != nullptr ? static_cast<uint32_t>(body.length) : 0u;
  std::memcpy(storage + headLength, bodyStorage, bodyLength);
  return transmit(storage, headLength + bodyLength, method, transitId);
}

bool Connection::sendRequestOnSendTransit(uint32_t type, int32_t cseq, const char* branch,
                                          bool withCredentials, const InfoPayload& payload) {
  return sendRequest(type, cseq, branch, withCredentials, sendTransitId(), payload);
}
