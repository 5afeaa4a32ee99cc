// The registration's presence bodies (read by xmllint, a namespace-aware
// parser), its refresh timing and the detail of a lost registration.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_registration.h"
#include "tests/support/oracle_tool.h"

namespace {

// The storage is static and reused by the next call, so the body is copied out by its length
// before returning. A body that did not fit fails the expectation here, before a caller examines
// it.
std::string presenceBody(const char* identity, RegistrationPresence presence = {}) {
  static char storage[8192];
  TextBuffer buffer = text_buffer_over(storage);
  EXPECT_TRUE(registrationPresenceBody(&buffer, identity, presence));
  return std::string(storage, static_cast<size_t>(buffer.length));
}

// xmllint exits 0 on namespace errors, so what it prints is the verdict.
std::string xmllintComplaints(const std::string& body) {
  scratch_directory scratch;
  EXPECT_FALSE(scratch.path().empty());
  const std::string path = scratch.path() + "/body.xml";
  oracle_write_file(path, std::vector<uint8_t>(body.begin(), body.end()));
  std::string output;
  // The path arrives as the script's $0 instead of being pasted into the script, so it needs no
  // escaping. Complaints go to standard error, and 2>&1 brings them into the captured output.
  const int status = oracle_tool_run({"sh", "-c", "xmllint --noout \"$0\" 2>&1", path}, &output);
  EXPECT_EQ(status, 0) << output;
  return output;
}

TEST(SipRegistrationBody, BodiesAreWellFormedWithEveryPrefixDeclared) {
  // The identities carry the characters XML reserves, then a tab and the control character 1. XML
  // 1.0 does not allow that last one even as a character reference, so an empty complaint shows
  // that it did not reach the body in either form.
  for (const char* identity : {"alice@example.com", "a&b'c@example.com", "x\"<y>@example.com",
                               "tab\there\x01@example.com"}) {
    SCOPED_TRACE(identity);
    EXPECT_EQ(xmllintComplaints(presenceBody(identity)), "");
  }
  char storage[8192];
  TextBuffer buffer = text_buffer_over(storage);
  // The largest 32-bit value shows that the number is printed unsigned and with its ten digits.
  ASSERT_TRUE(registrationAccessRightsBody(&buffer, 4294967295u));
  const std::string rights(storage, static_cast<size_t>(buffer.length));
  EXPECT_EQ(xmllintComplaints(rights), "");
  // Matching through the closing envelope tag also shows that the end of the body is present.
  EXPECT_NE(rights.find("<m:deltaNum>4294967295</m:deltaNum>\r\n</m:setACE>\r\n"
                        "</SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>\r\n"),
            std::string::npos);
  // A missing declaration is what the check is for: xmllint names it.
  EXPECT_NE(xmllintComplaints("<m:x/>\n"), "");
}

TEST(SipRegistrationBody, IdentityAndTextsAreEscaped) {
  RegistrationPresence presence;
  std::snprintf(presence.activityText, sizeof presence.activityText, "In a \"meeting\" & <away>");
  const std::string body = presenceBody("a<b&c\"d@example.com", presence);
  EXPECT_NE(body.find("<m:presentity m:uri=\"sip:a&lt;b&amp;c&quot;d@example.com\">\r\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("c:name=\"a&lt;b&amp;c&quot;d@example.com\"/>\r\n"), std::string::npos);
  EXPECT_NE(body.find("<m:availability m:aggregate=\"300\" m:description=\"online\"/>\r\n"
                      "<m:activity m:aggregate=\"400\" "
                      "m:description=\"In a &quot;meeting&quot; &amp; &lt;away&gt;\"/>\r\n"),
            std::string::npos)
      << body;
  // Inside the CDATA section the markup stays as it is; escaping it there would change the text
  // the reader receives.
  EXPECT_NE(body.find("<![CDATA[<caps><renders_gif/><renders_isf/></caps>]]>\r\n"),
            std::string::npos);
  // The first line feed must be the one that belongs to the first CRLF. A bare line feed before it
  // would make the left side smaller.
  EXPECT_EQ(body.find('\n'), body.find("\r\n") + 1);
}

TEST(SipRegistrationBody, CutBodyIsReported) {
  // Neither body fits the room given, 200 bytes for the first and 100 for the second. Both
  // builders must answer false, so that a caller does not send a cut document.
  char storage[200];
  TextBuffer buffer = text_buffer_over(storage);
  EXPECT_FALSE(registrationPresenceBody(&buffer, "alice@example.com", RegistrationPresence{}));
  TextBuffer small = text_buffer_over(storage, 100);
  EXPECT_FALSE(registrationAccessRightsBody(&small, 1));
}

TEST(SipRegistrationBody, RefreshTimingAndFailureDetail) {
  struct TimingCase {
    uint32_t expires;
    uint64_t delayMs;
  };
  // The refresh comes 10 seconds before the expiry but not sooner than 20 seconds from now. So 30
  // gives 20000 and 31 gives 21000, while 0 and 20 are raised to the minimum.
  const TimingCase kTimings[] = {
      {0, 20000},
      {20, 20000},
      {30, 20000},
      {31, 21000},
      {3600, 3590000},
      // 2^32 - 1 seconds: the product needs more than 32 bits.
      {4294967295u, 4294967295000ull - 10000},
  };
  for (const TimingCase& c : kTimings)
    EXPECT_EQ(registrationKeepaliveDelayMs(c.expires), c.delayMs) << c.expires;

  struct DetailCase {
    uint32_t code;
    uint32_t detail;
  };
  // The second argument, 120, comes back for 503, 404, 486 and 603; for 403, 401 and 502 the
  // detail is 0.
  const DetailCase kDetails[] = {{503, 120}, {403, 0}, {404, 120}, {486, 120},
                                 {603, 120}, {401, 0}, {502, 0}};
  for (const DetailCase& c : kDetails)
    EXPECT_EQ(registrationFailureDetail(c.code, 120), c.detail) << c.code;
}

TEST(SipRegistrationBody, PresenceStepsFollowTheServersOffers) {
  using F = RegistrationPresenceFlags;
  struct StepCase {
    const char* what;
    F flags;
    RegistrationPresenceStep inProgress;
    RegistrationPresenceStep next;
  };
  // Each flag set copies the one before and adds one more fact, so the rows below follow one
  // registration through its stages.
  F both;
  both.offersPresence = both.offersAccessList = true;
  F subscribed = both;
  subscribed.subscribed = true;
  F published = subscribed;
  published.presencePublished = true;
  F notified = published;
  notified.accessNotifySeen = true;
  F done = notified;
  done.accessRightsPublished = true;
  F presenceOnly;
  presenceOnly.offersPresence = true;
  // A step in progress does not block its successor once its own flag is set: with SUBSCRIBE in
  // progress and subscribed true, PUBLISH follows. Access rights wait for the NOTIFY. A server
  // that offers presence without the access list goes straight to PUBLISH.
  const StepCase kSteps[] = {
      {"nothing offered", F{}, REGISTRATION_PRESENCE_NONE, REGISTRATION_PRESENCE_NONE},
      {"both offered", both, REGISTRATION_PRESENCE_NONE, REGISTRATION_PRESENCE_SUBSCRIBE},
      {"subscribe in progress", both, REGISTRATION_PRESENCE_SUBSCRIBE, REGISTRATION_PRESENCE_NONE},
      {"subscribed", subscribed, REGISTRATION_PRESENCE_SUBSCRIBE, REGISTRATION_PRESENCE_PUBLISH},
      {"published, no NOTIFY yet", published, REGISTRATION_PRESENCE_PUBLISH,
       REGISTRATION_PRESENCE_NONE},
      {"NOTIFY seen", notified, REGISTRATION_PRESENCE_NONE, REGISTRATION_PRESENCE_ACCESS_RIGHTS},
      {"all done", done, REGISTRATION_PRESENCE_NONE, REGISTRATION_PRESENCE_NONE},
      {"presence only", presenceOnly, REGISTRATION_PRESENCE_NONE, REGISTRATION_PRESENCE_PUBLISH},
  };
  for (const StepCase& c : kSteps)
    EXPECT_EQ(registrationNextPresenceStep(c.flags, c.inProgress), c.next) << c.what;
}

}  // namespace

