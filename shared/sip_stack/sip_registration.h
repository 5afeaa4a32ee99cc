// shared/sip_stack/sip_registration.h: one slot of the stack's registration
// table (registering the local user with a registrar, or publishing presence).
// MSG_REGISTER sends REGISTER on the registration's own routes (UDP, or TCP
// connected through a worker of the stack before the first request goes),
// answers 401 and 407 challenges, refreshes the registration before it
// expires (a SipTimer, code 0x22000000), and MSG_REGISTRATION_DESTROY removes
// it with an Expires of 0 before the slot is freed. Requests of the registrar
// (the NOTIFY of the presence subscription) are answered in server
// transactions; an access-list NOTIFY moves the presence steps on. Outcomes
// go to slots 25 (registered), 26 (state, detail) and 27 (destroyed).
// Threads: activate runs on the allocating thread under "&registrationTableMutex"
// for an inactive slot only; everything else on the SIP main thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string_view>

#include "shared/include/sip_stack.h"
#include "shared/sip_stack/sip_auth_state.h"
#include "shared/sip_stack/sip_route.h"
#include "shared/sip_stack/sip_timer.h"
#include "shared/sip_stack/sip_transaction.h"
#include "shared/sip_stack/sip_transport.h"
#include "shared/sip_stack/sip_utils.h"

struct SipQueueMessage;
struct SipRoutedMessage;
struct RegisterFields;
struct TimerFields;
struct TextBuffer;
struct SipRequest;
class ResponseHeaders;

// What the presence steps publish: availability and activity, each a value
// and its description.
struct RegistrationPresence {
  uint32_t activity = 400;
  char activityText[64] = "Active";
  uint32_t availability = 300;
  char availabilityText[64] = "online";
};

// A registration is refreshed this long before it expires, and never asks for
// a refresh sooner than the minimum expiry allows.
constexpr uint32_t registration_minimum_expires_seconds = 30;
constexpr uint64_t registration_refresh_lead_ms = 10000;
// Milliseconds from a REGISTER's answer to its refresh, for an expiry in
// seconds (computed in 64 bits: an expiry of days does not wrap).
[[nodiscard]] uint64_t registrationKeepaliveDelayMs(uint32_t expiresSeconds);
// The detail reported with a lost registration: the Retry-After for the codes
// whose Retry-After means "try again then", else 0.
[[nodiscard]] uint32_t registrationFailureDetail(uint32_t code, uint32_t retryAfterSeconds);
// The presence steps, in the order a registered presence identity takes them.
enum RegistrationPresenceStep : uint8_t {
  REGISTRATION_PRESENCE_NONE = 0,
  REGISTRATION_PRESENCE_SUBSCRIBE = 1,      // SUBSCRIBE to the roaming access-control list
  REGISTRATION_PRESENCE_PUBLISH = 2,        // SERVICE with setPresence
  REGISTRATION_PRESENCE_ACCESS_RIGHTS = 3,  // SERVICE with setACE
};
// What the server offered and what has been done so far.
struct RegistrationPresenceFlags {
  bool offersPresence = false;
  bool offersAccessList = false;
  bool subscribed = false;
  bool accessNotifySeen = false;
  bool presencePublished = false;
  bool accessRightsPublished = false;
};
// The step to start after a success; NONE when there is none or when it is
// the step already in progress.
[[nodiscard]] RegistrationPresenceStep registrationNextPresenceStep(
    const RegistrationPresenceFlags& flags, RegistrationPresenceStep inProgress);
// The SOAP bodies of the presence steps, each line ended by CR LF, appended
// to `buffer`; false when the body did not fit. The identity and the texts
// are XML-escaped.
[[nodiscard]] bool registrationPresenceBody(TextBuffer* buffer, const char* identity,
                                            const RegistrationPresence& presence);
[[nodiscard]] bool registrationAccessRightsBody(TextBuffer* buffer, uint32_t deltaNum);
// The "deltaNum=" of an access-list NOTIFY body (the number may be quoted),
// saturated at 32 bits; false when the body names none. The body is the
// peer's: it is read only within its length.
[[nodiscard]] bool registrationDeltaNum(std::string_view body, uint32_t* deltaNum);

