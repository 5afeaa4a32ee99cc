// shared/include/sip_stack.h: the SIP user agent as the application sees it.
// The application configures the one stack with SipStack::init, drives it only
// through the operations below (each checks its arguments, copies them into one
// message and posts it on the stack's "main Q"), and hears from it only through
// the 28 slots of SipCallbacks. All protocol state belongs to the SIP main
// thread, which takes the messages one at a time.
//
// Threads: any thread may call the operations and tunneledControlMessage.
// Call-ups run on the SIP main thread with none of the stack's locks held, so a
// call-up may call the operations again (the main thread takes those messages
// after the call-up returns); a call-up that blocks holds up all SIP work.
// Lock order: "&connectionTableMutex" / "&registrationTableMutex" -> timer
// service lock -> queue "&mutex" -> "&sip_stack_mutex" -> log mutex; the DNS
// client's "&lookup_mutex" -> queue "&mutex" and -> "&sip_stack_mutex";
// "&sipUdpListMutex" -> queue "&mutex" (a datagram is handed over and posted
// under the ring's lock). TCP readers wait for an assembly object on a
// condition of "&sip_stack_mutex", holding nothing else. The main thread copies every field out of a message
// and ends the read before it acts.
// Ownership: capability sets passed in are referenced by the message (the
// caller keeps its own reference); key records and the floor-control
// participant are copied into the message.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/mutex.h"
#include "shared/misc/ip_address.h"

template <typename T>
class CountedPtr;
struct capability_set;
struct sdp_crypto_set;
struct sdp_media_directions;
struct bfcp_participant_info;
struct PeerInfo;
struct TcpServiceManager;
struct ssl_socket;
struct UdpPortManager;
struct TextBuffer;
struct SipTransport;
struct SipTcpReceiver;
class MessageIndicationQueue;
class Connection;
class Registration;
class Authentication;
class AuthState;
class Rfc822State;
class SipTimer;
struct DnsLookupRecord;
struct SipTransactionPools;
struct SipQueueMessage;
struct OpenSocketFields;
struct platform_thread;
struct SipReceivedAddresses;
struct SipUdpIntake;
struct SipListenThreads;

// 0xC0000000 | generation (14 bits) << 16 | index. A handle whose generation
// bits are 0 addresses its slot whatever the slot's generation.
using ConnectionHandle = uint32_t;
// 0x40000000 + (generation (14 bits) << 16) + index.
using RegistrationHandle = uint32_t;
constexpr ConnectionHandle sip_no_connection = 0xFFFFFFFF;
constexpr RegistrationHandle sip_no_registration = 0x7FFFFFFF;

// Text limits of the operations (characters, without the NUL).
constexpr size_t sip_api_text_limit = 256;
constexpr size_t sip_api_password_limit = 64;

// The far end's media destinations of one stream.
struct StreamAddress {
  uint32_t rtpAddress;  // IPv4, host order
  uint16_t rtpPort;
  uint32_t rtcpAddress;
  uint16_t rtcpPort;
  // The stream's connection address was 0.0.0.0 (hold, RFC 3264 8.4): the
  // address is 0 on purpose and is not completed with the session address.
  uint8_t held;
};
enum SipStream : uint32_t {
  sip_stream_audio = 0,
  sip_stream_video = 1,
  sip_stream_far_end_camera_control = 2,
  sip_stream_content = 3,
};
struct StreamAddresses {
  StreamAddress entries[4];  // indexed by SipStream
};

using capability_set_ref = const CountedPtr<capability_set>&;

