// The debug mutex registry: registration, locking with bookkeeping, condition
// waits, the long-lock report and the slow-lock hook.
#include "shared/misc/pthread_support_debug.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/thread.h"
#include "shared/misc/pthread_support_debug_internal.h"
#include "shared/misc/runtime_misuse.h"

namespace {

// Atomic because debug_pthread_set_slow_lock_hook stores it without the layer's lock while
// unlocking and waiting threads read it. Null means no slow-lock reports.
std::atomic<debug_pthread_slow_lock_hook> slow_lock_hook{nullptr};

// The ranked mutexes the calling thread holds (outermost locks only). A thread
// holding more than this many at once is not checked beyond them.
constexpr int kMaxRankedHolds = 16;
// The record pointer stays valid while the entry exists: the hold is counted in lock_count, and
// debug_pthread_mutex_destroy exits while that is not zero.
struct ranked_hold {
  const DebugMutexRecord* record;
  uint32_t rank;
};
thread_local ranked_hold ranked_holds[kMaxRankedHolds];
// Number of entries in use at the front of ranked_holds. Both are thread-local, so they are read
// and changed without regard to other threads.
thread_local int ranked_hold_count = 0;

// Folds the address to one byte by XOR of its bytes, then takes the remainder: 0x1234 gives 0x12 ^
// 0x34 = 0x26, so 38 modulo the bucket count. Every address byte takes part, and the same address
// must always give the same bucket, or find_record would miss a registered mutex.
int bucket_of(const platform_mutex* mutex) {
  auto address = reinterpret_cast<uintptr_t>(mutex);
  uint8_t folded = 0;
  for (size_t byte = 0; byte < sizeof address; ++byte)
    folded ^= static_cast<uint8_t>(address >> (8 * byte));
  return folded % debug_layer_bucket_count;
}

// Caller holds the layer's lock.
DebugMutexRecord* find_record(debug_layer& layer, const platform_mutex* mutex) {
  List* bucket = &layer.buckets[bucket_of(mutex)];
  for (auto* record = static_cast<DebugMutexRecord*>(list_first(bucket)); record;
       record = static_cast<DebugMutexRecord*>(list_next(bucket, &record->bucket_node)))
    if (record->mutex == mutex) return record;
  return nullptr;
}

// Both tests are needed: locker_thread keeps its old value after an unlock, so without the hold
// count the last holder would still pass as the holder. Caller holds the layer's lock.
bool held_by(const DebugMutexRecord* record, uint32_t thread) {
  return record->hold_count > 0 && record->locker_thread == thread;
}

// Ranks must rise strictly along a thread's nested locks. Holding rank 20, a thread may lock rank
// 30, but 20 or 10 ends in runtime_misuse_exit. The check runs before the lock blocks, so a wrong
// order is caught even when no other thread contends.
void check_rank(const DebugMutexRecord* record, uint32_t self, const char* file, unsigned line) {
  // Rank 0 takes no part in the ordering. A mutex this thread already holds is let through as
  // well, since its own entry has an equal rank and would otherwise fail every recursive lock.
  if (record->rank == 0 || held_by(record, self)) return;
  for (int index = 0; index < ranked_hold_count; ++index) {
    const ranked_hold& held = ranked_holds[index];
    if (held.rank >= record->rank)
      runtime_misuse_exit("%s:%u - mutex \"%s\" (rank %u) locked while holding \"%s\" (rank %u)\n",
                          file, line, record->name, record->rank, held.record->name, held.rank);
  }
}

// Called at hold depth 0 only, so a recursive mutex has one entry however deep it is held. When
// the table is full the hold goes unnoted, and forget_ranked_hold later finds nothing to remove.
void note_ranked_hold(const DebugMutexRecord* record) {
  if (record->rank == 0 || ranked_hold_count == kMaxRankedHolds) return;
  ranked_holds[ranked_hold_count++] = {record, record->rank};
}

void forget_ranked_hold(const DebugMutexRecord* record) {
  for (int index = 0; index < ranked_hold_count; ++index) {
    if (ranked_holds[index].record != record) continue;
    // The last entry fills the gap. This changes the order of the table, which does not matter
    // because check_rank compares against each entry; it also lets mutexes be unlocked in any
    // order.
    ranked_holds[index] = ranked_holds[--ranked_hold_count];
    return;
  }
}

// Caller holds the layer's lock. Null when no entry can be had: the lock call
// then goes unlisted.
DebugPendingLocker* take_pending_entry(debug_layer& layer) {
  // Entries given back by recycle_pending_entry are used first, so the heap is touched only when
  // the free list is empty.
  if (auto* entry = static_cast<DebugPendingLocker*>(list_pop_front(&layer.free_lockers)))
    return entry;
  return new (std::nothrow) DebugPendingLocker{};
}

// Caller holds the layer's lock, and the entry must already be off its pending list, since the
// same node now links it into the free list. The maximum is a high-water mark for the statistics.
void recycle_pending_entry(debug_layer& layer, DebugPendingLocker* entry) {
  list_push_front(&layer.free_lockers, &entry->node, entry);
  if (static_cast<uint32_t>(layer.free_lockers.count) > layer.max_free_lockers)
    layer.max_free_lockers = static_cast<uint32_t>(layer.free_lockers.count);
}

// Caller holds the layer's lock.
void remove_pending_entry_of(debug_layer& layer, DebugMutexRecord* record, uint32_t thread) {
  // A thread waits in one lock call at a time, so the first match is the entry of the call that
  // just ended. When no entry could be had for that call, the loop finds none and changes nothing.
  for (auto* entry = static_cast<DebugPendingLocker*>(list_first(&record->pending)); entry;
       entry = static_cast<DebugPendingLocker*>(list_next(&record->pending, &entry->node))) {
    if (entry->thread != thread) continue;
    list_remove(&record->pending, &entry->node);
    recycle_pending_entry(layer, entry);
    return;
  }
}

// Describes the start of a hold: the time is read here, after the mutex was obtained, while the
// sequence number was drawn when the call began. Only the file pointer is kept, so the string must
// outlive the record's use of it.
void record_locker(DebugMutexRecord* record, const char* file, unsigned line, uint32_t thread,
                   uint32_t sequence) {
  record->locker_file = file;
  record->locker_line = line;
  record->locker_thread = thread;
  record->locker_time_ms = platform_clock_ms();
  record->locker_sequence = sequence;
}

// What an ended hold needs for the slow-lock report, taken under the layer's
// lock and reported after it is released.
struct ended_hold {
  platform_mutex* mutex;
  const char* name;
  uint64_t held_ms;
  const char* locker_file;
  unsigned locker_line;
};

// Caller holds the layer's lock. The values are copied out because the record may be deleted once
// that lock is released. The time runs from the outermost lock, also when an inner level of a
// recursive mutex is unlocked.
ended_hold end_hold(DebugMutexRecord* record) {
  return {record->mutex, record->name, platform_clock_ms() - record->locker_time_ms,
          record->locker_file, record->locker_line};
}

void report_if_slow(const ended_hold& hold) {
  // Loaded once into a local, so that a hook cleared between the test and the call cannot turn it
  // into a call through null.
  debug_pthread_slow_lock_hook hook = slow_lock_hook.load();
  // The limit itself is not slow: a hold is reported only when it lasted longer than
  // debug_pthread_slow_lock_ms.
  if (!hook || !hold.locker_file || hold.held_ms <= debug_pthread_slow_lock_ms) return;
  // The hook takes 32 bits, so a longer hold is capped at UINT32_MAX instead of wrapping to a
  // small number.
  uint32_t held_ms = hold.held_ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(hold.held_ms);
  hook(hold.mutex, hold.name, held_ms, hold.locker_file, hold.locker_line);
}

enum class lock_mode { blocking, try_only };

// Works in three steps: register the call under the layer's lock, take the real mutex without it,
// then book the result under it again. Holding the layer's lock while blocking would deadlock,
// because the owner needs that lock to get through debug_pthread_mutex_unlock.
int lock_with_bookkeeping(platform_mutex* mutex, const char* file, unsigned line, lock_mode mode) {
  debug_layer& layer = debug_layer_state();
  uint32_t self = platform_thread_current_id();
  DebugMutexRecord* record;
  uint32_t sequence;
  {
    platform_lock_guard guard(layer.lock);
    record = find_record(layer, mutex);
    if (!record)
      runtime_misuse_exit("%s:%u - mutex lock for non-existent mutex %p\n", file, line,
                          static_cast<void*>(mutex));
    // A try-lock cannot block and so cannot complete a deadlock, hence no check. Once it succeeds
    // it is still noted below and counts against later blocking locks.
    if (mode == lock_mode::blocking) check_rank(record, self, file, line);
    sequence = ++layer.sequence;
    // A recycled entry still carries its former links and values, so it is overwritten whole, node
    // included, before it is appended. Appending keeps the pending list in call order, which
    // debug_pthread_mutex_query relies on for the oldest waiter.
    if (DebugPendingLocker* entry = take_pending_entry(layer)) {
      *entry = {{}, file, line, self, platform_clock_ms(), sequence};
      list_append(&record->pending, &entry->node, entry);
    }
    // Raised before the mutex is obtained, which also keeps the record alive while the layer's
    // lock is released. With thread A holding and B waiting, lock_count is 2 and hold_count 1;
    // after A unlocks they are 1 and 0 until B books its hold.
    ++record->lock_count;
    ++layer.lock_calls;
  }
  bool acquired = true;
  if (mode == lock_mode::blocking)
    mutex->lock();
  else
    acquired = mutex->try_lock();
  // From here on this thread owns the mutex, unless the try-lock failed. Taking the layer's lock
  // while owning a mutex is the permitted order; the reverse occurs nowhere here.
  platform_lock_guard guard(layer.lock);
  remove_pending_entry_of(layer, record, self);
  if (!acquired) {
    --record->lock_count;  // it holds nothing and will not be unlocked
    return EBUSY;
  }
  ++record->hold_count;
  // Depth 0 means the outermost lock. Deeper locks of a recursive mutex leave the locker's place
  // and time alone, so a hold is measured from its first lock.
  if (record->hold_depth == 0) {
    record_locker(record, file, line, self, sequence);
    note_ranked_hold(record);
  }
  ++record->hold_depth;
  return 0;
}

// The messages of the two condition waits, which differ only in their names.
struct wait_messages {
  const char* non_existent;
  const char* already_unlocked;
  const char* non_holder;
  const char* too_deep;
};
// The arguments passed must match these formats in order: file, line and mutex for the first
// three, with the depth before the mutex in the last.
constexpr wait_messages kCondWaitMessages = {
    "%s:%u - cond_wait mutex unlock for non-existent mutex %p\n",
    "%s:%u - cond_wait mutex unlock for already unlocked mutex %p\n",
    "%s:%u - cond_wait mutex unlock by non-holder %p\n",
    "%s:%u - cond_wait at depth %u for mutex %p\n",
};
constexpr wait_messages kCondTimedwaitMessages = {
    "%s:%u - cond_timedwait mutex unlock for non-existent mutex %p\n",
    "%s:%u - cond_timedwait mutex unlock for already unlocked mutex %p\n",
    "%s:%u - cond_timedwait mutex unlock by non-holder %p\n",
    "%s:%u - cond_timedwait at depth %u for mutex %p\n",
};

// Takes the hold back after the wait, also when a cancellation unwinds out of
// it (the library relocks the mutex before the unwind starts).
class retake_after_wait {
 public:
  retake_after_wait(debug_layer& layer, DebugMutexRecord* record, const char* file, unsigned line,
                    uint32_t self, uint32_t sequence)
      : layer_(layer),
        record_(record),
        file_(file),
        line_(line),
        self_(self),
        sequence_(sequence) {}
  // Runs after the return value is computed, with the mutex owned again. The waiter count is given
  // back and the hold retaken under one guard, so debug_pthread_mutex_destroy sees one or the
  // other. The ranked hold is not noted again, because the wait never removed it.
  ~retake_after_wait() {
    platform_lock_guard guard(layer_.lock);
    --record_->condition_waiters;
    ++record_->lock_count;
    ++record_->hold_count;
    // The hold now starts at the wait call's file and line with a fresh time, so time spent
    // waiting does not count as time held.
    record_locker(record_, file_, line_, self_, sequence_);
    record_->hold_depth = 1;
  }
  retake_after_wait(const retake_after_wait&) = delete;
  retake_after_wait& operator=(const retake_after_wait&) = delete;

