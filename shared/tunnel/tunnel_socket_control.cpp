// shared/tunnel/tunnel_socket_control.cpp: the control texts of type-254
// packets: how each is recognised and when it is accepted. The first entry of
// the table that matches decides.
#include <cstring>
#include <string_view>

#include "shared/tunnel/tunnel_socket_internal.h"

namespace {

// Turns the text of a received control packet into a change of tunnel state, and builds some of
// the same texts for sending. The dispatcher takes the tunnel lock, finds the table entry whose
// text matches and passes what follows it to that entry's handler, which checks the value and the
// tunnel's state before acting. Handlers therefore run with the lock held, and they drop a message
// that is malformed or comes in the wrong state without replying. The senders write the layouts
// that the handlers parse.
constexpr size_t scratch_bytes = 64;
constexpr size_t value_limit = 31;  // characters after a prefix

enum class match : uint8_t { exact, prefix };

struct control_entry {
  // With exact the whole packet must equal the text, so the handler gets an empty value; with
  // prefix it gets whatever follows.
  std::string_view text;
  match how;
  void (*handle)(TunnelSocket* tunnel, std::string_view value);
};

// A decimal value of 1-31 characters after a prefix (digits first; the rest
// is what a later field reads). False when the value is missing or too long.
bool read_decimal(std::string_view value, uint32_t* number, std::string_view* rest) {
  // On false neither output is written. The limit covers the whole value, so for a two-number
  // message it counts both numbers and the separator.
  if (value.empty() || value.size() > value_limit) return false;
  // The value is read from a NUL-terminated copy, as the far end's digits may
  // be followed by anything.
  char scratch[scratch_bytes];
  std::memcpy(scratch, value.data(), value.size());
  scratch[value.size()] = '\0';
  uint64_t parsed = 0;
  size_t position = 0;
  while (scratch[position] >= '0' && scratch[position] <= '9') {
    parsed = parsed * 10 + static_cast<uint64_t>(scratch[position] - '0');
    // Pins an oversized value at 2^32, so further digits cannot overflow 64 bits; 4294967296 and
    // anything larger ends up as 0. Text without leading digits also gives 0 with a true result,
    // so callers that need a real number must test for 0.
    if (parsed > UINT32_MAX) parsed = UINT32_MAX + static_cast<uint64_t>(1);
    ++position;
  }
  *number = parsed > UINT32_MAX ? 0 : static_cast<uint32_t>(parsed);
  // Cut from the caller's view, not from scratch, so it stays usable after this function returns.
  if (rest != nullptr) *rest = value.substr(position);
  return true;
}

void on_probe(TunnelSocket* tunnel, std::string_view) {
  // Either half of the exchange may arrive first: while probing, both this and the seen message
  // are accepted, but afterwards each is accepted only in the state the other one leads to.
  // Repeats are dropped.
  if (tunnel->udp_state == tunnel_socket_udp_probing || tunnel->udp_state == tunnel_socket_udp_far_sees_us) {
    tunnel_socket_probe_received(tunnel);
  }
}

void on_udp_seen(TunnelSocket* tunnel, std::string_view) {
  if (tunnel->udp_state == tunnel_socket_udp_probing || tunnel->udp_state == tunnel_socket_udp_we_see_far) {
    tunnel_socket_udp_seen_received(tunnel);
  }
}

void on_use_tcp(TunnelSocket* tunnel, std::string_view) { tunnel_socket_use_tcp(tunnel, 1); }

void on_udp_port(TunnelSocket* tunnel, std::string_view value) {
  uint32_t port = 0;
  if (!read_decimal(value, &port, nullptr)) return;
  // Zero and anything above 65535, such as 70000, leave the earlier port in place.
  if (port != 0 && port <= 0xFFFF) tunnel->remote_udp_port = static_cast<uint16_t>(port);
}

void on_estimate(TunnelSocket* tunnel, std::string_view value) {
  tunnel_socket_log(log_level_trace, "msg: TUNNEL_CONTROL_MESSAGE_BANDWIDTH_ESTIMATE");
  uint32_t estimate = 0;
  if (!read_decimal(value, &estimate, nullptr)) return;
  // Only the first estimate counts; once one is known, later ones are ignored.
  if (tunnel->transmit_estimate_known != 0) return;
  tunnel_socket_bandwidth_estimate_received(tunnel, estimate);
}

void on_measure(TunnelSocket* tunnel, std::string_view value) {
  tunnel_socket_log(log_level_trace, "msg: TUNNEL_CONTROL_MESSAGE_MEASURE_BANDWIDTH");
  uint32_t bytes = 0;
  std::string_view rest;
  // The value is two numbers joined by an underscore: "50000_1000000" gives bytes 50000 and rest
  // "_1000000", then a bit rate of 1000000. A zero or missing number drops the message.
  if (!read_decimal(value, &bytes, &rest) || bytes == 0) return;
  if (rest.empty() || rest[0] != '_') return;
  uint32_t bit_rate = 0;
  if (!read_decimal(rest.substr(1), &bit_rate, nullptr) || bit_rate == 0) return;
  if (tunnel->receive_estimate_known != 0) return;
  tunnel_socket_measure_received(tunnel, bytes, bit_rate);
}

void on_close(TunnelSocket* tunnel, std::string_view value) {
  if (tunnel->closing.load() != 0) return;
  // The reason's text ends at its NUL.
  const size_t nul = value.find('\0');
  // "12", a NUL and trailing bytes are read as "12"; a leading NUL leaves an empty value, which
  // counts as blank.
  if (nul != std::string_view::npos) value = value.substr(0, nul);
  uint32_t reason = 0;
  if (value.empty() || value.size() > scratch_bytes - 1) {
    tunnel_socket_log(log_level_info, "Tunnel socket %u: Remote teardown. Blank reason", tunnel->id);
    reason = tunnel_socket_reason_remote_blank;
  } else {
    char scratch[scratch_bytes];
    std::memcpy(scratch, value.data(), value.size());
    scratch[value.size()] = '\0';
    uint64_t parsed = 0;
    for (size_t position = 0; scratch[position] >= '0' && scratch[position] <= '9'; ++position) {
      parsed = parsed * 10 + static_cast<uint64_t>(scratch[position] - '0');
      if (parsed > UINT32_MAX) parsed = 0;  // absurd: read as no reason
    }
    reason = static_cast<uint32_t>(parsed);
    tunnel_socket_log(log_level_info, "Tunnel socket %u: Remote teardown. Reason: %u", tunnel->id, reason);
    if (reason == 0) reason = tunnel_socket_reason_remote_blank;
  }
  // Recorded and reported, but not answered with a close of our own.
  tunnel->close_reason = reason;
  // With a callback the tunnel is not destroyed here; without one it is, so nothing may touch the
  // tunnel after this handler returns.
  if (tunnel->owner != nullptr && tunnel->owner->closed != nullptr) {
    tunnel->owner->closed(tunnel->user, reason);
  } else {
    tunnel_socket_destroy_locked(tunnel, __FILE__, __LINE__);
  }
}

constexpr control_entry control_entries[] = {
    {TUNNEL_CONTROL_MESSAGE_UDP_PROBE, match::exact, on_probe},
    {TUNNEL_CONTROL_MESSAGE_UDP_SEEN, match::exact, on_udp_seen},
    {TUNNEL_CONTROL_MESSAGE_USE_TCP, match::exact, on_use_tcp},
    {TUNNEL_CONTROL_MESSAGE_UDP_PORT, match::prefix, on_udp_port},
    {TUNNEL_CONTROL_MESSAGE_BANDWIDTH_ESTIMATE, match::prefix, on_estimate},
    {TUNNEL_CONTROL_MESSAGE_MEASURE_BANDWIDTH, match::prefix, on_measure},
    {TUNNEL_CONTROL_MESSAGE_CLOSE, match::prefix, on_close},
};

}  // namespace

