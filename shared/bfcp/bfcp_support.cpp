// The floor-control server: participants, the floor request queue, the
// handlers of received primitives, the receive threads and the send queue.
#include "shared/bfcp/bfcp_support.h"

#include <atomic>
#include <cstring>
#include <new>

#include "platform/socket.h"
#include "platform/thread.h"
#include "shared/bfcp/bfcp_support_internal.h"
#include "shared/misc/list.h"
#include "shared/misc/message_queue.h"
#include "shared/net/network_support.h"
#include "shared/misc/pointer_storage.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/net/tcp_service_manager.h"
#include "shared/misc/text_buffer.h"

// bfcp_init registers the accept handler under this id and bfcp_get_port looks the port up by it,
// so both must use the same one.
constexpr uint32_t bfcp_tcp_service = 13;
// A receive takes at most this much; the stream joins receives into messages.
constexpr size_t bfcp_receive_bytes = 512;
// Queue entries per participant: a handler posts one or two messages, and a
// release can post to a second participant, so a few per participant keep a
// burst from being lost. One more because a fixed queue keeps a slot free.
constexpr uint32_t bfcp_queue_entries_per_participant = 8;

// Records come from a fixed array and move between the free and the active list, so one address
// serves many participants over time. Code that runs later or has let go of the mutex must keep
// the handle and look the record up again.
struct bfcp_participant {
  ListNode node;
  // 0 means not registered in the pointer storage, and release_participant then has nothing to
  // remove there.
  uint32_t handle;
  const bfcp_callbacks* callbacks;
  void* user;
  platform_thread* receive_thread;  // detached: null once started
  // platform_socket_none while there is no connection. A thread that means to close the socket
  // first takes it out of here under the mutex, which keeps two threads from closing the same one.
  platform_socket socket;
  uint32_t remote_address;
  // Starts as the configured port; an accepted connection writes the peer's actual port over it.
  uint16_t remote_port;
  uint32_t local_address;
  uint16_t local_port;
  // Nonzero when this side opens the connection. queue_connect acts only on such records, and
  // bfcp_accept_callback passes them over.
  uint8_t connect;
  uint32_t conference_id;
  uint16_t floor_id;
  uint16_t user_id;
  uint16_t floor_request_id;  // current request, 0: none
  // Set by a FloorQuery that names a floor, and left set: from then on a grant also brings the
  // participant a FloorStatus.
  uint8_t floor_query;
  // A Hello from an orphan is parked here with its transaction id until bfcp_add_participant
  // claims the connection and acknowledges it.
  uint8_t waiting_hello;
  uint16_t waiting_hello_transaction_id;
  // A FloorStatus that came up while there was no connection. Only the latest value is kept, and
  // start_connection sends it.
  uint8_t waiting_floor_status;
  uint8_t waiting_floor_granted;
  // Nonzero for an accepted connection that no added participant matched. Such a record has no
  // callbacks and goes when its connection ends, while an added one stays until
  // bfcp_remove_participant.
  uint8_t orphan;
  // Nonzero peers get no Error messages and, once added, may release requests of others. Orphans
  // start with it set, and bfcp_add_participant replaces it.
  uint8_t peer_kind;
};

struct bfcp_floor_request {
  ListNode node;
  // Runs from Pending at creation to Accepted once queued, then to Granted or Denied, and to
  // Released just before the record is dropped. A Granted request stays in the queue, so the queue
  // holds the floor's holder as well as those behind it.
  uint32_t request_status;
  uint32_t priority;
  // Kept from the FloorRequest so that a status message sent much later still names the
  // transaction it answers.
  uint16_t transaction_id;
  uint16_t floor_request_id;
  uint16_t floor_id;
  uint16_t beneficiary_id;
  // Nonzero from the moment the application is asked until it answers. bfcp_floor_request_status
  // takes a grant only while this is set.
  uint8_t waiting;
  uint32_t owner;  // the handle of the participant whose request it is
};

