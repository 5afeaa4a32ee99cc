// Sending the desktop in a call, end to end against mcu_peer answering the presentation token:
// granted, the MCU sees the request, the content channel opened and, at the user's stop, the
// token released; refused, the user is told "Unable to share desktop". Headless, the sharing
// dialog of a scripted run ends at once; on a private X server the user's own way is taken
// (the video's menu, then the dialog's Stop), the dialog is read by tesseract while the main
// window is hidden, and the content the MCU recorded is decoded by ffmpeg. The screen's runs
// take tens of seconds each (a call, the dialog read, the content awaited): they are long
// ones, and the headless pair stands for them in every run.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/client/client_home.h"
#include "tests/client/mcu_peer_process.h"
#include "tests/client/rtp_records.h"
#include "tests/client/screen_oracle.h"
#include "tests/client/x11_window_tree.h"
#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_xvfb.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSharingText[] = "You are currently sending your desktop. ";
constexpr char kRefusal[] = "Unable to share desktop";

// Reads mcu_peer's lines until an event line holding `wanted`; the events read on the way are
// added to `heard`. False when none came (the read's bound or the end).
bool hear(ChildProcess& mcu, const std::string& wanted, std::vector<std::string>* heard) {
  for (int lines = 0; lines < 20000; ++lines) {
    const std::string line = mcu.read_line();
    if (line.empty() && mcu.timed_out()) return false;
    if (line.rfind("{\"event\":", 0) != 0) continue;
    heard->push_back(line);
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

// One call against mcu_peer --token `answer` (echoing and recording), the client's run folder
// of its own; `environment` adds to the client's.
class ShareCall {
 public:
  bool start(const std::string& answer, const std::vector<std::string>& environment) {
    record_ = home_.root() / "rec";
    fs::create_directories(record_);
    const std::string client_udp = free_udp_port();
    const std::string port =
        start_mcu_peer(&mcu_, {"--echo", "--mirror", "--record", record_.string(), "--token", answer},
                       {"TB_PORT_MAP=5082=" + client_udp});
    if (port.empty()) return false;
    std::vector<std::string> words = {"TB_PORT_MAP=80=" + port + ",5082=" + client_udp};
    words.insert(words.end(), environment.begin(), environment.end());
    // The automatic close only guards against a run that does not end: a loaded machine
    // takes minutes over what an idle one does in seconds.
    client_ = std::make_unique<ChildProcess>(
        home_.command({"-close600", "kwe:demo@127.0.0.1"}, words));
    return true;
  }
  ~ShareCall() {
    if (mcu_) ::kill(mcu_->pid(), SIGTERM);
  }
  ChildProcess& mcu() { return *mcu_; }
  ChildProcess& client() { return *client_; }
  const ClientHome& home() const { return home_; }
  std::string content_path() const { return (record_ / "content.rtp").string(); }

 private:
  ClientHome home_{""};
  fs::path record_;
  std::unique_ptr<ChildProcess> mcu_;
  std::unique_ptr<ChildProcess> client_;
};

// --- Headless: the token's exchange, the sharing dialog of a scripted run ending at once ---

TEST(DesktopShare, a_granted_token_starts_sharing_and_the_stop_releases_it) {
  ShareCall call;
  ASSERT_TRUE(call.start("grant", {"TB_UI_SCRIPT=command 5 after CM_CALL_UP 500"}));
  std::vector<std::string> heard;
  ASSERT_TRUE(hear(call.mcu(), "\"token_requested\"", &heard));
  ASSERT_TRUE(hear(call.mcu(), "\"content_channel\"", &heard));
  EXPECT_NE(heard.back().find("\"active\":1"), std::string::npos) << heard.back();
  ASSERT_TRUE(hear(call.mcu(), "\"token_released\"", &heard));
  ::kill(call.client().pid(), SIGTERM);
  const std::string output = call.client().read_all();
  EXPECT_EQ(call.client().wait(), 0) << output;
  const std::string log = call.home().log();
  // The request, the grant, the dialog's run and the stop, in this order.
  size_t at = 0;
  for (const char* milestone : {"Activate H.239", "Got presentation token",
                                "create sharing dialog", "destroy sharing dialog",
                                "Disable content"}) {
    at = log.find(milestone, at);
    ASSERT_NE(at, std::string::npos) << milestone << "\n" << log;
  }
  EXPECT_EQ(output.find(kRefusal), std::string::npos) << output;
}

TEST(DesktopShare, a_refused_token_says_unable_to_share_desktop) {
  ShareCall call;
  ASSERT_TRUE(call.start("refuse", {"TB_UI_SCRIPT=command 5 after CM_CALL_UP 500"}));
  std::vector<std::string> heard;
  ASSERT_TRUE(hear(call.mcu(), "\"token_requested\"", &heard));
  // The box comes on the SIP stack's thread after the refusal: the client's end waits for it.
  const std::string box = std::string("box Error: ") + kRefusal;
  std::string output;
  for (int lines = 0; lines < 20000 && output.find(box) == std::string::npos; ++lines) {
    const std::string line = call.client().read_line();
    if (line.empty() && call.client().timed_out()) break;
    output += line + "\n";
  }
  ::kill(call.client().pid(), SIGTERM);
  output += call.client().read_all();
  EXPECT_EQ(call.client().wait(), 0) << output;
  EXPECT_NE(output.find(box), std::string::npos) << output;
  EXPECT_EQ(call.home().log().find("create sharing dialog"), std::string::npos);
  for (const std::string& event : heard)
    EXPECT_EQ(event.find("\"content_channel\""), std::string::npos) << event;
}

// --- On a screen, as a user shares ---

// Where xwininfo puts a window's line on the screen.
platform_point absolute_position(const std::string& line) {
  const x11_tree_place place = x11_place_of(line);
  return {place.x, place.y};
}

bool click_at(int32_t x, int32_t y) {
  // The pointer arrives first (--sync: the server has it there, so its motion is queued before
  // the press): the menu and the buttons act on the item under it.
  return oracle_tool_run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y),
                          "click", "1"},
                         nullptr) == 0;
}

