// The H.281 codec: frames against published bytes and real tools (od,
// text2pcap and tshark for the RTP layer), the FCS-16 against its RFC 1662
// check values, the HDLC coder against a second bit stuffer written here, and
// the frame processor against the lengths each message needs.
#include "shared/h281/h281.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/runtime_start.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits for each byte, with a leading zero, so that positions in two strings can be compared.
// The buffer needs three characters: two digits and the terminator.
std::string hex(const uint8_t* bytes, size_t length) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}
std::string hex(const Bytes& bytes) {
  return hex(bytes.data(), bytes.size());
}

// The size is both the room allocated and the limit given to the encoder. A refusal returns length
// 0, so the tests see it as an empty vector.
Bytes encode(uint16_t sequence, uint8_t action, uint8_t pan, uint8_t tilt, uint8_t zoom,
             uint8_t focus, uint8_t timeout, uint32_t size = 256,
             h281_framing framing = h281_framing::plain) {
  Bytes out(size);
  const uint32_t length = H281::encodeActionMessage(sequence, 0, 100, action, pan, tilt, zoom,
                                                    focus, timeout, framing, out.data(), size);
  out.resize(length);
  return out;
}

// Every message processMessage posts.
struct Posted {
  std::vector<FeccMessage> messages;
  h281_message_sink sink() { return {&Posted::post, this}; }
  // Copies the message, because the pointer is good for the length of the call and the tests look
  // at the result afterwards.
  static void post(void* context, FeccMessage* message) {
    static_cast<Posted*>(context)->messages.push_back(*message);
  }
};

// Read from the left: 80 is RTP version 2, 64 is payload type 100, 0005 the sequence, 00000064 the
// timestamp and 00000000 the SSRC. The other 12 bytes are the H.224 frame: 007103, four terminal
// bytes, client 01, c0, action 01, motion cc and timeout 0a.
constexpr char kExactVector[] = "80640005000000640000000000710300000000 01c001cc0a";

// Newlines go too, since od breaks its output into lines of 16 bytes.
std::string without_blanks(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  return text;
}

class H281CodecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_start_for_tests();
    LogCapture::instance();
    log_output_register_category("H.281");
    log_output_set_level_by_name("H.281", log_level_debug);
  }
  void SetUp() override { LogCapture::instance().clear(); }
  // One test moves to the manual clock; this puts the real one back even if that test ends early.
  void TearDown() override { platform_clock_use_real(); }
};

TEST_F(H281CodecTest, start_action_gives_the_published_bytes) {
  const Bytes frame =
      encode(5, fecc_action_start, fecc_pan_right, fecc_none, fecc_zoom_in, fecc_none, 10);
  ASSERT_EQ(frame.size(), 24u);
  EXPECT_EQ(hex(frame), without_blanks(kExactVector));
  // The size limit is inclusive: 24 bytes of room are enough for the 24-byte frame, and 23 are
  // not.
  EXPECT_EQ(encode(5, fecc_action_start, fecc_pan_right, fecc_none, fecc_zoom_in, fecc_none, 10, 24)
                .size(),
            24u);
  EXPECT_TRUE(
      encode(5, fecc_action_start, fecc_pan_right, fecc_none, fecc_zoom_in, fecc_none, 10, 23)
          .empty());
  // With 11 bytes not even the 12-byte RTP header fits.
  EXPECT_TRUE(
      encode(5, fecc_action_start, fecc_pan_right, fecc_none, fecc_zoom_in, fecc_none, 10, 11)
          .empty());
}

TEST_F(H281CodecTest, peer_tool_writes_the_published_bytes_read_with_od) {
  std::string text;
  const std::string peer = std::string(TB_BIN_DIR) + "/h281_peer";
  // The shell reports the status of od, the last command in the pipe, and not that of the peer
  // tool. The comparison below is what shows that the tool worked. The -v keeps od from folding
  // repeated lines.
  ASSERT_EQ(
      oracle_tool_run({"sh", "-c", peer + " --encode 5 100 0 2 0 1 0 10 | od -An -tx1 -v"}, &text),
      0);
  EXPECT_EQ(without_blanks(text), without_blanks(kExactVector));
  // A 23-byte output returns 0: exit 1 with nothing written.
  EXPECT_EQ(
      oracle_tool_run({peer, "--encode", "5", "100", "0", "2", "0", "1", "0", "10", "--size", "23"},
                      &text),
      1);
  EXPECT_EQ(without_blanks(text), "");
}

