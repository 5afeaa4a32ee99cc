// SIP over UDP: the datagram intake through the UDP port manager (or the
// stack's own receive thread), the one receive buffer the main thread works
// on, the ring of datagrams waiting behind it, and the main thread's handling
// of a received datagram.
#include <cstring>
#include <new>

#include "platform/semaphore.h"
#include "platform/socket.h"
#include "shared/include/sip_stack.h"
#include "shared/timer/msg_indication_queue.h"
#include "shared/net/network_support.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/sip_stack/sip_intake_internal.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/sip_stack/sip_tcp_rx.h"
#include "shared/sip_stack/sip_transport.h"

namespace {

bool postUdpPdu(SipStack& stack, const SipReceivedAddresses& from) {
  MessageIndicationQueue* queue = stack.mainQueue();
  if (queue != nullptr &&
      queue->post<uint32_t, uint32_t, uint32_t, uint32_t>(MSG_UDP_PDU_RX_NOOBJ, sip_no_connection,
                                                          from.remoteAddress, from.remotePort,
                                                          from.localAddress, from.localPort))
    return true;
  sipLog(log_level_warning, "Failed to post message on msgQ");
  return false;
}

}  // namespace

void SipStack::createIntake() {
  udpIntake = new SipUdpIntake;
  listenThreads = new SipListenThreads;
}

void SipStack::freeIntake() {
  if (udpIntake != nullptr) {
    for (uint32_t i = 0; i < udpIntake->queued; ++i)
      delete udpIntake->ring[(udpIntake->oldest + i) % sip_udp_overflow_records];
  }
  delete udpIntake;
  udpIntake = nullptr;
  delete listenThreads;
  listenThreads = nullptr;
}

void SipStack::stopIntake() {
  stopUdpReceiveThread();
  stopListenThreads();
  stopStreamRfc822Waits();
  sip_tcp_rx_stop_all(this);
}

// --- UDP intake (port manager's thread, the stack's own receive thread) ---

int SipStack::udpServiceCallback(void* stack, const void* data, uint32_t length,
                                 uint32_t remoteAddress, uint16_t remotePort,
                                 uint32_t localAddress, uint16_t localPort) {
  static_cast<SipStack*>(stack)->onUdpPdu(data, length, remoteAddress, remotePort, localAddress,
                                          localPort);
  return 0;
}

void SipStack::onUdpPdu(const void* data, uint32_t length, uint32_t remoteAddress,
                        uint16_t remotePort, uint32_t localAddress, uint16_t localPort) {
  SipUdpIntake* intake = udpIntake;
  if (intake == nullptr || data == nullptr) return;
  if (length > sip_udp_buffer_bytes) {
    sipLog(log_level_warning, "Incoming UDP message lost - too long");
    ++intake->droppedTooLong;
    return;
  }
  SipReceivedAddresses from{remoteAddress, remotePort, localAddress, localPort};
  // Everything under the ring lock: a datagram never overtakes one already
  // waiting, and the main thread's hand-over (which drains the ring before it
  // frees the buffer) cannot run in between.
  debug_pthread_scoped_lock lock(&sipUdpListMutex, __FILE__, __LINE__);
  if (intake->queued == 0 && intake->udpRxBufferFree.try_wait()) {
    std::memcpy(intake->udpRxBuffer, data, length);
    intake->udpRxLength = length;
    if (!postUdpPdu(*this, from)) (void)intake->udpRxBufferFree.post();
    return;
  }
  if (intake->queued >= sip_udp_overflow_records) {
    sipLog(log_level_warning, "Incoming UDP message lost - congestion too great");
    ++intake->droppedCongestion;
    return;
  }
  auto* record = new (std::nothrow) SipUdpOverflowRecord;
  if (record == nullptr) {
    sipLog(log_level_warning, "Incoming UDP message lost - congestion too great");
    ++intake->droppedCongestion;
    return;
  }
  record->from = from;
  record->length = length;
  std::memcpy(record->bytes, data, length);
  intake->ring[(intake->oldest + intake->queued) % sip_udp_overflow_records] = record;
  ++intake->queued;
}