// The main window's state as xwininfo tells it ("IsViewable", "IsUnMapped").
std::string main_window_map_state() {
  std::string info;
  if (oracle_tool_run({"xwininfo", "-name", "VELDMARK Tallowbridge"}, &info) != 0) return "";
  const std::string label = "Map State: ";
  const size_t at = info.find(label);
  return at == std::string::npos ? "" : info.substr(at + label.size(),
                                                    info.find('\n', at) - at - label.size());
}

class DesktopShareX11Long : public ::testing::Test {
 protected:
  DesktopShareX11Long() : server_("1280x1024x24") {}

  // Starts the call and, once its video is up, picks "Send desktop" in the video's menu:
  // the fifth of its eleven items.
  void send_desktop(const std::string& answer) {
    ASSERT_TRUE(call_.start(answer, {"TB_PLATFORM=x11"}));
    const std::string display = x11_poll_tree_line("Display Window", [](const std::string& line) {
      return line.find("800x600+8+58") != std::string::npos;
    });
    ASSERT_NE(display.find("800x600+8+58"), std::string::npos) << display;
    const platform_point video = absolute_position(display);
    ASSERT_EQ(oracle_tool_run({"xdotool", "mousemove", std::to_string(video.x + 200),
                               std::to_string(video.y + 150), "click", "3"},
                              nullptr),
              0);
    const std::string menu =
        x11_poll_tree_line("menu", [](const std::string& line) { return !line.empty(); });
    const x11_tree_place place = x11_place_of(menu);
    ASSERT_GT(place.height, 0) << menu;
    const int32_t item = place.height / 11;
    ASSERT_TRUE(click_at(place.x + place.width / 3, place.y + 4 * item + item / 2));
  }

  // What tesseract reads in `part` once it reads `words` there (a window just mapped may not
  // be painted yet: shots are read until it does, within the shared wait), else its last
  // reading.
  std::string screen_text(platform_rect part, const std::string& words,
                          ocr_layout layout = ocr_layout::block) {
    return eventually_read(
        [&] {
          const screen_shot shot =
              take_screen_shot(server_, 1280, 1024, call_.home().root().string());
          return ocr_text(shot, part, call_.home().root().string(), layout);
        },
        [&](const std::string& text) { return ocr_reads(text, words); }, kX11WaitMs);
  }

  private_xvfb server_;
  ShareCall call_;
};

// The last picture the recorded content decodes to, as 64x48 grey, and how many there were.
struct decoded_content {
  int pictures = 0;
  std::vector<uint8_t> last;
};

decoded_content decode_content(const std::string& records, const std::string& directory) {
  decoded_content decoded;
  const std::string stream = directory + "/content.264", grey = directory + "/content.grey";
  if (!media_depacketise(rtp_records_read(records), stream)) return decoded;
  std::string words;
  if (oracle_tool_run({"ffmpeg", "-v", "error", "-y", "-f", "h264", "-i", stream, "-vf",
                       "scale=64:48", "-pix_fmt", "gray", "-f", "rawvideo", grey},
                      &words) != 0 ||
      !words.empty())
    return decoded;
  const std::vector<uint8_t> bytes = oracle_read_file(grey);
  decoded.pictures = int(bytes.size() / (64 * 48));
  if (decoded.pictures > 0) decoded.last.assign(bytes.end() - 64 * 48, bytes.end());
  return decoded;
}

// The mean of the cells [x0, x1) x [y0, y1) of a 64x48 grey picture.
double mean_of(const std::vector<uint8_t>& picture, int x0, int y0, int x1, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) sum += picture[size_t(y) * 64 + size_t(x)];
  return sum / double((x1 - x0) * (y1 - y0));
}

