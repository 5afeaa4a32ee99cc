#include "shared/misc/message_queue.h"

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "platform/semaphore.h"
#include "platform/thread.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/runtime_misuse.h"

// The handler and the posters share one record; every field below the call-up
// is guarded by "&mq->mutex" (the call-up, user value, kind and sizes never
// change after creation).
struct MessageQueue {
  uint32_t handler_thread_id = 0;  // 0 until the handler has started
  platform_mutex mutex;            // "&mq->mutex"
  // One count per posted message, plus one for the destroy request.
  std::optional<platform_semaphore> messages;
  // Broadcast whenever the handler frees room, and when destroy is requested.
  std::optional<platform_condition> room;
  int log_post_failures = 1;
  uint8_t* storage = nullptr;
  uint32_t storage_bytes = 0;
  uint32_t failed_posts = 0;
  uint32_t number = 0;
  const char* file = nullptr;
  unsigned line = 0;
  message_queue_callup callup = nullptr;
  void* user = nullptr;
  bool fixed = false;
  uint32_t entries = 0;     // fixed: slots
  uint32_t slot_bytes = 0;  // fixed: bytes per slot
  uint32_t read = 0;        // fixed: slot index; variable: byte offset of a record
  uint32_t write = 0;
  uint32_t held = 0;  // messages (records) posted and not yet delivered
  uint32_t maximum_held = 0;
  uint32_t maximum_bytes_in_use = 0;  // variable queues
  bool destroy_requested = false;
  // Posters blocked in the room wait; the handler frees the queue only when
  // none is left, so a poster woken by the destroy request never touches
  // freed memory.
  uint32_t posters_waiting = 0;
  // The message at `read` is with the call-up: drain leaves it alone.
  bool delivering = false;
};

