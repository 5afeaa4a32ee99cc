/*
 * Checks the UI script, the window class table and the desktop rectangle on the headless window
 * system with a manual clock. Message box, dialog and class tests call the platform functions on
 * the test's own thread. Most timed rules run against an AppThread, whose window procedure puts
 * the input it gets in the shared list seen, under seen_mutex. Such a test sets the script before
 * starting it on a main window, moves the clock, waits for the application to go idle and then
 * compares the list. Faulty scripts are judged by what they write on standard error.
 */
#include "platform/ui.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/message_pump.h"
#include "tests/platform/ui_script_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

class PlatformUiTest : public UiScriptFixture {};

// --- Message boxes ---

struct BoxCase {
  const char* title;
  const char* text;
  uint32_t flags;
  // The button's id: the one a matching rule names, or else the fallback, which is No for yes/no,
  // Cancel for OK/Cancel and OK for a box with OK alone.
  int32_t want;
  const char* stderr_line;  // "": answered by the script, nothing written
};
// In order: rules are used up as the boxes come.
const BoxCase kBoxCases[] = {
    {"Quit", "Leave?", platform_mb_yesno, platform_id_yes, ""},
    {"Quit", "Leave?", platform_mb_yesno, platform_id_yes, ""},  // the last rule stays
    {"Save", "Keep it?", platform_mb_okcancel, platform_id_cancel, ""},
    {"Save", "Keep it?", platform_mb_okcancel, platform_id_ok, ""},  // the next unused one
    {"Save", "Keep it?", platform_mb_okcancel, platform_id_ok, ""},
    {"Call: failed", "x", platform_mb_ok, platform_id_ok, ""},  // a title with a colon
    {"Other", "really?\nsure", platform_mb_yesno | platform_mb_iconwarning, platform_id_no,
     "box Other: really?\\nsure\n"},
    {"Other", "", platform_mb_okcancel, platform_id_cancel, "box Other: \n"},
    {"Plain", "fine", platform_mb_ok | platform_mb_iconinformation | platform_mb_topmost |
                          platform_mb_setforeground,
     platform_id_ok, "box Plain: fine\n"},
    // A rule whose button the box lacks does not answer it.
    {"Delete", "sure?", platform_mb_ok, platform_id_ok, "box Delete: sure?\n"},
    {"Delete", "sure?", platform_mb_yesno, platform_id_no, ""},
    // Titles are matched exactly.
    {"quit", "Leave?", platform_mb_yesno, platform_id_no, "box quit: Leave?\n"},
};

// All rows share one script and its used-up rules, so moving a row changes the answers. Save shows
// it: the first box takes the Cancel rule, the second the OK rule, and the third gets OK again
// because the last rule stays. The Delete rule is not used up by the box without a No button and
// answers the next one.
TEST_F(PlatformUiTest, BoxesAnsweredByTitleElseTheSafeButton) {
  // The last colon parts title from button, so "box Call: failed: ok" answers a box titled "Call:
  // failed" with OK. Button names are taken in either case, as "yes" and "ok" show.
  use_script(
      "box Quit: yes\n"
      "box Save: Cancel\n"
      "box Save: OK\n"
      "box Call: failed: ok\n"
      "box Delete: No\n");
  for (const BoxCase& c : kBoxCases) {
    SCOPED_TRACE(std::string(c.title) + " / " + c.text);
    // A capture for each row, so that its text holds the output of that one box.
    StderrCapture capture;
    int32_t got = platform_message_box(nullptr, c.text, c.title, c.flags);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(capture.text(), c.stderr_line);
  }
}

// --- Window classes ---

int32_t created_count = 0;
// Counts creations, which lets the test see that a window made by class name really runs the
// registered procedure.
intptr_t counting_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                            intptr_t lparam) {
  if (message == platform_wm_create) ++created_count;
  return platform_window_default_procedure(window, message, wparam, lparam);
}

