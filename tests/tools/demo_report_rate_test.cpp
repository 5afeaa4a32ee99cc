// tools/demo_report.py's picture-rate floor follows the frame rates the client logged: a call
// the quality ladder slowed down carries fewer pictures and must not fail for it, and one
// that logged nothing is held to 30 a second.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/demo_report_call.h"

namespace {

// What logged_picture_rate makes of these log lines, as python prints it; "" when it fails.
std::string logged_rate(const std::vector<std::string>& lines) {
  const std::vector<std::string> printed =
      demo_report_call("print('%.2f' % demo_report.logged_picture_rate(sys.argv[2:]))", lines);
  return printed.empty() ? "" : printed.back();
}

struct RateCase {
  const char* what;
  std::vector<std::string> lines;
  const char* rate;  // pictures a second over the call
};

const RateCase kRateCases[] = {
    {"nothing logged: every picture",
     {"1000: KLAV: Callback: Call connected", "11000: ENDED ENDED ENDED ENDED ENDED"},
     "30.00"},
    // 2 s at 30, 8 s at 7.5: 120 pictures in 10 s.
    {"the ladder's 7.5 after 2 s",
     {"1000: KLAV: Callback: Call connected", "1001: KLAV: set video encoder mpi: 1",
      "3000: KLAV: Decreasing tx video frame rate to 7.5fps",
      "3000: KLAV: set video encoder mpi: 4", "11000: ENDED ENDED ENDED ENDED ENDED"},
     "12.00"},
    // Media control's own interval for a low rate: mpi 2 from the start.
    {"mpi 2 from the connect",
     {"1000: KLAV: Callback: Call connected", "1000: KLAV: set video encoder mpi: 2",
      "11000: ENDED ENDED ENDED ENDED ENDED"},
     "15.00"},
    // Down to 10, then up again to 15 (the improve step's wording): 5 s at 10, 5 s at 15.
    {"down and up again",
     {"1000: KLAV: Callback: Call connected",
      "1000: KLAV: Decreasing tx video frame rate to 10fps",
      "6000: KLAV: Increasing tx frame rate to 15fps.", "11000: ENDED ENDED ENDED ENDED ENDED"},
     "12.50"},
    // The end-of-call text ends the call; the box's wait after it is not counted: 2 s at 30,
    // 4 s at 7.5: 90 pictures in 6 s.
    {"the end-of-call box's wait",
     {"1000: KLAV: Callback: Call connected", "1001: KLAV: set video encoder mpi: 1",
      "3000: KLAV: Decreasing tx video frame rate to 7.5fps",
      "3000: KLAV: set video encoder mpi: 4", "7000: KLAV: Call ended by MCU.",
      "11000: ENDED ENDED ENDED ENDED ENDED"},
     "15.00"},
};

TEST(DemoReportRate, the_picture_rate_follows_the_frame_rates_the_client_logged) {
  for (const RateCase& row : kRateCases) EXPECT_EQ(logged_rate(row.lines), row.rate) << row.what;
}

}  // namespace
