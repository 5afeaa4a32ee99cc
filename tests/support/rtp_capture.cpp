/*
 * Has ffmpeg send RTP to a loopback socket and returns the datagrams in order of arrival. The
 * socket is open before ffmpeg starts, and it is read only after ffmpeg has ended, so the kernel's
 * receive buffer holds everything in between. A second function writes such packets as a hex dump.
 */
#include "tests/support/rtp_capture.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/support/loopback_udp.h"
#include "tests/support/oracle_tool.h"

std::vector<rtp_datagram> rtp_capture_ffmpeg(const std::vector<std::string>& arguments,
                                             int* exit_code) {
  std::vector<rtp_datagram> packets;
  uint16_t port = 0;
  const int fd = loopback_udp_open(&port);
  // No socket: the result is empty and *exit_code stays as the caller set it.
  if (fd < 0) return packets;
  // The clips are small; a large receive buffer holds a whole one while ffmpeg runs.
  const int buffer_bytes = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  for (std::string argument : arguments) {
    for (size_t at = argument.find("PORT"); at != std::string::npos; at = argument.find("PORT"))
      argument.replace(at, 4, std::to_string(port));
    command.push_back(argument);
  }
  const int code = oracle_tool_run(command, nullptr);
  if (exit_code) *exit_code = code;
  rtp_datagram datagram(65536);
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    // ffmpeg has exited, so 200 ms of silence means the queue is drained.
    if (poll(&waiting, 1, 200) <= 0) break;
    const ssize_t length = recv(fd, datagram.data(), datagram.size(), 0);
    if (length < 0) break;
    packets.emplace_back(datagram.begin(), datagram.begin() + length);
  }
  close(fd);
  return packets;
}

bool rtp_write_hex_dump(const std::string& path, const std::vector<rtp_datagram>& packets) {
  std::ofstream dump(path);
  for (const rtp_datagram& packet : packets) {
    for (size_t i = 0; i < packet.size(); ++i) {
      char text[16];
      // Offsets restart with each packet: 20 bytes give a line at 000000 with 16 and one at 000010
      // with 4.
      if (i % 16 == 0) {
        std::snprintf(text, sizeof text, "%s%06zx", i ? "\n" : "", i);
        dump << text;
      }
      std::snprintf(text, sizeof text, " %02x", packet[i]);
      dump << text;
    }
    dump << "\n";
  }
  return bool(dump);
}
