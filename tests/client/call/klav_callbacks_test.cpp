// The call-ups with stub SIP, tunnel and media layers: routing of datagrams and tunnel
// messages, the ends of the call, the far end's capabilities and later offers, the video
// send path, the presentation token, and a send that races the tunnel's teardown.
#include "client/call/klav_callbacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "client/app/klav.h"
#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "client/call/klav_call.h"
#include "client/call/klav_route.h"
#include "client/call/klav_send.h"
#include "client/call/klav_token.h"
#include "platform/window.h"
#include "shared/capability_set/capability_records.h"
#include "shared/misc/text_buffer.h"
#include "shared/timer/timer.h"
#include "shared/tunnel/tunnel_socket.h"
#include "tests/client/call/klav_service_stub.h"

namespace {

using bytes = std::vector<uint8_t>;

// Fires the callbacks as the SIP and tunnel layers would, then reads what the stub table recorded:
// service calls, posted window messages, sends and log lines. The call, callback, route, send and
// token modules each keep their own state, so each is reset separately before a test. install
// starts a fresh record but leaves the modules alone, which is why a table-driven test can install
// once per row and still total the route counters at its end. The baseline is a placed call,
// handle 7, with a resolved MCU address.
class CallUps : public ::testing::Test {
 protected:
  void SetUp() override {
    klav_stub::install();
    klav_call_reset_for_tests();
    klav_callbacks_reset_for_tests();
    klav_route_reset_for_tests();
    klav_send_reset_for_tests();
    klav_token_reset_for_tests();
    klav_app& app = klav_state();
    app.connection_handle.store(7);
    app.mcu_address.store(0x7F000001);
    app.max_rx_resolution = 4;
    app.max_tx_width = 640;
    app.max_tx_height = 480;
    app.os_generation = 6;
    app.config.codec = 0;
    app.config.performance_auto_adaption = config_tristate_auto;
    app.tx_rate = 768000;
    app.rx_rate = 768000;
  }
  // Tests leave made-up tunnel addresses behind, so the pointer is cleared before the real
  // services return.
  void TearDown() override {
    klav_set_tunnel(nullptr);
    klav_send_reset_for_tests();
    klav_state().mcu_address.store(0);
    klav_services_replace(nullptr);
  }
};

// The bytes after the first two stay zero, and the length guards allow datagrams too short to hold
// even those two.
bytes rtp(uint8_t first, uint8_t second, size_t length) {
  bytes packet(length, 0);
  if (length > 0) packet[0] = first;
  if (length > 1) packet[1] = second;
  return packet;
}

// --- Raw UDP datagrams ---

TEST_F(CallUps, datagrams_are_checked_field_by_field_and_routed_by_payload_type) {
  struct Row {
    const char* name;
    bytes packet;
    const char* logged;  // null: routed
    const char* routed;  // the receive entry's call
  };
  // 0x90 is RTP version 2 with the extension bit set. Bytes 14 and 15 count 32-bit words, so the
  // header needs 12 + 4 + 3 x 4 = 28 bytes, and this packet has 20.
  bytes extension_past_end = rtp(0x90, 98, 20);
  extension_past_end[14] = 0;
  extension_past_end[15] = 3;  // 3 words after the 4-byte extension header: 28 bytes
  bytes extension_fits = extension_past_end;
  extension_fits.resize(28);
  // The short rows sit just under a boundary and their partners just on it. 0x82 announces two
  // CSRC entries, so the header takes 12 + 2 x 4 = 20 bytes: 19 is refused and 20 is routed. The
  // version is the top two bits and is logged in place, which is why version 1 reads as 64 and
  // version 3 as 192. The 0x80 in a second byte is the marker bit and must not disturb the payload
  // type.
  const Row rows[] = {
      {"version 1", rtp(0x40, 98, 40), "Bad rtp version field. 64", nullptr},
      {"version 3", rtp(0xC0, 98, 40), "Bad rtp version field. 192", nullptr},
      {"empty", {}, "UDP packet too short to contain rtp header.", nullptr},
      {"11 bytes", rtp(0x80, 98, 11), "UDP packet too short to contain rtp header.", nullptr},
      {"two CSRCs in 19", rtp(0x82, 98, 19), "UDP packet too short to contain rtp header.",
       nullptr},
      {"extension past the end", extension_past_end,
       "UDP packet too short to contain rtp header.", nullptr},
      {"payload type 100", rtp(0x80, 100, 40), "Unknown rtp payload: 100", nullptr},
      {"video", rtp(0x80, 98, 12), nullptr, "video_rx 12"},
      {"two CSRCs in 20", rtp(0x82, 0x80 | 98, 20), nullptr, "video_rx 20"},
      {"extension that fits", extension_fits, nullptr, "video_rx 28"},
      {"audio", rtp(0x80, 102, 40), nullptr, "audio_rx 40"},
      {"H.264 content", rtp(0x80, 124, 40), nullptr, "content_rx 40"},
      {"H.263 content", rtp(0x80, 125, 40), nullptr, "content_rx 40"},
  };
  for (const Row& row : rows) {
    klav_stub::install();
    // An exact-size copy, so that ASan sees any read past the datagram.
    auto* copy = new uint8_t[row.packet.size() + 1];
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!row.packet.empty()) std::memcpy(copy, row.packet.data(), row.packet.size());
    on_udp_rtp_packet(nullptr, copy, static_cast<uint32_t>(row.packet.size()), 0, 0, 0, 0);
    delete[] copy;
    std::vector<std::string> calls = klav_stub::calls();
    if (row.logged) {
      EXPECT_TRUE(klav_stub::logged(row.logged)) << row.name;
      // A refused datagram must reach no receive entry; the log line alone is not enough.
      EXPECT_TRUE(calls.empty()) << row.name;
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{row.routed}) << row.name;
    }
  }
  // The counters run over the whole table: two wrong versions; four short datagrams, namely the
  // empty one, the 11 bytes, the 19 with CSRCs and the extension past the end; and one unknown
  // payload type.
  klav_route_statistics stats = klav_route_get_statistics();
  EXPECT_EQ(stats.bad_versions, 2u);
  EXPECT_EQ(stats.short_datagrams, 4u);
  EXPECT_EQ(stats.unknown_payloads, 1u);
}

