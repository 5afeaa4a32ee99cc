// shared/sip_stack/sip_transaction.h: the transaction layer of the SIP stack.
// A client transaction is a request the stack sends, with its retransmissions
// and the responses it takes; a server transaction is a request the stack
// received, with the response it owes and that response's retransmissions.
// Neither writes SIP text: each decides when a message is due and asks its
// owner (a dialog or a registration) through a send call-up, and reports what
// happened through a TransactionEvent the owner reads after each step. Both
// wait for their route to be resolved or connected before the first send.
//
// Timers (RFC 3261, T1 = 500 ms, T2 = 4 s, 64 x T1 = 32 s) are SipTimers: each
// arming posts MSG_TIMER {code, owner handle; generation, transaction id} to
// the SIP main thread; the owner finds the transaction by its id and calls
// onTimer with the code and the generation, and an arming that was replaced or
// cleared in the meantime is ignored. The tunnel counts as unreliable for the
// retransmission timers A, E and G and as reliable for D and K.
//
// Records come from two fixed pools sized once at init (4N each) and live on
// one owner's list from allocation to free.
//
// Threads: transactions are used on the SIP main thread only (tests drive them
// from one test thread). The pool mutexes ("&clientTransactionMutex",
// "&serverTransactionMutex") guard the free lists and counts only; the branch
// counter is the stack's, under "&sip_stack_mutex", never taken while a pool
// mutex is held. Send call-ups run with no lock held.
// Lock order: pool mutex -> log mutex; "&sip_stack_mutex" -> log mutex.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/mutex.h"
#include "shared/sip_stack/sip_info_body.h"
#include "shared/sip_stack/sip_method.h"
#include "shared/sip_stack/sip_response_headers.h"
#include "shared/sip_stack/sip_timer.h"
#include "shared/sip_stack/sip_transport.h"

class SipStack;
class Rfc822State;
struct TextBuffer;

// --- Timers ---

// The codes MSG_TIMER carries for transaction timers.
enum SipTransactionTimerCode : uint32_t {
  SIP_TIMER_A = 0x34000000,
  SIP_TIMER_B = 0x34000001,
  SIP_TIMER_D = 0x34000002,
  SIP_TIMER_E = 0x34000004,
  SIP_TIMER_F = 0x34000005,
  SIP_TIMER_K = 0x34000006,
  SIP_TIMER_G = 0x34000007,
  SIP_TIMER_H = 0x34000008,
  SIP_TIMER_I = 0x34000009,
  SIP_TIMER_J = 0x3400000A,
};

constexpr uint64_t sip_t1_ms = 500;
constexpr uint64_t sip_t2_ms = 4'000;
constexpr uint64_t sip_transaction_timeout_ms = 64 * sip_t1_ms;  // B, F, H; D over UDP
constexpr uint64_t sip_t4_wait_ms = 5'000;                        // I, J; K over UDP
// A final response the owner holds back (it answers 100 Trying meanwhile)
// gives up after this long, as an unanswered call does.
constexpr uint64_t sip_held_answer_ms = 64'000;

// Retransmission factors double after each arming; they stop growing long
// before the interval could overflow.
constexpr uint32_t sip_transaction_next_factor(uint32_t factor) {
  return factor < (1u << 16) ? factor * 2 : factor;
}

// A transit id that names no transit.
constexpr uint32_t sip_no_transit = 999'999;
constexpr size_t sip_branch_bytes = 64;
constexpr size_t sip_reason_phrase_bytes = 64;

// What one step of a transaction did; cleared at the start of every step.
struct TransactionEvent {
  // Client: a final response was taken. Server: the final response has been
  // acknowledged (the ACK) or has had its time (timer I or J).
  uint8_t final;
  // Client: that final response is a 2xx. Server: the response sent is 200, or
  // the INVITE is answered.
  uint8_t success;
  uint8_t terminated;  // the transaction has ended (by timer)
  // The step was refused (unexpected message, bad state), or the transaction
  // ended without any response.
  uint8_t error;
  // An INVITE client transaction that had already completed took another
  // response.
  uint8_t repeat;
  // Server: a request the owner must act on arrived: the request itself or
  // the ACK, never a retransmission, so the dialog handles each only once.
  uint8_t request;
};

// One timer of a transaction: the code its MSG_TIMER carries, the name logged
// when it fires and the step it runs. Each transaction keeps a table of these,
// one per timer slot.
template <typename Transaction>
struct TransactionTimerRule {
  uint32_t code;
  const char* fired;  // logged after the generation check
  void (Transaction::*handler)(TransactionEvent* event);
};