// The application's call-ups, in slot order 0-27. Every slot may be null (it is
// then skipped); results are ignored. The first argument is the configured user
// data; the second, for every slot but 10, the handle concerned.
struct SipCallbacks {
  int (*destroyed)(void* user, ConnectionHandle handle);                   // 0
  int (*closed)(void* user, ConnectionHandle handle, uint32_t reason);     // 1
  int (*outgoingCallFailed)(void* user, ConnectionHandle handle);          // 2
  int (*callConnected)(void* user, ConnectionHandle handle, const char* farEndName,
                       uint32_t farEndAddress, uint32_t localAddress,
                       capability_set_ref farEndCapabilities, uint8_t farEndCameraControl,
                       const sdp_media_directions* directions, uint32_t maxTransmitBitRate,
                       uint32_t maxReceiveBitRate, const PeerInfo* peer);  // 3
  int (*unused4)(void* user, ConnectionHandle handle);                    // 4: never called
  int (*remoteCapabilities)(void* user, ConnectionHandle handle,
                            capability_set_ref farEndCapabilities,
                            capability_set_ref localCapabilities, uint8_t farEndCameraControl,
                            uint8_t cameraControlPayloadType, uint8_t farEndMadeOffer,
                            const StreamAddress* audio, const StreamAddress* video,
                            const StreamAddress* content, const StreamAddress* cameraControl,
                            const sdp_media_directions* directions, const sdp_crypto_set* keys,
                            const bfcp_participant_info* participant);  // 5
  int (*unused6)(void* user, ConnectionHandle handle);                  // 6: never called
  int (*incomingCall)(void* user, ConnectionHandle handle, const char* farEndName,
                      const char* farEndRoute, uint32_t farEndAddress, uint32_t transport,
                      uint32_t maxTransmitBitRate, uint32_t maxReceiveBitRate,
                      const char* localUser, capability_set_ref farEndCapabilities,
                      const sdp_media_directions* directions, uint8_t farEndCameraControl,
                      const PeerInfo* peer);                                           // 7
  int (*incomingCallConnected)(void* user, ConnectionHandle handle, uint32_t localAddress);  // 8
  int (*fastUpdateRequest)(void* user, ConnectionHandle handle, uint8_t content);          // 9
  int (*listeningStopped)(void* user, uint32_t port);                                     // 10
  int (*unused11)(void* user, ConnectionHandle handle);                 // 11: never called
  int (*allowFastUpdate)(void* user, ConnectionHandle handle, uint8_t allowed);          // 12
  int (*dtmfReceived)(void* user, ConnectionHandle handle, uint8_t digit, uint32_t duration);  // 13
  int (*ringing)(void* user, ConnectionHandle handle);                                     // 14
  int (*presentationTokenRequested)(void* user, ConnectionHandle handle, uint8_t value);  // 15
  int (*presentationTokenReleased)(void* user, ConnectionHandle handle);                  // 16
  int (*presentationTokenResponse)(void* user, ConnectionHandle handle, uint8_t granted);  // 17
  int (*presentationChannel)(void* user, ConnectionHandle handle, uint8_t active);         // 18
  int (*presentationTokenOwner)(void* user, ConnectionHandle handle, uint16_t owner);     // 19
  int (*transmitThroughTunnel)(void* user, ConnectionHandle handle, const char* bytes,
                               uint32_t length);  // 20
  int (*flowControl)(void* user, ConnectionHandle handle, uint8_t content, uint8_t restrict,
                     uint32_t bitRate);  // 21
  int (*transferRequested)(void* user, ConnectionHandle handle, const char* target, uint8_t flag,
                           uint32_t transport);  // 22
  int (*dtmfEvents)(void* user, ConnectionHandle handle, uint8_t offered,
                    uint32_t payloadType);                       // 23
  int (*unused24)(void* user, ConnectionHandle handle);          // 24: never called
  int (*registered)(void* user, RegistrationHandle handle);      // 25
  int (*registrationState)(void* user, RegistrationHandle handle, uint32_t state,
                           uint32_t detail);                     // 26
  int (*registrationDestroyed)(void* user, RegistrationHandle handle);  // 27
};
constexpr size_t sip_callback_slots = 28;
static_assert(sizeof(SipCallbacks) == sip_callback_slots * sizeof(void*));

struct SipStackConfig {
  uint32_t numConnections;    // N
  uint32_t numRegistrations;  // R; also the number of authentication objects
  uint32_t numWorkerThreads;  // W
  SipCallbacks callbacks;
  void* userData;                        // handed back first to every call-up
  TcpServiceManager* tcpServiceManager;  // borrowed, or null
  UdpPortManager* udpPortManager;        // borrowed, or null
  uint32_t sipPort;                      // low 16 bits
  uint32_t sipsPort;
  uint32_t udpPort;
  const uint8_t* isFocus;  // read once at init; null: not a focus
};

