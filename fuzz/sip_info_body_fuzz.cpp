// Fuzzes the INFO body readers. The first input byte picks the Content-Type
// (one of the five the stack reads, or an unknown one); the rest is the body,
// copied into a buffer of exactly its size with no NUL behind it, since bodies
// arrive bounded only by their length. An accepted body must give values in
// their documented ranges; then the same values are written and must read back
// unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_info_body.h"

namespace {

constexpr size_t kMaximumInputBytes = 4096;

constexpr std::string_view kContentTypes[] = {
    "application/media_control+xml", "application/dtmf-relay", "application/dtmf",
    "application/norvex-h239",       "application/norvex-flow-control", "text/plain",
};

void require(bool condition) {
  if (!condition) std::abort();
}

bool is_key(char key) {
  return (key >= 'a' && key <= 'z') || (key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9') ||
         key == '*' || key == '#';
}

// Writes the values of an accepted body and reads them back.
void write_and_read_back(const SipInfoResult& result) {
  InfoPayload payload;
  uint32_t type = TRANSACTION_NONE;
  switch (result.kind) {
    case INFO_KIND_FAST_UPDATE:
      type = TRANSACTION_INFO_FAST_UPDATE;
      payload.stream = result.fastUpdateStream;
      break;
    case INFO_KIND_DTMF:
      type = TRANSACTION_INFO_DTMF;
      payload.dtmfKey = result.dtmf.key;
      payload.dtmfDurationMs = result.dtmf.durationMs;
      break;
    case INFO_KIND_H239:
      type = TRANSACTION_INFO_H239;
      payload.h239Message = result.h239.message;
      payload.h239Value = result.h239.value;
      break;
    case INFO_KIND_FLOW_CONTROL:
      type = TRANSACTION_INFO_FLOW_CONTROL;
      payload.stream = result.flowControl.stream;
      payload.restricted = result.flowControl.restricted;
      payload.bitRate = result.flowControl.bitRate;
      break;
    default: return;
  }
  char storage[1024];
  TextBuffer buffer = text_buffer_over(storage);
  require(sip_info_body_write(&buffer, type, payload));
  SipInfoResult again;
  require(sip_info_body_read(sip_info_body_content_type(type),
                             std::string_view(storage, static_cast<size_t>(buffer.length)),
                             &again) == SIP_REASON_OK);
  require(again.kind == result.kind);
  switch (result.kind) {
    case INFO_KIND_FAST_UPDATE: require(again.fastUpdateStream == result.fastUpdateStream); break;
    case INFO_KIND_DTMF:
      require(again.dtmf.key == result.dtmf.key);
      require(again.dtmf.durationMs == result.dtmf.durationMs);
      break;
    case INFO_KIND_H239:
      require(again.h239.message == result.h239.message);
      // Grant and channel state carry only on or off.
      if (result.h239.message == H239_MESSAGE_GRANT_REQUEST ||
          result.h239.message == H239_MESSAGE_CHANNEL_STATE)
        require(again.h239.value == (result.h239.value != 0 ? 1u : 0u));
      else if (result.h239.message != H239_MESSAGE_RELEASE)
        require(again.h239.value == result.h239.value);
      break;
    case INFO_KIND_FLOW_CONTROL:
      require(again.flowControl.stream == result.flowControl.stream);
      require(again.flowControl.restricted == result.flowControl.restricted);
      require(again.flowControl.bitRate == result.flowControl.bitRate);
      break;
    default: break;
  }
}

void check(const SipInfoResult& result) {
  switch (result.kind) {
    case INFO_KIND_NONE: break;
    case INFO_KIND_FAST_UPDATE: require(result.fastUpdateStream <= 1); break;
    case INFO_KIND_DTMF:
      require(is_key(result.dtmf.key));
      require(result.dtmf.durationMs >= dtmf_duration_minimum_ms &&
              result.dtmf.durationMs <= dtmf_duration_maximum_ms);
      break;
    case INFO_KIND_H239: require(result.h239.message < h239_message_count); break;
    case INFO_KIND_FLOW_CONTROL:
      require(result.flowControl.stream <= 1 && result.flowControl.restricted <= 1);
      if (result.flowControl.restricted == 0) require(result.flowControl.bitRate == 0);
      break;
    default: require(false);
  }
  write_and_read_back(result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaximumInputBytes) return 0;
  const std::string_view type = kContentTypes[data[0] % std::size(kContentTypes)];
  const size_t body_size = size - 1;
  std::unique_ptr<char[]> body(new char[body_size > 0 ? body_size : 1]);
  if (body_size > 0) std::memcpy(body.get(), data + 1, body_size);
  const std::string_view view(body.get(), body_size);

  SipInfoResult result;
  const SipReason reason = sip_info_body_read(type, view, &result);
  require(reason == SIP_REASON_OK || reason == SIP_REASON_INVALID_CONTENT ||
          reason == SIP_REASON_UNSUPPORTED_MEDIA_TYPE);
  if (reason == SIP_REASON_OK) check(result);
  (void)sip_info_user_agent_requests_fast_update(view);
  return 0;
}
