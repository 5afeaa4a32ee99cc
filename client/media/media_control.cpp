// Media control's start, its lock and port helpers, the packet entries and the engine's send
// call-ups, the key-frame requests, the device lists and the counters.
//
// Lock order: "&kwe_media_mutex" -> the engine's "vsm" (and "as_mutex") -> the engine's
// pools. The engine's threads call the send call-ups with "vsm" held, so those never take
// the media mutex: they read atomics only and hand the packet to the call road's send hook.
// The display layer's window thread takes neither: create_display and destroy_display hold
// the media mutex while the display layer makes or closes its window, which is safe only
// because that thread never waits for us (on_display_event only posts).
#include "client/media/media_control.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "client/base/klav_state.h"
#include "client/media/media_control_internal.h"
#include "client/media/media_hooks.h"
#include "devices/audio_device.h"
#include "media/engine/as_decoder.h"
#include "media/engine/as_encoder.h"
#include "media/engine/as_endpoints.h"
#include "media/engine/astream_port.h"
#include "media/engine/vs_camera.h"
#include "media/engine/vs_decoder.h"
#include "media/engine/vs_sink.h"
#include "media/engine/vstream.h"
#include "platform/camera.h"
#include "platform/settings.h"
#include "platform/window.h"
#include "shared/misc/log_output.h"
#include "shared/misc/log_summary.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/timer/timer.h"
#include "video/display_layer/display_layer.h"

namespace {

media_state* state_record = new media_state();  // lives as long as the process

// The client's own camera when the camera backend is headless: the looped Y4M file the
// settings name, streaming by itself at 30 pictures a second once it runs.
constexpr const char* kHeadlessCameraName = "Headless Camera";
constexpr int32_t kHeadlessCameraRate = 30;

// Once for the record: the configuration dialog's camera list may come before media control
// starts, and both want the camera there.
void add_headless_camera() {
  media_state& m = media();
  if (m.headless_camera_added) return;
  m.headless_camera_added = true;
  if (platform_settings_device(platform_device_kind::camera, platform_settings_platform()) !=
      platform_device_backend::headless)
    return;
  std::string path;
  int32_t width = 0, height = 0;
  if (!platform_settings_text(platform_setting::camera_y4m, &path) || path.empty()) return;
  if (!camera_headless_y4m_size(path.c_str(), &width, &height)) {
    app_log_error("Headless camera: %s is no Y4M file", path.c_str());
    return;
  }
  // camera_headless_add_device takes the file as the new device's looped source.
  const int index = camera_headless_add_device(kHeadlessCameraName, width, height,
                                               kHeadlessCameraRate);
  if (index >= 0) camera_headless_set_streams_by_itself(index, true);
}

// --- Decoder report call-ups (video engine and audio engine threads) ---

void audio_report_silent(int32_t, const as_decoder_report*) {}

void audio_report_printed(int32_t id, const as_decoder_report* report) {
  std::printf("as decoder 0x%08X report: %u(%u,%u) %u(%u)\n", static_cast<uint32_t>(id),
              report->payload_bytes, report->packets_received, report->packets_discarded,
              report->codec_decoded, report->codec_refused);
  std::printf("as decoder 0x%08X jitter: %u; latency %u;\n", static_cast<uint32_t>(id),
              report->jitter_ms, report->latency);
}

void video_report(int32_t id, const vs_decoder_report* report) {
  media_hook_decoder_report(id, report);
}

void video_report_printed(int32_t id, const vs_decoder_report* report) {
  std::printf("vs decoder 0x%08X report: %u(%u) %u(%u)\n", static_cast<uint32_t>(id),
              report->bytes, report->packets, report->decoded, report->errors);
  media_hook_decoder_report(id, report);
}

// --- Send call-ups: on the engine threads, never under the media mutex ---

uint64_t bits_of(int32_t length) {
  return length > 0 ? uint64_t(length) * 8 : 0;
}

}  // namespace

void audio_tx_sink(void*, const uint8_t* packet, int32_t length, uint32_t) {
  media().audio_tx_bits.fetch_add(bits_of(length), std::memory_order_relaxed);
  media_hook_send_audio(packet, length);
}

void video_tx_sink(void*, const uint8_t* packet, int32_t length, uint32_t, uint32_t) {
  media().video_tx_bits.fetch_add(bits_of(length), std::memory_order_relaxed);
  media_hook_send_video(packet, length);
}

