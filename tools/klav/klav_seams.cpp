// The neutral bodies of the seams; each owner replaces its own.
#include "tools/klav/klav_seams.h"

#include "tools/klav/klav_log.h"
#include "tools/klav/klav_messages.h"
#include "tools/klav/media_control.h"
#include "video/win32/display_d3d/display_d3d.h"

// Gives the seam functions small default bodies: some forward to media control, some only write a
// log line, and the rest do nothing or return a fixed value. Media messages take the longest path:
// klav_seam_media_message looks the number up in a table, and the matching adapter unpacks the two
// message parameters for a media control call. No body keeps anything between calls, so the seams
// here impose no call order of their own.
bool klav_seam_init_media_control(uint32_t flags) {
  return init_media_control(flags);
}

void klav_seam_destroy_all_media() {
  destroy_all_media();
}

namespace {

void media_fast_update(uintptr_t, intptr_t) {
  request_video_key_frame();
}
// The message packs the width in wparam and the height in lparam; both are narrowed to the 32 bits
// that media control takes.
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
// The display notice has a row although its handler is empty, so that klav_seam_media_message
// reports it as handled.
constexpr media_message_row kMediaMessages[] = {
    {CM_FAST_UPDATE, media_fast_update},
    {CM_VIDEO_RX_SIZE, media_video_rx_size},
    {CM_CONTENT_RX_SIZE, media_content_rx_size},
    {CM_CONNECT_AUDIO, media_connect_audio},
    {display_parent_notice, media_display_notice},
};

}  // namespace

// The first row with the message's number wins. False means that no row matched and nothing was
// called.
bool klav_seam_media_message(platform_window*, uint32_t message, uintptr_t wparam,
                             intptr_t lparam) {
  for (const media_message_row& row : kMediaMessages) {
    if (row.message != message) continue;
    row.handle(wparam, lparam);
    return true;
  }
  return false;
}

void klav_seam_fill_tunnel_owner(TunnelOwnerOps*) {}

void klav_seam_fill_sip_callbacks(SipCallbacks*) {}

void klav_seam_call_address(platform_window*, const char* address) {
  app_log_info("call: address %s", address);
}

bool klav_seam_init_custom_controls() {
  return true;
}

// With null returned, the main window's login_window stays null, and its checks then skip
// klav_seam_login_close.
platform_window* klav_seam_login_create(platform_window*) {
  return nullptr;
}

void klav_seam_login_message(platform_window*, uint32_t message, uintptr_t wparam,
                             intptr_t lparam) {
  static const char* const kStates[] = {"CLS_INITIAL", "CLS_NEED_ADDRESS", "CLS_CONNECTING",
                                        "CLS_FINISHED"};
  // lparam is read as a string only for CM_CALL_ADDRESS. The bound of 4 is the length of kStates:
  // wparam 2 logs CLS_CONNECTING, while 4 logs nothing.
  if (message == CM_CALL_ADDRESS)
    app_log_info("login: address %s", reinterpret_cast<const char*>(lparam));
  else if (message == CM_SET_STATE && wparam < 4)
    app_log_info("login: state %s", kStates[wparam]);
}

void klav_seam_login_close(platform_window*) {}

void klav_seam_configuration_dialog(platform_window*, config_settings*) {
  app_log_info("dialog: configuration");
}

void klav_seam_stack_walk_init() {}

void klav_seam_annotate(const char*) {}

void klav_seam_profiler_create() {}

void klav_seam_profiler_set_mask(uint32_t) {}

void klav_seam_profiler_start() {}

void klav_seam_profiler_name_thread(const char*) {}

void klav_seam_profiler_report() {}

void klav_seam_profiler_stop() {}

const char* klav_seam_crash_thread_name() {
  return nullptr;
}

void klav_seam_write_crash_log(const char*, const char*, const platform_crash_info*) {}
