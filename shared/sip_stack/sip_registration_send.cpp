// The registration's requests: REGISTER (with and without an expiry of 0),
// SUBSCRIBE and SERVICE written with the registration's exact header set, and
// their transmission on the registration's own routes.
#include <cstring>

#include "shared/net/network_support.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/net/udp_port_manager.h"
#include "shared/sip_stack/sip_registration.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_tcp_rx.h"

namespace {

constexpr uint32_t kMaxForwards = 70;
// Seconds, written as the Expires of a presence-mode REGISTER. A plain REGISTER carries no Expires
// line, and TRANSACTION_UNREGISTER writes 0 in its place.
constexpr uint32_t kPresenceExpires = 300;

}  // namespace

// Static entry for the transaction layer: `user` is the stack, and the registration is looked up
// again by handle on each call instead of being held by pointer. The unnamed parameters have no
// use for a registration.
bool Registration::sendClientRequest(void* user, uint32_t type, uint32_t handle, uint8_t,
                                     int32_t cseq, const char* branch, uint32_t transitId,
                                     bool withCredentials, const InfoPayload&) {
  auto* owner = static_cast<SipStack*>(user);
  Registration* registration =
      owner != nullptr ? owner->registrationAt(sip_handle_index(handle)) : nullptr;
  // The index only picks a slot. Comparing the whole handle afterwards rejects a request meant for
  // a registration that held the same slot earlier.
  if (registration == nullptr || !registration->isActive() || registration->handle() != handle)
    return false;
  return registration->sendRequest(type, cseq, branch, withCredentials, transitId);
}

// Fixed at its first use from the first route that knows its far end.
uint32_t Registration::localAddress() {
  // A negative number means not yet chosen. Once it is set, later calls skip the search, so the
  // Via, the Contact and the authentication input keep naming the same interface even if routes
  // change. The address itself is read afresh on each call.
  if (interfaceNumber < 0) {
    // The order is the preference. If the proxy's route has address 0 and the spare's is ready
    // with an address, the spare's far end picks the interface and the contact and registrar
    // transits are not looked at.
    for (uint32_t id : {proxyTransit, spareTransit, contactTransit, registrarTransit}) {
      const Transit* transit = findTransit(id);
      if (transit == nullptr || transit->route == nullptr || transit->route->address == 0 ||
          transit->route->state != ROUTE_READY)
        continue;
      interfaceNumber =
          static_cast<int32_t>(network_transmission_interface(transit->route->address));
      break;
    }
    if (interfaceNumber < 0) {
      sipLog(log_level_warning,
             "Unable to determine transmission interface for registration - assuming Port A");
      // Interface 0 stands in when no route qualified or the lookup gave a negative number. It is
      // stored like a real choice, so the search is not repeated on later calls.
      interfaceNumber = 0;
    }
  }
  uint32_t address = network_interface_address(static_cast<uint32_t>(interfaceNumber));
  // An interface without an address falls back to the host's general local address. A result of 0
  // means no address at all, which sendRequest and sendResponse treat as a reason not to send.
  if (address == 0) address = network_local_address();
  if (address == 0) sipLog(log_level_warning, "Cannot generate local IP address");
  return address;
}

// The port the far end is told to use, chosen by the route's transport. A result of 0 means there
// is none, and the callers that build a message then give up before writing it.
uint32_t Registration::localPort(const Route& route) {
  if (route.transport.isUdp()) {
    uint32_t port = 0;
    if (UdpPortManager* manager = stack->udpManager()) {
      uint32_t interface = 0;
      uint32_t address = 0;
      uint16_t managerPort = 0;
      // The port manager's port takes precedence over the stack's configured SIP port. A failed
      // lookup or a port of 0 falls through to the latter.
      if (udp_port_manager_get_port(manager, 0, 0, &interface, &address, &managerPort))
        port = managerPort;
    }
    if (port == 0) port = stack->sipUdpPort();
    if (port == 0) sipLog(log_level_warning, "SIP UDP port disabled: not sending");
    return port;
  }
  if (!route.transport.isTcp()) return 80;  // tunnelled
  if (route.tcpReceiver != nullptr) {
    uint32_t address = 0;
    uint16_t port = 0;
    // On an open connection the socket's own local port is used, so the message names the port it
    // really leaves from. Without a socket, or when its name can't be read, the listening port for
    // the same security level is given below.
    int socket = stack->tcpSocketOf(sip_tcp_rx_handle(route.tcpReceiver));
    if (socket != -1 && network_get_sock_name(socket, &address, &port) != 0 && port != 0)
      return port;
  }
  uint32_t port = stack->listeningTcpPort(route.transport.secure);
  if (port == 0)
    sipLog(log_level_warning, "%s - Cannot create TCP port: not sending",
           route.transport.secure ? "SIPS" : "SIP");
  return port;
}

