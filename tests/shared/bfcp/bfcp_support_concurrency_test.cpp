// The floor-control server in this process: a fake application deciding
// through the call-ups, raw TCP clients, and the threads of the server (the
// listener's accept, a receive thread per connection, the send queue) meeting
// under its mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket_fault.h"
#include "shared/bfcp/bfcp_support.h"
#include "shared/bfcp/bfcp_support_internal.h"
#include "shared/net/network_support.h"
#include "shared/net/tcp_service_manager.h"
#include "shared/misc/text_buffer.h"
#include "tests/shared/bfcp/bfcp_test_messages.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/runtime_start.h"

namespace {

using namespace bfcp_test;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kParticipants = 4;

// Call-ups run on the server's threads; the test reads what they noted.
struct fake_application {
  struct call {
    int slot;
    uint16_t floor_request_id;
  };
  std::mutex mutex;
  std::vector<call> noted;
  std::atomic<bfcp_participant*> participant{nullptr};
  bool grant_inside = false;

  void note(call made) {
    std::lock_guard lock(mutex);
    noted.push_back(made);
  }
  std::vector<call> calls() {
    std::lock_guard lock(mutex);
    return noted;
  }
};

void on_floor_request(void* user, uint16_t floor_request_id) {
  auto* application = static_cast<fake_application*>(user);
  application->note({0, floor_request_id});
  if (application->grant_inside)
    bfcp_floor_request_status(application->participant, floor_request_id, 1);
}
void on_floor_released(void* user) {
  static_cast<fake_application*>(user)->note({1, 0});
}
const bfcp_callbacks kDeciding = {on_floor_request, on_floor_released, nullptr, nullptr};

// The server has no shutdown: one per process, shared by the tests of a run;
// each test removes the participants it added.
class BfcpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    static TcpServiceManager* manager = nullptr;
    static uint16_t port = 0;
    if (manager == nullptr) {
      runtime_start_for_tests();
      LogCapture::instance();
      (void)log_output_register_category("BFCP");
      (void)log_output_set_level_by_name("BFCP", log_level_debug);
      (void)network_init();
      port = loopback_tcp_free_port();
      ASSERT_NE(port, 0);
      manager = tcp_service_manager_create(1, nullptr, nullptr, -1);
      ASSERT_NE(manager, nullptr);
      ASSERT_TRUE(bfcp_init(manager, kParticipants));
      tcp_service_manager_set_plain_port(manager, 13, port, 0);
    }
    for (int attempt = 0; attempt < 1000 && tcp_service_manager_get_stats(manager).listening == 0;
         ++attempt)
      usleep(10000);
    ASSERT_GT(tcp_service_manager_get_stats(manager).listening, 0u);
    manager_ = manager;
    port_ = port;
    LogCapture::instance().clear();
    stats_ = bfcp_get_stats();
  }

  // A participant at 127.0.0.1 waiting to be connected to, claimed by a new
  // client (a Hello answered proves the claim before the next one comes).
  bfcp_participant* join(fake_application* application, uint16_t user_id,
                         std::unique_ptr<Client>* client,
                         const bfcp_callbacks* callbacks = &kDeciding) {
    bfcp_participant_info info{};
    info.address = kLoopback;
    info.conference_id = 1;
    info.floor_id = 1;
    info.user_id = user_id;
    bfcp_participant* participant = bfcp_add_participant(callbacks, application, &info);
    if (application != nullptr) application->participant = participant;
    *client = std::make_unique<Client>(port_);
    EXPECT_TRUE((*client)->connected());
    bytes message = hello(99);
    message[11] = static_cast<uint8_t>(user_id);
    (*client)->send(message);
    EXPECT_EQ(read_answer((*client)->receive()).primitive, bfcp_primitive_hello_ack);
    return participant;
  }

  uint16_t port_ = 0;
  TcpServiceManager* manager_ = nullptr;
  bfcp_stats stats_{};  // at the start of the test
};

TEST_F(BfcpServer, PortIsTheServicePortOnceStarted) {
  EXPECT_EQ(bfcp_get_port(kLoopback), port_);
}

