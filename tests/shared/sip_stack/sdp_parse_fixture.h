// tests/shared/sip_stack/sdp_parse_fixture.h: one run of the answer parser over
// an SDP body, with every output the connection keeps, and the copies of the
// resulting capabilities.
#pragma once
#include <string>
#include <vector>

#include "shared/include/sip_stack.h"
#include "shared/bfcp/bfcp_support.h"
#include "shared/sip_stack/sdp_parse.h"
#include "tests/shared/sip_stack/sdp_test_arena.h"
#include "tests/shared/sip_stack/sdp_test_fixture.h"

// Takes an SDP body through the arena's tokeniser and then through sdp_parse, and keeps the
// outputs in open fields for a test to read. The constructor gives the records their defaults, and
// a test may change fields before it calls run. Of the parser's in-and-out values run resets just
// the addresses, so a preset close reason, flag or tag reaches the parser.
struct SdpParsed {
  SdpTestArena arena;
  StreamAddresses addresses{};
  // Neither 0 nor 1, so a flag the parser did not write stands out.
  uint8_t camera_control = 9;
  uint8_t telephone_event = 9;
  uint32_t close_reason = 0;
  sdp_media_directions directions{};
  sdp_crypto_set keys{};
  bfcp_participant_info floor_control{};
  sdp_media_lines table{};
  capability_set_ptr set;
  std::vector<audio_capability> audio;
  std::vector<video_capability> video;
  std::vector<extended_video_capability> extended;

  SdpParsed() {
    sdp_media_lines_init(&table);
    sdp_media_enable_all(&directions);
    sdp_crypto_set_init(&keys);
    bfcp_participant_info_clear(&floor_control);
  }
  // Tokenises and parses like the connection does.
  void run(const std::string& body, uint32_t max_transmit_bit_rate = 2000000, bool keep_table = false) {
    addresses = StreamAddresses{};
    // A failed ASSERT leaves run but not the calling test, which then goes on with empty lists.
    ASSERT_EQ(arena.parse(body), 1) << body;
    set = sdp_parse(&arena.info, &addresses, &camera_control, &telephone_event, max_transmit_bit_rate,
                    &close_reason, &directions, &keys, &floor_control, &table, keep_table);
    // Sizes come first because the get calls fill caller-owned arrays. For a refused body the set
    // is empty, and the tests expect its counts to be 0.
    audio.resize(capability_set_audio_count(set));
    video.resize(capability_set_video_count(set));
    extended.resize(capability_set_extended_video_count(set));
    (void)capability_set_get_audio_caps(set, audio.data(), nullptr, static_cast<uint32_t>(audio.size()));
    (void)capability_set_get_video_caps(set, video.data(), nullptr, static_cast<uint32_t>(video.size()));
    (void)capability_set_get_extended_video_caps(set, extended.data(), nullptr,
                                                 static_cast<uint32_t>(extended.size()));
  }
};
