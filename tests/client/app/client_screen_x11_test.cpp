// The client as a person meets it on a private 1280x1024 X server, with and without a window
// manager (openbox): what the screen shows is read back by xwd and judged by outside tools
// (tesseract reads the text, the tagged video's reader the far-end picture, FreeType renders
// the title's word itself), and the person's keys, clicks and drags come from xdotool.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/ui/main_window_paint.h"
#include "tests/client/client_home.h"
#include "tests/client/mcu_peer_process.h"
#include "tests/client/screen_oracle.h"
#include "tests/client/x11_window_tree.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/freetype_word.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_openbox.h"
#include "tests/support/private_xvfb.h"

namespace {

constexpr int32_t kScreenWidth = 1280, kScreenHeight = 1024;
constexpr int32_t kVideoLeft = 8, kVideoTop = 58, kFrameWidth = 16, kFrameHeight = 94;
constexpr const char* kMainTitle = "VELDMARK Tallowbridge";

// The place of the window `name` once it shows and `done` holds of its line.
template <typename Done>
x11_tree_place place_when(const std::string& name, Done done) {
  return x11_place_of(x11_poll_tree_line(name, [&](const std::string& line) {
    return !line.empty() && done(x11_place_of(line));
  }));
}
x11_tree_place place_of(const std::string& name) {
  return place_when(name, [](const x11_tree_place&) { return true; });
}
// The place of the window `name` once two readings in a row agree (a window manager may still
// be framing and placing it).
x11_tree_place settled_place_of(const std::string& name) {
  x11_tree_place last;
  return place_when(name, [&](const x11_tree_place& now) {
    const bool same = now.x == last.x && now.y == last.y && now.width == last.width &&
                      now.height == last.height;
    last = now;
    return same;
  });
}

std::string window_id(const std::string& name) {
  return x11_window_named(name);
}

int xdotool(const std::vector<std::string>& words) {
  std::vector<std::string> arguments = {"xdotool"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  return oracle_tool_run(arguments, nullptr);
}

// xdotool's words that give `window` the keys: through the window manager where one runs,
// else the input focus itself.
std::vector<std::string> keys_to(const std::string& window, bool window_manager, const char* key) {
  return {window_manager ? "windowactivate" : "windowfocus", "--sync", window, "key", key};
}

// One run of the client on the private server: on the x11 backend with the tagged camera and a
// klav.conf (no dialog), and an MCU (mcu_peer --echo --mirror and `mcu_flags`) when it calls.
class ClientScreen : public ::testing::Test {
 protected:
  ClientScreen() : ClientScreen("1280x1024x24") {}
  explicit ClientScreen(const char* screen) : server_(screen) {}
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << server_.failure();
    ASSERT_FALSE(scratch_.path().empty());
    camera_ = scratch_.path() + "/camera.y4m";
    ASSERT_TRUE(write_tagged_camera(camera_, 30));
  }
  void TearDown() override {
    // A run a failed assertion left going is ended here (finish() has not waited for it).
    if (alive()) ::kill(client_->pid(), SIGKILL);
    if (drain_.joinable()) drain_.join();
    if (mcu_ && mcu_->started()) ::kill(mcu_->pid(), SIGTERM);
  }
  void start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
             bool with_mcu, const std::vector<std::string>& mcu_flags = {}) {
    std::vector<std::string> words = {"TB_PLATFORM=x11", "TB_CAMERA_Y4M=" + camera_};
    if (with_mcu) {
      const std::string client_udp = free_udp_port();
      std::vector<std::string> flags = {"--echo", "--mirror"};
      flags.insert(flags.end(), mcu_flags.begin(), mcu_flags.end());
      const std::string port = start_mcu_peer(&mcu_, flags, {"TB_PORT_MAP=5082=" + client_udp});
      ASSERT_FALSE(port.empty());
      words.push_back("TB_PORT_MAP=80=" + port + ",5082=" + client_udp);
    }
    words.insert(words.end(), environment.begin(), environment.end());
    home_ = std::make_unique<ClientHome>(conf_.c_str());
    client_ = std::make_unique<ChildProcess>(home_->command(arguments, words));
    ASSERT_TRUE(client_->started());
    // Its output is read as it comes: a call writes more than a pipe holds, and a client
    // blocked on a full pipe holds its log lock (and stops its windows) until it is read.
    drain_ = std::thread([this] { drained_ = client_->read_all(); });
  }
  // The run's whole output once it has ended, and its exit code.
  int finish() {
    if (drain_.joinable()) drain_.join();
    output_ = drained_;
    finished_ = true;
    return client_->wait();
  }
  void start_call(const std::vector<std::string>& environment = {},
                  const std::vector<std::string>& mcu_flags = {}) {
    start({"kwe:demo@127.0.0.1"}, environment, true, mcu_flags);
  }
  // Whether the client runs: only a process started and not yet waited for is asked (a pid
  // of 0 or -1 would ask a whole group, or every process).
  bool alive() const {
    return client_ && client_->started() && !finished_ && ::kill(client_->pid(), 0) == 0;
  }
  // After a change of the main window's size: the display is the video area of the new size, the
  // frame is drawn at the new size (light grey right of the video area) and the far-end picture
  // shows in the video area (its tag reads). A drag's size may still be on its way when the
  // step starts, so each look takes the window's place anew; the looks only guard a hang.
  void expect_shown(const char* step, bool full_screen = false) {
    SCOPED_TRACE(step);
    x11_tree_place main, display;
    platform_rect video{};
    int32_t tag = -1;
    uint32_t band = 0;
    const auto settled = [&] {
      return display.width == video.right - video.left &&
             display.height == video.bottom - video.top && tag >= 0 &&
             (full_screen || band == main_window_frame_colour);
    };
    for (int attempt = 0; attempt < 20 && (attempt == 0 || !settled()); ++attempt) {
      main = place_of(kMainTitle);
      ASSERT_GT(main.width, 0);
      video = full_screen ? platform_rect{0, (main.height - main.width * 3 / 4) / 2, main.width,
                                          (main.height + main.width * 3 / 4) / 2}
                          : platform_rect{kVideoLeft, kVideoTop,
                                          main.width - kFrameWidth + kVideoLeft,
                                          main.height - kFrameHeight + kVideoTop};
      display = place_when("Display Window", [&](const x11_tree_place& d) {
        return d.width == video.right - video.left && d.height == video.bottom - video.top &&
               d.x == main.x + video.left && d.y == main.y + video.top;
      });
      const platform_rect on_screen{std::max(0, display.x), std::max(0, display.y),
                                    std::min(kScreenWidth, display.x + display.width),
                                    std::min(kScreenHeight, display.y + display.height)};
      const screen_shot picture = shot();
      ASSERT_FALSE(picture.bgr0.empty());
      tag = tag_in(picture, on_screen, scratch_.path());
      // The frame right of the video area, where the window has grown (its top rows are on
      // the screen however tall a window manager made the window).
      if (!full_screen)
        band = picture.at(main.x + main.width - kVideoLeft / 2, main.y + kVideoTop + 40);
    }
    const std::string size = std::to_string(main.width) + "x" + std::to_string(main.height) +
                             "+" + std::to_string(main.x) + "+" + std::to_string(main.y);
    EXPECT_EQ(display.width, video.right - video.left) << size;
    EXPECT_EQ(display.height, video.bottom - video.top) << size;
    EXPECT_TRUE(alive());
    EXPECT_GE(tag, 0) << size;
    if (!full_screen) EXPECT_EQ(band, main_window_frame_colour) << size;
  }

