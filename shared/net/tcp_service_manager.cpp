// TCP service manager: the recomputation of listeners from the service ports,
// the listener threads and the dispatch of accepted connections.
#include "shared/net/tcp_service_manager.h"

#include <new>
#include <utility>

#include "platform/clock.h"
#include "platform/semaphore.h"
#include "shared/misc/log_output.h"
#include "shared/net/network_support.h"
#include "shared/misc/pthread_support_debug.h"

namespace {

constexpr uint32_t kServices = tcp_service_manager_service_count;
constexpr uint32_t kInterfaces = tcp_service_manager_interface_limit;
// A service names at most one port per interface, so this bounds how many distinct ports can
// exist, and with that the number of listeners the largest manager needs.
constexpr uint32_t kSlots = kServices * kInterfaces;
// A larger number would be cut to some other port when bound.
constexpr uint32_t kLargestPort = 65535;

enum listener_state : uint32_t {
  listener_dormant = 0,
  listener_listening = 1,
  listener_changing = 2,
};

// What the setters were told for one service, indexed by interface. Port 0 means that the service
// is not configured there; the secure values may outlive a port, because
// tcp_service_manager_set_ports rewrites the ports alone.
struct ServiceRecord {
  uint32_t port[kInterfaces] = {};
  uint32_t secure[kInterfaces] = {};
  uint32_t secure_parameter[kInterfaces] = {};
};

// A service can have both handlers at once. The kind of socket that accepted the connection
// decides which one is called, and each gets back its own user pointer unchanged.
struct HandlerRecord {
  tcp_service_socket_handler socket_handler = nullptr;
  void* socket_user = nullptr;
  tcp_service_connection_handler connection_handler = nullptr;
  void* connection_user = nullptr;
};

}  // namespace

// One distinct port and the interfaces some service configured it on.
struct TcpListenerSlot {
  // Port 0 marks a free slot in a recomputation and, as a listener's wanted slot, means that there
  // is nothing to serve.
  uint32_t port = 0;
  uint32_t secure = 0;
  uint32_t secure_parameter = 0;
  // Nonzero where some service asked for the port. recompute also sets it for interfaces past
  // interface_count, which do not exist and so can never count as served without being configured.
  uint32_t configured[kInterfaces] = {};
};

namespace {

// One thread's share of the manager. `wanted` is what the last recomputation asks for, while
// socket, secure_socket, port and secure describe what is open now; plan_next compares the two
// under the mutex, and the thread then works towards `wanted` without holding it.
struct Listener {
  TcpServiceManager* manager = nullptr;
  uint32_t state = listener_dormant;
  // A post carries no message. Each waiter looks at the manager's state again under the mutex
  // afterwards, so a post left over from an earlier change costs no more than one extra pass.
  platform_semaphore wake{0, 1};  // leaves the dormant wait, the retry wait and the accept pause
  platform_socket socket = platform_socket_none;
  // Freed by the listener's own thread, or by destroy once that thread is joined. Other threads
  // may only shut it down, since the listener may be inside an accept on it.
  ssl_socket* secure_socket = nullptr;
  uint32_t port = 0;  // current; 0 none
  uint32_t secure = 0;
  uint32_t secure_parameter = 0;
  TcpListenerSlot wanted;
  platform_thread* thread = nullptr;
  uint32_t index = 0;
};

}  // namespace

// Setters write the service records under the mutex and run recompute, which hands every listener
// its wanted slot. Each listener thread loops: it takes a plan under the mutex, then closes,
// opens, waits or accepts without it, and takes the mutex again to record a new socket or to
// dispatch a connection. Nothing that can block for long, such as an accept or a join, may happen
// while the mutex is held.
struct TcpServiceManager {
  platform_mutex mutex;  // "&(tsm->mutex)": everything below
  uint32_t interface_count = 0;
  // Kept as a pointer and not copied, so the table and `user` have to stay valid until destroy has
  // returned.
  const TcpServiceInterfaceOps* ops = nullptr;
  void* user = nullptr;
  int32_t log_category = -1;
  ServiceRecord services[kServices];
  HandlerRecord handlers[kServices];
  int backlog = tcp_service_manager_default_backlog;
  // interface_count times kServices, fixed at creation. With no interfaces there are no listeners,
  // and the setters then just store ports that nobody serves.
  uint32_t listener_count = 0;
  Listener* listeners = nullptr;
  tcp_service_manager_stats stats{};
  bool stopping = false;
};