// The H.281 bits, per axis, as the standard lays them out (index: the
// interface's code none, first direction, second direction).
constexpr uint8_t kPanBits[3] = {0x00, 0x80, 0xC0};    // left, right
// In these tables two bits serve each axis: the upper one says that it moves, the lower one which
// way. Pan right with zoom in is 0xC0 | 0x0C, or 0xCC, the motion byte of the published frame.
constexpr uint8_t kTiltBits[3] = {0x00, 0x30, 0x20};   // up, down
constexpr uint8_t kZoomBits[3] = {0x00, 0x0C, 0x08};   // in, out
constexpr uint8_t kFocusBits[3] = {0x00, 0x03, 0x02};  // in, out

TEST_F(H281CodecTest, every_action_and_motion_code_gives_its_bits_and_reads_back) {
  // Three codes for the action and for each of four axes give 243 frames, each encoded and read
  // back.
  for (uint8_t action = 0; action < 3; ++action)
    for (uint8_t pan = 0; pan < 3; ++pan)
      for (uint8_t tilt = 0; tilt < 3; ++tilt)
        for (uint8_t zoom = 0; zoom < 3; ++zoom)
          for (uint8_t focus = 0; focus < 3; ++focus) {
            SCOPED_TRACE(testing::Message()
                         << "action " << int(action) << " pan " << int(pan) << " tilt " << int(tilt)
                         << " zoom " << int(zoom) << " focus " << int(focus));
            // The timeout 0x1B does not fit into four bits. A start action must carry 0x0B,
            // showing that the upper bits are cut off and do not spill into the byte.
            const Bytes frame = encode(7, action, pan, tilt, zoom, focus, 0x1B);
            // The start action has a timeout byte at the end; continue and stop finish with the
            // motion byte and are one byte shorter.
            const size_t expected_length = action == fecc_action_start ? 24 : 23;
            ASSERT_EQ(frame.size(), expected_length);
            EXPECT_EQ(frame[19], h224_client_fecc);
            // On the wire the actions count from 1, while the interface counts from 0: start is 0
            // here and 1 in the frame.
            EXPECT_EQ(frame[21], action + 1);
            EXPECT_EQ(frame[22],
                      kPanBits[pan] | kTiltBits[tilt] | kZoomBits[zoom] | kFocusBits[focus]);
            if (action == fecc_action_start) {
              EXPECT_EQ(frame[23], 0x0B);  // low 4 bits of the timeout
            }
            Posted posted;
            // processMessage works on the H.224 frame alone, so the 12 bytes of RTP header are
            // skipped.
            H281::processMessage(frame.data() + 12, static_cast<uint32_t>(frame.size() - 12),
                                 posted.sink());
            ASSERT_EQ(posted.messages.size(), 1u);
            const FeccMessage& message = posted.messages[0];
            EXPECT_EQ(message.type, fecc_message_camera_action);
            EXPECT_EQ(message.action, action);
            EXPECT_EQ(message.pan, pan);
            EXPECT_EQ(message.tilt, tilt);
            EXPECT_EQ(message.zoom, zoom);
            EXPECT_EQ(message.focus, focus);
            // Without a timeout byte in the frame, the message has to report 0 and not whatever
            // was there before.
            EXPECT_EQ(message.timeout, action == fecc_action_start ? 0x0B : 0);
          }
  // Codes outside the tables build nothing.
  EXPECT_TRUE(encode(1, 3, 0, 0, 0, 0, 0).empty());
  EXPECT_TRUE(encode(1, 0, 3, 0, 0, 0, 0).empty());
  EXPECT_TRUE(encode(1, 0, 0, 0, 0, 3, 0).empty());
}

