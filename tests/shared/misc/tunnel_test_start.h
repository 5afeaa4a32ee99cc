// tests/shared/misc/tunnel_test_start.h: the once-per-process start the tunnel
// tests share: the runtime, the log capture and the timer service, then the
// tunnel module with its NETWORK lines traced.
#pragma once
#include "shared/misc/log_output.h"
#include "shared/misc/tunnel_socket.h"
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
