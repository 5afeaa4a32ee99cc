// shared/tunnel/tunnel_socket_connection.cpp: connect, the receive (GET) and send
// (POST) connections with their threads, their replacement when they close,
// the roll-over at the declared body length and TCP mode.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/port_override.h"
#include "shared/net/network_support.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/tunnel/tunnel_socket_internal.h"
#include "shared/net/udp_port_manager.h"
#include "shared/timer/timer.h"

namespace {

// tunnel_socket_connect sleeps in these steps while the port manager is busy, so it makes at most
// 500 / 5 = 100 sleeps. The module mutex is held meanwhile, which is why the wait has a limit.
constexpr uint64_t port_manager_busy_step_ms = 5;
constexpr uint64_t port_manager_busy_limit_ms = 500;
// How long a receive thread rests after a read that would block. Without the pause its loop would
// spin on the same error.
constexpr uint64_t would_block_pause_ms = 200;
// The longest the reader waits in one poll. It also bounds how late the reader notices an expired
// grace period when no wake-up datagram comes.
constexpr uint64_t reader_poll_ms = 200;
// Send connections of torn-down tunnels that one reader pass can close. The rest keep their
// sockets in their slots, so a later pass finds them again.
constexpr uint32_t reader_connection_limit = 120;
// Live send connections polled in one pass. The poll array has one entry more, for the wake-up
// socket.
constexpr uint32_t reader_socket_limit = 64;
constexpr uint16_t close_linger_seconds = 1;

}  // namespace

// One buffer shared by all tunnels. tunnel_socket_finish_send_body builds into it without locking,
// so its callers must hold the module mutex.
uint8_t tunnel_socket_filler_buffer[tunnel_socket_max_payload_bytes + mux_header_bytes];

