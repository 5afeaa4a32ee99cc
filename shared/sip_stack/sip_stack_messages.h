// shared/sip_stack/sip_stack_messages.h: the messages of the stack's queues as
// the reading thread holds them. One read copies every field of a message out
// of the queue into a SipQueueMessage, so that the reader can end the read (and
// release the queue's lock) before it acts. What a message carries is owned by
// its record: capability-set references, a received message's assembly object
// and an opened socket go back (released, returned to the pool, closed) when
// the record is dropped, unless a handler took them.
// Threads: the reader of a queue (the SIP main thread, a worker).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "shared/capability_set/capability_set.h"
#include "shared/include/sip_stack.h"
#include "shared/bfcp/bfcp_support.h"
#include "shared/sip_stack/sdp_crypto_set.h"
#include "shared/sip_stack/sip_pdu_delivery.h"

class MessageIndicationQueue;

// Returns an assembly object to the stack's pool.
struct Rfc822StateRelease {
  void operator()(Rfc822State* state) const;
};
using Rfc822StateHolder = std::unique_ptr<Rfc822State, Rfc822StateRelease>;

// A socket handed over in a message; closed unless taken.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(int socket) : socket_(socket) {}
  OwnedSocket(OwnedSocket&& other) noexcept : socket_(other.take()) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept;
  ~OwnedSocket() { close(); }
  int take() {
    int socket = socket_;
    socket_ = -1;
    return socket;
  }
  int get() const { return socket_; }
  void close();

 private:
  int socket_ = -1;
};

constexpr uint32_t sip_text_bytes = 257;
constexpr uint32_t sip_password_bytes = 65;

struct NoFields {};
struct WordFields {  // close reason, REFER progress, token owner
  uint32_t value = 0;
};
struct ByteFields {  // fast update, H.239 request, grant and channel
  uint8_t value = 0;
};
struct DtmfFields {
  uint8_t digit = 0;
  uint32_t duration = 0;
};
struct FlowControlFields {
  uint8_t content = 0;
  uint8_t restrict = 0;
  uint32_t bitRate = 0;
};
struct ConnectFields {
  RegistrationHandle registration = sip_no_registration;
  char proxy[sip_text_bytes] = {};
  char userName[sip_text_bytes] = {};
  char password[sip_password_bytes] = {};
  char destination[sip_text_bytes] = {};
  char to[sip_text_bytes] = {};
  uint32_t maxTransmitBitRate = 0;
  uint32_t maxReceiveBitRate = 0;
  capability_set_ptr localCapabilities;
  uint8_t localCameraControl = 0;
  std::optional<sdp_crypto_set> keys;
  std::optional<bfcp_participant_info> participant;
  uint16_t mediaPorts[4] = {};  // audio, video, camera control, content
  uint32_t mediaAddress = 0;
};
struct LocalIdentityFields {
  char displayName[sip_text_bytes] = {};
  char localUri[sip_text_bytes] = {};
  char deviceName[sip_text_bytes] = {};
  char userName[sip_text_bytes] = {};
  char password[sip_password_bytes] = {};
  uint8_t tlsOption = 0;
  uint8_t focus = 0;
};
struct LocalCapabilitiesFields {
  capability_set_ptr localCapabilities;
  capability_set_ptr localAnswerCapabilities;
  uint8_t localCameraControl = 0;
  std::optional<sdp_crypto_set> keys;
  std::optional<bfcp_participant_info> participant;
  uint32_t maxTransmitBitRate = 0;
  uint32_t maxReceiveBitRate = 0;
  uint16_t mediaPorts[4] = {};
  uint32_t mediaAddress = 0;
  uint8_t sendUpdate = 0;
};
struct OptionsFields {
  capability_set_ptr localCapabilities;
  uint8_t localCameraControl = 0;
};
struct ReceivedPduFields {  // MSG_TUNNELED_PDU_RX, MSG_TCP_PDU_RX_NOOBJ
  uint32_t tcpHandle = 0;
  uint8_t flag = 0;  // is-response (tunnel) or TLS (TCP)
  Rfc822StateHolder state;
  // TCP: each message carries its own addresses, so that no intake thread
  // overwrites those of a message still waiting in the queue.
  SipReceivedAddresses from;
};
struct UdpPduFields {  // MSG_UDP_PDU_RX_NOOBJ: the datagram is in the receive buffer
  SipReceivedAddresses from;
};
struct TimerFields {  // MSG_TIMER and MSG_TCP_CLEANUP
  uint32_t sequence = 0;
  uint32_t argument = 0;
};
struct SocketAnswerFields {  // MSG_OPEN_CONN_TCP_SOCKET_RESP
  OwnedSocket socket;
  uint32_t routeValue = 0;
};
struct ResolveAnswerFields {  // MSG_RESOLVE_CONN_HOSTNAME_RESP
  uint32_t address = 0;
  uint32_t value = 0;
};
struct OpenSocketFields {  // MSG_OPEN_CONN_TCP_SOCKET (worker Q)
  uint32_t address = 0;
  uint16_t port = 0;
  uint8_t tls = 0;
  uint8_t option1 = 0;
  uint8_t option2 = 0;
  uint32_t routeValue = 0;
};
struct RegisterFields {
  char registrarHost[sip_text_bytes] = {};
  char registeredUri[sip_text_bytes] = {};
  char password[sip_password_bytes] = {};
  char userAddress[sip_text_bytes] = {};
  char secondUserAddress[sip_text_bytes] = {};
  char endpointId[sip_password_bytes] = {};
  char deviceName[sip_text_bytes] = {};
  uint8_t flag = 0;
};
struct LoggingFields {
  SipMessageLogFunction function = nullptr;
};

using SipMessageFields =
    std::variant<NoFields, WordFields, ByteFields, DtmfFields, FlowControlFields, ConnectFields,
                 LocalIdentityFields, LocalCapabilitiesFields, OptionsFields, ReceivedPduFields,
                 UdpPduFields,
                 TimerFields, SocketAnswerFields, ResolveAnswerFields, OpenSocketFields,
                 RegisterFields, LoggingFields>;

struct SipQueueMessage {
  uint32_t code = 0;
  uint32_t destination = 0;
  // False for a code no reader knows, or a message shorter than its fields:
  // its bytes were skipped.
  bool known = false;
  SipMessageFields fields;
};

// Inside a read (after beginRead, with no indication taken): reads code,
// destination, length and the fields the code has, then ends the read with
// consume. Logs the reader's "QUEUE_RX: ..." line.
void sipReadMessage(MessageIndicationQueue& queue, SipQueueMessage* message);