// What the message logging function is told about each message.
constexpr size_t sip_log_label_bytes = 41;  // 40 characters and the NUL
struct SipMessageLogRecord {
  uint8_t direction;  // 0 received, 1 sent
  uint32_t handle;    // the sending connection or registration; 0 for received messages
  uint32_t kind;      // always 4
  IpAddress sourceAddress;
  uint16_t sourcePort;
  IpAddress destinationAddress;
  uint16_t destinationPort;
  int64_t wallClockMs;  // milliseconds since 1970 (UTC)
  char label[sip_log_label_bytes];
};
// Called with "&sip_stack_mutex" held; the result is logged.
using SipMessageLogFunction = int32_t (*)(const SipMessageLogRecord* record, const char* text,
                                          uint32_t length);

class SipStack {
 public:
  // The static object starts empty; there is no stop in the product.
  SipStack() = default;
  ~SipStack() = default;
  SipStack(const SipStack&) = delete;
  SipStack& operator=(const SipStack&) = delete;

  // --- Lifetime ---

  // Creates everything (mutexes, queues, pools, objects, the clean-up timer),
  // then starts the worker threads and the SIP main thread. False, with the
  // error "Failed to initialise SIP" and nothing left behind, on failure; false
  // also while the stack already runs.
  [[nodiscard]] bool init(SipStackConfig config);
  // Tests only (the product never stops the stack): stops and joins the
  // threads, releases what queued messages carry and frees everything, so that
  // init may run again. Timers the caller armed with the stack as context must
  // be destroyed first.
  void shutdown();
  bool isRunning() const { return running.load(std::memory_order_acquire); }

  // --- Operations of the application (any thread) ---

  // Transport kind 1 UDP, 2 TCP, 3 tunnel, 5 TLS (taken as TCP without TLS).
  [[nodiscard]] ConnectionHandle newConnection(uint32_t transport, uint32_t mode);
  [[nodiscard]] RegistrationHandle newRegistration(uint32_t transport, uint32_t presenceMode);
  // Key records and participant may be null; they are copied into the message.
  [[nodiscard]] bool connect(ConnectionHandle connection, RegistrationHandle registration,
                             const char* proxyUri, const char* userName, const char* password,
                             const char* destinationUri, const char* toUri,
                             uint32_t maxTransmitBitRate, uint32_t maxReceiveBitRate,
                             const CountedPtr<capability_set>& localCapabilities,
                             uint8_t localCameraControl, const sdp_crypto_set* keys,
                             const bfcp_participant_info* participant, uint16_t audioPort,
                             uint16_t videoPort, uint16_t cameraControlPort, uint16_t contentPort,
                             uint32_t mediaAddress);
  [[nodiscard]] bool setLocalIdentity(ConnectionHandle connection, const char* displayName,
                                      const char* localUri, const char* deviceName,
                                      const char* userName, const char* password,
                                      uint8_t tlsOption, uint8_t focus);
  [[nodiscard]] bool setLocalCapabilities(
      ConnectionHandle connection, const CountedPtr<capability_set>& localCapabilities,
      const CountedPtr<capability_set>& localAnswerCapabilities, uint8_t localCameraControl,
      const sdp_crypto_set* keys, const bfcp_participant_info* participant,
      uint32_t maxTransmitBitRate, uint32_t maxReceiveBitRate, uint16_t audioPort,
      uint16_t videoPort, uint16_t cameraControlPort, uint16_t contentPort, uint32_t mediaAddress,
      uint8_t sendUpdate);
  [[nodiscard]] bool sendOptions(ConnectionHandle connection,
                                 const CountedPtr<capability_set>& localCapabilities,
                                 uint8_t localCameraControl);
  [[nodiscard]] bool closeConnection(ConnectionHandle connection, uint32_t reason);
  [[nodiscard]] bool closeConnectionLocal(ConnectionHandle connection);
  [[nodiscard]] bool ring(ConnectionHandle connection);
  [[nodiscard]] bool sendFastUpdateRequest(ConnectionHandle connection, uint8_t content);
  [[nodiscard]] bool sendReferProgress(ConnectionHandle connection, uint32_t statusIndex);
  [[nodiscard]] bool sendFlowControl(ConnectionHandle connection, uint8_t content,
                                     uint8_t restrict, uint32_t bitRate);
  [[nodiscard]] bool sendDtmf(ConnectionHandle connection, uint8_t digit, uint32_t duration);
  [[nodiscard]] bool requestH239Token(ConnectionHandle connection, uint8_t value);
  [[nodiscard]] bool releaseH239Token(ConnectionHandle connection);
  [[nodiscard]] bool grantH239Token(ConnectionHandle connection, uint8_t granted);
  [[nodiscard]] bool indicateH239TokenOwner(ConnectionHandle connection, uint16_t owner);
  [[nodiscard]] bool setH239LogicalChannel(ConnectionHandle connection, uint8_t active);
  [[nodiscard]] bool registerUser(RegistrationHandle registration, const char* registrarHost,
                                  const char* registeredUri, const char* password,
                                  const char* userAddress, const char* secondUserAddress,
                                  const char* endpointId, const char* deviceName, uint8_t flag);
  [[nodiscard]] bool destroyRegistration(RegistrationHandle registration);
  [[nodiscard]] bool listen();
  // Null stops the logging of messages.
  [[nodiscard]] bool setLogging(SipMessageLogFunction function);
  // Not used by this client: asks a worker to open a TCP connection for the
  // object `handle`; the answer is MSG_OPEN_CONN_TCP_SOCKET_RESP.
  [[nodiscard]] bool postOpenTcpSocket(uint32_t handle, uint32_t address, uint16_t port,
                                       uint8_t tls, uint8_t option1, uint8_t option2,
                                       uint32_t routeValue);
  void changePorts(uint32_t udpPort, uint32_t sipPort, uint32_t sipsPort);