// Builds the complete message in a local buffer and hands it to transmit. The body is made first,
// then the head, then the authorization headers, which need both. Each false return means nothing
// was sent; the route and address failures also put the registration into its failed state through
// fail.
bool Registration::sendRequest(uint32_t type, int32_t cseq, const char* branch,
                               bool withCredentials, uint32_t transitId) {
  // Taken before any work, so that stillCurrent can tell just before sending whether this object
  // is still the same registration.
  const RegistrationHandle self = handle();
  const char* method = sip_method_name(type);
  const Transit* transit = findTransit(transitId);
  if (transit == nullptr || transit->route == nullptr) {
    sipLog(log_level_error, "Unable to send %s request, no transit found", method);
    return false;
  }
  const Route& route = *transit->route;
  // UDP and tunnel routes need no open connection at this point, while the remaining transports
  // must already have a live one.
  const bool usable =
      route.transport.isUdp() || route.transport.isTunnel() || hasLiveConnection(route);
  if (!usable) {
    // Connections are opened before a transaction starts; one lost since
    // (a retransmission) is not opened again here.
    sipLog(log_level_error, "Unable to send %s request, no route available", method);
    fail(REGISTRATION_NO_ROUTE, 0);
    return false;
  }
  const uint32_t address = localAddress();
  // The port is not looked up without an address, so a missing address does not also log a port
  // warning.
  const uint32_t port = address != 0 ? localPort(route) : 0;
  if (address == 0 || port == 0) {
    sipLog(log_level_error, "Unable to send %s request, unable to generate local address", method);
    fail(REGISTRATION_NO_ROUTE, 0);
    return false;
  }
  // Both authentication states learn the address before either may write a header further down.
  wwwAuthentication.setLocalAddress(address);
  proxyAuthentication.setLocalAddress(address);
  sipLog(log_level_trace, "Attempting to register with %I", route.address);
  sipLog(log_level_trace, "Sending %s", method);

  // The body first: its length goes into the head.
  TextBuffer soap = text_buffer_over(body);
  // Only SERVICE has a body. For the other types `soap` stays empty, which gives a Content-Length
  // of 0 and appends nothing after the head.
  if (type == TRANSACTION_SERVICE) {
    sipLog(log_level_debug, "Building SOAP/xml");
    // The current presence step picks which of the two SOAP documents is written. A body that does
    // not fit stops the request without calling fail.
    const bool built = presenceStep == REGISTRATION_PRESENCE_ACCESS_RIGHTS
                           ? registrationAccessRightsBody(&soap, deltaNum)
                           : registrationPresenceBody(&soap, registeredIdentity, presence);
    if (!built) {
      sipLog(log_level_error, "Unable to send %s request, body does not fit", method);
      return false;
    }
  }

  char protocol[16];
  writeSipVersion(protocol, sizeof protocol, route.transport);
  const char* scheme = schemeName(route.transport, SipTextCase::lower);
  // The Request-URI, which a Digest answer must name as it is.
  const char* requestTarget =
      presenceMode && userAddress.text[0] != '\0' ? userAddress.text : route.host;
  // The address of record: the identity when it names its domain, else the
  // identity at the user address (or the registrar) and its port.
  char recordText[sip_uri_text_bytes + 16];
  TextBuffer record = text_buffer_over(recordText);
  // With scheme sip, the identity "200@pbx" gives "sip:200@pbx". The identity "200" with user
  // address host "pbx" and port 5060 gives "sip:200@pbx:5060". An empty identity leaves out the
  // user and its "@". Host and port are taken from the same source, so they can't be mixed.
  if (std::strchr(registeredIdentity, '@') != nullptr) {
    text_buffer_printf(&record, "%s:%s", scheme, registeredIdentity);
  } else {
    text_buffer_printf(&record, "%s:", scheme);
    if (registeredIdentity[0] != '\0') text_buffer_printf(&record, "%s@", registeredIdentity);
    text_buffer_printf(&record, "%s:%u",
                       userAddress.host[0] != '\0' ? userAddress.host : route.host,
                       userAddress.host[0] != '\0' ? userAddress.port : route.port);
  }
  char storage[registration_message_bytes];
  TextBuffer head = text_buffer_over(storage);
  // In presence mode the request line is written with "sip:" even on a secure route, while From,
  // To and Contact follow the route's scheme.
  if (presenceMode)
    text_buffer_printf(&head, "%s sip:%s %s\r\n", method, requestTarget, protocol);
  else
    text_buffer_printf(&head, "%s %s:%s %s\r\n", method, scheme, requestTarget, protocol);
  // The branch comes from the caller because it ties the response to the transaction. Address and
  // port are the same pair that the Contact names.
  text_buffer_printf(&head, "Via: %s/%s %I:%u;branch=%s\r\n", protocol,
                     transportName(route.transport, SipTextCase::upper), address, port, branch);
  text_buffer_printf(&head, "Contact: <%s:", scheme);
  writeContactAddress(&head, address, port);
  text_buffer_printf(&head, ";transport=%s>%s\r\n",
                     transportName(route.transport, SipTextCase::lower),
                     presenceMode ? ";proxy=replace" : "");
  text_buffer_printf(&head, "Call-ID: %s\r\n", callId);
  text_buffer_printf(&head, "CSeq: %d %s\r\n", cseq, method);
  // From and To are both built from `recordText`, since a registration speaks about its own
  // address of record. Presence mode adds the endpoint's epid to the From line.
  if (presenceMode)
    text_buffer_printf(&head, "From: <%s>;epid=%s;tag=%s\r\n", recordText, endpointId,
                       localTagText);
  else
    text_buffer_printf(&head, "From: <%s>;tag=%s\r\n", recordText, localTagText);
  text_buffer_printf(&head, "To: <%s>\r\n", recordText);
  if (!presenceMode && deviceName[0] != '\0')
    text_buffer_printf(&head, "User-Agent: %s\r\n", deviceName);
  text_buffer_printf(&head, "Max-Forwards: %u\r\n", kMaxForwards);
  // A plain REGISTER is finished here with no Expires or Event. Inside the else branch,
  // TRANSACTION_REGISTER therefore implies presence mode, and the tests there rely on that.
  if (type == TRANSACTION_REGISTER && !presenceMode) {
    text_buffer_printf(&head, "Content-Length: 0\r\n");
  } else {
    if (type == TRANSACTION_REGISTER)
      text_buffer_printf(&head, "Expires: %d\r\n", kPresenceExpires);
    // An expiry of 0 asks the registrar to remove the binding.
    if (type == TRANSACTION_UNREGISTER) text_buffer_printf(&head, "Expires: %d\r\n", 0);
    if (type == TRANSACTION_SERVICE)
      text_buffer_printf(&head, "Content-type: application/SOAP+xml\r\n");
    text_buffer_printf(&head, "Content-Length: %u\r\n", static_cast<uint32_t>(soap.length));
    if (type == TRANSACTION_SUBSCRIBE) {
      text_buffer_printf(&head, "Accept: application/vnd-microsoft-roaming-acls+xml\r\n");
      text_buffer_printf(&head, "Event: vnd-microsoft-roaming-ACL\r\n");
    }
    if (type == TRANSACTION_REGISTER) {
      text_buffer_printf(&head, "Event: registration\r\n");
      text_buffer_printf(&head, "Allow-Events: presence\r\n");
    }
  }
  if (withCredentials) {
    // The digest names the Request-URI exactly as the request line has it.
    Transit digestTarget = *transit;
    copy_string_bounded(digestTarget.uriText, sizeof digestTarget.uriText, requestTarget);
    for (AuthState* auth : {&wwwAuthentication, &proxyAuthentication}) {
      // The server's and the proxy's challenges are separate, so a request may carry an
      // authorization header for one, both or neither.
      if (!auth->canAuthenticate(true, false)) continue;
      // The state is told of the CSeq number before its header is written for that same number.
      auth->noteRequest(static_cast<uint32_t>(cseq));
      AuthRequest request;
      request.method = method;
      request.callId = callId;
      request.cseq = static_cast<uint32_t>(cseq);
      request.fromUri = recordText;
      request.localTag = localTagText;
      request.remoteTag = remoteTag;
      request.transit = &digestTarget;
      // The view covers exactly the bytes appended after the head below, so what is authenticated
      // and what is sent agree.
      request.body = std::string_view(body, soap.length);
      // A failed header is logged and the request still goes out without it.
      if (!auth->writeHeader(&head, request))
        sipLog(log_level_warning, "Unable to write the %s authorization header", method);
    }
  }
  // The empty line ends the head, so every header, the authorization ones included, has to be
  // written before it.
  text_buffer_printf(&head, "\r\n");
  if (soap.length > 0) text_buffer_append(&head, body, soap.length);
  // A full buffer is taken as a message that was cut, even if it might have fitted exactly.
  // Checking once here covers all the writes above.
  if (text_buffer_room(&head) == 0) {
    sipLog(log_level_error, "Unable to send %s request, message too long", method);
    return false;
  }
  // If the handle no longer names this registration, the message is dropped before transmit uses
  // the object again.
  if (!stillCurrent(self)) return false;
  return transmit(storage, static_cast<uint32_t>(head.length), method, transitId);
}

