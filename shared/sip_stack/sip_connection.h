// shared/sip_stack/sip_connection.h: the call dialog, one slot of the stack's
// fixed connection table. A slot is activated for a call (its generation moves
// on, so handles of earlier calls stop reaching it), receives the messages the
// main thread finds current for it, and is freed again when the call ends.
//
// The dialog's parts live in separate sources: sip_connection.cpp (lifecycle,
// dispatch, timers, status), sip_connection_transit.cpp (transits, routes,
// local addresses and transmission), sip_connection_call.cpp (the outgoing
// call: INVITE, responses, ACK, retries, SDP analysis), sip_connection_close.cpp
// (ending the call: close reasons, BYE, CANCEL and the in-dialog request
// writer), sip_connection_request.cpp (received requests, their server
// transactions and responses: the incoming call, re-INVITE, ACK, CANCEL, INFO,
// UPDATE, REFER) and sip_connection_session.cpp (the application's
// capabilities during the call, the session timer, the retry of a refused
// offer, and the INFO and NOTIFY requests of the API).
//
// Threads: activate runs on the allocating thread under "&connectionTableMutex"
// for an inactive slot only; everything else runs on the SIP main thread. The
// active flag and the generation are atomics because dispatch reads them while
// another thread may be activating a free slot.
#pragma once
#include <atomic>
#include <cstdint>

#include "shared/capability_set/capability_set.h"
#include "shared/include/sip_stack.h"
#include "shared/bfcp/bfcp_support.h"
#include "shared/sip_stack/sdp_crypto_set.h"
#include "shared/sip_stack/sdp_media_lines.h"
#include "shared/sip_stack/sip_auth_state.h"
#include "shared/sip_stack/sip_peer.h"
#include "shared/sip_stack/sip_route.h"
#include "shared/sip_stack/sip_timer.h"
#include "shared/sip_stack/sip_transaction.h"
#include "shared/sip_stack/sip_transport.h"
#include "shared/sip_stack/sip_utils.h"

struct SipQueueMessage;
struct ReceivedPduFields;
struct TimerFields;
struct ConnectFields;
struct LocalIdentityFields;
struct SipRoutedMessage;
struct BLOCK_ALLOCATOR;
struct SipRequest;
struct LocalCapabilitiesFields;
struct OptionsFields;

// Tests stand in for the dialog here: called on the SIP main thread for each
// message that reaches a current connection through the tunnel.
using ConnectionReceivedMessageHook = void (*)(Connection* connection, bool isResponse,
                                               const Rfc822State& message);

constexpr uint32_t sip_connection_transits = 16;
constexpr uint32_t sip_connection_routes = 8;
constexpr size_t sip_connection_text_bytes = 257;
constexpr size_t sip_route_set_bytes = 2049;
constexpr size_t sip_call_id_bytes = 128;
// A body or head the dialog writes.
constexpr size_t sip_connection_message_bytes = 8192;
// Redirects one call follows; the next 3xx fails it like any final failure.
constexpr uint32_t sip_max_redirects = 5;
// The methods the dialog names in Allow.
constexpr char sip_allowed_methods[] = "INVITE,ACK,CANCEL,OPTIONS,UPDATE,INFO,NOTIFY,BYE,REFER";
// The shortest session interval the dialog accepts, in seconds.
constexpr uint32_t sip_minimum_session_expires = 90;
// A TCP connect from the SIP main thread gives up after this long.
constexpr uint64_t sip_tcp_connect_timeout_ms = 5000;

// The transport of the route a transit uses (the call's when it has none).
inline const SipTransport& transitTransport(const Transit* transit, const SipTransport& fallback) {
  return transit != nullptr && transit->route != nullptr ? transit->route->transport : fallback;
}

class Connection {
 public:
  static constexpr size_t local_tag_bytes = 65;