namespace {

// type_identity_t keeps the format out of template deduction, so Args comes from the arguments
// alone and the format is checked against those types. The category is read without the mutex
// because it is set before the first thread starts and does not change afterwards.
template <typename... Args>
void manager_log(const TcpServiceManager* manager, int32_t level,
                 print_format<std::type_identity_t<Args>...> format, const Args&... arguments) {
  log_output_print_typed<Args...>(manager->log_category, level, format, arguments...);
}

// Without interface operations every local address is interface 0's.
bool interface_of(const TcpServiceManager* manager, uint32_t local_ipv4, uint32_t* interface) {
  // This runs inside dispatch with the manager's mutex held, so the operation must not wait for
  // another thread that needs the manager.
  if (manager->ops == nullptr || manager->ops->interface_of_address == nullptr) {
    *interface = 0;
    return true;
  }
  uint32_t found = 0;
  // A result of 0 means that the address belongs to no known interface; the connection is then
  // counted as refused and logged as "unresolvable".
  if (manager->ops->interface_of_address(manager->user, &found, local_ipv4) == 0) return false;
  // An index the manager has no records for cannot own a port.
  if (found >= manager->interface_count || found >= kInterfaces) return false;
  *interface = found;
  return true;
}

// `ended` is 0 when a port starts being served on an interface that did not configure it, and 1
// when that stops. The calls come from recompute, so they run on the setter's thread with the
// mutex held.
void notify_port(const TcpServiceManager* manager, uint32_t interface, uint32_t port, uint32_t ended) {
  if (manager->ops != nullptr && manager->ops->interface_port_notify != nullptr)
    manager->ops->interface_port_notify(manager->user, interface, port, ended);
}

// Notifies every existing interface the slot's port is served on without
// being configured there.
void notify_unconfigured(const TcpServiceManager* manager, const TcpListenerSlot& slot, uint32_t ended) {
  // With three interfaces and port 80 configured on interface 0 alone, this calls notify_port for
  // interfaces 1 and 2.
  for (uint32_t interface = 0; interface < manager->interface_count; ++interface)
    if (slot.configured[interface] == 0) notify_port(manager, interface, slot.port, ended);
}

// Takes the listening sockets from under the listener: a thread blocked in
// accept on them wakes with a failure and starts its loop again.
void close_listening(TcpServiceManager* manager, Listener& listener, const char* prefix) {
  if (listener.socket != platform_socket_none) {
    manager_log(manager, log_level_trace, "thread %u%s: closing invalid listener socket %u", listener.index,
                prefix, static_cast<uint32_t>(listener.socket));
    (void)platform_socket_close(listener.socket);
    listener.socket = platform_socket_none;
    // With port 0 the listener counts as having nothing open. If the new wanted port is 0 as well,
    // plan_next goes straight to dormant; otherwise it sees a difference and creates.
    listener.port = 0;
  }
  if (listener.secure_socket != nullptr) {
    manager_log(manager, log_level_trace, "thread %u disable: shutting down listener ssl socket %p", listener.index,
                static_cast<const void*>(listener.secure_socket));
    // The pointer and the port stay in place here. The listener's thread finds them on its way out
    // of the failed accept, or in plan_next, and destroys the object itself once it no longer uses
    // it.
    ssl_socket_shutdown(listener.secure_socket);
  }
}

// Builds the distinct ports from the services, keeps ports on the threads
// that serve them, and moves the listeners whose port changed. Mutex held.
void recompute(TcpServiceManager* manager) {
  // The table is built from nothing on each call, so a port that no service names any more simply
  // fails to appear. Until the swaps below, a slot's position follows the order of services and
  // interfaces and not the threads.
  TcpListenerSlot slots[kSlots];
  for (TcpListenerSlot& slot : slots)
    for (uint32_t interface = 0; interface < kInterfaces; ++interface)
      slot.configured[interface] = interface >= manager->interface_count ? 1 : 0;

  for (uint32_t service = 0; service < kServices; ++service) {
    const ServiceRecord& record = manager->services[service];
    for (uint32_t interface = 0; interface < kInterfaces; ++interface) {
      const uint32_t port = record.port[interface];
      const uint32_t secure = record.secure[interface];
      const uint32_t parameter = record.secure_parameter[interface];
      // The log shows ssl as 1 only when both the flag and the parameter are nonzero; the slot
      // below takes the two values as they are.
      manager_log(manager, log_level_debug, "service %u:%u: port %u, ssl %u", service, interface, port,
                  uint32_t{secure != 0 && parameter != 0});
      if (port == 0) continue;
      // Services sharing a port number share one slot and one listening socket; service_of tells
      // them apart later by the interface a connection arrived on.
      TcpListenerSlot* slot = nullptr;
      for (TcpListenerSlot& candidate : slots)
        if (candidate.port == port) {
          slot = &candidate;
          break;
        }
      if (slot == nullptr) {
        for (TcpListenerSlot& candidate : slots)
          if (candidate.port == 0) {
            slot = &candidate;
            break;
          }
        if (slot == nullptr) continue;  // every slot is taken: not served
        slot->port = port;
        // The first service to name a port decides how it is opened. If service 0 sets 443 with
        // secure 1 and service 3 sets 443 with secure 0, the slot stays secure and the clash is
        // logged with index 3.
        slot->secure = secure;
        slot->secure_parameter = parameter;
      }
      // Set even after a clash: the interface did ask for this port, so it must not be notified as
      // served without being configured.
      slot->configured[interface] = 1;
      if (slot->secure != secure || slot->secure_parameter != parameter)
        manager_log(manager, log_level_trace,
                    "tcp_service_manager.cpp - It is not permitted that a single port be both an ssl and non-ssl "
                    "socket even on different interfaces service index of clashing service: %u",
                    service);
    }
  }

  // A port stays on the thread that already serves it. Each swap puts one
  // port on its own thread for good, so the loop ends.
  for (uint32_t j = 0; j < kSlots; ++j) {
    // Example: thread 0 wants 80, thread 1 wants 443, and 80 is removed. The new table has 443 in
    // slot 0; its owner is thread 1, so slots 0 and 1 swap. Slot 0 is now empty and the loop
    // stops. Thread 0 goes from 80 to 0, while thread 1 keeps its socket open; without the swap
    // both would have had to close and reopen.
    while (slots[j].port != 0) {
      uint32_t owner = manager->listener_count;
      // Skipping t == j leaves a port alone once it sits on its own thread. The value
      // listener_count stands for "no owner", which is a new port that may stay where it is.
      for (uint32_t t = 0; t < manager->listener_count; ++t)
        if (t != j && manager->listeners[t].wanted.port == slots[j].port) owner = t;
      if (owner == manager->listener_count) break;
      std::swap(slots[j], slots[owner]);
    }
  }

  for (uint32_t t = 0; t < manager->listener_count; ++t) {
    Listener& listener = manager->listeners[t];
    const TcpListenerSlot& before = listener.wanted;
    const TcpListenerSlot& after = slots[t];
    // The port is unchanged, so the socket stays open and only the differences between interfaces
    // are told. If port 80 was configured on interface 0 and now also on interface 1, interface 1
    // goes from 0 to 1 and gets a notification with `ended` 1, as it is no longer served unasked.
    if (before.port == after.port) {
      if (after.port != 0)
        for (uint32_t interface = 0; interface < manager->interface_count; ++interface)
          if (before.configured[interface] != after.configured[interface])
            notify_port(manager, interface, after.port, after.configured[interface] != 0 ? 1 : 0);
    } else {
      manager_log(manager, log_level_debug, "thread %u: port number usage change; %u -> %u", t, before.port,
                  after.port);
      // The old port's end is told before the new port's start, and both before the socket is
      // taken away.
      if (before.port != 0) notify_unconfigured(manager, before, 1);
      if (after.port != 0) notify_unconfigured(manager, after, 0);
      close_listening(manager, listener, after.port != 0 ? "" : " disable");
      (void)listener.wake.post();
      listener.state = listener_changing;
    }
    // This has to come last: `before` refers to this very field, and the log line and
    // notifications above need its old value. The thread woken by the post cannot read it too
    // early, because the mutex is still held.
    listener.wanted = after;
  }
}

// What one pass of the thread does after it has closed any old sockets. create and close_only
// follow a change of port; the two listen steps accept a single connection and then plan again.
enum class listener_step { create, close_only, dormant, listen_plain, listen_secure, stop };

// A copy of what the thread needs for one pass, so that it can block without the mutex while
// recompute changes the listener. It may be out of date by the time it is used, which is why
// create_listener and accept_failed compare or store again under the mutex.
struct listener_plan {
  listener_step step = listener_step::dormant;
  platform_socket socket = platform_socket_none;  // to listen on
  ssl_socket* secure_socket = nullptr;
  // The two old sockets belong to the plan: plan_next has already removed them from the listener,
  // so nobody else will close them. `socket` and `secure_socket` above are still the listener's.
  platform_socket old_socket = platform_socket_none;  // to close
  ssl_socket* old_secure_socket = nullptr;
  uint32_t port = 0;
  uint32_t secure = 0;
  uint32_t secure_parameter = 0;
  int backlog = tcp_service_manager_default_backlog;
};

// Step 1 of the loop: what the listener does next. Mutex held.
listener_plan plan_next(TcpServiceManager* manager, Listener& listener) {
  listener_plan plan;
  // Checked before any change of port, so that no new socket is planned once the manager is
  // stopping.
  if (manager->stopping) {
    plan.step = listener_step::stop;
    return plan;
  }
  const TcpListenerSlot& wanted = listener.wanted;
  // The secure flag is compared only while a port is open. After a secure port is closed
  // listener.secure keeps its old value; comparing it with an empty wanted slot would report a
  // change on every pass, and the thread would spin instead of going dormant.
  const bool change = wanted.port != listener.port || (listener.port != 0 && wanted.secure != listener.secure);
  if (change) {
    manager_log(manager, log_level_debug, "thread %u: port number change %u -> %u", listener.index, listener.port,
                wanted.port);
    plan.old_socket = std::exchange(listener.socket, platform_socket_none);
    plan.old_secure_socket = std::exchange(listener.secure_socket, nullptr);
    // Cleared before the new socket exists. If creation fails the port is still 0 on the next
    // pass, the wanted port differs from it again, and the thread tries once more.
    listener.port = 0;
    plan.step = listener_step::close_only;
    if (wanted.port != 0) {
      plan.step = listener_step::create;
      plan.port = wanted.port;
      plan.secure = wanted.secure;
      plan.secure_parameter = wanted.secure_parameter;
      // Copied here under the mutex, so a new backlog applies from the next socket created; one
      // that is already listening keeps the value it was opened with.
      plan.backlog = manager->backlog;
    }
    listener.state = listener_changing;
  } else if (listener.port != 0) {
    listener.state = listener_listening;
    plan.port = listener.port;
    // Carried along for dispatch_secure, which passes it to the connection handler. It is the
    // value the socket was opened with, even if the wanted one has changed since.
    plan.secure_parameter = listener.secure_parameter;
    plan.socket = listener.socket;
    plan.secure_socket = listener.secure_socket;
    plan.step = listener.secure != 0 ? listener_step::listen_secure : listener_step::listen_plain;
  } else {
    listener.state = listener_dormant;
  }
  return plan;
}

// The port stays unbound: wait before the next try, or less when the port is
// no longer wanted or the manager stops.
void wait_before_retry(TcpServiceManager* manager, Listener& listener, const listener_plan& plan) {
  // A fixed point in time and not a duration: wakes that turn out not to matter go back to waiting
  // for the rest, and cannot stretch the delay.
  const uint64_t deadline_ms = platform_clock_ms() + tcp_service_manager_retry_ms;
  if (plan.secure != 0)
    manager_log(manager, log_level_trace, "thread %u: deferring server ssl socket for port %u", listener.index,
                plan.port);
  else
    manager_log(manager, log_level_trace, "thread %u: deferring server socket for port %u", listener.index,
                plan.port);
  while (listener.wake.wait_until_ms(deadline_ms)) {
    // recompute posts before it writes `wanted`, but holds the mutex over both, so taking the
    // mutex here makes sure that the new port is seen.
    debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
    if (manager->stopping || listener.wanted.port != plan.port || listener.wanted.secure != plan.secure) break;
  }
}

// Opens the socket without the mutex, so setters and other listeners are not held up meanwhile.
// Exactly one of the two kinds is tried, chosen by the plan's secure flag.
void create_listener(TcpServiceManager* manager, Listener& listener, const listener_plan& plan) {
  platform_socket socket = platform_socket_none;
  ssl_socket* secure_socket = nullptr;
  if (plan.secure == 0)
    socket = network_tcp_listen_socket(static_cast<uint16_t>(plan.port), plan.backlog);
  else
    secure_socket = ssl_socket_listen(static_cast<uint16_t>(plan.port), static_cast<uint32_t>(plan.backlog),
                                      static_cast<int>(plan.secure_parameter));
  // The listener's fields are left untouched on failure, so its port remains 0 and plan_next asks
  // for the socket again after the wait.
  if (socket == platform_socket_none && secure_socket == nullptr) {
    wait_before_retry(manager, listener, plan);
    return;
  }
  if (socket != platform_socket_none)
    manager_log(manager, log_level_debug, "thread %u: created server socket %u", listener.index,
                static_cast<uint32_t>(socket));
  else
    manager_log(manager, log_level_debug, "thread %u: created server ssl socket %p", listener.index,
                static_cast<const void*>(secure_socket));
  debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
  // The next pass listens, or closes it again if the port moved meanwhile.
  listener.socket = socket;
  listener.secure_socket = secure_socket;
  // These are the plan's values and not the wanted ones, so a change made during the opening shows
  // up. If 80 was opened and 81 is wanted by now, the next plan_next sees 80 against 81 and closes
  // the fresh socket.
  listener.port = plan.port;
  listener.secure = plan.secure;
  listener.secure_parameter = plan.secure_parameter;
}

// An accept failed: a transient failure pauses the listener; any other ends
// its socket (unless a recomputation has already taken it), and the next pass
// creates whatever is wanted.
void accept_failed(TcpServiceManager* manager, Listener& listener, const listener_plan& plan,
                   uint32_t* failures_in_a_row) {
  // Both error values are read first, since locking, logging or any other system call could
  // overwrite the one the accept left behind.
  const int os_error = platform_socket_last_os_error();
  const platform_socket_error error = platform_socket_last_error();
  // A socket closed from under the accept has to reach the teardown below. Taking it for a passing
  // failure would pause and then accept on a dead socket again.
  if (error != platform_socket_error::closed && error != platform_socket_error::not_a_socket &&
      network_accept_error_is_transient(os_error)) {
    {
      debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
      ++manager->stats.accept_failures;
    }
    // Only the first failure in a row is logged. The count returns to 0 with the next plain
    // connection accepted or the next socket created, so a long shortage does not fill the log.
    if ((*failures_in_a_row)++ == 0)
      manager_log(manager, log_level_trace, "thread %u: accept failed for now (%s): still listening",
                  listener.index, platform_socket_error_name(error));
    (void)listener.wake.wait_for_ms(tcp_service_manager_accept_pause_ms);
    return;
  }
  bool ours = false;
  {
    debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
    // For a plain socket, a mismatch means that recompute or destroy has closed it and cleared the
    // field. A secure socket is only shut down by them and its pointer stays, so it matches here
    // and this thread destroys it.
    if (plan.secure_socket != nullptr ? listener.secure_socket == plan.secure_socket
                                      : listener.socket == plan.socket) {
      listener.socket = platform_socket_none;
      listener.secure_socket = nullptr;
      // With port 0 the next pass creates the wanted port afresh, even when it is the same number
      // as before.
      listener.port = 0;
      ours = true;
      manager_log(manager, log_level_trace, "thread %u: tearing down port %u server socket %u, cause 0x%X",
                  listener.index, plan.port, static_cast<uint32_t>(plan.socket), static_cast<uint32_t>(os_error));
    } else {
      manager_log(manager, log_level_trace, "thread %u: port %u server socket torn down, cause 0x%X",
                  listener.index, plan.port, static_cast<uint32_t>(os_error));
    }
  }
  // Closing here as well would act on a socket number that is already closed and that the system
  // may have given to something else in the meantime.
  if (!ours) return;
  if (plan.socket != platform_socket_none) (void)platform_socket_close(plan.socket);
  if (plan.secure_socket != nullptr) ssl_socket_destroy(plan.secure_socket);
}

// A listener holding an accepted connection until it has the descriptor its
// reads wait on.
struct descriptor_hold {
  // Passed through a void pointer to pause_for_descriptor. It lives on the stack of
  // hold_for_descriptor and points at that call's plan, so it must not be used after that call.
  TcpServiceManager* manager;
  Listener* listener;
  const listener_plan* plan;
};

// Between tries: false once the manager stops or the port moves, when the
// held connection is closed and the listener goes on with its next pass.
bool pause_for_descriptor(void* raw, uint32_t pauses) {
  auto* hold = static_cast<descriptor_hold*>(raw);
  TcpServiceManager* manager = hold->manager;
  Listener& listener = *hold->listener;
  // Logged on the first pause only. While one connection is held this thread accepts no others,
  // but the remaining listeners carry on.
  if (pauses == 0)
    manager_log(manager, log_level_trace,
                "thread %u: connection waits for a descriptor: accepting nothing more for now",
                listener.index);
  (void)listener.wake.wait_for_ms(tcp_service_manager_accept_pause_ms);
  // The state is checked after the wait, so a stop or a port change that cut the wait short is
  // acted on at once.
  debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
  return !manager->stopping && listener.wanted.port == hold->plan->port &&
         listener.wanted.secure == hold->plan->secure;
}

// Taken with the last descriptor, a connection could not wait for its first
// read: it is held, never closed with its request, until one frees. False
// when the holding was given up (the socket is closed then).
bool hold_for_descriptor(TcpServiceManager* manager, Listener& listener, const listener_plan& plan,
                         platform_socket accepted) {
  descriptor_hold hold{manager, &listener, &plan};
  uint32_t pauses = 0;
  // Waiting happens before dispatch, without the mutex, so a handler is never offered a plain
  // connection that was given up here.
  const bool waitable =
      network_hold_until_waitable(accepted, &pause_for_descriptor, &hold, &pauses);
  if (pauses != 0)
    manager_log(manager, log_level_trace, "thread %u: connection %s after %u pauses",
                listener.index, waitable ? "has its descriptor" : "given up", pauses);
  if (!waitable) (void)platform_socket_close(accepted);
  return waitable;
}

// Addresses and ports of a connection, with 0 for whatever could not be read. A local port of 0
// matches no service, so such a connection is refused.
struct connection_ends {
  uint32_t peer_ipv4 = 0;
  uint32_t peer_port = 0;
  uint32_t local_ipv4 = 0;
  uint32_t local_port = 0;
};

connection_ends ends_of(platform_socket socket) {
  connection_ends ends;
  sockaddr_storage address{};
  if (platform_socket_peer_address(socket, &address)) {
    // An address that has no IPv4 form is stored as 0, but its port is still used, so the service
    // can be found if the interface resolves.
    if (!platform_socket_address_ipv4(address, &ends.peer_ipv4)) ends.peer_ipv4 = 0;
    ends.peer_port = platform_socket_address_port(address);
  }
  if (platform_socket_local_address(socket, &address)) {
    if (!platform_socket_address_ipv4(address, &ends.local_ipv4)) ends.local_ipv4 = 0;
    ends.local_port = platform_socket_address_port(address);
  }
  return ends;
}

// The first service that has the local port on the arriving interface, or
// kServices. Mutex held.
uint32_t service_of(const TcpServiceManager* manager, const connection_ends& ends, bool* resolved) {
  uint32_t interface = 0;
  *resolved = interface_of(manager, ends.local_ipv4, &interface);
  // Port 0 must be excluded explicitly: unconfigured services hold 0 as their port, and the first
  // of them would match.
  if (!*resolved || ends.local_port == 0) return kServices;
  // The lowest index wins. If services 2 and 5 both have 8080 on the interface, service 2 gets the
  // connection; should its handler be absent or decline, the connection is refused and service 5
  // is not asked.
  for (uint32_t service = 0; service < kServices; ++service)
    if (manager->services[service].port[interface] == ends.local_port) return service;
  return kServices;
}

// Offers a connection to the handler of its service (`offer` calls the right
// one and says whether it took it) and counts the outcome, which is also the
// first word of its log line. Mutex held.
template <typename Offer>
const char* dispatch(TcpServiceManager* manager, const connection_ends& ends, bool* taken, Offer offer) {
  bool resolved = false;
  const uint32_t service = service_of(manager, ends, &resolved);
  *taken = resolved && service < kServices && offer(manager->handlers[service]);
  // The counters change under one hold of the mutex, so accepted is the sum of handed over and
  // refused whenever the statistics are copied.
  ++manager->stats.connections_accepted;
  ++(*taken ? manager->stats.connections_handed_over : manager->stats.connections_refused);
  // "unresolvable" means that no interface was found; "invalid" means that the interface was found
  // but no service had the port, no handler was registered, or the handler declined.
  return *taken ? "new" : resolved ? "invalid" : "unresolvable";
}

void dispatch_plain(TcpServiceManager* manager, Listener& listener, platform_socket accepted) {
  // Read before the offer, because a handler that takes the socket owns it from then on and may
  // close it at any moment.
  const connection_ends ends = ends_of(accepted);
  bool taken = false;
  {
    debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
    const char* outcome = dispatch(manager, ends, &taken, [&](const HandlerRecord& handler) {
      // A nonzero result passes the socket to the handler. The call runs on this listener's thread
      // with the mutex held, so a slow handler delays all other dispatches and the setters.
      return handler.socket_handler != nullptr && handler.socket_handler(handler.socket_user, accepted) != 0;
    });
    manager_log(manager, log_level_debug, "thread %u: %s connection; %I:%u->%I:%u", listener.index, outcome,
                ends.peer_ipv4, ends.peer_port, ends.local_ipv4, ends.local_port);
  }
  // Nothing below may run for a taken socket; it now belongs to the handler.
  if (taken) return;
  (void)platform_socket_close(accepted);
  manager_log(manager, log_level_debug, "thread %u: destroyed socket %u", listener.index,
              static_cast<uint32_t>(accepted));
}

void dispatch_secure(TcpServiceManager* manager, Listener& listener, const listener_plan& plan,
                     ssl_socket* accepted) {
  const platform_socket socket = ssl_socket_get_socket(accepted);
  // Without an underlying socket all ends stay 0, so service_of finds no service and the
  // connection is destroyed below.
  const connection_ends ends = socket != platform_socket_none ? ends_of(socket) : connection_ends{};
  bool taken = false;
  {
    debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
    const char* outcome = dispatch(manager, ends, &taken, [&](const HandlerRecord& handler) {
      return handler.connection_handler != nullptr &&
             handler.connection_handler(handler.connection_user, accepted, plan.secure_parameter) != 0;
    });
    manager_log(manager, log_level_debug, "thread %u: %s connection; %I:%u", listener.index, outcome,
                ends.local_ipv4, ends.local_port);
  }
  if (!taken) ssl_socket_destroy(accepted);
}

void tcp_service_manager_thread_fn(void* argument) {
  // The pointer remains valid for the whole thread, as destroy joins every started thread before
  // it frees the array.
  auto* listener = static_cast<Listener*>(argument);
  TcpServiceManager* manager = listener->manager;
  const uint32_t index = listener->index;
  manager_log(manager, log_level_trace, "TCP manager thread %u: starting", index);
  uint32_t failures_in_a_row = 0;
  for (;;) {
    listener_plan plan;
    {
      // Held for the planning alone. An accept under the mutex would keep out the very setter or
      // destroy call that is meant to interrupt it.
      debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
      plan = plan_next(manager, *listener);
    }
    if (plan.step == listener_step::stop) break;
    // Old sockets are closed before the new one is created. When only the secure flag changed, the
    // new socket binds the same port, which the old one would still occupy.
    if (plan.old_socket != platform_socket_none) {
      (void)platform_socket_close(plan.old_socket);
      manager_log(manager, log_level_debug, "thread %u: destroyed socket %u", index,
                  static_cast<uint32_t>(plan.old_socket));
    }
    if (plan.old_secure_socket != nullptr) {
      ssl_socket_destroy(plan.old_secure_socket);
      manager_log(manager, log_level_debug, "thread %u: destroyed ssl socket %p", index,
                  static_cast<const void*>(plan.old_secure_socket));
    }
    switch (plan.step) {
      case listener_step::create:
        failures_in_a_row = 0;
        create_listener(manager, *listener, plan);
        break;
      case listener_step::dormant:
        manager_log(manager, log_level_debug, "thread %u: wait for semaphore", index);
        // Woken by recompute or destroy. The wake itself decides nothing; the next plan_next finds
        // out whether there is a port to open, a stop, or nothing to do.
        listener->wake.wait();
        manager_log(manager, log_level_debug, "thread %u: awoken from dormant", index);
        break;
      case listener_step::listen_plain: {
        manager_log(manager, log_level_debug, "thread %u: listen on %u", index, plan.port);
        const platform_socket accepted = platform_socket_accept(plan.socket, nullptr);
        if (accepted == platform_socket_none) {
          accept_failed(manager, *listener, plan, &failures_in_a_row);
        } else {
          failures_in_a_row = 0;
          // The accepted socket has one owner at each point: hold_for_descriptor closes it when it
          // returns false, otherwise dispatch_plain hands it over or closes it.
          if (hold_for_descriptor(manager, *listener, plan, accepted))
            dispatch_plain(manager, *listener, accepted);
        }
        break;
      }
      case listener_step::listen_secure: {
        manager_log(manager, log_level_debug, "thread %u: ssl listen on %u", index, plan.port);
        ssl_socket* accepted = ssl_socket_accept(plan.secure_socket, nullptr);
        if (accepted == nullptr)
          accept_failed(manager, *listener, plan, &failures_in_a_row);
        else
          dispatch_secure(manager, *listener, plan, accepted);
        break;
      }
      // The old sockets were closed above, so close_only has nothing left to do; on the next pass
      // both ports are 0 and the listener goes dormant. stop has already left the loop.
      case listener_step::close_only:
      case listener_step::stop:
        break;
    }
  }
}

// Covers the null manager too, so callers can log or lock right after it.
bool valid_service(const TcpServiceManager* manager, uint32_t service) {
  return manager != nullptr && service < kServices;
}

}  // namespace

