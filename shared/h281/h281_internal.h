// shared/h281/h281_internal.h: what the codec and the endpoint sources of the
// H.281 module share. Not for callers.
#pragma once
#include <atomic>
#include <cstdint>

#include "shared/encryption_support/rtp_crypto_params.h"
#include "shared/h281/h281.h"
#include "shared/misc/log_output.h"

struct H281ReceiveEntry;

// Every field changes under "&H281::H281Mutex".
struct H281Endpoint {
  H281ListenerA listener_a;
  H281ListenerB listener_b;
  bool allocated;
  bool transmitting;
  bool listening;
  bool client_list_received;
  bool client_list_requested;
  bool peer_has_string_client;
  uint32_t generation;  // raised at each deallocation
  platform_socket transmit_socket;
  rtp_crypto_params transmit_key;
  // The receive socket is the endpoint's until it is handed to the receiver
  // (receive_entry set); from then on only onListeningStopped closes it.
  platform_socket receive_socket;
  platform_socket companion_socket;
  rtp_crypto_params receive_key;
  H281ReceiveEntry* receive_entry;
  bool string_client;
  h281_framing framing;
  h224_terminal terminal;  // our source terminal
  uint16_t sequence;
  uint32_t ssrc;
  uint8_t payload_type;
  IpAddress remote_address;
  uint16_t remote_port;
};

// Handed to the socket receiver as a socket's context; in use from the add
// until the receiver gives the socket back.
struct H281ReceiveEntry {
  bool in_use;
  uint32_t generation;
  H281Endpoint* endpoint;
};

// The motion bits of an action message's second byte, one row per axis in
// the order of the interfaces' arguments (pan, tilt, zoom, focus): `enable`
// says the axis moves, `direction` is set for the code named in `set_code`
// (the other direction is 3 - set_code).
struct h281_motion_bits {
  uint8_t enable;
  uint8_t direction;
  uint8_t set_code;
};
inline constexpr h281_motion_bits h281_motion_table[4] = {
    {0x80, 0x40, fecc_pan_right},
    {0x20, 0x10, fecc_tilt_up},
    {0x08, 0x04, fecc_zoom_in},
    {0x02, 0x01, fecc_focus_in},
};

// The log category "H.281" (registered on first use by either half).
int32_t h281_log_category();

// Counters of both halves.
struct h281_counters {
  std::atomic<uint32_t> short_datagrams{0};
  std::atomic<uint32_t> oversize_datagrams{0};
  std::atomic<uint32_t> ignored_datagrams{0};
  std::atomic<uint32_t> bad_fcs{0};
  std::atomic<uint32_t> messages_posted{0};
  std::atomic<uint32_t> queue_full{0};
  std::atomic<uint32_t> stale_messages{0};
  std::atomic<uint32_t> frames_not_built{0};
  std::atomic<uint32_t> listeners_refused{0};
};
h281_counters& h281_module_counters();

// Logs through the print engine's checked formats under "H.281".
template <typename... Args>
void h281_log(int32_t level, print_format<std::type_identity_t<Args>...> format,
              const Args&... arguments) {
  log_output_print_typed<Args...>(h281_log_category(), level, format, arguments...);
}

// How log lines name an endpoint.
inline uint32_t h281_handle_text(const H281Endpoint* endpoint) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(endpoint));
}
