// SIP over TCP and TLS: MSG_LISTEN (listening sockets and the UDP service),
// the listen threads, accepted connections and the main thread's handling of
// a message a TCP receive thread assembled.
#include <cstring>

#include "platform/socket.h"
#include "shared/include/sip_stack.h"
#include "shared/net/network_support.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/net/tcp_service_manager.h"
#include "shared/misc/text_buffer.h"
#include "shared/net/udp_port_manager.h"
#include "shared/sip_stack/sip_intake_internal.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/sip_stack/sip_tcp_rx.h"
#include "shared/sip_stack/sip_transport.h"
#include "shared/timer/timer.h"

namespace {

constexpr int kListenBacklog = 0x7FFFFFFF;
constexpr uint64_t kListenRetryMs = 1000;
constexpr uint32_t kLogTextBytes = 8192;
constexpr uint64_t kAcceptPauseMs = 100;
// The TCP service manager's slots for SIP over TCP and over TLS.
constexpr uint32_t kSipTcpService = 5;
constexpr uint32_t kSipsTcpService = 14;

struct ListenKind {
  const char* name;         // "SIP" or "SIPS"
  const char* threadLabel;  // the thread's "THREAD_ID" line
};
constexpr ListenKind kListenKinds[2] = {{"SIP", "SIP TCP listen thread"},
                                        {"SIPS", "SIPS TCP listen thread"}};

// The one retry timer of the process; its call-up posts MSG_LISTEN again.
Timer* listen_retry_timer = nullptr;

void sipListenRetryFired(void* stack, Timer*) { (void)static_cast<SipStack*>(stack)->listen(); }

// Between tries to give an accepted connection the descriptor its reads wait
// on: false when the listening is being stopped.
bool pauseForDescriptor(void* raw, uint32_t pauses) {
  auto* argument = static_cast<SipListenArgument*>(raw);
  if (pauses == 0)
    sipLog(log_level_warning,
           "TCP connection waits for a descriptor (too_many_sockets): no accepts until then");
  return !argument->wake.wait_for_ms(kAcceptPauseMs);
}

}  // namespace

// --- MSG_LISTEN (SIP main thread) ---

void SipStack::handleListen() {
  if (tcpServiceManager != nullptr) {
    // The manager listens and hands each connection to tcpServiceHandler.
    // Service 5 is plain TCP, whose listeners hand over sockets only, so the
    // stack takes it as a socket handler; service 14 stays a connection
    // handler (a TLS listener). Ports are read back from interface 0, the one
    // interface toward every destination here.
    sipLog(log_level_info, "Starting SIP TCP service");
    if (tcp_service_manager_register_socket_handler(
            tcpServiceManager, kSipTcpService,
            static_cast<tcp_service_socket_handler>(&SipStack::tcpServiceHandler), this) == 0)
      sipLog(log_level_error, "Failed to register SIP TCP service manager");
    sipPort = static_cast<uint16_t>(tcp_service_manager_get_port(tcpServiceManager, kSipTcpService, 0, nullptr));
    sipLog(log_level_info, "Starting SIPS TCP service");
    if (tcp_service_manager_register_ssl_handler(
            tcpServiceManager, kSipsTcpService,
            static_cast<tcp_service_connection_handler>(&SipStack::tcpServiceHandler), this) == 0)
      sipLog(log_level_error, "Failed to register SIPS TCP service manager");
    sipsPort = static_cast<uint16_t>(tcp_service_manager_get_port(tcpServiceManager, kSipsTcpService, 0, nullptr));
  } else {
    bool retry = false;
    bool tcpExisted = tcpListenSocket.load() != -1;
    listenOn(0, &tcpListenSocket, sipPort, &retry);
    if (tcpExisted && sipsListenSocket.load() != -1)
      sipLog(log_level_warning, "Redundant call to TCP Listen");
    listenOn(1, &sipsListenSocket, sipsPort, &retry);
    if (retry) {
      if (listen_retry_timer == nullptr) listen_retry_timer = timer_create_simple();
      if (listen_retry_timer != nullptr)
        timer_set(listen_retry_timer, timer_now() + kListenRetryMs, sipListenRetryFired, this,
                  __FILE__, __LINE__);
    }
  }
  if (udpPortManager != nullptr) {
    sipLog(log_level_info, "Starting SIP UDP service");
    if (!udp_port_manager_register_client(udpPortManager, 0, &SipStack::udpServiceCallback, this))
      sipLog(log_level_error, "Failed to register SIP UDP service manager");
  } else {
    sipLog(log_level_error, "UDP Port Manager not found - not listening for UDP");
  }
}

