// The SIP main thread and the worker threads: each takes one message at a
// time, copies it out of its queue and ends the read, then acts on it.
#include <variant>

#include "platform/clock.h"
#include "platform/thread.h"
#include "shared/include/sip_stack.h"
#include "shared/timer/msg_indication_queue.h"
#include "shared/net/network_support.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_registration.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/sip_stack/sip_tcp_rx.h"
#include "shared/sip_stack/sip_timer.h"
#include "shared/timer/timer.h"

// --- Threads ---

void SipStack::startThreads() {
  // A worker that cannot be created ends the start with an exception, while those created before
  // it keep running until stopThreads is called.
  for (uint32_t i = 0; i < numWorkerThreads; ++i) {
    if (debug_pthread_create(&workerThreadIds[i], debug_pthread_thread_kind::joinable,
                             &SipStack::workerThreadFn, this, __FILE__, __LINE__,
                             "workerThreadFn") != 0) {
      sipLog(log_level_error, "Failed to create worker thread");
      throw InitialisationFailedException();
    }
    // Counted only after a successful create, so stopThreads posts to and joins exactly the
    // threads that exist.
    ++workersStarted;
  }
  if (debug_pthread_create(&mainThreadId, debug_pthread_thread_kind::joinable,
                           &SipStack::mainThreadFn, this, __FILE__, __LINE__,
                           "mainThreadFn") != 0) {
    // Null is how stopThreads knows that there is no main thread to post to or join.
    mainThreadId = nullptr;
    sipLog(log_level_error, "Failed to create main thread");
    throw InitialisationFailedException();
  }
}

namespace {

// Tests' shutdown only: a full queue drains while its reader runs.
void postStop(MessageIndicationQueue* queue) {
  while (!queue->post<>(MSG_STACK_STOP, sip_no_connection)) platform_thread_yield();
}

}  // namespace

// The main thread is stopped and joined before the workers are told to stop. postStop retries for
// as long as a queue is full, so it relies on a running reader, which the null check and the
// workersStarted count ensure.
void SipStack::stopThreads() {
  if (mainThreadId != nullptr) {
    postStop(mainQ);
    platform_thread_join(mainThreadId);
    mainThreadId = nullptr;
  }
  // A stop is taken by whichever worker reads it, and each worker returns after one, so three
  // workers need three stops. All are posted before the first join; joining after a single post
  // could wait for a worker that did not get it.
  for (uint32_t i = 0; i < workersStarted; ++i) postStop(workerQ);
  for (uint32_t i = 0; i < workersStarted; ++i) platform_thread_join(workerThreadIds[i]);
  // With both counters at zero a second call does nothing for the workers, and a new start numbers
  // them from 0 again.
  workersStarted = 0;
  nextWorkerNumber = 0;
}

// The thread API takes a plain function, so startThreads passes this as the argument and it is
// cast back here. The thread ends when the loop returns.
void SipStack::mainThreadFn(void* stack) { static_cast<SipStack*>(stack)->mainLoop(); }

void SipStack::workerThreadFn(void* stack) { static_cast<SipStack*>(stack)->workerLoop(); }

// --- The SIP main thread ---

namespace {

// Written by the thread that sets the observer and read by the main thread. The release store and
// acquire load make what was written before the set visible to the observer's call.
std::atomic<SipStack::MessageObserver> message_observer{nullptr};

// Destination of a message: a connection or registration slot of the stack.
template <typename Object>
void deliver(SipQueueMessage& message, Object* object, const char* currentLabel,
             const char* staleLabel) {
  // The null check has to come before isCurrent. The second test catches a destination such as
  // 0xFFFFFFFF, which names no object whatever its index bits select.
  if (object == nullptr || sip_handle_addresses_nothing(message.destination)) {
    // Dropping the record releases what it carries.
    sipLog(log_level_trace, "Discard");
    return;
  }
  // A slot outlives the handles given out for it. Handle 0xC0050002 means slot 2 in generation 5,
  // so a message can arrive after that slot has moved on.
  if (object->isCurrent(message.destination)) {
    sipLog(log_level_trace, "%s %x", currentLabel, message.destination);
    object->handleMessage(message);
    return;
  }
  sipLog(log_level_trace, "%s", staleLabel);
  // The slot's object still sees a stale message before the record is dropped.
  object->handleStaleMessage(message);
  sipLog(log_level_trace, "Discarded");
}

}  // namespace

