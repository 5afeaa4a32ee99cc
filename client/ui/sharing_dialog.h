// client/ui/sharing_dialog.h: the dialog shown while the client sends its desktop (modal,
// topmost, at the bottom right of the work area; "Stop" stops sharing and ends it), and the
// paste-link dialog, which the client keeps but does not open.
// Threads: the main thread.
#pragma once
#include <cstdint>

#include "client/call/klav_link.h"
#include "platform/window.h"

constexpr int32_t sharing_dialog_id = 131;
constexpr int32_t sharing_dialog_stop = 1007;
constexpr int32_t sharing_dialog_width = 260;
constexpr int32_t sharing_dialog_height = 60;
constexpr int32_t paste_link_dialog_id = 101;
constexpr int32_t paste_link_edit = 1000;
constexpr int32_t paste_link_limit = 513;  // bytes read from the edit, its NUL included

struct platform_dialog_template;
struct platform_dialog_procedures;
// What sharing_dialog_run runs, for a host that places or draws it and for tests.
const platform_dialog_template& sharing_dialog_template();
const platform_dialog_procedures& sharing_dialog_procedures();

// Runs the sharing dialog; the button that ended it ("Stop": sharing_dialog_stop). Logs
// "create sharing dialog" and "destroy sharing dialog" around it.
int32_t sharing_dialog_run(platform_window* owner);
// Ends the sharing dialog that sharing_dialog_run runs (the far end took the token), which
// then returns platform_id_cancel; nothing when none runs. The main thread.
void sharing_dialog_end();
// Whether sharing_dialog_run's dialog runs now; any thread.
bool sharing_dialog_running();

// The paste-link dialog, centred: OK parses a non-empty field as a conference link. The
// dialog's result; what OK parsed in `outcome`.
struct paste_link_outcome {
  bool parsed;              // OK with a non-empty field
  klav_link_result result;  // of the parse
  klav_link link;           // filled when the result is klav_link_ok
};
int32_t paste_link_dialog_run(platform_window* owner, paste_link_outcome* outcome);
