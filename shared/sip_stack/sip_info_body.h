// shared/sip_stack/sip_info_body.h: the small bodies a call exchanges in INFO
// requests (fast update, DTMF, flow control, H.239 presentation tokens): their
// MIME types, the texts the dialog writes, the parsers for received bodies,
// and the fast-update marker carried in the User-Agent header.
//
// Received bodies are read as views bounded by their length; they need no NUL
// and are never trusted to hold one. Every rejection is logged under "SIP" at
// trace level and counted in sip_reject_counters().info_body_refused.
//
// Threads: the SIP main thread; no state of its own.
#pragma once
#include <cstdint>
#include <string_view>

#include "shared/sip_stack/sip_method.h"
#include "shared/sip_stack/sip_response.h"

struct PeerInfo;
struct TextBuffer;

// The stream a fast update or a flow-control limit is about.
enum InfoStream : uint8_t {
  INFO_STREAM_VIDEO = 0,
  INFO_STREAM_CONTENT = 1,
};

// H.239 presentation-token messages, in the order their keywords are tried.
enum H239Message : uint32_t {
  H239_MESSAGE_REQUEST = 0,         // value: the requested token
  H239_MESSAGE_RELEASE = 1,         // no value
  H239_MESSAGE_GRANT_REQUEST = 2,   // value: 1 allow, 0 refuse
  H239_MESSAGE_INDICATE_OWNER = 3,  // value: the owner number
  H239_MESSAGE_CHANNEL_STATE = 4,   // value: 1 active, 0 inactive
};
constexpr uint32_t h239_message_count = 5;

// What a received flow-control body yields, and what the dialog hands to the
// application's flow-control call-up.
struct FlowControlInfo {
  uint8_t stream;      // InfoStream
  uint8_t restricted;  // 0: no limit
  uint32_t bitRate;    // bit/s; 0 when unrestricted
};

// The values an INFO client transaction writes into its body. Only the fields
// of the transaction's type are read.
struct InfoPayload {
  uint8_t stream = INFO_STREAM_VIDEO;  // fast update and flow control
  char dtmfKey = 0;
  uint32_t dtmfDurationMs = 0;
  uint8_t dtmfNumericCode = 0;  // write "*" as "10" and "#" as "11"
  uint8_t restricted = 0;
  uint32_t bitRate = 0;
  uint32_t h239Message = H239_MESSAGE_REQUEST;
  uint32_t h239Value = 0;
  // NOTIFY of a REFER's progress: 0 "100 Trying", 1 "200 OK", 2 "503 Service
  // Unavailable", 3 "603 Declined".
  uint32_t notifyStatus = 0;
};

// The INFO part of a parsed request: which body was understood and its values.
enum InfoKind : uint32_t {
  INFO_KIND_NONE = 0,
  INFO_KIND_FAST_UPDATE = 1,
  INFO_KIND_DTMF = 2,
  INFO_KIND_H239 = 3,
  INFO_KIND_FLOW_CONTROL = 4,
};

struct H239Token {
  uint32_t message;  // H239Message
  uint32_t value;    // 0 when the body had none
};

struct DtmfInfo {
  char key;  // a letter, a digit, "*" or "#"
  uint32_t durationMs;
};

struct SipInfoResult {
  InfoKind kind = INFO_KIND_NONE;
  uint8_t fastUpdateStream = INFO_STREAM_VIDEO;
  DtmfInfo dtmf{};
  H239Token h239{};
  FlowControlInfo flowControl{};
};

// DTMF durations as written and as read.
constexpr uint32_t dtmf_duration_minimum_ms = 100;
constexpr uint32_t dtmf_duration_maximum_ms = 5000;
constexpr uint32_t dtmf_duration_default_ms = 250;

// ---------------------------------------------------------------------------
// Writing

// The Content-Type of an INFO transaction's body; "" for any other type.
const char* sip_info_body_content_type(uint32_t type);

// Appends the body of an INFO transaction (types 3 to 6), every line ending in
// CR LF. False, with nothing appended, for another type, an H.239 message
// outside 0..4 ("Unable to send DTMF message - message type not understood",
// warning), a DTMF key that a reader would refuse, or a buffer too small for
// the whole body.
[[nodiscard]] bool sip_info_body_write(TextBuffer* buffer, uint32_t type,
                                       const InfoPayload& payload);

// Appends the User-Agent line of a request: "User-Agent: " and the own text,
// with ";id=fast-update" after it when the request is a video fast update to a
// peer that reads the marker there; without an own text only a video fast
// update to a LifeSize peer gets one ("-;id=fast-update"). Writes nothing when
// neither applies.
void sip_info_write_user_agent_line(TextBuffer* buffer, const char* ownUserAgent,
                                    uint32_t type, const InfoPayload& payload,
                                    const PeerInfo* peer);

// ---------------------------------------------------------------------------
// Reading

// A User-Agent value carrying the fast-update marker asks for a video fast
// update, whatever the request's method or body.
bool sip_info_user_agent_requests_fast_update(std::string_view userAgent);

// The stream a media_control body asks to refresh: "picture_fast_update" is
// looked for first, then "content_fast_update". False when neither occurs.
[[nodiscard]] bool sip_info_find_fast_update(std::string_view body, uint8_t* stream);

// An "application/norvex-h239" body. False when it is rejected; `token` is
// untouched then.
[[nodiscard]] bool parseH239Info(std::string_view body, H239Token* token);

// "application/dtmf-relay" (Signal= and Duration= lines) or "application/dtmf"
// (one key alone).
enum class DtmfForm { relay, plain };
// False when the body is rejected; `dtmf` is untouched then. A duration is
// kept within 100..5000 ms (a number too large for 32 bits counts as 5000); a
// body without one, and every plain body, gives 250 ms.
[[nodiscard]] bool parseDtmfInfo(std::string_view body, DtmfForm form, DtmfInfo* dtmf);

// An "application/norvex-flow-control" body. False when it is rejected (also
// for a bit rate above 4294967295); `info` is untouched then.
[[nodiscard]] bool parseFlowControlInfo(std::string_view body, FlowControlInfo* info);

// Reads the body of a received INFO by its Content-Type (compared ignoring
// case, white space around it ignored). Returns SIP_REASON_OK with the result
// filled (a media_control body without a fast-update element leaves
// INFO_KIND_NONE), SIP_REASON_INVALID_CONTENT for a rejected body and
// SIP_REASON_UNSUPPORTED_MEDIA_TYPE for any other type. `result` is untouched
// unless the reason is SIP_REASON_OK.
[[nodiscard]] SipReason sip_info_body_read(std::string_view contentType, std::string_view body,
                                           SipInfoResult* result);
