// shared/sip_stack/sdp_builder.cpp: the session part, the choice and order of
// the media lines, and the small attributes (direction, transport, crypto),
// the camera-control and floor-control sections (see sdp_builder.h).
#include "shared/sip_stack/sdp_builder.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "shared/misc/base64.h"
#include "shared/bfcp/bfcp_support.h"
#include "shared/misc/log_output.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sdp_builder_internal.h"
#include "shared/sip_stack/sdp_info_internal.h"

namespace {

bool has_flag(const sdp_media_lines* table, uint32_t flag) { return (table->flags & flag) != 0; }

// Capped first, then rounded down to whole kilobits: a capped value of 1999 gives 1.
uint32_t announced_kbits(uint32_t receive_bandwidth) {
  return std::min(receive_bandwidth, sdp_max_announced_bandwidth) / 1000;
}

// --- Choosing the media lines -------------------------------------------------

enum media_kind_index : uint32_t { kind_audio, kind_video, kind_floor, kind_camera, kind_content, kind_count };

struct kind_rule {
  const char* transport;        // the transport a new entry gets
  const char* other_transport;  // a second transport that also matches, or null
  uint32_t first_format;        // of a new entry
  const char* log_name;
};
// Indexed by media_kind_index, so the rows must keep the order of that enum.
constexpr kind_rule kKindRules[kind_count] = {
    {"RTP/AVP", "RTP/SAVP", 0, "audio"},
    {"RTP/AVP", "RTP/SAVP", 34, "video"},
    {"TCP/BFCP", nullptr, 102, "BFCP"},
    {"RTP/AVP", nullptr, 100, "FECC"},
    {"RTP/AVP", "RTP/SAVP", 34, "extended video"},
};

// Can never equal a table index: the writing loop in sdp_write_media runs below table->count, so a
// kind left at this value matches no line.
constexpr uint32_t kNotOffered = UINT32_MAX;

bool entry_matches(const sdp_media_line& entry, const char* name, const kind_rule& rule) {
  if (!sdp_equals_nocase(entry.media_name, name)) return false;
  return sdp_equals_nocase(entry.transport, rule.transport) ||
         (rule.other_transport && sdp_equals_nocase(entry.transport, rule.other_transport));
}

// The entry that carries a kind: the first match from `start`, else a new one.
// kNotOffered when the table is full (logged).
uint32_t choose_entry(sdp_media_lines* table, media_kind_index kind, const char* name, uint32_t start) {
  const kind_rule& rule = kKindRules[kind];
  // When `start` equals the count nothing is searched and a new entry is appended at once.
  for (uint32_t i = start; i < table->count; ++i)
    if (entry_matches(table->entries[i], name, rule)) return i;
  if (!sdp_media_lines_append(table, name, rule.transport, rule.first_format, 1)) {
    sdp_log_warning("Too many media lines in sdp - unable to add %s description",
            rule.log_name);
    return kNotOffered;
  }
  // Relies on the append putting the new entry last.
  return table->count - 1;
}

const char* direction_word(uint8_t send, uint8_t receive) {
  return send && receive ? "sendrecv" : send ? "sendonly" : receive ? "recvonly" : "inactive";
}

// The payload number in the m= line and in the rtpmap line must be the same, so both come from the
// table.
void sdp_write_fecc_media(const sdp_section_context& context, uint16_t port) {
  const sdp_media_lines* table = context.table;
  sdp_writer_printf(context.writer, "m=%s %u %s %u\r\n",
                    has_flag(table, fecc_media_data) ? "data" : "application", port,
                    sdp_section_transport(context, sdp_crypto_camera_control),
                    table->camera_control_payload);
  sdp_writer_printf(context.writer, "a=rtpmap:%u H224/%u\r\n", table->camera_control_payload,
                    has_flag(table, h224_clock_zero) ? 0u : 4800u);
  sdp_write_key_and_direction(context, sdp_crypto_camera_control);
}

void sdp_write_bfcp_media(sdp_writer* writer, const bfcp_participant_info* floor_control,
                      uint32_t local_address) {
  sdp_writer_printf(writer, "m=application %u TCP/BFCP *\r\n", bfcp_get_port(local_address));
  sdp_writer_printf(writer, "a=floorctrl:s-only\r\n");
  // In SDP, "active" means this side opens the TCP connection and "passive" that it waits for the
  // peer's.
  sdp_writer_printf(writer, "a=setup:%s\r\n", floor_control->connect ? "active" : "passive");
  sdp_writer_printf(writer, "a=connection:%s\r\n", "new");
}

}  // namespace

