/*
 * Checks how frame and packet ports are joined and parted, and what a refused call leaves behind.
 * A frame output feeds several inputs and counts them in fan_out, while an input names its one
 * output in peer; a packet output and input point at each other. Successful calls return 1 and log
 * nothing; refused ones return 0, keep the ports as they were and add a log line. The fixture
 * gathers those lines in lines and events in events, so the checks rely on both being empty when a
 * test starts.
 */
#include "media/engine/vstream_port.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "tests/support/vstream_fixture.h"

namespace {

// Pointers as the log lines show them: hexadecimal, all bits, no prefix.
std::string hex(const void* pointer) {
  char text[32];
  // PRIxPTR matches the width of uintptr_t on the platform. A null pointer prints as a single 0,
  // which is why the expected lines below can spell null as "0". A 64-bit pointer needs 16 digits
  // and the terminator, well within the 32 bytes.
  std::snprintf(text, sizeof text, "%" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
  return text;
}

using VstreamPort = VstreamStepped;

TEST_F(VstreamPort, one_output_feeds_two_inputs_and_a_disconnect_leaves_the_other) {
  VsTestObject* camera = make_object(1, vs_type_camera);
  VsTestObject* scaler = make_object(2, vs_type_scaleto);
  VsTestObject* compose = make_object(3, vs_type_compose);

  ASSERT_EQ(vs_frame_connect(&camera->frame_out, &scaler->frame_in), 1);
  ASSERT_EQ(vs_frame_connect(&camera->frame_out, &compose->frame_in), 1);
  EXPECT_EQ(camera->frame_out.fan_out, 2);
  EXPECT_EQ(camera->frame_out.marker, 0xFEDCBAu);
  for (VsTestObject* consumer : {scaler, compose}) {
    EXPECT_EQ(consumer->frame_in.connected, 1);
    EXPECT_EQ(consumer->frame_in.peer, &camera->frame_out);
    EXPECT_EQ(consumer->frame_in.marker, 0xABCDEFu);
  }

  ASSERT_EQ(vs_frame_disconnect(&camera->frame_out, &scaler->frame_in), 1);
  // To learn whether inputs remain, read fan_out and not marker. The count goes from 2 to 1 here,
  // while the marker already holds its disconnect value.
  EXPECT_EQ(camera->frame_out.fan_out, 1);
  // The output shows a disconnect even though an input stays connected.
  EXPECT_EQ(camera->frame_out.marker, 0xB00B5678u);
  EXPECT_EQ(scaler->frame_in.connected, 0);
  EXPECT_EQ(scaler->frame_in.peer, nullptr);
  EXPECT_EQ(scaler->frame_in.marker, 0xB00B1234u);
  // Parting the scaler must not touch the fields of the other input on the same output.
  EXPECT_EQ(compose->frame_in.connected, 1);
  EXPECT_EQ(compose->frame_in.peer, &camera->frame_out);
  EXPECT_TRUE(lines.empty());
}

TEST_F(VstreamPort, connecting_a_connected_input_fails_and_leaves_the_fan_out) {
  VsTestObject* camera = make_object(1, vs_type_camera);
  VsTestObject* backdrop = make_object(2, vs_type_backdrop);
  VsTestObject* scaler = make_object(3, vs_type_scaleto);
  ASSERT_EQ(vs_frame_connect(&camera->frame_out, &scaler->frame_in), 1);

  EXPECT_EQ(vs_frame_connect(&backdrop->frame_out, &scaler->frame_in), 0);
  // Repeating the connection that already exists is refused as well. Counting it would raise
  // fan_out to 2 for a single input, and one disconnect could then never bring it back to 0.
  EXPECT_EQ(vs_frame_connect(&camera->frame_out, &scaler->frame_in), 0);
  EXPECT_EQ(camera->frame_out.fan_out, 1);
  EXPECT_EQ(backdrop->frame_out.fan_out, 0);
  EXPECT_EQ(scaler->frame_in.peer, &camera->frame_out);
  std::string line = "vstream frame connect failed ip=" + hex(&scaler->frame_in) +
                     " op=" + hex(&backdrop->frame_out) + " connected=1";
  // Both refusals log, and the assertion ends the test before lines[0] is read from an empty
  // vector. The line built above is the first refusal's, since it names the backdrop's output;
  // connected=1 is the state of the input.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (VsLine{0, 1, line}));
  EXPECT_TRUE(events.empty());

  // A null input reads as not connected in the line.
  lines.clear();
  // One null on each side. The valid port of each pair must stay as it was: the camera keeps its
  // count of 1 and the backdrop's input stays free.
  EXPECT_EQ(vs_frame_connect(&camera->frame_out, nullptr), 0);
  EXPECT_EQ(vs_frame_connect(nullptr, &backdrop->frame_in), 0);
  EXPECT_EQ(lines[0].text,
            "vstream frame connect failed ip=0 op=" + hex(&camera->frame_out) + " connected=0");
  EXPECT_EQ(camera->frame_out.fan_out, 1);
  EXPECT_EQ(backdrop->frame_in.connected, 0);
}

TEST_F(VstreamPort, frame_disconnects_that_do_not_match_are_refused) {
  VsTestObject* camera = make_object(1, vs_type_camera);
  VsTestObject* backdrop = make_object(2, vs_type_backdrop);
  VsTestObject* scaler = make_object(3, vs_type_scaleto);
  VsTestObject* idle = make_object(4, vs_type_scaleto);
  ASSERT_EQ(vs_frame_connect(&camera->frame_out, &scaler->frame_in), 1);

  struct Case {
    vs_frame_port::output* output;
    vs_frame_port::input* input;
  };
  const Case refused[] = {
      {&backdrop->frame_out, &scaler->frame_in},  // the input has another output
      {&camera->frame_out, &idle->frame_in},      // the input is not connected
      {nullptr, &scaler->frame_in},
      {&camera->frame_out, nullptr},
  };
  // Each pair breaks one condition, and each refusal logs one line, so four are expected. The
  // checks after it show that the one real link survives, down to the output's marker still
  // holding its connect value.
  for (const Case& c : refused) EXPECT_EQ(vs_frame_disconnect(c.output, c.input), 0);
  EXPECT_EQ(line_count("vstream frame disconnect failed"), std::size(refused));
  EXPECT_EQ(scaler->frame_in.connected, 1);
  EXPECT_EQ(scaler->frame_in.peer, &camera->frame_out);
  EXPECT_EQ(camera->frame_out.fan_out, 1);
  EXPECT_EQ(backdrop->frame_out.fan_out, 0);
  EXPECT_EQ(camera->frame_out.marker, 0xFEDCBAu);

  // A fan-out of 0 is refused even when the input names this output.
  camera->frame_out.fan_out = 0;
  // The input still names the camera here, so the count is the sole reason to refuse: at 0 there
  // is no input left to take off.
  EXPECT_EQ(vs_frame_disconnect(&camera->frame_out, &scaler->frame_in), 0);
  EXPECT_EQ(scaler->frame_in.connected, 1);
  // With the count restored the same call succeeds, which shows that the refusal above changed
  // neither port.
  camera->frame_out.fan_out = 1;
  EXPECT_EQ(vs_frame_disconnect(&camera->frame_out, &scaler->frame_in), 1);
  EXPECT_TRUE(events.empty());
}

TEST_F(VstreamPort, a_packet_connect_pairs_one_output_with_one_input) {
  VsTestObject* encoder = make_object(1, vs_type_encoder);
  VsTestObject* sink = make_object(2, vs_type_sink);
  ASSERT_EQ(vs_packet_connect(&encoder->packet_out, &sink->packet_in), 1);
  EXPECT_EQ(encoder->packet_out.connected, 1);
  EXPECT_EQ(sink->packet_in.connected, 1);
  // Unlike a frame output, a packet output has a peer of its own, so the link can be followed from
  // both ends and both ends must agree.
  EXPECT_EQ(encoder->packet_out.peer, &sink->packet_in);
  EXPECT_EQ(sink->packet_in.peer, &encoder->packet_out);

  ASSERT_EQ(vs_packet_disconnect(&encoder->packet_out, &sink->packet_in), 1);
  EXPECT_EQ(encoder->packet_out.connected, 0);
  EXPECT_EQ(sink->packet_in.connected, 0);
  // Both peers are cleared along with the flags, so neither port keeps a pointer to the other once
  // they are parted.
  EXPECT_EQ(encoder->packet_out.peer, nullptr);
  EXPECT_EQ(sink->packet_in.peer, nullptr);
  EXPECT_TRUE(lines.empty());
}

TEST_F(VstreamPort, a_packet_connect_fails_when_either_side_is_connected) {
  VsTestObject* encoder = make_object(1, vs_type_encoder);
  VsTestObject* other_encoder = make_object(2, vs_type_encoder);
  VsTestObject* sink = make_object(3, vs_type_sink);
  VsTestObject* other_sink = make_object(4, vs_type_sink);
  ASSERT_EQ(vs_packet_connect(&encoder->packet_out, &sink->packet_in), 1);

  // Three refusals in turn: the input is taken, the output is taken, and the output is null while
  // the input is free.
  EXPECT_EQ(vs_packet_connect(&other_encoder->packet_out, &sink->packet_in), 0);
  EXPECT_EQ(vs_packet_connect(&encoder->packet_out, &other_sink->packet_in), 0);
  EXPECT_EQ(vs_packet_connect(nullptr, &other_sink->packet_in), 0);
  ASSERT_EQ(lines.size(), 3u);
  // The line gives the input, the output, then their connected flags in the same order. Here the
  // sink is taken and the other encoder is free, hence "1 0"; the next refusal has them the other
  // way round, "0 1". A null output shows 0 both as pointer and as flag.
  EXPECT_EQ(lines[0].text, "vstream packet connect " + hex(&sink->packet_in) + " " +
                               hex(&other_encoder->packet_out) + " 1 0 failed");
  EXPECT_EQ(lines[1].text, "vstream packet connect " + hex(&other_sink->packet_in) + " " +
                               hex(&encoder->packet_out) + " 0 1 failed");
  EXPECT_EQ(lines[2].text,
            "vstream packet connect " + hex(&other_sink->packet_in) + " 0 0 0 failed");
  // The free port of a refused pair stays free, so no link is left half made.
  EXPECT_EQ(other_encoder->packet_out.connected, 0);
  EXPECT_EQ(other_sink->packet_in.connected, 0);
  EXPECT_EQ(sink->packet_in.peer, &encoder->packet_out);
  EXPECT_EQ(encoder->packet_out.peer, &sink->packet_in);
  EXPECT_TRUE(events.empty());
}

TEST_F(VstreamPort, a_packet_disconnect_with_the_wrong_output_leaves_both_connected) {
  VsTestObject* encoder = make_object(1, vs_type_encoder);
  VsTestObject* other_encoder = make_object(2, vs_type_encoder);
  VsTestObject* sink = make_object(3, vs_type_sink);
  VsTestObject* other_sink = make_object(4, vs_type_sink);
  ASSERT_EQ(vs_packet_connect(&encoder->packet_out, &sink->packet_in), 1);
  ASSERT_EQ(vs_packet_connect(&other_encoder->packet_out, &other_sink->packet_in), 1);

  // Both ports are connected, though not to each other. The flags alone would let this pass and
  // break two links at once, so the peers have to be compared.
  EXPECT_EQ(vs_packet_disconnect(&other_encoder->packet_out, &sink->packet_in), 0);
  EXPECT_EQ(vs_packet_disconnect(&encoder->packet_out, nullptr), 0);
  EXPECT_EQ(line_count("vstream packet disconnect failed"), 2u);
  // Walks both pairs and checks the peers in both directions, as a partial disconnect could clear
  // one end and leave the other pointing at it.
  for (auto [output, input] : {std::pair{encoder, sink}, std::pair{other_encoder, other_sink}}) {
    EXPECT_EQ(output->packet_out.connected, 1);
    EXPECT_EQ(input->packet_in.connected, 1);
    EXPECT_EQ(input->packet_in.peer, &output->packet_out);
    EXPECT_EQ(output->packet_out.peer, &input->packet_in);
  }
  EXPECT_TRUE(events.empty());
}

}  // namespace
