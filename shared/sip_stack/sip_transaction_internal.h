// shared/sip_stack/sip_transaction_internal.h: what the client and server
// transactions share inside the transaction layer: creating, arming and
// dispatching their timers from one table of timer rules each, and the
// states they pass through while their route is on its way.
// Threads: the SIP main thread only, as the transactions themselves.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "shared/timer/msg_indication_queue.h"
#include "shared/sip_stack/sip_route.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_transaction.h"
#include "shared/timer/timer.h"

// Creates every timer of a transaction; throws InitialisationFailedException
// when one cannot be made.
template <size_t Count>
void createTransactionTimers(SipTimer (&timers)[Count]) {
  for (SipTimer& timer : timers)
    if (!timer.create()) throw InitialisationFailedException();
}

// Arms the timer in `slot` to fire `delayMs` from now with its rule's code,
// addressed to owner `handle` and transaction `id`.
template <typename Transaction, size_t Count>
void armTransactionTimer(SipTimer (&timers)[Count],
                         const TransactionTimerRule<Transaction> (&rules)[Count], size_t slot,
                         uint64_t delayMs, SipStack* stack, uint32_t handle, uint32_t id) {
  timers[slot].set(timer_now() + delayMs, stack, handle, rules[slot].code, id);
}

// Runs the step of the rule whose code a MSG_TIMER carries; `event` is cleared
// first. An unknown code is logged and dropped.
template <typename Transaction, size_t Count>
void dispatchTransactionTimer(Transaction* transaction, const SipTimer (&timers)[Count],
                              const TransactionTimerRule<Transaction> (&rules)[Count],
                              uint32_t code, uint32_t generation, TransactionEvent* event) {
  *event = {};
  using Rule = TransactionTimerRule<Transaction>;
  const Rule* rule = std::find_if(std::begin(rules), std::end(rules),
                                  [code](const Rule& entry) { return entry.code == code; });
  if (rule == std::end(rules)) {
    sipLog(log_level_error, "Unrecognised timer %u", code);
    return;
  }
  // An arming replaced or cleared since the message was posted is ignored.
  if (!timers[rule - rules].matches(generation)) return;
  const char* fired = rule->fired;
  sipLog(log_level_trace, "%s", fired);
  (transaction->*rule->handler)(event);
}

// A route still on its way: a connection being made moves an idle or resolving
// transaction to opening_tcp, a name being resolved moves an idle one to
// resolving; any other state stays and is logged as unexpected. `side` is
// "client" or "server", for the log.
template <typename Transaction>
void awaitTransactionRoute(typename Transaction::State* state, uint32_t routeState,
                           const char* side) {
  if (routeState == ROUTE_NEEDS_CONNECTION || routeState == ROUTE_CONNECTING) {
    if (*state == Transaction::idle || *state == Transaction::resolving)
      *state = Transaction::opening_tcp;
    else if (*state != Transaction::opening_tcp)
      sipLog(log_level_trace, "Unexpected %s transaction set to opening", side);
    return;
  }
  if (*state == Transaction::idle)
    *state = Transaction::resolving;
  else if (*state != Transaction::resolving)
    sipLog(log_level_trace, "Unexpected %s transaction set to resolving", side);
}
