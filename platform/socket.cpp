// Sockets over POSIX: a handle table with counted use, descriptors kept
// non-blocking, and blocking calls built from poll() beside a wake eventfd.
#include "platform/socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/port_override.h"
#include "platform/socket_internal.h"

using namespace socket_internal;

namespace {

// --- Errors ---

thread_local platform_socket_error last_error = platform_socket_error::none;
// Kept per thread beside last_error, and fail writes the two together, so a thread reads the errno
// that belongs to its own latest failure. send_stream also relies on it to tell EPIPE from other
// failures after run_blocking has returned.
thread_local int last_os_error = 0;

// One row of the errno translation. Several errno values share one product error, so a caller that
// needs the exact cause reads platform_socket_last_os_error as well.
struct ErrnoMapping {
  int os_error;
  platform_socket_error error;
};
// Searched from the top by platform_socket_error_from_errno, and the first match wins. EPIPE
// stands here as connection_reset because an errno alone cannot tell who ended the stream;
// send_stream replaces it with shut_down when this side had shut down sending.
constexpr ErrnoMapping kErrnoMappings[] = {
    {EAGAIN, platform_socket_error::would_block},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, platform_socket_error::would_block},
#endif
    {EINPROGRESS, platform_socket_error::in_progress},
    {EALREADY, platform_socket_error::in_progress},
    {EBADF, platform_socket_error::not_a_socket},
    {ENOTSOCK, platform_socket_error::not_a_socket},
    {ETIMEDOUT, platform_socket_error::timed_out},
    {ECONNREFUSED, platform_socket_error::connection_refused},
    {ECONNRESET, platform_socket_error::connection_reset},
    {EPIPE, platform_socket_error::connection_reset},
    {ECONNABORTED, platform_socket_error::connection_aborted},
    {ENOTCONN, platform_socket_error::not_connected},
    {EISCONN, platform_socket_error::already_connected},
    {ESHUTDOWN, platform_socket_error::shut_down},
    {EADDRINUSE, platform_socket_error::address_in_use},
    {EADDRNOTAVAIL, platform_socket_error::address_not_available},
    {ENETUNREACH, platform_socket_error::network_unreachable},
    {ENETDOWN, platform_socket_error::network_down},
    {ENETRESET, platform_socket_error::connection_reset},
    {EHOSTUNREACH, platform_socket_error::host_unreachable},
    {EHOSTDOWN, platform_socket_error::host_unreachable},
    {EMSGSIZE, platform_socket_error::message_too_long},
    {EINVAL, platform_socket_error::invalid_argument},
    {EFAULT, platform_socket_error::invalid_argument},
    {EDESTADDRREQ, platform_socket_error::invalid_argument},
    {ENOPROTOOPT, platform_socket_error::invalid_argument},
    {EAFNOSUPPORT, platform_socket_error::family_not_supported},
    {EPFNOSUPPORT, platform_socket_error::family_not_supported},
    {EPROTONOSUPPORT, platform_socket_error::family_not_supported},
    {EACCES, platform_socket_error::access_denied},
    {EPERM, platform_socket_error::access_denied},
    {EMFILE, platform_socket_error::too_many_sockets},
    {ENFILE, platform_socket_error::too_many_sockets},
    {ENOBUFS, platform_socket_error::no_buffer_space},
    {ENOMEM, platform_socket_error::no_buffer_space},
    {EOPNOTSUPP, platform_socket_error::not_supported},
};

// Indexed by the numeric value of platform_socket_error, so the order here must follow the enum's
// order exactly.
constexpr const char* kErrorNames[] = {
    "none",
    "would_block",
    "in_progress",
    "closed",
    "not_a_socket",
    "timed_out",
    "connection_refused",
    "connection_reset",
    "connection_aborted",
    "not_connected",
    "already_connected",
    "shut_down",
    "address_in_use",
    "address_not_available",
    "network_unreachable",
    "network_down",
    "host_unreachable",
    "message_too_long",
    "invalid_argument",
    "family_not_supported",
    "access_denied",
    "too_many_sockets",
    "no_buffer_space",
    "not_supported",
    "other",
};
// Ties the number of names to the enum, taking `other` as its last value. It checks the count, not
// the order: a new error needs its name at the same position as in the enum.
static_assert(std::size(kErrorNames) == static_cast<size_t>(platform_socket_error::other) + 1);

// --- The handle table ---
// handle = generation << 16 | slot; generations run 1..0x7FFF so that handles
// stay positive and a closed handle is not taken for its slot's next socket.
constexpr uint32_t kSlotBits = 16;
// 65536 slots, the most sockets that can be open at once. kSlotCount - 1 = 0xFFFF doubles as the
// mask that cuts the slot out of a handle.
constexpr uint32_t kSlotCount = 1u << kSlotBits;
// The largest generation with the largest slot gives 0x7FFFFFFF, which still leaves the sign bit
// clear. Negative values therefore stay free to mean failure.
constexpr uint32_t kGenerationLimit = 0x7FFF;

// A null record marks a free slot. The generation outlives the record: it belongs to the slot and
// moves on at each close. It starts at 1, so the numbers 0 to 65535, whose generation part is 0,
// do not match a slot.
struct Slot {
  socket_record* record = nullptr;
  uint16_t generation = 1;
};

// The mutex guards more than the vectors: a record's `users`, `closing` and the creation of its
// `wake_fd` are also read and changed under it here. `open` counts the slots that hold a record.
struct Table {
  platform_mutex mutex;
  std::vector<Slot> slots;
  std::vector<uint32_t> free_slots;
  uint64_t open = 0;
};

Table& table() {
  static Table* instance = new Table;  // lives to process exit: detached threads may still use it
  return *instance;
}

// Calls now inside wait_for or platform_socket_poll. It is atomic because waiting threads change
// it without holding the table's mutex.
std::atomic<uint64_t> waiting_calls{0};

// Slot 3 in generation 1 gives 0x10003, that is 65539; after one close and reuse the same slot
// gives 0x20003.
platform_socket make_handle(uint32_t slot, uint16_t generation) {
  return static_cast<platform_socket>((uint32_t{generation} << kSlotBits) | slot);
}

