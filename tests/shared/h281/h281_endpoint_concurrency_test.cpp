// H.281 endpoints on 127.0.0.1: two endpoints that find each other, the
// generation check of the FECC queue, the receiver's socket limit, sockets
// that are closed once and only by the receiver's call-up, short datagrams,
// frames too big to send, and the peer tool against a python3 socket.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "shared/encryption_support/host_rtp_encryption.h"
#include "shared/encryption_support/rtp_crypto_params.h"
#include "shared/h281/h281.h"
#include "shared/net/network_support.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/runtime_start.h"

namespace {

// The first octet sits in the top byte: 0x7F is 127 and the low byte 0x01 is 1.
constexpr uint32_t kLoopback = 0x7F000001;

// Every listener call-up of one endpoint, in order.
struct Recorder {
  // The numbers hold a call-up's byte and bool arguments widened to int, in the order of its
  // parameters; text is filled by onData alone.
  struct Event {
    std::string callback;
    std::vector<int> numbers;
    std::string text;
  };
  // Guards events, which the call-ups fill while the test's own thread reads. It does not cover
  // hold, so a test must set hold before its endpoint can receive anything.
  std::mutex mutex;
  std::vector<Event> events;
  // When set, onReceive waits for it (to hold the FECC queue's thread).
  std::shared_future<void> hold;

  // Both listeners carry this object's address as their user pointer, so a Recorder has to stay
  // where it was built for as long as an endpoint may call it.
  H281ListenerA listener_a{&Recorder::on_receive, &Recorder::on_capabilities_request,
                           &Recorder::on_client_list_request, this};
  H281ListenerB listener_b{&Recorder::on_data, &Recorder::on_status, this};

  // The inner block ends the lock before the notify, so that a waiting condition that calls count
  // or all does not run into a mutex still held here.
  void add(Event event) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(std::move(event));
    }
    eventually_notify();
  }
  size_t count(const std::string& callback) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t found = 0;
    for (const Event& event : events) found += event.callback == callback;
    return found;
  }
  // Hands out a copy, so a test can walk the events without the lock while further call-ups are
  // being added.
  std::vector<Event> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  static void on_receive(void* user, uint8_t action, uint8_t pan, uint8_t tilt, uint8_t zoom,
                         uint8_t focus, uint8_t timeout) {
    auto* self = static_cast<Recorder*>(user);
    // The event is added before the wait below. A test can therefore see count("onReceive") reach
    // 1 and know that the calling thread is inside the listener.
    self->add({"onReceive", {action, pan, tilt, zoom, focus, timeout}, {}});
    // A default-made shared_future has no state and must not be waited on, hence the check. Once
    // the promise is kept, later waits return at once.
    if (self->hold.valid()) self->hold.wait();
  }
  static void on_capabilities_request(void* user) {
    static_cast<Recorder*>(user)->add({"onCapabilitiesRequest", {}, {}});
  }
  static void on_client_list_request(void* user) {
    static_cast<Recorder*>(user)->add({"onClientListRequest", {}, {}});
  }
  static void on_data(void* user, const char* text, uint32_t length, uint8_t source_mcu,
                      uint8_t source_terminal, uint8_t destination_mcu,
                      uint8_t destination_terminal) {
    // The text is copied by its length and not up to a zero byte, so control characters and
    // embedded zeros would reach the comparison unchanged.
    static_cast<Recorder*>(user)->add(
        {"onData",
         {source_mcu, source_terminal, destination_mcu, destination_terminal},
         std::string(text, length)});
  }
  static void on_status(void* user, bool has_fecc, bool has_string_client) {
    static_cast<Recorder*>(user)->add({"onStatus", {has_fecc, has_string_client}, {}});
  }
};

uint16_t local_port(platform_socket socket) {
  uint16_t port = 0;
  EXPECT_EQ(network_get_sock_name(socket, nullptr, &port), 1);
  return port;
}

