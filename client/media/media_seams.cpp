// Where media control's packets and requests leave: the call road's send paths, or a far end
// a test puts behind them; and where the video decoder's reports reach the receive-rate
// controller.
#include "tools/klav/media_seams.h"

#include <atomic>

#include "tools/klav/klav_send.h"
#include "tools/klav/rx_rate_control.h"

namespace {

// Sends each outgoing packet or request either to a test's table or to the call's own send
// functions, decided anew at every call. The decoder report and the controller's start do not
// consult the table and always reach the receive-rate controller. The table is kept by pointer, so
// it must outlive its use.
std::atomic<const media_send_hooks*> test_hooks{nullptr};

}  // namespace

void klav_seam_send_audio_packet(const uint8_t* data, int32_t length) {
  // One load serves both the test and the call. A set table replaces the real path even where its
  // entry is null: the packet is then dropped, not sent.
  if (const media_send_hooks* hooks = test_hooks.load()) {
    if (hooks->audio) hooks->audio(data, length);
    return;
  }
  // The check comes before the cast, which would turn a length of -1 into 4294967295.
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

void klav_seam_on_decoder_report(int32_t id, const vs_decoder_report* report) {
  on_decoder_report(id, report);
}

void klav_seam_rx_rate_controller_init(uint32_t maximum, uint32_t start) {
  rx_rate_controller_init(maximum, start);
}

void media_seams_set_send_hooks_for_tests(const media_send_hooks* hooks) {
  test_hooks.store(hooks);
}
