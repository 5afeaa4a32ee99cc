// The H.263 output path: the bit writer, the picture and group headers, the RTP packetiser and
// the packet streamer. Headers are checked as bit strings (ITU-T H.263) and through tshark's
// RFC 2190 and H.263 dissectors; the streamer plays raw streams that ffmpeg made into the
// video packet receiver and, over loopback UDP, into ffmpeg's decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/h263_clip.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/udp_queue.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/rtp_capture.h"
#include "tests/support/vstream_fixture.h"
#include "video/codec/bitstream_writer.h"
#include "video/codec/h263_enc_state.h"
#include "video/codec/h263_headers.h"
#include "video/codec/h263_packetiser.h"
#include "video/codec/rtp_header.h"
#include "video/codec/rtp_video.h"
#include "video/codec/vpacket_rx.h"
#include "media/engine/vs_packet_streamer.h"
#include "video/vutil/surface.h"

namespace {

using bytes = std::vector<uint8_t>;

// Lets the expected strings below be grouped by header field, while the comparison itself runs on
// the bare digits.
std::string without_spaces(std::string text) {
  std::erase(text, ' ');
  return text;
}

// Reads the most significant bit of each byte first, the order in which the writer emits bits. Bit
// 10, for example, is in byte 1 at shift 5. Exactly `bits` digits come out, so padding behind the
// last written bit stays out of the comparison.
std::string bit_string(const uint8_t* data, uint32_t bits) {
  std::string out;
  for (uint32_t i = 0; i < bits; ++i) out += (data[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return out;
}

// An encoder state with the fields the headers read, its staging and output buffers.
struct HeaderState {
  // Held as 32-bit words because the writer stages whole words. The constant counts bytes, hence
  // the division by four.
  std::vector<uint32_t> staging = std::vector<uint32_t>(bitstream_staging_bytes / 4);
  // The 0xEE fill marks bytes that the writer has not touched yet; the flush test relies on seeing
  // it.
  bytes output = bytes(65536, 0xEE);
  h263_enc_state state{};
  surface picture{};

  // The writer and `state.input` keep pointers into this object's own members, so a copied or
  // moved HeaderState would still refer to the old one. Tests therefore build it in place and pass
  // it by reference. The quantiser of 10 set here is the 01010 that recurs in the expected
  // strings.
  HeaderState(int width, int height) {
    bitstream_out_attach(&state.writer, staging.data(), bitstream_staging_bytes);
    h263_enc_state_clear_headers(&state);
    state.input = &picture;
    state.qp = 10;
    resize(width, height);
    start();
  }
  // The size is stored twice, in the encoder state and in the input picture, and the two have to
  // agree for a header to be consistent. The picture's fields are 16 bits wide, which bounds the
  // sizes a test may use.
  void resize(int width, int height) {
    state.width = width;
    state.height = height;
    picture.width = int16_t(width);
    picture.height = int16_t(height);
  }
  // Restarts only the output. The header state (previous picture type, marks, group count)
  // survives, which is what the tests of history across pictures need.
  void start() {
    output.assign(output.size(), 0xEE);
    bitstream_out_init(&state.writer, output.data(), int32_t(output.size()));
  }
  uint32_t position() const { return bitstream_out_position(&state.writer); }
  // The bits written since start(), after the closing flush.
  std::string bits() {
    // The position is taken before the closing flush, so the string ends at the last bit that was
    // written.
    const uint32_t count = position();
    EXPECT_TRUE(bitstream_out_finish(&state.writer));
    return bit_string(output.data(), count);
  }
  // Writes a new picture header on each call and so moves the header state on. Two calls in a row
  // need not give the same bits: a one-time flag such as the freeze release shows up in the first
  // of them only.
  std::string picture_header_bits() {
    start();
    EXPECT_EQ(h263_enc_write_picture_header(&state), 0);
    return bits();
  }
};

// Picture start code: 16 zeros, a one and five zeros, 22 bits in all. The temporal reference
// therefore starts at bit 22 and PTYPE at bit 30, the offsets that later substr calls use.
const std::string kPsc = "0000000000000000100000";

// --- Headers as bit strings ---

TEST(H263Header, QcifIntraBaseline) {
  HeaderState h(176, 144);
  // The counter is wider than the 8-bit temporal reference. Of 0x105 only the low byte is written,
  // which gives 00000101.
  h.state.picture_counter = 0x105;
  EXPECT_EQ(h.picture_header_bits(),
            kPsc + without_spaces("00000101 1 0 0 0 1 010 0 0 0 0 0 01010 0 0"));
  // 22 bits of start code, 8 of TR, 13 of PTYPE, 5 of PQUANT, then one each for CPM and PEI make
  // 50.
  EXPECT_EQ(h.picture_header_bits().size(), 50u);
}

TEST(H263Header, CustomSizeNeedsPlusptype) {
  HeaderState h(640, 480);
  // 640x480 has no code in the plain PTYPE. The writer must refuse before it emits anything, which
  // the position of 0 on the next line checks.
  EXPECT_EQ(h263_enc_write_picture_header(&h.state), h263_header_error_custom_size);
  EXPECT_EQ(h.position(), 0u);
  // With the option set the same state is accepted. The size is then coded in steps of four: a
  // width code of 159 means (159 + 1) * 4 = 640 and a height code of 120 means 120 * 4 = 480.
  h.state.option_word = h263_option_plusptype;
  // PTYPE with format 111; UFEP 001; OPPTYPE format 110 and bit 15; MPPTYPE intra and bit 9;
  // CPM; CPFMT PAR 1 (640x480 has square pixels), PWI 159, 1, PHI 120; PQUANT; PEI.
  EXPECT_EQ(h.picture_header_bits(),
            kPsc + without_spaces("00000000 1 0 0 0 1 111 001 110 0 0000000000 1 000"
                                  " 000 0 0 0 00 1 0 0001 010011111 1 001111000 01010 0"));
}

TEST(H263Header, CustomClockWritesCpcfcAndEtr) {
  struct Case {
    int width, height;
    std::string cpcfc;
  };
  // The clock byte is one bit for the factor (1 for 1001, 0 for 1000) and a 7-bit divisor of 1.8
  // MHz. 10011110 has divisor 30, so 1800000 / (30 * 1001) is about 59.94 Hz; 00100100 has divisor
  // 36, so 1800000 / (36 * 1000) is 50 Hz. The two picture heights lead to the two clocks.
  for (const Case& c : {Case{352, 288, "10011110"}, Case{704, 576, "00100100"}}) {
    HeaderState h(c.width, c.height);
    h.state.option_word = h263_option_plusptype;
    h.state.frame_options = h263_frame_custom_clock;
    // Ten bits of counter are in use here: the low eight, 11111111, go into TR and the next two,
    // 10, into the extension field right after the clock byte.
    h.state.picture_counter = 0x2ff;
    const std::string format = c.height == 576 ? "100" : "011";
    EXPECT_EQ(h.picture_header_bits(),
              kPsc + without_spaces("11111111 1 0 0 0 1 111 001" + format +
                                    " 1 0000000000 1 000 000 0 0 0 00 1 0" + c.cpcfc +
                                    " 10 01010 0"))
        << c.height;
  }
}

TEST(H263Header, FieldMessageInPsupp) {
  // After PQUANT and CPM a PEI of 1 announces a supplement byte. 11100001 holds the function in
  // its upper half and a data length of 1 in its lower half; a second PEI of 1 brings the data
  // byte and a 0 closes the list. The two fields differ only in the last bit of the data byte.
  for (uint32_t field : {h263_frame_first_field, h263_frame_second_field}) {
    HeaderState h(176, 144);
    h.state.frame_options = field;
    const std::string data = field == h263_frame_first_field ? "00001010" : "00001011";
    EXPECT_EQ(h.picture_header_bits(),
              kPsc + without_spaces("00000000 1000101000000 01010 0 1 11100001 1" + data + " 0"));
  }
}

TEST(H263Header, ReferencePictureSelectionFields) {
  HeaderState h(176, 144);
  h.state.option_word = h263_option_rps;
  // An intra picture refers to no other, so this value must not appear in the first header: its
  // indicator bit is 0. The inter picture below writes the bit as 1, followed by 7 as a 10-bit
  // number.
  h.state.reference_tr = 7;
  EXPECT_EQ(h.picture_header_bits(),
            kPsc + without_spaces("00000000 1000101000000 100 0 01 01010 0 0"));
  h.state.picture_type = 1;
  EXPECT_EQ(h.picture_header_bits(),
            kPsc + without_spaces("00000000 1000001010000 100 1 0000000111 01 01010 0 0"));
  // The group header carries TRI 0, TRPI 0 and BCI 01.
  h.start();
  h263_enc_write_gob_header(&h.state, 3);
  // (GFID 10: the inter picture's type differs from the intra picture's before it.)
  EXPECT_EQ(h.bits(), without_spaces("00000000000000001 00011 10 01010 0 0 01"));
}

TEST(H263Header, DocumentMarksAndFreezeRelease) {
  HeaderState h(176, 144);
  h.state.picture_type = 1;
  h.state.picture_counter = 9;
  // `state.input` points at this picture, so a change of its flags takes effect in the next
  // header. The counter stays at 9 throughout: while a mark is set the header carries a TR of 3 or
  // 0 in its place, and 9 comes back once the flags are cleared.
  h.picture.flags = 0x40;
  std::string bits = h.picture_header_bits();
  EXPECT_EQ(bits.substr(22, 8), "00000011");  // TR 3
  // PTYPE starts at bit 30, so bits 33 and 34 are its fourth and fifth bits: the document camera
  // indicator and the freeze picture release.
  EXPECT_EQ(bits.substr(33, 2), "10");        // document camera, no freeze release
  h.picture.flags = 0x08;
  bits = h.picture_header_bits();
  EXPECT_EQ(bits.substr(22, 8), "00000000");
  EXPECT_EQ(bits.substr(33, 2), "10");
  h.picture.flags = 0;
  bits = h.picture_header_bits();
  EXPECT_EQ(bits.substr(22, 8), "00001001");
  EXPECT_EQ(bits.substr(33, 2), "01");  // freeze release after the marks
  // The release is sent once. A second unmarked picture has the bit back at 0, so the state has to
  // remember that the release already went out.
  bits = h.picture_header_bits();
  EXPECT_EQ(bits.substr(33, 2), "00");
}

TEST(H263Header, CompactHeader) {
  HeaderState h(176, 144);
  h.state.picture_type = 1;
  // Bit 8 of the counter falls away here too: 0x109 is written as 00001001.
  h.state.picture_counter = 0x109;
  h.start();
  h263_enc_write_short_picture_header(&h.state);
  EXPECT_EQ(h.bits(), without_spaces("00000000000000001 00000 00001001 011 01 0 01010 0"));
  // 176x144 has a 3-bit code of its own, 011. A size without one gets 001 and then width and
  // height as 16-bit numbers, here 200 and 100.
  h.resize(200, 100);
  h.start();
  h263_enc_write_short_picture_header(&h.state);
  EXPECT_EQ(h.bits(), without_spaces("00000000000000001 00000 00001001 001 0000000011001000"
                                     " 0000000001100100 01 0 01010 0"));
}

TEST(H263Header, GroupHeaderStuffsOnlyOffBoundary) {
  HeaderState h(176, 144);
  // Sixteen bits end on a byte boundary, so the group start code follows at once. In the second
  // half three bits are written first, and five zeros fill the byte (101 becomes 10100000) before
  // the start code.
  bitstream_out_bits(&h.state.writer, 0xABCD, 16);
  h263_enc_write_gob_header(&h.state, 5);
  EXPECT_EQ(h.bits(), "1010101111001101" + without_spaces("00000000000000001 00101 01 01010"));
  h.start();
  bitstream_out_bits(&h.state.writer, 0b101, 3);
  h263_enc_write_gob_header(&h.state, 1);
  EXPECT_EQ(h.bits(), "10100000" + without_spaces("00000000000000001 00001 01 01010"));
  // The count takes in both calls, since start() restarts the writer and leaves the encoder state
  // alone.
  EXPECT_EQ(h.state.group_count, 2);
}

// The GFID of a picture's group headers: bits 22-23 of a group header written at a boundary.
std::string gfid_after(HeaderState& h, uint8_t picture_type) {
  h.state.picture_type = picture_type;
  h.start();
  EXPECT_EQ(h263_enc_write_picture_header(&h.state), 0);
  // Aligned by hand so that the group header adds no stuffing of its own. It then starts exactly
  // at `at`, and the GFID lies behind 17 bits of start code and 5 bits of group number, at offset
  // 22.
  bitstream_out_align(&h.state.writer);
  const uint32_t at = h.position();
  h263_enc_write_gob_header(&h.state, 1);
  return h.bits().substr(at + 22, 2);
}

TEST(H263Header, GfidTogglesWhenThePictureTypeChanges) {
  // The sequence is intra, three inter, then intra again. The GFID changes at each change of type
  // and holds in between, and it swaps between two values: the return to intra gives 01 again and
  // not a third code.
  HeaderState h(176, 144);
  EXPECT_EQ(gfid_after(h, 0), "01");
  EXPECT_EQ(gfid_after(h, 1), "10");
  EXPECT_EQ(gfid_after(h, 1), "10");
  EXPECT_EQ(gfid_after(h, 1), "10");
  EXPECT_EQ(gfid_after(h, 0), "01");
  EXPECT_EQ(gfid_after(h, 0), "01");
  // Only the type fields count: QP and TR changes keep it.
  h.state.qp = 20;
  ++h.state.picture_counter;
  EXPECT_EQ(gfid_after(h, 0), "01");
}

TEST(H263Header, SourceFormatAndPixelAspectCodes) {
  EXPECT_EQ(h263_source_format_of(128, 96), 1);
  EXPECT_EQ(h263_source_format_of(176, 144), 2);
  EXPECT_EQ(h263_source_format_of(352, 288), 3);
  EXPECT_EQ(h263_source_format_of(704, 576), 4);
  EXPECT_EQ(h263_source_format_of(1408, 1152), 5);
  // An empty size gives 0 and a size outside the standard five gives 7, so callers can tell the
  // two apart.
  EXPECT_EQ(h263_source_format_of(0, 0), 0);
  EXPECT_EQ(h263_source_format_of(640, 480), 7);
  HeaderState h(352, 576);
  // A band of 288 lines: the bands are placed within the whole picture, which the header
  // announces.
  h.picture.band = 72;
  // 352x576 is none of the standard sizes, hence 7. A lookup by the band's 288 lines would have
  // announced 3, a CIF picture.
  EXPECT_EQ(h263_source_format_code(&h.state), 7);

  struct Case {
    int width, height;
    uint16_t mark;
    int code;
  };
  // The mark is a small number in the picture flags, starting at bit 12. With mark 0 the size
  // decides: 352x288 gives code 2 (12:11) and 320x240 gives code 1 (square). Marks 2 and 3
  // override that for the same CIF size, with code 4 (16:11) and code 1.
  for (const Case& c : {Case{352, 288, 0, 2}, Case{352, 288, 1, 2}, Case{352, 288, 2, 4},
                        Case{352, 288, 3, 1}, Case{320, 240, 0, 1}}) {
    surface picture{};
    picture.width = int16_t(c.width);
    picture.height = int16_t(c.height);
    picture.flags = uint16_t(c.mark << 12);
    EXPECT_EQ(h263_pixel_aspect_code(&picture), c.code) << c.width << "x" << c.height << " " << c.mark;
  }
}

// --- Headers through ffmpeg's H.263 decoder ---

// One coded picture of uniform grey: an intra picture of intra macroblocks without
// coefficients (MCBPC 1, CBPY 0011, six INTRADC 255), or an inter picture of skipped
// macroblocks; with group headers on every group but the first.
bytes grey_picture(HeaderState& h) {
  h.start();
  EXPECT_EQ(h263_enc_write_picture_header(&h.state), 0);
  // Sizes that are no multiple of 16 still need whole macroblocks, so both counts round up.
  const int columns = (h.state.width + 15) / 16;
  const int rows = (h.state.height + 15) / 16;
  // How many macroblock rows form a group depends on the picture height. 480 lines are 30 rows in
  // groups of two, so group headers come at rows 2, 4 and so on, numbered 1 to 14. A wrong divisor
  // here would give group numbers that the decoder cannot place.
  const int rows_per_group = h.state.height <= 400 ? 1 : h.state.height <= 800 ? 2 : 4;
  for (int row = 0; row < rows; ++row) {
    if (row > 0 && row % rows_per_group == 0) h263_enc_write_gob_header(&h.state, row / rows_per_group);
    for (int column = 0; column < columns; ++column) {
      if (h.state.picture_type == 0) {
        bitstream_out_bits(&h.state.writer, 1, 1);
        bitstream_out_bits(&h.state.writer, 0b0011, 4);
        // INTRADC 255 codes the DC level 1024 (8-bit 128 is not a valid code).
        for (int block = 0; block < 6; ++block) bitstream_out_bits(&h.state.writer, 255, 8);
      } else {
        bitstream_out_bits(&h.state.writer, 1, 1);  // COD: not coded
      }
      // Flushing after each macroblock keeps the staging buffer small: an intra macroblock adds
      // just 1 + 4 + 6 * 8 = 53 bits between two calls.
      EXPECT_TRUE(bitstream_out(&h.state.writer, false));
    }
  }
  // The caller joins pictures into one stream, so each has to end on a whole byte. Without this
  // the division by eight below would cut off the last bits.
  bitstream_out_align(&h.state.writer);
  const uint32_t bits = h.position();
  EXPECT_TRUE(bitstream_out_finish(&h.state.writer));
  return bytes(h.output.begin(), h.output.begin() + bits / 8);
}

TEST(H263HeaderFfmpeg, PicturesWithEachHeaderFormDecodeToGrey) {
  struct Case {
    int width, height;
    uint32_t options;
    uint32_t frame_options;
  };
  const Case cases[] = {
      {176, 144, 0, 0},
      {352, 288, h263_option_umv | h263_option_ap, 0},
      {128, 96, 0, h263_frame_first_field},
      {176, 144, h263_option_plusptype, 0},
      {640, 480, h263_option_plusptype, h263_frame_custom_clock},
      {352, 288, h263_option_plusptype | h263_option_umv, h263_frame_second_field},
      {704, 576, h263_option_plusptype, h263_frame_custom_clock},
  };
  scratch_directory scratch;
  for (const Case& c : cases) {
    HeaderState h(c.width, c.height);
    h.state.option_word = c.options;
    h.state.frame_options = c.frame_options;
    bytes stream;
    // One intra picture sets the grey and two inter pictures of skipped macroblocks repeat it. The
    // output stays grey only if the decoder accepts all three headers and keeps its reference
    // picture.
    for (uint8_t type : {0, 1, 1}) {
      h.state.picture_type = type;
      h.state.rounding_type = uint8_t(h.state.picture_counter & 1);
      const bytes picture = grey_picture(h);
      stream.insert(stream.end(), picture.begin(), picture.end());
      // The temporal reference comes from this counter, so pictures sharing one value would look
      // simultaneous to the decoder.
      ++h.state.picture_counter;
    }
    const std::string clip = scratch.path() + "/grey.h263";
    const std::string decoded = scratch.path() + "/grey.yuv";
    // The stream object is a temporary that closes the file at the end of this statement, before
    // ffmpeg opens it.
    std::ofstream(clip, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                std::streamsize(stream.size()));
    std::string errors;
    // Run through a shell so that ffmpeg's messages join the captured text: a single warning makes
    // the comparison with the empty string fail. The passthrough frame mode stops ffmpeg from
    // repeating or dropping pictures to suit a frame rate, which would upset the frame count
    // below.
    EXPECT_EQ(oracle_tool_run({"sh", "-c", "ffmpeg -hide_banner -loglevel warning -y -err_detect explode -f h263 -i " +
                                               clip + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + decoded + " 2>&1"},
                              &errors),
              0)
        << c.width << "x" << c.height;
    EXPECT_EQ(errors.substr(0, 300), "") << c.width << "x" << c.height << " options " << c.options;
    const bytes frames = h263_clip_read(decoded);
    // Three pictures of 4:2:0 video take 3/2 bytes per pixel each; for 128x96 that is 3 * 18432 =
    // 55296 bytes.
    EXPECT_EQ(frames.size(), size_t(3 * c.width * c.height * 3 / 2)) << c.width << "x" << c.height;
    // DC level 1024 divided by 8 is sample value 128, in luma and chroma alike, so every byte of
    // the decoded file has to be 128.
    EXPECT_EQ(size_t(std::count(frames.begin(), frames.end(), 128)), frames.size())
        << c.width << "x" << c.height;
  }
}

// --- Bit writer ---

TEST(BitstreamWriter, FlushCopiesOnlyPast64BytesInBigEndianOrder) {
  uint32_t words[2] = {0x11223344, 0xAABBCCDD};
  byteswap_words(words, 2);
  EXPECT_EQ(words[0], 0x44332211u);
  EXPECT_EQ(words[1], 0xDDCCBBAAu);

  HeaderState h(176, 144);
  // Sixteen words are exactly 64 bytes. The flush needs more than that, so nothing may reach the
  // output yet, and its first byte is still the fill value.
  for (int i = 0; i < 16; ++i) bitstream_out_bits(&h.state.writer, 0x01020304u + i, 32);
  EXPECT_TRUE(bitstream_out(&h.state.writer, false));
  EXPECT_EQ(h.state.writer.words_flushed, 0);
  EXPECT_EQ(h.output[0], 0xEE);
  bitstream_out_bits(&h.state.writer, 0x5, 3);
  // 35 more bits give 17 whole words and 3 left over. The 17th word is 101 followed by 29 ones, so
  // its first byte is 0xBF. The last three ones stay in staging until the closing flush, yet the
  // position already counts them: 17 * 32 + 3 = 547.
  bitstream_out_bits(&h.state.writer, 0xFFFFFFFF, 32);  // crosses a word
  EXPECT_TRUE(bitstream_out(&h.state.writer, false));
  EXPECT_EQ(h.state.writer.words_flushed, 17);
  EXPECT_EQ(h.position(), 17u * 32 + 3);
  EXPECT_EQ(bytes(h.output.begin(), h.output.begin() + 4), (bytes{1, 2, 3, 4}));
  EXPECT_EQ(bytes(h.output.begin() + 64, h.output.begin() + 68), (bytes{0xBF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(h.bits().substr(17 * 32), "111");
}

TEST(BitstreamWriter, WorstCaseMacroblockFitsTheStaging) {
  HeaderState h(176, 144);
  // Six blocks of 64 escape-coded events (ESCAPE, LAST, RUN, LEVEL: 22 bits each), no flush.
  for (int event = 0; event < 6 * 64; ++event) {
    bitstream_out_bits(&h.state.writer, 0b0000011, 7);
    bitstream_out_bits(&h.state.writer, 0, 1);
    bitstream_out_bits(&h.state.writer, 0, 6);
    bitstream_out_bits(&h.state.writer, 0x81, 8);
  }
  // 384 events of 22 bits are 8448 bits, or 1056 bytes, all held in staging before this first
  // flush. A smaller staging buffer would overflow within a single macroblock.
  EXPECT_TRUE(bitstream_out(&h.state.writer, false));
  EXPECT_EQ(h.position(), 6u * 64 * 22);
}

// Shared by all packetiser tests, because the callback below ignores its context pointer. It has
// to be cleared before each run, or packets of an earlier test would be counted; PacketInfo does
// so in its constructor.
std::vector<bytes> sent_packets;
// Copies the bytes, since the pointer leads into the one packet buffer that the caller supplied
// for the whole run.
void collect_packet(void*, uint8_t* packet, int32_t length, uint32_t*) {
  sent_packets.emplace_back(packet, packet + length);
}

TEST(BitstreamWriter, FullOutputFailsThePictureOnce) {
  HeaderState h(176, 144);
  // The entry list lies behind the header in the same block, so the block is sized from the
  // picture dimensions rather than with sizeof. `info` is a view into the vector, which has to
  // outlive it.
  std::vector<uint8_t> info_buffer(h263_packet_info_size(176, 144));
  auto* info = reinterpret_cast<h263_packet_info*>(info_buffer.data());
  rtp_timing_init(info, info_buffer.size(), 2, h.output.data());
  h.state.packet_info = info;
  // Room for one flush of 68 bytes less a word.
  bitstream_out_init(&h.state.writer, h.output.data(), 64);
  ASSERT_TRUE(h263_packet_info_append(info, h263_entry_start, 0));
  testing::internal::CaptureStdout();
  // Seventeen words pass the 64-byte threshold, so the flush tries to copy 68 bytes into 64. It
  // has to fail as a whole.
  for (int i = 0; i < 17; ++i) bitstream_out_bits(&h.state.writer, 0x12345678, 32);
  EXPECT_FALSE(bitstream_out(&h.state.writer, false));
  // Another 160 bytes after the failure check that the writer remains in its failed state and can
  // take more bits, and that it stays silent: the message count below has to be 1.
  for (int i = 0; i < 40; ++i) bitstream_out_bits(&h.state.writer, 0x12345678, 32);
  EXPECT_FALSE(bitstream_out(&h.state.writer, false));
  EXPECT_FALSE(bitstream_out_finish(&h.state.writer));
  const std::string out = testing::internal::GetCapturedStdout();
  size_t messages = 0;
  for (size_t at = 0; (at = out.find("bitstream_out output buffer full", at)) != std::string::npos;
       ++at)
    ++messages;
  EXPECT_EQ(messages, 1u) << out;
  EXPECT_EQ(bitstream_out_bit_count(&h.state.writer), 0u);
  // The entry list is complete with a start and an end, so the result of 1 from the packetiser
  // stems from the failed writer and not from a missing entry.
  ASSERT_TRUE(h263_packet_info_append(info, h263_entry_end | 100, 0));
  std::vector<uint8_t> packet(1500);
  sent_packets.clear();
  const venc_packet_sink sink{1500, nullptr, packet.data(), collect_packet};
  EXPECT_EQ(h263_packetise(&h.state, sink), 1);
  EXPECT_TRUE(sent_packets.empty());
  // The next picture starts clean.
  h.start();
  // Initialising the writer again clears the failure, so one picture that was too large does not
  // block those after it.
  bitstream_out_bits(&h.state.writer, 1, 1);
  EXPECT_EQ(bitstream_out_bit_count(&h.state.writer), 1u);
}

// --- Packetiser ---

struct PacketInfo {
  // Feeds the packetiser with made-up data and hand-placed entries, so that a test can put a
  // boundary on any bit it likes. The members initialise in the order written: `info` points into
  // `buffer`, which must come before it.
  bytes coded;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(h263_packet_info_size(352, 288));
  h263_packet_info* info = reinterpret_cast<h263_packet_info*>(buffer.data());
  std::vector<uint8_t> packet = std::vector<uint8_t>(2048);

  // The default picture info has 2 in the three bits from bit 21, the source format code for QCIF.
  explicit PacketInfo(size_t coded_bytes, uint32_t picture_info = 2u << 21) : coded(coded_bytes) {
    // Neighbouring bytes always differ by 7, modulo 256, so a payload copied from one byte too
    // early or too late cannot match.
    for (size_t i = 0; i < coded.size(); ++i) coded[i] = uint8_t(i * 7 + 1);
    rtp_timing_init(info, buffer.size(), 2, coded.data());
    rtp_timestamp_from_tr(info, 0, picture_info);
    sent_packets.clear();
  }
  // The kind of entry is a flag in the same word as the bit position. An entry with neither flag
  // is a macroblock, and only that kind uses the third argument.
  void mark(uint32_t position) { EXPECT_TRUE(h263_packet_info_append(info, position | h263_entry_start, 0)); }
  void end(uint32_t position) { EXPECT_TRUE(h263_packet_info_append(info, position | h263_entry_end, 0)); }
  void macroblock(uint32_t position, int group, int mba, int quant) {
    // Packs three numbers into one word: the quantiser in the low 5 bits, the macroblock in the 9
    // bits above, the group from bit 14 up. Group 2, macroblock 9 and quantiser 12 make 32768 +
    // 288 + 12 = 33068.
    EXPECT_TRUE(h263_packet_info_append(info, position, uint32_t(group * 16384 + mba * 32 + quant)));
  }
  int run(int32_t limit, h263_payload_format format = h263_payload_format::rfc2190) {
    // The limit is the third member of this sink, while venc_packet_sink, used by h263_packetise,
    // has it first.
    return h263_packetise_streamer(info, {nullptr, packet.data(), limit, collect_packet}, format);
  }
  // Packet ends (end bit positions) as the payloads report them.
  static uint32_t sbit(const bytes& p) { return (p[12] >> 3) & 7; }
  // Byte 12 is the first one behind the RTP header. From the top it holds the mode flag, the P
  // flag, three bits for the unused bits at the start of the payload and three for those at its
  // end.
  static uint32_t ebit(const bytes& p) { return p[12] & 7; }
  static bool mode_b(const bytes& p) { return p[12] & 0x80; }
};

TEST(H263Packetiser, BudgetIs8SMinus256) {
  // S = 1500: B = 11,744 bits. A group exactly at the budget fills the first packet; one bit
  // further it would not fit, and the earlier group wins.
  for (uint32_t group : {11744u, 11745u}) {
    PacketInfo p(3000);
    p.mark(0);
    p.mark(8000);
    p.mark(group);
    p.end(20000);
    EXPECT_EQ(p.run(1500), 0);
    ASSERT_GE(sent_packets.size(), 2u);
    // 8 * 1500 - 256 is 11744. A group there fills the packet to 12 + 4 + 1468 = 1484 bytes; with
    // the group at 11745 the cut falls back to bit 8000 and the packet has 1016 bytes.
    EXPECT_EQ(sent_packets[0].size(), 12 + 4 + (group == 11744u ? 11744u : 8000u) / 8) << group;
  }
}

TEST(H263Packetiser, BitBoundariesGiveSbitAndEbit) {
  // S = 100: B = 544 bits, so the end at bit 640 needs a second packet.
  PacketInfo p(100);
  p.mark(0);
  p.mark(13);
  p.end(8 * 80);
  // The budget steers only where to cut. The second packet runs from bit 13 to bit 640, 627 bits
  // and thus above 544, but with 95 bytes it is still under the limit of 100 and is sent.
  ASSERT_EQ(p.run(100), 0);
  ASSERT_EQ(sent_packets.size(), 2u);
  EXPECT_EQ(PacketInfo::ebit(sent_packets[0]), 3u);
  EXPECT_EQ(PacketInfo::sbit(sent_packets[1]), 5u);
  EXPECT_EQ(sent_packets[0].size(), 16u + 2);
  // Byte 1 holds bits of both parts, so it travels twice: as the last byte of the first packet,
  // where 3 bits are unused, and as the first byte of the second, where 5 are. Hence 2 and 79
  // payload bytes for 80 coded ones.
  EXPECT_EQ(sent_packets[1].size(), 16u + 79);
  EXPECT_EQ(bytes(sent_packets[1].begin() + 16, sent_packets[1].end()),
            bytes(p.coded.begin() + 1, p.coded.begin() + 80));
  EXPECT_EQ(rtp_packet_marker(sent_packets[0].data()), 0);
  EXPECT_EQ(rtp_packet_marker(sent_packets[1].data()), 1);
  EXPECT_EQ(rtp_packet_payload_type(sent_packets[0].data()), 34);
  // The subtraction is cut to 16 bits because the first sequence number is random and may sit
  // right before the wrap.
  EXPECT_EQ(uint16_t(rtp_packet_seq(sent_packets[1].data()) - rtp_packet_seq(sent_packets[0].data())), 1);
  // Mode A bytes 1-3: the picture info word's low 24 bits.
  EXPECT_EQ(sent_packets[0][13], 0x40);
}

TEST(H263Packetiser, TimestampFollowsTheTemporalReference) {
  std::vector<uint8_t> buffer(h263_packet_info_size(176, 144));
  auto* info = reinterpret_cast<h263_packet_info*>(buffer.data());
  rtp_timing_init(info, buffer.size(), 2, buffer.data());
  // -1 stands for no earlier picture. The first temporal reference is therefore only noted, and
  // the timestamp keeps its random start.
  EXPECT_EQ(info->header.last_tr, -1);
  EXPECT_EQ(info->header.payload_type, -1);
  const uint32_t start = info->header.timestamp;
  EXPECT_EQ(rtp_timestamp_from_tr(info, 1020, 0), int(sizeof(h263_packet_info)));
  EXPECT_EQ(info->header.timestamp, start);
  rtp_timestamp_from_tr(info, 3, 0);
  // The reference counts modulo 1024: from 1020 to 3 is 3 + 1024 - 1020 = 7 pictures, each worth
  // 3003 ticks of the 90 kHz clock. A plain difference would throw the timestamp far back.
  EXPECT_EQ(info->header.timestamp, start + 7 * 3003);
  rtp_timestamp_step_tr(info, 5, 0x123456, 1);  // a field: half the step
  EXPECT_EQ(info->header.timestamp, start + 7 * 3003 + 3003);
  EXPECT_EQ(info->header.picture_info, 0x123456u);
  // Two draws differ in SSRC: the start values are random.
  std::vector<uint8_t> other(buffer.size());
  rtp_timing_init(reinterpret_cast<h263_packet_info*>(other.data()), other.size(), 2, nullptr);
  EXPECT_NE(reinterpret_cast<h263_packet_info*>(other.data())->header.ssrc, info->header.ssrc);
}

TEST(H263Packetiser, Rfc4629LeavesOutTheStartCodeZeros) {
  PacketInfo p(40);
  // The fill pattern has no start code, so one is put in by hand. Its two zero bytes are implied
  // by the P bit and left out, so the payload starts with 0x80 and has 38 of the 40 bytes.
  p.coded[0] = 0;
  p.coded[1] = 0;
  p.coded[2] = 0x80;
  p.mark(0);
  p.end(8 * 40);
  ASSERT_EQ(p.run(1500, h263_payload_format::rfc4629), 0);
  ASSERT_EQ(sent_packets.size(), 1u);
  const bytes& packet = sent_packets[0];
  EXPECT_EQ(packet[12], 0x04);  // P
  EXPECT_EQ(packet[13], 0x00);
  EXPECT_EQ(packet[14], 0x80);
  EXPECT_EQ(packet.size(), 12u + 2 + 38);
}

TEST(H263Packetiser, OversizedGroupSplitsAtAMacroblockIntoModeB) {
  PacketInfo p(3000);
  p.mark(0);
  p.macroblock(6000, 2, 5, 17);
  p.macroblock(11000, 2, 9, 12);
  p.mark(16000);
  // Measured from the cut at bit 11000, the end lies 100 bits beyond a full budget. The second
  // packet must therefore stop at the group start at 16000, which leaves a third packet.
  p.end(11000 + 11744 + 100);
  ASSERT_EQ(p.run(1500), 0);
  ASSERT_EQ(sent_packets.size(), 3u);
  // The mode depends on where a packet begins, not on where it ends. The first packet is cut at a
  // macroblock and is still mode A; the second starts at that macroblock and needs the longer
  // header with its position.
  EXPECT_FALSE(PacketInfo::mode_b(sent_packets[0]));
  ASSERT_TRUE(PacketInfo::mode_b(sent_packets[1]));
  const bytes& b = sent_packets[1];
  // The first four bytes of the mode B header as one big-endian word, so each field can be read at
  // its shift.
  const uint32_t word = uint32_t(b[12]) << 24 | b[13] << 16 | b[14] << 8 | b[15];
  EXPECT_EQ((word >> 21) & 7, 2u);     // SRC
  EXPECT_EQ((word >> 16) & 31, 12u);   // QUANT
  EXPECT_EQ((word >> 11) & 31, 2u);    // GOBN
  EXPECT_EQ((word >> 2) & 0x1ff, 9u);  // MBA
  EXPECT_EQ(b.size(), 12u + 8 + (16000 - 11000) / 8);
  EXPECT_FALSE(PacketInfo::mode_b(sent_packets[2]));
}

TEST(H263Packetiser, MacroblockWinsOnlyWithMoreThan2400BitsMoreRoom) {
  struct Case {
    uint32_t macroblock;
    uint32_t first_end;
  };
  // A cut at a group start is preferred, as it keeps the next packet in mode A. With the
  // macroblock 2400 bits beyond the group the first packet ends at bit 8000 (1016 bytes); with
  // 2401 it ends at the macroblock, 1301 payload bytes after rounding up, and the next packet is
  // mode B.
  for (const Case& c : {Case{8000 + 2400, 8000}, Case{8000 + 2401, 8000 + 2401}}) {
    PacketInfo p(3000);
    p.mark(0);
    p.mark(8000);
    p.macroblock(c.macroblock, 1, 3, 8);
    p.end(20000);
    ASSERT_EQ(p.run(1500), 0);
    ASSERT_GE(sent_packets.size(), 2u);
    EXPECT_EQ(sent_packets[0].size(), 16 + c.first_end / 8 + (c.first_end % 8 != 0)) << c.macroblock;
    EXPECT_EQ(PacketInfo::mode_b(sent_packets[1]), c.first_end != 8000) << c.macroblock;
  }
}

TEST(H263Packetiser, FailuresAndDrops) {
  {
    // There is no end entry, so the extent of the picture is unknown. The run fails before it
    // sends anything.
    PacketInfo p(100);
    p.mark(0);
    p.mark(80);
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.run(1500), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Packetization end seek failed"),
              std::string::npos);
    EXPECT_TRUE(sent_packets.empty());
  }
  {
    // The entries are in order here and just the data pointer is missing, which has a message of
    // its own.
    PacketInfo p(100);
    p.info->header.coded_data = nullptr;
    p.mark(0);
    p.end(80);
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.run(1500), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Packetization data null!"),
              std::string::npos);
  }
  {
    // A group too big for one packet and no macroblock to cut at: that packet is dropped and
    // counted, the rest of the picture still goes, and the result says so.
    PacketInfo p(3000);
    p.mark(0);
    p.mark(800);
    p.mark(800 + 12000);
    p.end(800 + 12000 + 800);
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.run(1500), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("h.263 packet too big"), std::string::npos);
    EXPECT_EQ(p.info->header.dropped_packets, 1u);
    // The group from bit 800 to 12800 needs 1500 payload bytes plus 16 of headers, over the limit
    // of 1500. The packets before and after it are sent, and the last still carries the marker
    // that closes the picture.
    ASSERT_EQ(sent_packets.size(), 2u);
    EXPECT_EQ(rtp_packet_marker(sent_packets[1].data()), 1);
  }
}

TEST(H263Packetiser, RawChunksConcatenateToThePicture) {
  PacketInfo p(1000);
  p.mark(0);
  p.end(8 * 999 - 3);
  // Chunks carry no header at all, so joining them yields the picture directly. The end at 7989
  // bits rounds up to 999 bytes, and with at most 300 - 32 = 268 bytes each that takes at least
  // four chunks.
  ASSERT_EQ(h263_packetise_chunks(p.info, {nullptr, p.packet.data(), 300, collect_packet}), 0);
  bytes joined;
  for (const bytes& chunk : sent_packets) {
    EXPECT_LE(chunk.size(), 268u);
    joined.insert(joined.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(joined, bytes(p.coded.begin(), p.coded.begin() + 999));
}

// --- Headers through tshark ---

struct Dissected {
  // One map per packet, from field name to value; a field that the packet lacks maps to an empty
  // text.
  std::vector<std::map<std::string, std::string>> packets;
  std::string malformed;
  std::string expert;
};

// tshark prints numbers in decimal or hex and flags as 1/0 or True/False: as a decimal text.
std::string tshark_value(const std::string& text) {
  if (text == "True") return "1";
  if (text == "False") return "0";
  if (text.empty()) return text;
  // Base 0 makes the conversion accept both notations, so 0x22 and 34 both come out as 34. Text
  // that is no number throws, which is why textual fields must not pass through here.
  return std::to_string(std::stoul(text, nullptr, 0));
}

// Dissects the packets as RTP on UDP port 5004 with the given fields (one tshark run), and
// with `expert` also runs its expert summary.
Dissected dissect(const std::vector<bytes>& packets, std::vector<std::string> fields,
                  bool expert = false) {
  Dissected result;
  scratch_directory scratch;
  const std::string text = scratch.path() + "/t.txt";
  const std::string pcap = scratch.path() + "/t.pcap";
  EXPECT_TRUE(rtp_write_hex_dump(text, packets));
  // text2pcap wraps each payload in made-up lower headers with UDP port 5004, which the -d rule of
  // the tshark call maps to RTP.
  EXPECT_EQ(oracle_tool_run({"text2pcap", "-q", "-u", "5004,5004", text, pcap}, nullptr), 0);
  fields.push_back("_ws.malformed");
  // Only the first occurrence of a field is printed, so a line has exactly one value per field and
  // the values can be matched to the names by position.
  std::vector<std::string> command = {"tshark", "-r", pcap, "-d", "udp.port==5004,rtp", "-T",
                                      "fields", "-E", "separator=;", "-E", "occurrence=f"};
  for (const std::string& field : fields) command.insert(command.end(), {"-e", field});
  std::string out;
  EXPECT_EQ(oracle_tool_run(command, &out), 0);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> values;
    std::istringstream parts(line);
    std::string value;
    for (const std::string& field : fields) {
      std::getline(parts, value, ';');
      // The start code and the malformed marker are kept as printed; the other fields become
      // decimal so that tests can compare them with std::to_string.
      values[field] = field.ends_with("psc") || field == "_ws.malformed" ? value : tshark_value(value);
    }
    result.malformed += values["_ws.malformed"];
    result.packets.push_back(values);
  }
  if (expert) {
    EXPECT_EQ(oracle_tool_run({"tshark", "-q", "-r", pcap, "-d", "udp.port==5004,rtp", "-z", "expert"},
                              &result.expert),
              0);
  }
  return result;
}

TEST(H263Tshark, HeadersInRfc2190PacketsDissectAsWritten) {
  // A QCIF picture: the picture header, then groups 1 to 8 each behind its header, each group
  // with 200 bytes of data that holds no start code.
  for (uint8_t picture_type : {0, 1}) {
    HeaderState h(176, 144);
    h.state.picture_type = picture_type;
    h.state.picture_counter = 77;
    h.state.qp = 13;
    std::vector<uint8_t> info_buffer(h263_packet_info_size(176, 144));
    auto* info = reinterpret_cast<h263_packet_info*>(info_buffer.data());
    rtp_timing_init(info, info_buffer.size(), 2, h.output.data());
    // Bits 21 to 23 hold the source format and bit 20 the coding type. The packetiser copies them
    // into each payload header, so they have to match what the picture header says.
    rtp_timestamp_from_tr(info, 77, 2u << 21 | uint32_t{picture_type} << 20);
    h.state.packet_info = info;
    ASSERT_TRUE(h263_packet_info_append(info, h.position() | h263_entry_start, 0));
    ASSERT_EQ(h263_enc_write_picture_header(&h.state), 0);
    for (int group = 0; group < 9; ++group) {
      if (group > 0) {
        // Aligned before the entry is recorded. Left to the group header, the stuffing would come
        // after the recorded position, and the packet would start with leftover bits in place of
        // the start code.
        bitstream_out_align(&h.state.writer);
        ASSERT_TRUE(h263_packet_info_append(info, h.position() | h263_entry_start, 0));
        h263_enc_write_gob_header(&h.state, group);
      }
      // 0xA5 repeated never has more than two zeros in a row, so no start code can arise inside
      // the data.
      for (int i = 0; i < 50; ++i) bitstream_out_bits(&h.state.writer, 0xA5A5A5A5, 32);
      ASSERT_TRUE(bitstream_out(&h.state.writer, false));
    }
    bitstream_out_align(&h.state.writer);
    ASSERT_TRUE(h263_packet_info_append(info, h.position() | h263_entry_end, 0));
    ASSERT_TRUE(bitstream_out_finish(&h.state.writer));
    sent_packets.clear();
    std::vector<uint8_t> packet(1500);
    // With a limit of 300 the budget is 2144 bits. One group has 1600 bits of data and a header,
    // two would exceed the budget, so each of the nine groups gets its own packet.
    ASSERT_EQ(h263_packetise(&h.state, {300, nullptr, packet.data(), collect_packet}), 0);
    ASSERT_EQ(sent_packets.size(), 9u);

    const Dissected d = dissect(sent_packets, {"h263.psc", "h263.tr2", "h263.source_format",
                                               "h263.picture_coding_type", "h263.pquant",
                                               "h263.gbsc", "h263.gn", "rfc2190.srcformat",
                                               "rfc2190.picture_coding_type"});
    ASSERT_EQ(d.packets.size(), 9u);
    EXPECT_NE(d.packets[0].at("h263.psc"), "");
    EXPECT_EQ(d.packets[0].at("h263.tr2"), "77");
    EXPECT_EQ(d.packets[0].at("h263.source_format"), "2");
    EXPECT_EQ(d.packets[0].at("h263.picture_coding_type"), picture_type ? "1" : "0");
    EXPECT_EQ(d.packets[0].at("h263.pquant"), "13");
    for (int group = 1; group < 9; ++group) {
      EXPECT_EQ(d.packets[size_t(group)].at("h263.gn"), std::to_string(group)) << group;
      EXPECT_EQ(d.packets[size_t(group)].at("rfc2190.srcformat"), "2");
      EXPECT_EQ(d.packets[size_t(group)].at("rfc2190.picture_coding_type"),
                picture_type ? "1" : "0");
    }
    EXPECT_EQ(d.malformed, "");
  }
}

// A CIF intra picture of grey macroblocks with an entry before every macroblock, cut with a
// limit under one group: groups split into mode-B packets that the receiver composes back to
// the picture and that tshark reads with the QUANT, GOBN and MBA of their first macroblock.
TEST(H263Tshark, ModeBPacketsComposeBackAndCarryTheirMacroblock) {
  HeaderState h(352, 288);
  h.state.qp = 12;
  std::vector<uint8_t> info_buffer(h263_packet_info_size(352, 288));
  auto* info = reinterpret_cast<h263_packet_info*>(info_buffer.data());
  rtp_timing_init(info, info_buffer.size(), 2, h.output.data());
  rtp_timestamp_from_tr(info, 0, 3u << 21);
  h.state.packet_info = info;
  std::map<uint32_t, std::pair<int, int>> macroblock_at;  // bit position -> group, macroblock
  ASSERT_TRUE(h263_packet_info_append(info, h.position() | h263_entry_start, 0));
  ASSERT_EQ(h263_enc_write_picture_header(&h.state), 0);
  for (int row = 0; row < 18; ++row) {
    if (row > 0) {
      bitstream_out_align(&h.state.writer);
      ASSERT_TRUE(h263_packet_info_append(info, h.position() | h263_entry_start, 0));
      h263_enc_write_gob_header(&h.state, row);
    }
    for (int column = 0; column < 22; ++column) {
      // Taken after the group header, so for the first macroblock of a row the position is that of
      // its first coded bit and not that of the start code. The check at the end looks up packet
      // starts in this map.
      macroblock_at[h.position()] = {row, column};
      ASSERT_TRUE(h263_packet_info_append(info, h.position(), uint32_t(row * 16384 + column * 32 + 12)));
      bitstream_out_bits(&h.state.writer, 1, 1);
      bitstream_out_bits(&h.state.writer, 0b0011, 4);
      for (int block = 0; block < 6; ++block) bitstream_out_bits(&h.state.writer, 255, 8);
      ASSERT_TRUE(bitstream_out(&h.state.writer, false));
    }
  }
  bitstream_out_align(&h.state.writer);
  const uint32_t bits = h.position();
  ASSERT_TRUE(h263_packet_info_append(info, bits | h263_entry_end, 0));
  ASSERT_TRUE(bitstream_out_finish(&h.state.writer));
  const bytes picture(h.output.begin(), h.output.begin() + bits / 8);

  sent_packets.clear();
  std::vector<uint8_t> packet(1500);
  // A limit of 120 gives a budget of 704 bits, while a row of 22 macroblocks of 53 bits has 1166
  // before its header. No group fits one packet, so each contributes at least one mode B packet.
  ASSERT_EQ(h263_packetise(&h.state, {120, nullptr, packet.data(), collect_packet}), 0);
  size_t mode_b = 0;
  for (const bytes& p : sent_packets) {
    EXPECT_LT(p.size(), 120u);
    mode_b += PacketInfo::mode_b(p);
  }
  EXPECT_GE(mode_b, 18u);  // every group is split at least once

  vpacket_rx_state receiver_memory;
  vpacket_rx_state* rx = vpacket_rx_get_ops()->create(&receiver_memory, video_payload_h263);
  // Each packet is copied, because the receiver takes a pointer to writable bytes and the
  // originals are examined again below.
  for (bytes p : sent_packets) vpacket_rx_add_packet(rx, p.data(), int32_t(p.size()), 0, 0);
  bytes frame(vpacket_rx_frame_bytes);
  int32_t length = 0;
  ASSERT_EQ(vpacket_rx_get_frame(rx, frame.data(), int32_t(frame.size()), &length, 0, 1), 1);
  EXPECT_EQ(bytes(frame.begin(), frame.begin() + length), picture);
  vpacket_rx_flush(rx);

  const Dissected d = dissect(sent_packets, {"rfc2190.ftype", "rfc2190.quant", "rfc2190.gobn",
                                             "rfc2190.srcformat"});
  ASSERT_EQ(d.packets.size(), sent_packets.size());
  uint32_t start = 0;  // each packet's first bit in the picture, from the payload sizes
  for (size_t i = 0; i < sent_packets.size(); ++i) {
    const bytes& p = sent_packets[i];
    if (PacketInfo::mode_b(p)) {
      // A mode B packet that started between two macroblocks would tell the receiver a wrong
      // position. Its first bit must therefore be one of the recorded starts.
      ASSERT_EQ(macroblock_at.count(start), 1u) << "packet " << i << " starts at bit " << start;
      EXPECT_EQ(d.packets[i].at("rfc2190.quant"), "12");
      EXPECT_EQ(d.packets[i].at("rfc2190.gobn"), std::to_string(macroblock_at[start].first));
      // tshark's MBA field takes its bits three places too early (it overlaps GOBN), so MBA
      // is read here as RFC 2190 lays it out: the 9 bits after GOBN.
      EXPECT_EQ((uint32_t(p[14]) << 8 | p[15]) >> 2 & 0x1ff, uint32_t(macroblock_at[start].second));
    }
    EXPECT_EQ(d.packets[i].at("rfc2190.srcformat"), "3");
    const size_t header = PacketInfo::mode_b(p) ? 8 : 4;
    // Moves on by the bits that belong to this packet alone. A payload of two bytes with an EBIT
    // of 3 counts 8 * 2 - 3 = 13. Bits in a shared byte are thus counted once, and the sum has to
    // equal the length of the picture.
    start += uint32_t(8 * (p.size() - 12 - header)) - PacketInfo::sbit(p) - PacketInfo::ebit(p);
  }
  EXPECT_EQ(start, bits);
  EXPECT_EQ(d.malformed, "");
}

// --- Packet streamer ---

class Streamer : public VstreamStepped {
 protected:
  // Static because the callback is a plain function pointer and ignores the context it is given.
  // SetUp empties it, so tests do not see each other's packets.
  static inline std::vector<bytes> packets;
  static void deliver(void*, const uint8_t* packet, int32_t length, uint32_t word1, uint32_t word2) {
    EXPECT_EQ(word1, 128u);
    EXPECT_EQ(word2, 0u);
    packets.emplace_back(packet, packet + length);
  }

  void SetUp() override {
    VstreamStepped::SetUp();
    packets.clear();
  }
  void TearDown() override {
    // A test that stopped before make() has no streamer to take down. Otherwise the order matters:
    // the output has to be disconnected first, as a connected streamer refuses to be destroyed.
    if (streamer_) {
      EXPECT_EQ(vs_packet_streamer_destroy(streamer_), 0);  // refused while connected
      EXPECT_EQ(vs_packet_disconnect(vs_packet_streamer_output(streamer_), &input_), 1);
      EXPECT_EQ(vs_packet_streamer_destroy(streamer_), 1);
    }
    VstreamStepped::TearDown();
  }
  // Stores the bytes as stream 0 in a block of exactly their size.
  static void store(const bytes& stream) {
    ASSERT_NE(vs_packet_streamer_alloc_stream(0, stream.size()), nullptr);
    ASSERT_EQ(vs_packet_streamer_write_stream(0, 0, stream.data(), stream.size()), 1);
    // The same write moved by one byte would run one byte past the block and must be refused. This
    // also shows that the block is no larger than the stream, so reads past the end are not hidden
    // by spare room.
    EXPECT_EQ(vs_packet_streamer_write_stream(0, 1, stream.data(), stream.size()), 0);
  }
  void make(uint32_t format) {
    streamer_ = vs_packet_streamer_create(18, 0, format);
    ASSERT_NE(streamer_, nullptr);
    ASSERT_EQ(vs_packet_connect(vs_packet_streamer_output(streamer_), &input_), 1);
  }
  // Runs ticks until the stream has ended (at most `limit`); the ticks run.
  int run_to_end(int limit) {
    // The limit is needed because record streams wrap to their start and would keep this loop
    // going. Callers compare the returned count with the number of pictures.
    int ticks = 0;
    while (!vs_packet_streamer_ended(streamer_) && ticks < limit) {
      run_ticks(1);
      ++ticks;
    }
    return ticks;
  }

  vs_packet_streamer_record* streamer_ = nullptr;
  vs_packet_port::input input_{this, 0, deliver, nullptr};
};

bytes rtp_packet(uint16_t sequence, uint32_t timestamp, size_t payload) {
  bytes packet(12 + payload, 0x5A);
  // The streamer writes its own sequence numbers, so the one given here serves only to differ from
  // what is expected in the output.
  EXPECT_EQ(rtp_write_header(96, 0x01020304, timestamp, sequence, 0, packet.data(), 12), 12);
  return packet;
}

// The record head has 16 bytes in big-endian order: the length at 0, the time at 8 and the kind in
// the last byte. The length covers the packet without the head, so a 20-byte payload is stored as
// 32.
void append_rmp(bytes& stream, const bytes& packet, uint32_t timestamp, uint8_t kind = 1) {
  const uint32_t length = uint32_t(packet.size());
  const uint8_t head[16] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                            uint8_t(length), 0, 0, 0, 0, uint8_t(timestamp >> 24),
                            uint8_t(timestamp >> 16), uint8_t(timestamp >> 8), uint8_t(timestamp),
                            0, 0, 0, kind};
  stream.insert(stream.end(), head, head + 16);
  stream.insert(stream.end(), packet.begin(), packet.end());
}

// This format has a head of 8 bytes and a little-endian length, the opposite of the RMP order: 32
// is stored as 20 00 00 00 in hex. It has no field for a time, so the streamer has to space the
// records itself.
void append_h264(bytes& stream, const bytes& packet) {
  const uint32_t length = uint32_t(packet.size());
  const uint8_t head[8] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                           uint8_t(length >> 24), 0, 0, 0, 0};
  stream.insert(stream.end(), head, head + 8);
  stream.insert(stream.end(), packet.begin(), packet.end());
}

TEST_F(Streamer, RmpRecordsPlayAtTheirTimesSkipOthersAndWrap) {
  // The filler in the prefix is not zero, so a reader that started too early would take it for a
  // huge record length.
  bytes stream(vs_streamer_rmp_prefix, 0x77);
  append_rmp(stream, rtp_packet(500, 0, 20), 90000);
  append_rmp(stream, rtp_packet(501, 0, 20), 90000 + 20000);
  append_rmp(stream, rtp_packet(502, 0, 20), 90000 + 25000, 2);  // not a packet record: skipped
  append_rmp(stream, rtp_packet(503, 0, 20), 90000 + 50000);
  store(stream);
  make(vs_streamer_rmp);
  run_ticks(1);  // the clock takes the first record's time and sends it
  ASSERT_EQ(packets.size(), 1u);
  run_ticks(1);  // the clock is 29970 on: the second record is due, the third not
  ASSERT_EQ(packets.size(), 2u);
  testing::internal::CaptureStdout();
  run_ticks(1);
  // The third record goes, the stream wraps to its first record and takes its time again.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("RMP wrap"), std::string::npos);
  ASSERT_EQ(packets.size(), 4u);
  const uint16_t first = rtp_packet_seq(packets[0].data());
  for (size_t i = 0; i < packets.size(); ++i) {
    // The numbers run on without a gap across the skipped record and the wrap. A receiver would
    // otherwise take either for packet loss.
    EXPECT_EQ(rtp_packet_seq(packets[i].data()), uint16_t(first + i));
    EXPECT_EQ(packets[i].size(), 32u);
  }
  EXPECT_EQ(packets[3], [&] {  // the first record again, with the next sequence number
    bytes again = rtp_packet(uint16_t(first + 3), 0, 20);
    return again;
  }());
}

TEST_F(Streamer, H264RecordsGetTimestampsAndSequenceNumbers) {
  bytes stream;
  for (int i = 0; i < 8; ++i) append_h264(stream, rtp_packet(uint16_t(9 + i * 5), 777, 30));
  store(stream);
  make(vs_streamer_h264_rtp);
  // The clock runs 29970 a tick and the records are 15015 apart, from the first one's time.
  run_ticks(4);
  // The first tick sends one record. At 29970 only the one at 15015 is due, at 59940 those at
  // 30030 and 45045, at 89910 those at 60060 and 75075: 1 + 1 + 2 + 2 = 6. The record at 90090 has
  // to wait.
  ASSERT_EQ(packets.size(), 6u);
  for (size_t i = 0; i < packets.size(); ++i) {
    // The stored timestamp of 777 is replaced in each packet, and the first one already counts as
    // a full step of 3003.
    EXPECT_EQ(rtp_packet_timestamp(packets[i].data()), (i + 1) * 3003);
    EXPECT_EQ(rtp_packet_seq(packets[i].data()), uint16_t(rtp_packet_seq(packets[0].data()) + i));
  }
}

TEST_F(Streamer, RecordsShorterThanAnRtpHeaderAreSkipped) {
  bytes stream;
  append_h264(stream, {});
  // Eleven bytes is one short of an RTP header, and the twelve bytes of the next record are the
  // shortest that may be sent, even without a payload.
  append_h264(stream, bytes(11, 0x80));
  append_h264(stream, rtp_packet(4, 0, 0));
  store(stream);
  make(vs_streamer_h264_rtp);
  run_ticks(1);
  // The one packet record, then again after the wrap (the clock takes its new time).
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].size(), 12u);
  EXPECT_EQ(rtp_packet_timestamp(packets[0].data()), 3003u);
  EXPECT_EQ(rtp_packet_timestamp(packets[1].data()), 6006u);
}

