// The SIP stack object and its API: allocation and handles, the argument
// limits of the operations, what the messages carry, stale messages, tunnel
// intake, message logging, timers and the status page.
#include "tests/shared/sip_stack/sip_stack_fixture.h"

#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sdp_crypto_set.h"
#include "shared/sip_stack/sip_message_log.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/timer/msg_indication_queue.h"

namespace {

using namespace sip_stack_test;

using SipStackTest = SipStackFixture;

// Transport number that newConnection turns into a tunnel transport; the transport test below
// checks isTunnel() on such a connection. Messages reach these connections through
// tunneledControlMessage, so the tests need no socket or peer.
constexpr uint32_t kTunnel = 3;

// --- Allocation and handles ---

TEST_F(SipStackTest, sixth_connection_is_refused_and_a_freed_slot_returns_one_generation_on) {
  ConnectionHandle handles[5];
  for (uint32_t i = 0; i < 5; ++i) {
    // A handle packs three parts: the kind in the top two bits (11 for a connection, 01 for a
    // registration), a 14-bit generation in bits 16 to 29 and the slot index in the low 16 bits.
    // Slot 3 in generation 2 is therefore 0xC0020003.
    handles[i] = sipStack().newConnection(kTunnel, 0);
    // The first activation after init gives generation 2.
    EXPECT_EQ(handles[i], 0xC0020000u | i);
  }
  EXPECT_EQ(sipStack().newConnection(kTunnel, 0), sip_no_connection);
  EXPECT_TRUE(log().contains("No connections available"));

  // With all five slots taken, slot 2 is the only one the next call can get. Its generation goes
  // from 2 to 3, so the new handle is 0xC0030002 and the old 0xC0020002 no longer matches.
  closeAndWait(handles[2], 2);
  // The whole list is compared, so this also fixes the order: closed is reported before destroyed,
  // once each.
  EXPECT_EQ(callbacks.events(), (std::vector<std::string>{closedEvent(handles[2], 2),
                                                          destroyedEvent(handles[2])}));
  EXPECT_EQ(sipStack().newConnection(kTunnel, 0), 0xC0030002u);
  EXPECT_EQ(sipStack().countActiveConnections(), 5u);
}

TEST_F(SipStackTest, generation_16383_wraps_to_1_never_0) {
  Connection* slot = sipStack().connectionAt(0);
  // Puts the slot one step before the largest 14-bit generation. The next activation counts to
  // 16383 (0x3FFF), which under the connection bits reads 0xFFFF0000, and the one after wraps to
  // 1. Generation 0 has to be skipped because a handle carrying it matches whatever connection the
  // slot holds.
  slot->setGenerationForTest(16382);
  ConnectionHandle last = sipStack().newConnection(kTunnel, 0);
  EXPECT_EQ(last, 0xFFFF0000u);
  closeAndWait(last, 2);
  EXPECT_EQ(sipStack().newConnection(kTunnel, 0), 0xC0010000u);
}

TEST_F(SipStackTest, registrations_are_allocated_like_connections) {
  // Registrations have their own table and their own kind bits, so slot 0 in generation 2 is
  // 0x40020000 here and 0xC0020000 for a connection. The fixture configures two, which makes the
  // third request the refused one.
  EXPECT_EQ(sipStack().newRegistration(2, 0), 0x40020000u);
  EXPECT_EQ(sipStack().newRegistration(2, 1), 0x40020001u);
  EXPECT_EQ(sipStack().newRegistration(2, 0), sip_no_registration);
  EXPECT_TRUE(log().contains("No registrations available"));
  EXPECT_NE(sipStack().getRegistration(0x40020001u), nullptr);
  EXPECT_EQ(sipStack().getRegistration(0x40030001u), nullptr);  // another generation
  EXPECT_EQ(sipStack().getRegistration(0x40020007u), nullptr);  // beyond the table
  ASSERT_TRUE(sipStack().destroyRegistration(0x40020001u));
  // destroyRegistration only posts a request, so the count is read after the call-up. Slot 0 is
  // still active then, which leaves 1.
  ASSERT_TRUE(callbacks.waitFor("registration destroyed 40020001"));
  EXPECT_EQ(sipStack().countActiveRegistrations(), 1u);
}

TEST_F(SipStackTest, a_handle_with_generation_0_reaches_the_slots_current_connection) {
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  ASSERT_EQ(handle, 0xC0020000u);
  // 0xC0000000 names a connection, generation 0, slot 0. The close reaches the slot's present
  // connection, and the call-ups report that connection's full handle, 0xC0020000, not the one
  // passed in.
  ASSERT_TRUE(sipStack().closeConnection(0xC0000000u, 7));
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(handle)));
  EXPECT_EQ(callbacks.count(closedEvent(handle, 7)), 1u);
}

TEST_F(SipStackTest, closing_twice_reports_once) {
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  ASSERT_TRUE(sipStack().closeConnection(handle, 2));
  // Both calls return true because the result tells only that the message was queued. When the
  // main thread reads the second one the connection is already gone, so it is logged as stale and
  // reason 3 is never reported.
  ASSERT_TRUE(sipStack().closeConnection(handle, 3));
  // A barrier is used here and not a wait for the destroyed event, since that event comes from the
  // first message and would not show that the second had been handled too.
  barrier();
  EXPECT_EQ(callbacks.events(),
            (std::vector<std::string>{closedEvent(handle, 2), destroyedEvent(handle)}));
  EXPECT_TRUE(log().contains("Stale connection message"));
}

TEST_F(SipStackTest, an_unanswered_call_is_closed_with_reason_15_after_64_seconds) {
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  // One second short of the limit. The barrier lets the main thread work through what was queued
  // before it, so the zero count below does not merely come from looking too early; the next 1,000
  // ms complete the 64 seconds.
  platform_clock_advance_ms(63'000);
  barrier();
  EXPECT_EQ(callbacks.count(destroyedEvent(handle)), 0u);
  platform_clock_advance_ms(1'000);
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(handle)));
  EXPECT_EQ(callbacks.count(closedEvent(handle, 15)), 1u);
  EXPECT_TRUE(log().contains("Call Establishment Timer"));
}