TEST_F(PlatformUiTest, ClassesRegisteredByName) {
  // A class needs a name: empty and null are both refused.
  EXPECT_FALSE(platform_ui_register_class({"", counting_procedure, 1, 2, 0}));
  EXPECT_FALSE(platform_ui_register_class({nullptr, counting_procedure, 1, 2, 0}));
  std::string name = "MainFrame";
  ASSERT_TRUE(platform_ui_register_class(
      {name.c_str(), counting_procedure, 101, 32512, platform_class_double_clicks}));
  name = "changed";  // the table keeps its own copy
  // A second registration under the same name is refused and leaves the first entry alone; the
  // lookup below still finds icon 101 and not 0.
  EXPECT_FALSE(platform_ui_register_class({"MainFrame", nullptr, 0, 0, 0}));
  platform_ui_class found{};
  ASSERT_TRUE(platform_ui_find_class("MainFrame", &found));
  EXPECT_STREQ(found.name, "MainFrame");
  EXPECT_EQ(found.icon_id, 101);
  EXPECT_EQ(found.cursor_id, 32512);
  EXPECT_EQ(found.procedure, &counting_procedure);

  // An unknown class name and a null one both give no window.
  EXPECT_EQ(platform_ui_create_window("NoSuchClass", platform_window_kind::top_level, nullptr,
                                      {0, 0, 10, 10}, "x", nullptr),
            nullptr);
  EXPECT_EQ(platform_ui_create_window(nullptr, platform_window_kind::top_level, nullptr,
                                      {0, 0, 10, 10}, "x", nullptr),
            nullptr);
  created_count = 0;
  platform_window* window = platform_ui_create_window(
      "MainFrame", platform_window_kind::top_level, nullptr, {0, 0, 40, 30}, "main", nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(created_count, 1);
  EXPECT_STREQ(platform_window_title(window), "main");
  // The class style reached the window: two quick presses are a double click.
  platform_window_headless_button(window, platform_mouse_button::left, true, 5, 5);
  // The manual clock stands still between the presses and both land at 5,5, so the second one
  // arrives as a double click.
  platform_window_headless_button(window, platform_mouse_button::left, true, 5, 5);
  std::vector<uint32_t> buttons;
  platform_message message;
  // The messages are only read, not dispatched, and those other than the two button messages are
  // dropped.
  while (platform_peek_message(&message))
    if (message.message == platform_wm_lbuttondown || message.message == platform_wm_lbuttondblclk)
      buttons.push_back(message.message);
  EXPECT_EQ(buttons, (std::vector<uint32_t>{platform_wm_lbuttondown, platform_wm_lbuttondblclk}));
  platform_window_destroy(window);

  EXPECT_TRUE(platform_ui_unregister_class("MainFrame"));
  // The name is already gone, so a second removal reports false, and from here on lookup and
  // creation by that name fail too.
  EXPECT_FALSE(platform_ui_unregister_class("MainFrame"));
  EXPECT_FALSE(platform_ui_find_class("MainFrame", &found));
  EXPECT_EQ(platform_ui_create_window("MainFrame", platform_window_kind::top_level, nullptr,
                                      {0, 0, 10, 10}, "x", nullptr),
            nullptr);
}

// --- Desktop ---

TEST_F(PlatformUiTest, DesktopIsThePrimaryMonitor) {
  // With no monitor layout set, the setting alone gives the size, with the origin at 0,0.
  platform_settings_set(platform_setting::desktop, "800x600");
  platform_rect desktop = platform_ui_desktop_rectangle();
  EXPECT_EQ(desktop.left, 0);
  EXPECT_EQ(desktop.right, 800);
  EXPECT_EQ(desktop.bottom, 600);
  platform_display_device devices[2] = {{"DISPLAY1", true, true, false},
                                        {"DISPLAY2", true, false, false}};
  // The primary monitor, DISPLAY1, lies left of the origin and is 1280 wide, from -1280 to 0.
  // Taking the monitor at 0,0 instead would give DISPLAY2's 1920 x 1080 and fail.
  platform_monitor layout[2] = {{{-1280, 0, 0, 1024}, "DISPLAY1"},
                                {{0, 0, 1920, 1080}, "DISPLAY2"}};
  platform_window_headless_set_layout(devices, 2, layout, 2);
  desktop = platform_ui_desktop_rectangle();
  EXPECT_EQ(desktop.left, -1280);
  EXPECT_EQ(desktop.right, 0);
  EXPECT_EQ(desktop.bottom, 1024);
  // The headless work area is the whole desktop, with nothing taken off for a task bar.
  platform_rect work = platform_ui_work_area();
  EXPECT_EQ(work.left, desktop.left);
  EXPECT_EQ(work.top, desktop.top);
  EXPECT_EQ(work.right, desktop.right);
  EXPECT_EQ(work.bottom, desktop.bottom);
  // A layout with no devices and no monitors gives a desktop of zero width, not the 800 from the
  // setting.
  platform_window_headless_set_layout(devices, 0, layout, 0);
  desktop = platform_ui_desktop_rectangle();
  EXPECT_EQ(desktop.right - desktop.left, 0);
  // The fixture resets neither the layout nor the desktop setting, so both are put back here for
  // the tests that follow.
  platform_window_headless_set_layout(nullptr, 0, nullptr, 0);
  platform_settings_set(platform_setting::desktop, nullptr);
}

// --- Timed rules, on an application thread driven by the manual clock ---

constexpr uint32_t cm_call_up = platform_wm_user + 40;

// One input message as app_procedure got it. lparam is not kept, so the tests do not compare it.
struct Seen {
  bool to_main;
  uint32_t message;
  uintptr_t wparam;
};
// Guards seen, which the application's thread fills while the test's thread clears and copies it.
std::mutex seen_mutex;
std::vector<Seen> seen;
// Needs no lock: the application's thread sets and reads it, and the test's thread clears it only
// after joining that thread. It is still null while the main window is being created, so messages
// sent then do not count as the main window's.
platform_window* app_main = nullptr;

// Runs for both windows of the application. Messages of the main window are shown to the script,
// which is how an "after" rule learns that its message has come, and key, character and command
// messages of either window are recorded.
intptr_t app_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                       intptr_t lparam) {
  if (window == app_main) platform_ui_script_observe(message);
  if (message == platform_wm_keydown || message == platform_wm_char ||
      message == platform_wm_command) {
    std::lock_guard lock(seen_mutex);
    seen.push_back({window == app_main, message, wparam});
  }
  // Only the main window ends the application. The other one is destroyed after the loop has ended
  // and must not stop the script or post a second quit message.
  if (message == platform_wm_destroy && window == app_main) {
    platform_ui_script_stop();
    platform_post_quit_message(0);
  }
  return platform_window_default_procedure(window, message, wparam, lparam);
}

