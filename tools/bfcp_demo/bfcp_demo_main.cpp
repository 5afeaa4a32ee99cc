// bfcp_demo: the floor-control server alone, for trying it with outside
// clients.
//
//   bfcp_demo --port PORT [--verbose]
//
// Serves on PORT through a TCP service manager (service 13). It knows
// conference 1 with floor 1 and the participants with user ids 1 and 2, both
// at 127.0.0.1 and waiting to be connected to, in the standard forms; the first
// two connections from 127.0.0.1 are theirs, later ones are unclaimed. There
// are no application call-ups: the server decides every request alone. Room
// for 4 participants. Prints "ready" on stderr once it listens; runs until
// SIGINT or SIGTERM. --verbose writes the "BFCP" log to stderr.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "shared/bfcp/bfcp_support.h"
#include "shared/misc/log_output.h"
#include "shared/net/network_support.h"
#include "shared/net/tcp_service_manager.h"
#include "tools/tool_startup.h"

namespace {

constexpr uint32_t kParticipants = 4;
constexpr uint32_t kLoopback = 0x7F000001;

int usage() {
  std::fprintf(stderr, "usage: bfcp_demo --port PORT [--verbose]\n");
  return 2;
}

// The listener binds on its own thread. Watched through the manager rather
// than by connecting, since a probe from 127.0.0.1 would claim user 1.
bool wait_until_listening(TcpServiceManager* manager) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    if (tcp_service_manager_get_stats(manager).listening > 0) return true;
    struct timespec pause {
      0, 10 * 1000 * 1000
    };
    nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t port = 0;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      port = static_cast<uint32_t>(std::strtoul(argv[++i], &end, 10));
      if (end == nullptr || *end != '\0' || port == 0 || port > 65535) return usage();
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
    } else {
      return usage();
    }
  }
  if (port == 0) return usage();

  const sigset_t stop_signals = tool_start(verbose, "BFCP");
  (void)network_init();

  TcpServiceManager* manager =
      tcp_service_manager_create(1, nullptr, nullptr, log_output_register_category("TCP"));
  if (manager == nullptr || !bfcp_init(manager, kParticipants)) {
    std::fprintf(stderr, "bfcp_demo: the server did not start\n");
    return 1;
  }
  for (uint16_t user_id : {uint16_t{1}, uint16_t{2}}) {
    bfcp_participant_info info{};
    info.address = kLoopback;
    info.conference_id = 1;
    info.floor_id = 1;
    info.user_id = user_id;
    if (bfcp_add_participant(nullptr, nullptr, &info) == nullptr) {
      std::fprintf(stderr, "bfcp_demo: participant %u not added\n", unsigned{user_id});
      return 1;
    }
  }
  tcp_service_manager_set_plain_port(manager, 13, port, 0);
  if (!wait_until_listening(manager)) {
    std::fprintf(stderr, "bfcp_demo: not listening on %u\n", port);
    return 1;
  }
  {
    std::lock_guard lock(tool_output_mutex);
    std::fprintf(stderr, "ready %u\n", port);
  }
  tool_wait_for_stop(stop_signals);
  // The server has no shutdown; the process end is its end.
  std::_Exit(0);
}
