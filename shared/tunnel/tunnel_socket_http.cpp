// shared/tunnel/tunnel_socket_http.cpp: the HTTP side of a tunnel: the request
// heads the client writes and the answers the MCU writes back on both kinds of
// connection.
#include <cstring>
#include <string_view>

#include "shared/misc/text_buffer.h"
#include "shared/tunnel/tunnel_socket_internal.h"

namespace {

// Ends a head, and also ends the body of the first answer, which is not measured by
// Content-Length.
constexpr std::string_view blank_line = "\r\n\r\n";

// The first line of a head, for logs.
std::string_view first_line(std::string_view head) {
  const size_t end = head.find("\r\n");
  return end == std::string_view::npos ? head : head.substr(0, end);
}

// The %*s formats take the length as an int ahead of the text, because a string_view into a
// receive buffer has no terminating zero.
int line_length(std::string_view text) { return static_cast<int>(text.size()); }

// Each line ends in CRLF but no blank line follows, so the caller can go on adding header lines
// and must end the head itself.
void write_common_lines(TextBuffer* text, const TunnelSocket* tunnel) {
  text_buffer_print_typed(text, "Host: %I\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n", tunnel->remote_address);
}

// Which connection an answer came on: the log texts differ.
enum class answer_side : uint8_t { receive, send };

// A status that ends the tunnel with a reason of its own. The two texts are not interchangeable:
// receive_text is printed with the tunnel id as argument, send_text with none.
struct status_close {
  int status;
  uint32_t reason;
  const char* receive_text;  // "%u" is the tunnel id
  const char* send_text;
};
// handle_answer searches this table first; a status that is not listed falls through to its
// general rules.
constexpr status_close status_closes[] = {
    {404, tunnel_socket_reason_connection,
     "Tunnel Socket %u Disconnect: The MCU has already ended this tunnel socket connection",
     "The MCU has already ended this tunnel socket connection"},
    {500, tunnel_socket_reason_internal_error, "Tunnel Socket %u Disconnect: MCU or Proxy has reported an internal error",
     "MCU or Proxy has reported an internal error"},
    {502, tunnel_socket_reason_proxy, "Tunnel Socket %u Disconnect: A Proxy has complained about an http request.",
     "A Proxy has complained about an http request."},
};

}  // namespace

// The error body: once head and Content-Length bytes are present, dispatches a
// close packet it may carry and logs any text. Returns the bytes consumed (head
// and body), or 0 while the body is incomplete.
size_t tunnel_socket_report_http_error(TunnelSocket* tunnel, std::string_view data, size_t head_length, int status) {
  uint64_t body_length = 0;
  // A missing or unreadable length counts as an empty body, so the head alone is consumed.
  if (!tunnel_socket_find_number(data.substr(0, head_length), "Content-Length", &body_length)) body_length = 0;
  // With a head of 120 bytes and a Content-Length of 30, 140 bytes of data leave only 20 for the
  // body and the result is 0; with 150 the whole answer is there.
  if (body_length > data.size() - head_length) return 0;  // also rejects absurd lengths
  std::string_view body = data.substr(head_length, static_cast<size_t>(body_length));
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  if (mux_header_is_present(bytes, body.size()) && body.size() >= mux_header_bytes) {
    const uint16_t payload_length = mux_header_length(bytes, body.size());
    // The payload must be non-empty and fit in what follows the mux header. Otherwise nothing is
    // dispatched and the whole body is treated as text below.
    if (payload_length != 0 && payload_length <= body.size() - mux_header_bytes) {
      tunnel_socket_dispatch_packet(tunnel, bytes + mux_header_bytes, payload_length, mux_header_type(bytes, body.size()),
                                    0, 0, 0);
      // What remains after the packet is logged as text.
      body.remove_prefix(mux_header_bytes + payload_length);
    }
  }
  if (!body.empty()) {
    // Of the statuses handle_answer sends here, a redirect such as 302 is a warning and anything
    // from 400 up is an error.
    const int32_t level = status < 400 ? log_level_warning : log_level_error;
    // A whole web page, as a proxy may send, is not copied into the log.
    if (body.find("<html>") != std::string_view::npos) {
      tunnel_socket_log(level, "Got HTTP error response with html message.");
    } else {
      tunnel_socket_log(level, "Error msg from far end: %*s", line_length(body), body);
    }
  }
  // Uses the announced length, not body.size(), which shrinks when a packet is taken off the
  // front.
  return head_length + static_cast<size_t>(body_length);
}

