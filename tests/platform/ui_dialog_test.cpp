// Dialogs without a user: templates made into instances, the procedure table's call-ups, the
// UI script's actions, the default button, and a modeless dialog reached by posts from another
// thread until it is gone.
#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/ui.h"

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

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/ui_dialog_test_XXXXXX";
    file_ = mkstemp(path);
    path_ = path;
    saved_ = dup(2);
    dup2(file_, 2);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return text_;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(file_);
    saved_ = -1;
    std::ifstream in(path_);
    text_.assign(std::istreambuf_iterator<char>(in), {});
    unlink(path_.c_str());
  }
  int file_ = -1, saved_ = -1;
  std::string path_, text_;
};

constexpr int32_t kName = 1001, kList = 1002, kApply = 1003, kStop = 1004, kLocked = 1005;
constexpr platform_dialog_control kControls[] = {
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
constexpr platform_dialog_template kTemplate{50, "Test dialog", 250, 70, kControls,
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

void init(platform_dialog* dialog, void*) {
  for (const char* text : {"ten", "twenty", "thirty"}) {
    int32_t index = platform_dialog_add_string(dialog, kList, text);
    ASSERT_TRUE(platform_dialog_set_item_data(dialog, kList, index, (index + 1) * 10));
  }
  ASSERT_TRUE(platform_dialog_set_current_selection(dialog, kList, 0));
}

bool command(platform_dialog* dialog, void* context, int32_t control, int32_t notification) {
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

intptr_t message(platform_dialog* dialog, void* context, uint32_t number, uintptr_t wparam,
                 intptr_t) {
  auto* seen = static_cast<Seen*>(context);
  if (number != platform_wm_user + 5) return 0;
  seen->messages.push_back(static_cast<intptr_t>(wparam));
  if (seen->end_on_message) platform_dialog_end(dialog, platform_id_ok);
  return 1;
}

void destroyed(platform_dialog* dialog, void* context) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->destroyed;
  seen->name = platform_dialog_item_string(dialog, kName);
  seen->list_text = platform_dialog_item_string(dialog, kList);
  seen->selection = platform_dialog_current_selection(dialog, kList);
  seen->data = platform_dialog_item_data(dialog, kList, seen->selection, -1);
}

constexpr platform_dialog_procedures kProcedures{init, command, message, destroyed};

class PlatformDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    platform_clock_use_manual(1000);
    platform_ui_script_reset();
  }
  void TearDown() override {
    platform_ui_script_reset();
    platform_settings_set(platform_setting::ui_script, nullptr);
    platform_clock_use_real();
  }
  static void use_script(const char* text) {
    platform_ui_script_reset();
    platform_settings_set(platform_setting::ui_script, text);
  }
};

using Commands = std::vector<std::pair<int32_t, int32_t>>;
constexpr int32_t kClicked = platform_dialog_clicked;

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

// Drains the calling thread's queue until `done` holds; the manual clock moves no timers here.
template <typename Done>
void pump_until(Done done) {
  platform_message message;
  while (!done() && platform_get_message(&message) > 0) platform_dispatch_message(&message);
}

TEST_F(PlatformDialogTest, AModelessDialogTakesPostsInOrderUntilItIsGone) {
  Seen seen;
  platform_dialog* dialog = platform_dialog_create_modeless(kTemplate, nullptr, kProcedures, &seen);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(seen.commands.empty());  // no default button pressed for a modeless one
  platform_window* window = platform_dialog_window(dialog);
  EXPECT_EQ(platform_dialog_from_window(window), dialog);
  constexpr int kPosts = 200;
  std::thread poster([window] {
    for (int i = 0; i < kPosts; ++i)
      ASSERT_TRUE(platform_window_post(window, platform_wm_user + 5, uintptr_t(i), 0));
  });
  pump_until([&] { return seen.messages.size() == size_t(kPosts); });
  poster.join();
  for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen.messages[size_t(i)], i);
  // Ended from inside its own call-up: gone once that returns, posts then do nothing.
  seen.end_on_message = true;
  ASSERT_TRUE(platform_window_post(window, platform_wm_user + 5, 1000, 0));
  pump_until([&] { return seen.destroyed == 1; });
  EXPECT_FALSE(platform_window_exists(window));
  EXPECT_FALSE(platform_window_post(window, platform_wm_user + 5, 1001, 0));
  EXPECT_EQ(platform_dialog_from_window(window), nullptr);
  EXPECT_EQ(seen.messages.size(), size_t(kPosts + 1));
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
