// rtp_video_rx: a test peer that receives RTP video on 127.0.0.1 and writes the frames the
// video packet receiver composes, the way the decoder object drives it: datagrams go to
// vpacket_rx_add_packet on the receiving thread (arrival: the 90 kHz media clock), and a
// second thread sets the delay and pulls frames every 33 ms, both under one mutex.
// Usage: rtp_video_rx --port P --kind K --frames N [--seconds S] OUT
// OUT gets, per frame, a 4-byte big-endian length and the frame as composed (kinds 2 and 4:
// the picture bytes and the four zero bytes behind them; kind 512: the h264_packet_list).
// Prints "listening on port P" once bound, the receiver's statistics at the end; exit 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/base/media_clock.h"
#include "media/base/os.h"
#include "video/codec/packet_buffer.h"
#include "video/codec/vpacket_rx.h"

namespace {

struct options {
  int port = -1;
  int kind = 0;
  int frames = 0;
  int seconds = 10;
  const char* output = nullptr;
};

bool parse(int argc, char** argv, options* out) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--port" && has_value) out->port = std::atoi(argv[++i]);
    else if (argument == "--kind" && has_value) out->kind = std::atoi(argv[++i]);
    else if (argument == "--frames" && has_value) out->frames = std::atoi(argv[++i]);
    else if (argument == "--seconds" && has_value) out->seconds = std::atoi(argv[++i]);
    else if (argument[0] != '-' && !out->output) out->output = argv[i];
    else return false;
  }
  return out->port >= 0 && out->port < 65536 && out->kind > 0 && out->frames > 0 &&
         out->seconds > 0 && out->output;
}

void write_frame(FILE* file, const uint8_t* frame, int32_t length, int32_t kind) {
  // Kinds other than 512 carry the four zero bytes behind the counted length.
  const int32_t bytes = kind == 512 ? length : length + 4;
  const uint8_t prefix[4] = {uint8_t(bytes >> 24), uint8_t(bytes >> 16), uint8_t(bytes >> 8),
                             uint8_t(bytes)};
  std::fwrite(prefix, 1, 4, file);
  std::fwrite(frame, 1, size_t(bytes), file);
  std::fflush(file);
}

}  // namespace

int main(int argc, char** argv) {
  options settings;
  if (!parse(argc, argv, &settings)) {
    std::fprintf(stderr,
                 "usage: rtp_video_rx --port P --kind K --frames N [--seconds S] OUT\n");
    return 2;
  }
  FILE* output = std::fopen(settings.output, "wb");
  if (!output) {
    std::perror(settings.output);
    return 1;
  }
  const int socket_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(settings.port));
  const int buffer_bytes = 4 << 20;
  setsockopt(socket_fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  if (socket_fd < 0 || bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) {
    std::perror("bind");
    return 1;
  }
  packet_buffer_module_init();
  os_mutex* mutex = os_mutex_create("packet_rx_mutex");
  auto state = std::make_unique<vpacket_rx_state>();
  const vpacket_rx_ops* ops = vpacket_rx_get_ops();
  vpacket_rx_state* receiver = ops->create(state.get(), settings.kind);
  std::printf("listening on port %d\n", settings.port);
  std::fflush(stdout);

  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::atomic<long> datagrams{0};
  std::thread intake([&] {
    std::vector<uint8_t> datagram(65536);
    while (!stop.load()) {
      pollfd waiting{socket_fd, POLLIN, 0};
      if (poll(&waiting, 1, 20) <= 0) continue;
      const ssize_t length = recv(socket_fd, datagram.data(), datagram.size(), 0);
      if (length < 0) continue;
      ++datagrams;
      os_mutex_lock(mutex);
      ops->add_packet(receiver, datagram.data(), int32_t(length),
                      int32_t(uint32_t(clock_90khz_now())), 0);
      os_mutex_unlock(mutex);
    }
  });

  std::vector<uint8_t> frame(vpacket_rx_frame_bytes);
  const uint64_t start_ms = clock_ms_now();
  const uint64_t tick_ms = 33;
  for (uint64_t tick = 1; frames.load() < settings.frames; ++tick) {
    const uint64_t due = start_ms + tick * tick_ms;
    const uint64_t now_ms = clock_ms_now();
    if (due > now_ms) os_sleep(uint32_t(due - now_ms));
    if (clock_ms_now() - start_ms >= uint64_t(settings.seconds) * 1000) break;
    os_mutex_lock(mutex);
    for (int32_t call = 1; frames.load() < settings.frames; ++call) {
      ops->set_delay(receiver, vpacket_rx_delay_adaptive, 0);
      int32_t length = 0;
      const int composed = ops->get_frame(receiver, frame.data(), int32_t(frame.size()), &length,
                                          int32_t(uint32_t(clock_90khz_now())), call);
      int32_t event = 0;
      ops->take_event(receiver, &event);
      if (!composed) break;
      write_frame(output, frame.data(), length, settings.kind);
      ++frames;
    }
    os_mutex_unlock(mutex);
  }
  stop = true;
  intake.join();

  vpacket_rx_stats stats{};
  os_mutex_lock(mutex);
  ops->get_stats(receiver, &stats);
  ops->flush(receiver);
  os_mutex_unlock(mutex);
  std::printf(
      "frames %d datagrams %ld dropped %d last_sequence %d ssrc 0x%08x last_timestamp %u "
      "payload_type %d flags %d delay_ms %d jitter %d mean_offset %u\n",
      frames.load(), datagrams.load(), stats.dropped, stats.last_sequence, stats.ssrc,
      stats.last_timestamp, stats.last_payload_type, stats.flags, stats.delay_ms, stats.jitter,
      stats.mean_offset);
  os_mutex_destroy(mutex);
  std::fclose(output);
  close(socket_fd);
  return 0;
}
