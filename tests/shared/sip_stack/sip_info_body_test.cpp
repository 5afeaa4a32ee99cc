// INFO bodies: the exact texts written, python3's reading of them, every body
// read back to the values written, the parsers' edge cases and rejections, and
// the fast-update marker in the User-Agent line.
#include "shared/sip_stack/sip_info_body.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_log.h"
#include "shared/sip_stack/sip_peer.h"
#include "tests/shared/sip_stack/sip_log_capture.h"
#include "tests/support/child_process.h"

namespace {

// The body in a buffer of exactly its size, no NUL behind it, so that a read
// past the length is caught by the address sanitizer.
class ExactBody {
 public:
  // Copies the text into its own allocation, away from whatever follows it in the caller's
  // literal. The view takes its length from size_, so the spare byte stays outside it.
  explicit ExactBody(std::string_view text) : bytes_(new char[text.size() + 1]), size_(text.size()) {
    std::memcpy(bytes_.get(), text.data(), text.size());
  }
  // Borrowed: the view is good only while this object lives.
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  // One spare byte so that an empty body still has an address; never read.
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

// Reads the text through an ExactBody that is gone when this returns, so a result must hold its
// values itself and not point into the body.
SipReason read_body(std::string_view type, std::string_view text, SipInfoResult* result) {
  ExactBody body(text);
  return sip_info_body_read(type, body.view(), result);
}

// Gives back exactly the bytes counted in buffer.length, without relying on a NUL. A refusal
// becomes a text that no expected body equals, so a caller comparing texts needs no second check.
std::string write_body(uint32_t type, const InfoPayload& payload) {
  char storage[1024];
  TextBuffer buffer = text_buffer_over(storage);
  if (!sip_info_body_write(&buffer, type, payload)) return "(refused)";
  return std::string(storage, static_cast<size_t>(buffer.length));
}

// Sets the stream and nothing else; the other fields keep what InfoPayload starts with. The three
// builders below work alike.
InfoPayload fast_update(uint8_t stream) {
  InfoPayload payload;
  payload.stream = stream;
  return payload;
}

// A numeric code of 1 has the writer send star as 10 and hash as 11; with 0 the key's own
// character is sent. The duration is passed on as given, and the writer brings it into 100 to
// 5000.
InfoPayload dtmf(char key, uint32_t duration, uint8_t numeric = 0) {
  InfoPayload payload;
  payload.dtmfKey = key;
  payload.dtmfDurationMs = duration;
  payload.dtmfNumericCode = numeric;
  return payload;
}

// bit_rate counts only when restricted is nonzero; otherwise the writer puts the word unrestricted
// in place of a number, as the row with 512000 shows.
InfoPayload flow_control(uint8_t stream, uint8_t restricted, uint32_t bit_rate) {
  InfoPayload payload;
  payload.stream = stream;
  payload.restricted = restricted;
  payload.bitRate = bit_rate;
  return payload;
}

// What value means depends on the message: a number for request and indicate_owner, allow or
// refuse for grant_request, active or inactive for channel_state. Release writes no value, so a 9
// given with it is dropped.
InfoPayload h239(uint32_t message, uint32_t value) {
  InfoPayload payload;
  payload.h239Message = message;
  payload.h239Value = value;
  return payload;
}

// What a result means, as one comparable value per kind.
struct Reading {
  // One shape for the different kinds, so that a table row can state its outcome and a single
  // comparison covers it. Fields a kind does not use are 0 on both sides; hash for 200 ms, for
  // instance, is the DTMF kind with '#', 200 and 0.
  InfoKind kind;
  uint32_t first;   // stream, DTMF key, H.239 message or flow-control stream
  uint32_t second;  // DTMF duration, H.239 value or restricted flag
  uint32_t third;   // bit rate
  bool operator==(const Reading&) const = default;
};

// gtest prints a failing value with this operator; without it the message would show only raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Reading& r) {
  return out << "{kind " << r.kind << ", " << r.first << ", " << r.second << ", " << r.third << "}";
}

// Looks only at the part of the result that belongs to its kind, and puts 0 in the rest. A result
// without an update, or with a kind not listed, keeps just the kind.
Reading reading_of(const SipInfoResult& result) {
  switch (result.kind) {
    case INFO_KIND_FAST_UPDATE: return {result.kind, result.fastUpdateStream, 0, 0};
    case INFO_KIND_DTMF:
      // Goes through uint8_t, so that a key above 127 would not turn into a huge number where char
      // is signed.
      return {result.kind, static_cast<uint8_t>(result.dtmf.key), result.dtmf.durationMs, 0};
    case INFO_KIND_H239: return {result.kind, result.h239.message, result.h239.value, 0};
    case INFO_KIND_FLOW_CONTROL:
      return {result.kind, result.flowControl.stream, result.flowControl.restricted,
              result.flowControl.bitRate};
    default: return {result.kind, 0, 0, 0};
  }
}

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n";

// Every writer: the exact text, and what reading it back gives.
struct WriteCase {
  // A row gives the transaction type and payload to write, the bytes that must come out, and the
  // reading of those same bytes. The reading need not equal the payload: a duration of 20 is
  // written and read back as 100, and an unrestricted rate of 512000 comes back as 0.
  const char* name;
  uint32_t type;
  InfoPayload payload;
  std::string text;
  Reading read_back;
};

const std::vector<WriteCase>& write_cases() {
  // The rows own std::string texts joined at run time, so the table is a function-local static,
  // built once at the first call.
  static const std::vector<WriteCase> cases = {
      {"fast update video", TRANSACTION_INFO_FAST_UPDATE, fast_update(INFO_STREAM_VIDEO),
       std::string(kXmlHead) +
           "<media_control>\r\n<vc_primitive>\r\n<to_encoder>\r\n<picture_fast_update>\r\n"
           "</picture_fast_update>\r\n</to_encoder>\r\n</vc_primitive>\r\n</media_control>\r\n",
       {INFO_KIND_FAST_UPDATE, 0, 0, 0}},
      {"fast update content", TRANSACTION_INFO_FAST_UPDATE, fast_update(INFO_STREAM_CONTENT),
       std::string(kXmlHead) +
           "<media_control>\r\n<vc_primitive>\r\n<to_encoder>\r\n<content_fast_update>\r\n"
           "</content_fast_update>\r\n</to_encoder>\r\n</vc_primitive>\r\n</media_control>\r\n",
       {INFO_KIND_FAST_UPDATE, 1, 0, 0}},
      {"dtmf digit", TRANSACTION_INFO_DTMF, dtmf('5', 250), "Signal=5\r\nDuration=250\r\n",
       {INFO_KIND_DTMF, '5', 250, 0}},
      {"dtmf 1 is not 10 or 11", TRANSACTION_INFO_DTMF, dtmf('1', 160),
       "Signal=1\r\nDuration=160\r\n", {INFO_KIND_DTMF, '1', 160, 0}},
      {"dtmf star", TRANSACTION_INFO_DTMF, dtmf('*', 400), "Signal=*\r\nDuration=400\r\n",
       {INFO_KIND_DTMF, '*', 400, 0}},
      {"dtmf hash", TRANSACTION_INFO_DTMF, dtmf('#', 5000), "Signal=#\r\nDuration=5000\r\n",
       {INFO_KIND_DTMF, '#', 5000, 0}},
      {"dtmf star as code", TRANSACTION_INFO_DTMF, dtmf('*', 400, 1),
       "Signal=10\r\nDuration=400\r\n", {INFO_KIND_DTMF, '*', 400, 0}},
      {"dtmf hash as code", TRANSACTION_INFO_DTMF, dtmf('#', 400, 1),
       "Signal=11\r\nDuration=400\r\n", {INFO_KIND_DTMF, '#', 400, 0}},
      {"dtmf letter", TRANSACTION_INFO_DTMF, dtmf('D', 100), "Signal=D\r\nDuration=100\r\n",
       {INFO_KIND_DTMF, 'D', 100, 0}},
      {"dtmf short duration written as 100", TRANSACTION_INFO_DTMF, dtmf('0', 20),
       "Signal=0\r\nDuration=100\r\n", {INFO_KIND_DTMF, '0', 100, 0}},
      {"dtmf long duration written as 5000", TRANSACTION_INFO_DTMF, dtmf('9', 60000),
       "Signal=9\r\nDuration=5000\r\n", {INFO_KIND_DTMF, '9', 5000, 0}},
      {"flow control video restricted", TRANSACTION_INFO_FLOW_CONTROL,
       flow_control(INFO_STREAM_VIDEO, 1, 384000), "Channel=video\r\nBitrate=384000\r\n",
       {INFO_KIND_FLOW_CONTROL, 0, 1, 384000}},
      {"flow control content restricted", TRANSACTION_INFO_FLOW_CONTROL,
       flow_control(INFO_STREAM_CONTENT, 1, 256000), "Channel=content\r\nBitrate=256000\r\n",
       {INFO_KIND_FLOW_CONTROL, 1, 1, 256000}},
      {"flow control largest rate", TRANSACTION_INFO_FLOW_CONTROL,
       flow_control(INFO_STREAM_VIDEO, 1, 4294967295u), "Channel=video\r\nBitrate=4294967295\r\n",
       {INFO_KIND_FLOW_CONTROL, 0, 1, 4294967295u}},
      {"flow control unrestricted reads rate 0", TRANSACTION_INFO_FLOW_CONTROL,
       flow_control(INFO_STREAM_CONTENT, 0, 512000), "Channel=content\r\nBitrate=unrestricted\r\n",
       {INFO_KIND_FLOW_CONTROL, 1, 0, 0}},
      {"h239 request", TRANSACTION_INFO_H239, h239(H239_MESSAGE_REQUEST, 7),
       "Message=request\r\nValue=7\r\n", {INFO_KIND_H239, 0, 7, 0}},
      {"h239 release", TRANSACTION_INFO_H239, h239(H239_MESSAGE_RELEASE, 0), "Message=release\r\n",
       {INFO_KIND_H239, 1, 0, 0}},
      {"h239 grant allow", TRANSACTION_INFO_H239, h239(H239_MESSAGE_GRANT_REQUEST, 1),
       "Message=grant_request\r\nValue=allow\r\n", {INFO_KIND_H239, 2, 1, 0}},
      {"h239 grant refuse", TRANSACTION_INFO_H239, h239(H239_MESSAGE_GRANT_REQUEST, 0),
       "Message=grant_request\r\nValue=refuse\r\n", {INFO_KIND_H239, 2, 0, 0}},
      {"h239 indicate owner", TRANSACTION_INFO_H239, h239(H239_MESSAGE_INDICATE_OWNER, 65535),
       "Message=indicate_owner\r\nValue=65535\r\n", {INFO_KIND_H239, 3, 65535, 0}},
      {"h239 channel active", TRANSACTION_INFO_H239, h239(H239_MESSAGE_CHANNEL_STATE, 1),
       "Message=channel_state\r\nValue=active\r\n", {INFO_KIND_H239, 4, 1, 0}},
      {"h239 channel inactive", TRANSACTION_INFO_H239, h239(H239_MESSAGE_CHANNEL_STATE, 0),
       "Message=channel_state\r\nValue=inactive\r\n", {INFO_KIND_H239, 4, 0, 0}},
  };
  return cases;
}

TEST(SipInfoBodyWrite, WritesEachBodyAndReadsItBack) {
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.name);
    // The bytes actually written, not the expected ones, go on to the reader, so the second half
    // tests a true round trip.
    const std::string text = write_body(c.type, c.payload);
    EXPECT_EQ(text, c.text);
    SipInfoResult result;
    // The type for reading comes from sip_info_body_content_type, not from the row, so the check
    // also ties the content type to the reader that takes it. It is an ASSERT, since a failed read
    // leaves nothing to compare.
    ASSERT_EQ(read_body(sip_info_body_content_type(c.type), text, &result), SIP_REASON_OK);
    EXPECT_EQ(reading_of(result), c.read_back);
  }
}

