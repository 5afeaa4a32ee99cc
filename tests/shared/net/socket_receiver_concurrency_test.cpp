/*
 * Sends UDP datagrams over loopback to a socket receiver and checks which call-ups follow, in what
 * order and with which reasons. The receiver's thread enters the static functions of Events, which
 * append to a list under a mutex and wake the test thread; that thread waits for a count of events
 * and then inspects a copy. The callbacks find the running test's record through one static
 * pointer, so it must be set before a receiver exists. A test that creates a receiver has to see
 * the exit event before it ends, because the record dies with the fixture.
 */
#include "shared/net/socket_receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "shared/net/network_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

namespace {

// The first octet sits in the highest byte: 0x7F is 127.
constexpr uint32_t kLoopback = 0x7F000001;

// Owns one UDP handle. Copying is deleted because two owners would close the same handle twice.
class Socket {
 public:
  Socket() : handle_(network_udp_socket_any()) {}
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Resets the handle, so a test can close early and the destructor then does nothing instead of
  // closing the same number again.
  void close() {
    if (handle_ != platform_socket_none) (void)platform_socket_close(handle_);
    handle_ = platform_socket_none;
  }
  operator platform_socket() const { return handle_; }
  // Asks the network layer for the port at each call. A failed lookup is recorded as a test
  // failure but does not stop the caller.
  uint16_t port() const {
    uint16_t port = 0;
    EXPECT_EQ(network_get_sock_name(handle_, nullptr, &port), 1);
    return port;
  }

 private:
  platform_socket handle_;
};

// ASSERT_EQ returns only from this helper, so after a failed send the calling test carries on and
// fails later at its wait. An empty payload is expected to give a result of 0.
void send_to(const Socket& target, const std::string& data) {
  Socket sender;
  ASSERT_EQ(network_send_to(sender, data.data(), data.size(), kLoopback, target.port()), long(data.size()));
}

// Every call-up of one receiver, in the order the receiver's thread made them.
struct Events {
  enum class kind { data, status, exit };
  // Data events leave reason at 0 and status events leave data empty; the exit event has neither,
  // nor a socket or context.
  struct Event {
    kind what;
    platform_socket socket;
    void* context;
    std::string data;
    uint32_t reason;
  };
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Event> events;
  // Called on the receiver's thread when a datagram comes (may be null).
  void (*on_data)(Events*, SocketReceiver*) = nullptr;
  // The data call-up reads this and on_data without the mutex, so both must be set before the
  // first socket is added.
  SocketReceiver* receiver = nullptr;

  static Events* current;  // the receiver's call-ups carry no user value of their own

  // Notifies under the lock: once the exit call-up is seen, the test may end
  // and destroy this record while the receiver's thread is still returning.
  void add(Event event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
    arrived.notify_all();
  }
  static void data(platform_socket socket, void* context, const void* bytes, uint32_t length) {
    // The explicit length keeps zero bytes inside a datagram and lets an empty one become an empty
    // string.
    current->add({kind::data, socket, context, std::string(static_cast<const char*>(bytes), length), 0});
    // Runs after add() has released the mutex, so a hook may itself use functions that lock this
    // record.
    if (current->on_data != nullptr) current->on_data(current, current->receiver);
  }
  static void status(platform_socket socket, void* context, uint32_t reason) {
    current->add({kind::status, socket, context, {}, reason});
  }
  static void exit(SocketReceiver*) { current->add({kind::exit, platform_socket_none, nullptr, {}, 0}); }

  // Waits (bounded real time) until `count` events of the kind have come.
  bool wait_for(kind what, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before sleeping, so events that came before the call count too.
    // After ten seconds without enough of them the result is false.
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count_locked(what) >= count; });
  }
  // The caller must hold the mutex; it is not recursive, so locking it again here would deadlock.
  // Each comparison adds 0 or 1.
  size_t count_locked(kind what) const {
    size_t found = 0;
    for (const Event& event : events) found += event.what == what;
    return found;
  }
  // Returns a copy, so a test can walk the list while the receiver's thread still appends to the
  // original.
  std::vector<Event> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};
Events* Events::current = nullptr;

class SocketReceiverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_start_for_tests();
    LogCapture::instance();
    log_output_register_category("H.281");
    log_output_set_level_by_name("H.281", log_level_debug);
  }
  void SetUp() override {
    platform_clock_use_real();
    // Lines left by an earlier test could otherwise satisfy this test's contains() checks.
    LogCapture::instance().clear();
    Events::current = &events;
  }
  SocketReceiver* create(uint32_t maximum) {
    SocketReceiver* receiver = socket_receiver_create(maximum, &Events::data, &Events::status, &Events::exit);
    events.receiver = receiver;
    return receiver;
  }
  // Stops the receiver and waits for its exit call-up; it is gone after that.
  void stop(SocketReceiver* receiver) {
    socket_receiver_stop(receiver);
    // A timeout leaves only this helper, so the test body still runs its remaining checks.
    ASSERT_TRUE(events.wait_for(Events::kind::exit));
  }

  Events events;
};

