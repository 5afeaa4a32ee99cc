// shared/sip_stack/sdp_builder_internal.h: what the SDP builder's sources
// share: a writer that remembers whether any line was cut, the capability
// copies of one build, and the section writers. Private to shared/sip_stack.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <vector>

#include "shared/sip_stack/sdp_builder.h"

struct TextBuffer;

struct sdp_writer {
  TextBuffer* buffer;
  bool cut = false;  // some text did not fit
};
void sdp_writer_printf(sdp_writer* writer, const char* format, ...);

// The capabilities of one set, copied out once per build.
struct sdp_caps {
  std::vector<audio_capability> audio;
  std::vector<video_capability> video;
  std::vector<extended_video_capability> extended;
};
sdp_caps sdp_caps_of(capability_set_ptr set);

// What every section writer needs.
struct sdp_section_context {
  sdp_writer* writer;
  const sdp_media_lines* table;
  const sdp_crypto_set* keys;  // may be null
  capability_set_ptr remote;   // null in an offer
  uint32_t receive_bandwidth;
  uint8_t send;
  uint8_t receive;
};

void sdp_write_audio_media(const sdp_section_context& context, const sdp_caps& offered,
                           uint16_t port, bool telephone_event);
void sdp_write_video_media(const sdp_section_context& context, const sdp_caps& offered,
                           uint16_t port);
void sdp_write_extended_video_media(const sdp_section_context& context, const sdp_caps& offered,
                                    uint16_t port);
// The crypto attribute of `media` when its transmit key may be offered, then
// the direction attribute.
void sdp_write_key_and_direction(const sdp_section_context& context, sdp_crypto_media media);
// The transport of `media`'s transmit key.
const char* sdp_section_transport(const sdp_section_context& context, sdp_crypto_media media);

// sdp_assign_payload_types with the preferred numbers the table's peer
// quirks give (the fixed H.264 form's 112, AAC's 96); `table` may be null.
[[nodiscard]] capability_set_ptr sdp_assign_payload_types_for(capability_set_ptr set,
                                                              const uint32_t* reserved,
                                                              uint32_t reserved_count,
                                                              const sdp_media_lines* table);

// Log lines of the SDP builder and parser, under "SIP" at their level.
void sdp_log_warning(const char* format, ...);
void sdp_log_info(const char* format, ...);
void sdp_log_trace(const char* format, ...);
void sdp_log_debug(const char* format, ...);