  // The main window's place once it is laid out and painted at it (the frame's grey right of
  // the video area): a click before its layout finds no video area or buttons to act on.
  x11_tree_place main_window_painted() {
    x11_tree_place main;
    eventually(
        [&] {
          main = place_of(kMainTitle);
          const int32_t x = main.x + main.width - kVideoLeft / 2, y = main.y + kVideoTop + 40;
          const screen_shot picture = shot();
          return main.width > 0 && picture.holds({x, y, x + 1, y + 1}) &&
                 picture.at(x, y) == main_window_frame_colour;
        },
        kX11WaitMs);
    return main;
  }

  // What tesseract reads of the box window `title` once it reads `words` there (a paint may
  // still be on its way: read until it does, within the shared wait); "" when it never came.
  std::string read_box(const std::string& title, const std::string& words) {
    const x11_tree_place box = place_of(title);
    if (box.width <= 0) return "";
    return eventually_read(
        [&] {
          return ocr_text(shot(), {box.x, box.y, box.x + box.width, box.y + box.height},
                          scratch_.path());
        },
        [&](const std::string& text) { return ocr_reads(text, words); }, kX11WaitMs);
  }

  // The call's display once it is on the screen (CM_CALL_UP shows it over the video area).
  x11_tree_place display_shown() {
    eventually(
        [] {
          std::string info;
          return oracle_tool_run({"xwininfo", "-name", "Display Window"}, &info) == 0 &&
                 info.find("Map State: IsViewable") != std::string::npos;
        },
        kX11WaitMs);
    return place_of("Display Window");
  }

  screen_shot shot() {
    return take_screen_shot(server_, kScreenWidth, kScreenHeight, scratch_.path());
  }
  // Ends the run as a user's close does (SIGTERM closes the main window); its exit code.
  int close_and_wait() {
    if (alive()) ::kill(client_->pid(), SIGTERM);
    return finish();
  }

  private_xvfb server_;
  scratch_directory scratch_;
  std::string camera_;
  std::string conf_ = "estimate_bandwidth = false\n";  // klav.conf's text for the next start
  std::unique_ptr<ChildProcess> mcu_;
  std::unique_ptr<ClientHome> home_;
  std::unique_ptr<ChildProcess> client_;
  std::thread drain_;
  bool finished_ = false;
  std::string drained_, output_;
};

// --- Geometry from any source ---

class ClientWindowGrowth : public ClientScreen, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientWindowGrowth, TheCallsWindowGrowsFromEverySideAndLives) {
  std::unique_ptr<private_openbox> manager;
  if (GetParam()) {
    manager = std::make_unique<private_openbox>();
    if (!manager->running()) GTEST_SKIP() << manager->failure();
  }
  ASSERT_NO_FATAL_FAILURE(start_call());
  ASSERT_EQ(display_shown().width, 800);
  const std::string main = window_id(kMainTitle);
  ASSERT_FALSE(main.empty());
  ASSERT_EQ(xdotool({"windowmove", "--sync", main, "0", "0"}), 0);
  ASSERT_NO_FATAL_FAILURE(expect_shown("at the start"));

  // Another program's size (as a window manager's): the client did not make it.
  ASSERT_EQ(xdotool({"windowsize", "--sync", main, "1100", "900"}), 0);
  place_when(kMainTitle, [](const x11_tree_place& m) { return m.width >= 1000; });
  ASSERT_NO_FATAL_FAILURE(expect_shown("grown to about 1100x900"));
  const x11_tree_place grown = place_of(kMainTitle);

  ASSERT_EQ(xdotool(keys_to(main, GetParam(), "F11")), 0);
  place_when(kMainTitle, [](const x11_tree_place& m) { return m.width == kScreenWidth; });
  ASSERT_NO_FATAL_FAILURE(expect_shown("full screen", true));
  ASSERT_EQ(xdotool(keys_to(main, GetParam(), "F11")), 0);
  place_when(kMainTitle, [&](const x11_tree_place& m) { return m.width == grown.width; });
  ASSERT_NO_FATAL_FAILURE(expect_shown("back from full screen"));

