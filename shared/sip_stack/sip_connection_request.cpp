// Requests the far end sends inside the call's dialog: their server
// transactions and the responses the dialog writes for them.
// FIXME: the incoming INVITE, re-INVITE, ACK, CANCEL, INFO, UPDATE, REFER and
// the session timer come with the incoming side of the dialog; until then
// only BYE is taken, and a request of another dialog is refused.
#include <cstring>
#include <memory>
#include <strings.h>

#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_request.h"
#include "shared/sip_stack/sip_response.h"
#include "shared/sip_stack/sip_response_headers.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"

namespace {

// The server transaction kinds of the requests the dialog takes.
struct RequestKind {
  SipMethod method;
  uint32_t type;
};
constexpr RequestKind kRequestKinds[] = {{SIP_METHOD_BYE, TRANSACTION_BYE}};

uint32_t transactionTypeFor(SipMethod method) {
  for (const RequestKind& entry : kRequestKinds)
    if (entry.method == method) return entry.type;
  return TRANSACTION_NONE;
}

}  // namespace

void Connection::handleRequest(const Rfc822State& message, const SipTransport& arrivedOn,
                               uint32_t sourceAddress) {
  const ConnectionHandle self = handle();
  // Large for a stack frame; the main thread handles one request at a time.
  auto request = std::make_unique<SipRequest>();
  parseRequest(request.get(), message.headerItems(), message.itemCount(), message.body(),
               message.bodyReceived(), transport, &wwwAuthentication,
               RequestContactSource::message, nullptr);
  sipLog(log_level_trace, "Connection %x received Request PDU %s", self, request->cseqMethod);
  if (arrivedOn.isTunnel()) interfaceNumber = 0;
  if (request->method == SIP_METHOD_ACK) {
    sipLog(log_level_trace, "Connection %08x received ACK request: not handled", self);
    return;
  }

  // A request of another dialog is answered and changes nothing of this one.
  uint32_t rejection = request->reason;
  if (callId[0] != '\0' && strcasecmp(request->callId, callId) != 0) {
    sipLog(log_level_warning, "Invalid Call-ID in request (expected %s)", callId);
    rejection = SIP_REASON_INVALID_CALL_ID;
  } else if (rejection == SIP_REASON_OK && connected && remoteTag[0] != '\0' &&
             std::strcmp(request->remoteTag, remoteTag) != 0) {
    sipLog(log_level_warning, "Request of another dialog (From tag %s)", request->remoteTag);
    rejection = SIP_REASON_NO_SUCH_TRANSACTION;
  }
  uint32_t type = transactionTypeFor(request->method);
  if (type == TRANSACTION_NONE && rejection == SIP_REASON_OK) {
    sipLog(log_level_trace, "Connection %08x received %s request: not handled", self,
           request->cseqMethod);
    return;
  }

  ServerTransaction* transaction = nullptr;
  for (ServerTransaction* t = serverTransactions.head; t != nullptr; t = t->nextInList()) {
    if (t->cseqNumber() == request->cseqNumber &&
        strcasecmp(sip_method_name(t->transactionType()), request->cseqMethod) == 0 &&
        std::strcmp(t->requestBranch(), request->branch) == 0) {
      transaction = t;
      break;
    }
  }
  if (transaction == nullptr) {
    transaction = allocateServerTransaction(&serverTransactions, stack);
    if (transaction == nullptr) {
      sipLog(log_level_warning, "Failed to find transaction for %s request", request->cseqMethod);
      return;
    }
    // The answer goes where the request's Via says.
    const uint32_t transitId =
        establishTransit(request->via, true, arrivedOn.isTcp() && tcpReceiver != nullptr,
                         tcpReceiver);
    if (!stillCurrent(self)) return;
    const Transit* transit = findTransit(transitId);
    if (transit == nullptr) {
      sipLog(log_level_error, "Unable to establish transit for %s request", request->cseqMethod);
      freeServerTransaction(&transaction);
      return;
    }
    if (!transaction->responseHeaders().copyRequestHeaders(
            message.headerItems(), message.itemCount(), sourceAddress))
      sipLog(log_level_warning,
             "Unable to gather all the data needed for a vaild response to %s request",
             request->cseqMethod);
    if (!transaction->start(type, transitTransport(transit, transport), self,
                            request->cseqNumber, request->branch, &Connection::sendServerResponse,
                            stack, transitId, routeStateOf(*transit))) {
      if (stillCurrent(self)) freeServerTransaction(&transaction);
      return;
    }
    if (rejection != SIP_REASON_OK) transaction->setResponseReason(rejection);
  }
  TransactionEvent outcome{};
  transaction->onRequest(request->method, request->cseqMethod, &message, &outcome);
  if (!stillCurrent(self)) return;
  handleCompletedServerTransaction(transaction, outcome, rejection);
}