 private:
  debug_layer& layer_;
  DebugMutexRecord* record_;
  const char* file_;
  unsigned line_;
  uint32_t self_;
  uint32_t sequence_;
};

// Ends the caller's hold in the books, waits, and lets retake_after_wait start a new one. A null
// deadline means an unlimited wait. Returns 0 when woken, ETIMEDOUT when the deadline passed, or 1
// without waiting when the caller does not hold the mutex.
int wait_with_bookkeeping(platform_condition* condition, platform_mutex* mutex,
                          const uint64_t* deadline_ms, const char* file, unsigned line) {
  const wait_messages& messages = deadline_ms ? kCondTimedwaitMessages : kCondWaitMessages;
  debug_layer& layer = debug_layer_state();
  uint32_t self = platform_thread_current_id();
  DebugMutexRecord* record;
  uint32_t sequence;
  ended_hold hold;
  {
    platform_lock_guard guard(layer.lock);
    record = find_record(layer, mutex);
    if (!record) runtime_misuse_exit(messages.non_existent, file, line, static_cast<void*>(mutex));
    if (record->lock_count == 0) {
      runtime_misuse_report(messages.already_unlocked, file, line, static_cast<void*>(mutex));
      return 1;
    }
    if (!held_by(record, self)) {
      runtime_misuse_report(messages.non_holder, file, line, static_cast<void*>(mutex));
      return 1;
    }
    // A wait releases one level of a recursive mutex: deeper down the mutex
    // would stay held and the signaller could never come in.
    if (record->hold_depth > 1)
      runtime_misuse_exit(messages.too_deep, file, line, record->hold_depth,
                          static_cast<void*>(mutex));
    sequence = ++layer.sequence;
    // The books show the mutex as free before the wait really releases it. The next locker must
    // find depth 0, or it would not record itself as the holder.
    record->hold_depth = 0;
    --record->lock_count;
    --record->hold_count;
    // Since lock_count may now drop to 0, this count is what stops a destroy during the wait.
    ++record->condition_waiters;
    hold = end_hold(record);
  }
  // Called without the layer's lock, so the hook may use the layer itself. The mutex is still
  // really locked at this point, as only the wait releases it.
  report_if_slow(hold);
  // Must be built before the wait so that its destructor covers each way out of it.
  retake_after_wait retake(layer, record, file, line, self, sequence);
  if (!deadline_ms) {
    condition->wait(*mutex);
    return 0;
  }
  return condition->wait_until_ms(*mutex, *deadline_ms) == platform_wait_result::timed_out
             ? ETIMEDOUT
             : 0;
}

}  // namespace