TcpServiceManager* tcp_service_manager_create(uint32_t interface_count, const TcpServiceInterfaceOps* ops,
                                              void* user, int32_t log_category) {
  // The records and slots are arrays of kInterfaces entries, so a larger count is refused instead
  // of being cut.
  if (interface_count > kInterfaces) return nullptr;
  auto* manager = new (std::nothrow) TcpServiceManager;
  if (manager == nullptr) return nullptr;
  manager->interface_count = interface_count;
  manager->ops = ops;
  manager->user = user;
  manager->log_category = log_category;
  manager->listener_count = interface_count * kServices;
  debug_pthread_mutex_init(&manager->mutex, "&(tsm->mutex)", __FILE__, __LINE__);
  if (manager->listener_count != 0) {
    manager->listeners = new (std::nothrow) Listener[manager->listener_count];
    if (manager->listeners == nullptr) {
      tcp_service_manager_destroy(manager);
      return nullptr;
    }
  }
  for (uint32_t index = 0; index < manager->listener_count; ++index) {
    Listener& listener = manager->listeners[index];
    // Manager and index are filled in before the thread starts, because the thread reads both at
    // once.
    listener.manager = manager;
    listener.index = index;
    // Joinable, since destroy has to wait for each thread before it can free what the threads use.
    if (debug_pthread_create(&listener.thread, debug_pthread_thread_kind::joinable, tcp_service_manager_thread_fn,
                             &listener, __FILE__, __LINE__, "tcp_service_manager_thread_fn") != 0) {
      listener.thread = nullptr;
      // Listeners before this one already run; destroy stops and joins them, and skips those whose
      // thread is null.
      tcp_service_manager_destroy(manager);
      return nullptr;
    }
  }
  return manager;
}

