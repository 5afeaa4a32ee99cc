/*
 * Turns one message of a stack queue into a SipQueueMessage that the reading thread can keep after
 * the read has ended. sipReadMessage takes the code, destination and length, picks a row of
 * kReaders by the code, and the row's function puts the matching struct into the variant and fills
 * it in the order the fields were queued. Pointers and sockets go straight into owning members, so
 * a read that throws midway still leaves them to the record. Only the release of an assembly
 * object reaches outside the record, through the global stack.
 */
#include "shared/sip_stack/sip_stack_messages.h"

#include "platform/socket.h"
#include "shared/timer/msg_indication_queue.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"

// Goes through the global stack, so a record that still holds a state must be dropped while
// sipStack() can be used. unique_ptr does not call this for a null state.
void Rfc822StateRelease::operator()(Rfc822State* state) const {
  sipStack().releaseRfc822State(state);
}

// The socket held so far is closed before the other's is taken over, and the other is left at -1.
// Without the self check, close() would shut the very socket that is being assigned.
OwnedSocket& OwnedSocket::operator=(OwnedSocket&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = other.take();
  }
  return *this;
}

// take() sets the member to -1 before the platform call, so a second close() or the destructor
// finds nothing left to close.
void OwnedSocket::close() {
  if (socket_ != -1) (void)platform_socket_close(take());
}

