#include "shared/sip_stack/sip_tcp_send.h"

#include "platform/socket.h"

namespace {

// The longest a send waits for room in the connection's window.
constexpr uint32_t kSendDeadlineMs = 100;

}  // namespace

uint32_t sip_tcp_send(int socket, const char* bytes, uint32_t length) {
  long written = -1;
  if (platform_socket_set_send_timeout_ms(socket, kSendDeadlineMs))
    written = platform_socket_send(socket, bytes, length);
  uint32_t sent = written > 0 ? static_cast<uint32_t>(written) : 0;
  if (sent != length) (void)platform_socket_shutdown(socket, platform_socket_shutdown_how::both);
  return sent;
}
