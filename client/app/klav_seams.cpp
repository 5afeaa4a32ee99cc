// The neutral bodies of the seams; each owner replaces its own.
#include "tools/klav/klav_seams.h"

#include <atomic>
#include <cstdarg>

#include "platform/thread.h"
#include "shared/misc/log_output.h"
#include "tools/klav/bandwidth_store.h"
#include "tools/klav/config_dialog.h"
#include "tools/klav/klav_call.h"
#include "tools/klav/klav_callbacks.h"
#include "tools/klav/klav_log.h"
#include "tools/klav/login_window.h"
#include "tools/klav/klav_messages.h"
#include "tools/klav/media_control.h"
#include "tools/klav/performance_monitor.h"
#include "tools/klav/quality_ladder.h"
#include "tools/klav/stackwalk.h"
#include "tools/klav/thread_profiler.h"
#include "video/win32/display_d3d/display_d3d.h"

bool klav_seam_init_media_control(uint32_t flags) {
  return init_media_control(flags);
}

void klav_seam_destroy_all_media() {
  destroy_all_media();
}

void klav_seam_destroy_display() {
  destroy_display();
}

namespace {

// Both message words are narrowed to 32 bits, so only the low half of a 64-bit word reaches media
// control.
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

// One handled message; handlers share the window message's two words, and those that need neither
// leave them unnamed.
struct media_message_row {
  uint32_t message;
  void (*handle)(uintptr_t wparam, intptr_t lparam);
};
// The display's notice needs its row although its handler is empty: the row is what makes
// klav_seam_media_message answer true for it.
constexpr media_message_row kMediaMessages[] = {
    {CM_VIDEO_RX_SIZE, media_video_rx_size},
    {CM_CONTENT_RX_SIZE, media_content_rx_size},
    {CM_CONNECT_AUDIO, media_connect_audio},
    {display_parent_notice, media_display_notice},
};

}  // namespace

bool klav_seam_media_message(platform_window*, uint32_t message, uintptr_t wparam,
                             intptr_t lparam) {
  // The first row with the message's number wins, so each number should appear once. The window
  // argument is not used.
  for (const media_message_row& row : kMediaMessages) {
    if (row.message != message) continue;
    row.handle(wparam, lparam);
    return true;
  }
  // False tells the caller that the message is not one of the media messages and is still
  // unhandled.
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

void klav_seam_check_bandwidth_store(TunnelSocket* tunnel) {
  bandwidth_store_check(tunnel);
}

void klav_seam_start_performance_monitoring(uint32_t low_threshold, uint32_t high_threshold) {
  // Static, so that the steps outlive this call even if the monitor keeps a reference to them.
  static constexpr quality_steps kSteps = {quality_improve_step, quality_degrade_step};
  (void)start_performance_monitoring(nullptr, low_threshold, high_threshold, kSteps);
}

bool klav_seam_init_custom_controls() {
  return init_custom_controls();
}

// The area arrives as edges but the window is created from an origin and a size: left 10 and right
// 330 give x 10 and width 320.
platform_window* klav_seam_login_create(platform_window* main_window, platform_rect area) {
  return create_login_window(main_window, area.left, area.top, area.right - area.left,
                             area.bottom - area.top);
}

void klav_seam_login_message(platform_window* login, uint32_t message, uintptr_t wparam,
                             intptr_t lparam) {
  // There may be no login window when a message is forwarded; it is then dropped without notice.
  if (login != nullptr) platform_window_send(login, message, wparam, lparam);
}

void klav_seam_login_close(platform_window* login) {
  destroy_login_window(login);
}

void klav_seam_configuration_dialog(platform_window* owner, config_settings* settings) {
  (void)config_dialog_run(owner, settings, config_dialog_real_sources());
}

// --- Crash log and thread profiler ---

namespace {

// Null until klav_seam_profiler_create stores the profiler, and not cleared by
// klav_seam_profiler_stop. Atomic because threads other than the creating one read it, a crashing
// thread among them.
std::atomic<ThreadProfiler*> profiler{nullptr};
// The mask in force until klav_seam_profiler_set_mask replaces it; 28 is 4 + 8 + 16, so bits 2, 3
// and 4 are set. It is kept apart from the profiler, so it can be set before the profiler exists.
std::atomic<uint32_t> profiler_mask{28};
// The crash path copies the name here: one crash ends the process.
char crash_thread_name[thread_profiler_name_bytes];

// The client's report call-up: errors always (at Error on "KLAV"); other classes when they
// share a bit with the mask, at Error when they carry the error bit too.
void thread_profiler_report(void*, uint32_t report_class, const char* format, va_list arguments) {
  // The mask is loaded anew for each report, so a change takes effect from the next report on,
  // without restarting the profiler.
  if (!thread_profiler_report_passes(profiler_mask.load(), report_class)) return;
  if (report_class & thread_profiler_class_error)
    log_output_verror(app_log_category(), format, arguments);
  else
    app_log_vwrite(format, arguments);
}

}  // namespace

void klav_seam_stack_walk_init() {
  // A failed initialisation is only logged, and start-up goes on without backtraces.
  if (stackwalk_init() != 0) log_output_printf(log_output_find_category("STACKWALK"),
                                               log_level_error, "backtraces are not available");
}

void klav_seam_annotate(const char* path) {
  backtrace_annotate(path);
}

void klav_seam_profiler_create() {
  // A repeated call keeps the first profiler. The check and the store are separate steps, so
  // creation belongs to one thread.
  if (profiler.load()) return;
  profiler.store(thread_profiler_create(thread_profiler_period_ms, nullptr,
                                        thread_profiler_report, 0));
}

void klav_seam_profiler_set_mask(uint32_t mask) {
  profiler_mask.store(mask);
}

void klav_seam_profiler_start() {
  // The pointer is loaded once and that copy is both tested and used, as in the functions below;
  // before creation they all do nothing.
  if (ThreadProfiler* running = profiler.load()) start_thread_profiler(running);
}

void klav_seam_profiler_name_thread(const char* name) {
  if (ThreadProfiler* running = profiler.load())
    thread_profiler_set_current_thread_name(running, name);
}

void klav_seam_profiler_report() {
  if (ThreadProfiler* running = profiler.load()) thread_profiler_dump(running);
}

void klav_seam_profiler_stop() {
  if (ThreadProfiler* running = profiler.load()) stop_thread_profiler(running);
}

ThreadProfiler* klav_seam_profiler_instance() {
  return profiler.load();
}

// Null covers two cases, no profiler yet and no name found for the calling thread. Otherwise the
// result points into the one static buffer, which the next successful call overwrites, so the
// caller must not free it. Nothing is allocated here, as the fault handler requires.
const char* klav_seam_crash_thread_name() {
  ThreadProfiler* running = profiler.load();
  if (!running ||
      !thread_profiler_crash_name(running, platform_thread_current_id(), crash_thread_name))
    return nullptr;
  return crash_thread_name;
}

void klav_seam_write_crash_log(const char* version, const char* thread_name,
                               const platform_crash_info* info) {
  // The writer takes its arguments in another order than this function. Version and thread name
  // are both plain strings, so swapping them would compile and mislabel the log.
  write_crash_log(info, version, thread_name);
}

void klav_seam_write_crash_text(const char* version, const char* thread_name, const char* text) {
  write_crash_log_text(text, version, thread_name);
}
