// UDP service slots, each with a thread that opens, reads and reopens its socket.
#include "shared/net/udp_port_manager.h"

#include <new>
#include <sys/socket.h>

#include "platform/clock.h"
#include "platform/semaphore.h"
#include "platform/socket.h"
#include "shared/misc/log_output.h"
#include "shared/net/network_support.h"
#include "shared/misc/pthread_support_debug.h"

namespace {

// Runs one thread per UDP service slot, which opens the slot's port, reads datagrams and passes
// them to the registered callback. Configuring calls open no socket themselves: they store a
// pending port under the mutex, then close the old socket or wake the dormant thread, and the slot
// thread does the rest. That thread goes from dormant to configuring to running, and leaves
// running once its socket has been taken away. A slot claimed with a port callback has its port
// announced instead. Both kinds of callback run without the manager's mutex. Destruction closes
// the sockets, wakes the threads and joins them.
enum slot_state : uint32_t {
  slot_dormant = 0,
  slot_running = 1,
  slot_configuring = 2,
};

// One service as its users see it. All fields are read and written under the manager's mutex; the
// callbacks are copied out before they are called.
struct ServiceSlot {
  udp_port_manager_packet_callback packet_callback = nullptr;
  udp_port_manager_port_callback port_callback = nullptr;
  void* user = nullptr;  // for whichever callback is registered
  uint16_t port = 0;     // bound, or announced to the port callback; 0 for none
  // One flag per user that last asked for a nonzero port; a release closes the port only when no
  // other user's flag is set.
  uint8_t user_wants[udp_port_manager_user_limit] = {};
  // Stored only by the slot's own thread, but other threads may close it and reset it to none.
  platform_socket socket = platform_socket_none;
};

struct SlotThread {
  UdpPortManager* manager = nullptr;
  platform_semaphore wake{0};  // posted to leave the dormant or the retry wait
  platform_thread* thread = nullptr;
  uint32_t index = 0;
  // Guarded by the manager's mutex. Other threads change it only from dormant to configuring; the
  // slot thread makes the remaining changes itself.
  uint32_t state = slot_dormant;
  uint8_t buffer[udp_port_manager_datagram_bytes];  // the thread's own
};

}  // namespace

struct UdpPortManager {
  platform_mutex mutex;  // "&(upm->mutex)": slots, pending ports, states, stats, stopping
  uint32_t user_count = 0;
  int32_t log_category = -1;
  ServiceSlot slots[udp_port_manager_service_count];
  uint16_t pending_ports[udp_port_manager_service_count] = {};  // the port a thread opens next; 0 none
  SlotThread threads[udp_port_manager_service_count];
  udp_port_manager_stats stats[udp_port_manager_service_count] = {};
  bool stopping = false;
};

namespace {

// The format's type is kept out of template deduction, so the argument types come from the
// arguments alone and the format is checked against them.
template <typename... Args>
void manager_log(const UdpPortManager* manager, int32_t level, print_format<std::type_identity_t<Args>...> format,
                 const Args&... arguments) {
  log_output_print_typed<Args...>(manager->log_category, level, format, arguments...);
}

// Holds the manager's mutex for a scope, so that each early return, break or continue releases it.
// Copying is deleted because a copy would unlock a second time.
class manager_lock {
 public:
  explicit manager_lock(UdpPortManager* manager) : mutex_(&manager->mutex) {
    debug_pthread_mutex_lock(mutex_, __FILE__, __LINE__);
  }
  ~manager_lock() { debug_pthread_mutex_unlock(mutex_, __FILE__, __LINE__); }
  manager_lock(const manager_lock&) = delete;
  manager_lock& operator=(const manager_lock&) = delete;

