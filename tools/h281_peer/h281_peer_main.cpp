// tools/h281_peer/h281_peer_main.cpp: the far-end camera control module for
// real tools (od, text2pcap, tshark, python3 sockets) to judge.
//
//   h281_peer --encode SEQ PT ACTION PAN TILT ZOOM FOCUS TIMEOUT [--hdlc] [--size N]
//       writes the frame of H281::encodeActionMessage (action and motion codes
//       as the interfaces number them, an N-byte output, 256 by default) to
//       stdout; exit 1 with nothing written when it returns 0.
//   h281_peer --remote PORT [--string-client] [--hdlc] [--verbose]
//       runs H281::init and one endpoint on 127.0.0.1, listening and
//       transmitting to PORT (payload type 100). It prints "ready rx=N" on
//       stderr with its receive port, then each listener call-up as one JSON
//       line on stdout, until SIGINT or SIGTERM. --verbose copies the "H.281"
//       log to stderr.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "shared/h281/h281.h"
#include "shared/misc/ip_address.h"
#include "shared/misc/log_output.h"
#include "shared/net/network_support.h"
#include "tools/tool_json.h"
#include "tools/tool_startup.h"

namespace {

constexpr uint8_t kPayloadType = 100;
constexpr uint32_t kLoopback = 0x7F000001;

int usage() {
  std::fprintf(
      stderr,
      "usage: h281_peer --encode SEQ PT ACTION PAN TILT ZOOM FOCUS TIMEOUT [--hdlc] [--size N]\n"
      "       h281_peer --remote PORT [--string-client] [--hdlc] [--verbose]\n");
  return 2;
}

// A whole decimal number within [0, maximum], or false.
bool parse_number(const char* text, unsigned long maximum, unsigned long* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  if (*end != '\0' || parsed > maximum || text[0] == '-') return false;
  *value = parsed;
  return true;
}

void on_receive(void*, uint8_t action, uint8_t pan, uint8_t tilt, uint8_t zoom, uint8_t focus,
                uint8_t timeout) {
  char line[160];
  std::snprintf(
      line, sizeof line,
      "{\"callback\":\"onReceive\",\"action\":%u,\"pan\":%u,\"tilt\":%u,\"zoom\":%u,\"focus\":%u,"
      "\"timeout\":%u}",
      action, pan, tilt, zoom, focus, timeout);
  tool_print_line(line);
}
void on_capabilities_request(void*) {
  tool_print_line("{\"callback\":\"onCapabilitiesRequest\"}");
}
void on_client_list_request(void*) {
  tool_print_line("{\"callback\":\"onClientListRequest\"}");
}
void on_data(void*, const char* text, uint32_t length, uint8_t source_mcu, uint8_t source_terminal,
             uint8_t destination_mcu, uint8_t destination_terminal) {
  char numbers[160];
  std::snprintf(numbers, sizeof numbers,
                ",\"source_mcu\":%u,\"source_terminal\":%u,\"destination_mcu\":%u,\"destination_"
                "terminal\":%u}",
                source_mcu, source_terminal, destination_mcu, destination_terminal);
  tool_print_line("{\"callback\":\"onData\",\"text\":" +
                  tool_json_text(std::string_view(text, length), true) + numbers);
}
void on_status(void*, bool has_fecc, bool has_string_client) {
  char line[120];
  std::snprintf(line, sizeof line,
                "{\"callback\":\"onStatus\",\"has_fecc\":%d,\"has_string_client\":%d}",
                has_fecc ? 1 : 0, has_string_client ? 1 : 0);
  tool_print_line(line);
}

int run_encode(int argc, char** argv) {
  // SEQ PT ACTION PAN TILT ZOOM FOCUS TIMEOUT
  static constexpr unsigned long kMaxima[8] = {65535, 127, 255, 255, 255, 255, 255, 255};
  if (argc < 10) return usage();
  unsigned long values[8];
  for (int i = 0; i < 8; ++i)
    if (!parse_number(argv[2 + i], kMaxima[i], &values[i])) return usage();
  h281_framing framing = h281_framing::plain;
  unsigned long size = 256;
  for (int i = 10; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hdlc") == 0)
      framing = h281_framing::hdlc;
    else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc &&
             parse_number(argv[i + 1], 1 << 20, &size))
      ++i;
    else
      return usage();
  }
  std::vector<uint8_t> out(size > 0 ? size : 1);
  const uint32_t length = H281::encodeActionMessage(
      static_cast<uint16_t>(values[0]), 0, static_cast<uint8_t>(values[1]),
      static_cast<uint8_t>(values[2]), static_cast<uint8_t>(values[3]),
      static_cast<uint8_t>(values[4]), static_cast<uint8_t>(values[5]),
      static_cast<uint8_t>(values[6]), static_cast<uint8_t>(values[7]), framing,
      size > 0 ? out.data() : nullptr, static_cast<uint32_t>(size));
  if (length == 0) return 1;
  return std::fwrite(out.data(), 1, length, stdout) == length && std::fflush(stdout) == 0 ? 0 : 1;
}

int run_remote(int argc, char** argv) {
  unsigned long port = 0;
  if (argc < 3 || !parse_number(argv[2], 65535, &port) || port == 0) return usage();
  bool string_client = false;
  bool verbose = false;
  h281_framing framing = h281_framing::plain;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--string-client") == 0)
      string_client = true;
    else if (std::strcmp(argv[i], "--hdlc") == 0)
      framing = h281_framing::hdlc;
    else if (std::strcmp(argv[i], "--verbose") == 0)
      verbose = true;
    else
      return usage();
  }

  const sigset_t stop_signals = tool_start(verbose, "H.281");
  if (!H281::init()) {
    std::fprintf(stderr, "h281_peer: init failed\n");
    return 1;
  }
  static const H281ListenerA listener_a{on_receive, on_capabilities_request, on_client_list_request,
                                        nullptr};
  static const H281ListenerB listener_b{on_data, on_status, nullptr};
  H281EndpointHandle endpoint =
      H281::allocateEndpoint(&listener_a, &listener_b, framing, string_client, 0, 0);
  if (endpoint == nullptr || !H281::startListening(endpoint, nullptr)) {
    std::fprintf(stderr, "h281_peer: cannot listen\n");
    return 1;
  }
  platform_socket receive = platform_socket_none;
  uint16_t receive_port = 0;
  if (!H281::getSockets(endpoint, false, &receive, nullptr, nullptr) ||
      network_get_sock_name(receive, nullptr, &receive_port) != 1) {
    std::fprintf(stderr, "h281_peer: no receive port\n");
    return 1;
  }
  IpAddress remote;
  ip_address_from_ipv4(&remote, kLoopback);
  if (!H281::startTransmitting(endpoint, remote, static_cast<uint16_t>(port), nullptr,
                               kPayloadType)) {
    std::fprintf(stderr, "h281_peer: cannot transmit\n");
    return 1;
  }
  std::fprintf(stderr, "ready rx=%u\n", unsigned{receive_port});
  std::fflush(stderr);
  tool_wait_for_stop(stop_signals);
  H281::deallocateEndpoint(endpoint);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--encode") == 0) return run_encode(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--remote") == 0) return run_remote(argc, argv);
  return usage();
}
