// shared/tunnel/tunnel_socket_mux.cpp: the 12-byte mux header, the reassembly
// that cuts a receive connection's byte stream back into packets, and the
// dispatch of a packet by its mux id.
//
// The stream is framed strictly by the length field: a packet boundary is
// known from the previous packet's length, never guessed from the bytes, so a
// payload that happens to begin with "mux" is carried intact. At a boundary the
// only valid starts are a mux header, an HTTP head ("HTTP", or "POST" on the
// server side) and, at the very end of a rolled-over body, 1-11 filler bytes.
// Anything else means the stream is lost: the connection is dropped and
// replaced rather than resynchronised on a guess.
#include <cstring>

#include "shared/tunnel/tunnel_socket_internal.h"

namespace {

constexpr uint8_t header_blank = 0x20;
constexpr uint8_t header_line_feed = 0x0A;

// Whether the bytes held so far can still become a valid start of `what`.
bool could_begin(const uint8_t* held, size_t length, std::string_view what) {
  const size_t compared = length < what.size() ? length : what.size();
  return std::memcmp(held, what.data(), compared) == 0;
}

void count_bad_header(TunnelReceiveConnection* connection, const char* why) {
  TunnelSocket* tunnel = connection->tunnel;
  TUNNEL_LOCK();
  tunnel_socket_state().statistics.bad_headers++;
  const uint32_t id = tunnel->id;
  TUNNEL_UNLOCK();
  tunnel_socket_log(log_level_warning, "Tunnel socket %u rx conn %u: %s; replacing the connection", id,
                    connection->number, why);
}

// The bytes before the end of this slot's body, when the body rolls over.
uint32_t bytes_left_in_body(const TunnelReceiveConnection* connection) {
  if (!tunnel_socket_rolls_over(connection->tunnel)) return UINT32_MAX;
  if (connection->bytes_received >= tunnel_socket_body_bytes) return 0;
  return tunnel_socket_body_bytes - connection->bytes_received;
}

void packet_complete(TunnelReceiveConnection* connection, uint32_t wire_bytes) {
  TUNNEL_LOCK();
  connection->bytes_received += wire_bytes;
  tunnel_socket_receive_rollover(connection);
  TUNNEL_UNLOCK();
}

}  // namespace

uint8_t* mux_header_write_prefix(uint8_t* buffer, uint8_t mux_id, uint32_t tunnel_id) {
  buffer[0] = 'm';
  buffer[1] = 'u';
  buffer[2] = 'x';
  buffer[3] = mux_id;
  buffer[4] = static_cast<uint8_t>(tunnel_id >> 24);
  buffer[5] = static_cast<uint8_t>(tunnel_id >> 16);
  buffer[6] = static_cast<uint8_t>(tunnel_id >> 8);
  buffer[7] = static_cast<uint8_t>(tunnel_id);
  return buffer + 8;
}

uint8_t* mux_header_write(uint8_t* buffer, uint8_t mux_id, uint32_t tunnel_id, uint16_t payload_length) {
  uint8_t* position = mux_header_write_prefix(buffer, mux_id, tunnel_id);
  position[0] = static_cast<uint8_t>(payload_length >> 8);
  position[1] = static_cast<uint8_t>(payload_length);
  position[2] = header_blank;
  position[3] = header_line_feed;
  return position + 4;
}

bool mux_header_is_present(const uint8_t* data, size_t length) {
  return length > 2 && data[0] == 'm' && data[1] == 'u' && data[2] == 'x';
}

uint8_t mux_header_type(const uint8_t* data, size_t length) {
  return mux_header_is_present(data, length) && length > 3 ? data[3] : 0;
}

uint32_t mux_header_tunnel_id(const uint8_t* data, size_t length) {
  if (!mux_header_is_present(data, length) || length < 8) return 0;
  return (static_cast<uint32_t>(data[4]) << 24) | (static_cast<uint32_t>(data[5]) << 16) |
         (static_cast<uint32_t>(data[6]) << 8) | data[7];
}

uint16_t mux_header_length(const uint8_t* data, size_t length) {
  if (!mux_header_is_present(data, length) || length < 10) return 0;
  return static_cast<uint16_t>((data[8] << 8) | data[9]);
}

bool mux_datagram_payload(const uint8_t* data, size_t length, const uint8_t** payload, uint32_t* payload_length,
                          uint8_t* mux_id) {
  if (length < mux_header_bytes || !mux_header_is_present(data, length)) return false;
  const uint16_t field = mux_header_length(data, length);
  // Some senders count the header in the length field; both forms are accepted.
  if (field != length - mux_header_bytes && field != length) return false;
  *payload = data + mux_header_bytes;
  *payload_length = static_cast<uint32_t>(length - mux_header_bytes);
  *mux_id = data[3];
  return true;
}