  // --- Services for the SIP modules ---

  // Under "&sip_stack_mutex": the first free message-assembly object, reset,
  // or null ("out of RFC822 state objects"); and giving one back.
  Rfc822State* getRfc822State();
  // The same for a TCP or TLS reader: streams hold at most N of the 2N
  // objects at once. Waits up to `waitMs` (platform clock) for one to be
  // given back, less when the intake stops (null then).
  Rfc822State* getStreamRfc822State(uint64_t waitMs);
  void releaseRfc822State(Rfc822State* state);
  uint32_t rfc822StatesInUse();
  // Copies a whole message (a transaction keeps the request or response it
  // took); the destination keeps its own parser.
  void copyRfc822State(Rfc822State* destination, const Rfc822State* source);
  DnsLookupRecord* getDnsLookup();
  void releaseDnsLookup(DnsLookupRecord* record);
  uint32_t dnsLookupsInUse();
  // Answers MSG_RESOLVE_CONN_HOSTNAME_RESP {address or 0, value} to `handle`,
  // always once: 0 when the look-up failed, was refused or found no record.
  void resolveHost(uint32_t handle, const char* host, uint32_t value);
  [[nodiscard]] ConnectionHandle allocateConnection(const SipTransport& transport,
                                                    SipTcpReceiver* receiver, uint32_t localPort,
                                                    uint32_t mode, bool applicationKnows,
                                                    bool outgoing);
  [[nodiscard]] RegistrationHandle allocateRegistration(const SipTransport& transport,
                                                        uint32_t presenceMode);
  Registration* getRegistration(RegistrationHandle handle);
  uint32_t countActiveConnections();
  uint32_t countActiveRegistrations();
  // The TCP receive-thread handle of the first presence registration of
  // `identity` whose route is ready (its address to `address`); 0 when none.
  uint32_t findRegistrationRoute(const char* identity, uint32_t* address);
  AuthState* findRegistrationAuthentication(const char* identity);
  // The shared NTLM contexts (one per registration slot); null past the last.
  Authentication* authenticationAt(uint32_t index) const;
  // The next Via branch, Call-ID and SDP counter values, under "&sip_stack_mutex".
  uint32_t takeBranch();
  uint32_t takeCallId();
  uint32_t takeSdpCounter();
  // Logs a received message through the logging function, if one is set.
  // SIP main thread (MSG_START_LOGGING): stored under "&sip_stack_mutex".
  void setMessageLogger(SipMessageLogFunction function);
  void logReceivedMessage(const char* text, uint32_t length, const char* labelSummary,
                          uint32_t remoteAddress, uint16_t remotePort, uint32_t localAddress,
                          uint16_t localPort);
  // The same for a message the stack sent, on behalf of the object `handle`
  // (0: on no object's behalf).
  void logSentMessage(const char* text, uint32_t length, const char* labelSummary,
                      uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                      uint16_t remotePort, uint32_t handle = 0);

