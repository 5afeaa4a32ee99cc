// The H.263 decoder: the bit reader, the code tables walked as code trees against the codes of
// ITU-T H.263 written out separately here, synthetic pictures made with the encoder's bit
// writer for the error and edge cases, and streams made by ffmpeg's encoders decoded against
// ffmpeg's own decoder (the oracle), including the coding options the decoder refuses and
// damaged copies under the sanitizers.
#include "video/codec/h263_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "media/base/vdec_commands.h"
#include "platform/cpu.h"
#include "tests/support/h263_clip.h"
#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "video/codec/bitstream_writer.h"
#include "video/codec/mpb.h"
#include "video/vutil/surface.h"

namespace {

// --- Bit reader ---

TEST(BitstreamReader, CountsBitsFromTheStart) {
  // Seven is odd, so any 256 consecutive bytes of the pattern are all different, and a window
  // slide that drops or repeats bytes shows up as a wrong value at a definite index.
  std::vector<uint8_t> data(2000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  bitstream_reader reader{};
  bitstream_init(&reader, data.data(), int32_t(data.size()));
  EXPECT_EQ(bitstream_bits_read(&reader), 0);
  EXPECT_EQ(bitstream_bits_left(&reader), 16000);
  // 22 bits cover two whole bytes and the top six bits of the third: with data 3, 10, 17 that is
  // 49152 + 640 + 4 = 49796. The skip of 2 below drops the rest of that third byte, so the byte
  // loop starts aligned at index 3.
  EXPECT_EQ(bitstream_read(&reader, 22), (uint32_t{data[0]} << 14) | (data[1] << 6) | (data[2] >> 2));
  EXPECT_EQ(bitstream_bits_read(&reader), 22);
  // Reads across many window slides keep the byte sequence.
  bitstream_skip(&reader, 2);
  for (size_t i = 3; i < data.size(); ++i) ASSERT_EQ(bitstream_read(&reader, 8), data[i]) << i;
  EXPECT_EQ(bitstream_bits_left(&reader), 0);
  // Past the source's end: zeros, and the count goes negative.
  EXPECT_EQ(bitstream_read(&reader, 32), 0u);
  EXPECT_EQ(bitstream_bits_left(&reader), -32);
}

// The reader is pushed past its window by hand because ordinary reads would not leave it there.
// Refill has to report the condition and also bring the word pointer back to the window's start,
// so that later reads stay within the array.
TEST(BitstreamReader, RefillReportsAReaderPastItsWindow) {
  std::vector<uint8_t> data(4000, 0x5a);
  bitstream_reader reader{};
  bitstream_init(&reader, data.data(), int32_t(data.size()));
  EXPECT_EQ(bitstream_refill(&reader), 0);
  reader.word = reader.window + bitstream_window_words + 5;  // as if run past the window
  EXPECT_EQ(bitstream_refill(&reader), bitstream_past_window);
  EXPECT_EQ(reader.word, reader.window);
}

// --- Code tables ---

struct table_code {
  // Length counts bits and code is right-aligned, so leading zeros exist only through the length:
  // {3, 0x1} is 001 and {4, 0x1} is 0001. Both numbers are needed to tell codewords apart, which
  // is why expect_table uses the pair as its map key.
  int length;
  uint32_t code;
  uint16_t value;
};

// Each value is four times the macroblock type plus the two chroma pattern bits: 13 is type 3
// (intra) with pattern 01, and 16 is type 4 (intra with DQUANT) with pattern 00. The value 28 is
// the stuffing code. The predicted-picture table below uses the same packing.
const std::vector<table_code> mcbpc_i_standard = {
    {1, 0x1, 12}, {3, 0x1, 13}, {3, 0x2, 14}, {3, 0x3, 15}, {4, 0x1, 16}, {6, 0x1, 17}, {6, 0x2, 18},
    {6, 0x3, 19}, {9, 0x1, 28},
};
const std::vector<table_code> mcbpc_p_standard = {
    {1, 0x1, 0}, {4, 0x3, 1}, {4, 0x2, 2}, {6, 0x5, 3}, {3, 0x3, 4}, {7, 0x7, 5}, {7, 0x6, 6}, {9, 0x5, 7},
    {3, 0x2, 8}, {7, 0x5, 9}, {7, 0x4, 10}, {8, 0x5, 11}, {5, 0x3, 12}, {8, 0x4, 13}, {8, 0x3, 14},
    {7, 0x3, 15}, {6, 0x4, 16}, {9, 0x4, 17}, {9, 0x3, 18}, {9, 0x2, 19}, {9, 0x1, 28}, {11, 0x2, 20},
    {13, 0xc, 21}, {13, 0xe, 22}, {13, 0xf, 23},
};
// The values are the pattern as an inter macroblock reads it; an intra macroblock takes the
// complement. Code 0011 is therefore 15 here, while picture_writer::intra_mb sends it to mean that
// no luma block is coded.
const std::vector<table_code> cbpy_standard = {
    {4, 0x3, 15}, {5, 0x5, 14}, {5, 0x4, 13}, {4, 0x9, 12}, {5, 0x3, 11}, {4, 0x7, 10}, {6, 0x2, 9},
    {4, 0xb, 8}, {5, 0x2, 7}, {6, 0x3, 6}, {4, 0x5, 5}, {4, 0xa, 4}, {4, 0x4, 3}, {4, 0x8, 2}, {4, 0x6, 1},
    {2, 0x3, 0},
};
// The value is the vector difference in half-pels plus 32, so the one-bit code gives 32 for no
// difference, 011 gives 31 for -1 and 010 gives 33 for +1. The 64 entries fill 0 to 63 without a
// gap.
const std::vector<table_code> mvd_standard = {
    {1, 0x1, 32}, {3, 0x3, 31}, {3, 0x2, 33}, {4, 0x3, 30}, {4, 0x2, 34}, {5, 0x3, 29}, {5, 0x2, 35},
    {7, 0x7, 28}, {7, 0x6, 36}, {8, 0xb, 27}, {8, 0xa, 37}, {8, 0x9, 26}, {8, 0x8, 38}, {8, 0x7, 25},
    {8, 0x6, 39}, {10, 0x17, 24}, {10, 0x16, 40}, {10, 0x15, 23}, {10, 0x14, 41}, {10, 0x13, 22},
    {10, 0x12, 42}, {11, 0x23, 21}, {11, 0x22, 43}, {11, 0x21, 20}, {11, 0x20, 44}, {11, 0x1f, 19},
    {11, 0x1e, 45}, {11, 0x1d, 18}, {11, 0x1c, 46}, {11, 0x1b, 17}, {11, 0x1a, 47}, {11, 0x19, 16},
    {11, 0x18, 48}, {11, 0x17, 15}, {11, 0x16, 49}, {11, 0x15, 14}, {11, 0x14, 50}, {11, 0x13, 13},
    {11, 0x12, 51}, {11, 0x11, 12}, {11, 0x10, 52}, {11, 0xf, 11}, {11, 0xe, 53}, {11, 0xd, 10},
    {11, 0xc, 54}, {11, 0xb, 9}, {11, 0xa, 55}, {11, 0x9, 8}, {11, 0x8, 56}, {12, 0xf, 7}, {12, 0xe, 57},
    {12, 0xd, 6}, {12, 0xc, 58}, {12, 0xb, 5}, {12, 0xa, 59}, {12, 0x9, 4}, {12, 0x8, 60}, {12, 0x7, 3},
    {12, 0x6, 61}, {12, 0x5, 2}, {12, 0x4, 62}, {13, 0x7, 1}, {13, 0x6, 63}, {13, 0x5, 0},
};
// An entry packs the level in the low four bits, the run of zeros above it, and 4096 when the
// coefficient is the last of its block. For example 4114 = 4096 + 1 * 16 + 2 is last, run 1, level
// 2. Lengths leave out the sign bit that follows the codeword in the stream, and 65535 marks the
// escape code.
const std::vector<table_code> tcoef_standard = {
    {2, 0x2, 1}, {4, 0xf, 2}, {6, 0x15, 3}, {7, 0x17, 4}, {8, 0x1f, 5}, {9, 0x25, 6}, {9, 0x24, 7},
    {10, 0x21, 8}, {10, 0x20, 9}, {11, 0x7, 10}, {11, 0x6, 11}, {11, 0x20, 12}, {3, 0x6, 17}, {6, 0x14, 18},
    {8, 0x1e, 19}, {10, 0xf, 20}, {11, 0x21, 21}, {12, 0x50, 22}, {4, 0xe, 33}, {8, 0x1d, 34}, {10, 0xe, 35},
    {12, 0x51, 36}, {5, 0xd, 49}, {9, 0x23, 50}, {10, 0xd, 51}, {5, 0xc, 65}, {9, 0x22, 66}, {12, 0x52, 67},
    {5, 0xb, 81}, {10, 0xc, 82}, {12, 0x53, 83}, {6, 0x13, 97}, {10, 0xb, 98}, {12, 0x54, 99}, {6, 0x12, 113},
    {10, 0xa, 114}, {6, 0x11, 129}, {10, 0x9, 130}, {6, 0x10, 145}, {10, 0x8, 146}, {7, 0x16, 161},
    {12, 0x55, 162}, {7, 0x15, 177}, {7, 0x14, 193}, {8, 0x1c, 209}, {8, 0x1b, 225}, {9, 0x21, 241},
    {9, 0x20, 257}, {9, 0x1f, 273}, {9, 0x1e, 289}, {9, 0x1d, 305}, {9, 0x1c, 321}, {9, 0x1b, 337},
    {9, 0x1a, 353}, {11, 0x22, 369}, {11, 0x23, 385}, {12, 0x56, 401}, {12, 0x57, 417}, {4, 0x7, 4097},
    {9, 0x19, 4098}, {11, 0x5, 4099}, {6, 0xf, 4113}, {11, 0x4, 4114}, {6, 0xe, 4129}, {6, 0xd, 4145},
    {6, 0xc, 4161}, {7, 0x13, 4177}, {7, 0x12, 4193}, {7, 0x11, 4209}, {7, 0x10, 4225}, {8, 0x1a, 4241},
    {8, 0x19, 4257}, {8, 0x18, 4273}, {8, 0x17, 4289}, {8, 0x16, 4305}, {8, 0x15, 4321}, {8, 0x14, 4337},
    {8, 0x13, 4353}, {9, 0x18, 4369}, {9, 0x17, 4385}, {9, 0x16, 4401}, {9, 0x15, 4417}, {9, 0x14, 4433},
    {9, 0x13, 4449}, {9, 0x12, 4465}, {9, 0x11, 4481}, {10, 0x7, 4497}, {10, 0x6, 4513}, {10, 0x5, 4529},
    {10, 0x4, 4545}, {11, 0x24, 4561}, {11, 0x25, 4577}, {11, 0x26, 4593}, {11, 0x27, 4609}, {12, 0x58, 4625},
    {12, 0x59, 4641}, {12, 0x5a, 4657}, {12, 0x5b, 4673}, {12, 0x5c, 4689}, {12, 0x5d, 4705},
    {12, 0x5e, 4721}, {12, 0x5f, 4737}, {7, 0x3, 65535},
};

// Walks the table as a code tree: every input of `max_length` bits maps to one codeword whose
// every extension maps to the same entry (prefix-free), the codewords found are exactly the
// standard's, each with its value.
template <typename Table>
void expect_table(const Table& table, const std::vector<table_code>& standard, int max_length) {
  // The map keeps one entry per codeword although a short one is met many times: with 13-bit
  // inputs a 2-bit codeword turns up for 2048 prefixes. Its size can then be compared with the
  // standard's list.
  std::map<std::pair<int, uint32_t>, uint16_t> found;
  for (uint32_t prefix = 0; prefix < (1u << max_length); ++prefix) {
    // The lookup takes its bits from the top of a 32-bit word, so the prefix is moved up against
    // bit 31 and the bits below it are zero.
    const uint32_t lookahead = prefix << (32 - max_length);
    const h263_vlc_entry e = h263_vlc_lookup(table, lookahead);
    // Length 0 means that no codeword starts with these bits. Such inputs are passed over here; a
    // codeword missing from the table is caught by the size comparison and the search further
    // down.
    if (e.length == 0) continue;
    ASSERT_LE(e.length, max_length);
    found[{e.length, lookahead >> (32 - e.length)}] = e.value;
    // Every input starting with this codeword gives the same entry.
    const uint32_t codeword_bits = lookahead & ~((e.length == 32 ? 0u : ~0u >> e.length));
    // Filling the bits after the codeword with ones gives the extension furthest from all zeros.
    // Each loop input is compared with this one, so all inputs that share the codeword are tied to
    // the same entry.
    const h263_vlc_entry again = h263_vlc_lookup(table, codeword_bits | (~0u >> e.length));
    ASSERT_EQ(again.length, e.length);
    ASSERT_EQ(again.value, e.value);
  }
  // Equal sizes together with finding each standard code make the two sets equal. The search alone
  // would let an extra codeword in the table go unnoticed.
  ASSERT_EQ(found.size(), standard.size());
  for (const table_code& c : standard) {
    const auto it = found.find({c.length, c.code});
    ASSERT_NE(it, found.end()) << c.length << " " << c.code;
    EXPECT_EQ(it->second, c.value) << c.length << " " << c.code;
  }
  // For two different codewords, the longer one is shifted down to the shorter one's length and
  // must not equal it. For example 001 against 1 gives 0, which differs. With equal lengths the
  // shift is 0 and the codes themselves are compared.
  for (const auto& [a, value_a] : found)
    for (const auto& [b, value_b] : found)
      if (a != b && a.first <= b.first) {
        ASSERT_NE(b.second >> (b.first - a.first), a.second) << "prefix";
      }
}

TEST(H263DecTables, AreTheStandardsCodes) {
  const h263_dec_tables& t = h263_dec_table_constants;
  expect_table(t.mcbpc_i, mcbpc_i_standard, 13);
  expect_table(t.mcbpc_p, mcbpc_p_standard, 13);
  expect_table(t.cbpy, cbpy_standard, 13);
  expect_table(t.mvd, mvd_standard, 13);
  expect_table(t.tcoef, tcoef_standard, 13);
  EXPECT_EQ(t.mb_type_flags[0], 0x14);
  EXPECT_EQ(t.mb_type_flags[4], 0x0a);
  EXPECT_EQ(t.mb_type_flags[5], 0x3c);
}

// The tables are shown to take at least 768 bytes, so a room of 767 is too small whatever their
// exact size, and the copy has to stop with the fatal error instead of writing past the room.
TEST(H263DecTables, CopyNeedsRoomForTheTables) {
  std::vector<uint8_t> room(sizeof(h263_dec_tables));
  copy_dec_tables(room.data(), room.size());
  EXPECT_EQ(std::memcmp(room.data(), &h263_dec_table_constants, room.size()), 0);
  EXPECT_GE(sizeof(h263_dec_tables), 768u);
  EXPECT_MEDIA_FATAL(copy_dec_tables(room.data(), 767), "copy_dec_tables failed");
}

TEST(H263DecPsupp, FieldMarksAndTheWalksBound) {
  const uint8_t top[] = {0x00, 0xe1, 0x0a};
  // The high half of a record's first byte is its type and the low half the number of bytes that
  // follow. The walk must step over the empty record 00 in the first array, and here e2 claims two
  // bytes, of which 1b carries the mark in its low half.
  const uint8_t bottom[] = {0xe2, 0x1b, 0x00};
  EXPECT_EQ(h263_dec_psupp_flags(top, 3), h263_flag_top_field);
  EXPECT_EQ(h263_dec_psupp_flags(bottom, 3), h263_flag_bottom_field);
  // A record claiming more bytes than were kept ends the walk (ASan sees any read beyond).
  const auto* cut = new uint8_t[1]{0xef};
  EXPECT_EQ(h263_dec_psupp_flags(cut, 1), 0);
  delete[] cut;
}

// --- Synthetic pictures ---

class picture_writer {
 public:
  // The writer is bound to this object's own staging and output arrays, so a picture_writer has to
  // stay where it was built; the header cases take it by reference. The output holds 65536 bytes,
  // far more than the synthetic QCIF pictures need.
  picture_writer() : output_(1 << 16) {
    bitstream_out_attach(&writer_, staging_, sizeof staging_);
    bitstream_out_init(&writer_, output_.data(), int32_t(output_.size()));
  }
  void bits(uint32_t value, int count) {
    bitstream_out_bits(&writer_, value, count);
    EXPECT_TRUE(bitstream_out(&writer_, false));
  }
  // The position counts bits and is rounded up to whole bytes: a bare baseline header has 22 + 8 +
  // 8 + 5 + 5 + 1 + 1 = 50 bits and gives 7 bytes. The writer is finished first so that the staged
  // bits have reached the output. Call this once, after the last field.
  std::vector<uint8_t> finish() {
    EXPECT_TRUE(bitstream_out_finish(&writer_));
    return {output_.begin(), output_.begin() + (bitstream_out_position(&writer_) + 7) / 8};
  }
  // Baseline header: QCIF (format 2), no options.
  void baseline_header(int tr, int coding_type, int quantiser, int format = 2,
                       const std::vector<uint8_t>& psupp = {}) {
    bits(0x20, 22);
    bits(uint32_t(tr), 8);
    bits(0x80 | uint32_t(format), 8);  // 1 0 split doc freeze format
    // The coding type (0 intra, 1 predicted) lands in the top bit of five. The four zeros after it
    // switch off unrestricted vectors, arithmetic coding, advanced prediction and PB-frames.
    bits(uint32_t(coding_type) << 4, 5);
    bits(uint32_t(quantiser), 5);
    bits(0, 1);  // CPM
    // A 1 announces each supplemental byte and a 0 ends the list, so the two bytes e1 0a cost 18
    // bits and the closing bit follows even when the list is empty.
    for (uint8_t byte : psupp) {
      bits(1, 1);  // PEI
      bits(byte, 8);
    }
    bits(0, 1);  // PEI
  }
  // The number has to be at least 1: seventeen bits of value 1 followed by five zero bits are
  // exactly the 22-bit picture start code that baseline_header writes.
  void gob_header(int number, int quantiser) {
    bits(1, 17);
    bits(uint32_t(number), 5);
    bits(0, 2);
    bits(uint32_t(quantiser), 5);
  }
  // An intra macroblock with no AC level: INTRA (or INTRA+Q with a DQUANT code), CBPY(I) 0,
  // the six INTRADC bytes.
  void intra_mb(const uint8_t (&dc)[6], int dquant = -1, bool in_p_picture = false) {
    if (in_p_picture) bits(0, 1);  // COD
    if (in_p_picture)
      bits(dquant < 0 ? 0x3 : 0x4, dquant < 0 ? 5 : 6);  // MCBPC(P) 00011 / 000100
    else
      bits(dquant < 0 ? 1 : 1, dquant < 0 ? 1 : 4);  // MCBPC(I) 1 / 0001
    // The order is fixed by the syntax: block patterns, then DQUANT if the type announces it, then
    // the six INTRADC bytes. The type codes above carry chroma pattern 00, so with no luma block
    // coded either, the next macroblock starts right after the sixth byte.
    bits(0x3, 4);  // CBPY 0011: no luma block coded in an intra macroblock
    if (dquant >= 0) bits(uint32_t(dquant), 2);
    for (uint8_t v : dc) bits(v, 8);
  }

 private:
  bitstream_writer writer_{};
  uint32_t staging_[bitstream_staging_bytes / 4] = {};
  std::vector<uint8_t> output_;
};

// An INTRADC code stands for eight times its value and the DC coefficient is eight times the
// block's mean, so code 100 decodes to a block of samples that are all 100.
constexpr uint8_t flat[6] = {100, 100, 100, 100, 100, 100};
constexpr int qcif_columns = 11, qcif_rows = 9;

struct decoder_deleter {
  void operator()(h263_decoder* d) const { h263_decoder_destroy(d); }
};
using decoder_ptr = std::unique_ptr<h263_decoder, decoder_deleter>;

// 352 x 288 is the largest picture the tests decode; smaller ones share the same limits. Passing 0
// for cpu selects the plain routines.
decoder_ptr make_decoder(uint32_t cpu = platform_cpu_flags()) {
  h263dec_params params{};
  params.width = 352;
  params.height = 288;
  params.reference_slots = 3;
  return decoder_ptr(h263_decoder_create(&params, cpu));
}

// Start only hands over the bytes and decode_picture does the work, so the vector has to live
// through both calls. A temporary passed as the argument does.
int32_t decode(h263_decoder* d, const std::vector<uint8_t>& picture) {
  h263_decoder_start(d, picture.data(), int32_t(picture.size()));
  return h263_decode_picture(d);
}

// The map has one extra row above and one extra column to the left of the picture, so macroblock
// (0, 0) lies at map_stride + 1. The quantiser map read in DquantSteps is laid out the same way.
int16_t state_of(const h263_decoder* d, int row, int column) {
  return d->state_map[(row + 1) * d->map_stride + column + 1];
}

uint8_t luma_at(h263_decoder* d, int x, int y) {
  surface out{};
  EXPECT_TRUE(h263_decoder_output(d, &out));
  return out.y[y * out.stride + x];
}

// QCIF has 11 columns, an odd number, so alternating by index makes a checkerboard. Sample (175,
// 143) belongs to macroblock 8 * 11 + 10 = 98, an even index, and therefore shows the 255 code as
// 128.
TEST(H263Decoder, FlatIntraPictureAndIntradc255) {
  picture_writer w;
  w.baseline_header(0, 0, 8);
  for (int i = 0; i < qcif_columns * qcif_rows; ++i) {
    const uint8_t dc255[6] = {255, 255, 255, 255, 255, 255};
    w.intra_mb(i % 2 ? flat : dc255);
  }
  auto d = make_decoder();
  ASSERT_EQ(decode(d.get(), w.finish()), 0);
  EXPECT_EQ(luma_at(d.get(), 0, 0), 128);  // 255 stands for 1024
  EXPECT_EQ(luma_at(d.get(), 16, 0), 100);
  EXPECT_EQ(luma_at(d.get(), 175, 143), 128);
  EXPECT_EQ(d->mb_count, uint32_t(qcif_columns * qcif_rows));
}

// The stream ends inside the fourth macroblock, whose third luma block has the forbidden INTRADC
// code 0. The macroblocks after it were never sent, so row 1 must be pending as well. The mask on
// macroblock 2 leaves its type in the low byte, apart from the concealment marks above it.
TEST(H263Decoder, IntradcZeroIsAnErrorAndConcealed) {
  picture_writer w;
  w.baseline_header(0, 0, 8);
  for (int i = 0; i < 3; ++i) w.intra_mb(flat);
  const uint8_t bad[6] = {100, 100, 0, 100, 100, 100};
  w.intra_mb(bad);
  auto d = make_decoder();
  EXPECT_EQ(decode(d.get(), w.finish()), h263_dec_bad_intradc);
  // Decoded as intra, then taken into the concealed row with the failed macroblock.
  EXPECT_EQ(state_of(d.get(), 0, 2) & 0xff, h263_mb_intra);
  EXPECT_TRUE(state_of(d.get(), 0, 3) & h263_state_pending);
  EXPECT_TRUE(state_of(d.get(), 1, 0) & h263_state_pending);
}

// Each later group has its own brightness, 20 times its number, so a group decoded into the wrong
// rows would show: 40 in row 2 and 160 in row 8. The result still reports the first error although
// the groups from 2 on decode normally.
TEST(H263Decoder, ErrorInGroupZeroResynchronisesAtGroupTwo) {
  picture_writer w;
  w.baseline_header(0, 0, 8);
  const uint8_t bad[6] = {0, 100, 100, 100, 100, 100};
  w.intra_mb(bad);
  for (int i = 1; i < qcif_columns; ++i) w.intra_mb(flat);
  for (int group = 1; group < qcif_rows; ++group) {
    w.gob_header(group, 8);
    const uint8_t value[6] = {uint8_t(group * 20), uint8_t(group * 20), uint8_t(group * 20),
                              uint8_t(group * 20), 128, 128};
    for (int i = 0; i < qcif_columns; ++i) w.intra_mb(value);
  }
  auto d = make_decoder();
  EXPECT_EQ(decode(d.get(), w.finish()), h263_dec_bad_intradc);
  for (int column = 0; column < qcif_columns; ++column) {
    EXPECT_TRUE(state_of(d.get(), 0, column) & h263_state_pending);
    EXPECT_TRUE(state_of(d.get(), 1, column) & h263_state_pending) << "group 1 is not taken";
    EXPECT_EQ(state_of(d.get(), 2, column), h263_mb_intra);
  }
  EXPECT_EQ(luma_at(d.get(), 5, 2 * 16 + 3), 40);
  EXPECT_EQ(luma_at(d.get(), 170, 8 * 16 + 3), 160);
}

// The two-bit codes 0, 1, 2 and 3 change the quantiser by -1, -2, +1 and +2. From 10, the codes 0,
// 1, 2 give 9, 7, 8. The failing cases leave the range 1 to 31: 31 + 2 = 33, 2 - 2 = 0 and 1 - 1 =
// 0.
TEST(H263Decoder, DquantSteps) {
  struct dquant_case {
    int pquant;
    std::vector<int> codes;
    int32_t result;
    std::vector<int> quantisers;  // of the macroblocks after the first
  };
  const dquant_case cases[] = {
      {10, {3, 3}, 0, {12, 14}},
      {10, {0, 1, 2}, 0, {9, 7, 8}},
      {31, {3}, h263_dec_bad_quantiser, {}},
      {2, {1}, h263_dec_bad_quantiser, {}},
      {1, {0}, h263_dec_bad_quantiser, {}},
  };
  for (const dquant_case& c : cases) {
    picture_writer w;
    w.baseline_header(0, 0, c.pquant);
    w.intra_mb(flat);
    for (int code : c.codes) w.intra_mb(flat, code);
    for (int i = 1 + int(c.codes.size()); i < qcif_columns * qcif_rows; ++i) w.intra_mb(flat);
    auto d = make_decoder();
    EXPECT_EQ(decode(d.get(), w.finish()), c.result) << c.pquant;
    // Index map_stride + 2 is row 0, column 1, the first macroblock that carries a DQUANT code;
    // macroblock 0 keeps the picture's own quantiser and is not checked.
    for (size_t i = 0; i < c.quantisers.size(); ++i)
      EXPECT_EQ(d->quantiser_map[d->map_stride + 2 + int(i)], c.quantisers[i]);
    if (c.result) {
      EXPECT_TRUE(state_of(d.get(), 0, 1) & h263_state_pending);
    }
  }
}

// A predicted picture arrives first, so there is nothing to copy from. The decoder reports this
// but still produces a picture, and its macroblocks count as not coded rather than concealed.
// Black is luma 0 with chroma 128.
TEST(H263Decoder, MissingReferenceDecodesAgainstBlack) {
  picture_writer w;
  w.baseline_header(1, 1, 8);
  for (int i = 0; i < qcif_columns * qcif_rows; ++i) w.bits(1, 1);  // COD: not coded
  auto d = make_decoder();
  EXPECT_EQ(decode(d.get(), w.finish()), h263_dec_reference_missing);
  surface out{};
  ASSERT_TRUE(h263_decoder_output(d.get(), &out));
  EXPECT_EQ(out.y[0], 0);
  EXPECT_EQ(out.y[143 * out.stride + 175], 0);
  EXPECT_EQ(out.u[0], 128);
  EXPECT_EQ(state_of(d.get(), 4, 4), h263_state_not_coded);
}

TEST(H263Decoder, PictureSizeOutsideTheLimitsChangesNothing) {
  // PLUSPTYPE, custom format 64 x 144.
  picture_writer w;
  w.bits(0x20, 22);
  w.bits(0, 8);
  w.bits(0x87, 8);       // 1 0 0 0 0 111: PLUSPTYPE
  w.bits(1, 3);          // UFEP
  w.bits(6u << 15 | 8, 18);  // custom format, no option, 1000
  w.bits(1, 9);          // I picture, 001
  w.bits(0, 1);          // CPM
  w.bits(2, 4);          // pixel aspect 12:11
  // The width is sent as a quarter less one, 15 for 64 pixels, and the height as a plain quarter,
  // 36 for 144 lines, with a marker bit of 1 between them.
  w.bits(64 / 4 - 1, 9);
  w.bits(1, 1);
  w.bits(144 / 4, 9);
  w.bits(8, 5);
  w.bits(0, 1);
  auto d = make_decoder();
  const int32_t id_before = mpb_current_id(d->buffer);
  EXPECT_EQ(decode(d.get(), w.finish()), h263_dec_bad_size);
  // The parsed width is already stored when the size is refused. What must stay untouched is the
  // picture buffer's current id, the picture count and the current picture.
  EXPECT_EQ(d->width, 64);
  EXPECT_EQ(mpb_current_id(d->buffer), id_before);
  EXPECT_EQ(d->picture_counter, 0u);
  EXPECT_EQ(d->picture, nullptr);
}

TEST(H263Decoder, HeaderErrors) {
  struct header_case {
    std::function<void(picture_writer&)> write;
    int32_t result;
  };
  const header_case cases[] = {
      {[](picture_writer& w) { w.bits(0xffff, 16); }, h263_dec_no_start_code},
      {[](picture_writer& w) {
         w.bits(0x20, 22);
         w.bits(0, 8);
         // 0xc2 is 1100 0010: the second bit must be 0. The other cases break one field each in
         // the same way: source format 0, an option field ending in 1001 instead of 1000, and a
         // picture-type field ending in 011 instead of 001.
         w.bits(0xc2, 8);
       },
       h263_dec_bad_ptype},
      {[](picture_writer& w) {
         w.bits(0x20, 22);
         w.bits(0, 8);
         w.bits(0x80, 8);
       },
       h263_dec_forbidden_format},
      {[](picture_writer& w) {
         w.bits(0x20, 22);
         w.bits(0, 8);
         w.bits(0x87, 8);
         w.bits(1, 3);
         w.bits(2u << 15 | 9, 18);
       },
       h263_dec_bad_opptype},
      {[](picture_writer& w) {
         w.bits(0x20, 22);
         w.bits(0, 8);
         w.bits(0x87, 8);
         w.bits(1, 3);
         w.bits(2u << 15 | 8, 18);
         w.bits(3, 9);
       },
       h263_dec_bad_mpptype},
  };
  for (const header_case& c : cases) {
    picture_writer w;
    c.write(w);
    // The 32 zero bits give the parser something to read after the faulty field, so the result
    // comes from that field and not from running out of data.
    w.bits(0, 32);
    // The bytes need a name here because the decoder is started in one statement and reads them in
    // the next; a temporary would be gone by then.
    const std::vector<uint8_t> bytes = w.finish();
    auto d = make_decoder();
    h263_decoder_start(d.get(), bytes.data(), int32_t(bytes.size()));
    EXPECT_EQ(h263_dec_read_picture_header(d.get()), c.result);
  }
}

// The luma argument is used directly as the INTRADC code, so it comes back as the sample value,
// except that 0 is refused and 255 decodes to 128.
std::vector<uint8_t> flat_intra_picture(int tr, uint8_t luma, const std::vector<uint8_t>& psupp) {
  picture_writer w;
  w.baseline_header(tr, 0, 8, 2, psupp);
  const uint8_t dc[6] = {luma, luma, luma, luma, 128, 128};
  for (int i = 0; i < qcif_columns * qcif_rows; ++i) w.intra_mb(dc);
  return w.finish();
}

TEST(H263Decoder, FieldMarksInterleaveTheFieldPair) {
  auto d = make_decoder();
  // Top field (PSUPP record type 14 with mark 10), then the bottom field (mark 11).
  ASSERT_EQ(decode(d.get(), flat_intra_picture(0, 50, {0xe1, 0x0a})), 0);
  EXPECT_EQ(d->flags & h263_flag_top_field, h263_flag_top_field);
  // One field alone makes no frame yet. Only the second decode, with the opposite mark, joins the
  // pair into a surface of twice the height, top field in the even rows.
  EXPECT_EQ(d->field_frame, nullptr);
  ASSERT_EQ(decode(d.get(), flat_intra_picture(1, 200, {0xe1, 0x0b})), 0);
  surface out{};
  ASSERT_TRUE(h263_decoder_output(d.get(), &out));
  EXPECT_EQ(out.height, 2 * 144);
  for (int row = 0; row < out.height; ++row) ASSERT_EQ(out.y[row * out.stride + 7], row % 2 ? 200 : 50) << row;
  // A picture without marks drops the field frame.
  ASSERT_EQ(decode(d.get(), flat_intra_picture(2, 90, {})), 0);
  EXPECT_EQ(d->field_frame, nullptr);
  ASSERT_TRUE(h263_decoder_output(d.get(), &out));
  EXPECT_EQ(out.height, 144);
  EXPECT_EQ(out.y[0], 90);
}

TEST(H263Decoder, PicturesNumberedByTemporalReference) {
  h263dec_params params{};
  params.width = 176;
  params.height = 144;
  params.reference_slots = 3;
  // With this option the buffer id is the picture's temporal reference, so 37 and 38 are visible
  // as ids. The second picture sends only skip bits; its sample value of 60 can come only from the
  // picture with id 37.
  params.option_word = h263_dec_create_ids_by_tr;
  decoder_ptr d(h263_decoder_create(&params, 0));
  ASSERT_EQ(decode(d.get(), flat_intra_picture(37, 60, {})), 0);
  EXPECT_EQ(mpb_current_id(d->buffer), 37);
  // A predicted picture of all-skipped macroblocks copies its reference (id 37).
  picture_writer w;
  w.baseline_header(38, 1, 8);
  for (int i = 0; i < qcif_columns * qcif_rows; ++i) w.bits(1, 1);
  ASSERT_EQ(decode(d.get(), w.finish()), 0);
  EXPECT_EQ(mpb_current_id(d->buffer), 38);
  EXPECT_EQ(luma_at(d.get(), 100, 100), 60);
}

// --- ffmpeg's streams ---

struct ffmpeg_stream {
  std::string name;
  std::vector<std::string> options;  // after the input
  int width;
  int height;
};

// The options sit between the input and the output because ffmpeg applies them to the file that
// follows. The stream also stays on disk under the case's name, where the reference decode and the
// command-line tool read it again.
std::vector<uint8_t> make_stream(const scratch_directory& dir, const ffmpeg_stream& s, int frames) {
  const std::string path = dir.path() + "/" + s.name + ".263";
  std::vector<std::string> arguments = {"-f", "lavfi", "-i",
                                        "testsrc2=size=" + std::to_string(s.width) + "x" +
                                            std::to_string(s.height) + ":rate=30",
                                        "-frames:v", std::to_string(frames)};
  arguments.insert(arguments.end(), s.options.begin(), s.options.end());
  arguments.insert(arguments.end(), {"-f", "h263", path});
  EXPECT_EQ(h263_clip_ffmpeg(arguments), 0) << s.name;
  return h263_clip_read(path);
}

// Plane a has a stride while b is tightly packed. Equal planes return 99 to avoid dividing by
// zero. The peak is only ever raised, so one variable passed for all three planes gathers the
// largest error of the picture.
double plane_psnr(const uint8_t* a, int stride, const uint8_t* b, int width, int height, int* peak) {
  double sum = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int e = a[y * stride + x] - b[y * width + x];
      sum += e * e;
      *peak = std::max(*peak, std::abs(e));
    }
  return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * width * height / sum);
}