TEST(SipInfoBodyWrite, ContentTypes) {
  EXPECT_STREQ(sip_info_body_content_type(TRANSACTION_INFO_FAST_UPDATE),
               "application/media_control+xml");
  EXPECT_STREQ(sip_info_body_content_type(TRANSACTION_INFO_DTMF), "application/dtmf-relay");
  EXPECT_STREQ(sip_info_body_content_type(TRANSACTION_INFO_FLOW_CONTROL),
               "application/norvex-flow-control");
  EXPECT_STREQ(sip_info_body_content_type(TRANSACTION_INFO_H239), "application/norvex-h239");
  // A transaction that is no INFO has an empty type, not null.
  EXPECT_STREQ(sip_info_body_content_type(TRANSACTION_BYE), "");
}

// python3 reads what we write: the fast-update body as XML (xml.etree), the
// others as CR LF terminated key=value lines.
TEST(SipInfoBodyWrite, Python3ReadsTheBodies) {
  // mode tells the script how to read the file, xml or lines; expected is the one line it prints.
  struct OracleCase {
    const char* mode;
    uint32_t type;
    InfoPayload payload;
    const char* expected;
  };
  // For XML the line names the encoding and then the path of each element in document order. For
  // lines it is the pairs joined by a blank, which shows the clamped duration (30 becomes 100) and
  // the value 9 of a release left out.
  const OracleCase cases[] = {
      {"xml", TRANSACTION_INFO_FAST_UPDATE, fast_update(INFO_STREAM_VIDEO),
       "utf-8 media_control media_control/vc_primitive media_control/vc_primitive/to_encoder "
       "media_control/vc_primitive/to_encoder/picture_fast_update"},
      {"xml", TRANSACTION_INFO_FAST_UPDATE, fast_update(INFO_STREAM_CONTENT),
       "utf-8 media_control media_control/vc_primitive media_control/vc_primitive/to_encoder "
       "media_control/vc_primitive/to_encoder/content_fast_update"},
      {"lines", TRANSACTION_INFO_DTMF, dtmf('#', 300), "Signal=# Duration=300"},
      {"lines", TRANSACTION_INFO_DTMF, dtmf('*', 30, 1), "Signal=10 Duration=100"},
      {"lines", TRANSACTION_INFO_FLOW_CONTROL, flow_control(INFO_STREAM_CONTENT, 1, 256000),
       "Channel=content Bitrate=256000"},
      {"lines", TRANSACTION_INFO_FLOW_CONTROL, flow_control(INFO_STREAM_VIDEO, 0, 0),
       "Channel=video Bitrate=unrestricted"},
      {"lines", TRANSACTION_INFO_H239, h239(H239_MESSAGE_RELEASE, 9), "Message=release"},
      {"lines", TRANSACTION_INFO_H239, h239(H239_MESSAGE_GRANT_REQUEST, 1),
       "Message=grant_request Value=allow"},
  };
  std::vector<std::string> paths;
  // All files are written before the first child runs, and paths keeps the order of cases, so
  // index i serves both.
  for (const OracleCase& c : cases) {
    char path[] = "/tmp/sip_info_body_XXXXXX";
    const int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    // The stream is a temporary, closed and flushed at the end of this statement, so the bytes are
    // in the file before the script starts. Binary mode keeps CR LF as written.
    std::ofstream(path, std::ios::binary) << write_body(c.type, c.payload);
    paths.push_back(path);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    ChildProcess oracle({"python3", test_peer_script("info_body_oracle.py"), cases[i].mode, paths[i]});
    ASSERT_TRUE(oracle.started());
    // Exit status 0 is required as well as the line, so a script that prints the right text and
    // then fails is still noticed.
    EXPECT_EQ(oracle.read_line(), cases[i].expected) << "case " << i;
    EXPECT_EQ(oracle.wait(), 0);
  }
  for (const std::string& path : paths) unlink(path.c_str());
}

