// shared/tunnel/tunnel_socket_server.cpp: the MCU's end of the tunnel. The
// embedded HTTP server hands over each request under the registered prefix:
// a first GET creates a served tunnel, later GETs become its send connections
// and POSTs its receive connections (their sockets taken from the server), and
// from then on the tunnel runs as the client's does. Failures are HTTP error
// answers whose bodies carry a close packet.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/socket.h"
#include "shared/http_stack/http_server.h"
#include "shared/misc/html_entity.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/tunnel/tunnel_socket_internal.h"
#include "shared/net/udp_port_manager.h"
#include "shared/timer/timer.h"

namespace {

constexpr size_t error_body_bytes = 512;
constexpr size_t path_bytes = 512;
constexpr size_t answer_bytes = 512;
constexpr std::string_view blank_line = "\r\n\r\n";

struct tunnel_socket_registration {
  tunnel_socket_listen_fn listen = nullptr;
  char service_name[tunnel_socket_service_name_bytes + 1] = {};
};

// Registrations live as long as the HTTP server's handlers that point at them.
tunnel_socket_registration registrations[tunnel_socket_max_services];
uint32_t registration_count = 0;

// What the request path says.
struct tunnel_request {
  bool has_id = false;
  uint32_t id = 0;
  uint32_t version = 0;
  bool first_get = false;     // "_udp<port>" or "_noudp" after the id
  bool offers_udp = false;
  uint16_t client_udp_port = 0;
};

// Decimal digits at `position` (at most 32 bits); advances past them.
bool read_number(std::string_view text, size_t* position, uint32_t* value) {
  uint64_t number = 0;
  size_t digits = 0;
  while (*position < text.size() && text[*position] >= '0' && text[*position] <= '9') {
    number = number * 10 + static_cast<uint64_t>(text[*position] - '0');
    if (number > UINT32_MAX) return false;
    ++*position;
    ++digits;
  }
  *value = static_cast<uint32_t>(number);
  return digits > 0;
}

bool starts_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t index = 0; index < word.size(); ++index) {
    if (std::tolower(static_cast<unsigned char>(text[index])) != word[index]) return false;
  }
  return true;
}

// The part after "<prefix><service>_": [v<version>_]<id>[_udp<port>|_noudp].
void parse_tunnel_part(std::string_view part, tunnel_request* request) {
  size_t position = 0;
  if (!part.empty() && part[0] == 'v') {
    position = 1;
    (void)read_number(part, &position, &request->version);
    const size_t underscore = part.find('_', position);
    if (underscore == std::string_view::npos) return;  // no id
    position = underscore + 1;
  }
  request->has_id = read_number(part, &position, &request->id);
  if (!request->has_id) return;
  const std::string_view rest = part.substr(position);
  if (starts_ignoring_case(rest, "_noudp")) {
    request->first_get = true;
  } else if (starts_ignoring_case(rest, "_udp")) {
    size_t at = 4;
    uint32_t port = 0;
    if (read_number(rest, &at, &port) && port <= 0xFFFF) {
      request->first_get = true;
      request->offers_udp = true;
      request->client_udp_port = static_cast<uint16_t>(port);
    }
  }
}

template <typename... Args>
int error_answer(HTTP_SERVER_OPERATION* operation, uint32_t status, const char* phrase, uint32_t tunnel_id,
                 uint32_t reason, print_format<std::type_identity_t<Args>...> format, const Args&... arguments) {
  char text[error_body_bytes];
  (void)print_typed_to_buffer(text, sizeof(text), format, arguments...);
  return tunnel_socket_send_error_response(operation, status, phrase, tunnel_id, reason, text);
}

int bare_error_answer(HTTP_SERVER_OPERATION* operation, uint32_t status, const char* phrase, uint32_t tunnel_id,
                      uint32_t reason) {
  return tunnel_socket_send_error_response(operation, status, phrase, tunnel_id, reason, nullptr);
}