 private:
  platform_mutex* mutex_;
};

// Also catches a null manager, so the public calls that start with this test fail quietly on one.
bool valid_service(const UdpPortManager* manager, uint32_t service) {
  return manager != nullptr && service < udp_port_manager_service_count;
}

// The port the slot is headed for: the one it is moving to, else the one it has.
uint16_t target_port(const UdpPortManager* manager, uint32_t service) {
  // A pending port outranks the current one. With 5060 bound and nothing pending the answer is
  // 5060; while 5070 is pending it is 5070, even before the socket changes. The caller holds the
  // mutex.
  return manager->pending_ports[service] != 0 ? manager->pending_ports[service] : manager->slots[service].port;
}

bool another_user_wants(const UdpPortManager* manager, uint32_t service, uint32_t user) {
  // Runs to user_count, which creation clamps to the size of user_wants. The caller holds the
  // mutex.
  for (uint32_t other = 0; other < manager->user_count; ++other)
    if (other != user && manager->slots[service].user_wants[other]) return true;
  return false;
}

platform_socket slot_socket(UdpPortManager* manager, uint32_t service) {
  manager_lock lock(manager);
  return manager->slots[service].socket;
}

// Step of the slot thread: open the pending port, or wait and try again.
void open_pending_port(SlotThread* thread) {
  // Each call makes one attempt. On failure the state stays configuring, so the thread's loop
  // comes back here and reads the pending port afresh.
  UdpPortManager* manager = thread->manager;
  const uint32_t index = thread->index;
  uint16_t port;
  {
    manager_lock lock(manager);
    port = manager->pending_ports[index];
    // Every user withdrew while the port was busy: nothing left to open.
    if (port == 0) {
      thread->state = slot_dormant;
      return;
    }
  }
  // Opened without the mutex, so the other slots and the configuring calls are not held up. The
  // result therefore has to be checked against the pending port before it is stored.
  platform_socket socket = network_udp_socket(port);
  if (socket == platform_socket_none) {
    // The deadline is fixed before the line is logged, so that whoever reads
    // the line and then moves the clock moves it past this wait.
    const uint64_t deadline_ms = platform_clock_ms() + udp_port_manager_retry_ms;
    manager_log(manager, log_level_trace, "UDP thread %u: deferring socket for port %u", index, unsigned{port});
    // Only the deadline, a stop or a new port end the wait early: a wake
    // left over from an earlier state must not cut the retry interval short.
    while (thread->wake.wait_until_ms(deadline_ms)) {
      manager_lock lock(manager);
      if (manager->stopping || manager->pending_ports[index] != port) break;
    }
    return;
  }
  bool taken = false;
  {
    manager_lock lock(manager);
    // The port may have changed while this one was being opened; then the
    // next turn opens the new one.
    if (!manager->stopping && manager->pending_ports[index] == port) {
      manager->slots[index].socket = socket;
      manager->slots[index].port = port;
      // Socket, port, pending port and state change under one lock, so no other thread sees the
      // port as both bound and pending.
      manager->pending_ports[index] = 0;
      thread->state = slot_running;
      taken = true;
      manager_log(manager, log_level_debug, "UDP thread %u: created socket %u for port %u", index,
                  static_cast<unsigned>(socket), unsigned{port});
    }
  }
  // Not stored in the slot, so nobody else knows this socket and it must be closed here.
  if (!taken) (void)platform_socket_close(socket);
}

struct socket_identity {
  uint32_t local_ipv4;
  uint16_t local_port;
};

// Step of the slot thread: read one datagram and deliver it.
void read_one_datagram(SlotThread* thread, platform_socket socket, const socket_identity& identity) {
  UdpPortManager* manager = thread->manager;
  const uint32_t index = thread->index;
  manager_log(manager, log_level_debug, "UDP thread %u: listening on port %u socket %u", index,
              unsigned{identity.local_port}, static_cast<unsigned>(socket));
  sockaddr_storage source{};
  // Blocks without the mutex. Closing the socket from another thread is what ends the read when
  // the port changes or the manager stops.
  const long length = platform_socket_recv_from(socket, thread->buffer, sizeof thread->buffer, &source);
  if (length > 0) {
    udp_port_manager_packet_callback callback;
    void* user;
    {
      manager_lock lock(manager);
      // Copied under the mutex and called after its release, so the callback may call the manager,
      // for instance to send a reply. The buffer it gets is overwritten by the next read, so a
      // callback that needs the data later must copy it.
      callback = manager->slots[index].packet_callback;
      user = manager->slots[index].user;
      ++manager->stats[index].datagrams_delivered;
    }
    uint32_t source_ipv4 = 0;
    // A source that is not IPv4 is reported to the callback as address 0.
    if (!platform_socket_address_ipv4(source, &source_ipv4)) source_ipv4 = 0;
    if (callback != nullptr)
      callback(user, thread->buffer, static_cast<uint32_t>(length), source_ipv4,
               platform_socket_address_port(source), identity.local_ipv4, identity.local_port);
    return;
  }
  // An empty read does not give up the socket. If another thread has closed it meanwhile, the end
  // of the loop's turn notices that.
  if (length == 0) {
    manager_log(manager, log_level_trace, "UDP thread %u: shutdown", index);
    manager_lock lock(manager);
    ++manager->stats[index].empty_datagrams;
    return;
  }
  if (platform_socket_last_error() == platform_socket_error::message_too_long) {
    // The socket layer has taken the whole datagram off the socket: a peer's
    // oversized datagram costs that datagram only, never the socket.
    manager_log(manager, log_level_debug, "UDP thread %u: dropped a datagram over %u bytes", index,
                unsigned{udp_port_manager_datagram_bytes});
    manager_lock lock(manager);
    ++manager->stats[index].datagrams_too_long;
    return;
  }
  manager_log(manager, log_level_trace, "UDP thread %u: shutdown", index);
  bool ours = false;
  {
    manager_lock lock(manager);
    // A reconfiguration has already taken (and closed) the socket; otherwise
    // the read failed on its own and the socket is given up here.
    if (manager->slots[index].socket == socket) {
      manager->slots[index].socket = platform_socket_none;
      // With the port back to 0, a later request for the same port differs from the target again
      // and opens a new socket.
      manager->slots[index].port = 0;
      ours = true;
    }
  }
  if (ours) {
    (void)platform_socket_close(socket);
    manager_log(manager, log_level_debug, "UDP thread %u: destroyed socket %u", index, static_cast<unsigned>(socket));
  }
}

socket_identity identify(platform_socket socket) {
  sockaddr_storage name{};
  // The port is 0 when the socket's name cannot be read. The address is the host's local address
  // from the network layer, not the one the socket is bound to.
  uint16_t port = platform_socket_local_address(socket, &name) ? platform_socket_address_port(name) : 0;
  return {network_local_address(), port};
}

void udp_port_manager_thread_fn(void* argument) {
  auto* thread = static_cast<SlotThread*>(argument);
  UdpPortManager* manager = thread->manager;
  const uint32_t index = thread->index;
  manager_log(manager, log_level_trace, "UDP thread %u: starting", index);
  platform_socket identified = platform_socket_none;
  socket_identity identity{};
  for (;;) {
    uint32_t state;
    platform_socket socket;
    {
      manager_lock lock(manager);
      // Checked at the start of each turn; the thread leaves without touching its slot, whose
      // socket the destroy call has closed.
      if (manager->stopping) break;
      state = thread->state;
      socket = manager->slots[index].socket;
    }
    switch (state) {
      case slot_dormant:
        manager_log(manager, log_level_debug, "UDP thread %u: waiting on semaphore", index);
        // A post made before this wait begins is kept by the semaphore, so a port set just after
        // the state was read is not missed. A stray wake does no harm: the loop reads the state
        // again and comes back here.
        thread->wake.wait();
        manager_log(manager, log_level_trace, "UDP thread %u: awoken from dormant", index);
        continue;
      case slot_configuring:
        open_pending_port(thread);
        continue;
      case slot_running:
        if (socket != platform_socket_none) {
          if (socket != identified) {
            identity = identify(socket);
            identified = socket;
          }
          read_one_datagram(thread, socket, identity);
        }
        break;
      default:
        manager_log(manager, log_level_warning, "UDP thread %u: invalid state %u", index, state);
        break;
    }
    manager_lock lock(manager);
    // Read again under the mutex, since the socket may have been closed during the read. When it
    // is gone, a pending port leads to configuring and none leads to dormant; when it is still
    // there, the slot keeps running.
    if (manager->slots[index].socket == platform_socket_none)
      thread->state = manager->pending_ports[index] != 0 ? slot_configuring : slot_dormant;
  }
}

}  // namespace