void tunnel_socket_reset_reassembly(TunnelReceiveConnection* connection) {
  connection->fill = 0;
  connection->mux_id = 0;
  connection->expected_length = 0;
  connection->state = tunnel_socket_reassembly::between_packets;
}

bool tunnel_socket_receive_data(TunnelReceiveConnection* connection, const uint8_t* data, size_t length,
                                uint16_t remote_port, uint16_t local_port) {
  size_t position = 0;
  while (position < length) {
    const size_t left = length - position;
    switch (connection->state) {
      case tunnel_socket_reassembly::between_packets: {
        const uint32_t body_left = bytes_left_in_body(connection);
        if (body_left < mux_header_bytes && body_left > 0) {
          connection->state = tunnel_socket_reassembly::filler;
          connection->expected_length = body_left;
          connection->fill = 0;
          break;
        }
        const uint8_t first = data[position];
        connection->fill = 0;
        if (first == 'm') {
          connection->state = tunnel_socket_reassembly::header;
        } else if (first == 'H' || first == 'P') {
          connection->state = tunnel_socket_reassembly::http_head;
        } else {
          tunnel_socket_log(log_level_trace, "incomplete old packet");
          count_bad_header(connection, "no packet at a packet boundary");
          return false;
        }
        break;
      }
      case tunnel_socket_reassembly::filler: {
        const uint32_t wanted = connection->expected_length - connection->fill;
        const uint32_t taken = left < wanted ? static_cast<uint32_t>(left) : wanted;
        connection->fill += taken;
        position += taken;
        if (connection->fill == connection->expected_length) {
          const uint32_t filler = connection->fill;
          tunnel_socket_reset_reassembly(connection);
          packet_complete(connection, filler);
        }
        break;
      }
      case tunnel_socket_reassembly::header: {
        const uint32_t wanted = static_cast<uint32_t>(mux_header_bytes) - connection->fill;
        const uint32_t taken = left < wanted ? static_cast<uint32_t>(left) : wanted;
        std::memcpy(connection->buffer + connection->fill, data + position, taken);
        connection->fill += taken;
        position += taken;
        if (!could_begin(connection->buffer, connection->fill, "mux")) {
          count_bad_header(connection, "bad mux header");
          return false;
        }
        if (connection->fill < mux_header_bytes) break;
        const uint8_t* header = connection->buffer;
        const uint16_t payload_length = mux_header_length(header, mux_header_bytes);
        const uint8_t mux_id = header[3];
        if (header[10] != header_blank || header[11] != header_line_feed) {
          count_bad_header(connection, "bad mux header");
          return false;
        }
        if (payload_length == 0 && mux_id == MUX_ID_PADDING) {
          tunnel_socket_reset_reassembly(connection);  // an empty filler packet
          packet_complete(connection, mux_header_bytes);
          break;
        }
        if (payload_length == 0 || payload_length > tunnel_socket_max_payload_bytes) {
          tunnel_socket_log(log_level_trace, "discarded packet because too large: media sz=%u", payload_length);
          count_bad_header(connection, "bad mux length");
          return false;
        }
        connection->mux_id = mux_id;
        connection->expected_length = payload_length;
        connection->fill = 0;
        connection->state = tunnel_socket_reassembly::payload;
        break;
      }
      case tunnel_socket_reassembly::payload: {
        const uint32_t wanted = connection->expected_length - connection->fill;
        const uint32_t taken = left < wanted ? static_cast<uint32_t>(left) : wanted;
        std::memcpy(connection->buffer + connection->fill, data + position, taken);
        connection->fill += taken;
        position += taken;
        if (connection->fill < connection->expected_length) break;
        const uint32_t payload_length = connection->expected_length;
        const uint8_t mux_id = connection->mux_id;
        tunnel_socket_reset_reassembly(connection);
        tunnel_socket_dispatch_packet(connection->tunnel, connection->buffer, payload_length, mux_id, 0, remote_port,
                                      local_port);
        packet_complete(connection, payload_length + static_cast<uint32_t>(mux_header_bytes));
        break;
      }
      case tunnel_socket_reassembly::http_head: {
        const uint32_t room = static_cast<uint32_t>(sizeof(connection->buffer)) - connection->fill;
        const uint32_t appended = left < room ? static_cast<uint32_t>(left) : room;
        std::memcpy(connection->buffer + connection->fill, data + position, appended);
        connection->fill += appended;
        position += appended;
        if (!could_begin(connection->buffer, connection->fill, "HTTP") &&
            !could_begin(connection->buffer, connection->fill, "POST")) {
          count_bad_header(connection, "no packet at a packet boundary");
          return false;
        }
        // The handler may reset this connection (a 580 answer closes it), so
        // the fill is taken first.
        const uint32_t held_bytes = connection->fill;
        const size_t consumed = tunnel_socket_handle_get_response(connection, connection->buffer, held_bytes);
        if (consumed == 0) {
          if (held_bytes < sizeof(connection->buffer)) break;  // wait for the rest of the head
          tunnel_socket_log(log_level_trace, "discarded packet because too large: http");
          TUNNEL_LOCK();
          tunnel_socket_state().statistics.oversized_heads++;
          TUNNEL_UNLOCK();
          count_bad_header(connection, "HTTP head too large");
          return false;
        }
        const uint32_t leftover = held_bytes > consumed ? held_bytes - static_cast<uint32_t>(consumed) : 0;
        tunnel_socket_reset_reassembly(connection);
        if (leftover <= appended) {
          position -= leftover;  // those bytes of this read follow the head: read them as stream
        } else {
          // Bytes held from earlier reads follow the head: read them first.
          uint8_t held[tunnel_socket_read_bytes];
          std::memcpy(held, connection->buffer + consumed, leftover);
          if (!tunnel_socket_receive_data(connection, held, leftover, remote_port, local_port)) return false;
        }
        break;
      }
    }
  }
  return true;
}

