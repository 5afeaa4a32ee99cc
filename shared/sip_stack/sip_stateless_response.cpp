// Stateless responses (SIP main thread): the answer to a request that belongs
// to no connection or registration, or that could not be assembled whole. It
// goes back where the request came from: over UDP to the source address (no
// name lookup), at the source port when the Via asks for it with "rport"
// (RFC 3581) and else at the Via's sent-by port (RFC 3261 18.2.2); over TCP on
// the request's own connection.
#include <cstring>
#include <memory>
#include <strings.h>

#include "platform/random.h"
#include "platform/socket.h"
#include "shared/include/sip_stack.h"
#include "platform/md5.h"
#include "shared/net/network_support.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/net/udp_port_manager.h"
#include "shared/sip_stack/sip_intake_internal.h"
#include "shared/sip_stack/sip_request.h"
#include "shared/sip_stack/sip_response_headers.h"
#include "shared/sip_stack/sip_response.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_tcp_rx.h"
#include "shared/sip_stack/sip_transport.h"
#include "shared/sip_stack/sip_utils.h"

namespace {

constexpr size_t kResponseBytes = 8192;
constexpr char kAllowedMethods[] = "INVITE,ACK,CANCEL,OPTIONS,UPDATE,INFO,NOTIFY,BYE,REFER";

// The answer by method; any method not listed is not implemented.
struct MethodAnswer {
  SipMethod method;
  uint32_t reason;
};
constexpr MethodAnswer kMethodAnswers[] = {
    {SIP_METHOD_INVITE, SIP_REASON_SERVER_ERROR},
    {SIP_METHOD_OPTIONS, SIP_REASON_OK},
    {SIP_METHOD_NOTIFY, SIP_REASON_OK},
    {SIP_METHOD_INFO, SIP_REASON_NO_SUCH_TRANSACTION},
    {SIP_METHOD_BYE, SIP_REASON_NO_SUCH_TRANSACTION},
    {SIP_METHOD_CANCEL, SIP_REASON_NO_SUCH_TRANSACTION},
    {SIP_METHOD_REFER, SIP_REASON_NO_SUCH_TRANSACTION},
    {SIP_METHOD_UPDATE, SIP_REASON_NO_SUCH_TRANSACTION},
    {SIP_METHOD_SUBSCRIBE, SIP_REASON_METHOD_NOT_IMPLEMENTED},
    {SIP_METHOD_SERVICE, SIP_REASON_METHOD_NOT_IMPLEMENTED},
};

uint32_t reasonOf(SipMethod method, bool rejecting) {
  if (rejecting) return SIP_REASON_BUSY_HERE;
  for (const MethodAnswer& answer : kMethodAnswers)
    if (answer.method == method) return answer.reason;
  return SIP_REASON_METHOD_NOT_IMPLEMENTED;
}

// The headers a response copies from its request, in the request's order,
// under their full names (a compact name is written out).
struct CopiedHeader {
  const char* name;
  const char* compact;  // null: none
};
constexpr CopiedHeader kCopiedHeaders[] = {
    {"Via", "v"},     {"From", "f"}, {"To", "t"}, {"Call-ID", "i"},
    {"CSeq", nullptr}, {"Record-Route", nullptr},
};

const CopiedHeader* copiedHeader(const char* name) {
  if (name == nullptr) return nullptr;
  for (const CopiedHeader& header : kCopiedHeaders)
    if (strcasecmp(name, header.name) == 0 ||
        (header.compact != nullptr && strcasecmp(name, header.compact) == 0))
      return &header;
  return nullptr;
}

const char* firstValue(const Rfc822State& message, const char* name) {
  for (uint32_t i = 1; i < message.itemCount(); ++i) {
    const CopiedHeader* header = copiedHeader(message.headerItems()[i].name);
    if (header != nullptr && std::strcmp(header->name, name) == 0)
      return message.headerItems()[i].value;
  }
  return nullptr;
}

// The first Via value asks for the response at the source port (RFC 3581).
bool hasRport(const char* via) {
  const char* end = via + std::strcspn(via, ",");
  for (const char* parameter = std::strchr(via, ';'); parameter != nullptr && parameter < end;
       parameter = std::strchr(parameter + 1, ';')) {
    const char* name = parameter + 1;
    while (*name == ' ' || *name == '\t') ++name;
    if (strncasecmp(name, "rport", 5) == 0 &&
        (name[5] == '\0' || name[5] == '=' || name[5] == ';' || name[5] == ',' ||
         name[5] == ' ' || name[5] == '\t'))
      return true;
  }
  return false;
}

void writeToTag(char* tag, size_t size, const char* callId) {
  if (callId != nullptr && callId[0] != '\0') {
    uint8_t digest[md5_digest_bytes];
    md5OfText(digest, callId);
    print_to_buffer(tag, size, "%02X%02X%02X%02X%02X%02X", uint32_t{digest[0]},
                    uint32_t{digest[1]}, uint32_t{digest[2]}, uint32_t{digest[3]},
                    uint32_t{digest[4]}, uint32_t{digest[5]});
    return;
  }
  print_to_buffer(tag, size, "%04X%08X", 0u, platform_random_u32());
}

}  // namespace

