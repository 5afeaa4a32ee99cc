// shared/tunnel/tunnel_socket.cpp: module state, tunnel creation, lookup and the
// timer-work queue.
#include "shared/tunnel/tunnel_socket.h"

#include <cstring>
#include <new>

#include "platform/random.h"
#include "shared/misc/message_queue.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/tunnel/tunnel_socket_internal.h"
#include "shared/timer/timer.h"

namespace {

// One timer-work item: which timer of which tunnel fired.
struct timer_work_item {
  // The id the slot held at expiry. The tunnel may be renamed or freed before the item is handled,
  // so the item carries no pointer.
  uint32_t tunnel_id;
  uint32_t timer_index;
};

// Second half of a timer's expiry, run from the timer-work queue. It looks the tunnel up again
// from the item, picks the work under the mutex and calls it after unlocking; a tunnel that is no
// longer in the list simply yields no work.
void timer_work_callup(void* /*user*/, void* message, uint32_t length) {
  timer_work_item item{};
  if (!message_queue_read_record(message, length, &item)) return;
  tunnel_socket_work work = nullptr;
  uint32_t tunnel_id = item.tunnel_id;
  TUNNEL_LOCK();
  // Found by the id it was armed with, even when the MCU has renamed it since.
  TunnelSocket* tunnel = tunnel_socket_find_locked(item.tunnel_id);
  if (tunnel != nullptr && item.timer_index < tunnel_socket_timers_per_tunnel) {
    TunnelTimer& timer = tunnel->timers[item.timer_index];
    // Cleared before the work runs, so a timer that is armed again and expires meanwhile can queue
    // a new item.
    timer.queued.store(0);
    // A destroyed timer's work is void: the tunnel is going away.
    if (timer.timer != nullptr) work = timer.work;
    // After a rename the item still names the old id; the work gets the current one.
    tunnel_id = tunnel->id;
  }
  TUNNEL_UNLOCK();
  // Runs without the mutex, so the tunnel may go away in between; this is why the work takes an id
  // and not a pointer.
  if (work != nullptr) work(tunnel_id);
}

// Runs on the timer thread with the timer service's lock held, so it must not
// take the module mutex (the module arms timers while holding it): it only
// queues the work, which then runs on the timer-work thread.
void timer_expired(void* context, Timer* /*timer*/) {
  auto* slot = static_cast<TunnelTimer*>(context);
  tunnel_socket_module& module = tunnel_socket_state();
  // The exchange tests and marks in one step: two expiries before the queue's thread gets to the
  // item leave a single item.
  if (slot->queued.exchange(1) != 0) return;  // the queued item runs the latest work
  // Atomic because tunnel_socket_rename may store a new id under the module mutex, which this
  // thread does not hold.
  const uint32_t tunnel_id = slot->tunnel_id.load();
  if (message_queue_post_record(module.timer_work_queue, timer_work_item{tunnel_id, slot->index}) == 0) {
    // The queue has room for every timer of every live tunnel, so this is a fault.
    slot->queued.store(0);
    // An atomic outside the statistics struct, since that struct is guarded by the mutex this
    // function must not take.
    module.timer_work_lost.fetch_add(1);
    tunnel_socket_log(log_level_error, "Tunnel socket %u: timer work lost", tunnel_id);
  }
}

}  // namespace

tunnel_socket_module& tunnel_socket_state() {
  // Never freed: threads of the module run until the process ends.
  static tunnel_socket_module* module = new tunnel_socket_module;
  return *module;
}

void tunnel_socket_lock(const char* file, unsigned line) {
  debug_pthread_mutex_lock(&tunnel_socket_state().mutex, file, line);
}
void tunnel_socket_unlock(const char* file, unsigned line) {
  debug_pthread_mutex_unlock(&tunnel_socket_state().mutex, file, line);
}

