// Fault injection for the socket layer: the hook, the held receive queues and
// the thread that sends delayed datagrams when they fall due.
#include "platform/socket_fault.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/socket_internal.h"
#include "platform/thread.h"

using namespace socket_internal;

namespace {

// A datagram waiting for its due time, with its own copy of the bytes because the sender's buffer
// need not outlive the call. It keeps the handle, not the descriptor, so delivery looks the socket
// up again and finds out if it has gone.
struct delayed_send {
  uint64_t due_ms;
  platform_socket socket;
  sockaddr_storage destination;
  std::vector<uint8_t> bytes;
};

// The mutex guards every field here and also the held queue of each socket_record.
struct FaultState {
  platform_mutex mutex;
  platform_condition delivery_wakeup;
  platform_socket_fault_hook hook = nullptr;
  void* context = nullptr;
  std::vector<delayed_send> sends;  // ordered by due time
  bool delivery_running = false;
};

FaultState& state() {
  static FaultState* instance = new FaultState;  // the delivery thread may outlive static destruction
  return *instance;
}

std::atomic<bool> hook_installed{false};
// Datagrams held over all sockets together. It changes only under the state mutex; being atomic
// lets fault_earliest_due test it without locking.
std::atomic<uint64_t> held_receive_count{0};
std::atomic<uint64_t> dropped{0};
std::atomic<uint64_t> delayed{0};
std::atomic<uint64_t> held_overflow{0};

// Inserts behind every element due no later, so equal delays keep their order.
template <typename Queue, typename Element>
void insert_by_due(Queue& queue, Element&& element) {
  // With due times 100, 200, 200, 300, a new 200 goes in just before the 300.
  auto position = std::upper_bound(queue.begin(), queue.end(), element.due_ms,
                                   [](uint64_t due, const auto& other) { return due < other.due_ms; });
  queue.insert(position, std::forward<Element>(element));
}

void delivery_thread(void*) {
  FaultState& s = state();
  s.mutex.lock();
  while (!s.sends.empty()) {
    uint64_t due = s.sends.front().due_ms;
    if (platform_clock_ms() < due) {
      // The wait ends at the due time or on a signal; either way the loop reads the front again,
      // since an earlier datagram may have been put there.
      s.delivery_wakeup.wait_until_ms(s.mutex, due);
      continue;
    }
    delayed_send send = std::move(s.sends.front());
    s.sends.erase(s.sends.begin());
    s.mutex.unlock();
    // The socket may have been closed meanwhile; then the datagram is lost, as
    // it would be in a real network.
    record_ref record(send.socket);
    if (record) {
      (void)!::sendto(record->fd, send.bytes.data(), send.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                      reinterpret_cast<const sockaddr*>(&send.destination),
                      platform_socket_address_length(send.destination));
    }
    s.mutex.lock();
  }
  // Cleared under the same lock that saw the queue empty, so fault_delay_send either adds to a
  // queue this thread will still look at or starts a new thread.
  s.delivery_running = false;
  s.mutex.unlock();
}

}  // namespace

// A call that copied the old pair may still run that hook after this returns, so its context must
// outlive such calls.
void platform_socket_set_fault_hook(platform_socket_fault_hook hook, void* context) {
  FaultState& s = state();
  platform_lock_guard lock(s.mutex);
  s.hook = hook;
  s.context = context;
  hook_installed = hook != nullptr;
}

