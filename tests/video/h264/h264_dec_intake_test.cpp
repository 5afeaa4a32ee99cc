// H.264 decoder intake and bit reader: packet-list entries, STAP-A and FU-A reassembly with
// their faults (each list in an exact-size buffer, so ASan sees any read past it),
// emulation-prevention removal, trailing zeros, Exp-Golomb codes and the end-of-data test;
// then whole conformance streams cut by tools/h264_stream.py into single, STAP-A and FU-A
// packets, whose units must equal the tool's own unescaped units; the guard-word check.
#include "video/h264/h264_dec_intake.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "video/h264/h264_dec_bits.h"
#include "video/h264/h264_dec_context.h"
#include "video/h264/h264_enc_rtp.h"

namespace {

using bytes = std::vector<uint8_t>;

// One entry: framing word, a zero RTP header, the payload, padding to 4 bytes.
void append_entry(bytes* list, const bytes& payload) {
  const size_t length = payload.size() + 12;
  list->push_back(static_cast<uint8_t>(length >> 8));
  list->push_back(static_cast<uint8_t>(length));
  list->push_back(0xBE);
  list->push_back(0xEF);
  list->insert(list->end(), 12, 0);
  list->insert(list->end(), payload.begin(), payload.end());
  while (list->size() % 4) list->push_back(0);
}

bytes make_list(const std::vector<bytes>& payloads, bool with_end = true) {
  bytes list;
  for (const bytes& payload : payloads) append_entry(&list, payload);
  if (with_end) list.insert(list.end(), {0xFF, 0xFF, 0xBE, 0xEF});
  list.shrink_to_fit();
  return list;
}

bytes stap_a(const std::vector<bytes>& units) {
  bytes payload{0x18};
  for (const bytes& unit : units) {
    payload.push_back(static_cast<uint8_t>(unit.size() >> 8));
    payload.push_back(static_cast<uint8_t>(unit.size()));
    payload.insert(payload.end(), unit.begin(), unit.end());
  }
  return payload;
}

bytes fu_a(uint8_t indicator, uint8_t header, const bytes& body) {
  bytes payload{static_cast<uint8_t>((indicator & 0xE0) | 28), header};
  payload.insert(payload.end(), body.begin(), body.end());
  return payload;
}

class IntakeTest : public testing::Test {
 protected:
  // Takes every unit of `list` (kept alive by the fixture in an exact-size heap block).
  void start(const bytes& list) {
    list_ = std::make_unique<uint8_t[]>(list.size());
    std::memcpy(list_.get(), list.data(), list.size());
    h264_dec_set_input(context_.get(), list_.get(), static_cast<int32_t>(list.size()));
    h264_dec_clear_errors(context_.get());
  }
  // The RBSP of the current unit.
  bytes rbsp() const {
    return bytes(context_->nal.buffer, context_->nal.buffer + context_->nal.length);
  }
  // next_nal while capturing what it prints.
  int next(std::string* printed = nullptr) {
    testing::internal::CaptureStdout();
    const int result = h264_dec_next_nal(context_.get());
    const std::string text = testing::internal::GetCapturedStdout();
    if (printed) *printed = text;
    return result;
  }
  // Starts the reader on `rbsp` as though a unit with these bytes had been taken.
  void read_rbsp(const bytes& data) {
    bytes unit{0x01};
    unit.insert(unit.end(), data.begin(), data.end());
    start(make_list({unit}));
    ASSERT_EQ(next(), 0);
  }