// tshark has no H.224 dissector: it judges the RTP layer, fed through od and text2pcap.
TEST_F(H281CodecTest, tshark_reads_the_rtp_layer) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  struct Case {
    uint16_t sequence;
    const char* expected;
  };
  // The timestamp is 20 times the sequence: 5 gives 100 and 65535 gives 1310700. The second
  // product needs more than 16 bits, so it would show a multiplication that was cut short.
  const Case cases[] = {
      {5, "2\t100\t5\t100\t0x00000000\t0071030000000001c001cc0a\n"},
      {65535, "2\t100\t65535\t1310700\t0x00000000\t0071030000000001c001cc0a\n"},
  };
  for (const Case& test : cases) {
    const std::string frame_path = scratch.path() + "/frame.bin";
    const std::string pcap_path = scratch.path() + "/frame.pcap";
    oracle_write_file(frame_path, encode(test.sequence, fecc_action_start, fecc_pan_right,
                                         fecc_none, fecc_zoom_in, fecc_none, 10));
    // text2pcap finds the packet's bytes by the hex offsets that -Ax prints, and wraps them in
    // made-up headers with UDP port 5004.
    ASSERT_EQ(oracle_tool_run(
                  {"sh", "-c",
                   "od -Ax -tx1 -v " + frame_path + " | text2pcap -q -u 5004,5004 - " + pcap_path},
                  nullptr),
              0);
    std::string fields;
    // Nothing in the capture says that the packet is RTP, so -d makes tshark decode port 5004 that
    // way.
    ASSERT_EQ(oracle_tool_run({"tshark", "-r", pcap_path, "-d", "udp.port==5004,rtp", "-T",
                               "fields", "-e", "rtp.version", "-e", "rtp.p_type", "-e", "rtp.seq",
                               "-e", "rtp.timestamp", "-e", "rtp.ssrc", "-e", "rtp.payload"},
                              &fields),
              0);
    EXPECT_EQ(fields, test.expected);
  }
}

// The FCS bit by bit, straight from RFC 1662's definition (reflected 0x1021).
uint16_t fcs16_bitwise(const uint8_t* bytes, size_t length) {
  // Starts at all ones and ends with the complement, so an input of no bytes gives 0. The random
  // lengths used further down include that case.
  uint16_t fcs = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    fcs ^= bytes[i];
    // Each byte enters at the low end and is shifted out to the right, which is why the polynomial
    // appears as 0x8408, the bits of 0x1021 in reverse order.
    for (int bit = 0; bit < 8; ++bit)
      fcs = (fcs & 1) ? static_cast<uint16_t>((fcs >> 1) ^ 0x8408) : fcs >> 1;
  }
  return static_cast<uint16_t>(~fcs);
}

TEST_F(H281CodecTest, fcs16_check_value_and_good_residue) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0};
  EXPECT_EQ(h281_fcs16(check, 9), 0x906E);
  h281_fcs16_append(const_cast<uint8_t*>(check), 9);
  EXPECT_EQ(check[9], 0x6E);  // low byte first
  EXPECT_EQ(check[10], 0x90);
  h281_fcs16_state state;
  h281_fcs16_reset(&state);
  // Covers the nine digits and the two FCS bytes behind them. Running the sum over its own FCS
  // leaves the fixed value 0xF0B8 for an intact frame, so a receiver need not know where the data
  // ends.
  h281_fcs16_add_bytes(&state, check, 11);
  EXPECT_EQ(state.value, 0xF0B8);
  EXPECT_TRUE(h281_fcs16_is_good(&state));
  h281_fcs16_reset(&state);
  // Leaves out the last FCS byte; a frame cut short by one byte must not pass as good.
  h281_fcs16_add_bytes(&state, check, 10);
  EXPECT_FALSE(h281_fcs16_is_good(&state));

  // A fixed seed, so these 200 inputs are the same in each run.
  std::mt19937 random(1662);
  for (int run = 0; run < 200; ++run) {
    Bytes bytes(random() % 300);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    ASSERT_EQ(h281_fcs16(bytes.data(), bytes.size()), fcs16_bitwise(bytes.data(), bytes.size()));
  }
}