// Once it has succeeded, further calls return true and ignore their arguments.
bool tunnel_socket_init(UdpPortManager* port_manager, uint32_t raw_datagrams) {
  tunnel_socket_module& module = tunnel_socket_state();
  if (module.initialised) return true;
  module.log_category.store(log_output_register_category("NETWORK"), std::memory_order_relaxed);
  debug_pthread_mutex_init(&module.mutex, "&tunnel_socket_mutex", __FILE__, __LINE__);
  list_init(&module.tunnels, __FILE__, __LINE__);
  module.port_manager = port_manager;
  tunnel_socket_udp_register(port_manager);
  module.raw_datagrams = raw_datagrams;
  // The timer-work queue gets 16 * 4 + 1 = 65 slots and so holds 64 items, one per timer of 16
  // tunnels; the queued flag keeps a timer to one item at a time.
  message_queue_init();
  // A fixed queue holds one message less than its slots.
  module.timer_work_queue =
      message_queue_create_fixed(nullptr, timer_work_callup, tunnel_socket_max_tunnels * tunnel_socket_timers_per_tunnel + 1,
                                 sizeof(timer_work_item), __FILE__, __LINE__);
  module.deferred_send_queue = message_queue_create_variable(nullptr, tunnel_socket_deferred_send_callup,
                                                             tunnel_socket_deferred_queue_bytes, __FILE__, __LINE__);
  if (module.timer_work_queue == nullptr || module.deferred_send_queue == nullptr) return false;
  // Started only after both queues are known to exist.
  if (!tunnel_socket_start_workers()) return false;
  module.initialised = true;
  return true;
}

uint32_t tunnel_socket_random_id() {
  // Clearing the top bit keeps 31 bits: 0x80000005 becomes 5, while 0x80000000 becomes 0 and is
  // returned as 1. Zero must stay unused because a previous_id of 0 means the tunnel was never
  // renamed.
  const uint32_t id = platform_random_u32() & 0x7FFFFFFFu;
  return id == 0 ? 1 : id;
}

// Puts a record into its idle state under a fresh random id. It leaves owner, user, service name
// and list link alone. On entry each send slot's rest and each timer pointer must be null or
// valid, because the first is deleted and the second is kept.
void tunnel_socket_reset(TunnelSocket* tunnel) {
  tunnel->id = tunnel_socket_random_id();
  tunnel->previous_id = 0;
  tunnel->remote_address = tunnel->local_address = 0;
  tunnel->remote_port = 0;
  tunnel->destroy_requested = 0;
  tunnel->peer_version = 0;
  tunnel->outgoing = 0;
  tunnel->closing.store(0);
  tunnel->awaiting_listen.store(0);
  tunnel->close_reason = 0;
  tunnel->kind = tunnel_socket_kind_unknown;
  tunnel->initial_gets_sent = 0;
  for (uint32_t slot = 0; slot < tunnel_socket_max_connections; ++slot) {
    TunnelSendConnection& send = tunnel->send[slot];
    send.tunnel = tunnel;
    send.number = 0;
    send.socket.store(platform_socket_none);
    // Deleting null does nothing; the pointer is nulled next so that a later reset cannot free the
    // same buffer twice.
    delete[] send.rest;
    send.rest = nullptr;
    send.rest_length = send.rest_position = send.bytes_sent = 0;
    send.near_end = send.closing = send.shutdown_pending = 0;
    TunnelReceiveConnection& receive = tunnel->receive[slot];
    receive.tunnel = tunnel;
    receive.number = 0;
    receive.socket.store(platform_socket_none);
    receive.thread_running.store(0);
    receive.bytes_received = 0;
    receive.near_end = receive.closing = 0;
    tunnel_socket_reset_reassembly(&receive);
  }
  tunnel->wanted_send = tunnel->wanted_receive = 0;
  tunnel->open_send = tunnel->open_receive = 0;
  tunnel->closing_send = tunnel->closing_receive = 0;
  tunnel->next_send_number = tunnel->next_receive_number = 0;
  tunnel->next_send_slot = 0;
  tunnel->udp_state = tunnel_socket_udp_undecided;
  tunnel->remote_udp_port = tunnel->local_udp_port = tunnel_socket_default_udp_port;
  tunnel->probes_sent = 0;
  tunnel->connection_state = tunnel_socket_state_idle;
  tunnel->mode = tunnel_socket_mode_none;
  for (uint32_t index = 0; index < tunnel_socket_timers_per_tunnel; ++index) {
    TunnelTimer& timer = tunnel->timers[index];
    // An existing timer is reused. If creation yields null, tunnel_socket_set_timer ignores that
    // slot.
    if (timer.timer == nullptr) timer.timer = timer_create_simple();
    timer.tunnel = tunnel;
    timer.index = index;
    timer.work = nullptr;
    timer.queued.store(0);
    timer.tunnel_id.store(0);
  }
  tunnel->receive_estimate = tunnel->transmit_estimate = 0;
  tunnel->receive_estimate_known = tunnel->transmit_estimate_known = 0;
  tunnel->bandwidth_thread_running = 0;
  tunnel->small_send_buffers = 0;
  tunnel->bandwidth_bytes_sent = 0;
  tunnel->calculation_timer_expired = 0;
  tunnel->test_bytes_received = tunnel->announced_bytes = tunnel->announced_bit_rate = 0;
  tunnel->test_duration_ms = tunnel_socket_test_duration_ms;
  tunnel_socket_reset_destinations(tunnel);
}

