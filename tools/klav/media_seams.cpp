// Where media control's packets and requests leave: the call road's send paths, or a far end
// a test puts behind them. The receive-rate controller's seams stay neutral until it exists.
#include "tools/klav/media_seams.h"

#include <atomic>

#include "tools/klav/klav_send.h"

namespace {

std::atomic<const media_send_hooks*> test_hooks{nullptr};

}  // namespace

void klav_seam_send_audio_packet(const uint8_t* data, int32_t length) {
  if (const media_send_hooks* hooks = test_hooks.load()) {
    if (hooks->audio) hooks->audio(data, length);
    return;
  }
  if (length > 0) (void)send_audio_packet(data, static_cast<uint32_t>(length));
}

void klav_seam_send_video_packet(const uint8_t* data, int32_t length) {
  if (const media_send_hooks* hooks = test_hooks.load()) {
    if (hooks->video) hooks->video(data, length);
    return;
  }
  if (length > 0) (void)send_video_packet(data, static_cast<uint32_t>(length));
}

void klav_seam_send_content_packet(const uint8_t* data, int32_t length) {
  if (const media_send_hooks* hooks = test_hooks.load()) {
    if (hooks->content) hooks->content(data, length);
    return;
  }
  if (length > 0) (void)send_content_packet(data, static_cast<uint32_t>(length));
}

void klav_seam_send_fast_update_request(bool content) {
  if (const media_send_hooks* hooks = test_hooks.load()) {
    if (hooks->fast_update) hooks->fast_update(content);
    return;
  }
  send_fast_update_request(content);
}

void klav_seam_on_decoder_report(int32_t, const vs_decoder_report*) {}

void klav_seam_rx_rate_controller_init(uint32_t, uint32_t) {}

void media_seams_set_send_hooks_for_tests(const media_send_hooks* hooks) {
  test_hooks.store(hooks);
}
