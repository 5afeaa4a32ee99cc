// The outgoing call over the tunnel, in process on the manual clock: the stack
// sends through slot 20 and the test answers through tunneledControlMessage,
// as the far end behind the MCU would.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "shared/misc/ip_address.h"
#include "shared/net/network_support.h"
#include "shared/sip_stack/sip_auth_state.h"
#include "tests/shared/sip_stack/sdp_test_fixture.h"
#include "tests/shared/sip_stack/sip_stack_fixture.h"

#include <poll.h>

namespace sip_stack_test {
namespace {

constexpr uint32_t kTunnel = 3;
constexpr uint32_t kUdp = 1;
constexpr uint32_t kLoopback = 0x7F000001;

// What the stack handed to slot 20, in order.
struct SentMessages {
  // Guards `messages`: onTransmit appends while a test thread may be waiting or copying. The
  // condition variable is signalled after an append, so waitSent sleeps on it instead of polling.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;
};
// Points at the running test's SentMessages. onTransmit takes its target from here and not from
// its user argument, and it does not check for null, so SetUp fills the pointer before init and
// TearDown clears it after the base fixture's teardown.
SentMessages* sent = nullptr;

// Copies exactly `length` bytes into a string of its own, so the record needs no terminator and
// does not depend on the stack's buffer after the return. The append and the wake-up happen under
// one lock, so a waiter that wakes finds the new message counted.
int onTransmit(void*, ConnectionHandle, const char* bytes, uint32_t length) {
  std::lock_guard lock(sent->mutex);
  sent->messages.emplace_back(bytes, length);
  sent->changed.notify_all();
  return 0;
}
int onRegistered(void* user, RegistrationHandle handle) {
  recorderOf(user)->add("registered " + handleText(handle));
  return 0;
}
// The text is a contract with SipUdpRegistration::stateEvent, which builds the same words for
// comparison. For a state 3 with detail 0 it ends in " 3 0"; change both together.
int onRegistrationState(void* user, RegistrationHandle handle, uint32_t state, uint32_t detail) {
  recorderOf(user)->add("registration state " + handleText(handle) + " " + std::to_string(state) +
                        " " + std::to_string(detail));
  return 0;
}
int onRinging(void* user, ConnectionHandle handle) {
  recorderOf(user)->add("ringing " + handleText(handle));
  return 0;
}
int onFailed(void* user, ConnectionHandle handle) {
  recorderOf(user)->add("failed " + handleText(handle));
  return 0;
}
int onConnected(void* user, ConnectionHandle handle, const char*, uint32_t, uint32_t,
                capability_set_ref, uint8_t, const sdp_media_directions*, uint32_t, uint32_t,
                const PeerInfo*) {
  recorderOf(user)->add("connected " + handleText(handle));
  return 0;
}
// Flattens the callback into one comparable line, with addresses as eight hex digits. For
// kAnswerSdp it ends in " audio=1 offer=0 rtp=7f000009:6000 rtcp=7f000009:6001" when the SDP
// answers our offer, and has offer=1 when the far end made the offer. `audio` is dereferenced
// without a check, so these tests rely on the stack passing it.
int onCapabilities(void* user, ConnectionHandle handle, capability_set_ref remote,
                   capability_set_ref, uint8_t, uint8_t, uint8_t offer, const StreamAddress* audio,
                   const StreamAddress*, const StreamAddress*, const StreamAddress*,
                   const sdp_media_directions*, const sdp_crypto_set*,
                   const bfcp_participant_info*) {
  char text[96];
  std::snprintf(text, sizeof text, " audio=%u offer=%u rtp=%08x:%u rtcp=%08x:%u",
                capability_set_audio_count(remote), offer, audio->rtpAddress, audio->rtpPort,
                audio->rtcpAddress, audio->rtcpPort);
  recorderOf(user)->add("capabilities " + handleText(handle) + text);
  return 0;
}
int onDtmfEvents(void* user, ConnectionHandle handle, uint8_t offered, uint32_t payload) {
  recorderOf(user)->add("dtmf " + handleText(handle) + " " + std::to_string(offered) + " " +
                        std::to_string(payload));
  return 0;
}
// The last incoming call offered (slot 7).
std::atomic<ConnectionHandle> incoming_handle{sip_no_connection};

int onIncoming(void* user, ConnectionHandle handle, const char*, const char*, uint32_t, uint32_t,
               uint32_t, uint32_t, const char* localUser, capability_set_ref remote,
               const sdp_media_directions*, uint8_t, const PeerInfo*) {
  // The handle is stored before the event is recorded, so a test that has seen "incoming" in the
  // recorder can already load the handle.
  incoming_handle.store(handle);
  recorderOf(user)->add("incoming " + handleText(handle) + " " + localUser + " audio=" +
                        std::to_string(capability_set_audio_count(remote)));
  return 0;
}
int onIncomingConnected(void* user, ConnectionHandle handle, uint32_t) {
  recorderOf(user)->add("incoming_connected " + handleText(handle));
  return 0;
}
// The digit arrives as a character code and is recorded as that character: an INFO with Signal=11
// and Duration=250 ends up as "dtmf_received <handle> # 250".
int onDtmfReceived(void* user, ConnectionHandle handle, uint8_t digit, uint32_t duration) {
  recorderOf(user)->add("dtmf_received " + handleText(handle) + " " +
                        std::string(1, static_cast<char>(digit)) + " " + std::to_string(duration));
  return 0;
}
int onTransfer(void* user, ConnectionHandle handle, const char* target, uint8_t flag,
               uint32_t transport) {
  recorderOf(user)->add("transfer " + handleText(handle) + " " + target + " " +
                        std::to_string(flag) + " " + std::to_string(transport));
  return 0;
}
int onTokenOwner(void* user, ConnectionHandle handle, uint16_t owner) {
  recorderOf(user)->add("token_owner " + handleText(handle) + " " + std::to_string(owner));
  return 0;
}

// Runs once inside the next slot 12 (on the SIP main thread), when set.
std::function<void()> on_allow_fast_update;

int onAllowFastUpdate(void* user, ConnectionHandle handle, uint8_t allowed) {
  recorderOf(user)->add("allow " + handleText(handle) + " " + std::to_string(allowed));
  if (on_allow_fast_update) {
    // The action is moved out and the global emptied before the call, so it runs once even if the
    // action leads to another slot 12. The explicit nullptr matters, because a moved-from
    // std::function is left in an unspecified state and might still test as set.
    std::function<void()> action = std::move(on_allow_fast_update);
    on_allow_fast_update = nullptr;
    action();
  }
  return 0;
}

// The value of the first line of `message` that starts with `name` (": " after it).
std::string headerOf(const std::string& message, const std::string& name) {
  // The search includes the preceding line break, so the start line cannot match and neither can a
  // name that is the tail of a longer one. The match is case-sensitive. An absent header gives "",
  // which tests also use to assert that a header is missing.
  size_t at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips what was matched: two characters of line break, the name, then colon and space, which
  // makes 4 + name.size(). For "CSeq" that is 8 characters, leaving `at` on the first character of
  // the value.
  at += 4 + name.size();
  return message.substr(at, message.find("\r\n", at) - at);
}
std::string startLine(const std::string& message) { return message.substr(0, message.find("\r\n")); }

constexpr char kAnswerSdp[] =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 127.0.0.9\r\n"
    "t=0 0\r\n"
    "m=audio 6000 RTP/AVP 0 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n";

class SipCall : public SipStackFixture {
 protected:
  static void SetUpTestSuite() {
    SipStackFixture::SetUpTestSuite();
    network_set_default_ipv4(kLoopback);
  }

  // Keeps the base fixture from starting the stack, because the callbacks and the UDP port manager
  // must be in `config` first. This class's SetUp calls init itself once they are.
  SipCall() { startStack = false; }

  // Order matters here: the base prepares the fixture, then `sent` and the callbacks are set, then
  // the UDP side if wanted, and init comes last with the finished config. A derived fixture
  // chooses UDP by setting overUdp in its constructor, before this runs.
  void SetUp() override {
    SipStackFixture::SetUp();
    sent = &messages;
    SipCallbacks& c = config.callbacks;
    c.transmitThroughTunnel = onTransmit;
    c.ringing = onRinging;
    c.registered = onRegistered;
    c.registrationState = onRegistrationState;
    c.outgoingCallFailed = onFailed;
    c.callConnected = onConnected;
    c.remoteCapabilities = onCapabilities;
    c.dtmfEvents = onDtmfEvents;
    c.allowFastUpdate = onAllowFastUpdate;
    c.incomingCall = onIncoming;
    c.incomingCallConnected = onIncomingConnected;
    c.dtmfReceived = onDtmfReceived;
    c.presentationTokenOwner = onTokenOwner;
    c.transferRequested = onTransfer;
    incoming_handle.store(sip_no_connection);
    if (overUdp) {
      // Both loopback helpers report the port they got through their pointer argument. Tests build
      // URIs and Via headers from farPort and stackPort, so no port number is fixed for the UDP
      // tests.
      udpManager = loopback_udp_manager(&stackPort);
      ASSERT_NE(udpManager, nullptr);
      config.udpPortManager = udpManager;
      farEnd = loopback_udp_open(&farPort);
      ASSERT_GE(farEnd, 0);
    }
    ASSERT_TRUE(sipStack().init(config));
  }

  // Undoes SetUp in dependency order. The capability set is released before the base teardown;
  // `sent` and the UDP port manager outlive that teardown because callbacks and config refer to
  // them until then. The checks on udpManager and farEnd let the same code serve tunnel tests,
  // where neither was opened, and a SetUp that stopped halfway.
  void TearDown() override {
    set = capability_set_ptr();
    SipStackFixture::TearDown();
    sent = nullptr;
    if (udpManager != nullptr) udp_port_manager_destroy(udpManager);
    if (farEnd >= 0) ::close(farEnd);
  }

  // A tunnelled call to the conference with a G.711 mu-law offer.
  ConnectionHandle call(const char* user = "", const char* password = "") {
    ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
    EXPECT_NE(handle, sip_no_connection);
    set = sdp_test_set({sdp_test_audio(audio_codec_g711_mu)}, {}, {});
    EXPECT_TRUE(sipStack().setLocalIdentity(handle, "Alice", "sip:alice@127.0.0.1",
                                            "Tallowbridge test", "alice", "", 1, 0));
    EXPECT_TRUE(sipStack().connect(handle, sip_no_registration, "", user, password,
                                   "sip:conf@127.0.0.1", "sip:conf@127.0.0.1", 384000, 512000, set,
                                   0, nullptr, nullptr, 49152, 49154, 0, 0, 0xFFFFFFFF));
    return handle;
  }

  // Waits until slot 20 has carried `count` messages; returns the last.
  std::string waitSent(size_t count) {
    std::unique_lock lock(messages.mutex);
    bool reached = messages.changed.wait_for(lock, kFailureLimit,
                                             [&] { return messages.messages.size() >= count; });
    EXPECT_TRUE(reached) << "only " << messages.messages.size() << " of " << count;
    return reached ? messages.messages[count - 1] : std::string();
  }
  // Returns a copy taken under the lock, so callers can loop over it while the stack keeps
  // sending.
  std::vector<std::string> sentMessages() {
    std::lock_guard lock(messages.mutex);
    return messages.messages;
  }
  // The messages whose start line begins with `method`.
  std::vector<std::string> sentOf(const std::string& method) {
    std::vector<std::string> found;
    for (const std::string& message : sentMessages())
      if (message.rfind(method + " ", 0) == 0) found.push_back(message);
    return found;
  }