// The contact's user is the identity's user part.
void Registration::writeContactAddress(TextBuffer* buffer, uint32_t address, uint32_t port) const {
  // Works on a copy because the "@" is overwritten to cut off the domain. The identity "200@pbx"
  // writes "200@" and then address and port; an empty identity writes the address and port alone.
  char contactUser[identity_bytes] = {};
  copy_string_bounded(contactUser, sizeof contactUser, registeredIdentity);
  if (char* at = std::strchr(contactUser, '@')) *at = '\0';
  if (contactUser[0] != '\0') text_buffer_printf(buffer, "%s@", contactUser);
  text_buffer_printf(buffer, "%I:%u", address, port);
}

// --- Responses to the registrar's requests ---

bool Registration::sendServerResponse(void* user, uint32_t statusCode, const char* reasonPhrase,
                                      bool, bool, uint32_t handle, uint32_t, const char*,
                                      uint32_t transitId, const ResponseHeaders& headers) {
  auto* owner = static_cast<SipStack*>(user);
  Registration* registration =
      owner != nullptr ? owner->registrationAt(sip_handle_index(handle)) : nullptr;
  // The same lookup and handle check as for requests: a response for a registration that has since
  // left its slot is refused.
  if (registration == nullptr || !registration->isActive() || registration->handle() != handle)
    return false;
  return registration->sendResponse(statusCode, reasonPhrase, transitId, headers);
}

