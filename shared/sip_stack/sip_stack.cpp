// The stack object: configuration, pools, handles, the clean-up timer and the
// status page. The API is in sip_stack_api.cpp, the threads in
// sip_stack_threads.cpp.
#include "shared/include/sip_stack.h"

#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/socket.h"
#include "shared/net/dns_resolver.h"
#include "shared/timer/msg_indication_queue.h"
#include "shared/net/network_support.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_authentication.h"
#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_message_log.h"
#include "shared/sip_stack/sip_registration.h"
#include "shared/sip_stack/sip_response_headers.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/sip_stack/sip_tcp_rx.h"
#include "shared/sip_stack/sip_timer.h"
#include "shared/sip_stack/sip_transaction.h"
#include "shared/sip_stack/sip_utils.h"
#include "shared/timer/timer.h"

// One DNS look-up of the stack in flight.
struct DnsLookupRecord {
  // Set by getDnsLookup and cleared by releaseDnsLookup, both under "&sip_stack_mutex". While it
  // is set the record belongs to one look-up, which is why resolveHost can fill in the other
  // fields without the lock.
  bool inUse = false;
  uint32_t destination = 0;  // the handle the answer goes to
  uint32_t value = 0;        // the caller's value, returned with the answer
  // Set once in createObjects and kept across uses, because the DNS call-up is handed only the
  // record and must find its way back to the queue and the pool.
  SipStack* stack = nullptr;
};

SipStack& sipStack() {
  // Never destroyed: the stack's threads run until the process ends, and
  // static destruction must not take their mutexes away from under them.
  static SipStack& stack = *new SipStack;
  return stack;
}

namespace {

// A post that does not fit raises the kill indication of the connection it was
// for; the main thread then closes that connection.
bool overflowMapping(uint32_t destination, uint32_t* index, uint32_t* bits) {
  // The index is used as a connection slot, so handles below sip_connection_kind are turned away
  // first. Without that test, a lost post for something else would raise the kill indication of
  // whichever connection shares its index.
  if (sip_handle_addresses_nothing(destination) || destination < sip_connection_kind)
    return false;
  *index = sip_handle_index(destination);
  *bits = sip_kill_indication;
  return true;
}

// "&sip_stack_mutex" is taken inside the DNS client's call-ups, so it ranks
// above the client's look-up mutex.
constexpr uint32_t kSipStackMutexRank = dns_resolver_lookup_mutex_rank + 0x100;

// Carries every outcome of a look-up to the main queue, with address 0 standing for failure. The
// value goes back untouched so that the asker can match the answer to its question;
// establishOwnerTransit, for instance, passes the route's id. If the queue is missing or refuses
// the post, a warning is logged and the answer is dropped.
void postResolveAnswer(SipStack* stack, uint32_t destination, uint32_t address, uint32_t value) {
  MessageIndicationQueue* queue = stack->mainQueue();
  if (queue == nullptr || !queue->post<uint32_t, uint32_t>(MSG_RESOLVE_CONN_HOSTNAME_RESP,
                                                          destination, address, value))
    sipLog(log_level_warning, "Failed to post message on msgQ");
}

// Runs as the DNS client's call-up and uses the first A record, skipping other types: for results
// of AAAA, A, A the second one gives the address. With no A record, a count of zero or less, or
// null results, the address stays 0 and the asker gets a failed answer.
void dnsLookupDone(void* user, int32_t count, const DnsResult* results) {
  auto* record = static_cast<DnsLookupRecord*>(user);
  uint32_t address = 0;
  for (int32_t i = 0; i < count && results != nullptr; ++i) {
    if (results[i].record_type != dns_type_a) continue;
    address = ip_address_to_ipv4(results[i].address);
    break;
  }
  // Everything needed from the record is read before it is released. Once released, another thread
  // may claim it at once and overwrite destination and value. Posting first also means that a
  // look-up no longer counted as in use has already tried to deliver its answer.
  SipStack* stack = record->stack;
  postResolveAnswer(stack, record->destination, address, record->value);
  stack->releaseDnsLookup(record);
}

}  // namespace

// --- Lifetime ---

