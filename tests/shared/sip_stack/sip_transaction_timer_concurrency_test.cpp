// Transaction timers on the manual clock, through the stack's timer messages:
// retransmission schedules, the end of each transaction, the held final
// response of a server transaction and stale timer messages. Expected times
// are RFC 3261's (T1 = 500 ms, T2 = 4 s, 64 x T1 = 32 s).
#include <gtest/gtest.h>

#include <vector>

#include "tests/shared/sip_stack/sip_transaction_fixture.h"

namespace sip_transaction_test {
namespace {

using Times = std::vector<uint64_t>;
using Events = std::vector<FakeOwner::TimedEvent>;

// Over UDP the requests here are retransmitted, and completed transactions linger for late
// repeats.
constexpr uint32_t kUdp = SIP_TRANSPORT_UDP;
// TCP delivers reliably, so a client request is not retransmitted, but the timer that ends an
// unanswered INVITE still runs.
constexpr uint32_t kTcp = SIP_TRANSPORT_TCP;
// The tunnel mixes the two: an INVITE is retransmitted as over UDP, yet its timer D takes 0 ms.
constexpr uint32_t kTunnel = SIP_TRANSPORT_TUNNELLED;

// Send times of an INVITE over an unreliable transport: intervals of
// 0.5, 1, 2, 4, 8 and 16 s.
const Times kInviteRetransmissions = {0, 500, 1'500, 3'500, 7'500, 15'500, 31'500};

// Times are counted from the owner's origin, which SetUp sets to the current clock, so a
// transaction started before the first runUntil starts at 0.
class TransactionTimers : public TransactionFixture {};

// The intervals add up to 31.5 s and the next send would be due at 63.5 s, so timer B at 32 s
// comes first. Running on to 40 s shows that nothing follows the end.
TEST_F(TransactionTimers, an_unanswered_invite_over_udp_is_retransmitted_until_timer_b) {
  ClientTransaction* invite = startClient(TRANSACTION_INVITE_WITH_SDP, kUdp);
  runUntil(40'000);
  EXPECT_EQ(owner.clientSends, kInviteRetransmissions);
  // An INVITE that times out reports "terminated" alone, whereas a non-INVITE adds "error".
  EXPECT_EQ(owner.timerEvents, (Events{{32'000, "terminated"}}));
  EXPECT_EQ(invite->currentState(), ClientTransaction::terminated);
  EXPECT_EQ(owner.startFlags.front(), 1);
  EXPECT_EQ(owner.startFlags.back(), 0);  // retransmissions are not starts
}

// Retransmission and the time limit are independent: a reliable transport removes the first, but
// an INVITE that gets no answer must still end.
TEST_F(TransactionTimers, an_invite_over_tcp_is_sent_once_and_still_ends_by_timer_b) {
  startClient(TRANSACTION_INVITE_WITH_SDP, kTcp);
  runUntil(33'000);
  EXPECT_EQ(owner.clientSends, (Times{0}));
  EXPECT_EQ(owner.timerEvents, (Events{{32'000, "terminated"}}));
}

TEST_F(TransactionTimers, an_invite_over_the_tunnel_is_retransmitted_like_udp) {
  startClient(TRANSACTION_INVITE_WITH_SDP, kTunnel);
  // runUntil settles after its last step, so a timer due at exactly 32,000 ms is still included.
  runUntil(32'000);
  EXPECT_EQ(owner.clientSends, kInviteRetransmissions);
  EXPECT_EQ(owner.timerEvents, (Events{{32'000, "terminated"}}));
}

TEST_F(TransactionTimers, after_a_200_timer_d_ends_a_tunnelled_invite_at_once) {
  ClientTransaction* invite = startClient(TRANSACTION_INVITE_WITH_SDP, kTunnel);
  // Stops between the sends at 500 and 1,500 ms, so a retransmission is pending when the 200
  // arrives and must come to nothing.
  runUntil(1'000);
  TransactionEvent event{};
  invite->takeResponse(200, "INVITE", nullptr, &event);
  EXPECT_EQ(flagsText(event), "final+success");
  runUntil(40'000);
  EXPECT_EQ(owner.clientSends, (Times{0, 500}));
  // runUntil settles before it first moves the clock, so the 0 ms timer is recorded at 1,000 ms,
  // the time of the 200 itself.
  EXPECT_EQ(owner.timerEvents, (Events{{1'000, "final+terminated"}}));
}

TEST_F(TransactionTimers, after_a_200_timer_d_ends_an_invite_over_udp_32_seconds_later) {
  ClientTransaction* invite = startClient(TRANSACTION_INVITE_WITH_SDP, kUdp);
  runUntil(1'000);
  TransactionEvent event{};
  invite->takeResponse(200, "INVITE", nullptr, &event);
  EXPECT_EQ(flagsText(event), "final+success");
  runUntil(10'000);
  // The repeat must not restart timer D. It runs from the first 200, 1,000 + 32,000 = 33,000 ms;
  // restarted here it would end at 42,000, after the run is over.
  invite->takeResponse(200, "INVITE", nullptr, &event);  // a retransmitted 200
  EXPECT_EQ(flagsText(event), "success+repeat");
  runUntil(40'000);
  EXPECT_EQ(owner.clientSends, (Times{0, 500}));
  EXPECT_EQ(owner.timerEvents, (Events{{33'000, "final+terminated"}}));
}

// RFC 3261 17.1.1.2: timer B acts only in calling; a ringing far end is ended
// by the dialog's call-establishment timer instead.
TEST_F(TransactionTimers, a_180_stops_retransmission_and_timer_b) {
  ClientTransaction* invite = startClient(TRANSACTION_INVITE, kUdp);
  runUntil(2'000);
  TransactionEvent event{};
  // The next retransmission was due at 3,500 ms and timer B at 32,000. Neither has any effect once
  // the transaction is proceeding, so it is still there at 40 s.
  invite->takeResponse(180, "INVITE", nullptr, &event);
  EXPECT_EQ(flagsText(event), "none");
  runUntil(40'000);
  EXPECT_EQ(owner.clientSends, (Times{0, 500, 1'500}));
  EXPECT_TRUE(owner.timerEvents.empty());
  EXPECT_EQ(invite->currentState(), ClientTransaction::proceeding);
}

// Unlike an INVITE, whose intervals keep doubling, the interval here stops growing at 4 s. The
// last send is at 31,500 ms, and timer F ends the transaction before the one due at 35,500.
TEST_F(TransactionTimers, a_non_invite_over_udp_is_retransmitted_until_timer_f) {
  startClient(TRANSACTION_BYE, kUdp);
  runUntil(40'000);
  // 0.5, 1 and 2 s, then every T2 = 4 s.
  EXPECT_EQ(owner.clientSends, (Times{0, 500, 1'500, 3'500, 7'500, 11'500, 15'500, 19'500,
                                      23'500, 27'500, 31'500}));
  EXPECT_EQ(owner.timerEvents, (Events{{32'000, "terminated+error"}}));
}

TEST_F(TransactionTimers, a_proceeding_non_invite_retransmits_every_4_seconds) {
  ClientTransaction* info = startClient(TRANSACTION_INFO_DTMF, kUdp);
  runUntil(600);
  TransactionEvent event{};
  // Without this 100 the send after 1,500 would come 2 s later, at 3,500 ms; in proceeding it
  // comes 4 s later, at 5,500.
  info->takeResponse(100, "INFO", nullptr, &event);
  runUntil(10'000);
  // The E armed at 0.5 s for 1 s still runs; from then on every 4 s.
  EXPECT_EQ(owner.clientSends, (Times{0, 500, 1'500, 5'500, 9'500}));
}

// Both transactions share one owner, so their events land in one list and are told apart by time:
// TCP ends at 0 ms and UDP at 5,000.
TEST_F(TransactionTimers, timer_k_ends_a_completed_non_invite_5_seconds_later_over_udp_only) {
  ClientTransaction* udp = startClient(TRANSACTION_BYE, kUdp);
  ClientTransaction* tcp = startClient(TRANSACTION_OPTIONS, kTcp);
  TransactionEvent event{};
  udp->takeResponse(200, "BYE", nullptr, &event);
  EXPECT_EQ(flagsText(event), "final+success");
  tcp->takeResponse(404, "OPTIONS", nullptr, &event);
  EXPECT_EQ(flagsText(event), "final");
  runUntil(6'000);
  EXPECT_EQ(owner.timerEvents, (Events{{0, "final+terminated"}, {5'000, "final+terminated"}}));
  EXPECT_EQ(owner.clientSends, (Times{0, 0}));
}

// --- Server transactions ---

TEST_F(TransactionTimers, an_ack_confirms_an_invite_answer_and_timer_i_ends_it) {
  ServerTransaction* invite = startServer(TRANSACTION_INVITE_WITH_SDP, kUdp);
  TransactionEvent event{};
  invite->onRequest(SIP_METHOD_INVITE, "INVITE", nullptr, &event);
  EXPECT_EQ(flagsText(event), "request+success");
  runUntil(1'000);
  // The repeat is answered immediately, at 1,000 ms, and timer G keeps its own schedule with the
  // send at 1,500.
  invite->onRequest(SIP_METHOD_INVITE, "INVITE", nullptr, &event);  // retransmitted
  EXPECT_EQ(flagsText(event), "none");
  runUntil(2'000);
  invite->onRequest(SIP_METHOD_ACK, "ACK", nullptr, &event);
  EXPECT_EQ(flagsText(event), "request+final+success");
  EXPECT_EQ(invite->currentState(), ServerTransaction::confirmed);
  invite->onRequest(SIP_METHOD_ACK, "ACK", nullptr, &event);  // the ACK again
  EXPECT_EQ(flagsText(event), "none");
  runUntil(40'000);
  // G retransmits the 200 at 0.5 and 1.5 s until the ACK stops it.
  EXPECT_EQ(owner.serverSends, (std::vector<ServerSend>{{0, 200, true, false},
                                                        {500, 200, true, false},
                                                        {1'000, 200, true, false},
                                                        {1'500, 200, true, false}}));
  EXPECT_EQ(owner.timerEvents, (Events{{7'000, "final+terminated"}}));
}

// The answer's intervals double from 0.5 s and stop at 4 s, unlike those of a client INVITE. As no
// ACK arrives, timer H ends the transaction with "terminated" and no "final".
TEST_F(TransactionTimers, an_unacknowledged_answer_is_retransmitted_until_timer_h) {
  startServer(TRANSACTION_INVITE, kUdp);
  TransactionEvent event{};
  owner.servers.head->onRequest(SIP_METHOD_INVITE, "INVITE", nullptr, &event);
  runUntil(40'000);
  std::vector<uint64_t> times;
  for (const ServerSend& send : owner.serverSends) {
    times.push_back(send.atMs);
    EXPECT_TRUE(send.carriesSdp && send.sdpIsOffer);  // an INVITE without SDP gets the offer
  }
  EXPECT_EQ(times, (Times{0, 500, 1'500, 3'500, 7'500, 11'500, 15'500, 19'500, 23'500, 27'500,
                          31'500}));
  EXPECT_EQ(owner.timerEvents, (Events{{32'000, "terminated"}}));
}

TEST_F(TransactionTimers, a_retransmitted_bye_resends_the_answer_and_timer_j_ends_it) {
  ServerTransaction* bye = startServer(TRANSACTION_BYE, kUdp);
  TransactionEvent event{};
  bye->onRequest(SIP_METHOD_BYE, "BYE", nullptr, &event);
  EXPECT_EQ(flagsText(event), "request+success");
  runUntil(2'000);
  // The repeat brings one more answer but does not extend timer J, which still ends the
  // transaction 5 s after the first answer and not at 7,000 ms. A BYE's answer is not
  // retransmitted by timer either.
  bye->onRequest(SIP_METHOD_BYE, "BYE", nullptr, &event);
  EXPECT_EQ(flagsText(event), "none");
  runUntil(10'000);
  EXPECT_EQ(owner.serverSends, (std::vector<ServerSend>{{0, 200, false, false},
                                                        {2'000, 200, false, false}}));
  EXPECT_EQ(owner.timerEvents, (Events{{5'000, "final+terminated"}}));
}

TEST_F(TransactionTimers, a_stale_timer_message_does_nothing) {
  ServerTransaction* invite = startServer(TRANSACTION_INVITE_WITH_SDP, kUdp);
  TransactionEvent event{};
  invite->onRequest(SIP_METHOD_INVITE, "INVITE", nullptr, &event);
  // Late enough for the timer at 500 ms to have been handled and armed again, and before that new
  // arming is due at 1,500.
  runUntil(600);
  ASSERT_EQ(owner.handled.size(), 1u);
  // Copied, because handled is a vector that grows as more messages are delivered and a reference
  // into it could be left dangling.
  const ForwardedTimer old = owner.handled.front();  // G of 0.5 s, re-armed since
  EXPECT_EQ(old.code, uint32_t{SIP_TIMER_G});
  size_t sends = owner.serverSends.size();
  // The code and the transaction are right, but the sequence belongs to the earlier arming. Were
  // it accepted, the answer would go out an extra time.
  invite->onTimer(old.code, old.sequence, &event);
  EXPECT_EQ(flagsText(event), "none");
  EXPECT_EQ(owner.serverSends.size(), sends);
  // The current arming still acts when its time comes.
  runUntil(1'500);
  EXPECT_EQ(owner.serverSends.size(), sends + 1);
}

// The dialog sends 100 Trying in place of a final with SDP until the
// application has answered; timers G and H start at the real final.
TEST_F(TransactionTimers, a_held_answer_sends_only_100s_and_outlives_32_seconds) {
  // With this false, serverSend records a 100 and returns false for a response with SDP, which
  // tells the transaction that its final has not gone out.
  owner.readyToAnswer = false;
  ServerTransaction* invite = startServer(TRANSACTION_INVITE_WITH_SDP, kUdp);
  TransactionEvent event{};
  invite->onRequest(SIP_METHOD_INVITE, "INVITE", nullptr, &event);
  // There is no "success" yet, because the final response is still held.
  EXPECT_EQ(flagsText(event), "request");
  runUntil(1'000);
  invite->onRequest(SIP_METHOD_INVITE, "INVITE", nullptr, &event);  // retransmitted
  EXPECT_EQ(flagsText(event), "none");
  runUntil(40'000);
  // The two 100s answer the two requests. None is sent by a timer, so timer G cannot be running
  // yet.
  EXPECT_EQ(owner.serverSends, (std::vector<ServerSend>{{0, 100, false, false},
                                                        {1'000, 100, false, false}}));
  EXPECT_TRUE(owner.timerEvents.empty());
  // The state is completed although no final has been sent, so the state alone does not show
  // whether an answer is still held.
  EXPECT_EQ(invite->currentState(), ServerTransaction::completed);

  owner.readyToAnswer = true;
  // The release sends the real 200 at 40,000 ms, and the timers count from there: G first at
  // 40,500, H at 40,000 + 32,000 = 72,000. The 64 s limit on a held answer no longer applies, or
  // an event would appear at 64,000.
  invite->releasePending(true);
  invite->releasePending(true);  // set again: nothing more goes out
  runUntil(80'000);
  std::vector<uint64_t> finals;
  for (const ServerSend& send : owner.serverSends)
    if (send.code == 200) finals.push_back(send.atMs);
  EXPECT_EQ(finals, (Times{40'000, 40'500, 41'500, 43'500, 47'500, 51'500, 55'500, 59'500,
                           63'500, 67'500, 71'500}));
  EXPECT_EQ(owner.timerEvents, (Events{{72'000, "terminated"}}));
}

// Holding an answer has its own limit, so an application that never answers cannot keep the
// transaction for good. It is twice the 32 s allowed for an ACK.
TEST_F(TransactionTimers, a_held_answer_ends_after_64_seconds_without_a_final) {
  owner.readyToAnswer = false;
  ServerTransaction* invite = startServer(TRANSACTION_INVITE_WITH_SDP, kTunnel);
  TransactionEvent event{};
  invite->onRequest(SIP_METHOD_INVITE, "INVITE", nullptr, &event);
  runUntil(70'000);
  EXPECT_EQ(owner.serverSends, (std::vector<ServerSend>{{0, 100, false, false}}));
  EXPECT_EQ(owner.timerEvents, (Events{{64'000, "terminated"}}));
  // Released after its end, it sends nothing.
  owner.readyToAnswer = true;
  // The owner may release late, not knowing that the transaction has ended; the 100 must remain
  // the one response sent.
  invite->releasePending(true);
  EXPECT_EQ(owner.serverSends.size(), 1u);
}

TEST_F(TransactionTimers, an_update_with_sdp_released_after_10_seconds_still_sends_its_200) {
  owner.readyToAnswer = false;
  ServerTransaction* update = startServer(TRANSACTION_UPDATE_WITH_SDP, kTunnel);
  TransactionEvent event{};
  update->onRequest(SIP_METHOD_UPDATE, "UPDATE", nullptr, &event);
  EXPECT_EQ(flagsText(event), "request");
  runUntil(10'000);
  owner.readyToAnswer = true;
  // Timer J starts when the 200 goes out, not when the request came, so the end is at 10,000 +
  // 5,000 = 15,000 ms. Counted from the request, the transaction would be gone before the release.
  update->releasePending(true);
  runUntil(20'000);
  EXPECT_EQ(owner.serverSends, (std::vector<ServerSend>{{0, 100, false, false},
                                                        {10'000, 200, true, false}}));
  EXPECT_EQ(owner.timerEvents, (Events{{15'000, "final+terminated"}}));
}

TEST_F(TransactionTimers, a_cancelled_held_invite_sends_its_487_and_g_starts_then) {
  owner.readyToAnswer = false;
  ServerTransaction* invite = startServer(TRANSACTION_INVITE_WITH_SDP, kUdp);
  TransactionEvent event{};
  invite->onRequest(SIP_METHOD_INVITE, "INVITE", nullptr, &event);
  runUntil(5'000);
  // The owner is still not ready, but serverSend holds back only responses with SDP, so the 487
  // goes out at once without releasePending. Timer G then counts from 5,000 ms, giving 5,500 and
  // 6,500; the next, at 8,500, lies after the run.
  invite->setResponseReason(SIP_REASON_REQUEST_CANCELLED);  // a refusal carries no SDP
  runUntil(7'000);
  EXPECT_EQ(owner.serverSends, (std::vector<ServerSend>{{0, 100, false, false},
                                                        {5'000, 487, false, false},
                                                        {5'500, 487, false, false},
                                                        {6'500, 487, false, false}}));
}

}  // namespace
}  // namespace sip_transaction_test