// --- Lists ---

// An owner's list of transactions, or a pool's free list. Each record knows
// the list it is on, so it can unlink itself in constant time.
template <typename Record>
struct TransactionList {
  Record* head = nullptr;
};

// The links every record carries.
template <typename Record>
struct TransactionLinks {
  Record* next = nullptr;
  Record** previousLink = nullptr;  // the pointer that points at this record
  TransactionList<Record>* list = nullptr;
};

// --- Send call-ups ---

// Writes and sends the request; true when it was sent. `startFlag` is 1 for
// the first send of a transaction and 0 for retransmissions.
using ClientSendCallup = bool (*)(void* user, uint32_t type, uint32_t handle, uint8_t startFlag,
                                  int32_t cseq, const char* branch, uint32_t transitId,
                                  bool withCredentials, const InfoPayload& payload);

// Writes and sends the response the transaction holds. The owner may send a
// provisional response instead while it is not ready to answer; the result
// says which went out: true only when the transaction's own (final) response
// was sent, which starts the retransmission and end timers.
using ServerSendCallup = bool (*)(void* user, uint32_t statusCode, const char* reasonPhrase,
                                  bool carriesSdp, bool sdpIsOffer, uint32_t handle, uint32_t cseq,
                                  const char* requestBranch, uint32_t transitId,
                                  const ResponseHeaders& headers);

// --- Client transactions ---

class ClientTransaction {
 public:
  enum State : uint32_t {
    idle = 0,
    resolving = 1,  // resolving for request
    opening_tcp = 2,
    trying = 3,
    proceeding = 4,
    completed = 5,
    terminated = 6,
  };

  // Creates the six timers; throws InitialisationFailedException when one
  // cannot be made.
  ClientTransaction();
  ClientTransaction(const ClientTransaction&) = delete;
  ClientTransaction& operator=(const ClientTransaction&) = delete;

  // Resets and stores the arguments; unless `defer`, applies the route state
  // (routeChanged) at once and returns its result. With `defer` the owner
  // sets credentials or the payload and applies the route state afterwards.
  [[nodiscard]] bool start(uint32_t type, const SipTransport& transport, uint32_t handle,
                           int32_t cseq, ClientSendCallup sendCallup, void* user,
                           uint32_t transitId, uint32_t routeState, bool defer);
  // A route state of the transit: ready sends the request; a lost route
  // resets the transaction and gives false.
  [[nodiscard]] bool routeChanged(uint32_t routeState);
  // A response with status code `statusCode` whose CSeq names `cseqMethod`.
  // A copy of `message` (may be null) is kept for replayResponse.
  void takeResponse(uint32_t statusCode, const char* cseqMethod, const Rfc822State* message,
                    TransactionEvent* event);
  // Runs the response rules again for the stored response.
  void replayResponse(TransactionEvent* event);
  // A MSG_TIMER of this transaction: `generation` is the message's sequence.
  void onTimer(uint32_t code, uint32_t generation, TransactionEvent* event);
  // A new transaction id from the stack's branch counter; timer messages of
  // the old id no longer find the transaction.
  void renewId();
  // A CANCEL names the transaction it cancels by that INVITE's branch.
  void setBranch(uint32_t number);
  uint32_t branchNumberValue() const { return branchNumber; }

  bool matchesTransit(uint32_t id) const { return transitId == id; }
  uint32_t transit() const { return transitId; }
  bool isActive() const { return state == trying || state == proceeding; }
  bool isStarted() const { return state >= trying && state <= terminated; }

  // The owner's settings before the route state is applied.
  void setWithCredentials(bool value) { withCredentials = value; }
  InfoPayload& requestPayload() { return payload; }

  State currentState() const { return state; }
  uint32_t transactionType() const { return type; }
  uint32_t transactionId() const { return id; }
  uint32_t ownerHandle() const { return handle; }
  int32_t cseqNumber() const { return cseq; }
  uint32_t lastStatusCode() const { return lastStatus; }
  const char* branchText() const { return branch; }
  const char* secondBranchText() const { return secondBranch; }
  // The copy of the last response taken, or null.
  const Rfc822State* lastResponseMessage() const { return lastResponse; }
  // The result of the latest send call-up (false before any).
  bool lastSendSucceeded() const { return lastSendOk; }
  ClientTransaction* nextInList() const { return links.next; }
  SipStack* ownerStack() const { return stack; }

  // "Client Transaction Type: %s <br>" and "Client Transaction State: %s <br>".
  void statusText(TextBuffer* buffer) const;