  // The bottom-right corner dragged outward.
  const x11_tree_place before = place_of(kMainTitle);
  const int32_t corner_x = before.x + before.width - 2, corner_y = before.y + before.height - 2;
  // At a hand's pace: a window manager takes the pointer a moment after the press, and a
  // release before that cancels the drag.
  ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(corner_x), std::to_string(corner_y),
                     "mousedown", "1", "sleep", "0.5", "mousemove", "--sync",
                     std::to_string(corner_x + 50), std::to_string(corner_y + 40), "sleep", "0.3",
                     "mousemove", "--sync", std::to_string(corner_x + 100),
                     std::to_string(corner_y + 80), "sleep", "0.3", "mouseup", "1"}),
            0);
  place_when(kMainTitle, [&](const x11_tree_place& m) { return m.width > before.width; });
  ASSERT_NO_FATAL_FAILURE(expect_shown("after the corner drag"));
  EXPECT_GT(place_of(kMainTitle).width, before.width);

  ASSERT_EQ(xdotool({"windowsize", "--sync", main, std::to_string(kScreenWidth),
                     std::to_string(kScreenHeight)}),
            0);
  place_when(kMainTitle, [](const x11_tree_place& m) { return m.width >= 1200; });
  ASSERT_NO_FATAL_FAILURE(expect_shown("grown to the screen"));

  EXPECT_EQ(close_and_wait(), 0) << output_;
  const std::string log = home_->log();
  EXPECT_EQ(log.find("CRASH"), std::string::npos) << log;
  EXPECT_EQ(output_.find("ERROR: AddressSanitizer"), std::string::npos) << output_;
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, ClientWindowGrowth, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("under_openbox")
                                             : std::string("without_a_window_manager");
                         });

// --- Message boxes on the screen ---

// The menu of a right click in the video, and its Disconnect item (the ninth: Down nine times
// from nothing highlighted) picked with Return.
void pick_disconnect(const x11_tree_place& display) {
  ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(display.x + 200),
                     std::to_string(display.y + 150), "click", "3"}),
            0);
  place_of("menu");
  std::vector<std::string> keys = {"key"};
  for (int i = 0; i < 9; ++i) keys.push_back("Down");
  keys.push_back("Return");
  ASSERT_EQ(xdotool(keys), 0);
}

// Menu item Disconnect: the question is on the screen; Escape answers No and the call goes
// on; the second time Return answers Yes: the call ends with reason 1 at the MCU, exit 0.
TEST_F(ClientScreen, TheDisconnectQuestionIsOnTheScreenAndTheKeysAnswerIt) {
  ASSERT_NO_FATAL_FAILURE(start_call());
  const x11_tree_place display = display_shown();
  ASSERT_EQ(display.width, 800);
  ASSERT_NO_FATAL_FAILURE(pick_disconnect(display));
  EXPECT_TRUE(ocr_reads(read_box("Disconnect", "end the call"), "end the call"));
  ASSERT_EQ(xdotool({"key", "Escape"}), 0);
  EXPECT_EQ(x11_poll_tree_line("Disconnect", [](const std::string& line) { return line.empty(); }),
            "");
  EXPECT_TRUE(alive());
  ASSERT_NO_FATAL_FAILURE(pick_disconnect(display));
  EXPECT_TRUE(ocr_reads(read_box("Disconnect", "end the call"), "end the call"));
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  EXPECT_EQ(finish(), 0) << output_;
  std::string heard;
  for (int lines = 0; lines < 5000 && heard.find("destroy_request") == std::string::npos; ++lines) {
    const std::string line = mcu_->read_line();
    if (line.empty() && mcu_->timed_out()) break;
    heard += line + "\n";
  }
  EXPECT_NE(heard.find("{\"event\":\"destroy_request\",\"reason\":1}"), std::string::npos)
      << heard;
  const std::string log = home_->log();
  size_t confirmed = 0;
  for (size_t at = log.find("user disconnect confirmed"); at != std::string::npos;
       at = log.find("user disconnect confirmed", at + 1))
    ++confirmed;
  EXPECT_EQ(confirmed, 1u) << log;
  EXPECT_EQ(log.find("Closing SIP connection"), std::string::npos) << log;
}

// The Disconnect box is modal to the main window (xprop: transient for it, _NET_WM_STATE_MODAL):
// with it open, a click on the call's video and then Escape, aimed at nothing, reach the box,
// which closes; the call goes on. With openbox (which keeps the focus on a modal box) and
// without a window manager (the client hands the focus on itself).
class ClientModalBox : public ClientScreen, public ::testing::WithParamInterface<bool> {
 protected:
  // The box `title`, showing `line`, is the main window's modal box: transient for it and
  // modal as the server tells it; a click on the bottom left of the video in `display`, away
  // from the box in the middle, leaves the keys with it, and Escape closes it.
  void expect_box_keeps_the_keys(const std::string& title, const std::string& line,
                                 const x11_tree_place& display) {
    const std::string main = window_id(kMainTitle);
    ASSERT_FALSE(main.empty());
    const std::string box = window_id(title);
    ASSERT_FALSE(box.empty()) << home_->log();
    EXPECT_FALSE(x11_tree_line(line).empty());
    char owner[32];
    std::snprintf(owner, sizeof owner, "0x%lx", std::strtoul(main.c_str(), nullptr, 10));
    const std::string properties = x11_xprop_when(box, [](const std::string& p) {
      return p.find("_NET_WM_STATE_MODAL") != std::string::npos;
    });
    EXPECT_NE(properties.find(std::string("WM_TRANSIENT_FOR(WINDOW): window id # ") + owner),
              std::string::npos)
        << properties;
    EXPECT_NE(properties.find("_NET_WM_STATE_MODAL"), std::string::npos) << properties;
    ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(display.x + 40),
                       std::to_string(display.y + display.height - 40), "click", "1"}),
              0);
    // The box has the focus before the key (as the server tells it).
    EXPECT_TRUE(eventually(
        [&] {
          std::string focus;
          return oracle_tool_run({"xdotool", "getwindowfocus"}, &focus) == 0 &&
                 std::strtoul(focus.c_str(), nullptr, 10) == std::strtoul(box.c_str(), nullptr, 10);
        },
        kX11WaitMs));
    ASSERT_EQ(xdotool({"key", "Escape"}), 0);
    EXPECT_EQ(x11_poll_tree_line(line, [](const std::string& found) { return found.empty(); }), "");
  }
};

TEST_P(ClientModalBox, AClickOnTheVideoLeavesTheKeysWithTheDisconnectBox) {
  std::unique_ptr<private_openbox> manager;
  if (GetParam()) {
    manager = std::make_unique<private_openbox>();
    if (!manager->running()) GTEST_SKIP() << manager->failure();
  }
  ASSERT_NO_FATAL_FAILURE(start_call());
  const x11_tree_place display = display_shown();
  ASSERT_EQ(display.width, 800);
  ASSERT_NO_FATAL_FAILURE(pick_disconnect(display));
  ASSERT_NO_FATAL_FAILURE(
      expect_box_keeps_the_keys("Disconnect", "Do you really want to end the call?", display));
  EXPECT_TRUE(alive());
  EXPECT_EQ(close_and_wait(), 0) << output_;
  EXPECT_EQ(home_->log().find("user disconnect confirmed"), std::string::npos);
}