debug_layer& debug_layer_state() {
  // Allocated once and never deleted, so mutexes locked by destructors at program exit still find
  // their registry. The language makes the first call from several threads construct it once.
  static debug_layer* instance = new debug_layer;
  return *instance;
}

// Returns a pointer into the argument, not a copy: "shared/misc/a.cpp" gives "a.cpp". Both
// separators count, a path ending in one gives "", and so does null.
const char* debug_layer_base_name(const char* file) {
  if (!file) return "";
  const char* base = file;
  for (const char* at = file; *at; ++at)
    if (*at == '/' || *at == '\\') base = at + 1;
  return base;
}

// Skips leading ampersands, so "&table_lock" reads "table_lock". The result points into the
// argument; null gives "".
const char* debug_layer_bare_name(const char* name) {
  if (!name) return "";
  while (*name == '&') ++name;
  return name;
}

void debug_pthread_init() {
  debug_layer& layer = debug_layer_state();
  platform_lock_guard guard(layer.lock);
  // A repeated call must change nothing: initialising the lists again would lose the mutexes
  // registered so far.
  if (layer.initialised) return;
  list_init(&layer.all_mutexes, __FILE__, __LINE__);
  for (List& bucket : layer.buckets) list_init(&bucket, __FILE__, __LINE__);
  list_init(&layer.free_lockers, __FILE__, __LINE__);
  layer.lock_calls = 0;
  layer.max_active_mutexes = 0;
  layer.max_free_lockers = 0;
  layer.sequence = 0;
  layer.initialised = true;
}

