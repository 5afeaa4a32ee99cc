// One thread reading many datagram sockets, fed with requests through a ring.
#include "shared/net/socket_receiver.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <new>

#include "platform/thread.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/simple_message_buffer.h"

namespace {

// One detached thread polls a set of datagram sockets and hands what it reads to a data callback.
// Other threads don't touch the slots: add, remove and stop travel as small requests through a
// ring, and the thread applies them between rounds of reading, so the slot table needs no lock.
// When a socket is dropped, the status callback gets it with its context and a reason; the sockets
// themselves are not closed here. The thread owns the receiver once it has started: on leaving its
// loop it reports the remaining sockets, calls the exit callback and frees the receiver.
enum request_kind : uint8_t {
  request_remove = 1,
  request_add = 2,
  request_stop = 3,
};

// One ring slot. The context is pointer-sized, so a request is 16 bytes here.
struct Request {
  uint8_t kind;
  platform_socket socket;
  void* context;  // add only
};
// Requests are copied in and out of the ring as raw bytes of this size, so the struct has to stay
// trivially copyable.
static_assert(sizeof(Request) == 16);

// The socket value alone marks a slot as free; resetting to Slot{} also drops the context pointer.
struct Slot {
  platform_socket socket = platform_socket_none;  // none: free
  void* context = nullptr;
};

// The layer's waits run in whole milliseconds; one is the shortest that still
// lets requests through promptly while sockets are registered.
constexpr int64_t kReadableWaitMs = 1;

// The failure bits count as ready so that a broken socket is read too: the read then fetches its
// error and frees the slot. Without them the poll could keep returning at once for a socket nobody
// handles.
constexpr uint32_t kReadyBits =
    platform_socket_readable | platform_socket_failed | platform_socket_hung_up | platform_socket_gone;

}  // namespace

struct SocketReceiver {
  socket_receiver_data_callback data_callback = nullptr;
  socket_receiver_status_callback status_callback = nullptr;
  socket_receiver_exit_callback exit_callback = nullptr;
  // The readable set of one turn: each registered socket once, with the slot
  // whose context it is read for.
  platform_socket_poll_entry readable[socket_receiver_max_sockets] = {};
  // Runs parallel to readable: entry i was built from slot readable_slot[i].
  uint32_t readable_slot[socket_receiver_max_sockets] = {};
  uint32_t readable_count = 0;
  uint32_t slot_count = 0;
  Slot slots[socket_receiver_max_sockets];
  SimpleMessageBuffer requests;
  // Needs no atomic: it is set before the thread is created and afterwards touched on that thread
  // alone.
  bool running = false;  // the thread's own
  int32_t log_category = -1;
  // Atomic because other threads compare their own id with it in on_receiver_thread; it stays 0
  // until the thread has started.
  std::atomic<uint32_t> thread_id{0};
  // Shared by all sockets, so the data callback must use or copy the bytes before it returns: the
  // next read overwrites them.
  uint8_t buffer[socket_receiver_datagram_bytes];
};