// Stops in two phases: under the mutex it sets the flag and interrupts every listener, then it
// joins them without the mutex. It must not be called from a handler, which runs on a listener
// thread with the mutex held: that thread would wait for itself. No handler runs once this has
// returned.
void tcp_service_manager_destroy(TcpServiceManager* manager) {
  if (manager == nullptr) return;
  {
    debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
    manager->stopping = true;
    for (uint32_t index = 0; index < manager->listener_count; ++index) {
      Listener& listener = manager->listeners[index];
      if (listener.socket != platform_socket_none) (void)platform_socket_close(listener.socket);
      listener.socket = platform_socket_none;
      // Shut down but not freed, because the thread may still be inside an accept on it. The post
      // on the next line reaches a thread that is waiting instead of accepting.
      if (listener.secure_socket != nullptr) ssl_socket_shutdown(listener.secure_socket);
      (void)listener.wake.post();
    }
  }
  // The mutex is free again here, as each thread needs it once more to see `stopping` in
  // plan_next.
  for (uint32_t index = 0; index < manager->listener_count; ++index) {
    Listener& listener = manager->listeners[index];
    if (listener.thread != nullptr) platform_thread_join(listener.thread);
    // Null when the thread destroyed the socket itself after its failed accept; otherwise it left
    // the loop without touching it, and nobody else uses it after the join.
    if (listener.secure_socket != nullptr) ssl_socket_destroy(listener.secure_socket);
  }
  delete[] manager->listeners;
  debug_pthread_mutex_destroy(&manager->mutex, __FILE__, __LINE__);
  delete manager;
}