// The application's thread: a main window, a second window numbered 7, the script started on
// it, and the usual message loop until the main window closes.
class AppThread {
 public:
  // Returns when the thread has published its main window or the wait has run out, so a test
  // checks main() for null before using it. The script and the empty list are in place before the
  // thread starts, as the thread uses both.
  explicit AppThread(const char* script) {
    platform_ui_script_reset();
    platform_settings_set(platform_setting::ui_script, script);
    // Comes after the reset and before the script starts, so that "after CM_CALL_UP" can be
    // matched to a message number.
    platform_ui_script_name_message(cm_call_up, "CM_CALL_UP");
    {
      std::lock_guard lock(seen_mutex);
      seen.clear();
    }
    thread_ = std::thread([this] {
      const platform_window_class app_class{"app", app_procedure, 0};
      app_main = platform_window_create_with(&app_class, platform_window_kind::top_level,
                                             nullptr, {0, 0, 320, 240}, "main", nullptr);
      platform_window* other = platform_window_create_with(
          &app_class, platform_window_kind::top_level, nullptr, {0, 0, 80, 20}, "other", nullptr);
      // Rules with @7 go to this window; those without a window number go to the main one.
      platform_ui_set_window_id(other, 7);
      started_ = platform_ui_script_start(app_main);
      // Stored last: a test that sees the window here also sees started_ and knows that window 7
      // has its number.
      main_.store(app_main);
      platform_message message;
      // The loop ends when platform_get_message returns 0 for the quit message that app_procedure
      // posts.
      while (platform_get_message(&message) > 0) {
        platform_translate_message(&message);
        platform_dispatch_message(&message);
      }
      platform_window_destroy(other);
    });
    // Only a hang guard: the thread makes its windows at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (main_.load() == nullptr && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  }
  ~AppThread() {
    // The close is posted because the windows belong to the other thread. There it leads to the
    // main window's destruction, app_procedure posts the quit message, the loop ends and the join
    // returns.
    if (main_.load() != nullptr) platform_window_post(main_.load(), platform_wm_close, 0, 0);
    thread_.join();
    // Cleared after the join so that the next application's windows are not compared with a
    // destroyed one.
    app_main = nullptr;
  }
  platform_window* main() const { return main_.load(); }
  bool started() const { return started_; }
  // Moves the clock and waits until the application has done all it now has to.
  void advance(uint64_t milliseconds) {
    // Without the wait a test could read seen before the application's thread had handled what the
    // new time made due. A step of 0 moves no time and just waits.
    platform_clock_advance_ms(milliseconds);
    platform_window_wait_idle(main_.load());
  }

 private:
  std::thread thread_;
  std::atomic<platform_window*> main_{nullptr};
  bool started_ = false;  // written before main_, read after it
};

// Returns a copy made under the lock, so the caller can compare it while the application's thread
// keeps running.
std::vector<Seen> seen_input() {
  std::lock_guard lock(seen_mutex);
  return seen;
}

// Lets EXPECT_EQ compare whole lists, so the order of messages counts as well as their content.
bool operator==(const Seen& a, const Seen& b) {
  return a.to_main == b.to_main && a.message == b.message && a.wparam == b.wparam;
}
// Googletest calls this to print an entry when a comparison fails; message and wparam come out in
// hexadecimal.
void PrintTo(const Seen& s, std::ostream* out) {
  *out << (s.to_main ? "main " : "other ") << std::hex << s.message << " " << s.wparam;
}

// The delay runs from the first message. 200 + 299 = 499 ms after it there is no key yet, and 1 ms
// more brings it. Had the second message started the delay afresh, the key would have come at 200
// + 500 = 700 ms.
TEST_F(PlatformUiTest, KeyAfterAMessageOnTheManualClock) {
  AppThread app("key End after CM_CALL_UP 500\n");
  ASSERT_NE(app.main(), nullptr);
  ASSERT_TRUE(app.started());
  app.advance(1000);  // before the message, time alone does nothing
  ASSERT_TRUE(platform_window_post(app.main(), cm_call_up, 0, 0));
  // Waits until the posted message has been seen, so that the 500 ms are counted from this point
  // on the clock.
  app.advance(0);
  app.advance(200);
  // Seen again: the rule is not armed a second time.
  ASSERT_TRUE(platform_window_post(app.main(), cm_call_up, 0, 0));
  app.advance(299);
  EXPECT_TRUE(seen_input().empty());
  app.advance(1);
  const std::vector<Seen> one_key = {{true, platform_wm_keydown, platform_vk_end}};
  EXPECT_EQ(seen_input(), one_key);
  // Long enough for a second key to show up if the repeated message had armed the rule again.
  app.advance(5000);
  EXPECT_EQ(seen_input(), one_key);
}

struct TimedCase {
  const char* script;
  uint32_t due_ms;  // from the start
  std::vector<Seen> want;
};

// Each case is checked at three points: 1 ms before it is due, when it is due, and 10 seconds
// later, when nothing more may have come.
TEST_F(PlatformUiTest, TimedRulesArriveWhenDue) {
  // A letter gives its capital as the key and the typed letter as the character, so "a" is key 'A'
  // and then character 'a'. The 1 in "type 1 x" has no @ and is therefore text: three characters,
  // space included, go to the main window.
  const TimedCase cases[] = {
      {"key Return at 300", 300,
       {{true, platform_wm_keydown, platform_vk_return}, {true, platform_wm_char, '\r'}}},
      {"key f5 at 10", 10, {{true, platform_wm_keydown, 0x74}}},
      {"type @7 ab at 100", 100,
       {{false, platform_wm_keydown, 'A'},
        {false, platform_wm_char, 'a'},
        {false, platform_wm_keydown, 'B'},
        {false, platform_wm_char, 'b'}}},
      {"type 1 x at 0", 0,
       {{true, platform_wm_keydown, '1'},
        {true, platform_wm_char, '1'},
        {true, platform_wm_keydown, ' '},
        {true, platform_wm_char, ' '},
        {true, platform_wm_keydown, 'X'},
        {true, platform_wm_char, 'x'}}},
      // Punctuation comes with the key that types it (Shift+3 for '#'), never End or Home.
      {"type #%=- at 20", 20,
       {{true, platform_wm_keydown, '3'},
        {true, platform_wm_char, '#'},
        {true, platform_wm_keydown, '5'},
        {true, platform_wm_char, '%'},
        {true, platform_wm_keydown, platform_vk_oem_plus},
        {true, platform_wm_char, '='},
        {true, platform_wm_keydown, platform_vk_oem_minus},
        {true, platform_wm_char, '-'}}},
      {"command 16 at 50", 50, {{true, platform_wm_command, 16}}},
      // Two rules due together both run, in script order.
      {"command 2 at 40\ncommand 1 at 40", 40,
       {{true, platform_wm_command, 2}, {true, platform_wm_command, 1}}},
  };
  for (const TimedCase& c : cases) {
    SCOPED_TRACE(c.script);
    // A new application for each case, with its own windows and an empty list; it is closed and
    // joined at the end of the round.
    AppThread app(c.script);
    ASSERT_NE(app.main(), nullptr);
    ASSERT_TRUE(app.started());
    // A rule due at 0 has no earlier moment to check, and 0 - 1 would wrap to 4294967295 in this
    // unsigned field.
    if (c.due_ms > 0) {
      app.advance(c.due_ms - 1);
      EXPECT_TRUE(seen_input().empty());
    }
    app.advance(1);
    EXPECT_EQ(seen_input(), c.want);
    app.advance(10'000);
    EXPECT_EQ(seen_input().size(), c.want.size());
  }
}

// Runs on the test's own thread, where app_main is null. app_procedure therefore still records
// input, but does not treat this window as the main one, and destroying it posts no quit message.
TEST_F(PlatformUiTest, StopEndsTimedInputButBoxesStillAnswer) {
  use_script("key A at 100\nbox Q: Yes\n");
  const platform_window_class main_class{"main", app_procedure, 0};
  platform_window* main = platform_window_create_with(&main_class, platform_window_kind::top_level,
                                                      nullptr, {0, 0, 50, 50}, "main", nullptr);
  ASSERT_NE(main, nullptr);
  {
    std::lock_guard lock(seen_mutex);
    seen.clear();
  }
  ASSERT_TRUE(platform_ui_script_start(main));
  platform_ui_script_stop();
  platform_clock_advance_ms(1000);
  // Gives a key that came in spite of the stop the chance to reach app_procedure and be recorded;
  // the clock is already far past its 100 ms.
  message_pump_drain(message_pump_keys::as_queued);
  EXPECT_TRUE(seen_input().empty());
  EXPECT_EQ(platform_message_box(main, "?", "Q", platform_mb_yesno), platform_id_yes);
  platform_window_destroy(main);
}

// --- Dialog rules ---

TEST_F(PlatformUiTest, DialogActionsInScriptOrder) {
  // The two lines for dialog 12 are joined in script order, 3 + 2 = 5 actions, though a line for
  // dialog 13 stands between them.
  use_script(
      "dialog 12: set 1001 hello world; select 1002 -1; press OK\n"
      "dialog 13: press cancel;\n"
      "dialog 12: set 1003 ; press 1005\n");
  std::vector<platform_ui_dialog_action> actions;
  ASSERT_TRUE(platform_ui_script_dialog_actions(12, &actions));
  // Stops the test here if the count is wrong, as the lines below index the list.
  ASSERT_EQ(actions.size(), 5u);
  using kind = platform_ui_dialog_action_kind;
  EXPECT_EQ(actions[0].kind, kind::set);
  EXPECT_EQ(actions[0].control_id, 1001);
  EXPECT_EQ(actions[0].text, "hello world");
  EXPECT_EQ(actions[1].kind, kind::select);
  EXPECT_EQ(actions[1].control_id, 1002);
  EXPECT_EQ(actions[1].number, -1);
  EXPECT_EQ(actions[2].kind, kind::press);
  // press takes a button's name or a control's number: OK becomes platform_id_ok, while 1005 below
  // is used as it stands.
  EXPECT_EQ(actions[2].control_id, platform_id_ok);
  EXPECT_EQ(actions[3].kind, kind::set);
  EXPECT_EQ(actions[3].control_id, 1003);
  // A set with nothing after the control id is valid and gives an empty text.
  EXPECT_EQ(actions[3].text, "");
  EXPECT_EQ(actions[4].kind, kind::press);
  EXPECT_EQ(actions[4].control_id, 1005);
  // Asked again, the same actions.
  ASSERT_TRUE(platform_ui_script_dialog_actions(12, &actions));
  // Still 5 and not 10: the call replaces the list's contents, and dialog rules, unlike box rules,
  // are not used up by asking.
  EXPECT_EQ(actions.size(), 5u);
  ASSERT_TRUE(platform_ui_script_dialog_actions(13, &actions));
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].control_id, platform_id_cancel);
  // An id without rules gives false and also empties the list, which still held the action of
  // dialog 13.
  EXPECT_FALSE(platform_ui_script_dialog_actions(99, &actions));
  EXPECT_TRUE(actions.empty());
}

