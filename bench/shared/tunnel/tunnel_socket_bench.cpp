// Tunnel media in TCP mode on loopback: 1200-byte packets sent from one thread
// through the client tunnel to a sink that plays the MCU (answers the GETs,
// reads and discards the POST bodies), against the same payloads written on a
// plain TCP socket to the same kind of sink. Read the ratio from the two
// items_per_second figures (packets per second of sender CPU time); "drops"
// counts tunnel packets refused because no connection was writable.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <vector>

#include "platform/port_override.h"
#include "platform/socket.h"
#include "shared/misc/list.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/timer/timer.h"

namespace {

constexpr uint32_t loopback = 0x7F000001;
constexpr uint32_t packet_bytes = 1200;

// Reads one connection to its end, answering a GET first.
void serve_connection(platform_socket connection) {
  std::vector<uint8_t> buffer(1 << 16);
  std::string head;
  for (;;) {
    const long received = platform_socket_recv(connection, buffer.data(), buffer.size());
    if (received <= 0) break;
    if (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
      head.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(received));
      if (head.rfind("GET ", 0) == 0 && head.find("\r\n\r\n") != std::string::npos) {
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 15000000\r\n\r\n";
        if (head.find("_v5_") != std::string::npos) {
          answer += "unique_id=77\r\nudp_port=0\r\ntunnel_version=5\r\n\r\n";
        }
        (void)platform_socket_send(connection, answer.data(), answer.size());
      }
    }
  }
  platform_socket_close(connection);
}

struct Sink {
  platform_socket listener = platform_socket_none;
  uint16_t port = 0;
  std::thread acceptor;
  std::vector<std::thread> readers;
  std::atomic<bool> stop{false};

  Sink() {
    listener = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::tcp);
    (void)platform_socket_bind(listener, platform_socket_address_loopback(platform_socket_family::ipv4, 0));
    (void)platform_socket_listen(listener, 16);
    sockaddr_storage bound{};
    (void)platform_socket_local_address(listener, &bound);
    port = platform_socket_address_port(bound);
    acceptor = std::thread([this] {
      while (!stop) {
        const platform_socket connection = platform_socket_accept(listener, nullptr);
        if (connection == platform_socket_none) break;
        readers.emplace_back(serve_connection, connection);
      }
    });
  }
  ~Sink() {
    stop = true;
    platform_socket_close(listener);
    acceptor.join();
    for (std::thread& reader : readers) reader.join();
  }
};

void start_runtime() {
  static bool started = [] {
    list_module_init();
    debug_pthread_init();
    debug_pthread_thread_init();
    log_output_init(log_output_default_capacity);
    (void)timer_init();
    return tunnel_socket_init(nullptr, 1);
  }();
  (void)started;
}

std::atomic<int> connected{0};
int on_connected(void*, uint32_t) {
  connected = 1;
  return 1;
}
constexpr TunnelOwnerOps owner_ops = {on_connected, nullptr, nullptr, nullptr, nullptr};

void tunnel_media_send(benchmark::State& state) {
  start_runtime();
  Sink sink;
  (void)platform_port_override_add(80, sink.port);
  connected = 0;
  TunnelSocket* tunnel = tunnel_socket_create(&owner_ops, nullptr, "klav1");
  if (tunnel == nullptr || tunnel_socket_connect(tunnel, loopback, 80, 0, 2, 2) == 0) {
    state.SkipWithError("no tunnel");
    return;
  }
  while (connected == 0) std::this_thread::yield();
  std::vector<uint8_t> payload(packet_bytes, 0x5A);
  uint64_t drops = 0;
  for (auto _ : state) {
    if (tunnel_socket_send(tunnel, payload.data(), packet_bytes, 1, 1, 0) == 0) ++drops;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * packet_bytes);
  state.counters["drops"] = static_cast<double>(drops);
  tunnel_socket_teardown(tunnel, 2, __FILE__, __LINE__);
  platform_port_override_clear();
}

// state.range(0): the send buffer (0: the system's default), as the tunnel
// sets 8192 bytes on its media connections.
void plain_tcp_send(benchmark::State& state) {
  start_runtime();
  Sink sink;
  const platform_socket socket = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::tcp);
  if (!platform_socket_connect(socket, platform_socket_address_v4(loopback, sink.port))) {
    state.SkipWithError("no connection");
    return;
  }
  const int on = 1;
  (void)platform_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  const int send_buffer = static_cast<int>(state.range(0));
  if (send_buffer != 0) (void)platform_socket_set_option(socket, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
  std::vector<uint8_t> payload(packet_bytes + mux_header_bytes, 0x5A);
  for (auto _ : state) {
    if (platform_socket_send(socket, payload.data(), payload.size()) <= 0) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * packet_bytes);
  platform_socket_close(socket);
}

}  // namespace

BENCHMARK(tunnel_media_send)->Iterations(200'000);
BENCHMARK(plain_tcp_send)->Iterations(200'000)->Arg(0)->Arg(8192);
