// The drawn dialog host on the headless backend: the template's controls as windows, typed
// text and picked entries coming back into the instance, the procedure's changes shown on
// the controls, Return pressing the default button, and a WM_QUIT met in the modal loop.
#include <algorithm>

#include "platform/ui_internal.h"
#include "tests/platform/ui_dialog_fixture.h"
#include "tests/support/message_pump.h"

namespace ui_dialog_test {
namespace {

class DrawnDialogTest : public PlatformDialogTest {
 protected:
  void SetUp() override {
    PlatformDialogTest::SetUp();
    platform_window_set_text_renderer(static_cast<const platform_text_engine*>(nullptr));
    ui_dialog_set_host(ui_dialog_drawn_host());
  }
  void TearDown() override {
    ui_dialog_set_host(nullptr);
    PlatformDialogTest::TearDown();
  }
};

platform_window* control_of(platform_dialog* dialog, int32_t id) {
  for (platform_window* w : platform_window_children(platform_dialog_window(dialog)))
    if (platform_window_id(w) == id) return w;
  return nullptr;
}

void press_key(platform_window* window, uint32_t key, uint32_t character) {
  platform_window_headless_key(window, key, character);
}

// The user, as input queued before the modal loop runs: clears the name, types past the
// limit, tabs to the list, picks the next entry and presses Return.
void init_with_user(platform_dialog* dialog, void* context) {
  init(dialog, context);
  platform_window* window = platform_dialog_window(dialog);
  for (int i = 0; i < 5; ++i) press_key(window, platform_vk_back, 0x08);
  for (char c : std::string("Bobcats")) press_key(window, uint32_t(c), uint32_t(c));
  press_key(window, platform_vk_tab, '\t');
  press_key(window, platform_vk_down, 0);
  press_key(window, platform_vk_return, '\r');
}

thread_local platform_window* owner_window = nullptr;
thread_local std::vector<bool> owner_enabled;  // at each command

bool command_seeing_the_owner(platform_dialog* dialog, void* context, int32_t control,
                              int32_t notification) {
  owner_enabled.push_back(platform_window_enabled(owner_window));
  return command(dialog, context, control, notification);
}

TEST_F(DrawnDialogTest, ModalDialogTakesTheUsersInput) {
  Seen seen;
  platform_dialog_procedures procedures = kProcedures;
  procedures.init = init_with_user;
  procedures.command = command_seeing_the_owner;
  owner_window =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 640, 480}, "owner");
  ASSERT_NE(owner_window, nullptr);
  owner_enabled.clear();
  EXPECT_EQ(platform_dialog_run_modal(kTemplate, owner_window, procedures, &seen), platform_id_ok);
  // The owner was disabled for every command of the run, and is enabled again after it.
  ASSERT_FALSE(owner_enabled.empty());
  EXPECT_EQ(std::count(owner_enabled.begin(), owner_enabled.end(), true), 0);
  EXPECT_TRUE(platform_window_enabled(owner_window));
  platform_window_destroy(owner_window);
  EXPECT_EQ(seen.destroyed, 1);
  EXPECT_EQ(seen.name, "Bobca");  // the edit's limit of 5
  EXPECT_EQ(seen.selection, 1);
  EXPECT_EQ(seen.list_text, "twenty");
  EXPECT_EQ(seen.data, 20);
  auto count = [&](std::pair<int32_t, int32_t> c) {
    return std::count(seen.commands.begin(), seen.commands.end(), c);
  };
  // The name has the first focus, its text selected: the first Backspace clears it whole, the
  // other four find nothing to delete; then 5 characters.
  EXPECT_EQ(count({kName, platform_dialog_text_changed}), 6);
  EXPECT_EQ(count({kList, platform_dialog_selection_changed}), 1);
  EXPECT_EQ(seen.commands.back(), std::make_pair(platform_id_ok, kClicked));
}

void init_then_quit(platform_dialog* dialog, void* context) {
  init(dialog, context);
  platform_post_quit_message(3);
}