// --- Bad lines ---

TEST_F(PlatformUiTest, BadLinesReportedWithTheirNumbersAndSkipped) {
  use_script(
      "# a comment\n"
      "\n"
      "jump 5 at 10\n"
      "box NoColon Yes\n"
      "box Title: Maybe\n"
      "key F13 at 10\n"
      "key End at soon\n"
      "key End\r\n"
      "command 70000 at 5\n"
      "type @x ab at 5\n"
      "dialog 3: wave 1\n"
      "dialog 3: select 1002 many\n"
      "box Good: Yes\n"
      "key End after 5\n"
      "type  at 5\n"
      "key End at 4294967296\n"
      "box : OK\n"
      "type caf\xC3\xA9 at 1\n"
      "dialog x: press OK");
  platform_window* main = platform_window_create(platform_window_kind::top_level, nullptr,
                                                 {0, 0, 10, 10}, "main");
  ASSERT_NE(main, nullptr);
  StderrCapture capture;
  // One bad line is enough for false, but the good rules are kept, as the box at the end shows.
  EXPECT_FALSE(platform_ui_script_start(main));
  EXPECT_EQ(capture.text(),
            "ui script: line 3: unknown rule 'jump'\n"
            "ui script: line 4: box: no ':' before the button\n"
            "ui script: line 5: box: unknown button 'Maybe' (OK, Cancel, Yes or No)\n"
            "ui script: line 6: key: unknown key 'F13'\n"
            "ui script: line 7: key: 'soon' is not a time in milliseconds\n"
            "ui script: line 8: key: no 'at <ms>' or 'after <message> <ms>' at the end\n"
            "ui script: line 9: command: bad command id '70000'\n"
            "ui script: line 10: type: bad window number '@x'\n"
            "ui script: line 11: dialog: unknown action 'wave' (set, select or press)\n"
            "ui script: line 12: dialog: select: bad item number 'many'\n"
            "ui script: line 14: key: no 'at <ms>' or 'after <message> <ms>' at the end\n"
            "ui script: line 15: type: no text\n"
            "ui script: line 16: key: '4294967296' is not a time in milliseconds\n"
            "ui script: line 17: box: no title\n"
            "ui script: line 18: type: only printable ASCII text\n"
            "ui script: line 19: dialog: bad dialog id 'x'\n");
  // The good line among them still answers.
  EXPECT_EQ(platform_message_box(main, "?", "Good", platform_mb_yesno), platform_id_yes);
  platform_window_destroy(main);
}