// --- Tunnel messages ---

TEST_F(CallUps, tunnel_messages_go_by_channel_and_their_first_byte) {
  struct Row {
    uint8_t mux;
    std::string payload;
    std::vector<std::string> calls;
  };
  // The rows share state and depend on their order. Channel 6 remembers the content codec in use,
  // so a message naming that codec does nothing and a different one rebuilds the receive chain.
  // Starting from H.264, the first "3" and the last "4" are the two switches counted below.
  const Row rows[] = {
      {0, "", {}},
      {1, "", {}},
      {0, "INVITE", {"tunneledControlMessage 7 INVITE 1 2 3 4"}},
      {1, "abcd", {"audio_rx 4"}},
      {2, "abcde", {"video_rx 5"}},
      {3, "abc", {"content_rx 3"}},
      {4, "fecc", {}},
      {5, "v", {"video_key_frame"}},
      {5, "c", {"content_key_frame"}},
      {5, "x", {}},
      {6, "4", {}},  // already H.264
      // The codec is set from the message before the chain is built again.
      {6, "3", {"set_content_receive_codec 2", "destroy_content_receive", "create_content_receive"}},
      {6, "3", {}},  // a second "3" finds H.263+ in use
      {6, "9", {}},
      {6, "4", {"set_content_receive_codec 0", "destroy_content_receive", "create_content_receive"}},
      {7, "?", {}},
  };
  for (const Row& row : rows) {
    // Just the call list is emptied, because the log lines checked after the loop have to last
    // through the rows.
    klav_stub::record().calls.clear();
    on_tunnel_packet(nullptr, reinterpret_cast<const uint8_t*>(row.payload.data()),
                     static_cast<uint32_t>(row.payload.size()), row.mux, 1, 2, 3, 4);
    // int{} makes the channel print as a number; a uint8_t would print as a character.
    EXPECT_EQ(klav_stub::calls(), row.calls) << int{row.mux} << " " << row.payload;
  }
  klav_route_statistics stats = klav_route_get_statistics();
  // The two empty messages came on channels 0 and 1. Channel 7 is the one unknown channel: "fecc"
  // on 4 and "x" on 5 lead to no call, but they do not count as unknown channels.
  EXPECT_EQ(stats.empty_messages, 2u);
  EXPECT_EQ(stats.unknown_channels, 1u);
  EXPECT_EQ(stats.content_decoder_rebuilds, 2u);
  EXPECT_TRUE(klav_stub::logged("Unknown packet (1 bytes) discarded"));
  EXPECT_TRUE(klav_stub::logged("Callback: Got Fast Update Request (content)"));
}

