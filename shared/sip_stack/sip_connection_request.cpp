// Requests the far end sends to the call: the dialog state they carry, their
// server transactions and outcomes (the new INVITE, re-INVITE, ACK, CANCEL,
// BYE, INFO, UPDATE with SDP, REFER), and the responses the dialog writes for
// them. A request the dialog refuses (bad request, another dialog) is answered
// and changes nothing of the call.
#include <cstring>
#include <memory>
#include <strings.h>

#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_request.h"
#include "shared/sip_stack/sip_response.h"
#include "shared/sip_stack/sip_response_headers.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_tcp_rx.h"

namespace {

// The server transaction kinds of the requests the dialog takes: the SDP form
// where a request has one.
struct RequestKind {
  // The key of the lookup. ACK has no row: handleRequest() ties an ACK to an existing INVITE
  // transaction or drops it, so it never needs a kind of its own.
  SipMethod method;
  uint32_t type;
  // Equal to type for methods whose handling does not depend on SDP; only INVITE and UPDATE
  // differ.
  uint32_t typeWithSdp;
};
constexpr RequestKind kRequestKinds[] = {
    {SIP_METHOD_INVITE, TRANSACTION_INVITE, TRANSACTION_INVITE_WITH_SDP},
    {SIP_METHOD_INFO, TRANSACTION_INFO_RECEIVED, TRANSACTION_INFO_RECEIVED},
    {SIP_METHOD_BYE, TRANSACTION_BYE, TRANSACTION_BYE},
    {SIP_METHOD_OPTIONS, TRANSACTION_OPTIONS, TRANSACTION_OPTIONS},
    {SIP_METHOD_CANCEL, TRANSACTION_CANCEL, TRANSACTION_CANCEL},
    {SIP_METHOD_SUBSCRIBE, TRANSACTION_SUBSCRIBE, TRANSACTION_SUBSCRIBE},
    {SIP_METHOD_SERVICE, TRANSACTION_SERVICE, TRANSACTION_SERVICE},
    {SIP_METHOD_NOTIFY, TRANSACTION_NOTIFY, TRANSACTION_NOTIFY},
    {SIP_METHOD_REFER, TRANSACTION_REFER, TRANSACTION_REFER},
    {SIP_METHOD_UPDATE, TRANSACTION_UPDATE, TRANSACTION_UPDATE_WITH_SDP},
};

// An UPDATE with SDP gives TRANSACTION_UPDATE_WITH_SDP, one without gives TRANSACTION_UPDATE. A
// method without a row gives TRANSACTION_NONE, which startServerTransaction() turns into a
// refusal.
uint32_t transactionTypeFor(SipMethod method, bool hasSdp) {
  for (const RequestKind& entry : kRequestKinds)
    if (entry.method == method) return hasSdp ? entry.typeWithSdp : entry.type;
  return TRANSACTION_NONE;
}

// The H.239 INFO messages and the call-up each one reaches.
using H239Dispatch = void (*)(const SipStack& stack, ConnectionHandle handle, uint32_t value);
// Indexed directly by the message number of the INFO, so the entries must keep the order of those
// numbers. dispatchInfo() checks the range before indexing.
constexpr H239Dispatch kH239Dispatch[h239_message_count] = {
    [](const SipStack& stack, ConnectionHandle handle, uint32_t value) {
      sipCallback(stack, &SipCallbacks::presentationTokenRequested, handle,
                  static_cast<uint8_t>(value));
    },
    [](const SipStack& stack, ConnectionHandle handle, uint32_t) {
      sipCallback(stack, &SipCallbacks::presentationTokenReleased, handle);
    },
    [](const SipStack& stack, ConnectionHandle handle, uint32_t value) {
      sipCallback(stack, &SipCallbacks::presentationTokenResponse, handle,
                  static_cast<uint8_t>(value > 0 ? 1 : 0));
    },
    [](const SipStack& stack, ConnectionHandle handle, uint32_t value) {
      sipCallback(stack, &SipCallbacks::presentationTokenOwner, handle,
                  static_cast<uint16_t>(value));
    },
    [](const SipStack& stack, ConnectionHandle handle, uint32_t value) {
      sipCallback(stack, &SipCallbacks::presentationChannel, handle,
                  static_cast<uint8_t>(value > 0 ? 1 : 0));
    },
};

}  // namespace

// --- Requests ---

