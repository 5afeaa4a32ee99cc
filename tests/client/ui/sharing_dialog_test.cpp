// The sharing dialog with the stub SIP stack: its place and topmost style, "Stop" releasing
// the token once and ending it, a run nobody answers leaving the sharing on; the dormant
// paste-link dialog's parse; the bottom-right corner of a work area anywhere on the desktop.
#include "client/ui/sharing_dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/app/klav.h"
#include "client/base/klav_platform.h"
#include "client/call/klav_token.h"
#include "platform/settings.h"
#include "platform/ui.h"
#include "tests/client/call/klav_service_stub.h"

namespace {

// Each test starts from a reset token over stub services on the headless backend. A test that
// needs sharing on calls share() first, and the dialog then runs on the test's own thread, driven
// by a script if one is set.
class SharingDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    klav_stub::install();
    klav_token_reset_for_tests();
    klav_state().connection_handle.store(7);
    // The switch is made only when another backend is in use; if it fails, the fatal assertion in
    // SetUp keeps the test body from running.
    if (platform_window_backend() != platform_backend::headless)
      ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
  }
  // The script, monitor layout and service table are global, so what one test sets would otherwise
  // carry into the next.
  void TearDown() override {
    platform_ui_script_reset();
    platform_settings_set(platform_setting::ui_script, nullptr);
    platform_window_headless_set_layout(nullptr, 0, nullptr, 0);
    klav_services_replace(nullptr);
  }
  static void use_script(const char* text) {
    platform_ui_script_reset();
    platform_settings_set(platform_setting::ui_script, text);
  }
  // The token granted: sharing is on and the main window was asked for the dialog.
  static void share() {
    // The grant names connection 7, the handle SetUp stored. Its post is only recorded by the
    // stub, so no dialog opens here and the test runs it itself. A failed ASSERT returns from this
    // helper alone, not from the calling test.
    klav_token_start_sharing();
    on_presentation_token_grant(nullptr, 7, 1);
    ASSERT_TRUE(klav_token_sharing());
    ASSERT_EQ(klav_stub::record().posts.size(), 1u);
    ASSERT_EQ(klav_stub::record().posts[0].wparam, 16u);
  }
  // Whole entries are compared, so a call recorded with an argument after the name would not
  // count.
  static int releases() {
    int count = 0;
    for (const std::string& call : klav_stub::calls()) count += call == "releaseH239Token";
    return count;
  }
};

TEST(BottomRight, OfAWorkAreaAnywhere) {
  struct Row {
    platform_rect work;
    platform_point top_left;
  };
  // The corner is the right and bottom edges less the size: 3200 - 260 = 2940 and 1024 - 60 = 964.
  // Left of the origin it goes negative: 0 - 260 = -260.
  const Row rows[] = {
      {{0, 0, 1024, 768}, {764, 708}},
      {{1920, 0, 3200, 1024}, {2940, 964}},  // a primary monitor right of another
      {{-1280, 100, 0, 1124}, {-260, 1064}},
  };
  for (const Row& row : rows) {
    platform_point at = bottom_right_position(row.work, 260, 60);
    EXPECT_EQ(at.x, row.top_left.x);
    EXPECT_EQ(at.y, row.top_left.y);
  }
}

TEST_F(SharingDialog, StopReleasesTheTokenOnceAndEndsTheDialog) {
  share();
  // The second press is there for the count: two presses in one run may still record only one
  // release.
  use_script("dialog 131: press 1007; press 1007");
  EXPECT_EQ(sharing_dialog_run(nullptr), sharing_dialog_stop);
  EXPECT_EQ(releases(), 1);
  EXPECT_FALSE(klav_token_sharing());
  const std::vector<std::string> logs = klav_stub::logs();
  // Gives the index of the first log line containing the text, or -1. Once the create line is
  // known to be present, a missing later line fails its comparison.
  auto at = [&](const char* text) {
    for (size_t i = 0; i < logs.size(); ++i)
      if (logs[i].find(text) != std::string::npos) return int(i);
    return -1;
  };
  ASSERT_GE(at("create sharing dialog"), 0);
  EXPECT_GT(at("Disable content"), at("create sharing dialog"));
  EXPECT_GT(at("destroy sharing dialog"), at("Disable content"));
}

TEST_F(SharingDialog, NobodyThereLeavesTheSharingOn) {
  share();
  // With no script set the run ends as a cancel, which, unlike Stop, must leave the token held.
  EXPECT_EQ(sharing_dialog_run(nullptr), platform_id_cancel);
  EXPECT_EQ(releases(), 0);
  EXPECT_TRUE(klav_token_sharing());
}

TEST_F(SharingDialog, TopmostAtTheBottomRightOfTheWorkArea) {
  const platform_display_device device{"DISPLAY1", true, true, false};
  const platform_monitor monitor{{1920, 0, 3200, 1024}, "DISPLAY1"};
  // Set before the dialog is made, with a left edge of 1920, so a place reckoned from the
  // desktop's origin would fail.
  platform_window_headless_set_layout(&device, 1, &monitor, 1);
  // Modeless, so creation returns with the dialog still there to inspect; the test destroys it
  // itself.
  platform_dialog* dialog = platform_dialog_create_modeless(
      sharing_dialog_template(), nullptr, sharing_dialog_procedures(), nullptr);
  ASSERT_NE(dialog, nullptr);
  platform_rect at = platform_dialog_rectangle(dialog);
  EXPECT_EQ(at.right, 3200);
  EXPECT_EQ(at.bottom, 1024);
  EXPECT_EQ(at.right - at.left, sharing_dialog_width);
  EXPECT_EQ(at.bottom - at.top, sharing_dialog_height);
  EXPECT_NE(platform_dialog_style(dialog) & platform_dialog_topmost, 0u);
  EXPECT_NE(platform_dialog_style(dialog) & platform_dialog_drag_by_body, 0u);  // no title bar
  EXPECT_EQ(platform_dialog_item_string(dialog, sharing_dialog_stop), "Stop");
  platform_dialog_destroy(dialog);
}

TEST_F(SharingDialog, PasteLinkParsesWhatOkFinds) {
  struct Row {
    const char* script;
    int32_t result;
    bool parsed;
    klav_link_result parse;
    const char* target;
  };
  // Where parsed is false, klav_link_ok is just what the outcome holds without a parse, so the
  // result counts only together with parsed. The Cancel row has a well-formed link to show that
  // cancelling skips the parse.
  const Row rows[] = {
      {"dialog 101: set 1000 kwe:demo@127.0.0.1", platform_id_ok, true, klav_link_ok,
       "demo@127.0.0.1"},
      {"dialog 101: set 1000 no at sign", platform_id_ok, true, klav_link_no_at_sign, ""},
      {"", platform_id_ok, false, klav_link_ok, ""},  // empty: nothing parsed
      {"dialog 101: set 1000 kwe:demo@h; press Cancel", platform_id_cancel, false, klav_link_ok,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    use_script(row.script);
    // Made anew for each row, so an earlier parse can't pass for this one's.
    paste_link_outcome outcome{};
    EXPECT_EQ(paste_link_dialog_run(nullptr, &outcome), row.result);
    EXPECT_EQ(outcome.parsed, row.parsed);
    EXPECT_EQ(outcome.result, row.parse);
    if (row.parse == klav_link_ok && row.parsed) EXPECT_STREQ(outcome.link.sip_target, row.target);
  }
}

}  // namespace