UdpPortManager* udp_port_manager_create(uint32_t user_count, int32_t log_category) {
  auto* manager = new (std::nothrow) UdpPortManager;
  if (manager == nullptr) return nullptr;
  // The clamp keeps the loops over user_wants inside the array.
  manager->user_count = user_count < udp_port_manager_user_limit ? user_count : udp_port_manager_user_limit;
  manager->log_category = log_category;
  debug_pthread_mutex_init(&manager->mutex, "&(upm->mutex)", __FILE__, __LINE__);
  // Each thread gets its manager and index before it starts, because it reads both without the
  // mutex.
  for (uint32_t index = 0; index < udp_port_manager_service_count; ++index) {
    SlotThread& thread = manager->threads[index];
    thread.manager = manager;
    thread.index = index;
    if (debug_pthread_create(&thread.thread, debug_pthread_thread_kind::joinable, udp_port_manager_thread_fn,
                             &thread, __FILE__, __LINE__, "udp_port_manager_thread_fn") != 0) {
      // Null marks this thread as not started, as the later ones still are, so the destroy call
      // joins only those that run.
      thread.thread = nullptr;
      udp_port_manager_destroy(manager);
      return nullptr;
    }
  }
  return manager;
}

void udp_port_manager_destroy(UdpPortManager* manager) {
  if (manager == nullptr) return;
  {
    manager_lock lock(manager);
    // Set in the same locked section that closes the sockets, so a slot thread cannot store a new
    // one in between.
    manager->stopping = true;
    for (uint32_t index = 0; index < udp_port_manager_service_count; ++index) {
      ServiceSlot& slot = manager->slots[index];
      // Closing ends a blocked read; the post below ends a dormant or retry wait. Both are done
      // for each slot because its thread may be in either place.
      if (slot.socket != platform_socket_none) (void)platform_socket_close(slot.socket);
      slot.socket = platform_socket_none;
      manager->threads[index].wake.post();
    }
  }
  // Joined after the mutex is released, since the threads need it to see the stop. A packet
  // callback must not destroy the manager, as its own thread would be joined here.
  for (SlotThread& thread : manager->threads)
    if (thread.thread != nullptr) platform_thread_join(thread.thread);
  debug_pthread_mutex_destroy(&manager->mutex, __FILE__, __LINE__);
  delete manager;
}