namespace socket_internal {

bool fault_hook_installed() { return hook_installed.load(std::memory_order_acquire); }

platform_socket_fault ask_fault_hook(const platform_socket_fault_query& query) {
  platform_socket_fault_hook hook;
  void* context;
  {
    FaultState& s = state();
    // Hook and context are copied together, so they always match. The hook runs after the lock is
    // released, so it may install another hook itself.
    platform_lock_guard lock(s.mutex);
    hook = s.hook;
    context = s.context;
  }
  platform_socket_fault fault = hook != nullptr ? hook(context, query) : platform_socket_fault{};
  const bool datagram = query.operation == platform_socket_operation::udp_send ||
                        query.operation == platform_socket_operation::udp_receive;
  // Drop wins over delay: a datagram with both set counts as dropped only.
  if (datagram && fault.drop) ++dropped;
  if (datagram && !fault.drop && fault.delay_ms > 0) ++delayed;
  return fault;
}

void fault_delay_send(platform_socket socket, uint64_t due_ms, const sockaddr_storage& destination,
                      const void* bytes, size_t length) {
  FaultState& s = state();
  platform_lock_guard lock(s.mutex);
  if (s.sends.size() >= platform_socket_fault_held_limit) {
    ++held_overflow;
    return;
  }
  const auto* first = static_cast<const uint8_t*>(bytes);
  insert_by_due(s.sends, delayed_send{due_ms, socket, destination, std::vector<uint8_t>(first, first + length)});
  // The new datagram may be due before the one the thread is sleeping for.
  s.delivery_wakeup.signal();
  if (!s.delivery_running) {
    s.delivery_running = platform_thread_start_detached("socket_fault_delivery", delivery_thread, nullptr);
    if (!s.delivery_running) s.sends.clear();  // no thread, no delivery: the datagrams are lost
  }
}

// Without a hook (removed while datagrams were still held) new datagrams queue
// up behind the held ones, due at once, so that order is kept.
void fault_pump_receives(socket_record* record) {
  // UDP's 16-bit length field keeps a payload below this size, so recvfrom does not cut it.
  std::vector<uint8_t> datagram(65536);
  for (;;) {
    sockaddr_storage source{};
    socklen_t source_length = sizeof source;
    long length = static_cast<long>(::recvfrom(record->fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                               reinterpret_cast<sockaddr*>(&source), &source_length));
    if (length < 0) {
      if (errno == EINTR) continue;
      return;  // nothing more now; a real error shows on the next direct call
    }
    // Asked before the lock below is taken, because ask_fault_hook locks the same mutex.
    platform_socket_fault fault = ask_fault_hook(
        {record->handle, platform_socket_operation::udp_receive, &source, static_cast<size_t>(length)});
    if (fault.drop) continue;
    FaultState& s = state();
    platform_lock_guard lock(s.mutex);
    if (held_receive_count.load() >= platform_socket_fault_held_limit) {
      ++held_overflow;
      continue;
    }
    // At clock 1000 a delay of 50 gives due time 1050; no delay makes it due at once.
    insert_by_due(record->held, held_datagram{platform_clock_ms() + fault.delay_ms, source,
                                              std::vector<uint8_t>(datagram.begin(), datagram.begin() + length)});
    ++held_receive_count;
  }
}

bool fault_earliest_due(socket_record* record, uint64_t* due_ms) {
  // Skips the mutex when no socket holds anything. On false, due_ms is left untouched.
  if (held_receive_count.load() == 0) return false;
  FaultState& s = state();
  platform_lock_guard lock(s.mutex);
  if (record->held.empty()) return false;
  *due_ms = record->held.front().due_ms;
  return true;
}

// Here source must not be null. A 1500-byte datagram read into 512 bytes copies 512 and returns
// 1500, which shows the caller it was too long; the rest is discarded.
long fault_take_due(socket_record* record, void* buffer, size_t size, sockaddr_storage* source) {
  FaultState& s = state();
  platform_lock_guard lock(s.mutex);
  if (record->held.empty() || record->held.front().due_ms > platform_clock_ms()) return -1;
  held_datagram& first = record->held.front();
  if (size > 0) std::memcpy(buffer, first.bytes.data(), std::min(size, first.bytes.size()));
  *source = first.source;
  // Read before pop_front, which destroys the element that first refers to.
  long length = static_cast<long>(first.bytes.size());
  record->held.pop_front();
  --held_receive_count;
  return length;
}

void fault_forget_held(socket_record* record) {
  FaultState& s = state();
  platform_lock_guard lock(s.mutex);
  // Gives the record's share of the common limit back; it must come before clear, while the size
  // is still known.
  held_receive_count -= record->held.size();
  record->held.clear();
}

// Each counter is loaded on its own, so the three may not be from the same instant.
void fault_counts(platform_socket_stats* stats) {
  stats->fault_datagrams_dropped = dropped.load();
  stats->fault_datagrams_delayed = delayed.load();
  stats->fault_held_overflow = held_overflow.load();
}

}  // namespace socket_internal