  MessageIndicationQueue* mainQueue() const { return mainQ; }
  MessageIndicationQueue* workerQueue() const { return workerQ; }
  const SipCallbacks& callbackTable() const { return callbacks; }
  void* callbackUserData() const { return userData; }
  uint32_t connectionCount() const { return numConnections; }
  uint32_t registrationCount() const { return numRegistrations; }
  // The slot, or null for an index beyond the table.
  Connection* connectionAt(uint32_t index) const;
  Registration* registrationAt(uint32_t index) const;
  // The client and server transaction pools (null before init).
  SipTransactionPools* transactionPoolSet() const { return transactionPools; }
  uint8_t focus() const { return isFocus; }
  // Held while a slot is taken or given back.
  platform_mutex& connectionTableLock() { return connectionTableMutex; }
  platform_mutex& registrationTableLock() { return registrationTableMutex; }

  // --- Intake and routing of SIP over UDP, TCP and TLS ---
  // (The client never listens: these paths run only after listen().)

  // Client call-up of the UDP port manager's service 0 (its slot thread).
  static int udpServiceCallback(void* stack, const void* data, uint32_t length,
                                uint32_t remoteAddress, uint16_t remotePort,
                                uint32_t localAddress, uint16_t localPort);
  // Any intake thread: hands a datagram to the main thread through the one
  // receive buffer, or queues it (at most 64) while the buffer is busy.
  void onUdpPdu(const void* data, uint32_t length, uint32_t remoteAddress, uint16_t remotePort,
                uint32_t localAddress, uint16_t localPort);
  // The stack's own UDP receive thread on udpPort (nothing in the client starts it).
  static void udpRXThreadFn(void* stack);
  void udpReceiveLoop();
  // Tests and tools: start and stop that thread.
  [[nodiscard]] bool startUdpReceiveThread();
  void stopUdpReceiveThread();
  // Handlers for the TCP service manager: its socket handler for service 5
  // (plain TCP) and its connection handler for service 14 (TLS; this
  // system's secure-socket layer makes no connections). Nonzero when the
  // stack took the connection; the manager closes it otherwise.
  static int tcpServiceHandler(void* stack, int socket);
  static int tcpServiceHandler(void* stack, ssl_socket* connection, uint32_t tls);
  // Any listening thread (the stack's own or the manager's): a connection
  // beyond sip_tcp_rx_max_connections is refused with a warning, any other
  // gets its receive thread. False when the caller must close the socket.
  bool admitTcpConnection(int socket, uint32_t tls);
  // An accepted socket (TLS flag 1 or other): true when its receive thread runs.
  bool onLowLevelConnection(int socket, uint32_t tls);
  // The socket of a TCP receive connection, or -1.
  int tcpSocketOf(uint32_t tcpHandle);
  // SIP main thread: gives a complete message to the connection or
  // registration it belongs to, to a new connection for a new INVITE, or
  // answers it statelessly.
  void routePdu(const Rfc822State& message, const SipTransport& transport, uint32_t tcpHandle,
                const SipReceivedAddresses& from);
  // SIP main thread: answers a request that belongs to nothing; over UDP to its
  // source address, over TCP on its connection. The Call-ID makes the To tag
  // (empty: a random one).
  void sendStatelessResponse(const Rfc822State& message, const SipTransport& transport,
                             uint32_t tcpHandle, const SipReceivedAddresses& from,
                             const char* callId, bool rejecting);
  // Datagrams waiting behind the receive buffer (at most 64).
  uint32_t udpOverflowCount();
  // No datagram waits and none is on its way to or in the main thread.
  bool udpIntakeIdle();
  uint16_t sipUdpPort() const { return udpPort; }
  uint16_t sipTcpPort() const { return sipPort; }
  uint16_t sipsTcpPort() const { return sipsPort; }
  // The port of the SIP service over TCP (or TLS): the TCP service manager's
  // service 5 (14) when there is a manager, else the bound port of the
  // stack's own listener; 0 while neither listens.
  uint16_t listeningTcpPort(bool secure) const;
  UdpPortManager* udpManager() const { return udpPortManager; }
  TcpServiceManager* tcpManager() const { return tcpServiceManager; }
  // Tests: a message that does nothing; its reading is logged as
  // "QUEUE_RX: MSG_STACK_BARRIER", so all posted before it are done then.
  [[nodiscard]] bool postBarrierForTest();

  // --- Status ---

  void statusPage(TextBuffer* page);

  // Tests: called on the SIP main thread with each message it has read, before
  // the message is dispatched (null: none).
  using MessageObserver = void (*)(const SipQueueMessage& message);
  static void setMessageObserverForTest(MessageObserver observer);