TEST_F(Streamer, RecordPastTheStreamsEndEndsTheStream) {
  bytes stream(vs_streamer_rmp_prefix, 0);
  append_rmp(stream, rtp_packet(1, 0, 20), 3000);
  // Both records have the same time, so the second one is due at once. It ends the stream because
  // of its length: its head announces 52 bytes and only 42 are left.
  append_rmp(stream, rtp_packet(2, 0, 40), 3000);
  stream.resize(stream.size() - 10);  // the second record is cut short
  store(stream);
  make(vs_streamer_rmp);
  testing::internal::CaptureStdout();
  run_ticks(2);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("record runs past the stream's end"), std::string::npos) << out;
  EXPECT_TRUE(vs_packet_streamer_ended(streamer_));
  EXPECT_EQ(packets.size(), 1u);
}

TEST_F(Streamer, OversizedRecordEndsTheStreamWithTheMessage) {
  bytes stream;
  append_h264(stream, rtp_packet(1, 0, 1600));
  store(stream);
  make(vs_streamer_h264_rtp);
  testing::internal::CaptureStdout();
  run_ticks(1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("RMP packet too big (1612)"),
            std::string::npos);
  EXPECT_TRUE(vs_packet_streamer_ended(streamer_));
  EXPECT_TRUE(packets.empty());
}