// SIP main thread, done with the receive buffer: the oldest waiting datagram
// takes it over at once; with none waiting the buffer is free again.
void SipStack::handOverUdpBuffer() {
  SipUdpIntake* intake = udpIntake;
  debug_pthread_scoped_lock lock(&sipUdpListMutex, __FILE__, __LINE__);
  while (intake->queued > 0) {
    SipUdpOverflowRecord* record = intake->ring[intake->oldest];
    intake->ring[intake->oldest] = nullptr;
    intake->oldest = (intake->oldest + 1) % sip_udp_overflow_records;
    --intake->queued;
    std::memcpy(intake->udpRxBuffer, record->bytes, record->length);
    intake->udpRxLength = record->length;
    SipReceivedAddresses from = record->from;
    delete record;
    if (postUdpPdu(*this, from)) return;
  }
  (void)intake->udpRxBufferFree.post();
}

uint32_t SipStack::udpOverflowCount() {
  if (udpIntake == nullptr) return 0;
  debug_pthread_scoped_lock lock(&sipUdpListMutex, __FILE__, __LINE__);
  return udpIntake->queued;
}

bool SipStack::udpIntakeIdle() {
  if (udpIntake == nullptr) return true;
  debug_pthread_scoped_lock lock(&sipUdpListMutex, __FILE__, __LINE__);
  return udpIntake->queued == 0 && udpIntake->udpRxBufferFree.count() == 1;
}

// --- MSG_UDP_PDU_RX_NOOBJ (SIP main thread) ---

void SipStack::handleUdpPdu(SipQueueMessage& message) {
  auto* fields = std::get_if<UdpPduFields>(&message.fields);
  SipUdpIntake* intake = udpIntake;
  if (fields == nullptr || intake == nullptr) return;
  SipTransport transport;
  transport.setUdp();
  sipLog(log_level_debug, "Get RFC822 state from MSG_UDP_PDU_RX_NOOBJ");
  Rfc822StateHolder state(getRfc822State());
  if (!state) {
    sipLog(log_level_error, "Ignoring rx UDP PDU");
    handOverUdpBuffer();
    return;
  }
  const char* bytes = intake->udpRxBuffer;
  uint32_t length = intake->udpRxLength;
  int32_t result = state->feed(bytes, length);
  if (result > 0) {
    sipLog(log_level_debug, "SIP Message Parsing complete");
    // Bytes behind the announced length are not part of the message
    // (RFC 3261 18.3): the message stands and they are dropped.
    if (static_cast<uint32_t>(result) < length && state->isComplete())
      sipLog(log_level_trace, "Dropping %u bytes behind the SIP message",
             length - static_cast<uint32_t>(result));
    if (state->isComplete() && state->itemCount() > 0)
      logReceived(*state, bytes, static_cast<uint32_t>(result), transport, fields->from);
  }
  handleReceived(*state, transport, 0, fields->from, "UDP");
  sipLog(log_level_debug, "Releasing rfc822 state from MSG_UDP_PDU_RX_NOOBJ");
  state.reset();
  handOverUdpBuffer();
}

// Routes a complete message, or answers a broken request as well as it can.
void SipStack::handleReceived(const Rfc822State& state, const SipTransport& transport,
                              uint32_t tcpHandle, const SipReceivedAddresses& from,
                              const char* kind) {
  switch (state.currentState()) {
    case Rfc822State::complete_message:
      if (state.itemCount() > 0) routePdu(state, transport, tcpHandle, from);
      return;
    case Rfc822State::parse_failed:
      sipLog(log_level_trace, "SIP Message Parsing failed");
      return;
    case Rfc822State::incomplete:
      sipLog(log_level_warning, "Incomplete SIP %s message", kind);
      break;
    case Rfc822State::invalid:
      sipLog(log_level_warning, "Invalid SIP %s message", kind);
      break;
    case Rfc822State::internal_error:
      sipLog(log_level_warning, "Internal error when processing SIP %s message", kind);
      break;
  }
  if (state.itemCount() == 0 || sip_is_response(state, transport)) return;
  sipLog(log_level_trace, "Sending a best effort response");
  sendStatelessResponse(state, transport, tcpHandle, from, "", false);
}