namespace {

// Head, blank line and Content-Length bytes of a request that arrived where an
// answer was expected; 0 until all are present.
size_t skip_request(std::string_view data, size_t head_length) {
  // Measures a request by the same Content-Length rule as tunnel_socket_report_http_error, but
  // neither dispatches nor logs its body.
  uint64_t body_length = 0;
  if (!tunnel_socket_find_number(data.substr(0, head_length), "Content-Length", &body_length)) body_length = 0;
  if (body_length > data.size() - head_length) return 0;
  return head_length + static_cast<size_t>(body_length);
}

// The first answer's body: unique id, UDP port, tunnel version. Caller holds the mutex.
void take_first_answer(TunnelSocket* tunnel, std::string_view head, std::string_view body) {
  tunnel_socket_log(log_level_info, "Tunnel socket received initial 200 OK. Proceeding with connection");
  // Moving on from the initial state makes tunnel_socket_handle_get_response treat a later 200 as
  // a plain head instead of parsing a first answer again.
  tunnel->connection_state = tunnel_socket_state_initial_answer;
  const tunnel_socket_first_answer answer = tunnel_socket_parse_first_answer(body);
  if (answer.unique_id != 0) {
    tunnel_socket_rename(tunnel, answer.unique_id);
  } else {
    tunnel_socket_log(log_level_error, "Tunnel Socket %u Disconnect: Unique id has not been confirmed. MCU is out of date",
                      tunnel->id);
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_out_of_date);
  }
  // A missing port leaves the UDP state as it was, while a port of 0 is an explicit statement that
  // the far end has no UDP.
  if (answer.has_udp_port) {
    if (answer.udp_port == 0) {
      tunnel_socket_log(log_level_trace, "No UDP for far end");
      tunnel->udp_state = tunnel_socket_udp_tcp;
    } else {
      tunnel->remote_udp_port = answer.udp_port;
    }
  }
  tunnel->peer_version = answer.tunnel_version;
  // An equal or newer peer version is accepted; only an older one ends the tunnel.
  if (tunnel->peer_version < tunnel_socket_protocol_version) {
    tunnel_socket_log(log_level_error, "Tunnel Socket %u Disconnect: MCU is out of date", tunnel->id);
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_out_of_date);
  }
  // The leading CRLF makes the name match only at the start of a header line. The kind matters
  // later: ts_destination_refresh gives a TCP tunnel a direct route only when it is direct.
  if (head.find("\r\nProxy-Connection") != std::string_view::npos) {
    tunnel->kind = tunnel_socket_kind_proxy;
    tunnel_socket_log(log_level_trace, "Tunnel socket TCP connection Proxy ");
  } else {
    tunnel->kind = tunnel_socket_kind_direct;
    tunnel_socket_log(log_level_trace, "Tunnel socket TCP connection Direct");
  }
  tunnel_socket_open_send_connection(tunnel);
  // A nonzero close_reason stops the setup before a transport is chosen.
  if (tunnel->close_reason != 0) return;
  // True either because the far end answered with port 0 or because the tunnel was already limited
  // to TCP, in which case its first GET said _noudp.
  if (tunnel->udp_state == tunnel_socket_udp_tcp) {
    tunnel_socket_log(log_level_trace, "Not attempting UDP tunneling");
    tunnel_socket_use_tcp(tunnel, 0);
  } else {
    tunnel_socket_log(log_level_trace, "Attempt UDP tunneling");
    tunnel_socket_start_udp_probing(tunnel);
  }
}

