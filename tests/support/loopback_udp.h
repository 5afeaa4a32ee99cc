// tests/support/loopback_udp.h: a UDP (or TCP) socket on 127.0.0.1 at a port
// the system chose, for tests that play a peer or need a port nobody else holds.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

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

// Whether 127.0.0.1:`port` can be bound now for UDP (`udp`) and TCP (`tcp`).
inline bool loopback_port_binds(uint16_t port, bool udp, bool tcp) {
  const int types[2] = {SOCK_DGRAM, SOCK_STREAM};
  const bool wanted[2] = {udp, tcp};
  int fds[2] = {-1, -1};
  bool free = true;
  for (int i = 0; i < 2 && free; ++i) {
    if (!wanted[i]) continue;
    fds[i] = socket(AF_INET, types[i] | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback_socket_address(port);
    free = fds[i] >= 0 && bind(fds[i], reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  for (const int fd : fds)
    if (fd >= 0) close(fd);
  return free;
}

// The lowest port the system hands out to sockets that connect without
// binding (the start of ip_local_port_range), 32768 when unreadable.
inline uint16_t loopback_ephemeral_low() {
  unsigned low = 32768, high = 60999;
  if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(file, "%u %u", &low, &high) != 2 || low < 2048 || low > 65535) low = 32768;
    std::fclose(file);
  }
  return static_cast<uint16_t>(low);
}

// A port for a peer program that binds it itself, free for the wanted kinds a
// moment ago (0 when none could be had). It is taken below the ephemeral
// range: a port the system chose for us (bind to 0) is one it also hands to
// any other process's next outgoing connection, and a connection holding it
// keeps a listener off it for as long as it lives (seen as a peer that never
// came to listen while other tests ran beside it).
inline uint16_t loopback_pick_free_port(bool udp, bool tcp) {
  const uint16_t high = loopback_ephemeral_low();
  const uint16_t low = high > 16384 + 1024 ? static_cast<uint16_t>(high - 16384) : 1024;
  static std::minstd_rand generator(static_cast<unsigned>(getpid()) * 2654435761u ^
                                    static_cast<unsigned>(std::random_device{}()));
  std::uniform_int_distribution<unsigned> pick(low, high - 1u);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t port = static_cast<uint16_t>(pick(generator));
    if (loopback_port_binds(port, udp, tcp)) return port;
  }
  return 0;
}

inline uint16_t loopback_socket_free_port(int type) {
  return loopback_pick_free_port(type == SOCK_DGRAM, type == SOCK_STREAM);
}

// A port that was free a moment ago (0 when none could be had): for a peer
// program that binds it itself.
inline uint16_t loopback_udp_free_port() { return loopback_socket_free_port(SOCK_DGRAM); }

// The same for a TCP port.
inline uint16_t loopback_tcp_free_port() { return loopback_socket_free_port(SOCK_STREAM); }

// A port of 127.0.0.1 free for both UDP and TCP at the time of asking (peers
// that listen on both, as sip_peer does), or 0.
inline uint16_t loopback_free_port() { return loopback_pick_free_port(true, true); }
