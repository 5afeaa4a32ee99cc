// The call dialog's lifecycle: construction, reset and activation, message
// dispatch with the stale-message release, the dialog's timers, local
// identity, close, destroy and the status text.
#include "shared/sip_stack/sip_connection.h"

#include <cstring>
#include <variant>

#include "platform/random.h"
#include "shared/timer/msg_indication_queue.h"
#include "shared/net/network_support.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/block_allocator.h"
#include "shared/sip_stack/sip_pdu_delivery.h"
#include "shared/sip_stack/sip_response.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/sip_stack/sip_tcp_rx.h"
#include "shared/timer/timer.h"

namespace {

// Shared by all connections. While it is null, handleReceivedMessage() treats messages as tunnel
// traffic; otherwise the hook replaces that handling.
std::atomic<ConnectionReceivedMessageHook> received_message_hook{nullptr};

constexpr uint64_t kFastUpdateFirstMs = 1000;
constexpr uint64_t kFastUpdateRepeatMs = 3000;

}  // namespace

// A timer that cannot be created throws, so a constructed object has all four. The stack and slot
// number come later, from init().
Connection::Connection() {
  for (SipTimer* timer : {&callEstablishmentTimer, &fastUpdateTimer, &sessionTimer,
                          &updateDelayTimer})
    if (!timer->create()) throw InitialisationFailedException();
  for (uint32_t i = 0; i < sip_connection_routes; ++i) initRoute(&routes[i], i);
}

Connection::~Connection() {
  block_allocator_destroy(sdpAllocator);
  sdpAllocator = nullptr;
}

void Connection::init(uint16_t slot, SipStack* owner) {
  index = slot;
  stack = owner;
  // A generation of 0 in a handle matches any call on the slot (see isCurrent()), so counting
  // starts at 1.
  generation.store(1, std::memory_order_relaxed);
  // The list heads must be null before reset(), which frees whatever they lead to. The two
  // authentication objects are also initialised first, because reset() calls them.
  clientTransactions.head = nullptr;
  serverTransactions.head = nullptr;
  sdpAllocator = block_allocator_create(block_allocator_connection_block_size,
                                        block_allocator_connection_total);
  if (sdpAllocator == nullptr) sipLog(log_level_error, "Failed to create BLOCK_ALLOCATOR");
  wwwAuthentication.init(owner);
  proxyAuthentication.init(owner);
  reset(0);
}

void Connection::freeClient(ClientTransaction* transaction) {
  if (transaction != nullptr) freeClientTransaction(&transaction);
}

// Runs from init(), at the start of activate() and in finish(). It leaves the slot number, stack,
// generation, active flag, SDP allocator and the four dialog timers alone; finish() clears the
// timers itself.
void Connection::reset(uint32_t port) {
  while (clientTransactions.head != nullptr) freeClient(clientTransactions.head);
  // The loop ends only because freeing a transaction takes it off the list. A local copy of the
  // pointer is passed since the call takes the pointer's address.
  while (serverTransactions.head != nullptr) {
    ServerTransaction* transaction = serverTransactions.head;
    freeServerTransaction(&transaction);
  }
  connected = false;
  redirected = false;
  redirectCount = 0;
  reInviteInProgress = false;
  closing = false;
  cancelWanted = false;
  closeReason = 0;
  closeReported = false;
  applicationKnows = false;
  nextCSeq = 1;
  outgoing = false;
  registeredMode = false;
  registrationHandle = sip_no_registration;
  requestLineTransit = sip_no_transit;

  remoteCapabilities = capability_set_ptr();
  localCapabilities = capability_set_ptr();
  localAnswerCapabilities = capability_set_ptr();
  farEndCameraControl = 0;
  localCameraControl = 0;
  telephoneEvent = 1;
  sdp_media_lines_init(&mediaLines);

  sessionTimerEnabled = true;
  sessionInterval = 500;
  minSessionInterval = 0;
  refresher = SIP_REFRESHER_NONE;
  refreshWithInvite = false;

  displayName[0] = userAgent[0] = localHost[0] = '\0';
  // A negative number means the interface is not yet known; handleRouted() fills it in from the
  // first message that has a source address.
  interfaceNumber = -1;
  initSipUri(&localContact, port);
  initSipUri(&remoteUri, port);
  initSipUri(&localUri, port);
  localUriBuilt = false;
  isFocus = 0;
  remoteTargetName[0] = remoteContactName[0] = localUser[0] = routeSet[0] = '\0';
  localTagText[0] = localEpid[0] = remoteTag[0] = remoteEpid[0] = callId[0] = '\0';

  farEndViaAddress = 0;
  for (uint16_t& mediaPort : mediaPorts) mediaPort = 0;
  mediaAddress = 0;
  streams = StreamAddresses{};
  sdp_crypto_set_init(&keys);
  bfcp_participant_info_clear(&participant);
  sdp_media_enable_all(&directions);

  offerCseq = 0;
  offerSession = 0;
  remoteCapabilitiesDelivered = false;
  maxTransmitBitRate = 4'000'000;
  maxReceiveBitRate = 4'000'000;
  initSipTransport(&transport);
  failureReason = 0;
  infoOutstanding = false;
  portInContact = false;
  ready = true;
  sdpSeen = false;
  peer = PeerInfo{};
  // The receiver is merely forgotten here, as are those of the routes below. Their usage counts
  // must be given back beforehand, as finish() does.
  tcpReceiver = nullptr;
  fastUpdateRepeated = false;

  for (uint32_t i = 0; i < sip_connection_transits; ++i) initTransit(&transits[i], i);
  for (uint32_t i = 0; i < sip_connection_routes; ++i) initRoute(&routes[i], i);
  targetTransit = remoteContactTransit = recordRouteTransit = proxyTransit = sip_no_transit;
  wwwAuthentication.reset();
  proxyAuthentication.resetAs(true);
  tlsOption = 1;
}