void tunnel_socket_dispatch_packet(TunnelSocket* tunnel, const uint8_t* payload, uint32_t length, uint8_t mux_id,
                                   int by_udp, uint16_t remote_port, uint16_t local_port) {
  TUNNEL_LOCK();
  if (tunnel->destroy_requested != 0) {
    tunnel_socket_destroy_locked(tunnel, __FILE__, __LINE__);
    TUNNEL_UNLOCK();
    return;
  }
  if (by_udp != 0 && local_port == 0) local_port = tunnel->local_udp_port;
  const TunnelOwnerOps* owner = tunnel->owner;
  void* user = tunnel->user;
  const uint32_t remote_address = tunnel->remote_address;
  const uint32_t local_address = tunnel->local_address;
  switch (mux_id) {
    case MUX_ID_CONTROL:
      tunnel_socket_handle_control_message(tunnel, payload, length);
      TUNNEL_UNLOCK();
      return;
    case MUX_ID_BANDWIDTH_TEST:
      tunnel_socket_count_test_data(tunnel, payload, length);
      TUNNEL_UNLOCK();
      return;
    case MUX_ID_PADDING:
      TUNNEL_UNLOCK();
      return;
    default:
      break;
  }
  TUNNEL_UNLOCK();
  // The data call-up runs without the module mutex: the owner's work on a
  // packet (the SIP stack's intake) must not hold up the other connections.
  if (owner != nullptr && owner->data != nullptr) {
    owner->data(user, payload, length, mux_id, remote_address, remote_port, local_address, local_port);
    return;
  }
  TUNNEL_LOCK();
  tunnel_socket_state().statistics.packets_without_owner++;
  TUNNEL_UNLOCK();
  tunnel_socket_log(log_level_warning, "Tunnel socket %u: no owner, dropped a packet of %u bytes (mux id %u)",
                    tunnel->id, length, static_cast<uint32_t>(mux_id));
}

const char* tunnel_socket_dispatch_packet_by_id(uint32_t tunnel_id, uint32_t source_ipv4, const uint8_t* payload,
                                                uint32_t length, uint8_t mux_id, int by_udp, uint16_t remote_port,
                                                uint16_t local_port) {
  TUNNEL_LOCK();
  TunnelSocket* tunnel = tunnel_socket_find_locked(tunnel_id);
  if (tunnel == nullptr || tunnel->remote_address != source_ipv4) {
    TUNNEL_UNLOCK();
    return tunnel == nullptr ? "no such tunnel" : "not from the far end";
  }
  if (tunnel->closing.load() != 0) {
    tunnel_socket_destroy_locked(tunnel, __FILE__, __LINE__);
    TUNNEL_UNLOCK();
    return nullptr;
  }
  // The hold keeps the record through the data call-up, which runs without
  // the mutex; a destroy meanwhile waits for it.
  tunnel->dispatch_holds++;
  TUNNEL_UNLOCK();
  tunnel_socket_dispatch_packet(tunnel, payload, length, mux_id, by_udp, remote_port, local_port);
  TUNNEL_LOCK();
  tunnel->dispatch_holds--;
  if (tunnel->destroy_requested != 0) tunnel_socket_destroy_locked(tunnel, __FILE__, __LINE__);
  TUNNEL_UNLOCK();
  return nullptr;
}