TEST_F(Streamer, RawStreamWithoutAPictureEnds) {
  // The repeated 0x33 holds no long run of zeros, so the search for a picture start code finds
  // nothing.
  store(bytes(5000, 0x33));
  make(0);
  testing::internal::CaptureStdout();
  run_ticks(1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("didn't find frame!"), std::string::npos);
  EXPECT_TRUE(vs_packet_streamer_ended(streamer_));
  EXPECT_TRUE(packets.empty());
}

// Rebuilds the bitstream from RFC 2190 packets (SBIT/EBIT joins), checking the headers.
bytes join_rfc2190(const std::vector<bytes>& packets) {
  // Collects single bits, since a packet may begin or end inside a byte. Skipping SBIT bits at the
  // front and EBIT at the back leaves each bit of a shared byte in one packet only. The last byte
  // is filled up with zeros.
  std::vector<bool> bits;
  for (const bytes& packet : packets) {
    const size_t header = (packet[12] & 0x80) ? 8 : 4;
    const uint32_t sbit = (packet[12] >> 3) & 7;
    const uint32_t ebit = packet[12] & 7;
    const size_t payload_bits = 8 * (packet.size() - 12 - header);
    for (size_t i = sbit; i < payload_bits - ebit; ++i)
      bits.push_back((packet[12 + header + i / 8] >> (7 - i % 8)) & 1);
  }
  bytes out((bits.size() + 7) / 8);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= uint8_t(0x80 >> (i % 8));
  return out;
}