class H263DecoderAgainstFfmpeg : public testing::TestWithParam<ffmpeg_stream> {};

TEST_P(H263DecoderAgainstFfmpeg, EveryPictureWithin50dB) {
  const ffmpeg_stream& s = GetParam();
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  const std::vector<uint8_t> stream = make_stream(dir, s, 90);
  const std::string reference_path = dir.path() + "/reference.yuv";
  // Passthrough timing keeps one output frame per coded picture. Duplicated or dropped frames
  // would shift the reference against the stream and break the size check below.
  ASSERT_EQ(h263_clip_ffmpeg({"-f", "h263", "-i", dir.path() + "/" + s.name + ".263", "-fps_mode", "passthrough",
                              "-f", "rawvideo", "-pix_fmt", "yuv420p", reference_path}),
            0);
  const std::vector<uint8_t> reference = oracle_read_file(reference_path);
  const size_t frame_bytes = size_t(s.width) * s.height * 3 / 2;
  const auto pictures = h263_clip_pictures(stream);
  ASSERT_EQ(pictures.size(), 90u);
  ASSERT_EQ(reference.size(), pictures.size() * frame_bytes);
  // One decoder runs through the whole stream, since each predicted picture needs the one before
  // it, and small differences may add up between intra pictures. The 50 dB floor allows a mean
  // squared error of about 0.65; an error of 1 in every sample gives 48.1 dB and fails.
  auto d = make_decoder();
  int intra = 0;
  for (size_t n = 0; n < pictures.size(); ++n) {
    ASSERT_EQ(decode(d.get(), pictures[n]), 0) << n;
    surface out{};
    ASSERT_TRUE(h263_decoder_output(d.get(), &out));
    ASSERT_EQ(out.width, s.width);
    ASSERT_EQ(out.height, s.height);
    const uint8_t* r = reference.data() + n * frame_bytes;
    const int cw = s.width / 2, ch = s.height / 2;
    int peak = 0;
    const double psnr[3] = {plane_psnr(out.y, out.stride, r, s.width, s.height, &peak),
                            plane_psnr(out.u, out.chroma_stride, r + s.width * s.height, cw, ch, &peak),
                            plane_psnr(out.v, out.chroma_stride, r + s.width * s.height * 5 / 4, cw, ch, &peak)};
    for (double p : psnr) EXPECT_GE(p, 50.0) << "picture " << n;
    if (d->coding_type == 0) {
      ++intra;
      EXPECT_LE(peak, 2) << "intra picture " << n;
    }
  }
  // With an intra picture at least every 15 pictures, 90 pictures hold at least 6, so the stricter
  // peak check cannot pass by never having run.
  EXPECT_GE(intra, 6);
}