 private:
  friend struct ClientTransactionAccess;
  enum Slot : uint32_t { slot_a, slot_b, slot_d, slot_e, slot_f, slot_k, slot_count };
  using TimerRule = TransactionTimerRule<ClientTransaction>;
  static const TimerRule kTimerRules[slot_count];

  void reset();
  void bind(SipStack* owner, uint32_t branchNumber, uint32_t secondBranchNumber);
  void releaseResponseCopy();
  bool isInvite() const;
  void send();
  void arm(Slot slot, uint64_t delayMs);
  void stop(Slot slot);
  void applyResponseRules(uint32_t statusCode, TransactionEvent* event);
  void onTimerA(TransactionEvent* event);
  void onTimerB(TransactionEvent* event);
  void onTimerD(TransactionEvent* event);
  void onTimerE(TransactionEvent* event);
  void onTimerF(TransactionEvent* event);
  void onTimerK(TransactionEvent* event);
  void armRetransmission();

  bool withCredentials = false;
  State state = idle;
  uint32_t type = TRANSACTION_NONE;
  SipTransport transport;
  uint8_t startFlag = 0;
  InfoPayload payload;
  int32_t cseq = 0;
  uint32_t lastStatus = 0;
  // A response whose CSeq named another method is refused again on replay.
  bool lastResponseRefused = false;
  uint32_t branchNumber = 0;
  uint32_t id = 0;
  char branch[sip_branch_bytes] = {};
  uint32_t transitId = sip_no_transit;
  uint32_t secondBranchNumber = 0;
  char secondBranch[sip_branch_bytes] = {};
  Rfc822State* lastResponse = nullptr;
  SipTimer timers[slot_count];
  uint32_t factorA = 1;
  uint32_t factorE = 1;
  SipStack* stack = nullptr;
  uint32_t handle = 0xFFFFFFFF;
  ClientSendCallup sendCallup = nullptr;
  void* user = nullptr;
  bool lastSendOk = false;

 public:
  TransactionLinks<ClientTransaction> links;  // the pool's and the owner's lists only
};

// --- Server transactions ---

class ServerTransaction {
 public:
  enum State : uint32_t {
    idle = 0,
    resolving = 1,
    opening_tcp = 2,
    trying = 3,
    proceeding = 4,
    completed = 5,
    confirmed = 6,
    terminated = 7,
  };

  // Creates the four timers; throws InitialisationFailedException when one
  // cannot be made.
  ServerTransaction();
  // Gives the response header lines back to their pool.
  ~ServerTransaction();
  ServerTransaction(const ServerTransaction&) = delete;
  ServerTransaction& operator=(const ServerTransaction&) = delete;

  // Stores the arguments and applies the route state without sending: ready
  // makes an INVITE proceeding and any other kind trying. False (and reset)
  // for a lost route.
  [[nodiscard]] bool start(uint32_t type, const SipTransport& transport, uint32_t handle,
                           uint32_t cseq, const char* requestBranch, ServerSendCallup sendCallup,
                           void* user, uint32_t transitId, uint32_t routeState);
  // The response to send: a status code and phrase (cut to 63 characters), or
  // an internal reason code. When the transaction is completed and the
  // error flag or the code changed, the new response goes out at once.
  void setResponse(bool isError, uint32_t statusCode, const char* reasonPhrase);
  void setResponseReason(uint32_t reason);
  [[nodiscard]] bool routeChanged(uint32_t routeState, TransactionEvent* event);
  // A request for this transaction (the request itself, a retransmission, or
  // the ACK of an INVITE). A copy of `message` (may be null) is kept.
  void onRequest(uint32_t method, const char* methodName, const Rfc822State* message,
                 TransactionEvent* event);
  void onTimer(uint32_t code, uint32_t generation, TransactionEvent* event);
  // The owner is ready (or no longer ready) to answer: the first time the
  // flag is set, a held final response of an INVITE or an UPDATE with SDP
  // goes out.
  void releasePending(bool flag);

  bool matchesTransit(uint32_t id) const { return transitId == id; }
  bool isStarted() const { return state >= trying && state <= terminated; }

  // The owner gathers the request's header lines here before start
  // (copyRequestHeaders); start puts the transaction type in.
  ResponseHeaders& responseHeaders() { return headers; }

