// The stack's two transaction pools and the owners' lists.
#include <new>

#include "shared/include/sip_stack.h"
#include "shared/timer/msg_indication_queue.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_transaction.h"

// reset and bind are private to the transactions; this friend opens just those two to the pool
// code.
struct ClientTransactionAccess {
  static void reset(ClientTransaction& record) { record.reset(); }
  static void bind(ClientTransaction& record, SipStack* stack, uint32_t first, uint32_t second) {
    record.bind(stack, first, second);
  }
};

struct ServerTransactionAccess {
  static void reset(ServerTransaction& record) { record.reset(); }
  static void bind(ServerTransaction& record, SipStack* stack, uint32_t id) {
    record.bind(stack, id);
  }
};

namespace {

// previousLink holds the address of whichever pointer leads to the record, a list's head or a
// neighbour's next, so both cases need the same single write. Taking B out of A, B, C makes A's
// next point to C and C's previousLink point to A's next. A record on no list is left alone.
template <typename Record>
void unlink(Record* record) {
  TransactionLinks<Record>& links = record->links;
  if (links.previousLink == nullptr) return;
  *links.previousLink = links.next;
  if (links.next != nullptr) links.next->links.previousLink = links.previousLink;
  links.next = nullptr;
  links.previousLink = nullptr;
  links.list = nullptr;
}

// The record must be on no list, since its links are overwritten without being followed. It keeps
// the addresses of the list and of its head pointer, so a list must stay at the same address while
// it holds records.
template <typename Record>
void pushFront(TransactionList<Record>* list, Record* record) {
  TransactionLinks<Record>& links = record->links;
  links.next = list->head;
  if (list->head != nullptr) list->head->links.previousLink = &links.next;
  links.previousLink = &list->head;
  links.list = list;
  list->head = record;
}

// The plain texts each pool logs with; those with a count are chosen by the
// `client` flag where they are logged.
struct PoolTexts {
  const char* mutexName;
  const char* createFailed;
  const char* exhausted;
};
constexpr PoolTexts kClientTexts = {"&clientTransactionMutex",
                                    "Failed to create client transaction pool",
                                    "Failed to allocate client transaction"};
constexpr PoolTexts kServerTexts = {"&serverTransactionMutex",
                                    "Failed to create server transaction pool",
                                    "Failed to allocate server transaction"};

// The mutex is set up once and kept even when building the array fails, so a later call can try
// again with the same mutex. Until an array exists, capacity is 0 and the free list is empty,
// which makes each allocation fail cleanly with null.
template <typename Record>
void createPool(TransactionPool<Record>* pool, uint32_t count, bool client) {
  const PoolTexts& texts = client ? kClientTexts : kServerTexts;
  if (!pool->mutexRegistered) {
    if (debug_pthread_mutex_init(&pool->mutex, texts.mutexName, __FILE__, __LINE__) != 0) {
      sipLog(log_level_error, "%s", texts.createFailed);
      return;
    }
    pool->mutexRegistered = true;
  }
  debug_pthread_scoped_lock lock(&pool->mutex, __FILE__, __LINE__);
  // A later call keeps the existing array, whatever count it asks for, because records may already
  // be on owners' lists.
  if (pool->records != nullptr) return;  // sized once
  try {
    // Each constructor creates its timers and may throw. In that case new[] destroys the records
    // already built and releases the memory, so only the pointer needs settling here.
    pool->records = new Record[count];
  } catch (const InitialisationFailedException&) {
    pool->records = nullptr;
  } catch (const std::bad_alloc&) {
    pool->records = nullptr;
  }
  if (pool->records == nullptr) {
    sipLog(log_level_error, "%s", texts.createFailed);
    return;
  }
  pool->capacity = count;
  pool->freeCount = count;
  // Threaded from the end so that the free list hands out index 0 first.
  for (uint32_t i = count; i-- > 0;) pushFront(&pool->freeList, &pool->records[i]);
  if (client)
    sipLog(log_level_trace, "Allocated pool of %u client transactions", count);
  else
    sipLog(log_level_trace, "Allocated pool of %u server transactions", count);
}

// Moves the first free record to the front of the owner's list in one locked step, so free list
// and freeCount agree whenever the mutex is free. The record still carries its former state; the
// allocate functions reset and bind it afterwards.
template <typename Record>
Record* takeRecord(TransactionPool<Record>* pool, TransactionList<Record>* owner, bool client) {
  const char* exhausted = client ? kClientTexts.exhausted : kServerTexts.exhausted;
  // mutexRegistered is tested before locking because the mutex does not exist until createPool has
  // set it up.
  if (pool == nullptr || !pool->mutexRegistered || owner == nullptr) {
    sipLog(log_level_warning, "%s", exhausted);
    return nullptr;
  }
  debug_pthread_scoped_lock lock(&pool->mutex, __FILE__, __LINE__);
  Record* record = pool->freeList.head;
  if (record == nullptr) {
    sipLog(log_level_warning, "%s", exhausted);
    return nullptr;
  }
  unlink(record);
  pushFront(owner, record);
  --pool->freeCount;
  if (client)
    sipLog(log_level_trace, "Allocated client transaction. %u free", pool->freeCount);
  else
    sipLog(log_level_trace, "Allocated server transaction.  %u free", pool->freeCount);
  return record;
}

// The owner's list is not passed in: the record's own links are enough to take it out, wherever in
// that list it stands.
template <typename Record>
void giveBack(TransactionPool<Record>* pool, Record* record, bool client) {
  debug_pthread_scoped_lock lock(&pool->mutex, __FILE__, __LINE__);
  // Without this test a second return would raise freeCount again for a record that is already
  // free.
  if (record->links.list == &pool->freeList) return;  // freed twice
  unlink(record);
  pushFront(&pool->freeList, record);
  ++pool->freeCount;
  if (client)
    sipLog(log_level_trace, "Freed client transaction.  %u free", pool->freeCount);
  else
    sipLog(log_level_trace, "Freed server transaction.  %u free", pool->freeCount);
}

// Deletes all records, including those still on owners' lists, so owners must have finished with
// theirs. No lock is taken, and the mutex itself goes at the end, so no other thread may be using
// the pool by then.
template <typename Record>
void destroyPool(TransactionPool<Record>* pool) {
  delete[] pool->records;
  pool->records = nullptr;
  pool->capacity = pool->freeCount = 0;
  pool->freeList.head = nullptr;
  if (pool->mutexRegistered) debug_pthread_mutex_destroy(&pool->mutex, __FILE__, __LINE__);
  pool->mutexRegistered = false;
}

template <typename Record>
uint32_t countFree(TransactionPool<Record>* pool) {
  // A pool that was never set up has no mutex to lock and reports no free records.
  if (!pool->mutexRegistered) return 0;
  debug_pthread_scoped_lock lock(&pool->mutex, __FILE__, __LINE__);
  return pool->freeCount;
}

}  // namespace

