// shared/tunnel/tunnel_socket_send.cpp: the send path: packets, deferral of
// non-media packets to the queue thread, the choice of a send connection with
// its readiness wait, partial writes and the close packet.
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "shared/misc/message_queue.h"
#include "shared/tunnel/tunnel_socket_internal.h"

namespace {

const char* packet_kind(int media) { return media != 0 ? "media" : "control"; }

// The first bytes of a packet for a log line, at most 20.
int logged_length(uint32_t size) { return size < 20 ? static_cast<int>(size) : 20; }

// Queues bytes after whatever rest the slot already holds.
bool append_rest(TunnelSendConnection* connection, const uint8_t* data, uint32_t length) {
  const uint32_t held = connection->rest_length - connection->rest_position;
  auto* rest = new (std::nothrow) uint8_t[held + length];
  if (rest == nullptr) return false;
  if (held != 0) std::memcpy(rest, connection->rest + connection->rest_position, held);
  std::memcpy(rest + held, data, length);
  delete[] connection->rest;
  connection->rest = rest;
  connection->rest_length = held + length;
  connection->rest_position = 0;
  return true;
}

void free_rest(TunnelSendConnection* connection) {
  delete[] connection->rest;
  connection->rest = nullptr;
  connection->rest_length = connection->rest_position = 0;
}

// The send-connection slot that holds this socket, for a socket found ready.
// Null entries: every open connection counts as ready (media in TCP mode,
// whose non-blocking writes say themselves when a connection is full).
bool is_ready(const platform_socket_poll_entry* entries, size_t count, platform_socket socket) {
  if (entries == nullptr) return true;
  for (size_t index = 0; index < count; ++index) {
    if (entries[index].socket == socket && (entries[index].ready & platform_socket_writable) != 0) return true;
  }
  return false;
}

// Tries the slots from `start` on, wrapping, until one takes the packet.
// Caller holds the mutex. Returns the bytes written.
uint32_t try_slots(TunnelSocket* tunnel, const uint8_t* packet, uint32_t size, uint32_t start,
                   const platform_socket_poll_entry* entries, size_t count) {
  for (uint32_t step = 0; step < tunnel_socket_max_connections; ++step) {
    const uint32_t slot = (start + step) % tunnel_socket_max_connections;
    TunnelSendConnection& connection = tunnel->send[slot];
    const platform_socket socket = connection.socket.load();
    if (socket == platform_socket_none || connection.closing != 0 || !is_ready(entries, count, socket)) continue;
    // A packet must never straddle two bodies: one that does not fit in what is
    // left of this body ends the body here and goes on another connection.
    if (tunnel_socket_rolls_over(tunnel) && connection.bytes_sent + size > tunnel_socket_body_bytes) {
      tunnel_socket_finish_send_body(tunnel, slot);
      continue;
    }
    if (tunnel_socket_send_on_connection(&connection, packet, size) == 0) continue;
    connection.bytes_sent += size;
    tunnel->next_send_slot = slot;
    tunnel_socket_send_rollover(tunnel, slot);
    return size;
  }
  return 0;
}

// The transmission of one ready-made packet for the tunnel of `tunnel_id`.
// The caller holds the mutex; one level is released around every readiness
// wait and the tunnel found again afterwards, so that a caller holding it only
// once (the deferred-send thread) blocks no other sender while it waits for a
// writable connection.
uint32_t transmit_by_id(uint32_t tunnel_id, const uint8_t* packet, uint32_t size, int media, int fixed_connection,
                        uint32_t connection_index) {
  tunnel_socket_module& module = tunnel_socket_state();
  const uint32_t attempts = media != 0 ? 1 : tunnel_socket_control_attempts;
  const int64_t wait_ms = media != 0 ? 0 : static_cast<int64_t>(tunnel_socket_control_wait_ms);
  uint32_t written = 0;
  TunnelSocket* tunnel = tunnel_socket_find_locked(tunnel_id);
  if (tunnel == nullptr || tunnel->closing.load() != 0) {
    return 0;
  }
  if (tunnel->mode == tunnel_socket_mode_udp && media != 0) {
    // Lost when it cannot go: media never fall back to TCP one by one.
    written = tunnel_socket_send_udp(tunnel, packet, size);
    if (written == 0) module.statistics.udp_sends_failed++;
    return written;
  }
  const uint32_t start = fixed_connection != 0 && connection_index < tunnel_socket_max_connections
                             ? connection_index
                             : tunnel->next_send_slot;
  if (media != 0 && tunnel->mode == tunnel_socket_mode_tcp && tunnel->open_send != tunnel->closing_send) {
    // The zero-time readiness poll is the write itself: the connections are
    // non-blocking in TCP mode, and a full one refuses at once. This saves a
    // system call on every media packet.
    written = try_slots(tunnel, packet, size, start, nullptr, 0);
    if (written == 0) module.statistics.packets_dropped_no_connection++;
    return written;
  }
  uint32_t attempt = 0;
  for (; attempt < attempts; ++attempt) {
    if (tunnel->open_send != 0 && tunnel->open_send == tunnel->closing_send) {
      if (media == 0) {
        tunnel_socket_log(log_level_trace,
                          "Tunnel socket %u. Dropped a control packet because all connections are closing.",
                          tunnel_id);
        module.statistics.control_packets_dropped++;
      } else {
        module.statistics.packets_dropped_no_connection++;
      }
      return 0;
    }
    const uint64_t attempt_deadline_ms = platform_clock_ms() + static_cast<uint64_t>(wait_ms);
    platform_socket_poll_entry entries[tunnel_socket_max_connections];
    size_t count = 0;
    for (const TunnelSendConnection& connection : tunnel->send) {
      const platform_socket socket = connection.socket.load();
      if (socket != platform_socket_none && connection.closing == 0) {
        entries[count++] = platform_socket_poll_entry{socket, platform_socket_writable, 0};
      }
    }
    TUNNEL_UNLOCK();
    int ready = 0;
    if (count != 0) {
      ready = platform_socket_poll(entries, count, wait_ms);
    } else if (wait_ms != 0) {
      platform_sleep_ms(static_cast<uint64_t>(wait_ms));  // a replacement connection may open meanwhile
    }
    TUNNEL_LOCK();
    if (ready < 0) {
      module.statistics.packets_dropped_no_connection++;
      tunnel_socket_log(log_level_error, "Error finding ready tunnel_socket. Dropped %s packet. Error: %u",
                        packet_kind(media), static_cast<uint32_t>(platform_socket_last_os_error()));
      return 0;
    }
    tunnel = tunnel_socket_find_locked(tunnel_id);
    if (tunnel == nullptr || tunnel->closing.load() != 0) {
      return 0;
    }
    if (ready > 0) written = try_slots(tunnel, packet, size, start, entries, count);
    if (written != 0) break;
    if (media != 0) {
      module.statistics.packets_dropped_no_connection++;
      break;
    }
    // A connection that polled writable but took nothing still costs the
    // attempt its full wait, so that six attempts span three seconds.
    if (platform_clock_ms() < attempt_deadline_ms && attempt + 1 < attempts) {
      TUNNEL_UNLOCK();
      platform_clock_sleep_until_ms(attempt_deadline_ms);
      TUNNEL_LOCK();
      tunnel = tunnel_socket_find_locked(tunnel_id);
      if (tunnel == nullptr || tunnel->closing.load() != 0) {
        return 0;
      }
    }
  }
  if (written == 0 && media == 0 && attempt == attempts) {
    tunnel_socket_log(log_level_trace, "Tunnel socket %u. Dropped a control packet after hitting retry limit.",
                      tunnel_id);
    module.statistics.control_packets_dropped++;
  }
  return written;
}

}  // namespace