// Starts a new call on the slot. The new generation comes first, because the local tag and the
// establishment timer both contain the handle, and then reset(), because it would wipe every field
// set after it.
bool Connection::activate(const SipTransport& callTransport, SipTcpReceiver* receiver,
                          uint32_t localPort, bool registered, bool knows, bool isOutgoing) {
  sipLog(log_level_debug, "ACTIVATE CONNECTION: handle - %p", static_cast<void*>(receiver));
  generation.store(static_cast<uint16_t>(
                       sip_next_generation(generation.load(std::memory_order_relaxed))),
                   std::memory_order_relaxed);
  // A port of 0 means that the caller has no preference, so the transport's default is used.
  reset(localPort != 0 ? localPort : defaultSipPort(callTransport));
  // The tag is 16 hex digits: a random word, then the handle. Random 9F3C21B7 and handle 00010003
  // give 9F3C21B700010003, so tags of calls with different handles differ even if the random words
  // agree.
  print_to_buffer(localTagText, sizeof localTagText, "%08X%08X", platform_random_u32(),
                  handle());
  copySipTransport(&transport, callTransport);
  registeredMode = registered;
  outgoing = isOutgoing;
  tcpReceiver = receiver;
  applicationKnows = knows;
  if (transport.isTunnel()) interfaceNumber = 0;
  armCallEstablishmentTimer();
  // Set last and with release order, so a thread that sees the call active through an acquire load
  // also sees the fields written above.
  active.store(true, std::memory_order_release);
  return true;
}

// The handle changes with the generation, so one kept from an earlier call on this slot no longer
// matches.
ConnectionHandle Connection::handle() const {
  return sip_connection_handle(generation.load(std::memory_order_relaxed), index);
}

bool Connection::isCurrent(uint32_t destination) const {
  if (!isActive()) return false;
  // A destination of generation 0 is accepted for whichever call is active. Its slot number is not
  // compared, so the caller must already have picked the right slot.
  return destination == handle() || sip_handle_generation(destination) == 0;
}

void Connection::armCallEstablishmentTimer() {
  callEstablishmentTimer.set(timer_now() + sip_call_establishment_ms, stack, handle(),
                             SIP_TIMER_CALL_ESTABLISHMENT, 0);
}

// The far end thereby gets two video fast updates from the application, at
// 1 s and 4 s after the call connects.
void Connection::armFastUpdateTimer() {
  // Cleared so that the first firing arms the repeat.
  fastUpdateRepeated = false;
  fastUpdateTimer.set(timer_now() + kFastUpdateFirstMs, stack, handle(), SIP_TIMER_FAST_UPDATE, 0);
}