  // Creates the four timers; throws InitialisationFailedException when one
  // cannot be made.
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void init(uint16_t index, SipStack* stack);
  // Under "&connectionTableMutex", for an inactive slot: a new generation, a
  // fresh call state with `localPort` in its own URI records, a new local tag
  // and the call-establishment timer.
  bool activate(const SipTransport& transport, SipTcpReceiver* receiver, uint32_t localPort,
                bool registeredMode, bool applicationKnows, bool outgoing);

  ConnectionHandle handle() const;
  bool isActive() const { return active.load(std::memory_order_acquire); }
  // Active and `destination` is its handle or carries generation 0.
  bool isCurrent(uint32_t destination) const;
  uint16_t slotIndex() const { return index; }

  // SIP main thread.
  void handleMessage(SipQueueMessage& message);
  void handleStaleMessage(SipQueueMessage& message);
  // A message routing found for this call (UDP, TCP) or the tunnel brought.
  void handleRouted(const SipRoutedMessage& routed);
  // Tells the application once (closed, then destroyed, when it knows the
  // connection), answers an open incoming INVITE, sends a BYE or CANCEL when
  // the dialog needs one and frees the slot once no transaction is left (a
  // tunnelled call at once).
  void close(uint32_t reason);
  // Frees the slot; reports closed and destroyed when nothing was reported yet.
  void destroy();
  // Hands a message of the call to the application's tunnel (slot 20).
  void transmitThroughTunnel(const char* bytes, uint32_t length);
  const char* localTag() const { return localTagText; }
  const char* callIdText() const { return callId; }
  const char* remoteTagText() const { return remoteTag; }
  const SipTransport& callTransport() const { return transport; }
  bool isConnected() const { return connected; }
  // Empty for an inactive connection.
  void statusText(TextBuffer* buffer) const;
  // The far end's name for the application (never empty when size >= 4).
  void remotePartyName(char* buffer, size_t size) const;
  bool readyToAnswer() const;
  void releasePendingAnswers();
  void freeResources();
  void setFailureReason(uint32_t reason) { failureReason = reason; }

  // The send call-up every server transaction of a call is given: true only
  // when the transaction's own final response went out.
  static bool sendServerResponse(void* stack, uint32_t statusCode, const char* reasonPhrase,
                                 bool carriesSdp, bool sdpIsOffer, uint32_t handle, uint32_t cseq,
                                 const char* requestBranch, uint32_t transitId,
                                 const ResponseHeaders& headers);
  // The send call-up every client transaction of a call is given.
  static bool sendClientRequest(void* stack, uint32_t type, uint32_t handle, uint8_t startFlag,
                                int32_t cseq, const char* branch, uint32_t transitId,
                                bool withCredentials, const InfoPayload& payload);

  static void setReceivedMessageHook(ConnectionReceivedMessageHook hook);
  // Tests: the generation of an inactive slot, to reach the wrap quickly.
  void setGenerationForTest(uint16_t value);
  // Tests: arms the call-establishment timer again, as a re-arming while a
  // message of the previous arming waits in the queue.
  void rearmCallEstablishmentTimerForTest() { armCallEstablishmentTimer(); }

 private:
  // Still the call `self` names: a close on the way destroys the call and
  // frees its transactions, so callers check before they go on.
  bool stillCurrent(ConnectionHandle self) const { return isActive() && handle() == self; }

  // --- lifecycle and dispatch (sip_connection.cpp) ---
  void reset(uint32_t port);
  void armCallEstablishmentTimer();
  void armFastUpdateTimer();
  void handleReceivedMessage(ReceivedPduFields& fields);
  void handleApiMessage(SipQueueMessage& message);
  void handleLocalIdentity(const LocalIdentityFields& fields);
  void handleTimer(uint32_t code, const TimerFields& fields);
  void onClientTransactionTimer(uint32_t code, const TimerFields& fields);
  void onServerTransactionTimer(uint32_t code, const TimerFields& fields);
  void finish(bool report, uint32_t reason);