void Connection::handleRequest(const Rfc822State& message, const SipTransport& arrivedOn,
                               uint32_t sourceAddress, uint32_t arrivalConnection) {
  // Everything below that can call the application or open a transit may end the call, so this
  // handle is checked again after each such step before members are touched.
  const ConnectionHandle self = handle();
  // Large for a stack frame; the main thread handles one request at a time.
  auto request = std::make_unique<SipRequest>();
  // A parse failure does not stop the handling: it shows in request->reason, and the request still
  // gets a transaction that can send the refusal.
  parseRequest(request.get(), message.headerItems(), message.itemCount(), message.body(),
               message.bodyReceived(), transport, &wwwAuthentication,
               RequestContactSource::message, nullptr);
  if (request->method == SIP_METHOD_UNKNOWN)
    readUnknownMethodFields(message.headerItems(), message.itemCount(), request.get());
  sipLog(log_level_trace, "Connection %x received Request PDU %s", self, request->cseqMethod);
  // Checked on the transport the request came on, not on the call's own.
  if (arrivedOn.isTunnel()) interfaceNumber = 0;

  // A request of another dialog, or one the parser refused, is answered and
  // changes nothing of this call.
  uint32_t rejection = request->reason;
  // An empty callId marks a connection no request has named yet; the Call-ID and tag checks have
  // nothing to compare with and are skipped.
  const bool firstRequest = callId[0] == '\0';
  if (!firstRequest && strcasecmp(request->callId, callId) != 0) {
    sipLog(log_level_warning, "Invalid Call-ID in request (expected %s)", callId);
    rejection = SIP_REASON_INVALID_CALL_ID;
  } else if (!firstRequest) {
    sipLog(log_level_trace, "Call-ID OK");
    // The tag is compared only once the call is connected. Before that a differing From tag is
    // accepted, and takeDialogIdentity() adopts it.
    if (rejection == SIP_REASON_OK && connected && remoteTag[0] != '\0' &&
        std::strcmp(request->remoteTag, remoteTag) != 0) {
      sipLog(log_level_warning, "Request of another dialog (From tag %s)", request->remoteTag);
      rejection = SIP_REASON_NO_SUCH_TRANSACTION;
    }
  }
  const bool isAck = request->method == SIP_METHOD_ACK;
  if (isAck && rejection != SIP_REASON_OK) {
    // An ACK is never answered.
    sipLog(log_level_trace, "Ignoring refused ACK");
    return;
  }
  // Fixed here for the rest of the function: only an accepted request may change the dialog state
  // or be delivered to the application.
  const bool accepted = rejection == SIP_REASON_OK;
  // The first request names the dialog even when refused: its retransmissions
  // and its ACK must find the call.
  if (accepted || firstRequest) takeDialogIdentity(*request);
  if (firstRequest) copy_string_bounded(callId, sizeof callId, request->callId);

  // The answer goes on the request's own connection while it is open; the
  // Via's transit is where it goes otherwise (RFC 3261 18.2.2): over TCP the
  // received address (the source) with the sent-by port. The call's own
  // connection serves that transit only for requests that came on it: a
  // request on another connection names its own way back.
  SipUri via = request->via;
  if (arrivedOn.isTcp() && sourceAddress != 0) via.address = sourceAddress;
  // Compares connection handles, not addresses: a second TCP connection from the same peer does
  // not count as the call's own.
  const bool onCallConnection = arrivedOn.isTcp() && tcpReceiver != nullptr &&
                                sip_tcp_rx_handle(tcpReceiver) == arrivalConnection;
  // An ACK gets no response and needs no way back. Passing sip_no_transit on also makes
  // takeRequestState() leave targetTransit as it was.
  const uint32_t viaTransit =
      isAck ? sip_no_transit
            : establishTransit(via, true, onCallConnection, onCallConnection ? tcpReceiver : nullptr);
  if (!stillCurrent(self)) return;
  if (accepted) {
    takeRequestState(*request, viaTransit);
    if (!stillCurrent(self)) return;
  }
  // Keeps the refusal of a call-opening INVITE beyond this request. When the ACK of that refusal
  // arrives, handleCompletedServerTransaction() finds failureReason set and ends the call instead
  // of connecting it.
  if (request->method == SIP_METHOD_INVITE && !connected && failureReason == 0)
    failureReason = rejection;

  ServerTransaction* transaction = nullptr;
  // Looks for a retransmission: CSeq number, branch and method must all agree. The method matters
  // because a CANCEL carries the number and branch of the INVITE it cancels.
  for (ServerTransaction* t = serverTransactions.head; t != nullptr; t = t->nextInList()) {
    if (t->cseqNumber() != request->cseqNumber ||
        std::strcmp(t->requestBranch(), request->branch) != 0)
      continue;
    // A refusal of an unknown method has no kind: its retransmissions match
    // by CSeq number and branch alone.
    if (t->transactionType() != TRANSACTION_NONE &&
        strcasecmp(sip_method_name(t->transactionType()), request->cseqMethod) != 0)
      continue;
    transaction = t;
    break;
  }
  // A retransmission that came on another connection is answered there.
  if (transaction != nullptr && !isAck && arrivalConnection != 0)
    transaction->responseHeaders().arrivalConnection = arrivalConnection;
  // An ACK names ACK in its CSeq and, when it follows a 2xx, has a branch of its own. The INVITE
  // it belongs to is therefore found by CSeq number and kind.
  if (transaction == nullptr && isAck) {
    for (ServerTransaction* t = serverTransactions.head; t != nullptr; t = t->nextInList()) {
      if (t->cseqNumber() == request->cseqNumber && transactionTypeIsInvite(t->transactionType())) {
        transaction = t;
        break;
      }
    }
    if (transaction == nullptr) {
      sipLog(log_level_warning, "Failed to find transaction for %s request", request->cseqMethod);
      // No transaction is created for a stray ACK, as nothing could be answered.
      return;
    }
  }
  // Only a request seen for the first time gets here, so a retransmission neither repeats the
  // delivery to the application nor allocates a second transaction.
  if (transaction == nullptr) {
    if (accepted) {
      deliverNewRequest(message, *request);
      if (!stillCurrent(self)) return;
    }
    // Runs for refused requests too, since the refusal is sent by a transaction.
    const uint32_t type = transactionTypeFor(request->method, request->hasSdp != 0);
    transaction = startServerTransaction(message, *request, type, viaTransit, sourceAddress,
                                         arrivalConnection, rejection);
    if (!stillCurrent(self)) return;
    if (transaction == nullptr) {
      // With no transaction the opening INVITE can never be answered and the call has no other
      // purpose. A connected call survives the loss of a single request.
      if (!connected && request->method == SIP_METHOD_INVITE) {
        sipLog(log_level_warning, "Deactivating SIP call due to unanswerable initial message");
        destroy();
      }
      return;
    }
    // The new INVITE's answer waits until its offer has been handled.
    if (request->method == SIP_METHOD_INVITE) ready = false;
  }
  TransactionEvent outcome{};
  // New and retransmitted requests both pass through the transaction. What it puts into outcome
  // decides the next step, so the step after it need not know which of the two this was.
  transaction->onRequest(request->method, request->cseqMethod, &message, &outcome);
  if (!stillCurrent(self)) return;
  handleCompletedServerTransaction(transaction, outcome, rejection, request.get());
}

