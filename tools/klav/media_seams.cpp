// The neutral bodies of media control's seams; the call road and the receive-rate controller
// replace their own. Tests put a far end of their own behind the send seams.
#include "tools/klav/media_seams.h"

#include <atomic>

namespace {

std::atomic<const media_send_hooks*> test_hooks{nullptr};

}  // namespace

void klav_seam_send_audio_packet(const uint8_t* data, int32_t length) {
  if (const media_send_hooks* hooks = test_hooks.load(); hooks && hooks->audio)
    hooks->audio(data, length);
}

void klav_seam_send_video_packet(const uint8_t* data, int32_t length) {
  if (const media_send_hooks* hooks = test_hooks.load(); hooks && hooks->video)
    hooks->video(data, length);
}

void klav_seam_send_content_packet(const uint8_t* data, int32_t length) {
  if (const media_send_hooks* hooks = test_hooks.load(); hooks && hooks->content)
    hooks->content(data, length);
}

void klav_seam_send_fast_update_request(bool content) {
  if (const media_send_hooks* hooks = test_hooks.load(); hooks && hooks->fast_update)
    hooks->fast_update(content);
}

void klav_seam_on_decoder_report(int32_t, const vs_decoder_report*) {}

void klav_seam_rx_rate_controller_init(uint32_t, uint32_t) {}

void media_seams_set_send_hooks_for_tests(const media_send_hooks* hooks) {
  test_hooks.store(hooks);
}