  // --- received requests (sip_connection_request.cpp) ---
  // `arrivalConnection`: the TCP receive connection the request came on (0:
  // UDP or the tunnel); its answers go back on it while it is open.
  void handleRequest(const Rfc822State& message, const SipTransport& arrivedOn,
                     uint32_t sourceAddress, uint32_t arrivalConnection);
  void takeDialogIdentity(const SipRequest& request);
  void takeRequestState(const SipRequest& request, uint32_t viaTransit);
  void deliverNewRequest(const Rfc822State& message, const SipRequest& request);
  void takeSessionTimer(const SipRequest& request);
  void deliverRefer(const SipRequest& request);
  ServerTransaction* startServerTransaction(const Rfc822State& message, const SipRequest& request,
                                            uint32_t type, uint32_t transitId,
                                            uint32_t sourceAddress, uint32_t arrivalConnection,
                                            uint32_t rejection);
  // `request` is the parsed request that made the outcome (null for timers).
  void handleCompletedServerTransaction(ServerTransaction* transaction,
                                        const TransactionEvent& outcome, uint32_t rejection,
                                        const SipRequest* request);
  void connectIncoming();
  void checkInviteContentType(ServerTransaction* transaction, const Rfc822State* message);
  void handleIncomingInvite(const Rfc822State* message, bool hasSdp);
  void deliverOffer(const capability_set_ptr& previousAnswer);
  void deliverRemoteCapabilities(const capability_set_ptr& local, uint8_t isOffer);
  void handleReinvite(ServerTransaction* transaction, const Rfc822State* message);
  void handleAck(ServerTransaction* transaction, const Rfc822State* message);
  void cancelServerInvite(const ServerTransaction& cancel);
  void dispatchInfo(const SipInfoResult& info);
  bool sendResponse(uint32_t statusCode, const char* reasonPhrase, bool withSdp, bool isOffer,
                    uint32_t transitId, const ResponseHeaders& headers);
  bool sendResponseForReason(uint32_t reason, bool withSdp, bool isOffer, uint32_t transitId,
                             const ResponseHeaders& headers);

  // --- the session during the call (sip_connection_session.cpp) ---
  void handleLocalCapabilities(LocalCapabilitiesFields& fields);
  void handleOptions(OptionsFields& fields);
  void armUpdateTimer();
  void onUpdateDelayTimer(const TimerFields& fields);
  void sendSdpUpdate();
  bool startInDialogRequest(uint32_t type, const char* noTransit, const char* badTransit);
  void handleUpdateAnswer(const Rfc822State* response, bool hasSdp);
  void retryAfterRequestPending(ClientTransaction* failed);
  void refreshWithUpdateRefused(ClientTransaction* failed);
  void armSessionTimer();
  void onSessionTimer(const TimerFields& fields);
  void sessionRefresh();
  void handleInDialogApiMessage(const SipQueueMessage& message);
  void assignLocalPayloadTypes();

  // --- ending the call (sip_connection_close.cpp) ---
  // False when the BYE could not be started: the call is then destroyed.
  [[nodiscard]] bool sendBye();
  void cancelOpenInvites();
  void sendCancelFor(const ClientTransaction& invite);
  void answerOpenInvites();
  bool sendRequest(uint32_t type, int32_t cseq, const char* branch, bool withCredentials,
                   uint32_t transitId, const InfoPayload& payload);
  bool sendRequestOnSendTransit(uint32_t type, int32_t cseq, const char* branch,
                                bool withCredentials, const InfoPayload& payload);

