// The tunnel's own-socket mode: service 3's port is announced to the tunnel,
// which opens the socket itself and receives through a port-handle service
// (here a fake that reads the socket on a thread per handle). Probing to UDP
// mode against tools/mcu_emu.py goes through that socket, and port changes
// while senders are busy close no socket under a send.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/socket.h"
#include "shared/misc/log_output.h"
#include "shared/net/network_support.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/net/udp_port_manager.h"
#include "shared/timer/timer.h"
#include "tests/shared/tunnel/tunnel_socket_peer.h"
#include "tests/shared/tunnel/tunnel_test_start.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

namespace {

// Host byte order: the tunnel calls take it as it stands, while each sockaddr_in here needs htonl
// first.
constexpr uint32_t loopback = 0x7F000001;

using receive_function = int (*)(void*, const void*, uint32_t, uint32_t, uint16_t, uint32_t, uint16_t);

// The port-handle service: one reader thread per handle, which ends when the
// tunnel closes the handle's socket.
struct FakeHandle {
  // Set before the reader thread starts and not changed afterwards, so the thread reads it without
  // a lock.
  int socket = -1;
  // Null until fake_set_receive runs, which happens when the reader is already going; hence the
  // atomics.
  std::atomic<receive_function> receive{nullptr};
  std::atomic<void*> user{nullptr};
  // Stops delivery only. The reader keeps draining the socket until a read fails.
  std::atomic<bool> released{false};
  std::thread reader;
};

// Guards the list, not the handles in it. A released handle stays in the list, so the raw pointer
// given to the tunnel stays valid and its thread can be joined at the end of the suite.
std::mutex handles_mutex;
std::vector<std::unique_ptr<FakeHandle>> handles;

int fake_create(void** handle, int socket, uint32_t) {
  auto made = std::make_unique<FakeHandle>();
  made->socket = socket;
  FakeHandle* raw = made.get();
  // The lambda holds the plain pointer. Moving the unique_ptr into the list later leaves the
  // FakeHandle at the same address.
  raw->reader = std::thread([raw] {
    uint8_t buffer[8192];
    while (true) {
      uint32_t source = 0;
      uint16_t port = 0;
      const long length = network_recv_from(raw->socket, buffer, sizeof(buffer), &source, &port);
      if (length < 0) return;  // the socket was closed under the read
      // Loaded before user, the reverse of the order in which fake_set_receive stores them:
      // whoever sees the function also sees its user.
      const receive_function receive = raw->receive.load();
      // Datagrams that come before a function is set, or after the release, are read and thrown
      // away.
      if (receive != nullptr && !raw->released.load()) {
        (void)receive(raw->user.load(), buffer, static_cast<uint32_t>(length), source, port, loopback, 0);
      }
    }
  });
  std::lock_guard<std::mutex> lock(handles_mutex);
  handles.push_back(std::move(made));
  *handle = raw;
  return 1;
}
// Neither closes the socket nor joins the thread; the socket belongs to the tunnel.
void fake_release(void* handle) { static_cast<FakeHandle*>(handle)->released = true; }
void fake_set_receive(void* handle, receive_function receive, void* user) {
  auto* fake = static_cast<FakeHandle*>(handle);
  // User first, since the reader may call the function as soon as it is stored.
  fake->user = user;
  fake->receive = receive;
}
constexpr TunnelPortHandleOps fake_ops = {nullptr, fake_create, fake_release, nullptr, fake_set_receive};

// Counts released handles too, so the number only grows over the suite.
size_t handle_count() {
  std::lock_guard<std::mutex> lock(handles_mutex);
  return handles.size();
}
size_t released_count() {
  std::lock_guard<std::mutex> lock(handles_mutex);
  size_t released = 0;
  for (const auto& handle : handles) released += handle->released.load() ? 1 : 0;
  return released;
}

// Binding to port 0 lets the kernel choose a port, which getsockname reads back. The port is no
// longer held once this returns, so callers configure it at once.
uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(loopback);
  socklen_t length = sizeof(local);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  ::close(fd);
  return ntohs(local.sin_port);
}

// Has to stay 0: count_raw sits in the owner's table so that a plain datagram handed up would
// show.
std::atomic<int> raw_datagrams{0};
void count_raw(void*, const uint8_t*, uint32_t, uint32_t, uint16_t, uint32_t, uint16_t) { raw_datagrams.fetch_add(1); }
constexpr TunnelOwnerOps raw_counting_ops = {RecordingOwner::on_connected, RecordingOwner::on_data, count_raw,
                                             nullptr, RecordingOwner::on_closed};

// The manager and the handle list last for the whole suite, so the second test finds the handles
// that the first one opened.
class TunnelOwnSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tunnel_test_services_start();
    manager_ = udp_port_manager_create(4, log_output_register_category("UDP"));
    ASSERT_NE(manager_, nullptr);
    // Raw datagrams off: plain ones are dropped, not handed to the owner.
    ASSERT_TRUE(tunnel_socket_init_with_port_handles(manager_, 0, &fake_ops));
    (void)log_output_set_level_by_name("NETWORK", log_level_trace);
  }
  // Port 0 is configured before the joins because a reader leaves its loop only when its read
  // fails; with a socket still open, join would wait forever.
  static void TearDownTestSuite() {
    (void)udp_port_manager_configure_port(manager_, 3, 0, 0);
    std::lock_guard<std::mutex> lock(handles_mutex);
    for (auto& handle : handles) handle->reader.join();
  }
  static UdpPortManager* manager_;
};
UdpPortManager* TunnelOwnSocketTest::manager_ = nullptr;