// The stack's mutexes other than "&sip_stack_mutex", registered at init.
struct SipStackInitialiser {
  struct NamedMutex {
    platform_mutex SipStack::*mutex;
    const char* name;
  };
  // Positions matter here. Entry 0 is the one registered with kSipStackMutexRank, so
  // "&sip_stack_mutex" has to stay first, and each entry's index is also its bit in
  // registeredMutexes.
  static constexpr NamedMutex kMutexes[] = {
      {&SipStack::sip_stack_mutex, "&sip_stack_mutex"},
      {&SipStack::workeridMutex, "&workeridMutex"},
      {&SipStack::connectionTableMutex, "&connectionTableMutex"},
      {&SipStack::registrationTableMutex, "&registrationTableMutex"},
      {&SipStack::registrationCallMutex, "&registrationCallMutex"},
      {&SipStack::sipStateMachineMutex, "&sipStateMachineMutex"},
      {&SipStack::sipUdpListMutex, "&sipUdpListMutex"},
  };

  static void registerMutex(SipStack& stack, uint32_t which) {
    const NamedMutex& entry = kMutexes[which];
    debug_pthread_mutex_attributes attributes{which == 0 ? kSipStackMutexRank : 0};
    if (debug_pthread_mutex_init_attr(&(stack.*entry.mutex), &attributes, entry.name, __FILE__,
                                      __LINE__) != 0) {
      sipLog(log_level_error, "Failed to initialise mutex");
      throw InitialisationFailedException();
    }
    // The bit is set only after the mutex has been initialised, so destroyMutexes can follow a
    // partial start. If entry 3 fails, the mask is 1 + 2 + 4 = 7 and just entries 0, 1 and 2 are
    // destroyed.
    stack.registeredMutexes |= 1u << which;
  }
  static void destroyMutexes(SipStack& stack) {
    for (uint32_t which = 0; which < std::size(kMutexes); ++which)
      if (stack.registeredMutexes & (1u << which))
        debug_pthread_mutex_destroy(&(stack.*kMutexes[which].mutex), __FILE__, __LINE__);
    stack.registeredMutexes = 0;
  }
};

// Joins two draws of 0 to 65534 into one word, the first as the upper half: draws of 1 and 2 give
// 65538. The largest result is 65534 * 65536 + 65534 = 4294901758, which still fits in 32 bits.
uint32_t SipStack::drawStartWord() {
  uint32_t first = platform_random_u32() % 65535;
  uint32_t second = platform_random_u32() % 65535;
  return first * 65536 + second;
}