  // --- transits and transmission (sip_connection_transit.cpp) ---
  uint32_t establishTransit(const SipUri& uri, bool resolveNow, bool withReceiver,
                            SipTcpReceiver* receiver);
  Transit* findTransit(uint32_t id);
  const Transit* findTransit(uint32_t id) const;
  Route* findRoute(uint32_t routeId);
  SipRouteTables routeTables() {
    return {transits, sip_connection_transits, routes, sip_connection_routes};
  }
  uint32_t sendTransitId() const;
  Transit* sendTransit();
  uint32_t outboundTransitId() const;
  bool openTransit(Transit* transit);
  void handleWorkerResponse(SipQueueMessage& message);
  void routeStateChanged(Route* route, bool release);
  void routeChanged(Transit* transit);
  int32_t transmissionInterface();
  uint32_t localAddress();
  uint32_t localPort(uint32_t remoteAddress, const SipTransport& routeTransport,
                     SipTcpReceiver* receiver);
  uint32_t localPortOrClose(uint32_t remoteAddress, const SipTransport& routeTransport,
                            SipTcpReceiver* receiver);
  uint32_t localPortForTransit(uint32_t transitId);
  bool localAddressRecord(uint32_t transitId);
  bool localContactRecord(uint32_t transitId, bool withTransport, SipUri* contact);
  bool transmit(const char* bytes, uint32_t length, const char* name, uint32_t transitId);
  // A response: on its request's connection while that is open, else on the
  // Via's transit, whose connection is opened on demand (RFC 3261 18.2.2).
  bool transmitResponse(const char* bytes, uint32_t length, const char* name, uint32_t transitId,
                        uint32_t arrivalConnection);
  static void localEndsOf(void* owner, const Route& route, SipSentEnds* ends);

  // --- the outgoing call (sip_connection_call.cpp) ---
  void handleConnect(ConnectFields& fields);
  bool startClientTransaction(uint32_t type, int32_t cseq, uint32_t transitId, bool withCredentials,
                              ClientTransaction** started);
  [[nodiscard]] bool prepareRequest(const char* method, uint32_t transitId,
                                    uint32_t recordTransitId, Transit** transit,
                                    uint32_t* address, uint32_t* port);
  bool sendInvite(int32_t cseq, const char* branch, bool withCredentials, uint32_t transitId);
  // `session` 0 draws a new session number.
  bool buildSdp(TextBuffer* body, bool isOffer, uint32_t routeAddress, uint32_t session = 0);
  // The request line, Via, Max-Forwards, From and To of a request.
  void writeRequestStart(TextBuffer* head, const char* method, const Transit& requestLine,
                         const Transit& transit, uint32_t address, uint32_t port,
                         const char* branch, bool epidOnlyWithRemote,
                         bool withRemoteTag = true);
  void writeFrom(TextBuffer* head, bool epidOnlyWithRemote);
  void writeContact(TextBuffer* head);
  // Supported, Session-Expires and Min-SE of a request that offers the timer.
  void writeSessionTimer(TextBuffer* head);
  void writeAuthorization(TextBuffer* head, const char* method, int32_t cseq, bool withCredentials,
                          const Transit* requestLine, bool repeatLast);
  void handleResponse(const Rfc822State& message, const SipTransport& arrivedOn);
  void handleTransactionResult(ClientTransaction* transaction, const TransactionEvent& outcome,
                               const Rfc822State* response, bool hasSdp, uint32_t statusCode);
  void handleInviteSuccess(ClientTransaction* transaction, const Rfc822State* response,
                           bool hasSdp);
  void connectFailed(int32_t cseq, const char* branch, uint32_t transitId, uint32_t reason);
  void connectFailedFor(ClientTransaction* transaction, uint32_t reason);
  void sendAck(int32_t cseq, const char* branch, uint32_t transitId);
  void sendAckForFailure(int32_t cseq, const char* branch, uint32_t transitId);
  void writeAndSendAck(int32_t cseq, const char* branch, uint32_t sendTransitId,
                       uint32_t requestLineTransitId);
  void retryRedirect(ClientTransaction* failed);
  void retryAuthenticated(ClientTransaction* failed, bool isProxy);
  void retrySessionInterval(ClientTransaction* failed);
  void retryWithoutEncryption(ClientTransaction* failed);
  bool retryWith(ClientTransaction* failed, uint32_t transitId, bool withCredentials,
                 const char* noTransaction, const char* noTransit, const char* badTransit);
  bool analyseSdp(const Rfc822State* message, bool isOffer);
  void freeClient(ClientTransaction* transaction);

