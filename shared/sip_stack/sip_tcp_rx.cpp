// The TCP and TLS receive threads of the stack and their process-wide list.
#include "shared/sip_stack/sip_tcp_rx.h"

#include <atomic>
#include <mutex>

#include "platform/clock.h"
#include "platform/socket.h"
#include "shared/timer/msg_indication_queue.h"
#include "shared/net/network_support.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/sip_stack/sip_pdu_delivery.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"

struct SipTcpReceiver {
  SipTcpReceiver* next = nullptr;
  uint32_t tls = 0;
  int socket = -1;
  SipStack* stack = nullptr;
  char buffer[sip_tcp_rx_buffer_bytes];
  uint32_t fill = 0;
  uint32_t position = 0;
  uint32_t usage = 0;
  bool stopping = false;
  bool ended = false;  // the thread is gone and the socket closed
  // Last message in either direction, or the last user letting go: the
  // connection is idle only when nothing moved on it since.
  uint64_t lastActivityMs = 0;
  uint32_t handle = 0;
  // Reader thread only: when the bytes in `buffer` arrived, and the receive
  // timeout the socket has now.
  uint64_t arrivedMs = 0;
  uint32_t receiveTimeoutMs = 0;
  // A connected socket's two ends do not change: read once, before the first
  // message, and given with every message of the connection.
  SipReceivedAddresses addresses;
};

