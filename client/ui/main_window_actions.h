// client/ui/main_window_actions.h: the one table through which the main window reaches media
// control, the call's capabilities, the presentation token, the dialogs and the help. The
// product runs on the real table; tests put their own in its place and watch what the
// window's keys, menu and sizes ask for. DTMF and far-end camera control go through the
// client's sends (client/call/klav_send.h), whose services tests replace already.
// Threads: the main thread reads the table; only tests replace it, while no message runs.
#pragma once
#include <cstdint>

#include "client/media/media_control.h"

struct platform_window;

struct main_window_actions {
  // --- Media control: the display, layouts, mute and the transmit picture ---
  void (*next_layout)();
  void (*set_display_rect)(int32_t width, int32_t height, int32_t x, int32_t y);
  void (*set_full_screen)(bool on);
  // The display's window, null without a display.
  platform_window* (*display_window)();
  // Closes the display, whose windows are the main window's children.
  void (*close_display)();
  void (*set_audio_mute)(bool muted);
  void (*set_video_mute)(bool muted);
  void (*request_video_key_frame)();
  void (*set_content_source)(bool on);
  media_tx_format (*read_tx_format)();
  void (*set_tx_size)(int32_t width, int32_t height);
  void (*set_tx_mpi)(uint32_t mpi);

  // --- The call ---
  void (*advertised)(uint32_t* level, uint32_t* mpi);
  void (*update_local_capabilities)(uint32_t level, uint32_t mpi);
  void (*start_sharing)();
  void (*stop_sharing)();
  // The grant's command: attaches the desktop source while the token is still ours; false
  // when the far end has taken it since the grant.
  bool (*start_content)();
  void (*write_tunnel_status)();  // the tunnel's status page into the log
  void (*profiler_report)();

  // --- Dialogs and help ---
  // The modal desktop-sharing dialog; returns when it ends.
  void (*sharing_dialog)(platform_window* owner);
  // Ends the sharing dialog that runs (the far end took the token); nothing when none runs.
  void (*end_sharing_dialog)();
  // Brings the diagnostics dialog up (made when it does not exist); false when it could not
  // be made, with the system error in `error`.
  bool (*diagnostics_dialog)(platform_window* owner, uint32_t* error);
  // The help's table of contents at `location`, in a window of its own: what the help
  // viewer returned.
  int (*show_help)(const char* location);
};

// The table in use.
const main_window_actions& main_window_actions_get();
// Tests: put a table in place of the real one (null: the real one again).
void main_window_actions_replace(const main_window_actions* table);
// The real table, for tests that keep most of its entries.
const main_window_actions& main_window_actions_real();
