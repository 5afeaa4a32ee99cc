// The end-of-call and start-up texts, looked up by reason class.
#include "client/base/klav_messages.h"

#include <cstdio>

namespace {

// Both text tables share this row, but the number means different things: a reason class in
// kEndTexts, the SIP close detail in kSipCloseTexts.
struct end_text {
  uint32_t reason_class;
  const char* text;
};

// Class 105 has no row here because call_end_message branches on it before this table is searched,
// so a row added for it would never be reached. The first match wins, and the order of the rows is
// otherwise free.
constexpr end_text kEndTexts[] = {
    {1, "Call ended by MCU."},
    {4, "Call ended due to network errors."},
    {5, "Unable to connect: MCU version is out of date."},
    {6, "Unable to connect: Tallowbridge version is out of date."},
    {7, "Unable to connect: Could not create UDP or TCP connection.\nPlease check the settings on "
        "the MCU."},
    {8, "Call failed because Tallowbridge was unable to navigate a proxy."},
    {101, "Unable to connect: The requested conference does not exist."},
    {102, "Unable to connect: SIP is not enabled on the MCU.\nPlease check the settings on the "
          "MCU."},
    {106, "Unable to connect: Tallowbridge is not enabled on the MCU.\nPlease check the settings "
          "on the MCU."},
    {107, "Unable to connect: There are too many Tallowbridge participants already connected to "
          "the MCU."},
    {301, "Tallowbridge was unable to display the video. Please try again."},
    {302, "Tallowbridge is already running on your PC."},
    {303, "Error in command line.\nTallowbridge must close"},
    {304, "The conference address is too long."},
};

// The SIP close reasons that have texts of their own.
constexpr end_text kSipCloseTexts[] = {
    {14, "Call ended due to network errors."},
    {15, "Call ended due to network time out."},
};

struct message_name {
  uint32_t message;
  const char* name;
};

constexpr message_name kMessageNames[] = {
    {CM_CALL_ADDRESS, "CM_CALL_ADDRESS"},   {CM_SET_STATE, "CM_SET_STATE"},
    {CM_CALL_ENDED, "CM_CALL_ENDED"},       {CM_FAST_UPDATE, "CM_FAST_UPDATE"},
    {CM_SUBMIT_ADDRESS, "CM_SUBMIT_ADDRESS"}, {CM_VIDEO_RX_SIZE, "CM_VIDEO_RX_SIZE"},
    {CM_CONTENT_RX_SIZE, "CM_CONTENT_RX_SIZE"}, {CM_LOG_APPEND, "CM_LOG_APPEND"},
    {CM_CALL_UP, "CM_CALL_UP"},             {CM_CONNECT_AUDIO, "CM_CONNECT_AUDIO"},
};

}  // namespace

// The caller's buffer is written in one case alone: (105, 20) formats into it, while (105, 14) and
// (7, 0) return constants and leave it untouched. The caller must therefore use the returned
// pointer and keep the buffer alive as long as that pointer.
const char* call_end_message(uint32_t reason_class, uint32_t detail, char* buffer) {
  if (reason_class == call_end_sip_close) {
    for (const end_text& row : kSipCloseTexts)
      if (row.reason_class == detail) return row.text;
    // The longest result has 27 characters before a ten-digit number and a full stop after it, 39
    // bytes with the NUL, so the 64 bytes are enough.
    std::snprintf(buffer, call_end_message_bytes, "Call ended with SIP reason %u.", detail);
    return buffer;
  }
  for (const end_text& row : kEndTexts)
    if (row.reason_class == reason_class) return row.text;
  return "Call ended due to unknown error.";
}

const char* klav_message_name(uint32_t message) {
  for (const message_name& row : kMessageNames)
    if (row.message == message) return row.name;
  return nullptr;
}