namespace {

platform_mutex rx_mutex;
platform_condition rx_changed;  // a thread ended
SipTcpReceiver* rx_list = nullptr;
uint32_t rx_next_handle = 0;
std::atomic<uint64_t> send_failures{0};

const char* kindName(uint32_t tls) { return tls == 1 ? "TLS" : "TCP"; }

// Under rx_mutex.
SipTcpReceiver* findLocked(uint32_t handle) {
  for (SipTcpReceiver* receiver = rx_list; receiver != nullptr; receiver = receiver->next)
    if (receiver->handle == handle && handle != 0) return receiver;
  return nullptr;
}

// Under rx_mutex: takes the record out of the list; false when it is not there.
bool unlinkLocked(SipTcpReceiver* record) {
  for (SipTcpReceiver** link = &rx_list; *link != nullptr; link = &(*link)->next) {
    if (*link != record) continue;
    *link = record->next;
    return true;
  }
  return false;
}

// Under rx_mutex: ends a running connection's reader (its read sees the end).
void shutDownLocked(SipTcpReceiver* receiver) {
  if (receiver->ended || receiver->stopping) return;
  (void)platform_socket_shutdown(receiver->socket, platform_socket_shutdown_how::both);
  receiver->stopping = true;
}

// Traffic on the connection: it is not idle.
void noteActivity(SipTcpReceiver* receiver, uint64_t now) {
  debug_pthread_scoped_lock lock(&rx_mutex, __FILE__, __LINE__);
  receiver->lastActivityMs = now;
}

void cutIncompleteMessage(const SipTcpReceiver* receiver) {
  sipLog(log_level_warning, "Incomplete SIP %s message after %u ms: shutting connection %08x",
         kindName(receiver->tls), static_cast<uint32_t>(sip_tcp_rx_message_limit_ms),
         receiver->handle);
}

// Reads more bytes into the empty buffer; a message in progress (begun at
// `messageStartMs`) bounds the wait, also for a peer that trickles bytes.
// False when the connection is finished.
bool readMore(SipTcpReceiver* receiver, const Rfc822State* state, uint64_t messageStartMs) {
  uint32_t timeoutMs = 0;  // no message in progress: the idle pass bounds the wait
  if (state != nullptr) {
    uint64_t elapsed = platform_clock_ms() - messageStartMs;
    if (elapsed >= sip_tcp_rx_message_limit_ms) {
      cutIncompleteMessage(receiver);
      return false;
    }
    timeoutMs = static_cast<uint32_t>(sip_tcp_rx_message_limit_ms - elapsed);
  }
  if (timeoutMs != receiver->receiveTimeoutMs &&
      platform_socket_set_receive_timeout_ms(receiver->socket, timeoutMs))
    receiver->receiveTimeoutMs = timeoutMs;
  long got = platform_socket_recv(receiver->socket, receiver->buffer, sizeof receiver->buffer);
  if (got < 0 && state != nullptr &&
      platform_socket_last_error() == platform_socket_error::timed_out) {
    cutIncompleteMessage(receiver);
    return false;
  }
  if (got < 0) {
    const platform_socket_error error = platform_socket_last_error();
    sipLog(log_level_trace, "%s rx thread terminating due to socket error or clean windows shutdown",
           kindName(receiver->tls));
    // A process out of descriptors (none left to wait on the socket) or
    // memory drops the connection unanswered: say why, as the listener does
    // when it cannot accept.
    if (error == platform_socket_error::too_many_sockets ||
        error == platform_socket_error::no_buffer_space)
      sipLog(log_level_warning, "TCP receive failed (%s): closing connection %08x",
             platform_socket_error_name(error), receiver->handle);
  }
  if (got <= 0) return false;
  receiver->fill = static_cast<uint32_t>(got);
  receiver->position = 0;
  receiver->arrivedMs = platform_clock_ms();
  noteActivity(receiver, receiver->arrivedMs);
  return true;
}

// Reads and posts one message; false when the connection is finished.
bool readOneMessage(SipTcpReceiver* receiver) {
  SipStack* stack = receiver->stack;
  Rfc822State* state = nullptr;
  uint64_t messageStartMs = 0;
  for (;;) {
    if (receiver->position >= receiver->fill && !readMore(receiver, state, messageStartMs)) {
      stack->releaseRfc822State(state);
      return false;
    }
    if (state == nullptr) {
      sipLog(log_level_debug, "Get RFC822 state from tcpRXParseRFC822MessageFn");
      // A burst may outrun the main thread: wait a little for it to give
      // objects back rather than drop requests already read.
      state = stack->getStreamRfc822State(sip_tcp_rx_object_wait_ms);
      if (state == nullptr) {
        sipLog(log_level_error, "Ignoring RFC822 message");
        return false;
      }
      // The message began when the bytes it starts with arrived.
      messageStartMs = receiver->arrivedMs;
    }
    uint32_t available = receiver->fill - receiver->position;
    int32_t used = state->feed(receiver->buffer + receiver->position, available);
    if (used < 0 || state->currentState() == Rfc822State::parse_failed ||
        (used == 0 && !state->messageEnded())) {
      sipLog(log_level_warning, "Parse error");
      stack->releaseRfc822State(state);
      return false;
    }
    receiver->position += static_cast<uint32_t>(used);
    // A message whose body could not be kept still ends where its length
    // says, so the stream stays in step and the sender still gets an answer.
    if (state->messageEnded()) break;
  }
  sipLog(log_level_debug, "Finished reading a TCP message");
  const SipReceivedAddresses& from = receiver->addresses;
  sipLog(log_level_debug, "Putting an rfc822 state on the message queue");
  MessageIndicationQueue* queue = stack->mainQueue();
  if (queue == nullptr ||
      !queue->post<uint32_t, uint8_t, Rfc822State*, uint32_t, uint32_t, uint32_t, uint32_t>(
          MSG_TCP_PDU_RX_NOOBJ, sip_no_connection, receiver->handle,
          static_cast<uint8_t>(receiver->tls == 1 ? 1 : 0), state, from.remoteAddress,
          from.remotePort, from.localAddress, from.localPort)) {
    sipLog(log_level_warning, "Failed to post message on msgQ");
    stack->releaseRfc822State(state);
  }
  return true;
}

void tcpRXThreadFn(void* argument) {
  auto* receiver = static_cast<SipTcpReceiver*>(argument);
  network_thread_start_hook();
  bool running = true;
  if (receiver->tls == 1) {
    sipLog(log_level_trace, "Performing SSL handshake");
    // There is no secure-socket layer: the handshake always fails.
    if (ssl_socket_handshake(nullptr, nullptr) != 1) {
      sipLog(log_level_warning, "TLS handshake failed");
      running = false;
    }
  }
  while (running) running = readOneMessage(receiver);

  sipLog(log_level_trace, "%s thread %08x terminating", kindName(receiver->tls), receiver->handle);
  sipLog(log_level_trace, "receive thread ending - socket: %x\n", receiver->socket);
  bool freeRecord = false;
  {
    debug_pthread_scoped_lock lock(&rx_mutex, __FILE__, __LINE__);
    (void)platform_socket_close(receiver->socket);
    receiver->socket = -1;
    receiver->ended = true;
    // A record a dialog still counts on stays until its last user lets go.
    if (receiver->usage == 0) {
      if (!unlinkLocked(receiver)) sipLog(log_level_error, "TCP RX Thread list error");
      freeRecord = true;
    }
    rx_changed.broadcast();
  }
  if (freeRecord) delete receiver;
  network_thread_end_hook();
}

}  // namespace