  // The thread entries (started by init).
  static void mainThreadFn(void* stack);
  static void workerThreadFn(void* stack);

 private:
  friend struct SipStackInitialiser;
  void mainLoop();
  void dispatch(SipQueueMessage& message);
  void handleUnassociatedMessage(SipQueueMessage& message);
  void workerLoop();
  void handleListen();
  void handleUdpPdu(SipQueueMessage& message);
  void handleTcpPdu(SipQueueMessage& message);
  void handOverUdpBuffer();
  void listenOn(uint32_t which, std::atomic<int>* socketField, uint16_t port, bool* retry);
  static void listenThreadFn(void* argument);
  void stopIntake();
  void stopListenThreads();
  Rfc822State* takeRfc822StateLocked(bool forStream);
  // Ends every wait for an assembly object (the intake is stopping).
  void stopStreamRfc822Waits();
  void handleReceived(const Rfc822State& state, const SipTransport& transport, uint32_t tcpHandle,
                      const SipReceivedAddresses& from, const char* kind);
  void logReceived(const Rfc822State& state, const char* text, uint32_t length,
                   const SipTransport& transport, const SipReceivedAddresses& from);
  void openTcpSocket(uint32_t worker, uint32_t requester, const OpenSocketFields& request);
  void createObjects(const SipStackConfig& config);
  void createIntake();
  void freeIntake();
  void startThreads();
  void stopThreads();
  void freeObjects();
  void drainQueues();
  uint32_t drawStartWord();

  uint32_t numConnections = 0;
  uint32_t numRegistrations = 0;
  uint32_t numWorkerThreads = 0;
  uint32_t numAuthentications = 0;
  uint8_t isFocus = 0;
  TcpServiceManager* tcpServiceManager = nullptr;
  uint16_t sipPort = 0;
  std::atomic<int> tcpListenSocket{-1};
  uint16_t sipsPort = 0;
  std::atomic<int> sipsListenSocket{-1};
  uint16_t udpPort = 0;
  UdpPortManager* udpPortManager = nullptr;
  int udpSocket = -1;
  Rfc822State* rfc822States = nullptr;
  uint32_t numRfc822States = 0;
  uint32_t rfc822InUse = 0;
  uint32_t rfc822StreamHeld = 0;  // of those, taken by TCP or TLS readers
  platform_condition rfc822Freed;  // with "&sip_stack_mutex": an object came back
  bool streamIntakeStopping = false;
  uint32_t nextBranch = 0;
  uint32_t nextCallId = 0;
  uint32_t sdpCounter = 0;
  platform_thread** workerThreadIds = nullptr;
  platform_thread* mainThreadId = nullptr;
  uint32_t workersStarted = 0;
  platform_mutex sip_stack_mutex;
  MessageIndicationQueue* mainQ = nullptr;
  MessageIndicationQueue* workerQ = nullptr;
  Connection* connections = nullptr;
  Registration* registrations = nullptr;
  SipCallbacks callbacks = {};
  void* userData = nullptr;
  Authentication* authentications = nullptr;
  SipTransactionPools* transactionPools = nullptr;
  SipTimer* cleanupTimer = nullptr;
  platform_mutex sipStateMachineMutex;
  platform_mutex connectionTableMutex;
  platform_mutex registrationTableMutex;
  platform_mutex registrationCallMutex;
  platform_mutex sipUdpListMutex;
  platform_mutex workeridMutex;
  uint32_t nextWorkerNumber = 0;
  uint32_t registeredMutexes = 0;  // bit per mutex above that init registered
  DnsLookupRecord* dnsLookups = nullptr;
  uint32_t numDnsLookups = 0;
  uint32_t dnsLookupsUsed = 0;
  SipMessageLogFunction messageLogger = nullptr;
  // The UDP receive buffer, its semaphore and the overflow ring.
  SipUdpIntake* udpIntake = nullptr;
  SipListenThreads* listenThreads = nullptr;
  std::atomic<bool> running{false};
};

// The one stack of the process.
SipStack& sipStack();

// A SIP message of `connection` that arrived through the tunnel, assembled on
// the calling thread and posted to that connection whatever its tags say.
// True when it was posted; every failure gives its assembly object back.
[[nodiscard]] bool tunneledControlMessage(ConnectionHandle connection, const char* data,
                                          uint32_t length, uint32_t remoteAddress,
                                          uint16_t remotePort, uint32_t localAddress,
                                          uint16_t localPort);
