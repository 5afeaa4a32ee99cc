// tests/shared/tunnel/tunnel_test_start.h: the once-per-process start the tunnel
// tests share: the runtime, the log capture and the timer service, then the
// tunnel module with its NETWORK lines traced.
#pragma once
#include <chrono>
#include <thread>

#include "platform/socket.h"
#include "shared/http_stack/http_server.h"
#include "shared/tunnel/klav_tunnel.h"
#include "shared/misc/log_output.h"
#include "shared/net/tcp_service_manager.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/timer/timer.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

struct UdpPortManager;

// What the tunnel module runs on; call before making a port manager.
inline void tunnel_test_services_start() {
  runtime_start_for_tests();
  LogCapture::instance();
  (void)timer_init();
}

// The tunnel module over `port_manager` (null: no UDP), with NETWORK lines
// traced so that tests can read them; false when the module would not start.
[[nodiscard]] inline bool tunnel_test_module_start(UdpPortManager* port_manager) {
  if (!tunnel_socket_init(port_manager, 1)) return false;
  (void)log_output_set_level_by_name("NETWORK", log_level_trace);
  return true;
}

// The product tunnel layer serving in this process on 127.0.0.1:`http_port`:
// the HTTP server, the layer's prefix on it and the tunnel module without
// UDP, so that served tunnels run in TCP mode. Once per process; null when
// something would not start or the port does not listen.
[[nodiscard]] inline MessageQueue* tunnel_test_layer_serve(uint16_t http_port,
                                                           const TunnelPortHandleOps* port_handles) {
  static MessageQueue* queue = [http_port, port_handles]() -> MessageQueue* {
    tunnel_test_services_start();
    TcpServiceManager* manager = tcp_service_manager_create(1, nullptr, nullptr, -1);
    if (manager == nullptr || http_server_init(manager, 8, 1, 4096, 4096) != 1) return nullptr;
    MessageQueue* layer = klav_tunnel_init(nullptr, port_handles);
    if (layer == nullptr) return nullptr;
    (void)log_output_set_level_by_name("NETWORK", log_level_trace);
    tcp_service_manager_set_plain_port(manager, 0, http_port, 0);
    for (int attempt = 0; attempt < 500; ++attempt) {
      const platform_socket probe = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::tcp);
      const bool listening =
          probe != platform_socket_none &&
          platform_socket_connect(probe, platform_socket_address_loopback(platform_socket_family::ipv4, http_port));
      if (probe != platform_socket_none) platform_socket_close(probe);
      if (listening) return layer;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }();
  return queue;
}
