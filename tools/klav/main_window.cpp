// The main window's procedure: what the start-up, the call's threads and the user's hang-up
// reach it with. Drawing, buttons and the menu come with the window's own backend.
#include "tools/klav/main_window.h"

#include <atomic>

#include "platform/clock.h"
#include "platform/ui.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/tunnel/tunnel_socket.h"
#include "tools/klav/diagnostics_dialog.h"
#include "tools/klav/klav.h"
#include "tools/klav/klav_log.h"
#include "tools/klav/klav_messages.h"
#include "tools/klav/klav_seams.h"
#include "tools/klav/sharing_dialog.h"
#include "tools/klav/webhelp.h"

namespace {

constexpr uint32_t kDisplayParentNotice = 0x7FFF;  // posted by the display once it exists
constexpr intptr_t kKeyRepeatBit = intptr_t{1} << 30;
constexpr uintptr_t kHelpCommand = 10;
constexpr uintptr_t kDiagnosticsCommand = 11;
constexpr uintptr_t kSharingCommand = 16;  // posted when our desktop starts going out

std::atomic<bool> call_up{false};

// --- Debug keys ---

void crash_thread_fn(void*) {
  app_log_error("Manual crash");
  volatile int* nowhere = nullptr;
  *nowhere = 0;
}

platform_mutex deadlock_mutex1;
platform_mutex deadlock_mutex2;

// The two threads take the two mutexes in opposite orders and block each other at once; the
// watchdog then reports them.
void mutex_deadlock1_fn(void*) {
  debug_pthread_mutex_lock(&deadlock_mutex1, __FILE__, __LINE__);
  for (uint32_t wait_ms = 100;; wait_ms = 10) {
    platform_sleep_ms(wait_ms);
    debug_pthread_mutex_lock(&deadlock_mutex2, __FILE__, __LINE__);
    platform_sleep_ms(100);
    debug_pthread_mutex_unlock(&deadlock_mutex2, __FILE__, __LINE__);
  }
}

void mutex_deadlock2_fn(void*) {
  debug_pthread_mutex_lock(&deadlock_mutex2, __FILE__, __LINE__);
  for (;;) {
    debug_pthread_mutex_lock(&deadlock_mutex1, __FILE__, __LINE__);
    platform_sleep_ms(100);
    debug_pthread_mutex_unlock(&deadlock_mutex1, __FILE__, __LINE__);
    platform_sleep_ms(10);
  }
}

void start_debug_thread(platform_thread_function function, const char* name) {
  platform_thread* thread = nullptr;
  if (debug_pthread_create(&thread, debug_pthread_thread_kind::detached, function, nullptr,
                           __FILE__, __LINE__, name) != 0)
    app_log_error("Could not start %s", name);
}

void start_deadlock() {
  static bool made = false;
  if (!made) {
    debug_pthread_mutex_init(&deadlock_mutex1, "&deadlock_mutex1", __FILE__, __LINE__);
    debug_pthread_mutex_init(&deadlock_mutex2, "&deadlock_mutex2", __FILE__, __LINE__);
    made = true;
  }
  start_debug_thread(mutex_deadlock1_fn, "mutex_deadlock1_fn");
  start_debug_thread(mutex_deadlock2_fn, "mutex_deadlock2_fn");
}

struct debug_key {
  uint32_t key;
  void (*action)();
};

// Keys that act only with debug_controls_on and while the call is up.
const debug_key kCallUpDebugKeys[] = {
    {platform_vk_end, [] { start_debug_thread(crash_thread_fn, "crash_thread_fn"); }},
    {platform_vk_home, start_deadlock},
};

void on_key_down(uint32_t key, intptr_t lparam) {
  if (lparam & kKeyRepeatBit) return;
  if (klav_state().config.debug_controls_on != config_tristate_true || !call_up.load()) return;
  for (const debug_key& row : kCallUpDebugKeys)
    if (row.key == key) row.action();
}

void on_call_up(platform_window* window) {
  call_up.store(true);
  klav_app& app = klav_state();
  if (app.login_window) {
    klav_seam_login_close(app.login_window);
    app.login_window = nullptr;
  }
  platform_window_redraw(window);
}

// The menu's and the help button's Help: the table of contents of the local help.
void on_help() {
  const char* help_path = klav_state().help_path;
  if (help_path[0] == '\0') {
    app_log_error("Could not show the Help. The location was not initialised correctly");
    return;
  }
  app_log_trace("Show Help returned %d",
                webhelp_show_help(nullptr, help_path, webhelp_command_contents, 0));
}

void on_diagnostics(platform_window* window) {
  if (!diagnostics_dialog_open(window, diagnostics_real_sources()))
    app_log_error("Failed to create diagnostics dialog: 0x%X", 0u);
}

void on_sharing(platform_window* window) {
  (void)sharing_dialog_run(window);
}

struct command_row {
  uintptr_t id;
  void (*action)(platform_window* window);
};
const command_row kCommands[] = {
    {kHelpCommand, [](platform_window*) { on_help(); }},
    {kDiagnosticsCommand, on_diagnostics},
    {kSharingCommand, on_sharing},
};

// True when the command is one of the window's.
bool on_command(platform_window* window, uintptr_t id) {
  for (const command_row& row : kCommands) {
    if (row.id != id) continue;
    row.action(window);
    return true;
  }
  return false;
}

void on_destroy() {
  // The display's windows are this window's children, made and painted on the display's own
  // thread: they go first, so that no paint finds its parent gone.
  klav_seam_destroy_display();
  diagnostics_dialog_close();
  klav_app& app = klav_state();
  if (app.login_window) {
    klav_seam_login_close(app.login_window);
    app.login_window = nullptr;
  }
  if (TunnelSocket* tunnel = klav_claim_tunnel())
    tunnel_socket_teardown(tunnel, 2, __FILE__, __LINE__);
  platform_post_quit_message(0);
}

}  // namespace