// What both kinds of connection do with an answer's status. Caller holds the
// mutex. Returns the bytes consumed (0: wait for more).
size_t handle_answer(TunnelSocket* tunnel, std::string_view data, size_t head_length, int status, answer_side side,
                     TunnelReceiveConnection* receive, TunnelSendConnection* send) {
  // The order is: listed statuses, unreadable heads, requests, interim and success answers, then
  // everything else. Of receive and send, the caller passes the connection the answer came on and
  // null for the other.
  const std::string_view head = data.substr(0, head_length);
  for (const status_close& entry : status_closes) {
    if (entry.status != status) continue;
    const size_t consumed = tunnel_socket_report_http_error(tunnel, data, head_length, status);
    // Waiting happens before anything is reported, so an answer that arrives in pieces closes the
    // tunnel once, when its body is complete.
    if (consumed == 0) return 0;
    if (side == answer_side::receive) {
      // The format comes from the table at run time, so it is wrapped in print_runtime_format
      // instead of being a literal.
      tunnel_socket_log(log_level_error, print_runtime_format{entry.receive_text}, tunnel->id);
    } else {
      tunnel_socket_log(log_level_error, print_runtime_format{entry.send_text});
    }
    tunnel_socket_report_close(tunnel, entry.reason);
    return consumed;
  }
  // tunnel_socket_classify_head gives -1 for a head that starts with HTTP but has no usable
  // status. Only the head is dropped and the tunnel stays open.
  if (status == -1) {
    if (side == answer_side::receive) {
      tunnel_socket_log(log_level_error, "Tunnel %u: Garbage HTTP header received by rx socket.", tunnel->id);
    } else {
      tunnel_socket_log(log_level_error, "Tunnel: Garbage HTTP header received by rx socket");
    }
    return head_length;
  }
  // Values below 100 are not HTTP statuses: 0, 1 and 2 are the codes tunnel_socket_classify_head
  // uses for requests. The request is skipped together with its body so that parsing resumes at
  // the next head.
  if (status >= 0 && status < 100) {
    const size_t consumed = skip_request(data, head_length);
    if (consumed == 0) return 0;
    const std::string_view line = first_line(head);
    if (side == answer_side::receive) {
      tunnel_socket_log(log_level_error, "Tunnel socket %u: Unrecognised HTTP request: %*s", tunnel->id,
                        line_length(line), line);
    } else {
      tunnel_socket_log(log_level_error, "Unrecognised HTTP request on tunnel socket: %*s", line_length(line), line);
    }
    return consumed;
  }
  if (status >= 100 && status <= 299) {
    // Any other success or interim answer leaves the connection as it is.
    tunnel_socket_log(log_level_trace, "Tunnel socket %u: HTTP %d answer taken; connection stays", tunnel->id, status);
    // Content-Length is not looked at here. A 200 reaches this point from the send side only,
    // since tunnel_socket_handle_get_response takes a 200 on a receive connection itself.
    return head_length;
  }
  // 580 (too many connections) and every other answer end the tunnel.
  const size_t consumed = tunnel_socket_report_http_error(tunnel, data, head_length, status);
  if (consumed == 0) return 0;
  if (status == 580) {
    // For a 580 the connection that carried the answer is closed first.
    // tunnel_socket_take_send_answer has to check for this before it goes on with its buffer.
    if (receive != nullptr) tunnel_socket_receive_connection_closed(receive, 0, receive->socket.load());
    if (send != nullptr) tunnel_socket_send_connection_closed(send, send->socket.load());
    // The counts are equal when each open receive connection is already closing, for instance 2
    // open and 2 closing. No usable one is left, which contradicts the claim of too many.
    if (tunnel->open_receive == tunnel->closing_receive) {
      if (side == answer_side::receive) {
        tunnel_socket_log(log_level_error,
                          "Tunnel Socket %u Disconnect: No recv connections open but the MCU claims there are too many.",
                          tunnel->id);
      } else {
        tunnel_socket_log(log_level_error, "No recv connections open but the MCU claims there are too many");
      }
      tunnel_socket_report_close(tunnel, tunnel_socket_reason_remote_blank);
    }
  }
  const std::string_view line = first_line(head);
  if (side == answer_side::receive) {
    tunnel_socket_log(log_level_trace, "Tunnel socket %u: Unrecognised HTTP response. %*s", tunnel->id,
                      line_length(line), line);
  } else {
    tunnel_socket_log(log_level_trace, "Unrecognised HTTP message in Tunnel Socket. %*s", line_length(line), line);
  }
  tunnel_socket_report_close(tunnel, tunnel_socket_reason_remote_blank);
  return consumed;
}

}  // namespace