// Builds everything the threads will use, and throws at the first failure without undoing anything
// itself. init catches the exception and calls freeObjects, so each pointer set here must be one
// that freeObjects can delete whether or not the later steps were reached.
void SipStack::createObjects(const SipStackConfig& config) {
  (void)sip_log_category();
  numConnections = config.numConnections;
  numRegistrations = config.numRegistrations;
  numWorkerThreads = config.numWorkerThreads;
  numAuthentications = config.numRegistrations;
  callbacks = config.callbacks;
  userData = config.userData;
  isFocus = config.isFocus != nullptr ? *config.isFocus : 0;

  // Random starting points make it unlikely that a restarted stack hands out the same branch and
  // call numbers as its previous run, which far ends may still remember.
  nextBranch = drawStartWord();
  nextCallId = drawStartWord();
  sdpCounter = 0;

  // The pools scale with the number of connections. For 100 connections there are 400 client
  // transactions, 400 server transactions and 400 response buffers, shared by all owners rather
  // than reserved for each.
  transactionPools = new SipTransactionPools;
  createClientTransactionPool(transactionPools, 4 * numConnections);
  createServerTransactionPool(transactionPools, 4 * numConnections);
  if (!createResponseBufferPool(4 * numConnections)) {
    sipLog(log_level_error, "Failed to initialise SIP utils");
    throw InitialisationFailedException();
  }

  tcpServiceManager = config.tcpServiceManager;
  udpPortManager = config.udpPortManager;
  sipPort = static_cast<uint16_t>(config.sipPort);
  sipsPort = static_cast<uint16_t>(config.sipsPort);
  udpPort = static_cast<uint16_t>(config.udpPort);
  // -1 means no socket. changePorts relies on it to tell whether a listener was running, so these
  // must not start at 0, which is a valid descriptor.
  udpSocket = -1;
  tcpListenSocket = -1;
  sipsListenSocket = -1;

  // Every mutex before anything that may lock one.
  for (uint32_t which = 0; which < std::size(SipStackInitialiser::kMutexes); ++which)
    SipStackInitialiser::registerMutex(*this, which);

  // A non-null mainQ also marks the stack as created. init refuses to run again on it, while the
  // allocators, the in-use counts and statusPage return early without it. It must therefore be
  // made after the mutexes, since those callers go on to lock one as soon as they see the queue.
  mainQ = new MessageIndicationQueue(numConnections * 1000, numConnections, overflowMapping,
                                     "main Q");
  workerQ = new MessageIndicationQueue(numConnections * 200, numConnections, overflowMapping,
                                       "worker Q");

  // At least one slot is allocated even for zero workers, and the trailing parentheses set every
  // slot to null, so a slot whose thread was never started can be told from a used one.
  workerThreadIds = new platform_thread*[numWorkerThreads > 0 ? numWorkerThreads : 1]();
  connections = new Connection[numConnections];
  registrations = new Registration[numRegistrations];
  authentications = new Authentication[numAuthentications];

  messageLogger = nullptr;
  createIntake();
  initTcpRxThreadList();

  for (uint32_t i = 0; i < numConnections; ++i) connections[i].init(static_cast<uint16_t>(i), this);
  for (uint32_t i = 0; i < numRegistrations; ++i)
    registrations[i].init(static_cast<uint16_t>(i), this);
  for (uint32_t i = 0; i < numAuthentications; ++i) authentications[i].init(this);

  // Twice the connection count, so that the limit in takeRfc822StateLocked leaves half for callers
  // other than streams: with 100 connections there are 200 objects, and streams may hold 100 at
  // most.
  numRfc822States = 2 * numConnections;
  rfc822States = new Rfc822State[numRfc822States];
  rfc822InUse = 0;
  rfc822StreamHeld = 0;
  streamIntakeStopping = false;
  numDnsLookups = 2 * numConnections;
  dnsLookups = new DnsLookupRecord[numDnsLookups];
  for (uint32_t i = 0; i < numDnsLookups; ++i) dnsLookups[i].stack = this;
  dnsLookupsUsed = 0;

  cleanupTimer = new SipTimer;
  if (!cleanupTimer->create()) throw InitialisationFailedException();
  cleanupTimer->set(timer_now() + sip_cleanup_interval_ms, this, sip_no_connection,
                    SIP_TIMER_TCP_CLEANUP, 0);
}

// Starts the stack or leaves it as it was. A failure in timer_init returns before anything is
// made; a later one stops whatever threads were started and only then frees the objects they use.
// Exceptions other than the two types caught here pass through to the caller without that
// clean-up.
bool SipStack::init(SipStackConfig config) {
  // Both tests are needed: mainQ is set early in createObjects, while running turns true only at
  // the very end, once the threads have been started.
  if (running.load(std::memory_order_acquire) || mainQ != nullptr) {
    sipLog(log_level_error, "SIP stack already initialised");
    return false;
  }
  if (timer_init() != 0) {
    sipLog(log_level_error, "Failed to initialise SIP");
    return false;
  }
  try {
    createObjects(config);
    startThreads();
  } catch (const CommonException&) {
    sipLog(log_level_error, "Failed to initialise SIP");
    // Nothing half made stays behind, so init may be tried again.
    stopThreads();
    freeObjects();
    return false;
  } catch (const std::bad_alloc&) {
    sipLog(log_level_error, "Failed to initialise SIP");
    stopThreads();
    freeObjects();
    return false;
  }
  // The release store pairs with the acquire loads in init and shutdown, so a thread that reads
  // true also sees the objects built before it.
  running.store(true, std::memory_order_release);
  sipLog(log_level_trace, "SIP initialied OK");
  return true;
}

