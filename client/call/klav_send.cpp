// The send paths to the far end.
#include "client/call/klav_send.h"

#include <atomic>
#include <cstdint>

#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "client/base/klav_state.h"
#include "client/call/klav_call_ups.h"
#include "client/call/klav_services.h"
#include "client/call/klav_token.h"
#include "shared/h281/h281.h"
#include "shared/misc/log_output.h"
#include "shared/misc/log_summary.h"

namespace {

// Limits only the key frames asked of our own encoder in ask_for_key_frame; requests to the far
// end in send_fast_update_request do not pass through it.
constexpr uint64_t kKeyFrameRequestGapMs = 1000;
// Stands for "no request yet". Zero would not do: while the clock still reads under 1000 ms, the
// first failure would look like a repeat and be ignored.
constexpr uint64_t kNever = UINT64_MAX;
constexpr uint32_t kDtmfDurationMs = 250;
constexpr uint32_t kFeccBufferBytes = 256;
constexpr uint8_t kFeccPayloadType = 100;
constexpr uint8_t kFeccTimeout = 10;

std::atomic<uint32_t> tunnel_id{0};
// Set by a failed video send; the rest of that frame is dropped.
std::atomic<bool> video_blocked{false};
std::atomic<uint64_t> last_key_frame_request_ms{kNever};
std::atomic<uint16_t> fecc_sequence{0};

// The receivers ask for a key frame at each loss they cannot conceal: on a lossy path, about
// once a second for the whole call. The lines are summarised.
log_summary video_fast_update_lines{"Send Video Fast Update Request", app_log_category,
                                    log_level_info};
log_summary content_fast_update_lines{"Send Content Fast Update Request", app_log_category,
                                      log_level_info};

ConnectionHandle connection() {
  return static_cast<ConnectionHandle>(klav_state().connection_handle.load());
}

// The marker bit of an RTP packet: the last packet of a frame.
bool rtp_marker_bit(const uint8_t* data, uint32_t length) {
  // The length test comes first, since a shorter packet has no data[1]. The top bit of that byte
  // is the marker, the other seven the payload type: 0xE0 is type 96 with the marker, 0x60 the
  // same type without.
  return length >= 2 && (data[1] & 0x80) != 0;
}

void ask_for_key_frame() {
  const klav_services& services = klav_services_get();
  uint64_t now = services.now_ms();
  uint64_t last = last_key_frame_request_ms.load();
  if (last != kNever && now - last < kKeyFrameRequestGapMs) return;
  // Of two threads that read the same `last`, one wins the exchange and posts. After a request at
  // 5000, a failure at 5400 is ignored and one at 6000 asks again. A post that fails still uses up
  // the gap.
  if (!last_key_frame_request_ms.compare_exchange_strong(last, now)) return;
  (void)services.post_main(CM_FAST_UPDATE, 0, 0);
}

}  // namespace

void klav_send_set_tunnel_id(uint32_t id) {
  tunnel_id.store(id);
}

uint32_t send_on_connection(const void* data, uint32_t length, int media, uint8_t mux_id) {
  // Read once, so that the id tested for 0 is the id the send uses, even if another thread changes
  // it in between.
  uint32_t id = tunnel_id.load();
  if (klav_state().mcu_address.load() == 0 || id == 0 || !klav_tunnel()) return 0;
  const klav_services& services = klav_services_get();
  // The channel picks the call, not `media`: video and content packets carry media flag 1 and
  // still go as control.
  if (mux_id == klav_channel_audio)
    return services.tunnel_send_by_id(id, data, length, mux_id, media, 0);
  return services.tunnel_send_control_by_id(id, data, length, mux_id, media);
}

uint32_t send_audio_packet(const uint8_t* data, uint32_t length) {
  return send_on_connection(data, length, 1, klav_channel_audio);
}

uint32_t send_content_packet(const uint8_t* data, uint32_t length) {
  return send_on_connection(data, length, 1, klav_channel_content);
}

uint32_t send_video_packet(const uint8_t* data, uint32_t length) {
  // If the second of three packets fails, it sets the flag and asks for a key frame; the third is
  // dropped without asking again, and its marker clears the flag for the next frame.
  if (!video_blocked.load()) {
    uint32_t sent = send_on_connection(data, length, 1, klav_channel_video);
    if (sent) return sent;
    video_blocked.store(true);
    ask_for_key_frame();
  }
  // The failed packet itself may end its frame: sending resumes with the next one.
  if (rtp_marker_bit(data, length)) video_blocked.store(false);
  return 0;
}

void send_fast_update_request(bool content) {
  if (content) {
    if (!klav_token_content_rx_enabled()) return;
    log_summary_printf(content_fast_update_lines, "Send Content Fast Update Request");
    (void)send_on_connection("c", 1, 0, klav_channel_fast_update);
    return;
  }
  log_summary_printf(video_fast_update_lines, "Send Video Fast Update Request");
  (void)send_on_connection("v", 1, 0, klav_channel_fast_update);
}

void send_fecc_message(uint8_t pan, uint8_t tilt, uint8_t zoom, uint8_t focus) {
  if (!klav_call_up_main_window_call_up()) return;
  app_log_info("Send Far End Camera Control Message");
  uint8_t buffer[kFeccBufferBytes];
  // The sequence number is used up even if encoding or sending then fails, and wraps from 65535 to
  // 0.
  uint32_t length = H281::encodeActionMessage(fecc_sequence.fetch_add(1), 0, kFeccPayloadType, 0,
                                              pan, tilt, zoom, focus, kFeccTimeout,
                                              h281_framing::plain, buffer, sizeof buffer);
  if (length) (void)send_on_connection(buffer, length, 0, klav_channel_camera_control);
}

void send_dtmf_digit(char digit) {
  (void)klav_services_get().send_dtmf(connection(), static_cast<uint8_t>(digit), kDtmfDurationMs);
}

// Without `restrict` the given rate is ignored: (256000, true) sends 1 and 256000, (256000, false)
// sends 0 and 0.
void request_rx_rate(uint32_t rate, bool restrict) {
  (void)klav_services_get().send_flow_control(connection(), 0, restrict ? 1 : 0,
                                              restrict ? rate : 0);
}

void klav_send_reset_for_tests() {
  tunnel_id.store(0);
  video_blocked.store(false);
  last_key_frame_request_ms.store(kNever);
  fecc_sequence.store(0);
  video_fast_update_lines.reset_for_tests();
  content_fast_update_lines.reset_for_tests();
}
