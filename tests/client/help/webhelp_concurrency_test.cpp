// The server question against a peer that accepts and never answers: the waiter gives up
// after its 3000 ms, and the late question thread, which owns its connection, ends alone
// once the peer goes, touching nothing the waiter freed (ASan and TSan watch it).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "client/help/webhelp.h"
#include "platform/clock.h"
#include "platform/help.h"
#include "platform/port_override.h"
#include "tests/support/child_process.h"

namespace {

size_t connected_source(void*, platform_socket_family family, sockaddr_storage* addresses, size_t capacity) {
  if (family != platform_socket_family::ipv4 || capacity == 0) return 0;
  addresses[0] = platform_socket_address_v4(0x0A000005, 0);
  return 1;
}

TEST(WebHelpQuery, a_server_that_never_answers_is_unavailable_and_the_late_thread_ends_alone) {
  platform_net_set_interface_source(connected_source, nullptr);
  ChildProcess peer({"python3", test_peer_script("help_server.py"), "silent"});
  int port = std::stoi(peer.read_line());
  ASSERT_TRUE(platform_port_override_set(("80=" + std::to_string(port)).c_str()));

  // Measured on the platform clock the wait's deadline is counted on: in whole milliseconds,
  // read before the question's own reading, so the waiter cannot seem to end early.
  uint64_t start_ms = platform_clock_ms();
  EXPECT_FALSE(webhelp_start_query("http://127.0.0.1/help/"));
  EXPECT_GE(platform_clock_ms() - start_ms, uint64_t{webhelp_query_wait_ms});
  EXPECT_EQ(peer.read_line(), "ACCEPT - - -");
  EXPECT_EQ(webhelp_queries_running(), 1);

  // The peer goes: the late thread's connection ends and the thread with it.
  ::kill(peer.pid(), SIGKILL);
  peer.wait();
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // hang guard only
  while (webhelp_queries_running() != 0 && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(webhelp_queries_running(), 0);
  platform_port_override_clear();
  platform_net_set_interface_source(nullptr, nullptr);
}

}  // namespace