// --- Ends of the call ---

TEST_F(CallUps, sip_close_reasons_post_their_end_and_tear_the_tunnel_down_once) {
  struct Row {
    uint32_t reason;
    bool posts;
  };
  // Reason 2 is the quiet one: it tears the tunnel down like the others but posts nothing to the
  // window.
  const Row rows[] = {{15, true}, {14, true}, {2, false}, {7, true}};
  for (const Row& row : rows) {
    klav_stub::install();
    // The address is made up. That works because the stub's teardown treats it as an opaque value;
    // the real one could not be used here.
    auto* fake = reinterpret_cast<TunnelSocket*>(uintptr_t{0x1000});
    klav_set_tunnel(fake);
    on_sip_closed(nullptr, 7, row.reason);
    // The repeat finds the tunnel already claimed, so there is one teardown. The window message
    // does not depend on the claim and is posted both times, hence two posts below.
    on_sip_closed(nullptr, 7, row.reason);
    EXPECT_EQ(klav_stub::calls(), std::vector<std::string>{"teardown 105"}) << row.reason;
    std::vector<klav_stub::posted> posts = klav_stub::record().posts;
    ASSERT_EQ(posts.size(), row.posts ? 2u : 0u) << row.reason;
    if (row.posts) {
      EXPECT_EQ(posts[0].message, CM_CALL_ENDED);
      EXPECT_EQ(posts[0].wparam, 105u);
      EXPECT_EQ(posts[0].lparam, static_cast<intptr_t>(row.reason));
    }
  }
  char buffer[call_end_message_bytes];
  // The posted wparam and lparam are the two numbers this function takes. Reasons 15 and 14 have
  // wording of their own, while 7 falls back to the text with the number in it.
  EXPECT_STREQ(call_end_message(105, 15, buffer), "Call ended due to network time out.");
  EXPECT_STREQ(call_end_message(105, 14, buffer), "Call ended due to network errors.");
  EXPECT_STREQ(call_end_message(105, 7, buffer), "Call ended with SIP reason 7.");
}

// The remote teardown writes the tunnel's status page into the log a line at a time: a page
// of more than one log line's 510 bytes loses nothing, and no line runs into the next.
TEST_F(CallUps, the_teardowns_status_page_is_logged_a_line_at_a_time) {
  // Static, because klav_services_replace is given a pointer and the table has to stay alive while
  // it is installed. It copies the stub's table and changes just the status page entry.
  static const klav_services table = [] {
    klav_services s = klav_stub::table();
    s.tunnel_status_page = [](TextBuffer* page, int) {
      // Each line is 96 characters and a newline, so twelve make 12 x 97 = 1164 bytes, more than
      // two log lines' worth. Numbering from 10 keeps the lines equally long.
      for (int i = 0; i < 12; ++i)
        text_buffer_puts(page, ("\tstatus line " + std::to_string(10 + i) + " " +
                                std::string(80, 'x') + "\n")
                                   .c_str());
    };
    return s;
  }();
  klav_services_replace(&table);
  // Empties the log first, so the count of twelve below covers nothing but the status page.
  app_log_reset_for_tests();
  (void)app_log_init_category();
  on_remote_teardown(nullptr, 4);
  int32_t length = 0;
  std::istringstream log(std::string(app_log_diag_text(&length)));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The status text holds no ": " of its own, so the first one found in a line belongs to the
    // time stamp.
    lines.push_back(line.substr(line.find(": ") + 2));  // after the time stamp
  }
  ASSERT_EQ(lines.size(), 12u) << std::string(app_log_diag_text(&length));
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(lines[size_t(i)], "\tstatus line " + std::to_string(10 + i) + " " + std::string(80, 'x'));
  app_log_reset_for_tests();
  (void)app_log_init_category();
}