class StreamerFfmpeg : public Streamer {
 protected:
  bytes encode(const char* size, const char* qscale) {
    const std::string clip = scratch_.path() + "/clip.h263";
    // -ps 1 asks for a minimal payload size, which makes the encoder put headers on its groups.
    // Those start codes are the only places where the streamer can cut.
    EXPECT_EQ(h263_clip_ffmpeg({"-f", "lavfi", "-i", std::string("testsrc2=size=") + size + ":rate=30",
                                "-frames:v", "60", "-c:v", "h263", "-threads", "1", "-ps", "1",
                                "-qscale:v", qscale, "-f", "h263", clip}),
              0);
    return h263_clip_read(clip);
  }
  scratch_directory scratch_;
};

TEST_F(StreamerFfmpeg, RawStreamsComposeBackToTheFilePictures) {
  struct Case {
    const char* size;
    const char* qscale;
    uint32_t source_format;
  };
  for (const Case& c : {Case{"352x288", "10", 3}, Case{"176x144", "8", 2}}) {
    const bytes stream = encode(c.size, c.qscale);
    const std::vector<bytes> pictures = h263_clip_pictures(stream);
    ASSERT_EQ(pictures.size(), 60u);
    packets.clear();
    store(stream);
    // On the second pass the streamer of the first size is still connected. It has to be taken
    // down by hand, as TearDown looks after the last one only.
    if (streamer_) {
      ASSERT_EQ(vs_packet_disconnect(vs_packet_streamer_output(streamer_), &input_), 1);
      ASSERT_EQ(vs_packet_streamer_destroy(streamer_), 1);
    }
    make(0);
    testing::internal::CaptureStdout();
    // One picture goes out per tick, so 60 pictures end the stream after exactly 60 ticks.
    EXPECT_EQ(run_to_end(100), 60) << c.size;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("too big"), std::string::npos) << out;

    // The packets in order rebuild the file; each picture starts a packet with the marker on
    // the packet before; the timestamps step by 3003 per picture.
    EXPECT_EQ(join_rfc2190(packets), stream);
    size_t picture = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      const bytes& packet = packets[i];
      EXPECT_LE(packet.size(), 1500u);
      // The two top bits are the mode and P flags. Both are zero when a packet starts at a group
      // or picture header and the picture has no PB frames.
      EXPECT_EQ(packet[12] & 0xC0, 0) << "mode A only";
      EXPECT_EQ((packet[13] >> 5) & 7, c.source_format);
      EXPECT_EQ(rtp_packet_ssrc(packet.data()), 0xbeefbeefu);
      EXPECT_EQ(rtp_packet_timestamp(packet.data()), picture * 3003) << i;
      if (i > 0) {
        EXPECT_EQ(uint16_t(rtp_packet_seq(packet.data()) - rtp_packet_seq(packets[i - 1].data())), 1);
      }
      // Counted after the checks, because the packet with the marker still belongs to the picture
      // that it closes.
      if (rtp_packet_marker(packet.data())) ++picture;
    }
    EXPECT_EQ(picture, 60u);

    // (a) A receiver of kind 2 composes every picture of the file.
    vpacket_rx_state receiver_memory;
    vpacket_rx_state* rx = vpacket_rx_get_ops()->create(&receiver_memory, video_payload_h263);
    for (const bytes& packet : packets) {
      bytes copy = packet;
      vpacket_rx_add_packet(rx, copy.data(), int32_t(copy.size()), 0, 0);
    }
    bytes frame(vpacket_rx_frame_bytes);
    int32_t length = 0;
    size_t composed = 0;
    while (vpacket_rx_get_frame(rx, frame.data(), int32_t(frame.size()), &length, 0, 1) == 1) {
      // Stops a receiver that composes more pictures than the file has before the index runs past
      // the list.
      ASSERT_LT(composed, pictures.size());
      EXPECT_EQ(bytes(frame.begin(), frame.begin() + length), pictures[composed]) << composed;
      ++composed;
    }
    EXPECT_EQ(composed, 60u);
    vpacket_rx_flush(rx);

    // (c) tshark reads the payload headers as written, without complaint.
    const Dissected d = dissect(packets, {"rfc2190.sbit", "rfc2190.ebit", "rfc2190.srcformat",
                                          "rfc2190.picture_coding_type"}, true);
    ASSERT_EQ(d.packets.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(d.packets[i].at("rfc2190.sbit"), std::to_string((packets[i][12] >> 3) & 7));
      EXPECT_EQ(d.packets[i].at("rfc2190.ebit"), std::to_string(packets[i][12] & 7));
      EXPECT_EQ(d.packets[i].at("rfc2190.srcformat"), std::to_string(c.source_format));
      EXPECT_EQ(d.packets[i].at("rfc2190.picture_coding_type"), (packets[i][13] & 0x10) ? "1" : "0");
    }
    EXPECT_EQ(d.malformed, "");
    EXPECT_EQ(d.expert.find("Warning"), std::string::npos) << d.expert;
    EXPECT_EQ(d.expert.find("Error"), std::string::npos) << d.expert;
  }
}

