// The real table of what the main window asks of the rest of the client.
#include "client/ui/main_window_actions.h"

#include <atomic>

#include "client/base/klav_log.h"
#include "client/call/klav_call.h"
#include "client/call/klav_callbacks.h"
#include "client/call/klav_services.h"
#include "client/call/klav_token.h"
#include "client/diag/klav_profiler.h"
#include "client/help/webhelp.h"
#include "client/media/media_control_internal.h"
#include "client/ui/diagnostics_dialog.h"
#include "client/ui/sharing_dialog.h"
#include "shared/misc/text_buffer.h"

namespace {

// The window is laid out from its creation on, before media control starts: the display's
// place waits until there is a media control to hold it (the display, made later, takes the
// video area then).
bool media_ready() {
  return media().initialised;
}

void place_display(int32_t width, int32_t height, int32_t x, int32_t y) {
  if (media_ready()) set_display_rect(width, height, x, y);
}

platform_window* display_window() {
  return media_ready() ? static_cast<platform_window*>(media_display_window()) : nullptr;
}

void close_display() {
  if (media_ready()) destroy_display();
}

void sharing_dialog(platform_window* owner) {
  (void)sharing_dialog_run(owner);
}

bool diagnostics_dialog(platform_window* owner, uint32_t* error) {
  *error = 0;
  return diagnostics_dialog_open(owner, diagnostics_real_sources()) != nullptr;
}

int show_help(const char* location) {
  return webhelp_show_help(nullptr, location, webhelp_command_contents, 0);
}

const main_window_actions kReal{
    next_layout,
    place_display,
    media_set_full_screen,
    display_window,
    close_display,
    set_audio_mute,
    set_video_mute,
    request_video_key_frame,
    set_content_source,
    media_read_tx_format,
    set_tx_size,
    set_tx_mpi,
    klav_call_advertised,
    update_local_capabilities,
    klav_token_start_sharing,
    klav_token_stop_sharing,
    klav_token_start_content,
    klav_write_tunnel_status,
    klav_profiler_report,
    sharing_dialog,
    sharing_dialog_end,
    diagnostics_dialog,
    show_help,
};

std::atomic<const main_window_actions*> current{&kReal};

}  // namespace

const main_window_actions& main_window_actions_get() {
  return *current.load();
}

void main_window_actions_replace(const main_window_actions* table) {
  current.store(table ? table : &kReal);
}

const main_window_actions& main_window_actions_real() {
  return kReal;
}
