// tests/client/ui/diagnostics_fixture.h: the diagnostics dialog's tests' stand-in meters
// (a source table the tests set), field reads, and the fixture that keeps the log writer's
// standard-output copy out of the test output and closes the dialog after each test.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/app/klav.h"
#include "client/base/klav_log.h"
#include "client/ui/diagnostics_dialog.h"
#include "platform/ui.h"
#include "shared/timer/timer.h"
#include "tests/client/call/klav_service_stub.h"
#include "tests/support/message_pump.h"
#include "tests/support/quiet_stdout.h"

namespace diagnostics_test {

// The stand-in meters.
struct Meters {
  bool tunnel = false, udp = true;
  // An estimate of -1 is shown as "-" and 0 as "Estimation failed", so by default neither
  // bandwidth field shows a figure until a test sets one.
  int64_t transmit_estimate = -1, receive_estimate = -1;
  bool camera = false;
  int32_t tx_width = 0, tx_height = 0, rx_width = 0, rx_height = 0;
  media_counters bits{};
  uint64_t now_ms = 10'000;
  // A test creates this timer before it opens the dialog. TearDown destroys it when it is not
  // null, so a test that destroys it itself must set it back to null.
  Timer* timer = nullptr;
  int resets = 0;
};
inline Meters meters;

// The lambdas capture nothing and read the global meters when called, so a test can change a value
// while the dialog is open and the next refresh picks it up.
inline constexpr diagnostics_sources kSources{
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
      // Copied before the reset, so the caller still gets the bits counted up to now while the
      // next refresh starts from zero.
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

inline std::string field(int32_t id) {
  return platform_dialog_item_string(diagnostics_dialog(), id);
}

inline std::string log_text() {
  int32_t length = 0;
  const char* text = app_log_diag_text(&length);
  return std::string(text, size_t(length));
}

inline void pump_while_queued() {
  message_pump_drain(message_pump_keys::as_queued);
}

class DiagnosticsDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    klav_stub::install();
    ASSERT_EQ(timer_init(), 0);
  }
  void SetUp() override {
    if (platform_window_backend() != platform_backend::headless)
      ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    meters = Meters{};
    app_log_reset_for_tests();
    ASSERT_GE(app_log_init_category(), 0);
    klav_app& app = klav_state();
    // Saved before the names below are overwritten: klav_state() outlives the test, and TearDown
    // puts both back.
    found_config_ = app.config;
    std::memcpy(found_name_, app.display_name, sizeof found_name_);
    std::snprintf(app.display_name, sizeof app.display_name, "Bob");
    app.config.audio_input[0] = '\0';
    std::snprintf(app.config.video_input, sizeof app.config.video_input, "Cam 1");
  }
  void TearDown() override {
    // The dialog goes first, because its refresh is armed on meters.timer, which is destroyed just
    // below.
    diagnostics_dialog_close();
    EXPECT_EQ(diagnostics_dialog(), nullptr);
    if (meters.timer) timer_destroy(meters.timer);
    app_log_reset_for_tests();
    (void)app_log_init_category();  // as the suite found it: the stand-in's log catching
    klav_state().config = found_config_;
    std::memcpy(klav_state().display_name, found_name_, sizeof found_name_);
  }
  QuietStdout quiet_;
  config_settings found_config_{};
  char found_name_[sizeof klav_app::display_name] = {};
};

}  // namespace diagnostics_test
