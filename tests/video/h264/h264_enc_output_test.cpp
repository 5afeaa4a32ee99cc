// H.264 encoder output: the code buffer and bit writer against tools/h264_stream.py's bit
// concatenation, emulation prevention against its removal, the parameter sets written by
// build/bin/h264_encode read back by tshark and by the tool's parser, the level and aspect
// rules, the compatible packetiser's STAP-A and FU-A packets judged by tshark and
// depacketised by the tool, and the packet list's limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "media/base/venc_commands.h"
#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "video/codec/rtp_header.h"
#include "video/h264/h264_enc_bits.h"
#include "video/h264/h264_enc_param_sets.h"
#include "video/h264/h264_enc_rtp.h"
#include "video/vutil/surface.h"

namespace {

using bytes = std::vector<uint8_t>;
using testing::HasSubstr;

const std::string kTool = std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py";

bool write_file(const std::string& path, const bytes& data) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(file);
}

bytes read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(file), {});
}

std::string hex(const bytes& data) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : data) text += {digits[b >> 4], digits[b & 15]};
  return text;
}

// 4-byte big-endian length before each unit (the tool's "nals" container).
bytes nal_list(const std::vector<bytes>& units) {
  bytes out;
  for (const bytes& unit : units) {
    const uint32_t n = uint32_t(unit.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::vector<bytes> split_nal_list(const bytes& data) {
  std::vector<bytes> units;
  for (size_t p = 0; p + 4 <= data.size();) {
    const size_t n = size_t(data[p]) << 24 | size_t(data[p + 1]) << 16 |
                     size_t(data[p + 2]) << 8 | data[p + 3];
    units.emplace_back(data.begin() + long(p + 4), data.begin() + long(p + 4 + n));
    p += 4 + n;
  }
  return units;
}

// Records: a 2-byte big-endian length, then the packet.
bytes records(const std::vector<bytes>& packets) {
  bytes out;
  for (const bytes& packet : packets) {
    out.push_back(uint8_t(packet.size() >> 8));
    out.push_back(uint8_t(packet.size()));
    out.insert(out.end(), packet.begin(), packet.end());
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A direct sink that keeps what it is sent.
struct capture_sink {
  explicit capture_sink(int32_t buffer_bytes, int32_t maximum = 1500)
      : buffer(new uint8_t[size_t(buffer_bytes)]) {  // exact size: ASan sees an overrun
    sink = {maximum, this, buffer.get(), &capture_sink::send, buffer_bytes};
  }
  static void send(void* user, uint8_t* packet, int32_t length, uint32_t*) {
    static_cast<capture_sink*>(user)->packets.emplace_back(packet, packet + length);
  }
  std::unique_ptr<uint8_t[]> buffer;
  venc_packet_sink sink;
  std::vector<bytes> packets;
};

// An output over a small packet list, started for a frame.
struct output_fixture {
  explicit output_fixture(int32_t capacity = h264_enc_packet_list_small, uint32_t features = 0)
      : list_memory(size_t(h264_enc_packet_list_bytes(capacity))),
        output(std::make_unique<h264_enc_output>()) {
    h264_enc_output_init(output.get(), list_memory.data(), capacity);
    output->rtp = {90000, 0x11223344, 500, 0};
    h264_enc_output_frame_start(output.get(), features);
  }
  // Puts a NAL unit (header byte first) into the bit buffer and emits it.
  int32_t emit(const bytes& nal, bool last) {
    std::memcpy(output->bits.buffer, nal.data(), nal.size());
    return h264_enc_emit_nal(output.get(), int32_t(nal.size()) - 1, last);
  }
  std::vector<uint8_t> list_memory;
  std::unique_ptr<h264_enc_output> output;
};

// A slice-like NAL unit of `size` bytes without zero bytes (no emulation prevention).
bytes slice_unit(size_t size, uint8_t seed) {
  bytes unit(size);
  unit[0] = 0x21;
  for (size_t i = 1; i < size; ++i) unit[i] = uint8_t(1 + (i * 37 + seed) % 251);
  unit[1] = 0x88;  // first_mb_in_slice 0, slice_type 5 ...
  return unit;
}

class H264EncOutput : public testing::Test {
 protected:
  int tool(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    // Debian's interpreter when it is there: a version manager's shim costs seconds a call.
    static const std::string python =
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> command{python, kTool};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return oracle_tool_run(command, output);
  }
  std::string path(const std::string& name) { return scratch_.path() + "/" + name; }
  scratch_directory scratch_;
};

// --- Emulation prevention ---

TEST(H264EncEmulation, InsertsBeforeTheThirdByteOfAZeroPairRun) {
  struct Case {
    bytes rbsp;
    bytes expected;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00}},
      {{0x11, 0x00, 0x00}, {0x11, 0x00, 0x00}},  // a trailing pair gets nothing
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x00, 0x00, 0x02, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    bytes buffer(1 + c.rbsp.size() * 2, 0xEE);
    buffer[0] = 0x21;
    std::copy(c.rbsp.begin(), c.rbsp.end(), buffer.begin() + 1);
    const int32_t n = h264_enc_emulation_prevention(buffer.data(), int32_t(c.rbsp.size()));
    EXPECT_EQ(bytes(buffer.begin() + 1, buffer.begin() + 1 + n), c.expected) << hex(c.rbsp);
    EXPECT_EQ(buffer[0], 0x21);
  }
}

// One zero pair at every position of RBSPs of every length up to 70, so that it falls in every
// lane of the 16-byte scan and in the bytes behind it, followed by each byte 0..4 (or by
// nothing), against the rule applied byte by byte. The buffer has no room beyond the escaped
// unit's, so that ASan sees a read past the RBSP.
TEST(H264EncEmulation, LoneZeroPairAtEveryPositionAgreesWithTheByteRule) {
  auto by_byte_rule = [](const bytes& rbsp) {
    bytes out;
    int zeros = 0;
    for (uint8_t byte : rbsp) {
      if (zeros >= 2 && byte <= 3) {
        out.push_back(0x03);
        zeros = 0;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
  };
  for (size_t length = 2; length <= 70; ++length)
    for (size_t pair = 0; pair + 1 < length; ++pair)
      for (int third = 0; third <= 4; ++third) {
        bytes rbsp(length, pair % 2 ? 0x80 : 0x04);
        rbsp[pair] = rbsp[pair + 1] = 0;
        if (pair + 2 < length) rbsp[pair + 2] = uint8_t(third);
        const bytes expected = by_byte_rule(rbsp);
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[1 + expected.size()]);
        buffer[0] = 0x21;
        std::copy(rbsp.begin(), rbsp.end(), buffer.get() + 1);
        const int32_t n = h264_enc_emulation_prevention(buffer.get(), int32_t(length));
        ASSERT_EQ(bytes(buffer.get() + 1, buffer.get() + 1 + n), expected) << hex(rbsp);
      }
}

TEST_F(H264EncOutput, ZeroRichRbspsComeBackThroughTheToolsRemoval) {
  std::mt19937 random(4401);
  std::vector<bytes> rbsps, escaped;
  for (int i = 0; i < 2000; ++i) {
    bytes unit(1 + random() % 300);
    unit[0] = 0x21;
    for (size_t k = 1; k < unit.size(); ++k) unit[k] = random() % 3 ? 0 : uint8_t(random() % 5);
    rbsps.push_back(unit);
    bytes buffer(unit.size() * 2);
    std::copy(unit.begin(), unit.end(), buffer.begin());
    const int32_t n = h264_enc_emulation_prevention(buffer.data(), int32_t(unit.size() - 1));
    buffer.resize(size_t(n + 1));
    for (size_t k = 3; k < buffer.size(); ++k)  // no start code prefix survives
      ASSERT_FALSE(buffer[k - 2] == 0 && buffer[k - 1] == 0 && buffer[k] <= 2 &&
                   k != buffer.size())
          << i;
    escaped.push_back(buffer);
  }
  ASSERT_TRUE(write_file(path("escaped.nals"), nal_list(escaped)));
  ASSERT_EQ(tool({"unescape", path("escaped.nals"), path("rbsp.nals")}), 0);
  EXPECT_EQ(split_nal_list(read_file(path("rbsp.nals"))), rbsps);
}

// The worst case, an RBSP of zeros filling the bit buffer, grows by half and takes the check
// value behind it inside the storage (an exact-size allocation, so ASan sees any overrun).
TEST(H264EncEmulation, WorstCaseFitsTheStorageWithTheCheckValue) {
  for (int32_t capacity : {h264_enc_bit_buffer_bytes, h264_enc_large_bit_buffer_bytes}) {
    const size_t exact = size_t(h264_enc_bit_buffer_front + capacity +
                                h264_enc_bit_buffer_back(capacity));
    std::unique_ptr<uint8_t[]> storage(new uint8_t[exact]);
    output_fixture fixture(h264_enc_packet_list_small, h264_feature_compatible);
    capture_sink sink(1400);
    fixture.output->direct_sink = &sink.sink;
    h264_enc_bits_attach(&fixture.output->bits, storage.get(), capacity);
    uint8_t* nal = fixture.output->bits.buffer;
    nal[0] = 0x21;
    std::memset(nal + 1, 0, size_t(capacity - 1));
    const int32_t n = capacity - 1;
    const int32_t grown = n + (n - 1) / 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(h264_enc_emit_nal(fixture.output.get(), n, true), 8 * (1 + grown + 4));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Encoded corvane packet really too big " + std::to_string(grown + 5)));
    EXPECT_FALSE(fixture.output->frame_damaged);
  }
}

// --- Code buffer and bit writer ---

TEST(H264EncBits, ExpGolombEntries) {
  struct Case {
    uint32_t entry;
    uint32_t value;
    uint32_t length;
  };
  const Case cases[] = {
      {h264_enc_code_ue(0), 1, 1},       {h264_enc_code_ue(1), 2, 3},
      {h264_enc_code_ue(4), 5, 5},       {h264_enc_code_ue(65534), 65535, 31},
      {h264_enc_code_se(0), 1, 1},       {h264_enc_code_se(1), 2, 3},
      {h264_enc_code_se(-1), 3, 3},      {h264_enc_code_se(25), 50, 11},
      {h264_enc_code_se(-26), 53, 11},
  };
  for (const Case& c : cases) EXPECT_EQ(c.entry, c.value << 16 | c.length);
  // Every codeNum: M leading zeros, a 1 and M bits, M the largest with 2^M <= codeNum + 1.
  for (uint32_t code_num = 0; code_num <= 65534; ++code_num) {
    uint32_t leading_zeros = 0;
    while ((uint64_t{2} << leading_zeros) <= code_num + 1) ++leading_zeros;
    ASSERT_EQ(h264_enc_code_ue(code_num), (code_num + 1) << 16 | (2 * leading_zeros + 1))
        << code_num;
  }
  // QP on the rate control's scale in 1/16 steps, to the nearest: 26 x 6.4 = 166.4, 51 x 6.4 =
  // 326.4, 12 x 6.4 = 76.8.
  EXPECT_EQ(h264_enc_scale_2_5_sixteenths(26), 166);
  EXPECT_EQ(h264_enc_scale_2_5_sixteenths(51), 326);
  EXPECT_EQ(h264_enc_scale_2_5_sixteenths(12), 77);
}

// 10^5 random sequences of both entry forms, flushed in random groups, equal the tool's
// concatenation of the same entries followed by rbsp_trailing_bits. Every other sequence is
// like a macroblock's, long forms only, flushed by h264_enc_flush_long_codes: of a few bits
// (which the flush takes eight at a time) or, every other time, of up to 32 (whose groups
// often pass 56 bits).
TEST_F(H264EncOutput, RandomEntrySequencesEqualTheToolsConcatenation) {
  std::mt19937 random(4402);
  auto bits = std::make_unique<h264_enc_bits>();
  h264_enc_bits_init(bits.get());
  std::ostringstream entries_text;
  std::vector<std::string> ours;
  constexpr int kSequences = 100000;
  for (int s = 0; s < kSequences; ++s) {
    h264_enc_bits_reset(bits.get());
    uint32_t* write = h264_enc_code_start(bits.get());
    const int count = 1 + int(random() % 24);
    const bool macroblock_like = s % 2 == 1;
    const bool short_codes = s % 4 == 1;
    auto flush = macroblock_like ? h264_enc_flush_long_codes : h264_enc_flush_code_buffer;
    for (int e = 0; e < count; ++e) {
      uint32_t entry;
      if (macroblock_like || random() % 2) {
        const uint32_t length = 1 + random() % (short_codes ? 9 : 32);
        const uint32_t value_bits = length < 16 ? length : 16;
        entry = h264_enc_code(random() & ((1u << value_bits) - 1), length);
      } else {
        const uint32_t length = 1 + random() % 15;
        const uint32_t value_bits = length < 12 ? length : 12;
        entry = h264_enc_code_short(random() & ((1u << value_bits) - 1), length);
      }
      *write++ = entry;
      entries_text << std::hex << entry << (e + 1 < count ? " " : "\n");
      if (random() % 4 == 0) write = flush(bits.get(), write);
    }
    write = flush(bits.get(), write);
    h264_enc_trailing_bits(bits.get());
    ASSERT_FALSE(bits->overflow);
    ours.push_back(hex(bytes(bits->buffer + 1, bits->buffer + 1 + bits->at.length)));
  }
  std::ofstream(path("entries.txt")) << entries_text.str();
  ASSERT_EQ(tool({"code-bits", path("entries.txt"), path("bits.txt")}), 0);
  std::ifstream file(path("bits.txt"));
  const std::vector<std::string> theirs =
      lines_of(std::string(std::istreambuf_iterator<char>(file), {}));
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i]) << "sequence " << i;
}

TEST(H264EncBits, MoreThan160EntriesStopTheProgram) {
  auto bits = std::make_unique<h264_enc_bits>();
  h264_enc_bits_init(bits.get());
  uint32_t* write = h264_enc_code_start(bits.get());
  for (int i = 0; i < 160; ++i) *write++ = h264_enc_code(1, 1);
  write = h264_enc_flush_code_buffer(bits.get(), write);  // 160 are fine
  EXPECT_EQ(bits->at.length, 20);
  for (int i = 0; i < 161; ++i) *write++ = h264_enc_code(1, 1);
  EXPECT_MEDIA_FATAL(h264_enc_flush_code_buffer(bits.get(), write),
                     "too many code buffer entries used 161");
}

// A long entry whose length field is not 1..32 is a writer's bug, whether alone or behind good
// entries (the flush takes only lengths of 1..32 on its straight path).
TEST(H264EncBits, LongEntryOfMoreThan32BitsStopsTheProgram) {
  auto bits = std::make_unique<h264_enc_bits>();
  h264_enc_bits_init(bits.get());
  uint32_t* write = h264_enc_code_start(bits.get());
  *write++ = h264_enc_code(1, 33);
  EXPECT_MEDIA_FATAL(h264_enc_flush_code_buffer(bits.get(), write),
                     "bad code buffer entry 00010021");
  write = h264_enc_code_start(bits.get());
  *write++ = h264_enc_code(5, 3);
  *write++ = h264_enc_code_short(2, 2);
  *write++ = h264_enc_code(0, 0xffff);
  EXPECT_MEDIA_FATAL(h264_enc_flush_code_buffer(bits.get(), write),
                     "bad code buffer entry 0000ffff");
}

// A flush counts its entries' real bit lengths (and the stop bit of the trailing bits): one
// that would not fit writes nothing, keeps the writer as it was and says so; a rollback to the
// checkpoint clears the report.
TEST(H264EncBits, FlushThatWouldOverflowLeavesTheWriterAsItWas) {
  auto bits = std::make_unique<h264_enc_bits>();
  h264_enc_bits_init(bits.get());
  constexpr int32_t kCapacity = 9;  // header byte + 8 RBSP bytes: 63 bits and the stop bit
  std::vector<uint8_t> storage(size_t(h264_enc_bit_storage_bytes(kCapacity)), 0x5A);
  h264_enc_bits_attach(bits.get(), storage.data(), kCapacity);
  uint32_t* write = h264_enc_code_start(bits.get());
  *write++ = h264_enc_code(0xABCD, 32);
  *write++ = h264_enc_code(0x1234, 27);
  write = h264_enc_flush_code_buffer(bits.get(), write);
  ASSERT_FALSE(bits->overflow);
  const h264_enc_bits_checkpoint before = h264_enc_bits_save(bits.get());
  EXPECT_EQ(before.length, 7);
  EXPECT_EQ(before.free_bits, 5);
  const std::vector<uint8_t> bytes_before = storage;

  testing::internal::CaptureStdout();
  *write++ = h264_enc_code(0, 4);  // 59 + 4 = 63 bits and the stop bit: fits
  *write++ = h264_enc_code(1, 1);  // one bit more does not
  write = h264_enc_flush_code_buffer(bits.get(), write);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("h.264 enc internal bit buffer overflow 7\n"));
  EXPECT_TRUE(bits->overflow);
  EXPECT_EQ(bits->overflow_count, 1);
  EXPECT_EQ(bits->at.length, before.length);
  EXPECT_EQ(bits->at.free_bits, before.free_bits);
  EXPECT_EQ(bits->at.pending, before.pending);
  EXPECT_EQ(storage, bytes_before);
  EXPECT_EQ(write, h264_enc_code_start(bits.get()));

  h264_enc_bits_restore(bits.get(), before);
  EXPECT_FALSE(bits->overflow);
  *write++ = h264_enc_code(0, 4);
  write = h264_enc_flush_code_buffer(bits.get(), write);
  h264_enc_trailing_bits(bits.get());
  EXPECT_FALSE(bits->overflow);
  EXPECT_EQ(bits->at.length, 8);
  EXPECT_EQ(bits->buffer[8], 0x81);  // 0x1234 ends in ...100, then 0000 and the stop bit
  bits->finished_slice_bits = 1000;
  EXPECT_EQ(h264_enc_bits_used(bits.get()), 1064);
}

// --- Level and aspect ---

TEST(H264EncLevel, LowestLevelOfTableA1ThatHoldsThePicture) {
  struct Case {
    int32_t width, height;
    uint32_t rate;
    int32_t interval;
    uint32_t packed;
    int32_t level_idc;
  };
  const Case cases[] = {
      {352, 288, 384000, 1, 0, 13},     {176, 144, 64000, 2, 256, 10},
      {176, 144, 64000, 2, 0, 11},      {1280, 720, 384000, 1, 0, 31},
      {1280, 720, 2000000, 4, 512, 31}, {640, 480, 384000, 1, 0, 30},
      {704, 576, 384000, 1, 0, 31},     {704, 576, 384000, 2, 256, 30},
      {1920, 1088, 384000, 1, 0, 40},   {176, 144, 384000, 1, 0, 12},
      {176, 144, 3000000, 1, 0, 21},    // BR 2500 is above level 2's 2000
      {1984, 64, 64000, 30, 3840, 31},  // 124 macroblocks wide: 8 MaxFS >= 124^2 first at 3.1
  };
  for (const Case& c : cases) {
    const h264_enc_sequence sequence{c.width, c.height, 0, 0, c.rate, c.interval, c.packed, 0};
    EXPECT_EQ(h264_enc_level(&sequence), c.level_idc) << c.width << "x" << c.height;
  }
}

TEST(H264EncAspect, NearestTableE1EntryOfTheDisplayAspect) {
  struct Case {
    int32_t width, height, code;
    uint32_t sample_aspect;
    int32_t index;
  };
  const Case cases[] = {
      {352, 288, 1, 71493, 2},  {352, 288, 3, 65536, 1}, {1280, 720, 2, 65535, 1},
      {352, 288, 0, 0, 0},      {352, 288, 5, 0, 0},     {704, 576, 2, 95324, 4},
      {0, 288, 1, 0, 0},
  };
  for (const Case& c : cases) {
    const uint16_t flags = uint16_t(c.code << surface_aspect_shift);
    EXPECT_EQ(h264_enc_sample_aspect(c.width, c.height, flags), c.sample_aspect);
    EXPECT_EQ(h264_enc_aspect_index(c.width, c.height, flags), c.index) << c.width << " " << c.code;
  }
}

// --- Parameter sets through h264_encode, the tool's capture and tshark ---

struct ps_case {
  int32_t width, height, aspect, poc_type;
  bool compatible;
  uint16_t band;
};

TEST_F(H264EncOutput, ParameterSetsAsTsharkAndTheToolReadThem) {
  std::vector<ps_case> cases;
  const std::pair<int32_t, int32_t> sizes[] = {{176, 144}, {352, 288},  {640, 480},
                                               {704, 576}, {1280, 720}, {1920, 1088}};
  for (const auto& [width, height] : sizes)
    for (int aspect = 0; aspect < 4; ++aspect)
      for (int poc_type : {2, 0})
        for (bool compatible : {false, true})
          if (!compatible || aspect == 1)  // the compatible mode signals no aspect
            cases.push_back({width, height, aspect, poc_type, compatible, 0});
  // A 576-line picture coded in four parts of 144 lines: first lines 0, 144, 288, 432.
  for (int part = 0; part < 4; ++part)
    cases.push_back({704, 144, 1, 2, false, uint16_t((part * 36) << 8 | 144)});

  bytes all;
  for (size_t i = 0; i < cases.size(); ++i) {
    const ps_case& c = cases[i];
    const std::string out = path("ps" + std::to_string(i));
    std::vector<std::string> command{std::string(TB_BIN_DIR) + "/h264_encode", "--parameter-sets",
                                     "--size", std::to_string(c.width) + "x" + std::to_string(c.height),
                                     "--aspect", std::to_string(c.aspect), "--poc-type",
                                     std::to_string(c.poc_type), "--band", std::to_string(c.band),
                                     "-o", out};
    if (c.compatible) command.push_back("--corvane");
    ASSERT_EQ(oracle_tool_run(command, nullptr), 0) << i;
    const bytes list = read_file(out);
    all.insert(all.end(), list.begin(), list.end());
  }
  ASSERT_TRUE(write_file(path("all.lists"), all));
  ASSERT_EQ(tool({"pcap", path("all.lists"), path("ps.pcap"), "--in", "lists", "--port", "5004"}),
            0);
  const char* fields[] = {"h264.profile_idc",
                          "h264.constraint_set0_flag",
                          "h264.constraint_set2_flag",
                          "h264.level_id",
                          "h264.seq_parameter_set_id",
                          "h264.log2_max_frame_num_minus4",
                          "h264.pic_order_cnt_type",
                          "h264.log2_max_pic_order_cnt_lsb_minus4",
                          "h264.num_ref_frames",
                          "h264.pic_width_in_mbs_minus1",
                          "h264.pic_height_in_map_units_minus1",
                          "h264.vui_parameters_present_flag",
                          "h264.aspect_ratio_idc",
                          "h264.pic_parameter_set_id",
                          "h264.entropy_coding_mode_flag",
                          "h264.deblocking_filter_control_present_flag",
                          "rtp.marker",
                          "_ws.malformed"};
  std::vector<std::string> command{"tshark", "-r", path("ps.pcap"), "-d", "udp.port==5004,rtp",
                                   "-d", "rtp.pt==105,h264", "-T", "fields", "-E", "separator=;"};
  for (const char* field : fields) command.insert(command.end(), {"-e", field});
  std::string text;
  ASSERT_EQ(oracle_tool_run(command, &text), 0);
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2 * cases.size()) << text;

  for (size_t i = 0; i < cases.size(); ++i) {
    const ps_case& c = cases[i];
    const h264_enc_sequence sequence{c.width, c.height, c.band, 0, 384000, 1, 0, 0};
    const int32_t full_height = c.band ? (c.band & 0xff) * 4 : c.height;
    int32_t aspect_index = h264_enc_aspect_index(c.width, full_height,
                                                 uint16_t(c.aspect << surface_aspect_shift));
    if (c.compatible) aspect_index = 0;
    std::ostringstream sps;
    sps << "66;" << (c.compatible ? "0;0;" : "1;1;")
        << (c.compatible ? 40 : h264_enc_level(&sequence)) << ";" << (c.compatible ? 19 : 0)
        << ";4;" << c.poc_type << ";" << (c.poc_type == 0 ? "4" : "") << ";"
        << (c.compatible ? 3 : 1) << ";" << c.width / 16 - 1 << ";" << full_height / 16 - 1
        << ";" << (aspect_index ? 1 : 0) << ";" << (aspect_index ? std::to_string(aspect_index) : "")
        << ";;;;0;";
    std::ostringstream pps;
    pps << ";;;;" << (c.compatible ? 19 : 0) << ";;;;;;;;;" << (c.compatible ? 2 : 0)
        << ";0;1;0;";
    EXPECT_EQ(lines[2 * i], sps.str()) << "case " << i;
    EXPECT_EQ(lines[2 * i + 1], pps.str()) << "case " << i;
  }
  // The 576-line picture's parts, by tshark.
  for (size_t i = cases.size() - 4; i < cases.size(); ++i)
    EXPECT_THAT(lines[2 * i], HasSubstr(";43;35;1;2;"));

  // The tool's parser agrees and finds the trailing bits in place.
  std::string parsed;
  ASSERT_EQ(tool({"parse", "--in", "lists", path("all.lists")}, &parsed), 0);
  const std::vector<std::string> records = lines_of(parsed);
  ASSERT_EQ(records.size(), 2 * cases.size());
  for (const std::string& record : records) EXPECT_THAT(record, HasSubstr("\"trailing_ok\": true"));
}