// Some tests ask for the port before startListening and hand it to the other endpoint, so they
// rely on the receive socket being bound from allocation on.
uint16_t receive_port(H281EndpointHandle endpoint) {
  platform_socket receive = platform_socket_none;
  EXPECT_TRUE(H281::getSockets(endpoint, true, &receive, nullptr, nullptr));
  return local_port(receive);
}

IpAddress loopback() {
  IpAddress address;
  ip_address_from_ipv4(&address, kLoopback);
  return address;
}

// The count includes ".", ".." and the descriptor opendir itself uses. That surplus is the same in
// every call, so two results can be compared, but one alone is not the number of open files. Zero
// means the directory could not be opened.
size_t open_descriptors() {
  size_t count = 0;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  while (readdir(directory) != nullptr) ++count;
  closedir(directory);
  return count;
}

// A plain datagram socket of the test, on 127.0.0.1.
class TestSocket {
 public:
  TestSocket() : fd_(loopback_udp_open(&port_)) {}
  ~TestSocket() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  // An empty vector sends a datagram of length 0, which UDP allows. A failed ASSERT here leaves
  // this method but not the test that called it.
  void send_to(uint16_t port, const std::vector<uint8_t>& bytes) const {
    const sockaddr_in address = loopback_socket_address(port);
    ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&address), sizeof address),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next datagram (waits up to 10 s), or none.
  bool receive(std::vector<uint8_t>* bytes) const {
    timeval limit{10, 0};
    // With the limit set, recv gives up with -1 after 10 seconds, so a datagram that never comes
    // fails the test and does not hang it.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bytes->resize(2048);
    const ssize_t length = recv(fd_, bytes->data(), bytes->size(), 0);
    if (length < 0) return false;
    bytes->resize(static_cast<size_t>(length));
    return true;
  }

 private:
  // Must stay declared before fd_. Members are initialised in this order, and fd_'s initialiser
  // writes the port through &port_; with the two swapped, the default 0 would overwrite it
  // afterwards.
  uint16_t port_ = 0;
  int fd_;
};

std::vector<uint8_t> start_action_frame() {
  std::vector<uint8_t> frame(64);
  // The encoder runs first, into the full 64 bytes, and the vector is then cut to the length it
  // returned: 24 bytes, a 12-byte RTP header and 12 bytes of H.224 frame.
  frame.resize(H281::encodeActionMessage(5, 0, 100, fecc_action_start, fecc_pan_right, fecc_none,
                                         fecc_zoom_in, fecc_none, 10, h281_framing::plain,
                                         frame.data(), 64));
  return frame;
}

// The counters of H281::stats() are shared by all tests of the process and are not reset here.
// Tests therefore take a value beforehand and compare the difference, except for the in-use
// counts, which TearDown waits to see back at zero.
class H281EndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_start_for_tests();
    LogCapture::instance();
    log_output_register_category("H.281");
    log_output_set_level_by_name("H.281", log_level_debug);
    // Contexts to protect and unprotect with, so that a key record takes the
    // cipher path (which passes packets through).
    (void)host_rtp_encryption_init(8);
    ASSERT_TRUE(H281::init());
  }
  void SetUp() override {
    platform_clock_use_real();
    LogCapture::instance().clear();
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the recorders still exist while the
    // endpoints that point at them are given back.
    for (H281EndpointHandle endpoint : endpoints_) H281::deallocateEndpoint(endpoint);
    // The receiver gives every socket back before the next test counts them.
    EXPECT_TRUE(eventually([] { return H281::stats().receive_entries_in_use == 0; }));
    EXPECT_EQ(H281::stats().endpoints_allocated, 0u);
  }
  // Remembers the handle for TearDown, but not a null one, which is returned as it is so that the
  // test can judge it.
  H281EndpointHandle allocate(Recorder* recorder, h281_framing framing = h281_framing::plain,
                              bool string_client = true, h224_terminal terminal = {}) {
    H281EndpointHandle endpoint =
        H281::allocateEndpoint(&recorder->listener_a, &recorder->listener_b, framing, string_client,
                               terminal.mcu, terminal.terminal);
    if (endpoint != nullptr) endpoints_.push_back(endpoint);
    return endpoint;
  }
  // The handle leaves the list first, so that TearDown does not deallocate it a second time.
  void deallocate(H281EndpointHandle endpoint) {
    std::erase(endpoints_, endpoint);
    H281::deallocateEndpoint(endpoint);
  }
  // Listeners live as long as the fixture: TearDown deallocates the endpoints
  // that a test leaves allocated, and until then the receiver and the FECC
  // queue may still call them up.
  Recorder& new_recorder() {
    // The vector may move its elements as it grows; the unique_ptr keeps each Recorder itself at
    // the address its listeners hold.
    recorders_.push_back(std::make_unique<Recorder>());
    return *recorders_.back();
  }
  std::vector<std::unique_ptr<Recorder>> recorders_;
  std::vector<H281EndpointHandle> endpoints_;
};