// Whichever callback comes first claims the tunnel and tears it down, and the other finds none.
// The first half runs the remote teardown and then the destruction, the second half the
// destruction alone.
TEST_F(CallUps, destruction_and_remote_teardown_claim_the_tunnel_once_between_them) {
  auto* fake = reinterpret_cast<TunnelSocket*>(uintptr_t{0x1000});
  klav_set_tunnel(fake);
  on_remote_teardown(nullptr, 101);
  on_sip_destroyed(nullptr, 7);
  // The status page is written before the teardown, while there is still a tunnel to describe.
  EXPECT_EQ(klav_stub::calls(), (std::vector<std::string>{"status_page", "teardown 0"}));
  std::vector<klav_stub::posted> posts = klav_stub::record().posts;
  ASSERT_EQ(posts.size(), 1u);  // destroyed found no tunnel: nothing more
  // The remote code 101 goes to the window, while the tunnel's own teardown is given 0.
  EXPECT_EQ(posts[0].wparam, 101u);
  EXPECT_EQ(posts[0].lparam, 0);

  klav_stub::install();
  klav_set_tunnel(fake);
  on_sip_destroyed(nullptr, 7);
  EXPECT_EQ(klav_stub::calls(), std::vector<std::string>{"teardown 105"});
  ASSERT_EQ(klav_stub::record().posts.size(), 1u);
  EXPECT_EQ(klav_stub::record().posts[0].wparam, 105u);
  // on_sip_destroyed receives no reason, so 11 stands where a SIP close reason would otherwise go.
  EXPECT_EQ(klav_stub::record().posts[0].lparam, 11);
}

// --- Call connected and the far end's capabilities ---

capability_set_ptr far_end_set(uint32_t width, uint32_t height) {
  audio_capability audio;
  audio_capability_init(&audio, audio_codec_g722_1c);
  audio.payload_type = 102;
  video_capability video;
  video_capability_init(&video, video_codec_h264);
  video.payload_type = 98;
  // The small format comes first, so code that simply took the first entry would pick 176x144 and
  // not the size the test passed in.
  video.format_count = 2;
  video.formats[0] = {1, 176, 144, 1, 1, 0, 0, 0};
  video.formats[1] = {1, width, height, 1, 1, 0, 0, 0};
  extended_video_capability content;
  extended_video_capability_init(&content, video_codec_h264);
  content.header = 1;
  content.video.payload_type = 124;
  return capability_set_create(1, &audio, nullptr, 1, &video, nullptr, 1, &content, nullptr, true,
                               false);
}

// Three events in turn: the first answer builds the chains, a second answer builds nothing, and an
// offer is met with the advertised set. The argument just before the stream addresses tells them
// apart: 0 for an answer, 1 for an offer.
TEST_F(CallUps, the_first_capabilities_build_the_chains_once_and_later_offers_are_answered) {
  capability_set_ptr joint = far_end_set(1024, 576);  // 16:9: 4:3 width 768 -> 768
  klav_state().connection_handle.store(7);
  // Placing the call fixes the advertised level at 4, which the answer to the offer relies on
  // further down. The install that follows drops the calls made by placing, so they do not mix
  // with the expected list.
  place_call("demo@mcu");
  klav_stub::install();
  on_call_connected(nullptr, 7, "mcu", 0, 0, joint, 0, nullptr, 700000, 600000, nullptr);
  StreamAddress stream{0x7F000001, 4000, 0, 0, 0};
  on_remote_capabilities(nullptr, 7, joint, joint, 0, 0, 0, &stream, &stream, &stream, nullptr,
                         nullptr, nullptr, nullptr);
  // The order is part of the check: the rates are set before any chain is created, and the display
  // comes last.
  const std::vector<std::string> expected = {
      "set_total_tx_rate 700000",
      "set_video_rate 0",
      "start_performance_monitoring 3 20",
      "create_audio_transmit '' 102 0",
      "create_audio_receive",
      "create_video_receive 0",
      "create_content_receive",
      "create_video_transmit '' 0 98",
      "create_content_transmit 124",
      "create_display 800 600",
  };
  EXPECT_EQ(klav_stub::calls(), expected);
  // The two negotiated rates part here: 700000 went to the transmit side above, and 600000 is kept
  // as the receive rate.
  EXPECT_EQ(klav_callbacks_negotiated_rx_rate(), 600000u);
  ASSERT_EQ(klav_stub::record().posts.size(), 1u);
  EXPECT_EQ(klav_stub::record().posts[0].message, CM_CALL_UP);
  EXPECT_TRUE(klav_stub::logged("Audio Transmit: Created Successfully"));
  // A first answer completes our own offer, so no capabilities are sent in return.
  EXPECT_TRUE(klav_stub::record().capabilities.empty());

  // A second answer before the main thread marks the call up builds nothing.
  klav_stub::install();
  on_remote_capabilities(nullptr, 7, joint, joint, 0, 0, 0, &stream, &stream, &stream, nullptr,
                         nullptr, nullptr, nullptr);
  EXPECT_TRUE(klav_stub::calls().empty());
  EXPECT_TRUE(klav_stub::record().capabilities.empty());

  // A far-end offer is answered with the advertised set and no UPDATE.
  on_remote_capabilities(nullptr, 7, joint, joint, 0, 0, 1, &stream, &stream, &stream, nullptr,
                         nullptr, nullptr, nullptr);
  // Capabilities given to SIP are recorded in their own list, so an empty call list here still
  // means that no chain was touched.
  EXPECT_TRUE(klav_stub::calls().empty());
  ASSERT_EQ(klav_stub::record().capabilities.size(), 1u);
  const klav_stub::capabilities_given& given = klav_stub::record().capabilities[0];
  EXPECT_EQ(given.send_update, 0);
  EXPECT_TRUE(given.same_set_twice);
  video_capability video[1];
  ASSERT_EQ(capability_set_get_video_caps(given.set, video, nullptr, 1), 1u);
  EXPECT_EQ(video[0].format_count, 4u);  // the level advertised at placing
}