TEST_F(DrawnDialogTest, QuitInTheModalLoopEndsItAndGoesOn) {
  Seen seen;
  platform_dialog_procedures procedures = kProcedures;
  procedures.init = init_then_quit;
  EXPECT_EQ(platform_dialog_run_modal(kTemplate, nullptr, procedures, &seen), platform_id_cancel);
  platform_message message;
  ASSERT_TRUE(platform_peek_message(&message));
  EXPECT_EQ(message.message, platform_wm_quit);
  EXPECT_EQ(message.wparam, 3u);
}

TEST_F(DrawnDialogTest, ModelessDialogShowsTheProceduresChanges) {
  Seen seen;
  platform_dialog* dialog = platform_dialog_create_modeless(kTemplate, nullptr, kProcedures, &seen);
  ASSERT_NE(dialog, nullptr);
  platform_window* window = platform_dialog_window(dialog);
  EXPECT_EQ(platform_window_kind_of(window), platform_window_kind::top_level);
  platform_rect r = platform_window_client_rectangle(window);
  EXPECT_EQ(r.right, 250);
  EXPECT_EQ(r.bottom, 70);
  EXPECT_STREQ(platform_window_title(window), "Test dialog");
  platform_window* name = control_of(dialog, kName);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(platform_window_focus(), name);
  EXPECT_EQ(platform_window_text(name), "first");
  platform_window* list = control_of(dialog, kList);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(platform_window_send(list, platform_cb_getcount, 0, 0), 3);
  EXPECT_EQ(platform_window_send(list, platform_cb_getcursel, 0, 0), 0);
  EXPECT_EQ(platform_window_send(list, platform_cb_getitemdata, 2, 0), 0);  // data stays inside
  platform_window* locked = control_of(dialog, kLocked);
  ASSERT_NE(locked, nullptr);
  EXPECT_FALSE(platform_window_enabled(locked));
  // Apply's click: the procedure's new text shows in the edit.
  platform_window* apply = control_of(dialog, kApply);
  ASSERT_NE(apply, nullptr);
  platform_window_headless_button(apply, platform_mouse_button::left, true, 3, 3);
  platform_window_headless_button(apply, platform_mouse_button::left, false, 3, 3);
  message_pump_drain();
  EXPECT_EQ(platform_window_text(name), "applied");
  EXPECT_EQ(platform_dialog_item_string(dialog, kName), "applied");
  // Stop ends it: the windows go with it.
  platform_window* stop = control_of(dialog, kStop);
  ASSERT_NE(stop, nullptr);
  platform_window_headless_button(stop, platform_mouse_button::left, true, 3, 3);
  platform_window_headless_button(stop, platform_mouse_button::left, false, 3, 3);
  message_pump_drain();
  EXPECT_EQ(seen.destroyed, 1);
  EXPECT_FALSE(platform_window_exists(window));
  EXPECT_FALSE(platform_window_exists(stop));
}

// Tab and Shift+Tab typed into the dialog reach its focused control and go round the tab
// stops in the template's order, both ways, past the label and the disabled button.
TEST_F(DrawnDialogTest, TabAndShiftTabGoRoundTheTabStops) {
  Seen seen;
  platform_dialog* dialog = platform_dialog_create_modeless(kTemplate, nullptr, kProcedures, &seen);
  ASSERT_NE(dialog, nullptr);
  platform_window* window = platform_dialog_window(dialog);
  struct Row {
    int32_t from;
    bool shift;
    int32_t to;
  };
  const Row rows[] = {
      {kName, false, kList},         {kList, false, platform_id_ok}, {kStop, false, kName},
      {kName, true, kStop},          {kStop, true, kApply},          {platform_id_ok, true, kList},
      {kList, true, kName},          {kApply, false, kStop},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.from) + (row.shift ? " shift+tab" : " tab"));
    (void)platform_window_set_focus(control_of(dialog, row.from));
    ASSERT_EQ(platform_window_focus(), control_of(dialog, row.from));
    if (row.shift)
      platform_window_headless_shift_key(window, platform_vk_tab, '\t');
    else
      press_key(window, platform_vk_tab, '\t');
    message_pump_drain();
    EXPECT_EQ(platform_window_focus(), control_of(dialog, row.to));
  }
  // No Tab typed a character into the name on its way.
  EXPECT_EQ(platform_dialog_item_string(dialog, kName), "first");
  platform_dialog_end(dialog, platform_id_cancel);
  message_pump_drain();
  EXPECT_EQ(seen.destroyed, 1);
}