namespace {

// Gives the port of either end of the socket, or 0 when the address cannot be read. The receive
// thread carries on with 0 rather than failing.
uint16_t socket_port(platform_socket socket, bool local) {
  sockaddr_storage address{};
  const bool known = local ? platform_socket_local_address(socket, &address)
                           : platform_socket_peer_address(socket, &address);
  return known ? platform_socket_address_port(address) : 0;
}

bool set_nodelay(platform_socket socket) { return tunnel_socket_set_nodelay(socket); }

// One receive thread per GET connection: reads the answer body and hands it
// to the reassembly.
void receive_thread(void* argument) {
  // The slot and its tunnel stay allocated while this thread runs, because a set thread_running
  // counts as a hold in tunnel_socket_destroy_locked. The final call below clears that flag.
  auto* connection = static_cast<TunnelReceiveConnection*>(argument);
  TunnelSocket* tunnel = connection->tunnel;
  TUNNEL_LOCK();
  const uint32_t thread_number = tunnel_socket_state().statistics.threads_started++;
  const uint32_t tunnel_id = tunnel->id;
  const uint32_t number = connection->number;
  // Remembered for the thread's whole life. The slot may lose this socket while the thread is
  // reading, and comparing against the copy is how the loop and the closing call notice.
  const platform_socket socket = connection->socket.load();
  TUNNEL_UNLOCK();
  tunnel_socket_log(log_level_trace, "Starting TCP receive thread %u for tunnel_socket %u conn %u", thread_number,
                    tunnel_id, number);
  const uint16_t remote_port = socket_port(socket, false);
  const uint16_t local_port = socket_port(socket, true);
  // Thread-local, so that receive threads running side by side do not overwrite each other's data,
  // and static, so that the buffer stays off the stack.
  static thread_local uint8_t buffer[tunnel_socket_read_bytes];
  // These conditions are looked at only between reads. A thread blocked in recv learns of a
  // teardown when the far end closes or when end_receive_grace shuts the socket.
  while (tunnel->closing.load() == 0 && connection->socket.load() == socket) {
    const long received = platform_socket_recv(socket, buffer, sizeof(buffer));
    if (received == 0) {
      tunnel_socket_log(log_level_trace, "recv_rc == 0 - the TCP connection has been closed");
      break;
    }
    if (received > 0) {
      if (!tunnel_socket_receive_data(connection, buffer, static_cast<size_t>(received), remote_port, local_port)) {
        break;  // the stream is lost: a replacement takes over
      }
      continue;
    }
    const platform_socket_error error = platform_socket_last_error();
    if (error == platform_socket_error::would_block) {
      platform_sleep_ms(would_block_pause_ms);
      continue;
    }
    // A timeout does not count as a lost connection: the loop tests its conditions again and reads
    // on.
    if (error == platform_socket_error::timed_out) {
      std::printf("tcp timeout error - ignore temporarily\n");
      continue;
    }
    if (error == platform_socket_error::none) continue;
    if (error == platform_socket_error::connection_aborted) {
      tunnel_socket_log(log_level_error, "TCP connection was aborted locally. (received WSAECONNABORTED rx)");
    } else if (error != platform_socket_error::closed) {
      tunnel_socket_log(log_level_error, "Error from \"recv\" terminating call: %u",
                        static_cast<uint32_t>(platform_socket_last_os_error()));
    }
    break;
  }
  tunnel_socket_log(log_level_trace, "Closing TCP receive thread %u. ts: %u. conn: %u", thread_number, tunnel_id,
                    number);
  // Must be the thread's last use of the connection and the tunnel, since this call may free both.
  // Passing the remembered socket keeps a slot that was already emptied from being counted down
  // twice.
  tunnel_socket_receive_connection_closed(connection, 1, socket);
}

// A send slot together with the socket seen in it under the mutex. Slots are reused, so code that
// acts on the pair after releasing the mutex compares the socket again before trusting the slot.
// The slot's memory stays valid because an occupied send socket keeps tunnel_socket_destroy_locked
// from freeing the tunnel.
struct watched_connection {
  TunnelSendConnection* connection;
  platform_socket socket;
};

// Does one read on a connection that poll reported, and either passes the answer bytes on or
// retires the connection. Called without the mutex, which is taken only for the check and the
// copies.
void read_send_connection(const watched_connection& watched) {
  static uint8_t buffer[tunnel_socket_read_bytes];  // the reader is one thread
  TunnelSendConnection* connection = watched.connection;
  TUNNEL_LOCK();
  // The poll ran without the mutex, and an earlier entry of the same pass may have ended this
  // tunnel. A closing tunnel is left alone here: the next pass puts its sockets on the close list.
  const bool current = connection->socket.load() == watched.socket && connection->tunnel->closing.load() == 0;
  const uint32_t tunnel_id = connection->tunnel->id;
  const uint32_t number = connection->number;
  TUNNEL_UNLOCK();
  if (!current) return;
  const long received = platform_socket_recv(watched.socket, buffer, sizeof(buffer));
  // The far end closed its side. This is the ordinary end of a POST connection, so only the
  // connection goes, and a client tunnel opens a replacement if it is short of one.
  if (received == 0) {
    tunnel_socket_send_connection_closed(connection, watched.socket);
    return;
  }
  if (received < 0) {
    const platform_socket_error error = platform_socket_last_error();
    // Nothing to read after all: the connection stays as it is and the next poll decides again.
    if (error == platform_socket_error::would_block || error == platform_socket_error::none) return;
    if (error == platform_socket_error::timed_out) {
      std::printf("tcp timeout error - ignore temporarily\n");
      return;
    }
    // A local abort or a plain close costs only this connection. Any other error that reaches this
    // point ends the whole tunnel.
    if (error == platform_socket_error::connection_aborted) {
      tunnel_socket_log(log_level_error, "TCP connection was aborted locally. (received WSAECONNABORTED tx)");
    } else if (error != platform_socket_error::closed) {
      tunnel_socket_log(log_level_error, "Tunnel socket %u disconnect: Error from \"recv\" on tx socket %u.: %u",
                        tunnel_id, connection->number, static_cast<uint32_t>(platform_socket_last_os_error()));
      // Reported while the slot still has its socket. An owner that tears the tunnel down inside
      // the call-up, or a tunnel without one, then cannot have the record freed before the slot is
      // emptied below.
      tunnel_socket_report_close(connection->tunnel, tunnel_socket_reason_connection);
    }
    tunnel_socket_send_connection_closed(connection, watched.socket);
    return;
  }
  tunnel_socket_take_send_answer(connection, watched.socket, number, buffer, static_cast<size_t>(received));
}

// A torn-down tunnel whose far end has not closed its GETs within the grace
// period: shutting both ways ends the blocked read, so the receive thread ends
// and the record can go. Caller holds the module mutex.
void end_receive_grace(TunnelSocket* tunnel) {
  // Compares with the time of the first destroy request. Later calls of
  // tunnel_socket_destroy_locked do not move that time, so repeated destroys cannot extend the
  // grace period.
  if (tunnel->destroy_requested == 0 ||
      platform_clock_ms() < tunnel->destroy_requested_ms + tunnel_socket_receive_grace_ms) {
    return;
  }
  for (TunnelReceiveConnection& connection : tunnel->receive) {
    const platform_socket socket = connection.socket.load();
    // grace_over makes the shutdown happen once per connection. The slot is not emptied here; its
    // receive thread does that when its read ends, and until then the reader meets it again on
    // each pass.
    if (socket == platform_socket_none || connection.grace_over != 0) continue;
    tunnel_socket_log(log_level_trace, "Tunnel socket %u: far end kept rx connection %u after teardown; shutting it",
                      tunnel->id, connection.number);
    (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::both);
    connection.grace_over = 1;
  }
}

// The send-connection reader: one thread for every tunnel's POST connections.
void send_connection_reader(void*) {
  // A pass has two halves. With the mutex held it walks the tunnels, flushes rests and notes which
  // sockets to close or poll. With the mutex released it closes, waits in poll and reads. The
  // lists are rebuilt from the slots each time, so nothing has to be removed from them when a
  // connection goes.
  tunnel_socket_module& module = tunnel_socket_state();
  // Static to keep these arrays off the thread's stack, which works because a single reader thread
  // uses them.
  static watched_connection to_close[reader_connection_limit];
  static watched_connection watched[reader_connection_limit];
  static platform_socket_poll_entry entries[reader_socket_limit + 1];
  while (module.reader_stop.load() == 0) {
    uint32_t close_count = 0;
    uint32_t watch_count = 0;
    bool over_limit = false;
    TUNNEL_LOCK();
    const uint64_t pass_ms = platform_clock_ms();
    for (auto* tunnel = static_cast<TunnelSocket*>(list_first(&module.tunnels)); tunnel != nullptr;
         tunnel = static_cast<TunnelSocket*>(list_next(&module.tunnels, &tunnel->link))) {
      end_receive_grace(tunnel);
      for (TunnelSendConnection& connection : tunnel->send) {
        const platform_socket socket = connection.socket.load();
        if (socket == platform_socket_none) continue;
        // A rest left by a partial write goes out even when no further packet
        // comes for this connection; a finished body is shut once it is out.
        const bool rest_out = tunnel->destroy_requested != 0 || tunnel_socket_flush_rest(&connection);
        if (connection.shutdown_pending != 0 && rest_out) {
          (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::send);
          // Cleared together with the shutdown, so that later passes do not shut the same body
          // again.
          connection.shutdown_pending = 0;
        }
        // A torn-down tunnel's send connections are closed instead of polled. Its destroy was held
        // up by these sockets, and emptying the last of them may let the record go.
        if (tunnel->destroy_requested != 0) {
          if (close_count < reader_connection_limit) {
            to_close[close_count++] = watched_connection{&connection, socket};
          } else {
            over_limit = true;
          }
        } else if (watch_count < reader_socket_limit) {
          // The same index is used in watched and entries, so a ready entry leads straight to its
          // connection. Connections past the limit are not polled in this pass, though their rests
          // were flushed above.
          watched[watch_count] = watched_connection{&connection, socket};
          // Writability is asked for only while a rest waits. An idle socket is nearly always
          // writable, so asking without need would make poll return at once and the reader spin.
          const uint32_t wanted =
              platform_socket_readable | (connection.rest != nullptr ? platform_socket_writable : 0u);
          entries[watch_count] = platform_socket_poll_entry{socket, wanted, 0};
          ++watch_count;
        } else {
          over_limit = true;
        }
      }
    }
    // Publishes when this pass began its walk, not when it finished, and does so before the mutex
    // is released.
    module.reader_pass_ms.store(pass_ms);
    TUNNEL_UNLOCK();
    if (over_limit) {
      tunnel_socket_log(log_level_error, "Tunnel socket has opened greater than tunnel max total connections.");
    }
    // Runs after the mutex is released, because tunnel_socket_send_connection_closed takes other
    // locks that must not be taken under it. Each call checks the socket again, so a connection
    // closed meanwhile is skipped.
    for (uint32_t index = 0; index < close_count; ++index) {
      tunnel_socket_send_connection_closed(to_close[index].connection, to_close[index].socket);
    }
    // The wake-up socket goes directly behind the watched ones. With 64 connections watched it
    // lands at index 64, the last place in the array.
    entries[watch_count] = platform_socket_poll_entry{module.reader_wake, platform_socket_readable, 0};
    const int ready = platform_socket_poll(entries, watch_count + 1, static_cast<int64_t>(reader_poll_ms));
    // After a failed poll the ready fields are not used. The next pass builds new entries from the
    // slots as they then are.
    if (ready < 0) {
      tunnel_socket_log(log_level_error, "Error finding ready tunnel_socket. In tx socket rx thread. err = %u",
                        static_cast<uint32_t>(platform_socket_last_os_error()));
      continue;
    }
    // Takes one datagram. If several wake-ups are queued, the next polls return at once until they
    // are used up, which costs extra passes but loses nothing.
    if ((entries[watch_count].ready & platform_socket_readable) != 0) {
      uint8_t drained[64];
      (void)platform_socket_recv_from(module.reader_wake, drained, sizeof(drained), nullptr);
    }
    // A hang-up or failure is handled by reading too, since recv then tells which it was. An entry
    // that is merely writable needs nothing here: it has ended the wait, and the next pass flushes
    // its rest.
    for (uint32_t index = 0; index < watch_count; ++index) {
      const uint32_t ready_events = entries[index].ready;
      if ((ready_events & (platform_socket_readable | platform_socket_hung_up | platform_socket_failed)) != 0) {
        read_send_connection(watched[index]);
      }
    }
  }
}

// A served tunnel opens no connections of its own: the client replaces what
// closed. In TCP mode media need both kinds at once, so the tunnel ends;
// otherwise the client gets 500 ms to bring a replacement. Caller holds the mutex.
void server_lost_last_connection(TunnelSocket* tunnel, const char* kind) {
  if (tunnel->mode == tunnel_socket_mode_tcp) {
    tunnel_socket_log(log_level_trace, "Tunnel socket %u disconnect: No open %s connections.", tunnel->id, kind);
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_connection);
    return;
  }
  tunnel_socket_log(log_level_trace, "Tunnel socket %u no open %s connections. Setting connection check", tunnel->id,
                    kind);
  // The check fails a tunnel whose open and closing counts are equal. With no replacement that is
  // 0 open and 0 closing, so the tunnel ends. With one replacement it is 1 and 0, so a connected
  // tunnel lives on.
  tunnel_socket_set_timer(tunnel, tunnel_socket_timer_connect_check, timer_now() + 500,
                          tunnel_socket_connect_check_timer);
}

