// shared/sip_stack/sip_intake_internal.h: the stack's intake state behind its
// public header: the UDP receive buffer with its semaphore and the ring of
// datagrams that wait behind it, and the listen threads.
// Threads: the ring and the buffer's hand-over are under "&sipUdpListMutex";
// the buffer itself belongs to whoever holds its semaphore (the main thread
// while a MSG_UDP_PDU_RX_NOOBJ is on its way or being handled).
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/semaphore.h"
#include "shared/sip_stack/sip_pdu_delivery.h"

struct SipTransport;
struct platform_thread;

constexpr uint32_t sip_udp_buffer_bytes = 8192;
constexpr uint32_t sip_udp_overflow_records = 64;

// A datagram that arrived while the receive buffer was busy.
struct SipUdpOverflowRecord {
  SipReceivedAddresses from;
  uint32_t length = 0;
  char bytes[sip_udp_buffer_bytes];
};

struct SipUdpIntake {
  char udpRxBuffer[sip_udp_buffer_bytes];
  uint32_t udpRxLength = 0;
  platform_semaphore udpRxBufferFree{1, 1};
  // Oldest first: ring[oldest], ring[oldest + 1], ... (mod 64), `queued` of them.
  SipUdpOverflowRecord* ring[sip_udp_overflow_records] = {};
  uint32_t oldest = 0;
  uint32_t queued = 0;
  uint64_t droppedTooLong = 0;
  uint64_t droppedCongestion = 0;
  uint64_t droppedEmpty = 0;  // zero-byte datagrams on the stack's own socket
  // The stack's own receive thread.
  platform_thread* loopThread = nullptr;
  std::atomic<bool> loopStopping{false};
  std::atomic<int> loopSocket{-1};
  platform_semaphore loopWake{0};
};

// One listen thread: the socket is the thread's own; the stack's field names
// it while it listens (cleared by whoever ends the listening first).
struct SipListenArgument {
  SipStack* stack = nullptr;
  std::atomic<int>* socketField = nullptr;
  int socket = -1;
  uint32_t tls = 0;
  uint16_t port = 0;
  platform_semaphore wake{0, 1};  // ends a pause after a failed accept or for a descriptor
};

struct SipListenThreads {
  platform_thread* threads[2] = {};  // plain TCP, TLS
  SipListenArgument arguments[2];
};

// The message's start line names the transport's protocol ("SIP/2.0").
bool sip_is_response(const Rfc822State& message, const SipTransport& transport);
