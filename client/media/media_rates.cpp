// The split of the transmit rate between audio, video and content, the transmit format that
// follows the video rate (re-creating the video encoder when the size changes), outgoing
// mute, and the desktop source while sharing. Everything runs under "&kwe_media_mutex"; a
// rate, size or interval set while its encoder is missing only changes the stored value.
#include <algorithm>

#include "client/base/klav_log.h"
#include "client/media/media_control.h"
#include "client/media/media_control_internal.h"
#include "media/engine/as_encoder.h"
#include "media/engine/as_endpoints.h"
#include "media/engine/astream_port.h"
#include "media/engine/vs_backdrop.h"
#include "media/engine/vs_camera.h"
#include "media/engine/vs_desktop.h"
#include "media/engine/vs_encoder.h"
#include "media/engine/vs_scaleto.h"
#include "media/engine/vs_sink.h"

namespace {

constexpr uint32_t kLargeFormatRate = 256000;  // from here 640x480
constexpr uint32_t kFullFrameRate = 128000;    // from here every frame (mpi 1)
constexpr int32_t kContentMpi = 4;

uint32_t content_share_of(const media_state& m) {
  if (!m.content_source_on.load() || m.tx_rate < m.audio_rate) return 0;
  return (m.tx_rate - m.audio_rate) * 2 / 3;
}

uint32_t video_share_of(const media_state& m) {
  const uint64_t used = uint64_t(m.audio_rate) + content_share_of(m);
  return m.tx_rate > used ? uint32_t(m.tx_rate - used) : 0;
}

void set_encoder_rate(media_state& m) {
  if (m.video_encoder)
    vs_encoder_set_rate(m.video_encoder, int32_t(m.video_rate), int32_t(m.tx_mpi),
                        media_video_qmax);
}

}  // namespace

uint32_t content_share() {
  media_lock lock;
  return content_share_of(media());
}

uint32_t video_share() {
  media_lock lock;
  return video_share_of(media());
}

void set_total_tx_rate(uint32_t rate) {
  media_state& m = media();
  media_lock lock;
  m.tx_rate = rate;
  // Until a rate call says otherwise the video takes its whole share.
  if (m.video_rate == 0 || m.video_rate > video_share_of(m)) m.video_rate = video_share_of(m);
}

void set_video_rate(uint32_t rate) {
  media_state& m = media();
  media_lock lock;
  if (m.video_encoder) {
    const uint32_t share = video_share_of(m);
    if (rate == 0 || rate > share) rate = share;
    m.video_rate = rate;
    app_log_info("Set video bitrate %u", m.video_rate);
    set_encoder_rate(m);
  }
  apply_rate_format();
}

void set_content_rate(uint32_t rate) {
  media_state& m = media();
  media_lock lock;
  if (!m.content_encoder) return;
  // A far-end restriction (a rate other than 0) can only lower the share, never raise it.
  const uint32_t share = content_share_of(m);
  m.content_rate = rate == 0 ? share : std::min(rate, share);
  app_log_info("Set extended video bitrate %u", m.content_rate);
  vs_encoder_set_rate(m.content_encoder, int32_t(m.content_rate), kContentMpi, media_video_qmax);
}

void apply_rate_format() {
  media_state& m = media();
  media_lock lock;
  int32_t width = 320, height = 240;
  if (m.video_rate >= kLargeFormatRate) {
    width = 640;
    height = 480;
  }
  media_cap_tx_size(&width, &height);
  set_tx_size(width, height);
  set_tx_mpi(m.video_rate >= kFullFrameRate ? 1 : 2);
}