// --- The tool against ffmpeg's streams ---

// The tool is the oracle of the encoder and decoder tests, so it is checked against a stream
// of a second implementation: libx264's pictures, cut into several slices, survive the list
// and RTP round trips unit for unit, tshark accepts its STAP-A and FU-A packets, and its
// parser finds ffprobe's level, size and picture count.
TEST_F(H264EncOutput, ToolAgreesWithFfmpegsStream) {
  const std::string clip = path("clip.264");
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                             "-i", "testsrc=size=352x288:rate=30", "-frames:v", "12", "-pix_fmt",
                             "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-threads",
                             "1", "-x264-params", "slice-max-size=700", "-f", "h264", clip},
                            nullptr),
            0);
  ASSERT_EQ(tool({"convert", "--from", "annexb", "--to", "nals", clip, path("clip.nals")}), 0);
  const std::vector<bytes> units = split_nal_list(read_file(path("clip.nals")));
  ASSERT_GT(units.size(), 15u);  // SPS, PPS, SEI, 12 pictures and more slices

  ASSERT_EQ(tool({"annexb-to-lists", clip, path("clip.lists")}), 0);
  std::string report;
  ASSERT_EQ(tool({"list-check", path("clip.lists")}, &report), 0);
  size_t pictures = 0;
  for (size_t at = report.find("\"marker\": 1"); at != std::string::npos;
       at = report.find("\"marker\": 1", at + 1))
    ++pictures;
  EXPECT_EQ(pictures, 12u);
  ASSERT_EQ(tool({"lists-to-annexb", path("clip.lists"), path("back.264")}), 0);
  ASSERT_EQ(tool({"convert", "--from", "annexb", "--to", "nals", path("back.264"),
                  path("back.nals")}),
            0);
  EXPECT_EQ(split_nal_list(read_file(path("back.nals"))), units);

  ASSERT_EQ(tool({"packetise", "--mode", "stap-fu", "--stap-max", "600", "--fu-threshold", "650",
                  "--fu-piece", "400", clip, path("clip.records")}),
            0);
  ASSERT_EQ(tool({"depacketise", "--out", "nals", path("clip.records"), path("rtp.nals")}), 0);
  EXPECT_EQ(split_nal_list(read_file(path("rtp.nals"))), units);
  ASSERT_EQ(tool({"pcap", "--port", "5004", path("clip.records"), path("clip.pcap")}), 0);
  std::string text;
  ASSERT_EQ(oracle_tool_run({"tshark", "-r", path("clip.pcap"), "-d", "udp.port==5004,rtp", "-d",
                             "rtp.pt==105,h264", "-T", "fields", "-E", "separator=;", "-e",
                             "h264.start.bit", "-e", "h264.nalu_size", "-e", "_ws.malformed"},
                            &text),
            0);
  int starts = 0, aggregates = 0;
  for (const std::string& line : lines_of(text)) {
    EXPECT_EQ(line.substr(line.rfind(';')), ";") << line;  // no Malformed packet
    if (line.rfind("1;", 0) == 0) ++starts;
    if (line.find(',') != std::string::npos) ++aggregates;
  }
  EXPECT_GT(starts, 0) << text;
  EXPECT_GT(aggregates, 0) << text;

  std::string probe;
  ASSERT_EQ(oracle_tool_run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                             "stream=level,width,height,nb_read_frames", "-of",
                             "default=noprint_wrappers=1", clip},
                            &probe),
            0);
  std::string parsed;
  ASSERT_EQ(tool({"parse", clip}, &parsed), 0);
  int first_slices = 0;
  for (const std::string& record : lines_of(parsed)) {
    if (record.find("\"first_mb_in_slice\": 0,") != std::string::npos) ++first_slices;
    if (record.find("\"nal_unit_type\": 7") == std::string::npos) continue;
    EXPECT_THAT(probe, HasSubstr("level=" + record.substr(record.find("\"level_idc\": ") + 13,
                                                        2)));
    EXPECT_THAT(record, HasSubstr("\"pic_width_in_mbs_minus1\": 21"));
    EXPECT_THAT(record, HasSubstr("\"pic_height_in_map_units_minus1\": 17"));
  }
  EXPECT_THAT(probe, HasSubstr("width=352\nheight=288"));
  EXPECT_THAT(probe, HasSubstr("nb_read_frames=" + std::to_string(first_slices)));
  EXPECT_EQ(first_slices, 12);
}