TEST(SipInfoBodyWrite, RefusesWhatItCannotWriteAndLeavesTheBufferAlone) {
  SipLogCapture log;
  char storage[64];
  TextBuffer buffer = text_buffer_over(storage);
  // Text already in the buffer makes leftovers visible: each refusal below must leave these 6
  // bytes as the whole content.
  text_buffer_puts(&buffer, "head\r\n");
  // Messages run from 0 for request to 4 for channel_state, so 5 is the first unknown one.
  EXPECT_FALSE(sip_info_body_write(&buffer, TRANSACTION_INFO_H239, h239(5, 1)));
  EXPECT_TRUE(log.contains(log_level_warning,
                           "Unable to send DTMF message - message type not understood"));
  EXPECT_FALSE(sip_info_body_write(&buffer, TRANSACTION_INFO_DTMF, dtmf(',', 200)));
  EXPECT_FALSE(sip_info_body_write(&buffer, TRANSACTION_INFO_DTMF, dtmf('\0', 200)));
  EXPECT_FALSE(sip_info_body_write(&buffer, TRANSACTION_BYE, InfoPayload{}));
  // 64 bytes hold the head but not a fast-update body.
  EXPECT_FALSE(sip_info_body_write(&buffer, TRANSACTION_INFO_FAST_UPDATE, fast_update(0)));
  // One check covers the five refusals, since anything left behind by an earlier one would still
  // be here.
  EXPECT_EQ(std::string(storage, static_cast<size_t>(buffer.length)), "head\r\n");
  // A refusal does not spoil the buffer: the next body that fits is added right behind the head.
  EXPECT_TRUE(sip_info_body_write(&buffer, TRANSACTION_INFO_H239, h239(H239_MESSAGE_RELEASE, 0)));
  EXPECT_EQ(std::string(storage, static_cast<size_t>(buffer.length)), "head\r\nMessage=release\r\n");
}

