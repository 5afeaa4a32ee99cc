// Socket calls that wait, woken by close, by the manual clock, or by data from
// other threads.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/socket_fault.h"
#include "platform/thread.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// Runs a function on a named platform thread; join() waits for it.
class Worker {
 public:
  // The thread starts only in the constructor's body, when body_ is already set. It keeps the raw
  // `this` pointer and calls body_ through it, so the Worker must stay at one address until it is
  // joined.
  explicit Worker(std::function<void()> body) : body_(std::move(body)) {
    thread_ = platform_thread_start("socket_worker", [](void* self) { static_cast<Worker*>(self)->body_(); }, this);
  }
  // Joining here lets a body capture the test's locals by reference: the tests declare what the
  // body uses before the Worker, so those locals are destroyed after the thread has ended.
  ~Worker() { join(); }
  void join() {
    if (thread_ != nullptr) platform_thread_join(thread_);
    // Clearing the pointer makes a second join do nothing, which the destructor needs after a test
    // has already joined.
    thread_ = nullptr;
  }

 private:
  std::function<void()> body_;
  platform_thread* thread_ = nullptr;
};

// Spins (no sleeping) until `count` calls wait inside the socket layer. The bound
// only keeps a broken test from hanging.
bool wait_until_blocked(uint64_t count) {
  for (long spin = 0; spin < 200'000'000; ++spin) {
    // The count is compared as an absolute number, so callers read it before starting their worker
    // and pass that reading plus one.
    if (platform_socket_get_stats().waiting_calls >= count) return true;
    platform_thread_yield();
  }
  return false;
}

// Binds to port 0 so that the system picks a free port, then reads the bound address back to learn
// which one. The caller owns the returned socket and has to close it.
platform_socket open_bound(platform_socket_kind kind, uint16_t* port) {
  platform_socket socket = platform_socket_open(platform_socket_family::ipv4, kind);
  EXPECT_TRUE(platform_socket_bind(socket, platform_socket_address_v4(kLoopback, 0)));
  sockaddr_storage address{};
  EXPECT_TRUE(platform_socket_local_address(socket, &address));
  *port = platform_socket_address_port(address);
  return socket;
}

// Carries a call's result from the worker to the test. The fields are atomic because the test
// looks at `done` while the worker may still be running.
struct Outcome {
  std::atomic<long> result{0};
  std::atomic<platform_socket_error> error{platform_socket_error::none};
  std::atomic<bool> done{false};
  // Runs on the worker, straight after the call whose value it gets, so the error read here
  // belongs to that call. `done` is stored last: a reader that sees it true also sees the result
  // and the error.
  void record(long value) {
    result = value;
    error = platform_socket_last_error();
    done = true;
  }
};

// Each blocking call, on its own thread, ends with `closed` when another
// thread closes the socket under it.
struct WakeCase {
  const char* name;
  platform_socket_kind kind;
  bool listen;
  // A plain function pointer; the lambdas in the table convert to it because they capture nothing.
  long (*call)(platform_socket socket);
};

const WakeCase kWakeCases[] = {
    {"recv_from", platform_socket_kind::udp, false,
     [](platform_socket socket) {
       char buffer[16];
       return platform_socket_recv_from(socket, buffer, sizeof buffer, nullptr);
     }},
    {"accept", platform_socket_kind::tcp, true,
     [](platform_socket socket) { return static_cast<long>(platform_socket_accept(socket, nullptr)); }},
    {"poll", platform_socket_kind::udp, false,
     [](platform_socket socket) {
       platform_socket_poll_entry entry{socket, platform_socket_readable, 0};
       long ready = platform_socket_poll(&entry, 1, -1);
       // Poll does not fail when its socket is closed, it marks the entry. Turning that mark into
       // -2 keeps it apart from both an error of -1 and a count of ready entries.
       return entry.ready == platform_socket_gone ? -2 : ready;
     }},
};

class CloseWakes : public testing::TestWithParam<WakeCase> {};

TEST_P(CloseWakes, a_thread_blocked_in_the_call) {
  const WakeCase& c = GetParam();
  uint16_t port;
  platform_socket socket = open_bound(c.kind, &port);
  if (c.listen) {
    ASSERT_TRUE(platform_socket_listen(socket, 1));
  }
  // Read before the worker exists; a later reading could already include the worker's own wait,
  // and the target would then never be reached.
  uint64_t waiting_before = platform_socket_get_stats().waiting_calls;
  Outcome outcome;
  Worker worker([&] { outcome.record(c.call(socket)); });
  // Without this wait the close could come first, and the call would be refused for a stale handle
  // instead of being woken from its sleep.
  ASSERT_TRUE(wait_until_blocked(waiting_before + 1));
  EXPECT_FALSE(outcome.done);
  ASSERT_TRUE(platform_socket_close(socket));
  worker.join();
  // Compared as a std::string because name is a char pointer, and == on two pointers would compare
  // addresses.
  if (std::string(c.name) == "poll") {
    EXPECT_EQ(outcome.result, -2);  // woken and told the socket is gone
  } else {
    // For accept this is the returned handle cast to long, so the check also needs
    // platform_socket_none to convert to -1.
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.error, platform_socket_error::closed);
  }
}