// The flag is set before the wake-up, so the reader finds it when its poll returns. The other way
// round it could begin another wait of up to 200 ms before the join succeeds.
void stop_reader() {
  tunnel_socket_module& module = tunnel_socket_state();
  module.reader_stop.store(1);
  tunnel_socket_wake_reader();
  platform_thread_join(module.reader_thread);
  module.reader_thread = nullptr;
}

}  // namespace

// Sets up the reader and the socket that interrupts its poll. False means the reader does not run,
// and then neither partial writes are flushed by it nor send connections closed.
bool tunnel_socket_start_workers() {
  tunnel_socket_module& module = tunnel_socket_state();
  module.reader_wake = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::udp);
  if (module.reader_wake == platform_socket_none) return false;
  // Port 0 lets the system choose, so the address is read back for tunnel_socket_wake_reader to
  // send to. Non-blocking mode keeps the reader from hanging if the datagram it was told of is not
  // there when it reads.
  if (!platform_socket_bind(module.reader_wake, platform_socket_address_loopback(platform_socket_family::ipv4, 0)) ||
      !platform_socket_local_address(module.reader_wake, &module.reader_wake_address) ||
      !platform_socket_set_non_blocking(module.reader_wake, true)) {
    return false;
  }
  if (debug_pthread_create(&module.reader_thread, debug_pthread_thread_kind::joinable, send_connection_reader,
                           nullptr, __FILE__, __LINE__, "tunnel_socket_tx_conn_rx_fn") != 0) {
    return false;
  }
  // The reader wakes every 200 ms and takes the module mutex: it must be gone
  // before the process's static objects (the debug layer's among them) are.
  // Handlers run before the destructors of statics made before them, so the
  // port map the wake-up passes through is made first.
  (void)platform_port_override_map(tunnel_socket_default_udp_port);
  std::atexit(stop_reader);
  return true;
}

// A datagram sent while the reader is busy stays queued, so the following poll returns at once and
// a wake-up between its walk and its wait is not missed. The result can be ignored: a lost wake-up
// delays the reader by one poll timeout.
void tunnel_socket_wake_reader() {
  tunnel_socket_module& module = tunnel_socket_state();
  const uint8_t wake = 1;
  (void)platform_socket_send_to(module.reader_wake, &wake, sizeof(wake), module.reader_wake_address);
}

// The module mutex is held meanwhile: an unanswered SYN must not hold it for
// minutes.
platform_socket tunnel_socket_tcp_connect(uint32_t address, uint16_t port) {
  return network_tcp_connect_within(address, port, tunnel_socket_connect_timeout_ms);
}