namespace {

// The mutex guards the lists, the records in them, the last id and the counters. The two atomics
// can be read without it, which matters because the mutex is itself set up only in bfcp_init.
struct bfcp_state {
  std::atomic<TcpServiceManager*> manager{nullptr};
  std::atomic<bool> started{false};
  platform_mutex mutex;
  List free_participants;
  List active_participants;
  List free_requests;
  List request_queue;
  PointerStorage* handles = nullptr;
  MessageQueue* queue = nullptr;
  bfcp_participant* participants = nullptr;
  uint32_t participant_count = 0;
  bfcp_floor_request requests[bfcp_floor_request_pool_size];
  uint16_t last_floor_request_id = 0;
  bfcp_stats stats{};
};

// Allocated once and not deleted, so no destructor runs at process exit under the detached receive
// threads that may still use it.
bfcp_state& state() {
  static bfcp_state* instance = new bfcp_state;
  return *instance;
}

// Holds the mutex to the end of the enclosing block, so inner braces show how far a lock reaches.
// The mutex must let its owner lock it again: the receive thread already holds it when
// bfcp_handle_message locks, and an application called up under it may call the public functions.
#define BFCP_LOCK() debug_pthread_scoped_lock bfcp_lock_(&state().mutex, __FILE__, __LINE__)

const char* yes_no(uint32_t flag) {
  return flag ? "yes" : "no";
}

// Call it with the mutex held and use the result only while holding it. Null means the participant
// is gone, an ordinary case for threads and queued messages that outlive it.
bfcp_participant* participant_of(uint32_t handle) {
  return static_cast<bfcp_participant*>(pointer_storage_get(state().handles, handle));
}

void bfcp_queue_handler(void* user, void* message, uint32_t length);
void bfcp_rx_thread_fn(void* argument);

// --- Pools ---

bfcp_participant* bfcp_participant_alloc() {
  auto* participant = static_cast<bfcp_participant*>(list_pop_front(&state().free_participants));
  if (participant == nullptr) return nullptr;
  // Wipes what the last user left, the list node included, so it has to come after the pop and
  // before the append.
  std::memset(static_cast<void*>(participant), 0, sizeof *participant);
  // Set by itself, so nothing depends on zero bytes meaning "no socket".
  participant->socket = platform_socket_none;
  list_append(&state().active_participants, &participant->node, participant);
  return participant;
}

// Leaves the handle alone. It is called directly only where no handle could be stored; otherwise
// release_participant comes first.
void bfcp_participant_free(bfcp_participant* participant) {
  list_remove(&state().active_participants, &participant->node);
  list_append(&state().free_participants, &participant->node, participant);
}

// Releases the handle (so every thread and queued message naming it finds
// nothing) and returns the record to its pool.
void release_participant(bfcp_participant* participant) {
  // The handle must go before the record reaches the free list, or an old handle would lead to the
  // record's next user.
  if (participant->handle != 0) pointer_storage_remove(state().handles, participant->handle);
  participant->handle = 0;
  bfcp_participant_free(participant);
}

// The record returned is on no list yet: the caller has to queue it or hand it back. Null when the
// pool is used up.
bfcp_floor_request* bfcp_floor_request_alloc() {
  auto* request = static_cast<bfcp_floor_request*>(list_pop_front(&state().free_requests));
  if (request == nullptr) return nullptr;
  std::memset(static_cast<void*>(request), 0, sizeof *request);
  request->priority = bfcp_priority_normal;
  return request;
}

// Takes only a record that is on no list; drop_request unlinks a queued one first.
void bfcp_floor_request_free(bfcp_floor_request* request) {
  list_append(&state().free_requests, &request->node, request);
}

// Off the queue and back to the pool.
void drop_request(bfcp_floor_request* request) {
  list_remove(&state().request_queue, &request->node);
  bfcp_floor_request_free(request);
}

// --- Queue walks ---

template <typename Visit>
void for_each_request(Visit visit) {
  List* queue = &state().request_queue;
  for (auto* request = static_cast<bfcp_floor_request*>(list_first(queue)); request != nullptr;) {
    // Read before the visit, so that a visit may drop the request it is given. It must not drop
    // the one after it.
    auto* next = static_cast<bfcp_floor_request*>(list_next(queue, &request->node));
    if (!visit(request)) return;
    request = next;
  }
}

// Searches the requests of all floors, as ids are unique across the whole queue. Null when no
// queued request has the id.
bfcp_floor_request* find_request(uint16_t floor_request_id) {
  bfcp_floor_request* found = nullptr;
  for_each_request([&](bfcp_floor_request* request) {
    if (request->floor_request_id == floor_request_id) found = request;
    return found == nullptr;
  });
  return found;
}

// Accepted requests of the floor from the head up to and including `last`.
uint8_t accepted_position(uint16_t floor_id, const bfcp_floor_request* last) {
  uint32_t count = 0;
  // With Granted, Accepted, Accepted queued for one floor, the third gives 2 and the first gives
  // 0, because a Granted request is not counted.
  for_each_request([&](bfcp_floor_request* request) {
    if (request->floor_id == floor_id && request->request_status == bfcp_status_accepted) ++count;
    return request != last;
  });
  // The message field has eight bits: without the cap, 300 would be sent as 44.
  return static_cast<uint8_t>(count > 255 ? 255 : count);
}

// The next id after the last one, 0 never used, and never one that a queued
// request still carries (a wrapped id would answer for two requests).
uint16_t next_floor_request_id() {
  uint16_t& last = state().last_floor_request_id;
  do {
    // After 65535 comes 1. If the last id was 7 and requests 8 and 9 are still queued, the result
    // is 10.
    last = last == 65535 ? 1 : static_cast<uint16_t>(last + 1);
  } while (find_request(last) != nullptr);
  return last;
}

// --- Posting ---

bool post(const bfcp_queue_message& message, const char* failure_line = nullptr) {
  // A failed post is counted and logged but not tried again. The callers go on regardless, so
  // whatever they changed before posting stands. They must hold the mutex for the counter.
  if (message_queue_post_fixed(state().queue, &message)) return true;
  ++state().stats.posts_failed;
  if (failure_line != nullptr)
    bfcp_log(log_level_warning, "%s", failure_line);
  else
    bfcp_log(log_level_warning, "%s: failed to post to message queue",
             bfcp_primitive_name(message.primitive));
  return false;
}

// A message to the participant with its own conference and user ids.
bfcp_queue_message message_to(const bfcp_participant* participant, uint32_t primitive) {
  // Fields not set here stay 0, the transaction id among them; a caller that answers an earlier
  // request fills that in afterwards.
  bfcp_queue_message message{};
  message.participant = participant->handle;
  message.kind = bfcp_queue_send;
  message.primitive = primitive;
  message.conference_id = participant->conference_id;
  message.user_id = participant->user_id;
  message.priority = bfcp_priority_normal;
  message.peer_kind = participant->peer_kind;
  return message;
}

// A reply carries the received conference, transaction and user ids.
bfcp_queue_message reply_to(const bfcp_participant* participant, const bfcp_message_header& header,
                            uint32_t primitive) {
  bfcp_queue_message message = message_to(participant, primitive);
  message.conference_id = header.conference_id;
  message.transaction_id = header.transaction_id;
  message.user_id = header.user_id;
  return message;
}

// Copies what is needed out of the record, so the record may be dropped as soon as the message is
// filled. A position of 0 goes with a request settled after it was queued; arrival and query send
// the counted position.
void fill_request(bfcp_queue_message* message, const bfcp_floor_request& request,
                  uint8_t queue_position) {
  message->request_status = request.request_status;
  message->priority = request.priority;
  message->floor_id = request.floor_id;
  message->floor_request_id = request.floor_request_id;
  message->beneficiary_id = request.beneficiary_id;
  message->queue_position = queue_position;
}

void post_floor_status(const bfcp_participant* participant, uint8_t granted,
                       const char* failure_line = nullptr) {
  bfcp_queue_message message = message_to(participant, bfcp_primitive_floor_status);
  message.floor_id = participant->floor_id;
  message.floor_granted = granted;
  (void)post(message, failure_line);
}

void bfcp_post_error(const bfcp_participant* participant, const bfcp_message_header& header,
                     uint32_t code) {
  if (participant->peer_kind) return;  // that kind of peer gets no Error messages
  bfcp_queue_message message = reply_to(participant, header, bfcp_primitive_error);
  message.error_code = code;
  (void)post(message);
}

// Marks the request waiting before the call-up, so that a decision the
// application makes inside it finds the request it answers.
void ask_application(bfcp_participant* participant, bfcp_floor_request* request) {
  request->waiting = 1;
  // Runs with the mutex held. The application may answer from inside the call, and a denial drops
  // the request, so callers must not touch it afterwards.
  participant->callbacks->floor_request(participant->user, request->floor_request_id);
}

bool has_floor_request_callup(const bfcp_participant* participant) {
  return participant->callbacks != nullptr && participant->callbacks->floor_request != nullptr;
}

// --- Attribute reading ---

struct attribute_reader {
  // Borrowed from the caller of bfcp_handle_message; the reader is of use only during that call.
  const uint8_t* bytes;
  size_t count;
  const char* primitive;
  size_t offset = 0;