// Does nothing unless init succeeded, so a second call is harmless once the first has finished.
// running is cleared last, which keeps init refusing until the old objects are gone.
void SipStack::shutdown() {
  if (!running.load(std::memory_order_acquire)) return;
  // Intake threads post into the queues: they end first.
  stopIntake();
  // Look-ups still in flight would answer into freed records: the DNS client's
  // shutdown completes them now, while the queue still takes their answers.
  if (dnsLookupsInUse() > 0) dns_resolver_shutdown();
  stopThreads();
  freeObjects();
  running.store(false, std::memory_order_release);
}

// Serves both shutdown and a failed init, so any pointer may still be null; deleting null does
// nothing, and each pointer is nulled afterwards to allow another init. The threads must have
// ended before the call, because the queues, tables and mutexes they use all go away here.
void SipStack::freeObjects() {
  // Timers first, so nothing posts into the queues while they are emptied.
  delete cleanupTimer;
  cleanupTimer = nullptr;
  freeIntake();
  delete[] connections;
  connections = nullptr;
  delete[] registrations;
  registrations = nullptr;
  delete[] authentications;
  authentications = nullptr;
  // The transactions' timers go with their records, before the queue they post to.
  delete transactionPools;
  transactionPools = nullptr;
  // Queued messages give back what they carry (assembly objects, capability
  // sets, sockets) before the pools go.
  drainQueues();
  delete mainQ;
  mainQ = nullptr;
  delete workerQ;
  workerQ = nullptr;
  delete[] rfc822States;
  rfc822States = nullptr;
  numRfc822States = 0;
  rfc822InUse = 0;
  rfc822StreamHeld = 0;
  delete[] dnsLookups;
  dnsLookups = nullptr;
  numDnsLookups = 0;
  dnsLookupsUsed = 0;
  destroyResponseBufferPool();
  delete[] workerThreadIds;
  workerThreadIds = nullptr;
  // The mutexes go after the last step that may lock one: releaseRfc822State and releaseDnsLookup
  // both take "&sip_stack_mutex", and a drained message may give back an object.
  SipStackInitialiser::destroyMutexes(*this);
  numConnections = numRegistrations = numWorkerThreads = numAuthentications = 0;
  callbacks = {};
  userData = nullptr;
  messageLogger = nullptr;
}

// Reads both queues until they are empty. Indications are taken and dropped, since freeObjects has
// already deleted the connections they name. Ordinary messages are read into a local that ends
// with each pass, so one message's contents are gone before the next is read. A null queue, as
// after an early failure of init, is skipped.
void SipStack::drainQueues() {
  for (MessageIndicationQueue* queue : {mainQ, workerQ}) {
    if (queue == nullptr) continue;
    while (queue->tryBeginRead()) {
      uint32_t index = 0;
      uint32_t bits = 0;
      if (queue->takeIndication(&index, &bits)) {
        queue->endRead(true);
        continue;
      }
      SipQueueMessage message;
      sipReadMessage(*queue, &message);
    }
  }
}

// --- Pools ---

// Under "&sip_stack_mutex": the first free object, marked taken; a stream's
// only while streams hold fewer than N, so that datagrams and the tunnel
// always find one of the other N.
Rfc822State* SipStack::takeRfc822StateLocked(bool forStream) {
  // The limit works one way. Streams stop at numConnections objects, but other callers may take
  // any free object, even all of them, so a stream can find none while it is still below its own
  // limit.
  if (forStream && rfc822StreamHeld >= numConnections) return nullptr;
  for (uint32_t i = 0; i < numRfc822States; ++i) {
    Rfc822State& state = rfc822States[i];
    if (state.inUse) continue;
    state.inUse = true;
    state.heldByStream = forStream;
    ++rfc822InUse;
    if (forStream) ++rfc822StreamHeld;
    sipLog(log_level_debug, "%u rfc822 states in use", rfc822InUse);
    return &state;
  }
  return nullptr;
}

Rfc822State* SipStack::getRfc822State() {
  Rfc822State* state = nullptr;
  {
    debug_pthread_scoped_lock lock(&sip_stack_mutex, __FILE__, __LINE__);
    state = takeRfc822StateLocked(false);
    if (state == nullptr) {
      sipLog(log_level_error, "out of RFC822 state objects");
      return nullptr;
    }
  }
  // Reset outside the lock to keep the lock short. The object is already marked in use, so no
  // other thread can be given it meanwhile.
  state->reset();
  return state;
}