  std::unique_ptr<h264dec_context> context_ = std::make_unique<h264dec_context>();
  std::unique_ptr<uint8_t[]> list_;
};

TEST_F(IntakeTest, EndEntryOnlyGivesMinusOneQuietly) {
  start(make_list({}));
  std::string printed;
  EXPECT_EQ(next(&printed), -1);
  EXPECT_TRUE(context_->input.end_of_list);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(context_->first_error, 0);
}

TEST_F(IntakeTest, NoListPrints) {
  h264_dec_set_input(context_.get(), nullptr, 0);
  std::string printed;
  EXPECT_EQ(next(&printed), -1);
  EXPECT_NE(printed.find("Bad NULL p_payload"), std::string::npos) << printed;
}

TEST_F(IntakeTest, StapAGivesEachUnitThenTheNextEntry) {
  const bytes sps{0x67, 0x42, 0x00, 0x1e, 0xab, 0x40, 0x50, 0x1e, 0xc8, 0x80};
  const bytes pps{0x68, 0xce, 0x38, 0x80, 0x01};
  const bytes slice{0x65, 0x88, 0x80};
  start(make_list({stap_a({sps, pps}), slice}));
  ASSERT_EQ(next(), 0);
  EXPECT_EQ(context_->nal.nal_unit_type, 7);
  EXPECT_EQ(context_->nal.nal_ref_idc, 3);
  EXPECT_EQ(rbsp(), bytes(sps.begin() + 1, sps.end()));
  EXPECT_EQ(context_->input.stap_offset, 12);
  ASSERT_EQ(next(), 0);
  EXPECT_EQ(context_->nal.nal_unit_type, 8);
  EXPECT_EQ(rbsp(), bytes({0xce, 0x38, 0x80, 0x01}));
  EXPECT_EQ(context_->input.stap_offset, 0);
  ASSERT_EQ(next(), 0);
  EXPECT_EQ(context_->nal.nal_unit_type, 5);
  EXPECT_EQ(rbsp(), bytes({0x88, 0x80}));
  EXPECT_EQ(next(), -1);
  EXPECT_TRUE(context_->input.end_of_list);
}

TEST_F(IntakeTest, FuAFragmentsMakeOneUnit) {
  start(make_list({fu_a(0x60, 0x85, {0x88, 0x01}), fu_a(0x60, 0x05, {0x02, 0x03}),
                   fu_a(0x60, 0x45, {0x04, 0x80})}));
  ASSERT_EQ(next(), 0);
  EXPECT_EQ(context_->nal.nal_unit_type, 5);
  EXPECT_EQ(context_->nal.nal_ref_idc, 3);
  EXPECT_EQ(context_->nal.forbidden_zero_bit, 0);
  EXPECT_EQ(rbsp(), bytes({0x88, 0x01, 0x02, 0x03, 0x04, 0x80}));
}

TEST_F(IntakeTest, FuAStartingWithAnEndFails) {
  start(make_list({fu_a(0x60, 0xC5, {0x88, 0x80})}));
  std::string printed;
  EXPECT_EQ(next(&printed), -1);
  EXPECT_NE(printed.find("**** ERR bad fragmented nalu start\n"), std::string::npos) << printed;
  EXPECT_EQ(context_->intake_stats.bad_fragments, 1u);
}

TEST_F(IntakeTest, LostEndFragmentGivesMinusOneAtTheListEnd) {
  start(make_list({fu_a(0x60, 0x85, {0x88}), fu_a(0x60, 0x05, {0x02})}));
  EXPECT_EQ(next(), -1);
  EXPECT_TRUE(context_->input.end_of_list);
  EXPECT_EQ(context_->first_error, 0);
}

TEST_F(IntakeTest, EmulationPreventionAndTrailingZeros) {
  read_rbsp({0x00, 0x00, 0x03, 0x01, 0x80, 0x00, 0x00});
  EXPECT_EQ(rbsp(), bytes({0x00, 0x00, 0x01, 0x80}));
  read_rbsp({0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x03, 0x80});
  EXPECT_EQ(rbsp(), bytes({0x00, 0x00, 0x00, 0x00, 0x03, 0x80}));
}

TEST_F(IntakeTest, MoreRbspDataStopsExactlyAtTheStopBit) {
  // 0xA5 = 1010 0101, then 0x80: the stop bit is bit 8.
  read_rbsp({0xA5, 0x80, 0x00, 0x00});
  h264dec_context* c = context_.get();
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(h264_dec_more_rbsp_data(c)) << i;
    (void)h264_dec_read_bits(c, 1);
  }
  EXPECT_FALSE(h264_dec_more_rbsp_data(c));
  EXPECT_EQ(c->first_error, 0);
  // A stop bit in the middle of the last byte.
  read_rbsp({0x07, 0x0C});  // ... 0000 1100: stop bit at bit 13
  (void)h264_dec_read_bits(c, 12);
  EXPECT_TRUE(h264_dec_more_rbsp_data(c));
  (void)h264_dec_read_bits(c, 1);
  EXPECT_FALSE(h264_dec_more_rbsp_data(c));
}