  // The next attribute into *attribute; false at the end or on a read error
  // (logged), after which reading stops and the handler keeps what it has.
  bool next(bfcp_attribute* attribute) {
    if (offset >= count) return false;
    bfcp_attribute_init(attribute);
    // The decoder sees only what is left and returns how many bytes it took, 0 for a failure. With
    // 12 bytes and a first attribute of 4, the second call starts at offset 4 with 8 bytes left.
    const uint8_t used = bfcp_decode_attribute(bytes + offset, count - offset, attribute);
    if (used == 0) {
      bfcp_log(log_level_warning, "%s: attribute read error", primitive);
      // Moving to the end makes every later call return false as well, so a loop cannot meet the
      // bad attribute again.
      offset = count;
      return false;
    }
    offset += used;
    return true;
  }
  void unexpected(const bfcp_attribute& attribute) const {
    bfcp_log(log_level_warning, "%s: unexpected attribute %s", primitive,
             bfcp_attribute_name(attribute.type));
  }
};

// Lives on the stack of bfcp_handle_message, and the header is only a reference into it, so a
// handler must not keep the context for later.
struct message_context {
  bfcp_participant* participant;
  const bfcp_message_header& header;
  const char* name;
  attribute_reader reader;
};

// --- Handlers ---

void bfcp_handle_floor_request(message_context& context) {
  // Runs in three stages: read the attributes, refuse what cannot be queued, then queue the
  // request and have it decided. Nothing in the shared state changes before the refusals are
  // through.
  bfcp_participant* participant = context.participant;
  uint16_t floor_id = 0, beneficiary_id = 0;
  // Stays in force when the message carries no priority.
  uint32_t priority = bfcp_priority_normal;
  bool floor_seen = false;
  bfcp_attribute attribute;
  while (context.reader.next(&attribute)) {
    switch (attribute.type) {
      case bfcp_attribute_beneficiary_id:
        beneficiary_id = attribute.beneficiary_id;
        break;
      case bfcp_attribute_floor_id:
        // The first floor id counts; a further one is logged and leaves floor_id as it was.
        if (floor_seen) {
          bfcp_log(log_level_error, "TODO: multi-floor request");
          break;
        }
        floor_seen = true;
        floor_id = attribute.floor_id;
        break;
      case bfcp_attribute_priority:
        priority = attribute.priority;
        break;
      case bfcp_attribute_participant_provided_info:
        break;
      default:
        context.reader.unexpected(attribute);
        break;
    }
  }
  if (floor_id == 0) {
    bfcp_log(log_level_warning, "%s: unknown floor ID", context.name);
    bfcp_post_error(participant, context.header, bfcp_error_invalid_floor_id);
    return;
  }
  // An orphan's own floor id is 0, so its requests end here. Since its peer_kind is set,
  // bfcp_post_error then sends it nothing.
  if (floor_id != participant->floor_id) {
    bfcp_log(log_level_warning, "%s: invalid floor ID %u", context.name, unsigned{floor_id});
    bfcp_post_error(participant, context.header, bfcp_error_invalid_floor_id);
    return;
  }
  // A participant has one request at a time, waiting or Granted; it must be released or denied
  // before the next is taken.
  if (participant->floor_request_id != 0) {
    bfcp_log(log_level_warning, "%s: floor request ID %u pending", context.name,
             unsigned{participant->floor_request_id});
    bfcp_post_error(participant, context.header, bfcp_error_maximum_requests_reached);
    return;
  }
  bfcp_floor_request* request = bfcp_floor_request_alloc();
  if (request == nullptr) {
    bfcp_log(log_level_warning, "failed to allocate floor request for floor ID %u",
             unsigned{floor_id});
    bfcp_post_error(participant, context.header, bfcp_error_maximum_requests_reached);
    return;
  }
  request->request_status = bfcp_status_pending;
  request->transaction_id = context.header.transaction_id;
  request->floor_request_id = next_floor_request_id();
  request->floor_id = floor_id;
  request->beneficiary_id = beneficiary_id;
  request->priority = priority;
  // A handle, because the request may be looked at after its participant's record has passed to
  // someone else.
  request->owner = participant->handle;
  // Must be set before the call-up below: bfcp_floor_request_status compares the id the
  // application gives with this one and ignores any other.
  participant->floor_request_id = request->floor_request_id;

  // Behind every request of the floor of equal or higher priority; a Granted
  // request of lower priority keeps its place ahead.
  bool floor_granted = false;
  bfcp_floor_request* lower = nullptr;
  // With priorities 3, 2, 2 queued, a new 3 finds the first 2 as `lower` and goes before it, while
  // a new 2 finds none and goes to the end. With a Granted 1 and an Accepted 1 queued, a new 3
  // goes between them.
  for_each_request([&](bfcp_floor_request* queued) {
    // One queue serves all floors, so entries of other floors must affect neither the place nor
    // the grant.
    if (queued->floor_id != floor_id) return true;
    if (queued->request_status == bfcp_status_granted) floor_granted = true;
    if (lower == nullptr && queued->priority < priority) lower = queued;
    // The walk goes on after `lower` is found, because a Granted request may stand further back.
    return true;
  });
  List* queue = &state().request_queue;
  if (lower == nullptr)
    list_append(queue, &request->node, request);
  else if (lower->request_status == bfcp_status_granted)
    list_insert_after(queue, &request->node, &lower->node, request);
  else
    list_insert_before(queue, &request->node, &lower->node, request);
  // Has to come before the count, which takes in only Accepted requests; the new one then counts
  // itself and the position is at least 1.
  request->request_status = bfcp_status_accepted;
  const uint8_t position = accepted_position(floor_id, request);

  // With a call-up the application decides, now or later, and no status message is sent from here.
  if (has_floor_request_callup(participant)) {
    ask_application(participant, request);
    return;  // the application may have answered already; the record may be gone
  }
  // Without a call-up the floor is given at once if nobody holds it and no Accepted request stands
  // ahead. A second request for a held floor is Denied even at position 1.
  request->request_status =
      !floor_granted && position == 1 ? bfcp_status_granted : bfcp_status_denied;
  bfcp_queue_message message =
      reply_to(participant, context.header, bfcp_primitive_floor_request_status);
  fill_request(&message, *request, position);
  (void)post(message);
  // A Denied request leaves the queue at once and the participant may ask again. A Granted one
  // stays queued, which is how later requests see that the floor is taken.
  if (request->request_status == bfcp_status_denied) {
    drop_request(request);
    participant->floor_request_id = 0;
  }
}

// The floor of a released Granted request goes to the first Accepted request
// of that floor.
void offer_floor(uint16_t floor_id) {
  // The queue is kept in order of priority and arrival, so the first match is the one whose turn
  // it is.
  bfcp_floor_request* next = nullptr;
  for_each_request([&](bfcp_floor_request* request) {
    if (request->floor_id == floor_id && request->request_status == bfcp_status_accepted)
      next = request;
    return next == nullptr;
  });
  if (next == nullptr) return;
  bfcp_participant* owner = participant_of(next->owner);
  // The request must still be its owner's current one, since the application's answer is checked
  // against that id.
  if (owner == nullptr || owner->floor_request_id != next->floor_request_id) return;
  // The request stays Accepted while the application thinks; bfcp_floor_request_status makes it
  // Granted.
  if (has_floor_request_callup(owner)) {
    ask_application(owner, next);
    return;
  }
  next->request_status = bfcp_status_granted;
  // The message being handled is somebody's release, so its ids do not fit this owner. The owner's
  // own ids are used, with the transaction id saved from its FloorRequest.
  bfcp_queue_message message = message_to(owner, bfcp_primitive_floor_request_status);
  message.transaction_id = next->transaction_id;
  fill_request(&message, *next, 0);
  (void)post(message);
}

// Finds out which request is meant, checks that the sender may release it, tells the owner's
// application, answers the sender, drops the request and passes the floor on. The sender and the
// owner can be two different participants.
void bfcp_handle_floor_release(message_context& context) {
  bfcp_participant* participant = context.participant;
  uint16_t floor_request_id = 0, floor_id = 0;
  bfcp_attribute attribute;
  while (context.reader.next(&attribute)) {
    switch (attribute.type) {
      case bfcp_attribute_floor_request_id:
        floor_request_id = attribute.floor_request_id;
        break;
      case bfcp_attribute_floor_request_information:
        floor_request_id = attribute.floor_request_information.floor_request_id;
        break;
      case bfcp_attribute_floor_id:
        bfcp_log(log_level_debug, "%s: unexpected attribute %s", context.name,
                 bfcp_attribute_name(attribute.type));
        floor_id = attribute.floor_id;
        break;
      default:
        context.reader.unexpected(attribute);
        break;
    }
  }
  if (floor_request_id == 0) {
    // Some releases name only the floor. If it is the participant's own floor, its current request
    // is meant; with no current request the id stays 0 and the release is refused below.
    if (floor_id != 0 && floor_id == participant->floor_id) {
      bfcp_log(log_level_debug, "%s: unknown floor request ID (floor_id=%u)", context.name,
               unsigned{floor_id});
      floor_request_id = participant->floor_request_id;
    }
    if (floor_request_id == 0) {
      bfcp_log(log_level_warning, "%s: unknown floor request ID", context.name);
      bfcp_post_error(participant, context.header, bfcp_error_floor_request_id_does_not_exist);
      return;
    }
  }
  // Only an added peer of that kind may release what it did not ask for; a
  // connection nobody has claimed yet (an orphan) releases nothing of others.
  const bool any_id = participant->peer_kind && !participant->orphan;
  if (floor_request_id != participant->floor_request_id && !any_id) {
    bfcp_log(log_level_warning, "%s: invalid floor request ID %u", context.name,
             unsigned{floor_request_id});
    bfcp_post_error(participant, context.header, bfcp_error_floor_request_id_does_not_exist);
    return;
  }
  bfcp_floor_request* request = find_request(floor_request_id);
  if (request == nullptr) {
    bfcp_log(log_level_warning, "%s: request ID %u does not exist", context.name,
             unsigned{floor_request_id});
    bfcp_post_error(participant, context.header, bfcp_error_floor_request_id_does_not_exist);
    return;
  }
  bfcp_participant* owner = participant_of(request->owner);
  // If the owner is gone, the sender stands in, so the steps below always have a record to work
  // with.
  if (owner == nullptr) owner = participant;
  // Remembered now, because the call-up may change the request and the record is back in the pool
  // by the time the floor is passed on.
  const bool was_granted = request->request_status == bfcp_status_granted;
  // The application hears of a release only if it granted the request or is still being asked
  // about it. A request that was merely queued goes without a word.
  if ((was_granted || request->waiting) && owner->callbacks != nullptr &&
      owner->callbacks->floor_released != nullptr)
    owner->callbacks->floor_released(owner->user);
  // The call-up may have changed the queue: find the request again.
  request = find_request(floor_request_id);
  // The application has already dropped it from inside the call-up, so there is nothing left to
  // release or answer.
  if (request == nullptr) return;
  request->request_status = bfcp_status_released;
  // Cleared only if it still names this request; the owner may have a newer one by now, which must
  // not be forgotten.
  if (owner->floor_request_id == floor_request_id) owner->floor_request_id = 0;
  // The answer goes to whoever sent the release, even when the request belonged to another
  // participant.
  bfcp_queue_message message =
      reply_to(participant, context.header, bfcp_primitive_floor_request_status);
  fill_request(&message, *request, 0);
  (void)post(message);
  // Copied out because the next line returns the record to the pool.
  const uint16_t released_floor = request->floor_id;
  drop_request(request);
  // Only the end of a Granted request frees the floor; taking a waiting one away changes nothing
  // for the others. The drop comes first, so an application called up by offer_floor no longer
  // finds the old request queued.
  if (was_granted) offer_floor(released_floor);
}

void bfcp_handle_floor_request_query(message_context& context) {
  bfcp_participant* participant = context.participant;
  uint16_t floor_request_id = 0;
  bfcp_attribute attribute;
  while (context.reader.next(&attribute)) {
    if (attribute.type == bfcp_attribute_floor_request_id)
      floor_request_id = attribute.floor_request_id;
    else
      context.reader.unexpected(attribute);
  }
  if (floor_request_id == 0) {
    bfcp_log(log_level_warning, "%s: unknown floor request ID", context.name);
    bfcp_post_error(participant, context.header, bfcp_error_floor_request_id_does_not_exist);
    return;
  }
  // A participant can ask only about its own current request, whatever its peer_kind.
  if (floor_request_id != participant->floor_request_id) {
    bfcp_log(log_level_warning, "%s: invalid request ID %u", context.name,
             unsigned{floor_request_id});
    bfcp_post_error(participant, context.header, bfcp_error_floor_request_id_does_not_exist);
    return;
  }
  const bfcp_floor_request* request = find_request(floor_request_id);
  if (request == nullptr) {
    bfcp_log(log_level_warning, "%s: request ID %u does not exist", context.name,
             unsigned{floor_request_id});
    bfcp_post_error(participant, context.header, bfcp_error_floor_request_id_does_not_exist);
    return;
  }
  bfcp_queue_message message =
      reply_to(participant, context.header, bfcp_primitive_floor_request_status);
  // The position counts Accepted requests up to this one: behind one Granted and one Accepted
  // request it is 2, and for a Granted request at the head it is 0.
  fill_request(&message, *request, accepted_position(participant->floor_id, request));
  (void)post(message);
}

void bfcp_handle_floor_query(message_context& context) {
  bfcp_participant* participant = context.participant;
  uint16_t floor_id = 0;
  bool floor_seen = false;
  bfcp_attribute attribute;
  while (context.reader.next(&attribute)) {
    if (attribute.type != bfcp_attribute_floor_id) {
      context.reader.unexpected(attribute);
    } else if (floor_seen) {
      bfcp_log(log_level_error, "TODO: multi-floor query");
    } else {
      floor_seen = true;
      floor_id = attribute.floor_id;
    }
  }
  // Remembered even when the floor is not the participant's own; a query without a floor id leaves
  // the flag alone.
  if (floor_id != 0) participant->floor_query = 1;
  // For its own floor the application knows the state and answers through bfcp_floor_query_status,
  // so nothing is posted here.
  if (floor_id == participant->floor_id && participant->callbacks != nullptr &&
      participant->callbacks->floor_query != nullptr) {
    participant->callbacks->floor_query(participant->user);
    return;
  }
  // Otherwise the answer goes out at once, with floor_granted left at 0.
  bfcp_queue_message message = reply_to(participant, context.header, bfcp_primitive_floor_status);
  message.floor_id = floor_id;
  (void)post(message);
}

void bfcp_handle_hello(message_context& context) {
  bfcp_participant* participant = context.participant;
  // The acknowledgement waits until bfcp_add_participant claims the connection. A second Hello
  // overwrites the transaction id, so only the latest one is answered.
  if (participant->orphan) {
    participant->waiting_hello = 1;
    participant->waiting_hello_transaction_id = context.header.transaction_id;
    return;
  }
  (void)post(reply_to(participant, context.header, bfcp_primitive_hello_ack));
}

void bfcp_handle_user_query(message_context& context) {
  bfcp_log(log_level_error, "TODO: %s", context.name);
}
void bfcp_handle_chair_action(message_context& context) {
  bfcp_log(log_level_error, "TODO: %s", context.name);
}

using bfcp_handler = void (*)(message_context&);
struct handler_row {
  uint32_t primitive;
  bfcp_handler handle;
};
// Searched in order by bfcp_handle_message. A primitive that decodes but has no row here is logged
// as one a server does not take.
constexpr handler_row kHandlers[] = {
    {bfcp_primitive_floor_request, bfcp_handle_floor_request},
    {bfcp_primitive_floor_release, bfcp_handle_floor_release},
    {bfcp_primitive_floor_request_query, bfcp_handle_floor_request_query},
    {bfcp_primitive_floor_query, bfcp_handle_floor_query},
    {bfcp_primitive_hello, bfcp_handle_hello},
    {bfcp_primitive_user_query, bfcp_handle_user_query},
    {bfcp_primitive_chair_action, bfcp_handle_chair_action},
};

// --- Connections ---

// Under the mutex: a socket the thread now owns and is to close after it.
platform_socket end_connection(bfcp_participant* participant) {
  // Read before the release below, after which the record belongs to the pool.
  const platform_socket socket = participant->socket;
  participant->socket = platform_socket_none;
  // An added participant keeps its record without a socket, so that bfcp_accept_callback can match
  // it when the same address connects again.
  if (participant->orphan) release_participant(participant);
  return socket;
}

void close_connection(platform_socket socket, uint32_t address, uint16_t port) {
  // Lets callers pass on whatever they took out of the record, even when there was no connection.
  if (socket == platform_socket_none) return;
  bfcp_log(log_level_info, "closing connection to %I:%u", address, unsigned{port});
  (void)platform_socket_close(socket);
}

// Under the mutex: starts the receive thread of a participant that has just
// got `socket`, and posts a FloorStatus it was waiting to get.
bool start_connection(bfcp_participant* participant, platform_socket socket) {
  platform_thread* thread = nullptr;
  // The handle itself travels in the pointer argument, so no memory has to be kept for the thread.
  // The caller's lock holds the new thread at its first BFCP_LOCK, so it sees the socket and
  // addresses that are filled in after it was created.
  const int error =
      debug_pthread_create(&thread, debug_pthread_thread_kind::detached, bfcp_rx_thread_fn,
                           reinterpret_cast<void*>(uintptr_t{participant->handle}), __FILE__,
                           __LINE__, "bfcp_rx_thread_fn");
  // The socket has not been stored at this point, so it remains the caller's.
  if (error != 0) {
    bfcp_log(log_level_warning, "failed to create rx thread (error=%u)",
             static_cast<unsigned>(error));
    return false;
  }
  participant->receive_thread = thread;
  participant->socket = socket;
  // This status was put off by bfcp_floor_status for lack of a connection. The flag is cleared
  // first, so one status is sent once.
  if (participant->waiting_floor_status) {
    participant->waiting_floor_status = 0;
    bfcp_queue_message message = message_to(participant, bfcp_primitive_floor_status);
    message.floor_id = participant->floor_id;
    message.floor_granted = participant->waiting_floor_granted;
    (void)post(message);
  }
  return true;
}

// Gives the new connection to an added participant that expects it, or else to a fresh orphan.
// Returns 1 when the connection was taken and 0 when there was no record, handle or thread for it.
int bfcp_accept_callback(void*, platform_socket socket) {
  uint32_t local_address = 0, remote_address = 0;
  uint16_t local_port = 0, remote_port = 0;
  (void)network_get_sock_name(socket, &local_address, &local_port);
  (void)network_get_peer_name(socket, &remote_address, &remote_port);
  bfcp_log(log_level_info, "new connection %I:%u -> %I:%u", remote_address, unsigned{remote_port},
           local_address, unsigned{local_port});
  (void)network_set_socket_option(socket);
  BFCP_LOCK();
  bfcp_participant* participant = nullptr;
  List* active = &state().active_participants;
  for (auto* candidate = static_cast<bfcp_participant*>(list_first(active)); candidate != nullptr;
       candidate = static_cast<bfcp_participant*>(list_next(active, &candidate->node))) {
    // A match needs the same remote address, no connection yet, and a record that was added and
    // does not connect by itself. The port is not compared, because a connecting peer usually has
    // an arbitrary one.
    if (candidate->socket == platform_socket_none && candidate->remote_address == remote_address &&
        !candidate->connect && !candidate->orphan) {
      participant = candidate;
      break;
    }
  }
  if (participant == nullptr) {
    participant = bfcp_participant_alloc();
    if (participant == nullptr) {
      bfcp_log(log_level_warning,
               "unable to accept connection from %I:%u (failed to allocate participant)",
               remote_address, unsigned{remote_port});
      return 0;
    }
    participant->handle = pointer_storage_add(state().handles, participant);
    if (participant->handle == 0) {
      bfcp_log(log_level_warning,
               "unable to accept connection from %I:%u (failed to store participant safe pointer)",
               remote_address, unsigned{remote_port});
      // Without a handle there is nothing to remove from the storage, so the record goes straight
      // back.
      bfcp_participant_free(participant);
      return 0;
    }
    participant->orphan = 1;
    participant->peer_kind = 1;
  }
  if (!start_connection(participant, socket)) {
    // An orphan exists only for its connection and goes with it. An added participant stays and
    // can be matched by the next attempt.
    if (participant->orphan) release_participant(participant);
    return 0;
  }
  participant->local_address = local_address;
  participant->local_port = local_port;
  participant->remote_address = remote_address;
  participant->remote_port = remote_port;
  participant->connect = 0;
  return 1;
}

struct receive_context {
  uint32_t handle;
};

// Called by bfcp_stream_push for each joined message while the receive thread holds the mutex. One
// receive can bring several messages, so the handle is looked up each time.
void deliver_message(void* context, const uint8_t* message, uint32_t length) {
  // Handling an earlier message may have removed the participant.
  bfcp_participant* participant = participant_of(static_cast<receive_context*>(context)->handle);
  if (participant != nullptr) bfcp_handle_message(participant, message, length);
}

void bfcp_rx_thread_fn(void* argument) {
  // Undoes the cast made in start_connection; the value is a handle and is never followed as a
  // pointer.
  receive_context context{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument))};
  uint32_t address = 0;
  uint16_t port = 0;
  {
    // Copied for the log lines, which may be written after the participant is gone.
    BFCP_LOCK();
    if (const bfcp_participant* participant = participant_of(context.handle)) {
      address = participant->remote_address;
      port = participant->remote_port;
    }
  }
  bfcp_log(log_level_debug, "rx thread %I:%u starting", address, unsigned{port});
  // On the thread's own stack, so that nothing it holds goes with a removed
  // participant whose record a new connection may take meanwhile.
  uint8_t stream_bytes[bfcp_message_max_bytes];
  bfcp_stream stream{stream_bytes, 0};
  uint8_t buffer[bfcp_receive_bytes];
  for (;;) {
    platform_socket socket = platform_socket_none;
    {
      BFCP_LOCK();
      const bfcp_participant* participant = participant_of(context.handle);
      // A missing record or socket means the connection was ended from outside, and whoever did
      // that closes the socket.
      if (participant == nullptr || participant->socket == platform_socket_none) break;
      socket = participant->socket;
    }
    // Blocks without the mutex; otherwise one silent peer would stop all other connections and the
    // application's calls.
    const long received = platform_socket_recv(socket, buffer, sizeof buffer);
    // Read directly after the receive, before taking the mutex could change the thread's last
    // error.
    const platform_socket_error error =
        received < 0 ? platform_socket_last_error() : platform_socket_error::none;
    platform_socket to_close = platform_socket_none;
    bool ended = false;
    {
      BFCP_LOCK();
      bfcp_participant* participant = participant_of(context.handle);
      // Gone: whoever removed it closes the socket.
      if (participant == nullptr || participant->socket != socket) break;
      if (received > 0) {
        // Messages need not arrive whole: one of 100 bytes received as 60 and 40 is delivered by
        // the second push, and two in one buffer are delivered one after the other.
        const bfcp_stream_result result = bfcp_stream_push(
            &stream, buffer, static_cast<size_t>(received), deliver_message, &context);
        if (result == bfcp_stream_result::ok) continue;
        ++state().stats.streams_broken;
        bfcp_log(log_level_warning, "stream from %I:%u broken (%s)", address, unsigned{port},
                 result == bfcp_stream_result::bad_version ? "bad version" : "message too long");
        // Messages delivered before the stream broke may have removed the participant, so the
        // pointer from before the push cannot be trusted.
        participant = participant_of(context.handle);
        if (participant == nullptr || participant->socket != socket) break;
      } else if (received < 0 && (error == platform_socket_error::closed ||
                                  error == platform_socket_error::not_a_socket)) {
        // Closed by another thread: the end of this connection, nothing to close.
        (void)end_connection(participant);
        ended = true;
      } else if (received < 0) {
        const int os_error = platform_socket_last_os_error();
        bfcp_log(log_level_warning, "socket receive error (%u)",
                 static_cast<unsigned>(os_error != 0 ? os_error : static_cast<int>(error)));
      }
      // Reached when the peer has ended the connection (0 bytes received), when the stream broke,
      // and on other receive errors. An orphan's record is released here too.
      if (!ended) to_close = end_connection(participant);
    }
    // The socket is already out of the record, so it can be closed after the mutex has been let
    // go.
    close_connection(to_close, address, port);
    break;
  }
  bfcp_log(log_level_debug, "rx thread %I:%u exiting", address, unsigned{port});
}

