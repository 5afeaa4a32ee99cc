// shared/sip_stack/sdp_media_lines.cpp: the call's media records (see
// sdp_media_lines.h).
#include "shared/sip_stack/sdp_media_lines.h"

#include <cstring>

#include "shared/misc/text_buffer.h"

namespace {

// Both payload numbers lie in RTP's dynamic range, 96 to 127. These four are only starting values,
// which sdp_media_lines_copy replaces with the source's.
constexpr uint32_t kInitialCameraControlPayload = 100;
constexpr uint32_t kInitialTelephoneEventPayload = 101;
constexpr uint32_t kInitialMainVideoLabel = 11;
constexpr uint32_t kInitialContentLabel = 12;

// Clears the whole record first, so nothing of a longer old name stays behind and a field not
// copied here arrives as zero. A new field in the record must be added here too. Source and
// destination must differ, or the clearing wipes the source.
void copy_entry(sdp_media_line* destination, const sdp_media_line* source) {
  std::memset(destination, 0, sizeof *destination);
  copy_string_bounded(destination->media_name, sizeof destination->media_name, source->media_name);
  copy_string_bounded(destination->transport, sizeof destination->transport, source->transport);
  destination->first_format = source->first_format;
  destination->recognised = source->recognised;
}

// Receive bytes of the streams whose receive flag follows their send flag.
uint8_t receive_when_sending(const sdp_media_directions* directions, uint8_t send, uint8_t receive) {
  if (!directions) return 1;
  // The receive flag counts only while sending is on: send 1 with receive 0 gives 0, but send 0
  // gives 1 whatever receive holds.
  return send != 0 ? receive : 1;
}

}  // namespace

// Must run before the first append, which relies on count. Fields not set below, such as flags and
// transmit_bandwidth, start at zero.
void sdp_media_lines_init(sdp_media_lines* table) {
  std::memset(table, 0, sizeof *table);
  table->camera_control_payload = kInitialCameraControlPayload;
  table->telephone_event_payload = kInitialTelephoneEventPayload;
  table->main_video_label = kInitialMainVideoLabel;
  table->content_label = kInitialContentLabel;
}

// Empties the list but keeps payload numbers, labels, bandwidth and flags, so the table can be
// refilled without another init. Entry pointers handed out earlier now see zeroed records.
void sdp_media_lines_clear(sdp_media_lines* table) {
  std::memset(table->entries, 0, sizeof table->entries);
  table->count = 0;
}

void sdp_media_lines_copy(sdp_media_lines* destination, const sdp_media_lines* source) {
  // Needed for correctness, not just speed: copy_entry clears its destination before reading the
  // source.
  if (destination == source) return;
  // Limits a count larger than the array, so code that walks the copy by count stays inside
  // entries.
  const uint32_t count = source->count < sdp_media_lines_max ? source->count : sdp_media_lines_max;
  // Goes over every slot rather than just count of them, which also replaces old entries the
  // destination held beyond the new count.
  for (uint32_t i = 0; i < sdp_media_lines_max; ++i)
    copy_entry(&destination->entries[i], &source->entries[i]);
  destination->count = count;
  destination->camera_control_payload = source->camera_control_payload;
  destination->telephone_event_payload = source->telephone_event_payload;
  destination->main_video_label = source->main_video_label;
  destination->content_label = source->content_label;
  destination->transmit_bandwidth = source->transmit_bandwidth;
  destination->flags = source->flags;
}

// Returns a pointer into the table itself, so the caller can go on editing the entry; it is valid
// only as long as the table. A full table returns nullptr and is left unchanged, so the result
// must be checked.
sdp_media_line* sdp_media_lines_append(sdp_media_lines* table, const char* media_name,
                                       const char* transport, uint32_t first_format,
                                       uint8_t recognised) {
  if (table->count >= sdp_media_lines_max) return nullptr;
  sdp_media_line* entry = &table->entries[table->count++];
  std::memset(entry, 0, sizeof *entry);
  copy_string_bounded(entry->media_name, sizeof entry->media_name, media_name);
  copy_string_bounded(entry->transport, sizeof entry->transport, transport);
  entry->first_format = first_format;
  entry->recognised = recognised;
  return entry;
}

void sdp_media_enable_all(sdp_media_directions* directions) {
  // Sets each byte to 1, which relies on the flags being one byte wide; a 16-bit field would read
  // 257.
  std::memset(directions, 1, sizeof *directions);
}
void sdp_media_directions_clear(sdp_media_directions* directions) {
  std::memset(directions, 0, sizeof *directions);
}
void sdp_media_directions_copy(sdp_media_directions* destination,
                               const sdp_media_directions* source) {
  *destination = *source;
}

// In this and the getters below, a null record means no restriction, so each answers 1.
uint8_t sdp_media_audio_send(const sdp_media_directions* d) { return d ? d->audio_send : 1; }
uint8_t sdp_media_audio_receive(const sdp_media_directions* d) {
  return d ? receive_when_sending(d, d->audio_send, d->audio_receive) : 1;
}
uint8_t sdp_media_video_send(const sdp_media_directions* d) { return d ? d->video_send : 1; }
uint8_t sdp_media_video_receive(const sdp_media_directions* d) {
  return d ? receive_when_sending(d, d->video_send, d->video_receive) : 1;
}
uint8_t sdp_media_content_send(const sdp_media_directions* d) { return d ? d->content_send : 1; }
uint8_t sdp_media_content_receive(const sdp_media_directions* d) {
  return d ? receive_when_sending(d, d->content_send, d->content_receive) : 1;
}
uint8_t sdp_media_camera_control_send(const sdp_media_directions* d) {
  return d ? d->camera_control_send : 1;
}
// Unlike audio, video and content, the camera control receive flag is returned as stored, whatever
// the send flag says.
uint8_t sdp_media_camera_control_receive(const sdp_media_directions* d) {
  return d ? d->camera_control_receive : 1;
}

void sdp_crypto_set_init(sdp_crypto_set* set) {
  for (rtp_crypto_params& record : set->records) rtp_crypto_params_clear(&record);
  // Fills by byte, so the width of a tag element matters here: only one-byte tags read as 1.
  std::memset(set->tags, 1, sizeof set->tags);
}

void sdp_crypto_set_copy(sdp_crypto_set* destination, const sdp_crypto_set* source) {
  // The bound is twice sdp_crypto_media_count, so both sets need that many records. If the array
  // changes size, this bound must follow; the loop in sdp_crypto_set_init adapts by itself.
  for (uint32_t i = 0; i < 2 * sdp_crypto_media_count; ++i)
    rtp_crypto_params_copy(&destination->records[i], &source->records[i]);
}