TEST_F(SocketReceiverTest, datagrams_reach_the_data_callback_with_their_socket_and_context) {
  SocketReceiver* receiver = create(4);
  ASSERT_NE(receiver, nullptr);
  EXPECT_TRUE(LogCapture::instance().contains("Created socket receiver, handle = "));
  Socket first, second;
  int first_context = 1, second_context = 2;
  socket_receiver_add_socket(receiver, &first_context, first);
  socket_receiver_add_socket(receiver, &second_context, second);
  send_to(first, "to the first");
  send_to(second, "to the second");
  ASSERT_TRUE(events.wait_for(Events::kind::data, 2));
  // Events are matched by socket and not by index, as the two sockets may be served in either
  // order.
  for (const Events::Event& event : events.all()) {
    ASSERT_EQ(event.what, Events::kind::data);
    if (event.socket == first) {
      EXPECT_EQ(event.context, &first_context);
      EXPECT_EQ(event.data, "to the first");
    } else {
      EXPECT_EQ(event.socket, static_cast<platform_socket>(second));
      EXPECT_EQ(event.context, &second_context);
      EXPECT_EQ(event.data, "to the second");
    }
  }
  EXPECT_TRUE(LogCapture::instance().contains("Data received by socket receiver, checking "));
  stop(receiver);
}

TEST_F(SocketReceiverTest, sixty_fifth_socket_is_refused_with_reason_3) {
  SocketReceiver* receiver = create(100);  // more than 64 gives 64
  ASSERT_NE(receiver, nullptr);
  // Socket can be neither copied nor moved, so the vector holds pointers. This also keeps each
  // address stable while the vector grows, which matters because the address serves as the
  // context.
  std::vector<std::unique_ptr<Socket>> sockets;
  for (int i = 0; i < 65; ++i) {
    sockets.push_back(std::make_unique<Socket>());
    socket_receiver_add_socket(receiver, sockets.back().get(), *sockets.back());
  }
  ASSERT_TRUE(events.wait_for(Events::kind::status));
  // The first 64 adds fill the slots without a call-up, so the first event belongs to the 65th
  // socket.
  Events::Event refused = events.all().front();
  EXPECT_EQ(refused.reason, uint32_t{socket_receiver_no_space});
  EXPECT_EQ(refused.socket, static_cast<platform_socket>(*sockets.back()));
  EXPECT_EQ(refused.context, sockets.back().get());
  stop(receiver);
  const auto all = events.all();
  // One refusal, 64 sockets reported at the stop and one exit make 66. The loop below covers
  // indices 1 to 64, between the refusal and the exit.
  ASSERT_EQ(all.size(), 1u + 64u + 1u);
  for (size_t i = 1; i <= 64; ++i) EXPECT_EQ(all[i].reason, uint32_t{socket_receiver_destroyed});
}

TEST_F(SocketReceiverTest, stop_with_two_sockets_reports_both_then_exits) {
  SocketReceiver* receiver = create(8);
  ASSERT_NE(receiver, nullptr);
  Socket first, second;
  socket_receiver_add_socket(receiver, nullptr, first);
  socket_receiver_add_socket(receiver, nullptr, second);
  stop(receiver);  // travels behind the two adds
  const auto all = events.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].what, Events::kind::status);
  EXPECT_EQ(all[0].socket, static_cast<platform_socket>(first));
  EXPECT_EQ(all[0].reason, uint32_t{socket_receiver_destroyed});
  EXPECT_EQ(all[1].socket, static_cast<platform_socket>(second));
  EXPECT_EQ(all[1].reason, uint32_t{socket_receiver_destroyed});
  EXPECT_EQ(all[2].what, Events::kind::exit);
  // Waited for, since the exit event does not prove that this line has been written yet.
  EXPECT_TRUE(LogCapture::instance().wait_for("Leaving socket receiver thread, handle = "));
}

TEST_F(SocketReceiverTest, zero_byte_datagram_leaves_the_socket_registered) {
  SocketReceiver* receiver = create(4);
  ASSERT_NE(receiver, nullptr);
  Socket socket;
  socket_receiver_add_socket(receiver, nullptr, socket);
  // For a datagram socket a zero-length read is a valid message, not the end of a connection as on
  // a stream.
  send_to(socket, "");
  send_to(socket, "after");
  ASSERT_TRUE(events.wait_for(Events::kind::data, 2));
  stop(receiver);
  const auto all = events.all();
  // Two data events, one status and one exit.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].data, "");
  EXPECT_EQ(all[1].data, "after");
  EXPECT_EQ(all[2].reason, uint32_t{socket_receiver_destroyed});  // still registered at the stop
}