TEST_F(PlatformUiTest, RandomScriptsNeverCrash) {
  // Pieces of real rules shuffled with noise: every line must be either taken or reported.
  const char* pieces[] = {"box", "dialog", "key", "type", "command", "at",    "after", "@",
                          "@7",  ":",      ";",   "set",  "select",  "press", "-1",    "65536",
                          "End", "F1",     "OK",  "\xFF", "\t",      "",      "99999999999",
                          "show", "click"};
  // The fixed seed makes the same scripts on each run, so a round that fails can be repeated.
  std::mt19937 random(20240607);
  platform_window* main = platform_window_create(platform_window_kind::top_level, nullptr,
                                                 {0, 0, 10, 10}, "main");
  ASSERT_NE(main, nullptr);
  for (int round = 0; round < 50; ++round) {
    std::string text;
    int lines = 0;
    for (; lines < 20; ++lines) {
      // 0 to 6 words, so some lines are empty.
      int words = int(random() % 7);
      for (int w = 0; w < words; ++w) {
        text += pieces[random() % std::size(pieces)];
        // About one piece in three gets no space after it and runs into the next, as in "keyEnd".
        if (random() % 3 != 0) text += ' ';
      }
      text += '\n';
    }
    use_script(text.c_str());
    StderrCapture capture;
    (void)platform_ui_script_start(main);
    std::string report = capture.text();
    size_t reported = 0;
    // Counts the reports by their opening words. Moving on by one keeps find from returning the
    // same place for ever.
    for (size_t at = 0; (at = report.find("ui script: line ", at)) != std::string::npos; ++at)
      ++reported;
    // As many openings as line ends means that each report is a single line, even when it quotes
    // odd input. Which lines get reported is not checked.
    EXPECT_EQ(reported, size_t(std::count(report.begin(), report.end(), '\n'))) << report;
    platform_ui_script_stop();
  }
  platform_window_destroy(main);
}