void Connection::handleMessage(SipQueueMessage& message) {
  sipLog(log_level_debug, "Connection %08x handling message %08x", handle(), message.code);
  switch (sip_message_top_byte(message.code)) {
    case 0x11000000:
      // get_if turns a code whose fields are of another type into a log line instead of an
      // exception.
      if (auto* fields = std::get_if<ReceivedPduFields>(&message.fields)) {
        handleReceivedMessage(*fields);
        break;
      }
      sipLog(log_level_error, "Unrecognised message %x", message.code);
      break;
    case 0x16000000:
      handleApiMessage(message);
      break;
    // Both groups go to handleTimer(), which only logs codes below 0x34000000, so the first group
    // has no effect beyond that.
    case 0x15000000:
    case 0x34000000:
      if (auto* fields = std::get_if<TimerFields>(&message.fields))
        handleTimer(message.code, *fields);
      break;
    case 0x14000000:
    case 0x32000000:
      handleWorkerResponse(message);
      break;
    case 0x17000000:
    case 0x33000000:
      sipLog(log_level_error, "Network control message %x", message.code);
      break;
    default:
      sipLog(log_level_error, "Unrecognised message %x", message.code);
      break;
  }
  // Whatever the handlers did not take goes back with the record.
  message.fields.emplace<NoFields>();
  sipLog(log_level_debug, "Message handled");
}

// A nonzero flag marks a response. An installed hook sees the message instead of the tunnel
// handling, not in addition to it.
void Connection::handleReceivedMessage(ReceivedPduFields& fields) {
  if (fields.state) {
    ConnectionReceivedMessageHook hook = received_message_hook.load(std::memory_order_acquire);
    if (hook != nullptr) {
      hook(this, fields.flag != 0, *fields.state);
    } else {
      // The tunnel carries every message of the call: no source address, no
      // TCP receiver, and the tunnel's interface.
      SipTransport tunnel;
      // The tunnel inherits the call's secure setting, so handlers see the same security as the
      // call's own transport.
      tunnel.setTunnel(transport.secure);
      interfaceNumber = 0;
      if (fields.flag != 0)
        handleResponse(*fields.state, tunnel);
      else
        handleRequest(*fields.state, tunnel, 0, 0);
    }
  }
  sipLog(log_level_debug, "Releasing rfc822 state from Connection::handleMessage");
  // The state is released right here, after the hook or handler returns, so neither may keep the
  // reference it was given.
  fields.state.reset();
}

// For messages that were already matched to this call. They are only borrowed: nothing is released
// here, unlike in handleReceivedMessage(). The interface is set once and later messages do not
// change it.
void Connection::handleRouted(const SipRoutedMessage& routed) {
  if (routed.message == nullptr || routed.transport == nullptr) return;
  // A message from the network names the interface the call runs on.
  if (interfaceNumber < 0 && routed.from.remoteAddress != 0)
    interfaceNumber = static_cast<int32_t>(network_transmission_interface(routed.from.remoteAddress));
  if (routed.isResponse)
    handleResponse(*routed.message, *routed.transport);
  else
    handleRequest(*routed.message, *routed.transport, routed.from.remoteAddress, routed.tcpHandle);
}

// Each code must come with its own type of fields, because std::get throws on any other.
void Connection::handleApiMessage(SipQueueMessage& message) {
  switch (message.code) {
    case MSG_CONNECTION_CLOSE:
      close(std::get<WordFields>(message.fields).value);
      break;
    case MSG_CONNECT:
      handleConnect(std::get<ConnectFields>(message.fields));
      break;
    case MSG_LOCAL_IDENTITY:
      handleLocalIdentity(std::get<LocalIdentityFields>(message.fields));
      break;
    case MSG_SET_LOCAL_CAPABILITIES:
      handleLocalCapabilities(std::get<LocalCapabilitiesFields>(message.fields));
      break;
    case MSG_OPTIONS:
      handleOptions(std::get<OptionsFields>(message.fields));
      break;
    // Nothing to do, but listed so that it is not logged as unrecognised.
    case MSG_RING:
      break;
    case MSG_FASTUPDATEREQUEST:
    case MSG_REQUEST_H239_PRESENTATION_TOKEN:
    case MSG_RELEASE_H239_PRESENTATION_TOKEN:
    case MSG_GRANT_H239_PRESENTATION_TOKEN:
    case MSG_INDICATE_H239_PRESENTATION_TOKEN_OWNER:
    case MSG_H239_LOGICAL_CHANNEL:
    case MSG_DTMF:
    case MSG_PROPRIETRYFLOWCONTROL:
    case MSG_REFER_PROGRESS:
      // These get the whole message, since the handler still has to tell the codes apart.
      handleInDialogApiMessage(message);
      break;
    default:
      sipLog(log_level_error, "Unrecognised message %x", message.code);
      break;
  }
}