TEST_F(H281EndpointTest, two_endpoints_learn_each_other_and_carry_actions_and_strings) {
  for (h281_framing framing : {h281_framing::plain, h281_framing::hdlc}) {
    SCOPED_TRACE(framing == h281_framing::hdlc ? "hdlc" : "plain");
    Recorder& first_listener = new_recorder();
    Recorder& second_listener = new_recorder();
    H281EndpointHandle first = allocate(&first_listener, framing, true, {1, 2});
    H281EndpointHandle second = allocate(&second_listener, framing, true, {3, 4});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both ports are read before anything is started, because each side has to be given the port
    // of the other.
    const uint16_t first_port = receive_port(first);
    const uint16_t second_port = receive_port(second);
    ASSERT_TRUE(H281::startListening(first, nullptr));
    ASSERT_TRUE(H281::startTransmitting(first, loopback(), second_port, nullptr, 100));
    ASSERT_TRUE(H281::startListening(second, nullptr));
    ASSERT_TRUE(H281::startTransmitting(second, loopback(), first_port, nullptr, 100));

    ASSERT_TRUE(eventually([&] {
      return first_listener.count("onStatus") > 0 && second_listener.count("onStatus") > 0;
    }));
    for (Recorder* recorder : {&first_listener, &second_listener}) {
      const Recorder::Event status = recorder->all().front();
      // The status has to be the first call-up: it must come before any request or data from the
      // peer. Both values are 1 because both endpoints were allocated with a string client.
      EXPECT_EQ(status.callback, "onStatus");
      EXPECT_EQ(status.numbers, (std::vector<int>{1, 1}));
    }
    EXPECT_TRUE(eventually(
        [&] { return H281::peerHasStringClient(first) && H281::clientListReceived(second); }));

    ASSERT_TRUE(H281::sendActionMessage(first, 1, fecc_action_start, fecc_pan_left, fecc_tilt_down,
                                        fecc_zoom_out, fecc_focus_in, 7, {3, 4}));
    // The quotes and the control byte check that the text travels unaltered. The blank after \x01
    // also ends the hex escape.
    const std::string text = "zoom \"in\" \x01 please";
    ASSERT_TRUE(
        H281::sendString(first, 1, text.data(), static_cast<uint32_t>(text.size()), {3, 4}));
    ASSERT_TRUE(eventually([&] {
      return second_listener.count("onData") == 1 && second_listener.count("onReceive") == 1;
    }));
    // Picks events by name, since the action and the string are not required to arrive in a given
    // order, and other call-ups may lie between them.
    for (const Recorder::Event& event : second_listener.all()) {
      if (event.callback == "onReceive") {
        EXPECT_EQ(event.numbers, (std::vector<int>{fecc_action_start, fecc_pan_left, fecc_tilt_down,
                                                   fecc_zoom_out, fecc_focus_in, 7}));
      }
      if (event.callback == "onData") {
        EXPECT_EQ(event.text, text);
        // The source 1, 2 is what the first endpoint was allocated with; 3, 4 is the destination
        // passed to sendString.
        EXPECT_EQ(event.numbers, (std::vector<int>{1, 2, 3, 4}));
      }
    }
    // Given back inside the loop, so that the second framing starts with no receive entries in
    // use.
    deallocate(first);
    deallocate(second);
    EXPECT_TRUE(eventually([] { return H281::stats().receive_entries_in_use == 0; }));
  }
}

