// shared/bfcp/bfcp_support_internal.h: what the two sources of bfcp_support
// share, and the hooks its tests and fuzz target use.
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/bfcp/bfcp_support.h"
#include "shared/misc/log_output.h"

// The "BFCP" log category, registered on first use.
int32_t bfcp_log_category();

template <typename... Args>
void bfcp_log(int32_t level, print_format<std::type_identity_t<Args>...> format,
              const Args&... arguments) {
  log_output_print_typed<Args...>(bfcp_log_category(), level, format, arguments...);
}

// Decodes one attribute at a nesting depth (0: in a message's payload).
[[nodiscard]] uint8_t bfcp_decode_attribute_at(const uint8_t* bytes, size_t count,
                                               bfcp_attribute* attribute, uint32_t depth);

// A UTF-8 text value (its first 255 bytes at most) as a wide text of 63
// characters at most and its terminator.
void bfcp_text_to_wide(const uint8_t* value, size_t length, char32_t* text);

// Handles one whole message from the participant (takes "&bfcp_mutex").
void bfcp_handle_message(bfcp_participant* participant, const uint8_t* bytes, uint32_t count);
// The participant's current floor request id (0: none), under the mutex.
uint16_t bfcp_participant_request_id(bfcp_participant* participant);
// The last floor request id given out, for tests of the wrap.
void bfcp_set_last_floor_request_id_for_test(uint16_t id);
