#include "shared/sip_stack/sip_connection.h"

#include <variant>

#include "platform/random.h"
#include "shared/misc/msg_indication_queue.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/sip_stack/sip_tcp_rx.h"
#include "shared/timer/timer.h"

namespace {

std::atomic<ConnectionReceivedMessageHook> received_message_hook{nullptr};

}  // namespace

Connection::Connection() {
  for (SipTimer* timer : {&callEstablishmentTimer, &fastUpdateTimer, &sessionTimer,
                          &updateDelayTimer})
    if (!timer->create()) throw InitialisationFailedException();
}

Connection::~Connection() = default;

void Connection::init(uint16_t slot, SipStack* owner) {
  index = slot;
  stack = owner;
  generation.store(1, std::memory_order_relaxed);
  reset();
}

void Connection::reset() {
  registeredMode = false;
  closing = false;
  closeReason = 0;
  closeReported = false;
  applicationKnows = false;
  outgoing = false;
  connected = false;
  initSipTransport(&transport);
  tcpReceiver = nullptr;
  remoteCapabilities = capability_set_ptr();
  localCapabilities = capability_set_ptr();
  localAnswerCapabilities = capability_set_ptr();
  localTagText[0] = '\0';
}

bool Connection::activate(const SipTransport& callTransport, SipTcpReceiver* receiver,
                          bool registered, bool knows, bool isOutgoing) {
  sipLog(log_level_debug, "ACTIVATE CONNECTION: handle - %p", static_cast<void*>(receiver));
  generation.store(static_cast<uint16_t>(
                       sip_next_generation(generation.load(std::memory_order_relaxed))),
                   std::memory_order_relaxed);
  reset();
  print_to_buffer(localTagText, sizeof localTagText, "%08X%08X", platform_random_u32(),
                  handle());
  copySipTransport(&transport, callTransport);
  registeredMode = registered;
  outgoing = isOutgoing;
  tcpReceiver = receiver;
  applicationKnows = knows;
  armCallEstablishmentTimer();
  active.store(true, std::memory_order_release);
  return true;
}

ConnectionHandle Connection::handle() const {
  return sip_connection_handle(generation.load(std::memory_order_relaxed), index);
}

bool Connection::isCurrent(uint32_t destination) const {
  if (!isActive()) return false;
  return destination == handle() || sip_handle_generation(destination) == 0;
}

void Connection::armCallEstablishmentTimer() {
  callEstablishmentTimer.set(timer_now() + sip_call_establishment_ms, stack, handle(),
                             SIP_TIMER_CALL_ESTABLISHMENT, 0);
}

void Connection::handleMessage(SipQueueMessage& message) {
  sipLog(log_level_debug, "Connection %08x handling message %08x", handle(), message.code);
  switch (sip_message_top_byte(message.code)) {
    case 0x11000000:
      if (auto* fields = std::get_if<ReceivedPduFields>(&message.fields)) {
        handleReceivedMessage(*fields);
        break;
      }
      [[fallthrough]];
    default:
      sipLog(log_level_error, "Unrecognised message %x", message.code);
      break;
    case 0x16000000:
      handleApiMessage(message);
      break;
    case 0x34000000:
      if (auto* fields = std::get_if<TimerFields>(&message.fields))
        handleTimer(message.code, *fields);
      break;
    case 0x32000000:
      // FIXME: worker answers (socket opened, host resolved) go to the
      // dialog's transits; until then an opened socket is closed with the record.
      break;
  }
  sipLog(log_level_debug, "Message handled");
}

void Connection::handleReceivedMessage(ReceivedPduFields& fields) {
  if (fields.state) {
    ConnectionReceivedMessageHook hook = received_message_hook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(this, fields.flag != 0, *fields.state);
  }
  sipLog(log_level_debug, "Releasing rfc822 state from Connection::handleMessage");
  fields.state.reset();
}

void Connection::handleApiMessage(SipQueueMessage& message) {
  switch (message.code) {
    case MSG_CONNECTION_CLOSE:
      close(std::get<WordFields>(message.fields).value);
      break;
    case MSG_CONNECT:
      // FIXME: the outgoing INVITE; the call keeps the local set meanwhile.
      localCapabilities = std::move(std::get<ConnectFields>(message.fields).localCapabilities);
      break;
    case MSG_SET_LOCAL_CAPABILITIES: {
      auto& fields = std::get<LocalCapabilitiesFields>(message.fields);
      localCapabilities = std::move(fields.localCapabilities);
      localAnswerCapabilities = std::move(fields.localAnswerCapabilities);
      break;
    }
    case MSG_OPTIONS:
      localCapabilities = std::move(std::get<OptionsFields>(message.fields).localCapabilities);
      break;
    case MSG_LOCAL_IDENTITY:
    case MSG_RING:
    case MSG_FASTUPDATEREQUEST:
    case MSG_REQUEST_H239_PRESENTATION_TOKEN:
    case MSG_RELEASE_H239_PRESENTATION_TOKEN:
    case MSG_GRANT_H239_PRESENTATION_TOKEN:
    case MSG_INDICATE_H239_PRESENTATION_TOKEN_OWNER:
    case MSG_H239_LOGICAL_CHANNEL:
    case MSG_DTMF:
    case MSG_PROPRIETRYFLOWCONTROL:
    case MSG_REFER_PROGRESS:
      // FIXME: identity, INFO and NOTIFY requests come with the dialog.
      break;
    default:
      sipLog(log_level_error, "Unrecognised message %x", message.code);
      break;
  }
}

