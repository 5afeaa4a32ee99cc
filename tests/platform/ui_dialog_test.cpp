// Dialogs without a user: templates made into instances, the procedure table's call-ups, the
// UI script's actions, the default button, and a modeless dialog's ends. Posts from another
// thread: ui_dialog_concurrency_test.cpp.
#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/ui.h"
#include "tests/platform/ui_dialog_fixture.h"
#include "tests/support/stderr_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace ui_dialog_test;


struct ModalCase {
  const char* script;
  int32_t result;
  const char* name;
  int32_t selection;
  const char* list_text;
  Commands commands;
  const char* errors;  // what the host wrote on stderr
};
const ModalCase kModalCases[] = {
    // Nobody answers: the default button.
    {"", 1, "first", 0, "ten", {{platform_id_ok, kClicked}}, ""},
    {"dialog 50: set 1001 Bob; select 1002 2; press OK", 1, "Bob", 2, "thirty",
     {{kName, platform_dialog_text_changed},
      {kList, platform_dialog_selection_changed},
      {platform_id_ok, kClicked}},
     ""},
    // Typing stops at the edit's limit; the procedure's own texts do not (see Apply).
    {"dialog 50: set 1001 toolongtext; press OK", 1, "toolo", 0, "ten",
     {{kName, platform_dialog_text_changed}, {platform_id_ok, kClicked}}, ""},
    {"dialog 50: set 1001 x; press Cancel", 2, "x", 0, "ten",
     {{kName, platform_dialog_text_changed}, {platform_id_cancel, kClicked}}, ""},
    {"dialog 50: select 1002 -1; press 1004", 7, "first", -1, "",
     {{kList, platform_dialog_selection_changed}, {kStop, kClicked}}, ""},
    // A button that does not end the dialog: the default one still comes.
    {"dialog 50: press 1003", 1, "applied", 0, "ten",
     {{kApply, kClicked}, {platform_id_ok, kClicked}}, ""},
    // Faults are reported and skipped; actions after an ending are not played.
    {"dialog 50: select 1002 3; set 1002 a; press 9; press 1005; press Cancel; press OK", 2,
     "first", 0, "ten", {{platform_id_cancel, kClicked}},
     "ui script: dialog 50: no such entry in list 1002\n"
     "ui script: dialog 50: no edit 1002\n"
     "ui script: dialog 50: no button 9\n"
     "ui script: dialog 50: disabled button 1005\n"},
    // Another dialog's rules are not this one's.
    {"dialog 51: press Cancel", 1, "first", 0, "ten", {{platform_id_ok, kClicked}}, ""},
};

TEST_F(PlatformDialogTest, ModalRunsPlayTheScriptThenTheDefaultButton) {
  for (const ModalCase& row : kModalCases) {
    SCOPED_TRACE(row.script);
    use_script(row.script);
    Seen seen;
    StderrCapture errors;
    int32_t result = platform_dialog_run_modal(kTemplate, nullptr, kProcedures, &seen);
    EXPECT_EQ(errors.text(), row.errors);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(seen.destroyed, 1);
    EXPECT_EQ(seen.name, row.name);
    EXPECT_EQ(seen.selection, row.selection);
    EXPECT_EQ(seen.list_text, row.list_text);
    EXPECT_EQ(seen.data, row.selection < 0 ? -1 : (row.selection + 1) * 10);
    EXPECT_EQ(seen.commands, row.commands);
  }
}

// A modal dialog whose default button does not end it is closed rather than left waiting for
// a user who is not there.
TEST_F(PlatformDialogTest, AModalDialogNothingEndsIsClosed) {
  static constexpr platform_dialog_control controls[] = {
      {platform_dialog_control_kind::button, kApply, "Apply", {0, 0, 10, 10},
       platform_dialog_default_button, 0}};
  constexpr platform_dialog_template lonely{52, nullptr, 20, 20, controls, 1, 0};
  const platform_dialog_procedures procedures{[](platform_dialog*, void*) {}, command, message,
                                              destroyed};
  Seen seen;
  StderrCapture errors;
  EXPECT_EQ(platform_dialog_run_modal(lonely, nullptr, procedures, &seen), platform_id_cancel);
  EXPECT_EQ(errors.text(), "ui script: dialog 52: left open; closed\n");
  EXPECT_EQ(seen.commands, (Commands{{kApply, kClicked}}));
}