// Each pass pairs one beginRead with one endRead, either directly for an indication or inside
// sipReadMessage for a message. A new path through the loop must keep that pairing.
void SipStack::mainLoop() {
  sipLog(log_level_trace, "THREAD_ID: %s = %u", "SIP main thread", platform_thread_current_id());
  for (;;) {
    sipLog(log_level_debug, "Main thread waiting for message");
    mainQ->beginRead();
    sipLog(log_level_debug, "Main thread received message");
    uint32_t index = 0;
    uint32_t bits = 0;
    if (mainQ->takeIndication(&index, &bits)) {
      mainQ->endRead(true);
      sipLog(log_level_debug, "Indication");
      if ((bits & sip_kill_indication) != 0) {
        sipLog(log_level_trace, "Got kill indication for %x", index);
        // An indication brings a bare slot index, not a handle with a generation. An empty slot or
        // an inactive connection is left alone.
        Connection* connection = connectionAt(index);
        if (connection != nullptr && connection->isActive()) connection->close(16);
      }
      continue;
    }
    sipLog(log_level_debug, "Main thread handling message");
    // The whole message is copied out and the read ended before anything acts
    // on it: acting takes timer, table and application locks, which other
    // threads hold while they post to this queue.
    SipQueueMessage message;
    sipReadMessage(*mainQ, &message);
    sipLog(log_level_debug, "Main thread RX MSG : %08x", message.code);
    // Returns before the observer and dispatch, so neither of them sees the stop message.
    if (message.code == MSG_STACK_STOP) return;
    // Loaded once per message, so the null test and the call use the same pointer even if it is
    // replaced in between. The observer runs before dispatch, while the record still holds
    // everything it carries.
    if (MessageObserver observer = message_observer.load(std::memory_order_acquire))
      observer(message);
    dispatch(message);
  }
}

// Null removes the observer. A call already under way on the main thread may still be running when
// this returns.
void SipStack::setMessageObserverForTest(MessageObserver observer) {
  message_observer.store(observer, std::memory_order_release);
}

// Groups 1 and 2 name the kind of object directly, while group 3 is shared and decided by the
// handle. Timer 0x3400000b is group 3; with destination 0xC0050002 the kind bits are 0xC0000000,
// so it goes to connection slot 2.
void SipStack::dispatch(SipQueueMessage& message) {
  uint32_t group = sip_message_group(message.code);
  if (group == 3) {
    uint32_t kind = message.destination & sip_handle_kind_mask;
    if (kind == sip_registration_kind) {
      group = 2;
    } else if (kind == sip_connection_kind) {
      group = 1;
    } else {
      // The group stays 3, so the message falls to the default case below and ends as an
      // unrecognised one.
      sipLog(log_level_warning, "Unrecognised handle %08x associated with message %08x",
             message.destination, message.code);
    }
  }
  // The index is not checked by whoever posted: one beyond the table
  // addresses no object.
  uint32_t index = sip_handle_index(message.destination);
  switch (group) {
    case 1:
      deliver(message, connectionAt(index), "Message for connection",
              "Stale connection message");
      return;
    case 2:
      deliver(message, registrationAt(index), "Message for registration",
              "Stale registration message");
      return;
    default:
      handleUnassociatedMessage(message);
      return;
  }
}

void SipStack::handleUnassociatedMessage(SipQueueMessage& message) {
  switch (message.code) {
    case MSG_LISTEN:
      handleListen();
      return;
    // Needs no action: the message has already been logged and shown to the observer by the time
    // it gets here.
    case MSG_STACK_BARRIER:
      return;
    case MSG_START_LOGGING:
      sipLog(log_level_trace, "Start Logging");
      setMessageLogger(std::get<LoggingFields>(message.fields).function);
      return;
    case MSG_UDP_PDU_RX_NOOBJ:
      handleUdpPdu(message);
      return;
    case MSG_TCP_PDU_RX_NOOBJ:
      handleTcpPdu(message);
      return;
    case MSG_TCP_CLEANUP:
      sipLog(log_level_debug, "TCP cleanup timer");
      // The timer is set again after the reaping, so the 30,000 ms to the next run count from its
      // end.
      reapIdleTcpThreads();
      if (cleanupTimer != nullptr)
        cleanupTimer->set(timer_now() + sip_cleanup_interval_ms, this, sip_no_connection,
                          SIP_TIMER_TCP_CLEANUP, 0);
      return;
    default:
      sipLog(log_level_error, "Unrecognised unassociated message in queue %08x", message.code);
      return;
  }
}

