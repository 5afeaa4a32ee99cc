// Server transactions: route states, the request rules, the held final
// response and timers G, H, I and J.
//
// An owner that is not ready to answer (an INVITE or an UPDATE whose answer
// needs the application's capabilities) sends 100 Trying in place of the final
// response and says so through the send call-up's result. The retransmission
// and end timers start only at the send that really carried the final, so a
// call may ring for as long as the far end waits; a final held for 64 s ends
// the transaction with terminated and no final.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "shared/include/sip_stack.h"
#include "shared/timer/msg_indication_queue.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_response.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_route.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_transaction.h"
#include "shared/sip_stack/sip_transaction_internal.h"
#include "shared/timer/timer.h"

// --- Timers ---

const ServerTransaction::TimerRule ServerTransaction::kTimerRules[slot_count] = {
    {SIP_TIMER_G, "Timer G", &ServerTransaction::onTimerG},
    {SIP_TIMER_H, "Timer H", &ServerTransaction::onTimerH},
    {SIP_TIMER_I, "Timer I", &ServerTransaction::onTimerI},
    {SIP_TIMER_J, "Timer J", &ServerTransaction::onTimerJ},
};

ServerTransaction::ServerTransaction() { createTransactionTimers(timers); }

ServerTransaction::~ServerTransaction() { headers.release(); }

void ServerTransaction::arm(Slot slot, uint64_t delayMs) {
  armTransactionTimer(timers, kTimerRules, slot, delayMs, stack, handle, id);
}

void ServerTransaction::stop(Slot slot) { timers[slot].clear(); }

void ServerTransaction::onTimer(uint32_t code, uint32_t generation, TransactionEvent* event) {
  dispatchTransactionTimer(this, timers, kTimerRules, code, generation, event);
}

void ServerTransaction::onTimerG(TransactionEvent*) {
  if (state != completed || !finalSent) return;
  send();
  sipLog(log_level_trace, "Setting timer G for handle %08x", handle);
  arm(slot_g, std::min(sip_t1_ms * factorG, sip_t2_ms));
  factorG = sip_transaction_next_factor(factorG);
}

// No ACK came for the final response, or the final was held too long.
void ServerTransaction::onTimerH(TransactionEvent* event) {
  if (state != completed) return;
  stop(slot_g);
  state = terminated;
  event->terminated = 1;
}

void ServerTransaction::onTimerI(TransactionEvent* event) {
  if (state != confirmed) return;
  state = terminated;
  event->final = 1;
  event->terminated = 1;
}

// The final response had its time; a held one had too long (no final then).
void ServerTransaction::onTimerJ(TransactionEvent* event) {
  if (state != completed) return;
  state = terminated;
  event->final = finalSent ? 1 : 0;
  event->terminated = 1;
}

// --- Lifetime ---

void ServerTransaction::reset() {
  // Timers armed for the previous use are cleared, so none of their messages
  // can act on the next one.
  for (SipTimer& timer : timers) timer.clear();
  state = idle;
  type = TRANSACTION_NONE;
  initSipTransport(&transport);
  headers.release();
  headers.init();
  cseq = 0;
  branch[0] = '\0';
  transitId = sip_no_transit;
  releaseRequestCopy();
  factorG = 1;
  handle = 0xFFFFFFFF;
  sendCallup = nullptr;
  user = nullptr;
  isError = false;
  statusCode = 200;
  std::strcpy(reasonPhrase, "OK");
  pendingReleased = false;
  requestTaken = false;
  finalSent = false;
}

void ServerTransaction::bind(SipStack* owner, uint32_t transactionId) {
  stack = owner;
  id = transactionId;
}

void ServerTransaction::releaseRequestCopy() {
  if (storedRequest == nullptr) return;
  if (stack != nullptr) stack->releaseRfc822State(storedRequest);
  storedRequest = nullptr;
}

bool ServerTransaction::isInvite() const { return transactionTypeIsInvite(type); }

