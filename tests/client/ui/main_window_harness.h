// tests/client/ui/main_window_harness.h: the main window on the headless backend for tests:
// a 1280x1024 desktop, the stand-in services of the call road (tests/client/call/
// klav_service_stub.h), a table of window actions that records what media control, the
// token, the dialogs and the help were asked, and a fixture that makes the window at
// (100, 50) with its start size and pumps its messages on the test's thread.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/app/klav.h"
#include "client/app/klav_call_ups.h"
#include "client/base/klav_messages.h"
#include "client/call/klav_send.h"
#include "client/ui/login_window.h"
#include "client/ui/main_window.h"
#include "client/ui/main_window_actions.h"
#include "platform/window.h"
#include "shared/h281/h281.h"
#include "shared/misc/log_output.h"
#include "tests/client/call/klav_service_stub.h"
#include "tests/support/message_pump.h"
#include "video/display_layer/display_layer.h"

namespace main_window_harness {

// Compares the edges exactly, so two empty rectangles at different places count as different.
inline bool same(const platform_rect& a, const platform_rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Gives edges, not a size, for failure messages: kStart reads {100,50,916,744}.
inline std::string text(const platform_rect& r) {
  return "{" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
         std::to_string(r.right) + "," + std::to_string(r.bottom) + "}";
}

// Both sides of the recorded table: `calls` collects what the window asked, in order, and the
// other fields are what the table answers. Clearing `calls` keeps the answers; only assigning a
// new ActionLog brings the defaults back.
struct ActionLog {
  std::vector<std::string> calls;
  // set_tx_size changes only the width and height here; set_tx_mpi is recorded but leaves this
  // format as it was.
  media_tx_format tx{true, 640, 480, 1, 512000};
  // What `advertised` reports until update_local_capabilities overwrites it.
  uint32_t level = 4, mpi = 1;
  bool token_held = true;  // what start_content answers
};
// One log for the whole process, because the table's lambdas capture nothing and need a fixed
// place to reach. Nothing locks it, so the thread that runs the window's messages should be the
// one that reads it.
inline ActionLog& action_log() {
  static ActionLog log;
  return log;
}
inline void note_action(const std::string& call) {
  action_log().calls.push_back(call);
}

// Starts from the real table, so an action not replaced below still does its real work. The table
// is built once and holds no state; resetting action_log() is enough to reset its answers.
inline const main_window_actions& recording_actions() {
  static const main_window_actions table = [] {
    main_window_actions a = main_window_actions_real();
    a.next_layout = [] { note_action("next_layout"); };
    // The size comes before the position, in the arguments and in the text: 800, 600, 8, 58 is
    // logged as "display 800x600 at 8,58".
    a.set_display_rect = [](int32_t w, int32_t h, int32_t x, int32_t y) {
      note_action("display " + std::to_string(w) + "x" + std::to_string(h) + " at " +
                  std::to_string(x) + "," + std::to_string(y));
    };
    a.set_full_screen = [](bool on) {
      note_action(std::string("full_screen ") + (on ? "1" : "0"));
    };
    a.display_window = []() -> platform_window* { return nullptr; };
    // Left out of the log, so closing the display adds no entry to the lists that tests compare
    // whole.
    a.close_display = [] {};
    a.set_audio_mute = [](bool on) { note_action(std::string("audio_mute ") + (on ? "1" : "0")); };
    a.set_video_mute = [](bool on) { note_action(std::string("video_mute ") + (on ? "1" : "0")); };
    a.request_video_key_frame = [] { note_action("key_frame"); };
    a.set_content_source = [](bool on) {
      note_action(std::string("content_source ") + (on ? "1" : "0"));
    };
    a.read_tx_format = [] { return action_log().tx; };
    // Keeps the size as well as noting it, so the next read_tx_format answers with what the window
    // chose.
    a.set_tx_size = [](int32_t w, int32_t h) {
      action_log().tx.width = w;
      action_log().tx.height = h;
      note_action("tx_size " + std::to_string(w) + "x" + std::to_string(h));
    };
    a.set_tx_mpi = [](uint32_t mpi) { note_action("tx_mpi " + std::to_string(mpi)); };
    a.advertised = [](uint32_t* level, uint32_t* mpi) {
      *level = action_log().level;
      *mpi = action_log().mpi;
    };
    a.update_local_capabilities = [](uint32_t level, uint32_t mpi) {
      action_log().level = level;
      action_log().mpi = mpi;
      note_action("advertise " + std::to_string(level) + " " + std::to_string(mpi));
    };
    a.start_sharing = [] { note_action("start_sharing"); };
    a.stop_sharing = [] { note_action("stop_sharing"); };
    a.start_content = [] {
      note_action("start_content");
      return action_log().token_held;
    };
    a.write_tunnel_status = [] { note_action("tunnel_status"); };
    a.profiler_report = [] { note_action("profiler_report"); };
    a.sharing_dialog = [](platform_window*) { note_action("sharing_dialog"); };
    a.end_sharing_dialog = [] { note_action("end_sharing_dialog"); };
    // Always fails, with error 5, so a caller only ever takes its failure path here.
    a.diagnostics_dialog = [](platform_window*, uint32_t* error) {
      note_action("diagnostics_dialog");
      *error = 5;
      return false;
    };
    // `location` is appended to a string and so must not be null.
    a.show_help = [](const char* location) {
      note_action(std::string("help ") + location);
      return 1;
    };
    return a;
  }();
  return table;
}

inline const platform_window_class kMainClass{"KlavWindowClass", main_window_procedure, 0};
// 816 x 694 holds an 800x600 video area at (8, 58): 8 pixels on the left and right, 58 above and
// 36 below.
constexpr platform_rect kStart{100, 50, 100 + 816, 50 + 694};

inline void dispatch_all() {
  message_pump_drain();
}

// Matches any part of a logged line, so a short text can also be found inside an unrelated
// message.
inline bool has_log(const std::string& line) {
  for (const std::string& logged : klav_stub::logs())
    if (logged.find(line) != std::string::npos) return true;
  return false;
}

class MainWindowTest : public ::testing::Test {
 protected:
  // The backend, the desktop, the application state and the recording table all have to be in
  // place before the window is created, since creation already lays the window out and may call
  // actions.
  void SetUp() override {
    klav_stub::install();
    klav_install_call_ups();
    (void)log_output_set_level_by_name("KLAV", log_level_debug);
    ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    const platform_display_device device{"DISPLAY1", true, true, false};
    const platform_monitor monitor{{0, 0, 1280, 1024}, "DISPLAY1"};
    platform_window_headless_set_layout(&device, 1, &monitor, 1);
    platform_window_headless_set_work_area(nullptr);
    klav_app& app = klav_state();
    // The virtual call reaches a derived fixture's answer because it is made here and not in the
    // constructor.
    app.widescreen = widescreen();
    app.config.debug_controls_on = config_tristate_false;
    app.login_window = nullptr;
    app.connection_handle.store(7);
    app.mcu_address.store(0x7F000001);
    app.max_tx_width = 640;
    std::snprintf(app.help_path, sizeof app.help_path, "%s", "/help/index.html");
    klav_send_reset_for_tests();
    klav_send_set_tunnel_id(77);
    // Only a non-null marker: no socket lies at this address, so nothing may dereference it.
    // TearDown clears it first.
    klav_set_tunnel(reinterpret_cast<TunnelSocket*>(uintptr_t{0x1000}));
    main_window_reset_for_tests();
    action_log() = ActionLog{};
    main_window_actions_replace(&recording_actions());
    // The wide window is 1040 x 670, which is 1024x576 plus the same 16 across and 94 down that
    // kStart adds to 800x600.
    window_ = platform_window_create_with(&kMainClass, platform_window_kind::popup, nullptr,
                                          widescreen() ? platform_rect{100, 50, 1140, 720} : kStart,
                                          "main", nullptr);
    ASSERT_NE(window_, nullptr);
    dispatch_all();
    // The creation lays the login window over the video area until the call comes up; the
    // window's own tests start once it has gone, when each layout gives the display the
    // video area (the login window's place has a test of its own).
    if (klav_state().login_window != nullptr) {
      destroy_login_window(klav_state().login_window);
      klav_state().login_window = nullptr;
      // Emptied before the resize, not after, so whatever that layout asks for is still in the log
      // when the test body starts. A test that compares the whole list clears it first.
      action_log() = ActionLog{};
      platform_window_send(window_, platform_wm_size, 0, 0);
      dispatch_all();
    }
  }
  // The window goes while the recording table is still installed, so its closing actions land
  // there; the tables are replaced only after the messages have drained. A test may have destroyed
  // the window itself, hence the check.
  void TearDown() override {
    klav_set_tunnel(nullptr);
    if (platform_window_exists(window_)) platform_window_destroy(window_);
    dispatch_all();
    main_window_actions_replace(nullptr);
    klav_services_replace(nullptr);
    platform_window_headless_set_layout(nullptr, 0, nullptr, 0);
  }
  virtual bool widescreen() const { return false; }

  // CM_CALL_UP, which gives the display (made just before it) the video area.
  void call_up() {
    // Cleared before and after: the check sees this message's calls alone, exactly one placement,
    // and the test goes on with an empty log.
    action_log().calls.clear();
    (void)platform_window_send(window_, CM_CALL_UP, 0, 0);
    dispatch_all();
    EXPECT_EQ(action_log().calls,
              std::vector<std::string>{widescreen() ? "display 1024x576 at 8,58"
                                                    : "display 800x600 at 8,58"});
    action_log().calls.clear();
  }
  // Runs the messages before returning, so the key's effects can be checked at once.
  void key(uint32_t code, uint32_t character, bool repeat = false) {
    platform_window_headless_key_with(
        window_, code, character, false,
        repeat ? platform_key_press::repeat : platform_key_press::first);
    dispatch_all();
  }
  // Returns the whole recorded call texts that begin with "sendDtmf", in order, not the bare
  // digits.
  std::vector<std::string> dtmf() {
    std::vector<std::string> digits;
    for (const std::string& call : klav_stub::calls())
      if (call.rfind("sendDtmf", 0) == 0) digits.push_back(call);
    return digits;
  }
  // The far-end camera frames sent on channel 4, as the H.281 parser reads them.
  std::vector<FeccMessage> camera_frames() {
    std::vector<FeccMessage> frames;
    // Held through the parsing too, because the loop walks the record's own list; the sink below
    // touches only `frames`.
    std::lock_guard lock(klav_stub::record().mutex);
    for (const klav_stub::sent_packet& sent : klav_stub::record().sends) {
      if (sent.mux_id != MUX_ID_FECC) continue;
      struct Sink {
        // A static function with a context pointer, as the parser's callback takes no captures.
        // The message is copied, so the result doesn't depend on the parser's own object.
        static void post(void* context, FeccMessage* message) {
          static_cast<std::vector<FeccMessage>*>(context)->push_back(*message);
        }
      };
      H281::parseMessage(reinterpret_cast<const uint8_t*>(sent.bytes.data()),
                         uint32_t(sent.bytes.size()), h281_framing::plain, 0,
                         {&Sink::post, &frames});
    }
    return frames;
  }

  platform_window* window_ = nullptr;
};

// Changes the start size, the application's widescreen flag and the placement call_up() expects,
// all through this one answer.
class WidescreenMainWindowTest : public MainWindowTest {
 protected:
  bool widescreen() const override { return true; }
};

// The window's actions with a real display: the layout places `placed_display`, the
// window's end closes it (first, as the client's does).
inline display_layer* placed_display = nullptr;
// The two actions replaced here no longer log, so call_up(), which expects a "display" entry,
// fails with this table. SetUp installs the recording table; a test has to switch to this one
// itself and set `placed_display` before a layout runs.
inline const main_window_actions& placing_actions() {
  static const main_window_actions table = [] {
    main_window_actions a = recording_actions();
    // The order differs between the two: the action gets the size first, the display layer takes
    // the position first.
    a.set_display_rect = [](int32_t width, int32_t height, int32_t x, int32_t y) {
      (void)display_layer_move_handle(placed_display, x, y, width, height);
    };
    // The window's end destroys the layer, so a test that hands one over must not destroy it
    // again; the pointer is nulled to show it has gone.
    a.close_display = [] {
      display_layer_destroy(placed_display);
      placed_display = nullptr;
    };
    return a;
  }();
  return table;
}

}  // namespace main_window_harness