void SipStack::listenOn(uint32_t which, std::atomic<int>* socketField, uint16_t port,
                        bool* retry) {
  const ListenKind& kind = kListenKinds[which];
  if (socketField->load() != -1) return;
  SipListenArgument& argument = listenThreads->arguments[which];
  // A thread whose listening ended (accept failed, ports changed) is gone or
  // going: collect it before its record is used again.
  if (listenThreads->threads[which] != nullptr) {
    platform_thread_join(listenThreads->threads[which]);
    listenThreads->threads[which] = nullptr;
  }
  int socket = network_tcp_listen_socket(port, kListenBacklog);
  if (socket == -1) {
    sipLog(log_level_info, "Failed to open TCP listen socket for %s - retrying", kind.name);
    sipCallback(*this, &SipCallbacks::listeningStopped, uint32_t{port});
    *retry = true;
    return;
  }
  sipLog(log_level_trace, "TCP Listening on port %u", uint32_t{port});
  argument.stack = this;
  argument.socketField = socketField;
  argument.socket = socket;
  argument.tls = which;
  argument.port = port;
  while (argument.wake.try_wait()) {
  }
  socketField->store(socket);
  if (debug_pthread_create(&listenThreads->threads[which], debug_pthread_thread_kind::joinable,
                           &SipStack::listenThreadFn, &argument, __FILE__, __LINE__,
                           "listenThreadFn") != 0) {
    listenThreads->threads[which] = nullptr;
    sipLog(log_level_error, "Failed to create listen thread for %s", kind.name);
    socketField->store(-1);
    (void)platform_socket_close(socket);
    sipCallback(*this, &SipCallbacks::listeningStopped, uint32_t{port});
  }
}

void SipStack::listenThreadFn(void* raw) {
  auto* argument = static_cast<SipListenArgument*>(raw);
  SipStack* stack = argument->stack;
  sipLog(log_level_trace, "THREAD_ID: %s = %u", kListenKinds[argument->tls ? 1 : 0].threadLabel,
         platform_thread_current_id());
  sipLog(log_level_trace, "Listen thread launched");
  uint32_t failures = 0;  // transient failures in a row (one warning per burst)
  for (;;) {
    int accepted = platform_socket_accept(argument->socket, nullptr);
    if (accepted == -1) {
      int osError = platform_socket_last_os_error();
      if (!network_accept_error_is_transient(osError)) break;
      if (failures++ == 0)
        sipLog(log_level_warning, "TCP accept failed for now (%s): still listening",
               platform_socket_error_name(platform_socket_last_error()));
      // Stopping the listening wakes the pause.
      if (argument->wake.wait_for_ms(kAcceptPauseMs)) break;
      continue;
    }
    if (failures != 0) {
      sipLog(log_level_info, "TCP accept working again after %u failures", failures);
      failures = 0;
    }
    // Taken with the last descriptor, a connection could not wait for its
    // read: it is held, never closed with its request, until one frees.
    uint32_t pauses = 0;
    if (!network_hold_until_waitable(accepted, &pauseForDescriptor, argument, &pauses)) {
      (void)platform_socket_close(accepted);
      break;
    }
    if (pauses != 0)
      sipLog(log_level_info, "TCP connection has its descriptor after %u pauses", pauses);
    if (!stack->admitTcpConnection(accepted, argument->tls)) (void)platform_socket_close(accepted);
  }
  sipLog(log_level_error, "TCP accept failed");
  // Whoever ended the listening may already have cleared the field.
  int expected = argument->socket;
  (void)argument->socketField->compare_exchange_strong(expected, -1);
  (void)platform_socket_close(argument->socket);
  (void)network_release_port(argument->socket, argument->port, nullptr);
  argument->socket = -1;
  sipCallback(*stack, &SipCallbacks::listeningStopped, uint32_t{argument->port});
  sipLog(log_level_trace, "TCP Listen thread terminating");
}