void set_tx_size(int32_t width, int32_t height) {
  media_state& m = media();
  media_lock lock;
  media_cap_tx_size(&width, &height);
  if (width == m.tx_width && height == m.tx_height) return;
  m.tx_width = width;
  m.tx_height = height;
  if (!m.camera || !m.tx_scaler || !m.video_encoder || !m.video_sink) return;
  // The encoder's picture size is fixed at its creation: a new size needs a new encoder.
  vs_scaleto_configure(m.tx_scaler, width, height, 0);
  media_unlink_frames(vs_scaleto_get_output(m.tx_scaler), vs_encoder_get_input(m.video_encoder));
  media_unlink_packets(vs_encoder_get_output(m.video_encoder), vs_sink_get_port(m.video_sink));
  if (!vs_encoder_destroy(m.video_encoder)) {
    app_log_error("Video encoder refused its teardown");
    return;
  }
  m.video_encoder = vs_encoder_create(media_id_video_encoder, width, height, m.video_codec_tag);
  if (!m.video_encoder) {
    app_log_error("Failed to create encoder");
    return;
  }
  ++m.encoder_generation;
  // A new encoder runs at the engine's own rate and codes every picture: before its first
  // picture it takes the rate and the interval the ladder and the rate split last set.
  app_log_info("Video encoder re-created at %ux%u: rate %u, mpi %u", width, height, m.video_rate,
               m.tx_mpi);
  set_encoder_rate(m);
  media_link_frames(vs_scaleto_get_output(m.tx_scaler), vs_encoder_get_input(m.video_encoder));
  media_link_packets(vs_encoder_get_output(m.video_encoder), vs_sink_get_port(m.video_sink));
  uint32_t record[8];
  media_rtp_record(m.video_payload_type, record);
  vs_encoder_message(m.video_encoder, vs_encoder_msg_rtp_params, record, sizeof(record));
}

void set_tx_mpi(uint32_t mpi) {
  media_state& m = media();
  media_lock lock;
  m.tx_mpi = mpi;
  app_log_trace("set video encoder mpi: %u", mpi);
  set_encoder_rate(m);
}

media_tx_format media_read_tx_format() {
  media_state& m = media();
  media_lock lock;
  return {m.camera != nullptr, m.tx_width, m.tx_height, m.tx_mpi, m.video_rate};
}

// --- Mute ---

void set_audio_mute(bool muted) {
  media_state& m = media();
  media_lock lock;
  if (!m.audio_tx_up.load()) return;
  app_log_trace("Microphone %s", muted ? "muted" : "unmuted");
  const bool changed = muted != m.audio_muted;
  m.audio_muted = muted;
  // During the start delay the streamer feeds the encoder already; the microphone's turn
  // comes with the delay's end, which reads the flag.
  if (!changed || !m.microphone || !m.audio_encoder || m.audio_delay_pending) return;
  as_audio_port::input* input = as_encoder_get_input(m.audio_encoder);
  if (muted) {
    media_unlink_audio(as_microphone_get_output(m.microphone), input);
    as_streamer_play(m.streamer, 0, 0, 0);
    media_link_audio(as_streamer_get_output(m.streamer), input);
  } else {
    media_unlink_audio(as_streamer_get_output(m.streamer), input);
    media_link_audio(as_microphone_get_output(m.microphone), input);
    as_streamer_stop(m.streamer);
  }
}

void set_video_mute(bool muted) {
  media_state& m = media();
  media_lock lock;
  if (!m.video_tx_up.load() || !m.camera || !m.tx_scaler || !m.still_picture) return;
  if (muted == m.video_muted) return;
  m.video_muted = muted;
  vs_frame_port::input* input = vs_scaleto_get_input(m.tx_scaler);
  vs_frame_port::output* camera = vs_camera_get_output(m.camera);
  vs_frame_port::output* still = vs_backdrop_get_output(m.still_picture);
  media_unlink_frames(muted ? camera : still, input);
  media_link_frames(muted ? still : camera, input);
}

// --- The desktop ---

void set_content_source(bool on) {
  media_state& m = media();
  media_lock lock;
  if (on) {
    if (!m.desktop && m.content_tx_scaler) {
      m.desktop = vs_desktop_create(media_id_desktop);
      if (m.desktop)
        media_link_frames(vs_desktop_get_output(m.desktop),
                          vs_scaleto_get_input(m.content_tx_scaler));
    }
    m.content_source_on.store(true);
    set_content_rate(content_share_of(m));
    if (video_share_of(m) < m.video_rate) set_video_rate(video_share_of(m));
    return;
  }
  const bool video_took_share = m.video_rate == video_share_of(m);
  m.content_source_on.store(false);
  if (video_took_share) set_video_rate(video_share_of(m));
  if (m.desktop) {
    if (m.content_tx_scaler)
      media_unlink_frames(vs_desktop_get_output(m.desktop),
                          vs_scaleto_get_input(m.content_tx_scaler));
    if (vs_desktop_destroy(m.desktop)) m.desktop = nullptr;
  }
}