// An INVITE's answer carries the session unless it refuses; an UPDATE with SDP
// carries it in its 200. Only an INVITE without SDP gets the offer in its 2xx.
bool ServerTransaction::carriesSdp() const {
  if (isInvite()) return !isError;
  return type == TRANSACTION_UPDATE_WITH_SDP && statusCode == 200;
}

void ServerTransaction::send() {
  if (sendCallup == nullptr) return;
  const bool sdp = carriesSdp();
  const bool sentFinal = sendCallup(user, statusCode, reasonPhrase, sdp,
                                    sdp && type == TRANSACTION_INVITE, handle, cseq, branch,
                                    transitId, headers);
  if (!sentFinal || finalSent || state != completed) return;
  // The first send that carried the final response starts its timers (and
  // replaces the limit of a held answer).
  finalSent = true;
  if (isInvite()) {
    if (!transport.isTcp()) {
      sipLog(log_level_trace, "Setting timer G for handle %08x", handle);
      factorG = 1;
      arm(slot_g, sip_t1_ms);
      factorG = sip_transaction_next_factor(factorG);
    }
    arm(slot_h, sip_transaction_timeout_ms);
  } else {
    arm(slot_j, sip_t4_wait_ms);
  }
}

// Enters completed and sends the response the transaction holds.
void ServerTransaction::complete(TransactionEvent* event) {
  state = completed;
  send();
  if (finalSent) {
    if (isInvite() || statusCode == 200) event->success = 1;
    return;
  }
  // A provisional stood in for the final response: wait for the owner, but
  // not for ever.
  arm(isInvite() ? slot_h : slot_j, sip_held_answer_ms);
}

bool ServerTransaction::start(uint32_t newType, const SipTransport& newTransport,
                              uint32_t newHandle, uint32_t newCseq, const char* requestBranch,
                              ServerSendCallup callup, void* newUser, uint32_t newTransitId,
                              uint32_t routeState) {
  sipLog(log_level_debug, "Transaction %p is type %u", static_cast<void*>(this), newType);
  type = newType;
  if (isInvite())
    sipLog(log_level_trace, "Starting invite server transaction - transport = %s",
           transportName(newTransport, SipTextCase::upper));
  copySipTransport(&transport, newTransport);
  handle = newHandle;
  cseq = newCseq;
  std::snprintf(branch, sizeof branch, "%s", requestBranch != nullptr ? requestBranch : "");
  sendCallup = callup;
  user = newUser;
  transitId = newTransitId;
  pendingReleased = false;
  headers.transactionType = newType;
  state = resolving;
  TransactionEvent ignored{};
  applyRouteState(routeState, true, &ignored);
  return state != idle;
}

bool ServerTransaction::routeChanged(uint32_t routeState, TransactionEvent* event) {
  *event = {};
  applyRouteState(routeState, false, event);
  return state != idle;
}

void ServerTransaction::applyRouteState(uint32_t routeState, bool atStart,
                                        TransactionEvent* event) {
  switch (routeState) {
    case ROUTE_READY:
      if (state != idle && state != resolving && state != opening_tcp) {
        sipLog(log_level_trace, "Unexpected server transaction set to open");
        return;
      }
      if (atStart) {
        // The request itself is taken next and answered then.
        state = isInvite() ? proceeding : trying;
        return;
      }
      complete(event);
      return;
    case ROUTE_NEEDS_CONNECTION:
    case ROUTE_CONNECTING:
    case ROUTE_NEEDS_RESOLVING:
    case ROUTE_RESOLVING:
      awaitTransactionRoute<ServerTransaction>(&state, routeState, "server");
      return;
    default:
      if (state != idle) sipLog(log_level_trace, "Clearing server transaction due to lost route");
      reset();
      return;
  }
}

// --- Responses ---