platform_point main_window_creation_size(bool widescreen) {
  int32_t video_width = widescreen ? 1024 : 800;
  int32_t video_height = widescreen ? 576 : 600;
  return {video_width + 2 * main_window_margin,
          video_height + main_window_band_height + main_window_title_height + 20 +
              main_window_frame_below};
}

intptr_t main_window_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                               intptr_t lparam) {
  platform_ui_script_observe(message);
  switch (message) {
    case platform_wm_create:
      klav_state().login_window = klav_seam_login_create(window);
      return 0;
    case CM_CALL_ADDRESS:
      klav_seam_call_address(window, reinterpret_cast<const char*>(lparam));
      return 0;
    case CM_CALL_UP:
      on_call_up(window);
      return 0;
    case CM_CALL_ENDED:
      klav_end_call(static_cast<uint32_t>(wparam), static_cast<uint32_t>(lparam));
      return 0;
    case CM_FAST_UPDATE:
    case CM_VIDEO_RX_SIZE:
    case CM_CONTENT_RX_SIZE:
    case CM_CONNECT_AUDIO:
    case kDisplayParentNotice:
      klav_seam_media_message(window, message, wparam, lparam);
      return 0;
    case platform_wm_command:
      if (!on_command(window, wparam & 0xFFFF))
        return platform_window_default_procedure(window, message, wparam, lparam);
      return 0;
    case platform_wm_keydown:
      on_key_down(static_cast<uint32_t>(wparam), lparam);
      return 0;
    case platform_wm_close:
      app_log_info("WM_CLOSE fired");
      platform_window_destroy(window);
      return 0;
    case platform_wm_destroy:
      on_destroy();
      return 0;
    default:
      return platform_window_default_procedure(window, message, wparam, lparam);
  }
}

bool main_window_call_up() {
  return call_up.load();
}

void main_window_reset_for_tests() {
  call_up.store(false);
}