// Starts the client side. It opens a single receive connection, whichever counts were asked for;
// the wanted counts are stored as targets that later replacements and tunnel_socket_use_tcp work
// towards. Returns 0 when nothing was opened, and 1 once the first connection has its thread.
int tunnel_socket_connect(TunnelSocket* tunnel, uint32_t remote_address, uint16_t remote_port, int attempt_udp,
                          uint32_t send_connections, uint32_t receive_connections) {
  tunnel_socket_module& module = tunnel_socket_state();
  if (tunnel == nullptr) return 0;
  TUNNEL_LOCK();
  // A tunnel is connected once. The state set further down is no longer idle, so a later call
  // returns 0 here and leaves the running connection untouched.
  const bool idle = tunnel->connection_state == tunnel_socket_state_idle;
  TUNNEL_UNLOCK();
  if (!idle) {
    tunnel_socket_log(log_level_error, "Tunnel socket is already initialised");
    return 0;
  }
  // Both counts must lie between 1 and tunnel_socket_max_connections. The checks come before the
  // record is changed, so after a refusal the tunnel is still idle and can be connected with other
  // values.
  if (send_connections == 0) {
    tunnel_socket_log(log_level_error, "Cannot have 0 transmit connections for outgoing stream.");
    return 0;
  }
  if (receive_connections == 0) {
    tunnel_socket_log(log_level_error, "Cannot have 0 receive connections for outgoing stream.");
    return 0;
  }
  if (send_connections > tunnel_socket_max_connections) {
    tunnel_socket_log(log_level_error, "Number of tx streams requested (%d) is greater than maximum (%d)",
                      send_connections, tunnel_socket_max_connections);
    return 0;
  }
  if (receive_connections > tunnel_socket_max_connections) {
    tunnel_socket_log(log_level_error, "Number of rx streams requested (%d) is greater than maximum (%d)",
                      receive_connections, tunnel_socket_max_connections);
    return 0;
  }
  TUNNEL_LOCK();
  tunnel->remote_address = remote_address;
  tunnel->remote_port = remote_port;
  tunnel->wanted_receive = receive_connections;
  tunnel->wanted_send = send_connections;
  if (attempt_udp != 0 && module.port_manager == nullptr) {
    tunnel_socket_log(log_level_info, "Unable to attempt UDP media connection - UDP port manager not enabled");
    attempt_udp = 0;
  }
  // TCP is assumed until a local UDP port has really been obtained. Each failure below therefore
  // needs no clean-up: the connect simply goes on without UDP.
  tunnel->udp_state = tunnel_socket_udp_tcp;
  if (attempt_udp != 0) {
    // The limit adds up the sleeps, not the time that passed. When it is reached the port is asked
    // for all the same, and a refusal then leads to TCP.
    for (uint64_t waited = 0;
         udp_port_manager_is_busy(module.port_manager, tunnel_socket_udp_service) && waited < port_manager_busy_limit_ms;
         waited += port_manager_busy_step_ms) {
      std::printf("wait\n");
      platform_sleep_ms(port_manager_busy_step_ms);
    }
    uint32_t interface = 0;
    uint32_t local_ipv4 = 0;
    uint16_t port = 0;
    if (udp_port_manager_get_port(module.port_manager, tunnel_socket_udp_service, remote_address, &interface, &local_ipv4,
                                  &port) &&
        port != 0) {
      // The undecided state is set only along with a usable port. A successful call that yields
      // port 0 counts as no port.
      tunnel->local_udp_port = port;
      tunnel->udp_state = tunnel_socket_udp_undecided;
    } else {
      tunnel_socket_log(log_level_info, "Unable to attempt UDP media connection - UDP socket not enabled");
    }
  }
  // Must precede the open: tunnel_socket_open_receive_connection looks at this state to choose
  // between the first GET and a later one.
  tunnel->connection_state = tunnel_socket_state_initial_get_sent;
  const int result = tunnel_socket_open_receive_connection(tunnel);
  if (result != 0) {
    sockaddr_storage local{};
    uint32_t local_address = 0;
    // The first open on an idle tunnel takes the first free slot, hence index 0. The mutex is
    // still held, so the new receive thread cannot empty the slot before its address is read.
    if (platform_socket_local_address(tunnel->receive[0].socket.load(), &local) &&
        platform_socket_address_ipv4(local, &local_address)) {
      tunnel->local_address = local_address;
    }
    // Ends the attempt if the tunnel has not reached the connected state by then, for instance
    // when the far end accepts the connection but does not answer.
    tunnel_socket_set_timer(tunnel, tunnel_socket_timer_connect_check, timer_now() + tunnel_socket_connect_check_ms,
                            tunnel_socket_connect_check_timer);
  }
  TUNNEL_UNLOCK();
  return result;
}

int tunnel_socket_connect_simple(TunnelSocket* tunnel, uint32_t remote_address, uint16_t remote_port,
                                 int attempt_udp) {
  return tunnel_socket_connect(tunnel, remote_address, remote_port, attempt_udp, 1, 1);
}

