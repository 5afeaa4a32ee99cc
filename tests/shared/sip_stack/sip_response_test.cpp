/*
 * Checks how internal reasons become a status code and phrase, and which status codes belong to
 * each response class. The reason table is run row by row through sip_response_reason, with
 * separate checks for short, zero-sized and null output. The class predicates are tried on every
 * code from 0 to 999 and the accepted codes compared as whole sets, so one code too many fails
 * just as a missing one does. Two of the predicates also depend on the kind of peer.
 */
#include "shared/sip_stack/sip_response.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "shared/sip_stack/sip_peer.h"

namespace {

// One row of the table: a reason and the exact status and phrase expected for it. Reasons outside
// the known values, such as 40 and 0xFFFFFFFF, must fall back to 403 Forbidden.
struct ReasonCase {
  uint32_t reason;
  uint32_t status;
  const char* phrase;
};

// Every internal reason and the status line it must produce, plus unlisted ones.
constexpr ReasonCase kReasonCases[] = {
    {0, 200, "OK"},
    {1, 403, "Forbidden"},
    {2, 408, "Request Timeout"},
    {3, 400, "Invalid 'Expires' Header Field"},
    {4, 400, "Invalid 'Date' Header Field"},
    {5, 400, "Invalid Content"},
    {6, 403, "Forbidden"},
    {7, 488, "No Shared Media Codecs"},
    {8, 415, "Unsupported Media Type"},
    {9, 500, "Server Internal Error"},
    {10, 487, "Request Cancelled"},
    {11, 403, "Forbidden"},
    {12, 400, "Bad Request"},
    {13, 400, "Invalid 'Call-ID' Header Field"},
    {14, 400, "Invalid 'To' Header Field"},
    {15, 400, "Invalid 'From' Header Field"},
    {16, 400, "Invalid 'Tag' in From Header Field"},
    {17, 400, "Invalid 'CSeq' Header Field"},
    {18, 400, "Invalid 'Contact' Header Field"},
    {19, 400, "Invalid 'Via' Header Field"},
    {20, 400, "Invalid 'Session-Expires' Header Field"},
    {21, 400, "Invalid 'Min-SE' Header Field"},
    {22, 422, "Session Interval Too Small"},
    {23, 501, "Method Not Implemented"},
    {24, 420, "Required Options Not Implemented"},
    {25, 400, "No SDP in Invite"},
    {26, 415, "Unsupported Encoding"},
    {27, 500, "Server Internal Error"},
    {28, 503, "Service Unavailable"},
    {29, 481, "Call Leg/Transaction Does Not Exist"},
    {30, 486, "Busy Here"},
    {31, 488, "Cannot Accept Media in UPDATE"},
    {32, 403, "Encryption Required"},
    {33, 500, "Receive Address Unavailable"},
    {34, 403, "Forbidden"},
    {40, 403, "Forbidden"},
    {0xFFFFFFFFu, 403, "Forbidden"},
};

TEST(SipResponse, every_reason_gives_its_status_and_phrase) {
  for (const ReasonCase& c : kReasonCases) {
    char phrase[sip_response_phrase_bytes];
    // Filling the buffer with x makes a missing terminator visible, since the comparison would run
    // on into the filler.
    std::memset(phrase, 'x', sizeof phrase);
    EXPECT_EQ(sip_response_reason(c.reason, phrase, sizeof phrase), c.status) << c.reason;
    EXPECT_STREQ(phrase, c.phrase) << c.reason;
  }
}

TEST(SipResponse, longest_phrase_fits_thirty_nine_bytes_and_small_buffers_cut) {
  // The phrase has 38 characters, so with its terminator it fills these 39 bytes exactly.
  char exact[39];
  EXPECT_EQ(sip_response_reason(SIP_REASON_INVALID_SESSION_EXPIRES, exact, sizeof exact), 400u);
  EXPECT_STREQ(exact, "Invalid 'Session-Expires' Header Field");

  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  // Five bytes take four characters and a terminator. The status is returned in full even when the
  // phrase is cut.
  EXPECT_EQ(sip_response_reason(SIP_REASON_FORBIDDEN, small, sizeof small), 403u);
  EXPECT_STREQ(small, "Forb");

  char untouched = 'u';
  // A size of zero means nothing may be written, not even a terminator, yet the status still comes
  // back.
  EXPECT_EQ(sip_response_reason(SIP_REASON_OK, &untouched, 0), 200u);
  EXPECT_EQ(untouched, 'u');
  // A null buffer is accepted whatever size is passed with it, and callers can use this to get the
  // status alone.
  EXPECT_EQ(sip_response_reason(SIP_REASON_BUSY_HERE, nullptr, 64), 486u);
}

// Collects the codes below 1000 that a predicate accepts.
std::set<uint32_t> members(bool (*test)(uint32_t)) {
  std::set<uint32_t> found;
  for (uint32_t status = 0; status < 1000; ++status)
    if (test(status)) found.insert(status);
  return found;
}

// Does the same for predicates that also look at the peer, which may be null.
std::set<uint32_t> members_with_peer(bool (*test)(uint32_t, const PeerInfo*), const PeerInfo* peer) {
  std::set<uint32_t> found;
  for (uint32_t status = 0; status < 1000; ++status)
    if (test(status, peer)) found.insert(status);
  return found;
}

// Both ends are included, so range(101, 399) holds 299 codes.
std::set<uint32_t> range(uint32_t first, uint32_t last) {
  std::set<uint32_t> codes;
  for (uint32_t code = first; code <= last; ++code) codes.insert(code);
  return codes;
}

TEST(SipResponse, status_classes_hold_exactly_their_codes) {
  using Set = std::set<uint32_t>;
  EXPECT_EQ(members(sip_response_is_reportable_registration_failure),
            (Set{404, 413, 480, 486, 500, 503, 600, 603}));
  EXPECT_EQ(members(sip_response_is_ringing), (Set{180, 183}));
  EXPECT_EQ(members(sip_response_is_redirect), (Set{300, 301, 302, 303, 305}));
  EXPECT_EQ(members(sip_response_is_challenge), (Set{401, 407}));
  EXPECT_EQ(members(sip_response_is_interval_too_small), (Set{422}));
  // Classes may overlap: 404, 504's neighbour 503 aside, is both a reportable registration failure
  // and a code not to retry here, and so is 600.
  EXPECT_EQ(members(sip_response_is_no_retry_here),
            (Set{404, 408, 410, 473, 477, 481, 504, 600, 604}));
  // The range starts at 101, so 100 is left out, and it covers unassigned codes as well.
  EXPECT_EQ(members(sip_response_is_contact_bearing), range(101, 399));
}

TEST(SipResponse, a_415_is_retried_only_for_the_peer_that_refuses_encryption) {
  using Set = std::set<uint32_t>;
  // These are the redirect, challenge and interval-too-small codes from the test above taken
  // together. Changing one of those classes is likely to need a change here.
  const Set without_quirk{300, 301, 302, 303, 305, 401, 407, 422};
  Set with_quirk = without_quirk;
  with_quirk.insert(415);

  // The braces zero the other fields, so the two peers differ only in kind.
  PeerInfo eyebeam{};
  eyebeam.kind = PEER_EYEBEAM;
  PeerInfo other{};
  other.kind = PEER_POLYCOM;
  // A null peer must behave like one without the quirk, so an unknown peer never has a 415
  // retried.
  EXPECT_EQ(members_with_peer(sip_response_is_retry_worthy, nullptr), without_quirk);
  EXPECT_EQ(members_with_peer(sip_response_is_retry_worthy, &other), without_quirk);
  EXPECT_EQ(members_with_peer(sip_response_is_retry_worthy, &eyebeam), with_quirk);

  EXPECT_EQ(members_with_peer(sip_response_is_encryption_refused, &eyebeam), Set{415});
  EXPECT_TRUE(members_with_peer(sip_response_is_encryption_refused, &other).empty());
  EXPECT_TRUE(members_with_peer(sip_response_is_encryption_refused, nullptr).empty());
}

}  // namespace
