// The operations of the application: each checks its arguments, copies them
// into one message and posts it on the main queue; and the intake of SIP
// messages that arrive through the tunnel.
#include <cstring>

#include "shared/include/sip_stack.h"
#include "shared/timer/msg_indication_queue.h"
#include "shared/net/network_support.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/sip_stack/sip_transport.h"

namespace {

using Queue = MessageIndicationQueue;

// Posts on `queue`; a post that fails is logged with `warning`.
template <typename... Fields>
bool postOn(Queue* queue, const char* warning, uint32_t code, uint32_t destination,
            std::type_identity_t<Fields>... fields) {
  // A null queue counts as a failed post, so a caller sees false and one warning in either case.
  // The field types come from the list written at the call, because std::type_identity_t blocks
  // deduction; an argument of another type is converted to the listed one before it is posted.
  if (queue != nullptr && queue->post<Fields...>(code, destination, fields...)) return true;
  sipLog(log_level_warning, "%s", warning);
  return false;
}

// The queue is looked up through sipStack() on each call. True means only that the message was
// queued; what its handling later yields does not come back this way.
template <typename... Fields>
bool postMain(uint32_t code, uint32_t destination, std::type_identity_t<Fields>... fields) {
  return postOn<Fields...>(sipStack().mainQueue(), "Failed to post message on msgQ", code,
                           destination, fields...);
}

// A text argument: null counts as empty.
const char* text(const char* value) { return value != nullptr ? value : ""; }

// The value may be null. The limit leaves out the terminating null and is itself still allowed.
struct TextLimit {
  const char* value;
  size_t limit;  // characters
  const char* warning;
};

// The first text over its limit is refused with its warning.
template <size_t Count>
bool textsFit(const TextLimit (&limits)[Count]) {
  // Entries are tested in array order and the search stops at the first failure, so one warning is
  // logged even if several texts are too long.
  for (const TextLimit& entry : limits) {
    // With a limit of 4, "abcd" passes and "abcde" is refused; a null text measures 0 and passes.
    if (std::strlen(text(entry.value)) <= entry.limit) continue;
    sipLog(log_level_warning, "%s", entry.warning);
    return false;
  }
  return true;
}

// A capability-set reference for a message, given back when the post failed.
class MarshalledSet {
 public:
  // A message carries plain fields, so the smart pointer is turned into a raw pointer that stands
  // for one reference. From here on that reference must either travel with a posted message or be
  // dropped.
  explicit MarshalledSet(const capability_set_ptr& set) : raw_(set.marshall()) {}
  capability_set* get() const { return raw_; }
  // Has to be called once after the post, with its result. There is no destructor to do it, so a
  // return between construction and this call would leak the reference.
  void dropUnlessPosted(bool posted) {
    if (posted) return;
    // The temporary takes the raw reference over and releases it when it goes out of scope. After
    // a successful post this must not happen, since the reference then belongs to the message.
    capability_set_ptr dropped;
    dropped.unmarshall(raw_);
  }

 private:
  capability_set* raw_;
};

// The length comes from the static type, so the record has to be a flat structure: a pointer
// inside it would be carried as a bare address. A null record gives length 0.
template <typename Record>
Queue::Bytes recordBytes(const Record* record) {
  return Queue::Bytes{record, record != nullptr ? static_cast<uint32_t>(sizeof(Record)) : 0u};
}

// Posted just ahead of the record's bytes, so that an absent record is marked explicitly and not
// only by its zero length.
uint8_t present(const void* record) { return record != nullptr ? 1 : 0; }

}  // namespace

// Unlike most operations here this one posts nothing: it allocates directly, because the caller
// needs the handle for its later calls.
ConnectionHandle SipStack::newConnection(uint32_t transportKind, uint32_t mode) {
  sipLog(log_level_trace, "New connection request");
  // The fallback must come before the kind is used, as both the transport and the local port are
  // derived from it. A TLS request without SSL support becomes TCP and gets local port 0.
  if (transportKind == SIP_TRANSPORT_TLS && network_ssl_supported() == 0)
    transportKind = SIP_TRANSPORT_TCP;
  SipTransport transport;
  transportFromKind(&transport, transportKind);
  // A stream connection's local port is its socket's, known once it is open;
  // no port of an earlier message applies to it.
  uint32_t localPort = transportKind == SIP_TRANSPORT_UDP ? udpPort : 0;
  return allocateConnection(transport, nullptr, localPort, mode, true, true);
}

// Allocates directly and returns the handle that connect and registerUser take. The TLS fallback
// is the same as in newConnection, but no local port is chosen.
RegistrationHandle SipStack::newRegistration(uint32_t transportKind, uint32_t presenceMode) {
  sipLog(log_level_trace, "New registration request");
  if (transportKind == SIP_TRANSPORT_TLS && network_ssl_supported() == 0)
    transportKind = SIP_TRANSPORT_TCP;
  SipTransport transport;
  transportFromKind(&transport, transportKind);
  return allocateRegistration(transport, presenceMode);
}

