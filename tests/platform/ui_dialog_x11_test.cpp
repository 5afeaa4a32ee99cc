// Dialogs and message boxes as the window manager sees them, on a private X server with and
// without openbox: xprop reads what each tells it (its owner, its type, its states, its one
// size), and under openbox what openbox then offers for it (_NET_WM_ALLOWED_ACTIONS) and its
// frame's close (Alt+F4, openbox's own binding, sends WM_DELETE_WINDOW).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui.h"
#include "platform/window.h"
#include "tests/platform/ui_dialog_fixture.h"
#include "tests/support/box_text_engine.h"
#include "tests/support/message_pump.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_openbox.h"
#include "tests/support/private_xvfb.h"
#include "tests/support/x11_wait.h"
#include "tests/support/x11_window_id.h"

namespace {

using namespace ui_dialog_test;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What every owned dialog and box tells the window manager: transient for its owner, a
// dialog, out of the task list and the pager, its size both its smallest and its largest.
void expect_owned_dialog(const std::string& properties, const std::string& owner,
                         const std::string& size) {
  EXPECT_TRUE(contains(properties, "WM_TRANSIENT_FOR(WINDOW): window id # " + owner))
      << properties;
  EXPECT_TRUE(contains(properties, "_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_DIALOG"))
      << properties;
  EXPECT_TRUE(contains(properties, "_NET_WM_STATE_SKIP_TASKBAR")) << properties;
  EXPECT_TRUE(contains(properties, "_NET_WM_STATE_SKIP_PAGER")) << properties;
  EXPECT_TRUE(contains(properties, "program specified minimum size: " + size)) << properties;
  EXPECT_TRUE(contains(properties, "program specified maximum size: " + size)) << properties;
}

// Where `window` is once two readings in a row agree (a window manager may still be placing
// it); an empty rectangle when it never settled.
platform_rect settled_rectangle(platform_window* window) {
  platform_rect at{};
  const bool settled = message_pump_until([&] {
    const platform_rect now = platform_window_rectangle(window);
    const bool same = now.left == at.left && now.top == at.top;
    at = now;
    return same;
  });
  return settled ? at : platform_rect{};
}

class UiDialogX11 : public PlatformDialogTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    PlatformDialogTest::SetUp();
    platform_clock_use_real();  // the server's and openbox's time
    if (!server_.running()) GTEST_SKIP() << server_.failure();
    if (GetParam()) {
      manager_ = std::make_unique<private_openbox>();
      if (!manager_->running()) GTEST_SKIP() << manager_->failure();
    }
    ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
    platform_window_set_text_renderer(&kBoxEngine);
  }
  void TearDown() override {
    platform_window_set_text_renderer(static_cast<const platform_text_engine*>(nullptr));
    if (server_.running()) EXPECT_TRUE(platform_window_use_backend(platform_backend::headless));
    manager_.reset();
    PlatformDialogTest::TearDown();
  }
  bool under_openbox() const { return GetParam(); }
  // xdotool's words that give `window` the keys.
  std::vector<std::string> keys_to(const std::string& window, const char* key) const {
    return {"xdotool", under_openbox() ? "windowactivate" : "windowfocus", "--sync", window, "key",
            key};
  }

  private_xvfb server_{"800x600x24"};
  std::unique_ptr<private_openbox> manager_;
};