// --- The queue's thread ---

void queue_connect(const bfcp_queue_message& message) {
  uint32_t remote_address = 0;
  uint16_t remote_port = 0;
  {
    BFCP_LOCK();
    const bfcp_participant* participant = participant_of(message.participant);
    // The message may have waited in the queue while its participant was removed.
    if (participant == nullptr || !participant->connect) return;
    remote_address = participant->remote_address;
    remote_port = participant->remote_port;
  }
  // Connecting can take long, so it works on the copied address without the mutex. That is why the
  // participant has to be looked up a second time below.
  const platform_socket socket = network_tcp_connect(remote_address, remote_port);
  if (socket == platform_socket_none) {
    bfcp_log(log_level_warning, "unable to connect to %I:%u", remote_address,
             unsigned{remote_port});
    return;
  }
  uint32_t local_address = 0;
  uint16_t local_port = 0;
  (void)network_get_sock_name(socket, &local_address, &local_port);
  bfcp_log(log_level_info, "new connection %I:%u -> %I:%u", local_address, unsigned{local_port},
           remote_address, unsigned{remote_port});
  (void)network_set_socket_option(socket);
  {
    BFCP_LOCK();
    bfcp_participant* participant = participant_of(message.participant);
    // While the connection was being made, the participant may have been removed or have got a
    // socket another way; a second connection must not replace the first.
    if (participant != nullptr && participant->socket == platform_socket_none &&
        start_connection(participant, socket)) {
      participant->local_address = local_address;
      participant->local_port = local_port;
      return;
    }
  }
  // No participant took the socket, so it is closed here.
  bfcp_log(log_level_warning, "closing connection %I:%u -> %I:%u", local_address,
           unsigned{local_port}, remote_address, unsigned{remote_port});
  (void)platform_socket_close(socket);
}