// Received bodies: what each reads as, or the rejection it logs.
struct ReadCase {
  // With kOk the reading is compared; otherwise reason is the code the reader returns, and
  // rejection, if not null, is the text it logs. The row for an unsupported type has a reason but
  // no such text.
  const char* name;
  std::string_view type;
  std::string_view body;
  SipReason reason;
  Reading reading;       // when accepted
  const char* rejection;  // logged at trace level, when rejected
};

constexpr std::string_view kH239 = "application/norvex-h239";
constexpr std::string_view kRelay = "application/dtmf-relay";
constexpr std::string_view kPlain = "application/dtmf";
constexpr std::string_view kFlow = "application/norvex-flow-control";
constexpr std::string_view kMedia = "application/media_control+xml";
constexpr SipReason kOk = SIP_REASON_OK;
constexpr SipReason kBad = SIP_REASON_INVALID_CONTENT;

// Field names and words match in any case, blanks may surround the equals sign, fields come in
// either order, and a blank parts two fields as well as a line end does. Overflow depends on the
// field: 4294967296 is refused as an H.239 value or a bit rate, while a duration that large
// becomes 5000. A number ends at its first non-digit, so 7x reads as 7 and then fails on x as an
// unknown field. With two things missing the row fixes which is reported: an empty H.239 body is
// reported for its value, not its message.
const ReadCase kReadCases[] = {
    // H.239 tokens
    {"h239 any case, blanks around =", kH239, "mEsSaGe = Request\r\nVALUE =\t7\r\n", kOk,
     {INFO_KIND_H239, 0, 7, 0}, nullptr},
    {"h239 value before message", kH239, "Value=3\r\nMessage=indicate_owner\r\n", kOk,
     {INFO_KIND_H239, 3, 3, 0}, nullptr},
    {"h239 release alone", kH239, "Message=release", kOk, {INFO_KIND_H239, 1, 0, 0}, nullptr},
    {"h239 largest value", kH239, "Message=request\r\nValue=4294967295\r\n", kOk,
     {INFO_KIND_H239, 0, 4294967295u, 0}, nullptr},
    {"h239 grant without value", kH239, "Message=grant_request\r\n", kBad, {},
     "H239 INFO value field missing"},
    {"h239 empty body", kH239, "", kBad, {}, "H239 INFO value field missing"},
    {"h239 value alone", kH239, "Value=1\r\n", kBad, {}, "no message field in H239 INFO"},
    {"h239 two messages", kH239, "Message=request\r\nMessage=release\r\n", kBad, {},
     "duplicate message field in H239 INFO"},
    {"h239 two values", kH239, "Message=request\r\nValue=1\r\nValue=2\r\n", kBad, {},
     "duplicate value field in H239 INFO"},
    {"h239 message without =", kH239, "Message request\r\n", kBad, {},
     "malformed H239 INFO message field"},
    {"h239 value without =", kH239, "Message=request\r\nValue 7\r\n", kBad, {},
     "malformed H239 INFO value field"},
    {"h239 unknown message", kH239, "Message=take\r\nValue=1\r\n", kBad, {},
     "H239 INFO message field value not understood"},
    {"h239 value not a number", kH239, "Message=request\r\nValue=x\r\n", kBad, {},
     "malformed H239 INFO value"},
    {"h239 value past 32 bits", kH239, "Message=request\r\nValue=4294967296\r\n", kBad, {},
     "malformed H239 INFO value"},
    {"h239 unknown field", kH239, "Message=request\r\nValue=1\r\nColour=red\r\n", kBad, {},
     "unknown field in H239 INFO"},
    {"h239 text after the digits", kH239, "Message=request\r\nValue=7x\r\n", kBad, {},
     "unknown field in H239 INFO"},
    // DTMF relay
    {"relay 11 is hash", kRelay, "Signal=11\r\nDuration=200\r\n", kOk,
     {INFO_KIND_DTMF, '#', 200, 0}, nullptr},
    {"relay 10 is star", kRelay, "Signal=10\r\nDuration=200\r\n", kOk,
     {INFO_KIND_DTMF, '*', 200, 0}, nullptr},
    {"relay 1", kRelay, "Signal=1\r\nDuration=200\r\n", kOk, {INFO_KIND_DTMF, '1', 200, 0},
     nullptr},
    {"relay duration 50 gives 100", kRelay, "Signal=4\r\nDuration=50\r\n", kOk,
     {INFO_KIND_DTMF, '4', 100, 0}, nullptr},
    {"relay duration 9000 gives 5000", kRelay, "Signal=4\r\nDuration=9000\r\n", kOk,
     {INFO_KIND_DTMF, '4', 5000, 0}, nullptr},
    {"relay duration 0 gives 100", kRelay, "Signal=4\r\nDuration=0\r\n", kOk,
     {INFO_KIND_DTMF, '4', 100, 0}, nullptr},
    {"relay no duration gives 250", kRelay, "signal= B\r\n", kOk, {INFO_KIND_DTMF, 'B', 250, 0},
     nullptr},
    {"relay duration past 32 bits gives 5000", kRelay,
     "Signal=4\r\nDuration=4294967296\r\n", kOk, {INFO_KIND_DTMF, '4', 5000, 0}, nullptr},
    {"relay duration of many digits gives 5000", kRelay,
     "Signal=4\r\nDuration=123456789012345678901234567890\r\n", kOk,
     {INFO_KIND_DTMF, '4', 5000, 0}, nullptr},
    {"relay without signal", kRelay, "Duration=200\r\n", kBad, {},
     "no signal field in DTMF-RELAY INFO"},
    {"relay empty signal", kRelay, "Signal=\r\n", kBad, {}, "no signal field in DTMF-RELAY INFO"},
    {"relay odd key is an unknown field", kRelay, "Signal=!\r\n", kBad, {},
     "unknown field in DTMF-RELAY INFO"},
    {"relay two signals", kRelay, "Signal=1\r\nSignal=2\r\n", kBad, {},
     "duplicate signal field in DTMF-RELAY INFO"},
    {"relay two durations", kRelay, "Signal=1\r\nDuration=100\r\nDuration=100\r\n", kBad, {},
     "duplicate duration field in DTMF-RELAY INFO"},
    {"relay signal without =", kRelay, "Signal 1\r\n", kBad, {},
     "malformed DTMF-RELAY INFO signal field"},
    {"relay duration without =", kRelay, "Signal=1\r\nDuration 100\r\n", kBad, {},
     "malformed DTMF-RELAY INFO duration field"},
    {"relay duration not a number", kRelay, "Signal=1\r\nDuration=long\r\n", kBad, {},
     "malformed DTMF-RELAY INFO duration value"},
    // DTMF plain
    {"plain digit", kPlain, "7\r\n", kOk, {INFO_KIND_DTMF, '7', 250, 0}, nullptr},
    {"plain hash in blanks", kPlain, " \t#\r\n", kOk, {INFO_KIND_DTMF, '#', 250, 0}, nullptr},
    {"plain two digits", kPlain, "78\r\n", kBad, {}, "malformed DTMF INFO"},
    {"plain odd character", kPlain, "!\r\n", kBad, {}, "invalid character in DTMF INFO"},
    {"plain empty", kPlain, "\r\n", kBad, {}, "malformed DTMF INFO"},
    // Flow control
    {"flow content unrestricted", kFlow, "Channel=content\r\nBitrate=unrestricted\r\n", kOk,
     {INFO_KIND_FLOW_CONTROL, 1, 0, 0}, nullptr},
    {"flow bit rate first, any case", kFlow, "BITRATE = 64000 channel = VIDEO", kOk,
     {INFO_KIND_FLOW_CONTROL, 0, 1, 64000}, nullptr},
    {"flow largest rate", kFlow, "Channel=video\r\nBitrate=4294967295\r\n", kOk,
     {INFO_KIND_FLOW_CONTROL, 0, 1, 4294967295u}, nullptr},
    {"flow rate past 32 bits", kFlow, "Channel=video\r\nBitrate=4294967296\r\n", kBad, {},
     "malformed proprietry flow control INFO value"},
    {"flow only a rate", kFlow, "Bitrate=64000\r\n", kBad, {},
     "missing field in proprietry flow control INFO"},
    {"flow only a channel", kFlow, "Channel=video\r\n", kBad, {},
     "missing field in proprietry flow control INFO"},
    {"flow unknown channel", kFlow, "Channel=audio\r\nBitrate=1\r\n", kBad, {},
     "proprietry flow control INFO channel field value not understood"},
    {"flow rate not a number", kFlow, "Channel=video\r\nBitrate=fast\r\n", kBad, {},
     "malformed proprietry flow control INFO value"},
    {"flow two channels", kFlow, "Channel=video\r\nChannel=video\r\n", kBad, {},
     "duplicate channel field in proprietry flow control INFO"},
    {"flow two rates", kFlow, "Bitrate=1\r\nBitrate=1\r\n", kBad, {},
     "duplicate bitrate field in proprietry flow control INFO"},
    {"flow channel without =", kFlow, "Channel video\r\n", kBad, {},
     "malformed proprietry flow control INFO channel field"},
    {"flow rate without =", kFlow, "Channel=video\r\nBitrate\r\n", kBad, {},
     "malformed proprietry flow control INFO value field"},
    {"flow unknown field", kFlow, "Channel=video\r\nBitrate=1\r\nLimit=2\r\n", kBad, {},
     "unknown field in proprietry flow control INFO"},
    // Fast update
    {"media control picture", kMedia, "<x><picture_fast_update/></x>", kOk,
     {INFO_KIND_FAST_UPDATE, 0, 0, 0}, nullptr},
    {"media control content", kMedia, "<x><content_fast_update/></x>", kOk,
     {INFO_KIND_FAST_UPDATE, 1, 0, 0}, nullptr},
    {"media control picture wins", kMedia, "<content_fast_update/><picture_fast_update/>", kOk,
     {INFO_KIND_FAST_UPDATE, 0, 0, 0}, nullptr},
    {"media control type any case", "Application/Media_Control+XML", "<picture_fast_update/>",
     kOk, {INFO_KIND_FAST_UPDATE, 0, 0, 0}, nullptr},
    {"media control without update", kMedia, "<media_control/>", kOk, {INFO_KIND_NONE, 0, 0, 0},
     nullptr},
    // Content types
    {"unsupported type", "text/plain", "Signal=1\r\n", SIP_REASON_UNSUPPORTED_MEDIA_TYPE, {},
     nullptr},
    {"type with blanks", " application/dtmf-relay \t", "Signal=1", kOk,
     {INFO_KIND_DTMF, '1', 250, 0}, nullptr},
};