TEST_F(IntakeTest, ZeroOnlyUnitIsEmptyWithError10) {
  read_rbsp({0x00, 0x00});
  EXPECT_EQ(context_->nal.length, 0);
  EXPECT_EQ(context_->first_error, h264_dec_error_empty_nal);
  EXPECT_FALSE(h264_dec_more_rbsp_data(context_.get()));
}

// ue(v) codes, each followed by a stop bit; the value and the bits consumed.
struct ExpGolombCase {
  const char* name;
  bytes rbsp;
  uint32_t value;
  int64_t bits;
  int32_t error;
};

class ExpGolombTest : public IntakeTest, public testing::WithParamInterface<ExpGolombCase> {};

TEST_P(ExpGolombTest, ReadsTheCode) {
  const ExpGolombCase& row = GetParam();
  read_rbsp(row.rbsp);
  EXPECT_EQ(h264_dec_read_ue(context_.get()), row.value);
  EXPECT_EQ(context_->reader.bit_position, row.bits);
  EXPECT_EQ(context_->first_error, row.error);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ExpGolombTest,
    testing::Values(
        // 15 zeros, a one, 15 ones (31 bits), then the stop bit.
        ExpGolombCase{"Value65534", {0x00, 0x01, 0xFF, 0xFF}, 65534, 31, 0},
        // idr_pic_id 65535: 16 zeros, 1, 16 zeros (33 bits).
        ExpGolombCase{"Value65535", {0x00, 0x00, 0x80, 0x00, 0x40}, 65535, 33, 0},
        // 31 zeros, 1, 31 ones: 2^32 - 2.
        ExpGolombCase{"Longest", {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}, 0xFFFFFFFEu, 63, 0},
        // 32 zeros: error 30, reading stops.
        ExpGolombCase{"ThirtyTwoZeros", {0, 0, 0, 0, 0x80}, 0, 40, h264_dec_error_overrun},
        ExpGolombCase{"One", {0x40}, 1, 3, 0},
        // A code cut by the unit's end reads as 0 with error 30.
        ExpGolombCase{"CutCode", {0x01}, 0, 8, h264_dec_error_overrun}),
    [](const testing::TestParamInfo<ExpGolombCase>& info) { return info.param.name; });

TEST_F(IntakeTest, SignedAndMvdPair) {
  // se: 010 (1), 011 (-1), 00100 (2), 00101 (-2), stop bit.
  read_rbsp({0x4C, 0x85, 0x80});
  h264dec_context* c = context_.get();
  EXPECT_EQ(h264_dec_read_se(c), 1);
  EXPECT_EQ(h264_dec_read_se(c), -1);
  EXPECT_EQ(h264_dec_read_mvd_pair(c), (uint32_t(-2) << 16) | 2u);
  EXPECT_FALSE(h264_dec_more_rbsp_data(c));
  EXPECT_FALSE(c->reader.overrun);
}

TEST_F(IntakeTest, ReadsPastTheEndGiveZerosAndStayFlagged) {
  read_rbsp({0xFF});
  h264dec_context* c = context_.get();
  EXPECT_EQ(h264_dec_read_bits(c, 4), 0xFu);
  EXPECT_EQ(h264_dec_read_bits(c, 8), 0u);
  EXPECT_TRUE(c->reader.overrun);
  EXPECT_EQ(h264_dec_read_bits(c, 32), 0u);
  EXPECT_EQ(h264_dec_read_ue(c), 0u);
  EXPECT_FALSE(h264_dec_more_rbsp_data(c));
  EXPECT_EQ(c->first_error, h264_dec_error_overrun);
  EXPECT_EQ(h264_dec_bits_left(c), 0);
}

// Faulty lists: the result and counters of the first next_nal, and what the next call gives.
struct FaultCase {
  const char* name;
  bytes list;
  int result;
  const char* message;
  int then;  // the following next_nal (-2: not called)
};

class IntakeFaultTest : public IntakeTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(IntakeFaultTest, NeverReadsPastTheList) {
  const FaultCase& row = GetParam();
  start(row.list);
  std::string printed;
  EXPECT_EQ(next(&printed), row.result);
  EXPECT_NE(printed.find(row.message), std::string::npos) << printed;
  if (row.then != -2) {
    EXPECT_EQ(next(), row.then);
  }
}