void Connection::handleCompletedServerTransaction(ServerTransaction* transaction,
                                                  const TransactionEvent& outcome,
                                                  uint32_t rejection) {
  const ConnectionHandle self = handle();
  bool closeAfter = false;
  if (outcome.request && !outcome.error && rejection == SIP_REASON_OK &&
      transaction->transactionType() == TRANSACTION_BYE) {
    // The BYE has had its 200 from its transaction.
    close(1);
    if (!stillCurrent(self)) return;
  }
  if (outcome.error) {
    sipLog(log_level_trace, "Transaction error");
    closeReason = 12;
    closeAfter = true;
  }
  if (outcome.error || outcome.terminated) {
    freeServerTransaction(&transaction);
    if (closeAfter || closing) close(closeReason);
  }
}

bool Connection::sendServerResponse(void* user, uint32_t statusCode, const char* reasonPhrase,
                                    bool carriesSdp, bool sdpIsOffer, uint32_t handle, uint32_t,
                                    const char*, uint32_t transitId,
                                    const ResponseHeaders& headers) {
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
  const uint32_t reason = connection->failureReason != 0 ? connection->failureReason
                                                         : SIP_REASON_UNKNOWN_METHOD;
  char phrase[sip_response_phrase_bytes];
  const uint32_t code = sip_response_reason(reason, phrase, sizeof phrase);
  return connection->sendResponse(code, phrase, false, false, transitId, headers);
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
  const bool sdpBody = withSdp && statusCode == 200;
  if (sdpBody && (!buildSdp(&body, isOffer, transit->route != nullptr ? transit->route->address : 0) ||
                  text_buffer_room(&body) == 0)) {
    sipLog(log_level_error, "Unable to send response, SDP does not fit");
    return false;
  }
  if (!stillCurrent(self)) return false;

  char storage[2 * sip_connection_message_bytes];
  TextBuffer head = text_buffer_over(storage, sip_connection_message_bytes);
  char protocol[16];
  writeSipVersion(protocol, sizeof protocol, transport);
  text_buffer_printf(&head, "%s %03u %s\r\n", protocol, statusCode, reasonPhrase);
  headers.headers.writeTo(&head);
  if (headers.to[0] != '\0') {
    text_buffer_printf(&head, "To: %s", headers.to);
    if (statusCode != 100 && std::strstr(headers.to, ";tag=") == nullptr)
      text_buffer_printf(&head, ";tag=%s", localTagText);
    text_buffer_printf(&head, "\r\n");
  }
  if (headers.hasContact != 0 && statusCode >= 101 && statusCode <= 399) writeContact(&head);
  if (!stillCurrent(self)) return false;
  if (headers.hasUserAgent != 0 && userAgent[0] != '\0' && !registeredMode)
    text_buffer_printf(&head, "User-Agent: %s\r\n", userAgent);
  if (sessionTimerEnabled && statusCode == 200 && headers.supportsTimer != 0) {
    text_buffer_printf(&head, "Supported: timer\r\n");
    text_buffer_printf(&head, "Session-Expires: %u;refresher=%s\r\n", sessionInterval,
                       refresher == SIP_REFRESHER_THIS_SIDE ? "uas" : "uac");
  }
  if (statusCode == 100 && headers.timestamp[0] != '\0') {
    text_buffer_printf(&head, "Timestamp: %s\r\n", headers.timestamp);
  } else if (statusCode == 422) {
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
  if (sdpBody) std::memcpy(storage + headLength, bodyStorage, static_cast<size_t>(body.length));
  char name[sip_response_phrase_bytes + 8];
  std::snprintf(name, sizeof name, "%u %s", statusCode, reasonPhrase);
  return transmit(storage, headLength + (sdpBody ? static_cast<uint32_t>(body.length) : 0u), name,
                  transitId);
}