// Makes the slot move on to its pending port, or to none. Callers in this file set or clear the
// pending port first and hold the mutex already, so it must allow a second lock by the same
// thread.
void udp_port_manager_close_socket(UdpPortManager* manager, uint32_t service) {
  if (!valid_service(manager, service)) return;
  manager_lock lock(manager);
  SlotThread& thread = manager->threads[service];
  ServiceSlot& slot = manager->slots[service];
  const bool pending = manager->pending_ports[service] != 0;
  switch (thread.state) {
    case slot_dormant:
      if (pending) {
        thread.wake.post();
        // Set under the mutex although the post comes first: the woken thread cannot read the
        // state before this call lets go.
        thread.state = slot_configuring;
      }
      return;
    case slot_running:
      if (slot.socket != platform_socket_none) {
        manager_log(manager, log_level_debug, "UDP thread %u: closing socket %u", service,
                    static_cast<unsigned>(slot.socket));
        // The socket layer wakes the reader blocked on it, which then moves on.
        (void)platform_socket_close(slot.socket);
      }
      // The state stays running on purpose. The slot thread sees the missing socket at the end of
      // its turn and chooses the next state from the pending port.
      slot.socket = platform_socket_none;
      slot.port = 0;
      return;
    case slot_configuring:
      return;
    default:
      manager_log(manager, log_level_warning, "UDP thread %u: invalid state %u", service, thread.state);
  }
}