// --- The compatible packetiser ---

TEST(H264EncCompatible, CheckValueOfTheExample) {
  const uint8_t nal[] = {0x65, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(h264_enc_nal_check_value(nal, 5), 0x04020169u);
  output_fixture fixture(h264_enc_packet_list_small, h264_feature_compatible);
  capture_sink sink(1400);
  fixture.output->direct_sink = &sink.sink;
  fixture.output->frame.slice_end_x = 48;  // the slice ended inside a row: reported, still sent
  testing::internal::CaptureStdout();
  EXPECT_EQ(fixture.emit({0x65, 0x01, 0x02, 0x03, 0x04}, true), 8 * 9);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("Corvane-mode row split into multiple slices! xp=48 len=9\n"));
  ASSERT_EQ(sink.packets.size(), 1u);
  EXPECT_EQ(bytes(sink.packets[0].begin() + 12, sink.packets[0].end()),
            (bytes{0x65, 0x01, 0x02, 0x03, 0x04, 0x69, 0x01, 0x02, 0x04}));
}

TEST_F(H264EncOutput, CompatiblePacketsAsTsharkAndTheToolReadThem) {
  output_fixture fixture(h264_enc_packet_list_small, h264_feature_compatible);
  capture_sink sink(1400);
  fixture.output->direct_sink = &sink.sink;
  // Units of 300, 500 and 900 bytes with their check values, the last ends the picture.
  const std::vector<bytes> units = {slice_unit(296, 1), slice_unit(496, 2), slice_unit(896, 3),
                                    slice_unit(2996, 4)};
  EXPECT_EQ(fixture.emit(units[0], false), 8 * 300);
  EXPECT_EQ(fixture.emit(units[1], false), 8 * 500);
  EXPECT_TRUE(sink.packets.empty());  // still aggregating
  EXPECT_EQ(fixture.emit(units[2], true), 8 * 900);
  ASSERT_EQ(sink.packets.size(), 2u);
  EXPECT_EQ(sink.packets[0].size(), 817u);
  EXPECT_EQ(sink.packets[0][1], 105);  // no marker
  EXPECT_EQ(sink.packets[0][12], 0x38);  // NRI of the first unit, type 24
  EXPECT_EQ(sink.packets[1].size(), 12u + 900u);
  EXPECT_EQ(sink.packets[1][1], 0x80 | 105);
  EXPECT_EQ(sink.packets[1][12], 0x21);  // a single NAL unit packet
  EXPECT_EQ(fixture.output->list.used_bytes, 820 + 4 + 912 + 4);

  // Next frame: one 3000-byte unit in FU-A fragments.
  fixture.output->rtp.timestamp += 3000;
  h264_enc_output_frame_start(fixture.output.get(), h264_feature_compatible);
  testing::internal::CaptureStdout();
  EXPECT_EQ(fixture.emit(units[3], true), 8 * 3000);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("Encoded corvane packet really too big 3000 (0 0) :-(\n"));
  ASSERT_EQ(sink.packets.size(), 5u);
  const size_t pieces[] = {1350, 1350, 299};
  for (int i = 0; i < 3; ++i) {
    const bytes& packet = sink.packets[2 + size_t(i)];
    EXPECT_EQ(packet.size(), 14 + pieces[i]);
    EXPECT_EQ(packet[12], 0x20 | 28);
    EXPECT_EQ(packet[13], (i == 0 ? 0x80 : 0) | (i == 2 ? 0x40 : 0) | 1);
    EXPECT_EQ(packet[1] >> 7, i == 2 ? 1 : 0);
  }
  for (size_t i = 0; i < sink.packets.size(); ++i)
    EXPECT_EQ(rtp_packet_seq(sink.packets[i].data()), uint16_t(500 + i));

  ASSERT_TRUE(write_file(path("compatible.records"), records(sink.packets)));
  ASSERT_EQ(tool({"depacketise", "--in", "records", "--out", "nals", "--strip-check",
                  path("compatible.records"), path("units.nals")}),
            0);
  EXPECT_EQ(split_nal_list(read_file(path("units.nals"))), units);

  ASSERT_EQ(tool({"pcap", "--in", "records", "--port", "5004", path("compatible.records"),
                  path("compatible.pcap")}),
            0);
  std::string text;
  ASSERT_EQ(oracle_tool_run({"tshark", "-r", path("compatible.pcap"), "-d", "udp.port==5004,rtp",
                             "-d", "rtp.pt==105,h264", "-T", "fields", "-E", "separator=;",
                             "-e", "h264.nalu_size", "-e", "h264.start.bit", "-e",
                             "h264.end.bit", "-e", "_ws.malformed"},
                            &text),
            0);
  EXPECT_EQ(lines_of(text), (std::vector<std::string>{"300,500;;;", ";;;", ";1;0;", ";0;0;",
                                                       ";0;1;"}))
      << text;
  std::string experts;
  ASSERT_EQ(oracle_tool_run({"tshark", "-r", path("compatible.pcap"), "-d", "udp.port==5004,rtp",
                             "-d", "rtp.pt==105,h264", "-T", "fields", "-e", "_ws.expert.group", "-e",
                             "_ws.expert.message"},
                            &experts),
            0);
  // Expert entries only of the group Undecoded (0x05000000): tshark leaves slice data alone.
  for (const std::string& line : lines_of(experts)) {
    std::istringstream groups(line.substr(0, line.find('\t')));
    for (std::string group; std::getline(groups, group, ',');)
      EXPECT_TRUE(group.empty() || group == "83886080") << line;
  }
}