// The far end's tag and the call's Call-ID.
void Connection::takeDialogIdentity(const SipRequest& request) {
  // A request without a From tag leaves the stored tag alone. Otherwise the latest tag wins; for a
  // connected call handleRequest() has already refused a tag that differs from a stored one.
  if (request.remoteTag[0] == '\0') {
    sipLog(log_level_warning, "Failed to find tag in \"From:\" header field 2");
  } else if (remoteTag[0] == '\0') {
    sipLog(log_level_trace, "Received remote tag");
    copy_string_bounded(remoteTag, sizeof remoteTag, request.remoteTag);
  } else if (std::strcmp(remoteTag, request.remoteTag) != 0) {
    sipLog(log_level_trace, "Remote tag changed");
    copy_string_bounded(remoteTag, sizeof remoteTag, request.remoteTag);
  } else {
    sipLog(log_level_trace, "Remote tag OK");
  }
}

// What an accepted request tells the dialog: identities, transits, names, the
// session timer, REFER and an UPDATE's offer.
void Connection::takeRequestState(const SipRequest& request, uint32_t viaTransit) {
  // Fields fall into two groups: some are filled once and then kept, such as the epids, remoteUri
  // and localUri, while others, such as routeSet and the display names, follow the newest request
  // that carries them.
  const ConnectionHandle self = handle();
  if (remoteEpid[0] == '\0') copy_string_bounded(remoteEpid, sizeof remoteEpid, request.remoteEpid);
  if (localEpid[0] == '\0') copy_string_bounded(localEpid, sizeof localEpid, request.localEpid);
  char user[sip_uri_text_bytes] = {};
  char host[sip_uri_text_bytes] = {};
  // Without an '@' the request URI names no user, and localUser keeps its value. An empty user
  // part is passed over in the same way.
  if (std::strchr(request.requestUri, '@') != nullptr &&
      extractHostAndUser(request.requestUri, user, sizeof user, host, sizeof host) &&
      user[0] != '\0')
    copy_string_bounded(localUser, sizeof localUser, user);

  // Of the accepted methods, these two are the ones whose Contact may move the far end's target
  // here.
  const bool offersDialog =
      request.method == SIP_METHOD_INVITE || request.method == SIP_METHOD_UPDATE;
  if (!registeredMode) {
    // FIXME: calls through a registration of the local user take their
    // transits from the registration; the client never holds one.
    if (viaTransit != sip_no_transit) targetTransit = viaTransit;
    if (request.recordRoute[0] != '\0') {
      // A copy, because a Record-Route without a user part borrows the one from the From URI
      // before its transit is established.
      SipUri recordRoute = request.recordRouteUri;
      if (recordRoute.user[0] == '\0')
        copy_string_bounded(recordRoute.user, sizeof recordRoute.user, request.fromUri.user);
      const uint32_t id = establishTransit(recordRoute, true, false, nullptr);
      if (!stillCurrent(self)) return;
      if (id != sip_no_transit) recordRouteTransit = id;
    }
    if (offersDialog) {
      // Depends on recordRouteTransit, so the Record-Route block above has to run first: the
      // second argument is true only when no Record-Route transit is known.
      const uint32_t id =
          establishTransit(request.contactUri, recordRouteTransit == sip_no_transit, false, nullptr);
      if (!stillCurrent(self)) return;
      if (id != sip_no_transit) remoteContactTransit = id;
    }
    // Seen from this side, the From of a received request is the remote party and the To is the
    // local one. Both are taken once, so later requests cannot alter the dialog's identities.
    if (remoteUri.text[0] == '\0') remoteUri = request.fromUri;
    if (!localUriBuilt && request.toUri.text[0] != '\0') {
      localUri = request.toUri;
      localUriBuilt = true;
    }
  }
  // Once a kind is known it stays, even if a later request would suggest another.
  if (peer.kind == PEER_UNKNOWN) peer = request.peer;
  if (request.viaNumericHost != 0) farEndViaAddress = request.viaNumericHost;
  if (request.recordRoute[0] != '\0') copy_string_bounded(routeSet, sizeof routeSet, request.recordRoute);
  if (request.fromDisplayName[0] != '\0')
    copy_string_bounded(remoteTargetName, sizeof remoteTargetName, request.fromDisplayName);
  if (request.toDisplayName[0] != '\0')
    copy_string_bounded(displayName, sizeof displayName, request.toDisplayName);

  // Tells the application that fast updates are not to be requested from a far end that does not
  // take INFO.
  if (request.noInfo != 0) {
    sipCallback(*stack, &SipCallbacks::allowFastUpdate, self, uint8_t{0});
    if (!stillCurrent(self)) return;
  }
  // Set but not cleared here: one request that rules out UPDATE decides it for the following ones
  // too.
  if (request.noUpdate != 0 || peer.kind == PEER_UCCP) refreshWithInvite = true;

  takeSessionTimer(request);
}

