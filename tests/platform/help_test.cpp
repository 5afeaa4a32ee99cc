// The opener and the connection state: which interface addresses count as a connection, the
// headless opener that starts nothing, and the X11 opener reaching an xdg-open stand-in.
#include "platform/help.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/scoped_variable.h"

namespace {

namespace fs = std::filesystem;

// The colon picks the family, since an IPv6 text has one and a dotted IPv4 text has none. Family
// and address bytes are filled in and the rest, the port included, stays zero. A text that
// inet_pton refuses fails the expectation but still returns a value.
sockaddr_storage address_of(const char* text) {
  sockaddr_storage address{};
  if (std::strchr(text, ':')) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &v4.sin_addr), 1);
  }
  return address;
}

// Stands in for the machine's interfaces: the row loop assigns it and listed reads it during the
// call under test. The pointers refer to string literals, so they stay valid after a row is
// copied.
std::vector<const char*> interfaces;
size_t listed(void*, platform_socket_family family, sockaddr_storage* addresses, size_t capacity) {
  size_t count = 0;
  for (const char* text : interfaces) {
    bool v6 = std::strchr(text, ':') != nullptr;
    if (v6 != (family == platform_socket_family::ipv6)) continue;
    if (count < capacity) addresses[count] = address_of(text);
    ++count;
  }
  return count;
}

TEST(PlatformHelp, connected_only_through_an_address_neither_loopback_nor_link_local) {
  struct row {
    std::vector<const char*> addresses;
    bool connected;
  };
  const row rows[] = {
      {{}, false},
      {{"127.0.0.1", "::1"}, false},
      {{"169.254.3.4", "fe80::1"}, false},
      {{"127.0.0.1", "10.1.2.3"}, true},
      {{"::1", "2001:db8::5"}, true},
  };
  // The context is null because listed ignores it and reads the global list instead.
  platform_net_set_interface_source(listed, nullptr);
  for (const row& r : rows) {
    interfaces = r.addresses;
    EXPECT_EQ(platform_net_connected_state(), r.connected) << r.addresses.size();
  }
  // Takes listed out again, so that later tests do not see the addresses of the last row.
  platform_net_set_interface_source(nullptr, nullptr);
}

TEST(PlatformHelp, the_headless_opener_starts_nothing_and_the_x11_one_runs_xdg_open) {
  // The process id keeps test processes running at the same time out of each other's folder.
  fs::path folder = fs::temp_directory_path() / ("platform_help_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fs::path record = folder / "opened";
  {
    std::ofstream script(folder / "xdg-open");
    // The script writes its first argument to a .tmp file and then renames it. A rename within one
    // folder is atomic, so the polling loop below can't find the record half written. The '%s'
    // format adds no newline, which lets the text be compared exactly.
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << ".tmp' && mv '" << record.string()
           << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(folder / "xdg-open", fs::perms::owner_all);
  std::string path = folder.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ScopedVariable path_variable("PATH", path.c_str());

  EXPECT_EQ(platform_shell_open_on(platform_backend::headless, "/x/y.htm"), platform_shell_open_result::headless);
  // Must come before the X11 call, which creates the record.
  EXPECT_FALSE(fs::exists(record));
  // The space shows that the target travels as one argument: split at the space, $1 would be just
  // /x/a.
  EXPECT_EQ(platform_shell_open_on(platform_backend::x11, "/x/a b.htm"), platform_shell_open_result::spawned);
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // hang guard only
  // A spawned result does not mean the script has finished, so the record is awaited.
  while (!fs::exists(record) && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "/x/a b.htm");
  fs::remove_all(folder);
}

// The watched opener tells how xdg-open ended: 0 when a program took the target, its own
// status (3: no tool for it, as with no browser installed) when none could.
TEST(PlatformHelp, the_watched_opener_tells_the_exit_status) {
  fs::path folder = fs::temp_directory_path() / ("platform_help_exit_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  {
    std::ofstream script(folder / "xdg-open");
    script << "#!/bin/sh\ncase \"$1\" in *fail*) exit 3 ;; esac\nexit 0\n";
  }
  fs::permissions(folder / "xdg-open", fs::perms::owner_all);
  std::string path = folder.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ScopedVariable path_variable("PATH", path.c_str());
  for (const auto& [target, status] : {std::pair<const char*, int>{"/x/fail.htm", 3},
                                       std::pair<const char*, int>{"/x/fine.htm", 0}}) {
    SCOPED_TRACE(target);
    // Static, so the callback can reach it without a capture and its address stays valid even if a
    // callback comes after the test gave up. The value -2 means no status yet and differs from
    // both expected ones, 3 and 0.
    static std::atomic<int> seen{-2};
    // The static keeps its value between rounds; without this the second target would see the 3 of
    // the first and stop waiting at once.
    seen.store(-2);
    auto exited = [](void* context, int exit_status) {
      EXPECT_EQ(context, &seen);
      seen.store(exit_status);
    };
    ASSERT_EQ(platform_shell_open_on(platform_backend::x11, target, exited, &seen),
              platform_shell_open_result::spawned);
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // hang guard only
    while (seen.load() == -2 && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(seen.load(), status);
  }
  fs::remove_all(folder);
}

TEST(PlatformHelp, no_browser_control_without_the_fake) {
  // With the fake off, both ways of creating a browser and the frame lookup have to answer null.
  platform_browser_fake_enable(false);
  EXPECT_EQ(platform_browser_create_hidden(), nullptr);
  EXPECT_EQ(platform_browser_create_window(200, 200), nullptr);
  EXPECT_EQ(platform_browser_find_frame("__WebHelpCshStub"), nullptr);
}

}  // namespace