// A dialog and a box over an owner. Under openbox the fixed dialog is offered neither
// maximising nor resizing, and its frame's close closes it as Cancel does. A dialog that
// stands alone (the sharing dialog's style) names no owner.
TEST_P(UiDialogX11, DialogsAndBoxesAreOwnedDialogsOfOneSize) {
  platform_window* owner =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 640, 480}, "owner");
  ASSERT_NE(owner, nullptr);
  const std::string owner_id = x11_window_id(owner);
  char owner_hex[32];
  std::snprintf(owner_hex, sizeof owner_hex, "0x%llx",
                static_cast<unsigned long long>(platform_window_native_id(owner)));

  Seen seen;
  platform_dialog* dialog = platform_dialog_create_modeless(kTemplate, owner, kProcedures, &seen);
  ASSERT_NE(dialog, nullptr);
  const std::string dialog_id = x11_window_id(platform_dialog_window(dialog));
  const std::string dialog_properties = x11_xprop_when(dialog_id, [&](const std::string& p) {
    return !under_openbox() || contains(p, "_NET_WM_ALLOWED_ACTIONS");
  });
  expect_owned_dialog(dialog_properties, owner_hex, "250 by 70");
  if (under_openbox()) {
    EXPECT_TRUE(contains(dialog_properties, "_NET_WM_ACTION_CLOSE")) << dialog_properties;
    EXPECT_FALSE(contains(dialog_properties, "_NET_WM_ACTION_MAXIMIZE")) << dialog_properties;
    EXPECT_FALSE(contains(dialog_properties, "_NET_WM_ACTION_RESIZE")) << dialog_properties;
  }

  // The box waits for its user on this thread; another reads it, then answers with Escape.
  std::string box_properties;
  std::thread user([&] {
    const std::string box = x11_window_named("Question");
    if (box.empty()) return;
    box_properties = x11_xprop_when(box, [&](const std::string& p) {
      return !under_openbox() || contains(p, "_NET_WM_ALLOWED_ACTIONS");
    });
    (void)oracle_tool_run(keys_to(box, "Escape"), nullptr);
  });
  const int32_t answer = platform_message_box(owner, "Go on?", "Question", platform_mb_okcancel);
  user.join();
  EXPECT_EQ(answer, platform_id_cancel);
  ASSERT_FALSE(box_properties.empty());
  expect_owned_dialog(box_properties, owner_hex, "");
  // Modal to its owner: the window manager keeps the focus on it.
  EXPECT_TRUE(contains(box_properties, "_NET_WM_STATE_MODAL")) << box_properties;

  if (under_openbox()) {
    // The frame's close: openbox asks the dialog to close (WM_DELETE_WINDOW), which is Cancel.
    ASSERT_EQ(oracle_tool_run(keys_to(dialog_id, "alt+F4"), nullptr), 0);
    ASSERT_TRUE(message_pump_until([&] { return seen.destroyed == 1; }));
    EXPECT_EQ(seen.commands.back(), std::make_pair(platform_id_cancel, kClicked));
  } else {
    platform_dialog_end(dialog, platform_id_cancel);
    message_pump_drain();
  }

  platform_dialog_template alone_template = kTemplate;
  alone_template.style = platform_dialog_stands_alone;
  Seen alone_seen;
  platform_dialog* alone =
      platform_dialog_create_modeless(alone_template, owner, kProcedures, &alone_seen);
  ASSERT_NE(alone, nullptr);
  const std::string alone_properties = x11_xprop(x11_window_id(platform_dialog_window(alone)));
  EXPECT_FALSE(contains(alone_properties, "WM_TRANSIENT_FOR")) << alone_properties;
  EXPECT_FALSE(contains(alone_properties, "_NET_WM_STATE_SKIP_TASKBAR")) << alone_properties;
  EXPECT_TRUE(contains(alone_properties, "_NET_WM_WINDOW_TYPE_DIALOG")) << alone_properties;
  platform_dialog_end(alone, platform_id_cancel);
  message_pump_drain();
  platform_window_destroy(owner);
}

