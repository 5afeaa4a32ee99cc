// The diagnostics dialog on the headless backend: its texts, its fields without a tunnel and
// during a call (stand-in meters), the log view against the log writer's own text (lines
// written while it opens, the 32000-byte end), and the refresh that the timer thread posts
// and that stops, with nothing left armed, once the dialog is closed.
#include "tools/klav/diagnostics_dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "klav_service_stub.h"
#include "platform/ui.h"
#include "shared/timer/timer.h"
#include "tools/klav/klav.h"
#include "tools/klav/klav_log.h"
#include "tools/klav/klav_messages.h"

namespace {

// Points standard output at /dev/null for the object's lifetime by swapping the descriptor beneath
// stdio, so printf and direct writes to the descriptor are both silenced; the destructor puts the
// saved one back.
class QuietStdout {
 public:
  QuietStdout() {
    // Text still buffered from before the swap would otherwise be lost to /dev/null.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    FILE* sink = std::fopen("/dev/null", "w");
    ::dup2(::fileno(sink), STDOUT_FILENO);
    // dup2 gave standard output its own reference to /dev/null, so closing the stream leaves the
    // redirection in place.
    std::fclose(sink);
  }
  ~QuietStdout() {
    // Flushed while the descriptor still leads to /dev/null; later, the buffered text would come
    // out on the restored output.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// The stand-in meters.
struct Meters {
  bool tunnel = false, udp = true;
  // In bits a second: -1 is shown as "-", 0 as a failed estimate.
  int64_t transmit_estimate = -1, receive_estimate = -1;
  bool camera = false;
  int32_t tx_width = 0, tx_height = 0, rx_width = 0, rx_height = 0;
  // Bits counted since the last read that asked for a reset.
  media_counters bits{};
  // A clock the tests move by hand, so that the expected rates are exact.
  uint64_t now_ms = 10'000;
  // Null unless a test creates one; TearDown destroys it.
  Timer* timer = nullptr;
  // Counts the resetting reads, which shows a test whether a refresh has run.
  int resets = 0;
};
// Global because the functions in kSources capture nothing: a test changes a value here and the
// next read sees it.
Meters meters;

constexpr diagnostics_sources kSources{
    [](bool* udp) {
      *udp = meters.udp;
      return meters.tunnel;
    },
    [] { return meters.transmit_estimate; },
    [] { return meters.receive_estimate; },
    [](int32_t* width, int32_t* height) {
      *width = meters.tx_width;
      *height = meters.tx_height;
      return meters.camera;
    },
    [](int32_t* width, int32_t* height) {
      *width = meters.rx_width;
      *height = meters.rx_height;
    },
    [](bool reset) {
      // Copied before the clear, so that the read that resets still returns what was counted.
      media_counters taken = meters.bits;
      if (reset) {
        meters.bits = {};
        ++meters.resets;
      }
      return taken;
    },
    [] { return meters.now_ms; },
    [] { return meters.timer; },
};

std::string field(int32_t id) {
  return platform_dialog_item_string(diagnostics_dialog(), id);
}

std::string log_text() {
  int32_t length = 0;
  const char* text = app_log_diag_text(&length);
  return std::string(text, size_t(length));
}

// Dispatches what is queued for this thread and stops at the first empty peek, so whatever must be
// seen has to be posted before the call.
void pump_while_queued() {
  platform_message message;
  while (platform_peek_message(&message)) platform_dispatch_message(&message);
}

class DiagnosticsDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    klav_stub::install();
    ASSERT_EQ(timer_init(), 0);
  }
  void SetUp() override {
    // The backend outlasts a test, so only the first one that finds another backend switches it.
    if (platform_window_backend() != platform_backend::headless)
      ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    // The meters and the log are shared by the whole process; both start afresh so that no test
    // sees the values or lines of the one before.
    meters = Meters{};
    app_log_reset_for_tests();
    ASSERT_GE(app_log_init_category(), 0);
    klav_app& app = klav_state();
    std::snprintf(app.display_name, sizeof app.display_name, "Bob");
    // An empty device name is shown as "Default input"; the video input below has a name and is
    // shown by it.
    app.config.audio_input[0] = '\0';
    std::snprintf(app.config.video_input, sizeof app.config.video_input, "Cam 1");
  }
  void TearDown() override {
    // Closed before the timer is destroyed, because an open dialog may still have a refresh armed
    // on it.
    diagnostics_dialog_close();
    EXPECT_EQ(diagnostics_dialog(), nullptr);
    if (meters.timer) timer_destroy(meters.timer);
    app_log_reset_for_tests();
  }
  // As a member it is built before SetUp and destroyed after TearDown, so the output of both is
  // silenced too.
  QuietStdout quiet_;
};

TEST(DiagnosticsTexts, EstimatesSizesAndRates) {
  EXPECT_EQ(diagnostics_estimate_text(-1), "-");
  EXPECT_EQ(diagnostics_estimate_text(0), "Estimation failed");
  // Whole kilobits, rounded down: 999 / 1000 is 0, which still differs from the failed estimate
  // above.
  EXPECT_EQ(diagnostics_estimate_text(999), "0 kbit/s");
  EXPECT_EQ(diagnostics_estimate_text(768000), "768 kbit/s");
  // The result is the largest 32-bit unsigned value, from an argument that needs 64 bits.
  EXPECT_EQ(diagnostics_estimate_text(4'294'967'295'000), "4294967295 kbit/s");
  EXPECT_EQ(diagnostics_size_text(true, 640, 480), "640 x 480");
  EXPECT_EQ(diagnostics_size_text(false, 640, 480), "-");
  EXPECT_EQ(diagnostics_size_text(true, 0, 480), "-");
  EXPECT_EQ(diagnostics_size_text(true, 640, 0), "-");
  // Bits over milliseconds are kilobits a second: 384000 / 1000 = 384.
  EXPECT_EQ(diagnostics_rate_kbps(384000, 1000), 384u);
  // No time passed gives 0 instead of a division by zero.
  EXPECT_EQ(diagnostics_rate_kbps(384000, 0), 0u);
  EXPECT_EQ(diagnostics_rate_kbps(999, 1000), 0u);
}

TEST_F(DiagnosticsDialog, WithoutATunnel) {
  // A camera and a size are set, so the "-" for the outgoing resolution below comes from the
  // missing tunnel.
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
// "Estimated" is "Yes" once neither estimate is -1: the second row's failed 0 still counts as
// made, the third row's missing receive estimate does not.
const CallCase kCallCases[] = {
    {true, 512000, 2000000, true, "UDP", "Yes", "512 kbit/s", "2000 kbit/s", "640 x 480"},
    {false, 0, 768000, true, "TCP", "Yes", "Estimation failed", "768 kbit/s", "640 x 480"},
    {false, 512000, -1, false, "TCP", "No", "512 kbit/s", "-", "-"},  // no camera feeding
};

TEST_F(DiagnosticsDialog, DuringACallTheRefreshReadsTheMetersOnTheDialogsThread) {
  for (const CallCase& row : kCallCases) {
    SCOPED_TRACE(row.mode + std::string(" ") + row.outgoing_bandwidth);
    // The rows share one fixture, and opening while a dialog is open would return the previous
    // row's.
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
    // The first, third and fifth values add up to 1000000, the second, fourth and sixth to
    // 1500000: the totals behind the two rates expected below.
    meters.bits = {24000, 1000000, 800000, 500000, 176000, 0, 40};
    // Taken after the open, so that only the posted refresh is counted.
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

TEST_F(DiagnosticsDialog, LogViewFollowsTheLogInOrderWhileItOpens) {
  for (int i = 0; i < 20; ++i) app_log_write("before %d", i);
  constexpr int kLines = 300;
  // Runs against the open below, so its lines may land before, during or after the view takes over
  // the log's text.
  std::thread writer([] {
    for (int i = 0; i < kLines; ++i) app_log_write("while opening %d", i);
  });
  ASSERT_NE(diagnostics_dialog_open(nullptr, kSources), nullptr);
  // Joined before pumping: once the writer is done, no later line can miss the pump.
  writer.join();
  pump_while_queued();
  // Every line once, in the log's order: the view is the writer's text.
  EXPECT_EQ(field(diagnostics_log_view), log_text());
  // Two equal texts could both be cut short; this is the writer's last line.
  EXPECT_NE(log_text().find("while opening 299\r\n"), std::string::npos);
}

TEST_F(DiagnosticsDialog, LogViewStopsGrowingAt32000Bytes) {
  ASSERT_NE(diagnostics_dialog_open(nullptr, kSources), nullptr);
  const std::string long_text(400, 'x');
  size_t last = 0;
  int unchanged = 0;
  // At over 400 bytes a line, 32000 bytes are reached within about 80 lines; 200 only ends the
  // loop if the view never stops growing.
  for (int i = 0; i < 200 && unchanged < 5; ++i) {
    app_log_write("%d %s", i, long_text.c_str());
    pump_while_queued();
    size_t now = field(diagnostics_log_view).size();
    // One equal size is not enough: five lines in a row must leave the view unchanged.
    unchanged = now == last ? unchanged + 1 : 0;
    last = now;
  }
  EXPECT_EQ(unchanged, 5);
  EXPECT_LT(last, size_t(app_log_diag_bytes));
  // A line is 400 x's with its number and line end, under 420 bytes, so the view must stop with
  // less than about one line's room left.
  EXPECT_GT(last, size_t(app_log_diag_bytes) - 420);
  EXPECT_EQ(field(diagnostics_log_view), log_text());
  // A slice past the writer's text (a bad post) takes only what the text holds.
  ASSERT_TRUE(platform_window_post(platform_dialog_window(diagnostics_dialog()), CM_LOG_APPEND,
                                   last, 10000));
  pump_while_queued();
  EXPECT_EQ(field(diagnostics_log_view).size(), last);
}

TEST_F(DiagnosticsDialog, RefreshesComeFromTheTimerThreadAndStopWhenTheDialogCloses) {
  meters.timer = timer_create_simple();
  ASSERT_NE(meters.timer, nullptr);
  // Compared as a difference, since other timers may be armed in the process.
  const uint32_t armed_before = timer_get_statistics().active;
  platform_dialog* dialog = diagnostics_dialog_open(nullptr, kSources);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(timer_get_statistics().active, armed_before + 1);
  // Kept because the dialog can no longer be asked for its window after the close.
  platform_window* window = platform_dialog_window(dialog);
  const uint32_t first = diagnostics_refreshes_for_tests();
  constexpr uint32_t kRefreshes = 2;
  platform_message message;
  // Waits for messages instead of peeking, since each refresh arrives only when the timer thread
  // posts it.
  while (diagnostics_refreshes_for_tests() < first + kRefreshes &&
         platform_get_message(&message) > 0)
    platform_dispatch_message(&message);
  // Closed with the next refresh due: the timer is cleared, the window gone.
  diagnostics_dialog_close();
  EXPECT_EQ(diagnostics_dialog(), nullptr);
  EXPECT_FALSE(platform_window_exists(window));
  EXPECT_EQ(timer_get_statistics().active, armed_before);
  // A refresh that fires for the dialog that is gone does nothing and stops.
  const uint32_t refreshes = diagnostics_refreshes_for_tests();
  // Called directly to play a callup that was already under way at the close; it must neither
  // refresh nor arm itself again.
  diagnostics_refresh_callup(window, meters.timer);
  pump_while_queued();
  EXPECT_EQ(diagnostics_refreshes_for_tests(), refreshes);
  EXPECT_EQ(timer_get_statistics().active, armed_before);
}

// The user's close (a Cancel) forgets the dialog and clears its timer as well.
TEST_F(DiagnosticsDialog, ClosedByTheUser) {
  meters.timer = timer_create_simple();
  const uint32_t armed_before = timer_get_statistics().active;
  platform_dialog* dialog = diagnostics_dialog_open(nullptr, kSources);
  ASSERT_NE(dialog, nullptr);
  // Goes through the window's own close message, not diagnostics_dialog_close, so that path has to
  // do the same clearing.
  ASSERT_TRUE(platform_window_post(platform_dialog_window(dialog), platform_wm_close, 0, 0));
  pump_while_queued();
  EXPECT_EQ(diagnostics_dialog(), nullptr);
  EXPECT_EQ(timer_get_statistics().active, armed_before);
}

}  // namespace
