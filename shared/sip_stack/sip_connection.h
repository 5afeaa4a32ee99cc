// shared/sip_stack/sip_connection.h: the call dialog, one slot of the stack's
// fixed connection table. A slot is activated for a call (its generation moves
// on, so handles of earlier calls stop reaching it), receives the messages the
// main thread finds current for it, and is freed again when the call ends.
// FIXME: this is the dialog's frame: activation, handles, dispatch, stale
// messages, the call-establishment timer and closing a call at once. The SIP
// dialog itself (INVITE, answers, in-dialog requests, BYE and CANCEL) is not
// here yet; received messages go to the received-message hook.
// Threads: activate runs on the allocating thread under "&connectionTableMutex"
// for an inactive slot only; everything else runs on the SIP main thread. The
// active flag and the generation are atomics because dispatch reads them while
// another thread may be activating a free slot.
#pragma once
#include <atomic>
#include <cstdint>

#include "shared/capability_set/capability_set.h"
#include "shared/include/sip_stack.h"
#include "shared/sip_stack/sip_timer.h"
#include "shared/sip_stack/sip_transport.h"

struct SipQueueMessage;
struct ReceivedPduFields;
struct TimerFields;

// Tests stand in for the dialog here: called on the SIP main thread for each
// message that reaches a current connection through the tunnel.
using ConnectionReceivedMessageHook = void (*)(Connection* connection, bool isResponse,
                                               const Rfc822State& message);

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
  // fresh call state, a new local tag and the call-establishment timer.
  bool activate(const SipTransport& transport, SipTcpReceiver* receiver, bool registeredMode,
                bool applicationKnows, bool outgoing);

  ConnectionHandle handle() const;
  bool isActive() const { return active.load(std::memory_order_acquire); }
  // Active and `destination` is its handle or carries generation 0.
  bool isCurrent(uint32_t destination) const;
  uint16_t slotIndex() const { return index; }

  // SIP main thread.
  void handleMessage(SipQueueMessage& message);
  void handleStaleMessage(SipQueueMessage& message);
  // Tells the application once (closed, then destroyed, when it knows the
  // connection) and frees the slot.
  void close(uint32_t reason);
  // Frees the slot; reports closed and destroyed when nothing was reported yet.
  void destroy();
  // Hands a message of the call to the application's tunnel (slot 20).
  void transmitThroughTunnel(const char* bytes, uint32_t length);
  const char* localTag() const { return localTagText; }
  const SipTransport& callTransport() const { return transport; }
  // Empty for an inactive connection.
  void statusText(TextBuffer* buffer) const;

  static void setReceivedMessageHook(ConnectionReceivedMessageHook hook);
  // Tests: the generation of an inactive slot, to reach the wrap quickly.
  void setGenerationForTest(uint16_t value);
  // Tests: arms the call-establishment timer again, as a re-arming while a
  // message of the previous arming waits in the queue.
  void rearmCallEstablishmentTimerForTest() { armCallEstablishmentTimer(); }

 private:
  void reset();
  void armCallEstablishmentTimer();
  void handleReceivedMessage(ReceivedPduFields& fields);
  void handleApiMessage(SipQueueMessage& message);
  void handleTimer(uint32_t code, const TimerFields& fields);
  void finish(bool report, uint32_t reason);

  SipTimer callEstablishmentTimer;
  SipTimer fastUpdateTimer;
  SipTimer sessionTimer;
  SipTimer updateDelayTimer;
  uint16_t index = 0;
  std::atomic<uint16_t> generation{0};
  std::atomic<bool> active{false};
  SipStack* stack = nullptr;
  bool registeredMode = false;
  bool closing = false;
  uint32_t closeReason = 0;
  bool closeReported = false;
  bool applicationKnows = false;
  bool outgoing = false;
  bool connected = false;
  SipTransport transport;
  SipTcpReceiver* tcpReceiver = nullptr;
  capability_set_ptr remoteCapabilities;
  capability_set_ptr localCapabilities;
  capability_set_ptr localAnswerCapabilities;
  char localTagText[local_tag_bytes] = {};
};
