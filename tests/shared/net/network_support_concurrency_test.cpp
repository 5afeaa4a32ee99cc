#include "shared/net/network_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

namespace {

struct Lookups {
  uint32_t index;
  std::atomic<int>* wrong;
};

constexpr int kThreads = 8;
constexpr int kLookupsPerThread = 300;

// Each thread resolves a name of its own, over and over; a resolver that kept
// its answer in a buffer shared by all threads would hand some of them another
// thread's address.
void resolve_own_name(void* argument) {
  auto* lookups = static_cast<Lookups*>(argument);
  const uint32_t expected = 0x7F000000u + 1 + lookups->index;
  const std::string name = "127.0.0." + std::to_string(1 + lookups->index);
  for (int i = 0; i < kLookupsPerThread; ++i) {
    if (network_gethostbyname(name.c_str()) != expected) ++*lookups->wrong;
    IpAddress address{};
    int is_ipv6 = 1;
    if (network_resolve_name(&address, &is_ipv6, name.c_str(), network_resolve_mode::prefer_ipv4) != 1 ||
        ip_address_to_ipv4(address) != expected || is_ipv6 != 0)
      ++*lookups->wrong;
  }
}

TEST(NetworkSupportThreads, lookups_on_many_threads_each_get_their_own_answer) {
  runtime_start_for_tests();
  LogCapture::instance();
  network_init();
  std::atomic<int> wrong{0};
  std::vector<Lookups> work;
  for (uint32_t i = 0; i < kThreads; ++i) work.push_back({i, &wrong});
  std::vector<platform_thread*> threads;
  for (Lookups& lookups : work) threads.push_back(platform_thread_start("lookups", resolve_own_name, &lookups));
  for (platform_thread* thread : threads) {
    ASSERT_NE(thread, nullptr);
    platform_thread_join(thread);
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