// What a new request (not a retransmission) hands to the application before
// its transaction answers: a REFER's target, an UPDATE's offer.
void Connection::deliverNewRequest(const Rfc822State& message, const SipRequest& request) {
  if (request.method == SIP_METHOD_REFER) {
    deliverRefer(request);
    return;
  }
  // Analysis comes before delivery; if it fails, or the call has already failed, the application
  // hears nothing of the offer.
  if (request.method == SIP_METHOD_UPDATE && request.hasSdp != 0 && failureReason == 0 &&
      analyseSdp(&message, true)) {
    // A copy is needed: deliverOffer() takes a reference and empties localAnswerCapabilities, so
    // passing the member itself would hand the application an empty set.
    const capability_set_ptr previousAnswer = localAnswerCapabilities;
    deliverOffer(previousAnswer);
  }
}

// RFC 4028 negotiation for a request: the far end's interval and refresher,
// or this side refreshing on its own when the far end has no timer.
void Connection::takeSessionTimer(const SipRequest& request) {
  // Calls in registeredMode run without a session timer, whatever the request says.
  if (registeredMode) {
    sessionTimerEnabled = false;
    return;
  }
  const bool offersDialog =
      request.method == SIP_METHOD_INVITE || request.method == SIP_METHOD_UPDATE;
  if (offersDialog && request.supportsTimer != 0 && failureReason == 0) {
    // Without Session-Expires the interval starts at 500 seconds, and Min-SE can only raise it. No
    // Session-Expires with Min-SE 600 gives 600; Session-Expires 1800 with Min-SE 90 stays 1800.
    uint32_t interval = request.sessionExpires != 0 ? request.sessionExpires : 500;
    sessionTimerEnabled = true;
    minSessionInterval = request.minSe;
    if (minSessionInterval != 0 && minSessionInterval > interval) interval = minSessionInterval;
    sessionInterval = interval;
    // A far end that names no refresher leaves the task to this side.
    const uint32_t wanted =
        request.refresher == SIP_REFRESHER_NONE ? SIP_REFRESHER_THIS_SIDE : request.refresher;
    const bool wasThisSide = refresher == SIP_REFRESHER_THIS_SIDE;
    if (wanted != refresher) {
      refresher = wanted;
      sipLog(log_level_trace,
             "Enabling mutual session timer, duration %us, %s stack to send keep-alives",
             sessionInterval, refresher == SIP_REFRESHER_THIS_SIDE ? "local" : "remote");
    }
    // The timer is left running in just one case: the request names this side explicitly and this
    // side was already refreshing. Otherwise it is armed again with the new interval.
    if (!(request.refresher == SIP_REFRESHER_THIS_SIDE && wasThisSide)) armSessionTimer();
    return;
  }
  // Reached when the far end lacks timer support, or the call has already failed. An INVITE makes
  // this side refresh at the interval it already has; an UPDATE changes nothing.
  if (request.method == SIP_METHOD_INVITE) {
    sessionTimerEnabled = true;
    // Arms only on the change of role, so a repeated re-INVITE without timer support does not push
    // the next refresh back.
    if (refresher != SIP_REFRESHER_THIS_SIDE) {
      refresher = SIP_REFRESHER_THIS_SIDE;
      sipLog(log_level_trace,
             "Enabling one-sided session timer, duration %us, local stack to send keep-alives",
             sessionInterval);
      armSessionTimer();
    }
  }
}

// Slot 22 with "user@host[:port]" of the Refer-To URI.
void Connection::deliverRefer(const SipRequest& request) {
  SipUri target;
  // Starts from the default port of the call's transport, for a URI that gives none.
  initSipUri(&target, defaultSipPort(transport));
  // Stays empty when the Refer-To is missing or does not parse; the callback below still runs,
  // with an empty target.
  char text[sip_uri_text_bytes + 16] = {};
  if (request.referToUri[0] != '\0' &&
      parseSipUri(request.referToUri, &target, transport, SipMaddr::ignore)) {
    if (target.user[0] != '\0')
      print_to_buffer(text, sizeof text, "%s@%s", target.user, target.host);
    else
      print_to_buffer(text, sizeof text, "%s", target.host);
    // The default port of the target's own transport is left out. If that default is 5060, a
    // target on port 5070 gets ":5070" appended and one on 5060 gets nothing.
    if (target.port != defaultSipPort(target.transport)) {
      const size_t length = std::strlen(text);
      print_to_buffer(text + length, sizeof text - length, ":%u", target.port);
    }
  }
  sipCallback(*stack, &SipCallbacks::transferRequested, handle(), static_cast<const char*>(text),
              uint8_t{1}, transportKind(transport));
}

