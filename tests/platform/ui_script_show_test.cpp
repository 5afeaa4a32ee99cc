// The UI script's reading and clicking rules on the headless backend and the manual clock:
// show writes a numbered window's text or an open dialog's fields on standard error, one line
// each, and click presses and releases the left button at the middle of a numbered window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/ui.h"
#include "platform/window.h"
#include "tests/platform/ui_dialog_fixture.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace ui_dialog_test;

// One button message as the clicked window got it, with the position unpacked from lparam.
struct Press {
  uint32_t message;
  int32_t x, y;
};
std::vector<Press> presses;

// Records the button messages in presses and still hands each message on, so the window behaves as
// one without a test procedure.
intptr_t target_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                          intptr_t lparam) {
  if (message == platform_wm_lbuttondown || message == platform_wm_lbuttonup)
    presses.push_back({message, platform_lparam_x(lparam), platform_lparam_y(lparam)});
  return platform_window_default_procedure(window, message, wparam, lparam);
}

// Moves the clock first and then empties the queue, so that what has fallen due is handled before
// the caller checks. Calls add up: run_due(9) and then run_due(1) reach the rules at 10 ms.
void run_due(uint64_t milliseconds) {
  platform_clock_advance_ms(milliseconds);
  platform_message message;
  while (platform_peek_message(&message)) platform_dispatch_message(&message);
}

class UiScriptShow : public PlatformDialogTest {};

TEST_F(UiScriptShow, ShowsAWindowsTextAndAnOpenDialogsFields) {
  use_script(
      "show 50 1001 1002 1003 at 10\n"
      "show @3 at 10\n"
      "show 51 1001 at 10\n"
      "show @4 at 10\n"
      "show 50 1001 at 30\n");
  platform_window* main =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 100, 100}, "main");
  platform_window* other = platform_window_create(platform_window_kind::top_level, nullptr,
                                                  {0, 0, 40, 20}, "other\r\n\"window\"");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(other, nullptr);
  platform_ui_set_window_id(other, 3);
  Seen seen;
  platform_dialog* dialog = platform_dialog_create_modeless(kTemplate, main, kProcedures, &seen);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(platform_dialog_set_item_text(dialog, kName, "Bob"));
  ASSERT_TRUE(platform_dialog_set_current_selection(dialog, kList, 1));
  ASSERT_TRUE(platform_ui_script_start(main));
  {
    StderrCapture early;
    run_due(9);
    EXPECT_EQ(early.text(), "");
  }
  {
    StderrCapture due;
    // 9 + 1 = 10 ms, so the first four rules run together, in script order. The title's line break
    // is written as \r\n escapes to keep the report on one line, while its quotes stay as they
    // are.
    run_due(1);
    // An edit's text, a list's chosen entry, a button's caption; the text as it stands, on one
    // line.
    EXPECT_EQ(due.text(),
              "ui script: show 50 1001 \"Bob\"\n"
              "ui script: show 50 1002 \"twenty\"\n"
              "ui script: show 50 1003 \"Apply\"\n"
              "ui script: show @3 \"other\\r\\n\"window\"\"\n"
              "ui script: line 3: no dialog 51 open\n"
              "ui script: line 4: no window @4\n");
  }
  platform_dialog_destroy(dialog);
  StderrCapture closed;
  run_due(20);
  EXPECT_EQ(closed.text(), "ui script: line 5: no dialog 50 open\n");
  platform_ui_script_stop();
  platform_ui_set_window_id(nullptr, 3);
  platform_window_destroy(other);
  platform_window_destroy(main);
}

TEST_F(UiScriptShow, ClickPressesAndReleasesAtTheMiddleOfTheWindow) {
  use_script("click @3 at 20\n");
  platform_window* main =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 100, 100}, "main");
  const platform_window_class target_class{"click target", target_procedure, 0};
  // The child is 40 wide and 20 high, so its middle is 20,10 in its own coordinates. The same
  // point is 30,20 in main, so a click sent in the parent's coordinates would fail below.
  platform_window* target = platform_window_create_with(&target_class, platform_window_kind::child,
                                                        main, {10, 10, 50, 30}, "target", nullptr);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(target, nullptr);
  platform_ui_set_window_id(target, 3);
  // The list is shared by the whole file, so it is emptied before the script can click.
  presses.clear();
  ASSERT_TRUE(platform_ui_script_start(main));
  run_due(19);
  EXPECT_TRUE(presses.empty());
  run_due(1);
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].message, platform_wm_lbuttondown);
  EXPECT_EQ(presses[1].message, platform_wm_lbuttonup);
  for (const Press& press : presses) {
    EXPECT_EQ(press.x, 20);  // 40 x 20: the middle of its client area
    EXPECT_EQ(press.y, 10);
  }
  platform_ui_script_stop();
  platform_ui_set_window_id(nullptr, 3);
  platform_window_destroy(target);
  platform_window_destroy(main);
}

TEST_F(UiScriptShow, BadShowAndClickLinesAreReported) {
  use_script(
      "show at 10\n"
      "show 50 at 10\n"
      "show 50 x at 10\n"
      "show @3 1001 at 10\n"
      "click @3 now at 10\n"
      "show 70000 1 at 10\n");
  platform_window* main =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 10, 10}, "main");
  ASSERT_NE(main, nullptr);
  StderrCapture capture;
  // These lines fail while the script is read, so the start returns false and the reports are
  // there without moving the clock. The time is taken off the end first: "show at 10" leaves an
  // empty dialog id.
  EXPECT_FALSE(platform_ui_script_start(main));
  EXPECT_EQ(capture.text(),
            "ui script: line 1: show: bad dialog id ''\n"
            "ui script: line 2: show: no control ids\n"
            "ui script: line 3: show: bad control id 'x'\n"
            "ui script: line 4: show: a window or a dialog's fields\n"
            "ui script: line 5: click: a window only\n"
            "ui script: line 6: show: bad dialog id '70000'\n");
  platform_ui_script_stop();
  platform_window_destroy(main);
}

}  // namespace