// Arguments are checked before the capability set is marshalled, so a refusal has no reference to
// give back. A null text is posted as an empty one, which leaves the handler unable to tell the
// two apart.
bool SipStack::connect(ConnectionHandle connection, RegistrationHandle registration,
                       const char* proxyUri, const char* userName, const char* password,
                       const char* destinationUri, const char* toUri,
                       uint32_t maxTransmitBitRate, uint32_t maxReceiveBitRate,
                       const capability_set_ptr& localCapabilities, uint8_t localCameraControl,
                       const sdp_crypto_set* keys, const bfcp_participant_info* participant,
                       uint16_t audioPort, uint16_t videoPort, uint16_t cameraControlPort,
                       uint16_t contentPort, uint32_t mediaAddress) {
  const TextLimit limits[] = {
      {proxyUri, sip_api_text_limit, "Proxy address too long"},
      {userName, sip_api_text_limit, "username too long"},
      {password, sip_api_password_limit, "password too long"},
      {destinationUri, sip_api_text_limit, "Dest URI too long"},
      {toUri, sip_api_text_limit, "To URI too long"},
  };
  // The texts are tested first, so an overlong one is logged even when the handle is invalid too.
  // An invalid handle alone is refused without a warning here.
  if (!textsFit(limits) || connection == sip_no_connection) return false;
  MarshalledSet set(localCapabilities);
  // The type list and the arguments must stay in step, position by position. Each optional record
  // takes two fields, its presence flag and its bytes, and the 16-bit ports are widened to 32
  // bits.
  bool posted = postMain<uint32_t, const char*, const char*, const char*, const char*,
                         const char*, uint32_t, uint32_t, capability_set*, uint8_t, uint8_t,
                         Queue::Bytes, uint8_t, Queue::Bytes, uint32_t, uint32_t, uint32_t,
                         uint32_t, uint32_t>(
      MSG_CONNECT, connection, registration, text(proxyUri), text(userName), text(password),
      text(destinationUri), text(toUri), maxTransmitBitRate, maxReceiveBitRate, set.get(),
      localCameraControl, present(keys), recordBytes(keys), present(participant),
      recordBytes(participant), audioPort, videoPort, cameraControlPort, contentPort,
      mediaAddress);
  // Runs on both outcomes; it acts only when the post failed.
  set.dropUnlessPosted(posted);
  return posted;
}

// Both flags are reduced to 0 or 1 before posting, so a tlsOption of 4 is sent as 1.
bool SipStack::setLocalIdentity(ConnectionHandle connection, const char* displayName,
                                const char* localUri, const char* deviceName,
                                const char* userName, const char* password, uint8_t tlsOption,
                                uint8_t focus) {
  const TextLimit limits[] = {
      {displayName, sip_api_text_limit, "local display name too long"},
      {localUri, sip_api_text_limit, "local URI too long"},
      {deviceName, sip_api_text_limit, "local device name too long"},
      {userName, sip_api_text_limit, "username too long"},
      {password, sip_api_password_limit, "password too long"},
  };
  if (!textsFit(limits)) return false;
  return postMain<const char*, const char*, const char*, const char*, const char*, uint8_t,
                  uint8_t>(MSG_LOCAL_IDENTITY, connection, text(displayName), text(localUri),
                           text(deviceName), text(userName), text(password),
                           uint8_t{tlsOption != 0}, uint8_t{focus != 0});
}

// The field order differs from connect: here the bit rates follow the records, there they precede
// the capability set. The two type lists cannot be swapped or shared as they stand.
bool SipStack::setLocalCapabilities(ConnectionHandle connection,
                                    const capability_set_ptr& localCapabilities,
                                    const capability_set_ptr& localAnswerCapabilities,
                                    uint8_t localCameraControl, const sdp_crypto_set* keys,
                                    const bfcp_participant_info* participant,
                                    uint32_t maxTransmitBitRate, uint32_t maxReceiveBitRate,
                                    uint16_t audioPort, uint16_t videoPort,
                                    uint16_t cameraControlPort, uint16_t contentPort,
                                    uint32_t mediaAddress, uint8_t sendUpdate) {
  // Each set is marshalled on its own, so passing the same set for both arguments takes two
  // references, and each needs its own drop.
  MarshalledSet local(localCapabilities);
  MarshalledSet answer(localAnswerCapabilities);
  bool posted =
      postMain<capability_set*, capability_set*, uint8_t, uint8_t, Queue::Bytes, uint8_t,
               Queue::Bytes, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
               uint32_t, uint8_t>(
          MSG_SET_LOCAL_CAPABILITIES, connection, local.get(), answer.get(), localCameraControl,
          present(keys), recordBytes(keys), present(participant), recordBytes(participant),
          maxTransmitBitRate, maxReceiveBitRate, audioPort, videoPort, cameraControlPort,
          contentPort, mediaAddress, uint8_t{sendUpdate != 0});
  // One message carries both references, so the single result settles both.
  local.dropUnlessPosted(posted);
  answer.dropUnlessPosted(posted);
  return posted;
}