  State currentState() const { return state; }
  uint32_t transactionType() const { return type; }
  uint32_t transactionId() const { return id; }
  uint32_t ownerHandle() const { return handle; }
  uint32_t cseqNumber() const { return cseq; }
  const char* requestBranch() const { return branch; }
  bool responseIsError() const { return isError; }
  uint32_t responseCode() const { return statusCode; }
  const char* responsePhrase() const { return reasonPhrase; }
  // The copy of the last request taken, or null.
  const Rfc822State* requestMessage() const { return storedRequest; }
  // The final response has gone out (not only a provisional in its place).
  bool finalResponseSent() const { return finalSent; }
  ServerTransaction* nextInList() const { return links.next; }
  SipStack* ownerStack() const { return stack; }

  // "Server Transaction Type: %s <br>" and "Server Transaction State: %s <br>".
  void statusText(TextBuffer* buffer) const;

 private:
  friend struct ServerTransactionAccess;
  enum Slot : uint32_t { slot_g, slot_h, slot_i, slot_j, slot_count };
  using TimerRule = TransactionTimerRule<ServerTransaction>;
  static const TimerRule kTimerRules[slot_count];

  void reset();
  void bind(SipStack* owner, uint32_t transactionId);
  void releaseRequestCopy();
  bool isInvite() const;
  bool carriesSdp() const;
  // Runs the send call-up; when it sent the final response for the first
  // time, starts G and H (INVITE) or J (others).
  void send();
  void complete(TransactionEvent* event);
  void arm(Slot slot, uint64_t delayMs);
  void stop(Slot slot);
  void applyRouteState(uint32_t routeState, bool atStart, TransactionEvent* event);
  void onTimerG(TransactionEvent* event);
  void onTimerH(TransactionEvent* event);
  void onTimerI(TransactionEvent* event);
  void onTimerJ(TransactionEvent* event);

  State state = idle;
  uint32_t type = TRANSACTION_NONE;
  SipTransport transport;
  ResponseHeaders headers;
  uint32_t cseq = 0;
  uint32_t id = 0;
  char branch[sip_branch_bytes] = {};
  uint32_t transitId = sip_no_transit;
  Rfc822State* storedRequest = nullptr;
  SipTimer timers[slot_count];
  uint32_t factorG = 1;
  SipStack* stack = nullptr;
  uint32_t handle = 0xFFFFFFFF;
  ServerSendCallup sendCallup = nullptr;
  void* user = nullptr;
  bool isError = false;
  uint32_t statusCode = 200;
  char reasonPhrase[sip_reason_phrase_bytes] = "OK";
  bool pendingReleased = false;
  // The request was taken once: later ones are retransmissions.
  bool requestTaken = false;
  bool finalSent = false;

 public:
  TransactionLinks<ServerTransaction> links;  // the pool's and the owner's lists only
};

using ClientTransactionList = TransactionList<ClientTransaction>;
using ServerTransactionList = TransactionList<ServerTransaction>;

// --- Pools ---

template <typename Record>
struct TransactionPool {
  Record* records = nullptr;
  uint32_t capacity = 0;
  uint32_t freeCount = 0;
  TransactionList<Record> freeList;
  platform_mutex mutex;
  bool mutexRegistered = false;
};

// The stack's two pools.
struct SipTransactionPools {
  SipTransactionPools() = default;
  ~SipTransactionPools();
  SipTransactionPools(const SipTransactionPools&) = delete;
  SipTransactionPools& operator=(const SipTransactionPools&) = delete;

  TransactionPool<ClientTransaction> client;
  TransactionPool<ServerTransaction> server;

  uint32_t freeClient();
  uint32_t freeServer();
  uint32_t clientCapacity() const { return client.capacity; }
  uint32_t serverCapacity() const { return server.capacity; }
};

// Build the arrays and free lists once; a pool that cannot be built ("Failed
// to create client transaction pool") stays empty, and every allocation from
// it fails.
void createClientTransactionPool(SipTransactionPools* pools, uint32_t count);
void createServerTransactionPool(SipTransactionPools* pools, uint32_t count);

// The head of the free list, reset, bound to `stack` and put at the front of
// the owner's list; null ("Failed to allocate client transaction") when the
// pool is empty. A client transaction draws its branch number (also its id)
// and a second branch number from the stack's branch counter; a server
// transaction draws its id.
[[nodiscard]] ClientTransaction* allocateClientTransaction(ClientTransactionList* owner,
                                                           SipStack* stack);
[[nodiscard]] ServerTransaction* allocateServerTransaction(ServerTransactionList* owner,
                                                           SipStack* stack);
// Gives the record back (its message copy too) and clears the caller's pointer.
void freeClientTransaction(ClientTransaction** transaction);
void freeServerTransaction(ServerTransaction** transaction);