TEST_F(PlatformDialogTest, ProcedureCallsOnUnknownControlsAndEntriesFail) {
  use_script("dialog 50: press Cancel");
  struct Probe {
    static void init(platform_dialog* dialog, void*) {
      char buffer[4] = "xyz";
      EXPECT_FALSE(platform_dialog_set_item_text(dialog, 77, "a"));
      EXPECT_EQ(platform_dialog_item_text(dialog, 77, buffer, sizeof buffer), 0u);
      EXPECT_STREQ(buffer, "");
      EXPECT_EQ(platform_dialog_add_string(dialog, kName, "not a list"), -1);
      EXPECT_EQ(platform_dialog_add_string(dialog, 77, "a"), -1);
      EXPECT_EQ(platform_dialog_item_count(dialog, kList), 0);
      EXPECT_FALSE(platform_dialog_set_current_selection(dialog, kList, 0));
      EXPECT_FALSE(platform_dialog_set_item_data(dialog, kList, 0, 5));
      EXPECT_EQ(platform_dialog_item_data(dialog, kList, 0, 99), 99);
      // The text read is cut to the buffer; its whole length comes back.
      EXPECT_EQ(platform_dialog_item_text(dialog, kName, buffer, sizeof buffer), 5u);
      EXPECT_STREQ(buffer, "fir");
      EXPECT_TRUE(platform_dialog_insert_text(dialog, kName, 2, "--", 2));
      EXPECT_TRUE(platform_dialog_insert_text(dialog, kName, 100, "!", 1));
      EXPECT_EQ(platform_dialog_item_string(dialog, kName), "fi--rst!");
      EXPECT_FALSE(platform_dialog_item_enabled(dialog, kLocked));
      EXPECT_TRUE(platform_dialog_enable_item(dialog, kLocked, true));
      EXPECT_TRUE(platform_dialog_item_enabled(dialog, kLocked));
      platform_dialog_move(dialog, {30, 40});
      platform_rect r = platform_dialog_rectangle(dialog);
      EXPECT_EQ(r.left, 30);
      EXPECT_EQ(r.top, 40);
      EXPECT_EQ(r.right, 280);
      EXPECT_EQ(r.bottom, 110);
      EXPECT_EQ(platform_dialog_from_window(platform_dialog_window(dialog)), dialog);
    }
  };
  const platform_dialog_procedures probe{Probe::init, command, message, destroyed};
  Seen seen;
  EXPECT_EQ(platform_dialog_run_modal(kTemplate, nullptr, probe, &seen), platform_id_cancel);
  EXPECT_EQ(seen.name, "fi--rst!");
}

TEST_F(PlatformDialogTest, AModelessDialogEndedByItsScriptOrDestroyedGoesAtOnce) {
  use_script("dialog 50: set 1001 gone; press Cancel");
  Seen scripted;
  EXPECT_EQ(platform_dialog_create_modeless(kTemplate, nullptr, kProcedures, &scripted), nullptr);
  EXPECT_EQ(scripted.destroyed, 1);
  EXPECT_EQ(scripted.name, "gone");

  use_script("");
  Seen kept;
  platform_dialog* dialog = platform_dialog_create_modeless(kTemplate, nullptr, kProcedures, &kept);
  ASSERT_NE(dialog, nullptr);
  platform_window* window = platform_dialog_window(dialog);
  // A close request is a Cancel.
  ASSERT_TRUE(platform_window_post(window, platform_wm_close, 0, 0));
  pump_until([&] { return kept.destroyed == 1; });
  EXPECT_EQ(kept.commands, (Commands{{platform_id_cancel, kClicked}}));
  EXPECT_FALSE(platform_window_exists(window));

  Seen destroyed_by_owner;
  dialog = platform_dialog_create_modeless(kTemplate, nullptr, kProcedures, &destroyed_by_owner);
  ASSERT_NE(dialog, nullptr);
  platform_dialog_destroy(dialog);
  EXPECT_EQ(destroyed_by_owner.destroyed, 1);
  EXPECT_TRUE(destroyed_by_owner.commands.empty());
}

}  // namespace