int debug_pthread_mutex_init(platform_mutex* mutex, const char* name, const char* file,
                             unsigned line) {
  return debug_pthread_mutex_init_attr(mutex, nullptr, name, file, line);
}

// Only registers the mutex and leaves the object itself untouched. Needs debug_pthread_init first,
// and exits on a second registration of the same address. The name and file pointers are kept as
// given, so their text must live as long as the record.
int debug_pthread_mutex_init_attr(platform_mutex* mutex,
                                  const debug_pthread_mutex_attributes* attributes,
                                  const char* name, const char* file, unsigned line) {
  debug_layer& layer = debug_layer_state();
  platform_lock_guard guard(layer.lock);
  if (!layer.initialised)
    runtime_misuse_exit("%s:%u - mutex %p registered before debug_pthread_init\n", file, line,
                        static_cast<void*>(mutex));
  if (find_record(layer, mutex))
    runtime_misuse_exit("%s:%u - mutex %p initialised twice!\n", file, line,
                        static_cast<void*>(mutex));
  auto* record = new (std::nothrow) DebugMutexRecord;
  if (!record) runtime_misuse_exit("find_mutex failed\n");
  list_init(&record->pending, file, line);
  // Kept so that destroying can unlink the record without computing the bucket again.
  record->bucket = &layer.buckets[bucket_of(mutex)];
  record->name = name;
  record->mutex = mutex;
  record->lock_count = 0;
  record->hold_count = 0;
  record->created_file = file;
  record->created_line = line;
  record->locker_file = nullptr;
  record->locker_line = 0;
  record->locker_thread = 0;
  record->locker_time_ms = 0;
  record->locker_sequence = 0;
  record->hold_depth = 0;
  // Null attributes give rank 0, which leaves the mutex out of the order check.
  record->rank = attributes ? attributes->rank : 0;
  record->condition_waiters = 0;
  // Each record is in two lists: its bucket for lookup by address, and all_mutexes for the
  // long-lock report and the counts. Destroying must unlink both.
  list_append(record->bucket, &record->bucket_node, record);
  list_append(&layer.all_mutexes, &record->all_node, record);
  if (static_cast<uint32_t>(layer.all_mutexes.count) > layer.max_active_mutexes)
    layer.max_active_mutexes = static_cast<uint32_t>(layer.all_mutexes.count);
  return 0;
}

