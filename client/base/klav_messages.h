// client/base/klav_messages.h: the private window messages through which other threads reach
// the main thread (the main and the login window share the numbers), the login window's
// states, the reason classes of CM_CALL_ENDED, and the one table of end-of-call and start-up
// texts.
// Threads: any (constants and a table lookup; the 105 text is formatted per caller).
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t CM_CALL_ADDRESS = 1370;     // 0, const char* address or link
constexpr uint32_t CM_SET_STATE = 1371;        // login state, const char* status or 0
constexpr uint32_t CM_CALL_ENDED = 1372;       // reason class, detail
constexpr uint32_t CM_FAST_UPDATE = 1373;      // 0, 0
constexpr uint32_t CM_SUBMIT_ADDRESS = 1374;   // inside the login window
constexpr uint32_t CM_VIDEO_RX_SIZE = 1375;    // width, height
constexpr uint32_t CM_CONTENT_RX_SIZE = 1376;  // width, height
constexpr uint32_t CM_LOG_APPEND = 1377;       // offset into the view's text, length
constexpr uint32_t CM_CALL_UP = 1378;          // 0, 0
constexpr uint32_t CM_CONNECT_AUDIO = 1379;    // 0, 0

// Login window states.
constexpr uint32_t CLS_INITIAL = 0;
constexpr uint32_t CLS_NEED_ADDRESS = 1;
constexpr uint32_t CLS_CONNECTING = 2;
constexpr uint32_t CLS_FINISHED = 3;

// CM_CALL_ENDED reason classes of our own (the tunnel's teardown reasons are classes too).
constexpr uint32_t call_end_mcu_ended = 1;
constexpr uint32_t call_end_sip_close = 105;        // detail: the SIP close reason
constexpr uint32_t call_end_no_display = 301;
constexpr uint32_t call_end_already_running = 302;  // start-up classes, shown without a call
constexpr uint32_t call_end_command_line = 303;
constexpr uint32_t call_end_address_too_long = 304;

// The text for (class, detail). Class 105 with a detail other than 14 and 15 is formatted
// into `buffer` ("Call ended with SIP reason %u."), which is returned then; every other text
// is a constant. `buffer` must hold call_end_message_bytes.
constexpr size_t call_end_message_bytes = 64;
const char* call_end_message(uint32_t reason_class, uint32_t detail, char* buffer);
// Class 1 is news, every other class an error.
inline bool call_end_is_error(uint32_t reason_class) {
  return reason_class != call_end_mcu_ended;
}
// A name for each private message, for the UI script's "after <message>" rules and traces;
// null for other numbers.
const char* klav_message_name(uint32_t message);