void queue_ask_application(const bfcp_queue_message& message) {
  BFCP_LOCK();
  // Looked up afresh, because between the post and this point the request may have been released
  // or the participant removed. Either way there is nothing left to ask.
  bfcp_participant* participant = participant_of(message.participant);
  if (participant == nullptr || participant->floor_request_id == 0 ||
      !has_floor_request_callup(participant))
    return;
  bfcp_floor_request* request = find_request(participant->floor_request_id);
  if (request != nullptr) ask_application(participant, request);
}

void queue_send(const bfcp_queue_message& message) {
  // Everything the send needs is copied out under the mutex, as sending can block and the record
  // may change meanwhile.
  platform_socket socket = platform_socket_none;
  uint32_t address = 0;
  uint16_t port = 0;
  const bfcp_callbacks* callbacks = nullptr;
  void* user = nullptr;
  {
    BFCP_LOCK();
    const bfcp_participant* participant = participant_of(message.participant);
    // Without a connection the message is dropped, not kept for later. Only a FloorStatus is held
    // back, and bfcp_floor_status sees to that before posting.
    if (participant == nullptr || participant->socket == platform_socket_none) return;
    socket = participant->socket;
    address = participant->remote_address;
    port = participant->remote_port;
    callbacks = participant->callbacks;
    user = participant->user;
  }
  const char* name = bfcp_primitive_name(message.primitive);
  bfcp_log(log_level_trace, "%s: conference_id=%u transaction_id=%u user_id=%u (-> %I:%u)", name,
           message.conference_id, unsigned{message.transaction_id}, unsigned{message.user_id},
           address, unsigned{port});
  uint8_t bytes[bfcp_send_max_bytes];
  const size_t length = bfcp_encode_message(bytes, sizeof bytes, &message);
  // Until everything is out: a message cut short would tear the stream.
  size_t sent = 0;
  while (sent < length) {
    // The system may take part of the data: if 16 of 40 bytes went out, the next call sends the
    // other 24.
    const long count = platform_socket_send(socket, bytes + sent, length - sent);
    if (count <= 0) break;
    sent += static_cast<size_t>(count);
  }
  if (sent != length) {
    bfcp_log(log_level_warning, "%s: socket send error", name);
    {
      // Taken just for the counter, which handlers on other threads also change.
      BFCP_LOCK();
      ++state().stats.sends_failed;
    }
    // Part of a message may be out: the stream cannot go on. The receive
    // thread sees the end and closes the socket.
    (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::both);
    return;
  }
  // Called without the mutex and from the copies, so the participant may already be removed when
  // the application hears of it.
  if (callbacks != nullptr && callbacks->primitive_sent != nullptr)
    callbacks->primitive_sent(user, message.primitive);
}

