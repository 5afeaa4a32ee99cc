// Parses requests a real peer wrote: sipp sends the six requests of
// tests/data/sip_stack/sipp_parse_requests.xml to a UDP socket of ours; each
// is assembled and parsed, and must get the reason its scenario text calls
// for, with the fields sipp was told to put there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/sip_stack/sip_request.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "tests/shared/sip_stack/sip_log_capture.h"
#include "tests/shared/sip_stack/sipp_scenario.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_udp.h"

namespace {

// Real time allowed for sipp to start and send; a bound, not a pause.
constexpr int kReceiveBoundMs = 20'000;

struct Expected {
  SipMethod method;
  uint32_t cseq;
  SipReason reason;
};

// The rows are in the order the datagrams are expected, one row per datagram, so a change to the
// scenario's sequence needs the same change here.
constexpr Expected kExpected[] = {
    {SIP_METHOD_INVITE, 1, SIP_REASON_OK},
    {SIP_METHOD_INFO, 2, SIP_REASON_OK},
    {SIP_METHOD_INFO, 3, SIP_REASON_INVALID_CONTENT},
    {SIP_METHOD_BYE, 4, SIP_REASON_INVALID_VIA},
    {SIP_METHOD_INVITE, 5, SIP_REASON_OPTION_NOT_IMPLEMENTED},
    {SIP_METHOD_OPTIONS, 6, SIP_REASON_REQUEST_TIMEOUT},
};

TEST(SipRequestSipp, requests_from_sipp_get_the_reasons_their_text_calls_for) {
  if (!sipp_installed()) GTEST_SKIP() << "sipp (Debian package sip-tester) is not installed";
  SipLogCapture log;
  uint16_t our_port = 0;
  // The socket is open before sipp starts, so a datagram sent early waits in its queue instead of
  // being lost.
  const int fd = loopback_udp_open(&our_port);
  ASSERT_GE(fd, 0);
  const uint16_t sipp_port = loopback_udp_free_port();
  ASSERT_NE(sipp_port, 0);

  ChildProcess sipp(sipp_scenario_command("sipp_parse_requests.xml", sipp_port, our_port));
  ASSERT_TRUE(sipp.started());

  auto state = std::make_unique<Rfc822State>();
  auto request = std::make_unique<SipRequest>();
  SipTransport udp;
  initSipTransport(&udp);
  const std::string our_uri = "conf@127.0.0.1:" + std::to_string(our_port);
  std::string call_id;
  for (const Expected& expected : kExpected) {
    // Waiting with a bound makes a silent sipp fail the test; a plain recv would block for good.
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, kReceiveBoundMs), 1) << "sipp sent no CSeq " << expected.cseq;
    char datagram[8192];
    const ssize_t received = recv(fd, datagram, sizeof datagram, 0);
    ASSERT_GT(received, 0);
    // The assembler is reused for the six datagrams, so the previous message has to be cleared
    // before the next is fed.
    state->reset();
    // The return value is the number of bytes taken. Equality with the received size shows that
    // nothing of the datagram was left over.
    ASSERT_EQ(state->feedWhole(datagram, static_cast<uint32_t>(received)), received);
    ASSERT_EQ(state->currentState(), Rfc822State::complete_message);
    parseRequest(request.get(), state->headerItems(), state->itemCount(), state->body(),
                 state->bodyReceived(), udp, nullptr, RequestContactSource::message, nullptr);
    SCOPED_TRACE(std::string(datagram, static_cast<size_t>(received)));
    EXPECT_EQ(request->method, expected.method);
    EXPECT_EQ(request->cseqNumber, expected.cseq);
    EXPECT_EQ(request->reason, expected.reason);
    EXPECT_EQ(std::string(request->requestUri), our_uri);
    EXPECT_STREQ(request->remoteTag, "1");  // sipp's call number
    // The first request sets the Call-ID and the later ones must repeat it, which shows that they
    // belong to one call.
    if (call_id.empty()) call_id = request->callId;
    EXPECT_EQ(call_id, request->callId);

    if (expected.cseq == 1) {
      EXPECT_EQ(request->hasSdp, 1);
      EXPECT_EQ(request->supportsTimer, 1);
      EXPECT_EQ(request->sessionExpires, 1800u);
      EXPECT_EQ(request->refresher, SIP_REFRESHER_FAR_SIDE);
      EXPECT_STREQ(request->via.host, "127.0.0.1");
      EXPECT_EQ(request->via.port, sipp_port);
      EXPECT_EQ(request->viaNumericHost, 0x7F000001u);
      // A search limited to position 0 tests the prefix. RFC 3261 branches begin with this cookie,
      // and the rest differs from run to run.
      EXPECT_EQ(std::string(request->branch).rfind("z9hG4bK", 0), 0u) << request->branch;
      EXPECT_STREQ(request->contactUri.user, "sipp");
      EXPECT_EQ(request->contactUri.port, sipp_port);
    }
    if (expected.cseq == 2) {
      EXPECT_EQ(request->info.kind, INFO_KIND_DTMF);
      EXPECT_EQ(request->info.dtmf.key, '#');
      EXPECT_EQ(request->info.dtmf.durationMs, 160u);
    }
  }
  close(fd);
  // The output is read before waiting because a child blocked on a full pipe would not exit. The
  // exit status 0 then says that sipp itself was content with the scenario.
  sipp.read_all();
  EXPECT_EQ(sipp.wait(), 0);
}

}  // namespace