// Packets go through the sink's buffer only when they fit it: a unit too large is not copied,
// costs 0 bits, a sequence number and marks the frame damaged; a pending aggregate still goes
// out with the marker when the refused unit ended the picture.
TEST(H264EncCompatible, UnitLargerThanTheSinksBufferIsRefused) {
  output_fixture fixture(h264_enc_packet_list_small, h264_feature_compatible);
  capture_sink sink(600);  // exact size
  fixture.output->direct_sink = &sink.sink;
  EXPECT_EQ(fixture.emit(slice_unit(296, 1), false), 8 * 300);
  testing::internal::CaptureStdout();
  EXPECT_EQ(fixture.emit(slice_unit(896, 2), true), 0);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("larger than the sink's buffer"));
  EXPECT_TRUE(fixture.output->frame_damaged);
  EXPECT_EQ(fixture.output->stats.refused_sink_buffer, 1);
  ASSERT_EQ(sink.packets.size(), 1u);
  EXPECT_EQ(sink.packets[0].size(), 12u + 300u);  // turned into a single NAL unit packet
  EXPECT_EQ(sink.packets[0][1], 0x80 | 105);
  EXPECT_EQ(fixture.output->rtp.sequence, 502);  // one for the packet, one for the refusal
}

// --- Packet list and direct sink ---