namespace {

// type_identity_t keeps the format out of template deduction: Args come from the arguments alone,
// and the format then has to fit them.
template <typename... Args>
void receiver_log(const SocketReceiver* receiver, int32_t level, print_format<std::type_identity_t<Args>...> format,
                  const Args&... arguments) {
  log_output_print_typed<Args...>(receiver->log_category, level, format, arguments...);
}

// How log lines name a receiver.
uint32_t handle_of(const SocketReceiver* receiver) {
  // Keeps the low 32 bits, enough for a log line but not to get the pointer back:
  // 0x00007F12ABCD1230 is logged as ABCD1230.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(receiver));
}

// Callers clear the table slot first and pass a copy, so the socket is already out of the table
// when the callback runs.
void report(SocketReceiver* receiver, const Slot& slot, uint32_t reason) {
  if (receiver->status_callback != nullptr) receiver->status_callback(slot.socket, slot.context, reason);
}

bool on_receiver_thread(const SocketReceiver* receiver) {
  return receiver->thread_id.load(std::memory_order_acquire) == platform_thread_current_id();
}

// False when the ring had no room and the caller is the receiver's own thread,
// which alone empties it.
bool post_request(SocketReceiver* receiver, const Request& request) {
  // The receiver's own thread must not wait for room, since it would be waiting for itself; other
  // threads can, because the receiver thread goes on emptying the ring.
  void* message = on_receiver_thread(receiver) ? simple_message_buffer_try_reserve(&receiver->requests)
                                               : simple_message_buffer_reserve(&receiver->requests);
  if (message == nullptr) return false;
  std::memcpy(message, &request, sizeof request);
  simple_message_buffer_commit(&receiver->requests);
  return true;
}

// Rebuilt each turn, as requests and read errors change the slots. A socket added twice is polled
// once, for its lowest slot: slots A, free, A, B give the entries A (slot 0) and B (slot 3).
void build_readable_set(SocketReceiver* receiver) {
  receiver->readable_count = 0;
  for (uint32_t index = 0; index < receiver->slot_count; ++index) {
    const platform_socket socket = receiver->slots[index].socket;
    if (socket == platform_socket_none) continue;
    bool listed = false;
    for (uint32_t i = 0; i < receiver->readable_count && !listed; ++i) listed = receiver->readable[i].socket == socket;
    if (listed) continue;
    receiver->readable[receiver->readable_count] = {socket, platform_socket_readable, 0};
    receiver->readable_slot[receiver->readable_count] = index;
    ++receiver->readable_count;
  }
}

// Takes at most one datagram per turn, so a busy socket cannot keep the others from being read.
void read_one(SocketReceiver* receiver, uint32_t slot_index) {
  Slot& slot = receiver->slots[slot_index];
  const long length = platform_socket_recv_from(slot.socket, receiver->buffer, sizeof receiver->buffer, nullptr);
  if (length >= 0) {
    // An empty datagram is a datagram, not an error.
    if (receiver->data_callback != nullptr)
      receiver->data_callback(slot.socket, slot.context, receiver->buffer, static_cast<uint32_t>(length));
    return;
  }
  const platform_socket_error error = platform_socket_last_error();
  // Readiness may have passed by the time of the read; the socket keeps its slot and is polled
  // again.
  if (error == platform_socket_error::would_block) return;
  if (error == platform_socket_error::message_too_long) {
    // Taken off the socket whole by the socket layer (and counted there).
    receiver_log(receiver, log_level_debug, "Socket receiver dropped a datagram over %u bytes on socket %u",
                 unsigned{socket_receiver_datagram_bytes}, static_cast<unsigned>(slot.socket));
    return;
  }
  // Fetched before the log call, which could itself change the last OS error. When it is 0 the
  // socket layer's own error value is logged instead.
  const int os_error = platform_socket_last_os_error();
  receiver_log(receiver, log_level_error, "Listening stopped due to recv error, code = %u",
               static_cast<unsigned>(os_error != 0 ? os_error : static_cast<int>(error)));
  // The copy outlives the reset, so the callback still gets the socket and its context.
  const Slot dropped = slot;
  slot = Slot{};
  report(receiver, dropped, socket_receiver_recv_error);
}

void handle_request(SocketReceiver* receiver, const Request& request) {
  receiver_log(receiver, log_level_trace, "Processing socket receiver message %u", unsigned{request.kind});
  switch (request.kind) {
    case request_remove:
      for (uint32_t index = 0; index < receiver->slot_count; ++index) {
        Slot& slot = receiver->slots[index];
        // Frees the first match only. If the socket was added twice, the later slot stays and its
        // context is used from the next turn on. A socket not in the table is passed over without
        // a callback.
        if (slot.socket != request.socket) continue;
        const Slot removed = slot;
        slot = Slot{};
        report(receiver, removed, socket_receiver_user_stop);
        return;
      }
      return;
    case request_add:
      // The lowest free slot is taken, with no check whether the socket is already registered.
      for (uint32_t index = 0; index < receiver->slot_count; ++index) {
        if (receiver->slots[index].socket != platform_socket_none) continue;
        receiver->slots[index] = {request.socket, request.context};
        return;
      }
      // The adder has long returned, so the status callback is how it learns of the refusal and
      // gets its context back.
      report(receiver, Slot{request.socket, request.context}, socket_receiver_no_space);
      return;
    case request_stop:
      // Takes effect when the loop condition is next tested; requests still in the ring are
      // handled before that.
      receiver->running = false;
      return;
  }
}

// Copies the request out and frees its ring slot before acting on it, so that
// the callbacks it leads to run without the ring's mutex.
void take_request(SocketReceiver* receiver, const void* message) {
  // A local copy is needed because the ring may reuse the slot as soon as it is released.
  Request request;
  std::memcpy(&request, message, sizeof request);
  simple_message_buffer_release(&receiver->requests);
  handle_request(receiver, request);
}

void free_receiver(SocketReceiver* receiver) {
  simple_message_buffer_destroy(&receiver->requests);
  delete receiver;
}

void socket_receiver_thread_fn(void* argument) {
  auto* receiver = static_cast<SocketReceiver*>(argument);
  // Stored before any callback can run, so that calls made from callbacks are recognised as coming
  // from this thread.
  receiver->thread_id.store(platform_thread_current_id(), std::memory_order_release);
  bool wait_failed = false;
  while (receiver->running) {
    build_readable_set(receiver);
    if (receiver->readable_count == 0) {
      // Nothing to read: only a request can change that.
      take_request(receiver, simple_message_buffer_wait(&receiver->requests));
    } else {
      // The poll does not watch the ring, so the short limit bounds how long a request waits while
      // the sockets are quiet.
      const int ready = platform_socket_poll(receiver->readable, receiver->readable_count, kReadableWaitMs);
      if (ready < 0) {
        receiver_log(receiver, log_level_error, "Socket receiver select error");
        // Ends the whole receiver, not just one socket; the flag makes the final reports say
        // select error rather than destroyed.
        wait_failed = true;
        break;
      }
      if (ready > 0) {
        receiver_log(receiver, log_level_debug, "Data received by socket receiver, checking %u sockets",
                     receiver->readable_count);
        // Slot indices stay valid through this loop: requests posted by callbacks wait in the ring
        // until it is over. A stop from a callback likewise lets the remaining ready sockets be
        // read first.
        for (uint32_t i = 0; i < receiver->readable_count; ++i)
          if (receiver->readable[i].ready & kReadyBits) read_one(receiver, receiver->readable_slot[i]);
      }
    }
    while (const void* message = simple_message_buffer_try_get(&receiver->requests)) take_request(receiver, message);
  }
  receiver_log(receiver, log_level_trace, "Leaving socket receiver thread, handle = %08X", handle_of(receiver));
  for (uint32_t index = 0; index < receiver->slot_count; ++index) {
    const Slot slot = receiver->slots[index];
    if (slot.socket == platform_socket_none) continue;
    receiver->slots[index] = Slot{};
    report(receiver, slot, wait_failed ? socket_receiver_select_error : socket_receiver_destroyed);
  }
  // Runs after the last status report and while the receiver still exists; once it returns the
  // handle is dead, also when a failed poll rather than a stop ended the thread.
  if (receiver->exit_callback != nullptr) receiver->exit_callback(receiver);
  free_receiver(receiver);
}

}  // namespace