bool udp_port_manager_configure_port(UdpPortManager* manager, uint32_t service, uint16_t port, uint32_t user) {
  if (!valid_service(manager, service) || user >= udp_port_manager_user_limit) return false;
  manager_log(manager, log_level_debug, "udp_port_manager_configure_port(%d %d %d)", service, unsigned{port}, user);
  udp_port_manager_port_callback announce = nullptr;
  void* announce_user = nullptr;
  {
    manager_lock lock(manager);
    ServiceSlot& slot = manager->slots[service];
    // Recorded even when the port does not change. Users 0 and 1 both ask for 5060: the second
    // call changes only the flag. User 0 then passes 0 and the port stays open for user 1; when
    // user 1 passes 0 too, it is closed. A different nonzero port from one user moves the slot for
    // both.
    slot.user_wants[user] = port != 0 ? 1 : 0;
    // Compared with where the slot is headed, not only with the port it has,
    // so that releasing a port that is still being retried stops the retries.
    if (port != target_port(manager, service)) {
      if (port == 0 && another_user_wants(manager, service, user)) {
        // The port stays open for the other user.
      } else if (slot.port_callback != nullptr) {
        // The slot keeps the announced number so that later requests compare against it and the
        // port can be read back; no socket is opened here.
        slot.port = port;
        announce = slot.port_callback;
        announce_user = slot.user;
      } else {
        manager->pending_ports[service] = port;
        // Without a client the port just stays pending, and registering a packet callback starts
        // it.
        if (slot.packet_callback != nullptr) udp_port_manager_close_socket(manager, service);
      }
    }
  }
  // Called after the mutex is released, so the owner may call the manager from it. The last
  // argument is 1 for a port to open and 0 for a release.
  if (announce != nullptr) announce(announce_user, port, port != 0 ? 1 : 0);
  return true;
}

namespace {

// Registers one of the two callbacks; false when the slot has a client.
bool claim_slot(UdpPortManager* manager, uint32_t service, udp_port_manager_packet_callback packet_callback,
                udp_port_manager_port_callback port_callback, void* user) {
  ServiceSlot& slot = manager->slots[service];
  // A slot has one client, of either kind, and nothing here unregisters it. The caller holds the
  // mutex, which makes the test and the claim one step.
  if (slot.packet_callback != nullptr || slot.port_callback != nullptr) {
    manager_log(manager, log_level_warning, "UDP service %u: client already registered", service);
    return false;
  }
  slot.packet_callback = packet_callback;
  slot.port_callback = port_callback;
  slot.user = user;
  return true;
}

}  // namespace

bool udp_port_manager_register_client(UdpPortManager* manager, uint32_t service,
                                      udp_port_manager_packet_callback callback, void* user) {
  if (!valid_service(manager, service)) return false;
  manager_lock lock(manager);
  if (!claim_slot(manager, service, callback, nullptr, user)) return false;
  // Starts a port configured before its client arrived: if 5060 was already requested, the dormant
  // thread is woken now to open it.
  if (manager->pending_ports[service] != 0) udp_port_manager_close_socket(manager, service);
  return true;
}

bool udp_port_manager_register_port_callback(UdpPortManager* manager, uint32_t service,
                                             udp_port_manager_port_callback callback, void* user) {
  if (!valid_service(manager, service)) return false;
  uint16_t port;
  {
    manager_lock lock(manager);
    if (!claim_slot(manager, service, nullptr, callback, user)) return false;
    ServiceSlot& slot = manager->slots[service];
    if (manager->pending_ports[service] != 0) {
      // A port requested before registration becomes the announced one, and the callback gets it
      // below, once the mutex is released.
      slot.port = manager->pending_ports[service];
      manager->pending_ports[service] = 0;  // the owner opens it, not the slot thread
    }
    port = slot.port;
  }
  if (port != 0 && callback != nullptr) callback(user, port, 1);
  return true;
}