// Opens a GET connection in a free slot, with its own receive thread. Used for the first connect,
// for replacements and for reaching the wanted count in TCP mode. Returns 1 once the thread is
// started, even if the request failed to go out; that case is left to the thread and the
// replacement. A failed connect or thread start also reports the tunnel closed.
int tunnel_socket_open_receive_connection(TunnelSocket* tunnel) {
  tunnel_socket_module& module = tunnel_socket_state();
  TUNNEL_LOCK();
  // A new connection would be one more thing holding a tunnel that is being torn down.
  if (tunnel->closing.load() != 0) {
    TUNNEL_UNLOCK();
    return 0;
  }
  if (tunnel->open_receive >= tunnel_socket_max_connections) {
    tunnel_socket_log(log_level_warning, "Hit tunnel max connection whilst trying to open recieve stream");
    TUNNEL_UNLOCK();
    return 0;
  }
  TunnelReceiveConnection* connection = nullptr;
  for (TunnelReceiveConnection& slot : tunnel->receive) {
    // An empty socket is not enough. A slot can lose its socket before its thread has ended, and
    // that thread will still clear thread_running, which would wrongly mark a new occupant's
    // thread as finished.
    if (slot.socket.load() == platform_socket_none && slot.thread_running.load() == 0) {
      connection = &slot;
      break;
    }
  }
  // The count of open connections falls when a socket is taken out, but the slot stays unusable
  // until its thread ends. The two can therefore disagree for a while.
  if (connection == nullptr) {
    tunnel_socket_log(log_level_error,
                      "Tunnel Socket %u disconnect: no free recv connection slots even though we have less than max "
                      "connections open.",
                      tunnel->id);
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_remote_blank);
    TUNNEL_UNLOCK();
    return 0;
  }
  const platform_socket socket = tunnel_socket_tcp_connect(tunnel->remote_address, tunnel->remote_port);
  if (socket == platform_socket_none) {
    tunnel_socket_log(log_level_error, "Tunnel Socket %u. Disconnect: Open recv connection.", tunnel->id);
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_connection);
    TUNNEL_UNLOCK();
    return 0;
  }
  // The slot is filled in before the thread starts, because the thread reads its number and socket
  // from it. The thread's first act is to take the mutex held here, so it does not begin reading
  // until the request below has been sent.
  tunnel_socket_occupy_slot(connection, socket);
  tunnel_socket_log(log_level_trace, "Opening rx connection %u for tunnel socket  %u, %u open recv connections",
                    connection->number, tunnel->id, tunnel->open_receive);
  if (!tunnel_socket_start_receive_thread(connection)) {
    // Takes back by hand what tunnel_socket_occupy_slot did. Going through
    // tunnel_socket_receive_connection_closed would open a replacement, which is not wanted when
    // the tunnel is about to be reported closed.
    connection->thread_running.store(0);
    connection->socket.store(platform_socket_none);
    tunnel->open_receive--;
    module.statistics.sockets_closed++;
    platform_socket_close(socket);
    tunnel_socket_log(log_level_error, "Tunnel Socket %u. Disconnect: Open recv connection.", tunnel->id);
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_connection);
    TUNNEL_UNLOCK();
    return 0;
  }
  char head[tunnel_socket_head_bytes];
  size_t head_length = 0;
  if (tunnel->connection_state == tunnel_socket_state_initial_get_sent) {
    head_length = tunnel_socket_build_first_get(head, sizeof(head), tunnel);
    // Counted so that a far end which keeps closing unanswered first GETs is given up on;
    // tunnel_socket_receive_connection_closed tests the count.
    tunnel->initial_gets_sent++;
  } else {
    head_length = tunnel_socket_build_later_get(head, sizeof(head), tunnel);
  }
  if (!tunnel_socket_sendto_remote(connection, head, head_length)) {
    // A connection whose request did not go out whole can never be answered:
    // its thread sees it end, and the replacement takes over.
    tunnel_socket_log(log_level_warning, "Tunnel socket %u rx conn %u: request not sent, replacing the connection",
                      tunnel->id, connection->number);
    (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::both);
  }
  TUNNEL_UNLOCK();
  return 1;
}

// Opens a POST connection in a free slot. It has no thread of its own: the shared reader picks it
// up on its next pass. There is no result, so a caller that must know whether it worked compares
// open_send before and after.
void tunnel_socket_open_send_connection(TunnelSocket* tunnel) {
  tunnel_socket_module& module = tunnel_socket_state();
  TUNNEL_LOCK();
  if (tunnel->closing.load() != 0) {
    TUNNEL_UNLOCK();
    return;
  }
  if (tunnel->open_send >= tunnel_socket_max_connections) {
    tunnel_socket_log(log_level_warning, "Hit tunnel max connection whilst trying to open send stream");
    TUNNEL_UNLOCK();
    return;
  }
  TunnelSendConnection* connection = nullptr;
  for (TunnelSendConnection& slot : tunnel->send) {
    // Unlike a receive slot, a send slot is free as soon as its socket is gone, since no thread
    // belongs to it.
    if (slot.socket.load() == platform_socket_none) {
      connection = &slot;
      break;
    }
  }
  if (connection == nullptr) {
    tunnel_socket_log(log_level_error,
                      "Tunnel Socket %u disconnect: IMPOSSIBLE! no free send connection slots even though we have "
                      "less than max connections open.",
                      tunnel->id);
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_remote_blank);
    TUNNEL_UNLOCK();
    return;
  }
  const platform_socket socket = tunnel_socket_tcp_connect(tunnel->remote_address, tunnel->remote_port);
  if (socket == platform_socket_none) {
    tunnel_socket_log(log_level_error, "Tunnel Socket %u Disconnect: Failed to open send connection.", tunnel->id);
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_connection);
    TUNNEL_UNLOCK();
    return;
  }
  tunnel_socket_occupy_slot(connection, socket);
  tunnel_socket_log(log_level_trace, "Opening tx connection %u for tunnel socket: %u. %u open send connections",
                    connection->number, tunnel->id, tunnel->open_send);
  const bool tcp_mode = tunnel->mode == tunnel_socket_mode_tcp;
  if (tcp_mode && module.tcp_nodelay != 0 && !set_nodelay(socket)) {
    tunnel_socket_log(log_level_error, "Tunnel socket %u conn num %u. failed setsockopt TCP_NODELAY error = %d",
                      tunnel->id, connection->number, platform_socket_last_os_error());
  }
  char head[tunnel_socket_head_bytes];
  const size_t head_length = tunnel_socket_build_post(head, sizeof(head), tunnel);
  // The request head is sent before the socket is made non-blocking below, so a momentarily full
  // buffer does not by itself cut it short.
  if (tunnel_socket_send_on_connection(connection, reinterpret_cast<const uint8_t*>(head),
                                       static_cast<uint32_t>(head_length)) == 0) {
    tunnel_socket_log(log_level_warning, "Tunnel socket %u tx conn %u: request not sent, replacing the connection",
                      tunnel->id, connection->number);
    (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::both);
  }
  if (tcp_mode) {
    if (platform_socket_set_non_blocking(socket, true)) {
      tunnel_socket_log(log_level_trace, "Tunnel socket %u connection %u: set non-blocking", tunnel->id,
                        connection->number);
    } else {
      tunnel_socket_log(log_level_error, "Tunnel socket %u connection %u: Failed to set non-blocking", tunnel->id,
                        connection->number);
    }
    if (module.tcp_nodelay != 0 && !set_nodelay(socket)) {
      tunnel_socket_log(log_level_error, "Tunnel socket %u conn num %u. failed setsockopt TCP_NODELAY error = %d",
                        tunnel->id, connection->number, platform_socket_last_os_error());
    }
    // A connection opened during a bandwidth burst must get the small limit too.
    // tunnel_socket_set_test_send_buffers would not come back for it, because it does nothing when
    // the tunnel's flag already has the wanted value.
    tunnel_socket_set_send_buffer(socket, tunnel->small_send_buffers != 0);
  }
  TUNNEL_UNLOCK();
  // The reader may be waiting on a set that lacks the new socket. Without this, an answer or a
  // close on it could go unseen for up to 200 ms.
  tunnel_socket_wake_reader();
}