// Compares the growth of the buffer with the length of the whole formatted text; less growth means
// the text did not fit. `cut` is only set here, never cleared, so callers can write a complete
// section and test it once at the end.
void sdp_writer_printf(sdp_writer* writer, const char* format, ...) {
  const int32_t before = writer->buffer->length;
  va_list arguments;
  va_start(arguments, format);
  const int32_t whole = text_buffer_vprintf(writer->buffer, format, arguments);
  va_end(arguments);
  if (writer->buffer->length - before < whole) writer->cut = true;
}

void sdp_write_direction(TextBuffer* buffer, uint8_t send, uint8_t receive) {
  text_buffer_printf(buffer, "a=%s\r\n", direction_word(send, receive));
}

// Accepts just the forms sdp_write_crypto can name: AES-CM with an 80 or 32 bit tag, F8 with 80
// bits. The fixed lengths of 16 and 14 bytes also cover the fixed-size copies made there. A null
// key is simply not valid.
bool sdp_crypto_key_valid(const rtp_crypto_params* key) {
  if (!key || key->mode != rtp_crypto_mode_srtp || key->key_length != 16 || key->salt_length != 14)
    return false;
  if (key->suite == rtp_crypto_suite_aes_cm) return key->tag_length == 10 || key->tag_length == 4;
  if (key->suite == rtp_crypto_suite_f8) return key->tag_length == 10;
  return false;
}

// RTP/SAVP needs all three: a linked cipher, a valid key and the table's permission. Otherwise the
// line falls back to plain RTP/AVP.
const char* sdp_media_transport(const rtp_crypto_params* key, const sdp_media_lines* table) {
  return sdp_srtp_cipher_linked && sdp_crypto_key_valid(key) && has_flag(table, srtp_allowed)
             ? "RTP/SAVP"
             : "RTP/AVP";
}

void sdp_write_crypto(TextBuffer* buffer, const rtp_crypto_params* key, uint8_t tag) {
  if (!sdp_crypto_key_valid(key)) return;
  // 16 key bytes and 14 salt bytes make 30, which base64 turns into exactly 40 characters without
  // padding; one more byte holds the terminator.
  uint8_t material[30];
  std::memcpy(material, key->key, 16);
  std::memcpy(material + 16, key->salt, 14);
  char encoded[41];
  const ptrdiff_t length = base64_encode(encoded, sizeof encoded - 1, material, sizeof material);
  // Nothing has been written yet at this point, so the caller can tell the failure from the
  // unchanged buffer length.
  if (length != 40) return;
  encoded[length] = '\0';
  // RFC 4568 allows one or more blanks; the F8 form has always had two.
  text_buffer_printf(buffer, "a=crypto:%u %s", static_cast<uint32_t>(tag),
                     key->suite == rtp_crypto_suite_aes_cm ? "AES_CM_128_" : " F8_128_");
  // Completes the line begun above. An AES-CM key with a 10-byte tag and crypto tag 1 yields
  // "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" and the 40 characters.
  text_buffer_printf(buffer, "HMAC_SHA1_%u inline:%s%s\r\n", key->tag_length * 8u, encoded,
                     key->authenticated ? "" : " UNAUTHENTICATED_SRTP");
}

const char* sdp_section_transport(const sdp_section_context& context, sdp_crypto_media media) {
  // The records lie two to a medium, and the builder uses the even one: medium 1 reads record 2.
  // Without a key set the null key leads to RTP/AVP.
  const rtp_crypto_params* key = context.keys ? &context.keys->records[2 * media] : nullptr;
  return sdp_media_transport(key, context.table);
}

