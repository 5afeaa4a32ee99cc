// h263_stream: a test peer that plays a raw H.263 file through the packet streamer on the
// engine's real tick and sends every RTP packet (RFC 2190, payload type 34) as one UDP
// datagram to 127.0.0.1:PORT, paced one picture per tick.
// Usage: h263_stream IN.263 PORT [SDP]
// With SDP it first writes an SDP file describing that port, for a receiver such as
// "ffmpeg -protocol_whitelist file,udp,rtp -i SDP". Stops once the stream has ended (exit 0)
// or after 30 s (exit 1); prints the packets sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "media/base/media_clock.h"
#include "media/base/os.h"
#include "media/engine/vstream.h"
#include "media/engine/vstream_port.h"
#include "media/engine/vs_packet_streamer.h"

namespace {

struct udp_sender {
  int socket_fd;
  sockaddr_in to;
  long packets;
};

void send_datagram(void* owner, const uint8_t* packet, int32_t length, uint32_t, uint32_t) {
  auto* sender = static_cast<udp_sender*>(owner);
  if (sendto(sender->socket_fd, packet, size_t(length), 0,
             reinterpret_cast<const sockaddr*>(&sender->to), sizeof sender->to) == length)
    ++sender->packets;
}

bool write_sdp(const char* path, int port) {
  std::FILE* file = std::fopen(path, "w");
  if (!file) return false;
  std::fprintf(file,
               "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=h263_stream\nc=IN IP4 127.0.0.1\nt=0 0\n"
               "m=video %d RTP/AVP 34\na=rtpmap:34 H263/90000\n",
               port);
  return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: h263_stream IN.263 PORT [SDP]\n");
    return 2;
  }
  const int port = std::atoi(argv[2]);
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) {
    std::perror(argv[1]);
    return 1;
  }
  if (port <= 0 || port > 65535 || bytes.empty()) {
    std::fprintf(stderr, "h263_stream: bad port or empty input\n");
    return 2;
  }
  if (argc == 4 && !write_sdp(argv[3], port)) {
    std::perror(argv[3]);
    return 1;
  }
  udp_sender sender{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), {}, 0};
  sender.to.sin_family = AF_INET;
  sender.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sender.to.sin_port = htons(uint16_t(port));
  if (sender.socket_fd < 0) {
    std::perror("socket");
    return 1;
  }

  vs_init();
  if (!vs_packet_streamer_alloc_stream(0, bytes.size()) ||
      !vs_packet_streamer_write_stream(0, 0, bytes.data(), bytes.size())) {
    std::fprintf(stderr, "h263_stream: no memory for the stream\n");
    return 1;
  }
  vs_packet_streamer_record* streamer = vs_packet_streamer_create(1, 0, 0);
  vs_packet_port::input input{&sender, 0, send_datagram, nullptr};
  if (!streamer || !vs_packet_connect(vs_packet_streamer_output(streamer), &input)) {
    std::fprintf(stderr, "h263_stream: cannot connect the streamer\n");
    return 1;
  }
  const uint64_t start_ms = clock_ms_now();
  bool ended = false;
  while (!(ended = vs_packet_streamer_ended(streamer)) && clock_ms_now() - start_ms < 30000)
    os_sleep(10);
  (void)vs_packet_disconnect(vs_packet_streamer_output(streamer), &input);
  (void)vs_packet_streamer_destroy(streamer);
  vs_reset_for_tests();
  std::printf("packets %ld ended %d\n", sender.packets, ended ? 1 : 0);
  close(sender.socket_fd);
  return ended ? 0 : 1;
}
