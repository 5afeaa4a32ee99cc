// tests/support/udp_queue.h: the receive queue of another process's UDP socket on this host,
// for tests that pace what they send to a peer (ffmpeg reading RTP) by what it has read.
// Inline, because the test-support library is linked after the product libraries.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// The receive queue of the UDP socket bound to `port` (from /proc/net/udp), -1 while no such
// socket exists.
inline long udp_receive_queue(uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, ":%04X", port);
  std::ifstream table("/proc/net/udp");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address.size() != 13 || address.substr(8) != local) continue;
    const size_t colon = queues.find(':');
    return colon == std::string::npos ? -1 : std::stol(queues.substr(colon + 1), nullptr, 16);
  }
  return -1;
}

// Waits (for at most 10 s) until the socket's receive queue satisfies `ready`.
template <typename Ready>
bool wait_for_udp_queue(uint16_t port, Ready ready) {
  for (int i = 0; i < 10000; ++i) {
    if (ready(udp_receive_queue(port))) return true;
    usleep(1000);  // polls another process's state; no test timing depends on it
  }
  return false;
}
