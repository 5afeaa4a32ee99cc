/*
 * Answers two questions from constant tables: which status line an internal reason code produces,
 * and which classes a received status code belongs to. The first uses the reason as a row index
 * and falls back to 403 past the end of the table; the second searches short code lists or
 * compares against a value or range. The classes are not exclusive: 404 and 600 are both
 * reportable registration failures and codes without a retry, so the order in which a caller asks
 * can matter. No state is kept between calls.
 */
#include "shared/sip_stack/sip_response.h"

#include <algorithm>
#include <iterator>

#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_peer.h"

namespace {

struct ReasonRow {
  uint32_t status;
  const char* phrase;
};

// Indexed by SipReason.
constexpr ReasonRow kReasons[] = {
    {200, "OK"},
    {403, "Forbidden"},
    {408, "Request Timeout"},
    {400, "Invalid 'Expires' Header Field"},
    {400, "Invalid 'Date' Header Field"},
    {400, "Invalid Content"},
    {403, "Forbidden"},
    {488, "No Shared Media Codecs"},
    {415, "Unsupported Media Type"},
    {500, "Server Internal Error"},
    {487, "Request Cancelled"},
    {403, "Forbidden"},
    {400, "Bad Request"},
    {400, "Invalid 'Call-ID' Header Field"},
    {400, "Invalid 'To' Header Field"},
    {400, "Invalid 'From' Header Field"},
    {400, "Invalid 'Tag' in From Header Field"},
    {400, "Invalid 'CSeq' Header Field"},
    {400, "Invalid 'Contact' Header Field"},
    {400, "Invalid 'Via' Header Field"},
    {400, "Invalid 'Session-Expires' Header Field"},
    {400, "Invalid 'Min-SE' Header Field"},
    {422, "Session Interval Too Small"},
    {501, "Method Not Implemented"},
    {420, "Required Options Not Implemented"},
    {400, "No SDP in Invite"},
    {415, "Unsupported Encoding"},
    {500, "Server Internal Error"},
    {503, "Service Unavailable"},
    {481, "Call Leg/Transaction Does Not Exist"},
    {486, "Busy Here"},
    {488, "Cannot Accept Media in UPDATE"},
    {403, "Encryption Required"},
    {500, "Receive Address Unavailable"},
};
// Compares only the number of rows, here 33 + 1 = 34. Swapped rows still compile and would send
// the wrong status, so a new reason needs its row at the position of its enum value.
static_assert(std::size(kReasons) == SIP_REASON_NO_RECEIVE_ADDRESS + 1);
constexpr ReasonRow kUnlistedReason = {403, "Forbidden"};

template <size_t N>
bool listed(const uint32_t (&codes)[N], uint32_t status) {
  return std::find(std::begin(codes), std::end(codes), status) != std::end(codes);
}

constexpr uint32_t kReportableRegistrationFailures[] = {404, 413, 480, 486, 500, 503, 600, 603};
constexpr uint32_t kRinging[] = {180, 183};
// 304 is absent, so it counts as neither a redirect nor retry-worthy.
constexpr uint32_t kRedirects[] = {300, 301, 302, 303, 305};
constexpr uint32_t kChallenges[] = {401, 407};
constexpr uint32_t kNoRetryHere[] = {404, 408, 410, 473, 477, 481, 504, 600, 604};
constexpr uint32_t kIntervalTooSmall = 422;
constexpr uint32_t kUnsupportedMediaType = 415;

}  // namespace

uint32_t sip_response_reason(uint32_t reason, char* phrase, size_t phrase_size) {
  // The bound is tested before indexing. As the type is unsigned, 34 and a converted negative
  // number both take the fallback row.
  const ReasonRow& row = reason < std::size(kReasons) ? kReasons[reason] : kUnlistedReason;
  if (phrase != nullptr) copy_string_bounded(phrase, phrase_size, row.phrase);
  return row.status;
}

bool sip_response_is_reportable_registration_failure(uint32_t status) {
  return listed(kReportableRegistrationFailures, status);
}

bool sip_response_is_ringing(uint32_t status) { return listed(kRinging, status); }

bool sip_response_is_retry_worthy(uint32_t status, const PeerInfo* peer) {
  // A union of four other classes, so a code added to kRedirects or kChallenges becomes
  // retry-worthy as well.
  return sip_response_is_redirect(status) || sip_response_is_challenge(status) ||
         sip_response_is_interval_too_small(status) ||
         sip_response_is_encryption_refused(status, peer);
}

bool sip_response_is_redirect(uint32_t status) { return listed(kRedirects, status); }

bool sip_response_is_challenge(uint32_t status) { return listed(kChallenges, status); }

bool sip_response_is_interval_too_small(uint32_t status) { return status == kIntervalTooSmall; }

bool sip_response_is_no_retry_here(uint32_t status) { return listed(kNoRetryHere, status); }

// 100 is excluded by the lower bound, 180 and 200 are inside, 400 is out.
bool sip_response_is_contact_bearing(uint32_t status) { return status >= 101 && status <= 399; }

bool sip_response_is_encryption_refused(uint32_t status, const PeerInfo* peer) {
  // The null test must come before the read of kind; without a peer record a 415 is not retried.
  return status == kUnsupportedMediaType && peer != nullptr && peer->kind == PEER_EYEBEAM;
}