bool SipStack::sendOptions(ConnectionHandle connection,
                           const capability_set_ptr& localCapabilities,
                           uint8_t localCameraControl) {
  MarshalledSet set(localCapabilities);
  bool posted =
      postMain<capability_set*, uint8_t>(MSG_OPTIONS, connection, set.get(), localCameraControl);
  // Without this a failed post would keep the set's reference for good.
  set.dropUnlessPosted(posted);
  return posted;
}

bool SipStack::closeConnection(ConnectionHandle connection, uint32_t reason) {
  return postMain<uint32_t>(MSG_CONNECTION_CLOSE, connection, reason);
}

// Goes through closeConnection with a fixed reason, so it too is queued and the connection is not
// yet closed on return.
bool SipStack::closeConnectionLocal(ConnectionHandle connection) {
  return closeConnection(connection, 2);
}

bool SipStack::ring(ConnectionHandle connection) { return postMain<>(MSG_RING, connection); }

bool SipStack::sendFastUpdateRequest(ConnectionHandle connection, uint8_t content) {
  return postMain<uint8_t>(MSG_FASTUPDATEREQUEST, connection, uint8_t{content != 0});
}

bool SipStack::sendReferProgress(ConnectionHandle connection, uint32_t statusIndex) {
  return postMain<uint32_t>(MSG_REFER_PROGRESS, connection, statusIndex);
}

// Both flags are passed on as given, not reduced to 0 or 1 as in sendFastUpdateRequest.
bool SipStack::sendFlowControl(ConnectionHandle connection, uint8_t content, uint8_t restrict,
                               uint32_t bitRate) {
  return postMain<uint8_t, uint8_t, uint32_t>(MSG_PROPRIETRYFLOWCONTROL, connection, content,
                                              restrict, bitRate);
}

bool SipStack::sendDtmf(ConnectionHandle connection, uint8_t digit, uint32_t duration) {
  return postMain<uint8_t, uint32_t>(MSG_DTMF, connection, digit, duration);
}

bool SipStack::requestH239Token(ConnectionHandle connection, uint8_t value) {
  return postMain<uint8_t>(MSG_REQUEST_H239_PRESENTATION_TOKEN, connection, value);
}

bool SipStack::releaseH239Token(ConnectionHandle connection) {
  return postMain<>(MSG_RELEASE_H239_PRESENTATION_TOKEN, connection);
}

bool SipStack::grantH239Token(ConnectionHandle connection, uint8_t granted) {
  return postMain<uint8_t>(MSG_GRANT_H239_PRESENTATION_TOKEN, connection, granted);
}

// The message field is 32 bits wide, so the 16-bit owner is widened without loss.
bool SipStack::indicateH239TokenOwner(ConnectionHandle connection, uint16_t owner) {
  return postMain<uint32_t>(MSG_INDICATE_H239_PRESENTATION_TOKEN_OWNER, connection,
                            uint32_t{owner});
}

bool SipStack::setH239LogicalChannel(ConnectionHandle connection, uint8_t active) {
  return postMain<uint8_t>(MSG_H239_LOGICAL_CHANNEL, connection, active);
}

// Both user addresses share one warning text, so the log does not show which was too long. The
// endpoint identifier is held to the password limit, not the general text limit.
bool SipStack::registerUser(RegistrationHandle registration, const char* registrarHost,
                            const char* registeredUri, const char* password,
                            const char* userAddress, const char* secondUserAddress,
                            const char* endpointId, const char* deviceName, uint8_t flag) {
  const TextLimit limits[] = {
      {registrarHost, sip_api_text_limit, "Registrar hostname too long"},
      {registeredUri, sip_api_text_limit, "Registered URI too long"},
      {password, sip_api_password_limit, "Password too long"},
      {userAddress, sip_api_text_limit, "User address too long"},
      {secondUserAddress, sip_api_text_limit, "User address too long"},
      {endpointId, sip_api_password_limit, "Registered EPID too long"},
      {deviceName, sip_api_text_limit, "Device name too long"},
  };
  if (!textsFit(limits) || registration == sip_no_registration) return false;
  return postMain<const char*, const char*, const char*, const char*, const char*, const char*,
                  const char*, uint8_t>(MSG_REGISTER, registration, text(registrarHost),
                                        text(registeredUri), text(password), text(userAddress),
                                        text(secondUserAddress), text(endpointId),
                                        text(deviceName), uint8_t{flag != 0});
}