std::vector<ffmpeg_stream> baseline_streams() {
  std::vector<ffmpeg_stream> streams;
  for (auto [w, h] : {std::pair{176, 144}, std::pair{352, 288}})
    for (int q : {2, 8, 31})
      for (bool packets : {false, true}) {
        ffmpeg_stream s{std::string(w == 176 ? "qcif" : "cif") + "_q" + std::to_string(q) + (packets ? "_ps500" : ""),
                        {"-c:v", "h263", "-threads", "1", "-g", "15", "-qscale:v", std::to_string(q)},
                        w,
                        h};
        if (packets) s.options.insert(s.options.end(), {"-ps", "500"});
        streams.push_back(s);
      }
  // These sizes are not among the baseline formats and need the extended header. 100 is also not a
  // multiple of 16: the picture is coded as 7 x 7 macroblocks, 112 samples each way, and the
  // output must still report 100 x 100.
  for (auto [w, h] : {std::pair{320, 240}, std::pair{100, 100}})
    streams.push_back({"plus_" + std::to_string(w), {"-c:v", "h263p", "-threads", "1", "-g", "15", "-qscale:v", "5"}, w, h});
  return streams;
}

INSTANTIATE_TEST_SUITE_P(Streams, H263DecoderAgainstFfmpeg, testing::ValuesIn(baseline_streams()),
                         [](const auto& info) { return info.param.name; });

