// Client transactions: route states, the response rules and timers A, B, D,
// E, F and K.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <strings.h>

#include "shared/include/sip_stack.h"
#include "shared/timer/msg_indication_queue.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_route.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_transaction.h"
#include "shared/sip_stack/sip_transaction_internal.h"
#include "shared/timer/timer.h"

// --- Timers ---

const ClientTransaction::TimerRule ClientTransaction::kTimerRules[slot_count] = {
    {SIP_TIMER_A, "Timer A", &ClientTransaction::onTimerA},
    {SIP_TIMER_B, "Timer B", &ClientTransaction::onTimerB},
    {SIP_TIMER_D, "Timer D", &ClientTransaction::onTimerD},
    {SIP_TIMER_E, "Timer E", &ClientTransaction::onTimerE},
    {SIP_TIMER_F, "Timer F", &ClientTransaction::onTimerF},
    {SIP_TIMER_K, "Timer K", &ClientTransaction::onTimerK},
};

// The timers are created once and reset() merely clears them, so one object can be started again
// and again.
ClientTransaction::ClientTransaction() { createTransactionTimers(timers); }

// The handle and id travel with the timer, so both must already be set; start() sets the handle
// after reset() and before any route is reported.
void ClientTransaction::arm(Slot slot, uint64_t delayMs) {
  armTransactionTimer(timers, kTimerRules, slot, delayMs, stack, handle, id);
}

void ClientTransaction::stop(Slot slot) { timers[slot].clear(); }

// The handlers only raise flags in the event and change the state. Acting on those flags,
// including any cleanup, is left to the caller, which passes the timer message's sequence as
// generation.
void ClientTransaction::onTimer(uint32_t code, uint32_t generation, TransactionEvent* event) {
  dispatchTransactionTimer(this, timers, kTimerRules, code, generation, event);
}

// Retransmission intervals: A doubles without a cap (B ends the transaction
// first); E doubles up to T2 while trying and stays at T2 once proceeding.
void ClientTransaction::armRetransmission() {
  // TCP retransmits by itself, so neither A nor E runs there. B or F is still armed by
  // routeChanged() and limits the wait.
  if (transport.isTcp()) return;
  if (isInvite()) {
    sipLog(log_level_trace, "Setting timer A for handle %08x", handle);
    // The factor is used before it is advanced and starts at 1, so the first wait is T1 itself,
    // the next 2 x T1, then 4 x T1.
    arm(slot_a, sip_t1_ms * factorA);
    factorA = sip_transaction_next_factor(factorA);
    return;
  }
  // With the RFC 3261 values of 500 ms for T1 and 4 s for T2, trying gives 500, 1000, 2000, 4000
  // and then 4000 ms again. A provisional response skips the rest of that climb.
  uint64_t interval = state == proceeding ? sip_t2_ms : sip_t1_ms * factorE;
  arm(slot_e, interval < sip_t2_ms ? interval : sip_t2_ms);
  factorE = sip_transaction_next_factor(factorE);
}

// An INVITE is repeated only until the first response, so a timer message that was already queued
// when the state moved on does nothing.
void ClientTransaction::onTimerA(TransactionEvent*) {
  if (state != trying) return;
  armRetransmission();
  send();
}

// B acts only while no provisional response has come (RFC 3261 17.1.1.2): a
// far end that is still ringing is left to the dialog's call-establishment
// timer.
void ClientTransaction::onTimerB(TransactionEvent* event) {
  if (state != trying) return;
  stop(slot_a);
  state = terminated;
  // No error flag is raised here, unlike in onTimerF(), so the receiver of the event can tell the
  // two expiries apart.
  event->terminated = 1;
}

// D ends the completed phase of an INVITE. The final flag comes up a second time here, now
// together with terminated; with the response itself it came alone.
void ClientTransaction::onTimerD(TransactionEvent* event) {
  if (state != completed) return;
  type = TRANSACTION_NONE;
  state = terminated;
  event->final = 1;
  event->terminated = 1;
}

// Unlike A, E goes on after a provisional response, because a non-INVITE request is repeated until
// its final response arrives.
void ClientTransaction::onTimerE(TransactionEvent*) {
  if (state != trying && state != proceeding) return;
  armRetransmission();
  send();
}

// F also covers proceeding, so a non-INVITE request that gets nothing but provisional responses
// still ends, with an error.
void ClientTransaction::onTimerF(TransactionEvent* event) {
  if (state != trying && state != proceeding) return;
  stop(slot_e);
  state = terminated;
  event->error = 1;
  event->terminated = 1;
}

// K does for non-INVITE requests what D does for INVITE: it closes the time in which repeated
// final responses are absorbed.
void ClientTransaction::onTimerK(TransactionEvent* event) {
  if (state != completed) return;
  state = terminated;
  event->final = 1;
  event->terminated = 1;
}