uint8_t* tunnel_socket_make_packet(TunnelSocket* tunnel, uint8_t mux_id, const void* payload, uint32_t length) {
  if (length == 0 || length > tunnel_socket_max_payload_bytes) return nullptr;
  auto* packet = new (std::nothrow) uint8_t[length + mux_header_bytes];
  if (packet == nullptr) return nullptr;
  TUNNEL_LOCK();
  const uint32_t id = tunnel->id;
  TUNNEL_UNLOCK();
  std::memcpy(mux_header_write(packet, mux_id, id, static_cast<uint16_t>(length)), payload, length);
  return packet;
}

uint32_t tunnel_socket_send_packet(TunnelSocket* tunnel, const void* data, uint32_t length, uint8_t mux_id,
                                   int media, int fixed_connection, uint32_t connection_index, int deferred) {
  tunnel_socket_module& module = tunnel_socket_state();
  if (tunnel == nullptr) return 0;
  if (length == 0 || length > tunnel_socket_max_payload_bytes) {
    TUNNEL_LOCK();
    module.statistics.sends_refused++;
    TUNNEL_UNLOCK();
    tunnel_socket_log(log_level_error, "Tunnel socket: refused to send a packet of %u bytes", length);
    return 0;
  }
  // Packets sent at once are built on the stack: no allocation per media packet.
  uint8_t stack_packet[tunnel_socket_max_payload_bytes + mux_header_bytes];
  uint8_t* packet = deferred != 0 ? tunnel_socket_make_packet(tunnel, mux_id, data, length) : stack_packet;
  if (packet == nullptr) return 0;
  const uint32_t size = length + static_cast<uint32_t>(mux_header_bytes);
  uint32_t result = 0;
  if (deferred != 0) {
    const uint32_t id = mux_header_tunnel_id(packet, size);
    if (message_queue_post2(module.deferred_send_queue, packet, size, &id, sizeof(id)) == 0) {
      TUNNEL_LOCK();
      module.statistics.deferred_packets_lost++;
      TUNNEL_UNLOCK();
      tunnel_socket_log(log_level_warning, "Tunnel socket %u: deferred send queue full, lost a packet of %u bytes (mux id %u)",
                        id, length, mux_id);
    }
    delete[] packet;
  } else {
    TUNNEL_LOCK();
    const uint32_t id = tunnel->id;
    std::memcpy(mux_header_write(packet, mux_id, id, static_cast<uint16_t>(length)), data, length);
    const uint32_t written = transmit_by_id(id, packet, size, media, fixed_connection, connection_index);
    TUNNEL_UNLOCK();
    result = written >= mux_header_bytes ? written - static_cast<uint32_t>(mux_header_bytes) : 0;
  }
  return result;
}