TEST_F(H264EncOutput, PacketListFramingAndItsLimits) {
  output_fixture fixture;
  std::vector<bytes> units;
  for (int i = 0; i < 127; ++i) {
    units.push_back(slice_unit(5 + size_t(i) * 7, uint8_t(i)));
    ASSERT_EQ(fixture.emit(units.back(), i == 126), int32_t(8 * units.back().size()));
  }
  EXPECT_FALSE(fixture.output->frame_damaged);
  testing::internal::CaptureStdout();
  fixture.output->frame = {0, false, 33, 0, 17, 99};
  EXPECT_EQ(fixture.emit(slice_unit(40, 9), false), 0);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("H.264 encoder too many RTP packets 128 128 TQ=17 q=33 n=99\n"));
  EXPECT_TRUE(fixture.output->frame_damaged);
  const h264_enc_packet_list& list = fixture.output->list;
  EXPECT_EQ(list.count, 127);
  for (int i = 0; i < 127; ++i) EXPECT_EQ(list.lengths[i], units[size_t(i)].size() + 12);
  EXPECT_EQ(fixture.output->rtp.sequence, 500 + 128);  // the refused one took a number

  ASSERT_TRUE(write_file(path("frame.lists"),
                         bytes(list.area, list.area + list.used_bytes)));
  std::string lengths;
  for (int i = 0; i < list.count; ++i) lengths += std::to_string(list.lengths[i]) + ",";
  std::string report;
  ASSERT_EQ(tool({"list-check", "--lengths", lengths, path("frame.lists")}, &report), 0);
  EXPECT_THAT(report, HasSubstr("\"offset\": 0, \"length\": 17, \"marker\": 0, \"payload_type\": "
                                "105, \"sequence\": 500, \"timestamp\": 90000, \"ssrc\": 287454020"));
  EXPECT_THAT(report, HasSubstr("\"marker\": 1, \"payload_type\": 105, \"sequence\": 626"));
  ASSERT_EQ(tool({"lists-to-annexb", path("frame.lists"), path("frame.264")}), 0);
  ASSERT_EQ(tool({"convert", "--from", "annexb", "--to", "nals", path("frame.264"),
                  path("frame.nals")}),
            0);
  EXPECT_EQ(split_nal_list(read_file(path("frame.nals"))), units);
}