ServerTransaction* Connection::startServerTransaction(const Rfc822State& message,
                                                      const SipRequest& request, uint32_t type,
                                                      uint32_t transitId, uint32_t sourceAddress,
                                                      uint32_t arrivalConnection,
                                                      uint32_t rejection) {
  // Returns a started transaction whose response is already chosen, or null with nothing left
  // allocated. The caller decides whether null ends the call.
  const ConnectionHandle self = handle();
  // Other refusals, such as a wrong Call-ID, keep their own reason. rejection is a by-value
  // parameter, so the caller still sees the reason it passed in.
  if (type == TRANSACTION_NONE) {
    // Methods the dialog has no kind for are refused 501 (RFC 3261 8.2.1) by
    // a transaction without kind, which takes a request of any name.
    if (rejection == SIP_REASON_OK || rejection == SIP_REASON_UNKNOWN_METHOD)
      rejection = SIP_REASON_METHOD_NOT_IMPLEMENTED;
  }
  ServerTransaction* transaction = allocateServerTransaction(&serverTransactions, stack);
  if (transaction == nullptr) {
    sipLog(log_level_warning, "Failed to find transaction for %s request", request.cseqMethod);
    return nullptr;
  }
  // The transit is looked up by id here, so sip_no_transit or one that could not be established
  // ends in this refusal to start.
  const Transit* transit = findTransit(transitId);
  if (transit == nullptr) {
    sipLog(log_level_error, "Unable to establish transit for %s request", request.cseqMethod);
    freeServerTransaction(&transaction);
    return nullptr;
  }
  // A failure is logged and no more: a response with what could be gathered is still sent.
  if (!transaction->responseHeaders().copyRequestHeaders(message.headerItems(), message.itemCount(),
                                                          sourceAddress))
    sipLog(log_level_warning,
           "Unable to gather all the data needed for a vaild response to %s request",
           request.cseqMethod);
  // Lets sendResponse() hand the response to the connection the request came on.
  transaction->responseHeaders().arrivalConnection = arrivalConnection;
  if (!transaction->start(type, transitTransport(transit, transport), self, request.cseqNumber,
                          request.branch, &Connection::sendServerResponse, stack, transitId,
                          routeStateOf(*transit))) {
    // After the connection has ended, the list this transaction sat in is no longer this call's,
    // so it is freed only while the handle still matches.
    if (stillCurrent(self)) freeServerTransaction(&transaction);
    return nullptr;
  }
  // Chosen before handleRequest() feeds the request in, so the transaction has its answer at hand.
  // A REFER is accepted with 202 because its result follows later by NOTIFY (RFC 3515).
  if (rejection != SIP_REASON_OK)
    transaction->setResponseReason(rejection);
  else if (type == TRANSACTION_REFER)
    transaction->setResponse(false, 202, "Accepted");
  return transaction;
}

// --- Outcomes ---

void Connection::handleCompletedServerTransaction(ServerTransaction* transaction,
                                                  const TransactionEvent& outcome,
                                                  uint32_t rejection, const SipRequest* request) {
  // Turns what the transaction reports into steps of the call, then frees the transaction if it is
  // finished, and closes the call if the outcome calls for it.
  const ConnectionHandle self = handle();
  const uint32_t type = transaction->transactionType();
  const bool invite = transactionTypeIsInvite(type);
  const Rfc822State* message = transaction->requestMessage();
  // The default for every request. The INVITE branch below withdraws it until the offer has been
  // handled.
  ready = true;
  bool closeAfter = false;
  bool finished = outcome.error || outcome.terminated;
  // A refused request skips this block: its transaction runs to the end, but nothing in it acts on
  // the call.
  if (outcome.request && !outcome.error && rejection == SIP_REASON_OK) {
    if (invite && outcome.final) {
      // The ACK of our final response.
      if (connected) {
        // The re-INVITE exchange is over once its final response has been acknowledged.
        if (failureReason == 0) reInviteInProgress = false;
      } else if (failureReason == 0 && !closing) {
        // The first accepted INVITE makes the call connected at its ACK, not when the 200 is sent.
        // A call that is already closing is not connected any more.
        connectIncoming();
        if (!stillCurrent(self)) return;
      }
    } else if (invite) {
      // Holds back an answer with SDP until the offer has been handed over; the handlers called
      // below set ready again and release what waits.
      ready = false;
      if (connected)
        handleReinvite(transaction, message);
      else
        checkInviteContentType(transaction, message);
      if (!stillCurrent(self)) return;
    }
    // Comes after connectIncoming(), so an SDP answer in the ACK reaches an application that
    // already knows the call is connected.
    if (outcome.final) {
      handleAck(transaction, message);
      if (!stillCurrent(self)) return;
    } else {
      switch (type) {
        case TRANSACTION_CANCEL:
          cancelServerInvite(*transaction);
          break;
        case TRANSACTION_BYE:
          // The BYE has had its 200 from its transaction.
          close(1);
          break;
        case TRANSACTION_INFO_RECEIVED:
          // request can be null, as this function also accepts an outcome without a request at
          // hand.
          if (request != nullptr) dispatchInfo(request->info);
          break;
        default:
          break;
      }
      if (!stillCurrent(self)) return;
    }
  }
  if (outcome.error) {
    sipLog(log_level_trace, "Transaction error");
    // Replaces any earlier reason. close(12) then destroys the call without a BYE.
    closeReason = 12;
    closeAfter = true;
  } else if (outcome.terminated && !outcome.final) {
    sipLog(log_level_trace, "Transaction timed out");
    closeReason = 15;
    closeAfter = true;
  } else if (outcome.final && invite && failureReason != 0 && !closeReported) {
    // A refused INVITE has had its ACK: the call it would have made ends.
    callEstablishmentTimer.clear();
    closeReason = 12;
    closeAfter = true;
    // Frees the INVITE transaction now, although it has not reported its own end.
    finished = true;
  }
  // While the call winds down, each finished transaction calls close() again; that is how close()
  // learns that the last one is gone.
  if (closing) closeAfter = true;
  if (finished) {
    // Freed before close() runs, so close() does not count this transaction among those still
    // running and can destroy the call if it was the last.
    freeServerTransaction(&transaction);
    if (closeAfter) close(closeReason);
    if (!stillCurrent(self)) return;
  }
  releasePendingAnswers();
}