namespace {

using Queue = MessageIndicationQueue;

// Destroys the alternative held before and starts the new one from its member defaults, so fields
// that a short message never reaches keep those. The reference holds until the next emplace on the
// same record.
template <typename Fields>
Fields& emplace(SipQueueMessage* message) {
  return message->fields.emplace<Fields>();
}

// The queue carries the set as a bare pointer. Reading it into the holder at once means that a
// later read that throws cannot lose it.
capability_set_ptr readCapabilities(Queue& queue) {
  capability_set_ptr set;
  set.unmarshall(static_cast<capability_set*>(queue.readPointer()));
  return set;
}

// One byte tells whether the record follows. On 0 no record bytes are in the queue, and the next
// read continues right behind that byte. Otherwise exactly sizeof(Record) raw bytes are copied, so
// the writer has to queue the same type with the same layout.
template <typename Record>
std::optional<Record> readOptionalRecord(Queue& queue) {
  if (queue.readByte() == 0) return std::nullopt;
  Record record;
  queue.readBytes(sizeof record, &record);
  return record;
}

// Each port takes a full 32-bit word in the queue, 16 bytes for the four, and only the low 16 bits
// are kept: a queued 70000 would become 4464.
void readPorts(Queue& queue, uint16_t (&ports)[4]) {
  for (uint16_t& port : ports) port = static_cast<uint16_t>(queue.readU32());
}

void readNothing(Queue&, SipQueueMessage* message) { emplace<NoFields>(message); }

void readWord(Queue& queue, SipQueueMessage* message) {
  emplace<WordFields>(message).value = queue.readU32();
}

void readByteField(Queue& queue, SipQueueMessage* message) {
  emplace<ByteFields>(message).value = queue.readByte();
}

void readDtmf(Queue& queue, SipQueueMessage* message) {
  auto& fields = emplace<DtmfFields>(message);
  fields.digit = queue.readByte();
  fields.duration = queue.readU32();
}

// Bytes and words are read one after the other without tags, here and in the other readers.
// Swapping two reads, or changing a width without changing the writer, shifts every field behind
// them.
void readFlowControl(Queue& queue, SipQueueMessage* message) {
  auto& fields = emplace<FlowControlFields>(message);
  fields.content = queue.readByte();
  fields.restrict = queue.readByte();
  fields.bitRate = queue.readU32();
}

// The sequence of reads is the message's layout. Each string is limited by the size of its own
// buffer, and the bit rates come before the capability set, unlike in readLocalCapabilities.
void readConnect(Queue& queue, SipQueueMessage* message) {
  auto& fields = emplace<ConnectFields>(message);
  fields.registration = queue.readU32();
  queue.readString(fields.proxy, sizeof fields.proxy);
  queue.readString(fields.userName, sizeof fields.userName);
  queue.readString(fields.password, sizeof fields.password);
  queue.readString(fields.destination, sizeof fields.destination);
  queue.readString(fields.to, sizeof fields.to);
  fields.maxTransmitBitRate = queue.readU32();
  fields.maxReceiveBitRate = queue.readU32();
  fields.localCapabilities = readCapabilities(queue);
  fields.localCameraControl = queue.readByte();
  fields.keys = readOptionalRecord<sdp_crypto_set>(queue);
  fields.participant = readOptionalRecord<bfcp_participant_info>(queue);
  readPorts(queue, fields.mediaPorts);
  fields.mediaAddress = queue.readU32();
}

void readLocalIdentity(Queue& queue, SipQueueMessage* message) {
  auto& fields = emplace<LocalIdentityFields>(message);
  queue.readString(fields.displayName, sizeof fields.displayName);
  queue.readString(fields.localUri, sizeof fields.localUri);
  queue.readString(fields.deviceName, sizeof fields.deviceName);
  queue.readString(fields.userName, sizeof fields.userName);
  queue.readString(fields.password, sizeof fields.password);
  fields.tlsOption = queue.readByte();
  fields.focus = queue.readByte();
}

// Here the bit rates follow the two optional records, so this tail cannot be shared with
// readConnect although many fields are the same.
void readLocalCapabilities(Queue& queue, SipQueueMessage* message) {
  auto& fields = emplace<LocalCapabilitiesFields>(message);
  fields.localCapabilities = readCapabilities(queue);
  fields.localAnswerCapabilities = readCapabilities(queue);
  fields.localCameraControl = queue.readByte();
  fields.keys = readOptionalRecord<sdp_crypto_set>(queue);
  fields.participant = readOptionalRecord<bfcp_participant_info>(queue);
  fields.maxTransmitBitRate = queue.readU32();
  fields.maxReceiveBitRate = queue.readU32();
  readPorts(queue, fields.mediaPorts);
  fields.mediaAddress = queue.readU32();
  fields.sendUpdate = queue.readByte();
}

void readOptions(Queue& queue, SipQueueMessage* message) {
  auto& fields = emplace<OptionsFields>(message);
  fields.localCapabilities = readCapabilities(queue);
  fields.localCameraControl = queue.readByte();
}

// A tunneled message brings no TCP handle and no addresses, so tcpHandle stays 0 and from keeps
// its defaults.
void readTunneledPdu(Queue& queue, SipQueueMessage* message) {
  auto& fields = emplace<ReceivedPduFields>(message);
  fields.flag = queue.readByte();
  fields.state.reset(static_cast<Rfc822State*>(queue.readPointer()));
}

void readAddresses(Queue& queue, SipReceivedAddresses* from) {
  from->remoteAddress = queue.readU32();
  from->remotePort = static_cast<uint16_t>(queue.readU32());
  from->localAddress = queue.readU32();
  from->localPort = static_cast<uint16_t>(queue.readU32());
}

// The state is owned before the addresses are read. If one of those four reads throws, the
// assembly object still goes back to the pool with the record.
void readTcpPdu(Queue& queue, SipQueueMessage* message) {
  auto& fields = emplace<ReceivedPduFields>(message);
  fields.tcpHandle = queue.readU32();
  fields.flag = queue.readByte();
  fields.state.reset(static_cast<Rfc822State*>(queue.readPointer()));
  readAddresses(queue, &fields.from);
}

void readUdpPdu(Queue& queue, SipQueueMessage* message) {
  readAddresses(queue, &emplace<UdpPduFields>(message).from);
}

// Serves the cleanup message and both timer rows of the table. Which timer fired is told by the
// message's code, not by these fields.
void readTimer(Queue& queue, SipQueueMessage* message) {
  auto& fields = emplace<TimerFields>(message);
  fields.sequence = queue.readU32();
  fields.argument = queue.readU32();
}

// A failed connect travels as -1 and comes out of the pointer-sized field as -1 again, which
// OwnedSocket treats as holding nothing. The socket is owned before routeValue is read, so a throw
// there closes it.
void readSocketAnswer(Queue& queue, SipQueueMessage* message) {
  auto& fields = emplace<SocketAnswerFields>(message);
  // The socket handle travels in a pointer-sized field.
  fields.socket = OwnedSocket(static_cast<int>(reinterpret_cast<intptr_t>(queue.readPointer())));
  fields.routeValue = queue.readU32();
}

void readResolveAnswer(Queue& queue, SipQueueMessage* message) {
  auto& fields = emplace<ResolveAnswerFields>(message);
  fields.address = queue.readU32();
  fields.value = queue.readU32();
}

void readOpenSocket(Queue& queue, SipQueueMessage* message) {
  auto& fields = emplace<OpenSocketFields>(message);
  fields.address = queue.readU32();
  fields.port = static_cast<uint16_t>(queue.readU32());
  fields.tls = queue.readByte();
  fields.option1 = queue.readByte();
  fields.option2 = queue.readByte();
  fields.routeValue = queue.readU32();
}

void readRegister(Queue& queue, SipQueueMessage* message) {
  auto& fields = emplace<RegisterFields>(message);
  queue.readString(fields.registrarHost, sizeof fields.registrarHost);
  queue.readString(fields.registeredUri, sizeof fields.registeredUri);
  queue.readString(fields.password, sizeof fields.password);
  queue.readString(fields.userAddress, sizeof fields.userAddress);
  queue.readString(fields.secondUserAddress, sizeof fields.secondUserAddress);
  queue.readString(fields.endpointId, sizeof fields.endpointId);
  queue.readString(fields.deviceName, sizeof fields.deviceName);
  fields.flag = queue.readByte();
}

// Start and stop share one code, and a null pointer means stop. The line to log is known only
// after the read, which is why this reader logs it itself and its table row has no label.
void readLogging(Queue& queue, SipQueueMessage* message) {
  auto& fields = emplace<LoggingFields>(message);
  fields.function = reinterpret_cast<SipMessageLogFunction>(queue.readPointer());
  sipLog(log_level_trace, "%s",
         fields.function != nullptr ? "QUEUE_RX: MSG_START_LOGGING" : "QUEUE_RX: MSG_STOP_LOGGING");
}

// A row matches when the code, cut down by mask, equals the row's code. A row whose code has bits
// outside its mask could never match.
struct MessageReader {
  uint32_t code;
  uint32_t mask;      // the bits of the code that select this reader
  const char* label;  // the "QUEUE_RX" line; null when the reader logs its own
  int32_t level;
  void (*read)(Queue& queue, SipQueueMessage* message);
};

constexpr uint32_t kExact = 0xFFFFFFFF;
// Lets one row serve a family of codes: 0x3400000b masked with this gives 0x34000000, the row for
// the timers of that top byte.
constexpr uint32_t kTopByte = 0xFF000000;

// The first match wins. No exact row has the top byte 0x22 or 0x34, so the two masked rows hide
// nothing; a new exact code under those bytes would have to stand above them. A new message code
// needs a row here, or sipReadMessage leaves it unknown.
const MessageReader kReaders[] = {
    {MSG_LISTEN, kExact, "QUEUE_RX: MSG_LISTEN", log_level_trace, readNothing},
    {MSG_START_LOGGING, kExact, nullptr, log_level_trace, readLogging},
    {MSG_UDP_PDU_RX_NOOBJ, kExact, "QUEUE_RX: MSG_UDP_PDU_RX_NOOBJ", log_level_trace, readUdpPdu},
    {MSG_TCP_PDU_RX_NOOBJ, kExact, "QUEUE_RX: MSG_TCP_PDU_RX_NOOBJ", log_level_trace, readTcpPdu},
    {MSG_TCP_CLEANUP, kExact, "QUEUE_RX: MSG_TCP_CLEANUP", log_level_debug, readTimer},
    {MSG_STACK_STOP, kExact, "QUEUE_RX: MSG_STACK_STOP", log_level_trace, readNothing},
    {MSG_STACK_BARRIER, kExact, "QUEUE_RX: MSG_STACK_BARRIER", log_level_trace, readNothing},
    {MSG_TUNNELED_PDU_RX, kExact, "QUEUE_RX: MSG_TUNNELED_PDU_RX", log_level_trace,
     readTunneledPdu},
    {MSG_CONNECTION_CLOSE, kExact, "QUEUE_RX: MSG_CONNECTION_CLOSE", log_level_trace, readWord},
    {MSG_CONNECT, kExact, "QUEUE_RX: MSG_CONNECT", log_level_trace, readConnect},
    {MSG_LOCAL_IDENTITY, kExact, "QUEUE_RX: MSG_LOCAL_IDENTITY", log_level_trace,
     readLocalIdentity},
    {MSG_RING, kExact, "QUEUE_RX: MSG_RING", log_level_trace, readNothing},
    {MSG_SET_LOCAL_CAPABILITIES, kExact, "QUEUE_RX: MSG_SET_LOCAL_CAPABILITIES", log_level_trace,
     readLocalCapabilities},
    {MSG_FASTUPDATEREQUEST, kExact, "QUEUE_RX: MSG_FASTUPDATEREQUEST", log_level_trace,
     readByteField},
    {MSG_OPTIONS, kExact, "QUEUE_RX: MSG_OPTIONS", log_level_trace, readOptions},
    {MSG_REQUEST_H239_PRESENTATION_TOKEN, kExact, "QUEUE_RX: MSG_REQUEST_H239_PRESENTATION_TOKEN",
     log_level_trace, readByteField},
    {MSG_RELEASE_H239_PRESENTATION_TOKEN, kExact, "QUEUE_RX: MSG_RELEASE_H239_PRESENTATION_TOKEN",
     log_level_trace, readNothing},
    {MSG_GRANT_H239_PRESENTATION_TOKEN, kExact, "QUEUE_RX: MSG_GRANT_H239_PRESENTATION_TOKEN",
     log_level_trace, readByteField},
    {MSG_INDICATE_H239_PRESENTATION_TOKEN_OWNER, kExact,
     "QUEUE_RX: MSG_INDICATE_H239_PRESENTATION_TOKEN_OWNER", log_level_trace, readWord},
    {MSG_H239_LOGICAL_CHANNEL, kExact, "QUEUE_RX: MSG_H239_LOGICAL_CHANNEL", log_level_trace,
     readByteField},
    {MSG_DTMF, kExact, "QUEUE_RX: MSG_DTMF", log_level_trace, readDtmf},
    {MSG_PROPRIETRYFLOWCONTROL, kExact, "QUEUE_RX: MSG_PROPRIETRYFLOWCONTROL", log_level_trace,
     readFlowControl},
    {MSG_REFER_PROGRESS, kExact, "QUEUE_RX: MSG_REFER_PROGRESS", log_level_trace, readWord},
    {MSG_REGISTRATION_DESTROY, kExact, "QUEUE_RX: MSG_REGISTRATION_DESTROY", log_level_trace,
     readNothing},
    {MSG_REGISTER, kExact, "QUEUE_RX: MSG_REGISTER", log_level_trace, readRegister},
    {MSG_OPEN_CONN_TCP_SOCKET, kExact, "QUEUE_RX: MSG_OPEN_CONN_TCP_SOCKET", log_level_trace,
     readOpenSocket},
    {MSG_OPEN_CONN_TCP_SOCKET_RESP, kExact, "QUEUE_RX:: MSG_OPEN_CONN_TCP_SOCKET_RESP",
     log_level_trace, readSocketAnswer},
    {MSG_RESOLVE_CONN_HOSTNAME_RESP, kExact, "QUEUE_RX: MSG_RESOLVE_CONN_HOSTNAME_RESP",
     log_level_trace, readResolveAnswer},
    // Timers: the code is the timer's own.
    {SIP_TIMER_REGISTRATION, kTopByte, "QUEUE_RX: MSG_TIMER", log_level_debug, readTimer},
    {0x34000000, kTopByte, "QUEUE_RX: MSG_TIMER", log_level_debug, readTimer},
};

// Returns null for a code without a row. The pointer refers to the static table and stays valid.
const MessageReader* findReader(uint32_t code) {
  for (const MessageReader& reader : kReaders)
    if ((code & reader.mask) == reader.code) return &reader;
  return nullptr;
}

}  // namespace

void sipReadMessage(MessageIndicationQueue& queue, SipQueueMessage* message) {
  // Reset before anything can throw. Emplacing NoFields also releases whatever an earlier read
  // left in a reused record.
  message->known = false;
  message->fields.emplace<NoFields>();
  try {
    message->code = queue.readU32();
    message->destination = queue.readU32();
    (void)queue.readU32();  // the length: reads stop at the message's end anyway
    // Without a row, known stays false and the fields stay NoFields, while code and destination
    // are still there for the caller to dispatch or log.
    if (const MessageReader* reader = findReader(message->code)) {
      if (reader->label != nullptr) sipLog(reader->level, "%s", reader->label);
      reader->read(queue, message);
      // Set only once the reader has returned. After a short message the variant may hold the
      // right struct partly filled, and known is what tells the two cases apart.
      message->known = true;
    }
  } catch (const CommonException& exception) {
    // Only the stack writes these queues, so a short message is a writer's
    // fault; what was read of it is still released with the record.
    sipLog(log_level_error, "Unreadable message %08x: %s", message->code, exception.what());
  }
  // Consuming ends the read at the message's end, whatever the reader took.
  queue.endRead(true);
}