// Under the module mutex: a new served tunnel for a first GET, or null when
// the tunnel limit is reached or memory is short.
TunnelSocket* create_served_tunnel(HTTP_SERVER_OPERATION* operation, const tunnel_socket_registration& registration,
                                   const tunnel_request& request) {
  tunnel_socket_module& module = tunnel_socket_state();
  if (static_cast<uint32_t>(module.tunnels.count) >= tunnel_socket_max_tunnels) return nullptr;
  auto* tunnel = new (std::nothrow) TunnelSocket;
  if (tunnel == nullptr) return nullptr;
  module.statistics.tunnels_created++;
  tunnel_socket_reset(tunnel);
  uint32_t id = request.id;
  while (tunnel_socket_find_locked(id) != nullptr) {
    const uint32_t fresh = tunnel_socket_random_id();
    tunnel_socket_log(log_level_trace, "duplicate tunnel_socket id %u replaced with %u", id, fresh);
    id = fresh;
  }
  tunnel->id = id;
  http_server_get_peer(operation, &tunnel->remote_address, &tunnel->remote_port);
  // Registration refuses names the record cannot hold whole.
  std::memcpy(tunnel->service_name, registration.service_name, sizeof(tunnel->service_name) - 1);
  tunnel->peer_version = request.version;
  tunnel->outgoing = 0;
  if (request.offers_udp) tunnel->remote_udp_port = request.client_udp_port;
  tunnel_socket_log(log_level_info, "Creating new incoming tunneled connection %u", id);
  tunnel->kind = http_server_find_item(operation, "Via") != nullptr ? tunnel_socket_kind_proxy
                                                                    : tunnel_socket_kind_direct;
  tunnel->udp_state = tunnel_socket_udp_tcp;
  tunnel->local_udp_port = 0;
  if (request.offers_udp) {
    uint32_t interface = 0;
    uint32_t local_ipv4 = 0;
    uint16_t port = 0;
    if (module.port_manager != nullptr &&
        udp_port_manager_get_port(module.port_manager, tunnel_socket_udp_service, tunnel->remote_address, &interface,
                                  &local_ipv4, &port) &&
        port != 0) {
      tunnel->local_udp_port = port;
      tunnel->udp_state = tunnel_socket_udp_undecided;
    } else {
      tunnel_socket_log(log_level_warning, "Unable to attempt UDP media connection - UDP socket not enabled");
    }
  }
  tunnel->awaiting_listen.store(1);
  list_append(&module.tunnels, &tunnel->link, tunnel);
  if (tunnel->timers[tunnel_socket_timer_connect_check].timer == nullptr) {
    tunnel_socket_log(log_level_warning, "Unable to set tunnel socket connection timer");
  } else {
    tunnel_socket_set_timer(tunnel, tunnel_socket_timer_connect_check, timer_now() + tunnel_socket_connect_check_ms,
                            tunnel_socket_connect_check_timer);
  }
  return tunnel;
}

// The listen function of a first GET has returned (or will not run): the
// POSTs held for it go on. Caller holds the mutex, before anything that may
// free the tunnel (a held POST's slot keeps it meanwhile).
void end_listen_wait(TunnelSocket* tunnel) {
  tunnel->awaiting_listen.store(0);
  tunnel->awaiting_listen.notify_all();
}

// The tunnel can no longer keep this request's connection: it ends, and its
// owner (when it has one by now) learns of it as of any other close.
void give_up_tunnel(TunnelSocket* tunnel) {
  end_listen_wait(tunnel);
  if (tunnel->owner != nullptr) {
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_remote_blank);
  } else {
    tunnel_socket_destroy_locked(tunnel, __FILE__, __LINE__);
  }
}

bool slot_free(const TunnelSendConnection& slot) { return slot.socket.load() == platform_socket_none; }
bool slot_free(const TunnelReceiveConnection& slot) {
  return slot.socket.load() == platform_socket_none && slot.thread_running.load() == 0;
}