// The MCU refuses the presentation token: "Unable to share desktop" comes up from the SIP
// stack's thread, not the main window's. It is the main window's box all the same: a click on
// the video leaves the keys with it, Escape closes it, and the call goes on.
TEST_P(ClientModalBox, AClickOnTheVideoLeavesTheKeysWithABoxOfAnotherThread) {
  std::unique_ptr<private_openbox> manager;
  if (GetParam()) {
    manager = std::make_unique<private_openbox>();
    if (!manager->running()) GTEST_SKIP() << manager->failure();
  }
  // "Send desktop" once the call is up, as the video's menu sends it.
  ASSERT_NO_FATAL_FAILURE(
      start_call({"TB_UI_SCRIPT=command 5 after CM_CALL_UP 500"}, {"--token", "refuse"}));
  const x11_tree_place display = display_shown();
  ASSERT_EQ(display.width, 800);
  ASSERT_NO_FATAL_FAILURE(expect_box_keeps_the_keys("Error", "Unable to share desktop", display));
  // The call goes on: the video is still shown, the client still runs.
  EXPECT_EQ(display_shown().width, 800);
  EXPECT_TRUE(alive());
  EXPECT_EQ(close_and_wait(), 0) << output_;
  EXPECT_EQ(home_->log().find("create sharing dialog"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, ClientModalBox, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("under_openbox")
                                             : std::string("without_a_window_manager");
                         });

// The MCU's hang-up: "Call ended by MCU." in a box before the client closes (answered by the
// script once it has been up four seconds, as no one is at the screen).
TEST_F(ClientScreen, TheMcusHangUpIsToldInABoxBeforeTheClientCloses) {
  ASSERT_NO_FATAL_FAILURE(start_call({"TB_UI_SCRIPT=box Info: OK after 4000"},
                                     {"--hangup-after", "3000"}));
  const std::string read = read_box("Info", "Call ended by MCU.");
  EXPECT_TRUE(ocr_reads(read, "Call ended by MCU.")) << "read: " << read;
  EXPECT_EQ(finish(), 0) << output_;
  EXPECT_NE(output_.find("box Info: Call ended by MCU."), std::string::npos) << output_;
}

// Help without a browser (xdg-open finds no program for the page: it ends with 3) tells the
// user so in a box.
TEST_F(ClientScreen, HelpWithoutABrowserSaysSoInABox) {
  const std::string bin = scratch_.path() + "/bin";
  ASSERT_EQ(oracle_tool_run({"mkdir", "-p", bin}, nullptr), 0);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nexit 3\n";
  ASSERT_EQ(oracle_tool_run({"chmod", "+x", bin + "/xdg-open"}, nullptr), 0);
  const char* path = std::getenv("PATH");
  ASSERT_NO_FATAL_FAILURE(start({}, {"PATH=" + bin + ":" + (path ? path : ""),
                                     "TB_UI_SCRIPT=command 10 at 1000\nbox Error: OK after 3000"},
                                false));
  EXPECT_TRUE(ocr_reads(read_box("Error", "no web browser"), "no web browser"));
  EXPECT_EQ(close_and_wait(), 0) << output_;
  EXPECT_NE(output_.find("box Error: Unable to show the Help: no web browser could be opened "
                         "for it."),
            std::string::npos)
      << output_;
  EXPECT_NE(home_->log().find("xdg-open ended with 3"), std::string::npos) << home_->log();
}

// While xdg-open looks for a browser (a stand-in that answers only when the test lets it),
// "Opening help..." is on the screen; it goes when the opener has ended, and the box that no
// browser took the page follows. Tens of seconds, as its neighbours: a long run.
class ClientScreenLong : public ClientScreen {};

TEST_F(ClientScreenLong, HelpSaysOpeningHelpWhileTheBrowserIsLookedFor) {
  const std::string bin = scratch_.path() + "/bin", go = scratch_.path() + "/go";
  ASSERT_EQ(oracle_tool_run({"mkdir", "-p", bin}, nullptr), 0);
  // The loop's count only guards against a test that never lets it go (60 s).
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nn=0\nwhile [ ! -e '" << go
                                   << "' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n"
                                      "exit 3\n";
  ASSERT_EQ(oracle_tool_run({"chmod", "+x", bin + "/xdg-open"}, nullptr), 0);
  const char* path = std::getenv("PATH");
  ASSERT_NO_FATAL_FAILURE(start({}, {"PATH=" + bin + ":" + (path ? path : ""),
                                     "TB_UI_SCRIPT=command 10 at 1000\nbox Error: OK after 3000"},
                                false));
  const std::string line = x11_poll_tree_line(
      "Opening help...", [](const std::string& found) { return !found.empty(); });
  ASSERT_FALSE(line.empty());
  const x11_tree_place notice = x11_place_of(line);
  std::string read;
  for (int attempt = 0; attempt < 10 && !ocr_reads(read, "Opening help"); ++attempt)
    read = ocr_text(shot(), {notice.x - 8, notice.y - 6, notice.x + notice.width + 8,
                             notice.y + notice.height + 6},
                    scratch_.path());
  EXPECT_TRUE(ocr_reads(read, "Opening help")) << read;
  EXPECT_TRUE(home_->log().find("xdg-open ended") == std::string::npos);
  std::ofstream(go) << "go\n";
  EXPECT_TRUE(x11_poll_tree_line("Opening help...", [](const std::string& found) {
                return found.empty();
              }).empty());
  EXPECT_TRUE(ocr_reads(read_box("Error", "no web browser"), "no web browser"));
  EXPECT_EQ(close_and_wait(), 0) << output_;
  EXPECT_NE(home_->log().find("xdg-open ended with 3"), std::string::npos) << home_->log();
}

// --- The title band and the dialogs' closing ---

// Under openbox, 20 quick clicks on the main window's title band (press and release at once,
// as xdotool's click) are clicks: after each, the pointer moving on leaves the window where it
// was. A release the window manager never saw would leave its move running, the window
// following the pointer: after each click the pointer goes on through a count of places away
// from the band, the window's place read after each, so a move that starts late is still seen
// (at the latest by the next click's reads).
TEST_F(ClientScreen, QuickClicksOnTheTitleBandNeverLeaveTheWindowFollowing) {
  private_openbox manager;
  if (!manager.running()) GTEST_SKIP() << manager.failure();
  ASSERT_NO_FATAL_FAILURE(start({}, {}, false));
  const x11_tree_place before = settled_place_of(kMainTitle);
  ASSERT_GT(before.width, 0);
  // The band's middle: below the sizing border, left of the top-right buttons.
  const int32_t band_x = before.x + before.width / 2, band_y = before.y + 20;
  constexpr int kMovesWatched = 6;
  for (int click = 0; click < 20; ++click) {
    SCOPED_TRACE(click);
    ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(band_x), std::to_string(band_y),
                       "click", "1"}),
              0);
    for (int move = 1; move <= kMovesWatched; ++move) {
      SCOPED_TRACE(move);
      ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(band_x + 10 * move),
                         std::to_string(band_y + 25 * move)}),
                0);
      const x11_tree_place after = place_of(kMainTitle);
      ASSERT_EQ(after.x, before.x);
      ASSERT_EQ(after.y, before.y);
    }
  }
  EXPECT_EQ(close_and_wait(), 0) << output_;
}