void tcp_service_manager_set_port(TcpServiceManager* manager, uint32_t service, uint32_t port, uint32_t interface,
                                  uint32_t secure, uint32_t secure_parameter) {
  if (!valid_service(manager, service) || interface >= kInterfaces) return;
  // A refused number leaves the earlier setting in force; it does not clear the port. Port 0 is
  // accepted and removes the service from the interface.
  if (port > kLargestPort) {
    manager_log(manager, log_level_debug, "service %u:%u: port %u refused", service, interface, port);
    return;
  }
  debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
  ServiceRecord& record = manager->services[service];
  // Setting the same values again returns before recompute, so it touches no listener and sends no
  // notification.
  if (record.port[interface] == port && record.secure[interface] == secure &&
      record.secure_parameter[interface] == secure_parameter)
    return;
  record.port[interface] = port;
  record.secure[interface] = secure;
  record.secure_parameter[interface] = secure_parameter;
  recompute(manager);
}

void tcp_service_manager_set_ssl_port(TcpServiceManager* manager, uint32_t service, uint32_t port,
                                      uint32_t interface, uint32_t secure_parameter) {
  // The parameter doubles as the secure flag, so a parameter of 0 gives a plain port;
  // tcp_service_manager_set_plain_port relies on this.
  tcp_service_manager_set_port(manager, service, port, interface, secure_parameter, secure_parameter);
}