void Connection::connectIncoming() {
  const ConnectionHandle self = handle();
  // Set before the callback, so that an application closing the call from inside it causes a BYE.
  connected = true;
  callEstablishmentTimer.clear();
  const uint32_t ownAddress = localAddress();
  if (!stillCurrent(self)) return;
  sipCallback(*stack, &SipCallbacks::incomingCallConnected, self, ownAddress);
  if (!stillCurrent(self)) return;
  if (registeredMode || peer.kind == PEER_ASTERISK) armFastUpdateTimer();
  if (peer.kind == PEER_UCCP) {
    sipCallback(*stack, &SipCallbacks::allowFastUpdate, self, uint8_t{0});
    if (!stillCurrent(self)) return;
  }
  // Cleared before the peer-specific re-INVITE below, since the opening exchange is complete at
  // this point.
  reInviteInProgress = false;
  if (peer.kind == PEER_LIFESIZE) {
    sipLog(log_level_trace,
           "Send Lifesize endpoint reINVITE to work around known Lifesize codec detection issue");
    (void)startInDialogRequest(TRANSACTION_INVITE_WITH_SDP,
                               "Unable to send reINVITE due to lack of transit",
                               "Unable to send reINVITE due to invalid transit");
  }
}

// Decides from the first Content-Type header whether the INVITE carries an offer. Without that
// header it counts as an INVITE without offer, which is allowed: the offer then goes out in the
// 200 and the answer comes back in the ACK.
void Connection::checkInviteContentType(ServerTransaction* transaction, const Rfc822State* message) {
  if (message == nullptr) {
    sipLog(log_level_error, "We are trying to handle an invite request when no invite was received");
    return;
  }
  sipLog(log_level_trace, "Handling new invite request");
  const HeaderText* items = message->headerItems();
  bool hasSdp = false;
  for (uint32_t i = 1; i < message->itemCount(); ++i) {
    if (items[i].name == nullptr || sip_header_find(items[i].name) != SIP_HEADER_CONTENT_TYPE)
      continue;
    const char* value = items[i].value != nullptr ? items[i].value : "";
    while (*value == ' ' || *value == '\t') ++value;
    // Compares 15 characters, the length of "application/sdp", ignoring case, so a value with
    // parameters after it still matches.
    if (strncasecmp(value, "application/sdp", 15) == 0) {
      hasSdp = true;
    } else if (failureReason == 0) {
      // Does not return early: handleIncomingInvite() skips analysis and callbacks once
      // failureReason is set, but still releases the waiting refusal.
      failureReason = SIP_REASON_UNSUPPORTED_MEDIA_TYPE;
      transaction->setResponseReason(failureReason);
    }
    break;
  }
  // A Content-Type with an empty body is treated as no offer.
  handleIncomingInvite(message, hasSdp && message->bodyReceived() > 0);
}

void Connection::handleIncomingInvite(const Rfc822State* message, bool hasSdp) {
  const ConnectionHandle self = handle();
  sipLog(log_level_trace, "Handle Incoming");
  char name[256];
  remotePartyName(name, sizeof name);
  // The return value is not used; the next test reads failureReason instead, so a failure recorded
  // there keeps the call from being announced.
  if (failureReason == 0 && hasSdp) (void)analyseSdp(message, true);
  if (failureReason == 0) {
    const capability_set_ptr previousAnswer = localAnswerCapabilities;
    if (!connected) {
      // Set before the incomingCall callback, so a close() made from inside it reports closed and
      // destroyed to the application.
      applicationKnows = true;
      if (transport.isTunnel()) outgoing = false;
      const Transit* send = sendTransit();
      const char* route = send != nullptr ? send->uriText : "";
      // The address seen in the Via is preferred, then the one of the route in use, and 0 if
      // neither is known.
      const uint32_t farEnd = farEndViaAddress != 0 ? farEndViaAddress
                              : send != nullptr && send->route != nullptr ? send->route->address
                                                                          : 0;
      sipCallback(*stack, &SipCallbacks::incomingCall, self, static_cast<const char*>(name), route,
                  farEnd, transportKind(transport), maxTransmitBitRate, maxReceiveBitRate,
                  static_cast<const char*>(localUser), remoteCapabilities,
                  static_cast<const sdp_media_directions*>(&directions), farEndCameraControl,
                  static_cast<const PeerInfo*>(&peer));
      if (!stillCurrent(self)) return;
    }
    // The offer follows incomingCall, because its callbacks refer to a handle the application has
    // to know first.
    if (hasSdp) {
      deliverOffer(previousAnswer);
      if (!stillCurrent(self)) return;
    }
    // Also set when the INVITE had no SDP.
    remoteCapabilitiesDelivered = true;
  }
  ready = true;
  releasePendingAnswers();
}

// Slots 23 and 5 for an offer of the far end; the local sets are dropped
// until the application answers.
void Connection::deliverOffer(const capability_set_ptr& previousAnswer) {
  // previousAnswer must not refer to localAnswerCapabilities itself, which is emptied two lines
  // below; the callers pass a copy.
  const ConnectionHandle self = handle();
  localCapabilities = capability_set_ptr();
  localAnswerCapabilities = capability_set_ptr();
  sipCallback(*stack, &SipCallbacks::dtmfEvents, self, telephoneEvent,
              telephoneEvent != 0 ? mediaLines.telephone_event_payload : 0u);
  if (!stillCurrent(self)) return;
  deliverRemoteCapabilities(previousAnswer, 1);
}

// isOffer tells the application whether it has to answer: deliverOffer() passes 1 with the
// previous answer as local, handleAck() passes 0 with the current one.
void Connection::deliverRemoteCapabilities(const capability_set_ptr& local, uint8_t isOffer) {
  sipCallback(*stack, &SipCallbacks::remoteCapabilities, handle(), remoteCapabilities, local,
              farEndCameraControl, static_cast<uint8_t>(mediaLines.camera_control_payload), isOffer,
              static_cast<const StreamAddress*>(&streams.entries[sip_stream_audio]),
              static_cast<const StreamAddress*>(&streams.entries[sip_stream_video]),
              static_cast<const StreamAddress*>(&streams.entries[sip_stream_content]),
              static_cast<const StreamAddress*>(&streams.entries[sip_stream_far_end_camera_control]),
              static_cast<const sdp_media_directions*>(&directions),
              static_cast<const sdp_crypto_set*>(&keys),
              static_cast<const bfcp_participant_info*>(&participant));
}