void content_tx_sink(void*, const uint8_t* packet, int32_t length, uint32_t, uint32_t) {
  // The content encoder keeps running between shares; only a share reaches the far end.
  if (!media().content_source_on.load()) return;
  media().content_tx_bits.fetch_add(bits_of(length), std::memory_order_relaxed);
  media_hook_send_content(packet, length);
}

void media_video_fast_update(void*, uint32_t) {
  media_hook_send_fast_update(false);
}

void media_content_fast_update(void*, uint32_t) {
  if (media().content_rx_up.load()) media_hook_send_fast_update(true);
}

// --- State, lock and ports ---

media_state& media() {
  return *state_record;
}

media_lock::media_lock(const char* file, unsigned line) : file_(file), line_(line) {
  debug_pthread_mutex_lock(&media().mutex, file_, line_);
}

media_lock::~media_lock() {
  debug_pthread_mutex_unlock(&media().mutex, file_, line_);
}

namespace {

// The media mutex once media control runs; before that (the first start's configuration
// dialog, a window guard asked before start or after the end) the main thread is the only one
// that reaches the devices and the window, and the mutex does not exist.
class lock_when_running {
 public:
  lock_when_running() {
    if (media().initialised.load()) lock_.emplace();
  }

 private:
  std::optional<media_lock> lock_;
};

}  // namespace

void media_link_frames(vs_frame_port::output* output, vs_frame_port::input* input) {
  if (output && input && !input->connected) (void)vs_frame_connect(output, input);
}

void media_unlink_frames(vs_frame_port::output* output, vs_frame_port::input* input) {
  if (output && input && input->connected && input->peer == output)
    (void)vs_frame_disconnect(output, input);
}

void media_unlink_frame_input(vs_frame_port::input* input) {
  if (input && input->connected) (void)vs_frame_disconnect(input->peer, input);
}

void media_link_packets(vs_packet_port::output* output, vs_packet_port::input* input) {
  if (output && input && !input->connected && !output->connected)
    (void)vs_packet_connect(output, input);
}

void media_unlink_packets(vs_packet_port::output* output, vs_packet_port::input* input) {
  if (output && input && input->connected && input->peer == output)
    (void)vs_packet_disconnect(output, input);
}

void media_link_audio(as_audio_port::output* output, as_audio_port::input* input) {
  if (output && input && !input->connected) (void)as_connect_audio(output, input);
}

void media_unlink_audio(as_audio_port::output* output, as_audio_port::input* input) {
  if (output && input && input->connected && input->peer == output)
    (void)as_disconnect_audio(output, input);
}

uint32_t media_codec_tag(uint32_t codec) {
  static constexpr uint32_t kTags[] = {media_codec_h264, media_codec_h264, media_codec_h263_plus};
  if (codec < sizeof(kTags) / sizeof(kTags[0])) return kTags[codec];
  app_log_error("Codec not recognised.");
  return 0;
}

void media_rtp_record(uint8_t payload_type, uint32_t record[8]) {
  for (int i = 0; i < 6; ++i) record[i] = 0;
  record[6] = 1;
  record[7] = payload_type;
}

void media_cap_tx_size(int32_t* width, int32_t* height) {
  const klav_app& app = klav_state();
  if (app.max_tx_width > 0 && *width > int32_t(app.max_tx_width)) *width = int32_t(app.max_tx_width);
  if (app.max_tx_height > 0 && *height > int32_t(app.max_tx_height))
    *height = int32_t(app.max_tx_height);
}

void media_post(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  platform_window* target = media().main_window.load();
  if (!target) target = klav_state().main_window;
  if (target) (void)platform_window_post(target, message, wparam, lparam);
}

// --- The main window's guard ---

void media_use_main_window(media_main_window_use use, void* context) {
  lock_when_running lock;
  use(klav_state().main_window.load(), context);
}

void media_forget_main_window() {
  media_state& m = media();
  lock_when_running lock;
  klav_state().main_window.store(nullptr);
  m.main_window.store(nullptr);
}

// --- Start and end ---

bool media_control_running() {
  return media().initialised;
}