// Like getRfc822State, but waits up to waitMs for an object within the streams' share. Returns
// null when the time runs out or stopStreamRfc822Waits ends the wait, so an intake thread must be
// ready to go on without one.
Rfc822State* SipStack::getStreamRfc822State(uint64_t waitMs) {
  Rfc822State* state = nullptr;
  {
    debug_pthread_scoped_lock lock(&sip_stack_mutex, __FILE__, __LINE__);
    // One fixed deadline for the whole loop. Every release wakes all waiters, and a waiter that
    // loses the race goes back to waiting; a fresh interval each time could stretch the wait
    // without end.
    uint64_t deadline = platform_clock_ms() + waitMs;
    bool waited = false;
    // Taking is tried before the stop flag is looked at, so an object that is free is still handed
    // out during a stop; the flag only prevents waiting.
    while ((state = takeRfc822StateLocked(true)) == nullptr && !streamIntakeStopping) {
      if (!waited) sipLog(log_level_trace, "Waiting for a free RFC822 state object");
      waited = true;
      if (debug_pthread_cond_timedwait(&rfc822Freed, &sip_stack_mutex, deadline, __FILE__,
                                       __LINE__) != 0) {
        state = takeRfc822StateLocked(true);  // one freed just as the wait ran out
        break;
      }
    }
    if (state == nullptr) {
      sipLog(log_level_error, "out of RFC822 state objects");
      return nullptr;
    }
  }
  state->reset();
  return state;
}

// Null and an object already free are ignored, so the counts cannot drop twice for one use. That
// check cannot recognise a late second release after the object has been taken again, so a holder
// must forget its pointer on release, as ServerTransaction does with storedRequest.
void SipStack::releaseRfc822State(Rfc822State* state) {
  if (state == nullptr) return;
  debug_pthread_scoped_lock lock(&sip_stack_mutex, __FILE__, __LINE__);
  if (!state->inUse) return;
  state->inUse = false;
  --rfc822InUse;
  if (state->heldByStream) --rfc822StreamHeld;
  state->heldByStream = false;
  sipLog(log_level_debug, "%u rfc822 states in use", rfc822InUse);
  // Wakes all waiters rather than one, because each must check the streams' limit again for
  // itself; an object released by a datagram's holder does not help a stream that is already at
  // the limit.
  rfc822Freed.broadcast();
}

void SipStack::stopStreamRfc822Waits() {
  debug_pthread_scoped_lock lock(&sip_stack_mutex, __FILE__, __LINE__);
  // Set under the same mutex the waiters hold while testing it, so a waiter cannot miss the
  // wake-up between its test and its wait. It stays set until createObjects clears it, so later
  // stream requests do not wait either.
  streamIntakeStopping = true;
  rfc822Freed.broadcast();
}

void SipStack::copyRfc822State(Rfc822State* destination, const Rfc822State* source) {
  if (destination == nullptr || source == nullptr) return;
  destination->copyFrom(*source);
}

uint32_t SipStack::rfc822StatesInUse() {
  // Checked before locking, because the mutex exists only between createObjects and freeObjects.
  if (mainQ == nullptr) return 0;
  debug_pthread_scoped_lock lock(&sip_stack_mutex, __FILE__, __LINE__);
  return rfc822InUse;
}

DnsLookupRecord* SipStack::getDnsLookup() {
  debug_pthread_scoped_lock lock(&sip_stack_mutex, __FILE__, __LINE__);
  for (uint32_t i = 0; i < numDnsLookups; ++i) {
    if (dnsLookups[i].inUse) continue;
    dnsLookups[i].inUse = true;
    ++dnsLookupsUsed;
    sipLog(log_level_debug, "%u dns lookups in use", dnsLookupsUsed);
    return &dnsLookups[i];
  }
  sipLog(log_level_error, "out of DNS lookup objects");
  return nullptr;
}