TEST_F(BfcpServer, GrantInsideTheCallUpAnswersTheFloorRequest) {
  fake_application application;
  application.grant_inside = true;
  std::unique_ptr<Client> client;
  bfcp_participant* participant = join(&application, 1, &client);
  client->send(floor_request_message(0x42, 1, 1));
  const answer granted = read_answer(client->receive());
  EXPECT_EQ(granted.primitive, bfcp_primitive_floor_request_status);
  EXPECT_EQ(granted.transaction_id, 0x42);
  EXPECT_EQ(granted.status, bfcp_status_granted);
  ASSERT_EQ(application.calls().size(), 1u);
  EXPECT_EQ(application.calls()[0].floor_request_id, granted.floor_request_id);
  bfcp_remove_participant(participant);
}

TEST_F(BfcpServer, ReleaseOffersTheFloorToTheHigherOfTwoWaitingRequests) {
  fake_application holder, low, high;
  std::unique_ptr<Client> holder_client, low_client, high_client;
  bfcp_participant* holder_participant = join(&holder, 1, &holder_client);
  bfcp_participant* low_participant = join(&low, 2, &low_client);
  bfcp_participant* high_participant = join(&high, 3, &high_client);

  holder_client->send(floor_request_message(1, 1, 1));
  LogCapture::instance().clear();
  // Each request is handled before the next message is sent: the Hello answer
  // after it on the same connection shows that.
  holder_client->send(hello(2));
  ASSERT_EQ(read_answer(holder_client->receive()).primitive, bfcp_primitive_hello_ack);
  ASSERT_EQ(holder.calls().size(), 1u);
  bfcp_floor_request_status(holder_participant, holder.calls()[0].floor_request_id, 1);
  EXPECT_EQ(read_answer(holder_client->receive()).status, bfcp_status_granted);

  bytes message = floor_request_message(3, 2, 1, bfcp_priority_low);
  low_client->send(message);
  low_client->send(hello(4));
  ASSERT_EQ(read_answer(low_client->receive()).primitive, bfcp_primitive_hello_ack);
  message = floor_request_message(5, 3, 1, bfcp_priority_high);
  high_client->send(message);
  high_client->send(hello(6));
  ASSERT_EQ(read_answer(high_client->receive()).primitive, bfcp_primitive_hello_ack);
  ASSERT_EQ(low.calls().size(), 1u);
  ASSERT_EQ(high.calls().size(), 1u);

  holder_client->send(floor_release_message(7, 1, holder.calls()[0].floor_request_id));
  const answer released = read_answer(holder_client->receive());
  EXPECT_EQ(released.status, bfcp_status_released);
  EXPECT_EQ(released.transaction_id, 7);
  // The floor is offered after the answer is posted: a Hello behind the
  // release shows the handling has ended.
  holder_client->send(hello(8));
  ASSERT_EQ(read_answer(holder_client->receive()).primitive, bfcp_primitive_hello_ack);
  ASSERT_EQ(holder.calls().size(), 2u);
  EXPECT_EQ(holder.calls()[1].slot, 1);
  ASSERT_EQ(high.calls().size(), 2u);  // offered to High, which stands ahead of Low
  EXPECT_EQ(high.calls()[1].slot, 0);
  EXPECT_EQ(high.calls()[1].floor_request_id, high.calls()[0].floor_request_id);
  EXPECT_EQ(low.calls().size(), 1u);
  for (bfcp_participant* p : {holder_participant, low_participant, high_participant})
    bfcp_remove_participant(p);
}

TEST_F(BfcpServer, RemovingAParticipantEndsItsReceiveThreadAtOnce) {
  std::unique_ptr<Client> client;
  bfcp_participant* participant = join(nullptr, 1, &client, nullptr);
  // The server's lines name this connection by the client's port.
  const std::string connection = "127.0.0.1:" + std::to_string(client->local_port());
  ASSERT_TRUE(LogCapture::instance().wait_for("rx thread " + connection + " starting"));
  // The Hello was answered: the thread is back in its blocking receive.
  bfcp_remove_participant(participant);
  EXPECT_TRUE(LogCapture::instance().wait_for("rx thread " + connection + " exiting"));
  EXPECT_EQ(client->peek_end(), 0);  // the server's side is closed
  // Closed once, by the remover; the thread took the closed handle as its end.
  EXPECT_EQ(LogCapture::instance().count_exact("closing connection to " + connection), 1u);
  EXPECT_EQ(LogCapture::instance().count("socket receive error"), 0u);
}

