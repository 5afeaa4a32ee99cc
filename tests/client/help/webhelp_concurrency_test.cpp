// The server question against a peer that accepts and never answers. The waiter gives up
// after its 3000 ms, and the question's thread ends by the same deadline, alone, the peer
// still holding the connection. A WM_QUIT met while waiting ends the wait at once and is put
// back for the main loop; the late thread, which owns its connection, then ends alone once
// the peer goes, touching nothing the waiter freed (ASan and TSan watch it).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "client/help/webhelp.h"
#include "platform/clock.h"
#include "platform/help.h"
#include "platform/port_override.h"
#include "platform/window.h"
#include "tests/support/child_process.h"

namespace {

size_t connected_source(void*, platform_socket_family family, sockaddr_storage* addresses, size_t capacity) {
  if (family != platform_socket_family::ipv4 || capacity == 0) return 0;
  addresses[0] = platform_socket_address_v4(0x0A000005, 0);
  return 1;
}

// Until the question's threads have ended; the deadline only guards against a hang.
void wait_for_no_questions() {
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (webhelp_queries_running() != 0 && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(webhelp_queries_running(), 0);
}

class WebHelpQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)platform_window_use_backend(platform_backend::headless);
    platform_net_set_interface_source(connected_source, nullptr);
    port_ = std::stoi(peer_.read_line());
    ASSERT_TRUE(platform_port_override_set(("80=" + std::to_string(port_)).c_str()));
  }
  void TearDown() override {
    platform_port_override_clear();
    platform_net_set_interface_source(nullptr, nullptr);
  }
  ChildProcess peer_{{"python3", test_peer_script("help_server.py"), "silent"}};
  int port_ = 0;
};

TEST_F(WebHelpQuery, a_server_that_never_answers_is_unavailable_and_the_thread_ends_by_its_deadline) {
  // Measured on the platform clock the wait's deadline is counted on: in whole milliseconds,
  // read before the question's own reading, so the waiter cannot seem to end early.
  uint64_t start_ms = platform_clock_ms();
  EXPECT_FALSE(webhelp_start_query("http://127.0.0.1/help/"));
  EXPECT_GE(platform_clock_ms() - start_ms, uint64_t{webhelp_query_wait_ms});
  EXPECT_EQ(peer_.read_line(), "ACCEPT - - -");
  // The question's budget is its request's deadline too: the thread ends with the peer alive.
  wait_for_no_questions();
}

TEST_F(WebHelpQuery, a_quit_while_waiting_ends_the_wait_and_the_late_thread_ends_alone) {
  platform_post_quit_message(7);
  EXPECT_FALSE(webhelp_start_query("http://127.0.0.1/help/"));
  EXPECT_EQ(webhelp_queries_running(), 1);  // its deadline is seconds away
  // The quit is back in the queue for the main loop.
  platform_message message{};
  EXPECT_EQ(platform_get_message(&message), 0);
  EXPECT_EQ(message.wparam, 7u);
  EXPECT_EQ(peer_.read_line(), "ACCEPT - - -");
  // The peer goes: the late thread's connection ends and the thread with it.
  ::kill(peer_.pid(), SIGKILL);
  peer_.wait();
  wait_for_no_questions();
}

}  // namespace