// Combines a set without video or content, stream addresses of zero and a display that cannot be
// made. The missing media are logged and the work goes on, but the failed display ends the call.
TEST_F(CallUps, missing_media_and_a_failed_display_take_their_paths) {
  audio_capability audio;
  audio_capability_init(&audio, audio_codec_g722_1c);
  capability_set_ptr audio_only =
      capability_set_create(1, &audio, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, true,
                            false);
  klav_stub::record().display_made = false;
  StreamAddress none{0, 0, 0, 0, 0};
  klav_state().os_generation = 5;
  on_call_connected(nullptr, 7, "mcu", 0, 0, audio_only, 0, nullptr, 1, 2, nullptr);
  // on_call_connected makes calls of its own; they are cleared so that front() below is the first
  // call made for the capabilities.
  klav_stub::record().calls.clear();
  on_remote_capabilities(nullptr, 7, audio_only, audio_only, 0, 0, 0, &none, &none, &none,
                         nullptr, nullptr, nullptr, nullptr);
  std::vector<std::string> calls = klav_stub::calls();
  // Audio transmit is destroyed here, where the full set at a real address had it created.
  EXPECT_EQ(calls.front(), "destroy_audio_transmit");
  EXPECT_TRUE(klav_stub::logged("Remote capability set did not include a video format"));
  EXPECT_TRUE(klav_stub::logged("Video Transmit: Nil joint capability set"));
  EXPECT_TRUE(klav_stub::logged("Content Transmit: Nil joint capability set"));
  // A single post means that the call is reported as ended without first being reported as up.
  ASSERT_EQ(klav_stub::record().posts.size(), 1u);
  EXPECT_EQ(klav_stub::record().posts[0].message, CM_CALL_ENDED);
  EXPECT_EQ(klav_stub::record().posts[0].wparam, 301u);
}

// --- Send paths ---

std::vector<bytes> frame(size_t packets, uint8_t first_sequence) {
  std::vector<bytes> list;
  for (size_t index = 0; index < packets; ++index) {
    // The marker bit on the last packet is what tells the sender that a frame is complete.
    bytes packet = rtp(0x80, index + 1 == packets ? 0x80 | 98 : 98, 40);
    // Byte 3 is the low byte of the RTP sequence number; the test uses it to tell which packets
    // went out.
    packet[3] = static_cast<uint8_t>(first_sequence + index);
    list.push_back(packet);
  }
  return list;
}