TEST_F(SipStackTest, a_call_establishment_timer_of_an_earlier_call_does_nothing) {
  ConnectionHandle first = sipStack().newConnection(kTunnel, 0);
  platform_clock_advance_ms(40'000);
  closeAndWait(first, 2);
  ConnectionHandle second = sipStack().newConnection(kTunnel, 0);
  // The case depends on both calls using the same slot: only the generation then tells the first
  // call's timer from the second's.
  ASSERT_EQ(sip_handle_index(second), sip_handle_index(first));
  // The first call began at 0 s and the second at 40 s. After this step the clock is at 70 s, past
  // the first call's 64 s but only 30 s into the second call. The 34 s further down bring the
  // second to its own 64 s and end it.
  platform_clock_advance_ms(30'000);  // the first call's 64 s have passed
  barrier();
  EXPECT_EQ(callbacks.count(destroyedEvent(second)), 0u);
  platform_clock_advance_ms(34'000);
  ASSERT_TRUE(callbacks.waitFor(destroyedEvent(second)));
}

TEST_F(SipStackTest, transport_5_makes_a_tcp_connection_without_tls) {
  ConnectionHandle tls = sipStack().newConnection(5, 0);
  // Reads the transport from the slot itself, found through the index part of the handle. Number 5
  // gives TCP with secure false, while number 3 gives the tunnel.
  const SipTransport& transport = sipStack().connectionAt(sip_handle_index(tls))->callTransport();
  EXPECT_TRUE(transport.isTcp());
  EXPECT_FALSE(transport.secure);
  ConnectionHandle tunnel = sipStack().newConnection(kTunnel, 0);
  EXPECT_TRUE(sipStack().connectionAt(sip_handle_index(tunnel))->callTransport().isTunnel());
}

TEST_F(SipStackTest, two_activations_give_different_local_tags_ending_in_the_handle) {
  ConnectionHandle first = sipStack().newConnection(kTunnel, 0);
  // The tag is copied into a string before the connection closes, because the same slot is
  // activated again and gets another tag.
  std::string firstTag = sipStack().connectionAt(0)->localTag();
  closeAndWait(first, 2);
  ConnectionHandle second = sipStack().newConnection(kTunnel, 0);
  std::string secondTag = sipStack().connectionAt(0)->localTag();
  ASSERT_EQ(firstTag.size(), 16u);
  EXPECT_NE(firstTag, secondTag);
  // Room for eight hex digits and the NUL. The tag's second half is the handle in capitals, unlike
  // handleText, which writes small letters; for slot 0 in generation 3 it is C0030000. Since the
  // generation moves on, this half alone already differs between two activations of a slot.
  char expected[9];
  std::snprintf(expected, sizeof expected, "%08X", second);
  EXPECT_EQ(secondTag.substr(8), expected);
}

// --- Answers and timers by the kind of their handle ---

TEST_F(SipStackTest, answers_go_by_the_kind_of_their_handle) {
  RegistrationHandle registration = sipStack().newRegistration(2, 0);
  // A literal address is answered without the DNS client, which does not run here, so each call
  // puts an answer message with code 32000001 on the main queue. The main thread then chooses the
  // receiver by the top two bits of the destination handle.
  sipStack().resolveHost(registration, "10.1.2.3", 0);  // top bits 01: the registration
  sipStack().resolveHost(0x00000005, "10.1.2.3", 0);    // top bits 00: no object kind
  barrier();
  EXPECT_TRUE(log().contains("Message for registration 40020000"));
  EXPECT_TRUE(log().contains("Unrecognised handle 00000005 associated with message 32000001"));
  EXPECT_TRUE(log().contains("Unrecognised unassociated message in queue 32000001"));
  // A registration of an earlier generation finds its message stale.
  ASSERT_TRUE(sipStack().destroyRegistration(registration));
  ASSERT_TRUE(callbacks.waitFor("registration destroyed " + handleText(registration)));
  // The same handle as before, but its registration is gone, so the answer passes the test for the
  // kind and is stopped by the look-up of the registration.
  sipStack().resolveHost(registration, "10.1.2.3", 0);
  barrier();
  EXPECT_TRUE(log().contains("Stale registration message"));
}

// A registration destroyed with messages still on their way (its REGISTER,
// the answer for its registrar's address, its refresh, a second destroy
// request): the slot's next registration takes none of them.
TEST_F(SipStackTest, late_messages_of_a_destroyed_registration_leave_the_slots_next_one_alone) {
  const RegistrationHandle first = sipStack().newRegistration(kTunnel, 0);
  ASSERT_TRUE(sipStack().destroyRegistration(first));
  ASSERT_TRUE(callbacks.waitFor("registration destroyed " + handleText(first)));
  const RegistrationHandle second = sipStack().newRegistration(kTunnel, 0);
  // Adding 0x10000 raises the generation by one and keeps the index, which proves that the second
  // registration sits in the slot the late messages are aimed at.
  ASSERT_EQ(second, first + 0x10000);
  ASSERT_TRUE(sipStack().registerUser(first, "10.0.0.1", "sip:alice@10.0.0.1", "pw", "", "", "",
                                      "dev", 0));
  // The DNS client is not running here: the look-up is answered as failed,
  // which would end the registration it reached.
  sipStack().resolveHost(first, "registrar.example.com", 0);
  // Posts the refresh straight to the main queue, as no clock is moved in this test. The result
  // goes through a variable because ASSERT_TRUE is a macro and the comma between the template
  // arguments would split its argument in two.
  const bool refreshPosted =
      sipStack().mainQueue()->post<uint32_t, uint32_t>(SIP_TIMER_REGISTRATION, first, 1, 0);
  ASSERT_TRUE(refreshPosted);
  ASSERT_TRUE(sipStack().destroyRegistration(first));
  barrier();
  // One stale line for each late message: the register request, the look-up's answer, the refresh
  // and the second destroy request. An exact count shows that none was lost and none got through.
  EXPECT_EQ(log().count("Stale registration message"), 4u);
  EXPECT_EQ(log().countStartingWith("Trying to register"), 0u);
  EXPECT_NE(sipStack().getRegistration(second), nullptr);
  EXPECT_EQ(callbacks.count("registration destroyed " + handleText(second)), 0u);
  // It is still whole: its own destroy request ends it, reported once.
  ASSERT_TRUE(sipStack().destroyRegistration(second));
  ASSERT_TRUE(callbacks.waitFor("registration destroyed " + handleText(second)));
  // Lets the main thread handle anything still queued after the call-up, so that a second report
  // of the same end would be counted below.
  barrier();
  EXPECT_EQ(callbacks.count("registration destroyed " + handleText(second)), 1u);
  EXPECT_EQ(sipStack().countActiveRegistrations(), 0u);
}

// --- Argument limits of the operations ---

struct LimitCase {
  // Must equal one of the names tested in runOperation; a name it does not know fails the test.
  const char* operation;
  // Number of characters in the text under test, without its NUL.
  size_t length;
  // The result expected from the operation: true when the text is accepted and its message queued.
  bool posted;
  const char* warning;  // null when posted
};

// Builds a text of exactly the asked length, so a row can sit on a limit or one character beyond
// it.
std::string textOf(size_t length) { return std::string(length, 'a'); }

class ApiLimits : public SipStackFixture, public ::testing::WithParamInterface<LimitCase> {};

// Runs one API call with the text under test in a single argument and short or empty texts in the
// others, so that only the named argument can reach its limit. Each branch returns the operation's
// own result. The order of the arguments matters: for connect, the five texts after the two
// handles are proxy, user, password, destination and To URI.
bool runOperation(const std::string& operation, const std::string& text, ConnectionHandle handle,
                  RegistrationHandle registration) {
  capability_set_ptr none;
  const char* t = text.c_str();
  SipStack& stack = sipStack();
  if (operation == "connect proxy")
    return stack.connect(handle, sip_no_registration, t, "", "", "d", "d", 0, 0, none, 1,
                         nullptr, nullptr, 1000, 1002, 1006, 1004, 0);
  if (operation == "connect user")
    return stack.connect(handle, sip_no_registration, "", t, "", "d", "d", 0, 0, none, 1,
                         nullptr, nullptr, 1000, 1002, 1006, 1004, 0);
  if (operation == "connect password")
    return stack.connect(handle, sip_no_registration, "", "", t, "d", "d", 0, 0, none, 1,
                         nullptr, nullptr, 1000, 1002, 1006, 1004, 0);
  if (operation == "connect destination")
    return stack.connect(handle, sip_no_registration, "", "", "", t, "d", 0, 0, none, 1,
                         nullptr, nullptr, 1000, 1002, 1006, 1004, 0);
  if (operation == "connect to")
    return stack.connect(handle, sip_no_registration, "", "", "", "d", t, 0, 0, none, 1,
                         nullptr, nullptr, 1000, 1002, 1006, 1004, 0);
  if (operation == "identity display name")
    return stack.setLocalIdentity(handle, t, "", "", "", "", 1, 0);
  if (operation == "identity local uri")
    return stack.setLocalIdentity(handle, "", t, "", "", "", 1, 0);
  if (operation == "identity device name")
    return stack.setLocalIdentity(handle, "", "", t, "", "", 1, 0);
  if (operation == "identity user")
    return stack.setLocalIdentity(handle, "", "", "", t, "", 1, 0);
  if (operation == "identity password")
    return stack.setLocalIdentity(handle, "", "", "", "", t, 1, 0);
  if (operation == "register registrar")
    return stack.registerUser(registration, t, "", "", "", "", "", "", 0);
  if (operation == "register uri")
    return stack.registerUser(registration, "", t, "", "", "", "", "", 0);
  if (operation == "register password")
    return stack.registerUser(registration, "", "", t, "", "", "", "", 0);
  if (operation == "register user address")
    return stack.registerUser(registration, "", "", "", t, "", "", "", 0);
  if (operation == "register second user address")
    return stack.registerUser(registration, "", "", "", "", t, "", "", 0);
  if (operation == "register epid")
    return stack.registerUser(registration, "", "", "", "", "", t, "", 0);
  if (operation == "register device name")
    return stack.registerUser(registration, "", "", "", "", "", "", t, 0);
  // Returning false alone would look like a correct refusal to a row that expects one, so an
  // unknown name is recorded as a failure as well.
  ADD_FAILURE() << "unknown operation " << operation;
  return false;
}

// Runs once for each row of the table, every time with a newly started stack, a new connection and
// a new registration. Each operation uses the handle it needs and leaves the other alone.
TEST_P(ApiLimits, refuses_over_long_texts_with_their_warning) {
  const LimitCase& c = GetParam();
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  RegistrationHandle registration = sipStack().newRegistration(2, 0);
  // Drops what the set-up logged, so a warning found afterwards comes from the operation under
  // test.
  log().clear();
  EXPECT_EQ(runOperation(c.operation, textOf(c.length), handle, registration), c.posted);
  if (c.warning != nullptr) {
    EXPECT_TRUE(log().contains(c.warning)) << c.warning;
  }
  if (c.posted) {
    // An accepted text must also fit into the queue as part of its message. A true result together
    // with no line about a failed post shows that the longest allowed text still goes in.
    EXPECT_FALSE(log().contains("Failed to post message on msgQ"));
  }
}

// Most arguments come in pairs, one length on the limit and one just past it: 256 and 257 for
// names and addresses, 64 and 65 for passwords and the EPID. Warnings are compared as whole lines
// with their capitals, so "password too long" from connect and "Password too long" from
// registerUser are different texts.
const LimitCase kLimitCases[] = {
    {"connect proxy", 256, true, nullptr},
    {"connect proxy", 257, false, "Proxy address too long"},
    {"connect user", 256, true, nullptr},
    {"connect user", 257, false, "username too long"},
    {"connect password", 64, true, nullptr},
    {"connect password", 65, false, "password too long"},
    {"connect destination", 256, true, nullptr},
    {"connect destination", 257, false, "Dest URI too long"},
    {"connect to", 256, true, nullptr},
    {"connect to", 257, false, "To URI too long"},
    {"identity display name", 256, true, nullptr},
    {"identity display name", 257, false, "local display name too long"},
    {"identity local uri", 256, true, nullptr},
    {"identity local uri", 257, false, "local URI too long"},
    {"identity device name", 256, true, nullptr},
    {"identity device name", 257, false, "local device name too long"},
    {"identity user", 256, true, nullptr},
    {"identity user", 257, false, "username too long"},
    {"identity password", 64, true, nullptr},
    {"identity password", 65, false, "password too long"},
    {"register registrar", 256, true, nullptr},
    {"register registrar", 257, false, "Registrar hostname too long"},
    {"register uri", 256, true, nullptr},
    {"register uri", 257, false, "Registered URI too long"},
    {"register password", 64, true, nullptr},
    {"register password", 65, false, "Password too long"},
    {"register user address", 256, true, nullptr},
    {"register user address", 257, false, "User address too long"},
    {"register second user address", 257, false, "User address too long"},
    {"register epid", 64, true, nullptr},
    {"register epid", 65, false, "Registered EPID too long"},
    {"register device name", 256, true, nullptr},
    {"register device name", 257, false, "Device name too long"},
};
INSTANTIATE_TEST_SUITE_P(Table, ApiLimits, ::testing::ValuesIn(kLimitCases));

TEST_F(SipStackTest, no_connection_or_registration_is_refused_without_a_word) {
  capability_set_ptr none;
  log().clear();
  EXPECT_FALSE(sipStack().connect(sip_no_connection, sip_no_registration, "", "", "", "d", "d",
                                  0, 0, none, 1, nullptr, nullptr, 1, 2, 3, 4, 0));
  EXPECT_FALSE(sipStack().registerUser(sip_no_registration, "", "", "", "", "", "", "", 0));
  // A post that was tried and failed would log this line; its absence fits a refusal made before
  // the queue is touched.
  EXPECT_TRUE(log().count("Failed to post message on msgQ") == 0);
}

// --- What the messages carry ---

struct Observed {
  // Guards every field below, as observe fills them while the stack handles messages and the test
  // body reads them.
  std::mutex mutex;
  // The code of each observed message, in the order observed, whatever fields it carries.
  std::vector<uint32_t> codes;
  // Each optional keeps the latest message of its kind; one that stays empty means that no such
  // message was seen.
  std::optional<ConnectFields> connect;
  std::optional<LocalIdentityFields> identity;
  std::optional<LocalCapabilitiesFields> capabilities;
  std::optional<ResolveAnswerFields> resolved;
  // Kept apart because the destination belongs to the message and is not part of the answer's
  // fields.
  uint32_t resolvedDestination = 0;
};
// observe receives nothing but the message, so it finds the running test's record through this
// pointer.
Observed* observed = nullptr;

// Records the code of every message and copies the fields of the kinds the tests look at. The
// connect and capabilities messages are copied member by member, and members not listed stay as
// emplace left them. A test that wants to check another one, such as the user name given to
// connect, has to add it here first.
void observe(const SipQueueMessage& message) {
  std::lock_guard lock(observed->mutex);
  observed->codes.push_back(message.code);
  if (auto* fields = std::get_if<ConnectFields>(&message.fields)) {
    observed->connect.emplace();
    ConnectFields& copy = *observed->connect;
    copy.registration = fields->registration;
    std::memcpy(copy.proxy, fields->proxy, sizeof copy.proxy);
    std::memcpy(copy.password, fields->password, sizeof copy.password);
    std::memcpy(copy.to, fields->to, sizeof copy.to);
    copy.maxTransmitBitRate = fields->maxTransmitBitRate;
    copy.maxReceiveBitRate = fields->maxReceiveBitRate;
    // Copying the pointer takes a further reference to the capability set. It lasts until TearDown
    // resets the record, so the set stays out of its pool until then.
    copy.localCapabilities = fields->localCapabilities;
    copy.localCameraControl = fields->localCameraControl;
    copy.keys = fields->keys;
    copy.participant = fields->participant;
    std::memcpy(copy.mediaPorts, fields->mediaPorts, sizeof copy.mediaPorts);
    copy.mediaAddress = fields->mediaAddress;
  }
  if (auto* fields = std::get_if<LocalIdentityFields>(&message.fields)) observed->identity = *fields;
  if (auto* fields = std::get_if<LocalCapabilitiesFields>(&message.fields)) {
    observed->capabilities.emplace();
    observed->capabilities->localCapabilities = fields->localCapabilities;
    observed->capabilities->localAnswerCapabilities = fields->localAnswerCapabilities;
    observed->capabilities->keys = fields->keys;
    observed->capabilities->participant = fields->participant;
    observed->capabilities->sendUpdate = fields->sendUpdate;
    std::memcpy(observed->capabilities->mediaPorts, fields->mediaPorts,
                sizeof fields->mediaPorts);
  }
  if (auto* fields = std::get_if<ResolveAnswerFields>(&message.fields)) {
    observed->resolved = *fields;
    observed->resolvedDestination = message.destination;
  }
}

class SipStackMessages : public SipStackFixture {
 protected:
  void SetUp() override {
    SipStackFixture::SetUp();
    // Set before the observer is installed, because observe follows the pointer without testing
    // it.
    observed = &record;
    SipStack::setMessageObserverForTest(observe);
  }
  void TearDown() override {
    SipStack::setMessageObserverForTest(nullptr);
    // The order matters. The observer is removed first, then the barrier makes sure that messages
    // queued earlier are done with, and only then are the recorded references dropped. All this
    // has to come before the fixture's TearDown, whose capability_set_shutdown check fails while a
    // record is still held.
    barrier();
    {
      std::lock_guard lock(record.mutex);
      record.connect.reset();  // drops the references taken while observing
      record.capabilities.reset();
    }
    SipStackFixture::TearDown();
  }
  Observed record;
};

// Fills eight SRTP records whose key bytes are all different: byte b of record i is i * 16 + b, so
// record 2 byte 3 is 35 and the last byte of record 7 is 127. Records that were swapped, repeated
// or cut short on the way would therefore show in a comparison. The four tags are 1 to 4.
sdp_crypto_set someKeys() {
  sdp_crypto_set keys{};
  for (uint32_t i = 0; i < 8; ++i) {
    rtp_crypto_params_init(&keys.records[i], rtp_crypto_mode_srtp);
    keys.records[i].key_length = 16;
    for (uint32_t b = 0; b < 16; ++b) keys.records[i].key[b] = static_cast<uint8_t>(i * 16 + b);
  }
  for (uint8_t i = 0; i < 4; ++i) keys.tags[i] = static_cast<uint8_t>(i + 1);
  return keys;
}

TEST_F(SipStackMessages, connect_carries_its_fields_and_copies_of_the_key_records) {
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  capability_set_ptr set = capability_set_alloc();
  sdp_crypto_set keys = someKeys();
  bfcp_participant_info participant{0x0A000001, 5070, 1, 77, 2, 3, 0};
  ASSERT_TRUE(sipStack().connect(handle, sip_no_registration, "proxy", "user", "secret",
                                 "sip:conf@example.com", "sip:to@example.com", 384000, 512000, set,
                                 1, &keys, &participant, 1000, 1002, 1006, 1004, 0xFFFFFFFF));
  // The caller's records may change at once: the message holds copies.
  sdp_crypto_set original = keys;
  // Changes the caller's data while the message may still be waiting in the queue. A message that
  // only pointed to it could deliver the flipped byte or port 1 in place of 5070.
  keys.records[0].key[0] ^= 0xFF;
  participant.port = 1;
  barrier();
  std::lock_guard lock(record.mutex);
  ASSERT_TRUE(record.connect.has_value());
  const ConnectFields& fields = *record.connect;
  EXPECT_EQ(fields.registration, sip_no_registration);
  EXPECT_STREQ(fields.proxy, "proxy");
  EXPECT_STREQ(fields.password, "secret");
  EXPECT_STREQ(fields.to, "sip:to@example.com");
  EXPECT_EQ(fields.maxTransmitBitRate, 384000u);
  EXPECT_EQ(fields.maxReceiveBitRate, 512000u);
  // Compares the pointers: the message refers to the same set and does not carry a duplicate of
  // it.
  EXPECT_EQ(fields.localCapabilities.get(), set.get());
  EXPECT_EQ(fields.localCameraControl, 1);
  ASSERT_TRUE(fields.keys.has_value());
  EXPECT_EQ(std::memcmp(&*fields.keys, &original, sizeof original), 0);
  ASSERT_TRUE(fields.participant.has_value());
  EXPECT_EQ(fields.participant->port, 5070);
  EXPECT_EQ(fields.participant->conference_id, 77u);
  // The four ports arrive in the order of the arguments. The values are all different and not in
  // rising order (1006 stands before 1004), so an exchange of two of them would be noticed.
  EXPECT_EQ(fields.mediaPorts[0], 1000);
  EXPECT_EQ(fields.mediaPorts[1], 1002);
  EXPECT_EQ(fields.mediaPorts[2], 1006);
  EXPECT_EQ(fields.mediaPorts[3], 1004);
  EXPECT_EQ(fields.mediaAddress, 0xFFFFFFFFu);
}

TEST_F(SipStackMessages, absent_key_records_and_participant_arrive_absent) {
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  capability_set_ptr set = capability_set_alloc();
  // The same set is passed as the offered and as the answer capabilities, and both pointers for
  // keys and participant are null. Null has to arrive as an empty optional, so that a receiver can
  // tell absent records from zeroed ones.
  ASSERT_TRUE(sipStack().setLocalCapabilities(handle, set, set, 1, nullptr, nullptr, 1, 2, 1000,
                                              1002, 1006, 1004, 0, 1));
  barrier();
  std::lock_guard lock(record.mutex);
  ASSERT_TRUE(record.capabilities.has_value());
  EXPECT_FALSE(record.capabilities->keys.has_value());
  EXPECT_FALSE(record.capabilities->participant.has_value());
  EXPECT_EQ(record.capabilities->localAnswerCapabilities.get(), set.get());
  EXPECT_EQ(record.capabilities->sendUpdate, 1);
  EXPECT_EQ(record.capabilities->mediaPorts[3], 1004);
}

TEST_F(SipStackMessages, local_identity_texts_arrive_whole) {
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  // 256 and 64 are the longest texts that setLocalIdentity accepts. Turning the received arrays
  // back into strings reads up to the NUL, so equality shows that nothing was cut and that the
  // terminator had room as well.
  std::string display(256, 'n');
  std::string password(64, 'p');
  ASSERT_TRUE(sipStack().setLocalIdentity(handle, display.c_str(), "", "Tallowbridge 1.0", "",
                                          password.c_str(), 1, 0));
  barrier();
  std::lock_guard lock(record.mutex);
  ASSERT_TRUE(record.identity.has_value());
  EXPECT_EQ(std::string(record.identity->displayName), display);
  EXPECT_EQ(std::string(record.identity->password), password);
  EXPECT_STREQ(record.identity->deviceName, "Tallowbridge 1.0");
  EXPECT_EQ(record.identity->tlsOption, 1);
  EXPECT_EQ(record.identity->focus, 0);
}

TEST_F(SipStackMessages, every_operation_posts_its_code) {
  ConnectionHandle h = sipStack().newConnection(kTunnel, 0);
  capability_set_ptr none;
  // From here the calls stand in the same order as the codes in the expected list; a call added or
  // moved needs its code added or moved with it. The null capability set handed to sendOptions is
  // accepted.
  ASSERT_TRUE(sipStack().ring(h));
  ASSERT_TRUE(sipStack().sendFastUpdateRequest(h, 1));
  ASSERT_TRUE(sipStack().sendOptions(h, none, 0));
  ASSERT_TRUE(sipStack().requestH239Token(h, 1));
  ASSERT_TRUE(sipStack().releaseH239Token(h));
  ASSERT_TRUE(sipStack().grantH239Token(h, 1));
  ASSERT_TRUE(sipStack().indicateH239TokenOwner(h, 0x1234));
  ASSERT_TRUE(sipStack().setH239LogicalChannel(h, 1));
  ASSERT_TRUE(sipStack().sendDtmf(h, '5', 100));
  ASSERT_TRUE(sipStack().sendFlowControl(h, 1, 0, 256000));
  ASSERT_TRUE(sipStack().sendReferProgress(h, 2));
  ASSERT_TRUE(sipStack().closeConnectionLocal(h));
  // closeConnectionLocal takes no reason; the call-up reports 2.
  ASSERT_TRUE(callbacks.waitFor(closedEvent(h, 2)));
  barrier();
  std::lock_guard lock(record.mutex);
  const std::vector<uint32_t> expected = {0x16000004, 0x16000006, 0x16000007, 0x16000008,
                                          0x16000009, 0x1600000a, 0x1600000c, 0x1600000d,
                                          0x1600000e, 0x1600000f, 0x16000010, 0x16000001};
  // Takes just the first twelve codes, since later messages such as the barrier's may follow them.
  // The twelve successful posts and the barrier ensure that at least that many were recorded.
  std::vector<uint32_t> seen(record.codes.begin(), record.codes.begin() + expected.size());
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(log().contains("Unrecognised message 16000007"));
}

TEST_F(SipStackMessages, a_literal_host_is_answered_at_once) {
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  sipStack().resolveHost(handle, "192.168.7.9", 42);
  barrier();
  std::lock_guard lock(record.mutex);
  ASSERT_TRUE(record.resolved.has_value());
  EXPECT_EQ(record.resolvedDestination, handle);
  EXPECT_EQ(record.resolved->address, 0xC0A80709u);
  EXPECT_EQ(record.resolved->value, 42u);
}

TEST_F(SipStackMessages, a_look_up_the_dns_client_refuses_is_answered_as_failed) {
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  // The DNS client is not running in this process: it refuses every look-up.
  sipStack().resolveHost(handle, "conference.example.com", 7);
  barrier();
  std::lock_guard lock(record.mutex);
  ASSERT_TRUE(record.resolved.has_value());
  // Address 0 is how a failed look-up is reported. The asker still gets its own value back, and no
  // look-up record stays in use.
  EXPECT_EQ(record.resolved->address, 0u);
  EXPECT_EQ(record.resolved->value, 7u);
  EXPECT_EQ(sipStack().dnsLookupsInUse(), 0u);
}

// --- Stale messages release what they carry ---

TEST_F(SipStackTest, a_stale_capabilities_message_releases_both_references) {
  ConnectionHandle old = sipStack().newConnection(kTunnel, 0);
  closeAndWait(old, 2);
  ConnectionHandle current = sipStack().newConnection(kTunnel, 0);
  // Confirms that the old handle differs from the live one in its generation alone, which is what
  // makes the messages below stale.
  ASSERT_EQ(current, old + 0x10000);
  {
    audio_capability audio{};
    capability_set_ptr set =
        capability_set_create(1, &audio, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, true, true);
    ASSERT_TRUE(set);
    // This message carries two references to the set, while the connect and options messages that
    // follow carry one each. All of them have to be given back although no connection accepts the
    // messages.
    ASSERT_TRUE(sipStack().setLocalCapabilities(old, set, set, 1, nullptr, nullptr, 0, 0, 1000,
                                                1002, 1006, 1004, 0, 1));
    ASSERT_TRUE(sipStack().connect(old, sip_no_registration, "", "", "", "d", "d", 0, 0, set, 1,
                                   nullptr, nullptr, 1, 2, 3, 4, 0));
    ASSERT_TRUE(sipStack().sendOptions(old, set, 1));
    // Inside the block on purpose: the messages are handled first, then the local pointer goes out
    // of scope. After that no reference should remain, and every pool can be checked for being
    // full.
    barrier();
  }
  EXPECT_EQ(log().count("Stale connection message"), 3u);
  EXPECT_TRUE(everyCapabilityPoolFull());
}

TEST_F(SipStackTest, a_stale_or_unaddressed_tunnelled_message_gives_its_state_back) {
  ConnectionHandle old = sipStack().newConnection(kTunnel, 0);
  closeAndWait(old, 2);
  ASSERT_NE(sipStack().newConnection(kTunnel, 0), sip_no_connection);
  // Four ways to miss a connection: a handle of an earlier generation, the value for no
  // connection, slot 7 in a table of five, and a handle whose top bits 00 name no kind of object.
  const uint32_t destinations[] = {old, sip_no_connection, 0xC0000007u, 0x1FFFFFFFu};
  for (uint32_t destination : destinations) {
    SCOPED_TRACE(destination);
    // Taking in the message succeeds for every destination, because the handle is judged only when
    // the main thread reads it. The assembly object travels with the message until then and has to
    // be given back on each of these paths. The subtraction leaves out the literal's NUL.
    ASSERT_TRUE(tunneledControlMessage(destination, kInvite, sizeof kInvite - 1, 1, 2, 3, 4));
    barrier();
    EXPECT_EQ(sipStack().rfc822StatesInUse(), 0u);
  }
  EXPECT_TRUE(log().contains("Stale connection message"));
  EXPECT_GE(log().count("Discard"), 2u);
}

// --- Messages through the tunnel ---

struct Received {
  std::mutex mutex;
  // Entry i belongs to entry i of bodies; onReceived adds both under one lock.
  std::vector<std::pair<bool, std::vector<std::string>>> messages;  // is-response, texts
  std::vector<std::string> bodies;
};
Received* received = nullptr;

// Copies the header items and the body into strings of its own, because the assembly object goes
// back to its pool once the message is handled. The start line is item 0, split like a header:
// "SIP/2.0 200 OK" becomes the name "SIP/2.0" and the value "200 OK".
void onReceived(Connection*, bool isResponse, const Rfc822State& message) {
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < message.itemCount(); ++i)
    texts.push_back(std::string(message.headerItems()[i].name) + "|" +
                    message.headerItems()[i].value);
  std::lock_guard lock(received->mutex);
  received->messages.emplace_back(isResponse, texts);
  received->bodies.push_back(message.body());
}

TEST_F(SipStackTest, a_response_with_sdp_reaches_its_connection_as_a_response) {
  Received seen;
  // Set before the hook is installed, since onReceived follows the pointer without testing it.
  received = &seen;
  Connection::setReceivedMessageHook(onReceived);
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  ASSERT_TRUE(tunneledControlMessage(handle, kOkWithSdp, sizeof kOkWithSdp - 1, 0x0A000001, 443,
                                     0x0A000002, 5000));
  ASSERT_TRUE(tunneledControlMessage(handle, kInvite, sizeof kInvite - 1, 0, 0, 0, 0));
  barrier();
  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.messages.size(), 2u);
  EXPECT_TRUE(seen.messages[0].first);
  EXPECT_EQ(seen.messages[0].second.front(), "SIP/2.0|200 OK");
  // The status line and the seven headers of kOkWithSdp make eight items; the body is kept apart
  // from them.
  EXPECT_EQ(seen.messages[0].second.size(), 8u);
  EXPECT_EQ(seen.messages[0].second.back(), "Content-Length|35");
  EXPECT_EQ(seen.bodies[0], "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n");
  EXPECT_FALSE(seen.messages[1].first);
  EXPECT_EQ(seen.messages[1].second.front(), "INVITE|sip:b@example.com SIP/2.0");
  EXPECT_EQ(seen.bodies[1], "");
  EXPECT_EQ(sipStack().rfc822StatesInUse(), 0u);
}

struct IntakeCase {
  const char* name;
  // A string, not a plain pointer, so that the length passed on is exactly that of the bytes and
  // the empty case has length 0.
  std::string bytes;
  const char* logged;  // a line the refusal logs
};

TEST_F(SipStackTest, messages_that_are_not_whole_are_not_posted_and_give_their_state_back) {
  const std::string head = "SIP/2.0 200 OK\r\nCall-ID: 1\r\n";
  const IntakeCase cases[] = {
      {"a line with no blank or colon", "NOSEPARATOR\r\n\r\n", "SIP Message Parsing failed"},
      {"a bare CR LF", "\r\n", "Discarding unparsable SIP message"},
      {"bytes without CR LF", "SIP/2.0 200 OK", "Incomplete SIP tunneled message"},
      {"a head without its empty line", head, "Incomplete SIP tunneled message"},
      {"a body shorter than announced", head + "Content-Length: 100\r\n\r\nshort",
       "Incomplete SIP tunneled message"},
      {"a body longer than announced", head + "Content-Length: 2\r\n\r\nlonger",
       "SIP message payload too long"},
      {"a body that does not fit", head + "Content-Length: 8192\r\n\r\n" + std::string(8192, 'b'),
       "SIP message too large"},
      {"nothing", "", "SIP Message Parsing failed"},
  };
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  for (const IntakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    log().clear();
    // A refusal shows in the return value and nothing is posted, so the count of assembly objects
    // can be checked at once, without a barrier.
    EXPECT_FALSE(tunneledControlMessage(handle, c.bytes.data(),
                                        static_cast<uint32_t>(c.bytes.size()), 0, 0, 0, 0));
    EXPECT_TRUE(log().contains(c.logged));
    EXPECT_EQ(sipStack().rfc822StatesInUse(), 0u);
  }
  // A body of 8191 bytes still fits with its NUL.
  std::string fits = head + "Content-Length: 8191\r\n\r\n" + std::string(8191, 'b');
  // The largest body that is accepted: 8191 bytes and the NUL fill 8192, while the 8192-byte body
  // in the table is one too many. This message is posted, so its assembly object comes back later;
  // the fixture's TearDown waits and checks for that.
  EXPECT_TRUE(tunneledControlMessage(handle, fits.data(), static_cast<uint32_t>(fits.size()), 0,
                                     0, 0, 0));
}

TEST_F(SipStackTest, when_every_assembly_object_is_taken_the_tunnel_message_is_ignored) {
  // Holds all ten assembly objects so that the tunnel message finds none. They must be released
  // before the test ends, as TearDown expects none in use.
  std::vector<Rfc822State*> taken;
  for (uint32_t i = 0; i < 10; ++i) {
    taken.push_back(sipStack().getRfc822State());
    ASSERT_NE(taken.back(), nullptr);
  }
  EXPECT_EQ(sipStack().getRfc822State(), nullptr);
  EXPECT_TRUE(log().contains("out of RFC822 state objects"));
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  EXPECT_FALSE(tunneledControlMessage(handle, kInvite, sizeof kInvite - 1, 0, 0, 0, 0));
  EXPECT_TRUE(log().contains("Ignoring tunneled control message"));
  for (Rfc822State* state : taken) sipStack().releaseRfc822State(state);
  EXPECT_EQ(sipStack().rfc822StatesInUse(), 0u);
}

// --- Message logging ---

struct LoggedMessage {
  SipMessageLogRecord record;
  std::string text;
};
// The logging function is given no user pointer, so its results are collected in globals. They
// outlive a single test and are therefore cleared at the start of the one that uses them.
std::mutex logged_mutex;
std::vector<LoggedMessage> logged_messages;

int32_t logMessage(const SipMessageLogRecord* record, const char* text, uint32_t length) {
  std::lock_guard lock(logged_mutex);
  // Copies the record and exactly length bytes of text, so the entries can still be examined after
  // the call has returned.
  logged_messages.push_back({*record, std::string(text, length)});
  return 17;
}

TEST_F(SipStackTest, tunnelled_messages_are_logged_with_their_label_once_logging_starts) {
  {
    std::lock_guard lock(logged_mutex);
    logged_messages.clear();
  }
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  ASSERT_TRUE(tunneledControlMessage(handle, kInvite, sizeof kInvite - 1, 0, 0, 0, 0));
  ASSERT_TRUE(sipStack().setLogging(logMessage));
  // Logging is switched by a queue message. The barrier makes sure the switch has been handled
  // before the next message is taken in; the one after the stop does the same for the last INVITE.
  // Only the 200 OK between the two is logged.
  barrier();
  ASSERT_TRUE(tunneledControlMessage(handle, kOkWithSdp, sizeof kOkWithSdp - 1, 0x0A000001, 443,
                                     0x0A000002, 5000));
  ASSERT_TRUE(sipStack().setLogging(nullptr));
  barrier();
  ASSERT_TRUE(tunneledControlMessage(handle, kInvite, sizeof kInvite - 1, 0, 0, 0, 0));
  barrier();
  // The call answered each malformed INVITE through a server transaction that
  // keeps its request until it ends; ending the call hands them back.
  closeAndWait(handle, 2);
  std::lock_guard lock(logged_mutex);
  ASSERT_EQ(logged_messages.size(), 1u);
  const LoggedMessage& message = logged_messages[0];
  EXPECT_EQ(message.text, kOkWithSdp);
  // The label comes from the status line: "200 OK" with its blank replaced by an underscore.
  EXPECT_STREQ(message.record.label, "200_OK");
  EXPECT_EQ(message.record.direction, 0);
  EXPECT_EQ(message.record.handle, 0u);
  EXPECT_EQ(message.record.kind, 4u);
  EXPECT_EQ(ip_address_to_ipv4(message.record.sourceAddress), 0x0A000001u);
  EXPECT_EQ(message.record.sourcePort, 443);
  EXPECT_EQ(ip_address_to_ipv4(message.record.destinationAddress), 0x0A000002u);
  EXPECT_EQ(message.record.destinationPort, 5000);
  EXPECT_EQ(message.record.wallClockMs, timer_wall_clock_ms());  // the manual clock stands still
  EXPECT_TRUE(log().contains("QUEUE_RX: MSG_START_LOGGING"));
  EXPECT_TRUE(log().contains("QUEUE_RX: MSG_STOP_LOGGING"));
}

TEST(MessageLogLabel, keeps_letters_and_digits_and_cuts_at_40) {
  // Each byte that is not an ASCII letter or digit becomes one underscore, so the two-byte
  // character in the fifth case gives two. The last text has 43 characters and loses its final
  // three.
  const std::pair<const char*, const char*> cases[] = {
      {"200 OK", "200_OK"},
      {"INVITE", "INVITE"},
      {"486 Busy Here", "486_Busy_Here"},
      {"", ""},
      {"\xC3\xA9t\xC3\xA9", "__t__"},  // bytes beyond ASCII are not letters here
      {"1234567890123456789012345678901234567890ABC", "1234567890123456789012345678901234567890"},
  };
  for (const auto& [summary, label] : cases) {
    SipMessageLogRecord record{};
    // Fills the label with a visible letter first, so that a missing terminator would show as
    // trailing x characters.
    std::memset(record.label, 'x', sizeof record.label);
    messageLogLabel(&record, summary);
    EXPECT_STREQ(record.label, label) << summary;
  }
  SipMessageLogRecord record{};
  // A null summary is allowed and gives the empty label.
  messageLogLabel(&record, nullptr);
  EXPECT_STREQ(record.label, "");
}

// --- Call-ups ---

TEST_F(SipStackTest, a_table_of_null_slots_runs_the_stack_without_reporting) {
  // The fixture has already started a stack, and init is refused while one runs.
  sipStack().shutdown();
  SipStackConfig quiet = config;
  quiet.callbacks = SipCallbacks{};
  quiet.userData = nullptr;
  ASSERT_TRUE(sipStack().init(quiet));
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  ASSERT_TRUE(sipStack().closeConnection(handle, 2));
  // With no call-ups there is no destroyed event to wait for, so closeAndWait cannot be used; the
  // barrier shows that the close was handled.
  barrier();
  EXPECT_EQ(sipStack().countActiveConnections(), 0u);
  EXPECT_TRUE(callbacks.events().empty());
}

// --- Status page ---

TEST_F(SipStackTest, status_page_lists_the_pools_and_active_connections) {
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  char storage[4096];
  TextBuffer page{storage, sizeof storage, 0};
  // Makes the buffer a valid empty string, so that reading it below is well defined even if the
  // page writes nothing.
  storage[0] = '\0';
  sipStack().statusPage(&page);
  std::string text = storage;
  EXPECT_NE(text.find("Endpoint SIP(S):<br>\n"), std::string::npos);
  EXPECT_NE(text.find("Num active connections = 1/5 <br>\n"), std::string::npos);
  EXPECT_NE(text.find("Num active registrations = 0/2 <br>\n"), std::string::npos);
  EXPECT_NE(text.find("Num free server transactions = 20/20 <br>\n"), std::string::npos);
  EXPECT_NE(text.find("Num free client transactions = 20/20 <br>\n"), std::string::npos);
  EXPECT_NE(text.find("Unprocessed UDP messages waiting 0/64 <br>\n"), std::string::npos);
  EXPECT_NE(text.find("<b>Active connection status list:</b><br>\n"), std::string::npos);
  EXPECT_NE(text.find("Connection " + handleText(handle).substr(0) + ": not connected, not closing."),
            std::string::npos);
  // The list's heading appears only when there is something to list; no registration is active
  // here.
  EXPECT_EQ(text.find("Active registration status list"), std::string::npos);
}

// --- Initialisation ---

class SipStackInit : public SipStackFixture {
 public:
  // The constructor runs before SetUp, which reads this flag. The configuration is still filled
  // in, but starting the stack is left to each test.
  SipStackInit() { startStack = false; }
};

TEST_F(SipStackInit, a_failed_init_leaves_nothing_behind_and_may_be_tried_again) {
  SipStackConfig empty = config;
  empty.numConnections = 0;  // a queue of no bytes cannot be made
  EXPECT_FALSE(sipStack().init(empty));
  EXPECT_TRUE(log().contains("Failed to initialise SIP"));
  EXPECT_FALSE(sipStack().isRunning());
  // The second attempt uses the full configuration and has to succeed, which it could not do if
  // the failed one had left the stack marked as running.
  ASSERT_TRUE(sipStack().init(config));
  EXPECT_FALSE(sipStack().init(config));  // once only while running
  EXPECT_TRUE(log().contains("SIP initialied OK"));
}

TEST_F(SipStackInit, no_worker_threads_is_fine) {
  SipStackConfig noWorkers = config;
  noWorkers.numWorkerThreads = 0;
  ASSERT_TRUE(sipStack().init(noWorkers));
  ConnectionHandle handle = sipStack().newConnection(kTunnel, 0);
  // Waiting for the destroyed call-up shows that a connection can be opened and closed with no
  // worker at all.
  closeAndWait(handle, 2);
}

TEST_F(SipStackInit, the_focus_byte_is_read_at_init) {
  const uint8_t focus = 1;
  SipStackConfig withFocus = config;
  // The configuration holds a pointer to the byte, not its value. After a restart with the plain
  // configuration the focus reads 0, so the earlier value does not survive a shutdown.
  withFocus.isFocus = &focus;
  ASSERT_TRUE(sipStack().init(withFocus));
  EXPECT_EQ(sipStack().focus(), 1);
  sipStack().shutdown();
  ASSERT_TRUE(sipStack().init(config));
  EXPECT_EQ(sipStack().focus(), 0);
}

TEST_F(SipStackTest, counters_start_at_random_words_and_count_up) {
  // Each call returns the present value and then moves on by one. The start is not known in
  // advance, so the second value is checked against the first.
  uint32_t branch = sipStack().takeBranch();
  EXPECT_EQ(sipStack().takeBranch(), branch + 1);
  // (first mod 65535) x 65536 + (second mod 65535): the low half is never 0xFFFF.
  EXPECT_NE(branch & 0xFFFF, 0xFFFFu);
  // Unlike the branch counter, this one starts at 0 after init.
  EXPECT_EQ(sipStack().takeSdpCounter(), 0u);
  EXPECT_EQ(sipStack().takeSdpCounter(), 1u);
}

}  // namespace