TEST(H263Decoder, RefusesCodingOptionsItDoesNotDecode) {
  // The last entry sets no coding option, only four threads, and is refused like the rest. That is
  // why the streams meant to decode ask for one thread. A macroblock count of 0 shows that the
  // refusal comes before any macroblock is decoded.
  const ffmpeg_stream streams[] = {
      {"obmc", {"-c:v", "h263", "-threads", "1", "-obmc", "1"}, 176, 144},
      {"p_umv", {"-c:v", "h263p", "-threads", "1", "-umv", "1"}, 176, 144},
      {"p_aiv", {"-c:v", "h263p", "-threads", "1", "-aiv", "1"}, 176, 144},
      {"p_obmc", {"-c:v", "h263p", "-threads", "1", "-obmc", "1"}, 176, 144},
      {"p_aic", {"-c:v", "h263p", "-threads", "1", "-flags", "+aic"}, 176, 144},
      {"p_loop", {"-c:v", "h263p", "-threads", "1", "-flags", "+loop"}, 176, 144},
      {"p_slices", {"-c:v", "h263p", "-threads", "1", "-structured_slices", "1"}, 176, 144},
      {"p_threads", {"-c:v", "h263p", "-threads", "4"}, 352, 288},
  };
  scratch_directory dir;
  for (const ffmpeg_stream& s : streams) {
    const auto pictures = h263_clip_pictures(make_stream(dir, s, 8));
    ASSERT_EQ(pictures.size(), 8u) << s.name;
    auto d = make_decoder();
    for (const auto& picture : pictures) {
      EXPECT_EQ(decode(d.get(), picture), h263_dec_unsupported) << s.name;
      EXPECT_EQ(d->mb_count, 0u) << s.name;
    }
  }
}