// The slot a new send or receive connection takes. When the tunnel has ten
// of that kind open, or (never expected) no slot is free below that, the
// tunnel ends, the request is answered with the error, and the result is
// null with the handler's result in `refused`. Caller holds the mutex; a
// refusal releases it.
template <typename Connection, size_t Count>
Connection* claim_slot(HTTP_SERVER_OPERATION* operation, TunnelSocket* tunnel, Connection (&slots)[Count],
                       uint32_t open, const char* stream, int* refused) {
  if (open < tunnel_socket_max_connections) {
    for (Connection& slot : slots) {
      if (slot_free(slot)) return &slot;
    }
  }
  const uint32_t id = tunnel->id;
  give_up_tunnel(tunnel);
  TUNNEL_UNLOCK();
  *refused = open >= tunnel_socket_max_connections
                 ? error_answer(operation, 580, "Max Connections", id, 0,
                                "Hit tunnel max connection whilst trying to open %s stream", stream)
                 : error_answer(operation, 500, "Internal Server Error", id, tunnel_socket_reason_internal_error,
                                "IMPOSSIBLE: no free %s connection slots even though we have less than max "
                                "connections open.",
                                stream);
  return nullptr;
}

// A POST: the request's socket becomes a receive connection. Caller holds
// the mutex and releases it (the early body goes through the reassembly
// without it); the result is the handler's.
int take_post(HTTP_SERVER_OPERATION* operation, TunnelSocket* tunnel) {
  tunnel_socket_module& module = tunnel_socket_state();
  const uint32_t id = tunnel->id;
  int refused = 0;
  TunnelReceiveConnection* connection =
      claim_slot(operation, tunnel, tunnel->receive, tunnel->open_receive, "recv", &refused);
  if (connection == nullptr) return refused;
  const platform_socket socket = http_server_relinquish_socket(operation);
  tunnel_socket_occupy_slot(connection, socket);
  uint32_t peer_address = 0;
  uint16_t peer_port = 0;
  uint32_t local_address = 0;
  uint16_t local_port = 0;
  http_server_get_peer(operation, &peer_address, &peer_port);
  http_server_get_local(operation, &local_address, &local_port);
  tunnel_socket_log(log_level_trace,
                    "HTTP op %p: Creating rx connection. ts: %u, conn_num: %u, fd: %u, peer_port: %u. %u open.",
                    static_cast<const void*>(operation), id, connection->number, socket, peer_port,
                    tunnel->open_receive);
  TUNNEL_UNLOCK();
  // The slot is marked running, so nothing takes it or frees the tunnel
  // while the bytes the server read with the head go in first: once the
  // first GET's listen function has returned, so that they find the owner.
  tunnel->awaiting_listen.wait(1);
  uint32_t early_length = 0;
  const char* early = http_server_get_content(operation, &early_length);
  if (early != nullptr && early_length > 0 &&
      !tunnel_socket_receive_data(connection, reinterpret_cast<const uint8_t*>(early), early_length, peer_port,
                                  local_port)) {
    (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::both);  // the thread ends it
  }
  if (!tunnel_socket_start_receive_thread(connection)) {
    tunnel_socket_log(log_level_error, "Tunnel socket %u: no thread for rx connection %u", id, connection->number);
    TUNNEL_LOCK();
    module.statistics.threads_started++;  // balances the finish counted by the close
    TUNNEL_UNLOCK();
    tunnel_socket_receive_connection_closed(connection, 1, socket);
  }
  return 0;
}

// After an accepted first GET: probing when both ends have UDP, else TCP mode
// at once. Caller holds the mutex.
void start_served_tunnel(TunnelSocket* tunnel) {
  tunnel_socket_module& module = tunnel_socket_state();
  if (tunnel->close_reason != 0 || tunnel->closing.load() != 0) return;
  if (tunnel->udp_state != tunnel_socket_udp_tcp) {
    uint32_t interface = 0;
    uint32_t local_ipv4 = 0;
    uint16_t port = 0;
    if (module.port_manager == nullptr ||
        !udp_port_manager_get_port(module.port_manager, tunnel_socket_udp_service, tunnel->remote_address,
                                   &interface, &local_ipv4, &port) ||
        port == 0) {
      port = tunnel_socket_default_udp_port;
    }
    tunnel->local_udp_port = port;
    if (port != tunnel_socket_default_udp_port) (void)tunnel_socket_send_udp_port(tunnel);
    tunnel_socket_start_udp_probing(tunnel);
    return;
  }
  tunnel->udp_state = tunnel_socket_udp_tcp;
  tunnel->mode = tunnel_socket_mode_tcp;
  tunnel_socket_set_blocking(tunnel, 1);
  const TunnelOwnerOps* owner = tunnel->owner;
  if (owner == nullptr || owner->connected == nullptr) {
    tunnel_socket_log(log_level_error, "Tunnel Socket %u disconnect: Could not establish connection in App.",
                      tunnel->id);
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_internal_error);
  } else if (owner->connected(tunnel->user, 1) != 0) {
    tunnel_socket_log(log_level_info, "Tunnel socket %u: Connected in TCP mode", tunnel->id);
    tunnel->connection_state = tunnel_socket_state_connected;
  } else {
    tunnel_socket_log(log_level_error, "Tunnel Socket %u disconnect: Connection was refused locally", tunnel->id);
    tunnel_socket_report_close(tunnel, tunnel_socket_reason_refused);
  }
}