// With a box open, the user clicks its owner, then presses Escape with no other aim: the key
// reaches the box (the owner, which waits for it, hands the focus on; openbox does so for a
// window it knows as modal), which answers Cancel.
TEST_P(UiDialogX11, AClickOnTheOwnerLeavesTheKeysWithItsBox) {
  platform_window* owner =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 640, 480}, "owner");
  ASSERT_NE(owner, nullptr);
  message_pump_drain();
  bool focused = false;
  std::thread user([&] {
    const std::string box = x11_window_named("Question");
    if (box.empty()) return;
    (void)x11_xprop_when(box, [&](const std::string& p) {
      return !under_openbox() || contains(p, "_NET_WM_ALLOWED_ACTIONS");
    });
    // The owner's bottom left, away from the box centred on it.
    (void)oracle_tool_run({"xdotool", "mousemove", "--sync", "40", "440", "click", "1"}, nullptr);
    // The box has the focus again before the key (its focus, as the server tells it).
    focused = eventually(
        [&] {
          std::string focus;
          return oracle_tool_run({"xdotool", "getwindowfocus"}, &focus) == 0 &&
                 std::strtoul(focus.c_str(), nullptr, 10) == std::strtoul(box.c_str(), nullptr, 10);
        },
        kX11WaitMs);
    // A focus that never came back: the box is answered directly, so the test ends (and fails).
    (void)oracle_tool_run(focused ? std::vector<std::string>{"xdotool", "key", "Escape"}
                                  : keys_to(box, "Escape"),
                          nullptr);
  });
  const int32_t answer = platform_message_box(owner, "Go on?", "Question", platform_mb_okcancel);
  user.join();
  EXPECT_TRUE(focused);
  EXPECT_EQ(answer, platform_id_cancel);
  platform_window_destroy(owner);
  message_pump_drain();
}

// A box raised on another thread than its owner's (as the SIP stack's refusal) is its owner's
// all the same: transient for it, modal, out of the task list; the owner's thread goes on
// running its own messages meanwhile. A second box on the same owner opens lower right of the
// first, both in sight.
TEST_P(UiDialogX11, ABoxOfAnotherThreadIsItsOwnersAndBoxesDoNotHideEachOther) {
  platform_window* owner =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 640, 480}, "owner");
  ASSERT_NE(owner, nullptr);
  char owner_hex[32];
  std::snprintf(owner_hex, sizeof owner_hex, "0x%llx",
                static_cast<unsigned long long>(platform_window_native_id(owner)));
  message_pump_drain();
  std::atomic<int32_t> first_answer{0}, second_answer{0};
  std::thread first([&] {
    first_answer = platform_message_box(owner, "First", "First box", platform_mb_ok);
  });
  const std::string first_box = x11_window_named("First box");
  std::thread second([&] {
    second_answer = platform_message_box(owner, "Second", "Second box", platform_mb_ok);
  });
  const std::string second_box = x11_window_named("Second box");
  ASSERT_FALSE(first_box.empty());
  ASSERT_FALSE(second_box.empty());
  const std::string properties = x11_xprop_when(first_box, [&](const std::string& p) {
    return !under_openbox() || contains(p, "_NET_WM_ALLOWED_ACTIONS");
  });
  expect_owned_dialog(properties, owner_hex, "");
  EXPECT_TRUE(contains(properties, "_NET_WM_STATE_MODAL")) << properties;
  // The owner's thread is not held: a message posted to it is run.
  bool ran = false;
  ASSERT_TRUE(platform_window_post(owner, platform_wm_user + 5, 0, 0));
  platform_message m;
  while (platform_peek_message(&m)) {
    ran = ran || (m.window == owner && m.message == platform_wm_user + 5);
    platform_dispatch_message(&m);
  }
  EXPECT_TRUE(ran);
  // Both boxes' places: the second lower right of the first.
  const auto corner = [](const std::string& id) {
    std::string info;
    int x = -1, y = -1;
    if (oracle_tool_run({"xwininfo", "-id", id}, &info) == 0) {
      const size_t at_x = info.find("Absolute upper-left X:"),
                   at_y = info.find("Absolute upper-left Y:");
      if (at_x != std::string::npos) std::sscanf(info.c_str() + at_x + 22, "%d", &x);
      if (at_y != std::string::npos) std::sscanf(info.c_str() + at_y + 22, "%d", &y);
    }
    return std::make_pair(x, y);
  };
  const auto first_at = corner(first_box), second_at = corner(second_box);
  EXPECT_GE(second_at.first - first_at.first, 20) << first_at.first << " " << second_at.first;
  EXPECT_GE(second_at.second - first_at.second, 20) << first_at.second << " " << second_at.second;
  (void)oracle_tool_run(keys_to(second_box, "Return"), nullptr);
  second.join();
  (void)oracle_tool_run(keys_to(first_box, "Return"), nullptr);
  first.join();
  EXPECT_EQ(first_answer.load(), platform_id_ok);
  EXPECT_EQ(second_answer.load(), platform_id_ok);
  platform_window_destroy(owner);
  message_pump_drain();
}