TEST_F(TunnelOwnSocketTest, announced_port_opens_the_tunnels_socket_and_probing_reaches_udp_mode_through_it) {
  const uint16_t port = free_udp_port();
  ASSERT_TRUE(udp_port_manager_configure_port(manager_, 3, port, 0));
  // Absolute count: it holds because this test is the first in the suite to configure a port.
  ASSERT_EQ(handle_count(), 1u);
  EXPECT_TRUE(LogCapture::instance().contains("Configured port manager for packet reiever fn"));
  McuEmulator emulator({"--udp"});
  RecordingOwner owner;
  TunnelSocket* tunnel = tunnel_socket_create(&raw_counting_ops, &owner, "klav1");
  ASSERT_NE(tunnel, nullptr);
  {
    // Call-ups read this pointer on other threads under the same mutex, and it has to be there
    // before connect can lead to one.
    std::lock_guard<std::mutex> lock(owner.mutex);
    owner.tunnel = tunnel;
  }
  ASSERT_EQ(tunnel_socket_connect(tunnel, loopback, 80, 1, 2, 2), 1);
  ASSERT_TRUE(eventually([&] { return owner.connected_count() == 1; }));
  // The recorded value is the tcp-mode flag, so a single 0 means that the tunnel connected once,
  // in UDP mode.
  EXPECT_EQ(owner.connected, std::vector<uint32_t>{0});
  // Compares the path from its last underscore on: with port 40000 the first request head has to
  // end in "_udp40000".
  EXPECT_EQ(emulator.events("head")[0].text("path").substr(emulator.events("head")[0].text("path").rfind('_')),
            "_udp" + std::to_string(port));
  const std::string media = "own socket media";
  EXPECT_EQ(tunnel_socket_send_control(tunnel, media.data(), static_cast<uint32_t>(media.size()), 2, 1), media.size());
  // The source port seen by the emulator shows that the media left through the announced socket
  // and not through another one.
  ASSERT_TRUE(eventually([&] {
    for (const PeerRecord& record : emulator.events("udp")) {
      if (record.number("mux_id") == 2 && record.number("source_port") == port) return true;
    }
    return false;
  }));
  // A plain datagram, then a media one, from the far end's address: once the
  // media one is delivered the plain one has been handled, and dropped.
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(loopback);
  // Does not begin with "mux", so it cannot pass for a mux packet. The sizeof - 1 below leaves out
  // the closing zero.
  const char plain[] = "\x80\x60plain";
  // Mux id 3, tunnel id 0x1092, length 2, the header end 0x20 0x0A, then the payload "ok": 14
  // bytes in all.
  const uint8_t media_in[] = {'m', 'u', 'x', 3, 0, 0, 0x10, 0x92, 0, 2, 0x20, 0x0A, 'o', 'k'};  // tunnel 4242
  ASSERT_GT(::sendto(sender, plain, sizeof(plain) - 1, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0);
  ASSERT_GT(::sendto(sender, media_in, sizeof(media_in), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0);
  ::close(sender);
  ASSERT_TRUE(eventually([&] { return owner.packet_count() == 1; }));
  EXPECT_EQ(raw_datagrams.load(), 0);
  // Takes the pointer out of the owner first, so a close reported during the teardown finds
  // nothing to tear down again.
  owner.tear_down(2);
  EXPECT_TRUE(eventually([] { return tunnel_socket_count() == 0; }));
}

TEST_F(TunnelOwnSocketTest, port_changes_under_busy_senders_release_the_old_handle_and_open_a_new_socket) {
  McuEmulator emulator({"--udp"});
  RecordingOwner owner;
  TunnelSocket* tunnel = tunnel_socket_create(&RecordingOwner::ops, &owner, "klav1");
  ASSERT_NE(tunnel, nullptr);
  owner.tunnel = tunnel;
  ASSERT_EQ(tunnel_socket_connect(tunnel, loopback, 80, 1, 1, 1), 1);
  ASSERT_TRUE(eventually([&] { return owner.connected_count() == 1; }));
  // A baseline, because handles from an earlier test are still in the list.
  const size_t before = handle_count();
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  // The send results are ignored: the test is about the sockets' lifetime, and a send may fall
  // into the middle of a port change.
  for (int index = 0; index < 3; ++index) {
    senders.emplace_back([&] {
      const std::string payload(100, 'm');
      while (!stop.load()) {
        (void)tunnel_socket_send_udp(tunnel, reinterpret_cast<const uint8_t*>(payload.data()),
                                     static_cast<uint32_t>(payload.size()));
        std::this_thread::yield();
      }
    });
  }
  // Each round is expected to create one new handle and release the one before it.
  for (int change = 0; change < 5; ++change) {
    ASSERT_TRUE(udp_port_manager_configure_port(manager_, 3, free_udp_port(), 0));
  }
  // The senders use the plain tunnel pointer, so they have to be joined before the teardown.
  stop = true;
  for (std::thread& sender : senders) sender.join();
  // With one handle from the first test this gives 6 handles, of which 5 are released.
  EXPECT_EQ(handle_count(), before + 5);
  EXPECT_EQ(released_count(), handle_count() - 1) << "only the newest handle stays";
  owner.tear_down(2);
  EXPECT_TRUE(eventually([] { return tunnel_socket_count() == 0; }));
}

}  // namespace
