// platform/ui_control_internal.h: what the control classes share: the record every control
// keeps as its window's class data, and the helpers for telling the parent, asking it for
// colours and measuring text.
#pragma once
#include <cstdint>
#include <string>

#include "platform/gfx.h"
#include "platform/ui.h"

// The common head of every control's record (a tag tells ours from other class data).
struct ui_control {
  uint32_t tag;
  uint32_t style;
};
constexpr uint32_t ui_control_tag = 0x43544C31;

// The record of a window that is a control of ours, else null.
ui_control* ui_control_of(const platform_window* window);
// WM_COMMAND to the parent with the control's id and `code`.
void ui_control_notify(platform_window* control, int32_t code);
// The parent's answer to `message` (WM_CTLCOLOREDIT or WM_CTLCOLORSTATIC), starting from the
// control's own colours.
platform_control_colours ui_control_colours(platform_window* control, uint32_t message,
                                            platform_control_colours own);
// A text's width in pixels and the line's height: the text engine's, else 8 pixels a
// character and 16 a line (the same figures for every caller, so layouts agree).
int32_t ui_text_width(const std::string& text);
int32_t ui_line_height();
// The default procedure's share of a control: Tab moves the focus on (Shift+Tab back), Escape
// and Return go to the control's dialog; the rest as any window.
intptr_t ui_control_default(platform_window* window, uint32_t message, uintptr_t wparam,
                            intptr_t lparam);

// The classes (their procedures own the records from WM_NCCREATE to WM_DESTROY).
extern const platform_window_class ui_edit_class;
extern const platform_window_class ui_button_class;
extern const platform_window_class ui_static_class;
extern const platform_window_class ui_combobox_class;