bool init_media_control(uint32_t trace_flags) {
  media_state& m = media();
  if (m.initialised) return true;
  if (debug_pthread_mutex_init(&m.mutex, "&kwe_media_mutex", __FILE__, __LINE__) != 0)
    return false;
  m.initialised = true;
  media_lock lock;
  // Without the timer service the microphone is connected at once (create_audio_transmit).
  m.timer = timer_create_simple();
  as_set_decoder_stats_callback((trace_flags & 1) ? audio_report_printed : audio_report_silent);
  vs_set_decoder_stats_callback((trace_flags & 2) ? video_report_printed : video_report);
  if (m.tx_rate == 0) set_total_tx_rate(klav_state().tx_rate ? klav_state().tx_rate : klav_default_rate);
  add_headless_camera();
  return true;
}

uint32_t audio_start_delay_ms(int32_t os_generation) {
  return os_generation < 6 ? 1500 : 0;
}

void destroy_all_media() {
  if (!media().initialised) return;
  media_lock lock;
  destroy_audio_transmit();
  destroy_video_transmit();
  destroy_content_transmit();
  destroy_audio_receive();
  destroy_video_receive();
  destroy_content_receive();
}

// --- Packets ---

void audio_rx_packet(const uint8_t* data, uint32_t length) {
  media_state& m = media();
  if (!data || length == 0 || length > INT32_MAX) return;
  media_lock lock;
  if (!m.audio_rx_up.load() || !m.audio_receiver) return;
  m.audio_rx_bits.fetch_add(uint64_t(length) * 8, std::memory_order_relaxed);
  as_receiver_deliver(m.audio_receiver, data, int32_t(length), 0);
}

namespace {
// Video that comes while there is no receiver (before the call's chains, after their end, or
// from a sender that is not the far end) is dropped; its lines are summarised.
log_summary discarded_video_lines{"discard packet", app_log_category, log_level_trace};
}  // namespace

void video_rx_packet(const uint8_t* data, uint32_t length) {
  media_state& m = media();
  if (!data || length == 0 || length > INT32_MAX) return;
  media_lock lock;
  if (!m.video_rx_up.load() || !m.video_receiver) {
    log_summary_printf(discarded_video_lines, "discard packet");
    return;
  }
  m.video_rx_packets.fetch_add(1, std::memory_order_relaxed);
  m.video_rx_bits.fetch_add(uint64_t(length) * 8, std::memory_order_relaxed);
  vs_receiver_deliver(m.video_receiver, data, int32_t(length), 0);
}

void content_rx_packet(const uint8_t* data, uint32_t length) {
  media_state& m = media();
  if (!data || length == 0 || length > INT32_MAX) return;
  media_lock lock;
  if (!m.content_rx_up.load() || !m.content_receiver) return;
  m.content_rx_bits.fetch_add(uint64_t(length) * 8, std::memory_order_relaxed);
  vs_receiver_deliver(m.content_receiver, data, int32_t(length), 0);
}

// The packet sink passes the request back to the encoder that feeds it.
void request_video_key_frame() {
  media_lock lock;
  if (media().video_sink) vs_sink_notify(media().video_sink, 0);
}

void request_content_key_frame() {
  media_lock lock;
  if (media().content_sink) vs_sink_notify(media().content_sink, 0);
}

// --- Devices ---

namespace {

struct camera_walk {
  media_camera_entry* list;
  int32_t maximum;
  int32_t count;
};

void list_camera(vs_camera_entry entry, void* context) {
  auto* walk = static_cast<camera_walk*>(context);
  if (walk->count < walk->maximum) {
    media_camera_entry& slot = walk->list[walk->count];
    slot.name[0] = 0;
    vs_camera_get_device_name(entry, slot.name, sizeof(slot.name));
    if (slot.name[0]) {
      slot.device = entry;
      ++walk->count;
      app_log_info("Camera enumeration found: %s", slot.name);
      return;
    }
  }
  vs_camera_free_device_list(entry);  // not listed: given back at once
}

}  // namespace

int32_t enumerate_cameras(media_camera_entry* list, int32_t maximum) {
  if (!list || maximum <= 0) return 0;
  lock_when_running lock;
  add_headless_camera();
  app_log_info("Start camera enumeration");
  camera_walk walk{list, maximum, 0};
  vs_camera_enumerate(list_camera, &walk);
  app_log_info("End camera enumeration");
  return walk.count;
}