// --- Rules from a file ---

TEST_F(PlatformUiTest, RulesFromAFile) {
  // An array and not a pointer to the literal, because mkdtemp writes the real name over the X's.
  char directory[] = "/tmp/ui_test_XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  std::string path = std::string(directory) + "/script.txt";
  {
    // The inner block closes the file, and so writes it out, before the script reads it.
    std::ofstream file(path);
    file << "# from a file\nbox Fetched: Yes\ndialog 4: press No\n";
  }
  // A setting that begins with @ names a file to read the rules from.
  use_script(("@" + path).c_str());
  EXPECT_EQ(platform_message_box(nullptr, "?", "Fetched", platform_mb_yesno), platform_id_yes);
  std::vector<platform_ui_dialog_action> actions;
  ASSERT_TRUE(platform_ui_script_dialog_actions(4, &actions));
  EXPECT_EQ(actions[0].control_id, platform_id_no);
  // The file goes first, as rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(directory);

  // Same path, but use_script drops the rules already read, so the start has to open the file
  // again and finds it missing.
  use_script(("@" + path).c_str());
  platform_window* main = platform_window_create(platform_window_kind::top_level, nullptr,
                                                 {0, 0, 10, 10}, "main");
  ASSERT_NE(main, nullptr);
  StderrCapture capture;
  EXPECT_FALSE(platform_ui_script_start(main));
  // The failure concerns the whole file, so the report has the path and no line number.
  EXPECT_EQ(capture.text(), "ui script: cannot read '" + path + "'\n");
  platform_window_destroy(main);
}

}  // namespace