void tunnel_socket_handle_control_message(TunnelSocket* tunnel, const uint8_t* bytes, uint32_t length) {
  if (length == 0) return;
  // Borrows the packet's bytes without copying, so a handler must not keep the view.
  const std::string_view text(reinterpret_cast<const char*>(bytes), length);
  TUNNEL_LOCK();
  tunnel_socket_log(log_level_trace, "Tunnel socket %u: Received tunnel control msg: %*s", tunnel->id,
                    static_cast<int>(length), text);
  if (tunnel->close_reason == 0) {
    for (const control_entry& entry : control_entries) {
      const bool matched = entry.how == match::exact ? text == entry.text : text.starts_with(entry.text);
      if (!matched) continue;
      entry.handle(tunnel, text.substr(entry.text.size()));
      break;
    }
  }
  TUNNEL_UNLOCK();
}

// --- Control senders ---

bool tunnel_socket_send_udp_probe(TunnelSocket* tunnel) {
  // The length is passed explicitly and has no terminator, because the far end compares this text
  // exactly and one extra byte would stop the match.
  return tunnel_socket_send_control_text(tunnel, TUNNEL_CONTROL_MESSAGE_UDP_PROBE.data(),
                                         static_cast<uint32_t>(TUNNEL_CONTROL_MESSAGE_UDP_PROBE.size()));
}

bool tunnel_socket_send_udp_port(TunnelSocket* tunnel) {
  char text[scratch_bytes];
  print_typed_to_buffer(text, "%s%u", TUNNEL_CONTROL_MESSAGE_UDP_PORT, tunnel->local_udp_port);
  return tunnel_socket_send_control_text_tcp(tunnel, text);
}

bool tunnel_socket_send_estimate(TunnelSocket* tunnel) {
  char text[scratch_bytes];
  // Our receive estimate is what the far end takes in as its transmit estimate.
  print_typed_to_buffer(text, "%s%u", TUNNEL_CONTROL_MESSAGE_BANDWIDTH_ESTIMATE, tunnel->receive_estimate);
  return tunnel_socket_send_control_text_tcp(tunnel, text);
}

bool tunnel_socket_send_measure(TunnelSocket* tunnel, uint32_t bits_per_second) {
  char text[scratch_bytes];
  // The underscore is required by on_measure, which reads the byte count first and the rate
  // second.
  print_typed_to_buffer(text, "%s%u_%u", TUNNEL_CONTROL_MESSAGE_MEASURE_BANDWIDTH, tunnel->bandwidth_bytes_sent,
                        bits_per_second);
  return tunnel_socket_send_control_text_tcp(tunnel, text, 0);
}
