// The window system's keyboard focus, procedure replacement, enabling and window text on the
// headless backend.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/window.h"
#include "tests/support/message_pump.h"

namespace {

// One recorded message. The tests compare both the order of these and the window each one reached.
struct Seen {
  platform_window* window;
  uint32_t message;
  uintptr_t wparam;
};
// One list per thread, filled by record on the thread that runs the procedure, so it needs no
// lock.
thread_local std::vector<Seen> seen;

// Records what the windows are told, keys and focus notices among them.
intptr_t record(platform_window* window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  // Only these messages are kept, which lets the tests check exact counts without being upset by
  // others the windows receive.
  switch (message) {
    case platform_wm_keydown:
    case platform_wm_syskeydown:
    case platform_wm_char:
    case platform_wm_setfocus:
    case platform_wm_killfocus:
    case platform_wm_enable:
    case platform_wm_lbuttondown:
      seen.push_back({window, message, wparam});
      break;
    default:
      break;
  }
  return platform_window_default_procedure(window, message, wparam, lparam);
}
const platform_window_class recording{"recording", record, 0};

// Builds two separate top-level windows. `top` holds two children, and the second child holds the
// grandchild; `other` has no children. Each test starts with no focus and an empty record.
class WindowFocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    top = platform_window_create_with(&recording, platform_window_kind::popup, nullptr,
                                      {0, 0, 300, 200}, "top", nullptr);
    other = platform_window_create_with(&recording, platform_window_kind::popup, nullptr,
                                        {400, 0, 600, 200}, "other", nullptr);
    ASSERT_NE(top, nullptr);
    ASSERT_NE(other, nullptr);
    for (int i = 0; i < 2; ++i) {
      // The children don't overlap: the first spans rows 10 to 40, the second 50 to 80.
      children[i] = platform_window_create_with(&recording, platform_window_kind::child, top,
                                                {10, 10 + 40 * i, 110, 40 + 40 * i}, "", nullptr);
      ASSERT_NE(children[i], nullptr);
    }
    // A grandchild: the focus may lie deeper than one level.
    grandchild = platform_window_create_with(&recording, platform_window_kind::child, children[1],
                                             {0, 0, 20, 20}, "", nullptr);
    ASSERT_NE(grandchild, nullptr);
    // Messages left over from creation are delivered first and then forgotten, so a test sees only
    // what it causes itself.
    message_pump_drain();
    seen.clear();
  }
  void TearDown() override {
    // The focus is dropped first, then windows go from the innermost outwards, so none is
    // destroyed after its parent.
    platform_window_set_focus(nullptr);
    platform_window_destroy(grandchild);
    for (platform_window* child : children) platform_window_destroy(child);
    platform_window_destroy(top);
    platform_window_destroy(other);
    message_pump_drain();
  }
  platform_window* top = nullptr;
  platform_window* other = nullptr;
  platform_window* children[2] = {};
  platform_window* grandchild = nullptr;
};

TEST_F(WindowFocusTest, KeysGoToTheFocusedWindowWithinTheirTopLevelWindow) {
  struct Case {
    const char* name;
    int focus;    // -1 none, 0-1 a child, 2 the grandchild, 3 the other top-level window
    bool to_top;  // the key comes to `top` (else to `other`)
    int want;     // the window the key and its character reach, numbered as focus; 4: top
  };
  const Case cases[] = {
      {"no focus", -1, true, 4},
      {"first child", 0, true, 0},
      {"second child", 1, true, 1},
      {"grandchild", 2, true, 2},
      {"focus in another top-level window", 3, true, 4},
      {"key for another top-level window", 0, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matches the numbers in Case, so the same index serves for focus and want; 4 is
    // used only as a result.
    platform_window* windows[] = {children[0], children[1], grandchild, other, top};
    platform_window_set_focus(c.focus < 0 ? nullptr : windows[c.focus]);
    // Delivers anything the focus change left behind and clears it, so that the two messages
    // counted below come from the key alone.
    message_pump_drain();
    seen.clear();
    platform_window_headless_key(c.to_top ? top : other, 'A', 'a');
    message_pump_drain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, platform_wm_keydown);
    EXPECT_EQ(seen[1].message, platform_wm_char);
    EXPECT_EQ(seen[1].wparam, uintptr_t('a'));
    // With focus on the first child, a key for `other` must arrive at `other`, index 3: focus
    // under one top-level window doesn't draw keys meant for another.
    EXPECT_EQ(seen[0].window, windows[c.want]);
    EXPECT_EQ(seen[1].window, windows[c.want]);
  }
}