// --- Lifetime ---

void ClientTransaction::reset() {
  // Timers armed for the previous use are cleared, so none of their messages
  // can act on the next one.
  for (SipTimer& timer : timers) timer.clear();
  // What bind() and setBranch() stored (stack, id and branches) is kept; the fields below belong
  // to a single request and go back to their defaults.
  withCredentials = false;
  state = idle;
  type = TRANSACTION_NONE;
  initSipTransport(&transport);
  startFlag = 0;
  payload = InfoPayload{};
  cseq = 0;
  lastStatus = 0;
  lastResponseRefused = false;
  transitId = sip_no_transit;
  // This needs the stack pointer, which reset() leaves in place, to hand the copy back.
  releaseResponseCopy();
  factorA = 1;
  factorE = 1;
  handle = 0xFFFFFFFF;
  sendCallup = nullptr;
  user = nullptr;
  lastSendOk = false;
}

// The id and the branch number start out equal but part later: renewId() changes only the id,
// setBranch() only the first branch. The prefix is the RFC 3261 branch cookie, so number 0x1a
// gives z9hG4bK0000001a.
void ClientTransaction::bind(SipStack* owner, uint32_t first, uint32_t second) {
  stack = owner;
  branchNumber = first;
  id = first;
  std::snprintf(branch, sizeof branch, "z9hG4bK%08x", first);
  secondBranchNumber = second;
  std::snprintf(secondBranch, sizeof secondBranch, "z9hG4bK%08x", second);
}

// The pointer is nulled after the release, so a second call does nothing and the copy is not
// handed back twice.
void ClientTransaction::releaseResponseCopy() {
  if (lastResponse == nullptr) return;
  if (stack != nullptr) stack->releaseRfc822State(lastResponse);
  lastResponse = nullptr;
}

// Timers armed from here on carry the new id, while the branch in the request stays as it was.
void ClientTransaction::renewId() {
  if (stack != nullptr) id = stack->takeBranch();
}

void ClientTransaction::setBranch(uint32_t number) {
  branchNumber = number;
  std::snprintf(branch, sizeof branch, "z9hG4bK%08x", number);
}

bool ClientTransaction::isInvite() const { return transactionTypeIsInvite(type); }

// After a reset there is no callup and nothing is sent. The start flag is 1 for the first
// transmission alone; it is cleared after the callup, so retransmissions from A and E pass 0.
void ClientTransaction::send() {
  if (sendCallup == nullptr) return;
  lastSendOk = sendCallup(user, type, handle, startFlag, cseq, branch, transitId, withCredentials,
                          payload);
  startFlag = 0;
}

// The reset comes first because it would wipe the fields set below. With defer the transaction
// stays idle and unsent until the caller reports a route through routeChanged(). A false result
// means that the route was lost and the transaction has been reset again.
bool ClientTransaction::start(uint32_t newType, const SipTransport& newTransport,
                              uint32_t newHandle, int32_t newCseq, ClientSendCallup callup,
                              void* newUser, uint32_t newTransitId, uint32_t routeState,
                              bool defer) {
  reset();
  sipLog(log_level_debug, "Transaction %p is type %u", static_cast<void*>(this), newType);
  type = newType;
  copySipTransport(&transport, newTransport);
  handle = newHandle;
  cseq = newCseq;
  sendCallup = callup;
  user = newUser;
  transitId = newTransitId;
  startFlag = 1;
  if (defer) return true;
  return routeChanged(routeState);
}

bool ClientTransaction::routeChanged(uint32_t routeState) {
  switch (routeState) {
    case ROUTE_READY:
      // A second report of a ready route must not send the request again or restart its timers, so
      // it is ignored once the transaction is under way.
      if (state != idle && state != resolving && state != opening_tcp) {
        sipLog(log_level_trace, "Unexpected client transaction set to open");
        return true;
      }
      // The state is set first because armRetransmission() picks its interval by it and the timer
      // handlers ignore any other state.
      state = trying;
      armRetransmission();
      arm(isInvite() ? slot_b : slot_f, sip_transaction_timeout_ms);
      send();
      return true;
    case ROUTE_NEEDS_CONNECTION:
    case ROUTE_CONNECTING:
    case ROUTE_NEEDS_RESOLVING:
    case ROUTE_RESOLVING:
      // The shared helper gets the address of the state so that it can record the wait. Nothing is
      // sent until ROUTE_READY is reported.
      awaitTransactionRoute<ClientTransaction>(&state, routeState, "client");
      return true;
    default:
      if (state != idle) sipLog(log_level_trace, "Clearing client transaction due to lost route");
      reset();
      return false;
  }
}

// --- Responses ---

