/*
 * Folds the combinations of a capability set into one summary record. Building clears the record
 * and walks the set, and the walk hands each combination through a callback to
 * capability_summary_add, which picks the part to update by codec. Updates only raise maxima and
 * set bits, so adding a combination twice changes nothing, and order matters only between pictures
 * of equal area, where the first stays. The summary is the only state written, and it must be
 * cleared before the first add.
 */
#include "shared/capability_set/capability_summary.h"

namespace {

constexpr uint32_t audio_bits[audio_codec_count] = {
    0,       // none
    0x1,     // G.711mu
    0x2,     // G.711a
    0x8,     // G.728
    0,       // MPEG1 system stream
    0,       // MPEG2 system stream
    0,       // Linear
    0,       // G.711mu ASF
    0x4,     // G.722
    0x10,    // G.729
    0x20,    // G.729A
    0x40,    // G.729B
    0x80,    // G.729AB
    0x100,   // G.722.1
    0x200,   // G.723.1
    0x400,   // Siren14
    0x800,   // AAC: AAC-LC; AAC-LD is 0x1000, see capability_summary_audio_bit
    0x2000,  // G.722.1 Annex C
    0,       // ADPCM
};
// Kept outside the table because both AAC modes share one codec_type and so one row.
constexpr uint32_t aac_ld_bit = 0x1000;

template <typename Record>
bool present(const Record* record) {
  return record != nullptr && record->codec_type != 0;
}

void mark_seen(capability_summary* summary, bool encrypted) {
  (encrypted ? summary->encrypted_seen : summary->plain_seen) = 1;
}

// The bits gather over combinations: one flagged (0x03) and one unflagged (0x05) leave 0x07, which
// says that both were seen.
uint32_t flag_bits(uint32_t flag) {
  return capability_summary_present |
         (flag != 0 ? capability_summary_flagged : capability_summary_unflagged);
}

// Bit rate, the largest-area picture and the H.263 flags of a video record.
void add_video(const video_capability* video, uint32_t* max_bit_rate, uint32_t* width,
               uint32_t* height, uint32_t* flags) {
  if (video->max_bit_rate > *max_bit_rate) *max_bit_rate = video->max_bit_rate;
  const bool h263 = video->codec_type == video_codec_h263;
  if (h263 && (video->area.h263.options & h263_option_plus) != 0)
    *flags |= capability_summary_h263_plus;
  const bool h263_options = h263 && (video->area.h263.options & h263_option_extra) != 0;
  const uint32_t count = video_capability_format_count(video);
  for (uint32_t i = 0; i < count; ++i) {
    const video_format& format = video->formats[i];
    // The areas are multiplied in 64 bits, since two 32-bit sides can overflow. Width and height
    // change together, so they describe one real picture: 1280x720 (921600) replaces 704x576
    // (405504).
    if (uint64_t{format.width} * format.height > uint64_t{*width} * *height) {
      *width = format.width;
      *height = format.height;
    }
    // Needs both the record's own option bit and a format that uses a picture option.
    if (h263_options && (format.codec_word & h263_picture_option_mask) != 0)
      *flags |= capability_summary_h263_options;
  }
}

capability_media_summary* media_summary_for(capability_summary* summary, uint32_t codec) {
  switch (codec) {
    case video_codec_h261:
      return &summary->h261;
    case video_codec_h263:
      return &summary->h263;
    case video_codec_h264:
      return &summary->h264;
    default:
      return nullptr;
  }
}

}  // namespace

uint32_t capability_summary_audio_bit(const audio_capability* audio) {
  // Keeps the table index below in range.
  if (audio->codec_type >= audio_codec_count) return 0;
  if (audio->codec_type == audio_codec_aac && audio->area.aac.aac_mode != aac_mode_lc)
    return aac_ld_bit;
  return audio_bits[audio->codec_type];
}

void capability_summary_clear(capability_summary* summary) {
  *summary = capability_summary{};
}

void capability_summary_add(capability_summary* summary, const audio_capability* audio,
                            uint32_t audio_flag, uint32_t /*audio_number*/,
                            const video_capability* video, uint32_t video_flag,
                            uint32_t /*video_number*/, const extended_video_capability* content,
                            uint32_t content_flag, uint32_t /*content_number*/, bool encrypted) {
  const bool has_audio = present(audio);
  const bool has_video = present(video);
  const bool has_content = content != nullptr && present(&content->video);
  if (!has_audio && !has_video && !has_content) return;

  // The audio-without-video summary describes audio, so a combination of
  // content alone leaves it alone.
  capability_media_summary* media = has_video   ? media_summary_for(summary, video->codec_type)
                                    : has_audio ? &summary->audio_only
                                                : nullptr;
  // Null also for video of a codec without a summary; its audio is then not recorded either, not
  // even under audio_only.
  if (media != nullptr) {
    mark_seen(summary, encrypted);
    // Audio without video passes 0, so audio_only shows present and unflagged (0x05) whatever
    // audio_flag holds.
    media->flags |= flag_bits(has_video ? video_flag : 0);
    if (has_video) {
      add_video(video, &media->max_bit_rate, &media->width, &media->height, &media->flags);
      if (video->codec_type == video_codec_h264 && video->area.h264.max_smbps > media->max_smbps)
        media->max_smbps = video->area.h264.max_smbps;
    }
    if (has_audio) {
      const uint32_t bit = capability_summary_audio_bit(audio);
      media->audio_codecs |= bit;
      (audio_flag != 0 ? media->audio_codecs_flagged : media->audio_codecs_unflagged) |= bit;
    }
  }

  if (!has_content) return;
  // Marked before the codec is chosen, so content of a codec without a summary still counts as
  // seen.
  mark_seen(summary, encrypted);
  capability_content_summary* target =
      content->video.codec_type == video_codec_h263   ? &summary->h263_content
      : content->video.codec_type == video_codec_h264 ? &summary->h264_content
                                                      : nullptr;
  if (target == nullptr) return;
  target->flags |= flag_bits(content_flag);
  // The summary bits run opposite to the header bits: header bit 0 becomes 0x40 and bit 1 becomes
  // 0x20.
  if ((content->header & 0x1) != 0) target->flags |= capability_summary_content_header_bit0;
  if ((content->header & 0x2) != 0) target->flags |= capability_summary_content_header_bit1;
  add_video(&content->video, &target->max_bit_rate, &target->width, &target->height,
            &target->flags);
}

namespace {

// Adapts the walk's callback form to capability_summary_add; user is the summary passed in by
// capability_summary_build.
int add_combination(void* user, const audio_capability* audio, uint32_t audio_flag,
                    uint32_t audio_number, const video_capability* video, uint32_t video_flag,
                    uint32_t video_number, const extended_video_capability* content,
                    uint32_t content_flag, uint32_t content_number, uint32_t encrypted) {
  capability_summary_add(static_cast<capability_summary*>(user), audio, audio_flag, audio_number,
                         video, video_flag, video_number, content, content_flag, content_number,
                         encrypted != 0);
  return 0;
}

}  // namespace

void capability_summary_build(capability_summary* summary, capability_set_ptr set) {
  capability_summary_clear(summary);
  if (!set) return;
  capability_set_for_each_combination(static_cast<capability_set_ptr&&>(set), add_combination,
                                      summary);
}