TEST_F(StreamerFfmpeg, GroupsTooBigForAPacketAreWarnedCountedAndLeftOut) {
  // QCIF at quantiser 2 has groups above 1500 bytes; the streamer has only start-code entries
  // and cannot split them.
  const bytes stream = encode("176x144", "2");
  store(stream);
  make(0);
  testing::internal::CaptureStdout();
  // A dropped packet does not hold up the stream: each picture still takes its one tick.
  EXPECT_EQ(run_to_end(100), 60);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("vs_packet_streamer warning : gob too big?"), std::string::npos);
  EXPECT_NE(out.find("h.263 packet too big"), std::string::npos);
  EXPECT_GT(streamer_->dropped_packets, 0u);
  size_t payload_bytes = 0;
  for (const bytes& packet : packets) {
    EXPECT_LT(packet.size(), 1500u);
    // 12 bytes of RTP header and 4 of mode A header. Mode B cannot occur, as no macroblock entries
    // exist here.
    payload_bytes += packet.size() - 16;
  }
  EXPECT_LT(payload_bytes, stream.size());
}

TEST_F(StreamerFfmpeg, LastPictureIsCutAtTheStreamsEnd) {
  bytes stream = encode("176x144", "8");
  const std::vector<size_t> offsets = h263_clip_picture_offsets(stream);
  ASSERT_EQ(offsets.size(), 60u);
  stream.resize(offsets[3] + 100);  // three pictures and the start of a fourth
  store(stream);
  make(0);
  // The cut-off fourth picture counts as a picture too. The end of the stream closes it, and its
  // last packet carries the marker like that of a complete one.
  EXPECT_EQ(run_to_end(10), 4);
  EXPECT_EQ(join_rfc2190(packets), stream);
  EXPECT_EQ(rtp_packet_marker(packets.back().data()), 1);
}

