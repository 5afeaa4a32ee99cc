// Routing of a received SIP message (SIP main thread): by the local tag that
// carries a connection's or registration's handle, else by Call-ID and remote
// tag, else as a new INVITE; whatever belongs to nothing is answered
// statelessly.
#include <cctype>
#include <cstring>

#include "shared/include/sip_stack.h"
#include "shared/misc/hex_text.h"
#include "shared/misc/print_engine.h"
#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_intake_internal.h"
#include "shared/sip_stack/sip_pdu_delivery.h"
#include "shared/sip_stack/sip_registration.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_tcp_rx.h"
#include "shared/sip_stack/sip_transport.h"
#include "shared/sip_stack/sip_utils.h"

namespace {

constexpr size_t kRemoteTagBytes = 66;  // 65 characters
constexpr size_t kCallIdBytes = 129;    // 128 characters
// A longer tag is cut to 65 characters, so cutting cannot turn it into one of handle length.
constexpr size_t kLocalTagBytes = 66;
// A tag the stack made: 8 random hexadecimal digits, then the handle's 8.
constexpr size_t kHandleTagLength = 16;

// The "tag=" parameter of a From or To value, up to ";" (cut to the buffer).
// False when there is none.
bool copyTag(const char* value, char* tag, size_t size) {
  // Emptied first, so the caller has a valid string even when the result is false.
  tag[0] = '\0';
  const char* start = value != nullptr ? strcasestr(value, "tag=") : nullptr;
  if (start == nullptr) return false;
  // Steps over the four characters of "tag=". A value ending in ";tag=1a2b ;x=1" yields "1a2b":
  // the scan stops at the semicolon and the blank before it is trimmed.
  start += 4;
  size_t length = std::strcspn(start, ";");
  // Trailing blanks are not part of the tag.
  while (length > 0 && std::isspace(static_cast<unsigned char>(start[length - 1]))) --length;
  if (length >= size) length = size - 1;
  std::memcpy(tag, start, length);
  tag[length] = '\0';
  return true;
}

// The handle in a tag of exactly 16 characters whose last 8 are hexadecimal.
bool handleOfTag(const char* tag, uint32_t* handle) {
  if (std::strlen(tag) != kHandleTagLength) return false;
  uint8_t bytes[4];
  // Skips the random half and reads the rest, most significant byte first: "9f3c01d20000a005"
  // gives the bytes 00 00 a0 05 and the handle 0x0000a005. The output handle is untouched on
  // failure.
  if (hex_to_bytes(bytes, sizeof bytes, tag + 8) != static_cast<ptrdiff_t>(sizeof bytes))
    return false;
  *handle = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
            uint32_t{bytes[3]};
  return true;
}

}  // namespace