int debug_pthread_mutex_lock(platform_mutex* mutex, const char* file, unsigned line) {
  return lock_with_bookkeeping(mutex, file, line, lock_mode::blocking);
}

int debug_pthread_mutex_trylock(platform_mutex* mutex, const char* file, unsigned line) {
  return lock_with_bookkeeping(mutex, file, line, lock_mode::try_only);
}

// Books the end of the hold first and releases the mutex afterwards. In the other order the next
// owner could find the old depth still above 0 and fail to record itself. Misuse returns 1 and
// leaves the mutex as it was.
int debug_pthread_mutex_unlock(platform_mutex* mutex, const char* file, unsigned line) {
  debug_layer& layer = debug_layer_state();
  uint32_t self = platform_thread_current_id();
  ended_hold hold;
  {
    platform_lock_guard guard(layer.lock);
    DebugMutexRecord* record = find_record(layer, mutex);
    if (!record)
      runtime_misuse_exit("%s:%u - mutex unlock for non-existent mutex %p\n", file, line,
                          static_cast<void*>(mutex));
    if (record->lock_count == 0) {
      runtime_misuse_report("%s:%u - mutex unlock for already unlocked mutex %p\n", file, line,
                            static_cast<void*>(mutex));
      return 1;
    }
    // The lock count includes waiters, so only the holder check tells whether
    // this thread may unlock.
    if (!held_by(record, self)) {
      runtime_misuse_report("%s:%u - mutex unlock by non-holder %p\n", file, line,
                            static_cast<void*>(mutex));
      return 1;
    }
    --record->lock_count;
    --record->hold_count;
    // An inner unlock of a recursive mutex keeps the rank entry, because the thread still holds
    // the mutex.
    if (--record->hold_depth == 0) forget_ranked_hold(record);
    hold = end_hold(record);
  }
  mutex->unlock();
  // Reported after the release, so a slow hook does not lengthen the hold it reports.
  report_if_slow(hold);
  return 0;
}