// A dialog that moves by its body: a press and drag on its own grey moves it by the pointer's
// travel, one on a button still clicks it; without the style the same drag moves nothing.
TEST_F(DrawnDialogTest, ADialogDraggedByItsBodyMovesAndItsButtonsStillClick) {
  for (bool by_body : {true, false}) {
    SCOPED_TRACE(by_body ? "dragged by its body" : "plain");
    platform_dialog_template dialog_template = kTemplate;
    dialog_template.style = by_body ? platform_dialog_drag_by_body : 0;
    Seen seen;
    platform_dialog* dialog =
        platform_dialog_create_modeless(dialog_template, nullptr, kProcedures, &seen);
    ASSERT_NE(dialog, nullptr);
    platform_window* window = platform_dialog_window(dialog);
    const platform_rect before = platform_window_rectangle(window);
    // (220, 30) is the dialog's own surface, right of the list and above the buttons.
    platform_window_headless_button(window, platform_mouse_button::left, true, 220, 30);
    message_pump_drain();
    platform_window_headless_pointer(window, 250, 50);
    message_pump_drain();
    platform_rect after = platform_window_rectangle(window);
    platform_window_headless_button(window, platform_mouse_button::left, false,
                                    250 - (after.left - before.left),
                                    50 - (after.top - before.top));
    message_pump_drain();
    after = platform_window_rectangle(window);
    const int32_t dx = by_body ? 30 : 0, dy = by_body ? 20 : 0;
    EXPECT_EQ(after.left, before.left + dx);
    EXPECT_EQ(after.top, before.top + dy);
    EXPECT_EQ(after.right - after.left, before.right - before.left);
    EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
    // The hit-test answers for the body and leaves the controls their own.
    const intptr_t body_hit = platform_window_send(
        window, platform_wm_nchittest, 0, platform_make_lparam(after.left + 220, after.top + 30));
    EXPECT_EQ(body_hit, by_body ? platform_ht_caption : platform_ht_client);
    platform_window* apply = control_of(dialog, kApply);
    ASSERT_NE(apply, nullptr);
    platform_window_headless_button(apply, platform_mouse_button::left, true, 3, 3);
    platform_window_headless_button(apply, platform_mouse_button::left, false, 3, 3);
    message_pump_drain();
    EXPECT_EQ(platform_dialog_item_string(dialog, kName), "applied");
    EXPECT_EQ(platform_window_rectangle(window).left, after.left);
    platform_dialog_end(dialog, platform_id_cancel);
    message_pump_drain();
    EXPECT_EQ(seen.destroyed, 1);
  }
}

