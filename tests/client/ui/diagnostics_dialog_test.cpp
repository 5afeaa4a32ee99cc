// The diagnostics dialog on the headless backend: its texts, its fields without a tunnel (the
// client's own meters too) and during a call (stand-in meters), the log view's 32000-byte end,
// and the user's close; drawn, the log view's place as lines arrive and the user's three ways
// to close it. With real threads: diagnostics_dialog_concurrency_test.cpp.
#include "client/ui/diagnostics_dialog.h"

#include <gtest/gtest.h>

#include <string>

#include "client/app/klav.h"
#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "platform/ui.h"
#include "platform/ui_internal.h"
#include "shared/timer/timer.h"
#include "tests/client/ui/diagnostics_fixture.h"

namespace {

using namespace diagnostics_test;

TEST(DiagnosticsTexts, EstimatesSizesAndRates) {
  EXPECT_EQ(diagnostics_estimate_text(-1), "-");
  EXPECT_EQ(diagnostics_estimate_text(0), "Estimation failed");
  EXPECT_EQ(diagnostics_estimate_text(999), "0 kbit/s");
  EXPECT_EQ(diagnostics_estimate_text(768000), "768 kbit/s");
  EXPECT_EQ(diagnostics_estimate_text(4'294'967'295'000), "4294967295 kbit/s");
  EXPECT_EQ(diagnostics_size_text(true, 640, 480), "640 x 480");
  EXPECT_EQ(diagnostics_size_text(false, 640, 480), "-");
  EXPECT_EQ(diagnostics_size_text(true, 0, 480), "-");
  EXPECT_EQ(diagnostics_size_text(true, 640, 0), "-");
  EXPECT_EQ(diagnostics_rate_kbps(384000, 1000), 384u);
  EXPECT_EQ(diagnostics_rate_kbps(384000, 0), 0u);
  EXPECT_EQ(diagnostics_rate_kbps(999, 1000), 0u);
}

TEST_F(DiagnosticsDialog, WithoutATunnel) {
  meters.camera = true;
  meters.tx_width = 640;
  meters.tx_height = 480;
  meters.bits.video_tx_bits = 500000;  // counted, but without a tunnel the rates read 0
  ASSERT_NE(diagnostics_dialog_open(nullptr, kSources), nullptr);
  EXPECT_EQ(field(diagnostics_connection_mode), "UDP");
  EXPECT_EQ(field(diagnostics_estimated), "No");
  EXPECT_EQ(field(diagnostics_outgoing_bandwidth), "-");
  EXPECT_EQ(field(diagnostics_incoming_bandwidth), "-");
  EXPECT_EQ(field(diagnostics_display_name), "Bob");
  EXPECT_EQ(field(diagnostics_audio_input), "Default input");
  EXPECT_EQ(field(diagnostics_video_input), "Cam 1");
  EXPECT_EQ(field(diagnostics_outgoing_resolution), "-");
  EXPECT_EQ(field(diagnostics_incoming_resolution), "-");
  EXPECT_EQ(field(diagnostics_outgoing_rate), "0 kbit/s");
  EXPECT_EQ(field(diagnostics_incoming_rate), "0 kbit/s");
  // A second open gives the open dialog.
  EXPECT_EQ(diagnostics_dialog_open(nullptr, kSources), diagnostics_dialog());
}

// The client's own meters before any call: no tunnel, media control not started.
TEST_F(DiagnosticsDialog, TheClientsMetersWithNoTunnel) {
  ASSERT_EQ(klav_tunnel(), nullptr);
  klav_state().app_timer = nullptr;
  ASSERT_NE(diagnostics_dialog_open(nullptr, diagnostics_real_sources()), nullptr);
  EXPECT_EQ(field(diagnostics_connection_mode), "UDP");
  EXPECT_EQ(field(diagnostics_outgoing_resolution), "-");
  EXPECT_EQ(field(diagnostics_incoming_resolution), "-");
  EXPECT_EQ(field(diagnostics_outgoing_rate), "0 kbit/s");
  EXPECT_EQ(field(diagnostics_incoming_rate), "0 kbit/s");
}

struct CallCase {
  bool udp;
  int64_t transmit_estimate, receive_estimate;
  bool camera;
  const char *mode, *estimated, *outgoing_bandwidth, *incoming_bandwidth, *outgoing_size;
};
const CallCase kCallCases[] = {
    {true, 512000, 2000000, true, "UDP", "Yes", "512 kbit/s", "2000 kbit/s", "640 x 480"},
    {false, 0, 768000, true, "TCP", "Yes", "Estimation failed", "768 kbit/s", "640 x 480"},
    {false, 512000, -1, false, "TCP", "No", "512 kbit/s", "-", "-"},  // no camera feeding
};

TEST_F(DiagnosticsDialog, DuringACallTheRefreshReadsTheMetersOnTheDialogsThread) {
  for (const CallCase& row : kCallCases) {
    SCOPED_TRACE(row.mode + std::string(" ") + row.outgoing_bandwidth);
    diagnostics_dialog_close();
    meters = Meters{};
    meters.tunnel = true;
    meters.udp = row.udp;
    meters.transmit_estimate = row.transmit_estimate;
    meters.receive_estimate = row.receive_estimate;
    meters.camera = row.camera;
    meters.tx_width = 640;
    meters.tx_height = 480;
    meters.rx_width = 352;
    meters.rx_height = 288;
    ASSERT_NE(diagnostics_dialog_open(nullptr, kSources), nullptr);
    EXPECT_EQ(field(diagnostics_connection_mode), row.mode);
    EXPECT_EQ(field(diagnostics_estimated), row.estimated);
    EXPECT_EQ(field(diagnostics_outgoing_bandwidth), row.outgoing_bandwidth);
    EXPECT_EQ(field(diagnostics_incoming_bandwidth), row.incoming_bandwidth);
    EXPECT_EQ(field(diagnostics_outgoing_resolution), row.outgoing_size);
    EXPECT_EQ(field(diagnostics_incoming_resolution), "352 x 288");
    // 2.5 s later: the bits since the last refresh over the time since it.
    meters.now_ms += 2500;
    meters.bits = {24000, 1000000, 800000, 500000, 176000, 0, 40};
    int resets = meters.resets;
    ASSERT_TRUE(platform_window_post(platform_dialog_window(diagnostics_dialog()),
                                     diagnostics_refresh_message, 0, 0));
    EXPECT_EQ(meters.resets, resets);  // nothing read until the dialog's own thread runs
    pump_while_queued();
    EXPECT_EQ(meters.resets, resets + 1);
    EXPECT_EQ(field(diagnostics_outgoing_rate), "400 kbit/s");  // 1000000 / 2500
    EXPECT_EQ(field(diagnostics_incoming_rate), "600 kbit/s");  // 1500000 / 2500
  }
}

TEST_F(DiagnosticsDialog, LogViewStopsGrowingAt32000Bytes) {
  ASSERT_NE(diagnostics_dialog_open(nullptr, kSources), nullptr);
  const std::string long_text(400, 'x');
  size_t last = 0;
  int unchanged = 0;
  for (int i = 0; i < 200 && unchanged < 5; ++i) {
    app_log_write("%d %s", i, long_text.c_str());
    pump_while_queued();
    size_t now = field(diagnostics_log_view).size();
    unchanged = now == last ? unchanged + 1 : 0;
    last = now;
  }
  EXPECT_EQ(unchanged, 5);
  EXPECT_LT(last, size_t(app_log_diag_bytes));
  EXPECT_GT(last, size_t(app_log_diag_bytes) - 420);
  EXPECT_EQ(field(diagnostics_log_view), log_text());
  // A slice past the writer's text (a bad post) takes only what the text holds.
  ASSERT_TRUE(platform_window_post(platform_dialog_window(diagnostics_dialog()), CM_LOG_APPEND,
                                   last, 10000));
  pump_while_queued();
  EXPECT_EQ(field(diagnostics_log_view).size(), last);
}

TEST_F(DiagnosticsDialog, ClosedByTheUser) {
  meters.timer = timer_create_simple();
  const uint32_t armed_before = timer_get_statistics().active;
  platform_dialog* dialog = diagnostics_dialog_open(nullptr, kSources);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(platform_window_post(platform_dialog_window(dialog), platform_wm_close, 0, 0));
  pump_while_queued();
  EXPECT_EQ(diagnostics_dialog(), nullptr);
  EXPECT_EQ(timer_get_statistics().active, armed_before);
}

// Drawn (the X11 host, here on the headless backend): the controls are windows of their own.
class DrawnDiagnosticsDialog : public DiagnosticsDialog {
 protected:
  void SetUp() override {
    DiagnosticsDialog::SetUp();
    platform_window_set_text_renderer(static_cast<const platform_text_engine*>(nullptr));
    ui_dialog_set_host(ui_dialog_drawn_host());
  }
  void TearDown() override {
    DiagnosticsDialog::TearDown();
    ui_dialog_set_host(nullptr);
  }
  static platform_window* control(int32_t id) {
    for (platform_window* w : platform_window_children(platform_dialog_window(diagnostics_dialog())))
      if (platform_window_id(w) == id) return w;
    return nullptr;
  }
  static int32_t first_line(platform_window* view) {
    return int32_t(platform_window_send(view, platform_em_getfirstvisibleline, 0, 0));
  }
  // The text of line `index` of the view.
  static std::string line_of(int32_t index) {
    const std::string text = field(diagnostics_log_view);
    size_t start = 0;
    for (int32_t i = 0; i < index && start != std::string::npos; ++i) {
      start = text.find('\n', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) return "";
    return text.substr(start, text.find_first_of("\r\n", start) - start);
  }
};

// Lines arriving while the user has scrolled the log back leave the view on the lines they
// read: after each of 30 lines its first line is the same line. Scrolled back to the end, the
// view follows the newest line again.
TEST_F(DrawnDiagnosticsDialog, TheLogViewStaysWhereTheUserScrolledIt) {
  for (int i = 0; i < 40; ++i) app_log_write("early line %d", i);
  ASSERT_NE(diagnostics_dialog_open(nullptr, kSources), nullptr);
  pump_while_queued();
  platform_window* view = control(diagnostics_log_view);
  ASSERT_NE(view, nullptr);
  // 198 pixels of 16-pixel lines: 12 shown, the last of them the newest line.
  const auto lines = [&] { return int32_t(platform_window_send(view, platform_em_getlinecount, 0, 0)); };
  const auto shown_at_end = [&] { return lines() - 12 - (line_of(lines() - 1).empty() ? 1 : 0); };
  EXPECT_GE(first_line(view), shown_at_end());
  platform_window_post(view, platform_wm_mousewheel, uintptr_t(uint16_t(120 * 3)) << 16, 0);
  pump_while_queued();
  const int32_t kept = first_line(view);
  const std::string kept_line = line_of(kept);
  ASSERT_LT(kept, shown_at_end());
  ASSERT_FALSE(kept_line.empty());
  for (int i = 0; i < 30; ++i) {
    app_log_write("late line %d", i);
    pump_while_queued();
    ASSERT_EQ(first_line(view), kept) << "after late line " << i;
    ASSERT_EQ(line_of(first_line(view)), kept_line);
  }
  // Back at the end (the wheel as far as it goes), each new line shows at the bottom.
  platform_window_post(view, platform_wm_mousewheel, uintptr_t(uint16_t(-120 * 40)) << 16, 0);
  pump_while_queued();
  for (int i = 0; i < 5; ++i) {
    const int32_t before = first_line(view);
    app_log_write("last line %d", i);
    pump_while_queued();
    EXPECT_EQ(first_line(view), before + 1) << i;
  }
}

// Escape (wherever the focus is), the dialog's own Close button and the frame's close box
// (WM_CLOSE) close it alike: the dialog goes and its refresh stops.
TEST_F(DrawnDiagnosticsDialog, EscapeItsCloseButtonAndTheFrameCloseIt) {
  enum class Way { escape_in_the_view, escape_on_the_button, close_button, frame };
  for (Way way : {Way::escape_in_the_view, Way::escape_on_the_button, Way::close_button,
                  Way::frame}) {
    SCOPED_TRACE(int(way));
    meters.timer = timer_create_simple();
    const uint32_t armed_before = timer_get_statistics().active;
    platform_dialog* dialog = diagnostics_dialog_open(nullptr, kSources);
    ASSERT_NE(dialog, nullptr);
    platform_window* window = platform_dialog_window(dialog);
    platform_window* close = control(platform_id_cancel);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(platform_window_text(close), "Close");
    switch (way) {
      case Way::escape_on_the_button:
        platform_control_focus(close);
        [[fallthrough]];
      case Way::escape_in_the_view:
        platform_window_headless_key(window, platform_vk_escape, 0x1B);
        break;
      case Way::close_button:
        platform_window_headless_button(close, platform_mouse_button::left, true, 5, 5);
        platform_window_headless_button(close, platform_mouse_button::left, false, 5, 5);
        break;
      case Way::frame:
        platform_window_post(window, platform_wm_close, 0, 0);
        break;
    }
    pump_while_queued();
    EXPECT_EQ(diagnostics_dialog(), nullptr);
    EXPECT_FALSE(platform_window_exists(window));
    EXPECT_EQ(timer_get_statistics().active, armed_before);
    timer_destroy(meters.timer);
    meters.timer = nullptr;
  }
}

}  // namespace
