// The main window's string table, its pop-up menu and the commands the menu and the buttons
// run.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/gfx.h"

#include "client/base/klav_log.h"
#include "client/base/klav_resources.h"
#include "client/base/klav_state.h"
#include "client/call/klav_send.h"
#include "client/ui/main_window.h"
#include "client/ui/main_window_actions.h"
#include "client/ui/main_window_internal.h"
#include "platform/ui.h"

namespace {

// The menu's items, top to bottom: the mutes first.
constexpr uint32_t kMenuOrder[] = {3, 4, 1, 2, 5, 6, 7, 8, 9, 10, 11};

constexpr uint32_t kFarEndNone = 0, kFarEndSecond = 2;

void toggle_always_on_top(platform_window* window) {
  main_window_state& s = main_window_state_get();
  s.always_on_top = !s.always_on_top;
  platform_window_set_topmost(window, s.always_on_top);
  app_log_info(s.always_on_top ? "set window to always on top" : "disable always on top");
  main_window_menu_check(2, s.always_on_top);
}

// The mute buttons show their other picture and tooltip with the menu's check mark.
void toggle_audio_mute(platform_window* window) {
  main_window_state& s = main_window_state_get();
  if (!s.call_up.load()) return;
  s.audio_muted = !s.audio_muted;
  main_window_actions_get().set_audio_mute(s.audio_muted);
  main_window_menu_check(3, s.audio_muted);
  main_window_buttons_mute_images(s.audio_muted, s.video_muted);
  platform_window_redraw(window);
}

void toggle_video_mute(platform_window* window) {
  main_window_state& s = main_window_state_get();
  s.video_muted = !s.video_muted;
  const main_window_actions& actions = main_window_actions_get();
  actions.set_video_mute(s.video_muted);
  main_window_menu_check(4, s.video_muted);
  main_window_buttons_mute_images(s.audio_muted, s.video_muted);
  if (!s.video_muted) actions.request_video_key_frame();
  platform_window_redraw(window);
}

void confirm_disconnect(platform_window* window) {
  if (platform_message_box(window, "Do you really want to end the call?", "Disconnect",
                           platform_mb_yesno | platform_mb_iconwarning | platform_mb_setforeground |
                               platform_mb_topmost) != platform_id_yes)
    return;
  app_log_info("user disconnect confirmed");
  platform_window_destroy(window);
}

void show_help(platform_window*) {
  const char* help_path = klav_state().help_path;
  if (help_path[0] == '\0') {
    app_log_error("Could not show the Help. The location was not initialised correctly");
    return;
  }
  app_log_trace("Show Help returned %d", main_window_actions_get().show_help(help_path));
}

void open_diagnostics(platform_window* window) {
  uint32_t error = 0;
  if (!main_window_actions_get().diagnostics_dialog(window, &error))
    app_log_error("Failed to create diagnostics dialog: 0x%X", error);
}

// Sending the desktop: the window steps aside while the sharing dialog runs, which ends only
// when sharing stops (its Stop, the far end taking the token, or the window's end); then the
// window comes back. The source is attached by the token itself (start_content), under the
// lock the far end's request takes.
void set_content_sharing(platform_window* window, bool on) {
  main_window_state& s = main_window_state_get();
  s.sharing = on;
  if (on) {
    platform_window_show(window, platform_show::minimise);
    platform_window_show(window, platform_show::hide);
    return;
  }
  main_window_actions_get().set_content_source(false);
  platform_window_show(window, platform_show::restore);
  platform_window_show(window, platform_show::show);
}

void run_sharing(platform_window* window) {
  const main_window_actions& actions = main_window_actions_get();
  // The far end may have taken the token since the grant posted this: nothing starts then.
  if (!actions.start_content()) return;
  set_content_sharing(window, true);
  actions.sharing_dialog(window);  // logs its creation and end
  actions.stop_sharing();
  if (platform_window_exists(window)) set_content_sharing(window, false);
}

struct command_row {
  uint32_t id;
  void (*run)(platform_window* window);
};

const command_row kCommands[] = {
    {1, [](platform_window*) { main_window_toggle_full_screen(); }},
    {2, toggle_always_on_top},
    {3, toggle_audio_mute},
    {4, toggle_video_mute},
    {5, [](platform_window*) { main_window_actions_get().start_sharing(); }},
    {6, [](platform_window*) { main_window_actions_get().next_layout(); }},
    {7, [](platform_window*) { send_fecc_message(kFarEndSecond, kFarEndNone, 0, 0); }},
    {8, [](platform_window*) { send_fecc_message(kFarEndNone, kFarEndSecond, 0, 0); }},
    {9, confirm_disconnect},
    {10, show_help},
    {11, open_diagnostics},
    {16, run_sharing},
    // The far end took the token: the dialog ends, and run_sharing brings the window back.
    {17, [](platform_window*) { main_window_actions_get().end_sharing_dialog(); }},
};

// The bottom-left group's items by the command each runs.
constexpr uint32_t kBottomLeftCommands[] = {1, 6, 7, 5, 4, 3};
constexpr uint32_t kHelpCommand = 10;

// --- The menu's look ---

constexpr int32_t kMenuCheckColumn = 22;  // left of the text: the check mark's room
constexpr int32_t kMenuTextRight = 24;    // right of the text
constexpr int32_t kMenuSeparator = 7;
constexpr int32_t kMenuMinimumHeight = 20;

// The text's box, or an estimate of 7 x 13 pixels a character without an engine.
platform_point text_size(const char* text) {
  platform_point size{int32_t(std::strlen(text)) * 7, 13};
  (void)platform_gfx_text_extent(text, &size);
  return size;
}

// Every item is as high as the font's line (not its own text's ink) and 8 more.
platform_point measure_item(void*, const platform_menu_item* item) {
  if ((item->flags & platform_mf_separator) != 0) return {0, kMenuSeparator};
  platform_text_metrics font{13, 0, 7};
  (void)platform_gfx_text_metrics(&font);
  const int32_t line = font.height + font.external_leading;
  return {kMenuCheckColumn + text_size(item->text.c_str()).x + kMenuTextRight,
          std::max(line + 8, kMenuMinimumHeight)};
}

// A tick: two strokes of 2-pixel squares, down-right then up-right, in the check column.
void draw_check(platform_dc* dc, platform_rect box, uint32_t ink) {
  const int32_t x = box.left + 6, y = (box.top + box.bottom) / 2 - 1;
  for (int32_t i = 0; i < 3; ++i)
    platform_gfx_fill_rectangle(dc, {x + i, y + i, x + i + 2, y + i + 2}, {ink});
  for (int32_t i = 0; i < 6; ++i)
    platform_gfx_fill_rectangle(dc, {x + 3 + i, y + 1 - i, x + 5 + i, y + 3 - i}, {ink});
}

void draw_item(void*, platform_dc* dc, platform_rect box, const platform_menu_item* item,
               bool highlighted) {
  const bool separator = (item->flags & platform_mf_separator) != 0;
  platform_gfx_fill_rectangle(dc, box,
                              {highlighted && !separator ? main_window_menu_hot_colour
                                                         : main_window_menu_colour});
  if (separator) {
    const int32_t middle = (box.top + box.bottom) / 2;
    platform_gfx_fill_rectangle(dc, {box.left + 2, middle, box.right - 2, middle + 1},
                                {main_window_menu_line_colour});
    return;
  }
  const uint32_t ink = (item->flags & platform_mf_grayed) != 0 ? main_window_menu_line_colour
                       : highlighted                          ? main_window_menu_hot_ink
                                                              : main_window_menu_ink;
  if ((item->flags & platform_mf_checked) != 0) draw_check(dc, box, ink);
  platform_gfx_draw_text(dc, {box.left + kMenuCheckColumn, box.top, box.right, box.bottom}, ink,
                         item->text.c_str(), platform_text_left | platform_text_vertical_center);
}

}  // namespace