// Offers version, id and UDP port in the path. For id 7 and local port 5000 the path ends in
// _7_udp5000, and for a tunnel limited to TCP in _7_noudp. Returns the length of the text written.
size_t tunnel_socket_build_first_get(char* buffer, size_t size, const TunnelSocket* tunnel) {
  TextBuffer text = text_buffer_over(buffer, size);
  text_buffer_print_typed(&text, "GET /%s%s_v%u_%u", tunnel_socket_path_prefix, tunnel->service_name,
                          tunnel_socket_protocol_version, tunnel->id);
  if (tunnel->udp_state != tunnel_socket_udp_tcp) {
    text_buffer_print_typed(&text, "_udp%u", tunnel->local_udp_port);
  } else {
    text_buffer_print_typed(&text, "_noudp");
  }
  text_buffer_print_typed(&text, " HTTP/1.1\r\n");
  write_common_lines(&text, tunnel);
  text_buffer_print_typed(&text, "Accept: %s\r\n\r\n", tunnel_socket_content_type);
  return static_cast<size_t>(text.length);
}

// Names the tunnel by service and id alone; version and UDP port are sent only in the first GET.
size_t tunnel_socket_build_later_get(char* buffer, size_t size, const TunnelSocket* tunnel) {
  TextBuffer text = text_buffer_over(buffer, size);
  text_buffer_print_typed(&text, "GET /%s%s_%u HTTP/1.1\r\n", tunnel_socket_path_prefix, tunnel->service_name,
                          tunnel->id);
  write_common_lines(&text, tunnel);
  text_buffer_print_typed(&text, "Accept: %s\r\n\r\n", tunnel_socket_content_type);
  return static_cast<size_t>(text.length);
}

// Writes just the head. It announces a body of tunnel_socket_body_bytes, which HTTP expects to
// follow on the same connection.
size_t tunnel_socket_build_post(char* buffer, size_t size, const TunnelSocket* tunnel) {
  TextBuffer text = text_buffer_over(buffer, size);
  text_buffer_print_typed(&text, "POST /%s%s_%u HTTP/1.1\r\n", tunnel_socket_path_prefix, tunnel->service_name,
                          tunnel->id);
  write_common_lines(&text, tunnel);
  text_buffer_print_typed(&text, "Content-Type: %s\r\nContent-Length: %u\r\n\r\n", tunnel_socket_content_type,
                          tunnel_socket_body_bytes);
  return static_cast<size_t>(text.length);
}

// Returns the status of an answer, or a small code for anything else: 1 for GET, 2 for POST, 0 for
// an unknown start and -1 for an HTTP line without a usable status. Callers tell the two groups
// apart by comparing with 100.
int tunnel_socket_classify_head(std::string_view head) {
  if (head.size() > 4 && head.substr(0, 4) == "HTTP") {
    // In "HTTP/1.1 200 OK" the first blank is at index 8; the loop reads 2, 0 and 0 and stops at
    // the next blank with three digits, giving 200.
    const size_t blank = head.find(' ');
    if (blank != std::string_view::npos) {
      size_t position = blank + 1;
      uint32_t number = 0;
      size_t digits = 0;
      // Reading stops after four digits, so a long run of digits cannot overflow. Four digits are
      // then rejected below, and 2000 gives -1 instead of 200.
      while (position < head.size() && head[position] >= '0' && head[position] <= '9' && digits < 4) {
        number = number * 10 + static_cast<uint32_t>(head[position] - '0');
        ++position;
        ++digits;
      }
      if (digits > 0 && digits < 4 && head.find("\r\n", position) != std::string_view::npos) {
        return static_cast<int>(number);
      }
    }
    tunnel_socket_log(log_level_warning, "Bad HTTP header in tunnel socket");
    return -1;
  }
  // Just the leading letters are compared. A shorter head is fine, because substr cuts the length
  // to what is there.
  if (head.substr(0, 4) == "POST") return 2;
  if (head.substr(0, 3) == "GET") return 1;
  return 0;
}