TEST(SipInfoBodyRead, CasesTable) {
  SipLogCapture log;
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    // One capture serves the whole table, so an earlier row's message must be gone before this row
    // is judged.
    log.clear();
    // The counter keeps rising across rows, so only the difference counts: one for a row with a
    // logged rejection, none for an accepted body.
    const uint32_t refused_before = sip_reject_counters().info_body_refused.load();
    SipInfoResult result;
    result.kind = static_cast<InfoKind>(99);  // must stay untouched on refusal
    EXPECT_EQ(read_body(c.type, c.body, &result), c.reason);
    if (c.reason == kOk) {
      EXPECT_EQ(reading_of(result), c.reading);
      EXPECT_EQ(sip_reject_counters().info_body_refused.load(), refused_before);
    } else {
      EXPECT_EQ(result.kind, 99u);
    }
    // The row for an unsupported type gives no text, so neither log nor counter is judged there.
    if (c.rejection != nullptr) {
      EXPECT_TRUE(log.contains(log_level_trace, c.rejection)) << "not logged: " << c.rejection;
      EXPECT_EQ(sip_reject_counters().info_body_refused.load(), refused_before + 1);
    }
  }
}

TEST(SipInfoBodyRead, PlainDtmfKeyIsLoggedAtDebug) {
  SipLogCapture log;
  SipInfoResult result;
  // The debug line names the key itself, so the check below fails if another key was understood.
  ASSERT_EQ(read_body(kPlain, "*", &result), kOk);
  EXPECT_TRUE(log.contains(log_level_debug, "DTMF INFO *"));
}