namespace {

struct module_state {
  std::once_flag init_once;
  std::atomic<bool> initialised{false};
  platform_mutex mutex;  // "&message_queue_mutex": queue numbers and the byte total
  uint32_t next_queue_number = 0;
  uint64_t total_bytes_allocated = 0;
  std::atomic<int32_t> category{-1};
  std::atomic<message_queue_freed_hook> freed_hook{nullptr};
};

module_state& module() {
  static module_state state;
  return state;
}

template <typename... Args>
void messaging_log(int32_t level, print_format<std::type_identity_t<Args>...> format,
                   const Args&... arguments) {
  log_output_print_typed<Args...>(module().category.load(std::memory_order_relaxed), level, format,
                                  arguments...);
}

void lock(MessageQueue* queue) {
  debug_pthread_mutex_lock(&queue->mutex, __FILE__, __LINE__);
}
void unlock(MessageQueue* queue) {
  debug_pthread_mutex_unlock(&queue->mutex, __FILE__, __LINE__);
}

// --- What a post carries: a header and a body, copied back to back ---

struct message_pieces {
  const void* header;
  uint32_t header_length;
  const void* body;
  uint32_t body_length;
  bool two_part;  // chooses the failure line
  uint64_t length() const { return uint64_t{header_length} + body_length; }
  void copy_to(uint8_t* destination) const {
    if (header_length) std::memcpy(destination, header, header_length);
    if (body_length) std::memcpy(destination + header_length, body, body_length);
  }
};

enum class post_mode { no_wait, wait };

// A held message as the handler or drain sees it.
struct message_view {
  uint8_t* bytes;
  uint32_t length;
  uint32_t position;  // where the message's slot or record starts
  uint32_t next;      // the read position after it
};

// --- Fixed queues: a ring of equal slots, one always left empty ---

bool fixed_accepts(MessageQueue* queue, uint64_t length) {
  if (length <= queue->slot_bytes) return true;
  messaging_log(log_level_error, "post of %Lu bytes refused: queue %u has slots of %u bytes",
                length, queue->number, queue->slot_bytes);
  return false;
}

bool fixed_make_room(MessageQueue* queue, uint32_t) {
  return (queue->write + 1) % queue->entries != queue->read;
}

void fixed_store(MessageQueue* queue, const message_pieces& message) {
  uint8_t* slot = queue->storage + uint64_t{queue->write} * queue->slot_bytes;
  message.copy_to(slot);
  // The call-up always gets a whole slot; the part not posted must not carry
  // an older message's bytes.
  auto length = static_cast<uint32_t>(message.length());
  std::memset(slot + length, 0, queue->slot_bytes - length);
  queue->write = (queue->write + 1) % queue->entries;
}

message_view fixed_view_at(const MessageQueue* queue, uint32_t index) {
  return {queue->storage + uint64_t{index} * queue->slot_bytes, queue->slot_bytes, index,
          (index + 1) % queue->entries};
}

// --- Variable queues: records {marker, length} + bytes in a byte ring ---

constexpr uint32_t kRecordHeaderBytes = 8;
constexpr uint32_t kMarkerMessage = 0;
constexpr uint32_t kMarkerContinue = 1;  // the next record is at the start of the storage

struct record_header {
  uint32_t marker;
  uint32_t length;
};
static_assert(sizeof(record_header) == kRecordHeaderBytes);

record_header header_at(const MessageQueue* queue, uint32_t offset) {
  record_header header;
  std::memcpy(&header, queue->storage + offset, sizeof header);
  return header;
}

void put_header(MessageQueue* queue, uint32_t offset, record_header header) {
  std::memcpy(queue->storage + offset, &header, sizeof header);
}

// A record must leave room behind it for a continue record, and the ring one
// header's worth of slack, hence the 16.
bool variable_accepts(MessageQueue* queue, uint64_t length) {
  return length + 2 * kRecordHeaderBytes < queue->storage_bytes;
}

// The write position never reaches the read position while records are held:
// equal positions mean an empty ring.
bool variable_make_room(MessageQueue* queue, uint32_t length) {
  uint64_t record_bytes = uint64_t{length} + kRecordHeaderBytes;
  if (queue->held == 0) {
    queue->read = queue->write = 0;
    return record_bytes + kRecordHeaderBytes < queue->storage_bytes;
  }
  if (queue->write < queue->read) return record_bytes < queue->read - queue->write;
  if (queue->storage_bytes - queue->write >= record_bytes + kRecordHeaderBytes) return true;
  // Wrap only when the record fits before the read position; with the reader at
  // the very start, wrapping would make write equal read while records are held.
  if (record_bytes >= queue->read) return false;
  put_header(queue, queue->write, {kMarkerContinue, 0});
  queue->write = 0;
  return true;
}

void variable_store(MessageQueue* queue, const message_pieces& message) {
  auto length = static_cast<uint32_t>(message.length());
  put_header(queue, queue->write, {kMarkerMessage, length});
  message.copy_to(queue->storage + queue->write + kRecordHeaderBytes);
  queue->write += kRecordHeaderBytes + length;
  uint32_t in_use = queue->write >= queue->read
                        ? queue->write - queue->read
                        : queue->storage_bytes - (queue->read - queue->write);
  if (in_use > queue->maximum_bytes_in_use) queue->maximum_bytes_in_use = in_use;
}

message_view variable_view_at(const MessageQueue* queue, uint32_t offset) {
  record_header header = header_at(queue, offset);
  if (header.marker == kMarkerContinue) {
    offset = 0;
    header = header_at(queue, offset);
  }
  return {queue->storage + offset + kRecordHeaderBytes, header.length, offset,
          offset + kRecordHeaderBytes + header.length};
}

// --- The two kinds behind one posting path and one handler ---

struct queue_kind {
  const char* thread_name;
  // Whether a message of this length can ever be stored (logs why not).
  bool (*accepts)(MessageQueue* queue, uint64_t length);
  // True when the message fits now; may rearrange positions to make it fit.
  bool (*make_room)(MessageQueue* queue, uint32_t length);
  void (*store)(MessageQueue* queue, const message_pieces& message);
  message_view (*view_at)(const MessageQueue* queue, uint32_t position);
};

constexpr queue_kind kFixedKind = {"message_queue_thread_fn", fixed_accepts, fixed_make_room,
                                   fixed_store, fixed_view_at};
constexpr queue_kind kVariableKind = {"message_queue_var_thread_fn", variable_accepts,
                                      variable_make_room, variable_store, variable_view_at};

const queue_kind& kind_of(const MessageQueue* queue) {
  return queue->fixed ? kFixedKind : kVariableKind;
}

// --- Posting ---

int refuse(MessageQueue* queue, const message_pieces& message) {
  ++queue->failed_posts;
  if (!queue->log_post_failures) return 0;
  if (message.two_part)
    messaging_log(log_level_trace, "post %u+%u failure for queue %u", message.header_length,
                  message.body_length, queue->number);
  else
    messaging_log(log_level_trace, "post failure for queue %u", queue->number);
  return 0;
}

int refuse_after_destroy(MessageQueue* queue, const message_pieces& message) {
  messaging_log(log_level_error, "post to queue %u refused: the queue is being destroyed",
                queue->number);
  return refuse(queue, message);
}

// Called with the mutex held once.
int store_when_room(MessageQueue* queue, const message_pieces& message, post_mode mode) {
  const queue_kind& kind = kind_of(queue);
  auto length = static_cast<uint32_t>(message.length());
  while (!kind.make_room(queue, length)) {
    if (mode == post_mode::no_wait) return refuse(queue, message);
    // Only the handler makes room, so it would wait for itself for ever.
    if (queue->handler_thread_id == platform_thread_current_id()) {
      messaging_log(log_level_error,
                    "waiting post refused: queue %u is full and the poster is its own handler",
                    queue->number);
      return refuse(queue, message);
    }
    ++queue->posters_waiting;
    debug_pthread_cond_wait(&*queue->room, &queue->mutex, __FILE__, __LINE__);
    if (--queue->posters_waiting == 0 && queue->destroy_requested) queue->room->broadcast();
    if (queue->destroy_requested) return refuse_after_destroy(queue, message);
  }
  kind.store(queue, message);
  if (++queue->held > queue->maximum_held) queue->maximum_held = queue->held;
  queue->messages->post();
  return 1;
}

int post_message(MessageQueue* queue, const message_pieces& message, post_mode mode) {
  lock(queue);
  int result;
  if (queue->destroy_requested) {
    result = refuse_after_destroy(queue, message);
  } else if (!kind_of(queue).accepts(queue, message.length())) {
    result = refuse(queue, message);
  } else {
    result = store_when_room(queue, message, mode);
  }
  unlock(queue);
  return result;
}

message_pieces single(const void* data, uint32_t length) {
  return {nullptr, 0, data, length, false};
}

int post_slot(MessageQueue* queue, const void* data, post_mode mode) {
  if (queue->fixed) return post_message(queue, single(data, queue->slot_bytes), mode);
  messaging_log(log_level_error,
                "Message size must be specified for a variable length message queue");
  lock(queue);
  ++queue->failed_posts;
  unlock(queue);
  return 0;
}

// --- The handler thread and the end of a queue ---

void free_queue(MessageQueue* queue) {
  const void* address = queue;
  messaging_log(log_level_debug, "%p being destroyed", address);
  debug_pthread_mutex_destroy(&queue->mutex, __FILE__, __LINE__);
  messaging_log(log_level_debug, "%p being destroyed2", address);
  queue->room.reset();
  messaging_log(log_level_debug, "%p being destroyed3", address);
  queue->messages.reset();
  messaging_log(log_level_debug, "%p being destroyed4", address);
  delete[] queue->storage;
  {
    debug_pthread_scoped_lock guard(&module().mutex, __FILE__, __LINE__);
    module().total_bytes_allocated -= queue->storage_bytes;
  }
  messaging_log(log_level_debug, "%p being destroyed5", address);
  void* user = queue->user;
  uint32_t number = queue->number;
  delete queue;
  messaging_log(log_level_debug, "%p being destroyed6", address);
  if (message_queue_freed_hook hook = module().freed_hook.load()) hook(user, number);
}

void handler_thread(void* argument) {
  auto* queue = static_cast<MessageQueue*>(argument);
  const queue_kind& kind = kind_of(queue);
  messaging_log(log_level_debug, "thread starting for queue %u", queue->number);
  lock(queue);
  queue->handler_thread_id = platform_thread_current_id();
  for (;;) {
    // Under load the next count is usually there already: taking it without
    // letting go of the mutex saves a release and a contended relock.
    if (!queue->messages->try_wait()) {
      unlock(queue);
      queue->messages->wait();
      lock(queue);
    }
    if (queue->held == 0) {
      if (queue->destroy_requested) break;
      continue;  // the count of a message that drain took
    }
    message_view message = kind.view_at(queue, queue->read);
    queue->read = message.position;  // past a continue record
    queue->delivering = true;
    messaging_log(log_level_debug, "%u about to make call-up %p+%u", queue->number,
                  static_cast<const void*>(message.bytes), message.length);
    unlock(queue);
    if (queue->callup) queue->callup(queue->user, message.bytes, message.length);
    lock(queue);
    queue->delivering = false;
    queue->read = message.next;
    --queue->held;
    if (queue->posters_waiting > 0) queue->room->broadcast();
  }
  messaging_log(log_level_trace, "destruct signal for %u, read=%u,write=%u,noof=%u", queue->number,
                queue->read, queue->write, queue->held);
  while (queue->posters_waiting > 0)
    debug_pthread_cond_wait(&*queue->room, &queue->mutex, __FILE__, __LINE__);
  // The registration of a held mutex cannot be removed.
  unlock(queue);
  free_queue(queue);
}

}  // namespace

