// Intake and routing of SIP over UDP: the size limits of a datagram and of a
// body, routing by local tag, by Call-ID and remote tag and as a new INVITE,
// and where a stateless answer goes.
#include <gtest/gtest.h>

#include <poll.h>

#include <memory>
#include <string>

#include "shared/misc/log_output.h"
#include "shared/net/udp_port_manager.h"
#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "tests/shared/sip_stack/sip_delivery_recorder.h"
#include "tests/shared/sip_stack/sip_stack_fixture.h"
#include "tests/support/loopback_udp.h"

namespace sip_stack_test {
namespace {

// Passed to newConnection() as its first argument, for a connection over UDP.
constexpr uint32_t kUdp = 1;
constexpr uint32_t kLoopback = 0x7F000001;

// The fields of one SIP request, turned into text only when text() is called, so a test can change
// a field and send the same object again. The defaults match the source address and port that
// udp() reports.
struct Request {
  std::string method = "INFO";
  std::string callId = "intake@test";
  uint32_t cseq = 1;
  std::string fromTag = "far";
  std::string toTag;  // none when empty
  std::string via = "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1";
  std::string body;
  int64_t announced = -1;  // Content-Length; -1: the body's size

  // An empty `via` or `toTag` leaves out the header line or the tag parameter. An `announced` of 0
  // or more is written as it stands, even where it contradicts the body's length; that is how a
  // test sends a false Content-Length.
  std::string text() const {
    std::string out = method + " sip:us@10.0.0.2 SIP/2.0\r\n";
    if (!via.empty()) out += "Via: " + via + "\r\n";
    out += "From: <sip:far@10.0.0.1>;tag=" + fromTag + "\r\n";
    out += "To: <sip:us@10.0.0.2>" + (toTag.empty() ? std::string() : ";tag=" + toTag) + "\r\n";
    out += "Call-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    out += "Max-Forwards: 70\r\nContent-Length: " +
           std::to_string(announced >= 0 ? announced : static_cast<int64_t>(body.size())) +
           "\r\n\r\n" + body;
    return out;
  }
};

// A request of exactly `size` bytes, made up with its body.
std::string requestOfSize(Request request, size_t size) {
  // Measured with an empty body, the head holds the one-digit "Content-Length: 0".
  request.body.clear();
  size_t head = request.text().size();
  // The Content-Length digits grow with the body: settle on a fixed point.
  for (int round = 0; round < 3; ++round) {
    // For 8192 bytes and a first head of h bytes, the first round makes a body of 8192 - h, whose
    // length has four digits, so the head grows to h + 3. The second round shortens the body by 3
    // and the third changes nothing. `size` must be larger than the head, or the unsigned
    // subtraction wraps.
    request.body.assign(size - head, 'x');
    head = request.text().size() - request.body.size();
  }
  std::string text = request.text();
  // Not every size has a fixed point. At h + 101 a body of 100 needs three digits and one of 99
  // needs two, so the rounds alternate and this check fails.
  EXPECT_EQ(text.size(), size);
  return text;
}

class SipIntakeTest : public SipStackFixture {
 protected:
  void udp(const std::string& text, uint16_t remotePort = 5060) {
    sipStack().onUdpPdu(text.data(), static_cast<uint32_t>(text.size()), 0x0A000001, remotePort,
                        0x0A000002, 5060);
  }
  // A UDP connection whose dialog has the Call-ID and remote tag given.
  ConnectionHandle dialog(const std::string& callId, const std::string& remoteTag = "far") {
    ConnectionHandle handle = sipStack().newConnection(kUdp, 0);
    EXPECT_NE(handle, sip_no_connection);
    // The Call-ID and remote tag are given to the recorder, not to the stack's connection, so a
    // test that routes by dialog depends on this entry.
    recorder.setDialog(handle, {callId, remoteTag});
    return handle;
  }
  // The event text expected for a request delivered to `handle`. The CSeq number comes last and
  // tells apart requests that are otherwise alike.
  std::string routed(ConnectionHandle handle, const std::string& method, uint32_t cseq) {
    return "to " + DeliveryRecorder::hex(handle) + " " + method + " " + std::to_string(cseq);
  }

