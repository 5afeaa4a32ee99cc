// shared/sip_stack/sip_response.h: the internal reason codes with which the
// stack accepts or refuses a request, the status line each one produces, and
// the classes of received status codes by which the dialog and the
// registration decide what to do with a response.
// Threads: any; tables only.
#pragma once
#include <cstddef>
#include <cstdint>

struct PeerInfo;

// Internal reason codes. A request parse leaves one in its record; a server
// transaction turns it into its status line.
enum SipReason : uint32_t {
  SIP_REASON_OK = 0,
  SIP_REASON_FORBIDDEN = 1,
  SIP_REASON_REQUEST_TIMEOUT = 2,
  SIP_REASON_INVALID_EXPIRES = 3,
  SIP_REASON_INVALID_DATE = 4,
  SIP_REASON_INVALID_CONTENT = 5,
  SIP_REASON_REFUSED = 6,
  SIP_REASON_NO_SHARED_CODECS = 7,
  SIP_REASON_UNSUPPORTED_MEDIA_TYPE = 8,
  SIP_REASON_SERVER_ERROR = 9,
  SIP_REASON_REQUEST_CANCELLED = 10,
  SIP_REASON_UNKNOWN_METHOD = 11,
  SIP_REASON_BAD_REQUEST = 12,
  SIP_REASON_INVALID_CALL_ID = 13,
  SIP_REASON_INVALID_TO = 14,
  SIP_REASON_INVALID_FROM = 15,
  SIP_REASON_INVALID_FROM_TAG = 16,
  SIP_REASON_INVALID_CSEQ = 17,
  SIP_REASON_INVALID_CONTACT = 18,
  SIP_REASON_INVALID_VIA = 19,
  SIP_REASON_INVALID_SESSION_EXPIRES = 20,
  SIP_REASON_INVALID_MIN_SE = 21,
  SIP_REASON_INTERVAL_TOO_SMALL = 22,
  SIP_REASON_METHOD_NOT_IMPLEMENTED = 23,
  SIP_REASON_OPTION_NOT_IMPLEMENTED = 24,
  SIP_REASON_NO_SDP_IN_INVITE = 25,
  SIP_REASON_UNSUPPORTED_ENCODING = 26,
  SIP_REASON_ROUTE_ERROR = 27,
  SIP_REASON_SERVICE_UNAVAILABLE = 28,
  SIP_REASON_NO_SUCH_TRANSACTION = 29,
  SIP_REASON_BUSY_HERE = 30,
  SIP_REASON_MEDIA_NOT_ACCEPTED_IN_UPDATE = 31,
  SIP_REASON_ENCRYPTION_REQUIRED = 32,
  SIP_REASON_NO_RECEIVE_ADDRESS = 33,
};

// The buffer size callers give for a reason phrase; the longest phrase has 38
// characters.
constexpr size_t sip_response_phrase_bytes = 64;

// The status code of `reason`; its phrase is copied into `phrase` (at most
// phrase_size - 1 characters, terminated when phrase_size > 0; a null phrase
// takes nothing). A reason outside the table gives 403 "Forbidden".
uint32_t sip_response_reason(uint32_t reason, char* phrase, size_t phrase_size);

// Classes of a received status code. A null peer record means no peer quirk.
// 404 413 480 486 500 503 600 603: the registration tells the application.
bool sip_response_is_reportable_registration_failure(uint32_t status);
// 180 183.
bool sip_response_is_ringing(uint32_t status);
// A final failure that retries the request instead of failing the call: the
// redirects, the challenges, 422, and 415 from a peer that refuses encryption.
bool sip_response_is_retry_worthy(uint32_t status, const PeerInfo* peer);
// 300-303 305: re-send to the new target.
bool sip_response_is_redirect(uint32_t status);
// 401 407: re-send with credentials.
bool sip_response_is_challenge(uint32_t status);
// 422: re-send with a larger session interval.
bool sip_response_is_interval_too_small(uint32_t status);
// 404 408 410 473 477 481 504 600 604: no retry.
bool sip_response_is_no_retry_here(uint32_t status);
// 101 to 399: a response that carries (and answers with) a Contact.
bool sip_response_is_contact_bearing(uint32_t status);
// 415 from a peer that does not take media encryption: re-send without it.
bool sip_response_is_encryption_refused(uint32_t status, const PeerInfo* peer);