const platform_menu_painter main_window_menu_painter{
    measure_item, draw_item, nullptr, main_window_menu_border, main_window_menu_border_colour};

void main_window_on_button(platform_window* window, main_window_group group, int32_t item) {
  if (item < 0) return;
  switch (group) {
    case main_window_group::bottom_left:
      if (klav_state().login_window || size_t(item) >= std::size(kBottomLeftCommands)) return;
      return main_window_run_command(window, kBottomLeftCommands[item]);
    case main_window_group::bottom_right:
      if (item == 0) main_window_run_command(window, kHelpCommand);
      return;
    case main_window_group::top_right:
      if (item == 0) (void)platform_window_post(window, platform_wm_close, 0, 0);
      if (item == 1) platform_window_show(window, platform_show::minimise);
      return;
  }
}

void main_window_run_command(platform_window* window, uint32_t command) {
  for (const command_row& row : kCommands)
    if (row.id == command) row.run(window);
}

platform_menu* main_window_menu_build() {
  main_window_state& s = main_window_state_get();
  if (s.menu) return s.menu;
  s.menu = platform_menu_create();
  // A command's id is the id of its text in the string table.
  for (uint32_t id : kMenuOrder)
    (void)platform_menu_append(s.menu, 0, id, klav_resource_string(id));
  return s.menu;
}

void main_window_menu_check(uint32_t command, bool checked) {
  (void)platform_menu_check(main_window_menu_build(), command, checked);
}

void main_window_menu_open(platform_window* window, platform_point screen) {
  (void)platform_menu_track(main_window_menu_build(), window, screen, &main_window_menu_painter);
}

void main_window_menu_destroy() {
  main_window_state& s = main_window_state_get();
  platform_menu_destroy(s.menu);
  s.menu = nullptr;
}