// Returns null for zero sockets or when memory, the ring or the thread cannot be had; no callback
// runs in those cases. A larger maximum than socket_receiver_max_sockets is cut to that limit
// without notice.
SocketReceiver* socket_receiver_create(uint32_t maximum_sockets, socket_receiver_data_callback data,
                                       socket_receiver_status_callback status, socket_receiver_exit_callback exit) {
  if (maximum_sockets == 0) return nullptr;
  auto* receiver = new (std::nothrow) SocketReceiver;
  if (receiver == nullptr) return nullptr;
  receiver->data_callback = data;
  receiver->status_callback = status;
  receiver->exit_callback = exit;
  receiver->slot_count = maximum_sockets < socket_receiver_max_sockets ? maximum_sockets : socket_receiver_max_sockets;
  receiver->log_category = log_output_register_category("H.281");
  // The ring is sized by the same clamped count as the slots. On failure only the object is
  // deleted, as there is no ring to destroy yet.
  if (!simple_message_buffer_init(&receiver->requests, sizeof(Request), receiver->slot_count)) {
    delete receiver;
    return nullptr;
  }
  // Must be set before the thread starts, or the thread could find it false and leave at once.
  receiver->running = true;
  platform_thread* thread = nullptr;
  if (debug_pthread_create(&thread, debug_pthread_thread_kind::detached, socket_receiver_thread_fn, receiver,
                           __FILE__, __LINE__, "socket_receiver_thread_fn") != 0) {
    free_receiver(receiver);
    return nullptr;
  }
  // Still safe to read here: the thread ends on a stop or a failed poll, and both need the handle
  // that has not been returned yet.
  receiver_log(receiver, log_level_trace, "Created socket receiver, handle = %08X", handle_of(receiver));
  return receiver;
}

// Only queues the request, so returning does not mean the socket is being read. From another
// thread the call may block while the ring is full.
void socket_receiver_add_socket(SocketReceiver* receiver, void* context, platform_socket socket) {
  if (receiver == nullptr) return;
  if (!post_request(receiver, {request_add, socket, context}))
    receiver_log(receiver, log_level_warning, "Unable to add listening socket to receiver because queue was full");
}

// Data callbacks for the socket may still come after this returns; the status callback with the
// user stop reason marks the end.
void socket_receiver_remove_socket(SocketReceiver* receiver, platform_socket socket) {
  if (receiver == nullptr) return;
  if (!post_request(receiver, {request_remove, socket, nullptr}))
    receiver_log(receiver, log_level_warning,
                 "Unable to remove listening socket from receiver because queue was full");
}

// Does not wait for the thread to finish; the exit callback tells when it has.
void socket_receiver_stop(SocketReceiver* receiver) {
  if (receiver == nullptr) return;
  // From a callback the thread is ours to stop at once; from elsewhere the stop
  // travels behind the requests already posted. Either way the thread frees
  // the receiver, and this is the last touch of it.
  if (on_receiver_thread(receiver)) {
    receiver->running = false;
    return;
  }
  (void)post_request(receiver, {request_stop, platform_socket_none, nullptr});
}

// The reason is the index into the table: 0 gives "recv error", and 5 or more gives "[Unknown]".
// The order of the texts must therefore follow the reason values.
const char* socket_receiver_reason_text(uint32_t reason) {
  static constexpr const char* kTexts[] = {
      "recv error", "select error", "receiver was destroyed", "no space left to listen", "user requested stop",
  };
  return reason < std::size(kTexts) ? kTexts[reason] : "[Unknown]";
}
