// Request parsing: raw request bytes are assembled by Rfc822State and parsed;
// each case names the reason code the request deserves, taken from the reason
// table (400 for a missing header, 408 for an expired request, ...), and the
// fields a valid request yields are those of RFC 3261's own example INVITE.
#include "shared/sip_stack/sip_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "shared/sip_stack/sip_auth_state.h"
#include "shared/sip_stack/sip_registration.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "tests/shared/sip_stack/sip_log_capture.h"

namespace {

// RFC 3261 section 4, message F1 (Alice's INVITE), without its body.
const std::vector<std::string> kAliceInvite = {
    "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds",
    "Max-Forwards: 70",
    "To: Bob <sip:bob@biloxi.com>",
    "From: Alice <sip:alice@atlanta.com>;tag=1928301774",
    "Call-ID: a84b4c76e66710@pc33.atlanta.com",
    "CSeq: 314159 INVITE",
    "Contact: <sip:alice@pc33.atlanta.com>",
};

// A line without a colon is returned whole, since substr accepts npos as its length. Labels are
// compared as written, so a short form such as "t" does not match "To".
std::string labelOf(const std::string& line) { return line.substr(0, line.find(':')); }

// A request of `method` with the example's headers, less those labelled in
// `drop`, plus `extra` lines, and `body` with its Content-Length.
std::string buildRequest(const std::string& method, const std::vector<std::string>& drop,
                         const std::vector<std::string>& extra, const std::string& body = "") {
  std::string text = method + " sip:bob@biloxi.com SIP/2.0\r\n";
  // Dropping applies to the example's own lines and not to `extra`. A case can therefore replace a
  // header by dropping its label and passing a new line, or double it by passing the line alone.
  for (const std::string& line : kAliceInvite) {
    bool dropped = false;
    for (const std::string& label : drop) dropped = dropped || labelOf(line) == label;
    if (dropped) continue;
    std::string adapted = line;
    // The CSeq names the method of the request, so the example's INVITE is swapped for the method
    // under test. A case that wants another CSeq drops this one and brings its own.
    if (labelOf(line) == "CSeq") adapted = "CSeq: 314159 " + method;
    text += adapted + "\r\n";
  }
  for (const std::string& line : extra) text += line + "\r\n";
  // The length is taken from the body, so it is right for an empty one too (0), and the blank line
  // that ends the headers is written in either case.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

SipTransport udp() {
  SipTransport transport;
  initSipTransport(&transport);
  return transport;
}

// The assembler and the parsed request live as long as one test and are reused by each parse in
// it. That lets a test see whether values from an earlier request survive into a later one.
class SipRequestTest : public ::testing::Test {
 protected:
  SipLogCapture log;
  std::unique_ptr<Rfc822State> state = std::make_unique<Rfc822State>();
  std::unique_ptr<SipRequest> request = std::make_unique<SipRequest>();

  // Some tests set a manual clock in 2030 or 2038. Without this, later tests in the same process
  // would go on running at that time.
  void TearDown() override { platform_clock_use_real(); }

  // Assembles the bytes as a datagram and parses them.
  const SipRequest& parse(const std::string& bytes, SipTransport transport = udp(),
                          RequestContactSource source = RequestContactSource::message,
                          const Registration* registration = nullptr) {
    // Clears what the previous call assembled; a test may parse many requests with the one state.
    state->reset();
    EXPECT_EQ(state->feedWhole(bytes.data(), static_cast<uint32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(state->currentState(), Rfc822State::complete_message) << bytes;
    parseRequest(request.get(), state->headerItems(), state->itemCount(), state->body(),
                 state->bodyReceived(), transport, nullptr, source, registration);
    // This refers to the fixture's single request, so the next parse overwrites what an earlier
    // reference shows. Check a result before parsing again.
    return *request;
  }
};

TEST_F(SipRequestTest, the_rfc3261_example_invite_is_accepted_with_its_fields) {
  const SipRequest& parsed = parse(buildRequest("INVITE", {}, {}));
  EXPECT_EQ(parsed.method, SIP_METHOD_INVITE);
  EXPECT_EQ(parsed.reason, SIP_REASON_OK);
  EXPECT_STREQ(parsed.requestUri, "bob@biloxi.com");
  EXPECT_STREQ(parsed.branch, "z9hG4bK776asdhds");
  EXPECT_STREQ(parsed.via.host, "pc33.atlanta.com");
  // The Via names no port, so the SIP default is filled in.
  EXPECT_EQ(parsed.via.port, 5060u);
  // The host is a name and not a numeric address, which leaves the number at 0.
  EXPECT_EQ(parsed.viaNumericHost, 0u);
  EXPECT_STREQ(parsed.toDisplayName, "Bob");
  EXPECT_STREQ(parsed.toUri.user, "bob");
  EXPECT_STREQ(parsed.toUri.host, "biloxi.com");
  EXPECT_STREQ(parsed.fromDisplayName, "Alice");
  EXPECT_STREQ(parsed.fromUri.user, "alice");
  EXPECT_STREQ(parsed.fromUri.host, "atlanta.com");
  EXPECT_STREQ(parsed.remoteTag, "1928301774");
  EXPECT_STREQ(parsed.callId, "a84b4c76e66710@pc33.atlanta.com");
  EXPECT_EQ(parsed.cseqNumber, 314159u);
  EXPECT_STREQ(parsed.cseqMethod, "INVITE");
  EXPECT_STREQ(parsed.contactUri.host, "pc33.atlanta.com");
  EXPECT_EQ(parsed.hasSdp, 0);
  // A request without an Allow header is not taken as refusing INFO or UPDATE.
  EXPECT_EQ(parsed.noInfo, 0);
  EXPECT_EQ(parsed.noUpdate, 0);
  EXPECT_EQ(parsed.msPeer, 0);
  EXPECT_EQ(parsed.info.kind, INFO_KIND_NONE);
}

// One row changes the example request in a few places: `drop` takes headers out, `extra` adds
// lines after the rest, and `reason` is what the parse must then report. `name` is there for the
// failure message.
struct ReasonCase {
  const char* name;
  const char* method;
  std::vector<std::string> drop;
  std::vector<std::string> extra;
  std::string body;
  SipReason reason;
};

const std::string kDtmfRelay = "Signal=5\r\nDuration=160\r\n";

// Rows come in pairs around a limit where there is one: Session-Expires 89 is too small and 90 is
// accepted, and the H.239 value 4294967295 passes while 4294967296, which is 2^32, does not. The
// lines beginning with t, m, e and r are the short forms of To, Contact, Content-Encoding and
// Refer-To, so a doubled header is noticed even when the two are spelled differently. The 2009
// date is compared with the real clock, as this test sets no other.
const ReasonCase kReasonCases[] = {
    // Required headers, checked Call-ID, From, To, CSeq, Via, then the tag.
    {"no From tag", "INVITE", {"From"}, {"From: <sip:alice@atlanta.com>"}, "",
     SIP_REASON_BAD_REQUEST},
    {"no Call-ID", "INVITE", {"Call-ID"}, {}, "", SIP_REASON_INVALID_CALL_ID},
    {"no Call-ID and no From", "INVITE", {"Call-ID", "From", "To"}, {}, "",
     SIP_REASON_INVALID_CALL_ID},
    {"two Call-IDs", "INVITE", {}, {"Call-ID: second@pc33.atlanta.com"}, "",
     SIP_REASON_INVALID_CALL_ID},
    {"no From", "INVITE", {"From"}, {}, "", SIP_REASON_INVALID_FROM},
    {"two Froms", "INVITE", {}, {"From: <sip:carol@chicago.com>;tag=2"}, "",
     SIP_REASON_INVALID_FROM},
    {"no To", "INVITE", {"To"}, {}, "", SIP_REASON_INVALID_TO},
    {"two Tos", "INVITE", {}, {"t: <sip:carol@chicago.com>"}, "", SIP_REASON_INVALID_TO},
    {"no CSeq", "INVITE", {"CSeq"}, {}, "", SIP_REASON_INVALID_CSEQ},
    {"two CSeqs", "INVITE", {}, {"CSeq: 2 INVITE"}, "", SIP_REASON_INVALID_CSEQ},
    {"CSeq without number", "INVITE", {"CSeq"}, {"CSeq: INVITE"}, "", SIP_REASON_INVALID_CSEQ},
    {"CSeq method over 15 characters", "INVITE", {"CSeq"}, {"CSeq: 1 INVITEINVITEINVITE"}, "",
     SIP_REASON_INVALID_CSEQ},
    {"only the Via missing", "INVITE", {"Via"}, {}, "", SIP_REASON_INVALID_VIA},
    {"unreadable Via", "INVITE", {"Via"}, {"Via: HTTP/1.1 pc33.atlanta.com"}, "",
     SIP_REASON_INVALID_VIA},
    {"two Contacts", "INVITE", {}, {"m: <sip:alice@10.0.0.9>"}, "", SIP_REASON_INVALID_CONTACT},
    {"unknown method", "PUBLISH", {}, {}, "", SIP_REASON_UNKNOWN_METHOD},
    // Expires.
    {"Expires 0", "INVITE", {}, {"Expires: 0"}, "", SIP_REASON_REQUEST_TIMEOUT},
    {"Expires 120", "INVITE", {}, {"Expires: 120"}, "", SIP_REASON_OK},
    {"Expires garbage", "INVITE", {}, {"Expires: garbage"}, "", SIP_REASON_INVALID_EXPIRES},
    {"Expires date in the past", "INVITE", {}, {"Expires: Thu, 01 Jan 2009 00:00:00 GMT"}, "",
     SIP_REASON_REQUEST_TIMEOUT},
    // Session timer (RFC 4028).
    {"Session-Expires 60", "INVITE", {}, {"Session-Expires: 60"}, "",
     SIP_REASON_INTERVAL_TOO_SMALL},
    {"Session-Expires written as 0", "INVITE", {}, {"Session-Expires: 0"}, "",
     SIP_REASON_INTERVAL_TOO_SMALL},
    {"Session-Expires 89", "INVITE", {}, {"Session-Expires: 89;refresher=uac"}, "",
     SIP_REASON_INTERVAL_TOO_SMALL},
    {"Session-Expires 90", "INVITE", {}, {"Session-Expires: 90"}, "", SIP_REASON_OK},
    {"Session-Expires not a number", "INVITE", {}, {"Session-Expires: soon"}, "",
     SIP_REASON_INVALID_SESSION_EXPIRES},
    {"Session-Expires past 32 bits", "INVITE", {}, {"Session-Expires: 4294967296"}, "",
     SIP_REASON_INVALID_SESSION_EXPIRES},
    {"Min-SE not a number", "INVITE", {}, {"Min-SE: x"}, "", SIP_REASON_INVALID_MIN_SE},
    {"Min-SE 90", "INVITE", {}, {"Min-SE: 90"}, "", SIP_REASON_OK},
    // Require, Content-Encoding, Content-Type.
    {"Require timer", "INVITE", {}, {"Require: timer"}, "", SIP_REASON_OK},
    {"Require 100rel", "INVITE", {}, {"Require: 100rel"}, "", SIP_REASON_OPTION_NOT_IMPLEMENTED},
    {"Require timer and another", "INVITE", {}, {"Require: timer, precondition"}, "",
     SIP_REASON_OPTION_NOT_IMPLEMENTED},
    {"Content-Encoding gzip", "INVITE", {}, {"Content-Encoding: gzip"}, "",
     SIP_REASON_UNSUPPORTED_ENCODING},
    {"Content-Encoding identity", "INVITE", {}, {"e: identity"}, "", SIP_REASON_OK},
    {"Content-Encoding Identity compares by case", "INVITE", {}, {"Content-Encoding: Identity"},
     "", SIP_REASON_UNSUPPORTED_ENCODING},
    {"INVITE with text/plain", "INVITE", {}, {"Content-Type: text/plain"}, "hello",
     SIP_REASON_UNSUPPORTED_MEDIA_TYPE},
    {"INFO with text/plain", "INFO", {}, {"Content-Type: text/plain"}, "hello",
     SIP_REASON_UNSUPPORTED_MEDIA_TYPE},
    {"INFO with DTMF relay", "INFO", {}, {"Content-Type: application/dtmf-relay"}, kDtmfRelay,
     SIP_REASON_OK},
    {"INFO with an H.239 value past 32 bits", "INFO", {},
     {"Content-Type: application/norvex-h239"}, "Message=request\r\nValue=4294967296\r\n",
     SIP_REASON_INVALID_CONTENT},
    {"INFO with the largest H.239 value", "INFO", {}, {"Content-Type: application/norvex-h239"},
     "Message=request\r\nValue=4294967295\r\n", SIP_REASON_OK},
    {"INFO with a bit rate past 32 bits", "INFO", {},
     {"Content-Type: application/norvex-flow-control"}, "Channel=video\r\nBitrate=4294967296\r\n",
     SIP_REASON_INVALID_CONTENT},
    // REFER.
    {"REFER without Refer-To", "REFER", {}, {}, "", SIP_REASON_BAD_REQUEST},
    {"REFER with Refer-To", "REFER", {}, {"Refer-To: <sip:carol@chicago.com>"}, "",
     SIP_REASON_OK},
    {"two Refer-Tos", "REFER", {}, {"r: <sip:carol@chicago.com>", "Refer-To: sip:dan@x.com"}, "",
     SIP_REASON_BAD_REQUEST},
    {"Refer-To without URI", "REFER", {}, {"Refer-To: <>"}, "", SIP_REASON_UNKNOWN_METHOD},
    // A later rule overwrites an earlier reason.
    {"Require refused, then the Call-ID missing", "INVITE", {"Call-ID"}, {"Require: 100rel"}, "",
     SIP_REASON_INVALID_CALL_ID},
};

TEST_F(SipRequestTest, each_request_gets_the_reason_it_deserves) {
  // The expectations do not stop the loop, so one run reports each failing row by its name.
  for (const ReasonCase& entry : kReasonCases) {
    const SipRequest& parsed =
        parse(buildRequest(entry.method, entry.drop, entry.extra, entry.body));
    EXPECT_EQ(parsed.reason, entry.reason) << entry.name;
  }
}

// Without any Via a request has no address to be answered at; it used to be
// accepted when every other required header was present.
TEST_F(SipRequestTest, regression_a_request_lacking_only_a_via_got_reason_0) {
  // The Via is the single header taken out, so no earlier check can account for the refusal.
  const SipRequest& parsed = parse(buildRequest("BYE", {"Via"}, {}));
  EXPECT_EQ(parsed.reason, SIP_REASON_INVALID_VIA);
  EXPECT_TRUE(log.contains(log_level_error, "Invalid request PDU received"));
  // A check before the Via still names its own header.
  EXPECT_EQ(parse(buildRequest("BYE", {"Via", "To"}, {})).reason, SIP_REASON_INVALID_TO);
}

TEST_F(SipRequestTest, an_unknown_method_is_logged_as_an_error_except_publish) {
  // PUBLISH and MESSAGE get the same reason and differ in log level. The log is kept across the
  // parses, but the method is part of the text searched for, so one line cannot satisfy the check
  // for the other.
  EXPECT_EQ(parse(buildRequest("PUBLISH", {}, {})).reason, SIP_REASON_UNKNOWN_METHOD);
  EXPECT_TRUE(log.contains(log_level_trace, "Unable to process request: PUBLISH"));
  EXPECT_EQ(parse(buildRequest("MESSAGE", {}, {})).reason, SIP_REASON_UNKNOWN_METHOD);
  EXPECT_TRUE(log.contains(log_level_error, "Unable to process request: MESSAGE"));
  // A broken Via ends the parse before the method is looked at.
  EXPECT_EQ(parse(buildRequest("MESSAGE", {"Via"}, {"Via: SIP/2.0/UDP"})).reason,
            SIP_REASON_INVALID_VIA);
}

TEST_F(SipRequestTest, dates_are_compared_with_the_utc_clock_and_cut_at_2038) {
  // calendar.timegm((2030, 6, 1, 0, 0, 0)) = 1906502400.
  platform_clock_use_manual(0, 1906502400LL * 1000);
  EXPECT_EQ(parse(buildRequest("INVITE", {}, {"Expires: Fri, 31 May 2030 23:59:59 GMT"})).reason,
            SIP_REASON_REQUEST_TIMEOUT);
  EXPECT_EQ(parse(buildRequest("INVITE", {}, {"Expires: Sat, 01 Jun 2030 00:00:01 GMT"})).reason,
            SIP_REASON_OK);
  // A year after 2037 counts as the start of 2038 (2145916800): still ahead
  // in 2030, already past by June 2038 (2158963200).
  EXPECT_EQ(parseSipDate("Mon, 01 Jan 2046 00:00:00 GMT", nullptr), 2145916800);
  EXPECT_EQ(parse(buildRequest("INVITE", {}, {"Expires: Mon, 01 Jan 2046 00:00:00 GMT"})).reason,
            SIP_REASON_OK);
  // With the clock in June 2038, a date in 2046 is refused although it is still ahead, because it
  // was cut to 2145916800, which is less than 2158963200.
  platform_clock_use_manual(0, 2158963200LL * 1000);
  EXPECT_EQ(parse(buildRequest("INVITE", {}, {"Expires: Mon, 01 Jan 2046 00:00:00 GMT"})).reason,
            SIP_REASON_REQUEST_TIMEOUT);
  EXPECT_TRUE(log.contains(log_level_trace, "Request has expired"));
}

TEST_F(SipRequestTest, session_expires_keeps_its_value_and_refresher) {
  // The sender of the request is the user agent client, so refresher=uac means the far side
  // refreshes and uas means this side does.
  const SipRequest& far =
      parse(buildRequest("INVITE", {}, {"Session-Expires: 1800;refresher=uac", "Min-SE: 90"}));
  EXPECT_EQ(far.reason, SIP_REASON_OK);
  EXPECT_EQ(far.sessionExpires, 1800u);
  EXPECT_EQ(far.minSe, 90u);
  EXPECT_EQ(far.refresher, SIP_REFRESHER_FAR_SIDE);
  // "x" is the short form of Session-Expires, and the blank after the semicolon is tolerated.
  EXPECT_EQ(parse(buildRequest("INVITE", {}, {"x: 1800; refresher=uas"})).refresher,
            SIP_REFRESHER_THIS_SIDE);
  EXPECT_EQ(parse(buildRequest("INVITE", {}, {"Session-Expires: 1800"})).refresher,
            SIP_REFRESHER_NONE);
  // An interval below the minimum is refused, yet its value stays readable in the request, while
  // the refresher stays unset.
  const SipRequest& small = parse(buildRequest("INVITE", {}, {"Session-Expires: 60"}));
  EXPECT_EQ(small.sessionExpires, 60u);
  EXPECT_EQ(small.refresher, SIP_REFRESHER_NONE);
}

TEST_F(SipRequestTest, supported_and_allow_set_their_flags) {
  // Options add up over header lines: timer and replaces come from the first line, 100rel from the
  // second, where "k" is the short form of Supported. The Allow list names neither INFO nor
  // UPDATE, which sets both negative flags.
  const SipRequest& all =
      parse(buildRequest("INVITE", {}, {"Supported: timer, replaces", "k: 100rel",
                                        "Allow: INVITE, ACK, CANCEL, BYE"}));
  EXPECT_EQ(all.supportsTimer, 1);
  EXPECT_EQ(all.supportsReplaces, 1);
  EXPECT_EQ(all.supports100rel, 1);
  EXPECT_EQ(all.noInfo, 1);
  EXPECT_EQ(all.noUpdate, 1);
  // INFO stands in one Allow line and UPDATE in the other. Both flags stay 0, so the lines are
  // taken together and the last does not replace the first.
  const SipRequest& allows = parse(buildRequest("INVITE", {}, {"Allow: INVITE, INFO", "Allow: UPDATE"}));
  EXPECT_EQ(allows.noInfo, 0);
  EXPECT_EQ(allows.noUpdate, 0);
  // The previous parse set this flag in the same object, so the 0 shows that parsing clears old
  // values.
  EXPECT_EQ(allows.supportsTimer, 0);
}

TEST_F(SipRequestTest, sdp_and_info_bodies_are_read_by_content_type) {
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n";
  EXPECT_EQ(parse(buildRequest("INVITE", {}, {"c: application/sdp"}, sdp)).hasSdp, 1);
  // The media type is matched without regard to case, unlike the Content-Encoding in the reason
  // table.
  EXPECT_EQ(parse(buildRequest("UPDATE", {}, {"Content-Type: Application/SDP"}, sdp)).hasSdp, 1);
  // The same body in a BYE is not taken as a session description: the method counts as well as the
  // type.
  EXPECT_EQ(parse(buildRequest("BYE", {}, {"Content-Type: application/sdp"}, sdp)).hasSdp, 0);

  const SipRequest& dtmf =
      parse(buildRequest("INFO", {}, {"Content-Type: application/dtmf-relay"}, kDtmfRelay));
  EXPECT_EQ(dtmf.info.kind, INFO_KIND_DTMF);
  EXPECT_EQ(dtmf.info.dtmf.key, '5');
  EXPECT_EQ(dtmf.info.dtmf.durationMs, 160u);

  // The element inside to_encoder decides the stream: content_fast_update asks for a refresh of
  // the content stream and not of the main video.
  const SipRequest& content = parse(buildRequest(
      "INFO", {}, {"Content-Type: application/media_control+xml"},
      "<media_control><vc_primitive><to_encoder><content_fast_update/></to_encoder>"
      "</vc_primitive></media_control>"));
  EXPECT_EQ(content.info.kind, INFO_KIND_FAST_UPDATE);
  EXPECT_EQ(content.info.fastUpdateStream, INFO_STREAM_CONTENT);

  // 4294967295 is the largest value 32 bits hold, and it must arrive unchanged.
  const SipRequest& token = parse(buildRequest(
      "INFO", {}, {"Content-Type: application/norvex-h239"}, "Message=request\r\nValue=4294967295\r\n"));
  EXPECT_EQ(token.info.kind, INFO_KIND_H239);
  EXPECT_EQ(token.info.h239.value, 4294967295u);

  // There is no body or Content-Type here. The id at the end of the User-Agent alone makes this a
  // fast update, for the video stream, and the text is stored with the id still in it.
  const SipRequest& marker =
      parse(buildRequest("INFO", {}, {"User-Agent: Example/1.0;id=fast-update"}));
  EXPECT_EQ(marker.reason, SIP_REASON_OK);
  EXPECT_EQ(marker.info.kind, INFO_KIND_FAST_UPDATE);
  EXPECT_EQ(marker.info.fastUpdateStream, INFO_STREAM_VIDEO);
  EXPECT_STREQ(marker.userAgent, "Example/1.0;id=fast-update");
}

// A body is read only as far as its Content-Length, even when the bytes after
// it would complete a field.
TEST_F(SipRequestTest, an_info_body_is_read_only_within_its_length) {
  // The body ends in the middle of a number on purpose, so that digits placed behind it would
  // extend the duration.
  const std::string bytes =
      buildRequest("INFO", {}, {"Content-Type: application/dtmf-relay"}, "Signal=5\r\nDuration=1");
  state->reset();
  ASSERT_EQ(state->feedWhole(bytes.data(), static_cast<uint32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
  // The same bytes with more digits behind the announced body.
  std::string longer(state->body(), state->bodyReceived());
  // The parser gets this longer buffer with the original length. Reading on would turn the
  // duration 1 into 1999, well above the minimum the result is raised to.
  longer += "999";
  parseRequest(request.get(), state->headerItems(), state->itemCount(), longer.data(),
               state->bodyReceived(), udp(), nullptr, RequestContactSource::message, nullptr);
  EXPECT_EQ(request->info.kind, INFO_KIND_DTMF);
  EXPECT_EQ(request->info.dtmf.durationMs, 100u);  // 1 ms, raised to the minimum
}

TEST_F(SipRequestTest, record_routes_are_joined_and_the_first_uri_parsed) {
  // The lines are joined with a comma in the order received, so the first URI of the joined set is
  // the first line's.
  const SipRequest& routed = parse(buildRequest(
      "INVITE", {},
      {"Record-Route: <sip:p1.example.com;lr>", "Record-Route: <sip:p2.example.com;lr>"}));
  EXPECT_EQ(routed.reason, SIP_REASON_OK);
  EXPECT_STREQ(routed.recordRoute, "<sip:p1.example.com;lr>,<sip:p2.example.com;lr>");
  EXPECT_STREQ(routed.recordRouteUri.host, "p1.example.com");

  // Three lines of 40 routes (960 characters each) do not fit the 2048 of
  // the joined set; two do.
  std::string line = "Record-Route: ";
  // Two-digit numbers keep each route at 24 characters. With its 39 commas a line's value has 999,
  // so two lines joined take 1999 and three take 2999.
  for (int i = 10; i < 50; ++i)
    line += std::string(i > 10 ? "," : "") + "<sip:p" + std::to_string(i) + ".example.com;lr>";
  const SipRequest& overlong = parse(buildRequest("INVITE", {}, {line, line, line}));
  EXPECT_EQ(overlong.reason, SIP_REASON_ROUTE_ERROR);
  EXPECT_TRUE(log.contains(log_level_warning, "Record route info too long"));
  EXPECT_EQ(parse(buildRequest("INVITE", {}, {line, line})).reason, SIP_REASON_OK);

  // A route without a URI gives the same reason as a set that is too long.
  EXPECT_EQ(parse(buildRequest("INVITE", {}, {"Record-Route: <>"})).reason,
            SIP_REASON_ROUTE_ERROR);
}

TEST_F(SipRequestTest, ms_via_parameters_rebuild_the_received_contact) {
  // The rebuilt contact combines several sources: the host is the first Via's, the port is
  // ms-received-port (5070) instead of the Via's own 5061, and the cid is carried over. Its
  // transport agrees with the one handed to the parse, UDP, and not with the TLS or TCP the Via
  // lines name.
  const SipRequest& parsed = parse(buildRequest(
      "INVITE", {"Via"},
      {"Via: SIP/2.0/TLS 10.0.0.5:5061;branch=z9hG4bKms1;ms-received-port=5070;"
       "ms-received-cid=AB00",
       "Via: SIP/2.0/TCP 192.0.2.7;branch=z9hG4bKsecond"}));
  EXPECT_EQ(parsed.reason, SIP_REASON_OK);
  EXPECT_EQ(parsed.msPeer, 1);
  EXPECT_STREQ(parsed.branch, "z9hG4bKms1");
  EXPECT_STREQ(parsed.receivedContact,
               "<sip:alice@10.0.0.5:5070;transport=udp;ms-received-cid=AB00>");
  EXPECT_EQ(parsed.viaNumericHost, 0xC0000207u);  // the last Via's host
  EXPECT_STREQ(parsed.via.host, "10.0.0.5");
  EXPECT_EQ(parsed.via.port, 5061u);

  // This header marks the peer without any ms parameter in the Via.
  EXPECT_EQ(parse(buildRequest("INVITE", {}, {"ms-keep-alive: UAS; hop-hop=yes"})).msPeer, 1);
  // A port of 0 makes no contact.
  EXPECT_STREQ(parse(buildRequest("INVITE", {"Via"},
                                  {"Via: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1;"
                                   "ms-received-port=0;ms-received-cid=AB00"}))
                   .receivedContact,
               "");
}

TEST_F(SipRequestTest, a_tunnelled_request_keeps_the_tunnel_as_via_transport) {
  SipTransport tunnel;
  initSipTransport(&tunnel);
  tunnel.setTunnel(true);
  const SipRequest& parsed = parse(buildRequest("INVITE", {}, {}), tunnel);
  EXPECT_EQ(parsed.reason, SIP_REASON_OK);
  // The Via text says UDP, but the transport the request came over takes precedence.
  EXPECT_TRUE(parsed.via.transport.isTunnel());
  // The same request object held the tunnel a moment ago; parsing over plain UDP replaces it.
  EXPECT_TRUE(parse(buildRequest("INVITE", {}, {})).via.transport.isUdp());
}

TEST_F(SipRequestTest, a_request_for_a_registration_reads_its_contact_by_the_registration) {
  SipTransport tls;
  initSipTransport(&tls);
  tls.setTcp(true);
  Registration registration;
  registration.init(0, nullptr);
  // The later checks compare against this registration's transport, so the test stops if it cannot
  // be activated.
  ASSERT_TRUE(registration.activate(tls, 0));

  // The Contact names no port. Read by the registration it gets 5061, the default for SIP over
  // TLS, and the registration's transport, although the request itself came over UDP.
  const SipRequest& with = parse(buildRequest("INVITE", {}, {}), udp(),
                                 RequestContactSource::registration, &registration);
  EXPECT_EQ(with.contactUri.port, 5061u);
  EXPECT_TRUE(with.contactUri.transport.isTcp());
  EXPECT_TRUE(with.contactUri.transport.secure);

  // Even with no Contact in the message, the port and the security come from the registration.
  const SipRequest& without = parse(buildRequest("INVITE", {"Contact"}, {}), udp(),
                                    RequestContactSource::registration, &registration);
  EXPECT_EQ(without.contactUri.port, 5061u);
  EXPECT_TRUE(without.contactUri.transport.secure);

  // Asking for the registration as the source without passing one falls back to the request's own
  // values, 5060 and UDP.
  const SipRequest& own = parse(buildRequest("INVITE", {}, {}), udp(),
                                RequestContactSource::registration, nullptr);
  EXPECT_EQ(own.contactUri.port, 5060u);
  EXPECT_TRUE(own.contactUri.transport.isUdp());
}

TEST_F(SipRequestTest, a_cut_tag_or_call_id_is_refused_not_shortened) {
  // One character past the limit: 65 are refused, and substr(1) takes one off to give the 64 that
  // are accepted. A shortened tag could match another dialog, which is why it is not cut to fit.
  const std::string tag(65, 't');
  EXPECT_EQ(parse(buildRequest("INVITE", {"From"}, {"From: <sip:a@b.com>;tag=" + tag})).reason,
            SIP_REASON_BAD_REQUEST);
  EXPECT_EQ(parse(buildRequest("INVITE", {"From"},
                               {"From: <sip:a@b.com>;tag=" + tag.substr(1)}))
                .reason,
            SIP_REASON_OK);
  // The Call-ID follows the same pattern with 128 refused and 127 kept whole.
  const std::string callId(128, 'c');
  EXPECT_EQ(parse(buildRequest("INVITE", {"Call-ID"}, {"Call-ID: " + callId})).reason,
            SIP_REASON_INVALID_CALL_ID);
  const SipRequest& fits = parse(buildRequest("INVITE", {"Call-ID"}, {"i: " + callId.substr(1)}));
  EXPECT_EQ(fits.reason, SIP_REASON_OK);
  EXPECT_EQ(std::string(fits.callId), callId.substr(1));
}

TEST_F(SipRequestTest, epids_and_tags_are_read_from_from_and_to) {
  // The tag and the epid in From belong to the far side, the epid in To to this side. The short
  // forms f and t are read like the long ones, and the display name loses its quotes.
  const SipRequest& parsed = parse(buildRequest(
      "INVITE", {"From", "To"},
      {"f: \"Al\" <sip:alice@atlanta.com>;tag=9;epid=77", "t: <sip:bob@biloxi.com>;epid=1a2b"}));
  EXPECT_EQ(parsed.reason, SIP_REASON_OK);
  EXPECT_STREQ(parsed.remoteTag, "9");
  EXPECT_STREQ(parsed.remoteEpid, "77");
  EXPECT_STREQ(parsed.localEpid, "1a2b");
  EXPECT_STREQ(parsed.fromDisplayName, "Al");
  EXPECT_TRUE(log.contains(log_level_trace, "Received remote tag"));
  EXPECT_TRUE(log.contains(log_level_trace, "Received remote epid"));
  EXPECT_TRUE(log.contains(log_level_trace, "Received local epid"));
  EXPECT_EQ(parse(buildRequest("INVITE", {"From"}, {"From: <sip:alice@atlanta.com>"})).reason,
            SIP_REASON_BAD_REQUEST);
  EXPECT_TRUE(log.contains(log_level_warning, "Failed to find tag in \"From:\" header field"));
}

TEST_F(SipRequestTest, authentication_info_goes_to_the_callers_authentication_state) {
  // A fixed clock lets the noted time be compared exactly.
  platform_clock_use_manual(0, 1906502400LL * 1000);
  auto authentication = std::make_unique<AuthState>();
  authentication->init(nullptr);
  // The parameter is passed through parseRequest directly, because the fixture's parse() hands
  // over no authentication state.
  const std::string bytes =
      buildRequest("BYE", {}, {"Authentication-Info: nextnonce=\"47364c23432d2e131a5fb210812c\""});
  state->reset();
  ASSERT_GT(state->feedWhole(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  // The state notes when it last heard from the server.
  parseRequest(request.get(), state->headerItems(), state->itemCount(), state->body(),
               state->bodyReceived(), udp(), authentication.get(), RequestContactSource::message,
               nullptr);
  EXPECT_EQ(request->reason, SIP_REASON_OK);
  EXPECT_EQ(authentication->challengeTime(), 1906502400u);

  // The counterpart without the header: the time stays 0, so it was Authentication-Info that set
  // it above and not the mere arrival of a request.
  auto untouched = std::make_unique<AuthState>();
  untouched->init(nullptr);
  const std::string plain = buildRequest("BYE", {}, {});
  state->reset();
  ASSERT_GT(state->feedWhole(plain.data(), static_cast<uint32_t>(plain.size())), 0);
  parseRequest(request.get(), state->headerItems(), state->itemCount(), state->body(),
               state->bodyReceived(), udp(), untouched.get(), RequestContactSource::message,
               nullptr);
  EXPECT_EQ(untouched->challengeTime(), 0u);
}

// `uri` is the text the buffer must hold afterwards, empty on failure. A null `log` means that no
// message is looked for.
struct UriCase {
  const char* value;
  bool ok;
  const char* uri;
  const char* log;
};

TEST_F(SipRequestTest, extract_request_uri_takes_the_uri_without_its_scheme) {
  // 256 characters are the longest URI accepted, and one more is refused as too long. The strings
  // are named variables because the table keeps pointers into them.
  const std::string longest(256, 'u');
  const std::string too_long(257, 'u');
  const std::string long_value = "sip:" + longest + " SIP/2.0";
  const std::string too_long_value = "sip:" + too_long + " SIP/2.0";
  // Leading blanks are skipped, the scheme is matched without regard to case and a tab may end the
  // URI, while the URI itself keeps its letters as written. A value with nothing after the URI
  // counts as truncated even though the URI is complete.
  const UriCase cases[] = {
      {"sip:bob@biloxi.com SIP/2.0", true, "bob@biloxi.com", nullptr},
      {"  SIPS:Bob@Biloxi.com;transport=tcp\tSIP/2.0", true, "Bob@Biloxi.com;transport=tcp",
       nullptr},
      {"", false, "", "Truncated Request URI - no URI found"},
      {" \t ", false, "", "Truncated Request URI - no URI found"},
      {"tel:+15551234 SIP/2.0", false, "", "Invalid Request URI type"},
      {"sip:bob@biloxi.com", false, "", "Truncated Request URI - SIP type not found"},
      {long_value.c_str(), true, longest.c_str(), nullptr},
      {too_long_value.c_str(), false, "", "Request URI too long"},
  };
  for (const UriCase& entry : cases) {
    // Cleared for each row, since a warning left by an earlier row would satisfy this one's check.
    log.clear();
    // The old text shows that a failed extraction empties the buffer and does not leave the
    // previous URI in it.
    char uri[sip_uri_text_bytes] = "stale";
    EXPECT_EQ(extractRequestUri(entry.value, uri, sizeof uri), entry.ok) << entry.value;
    EXPECT_STREQ(uri, entry.uri) << entry.value;
    if (entry.log != nullptr) {
      EXPECT_TRUE(log.contains(log_level_warning, entry.log)) << entry.value;
    }
  }
}

TEST_F(SipRequestTest, no_items_give_an_unknown_method) {
  // With a count of 0 the null item and body pointers are acceptable, and the result is a refusal
  // and not a leftover method.
  parseRequest(request.get(), nullptr, 0, nullptr, 0, udp(), nullptr,
               RequestContactSource::message, nullptr);
  EXPECT_EQ(request->reason, SIP_REASON_UNKNOWN_METHOD);
  EXPECT_EQ(request->method, SIP_METHOD_UNKNOWN);
}

}  // namespace