// The command-line decoder: one line per picture, I420 at the decoded size, exit status 0 only
// when every picture decoded cleanly.
TEST(H263DecodeTool, PrintsResultsAndWritesI420) {
  scratch_directory dir;
  struct tool_case {
    ffmpeg_stream stream;
    int exit_status;
    std::string lines;
  };
  const tool_case cases[] = {
      {{"tool_clean", {"-c:v", "h263", "-threads", "1", "-qscale:v", "8"}, 176, 144}, 0, "0 0\n1 0\n2 0\n"},
      {{"tool_umv", {"-c:v", "h263p", "-threads", "1", "-umv", "1"}, 176, 144}, 1, "0 19\n1 19\n2 19\n"},
  };
  for (const tool_case& c : cases) {
    (void)make_stream(dir, c.stream, 3);
    const std::string output = dir.path() + "/" + c.stream.name + ".yuv";
    std::string lines;
    EXPECT_EQ(oracle_tool_run({std::string(TB_BIN_DIR) + "/h263_decode", dir.path() + "/" + c.stream.name + ".263", output},
                              &lines),
              c.exit_status);
    EXPECT_EQ(lines, c.lines);
    // Refused pictures are written too: both cases must give three frames of 176 * 144 * 3 / 2 =
    // 38016 bytes, so a frame's place in the file matches its number in the printed lines.
    EXPECT_EQ(oracle_read_file(output).size(), 3u * 176 * 144 * 3 / 2);
  }
}