void Connection::handleTimer(uint32_t code, const TimerFields& fields) {
  if (code < 0x34000000 || code > SIP_TIMER_UPDATE_DELAY) {
    sipLog(log_level_error, "Unrecognised timer %u", code);
    return;
  }
  if (code == SIP_TIMER_CALL_ESTABLISHMENT) {
    if (!callEstablishmentTimer.matches(fields.sequence)) return;
    sipLog(log_level_trace, "Call Establishment Timer");
    if (!connected) close(15);
  }
  // FIXME: transaction, fast-update, session and UPDATE-delay timers come with
  // the dialog.
}

void Connection::handleStaleMessage(SipQueueMessage& message) {
  if (sip_message_top_byte(message.code) == 0x11000000)
    sipLog(log_level_debug, "Releasing rfc822 state from Connection::handleStaleMessage");
  if (message.code == MSG_OPEN_CONN_TCP_SOCKET_RESP)
    sipLog(log_level_info, "Closing connection due to stale message");
  // Dropping the fields releases what they carry.
  message.fields.emplace<NoFields>();
}

void Connection::close(uint32_t reason) {
  if (!isActive()) return;
  bool report = false;
  if (!closeReported) {
    closeReported = true;
    report = applicationKnows;
  }
  if (closeReason == 0) closeReason = reason;
  // FIXME: a call over UDP or TCP sends its BYE or CANCEL and lets its
  // transactions finish before it is destroyed; with the dialog not here yet,
  // every call ends at once as a tunnelled one does.
  if (transport.isTunnel()) sipLog(log_level_trace, "Deactivating tunneled connection immediately");
  closing = true;
  finish(report, reason);
}

void Connection::destroy() {
  if (!isActive()) return;
  bool report = !closeReported;
  closeReported = true;
  finish(report, closeReason);
}

void Connection::finish(bool report, uint32_t reason) {
  ConnectionHandle dead = handle();
  sipLog(log_level_debug, "Destroying connection %x", dead);
  callEstablishmentTimer.clear();
  fastUpdateTimer.clear();
  sessionTimer.clear();
  updateDelayTimer.clear();
  // The call no longer sends over its TCP connection, which may now go idle.
  if (tcpReceiver != nullptr) decTCPThreadUsage(sip_tcp_rx_handle(tcpReceiver));
  reset();
  {
    // The slot is free before the application hears of the end, so that it
    // may make its next call from the call-up; nothing here touches the slot
    // after that.
    debug_pthread_scoped_lock lock(&stack->connectionTableLock(), __FILE__, __LINE__);
    active.store(false, std::memory_order_release);
  }
  sipLog(log_level_trace, "Connection %x destroyed", dead);
  if (report) {
    sipCallback(*stack, &SipCallbacks::closed, dead, reason);
    sipCallback(*stack, &SipCallbacks::destroyed, dead);
  }
}

void Connection::transmitThroughTunnel(const char* bytes, uint32_t length) {
  sipCallback(*stack, &SipCallbacks::transmitThroughTunnel, handle(), bytes, length);
}

void Connection::statusText(TextBuffer* buffer) const {
  if (!isActive()) return;
  text_buffer_printf(buffer, "Connection %x: ", handle());
  text_buffer_printf(buffer, "%s, ", connected ? "connected" : "not connected");
  text_buffer_printf(buffer, "%s.", closing ? "closing" : "not closing");
  text_buffer_printf(buffer, " Transactions: client %s, server %s.", "inactive", "inactive");
  text_buffer_printf(buffer, "<br>");
  text_buffer_printf(buffer, "<br>");
}

void Connection::setReceivedMessageHook(ConnectionReceivedMessageHook hook) {
  received_message_hook.store(hook, std::memory_order_release);
}

void Connection::setGenerationForTest(uint16_t value) {
  generation.store(static_cast<uint16_t>(value & sip_generation_mask), std::memory_order_relaxed);
}
