// The call-ups from the lower rooms into the higher ones, filled with the owners' functions.
#include "client/app/klav_call_ups.h"

#include "client/adapt/performance_monitor.h"
#include "client/adapt/quality_ladder.h"
#include "client/adapt/rx_rate_control.h"
#include "client/base/klav_ending.h"
#include "client/call/klav_call_ups.h"
#include "client/call/klav_send.h"
#include "client/media/media_control.h"
#include "client/media/media_hooks.h"
#include "client/ui/main_window.h"

namespace {

// The hook's length is signed while the send takes it unsigned, so zero and negative lengths are
// dropped here; -1 would otherwise be cast to 4294967295 bytes. The send's result is discarded, so
// a failure is not passed back to the caller.
void send_audio(const uint8_t* data, int32_t length) {
  if (length > 0) (void)send_audio_packet(data, static_cast<uint32_t>(length));
}

void send_video(const uint8_t* data, int32_t length) {
  if (length > 0) (void)send_video_packet(data, static_cast<uint32_t>(length));
}

void send_content(const uint8_t* data, int32_t length) {
  if (length > 0) (void)send_content_packet(data, static_cast<uint32_t>(length));
}

// A monitor that cannot start is logged and the call runs without it.
void start_monitoring(uint32_t low_threshold, uint32_t high_threshold) {
  // Static storage keeps the steps valid after this function returns, should the monitor hold on
  // to them.
  static constexpr quality_steps kSteps = {quality_improve_step, quality_degrade_step};
  (void)start_performance_monitoring(nullptr, low_threshold, high_threshold, kSteps);
}

// Filled by position: the three sends share one signature, so swapping two of them would still
// compile and send one medium's packets as another's.
constexpr media_hooks kMediaHooks = {
    send_audio,         send_video,        send_content, send_fast_update_request,
    on_decoder_report, rx_rate_controller_init,
};

constexpr klav_call_ups kCallUps = {start_monitoring, main_window_call_up};

}  // namespace

void klav_install_call_ups() {
  media_hooks_install(&kMediaHooks);
  klav_ending_set_window_guard(media_use_main_window);
  klav_call_ups_install(&kCallUps);
}
