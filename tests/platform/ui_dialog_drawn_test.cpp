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
  EXPECT_EQ(count({kName, platform_dialog_text_changed}), 10);  // 5 deletions, 5 characters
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

}  // namespace
}  // namespace ui_dialog_test
