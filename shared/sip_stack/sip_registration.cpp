// The registration: its lifecycle, MSG_REGISTER, the refresh timer, the
// registrar's responses and what each outcome does (refresh, challenge
// answer, failure, deregistration, the presence steps).
#include "shared/sip_stack/sip_registration.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <variant>

#include "platform/random.h"
#include "shared/net/network_support.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_pdu_delivery.h"
#include "shared/sip_stack/sip_request.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/sip_stack/sip_tcp_rx.h"
#include "shared/timer/timer.h"

namespace {

// Stands for "no transit set". clearState() puts it in the four transit members, and
// registerTransitId() and presenceTransitId() skip members that hold it and return it when nothing
// is left to choose.
constexpr uint32_t kNoTransit = sip_no_transit;
constexpr size_t kMethodBytes = 16;

// The status code of a response's start line ("SIP/2.0" | "200 OK"), or 0.
uint32_t statusCodeOf(const Rfc822State& message) {
  // Item 0 is the start line. A message without one gives 0, which handleResponse() rejects along
  // with the other codes below 100.
  if (message.itemCount() == 0 || message.headerItems()[0].value == nullptr) return 0;
  const char* value = message.headerItems()[0].value;
  while (*value == ' ') ++value;
  uint32_t code = 0;
  int digits = 0;
  // Up to four digits are read so that a longer number can be told from a real code. "200 OK"
  // stops at the blank after three digits and gives 200; "2000" counts four digits and "20" two,
  // and both give 0.
  for (; *value >= '0' && *value <= '9' && digits < 4; ++value, ++digits)
    code = code * 10 + static_cast<uint32_t>(*value - '0');
  return digits == 3 ? code : 0;
}

// A decimal number after blanks, saturated at 32 bits; 0 when there is none.
uint32_t numberOf(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  // strtoull() accepts a sign and would turn "-1" into a huge number, so a text that does not
  // begin with a digit is answered with 0 first.
  if (*text < '0' || *text > '9') return 0;
  unsigned long long value = std::strtoull(text, nullptr, 10);
  // A number too long even for 64 bits comes back from strtoull() as its largest value, so it
  // saturates here as well. 4294967296 becomes 4294967295 instead of wrapping to 0.
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// An address text of the API as a bare URI: blanks gone, a name-addr's
// display name and angle brackets gone.
void stripAddressText(char* text, size_t size) {
  trimBlanks(text);
  // Without "<" the trimmed text already counts as the bare URI. With "<", a text that
  // extractNameAddr() cannot read also stays as trimmed, because the copy back happens only on
  // success.
  if (std::strchr(text, '<') == nullptr) return;
  char uri[sip_uri_text_bytes + 8] = {};
  if (extractNameAddr(text, nullptr, 0, uri, sizeof uri)) copy_string_bounded(text, size, uri);
}

// Separates the requests whose failure ends the registration from the presence requests, whose
// failure only abandons the current presence step.
bool isRegisterType(uint32_t type) {
  return type == TRANSACTION_REGISTER || type == TRANSACTION_UNREGISTER;
}

}  // namespace

// --- Lifecycle ---

void Registration::init(uint16_t slot, SipStack* owner) {
  index = slot;
  stack = owner;
  // Starts at 1 because isCurrent() lets a destination of generation 0 match whatever the slot's
  // generation is. activate() moves on from here before the slot is used.
  generation.store(1, std::memory_order_relaxed);
  active.store(false, std::memory_order_relaxed);
  presenceMode = false;
  initSipTransport(&transport);
  wwwAuthentication.init(owner);
  proxyAuthentication.init(owner);
  registeredIdentity[0] = '\0';
  // Begins by freeing whatever hangs on the two transaction lists, so their heads must already be
  // valid, empty or not, when init() runs.
  clearState(defaultSipPort(transport));
}

bool Registration::activate(const SipTransport& registrationTransport, uint32_t presence) {
  // A new generation makes handles from the slot's previous use stop matching. It has to come
  // first: the local tag below is built from handle(), which combines generation and slot index.
  generation.store(
      static_cast<uint16_t>(sip_next_generation(generation.load(std::memory_order_relaxed))),
      std::memory_order_relaxed);
  copySipTransport(&transport, registrationTransport);
  clearState(defaultSipPort(transport));
  // Sixteen hex digits: eight random ones, then this registration's handle. It comes after
  // clearState(), which empties localTagText, and after the new generation is in place.
  print_to_buffer(localTagText, sizeof localTagText, "%08X%08X", platform_random_u32(), handle());
  presenceMode = presence != 0;
  registeredIdentity[0] = '\0';
  // clearState() has just re-initialised userAddress, so the transport is put in afterwards.
  userAddress.transport = transport;
  // Stored last and with release order, so a thread that reads the flag with acquire order and
  // finds it true also sees the fields written above.
  active.store(true, std::memory_order_release);
  return true;
}

// Returns the slot to its empty state, for init(), activate() and destroy() alike. Transactions go
// first, since they refer to transits, then the connections, then the transit and route tables
// themselves. Pointers to transactions, transits or routes held by a caller are no longer usable
// afterwards. The identity, the presence mode and the keepalive timer are not touched here;
// destroy() deals with them itself.
void Registration::clearState(uint32_t defaultPort) {
  // The loop takes the head again each round and relies on freeClientTransaction() unlinking what
  // it frees. Walking by next pointers would read a freed entry.
  while (clientTransactions.head != nullptr) {
    ClientTransaction* transaction = clientTransactions.head;
    sipLog(log_level_debug, "Freeing transaction %p from clearState",
           static_cast<const void*>(transaction));
    freeClientTransaction(&transaction);
  }
  while (serverTransactions.head != nullptr) {
    ServerTransaction* transaction = serverTransactions.head;
    sipLog(log_level_debug, "Freeing transaction %p from clearState",
           static_cast<const void*>(transaction));
    freeServerTransaction(&transaction);
  }
  nextCSeq = 1;
  keepaliveFired = false;
  localTagText[0] = remoteTag[0] = remoteEpid[0] = callId[0] = endpointId[0] = '\0';
  deviceName[0] = '\0';
  socketOption = 0;
  retryAfter = 0;
  // Must come before initRoute(): it reads each route's tcpReceiver to give back the usage count
  // held on that connection.
  releaseConnections();
  for (uint32_t i = 0; i < registration_transits; ++i) initTransit(&transits[i], i);
  for (uint32_t i = 0; i < registration_routes; ++i) initRoute(&routes[i], i);
  registrarTransit = contactTransit = spareTransit = proxyTransit = kNoTransit;
  presence = RegistrationPresence{};
  presenceStep = REGISTRATION_PRESENCE_NONE;
  presenceFlags = RegistrationPresenceFlags{};
  deltaNum = 0;
  wwwAuthentication.reset();
  proxyAuthentication.resetAs(true);
  initSipUri(&userAddress, defaultPort);
  interfaceNumber = -1;
}

RegistrationHandle Registration::handle() const {
  return sip_registration_handle(generation.load(std::memory_order_relaxed), index);
}

// While the registration is active, a destination is accepted if it is the exact current handle or
// if it carries generation 0, for which the slot index is not compared. An inactive slot accepts
// nothing.
bool Registration::isCurrent(uint32_t destination) const {
  if (!isActive()) return false;
  return destination == handle() || sip_handle_generation(destination) == 0;
}

// Ends the registration and reports it once: a second call finds the slot inactive and returns.
// The object stays, being a slot, but its transactions are gone, so callers take the handle
// beforehand and ask stillCurrent() before touching a transaction again.
void Registration::destroy() {
  if (!isActive()) return;
  // Kept in a local because the slot may be activated again once it is inactive, and handle()
  // would then give the new registration's handle to the log and the callback.
  const RegistrationHandle dead = handle();
  sipLog(log_level_debug, "Destroying registration %08x", dead);
  keepaliveTimer.clear();
  // Cleared while still active: the slot is not handed out half cleared.
  clearState(defaultSipPort(transport));
  registeredIdentity[0] = '\0';
  presenceMode = false;
  {
    // The flag changes under the table lock, so code that looks for a free slot while holding that
    // lock cannot see the change half way through its search. The block ends before the callback,
    // which therefore runs without the lock.
    debug_pthread_scoped_lock lock(&stack->registrationTableLock(), __FILE__, __LINE__);
    active.store(false, std::memory_order_release);
  }
  sipLog(log_level_trace, "Registration %08x destroyed", dead);
  sipCallback(*stack, &SipCallbacks::registrationDestroyed, dead);
}

// Reports the state while the handle still names a live registration, then destroys it, so the
// application gets registrationState before registrationDestroyed. It also serves the normal end
// after a successful deregistration. Callers must return at once or check stillCurrent(), as the
// transactions are freed.
void Registration::fail(uint32_t state, uint32_t detail) {
  sipCallback(*stack, &SipCallbacks::registrationState, handle(), state, detail);
  destroy();
}

// Writes an HTML fragment, with "<br>" as line break. Transactions are numbered from 0 in list
// order, separately for client and server, so a number can name another transaction in the next
// report.
void Registration::statusText(TextBuffer* buffer) const {
  if (!isActive()) return;
  text_buffer_printf(buffer, "Registration %x: ", handle());
  text_buffer_printf(buffer, " Transactions: client %s, server %s.",
                     clientTransactions.head != nullptr ? "active" : "inactive",
                     serverTransactions.head != nullptr ? "active" : "inactive");
  text_buffer_printf(buffer, "<br>");
  uint32_t number = 0;
  for (const ClientTransaction* t = clientTransactions.head; t != nullptr; t = t->nextInList()) {
    text_buffer_printf(buffer, "Client Transaction %u <br>", number++);
    t->statusText(buffer);
  }
  number = 0;
  for (const ServerTransaction* t = serverTransactions.head; t != nullptr; t = t->nextInList()) {
    text_buffer_printf(buffer, "Server Transaction %u <br>", number++);
    t->statusText(buffer);
  }
  text_buffer_printf(buffer, "<br>");
}

// --- Dispatch ---

void Registration::handleMessage(SipQueueMessage& message) {
  sipLog(log_level_debug, "Registration %08x handling message %08x", handle(), message.code);
  switch (message.code) {
    case MSG_REGISTRATION_DESTROY:
      handleDestroyRequest();
      break;
    case MSG_REGISTER:
      if (auto* fields = std::get_if<RegisterFields>(&message.fields)) handleRegister(*fields);
      break;
    case MSG_OPEN_CONN_TCP_SOCKET_RESP:
    case MSG_RESOLVE_CONN_HOSTNAME_RESP:
      handleWorkerResponse(message);
      break;
    default:
      // A code in these ranges is a timer only if the payload is TimerFields as well. With another
      // payload it drops through to the error logs below instead of being read as a timer.
      if (sip_message_top_byte(message.code) == SIP_TIMER_REGISTRATION ||
          sip_message_top_byte(message.code) == 0x34000000) {
        if (auto* fields = std::get_if<TimerFields>(&message.fields)) {
          handleTimer(message.code, *fields);
          break;
        }
      }
      if (sip_message_top_byte(message.code) == 0x33000000) {
        sipLog(log_level_error, "Network control (reg) message %x", message.code);
        break;
      }
      sipLog(log_level_error, "Unhandled registration message %08x", message.code);
      break;
  }
  // Replacing the payload destroys what the handler left in it, such as a socket that
  // handleWorkerResponse() did not take over, which is then closed, or the texts of a
  // MSG_REGISTER.
  message.fields.emplace<NoFields>();
}

void Registration::handleStaleMessage(SipQueueMessage& message) {
  if (message.code == MSG_OPEN_CONN_TCP_SOCKET_RESP)
    sipLog(log_level_info, "Closing registration due to stale message");
  // The record closes an answered socket when its fields go.
  message.fields.emplace<NoFields>();
}

void Registration::handleRouted(const SipRoutedMessage& routed) {
  // Both handlers dereference the message without a check of their own and rely on this one.
  if (routed.message == nullptr || routed.transport == nullptr) return;
  if (routed.isResponse)
    handleResponse(routed);
  else
    handleRequest(routed);
}

// --- MSG_REGISTER ---

uint32_t Registration::establishTransit(const SipUri& uri) {
  // The work can end the registration before it returns, so callers compare with a handle taken
  // beforehand before they use the result or any member.
  return establishOwnerTransit(stack, handle(), routeTables(), uri, true, false, nullptr);
}

uint32_t Registration::registerTransitId() const {
  // The order is the preference. A proxy given in MSG_REGISTER wins; without one, spareTransit,
  // contactTransit and registrarTransit are tried in turn. With just a registrar configured,
  // contactTransit equals registrarTransit and that transit is returned.
  for (uint32_t id : {proxyTransit, spareTransit, contactTransit, registrarTransit})
    if (id != kNoTransit) return id;
  sipLog(log_level_error, "No transit to send message");
  return kNoTransit;
}

// Same order as registerTransitId() but without the proxy, so presence requests are not sent over
// proxyTransit even when REGISTER is. It does not log a miss; the callers do.
uint32_t Registration::presenceTransitId() const {
  for (uint32_t id : {spareTransit, contactTransit, registrarTransit})
    if (id != kNoTransit) return id;
  return kNoTransit;
}

// Takes the settings of a MSG_REGISTER in an order that matters: credentials and identity, the
// transits to registrar and proxy, the user's address, the Call-ID, and last the first REGISTER,
// which draws on them. If no transit results or the transaction cannot start, the registration is
// destroyed without a registrationState callback.
void Registration::handleRegister(RegisterFields& fields) {
  const RegistrationHandle self = handle();
  copy_string_bounded(endpointId, sizeof endpointId, fields.endpointId);
  copy_string_bounded(deviceName, sizeof deviceName, fields.deviceName);
  socketOption = fields.flag;
  // The four texts are edited in place in the message, and each must be a buffer of
  // sip_text_bytes, the size passed for all of them.
  for (char* text :
       {fields.registrarHost, fields.registeredUri, fields.userAddress, fields.secondUserAddress})
    stripAddressText(text, sip_text_bytes);
  // The identity is the registered URI without its scheme; it is the user
  // name both challenge answerers give.
  char identity[identity_bytes] = {};
  // Works on a copy so that registeredUri itself keeps its scheme: "sip:user@host" gives the
  // identity "user@host".
  copy_string_bounded(identity, sizeof identity, fields.registeredUri);
  (void)stripScheme(identity);
  (void)wwwAuthentication.setCredentials(identity, fields.password);
  (void)proxyAuthentication.setCredentials(identity, fields.password);
  copy_string_bounded(registeredIdentity, sizeof registeredIdentity, identity);

  SipUri registrar;
  initSipUri(&registrar, defaultSipPort(transport));
  // A missing or unreadable registrar leaves registrarTransit unset and is not an error yet. The
  // proxy below may still supply a transit, and the check on registerTransitId() decides.
  if (fields.registrarHost[0] != '\0' &&
      parseSipUri(fields.registrarHost, &registrar, transport, SipMaddr::honour)) {
    registrarTransit = establishTransit(registrar);
    if (!stillCurrent(self)) return;
    contactTransit = registrarTransit;
  }
  // The second address names the proxy. Its transit is kept apart from the registrar's, since
  // REGISTER prefers it and presence requests avoid it.
  if (fields.secondUserAddress[0] != '\0') {
    SipUri proxy;
    initSipUri(&proxy, defaultSipPort(transport));
    if (parseSipUri(fields.secondUserAddress, &proxy, transport, SipMaddr::honour))
      proxyTransit = establishTransit(proxy);
    if (!stillCurrent(self)) return;
  }
  initSipUri(&userAddress, defaultSipPort(transport));
  if (fields.userAddress[0] != '\0' &&
      !parseSipUri(fields.userAddress, &userAddress, transport, SipMaddr::ignore))
    sipLog(log_level_warning, "Unable to parse user address %s", fields.userAddress);
  // Set again after parsing, so that the transport chosen for the registration holds whatever the
  // address text said.
  userAddress.transport = transport;
  // One Call-ID serves the whole registration: a fresh number from the stack, "@" and the local
  // address. It must be in place before the first request, because handleResponse() applies only
  // responses that carry it.
  print_typed_to_buffer(callId, sizeof callId, "%08X@%I", stack->takeCallId(),
                        network_local_address());
  sipLog(log_level_trace, "Trying to register %s", registeredIdentity);
  const uint32_t transitId = registerTransitId();
  if (transitId == kNoTransit) {
    sipLog(log_level_error, "Unable to create REGISTER transaction due to lack of route");
    destroy();
    return;
  }
  // False can mean two things: the transaction could not be started, or the registration ended on
  // the way. stillCurrent() tells them apart, so that a registration that has already ended is not
  // ended again.
  if (!startTransaction(TRANSACTION_REGISTER, transitId, false,
                        "Unable to create REGISTER transaction") &&
      stillCurrent(self))
    destroy();
}

// Starts one client transaction of the given type on the transit. It allocates the transaction,
// makes sure the route has or is getting a connection, gives it the next CSeq number and then
// tells it the route's state, which lets it send or wait. True means the registration still exists
// and the transaction is under way, not that the request has been sent. On false the transaction
// is already freed, and `noTransaction` has been logged unless the registration itself ended.
bool Registration::startTransaction(uint32_t type, uint32_t transitId, bool withCredentials,
                                    const char* noTransaction) {
  const RegistrationHandle self = handle();
  ClientTransaction* transaction = allocateClientTransaction(&clientTransactions, stack);
  if (transaction == nullptr) {
    sipLog(log_level_error, "%s", noTransaction);
    return false;
  }
  const Transit* transit = findTransit(transitId);
  if (transit == nullptr || transit->route == nullptr) {
    sipLog(log_level_error, "%s due to lack of route", noTransaction);
    freeClient(transaction);
    return false;
  }
  // The request waits in the transaction while a worker connects.
  if (!connectRoute(transit->route)) {
    sipLog(log_level_error, "%s due to lack of route", noTransaction);
    freeClient(transaction);
    return false;
  }
  // Taken only once the route is usable, so an attempt that fails earlier uses up no number. Each
  // request gets its own, which is how handleResponse() tells an answer to the first REGISTER from
  // one to its authenticated repeat.
  const int32_t cseq = nextCSeq++;
  if (!transaction->start(type, transit->route->transport, self, cseq,
                          &Registration::sendClientRequest, stack, transitId,
                          routeStateOf(*transit), true)) {
    sipLog(log_level_error, "%s", noTransaction);
    freeClient(transaction);
    return false;
  }
  // Has to precede routeChanged(), which may send the request straight away.
  transaction->setWithCredentials(withCredentials);
  if (!transaction->routeChanged(routeStateOf(*transit))) {
    // If the registration ended during the send, clearState() has already freed this transaction,
    // and freeing it here would be a second time.
    if (!stillCurrent(self)) return false;
    sipLog(log_level_error, "%s due to lack of route", noTransaction);
    freeClient(transaction);
    return false;
  }
  return stillCurrent(self);
}

// Accepts null. The pointer is passed by value, so the caller's own copy is left dangling and must
// not be used again.
void Registration::freeClient(ClientTransaction* transaction) {
  if (transaction == nullptr) return;
  sipLog(log_level_debug, "Freeing transaction %p from handleClientTransactionReturn",
         static_cast<const void*>(transaction));
  freeClientTransaction(&transaction);
}

// --- Refresh and deregistration ---

void Registration::setKeepaliveTimer(uint32_t expires) {
  // The delay is in milliseconds and is derived from the lifetime the registrar granted.
  // handleTransactionResult() calls this after each successful REGISTER with a non-zero lifetime,
  // so one refresh arms the next.
  const uint64_t delay = registrationKeepaliveDelayMs(expires);
  sipLog(log_level_trace, "Setting keepalive timer for %u seconds",
         static_cast<uint32_t>(delay / 1000));
  keepaliveTimer.set(timer_now() + delay, stack, handle(), SIP_TIMER_REGISTRATION, 0);
}

void Registration::handleTimer(uint32_t code, const TimerFields& fields) {
  const RegistrationHandle self = handle();
  if (code == SIP_TIMER_REGISTRATION) {
    // An expiry may already be queued when the timer is cleared or set again. Its sequence then no
    // longer matches, and the late message is dropped instead of sending an extra REGISTER.
    if (!keepaliveTimer.matches(fields.sequence)) return;
    sipLog(log_level_trace, "Registration keepalive timer");
    // Stays set until clearState(). From here on a successful REGISTER counts as a refresh, and
    // the application is not told "registered" a second time.
    keepaliveFired = true;
    const uint32_t transitId = registerTransitId();
    if (transitId == kNoTransit) {
      sipLog(log_level_error, "Unable to create REGISTER transaction for keepalive");
      destroy();
      return;
    }
    // Unlike a missing transit above, a refresh that cannot be started is reported to the
    // application as REGISTRATION_NO_RESPONSE before the registration goes.
    if (!startTransaction(TRANSACTION_REGISTER, transitId, false,
                          "Unable to create keep-alive transaction") &&
        stillCurrent(self))
      fail(REGISTRATION_NO_RESPONSE, 0);
    return;
  }
  switch (code) {
    case SIP_TIMER_E:
    case SIP_TIMER_F:
    case SIP_TIMER_K: {
      ClientTransaction* transaction = clientTransactions.head;
      // The timer names its transaction by id and not by pointer, since the transaction may have
      // been freed while the message was queued. An id that is no longer listed is ignored.
      while (transaction != nullptr && transaction->transactionId() != fields.argument)
        transaction = transaction->nextInList();
      if (transaction == nullptr) return;
      TransactionEvent outcome{};
      transaction->onTimer(code, fields.sequence, &outcome);
      // Status 0 says that no response came with this event. If the timer ended the transaction,
      // the result handler looks at the last status received to decide whether the request went
      // unanswered.
      handleTransactionResult(transaction, outcome, 0, 0);
      return;
    }
    case SIP_TIMER_I:
    case SIP_TIMER_J: {
      ServerTransaction* transaction = serverTransactions.head;
      while (transaction != nullptr && transaction->transactionId() != fields.argument)
        transaction = transaction->nextInList();
      if (transaction == nullptr) return;
      TransactionEvent outcome{};
      transaction->onTimer(code, fields.sequence, &outcome);
      handleServerOutcome(transaction, outcome);
      return;
    }
    default:
      sipLog(log_level_error, "Unrecognised timer %08x", code);
      return;
  }
}

// Deregisters before the slot is given up. The registration stays alive while the request is out;
// the answer, or the lack of one, ends it in handleTransactionResult(). If nothing can be sent, it
// is destroyed at once.
void Registration::handleDestroyRequest() {
  const RegistrationHandle self = handle();
  // Stopped first, so that no refresh REGISTER starts while the deregistration is in progress and
  // registers the user again.
  keepaliveTimer.clear();
  // Only a registrar or proxy transit counts as somewhere to deregister. Once one exists, the
  // usual preference order picks the transit.
  const uint32_t transitId = registrarTransit != kNoTransit || proxyTransit != kNoTransit
                                 ? registerTransitId()
                                 : kNoTransit;
  if (transitId == kNoTransit) {
    sipLog(log_level_error,
           "Unable to create REGISTER transaction for deregistration due to lack of route");
    destroy();
    return;
  }
  if (!startTransaction(TRANSACTION_UNREGISTER, transitId, false,
                        "Unable to send unregister transaction") &&
      stillCurrent(self))
    destroy();
}

// --- Worker answers ---

void Registration::routeStateChanged(Route* route) {
  const RegistrationHandle self = handle();
  // The id and state are copied because handling a transaction can end the registration, which
  // re-initialises the route. Every transaction below is given the same state.
  const uint32_t routeId = route->routeId;
  const uint32_t state = route->state;
  // The affected transactions are collected first and handled afterwards: handling one can free it
  // or add another to the list, which would upset a walk in progress.
  ClientTransaction* waiting[4 * registration_transits] = {};
  size_t count = 0;
  for (ClientTransaction* t = clientTransactions.head; t != nullptr && count < std::size(waiting);
       t = t->nextInList()) {
    const Transit* transit = findTransit(t->transit());
    // Compared by route and not by transit, since different transits may lead over the same route.
    if (transit != nullptr && transit->route != nullptr && transit->route->routeId == routeId)
      waiting[count++] = t;
  }
  ServerTransaction* answering[4 * registration_transits] = {};
  size_t answeringCount = 0;
  for (ServerTransaction* t = serverTransactions.head;
       t != nullptr && answeringCount < std::size(answering); t = t->nextInList())
    for (const Transit& transit : transits)
      if (t->matchesTransit(transit.transitId) && transit.route != nullptr &&
          transit.route->routeId == routeId) {
        answering[answeringCount++] = t;
        // One matching transit is enough. Without the break, a transaction that matched two
        // transits of this route would be collected and answered twice.
        break;
      }
  for (size_t i = 0; i < count && stillCurrent(self); ++i) {
    TransactionEvent outcome{};
    // A transaction that cannot go on is presented as failed and ended. handleTransactionResult()
    // then frees it and, for a REGISTER that never had a final answer, ends the registration with
    // REGISTRATION_NO_RESPONSE.
    if (!waiting[i]->routeChanged(state)) outcome.error = outcome.terminated = 1;
    if (stillCurrent(self)) handleTransactionResult(waiting[i], outcome, 0, 0);
  }
  for (size_t i = 0; i < answeringCount && stillCurrent(self); ++i) {
    TransactionEvent outcome{};
    const bool kept = answering[i]->routeChanged(state, &outcome);
    // Sending the answer may have ended the registration (and its lists).
    if (!stillCurrent(self)) return;
    if (!kept) {
      // The answer can no longer go anywhere: the request is dropped.
      freeServerTransaction(&answering[i]);
      continue;
    }
    handleServerOutcome(answering[i], outcome);
  }
}

// A receiver pointer alone proves nothing, as its connection may have closed since. The stack is
// asked for the socket, and -1 means there is none.
bool Registration::hasLiveConnection(const Route& route) const {
  return route.tcpReceiver != nullptr &&
         stack->tcpSocketOf(sip_tcp_rx_handle(route.tcpReceiver)) != -1;
}

// Sees to it that a TCP route has a connection or is getting one. True means nothing stands in the
// way: the transport is not TCP, the route is still waiting for an earlier step, a connection is
// live, or a worker has been asked to open one. Callers must therefore look at the route's state
// before they count on sending. False leaves the route in ROUTE_FAILED.
bool Registration::connectRoute(Route* route) {
  if (!route->transport.isTcp() || route->state != ROUTE_READY || hasLiveConnection(*route))
    return true;
  if (route->tcpReceiver != nullptr) {
    // The old connection is gone: the registration no longer counts on it.
    decTCPThreadUsage(sip_tcp_rx_handle(route->tcpReceiver));
    route->tcpReceiver = nullptr;
  }
  // A connection the stack already has open to the same place is shared before a new one is asked
  // for.
  if (adoptOpenConnection(stack, route)) return true;
  // There is no secure-socket layer: TLS falls back to plain TCP.
  if (!stack->postOpenTcpSocket(handle(), route->address, static_cast<uint16_t>(route->port),
                                route->transport.secure ? 1 : 0, socketOption, 0, route->routeId)) {
    sipLog(log_level_error, "Unable to send to %I:%u: unable to open %s connection", route->address,
           route->port, transportName(route->transport, SipTextCase::upper));
    route->state = ROUTE_FAILED;
    return false;
  }
  // The worker's answer carries the route id back to handleWorkerResponse(), which sets
  // ROUTE_READY and wakes the waiting transactions.
  route->state = ROUTE_CONNECTING;
  return true;
}

// Lets an answer go back over the connection its request came on. Nothing changes if the request
// came without a TCP handle, the route is not TCP or it has a live connection of its own.
void Registration::adoptRequestConnection(Route* route, uint32_t tcpHandle) {
  if (tcpHandle == 0 || !route->transport.isTcp() || hasLiveConnection(*route)) return;
  SipTcpReceiver* receiver = sip_tcp_rx_acquire(tcpHandle);
  // The connection may have gone since the request was read. The route's old receiver is given up
  // only after a new one is in hand.
  if (receiver == nullptr) return;
  if (route->tcpReceiver != nullptr) decTCPThreadUsage(sip_tcp_rx_handle(route->tcpReceiver));
  route->tcpReceiver = receiver;
  route->state = ROUTE_READY;
}

// Gives back the usage count of each route's connection. Clearing the pointer keeps a second call
// from giving the same count back twice.
void Registration::releaseConnections() {
  for (Route& route : routes) {
    if (route.tcpReceiver == nullptr) continue;
    decTCPThreadUsage(sip_tcp_rx_handle(route.tcpReceiver));
    route.tcpReceiver = nullptr;
  }
}

// Continues a route after a worker has finished: name resolution supplies the address, and for TCP
// a connection is asked for next, whose own answer comes back here too. After either step
// routeStateChanged() passes the state on to the waiting transactions. A failure of either step
// ends the registration.
void Registration::handleWorkerResponse(SipQueueMessage& message) {
  if (message.code == MSG_RESOLVE_CONN_HOSTNAME_RESP) {
    auto* fields = std::get_if<ResolveAnswerFields>(&message.fields);
    if (fields == nullptr) return;
    Route* route = findOwnerRoute(routeTables(), fields->value);
    // The answer may arrive after its route has been freed, so an unknown or free route is logged
    // and the answer dropped.
    if (route == nullptr || route->state == ROUTE_FREE) {
      sipLog(log_level_error, "Resolving address - transit %u not found", fields->value);
      return;
    }
    if (fields->address == 0) {
      sipLog(log_level_error, "Failed to resolve address %s", route->host);
      route->state = ROUTE_FAILED;
      destroy();
      return;
    }
    sipLog(log_level_trace, "Resolved %s to %I", route->host, fields->address);
    // Address and state are both set before connectRoute(), which does nothing for a TCP route
    // that is not ROUTE_READY and hands the address to the worker.
    route->address = fields->address;
    route->state = ROUTE_READY;
    // A TCP registrar is connected now, before anything waiting is sent.
    if (!connectRoute(route)) {
      fail(REGISTRATION_NO_ROUTE, 0);
      return;
    }
    // The state passed on may be ROUTE_CONNECTING rather than ROUTE_READY. Requests then go on
    // waiting until the socket answer brings this function here again.
    routeStateChanged(route);
    return;
  }
  if (message.code != MSG_OPEN_CONN_TCP_SOCKET_RESP) return;
  auto* fields = std::get_if<SocketAnswerFields>(&message.fields);
  if (fields == nullptr) return;
  sipLog(log_level_debug, "Main thread got TCP/TLS connection open response");
  Route* route = findOwnerRoute(routeTables(), fields->routeValue);
  if (route == nullptr || route->state == ROUTE_FREE) {
    sipLog(log_level_error, "Opening TCP/TLS connection - transit %u not found",
           fields->routeValue);
    return;  // the record closes the socket
  }
  const char* name = transportName(route->transport, SipTextCase::upper);
  // adoptRequestConnection() may have given the route a connection while the worker was opening
  // this one. The existing connection is kept.
  if (route->tcpReceiver != nullptr) {
    sipLog(log_level_warning, "Unexpected new %s connection", name);
    return;  // the record closes the socket
  }
  if (fields->socket.get() == -1) {
    sipLog(log_level_error, "Failed to open %s connection to address %I:%u", name, route->address,
           route->port);
    route->state = ROUTE_FAILED;
    fail(REGISTRATION_NO_ROUTE, 0);
    return;
  }
  sipLog(log_level_trace, "Opened %s connection to %I:%u", name, route->address, route->port);
  const uint32_t rxHandle =
      startTcpRxThread(fields->socket.get(), route->transport.secure ? 1 : 0, stack);
  // Ownership moves only when the thread has started. If it has not, the socket stays in the
  // message fields and is closed with them.
  if (rxHandle != 0) (void)fields->socket.take();  // the thread owns it now
  route->tcpReceiver = rxHandle != 0 ? sip_tcp_rx_acquire(rxHandle) : nullptr;
  // Null if the thread did not start or its receiver could no longer be acquired; both end the
  // registration for want of a route.
  if (route->tcpReceiver == nullptr) {
    sipLog(log_level_error, "Failed to create TCP thread");
    route->state = ROUTE_FAILED;
    fail(REGISTRATION_NO_ROUTE, 0);
    return;
  }
  sipLog(log_level_trace, "%s connection open", name);
  route->state = ROUTE_READY;
  routeStateChanged(route);
}

// --- Responses ---

void Registration::handleResponse(const SipRoutedMessage& routed) {
  const RegistrationHandle self = handle();
  const Rfc822State& message = *routed.message;
  sipLog(log_level_trace, "Registration %08x received response PDU", self);
  const uint32_t code = statusCodeOf(message);
  if (code < 100 || code > 999) {
    sipLog(log_level_warning, "Invalid response PDU (invalid code)");
    fail(REGISTRATION_NO_RESPONSE, 0);
    return;
  }
  const HeaderText* items = message.headerItems();
  const uint32_t count = message.itemCount();
  char line[sip_joined_line_bytes];
  char branch[sip_branch_bytes] = {};
  char method[kMethodBytes] = {};
  char tag[registration_tag_bytes] = {};
  uint32_t cseq = 0;
  bool cseqOk = false;
  bool callIdOk = false;
  bool tagOk = false;
  bool tagSeen = false;
  bool haveExpiry = false;
  uint32_t expiry = 0;
  uint32_t responseRetryAfter = 0;
  bool offersPresence = false;
  bool offersAccessList = false;
  for (uint32_t i = 1; i < count; ++i) {
    const char* name = items[i].name;
    const char* value = items[i].value != nullptr ? items[i].value : "";
    // A name that is empty or begins with a blank marks no header of its own. Where folded text
    // matters, joinHeaderLine() gathers the full line from the header's first item.
    if (name == nullptr || name[0] == '\0' || name[0] == ' ' || name[0] == '\t') continue;
    switch (sip_header_find(name)) {
      case SIP_HEADER_VIA:
        // Only the first branch found is kept. The topmost Via is the one this side put on the
        // request, so its branch identifies the transaction.
        if (branch[0] == '\0') (void)extractParameter(value, "branch=", ';', branch, sizeof branch);
        break;
      case SIP_HEADER_CALL_ID:
        joinHeaderLine(items, count, i, line, sizeof line);
        trimBlanks(line);
        callIdOk = strcasecmp(line, callId) == 0;
        if (callIdOk)
          sipLog(log_level_trace, "Call-ID OK");
        else
          sipLog(log_level_warning, "Invalid Call-ID in response PDU");
        break;
      case SIP_HEADER_CSEQ:
        cseqOk = parseCSeq(value, &cseq, method, sizeof method);
        if (!cseqOk) sipLog(log_level_warning, "Invalid CSeq in response PDU");
        break;
      case SIP_HEADER_TO:
        tagSeen = extractParameter(value, "tag=", ';', tag, sizeof tag);
        if (tagSeen) trimBlanks(tag);
        break;
      case SIP_HEADER_EXPIRES:
        expiry = numberOf(value);
        haveExpiry = true;
        break;
      case SIP_HEADER_CONTACT: {
        char parameter[16] = {};
        if (!haveExpiry && extractParameter(value, "expires=", ';', parameter, sizeof parameter)) {
          expiry = numberOf(parameter);
          haveExpiry = true;
        }
        break;
      }
      case SIP_HEADER_RETRY_AFTER:
        responseRetryAfter = numberOf(value);
        break;
      case SIP_HEADER_ALLOW_EVENTS:
        joinHeaderLine(items, count, i, line, sizeof line);
        // A substring test on the joined line, ignoring case, so the event is found anywhere in a
        // list such as "message-summary, presence".
        if (strcasestr(line, "presence") != nullptr) offersPresence = true;
        if (strcasestr(line, "vnd-microsoft-roaming-ACL") != nullptr) offersAccessList = true;
        break;
      default:
        break;
    }
  }
  if (tagSeen) {
    if (remoteTag[0] == '\0') {
      sipLog(log_level_trace, "Received remote tag");
      copy_string_bounded(remoteTag, sizeof remoteTag, tag);
      tagOk = true;
    } else if (std::strcmp(remoteTag, tag) == 0) {
      sipLog(log_level_trace, "Remote tag OK");
      tagOk = true;
    } else {
      sipLog(log_level_trace, "Remote tag mismatch");
      // Each REGISTER is a transaction of its own: a registrar may tag every
      // answer anew, and the newest tag is the one to compare with.
      copy_string_bounded(remoteTag, sizeof remoteTag, tag);
    }
  } else if (code >= 200) {
    sipLog(log_level_trace, "Failed to find tag in \"To:\" header field");
  }
  // This is only logged. Whether the response is applied depends on the Call-ID, CSeq and branch
  // checked below, so a changed tag alone does not discard it.
  if (!callIdOk || !tagOk) sipLog(log_level_trace, "Invalid response PDU received");
  // Only what answers one of this registration's own requests is applied.
  ClientTransaction* transaction = nullptr;
  if (cseqOk && callIdOk) {
    for (ClientTransaction* t = clientTransactions.head; t != nullptr; t = t->nextInList()) {
      // Number and method must both agree, and the branch too if the response had one. With CSeq 1
      // challenged and the repeat sent as CSeq 2, a late "1 REGISTER" answer still goes to the
      // first transaction and not to the repeat.
      if (static_cast<uint32_t>(t->cseqNumber()) != cseq) continue;
      if (strcasecmp(sip_method_name(t->transactionType()), method) != 0) continue;
      if (branch[0] != '\0' && std::strcmp(t->branchText(), branch) != 0) continue;
      transaction = t;
      break;
    }
  }
  if (transaction == nullptr) {
    sipLog(log_level_warning, "Failed to find transaction for response");
    return;
  }
  // Replaced by each matched response, with 0 when it has no Retry-After, so a failure report
  // never carries the value of an earlier answer.
  retryAfter = responseRetryAfter;
  if (presenceMode) {
    // The offers accumulate: a later response without Allow-Events does not withdraw what an
    // earlier one announced.
    presenceFlags.offersPresence = presenceFlags.offersPresence || offersPresence;
    presenceFlags.offersAccessList = presenceFlags.offersAccessList || offersAccessList;
  }
  // Challenges are read in a second pass, once the response is known to answer one of our
  // requests, and before the result is handled, because retryAuthenticated() needs the new
  // challenge.
  for (uint32_t i = 1; i < count; ++i) {
    const char* name = items[i].name;
    if (name == nullptr || name[0] == '\0' || name[0] == ' ' || name[0] == '\t') continue;
    const SipHeaderId id = sip_header_find(name);
    if (id != SIP_HEADER_WWW_AUTHENTICATE && id != SIP_HEADER_PROXY_AUTHENTICATE &&
        id != SIP_HEADER_AUTHENTICATION_INFO)
      continue;
    joinHeaderLine(items, count, i, line, sizeof line);
    if (id == SIP_HEADER_WWW_AUTHENTICATE) wwwAuthentication.onChallenge(line);
    if (id == SIP_HEADER_PROXY_AUTHENTICATE) proxyAuthentication.onChallenge(line);
    if (id == SIP_HEADER_AUTHENTICATION_INFO) wwwAuthentication.onAuthenticationInfo(line);
  }
  TransactionEvent outcome{};
  transaction->takeResponse(code, method, &message, &outcome);
  if (!stillCurrent(self)) return;
  // Without a lifetime in the response 0 is passed on, and then no refresh is scheduled.
  handleTransactionResult(transaction, outcome, code, haveExpiry ? expiry : 0);
}

// Acts on what a transaction reports, whether from a response, a timer or a route change; the
// latter two pass status 0. A success moves the registration on, a challenge is answered by a new
// transaction, and other failures end the registration or just the presence step. The transaction
// may be freed here, so callers must not use it afterwards.
void Registration::handleTransactionResult(ClientTransaction* transaction,
                                           const TransactionEvent& outcome, uint32_t statusCode,
                                           uint32_t expiry) {
  if (transaction == nullptr) return;
  const RegistrationHandle self = handle();
  // Read now because the type is still needed after the transaction has been freed at the end.
  const uint32_t type = transaction->transactionType();
  if (outcome.final && statusCode != 401 && statusCode != 407) {
    // Only the challenge in hand ends; the credentials stay for the next one
    // (a refresh challenged anew must still be answered).
    wwwAuthentication.noteFinalResponse();
    proxyAuthentication.noteFinalResponse();
  }
  if (outcome.final && outcome.success) {
    switch (type) {
      case TRANSACTION_REGISTER:
        // The application hears "registered" for the first success only. A REGISTER repeated after
        // a challenge still counts as the first, as keepaliveFired is set by the refresh timer
        // alone.
        if (keepaliveFired) {
          sipLog(log_level_trace, "Registation keepalive successful");
        } else {
          sipLog(log_level_trace, "Registation successful");
          sipCallback(*stack, &SipCallbacks::registered, self);
          if (!stillCurrent(self)) return;
        }
        sipLog(log_level_trace, "Registration expires: %d seconds", static_cast<int32_t>(expiry));
        if (expiry != 0) setKeepaliveTimer(expiry);
        nextPresenceStep();
        break;
      case TRANSACTION_UNREGISTER:
        sipLog(log_level_trace, "Registration successfully unregistered");
        fail(REGISTRATION_UNREGISTERED, 0);
        return;
      case TRANSACTION_SUBSCRIBE:
        presenceFlags.subscribed = true;
        presenceStep = REGISTRATION_PRESENCE_NONE;
        nextPresenceStep();
        break;
      case TRANSACTION_SERVICE:
        // Both publishing steps use SERVICE, so presenceStep is the only record of which one
        // succeeded. It must be read before it is reset below.
        if (presenceStep == REGISTRATION_PRESENCE_PUBLISH) presenceFlags.presencePublished = true;
        if (presenceStep == REGISTRATION_PRESENCE_ACCESS_RIGHTS)
          presenceFlags.accessRightsPublished = true;
        // Cleared before the next step is chosen, so that the choice does not see the finished
        // step as still in progress.
        presenceStep = REGISTRATION_PRESENCE_NONE;
        nextPresenceStep();
        break;
      default:
        break;
    }
    if (!stillCurrent(self)) return;
  } else if (outcome.final && statusCode >= 300) {
    if (statusCode == 401 || statusCode == 407) {
      // Starts a new transaction beside the challenged one, which stays listed until it terminates
      // and is freed below.
      retryAuthenticated(transaction, statusCode == 407, statusCode);
      if (!stillCurrent(self)) return;
    } else if (isRegisterType(type)) {
      sipLog(log_level_error, "Registration lost - server error code %u", statusCode);
      fail(REGISTRATION_LOST, registrationFailureDetail(statusCode, retryAfter));
      return;
    } else {
      if (statusCode == 488)
        sipLog(log_level_warning, "Server not accepting LCS-format signalling");
      // A refused presence request leaves the registration standing. Its flag stays unset, and
      // nextPresenceStep() is asked again after the next successful REGISTER.
      presenceStep = REGISTRATION_PRESENCE_NONE;
    }
  }
  if (outcome.error || outcome.terminated) {
    // Read before the transaction is freed. A REGISTER that got 401 and then terminates counts as
    // answered and is merely freed; one that timed out after nothing but a 100 does not, and ends
    // the registration.
    const bool answered = transaction->lastStatusCode() >= 200;
    sipLog(log_level_debug, "Transaction type %u", type);
    freeClient(transaction);
    if (!answered) {
      if (isRegisterType(type)) {
        sipLog(log_level_error, "Registration failure due to lack of valid response");
        fail(REGISTRATION_NO_RESPONSE, 0);
        return;
      }
      presenceStep = REGISTRATION_PRESENCE_NONE;
    }
  }
}

// Answers a 401 or 407 by sending the same kind of request again with credentials, under a new
// CSeq number. If that is not possible, a REGISTER or deregistration ends the registration, while
// a presence request does not.
void Registration::retryAuthenticated(ClientTransaction* failed, bool proxy, uint32_t statusCode) {
  AuthState& auth = proxy ? proxyAuthentication : wwwAuthentication;
  const uint32_t type = failed->transactionType();
  const bool registering = isRegisterType(type);
  // nextCSeq is the number the repeat would carry, as startTransaction() has not consumed it yet.
  // The check lets the authentication state refuse another try, so that a registrar that keeps
  // challenging is not answered forever.
  if (!auth.mayRetry(static_cast<uint32_t>(nextCSeq)) || !auth.canAuthenticate(true, false)) {
    if (registering) {
      fail(REGISTRATION_AUTH_FAILED, registrationFailureDetail(statusCode, retryAfter));
      return;
    }
    presenceStep = REGISTRATION_PRESENCE_NONE;
    return;
  }
  const RegistrationHandle self = handle();
  const uint32_t transitId = registering ? registerTransitId() : presenceTransitId();
  if (transitId == kNoTransit) {
    sipLog(log_level_error, "Unable to create transaction for authentication due to lack of route");
    if (registering) fail(REGISTRATION_LOST, 0);
    return;
  }
  if (!startTransaction(type, transitId, true, "Unable to create transaction for authentication") &&
      stillCurrent(self) && registering)
    fail(REGISTRATION_NO_RESPONSE, 0);
}

// --- Presence ---

void Registration::nextPresenceStep() {
  if (!presenceMode) return;
  const RegistrationPresenceStep step = registrationNextPresenceStep(presenceFlags, presenceStep);
  if (step == REGISTRATION_PRESENCE_NONE) return;
  const uint32_t transitId = presenceTransitId();
  if (transitId == kNoTransit) {
    sipLog(log_level_error, "Unable to create LCS-specific transaction due to lack of route");
    return;
  }
  // Recorded before the start, because the request may go out during startTransaction(), and taken
  // back below if it could not be started.
  presenceStep = step;
  const uint32_t type =
      step == REGISTRATION_PRESENCE_SUBSCRIBE ? TRANSACTION_SUBSCRIBE : TRANSACTION_SERVICE;
  const RegistrationHandle self = handle();
  if (!startTransaction(type, transitId, false, "Unable to create LCS-specific transaction") &&
      stillCurrent(self))
    presenceStep = REGISTRATION_PRESENCE_NONE;
}

// --- Requests of the registrar ---

namespace {

// The requests a registration takes, and the transaction each gets; any
// other method is refused with 501.
struct RegistrationRequestKind {
  SipMethod method;
  uint32_t type;
};
constexpr RegistrationRequestKind kRegistrationRequests[] = {
    {SIP_METHOD_NOTIFY, TRANSACTION_NOTIFY},
    {SIP_METHOD_OPTIONS, TRANSACTION_OPTIONS},
};

// TRANSACTION_NONE means the method is not taken. startServerTransaction() gives refused requests
// the same type.
uint32_t registrationRequestType(SipMethod method) {
  for (const RegistrationRequestKind& kind : kRegistrationRequests)
    if (kind.method == method) return kind.type;
  return TRANSACTION_NONE;
}

// The first token of a header value (up to ";", "," or a blank) equals
// `expected`, ignoring case.
bool firstTokenIs(const char* value, const char* expected) {
  while (*value == ' ' || *value == '\t') ++value;
  // The lengths must agree too, so a longer name that merely begins with `expected` does not
  // match. "text/plain; charset=x" is compared by its first 10 characters.
  const size_t length = std::strcspn(value, "; \t,");
  return length == std::strlen(expected) && strncasecmp(value, expected, length) == 0;
}

constexpr const char* kAccessListEvent = "vnd-microsoft-roaming-ACL";
constexpr const char* kAccessListType = "application/vnd-microsoft-roaming-acls+xml";

}  // namespace

// Parses a request, settles whether it is to be refused, finds the way back from its Via and hands
// it to a server transaction. A retransmission meets its existing transaction; a new request gets
// one, even when refused, so that the refusal is repeated in the same way. handleServerOutcome()
// finishes the work.
void Registration::handleRequest(const SipRoutedMessage& routed) {
  const RegistrationHandle self = handle();
  const Rfc822State& message = *routed.message;
  const HeaderText* items = message.headerItems();
  sipLog(log_level_trace, "Registration %x received Request PDU %s", self,
         items[0].name != nullptr ? items[0].name : "");
  // Large for a stack frame; the main thread handles one request at a time.
  auto request = std::make_unique<SipRequest>();
  parseRequest(request.get(), items, message.itemCount(), message.body(), message.bodyReceived(),
               transport, &wwwAuthentication, RequestContactSource::registration, this);
  if (request->method == SIP_METHOD_UNKNOWN) {
    // Fills in what the answer needs from a request whose method is not known, so that it can
    // still be refused properly.
    readUnknownMethodFields(items, message.itemCount(), request.get());
    request->reason = SIP_REASON_METHOD_NOT_IMPLEMENTED;
  }
  if (request->callId[0] == '\0') {
    // Nothing could be answered: the answer names the request by its Call-ID.
    sipLog(log_level_trace, "Invalid request PDU received");
    return;
  }
  if (request->method == SIP_METHOD_ACK) return;  // a registration answers no INVITE
  uint32_t rejection = request->reason;
  // Before MSG_REGISTER has set a Call-ID there is nothing to compare with, and the request's own
  // is taken over.
  if (callId[0] == '\0') {
    copy_string_bounded(callId, sizeof callId, request->callId);
  } else if (strcasecmp(request->callId, callId) != 0) {
    // Routed here by our tag, but of another dialog: answered, and nothing
    // of it is taken.
    sipLog(log_level_warning, "Invalid Call-ID in request PDU");
    // A reason found during parsing takes precedence; the Call-ID mismatch is given only if there
    // is none. The method check below follows the same rule.
    if (rejection == SIP_REASON_OK) rejection = SIP_REASON_INVALID_CALL_ID;
  }
  const uint32_t type = registrationRequestType(request->method);
  if (type == TRANSACTION_NONE && rejection == SIP_REASON_OK)
    rejection = SIP_REASON_METHOD_NOT_IMPLEMENTED;

  // The answer goes where the request's Via says, on the connection it came
  // on when the route has none of its own.
  const uint32_t viaTransit = establishTransit(request->via);
  if (!stillCurrent(self)) return;
  if (Transit* transit = findTransit(viaTransit); transit != nullptr && transit->route != nullptr)
    adoptRequestConnection(transit->route, routed.tcpHandle);

  ServerTransaction* transaction = nullptr;
  for (ServerTransaction* t = serverTransactions.head; t != nullptr; t = t->nextInList()) {
    // CSeq number and branch together identify a retransmission. The method is compared as well,
    // unless the earlier request was refused.
    if (t->cseqNumber() != request->cseqNumber ||
        std::strcmp(t->requestBranch(), request->branch) != 0)
      continue;
    // A refusal's transaction has no kind: its retransmissions match by CSeq
    // number and branch alone.
    if (t->transactionType() != TRANSACTION_NONE &&
        strcasecmp(sip_method_name(t->transactionType()), request->cseqMethod) != 0)
      continue;
    transaction = t;
    break;
  }
  // A retransmission that came on another connection is answered there.
  if (transaction != nullptr && routed.tcpHandle != 0)
    transaction->responseHeaders().arrivalConnection = routed.tcpHandle;
  if (transaction == nullptr) {
    // Only a new and acceptable request may change the registration's state. A retransmission or a
    // refused request leaves tag, epid and presence flags as they are.
    if (rejection == SIP_REASON_OK) takeRequestState(*request, routed);
    transaction = startServerTransaction(routed, *request, viaTransit, rejection);
    if (transaction == nullptr || !stillCurrent(self)) return;
  }
  TransactionEvent outcome{};
  transaction->onRequest(request->method, request->cseqMethod, &message, &outcome);
  if (!stillCurrent(self)) return;
  handleServerOutcome(transaction, outcome);
}

// Takes over what an accepted request tells about the far end: its newest tag, its epid if none is
// known yet, and, from an access-list NOTIFY, the delta number.
void Registration::takeRequestState(const SipRequest& request, const SipRoutedMessage& routed) {
  if (request.remoteTag[0] != '\0') {
    if (remoteTag[0] != '\0' && std::strcmp(remoteTag, request.remoteTag) == 0) {
      sipLog(log_level_trace, "Remote tag OK");
    } else {
      if (remoteTag[0] != '\0') sipLog(log_level_trace, "Remote tag changed");
      copy_string_bounded(remoteTag, sizeof remoteTag, request.remoteTag);
    }
  }
  if (remoteEpid[0] == '\0' && request.remoteEpid[0] != '\0')
    copy_string_bounded(remoteEpid, sizeof remoteEpid, request.remoteEpid);
  if (request.method != SIP_METHOD_NOTIFY) return;
  // The access-list NOTIFY: its event and its body type together.
  const Rfc822State& message = *routed.message;
  const HeaderText* items = message.headerItems();
  bool accessEvent = false;
  bool accessBody = false;
  for (uint32_t i = 1; i < message.itemCount(); ++i) {
    const char* name = items[i].name;
    const char* value = items[i].value != nullptr ? items[i].value : "";
    if (name == nullptr || name[0] == '\0' || name[0] == ' ' || name[0] == '\t') continue;
    const SipHeaderId id = sip_header_find(name);
    if (id == SIP_HEADER_EVENT && firstTokenIs(value, kAccessListEvent)) accessEvent = true;
    if (id == SIP_HEADER_CONTENT_TYPE && firstTokenIs(value, kAccessListType)) accessBody = true;
  }
  if (!accessEvent || !accessBody) return;
  // Set even if no delta number can be read from the body; deltaNum then keeps its earlier value.
  presenceFlags.accessNotifySeen = true;
  uint32_t value = 0;
  if (registrationDeltaNum(std::string_view(message.body(), message.bodyReceived()), &value))
    deltaNum = value;
}

// Creates the server transaction for a new request, with the headers its response must repeat.
// Null means there is none and nothing is left to free, either because a step failed or because
// the registration ended.
ServerTransaction* Registration::startServerTransaction(const SipRoutedMessage& routed,
                                                        const SipRequest& request,
                                                        uint32_t transitId, uint32_t rejection) {
  const RegistrationHandle self = handle();
  ServerTransaction* transaction = allocateServerTransaction(&serverTransactions, stack);
  if (transaction == nullptr) {
    sipLog(log_level_warning, "Failed to find transaction for request in registration");
    return nullptr;
  }
  const Transit* transit = findTransit(transitId);
  if (transit == nullptr || transit->route == nullptr) {
    sipLog(log_level_error, "Unable to establish transit for %s request", request.cseqMethod);
    freeServerTransaction(&transaction);
    return nullptr;
  }
  const Rfc822State& message = *routed.message;
  if (!transaction->responseHeaders().copyRequestHeaders(message.headerItems(), message.itemCount(),
                                                         routed.from.remoteAddress))
    sipLog(log_level_warning,
           "Unable to gather all the data needed for a vaild response to %s request",
           request.cseqMethod);
  transaction->responseHeaders().arrivalConnection = routed.tcpHandle;
  // A refused request gets no kind, which is what handleRequest() looks for when it matches a
  // retransmission of it.
  const uint32_t type =
      rejection == SIP_REASON_OK ? registrationRequestType(request.method) : TRANSACTION_NONE;
  if (!transaction->start(type, transit->route->transport, self, request.cseqNumber, request.branch,
                          &Registration::sendServerResponse, stack, transitId,
                          routeStateOf(*transit))) {
    // If the registration has ended, clearState() has already freed the transaction along with its
    // list.
    if (stillCurrent(self)) freeServerTransaction(&transaction);
    return nullptr;
  }
  if (rejection != SIP_REASON_OK) transaction->setResponseReason(rejection);
  return transaction;
}

// Acts on what a server transaction reports after a request, a timer or a route change. An error
// ends the registration. The transaction may be freed here, so callers must not use it afterwards.
void Registration::handleServerOutcome(ServerTransaction* transaction,
                                       const TransactionEvent& outcome) {
  const RegistrationHandle self = handle();
  if (outcome.error) {
    sipLog(log_level_error, "Unable to process request - registration lost");
    fail(REGISTRATION_NO_RESPONSE, 0);
    return;
  }
  // An answered access-list NOTIFY may allow the next step (access rights).
  if (outcome.request && transaction->transactionType() == TRANSACTION_NOTIFY &&
      transaction->finalResponseSent()) {
    nextPresenceStep();
    if (!stillCurrent(self)) return;
  }
  if (outcome.terminated) {
    sipLog(log_level_debug, "Freeing transaction %p from handleServerTransactionReturn",
           static_cast<const void*>(transaction));
    freeServerTransaction(&transaction);
  }
}

// --- Dialogs through the registration ---

bool Registration::dialogRoute(uint32_t* tcpHandle, uint32_t* address) {
  for (uint32_t id : {spareTransit, contactTransit, registrarTransit}) {
    if (id == kNoTransit) continue;
    const Transit* transit = findTransit(id);
    if (transit == nullptr || transit->route == nullptr) continue;
    const Route& route = *transit->route;
    if (route.state != ROUTE_READY) return false;
    *address = route.address;
    *tcpHandle = route.tcpReceiver != nullptr ? sip_tcp_rx_handle(route.tcpReceiver) : 0;
    return true;
  }
  return false;
}
