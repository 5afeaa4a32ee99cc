// Socket queue: a bounded hand-off of accepted sockets to a worker thread,
// with at most a given number handed out and not yet completed.
#include <cstdio>
#include <new>

#include "platform/semaphore.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/net/tcp_service_manager.h"

namespace {

// Passes entries from pushing threads to one worker thread through a fixed ring, in push order.
// The semaphore carries permissions rather than entries: a push within the bound posts one, while
// a push beyond it is only counted as deferred and gets its post from a later completion. For each
// permission the worker thread takes the oldest entry and calls the consumer with the mutex held.
// On a bounded queue the consumer must complete what it was handed, or the entries held back stay
// in the ring.
struct QueueEntry {
  intptr_t value = 0;
  void* data = nullptr;
};

}  // namespace

struct SocketQueue {
  socket_queue_worker worker = nullptr;
  void* user = nullptr;
  socket_queue_refusal refusal = nullptr;
  void* refusal_user = nullptr;
  platform_mutex mutex;  // "&(sq->mutex)": everything below, and the worker's call
  platform_semaphore wake{0};  // one post per entry the worker may take
  QueueEntry* entries = nullptr;
  uint32_t capacity = 0;
  uint32_t count = 0;
  uint32_t maximum_outstanding = 0;  // 0: unbounded
  uint32_t outstanding = 0;          // pushed and not completed (bounded only)
  uint32_t deferred = 0;             // pushed, held back by the bound
  // Both indexes wrap at capacity. They are equal when the ring is empty and again when it is
  // full, so only count tells the two apart.
  uint32_t read_index = 0;
  uint32_t write_index = 0;
  platform_thread* thread = nullptr;
  bool stopping = false;
};

namespace {

void socket_queue_thread_fn(void* argument) {
  auto* queue = static_cast<SocketQueue*>(argument);
  for (;;) {
    // Waits without the mutex, so that pushes and completions can get in and post.
    queue->wake.wait();
    debug_pthread_scoped_lock lock(&queue->mutex, __FILE__, __LINE__);
    // Tested before the ring is read: a stop wins over entries whose posts are still pending.
    if (queue->stopping) break;
    if (queue->count == 0) {
      std::fputs("error: socket queue empty\n", stderr);
      continue;
    }
    const QueueEntry entry = queue->entries[queue->read_index];
    queue->read_index = (queue->read_index + 1) % queue->capacity;
    --queue->count;
    queue->worker(queue->user, entry.value, entry.data);
  }
}

}  // namespace

SocketQueue* socket_queue_create(uint32_t capacity, socket_queue_worker worker, void* user,
                                 uint32_t maximum_outstanding) {
  if (capacity == 0 || worker == nullptr) return nullptr;
  auto* queue = new (std::nothrow) SocketQueue;
  if (queue == nullptr) return nullptr;
  queue->entries = new (std::nothrow) QueueEntry[capacity];
  if (queue->entries == nullptr) {
    delete queue;
    return nullptr;
  }
  queue->worker = worker;
  queue->user = user;
  queue->capacity = capacity;
  queue->maximum_outstanding = maximum_outstanding;
  debug_pthread_mutex_init(&queue->mutex, "&(sq->mutex)", __FILE__, __LINE__);
  if (debug_pthread_create(&queue->thread, debug_pthread_thread_kind::joinable, socket_queue_thread_fn, queue,
                           __FILE__, __LINE__, "socket_queue_thread_fn") != 0) {
    // Null makes the destroy call skip the join; the ring and the mutex exist by now and are
    // released there.
    queue->thread = nullptr;
    socket_queue_destroy(queue);
    return nullptr;
  }
  return queue;
}

SocketQueue* socket_queue_create_unbounded(uint32_t capacity, socket_queue_worker worker, void* user) {
  return socket_queue_create(capacity, worker, user, 0);
}

void socket_queue_destroy(SocketQueue* queue) {
  if (queue == nullptr) return;
  {
    debug_pthread_scoped_lock lock(&queue->mutex, __FILE__, __LINE__);
    // Taking the mutex first waits out a consumer call in progress. The join further down rules
    // out destroying a queue from its own worker call.
    queue->stopping = true;
  }
  (void)queue->wake.post();
  if (queue->thread != nullptr) platform_thread_join(queue->thread);
  debug_pthread_mutex_destroy(&queue->mutex, __FILE__, __LINE__);
  delete[] queue->entries;
  delete queue;
}

void socket_queue_set_refusal(SocketQueue* queue, socket_queue_refusal refusal, void* user) {
  if (queue == nullptr) return;
  debug_pthread_scoped_lock lock(&queue->mutex, __FILE__, __LINE__);
  queue->refusal = refusal;
  queue->refusal_user = user;
}

int socket_queue_push(SocketQueue* queue, intptr_t value, void* data) {
  if (queue == nullptr) return 0;
  socket_queue_refusal refusal = nullptr;
  void* refusal_user = nullptr;
  {
    debug_pthread_scoped_lock lock(&queue->mutex, __FILE__, __LINE__);
    // With a bound of 2 and two entries outstanding, a third is offered to the refusal callback
    // first. If that declines, the bound is tested again below, because completions may have
    // arrived while the mutex was free.
    if (queue->refusal != nullptr && queue->maximum_outstanding != 0 &&
        queue->outstanding >= queue->maximum_outstanding) {
      refusal = queue->refusal;
      refusal_user = queue->refusal_user;
    }
  }
  // The consumer's answer may take a send: it is asked without the mutex,
  // which its worker needs meanwhile.
  if (refusal != nullptr && refusal(refusal_user, value, data) != 0) return 1;
  debug_pthread_scoped_lock lock(&queue->mutex, __FILE__, __LINE__);
  if (queue->count == queue->capacity) return 0;
  queue->entries[queue->write_index] = {value, data};
  queue->write_index = (queue->write_index + 1) % queue->capacity;
  ++queue->count;
  // Outstanding rises for a deferred entry too. With a bound of 2, the third push finds 2, leaves
  // 3 and sets deferred to 1 without a post; one completion then brings outstanding to 2 and
  // deferred to 0 and posts.
  if (queue->maximum_outstanding != 0 && queue->outstanding++ >= queue->maximum_outstanding)
    ++queue->deferred;
  else
    (void)queue->wake.post();
  return 1;
}

void socket_queue_complete(SocketQueue* queue) {
  if (queue == nullptr) return;
  debug_pthread_scoped_lock lock(&queue->mutex, __FILE__, __LINE__);
  // Unbounded queues do not count outstanding entries, so there is nothing to lower here.
  if (queue->maximum_outstanding == 0) {
    std::fputs("error: socket queue completion for non-bounded\n", stderr);
    return;
  }
  if (queue->outstanding == 0) {
    std::fputs("error: unexpected socket queue completion; no call ups\n", stderr);
    return;
  }
  --queue->outstanding;
  // The place just freed goes to the oldest entry in the ring, through the post its push withheld.
  if (queue->deferred != 0) {
    --queue->deferred;
    (void)queue->wake.post();
  }
}

uint32_t socket_queue_deferred(SocketQueue* queue) {
  if (queue == nullptr) return 0;
  debug_pthread_scoped_lock lock(&queue->mutex, __FILE__, __LINE__);
  return queue->deferred;
}