// A second HDLC writer, for the bits alone: flags, then bytes least
// significant bit first with a 0 after five 1s, then flags.
struct BitStream {
  // One element for each bit, in the order of sending. The number of bits is often not a multiple
  // of 8, because stuffing adds single bits.
  std::vector<uint8_t> bits;
  uint32_t ones = 0;
  // Written without stuffing: six 1 bits in a row are what sets a flag apart from data. The count
  // of ones starts afresh after it.
  void flag() {
    for (uint8_t bit : {0, 1, 1, 1, 1, 1, 1, 0}) bits.push_back(bit);
    ones = 0;
  }
  void byte(uint8_t value) {
    for (int i = 0; i < 8; ++i) {
      const uint8_t bit = (value >> i) & 1;
      bits.push_back(bit);
      // The count runs on across byte borders. For 0xFF the output is 1 1 1 1 1 0 1 1 1, and the
      // three 1s left over count towards the next byte.
      ones = bit ? ones + 1 : 0;
      if (ones == 5) {
        bits.push_back(0);
        ones = 0;
      }
    }
  }
  // Adds the FCS, low byte first, and stuffs it like the data. The flags are left to the caller,
  // so that two frames can share one.
  void frame(const Bytes& data) {
    Bytes with_fcs = data;
    with_fcs.resize(data.size() + 2);
    const uint16_t fcs = fcs16_bitwise(data.data(), data.size());
    with_fcs[data.size()] = static_cast<uint8_t>(fcs);
    with_fcs[data.size() + 1] = static_cast<uint8_t>(fcs >> 8);
    for (uint8_t value : with_fcs) byte(value);
  }
  // Complete octets, most significant bit first.
  Bytes octets() const {
    // The division drops up to 7 bits at the end. As the tests close with two flags, at least the
    // first of them stays whole.
    Bytes out(bits.size() / 8);
    for (size_t i = 0; i < out.size() * 8; ++i)
      out[i / 8] |= static_cast<uint8_t>(bits[i] << (7 - i % 8));
    return out;
  }
};

// The sink copies the bytes of a frame, since they belong to the decoder and may be overwritten by
// the next one.
struct Frames {
  std::vector<Bytes> frames;
  h281_hdlc_sink sink() { return {&Frames::take, this}; }
  static void take(void* context, const uint8_t* bytes, uint32_t length) {
    static_cast<Frames*>(context)->frames.emplace_back(bytes, bytes + length);
  }
};

// Takes the top bit of each octet first, the reverse of how BitStream::octets packs them.
void decode_octets(H281HdlcDecoder* decoder, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i)
    for (int bit = 7; bit >= 0; --bit) H281::decodeHdlc(decoder, (bytes[i] >> bit) & 1u);
}