  // A response to `request` as the far end writes it: its Via, From, Call-ID
  // and CSeq, its To with the far end's tag, then `extra` headers and `body`.
  static std::string response(const std::string& request, const std::string& status,
                              const std::string& extra = "", const std::string& body = "",
                              const std::string& tag = "far1") {
    std::string text = "SIP/2.0 " + status + "\r\n";
    text += "Via: " + headerOf(request, "Via") + "\r\n";
    text += "From: " + headerOf(request, "From") + "\r\n";
    text += "To: " + headerOf(request, "To") + (tag.empty() ? "" : ";tag=" + tag) + "\r\n";
    text += "Call-ID: " + headerOf(request, "Call-ID") + "\r\n";
    text += "CSeq: " + headerOf(request, "CSeq") + "\r\n";
    text += extra;
    // The SDP type is written just for a non-empty body. A case that wants another Content-Type
    // can thus put it in `extra` with an empty body and the message still has a single such
    // header.
    if (!body.empty()) text += "Content-Type: application/sdp\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
  }
  // Delivers a message as if it had come through the tunnel and returns after barrier(), so
  // callers read the callbacks and sent messages it caused without waiting. The ASSERT leaves this
  // helper alone, not the calling test.
  void answer(ConnectionHandle handle, const std::string& text) {
    ASSERT_TRUE(tunneledControlMessage(handle, text.data(), static_cast<uint32_t>(text.size()),
                                       kLoopback, 80, kLoopback, 5000));
    barrier();
  }
  // Moves the clock and lets the timer service's messages be handled.
  void advance(uint64_t ms) {
    platform_clock_advance_ms(ms);
    barrier();
  }

  SentMessages messages;
  capability_set_ptr set;
  // Over UDP the far end is a loopback socket and its answers come in
  // through the stack's UDP intake.
  bool overUdp = false;
  UdpPortManager* udpManager = nullptr;
  uint16_t stackPort = 0;
  int farEnd = -1;
  uint16_t farPort = 0;
};

class SipUdpCall : public SipCall {
 protected:
  SipUdpCall() { overUdp = true; }