// Connecting and sending can block, so they happen here; the handlers, which hold the mutex, only
// post.
void bfcp_queue_handler(void*, void* data, uint32_t length) {
  bfcp_queue_message message;
  if (!message_queue_read_record(data, length, &message)) return;
  switch (message.kind) {
    case bfcp_queue_connect:
      queue_connect(message);
      break;
    case bfcp_queue_floor_request:
      queue_ask_application(message);
      break;
    case bfcp_queue_send:
      queue_send(message);
      break;
    default:
      bfcp_log(log_level_warning, "unknown message %u", message.kind);
      break;
  }
}

}  // namespace

void bfcp_participant_info_clear(bfcp_participant_info* info) {
  *info = bfcp_participant_info{};
}

void bfcp_participant_info_copy(bfcp_participant_info* destination,
                                const bfcp_participant_info* source) {
  destination->address = source->address;
  destination->port = source->port;
  destination->connect = source->connect;
  destination->conference_id = source->conference_id;
  destination->floor_id = source->floor_id;
  destination->user_id = source->user_id;
  destination->peer_kind = source->peer_kind;
}

// Returns 0 whenever no port can be named: before bfcp_init, without a manager, for an address
// without an interface, or when the service is not configured there.
uint16_t bfcp_get_port(uint32_t local_address) {
  if (!state().started.load(std::memory_order_acquire)) return 0;
  TcpServiceManager* manager = state().manager.load(std::memory_order_acquire);
  if (manager == nullptr) return 0;
  // Taken as signed, because a negative result stands for "no interface" and must not be used as
  // an index.
  const auto interface = static_cast<int32_t>(network_transmission_interface(local_address));
  if (interface < 0) return 0;
  uint32_t configured = 0;
  const uint32_t port = tcp_service_manager_get_port(manager, bfcp_tcp_service,
                                                     static_cast<uint32_t>(interface), &configured);
  return configured ? static_cast<uint16_t>(port) : 0;
}

