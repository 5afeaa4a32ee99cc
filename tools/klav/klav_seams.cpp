// The neutral bodies of the seams; each owner replaces its own.
#include "tools/klav/klav_seams.h"

#include "tools/klav/klav_call.h"
#include "tools/klav/klav_callbacks.h"
#include "tools/klav/klav_messages.h"
#include "tools/klav/klav_log.h"

bool klav_seam_init_media_control(uint32_t) {
  return true;
}

void klav_seam_destroy_all_media() {}

bool klav_seam_media_message(platform_window*, uint32_t, uintptr_t, intptr_t) {
  return false;
}

void klav_seam_fill_tunnel_owner(TunnelOwnerOps* ops) {
  klav_callbacks_fill_tunnel_owner(ops);
}

void klav_seam_fill_sip_callbacks(SipCallbacks* callbacks) {
  klav_callbacks_fill_sip(callbacks);
}

void klav_seam_call_address(platform_window* main_window, const char* address) {
  klav_call_address(main_window, address);
}

void klav_seam_check_bandwidth_store(TunnelSocket*) {}

void klav_seam_start_performance_monitoring(uint32_t, uint32_t) {}

bool klav_seam_init_custom_controls() {
  return true;
}

platform_window* klav_seam_login_create(platform_window*) {
  return nullptr;
}

void klav_seam_login_message(platform_window*, uint32_t message, uintptr_t wparam,
                             intptr_t lparam) {
  static const char* const kStates[] = {"CLS_INITIAL", "CLS_NEED_ADDRESS", "CLS_CONNECTING",
                                        "CLS_FINISHED"};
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