TEST(H263Decoder, DamagedCopiesRunClean) {
  scratch_directory dir;
  const ffmpeg_stream s{"damage", {"-c:v", "h263", "-threads", "1", "-g", "4", "-qscale:v", "8", "-ps", "300"}, 176, 144};
  const auto pictures = h263_clip_pictures(make_stream(dir, s, 6));
  ASSERT_EQ(pictures.size(), 6u);
  // The same decoder takes all the damaged pictures in turn, so whatever state one of them leaves
  // behind is carried into the next.
  auto d = make_decoder();
  // Truncated copies of every picture.
  for (const auto& picture : pictures)
    for (size_t length = 0; length < picture.size(); length += 7) {
      // The lengths start at 0, so an empty picture is tried as well. The result is ignored
      // because a cut may fall anywhere; what counts is that the decoder returns without a bad
      // read.
      std::vector<uint8_t> cut(picture.begin(), picture.begin() + long(length));
      (void)decode(d.get(), cut);
    }
  // Every byte of an intra and of a predicted picture flipped in turn, each after a clean
  // intra picture so that the predicted one has its reference.
  int errors = 0;
  for (size_t which : {size_t{0}, size_t{1}}) {
    for (size_t i = 0; i < pictures[which].size(); ++i) {
      // Apart from supplying the reference, this requires a clean result straight after the
      // previous damaged picture, so no error may stick in the decoder. The decode after the loops
      // does the same for the last one.
      ASSERT_EQ(decode(d.get(), pictures[0]), 0);
      std::vector<uint8_t> damaged = pictures[which];
      damaged[i] ^= 0xff;
      errors += decode(d.get(), damaged) != 0;
    }
  }
  // A flipped byte can still form valid codes, so no exact number of errors is expected, only that
  // some of the damage is noticed.
  EXPECT_GT(errors, 0);
  ASSERT_EQ(decode(d.get(), pictures[0]), 0);
}

}  // namespace
