// tests/support/loopback_udp.h: a UDP (or TCP) socket on 127.0.0.1 at a port
// the system chose, for tests that play a peer or need a port nobody else holds.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// The IPv4 socket address of 127.0.0.1 (or of `host`, in host order) at `port`.
inline sockaddr_in loopback_socket_address(uint16_t port, uint32_t host = INADDR_LOOPBACK) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  return address;
}

// A socket of `type` (SOCK_DGRAM or SOCK_STREAM), close-on-exec, bound to
// 127.0.0.1: the descriptor with its port in *port, or -1.
inline int loopback_socket_open(int type, uint16_t* port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback_socket_address(0);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// The descriptor (close-on-exec) with its port in *port, or -1.
inline int loopback_udp_open(uint16_t* port) { return loopback_socket_open(SOCK_DGRAM, port); }

// The same for a TCP socket (bound, not yet listening).
inline int loopback_tcp_open(uint16_t* port) { return loopback_socket_open(SOCK_STREAM, port); }

// A port of `type` that was free a moment ago (0 when none could be had).
inline uint16_t loopback_socket_free_port(int type) {
  uint16_t port = 0;
  const int fd = loopback_socket_open(type, &port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

// A port that was free a moment ago (0 when none could be had): for a peer
// program that binds it itself.
inline uint16_t loopback_udp_free_port() { return loopback_socket_free_port(SOCK_DGRAM); }

// The same for a TCP port.
inline uint16_t loopback_tcp_free_port() { return loopback_socket_free_port(SOCK_STREAM); }

// A port of 127.0.0.1 free for both UDP and TCP at the time of asking (peers
// that listen on both, as sip_peer does), or 0.
inline uint16_t loopback_free_port() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint16_t port = 0;
    int udp = loopback_udp_open(&port);
    if (udp < 0) continue;
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_socket_address(port);
    bool free = tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(udp);
    if (tcp >= 0) close(tcp);
    if (free) return port;
  }
  return 0;
}