TEST_F(H281EndpointTest, message_queued_for_an_endpoint_reallocated_meanwhile_is_dropped) {
  Recorder& held_listener = new_recorder();
  Recorder& sender_listener = new_recorder();
  Recorder& new_listener = new_recorder();
  // If an ASSERT ends the test early, destroying this promise also makes the future ready. The
  // held thread then goes on, and TearDown can finish.
  std::promise<void> release;
  // Set before the endpoint exists, so no call-up can read hold while it is being written.
  held_listener.hold = release.get_future().share();
  H281EndpointHandle held = allocate(&held_listener);
  H281EndpointHandle sender = allocate(&sender_listener);
  ASSERT_TRUE(H281::startListening(held, nullptr));
  ASSERT_TRUE(H281::startTransmitting(sender, loopback(), receive_port(held), nullptr, 100));

  const uint32_t posted_before = H281::stats().messages_posted;
  const uint32_t stale_before = H281::stats().stale_messages;
  // The first action holds the queue's thread in the listener; the second waits in the queue.
  ASSERT_TRUE(H281::sendActionMessage(sender, 1, fecc_action_start, fecc_pan_left, 0, 0, 0, 1, {}));
  ASSERT_TRUE(eventually([&] { return held_listener.count("onReceive") == 1; }));
  ASSERT_TRUE(H281::sendActionMessage(sender, 1, fecc_action_stop, fecc_pan_left, 0, 0, 0, 0, {}));
  // Makes sure the second action is already queued before the endpoint goes. Deallocating earlier
  // could close the way in before the message was posted, and nothing would be left to find stale.
  ASSERT_TRUE(eventually([&] { return H281::stats().messages_posted - posted_before == 2; }));

  deallocate(held);
  H281EndpointHandle again = allocate(&new_listener);
  // The handle has the same value as before, so it cannot tell the old endpoint from the new one.
  ASSERT_EQ(again, held);  // the same slot, a new generation
  ASSERT_TRUE(H281::startListening(again, nullptr));
  // Released only now, when the slot is allocated and listening again, so the queued message meets
  // a live endpoint that it was not meant for.
  release.set_value();
  // Waiting for the stale count shows that the message has been dealt with. Without it, the zero
  // below could simply mean that it had not been handled yet.
  ASSERT_TRUE(eventually([&] { return H281::stats().stale_messages - stale_before == 1; }));
  EXPECT_EQ(new_listener.count("onReceive"), 0u);
  EXPECT_EQ(held_listener.count("onReceive"), 1u);
}

TEST_F(H281EndpointTest, listener_beyond_the_receivers_sockets_is_refused) {
  Recorder& recorder = new_recorder();
  const uint32_t refused_before = H281::stats().listeners_refused;
  for (uint32_t i = 0; i < 64; ++i) {
    H281EndpointHandle endpoint = allocate(&recorder);
    ASSERT_NE(endpoint, nullptr);
    ASSERT_TRUE(H281::startListening(endpoint, nullptr)) << "listener " << i + 1;
  }
  H281EndpointHandle extra = allocate(&recorder);
  ASSERT_NE(extra, nullptr);
  EXPECT_FALSE(H281::startListening(extra, nullptr));
  // The refusal is counted once, and the line below shows that it took up no entry.
  EXPECT_EQ(H281::stats().listeners_refused - refused_before, 1u);
  EXPECT_EQ(H281::stats().receive_entries_in_use, 64u);
  // Once one stops and the receiver gives its socket back, the extra one may listen.
  H281::stopListening(endpoints_.front());
  // stopListening does not free the entry on the spot; the receiver does so later. Calling
  // startListening on the extra endpoint before this wait could be refused again.
  ASSERT_TRUE(eventually([] { return H281::stats().receive_entries_in_use == 63; }));
  EXPECT_TRUE(H281::startListening(extra, nullptr));
  EXPECT_FALSE(LogCapture::instance().contains("unexpectedly"));
  // Every endpoint of the pool: the 81st allocation fails.
  while (endpoints_.size() < h281_max_endpoints) ASSERT_NE(allocate(&recorder), nullptr);
  // Called directly, not through the helper: 65 endpoints exist after the listeners and the extra
  // one, and the loop above fills the pool with the remaining 15.
  EXPECT_EQ(H281::allocateEndpoint(nullptr, nullptr, h281_framing::plain, false, 0, 0), nullptr);
  EXPECT_TRUE(LogCapture::instance().contains("Unable to allocate H281 endpoint, No space left"));
}