void SipStack::releaseDnsLookup(DnsLookupRecord* record) {
  if (record == nullptr) return;
  debug_pthread_scoped_lock lock(&sip_stack_mutex, __FILE__, __LINE__);
  if (!record->inUse) return;
  record->inUse = false;
  --dnsLookupsUsed;
  sipLog(log_level_debug, "%u dns lookups in use", dnsLookupsUsed);
}

uint32_t SipStack::dnsLookupsInUse() {
  if (mainQ == nullptr) return 0;
  debug_pthread_scoped_lock lock(&sip_stack_mutex, __FILE__, __LINE__);
  return dnsLookupsUsed;
}

// Tries to give each request exactly one answer on the main queue, whether the host is a dotted
// address, the look-up runs, no record is free or the client refuses. The answer may be posted
// before this returns, so the caller must set its waiting state first, as establishOwnerTransit
// does with ROUTE_RESOLVING.
void SipStack::resolveHost(uint32_t handle, const char* host, uint32_t value) {
  uint32_t address = 0;
  if (host != nullptr && parseDottedIpv4(host, &address)) {
    postResolveAnswer(this, handle, address, value);
    return;
  }
  DnsLookupRecord* record = getDnsLookup();
  if (record == nullptr) {
    // Answered as a failed look-up: the asker waits for this answer.
    sipLog(log_level_error, "Could not get a DNS Lookup object");
    postResolveAnswer(this, handle, 0, value);
    return;
  }
  // Filled in before dns_lookup is called, since the call-up may run before that call returns.
  // Once the look-up is accepted, dnsLookupDone releases the record, and it must not be touched
  // here again.
  record->destination = handle;
  record->value = value;
  // Not under "&sip_stack_mutex": the call-up takes it, maybe on this thread.
  if (!dns_lookup(host, nullptr, dns_type_a, dnsLookupDone, record)) {
    // A refused look-up is answered as a failed one, so the asker is not left
    // waiting for an answer that never comes.
    releaseDnsLookup(record);
    postResolveAnswer(this, handle, 0, value);
  }
}

// --- Counters ---

uint32_t SipStack::takeBranch() {
  // The lock makes reading and incrementing one step, so two threads cannot be given the same
  // number. The same holds for the two counters below.
  debug_pthread_scoped_lock lock(&sip_stack_mutex, __FILE__, __LINE__);
  return nextBranch++;
}

uint32_t SipStack::takeCallId() {
  debug_pthread_scoped_lock lock(&sip_stack_mutex, __FILE__, __LINE__);
  return nextCallId++;
}

uint32_t SipStack::takeSdpCounter() {
  debug_pthread_scoped_lock lock(&sip_stack_mutex, __FILE__, __LINE__);
  return sdpCounter++;
}

// --- Connections and registrations ---

Connection* SipStack::connectionAt(uint32_t index) const {
  // freeObjects sets the count to 0, so after a shutdown every index gives null instead of a
  // pointer into a deleted table.
  return index < numConnections ? &connections[index] : nullptr;
}

Registration* SipStack::registrationAt(uint32_t index) const {
  return index < numRegistrations ? &registrations[index] : nullptr;
}

// Takes the first inactive slot that accepts activation. The table lock spans both the test and
// the activation, so two callers cannot claim one slot. A slot that refuses is passed over and the
// search goes on; sip_no_connection comes back when none accepts or the stack is not created.
ConnectionHandle SipStack::allocateConnection(const SipTransport& transport,
                                              SipTcpReceiver* receiver, uint32_t localPort,
                                              uint32_t mode, bool applicationKnows,
                                              bool outgoing) {
  if (mainQ == nullptr) return sip_no_connection;
  debug_pthread_scoped_lock lock(&connectionTableMutex, __FILE__, __LINE__);
  for (uint32_t i = 0; i < numConnections; ++i) {
    Connection& connection = connections[i];
    if (connection.isActive()) continue;
    if (!connection.activate(transport, receiver, localPort, mode != 0, applicationKnows,
                             outgoing)) continue;
    ConnectionHandle handle = connection.handle();
    sipLog(log_level_trace, "Allocated handle %08x", handle);
    return handle;
  }
  sipLog(log_level_error, "No connections available");
  return sip_no_connection;
}