void SipStack::stopListenThreads() {
  if (listen_retry_timer != nullptr) timer_clear(listen_retry_timer, __FILE__, __LINE__);
  if (listenThreads == nullptr) return;
  std::atomic<int>* fields[2] = {&tcpListenSocket, &sipsListenSocket};
  for (uint32_t which = 0; which < 2; ++which) {
    if (int socket = fields[which]->exchange(-1); socket != -1)
      (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::both);
    (void)listenThreads->arguments[which].wake.post();
    if (listenThreads->threads[which] != nullptr) {
      platform_thread_join(listenThreads->threads[which]);
      listenThreads->threads[which] = nullptr;
    }
  }
}

// --- Accepted connections ---

int SipStack::tcpServiceHandler(void* stack, int socket) {
  return static_cast<SipStack*>(stack)->admitTcpConnection(socket, 0) ? 1 : 0;
}

int SipStack::tcpServiceHandler(void* stack, ssl_socket* connection, uint32_t tls) {
  return static_cast<SipStack*>(stack)->admitTcpConnection(ssl_socket_get_socket(connection), tls) ? 1 : 0;
}

bool SipStack::admitTcpConnection(int socket, uint32_t tls) {
  // Connections beyond the cap would let one peer take every descriptor and
  // thread of the process.
  uint32_t running = sip_tcp_rx_running(this);
  if (running >= sip_tcp_rx_max_connections) {
    sipLog(log_level_warning, "%u TCP connections already: closing a new one", running);
    return false;
  }
  if (!onLowLevelConnection(socket, tls)) {
    sipLog(log_level_error, "TCP provide failed");
    return false;
  }
  return true;
}

bool SipStack::onLowLevelConnection(int socket, uint32_t tls) {
  sipLog(log_level_trace, "a new low-level connection is up. tls = %s",
         tls == 1 ? "TRUE" : "FALSE");
  if (socket == -1) return false;
  return startTcpRxThread(socket, tls, this) != 0;
}

int SipStack::tcpSocketOf(uint32_t tcpHandle) { return sip_tcp_rx_socket(tcpHandle); }

uint16_t SipStack::listeningTcpPort(bool secure) const {
  // A TCP service manager listens for the stack: its SIP service (14 TLS, 5
  // TCP) is the one this side names.
  if (tcpServiceManager != nullptr)
    return static_cast<uint16_t>(
        tcp_service_manager_get_port(tcpServiceManager, secure ? 14 : 5, 0, nullptr));
  int socket = (secure ? sipsListenSocket : tcpListenSocket).load(std::memory_order_acquire);
  uint32_t address = 0;
  uint16_t port = 0;
  if (socket == -1 || network_get_sock_name(socket, &address, &port) == 0) return 0;
  return port;
}

// --- MSG_TCP_PDU_RX_NOOBJ (SIP main thread) ---

namespace {

// The message as it was received, rebuilt from its items for the logger;
// what does not fit is left out. False when something may have been left out.
bool writeMessageText(const Rfc822State& message, TextBuffer* text) {
  const HeaderText* items = message.headerItems();
  text_buffer_printf(text, "%s %s\r\n", items[0].name, items[0].value);
  for (uint32_t i = 1; i < message.itemCount(); ++i)
    text_buffer_printf(text, "%s: %s\r\n", items[i].name, items[i].value);
  text_buffer_printf(text, "\r\n");
  if (message.contentLength() > 0)
    text_buffer_append(text, message.body(), message.bodyReceived());
  // A full buffer is taken as cut: the last byte may have been the first left out.
  return text_buffer_room(text) > 0;
}

}  // namespace

void SipStack::handleTcpPdu(SipQueueMessage& message) {
  auto* fields = std::get_if<ReceivedPduFields>(&message.fields);
  if (fields == nullptr || !fields->state) return;
  const Rfc822State& state = *fields->state;
  SipTransport transport;
  transport.setTcp(fields->flag != 0);
  if (state.itemCount() > 0 && state.isComplete()) {
    char storage[kLogTextBytes];
    TextBuffer text = text_buffer_over(storage);
    bool whole = writeMessageText(state, &text);
    logReceived(state, storage, static_cast<uint32_t>(text.length), transport, fields->from);
    if (!whole) sipLog(log_level_warning, "Message too long to log");
  }
  handleReceived(state, transport, fields->tcpHandle, fields->from, "TCP");
  sipLog(log_level_debug, "Releasing rfc822 state from MSG_TCP_PDU_RX_NOOBJ");
  fields->state.reset();
}