  // The UDP twin of call(): same identity, codec and ports, but the target URI names farPort, so
  // the INVITE lands in the test's socket. It gives no credentials. Read the INVITE with
  // received(), not with waitSent().
  ConnectionHandle udpCall() {
    ConnectionHandle handle = sipStack().newConnection(kUdp, 0);
    EXPECT_NE(handle, sip_no_connection);
    set = sdp_test_set({sdp_test_audio(audio_codec_g711_mu)}, {}, {});
    EXPECT_TRUE(sipStack().setLocalIdentity(handle, "Alice", "sip:alice@127.0.0.1",
                                            "Tallowbridge test", "alice", "", 1, 0));
    const std::string uri = "sip:bob@127.0.0.1:" + std::to_string(farPort);
    EXPECT_TRUE(sipStack().connect(handle, sip_no_registration, "", "", "", uri.c_str(),
                                   uri.c_str(), 384000, 512000, set, 0, nullptr, nullptr, 49152,
                                   49154, 0, 0, 0xFFFFFFFF));
    return handle;
  }
  // The next datagram the stack sent to the far end ("" after 30 s of nothing).
  std::string received() {
    pollfd entry{farEnd, POLLIN, 0};
    if (poll(&entry, 1, 30'000) != 1) return {};
    char buffer[9000];
    long got = recv(farEnd, buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }
  // The barrier comes first so that work already queued has had its chance to send. MSG_PEEK
  // leaves a waiting datagram in the socket, so a failed check does not swallow the message that a
  // following received() would return.
  bool nothingReceived() {
    udpBarrier();
    char byte;
    return recv(farEnd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
  }
  // Hands the text straight to the stack's UDP entry point with the far end's address and port as
  // its source, and no datagram crosses the socket in this direction. After udpBarrier() the
  // effects on callbacks can be checked at once.
  void fromFarEnd(const std::string& text) {
    sipStack().onUdpPdu(text.data(), static_cast<uint32_t>(text.size()), kLoopback, farPort,
                        kLoopback, stackPort);
    udpBarrier();
  }
  std::string contact() const {
    return "Contact: <sip:bob@127.0.0.1:" + std::to_string(farPort) + ">\r\n";
  }
  // Must match the stack's log line to the letter, with the handle in lower-case hex and no
  // padding: handle 0x2A gives "Connection 2a destroyed". The log is used because the slot's
  // release has no callback; destroyedEvent is reported earlier, while transactions may still be
  // running.
  static std::string freedLine(ConnectionHandle handle) {
    char text[64];
    std::snprintf(text, sizeof text, "Connection %x destroyed", handle);
    return text;
  }
  bool slotFreed(ConnectionHandle handle) { return log().contains(freedLine(handle)); }
  // The timer service posts its messages on its own thread.
  bool waitFreed(ConnectionHandle handle) { return log().waitFor(freedLine(handle)); }
};

TEST_F(SipCall, the_invite_through_the_tunnel_names_the_tunnel_forms) {
  ConnectionHandle handle = call();
  std::string invite = waitSent(1);
  EXPECT_EQ(startLine(invite), "INVITE sip:conf@127.0.0.1 SIP/2.0");
  EXPECT_EQ(headerOf(invite, "Via").rfind("SIP/2.0/TCP 127.0.0.1:80;branch=z9hG4bK", 0), 0u);
  EXPECT_EQ(headerOf(invite, "From").rfind("\"Alice\" <sip:alice@127.0.0.1>;tag=", 0), 0u)
      << headerOf(invite, "From");
  // The tag is 16 hex digits, and the last eight are the handle in upper case: handle 0x1F would
  // end the tag in 0000001F. The ASSERT on the size protects the substr(8) below, which throws on
  // a string shorter than that.
  std::string tag = headerOf(invite, "From").substr(headerOf(invite, "From").find("tag=") + 4);
  ASSERT_EQ(tag.size(), 16u);
  char upper[16];
  std::snprintf(upper, sizeof upper, "%08X", handle);
  EXPECT_EQ(tag.substr(8), upper);  // the tag ends in the handle
  EXPECT_EQ(headerOf(invite, "To"), "<sip:conf@127.0.0.1>");
  EXPECT_EQ(headerOf(invite, "CSeq"), "1 INVITE");
  EXPECT_EQ(headerOf(invite, "Contact"), "<sip:alice@127.0.0.1:80;transport=tcp>");
  EXPECT_EQ(headerOf(invite, "Supported"), "timer");
  EXPECT_EQ(headerOf(invite, "Session-Expires"), "500");
  EXPECT_EQ(headerOf(invite, "Content-Type"), "application/sdp");
  EXPECT_EQ(headerOf(invite, "User-Agent"), "Tallowbridge test");
  std::string callId = headerOf(invite, "Call-ID");
  EXPECT_EQ(callId.size(), 18u);
  EXPECT_EQ(callId.substr(8), "@127.0.0.1");
  // The body is as long as the head says, and offers PCMU.
  size_t bodyStart = invite.find("\r\n\r\n") + 4;
  EXPECT_EQ(std::to_string(invite.size() - bodyStart), headerOf(invite, "Content-Length"));
  EXPECT_NE(invite.find("m=audio 49152 RTP/AVP 0"), std::string::npos) << invite;
}

TEST_F(SipCall, an_invite_answered_by_nothing_ends_with_timer_b_at_32_seconds) {
  ConnectionHandle handle = call();
  waitSent(1);
  advance(31'900);
  EXPECT_EQ(callbacks.count(destroyedEvent(handle)), 0u);
  // Reaches 32 s, which is 64 times SIP's T1 of 500 ms, the length of timer B. The clock is moved
  // directly and the test then waits for the callback, since the timer's message comes from
  // another thread. The check at 31.9 s shows the call did not end early.
  platform_clock_advance_ms(100);
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(handle)));
  EXPECT_EQ(callbacks.count(closedEvent(handle, 15)), 1u);
  // Every retransmission carried the same bytes.
  std::vector<std::string> invites = sentOf("INVITE");
  // Asks for at least one retransmission without fixing the number. Comparing whole messages means
  // that branch, tag and CSeq must all be the same, as the far end needs in order to recognise a
  // repeat.
  ASSERT_GE(invites.size(), 2u);
  for (const std::string& invite : invites) EXPECT_EQ(invite, invites.front());
}

TEST_F(SipCall, a_ringing_call_never_answered_ends_with_the_establishment_timer_at_64_seconds) {
  ConnectionHandle handle = call();
  std::string invite = waitSent(1);
  // The 180 takes the INVITE out of timer B's reach, otherwise the call would be gone at 32 s.
  // What remains is the establishment timer, which runs from the start of the call and is not
  // restarted by ringing: 63.9 s plus 0.1 s is its end.
  answer(handle, response(invite, "180 Ringing"));
  EXPECT_EQ(callbacks.count("ringing " + handleText(handle)), 1u);
  advance(63'900);
  EXPECT_EQ(callbacks.count(destroyedEvent(handle)), 0u);
  platform_clock_advance_ms(100);
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(handle)));
  // Comparing the whole list, not single counts, also shows that a timeout reports no "failed"
  // event before the close.
  EXPECT_EQ(callbacks.events(),
            (std::vector<std::string>{"ringing " + handleText(handle), closedEvent(handle, 15),
                                      destroyedEvent(handle)}));
}

TEST_F(SipCall, a_redirect_at_10_seconds_gives_the_retry_a_new_establishment_period) {
  ConnectionHandle handle = call();
  std::string invite = waitSent(1);
  // The pause puts the redirect well inside the first period, so the old and the new deadline are
  // told apart: 64 s for the first INVITE, 10 + 64 = 74 s for the retry.
  advance(10'000);
  answer(handle, response(invite, "302 Moved Temporarily",
                          "Contact: <sip:other@127.0.0.2>\r\n"));
  // The first INVITE may have been sent several times in those 10 s, so the retry is picked by its
  // CSeq and not by its position.
  std::vector<std::string> invites;
  for (const std::string& message : sentOf("INVITE"))
    if (headerOf(message, "CSeq") == "2 INVITE") invites.push_back(message);
  ASSERT_FALSE(invites.empty());
  const std::string& retry = invites.front();
  EXPECT_EQ(startLine(retry), "INVITE sip:other@127.0.0.2 SIP/2.0");
  EXPECT_EQ(headerOf(retry, "Call-ID"), headerOf(invite, "Call-ID"));
  EXPECT_EQ(headerOf(retry, "From"), headerOf(invite, "From"));
  EXPECT_EQ(headerOf(retry, "To"), "<sip:conf@127.0.0.1>");  // no tag of the redirecting end
  // The 302 was acknowledged with the INVITE's branch.
  std::vector<std::string> acks = sentOf("ACK");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(headerOf(acks[0], "Via"), headerOf(invite, "Via"));
  EXPECT_EQ(headerOf(acks[0], "CSeq"), "1 ACK");
  // The new target answers with a tag of its own, far2, as it is a different end from the one that
  // redirected. The 180 also keeps timer B from ending the retry after 32 s.
  answer(handle, response(retry, "180 Ringing", "", "", "far2"));
  advance(63'900);  // 73.9 s
  EXPECT_EQ(callbacks.count(destroyedEvent(handle)), 0u);
  platform_clock_advance_ms(100);
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(handle)));
  EXPECT_EQ(callbacks.count(closedEvent(handle, 15)), 1u);
}

TEST_F(SipCall, a_200_with_sdp_after_ringing_connects_reports_in_order_and_is_acknowledged) {
  ConnectionHandle handle = call();
  std::string invite = waitSent(1);
  answer(handle, response(invite, "180 Ringing"));
  // The 200 comes at 60 s, four seconds before the establishment timer would end the call. The 10
  // s added after the connect pass the 64 s mark, which shows that the timer was dropped.
  advance(60'000);
  answer(handle, response(invite, "200 OK",
                          "Contact: <sip:conf@127.0.0.1>\r\nAllow: INVITE,ACK,BYE,UPDATE\r\n",
                          kAnswerSdp));
  const std::string h = handleText(handle);
  // The order is part of the expectation: the Allow header is reported first, then the connect,
  // then the DTMF payload, then the media addresses. The call handles the SDP as an answer, hence
  // offer=0.
  EXPECT_EQ(callbacks.events(),
            (std::vector<std::string>{
                "ringing " + h, "allow " + h + " 0", "connected " + h, "dtmf " + h + " 1 101",
                "capabilities " + h + " audio=1 offer=0 rtp=7f000009:6000 rtcp=7f000009:6001"}));
  std::vector<std::string> acks = sentOf("ACK");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(startLine(acks[0]), "ACK sip:conf@127.0.0.1 SIP/2.0");
  EXPECT_EQ(headerOf(acks[0], "CSeq"), "1 ACK");
  EXPECT_EQ(headerOf(acks[0], "To"), "<sip:conf@127.0.0.1>;tag=far1");
  // A 2xx ACK is a transaction of its own: not the INVITE's branch.
  EXPECT_NE(headerOf(acks[0], "Via"), headerOf(invite, "Via"));
  // The 64 s timer no longer applies to a connected call.
  advance(10'000);
  EXPECT_EQ(callbacks.count(destroyedEvent(handle)), 0u);
  // The tunnel is reliable: the INVITE's transaction ends with its answer
  // (timer D of 0 s), so a 200 sent again finds none and connects nothing again.
  ASSERT_TRUE(log().waitFor("Timer D"));
  answer(handle, response(invite, "200 OK", "Contact: <sip:conf@127.0.0.1>\r\n", kAnswerSdp));
  EXPECT_TRUE(log().contains("Failed to find transaction for INVITE response"));
  EXPECT_EQ(callbacks.count("connected " + h), 1u);
  closeAndWait(handle, 2);
}

TEST_F(SipCall, a_connected_call_keeps_its_remote_tag_when_a_forked_200_follows) {
  ConnectionHandle handle = call();
  std::string invite = waitSent(1);
  // The Allow header is needed here, as it is what brings slot 12 and with it the hook below;
  // calls answered without one record no "allow" event.
  const std::string first = response(invite, "200 OK", "Allow: INVITE,ACK,BYE\r\n", kAnswerSdp);
  const std::string fork = response(invite, "200 OK", "", kAnswerSdp, "fork");
  // Slot 12 comes before the first 200 reaches its transaction: the fork is
  // queued from there, so it meets the INVITE transaction still completed.
  on_allow_fast_update = [&] {
    EXPECT_TRUE(tunneledControlMessage(handle, fork.data(), static_cast<uint32_t>(fork.size()),
                                       kLoopback, 80, kLoopback, 5000));
  };
  answer(handle, first);
  // answer() has its own barrier, but the fork is queued while the first 200 is being handled and
  // so may land behind that barrier. The second one makes sure the fork has been handled before
  // its ACK is counted.
  barrier();
  std::vector<std::string> acks = sentOf("ACK");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(headerOf(acks[0], "To"), "<sip:conf@127.0.0.1>;tag=far1");
  // The fork is acknowledged too, yet with the tag of the dialog already connected. If the second
  // 200 had replaced the remote tag, this would read tag=fork and later requests would leave the
  // connected dialog.
  EXPECT_EQ(headerOf(acks[1], "To"), "<sip:conf@127.0.0.1>;tag=far1");
  EXPECT_EQ(callbacks.count("connected " + handleText(handle)), 1u);
  EXPECT_TRUE(log().contains("Remote tag of a connected call kept"));
  closeAndWait(handle, 2);
}

TEST_F(SipCall, a_response_with_another_call_id_is_dropped) {
  ConnectionHandle handle = call();
  std::string invite = waitSent(1);
  answer(handle, response(invite, "200 OK", "", kAnswerSdp));
  ASSERT_EQ(callbacks.count("connected " + handleText(handle)), 1u);
  // Another Call-ID: dropped before anything of it is used.
  std::string stray = response(invite, "200 OK", "", kAnswerSdp, "intruder");
  size_t at = stray.find(headerOf(invite, "Call-ID"));
  stray.replace(at, 2, "FF");
  answer(handle, stray);
  EXPECT_TRUE(log().contains("Invalid response PDU received"));
  EXPECT_EQ(sentOf("ACK").size(), 1u);
  EXPECT_EQ(callbacks.count("connected " + handleText(handle)), 1u);
  closeAndWait(handle, 2);
}

// One row per final answer. `name` becomes part of the test's name, so it may hold letters, digits
// and underscores. `status` is the code with its phrase, `extra` needs complete header lines, and
// `reason` is the number expected in the close event.
struct FailureCase {
  const char* name;
  const char* status;
  const char* extra;
  const char* body;
  uint32_t reason;
  bool failed;  // slot 2 comes before the close
};

class SipCallFailures : public SipCall, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SipCallFailures, each_final_answer_is_acknowledged_and_ends_the_call) {
  const FailureCase& c = GetParam();
  ConnectionHandle handle = call();
  std::string invite = waitSent(1);
  answer(handle, response(invite, c.status, c.extra, c.body));
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(handle)));
  // For "busy" the expected list is failed, closed with reason 1, destroyed. For "ok_without_sdp"
  // it is closed with reason 4, destroyed. Since the whole list is compared, a stray "connected"
  // or "ringing" would fail the case as well.
  std::vector<std::string> expected;
  if (c.failed) expected.push_back("failed " + handleText(handle));
  expected.push_back(closedEvent(handle, c.reason));
  expected.push_back(destroyedEvent(handle));
  EXPECT_EQ(callbacks.events(), expected);
  std::vector<std::string> acks = sentOf("ACK");
  // Holds for the 200 cases too: an answer the call cannot use is still acknowledged before the
  // call ends, otherwise the far end would keep repeating it.
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(headerOf(acks[0], "CSeq"), "1 ACK");
  EXPECT_EQ(headerOf(acks[0], "Call-ID"), headerOf(invite, "Call-ID"));
}

// Offers a single dynamic payload whose codec name the stack does not know, so the SDP is well
// formed but shares no codec with the PCMU offer.
constexpr char kUnknownCodecSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 6000 RTP/AVP 96\r\na=rtpmap:96 X-NONE/8000\r\n";

// The rows split by kind of answer: 486, 603 and 401 report "failed" first, the three 200s do not.
// The 401 asks for Bearer, a scheme the call has no answer to, so it ends with reason 3 where a
// refusal ends with 1.
INSTANTIATE_TEST_SUITE_P(
    Answers, SipCallFailures,
    ::testing::Values(FailureCase{"busy", "486 Busy Here", "", "", 1, true},
                      FailureCase{"declined", "603 Decline", "", "", 1, true},
                      FailureCase{"ok_without_sdp", "200 OK", "", "", 4, false},
                      FailureCase{"ok_with_unknown_codec", "200 OK", "", kUnknownCodecSdp, 4, false},
                      FailureCase{"ok_with_another_body_type", "200 OK",
                                  "Content-Type: text/plain\r\n", "", 4, false},
                      FailureCase{"unanswerable_challenge", "401 Unauthorized",
                                  "WWW-Authenticate: Bearer realm=\"r\"\r\n", "", 3,
                                  true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(SipCall, a_486_is_acknowledged_on_the_invites_branch_and_request_uri) {
  ConnectionHandle handle = call();
  std::string invite = waitSent(1);
  answer(handle, response(invite, "486 Busy Here"));
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(handle)));
  std::vector<std::string> acks = sentOf("ACK");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(startLine(acks[0]), "ACK sip:conf@127.0.0.1 SIP/2.0");
  // An ACK to a failure belongs to the INVITE's own transaction, so its Via, branch included, is
  // the INVITE's. The ACK to a 200 differs in this. The To, however, is taken with the tag from
  // the response.
  EXPECT_EQ(headerOf(acks[0], "Via"), headerOf(invite, "Via"));
  EXPECT_EQ(headerOf(acks[0], "To"), "<sip:conf@127.0.0.1>;tag=far1");
}

TEST_F(SipCall, six_redirects_in_a_row_end_the_call_after_the_sixth) {
  ConnectionHandle handle = call();
  waitSent(1);
  // Round i expects an INVITE with CSeq i and redirects it. Rounds 1 to 5 must therefore each lead
  // to a new INVITE, or the next round's ASSERT fails, and the redirect of round 6 is the one that
  // ends the call.
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> invites = sentOf("INVITE");
    std::string latest;
    for (const std::string& message : invites)
      if (headerOf(message, "CSeq") == std::to_string(i) + " INVITE") latest = message;
    ASSERT_FALSE(latest.empty());
    EXPECT_EQ(callbacks.count(destroyedEvent(handle)), 0u);
    // The targets alternate: hop1, hop0, hop1 and so on. Going back to an address already tried is
    // thus not what stops the call; the number of redirects is.
    answer(handle, response(latest, "302 Moved Temporarily",
                            "Contact: <sip:hop" + std::to_string(i % 2) + "@127.0.0.2>\r\n"));
  }
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(handle)));
  EXPECT_EQ(callbacks.count("failed " + handleText(handle)), 1u);
  EXPECT_EQ(callbacks.count(closedEvent(handle, 1)), 1u);
  EXPECT_EQ(sentOf("ACK").size(), 6u);
}

TEST_F(SipCall, a_digest_challenge_is_answered_once_with_the_next_cseq) {
  ConnectionHandle handle = call("alice", "secret");
  std::string invite = waitSent(1);
  answer(handle, response(invite, "401 Unauthorized",
                          "WWW-Authenticate: Digest realm=\"tallow\", nonce=\"abc123\"\r\n"));
  std::string retry;
  for (const std::string& message : sentOf("INVITE"))
    if (headerOf(message, "CSeq") == "2 INVITE") retry = message;
  // The retry is found by CSeq 2. Its Digest must name the user given to connect, the challenge's
  // nonce, and the request URI, which the far end needs to recompute the response.
  ASSERT_FALSE(retry.empty());
  std::string authorization = headerOf(retry, "Authorization");
  EXPECT_EQ(authorization.rfind("Digest ", 0), 0u) << authorization;
  EXPECT_NE(authorization.find("username=\"alice\""), std::string::npos);
  EXPECT_NE(authorization.find("nonce=\"abc123\""), std::string::npos);
  EXPECT_NE(authorization.find("uri=\"sip:conf@127.0.0.1\""), std::string::npos);
  // The same challenge again: the password was wrong; no third INVITE.
  answer(handle, response(retry, "401 Unauthorized",
                          "WWW-Authenticate: Digest realm=\"tallow\", nonce=\"abc124\"\r\n"));
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(handle)));
  EXPECT_EQ(callbacks.count(closedEvent(handle, 3)), 1u);
  EXPECT_EQ(callbacks.count("failed " + handleText(handle)), 1u);
  for (const std::string& message : sentOf("INVITE"))
    EXPECT_NE(headerOf(message, "CSeq"), "3 INVITE");
}