  SipTimer callEstablishmentTimer;
  SipTimer fastUpdateTimer;
  bool fastUpdateRepeated = false;
  SipTimer sessionTimer;
  SipTimer updateDelayTimer;
  uint16_t index = 0;
  std::atomic<uint16_t> generation{0};
  std::atomic<bool> active{false};
  SipStack* stack = nullptr;
  BLOCK_ALLOCATOR* sdpAllocator = nullptr;
  bool registeredMode = false;
  uint32_t failureReason = 0;

  // Addressing
  Transit transits[sip_connection_transits];
  Route routes[sip_connection_routes];
  uint32_t targetTransit = sip_no_transit;
  uint32_t remoteContactTransit = sip_no_transit;
  uint32_t recordRouteTransit = sip_no_transit;
  uint32_t proxyTransit = sip_no_transit;
  uint32_t requestLineTransit = sip_no_transit;
  uint8_t tlsOption = 1;
  AuthState wwwAuthentication;
  AuthState proxyAuthentication;
  PeerInfo peer{};

  // Call state
  bool closing = false;
  // A CANCEL waits for the INVITE's first provisional response (RFC 3261 9.1).
  bool cancelWanted = false;
  uint32_t closeReason = 0;
  bool closeReported = false;
  bool applicationKnows = false;
  int32_t nextCSeq = 1;
  bool outgoing = false;
  bool connected = false;
  bool redirected = false;
  uint32_t redirectCount = 0;
  bool reInviteInProgress = false;
  bool remoteCapabilitiesDelivered = false;
  uint32_t maxTransmitBitRate = 4'000'000;
  uint32_t maxReceiveBitRate = 4'000'000;
  RegistrationHandle registrationHandle = sip_no_registration;
  SipTransport transport;
  capability_set_ptr remoteCapabilities;
  capability_set_ptr localCapabilities;
  capability_set_ptr localAnswerCapabilities;
  uint8_t farEndCameraControl = 0;
  uint8_t localCameraControl = 0;
  uint8_t telephoneEvent = 1;
  sdp_media_lines mediaLines{};
  bool sessionTimerEnabled = true;
  uint32_t sessionInterval = 500;
  uint32_t minSessionInterval = 0;
  uint32_t refresher = 0;
  bool refreshWithInvite = false;
  ClientTransactionList clientTransactions;
  ServerTransactionList serverTransactions;

  // Texts
  char displayName[sip_connection_text_bytes] = {};
  char userAgent[sip_connection_text_bytes] = {};
  char localHost[sip_connection_text_bytes] = {};
  int32_t interfaceNumber = -1;
  SipUri localContact;
  uint8_t isFocus = 0;
  char remoteTargetName[sip_connection_text_bytes] = {};
  char routeSet[sip_route_set_bytes] = {};
  char remoteContactName[sip_connection_text_bytes] = {};
  char localUser[sip_connection_text_bytes] = {};
  SipUri remoteUri;
  SipUri localUri;
  bool localUriBuilt = false;
  char localTagText[local_tag_bytes] = {};
  char localEpid[local_tag_bytes] = {};
  char remoteTag[local_tag_bytes] = {};
  char remoteEpid[local_tag_bytes] = {};
  char callId[sip_call_id_bytes] = {};

  // Media description
  sdp_crypto_set keys{};
  bfcp_participant_info participant{};
  sdp_media_directions directions{};
  uint32_t farEndViaAddress = 0;
  uint16_t mediaPorts[4] = {};
  uint32_t mediaAddress = 0;
  StreamAddresses streams{};

  // The offer's session number belongs to its request: a retransmission
  // carries the same bytes.
  int32_t offerCseq = 0;
  uint32_t offerSession = 0;

  bool infoOutstanding = false;
  bool portInContact = false;
  bool ready = true;
  bool sdpSeen = false;
  SipTcpReceiver* tcpReceiver = nullptr;
};
