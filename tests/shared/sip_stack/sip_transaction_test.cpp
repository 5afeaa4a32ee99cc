// Transactions step by step: the client response rules as one table, route
// states, the server request rules, the response a server transaction sends,
// the pools and the status texts. Timer schedules are in
// sip_transaction_timer_concurrency_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "tests/shared/sip_stack/sip_transaction_fixture.h"

namespace sip_transaction_test {
namespace {

// The tests choose a transport for its timers. Over TCP a client INVITE goes out once; over the
// tunnel it is retransmitted, but the transaction ends at once after a 200.
constexpr uint32_t kTcp = SIP_TRANSPORT_TCP;
constexpr uint32_t kTunnel = SIP_TRANSPORT_TUNNELLED;

class Transactions : public TransactionFixture {
 protected:
  // The text is built in a local array, and the returned std::string copies it before the array
  // goes out of scope. The array starts uninitialised, so the copy relies on statusText leaving a
  // terminated string.
  std::string statusOf(const ClientTransaction& transaction) {
    char text[256];
    TextBuffer buffer{text, sizeof text, 0};
    transaction.statusText(&buffer);
    return text;
  }
  // The server overload works in the same way, so a test can call statusOf on either kind of
  // transaction.
  std::string statusOf(const ServerTransaction& transaction) {
    char text[256];
    TextBuffer buffer{text, sizeof text, 0};
    transaction.statusText(&buffer);
    return text;
  }
};

// --- Client response rules ---

enum class Kind { invite, non_invite };

// One row is one complete run: inState brings a new transaction to kind and state, then
// takeResponse gets statusCode and the outcome is compared with flags and after.
struct ResponseRuleCase {
  Kind kind;
  ClientTransaction::State state;
  uint32_t statusCode;
  // Spelled as flagsText builds it: names joined by '+' in the fixed order request, final,
  // success, terminated, error, repeat, or "none" when no flag is set. A row with "success+final"
  // could therefore never match.
  const char* flags;
  ClientTransaction::State after;
};

using CS = ClientTransaction;
// (type, state, status class) -> event flags and the state after, as RFC 3261
// 17.1 and this stack's rules give them.
const ResponseRuleCase kResponseRules[] = {
    {Kind::invite, CS::idle, 180, "none", CS::idle},  // logged only
    {Kind::invite, CS::idle, 700, "error", CS::idle},
    {Kind::non_invite, CS::idle, 200, "none", CS::idle},
    {Kind::invite, CS::resolving, 200, "error", CS::resolving},
    {Kind::non_invite, CS::opening_tcp, 200, "error", CS::opening_tcp},
    {Kind::invite, CS::trying, 100, "none", CS::proceeding},
    {Kind::invite, CS::trying, 200, "final+success", CS::completed},
    {Kind::invite, CS::trying, 486, "final", CS::completed},
    {Kind::invite, CS::trying, 700, "error", CS::trying},
    {Kind::non_invite, CS::trying, 100, "none", CS::proceeding},
    {Kind::non_invite, CS::trying, 202, "final+success", CS::completed},
    {Kind::non_invite, CS::trying, 302, "final", CS::completed},
    {Kind::non_invite, CS::trying, 603, "final", CS::completed},
    {Kind::non_invite, CS::trying, 50, "error", CS::trying},
    {Kind::invite, CS::proceeding, 183, "none", CS::proceeding},
    {Kind::invite, CS::proceeding, 200, "final+success", CS::completed},
    {Kind::invite, CS::proceeding, 600, "final", CS::completed},
    {Kind::invite, CS::proceeding, 999, "error", CS::proceeding},
    {Kind::non_invite, CS::proceeding, 200, "final+success", CS::completed},
    {Kind::non_invite, CS::proceeding, 401, "final", CS::completed},
    {Kind::invite, CS::completed, 180, "success+repeat", CS::completed},  // as the stack has it
    {Kind::invite, CS::completed, 200, "success+repeat", CS::completed},
    {Kind::invite, CS::completed, 404, "repeat", CS::completed},
    {Kind::invite, CS::completed, 999, "error", CS::completed},
    {Kind::non_invite, CS::completed, 100, "none", CS::completed},
    {Kind::non_invite, CS::completed, 200, "none", CS::completed},
    {Kind::non_invite, CS::completed, 500, "none", CS::completed},
    {Kind::invite, CS::terminated, 200, "error", CS::terminated},
};

// The table runs as separate tests, one per row, each with a fresh fixture, so no transaction,
// event or timer message carries over from one row to the next.
class ResponseRules : public Transactions,
                      public ::testing::WithParamInterface<ResponseRuleCase> {
 protected:
  // A transaction of the kind in `state`. Over the tunnel the first final
  // ends it at once (timer D, 0 ms), which gives the terminated state.
  ClientTransaction* inState(Kind kind, ClientTransaction::State state) {
    // One type stands for each kind. It has to agree with methodOf and with the method named in
    // the test body, because a response naming another method is refused before the state rules
    // matter.
    uint32_t type = kind == Kind::invite ? TRANSACTION_INVITE_WITH_SDP : TRANSACTION_BYE;
    ClientTransaction* transaction = newClient();
    if (transaction == nullptr) return nullptr;
    TransactionEvent event{};
    switch (state) {
      case CS::idle:
        // The last argument defers the send, so the transaction stays idle although its route is
        // ready.
        EXPECT_TRUE(transaction->start(type, transportOf(kTunnel), kOwnerHandle, 1,
                                       FakeOwner::clientSend, &owner, 1, ROUTE_READY, true));
        break;
      case CS::resolving:
      case CS::opening_tcp:
        // A route that is not ready keeps the request back. Which waiting state results depends on
        // the route: ROUTE_NEEDS_RESOLVING gives resolving and ROUTE_CONNECTING gives opening_tcp.
        EXPECT_TRUE(transaction->start(type, transportOf(kTcp), kOwnerHandle, 1,
                                       FakeOwner::clientSend, &owner, 1,
                                       state == CS::resolving ? ROUTE_NEEDS_RESOLVING
                                                              : ROUTE_CONNECTING,
                                       false));
        break;
      default:
        // With a ready route the request goes out during start and the state is trying. The later
        // states are reached from here by feeding in responses.
        EXPECT_TRUE(transaction->start(type, transportOf(kTunnel), kOwnerHandle, 1,
                                       FakeOwner::clientSend, &owner, 1, ROUTE_READY, false));
        // A provisional response moves either kind from trying to proceeding.
        if (state == CS::proceeding) transaction->takeResponse(100, methodOf(type), nullptr, &event);
        // This relies on the order of the State values: completed and terminated must compare
        // greater than or equal to completed, and trying and proceeding less. A new state inserted
        // in the enum could change which rows get the 200.
        if (state >= CS::completed) transaction->takeResponse(200, methodOf(type), nullptr, &event);
        // settle hands over the timer message without moving the clock. The completed rows skip
        // it, so their transaction stays completed even though its 0 ms timer may already have
        // fired.
        if (state == CS::terminated) settle();
        break;
    }
    // The set-up is checked here so that a row which fails to reach its starting state is told
    // apart from one whose rule is wrong. It is an EXPECT because ASSERT macros need a function
    // returning void.
    EXPECT_EQ(transaction->currentState(), state);
    return transaction;
  }
  // Covers the two types inState uses; any type other than BYE is taken for an INVITE, so a new
  // type in inState needs its own name here.
  static const char* methodOf(uint32_t type) { return type == TRANSACTION_BYE ? "BYE" : "INVITE"; }
};

// The event under test is separate from the one used in inState, so flags raised while reaching
// the starting state cannot satisfy a row.
TEST_P(ResponseRules, give_their_flags_and_state) {
  const ResponseRuleCase& rule = GetParam();
  ClientTransaction* transaction = inState(rule.kind, rule.state);
  ASSERT_NE(transaction, nullptr);
  TransactionEvent event{};
  transaction->takeResponse(rule.statusCode, rule.kind == Kind::invite ? "INVITE" : "BYE",
                            nullptr, &event);
  EXPECT_EQ(flagsText(event), rule.flags);
  EXPECT_EQ(transaction->currentState(), rule.after);
  // The status code is noted even when the response is refused. An INVITE in trying that gets 700
  // reports "error" and stays in trying, yet its last status code is 700.
  EXPECT_EQ(transaction->lastStatusCode(), rule.statusCode);
}

// The generated test names end in the row's index, so inserting a row in the middle of the table
// renumbers the tests after it.
INSTANTIATE_TEST_SUITE_P(Table, ResponseRules, ::testing::ValuesIn(kResponseRules));

// The method is checked before the state rules: without that check, the 200 for a BYE would
// complete the INVITE and stop its retransmission.
TEST_F(Transactions, a_response_to_another_method_is_refused_whole) {
  ClientTransaction* invite = startClient(TRANSACTION_INVITE, kTcp);
  TransactionEvent event{};
  invite->takeResponse(200, "BYE", nullptr, &event);
  EXPECT_EQ(flagsText(event), "error");
  EXPECT_EQ(invite->currentState(), ClientTransaction::trying);  // not completed by it
  EXPECT_TRUE(log().contains("Unexpected BYE response"));
  // A replay must not let the refused 200 through, so the mismatch has to be reported a second
  // time.
  invite->replayResponse(&event);
  EXPECT_EQ(flagsText(event), "error");
  invite->takeResponse(200, "invite", nullptr, &event);  // methods compare without case
  EXPECT_EQ(flagsText(event), "final+success");
}

// The outcome depends on the state at the time of the replay. The first 200 moves the INVITE from
// trying to completed, so the same 200 replayed meets the completed rule and gives
// "success+repeat" instead of "final+success".
TEST_F(Transactions, replaying_a_response_runs_the_rules_again) {
  ClientTransaction* invite = startClient(TRANSACTION_INVITE, kTcp);
  TransactionEvent event{};
  invite->takeResponse(200, "INVITE", nullptr, &event);
  invite->replayResponse(&event);
  EXPECT_EQ(flagsText(event), "success+repeat");
}

// The owner reuses its message after handing it in, so the transaction must not merely point at
// it. Resetting the original before reading the stored one shows that the two are independent.
TEST_F(Transactions, a_client_transaction_keeps_a_copy_of_its_last_response) {
  auto message = std::make_unique<Rfc822State>();
  static constexpr char kOk[] = "SIP/2.0 200 OK\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n";
  // The length leaves out the literal's terminating zero, which is not part of the SIP message. A
  // result above 0 is required before the message is used.
  ASSERT_GT(message->feedWhole(kOk, sizeof kOk - 1), 0);
  ClientTransaction* bye = startClient(TRANSACTION_BYE, kTcp);
  TransactionEvent event{};
  bye->takeResponse(200, "BYE", message.get(), &event);
  message->reset();  // the owner gives its message back
  ASSERT_NE(bye->lastResponseMessage(), nullptr);
  // Item 0 is taken by the start line, so the CSeq header, the first real header, is item 1.
  EXPECT_STREQ(bye->lastResponseMessage()->headerItems()[1].value, "1 BYE");
  // The count covers the transaction's copy. The test's own message, made with make_unique, is not
  // part of it.
  EXPECT_EQ(sipStack().rfc822StatesInUse(), 1u);
  // Freeing takes the address of the pointer and sets it to null, and gives the copied message
  // back to the stack along with the record.
  freeClientTransaction(&bye);
  EXPECT_EQ(bye, nullptr);
  EXPECT_EQ(sipStack().rfc822StatesInUse(), 0u);
}

// --- Client route states ---

TEST_F(Transactions, a_client_transaction_waits_for_its_route_and_sends_when_it_is_ready) {
  // A waiting transaction moves forward through resolving, opening_tcp and trying as its route
  // does. routeChanged returns true as long as the transaction survives, including when it ignores
  // an unexpected route state and only logs it.
  ClientTransaction* invite = newClient();
  // The 3 passed here is the value matchesTransit is asked about at the end.
  ASSERT_TRUE(invite->start(TRANSACTION_INVITE, transportOf(kTcp), kOwnerHandle, 7,
                            FakeOwner::clientSend, &owner, 3, ROUTE_NEEDS_RESOLVING, false));
  EXPECT_EQ(invite->currentState(), ClientTransaction::resolving);
  // ROUTE_RESOLVING belongs to the same stage as ROUTE_NEEDS_RESOLVING, so the state does not
  // move.
  EXPECT_TRUE(invite->routeChanged(ROUTE_RESOLVING));
  EXPECT_EQ(invite->currentState(), ClientTransaction::resolving);
  EXPECT_TRUE(invite->routeChanged(ROUTE_NEEDS_CONNECTION));
  EXPECT_EQ(invite->currentState(), ClientTransaction::opening_tcp);
  EXPECT_TRUE(invite->routeChanged(ROUTE_NEEDS_RESOLVING));  // no way back
  EXPECT_EQ(invite->currentState(), ClientTransaction::opening_tcp);
  EXPECT_TRUE(log().contains("Unexpected client transaction set to resolving"));
  // Up to this point nothing may have been sent, whatever number of route changes came in.
  EXPECT_TRUE(owner.clientSends.empty());
  EXPECT_TRUE(invite->routeChanged(ROUTE_READY));
  EXPECT_EQ(invite->currentState(), ClientTransaction::trying);
  // A second ready report is logged and otherwise ignored. If it acted like the first, the request
  // would go out twice; the single send counted below rules that out.
  EXPECT_TRUE(invite->routeChanged(ROUTE_READY));
  EXPECT_TRUE(log().contains("Unexpected client transaction set to open"));
  EXPECT_EQ(owner.clientSends.size(), 1u);
  EXPECT_TRUE(invite->isActive());
  EXPECT_TRUE(invite->isStarted());
  EXPECT_TRUE(invite->matchesTransit(3));
  EXPECT_FALSE(invite->matchesTransit(4));
}

// A transaction still waiting for its route has sent nothing, so when the route is lost it is
// cleared at once instead of being left to a timer.
TEST_F(Transactions, a_lost_route_clears_a_waiting_client_transaction) {
  ClientTransaction* info = newClient();
  ASSERT_TRUE(info->start(TRANSACTION_INFO_DTMF, transportOf(kTcp), kOwnerHandle, 2,
                          FakeOwner::clientSend, &owner, 3, ROUTE_CONNECTING, false));
  // The false result tells the owner that the transaction was cleared. The record itself can still
  // be read, and the checks below see it back at its unstarted values.
  EXPECT_FALSE(info->routeChanged(ROUTE_FAILED));
  EXPECT_TRUE(log().contains("Clearing client transaction due to lost route"));
  EXPECT_EQ(info->currentState(), ClientTransaction::idle);
  EXPECT_EQ(info->transactionType(), uint32_t{TRANSACTION_NONE});
  EXPECT_EQ(info->ownerHandle(), 0xFFFFFFFFu);
  // Once cleared, the record no longer answers to its old transit, so a later change of that route
  // cannot pick it up.
  EXPECT_FALSE(info->matchesTransit(3));
  EXPECT_TRUE(owner.clientSends.empty());
}

// A deferred start leaves a gap between start and the first send in which the owner can still
// change the request. The next ROUTE_READY closes the gap and sends it.
TEST_F(Transactions, a_deferred_start_sends_with_the_credentials_set_afterwards) {
  ClientTransaction* invite = newClient();
  ASSERT_TRUE(invite->start(TRANSACTION_INVITE, transportOf(kTcp), kOwnerHandle, 1,
                            FakeOwner::clientSend, &owner, 1, ROUTE_READY, true));
  EXPECT_EQ(invite->currentState(), ClientTransaction::idle);
  EXPECT_TRUE(owner.clientSends.empty());
  invite->setWithCredentials(true);
  EXPECT_TRUE(invite->routeChanged(ROUTE_READY));
  EXPECT_EQ(owner.clientSends.size(), 1u);
  // Although delayed, this is the first send, so it carries start flag 1 just as an immediate one
  // does.
  EXPECT_EQ(owner.startFlags, (std::vector<uint8_t>{1}));
}

// --- Server request rules ---

TEST_F(Transactions, a_request_of_another_method_is_refused) {
  // The method must fit the transaction's type. A refused request sets "error" and is not
  // answered, which the empty send list at the end confirms for both transactions.
  ServerTransaction* invite = startServer(TRANSACTION_INVITE, kTcp);
  TransactionEvent event{};
  invite->onRequest(SIP_METHOD_BYE, "BYE", nullptr, &event);
  EXPECT_EQ(flagsText(event), "error");
  EXPECT_TRUE(log().contains("Unexpected BYE request"));
  ServerTransaction* bye = startServer(TRANSACTION_BYE, kTcp);
  bye->onRequest(SIP_METHOD_ACK, "ACK", nullptr, &event);  // an ACK belongs to an INVITE only
  EXPECT_EQ(flagsText(event), "error");
  EXPECT_TRUE(owner.serverSends.empty());
}

// A retransmitted INFO reported again would give the application its DTMF
// digit twice; a retransmitted INVITE would offer the call again.
TEST_F(Transactions, a_retransmitted_request_is_answered_again_but_not_reported_again) {
  // The tunnel is used here for an INFO and an INVITE side by side, to show that the two types
  // treat a repeat alike.
  ServerTransaction* info = startServer(TRANSACTION_INFO_RECEIVED, kTunnel);
  ServerTransaction* invite = startServer(TRANSACTION_INVITE, kTunnel);
  TransactionEvent event{};
  info->onRequest(SIP_METHOD_INFO, "INFO", nullptr, &event);
  EXPECT_EQ(flagsText(event), "request+success");
  invite->onRequest(SIP_METHOD_INVITE, "INVITE", nullptr, &event);
  EXPECT_EQ(flagsText(event), "request+success");
  for (int repeat = 0; repeat < 2; ++repeat) {
    info->onRequest(SIP_METHOD_INFO, "INFO", nullptr, &event);
    EXPECT_EQ(flagsText(event), "none");
    invite->onRequest(SIP_METHOD_INVITE, "INVITE", nullptr, &event);
    EXPECT_EQ(flagsText(event), "none");
  }
  // Two transactions, each with one first request and two repeats, make 2 x 3 = 6 sends. The clock
  // stands still throughout, so no timer adds to them.
  EXPECT_EQ(owner.serverSends.size(), 6u);  // each answered every time
}

TEST_F(Transactions, an_ack_of_a_refusal_gives_request_and_final_without_success) {
  ServerTransaction* invite = startServer(TRANSACTION_INVITE_WITH_SDP, kTunnel);
  // The reason is set before the request arrives, so the INVITE is answered straight away with a
  // refusal.
  invite->setResponseReason(SIP_REASON_BUSY_HERE);
  TransactionEvent event{};
  invite->onRequest(SIP_METHOD_INVITE, "INVITE", nullptr, &event);
  invite->onRequest(SIP_METHOD_ACK, "ack", nullptr, &event);
  // An ACK ends the exchange whatever the answer was, hence "final". Success is left out because
  // the response was an error; the ACK of a 200 gives "request+final+success".
  EXPECT_EQ(flagsText(event), "request+final");
  EXPECT_EQ(invite->currentState(), ServerTransaction::confirmed);
}

// A record taken from the pool but never started is still in state 0, for which there is no
// request rule. The request is reported as an error and logged with that number.
TEST_F(Transactions, a_request_in_no_known_state_is_refused) {
  ServerTransaction* unstarted = newServer();
  TransactionEvent event{};
  unstarted->onRequest(SIP_METHOD_INFO, "INFO", nullptr, &event);
  EXPECT_EQ(flagsText(event), "error");
  EXPECT_TRUE(log().contains("Request transaction in unrecognised state (0)"));
}

// Reporting and answering are separate steps here. The request is reported when it arrives, and
// "success" follows only when the route is ready and the response has gone out.
TEST_F(Transactions, a_request_waiting_for_its_route_is_answered_when_the_route_is_ready) {
  ServerTransaction* info = newServer();
  // The 5 and the branch given here are read back at the end, after the route change, to show that
  // they survive the wait.
  ASSERT_TRUE(info->start(TRANSACTION_INFO_RECEIVED, transportOf(kTcp), kOwnerHandle, 5,
                          "z9hG4bKabc", FakeOwner::serverSend, &owner, 2, ROUTE_NEEDS_CONNECTION));
  EXPECT_EQ(info->currentState(), ServerTransaction::opening_tcp);
  TransactionEvent event{};
  info->onRequest(SIP_METHOD_INFO, "INFO", nullptr, &event);
  EXPECT_EQ(flagsText(event), "request");
  info->onRequest(SIP_METHOD_INFO, "INFO", nullptr, &event);
  EXPECT_EQ(flagsText(event), "none");  // its retransmission is no news
  EXPECT_TRUE(owner.serverSends.empty());
  // routeChanged sends the waiting response itself, so it fills in an event just as onRequest
  // does, and the transaction moves on to completed.
  EXPECT_TRUE(info->routeChanged(ROUTE_READY, &event));
  EXPECT_EQ(flagsText(event), "success");
  EXPECT_EQ(info->currentState(), ServerTransaction::completed);
  EXPECT_EQ(owner.serverSends.size(), 1u);
  EXPECT_STREQ(info->requestBranch(), "z9hG4bKabc");
  EXPECT_EQ(info->cseqNumber(), 5u);
}

// Here the route is already lost when the transaction starts, so start itself returns false and
// the caller has to check it. The client test above loses its route later, through routeChanged.
TEST_F(Transactions, a_lost_route_clears_a_server_transaction) {
  ServerTransaction* bye = newServer();
  EXPECT_FALSE(bye->start(TRANSACTION_BYE, transportOf(kTcp), kOwnerHandle, 5, "z9hG4bKabc",
                          FakeOwner::serverSend, &owner, 2, ROUTE_FREE));
  EXPECT_TRUE(log().contains("Clearing server transaction due to lost route"));
  EXPECT_EQ(bye->currentState(), ServerTransaction::idle);
}

// The response a transaction holds and the SDP flags the owner is told.
struct ResponseCase {
  uint32_t type;
  // Passed to setResponseReason, which derives the status code and the error flag from it.
  uint32_t reason;
  uint32_t code;
  bool carriesSdp;
  // True for an INVITE that came without SDP, where the 200 has to make the offer; false where the
  // SDP answers an offer or there is none.
  bool sdpIsOffer;
};
// SDP needs both a successful response and a type that calls for it. An UPDATE without SDP gets a
// plain 200, and the refusals carry none even where the request brought an offer.
const ResponseCase kResponses[] = {
    {TRANSACTION_INVITE, SIP_REASON_OK, 200, true, true},  // the offer goes in the 2xx
    {TRANSACTION_INVITE_WITH_SDP, SIP_REASON_OK, 200, true, false},
    {TRANSACTION_INVITE_WITH_SDP, SIP_REASON_NO_SHARED_CODECS, 488, false, false},
    {TRANSACTION_UPDATE_WITH_SDP, SIP_REASON_OK, 200, true, false},
    {TRANSACTION_UPDATE_WITH_SDP, SIP_REASON_MEDIA_NOT_ACCEPTED_IN_UPDATE, 488, false, false},
    {TRANSACTION_UPDATE, SIP_REASON_OK, 200, false, false},
    {TRANSACTION_BYE, SIP_REASON_NO_SUCH_TRANSACTION, 481, false, false},
    {TRANSACTION_INFO_RECEIVED, 40, 403, false, false},  // a reason outside the table
};

// Like ResponseRules, this gives each row its own fixture, so the send list starts empty and
// serverSends[0] is the row's own response.
class ServerResponses : public Transactions, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(ServerResponses, carry_sdp_only_where_it_belongs) {
  const ResponseCase& response = GetParam();
  ServerTransaction* transaction = startServer(response.type, kTcp);
  // Before a request has arrived this only prepares the response. If it sent something, the count
  // of one send below would fail.
  transaction->setResponseReason(response.reason);
  EXPECT_EQ(transaction->responseIsError(), response.reason != SIP_REASON_OK);
  TransactionEvent event{};
  // The method is derived from the row's type, first as a name and then as a value, so a row
  // cannot pair a type with the wrong request.
  const char* method = sip_method_name(response.type);
  transaction->onRequest(sipMethodFromName(method), method, nullptr, &event);
  ASSERT_EQ(owner.serverSends.size(), 1u);
  // The expected time is 0 because the clock has not moved since the owner's origin was set.
  EXPECT_EQ(owner.serverSends[0],
            (ServerSend{0, response.code, response.carriesSdp, response.sdpIsOffer}));
}

INSTANTIATE_TEST_SUITE_P(Table, ServerResponses, ::testing::ValuesIn(kResponses));

// Once a response has gone out, changing it sends it again, so the test counts sends after each
// change.
TEST_F(Transactions, a_changed_response_goes_out_at_once_and_an_unchanged_one_does_not) {
  ServerTransaction* bye = startServer(TRANSACTION_BYE, kTcp);
  TransactionEvent event{};
  bye->onRequest(SIP_METHOD_BYE, "BYE", nullptr, &event);
  // The error flag and the code 200 are the same as before, and a new phrase alone does not count
  // as a change.
  bye->setResponse(false, 200, "Fine");
  EXPECT_EQ(owner.serverSends.size(), 1u);
  bye->setResponse(true, 200, "Fine");  // the error flag changed
  EXPECT_EQ(owner.serverSends.size(), 2u);
  // A reason replaces code and phrase together: the BYE now answers 486 with "Busy Here", which is
  // a change and goes out as the third send.
  bye->setResponseReason(SIP_REASON_BUSY_HERE);
  EXPECT_EQ(owner.serverSends.size(), 3u);
  EXPECT_EQ(owner.serverSends.back().code, 486u);
  EXPECT_STREQ(bye->responsePhrase(), "Busy Here");
}

// A phrase that is too long is shortened instead of refused: of the 100 characters here, the last
// 37 are dropped.
TEST_F(Transactions, a_reason_phrase_is_cut_to_63_characters) {
  ServerTransaction* bye = startServer(TRANSACTION_BYE, kTcp);
  std::string phrase(100, 'p');
  bye->setResponse(false, 200, phrase.c_str());
  EXPECT_EQ(std::string(bye->responsePhrase()), phrase.substr(0, 63));
}

// The server side has the same duty as the client: the request must remain readable after the
// owner has reset its own message.
TEST_F(Transactions, a_server_transaction_keeps_a_copy_of_the_request) {
  auto message = std::make_unique<Rfc822State>();
  static constexpr char kBye[] =
      "BYE sip:a@example.com SIP/2.0\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";
  ASSERT_GT(message->feedWhole(kBye, sizeof kBye - 1), 0);
  ServerTransaction* bye = startServer(TRANSACTION_BYE, kTcp);
  TransactionEvent event{};
  bye->onRequest(SIP_METHOD_BYE, "BYE", message.get(), &event);
  message->reset();
  ASSERT_NE(bye->requestMessage(), nullptr);
  // In a parsed request, item 0 is the request line and its name is the method.
  EXPECT_STREQ(bye->requestMessage()->headerItems()[0].name, "BYE");
  EXPECT_EQ(sipStack().rfc822StatesInUse(), 1u);
  freeServerTransaction(&bye);
  EXPECT_EQ(sipStack().rfc822StatesInUse(), 0u);
}

TEST_F(Transactions, the_response_headers_carry_the_type_and_go_back_with_the_transaction) {
  // Headers can be added before the transaction starts. start must fill in the type without
  // discarding what is already there, which the text read back below confirms.
  ServerTransaction* invite = newServer();
  ResponseHeaders& headers = invite->responseHeaders();
  EXPECT_EQ(headers.transactionType, 0u);
  ASSERT_TRUE(headers.addHeader("Call-ID", "7@10.0.0.1"));
  // The first header takes a block from the shared response buffers. TearDown expects none in use,
  // so the block has to go back with the transaction.
  EXPECT_EQ(responseBufferBlocksInUse(), 1u);
  ASSERT_TRUE(invite->start(TRANSACTION_INVITE_WITH_SDP, transportOf(kTcp), kOwnerHandle, 1,
                            "z9hG4bK1", FakeOwner::serverSend, &owner, 1, ROUTE_READY));
  EXPECT_EQ(headers.transactionType, uint32_t{TRANSACTION_INVITE_WITH_SDP});
  char text[64];
  headers.headers.read(text, sizeof text);
  EXPECT_STREQ(text, "Call-ID: 7@10.0.0.1\r\n");
  // The headers reference points into this record, so it must not be used after this call.
  freeServerTransaction(&invite);
  EXPECT_EQ(responseBufferBlocksInUse(), 0u);
  // The next use of the record starts with an empty set.
  ServerTransaction* next = newServer();
  // Text left from an earlier use would otherwise be sent with another transaction's response.
  EXPECT_EQ(next->responseHeaders().headers.length(), 0u);
}

// --- Pools ---

TEST_F(Transactions, the_client_pool_runs_out_after_4n_and_takes_records_back) {
  // The fixture's stack has 20 client records, so this array takes the whole pool.
  ClientTransaction* taken[20];
  // The loop variable is a reference to the pointer, so each new transaction is stored in the
  // array.
  for (ClientTransaction*& transaction : taken) transaction = newClient();
  // Called directly because newClient treats a null result as a test failure, while here null is
  // the expected answer.
  EXPECT_EQ(allocateClientTransaction(&owner.clients, &sipStack()), nullptr);
  EXPECT_TRUE(log().contains("Failed to allocate client transaction"));
  char text[1024];
  TextBuffer page{text, sizeof text, 0};
  sipStack().statusPage(&page);
  EXPECT_NE(std::string(text).find("Num free client transactions = 0/20 <br>\n"),
            std::string::npos);
  // The pools are separate: using up the client records leaves all 20 server records free.
  EXPECT_NE(std::string(text).find("Num free server transactions = 20/20 <br>\n"),
            std::string::npos);
  // A record from the middle has neighbours on both sides, so freeing it tests that the list is
  // joined up again.
  freeClientTransaction(&taken[7]);
  EXPECT_EQ(sipStack().transactionPoolSet()->freeClient(), 1u);
  // The owner's list stays whole around the freed record.
  uint32_t onList = 0;
  for (ClientTransaction* t = owner.clients.head; t != nullptr; t = t->nextInList()) ++onList;
  EXPECT_EQ(onList, 19u);
  // The freed record can be taken again. It goes on the owner's list, from which TearDown frees it
  // with the others.
  EXPECT_NE(newClient(), nullptr);
}

// Again the last call bypasses the helper, since newServer would report the expected null as a
// failure.
TEST_F(Transactions, the_server_pool_runs_out_after_4n) {
  for (int i = 0; i < 20; ++i) ASSERT_NE(newServer(), nullptr);
  EXPECT_EQ(allocateServerTransaction(&owner.servers, &sipStack()), nullptr);
  EXPECT_TRUE(log().contains("Failed to allocate server transaction"));
}

// A client transaction takes two numbers, one for each of its branches, and a server transaction
// takes one. If the first client has n and n + 1, the second has n + 2 and n + 3 and the server
// has n + 4.
TEST_F(Transactions, branches_and_ids_come_from_the_stacks_branch_counter) {
  ClientTransaction* first = newClient();
  ClientTransaction* second = newClient();
  ServerTransaction* server = newServer();
  uint32_t number = first->transactionId();
  char expected[sip_branch_bytes];
  // The number is written as eight hexadecimal digits with leading zeros, after the z9hG4bK prefix
  // that RFC 3261 requires of a branch.
  std::snprintf(expected, sizeof expected, "z9hG4bK%08x", number);
  EXPECT_STREQ(first->branchText(), expected);
  std::snprintf(expected, sizeof expected, "z9hG4bK%08x", number + 1);
  EXPECT_STREQ(first->secondBranchText(), expected);
  EXPECT_EQ(second->transactionId(), number + 2);
  EXPECT_EQ(server->transactionId(), number + 4);
  std::string branch = second->branchText();
  // Only the id takes the next number, n + 5. Timer messages find their transaction by id, so one
  // still carrying the old id no longer names this transaction.
  second->renewId();
  EXPECT_EQ(second->transactionId(), number + 5);
  EXPECT_EQ(second->branchText(), branch);  // the branch stays the request's
}

// --- Status texts ---

TEST_F(Transactions, status_texts_name_type_and_state) {
  ClientTransaction* client = newClient();
  EXPECT_EQ(statusOf(*client),
            "Client Transaction Type: NONE <br>Client Transaction State: idle <br>");
  // The text shows the SIP method and not the exact type, so TRANSACTION_INFO_H239 reads INFO and
  // TRANSACTION_INVITE_WITH_SDP below reads INVITE.
  ASSERT_TRUE(client->start(TRANSACTION_INFO_H239, transportOf(kTcp), kOwnerHandle, 1,
                            FakeOwner::clientSend, &owner, 1, ROUTE_NEEDS_RESOLVING, false));
  EXPECT_EQ(statusOf(*client),
            "Client Transaction Type: INFO <br>Client Transaction State: resolving for request "
            "<br>");
  // A started server transaction is in proceeding before any request has been passed to it.
  ServerTransaction* server = startServer(TRANSACTION_INVITE_WITH_SDP, kTcp);
  EXPECT_EQ(statusOf(*server),
            "Server Transaction Type: INVITE <br>Server Transaction State: proceeding <br>");
  TransactionEvent event{};
  // The INVITE is answered at once and the ACK then confirms it, so both requests are needed to
  // reach the last state.
  server->onRequest(SIP_METHOD_INVITE, "INVITE", nullptr, &event);
  server->onRequest(SIP_METHOD_ACK, "ACK", nullptr, &event);
  EXPECT_EQ(statusOf(*server),
            "Server Transaction Type: INVITE <br>Server Transaction State: confirmed <br>");
}

}  // namespace
}  // namespace sip_transaction_test