// Requires that no thread uses the record and that no handle leads to it any more. Held datagrams
// are dropped first, while the record still exists. Callers run this after leaving the table's
// mutex.
void destroy_record(socket_record* record) {
  fault_forget_held(record);
  if (record->fd >= 0) close(record->fd);
  if (record->wake_fd >= 0) close(record->wake_fd);
  delete record;
}

// Puts the record in a free slot, reusing the most recently freed one before growing the table.
// When all 65536 slots are taken it returns platform_socket_none and leaves the record with the
// caller, who must destroy it.
platform_socket register_record(socket_record* record) {
  Table& t = table();
  platform_lock_guard lock(t.mutex);
  uint32_t slot;
  if (!t.free_slots.empty()) {
    slot = t.free_slots.back();
    t.free_slots.pop_back();
  } else if (t.slots.size() < kSlotCount) {
    slot = static_cast<uint32_t>(t.slots.size());
    t.slots.emplace_back();
  } else {
    return platform_socket_none;
  }
  // The slot's generation is used as it stands, because platform_socket_close has already advanced
  // it past the handles given out before.
  t.slots[slot].record = record;
  record->handle = make_handle(slot, t.slots[slot].generation);
  ++t.open;
  return record->handle;
}

// Wraps a fresh descriptor in a record and a handle; closes it on failure.
platform_socket adopt_descriptor(int fd, platform_socket_family family, platform_socket_kind kind) {
  // From here the record owns the descriptor, so the failure path below closes it through
  // destroy_record and must not close it a second time.
  auto* record = new socket_record;
  record->fd = fd;
  record->family = family;
  record->kind = kind;
  platform_socket handle = register_record(record);
  if (handle == platform_socket_none) {
    destroy_record(record);
    fail(platform_socket_error::too_many_sockets);
  }
  return handle;
}

// --- Addresses ---

int domain_of(platform_socket_family family) { return family == platform_socket_family::ipv4 ? AF_INET : AF_INET6; }