TEST_F(SipCall, a_422_raises_the_session_interval_to_the_far_ends_minimum) {
  ConnectionHandle handle = call();
  std::string invite = waitSent(1);
  answer(handle, response(invite, "422 Session Interval Too Small", "Min-SE: 1800\r\n"));
  std::string retry;
  for (const std::string& message : sentOf("INVITE"))
    if (headerOf(message, "CSeq") == "2 INVITE") retry = message;
  ASSERT_FALSE(retry.empty());
  // The first INVITE proposes 500 s, below the 1800 s the far end demands. The retry raises
  // Session-Expires to that minimum and repeats it in Min-SE.
  EXPECT_EQ(headerOf(retry, "Session-Expires"), "1800");
  EXPECT_EQ(headerOf(retry, "Min-SE"), "1800");
  closeAndWait(handle, 2);
}

TEST_F(SipCall, a_stale_response_to_another_cseq_changes_nothing) {
  ConnectionHandle handle = call();
  std::string invite = waitSent(1);
  // The Record-Route and the tag are markers: had the stack taken anything from this response, the
  // later ACK would carry a Route header or the tag "intruder". The checks after the real 200 look
  // for both.
  std::string stray = response(invite, "180 Ringing", "Record-Route: <sip:evil@10.9.9.9;lr>\r\n",
                               "", "intruder");
  // Replaces 14 characters, the length of "CSeq: 1 INVITE". The branch stays the right one, so the
  // mismatch in CSeq alone has to keep the response away from the transaction.
  stray.replace(stray.find("CSeq: 1 INVITE"), 14, "CSeq: 7 INVITE");
  answer(handle, stray);
  EXPECT_TRUE(log().contains("Failed to find transaction for INVITE response"));
  EXPECT_EQ(callbacks.count("ringing " + handleText(handle)), 0u);
  answer(handle, response(invite, "200 OK", "", kAnswerSdp));
  std::vector<std::string> acks = sentOf("ACK");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(headerOf(acks[0], "To"), "<sip:conf@127.0.0.1>;tag=far1");
  EXPECT_EQ(headerOf(acks[0], "Route"), "");
  closeAndWait(handle, 2);
}

// --- Ending the call ---

TEST_F(SipCall, a_tunnelled_call_closed_twice_reports_once_and_sends_nothing) {
  ConnectionHandle handle = call();
  std::string invite = waitSent(1);
  answer(handle, response(invite, "200 OK", "", kAnswerSdp));
  // Counted after answer() and its barrier, so the ACK is already in it. The clock does not move
  // afterwards, so no retransmission can add to the number, and an equal count at the end means
  // that closing sent no BYE.
  const size_t before = sentMessages().size();
  ASSERT_TRUE(sipStack().closeConnection(handle, 2));
  (void)sipStack().closeConnection(handle, 2);
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(handle)));
  barrier();
  EXPECT_EQ(callbacks.count(closedEvent(handle, 2)), 1u);
  EXPECT_EQ(sentMessages().size(), before);
}