void media_free_camera_list(media_camera_entry* list, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    vs_camera_free_device_list(static_cast<vs_camera_entry>(list[i].device));
    list[i].device = nullptr;
  }
}

int32_t list_audio_inputs(media_audio_input_entry* list, int32_t maximum) {
  if (!list || maximum <= 0) return 0;
  lock_when_running lock;
  int32_t count = 0;
  audio_device_info info{};
  for (int32_t index = 0; count < maximum && as_audio_device_get(index, &info); ++index) {
    const size_t length = std::strlen(info.name_text);
    if (length == 0 || length > 255 || info.is_capture <= 0) continue;
    std::memcpy(list[count].name, info.name_text, length + 1);
    ++count;
  }
  return count;
}

// --- Diagnostics ---

media_counters media_read_counters(bool reset) {
  media_state& m = media();
  const auto take = [reset](std::atomic<uint64_t>& counter) {
    return reset ? counter.exchange(0) : counter.load();
  };
  return {take(m.audio_tx_bits),   take(m.audio_rx_bits),   take(m.video_tx_bits),
          take(m.video_rx_bits),   take(m.content_tx_bits), take(m.content_rx_bits),
          take(m.video_rx_packets)};
}

// --- Tests only ---

media_control_snapshot media_control_snapshot_for_tests() {
  media_state& m = media();
  media_lock lock;
  media_control_snapshot s{};
  s.display_kind = m.display_kind;
  s.layout = m.layout;
  s.display_exists = m.display != nullptr;
  s.display_width = m.display_width;
  s.display_height = m.display_height;
  s.background = m.placed[0];
  s.video = m.placed[1];
  s.self_view = m.placed[2];
  s.content = m.placed[3];
  s.tx_rate = m.tx_rate;
  s.video_rate = m.video_rate;
  s.content_rate = m.content_rate;
  s.tx_mpi = m.tx_mpi;
  s.tx_width = m.tx_width;
  s.tx_height = m.tx_height;
  s.audio_tx_up = m.audio_tx_up;
  s.audio_rx_up = m.audio_rx_up;
  s.video_tx_up = m.video_tx_up;
  s.video_rx_up = m.video_rx_up;
  s.content_tx_up = m.content_tx_up;
  s.content_rx_up = m.content_rx_up;
  s.content_source_on = m.content_source_on;
  s.audio_delay_pending = m.audio_delay_pending;
  s.audio_muted = m.audio_muted;
  s.video_muted = m.video_muted;
  s.encoder_generation = m.encoder_generation;
  return s;
}

void media_control_shutdown_for_tests() {
  media_state& m = media();
  if (!m.initialised) return;
  {
    media_lock lock;
    destroy_all_media();
    destroy_display();
    if (m.timer) {
      timer_clear(m.timer, __FILE__, __LINE__);
      timer_destroy(m.timer);
    }
  }
  as_set_decoder_stats_callback(nullptr);
  vs_set_decoder_stats_callback(nullptr);
  (void)debug_pthread_mutex_destroy(&m.mutex, __FILE__, __LINE__);
  delete state_record;
  state_record = new media_state();
}

// --- The main window's media messages ---

namespace {

void media_video_rx_size(uintptr_t wparam, intptr_t lparam) {
  on_video_rx_size(int32_t(wparam), int32_t(lparam));
}
void media_content_rx_size(uintptr_t wparam, intptr_t lparam) {
  on_content_rx_size(int32_t(wparam), int32_t(lparam));
}
void media_connect_audio(uintptr_t, intptr_t) {
  connect_audio_microphone();
}
// The display tells its parent that its window exists; the main window's layout places it
// (set_display_rect) and nothing more is needed.
void media_display_notice(uintptr_t, intptr_t) {}

struct media_message_row {
  uint32_t message;
  void (*handle)(uintptr_t wparam, intptr_t lparam);
};
constexpr media_message_row kMediaMessages[] = {
    {CM_VIDEO_RX_SIZE, media_video_rx_size},
    {CM_CONTENT_RX_SIZE, media_content_rx_size},
    {CM_CONNECT_AUDIO, media_connect_audio},
    {display_parent_notice, media_display_notice},
};

}  // namespace

bool media_control_message(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  for (const media_message_row& row : kMediaMessages) {
    if (row.message != message) continue;
    row.handle(wparam, lparam);
    return true;
  }
  return false;
}