bool tunnel_socket_set_nodelay(platform_socket socket) {
  const int on = 1;
  return platform_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Resets a send slot for a new socket; the caller holds the mutex. Slots are reused but the number
// moves on with each connection, so a media route recorded by number does not pass to the slot's
// next occupant.
void tunnel_socket_occupy_slot(TunnelSendConnection* connection, platform_socket socket) {
  TunnelSocket* tunnel = connection->tunnel;
  tunnel_socket_state().statistics.sockets_opened++;
  tunnel->open_send++;
  connection->number = tunnel->next_send_number++;
  // Bytes left over from the previous occupant belong to its body and must not enter the new
  // stream.
  tunnel_socket_free_rest(connection);
  connection->bytes_sent = 0;
  connection->near_end = connection->closing = connection->shutdown_pending = 0;
  // Stored after the other fields are reset, because a socket in the slot is what marks it as
  // taken for the code that walks the connections.
  connection->socket.store(socket);
}

// The receive counterpart. Reassembly starts afresh as well, since half a packet from the old
// stream cannot be completed by the new one.
void tunnel_socket_occupy_slot(TunnelReceiveConnection* connection, platform_socket socket) {
  TunnelSocket* tunnel = connection->tunnel;
  tunnel_socket_state().statistics.sockets_opened++;
  tunnel->open_receive++;
  connection->number = tunnel->next_receive_number++;
  connection->bytes_received = 0;
  connection->near_end = connection->closing = connection->grace_over = 0;
  tunnel_socket_reset_reassembly(connection);
  connection->socket.store(socket);
  // Set here rather than by the thread itself. The slot then counts as held from the start, and a
  // destroy that comes before the thread first runs does not free the record under it.
  connection->thread_running.store(1);
}

// The thread is detached, so nobody joins it. Its end is known only from thread_running, which
// tunnel_socket_receive_connection_closed clears.
bool tunnel_socket_start_receive_thread(TunnelReceiveConnection* connection) {
  platform_thread* thread = nullptr;
  return debug_pthread_create(&thread, debug_pthread_thread_kind::detached, receive_thread, connection, __FILE__,
                              __LINE__, "tunnel_socket_thread_fn") == 0;
}

// Mind the argument: a nonzero value makes the sockets non-blocking, 0 makes them blocking. Only
// send connections are changed; the receive threads go on with their reads as before. A socket
// that refuses is logged and the others are still done.
void tunnel_socket_set_blocking(TunnelSocket* tunnel, int non_blocking) {
  const char* prefix = non_blocking != 0 ? "non-" : "";
  TUNNEL_LOCK();
  for (TunnelSendConnection& connection : tunnel->send) {
    const platform_socket socket = connection.socket.load();
    if (socket == platform_socket_none) continue;
    if (platform_socket_set_non_blocking(socket, non_blocking != 0)) {
      tunnel_socket_log(log_level_trace, "Tunnel socket %u connection %u: set %sblocking", tunnel->id,
                        connection.number, prefix);
    } else {
      tunnel_socket_log(log_level_error, "Tunnel socket %u connection %u: Failed to set %sblocking", tunnel->id,
                        connection.number, prefix);
    }
    if (non_blocking != 0 && tunnel_socket_state().tcp_nodelay != 0 && !set_nodelay(socket)) {
      tunnel_socket_log(log_level_error, "Tunnel socket %u conn num %u. failed setsockopt TCP_NODELAY error = %d",
                        tunnel->id, connection.number, platform_socket_last_os_error());
    }
  }
  TUNNEL_UNLOCK();
}

// Empties a receive slot and decides what follows: finishing a destroy, opening a replacement or,
// on a served tunnel, waiting for the client. The socket argument says which occupant is meant, so
// a late call does not touch a newer one. A nonzero from_thread says that the slot's thread is
// ending.
void tunnel_socket_receive_connection_closed(TunnelReceiveConnection* connection, int from_thread,
                                             platform_socket socket) {
  tunnel_socket_module& module = tunnel_socket_state();
  TunnelSocket* tunnel = connection->tunnel;
  platform_socket to_close = platform_socket_none;
  TUNNEL_LOCK();
  // Copied now because the tunnel may be freed further down, before the last log line needs them.
  const uint32_t tunnel_id = tunnel->id;
  const uint32_t number = connection->number;
  // A connection already handled (a 580 answer) is not handled again when its
  // thread ends, so that counts fall and a replacement opens once.
  const bool handled_now = socket != platform_socket_none && connection->socket.load() == socket;
  if (handled_now) {
    to_close = socket;
    connection->socket.store(platform_socket_none);
    connection->bytes_received = 0;
    connection->near_end = 0;
    // Both counts must fall for a connection that was closing. With 2 open and 1 closing, this
    // leaves 1 and 0. Lowering only the open count would give 1 and 1, which reads as no usable
    // connection and ends the tunnel.
    if (connection->closing != 0) {
      connection->closing = 0;
      tunnel->closing_receive--;
    }
    tunnel_socket_reset_reassembly(connection);
    module.statistics.sockets_closed++;
    tunnel->open_receive--;
  }
  // Comes before the destroy and the replacement. A flag still set would make the destroy think
  // the thread holds the tunnel, and would keep the replacement out of this slot.
  if (from_thread != 0) {
    connection->thread_running.store(0);
    module.statistics.threads_finished++;
  }
  if (tunnel->destroy_requested != 0) {
    tunnel_socket_destroy_locked(tunnel, __FILE__, __LINE__);  // may free the tunnel
  } else if (handled_now && tunnel->outgoing != 0 && tunnel->open_receive < tunnel->wanted_receive) {
    // Each replacement during this state sends another first GET and raises the count. Closes
    // after the first, second and third still open a new one; when the fourth closes, 4 > 3 and
    // the tunnel is given up.
    if (tunnel->connection_state == tunnel_socket_state_initial_get_sent && tunnel->initial_gets_sent > 3) {
      tunnel_socket_log(log_level_trace, "Tunnel socket %u disconnect: Failed to get a response for an initial get.",
                        tunnel_id);
      tunnel_socket_report_close(tunnel, tunnel_socket_reason_connection);
    } else {
      (void)tunnel_socket_open_receive_connection(tunnel);
    }
  } else if (handled_now && tunnel->outgoing == 0 && tunnel->open_receive == 0) {
    server_lost_last_connection(tunnel, "receive");
  }
  TUNNEL_UNLOCK();
  // Closed after the slot was emptied. The system may hand the same descriptor number to a new
  // socket straight after the close, and the slot must not name it by then.
  if (to_close != platform_socket_none) {
    tunnel_socket_log(log_level_trace, "closed ts: %u rx conn: %u fd: %u", tunnel_id, number, to_close);
    platform_socket_close(to_close);
  }
}

// Retires a send connection and, where needed, finishes a destroy or opens a replacement. Call it
// without the mutex, because the routes have to be cleared outside it. That splits the work into
// two locked parts, with the socket checked in both.
void tunnel_socket_send_connection_closed(TunnelSendConnection* connection, platform_socket socket) {
  tunnel_socket_module& module = tunnel_socket_state();
  TunnelSocket* tunnel = connection->tunnel;
  // Media routed onto this connection lose their route first (the sinks'
  // locks are taken without the module mutex).
  TUNNEL_LOCK();
  const bool current = socket != platform_socket_none && connection->socket.load() == socket;
  const uint32_t closing_number = connection->number;
  TUNNEL_UNLOCK();
  if (current) tunnel_socket_clear_tcp_routes(tunnel, closing_number);
  TUNNEL_LOCK();
  // Another thread may have retired this connection while the mutex was free. Going on would lower
  // the counts a second time and close a descriptor that is no longer this connection's.
  if (socket == platform_socket_none || connection->socket.load() != socket) {
    TUNNEL_UNLOCK();
    return;
  }
  const uint32_t tunnel_id = tunnel->id;
  const uint32_t number = connection->number;
  // A rest that has not gone out is dropped: it continues this body and would make no sense on
  // another connection.
  tunnel_socket_free_rest(connection);
  connection->socket.store(platform_socket_none);
  connection->bytes_sent = 0;
  connection->near_end = 0;
  connection->shutdown_pending = 0;
  if (connection->closing != 0) {
    connection->closing = 0;
    tunnel->closing_send--;
  }
  module.statistics.sockets_closed++;
  tunnel->open_send--;
  if (tunnel->destroy_requested != 0) {
    tunnel_socket_destroy_locked(tunnel, __FILE__, __LINE__);  // may free the tunnel
  } else if (tunnel->outgoing != 0 && tunnel->open_send < tunnel->wanted_send) {
    tunnel_socket_open_send_connection(tunnel);
  } else if (tunnel->outgoing == 0 && tunnel->open_send == 0) {
    server_lost_last_connection(tunnel, "send");
  }
  TUNNEL_UNLOCK();
  (void)platform_socket_set_linger(socket, true, close_linger_seconds);
  // Done without the mutex, since with the linger set above a close may wait up to a second for
  // unsent bytes, and other tunnels should not wait with it.
  platform_socket_close(socket);
  tunnel_socket_log(log_level_trace, "closed ts: %u tx conn: %u fd: %u", tunnel_id, number, socket);
}

// Direct tunnels have no declared body length to keep to, so both roll-over functions return at
// once for them.
bool tunnel_socket_rolls_over(const TunnelSocket* tunnel) { return tunnel->kind != tunnel_socket_kind_direct; }

// Ends a POST body at exactly its declared length: a successor is opened if there is none yet, the
// gap is filled, and the sending side is shut once all is out. Takes no lock, so the caller must
// hold the mutex.
void tunnel_socket_finish_send_body(TunnelSocket* tunnel, uint32_t slot) {
  TunnelSendConnection& connection = tunnel->send[slot];
  // A body is finished once. A second pass would count the connection as closing twice.
  if (connection.closing != 0) return;
  // The successor is opened before this connection is counted as closing. Otherwise a tunnel with
  // a single connection would have 1 open and 1 closing at the end of this function and be
  // reported closed.
  if (tunnel->outgoing != 0 && connection.near_end == 0) {
    connection.near_end = 1;
    tunnel_socket_open_send_connection(tunnel);
  }
  if (connection.bytes_sent < tunnel_socket_body_bytes) {
    // If 300 bytes are missing, 300 are filled and bytes_sent then equals the declared length. The
    // enclosing test keeps this unsigned subtraction from wrapping when the body is already full.
    const uint32_t left = tunnel_socket_body_bytes - connection.bytes_sent;
    if (left < mux_header_bytes) {
      // The filler is a mux packet, and one cannot be whole in less space than its own header. The
      // case is logged and the filling still goes ahead.
      tunnel_socket_log(log_level_warning, "Tunnel socket padding required less than mux header size");
    }
    const size_t size = tunnel_socket_build_filler(tunnel_socket_filler_buffer, tunnel->id, left);
    if (!tunnel_socket_queue_rest(&connection, tunnel_socket_filler_buffer, static_cast<uint32_t>(size))) {
      // Not even queued: this body can never end where it was declared to.
      (void)platform_socket_shutdown(connection.socket.load(), platform_socket_shutdown_how::both);
    }
    connection.bytes_sent += left;
  }
  connection.closing = 1;
  tunnel->closing_send++;
  // The sending side is shut only once the rest is out, or the body would end short.
  if (connection.rest == nullptr) {
    (void)platform_socket_shutdown(connection.socket.load(), platform_socket_shutdown_how::send);
  } else {
    // The reader flushes the rest, shuts the sending side when none is left, and clears this flag.
    // Waking it starts that now instead of at its next timeout.
    connection.shutdown_pending = 1;
    tunnel_socket_wake_reader();
  }
  // No connection can take further data. On a served tunnel this happens when the client has not
  // brought a successor in time, as this end cannot open one.
  if (tunnel->open_send == tunnel->closing_send) {
    tunnel_socket_log(log_level_error, "Tunnel socket %u disconnect: All send connections in closing state.",
                      tunnel->id);
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_remote_blank);
  }
}