tunnel_socket_first_answer tunnel_socket_parse_first_answer(std::string_view body) {
  tunnel_socket_first_answer answer;
  uint64_t value = 0;
  // An id of 0 would make every packet of the tunnel look unaddressed: it
  // counts as missing, as does one that does not fit in 32 bits.
  if (tunnel_socket_find_number(body, "unique_id=", &value)) answer.unique_id = static_cast<uint32_t>(value);
  // A port above 65535 is treated like a missing one, so the cast below never cuts off bits.
  if (tunnel_socket_find_number(body, "udp_port=", &value) && value <= 0xFFFF) {
    answer.has_udp_port = true;
    answer.udp_port = static_cast<uint16_t>(value);
  }
  // The cast loses nothing, because tunnel_socket_find_number refuses values above UINT32_MAX.
  if (tunnel_socket_find_number(body, "tunnel_version=", &value)) answer.tunnel_version = static_cast<uint32_t>(value);
  return answer;
}

// Reads the decimal number after the first occurrence of name, with upper and lower case
// distinguished. On failure it returns false and leaves *value untouched, so callers must test the
// result before using it.
bool tunnel_socket_find_number(std::string_view text, std::string_view name, uint64_t* value) {
  const size_t at = text.find(name);
  if (at == std::string_view::npos) return false;
  size_t position = at + name.size();
  // Skipping blanks, tabs and colons lets one function read both "Content-Length: 30" and
  // "udp_port=5000", where the equals sign is part of the name.
  while (position < text.size() && (text[position] == ' ' || text[position] == '\t' || text[position] == ':')) {
    ++position;
  }
  uint64_t number = 0;
  size_t digits = 0;
  while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
    number = number * 10 + static_cast<uint64_t>(text[position] - '0');
    // Checked after each digit, so the number stays below about ten times UINT32_MAX and the
    // 64-bit value cannot wrap, however many digits follow.
    if (number > UINT32_MAX) return false;
    ++position;
    ++digits;
  }
  // A name followed by something other than a digit counts as not found; later occurrences are not
  // tried.
  if (digits == 0) return false;
  *value = number;
  return true;
}

// Returns how many bytes were used up, or 0 if more must arrive first. On 0 nothing has been acted
// on, so the caller can offer the same bytes again with more behind them.
size_t tunnel_socket_handle_get_response(TunnelReceiveConnection* connection, const uint8_t* bytes, size_t length) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), length);
  const size_t head_end = data.find(blank_line);
  if (head_end == std::string_view::npos) return 0;
  const size_t head_length = head_end + blank_line.size();
  const int status = tunnel_socket_classify_head(data.substr(0, head_length));
  TunnelSocket* tunnel = connection->tunnel;
  // Held across the whole decision, because take_first_answer and handle_answer rely on the caller
  // for the mutex.
  TUNNEL_LOCK();
  size_t consumed = 0;
  if (status == 200) {
    if (tunnel->connection_state == tunnel_socket_state_initial_get_sent) {
      // The search starts behind the head so that its own blank line is not found again. With a
      // head of 100 bytes and a body of 40, body_end is 140 and 144 bytes are consumed.
      const size_t body_end = data.find(blank_line, head_length);
      if (body_end != std::string_view::npos) {
        take_first_answer(tunnel, data.substr(0, head_length), data.substr(head_length, body_end - head_length));
        consumed = body_end + blank_line.size();
      }
    } else {
      // Only the head is taken; the bytes behind it are left for the caller.
      consumed = head_length;
    }
  } else {
    consumed = handle_answer(tunnel, data, head_length, status, answer_side::receive, connection, nullptr);
  }
  TUNNEL_UNLOCK();
  return consumed;
}

// The send side's counterpart of tunnel_socket_handle_get_response. It has no case of its own for
// 200, which handle_answer lets pass as a success.
size_t tunnel_socket_handle_http_status(TunnelSendConnection* connection, const uint8_t* bytes, size_t length) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), length);
  const size_t head_end = data.find(blank_line);
  if (head_end == std::string_view::npos) return 0;
  const size_t head_length = head_end + blank_line.size();
  const int status = tunnel_socket_classify_head(data.substr(0, head_length));
  TUNNEL_LOCK();
  const size_t consumed =
      handle_answer(connection->tunnel, data, head_length, status, answer_side::send, nullptr, connection);
  TUNNEL_UNLOCK();
  return consumed;
}