// With six packets a frame, the third send fails, which is sequence 2. Packets 3, 4 and 5 are then
// dropped without being tried, and 5 carries the marker, so sending resumes at 6. The posted
// CM_FAST_UPDATE asks for the key frame that makes up for the broken one.
TEST_F(CallUps, a_failed_video_send_drops_the_rest_of_its_frame_and_asks_for_one_key_frame) {
  klav_set_tunnel(reinterpret_cast<TunnelSocket*>(uintptr_t{0x1000}));
  // Sends name the tunnel by this id and not by the pointer, so both have to be set before
  // anything goes out.
  klav_send_set_tunnel_id(77);
  klav_stub::record().failing_sends = {3};
  for (const bytes& packet : frame(6, 0)) send_video_packet(packet.data(), 40);
  for (const bytes& packet : frame(6, 6)) send_video_packet(packet.data(), 40);
  std::vector<uint8_t> sent;
  for (const klav_stub::sent_packet& packet : klav_stub::record().sends) {
    EXPECT_EQ(packet.mux_id, 2);
    EXPECT_EQ(packet.media, 1);
    EXPECT_FALSE(packet.as_stream);
    sent.push_back(static_cast<uint8_t>(packet.bytes[3]));
  }
  EXPECT_EQ(sent, (std::vector<uint8_t>{0, 1, 6, 7, 8, 9, 10, 11}));
  ASSERT_EQ(klav_stub::record().posts.size(), 1u);
  EXPECT_EQ(klav_stub::record().posts[0].message, CM_FAST_UPDATE);

  // Five failures within one second ask once; the next second asks again.
  klav_stub::install();
  klav_send_reset_for_tests();
  klav_send_set_tunnel_id(77);
  klav_stub::record().failing_sends = {1, 2, 3, 4, 5, 6};
  for (int index = 0; index < 5; ++index) {
    // Because each packet ends its own frame, a failure has no remainder to drop and the next
    // packet is tried, and fails, again.
    bytes packet = rtp(0x80, 0x80 | 98, 20);  // each a whole frame
    send_video_packet(packet.data(), 20);
    klav_stub::record().now += 100;
  }
  EXPECT_EQ(klav_stub::record().posts.size(), 1u);
  // The loop has advanced the clock by 500, so this makes 1100 ms since the first request, past
  // the one-second limit.
  klav_stub::record().now += 600;
  bytes packet = rtp(0x80, 0x80 | 98, 20);
  send_video_packet(packet.data(), 20);
  EXPECT_EQ(klav_stub::record().posts.size(), 2u);
}

// Checks the channel, media kind and stream mode of each kind of packet, then the two conditions
// that stop a send. Of the six send calls in the first part one is held back, which leaves five
// records.
TEST_F(CallUps, each_channel_goes_out_as_its_kind_and_nothing_before_resolution) {
  klav_set_tunnel(reinterpret_cast<TunnelSocket*>(uintptr_t{0x1000}));
  klav_send_set_tunnel_id(77);
  bytes packet = rtp(0x80, 102, 30);
  EXPECT_EQ(send_audio_packet(packet.data(), 30), 30u);
  EXPECT_EQ(send_content_packet(packet.data(), 30), 30u);
  on_sip_transmit(nullptr, 7, "INVITE", 6);
  send_fast_update_request(false);
  send_fast_update_request(true);  // the far end sends no content: nothing
  // The far end opening its content channel is what allows a content key frame request; the same
  // call just above sent nothing.
  on_content_channel_state(nullptr, 7, 1);
  send_fast_update_request(true);
  struct Expected {
    uint8_t mux;
    int media;
    bool as_stream;
    std::string bytes;
  };
  const Expected expected[] = {{1, 1, true, ""},  {3, 1, false, ""}, {0, 0, false, "INVITE"},
                               {5, 0, false, "v"}, {5, 0, false, "c"}};
  const std::vector<klav_stub::sent_packet>& sends = klav_stub::record().sends;
  ASSERT_EQ(sends.size(), 5u);
  for (size_t index = 0; index < sends.size(); ++index) {
    EXPECT_EQ(sends[index].tunnel_id, 77u);
    EXPECT_EQ(sends[index].mux_id, expected[index].mux);
    EXPECT_EQ(sends[index].media, expected[index].media);
    EXPECT_EQ(sends[index].as_stream, expected[index].as_stream);
    // An empty string in the table means that the bytes are not checked, as for the media packets.
    if (!expected[index].bytes.empty()) EXPECT_EQ(sends[index].bytes, expected[index].bytes);
  }
  // A zero address and a missing tunnel each stop a send by themselves. The address is put back
  // before the tunnel is cleared, so the second check depends on the tunnel alone.
  klav_state().mcu_address.store(0);
  EXPECT_EQ(send_audio_packet(packet.data(), 30), 0u);
  klav_state().mcu_address.store(0x7F000001);
  klav_set_tunnel(nullptr);
  EXPECT_EQ(send_audio_packet(packet.data(), 30), 0u);
  EXPECT_EQ(klav_stub::record().sends.size(), 5u);
}