bool SipStack::destroyRegistration(RegistrationHandle registration) {
  return postMain<>(MSG_REGISTRATION_DESTROY, registration);
}

// Concerns no single connection, hence the empty handle as destination.
bool SipStack::listen() { return postMain<>(MSG_LISTEN, sip_no_connection); }

// Posts on the member queue directly, bypassing postMain, so a failure is returned without a log
// entry.
bool SipStack::postBarrierForTest() {
  MessageIndicationQueue* queue = mainQ;
  return queue != nullptr && queue->post<>(MSG_STACK_BARRIER, sip_no_connection);
}

// Only the function pointer is queued, so the change takes effect when the message is handled, not
// on return. The function must stay callable from then on.
bool SipStack::setLogging(SipMessageLogFunction function) {
  return postMain<SipMessageLogFunction>(MSG_START_LOGGING, 0, function);
}

// The one operation here that uses the worker queue. The handle travels as the message's
// destination, not as a field.
bool SipStack::postOpenTcpSocket(uint32_t handle, uint32_t address, uint16_t port, uint8_t tls,
                                 uint8_t option1, uint8_t option2, uint32_t routeValue) {
  return postOn<uint32_t, uint32_t, uint8_t, uint8_t, uint8_t, uint32_t>(
      workerQ, "Failed to post message on workerQ", MSG_OPEN_CONN_TCP_SOCKET, handle, address,
      uint32_t{port}, tls, option1, option2, routeValue);
}

// --- Messages through the tunnel ---

namespace {

// What a message that cannot be posted is logged as, by its assembly state.
const char* refusalText(const Rfc822State& state) {
  // The default branch also covers a message that was completed but holds no items, since the
  // caller refuses that case too.
  switch (state.currentState()) {
    case Rfc822State::incomplete:
      return "Incomplete SIP tunneled message";
    case Rfc822State::internal_error:
      return "Internal error when processing SIP tunneled message";
    case Rfc822State::invalid:
      return "Invalid SIP tunneled message";
    default:
      return "Discarding unparsable SIP message";
  }
}

}  // namespace

// Parsing happens in the caller's context; what is posted is the assembled state, not the raw
// bytes, so the caller's buffer is not needed by the message.
bool tunneledControlMessage(ConnectionHandle connection, const char* data, uint32_t length,
                            uint32_t remoteAddress, uint16_t remotePort, uint32_t localAddress,
                            uint16_t localPort) {
  SipStack& stack = sipStack();
  if (!stack.isRunning()) {
    sipLog(log_level_error, "Ignoring tunneled control message");
    return false;
  }
  Rfc822State* state = stack.getRfc822State();
  if (state == nullptr) {
    sipLog(log_level_error, "Ignoring tunneled control message");
    return false;
  }
  // Given back on every path but a successful post, which hands it to the queue.
  Rfc822StateHolder holder(state);
  // The null test comes first so that feedWhole never gets a null buffer. A result of 0 or less
  // counts as failure.
  if (data == nullptr || state->feedWhole(data, length) < 1) {
    sipLog(log_level_trace, "SIP Message Parsing failed");
    return false;
  }
  // The item count matters as much as the state: the code below reads item 0 without a further
  // check.
  if (state->currentState() != Rfc822State::complete_message || state->itemCount() == 0) {
    sipLog(log_level_warning, "%s", refusalText(*state));
    return false;
  }
  // The transport must be set to tunnel before the version text is written, as that text is then
  // compared with the start line.
  SipTransport transport;
  transport.setTunnel();
  char protocol[16];
  writeSipVersion(protocol, sizeof protocol, transport);
  const HeaderText& startLine = state->headerItems()[0];
  // A SIP response opens with the protocol version and a request with its method, so the first
  // word tells them apart. The comparison is exact, including case.
  bool isResponse = std::strcmp(startLine.name, protocol) == 0;
  // Logged before the post because startLine refers into the state, which may already be in use by
  // the queue's reader once posted. A message whose post then fails has therefore been logged as
  // received.
  stack.logReceivedMessage(data, length, isResponse ? startLine.value : startLine.name,
                           remoteAddress, remotePort, localAddress, localPort);
  MessageIndicationQueue* queue = stack.mainQueue();
  if (queue == nullptr || !queue->post<uint8_t, Rfc822State*>(MSG_TUNNELED_PDU_RX, connection,
                                                              uint8_t{isResponse}, state)) {
    sipLog(log_level_warning, "Failed to post message on msgQ");
    return false;
  }
  (void)holder.release();
  // The holder has let go by now, so the state belongs to the receiver of the message and must not
  // be touched here any more.
  return true;
}