// Keys reach the focused control first: the list takes Escape and Return while it is open
// (Escape closes it choosing nothing, Return chooses what Up and Down highlighted), Alt+Down,
// Alt+Up, F4 and a click open it; only an Escape or Return the list leaves (it is closed)
// acts on the dialog: Cancel, or the default button.
TEST_F(DrawnDialogTest, AnOpenListTakesEscapeAndReturnBeforeTheDialog) {
  struct Key {
    uint32_t key;
    bool alt;
  };
  constexpr Key kAltDown{platform_vk_down, true}, kAltUp{platform_vk_up, true},
      kF4{platform_vk_f4, false}, kDown{platform_vk_down, false}, kUp{platform_vk_up, false},
      kEscape{platform_vk_escape, false}, kReturn{platform_vk_return, false};
  constexpr Key kClick{0, false};  // a click on the list's box
  struct Row {
    const char* name;
    std::vector<Key> keys;
    bool list_open;
    int32_t selection;  // -1: the dialog ended
    int32_t ended_by;   // the button the dialog ended with, 0: still open
  };
  const Row rows[] = {
      {"Alt+Down opens", {kAltDown}, true, 0, 0},
      {"Alt+Up opens", {kAltUp}, true, 0, 0},
      {"a click opens, Escape closes", {kClick, kEscape}, false, 0, 0},
      {"Escape drops the highlight", {kAltDown, kDown, kDown, kEscape}, false, 0, 0},
      {"Return chooses", {kF4, kDown, kDown, kUp, kReturn}, false, 1, 0},
      {"F4 chooses too", {kF4, kDown, kDown, kF4}, false, 2, 0},
      {"closed, Down selects", {kDown}, false, 1, 0},
      {"closed, Return is OK", {kDown, kReturn}, false, -1, platform_id_ok},
      {"closed, Escape is Cancel", {kAltDown, kEscape, kEscape}, false, -1, platform_id_cancel},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Seen seen;
    platform_dialog* dialog =
        platform_dialog_create_modeless(kTemplate, nullptr, kProcedures, &seen);
    ASSERT_NE(dialog, nullptr);
    platform_window* window = platform_dialog_window(dialog);
    platform_window* list = control_of(dialog, kList);
    ASSERT_NE(list, nullptr);
    platform_control_focus(list);
    for (const Key& key : row.keys) {
      if (key.key == 0) {
        platform_window_headless_button(list, platform_mouse_button::left, true, 3, 3);
        platform_window_headless_button(list, platform_mouse_button::left, false, 3, 3);
      } else {
        platform_window_headless_key_with(window, key.key, key.key == platform_vk_escape ? 0x1B
                                                           : key.key == platform_vk_return ? '\r'
                                                                                           : 0,
                                          key.alt, platform_key_press::first);
      }
      message_pump_drain();
    }
    if (row.ended_by != 0) {
      EXPECT_EQ(seen.destroyed, 1);
      ASSERT_FALSE(seen.commands.empty());
      EXPECT_EQ(seen.commands.back(), std::make_pair(row.ended_by, kClicked));
      continue;
    }
    EXPECT_EQ(seen.destroyed, 0);
    EXPECT_EQ(platform_combobox_list(list) != nullptr, row.list_open);
    EXPECT_EQ(platform_dialog_current_selection(dialog, kList), row.selection);
    // Only a changed choice is told.
    const auto told = std::count(seen.commands.begin(), seen.commands.end(),
                                 std::make_pair(kList, platform_dialog_selection_changed));
    EXPECT_EQ(told, row.selection != 0 ? 1 : 0);
    platform_dialog_end(dialog, platform_id_cancel);
    message_pump_drain();
    EXPECT_EQ(seen.destroyed, 1);
  }
}

// On a screen a dialog is an owned dialog of one size to the window manager: made with its
// owner (a dialog that stands alone without), of the dialog class, its smallest size its own.
TEST_F(DrawnDialogTest, ADialogIsOwnedAndOfFixedSize) {
  platform_window* owner =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 640, 480}, "owner");
  ASSERT_NE(owner, nullptr);
  for (bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "standing alone" : "owned");
    platform_dialog_template dialog_template = kTemplate;
    dialog_template.style = alone ? platform_dialog_stands_alone : 0;
    Seen seen;
    platform_dialog* dialog =
        platform_dialog_create_modeless(dialog_template, owner, kProcedures, &seen);
    ASSERT_NE(dialog, nullptr);
    platform_window* window = platform_dialog_window(dialog);
    EXPECT_EQ(platform_window_owner(window), alone ? nullptr : owner);
    EXPECT_EQ(platform_window_parent(window), nullptr);
    const platform_size_hints hints = platform_window_size_hints(window);
    EXPECT_EQ(hints.min_width, 250);
    EXPECT_EQ(hints.min_height, 70);
    platform_dialog_end(dialog, platform_id_cancel);
    message_pump_drain();
  }
  platform_window_destroy(owner);
}

}  // namespace
}  // namespace ui_dialog_test
