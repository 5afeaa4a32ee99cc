// The configuration dialog under a private X server, with the server's own tools as the
// oracles: what xwd reads back of the dialog is the canvas drawn for it and for each of its
// controls, and the headless backend draws the same canvases for the same dialog; a first
// start of the client on X11 with no klav.conf waits at the dialog for its user, who reads it
// (tesseract) and whose keys (xdotool) make the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/base/klav_config.h"
#include "client/base/klav_log.h"
#include "client/base/klav_platform.h"
#include "client/ui/config_dialog.h"
#include "platform/ui.h"
#include "platform/ui_internal.h"
#include "platform/window.h"
#include "tests/client/call/klav_service_stub.h"
#include "tests/client/client_home.h"
#include "tests/client/screen_oracle.h"
#include "tests/client/x11_window_tree.h"
#include "tests/support/box_text_engine.h"
#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_openbox.h"
#include "tests/support/private_xvfb.h"
#include "tests/support/x11_window_id.h"

namespace {

// Two microphones and one camera, so that every list has entries past "Use default".
int32_t two_microphones(char (*names)[config_dialog_name_bytes], int32_t maximum) {
  int32_t count = 0;
  for (const char* name : {"Mic A", "Mic B"})
    if (count < maximum) std::snprintf(names[count++], config_dialog_name_bytes, "%s", name);
  return count;
}
int32_t one_camera(char (*names)[config_dialog_name_bytes], int32_t maximum) {
  if (maximum < 1) return 0;
  std::snprintf(names[0], config_dialog_name_bytes, "Cam 0");
  return 1;
}
void fixed_name(char* name) {
  std::snprintf(name, display_name_bytes, "Dana");
}
int no_help(int32_t) {
  return 0;
}
constexpr config_dialog_sources kSources{two_microphones, one_camera, fixed_name, no_help};

// One look at the dialog while its modal loop runs: a helper window of the same thread is
// posted a message every 100 ms, which the dialog's own loop dispatches. The first takes the
// focus away (no caret, no focus frame); the later ones read the canvases and, on X11, what
// the server shows; then the dialog is closed. The dialog's window is the one the drawn host
// made, as a host around it tells.
struct Look {
  const private_xvfb* server = nullptr;  // null: headless, the canvases only
  std::string directory;
  int32_t rounds = 0;
  platform_window* dialog = nullptr;
  std::vector<std::vector<uint32_t>> before;    // the last round's
  std::vector<std::vector<uint32_t>> canvases;  // the dialog's, then its controls' in order
  std::string mismatch = "never looked";
};
thread_local Look* look = nullptr;
constexpr uint32_t kLookMessage = platform_wm_user + 77;
constexpr uint32_t kLookTimer = 77;

std::vector<uint32_t> canvas_of(platform_window* window) {
  int32_t stride = 0;
  const uint32_t* pixels = platform_window_pixels(window, &stride);
  platform_rect r = platform_window_client_rectangle(window);
  std::vector<uint32_t> canvas;
  for (int32_t y = 0; y < r.bottom; ++y)
    for (int32_t x = 0; x < r.right; ++x) canvas.push_back(pixels[y * stride + x] & 0xFFFFFF);
  return canvas;
}

// The server's picture of the dialog against its canvas, each control's area against the
// control's canvas; empty when every pixel agrees.
std::string compare_with_server(const Look& l) {
  platform_rect r = platform_window_client_rectangle(l.dialog);
  std::vector<uint8_t> shot = xvfb_screenshot(l.server->display(), x11_window_id(l.dialog), l.directory);
  if (shot.size() != size_t(r.right) * size_t(r.bottom) * 4)
    return "screenshot of " + std::to_string(shot.size()) + " bytes";
  // The expected picture: the dialog's canvas with each control's laid over its area.
  std::vector<uint32_t> expected = canvas_of(l.dialog);
  for (platform_window* child : platform_window_children(l.dialog)) {
    platform_point origin{0, 0};
    platform_window_map_points(child, l.dialog, &origin, 1);
    platform_rect c = platform_window_client_rectangle(child);
    std::vector<uint32_t> canvas = canvas_of(child);
    for (int32_t y = 0; y < c.bottom; ++y)
      for (int32_t x = 0; x < c.right; ++x)
        if (origin.x + x < r.right && origin.y + y < r.bottom)
          expected[size_t((origin.y + y) * r.right + origin.x + x)] =
              canvas[size_t(y * c.right + x)];
  }
  for (int32_t y = 0; y < r.bottom; ++y)
    for (int32_t x = 0; x < r.right; ++x) {
      const uint8_t* p = &shot[size_t(y * r.right + x) * 4];
      uint32_t seen = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
      uint32_t want = expected[size_t(y * r.right + x)];
      if (seen != want) {
        char text[96];
        std::snprintf(text, sizeof text, "at %d,%d the server shows %06x, the canvas %06x", x, y,
                      seen, want);
        return text;
      }
    }
  return "";
}

intptr_t look_procedure(platform_window* window, uint32_t message, uintptr_t wparam,
                        intptr_t lparam) {
  if (message != kLookMessage || look == nullptr || look->dialog == nullptr)
    return platform_window_default_procedure(window, message, wparam, lparam);
  Look& l = *look;
  ++l.rounds;
  if (l.rounds == 1) {
    (void)platform_window_set_focus(nullptr);
  } else {
    // The canvases once two rounds in a row read the same (the paints the focus change asked
    // for have run: the queue paints whenever it is idle between rounds) and, on X11, the
    // server shows them (it has mapped the windows and taken their pictures).
    std::vector<std::vector<uint32_t>> now = {canvas_of(l.dialog)};
    for (platform_window* child : platform_window_children(l.dialog))
      now.push_back(canvas_of(child));
    bool settled = now == l.before;
    l.before = std::move(now);
    if (settled) {
      l.mismatch = l.server != nullptr ? compare_with_server(l) : "";
      if (l.mismatch.empty()) l.canvases = l.before;
    }
  }
  if (!l.canvases.empty() || l.rounds >= 60)
    platform_window_post(l.dialog, platform_wm_close, 0, 0);
  else
    platform_window_post_delayed(window, kLookMessage, 0, 0, 100, kLookTimer);
  return 0;
}
const platform_window_class kLookClass{"ConfigDialogLook", look_procedure, 0};

platform_window* make_and_keep(platform_dialog* dialog, platform_window* owner) {
  platform_window* window = ui_dialog_drawn_host()->make_window(dialog, owner);
  if (look != nullptr) look->dialog = window;
  return window;
}
void run_modeless(platform_dialog* dialog) {
  ui_dialog_drawn_host()->run_modeless(dialog);
}
void run_modal(platform_dialog* dialog) {
  ui_dialog_drawn_host()->run_modal(dialog);
}
constexpr ui_dialog_host kKeepingHost{make_and_keep, run_modeless, run_modal};

// Runs the configuration dialog over a record with a name, a microphone and 384 kbit/s chosen,
// looking at it as above; the dialog's result.
int32_t run_and_look(Look* l) {
  platform_window* helper = platform_window_create_with(
      &kLookClass, platform_window_kind::message_only, nullptr, {0, 0, 1, 1}, "look", nullptr);
  if (helper == nullptr) return -2;
  look = l;
  config_settings settings;
  config_settings_init(&settings);
  std::snprintf(settings.display_name, sizeof settings.display_name, "Bob");
  std::snprintf(settings.audio_input, sizeof settings.audio_input, "Mic B");
  settings.bitrate_tx = settings.bitrate_rx = 384000;
  settings.estimate_bandwidth = config_tristate_false;
  platform_window_post_delayed(helper, kLookMessage, 0, 0, 0, kLookTimer);
  ui_dialog_set_host(&kKeepingHost);
  int32_t result = config_dialog_run(nullptr, &settings, kSources);
  ui_dialog_set_host(nullptr);
  look = nullptr;
  platform_window_destroy(helper);
  return result;
}

// What both first starts write: the typed name, both devices by name and 128 kbit/s without
// estimation.
constexpr char kWrittenByTheUser[] =
    "display_name = Alice\nregister_protocol = true\nbitrate_tx = 128000\n"
    "bitrate_rx = 128000\nvideo_input = Headless Camera\n"
    "audio_input = Virtual Microphone\nestimate_bandwidth = false\n\n";

// The written klav.conf of `home`.
std::string written_config(const ClientHome& home) {
  std::ifstream file(home.config_path(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class ConfigDialogX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    klav_stub::install();
    ASSERT_GE(app_log_init_category(), 0);
    if (!server_.running()) GTEST_SKIP() << server_.failure();
    ASSERT_FALSE(scratch_.path().empty());
    platform_window_set_text_renderer(&kBoxEngine);
  }
  void TearDown() override {
    platform_window_set_text_renderer(static_cast<const platform_text_engine*>(nullptr));
    ui_dialog_set_host(nullptr);
    if (server_.running()) EXPECT_TRUE(platform_window_use_backend(platform_backend::headless));
  }

  // A first start of the client with a tagged camera (no klav.conf: the dialog comes up),
  // and the dialog's window once it is on the screen.
  void start_first_run(const ClientHome& home, std::unique_ptr<ChildProcess>* client,
                       std::string* dialog) {
    const std::string camera = scratch_.path() + "/camera.y4m";
    ASSERT_TRUE(write_tagged_camera(camera, 2));
    *client = std::make_unique<ChildProcess>(
        home.command({"-no-conference"}, {"TB_PLATFORM=x11", "TB_CAMERA_Y4M=" + camera}));
    ASSERT_TRUE((*client)->started());
    *dialog = x11_window_matching("Configuration options");
    ASSERT_FALSE(dialog->empty()) << (*client)->read_all();
  }

  private_xvfb server_{"1024x768x24"};
  scratch_directory scratch_;
};

TEST_F(ConfigDialogX11, TheScreenShowsTheCanvasesTheHeadlessBackendDraws) {
  ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
  Look on_x11;
  on_x11.server = &server_;
  on_x11.directory = scratch_.path();
  EXPECT_EQ(run_and_look(&on_x11), platform_id_cancel);
  ASSERT_TRUE(on_x11.mismatch.empty()) << on_x11.mismatch;
  // The template's twelve controls, each a window of its own.
  ASSERT_EQ(on_x11.canvases.size(), 13u);

  ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
  Look headless;
  EXPECT_EQ(run_and_look(&headless), platform_id_cancel);
  ASSERT_TRUE(headless.mismatch.empty()) << headless.mismatch;
  ASSERT_EQ(headless.canvases.size(), on_x11.canvases.size());
  for (size_t i = 0; i < headless.canvases.size(); ++i) {
    SCOPED_TRACE("window " + std::to_string(i));
    ASSERT_EQ(headless.canvases[i].size(), on_x11.canvases[i].size());
    size_t differing = 0;
    for (size_t p = 0; p < headless.canvases[i].size(); ++p)
      differing += headless.canvases[i][p] != on_x11.canvases[i][p];
    EXPECT_EQ(differing, 0u);
  }
  // Drawn, not blank: the dialog's grey, and text in the first label and in the name's edit.
  auto holds = [](const std::vector<uint32_t>& canvas, uint32_t colour) {
    return std::count(canvas.begin(), canvas.end(), colour) > 0;
  };
  EXPECT_TRUE(holds(on_x11.canvases[0], 0xF0F0F0));
  EXPECT_TRUE(holds(on_x11.canvases[1], 0x000000));
  EXPECT_TRUE(holds(on_x11.canvases[2], 0x000000));
}

// A first start on X11 with no klav.conf and no UI script waits at the configuration dialog,
// here under a window manager that frames it with its title. What the screen shows is read by
// tesseract: the title, the labels and the button captions. The user selects the name field's
// text with Ctrl+A and types "Alice", picks the first microphone and the camera by their
// places in the lists (the headless camera and sound: "Virtual Microphone", "Headless
// Camera"), goes on to the bit rate, picks the entry below "Auto" and presses Return: the
// file holds the typed name, both devices by name and 128 kbit/s without estimation.
TEST_F(ConfigDialogX11, AFirstStartWaitsForTheUserAtTheDialog) {
  private_openbox manager;
  if (!manager.running()) GTEST_SKIP() << manager.failure();
  ClientHome home;
  std::unique_ptr<ChildProcess> started;
  std::string dialog;
  ASSERT_NO_FATAL_FAILURE(start_first_run(home, &started, &dialog));
  ChildProcess& client = *started;

  // Every child of the dialog is an X window named by its text: labels and buttons are read
  // where they are; the title where the window manager's frame shows it, above the dialog.
  auto place_of = [](const std::string& name) {
    return x11_place_of(
        x11_poll_tree_line(name, [](const std::string& line) { return !line.empty(); }));
  };
  const x11_tree_place whole = place_of("Configuration options");
  ASSERT_GT(whole.width, 0);
  struct Reading {
    const char* name;
    int32_t inset;        // a button's frame is left out
    bool light_on_dark;
    int32_t above;        // the part read lies this far above the window (the frame's title)
  };
  const Reading readings[] = {
      {"Display name", 0, false, 0}, {"Audio input", 0, false, 0}, {"OK", 2, false, 0},
      {"Help", 2, false, 0},         {"Configuration options", 0, true, 20},
  };
  // Shots are read until every part reads (a paint may be on its way).
  std::map<std::string, std::string> read;
  eventually(
      [&] {
        const screen_shot shot = take_screen_shot(server_, 1024, 768, scratch_.path());
        bool all = true;
        for (const Reading& reading : readings) {
          const x11_tree_place at = place_of(reading.name);
          const int32_t in = reading.inset;
          const platform_rect part =
              reading.above > 0 ? platform_rect{at.x, at.y - reading.above, at.x + at.width, at.y}
                                : platform_rect{at.x + in, at.y + in, at.x + at.width - in,
                                                at.y + at.height - in};
          read[reading.name] =
              ocr_text(shot, part, scratch_.path(), ocr_layout::line, reading.light_on_dark);
          all = all && ocr_reads(read[reading.name], reading.name);
        }
        return all;
      },
      kX11WaitMs);
  for (const Reading& reading : readings)
    EXPECT_TRUE(ocr_reads(read[reading.name], reading.name))
        << reading.name << " read as \"" << read[reading.name] << "\"";

  ASSERT_EQ(oracle_tool_run({"xdotool", "windowactivate", "--sync", dialog, "key", "ctrl+a",
                             "type", "Alice"},
                            nullptr),
            0);
  ASSERT_EQ(oracle_tool_run({"xdotool", "key", "Tab", "Tab", "Down", "Tab", "Down", "Tab", "Down",
                             "Return"},
                            nullptr),
            0);
  const std::string output = client.read_all();
  EXPECT_EQ(client.wait(), 0) << output;
  EXPECT_EQ(written_config(home), kWrittenByTheUser);
}

// A first start, with and without a window manager (where the dialog takes the keys as it is
// mapped, the pointer anywhere): the user types a name, opens the aspect list with the mouse
// and the microphone list with Alt+Down and closes each with Escape, the second with the
// pointer over the open list (the dialog stays, the name with it), then chooses with the keys in open lists (Alt+Down or F4,
// Down, Return: the choice made, the dialog still up), goes on to the bit rate and presses
// Return there (the list closed: the dialog's OK). The file holds what was typed and chosen.
class ConfigDialogListKeys : public ConfigDialogX11, public ::testing::WithParamInterface<bool> {};

TEST_P(ConfigDialogListKeys, EscapeInAListKeepsTheDialogAndReturnChooses) {
  std::unique_ptr<private_openbox> manager;
  if (GetParam()) {
    manager = std::make_unique<private_openbox>();
    if (!manager->running()) GTEST_SKIP() << manager->failure();
  }
  ClientHome home;
  std::unique_ptr<ChildProcess> started;
  std::string dialog;
  ASSERT_NO_FATAL_FAILURE(start_first_run(home, &started, &dialog));
  ChildProcess& client = *started;
  const x11_tree_place at = x11_place_of(x11_poll_tree_line(
      "Configuration options", [](const std::string& line) { return !line.empty(); }));
  ASSERT_GT(at.width, 0);
  auto xdotool = [](std::vector<std::string> words) {
    words.insert(words.begin(), "xdotool");
    return oracle_tool_run(words, nullptr);
  };
  // Without a window manager the dialog took the keys as it was mapped: the pointer is left
  // over the bare desktop.
  if (GetParam())
    ASSERT_EQ(xdotool({"windowactivate", "--sync", dialog, "key", "ctrl+a", "type", "Alice"}), 0);
  else
    ASSERT_EQ(xdotool({"mousemove", "--sync", "1020", "760", "key", "ctrl+a", "type", "Alice"}), 0);
  // The aspect list's box (120-330 by 40-60 in the dialog) clicked open, Escape: closed.
  ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(at.x + 200), std::to_string(at.y + 50),
                     "click", "1"}),
            0);
  ASSERT_FALSE(x11_poll_tree_line("list", [](const std::string& line) { return !line.empty(); })
                   .empty());
  ASSERT_EQ(xdotool({"key", "Escape"}), 0);
  ASSERT_TRUE(x11_poll_tree_line("list", [](const std::string& line) { return line.empty(); })
                  .empty());
  // The microphones: opened by Alt+Down; with the pointer over the open list, Down and Escape
  // go to the list (closed, nothing chosen, the dialog kept); then the first device chosen.
  ASSERT_EQ(xdotool({"key", "Tab", "alt+Down"}), 0);
  const x11_tree_place list = x11_place_of(
      x11_poll_tree_line("list", [](const std::string& line) { return !line.empty(); }));
  ASSERT_GT(list.width, 0);
  ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(list.x + list.width / 2),
                     std::to_string(list.y + list.height / 2), "key", "Down", "Escape"}),
            0);
  ASSERT_TRUE(x11_poll_tree_line("list", [](const std::string& line) { return line.empty(); })
                  .empty());
  EXPECT_EQ(x11_window_matching("Configuration options"), dialog);
  ASSERT_EQ(xdotool({"mousemove", "--sync", "1020", "760", "key", "alt+Down", "Down", "Return"}),
            0);
  // The cameras: F4, the camera, Return.
  ASSERT_EQ(xdotool({"key", "Tab", "F4", "Down", "Return"}), 0);
  // The bit rate's next entry with the list closed.
  ASSERT_EQ(xdotool({"key", "Tab", "Down"}), 0);
  EXPECT_EQ(x11_window_matching("Configuration options"), dialog);
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  const std::string output = client.read_all();
  EXPECT_EQ(client.wait(), 0) << output;
  EXPECT_EQ(written_config(home), kWrittenByTheUser);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, ConfigDialogListKeys, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("under_openbox")
                                             : std::string("without_a_window_manager");
                         });

}  // namespace