void ServerTransaction::setResponse(bool newIsError, uint32_t newCode, const char* phrase) {
  const bool changed = newIsError != isError || newCode != statusCode;
  isError = newIsError;
  statusCode = newCode;
  std::snprintf(reasonPhrase, sizeof reasonPhrase, "%s", phrase != nullptr ? phrase : "");
  if (state != completed || !changed) return;
  send();
}

void ServerTransaction::setResponseReason(uint32_t reason) {
  char phrase[sip_response_phrase_bytes];
  uint32_t code = sip_response_reason(reason, phrase, sizeof phrase);
  setResponse(reason != SIP_REASON_OK, code, phrase);
}

void ServerTransaction::releasePending(bool flag) {
  const bool wasReleased = pendingReleased;
  pendingReleased = flag;
  if (!flag || wasReleased) return;
  if (type != TRANSACTION_INVITE && type != TRANSACTION_UPDATE_WITH_SDP &&
      type != TRANSACTION_INVITE_WITH_SDP)
    return;
  // Only a final response still held goes out: one already sent is not
  // repeated (that would restart its timers).
  if (state != completed || finalSent) return;
  send();
}

// --- Requests ---

void ServerTransaction::onRequest(uint32_t method, const char* methodName,
                                  const Rfc822State* message, TransactionEvent* event) {
  *event = {};
  sipLog(log_level_debug, "Transaction %p is type %u", static_cast<void*>(this), type);
  if (message != nullptr && message != storedRequest && stack != nullptr) {
    if (storedRequest == nullptr) storedRequest = stack->getRfc822State();
    if (storedRequest != nullptr) stack->copyRfc822State(storedRequest, message);
  }
  const char* name = methodName != nullptr ? methodName : "";
  sipLog(log_level_trace, "Handling %s request", name);

  const bool isAck = method == SIP_METHOD_ACK;
  if (type != TRANSACTION_NONE && strcasecmp(name, sip_method_name(type)) != 0 &&
      !(strcasecmp(name, "ACK") == 0 && isInvite())) {
    sipLog(log_level_error, "Unexpected %s request", name);
    event->error = 1;
    return;
  }
  if (state < resolving || state > confirmed) {
    sipLog(log_level_error, "Request transaction in unrecognised state (%u)",
           static_cast<uint32_t>(state));
    event->error = 1;
    return;
  }

  // Only the first request is news to the owner; later ones are
  // retransmissions (RFC 3261 17.2) and are only answered again.
  const bool first = !requestTaken && !isAck;
  if (!isAck) requestTaken = true;
  switch (state) {
    case trying:
    case proceeding:
      if (isAck) return;  // nothing to acknowledge yet
      event->request = first ? 1 : 0;
      complete(event);
      return;
    case completed:
      if (!isInvite()) {
        send();
        return;
      }
      if (isAck) {
        if (!finalSent) {
          sipLog(log_level_trace, "Ignoring ACK before the final response");
          return;
        }
        stop(slot_g);
        stop(slot_h);
        state = confirmed;
        arm(slot_i, sip_t4_wait_ms);
        event->request = 1;
        event->final = 1;
        if (statusCode == 200) event->success = 1;
        return;
      }
      if (method == SIP_METHOD_INVITE) send();
      return;
    case resolving:
    case opening_tcp:
      // Answered when the route is ready.
      event->request = first ? 1 : 0;
      return;
    default:  // confirmed: the ACK's retransmissions are absorbed
      return;
  }
}

// --- Status ---

void ServerTransaction::statusText(TextBuffer* buffer) const {
  static constexpr const char* kStateNames[] = {"idle",       "resolving for request",
                                                "opening tcp", "trying",
                                                "proceeding", "completed",
                                                "confirmed"};
  text_buffer_printf(buffer, "Server Transaction Type: %s <br>", transactionTypeName(type));
  text_buffer_printf(buffer, "Server Transaction State: %s <br>",
                     state < std::size(kStateNames) ? kStateNames[state] : "unknown");
}