// The diagnostics dialog is its main window's: transient for it and out of the task list.
// Without a window manager (no frame, no close box) it closes by Escape (the pointer left over
// the desktop: the dialog took the keys as it was mapped) and by its own Close button; under
// openbox by its frame's close (Alt+F4) as well. The script opens it three
// times.
class ClientDialogClose : public ClientScreen, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientDialogClose, TheDiagnosticsDialogClosesByEscapeItsButtonAndItsFrame) {
  std::unique_ptr<private_openbox> manager;
  if (GetParam()) {
    manager = std::make_unique<private_openbox>();
    if (!manager->running()) GTEST_SKIP() << manager->failure();
  }
  ASSERT_NO_FATAL_FAILURE(start(
      {}, {"TB_UI_SCRIPT=command 11 at 1000\ncommand 11 at 9000\ncommand 11 at 17000"}, false));
  const std::string main = window_id(kMainTitle);
  ASSERT_FALSE(main.empty());
  const auto gone = [] {
    return x11_poll_tree_line("Diagnostics", [](const std::string& line) { return line.empty(); })
        .empty();
  };
  enum class Way { escape, close_button, frame };
  for (Way way : {Way::escape, Way::close_button, Way::frame}) {
    SCOPED_TRACE(int(way));
    const std::string dialog = window_id("Diagnostics");
    ASSERT_FALSE(dialog.empty());
    if (way == Way::escape) {
      std::string properties;
      ASSERT_EQ(oracle_tool_run({"xprop", "-id", dialog}, &properties), 0);
      char owner[32];
      std::snprintf(owner, sizeof owner, "0x%lx", std::strtoul(main.c_str(), nullptr, 10));
      EXPECT_NE(properties.find(std::string("WM_TRANSIENT_FOR(WINDOW): window id # ") + owner),
                std::string::npos)
          << properties;
      EXPECT_NE(properties.find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << properties;
      EXPECT_NE(properties.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << properties;
    }
    if (way == Way::close_button) {
      const x11_tree_place close = place_of("Close");
      ASSERT_GT(close.width, 0);
      ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(close.x + close.width / 2),
                         std::to_string(close.y + close.height / 2), "click", "1"}),
                0);
    } else {
      const char* key = way == Way::escape || !GetParam() ? "Escape" : "alt+F4";
      // Without a window manager the dialog took the keys as it was mapped: Escape goes to it
      // with the pointer left over the bare desktop.
      if (!GetParam() && way == Way::escape)
        ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(kScreenWidth - 10),
                           std::to_string(kScreenHeight - 10), "key", key}),
                  0);
      else
        ASSERT_EQ(xdotool(keys_to(dialog, GetParam(), key)), 0);
    }
    EXPECT_TRUE(gone());
  }
  EXPECT_TRUE(alive());
  EXPECT_EQ(close_and_wait(), 0) << output_;
}

// As a user opens it in a call: the video's menu (a right click), its last item. Escape then closes
// the dialog with the pointer left over the bare desktop, with no window manager to give the
// dialog the keys.
TEST_P(ClientDialogClose, TheDiagnosticsDialogOpenedFromTheMenuClosesByEscape) {
  std::unique_ptr<private_openbox> manager;
  if (GetParam()) {
    manager = std::make_unique<private_openbox>();
    if (!manager->running()) GTEST_SKIP() << manager->failure();
  }
  ASSERT_NO_FATAL_FAILURE(start_call());
  const x11_tree_place display = display_shown();
  ASSERT_EQ(display.width, 800);
  ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(display.x + 200),
                     std::to_string(display.y + 150), "click", "3"}),
            0);
  ASSERT_GT(place_of("menu").width, 0);
  std::vector<std::string> keys = {"key"};
  for (int i = 0; i < 11; ++i) keys.push_back("Down");
  keys.push_back("Return");
  ASSERT_EQ(xdotool(keys), 0);
  ASSERT_FALSE(window_id("Diagnostics").empty());
  ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(kScreenWidth - 10),
                     std::to_string(kScreenHeight - 10), "key", "Escape"}),
            0);
  EXPECT_TRUE(
      x11_poll_tree_line("Diagnostics", [](const std::string& line) { return line.empty(); })
          .empty());
  EXPECT_TRUE(alive());
  EXPECT_EQ(close_and_wait(), 0) << output_;
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, ClientDialogClose, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("under_openbox")
                                             : std::string("without_a_window_manager");
                         });

// Where the window `id` lies among the root's children, 0 the topmost (xwininfo lists them
// from the top down); -1 when it is not there.
int stacking_place(const std::string& id) {
  std::string children;
  if (oracle_tool_run({"xwininfo", "-root", "-children"}, &children) != 0) return -1;
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx ", std::strtoul(id.c_str(), nullptr, 10));
  int place = 0;
  for (const std::string& line : oracle_output_lines(children)) {
    if (line.find("0x") == std::string::npos || line.find("children:") != std::string::npos)
      continue;
    if (line.find(hex) != std::string::npos) return place;
    ++place;
  }
  return -1;
}