// A GET: the request's socket becomes a send connection, answered "200 OK"
// (with the first GET's body for a first GET). Caller holds the mutex and
// releases it; a first GET then goes to the listen function.
int take_get(HTTP_SERVER_OPERATION* operation, TunnelSocket* tunnel, const tunnel_request& request,
             const tunnel_socket_registration& registration) {
  const uint32_t id = tunnel->id;
  int refused = 0;
  TunnelSendConnection* connection = claim_slot(operation, tunnel, tunnel->send, tunnel->open_send, "send", &refused);
  if (connection == nullptr) return refused;
  const platform_socket socket = http_server_relinquish_socket(operation);
  tunnel_socket_occupy_slot(connection, socket);
  if (request.first_get) {
    sockaddr_storage local{};
    uint32_t local_address = 0;
    if (platform_socket_local_address(socket, &local) && platform_socket_address_ipv4(local, &local_address)) {
      tunnel->local_address = local_address;
    }
  }
  uint32_t peer_address = 0;
  uint16_t peer_port = 0;
  http_server_get_peer(operation, &peer_address, &peer_port);
  tunnel_socket_log(log_level_trace,
                    "HTTP op %p: Creating tx connection. ts: %u, conn_num: %u, fd: %u, peer_port: %u. %u open.",
                    static_cast<const void*>(operation), id, connection->number, socket, peer_port, tunnel->open_send);
  const bool tcp_mode = tunnel->mode == tunnel_socket_mode_tcp;
  if (tcp_mode && !tunnel_socket_set_nodelay(socket)) {
    tunnel_socket_log(log_level_error, "Tunnel socket %u conn num %u. failed setsockopt TCP_NODELAY error = %d", id,
                      connection->number, platform_socket_last_os_error());
  }
  char answer[answer_bytes];
  size_t length = tunnel_socket_build_ok_response(answer, sizeof(answer));
  if (request.first_get) {
    length += tunnel_socket_build_ok_body(answer + length, sizeof(answer) - length, id,
                                          tunnel->udp_state != tunnel_socket_udp_tcp ? tunnel->local_udp_port : 0);
  }
  const bool answered = tunnel_socket_send_on_connection(connection, reinterpret_cast<const uint8_t*>(answer),
                                                         static_cast<uint32_t>(length)) != 0;
  if (tunnel->udp_state == tunnel_socket_udp_tcp || tcp_mode) {
    if (platform_socket_set_non_blocking(socket, true)) {
      tunnel_socket_log(log_level_trace, "Tunnel socket %u connection %u: set non blocking", id, connection->number);
    } else {
      tunnel_socket_log(log_level_error, "Dovi: failed setting tunnel_socket send connection non-blocking");
    }
    tunnel_socket_set_send_buffer(socket, tunnel->small_send_buffers != 0);
  }
  if (request.first_get && !answered) {
    tunnel_socket_log(log_level_error, "Tunnel socket %u disconnect: failed to send initial 200 OK.", id);
    end_listen_wait(tunnel);
    tunnel_socket_destroy_locked(tunnel, __FILE__, __LINE__);
    TUNNEL_UNLOCK();
    tunnel_socket_wake_reader();
    return 0;
  }
  if (!request.first_get) {
    TUNNEL_UNLOCK();
    tunnel_socket_wake_reader();
    return 0;
  }
  // The listen function runs without the mutex; the hold keeps the record
  // even if the client drops its connections meanwhile.
  tunnel->dispatch_holds++;
  const uint32_t client_address = tunnel->remote_address;
  const uint16_t client_port = tunnel->remote_port;
  TUNNEL_UNLOCK();
  tunnel_socket_wake_reader();
  uint32_t refusal = 0;
  const int accepted =
      registration.listen != nullptr ? registration.listen(tunnel, client_address, client_port, &refusal) : 0;
  TUNNEL_LOCK();
  tunnel->dispatch_holds--;
  if (tunnel->destroy_requested != 0) {
    end_listen_wait(tunnel);
    tunnel_socket_destroy_locked(tunnel, __FILE__, __LINE__);  // may free it
    TUNNEL_UNLOCK();
    return 0;
  }
  if (accepted != 0) {
    start_served_tunnel(tunnel);
    end_listen_wait(tunnel);
    TUNNEL_UNLOCK();
    return 0;
  }
  end_listen_wait(tunnel);
  TUNNEL_UNLOCK();
  tunnel_socket_log(log_level_error, "Destroying tunnel socket %u: unable to perform listen_fn", id);
  tunnel_socket_teardown(tunnel, refusal != 0 ? refusal : tunnel_socket_reason_remote_blank, __FILE__, __LINE__);
  return 0;
}

}  // namespace