void initTcpRxThreadList() {
  static std::once_flag once;
  std::call_once(once, [] {
    debug_pthread_mutex_attributes attributes{0};
    (void)debug_pthread_mutex_init_attr(&rx_mutex, &attributes, "&mutex", __FILE__, __LINE__);
    rx_list = nullptr;
  });
}

uint32_t startTcpRxThread(int socket, uint32_t tls, SipStack* stack) {
  auto* receiver = new (std::nothrow) SipTcpReceiver;
  if (receiver == nullptr) {
    sipLog(log_level_error, "Failed to allocate TCP RX structure");
    return 0;
  }
  receiver->tls = tls;
  receiver->socket = socket;
  receiver->stack = stack;
  receiver->lastActivityMs = platform_clock_ms();
  // Before the record is listed: a dialog looking for an open connection to
  // a far end reads them (sip_tcp_rx_acquire_open_to).
  SipReceivedAddresses& ends = receiver->addresses;
  (void)network_get_peer_name(socket, &ends.remoteAddress, &ends.remotePort);
  (void)network_get_sock_name(socket, &ends.localAddress, &ends.localPort);
  debug_pthread_scoped_lock lock(&rx_mutex, __FILE__, __LINE__);
  receiver->handle = ++rx_next_handle;
  if (receiver->handle == 0) receiver->handle = ++rx_next_handle;  // 0 means none
  // Linked before the thread runs, so that its ending always finds it.
  receiver->next = rx_list;
  rx_list = receiver;
  platform_thread* thread = nullptr;
  if (debug_pthread_create(&thread, debug_pthread_thread_kind::detached, tcpRXThreadFn, receiver,
                           __FILE__, __LINE__, "tcpRXThreadFn") != 0) {
    (void)unlinkLocked(receiver);
    delete receiver;
    return 0;
  }
  sipLog(log_level_trace, "receive thread starting - socket: %x\n", socket);
  sipLog(log_level_debug, "Started %s thread %08x", kindName(tls), receiver->handle);
  return receiver->handle;
}

void incTCPThreadUsage(uint32_t handle) {
  debug_pthread_scoped_lock lock(&rx_mutex, __FILE__, __LINE__);
  SipTcpReceiver* receiver = findLocked(handle);
  if (receiver == nullptr) return;
  ++receiver->usage;
  sipLog(log_level_debug, "incTCPThreadUsage; handle: %p count: %u", static_cast<void*>(receiver),
         receiver->usage);
}

void decTCPThreadUsage(uint32_t handle) {
  SipTcpReceiver* finished = nullptr;
  {
    debug_pthread_scoped_lock lock(&rx_mutex, __FILE__, __LINE__);
    SipTcpReceiver* receiver = findLocked(handle);
    if (receiver == nullptr) return;
    if (receiver->usage == 0) {
      sipLog(log_level_error, "TCP Rx Thread ref-count problem");
      sipLog(log_level_error, "decTCPThreadUsage; handle: %p count: %u",
             static_cast<void*>(receiver), receiver->usage);
      return;
    }
    --receiver->usage;
    sipLog(log_level_debug, "decTCPThreadUsage; handle: %p count: %u", static_cast<void*>(receiver),
           receiver->usage);
    if (receiver->usage == 0) {
      receiver->lastActivityMs = platform_clock_ms();
      if (receiver->ended && unlinkLocked(receiver)) finished = receiver;
    }
  }
  delete finished;
}

void reapIdleTcpThreads() {
  debug_pthread_scoped_lock lock(&rx_mutex, __FILE__, __LINE__);
  // Read under the lock: every activity time noted is then at most `now`.
  uint64_t now = platform_clock_ms();
  for (SipTcpReceiver* receiver = rx_list; receiver != nullptr; receiver = receiver->next) {
    sipLog(log_level_debug, "Checking TCP thread %08x", receiver->handle);
    if (receiver->usage != 0 || receiver->ended) continue;
    sipLog(log_level_debug, "TCP Thread idle");
    if (now <= receiver->lastActivityMs + sip_tcp_rx_idle_limit_ms) {
      sipLog(log_level_debug, "TCP thread waiting");
      continue;
    }
    if (receiver->stopping) continue;
    sipLog(log_level_trace, "Stopping idle TCP thread: %p", static_cast<void*>(receiver));
    // The thread's read ends; the thread closes the socket and goes.
    shutDownLocked(receiver);
  }
}