// Blanks are trimmed before the test for an empty URI, so a URI of blanks alone leaves the local
// host as it was.
void Connection::handleLocalIdentity(const LocalIdentityFields& fields) {
  copy_string_bounded(displayName, sizeof displayName, fields.displayName);
  copy_string_bounded(userAgent, sizeof userAgent, fields.deviceName);
  char uri[sip_text_bytes];
  copy_string_bounded(uri, sizeof uri, fields.localUri);
  trimBlanks(uri);
  char user[sip_text_bytes];
  copy_string_bounded(user, sizeof user, fields.userName);
  trimBlanks(user);
  char uriUser[sip_uri_text_bytes] = {};
  char host[sip_uri_text_bytes] = {};
  // The call extracts both parts, but only the host is kept; the user comes from the message's own
  // userName field.
  if (uri[0] != '\0' && extractHostAndUser(uri, uriUser, sizeof uriUser, host, sizeof host)) {
    // The host part alone: a port or parameters are not the host's.
    host[std::strcspn(host, ":;>")] = '\0';
    // Cutting at the first colon, semicolon or bracket turns example.org:5060;transport=tcp into
    // example.org.
    copy_string_bounded(localHost, sizeof localHost, host);
  }
  // The first user name that is not empty stays until reset(). The credentials set below use this
  // stored name, so a later identity can change the password but not the user.
  if (localUser[0] == '\0') copy_string_bounded(localUser, sizeof localUser, user);
  (void)wwwAuthentication.setCredentials(localUser, fields.password);
  (void)proxyAuthentication.setCredentials(localUser, fields.password);
  tlsOption = fields.tlsOption;
  isFocus = fields.focus;
  portInContact = true;
}

void Connection::handleTimer(uint32_t code, const TimerFields& fields) {
  // Everything between these bounds is accepted, so a new timer code must lie within them and, if
  // it is not for a client transaction, needs its own case below.
  if (code < 0x34000000 || code > SIP_TIMER_UPDATE_DELAY) {
    sipLog(log_level_error, "Unrecognised timer %u", code);
    return;
  }
  switch (code) {
    case SIP_TIMER_CALL_ESTABLISHMENT:
      // A message from an earlier setting of the timer may still be in the queue; its sequence no
      // longer matches and it is dropped.
      if (!callEstablishmentTimer.matches(fields.sequence)) return;
      sipLog(log_level_trace, "Call Establishment Timer");
      // A call that connected in time ignores the expiry.
      if (!connected) close(15);
      return;
    case SIP_TIMER_G:
    case SIP_TIMER_H:
    case SIP_TIMER_I:
    case SIP_TIMER_J:
      onServerTransactionTimer(code, fields);
      return;
    case SIP_TIMER_FAST_UPDATE:
      if (!fastUpdateTimer.matches(fields.sequence)) return;
      sipCallback(*stack, &SipCallbacks::fastUpdateRequest, handle(), uint8_t{0});
      // The flag limits this to one repeat: the first firing finds it false, sets it and arms
      // another 3 s; the second finds it true and arms nothing.
      if (!fastUpdateRepeated) {
        fastUpdateRepeated = true;
        fastUpdateTimer.set(timer_now() + kFastUpdateRepeatMs, stack, handle(),
                            SIP_TIMER_FAST_UPDATE, 0);
      }
      return;
    case SIP_TIMER_SESSION:
      onSessionTimer(fields);
      return;
    case SIP_TIMER_UPDATE_DELAY:
      onUpdateDelayTimer(fields);
      return;
    default:
      // Codes without a case belong to client transactions, whose own rule table tells them apart.
      onClientTransactionTimer(code, fields);
      return;
  }
}

namespace {

// The transaction of the owner's list that a timer message names, or null.
template <typename Transaction>
Transaction* transactionById(Transaction* head, uint32_t id) {
  while (head != nullptr && head->transactionId() != id) head = head->nextInList();
  // Null is a normal result: the transaction may have been freed while its timer message waited in
  // the queue. Both callers then drop the message quietly.
  return head;
}

}  // namespace