TEST(H264EncPacketList, FullAreaRefusesAndTooBigWarns) {
  output_fixture fixture(4096);
  testing::internal::CaptureStdout();
  EXPECT_EQ(fixture.emit(slice_unit(1460, 1), false), 8 * 1460);  // warned, stored
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("h.264 packet too big (1) 1460\n"));
  EXPECT_EQ(fixture.output->list.used_bytes, 1476);
  EXPECT_FALSE(fixture.output->frame_damaged);
  EXPECT_EQ(fixture.emit(slice_unit(1400, 2), false), 8 * 1400);
  EXPECT_EQ(fixture.output->list.used_bytes, 1476 + 1416);
  testing::internal::CaptureStdout();
  EXPECT_EQ(fixture.emit(slice_unit(1200, 3), true), 0);  // 2892 + 1216 > 4096
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("h264 rtp buffer overflow len=1200,2892 max=4096\n"));
  EXPECT_TRUE(fixture.output->frame_damaged);
  EXPECT_EQ(fixture.output->list.count, 2);
  EXPECT_EQ(fixture.emit(slice_unit(1188, 4), true), 8 * 1188);  // exactly fills it
  EXPECT_EQ(fixture.output->list.used_bytes, 4096);
  h264_enc_output_frame_start(fixture.output.get(), 0);
  EXPECT_FALSE(fixture.output->frame_damaged);
  EXPECT_EQ(fixture.output->list.used_bytes, 0);
}