uint32_t tunnel_socket_send(TunnelSocket* tunnel, const void* data, uint32_t length, uint8_t mux_id, int media,
                            uint32_t connection_index) {
  return tunnel_socket_send_packet(tunnel, data, length, mux_id, media, 1, connection_index, media == 0);
}

uint32_t tunnel_socket_send_by_id(uint32_t tunnel_id, const void* data, uint32_t length, uint8_t mux_id, int media,
                                  uint32_t connection_index) {
  // Holding the module mutex keeps the record alive until the send has copied
  // what it needs; the transmit itself looks the tunnel up again by id.
  TUNNEL_LOCK();
  TunnelSocket* tunnel = tunnel_socket_find_locked(tunnel_id);
  uint32_t sent = 0;
  if (tunnel != nullptr && tunnel->destroy_requested == 0) {
    sent = tunnel_socket_send(tunnel, data, length, mux_id, media, connection_index);
  }
  TUNNEL_UNLOCK();
  return sent;
}

uint32_t tunnel_socket_send_control_by_id(uint32_t tunnel_id, const void* data, uint32_t length, uint8_t mux_id,
                                          int media) {
  TUNNEL_LOCK();
  TunnelSocket* tunnel = tunnel_socket_find_locked(tunnel_id);
  uint32_t sent = 0;
  if (tunnel != nullptr && tunnel->destroy_requested == 0) {
    sent = tunnel_socket_send_control(tunnel, data, length, mux_id, media);
  }
  TUNNEL_UNLOCK();
  return sent;
}