namespace {

// Whether the send slot still holds the connection an answer came on (an
// answer may close it: 580).
bool send_connection_is(TunnelSendConnection* connection, platform_socket socket, uint32_t number) {
  TUNNEL_LOCK();
  // The system can give a closed socket's value to a new connection, so the number is compared as
  // well.
  const bool same = connection->socket.load() == socket && connection->number == number;
  TUNNEL_UNLOCK();
  return same;
}

void count_answer_statistics(uint32_t held, uint32_t dropped_bytes) {
  // Avoids taking the module mutex when there is nothing to add.
  if (held == 0 && dropped_bytes == 0) return;
  TUNNEL_LOCK();
  tunnel_socket_statistics& statistics = tunnel_socket_state().statistics;
  statistics.answers_held += held;
  statistics.answer_bytes_dropped += dropped_bytes;
  TUNNEL_UNLOCK();
}

}  // namespace

// Collects the bytes read on a send connection in its answer buffer and hands over each complete
// answer, keeping an unfinished one for the next call. The socket and number say which connection
// the bytes were read from. The buffer fields are changed without the module mutex, so two calls
// for the same connection must not overlap.
void tunnel_socket_take_send_answer(TunnelSendConnection* connection, platform_socket socket, uint32_t number,
                                    const uint8_t* data, size_t length) {
  if (connection->answer_socket != socket || connection->answer_number != number) {
    // Bytes held for an earlier connection of this slot belong to no answer now.
    connection->answer_fill = 0;
    connection->answer_socket = socket;
    connection->answer_number = number;
  }
  uint32_t dropped_bytes = 0;
  while (length > 0) {
    // Never 0 here, since a buffer that is full at the end of a pass is emptied, so each pass
    // makes progress. If the buffer were 1024 bytes with 300 held, 1000 new bytes would go in as
    // 724 and then 276.
    const size_t room = sizeof(connection->answer) - connection->answer_fill;
    const size_t taken = length < room ? length : room;
    std::memcpy(connection->answer + connection->answer_fill, data, taken);
    connection->answer_fill += static_cast<uint32_t>(taken);
    data += taken;
    length -= taken;
    size_t position = 0;
    // One read can bring several answers, so parsing goes on until the buffer is used up or an
    // answer is incomplete.
    while (position < connection->answer_fill) {
      // A served tunnel's send connections are the client's GETs: what comes
      // back on them are further GET heads, not answers.
      const size_t consumed =
          connection->tunnel->outgoing != 0
              ? tunnel_socket_handle_http_status(connection, connection->answer + position,
                                                 connection->answer_fill - position)
              : tunnel_socket_answer_get(connection, connection->answer + position, connection->answer_fill - position);
      if (consumed == 0) break;  // the rest of this answer comes with a later read
      position += consumed;
      // Checked after each answer, before the buffer is read again. The bytes given up here are
      // not added to the dropped count.
      if (!send_connection_is(connection, socket, number)) {
        connection->answer_fill = 0;  // the answer closed the connection: the rest is moot
        count_answer_statistics(0, dropped_bytes);
        return;
      }
    }
    connection->answer_fill -= static_cast<uint32_t>(position);
    // The two ranges can overlap, which memmove allows and memcpy does not.
    std::memmove(connection->answer, connection->answer + position, connection->answer_fill);
    // Still full means nothing was consumed in this pass. Dropping the contents makes room, and
    // parsing goes on with whatever bytes follow.
    if (connection->answer_fill == sizeof(connection->answer)) {
      // A head (or an error body) longer than the buffer can never be taken.
      tunnel_socket_log(log_level_error, "Unable to process some data in tx socket rx fn");
      dropped_bytes += connection->answer_fill;
      connection->answer_fill = 0;
    }
  }
  // Counts calls that end with an unfinished answer, not answers: one that arrives in three reads
  // adds 2.
  count_answer_statistics(connection->answer_fill != 0 ? 1 : 0, dropped_bytes);
}