  DeliveryRecorder recorder;
};

// The CSeq numbers show which datagrams got through: 1 and 3 arrive, and the missing 2 is the one
// of 8193 bytes. The short third request proves that a dropped datagram leaves nothing behind that
// would spoil the next.
TEST_F(SipIntakeTest, a_datagram_of_8192_bytes_is_taken_8193_is_dropped_and_the_next_is_taken) {
  ConnectionHandle handle = dialog("intake@test");
  Request request;
  udp(requestOfSize(request, 8192));
  request.cseq = 2;
  udp(requestOfSize(request, 8193));
  request.cseq = 3;
  udp(request.text());
  udpBarrier();
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{routed(handle, "INFO", 1),
                                                         routed(handle, "INFO", 3)}));
  EXPECT_EQ(log().count("Incoming UDP message lost - too long"), 1u);
}

TEST_F(SipIntakeTest, content_length_8191_fits_and_8192_does_not) {
  auto state = std::make_unique<Rfc822State>();
  for (uint32_t announced : {8191u, 8192u}) {
    // The same parser state serves both rounds, so what the previous message left in it has to be
    // cleared first.
    state->reset();
    Request request;
    request.body.assign(announced, 'b');
    std::string text = request.text();
    // feed() returns how many bytes it consumed. It must be the whole text for 8192 as well: the
    // oversized body is read to its end and not left over as the start of another message.
    ASSERT_EQ(state->feed(text.data(), static_cast<uint32_t>(text.size())),
              static_cast<int32_t>(text.size()));
    EXPECT_EQ(state->currentState(), announced == 8191 ? Rfc822State::complete_message
                                                       : Rfc822State::internal_error)
        << announced;
    // Either way the stream has carried the whole message.
    EXPECT_TRUE(state->messageEnded()) << announced;
  }
}

TEST_F(SipIntakeTest, a_body_longer_than_announced_over_udp_is_routed_and_the_rest_dropped) {
  ConnectionHandle handle = dialog("intake@test");
  Request request;
  request.body.assign(120, 'b');
  // 120 bytes follow the head but only 100 are announced, which gives the 20 in the log line
  // below.
  request.announced = 100;
  udp(request.text());
  udpBarrier();
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{routed(handle, "INFO", 1)}));
  EXPECT_TRUE(log().contains("Dropping 20 bytes behind the SIP message"));
}

// The response carries a Call-ID that differs from the dialog's "other@test", so only the From tag
// can lead it to the connection. From is our side here because a response repeats the From of the
// request it answers.
TEST_F(SipIntakeTest, a_response_reaches_the_connection_its_from_tag_names_and_a_forged_tag_nothing) {
  ConnectionHandle handle = dialog("other@test");
  std::string tag = sipStack().connectionAt(sip_handle_index(handle))->localTag();
  ASSERT_EQ(tag.size(), 16u);
  auto response = [](const std::string& fromTag, uint32_t cseq) {
    return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK9\r\n"
           "From: <sip:us@10.0.0.2>;tag=" + fromTag +
           "\r\nTo: <sip:far@10.0.0.1>;tag=far\r\nCall-ID: unrelated@test\r\nCSeq: " +
           std::to_string(cseq) + " OPTIONS\r\nContent-Length: 0\r\n\r\n";
  };
  udp(response(tag, 1));
  std::string forged = tag;
  // Swaps the first character for a different digit, so the tag keeps its length of 16 and is
  // certain to differ.
  forged[0] = forged[0] == '0' ? '1' : '0';
  udp(response(forged, 2));
  udpBarrier();
  // The event names the status code and the CSeq number. The forged tag adds no event and neither
  // of the two log lines checked next.
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{"to " + DeliveryRecorder::hex(handle) + " 200 1"}));
  EXPECT_FALSE(log().contains("Stale handle in PDU"));
  EXPECT_FALSE(log().contains("Cannot determine destination transaction for incoming message"));

  // After the close the genuine tag is still recognised but its handle is out of date. That is
  // logged, unlike the forged tag, and the event count stays at 1.
  closeAndWait(handle, 2);
  udp(response(tag, 3));
  udpBarrier();
  EXPECT_EQ(recorder.events().size(), 1u);
  EXPECT_TRUE(log().contains("Stale handle in PDU"));
}