void SipStack::logReceived(const Rfc822State& state, const char* text, uint32_t length,
                           const SipTransport& transport, const SipReceivedAddresses& from) {
  const HeaderText& startLine = state.headerItems()[0];
  logReceivedMessage(text, length,
                     sip_is_response(state, transport) ? startLine.value : startLine.name,
                     from.remoteAddress, from.remotePort, from.localAddress, from.localPort);
}

bool sip_is_response(const Rfc822State& message, const SipTransport& transport) {
  if (message.itemCount() == 0 || message.headerItems()[0].name == nullptr) return false;
  char protocol[16];
  writeSipVersion(protocol, sizeof protocol, transport);
  return std::strcmp(message.headerItems()[0].name, protocol) == 0;
}

// --- The stack's own UDP receive thread ---

void SipStack::udpRXThreadFn(void* stack) { static_cast<SipStack*>(stack)->udpReceiveLoop(); }

void SipStack::udpReceiveLoop() {
  SipUdpIntake* intake = udpIntake;
  char datagram[sip_udp_buffer_bytes];
  while (!intake->loopStopping.load(std::memory_order_acquire)) {
    int socket = network_udp_socket(udpPort);
    if (socket == -1) {
      sipLog(log_level_info, "SIP UDP Socket not open - retrying");
      // Wakes early when the thread is asked to stop.
      (void)intake->loopWake.wait_for_ms(10'000);
      continue;
    }
    intake->loopSocket.store(socket, std::memory_order_release);
    if (intake->loopStopping.load(std::memory_order_acquire)) {
      intake->loopSocket.store(-1, std::memory_order_release);
      (void)platform_socket_close(socket);
      break;
    }
    sipLog(log_level_info, "SIP UDP socket open");
    uint32_t localAddress = 0;
    uint16_t localPort = 0;
    (void)network_get_sock_name(socket, &localAddress, &localPort);
    for (;;) {
      sockaddr_storage source{};
      long got = platform_socket_recv_from(socket, datagram, sizeof datagram, &source);
      if (got < 0 && platform_socket_last_error() == platform_socket_error::message_too_long) {
        // The socket layer never cuts a datagram silently: it says so.
        sipLog(log_level_warning, "Incoming UDP message lost - too long");
        ++intake->droppedTooLong;
        continue;
      }
      if (got == 0) {
        // An empty datagram is still a datagram: nothing to take, and the
        // socket (with whatever waits in it) stays.
        sipLog(log_level_trace, "Empty UDP datagram dropped");
        ++intake->droppedEmpty;
        continue;
      }
      if (got < 0) {
        sipLog(log_level_trace, "UDP RX Socket closed");
        break;
      }
      sipLog(log_level_trace, "UDP RX Thread: got PDU");
      uint32_t remoteAddress = 0;
      if (!platform_socket_address_ipv4(source, &remoteAddress)) remoteAddress = 0;
      onUdpPdu(datagram, static_cast<uint32_t>(got), remoteAddress,
               platform_socket_address_port(source), localAddress, localPort);
    }
    intake->loopSocket.store(-1, std::memory_order_release);
    (void)platform_socket_close(socket);
  }
}

bool SipStack::startUdpReceiveThread() {
  if (udpIntake == nullptr || udpIntake->loopThread != nullptr) return false;
  udpIntake->loopStopping.store(false, std::memory_order_release);
  if (debug_pthread_create(&udpIntake->loopThread, debug_pthread_thread_kind::joinable,
                           &SipStack::udpRXThreadFn, this, __FILE__, __LINE__,
                           "SIP UDP RX thread") != 0) {
    udpIntake->loopThread = nullptr;
    return false;
  }
  return true;
}

void SipStack::stopUdpReceiveThread() {
  if (udpIntake == nullptr || udpIntake->loopThread == nullptr) return;
  udpIntake->loopStopping.store(true, std::memory_order_release);
  // Closing wakes the thread's receive (the socket layer's handles are not
  // reused, so the thread's own close after it is refused harmlessly).
  int socket = udpIntake->loopSocket.load(std::memory_order_acquire);
  if (socket != -1) (void)platform_socket_close(socket);
  (void)udpIntake->loopWake.post();
  platform_thread_join(udpIntake->loopThread);
  udpIntake->loopThread = nullptr;
}
