// sip_info_body: INFO body texts, their parsers and the fast-update marker.
#include "shared/sip_stack/sip_info_body.h"

#include <cstdint>
#include <iterator>

#include "shared/misc/log_output.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_log.h"
#include "shared/sip_stack/sip_peer.h"
#include "shared/sip_stack/sip_utils_internal.h"

using namespace sip_utils_internal;

namespace {

// Builds and reads the bodies of SIP INFO requests for fast update, DTMF, flow control and H.239.
// When writing, the transaction type selects both the content type and the body writer. When
// reading, the Content-Type selects a parser; the bodies made of name=value fields share
// read_fields, which is driven by a table of fields per body. Parsers fill a local result and copy
// it out only once the whole body is accepted. The marker below lets a User-Agent line ask for a
// fast update as well.
constexpr std::string_view kFastUpdateMarker = ";id=fast-update";

// ---------------------------------------------------------------------------
// Writing

struct ContentTypeRow {
  uint32_t type;
  const char* contentType;
};

// DTMF is written in the relay form only; the plain "application/dtmf" form appears just in the
// table of readers.
constexpr ContentTypeRow kContentTypes[] = {
    {TRANSACTION_INFO_FAST_UPDATE, "application/media_control+xml"},
    {TRANSACTION_INFO_DTMF, "application/dtmf-relay"},
    {TRANSACTION_INFO_FLOW_CONTROL, "application/norvex-flow-control"},
    {TRANSACTION_INFO_H239, "application/norvex-h239"},
};

// Indexed by the message number, so the order must follow the H239_MESSAGE values. If the count
// grows without a name here, the new slot is null and write_h239 would print it.
constexpr const char* kH239MessageNames[h239_message_count] = {
    "request", "release", "grant_request", "indicate_owner", "channel_state",
};

// Accepts every ASCII letter in either case, not just A to D. The writer and both DTMF readers use
// this one test, so they agree on what a key is.
bool is_dtmf_key(char key) {
  const bool letter = (key >= 'a' && key <= 'z') || (key >= 'A' && key <= 'Z');
  return letter || is_digit(key) || key == '*' || key == '#';
}

// Any stream other than video is named "content".
const char* stream_name(uint8_t stream) {
  return stream == INFO_STREAM_VIDEO ? "video" : "content";
}

// Only the innermost element depends on the stream. Its two names are the ones
// sip_info_find_fast_update searches for, so both places must change together.
void write_fast_update(TextBuffer* body, const InfoPayload& payload) {
  const char* element =
      payload.stream == INFO_STREAM_VIDEO ? "picture_fast_update" : "content_fast_update";
  text_buffer_puts(body, "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n");
  text_buffer_puts(body, "<media_control>\r\n<vc_primitive>\r\n<to_encoder>\r\n");
  text_buffer_print_typed(body, "<%s>\r\n</%s>\r\n", element, element);
  text_buffer_puts(body, "</to_encoder>\r\n</vc_primitive>\r\n</media_control>\r\n");
}

// The key is checked before anything is written. The duration is never refused, only brought into
// the permitted range.
bool write_dtmf(TextBuffer* body, const InfoPayload& payload) {
  if (!is_dtmf_key(payload.dtmfKey)) {
    // The cast keeps a negative char from printing as a huge number: -23 is logged as 233.
    log_output_print_typed(sip_log_category(), log_level_warning,
                           "Unable to send DTMF INFO - key %u not valid",
                           static_cast<uint8_t>(payload.dtmfKey));
    return false;
  }
  uint32_t duration = payload.dtmfDurationMs;
  if (duration < dtmf_duration_minimum_ms) duration = dtmf_duration_minimum_ms;
  if (duration > dtmf_duration_maximum_ms) duration = dtmf_duration_maximum_ms;
  // The numeric form replaces only "*" with 10 and "#" with 11; other keys are written as
  // themselves. read_dtmf_signal turns both codes back into the keys.
  if (payload.dtmfNumericCode != 0 && (payload.dtmfKey == '*' || payload.dtmfKey == '#'))
    text_buffer_print_typed(body, "Signal=%s\r\n", payload.dtmfKey == '*' ? "10" : "11");
  else
    text_buffer_print_typed(body, "Signal=%c\r\n", payload.dtmfKey);
  text_buffer_print_typed(body, "Duration=%u\r\n", duration);
  return true;
}

// The `restricted` flag decides, not the rate: a restricted rate of 0 is written as "Bitrate=0",
// while an unrestricted stream ignores `bitRate`.
void write_flow_control(TextBuffer* body, const InfoPayload& payload) {
  text_buffer_print_typed(body, "Channel=%s\r\n", stream_name(payload.stream));
  if (payload.restricted != 0)
    text_buffer_print_typed(body, "Bitrate=%u\r\n", payload.bitRate);
  else
    text_buffer_puts(body, "Bitrate=unrestricted\r\n");
}

bool write_h239(TextBuffer* body, const InfoPayload& payload) {
  // This check guards the lookup in kH239MessageNames below, which has no bounds of its own.
  if (payload.h239Message >= h239_message_count) {
    log_output_print_typed(sip_log_category(), log_level_warning,
                           "Unable to send DTMF message - message type not understood");
    return false;
  }
  text_buffer_print_typed(body, "Message=%s\r\n", kH239MessageNames[payload.h239Message]);
  const bool on = payload.h239Value != 0;
  // A release carries no value line, and parseH239Info accepts a missing value for that message
  // alone. Grants and channel states write their value as a word, so any nonzero value becomes
  // "allow" or "active".
  switch (payload.h239Message) {
    case H239_MESSAGE_RELEASE: break;
    case H239_MESSAGE_GRANT_REQUEST:
      text_buffer_print_typed(body, "Value=%s\r\n", on ? "allow" : "refuse");
      break;
    case H239_MESSAGE_CHANNEL_STATE:
      text_buffer_print_typed(body, "Value=%s\r\n", on ? "active" : "inactive");
      break;
    // The remaining messages, request and indicate_owner, carry their value as a plain number.
    default: text_buffer_print_typed(body, "Value=%u\r\n", payload.h239Value); break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reading. The three parsers share one manner: white space (blank, CR, LF,
// tab) is skipped before every field, around "=" and at the end; field names
// and keyword values are case-insensitive prefixes of what remains.

void refuse(const char* why) {
  ++sip_reject_counters().info_body_refused;
  log_output_print_typed(sip_log_category(), log_level_trace, "%s", why);
}

std::string_view skip_white(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  return text;
}

// Consumes `word` when the text starts with it, ignoring case.
bool take_word(std::string_view& text, std::string_view word) {
  // On a mismatch the text is left where it was, which lets callers try one word after another.
  if (!starts_with_nocase(text, word)) return false;
  text.remove_prefix(word.size());
  return true;
}

struct Keyword {
  std::string_view word;
  uint32_t value;
};

// The first keyword that starts the text, consumed; null when none does.
template <size_t N>
const Keyword* take_keyword(std::string_view& text, const Keyword (&keywords)[N]) {
  // The first match wins. A word that begins another one would have to stand after it in its
  // table; the present tables hold no such pair.
  for (const Keyword& keyword : keywords)
    if (take_word(text, keyword.word)) return &keyword;
  return nullptr;
}

// Overflow is kept apart from missing digits because the callers differ: a DTMF duration that is
// too large is clamped, while a bit rate or H.239 value is refused.
enum class Decimal { none, fits, too_large };

// Consumes a run of digits. Values past 32 bits are reported, not wrapped.
Decimal take_decimal(std::string_view& text, uint32_t* value) {
  uint64_t total = 0;
  size_t digits = 0;
  while (digits < text.size() && is_digit(text[digits])) {
    // Saturate so that any number of digits stays readable.
    if (total <= UINT32_MAX) total = total * 10 + static_cast<uint64_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return Decimal::none;
  // The digits are consumed even when the number is too large, so that a caller who tolerates it
  // can read on after the number.
  text.remove_prefix(digits);
  // `*value` is written only for Decimal::fits; in the other cases it keeps what the caller put
  // there.
  if (total > UINT32_MAX) return Decimal::too_large;
  *value = static_cast<uint32_t>(total);
  return Decimal::fits;
}

// One field of a body: its name, the texts of its rejections, and the reader
// of its value (which logs its own rejection).
template <typename State>
struct Field {
  std::string_view name;
  const char* duplicate;
  const char* malformed;  // no "=" after the name
  // Called with the text at the first character of the value. It must remove what it reads, since
  // whatever is left is taken as the name of the next field.
  bool (*read_value)(std::string_view& text, State& state);
};

// Reads the fields of `body` into `state`; false at the first rejection, with
// its text logged. Which fields were seen is kept in `seen` (bit per field).
template <typename State, size_t N>
bool read_fields(std::string_view body, const Field<State> (&fields)[N], const char* unknown,
                 State& state, uint32_t* seen) {
  // `seen` has 32 bits, and a shift by 32 or more would be undefined.
  static_assert(N <= 32);
  *seen = 0;
  std::string_view text = skip_white(body);
  // Each pass takes a name, "=" and a value. "Signal=5\r\nDuration=160" takes two passes and
  // leaves `seen` at 3. An empty body makes no pass and returns true with `seen` at 0, so the
  // callers have to check for required fields themselves.
  while (!text.empty()) {
    size_t index = 0;
    while (index < N && !take_word(text, fields[index].name)) ++index;
    if (index == N) {
      refuse(unknown);
      return false;
    }
    const Field<State>& field = fields[index];
    // A repeated field is refused before its value is read, so a second value cannot replace the
    // first.
    if ((*seen & (1u << index)) != 0) {
      refuse(field.duplicate);
      return false;
    }
    *seen |= 1u << index;
    text = skip_white(text);
    if (!take_word(text, "=")) {
      refuse(field.malformed);
      return false;
    }
    text = skip_white(text);
    if (!field.read_value(text, state)) return false;
    text = skip_white(text);
  }
  return true;
}

// H.239 token ---------------------------------------------------------------

constexpr Keyword kH239Messages[] = {
    {"request", H239_MESSAGE_REQUEST},
    {"release", H239_MESSAGE_RELEASE},
    {"grant_request", H239_MESSAGE_GRANT_REQUEST},
    {"indicate_owner", H239_MESSAGE_INDICATE_OWNER},
    {"channel_state", H239_MESSAGE_CHANNEL_STATE},
};

// The words stand for 1 or 0 whatever the message is, because the value field may come before the
// message field.
constexpr Keyword kH239Values[] = {
    {"allow", 1},
    {"refuse", 0},
    {"active", 1},
    {"inactive", 0},
};

bool read_h239_message(std::string_view& text, H239Token& token) {
  const Keyword* keyword = take_keyword(text, kH239Messages);
  if (keyword == nullptr) {
    refuse("H239 INFO message field value not understood");
    return false;
  }
  token.message = keyword->value;
  return true;
}

bool read_h239_value(std::string_view& text, H239Token& token) {
  if (const Keyword* keyword = take_keyword(text, kH239Values)) {
    token.value = keyword->value;
    return true;
  }
  // A value that is none of the words must be a number of at most 32 bits; read_h239_value refuses
  // the rest.
  if (take_decimal(text, &token.value) != Decimal::fits) {
    refuse("malformed H239 INFO value");
    return false;
  }
  return true;
}

// read_fields sets the bit by row number, so these constants must follow the order of the rows in
// kH239Fields.
enum : uint32_t { h239_seen_message = 1u << 0, h239_seen_value = 1u << 1 };

constexpr Field<H239Token> kH239Fields[] = {
    {"message", "duplicate message field in H239 INFO", "malformed H239 INFO message field",
     read_h239_message},
    {"value", "duplicate value field in H239 INFO", "malformed H239 INFO value field",
     read_h239_value},
};

// DTMF relay ----------------------------------------------------------------

bool read_dtmf_signal(std::string_view& text, DtmfInfo& dtmf) {
  // "11" and "10" are the numeric codes of "#" and "*"; a "1" followed by
  // anything else is the key 1.
  if (take_word(text, "11")) {
    dtmf.key = '#';
  } else if (take_word(text, "10")) {
    dtmf.key = '*';
  } else if (!text.empty() && is_dtmf_key(text.front())) {
    dtmf.key = text.front();
    text.remove_prefix(1);
  }
  // Any other character stays, and fails as an unknown field.
  return true;
}

bool read_dtmf_duration(std::string_view& text, DtmfInfo& dtmf) {
  uint32_t duration = 0;
  switch (take_decimal(text, &duration)) {
    case Decimal::none: refuse("malformed DTMF-RELAY INFO duration value"); return false;
    // take_decimal leaves `duration` at 0 here. Without this assignment the clamp below would turn
    // a very long duration into the shortest one.
    case Decimal::too_large: duration = dtmf_duration_maximum_ms; break;
    case Decimal::fits: break;
  }
  if (duration < dtmf_duration_minimum_ms) duration = dtmf_duration_minimum_ms;
  if (duration > dtmf_duration_maximum_ms) duration = dtmf_duration_maximum_ms;
  dtmf.durationMs = duration;
  return true;
}

constexpr Field<DtmfInfo> kDtmfRelayFields[] = {
    {"signal", "duplicate signal field in DTMF-RELAY INFO",
     "malformed DTMF-RELAY INFO signal field", read_dtmf_signal},
    {"duration", "duplicate duration field in DTMF-RELAY INFO",
     "malformed DTMF-RELAY INFO duration field", read_dtmf_duration},
};

// The duration may be left out, in which case the default set here stands. The signal is required.
bool parse_dtmf_relay(std::string_view body, DtmfInfo* dtmf) {
  DtmfInfo read{0, dtmf_duration_default_ms};
  uint32_t seen = 0;
  if (!read_fields(body, kDtmfRelayFields, "unknown field in DTMF-RELAY INFO", read, &seen))
    return false;
  // Testing the key rather than the `seen` bit also catches a body such as "Signal=", where the
  // field is present but holds no key.
  if (read.key == 0) {
    refuse("no signal field in DTMF-RELAY INFO");
    return false;
  }
  *dtmf = read;
  return true;
}

// The whole body is a single key, with white space allowed around it: "5\r\n" is the key 5, and
// "55" is refused. This form has no duration, so the default is used.
bool parse_dtmf_plain(std::string_view body, DtmfInfo* dtmf) {
  const std::string_view text = trim_white(body);
  if (text.empty()) {
    refuse("malformed DTMF INFO");
    return false;
  }
  if (!is_dtmf_key(text.front())) {
    refuse("invalid character in DTMF INFO");
    return false;
  }
  if (text.size() > 1) {
    refuse("malformed DTMF INFO");
    return false;
  }
  log_output_print_typed(sip_log_category(), log_level_debug, "DTMF INFO %c", text.front());
  *dtmf = DtmfInfo{text.front(), dtmf_duration_default_ms};
  return true;
}

// Flow control --------------------------------------------------------------

constexpr Keyword kFlowControlChannels[] = {
    {"video", INFO_STREAM_VIDEO},
    {"content", INFO_STREAM_CONTENT},
};

bool read_flow_control_channel(std::string_view& text, FlowControlInfo& info) {
  const Keyword* keyword = take_keyword(text, kFlowControlChannels);
  if (keyword == nullptr) {
    refuse("proprietry flow control INFO channel field value not understood");
    return false;
  }
  info.stream = static_cast<uint8_t>(keyword->value);
  return true;
}

bool read_flow_control_bit_rate(std::string_view& text, FlowControlInfo& info) {
  // The word clears both members, whereas "Bitrate=0" is stored as a restricted rate of 0,
  // matching the two forms write_flow_control produces.
  if (take_word(text, "unrestricted")) {
    info.restricted = 0;
    info.bitRate = 0;
    return true;
  }
  // A rate past 32 bits is refused rather than read as a small wrapped limit.
  uint32_t bit_rate = 0;
  if (take_decimal(text, &bit_rate) != Decimal::fits) {
    refuse("malformed proprietry flow control INFO value");
    return false;
  }
  info.restricted = 1;
  info.bitRate = bit_rate;
  return true;
}

constexpr Field<FlowControlInfo> kFlowControlFields[] = {
    {"channel", "duplicate channel field in proprietry flow control INFO",
     "malformed proprietry flow control INFO channel field", read_flow_control_channel},
    {"bitrate", "duplicate bitrate field in proprietry flow control INFO",
     "malformed proprietry flow control INFO value field", read_flow_control_bit_rate},
};

// Reading by Content-Type -----------------------------------------------------

enum class BodyReader { fast_update, dtmf_relay, dtmf_plain, h239, flow_control };

struct ReaderRow {
  std::string_view contentType;
  BodyReader reader;
};

// Types are compared whole and without regard to case, so "application/dtmf" does not catch
// "application/dtmf-relay" and the order of the rows does not matter.
constexpr ReaderRow kReaders[] = {
    {"application/media_control+xml", BodyReader::fast_update},
    {"application/dtmf-relay", BodyReader::dtmf_relay},
    {"application/dtmf", BodyReader::dtmf_plain},
    {"application/norvex-h239", BodyReader::h239},
    {"application/norvex-flow-control", BodyReader::flow_control},
};

}  // namespace

// ---------------------------------------------------------------------------

const char* sip_info_body_content_type(uint32_t type) {
  // A type without a row gives "", never null.
  for (const ContentTypeRow& row : kContentTypes)
    if (row.type == type) return row.contentType;
  return "";
}

bool sip_info_body_write(TextBuffer* buffer, uint32_t type, const InfoPayload& payload) {
  // The body is built apart and appended whole, so that a refusal or a buffer
  // too small leaves the caller's text as it was.
  char storage[512];
  TextBuffer body = text_buffer_over(storage);
  text_buffer_puts(&body, "");
  // A refused payload or an unknown type returns from inside the switch, before the caller's
  // buffer has been touched.
  switch (type) {
    case TRANSACTION_INFO_FAST_UPDATE: write_fast_update(&body, payload); break;
    case TRANSACTION_INFO_DTMF:
      if (!write_dtmf(&body, payload)) return false;
      break;
    case TRANSACTION_INFO_FLOW_CONTROL: write_flow_control(&body, payload); break;
    case TRANSACTION_INFO_H239:
      if (!write_h239(&body, payload)) return false;
      break;
    default: return false;
  }
  const size_t length = static_cast<size_t>(body.length);
  if (text_buffer_room(buffer) < length) return false;
  text_buffer_append(buffer, storage, length);
  return true;
}

void sip_info_write_user_agent_line(TextBuffer* buffer, const char* ownUserAgent, uint32_t type,
                                    const InfoPayload& payload, const PeerInfo* peer) {
  // Only a video fast update is marked; one for content gets the plain User-Agent line.
  const bool video_fast_update =
      type == TRANSACTION_INFO_FAST_UPDATE && payload.stream == INFO_STREAM_VIDEO;
  const bool marked = video_fast_update && peerQuirks(peer).fast_update_id_in_user_agent;
  if (ownUserAgent != nullptr && ownUserAgent[0] != '\0') {
    // Passing data() to %s works because the view covers a whole string literal, which ends in a
    // NUL. A view of part of a longer text would print too much.
    text_buffer_print_typed(buffer, "User-Agent: %s%s\r\n", ownUserAgent,
                            marked ? kFastUpdateMarker.data() : "");
  } else if (video_fast_update && peer != nullptr && peer->kind == PEER_LIFESIZE) {
    // With no user agent of our own, "-" takes the place of the name so that the line can still
    // carry the marker. The text repeats kFastUpdateMarker and must change with it. In the
    // remaining cases no line is written.
    text_buffer_puts(buffer, "User-Agent: -;id=fast-update\r\n");
  }
}

// The marker may stand anywhere in the line, but its case must match.
bool sip_info_user_agent_requests_fast_update(std::string_view userAgent) {
  return userAgent.find(kFastUpdateMarker) != std::string_view::npos;
}

// Searches for the element names as plain text, without parsing the XML. The picture element is
// tried first, so a body with both reports video. `*stream` is set only when true is returned.
bool sip_info_find_fast_update(std::string_view body, uint8_t* stream) {
  if (body.find("picture_fast_update") != std::string_view::npos) {
    *stream = INFO_STREAM_VIDEO;
    return true;
  }
  if (body.find("content_fast_update") != std::string_view::npos) {
    *stream = INFO_STREAM_CONTENT;
    return true;
  }
  return false;
}

bool parseH239Info(std::string_view body, H239Token* token) {
  H239Token read{H239_MESSAGE_REQUEST, 0};
  uint32_t seen = 0;
  if (!read_fields(body, kH239Fields, "unknown field in H239 INFO", read, &seen)) return false;
  // The value may be absent only when the message is an explicit release. "Message=release" passes
  // and "Message=request" is refused here. The message bit has to be tested as well, so that the
  // initial value of `read` is not mistaken for something the body said.
  if ((seen & h239_seen_value) == 0 &&
      !((seen & h239_seen_message) != 0 && read.message == H239_MESSAGE_RELEASE)) {
    refuse("H239 INFO value field missing");
    return false;
  }
  // Reached without a message only when a value was given; an empty body is already refused above
  // for its missing value.
  if ((seen & h239_seen_message) == 0) {
    refuse("no message field in H239 INFO");
    return false;
  }
  *token = read;
  return true;
}

bool parseDtmfInfo(std::string_view body, DtmfForm form, DtmfInfo* dtmf) {
  return form == DtmfForm::relay ? parse_dtmf_relay(body, dtmf) : parse_dtmf_plain(body, dtmf);
}

bool parseFlowControlInfo(std::string_view body, FlowControlInfo* info) {
  FlowControlInfo read{INFO_STREAM_VIDEO, 0, 0};
  uint32_t seen = 0;
  if (!read_fields(body, kFlowControlFields, "unknown field in proprietry flow control INFO", read,
                   &seen))
    return false;
  // Both fields are required. With two rows the mask is (1 << 2) - 1 = 3, and a row added to the
  // table becomes required without a change here.
  if (seen != (1u << std::size(kFlowControlFields)) - 1) {
    refuse("missing field in proprietry flow control INFO");
    return false;
  }
  *info = read;
  return true;
}

// An unknown Content-Type and a body that fails its parser give different reasons. `*result` is
// written only with SIP_REASON_OK.
SipReason sip_info_body_read(std::string_view contentType, std::string_view body,
                             SipInfoResult* result) {
  const std::string_view type = trim_white(contentType);
  const ReaderRow* row = nullptr;
  for (const ReaderRow& candidate : kReaders)
    if (equal_nocase(type, candidate.contentType)) row = &candidate;
  if (row == nullptr) return SIP_REASON_UNSUPPORTED_MEDIA_TYPE;

  SipInfoResult read;
  bool accepted = true;
  switch (row->reader) {
    // This case cannot be refused: when no element is found, `accepted` stays true and `read.kind`
    // keeps its initial value.
    case BodyReader::fast_update:
      // A media_control body without a fast-update element asks for nothing.
      if (sip_info_find_fast_update(body, &read.fastUpdateStream))
        read.kind = INFO_KIND_FAST_UPDATE;
      break;
    case BodyReader::dtmf_relay:
    case BodyReader::dtmf_plain:
      accepted = parseDtmfInfo(
          body, row->reader == BodyReader::dtmf_relay ? DtmfForm::relay : DtmfForm::plain,
          &read.dtmf);
      // The kind is set before the parser's answer is checked, which does no harm because a
      // refused `read` is dropped below.
      read.kind = INFO_KIND_DTMF;
      break;
    case BodyReader::h239:
      accepted = parseH239Info(body, &read.h239);
      read.kind = INFO_KIND_H239;
      break;
    case BodyReader::flow_control:
      accepted = parseFlowControlInfo(body, &read.flowControl);
      read.kind = INFO_KIND_FLOW_CONTROL;
      break;
  }
  if (!accepted) return SIP_REASON_INVALID_CONTENT;
  *result = read;
  return SIP_REASON_OK;
}
