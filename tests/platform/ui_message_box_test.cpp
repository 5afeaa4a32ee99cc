// Message boxes drawn as dialogs (the drawn host on the headless backend, with the box text
// engine of 6 x 10 boxes): the text wrapped to lines, the buttons below it, Return and
// Escape, the owner disabled and its messages held back until the answer, the script's
// answer after its delay, and a box without a rule waiting for its user in a scripted run.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/ui.h"
#include "platform/ui_internal.h"
#include "tests/platform/ui_script_fixture.h"
#include "tests/support/box_text_engine.h"
#include "tests/support/message_pump.h"
#include "tests/support/private_xvfb.h"
#include "tests/support/stderr_capture.h"

namespace {

// What the owner's procedure saw, in order.
thread_local std::vector<uint32_t> owner_saw;
constexpr uint32_t kOwnerNote = platform_wm_user + 5;

intptr_t owner_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                         intptr_t lparam) {
  if (message == kOwnerNote) owner_saw.push_back(message);
  return platform_window_default_procedure(window, message, wparam, lparam);
}
const platform_window_class kOwnerClass{"box owner", owner_procedure, 0};

// A look at the box while its modal loop runs: the helper window of the same thread is posted
// once, before the box; what it runs is the test's.
thread_local std::function<void(platform_dialog*)> while_up;
constexpr uint32_t kLook = platform_wm_user + 9;
intptr_t look_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                        intptr_t lparam) {
  if (message == kLook && while_up) {
    platform_dialog* box = ui_dialog_find(ui_message_box_id);
    EXPECT_NE(box, nullptr);
    if (box != nullptr) while_up(box);
    return 0;
  }
  return platform_window_default_procedure(window, message, wparam, lparam);
}
const platform_window_class kLookClass{"box look", look_procedure, 0};

std::vector<std::string> texts_of(platform_dialog* box, bool buttons) {
  std::vector<std::string> texts;
  for (platform_window* child : platform_window_children(platform_dialog_window(box)))
    if ((platform_window_id(child) > 0) == buttons) texts.push_back(platform_window_title(child));
  return texts;
}

void press(platform_dialog* box, uint32_t key) {
  platform_window_headless_key(platform_dialog_window(box), key, key == platform_vk_return ? '\r' : 0);
}

class MessageBoxDrawnTest : public UiScriptFixture {
 protected:
  void SetUp() override {
    UiScriptFixture::SetUp();
    platform_window_set_text_renderer(&kBoxEngine);
    ui_dialog_set_host(ui_dialog_drawn_host());
    look_ = platform_window_create_with(&kLookClass, platform_window_kind::message_only, nullptr,
                                        {0, 0, 1, 1}, "look", nullptr);
    ASSERT_NE(look_, nullptr);
    owner_saw.clear();
  }
  void TearDown() override {
    while_up = nullptr;
    platform_window_destroy(look_);
    message_pump_drain();
    ui_dialog_set_host(nullptr);
    platform_window_set_text_renderer(static_cast<const platform_text_engine*>(nullptr));
    UiScriptFixture::TearDown();
  }
  // Shows the box with `look` run once it is up; its answer.
  int32_t show(platform_window* owner, const char* text, const char* title, uint32_t flags,
               std::function<void(platform_dialog*)> look) {
    while_up = std::move(look);
    platform_window_post(look_, kLook, 0, 0);
    return platform_message_box(owner, text, title, flags);
  }
  platform_window* look_ = nullptr;
};