TEST_F(H281EndpointTest, frame_too_big_for_the_send_buffer_sends_nothing) {
  Recorder& recorder = new_recorder();
  TestSocket peer;
  H281EndpointHandle endpoint = allocate(&recorder);
  ASSERT_TRUE(H281::startTransmitting(endpoint, loopback(), peer.port(), nullptr, 100));
  const uint32_t not_built_before = H281::stats().frames_not_built;
  const std::string text(1100, 'x');
  // The text alone is longer than the send buffer. The call fails as a whole, and the counter
  // rises by one.
  EXPECT_FALSE(H281::sendString(endpoint, 3, text.data(), 1100, {}));
  EXPECT_EQ(H281::stats().frames_not_built - not_built_before, 1u);
  // The next datagram the peer sees is the action sent after it, with the
  // sequence number the string did not use.
  ASSERT_TRUE(H281::sendActionMessage(endpoint, 1, fecc_action_start, fecc_pan_right, 0,
                                      fecc_zoom_in, 0, 10, {}));
  std::vector<uint8_t> datagram;
  ASSERT_TRUE(peer.receive(&datagram));
  EXPECT_EQ(datagram.size(), 24u);
  std::vector<uint8_t> expected = start_action_frame();
  // The helper's frame has sequence 5 and timestamp 100, kept in the low bytes 3 and 7. Had the
  // failed string used up a number, the action would carry sequence 1 and byte 3 would differ.
  expected[3] = 0;  // sequence 0, timestamp 0
  expected[7] = 0;
  EXPECT_EQ(datagram, expected);
}

TEST_F(H281EndpointTest, short_datagrams_to_a_keyed_endpoint_are_dropped_before_decryption) {
  Recorder& recorder = new_recorder();
  TestSocket peer;
  H281EndpointHandle endpoint = allocate(&recorder);
  rtp_crypto_params key;
  rtp_crypto_params_init(&key, rtp_crypto_mode_keyed_payload);
  // Has to equal the payload type in the frames sent below, which start_action_frame sets to 100.
  key.payload_type = 100;
  ASSERT_TRUE(H281::startListening(endpoint, &key));
  const uint16_t port = receive_port(endpoint);
  const uint32_t short_before = H281::stats().short_datagrams;
  std::vector<uint8_t> frame = start_action_frame();
  // Length 12 is a bare RTP header with nothing behind it, and it counts as short like 0 and 1.
  for (size_t length : {0, 1, 12})
    peer.send_to(port, std::vector<uint8_t>(frame.begin(), frame.begin() + length));
  // Sent last on purpose: datagrams between two loopback sockets arrive in order, so once this one
  // is reported the three short ones have been counted.
  peer.send_to(port, frame);
  ASSERT_TRUE(eventually([&] { return recorder.count("onReceive") == 1; }));
  EXPECT_EQ(H281::stats().short_datagrams - short_before, 3u);
  // Start, pan right, no tilt, zoom in, no focus, timeout 10: the same values that
  // start_action_frame encodes.
  EXPECT_EQ(recorder.all().back().numbers, (std::vector<int>{0, 2, 0, 1, 0, 10}));
  EXPECT_FALSE(LogCapture::instance().contains("recv error"));
}