TEST_F(H281CodecTest, hdlc_random_frames_match_a_second_stuffer_and_decode_as_they_went_in) {
  // Another seed in each run. It is printed and put into the failure trace, so that a failing run
  // can be repeated by setting that number here.
  const uint32_t seed = std::random_device{}();
  std::printf("hdlc seed %u\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // The client id decides what follows it: the extended client has one more id byte, the
  // non-standard one its identification bytes. The others, with 0x55 as an id of no special form,
  // have nothing extra.
  constexpr uint8_t kClients[] = {h224_client_management, h224_client_fecc, h224_client_extended,
                                  h224_client_non_standard, 0x55};
  for (int run = 0; run < 10000; ++run) {
    Bytes data(random() % 120);
    // Runs of 1 bits are what stuffing is about: bias towards 0xFF.
    for (uint8_t& byte : data) byte = random() % 3 == 0 ? 0xFF : static_cast<uint8_t>(random());
    const uint8_t client = kClients[random() % std::size(kClients)];
    const h224_terminal source{static_cast<uint8_t>(random()), static_cast<uint8_t>(random())};
    const h224_terminal destination{static_cast<uint8_t>(random()), static_cast<uint8_t>(random())};
    const uint8_t extended = static_cast<uint8_t>(random());
    // Builds by hand the frame that buildFrame should wrap. The destination terminal comes before
    // the source, while buildFrame takes the source first.
    Bytes h224 = {
        0x00,  0x71, 0x03, destination.mcu, destination.terminal, source.mcu, source.terminal,
        client};
    if (client == h224_client_extended) h224.push_back(extended);
    if (client == h224_client_non_standard)
      h224.insert(h224.end(), std::begin(h281_string_client_identification),
                  std::end(h281_string_client_identification));
    // This byte stands between the client part and the data, after any extra id bytes.
    h224.push_back(0xC0);
    h224.insert(h224.end(), data.begin(), data.end());

    Bytes out(h281_send_buffer_bytes);
    // The extended id and the identification are passed for all clients; the comparison below
    // shows that they appear just for the clients that use them.
    const uint32_t length = H281::buildFrame(
        data.data(), static_cast<uint32_t>(data.size()), out.data(),
        static_cast<uint32_t>(out.size()), {static_cast<uint16_t>(run), 0, 100}, h281_framing::hdlc,
        source, destination, client, extended, h281_string_client_identification);
    ASSERT_GT(length, 12u);
    out.resize(length);

    BitStream stream;
    // Two flags at either end are part of what buildFrame is expected to write, so the comparison
    // covers them as well.
    stream.flag();
    stream.flag();
    stream.frame(h224);
    stream.flag();
    stream.flag();
    const Bytes expected = stream.octets();
    // Compared as hex text, so a failure shows readable bytes. The first 12 bytes are the RTP
    // header, which is not stuffed.
    ASSERT_EQ(hex(out.data() + 12, out.size() - 12), hex(expected)) << "run " << run;

    // No six 1 bits between the opening and the closing flags.
    const size_t data_bits = stream.bits.size() - 32 - 16;
    uint32_t ones = 0;
    // Walks the bits of the second stuffer, which the comparison above has just shown to be those
    // of the built frame. The start at 16 skips the two opening flags.
    for (size_t i = 16; i < 16 + data_bits; ++i) {
      ones = stream.bits[i] ? ones + 1 : 0;
      ASSERT_LT(ones, 6u) << "run " << run << " bit " << i;
    }

    H281HdlcDecoder decoder;
    Frames frames;
    h281_hdlc_decoder_init(&decoder, frames.sink());
    decode_octets(&decoder, out.data() + 12, out.size() - 12);
    // Exactly one frame: the doubled flags must not come out as empty frames.
    ASSERT_EQ(frames.frames.size(), 1u) << "run " << run;
    // The decoder hands over the frame without its FCS, so it equals the bytes put together above.
    ASSERT_EQ(hex(frames.frames[0]), hex(h224)) << "run " << run;
    ASSERT_EQ(decoder.bad_fcs, 0u);
  }
}

TEST_F(H281CodecTest, hdlc_bad_fcs_logs_invalid_crc_and_the_next_frame_still_decodes) {
  // A start action, pan right and zoom in, whose loss must be noticed: its action and pan differ
  // from those of the second frame.
  const Bytes first = {0x00, 0x71, 0x03, 0, 0, 0, 0, 0x01, 0xC0, 0x01, 0xCC, 0x0A};
  const Bytes second = {0x00, 0x71, 0x03, 0, 0, 0, 0, 0x01, 0xC0, 0x03, 0x80};
  // The first frame's FCS is that of its bytes before one data bit flipped.
  BitStream stream;
  stream.flag();
  stream.flag();
  // Put together by hand, because BitStream::frame would work out a fitting FCS. The flip turns
  // byte 10 from 0xCC into 0xDC after the FCS has been taken.
  Bytes with_fcs = first;
  const uint16_t fcs = fcs16_bitwise(first.data(), first.size());
  with_fcs.push_back(static_cast<uint8_t>(fcs));
  with_fcs.push_back(static_cast<uint8_t>(fcs >> 8));
  with_fcs[10] ^= 0x10;
  for (uint8_t value : with_fcs) stream.byte(value);
  // A single flag both ends the damaged frame and opens the next one, so the decoder has to
  // recover without a pause between them.
  stream.flag();
  stream.frame(second);
  stream.flag();
  stream.flag();
  const Bytes octets = stream.octets();

  H281HdlcDecoder decoder;
  Frames frames;
  h281_hdlc_decoder_init(&decoder, frames.sink());
  decode_octets(&decoder, octets.data(), octets.size());
  EXPECT_EQ(decoder.bad_fcs, 1u);
  EXPECT_EQ(LogCapture::instance().count_exact("Invalid CRC"), 1u);
  ASSERT_EQ(frames.frames.size(), 1u);
  EXPECT_EQ(hex(frames.frames[0]), hex(second));

  // The same through parseMessage: the stop action of the second frame is posted.
  Bytes packet = encode(9, fecc_action_stop, fecc_pan_right, 0, 0, 0, 0);
  // Keeps the RTP header and throws away the encoded pan right, so a result of pan left can come
  // only from the octets added next.
  packet.resize(12);
  packet.insert(packet.end(), octets.begin(), octets.end());
  Posted posted;
  H281::parseMessage(packet.data(), static_cast<uint32_t>(packet.size()), h281_framing::hdlc, 0,
                     posted.sink());
  // The damaged start action before it must post nothing.
  ASSERT_EQ(posted.messages.size(), 1u);
  EXPECT_EQ(posted.messages[0].action, fecc_action_stop);
  EXPECT_EQ(posted.messages[0].pan, fecc_pan_left);
}

TEST_F(H281CodecTest, hdlc_frame_past_the_output_builds_nothing) {
  // The 1600 one bits take a 0 after every five, which adds 320 bits, or 40 bytes.
  const Bytes data(200, 0xFF);  // every fifth bit stuffed: 240 bytes on the wire
  Bytes out(h281_send_buffer_bytes);
  const uint32_t length = H281::buildFrame(data.data(), 200, out.data(), 1024, {1, 0, 100},
                                           h281_framing::hdlc, {}, {}, h224_client_fecc);
  ASSERT_GT(length, 12u + 200u);
  // First finds the length with plenty of room, then repeats the call with just that much: the
  // same length must come back, and one byte less must give 0 and not a shortened frame.
  Bytes exact(length);
  EXPECT_EQ(H281::buildFrame(data.data(), 200, exact.data(), length, {1, 0, 100},
                             h281_framing::hdlc, {}, {}, h224_client_fecc),
            length);
  EXPECT_EQ(H281::buildFrame(data.data(), 200, exact.data(), length - 1, {1, 0, 100},
                             h281_framing::hdlc, {}, {}, h224_client_fecc),
            0u);
  // A text too long for the send buffer builds nothing in either framing.
  const std::string text(1100, 'x');
  for (h281_framing framing : {h281_framing::plain, h281_framing::hdlc})
    EXPECT_EQ(H281::buildString(text.data(), 1100, out.data(), 1024, {1, 0, 100}, framing, {}, {}),
              0u);
}

// Frames of every message cut to each length from 8 bytes up: a message is
// posted only from the length that holds all it reads.
TEST_F(H281CodecTest, processing_posts_only_what_the_frame_length_allows) {
  struct Case {
    const char* name;
    Bytes frame;
    // Zero stands for a message that must not be posted at any length.
    uint32_t minimum;  // shortest length that posts
    uint32_t type;
  };
  // Seven bytes with four different terminal values. The client id that opens each tail becomes
  // byte 7, which is why a frame needs at least 8 bytes.
  const Bytes header = {0x00, 0x71, 0x03, 0x01, 0x02, 0x03, 0x04};
  auto frame = [&](Bytes tail) {
    Bytes bytes = header;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  Bytes sstring_tail = {0x7F};
  sstring_tail.insert(sstring_tail.end(), std::begin(h281_string_client_identification),
                      std::end(h281_string_client_identification));
  sstring_tail.insert(sstring_tail.end(), {0xC0, 'h', 'i'});
  // The minimum counts what is read, not the whole frame. The client list response needs 12 bytes,
  // up to its entry count, and the capabilities command 11, without its last byte. The string
  // needs 14 (7 + 1 + 5 + 1), so it is posted with an empty text too.
  const Case cases[] = {
      {"start", frame({0x01, 0xC0, 0x01, 0xCC, 0x0A}), 12, fecc_message_camera_action},
      {"continue", frame({0x01, 0xC0, 0x02, 0x80}), 11, fecc_message_camera_action},
      {"stop", frame({0x01, 0xC0, 0x03, 0x80}), 11, fecc_message_camera_action},
      {"select source", frame({0x01, 0xC0, 0x04, 0x30}), 0, 0},
      {"source switched", frame({0x01, 0xC0, 0x05}), 0, 0},
      {"capabilities command", frame({0x00, 0xC0, 0x02, 0xFF, 0x81}), 11,
       fecc_message_capabilities_request},
      {"client list command", frame({0x00, 0xC0, 0x01, 0xFF}), 11,
       fecc_message_client_list_request},
      {"client list response", frame({0x00, 0xC0, 0x01, 0x00, 0x01, 0x81}), 12,
       fecc_message_client_list_received},
      {"sstring", frame(sstring_tail), 14, fecc_message_string},
      {"other client", frame({0x22, 0xC0, 0x01, 0xCC, 0x0A}), 0, 0},
  };
  for (const Case& test : cases) {
    for (uint32_t length = 8; length <= test.frame.size(); ++length) {
      SCOPED_TRACE(testing::Message() << test.name << " cut to " << length);
      // An exact-size copy, so that a read past the length is caught.
      const Bytes cut(test.frame.begin(), test.frame.begin() + length);
      Posted posted;
      H281::processMessage(cut.data(), length, posted.sink());
      // Below the minimum nothing may be posted; from there to the full length exactly one
      // message.
      const bool posts = test.minimum != 0 && length >= test.minimum;
      ASSERT_EQ(posted.messages.size(), posts ? 1u : 0u);
      if (posts) {
        EXPECT_EQ(posted.messages[0].type, test.type);
      }
    }
  }
  // Shorter than 8: nothing, not even a read of the client id.
  Posted posted;
  for (uint32_t length = 0; length < 8; ++length) {
    const Bytes cut(cases[0].frame.begin(), cases[0].frame.begin() + length);
    // One sink gathers the result of all eight lengths, and it must still be empty at the end.
    H281::processMessage(cut.data(), length, posted.sink());
  }
  EXPECT_TRUE(posted.messages.empty());
}

TEST_F(H281CodecTest, client_list_and_string_contents) {
  const Bytes header = {0x00, 0x71, 0x03, 0x05, 0x06, 0x07, 0x08};
  struct Case {
    const char* name;
    Bytes tail;
    uint8_t has_fecc;
    uint8_t has_string_client;
  };
  // Says 3 entries of different widths: 0x7E with its id byte, 0x81 alone, and 0x7F with five
  // identification bytes. A walk that took a wrong width would miss the string client at the end.
  Bytes ours = {0x00, 0xC0, 0x01, 0x00, 0x03, 0x7E, 0x10, 0x81, 0x7F};
  ours.insert(ours.end(), std::begin(h281_string_client_identification),
              std::end(h281_string_client_identification));
  const Case cases[] = {
      {"fecc only", {0x00, 0xC0, 0x01, 0x00, 0x01, 0x81}, 1, 0},
      {"extended entry, fecc, our string client", ours, 1, 1},
      // An extended entry takes its id byte along: 0x01 there is not FECC.
      {"extended id 1", {0x00, 0xC0, 0x01, 0x00, 0x01, 0x7E, 0x01}, 0, 0},
      // Counts more entries than the frame holds, last one cut: walked to the end only.
      {"count past the end", {0x00, 0xC0, 0x01, 0x00, 0xFF, 0x7F, 0xB5, 0x00}, 0, 0},
      {"another maker", {0x00, 0xC0, 0x01, 0x00, 0x01, 0x7F, 1, 2, 3, 4, 5}, 0, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Bytes frame = header;
    frame.insert(frame.end(), test.tail.begin(), test.tail.end());
    Posted posted;
    H281::processMessage(frame.data(), static_cast<uint32_t>(frame.size()), posted.sink());
    // A list that names no known client is still posted, with both marks at 0, so the receiver of
    // the message learns that the peer has neither.
    ASSERT_EQ(posted.messages.size(), 1u);
    EXPECT_EQ(posted.messages[0].has_fecc, test.has_fecc);
    EXPECT_EQ(posted.messages[0].has_string_client, test.has_string_client);
  }

  // A string carries its text and both terminals.
  Bytes out(256);
  const uint32_t length = H281::buildString("pan left", 8, out.data(), 256, {1, 0, 100},
                                            h281_framing::plain, {1, 2}, {3, 4});
  // 12 bytes of RTP header, 14 of H.224 (7 + client id + 5 of identification + 0xC0) and 8 of text
  // make 34.
  ASSERT_EQ(length, 12u + 14u + 8u);
  Posted posted;
  H281::parseMessage(out.data(), length, h281_framing::plain, 0, posted.sink());
  ASSERT_EQ(posted.messages.size(), 1u);
  const FeccMessage& message = posted.messages[0];
  EXPECT_EQ(std::string(message.text, message.text_length), "pan left");
  // The text is also ended with a zero that text_length does not count.
  EXPECT_EQ(message.text[message.text_length], '\0');
  EXPECT_EQ(message.source.mcu, 1);
  EXPECT_EQ(message.source.terminal, 2);
  EXPECT_EQ(message.destination.mcu, 3);
  EXPECT_EQ(message.destination.terminal, 4);
}

TEST_F(H281CodecTest, client_management_builders_carry_their_client_data) {
  // The builders are held as plain function pointers, which works because the lambdas capture
  // nothing. Blanks in the expected data are taken out before comparing.
  struct Case {
    const char* name;
    uint32_t (*build)(uint8_t*, uint32_t);
    const char* client_data;
  };
  // After the message number comes ff for a command and 00 for a response. In the list responses
  // the count follows, 01 or 02, then the entries; the string client adds 7f and its five bytes.
  const Case cases[] = {
      {"client list command",
       [](uint8_t* out, uint32_t size) {
         return H281::buildClientListCommand(out, size, {0, 0, 100}, h281_framing::plain, {});
       },
       "01ff"},
      {"client list response",
       [](uint8_t* out, uint32_t size) {
         return H281::buildClientListResponse(out, size, {0, 0, 100}, h281_framing::plain, {},
                                              false);
       },
       "01000181"},
      {"client list response with string client",
       [](uint8_t* out, uint32_t size) {
         return H281::buildClientListResponse(out, size, {0, 0, 100}, h281_framing::plain, {},
                                              true);
       },
       "010002817fb500544201"},
      {"capabilities response",
       [](uint8_t* out, uint32_t size) {
         return H281::buildCapabilitiesResponse(out, size, {0, 0, 100}, h281_framing::plain, {});
       },
       "02008100 14f0"},
      {"capabilities command",
       [](uint8_t* out, uint32_t size) {
         return H281::buildCapabilitiesCommand(out, size, {0, 0, 100}, h281_framing::plain, {});
       },
       "02ff81"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    uint8_t out[64];
    const uint32_t length = test.build(out, sizeof out);
    // Checked first, because the subtraction below is unsigned and would wrap on a shorter frame.
    ASSERT_GT(length, 21u);
    // The terminals were left at their defaults, so all four bytes are 0, and the last byte is
    // client 0, the management client.
    EXPECT_EQ(hex(out + 12, 8), "0071030000000000");
    EXPECT_EQ(out[20], 0xC0);
    EXPECT_EQ(hex(out + 21, length - 21), without_blanks(test.client_data));
  }
}

TEST_F(H281CodecTest, oversized_packets_are_reported_once_per_five_seconds_with_the_count) {
  // With a clock moved by hand, the test can stand one millisecond before the limit and then
  // exactly on it.
  platform_clock_use_manual(1'000'000);
  Bytes packet = encode(1, fecc_action_start, fecc_pan_left, 0, 0, 0, 1);
  // One byte over the largest size that is parsed, 300.
  packet.resize(301, 0);
  Posted posted;
  LogCapture& log = LogCapture::instance();
  const uint32_t before = H281::stats().oversize_datagrams;
  H281::parseMessage(packet.data(), 301, h281_framing::plain, 4000, posted.sink());
  EXPECT_EQ(log.count_exact(
                "Unable to process oversized FECC message (length 301, localPort 4000, repeats 0)"),
            1u);
  // Still inside the five seconds, so the next two packets are counted but not logged. They differ
  // in framing and port, which shows that one limit serves them all.
  platform_clock_advance_ms(4999);
  H281::parseMessage(packet.data(), 301, h281_framing::plain, 4000, posted.sink());
  H281::parseMessage(packet.data(), 301, h281_framing::hdlc, 0, posted.sink());
  EXPECT_EQ(log.count("oversized"), 1u);
  // Completes 5000 ms since the first report; the limit is inclusive, so the next packet is
  // logged.
  platform_clock_advance_ms(1);
  // Reports the two packets held back in between. With port 0, the line leaves out the localPort
  // part.
  H281::parseMessage(packet.data(), 301, h281_framing::plain, 0, posted.sink());
  EXPECT_EQ(log.count_exact("Unable to process oversized FECC message (length 301, repeats 2)"),
            1u);
  // All four oversized packets are counted, whether logged or not.
  EXPECT_EQ(H281::stats().oversize_datagrams - before, 4u);
  // 300 bytes are parsed (the frame's own bytes say start action, the rest is trailing client
  // data).
  H281::parseMessage(packet.data(), 300, h281_framing::plain, 0, posted.sink());
  // The sink was used for the whole test, so a count of 1 also shows that none of the oversized
  // packets posted a message.
  EXPECT_EQ(posted.messages.size(), 1u);
}

}  // namespace
