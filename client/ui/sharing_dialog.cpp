// The sharing dialog and the paste-link dialog.
#include "client/ui/sharing_dialog.h"

#include <atomic>
#include <iterator>

#include "client/base/klav_log.h"
#include "client/base/klav_platform.h"
#include "client/call/klav_token.h"
#include "platform/ui.h"

namespace {

using kind = platform_dialog_control_kind;

// --- Sharing ---

// The sharing dialog sharing_dialog_run runs (main thread), for the far end's taking of the
// token to end; read by other threads only to know whether one runs.
std::atomic<platform_dialog*> running_sharing{nullptr};

// No default button: a run with nobody there closes it without stopping what the user
// started. It stands alone on the screen: its owner, the main window, is hidden while the
// desktop is sent, and a dialog kept with its owner would be hidden with it.
constexpr platform_dialog_control kSharingControls[] = {
    {kind::static_text, -1, "You are currently sending your desktop. ", {10, 8, 250, 24}, 0, 0},
    {kind::button, sharing_dialog_stop, "Stop", {180, 30, 250, 52}, 0, 0},
};
constexpr platform_dialog_template kSharingTemplate{
    sharing_dialog_id, nullptr, sharing_dialog_width, sharing_dialog_height, kSharingControls,
    int32_t(std::size(kSharingControls)),
    platform_dialog_topmost | platform_dialog_drag_by_body | platform_dialog_stands_alone};

void sharing_init(platform_dialog* dialog, void* running) {
  // The main window has just been hidden for the sharing: the dialog is the client's only
  // window on the screen, so it comes to the front where the user can reach "Stop": the whole
  // of it, the window manager's frame too.
  platform_dialog_move(dialog,
                       framed_bottom_right_position(
                           platform_ui_work_area(), sharing_dialog_width, sharing_dialog_height,
                           platform_window_frame_extents(platform_dialog_window(dialog))));
  platform_window_raise(platform_dialog_window(dialog));
  if (running) static_cast<std::atomic<platform_dialog*>*>(running)->store(dialog);
}

bool sharing_command(platform_dialog* dialog, void*, int32_t control, int32_t notification) {
  if (control != sharing_dialog_stop || notification != platform_dialog_clicked) return false;
  klav_token_stop_sharing();
  platform_dialog_end(dialog, sharing_dialog_stop);
  return true;
}

constexpr platform_dialog_procedures kSharingProcedures{sharing_init, sharing_command,
                                                        platform_dialog_no_message,
                                                        platform_dialog_no_destroyed};

// --- Paste link ---

constexpr platform_dialog_control kPasteControls[] = {
    {kind::edit, paste_link_edit, "", {10, 10, 330, 30}, 0, paste_link_limit - 1},
    {kind::button, platform_id_ok, "OK", {255, 40, 330, 62}, platform_dialog_default_button, 0},
};
constexpr platform_dialog_template kPasteTemplate{paste_link_dialog_id, "Paste link here", 340,
                                                  72, kPasteControls,
                                                  int32_t(std::size(kPasteControls)), 0};

void paste_init(platform_dialog* dialog, void*) {
  platform_rect area = platform_dialog_rectangle(dialog);
  platform_dialog_move(dialog, centred_position(area.right - area.left, area.bottom - area.top));
}

bool paste_command(platform_dialog* dialog, void* context, int32_t control, int32_t notification) {
  if (control != platform_id_ok || notification != platform_dialog_clicked) return false;
  auto* outcome = static_cast<paste_link_outcome*>(context);
  char text[paste_link_limit];
  (void)platform_dialog_item_text(dialog, paste_link_edit, text, sizeof text);
  if (text[0] != '\0') {
    outcome->parsed = true;
    outcome->result = parse_conference_link(text, &outcome->link);
  }
  platform_dialog_end(dialog, platform_id_ok);
  return true;
}

constexpr platform_dialog_procedures kPasteProcedures{paste_init, paste_command,
                                                      platform_dialog_no_message,
                                                      platform_dialog_no_destroyed};

}  // namespace

const platform_dialog_template& sharing_dialog_template() {
  return kSharingTemplate;
}

const platform_dialog_procedures& sharing_dialog_procedures() {
  return kSharingProcedures;
}

int32_t sharing_dialog_run(platform_window* owner) {
  app_log_info("create sharing dialog");
  int32_t result =
      platform_dialog_run_modal(kSharingTemplate, owner, kSharingProcedures, &running_sharing);
  running_sharing.store(nullptr);
  app_log_info("destroy sharing dialog");
  return result;
}

void sharing_dialog_end() {
  if (platform_dialog* dialog = running_sharing.load()) platform_dialog_end(dialog, platform_id_cancel);
}

bool sharing_dialog_running() {
  return running_sharing.load() != nullptr;
}

int32_t paste_link_dialog_run(platform_window* owner, paste_link_outcome* outcome) {
  *outcome = {};
  return platform_dialog_run_modal(kPasteTemplate, owner, kPasteProcedures, outcome);
}