bool udp_port_manager_send(UdpPortManager* manager, uint32_t service, const void* data, size_t length,
                           uint32_t ipv4, uint16_t port) {
  if (!valid_service(manager, service)) return false;
  // The mutex is held only to read the socket, so a slow send does not stop the slot threads. A
  // slot has no socket while its port is being opened or retried, and the send then fails at once.
  platform_socket socket = slot_socket(manager, service);
  if (socket == platform_socket_none) {
    manager_log(manager, log_level_warning, "UDP service %u unable to send", service);
    return false;
  }
  if (network_send_to(socket, data, length, ipv4, port) >= 0) return true;
  manager_log(manager, log_level_debug, "UDP service %u: send to %I:%u failed (%s)", service, ipv4, unsigned{port},
              platform_socket_error_name(platform_socket_last_error()));
  return false;
}

bool udp_port_manager_set_receive_buffer(UdpPortManager* manager, uint32_t service, uint32_t size) {
  if (!valid_service(manager, service)) return false;
  // The size goes to the socket open now and is not remembered: after a port change the caller has
  // to set it again.
  platform_socket socket = slot_socket(manager, service);
  if (socket == platform_socket_none) {
    manager_log(manager, log_level_warning, "UDP service %u cannot be set", service);
    return false;
  }
  // The option takes an int, so a size above its range is rejected before the cast.
  if (size > INT32_MAX) return false;
  const int wanted = static_cast<int>(size);
  if (!platform_socket_set_option(socket, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted)) return false;
  // Reads back what the system granted. A request for 65536 that reads back as 131072 passes, one
  // that reads back as 40000 fails, and when the value cannot be read the request counts as
  // successful.
  int granted = 0;
  socklen_t length = sizeof granted;
  if (!platform_socket_get_option(socket, SOL_SOCKET, SO_RCVBUF, &granted, &length)) return true;
  // Linux doubles the size for its own bookkeeping; less than asked is a failure.
  return granted >= wanted;
}

bool udp_port_manager_is_busy(UdpPortManager* manager, uint32_t service) {
  if (!valid_service(manager, service)) return false;
  manager_lock lock(manager);
  // True through the retry waits too, as long as the port cannot be opened. A slot whose socket
  // was just closed for a new port still counts as running until its thread ends the turn.
  return manager->threads[service].state == slot_configuring;
}

bool udp_port_manager_get_port(UdpPortManager* manager, uint32_t service, uint32_t destination,
                               uint32_t* interface, uint32_t* local_ipv4, uint16_t* port) {
  if (!valid_service(manager, service)) return false;
  // The interface that would carry traffic to the destination also serves as the user number, so
  // the result says whether that interface's user wants the port.
  const uint32_t chosen = network_transmission_interface(destination);
  const uint32_t local = network_interface_address(chosen);
  manager_lock lock(manager);
  const ServiceSlot& slot = manager->slots[service];
  // The outputs are filled in even when the result is false, each only if its pointer is given.
  // The port is 0 while a new one is still being opened.
  if (interface != nullptr) *interface = chosen;
  if (local_ipv4 != nullptr) *local_ipv4 = local;
  if (port != nullptr) *port = slot.port;
  return chosen < udp_port_manager_user_limit && slot.user_wants[chosen] != 0;
}

bool udp_port_manager_get_stats(UdpPortManager* manager, uint32_t service, udp_port_manager_stats* stats) {
  if (!valid_service(manager, service) || stats == nullptr) return false;
  // The copy is made under the mutex, so the counters in it belong to the same moment.
  manager_lock lock(manager);
  *stats = manager->stats[service];
  return true;
}