// Exits unless the mutex is registered, unlocked and without lock calls or condition waiters. It
// removes only the record; the mutex object remains the caller's.
int debug_pthread_mutex_destroy(platform_mutex* mutex, const char* file, unsigned line) {
  debug_layer& layer = debug_layer_state();
  DebugMutexRecord* record;
  {
    platform_lock_guard guard(layer.lock);
    record = find_record(layer, mutex);
    if (!record)
      runtime_misuse_exit("%s:%u - invalid mutex destroy %p\n", file, line,
                          static_cast<void*>(mutex));
    if (record->lock_count != 0)
      runtime_misuse_exit("%s:%u - invalid mutex destroy %p - lock count = %u\n", file, line,
                          static_cast<void*>(mutex), record->lock_count);
    // A waiter gave its count back for the wait and retakes it on waking: freeing the
    // mutex under it would have it write freed memory then.
    if (record->condition_waiters != 0)
      runtime_misuse_exit(
          "%s:%u - invalid mutex destroy %p - lock count = %u, condition waiters = %u\n", file,
          line, static_cast<void*>(mutex), record->lock_count, record->condition_waiters);
    list_remove(record->bucket, &record->bucket_node);
    list_remove(&layer.all_mutexes, &record->all_node);
  }
  // Needs no lock, since no lookup can reach the unlinked record. The pending list is empty here,
  // because each entry belongs to a call counted in lock_count, which was 0.
  list_destroy(&record->pending);
  delete record;
  return 0;
}

void debug_pthread_mutex_assert_count(platform_mutex* mutex, int expected_hold_count,
                                      const char* file, unsigned line) {
  debug_layer& layer = debug_layer_state();
  platform_lock_guard guard(layer.lock);
  DebugMutexRecord* record = find_record(layer, mutex);
  if (!record)
    runtime_misuse_exit("%s:%u - invalid mutex %p for lock count assert\n", file, line,
                        static_cast<void*>(mutex));
  // Compares holds by whichever thread, without waiting lock calls. Both sides are widened to 64
  // bits, so an expected -1 stays negative and cannot equal a hold count of 4294967295.
  if (static_cast<int64_t>(record->hold_count) != expected_hold_count)
    runtime_misuse_exit("%s:%u - invalid mutex %p lock count %u should be %d\n", file, line,
                        static_cast<void*>(mutex), record->hold_count, expected_hold_count);
}