// Without a window manager a dialog the client maps takes the keys wherever the pointer is:
// Escape with the pointer over the bare root reaches it (Cancel).
TEST_P(UiDialogX11, AMappedDialogTakesTheKeysWhereverThePointerIs) {
  if (under_openbox()) GTEST_SKIP() << "the window manager's own focus rules";
  Seen seen;
  platform_dialog* dialog = platform_dialog_create_modeless(kTemplate, nullptr, kProcedures, &seen);
  ASSERT_NE(dialog, nullptr);
  message_pump_drain();
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", "795", "595", "key", "Escape"},
                            nullptr),
            0);
  ASSERT_TRUE(message_pump_until([&] { return seen.destroyed == 1; }));
  EXPECT_EQ(seen.commands.back(), std::make_pair(platform_id_cancel, kClicked));
}

// A list of twelve entries as the screen shows it: the wheel over the open list scrolls it
// (two notches down, its last eight entries); opened by the keys, Down ten times keeps the
// highlighted eleventh entry in view on its last row, and Return chooses it. Each entry is
// as many characters as its number (the box engine draws 6 pixels a character), so a row's
// text width on the screen names the entry it shows.
TEST_P(UiDialogX11, TheWheelAndTheKeysScrollALongListOnTheScreen) {
  // The fixture's dialog with twelve entries in its list, the first chosen.
  constexpr platform_dialog_procedures long_list{
      [](platform_dialog* dialog, void*) {
        for (int i = 1; i <= 12; ++i)
          (void)platform_dialog_add_string(dialog, kList, std::string(size_t(i), 'w').c_str());
        (void)platform_dialog_set_current_selection(dialog, kList, 0);
      },
      command, message, destroyed};
  Seen seen;
  platform_dialog* dialog = platform_dialog_create_modeless(kTemplate, nullptr, long_list, &seen);
  ASSERT_NE(dialog, nullptr);
  ASSERT_EQ(platform_dialog_item_count(dialog, kList), 12);
  platform_window* combo = nullptr;
  for (platform_window* child : platform_window_children(platform_dialog_window(dialog)))
    if (platform_window_id(child) == kList) combo = child;
  ASSERT_NE(combo, nullptr);
  const platform_rect at = settled_rectangle(platform_dialog_window(dialog));
  ASSERT_GT(at.right, at.left);
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  // The rows of the open list on the screen: each row's entry number (its text's width over 6),
  // negative for a highlighted row; empty while the list is not (yet) shown as asked.
  auto rows_shown = [&] {
    std::vector<int32_t> rows;
    platform_window* list = platform_combobox_list(combo);
    if (list == nullptr) return rows;
    const platform_rect r = platform_window_rectangle(list);
    const int32_t width = r.right - r.left, height = r.bottom - r.top;
    const std::vector<uint8_t> shot = xvfb_screenshot(server_.display(), x11_window_id(list),
                                                      scratch.path());
    if (shot.size() != size_t(width) * size_t(height) * 4) return rows;
    auto pixel = [&](int32_t x, int32_t y) {
      const uint8_t* p = &shot[(size_t(y) * size_t(width) + size_t(x)) * 4];
      return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    };
    const int32_t entry = height / 8;
    for (int32_t row = 0; row < 8; ++row) {
      const int32_t y = row * entry + entry / 2;
      const bool highlighted = pixel(2, y) == 0x0078D7u;
      const uint32_t ink = highlighted ? 0xFFFFFFu : 0x000000u;
      int32_t inked = 0;
      for (int32_t x = 1; x < width - 12; ++x) inked += pixel(x, y) == ink;
      rows.push_back(highlighted ? -(inked / 6) : inked / 6);
    }
    return rows;
  };
  auto shows = [&](const std::vector<int32_t>& expected) {
    std::vector<int32_t> last;
    const bool seen_it = message_pump_until([&] { return (last = rows_shown()) == expected; },
                                            std::chrono::milliseconds(kX11WaitMs));
    if (!seen_it) {
      std::string text;
      for (int32_t row : last) text += std::to_string(row) + " ";
      ADD_FAILURE() << "rows shown: " << text;
    }
    return seen_it;
  };
  // Opened by a click on its box: the first eight, the first highlighted.
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", std::to_string(at.left + 100),
                             std::to_string(at.top + 30), "click", "1"},
                            nullptr),
            0);
  ASSERT_TRUE(shows({-1, 2, 3, 4, 5, 6, 7, 8}));
  // Two notches toward the user over the list's right part (the scroll bar, where the pointer
  // highlights nothing): its last eight entries.
  const platform_rect list = platform_window_rectangle(platform_combobox_list(combo));
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", std::to_string(list.right - 5),
                             std::to_string((list.top + list.bottom) / 2), "click", "--repeat",
                             "2", "5"},
                            nullptr),
            0);
  EXPECT_TRUE(shows({5, 6, 7, 8, 9, 10, 11, 12}));
  // Escape closes it (the keys held by the list until then); Alt+Down opens it again from the
  // choice, the pointer away from it.
  ASSERT_EQ(oracle_tool_run({"xdotool", "key", "Escape"}, nullptr), 0);
  ASSERT_TRUE(message_pump_until([&] { return platform_combobox_list(combo) == nullptr; }));
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", std::to_string(at.left + 5),
                             std::to_string(at.top + 5), "key", "alt+Down"},
                            nullptr),
            0);
  ASSERT_TRUE(shows({-1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(oracle_tool_run({"xdotool", "key", "--repeat", "10", "Down"}, nullptr), 0);
  EXPECT_TRUE(shows({4, 5, 6, 7, 8, 9, 10, -11}));
  ASSERT_EQ(oracle_tool_run({"xdotool", "key", "Return"}, nullptr), 0);
  EXPECT_TRUE(message_pump_until([&] { return platform_combobox_list(combo) == nullptr; }));
  EXPECT_EQ(platform_dialog_current_selection(dialog, kList), 10);
  platform_dialog_end(dialog, platform_id_cancel);
  message_pump_drain();
}

// A box raised on another thread than its owner's (as the SIP stack's refusal) keeps the keys
// while it is up: a click on its owner leaves them with the box (openbox's rule for a modal
// box; without a window manager the owner's thread hands them on). Answered, it hands them
// back to its owner, with the pointer left over the desktop (where the server's own rule would
// send them without a window manager): a key then reaches the owner.
TEST_P(UiDialogX11, ABoxOfAnotherThreadKeepsTheKeysAndGivesThemBackWhenItCloses) {
  struct Keys {
    std::atomic<int32_t> escapes{0};
    static intptr_t procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                              intptr_t lparam) {
      auto* keys = static_cast<Keys*>(platform_window_user_data(window));
      if (keys != nullptr && message == platform_wm_keydown && wparam == platform_vk_escape)
        ++keys->escapes;
      return platform_window_default_procedure(window, message, wparam, lparam);
    }
  } keys;
  const platform_window_class owner_class{"key owner", Keys::procedure, 0};
  platform_window* owner = platform_window_create_with(
      &owner_class, platform_window_kind::top_level, nullptr, {0, 0, 640, 480}, "owner", nullptr);
  ASSERT_NE(owner, nullptr);
  platform_window_set_user_data(owner, &keys);
  const std::string owner_id = x11_window_id(owner);
  message_pump_drain();
  // Whether the server's focus is window `id` (decimal as xdotool writes it, or 0x hex).
  auto focus_is = [](const std::string& id) {
    std::string focus;
    return oracle_tool_run({"xdotool", "getwindowfocus"}, &focus) == 0 &&
           std::strtoul(focus.c_str(), nullptr, 10) == std::strtoul(id.c_str(), nullptr, 0);
  };
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", "795", "595"}, nullptr), 0);
  std::atomic<int32_t> answer{0};
  std::thread raiser([&] {
    answer = platform_message_box(owner, "Refused", "Other thread's box", platform_mb_ok);
  });
  const std::string box = x11_window_named("Other thread's box");
  ASSERT_FALSE(box.empty());
  // The box has the keys (it took them when mapped), and keeps them when the owner's bottom
  // left, away from the box, is clicked. The owner's thread runs its messages meanwhile, as it
  // does while the box is up.
  EXPECT_TRUE(message_pump_until([&] { return focus_is(box); }));
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", "40", "440", "click", "1"}, nullptr),
            0);
  EXPECT_TRUE(message_pump_until([&] { return focus_is(box); }));
  // Return answers it, the pointer back over the desktop.
  ASSERT_EQ(
      oracle_tool_run({"xdotool", "mousemove", "--sync", "795", "595", "key", "Return"}, nullptr),
      0);
  ASSERT_TRUE(message_pump_until([&] { return answer.load() != 0; }));
  raiser.join();
  EXPECT_EQ(answer.load(), platform_id_ok);
  EXPECT_TRUE(message_pump_until([&] { return focus_is(owner_id); }));
  ASSERT_EQ(oracle_tool_run({"xdotool", "key", "Escape"}, nullptr), 0);
  EXPECT_TRUE(message_pump_until([&] { return keys.escapes.load() == 1; }));
  platform_window_destroy(owner);
  message_pump_drain();
}