// The transaction only reports what the expiry means; the dialog acts on it. The event starts out
// zeroed, so a stale timer leaves every flag clear, and no message goes along because a timer has
// none.
void Connection::onClientTransactionTimer(uint32_t code, const TimerFields& fields) {
  ClientTransaction* transaction = transactionById(clientTransactions.head, fields.argument);
  if (transaction == nullptr) return;
  sipLog(log_level_trace, "Timer");
  TransactionEvent outcome{};
  transaction->onTimer(code, fields.sequence, &outcome);
  handleTransactionResult(transaction, outcome, nullptr, false, 0);
}

// The server side works the same way, but its outcome goes to the handler for completed server
// transactions.
void Connection::onServerTransactionTimer(uint32_t code, const TimerFields& fields) {
  ServerTransaction* transaction = transactionById(serverTransactions.head, fields.argument);
  if (transaction == nullptr) return;
  sipLog(log_level_trace, "Timer");
  TransactionEvent outcome{};
  transaction->onTimer(code, fields.sequence, &outcome);
  handleCompletedServerTransaction(transaction, outcome, SIP_REASON_OK, nullptr);
}

// Runs no handler, so a message meant for an earlier call cannot touch the present one. It still
// has to empty the fields, as handleMessage() does, to release what they own.
void Connection::handleStaleMessage(SipQueueMessage& message) {
  if (sip_message_top_byte(message.code) == 0x11000000)
    sipLog(log_level_debug, "Releasing rfc822 state from Connection::handleStaleMessage");
  if (message.code == MSG_OPEN_CONN_TCP_SOCKET_RESP)
    sipLog(log_level_info, "Closing connection due to stale message");
  // Dropping the fields releases what they carry.
  message.fields.emplace<NoFields>();
}

// An answer needs both sides: our capabilities set and the far end's delivered to the application.
// A recorded failure or a cleared ready flag holds it back.
bool Connection::readyToAnswer() const {
  return localCapabilities && failureReason == 0 && remoteCapabilitiesDelivered && ready;
}

// Does nothing until all conditions hold, so it may be called after any one of them changes. Only
// transactions that can carry an SDP answer are released, INVITE and UPDATE with SDP; others are
// left as they are.
void Connection::releasePendingAnswers() {
  if (!readyToAnswer()) return;
  for (ServerTransaction* transaction = serverTransactions.head; transaction != nullptr;
       transaction = transaction->nextInList()) {
    uint32_t type = transaction->transactionType();
    if (transactionTypeIsInvite(type) || type == TRANSACTION_UPDATE_WITH_SDP)
      transaction->releasePending(true);
  }
}

// The pointer is nulled so that the destructor does not destroy the same allocator again. Only
// init() creates a new one; reset() does not.
void Connection::freeResources() {
  block_allocator_destroy(sdpAllocator);
  sdpAllocator = nullptr;
}

void Connection::finish(bool report, uint32_t reason) {
  // Kept because handle() may name a new call by the time the callbacks run: the slot is free by
  // then, and activating it changes the generation.
  ConnectionHandle dead = handle();
  sipLog(log_level_debug, "Destroying connection %x", dead);
  // reset() does not stop these four, so they are cleared here before the slot can be used again.
  callEstablishmentTimer.clear();
  fastUpdateTimer.clear();
  sessionTimer.clear();
  updateDelayTimer.clear();
  // The call no longer sends over its TCP connections, which may now go idle.
  if (tcpReceiver != nullptr) decTCPThreadUsage(sip_tcp_rx_handle(tcpReceiver));
  // The call's own receiver was counted down just above, so a route that shares it is skipped to
  // keep its count right.
  for (Route& route : routes)
    if (route.tcpReceiver != nullptr && route.tcpReceiver != tcpReceiver)
      decTCPThreadUsage(sip_tcp_rx_handle(route.tcpReceiver));
  // This must follow the usage counts, because it forgets the receivers they are found through.
  reset(0);
  {
    // The slot is free before the application hears of the end, so that it
    // may make its next call from the call-up; nothing here touches the slot
    // after that.
    debug_pthread_scoped_lock lock(&stack->connectionTableLock(), __FILE__, __LINE__);
    active.store(false, std::memory_order_release);
  }
  sipLog(log_level_trace, "Connection %x destroyed", dead);
  // The application hears closed, with the reason, before destroyed. Without report it hears
  // neither.
  if (report) {
    sipCallback(*stack, &SipCallbacks::closed, dead, reason);
    sipCallback(*stack, &SipCallbacks::destroyed, dead);
  }
}