uint32_t tunnel_socket_send_control(TunnelSocket* tunnel, const void* data, uint32_t length, uint8_t mux_id,
                                    int media) {
  return tunnel_socket_send_packet(tunnel, data, length, mux_id, media, 0, 0, media == 0);
}

uint32_t tunnel_socket_send_ex(TunnelSocket* tunnel, const void* data, uint32_t length, uint8_t mux_id, int media,
                               int fixed_connection, uint32_t connection_index) {
  return tunnel_socket_send_packet(tunnel, data, length, mux_id, media, fixed_connection, connection_index,
                                   media == 0);
}

uint32_t tunnel_socket_transmit_packet(TunnelSocket* tunnel, const uint8_t* packet, uint32_t size, int media) {
  return tunnel_socket_transmit(tunnel, packet, size, media, 0, 0);
}

uint32_t tunnel_socket_transmit(TunnelSocket* tunnel, const uint8_t* packet, uint32_t size, int media,
                                int fixed_connection, uint32_t connection_index) {
  if (tunnel == nullptr) return 0;
  TUNNEL_LOCK();
  const uint32_t id = tunnel->id;
  // A caller that holds the mutex (control texts sent from inside the tunnel)
  // keeps holding it through the waits; the lock here is one more level.
  const uint32_t written = transmit_by_id(id, packet, size, media, fixed_connection, connection_index);
  TUNNEL_UNLOCK();
  return written;
}