// The limit check, allocation, reset and append share one hold of the mutex, so two concurrent
// calls cannot both take the last place.
TunnelSocket* tunnel_socket_create(const TunnelOwnerOps* owner, void* user, const char* service_name) {
  tunnel_socket_module& module = tunnel_socket_state();
  TUNNEL_LOCK();
  if (static_cast<uint32_t>(module.tunnels.count) >= tunnel_socket_max_tunnels) {
    TUNNEL_UNLOCK();
    tunnel_socket_log(log_level_error, "Cannot create tunnel: %u tunnels already exist", tunnel_socket_max_tunnels);
    return nullptr;
  }
  auto* tunnel = new (std::nothrow) TunnelSocket;
  if (tunnel == nullptr) {
    TUNNEL_UNLOCK();
    return nullptr;
  }
  module.statistics.tunnels_created++;
  tunnel_socket_reset(tunnel);
  if (service_name != nullptr) {
    std::strncpy(tunnel->service_name, service_name, sizeof(tunnel->service_name) - 1);
  }
  tunnel->owner = owner;
  tunnel->user = user;
  tunnel->outgoing = 1;
  // Appended only when completely filled in, so whoever walks the list under the mutex never meets
  // a half-built tunnel.
  list_append(&module.tunnels, &tunnel->link, tunnel);
  // Copied under the mutex because the log call comes after the unlock.
  const uint32_t id = tunnel->id;
  TUNNEL_UNLOCK();
  tunnel_socket_log(log_level_info, "Creating new outgoing tunneled connection %u", id);
  return tunnel;
}

// The caller must hold the module mutex. If tunnel A was renamed from 100 to 200, a search for 100
// finds A in the second pass, unless another tunnel now has 100 as its own id and matches in the
// first.
TunnelSocket* tunnel_socket_find_locked(uint32_t tunnel_id) {
  tunnel_socket_module& module = tunnel_socket_state();
  for (auto* tunnel = static_cast<TunnelSocket*>(list_first(&module.tunnels)); tunnel != nullptr;
       tunnel = static_cast<TunnelSocket*>(list_next(&module.tunnels, &tunnel->link))) {
    if (tunnel->id == tunnel_id) return tunnel;
  }
  // Work queued before the MCU renamed a tunnel still names its first id; a
  // tunnel that holds the id now comes first.
  for (auto* tunnel = static_cast<TunnelSocket*>(list_first(&module.tunnels)); tunnel != nullptr;
       tunnel = static_cast<TunnelSocket*>(list_next(&module.tunnels, &tunnel->link))) {
    // Without the zero check, a search for id 0 would match every tunnel that was never renamed.
    if (tunnel->previous_id != 0 && tunnel->previous_id == tunnel_id) return tunnel;
  }
  return nullptr;
}

// Only one earlier id is remembered: after 100 to 200 to 300, tunnel_socket_find_locked still
// finds 200 but no longer 100. The early return keeps a repeated rename from overwriting that
// earlier id with the current one.
void tunnel_socket_rename(TunnelSocket* tunnel, uint32_t id) {
  if (id == tunnel->id) return;
  tunnel->previous_id = tunnel->id;
  tunnel->id = id;
  // Armed timers post the id they hold at expiry: from now on the new one.
  for (TunnelTimer& timer : tunnel->timers) timer.tunnel_id.store(id);
}

