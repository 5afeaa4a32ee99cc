// tests/platform/ui_dialog_fixture.h: a test dialog (a name edit, a list of three entries
// with data, OK as the default button, Apply, Stop, a disabled button), a procedure table that
// records what it sees, and the fixture that gives the headless backend and the UI script.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/ui.h"
#include "tests/platform/ui_script_fixture.h"

namespace ui_dialog_test {

inline constexpr int32_t kName = 1001, kList = 1002, kApply = 1003, kStop = 1004, kLocked = 1005;
inline constexpr platform_dialog_control kControls[] = {
    {platform_dialog_control_kind::static_text, -1, "Name:", {4, 4, 60, 16}, 0, 0},
    {platform_dialog_control_kind::edit, kName, "first", {64, 4, 200, 16}, 0, 5},
    {platform_dialog_control_kind::combobox, kList, "", {64, 24, 200, 36}, 0, 0},
    {platform_dialog_control_kind::button, platform_id_ok, "OK", {4, 50, 60, 64},
     platform_dialog_default_button, 0},
    {platform_dialog_control_kind::button, kApply, "Apply", {64, 50, 120, 64}, 0, 0},
    {platform_dialog_control_kind::button, kStop, "Stop", {124, 50, 180, 64}, 0, 0},
    {platform_dialog_control_kind::button, kLocked, "Locked", {184, 50, 240, 64},
     platform_dialog_disabled, 0},
};
inline constexpr platform_dialog_template kTemplate{50, "Test dialog", 250, 70, kControls,
                                             int32_t(std::size(kControls)), 0};

// What the procedure saw, and the fields as they stood when the instance went.
struct Seen {
  std::vector<std::pair<int32_t, int32_t>> commands;  // (control, notification)
  std::vector<intptr_t> messages;                     // wparam of each posted message
  int32_t destroyed = 0;
  std::string name, list_text;
  int32_t selection = -2;
  intptr_t data = -2;
  bool end_on_message = false;
};

inline void init(platform_dialog* dialog, void*) {
  for (const char* text : {"ten", "twenty", "thirty"}) {
    int32_t index = platform_dialog_add_string(dialog, kList, text);
    ASSERT_TRUE(platform_dialog_set_item_data(dialog, kList, index, (index + 1) * 10));
  }
  ASSERT_TRUE(platform_dialog_set_current_selection(dialog, kList, 0));
}

inline bool command(platform_dialog* dialog, void* context, int32_t control, int32_t notification) {
  static_cast<Seen*>(context)->commands.emplace_back(control, notification);
  if (control == kApply) {
    platform_dialog_set_item_text(dialog, kName, "applied");
    return true;
  }
  if (control == kStop) {
    platform_dialog_end(dialog, 7);
    return true;
  }
  return false;  // OK and Cancel end the dialog by themselves
}

inline intptr_t message(platform_dialog* dialog, void* context, uint32_t number, uintptr_t wparam,
                 intptr_t) {
  auto* seen = static_cast<Seen*>(context);
  if (number != platform_wm_user + 5) return 0;
  seen->messages.push_back(static_cast<intptr_t>(wparam));
  if (seen->end_on_message) platform_dialog_end(dialog, platform_id_ok);
  return 1;
}

inline void destroyed(platform_dialog* dialog, void* context) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->destroyed;
  seen->name = platform_dialog_item_string(dialog, kName);
  seen->list_text = platform_dialog_item_string(dialog, kList);
  seen->selection = platform_dialog_current_selection(dialog, kList);
  seen->data = platform_dialog_item_data(dialog, kList, seen->selection, -1);
}

inline constexpr platform_dialog_procedures kProcedures{init, command, message, destroyed};

class PlatformDialogTest : public UiScriptFixture {};

using Commands = std::vector<std::pair<int32_t, int32_t>>;
inline constexpr int32_t kClicked = platform_dialog_clicked;

// Drains the calling thread's queue until `done` holds; the manual clock moves no timers here.
template <typename Done>
inline void pump_until(Done done) {
  platform_message message;
  while (!done() && platform_get_message(&message) > 0) platform_dispatch_message(&message);
}

}  // namespace ui_dialog_test