// A dialog near the screen's bottom: its list, clicked open, opens above its box with every
// entry on the screen; a click elsewhere in the dialog then closes it, the choice as it was.
TEST_P(UiDialogX11, AListNearTheBottomOpensAboveAndAClickElsewhereClosesIt) {
  Seen seen;
  platform_dialog* dialog = platform_dialog_create_modeless(kTemplate, nullptr, kProcedures, &seen);
  ASSERT_NE(dialog, nullptr);
  platform_dialog_move(dialog, {300, 600 - 70});
  // Where the window manager lets it be (openbox keeps its frame on the screen).
  const platform_rect at = settled_rectangle(platform_dialog_window(dialog));
  ASSERT_GT(at.right, at.left);
  const int32_t box_top = at.top + 24, box_bottom = at.top + 36;
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", std::to_string(at.left + 100),
                             std::to_string(at.top + 30), "click", "1"},
                            nullptr),
            0);
  std::string line;
  ASSERT_TRUE(message_pump_until([&] { return !(line = x11_tree_line("list")).empty(); }));
  const x11_tree_place list = x11_place_of(line);
  EXPECT_GT(600 - box_bottom, 0);
  EXPECT_EQ(list.y + list.height, box_top) << line;
  EXPECT_GE(list.y, 0) << line;
  EXPECT_LE(list.y + list.height, 600) << line;
  // The name field's label, left of the list (which covers the field above its box).
  ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", "--sync", std::to_string(at.left + 30),
                             std::to_string(at.top + 10), "click", "1"},
                            nullptr),
            0);
  EXPECT_TRUE(message_pump_until([&] { return x11_tree_line("list").empty(); }));
  EXPECT_EQ(platform_dialog_current_selection(dialog, kList), 0);
  platform_dialog_end(dialog, platform_id_cancel);
  message_pump_drain();
}