void message_queue_init() {
  module_state& state = module();
  std::call_once(state.init_once, [&state] {
    state.category.store(log_output_register_category("MESSAGING"));
    messaging_log(log_level_debug, "init");
    debug_pthread_mutex_init(&state.mutex, "&message_queue_mutex", __FILE__, __LINE__);
    state.initialised.store(true);
  });
}

MessageQueue* message_queue_create(void* user, message_queue_callup callup, uint32_t entries,
                                   uint32_t size, int fixed, const char* file, unsigned line) {
  module_state& state = module();
  if (!state.initialised.load()) runtime_misuse_exit("message queue system not initialised\n");
  auto* queue = new (std::nothrow) MessageQueue();
  if (!queue) {
    messaging_log(log_level_warning, "failed to create queue of %u entries, %u bytes each", entries,
                  size);
    return nullptr;
  }
  {
    debug_pthread_scoped_lock guard(&state.mutex, __FILE__, __LINE__);
    queue->number = state.next_queue_number++;
  }
  uint64_t storage_bytes = uint64_t{entries} * size;
  bool storage_possible = storage_bytes > 0 && storage_bytes <= message_queue_max_storage_bytes;
  if (storage_possible && fixed != 0 && entries < message_queue_fixed_entries_min) {
    messaging_log(log_level_warning,
                  "failed to create queue %u: a fixed queue needs at least %u entries, not %u",
                  queue->number, message_queue_fixed_entries_min, entries);
    delete queue;
    return nullptr;
  }
  if (storage_possible) queue->storage = new (std::nothrow) uint8_t[storage_bytes];
  if (!queue->storage) {
    messaging_log(log_level_warning, "failed to create queue %u %u x %u message data",
                  queue->number, entries, size);
    delete queue;
    return nullptr;
  }
  queue->storage_bytes = static_cast<uint32_t>(storage_bytes);
  queue->file = file;
  queue->line = line;
  queue->callup = callup;
  queue->user = user;
  queue->fixed = fixed != 0;
  if (queue->fixed) {
    queue->entries = entries;
    queue->slot_bytes = size;
  }
  queue->messages.emplace();
  queue->room.emplace();
  debug_pthread_mutex_init(&queue->mutex, "&mq->mutex", file, line);
  uint64_t total_bytes;
  {
    debug_pthread_scoped_lock guard(&state.mutex, __FILE__, __LINE__);
    total_bytes = state.total_bytes_allocated += storage_bytes;
  }
  platform_thread* thread = nullptr;
  if (debug_pthread_create(&thread, debug_pthread_thread_kind::detached, handler_thread, queue,
                           file, line, kind_of(queue).thread_name) != 0) {
    messaging_log(log_level_warning, "failed to start the handler thread of queue %u",
                  queue->number);
    {
      debug_pthread_scoped_lock guard(&state.mutex, __FILE__, __LINE__);
      state.total_bytes_allocated -= storage_bytes;
    }
    debug_pthread_mutex_destroy(&queue->mutex, __FILE__, __LINE__);
    delete[] queue->storage;
    delete queue;
    return nullptr;
  }
  // The handler may already be running; only fields it never changes are read here.
  messaging_log(log_level_debug, "created %p: %u messages of size %u",
                static_cast<const void*>(queue), entries, size);
  messaging_log(log_level_trace,
                "queue %u created; %u entries of size %u, total bytes allocated = %Lu",
                queue->number, entries, size, total_bytes);
  return queue;
}

