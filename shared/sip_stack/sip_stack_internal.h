// shared/sip_stack/sip_stack_internal.h: what the SIP modules share behind the
// public stack header: handle arithmetic, the message codes of the stack's
// queues, the log helper of the "SIP" category and the call-up helper.
// Threads: any; no state.
#pragma once
#include <cstdint>
#include <type_traits>

#include "shared/include/sip_stack.h"
#include "shared/misc/log_output.h"
#include "shared/sip_stack/sip_log.h"

// --- Handles ---

constexpr uint32_t sip_handle_kind_mask = 0xC0000000;
constexpr uint32_t sip_connection_kind = 0xC0000000;
constexpr uint32_t sip_registration_kind = 0x40000000;
constexpr uint32_t sip_generation_mask = 0x3FFF;
constexpr uint32_t sip_no_object_bits = 0x3FFFFFFF;

constexpr uint32_t sip_handle_index(uint32_t handle) { return handle & 0xFFFF; }
constexpr uint32_t sip_handle_generation(uint32_t handle) {
  return (handle >> 16) & sip_generation_mask;
}
// A destination whose low 30 bits are all ones (as -1) addresses no object.
constexpr bool sip_handle_addresses_nothing(uint32_t handle) {
  return (handle & sip_no_object_bits) == sip_no_object_bits;
}
constexpr ConnectionHandle sip_connection_handle(uint32_t generation, uint32_t index) {
  return sip_connection_kind | (generation & sip_generation_mask) << 16 | (index & 0xFFFF);
}
constexpr RegistrationHandle sip_registration_handle(uint32_t generation, uint32_t index) {
  return sip_registration_kind + ((generation & sip_generation_mask) << 16) + (index & 0xFFFF);
}
// Generations run 1..16383 and skip 0 when they wrap.
constexpr uint32_t sip_next_generation(uint32_t generation) {
  uint32_t next = (generation + 1) & sip_generation_mask;
  return next == 0 ? 1 : next;
}

// The indication bit the overflow mapping raises for a connection.
constexpr uint32_t sip_kill_indication = 1;

// --- Message codes (group = the code's top four bits) ---

enum SipMessageCode : uint32_t {
  MSG_LISTEN = 0x01000000,
  MSG_START_LOGGING = 0x01000001,  // also MSG_STOP_LOGGING, with a null function
  MSG_UDP_PDU_RX_NOOBJ = 0x04000000,
  MSG_TCP_PDU_RX_NOOBJ = 0x04000001,
  MSG_TCP_CLEANUP = 0x05000000,
  // Ends the main thread (tests' shutdown only); also ends a worker.
  MSG_STACK_STOP = 0x0F000000,
  // Does nothing; its reading is logged (tests wait for it).
  MSG_STACK_BARRIER = 0x0F000001,
  MSG_TUNNELED_PDU_RX = 0x11000000,
  MSG_CONNECTION_CLOSE = 0x16000001,
  MSG_CONNECT = 0x16000002,
  MSG_LOCAL_IDENTITY = 0x16000003,
  MSG_RING = 0x16000004,
  MSG_SET_LOCAL_CAPABILITIES = 0x16000005,
  MSG_FASTUPDATEREQUEST = 0x16000006,
  MSG_OPTIONS = 0x16000007,
  MSG_REQUEST_H239_PRESENTATION_TOKEN = 0x16000008,
  MSG_RELEASE_H239_PRESENTATION_TOKEN = 0x16000009,
  MSG_GRANT_H239_PRESENTATION_TOKEN = 0x1600000a,
  MSG_INDICATE_H239_PRESENTATION_TOKEN_OWNER = 0x1600000c,
  MSG_H239_LOGICAL_CHANNEL = 0x1600000d,
  MSG_DTMF = 0x1600000e,
  MSG_PROPRIETRYFLOWCONTROL = 0x1600000f,
  MSG_REFER_PROGRESS = 0x16000010,
  MSG_REGISTRATION_DESTROY = 0x21000000,
  MSG_REGISTER = 0x21000001,
  MSG_OPEN_CONN_TCP_SOCKET = 0x31000000,
  MSG_OPEN_CONN_TCP_SOCKET_RESP = 0x32000000,
  MSG_RESOLVE_CONN_HOSTNAME_RESP = 0x32000001,
};

// Timer codes (MSG_TIMER carries the timer's code).
enum SipTimerCode : uint32_t {
  SIP_TIMER_TCP_CLEANUP = MSG_TCP_CLEANUP,
  SIP_TIMER_REGISTRATION = 0x22000000,
  SIP_TIMER_CALL_ESTABLISHMENT = 0x34000003,
  SIP_TIMER_FAST_UPDATE = 0x3400000b,
  SIP_TIMER_SESSION = 0x3400000c,
  SIP_TIMER_UPDATE_DELAY = 0x3400000d,
};

constexpr uint32_t sip_message_group(uint32_t code) { return code >> 28; }
constexpr uint32_t sip_message_top_byte(uint32_t code) { return code & 0xFF000000; }

constexpr uint64_t sip_cleanup_interval_ms = 30'000;
constexpr uint64_t sip_call_establishment_ms = 64'000;

// --- Logging under "SIP" ---

template <typename... Args>
void sipLog(int32_t level, print_format<std::type_identity_t<Args>...> format,
            const Args&... arguments) {
  log_output_print_typed(sip_log_category(), level, format, arguments...);
}

// --- Call-ups ---

// Calls slot `slot` of the stack's table with the user data first; a null slot
// is skipped. Never call it with a lock of the stack held.
template <typename Slot, typename... Args>
void sipCallback(const SipStack& stack, Slot SipCallbacks::*slot, Args... arguments) {
  Slot function = stack.callbackTable().*slot;
  if (function != nullptr) (void)function(stack.callbackUserData(), arguments...);
}