// The states slot 26 reports.
enum RegistrationState : uint32_t {
  REGISTRATION_LOST = 2,          // the registrar refused it
  REGISTRATION_NO_RESPONSE = 3,   // no valid response, or no transaction
  REGISTRATION_NO_ROUTE = 4,      // nothing could be sent
  REGISTRATION_AUTH_FAILED = 5,   // a challenge could not be answered
  REGISTRATION_UNREGISTERED = 6,  // the deregistration was accepted
};

constexpr uint32_t registration_routes = 16;
constexpr uint32_t registration_transits = 8;
constexpr size_t registration_message_bytes = 8192;
constexpr size_t registration_tag_bytes = 65;
constexpr size_t registration_call_id_bytes = 128;

class Registration {
 public:
  static constexpr size_t identity_bytes = 257;

  void init(uint16_t index, SipStack* stack);
  bool activate(const SipTransport& transport, uint32_t presenceMode);

  RegistrationHandle handle() const;
  bool isActive() const { return active.load(std::memory_order_acquire); }
  bool isCurrent(uint32_t destination) const;
  bool inPresenceMode() const { return presenceMode; }
  // The identity it is registered under; empty while not registered.
  const char* identity() const { return registeredIdentity; }
  // What a request received for the registration is read against: its
  // transport, and its user address (user, host and port) as the contact.
  const SipTransport& registrationTransport() const { return transport; }
  const SipUri& userAddressUri() const { return userAddress; }
  // Random half, then the handle: responses route back by it.
  const char* localTag() const { return localTagText; }
  const char* callIdText() const { return callId; }
  const char* remoteTagText() const { return remoteTag; }
  // The answerer of 401 challenges, which dialogs of the identity share.
  AuthState& serverAuthentication() { return wwwAuthentication; }
  // The route a dialog of this identity sends through: the first existing of
  // spare, registrar for the contact and registrar whose transit is usable;
  // its TCP receive-thread handle (0 for UDP or none) and its address.
  bool dialogRoute(uint32_t* tcpHandle, uint32_t* address);

  void handleMessage(SipQueueMessage& message);
  void handleStaleMessage(SipQueueMessage& message);
  // A message routePdu placed here.
  void handleRouted(const SipRoutedMessage& routed);
  // Frees the slot and tells the application (slot 27).
  void destroy();
  void statusText(TextBuffer* buffer) const;
  // Arms the refresh `expires` seconds ahead, less the lead.
  void setKeepaliveTimer(uint32_t expires);

 private:
  void clearState(uint32_t defaultPort);
  void handleRegister(RegisterFields& fields);
  void handleDestroyRequest();
  void handleTimer(uint32_t code, const TimerFields& fields);
  void handleWorkerResponse(SipQueueMessage& message);
  void handleResponse(const SipRoutedMessage& routed);
  void handleRequest(const SipRoutedMessage& routed);
  void handleTransactionResult(ClientTransaction* transaction, const TransactionEvent& outcome,
                               uint32_t statusCode, uint32_t expiry);
  void retryAuthenticated(ClientTransaction* failed, bool proxy, uint32_t statusCode);
  // What a request of the registrar tells the registration (tags, the
  // access-list NOTIFY and its deltaNum).
  void takeRequestState(const SipRequest& request, const SipRoutedMessage& routed);
  ServerTransaction* startServerTransaction(const SipRoutedMessage& routed,
                                            const SipRequest& request, uint32_t transitId,
                                            uint32_t rejection);
  void handleServerOutcome(ServerTransaction* transaction, const TransactionEvent& outcome);
  static bool sendServerResponse(void* user, uint32_t statusCode, const char* reasonPhrase,
                                 bool carriesSdp, bool sdpIsOffer, uint32_t handle, uint32_t cseq,
                                 const char* requestBranch, uint32_t transitId,
                                 const ResponseHeaders& headers);
  bool sendResponse(uint32_t statusCode, const char* reasonPhrase, uint32_t transitId,
                    const ResponseHeaders& headers);
  void nextPresenceStep();
  // Starts a client transaction of `type` on `transitId`; false (the error
  // logged) when none is free or its route is gone.
  bool startTransaction(uint32_t type, uint32_t transitId, bool withCredentials,
                        const char* noTransaction);
  void freeClient(ClientTransaction* transaction);
  // Slot 26 with (state, detail), then destroy.
  void fail(uint32_t state, uint32_t detail);
  bool stillCurrent(RegistrationHandle self) const { return isActive() && handle() == self; }

