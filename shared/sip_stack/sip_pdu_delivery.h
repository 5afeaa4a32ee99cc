// shared/sip_stack/sip_pdu_delivery.h: how a received SIP message that routing
// placed reaches its owner, and what routing asks of the owners. The default
// table gives a connection's messages, and a new INVITE to the connection just
// allocated for it, to the dialog (Connection::handleRouted), and matches them
// by the dialog's Call-ID and remote tag; a registration's messages go to the
// registration (Registration::handleRouted), matched by its Call-ID and
// remote tag alike.
// Tests may plug in a table of their own.
// Threads: the SIP main thread calls every entry; the table is set before
// messages flow (tests, start-up) and read atomically.
// Ownership: the message is lent for the call; an owner that keeps it copies it.
#pragma once
#include <cstdint>

#include "shared/include/sip_stack.h"

struct SipTransport;

// Where a message came from and on which local address it arrived (host order).
struct SipReceivedAddresses {
  uint32_t remoteAddress = 0;
  uint16_t remotePort = 0;
  uint32_t localAddress = 0;
  uint16_t localPort = 0;
};

// One routed message as its owner receives it.
struct SipRoutedMessage {
  const Rfc822State* message = nullptr;
  bool isResponse = false;
  const SipTransport* transport = nullptr;
  uint32_t tcpHandle = 0;  // the TCP receive connection, or 0
  SipReceivedAddresses from;
};

struct SipPduDelivery {
  // The Call-ID and remote tag of an active object's dialog (empty texts when
  // it has none; the texts stay valid until the next call of the table).
  void (*connectionDialog)(void* context, const Connection& connection, const char** callId,
                           const char** remoteTag);
  void (*registrationDialog)(void* context, const Registration& registration,
                             const char** callId, const char** remoteTag);
  // A message of an existing connection or registration.
  void (*toConnection)(void* context, Connection& connection, const SipRoutedMessage& routed);
  void (*toRegistration)(void* context, Registration& registration,
                         const SipRoutedMessage& routed);
  // A new INVITE, given to the connection just allocated for it.
  void (*newInvite)(void* context, Connection& connection, const SipRoutedMessage& routed);
};

// Null restores the default table. `table` must outlive its use.
void sip_pdu_delivery_set(const SipPduDelivery* table, void* context);
const SipPduDelivery& sip_pdu_delivery_table();
void* sip_pdu_delivery_context();