TEST(H264EncDirectSink, PacketLargerThanTheBufferOrTheMaximumIsNotCopied) {
  output_fixture fixture;
  capture_sink sink(312, 1000);  // exact size: ASan sees a copy past it
  fixture.output->direct_sink = &sink.sink;
  EXPECT_EQ(fixture.emit(slice_unit(300, 1), false), 8 * 300);  // 312 bytes: fits exactly
  ASSERT_EQ(sink.packets.size(), 1u);
  EXPECT_EQ(sink.packets[0].size(), 312u);
  EXPECT_EQ(sink.packets[0][0], 0x80);
  EXPECT_EQ(fixture.output->list.count, 0);  // nothing stored in the list
  EXPECT_EQ(fixture.output->list.used_bytes, 316);
  testing::internal::CaptureStdout();
  EXPECT_EQ(fixture.emit(slice_unit(301, 2), true), 0);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("larger than the sink's buffer"));
  EXPECT_EQ(sink.packets.size(), 1u);
  EXPECT_TRUE(fixture.output->frame_damaged);

  capture_sink narrow(2000, 200);
  fixture.output->direct_sink = &narrow.sink;
  testing::internal::CaptureStdout();
  EXPECT_EQ(fixture.emit(slice_unit(189, 3), true), 0);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("larger than the sink's maximum"));
  EXPECT_EQ(fixture.emit(slice_unit(188, 3), true), 8 * 188);
  EXPECT_EQ(fixture.output->stats.refused_sink_buffer, 1);
  EXPECT_EQ(fixture.output->stats.refused_sink_max, 1);

  // A sink without a buffer takes nothing, on either path.
  venc_packet_sink bufferless = narrow.sink;
  bufferless.packet_buffer = nullptr;
  fixture.output->direct_sink = &bufferless;
  testing::internal::CaptureStdout();
  EXPECT_EQ(fixture.emit(slice_unit(20, 4), true), 0);
  fixture.output->frame.features = h264_feature_compatible;
  EXPECT_EQ(fixture.emit(slice_unit(20, 5), true), 0);
  const std::string refusals = testing::internal::GetCapturedStdout();
  EXPECT_THAT(refusals, HasSubstr("len=32 buffer=0"));  // 12 + 20
  EXPECT_THAT(refusals, HasSubstr("len=39 buffer=0"));  // 13 + 2 + 20 + 4
  EXPECT_EQ(fixture.output->stats.refused_sink_buffer, 3);
}

}  // namespace