TEST_F(CallUps, dtmf_receive_rate_requests_and_far_end_flow_control) {
  send_dtmf_digit('5');
  request_rx_rate(256000, true);
  // With false the limit is lifted: the message carries 0 0 and the 256000 passed in is ignored.
  request_rx_rate(256000, false);
  on_flow_control(nullptr, 7, 0, 1, 300000);
  // Lifting a limit passes rate 0 on to the encoder, so 0 means unrestricted there. The third
  // argument picks the stream: 0 for video, 1 for content.
  on_flow_control(nullptr, 7, 0, 0, 300000);
  on_flow_control(nullptr, 7, 1, 1, 64000);
  const std::vector<std::string> expected = {
      "sendDtmf 7 5 250",        "sendFlowControl 7 0 1 256000", "sendFlowControl 7 0 0 0",
      "set_video_rate 300000",   "set_video_rate 0",             "set_content_rate 64000",
  };
  EXPECT_EQ(klav_stub::calls(), expected);
  EXPECT_TRUE(klav_stub::logged("SIP MSG: Restrict video tx rate 300000"));
  EXPECT_TRUE(klav_stub::logged("SIP MSG: Derestrict video tx rate. "));
}

// --- The presentation token ---

TEST_F(CallUps, the_token_exchange_in_each_order) {
  struct Step {
    char action;  // s start, t stop, g grant, r refuse, q far-end request, c grant's command
    std::vector<std::string> calls;
    // The state expected after the step, not before it.
    bool sharing, requested, give_up;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  // A request cannot be taken back once sent. Stopping while it is open therefore sets just the
  // give-up mark, and the grant is handed back as soon as it arrives. Starting again while already
  // sharing makes no call, and a grant that was not asked for, or that arrives after the far end
  // took the token, changes nothing.
  const Row rows[] = {
      {"grant",
       {{'s', {"requestH239Token 55"}, false, true, false},
        {'g', {"setH239LogicalChannel 1"}, true, false, false},
        {'s', {}, true, false, false},
        {'t', {"set_content_source 0", "releaseH239Token"}, false, false, false}}},
      {"grant after stop",
       {{'s', {"requestH239Token 55"}, false, true, false},
        {'t', {}, false, true, true},
        {'g', {"set_content_source 0", "releaseH239Token"}, false, false, false}}},
      {"refusal",
       {{'s', {"requestH239Token 55"}, false, true, false},
        {'r', {"set_content_source 0"}, false, false, false}}},
      {"unexpected grant", {{'g', {}, false, false, false}}},
      // The source goes before the grant, so no content follows it; the token is the far
      // end's from then on, and a later Stop releases nothing.
      {"far-end request while sharing",
       {{'s', {"requestH239Token 55"}, false, true, false},
        {'g', {"setH239LogicalChannel 1"}, true, false, false},
        {'c', {"set_content_source 1"}, true, false, false},
        {'q', {"set_content_source 0", "grantH239Token 1"}, false, false, false},
        {'t', {}, false, false, false}}},
      // The request came between the grant's command being posted and its handling: the
      // command then attaches nothing.
      {"far-end request before the grant's command",
       {{'s', {"requestH239Token 55"}, false, true, false},
        {'g', {"setH239LogicalChannel 1"}, true, false, false},
        {'q', {"set_content_source 0", "grantH239Token 1"}, false, false, false},
        {'c', {}, false, false, false}}},
      {"far-end request while waiting for our own grant",
       {{'s', {"requestH239Token 55"}, false, true, false},
        {'q', {"grantH239Token 1"}, false, false, false},
        {'g', {}, false, false, false}}},
  };
  for (const Row& row : rows) {
    klav_stub::install();
    klav_token_reset_for_tests();
    for (const Step& step : row.steps) {
      // Cleared before each step, so a step is held to its own calls while the token state carries
      // over from the previous one.
      klav_stub::record().calls.clear();
      switch (step.action) {
        case 's': klav_token_start_sharing(); break;
        case 't': klav_token_stop_sharing(); break;
        case 'g': on_presentation_token_grant(nullptr, 7, 1); break;
        case 'r': on_presentation_token_grant(nullptr, 7, 0); break;
        case 'q': on_presentation_token_request(nullptr, 7, 0); break;
        // Stands for the main window handling the posted command. It attaches the content source
        // if sharing is still on at that moment.
        case 'c': (void)klav_token_start_content(); break;
      }
      EXPECT_EQ(klav_stub::calls(), step.calls) << row.name << " " << step.action;
      EXPECT_EQ(klav_token_sharing(), step.sharing) << row.name << " " << step.action;
      EXPECT_EQ(klav_token_requested(), step.requested) << row.name << " " << step.action;
      EXPECT_EQ(klav_token_give_up_pending(), step.give_up) << row.name << " " << step.action;
    }
  }
  // A refusal does raise a box, as checked next, but each row began a fresh record, so this looks
  // at the last row alone.
  EXPECT_EQ(klav_stub::record().boxes.size(), 0u);
  klav_stub::install();
  klav_token_start_sharing();
  on_presentation_token_grant(nullptr, 7, 0);
  EXPECT_EQ(klav_stub::record().boxes, std::vector<std::string>{"Unable to share desktop"});
  // A refusal leaves nothing pending, so sharing can be asked for again at once.
  klav_token_start_sharing();
  on_presentation_token_grant(nullptr, 7, 1);
  ASSERT_EQ(klav_stub::record().posts.size(), 1u);  // sharing starts on the main thread
  EXPECT_EQ(klav_stub::record().posts[0].wparam, 16u);
  // The far end's request ends it there too: the main window closes the sharing dialog.
  on_presentation_token_request(nullptr, 7, 0);
  ASSERT_EQ(klav_stub::record().posts.size(), 2u);
  EXPECT_EQ(klav_stub::record().posts[1].message, platform_wm_command);
  EXPECT_EQ(klav_stub::record().posts[1].wparam, 17u);
  // Without our sharing there is nothing to end.
  on_presentation_token_request(nullptr, 7, 0);
  EXPECT_EQ(klav_stub::record().posts.size(), 2u);
}

// --- A send that races the teardown ---

TEST_F(CallUps, a_send_after_the_claim_finds_no_tunnel_and_touches_no_freed_record) {
  klav_services_replace(nullptr);  // the real tunnel
  (void)timer_init();
  ASSERT_TRUE(tunnel_socket_init(nullptr, 1));
  // Static, so the owner table stays valid for as long as the tunnel may use it.
  static const TunnelOwnerOps owner{};
  TunnelSocket* tunnel = tunnel_socket_create(&owner, nullptr, "klav1");
  ASSERT_NE(tunnel, nullptr);
  klav_set_tunnel(tunnel);
  klav_send_set_tunnel_id(tunnel_socket_id(tunnel));
  // While the tunnel lives a send reaches it (and finds no connection to go on).
  bytes packet = rtp(0x80, 0x80 | 98, 40);
  // The counters are compared as differences, so whatever they held before this test does not
  // matter.
  tunnel_socket_statistics before = tunnel_socket_get_statistics();
  EXPECT_EQ(send_audio_packet(packet.data(), 40), 0u);
  tunnel_socket_statistics reached = tunnel_socket_get_statistics();
  // The send may be counted as dropped or as a lost deferred packet, so the test takes the sum of
  // the two and asks just that it grew.
  EXPECT_GT(reached.packets_dropped_no_connection + reached.deferred_packets_lost,
            before.packets_dropped_no_connection + before.deferred_packets_lost);
  // Claiming hands the pointer to one caller and clears the shared one, which is what keeps two
  // callbacks from tearing down the same tunnel.
  TunnelSocket* claimed = klav_claim_tunnel();
  ASSERT_EQ(claimed, tunnel);
  tunnel_socket_teardown(claimed, 2, __FILE__, __LINE__);
  // The record may be freed by now; the send looks the id up and finds it closing or gone.
  klav_set_tunnel(tunnel);  // even a stale pointer left behind is never read
  // The stale pointer is not null, so the check for a missing tunnel lets the send through, and it
  // is the lookup by id that has to stop it.
  EXPECT_EQ(send_audio_packet(packet.data(), 40), 0u);
  EXPECT_EQ(send_video_packet(packet.data(), 40), 0u);
  on_sip_transmit(nullptr, 7, "BYE", 3);
  // The live send returned 0 as well, so the return value cannot tell the two cases apart.
  // Unchanged counters show that these sends never got as far as the tunnel's connection handling.
  tunnel_socket_statistics after = tunnel_socket_get_statistics();
  EXPECT_EQ(after.packets_dropped_no_connection, reached.packets_dropped_no_connection);
  EXPECT_EQ(after.deferred_packets_lost, reached.deferred_packets_lost);
  EXPECT_EQ(after.control_packets_dropped, reached.control_packets_dropped);
  klav_set_tunnel(nullptr);
}

}  // namespace
