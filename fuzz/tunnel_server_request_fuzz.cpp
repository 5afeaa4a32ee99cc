// Fuzzes the tunnel server's request handler, tunnel_socket_http_handler,
// behind the embedded HTTP server as fuzz/http_request_fuzz.cpp drives it:
// each request goes through the header parser and the handler lookup to the
// handler, which reads the path ("norvex_tunnel_klav1_[v<version>_]<id>
// [_udp<port>|_noudp]"), answers bad ones with an error page that quotes the
// path, creates a served tunnel for a first GET and claims send and receive
// slots of an existing tunnel for later GETs and POSTs. The operation has no
// socket: the answers go nowhere, a first GET's 200 cannot be sent (the
// tunnel it created then goes), and a POST's receive thread ends at once.
// One input:
//   byte 0    bit 0: the listen function accepts (else refuses, with the
//             reason in bits 1-3); bit 4: a tunnel with id 1234 of service
//             klav1 exists beforehand, whose slots later requests claim
//   the rest  requests, each a 2-byte big-endian length and its bytes
// Every created tunnel is torn down by the end of the input, and a tunnel's
// open connections never go past the limit.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "shared/http_stack/http_server.h"
#include "shared/http_stack/http_server_internal.h"
#include "shared/misc/list.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/timer/timer.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/tunnel/tunnel_socket_internal.h"

namespace {

constexpr size_t maximum_input_bytes = 32 * 1024;
constexpr int maximum_requests = 24;
constexpr uint32_t existing_id = 1234;

uint8_t listen_policy = 0;

int on_connected(void*, uint32_t) { return 1; }
void on_data(void*, const uint8_t*, uint32_t, uint8_t, uint32_t, uint16_t, uint32_t, uint16_t) {}
void on_closed(void*, uint32_t) {}
constexpr TunnelOwnerOps owner_ops = {on_connected, on_data, nullptr, nullptr, on_closed};

int listen(TunnelSocket* tunnel, uint32_t, uint16_t, uint32_t* reason) {
  if ((listen_policy & 1) == 0) {
    *reason = (listen_policy >> 1) & 7;
    return 0;
  }
  tunnel_socket_set_owner(tunnel, &owner_ops, nullptr);
  return 1;
}

HTTP_SERVER_OPERATION* operation_for_fuzzing() {
  static HTTP_SERVER_OPERATION* operation = [] {
    list_module_init();
    debug_pthread_init();
    debug_pthread_thread_init();
    log_output_init(log_output_default_capacity);
    (void)timer_init();
    if (!tunnel_socket_init(nullptr, 0)) std::abort();
    http_server_state_create(1, 1, 2048, 512);
    if (!tunnel_socket_register_http_prefix(listen, "klav1")) std::abort();
    return http_server_operation_create(1);
  }();
  return operation;
}

// Tears down every tunnel of the module, so that each input starts from none.
void tear_down_all() {
  for (int round = 0; round < 64; ++round) {
    TUNNEL_LOCK();
    TunnelSocket* open = nullptr;
    for (auto* tunnel = static_cast<TunnelSocket*>(list_first(&tunnel_socket_state().tunnels)); tunnel != nullptr;
         tunnel = static_cast<TunnelSocket*>(list_next(&tunnel_socket_state().tunnels, &tunnel->link))) {
      if (tunnel->open_send > tunnel_socket_max_connections || tunnel->open_receive > tunnel_socket_max_connections)
        std::abort();
      if (tunnel->closing.load() == 0) {
        open = tunnel;
        break;
      }
    }
    const uint32_t id = open != nullptr ? open->id : 0;
    TUNNEL_UNLOCK();
    if (open == nullptr) return;
    tunnel_socket_teardown_by_id(id, 0, __FILE__, __LINE__);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > maximum_input_bytes) return 0;
  HTTP_SERVER_OPERATION* operation = operation_for_fuzzing();
  if (operation == nullptr) std::abort();
  listen_policy = data[0];
  if ((data[0] & 16) != 0) {
    TunnelSocket* tunnel = tunnel_socket_create(&owner_ops, nullptr, "klav1");
    if (tunnel != nullptr) {
      TUNNEL_LOCK();
      if (tunnel_socket_find_locked(existing_id) == nullptr) tunnel_socket_rename(tunnel, existing_id);
      tunnel->outgoing = 0;
      tunnel->connection_state = tunnel_socket_state_connected;
      tunnel->kind = tunnel_socket_kind_direct;
      tunnel->udp_state = tunnel_socket_udp_tcp;
      tunnel->mode = tunnel_socket_mode_tcp;
      TUNNEL_UNLOCK();
    }
  }
  size_t position = 1;
  for (int count = 0; count < maximum_requests && position + 2 <= size; ++count) {
    const size_t wanted = (static_cast<size_t>(data[position]) << 8) | data[position + 1];
    position += 2;
    const size_t length = std::min(wanted, size - position);
    // An exact-size copy, so that a read past the request is caught.
    std::unique_ptr<char[]> request(new char[length > 0 ? length : 1]);
    if (length > 0) std::memcpy(request.get(), data + position, length);
    position += length;
    operation->socket = platform_socket_none;
    operation->peer_address = 0x0A000001;
    operation->peer_port = 40000;
    operation->local_address = 0x0A000002;
    operation->local_port = 80;
    operation->requests_on_connection = 1;
    http_server_request_begin(operation);
    if (length > 0) (void)header_parser_feed(operation->parser, request.get(), static_cast<uint32_t>(length));
    http_server_request_end(operation);
    if (operation->content_stored > operation->content_size) std::abort();
    http_server_release_keep_alive(operation);
  }
  tear_down_all();
  return 0;
}
