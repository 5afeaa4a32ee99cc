// platform/socket_internal.h: what socket.cpp and socket_fault.cpp share.
// Not for use outside the socket layer.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <sys/socket.h>
#include <vector>

#include "platform/socket.h"
#include "platform/socket_fault.h"

namespace socket_internal {

// A datagram held back by an injected receive delay.
struct held_datagram {
  uint64_t due_ms;
  sockaddr_storage source;
  std::vector<uint8_t> bytes;
};

struct socket_record {
  int fd = -1;
  int wake_fd = -1;  // eventfd, made on the first wait; written once, by close
  platform_socket handle = platform_socket_none;
  platform_socket_family family = platform_socket_family::ipv4;
  platform_socket_kind kind = platform_socket_kind::udp;
  // Guarded by the table mutex:
  uint32_t users = 0;  // calls inside the layer that use this record
  bool closing = false;
  // Settings; written by setters, read by calls (atomics, as any thread may set).
  std::atomic<bool> non_blocking{false};
  std::atomic<uint32_t> receive_timeout_ms{0};
  std::atomic<uint32_t> send_timeout_ms{0};
  std::atomic<bool> bound_through_map{false};
  std::atomic<bool> connected_through_map{false};
  std::atomic<bool> send_shut{false};
  // Guarded by the fault mutex (socket_fault.cpp); ordered by due time.
  std::deque<held_datagram> held;
};

// Counted use of a record: acquire fails (not_a_socket) for unknown or closing
// handles; the last release of a closed record closes its descriptors.
socket_record* acquire(platform_socket socket);
void release(socket_record* record);

class record_ref {
 public:
  explicit record_ref(platform_socket socket) : record_(acquire(socket)) {}
  ~record_ref() {
    if (record_ != nullptr) release(record_);
  }
  record_ref(const record_ref&) = delete;
  record_ref& operator=(const record_ref&) = delete;
  socket_record* operator->() const { return record_; }
  socket_record* get() const { return record_; }
  explicit operator bool() const { return record_ != nullptr; }

 private:
  socket_record* record_;
};

// Records the calling thread's error; returns -1 for the callers' convenience.
int fail(platform_socket_error error, int os_error = 0);
int fail_errno(int os_error);

constexpr uint64_t kNoDeadline = UINT64_MAX;
enum class wait_outcome { ready, timed_out, closed, failed };
// Waits until `events` are pending on the record's descriptor (fd -1: only the
// clock and close matter), the platform clock reaches `deadline_ms`, or the
// socket is closed. `revents` receives the descriptor's events when ready.
wait_outcome wait_for(socket_record* record, int fd, short events, uint64_t deadline_ms, short* revents);

extern std::atomic<uint64_t> datagrams_too_long;

// Fault injection (socket_fault.cpp).
bool fault_hook_installed();
platform_socket_fault ask_fault_hook(const platform_socket_fault_query& query);
// Sends `bytes` to `destination` from the socket when the platform clock reaches due_ms.
void fault_delay_send(platform_socket socket, uint64_t due_ms, const sockaddr_storage& destination,
                      const void* bytes, size_t length);
// Reads every datagram the kernel holds for the record, asks the hook about each
// and keeps the ones not dropped, due now or later.
void fault_pump_receives(socket_record* record);
// The earliest held datagram: true and its due time when there is one.
bool fault_earliest_due(socket_record* record, uint64_t* due_ms);
// Takes the first held datagram that is due into the buffer. Returns its full
// length (which may exceed size), or -1 when none is due.
long fault_take_due(socket_record* record, void* buffer, size_t size, sockaddr_storage* source);
void fault_forget_held(socket_record* record);
void fault_counts(platform_socket_stats* stats);

}  // namespace socket_internal
