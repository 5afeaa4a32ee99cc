// Fuzzes the far-end camera control parser. The input is one received packet
// (RTP header included) of 13 to 301 bytes, the sizes the endpoint path hands
// on (301 reaches the oversize report); it is parsed once as plain H.224 and
// once as an HDLC bit stream. Every message posted must carry codes of the
// interfaces and a bounded, NUL-terminated text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shared/h281/h281.h"

namespace {

void check_message(void*, FeccMessage* message) {
  if (message->type < fecc_message_camera_action || message->type > fecc_message_string)
    std::abort();
  if (message->action > fecc_action_stop) std::abort();
  for (uint8_t code : {message->pan, message->tilt, message->zoom, message->focus})
    if (code >= fecc_motion_codes) std::abort();
  if (message->timeout > 15 || message->has_fecc > 1 || message->has_string_client > 1)
    std::abort();
  if (message->text_length > h281_max_text_bytes || message->text[message->text_length] != '\0')
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < h281_min_packet_bytes || size > h281_max_packet_bytes + 1) return 0;
  // An exact-size copy, so that a read one byte past the packet is caught.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
  std::memcpy(exact.get(), data, size);
  for (h281_framing framing : {h281_framing::plain, h281_framing::hdlc})
    H281::parseMessage(exact.get(), static_cast<uint32_t>(size), framing, 0,
                       {&check_message, nullptr});
  return 0;
}