// The deltaNum of an access-list NOTIFY body: quoted or not, saturated rather
// than wrapped, read only within the body's length (the copy below has no
// NUL and ends where the view ends, so ASan names any read past it).
TEST(SipRegistrationBody, DeltaNumIsReadWithinTheBody) {
  struct DeltaCase {
    std::string_view body;
    bool found;
    uint32_t value;
  };
  constexpr DeltaCase kCases[] = {
      {"<acls deltaNum=\"7\" xmlns=\"x\"/>", true, 7},
      {"<acls deltaNum='12'/>", true, 12},
      {"deltaNum=4294967295", true, 4294967295u},
      {"deltaNum=99999999999999999999", true, 4294967295u},  // saturated, not wrapped
      {"deltaNum=\"\"", false, 0},
      {"deltaNum=", false, 0},
      {"deltanum=5", false, 0},  // the name is matched exactly
      {"", false, 0},
  };
  for (const DeltaCase& entry : kCases) {
    SCOPED_TRACE(std::string(entry.body));
    std::vector<char> exact(entry.body.begin(), entry.body.end());
    // No row expects 1234 as a found value, so it reveals a write in the rows where nothing is
    // found.
    uint32_t value = 1234;
    EXPECT_EQ(registrationDeltaNum(std::string_view(exact.data(), exact.size()), &value),
              entry.found);
    EXPECT_EQ(value, entry.found ? entry.value : 1234u);  // untouched when none
  }
  // A number cut by the end of the body is read up to that end.
  const std::string text = "deltaNum=\"1234";
  // Dropping two characters leaves deltaNum="12 with no closing quote, and the value is still
  // accepted as 12.
  std::vector<char> cut(text.begin(), text.end() - 2);
  uint32_t value = 0;
  EXPECT_TRUE(registrationDeltaNum(std::string_view(cut.data(), cut.size()), &value));
  EXPECT_EQ(value, 12u);
}