MessageQueue* message_queue_create_fixed(void* user, message_queue_callup callup, uint32_t entries,
                                         uint32_t size, const char* file, unsigned line) {
  return message_queue_create(user, callup, entries, size, 1, file, line);
}

MessageQueue* message_queue_create_variable(void* user, message_queue_callup callup, uint32_t size,
                                            const char* file, unsigned line) {
  return message_queue_create(user, callup, 1, size, 0, file, line);
}

void message_queue_destroy(MessageQueue* queue) {
  messaging_log(log_level_trace, "message_queue_destroy %p", static_cast<const void*>(queue));
  lock(queue);
  if (queue->destroy_requested) {
    messaging_log(log_level_error, "queue %u destroyed twice", queue->number);
  } else {
    queue->destroy_requested = true;
    queue->messages->post();
    queue->room->broadcast();  // waiting posters give up
  }
  // From here on the handler may free the queue as soon as the mutex is free.
  unlock(queue);
}

int message_queue_post(MessageQueue* queue, const void* data, uint32_t length) {
  return post_message(queue, single(data, length), post_mode::no_wait);
}

int message_queue_post_wait(MessageQueue* queue, const void* data, uint32_t length) {
  return post_message(queue, single(data, length), post_mode::wait);
}

int message_queue_post_fixed(MessageQueue* queue, const void* data) {
  return post_slot(queue, data, post_mode::no_wait);
}