// --- Worker threads ---

void SipStack::workerLoop() {
  sipLog(log_level_trace, "THREAD_ID: %s = %u", "SIP worker thread",
         platform_thread_current_id());
  uint32_t number = 0;
  {
    // Workers start side by side, so the shared counter is read and raised under the mutex. The
    // number only tells the workers apart in the log.
    debug_pthread_scoped_lock lock(&workeridMutex, __FILE__, __LINE__);
    number = nextWorkerNumber++;
  }
  for (;;) {
    sipLog(log_level_debug, "Worker thread %u waiting for message", number);
    workerQ->beginRead();
    sipLog(log_level_debug, "Worker thread %u got message", number);
    uint32_t index = 0;
    uint32_t bits = 0;
    if (workerQ->takeIndication(&index, &bits)) {
      // The worker's read is ended before the main queue is touched, so the two queues are not
      // held together. The main thread is the one that acts on the indication.
      workerQ->endRead(true);
      mainQ->setIndication(index, bits);
      continue;
    }
    SipQueueMessage message;
    sipReadMessage(*workerQ, &message);
    if (message.code == MSG_STACK_STOP) return;
    sipLog(log_level_debug, "Worker RX MSG: %08x", message.code);
    // Both tests are needed: a message cut off right after its code has the expected code but
    // holds NoFields.
    auto* request = std::get_if<OpenSocketFields>(&message.fields);
    if (message.code != MSG_OPEN_CONN_TCP_SOCKET || request == nullptr) {
      sipLog(log_level_error, "Worker thread %u: Unhandled worker message", number);
      continue;
    }
    // The read has already ended, so other workers can take messages while this one waits for its
    // connect.
    openTcpSocket(number, message.destination, *request);
  }
}

// Runs the connect on the worker and posts the outcome to the main queue, a failure as socket -1.
// The requester's handle becomes the destination, so dispatch can find the object that asked, or
// treat the answer as stale.
void SipStack::openTcpSocket(uint32_t worker, uint32_t requester, const OpenSocketFields& request) {
  sipLog(log_level_trace, "worker opening socket for route %08x", request.routeValue);
  sipLog(log_level_trace, "Attempting %I:%u", request.address, uint32_t{request.port});
  uint64_t started = platform_clock_ms();
  // There is no TLS: a TLS request falls back to plain TCP, as every secure
  // connect of the network layer does.
  int socket = network_tcp_connect(request.address, request.port);
  if (socket != -1) {
    sipLog(log_level_debug, "Worker thread %u:Socket open", worker);
    sipLog(log_level_trace, "Opened TCP connection to %I:%u", request.address,
           uint32_t{request.port});
  } else {
    sipLog(log_level_debug, "Worker thread %u:Failed to open socket", worker);
    // The elapsed time only chooses the wording: a failure after 31,000 ms is logged as a timeout,
    // one after 2,000 ms is not.
    if (platform_clock_ms() - started <= 30'000)
      sipLog(log_level_warning, "TCP Connection to %I:%u failed", request.address,
             uint32_t{request.port});
    else
      sipLog(log_level_warning, "TCP Connection to %I:%u failed (timeout)", request.address,
             uint32_t{request.port});
  }
  // The socket travels in a pointer-sized field; the reader owns it then.
  if (!mainQ->post<const void*, uint32_t>(MSG_OPEN_CONN_TCP_SOCKET_RESP, requester,
                                          reinterpret_cast<const void*>(intptr_t{socket}),
                                          request.routeValue)) {
    sipLog(log_level_warning, "Failed to post message on msgQ");
    // No reader will own the socket when the post fails, so it is closed here. For -1 this does
    // nothing.
    OwnedSocket(socket).close();
  }
}