TEST_F(SipUdpCall, a_connected_call_closed_sends_one_bye_with_the_next_cseq_and_ends_after_it) {
  ConnectionHandle handle = udpCall();
  std::string invite = received();
  ASSERT_FALSE(invite.empty());
  fromFarEnd(response(invite, "200 OK", contact(), kAnswerSdp));
  ASSERT_EQ(callbacks.count("connected " + handleText(handle)), 1u);
  // Reads the ACK off the socket; without this the received() further down would return it in
  // place of the BYE.
  ASSERT_EQ(startLine(received()).rfind("ACK ", 0), 0u);
  ASSERT_TRUE(sipStack().closeConnection(handle, 2));
  (void)sipStack().closeConnection(handle, 2);  // a second close changes nothing
  barrier();
  // The application hears of the end before the BYE leaves, once.
  EXPECT_EQ(callbacks.count(closedEvent(handle, 2)), 1u);
  EXPECT_EQ(callbacks.count(destroyedEvent(handle)), 1u);
  std::string bye = received();
  EXPECT_EQ(startLine(bye), "BYE sip:bob@127.0.0.1:" + std::to_string(farPort) + " SIP/2.0");
  EXPECT_EQ(headerOf(bye, "CSeq"), "2 BYE");
  EXPECT_EQ(headerOf(bye, "Call-ID"), headerOf(invite, "Call-ID"));
  EXPECT_EQ(headerOf(bye, "From"), headerOf(invite, "From"));
  EXPECT_EQ(headerOf(bye, "To"), headerOf(invite, "To") + ";tag=far1");
  EXPECT_EQ(headerOf(bye, "Content-Length"), "0");
  EXPECT_EQ(headerOf(bye, "Content-Type"), "");
  EXPECT_NE(headerOf(bye, "Via"), headerOf(invite, "Via"));
  EXPECT_TRUE(nothingReceived());
  // The slot stays taken while the BYE's transaction runs: its 200, then
  // timer K (5 s over UDP; the INVITE's own ends with D at 32 s), free it
  // without a further callback.
  EXPECT_FALSE(slotFreed(handle));
  fromFarEnd(response(bye, "200 OK", "", "", ""));
  EXPECT_FALSE(slotFreed(handle));
  // One step of 32 s covers both timers named above. The wait on the log follows because the
  // timers post from their own thread, and the two counts after it show that freeing the slot
  // reports nothing more.
  advance(32'000);
  EXPECT_TRUE(waitFreed(handle));
  EXPECT_EQ(callbacks.count(closedEvent(handle, 2)), 1u);
  EXPECT_EQ(callbacks.count(destroyedEvent(handle)), 1u);
}

TEST_F(SipUdpCall, a_call_closed_while_ringing_cancels_its_invite_and_a_crossing_200_gets_ack_and_bye) {
  ConnectionHandle handle = udpCall();
  std::string invite = received();
  // The provisional response is needed before the close, since a CANCEL may not go out until the
  // INVITE has had one.
  fromFarEnd(response(invite, "180 Ringing"));
  ASSERT_TRUE(sipStack().closeConnection(handle, 2));
  barrier();
  std::string cancel = received();
  EXPECT_EQ(startLine(cancel), "CANCEL sip:bob@127.0.0.1:" + std::to_string(farPort) + " SIP/2.0");
  EXPECT_EQ(headerOf(cancel, "Via"), headerOf(invite, "Via"));  // the INVITE's branch
  EXPECT_EQ(headerOf(cancel, "CSeq"), "1 CANCEL");
  EXPECT_EQ(headerOf(cancel, "To"), headerOf(invite, "To"));  // no tag of the far end
  EXPECT_EQ(headerOf(cancel, "Content-Length"), "0");
  // The far end had answered already: the 200 is acknowledged, then ended.
  fromFarEnd(response(cancel, "200 OK", "", "", ""));
  // The 200 to the CANCEL settled just the CANCEL's transaction; the INVITE is still open and can
  // be accepted. The resulting call must be acknowledged and then ended, or the far end would
  // believe it is up. The CANCEL reused CSeq 1, so the BYE takes 2.
  fromFarEnd(response(invite, "200 OK", contact(), kAnswerSdp));
  std::string ack = received();
  EXPECT_EQ(startLine(ack).rfind("ACK ", 0), 0u) << ack;
  std::string bye = received();
  EXPECT_EQ(startLine(bye).rfind("BYE ", 0), 0u) << bye;
  EXPECT_EQ(headerOf(bye, "CSeq"), "2 BYE");
  EXPECT_EQ(headerOf(bye, "To"), headerOf(invite, "To") + ";tag=far1");
  // The application was told of the end at the close, so the crossing 200 must not show up as
  // "connected".
  EXPECT_EQ(callbacks.events(),
            (std::vector<std::string>{"ringing " + handleText(handle), closedEvent(handle, 2),
                                      destroyedEvent(handle)}));
  fromFarEnd(response(bye, "200 OK", "", "", ""));
  advance(32'000);
  EXPECT_TRUE(waitFreed(handle));
}

TEST_F(SipUdpCall, a_call_closed_before_any_provisional_response_cancels_when_the_180_comes) {
  ConnectionHandle handle = udpCall();
  std::string invite = received();
  ASSERT_TRUE(sipStack().closeConnection(handle, 2));
  EXPECT_TRUE(nothingReceived());  // no CANCEL before a 1xx (RFC 3261 9.1)
  fromFarEnd(response(invite, "180 Ringing"));
  std::string cancel = received();
  EXPECT_EQ(startLine(cancel).rfind("CANCEL ", 0), 0u) << cancel;
  EXPECT_EQ(headerOf(cancel, "Via"), headerOf(invite, "Via"));
  fromFarEnd(response(cancel, "200 OK", "", "", ""));
  // The 487 answers the INVITE, as the 200 before it answered the CANCEL. Two transactions are
  // running, and the slot is free when both have ended.
  fromFarEnd(response(invite, "487 Request Terminated"));
  std::string ack = received();
  EXPECT_EQ(startLine(ack).rfind("ACK ", 0), 0u) << ack;
  EXPECT_EQ(headerOf(ack, "CSeq"), "1 ACK");
  // The application heard only of the close.
  EXPECT_EQ(callbacks.events(),
            (std::vector<std::string>{closedEvent(handle, 2), destroyedEvent(handle)}));
  advance(32'000);  // timers D and K
  EXPECT_TRUE(waitFreed(handle));
}

TEST_F(SipUdpCall, a_call_closed_before_any_provisional_response_whose_invite_fails_sends_no_cancel) {
  ConnectionHandle handle = udpCall();
  std::string invite = received();
  // Reason 15 is passed in by the test and comes back in the close event, so the 486 that arrives
  // later does not change what the application was told.
  ASSERT_TRUE(sipStack().closeConnection(handle, 15));
  fromFarEnd(response(invite, "486 Busy Here"));
  std::string ack = received();
  EXPECT_EQ(startLine(ack).rfind("ACK ", 0), 0u) << ack;
  advance(32'000);
  EXPECT_TRUE(waitFreed(handle));
  // Checked after the slot is gone: the CANCEL that was waiting for a provisional response is
  // dropped with the failed INVITE and does not slip out later.
  EXPECT_TRUE(nothingReceived());
  EXPECT_EQ(callbacks.events(),
            (std::vector<std::string>{closedEvent(handle, 15), destroyedEvent(handle)}));
}

// A request of the far end inside the dialog `invite` opened (answered with
// To tag "far1"): its From is the INVITE's To and its To the INVITE's From.
std::string inDialog(const std::string& method, const std::string& invite, int cseq,
                     const std::string& branch, const std::string& fromTag = "far1",
                     const std::string& callId = "") {
  std::string text = method + " sip:alice@127.0.0.1 SIP/2.0\r\n";
  text += "Via: SIP/2.0/UDP 127.0.0.1:" + headerOf(invite, "X-Far-Port") + ";branch=" + branch +
          "\r\n";
  text += "From: " + headerOf(invite, "To") + ";tag=" + fromTag + "\r\n";
  text += "To: " + headerOf(invite, "From") + "\r\n";
  text += "Call-ID: " + (callId.empty() ? headerOf(invite, "Call-ID") : callId) + "\r\n";
  text += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
  text += "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  return text;
}

TEST_F(SipUdpCall, the_far_ends_bye_is_answered_200_and_ends_the_call_with_reason_1_and_no_bye_back) {
  ConnectionHandle handle = udpCall();
  std::string invite = received();
  fromFarEnd(response(invite, "200 OK", contact(), kAnswerSdp));
  received();  // the ACK
  // The far end's Via names its socket: the answers come back there.
  invite.insert(invite.find("\r\n") + 2, "X-Far-Port: " + std::to_string(farPort) + "\r\n");
  // A BYE of another dialog (From tag) or another Call-ID ends nothing.
  fromFarEnd(inDialog("BYE", invite, 1, "z9hG4bKstray1", "stranger"));
  EXPECT_EQ(startLine(received()), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
  fromFarEnd(inDialog("BYE", invite, 1, "z9hG4bKstray2", "far1", "other@127.0.0.1"));
  EXPECT_EQ(startLine(received()).rfind("SIP/2.0 400 ", 0), 0u);
  EXPECT_EQ(callbacks.count(closedEvent(handle, 1)), 0u);

  fromFarEnd(inDialog("BYE", invite, 1, "z9hG4bKbye1"));
  std::string ok = received();
  EXPECT_EQ(startLine(ok), "SIP/2.0 200 OK");
  EXPECT_EQ(headerOf(ok, "CSeq"), "1 BYE");
  EXPECT_EQ(headerOf(ok, "Via"), "SIP/2.0/UDP 127.0.0.1:" + std::to_string(farPort) +
                                     ";branch=z9hG4bKbye1");
  EXPECT_EQ(headerOf(ok, "To"), headerOf(invite, "From"));  // our tag, once
  EXPECT_EQ(headerOf(ok, "Content-Length"), "0");
  EXPECT_EQ(callbacks.events(),
            (std::vector<std::string>{"connected " + handleText(handle),
                                      "dtmf " + handleText(handle) + " 1 101",
                                      "capabilities " + handleText(handle) +
                                          " audio=1 offer=0 rtp=7f000009:6000 rtcp=7f000009:6001",
                                      closedEvent(handle, 1), destroyedEvent(handle)}));
  // A retransmitted BYE gets the same answer and changes nothing.
  fromFarEnd(inDialog("BYE", invite, 1, "z9hG4bKbye1"));
  EXPECT_EQ(startLine(received()), "SIP/2.0 200 OK");
  EXPECT_TRUE(nothingReceived());  // no BYE of ours
  advance(32'000);  // timer J
  EXPECT_TRUE(waitFreed(handle));
  EXPECT_EQ(callbacks.count(closedEvent(handle, 1)), 1u);
}

TEST_F(SipUdpCall, an_outgoing_call_whose_200_makes_this_side_refresher_sends_an_update_at_half_the_interval) {
  ConnectionHandle handle = udpCall();
  std::string invite = received();
  // refresher=uac names the side that sent the INVITE, which is the stack here. With an interval
  // of 90 s the refresh is due at half of it, 45 s: nothing may leave at 44.9 s, and the UPDATE
  // leaves 100 ms later.
  fromFarEnd(response(invite, "200 OK",
                      contact() + "Supported: timer\r\nSession-Expires: 90;refresher=uac\r\n",
                      kAnswerSdp));
  EXPECT_EQ(startLine(received()).rfind("ACK ", 0), 0u);
  advance(44'900);
  EXPECT_TRUE(nothingReceived());
  advance(100);
  std::string update = received();
  EXPECT_EQ(startLine(update).rfind("UPDATE sip:bob@127.0.0.1:", 0), 0u) << update;
  EXPECT_EQ(headerOf(update, "CSeq"), "2 UPDATE");
  EXPECT_EQ(headerOf(update, "Session-Expires"), "90;refresher=uac");
  fromFarEnd(response(update, "200 OK", "", "", ""));
  EXPECT_EQ(callbacks.count(closedEvent(handle, 1)), 0u);
  (void)sipStack().closeConnection(handle, 2);
  barrier();
  EXPECT_EQ(startLine(received()).rfind("BYE ", 0), 0u);
  // Two steps, so that a timer started while the first is being handled can still run out in the
  // second.
  for (int step = 0; step < 2; ++step) advance(40'000);
  EXPECT_TRUE(waitFreed(handle));
}

TEST_F(SipCall, the_far_ends_bye_through_the_tunnel_is_answered_there_and_ends_the_call) {
  ConnectionHandle handle = call();
  std::string invite = waitSent(1);
  answer(handle, response(invite, "200 OK", "", kAnswerSdp));
  const size_t before = sentMessages().size();
  // Port 5000 is the one answer() gives for the far end. The Via says UDP although the request
  // came through the tunnel; the expected 200 echoes it unchanged and still goes out through slot
  // 20.
  invite.insert(invite.find("\r\n") + 2, "X-Far-Port: 5000\r\n");
  answer(handle, inDialog("BYE", invite, 1, "z9hG4bKbye1"));
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(handle)));
  std::string ok = waitSent(before + 1);
  EXPECT_EQ(startLine(ok), "SIP/2.0 200 OK");
  EXPECT_EQ(headerOf(ok, "Via"), "SIP/2.0/UDP 127.0.0.1:5000;branch=z9hG4bKbye1");
  EXPECT_EQ(callbacks.count(closedEvent(handle, 1)), 1u);
  barrier();
  EXPECT_EQ(sentMessages().size(), before + 1);  // nothing more, no BYE of ours
}


// --- The incoming call, the far end a loopback UDP socket ---

class SipUdpIncoming : public SipUdpCall {
 protected:
  // A call still up is closed and given the time its transactions need, so
  // that every message copy it holds is back before the stack stops.
  void TearDown() override {
    const ConnectionHandle handle = incoming_handle.load();
    // Without an offered call there is nothing to close, as in the refused-INVITE test. A test may
    // also have ended its call already; the close then has no effect that matters, and waitFreed
    // finds the line already in the log.
    if (handle != sip_no_connection && sipStack().isRunning()) {
      (void)sipStack().closeConnection(handle, 2);
      barrier();
      for (int step = 0; step < 4; ++step) advance(40'000);
      EXPECT_TRUE(waitFreed(handle));
    }
    SipUdpCall::TearDown();
  }

  // A request of the far end to the stack; `extra` headers come before the
  // body's Content-Type (application/sdp unless `extra` names one).
  std::string request(const std::string& method, int cseq, const std::string& branch,
                      const std::string& extra = "", const std::string& body = "",
                      const std::string& toTag = "", const std::string& callId = "in1@127.0.0.1",
                      const std::string& fromTag = "far1") {
    const std::string far = "127.0.0.1:" + std::to_string(farPort);
    std::string text = method + " sip:alice@127.0.0.1:" + std::to_string(stackPort) + " SIP/2.0\r\n";
    text += "Via: SIP/2.0/UDP " + far + ";branch=" + branch + "\r\n";
    text += "From: \"Bob\" <sip:bob@" + far + ">;tag=" + fromTag + "\r\n";
    text += "To: <sip:alice@127.0.0.1:" + std::to_string(stackPort) + ">" +
            (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n";
    text += "Call-ID: " + callId + "\r\n";
    text += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    text += "Contact: <sip:bob@" + far + ">\r\n";
    text += "Max-Forwards: 70\r\n" + extra;
    if (!body.empty() && extra.find("Content-Type:") == std::string::npos)
      text += "Content-Type: application/sdp\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
  }
  // The call's tag as the stack's responses give it.
  static std::string toTagOf(const std::string& response) {
    const std::string to = headerOf(response, "To");
    // Takes everything after ";tag=", five characters, up to the end of the header, so it relies
    // on the tag being the last parameter. A 100 Trying has no tag and gives "".
    size_t at = to.find(";tag=");
    return at == std::string::npos ? "" : to.substr(at + 5);
  }
  // Plays the application accepting the offer with PCMU on port 49152. It returns whether the
  // stack took the request, which does not by itself mean that a 200 went out. With `sendUpdate`
  // set, the stack also sends an UPDATE of its own later.
  bool answerCall(ConnectionHandle handle, uint8_t sendUpdate = 0) {
    capability_set_ptr answer = sdp_test_set({sdp_test_audio(audio_codec_g711_mu)}, {}, {});
    // As the application does: its identity first (the Contact then names
    // the port the far end must use).
    EXPECT_TRUE(sipStack().setLocalIdentity(handle, "Alice", "sip:alice@127.0.0.1",
                                            "Tallowbridge test", "alice", "", 1, 0));
    const bool posted = sipStack().setLocalCapabilities(handle, answer, answer, 0, nullptr, nullptr,
                                                        384000, 384000, 49152, 0, 0, 0,
                                                        0xFFFFFFFF, sendUpdate);
    barrier();
    return posted;
  }
  // An offered, answered and acknowledged call; `tag` gets the stack's tag.
  ConnectionHandle connectedCall(std::string* tag, const std::string& extra = "") {
    fromFarEnd(request("INVITE", 1, "z9hG4bKinv1", extra, kAnswerSdp));
    EXPECT_EQ(startLine(received()), "SIP/2.0 100 Trying");
    ConnectionHandle handle = incoming_handle.load();
    EXPECT_TRUE(answerCall(handle));
    std::string ok = received();
    EXPECT_EQ(startLine(ok), "SIP/2.0 200 OK");
    *tag = toTagOf(ok);
    fromFarEnd(request("ACK", 1, "z9hG4bKack1", "", "", *tag));
    EXPECT_EQ(callbacks.count("incoming_connected " + handleText(handle)), 1u);
    return handle;
  }
};

TEST_F(SipUdpIncoming, an_offer_is_held_with_100_trying_until_answered_then_200_and_the_ack_connects) {
  fromFarEnd(request("INVITE", 1, "z9hG4bKinv1", "Timestamp: 54\r\n", kAnswerSdp));
  std::string trying = received();
  EXPECT_EQ(startLine(trying), "SIP/2.0 100 Trying");
  EXPECT_EQ(toTagOf(trying), "");  // no dialog yet
  EXPECT_EQ(headerOf(trying, "Timestamp"), "54");
  ConnectionHandle handle = incoming_handle.load();
  ASSERT_NE(handle, sip_no_connection);
  // A retransmission is held too.
  fromFarEnd(request("INVITE", 1, "z9hG4bKinv1", "Timestamp: 54\r\n", kAnswerSdp));
  EXPECT_EQ(startLine(received()), "SIP/2.0 100 Trying");
  EXPECT_TRUE(nothingReceived());

  ASSERT_TRUE(answerCall(handle));
  std::string ok = received();
  EXPECT_EQ(startLine(ok), "SIP/2.0 200 OK");
  EXPECT_EQ(headerOf(ok, "CSeq"), "1 INVITE");
  EXPECT_EQ(headerOf(ok, "Allow"), "INVITE,ACK,CANCEL,OPTIONS,UPDATE,INFO,NOTIFY,BYE,REFER");
  EXPECT_EQ(headerOf(ok, "Content-Type"), "application/sdp");
  EXPECT_EQ(headerOf(ok, "Contact").rfind("<sip:alice@127.0.0.1:", 0), 0u) << ok;
  EXPECT_EQ(toTagOf(ok).size(), 16u);
  EXPECT_NE(ok.find("m=audio 49152 RTP/AVP 0"), std::string::npos) << ok;
  // Sending the 200 is not enough for the connect event; the far end's ACK is what brings it.
  EXPECT_EQ(callbacks.count("incoming_connected " + handleText(handle)), 0u);
  fromFarEnd(request("ACK", 1, "z9hG4bKack1", "", "", toTagOf(ok)));
  // The INVITE was delivered twice, yet "incoming" appears once: the retransmission was answered
  // from its transaction and not offered again. Here the SDP is the far end's offer, hence
  // offer=1.
  EXPECT_EQ(callbacks.events(),
            (std::vector<std::string>{"incoming " + handleText(handle) + " alice audio=1",
                                      "dtmf " + handleText(handle) + " 1 101",
                                      "capabilities " + handleText(handle) +
                                          " audio=1 offer=1 rtp=7f000009:6000 rtcp=7f000009:6001",
                                      "incoming_connected " + handleText(handle)}));
  // The far end's BYE ends it; no BYE of ours.
  fromFarEnd(request("BYE", 2, "z9hG4bKbye1", "", "", toTagOf(ok)));
  EXPECT_EQ(startLine(received()), "SIP/2.0 200 OK");
  EXPECT_EQ(callbacks.count(closedEvent(handle, 1)), 1u);
  EXPECT_TRUE(nothingReceived());
}

TEST_F(SipUdpIncoming, an_invite_never_answered_gets_only_100_trying_then_403_at_64_seconds_and_no_bye) {
  fromFarEnd(request("INVITE", 1, "z9hG4bKinv1", "", kAnswerSdp));
  EXPECT_EQ(startLine(received()), "SIP/2.0 100 Trying");
  ConnectionHandle handle = incoming_handle.load();
  advance(63'900);
  // A retransmission shortly before the deadline still gets a 100 and does not push the deadline
  // back: the 403 follows at 64 s, 100 ms later.
  fromFarEnd(request("INVITE", 1, "z9hG4bKinv1", "", kAnswerSdp));
  EXPECT_EQ(startLine(received()), "SIP/2.0 100 Trying");
  EXPECT_TRUE(nothingReceived());
  EXPECT_EQ(callbacks.count(closedEvent(handle, 15)), 0u);
  platform_clock_advance_ms(100);
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(handle)));
  std::string refused = received();
  EXPECT_EQ(startLine(refused), "SIP/2.0 403 Forbidden");
  EXPECT_EQ(callbacks.count(closedEvent(handle, 15)), 1u);
  // The ACK to a 403 carries the INVITE's branch and ends that transaction. The call was not
  // accepted, so there is no dialog for a BYE to end.
  fromFarEnd(request("ACK", 1, "z9hG4bKinv1", "", "", toTagOf(refused)));
  advance(5'000);  // timer I
  EXPECT_TRUE(waitFreed(handle));
  EXPECT_TRUE(nothingReceived());  // no BYE
}

// Requests the parser refuses are answered with their reason and no call is
// offered to the application.
TEST_F(SipUdpIncoming, refused_invites_get_their_reason_and_offer_no_call) {
  struct Case {
    const char* extra;
    const char* body;
    const char* status;
    const char* header;
    const char* value;
  };
  // The first row has a body type the stack does not accept for an INVITE, and the answer lists
  // the accepted ones. The second asks for a 60 s session where the stack demands at least 90, so
  // the 422 names 90 in Min-SE.
  const Case cases[] = {
      {"Content-Type: text/plain\r\n", "hello", "SIP/2.0 415 Unsupported Media Type", "Accept",
       "application/sdp,application/media_control+xml,application/dtmf-relay,application/dtmf,"
       "message/sipfrag;version=2.0"},
      {"Supported: timer\r\nSession-Expires: 60\r\n", kAnswerSdp,
       "SIP/2.0 422 Session Interval Too Small", "Min-SE", "90"},
  };
  int number = 0;
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.status);
    // A Call-ID and branch for each row keep the second INVITE from being taken as a repeat or as
    // part of the first. Its ACK reuses the branch, as for any refused INVITE.
    const std::string callId = "refused" + std::to_string(++number) + "@127.0.0.1";
    fromFarEnd(request("INVITE", 1, "z9hG4bKref" + std::to_string(number), entry.extra, entry.body,
                       "", callId));
    std::string refused = received();
    EXPECT_EQ(startLine(refused), entry.status);
    EXPECT_EQ(headerOf(refused, entry.header), entry.value);
    fromFarEnd(request("ACK", 1, "z9hG4bKref" + std::to_string(number), "", "", toTagOf(refused),
                       callId));
  }
  EXPECT_EQ(incoming_handle.load(), sip_no_connection);
  EXPECT_TRUE(callbacks.events().empty());
  EXPECT_TRUE(nothingReceived());
}

TEST_F(SipUdpIncoming, a_cancel_before_the_answer_gets_200_then_487_and_closes_with_reason_1) {
  fromFarEnd(request("INVITE", 1, "z9hG4bKinv1", "", kAnswerSdp));
  EXPECT_EQ(startLine(received()), "SIP/2.0 100 Trying");
  ConnectionHandle handle = incoming_handle.load();
  // A CANCEL finds its INVITE by the same branch and the same CSeq number. Two answers follow in a
  // fixed order, told apart by the method in their CSeq: the 200 for the CANCEL, then the 487 for
  // the INVITE.
  fromFarEnd(request("CANCEL", 1, "z9hG4bKinv1"));
  std::string first = received();
  std::string second = received();
  EXPECT_EQ(startLine(first), "SIP/2.0 200 OK");
  EXPECT_EQ(headerOf(first, "CSeq"), "1 CANCEL");
  EXPECT_EQ(startLine(second), "SIP/2.0 487 Request Cancelled");
  EXPECT_EQ(headerOf(second, "CSeq"), "1 INVITE");
  EXPECT_EQ(callbacks.count(closedEvent(handle, 1)), 1u);
  EXPECT_EQ(callbacks.count(destroyedEvent(handle)), 1u);
  // A late answer of the application changes nothing.
  (void)answerCall(handle);
  fromFarEnd(request("ACK", 1, "z9hG4bKinv1", "", "", toTagOf(second)));
  EXPECT_TRUE(nothingReceived());
  advance(5'000);
  EXPECT_TRUE(waitFreed(handle));
}

TEST_F(SipUdpIncoming, a_cancel_crossing_the_200_gets_only_its_200_and_the_ack_connects) {
  fromFarEnd(request("INVITE", 1, "z9hG4bKinv1", "", kAnswerSdp));
  EXPECT_EQ(startLine(received()), "SIP/2.0 100 Trying");
  ConnectionHandle handle = incoming_handle.load();
  ASSERT_TRUE(answerCall(handle));
  std::string ok = received();
  EXPECT_EQ(startLine(ok), "SIP/2.0 200 OK");
  fromFarEnd(request("CANCEL", 1, "z9hG4bKinv1"));
  EXPECT_EQ(startLine(received()), "SIP/2.0 200 OK");
  // The INVITE already has its final answer, so the CANCEL can no longer undo it. The call goes on
  // to connect with the ACK, and no close is reported.
  EXPECT_TRUE(nothingReceived());  // no 487
  fromFarEnd(request("ACK", 1, "z9hG4bKack1", "", "", toTagOf(ok)));
  EXPECT_EQ(callbacks.count("incoming_connected " + handleText(handle)), 1u);
  EXPECT_EQ(callbacks.count(closedEvent(handle, 1)), 0u);
}

TEST_F(SipUdpIncoming, a_reinvite_offer_is_answered_after_the_application_answers_even_with_send_update) {
  std::string tag;
  ConnectionHandle handle = connectedCall(&tag);
  fromFarEnd(request("INVITE", 2, "z9hG4bKre1", "", kAnswerSdp, tag));
  EXPECT_EQ(startLine(received()), "SIP/2.0 100 Trying");
  // Two in total: the first offer's event from connectedCall and this one from the re-INVITE. The
  // SDP is the same, so the lines are identical and are counted together.
  EXPECT_EQ(callbacks.count("capabilities " + handleText(handle) +
                            " audio=1 offer=1 rtp=7f000009:6000 rtcp=7f000009:6001"),
            2u);
  // The answer with send-UPDATE also releases the held 200.
  ASSERT_TRUE(answerCall(handle, 1));
  std::string ok = received();
  EXPECT_EQ(startLine(ok), "SIP/2.0 200 OK");
  EXPECT_EQ(headerOf(ok, "CSeq"), "2 INVITE");
  EXPECT_NE(ok.find("m=audio 49152 RTP/AVP 0"), std::string::npos) << ok;
  fromFarEnd(request("ACK", 2, "z9hG4bKack2", "", "", tag));
  // The UPDATE the send-UPDATE flag asked for leaves 750 ms later.
  advance(750);
  std::string update = received();
  EXPECT_EQ(startLine(update).rfind("UPDATE sip:bob@127.0.0.1:", 0), 0u) << update;
  EXPECT_EQ(headerOf(update, "Content-Type"), "application/sdp");
  // The stack's To is built from the From of the far end's INVITE: the address with its port and
  // the tag far1, but without the display name "Bob" that request() writes there.
  EXPECT_EQ(headerOf(update, "To"), "<sip:bob@127.0.0.1:" + std::to_string(farPort) + ">;tag=far1");
  EXPECT_EQ(callbacks.count(closedEvent(handle, 1)), 0u);
}

TEST_F(SipUdpIncoming, a_reinvite_left_unanswered_ends_the_call_with_reason_15_and_a_bye_at_64_seconds) {
  std::string tag;
  ConnectionHandle handle = connectedCall(&tag);
  fromFarEnd(request("INVITE", 2, "z9hG4bKre1", "", kAnswerSdp, tag));
  EXPECT_EQ(startLine(received()), "SIP/2.0 100 Trying");
  advance(63'900);
  EXPECT_EQ(callbacks.count(closedEvent(handle, 15)), 0u);
  platform_clock_advance_ms(100);
  // Reason 15 is the one an unanswered first INVITE gets too, but this call was connected, so it
  // has a dialog and a BYE goes out.
  ASSERT_TRUE(callbacks.waitFor(closedEvent(handle, 15)));
  std::string bye = received();
  EXPECT_EQ(startLine(bye).rfind("BYE sip:bob@127.0.0.1:", 0), 0u) << bye;
  // The two sides count separately. The far end is at CSeq 2, while this BYE is the stack's first
  // request in the dialog and so has 1.
  EXPECT_EQ(headerOf(bye, "CSeq"), "1 BYE");
  EXPECT_EQ(headerOf(bye, "From").find(";tag=" + tag) != std::string::npos, true);
}

TEST_F(SipUdpIncoming, this_side_refreshes_with_update_at_half_the_interval_or_reinvite_and_a_491_is_retried) {
  std::string tag;
  // refresher=uas names the side that received the INVITE, here the stack. In the UPDATE it sends,
  // the stack is the client, so the same duty is written refresher=uac there. Half of 90 s again
  // puts the refresh at 45 s.
  ConnectionHandle handle =
      connectedCall(&tag, "Supported: timer\r\nSession-Expires: 90;refresher=uas\r\n");
  advance(44'900);
  EXPECT_TRUE(nothingReceived());
  advance(100);
  std::string update = received();
  EXPECT_EQ(startLine(update).rfind("UPDATE ", 0), 0u) << update;
  EXPECT_EQ(headerOf(update, "Session-Expires"), "90;refresher=uac");
  EXPECT_EQ(headerOf(update, "Content-Length"), "0");
  // The far end cannot take UPDATE: refreshes become re-INVITEs at once.
  fromFarEnd(response(update, "501 Not Implemented", "", "", ""));
  std::string reinvite = received();
  EXPECT_EQ(startLine(reinvite).rfind("INVITE ", 0), 0u) << reinvite;
  // Offers crossed: the 491 is acknowledged and the re-INVITE goes again
  // within 2 s (the far end made the Call-ID); the call stays.
  fromFarEnd(response(reinvite, "491 Request Pending", "", "", ""));
  EXPECT_EQ(startLine(received()).rfind("ACK ", 0), 0u);
  // Moves past the whole span the retry may wait, since the exact delay within those 2 s is not
  // fixed. The new CSeq shows that it is a new request and not a retransmission of the refused
  // one.
  advance(2'000);
  std::string again = received();
  EXPECT_EQ(startLine(again).rfind("INVITE ", 0), 0u) << again;
  EXPECT_NE(headerOf(again, "CSeq"), headerOf(reinvite, "CSeq"));
  EXPECT_EQ(callbacks.count(closedEvent(handle, 1)), 0u);
  EXPECT_EQ(callbacks.count(destroyedEvent(handle)), 0u);
}

TEST_F(SipUdpIncoming, the_far_end_as_refresher_that_never_refreshes_gets_a_bye_at_the_interval) {
  std::string tag;
  ConnectionHandle handle =
      connectedCall(&tag, "Supported: timer\r\nSession-Expires: 90;refresher=uac\r\n");
  // The far end has the duty to refresh, so the stack sends nothing at 45 s and lets the full 90 s
  // pass before it ends the call.
  advance(89'900);
  EXPECT_TRUE(nothingReceived());
  advance(100);
  ASSERT_TRUE(callbacks.waitFor(closedEvent(handle, 15)));
  EXPECT_EQ(startLine(received()).rfind("BYE ", 0), 0u);
}

TEST_F(SipUdpIncoming, info_bodies_reach_their_callups_and_bad_ones_or_strangers_get_400) {
  std::string tag;
  ConnectionHandle handle = connectedCall(&tag);
  // `event` is a format whose %s takes the handle, or null when nothing may be reported. The rows
  // show a key number turned into its character (11 is #), the owner value of a token message, and
  // an empty Signal, which is refused.
  struct Case {
    const char* type;
    const char* body;
    const char* status;
    const char* event;
  };
  const Case cases[] = {
      {"application/dtmf-relay", "Signal=11\r\nDuration=250\r\n", "SIP/2.0 200 OK",
       "dtmf_received %s # 250"},
      {"application/norvex-h239", "Message=indicate_owner\r\nValue=3\r\n", "SIP/2.0 200 OK",
       "token_owner %s 3"},
      {"application/dtmf-relay", "Signal=\r\n", "SIP/2.0 400 Bad Request", nullptr},
  };
  int cseq = 1;
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.body);
    ++cseq;
    fromFarEnd(request("INFO", cseq, "z9hG4bKinfo" + std::to_string(cseq),
                       std::string("Content-Type: ") + entry.type + "\r\n", entry.body, tag));
    std::string answer = received();
    // Compares the first 12 characters, "SIP/2.0 200 ", so the code counts and the phrase after it
    // does not.
    EXPECT_EQ(startLine(answer).substr(0, 12), std::string(entry.status).substr(0, 12)) << answer;
    if (entry.event != nullptr) {
      char text[96];
      std::snprintf(text, sizeof text, entry.event, handleText(handle).c_str());
      EXPECT_EQ(callbacks.count(text), 1u) << text;
    }
  }
  const size_t before = callbacks.events().size();
  // The body is a valid key press, so the 400 must come from the foreign Call-ID. The event count
  // taken before shows that nothing reached the application.
  fromFarEnd(request("INFO", ++cseq, "z9hG4bKother", "Content-Type: application/dtmf-relay\r\n",
                     "Signal=5\r\nDuration=250\r\n", tag, "other@127.0.0.1"));
  EXPECT_EQ(startLine(received()).rfind("SIP/2.0 400 ", 0), 0u);
  EXPECT_EQ(callbacks.events().size(), before);
  // The dialog is untouched: our next request still names it.
  ASSERT_TRUE(sipStack().sendDtmf(handle, '5', 250));
  barrier();
  std::string info = received();
  EXPECT_EQ(startLine(info).rfind("INFO ", 0), 0u);
  EXPECT_EQ(headerOf(info, "Call-ID"), "in1@127.0.0.1");
  EXPECT_NE(headerOf(info, "To").find(";tag=far1"), std::string::npos);
  EXPECT_NE(headerOf(info, "From").find(";tag=" + tag), std::string::npos);
  EXPECT_EQ(headerOf(info, "Content-Type"), "application/dtmf-relay");
  EXPECT_NE(info.find("Signal=5\r\nDuration=250"), std::string::npos) << info;
}


TEST_F(SipUdpIncoming, a_refer_gets_202_and_its_target_and_the_progress_goes_out_as_notify) {
  std::string tag;
  ConnectionHandle handle = connectedCall(&tag);
  fromFarEnd(request("REFER", 2, "z9hG4bKrefer1", "Refer-To: <sip:carol@10.1.2.3:5070>\r\n", "",
                     tag));
  EXPECT_EQ(startLine(received()), "SIP/2.0 202 Accepted");
  EXPECT_EQ(callbacks.count("transfer " + handleText(handle) + " carol@10.1.2.3:5070 1 1"), 1u);
  // A retransmission is answered again but reaches the application once.
  fromFarEnd(request("REFER", 2, "z9hG4bKrefer1", "Refer-To: <sip:carol@10.1.2.3:5070>\r\n", "",
                     tag));
  EXPECT_EQ(startLine(received()), "SIP/2.0 202 Accepted");
  EXPECT_EQ(callbacks.count("transfer " + handleText(handle) + " carol@10.1.2.3:5070 1 1"), 1u);

  ASSERT_TRUE(sipStack().sendReferProgress(handle, 1));
  barrier();
  std::string notify = received();
  EXPECT_EQ(startLine(notify).rfind("NOTIFY sip:bob@127.0.0.1:", 0), 0u) << notify;
  EXPECT_EQ(headerOf(notify, "Event"), "refer");
  // Progress value 1 is sent as a final result: the fragment says 200 OK and the subscription is
  // ended in the same NOTIFY.
  EXPECT_EQ(headerOf(notify, "Subscription-State"), "terminated;reason=noresource");
  EXPECT_EQ(headerOf(notify, "Content-Type"), "message/sipfrag;version=2.0");
  EXPECT_EQ(notify.substr(notify.find("\r\n\r\n") + 4), "SIP/2.0 200 OK\r\n");
  // The 14 characters of "SIP/2.0 200 OK" and the line break's two make 16, so the break belongs
  // to the body.
  EXPECT_EQ(headerOf(notify, "Content-Length"), "16");
}

TEST_F(SipUdpIncoming, requests_from_the_api_before_the_call_connects_send_nothing) {
  fromFarEnd(request("INVITE", 1, "z9hG4bKinv1", "", kAnswerSdp));
  EXPECT_EQ(startLine(received()), "SIP/2.0 100 Trying");
  ConnectionHandle handle = incoming_handle.load();
  // True means that the stack took the request, not that something was sent. Before the call
  // connects these requests are accepted and come to nothing, which the check after the barrier
  // shows.
  ASSERT_TRUE(sipStack().sendDtmf(handle, '1', 250));
  ASSERT_TRUE(sipStack().sendFastUpdateRequest(handle, 0));
  ASSERT_TRUE(sipStack().sendReferProgress(handle, 0));
  barrier();
  EXPECT_TRUE(nothingReceived());
}

// --- Registrations over UDP (the far end is the registrar) ---

class SipUdpRegistration : public SipUdpCall {
 protected:
  // Leaves the first REGISTER waiting in the socket. With `presence` set, that REGISTER asks for
  // 300 s and carries Allow-Events: presence, as the challenged-refresh test checks.
  RegistrationHandle registerAlice(uint32_t presence = 0) {
    RegistrationHandle handle = sipStack().newRegistration(kUdp, presence);
    EXPECT_NE(handle, sip_no_registration);
    const std::string registrar = "127.0.0.1:" + std::to_string(farPort);
    EXPECT_TRUE(sipStack().registerUser(handle, registrar.c_str(), "sip:alice@127.0.0.1", "pw", "",
                                        "", "", "Tallowbridge test", 0));
    return handle;
  }
  static std::string stateEvent(RegistrationHandle handle, uint32_t state, uint32_t detail) {
    return "registration state " + handleText(handle) + " " + std::to_string(state) + " " +
           std::to_string(detail);
  }
  // Deregisters, answers the REGISTER with Expires: 0 and waits for the end.
  void unregister(RegistrationHandle handle) {
    ASSERT_TRUE(sipStack().destroyRegistration(handle));
    barrier();
    std::string removal = received();
    EXPECT_EQ(headerOf(removal, "Expires"), "0");
    fromFarEnd(okWithExpiry(removal, 0));
    ASSERT_TRUE(callbacks.waitFor("registration destroyed " + handleText(handle)));
    EXPECT_EQ(callbacks.count(stateEvent(handle, 6, 0)), 1u);
  }
  // The tag reg1 stands for the registrar's side; the access-list test uses the same one in the
  // From of its NOTIFY.
  static std::string okWithExpiry(const std::string& request, uint32_t seconds) {
    return response(request, "200 OK", "Expires: " + std::to_string(seconds) + "\r\n", "", "reg1");
  }
};

TEST_F(SipUdpRegistration, an_unanswered_register_reports_state_3_after_32_seconds) {
  RegistrationHandle handle = registerAlice();
  std::string first = received();
  // The request URI has the registrar's host without the port that registerAlice() supplied; the
  // port decides where the REGISTER is sent.
  ASSERT_EQ(startLine(first), "REGISTER sip:127.0.0.1 SIP/2.0");
  EXPECT_EQ(headerOf(first, "Max-Forwards"), "70");
  EXPECT_EQ(headerOf(first, "User-Agent"), "Tallowbridge test");
  EXPECT_EQ(headerOf(first, "Content-Length"), "0");
  EXPECT_EQ(headerOf(first, "Contact"),
            "<sip:alice@127.0.0.1:" + std::to_string(stackPort) + ";transport=udp>");
  advance(31'900);
  EXPECT_EQ(callbacks.count("registration destroyed " + handleText(handle)), 0u);
  advance(100);
  ASSERT_TRUE(callbacks.waitFor("registration destroyed " + handleText(handle)));
  std::vector<std::string> events = callbacks.events();
  // Keeps the registration's events by the stem "regist", which is found in "registered",
  // "registration state" and "registration destroyed". The exact list then shows one state report,
  // followed by the end.
  std::vector<std::string> own;
  for (const std::string& event : events)
    if (event.find("regist") != std::string::npos) own.push_back(event);
  EXPECT_EQ(own, (std::vector<std::string>{stateEvent(handle, 3, 0),
                                           "registration destroyed " + handleText(handle)}));
}

// The refresh of an hour's registration comes 3590 s after the 200 (64-bit
// milliseconds), in the same Call-ID with the next CSeq, and reports nothing.
TEST_F(SipUdpRegistration, an_hour_long_registration_is_refreshed_after_3590_seconds) {
  RegistrationHandle handle = registerAlice();
  std::string first = received();
  // A Call-ID in other letter case still names the registration.
  std::string answer = okWithExpiry(first, 3600);
  const std::string callId = headerOf(first, "Call-ID");
  std::string lower = callId;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  answer.replace(answer.find(callId), callId.size(), lower);
  fromFarEnd(answer);
  ASSERT_EQ(callbacks.count("registered " + handleText(handle)), 1u);
  EXPECT_TRUE(log().contains("Registration expires: 3600 seconds"));
  // The refresh is due 10 s before the expiry: 3600 - 10 = 3590 s. The clock stops at 3589 s to
  // show that nothing leaves early, then takes the last second.
  advance(3'589'000);
  EXPECT_TRUE(nothingReceived());
  advance(1'000);
  std::string refresh = received();
  EXPECT_EQ(headerOf(refresh, "CSeq"), "2 REGISTER");
  EXPECT_EQ(headerOf(refresh, "Call-ID"), callId);
  EXPECT_EQ(headerOf(refresh, "From"), headerOf(first, "From"));
  fromFarEnd(okWithExpiry(refresh, 3600));
  // Still one after the refresh's 200: the application hears of the first success, and a refresh
  // is seen in the log alone.
  EXPECT_EQ(callbacks.count("registered " + handleText(handle)), 1u);
  EXPECT_TRUE(log().contains("Registation keepalive successful"));
  ASSERT_TRUE(sipStack().destroyRegistration(handle));
  barrier();
  std::string removal = received();
  EXPECT_EQ(headerOf(removal, "Expires"), "0");
  EXPECT_EQ(headerOf(removal, "CSeq"), "3 REGISTER");
  fromFarEnd(okWithExpiry(removal, 0));
  ASSERT_TRUE(callbacks.waitFor("registration destroyed " + handleText(handle)));
  EXPECT_EQ(callbacks.count(stateEvent(handle, 6, 0)), 1u);
}

// A response carries the registration's handle in its From tag; one whose
// random half differs (guessed from a handle) is not the registration's.
TEST_F(SipUdpRegistration, a_response_whose_tag_has_another_random_half_is_ignored) {
  RegistrationHandle handle = registerAlice();
  std::string first = received();
  std::string forged = okWithExpiry(first, 60);
  // The first ";tag=" in the response is the From's, since response() writes From before To. The
  // offset 5 skips the marker itself.
  const size_t tagAt = forged.find(";tag=") + 5;
  // Overwrites the tag's first eight characters and leaves the handle half intact. The comparison
  // picks ones if the random half happens to be zeros already, so the forged tag differs in every
  // case.
  forged.replace(tagAt, 8, forged.substr(tagAt, 8) == "00000000" ? "11111111" : "00000000");
  fromFarEnd(forged);
  EXPECT_EQ(callbacks.count("registered " + handleText(handle)), 0u);
  // The genuine 200 must still register the user, which shows that the forged one did not use up
  // the transaction.
  fromFarEnd(okWithExpiry(first, 60));
  EXPECT_EQ(callbacks.count("registered " + handleText(handle)), 1u);
  unregister(handle);
}

// A refresh challenged anew is answered with the kept credentials: the 200
// before it ended only the earlier challenge, not the credentials.
TEST_F(SipUdpRegistration, a_challenged_refresh_is_answered_with_the_kept_credentials) {
  RegistrationHandle handle = registerAlice(1);
  const std::string challenge = "WWW-Authenticate: Digest realm=\"tb\", nonce=\"abc\"\r\n";
  std::string first = received();
  EXPECT_EQ(headerOf(first, "Expires"), "300");
  EXPECT_EQ(headerOf(first, "Allow-Events"), "presence");
  fromFarEnd(response(first, "401 Unauthorized", challenge, "", "reg1"));
  std::string answered = received();
  EXPECT_EQ(headerOf(answered, "Authorization").rfind("Digest username=\"alice@127.0.0.1\"", 0), 0u);
  fromFarEnd(okWithExpiry(answered, 30));
  ASSERT_EQ(callbacks.count("registered " + handleText(handle)), 1u);
  // The dialogs of the identity share the registration's 401 answerer.
  AuthState* shared = sipStack().findRegistrationAuthentication("alice@127.0.0.1");
  ASSERT_NE(shared, nullptr);
  EXPECT_STREQ(shared->user(), "alice@127.0.0.1");
  EXPECT_FALSE(shared->isProxy());
  EXPECT_EQ(sipStack().findRegistrationAuthentication("bob@127.0.0.1"), nullptr);
  // The 200 granted 30 s, and the refresh comes 10 s before that runs out, so after 20 s.
  advance(20'000);
  std::string refresh = received();
  fromFarEnd(response(refresh, "401 Unauthorized", challenge, "", "reg1"));
  std::string again = received();
  // The count so far: 1 for the first REGISTER, 2 with credentials, 3 for the refresh, 4 for the
  // refresh with credentials. A challenge to the refresh thus costs one more request and no new
  // "registered" event.
  EXPECT_EQ(headerOf(again, "CSeq"), "4 REGISTER");
  EXPECT_NE(headerOf(again, "Authorization"), "");
  fromFarEnd(okWithExpiry(again, 30));
  EXPECT_EQ(callbacks.count("registered " + handleText(handle)), 1u);
  EXPECT_EQ(callbacks.count("registration destroyed " + handleText(handle)), 0u);
  unregister(handle);
}

// Two NTLM challenges: the first is answered with the empty first leg; the
// second's data cannot be answered (no cryptography back-end), which fails
// the registration with state 5.
TEST_F(SipUdpRegistration, a_second_ntlm_challenge_that_cannot_be_answered_reports_state_5) {
  RegistrationHandle handle = registerAlice(1);
  std::string first = received();
  fromFarEnd(response(first, "401 Unauthorized",
                      "WWW-Authenticate: NTLM realm=\"SIP Communications Service\", "
                      "targetname=\"sip.example.com\", version=3\r\n",
                      "", "reg1"));
  std::string answered = received();
  EXPECT_EQ(headerOf(answered, "Authorization").rfind("NTLM ", 0), 0u)
      << headerOf(answered, "Authorization");
  // The first challenge carries no data, so the reply goes out with an empty gssapi-data. The
  // second challenge does carry data, and that is the one the registration fails on.
  EXPECT_NE(headerOf(answered, "Authorization").find("gssapi-data=\"\""), std::string::npos);
  fromFarEnd(response(answered, "401 Unauthorized",
                      "WWW-Authenticate: NTLM realm=\"SIP Communications Service\", "
                      "targetname=\"sip.example.com\", version=3, opaque=\"8E0C7B1A\", "
                      "gssapi-data=\"TlRMTVNTUAACAAAAAAAAADgAAAA=\"\r\n",
                      "", "reg1"));
  ASSERT_TRUE(callbacks.waitFor("registration destroyed " + handleText(handle)));
  EXPECT_EQ(callbacks.count(stateEvent(handle, 5, 0)), 1u);
  EXPECT_EQ(callbacks.count("registered " + handleText(handle)), 0u);
}

// The registrar's access-list NOTIFY, addressed by the registration's tag.
// One of another dialog (Call-ID) is refused with 400 and changes nothing; the
// registration's own is answered 200 (again for its retransmission, acted on
// once) and its deltaNum goes out in the access-rights SERVICE.
TEST_F(SipUdpRegistration, an_access_list_notify_of_another_dialog_is_refused_and_changes_nothing) {
  RegistrationHandle handle = registerAlice(1);
  std::string first = received();
  // Allow-Events with the roaming ACL event is what makes the stack go on after the 200: it sends
  // a SUBSCRIBE and then a SERVICE. Both are answered and read here so that the socket is empty
  // before the NOTIFYs start.
  fromFarEnd(response(first, "200 OK",
                      "Expires: 300\r\nAllow-Events: presence, vnd-microsoft-roaming-ACL\r\n", "",
                      "reg1"));
  std::string subscribe = received();
  ASSERT_EQ(startLine(subscribe).rfind("SUBSCRIBE ", 0), 0u) << subscribe;
  fromFarEnd(response(subscribe, "200 OK", "", "", "reg1"));
  std::string publish = received();
  ASSERT_EQ(startLine(publish).rfind("SERVICE ", 0), 0u) << publish;
  fromFarEnd(response(publish, "200 OK", "", "", "reg1"));
  EXPECT_TRUE(nothingReceived());

  const std::string from = headerOf(first, "From");
  const std::string ourTag = from.substr(from.find(";tag=") + 5);
  // Writes a registrar request addressed to the registration by `ourTag` in the To. CSeq is 1 in
  // every one of them, so the branch is what tells a new request from a retransmission. The lambda
  // captures by reference and is used inside this test alone.
  auto requestOf = [&](const std::string& method, const std::string& callId,
                       const std::string& branch, const std::string& extra,
                       const std::string& body) {
    return method + " sip:alice@127.0.0.1:" + std::to_string(stackPort) + " SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(farPort) + ";branch=" + branch +
           "\r\nFrom: <sip:127.0.0.1>;tag=reg1\r\nTo: <sip:alice@127.0.0.1>;tag=" + ourTag +
           "\r\nCall-ID: " + callId + "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto notify = [&](const std::string& callId, const std::string& branch, uint32_t delta) {
    return requestOf("NOTIFY", callId, branch,
                     "Event: vnd-microsoft-roaming-ACL\r\n"
                     "Content-Type: application/vnd-microsoft-roaming-acls+xml\r\n",
                     "<acls deltaNum=\"" + std::to_string(delta) + "\"/>");
  };
  // The foreign NOTIFY has the right tag but another Call-ID, and deltaNum 9 where the genuine one
  // has 5. Had the stack kept anything of it, a SERVICE would follow or the later one would show
  // 9.
  fromFarEnd(notify("other@127.0.0.1", "z9hG4bKn1", 9));
  std::string refused = received();
  EXPECT_EQ(startLine(refused).rfind("SIP/2.0 400 ", 0), 0u) << refused;
  EXPECT_NE(headerOf(refused, "To").find(";tag=" + ourTag), std::string::npos);
  EXPECT_TRUE(nothingReceived());

  const std::string callId = headerOf(first, "Call-ID");
  // OPTIONS is answered; a NOTIFY of another event changes nothing.
  fromFarEnd(requestOf("OPTIONS", callId, "z9hG4bKo1", "", ""));
  EXPECT_EQ(startLine(received()), "SIP/2.0 200 OK");
  fromFarEnd(requestOf("NOTIFY", callId, "z9hG4bKn0", "Event: presence\r\n", ""));
  EXPECT_EQ(startLine(received()), "SIP/2.0 200 OK");
  EXPECT_TRUE(nothingReceived());
  fromFarEnd(notify(callId, "z9hG4bKn2", 5));
  EXPECT_EQ(startLine(received()), "SIP/2.0 200 OK");
  std::string rights = received();
  ASSERT_EQ(startLine(rights).rfind("SERVICE ", 0), 0u) << rights;
  EXPECT_NE(rights.find("<m:deltaNum>5</m:deltaNum>"), std::string::npos) << rights;
  // Same branch as the NOTIFY before it, so it gets its 200 again and no second SERVICE. The
  // nothingReceived() below confirms that, after the first SERVICE has been answered.
  fromFarEnd(notify(callId, "z9hG4bKn2", 5));
  EXPECT_EQ(startLine(received()), "SIP/2.0 200 OK");
  fromFarEnd(response(rights, "200 OK", "", "", "reg1"));
  EXPECT_TRUE(nothingReceived());
  EXPECT_EQ(callbacks.count("registration destroyed " + handleText(handle)), 0u);
  unregister(handle);
}

}  // namespace
}  // namespace sip_stack_test
