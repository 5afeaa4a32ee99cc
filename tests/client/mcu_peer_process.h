// tests/client/mcu_peer_process.h: tools/mcu_peer run beside a client test: started on
// free ports with its flags, its lines read until one of interest, and a free UDP port for
// the client's media port moved by TB_PORT_MAP on both ends.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

// Reads lines until one starts with `prefix`; the rest of that line, or "" when none came.
inline std::string line_after(ChildProcess& child, const std::string& prefix) {
  for (int lines = 0; lines < 5000; ++lines) {
    std::string line = child.read_line();
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    if (line.empty() && child.timed_out()) break;
  }
  return "";
}

// mcu_peer on free ports with `flags` (and VARIABLE=value words in `environment`); its HTTP
// port, or "" when it did not start.
inline std::string start_mcu_peer(std::unique_ptr<ChildProcess>* out,
                                  const std::vector<std::string>& flags,
                                  const std::vector<std::string>& environment = {}) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  const std::vector<std::string> program = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                            std::string(TB_BIN_DIR) + "/mcu_peer", "--http-port",
                                            "0", "--udp-port", "0"};
  argv.insert(argv.end(), program.begin(), program.end());
  argv.insert(argv.end(), flags.begin(), flags.end());
  *out = std::make_unique<ChildProcess>(argv);
  std::string ports = line_after(**out, "ready http=");
  return ports.substr(0, ports.find(' '));
}

// A UDP port free on the loopback now, for the client's media port (the product's 5082) moved
// by TB_PORT_MAP on both ends, so that runs side by side do not share it.
inline std::string free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::string port;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = std::to_string(ntohs(address.sin_port));
  if (fd >= 0) ::close(fd);
  return port;
}