int message_queue_post_fixed_wait(MessageQueue* queue, const void* data) {
  return post_slot(queue, data, post_mode::wait);
}

int message_queue_post2(MessageQueue* queue, const void* body, uint32_t body_length,
                        const void* header, uint32_t header_length) {
  return post_message(queue, {header, header_length, body, body_length, true}, post_mode::no_wait);
}

int message_queue_post2_wait(MessageQueue* queue, const void* body, uint32_t body_length,
                             const void* header, uint32_t header_length) {
  return post_message(queue, {header, header_length, body, body_length, true}, post_mode::wait);
}

void message_queue_set_failure_logging(MessageQueue* queue, int flag) {
  lock(queue);
  queue->log_post_failures = flag;
  unlock(queue);
}

void message_queue_get_stats(MessageQueue* queue, uint32_t* entries, uint32_t* held,
                             uint32_t* maximum_held, uint32_t* failed_posts) {
  lock(queue);
  if (entries) *entries = queue->entries;
  if (held) *held = queue->held;
  if (maximum_held) *maximum_held = queue->maximum_held;
  if (failed_posts) *failed_posts = queue->failed_posts;
  unlock(queue);
}

message_queue_details message_queue_get_details(MessageQueue* queue) {
  lock(queue);
  message_queue_details details{queue->maximum_bytes_in_use, queue->posters_waiting};
  unlock(queue);
  return details;
}

void message_queue_drain(MessageQueue* queue, message_queue_callup function) {
  const queue_kind& kind = kind_of(queue);
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> lengths;
  lock(queue);
  uint32_t position = queue->read;
  uint32_t count = queue->held;
  if (queue->delivering) {
    position = kind.view_at(queue, position).next;
    --count;
  }
  // Everything from `position` on is removed by moving the write position back.
  uint32_t removed_from = position;
  for (uint32_t taken = 0; taken < count; ++taken) {
    message_view message = kind.view_at(queue, position);
    bytes.insert(bytes.end(), message.bytes, message.bytes + message.length);
    lengths.push_back(message.length);
    position = message.next;
  }
  queue->write = removed_from;
  queue->held -= count;
  queue->room->broadcast();
  unlock(queue);
  uint8_t* message = bytes.data();
  for (uint32_t length : lengths) {
    function(nullptr, message, length);
    message += length;
  }
}

void message_queue_set_freed_hook(message_queue_freed_hook hook) {
  module().freed_hook.store(hook);
}