bool bfcp_init(TcpServiceManager* manager, uint32_t participant_count) {
  bfcp_state& s = state();
  // A further call changes nothing and reports success, even with another manager or count.
  if (s.started.load()) return true;
  (void)bfcp_log_category();
  s.manager.store(manager);
  // A failure here is logged but does not stop the start: participants that connect by themselves
  // need no accept handler.
  if (manager != nullptr && !tcp_service_manager_register_socket_handler(
                                manager, bfcp_tcp_service, bfcp_accept_callback, nullptr))
    bfcp_log(log_level_error, "failed to register TCP service");
  debug_pthread_mutex_init(&s.mutex, "&bfcp_mutex", __FILE__, __LINE__);
  list_init(&s.free_participants, __FILE__, __LINE__);
  list_init(&s.active_participants, __FILE__, __LINE__);
  list_init(&s.free_requests, __FILE__, __LINE__);
  list_init(&s.request_queue, __FILE__, __LINE__);
  s.handles = pointer_storage_new(participant_count);
  if (s.handles == nullptr) {
    bfcp_log(log_level_error, "failed to create pointer storage");
    return false;
  }
  message_queue_init();
  // Worked out in 64 bits so that it cannot wrap: 10 participants give 81 entries, while 600000000
  // would give 4800000001, which is above the 32-bit limit, so no queue is made and the start
  // fails.
  const uint64_t entries = uint64_t{participant_count} * bfcp_queue_entries_per_participant + 1;
  if (entries <= UINT32_MAX)
    s.queue =
        message_queue_create_fixed(nullptr, bfcp_queue_handler, static_cast<uint32_t>(entries),
                                   sizeof(bfcp_queue_message), __FILE__, __LINE__);
  if (s.queue == nullptr) {
    bfcp_log(log_level_error, "failed to create message queue");
    return false;
  }
  // The records are not cleared here; bfcp_participant_alloc does that each time it hands one out.
  s.participants = new (std::nothrow) bfcp_participant[participant_count];
  if (s.participants == nullptr) {
    bfcp_log(log_level_error, "failed to allocate %u participants", participant_count);
    return false;
  }
  s.participant_count = participant_count;
  for (uint32_t i = 0; i < participant_count; ++i)
    list_append(&s.free_participants, &s.participants[i].node, &s.participants[i]);
  for (bfcp_floor_request& request : s.requests)
    list_append(&s.free_requests, &request.node, &request);
  // Comes last. The release store pairs with the acquire loads elsewhere, so a thread that sees
  // `started` also sees the finished mutex, lists and queue.
  s.started.store(true, std::memory_order_release);
  bfcp_log(log_level_info, "initialised");
  return true;
}

bfcp_participant* bfcp_add_participant(const bfcp_callbacks* callbacks, void* user,
                                       const bfcp_participant_info* info) {
  // The ids must be nonzero. Floor 0 in particular marks an orphan and a message without a floor.
  if (info->conference_id == 0 || info->floor_id == 0 || info->user_id == 0) {
    bfcp_log(log_level_warning,
             "invalid participant info (conference_id=%u floor_id=%u user_id=%u)",
             info->conference_id, unsigned{info->floor_id}, unsigned{info->user_id});
    return nullptr;
  }
  // Checked before locking, since the mutex does not exist until bfcp_init has run.
  if (!state().started.load(std::memory_order_acquire)) return nullptr;
  BFCP_LOCK();
  bfcp_participant* participant = nullptr;
  List* active = &state().active_participants;
  for (auto* candidate = static_cast<bfcp_participant*>(list_first(active)); candidate != nullptr;
       candidate = static_cast<bfcp_participant*>(list_next(active, &candidate->node))) {
    // The peer may have connected before the application added it. The waiting orphan is then
    // taken over with its running connection, and its handle stays the same for the receive
    // thread.
    if (candidate->orphan && candidate->remote_address == info->address) {
      participant = candidate;
      break;
    }
  }
  if (participant == nullptr) {
    participant = bfcp_participant_alloc();
    if (participant == nullptr) {
      bfcp_log(log_level_warning, "failed to allocate participant");
      return nullptr;
    }
    participant->handle = pointer_storage_add(state().handles, participant);
    if (participant->handle == 0) {
      bfcp_log(log_level_warning, "failed to store participant safe pointer");
      bfcp_participant_free(participant);
      return nullptr;
    }
    // Only for a new record: an orphan already carries the addresses of its real connection and
    // has connect at 0, so the values in `info` are not used for it.
    participant->remote_address = info->address;
    participant->remote_port = info->port;
    participant->connect = info->connect;
  }
  participant->callbacks = callbacks;
  participant->user = user;
  participant->conference_id = info->conference_id;
  participant->floor_id = info->floor_id;
  participant->user_id = info->user_id;
  participant->peer_kind = info->peer_kind;
  // From here on the record no longer goes when its connection ends. The returned pointer stays
  // good until bfcp_remove_participant.
  participant->orphan = 0;
  // The connection is made by the queue's thread, so this call returns without waiting for it.
  if (participant->connect) {
    bfcp_queue_message message{};
    message.participant = participant->handle;
    message.kind = bfcp_queue_connect;
    (void)post(message, "failed to post connect to message queue");
  }
  // Done after the ids are filled in, because message_to copies them from the record.
  if (participant->waiting_hello) {
    participant->waiting_hello = 0;
    bfcp_queue_message message = message_to(participant, bfcp_primitive_hello_ack);
    message.transaction_id = participant->waiting_hello_transaction_id;
    (void)post(message);
  }
  return participant;
}

void bfcp_remove_participant(bfcp_participant* participant) {
  if (participant == nullptr) return;
  platform_socket socket = platform_socket_none;
  uint32_t address = 0;
  uint16_t port = 0;
  {
    BFCP_LOCK();
    // The request goes with its participant, so the queue keeps no entry whose owner can no longer
    // be found.
    if (participant->floor_request_id != 0) {
      if (bfcp_floor_request* request = find_request(participant->floor_request_id))
        drop_request(request);
      participant->floor_request_id = 0;
    }
    socket = participant->socket;
    // Taken out under the mutex, which leaves the closing to this thread; the receive thread sees
    // the change and does not close.
    participant->socket = platform_socket_none;
    address = participant->remote_address;
    port = participant->remote_port;
    release_participant(participant);
  }
  // Closing wakes the receive thread, which finds the handle gone and ends.
  close_connection(socket, address, port);
}

// The application's answer to the floor_request call-up, given inside the call-up or later. An id
// that is no longer current is ignored, as the request may have been released in between.
void bfcp_floor_request_status(bfcp_participant* participant, uint16_t floor_request_id,
                               uint8_t granted) {
  bfcp_log(log_level_debug, "floor request status: request ID %u (granted=%s)",
           unsigned{floor_request_id}, yes_no(granted));
  BFCP_LOCK();
  if (floor_request_id != participant->floor_request_id) {
    bfcp_log(log_level_warning, "floor request status: invalid request ID %u",
             unsigned{floor_request_id});
    return;
  }
  bfcp_floor_request* request = nullptr;
  for_each_request([&](bfcp_floor_request* queued) {
    // A grant counts only for a request the application was asked about. A denial is taken at any
    // time, so it can also withdraw a request that was granted earlier.
    if (queued->floor_request_id == floor_request_id && (queued->waiting || !granted))
      request = queued;
    return request == nullptr;
  });
  if (request == nullptr) return;
  request->waiting = 0;
  request->request_status = granted ? bfcp_status_granted : bfcp_status_denied;
  // The transaction id is the one of the original FloorRequest, since the answer may come long
  // after other messages have passed.
  bfcp_queue_message message = message_to(participant, bfcp_primitive_floor_request_status);
  message.transaction_id = request->transaction_id;
  fill_request(&message, *request, 0);
  (void)post(message);
  // The message is already filled, so the record can go. The participant may then make a new
  // request.
  if (!granted) {
    participant->floor_request_id = 0;
    drop_request(request);
  }
  // A participant that has queried the floor also gets the new state as a FloorStatus, behind the
  // request's own status.
  if (granted && participant->floor_query) post_floor_status(participant, 1);
}