TEST_F(BfcpServer, FloorRequestIdsSkipIdsStillQueued) {
  std::unique_ptr<Client> first, second;
  bfcp_participant* holder = join(nullptr, 1, &first, nullptr);
  bfcp_participant* other = join(nullptr, 2, &second, nullptr);
  bfcp_set_last_floor_request_id_for_test(65535);
  first->send(floor_request_message(1, 1, 1));
  const answer granted = read_answer(first->receive());
  EXPECT_EQ(granted.floor_request_id, 1);  // after 65535 comes 1
  EXPECT_EQ(granted.status, bfcp_status_granted);
  bfcp_set_last_floor_request_id_for_test(65535);
  second->send(floor_request_message(2, 2, 1));
  const answer denied = read_answer(second->receive());
  EXPECT_EQ(denied.status, bfcp_status_denied);
  EXPECT_EQ(denied.floor_request_id, 2);  // 1 is still queued
  // A second request while the first is queued: Error 8.
  first->send(floor_request_message(3, 1, 1));
  const answer error = read_answer(first->receive());
  EXPECT_EQ(error.primitive, bfcp_primitive_error);
  EXPECT_EQ(error.error, bfcp_error_maximum_requests_reached);
  bfcp_remove_participant(holder);
  bfcp_remove_participant(other);
}

TEST_F(BfcpServer, ABurstFromOneParticipantIsAnsweredWhole) {
  std::unique_ptr<Client> client;
  bfcp_participant* participant = join(nullptr, 1, &client, nullptr);
  // Handled under the mutex in one go, so the queue must hold them all.
  bytes burst;
  constexpr int kCount = 16;
  for (int i = 0; i < kCount; ++i) {
    const bytes message = hello(static_cast<uint16_t>(i));
    burst.insert(burst.end(), message.begin(), message.end());
  }
  client->send(burst);
  for (int i = 0; i < kCount; ++i) {
    const answer ack = read_answer(client->receive());
    ASSERT_EQ(ack.primitive, bfcp_primitive_hello_ack) << i;
    EXPECT_EQ(ack.transaction_id, i);
  }
  EXPECT_EQ(bfcp_get_stats().posts_failed, stats_.posts_failed);
  bfcp_remove_participant(participant);
}

TEST_F(BfcpServer, AnOverlongMessageClosesTheConnection) {
  std::unique_ptr<Client> client;
  bfcp_participant* participant = join(nullptr, 1, &client, nullptr);
  client->send({0x20, 1, 0xFF, 0xFF, 0, 0, 0, 1, 0, 1, 0, 1});
  EXPECT_EQ(client->peek_end(), 0);
  EXPECT_EQ(bfcp_get_stats().streams_broken, stats_.streams_broken + 1);
  bfcp_remove_participant(participant);
}

// The server's sends, cut short or failing (the test's clients use their own sockets).
enum class send_trouble : int { none, short_sends, failing };
platform_socket_fault send_fault(void* context, const platform_socket_fault_query& query) {
  platform_socket_fault fault;
  if (query.operation != platform_socket_operation::tcp_send) return fault;
  const auto trouble = static_cast<std::atomic<send_trouble>*>(context)->load();
  if (trouble == send_trouble::short_sends) fault.max_bytes = 5;
  if (trouble == send_trouble::failing) fault.would_block = true;
  return fault;
}

TEST_F(BfcpServer, ShortSendsGoOutWholeAndAFailedSendEndsTheConnection) {
  std::unique_ptr<Client> client;
  bfcp_participant* participant = join(nullptr, 1, &client, nullptr);
  static std::atomic<send_trouble> trouble{send_trouble::short_sends};
  platform_socket_set_fault_hook(send_fault, &trouble);
  client->send(floor_request_message(1, 1, 1));
  EXPECT_EQ(read_answer(client->receive()).status, bfcp_status_granted);  // 5 bytes at a time
  trouble = send_trouble::failing;
  client->send(hello(2));
  EXPECT_EQ(client->peek_end(), 0);  // shut down rather than left with a torn message
  platform_socket_set_fault_hook(nullptr, nullptr);
  EXPECT_EQ(bfcp_get_stats().sends_failed, stats_.sends_failed + 1);
  EXPECT_TRUE(LogCapture::instance().wait_for("HelloAck: socket send error"));
  bfcp_remove_participant(participant);
}