TEST_F(H281EndpointTest, restart_and_deallocation_leave_socket_closing_to_the_receiver) {
  Recorder& recorder = new_recorder();
  TestSocket peer;
  H281EndpointHandle endpoint = allocate(&recorder);
  ASSERT_TRUE(H281::startListening(endpoint, nullptr));
  H281::stopListening(endpoint);
  // Starts again straight after the stop, without waiting for the receiver to let go of the former
  // socket.
  ASSERT_TRUE(H281::startListening(endpoint, nullptr));
  // The port is read after the restart, so the frame goes to whichever socket the endpoint listens
  // on now.
  peer.send_to(receive_port(endpoint), start_action_frame());
  ASSERT_TRUE(eventually([&] { return recorder.count("onReceive") == 1; }));
  deallocate(endpoint);
  ASSERT_TRUE(eventually([] { return H281::stats().receive_entries_in_use == 0; }));
  EXPECT_FALSE(LogCapture::instance().contains("Listening stopped unexpectedly"));
  EXPECT_FALSE(LogCapture::instance().contains("recv error"));

  // Allocate, listen, deallocate: no descriptor is left behind.
  const size_t before = open_descriptors();
  ASSERT_GT(before, 0u);
  for (int cycle = 0; cycle < 100; ++cycle) {
    H281EndpointHandle cycled = H281::allocateEndpoint(&recorder.listener_a, &recorder.listener_b,
                                                       h281_framing::plain, false, 0, 0);
    ASSERT_NE(cycled, nullptr);
    ASSERT_TRUE(H281::startListening(cycled, nullptr)) << "cycle " << cycle;
    H281::deallocateEndpoint(cycled);
    // Each cycle waits for the receiver. Otherwise entries could pile up to the limit of 64 and
    // startListening would be refused for a reason this test is not about.
    ASSERT_TRUE(eventually([] { return H281::stats().receive_entries_in_use == 0; }));
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }))
      << open_descriptors() << " vs " << before;
  EXPECT_FALSE(LogCapture::instance().contains("unexpectedly"));
}

// The peer tool against a python3 socket: the start-up frames (each sent
// three times, identical), the automatic reply to an extra-capabilities
// command, and the listener lines printed for the peer's frames.
TEST_F(H281EndpointTest, peer_tool_answers_a_python_socket) {
  const std::string kStartAction =
      "peer "
      "{\"callback\":\"onReceive\",\"action\":0,\"pan\":2,\"tilt\":0,\"zoom\":1,\"focus\":0,"
      "\"timeout\":10}";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> lines;
  };
  // The number after startup or reply stays the same over the three copies and goes up by one with
  // the next frame. The string client adds a third start-up frame, 01ff, so the reply moves from 2
  // to 3.
  const Case cases[] = {
      {{},
       {"startup 0 01000181", "startup 0 01000181", "startup 0 01000181", "startup 1 0200810014f0",
        "startup 1 0200810014f0", "startup 1 0200810014f0", "reply 2 0200810014f0", kStartAction,
        "exit 0"}},
      {{"--string-client"},
       {"startup 0 010002817fb500544201", "startup 0 010002817fb500544201",
        "startup 0 010002817fb500544201", "startup 1 0200810014f0", "startup 1 0200810014f0",
        "startup 1 0200810014f0", "startup 2 01ff", "startup 2 01ff", "startup 2 01ff",
        "peer {\"callback\":\"onStatus\",\"has_fecc\":1,\"has_string_client\":0}",
        "reply 3 0200810014f0", kStartAction, "exit 0"}},
  };
  for (const Case& test : cases) {
    std::vector<std::string> command = {
        "python3", std::string(TB_SOURCE_DIR) + "/tools/test_peers/h281_remote_peer.py",
        std::string(TB_BIN_DIR) + "/h281_peer"};
    command.insert(command.end(), test.options.begin(), test.options.end());
    ChildProcess script(command);
    ASSERT_TRUE(script.started());
    std::vector<std::string> lines;
    // An empty string ends the loop, so a blank line printed by the script would end it just like
    // the end of its output.
    for (std::string line = script.read_line(); !line.empty(); line = script.read_line())
      lines.push_back(line);
    // Compares the whole list, so a missing copy, an extra line or a changed order fails as well
    // as a wrong byte.
    EXPECT_EQ(lines, test.lines);
    EXPECT_EQ(script.wait(), 0);
  }
}

}  // namespace