TEST_F(SipIntakeTest, a_request_whose_to_tag_has_15_characters_is_routed_by_call_id_and_remote_tag) {
  ConnectionHandle handle = dialog("dialog@test", "far");
  Request request;
  request.callId = "dialog@test";
  // One character short of the 16 that a local tag has, so it cannot name a connection and the
  // Call-ID with the remote tag must decide.
  request.toTag = "0123456789ABCDE";
  udp(request.text());
  request.cseq = 2;
  request.fromTag = "someone-else";  // another dialog of the same Call-ID
  udp(request.text());
  udpBarrier();
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{routed(handle, "INFO", 1)}));
  EXPECT_TRUE(log().contains("Got CANCEL message"));
  EXPECT_TRUE(log().contains("Received out-of-call request"));
}

TEST_F(SipIntakeTest, each_new_invite_takes_a_connection_until_none_is_left) {
  for (uint32_t call = 1; call <= 6; ++call) {
    Request invite;
    invite.method = "INVITE";
    invite.callId = "call" + std::to_string(call) + "@test";
    invite.cseq = call;
    udp(invite.text());
  }
  udpBarrier();
  std::vector<std::string> events = recorder.events();
  // Fatal on a wrong count, because the loop below indexes the first five events.
  ASSERT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
  // An event reads "invite ", the handle in hex, a space and "INVITE 1". Joining the part before
  // position 7 to the part from 16 on cuts out the handle and its space, so the test does not
  // depend on handle values.
  for (uint32_t call = 1; call <= 5; ++call)
    EXPECT_EQ(events[call - 1].substr(0, 7) + events[call - 1].substr(16),
              "invite INVITE " + std::to_string(call));
  // "Incoming call" is logged for the sixth INVITE too, before it is turned away, hence six here
  // against five events.
  EXPECT_EQ(log().count("Incoming call"), 6u);
  EXPECT_EQ(log().count("Rejecting incoming call - no connections available"), 1u);
  // A retransmission of a call already held goes to its connection.
  Request again;
  again.method = "INVITE";
  again.callId = "call1@test";
  again.cseq = 1;
  // Gives the recorder the dialog of the first call, so that the repeated INVITE finds a match for
  // its Call-ID and its From tag "far".
  recorder.setDialog(sip_connection_handle(2, 0), {"call1@test", "far"});
  udp(again.text());
  udpBarrier();
  EXPECT_TRUE(log().contains("Duplicate INVITE message"));
}