TEST_F(MessageBoxDrawnTest, TextWrapsAndTheButtonsSitBelowIt) {
  // 6 pixels a character: 70 fit the 420-pixel line.
  const std::string sentence = "Call ended due to network errors. ";
  std::string text;
  for (int i = 0; i < 3; ++i) text += sentence;
  text += "\nPlease check the settings on the MCU.";
  StderrCapture capture;
  int32_t answer = show(nullptr, text.c_str(), "Error", platform_mb_yesno | platform_mb_iconwarning,
                        [&](platform_dialog* box) {
                          std::vector<std::string> lines = texts_of(box, false);
                          ASSERT_EQ(lines.size(), 3u);
                          EXPECT_EQ(lines[0], "Call ended due to network errors. Call ended due "
                                              "to network errors.");
                          EXPECT_EQ(lines[1], "Call ended due to network errors.");
                          EXPECT_EQ(lines[2], "Please check the settings on the MCU.");
                          for (const std::string& line : lines) EXPECT_LE(line.size() * 6, 420u);
                          EXPECT_EQ(texts_of(box, true), (std::vector<std::string>{"Yes", "No"}));
                          EXPECT_STREQ(platform_window_title(platform_dialog_window(box)), "Error");
                          press(box, platform_vk_escape);
                        });
  EXPECT_EQ(answer, platform_id_no);  // Escape: the safe button
  EXPECT_EQ(capture.text(), "box Error: " + text.substr(0, text.find('\n')) +
                                "\\nPlease check the settings on the MCU.\n");
}

TEST_F(MessageBoxDrawnTest, ReturnTakesTheFirstButtonAndTheOwnerWaits) {
  platform_window* owner = platform_window_create_with(&kOwnerClass, platform_window_kind::top_level,
                                                       nullptr, {0, 0, 300, 200}, "owner", nullptr);
  ASSERT_NE(owner, nullptr);
  bool enabled_meanwhile = true;
  int32_t answer = show(owner, "Do you really want to end the call?", "Disconnect",
                        platform_mb_yesno | platform_mb_iconwarning | platform_mb_setforeground,
                        [&](platform_dialog* box) {
                          enabled_meanwhile = platform_window_enabled(owner);
                          // Posted to the owner while the question is up, ahead of the key
                          // that answers it: it waits for the answer.
                          platform_window_post(owner, kOwnerNote, 0, 0);
                          EXPECT_NE(platform_dialog_style(box) & platform_dialog_topmost, 0u);
                          press(box, platform_vk_return);
                        });
  EXPECT_EQ(answer, platform_id_yes);
  EXPECT_FALSE(enabled_meanwhile);
  EXPECT_TRUE(platform_window_enabled(owner));
  EXPECT_TRUE(owner_saw.empty());
  message_pump_drain();
  EXPECT_EQ(owner_saw, std::vector<uint32_t>{kOwnerNote});
  platform_window_destroy(owner);
}

// A close asked of the owner while its box is up (a stop signal, an automatic close) answers
// the box with its safe button, and reaches the owner after it.
TEST_F(MessageBoxDrawnTest, ClosingTheOwnerAnswersItsBoxSafely) {
  platform_window* owner = platform_window_create_with(&kOwnerClass, platform_window_kind::top_level,
                                                       nullptr, {0, 0, 300, 200}, "owner", nullptr);
  ASSERT_NE(owner, nullptr);
  int32_t answer = show(owner, "Do you really want to end the call?", "Disconnect",
                        platform_mb_yesno, [&](platform_dialog*) {
                          platform_window_post(owner, platform_wm_close, 0, 0);
                        });
  EXPECT_EQ(answer, platform_id_no);
  EXPECT_TRUE(platform_window_exists(owner));
  message_pump_drain();
  EXPECT_FALSE(platform_window_exists(owner));  // the default procedure's close destroys it
}