// The case name becomes the last part of the test name, as in
// Socket/CloseWakes.a_thread_blocked_in_the_call/poll.
INSTANTIATE_TEST_SUITE_P(Socket, CloseWakes, testing::ValuesIn(kWakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Kept out of the table above because a stream receive needs a connected pair, while the table's
// calls work on one socket without a peer.
TEST(SocketWake, close_wakes_a_stream_receive_and_the_descriptor_is_released_after) {
  uint16_t port;
  platform_socket listener = open_bound(platform_socket_kind::tcp, &port);
  ASSERT_TRUE(platform_socket_listen(listener, 1));
  platform_socket client = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::tcp);
  // One thread can connect and then accept: the kernel completes the connection in the listener's
  // queue before accept is called.
  ASSERT_TRUE(platform_socket_connect(client, platform_socket_address_v4(kLoopback, port)));
  platform_socket server = platform_socket_accept(listener, nullptr);
  ASSERT_NE(server, platform_socket_none);
  uint64_t waiting_before = platform_socket_get_stats().waiting_calls;
  Outcome outcome;
  Worker worker([&] {
    char byte;
    outcome.record(platform_socket_recv(server, &byte, 1));
  });
  ASSERT_TRUE(wait_until_blocked(waiting_before + 1));
  ASSERT_TRUE(platform_socket_close(server));
  worker.join();
  EXPECT_EQ(outcome.result, -1);
  EXPECT_EQ(outcome.error, platform_socket_error::closed);
  // With the last user gone the kernel socket is closed: the client sees the end.
  char byte;
  // A result of 0 is the end of the stream. It comes only when the server's descriptor is really
  // closed, so it shows that close did more than make the handle invalid.
  EXPECT_EQ(platform_socket_recv(client, &byte, 1), 0);
  (void)platform_socket_close(client);
  (void)platform_socket_close(listener);
}

TEST(SocketTimeouts, receive_timeout_follows_the_manual_clock) {
  // Switched before the receive begins, so that its deadline is counted on the manual clock.
  platform_clock_use_manual(5000);
  uint16_t port;
  platform_socket socket = open_bound(platform_socket_kind::udp, &port);
  ASSERT_TRUE(platform_socket_set_receive_timeout_ms(socket, 500));
  uint64_t waiting_before = platform_socket_get_stats().waiting_calls;
  Outcome outcome;
  Worker worker([&] {
    char buffer[8];
    outcome.record(platform_socket_recv_from(socket, buffer, sizeof buffer, nullptr));
  });
  // The clock may move only once the receive is waiting. It then started at 5000 and is due at
  // 5500; an earlier advance would shift that deadline.
  ASSERT_TRUE(wait_until_blocked(waiting_before + 1));
  // Now 5499, one millisecond before the deadline.
  platform_clock_advance_ms(499);
  // Gives the worker many chances to run, so that a receive that ended too early would have shown
  // itself in `done`.
  for (int i = 0; i < 1000; ++i) platform_thread_yield();
  EXPECT_FALSE(outcome.done);
  platform_clock_advance_ms(1);
  worker.join();
  EXPECT_EQ(outcome.result, -1);
  EXPECT_EQ(outcome.error, platform_socket_error::timed_out);
  // The clock setting outlives the test, so it is put back for the tests that follow.
  platform_clock_use_real();
  (void)platform_socket_close(socket);
}

TEST(SocketTimeouts, poll_timeout_follows_the_manual_clock) {
  platform_clock_use_manual(5000);
  uint16_t port;
  platform_socket socket = open_bound(platform_socket_kind::udp, &port);
  uint64_t waiting_before = platform_socket_get_stats().waiting_calls;
  Outcome outcome;
  Worker worker([&] {
    platform_socket_poll_entry entry{socket, platform_socket_readable, 0};
    outcome.record(platform_socket_poll(&entry, 1, 200));
  });
  ASSERT_TRUE(wait_until_blocked(waiting_before + 1));
  EXPECT_FALSE(outcome.done);
  platform_clock_advance_ms(200);
  worker.join();
  // Running out of time is a normal result for poll, 0 ready entries, where the receive above
  // reports an error.
  EXPECT_EQ(outcome.result, 0);
  platform_clock_use_real();
  (void)platform_socket_close(socket);
}

TEST(SocketFaults, delayed_send_leaves_when_the_manual_clock_reaches_it) {
  platform_clock_use_manual(1000);
  uint16_t port;
  platform_socket receiver = open_bound(platform_socket_kind::udp, &port);
  platform_socket sender = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::udp);
  platform_socket_set_fault_hook(
      [](void*, const platform_socket_fault_query& query) {
        platform_socket_fault fault;
        // Only the send is delayed; a fault left as constructed changes nothing.
        if (query.operation == platform_socket_operation::udp_send) fault.delay_ms = 300;
        return fault;
      },
      nullptr);
  // The full length is returned at once, although the datagram is not due to leave until 1000 +
  // 300 = 1300.
  ASSERT_EQ(platform_socket_send_to(sender, "later", 5, platform_socket_address_v4(kLoopback, port)), 5);
  // The hook can go already: the delay was fixed when the send was made.
  platform_socket_set_fault_hook(nullptr, nullptr);
  platform_socket_poll_entry entry{receiver, platform_socket_readable, 0};
  EXPECT_EQ(platform_socket_poll(&entry, 1, 0), 0);
  platform_clock_advance_ms(300);
  char buffer[8];
  // Blocks until the layer's delivery thread has sent it.
  EXPECT_EQ(platform_socket_recv_from(receiver, buffer, sizeof buffer, nullptr), 5);
  EXPECT_EQ(std::string(buffer, 5), "later");
  platform_clock_use_real();
  (void)platform_socket_close(sender);
  (void)platform_socket_close(receiver);
}