// Stateless answers through a real UDP port manager (service 0).
class SipStatelessTest : public SipIntakeTest {
 protected:
  void SetUp() override {
    // Must precede the base SetUp(): the stack is initialised below instead, once the
    // configuration has its port manager.
    startStack = false;
    SipIntakeTest::SetUp();
    uint16_t port = 0;
    manager = loopback_udp_manager(&port);
    ASSERT_NE(manager, nullptr);
    config.udpPortManager = manager;
    ASSERT_TRUE(sipStack().init(config));
    // Two sockets tell the possible destinations apart: `source` has the port the requests claim
    // to come from, `sentBy` the port that a Via can name. The socket that receives the answer
    // shows which one the stack chose.
    source = loopback_udp_open(&sourcePort);
    sentBy = loopback_udp_open(&sentByPort);
    ASSERT_GE(source, 0);
    ASSERT_GE(sentBy, 0);
  }
  void TearDown() override {
    // The base goes first because the stack was initialised with a pointer to the manager, which
    // therefore has to outlive that teardown.
    SipIntakeTest::TearDown();
    udp_port_manager_destroy(manager);
    close(source);
    close(sentBy);
  }
  // Sent as if from 127.0.0.1:sourcePort.
  void fromSource(const Request& request) {
    std::string text = request.text();
    sipStack().onUdpPdu(text.data(), static_cast<uint32_t>(text.size()), kLoopback, sourcePort,
                        kLoopback, 5060);
  }
  static std::string receive(int fd) {
    pollfd entry{fd, POLLIN, 0};
    // Waits up to 30 seconds for a datagram. A timeout or an error gives an empty string, which
    // then fails the caller's comparison.
    if (poll(&entry, 1, 30'000) != 1) return {};
    char buffer[9000];
    long got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }
  static bool pending(int fd) {
    char byte;
    // MSG_PEEK leaves the datagram queued for a later receive(). The call does not wait, so a
    // false result means something only once any answer has had its chance to arrive.
    return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
  }

  UdpPortManager* manager = nullptr;
  int source = -1;
  int sentBy = -1;
  uint16_t sourcePort = 0;
  uint16_t sentByPort = 0;
};

TEST_F(SipStatelessTest, the_answer_goes_to_the_via_port_or_with_rport_to_the_source_port_never_via_dns) {
  Request request;
  request.method = "OPTIONS";
  // A host that no resolver knows: the answer must not depend on it.
  request.via = "SIP/2.0/UDP unresolvable.invalid:" + std::to_string(sentByPort) + ";branch=z9hG4bK1";
  fromSource(request);
  std::string answer = receive(sentBy);
  // rfind() with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer;
  EXPECT_FALSE(pending(source));

  // The Via still names sentByPort; only the added rport moves the answer to the source port.
  request.via += ";rport";
  request.cseq = 2;
  fromSource(request);
  answer = receive(source);
  EXPECT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("CSeq: 2 OPTIONS\r\n"), std::string::npos) << answer;
  // Needed ahead of the negative check, since pending() looks once and does not wait.
  udpBarrier();
  EXPECT_FALSE(pending(sentBy));
}

// The tag is the first six digest bytes, two upper-case digits each. The second byte is 0x0E,
// which is why this Call-ID was picked: without zero filling the tag would begin "9CEA83" and not
// "9C0EA8".
TEST_F(SipStatelessTest, the_to_tag_is_the_call_ids_md5_with_every_byte_zero_filled) {
  Request request;
  request.method = "BYE";
  // Python: hashlib.md5(b"1-8243@127.0.0.1").hexdigest()[:12].upper() == "9C0EA836ECF1"
  request.callId = "1-8243@127.0.0.1";
  request.via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(sourcePort) + ";branch=z9hG4bK1";
  fromSource(request);
  std::string answer = receive(source);
  EXPECT_EQ(answer.rfind("SIP/2.0 481 Call Leg/Transaction Does Not Exist\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("To: <sip:us@10.0.0.2>;tag=9C0EA836ECF1\r\n"), std::string::npos) << answer;
}

TEST_F(SipStatelessTest, a_request_without_a_via_and_an_ack_get_no_answer) {
  Request noVia;
  noVia.method = "OPTIONS";
  noVia.via.clear();
  fromSource(noVia);
  Request ack;
  ack.method = "ACK";
  // The ACK has a usable Via, so its silence comes from the method: SIP does not answer an ACK.
  // The other request is an OPTIONS, which would get a 200 if it had a Via.
  ack.via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(sourcePort) + ";branch=z9hG4bK1";
  fromSource(ack);
  udpBarrier();
  EXPECT_TRUE(log().contains("No usable Via in the request: no response"));
  EXPECT_FALSE(log().contains("Sending SIP 200 OK"));
  EXPECT_FALSE(pending(source));
}

}  // namespace
}  // namespace sip_stack_test
