// shared/tunnel/tunnel_socket_close.cpp: close reasons, the owner's teardown,
// the destroy that frees a tunnel once nothing holds it, and the connect check.
#include "platform/clock.h"
#include "shared/tunnel/tunnel_socket_internal.h"
#include "shared/timer/timer.h"

void tunnel_socket_report_close(TunnelSocket* tunnel, uint32_t reason) {
  TUNNEL_LOCK();
  if (tunnel->close_reason == 0 && tunnel->destroy_requested == 0) {
    tunnel->close_reason = reason;
    tunnel_socket_send_close(tunnel, reason);
    if (tunnel->owner != nullptr && tunnel->owner->closed != nullptr) {
      tunnel->owner->closed(tunnel->user, reason);
    } else {
      tunnel_socket_destroy_locked(tunnel, __FILE__, __LINE__);
    }
  }
  TUNNEL_UNLOCK();
}

void tunnel_socket_teardown(TunnelSocket* tunnel, uint32_t reason, const char* file, unsigned line) {
  if (tunnel == nullptr) return;
  TUNNEL_LOCK();
  if (tunnel->close_reason == 0) {
    tunnel_socket_log(log_level_trace, "Tunnel socket %u got local destroy reason %u", tunnel->id, reason);
    tunnel->close_reason = reason;
    // The user's own hang-up reaches the far end as an ordinary close.
    tunnel_socket_send_close(tunnel, reason == 2 ? 1 : reason);
  }
  tunnel_socket_destroy_locked(tunnel, file, line);
  TUNNEL_UNLOCK();
}

void tunnel_socket_teardown_by_id(uint32_t tunnel_id, uint32_t reason, const char* file, unsigned line) {
  TUNNEL_LOCK();
  TunnelSocket* tunnel = tunnel_socket_find_locked(tunnel_id);
  if (tunnel != nullptr && tunnel->destroy_requested == 0) tunnel_socket_teardown(tunnel, reason, file, line);
  TUNNEL_UNLOCK();
}

void tunnel_socket_destroy(uint32_t tunnel_id, const char* file, unsigned line) {
  TUNNEL_LOCK();
  TunnelSocket* tunnel = tunnel_socket_find_locked(tunnel_id);
  if (tunnel != nullptr) tunnel_socket_destroy_locked(tunnel, file, line);
  TUNNEL_UNLOCK();
}

void tunnel_socket_destroy_locked(TunnelSocket* tunnel, const char* file, unsigned line) {
  tunnel_socket_module& module = tunnel_socket_state();
  if (tunnel->closing.load() == 0) {
    tunnel_socket_log(log_level_trace, "tunnel_socket %u teardown started. %s:%u", tunnel->id, file, line);
    tunnel->closing.store(1);
  }
  // An enabled media destination holds the tunnel until its context is
  // released, and a TCP route keeps its connection's sending side open.
  bool held = tunnel_socket_destination_enabled(tunnel);
  for (TunnelSendConnection& connection : tunnel->send) {
    const platform_socket socket = connection.socket.load();
    if (socket == platform_socket_none) continue;
    held = true;
    tunnel_socket_free_rest(&connection);
    connection.shutdown_pending = 0;
    if (connection.closing == 0 && !tunnel_socket_destination_uses(tunnel, connection.number)) {
      (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::send);
      connection.closing = 1;
      tunnel->closing_send++;
    }
  }
  for (TunnelReceiveConnection& connection : tunnel->receive) {
    const platform_socket socket = connection.socket.load();
    if (socket != platform_socket_none) {
      held = true;
      if (connection.closing == 0) {
        // A served tunnel's receive connections are the client's POSTs: shut
        // now, the client would see them end before it read the close
        // message on its GET, replace one, and take the 404 answer for the
        // reason. The client closes them once it has the message; the grace
        // period shuts those it keeps.
        if (tunnel->outgoing != 0) (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::send);
        connection.closing = 1;
        tunnel->closing_receive++;
      }
    }
    if (connection.thread_running.load() != 0) held = true;
  }
  const bool first_request = tunnel->destroy_requested == 0;
  if (first_request) tunnel->destroy_requested_ms = platform_clock_ms();
  tunnel->destroy_requested = 1;
  for (TunnelTimer& timer : tunnel->timers) {
    if (timer.timer != nullptr) timer_destroy(timer.timer);
    timer.timer = nullptr;
  }
  if (first_request) tunnel_socket_wake_reader();  // it closes the send connections
  if (held || tunnel->bandwidth_thread_running != 0 || tunnel->dispatch_holds != 0) return;
  tunnel_socket_log(log_level_info, "Destroying tunneled connection %u", tunnel->id);
  list_remove(&module.tunnels, &tunnel->link);
  delete tunnel;
  module.statistics.tunnels_destroyed++;
}

void tunnel_socket_connect_check_timer(uint32_t tunnel_id) {
  TUNNEL_LOCK();
  TunnelSocket* tunnel = tunnel_socket_find_locked(tunnel_id);
  if (tunnel != nullptr && tunnel->close_reason == 0 &&
      (tunnel->open_send == tunnel->closing_send || tunnel->open_receive == tunnel->closing_receive ||
       tunnel->connection_state != tunnel_socket_state_connected)) {
    tunnel_socket_log(log_level_error, "Tunnel socket %u disconnect: connection did not connect properly", tunnel_id);
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_connection);
  }
  TUNNEL_UNLOCK();
}