TEST_F(SocketReceiverTest, oversized_datagram_is_dropped_and_the_socket_stays) {
  SocketReceiver* receiver = create(4);
  ASSERT_NE(receiver, nullptr);
  Socket socket;
  socket_receiver_add_socket(receiver, nullptr, socket);
  // One byte over the limit goes first, then exactly the limit. Had the first been delivered, it
  // would stand at index 0 and fail the content check.
  send_to(socket, std::string(socket_receiver_datagram_bytes + 1, 'x'));
  send_to(socket, std::string(socket_receiver_datagram_bytes, 'y'));
  ASSERT_TRUE(events.wait_for(Events::kind::data));
  stop(receiver);
  const auto all = events.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].data, std::string(socket_receiver_datagram_bytes, 'y'));
  EXPECT_EQ(all[1].reason, uint32_t{socket_receiver_destroyed});
}

TEST_F(SocketReceiverTest, removed_socket_is_reported_with_reason_4_and_an_unknown_one_is_ignored) {
  SocketReceiver* receiver = create(4);
  ASSERT_NE(receiver, nullptr);
  Socket kept, removed, stranger;
  socket_receiver_add_socket(receiver, nullptr, removed);
  // Sent ahead of the real removal: a report for the stranger would come first and fail the socket
  // check on index 0.
  socket_receiver_remove_socket(receiver, stranger);
  socket_receiver_remove_socket(receiver, removed);
  ASSERT_TRUE(events.wait_for(Events::kind::status));
  send_to(removed, "not read");
  socket_receiver_add_socket(receiver, nullptr, kept);
  // Acts as a marker after the unread datagram; the total of four events then shows that only this
  // one was delivered.
  send_to(kept, "read");
  ASSERT_TRUE(events.wait_for(Events::kind::data));
  stop(receiver);
  const auto all = events.all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].socket, static_cast<platform_socket>(removed));
  EXPECT_EQ(all[0].reason, uint32_t{socket_receiver_user_stop});
  EXPECT_EQ(all[1].data, "read");
  EXPECT_EQ(all[2].socket, static_cast<platform_socket>(kept));
}

TEST_F(SocketReceiverTest, socket_closed_under_the_receiver_is_dropped_with_reason_0) {
  SocketReceiver* receiver = create(4);
  ASSERT_NE(receiver, nullptr);
  Socket socket;
  // Saved now because close() resets the wrapper, and the status event must still be compared with
  // the old handle.
  const platform_socket handle = socket;
  socket_receiver_add_socket(receiver, nullptr, socket);
  send_to(socket, "first");
  // Receiving this datagram proves that the socket is registered and being read before it is
  // closed.
  ASSERT_TRUE(events.wait_for(Events::kind::data));
  socket.close();
  ASSERT_TRUE(events.wait_for(Events::kind::status));
  EXPECT_EQ(events.all()[1].socket, handle);
  EXPECT_EQ(events.all()[1].reason, uint32_t{socket_receiver_recv_error});
  EXPECT_TRUE(LogCapture::instance().contains("Listening stopped due to recv error, code = "));
  stop(receiver);
  EXPECT_EQ(events.all().size(), 3u);  // nothing left to report at the stop
}

TEST_F(SocketReceiverTest, call_ups_may_stop_their_own_receiver) {
  SocketReceiver* receiver = create(4);
  ASSERT_NE(receiver, nullptr);
  // Runs on the receiver's own thread, inside the data call-up, so the stop request must not wait
  // for that thread to end.
  events.on_data = [](Events*, SocketReceiver* own) { socket_receiver_stop(own); };
  Socket socket;
  socket_receiver_add_socket(receiver, nullptr, socket);
  send_to(socket, "stop now");
  // Waits directly instead of calling the fixture's stop(), because the receiver is already ending
  // itself and must not be used again.
  ASSERT_TRUE(events.wait_for(Events::kind::exit));
  const auto all = events.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].reason, uint32_t{socket_receiver_destroyed});
}

TEST_F(SocketReceiverTest, refuses_a_receiver_without_slots_and_ignores_null_receivers) {
  EXPECT_EQ(socket_receiver_create(0, &Events::data, &Events::status, &Events::exit), nullptr);
  // The handle 1 is arbitrary; with a null receiver there is nothing to register it with.
  socket_receiver_add_socket(nullptr, nullptr, 1);
  socket_receiver_remove_socket(nullptr, 1);
  socket_receiver_stop(nullptr);
  EXPECT_TRUE(events.all().empty());
}

// Needs no fixture, as it only maps numbers to texts. 5 is the first value past the known reasons
// and UINT32_MAX the largest possible, so both ends of the fallback range are tried.
TEST(SocketReceiverReasons, every_reason_has_its_text) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "recv error"},          {1, "select error"},        {2, "receiver was destroyed"},
      {3, "no space left to listen"}, {4, "user requested stop"}, {5, "[Unknown]"},
      {UINT32_MAX, "[Unknown]"},
  };
  for (const auto& [reason, text] : cases) EXPECT_STREQ(socket_receiver_reason_text(reason), text) << reason;
}

}  // namespace