// Without a window manager nobody iconifies: the main window's Minimise button lowers it
// beneath another program's window, still on the screen (a call would otherwise go on unseen,
// and a second start only says the client runs), and a click on what shows of it raises it.
TEST_F(ClientScreen, WithoutAWindowManagerMinimiseLowersTheMainWindowAndAClickRaisesIt) {
  ASSERT_NO_FATAL_FAILURE(start({}, {}, false));
  const std::string main = window_id(kMainTitle);
  ASSERT_FALSE(main.empty());
  const x11_tree_place place = main_window_painted();
  ASSERT_GT(place.width, 100);
  // Over the main window's left half, clear of its top-right buttons and of its middle.
  ChildProcess other({"xmessage", "-name", "another program", "-geometry",
                      "150x100+" + std::to_string(place.x + 20) + "+" +
                          std::to_string(place.y + place.height / 2 - 50),
                      "another program"});
  const std::string over = window_id("another program");
  ASSERT_FALSE(over.empty());
  ASSERT_TRUE(eventually([&] { return stacking_place(over) < stacking_place(main); }, kX11WaitMs));
  // A click on the main window brings it over the other, as it does after the minimise below.
  const auto raise_main = [&] {
    return xdotool({"mousemove", "--sync", std::to_string(place.x + place.width / 2 + 100),
                    std::to_string(place.y + place.height / 2), "click", "1"});
  };
  ASSERT_EQ(raise_main(), 0);
  ASSERT_TRUE(eventually([&] { return stacking_place(main) < stacking_place(over); }, kX11WaitMs));
  // Minimise: the top-right group's second button, 40 pixels in from the right edge.
  ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(place.x + place.width - 40),
                     std::to_string(place.y + 16), "click", "1"}),
            0);
  EXPECT_TRUE(eventually([&] { return stacking_place(main) > stacking_place(over); }, kX11WaitMs))
      << stacking_place(main) << " " << stacking_place(over);
  std::string info;
  ASSERT_EQ(oracle_tool_run({"xwininfo", "-id", main}, &info), 0);
  EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
  ASSERT_EQ(raise_main(), 0);
  EXPECT_TRUE(eventually([&] { return stacking_place(main) < stacking_place(over); }, kX11WaitMs))
      << stacking_place(main) << " " << stacking_place(over);
  EXPECT_TRUE(alive());
  EXPECT_EQ(close_and_wait(), 0) << output_;
}

// --- Places by the work area ---

// At its start the main window, and the diagnostics dialog opened from it (centred by the work
// area), lie whole on the screen, the frame a window manager adds included (xwininfo, with _NET_FRAME_EXTENTS), at
// two screen sizes, with openbox and without a window manager.
using StartScreen = std::tuple<const char*, bool>;  // the server's size, openbox running

class ClientStartPlace : public ClientScreen, public ::testing::WithParamInterface<StartScreen> {
 protected:
  ClientStartPlace() : ClientScreen((std::string(std::get<0>(GetParam())) + "x24").c_str()) {}
};

TEST_P(ClientStartPlace, TheMainWindowAndItsDialogLieWholeOnTheScreen) {
  int screen_width = 0, screen_height = 0;
  ASSERT_EQ(std::sscanf(std::get<0>(GetParam()), "%dx%d", &screen_width, &screen_height), 2);
  std::unique_ptr<private_openbox> manager;
  if (std::get<1>(GetParam())) {
    manager = std::make_unique<private_openbox>();
    if (!manager->running()) GTEST_SKIP() << manager->failure();
  }
  ASSERT_NO_FATAL_FAILURE(start({}, {"TB_UI_SCRIPT=command 11 at 1000"}, false));
  for (const char* name : {kMainTitle, "Diagnostics"}) {
    SCOPED_TRACE(name);
    const std::string id = window_id(name);
    ASSERT_FALSE(id.empty());
    // Under a window manager the frame comes as it manages the window.
    const frame_extents frame = frame_of(x11_xprop_when(id, [&](const std::string& p) {
      return !std::get<1>(GetParam()) || p.find("_NET_FRAME_EXTENTS") != std::string::npos;
    }));
    const x11_tree_place window = settled_place_of(name);
    const std::string place = std::to_string(window.width) + "x" + std::to_string(window.height) +
                              "+" + std::to_string(window.x) + "+" + std::to_string(window.y);
    // The dialog has openbox's title; the main window draws its own title band, undecorated.
    if (std::get<1>(GetParam()) && std::string(name) == "Diagnostics")
      EXPECT_GT(frame.top, 0) << place;
    EXPECT_GE(window.x - frame.left, 0) << place;
    EXPECT_GE(window.y - frame.top, 0) << place;
    EXPECT_LE(window.x + window.width + frame.right, screen_width) << place;
    EXPECT_LE(window.y + window.height + frame.bottom, screen_height) << place;
  }
  EXPECT_EQ(close_and_wait(), 0) << output_;
}

INSTANTIATE_TEST_SUITE_P(Screens, ClientStartPlace,
                         ::testing::Combine(::testing::Values("1280x1024", "1024x768"),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<StartScreen>& info) {
                           return std::string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_under_openbox"
                                                           : "_without_a_window_manager");
                         });

// --- The diagnostics log view ---