namespace {

enum RuleKind : uint8_t { any_kind, invite_kind, non_invite_kind };

// A row combines these bits freely. The order in which they take effect is fixed by
// applyResponseRules(), not by the row.
enum RuleAction : uint16_t {
  stop_a = 1 << 0,
  stop_b = 1 << 1,
  stop_e = 1 << 2,
  stop_f = 1 << 3,
  arm_d = 1 << 4,
  arm_k = 1 << 5,
  set_final = 1 << 6,
  set_success = 1 << 7,
  set_success_if_2xx = 1 << 8,
  set_repeat = 1 << 9,
  set_error = 1 << 10,
  log_proceeding = 1 << 11,  // "Setting transaction state to proceeding", "Proceeding"
  log_completed = 1 << 12,   // "Setting transaction state to completed"
  warn_unexpected_code = 1 << 13,  // "Received unexpected response code %d"
};

// Marks a row that leaves the state alone; it must differ from every State value.
constexpr uint32_t kKeepState = 0xFFFFFFFF;

// One row of the response rules: the first row whose state, kind and class
// range hold decides. Class = status code / 100.
struct ResponseRule {
  uint32_t state;
  RuleKind kind;
  uint32_t lowestClass;
  uint32_t highestClass;
  uint16_t actions;
  uint32_t nextState;
  int32_t level;     // of `text`; unused when text is null
  const char* text;  // logged as it is
};

using C = ClientTransaction;
// As highestClass this switches the range test off altogether, lowestClass included, so even
// status 42 (class 0) or 700 (class 7) matches.
constexpr uint32_t kAnyClass = 0xFFFFFFFF;

constexpr uint16_t kInviteFinal = stop_a | stop_b | arm_d | set_final | log_completed;
// One row serves classes 2 to 6 because success depends on the class: a 200 raises it, a 404 does
// not.
constexpr uint16_t kNonInviteFinal =
    stop_e | stop_f | arm_k | set_final | set_success_if_2xx | log_completed;

// Order matters: within a state the catch-all row must stay last or it would hide the others.
// Example: a 180 to an INVITE in trying is class 1, so A stops, B keeps running and the state
// becomes proceeding; a 486 then matches classes 3 to 6, stops B and arms D. The terminated state
// has no row.
const ResponseRule kResponseRules[] = {
    {C::idle, any_kind, 1, 6, warn_unexpected_code, kKeepState, 0, nullptr},
    {C::idle, any_kind, 0, kAnyClass, set_error, kKeepState, log_level_error,
     "Unhandled response code"},
    {C::resolving, any_kind, 0, kAnyClass, set_error, kKeepState, log_level_error,
     "Response in unrecognised state"},
    {C::opening_tcp, any_kind, 0, kAnyClass, set_error, kKeepState, log_level_error,
     "TCP connection timeout"},

    {C::trying, invite_kind, 1, 1, stop_a | log_proceeding, C::proceeding, 0, nullptr},
    {C::trying, non_invite_kind, 1, 1, log_proceeding, C::proceeding, 0, nullptr},
    {C::trying, invite_kind, 2, 2, kInviteFinal | set_success, C::completed, 0, nullptr},
    {C::trying, invite_kind, 3, 6, kInviteFinal, C::completed, 0, nullptr},
    {C::trying, non_invite_kind, 2, 6, kNonInviteFinal, C::completed, 0, nullptr},
    {C::trying, any_kind, 0, kAnyClass, set_error, kKeepState, log_level_error,
     "Unhandled response code"},

    // Once proceeding, A is no longer running: only B, or E and F, stop.
    {C::proceeding, any_kind, 1, 1, 0, kKeepState, 0, nullptr},
    {C::proceeding, invite_kind, 2, 2, (kInviteFinal & ~stop_a) | set_success, C::completed, 0,
     nullptr},
    {C::proceeding, invite_kind, 3, 6, kInviteFinal & ~stop_a, C::completed, 0, nullptr},
    {C::proceeding, non_invite_kind, 2, 6, kNonInviteFinal, C::completed, 0, nullptr},
    {C::proceeding, any_kind, 0, kAnyClass, set_error, kKeepState, log_level_error,
     "Unhandled response code"},

    {C::completed, invite_kind, 1, 2, set_success | set_repeat, kKeepState, 0, nullptr},
    {C::completed, invite_kind, 3, 6, set_repeat, kKeepState, 0, nullptr},
    {C::completed, non_invite_kind, 1, 6, 0, kKeepState, 0, nullptr},
    {C::completed, any_kind, 0, kAnyClass, set_error, kKeepState, log_level_error,
     "Unhandled response code"},
};

}  // namespace