TEST(SocketFaults, delayed_connect_waits_for_the_manual_clock) {
  platform_clock_use_manual(1000);
  uint16_t port;
  platform_socket listener = open_bound(platform_socket_kind::tcp, &port);
  ASSERT_TRUE(platform_socket_listen(listener, 1));
  platform_socket client = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::tcp);
  platform_socket_set_fault_hook(
      [](void*, const platform_socket_fault_query& query) {
        platform_socket_fault fault;
        if (query.operation == platform_socket_operation::tcp_connect) fault.delay_ms = 1000;
        return fault;
      },
      nullptr);
  uint64_t waiting_before = platform_socket_get_stats().waiting_calls;
  Outcome outcome;
  Worker worker([&] {
    outcome.record(platform_socket_connect(client, platform_socket_address_v4(kLoopback, port)) ? 1 : -1);
  });
  // A delayed connect holds its caller inside the layer, so it is counted as a waiting call like a
  // blocked receive.
  ASSERT_TRUE(wait_until_blocked(waiting_before + 1));
  platform_clock_advance_ms(999);
  for (int i = 0; i < 1000; ++i) platform_thread_yield();
  EXPECT_FALSE(outcome.done);
  // A listener is readable when a connection waits to be accepted, so this look tells whether the
  // client has reached the kernel yet.
  platform_socket_poll_entry entry{listener, platform_socket_readable, 0};
  EXPECT_EQ(platform_socket_poll(&entry, 1, 0), 0);  // no connection has been tried yet
  // The clock goes from 1999 to 2000, where the delay of 1000 that began at 1000 ends.
  platform_clock_advance_ms(1);
  worker.join();
  EXPECT_EQ(outcome.result, 1);
  platform_socket_set_fault_hook(nullptr, nullptr);
  platform_clock_use_real();
  for (platform_socket socket : {client, listener}) (void)platform_socket_close(socket);
}

// Many threads opening, using and closing sockets at once, while others close
// sockets that are in use: no call may crash, hang or touch a freed record.
TEST(SocketStress, threads_share_the_handle_table) {
  constexpr int kThreads = 6, kRounds = 200;
  uint16_t port;
  platform_socket sink = open_bound(platform_socket_kind::udp, &port);
  // Thread 0 reads from the sink without knowing whether anything is there; on a blocking socket
  // an empty queue could stop it for good.
  ASSERT_TRUE(platform_socket_set_non_blocking(sink, true));
  std::atomic<platform_socket> shared{platform_socket_none};
  std::atomic<int> sent{0};
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it; everything else is shared by
    // reference and outlives the workers.
    workers.push_back(std::make_unique<Worker>([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        platform_socket socket = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::udp);
        // Counted while the socket is still known to this thread alone, so nobody can have closed
        // it and every one of these sends has to succeed.
        if (platform_socket_send_to(socket, "x", 1, platform_socket_address_v4(kLoopback, port)) == 1) ++sent;
        // Swap a socket into the shared slot and close whatever was there,
        // while other threads may be sending on it.
        platform_socket previous = shared.exchange(socket);
        // The exchange is atomic, so each handle is taken out of the slot by one thread only and
        // closed once. The first exchange finds the slot empty.
        if (previous != platform_socket_none) (void)platform_socket_close(previous);
        // Another thread may replace and close this handle before or during the send below, so
        // either outcome of that send is accepted.
        platform_socket current = shared.load();
        (void)platform_socket_send_to(current, "y", 1, platform_socket_address_v4(kLoopback, port));
        char buffer[4];
        if (t == 0) (void)platform_socket_recv_from(sink, buffer, sizeof buffer, nullptr);
      }
    }));
  }
  for (auto& worker : workers) worker->join();
  // With 6 * 200 = 1200 sockets put in and each exchange closing the one before, exactly one is
  // left, and it must still be open.
  platform_socket last = shared.exchange(platform_socket_none);
  EXPECT_TRUE(platform_socket_close(last));
  EXPECT_EQ(sent.load(), kThreads * kRounds);
  (void)platform_socket_close(sink);
}

}  // namespace