TEST_F(WindowFocusTest, FocusChangesTellBothWindows) {
  // The call returns the window that had the focus before, here none. The notice is checked
  // without draining the queue, so it must have arrived before the call returned.
  EXPECT_EQ(platform_window_set_focus(children[0]), nullptr);
  EXPECT_EQ(platform_window_focus(), children[0]);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].window, children[0]);
  EXPECT_EQ(seen[0].message, platform_wm_setfocus);
  EXPECT_EQ(seen[0].wparam, 0u);
  seen.clear();
  EXPECT_EQ(platform_window_set_focus(children[1]), children[0]);
  // The loser is told first, then the winner, and each notice carries the other window in its
  // wparam.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].window, children[0]);
  EXPECT_EQ(seen[0].message, platform_wm_killfocus);
  EXPECT_EQ(seen[0].wparam, reinterpret_cast<uintptr_t>(children[1]));
  EXPECT_EQ(seen[1].window, children[1]);
  EXPECT_EQ(seen[1].message, platform_wm_setfocus);
  EXPECT_EQ(seen[1].wparam, reinterpret_cast<uintptr_t>(children[0]));
  seen.clear();
  // Focusing the focused window again tells nobody.
  EXPECT_EQ(platform_window_set_focus(children[1]), children[1]);
  EXPECT_TRUE(seen.empty());
}

TEST_F(WindowFocusTest, DestroyingTheFocusedWindowLeavesNoFocus) {
  platform_window_set_focus(grandchild);
  platform_window_destroy(grandchild);
  // Cleared so that TearDown doesn't destroy the same window a second time.
  grandchild = nullptr;
  EXPECT_EQ(platform_window_focus(), nullptr);
  seen.clear();
  platform_window_headless_key(top, 'B', 'b');
  message_pump_drain();
  ASSERT_EQ(seen.size(), 2u);
  // With no focus left, the key falls back to the top-level window it came to, not to the
  // destroyed window's parent.
  EXPECT_EQ(seen[0].window, top);
}

TEST_F(WindowFocusTest, DisabledWindowsTakeNoInputAndLoseTheFocus) {
  platform_window_set_focus(grandchild);
  seen.clear();
  // Disabling the grandchild's parent takes the focus from the grandchild.
  EXPECT_TRUE(platform_window_enable(children[1], false));
  EXPECT_FALSE(platform_window_enabled(children[1]));
  EXPECT_EQ(platform_window_focus(), nullptr);
  // The grandchild loses the focus before its parent hears that it is disabled. The return value
  // of the enable call is the state before it: true here, false when the call is repeated below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].window, grandchild);
  EXPECT_EQ(seen[0].message, platform_wm_killfocus);
  EXPECT_EQ(seen[1].window, children[1]);
  EXPECT_EQ(seen[1].message, platform_wm_enable);
  EXPECT_EQ(seen[1].wparam, 0u);
  // A disabled window can take no focus, and no repeated WM_ENABLE comes.
  EXPECT_EQ(platform_window_set_focus(children[1]), nullptr);
  EXPECT_EQ(platform_window_focus(), nullptr);
  seen.clear();
  EXPECT_FALSE(platform_window_enable(children[1], false));
  EXPECT_TRUE(seen.empty());
  // Neither the pointer nor keys reach a disabled window.
  platform_window_headless_button(children[1], platform_mouse_button::left, true, 5, 5);
  // With no focus the key would go to `top`, so `top` has to be disabled as well for the key to
  // reach nobody.
  platform_window_enable(top, false);
  seen.clear();
  platform_window_headless_key(top, 'C', 'c');
  message_pump_drain();
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(platform_window_enable(top, true));
  EXPECT_FALSE(platform_window_enable(children[1], true));
  seen.clear();
  platform_window_headless_button(children[1], platform_mouse_button::left, true, 5, 5);
  message_pump_drain();
  // The same press at the same point now arrives, which shows that being disabled was what held it
  // back before.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, platform_wm_lbuttondown);
}