// Bodies arrive without a terminating NUL; the readers stop at the length even
// where the bytes behind it would change the reading.
TEST(SipInfoBodyRead, BodyReadsStopAtTheBodyLength) {
  const std::string_view h239_text = "Message=request\r\nValue=7\r\n";
  SipInfoResult result;
  // The 17 bytes end right after the first CR LF. The literal goes on with Value=7, which would
  // make the request complete, so kBad proves that the reader stopped. The views go in directly
  // here, without ExactBody, because the bytes behind the end have to be there.
  EXPECT_EQ(sip_info_body_read(kH239, h239_text.substr(0, 17), &result), kBad);
  const std::string_view flow_text = "Channel=video\r\nBitrate=4294967296";
  // Cutting the final 6 leaves 429496729, which fits 32 bits. Reading one byte further would give
  // 4294967296 and a refusal.
  ASSERT_EQ(sip_info_body_read(kFlow, flow_text.substr(0, flow_text.size() - 1), &result), kOk);
  EXPECT_EQ(result.flowControl.bitRate, 429496729u);
  const std::string_view media_text = "<picture_fast_update/>";
  // 12 bytes stop inside the element name, at picture_fas. The body is still accepted, but with no
  // update found in it.
  ASSERT_EQ(sip_info_body_read(kMedia, media_text.substr(0, 12), &result), kOk);
  EXPECT_EQ(result.kind, INFO_KIND_NONE);
}