// A participant that this side connects to; a FloorStatus reported before the
// connection goes out once it stands.
TEST_F(BfcpServer, ConnectsOutAndSendsTheFloorStatusItKept) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_socket_address(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  timeval bound{10, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  bfcp_participant_info info{};
  info.address = kLoopback;
  info.port = ntohs(address.sin_port);
  info.connect = 1;
  info.conference_id = 3;
  info.floor_id = 2;
  info.user_id = 9;
  bfcp_participant* participant = bfcp_add_participant(nullptr, nullptr, &info);
  ASSERT_NE(participant, nullptr);
  // Reported while the queue's thread connects: kept for the connection, or
  // sent on it when it already stands; either way it is the first message.
  bfcp_floor_status(participant, 1);
  Client peer = Client::adopt(accept(listener, nullptr, nullptr));
  close(listener);
  ASSERT_TRUE(peer.connected());
  const answer status = read_answer(peer.receive());
  EXPECT_EQ(status.primitive, bfcp_primitive_floor_status);
  EXPECT_EQ(status.status, bfcp_status_granted);
  EXPECT_EQ(status.transaction_id, 0);
  peer.send({0x20, 11, 0, 0, 0, 0, 0, 3, 0, 1, 0, 9});
  EXPECT_EQ(read_answer(peer.receive()).primitive, bfcp_primitive_hello_ack);
  bfcp_remove_participant(participant);
  EXPECT_EQ(peer.peek_end(), 0);
}

// A connection that matches no participant is an orphan: its Hello waits and
// is answered when the application adds a participant at its address.
TEST_F(BfcpServer, AnOrphansHelloIsAnsweredWhenItIsAdopted) {
  Client client(port_);
  ASSERT_TRUE(client.connected());
  client.send(hello(0x55));
  client.send({0x20, bfcp_primitive_floor_query, 0, 0, 0, 0, 0, 1, 0, 0x56, 0, 1});
  const bytes status = client.receive();  // handled in order: the Hello is behind it
  EXPECT_EQ(read_answer(status).primitive, bfcp_primitive_floor_status);
  EXPECT_EQ(status.size(), 12u);
  bfcp_participant_info info{};
  info.address = kLoopback;
  info.conference_id = 1;
  info.floor_id = 1;
  info.user_id = 1;
  bfcp_participant* participant = bfcp_add_participant(nullptr, nullptr, &info);
  ASSERT_NE(participant, nullptr);
  const bytes ack = client.receive();
  EXPECT_EQ(read_answer(ack).primitive, bfcp_primitive_hello_ack);
  EXPECT_EQ(read_answer(ack).transaction_id, 0x55);
  EXPECT_EQ(ack.size(), 48u);  // the standard form the added participant asks for
  char storage[1024];
  TextBuffer page = text_buffer_over(storage);
  bfcp_html_status(&page);
  EXPECT_NE(std::string(page.data).find("orphan=no veldmark=no"), std::string::npos) << page.data;
  bfcp_remove_participant(participant);
}

TEST_F(BfcpServer, StatusPageListsParticipantsAndRequests) {
  std::unique_ptr<Client> client;
  bfcp_participant* participant = join(nullptr, 7, &client, nullptr);
  bfcp_set_last_floor_request_id_for_test(0);
  client->send(floor_request_message(1, 7, 1));
  ASSERT_EQ(read_answer(client->receive()).status, bfcp_status_granted);
  char storage[2048];
  TextBuffer page = text_buffer_over(storage);
  bfcp_html_status(&page);
  const std::string text(page.data, static_cast<size_t>(page.length));
  EXPECT_NE(text.find("0: 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(
      text.find("conference_id=1 floor_id=1 user_id=7 request_id=1 orphan=no veldmark=no<br>"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("&nbsp;&nbsp;(3 free)<br>\n<br>\n<b>Floor request queue</b><br>\n"),
            std::string::npos);
  EXPECT_NE(text.find("0: request_id=1 status=Granted priority=Normal floor_id=1 beneficiary_id=0 "
                      "pending=no<br>"),
            std::string::npos);
  EXPECT_NE(text.find("(511 free)"), std::string::npos);
  bfcp_remove_participant(participant);
}

}  // namespace