// Looks at how far the current body has come, in two stages. Past the first threshold a client
// opens the successor, so that it is connected before it is needed; close to the declared length
// the body is finished. Call with the mutex held.
void tunnel_socket_send_rollover(TunnelSocket* tunnel, uint32_t slot) {
  if (!tunnel_socket_rolls_over(tunnel)) return;
  TunnelSendConnection& connection = tunnel->send[slot];
  if (tunnel->outgoing != 0 && connection.bytes_sent > tunnel_socket_near_end_sent_bytes && connection.near_end == 0) {
    // Set before the open, so that further packets on this connection do not each bring another
    // successor.
    connection.near_end = 1;
    tunnel_socket_open_send_connection(tunnel);
  }
  // True once fewer than tunnel_socket_rollover_margin_bytes of the body are left. Adding on the
  // left avoids a subtraction that would wrap if the body were already overfull.
  if (connection.bytes_sent + tunnel_socket_rollover_margin_bytes > tunnel_socket_body_bytes) {
    tunnel_socket_finish_send_body(tunnel, slot);
  }
}

// The receiving counterpart of tunnel_socket_send_rollover: a client opens its next GET early, and
// either end half-closes once the full body has arrived. The slot is not emptied here, which
// happens when its thread sees the connection end.
void tunnel_socket_receive_rollover(TunnelReceiveConnection* connection) {
  TunnelSocket* tunnel = connection->tunnel;
  if (!tunnel_socket_rolls_over(tunnel)) return;
  if (tunnel->outgoing != 0 && connection->bytes_received > tunnel_socket_near_end_received_bytes &&
      connection->near_end == 0) {
    connection->near_end = 1;
    (void)tunnel_socket_open_receive_connection(tunnel);
  }
  // The closing flag set below makes this run once, so the client does not get a second answer if
  // this is called again for the same body.
  if (connection->bytes_received >= tunnel_socket_body_bytes && connection->closing == 0) {
    if (tunnel->outgoing == 0) {
      // The client's POST body is complete: it gets its answer before the close.
      static constexpr char finished[] = "HTTP/1.1 200 OK\r\n\r\n";
      // The length leaves out the terminating zero of the string: 19 bytes are sent. A short or
      // failed send is only logged, and the connection is half-closed just the same.
      const long sent = platform_socket_send(connection->socket.load(), finished, sizeof(finished) - 1);
      if (sent != static_cast<long>(sizeof(finished) - 1)) {
        tunnel_socket_log(log_level_error, "Failed to send Post response. Error: %u",
                          static_cast<uint32_t>(platform_socket_last_os_error()));
      }
    }
    (void)platform_socket_shutdown(connection->socket.load(), platform_socket_shutdown_how::send);
    connection->closing = 1;
    tunnel->closing_receive++;
    // Without a successor there is nowhere for the far end's data to arrive, so the tunnel ends.
    // The early open above normally keeps the open count one ahead.
    if (tunnel->open_receive == tunnel->closing_receive) {
      tunnel_socket_log(log_level_error, "Tunnel socket %u disconnect: All recv connections in closing state",
                        tunnel->id);
      tunnel_socket_report_close(tunnel, tunnel_socket_reason_remote_blank);
    }
  }
}