void tcp_service_manager_set_plain_port(TcpServiceManager* manager, uint32_t service, uint32_t port,
                                        uint32_t interface) {
  tcp_service_manager_set_ssl_port(manager, service, port, interface, 0);
}

void tcp_service_manager_set_ports(TcpServiceManager* manager, uint32_t service, const uint32_t* ports,
                                   uint32_t count) {
  if (!valid_service(manager, service)) return;
  // All numbers are checked before the first is stored, so one bad port refuses the whole call and
  // the record is never half changed. Entries past kInterfaces are ignored.
  for (uint32_t interface = 0; ports != nullptr && interface < count && interface < kInterfaces; ++interface)
    if (ports[interface] > kLargestPort) {
      manager_log(manager, log_level_debug, "service %u:%u: port %u refused", service, interface, ports[interface]);
      return;
    }
  debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
  ServiceRecord& record = manager->services[service];
  bool changed = false;
  for (uint32_t interface = 0; interface < kInterfaces; ++interface) {
    // Interfaces past `count` get port 0, so a short list clears the rest, and null `ports` or a
    // count of 0 clears them all. The secure values are kept and apply to the new ports.
    const uint32_t port = ports != nullptr && interface < count ? ports[interface] : 0;
    changed |= record.port[interface] != port;
    record.port[interface] = port;
  }
  // One recomputation after all interfaces are written, so listeners never see a mixture of old
  // and new ports.
  if (changed) recompute(manager);
}