void Connection::transmitThroughTunnel(const char* bytes, uint32_t length) {
  sipCallback(*stack, &SipCallbacks::transmitThroughTunnel, handle(), bytes, length);
}

// Tries sources from the most to the least readable: the contact and target names, the caller's
// user for an incoming call, hosts and URI texts, the bare address and at last question marks.
void Connection::remotePartyName(char* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = '\0';
  // A text is taken whole or not at all, so the next source gets its chance instead of a cut name.
  // With a size of 8, alice fits, but a text of 8 characters does not, as the terminator needs a
  // byte.
  auto take = [&](const char* text) {
    if (text == nullptr || text[0] == '\0' || std::strlen(text) >= size) return false;
    copy_string_bounded(buffer, size, text);
    return true;
  };
  const Transit* target = findTransit(targetTransit);
  const Transit* contact = findTransit(remoteContactTransit);
  const Route* targetRoute = target != nullptr ? target->route : nullptr;
  const Route* contactRoute = contact != nullptr ? contact->route : nullptr;
  if (take(remoteContactName) || take(remoteTargetName)) return;
  // This one does not go through take(), so a long user is not passed over; it ends the search
  // whatever its length.
  if (!outgoing && remoteUri.user[0] != '\0') {
    copy_string_bounded(buffer, size, remoteUri.user);
    return;
  }
  if (target != nullptr && targetRoute != nullptr && take(targetRoute->host)) return;
  if (contact != nullptr) {
    if (contactRoute != nullptr && take(contactRoute->host)) return;
    if (take(contact->uriText)) return;
  }
  if (targetRoute != nullptr && take(targetRoute->host)) return;
  if (target != nullptr && take(target->uriText)) return;
  // The contact's address is preferred; the target's is used when the contact has no route or its
  // address is 0.
  uint32_t address = contactRoute != nullptr && contactRoute->address != 0 ? contactRoute->address
                     : targetRoute != nullptr                                ? targetRoute->address
                                                                             : 0;
  if (address != 0 && size > 15) {
    print_typed_to_buffer(buffer, size, "%I", address);
    return;
  }
  // Three characters and the terminator need 4 bytes; a smaller buffer keeps the empty string set
  // at the start.
  if (size >= 4) copy_string_bounded(buffer, size, "???");
}

// Prints nothing for a free slot. The text is HTML, and the numbers are just positions that start
// at 0 in each list, not transaction ids.
void Connection::statusText(TextBuffer* buffer) const {
  if (!isActive()) return;
  text_buffer_printf(buffer, "Connection %x: ", handle());
  text_buffer_printf(buffer, "%s, ", connected ? "connected" : "not connected");
  text_buffer_printf(buffer, "%s.", closing ? "closing" : "not closing");
  text_buffer_printf(buffer, " Transactions: client %s, server %s.",
                     clientTransactions.head != nullptr ? "active" : "inactive",
                     serverTransactions.head != nullptr ? "active" : "inactive");
  text_buffer_printf(buffer, "<br>");
  uint32_t number = 0;
  for (const ClientTransaction* transaction = clientTransactions.head; transaction != nullptr;
       transaction = transaction->nextInList()) {
    text_buffer_printf(buffer, "Client Transaction %u <br>", number++);
    transaction->statusText(buffer);
  }
  number = 0;
  for (const ServerTransaction* transaction = serverTransactions.head; transaction != nullptr;
       transaction = transaction->nextInList()) {
    text_buffer_printf(buffer, "Server Transaction %u <br>", number++);
    transaction->statusText(buffer);
  }
  text_buffer_printf(buffer, "<br>");
}

// The release store pairs with the acquire load in handleReceivedMessage(), so whatever was set up
// before installing the hook is visible when it runs. Passing null brings the tunnel handling
// back.
void Connection::setReceivedMessageHook(ConnectionReceivedMessageHook hook) {
  received_message_hook.store(hook, std::memory_order_release);
}

// The mask keeps the value within the bits a handle has for it. The change alters handle() at
// once, so earlier handles and timers already set no longer name this call.
void Connection::setGenerationForTest(uint16_t value) {
  generation.store(static_cast<uint16_t>(value & sip_generation_mask), std::memory_order_relaxed);
}
