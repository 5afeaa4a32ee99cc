// The diagnostics dialog on the headless backend: its texts, its fields without a tunnel (the
// client's own meters too) and during a call (stand-in meters), the log view's 32000-byte end,
// and the user's close. With real threads: diagnostics_dialog_concurrency_test.cpp.
#include "client/ui/diagnostics_dialog.h"

#include <gtest/gtest.h>

#include <string>

#include "client/app/klav.h"
#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "platform/ui.h"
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

}  // namespace
