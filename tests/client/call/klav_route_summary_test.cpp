// The lines a far end can bring once a datagram or a request, on the manual clock: 100,000
// bad datagrams over 20 s leave each kind's first five lines and one summary each 10 s, whose
// counts, with the flush at the log's close, add up to every datagram; the fast-update
// requests both ways, one a second for a minute, likewise.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "client/base/klav_log.h"
#include "client/call/klav_route.h"
#include "client/call/klav_send.h"
#include "platform/clock.h"
#include "shared/misc/log_summary.h"
#include "tests/client/call/klav_service_stub.h"

namespace {

class RouteSummaries : public ::testing::Test {
 protected:
  void SetUp() override {
    klav_stub::install();
    platform_clock_use_manual(1'000'000);
    klav_route_reset_for_tests();
    klav_send_reset_for_tests();
  }
  void TearDown() override { platform_clock_use_real(); }
};

// The lines of the log holding `part`, and the occurrences they account for: one for each
// line of its own, the count for each summary line.
struct Accounted {
  size_t lines = 0;
  uint64_t occurrences = 0;
};
Accounted accounted(const std::string& part) {
  static const std::regex summary(R"( \.\.\. ([0-9,]+) more like this in [0-9]+ s$)");
  Accounted result;
  for (const std::string& line : klav_stub::logs()) {
    if (line.find(part) == std::string::npos) continue;
    ++result.lines;
    std::smatch match;
    if (!std::regex_search(line, match, summary)) {
      ++result.occurrences;
      continue;
    }
    std::string digits = match[1];
    std::erase(digits, ',');
    result.occurrences += std::stoull(digits);
  }
  return result;
}

TEST_F(RouteSummaries, a_flood_of_bad_datagrams_leaves_a_few_lines_and_counts_them_all) {
  const uint8_t bad_version[20] = {0x00};
  const uint8_t too_short[5] = {0x80, 98};
  uint8_t unknown_payload[20] = {0x80, 100};
  // 5,000 a second for 20 s, the three kinds in turn.
  for (int i = 0; i < 100'000; ++i) {
    switch (i % 3) {
      case 0:
        on_udp_rtp_packet(nullptr, bad_version, sizeof bad_version, 0, 0, 0, 0);
        break;
      case 1:
        on_udp_rtp_packet(nullptr, too_short, sizeof too_short, 0, 0, 0, 0);
        break;
      default:
        on_udp_rtp_packet(nullptr, unknown_payload, sizeof unknown_payload, 0, 0, 0, 0);
    }
    if (i % 5 == 4) platform_clock_advance_ms(1);
  }
  log_summary_flush_all();
  const struct {
    const char* part;
    uint64_t count;
  } kinds[] = {{"Bad rtp version field.", 33'334},
               {"UDP packet too short to contain rtp header.", 33'333},
               {"Unknown rtp payload:", 33'333}};
  for (const auto& kind : kinds) {
    const Accounted found = accounted(kind.part);
    EXPECT_EQ(found.occurrences, kind.count) << kind.part;
    // Five, one summary at 10 s, and the flush's.
    EXPECT_EQ(found.lines, 7u) << kind.part;
  }
  const klav_route_statistics stats = klav_route_get_statistics();
  EXPECT_EQ(stats.bad_versions + stats.short_datagrams + stats.unknown_payloads, 100'000u);
}

TEST_F(RouteSummaries, fast_update_requests_both_ways_once_a_second_leave_a_line_each_10_s) {
  const uint8_t video = 'v';
  for (int second = 0; second < 60; ++second) {
    on_tunnel_packet(nullptr, &video, 1, klav_channel_fast_update, 1, 2, 3, 4);
    send_fast_update_request(false);
    platform_clock_advance_ms(1000);
  }
  log_summary_flush_all();
  for (const char* part :
       {"Callback: Got Fast Update Request (video)", "Send Video Fast Update Request"}) {
    const Accounted found = accounted(part);
    EXPECT_EQ(found.occurrences, 60u) << part;
    // Five, then a summary each 10 s from the fifth on (at 14, 24, 34, 44 and 54 s), and the
    // flush's of the last five.
    EXPECT_EQ(found.lines, 11u) << part;
  }
}

}  // namespace