// (b) Over loopback UDP to ffmpeg: its decode equals its decode of the file.
TEST_F(StreamerFfmpeg, FfmpegDecodesTheStreamLikeTheFile) {
  const bytes stream = encode("352x288", "10");
  // The name under which encode() left the clip; the two have to stay the same.
  const std::string clip = scratch_.path() + "/clip.h263";
  const std::string reference = scratch_.path() + "/reference.yuv";
  ASSERT_EQ(h263_clip_ffmpeg({"-i", clip, "-f", "rawvideo", "-pix_fmt", "yuv420p", reference}), 0);

  uint16_t port = 0;
  const int probe = loopback_udp_open(&port);  // a port nobody holds, freed for ffmpeg
  ASSERT_GE(probe, 0);
  close(probe);
  const std::string sdp = scratch_.path() + "/s.sdp";
  {
    std::ofstream file(sdp);
    file << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=t\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " << port
         << " RTP/AVP 34\n";
  }
  const std::string received = scratch_.path() + "/received.yuv";
  // ffmpeg gets no end signal over UDP, so the frame count is what makes it finish. If a picture
  // were lost, it would go on waiting for the 60th.
  ChildProcess ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist",
                       "file,udp,rtp", "-i", sdp, "-frames:v", "60", "-f", "rawvideo", "-pix_fmt",
                       "yuv420p", received});
  ASSERT_TRUE(ffmpeg.started());
  // Sends once ffmpeg's socket is bound.
  ASSERT_TRUE(wait_for_udp_queue(port, [](long queued) { return queued >= 0; }));
  const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = loopback_socket_address(port);
  store(stream);
  make(0);
  size_t sent = 0;
  // `sent` remembers how many collected packets have already gone out, so each tick sends only
  // those that it added.
  while (!vs_packet_streamer_ended(streamer_)) {
    run_ticks(1);
    for (; sent < packets.size(); ++sent)
      ASSERT_EQ(sendto(sender, packets[sent].data(), packets[sent].size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
                ssize_t(packets[sent].size()));
    // Paced by the receiver: the next picture goes once ffmpeg has read the last one.
    ASSERT_TRUE(wait_for_udp_queue(port, [](long queued) { return queued == 0; }));
  }
  close(sender);
  EXPECT_EQ(ffmpeg.wait(), 0);
  EXPECT_EQ(h263_clip_read(received), h263_clip_read(reference));
}