// Matches current ids only, unlike tunnel_socket_find_locked. The mutex is released before the
// return, so the result does not by itself keep the tunnel alive.
TunnelSocket* tunnel_socket_find(uint32_t tunnel_id, const char* service_name, int include_closing) {
  tunnel_socket_module& module = tunnel_socket_state();
  TunnelSocket* found = nullptr;
  TUNNEL_LOCK();
  for (auto* tunnel = static_cast<TunnelSocket*>(list_first(&module.tunnels)); tunnel != nullptr;
       tunnel = static_cast<TunnelSocket*>(list_next(&module.tunnels, &tunnel->link))) {
    if (tunnel->id != tunnel_id) continue;
    if (service_name != nullptr && std::strcmp(service_name, tunnel->service_name) != 0) continue;
    if (include_closing == 0 && tunnel->closing.load() != 0) continue;
    found = tunnel;
    break;
  }
  TUNNEL_UNLOCK();
  return found;
}

uint32_t tunnel_socket_count() {
  TUNNEL_LOCK();
  const uint32_t count = static_cast<uint32_t>(tunnel_socket_state().tunnels.count);
  TUNNEL_UNLOCK();
  return count;
}

// The result is the socket of send slot 0, not a port number.
int tunnel_socket_local_port(TunnelSocket* tunnel) {
  if (tunnel == nullptr) return -1;
  TUNNEL_LOCK();
  const int socket = tunnel->send[0].socket.load();
  TUNNEL_UNLOCK();
  return socket;
}

// A null tunnel counts as UDP, while a tunnel whose mode is still undecided gives 0.
int tunnel_socket_is_udp_mode(TunnelSocket* tunnel) {
  if (tunnel == nullptr) return 1;
  TUNNEL_LOCK();
  const int udp = tunnel->mode == tunnel_socket_mode_udp ? 1 : 0;
  TUNNEL_UNLOCK();
  return udp;
}

// Both fields change under one hold of the mutex, so a reader holding it never pairs the new owner
// with the old user.
void tunnel_socket_set_owner(TunnelSocket* tunnel, const TunnelOwnerOps* owner, void* user) {
  TUNNEL_LOCK();
  tunnel->owner = owner;
  tunnel->user = user;
  TUNNEL_UNLOCK();
}

// Read under the mutex because a rename can change it; the tunnel must not be null.
uint32_t tunnel_socket_id(TunnelSocket* tunnel) {
  TUNNEL_LOCK();
  const uint32_t id = tunnel->id;
  TUNNEL_UNLOCK();
  return id;
}

tunnel_socket_statistics tunnel_socket_get_statistics() {
  TUNNEL_LOCK();
  tunnel_socket_statistics statistics = tunnel_socket_state().statistics;
  TUNNEL_UNLOCK();
  // This counter is kept apart as an atomic, so it is filled into the copy here.
  statistics.timer_work_lost = tunnel_socket_state().timer_work_lost.load();
  return statistics;
}

// First half of the timer path: it arms the slot, timer_expired queues the item and
// timer_work_callup runs the work. An index above 3 is ignored. Arming again while an item is
// still queued makes that item run the new work.
void tunnel_socket_set_timer(TunnelSocket* tunnel, uint32_t timer_index, uint64_t expiry_ms,
                             tunnel_socket_work work) {
  if (timer_index >= tunnel_socket_timers_per_tunnel) return;
  TUNNEL_LOCK();
  TunnelTimer& slot = tunnel->timers[timer_index];
  if (slot.timer != nullptr) {
    slot.work = work;
    // Work and id are stored before arming, since a short expiry may fire on the timer thread at
    // once.
    slot.tunnel_id.store(tunnel->id);
    // The context points into the tunnel record, so the record must outlive the armed timer.
    timer_set(slot.timer, expiry_ms, timer_expired, &slot, __FILE__, __LINE__);
  }
  TUNNEL_UNLOCK();
}
