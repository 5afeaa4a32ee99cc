// shared/misc/message_queue.h: queues that carry messages from any number of
// posting threads to one handler thread owned by the queue. A post copies the
// message into the queue's storage; the handler thread calls the owner's
// call-up with a pointer to that copy. A fixed queue is a ring of equal slots;
// a variable queue is one byte ring of records of any length.
//
// Start-up: message_queue_init once (after the debug layer, before any queue).
// Threads: any thread may post; the call-up runs on the queue's handler thread
// with no lock held, so it may post, also to its own queue (a waiting post from
// there into its own full queue is refused instead of waiting for itself).
// Lifetime: a queue lives until its handler has delivered every message posted
// before message_queue_destroy and then freed it; posts made once destroy was
// requested are refused, and nothing may touch the queue after destroy returns.
// Lock order: "&mq->mutex" -> "&message_queue_mutex" -> log mutex.
// Logs under the category "MESSAGING".
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

struct MessageQueue;  // defined in message_queue.cpp

// Receives (the queue's user value, the stored message, its length: the slot
// size for a fixed queue, the record length for a variable queue). The message
// is valid until the call-up returns. Records in a variable queue are packed
// without alignment: copy fields out (message_queue_read_record) rather than
// casting the pointer.
using message_queue_callup = void (*)(void* user, void* message, uint32_t length);

// A queue's storage (entries x slot size, or the byte ring) is at most this.
constexpr uint64_t message_queue_max_storage_bytes = UINT32_MAX;
// A fixed queue keeps one slot free to tell full from empty, so it holds at most
// entries - 1 messages: fewer entries than this could hold none, and a waiting post
// into it would never return.
constexpr uint32_t message_queue_fixed_entries_min = 2;

// --- Lifetime ---

// Once only; later calls return at once.
void message_queue_init();

// Null (with a Warning line) when the record or storage cannot be allocated, a
// size is 0, the storage would exceed message_queue_max_storage_bytes, a fixed
// queue has fewer than message_queue_fixed_entries_min entries, or the handler
// thread cannot be started. Called before message_queue_init it ends the process with
// exit code 1. `fixed` non-zero makes a fixed queue of `entries` slots of
// `size` bytes; otherwise a variable queue of entries x size bytes.
[[nodiscard]] MessageQueue* message_queue_create(void* user, message_queue_callup callup,
                                                 uint32_t entries, uint32_t size, int fixed,
                                                 const char* file, unsigned line);
// A fixed queue holds at most entries - 1 messages.
[[nodiscard]] MessageQueue* message_queue_create_fixed(void* user, message_queue_callup callup,
                                                       uint32_t entries, uint32_t size,
                                                       const char* file, unsigned line);
// Refuses any record of size - 16 bytes or more.
[[nodiscard]] MessageQueue* message_queue_create_variable(void* user, message_queue_callup callup,
                                                          uint32_t size, const char* file,
                                                          unsigned line);
// Asks the handler to free the queue once the messages already posted are
// delivered. Waiting posters give up with 0.
void message_queue_destroy(MessageQueue* queue);

// --- Posting: 1 when posted, 0 when refused (refusals are counted) ---
//
// The non-waiting forms fail at once when there is no room; the _wait forms
// block until the handler makes room. A fixed queue refuses a message longer
// than its slot; a shorter one is delivered with the rest of the slot zeroed.

[[nodiscard]] int message_queue_post(MessageQueue* queue, const void* data, uint32_t length);
[[nodiscard]] int message_queue_post_wait(MessageQueue* queue, const void* data, uint32_t length);
// One slot-sized message; refused (with an Error line) on a variable queue.
[[nodiscard]] int message_queue_post_fixed(MessageQueue* queue, const void* data);
[[nodiscard]] int message_queue_post_fixed_wait(MessageQueue* queue, const void* data);
// One message made of the header followed by the body.
[[nodiscard]] int message_queue_post2(MessageQueue* queue, const void* body, uint32_t body_length,
                                      const void* header, uint32_t header_length);
[[nodiscard]] int message_queue_post2_wait(MessageQueue* queue, const void* body,
                                           uint32_t body_length, const void* header,
                                           uint32_t header_length);

// Records that carry pointers travel as trivially copyable structs with native
// pointer fields; the message is exactly the struct's bytes.
//   struct work_item { void (*work)(uint32_t); uint32_t tunnel_id; };  // 16 bytes
//   (void)message_queue_post_record(queue, work_item{run, id});
template <typename Record>
[[nodiscard]] int message_queue_post_record(MessageQueue* queue, const Record& record) {
  static_assert(std::is_trivially_copyable_v<Record>);
  return message_queue_post(queue, &record, sizeof(Record));
}
template <typename Record>
[[nodiscard]] int message_queue_post_record_wait(MessageQueue* queue, const Record& record) {
  static_assert(std::is_trivially_copyable_v<Record>);
  return message_queue_post_wait(queue, &record, sizeof(Record));
}
// In a call-up: copies the record out of the (possibly unaligned) message.
// False, leaving *record untouched, when the message is shorter than a Record.
template <typename Record>
[[nodiscard]] bool message_queue_read_record(const void* message, uint32_t length, Record* record) {
  static_assert(std::is_trivially_copyable_v<Record>);
  if (length < sizeof(Record)) return false;
  std::memcpy(record, message, sizeof(Record));
  return true;
}

// --- Maintenance ---

// Failure logging is on at creation; off silences the Trace line of a full
// queue (the failure is still counted).
void message_queue_set_failure_logging(MessageQueue* queue, int flag);
// Each output may be null. A fixed queue reports its slots; a variable queue
// reports 0 entries and counts records as held.
void message_queue_get_stats(MessageQueue* queue, uint32_t* entries, uint32_t* held,
                             uint32_t* maximum_held, uint32_t* failed_posts);
struct message_queue_details {
  uint32_t maximum_bytes_in_use;  // variable queues: the most the ring has held
  uint32_t waiting_posters;       // posters blocked until the handler makes room
};
message_queue_details message_queue_get_details(MessageQueue* queue);
// Removes every held message that the handler has not begun to deliver and
// passes each to function(nullptr, message, length), oldest first, after the
// queue's lock is released (the messages are copied out first).
void message_queue_drain(MessageQueue* queue, message_queue_callup function);

// --- Test hook ---

// Called on the handler thread once a destroyed queue's storage and record are
// freed, with the queue's user value and number. Null: none.
using message_queue_freed_hook = void (*)(void* user, uint32_t queue_number);
void message_queue_set_freed_hook(message_queue_freed_hook hook);