void Connection::handleReinvite(ServerTransaction* transaction, const Rfc822State* message) {
  const ConnectionHandle self = handle();
  // Stays set until the ACK of the final response clears it in handleCompletedServerTransaction().
  reInviteInProgress = true;
  const bool hasSdp = transaction->transactionType() == TRANSACTION_INVITE_WITH_SDP;
  // If there is no SDP, or it cannot be used, the application is not told; the waiting answer is
  // still released below.
  if (hasSdp && analyseSdp(message, true)) {
    const capability_set_ptr previousAnswer = localAnswerCapabilities;
    deliverOffer(previousAnswer);
    if (!stillCurrent(self)) return;
  }
  ready = true;
  releasePendingAnswers();
}

void Connection::handleAck(ServerTransaction*, const Rfc822State* message) {
  // An ACK without a body is the normal case when the INVITE carried the offer. A body here is the
  // answer to an offer sent in the 200.
  if (message == nullptr || message->bodyReceived() == 0) return;
  const ConnectionHandle self = handle();
  if (!analyseSdp(message, false)) {
    // Waiting answers are released before the call is closed. If the call is connected, close(2)
    // then ends it with a BYE, since no media could be agreed.
    ready = true;
    releasePendingAnswers();
    if (stillCurrent(self)) close(2);
    return;
  }
  sipCallback(*stack, &SipCallbacks::dtmfEvents, self, telephoneEvent,
              telephoneEvent != 0 ? mediaLines.telephone_event_payload : 0u);
  if (!stillCurrent(self)) return;
  deliverRemoteCapabilities(localAnswerCapabilities, 0);
  if (stillCurrent(self)) remoteCapabilitiesDelivered = true;
}

// A CANCEL ends an INVITE still waiting for its answer; once the INVITE's
// final response has left, the CANCEL only gets its own 200 (RFC 3261 9.2).
void Connection::cancelServerInvite(const ServerTransaction& cancel) {
  // Finds the INVITE by the CSeq number and branch it shares with its CANCEL, passing over this
  // CANCEL and any other.
  for (ServerTransaction* t = serverTransactions.head; t != nullptr; t = t->nextInList()) {
    if (t == &cancel || t->transactionType() == TRANSACTION_CANCEL) continue;
    if (t->cseqNumber() != cancel.cseqNumber() ||
        std::strcmp(t->requestBranch(), cancel.requestBranch()) != 0)
      continue;
    // A match of another kind ends the search: a CANCEL has no effect on requests other than
    // INVITE.
    if (!transactionTypeIsInvite(t->transactionType())) return;
    if (t->finalResponseSent()) {
      sipLog(log_level_trace, "CANCEL after the final response: nothing to cancel");
      return;
    }
    if (failureReason == 0) failureReason = SIP_REASON_REQUEST_CANCELLED;
    // Has to be set here, because close(1) marks the call as closing and so never reaches
    // answerOpenInvites(). It must also come first, as close() can end the call.
    t->setResponseReason(SIP_REASON_REQUEST_CANCELLED);
    close(1);
    return;
  }
  sipLog(log_level_trace, "No active transaction found for CANCEL request");
}

// Reached only for an accepted INFO. The transaction answers it whatever is dispatched, so a kind
// not handled here is simply ignored.
void Connection::dispatchInfo(const SipInfoResult& info) {
  const ConnectionHandle self = handle();
  switch (info.kind) {
    case INFO_KIND_FAST_UPDATE:
      sipCallback(*stack, &SipCallbacks::fastUpdateRequest, self, info.fastUpdateStream);
      break;
    case INFO_KIND_DTMF:
      // A key without a duration, or a duration without a key, is not a usable digit and is
      // dropped.
      if (info.dtmf.key != 0 && info.dtmf.durationMs != 0)
        sipCallback(*stack, &SipCallbacks::dtmfReceived, self, static_cast<uint8_t>(info.dtmf.key),
                    info.dtmf.durationMs);
      break;
    case INFO_KIND_H239:
      if (info.h239.message < h239_message_count)
        kH239Dispatch[info.h239.message](*stack, self, info.h239.value);
      break;
    case INFO_KIND_FLOW_CONTROL:
      sipCallback(*stack, &SipCallbacks::flowControl, self, info.flowControl.stream,
                  info.flowControl.restricted, info.flowControl.bitRate);
      break;
    default:
      break;
  }
}

// --- Responses ---

bool Connection::sendServerResponse(void* user, uint32_t statusCode, const char* reasonPhrase,
                                    bool carriesSdp, bool sdpIsOffer, uint32_t handle, uint32_t,
                                    const char*, uint32_t transitId,
                                    const ResponseHeaders& headers) {
  // Called by a transaction with a plain handle, so the connection is looked up again. The slot
  // found may hold a newer call; comparing the full handle rules that out.
  auto* owner = static_cast<SipStack*>(user);
  Connection* connection = owner != nullptr ? owner->connectionAt(sip_handle_index(handle)) : nullptr;
  if (connection == nullptr || !connection->isActive() || connection->handle() != handle)
    return false;
  if (!carriesSdp || connection->readyToAnswer())
    return connection->sendResponse(statusCode, reasonPhrase, carriesSdp, sdpIsOffer, transitId,
                                    headers);
  // An answer with SDP waits for the application's capabilities.
  if (connection->failureReason == 0 && !connection->closing) {
    (void)connection->sendResponse(100, "Trying", false, false, transitId, headers);
    return false;
  }
  // The call failed or is closing, so no capabilities will come: the success response is replaced
  // by a refusal, without SDP.
  const uint32_t reason = connection->failureReason != 0 ? connection->failureReason
                                                         : SIP_REASON_UNKNOWN_METHOD;
  return connection->sendResponseForReason(reason, false, false, transitId, headers);
}