RegistrationHandle SipStack::allocateRegistration(const SipTransport& transport,
                                                  uint32_t presenceMode) {
  if (mainQ == nullptr) return sip_no_registration;
  debug_pthread_scoped_lock lock(&registrationTableMutex, __FILE__, __LINE__);
  for (uint32_t i = 0; i < numRegistrations; ++i) {
    Registration& registration = registrations[i];
    if (registration.isActive()) continue;
    if (!registration.activate(transport, presenceMode)) continue;
    RegistrationHandle handle = registration.handle();
    sipLog(log_level_trace, "Allocated handle %08x", handle);
    return handle;
  }
  sipLog(log_level_error, "No registrations available");
  return sip_no_registration;
}

Registration* SipStack::getRegistration(RegistrationHandle handle) {
  if (sip_handle_addresses_nothing(handle)) return nullptr;
  Registration* registration = registrationAt(sip_handle_index(handle));
  // The index only picks the slot. Comparing the whole handle as well rejects one that carries a
  // valid index but is not the handle the slot holds now.
  if (registration == nullptr || !registration->isActive() || registration->handle() != handle)
    return nullptr;
  return registration;
}

uint32_t SipStack::countActiveConnections() {
  uint32_t count = 0;
  for (uint32_t i = 0; i < numConnections; ++i) count += connections[i].isActive() ? 1 : 0;
  return count;
}

uint32_t SipStack::countActiveRegistrations() {
  uint32_t count = 0;
  for (uint32_t i = 0; i < numRegistrations; ++i) count += registrations[i].isActive() ? 1 : 0;
  return count;
}

// Looks for a registration of this identity whose dialog route has a TCP connection and returns
// that connection's handle. A match without one still writes its address, and the search
// continues: if the first match has handle 0 and the second has a handle, the second's address
// replaces the first's. A result of 0 can therefore come with an address filled in, or with
// *address untouched if no route was found.
uint32_t SipStack::findRegistrationRoute(const char* identity, uint32_t* address) {
  if (identity == nullptr) return 0;
  for (uint32_t i = 0; i < numRegistrations; ++i) {
    Registration& registration = registrations[i];
    if (!registration.isActive() || !registration.inPresenceMode() ||
        std::strcmp(registration.identity(), identity) != 0)
      continue;
    uint32_t tcpHandle = 0;
    uint32_t routeAddress = 0;
    if (!registration.dialogRoute(&tcpHandle, &routeAddress)) continue;
    if (address != nullptr) *address = routeAddress;
    if (tcpHandle != 0) return tcpHandle;
  }
  return 0;
}

// The registration's own 401 answerer: a dialog of the identity answers its
// server's challenges with the same credentials and state.
AuthState* SipStack::findRegistrationAuthentication(const char* identity) {
  // The result points into the registration itself and is not a copy, so what a dialog changes
  // there is seen by the registration too, and the pointer must not outlive the registration
  // table.
  if (identity == nullptr) return nullptr;
  for (uint32_t i = 0; i < numRegistrations; ++i) {
    Registration& registration = registrations[i];
    if (registration.isActive() && registration.inPresenceMode() &&
        std::strcmp(registration.identity(), identity) == 0)
      return &registration.serverAuthentication();
  }
  return nullptr;
}

void SipStack::changePorts(uint32_t newUdpPort, uint32_t newSipPort, uint32_t newSipsPort) {
  bool wasListening = false;
  // The listen thread owns its socket: shutting it down ends the thread's
  // accept, and the thread closes it.
  if (int socket = tcpListenSocket.exchange(-1); socket != -1) {
    sipLog(log_level_info, "Changing SIP port");
    (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::both);
    wasListening = true;
  }
  if (int socket = sipsListenSocket.exchange(-1); socket != -1) {
    sipLog(log_level_info, "Changing SIPS port");
    (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::both);
    wasListening = true;
  }
  // Stored before listen is called, so the new listeners can pick them up. Values are cut to 16
  // bits: 70000 would become 4464. The UDP port is only recorded; nothing here touches the UDP
  // socket.
  udpPort = static_cast<uint16_t>(newUdpPort);
  sipPort = static_cast<uint16_t>(newSipPort);
  sipsPort = static_cast<uint16_t>(newSipsPort);
  // Listening resumes only if at least one of the two listeners was running, so changing the ports
  // of a stack that was not listening does not open any.
  if (wasListening) (void)listen();
}