// The application's answer to the floor_query call-up. It only sends a status and touches no
// request.
void bfcp_floor_query_status(bfcp_participant* participant, uint8_t granted) {
  bfcp_log(log_level_debug, "floor query status: granted=%s", yes_no(granted));
  BFCP_LOCK();
  post_floor_status(participant, granted, "floor query status: failed to post to message queue");
}

void bfcp_floor_status(bfcp_participant* participant, uint8_t granted) {
  bfcp_log(log_level_debug, "floor status: granted=%s", yes_no(granted));
  BFCP_LOCK();
  // When the floor is reported as not granted, the participant's own request may get its turn
  // before the status goes out.
  if (!granted && participant->floor_request_id != 0) {
    bfcp_floor_request* request = find_request(participant->floor_request_id);
    if (request == nullptr) {
      // The id names a request that is no longer queued; clearing it lets the participant ask
      // again.
      participant->floor_request_id = 0;
    } else if (request->request_status == bfcp_status_accepted &&
               accepted_position(participant->floor_id, request) == 1) {
      if (has_floor_request_callup(participant)) {
        // If the application has already been asked and has not answered, it is not asked again.
        if (!request->waiting) {
          // The question goes through the queue, so the call-up does not run inside this call;
          // queue_ask_application checks then whether the request still stands.
          bfcp_queue_message message{};
          message.participant = participant->handle;
          message.kind = bfcp_queue_floor_request;
          (void)post(message, "failed to post floor request to message queue");
        }
      } else {
        request->request_status = bfcp_status_granted;
        bfcp_queue_message message = message_to(participant, bfcp_primitive_floor_request_status);
        message.transaction_id = request->transaction_id;
        fill_request(&message, *request, 0);
        (void)post(message);
      }
    }
  }
  // Without a connection the status is kept in the record, where a newer one overwrites it, and
  // start_connection sends it.
  if (participant->socket == platform_socket_none) {
    participant->waiting_floor_status = 1;
    participant->waiting_floor_granted = granted;
  } else {
    post_floor_status(participant, granted);
  }
}

bfcp_stats bfcp_get_stats() {
  if (!state().started.load(std::memory_order_acquire)) return bfcp_stats{};
  BFCP_LOCK();
  // Copied under the mutex so that the counters belong to one moment. Before bfcp_init they are
  // all 0.
  return state().stats;
}

void bfcp_html_status(TextBuffer* buffer) {
  if (!state().started.load(std::memory_order_acquire)) return;
  // Held for the whole page, so the participants and the queue shown fit together and no record
  // leaves its list during the walk.
  BFCP_LOCK();
  bfcp_state& s = state();
  text_buffer_puts(buffer, "<b>Participants</b><br>\n");
  uint32_t index = 0;
  for (auto* p = static_cast<bfcp_participant*>(list_first(&s.active_participants)); p != nullptr;
       p = static_cast<bfcp_participant*>(list_next(&s.active_participants, &p->node)), ++index)
    text_buffer_print_typed(
        buffer,
        "%u: %I:%u conference_id=%u floor_id=%u user_id=%u request_id=%u orphan=%s "
        "veldmark=%s<br>\n",
        index, p->remote_address, unsigned{p->remote_port}, p->conference_id, unsigned{p->floor_id},
        unsigned{p->user_id}, unsigned{p->floor_request_id}, yes_no(p->orphan),
        yes_no(p->peer_kind));
  text_buffer_print_typed(buffer, "&nbsp;&nbsp;(%u free)<br>\n", s.free_participants.count);
  text_buffer_puts(buffer, "<br>\n");
  text_buffer_puts(buffer, "<b>Floor request queue</b><br>\n");
  index = 0;
  for (auto* r = static_cast<bfcp_floor_request*>(list_first(&s.request_queue)); r != nullptr;
       r = static_cast<bfcp_floor_request*>(list_next(&s.request_queue, &r->node)), ++index)
    text_buffer_print_typed(
        buffer,
        "%u: request_id=%u status=%s priority=%s floor_id=%u beneficiary_id=%u pending=%s<br>\n",
        index, unsigned{r->floor_request_id}, bfcp_request_status_name(r->request_status),
        bfcp_priority_name(r->priority), unsigned{r->floor_id}, unsigned{r->beneficiary_id},
        yes_no(r->waiting));
  text_buffer_print_typed(buffer, "&nbsp;&nbsp;(%u free)<br>\n", s.free_requests.count);
}

// Checks the header, adopts its ids, checks the length and then runs the handler from kHandlers,
// all under one lock. Taking that lock here keeps it correct for callers other than the receive
// thread, which already holds it.
void bfcp_handle_message(bfcp_participant* participant, const uint8_t* bytes, uint32_t count) {
  BFCP_LOCK();
  bfcp_message_header header{};
  if (!bfcp_decode_header(bytes, count, &header)) {
    ++state().stats.messages_dropped;
    bfcp_log(log_level_warning, "invalid message from %I:%u (length=%u)",
             participant->remote_address, unsigned{participant->remote_port}, count);
    return;
  }
  const char* name = bfcp_primitive_name(header.primitive);
  // Answered before the ids are adopted, so an unknown primitive changes nothing in the
  // participant.
  if (header.primitive == bfcp_primitive_unknown) {
    bfcp_log(log_level_warning, "unknown primitive");
    bfcp_post_error(participant, header, bfcp_error_unknown_primitive);
    return;
  }
  // A different conference id is only logged and then taken over, so messages the server sends
  // later without being asked carry the id the peer uses. The user id is treated alike.
  if (header.conference_id != participant->conference_id) {
    bfcp_log(log_level_debug, "%s: conference %u does not exist", name, header.conference_id);
    participant->conference_id = header.conference_id;
  }
  if (header.user_id != participant->user_id) {
    bfcp_log(log_level_debug, "%s: user %u does not exist", name, unsigned{header.user_id});
    participant->user_id = header.user_id;
  }
  // The payload length comes from the peer. A length beyond the bytes received would send the
  // attribute reader past the end, so the message is dropped.
  if (header.payload_length > count - bfcp_header_bytes) {
    ++state().stats.messages_dropped;
    bfcp_log(log_level_warning, "%s: invalid payload length %u (message_length=%u)", name,
             header.payload_length, count);
    return;
  }
  bfcp_log(log_level_trace,
           "%s: conference_id=%u transaction_id=%u user_id=%u payload_length=%u (<- %I:%u)", name,
           header.conference_id, unsigned{header.transaction_id}, unsigned{header.user_id},
           header.payload_length, participant->remote_address, unsigned{participant->remote_port});
  ++state().stats.messages_handled;
  // The reader covers only the stated payload; bytes after it are not looked at.
  message_context context{participant, header, name,
                          attribute_reader{bytes + bfcp_header_bytes, header.payload_length, name}};
  for (const handler_row& row : kHandlers) {
    if (row.primitive != header.primitive) continue;
    row.handle(context);
    return;
  }
  bfcp_log(log_level_warning, "invalid server primitive %s", name);
}

// 0 when the participant has no request waiting or granted.
uint16_t bfcp_participant_request_id(bfcp_participant* participant) {
  BFCP_LOCK();
  return participant->floor_request_id;
}

// Makes the wrap reachable without 65535 requests: after setting 65534, the next ids are 65535 and
// then 1, if neither is still queued.
void bfcp_set_last_floor_request_id_for_test(uint16_t id) {
  BFCP_LOCK();
  state().last_floor_request_id = id;
}
