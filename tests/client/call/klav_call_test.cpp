// Placing the call with stub SIP and tunnel layers: the bandwidth cap, the start conditions
// in every order, the exact placing calls, the local capability sets and re-advertising.
#include "client/call/klav_call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/app/klav.h"
#include "shared/capability_set/capability_records.h"
#include "tests/client/call/klav_service_stub.h"

namespace {

// Drives the placing of a call against a stub service table and checks what the table recorded:
// calls, log lines and capability sets. SetUp installs the stub, resets the call state and fills
// the shared klav_state() with a baseline, so a test changes just the settings it is about.
// Control runs from resolve_and_connect through the three start flags to the connect call, and the
// flag that completes the three does the placing. The state outlives a test, so loops that place
// more than once call install and klav_call_reset_for_tests again for each round.
class CallPlacement : public ::testing::Test {
 protected:
  void SetUp() override {
    klav_stub::install();
    klav_call_reset_for_tests();
    klav_app& app = klav_state();
    app.tx_rate = 768000;
    app.rx_rate = 768000;
    app.num_connections = 2;
    app.config.attempt_udp = config_tristate_auto;
    app.config.codec = 0;
    app.max_rx_resolution = 4;
    app.widescreen = false;
    // Starts at -1, so the 7 a placing test finds here later must have come from the stub's
    // newConnection.
    app.connection_handle.store(-1);
    std::snprintf(app.display_name, sizeof app.display_name, "Ann");
    std::snprintf(app.sip_target, sizeof app.sip_target, "demo@mcu");
    std::snprintf(app.mcu_host, sizeof app.mcu_host, "mcu");
  }
  // The stub table goes last, so the reset still runs against the stub and not against the real
  // services.
  void TearDown() override {
    klav_call_reset_for_tests();
    klav_state().sip_target[0] = '\0';
    klav_services_replace(nullptr);
  }
};

// The result is the lower of the configured rate and 85 percent of the estimate. An estimate of
// 500000 gives 425000, which replaces 768000; 1000000 gives 850000, so 768000 stands. An estimate
// of 0 counts as 128000 and gives 108800, which lowers 768000 but leaves a configured 100000
// alone.
TEST_F(CallPlacement, the_estimate_caps_each_rate_at_85_percent_with_a_failed_test_as_128000) {
  struct Row {
    uint32_t configured, estimate, expected;
  };
  const Row rows[] = {
      {768000, 1000000, 768000}, {768000, 500000, 425000}, {768000, 0, 108800},
      {384000, 400000, 340000},  {100000, 0, 100000},
  };
  for (const Row& row : rows) {
    klav_app& app = klav_state();
    // The callback writes the capped value back into these fields, so each row has to set them
    // again or it would start from the previous row's result.
    app.tx_rate = row.configured;
    app.rx_rate = row.configured;
    on_bandwidth_estimate(nullptr, row.estimate, row.estimate);
    EXPECT_EQ(app.tx_rate, row.expected) << row.estimate;
    EXPECT_EQ(app.rx_rate, row.expected) << row.estimate;
    // The stored estimate is the raw one: it stays 0 for a failed test, although the cap was
    // worked out from 128000.
    EXPECT_EQ(klav_call_transmit_estimate(), row.estimate);
  }
  klav_state().tx_rate = 768000;
  klav_state().rx_rate = 768000;
  on_bandwidth_estimate(nullptr, 500000, 1000000);  // receive first, then transmit
  // Unequal estimates show that the two directions are not swapped: 1000000 leaves transmit at
  // 768000, while 500000 brings receive down to 425000.
  EXPECT_EQ(klav_state().tx_rate, 768000u);
  EXPECT_EQ(klav_state().rx_rate, 425000u);
  EXPECT_TRUE(klav_stub::logged("Estimated bandwidth - 1000000 tx, 500000 rx"));
}

TEST_F(CallPlacement, the_last_of_the_three_conditions_places_the_call_in_every_order) {
  using flag = klav_start_flag;
  std::vector<flag> order = {flag::tunnel_connected, flag::bandwidth_known, flag::sip_ready};
  // next_permutation returns false once it wraps round to ascending order, so starting from sorted
  // flags is what makes the loop visit all six orders.
  std::sort(order.begin(), order.end());
  do {
    klav_stub::install();
    // The flags persist between rounds. Without this reset the first flag of the next order would
    // already find the other two set.
    klav_call_reset_for_tests();
    for (size_t index = 0; index < order.size(); ++index) {
      EXPECT_EQ(klav_stub::record().connections.load(), 0u);
      bool all = klav_call_set_start_flag(order[index]);
      // The setter reports true just for the call that completes the three conditions, which is
      // index 2 in any order.
      EXPECT_EQ(all, index == 2);
    }
    EXPECT_EQ(klav_stub::record().connections.load(), 1u);
    // Setting any flag again places nothing more.
    (void)klav_call_set_start_flag(flag::sip_ready);
    resolve_and_connect();
    EXPECT_EQ(klav_stub::record().connections.load(), 1u);
  } while (std::next_permutation(order.begin(), order.end()));
}

// The tunnel and SIP conditions are met first, so the call waits on the bandwidth alone. The
// estimate callback caps the rates before it sets the last flag, which is why the log line shows
// 425000 and not 768000.
TEST_F(CallPlacement, with_estimation_on_the_tunnel_starts_the_test_and_the_estimate_places) {
  (void)klav_call_set_start_flag(klav_start_flag::sip_ready);
  resolve_and_connect();
  EXPECT_EQ(on_connection_up(nullptr, 0), 1);
  EXPECT_EQ(klav_stub::count_calls("start_bandwidth_test"), 1u);
  EXPECT_TRUE(klav_stub::logged("Checking for existing bandwidth data"));
  EXPECT_EQ(klav_stub::record().connections.load(), 0u);
  on_bandwidth_estimate(nullptr, 500000, 500000);
  EXPECT_EQ(klav_stub::record().connections.load(), 1u);
  EXPECT_TRUE(klav_stub::logged("Calling demo@mcu. Tx = 425000, Rx = 425000"));
}

// Estimation counts as off when bandwidth_known is already set as the tunnel comes up.
// on_connection_up then has no test to start, and its own flag is the third.
TEST_F(CallPlacement, with_estimation_off_the_tunnel_places_the_call_and_runs_no_test) {
  (void)klav_call_set_start_flag(klav_start_flag::bandwidth_known);
  (void)klav_call_set_start_flag(klav_start_flag::sip_ready);
  resolve_and_connect();
  EXPECT_EQ(on_connection_up(nullptr, 0), 1);
  EXPECT_EQ(klav_stub::count_calls("start_bandwidth_test"), 0u);
  EXPECT_EQ(klav_stub::record().connections.load(), 1u);
}

TEST_F(CallPlacement, resolving_connecting_and_placing_make_exactly_these_calls) {
  klav_state().config.attempt_udp = config_tristate_false;
  // Both settings differ from the fixture's, so the expected strings cannot be met by the baseline
  // values.
  klav_state().num_connections = 3;
  (void)klav_call_set_start_flag(klav_start_flag::bandwidth_known);
  (void)klav_call_set_start_flag(klav_start_flag::tunnel_connected);
  resolve_and_connect();  // sip_ready still missing
  (void)klav_call_set_start_flag(klav_start_flag::sip_ready);
  // The whole list is compared, so an extra, missing or reordered call fails. Holding back
  // sip_ready until after resolve_and_connect puts the resolve and tunnel steps ahead of the
  // placing ones. The handle 7 made by newConnection must appear in both later calls.
  const std::vector<std::string> expected = {
      "resolve mcu",
      "tunnel_connect 7f000001 80 0 3 3",
      "newConnection 3 0",
      "setLocalIdentity 7 'Ann' '' 'Tallowbridge v1.0(1.2)' '' '' 1 0",
      "connect 7 2147483647 '' '' '' 'demo@mcu' 'demo@mcu' 768000 768000 set 1 1000 1002 1006 "
      "1004 0",
  };
  EXPECT_EQ(klav_stub::calls(), expected);
  EXPECT_EQ(klav_state().connection_handle.load(), 7);
  uint32_t level = 0, mpi = 0;
  klav_call_advertised(&level, &mpi);
  EXPECT_EQ(level, 4u);
  EXPECT_EQ(mpi, 1u);
}

// Each row breaks one step and leaves the others working, so the text shows which step stopped the
// call. The stub throws fatal_error where the program would end, which lets the test read the text
// and go on to the next row.
TEST_F(CallPlacement, failures_end_the_process_with_their_texts) {
  struct Row {
    uint32_t resolved;
    int connect_result;
    ConnectionHandle handle;
    const char* text;
  };
  const Row rows[] = {
      {0, 1, 7, "Unable to resolve address mcu"},
      {0x7F000001, 0, 7, "Unable to connect to MCU demo@mcu"},
      {0x7F000001, 1, sip_no_connection, "Failed to create connection handle"},
  };
  for (const Row& row : rows) {
    klav_stub::install();
    klav_call_reset_for_tests();
    klav_stub::record().resolved = row.resolved;
    klav_stub::record().connect_result = row.connect_result;
    klav_stub::record().next_connection = row.handle;
    std::string text;
    try {
      (void)klav_call_set_start_flag(klav_start_flag::bandwidth_known);
      (void)klav_call_set_start_flag(klav_start_flag::sip_ready);
      // Stored directly, because setting the third flag through klav_call_set_start_flag would
      // place the call here, before the resolve and connect steps that the first two rows make
      // fail.
      klav_state().tunnel_connected.store(true);
      resolve_and_connect();
    } catch (const klav_stub::fatal_error& error) {
      text = error.what();
    }
    // If nothing was thrown, text is still empty and the row fails.
    EXPECT_EQ(text, row.text);
  }
}

// --- Local capabilities ---

struct CapabilityRow {
  // Values 0 and 1 are expected to give H.264, and 2 gives H.263.
  uint32_t codec;
  bool widescreen;
};

// Builds 64 sets: four rows by four levels by four intervals. The level decides how many sizes are
// offered and the interval is copied into each of them.
TEST_F(CallPlacement, local_capabilities_for_every_level_interval_shape_and_codec) {
  const uint32_t widths4x3[] = {320, 480, 640, 800}, heights4x3[] = {240, 360, 480, 600};
  const uint32_t widths16x9[] = {256, 512, 768, 1024}, heights16x9[] = {144, 288, 432, 576};
  const CapabilityRow rows[] = {{0, false}, {1, true}, {2, false}, {2, true}};
  for (const CapabilityRow& row : rows) {
    klav_state().config.codec = row.codec;
    klav_state().widescreen = row.widescreen;
    for (uint32_t level = 1; level <= 4; ++level) {
      for (uint32_t mpi = 1; mpi <= 4; ++mpi) {
        SCOPED_TRACE(testing::Message() << "codec " << row.codec << " wide " << row.widescreen
                                        << " level " << level << " mpi " << mpi);
        capability_set_ptr set = build_local_capabilities(level, mpi);
        ASSERT_TRUE(set);
        audio_capability audio[2];
        // Room for two entries while one is expected, so a surplus entry shows up in the count.
        ASSERT_EQ(capability_set_get_audio_caps(set, audio, nullptr, 2), 1u);
        EXPECT_EQ(audio[0].codec_type, audio_codec_g722_1c);
        EXPECT_EQ(audio[0].payload_type, 102);
        EXPECT_EQ(audio[0].first_parameter, 1u);
        EXPECT_EQ(audio[0].frames_per_packet, 2u);
        EXPECT_EQ(audio[0].area.g722_1c.rate_48k, 0);
        EXPECT_EQ(audio[0].area.g722_1c.rate_32k, 0);
        EXPECT_EQ(audio[0].area.g722_1c.rate_24k, 1);

        video_capability video[2];
        ASSERT_EQ(capability_set_get_video_caps(set, video, nullptr, 2), 1u);
        bool h264 = row.codec < 2;
        EXPECT_EQ(video[0].codec_type, h264 ? video_codec_h264 : video_codec_h263);
        // The advertised bit rate is a fixed 1000000; it does not follow the fixture's 768000.
        EXPECT_EQ(video[0].max_bit_rate, 1000000u);
        EXPECT_EQ(video[0].payload_type, 98);
        if (h264)
          EXPECT_EQ(video[0].area.h264.baseline, 1u);
        else
          EXPECT_EQ(video[0].area.h263.options & h263_option_plus, h263_option_plus);
        // Levels are cumulative: level 3 in 4:3 offers 320x240, 480x360 and 640x480, smallest
        // first.
        ASSERT_EQ(video[0].format_count, level);
        for (uint32_t index = 0; index < level; ++index) {
          const video_format& format = video[0].formats[index];
          uint32_t width = row.widescreen ? widths16x9[index] : widths4x3[index];
          uint32_t height = row.widescreen ? heights16x9[index] : heights4x3[index];
          EXPECT_EQ(format.picture_interval, mpi);
          EXPECT_EQ(format.width, width);
          EXPECT_EQ(format.height, height);
          EXPECT_EQ(format.aspect_numerator, 1u);
          EXPECT_EQ(format.aspect_denominator, 1u);
          if (!h264) continue;
          EXPECT_EQ(format.codec_word, 5u);
          EXPECT_EQ(format.interval25, mpi);
          // Integer division drops a partial row of macroblocks: 800x600 counts as 50 x 37 = 1850.
          EXPECT_EQ(format.frame_macroblocks, (width / 16) * (height / 16));
        }
      }
    }
  }
  // The loop leaves codec 2 and widescreen set, so both go back before the 4:3 H.264 case below.
  klav_state().config.codec = 0;
  klav_state().widescreen = false;
  capability_set_ptr set = build_local_capabilities(2, 1);
  video_capability video[1];
  ASSERT_EQ(capability_set_get_video_caps(set, video, nullptr, 1), 1u);
  EXPECT_EQ(video[0].formats[1].frame_macroblocks, 660u);  // 480x360: 30 x 22
}

TEST_F(CallPlacement, content_is_h264_at_124_within_its_limits_and_h263_at_125_in_four_sizes) {
  capability_set_ptr set = build_local_capabilities(4, 1);
  extended_video_capability content[3];
  ASSERT_EQ(capability_set_get_extended_video_caps(set, content, nullptr, 3), 2u);
  EXPECT_EQ(content[0].header, 1u);
  EXPECT_EQ(content[0].video.codec_type, video_codec_h264);
  EXPECT_EQ(content[0].video.payload_type, 124);
  EXPECT_EQ(content[0].video.max_bit_rate, 1000000u);
  // Without this the loop below could pass by checking no format at all.
  ASSERT_GT(content[0].video.format_count, 0u);
  for (uint32_t index = 0; index < content[0].video.format_count; ++index) {
    const video_format& format = content[0].video.formats[index];
    // 1024x768 is 64 x 48 = 3072 macroblocks and just fits; 1280x720 would be 80 x 45 = 3600 and
    // would not.
    EXPECT_LE((format.width / 16) * (format.height / 16), 3072u) << format.width;
  }
  EXPECT_EQ(content[1].header, 1u);
  EXPECT_EQ(content[1].video.codec_type, video_codec_h263);
  EXPECT_EQ(content[1].video.payload_type, 125);
  EXPECT_EQ(content[1].video.area.h263.options & h263_option_plus, 0u);
  const uint32_t sizes[4][2] = {{320, 240}, {640, 480}, {800, 600}, {1024, 768}};
  ASSERT_EQ(content[1].video.format_count, 4u);
  for (int index = 0; index < 4; ++index) {
    // The interval is 3 even though the set was built with 1: the argument does not reach the
    // H.263 content formats.
    EXPECT_EQ(content[1].video.formats[index].picture_interval, 3u);
    EXPECT_EQ(content[1].video.formats[index].width, sizes[index][0]);
    EXPECT_EQ(content[1].video.formats[index].height, sizes[index][1]);
  }
}

// An unknown codec does not end the process. The set still holds one video entry, but with no
// formats in it.
TEST_F(CallPlacement, an_unknown_codec_is_logged_and_offers_an_empty_video_capability) {
  klav_state().config.codec = 3;
  capability_set_ptr set = build_local_capabilities(4, 1);
  video_capability video[1];
  ASSERT_EQ(capability_set_get_video_caps(set, video, nullptr, 1), 1u);
  EXPECT_EQ(video[0].format_count, 0u);
  EXPECT_TRUE(klav_stub::logged("Codec not recognised."));
}

// place_call remembers the level and interval it advertised, here 4 and 1, and
// update_local_capabilities compares against that pair. Asking for the same pair is silent; 2 and
// 3 go out once, and the remembered pair moves with them, so the repeat is silent too.
TEST_F(CallPlacement, re_advertising_sends_a_new_pair_once_and_the_same_pair_never) {
  klav_state().connection_handle.store(7);
  place_call("demo@mcu");
  update_local_capabilities(4, 1);  // advertised at placing
  EXPECT_TRUE(klav_stub::record().capabilities.empty());
  update_local_capabilities(2, 3);
  update_local_capabilities(2, 3);
  ASSERT_EQ(klav_stub::record().capabilities.size(), 1u);
  const klav_stub::capabilities_given& given = klav_stub::record().capabilities[0];
  EXPECT_TRUE(given.same_set_twice);
  EXPECT_EQ(given.camera_control, 1);
  EXPECT_EQ(given.send_update, 1);
  EXPECT_EQ(given.transmit_rate, 768000u);
  const uint16_t ports[4] = {1000, 1002, 1006, 1004};
  EXPECT_TRUE(std::equal(ports, ports + 4, given.ports));
  video_capability video[1];
  ASSERT_EQ(capability_set_get_video_caps(given.set, video, nullptr, 1), 1u);
  EXPECT_EQ(video[0].format_count, 2u);
  EXPECT_EQ(video[0].formats[0].picture_interval, 3u);
  uint32_t level = 0, mpi = 0;
  klav_call_advertised(&level, &mpi);
  EXPECT_EQ(level, 2u);
  EXPECT_EQ(mpi, 3u);
}

}  // namespace