TEST(SipInfoUserAgent, FastUpdateMarkerCountsWhateverElseTheValueHolds) {
  EXPECT_TRUE(sip_info_user_agent_requests_fast_update("Norvex 3.2;id=fast-update"));
  EXPECT_TRUE(sip_info_user_agent_requests_fast_update("-;id=fast-update;x=1"));
  // The semicolon belongs to the marker; after a mere blank the same words do not count.
  EXPECT_FALSE(sip_info_user_agent_requests_fast_update("Norvex 3.2 id=fast-update"));
  // The view holds 14 of the marker's 15 characters; the missing e does follow in memory, outside
  // the view.
  EXPECT_FALSE(sip_info_user_agent_requests_fast_update(std::string_view(";id=fast-update", 14)));
  EXPECT_FALSE(sip_info_user_agent_requests_fast_update(""));
}

TEST(SipInfoUserAgent, LineCarriesTheMarkerForPeersThatReadIt) {
  struct Case {
    // own is this side's agent text, type and stream describe the message being sent, and line is
    // the whole output, empty when no header is written at all.
    const char* own;
    uint32_t type;
    uint8_t stream;
    const char* peer_agent;  // classified into the peer record; null for none
    const char* line;
  };
  // The marker needs three things together: a fast update, the video stream, and a peer classified
  // as one that reads it. Without an agent text of our own, the two such peers differ: for one the
  // line is written with a dash in place of the text, for the other there is no line. A null text
  // gives the same line as an empty one, and without a peer record no marker is written.
  const Case cases[] = {
      {"Tallowbridge 1.0", TRANSACTION_INFO_FAST_UPDATE, INFO_STREAM_VIDEO, "Norvex 5.1",
       "User-Agent: Tallowbridge 1.0;id=fast-update\r\n"},
      {"Tallowbridge 1.0", TRANSACTION_INFO_FAST_UPDATE, INFO_STREAM_VIDEO, "LifeSize Room/4.0",
       "User-Agent: Tallowbridge 1.0;id=fast-update\r\n"},
      {"Tallowbridge 1.0", TRANSACTION_INFO_FAST_UPDATE, INFO_STREAM_CONTENT, "Norvex 5.1",
       "User-Agent: Tallowbridge 1.0\r\n"},
      {"Tallowbridge 1.0", TRANSACTION_INFO_FAST_UPDATE, INFO_STREAM_VIDEO, "Polycom 3",
       "User-Agent: Tallowbridge 1.0\r\n"},
      {"Tallowbridge 1.0", TRANSACTION_INFO_DTMF, INFO_STREAM_VIDEO, "Norvex 5.1",
       "User-Agent: Tallowbridge 1.0\r\n"},
      {"Tallowbridge 1.0", TRANSACTION_BYE, INFO_STREAM_VIDEO, nullptr,
       "User-Agent: Tallowbridge 1.0\r\n"},
      {"", TRANSACTION_INFO_FAST_UPDATE, INFO_STREAM_VIDEO, "LifeSize Room/4.0",
       "User-Agent: -;id=fast-update\r\n"},
      {nullptr, TRANSACTION_INFO_FAST_UPDATE, INFO_STREAM_VIDEO, "LifeSize Room/4.0",
       "User-Agent: -;id=fast-update\r\n"},
      {"", TRANSACTION_INFO_FAST_UPDATE, INFO_STREAM_VIDEO, "Norvex 5.1", ""},
      {"", TRANSACTION_INFO_FAST_UPDATE, INFO_STREAM_CONTENT, "LifeSize Room/4.0", ""},
      {"", TRANSACTION_INFO_FAST_UPDATE, INFO_STREAM_VIDEO, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.own != nullptr ? c.own : "(null)") + " / " +
                 (c.peer_agent != nullptr ? c.peer_agent : "(no peer)"));
    PeerInfo peer{};
    // The record comes from the real classifier rather than from hand-set fields, so the row also
    // depends on how the agent text is recognised.
    if (c.peer_agent != nullptr) classifyPeerUserAgent(&peer, c.peer_agent);
    char storage[256];
    TextBuffer buffer = text_buffer_over(storage);
    text_buffer_puts(&buffer, "");
    sip_info_write_user_agent_line(&buffer, c.own, c.type, fast_update(c.stream),
                                   c.peer_agent != nullptr ? &peer : nullptr);
    EXPECT_EQ(std::string(storage, static_cast<size_t>(buffer.length)), c.line);
  }
}

}  // namespace