void SipStack::routePdu(const Rfc822State& message, const SipTransport& transport,
                        uint32_t tcpHandle, const SipReceivedAddresses& from) {
  if (message.itemCount() == 0) {
    sipLog(log_level_warning, "Discarding unparsable SIP message");
    return;
  }
  const HeaderText* items = message.headerItems();
  if (items[0].name == nullptr || items[0].name[0] == '\0') {
    sipLog(log_level_warning, "Discarding unparsed SIP message");
    return;
  }
  bool isResponse = sip_is_response(message, transport);
  // The side that sent a request is named in From, in its responses too. For a response our own
  // tag is therefore in From, for a request in To.
  const SipHeaderId localTagHeader = isResponse ? SIP_HEADER_FROM : SIP_HEADER_TO;
  const SipHeaderId remoteTagHeader = isResponse ? SIP_HEADER_TO : SIP_HEADER_FROM;

  char localTag[kLocalTagBytes] = {};
  char remoteTag[kRemoteTagBytes] = {};
  char callId[kCallIdBytes] = {};
  bool haveHandle = false;
  uint32_t handle = 0;
  // Item 0 is the start line, so headers begin at 1. The loop ends once a handle is decoded, which
  // can leave the remote tag and Call-ID unread; they are used only on the paths without a handle.
  for (uint32_t i = 1; i < message.itemCount() && !haveHandle; ++i) {
    const char* name = items[i].name;
    if (sip_header_matches(name, localTagHeader)) {
      sipLog(log_level_debug, "Checking %s for the local tag", name);
      if (copyTag(items[i].value, localTag, sizeof localTag)) {
        sipLog(log_level_debug, "Found local tag %s, %u", localTag,
               static_cast<uint32_t>(std::strlen(localTag)));
        // A tag that is not in handle form leaves haveHandle false, and the message falls through
        // to the Call-ID search.
        haveHandle = handleOfTag(localTag, &handle);
      }
    } else if (sip_header_matches(name, remoteTagHeader)) {
      if (copyTag(items[i].value, remoteTag, sizeof remoteTag))
        sipLog(log_level_debug, "Found remote tag %s", remoteTag);
    } else if (sip_header_matches(name, SIP_HEADER_CALL_ID) && callId[0] == '\0') {
      // The text goes through "%s" because a peer's value may contain percent signs. An empty or
      // null value leaves callId empty, so a later Call-ID header can still fill it.
      print_to_buffer(callId, sizeof callId, "%s", items[i].value != nullptr ? items[i].value : "");
      sipLog(log_level_debug, "Found Call-ID %s", callId);
    }
  }

  const SipPduDelivery& delivery = sip_pdu_delivery_table();
  void* context = sip_pdu_delivery_context();
  // Holds pointers to the caller's message and transport, not copies, so a receiver may use them
  // only during the delivery call unless it copies what they point to.
  SipRoutedMessage routed;
  routed.message = &message;
  routed.isResponse = isResponse;
  routed.transport = &transport;
  routed.tcpHandle = tcpHandle;
  routed.from = from;

  // A decoded handle settles the matter: if it proves stale or wrong, the message is dropped
  // without trying the Call-ID search or sending an answer.
  if (haveHandle) {
    uint32_t index = sip_handle_index(handle);
    switch (handle & sip_handle_kind_mask) {
      case sip_connection_kind: {
        sipLog(log_level_debug, "Connection index %u", index);
        Connection* connection = connectionAt(index);
        // The index comes from the peer's tag, so the result has to be checked before it is used.
        if (connection == nullptr) {
          sipLog(log_level_warning, "Invalid local tag %s", localTag);
          return;
        }
        // A slot can be taken by a later call. Comparing the whole handle, not just the index,
        // keeps a late message for the old call away from the new one.
        if (!connection->isActive() || connection->handle() != handle) {
          sipLog(log_level_trace, "Stale handle in PDU");
          return;
        }
        // The random first half must match too: a guessed handle is not enough.
        if (std::strcmp(connection->localTag(), localTag) != 0) return;
        delivery.toConnection(context, *connection, routed);
        return;
      }
      case sip_registration_kind: {
        sipLog(log_level_debug, "Registration index %u", index);
        Registration* registration = registrationAt(index);
        if (registration == nullptr) {
          sipLog(log_level_warning, "Invalid local tag %s", localTag);
          return;
        }
        // Registration slots are checked in the same way, before the tag is compared.
        if (!registration->isActive() || registration->handle() != handle) {
          sipLog(log_level_trace, "Stale handle in PDU");
          return;
        }
        // As for calls: the random half must match, not the handle alone.
        if (std::strcmp(registration->localTag(), localTag) != 0) return;
        delivery.toRegistration(context, *registration, routed);
        return;
      }
      default:
        return;  // not a handle of this stack's objects
    }
  }

  const char* method = items[0].name;
  // The comparison is case-sensitive, as SIP methods are. For a response item 0 holds the protocol
  // version, hence the isResponse test.
  bool isInvite = !isResponse && std::strcmp(method, "INVITE") == 0;
  // Without this test an empty Call-ID would equal the empty default of an object that has no
  // dialog yet.
  if (callId[0] != '\0') {
    // With a remote tag in the message, both texts must agree; without one, the Call-ID alone
    // decides.
    auto matches = [&](const char* ownCallId, const char* ownRemoteTag) {
      return std::strcmp(ownCallId, callId) == 0 &&
             (remoteTag[0] == '\0' || std::strcmp(ownRemoteTag, remoteTag) == 0);
    };
    for (uint32_t i = 0; i < numConnections; ++i) {
      Connection& connection = connections[i];
      if (!connection.isActive()) continue;
      // Start as empty strings, so the comparison has valid text even if the delivery call sets
      // neither.
      const char* ownCallId = "";
      const char* ownRemoteTag = "";
      delivery.connectionDialog(context, connection, &ownCallId, &ownRemoteTag);
      if (!matches(ownCallId, ownRemoteTag)) continue;
      sipLog(log_level_trace, "%s", isInvite ? "Duplicate INVITE message" : "Got CANCEL message");
      delivery.toConnection(context, connection, routed);
      return;
    }
    // Registrations are searched only after no active connection has matched, and the first match
    // ends the routing.
    for (uint32_t i = 0; i < numRegistrations; ++i) {
      Registration& registration = registrations[i];
      if (!registration.isActive()) continue;
      const char* ownCallId = "";
      const char* ownRemoteTag = "";
      delivery.registrationDialog(context, registration, &ownCallId, &ownRemoteTag);
      if (!matches(ownCallId, ownRemoteTag)) continue;
      sipLog(log_level_trace, "%s", isInvite ? "Duplicate INVITE message" : "Got CANCEL message");
      delivery.toRegistration(context, registration, routed);
      return;
    }
  }

  // A response is never answered, so one that matches nothing can only be logged and dropped.
  if (isResponse) {
    sipLog(log_level_warning, "Cannot determine destination transaction for incoming message");
    return;
  }
  if (isInvite) {
    sipLog(log_level_info, "Incoming call");
    // The local port the request arrived on: each message carries its own.
    uint32_t localPort = transport.isUdp() && from.localPort == 0 ? udpPort : from.localPort;
    // The new call counts as a user of its TCP connection from here on.
    SipTcpReceiver* receiver = tcpHandle != 0 ? sip_tcp_rx_acquire(tcpHandle) : nullptr;
    ConnectionHandle connectionHandle =
        allocateConnection(transport, receiver, localPort, 0, false, false);
    Connection* connection =
        connectionHandle != sip_no_connection ? connectionAt(sip_handle_index(connectionHandle))
                                              : nullptr;
    if (connection == nullptr) {
      // Gives back the use taken by sip_tcp_rx_acquire above. No connection was allocated to hold
      // it, and the TCP connection would otherwise stay counted as used.
      if (receiver != nullptr) decTCPThreadUsage(tcpHandle);
      sipLog(log_level_warning, "Rejecting incoming call - no connections available");
      sendStatelessResponse(message, transport, tcpHandle, from, callId, true);
      return;
    }
    // The connection is already allocated here, so the delivery receives a live object along with
    // the message.
    delivery.newInvite(context, *connection, routed);
    return;
  }
  sipLog(log_level_trace, "Received out-of-call request");
  // SIP defines no response to an ACK, so a stray one is dropped; other out-of-call requests get a
  // stateless answer.
  if (std::strcmp(method, "ACK") != 0)
    sendStatelessResponse(message, transport, tcpHandle, from, callId, false);
}