// Writes the response head, adds the headers that depend on mode and status, and sends it. The
// local tag is the one the registration's requests carry in From.
bool Registration::sendResponse(uint32_t statusCode, const char* reasonPhrase, uint32_t transitId,
                                const ResponseHeaders& headers) {
  const RegistrationHandle self = handle();
  sipLog(log_level_trace, "Sending response %03u %s", statusCode, reasonPhrase);
  const Transit* transit = findTransit(transitId);
  if (transit == nullptr || transit->route == nullptr) {
    sipLog(log_level_error, "Unable to send response, no transit found");
    return false;
  }
  const Route& route = *transit->route;
  char protocol[16];
  writeSipVersion(protocol, sizeof protocol, route.transport);
  char storage[registration_message_bytes];
  TextBuffer head = text_buffer_over(storage);
  writeResponseHead(&head, protocol, statusCode, reasonPhrase, headers, localTagText);
  // A Contact is written when the headers ask for it and the status is from 101 to 399. A 100 or a
  // 404 therefore needs no local address and can go out without one.
  if (headers.hasContact != 0 && statusCode >= 101 && statusCode <= 399) {
    const uint32_t address = localAddress();
    const uint32_t port = address != 0 ? localPort(route) : 0;
    if (address == 0 || port == 0) {
      // A missing address only stops this response. Unlike in sendRequest, the registration is not
      // failed for it.
      sipLog(log_level_error, "Unable to generate local contact address data");
      return false;
    }
    const char* scheme = schemeName(route.transport, SipTextCase::lower);
    const char* transportText = transportName(route.transport, SipTextCase::lower);
    text_buffer_printf(&head, "Contact: <%s:", scheme);
    writeContactAddress(&head, address, port);
    if (presenceMode)
      text_buffer_printf(&head, ";maddr=%I;transport=%s>;proxy=replace\r\n", address,
                         transportText);
    else
      text_buffer_printf(&head, ">\r\n");
  }
  if (!presenceMode && headers.hasUserAgent != 0 && deviceName[0] != '\0')
    text_buffer_printf(&head, "User-Agent: %s\r\n", deviceName);
  // A 100 repeats the request's Timestamp, which lets the far end measure the round trip.
  if (statusCode == 100 && headers.timestamp[0] != '\0')
    text_buffer_printf(&head, "Timestamp: %s\r\n", headers.timestamp);
  if (presenceMode && headers.transactionType != TRANSACTION_NONE) {
    // An established NTLM session signs its responses too; Digest has
    // nothing to say in a response.
    for (AuthState* auth : {&wwwAuthentication, &proxyAuthentication}) {
      if (auth->scheme() != AUTH_SCHEME_NTLM || !auth->canAuthenticate(false, false)) continue;
      char recordText[sip_uri_text_bytes + 16];
      print_to_buffer(recordText, sizeof recordText, "sip:%s", registeredIdentity);
      AuthRequest signing;
      signing.method = sip_method_name(headers.transactionType);
      signing.callId = callId;
      signing.cseq = headers.cseqNumber;
      signing.fromUri = recordText;
      signing.localTag = localTagText;
      signing.remoteTag = remoteTag;
      signing.transit = transit;
      // The response code is set here and not in sendRequest, and the method is that of the
      // request being answered. `signing` carries no body, matching the Content-Length of 0 below.
      signing.responseCode = static_cast<int32_t>(statusCode);
      if (!auth->writeHeader(&head, signing))
        sipLog(log_level_warning, "Unable to write the %u response's authentication header",
               statusCode);
    }
  }
  text_buffer_printf(&head, "Content-Length: 0\r\n\r\n");
  if (text_buffer_room(&head) == 0) {
    sipLog(log_level_error, "Unable to send response, message too long");
    return false;
  }
  if (!stillCurrent(self)) return false;
  char name[sip_reason_phrase_bytes + 8];
  // Only a label for the logs, such as "200 OK"; it is not part of the message.
  print_to_buffer(name, sizeof name, "%u %s", statusCode, reasonPhrase);
  // On the request's connection while it is open (RFC 3261 18.2.2), as a
  // call answers; else on the Via's transit.
  if (sendOnArrivalConnection(stack, self, headers.arrivalConnection, storage,
                              static_cast<uint32_t>(head.length), name) == RouteSendResult::sent)
    return true;
  // Reached when the request's own connection could not take the response; transmit then looks up
  // the transit by its id.
  return transmit(storage, static_cast<uint32_t>(head.length), name, transitId);
}

// --- Transmission ---

void Registration::localEndsOf(void* owner, const Route& route, SipSentEnds* ends) {
  auto* registration = static_cast<Registration*>(owner);
  ends->localAddress = registration->localAddress();
  ends->localPort = registration->localPort(route);
}

bool Registration::transmit(const char* bytes, uint32_t length, const char* name,
                            uint32_t transitId) {
  // The transit is looked up here from its id, so callers pass no pointer that they found earlier.
  switch (transmitOnTransit(stack, handle(), findTransit(transitId), bytes, length, name,
                            &Registration::localEndsOf, this)) {
    case RouteSendResult::sent:
      return true;
    case RouteSendResult::not_ready:
      // A route that is not ready yields false and leaves the registration as it is. The two
      // outcomes below count as a lost route and fail it.
      return false;
    case RouteSendResult::not_sent:
    case RouteSendResult::connection_lost:
      break;
  }
  sipLog(log_level_error, "Failed to send SIP registration message: %s", name);
  fail(REGISTRATION_NO_ROUTE, 0);
  return false;
}