void ClientTransaction::applyResponseRules(uint32_t statusCode, TransactionEvent* event) {
  // Integer division drops the rest, so 486 becomes class 4 and anything below 100 becomes class
  // 0.
  const uint32_t responseClass = statusCode / 100;
  const RuleKind kind = isInvite() ? invite_kind : non_invite_kind;
  const ResponseRule* rule = nullptr;
  for (const ResponseRule& candidate : kResponseRules) {
    if (candidate.state != state) continue;
    if (candidate.kind != any_kind && candidate.kind != kind) continue;
    if (candidate.highestClass != kAnyClass &&
        (responseClass < candidate.lowestClass || responseClass > candidate.highestClass))
      continue;
    rule = &candidate;
    break;
  }
  if (rule == nullptr) {  // terminated
    sipLog(log_level_error, "Response in unrecognised state");
    event->error = 1;
    return;
  }
  if (rule->text != nullptr) sipLog(rule->level, "%s", rule->text);
  const uint16_t actions = rule->actions;
  if (actions & warn_unexpected_code)
    sipLog(log_level_warning, "Received unexpected response code %d",
           static_cast<int32_t>(statusCode));
  if (actions & log_proceeding) {
    sipLog(log_level_debug, "Setting transaction state to proceeding");
    sipLog(log_level_trace, "Proceeding");
  }
  if (actions & log_completed) sipLog(log_level_debug, "Setting transaction state to completed");
  if (actions & stop_a) stop(slot_a);
  if (actions & stop_b) stop(slot_b);
  if (actions & stop_e) stop(slot_e);
  if (actions & stop_f) stop(slot_f);
  // This precedes arming D or K, since their handlers do nothing unless the state is completed.
  if (rule->nextState != kKeepState) state = static_cast<State>(rule->nextState);
  // D and K absorb retransmitted finals on an unreliable transport only.
  if (actions & arm_d) arm(slot_d, transport.isUdp() ? sip_transaction_timeout_ms : 0);
  // A delay of 0 still ends the transaction through the timer handler, so both kinds of transport
  // share one path to terminated.
  if (actions & arm_k) arm(slot_k, transport.isUdp() ? sip_t4_wait_ms : 0);
  if (actions & set_final) event->final = 1;
  if (actions & set_success) event->success = 1;
  if ((actions & set_success_if_2xx) && responseClass == 2) event->success = 1;
  // A repeated INVITE final raises repeat but not final, so the caller can tell it from the first.
  if (actions & set_repeat) event->repeat = 1;
  if (actions & set_error) event->error = 1;
}

void ClientTransaction::takeResponse(uint32_t statusCode, const char* cseqMethod,
                                     const Rfc822State* message, TransactionEvent* event) {
  *event = {};
  // The copy is taken before the method check, so a refused response replaces the earlier one too.
  // An existing copy is overwritten in place, and a message that is the copy itself is left alone.
  // Without a free state the response is still processed, just not kept.
  if (message != nullptr && message != lastResponse && stack != nullptr) {
    if (lastResponse == nullptr) lastResponse = stack->getRfc822State();
    if (lastResponse != nullptr) stack->copyRfc822State(lastResponse, message);
  }
  sipLog(log_level_trace, "Handling %s response", transactionTypeName(type));
  lastStatus = statusCode;
  // A response to another method (a BYE's 200 given to the INVITE) is refused
  // whole: it must not complete this transaction.
  lastResponseRefused = type != TRANSACTION_NONE &&
                        (cseqMethod == nullptr || strcasecmp(cseqMethod, sip_method_name(type)) != 0);
  // A missing CSeq method counts as a mismatch. The refusal is remembered so that replayResponse()
  // gives the same error.
  if (lastResponseRefused) {
    sipLog(log_level_error, "Unexpected %s response", cseqMethod != nullptr ? cseqMethod : "");
    event->error = 1;
    return;
  }
  applyResponseRules(statusCode, event);
}

// The rules run against the present state, so the outcome may differ from the first time: a 200
// that completed an INVITE raised final and success, and its replay in completed raises success
// and repeat. No copy is taken and the method is not compared again.
void ClientTransaction::replayResponse(TransactionEvent* event) {
  *event = {};
  if (lastResponseRefused) {
    event->error = 1;
    return;
  }
  applyResponseRules(lastStatus, event);
}

// --- Status ---

void ClientTransaction::statusText(TextBuffer* buffer) const {
  // Indexed by State, so the names must follow the order of the enumerators. A state past the end,
  // such as terminated, prints as unknown.
  static constexpr const char* kStateNames[] = {"idle",     "resolving for request", "opening tcp",
                                                "trying",   "proceeding",            "completed"};
  text_buffer_printf(buffer, "Client Transaction Type: %s <br>", transactionTypeName(type));
  text_buffer_printf(buffer, "Client Transaction State: %s <br>",
                     state < std::size(kStateNames) ? kStateNames[state] : "unknown");
}