SipTransactionPools::~SipTransactionPools() {
  destroyPool(&client);
  destroyPool(&server);
}

uint32_t SipTransactionPools::freeClient() { return countFree(&client); }
uint32_t SipTransactionPools::freeServer() { return countFree(&server); }

void createClientTransactionPool(SipTransactionPools* pools, uint32_t count) {
  createPool(&pools->client, count, true);
}

void createServerTransactionPool(SipTransactionPools* pools, uint32_t count) {
  createPool(&pools->server, count, false);
}

// Once takeRecord returns, the record is off the free list, so reset and bind run without the pool
// mutex. The order matters: the reset clears what the previous use left, then bind writes the new
// stack and numbers.
ClientTransaction* allocateClientTransaction(ClientTransactionList* owner, SipStack* stack) {
  SipTransactionPools* pools = stack != nullptr ? stack->transactionPoolSet() : nullptr;
  ClientTransaction* record = takeRecord(pools != nullptr ? &pools->client : nullptr, owner, true);
  if (record == nullptr) return nullptr;
  ClientTransactionAccess::reset(*record);
  // The counter's lock is taken only after the pool's is released.
  uint32_t first = stack->takeBranch();
  // Drawn in two statements because C++ leaves the evaluation order of function arguments open;
  // this way the first number drawn is the one passed as first.
  uint32_t second = stack->takeBranch();
  ClientTransactionAccess::bind(*record, stack, first, second);
  return record;
}

ServerTransaction* allocateServerTransaction(ServerTransactionList* owner, SipStack* stack) {
  SipTransactionPools* pools = stack != nullptr ? stack->transactionPoolSet() : nullptr;
  ServerTransaction* record = takeRecord(pools != nullptr ? &pools->server : nullptr, owner, false);
  if (record == nullptr) return nullptr;
  ServerTransactionAccess::reset(*record);
  // A server transaction draws one number, its id, from the same counter that client transactions
  // draw theirs from.
  ServerTransactionAccess::bind(*record, stack, stack->takeBranch());
  return record;
}

void freeClientTransaction(ClientTransaction** transaction) {
  if (transaction == nullptr || *transaction == nullptr) return;
  ClientTransaction* record = *transaction;
  *transaction = nullptr;
  // Its timers and its response copy go back before the record does.
  ClientTransactionAccess::reset(*record);
  // The stack is read after the reset and leads to the pool, so reset must leave that pointer in
  // place.
  SipStack* stack = record->ownerStack();
  if (stack == nullptr || stack->transactionPoolSet() == nullptr) return;
  giveBack(&stack->transactionPoolSet()->client, record, true);
}

void freeServerTransaction(ServerTransaction** transaction) {
  if (transaction == nullptr || *transaction == nullptr) return;
  ServerTransaction* record = *transaction;
  *transaction = nullptr;
  // The reset comes first because, once given back, the record may be handed out again by the next
  // allocation.
  ServerTransactionAccess::reset(*record);
  SipStack* stack = record->ownerStack();
  if (stack == nullptr || stack->transactionPoolSet() == nullptr) return;
  giveBack(&stack->transactionPoolSet()->server, record, false);
}