void tcp_service_manager_set_backlog(TcpServiceManager* manager, int backlog) {
  if (manager == nullptr) return;
  debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
  // Listeners are not woken: the value is read when a socket is next planned.
  manager->backlog = backlog;
}

uint32_t tcp_service_manager_get_port(TcpServiceManager* manager, uint32_t service, uint32_t interface,
                                      uint32_t* configured) {
  // Stays 0 for a null manager or an index out of range, so such a call looks the same as an
  // unconfigured port, also through `configured`.
  uint32_t port = 0;
  if (valid_service(manager, service) && interface < kInterfaces) {
    debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
    port = manager->services[service].port[interface];
  }
  if (configured != nullptr) *configured = port != 0 ? 1 : 0;
  return port;
}

int tcp_service_manager_register_socket_handler(TcpServiceManager* manager, uint32_t service,
                                                tcp_service_socket_handler handler, void* user) {
  if (!valid_service(manager, service)) return 0;
  debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
  HandlerRecord& record = manager->handlers[service];
  // The first handler stays; a second registration returns 0 and changes nothing. Registering null
  // returns 1 but leaves the place free for a later handler.
  if (record.socket_handler != nullptr) return 0;
  record.socket_handler = handler;
  record.socket_user = user;
  return 1;
}

int tcp_service_manager_register_ssl_handler(TcpServiceManager* manager, uint32_t service,
                                             tcp_service_connection_handler handler, void* user) {
  if (!valid_service(manager, service)) return 0;
  debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
  HandlerRecord& record = manager->handlers[service];
  // Independent of the socket handler, so one service can register one of each.
  if (record.connection_handler != nullptr) return 0;
  record.connection_handler = handler;
  record.connection_user = user;
  return 1;
}

tcp_service_manager_stats tcp_service_manager_get_stats(TcpServiceManager* manager) {
  if (manager == nullptr) return {};
  debug_pthread_scoped_lock lock(&manager->mutex, __FILE__, __LINE__);
  tcp_service_manager_stats stats = manager->stats;
  // Counted afresh from the listeners at each call, while the other figures are running totals. A
  // listener that is waiting to retry its port has no socket and is not counted.
  stats.listening = 0;
  for (uint32_t index = 0; index < manager->listener_count; ++index)
    stats.listening += manager->listeners[index].socket != platform_socket_none ||
                       manager->listeners[index].secure_socket != nullptr;
  return stats;
}