bytes with_length(bytes list, uint16_t length) {
  list[0] = static_cast<uint8_t>(length >> 8);
  list[1] = static_cast<uint8_t>(length);
  return list;
}

bytes cut(bytes list, size_t size) {
  list.resize(size);
  list.shrink_to_fit();
  return list;
}

const bytes slice3{0x41, 0x9a, 0x80};  // 16-byte entry with padding

INSTANTIATE_TEST_SUITE_P(
    Faults, IntakeFaultTest,
    testing::Values(
        // L runs 1 to 4 bytes past a list of one entry without its end word.
        FaultCase{"LengthOneByteLong", with_length(cut(make_list({slice3}, false), 19), 16), -1,
                  "h.264 input buffer overrun len=16", -1},
        FaultCase{"LengthTwoBytesLong", with_length(cut(make_list({slice3}, false), 19), 17), -1,
                  "h.264 input buffer overrun len=17", -1},
        FaultCase{"LengthThreeBytesLong", with_length(cut(make_list({slice3}, false), 19), 18), -1,
                  "h.264 input buffer overrun len=18", -1},
        FaultCase{"LengthFourBytesLong", with_length(make_list({bytes(4, 0x41)}, false), 20), -1,
                  "h.264 input buffer overrun len=20", -1},
        FaultCase{"CutPadding", cut(make_list({slice3}, false), 4 + 15), 0, "", -1},
        // An entry of L = 12 at the list's end: an empty unit, nothing read behind it.
        FaultCase{"EmptyEntryAtTheEnd", make_list({{}}, false), 1, "", -1},
        FaultCase{"BadMagic",
                  [] {
                    bytes l = make_list({slice3});
                    l[3] = 0xEE;
                    return l;
                  }(),
                  -1, "Bad H.264 beef be ee", -2},
        FaultCase{"ShortLength", with_length(make_list({slice3}), 8), -1, "Bad H.264 len", -2},
        // STAP-A units whose sizes run past the packet.
        FaultCase{"StapUnitPastPacket", make_list({{0x18, 0x00, 0x09, 0x67, 0x42}, slice3}), -1,
                  "Bad H.264 STAP-A unit size 9", 0},
        FaultCase{"StapCutSize", make_list({{0x18, 0x00}, slice3}), -1,
                  "Bad H.264 STAP-A unit size -1", 0},
        // A 1-byte FU-A start, and one of 2 bytes (no body).
        FaultCase{"OneByteFuStart", make_list({{0x7C}, slice3}), -1, "FU-A bad p-paylen 1", 0},
        FaultCase{"ShortContinuation", make_list({fu_a(0x60, 0x85, {1}), {0x7C}}), -1, "", -1},
        // A single-NAL packet between fragments: the unfinished unit goes, the packet is
        // taken as a unit of its own.
        FaultCase{"SingleBetweenFragments",
                  make_list({fu_a(0x60, 0x85, {0x88}), slice3, fu_a(0x60, 0x45, {0x80})}), 0,
                  "unfinished FU-A unit", -1},
        // A new start fragment while a unit is open restarts reassembly.
        FaultCase{"RestartedUnit",
                  make_list({fu_a(0x60, 0x85, {0x88}), fu_a(0x60, 0x85, {0x99}),
                             fu_a(0x60, 0x45, {0x80})}),
                  0, "unfinished FU-A unit", -1},
        // A fragment of another unit type does not continue the unit.
        FaultCase{"ForeignTypeFragment",
                  make_list({fu_a(0x60, 0x85, {0x88}), fu_a(0x60, 0x41, {0x80})}), -1,
                  "unfinished FU-A unit", -1}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_F(IntakeTest, UnitAfterSingleBetweenFragmentsDecodes) {
  start(make_list(
      {fu_a(0x60, 0x85, {0x88}), slice3, fu_a(0x60, 0x81, {0x9a}), fu_a(0x60, 0x41, {0x80})}));
  ASSERT_EQ(next(), 0);
  EXPECT_EQ(context_->nal.nal_unit_type, 1);
  EXPECT_EQ(rbsp(), bytes({0x9a, 0x80}));
  ASSERT_EQ(next(), 0);
  EXPECT_EQ(context_->nal.nal_unit_type, 1);
  EXPECT_EQ(rbsp(), bytes({0x9a, 0x80}));
  EXPECT_EQ(context_->intake_stats.abandoned_fragments, 1u);
}

TEST_F(IntakeTest, FuACountAndSizeLimits) {
  std::vector<bytes> many{fu_a(0x60, 0x85, {0x88})};
  for (int i = 0; i < h264_fu_fragments_max; ++i) many.push_back(fu_a(0x60, 0x05, {0x11}));
  many.push_back(fu_a(0x60, 0x45, {0x80}));
  start(make_list(many));
  std::string printed;
  EXPECT_EQ(next(&printed), -1);
  EXPECT_NE(printed.find("FU-A count overflow"), std::string::npos);

  std::vector<bytes> big{fu_a(0x60, 0x85, bytes(1000, 0x11))};
  for (int i = 0; i < 90; ++i) big.push_back(fu_a(0x60, 0x05, bytes(1000, 0x11)));
  big.push_back(fu_a(0x60, 0x45, {0x80}));
  start(make_list(big));
  EXPECT_EQ(next(&printed), -1);
  EXPECT_NE(printed.find("FU-A nalu buffer overflow"), std::string::npos);
}

TEST_F(IntakeTest, CheckValueIsDroppedAndSliceEndsAtItsStopBit) {
  bytes unit{0x41, 0x9a, 0x00, 0x00, 0x03, 0x01, 0xC0};
  const uint32_t check = h264_enc_nal_check_value(unit.data(), static_cast<int32_t>(unit.size()));
  for (int i = 0; i < 4; ++i) unit.push_back(static_cast<uint8_t>(check >> (8 * i)));
  start(make_list({unit}));
  ASSERT_EQ(next(), 0);
  EXPECT_EQ(rbsp(), bytes({0x9a, 0x00, 0x00, 0x01, 0xC0}));
  EXPECT_EQ(context_->intake_stats.check_values_dropped, 1u);
  (void)h264_dec_read_bits(context_.get(), 33);
  EXPECT_TRUE(h264_dec_more_rbsp_data(context_.get()));
  (void)h264_dec_read_bits(context_.get(), 1);
  EXPECT_FALSE(h264_dec_more_rbsp_data(context_.get()));
  // Without a matching check value the bytes stay.
  unit[unit.size() - 4] ^= 1;
  start(make_list({unit}));
  ASSERT_EQ(next(), 0);
  EXPECT_GT(context_->nal.length, 6);
  EXPECT_EQ(context_->intake_stats.check_values_dropped, 1u);  // still the first one
}

TEST(NalTypeAction, ReservedTypesAreIgnored) {
  EXPECT_EQ(h264_dec_nal_type_action(0), h264_nal_type_action::error);
  EXPECT_EQ(h264_dec_nal_type_action(1), h264_nal_type_action::decode);
  EXPECT_EQ(h264_dec_nal_type_action(3), h264_nal_type_action::error);
  EXPECT_EQ(h264_dec_nal_type_action(12), h264_nal_type_action::decode);
  EXPECT_EQ(h264_dec_nal_type_action(14), h264_nal_type_action::ignore);
  EXPECT_EQ(h264_dec_nal_type_action(20), h264_nal_type_action::ignore);
  EXPECT_EQ(h264_dec_nal_type_action(24), h264_nal_type_action::error);
  EXPECT_EQ(h264_dec_nal_type_action(31), h264_nal_type_action::error);
}

TEST(DecoderMarker, OverwrittenGuardStopsTheProcess) {
  auto context = std::make_unique<h264dec_context>();
  h264_decoder_check_marker(context.get(), "initial");
  context->guard_3 = 0;
  EXPECT_MEDIA_FATAL(h264_decoder_check_marker(context.get(), "rosh0"),
                     "h.264 decoder marker check failed; h=[0-9a-f]+ h->marker=beeface0 "
                     "\\(rosh0\\) fail=8");
}

// Whole streams through the tool's packetiser; every unit must equal the tool's unescaped
// unit (header byte dropped, trailing zeros cut).
struct PacketiseCase {
  const char* stream;
  std::vector<std::string> options;
};

std::string tool_path() {
  return std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py";
}

std::vector<bytes> read_nals(const bytes& data) {
  std::vector<bytes> units;
  for (size_t p = 0; p + 4 <= data.size();) {
    const size_t n =
        size_t{data[p]} << 24 | size_t{data[p + 1]} << 16 | size_t{data[p + 2]} << 8 | data[p + 3];
    units.emplace_back(data.begin() + p + 4, data.begin() + p + 4 + n);
    p += 4 + n;
  }
  return units;
}

TEST(IntakeStreams, UnitsEqualTheToolsAfterPacketising) {
  const std::string data = "/work/shared/data/h264/conformance/";
  // Two streams, each cut three ways; the tool's units are made once per stream.
  const std::vector<PacketiseCase> cases = {
      {"BA_MW_D.264", {"--mode", "single"}},
      {"BA_MW_D.264",
       {"--mode", "stap-fu", "--stap-max", "300", "--fu-threshold", "200", "--fu-piece", "97"}},
      {"BA_MW_D.264",
       {"--mode", "stap-fu", "--stap-max", "1400", "--fu-threshold", "1380", "--fu-piece", "1350"}},
      {"MIDR_MW_D.264",
       {"--mode", "stap-fu", "--stap-max", "120", "--fu-threshold", "60", "--fu-piece", "31"}},
      {"MIDR_MW_D.264",
       {"--mode", "stap-fu", "--stap-max", "700", "--fu-threshold", "500", "--fu-piece", "400"}},
  };
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string expected_stream;
  std::vector<bytes> expected;
  for (const PacketiseCase& row : cases) {
    SCOPED_TRACE(row.stream);
    const std::string in = data + row.stream;
    const std::string lists = scratch.path() + "/s.lists";
    std::vector<std::string> packetise = {"python3", tool_path(), "packetise", in,
                                          lists,     "--out",     "lists"};
    packetise.insert(packetise.end(), row.options.begin(), row.options.end());
    ASSERT_EQ(oracle_tool_run(packetise, nullptr), 0);
    if (expected_stream != row.stream) {
      const std::string nals = scratch.path() + "/s.nals";
      const std::string plain = scratch.path() + "/p.nals";
      ASSERT_EQ(oracle_tool_run({"python3", tool_path(), "convert", in, nals, "--from", "annexb",
                                 "--to", "nals"},
                                nullptr),
                0);
      ASSERT_EQ(oracle_tool_run({"python3", tool_path(), "unescape", nals, plain}, nullptr), 0);
      expected = read_nals(oracle_read_file(plain));
      expected_stream = row.stream;
    }
    ASSERT_FALSE(expected.empty());

    // The lists back to back; each list goes to the intake on its own.
    const bytes all = oracle_read_file(lists);
    auto context = std::make_unique<h264dec_context>();
    size_t unit_index = 0;
    size_t list_start = 0;
    for (size_t p = 0; p + 4 <= all.size();) {
      const size_t length = size_t{all[p]} << 8 | all[p + 1];
      p += length == 0xFFFF ? 4 : (4 + length + 3) & ~size_t{3};
      if (length != 0xFFFF) continue;
      const bytes list(all.begin() + list_start, all.begin() + p);
      list_start = p;
      h264_dec_set_input(context.get(), list.data(), static_cast<int32_t>(list.size()));
      for (;;) {
        const int result = h264_dec_next_nal(context.get());
        if (result == -1) break;
        ASSERT_EQ(result, 0);
        ASSERT_LT(unit_index, expected.size());
        bytes want(expected[unit_index].begin() + 1, expected[unit_index].end());
        while (!want.empty() && want.back() == 0) want.pop_back();
        EXPECT_EQ(context->nal.nal_unit_type, expected[unit_index][0] & 31) << unit_index;
        EXPECT_EQ(bytes(context->nal.buffer, context->nal.buffer + context->nal.length), want)
            << unit_index;
        ++unit_index;
      }
      EXPECT_TRUE(context->input.end_of_list);
    }
    EXPECT_EQ(unit_index, expected.size());
    EXPECT_EQ(context->intake_stats.bad_entries + context->intake_stats.bad_fragments +
                  context->intake_stats.bad_aggregated_units,
              0u);
  }
}

}  // namespace