void sdp_write_key_and_direction(const sdp_section_context& context, sdp_crypto_media media) {
  // Asks the same function that chose the transport of the m= line, so a crypto line appears only
  // under RTP/SAVP.
  if (context.keys && std::string_view(sdp_section_transport(context, media)) == "RTP/SAVP") {
    const int32_t before = context.writer->buffer->length;
    sdp_write_crypto(context.writer->buffer, &context.keys->records[2 * media],
                     context.keys->tags[media]);
    // sdp_write_crypto bypasses the writer and reports nothing. An unchanged length means the
    // section promises RTP/SAVP without a key, so the output is marked as cut.
    if (context.writer->buffer->length == before) context.writer->cut = true;
  }
  sdp_writer_printf(context.writer, "a=%s\r\n", direction_word(context.send, context.receive));
}

// SDP prescribes the order v, o, s, i, c, b, t, so a new line has to go in its proper place. False
// means that at least one line did not fit and the text must not be used as complete.
bool sdp_write_session(TextBuffer* buffer, uint32_t local_address, uint32_t receive_bandwidth,
                       const char* information, const sdp_media_lines* table, uint32_t session_id) {
  sdp_writer writer{buffer};
  sdp_writer_printf(&writer, "v=0\r\n");
  sdp_writer_printf(&writer, "o=NORVEX %u %u IN IP4 %I\r\n", session_id, 0u, local_address);
  sdp_writer_printf(&writer, "s=-\r\n");
  // The transmit bandwidth takes precedence over the caller's information text, as there is one i=
  // line: 768000 gives "i=txAS:768".
  if (table->transmit_bandwidth != 0)
    sdp_writer_printf(&writer, "i=txAS:%u\r\n", table->transmit_bandwidth / 1000);
  else if (information && information[0])
    sdp_writer_printf(&writer, "i=%s\r\n", information);
  sdp_writer_printf(&writer, "c=IN IP4 %I\r\n", local_address);
  if (!has_flag(table, fixed_h264_answer))
    sdp_writer_printf(&writer, "b=%s:%u\r\n", has_flag(table, session_bandwidth_ct) ? "CT" : "AS",
                      announced_kbits(receive_bandwidth));
  sdp_writer_printf(&writer, "t=0 0\r\n");
  return !writer.cut;
}