// An open list goes with its dialog's focus and place: it closes, the choice as it was, when
// another window takes the focus (the server's word without a window manager, openbox's
// activation with one), when the dialog is moved (by another program, through openbox where
// it runs) and, under openbox, when its title is pressed to drag it.
TEST_P(UiDialogX11, AListClosesWhenItsDialogMovesOrLosesTheFocus) {
  platform_window* other =
      platform_window_create(platform_window_kind::top_level, nullptr, {400, 300, 700, 500}, "other");
  ASSERT_NE(other, nullptr);
  const std::string other_id = x11_window_id(other);
  Seen seen;
  platform_dialog* dialog = platform_dialog_create_modeless(kTemplate, nullptr, kProcedures, &seen);
  ASSERT_NE(dialog, nullptr);
  platform_window* window = platform_dialog_window(dialog);
  const std::string dialog_id = x11_window_id(window);
  auto settled = [&] { return settled_rectangle(window); };

  // Opens the list by a click on its box; false when it never showed. Each click is a few
  // pixels right of the last (xdotool's --sync waits for a move, which a pointer already in
  // place never makes).
  int32_t opened = 0;
  auto open_list = [&] {
    const platform_rect at = settled();
    if (oracle_tool_run({"xdotool", "mousemove", "--sync", std::to_string(at.left + 90 + 4 * opened++),
                         std::to_string(at.top + 30), "click", "1"},
                        nullptr) != 0)
      return false;
    return message_pump_until([&] { return !x11_tree_line("list").empty(); });
  };
  auto list_closed = [&] { return message_pump_until([&] { return x11_tree_line("list").empty(); }); };

  // Another window takes the focus.
  ASSERT_TRUE(open_list());
  ASSERT_EQ(oracle_tool_run({"xdotool", under_openbox() ? "windowactivate" : "windowfocus",
                             other_id},
                            nullptr),
            0);
  EXPECT_TRUE(list_closed()) << "focus";
  EXPECT_EQ(platform_dialog_current_selection(dialog, kList), 0);

  // Another program moves the dialog.
  ASSERT_TRUE(open_list());
  const platform_rect before = settled();
  ASSERT_EQ(oracle_tool_run({"xdotool", "windowmove", dialog_id, "60", "80"}, nullptr), 0);
  EXPECT_TRUE(list_closed()) << "windowmove";
  EXPECT_NE(settled().left, before.left);
  EXPECT_EQ(platform_dialog_current_selection(dialog, kList), 0);

  if (under_openbox()) {
    // A press on the title with the list open closes it (the press goes no further, as the
    // press that closes any pop-up); the title dragged then moves the dialog, the list closed.
    ASSERT_TRUE(open_list());
    const platform_rect from = settled();
    const int32_t title_y = from.top - 8;
    auto pointer = [&](int32_t x, const char* then) {
      return oracle_tool_run({"xdotool", "mousemove", "--sync", std::to_string(x),
                              std::to_string(title_y), then, "1"},
                             nullptr);
    };
    ASSERT_EQ(pointer(from.left + 60, "click"), 0);
    EXPECT_TRUE(list_closed()) << "press on the title";
    ASSERT_EQ(pointer(from.left + 64, "mousedown"), 0);
    for (int step = 1; step <= 5; ++step)
      (void)oracle_tool_run({"xdotool", "mousemove", "--sync",
                             std::to_string(from.left + 64 + 20 * step), std::to_string(title_y)},
                            nullptr);
    ASSERT_EQ(oracle_tool_run({"xdotool", "mouseup", "1"}, nullptr), 0);
    EXPECT_TRUE(message_pump_until(
        [&] { return platform_window_rectangle(window).left >= from.left + 60; }))
        << platform_window_rectangle(window).left << " from " << from.left;
    EXPECT_TRUE(x11_tree_line("list").empty());
    EXPECT_EQ(platform_dialog_current_selection(dialog, kList), 0);
  }
  platform_dialog_end(dialog, platform_id_cancel);
  platform_window_destroy(other);
  message_pump_drain();
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, UiDialogX11, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("under_openbox")
                                             : std::string("without_a_window_manager");
                         });

}  // namespace