uint32_t tunnel_socket_send_on_connection(TunnelSendConnection* connection, const uint8_t* data, uint32_t size) {
  TunnelSocket* tunnel = connection->tunnel;
  const platform_socket socket = connection->socket.load();
  if (socket == platform_socket_none || tunnel->closing.load() != 0) return 0;
  if (connection->rest != nullptr) {
    const uint32_t held = connection->rest_length - connection->rest_position;
    const long sent = platform_socket_send(socket, connection->rest + connection->rest_position, held);
    if (sent > 0) connection->rest_position += static_cast<uint32_t>(sent);
    // This packet was not written here: the stream must stay whole, so nothing
    // follows until the rest is out.
    if (connection->rest_position < connection->rest_length) return 0;
    free_rest(connection);
  }
  const long sent = platform_socket_send(socket, data, size);
  if (sent < 0) {
    if (platform_socket_last_error() != platform_socket_error::would_block) {
      tunnel_socket_log(log_level_trace, "Packet lost (%u bytes). TS: %u:%u. Error: %u. %*s", size, tunnel->id,
                        connection->number, static_cast<uint32_t>(platform_socket_last_os_error()),
                        logged_length(size), std::string_view(reinterpret_cast<const char*>(data), size));
    }
    return 0;
  }
  if (sent == 0) {
    tunnel_socket_log(log_level_trace, "Packet lost (%u bytes). Socket: %u. data: %*s", size, connection->number,
                      logged_length(size), std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  if (static_cast<uint32_t>(sent) < size) {
    tunnel_socket_log(log_level_trace, "Partial send (%u bytes of %u)", static_cast<uint32_t>(sent), size);
    if (!append_rest(connection, data + sent, size - static_cast<uint32_t>(sent))) {
      // The stream cannot be kept whole: the connection must go.
      (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::both);
    }
  }
  return size;
}

bool tunnel_socket_queue_rest(TunnelSendConnection* connection, const uint8_t* data, uint32_t size) {
  if (connection->rest != nullptr) return append_rest(connection, data, size);
  return tunnel_socket_send_on_connection(connection, data, size) == size;
}

void tunnel_socket_free_rest(TunnelSendConnection* connection) { free_rest(connection); }

bool tunnel_socket_flush_rest(TunnelSendConnection* connection) {
  if (connection->rest == nullptr) return true;
  const platform_socket socket = connection->socket.load();
  if (socket == platform_socket_none) return false;
  const long sent = platform_socket_send(socket, connection->rest + connection->rest_position,
                                         connection->rest_length - connection->rest_position);
  if (sent > 0) connection->rest_position += static_cast<uint32_t>(sent);
  if (connection->rest_position < connection->rest_length) return false;
  free_rest(connection);
  return true;
}

bool tunnel_socket_sendto_remote(TunnelReceiveConnection* connection, const char* data, size_t size) {
  const platform_socket socket = connection->socket.load();
  if (socket == platform_socket_none) return false;
  const long sent = platform_socket_send(socket, data, size);
  return sent == static_cast<long>(size);
}

bool tunnel_socket_send_control_text_tcp(TunnelSocket* tunnel, const char* text, int32_t first_slot) {
  const uint32_t length = static_cast<uint32_t>(std::strlen(text));
  uint8_t packet[mux_header_bytes + 64];
  if (length > 64) return false;
  std::memcpy(mux_header_write(packet, MUX_ID_CONTROL, tunnel->id, static_cast<uint16_t>(length)), text, length);
  return tunnel_socket_transmit(tunnel, packet, length + static_cast<uint32_t>(mux_header_bytes), 0, first_slot >= 0,
                                static_cast<uint32_t>(first_slot >= 0 ? first_slot : 0)) != 0;
}

void tunnel_socket_deferred_send_callup(void* /*user*/, void* message, uint32_t length) {
  uint32_t tunnel_id = 0;
  if (!message_queue_read_record(message, length, &tunnel_id)) return;
  const auto* packet = static_cast<const uint8_t*>(message) + sizeof(tunnel_id);
  // Transmitted without holding the module mutex through the waits, so that a
  // SIP packet waiting for a writable connection holds up no media sender.
  TUNNEL_LOCK();
  (void)transmit_by_id(tunnel_id, packet, length - static_cast<uint32_t>(sizeof(tunnel_id)), 0, 0, 0);
  TUNNEL_UNLOCK();
}

size_t tunnel_socket_build_close(uint8_t* buffer, uint32_t tunnel_id, uint32_t reason) {
  char text[24];
  const int32_t length = print_typed_to_buffer(text, "close_%u", reason);
  const uint16_t payload_length = static_cast<uint16_t>(length + 1);  // with its NUL
  uint8_t* payload = mux_header_write(buffer, MUX_ID_CONTROL, tunnel_id, payload_length);
  std::memcpy(payload, text, static_cast<size_t>(length) + 1);
  return mux_header_bytes + payload_length;
}

void tunnel_socket_send_close(TunnelSocket* tunnel, uint32_t reason) {
  tunnel_socket_log(log_level_trace, "Sending close msg: %u", reason);
  uint8_t packet[mux_header_bytes + 24];
  TUNNEL_LOCK();
  const size_t size = tunnel_socket_build_close(packet, tunnel->id, reason);
  for (TunnelSendConnection& connection : tunnel->send) {
    if (connection.socket.load() == platform_socket_none) continue;
    if (tunnel_socket_send_on_connection(&connection, packet, static_cast<uint32_t>(size)) != 0) {
      connection.bytes_sent += static_cast<uint32_t>(size);
    }
  }
  TUNNEL_UNLOCK();
}

size_t tunnel_socket_build_filler(uint8_t* buffer, uint32_t tunnel_id, uint32_t bytes) {
  std::memset(buffer, 0, bytes);
  if (bytes >= mux_header_bytes) {
    mux_header_write(buffer, MUX_ID_PADDING, tunnel_id, static_cast<uint16_t>(bytes - mux_header_bytes));
  }
  return bytes;
}