// Granted: the dialog is on the screen (read by tesseract) while the main window is hidden,
// content reaches the MCU, the dialog's Stop releases the token and brings the window back,
// and the recorded content decodes to the desktop: dark, with the dialog light in its
// bottom-right corner.
TEST_F(DesktopShareX11Long, the_dialog_shows_while_the_desktop_goes_and_stop_releases_the_token) {
  if (!server_.running()) GTEST_SKIP() << server_.failure();
  send_desktop("grant");
  const std::string stop =
      x11_poll_tree_line("Stop", [](const std::string& line) { return !line.empty(); });
  const std::string text = x11_tree_line(kSharingText);
  ASSERT_FALSE(stop.empty()) << call_.home().log();
  ASSERT_FALSE(text.empty());
  const x11_tree_place text_place = x11_place_of(text), stop_place = x11_place_of(stop);
  EXPECT_EQ(main_window_map_state(), "IsUnMapped");
  const std::string read = screen_text({text_place.x - 8, text_place.y - 6,
                                        text_place.x + text_place.width + 8,
                                        text_place.y + text_place.height + 6},
                                       "You are currently sending your desktop");
  EXPECT_TRUE(ocr_reads(read, "You are currently sending your desktop")) << read;
  const std::string button = screen_text({stop_place.x, stop_place.y,
                                          stop_place.x + stop_place.width,
                                          stop_place.y + stop_place.height},
                                         "Stop", ocr_layout::line);
  EXPECT_TRUE(ocr_reads(button, "Stop")) << button;
  // The desktop goes to the MCU: enough packets for pictures after the first (a count, the
  // wait's bound only guards against a hang).
  eventually([&] { return rtp_records_read(call_.content_path()).size() >= 12; }, kX11WaitMs);
  ASSERT_GE(rtp_records_read(call_.content_path()).size(), 12u);
  ASSERT_TRUE(click_at(stop_place.x + stop_place.width / 2, stop_place.y + stop_place.height / 2));
  std::vector<std::string> heard;
  EXPECT_TRUE(hear(call_.mcu(), "\"token_released\"", &heard));
  EXPECT_TRUE(x11_poll_tree_line("Stop", [](const std::string& line) { return line.empty(); })
                  .empty());
  EXPECT_TRUE(eventually([] { return main_window_map_state() == "IsViewable"; }, kX11WaitMs))
      << main_window_map_state();
  ::kill(call_.client().pid(), SIGTERM);
  const std::string output = call_.client().read_all();
  EXPECT_EQ(call_.client().wait(), 0) << output;

  const decoded_content content =
      decode_content(call_.content_path(), call_.home().root().string());
  ASSERT_GE(content.pictures, 2);
  EXPECT_LT(mean_of(content.last, 0, 0, 32, 24), 20.0);    // the bare root, top left
  EXPECT_GT(mean_of(content.last, 56, 46, 64, 48), 150.0);  // the dialog, bottom right
}

// Refused: the error box says so on the screen, and OK leaves the call as it was.
TEST_F(DesktopShareX11Long, a_refused_token_shows_unable_to_share_desktop) {
  if (!server_.running()) GTEST_SKIP() << server_.failure();
  send_desktop("refuse");
  const std::string line =
      x11_poll_tree_line(kRefusal, [](const std::string& found) { return !found.empty(); });
  ASSERT_FALSE(line.empty()) << call_.home().log();
  const x11_tree_place place = x11_place_of(line);
  const std::string read =
      screen_text({place.x - 8, place.y - 6, place.x + place.width + 8, place.y + place.height + 6},
                  kRefusal);
  EXPECT_TRUE(ocr_reads(read, kRefusal)) << read;
  // Raised on the SIP stack's thread, the box is the main window's all the same: transient for
  // it and modal to it.
  const std::string box = x11_window_named("Error");
  const std::string main = x11_window_named("VELDMARK Tallowbridge");
  char owner[32];
  std::snprintf(owner, sizeof owner, "0x%lx", std::strtoul(main.c_str(), nullptr, 10));
  const std::string properties = x11_xprop(box);
  EXPECT_NE(properties.find(std::string("WM_TRANSIENT_FOR(WINDOW): window id # ") + owner),
            std::string::npos)
      << properties;
  EXPECT_NE(properties.find("_NET_WM_STATE_MODAL"), std::string::npos) << properties;
  const std::string ok =
      x11_poll_tree_line("OK", [](const std::string& found) { return !found.empty(); });
  const x11_tree_place ok_place = x11_place_of(ok);
  ASSERT_TRUE(click_at(ok_place.x + ok_place.width / 2, ok_place.y + ok_place.height / 2));
  EXPECT_TRUE(
      x11_poll_tree_line(kRefusal, [](const std::string& found) { return found.empty(); }).empty());
  EXPECT_EQ(main_window_map_state(), "IsViewable");
  ::kill(call_.client().pid(), SIGTERM);
  const std::string output = call_.client().read_all();
  EXPECT_EQ(call_.client().wait(), 0) << output;
  EXPECT_EQ(call_.home().log().find("create sharing dialog"), std::string::npos);
}

}  // namespace