// Moves the tunnel to TCP mode, once. A client tells the far end if asked to and brings its
// connections up to the wanted counts; then the owner decides whether the tunnel becomes
// connected. The mutex is held throughout, including during the owner's call-up.
void tunnel_socket_use_tcp(TunnelSocket* tunnel, int tell_far_end) {
  TUNNEL_LOCK();
  tunnel_socket_log(log_level_trace, "Tunnel socket %u: Using TCP mode", tunnel->id);
  if (tunnel->mode == tunnel_socket_mode_tcp || tunnel->close_reason != 0) {
    TUNNEL_UNLOCK();
    return;
  }
  // Set before connections are opened, because tunnel_socket_open_send_connection reads the mode
  // to decide on non-blocking sockets and their buffers. The existing ones are converted by the
  // call below.
  tunnel->mode = tunnel_socket_mode_tcp;
  tunnel->udp_state = tunnel_socket_udp_tcp;
  tunnel_socket_set_blocking(tunnel, 1);
  if (tunnel->outgoing != 0) {
    if (tell_far_end != 0) (void)tunnel_socket_send_control_text_tcp(tunnel, "use_tcp");
    // The test guards the unsigned subtraction: with 1 wanted and 2 open the result is 0, not a
    // huge number. With 3 wanted and 1 open, 2 more are opened.
    const uint32_t receive_shortfall =
        tunnel->open_receive < tunnel->wanted_receive ? tunnel->wanted_receive - tunnel->open_receive : 0;
    while (tunnel->open_send < tunnel->wanted_send && tunnel->close_reason == 0) {
      const uint32_t before = tunnel->open_send;
      tunnel_socket_open_send_connection(tunnel);
      // An open that failed leaves the count as it was. Without this check, a failure that sets no
      // close reason would repeat the loop forever.
      if (tunnel->open_send == before) break;
    }
    for (uint32_t opened = 0; opened < receive_shortfall && tunnel->close_reason == 0; ++opened) {
      if (tunnel_socket_open_receive_connection(tunnel) == 0) break;
    }
  }
  // Opening the connections may have failed and reported the tunnel closed. The owner must not
  // then be told that it is connected.
  if (tunnel->close_reason == 0) {
    const TunnelOwnerOps* owner = tunnel->owner;
    if (owner == nullptr || owner->connected == nullptr) {
      tunnel_socket_log(log_level_error, "Tunnel Socket %u Disconnect: Tunnel socket no local connection call back",
                        tunnel->id);
      tunnel_socket_report_close(tunnel, tunnel_socket_reason_internal_error);
    } else if (owner->connected(tunnel->user, 1) != 0) {
      // Reached only when the owner accepts with a nonzero answer. The connect check looks for
      // this state, so a tunnel that does not get here is ended when that timer runs out.
      tunnel->connection_state = tunnel_socket_state_connected;
    } else {
      tunnel_socket_log(log_level_error, "Tunnel Socket %u Disconnect: Tunnel socket connection was refused locally",
                        tunnel->id);
      tunnel_socket_report_close(tunnel, tunnel_socket_reason_refused);
    }
  }
  TUNNEL_UNLOCK();
}

// Asks for the far end to be told, which has an effect on a client tunnel only: a served one skips
// the message in tunnel_socket_use_tcp.
void tunnel_socket_fall_back_to_tcp(TunnelSocket* tunnel) { tunnel_socket_use_tcp(tunnel, 1); }