// Works in two passes: it first picks or appends a table entry for each kind that can be offered,
// then writes the table from front to back. An answer must list its media lines in the order of
// the offer, so the table's order decides, not the order of the choices. The table may have grown
// when this returns.
bool sdp_write_media(TextBuffer* buffer, capability_set_ptr offered, capability_set_ptr remote,
                     uint16_t audio_port, uint16_t video_port, uint16_t camera_control_port,
                     uint16_t content_port, const sdp_media_directions* directions,
                     bool telephone_event, uint32_t receive_bandwidth, bool camera_control,
                     const sdp_crypto_set* keys, const bfcp_participant_info* floor_control,
                     uint32_t local_address, sdp_media_lines* table, bool answer) {
  // An offer is not limited by what the peer can do, so a remote set passed with it is dropped.
  if (!answer) remote = capability_set_null();
  if (answer) {
    // An answer set's numbers come from the application and the peer; they
    // must still not clash with each other or with the numbers the table
    // gives telephone events and camera control.
    uint32_t reserved[2];
    uint32_t reserved_count = 0;
    // The camera control number needs reserving only if a camera control line can be written at
    // all.
    if (camera_control && camera_control_port) reserved[reserved_count++] = table->camera_control_payload;
    reserved[reserved_count++] = table->telephone_event_payload;
    offered = sdp_assign_payload_types_for(offered, reserved, reserved_count, table);
  }
  // Has to follow the renumbering above, or the sections would be written with the old payload
  // numbers.
  const sdp_caps caps = sdp_caps_of(offered);

  uint32_t chosen[kind_count] = {kNotOffered, kNotOffered, kNotOffered, kNotOffered, kNotOffered};
  // A kind needs a capability, a port and, in an answer, something in common with the peer. If one
  // is missing, an entry already in the table stays unchosen and is written as disabled.
  if (!caps.audio.empty() && audio_port && (!answer || sdp_audio_in_common(offered, remote)))
    chosen[kind_audio] = choose_entry(table, kind_audio, "audio", 0);
  // choose_entry does not say whether it found or appended, so the count before the call is kept
  // to tell the two apart.
  const uint32_t count_before_video = table->count;
  if (!caps.video.empty() && video_port && (!answer || sdp_video_in_common(offered, remote)))
    chosen[kind_video] = choose_entry(table, kind_video, "video", 0);
  // Floor control and camera control follow the video line: from the entry
  // after a found one, from an appended one itself, or from the start.
  const bool video_appended = table->count > count_before_video;
  // A video entry found at index 1 gives 2. One appended at index 1 gives 1, which is harmless:
  // its name is "video" and cannot match the names searched for next.
  uint32_t search_from = chosen[kind_video] == kNotOffered ? 0
                         : video_appended                 ? chosen[kind_video]
                                                          : chosen[kind_video] + 1;
  if (floor_control && floor_control->conference_id != 0 && !has_flag(table, tunnel_forms)) {
    chosen[kind_floor] = choose_entry(table, kind_floor, "application", search_from);
    // Starting at the floor control entry itself cannot pick it twice, since its TCP/BFCP
    // transport never matches the camera control rule.
    if (chosen[kind_floor] != kNotOffered) search_from = chosen[kind_floor];
  }
  if (camera_control && camera_control_port)
    chosen[kind_camera] = choose_entry(
        table, kind_camera, has_flag(table, fecc_media_data) ? "data" : "application", search_from);
  if (!caps.extended.empty() && content_port &&
      (has_flag(table, tunnel_forms) || table->main_video_label != 0) &&
      (!answer || sdp_extended_video_in_common(offered, remote)))
    chosen[kind_content] = choose_entry(table, kind_content, "content", 0);

  sdp_writer writer{buffer};
  sdp_section_context context{&writer, table, keys, remote, receive_bandwidth, 1, 1};
  // An offer sends and receives everything; an answer uses the given pairs.
  const bool use_pairs = answer && directions;
  // The pair stays in the context until the next call, so each section that writes a direction
  // sets its own first. `directions` is read only when use_pairs holds and may therefore be null;
  // both directions then stay 1.
  auto pair = [&](uint8_t send, uint8_t receive) {
    context.send = use_pairs ? send : 1;
    context.receive = use_pairs ? receive : 1;
  };
  for (uint32_t i = 0; i < table->count; ++i) {
    if (i == chosen[kind_audio]) {
      if (use_pairs) pair(directions->audio_send, directions->audio_receive);
      sdp_write_audio_media(context, caps, audio_port, telephone_event);
    } else if (i == chosen[kind_video]) {
      if (use_pairs) pair(directions->video_send, directions->video_receive);
      sdp_write_video_media(context, caps, video_port);
    } else if (i == chosen[kind_floor]) {
      sdp_write_bfcp_media(&writer, floor_control, local_address);
    } else if (i == chosen[kind_camera]) {
      if (use_pairs) pair(directions->camera_control_send, directions->camera_control_receive);
      sdp_write_fecc_media(context, camera_control_port);
    } else if (i == chosen[kind_content]) {
      if (use_pairs) pair(directions->content_send, directions->content_receive);
      sdp_write_extended_video_media(context, caps, content_port);
    } else if (!has_flag(table, omit_disabled_lines)) {
      // Port 0 marks a medium as refused or unused while keeping its place, so that later lines
      // still match the peer's by position. An audio entry becomes, for example, "m=audio 0
      // RTP/AVP 0".
      const sdp_media_line& entry = table->entries[i];
      sdp_writer_printf(&writer, "m=%s 0 %s %u\r\n", entry.media_name, entry.transport,
                        entry.first_format);
    }
  }
  // The sections share this writer, so a single cut line in one of them makes the whole result
  // false.
  return !writer.cut;
}