bool Connection::sendResponseForReason(uint32_t reason, bool withSdp, bool isOffer,
                                       uint32_t transitId, const ResponseHeaders& headers) {
  char phrase[sip_response_phrase_bytes];
  const uint32_t code = sip_response_reason(reason, phrase, sizeof phrase);
  // SDP survives only for SIP_REASON_OK; a refusal never carries it, even if the caller asked for
  // it.
  return sendResponse(code, phrase, reason == SIP_REASON_OK && withSdp, isOffer, transitId,
                      headers);
}

bool Connection::sendResponse(uint32_t statusCode, const char* reasonPhrase, bool withSdp,
                              bool isOffer, uint32_t transitId, const ResponseHeaders& headers) {
  const ConnectionHandle self = handle();
  sipLog(log_level_trace, "Sending response %03u %s %s%s", statusCode, reasonPhrase,
         withSdp ? "sdp " : "", isOffer ? "sdp_offer " : "");
  const Transit* transit = findTransit(transitId);
  if (transit == nullptr) {
    sipLog(log_level_error, "Unable to send response, no transit found");
    return false;
  }
  char bodyStorage[sip_connection_message_bytes];
  TextBuffer body = text_buffer_over(bodyStorage);
  // Only a 200 gets a body. withSdp on a provisional response such as 180 is ignored.
  const bool sdpBody = withSdp && statusCode == 200;
  if (sdpBody && (!buildSdp(&body, isOffer, transit->route != nullptr ? transit->route->address : 0) ||
                  text_buffer_room(&body) == 0)) {
    sipLog(log_level_error, "Unable to send response, SDP does not fit");
    return false;
  }
  // Checked before the head is built from this connection's members.
  if (!stillCurrent(self)) return false;

  char storage[2 * sip_connection_message_bytes];
  TextBuffer head = text_buffer_over(storage, sip_connection_message_bytes);
  char protocol[16];
  writeSipVersion(protocol, sizeof protocol, transport);
  writeResponseHead(&head, protocol, statusCode, reasonPhrase, headers, localTagText);
  // Depends on the request as well as the code: if headers.hasContact is set, 180, 200 and 302
  // carry a Contact, while 100 and 486 do not.
  if (headers.hasContact != 0 && statusCode >= 101 && statusCode <= 399) writeContact(&head);
  if (!stillCurrent(self)) return false;
  if (headers.hasUserAgent != 0 && userAgent[0] != '\0' && !registeredMode)
    text_buffer_printf(&head, "User-Agent: %s\r\n", userAgent);
  // Needs timer support in the request being answered. When this side refreshes on its own for a
  // far end without it, these headers are left out.
  if (sessionTimerEnabled && statusCode == 200 && headers.supportsTimer != 0) {
    text_buffer_printf(&head, "Supported: timer\r\n");
    // This side is the server of the transaction it is answering, so refreshing locally is written
    // as "uas".
    text_buffer_printf(&head, "Session-Expires: %u;refresher=%s\r\n", sessionInterval,
                       refresher == SIP_REFRESHER_THIS_SIDE ? "uas" : "uac");
  }
  if (statusCode == 100 && headers.timestamp[0] != '\0') {
    text_buffer_printf(&head, "Timestamp: %s\r\n", headers.timestamp);
  } else if (statusCode == 422) {
    // The larger of the two limits: with no Min-SE received, minSessionInterval is 0 and the
    // stack's minimum is sent.
    text_buffer_printf(&head, "Min-SE: %u\r\n",
                       minSessionInterval > sip_minimum_session_expires ? minSessionInterval
                                                                   : sip_minimum_session_expires);
  } else if (statusCode == 415) {
    writeAcceptHeader(&head);
  } else if (statusCode == 405 || statusCode == 501) {
    text_buffer_printf(&head, "Allow: %s\r\n", sip_allowed_methods);
  }
  if (sdpBody) {
    text_buffer_printf(&head, "Allow: %s\r\n", sip_allowed_methods);
    text_buffer_printf(&head, "Content-Type: %s\r\n", "application/sdp");
    text_buffer_printf(&head, "Content-Length: %u\r\n", static_cast<uint32_t>(body.length));
  } else {
    text_buffer_printf(&head, "Content-Length: 0\r\n");
  }
  text_buffer_printf(&head, "\r\n");
  if (text_buffer_room(&head) == 0) {
    sipLog(log_level_error, "Unable to send response, message too long");
    return false;
  }
  const uint32_t headLength = static_cast<uint32_t>(head.length);
  // The head is limited to the first half of storage, which leaves the second half for the body.
  if (sdpBody) std::memcpy(storage + headLength, bodyStorage, static_cast<size_t>(body.length));
  char name[sip_response_phrase_bytes + 8];
  std::snprintf(name, sizeof name, "%u %s", statusCode, reasonPhrase);
  // arrivalConnection is the one handleRequest() stored, updated when a retransmission comes on
  // another connection.
  return transmitResponse(storage,
                          headLength + (sdpBody ? static_cast<uint32_t>(body.length) : 0u), name,
                          transitId, headers.arrivalConnection);
}