SipTcpReceiver* sip_tcp_rx_acquire(uint32_t handle) {
  debug_pthread_scoped_lock lock(&rx_mutex, __FILE__, __LINE__);
  SipTcpReceiver* receiver = findLocked(handle);
  if (receiver == nullptr) return nullptr;
  ++receiver->usage;
  sipLog(log_level_debug, "incTCPThreadUsage; handle: %p count: %u", static_cast<void*>(receiver),
         receiver->usage);
  return receiver;
}

SipTcpReceiver* sip_tcp_rx_acquire_open_to(const SipStack* stack, uint32_t address, uint16_t port,
                                           uint32_t tls) {
  debug_pthread_scoped_lock lock(&rx_mutex, __FILE__, __LINE__);
  for (SipTcpReceiver* receiver = rx_list; receiver != nullptr; receiver = receiver->next) {
    if (receiver->stack != stack || receiver->ended || receiver->stopping || receiver->tls != tls ||
        receiver->addresses.remoteAddress != address || receiver->addresses.remotePort != port)
      continue;
    ++receiver->usage;
    sipLog(log_level_debug, "incTCPThreadUsage; handle: %p count: %u", static_cast<void*>(receiver),
           receiver->usage);
    return receiver;
  }
  return nullptr;
}

uint32_t sip_tcp_rx_handle(const SipTcpReceiver* receiver) {
  return receiver != nullptr ? receiver->handle : 0;
}

int sip_tcp_rx_socket(uint32_t handle) {
  debug_pthread_scoped_lock lock(&rx_mutex, __FILE__, __LINE__);
  SipTcpReceiver* receiver = findLocked(handle);
  return receiver != nullptr && !receiver->ended ? receiver->socket : -1;
}

bool sip_tcp_rx_send(uint32_t handle, const char* bytes, uint32_t length, const char* summary) {
  int socket = -1;
  {
    debug_pthread_scoped_lock lock(&rx_mutex, __FILE__, __LINE__);
    SipTcpReceiver* receiver = findLocked(handle);
    if (receiver != nullptr && !receiver->ended && !receiver->stopping) socket = receiver->socket;
  }
  // Outside the lock: the socket layer refuses a handle closed meanwhile.
  long sent = socket != -1 ? platform_socket_send_now(socket, bytes, length) : -1;
  debug_pthread_scoped_lock lock(&rx_mutex, __FILE__, __LINE__);
  SipTcpReceiver* receiver = findLocked(handle);
  if (sent == static_cast<long>(length)) {
    if (receiver != nullptr) receiver->lastActivityMs = platform_clock_ms();
    return true;
  }
  send_failures.fetch_add(1, std::memory_order_relaxed);
  sipLog(log_level_error, "Failed to send SIP message: %s", summary != nullptr ? summary : "");
  if (socket != -1)
    sipLog(log_level_warning, "TCP connection %08x took %u of %u bytes (%s): shutting it down",
           handle, sent < 0 ? 0u : static_cast<uint32_t>(sent), length,
           sent < 0 ? platform_socket_error_name(platform_socket_last_error()) : "short send");
  if (receiver != nullptr) shutDownLocked(receiver);
  return false;
}

uint64_t sip_tcp_rx_send_failures() { return send_failures.load(std::memory_order_relaxed); }

uint32_t sip_tcp_rx_running(const SipStack* stack) {
  debug_pthread_scoped_lock lock(&rx_mutex, __FILE__, __LINE__);
  uint32_t count = 0;
  for (SipTcpReceiver* receiver = rx_list; receiver != nullptr; receiver = receiver->next)
    if (receiver->stack == stack && !receiver->ended) ++count;
  return count;
}

void sip_tcp_rx_stop_all(const SipStack* stack) {
  debug_pthread_mutex_lock(&rx_mutex, __FILE__, __LINE__);
  for (;;) {
    bool running = false;
    for (SipTcpReceiver* receiver = rx_list; receiver != nullptr; receiver = receiver->next) {
      if (receiver->stack != stack || receiver->ended) continue;
      running = true;
      if (!receiver->stopping)
        (void)platform_socket_shutdown(receiver->socket, platform_socket_shutdown_how::both);
      receiver->stopping = true;
    }
    if (!running) break;
    (void)debug_pthread_cond_wait(&rx_changed, &rx_mutex, __FILE__, __LINE__);
  }
  debug_pthread_mutex_unlock(&rx_mutex, __FILE__, __LINE__);
}