TEST(H263StreamTool, PlaysAFileToAUdpPort) {
  scratch_directory scratch;
  const std::string clip = scratch.path() + "/clip.h263";
  ASSERT_EQ(h263_clip_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=30", "-frames:v", "5",
                              "-c:v", "h263", "-threads", "1", "-ps", "1", "-qscale:v", "8", "-f",
                              "h263", clip}),
            0);
  const bytes stream = h263_clip_read(clip);
  uint16_t port = 0;
  // The socket is bound before the tool starts, so the datagrams wait in its queue while the test
  // waits for the tool to exit. The clip is kept to five small pictures, as the queue has to hold
  // all of them.
  const int receiver = loopback_udp_open(&port);
  ASSERT_GE(receiver, 0);
  const std::string sdp = scratch.path() + "/s.sdp";
  ChildProcess tool({std::string(TB_BIN_DIR) + "/h263_stream", clip, std::to_string(port), sdp});
  ASSERT_TRUE(tool.started());
  EXPECT_EQ(tool.wait(), 0);
  std::vector<bytes> datagrams;
  bytes buffer(65536);
  for (;;) {
    // The tool has exited, so all its datagrams are already queued on the loopback. The call does
    // not block, and the error it returns on an empty queue ends the loop.
    const ssize_t length = recv(receiver, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (length <= 0) break;
    datagrams.emplace_back(buffer.begin(), buffer.begin() + length);
  }
  close(receiver);
  EXPECT_EQ(join_rfc2190(datagrams), stream);
  // The iterator needs a stream it can modify, which a plain temporary cannot provide; the
  // dereferenced pointer can. The stream lives until the end of this statement, long enough to
  // read the whole file.
  const std::string text{std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(sdp)),
                         std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("m=video " + std::to_string(port) + " RTP/AVP 34"), std::string::npos);
}

}  // namespace