// --- Message logging ---

void SipStack::logReceivedMessage(const char* text, uint32_t length, const char* labelSummary,
                                  uint32_t remoteAddress, uint16_t remotePort,
                                  uint32_t localAddress, uint16_t localPort) {
  // Held during the logger's call too, so once setMessageLogger returns, the previous logger is no
  // longer running. In turn, a logger must not call back into anything that takes this mutex, such
  // as takeBranch or setMessageLogger.
  debug_pthread_scoped_lock lock(&sip_stack_mutex, __FILE__, __LINE__);
  if (messageLogger == nullptr) return;
  SipMessageLogRecord record{};
  record.direction = 0;
  record.handle = 0;
  record.kind = 4;
  ip_address_from_ipv4(&record.sourceAddress, remoteAddress);
  record.sourcePort = remotePort;
  ip_address_from_ipv4(&record.destinationAddress, localAddress);
  record.destinationPort = localPort;
  record.wallClockMs = timer_wall_clock_ms();
  messageLogLabel(&record, labelSummary);
  int32_t result = messageLogger(&record, text, length);
  sipLog(log_level_debug, "Logged SIP message %d", result);
}

void SipStack::logSentMessage(const char* text, uint32_t length, const char* labelSummary,
                              uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                              uint16_t remotePort, uint32_t handle) {
  debug_pthread_scoped_lock lock(&sip_stack_mutex, __FILE__, __LINE__);
  if (messageLogger == nullptr) return;
  SipMessageLogRecord record{};
  // The mirror of a received record: direction is 1 instead of 0, the local end becomes the
  // source, and the owner's handle is recorded, where a received message is logged with 0.
  record.direction = 1;
  record.handle = handle;
  record.kind = 4;
  ip_address_from_ipv4(&record.sourceAddress, localAddress);
  record.sourcePort = localPort;
  ip_address_from_ipv4(&record.destinationAddress, remoteAddress);
  record.destinationPort = remotePort;
  record.wallClockMs = timer_wall_clock_ms();
  messageLogLabel(&record, labelSummary);
  int32_t result = messageLogger(&record, text, length);
  sipLog(log_level_debug, "Logged SIP message %d", result);
}

void SipStack::setMessageLogger(SipMessageLogFunction function) {
  debug_pthread_scoped_lock lock(&sip_stack_mutex, __FILE__, __LINE__);
  // Null turns message logging off, since both log functions return early without a logger.
  messageLogger = function;
}

// --- Status ---

void SipStack::statusPage(TextBuffer* page) {
  if (mainQ == nullptr) return;
  text_buffer_printf(page, "<br>");
  text_buffer_printf(page, "Endpoint SIP(S):<br>\n");
  text_buffer_printf(page, "Num active connections = %u/%u <br>\n", countActiveConnections(),
                     numConnections);
  text_buffer_printf(page, "Num active registrations = %u/%u <br>\n", countActiveRegistrations(),
                     numRegistrations);
  text_buffer_printf(page, "Num free server transactions = %u/%u <br>\n",
                     transactionPools->freeServer(), transactionPools->serverCapacity());
  text_buffer_printf(page, "Num free client transactions = %u/%u <br>\n",
                     transactionPools->freeClient(), transactionPools->clientCapacity());
  text_buffer_printf(page, "Unprocessed UDP messages waiting %u/%u <br>\n", udpOverflowCount(),
                     64u);
  // The active count is taken afresh here, so it may differ from the figure printed above if a
  // connection started or ended in between. Every slot is then asked for its text, active or not.
  if (countActiveConnections() > 0) {
    text_buffer_printf(page, "<b>Active connection status list:</b><br>\n");
    for (uint32_t i = 0; i < numConnections; ++i) connections[i].statusText(page);
  }
  if (countActiveRegistrations() > 0) {
    text_buffer_printf(page, "<b>Active registration status list:</b><br>\n");
    for (uint32_t i = 0; i < numRegistrations; ++i) registrations[i].statusText(page);
  }
}