// A rule answers once the box has been up for its delay on the platform clock; a box the
// script has no rule for waits for its user however long, in a scripted run too (a person
// watching it answers); both are told on stderr.
TEST_F(MessageBoxDrawnTest, TheScriptAnswersAfterItsDelay) {
  use_script("box Disconnect: Yes after 1500\n");
  StderrCapture capture;
  bool waited = false;
  int32_t answer = show(nullptr, "Do you really want to end the call?", "Disconnect",
                        platform_mb_yesno, [&](platform_dialog* box) {
                          platform_clock_advance_ms(1499);
                          message_pump_drain();
                          waited = !platform_dialog_ended(box);
                          platform_clock_advance_ms(1);
                        });
  EXPECT_TRUE(waited);
  EXPECT_EQ(answer, platform_id_yes);
  struct Unruled {
    const char* title;
    uint32_t flags, key;
    int32_t answer;
  };
  const Unruled rows[] = {{"Info", platform_mb_ok, platform_vk_return, platform_id_ok},
                          {"Save", platform_mb_okcancel, platform_vk_return, platform_id_ok},
                          {"Save", platform_mb_okcancel, platform_vk_escape, platform_id_cancel}};
  for (const Unruled& row : rows) {
    bool still_up = false;
    answer = show(nullptr, "Call ended by MCU.", row.title, row.flags, [&](platform_dialog* box) {
      platform_clock_advance_ms(600000);
      message_pump_drain();
      still_up = !platform_dialog_ended(box);
      press(box, row.key);
    });
    EXPECT_TRUE(still_up) << row.title;
    EXPECT_EQ(answer, row.answer) << row.title;
  }
  EXPECT_EQ(capture.text(),
            "box Disconnect: Do you really want to end the call?\n"
            "box Info: Call ended by MCU.\n"
            "box Save: Call ended by MCU.\n"
            "box Save: Call ended by MCU.\n");
}

TEST_F(MessageBoxDrawnTest, ABoxRuleTakesADelayOrNothingAfterItsButton) {
  StderrCapture capture;
  use_script(
      "box One: Yes after 20\n"
      "box Two: No later\n"
      "box Three: OK after soon\n");
  EXPECT_FALSE(platform_ui_script_start(look_));
  platform_ui_script_stop();
  std::string errors = capture.text();
  EXPECT_EQ(errors.find("line 1"), std::string::npos) << errors;
  EXPECT_NE(errors.find("ui script: line 2:"), std::string::npos) << errors;
  EXPECT_NE(errors.find("ui script: line 3:"), std::string::npos) << errors;
}

// Without a text engine on a screen no box is drawn: the script or the safe button answers,
// and the box is written on stderr, as on the headless backend.
TEST_F(MessageBoxDrawnTest, WithoutATextEngineTheBoxIsOnlyWritten) {
  platform_window_set_text_renderer(static_cast<const platform_text_engine*>(nullptr));
  StderrCapture capture;
  EXPECT_EQ(platform_message_box(nullptr, "Unable to share desktop", "Error", platform_mb_ok),
            platform_id_ok);
  EXPECT_EQ(ui_dialog_find(ui_message_box_id), nullptr);
  EXPECT_EQ(capture.text(), "box Error: Unable to share desktop\n");
}

// On a screen a dialog without glyphs is not made: its caller gets the failure (the client's
// start-up ends there), and no blank dialog is shown.
TEST(DialogOnScreenTest, WithoutATextEngineItIsNotMade) {
  private_xvfb server("640x480x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
  platform_window_set_text_renderer(static_cast<const platform_text_engine*>(nullptr));
  const platform_dialog_control controls[] = {
      {platform_dialog_control_kind::button, platform_id_ok, "OK", {10, 10, 80, 33},
       platform_dialog_default_button, 0}};
  const platform_dialog_template blank{110, "Configuration options", 200, 60, controls, 1, 0};
  const platform_dialog_procedures procedures{
      [](platform_dialog*, void*) {}, platform_dialog_no_command, platform_dialog_no_message,
      platform_dialog_no_destroyed};
  StderrCapture capture;
  EXPECT_EQ(platform_dialog_run_modal(blank, nullptr, procedures, nullptr), -1);
  EXPECT_EQ(capture.text(), "ui: dialog 110: no text engine to draw it; not shown\n");
  ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
}

}  // namespace
