// "Opening help..." on the screen while the desktop's opener looks for a browser: xdg-open
// tries its fall-backs one after another, and without a browser it answers only after
// seconds, which a press of Help would otherwise spend with nothing shown.
#include <atomic>
#include <iterator>

#include "client/base/klav_platform.h"
#include "client/base/klav_state.h"
#include "client/help/webhelp_internal.h"
#include "platform/ui.h"
#include "platform/window.h"

namespace {

using kind = platform_dialog_control_kind;

constexpr uint32_t kOpenersEnded = platform_wm_user + 1;  // posted to the notice's window
constexpr int32_t kNoticeWidth = 200, kNoticeHeight = 48;

constexpr platform_dialog_control kNoticeControls[] = {
    {kind::static_text, -1, webhelp_opening_text, {16, 16, kNoticeWidth - 16, 32}, 0, 0},
};
constexpr platform_dialog_template kNoticeTemplate{
    webhelp_notice_dialog_id, "Help", kNoticeWidth, kNoticeHeight, kNoticeControls,
    int32_t(std::size(kNoticeControls)), 0};

// Openers still running (spawned on the main thread, ended on their waiters' threads), and the
// notice's window while it is up: the last opener to end asks it to close. A post to a window
// that has gone meanwhile is refused.
std::atomic<int32_t> openers_running{0};
std::atomic<platform_window*> notice_window{nullptr};
platform_dialog* notice = nullptr;  // the main thread's

void notice_init(platform_dialog* dialog, void*) {
  platform_dialog_move(dialog, centred_position(kNoticeWidth, kNoticeHeight));
  notice_window.store(platform_dialog_window(dialog));
}

intptr_t notice_message(platform_dialog* dialog, void* context, uint32_t message,
                        uintptr_t wparam, intptr_t lparam) {
  if (message != kOpenersEnded)
    return platform_dialog_no_message(dialog, context, message, wparam, lparam);
  // An opener started after the post keeps the notice up.
  if (openers_running.load() == 0) platform_dialog_end(dialog, platform_id_ok);
  return 0;
}

void notice_destroyed(platform_dialog*, void*) {
  notice_window.store(nullptr);
  notice = nullptr;
}

constexpr platform_dialog_procedures kNoticeProcedures{notice_init, platform_dialog_no_command,
                                                       notice_message, notice_destroyed};

}  // namespace

void webhelp_notice_opener_starting() {
  openers_running.fetch_add(1);
}

void webhelp_notice_show() {
  if (notice == nullptr && openers_running.load() > 0)
    notice = platform_dialog_create_modeless(kNoticeTemplate, klav_state().main_window.load(),
                                             kNoticeProcedures, nullptr);
  // The opener may have ended while the notice was being made, before its window was known
  // to the waiter that would have closed it.
  if (notice != nullptr && openers_running.load() == 0) platform_dialog_destroy(notice);
}

void webhelp_notice_opener_ended() {
  if (openers_running.fetch_sub(1) != 1) return;
  if (platform_window* window = notice_window.load())
    (void)platform_window_post(window, kOpenersEnded, 0, 0);
}

bool webhelp_notice_shown() {
  return notice_window.load() != nullptr;
}