void set_port(sockaddr_storage* address, uint16_t port) {
  if (address->ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
  if (address->ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
}

// The address with its product port replaced by its test port. Reports whether
// the map changed it.
sockaddr_storage map_port(const sockaddr_storage& address, bool* mapped) {
  // With 80=18080 in the map, port 80 comes back as 18080 and `mapped` is true; a port outside the
  // map comes back unchanged with `mapped` false. Port 0 is not looked up, since in a bind it asks
  // the kernel to choose a port.
  sockaddr_storage result = address;
  uint16_t port = platform_socket_address_port(address);
  uint16_t test_port = port == 0 ? 0 : platform_port_override_map(port);
  *mapped = test_port != port;
  if (*mapped) set_port(&result, test_port);
  return result;
}

// The way back for addresses the kernel reports: 18080 becomes 80 again under the map 80=18080. An
// address without a port, or of another family, is left alone.
void unmap_port(sockaddr_storage* address) {
  uint16_t port = platform_socket_address_port(*address);
  if (port != 0) set_port(address, platform_port_override_unmap(port));
}

// Checked before an address is mapped or handed to the kernel, because
// platform_socket_address_length has no length for other families and would give 0.
bool valid_address(const sockaddr_storage& address) {
  return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

// --- Waiting ---

uint64_t deadline_after(uint32_t timeout_ms) {
  // A timeout of 0 means no limit here, unlike in platform_socket_poll, where 0 means do not wait
  // at all.
  return timeout_ms == 0 ? kNoDeadline : platform_clock_ms() + timeout_ms;
}

// poll()'s timeout for a wait toward the deadline: real milliseconds, rounded up.
int poll_timeout_ms(uint64_t deadline_ms) {
  if (deadline_ms == kNoDeadline) return -1;
  // A remaining slice of 1,500,000 ns becomes 2 ms. Rounding down would turn the last fraction of
  // a millisecond into a timeout of 0, and the waiting loops would spin until the deadline.
  uint64_t slice_ns = platform_clock_wait_slice_ns(deadline_ms);
  // Rounded up without adding first: a saturated slice must not wrap to 0.
  uint64_t slice_ms = slice_ns / 1'000'000u + (slice_ns % 1'000'000u != 0 ? 1 : 0);
  // poll() takes an int. Cutting a longer wait short does no harm, because the loops that call
  // this look at the clock again and go on waiting.
  return static_cast<int>(std::min<uint64_t>(slice_ms, INT_MAX));
}

// The wake descriptor of a record, made on first use; -1 once closing (the
// caller's wait is over) and -2 when none can be made.
int wake_descriptor(socket_record* record) {
  Table& t = table();
  // The lock makes this and platform_socket_close exclude each other. Either the close comes first
  // and `closing` is seen here, or the descriptor exists first and the close writes to it. Without
  // that order a waiter could sleep through the close.
  platform_lock_guard lock(t.mutex);
  if (record->closing) return -1;
  if (record->wake_fd < 0) record->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return record->wake_fd < 0 ? -2 : record->wake_fd;
}

// Counts a waiting call for as long as the object lives, so that every return path out of the wait
// takes the count back.
struct waiting_scope {
  waiting_scope() { ++waiting_calls; }
  ~waiting_scope() { --waiting_calls; }
};

// Stays true after the hook is removed for as long as the record still holds a delayed datagram.
// Otherwise the socket would return to the direct path and the held datagrams would not be
// delivered.
bool uses_held_datagrams(socket_record* record) {
  if (record->kind != platform_socket_kind::udp) return false;
  uint64_t ignored;
  return fault_hook_installed() || fault_earliest_due(record, &ignored);
}

// The blocking pattern of every call: try; when the kernel would block, either
// fail (non-blocking) or wait for `events` until the deadline and try again.
// `attempt` returns >= 0 for done, -1 with errno for failure.
template <typename Attempt>
long run_blocking(socket_record* record, short events, uint64_t deadline_ms, Attempt attempt) {
  // Readiness is a hint: another thread may take the data between the wait and the next attempt,
  // so the attempt is repeated until it gives a result. The deadline is a fixed point in time, so
  // repeated rounds do not lengthen the whole wait.
  for (;;) {
    long result = attempt();
    if (result >= 0) return result;
    // Saved at once, since later calls may overwrite errno.
    int os_error = errno;
    if (os_error == EINTR) continue;
    if (os_error != EAGAIN && os_error != EWOULDBLOCK) return fail_errno(os_error);
    if (record->non_blocking) return fail(platform_socket_error::would_block, os_error);
    switch (wait_for(record, record->fd, events, deadline_ms, nullptr)) {
      case wait_outcome::ready:
        break;
      case wait_outcome::timed_out:
        return fail(platform_socket_error::timed_out);
      case wait_outcome::closed:
        return fail(platform_socket_error::closed);
      case wait_outcome::failed:
        // wait_for has already recorded the error, so it must not be overwritten here.
        return -1;
    }
  }
}

// Tells a send after this side's own shutdown from one to a connection the peer broke: both give
// EPIPE, but only the first has send_shut set.
bool send_shut_error(socket_record* record, int os_error) {
  return os_error == EPIPE && record->send_shut;
}

}  // namespace

// --- Shared with socket_fault.cpp ---

namespace socket_internal {

// Raised by too_long and reported by platform_socket_get_stats.
std::atomic<uint64_t> datagrams_too_long{0};

// Returns -1 so that a caller can record an error and return in one statement; functions returning
// bool write `fail(...), false`. Successful calls do not clear the stored error, so it has meaning
// only after a call has reported failure.
int fail(platform_socket_error error, int os_error) {
  last_error = error;
  last_os_error = os_error;
  return -1;
}

int fail_errno(int os_error) { return fail(platform_socket_error_from_errno(os_error), os_error); }

// Turns a handle into a record and counts one use of it. A non-null result must be matched by one
// release; until then a close by another thread can neither free the record nor close its
// descriptor. A stale or unknown handle gives null with not_a_socket.
socket_record* acquire(platform_socket socket) {
  if (socket < 0) {
    fail(platform_socket_error::not_a_socket);
    return nullptr;
  }
  // Undoes make_handle: 65539 is 0x10003, which gives slot 3 and generation 1.
  uint32_t slot = static_cast<uint32_t>(socket) & (kSlotCount - 1);
  uint32_t generation = static_cast<uint32_t>(socket) >> kSlotBits;
  Table& t = table();
  platform_lock_guard lock(t.mutex);
  // The generation test rejects a handle whose slot has since been closed, even when a new socket
  // now lives there.
  if (slot >= t.slots.size() || t.slots[slot].generation != generation || t.slots[slot].record == nullptr) {
    fail(platform_socket_error::not_a_socket);
    return nullptr;
  }
  socket_record* record = t.slots[slot].record;
  ++record->users;
  return record;
}

// Whether this was the last use is decided under the lock, together with `closing`, so exactly one
// of this and platform_socket_close destroys the record. An open record simply stays in the table
// with no users.
void release(socket_record* record) {
  bool last = false;
  {
    Table& t = table();
    platform_lock_guard lock(t.mutex);
    last = --record->users == 0 && record->closing;
  }
  if (last) destroy_record(record);
}

// Sleeps until `fd` has one of the events, the socket is closed by another thread, or the deadline
// passes. An `fd` of -1 is ignored by poll(), which leaves a plain delay that a close can cut
// short. The caller must hold a use of the record. An error is recorded here only for `failed`;
// the other outcomes leave that to the caller.
wait_outcome wait_for(socket_record* record, int fd, short events, uint64_t deadline_ms, short* revents) {
  int wake_fd = wake_descriptor(record);
  if (wake_fd == -1) return wait_outcome::closed;
  if (wake_fd == -2) {
    fail_errno(errno);
    return wait_outcome::failed;
  }
  waiting_scope waiting;
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int result = ::poll(fds, 2, poll_timeout_ms(deadline_ms));
    if (result < 0 && errno != EINTR) {
      fail_errno(errno);
      return wait_outcome::failed;
    }
    // The wake descriptor is looked at first, so a close wins over data that became ready at the
    // same moment. Nothing here reads the eventfd, so it stays readable and wakes all the threads
    // waiting on the socket, not just one.
    if (fds[1].revents != 0) return wait_outcome::closed;
    if (result > 0 && fds[0].revents != 0) {
      if (revents != nullptr) *revents = fds[0].revents;
      return wait_outcome::ready;
    }
    // The platform clock decides, not poll()'s result: the sleep may have been one slice of a
    // longer wait, or ended by a signal. In those cases the loop computes a new slice and sleeps
    // again.
    if (deadline_ms != kNoDeadline && platform_clock_ms() >= deadline_ms) return wait_outcome::timed_out;
  }
}

}  // namespace socket_internal

// --- Errors ---

platform_socket_error platform_socket_last_error() { return last_error; }
int platform_socket_last_os_error() { return last_os_error; }

// A value outside the enum gives "other" instead of reading past the table.
const char* platform_socket_error_name(platform_socket_error error) {
  size_t index = static_cast<size_t>(error);
  return index < std::size(kErrorNames) ? kErrorNames[index] : "other";
}

// Zero gives none, and an errno without a row gives other; its number can still be read as the
// last OS error.
platform_socket_error platform_socket_error_from_errno(int os_error) {
  for (const auto& mapping : kErrnoMappings)
    if (mapping.os_error == os_error) return mapping.error;
  return os_error == 0 ? platform_socket_error::none : platform_socket_error::other;
}

// --- Addresses ---

sockaddr_storage platform_socket_address_v4(uint32_t host_order_address, uint16_t port) {
  // Zeroed first, so that the padding behind the address holds no stray bytes.
  sockaddr_storage storage{};
  auto* address = reinterpret_cast<sockaddr_in*>(&storage);
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  address->sin_addr.s_addr = htonl(host_order_address);
  return storage;
}

sockaddr_storage platform_socket_address_any(platform_socket_family family, uint16_t port) {
  if (family == platform_socket_family::ipv4) return platform_socket_address_v4(INADDR_ANY, port);
  sockaddr_storage storage{};
  auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
  address->sin6_family = AF_INET6;
  address->sin6_port = htons(port);
  address->sin6_addr = in6addr_any;
  return storage;
}

sockaddr_storage platform_socket_address_loopback(platform_socket_family family, uint16_t port) {
  if (family == platform_socket_family::ipv4) return platform_socket_address_v4(INADDR_LOOPBACK, port);
  sockaddr_storage storage = platform_socket_address_any(family, port);
  reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr = in6addr_loopback;
  return storage;
}

// Gives the port in host order, or 0 for a family without one, which map_port and unmap_port take
// as nothing to translate.
uint16_t platform_socket_address_port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// Leaves `host_order` untouched when it returns false. An IPv4 address wrapped in an IPv6 one
// counts as IPv6 here, since the family alone decides.
bool platform_socket_address_ipv4(const sockaddr_storage& address, uint32_t* host_order) {
  if (address.ss_family != AF_INET) return false;
  *host_order = ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
  return true;
}

// The kernel expects the length of the family's own structure, not that of the larger
// sockaddr_storage.
socklen_t platform_socket_address_length(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return sizeof(sockaddr_in);
  if (address.ss_family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

// --- Lifetime ---

platform_socket platform_socket_open(platform_socket_family family, platform_socket_kind kind) {
  // The descriptor is non-blocking whatever mode the caller wants. The caller's mode lives in the
  // record's non_blocking flag, and run_blocking builds the waiting on top, so that a close can
  // interrupt it. Close-on-exec keeps the socket out of programs the process starts.
  int type = (kind == platform_socket_kind::udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int fd = ::socket(domain_of(family), type, 0);
  if (fd < 0) return fail_errno(errno);
  if (family == platform_socket_family::ipv6) {
    // One family per socket, as the product expects: an IPv6 socket does not
    // also take the IPv4 port.
    int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  return adopt_descriptor(fd, family, kind);
}

// The handle becomes invalid at once, but the descriptor stays open while other threads are inside
// a call on it. Closing it earlier would let the kernel give the same number to a new socket, and
// those threads would then act on the wrong one. The last of them to leave destroys the record in
// release.
bool platform_socket_close(platform_socket socket) {
  if (socket < 0) return fail(platform_socket_error::not_a_socket), false;
  uint32_t slot = static_cast<uint32_t>(socket) & (kSlotCount - 1);
  uint32_t generation = static_cast<uint32_t>(socket) >> kSlotBits;
  socket_record* record = nullptr;
  bool destroy_now = false;
  {
    Table& t = table();
    platform_lock_guard lock(t.mutex);
    if (slot >= t.slots.size() || t.slots[slot].generation != generation || t.slots[slot].record == nullptr)
      return fail(platform_socket_error::not_a_socket), false;
    record = t.slots[slot].record;
    t.slots[slot].record = nullptr;
    // Moved on before the slot can be reused: after handle 0x10003 is closed, slot 3 next gives
    // 0x20003 and the old handle no longer matches. After 0x7FFF the count returns to 1, skipping
    // 0.
    t.slots[slot].generation = static_cast<uint16_t>(generation == kGenerationLimit ? 1 : generation + 1);
    t.free_slots.push_back(slot);
    --t.open;
    // Set while the lock is held, so that a thread about to wait sees it in wake_descriptor and
    // does not start.
    record->closing = true;
    // Without a wake descriptor no thread has begun to wait on this socket, so there is nobody to
    // wake.
    if (record->wake_fd >= 0) {
      uint64_t one = 1;
      (void)!write(record->wake_fd, &one, sizeof one);
    }
    // With users left, the destruction passes to the release that brings the count to 0.
    destroy_now = record->users == 0;
  }
  if (destroy_now) destroy_record(record);
  return true;
}

// --- Set-up ---

bool platform_socket_bind(platform_socket socket, const sockaddr_storage& address) {
  record_ref record(socket);
  if (!record) return false;
  if (!valid_address(address)) return fail(platform_socket_error::invalid_argument), false;
  bool mapped = false;
  sockaddr_storage target = map_port(address, &mapped);
  // The hook is shown the mapped address, the one the kernel would get, and can make the bind fail
  // before the kernel is asked.
  if (fault_hook_installed()) {
    platform_socket_fault fault = ask_fault_hook({socket, platform_socket_operation::bind, &target, 0});
    if (fault.bind_error != platform_socket_error::none) return fail(fault.bind_error), false;
  }
  if (record->kind == platform_socket_kind::tcp) {
    // Lets a listener take its port again while connections of an earlier one are still in
    // TIME_WAIT. Datagram sockets do not get it, because there it would let two sockets bind the
    // same port.
    int on = 1;
    setsockopt(record->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(record->fd, reinterpret_cast<const sockaddr*>(&target), platform_socket_address_length(target)) != 0)
    return fail_errno(errno), false;
  // Remembered only after success, so that platform_socket_local_address translates back just what
  // was translated here. A socket bound directly to 18080 goes on reporting 18080.
  record->bound_through_map = mapped;
  return true;
}

bool platform_socket_listen(platform_socket socket, int backlog) {
  record_ref record(socket);
  if (!record) return false;
  if (::listen(record->fd, backlog) != 0) return fail_errno(errno), false;
  return true;
}

bool platform_socket_set_non_blocking(platform_socket socket, bool non_blocking) {
  record_ref record(socket);
  if (!record) return false;
  // Changes only the record; the descriptor is non-blocking in either mode. A call that is already
  // waiting is not woken by the change.
  record->non_blocking = non_blocking;
  return true;
}

bool platform_socket_set_receive_timeout_ms(platform_socket socket, uint32_t timeout_ms) {
  record_ref record(socket);
  if (!record) return false;
  // Zero means no limit. A receive turns this into a deadline when it starts, so a change applies
  // to later calls and not to one already waiting.
  record->receive_timeout_ms = timeout_ms;
  return true;
}

bool platform_socket_set_send_timeout_ms(platform_socket socket, uint32_t timeout_ms) {
  record_ref record(socket);
  if (!record) return false;
  // Zero means no limit. For a stream the limit covers the whole send, not each piece of it.
  record->send_timeout_ms = timeout_ms;
  return true;
}

bool platform_socket_set_keepalive(platform_socket socket, bool on) {
  int value = on ? 1 : 0;
  return platform_socket_set_option(socket, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value);
}

bool platform_socket_set_linger(platform_socket socket, bool on, uint16_t seconds) {
  linger value{on ? 1 : 0, seconds};
  return platform_socket_set_option(socket, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

bool platform_socket_set_option(platform_socket socket, int level, int name, const void* value, socklen_t length) {
  record_ref record(socket);
  if (!record) return false;
  // The kernel's own timeouts would have no effect, because sends and receives here do not block
  // in the kernel. Refusing them points the caller to the two timeout setters, which do work.
  if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO))
    return fail(platform_socket_error::invalid_argument), false;
  if (setsockopt(record->fd, level, name, value, length) != 0) return fail_errno(errno), false;
  return true;
}

bool platform_socket_get_option(platform_socket socket, int level, int name, void* value, socklen_t* length) {
  record_ref record(socket);
  if (!record) return false;
  if (getsockopt(record->fd, level, name, value, length) != 0) return fail_errno(errno), false;
  return true;
}

// --- Names ---

bool platform_socket_local_address(platform_socket socket, sockaddr_storage* address) {
  record_ref record(socket);
  if (!record) return false;
  // Filled in a local first, so that the caller's address stays untouched on failure.
  sockaddr_storage name{};
  socklen_t length = sizeof name;
  if (getsockname(record->fd, reinterpret_cast<sockaddr*>(&name), &length) != 0) return fail_errno(errno), false;
  // Only a port that the bind translated is translated back, so a port that happens to equal a
  // test port keeps its number.
  if (record->bound_through_map) unmap_port(&name);
  *address = name;
  return true;
}

bool platform_socket_peer_address(platform_socket socket, sockaddr_storage* address) {
  record_ref record(socket);
  if (!record) return false;
  sockaddr_storage name{};
  socklen_t length = sizeof name;
  if (getpeername(record->fd, reinterpret_cast<sockaddr*>(&name), &length) != 0) return fail_errno(errno), false;
  // The same rule as for the local address, with the flag that platform_socket_connect sets.
  if (record->connected_through_map) unmap_port(&name);
  *address = name;
  return true;
}

// --- Streams ---

bool platform_socket_connect(platform_socket socket, const sockaddr_storage& address) {
  record_ref record(socket);
  if (!record) return false;
  if (!valid_address(address)) return fail(platform_socket_error::invalid_argument), false;
  bool mapped = false;
  sockaddr_storage target = map_port(address, &mapped);
  if (record->kind == platform_socket_kind::tcp && fault_hook_installed()) {
    platform_socket_fault fault =
        ask_fault_hook({socket, platform_socket_operation::tcp_connect, &target, 0});
    if (fault.delay_ms > 0) {
      // With no descriptor to watch, this is a plain delay before the connect, and timed_out is
      // the expected outcome. A close from another thread ends it early and the connect is not
      // attempted.
      switch (wait_for(record.get(), -1, 0, platform_clock_ms() + fault.delay_ms, nullptr)) {
        case wait_outcome::timed_out:
          break;
        case wait_outcome::closed:
        case wait_outcome::ready:
          return fail(platform_socket_error::closed), false;
        case wait_outcome::failed:
          return false;
      }
    }
  }
  // Set before the attempt, because a non-blocking connect returns before the connection stands
  // and the peer's address may be asked for later.
  record->connected_through_map = mapped;
  const auto* name = reinterpret_cast<const sockaddr*>(&target);
  if (::connect(record->fd, name, platform_socket_address_length(target)) == 0) return true;
  // An interrupted connect goes on in the background just like one in progress, so both are waited
  // for below instead of calling connect a second time.
  if (errno != EINPROGRESS && errno != EINTR) return fail_errno(errno), false;
  // The connection is still being made. The caller finds its end by polling for writability and
  // then reading SO_ERROR, as the code below does for the blocking mode.
  if (record->non_blocking) return fail(platform_socket_error::in_progress, EINPROGRESS), false;
  // The send timeout does not apply here: the wait ends when the kernel succeeds or gives up, or
  // when the socket is closed.
  switch (wait_for(record.get(), record->fd, POLLOUT, kNoDeadline, nullptr)) {
    case wait_outcome::ready:
      break;
    case wait_outcome::timed_out:
      return fail(platform_socket_error::timed_out), false;
    case wait_outcome::closed:
      return fail(platform_socket_error::closed), false;
    case wait_outcome::failed:
      return false;
  }
  // Becoming writable says that the attempt is over, not that it succeeded. The outcome is in
  // SO_ERROR, where 0 means connected.
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(record->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail_errno(errno), false;
  if (error != 0) return fail_errno(error), false;
  return true;
}

platform_socket platform_socket_accept(platform_socket socket, sockaddr_storage* peer) {
  record_ref record(socket);
  if (!record) return platform_socket_none;
  sockaddr_storage name{};
  int fd = -1;
  for (;;) {
    long result = run_blocking(record.get(), POLLIN, kNoDeadline, [&] {
      socklen_t length = sizeof name;
      // On Linux an accepted socket does not inherit these flags from the listener, so they are
      // asked for again. Without SOCK_NONBLOCK it would break the rule that descriptors here are
      // non-blocking.
      fd = accept4(record->fd, reinterpret_cast<sockaddr*>(&name), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      return fd < 0 ? -1L : 0L;
    });
    if (result >= 0) break;
    // A connection the peer gave up before we took it is not the listener's
    // failure: take the next one.
    if (platform_socket_last_os_error() != ECONNABORTED || record->non_blocking) return platform_socket_none;
  }
  // The new record takes the family from the listener, but not its non-blocking mode or its
  // timeouts; the caller sets those on the accepted socket.
  platform_socket accepted = adopt_descriptor(fd, record->family, platform_socket_kind::tcp);
  if (accepted != platform_socket_none && peer != nullptr) *peer = name;
  return accepted;
}

namespace {

// A stream send; `may_wait` false sends only what fits now, whatever the mode.
long send_stream(platform_socket socket, const void* data, size_t length, bool may_wait) {
  record_ref record(socket);
  if (!record) return -1;
  if (length > 0 && data == nullptr) return fail(platform_socket_error::invalid_argument);
  if (record->kind == platform_socket_kind::tcp && fault_hook_installed()) {
    platform_socket_fault fault = ask_fault_hook({socket, platform_socket_operation::tcp_send, nullptr, length});
    if (fault.would_block) return fail(platform_socket_error::would_block);
    // Shortens the whole call: with 1000 bytes and max_bytes 100, a waiting send too returns 100,
    // and the caller must send the rest.
    if (fault.max_bytes > 0) length = std::min(length, fault.max_bytes);
  }
  // Keeps the byte count within the range of the long that is returned.
  length = std::min<size_t>(length, LONG_MAX);
  const auto* bytes = static_cast<const uint8_t*>(data);
  const bool waits = may_wait && !record->non_blocking;
  auto attempt = [&](size_t sent) {
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE; otherwise SIGPIPE would by
    // default end the process.
    return static_cast<long>(::send(record->fd, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT));
  };
  // One attempt, repeated only when a signal interrupts it. The result may be smaller than
  // `length` when the kernel's buffer has little room.
  if (!waits) {
    long result;
    do result = attempt(0);
    while (result < 0 && errno == EINTR);
    if (result >= 0) return result;
    int os_error = errno;
    if (send_shut_error(record.get(), os_error)) return fail(platform_socket_error::shut_down, EPIPE);
    if (os_error == EAGAIN || os_error == EWOULDBLOCK) return fail(platform_socket_error::would_block, os_error);
    return fail_errno(os_error);
  }
  size_t sent = 0;
  // Taken once, before the loop, so that a slow peer accepting a few bytes at a time cannot
  // stretch the send beyond its timeout.
  const uint64_t deadline = deadline_after(record->send_timeout_ms);
  // Of 100 bytes the kernel may take 60; the next round then offers the remaining 40 from offset
  // 60. A length of 0 still makes one attempt, so that its error, if it has one, is reported.
  while (sent < length || length == 0) {
    long result = run_blocking(record.get(), POLLOUT, deadline, [&] { return attempt(sent); });
    if (result < 0) {
      // run_blocking has recorded EPIPE as connection_reset; after this side's own shutdown the
      // more exact error replaces it.
      if (send_shut_error(record.get(), last_os_error)) fail(platform_socket_error::shut_down, EPIPE);
      // Bytes already handed to the kernel count more than the failure: after 60 of 100 bytes and
      // a timeout the result is 60, not -1, so that the caller does not send them twice. A count
      // below `length` means the send was cut short, and the last error tells why.
      return sent > 0 ? static_cast<long>(sent) : -1;
    }
    sent += static_cast<size_t>(result);
    if (length == 0) break;
  }
  return static_cast<long>(sent);
}

}  // namespace

long platform_socket_send(platform_socket socket, const void* data, size_t length) {
  return send_stream(socket, data, length, true);
}

// Sends without waiting even on a socket in blocking mode; when nothing fits, the call fails with
// would_block.
long platform_socket_send_now(platform_socket socket, const void* data, size_t length) {
  return send_stream(socket, data, length, false);
}

long platform_socket_recv(platform_socket socket, void* buffer, size_t size) {
  record_ref record(socket);
  if (!record) return -1;
  if (size > 0 && buffer == nullptr) return fail(platform_socket_error::invalid_argument);
  if (record->kind == platform_socket_kind::tcp && fault_hook_installed()) {
    platform_socket_fault fault = ask_fault_hook({socket, platform_socket_operation::tcp_receive, nullptr, size});
    if (fault.would_block) return fail(platform_socket_error::would_block);
  }
  // Returns as soon as there are some bytes, without filling the buffer. On a stream, 0 for a
  // non-empty buffer means that the peer has finished sending.
  return run_blocking(record.get(), POLLIN, deadline_after(record->receive_timeout_ms), [&] {
    return static_cast<long>(::recv(record->fd, buffer, size, MSG_DONTWAIT));
  });
}

bool platform_socket_shutdown(platform_socket socket, platform_socket_shutdown_how how) {
  record_ref record(socket);
  if (!record) return false;
  // Indexed by the enum's numeric value, so the enum must keep the order receive, send, both.
  constexpr int kHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
  if (::shutdown(record->fd, kHow[static_cast<int>(how)]) != 0) return fail_errno(errno), false;
  // Remembered so that a later EPIPE on this socket is reported as shut_down and not as a
  // connection the peer broke.
  if (how != platform_socket_shutdown_how::receive) record->send_shut = true;
  return true;
}

// --- Datagrams ---

namespace {

// Expects a target whose port is already mapped; platform_socket_send_to does that, and mapping it
// here again could change it twice.
long send_datagram(socket_record* record, const void* data, size_t length, const sockaddr_storage& target) {
  return run_blocking(record, POLLOUT, deadline_after(record->send_timeout_ms), [&] {
    return static_cast<long>(::sendto(record->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                                      reinterpret_cast<const sockaddr*>(&target),
                                      platform_socket_address_length(target)));
  });
}

// Shared by the direct and the held receive path, so that both count the datagram and report the
// same error.
long too_long() {
  ++datagrams_too_long;
  return fail(platform_socket_error::message_too_long, EMSGSIZE);
}

long receive_direct(socket_record* record, void* buffer, size_t size, sockaddr_storage* source) {
  sockaddr_storage name{};
  int flags = 0;
  long result = run_blocking(record, POLLIN, deadline_after(record->receive_timeout_ms), [&] {
    // The message is built anew for each attempt, because recvmsg overwrites its fields, among
    // them the name length.
    iovec vector{buffer, size};
    msghdr message{};
    message.msg_name = &name;
    message.msg_namelen = sizeof name;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    long received = static_cast<long>(::recvmsg(record->fd, &message, MSG_DONTWAIT));
    // recvmsg returns the bytes it copied, so the MSG_TRUNC flag is what shows that the datagram
    // was longer than the buffer.
    flags = message.msg_flags;
    return received;
  });
  if (result < 0) return -1;
  unmap_port(&name);
  if (source != nullptr) *source = name;
  // A 1500-byte datagram read into 1000 bytes gives -1 with message_too_long. It has left the
  // queue all the same, and the source is filled in, so the caller can still tell who sent it.
  if (flags & MSG_TRUNC) return too_long();
  return result;
}

// The receive path while faults are injected: every datagram passes through the
// held queue, which the hook may have delayed.
long receive_held(socket_record* record, void* buffer, size_t size, sockaddr_storage* source) {
  const uint64_t deadline = deadline_after(record->receive_timeout_ms);
  for (;;) {
    // Moves what the kernel has received into the held queue before that queue is asked, since a
    // datagram counts here only once it is held.
    fault_pump_receives(record);
    sockaddr_storage name{};
    long length = fault_take_due(record, buffer, size, &name);
    if (length >= 0) {
      unmap_port(&name);
      if (source != nullptr) *source = name;
      // The length returned is that of the whole datagram and may exceed the buffer; this takes
      // the place of MSG_TRUNC on the direct path.
      if (static_cast<size_t>(length) > size) return too_long();
      return length;
    }
    if (record->non_blocking) return fail(platform_socket_error::would_block, EAGAIN);
    uint64_t due = kNoDeadline;
    fault_earliest_due(record, &due);
    // Sleeps until the earlier of the two times. With a deadline of 5000 and a datagram due at
    // 1200, the wait ends at 1200 and the next round delivers it.
    switch (wait_for(record, record->fd, POLLIN, std::min(deadline, due), nullptr)) {
      case wait_outcome::ready:
        break;
      // The wait may have run out because a datagram came due and not because the caller's time is
      // up, so the deadline itself is checked before failing.
      case wait_outcome::timed_out:
        if (deadline != kNoDeadline && platform_clock_ms() >= deadline)
          return fail(platform_socket_error::timed_out);
        break;
      case wait_outcome::closed:
        return fail(platform_socket_error::closed);
      case wait_outcome::failed:
        return -1;
    }
  }
}

}  // namespace

long platform_socket_send_to(platform_socket socket, const void* data, size_t length,
                             const sockaddr_storage& destination) {
  record_ref record(socket);
  if (!record) return -1;
  if (!valid_address(destination) || (length > 0 && data == nullptr))
    return fail(platform_socket_error::invalid_argument);
  bool mapped = false;
  sockaddr_storage target = map_port(destination, &mapped);
  if (record->kind == platform_socket_kind::udp && fault_hook_installed()) {
    platform_socket_fault fault = ask_fault_hook({socket, platform_socket_operation::udp_send, &target, length});
    // A dropped datagram is reported as sent, just as real loss on the network stays hidden from
    // the sender.
    if (fault.drop) return static_cast<long>(length);
    if (fault.delay_ms > 0) {
      // The delayed send is given the handle and not the record, because this call's use of the
      // record ends when it returns. If the socket is closed meanwhile, the generation keeps the
      // handle from matching the slot's next socket.
      fault_delay_send(socket, platform_clock_ms() + fault.delay_ms, target, data, length);
      return static_cast<long>(length);
    }
  }
  return send_datagram(record.get(), data, length, target);
}

long platform_socket_recv_from(platform_socket socket, void* buffer, size_t size, sockaddr_storage* source) {
  record_ref record(socket);
  if (!record) return -1;
  if (size > 0 && buffer == nullptr) return fail(platform_socket_error::invalid_argument);
  // Chosen anew for each call, so a socket returns to the direct path once the hook is gone and
  // its held queue is empty.
  if (uses_held_datagrams(record.get())) return receive_held(record.get(), buffer, size, source);
  return receive_direct(record.get(), buffer, size, source);
}

// --- Readiness ---

namespace {

// Translates poll() flags to the caller's flags. Readable and writable appear only when wanted;
// failed, hung up and peer closed appear unasked. For example, POLLHUP on an entry that wants
// reading gives readable and hung up.
uint32_t events_from_revents(short revents, uint32_t wanted) {
  uint32_t ready = 0;
  const bool trouble = (revents & (POLLERR | POLLHUP)) != 0;
  // As with select(): an error or a closed connection makes a socket readable
  // and writable, so that the next call reports what happened.
  if ((wanted & platform_socket_readable) && ((revents & (POLLIN | POLLRDHUP)) || trouble))
    ready |= platform_socket_readable;
  if ((wanted & platform_socket_writable) && ((revents & POLLOUT) || trouble)) ready |= platform_socket_writable;
  if (revents & POLLERR) ready |= platform_socket_failed;
  if (revents & POLLHUP) ready |= platform_socket_hung_up;
  if (revents & POLLRDHUP) ready |= platform_socket_peer_closed;
  return ready;
}

}  // namespace

int platform_socket_poll(platform_socket_poll_entry* entries, size_t count, int64_t timeout_ms) {
  if (count > 0 && entries == nullptr) return fail(platform_socket_error::invalid_argument);
  // -1 waits without limit, 0 looks once without sleeping, and a larger value is a limit in
  // milliseconds.
  if (timeout_ms < -1) return fail(platform_socket_error::invalid_argument);
  const uint64_t deadline = timeout_ms < 0 ? kNoDeadline : platform_clock_ms() + static_cast<uint64_t>(timeout_ms);

  // Holds one use of each record for the whole call, so that a close by another thread cannot take
  // a descriptor away while it is being polled. Null marks an entry whose handle was not valid.
  std::vector<socket_record*> records(count, nullptr);
  // Two descriptors per entry: the socket at 2 * i and its wake descriptor at 2 * i + 1, so entry
  // 3 uses places 6 and 7.
  std::vector<pollfd> fds(count * 2);
  int ready_count = 0;
  for (size_t i = 0; i < count; ++i) {
    entries[i].ready = 0;
    records[i] = acquire(entries[i].socket);
    int wake_fd = records[i] != nullptr ? wake_descriptor(records[i]) : -1;
    if (records[i] == nullptr || wake_fd < 0) {
      // An entry that is gone counts as ready, so the loop below does not run and the call returns
      // at once without waiting for the others.
      entries[i].ready = platform_socket_gone;
      ++ready_count;
      // poll() skips negative descriptors, so the places stay reserved and the numbering holds for
      // the other entries.
      fds[2 * i] = {-1, 0, 0};
      fds[2 * i + 1] = {-1, 0, 0};
      continue;
    }
    // POLLRDHUP is asked always (the kernel reports it only when asked), so
    // that a half-closed peer shows without waiting for readability.
    short events = POLLRDHUP;
    if (entries[i].wanted & platform_socket_readable) events |= POLLIN;
    if (entries[i].wanted & platform_socket_writable) events |= POLLOUT;
    fds[2 * i] = {records[i]->fd, events, 0};
    fds[2 * i + 1] = {wake_fd, POLLIN, 0};
  }

  waiting_scope waiting;
  int result = 0;
  // The loop ends as soon as a pass finds something ready, so an entry is counted at most once.
  // `first` grants one look at the kernel even when the deadline has already passed.
  for (bool first = true; ready_count == 0; first = false) {
    // Sockets whose datagrams pass through the held queue are readable only
    // when one is due, so their kernel readiness is turned into held datagrams.
    uint64_t wake_at = deadline;
    for (size_t i = 0; i < count; ++i) {
      if (records[i] == nullptr || !(entries[i].wanted & platform_socket_readable) ||
          !uses_held_datagrams(records[i]))
        continue;
      fault_pump_receives(records[i]);
      uint64_t due = kNoDeadline;
      if (fault_earliest_due(records[i], &due)) {
        // A datagram that is due makes the socket readable now; one due later only brings the next
        // wake-up forward.
        if (due <= platform_clock_ms()) {
          entries[i].ready |= platform_socket_readable;
          ++ready_count;
        }
        wake_at = std::min(wake_at, due);
      }
    }
    if (ready_count > 0) break;
    if (!first && deadline != kNoDeadline && platform_clock_ms() >= deadline) break;
    int wait = timeout_ms == 0 ? 0 : poll_timeout_ms(wake_at);
    result = ::poll(fds.data(), fds.size(), wait);
    if (result < 0) {
      // A signal is not a failure: the result becomes 0, and the next pass computes the remaining
      // time again.
      if (errno != EINTR) break;
      result = 0;
    }
    for (size_t i = 0; result > 0 && i < count; ++i) {
      if (records[i] == nullptr) continue;
      uint32_t ready = 0;
      // The socket was closed by another thread during this call.
      if (fds[2 * i + 1].revents != 0) ready |= platform_socket_gone;
      short revents = fds[2 * i].revents;
      // For such a socket, kernel readiness only ends the sleep. The next pass moves the datagram
      // to the held queue and reports it once it is due.
      if (uses_held_datagrams(records[i])) revents &= static_cast<short>(~(POLLIN | POLLRDHUP));
      ready |= events_from_revents(revents, entries[i].wanted);
      entries[i].ready |= ready;
      if (ready != 0) ++ready_count;
    }
    if (timeout_ms == 0) break;
  }
  // Done before the records are released, since that may close descriptors and change errno.
  if (result < 0) fail_errno(errno);
  for (auto* record : records)
    if (record != nullptr) release(record);
  return result < 0 ? -1 : ready_count;
}

// --- Interfaces ---

bool platform_socket_route_source(const sockaddr_storage& destination, sockaddr_storage* local) {
  // The destination's port is not mapped here, and the temporary socket stays outside the handle
  // table, so it does not show among the open sockets.
  if (!valid_address(destination)) return fail(platform_socket_error::invalid_argument), false;
  int fd = ::socket(destination.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno(errno), false;
  // Connecting a datagram socket only chooses the route; nothing is sent.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&destination), platform_socket_address_length(destination)) == 0;
  sockaddr_storage name{};
  socklen_t length = sizeof name;
  ok = ok && getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) == 0;
  // Must come before close, which may overwrite errno.
  if (!ok) fail_errno(errno);
  close(fd);
  if (ok) *local = name;
  return ok;
}

size_t platform_socket_interface_addresses(platform_socket_family family, sockaddr_storage* addresses,
                                           size_t capacity) {
  ifaddrs* list = nullptr;
  // Failure gives 0, the same as having no addresses; the last error holds the cause.
  if (getifaddrs(&list) != 0) return fail_errno(errno), 0;
  size_t total = 0;
  const int domain = domain_of(family);
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface may be listed without an address, so the pointer is tested before its family is
    // read. Interfaces that are not up are left out.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != domain || !(entry->ifa_flags & IFF_UP)) continue;
    // Counting goes on when the array is full: with 5 addresses and a capacity of 2, two are
    // written and 5 is returned. A null array just counts.
    if (total < capacity && addresses != nullptr) {
      addresses[total] = {};
      std::memcpy(&addresses[total], entry->ifa_addr,
                  domain == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
    ++total;
  }
  freeifaddrs(list);
  return total;
}

int platform_socket_interfaces(platform_socket_interface* list, size_t capacity, size_t* count) {
  *count = 0;
  ifaddrs* addresses = nullptr;
  // Returns the errno itself and leaves the thread's last socket error as it was, unlike the other
  // calls here.
  if (getifaddrs(&addresses) != 0) return errno;
  // The system's list names an interface once per address (and once for its link).
  std::vector<platform_socket_interface> found;
  for (ifaddrs* entry = addresses; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    auto same = std::find_if(found.begin(), found.end(), [&](const platform_socket_interface& i) {
      return std::strncmp(i.name, entry->ifa_name, sizeof i.name) == 0;
    });
    if (same == found.end()) {
      platform_socket_interface added{};
      // Copies at most one byte less than the array holds; the zeroed last byte ends the name even
      // when it is cut.
      std::strncpy(added.name, entry->ifa_name, sizeof added.name - 1);
      added.index = if_nametoindex(entry->ifa_name);
      added.flags = entry->ifa_flags;
      found.push_back(added);
      // Looked up again because push_back may move the vector's elements and invalidate the old
      // iterator.
      same = found.end() - 1;
    }
    // Keeps the first IPv4 address of an interface; 0 means that none has been found yet.
    if (same->ipv4 == 0 && entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET)
      same->ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(addresses);
  // Writes no more than `capacity` entries, while `count` receives the full number, so a caller
  // can see that its array was too small.
  for (size_t i = 0; i < found.size() && i < capacity && list != nullptr; ++i) list[i] = found[i];
  *count = found.size();
  return 0;
}

// --- Counters ---

platform_socket_stats platform_socket_get_stats() {
  platform_socket_stats stats{};
  {
    Table& t = table();
    platform_lock_guard lock(t.mutex);
    // Read under the table's lock, while the two counters below are read on their own, so the
    // figures need not all come from the same instant.
    stats.open_sockets = t.open;
  }
  stats.waiting_calls = waiting_calls.load();
  stats.datagrams_too_long = datagrams_too_long.load();
  fault_counts(&stats);
  return stats;
}