  SipRouteTables routeTables() {
    return {transits, registration_transits, routes, registration_routes};
  }
  uint32_t establishTransit(const SipUri& uri);
  Transit* findTransit(uint32_t id) { return findOwnerTransit(routeTables(), id); }
  // Outbound proxy, spare, registrar for the contact, registrar.
  uint32_t registerTransitId() const;
  // Spare, registrar for the contact, registrar.
  uint32_t presenceTransitId() const;
  void routeStateChanged(Route* route);
  // The route's connection is counted and its socket still open.
  bool hasLiveConnection(const Route& route) const;
  // A TCP route without a live connection asks a worker for one and waits
  // (ROUTE_CONNECTING) until MSG_OPEN_CONN_TCP_SOCKET_RESP; false when it
  // could not even be asked.
  bool connectRoute(Route* route);
  // A TCP route without a live connection takes the one a request came on.
  void adoptRequestConnection(Route* route, uint32_t tcpHandle);
  // Every route's counted connection given back.
  void releaseConnections();
  // "user@address:port" of the local contact, after the scheme.
  void writeContactAddress(TextBuffer* buffer, uint32_t address, uint32_t port) const;

  static bool sendClientRequest(void* user, uint32_t type, uint32_t handle, uint8_t startFlag,
                                int32_t cseq, const char* branch, uint32_t transitId,
                                bool withCredentials, const InfoPayload& payload);
  bool sendRequest(uint32_t type, int32_t cseq, const char* branch, bool withCredentials,
                   uint32_t transitId);
  uint32_t localAddress();
  uint32_t localPort(const Route& route);
  bool transmit(const char* bytes, uint32_t length, const char* name, uint32_t transitId);
  static void localEndsOf(void* owner, const Route& route, SipSentEnds* ends);

  uint16_t index = 0;
  std::atomic<uint16_t> generation{0};
  std::atomic<bool> active{false};
  SipStack* stack = nullptr;
  bool presenceMode = false;
  SipTransport transport;
  AuthState wwwAuthentication;    // 401 challenges
  AuthState proxyAuthentication;  // 407 challenges
  // Each route's tcpReceiver holds one count of its connection (released
  // with the routes), so the registration's connections are its routes'.
  int32_t nextCSeq = 1;
  bool keepaliveFired = false;
  Route routes[registration_routes];
  Transit transits[registration_transits];
  uint32_t registrarTransit = 999'999;
  uint32_t contactTransit = 999'999;
  uint32_t spareTransit = 999'999;  // nothing sets it
  uint32_t proxyTransit = 999'999;
  SipTimer keepaliveTimer;
  RegistrationPresence presence;
  RegistrationPresenceStep presenceStep = REGISTRATION_PRESENCE_NONE;
  RegistrationPresenceFlags presenceFlags;
  uint32_t deltaNum = 0;
  char endpointId[65] = {};
  char registeredIdentity[identity_bytes] = {};
  char deviceName[257] = {};
  uint8_t socketOption = 0;
  char localTagText[registration_tag_bytes] = {};
  char remoteTag[registration_tag_bytes] = {};
  char remoteEpid[registration_tag_bytes] = {};
  char callId[registration_call_id_bytes] = {};
  uint32_t retryAfter = 0;
  SipUri userAddress;
  int32_t interfaceNumber = -1;
  ClientTransactionList clientTransactions;
  ServerTransactionList serverTransactions;
  char body[registration_message_bytes] = {};
};