bool tunnel_socket_register_http_prefix(tunnel_socket_listen_fn listen, const char* service_name) {
  if (service_name == nullptr || std::strlen(service_name) >= sizeof(TunnelSocket::service_name) ||
      registration_count >= tunnel_socket_max_services) {
    return false;
  }
  tunnel_socket_registration& registration = registrations[registration_count];
  registration.listen = listen;
  std::strncpy(registration.service_name, service_name, tunnel_socket_service_name_bytes);
  char prefix[64];
  (void)print_typed_to_buffer(prefix, "%s%s_", tunnel_socket_path_prefix, service_name);
  tunnel_socket_log(log_level_info, "Registering tunnel prefix with http handler");
  if (http_server_add_resource_handler(prefix, 1, tunnel_socket_http_handler, &registration) == nullptr) return false;
  ++registration_count;
  return true;
}

int tunnel_socket_send_error_response(HTTP_SERVER_OPERATION* operation, uint32_t status, const char* phrase,
                                      uint32_t tunnel_id, uint32_t reason, const char* text) {
  char body[error_body_bytes];
  size_t length = 0;
  if (reason != 0) length = tunnel_socket_build_close(reinterpret_cast<uint8_t*>(body), tunnel_id, reason);
  if (text != nullptr) {
    const size_t text_length = std::strlen(text);
    const size_t room = sizeof(body) - length;
    const size_t taken = text_length < room ? text_length : room;
    std::memcpy(body + length, text, taken);
    length += taken;
    tunnel_socket_log(reason != 0 ? log_level_error : log_level_warning, "%s", text);
  }
  return http_server_send_response(operation, status, phrase, length > 0 ? body : nullptr,
                                   static_cast<uint32_t>(length));
}

size_t tunnel_socket_build_ok_response(char* buffer, size_t size) {
  TextBuffer text = text_buffer_over(buffer, size);
  text_buffer_print_typed(&text,
                          "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nContent-Type: %s\r\n"
                          "Content-Length: %u\r\n\r\n",
                          tunnel_socket_content_type, tunnel_socket_body_bytes);
  return static_cast<size_t>(text.length);
}

size_t tunnel_socket_build_ok_body(char* buffer, size_t size, uint32_t tunnel_id, uint16_t udp_port) {
  TextBuffer text = text_buffer_over(buffer, size);
  text_buffer_print_typed(&text, "unique_id=%u\r\nudp_port=%u\r\ntunnel_version=%u\r\n\r\n", tunnel_id,
                          static_cast<uint32_t>(udp_port), tunnel_socket_protocol_version);
  return static_cast<size_t>(text.length);
}