int debug_pthread_cond_wait(platform_condition* condition, platform_mutex* mutex, const char* file,
                            unsigned line) {
  return wait_with_bookkeeping(condition, mutex, nullptr, file, line);
}

// The address of the parameter is what marks the wait as timed; it stays valid because the call
// returns before the parameter ends.
int debug_pthread_cond_timedwait(platform_condition* condition, platform_mutex* mutex,
                                 uint64_t deadline_ms, const char* file, unsigned line) {
  return wait_with_bookkeeping(condition, mutex, &deadline_ms, file, line);
}

// Null switches the reports off. A thread that has already loaded the old hook may still call it
// after this returns, so the old function must remain callable.
void debug_pthread_set_slow_lock_hook(debug_pthread_slow_lock_hook hook) {
  slow_lock_hook.store(hook);
}

// Tells whether some mutex has been held longer than limit_ms. With print 0 it only answers;
// otherwise it also reports each one. The layer's lock is held throughout, so bookkeeping in other
// threads waits until the scan ends.
bool debug_pthread_report_long_locks(uint32_t limit_ms, int print) {
  debug_layer& layer = debug_layer_state();
  platform_lock_guard guard(layer.lock);
  // Read once and under the lock, so all ages refer to the same moment and no hold can be booked
  // after it during the scan.
  uint64_t now_ms = platform_clock_ms();
  bool found = false;
  for (auto* record = static_cast<DebugMutexRecord*>(list_first(&layer.all_mutexes)); record;
       record = static_cast<DebugMutexRecord*>(list_next(&layer.all_mutexes, &record->all_node))) {
    // The hold count, not the lock count: a lock call still waiting has no
    // locker whose age could be measured.
    if (record->hold_count == 0) continue;
    // The report splits this into seconds and three-digit milliseconds: 2045 ms prints as 2.045s.
    uint64_t held_ms = now_ms - record->locker_time_ms;
    if (held_ms <= limit_ms) continue;
    found = true;
    if (!print) continue;
    runtime_misuse_report("mutex \"%s\" locked for %u.%03us in thread %p by %s:%u\n",
                          debug_layer_bare_name(record->name),
                          static_cast<uint32_t>(held_ms / 1000),
                          static_cast<uint32_t>(held_ms % 1000),
                          reinterpret_cast<void*>(static_cast<uintptr_t>(record->locker_thread)),
                          debug_layer_base_name(record->locker_file), record->locker_line);
  }
  return found;
}

// Copies one consistent snapshot under the layer's lock. For an unregistered mutex it returns
// false and leaves *state unchanged.
bool debug_pthread_mutex_query(platform_mutex* mutex, debug_pthread_mutex_state* state) {
  debug_layer& layer = debug_layer_state();
  platform_lock_guard guard(layer.lock);
  const DebugMutexRecord* record = find_record(layer, mutex);
  if (!record) return false;
  auto* oldest = static_cast<const DebugPendingLocker*>(list_first(&record->pending));
  *state = {record->name,
            record->lock_count,
            record->hold_count,
            record->hold_depth,
            static_cast<uint32_t>(record->pending.count),
            record->locker_file,
            record->locker_line,
            record->locker_thread,
            record->locker_time_ms,
            oldest ? oldest->file : nullptr,
            oldest ? oldest->line : 0,
            record->condition_waiters};
  return true;
}

// Takes no lock itself, so the caller must hold the layer's lock for the figures to agree.
// lock_calls includes failed try-locks but not the retaking after a condition wait.
debug_pthread_statistics debug_layer_statistics(const debug_layer& layer) {
  return {layer.lock_calls, static_cast<uint32_t>(layer.all_mutexes.count),
          layer.max_active_mutexes, static_cast<uint32_t>(layer.free_lockers.count),
          layer.max_free_lockers};
}

debug_pthread_statistics debug_pthread_mutex_statistics() {
  debug_layer& layer = debug_layer_state();
  platform_lock_guard guard(layer.lock);
  return debug_layer_statistics(layer);
}