// The letters and digits `a` and `b` share in order (their longest common subsequence).
size_t common_letters(const std::string& a, const std::string& b) {
  std::vector<size_t> previous(b.size() + 1, 0), current(b.size() + 1, 0);
  for (char c : a) {
    for (size_t j = 0; j < b.size(); ++j)
      current[j + 1] = c == b[j] ? previous[j] + 1 : std::max(previous[j + 1], current[j]);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

// How much of `line` (a log line as the view shows it) tesseract's `reading` holds: the longest
// common subsequence of their letters and digits over the reading's, 1 for a perfect reading
// of the line's start (`anywhere`: of any part of it, as a row the line wrapped on to).
double reading_matches(const std::string& reading, const std::string& line,
                       bool anywhere = false) {
  const std::string a = ocr_plain(reading), plain = ocr_plain(line);
  const std::string b = anywhere ? plain : plain.substr(0, a.size() + 4);
  if (a.empty()) return 0;
  return double(common_letters(a, b)) / double(a.size());
}

// The log view's text on the screen: its control is 400x200 at 10,236 of the dialog (a row
// lower as the tree tells the dialog's place); this is inside its frame and left of its scroll
// bar.
platform_rect log_view_text(const x11_tree_place& dialog) {
  return {dialog.x + 11, dialog.y + 238, dialog.x + 397, dialog.y + 436};
}

// The log view shows one log line per text line, the newest at the bottom: tesseract's lowest
// line of the view is the log's last line.
TEST_F(ClientScreen, TheDiagnosticsLogViewEndsWithTheNewestLine) {
  ASSERT_NO_FATAL_FAILURE(start({}, {"TB_UI_SCRIPT=command 11 at 1000"}, false));
  ASSERT_GT(place_of("Diagnostics").width, 0);
  // Read until the lowest line read is (the end of) the line that was the log's last at the
  // shot: the log is read before and after it, as it may grow meanwhile. The dialog's place is
  // read each time, as it may still be moving to it.
  std::vector<std::string> read, logged;
  size_t newest = 0;  // the line of `logged` the lowest line read is
  auto lowest_is_newest = [&](size_t last_before) {
    for (size_t i = last_before; i < logged.size(); ++i)
      if (reading_matches(read.back(), logged[i], true) >= 0.8) {
        newest = i;
        return true;
      }
    return false;
  };
  bool found = false;
  eventually(
      [&] {
        const platform_rect view = log_view_text(place_of("Diagnostics"));
        const size_t before = oracle_output_lines(home_->log()).size();
        read = oracle_output_lines(ocr_text(shot(), view, scratch_.path()));
        logged = oracle_output_lines(home_->log());
        found = read.size() >= 3 && before > 0 && lowest_is_newest(before - 1);
        return found;
      },
      kX11WaitMs);
  ASSERT_GE(read.size(), 3u);
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(found) << "lowest line read: " << read.back() << "\nlast logged: " << logged.back();
  logged.resize(newest + 1);
  // Every line read is one line of the log, in the log's order, or the rest of the line
  // before it, wrapped.
  size_t from = 0;
  for (const std::string& line : read) {
    if (from > 0 && reading_matches(line, logged[from - 1], true) >= 0.8) continue;
    size_t found = from;
    while (found < logged.size() && reading_matches(line, logged[found]) < 0.8) ++found;
    EXPECT_LT(found, logged.size()) << "read: " << line;
    if (found < logged.size()) from = found + 1;
  }
  EXPECT_EQ(close_and_wait(), 0) << output_;
}

// A log line wider than the view goes on in the rows below it, so it reads to its end: from
// the row where tesseract reads its start, the rows together hold the whole line, down to its
// last words. The view is framed: its edge is drawn in the frame's grey (its blue with the
// focus) on the dialog's ground, which the read-only view shares.
TEST_F(ClientScreen, ALongLogLineReadsToItsEndInTheFramedLogView) {
  // An unknown codec's warning names the value: with it, the line is three rows of the view.
  const std::string codec = "the camera's own codec that this client has never heard of";
  conf_ += "codec = " + codec + "\n";
  ASSERT_NO_FATAL_FAILURE(start({}, {"TB_UI_SCRIPT=command 11 at 1000"}, false));
  ASSERT_GT(place_of("Diagnostics").width, 0);
  std::string line;
  eventually(
      [&] {
        for (const std::string& logged : oracle_output_lines(home_->log()))
          if (logged.find(codec) != std::string::npos) line = logged;
        return !line.empty();
      },
      kX11WaitMs);
  ASSERT_FALSE(line.empty()) << home_->log();
  const std::string whole = ocr_plain(line);
  // How much of the line the rows from its first one hold, read in order (1 for all of it).
  std::vector<std::string> read;
  auto share_read = [&] {
    double best = 0;
    for (size_t first = 0; first < read.size(); ++first) {
      if (reading_matches(read[first], line) < 0.8) continue;
      std::string rows;
      for (size_t i = first; i < read.size() && i < first + 4; ++i) rows += read[i];
      const std::string plain = ocr_plain(rows).substr(0, whole.size() + 4);
      best = std::max(best, double(common_letters(whole, plain)) / double(whole.size()));
    }
    return best;
  };
  // The line is logged at the start: the wheel over the view takes it to the log's top, where
  // it then stays as lines arrive. The dialog's place is read each time (it may still be moving
  // to it), and the wheel turned again where the line is not read.
  screen_shot picture;
  std::string reading;
  platform_rect control{};
  eventually(
      [&] {
        const x11_tree_place dialog = place_of("Diagnostics");
        control = {dialog.x + 10, dialog.y + 236, dialog.x + 410, dialog.y + 436};
        const platform_rect view = log_view_text(dialog);
        // A click in the view gives it the keys (and the wheel), then the wheel turns.
        if (xdotool({"mousemove", std::to_string((view.left + view.right) / 2),
                     std::to_string((view.top + view.bottom) / 2), "click", "1", "click",
                     "--repeat", "40", "--delay", "10", "4"}) != 0)
          return false;
        picture = shot();
        reading = ocr_text(picture, view, scratch_.path());
        read = oracle_output_lines(reading);
        return share_read() >= 0.9 && ocr_reads(reading, "never heard of. Using default");
      },
      kX11WaitMs);
  EXPECT_GE(share_read(), 0.9) << "line: " << line << "\nread:\n" << reading;
  // Its last words, from the row below the first.
  EXPECT_TRUE(ocr_reads(reading, "never heard of. Using default")) << reading;
  // The frame: across every side's middle, within a pixel or two of the control's place, a
  // pixel of the frame's colour (the dialog's ground and the view's, F0F0F0, around it).
  ASSERT_FALSE(picture.bgr0.empty());
  const int32_t middle_x = (control.left + control.right) / 2;
  const int32_t middle_y = (control.top + control.bottom) / 2;
  struct Side {
    const char* name;
    int32_t x, y, step_x, step_y;
  };
  const Side sides[] = {{"left", control.left, middle_y, 1, 0},
                        {"right", control.right - 1, middle_y, 1, 0},
                        {"top", middle_x, control.top, 0, 1},
                        {"bottom", middle_x, control.bottom - 1, 0, 1}};
  for (const Side& side : sides) {
    std::string seen;
    bool framed = false;
    for (int32_t k = -3; k <= 3; ++k) {
      const uint32_t pixel = picture.at(side.x + k * side.step_x, side.y + k * side.step_y);
      framed = framed || pixel == 0xADADADu || pixel == 0x0078D7u;
      char hex[16];
      std::snprintf(hex, sizeof hex, " %06x", pixel);
      seen += hex;
    }
    EXPECT_TRUE(framed) << side.name << ":" << seen;
  }
  EXPECT_EQ(close_and_wait(), 0) << output_;
}

// --- The UI font ---

// `word` as FreeType renders it over `background`, cut to what changed, in each of `inks`.
std::vector<std::vector<std::vector<uint32_t>>> freetype_rows(const char* word,
                                                              std::vector<uint32_t> inks,
                                                              uint32_t background) {
  std::vector<std::vector<std::vector<uint32_t>>> all;
  for (uint32_t ink : inks)
    all.push_back(changed_rows(freetype_word(word, 4, 4, 200, 24, ink, background), 200, 24,
                               background));
  return all;
}

// The title band's text is drawn through FreeType: the word "Tallowbridge" of the title, as
// FreeType renders it, is on the screen pixel for pixel. The login window's address text sits
// in its box where the login window's layout centres it: the line's box starts
// (box height - line height - 4) / 2 below the box's top.
TEST_F(ClientScreen, TheTitleIsFreeTypesAndTheAddressTextIsCentred) {
  if (!platform_ui_font_chosen().found) GTEST_SKIP() << "no UI face (fonts-dejavu-core?)";
  ASSERT_NO_FATAL_FAILURE(start({}, {}, false));
  const std::string main = window_id(kMainTitle);
  ASSERT_FALSE(main.empty());
  // Typed twice, so that the caret (a line's height, blinking) ends right of what is read.
  ASSERT_EQ(xdotool({"windowfocus", "--sync", main, "type", "Hg Hg"}), 0);
  const auto titles = freetype_rows("Tallowbridge",
                                    {main_window_title_colour, main_window_title_inactive_colour},
                                    main_window_frame_colour);
  const x11_tree_place window = place_of(kMainTitle);
  bool title_shown = false;
  screen_shot screen;
  for (int attempt = 0; attempt < 20 && !title_shown; ++attempt) {
    screen = shot();
    for (const auto& rows : titles) title_shown = title_shown || screen_shows(screen, rows);
  }
  EXPECT_TRUE(title_shown);

  // The address box: the editable edit's white, down a column in its margin left of its text
  // (the edit starts 24 pixels into the window, its text a few more), and the ink in it.
  const int32_t column = window.x + 27;
  platform_rect box{0, 0, 0, 0};
  for (int32_t y = window.y + kVideoTop; y < window.y + window.height && box.bottom == 0; ++y) {
    if (screen.at(column, y) != 0xFFFFFF) continue;
    int32_t end = y;
    while (end < kScreenHeight && screen.at(column, end) == 0xFFFFFF) ++end;
    int32_t right = column;
    while (right < kScreenWidth && screen.at(right, y) == 0xFFFFFF) ++right;
    box = {column, y, right, end};
  }
  ASSERT_GT(box.bottom, box.top);
  int32_t ink_top = -1, ink_bottom = -1;
  for (int32_t y = box.top; y < box.bottom; ++y)
    for (int32_t x = box.left; x < std::min(box.right, box.left + 30); ++x)
      if (screen.at(x, y) != 0xFFFFFF) {
        if (ink_top < 0) ink_top = y - box.top;
        ink_bottom = y - box.top + 1;
      }
  // The same text drawn by FreeType at the line's place in a box of that height.
  const int32_t height = box.bottom - box.top;
  const platform_text_metrics metrics = platform_ui_font_engine()->metrics();
  const int32_t line_top = (height - metrics.height - 4) / 2;
  const std::vector<uint32_t> expected = freetype_word("Hg", 0, line_top, 60, height, 0, 0xFFFFFF);
  int32_t want_top = -1, want_bottom = -1;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < 60; ++x)
      if (expected[size_t(y) * 60 + size_t(x)] != 0xFFFFFF) {
        if (want_top < 0) want_top = y;
        want_bottom = y + 1;
      }
  EXPECT_EQ(ink_top, want_top) << "box " << height << " high";
  EXPECT_EQ(ink_bottom, want_bottom) << "box " << height << " high";
  EXPECT_EQ(close_and_wait(), 0) << output_;
}

// With fontconfig finding no face, the built-in font draws the text (the title's word is its
// drawing) and the log says so once.
TEST_F(ClientScreen, WithoutAFaceTheBuiltInFontDrawsAndTheLogSaysSo) {
  const std::string config = scratch_.path() + "/no-fonts.conf";
  std::ofstream(config) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                           "<fontconfig></fontconfig>\n";
  ASSERT_NO_FATAL_FAILURE(start({}, {"FONTCONFIG_FILE=" + config}, false));
  font_module_init();
  const std::vector<std::vector<std::vector<uint32_t>>> titles = {
      drawn_text(&display_layer_text_engine, "Tallowbridge", main_window_title_colour,
                 main_window_frame_colour),
      drawn_text(&display_layer_text_engine, "Tallowbridge", main_window_title_inactive_colour,
                 main_window_frame_colour)};
  place_of(kMainTitle);
  bool shown = false;
  for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
    const screen_shot screen = shot();
    for (const auto& rows : titles) shown = shown || screen_shows(screen, rows);
  }
  EXPECT_TRUE(shown);
  EXPECT_EQ(close_and_wait(), 0) << output_;
  const std::string log = home_->log();
  const std::string told =
      "UI font: fontconfig found no face for sans-serif; the built-in 6x10 font draws the text";
  const size_t at = log.find(told);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("UI font", at + 1), std::string::npos) << log;
}

}  // namespace