size_t tunnel_socket_answer_get(TunnelSendConnection* connection, const uint8_t* bytes, size_t length) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), length);
  const size_t head_end = data.find(blank_line);
  if (head_end == std::string_view::npos) return 0;
  if (data.substr(0, 3) == "GET") {
    char answer[answer_bytes];
    const size_t answer_length = tunnel_socket_build_ok_response(answer, sizeof(answer));
    TUNNEL_LOCK();
    if (connection->socket.load() != platform_socket_none) {
      (void)tunnel_socket_send_on_connection(connection, reinterpret_cast<const uint8_t*>(answer),
                                             static_cast<uint32_t>(answer_length));
    }
    TUNNEL_UNLOCK();
  }
  return head_end + blank_line.size();
}

int tunnel_socket_http_handler(void* user, HTTP_SERVER_OPERATION* operation) {
  const auto& registration = *static_cast<const tunnel_socket_registration*>(user);
  uint32_t url_length = 0;
  const char* url = http_server_get_url(operation, &url_length);
  char path_text[path_bytes];
  const size_t kept = url_length < sizeof(path_text) - 1 ? url_length : sizeof(path_text) - 1;
  if (url != nullptr) std::memcpy(path_text, url, kept);
  path_text[url != nullptr ? kept : 0] = '\0';
  const std::string_view path(path_text);
  const std::string_view prefix(tunnel_socket_path_prefix);
  // The lookup that brought the request here ignored case; these checks do not.
  if (path.substr(0, prefix.size()) != prefix) {
    return error_answer(operation, 500, "Internal Server Error", 0, tunnel_socket_reason_internal_error,
                        "Failed tunnel address prefix check.");
  }
  const std::string_view after_prefix = path.substr(prefix.size());
  const std::string_view service(registration.service_name);
  // The error answers go out as text/html and quote the path: the peer chose
  // it, so it is quoted as text, never as markup.
  char shown_path[error_body_bytes];
  (void)html_entity_escape(shown_path, sizeof(shown_path), path.data(), path.size());
  const char* shown_after_prefix = shown_path + std::min(prefix.size(), std::strlen(shown_path));
  if (after_prefix.size() <= service.size() || after_prefix.substr(0, service.size()) != service ||
      after_prefix[service.size()] != '_') {
    return error_answer(operation, 500, "Internal Server Error", 0, tunnel_socket_reason_internal_error,
                        "Service Id incorrect: %s : %s", registration.service_name, shown_after_prefix);
  }
  tunnel_request request;
  parse_tunnel_part(after_prefix.substr(service.size() + 1), &request);
  if (!request.has_id) {
    return error_answer(operation, 400, "Bad Request", 0, tunnel_socket_reason_remote_blank,
                        "Bad url need unique_id: url %s", shown_path);
  }
  if (request.id == 0) {
    return error_answer(operation, 400, "Bad Request", 0, tunnel_socket_reason_remote_blank,
                        "Bad url unique_id is 0: url %s", shown_path);
  }
  const uint32_t method = http_server_get_method(operation);
  if (method != http_method_get && method != http_method_post) {
    return bare_error_answer(operation, 405, "Method Not Allowed", request.id, tunnel_socket_reason_remote_blank);
  }
  const bool first_get = method == http_method_get && request.first_get;
  if (first_get && request.version < tunnel_socket_protocol_version) {
    return error_answer(operation, 403, "Forbidden", request.id, 6, "Tunnel socket client out of date");
  }
  TUNNEL_LOCK();
  TunnelSocket* tunnel = nullptr;
  if (first_get) {
    tunnel = create_served_tunnel(operation, registration, request);
    if (tunnel == nullptr) {
      TUNNEL_UNLOCK();
      return bare_error_answer(operation, 500, "Internal Server Error", request.id,
                               tunnel_socket_reason_internal_error);
    }
  } else {
    // The module's find takes the (recursive) mutex too; holding it across
    // keeps the tunnel from going before its slot is taken.
    tunnel = tunnel_socket_find(request.id, registration.service_name, 0);
    if (tunnel != nullptr && tunnel->close_reason != 0) tunnel = nullptr;
    if (tunnel == nullptr) {
      TUNNEL_UNLOCK();
      return bare_error_answer(operation, 404, "Not Found", request.id, tunnel_socket_reason_connection);
    }
  }
  if (method == http_method_post) return take_post(operation, tunnel);
  return take_get(operation, tunnel, request, registration);
}