void SipStack::sendStatelessResponse(const Rfc822State& message, const SipTransport& transport,
                                     uint32_t tcpHandle, const SipReceivedAddresses& from,
                                     const char* callId, bool rejecting) {
  if (message.itemCount() == 0 || message.headerItems()[0].name == nullptr) return;
  // Large for a stack frame; the main thread answers one request at a time.
  auto request = std::make_unique<SipRequest>();
  parseRequest(request.get(), message.headerItems(), message.itemCount(), message.body(),
               message.bodyReceived(), transport, nullptr, RequestContactSource::message, nullptr);
  if (request->method == SIP_METHOD_ACK) return;
  const char* via = firstValue(message, "Via");
  if (via == nullptr || request->reason == SIP_REASON_INVALID_VIA) {
    // Nothing says how an answer would be matched to its request.
    sipLog(log_level_warning, "No usable Via in the request: no response");
    return;
  }

  char phrase[sip_response_phrase_bytes];
  uint32_t code =
      sip_response_reason(reasonOf(request->method, rejecting), phrase, sizeof phrase);

  // Where the answer goes: never a name to look up.
  uint32_t destinationAddress = from.remoteAddress;
  uint16_t destinationPort = from.remotePort;
  if (transport.isUdp() && !hasRport(via))
    destinationPort = static_cast<uint16_t>(request->via.port);

  // Where this side takes the next request.
  // The address the request reached, when the intake knows it (no lookup of
  // this host's name on the main thread).
  uint32_t localAddress = from.localAddress != 0 ? from.localAddress : network_local_address();
  uint32_t localPort = from.localPort;
  if (transport.isUdp() && udpPortManager != nullptr) {
    uint32_t interface = 0;
    uint32_t managerAddress = 0;
    uint16_t managerPort = 0;
    if (udp_port_manager_get_port(udpPortManager, 0, 0, &interface, &managerAddress,
                                  &managerPort) &&
        managerPort != 0)
      localPort = managerPort;
  }
  if (localPort == 0) localPort = defaultSipPort(transport);

  char toTag[16];
  writeToTag(toTag, sizeof toTag, callId);

  char storage[kResponseBytes];
  TextBuffer text = text_buffer_over(storage);
  char protocol[16];
  writeSipVersion(protocol, sizeof protocol, transport);
  text_buffer_printf(&text, "%s %03u %s\r\n", protocol, code, phrase);
  for (uint32_t i = 1; i < message.itemCount(); ++i) {
    const HeaderText& item = message.headerItems()[i];
    const CopiedHeader* header = copiedHeader(item.name);
    if (header == nullptr) continue;
    if (std::strcmp(header->name, "To") == 0) {
      text_buffer_printf(&text, "To: %s", item.value);
      if (strcasestr(item.value, ";tag=") == nullptr) text_buffer_printf(&text, ";tag=%s", toTag);
      text_buffer_printf(&text, "\r\n");
      continue;
    }
    text_buffer_printf(&text, "%s: %s\r\n", header->name, item.value);
  }
  bool isOptions = request->method == SIP_METHOD_OPTIONS;
  text_buffer_printf(&text, "Contact: <%s:%I:%u>%s\r\n", transport.secure ? "sips" : "sip",
                     localAddress, localPort, isOptions && isFocus != 0 ? ";isfocus" : "");
  if (isOptions) {
    text_buffer_printf(&text, "Allow: %s\r\n", kAllowedMethods);
    writeAcceptHeader(&text);
  }
  text_buffer_printf(&text, "Content-Length: 0\r\n\r\n");
  // A cut response would be a malformed one: nothing goes out then.
  if (text_buffer_room(&text) == 0) {
    sipLog(log_level_error, "Stateless response too long - not sent");
    return;
  }

  char status[sip_response_phrase_bytes + 8];
  print_to_buffer(status, sizeof status, "%u %s", code, phrase);
  uint32_t length = static_cast<uint32_t>(text.length);
  if (transport.isUdp()) {
    sipLog(log_level_trace, "Sending SIP %s", status);
    bool sent = false;
    if (udpPortManager != nullptr) {
      sent = udp_port_manager_send(udpPortManager, 0, storage, length, destinationAddress,
                                   destinationPort);
    } else if (udpIntake != nullptr) {
      int socket = udpIntake->loopSocket.load(std::memory_order_acquire);
      sent = socket != -1 && network_send_to(socket, storage, length, destinationAddress,
                                             destinationPort) == static_cast<long>(length);
    }
    if (!sent) {
      sipLog(log_level_error, "Failed to send SIP message: %s", status);
      return;
    }
  } else if (!sip_tcp_rx_send(tcpHandle, storage, length, status)) {
    // The helper logged it and shut the connection that could not take it.
    return;
  }
  sipLog(log_level_trace, "Sent %s", status);
  logSentMessage(storage, length, status, localAddress, static_cast<uint16_t>(localPort),
                 destinationAddress, destinationPort);
}