// A subclass: counts the characters, swallows 'x', and leaves the rest to the old procedure.
thread_local platform_window_procedure old_procedure = nullptr;
// Counts every character the subclass sees, the swallowed ones included.
thread_local int subclass_characters = 0;
intptr_t subclass(platform_window* window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == platform_wm_char) {
    ++subclass_characters;
    // Returning without calling the old procedure keeps 'x' from record, so it never enters the
    // seen list.
    if (wparam == 'x') return 0;
  }
  return old_procedure(window, message, wparam, lparam);
}

TEST_F(WindowFocusTest, ReplacedProcedureCallsTheOldOne) {
  // The returned procedure must be stored before any message reaches the window, since subclass
  // calls through old_procedure for nearly everything.
  old_procedure = platform_window_set_procedure(children[0], subclass);
  EXPECT_EQ(old_procedure, &record);
  subclass_characters = 0;
  platform_window_set_focus(children[0]);
  seen.clear();
  platform_window_headless_key(top, 'X', 'x');
  platform_window_headless_key(top, 'Y', 'y');
  message_pump_drain();
  // Both characters are counted, yet record sees three messages: the two key presses and only the
  // 'y' character.
  EXPECT_EQ(subclass_characters, 2);
  std::vector<uint32_t> messages;
  for (const Seen& s : seen) messages.push_back(s.message);
  EXPECT_EQ(messages,
            (std::vector<uint32_t>{platform_wm_keydown, platform_wm_keydown, platform_wm_char}));
  EXPECT_EQ(seen.back().wparam, uintptr_t('y'));
  // A window without a procedure gives back the default one.
  platform_window* bare =
      platform_window_create(platform_window_kind::child, top, {0, 0, 5, 5}, "");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(platform_window_set_procedure(bare, subclass), &platform_window_default_procedure);
  platform_window_destroy(bare);
}

TEST_F(WindowFocusTest, WindowTextThroughMessages) {
  EXPECT_EQ(platform_window_text(top), "top");
  EXPECT_TRUE(platform_window_set_text(top, "a longer title"));
  EXPECT_EQ(platform_window_text(top), "a longer title");
  EXPECT_STREQ(platform_window_title(top), "a longer title");
  // WM_GETTEXT keeps to the capacity, the terminator included.
  char small[5];
  // Filled with a nonzero byte so that a missing terminator would spoil the string comparison.
  // With 5 bytes of room, 4 characters are copied and the result is 4, the terminator not counted.
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(platform_window_send(top, platform_wm_gettext, sizeof small,
                                 reinterpret_cast<intptr_t>(small)),
            4);
  EXPECT_STREQ(small, "a lo");
  EXPECT_EQ(platform_window_send(top, platform_wm_gettext, 0, reinterpret_cast<intptr_t>(small)),
            0);
  EXPECT_TRUE(platform_window_set_text(top, ""));
  EXPECT_EQ(platform_window_text(top), "");
  platform_window_set_id(children[0], 1005);
  EXPECT_EQ(platform_window_id(children[0]), 1005);
  // The search climbs through children[1] to reach `top`, and a top-level window gives itself.
  EXPECT_EQ(platform_window_top_level(grandchild), top);
  EXPECT_EQ(platform_window_top_level(top), top);
}

}  // namespace
