// H.264 decoder parameter sets: hand-built SPS and PPS at the edges of their ranges
// (ids, sizes, log2 fields, CABAC, built-in pairs, explicit maps, aspect ratios), the
// parsed fields of conformance streams against tools/h264_stream.py's parser, and slice
// group maps against hand-worked maps of clause 8.2.2 and the next-macroblock walk.
#include "video/h264/h264_dec_param_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "media/base/fsb.h"
#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "video/h264/h264_dec_bits.h"
#include "video/h264/h264_dec_context.h"
#include "video/h264/h264_dec_intake.h"
#include "video/h264/h264_dec_picture.h"
#include "video/h264/h264_dec_slice.h"

namespace {

using bytes = std::vector<uint8_t>;

// Writes a NAL unit bit by bit: header byte, fields, stop bit, emulation prevention.
class UnitWriter {
 public:
  explicit UnitWriter(uint8_t header) { put(header, 8); }
  UnitWriter& put(uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) bits_.push_back((value >> i) & 1);
    return *this;
  }
  UnitWriter& ue(uint64_t value) {
    const uint64_t code = value + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    put(0, length);
    return put(code, length + 1);
  }
  UnitWriter& se(int64_t value) { return ue(value > 0 ? 2 * value - 1 : -2 * value); }
  bytes finish() {
    put(1, 1);
    while (bits_.size() % 8) bits_.push_back(false);
    bytes raw;
    for (size_t i = 0; i < bits_.size(); i += 8) {
      uint8_t byte = 0;
      for (size_t j = 0; j < 8; ++j) byte = static_cast<uint8_t>(byte << 1 | bits_[i + j]);
      raw.push_back(byte);
    }
    bytes out{raw[0]};
    int zeros = 0;
    for (size_t i = 1; i < raw.size(); ++i) {
      if (zeros == 2 && raw[i] <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(raw[i]);
      zeros = raw[i] == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

struct SpsFields {
  uint32_t id = 0;
  uint32_t poc_lsb_bits_minus4 = 0;  // POC type 0
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t poc_type = 2;
  uint32_t num_ref_frames = 1;
  uint32_t width_mbs = 11;
  uint32_t height_mbs = 9;
  int aspect_ratio_idc = -1;  // no VUI
  uint16_t sar_width = 0, sar_height = 0;
};

bytes make_sps(const SpsFields& f) {
  UnitWriter w(0x67);
  w.put(66, 8).put(0xE0, 8).put(30, 8).ue(f.id).ue(f.log2_max_frame_num_minus4).ue(f.poc_type);
  if (f.poc_type == 0) w.ue(f.poc_lsb_bits_minus4);
  w.ue(f.num_ref_frames).put(0, 1).ue(f.width_mbs - 1).ue(f.height_mbs - 1);
  w.put(1, 1).put(1, 1).put(0, 1);  // frame_mbs_only, direct_8x8, no cropping
  if (f.aspect_ratio_idc < 0) {
    w.put(0, 1);
  } else {
    w.put(1, 1).put(1, 1).put(static_cast<uint64_t>(f.aspect_ratio_idc), 8);
    if (f.aspect_ratio_idc == 255) w.put(f.sar_width, 16).put(f.sar_height, 16);
    w.put(0, 7);  // overscan, video signal, chroma loc, timing, nal hrd, vcl hrd, pic_struct
    w.put(0, 1);  // bitstream_restriction_flag
  }
  return w.finish();
}

struct PpsFields {
  uint32_t id = 0;
  uint32_t sps_id = 0;
  uint32_t cabac = 0;
  uint32_t groups_minus1 = 0;
  uint32_t map_type = 0;
  std::vector<uint32_t> values = {};  // the map-type fields in syntax order (ue), or ids
  int id_bits = 0;                    // type 6: bits per slice_group_id
  uint32_t num_ref_idx_l0_active_minus1 = 0;
  int32_t pic_init_qp_minus26 = 0;
};

bytes make_pps(const PpsFields& f) {
  UnitWriter w(0x68);
  w.ue(f.id).ue(f.sps_id).put(f.cabac, 1).put(0, 1).ue(f.groups_minus1);
  if (f.groups_minus1 > 0) {
    w.ue(f.map_type);
    if (f.map_type == 6) {
      w.ue(f.values.size() - 1);
      for (uint32_t id : f.values) w.put(id, f.id_bits);
    } else if (f.map_type >= 3 && f.map_type <= 5) {
      w.put(f.values[0], 1).ue(f.values[1]);
    } else {
      for (uint32_t v : f.values) w.ue(v);
    }
  }
  w.ue(f.num_ref_idx_l0_active_minus1).ue(0).put(0, 1).put(0, 2).se(f.pic_init_qp_minus26);
  w.se(0).se(0);
  w.put(1, 1).put(0, 1).put(0, 1);
  return w.finish();
}

class ParamSetsTest : public testing::Test {
 protected:
  void SetUp() override {
    h264_dec_param_sets_init(sets_.get(), 1280, 720);
    h264_dec_context_init(context_.get());
  }
  // Takes `unit` through the intake and parses it by its type.
  void feed(const bytes& unit) {
    bytes list{static_cast<uint8_t>((unit.size() + 12) >> 8),
               static_cast<uint8_t>(unit.size() + 12), 0xBE, 0xEF};
    list.insert(list.end(), 12, 0);
    list.insert(list.end(), unit.begin(), unit.end());
    while (list.size() % 4) list.push_back(0);
    list.insert(list.end(), {0xFF, 0xFF, 0xBE, 0xEF});
    h264_dec_set_input(context_.get(), list.data(), static_cast<int32_t>(list.size()));
    ASSERT_EQ(h264_dec_next_nal(context_.get()), 0);
    if (context_->nal.nal_unit_type == 7) last_id_ = h264_dec_read_sps(context_.get(), sets_.get());
    if (context_->nal.nal_unit_type == 8) last_id_ = h264_dec_read_pps(context_.get(), sets_.get());
  }
  bool activate(uint32_t pps_id) {
    return h264_dec_activate_parameter_sets(context_.get(), sets_.get(), pps_id);
  }

  std::unique_ptr<h264dec_context> context_ = std::make_unique<h264dec_context>();
  std::unique_ptr<h264_param_sets> sets_ = std::make_unique<h264_param_sets>();
  int32_t last_id_ = 0;
};

TEST_F(ParamSetsTest, IdsAreKeyedAndRangeChecked) {
  feed(make_sps({.id = 1, .width_mbs = 20, .height_mbs = 15}));
  feed(make_sps({.id = 5, .width_mbs = 11, .height_mbs = 9}));
  feed(make_pps({.id = 0, .sps_id = 1}));
  feed(make_pps({.id = 8, .sps_id = 5}));
  EXPECT_EQ(context_->first_error, 0);
  ASSERT_TRUE(activate(0));
  EXPECT_EQ(sets_->width_in_mbs, 20);
  ASSERT_TRUE(activate(8));
  EXPECT_EQ(sets_->width_in_mbs, 11);
  EXPECT_EQ(sets_->pic_size_in_mbs, 99);

  EXPECT_EQ(last_id_, 8);
  feed(make_sps({.id = 32}));
  EXPECT_EQ(last_id_, -1);
  EXPECT_EQ(context_->first_error, h264_dec_error_sps);
  h264_dec_clear_errors(context_.get());
  feed(make_pps({.id = 256}));
  EXPECT_EQ(context_->first_error, h264_dec_error_pps_id);
  EXPECT_FALSE(activate(256));
}

TEST_F(ParamSetsTest, InvalidSetsFailActivation) {
  struct Row {
    const char* name;
    SpsFields sps;
    PpsFields pps;
  };
  const Row rows[] = {
      {"4096x4096 macroblocks", {.width_mbs = 4096, .height_mbs = 4096}, {}},
      {"log2_max_frame_num_minus4 20", {.log2_max_frame_num_minus4 = 20}, {}},
      {"1920x1088 at 1280x720", {.width_mbs = 120, .height_mbs = 68}, {}},
      {"640x160", {.width_mbs = 40, .height_mbs = 10}, {}},
      {"17 reference frames", {.num_ref_frames = 17}, {}},
      {"CABAC", {}, {.cabac = 1}},
      {"l0 active minus1 32", {}, {.num_ref_idx_l0_active_minus1 = 32}},
      {"type 2 rectangle reversed", {}, {.groups_minus1 = 1, .map_type = 2, .values = {20, 10}}},
      {"type 2 rectangle past the picture",
       {},
       {.groups_minus1 = 1, .map_type = 2, .values = {0, 99}}},
      {"type 2 columns crossed", {}, {.groups_minus1 = 1, .map_type = 2, .values = {5, 12}}},
      {"type 0 run past the picture", {}, {.groups_minus1 = 1, .map_type = 0, .values = {99, 0}}},
      {"type 6 id above the groups",
       {},
       {.groups_minus1 = 2, .map_type = 6, .values = std::vector<uint32_t>(99, 3), .id_bits = 2}},
      {"type 6 size other than the picture",
       {},
       {.groups_minus1 = 1, .map_type = 6, .values = std::vector<uint32_t>(98, 1), .id_bits = 1}},
      {"map type 7", {}, {.groups_minus1 = 1, .map_type = 7}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    feed(make_sps(row.sps));
    feed(make_pps(row.pps));
    EXPECT_FALSE(activate(0));
  }
  // The same fields in range activate.
  SetUp();
  feed(make_sps({}));
  feed(make_pps({.groups_minus1 = 1, .map_type = 2, .values = {12, 20}}));
  EXPECT_TRUE(activate(0));
}

TEST_F(ParamSetsTest, BuiltInSetsForLargeCreationSizes) {
  EXPECT_FALSE(activate(2));
  h264_dec_param_sets_init(sets_.get(), 1920, 1088);
  ASSERT_TRUE(activate(2));
  EXPECT_EQ(sets_->width_in_mbs, 120);
  EXPECT_EQ(sets_->height_in_mbs, 67);
  EXPECT_EQ(sets_->active_sps->num_ref_frames, 3u);
  EXPECT_EQ(sets_->max_frame_num, 256);
  ASSERT_TRUE(activate(1));
  EXPECT_EQ(sets_->width_in_mbs, 80);
}

TEST_F(ParamSetsTest, ExplicitMapIdBitsAndAspectRatios) {
  feed(make_sps({.aspect_ratio_idc = 2}));
  EXPECT_EQ(sets_->sps[0].sar_width, 12);
  EXPECT_EQ(sets_->sps[0].sar_height, 11);
  feed(make_sps({.aspect_ratio_idc = 255, .sar_width = 4, .sar_height = 3}));
  EXPECT_EQ(sets_->sps[0].sar_width, 4);
  EXPECT_EQ(sets_->sps[0].sar_height, 3);
  EXPECT_TRUE(sets_->sps[0].valid);
  for (uint32_t groups : {4u, 5u}) {
    SCOPED_TRACE(groups);
    std::vector<uint32_t> ids(99);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>(i % groups);
    feed(make_pps({.groups_minus1 = groups - 1,
                   .map_type = 6,
                   .values = ids,
                   .id_bits = groups == 4 ? 2 : 3}));
    ASSERT_TRUE(sets_->pps[0].valid);
    ASSERT_TRUE(activate(0));
    ASSERT_TRUE(h264_dec_init_fmo(context_.get(), sets_.get(), 0));
    for (int32_t mb = 0; mb < 99; ++mb) {
      EXPECT_EQ(h264_dec_slice_group_of(context_.get(), sets_.get(), mb), int32_t(mb % groups));
    }
  }
  EXPECT_FALSE(context_->reader.overrun);
}

// Hand-worked maps of clause 8.2.2 on a 4x3 picture.
TEST(SliceGroupMap, TypesOneToSixOnASmallPicture) {
  struct Row {
    const char* name;
    uint32_t type, groups_minus1, direction, rate_minus1, cycle;
    std::vector<uint32_t> values;
    const char* map;
  };
  const Row rows[] = {
      {"interleaved", 0, 2, 0, 0, 0, {0, 1, 2}, "011222011222"},
      {"dispersed", 1, 1, 0, 0, 0, {}, "010110100101"},
      {"foreground", 2, 2, 0, 0, 0, {5, 6, 0, 10}, "111210021112"},
      {"box-out clockwise", 3, 1, 0, 0, 3, {}, "101110011111"},
      {"box-out counter", 3, 1, 1, 1, 2, {}, "111110011001"},
      {"raster", 4, 1, 0, 0, 5, {}, "000001111111"},
      {"raster reversed", 4, 1, 1, 0, 5, {}, "111111100000"},
      {"wipe", 5, 1, 0, 1, 2, {}, "001101110111"},
      {"wipe reversed", 5, 1, 1, 1, 2, {}, "111011101100"},
      {"explicit", 6, 1, 0, 0, 0, {1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1}, "100111000001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    h264_pps pps;
    pps.num_slice_groups_minus1 = row.groups_minus1;
    pps.slice_group_map_type = row.type;
    pps.slice_group_change_direction_flag = static_cast<uint8_t>(row.direction);
    pps.slice_group_change_rate_minus1 = row.rate_minus1;
    for (size_t i = 0; i < row.values.size(); ++i) {
      if (row.type == 0) pps.run_length_minus1[i] = row.values[i];
      if (row.type == 2 && i % 2 == 0) pps.top_left[i / 2] = row.values[i];
      if (row.type == 2 && i % 2 == 1) pps.bottom_right[i / 2] = row.values[i];
      if (row.type == 6) pps.slice_group_id[i] = static_cast<uint8_t>(row.values[i]);
    }
    uint8_t map[12];
    h264_slice_group_map_build(pps, 4, 12, row.cycle, map);
    std::string got;
    for (uint8_t group : map) got += static_cast<char>('0' + group);
    EXPECT_EQ(got, row.map);
  }
}

// Maps of types 0 to 6 over picture sizes from 11x9 to 80x45 macroblocks, 2 to 8 groups (2
// for types 3 to 5), both change directions, rates and change cycles from 0 past the
// picture's size, random runs, rectangles and explicit ids (explicit maps up to the 256 units
// stored): each equals the stream tool's model, written from 8.2.2.1 to 8.2.2.7.
TEST(SliceGroupMap, RandomMapsEqualTheToolsModel) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  struct map_case {
    h264_pps pps;
    int32_t width, height;
    uint32_t cycle;
  };
  const int32_t sizes[][2] = {{11, 9}, {16, 16}, {22, 18}, {20, 15}, {45, 36}, {80, 45}};
  std::mt19937 random(47);
  auto below = [&](uint32_t n) { return uint32_t(random() % n); };
  std::vector<map_case> cases;
  std::string lines;
  for (const auto& wh : sizes) {
    const int32_t width = wh[0], height = wh[1], size = width * height;
    for (uint32_t type = 0; type <= 6; ++type) {
      if (type == 6 && size > h264_slice_group_ids_max) continue;
      for (int repeat = 0; repeat < 6; ++repeat) {
        map_case c{{}, width, height, 0};
        h264_pps& p = c.pps;
        p.slice_group_map_type = type;
        p.num_slice_groups_minus1 = type >= 3 && type <= 5 ? 1 : 1 + below(7);
        p.slice_group_change_direction_flag = static_cast<uint8_t>(repeat & 1);
        p.slice_group_change_rate_minus1 = repeat < 2 ? 0 : below(uint32_t(size));
        const uint32_t rate = p.slice_group_change_rate_minus1 + 1;
        c.cycle = below((uint32_t(size) + rate - 1) / rate + 2);
        std::string values;
        for (uint32_t g = 0; g <= p.num_slice_groups_minus1 && type == 0; ++g) {
          p.run_length_minus1[g] = below(repeat < 3 ? 4 : uint32_t(size));
          values += " " + std::to_string(p.run_length_minus1[g]);
        }
        for (uint32_t g = 0; g < p.num_slice_groups_minus1 && type == 2; ++g) {
          const uint32_t x0 = below(uint32_t(width)), y0 = below(uint32_t(height));
          const uint32_t x1 = x0 + below(uint32_t(width) - x0), y1 = y0 + below(uint32_t(height) - y0);
          p.top_left[g] = y0 * uint32_t(width) + x0;
          p.bottom_right[g] = y1 * uint32_t(width) + x1;
          values += " " + std::to_string(p.top_left[g]) + " " + std::to_string(p.bottom_right[g]);
        }
        for (int32_t i = 0; i < size && type == 6; ++i) {
          p.slice_group_id[i] = static_cast<uint8_t>(below(p.num_slice_groups_minus1 + 1));
          values += " " + std::to_string(p.slice_group_id[i]);
        }
        lines += std::to_string(type) + " " + std::to_string(p.num_slice_groups_minus1 + 1) + " " +
                 std::to_string(width) + " " + std::to_string(height) + " " +
                 std::to_string(int(p.slice_group_change_direction_flag)) + " " + std::to_string(rate) +
                 " " + std::to_string(c.cycle) + values + "\n";
        cases.push_back(c);
      }
    }
  }
  const std::string in = scratch.path() + "/cases.txt", out = scratch.path() + "/maps.txt";
  std::ofstream(in) << lines;
  ASSERT_EQ(oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py",
                             "slice-group-maps", in, out},
                            nullptr),
            0);
  std::ifstream maps(out);
  std::set<std::string> kinds;  // type and direction pairs whose map used more than one group
  for (const map_case& c : cases) {
    std::string theirs;
    ASSERT_TRUE(std::getline(maps, theirs));
    std::vector<uint8_t> map(size_t(c.width * c.height));
    h264_slice_group_map_build(c.pps, c.width, c.width * c.height, c.cycle, map.data());
    std::string ours;
    for (uint8_t group : map) ours += static_cast<char>('0' + group);
    EXPECT_EQ(ours, theirs) << "type " << c.pps.slice_group_map_type << " groups "
                            << c.pps.num_slice_groups_minus1 + 1 << " " << c.width << "x" << c.height
                            << " direction " << int(c.pps.slice_group_change_direction_flag) << " rate "
                            << c.pps.slice_group_change_rate_minus1 + 1 << " cycle " << c.cycle;
    if (ours.find_first_not_of(ours[0]) != std::string::npos)
      kinds.insert(std::to_string(c.pps.slice_group_map_type) + "/" +
                   std::to_string(int(c.pps.slice_group_change_direction_flag)));
  }
  EXPECT_EQ(kinds.size(), 14u);
}

// Conformance streams: every SPS and PPS field the tool's parser reads equals ours.
std::vector<bytes> split_annexb(const bytes& data) {
  std::vector<bytes> units;
  size_t start = 0;
  bool open = false;
  for (size_t i = 0; i + 2 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (open) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;
        units.emplace_back(data.begin() + start, data.begin() + end);
      }
      start = i + 3;
      open = true;
      i += 2;
    }
  }
  if (open) units.emplace_back(data.begin() + start, data.end());
  return units;
}

int64_t json_int(const std::string& line, const std::string& key) {
  const size_t at = line.find("\"" + key + "\": ");
  if (at == std::string::npos) return -999999;
  return std::stoll(line.substr(at + key.size() + 4));
}

TEST_F(ParamSetsTest, ConformanceFieldsEqualTheTools) {
  const char* streams[] = {"BAMQ1_JVC_C.264", "LS_SVA_D.264"};
  for (const char* stream : streams) {
    SCOPED_TRACE(stream);
    const std::string path = std::string("/work/shared/data/h264/conformance/") + stream;
    std::string parsed;
    ASSERT_EQ(oracle_tool_run(
                  {"python3", std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py", "parse", path},
                  &parsed),
              0);
    std::istringstream lines(parsed);
    std::vector<std::string> sets_lines;
    for (std::string line; std::getline(lines, line);) {
      if (json_int(line, "nal_unit_type") == 7 || json_int(line, "nal_unit_type") == 8) {
        sets_lines.push_back(line);
      }
    }
    size_t next_line = 0;
    h264_dec_param_sets_init(sets_.get(), 1920, 1088);
    int checked = 0;
    for (const bytes& unit : split_annexb(oracle_read_file(path))) {
      const uint8_t type = unit[0] & 31;
      if (type != 7 && type != 8) continue;
      ASSERT_LT(next_line, sets_lines.size());
      const std::string& line = sets_lines[next_line++];
      feed(unit);
      if (type == 7) {
        const h264_sps& s = sets_->sps[json_int(line, "seq_parameter_set_id")];
        const std::map<std::string, int64_t> ours = {
            {"profile_idc", s.profile_idc},
            {"level_idc", s.level_idc},
            {"log2_max_frame_num_minus4", s.log2_max_frame_num_minus4},
            {"pic_order_cnt_type", s.pic_order_cnt_type},
            {"num_ref_frames", s.num_ref_frames},
            {"pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1},
            {"pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1},
            {"frame_cropping_flag", s.frame_cropping_flag},
            {"vui_parameters_present_flag", s.vui_parameters_present_flag},
        };
        for (const auto& [key, value] : ours) EXPECT_EQ(value, json_int(line, key)) << key;
        if (s.pic_order_cnt_type == 0) {
          EXPECT_EQ(s.log2_max_pic_order_cnt_lsb_minus4,
                    json_int(line, "log2_max_pic_order_cnt_lsb_minus4"));
        }
        if (s.pic_order_cnt_type == 1) {
          EXPECT_EQ(s.offset_for_non_ref_pic, json_int(line, "offset_for_non_ref_pic"));
          std::string cycle = "\"offset_for_ref_frame\": [";
          for (uint32_t i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i) {
            cycle += (i ? ", " : "") + std::to_string(s.offset_for_ref_frame[i]);
          }
          EXPECT_NE(line.find(cycle + "]"), std::string::npos) << cycle;
        }
        EXPECT_TRUE(s.present);
      } else {
        const h264_pps& p = sets_->pps[json_int(line, "pic_parameter_set_id")];
        const std::map<std::string, int64_t> ours = {
            {"seq_parameter_set_id", p.seq_parameter_set_id},
            {"entropy_coding_mode_flag", p.entropy_coding_mode_flag},
            {"pic_order_present_flag", p.pic_order_present_flag},
            {"num_slice_groups_minus1", p.num_slice_groups_minus1},
            {"num_ref_idx_l0_active_minus1", p.num_ref_idx_l0_active_minus1},
            {"pic_init_qp_minus26", p.pic_init_qp_minus26},
            {"pic_init_qs_minus26", p.pic_init_qs_minus26},
            {"chroma_qp_index_offset", p.chroma_qp_index_offset},
            {"deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag},
            {"constrained_intra_pred_flag", p.constrained_intra_pred_flag},
            {"redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag},
        };
        for (const auto& [key, value] : ours) EXPECT_EQ(value, json_int(line, key)) << key;
        // A default of more reference indices than the picture buffer holds (LS_SVA_D's 15)
        // leaves the set valid: its slices limit the count.
        EXPECT_TRUE(p.valid);
      }
      EXPECT_FALSE(context_->reader.overrun);
      ++checked;
    }
    EXPECT_GE(checked, 2);
  }
}

}  // namespace

namespace {

// The JM streams' PPSs: each activates (but the explicit 396-unit map, beyond the 256 ids
// stored), and for several change cycles the next-macroblock walk from each group's first
// macroblock visits every macroblock exactly once.
TEST_F(ParamSetsTest, JmSliceGroupMapsAreWalkedOnce) {
  const std::string folder = "/work/shared/data/h264/fmo/";
  std::string listing;
  ASSERT_EQ(oracle_tool_run({"ls", folder}, &listing), 0);
  std::istringstream names(listing);
  int streams = 0;
  for (std::string name; std::getline(names, name);) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".264") continue;
    SCOPED_TRACE(name);
    ++streams;
    h264_dec_param_sets_init(sets_.get(), 1920, 1088);
    h264_dec_clear_errors(context_.get());
    int pps_count = 0;
    for (const bytes& unit : split_annexb(oracle_read_file(folder + name))) {
      const uint8_t type = unit[0] & 31;
      if (type != 7 && type != 8) continue;
      feed(unit);
      if (type != 8) continue;
      ++pps_count;
      const h264_pps& pps = sets_->pps[last_id_];
      if (name == "fmo_type6_cif_4groups_slices.264") {
        EXPECT_FALSE(pps.valid);
        continue;
      }
      ASSERT_TRUE(pps.valid);
      ASSERT_TRUE(activate(static_cast<uint32_t>(last_id_)));
      for (uint32_t cycle : {1u, 7u, 40u, 1000u}) {
        ASSERT_TRUE(h264_dec_init_fmo(context_.get(), sets_.get(), cycle));
        const int32_t size = sets_->pic_size_in_mbs;
        std::vector<int> seen(static_cast<size_t>(size), 0);
        for (uint32_t group = 0; group <= pps.num_slice_groups_minus1; ++group) {
          int32_t mb = 0;
          while (mb < size && sets_->mb_to_slice_group[mb] != group) ++mb;
          if (mb == size) continue;  // a box-out or wipe group can be empty
          for (; mb >= 0; mb = h264_dec_next_mb_in_slice_group(sets_.get(), mb)) {
            ASSERT_LT(mb, size);
            EXPECT_EQ(h264_dec_slice_group_of(context_.get(), sets_.get(), mb), int32_t(group));
            ++seen[static_cast<size_t>(mb)];
          }
        }
        for (int32_t mb = 0; mb < size; ++mb) ASSERT_EQ(seen[size_t(mb)], 1) << mb;
      }
    }
    EXPECT_GE(pps_count, 1);
    EXPECT_EQ(context_->first_error, 0);
  }
  EXPECT_EQ(streams, 24);
}

// The packet lists of a file, each with its end entry.
std::vector<bytes> split_lists(const bytes& data) {
  std::vector<bytes> lists;
  size_t start = 0, p = 0;
  while (p + 4 <= data.size()) {
    const size_t length = size_t{data[p]} << 8 | data[p + 1];
    p += length == 0xFFFF ? 4 : (4 + length + 3) & ~size_t{3};
    if (length != 0xFFFF) continue;
    lists.emplace_back(data.begin() + long(start), data.begin() + long(std::min(p, data.size())));
    start = p;
  }
  return lists;
}

// Every picture of the 24 JM streams decoded in process, one packet list per picture: the
// slice group map our decoder built for its slices equals the stream tool's model of 8.2.2
// for that picture's PPS and slice_group_change_cycle (picture-maps), and each slice decoded
// macroblocks of one group of that map only, the picture covered. The stream without slice
// groups builds no map; the one whose explicit map exceeds the ids stored builds none either
// (its PPS is invalid: error 2).
TEST(H264SliceGroupStreams, DecodedMapsEqualTheModelEveryPicture) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string tool = std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py";
  const std::string folder = "/work/shared/data/h264/fmo/";
  std::string listing;
  ASSERT_EQ(oracle_tool_run({"ls", folder}, &listing), 0);
  std::istringstream names(listing);
  std::vector<std::string> streams;
  for (std::string name; std::getline(names, name);)
    if (name.size() > 4 && name.substr(name.size() - 4) == ".264") streams.push_back(name);
  ASSERT_EQ(streams.size(), 24u);
  // Both tool runs take every stream at once, the pictures of one stream after another's.
  const std::string lists_path = scratch.path() + "/s.lists",
                    maps_path = scratch.path() + "/maps.txt";
  std::vector<std::string> to_lists = {"python3", tool, "annexb-to-lists"};
  std::vector<std::string> to_maps = {"python3", tool, "picture-maps"};
  for (const std::string& name : streams) {
    to_lists.push_back(folder + name);
    to_maps.push_back(folder + name);
  }
  to_lists.push_back(lists_path);
  to_maps.push_back(maps_path);
  ASSERT_EQ(oracle_tool_run(to_lists, nullptr), 0);
  ASSERT_EQ(oracle_tool_run(to_maps, nullptr), 0);
  std::vector<std::string> models;
  std::ifstream maps(maps_path);
  for (std::string line; std::getline(maps, line);) models.push_back(line);
  const std::vector<bytes> lists = split_lists(oracle_read_file(lists_path));
  ASSERT_EQ(lists.size(), models.size());
  ASSERT_EQ(lists.size(), 30u * streams.size());  // 30 pictures each
  int mapped_pictures = 0;
  for (size_t stream = 0; stream < streams.size(); ++stream) {
    const std::string& name = streams[stream];
    SCOPED_TRACE(name);
    const bool too_large = name == "fmo_type6_cif_4groups_slices.264";
    auto decoder = std::make_unique<h264_decoder>();
    h264_decoder_init(decoder.get(), 352, 288, 0);
    const h264_param_sets& sets = decoder->sets;
    for (size_t picture = 0; picture < 30; ++picture) {
      SCOPED_TRACE(picture);
      const bytes& list = lists[stream * 30 + picture];
      const int32_t result =
          h264_decode_access_unit(decoder.get(), list.data(), int32_t(list.size()));
      const std::string& model = models[stream * 30 + picture];
      if (too_large) {
        EXPECT_EQ(result, h264_dec_error_pps_activation);
        EXPECT_EQ(sets.map_size, 0);
        EXPECT_EQ(model.size(), 396u);
        continue;
      }
      ASSERT_EQ(result, 0);
      if (model == "-") {
        EXPECT_EQ(sets.map_size, 0);
        continue;
      }
      ASSERT_EQ(sets.map_size, sets.pic_size_in_mbs);
      std::string ours;
      for (int32_t mb = 0; mb < sets.map_size; ++mb)
        ours += static_cast<char>('0' + sets.mb_to_slice_group[mb]);
      ASSERT_EQ(ours, model);
      std::map<int32_t, char> group_of_slice;
      for (int32_t mb = 0; mb < sets.pic_size_in_mbs; ++mb) {
        const int32_t slice = decoder->mb_slice[size_t(mb)];
        ASSERT_GE(slice, 0) << "macroblock " << mb;
        const auto [at, added] = group_of_slice.emplace(slice, model[size_t(mb)]);
        ASSERT_EQ(at->second, model[size_t(mb)]) << "slice " << slice << " macroblock " << mb;
      }
      ++mapped_pictures;
    }
  }
  EXPECT_EQ(mapped_pictures, 22 * 30);
}

}  // namespace

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

// Every SPS and PPS of the conformance streams, in packet lists, through build/bin/h264_decode
// --headers and through tshark's H.264 dissector: each field tshark shows equals ours.
TEST(H264DecodeHeaders, ParameterSetFieldsEqualTsharks) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string folder = "/work/shared/data/h264/conformance/";
  std::string listing;
  ASSERT_EQ(oracle_tool_run({"ls", folder}, &listing), 0);
  bytes annexb;
  std::istringstream names(listing);
  for (std::string name; std::getline(names, name);) {
    if (name.find(".framemd5") != std::string::npos) continue;
    for (const bytes& unit : split_annexb(oracle_read_file(folder + name))) {
      if ((unit[0] & 31) != 7 && (unit[0] & 31) != 8) continue;
      annexb.insert(annexb.end(), {0, 0, 0, 1});
      annexb.insert(annexb.end(), unit.begin(), unit.end());
    }
  }
  const std::string tool = std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py";
  const std::string stream = scratch.path() + "/sets.264";
  const std::string lists = scratch.path() + "/sets.lists";
  const std::string pcap = scratch.path() + "/sets.pcap";
  oracle_write_file(stream, annexb);
  ASSERT_EQ(oracle_tool_run({"python3", tool, "annexb-to-lists", stream, lists}, nullptr), 0);
  ASSERT_EQ(oracle_tool_run(
                {"python3", tool, "pcap", lists, pcap, "--in", "lists", "--port", "5004"}, nullptr),
            0);
  const std::vector<std::string> fields = {"profile_idc",
                                           "level_idc",
                                           "seq_parameter_set_id",
                                           "log2_max_frame_num_minus4",
                                           "pic_order_cnt_type",
                                           "log2_max_pic_order_cnt_lsb_minus4",
                                           "offset_for_non_ref_pic",
                                           "offset_for_top_to_bottom_field",
                                           "num_ref_frames_in_pic_order_cnt_cycle",
                                           "num_ref_frames",
                                           "pic_width_in_mbs_minus1",
                                           "pic_height_in_map_units_minus1",
                                           "frame_cropping_flag",
                                           "frame_crop_left_offset",
                                           "frame_crop_right_offset",
                                           "frame_crop_top_offset",
                                           "frame_crop_bottom_offset",
                                           "aspect_ratio_idc",
                                           "pic_parameter_set_id",
                                           "entropy_coding_mode_flag",
                                           "num_slice_groups_minus1",
                                           "num_ref_idx_l0_active_minus1",
                                           "pic_init_qp_minus26",
                                           "pic_init_qs_minus26",
                                           "chroma_qp_index_offset",
                                           "deblocking_filter_control_present_flag",
                                           "constrained_intra_pred_flag",
                                           "redundant_pic_cnt_present_flag"};
  std::vector<std::string> command{
      "tshark",           "-r", pcap,     "-d", "udp.port==5004,rtp", "-d",
      "rtp.pt==105,h264", "-T", "fields", "-E", "separator=;"};
  // tshark names level_idc "h264.level_id".
  for (const std::string& field : fields) {
    command.insert(command.end(), {"-e", field == "level_idc" ? "h264.level_id" : "h264." + field});
  }
  std::string theirs;
  ASSERT_EQ(oracle_tool_run(command, &theirs), 0);
  std::string ours;
  ASSERT_EQ(oracle_tool_run({std::string(TB_BIN_DIR) + "/h264_decode", "--headers", "--size",
                             "1920x1088", lists},
                            &ours),
            0);
  const std::vector<std::string> their_lines = split(theirs, '\n');
  const std::vector<std::string> our_lines = split(ours, '\n');
  ASSERT_EQ(their_lines.size(), our_lines.size());
  ASSERT_GE(our_lines.size(), 100u);
  int compared = 0;
  for (size_t i = 0; i < our_lines.size(); ++i) {
    if (our_lines[i].empty()) continue;
    const std::vector<std::string> values = split(their_lines[i], ';');
    ASSERT_EQ(values.size(), fields.size()) << their_lines[i];
    for (size_t f = 0; f < fields.size(); ++f) {
      if (values[f].empty()) continue;
      int64_t value = values[f] == "True" ? 1 : values[f] == "False" ? 0 : std::stoll(values[f]);
      // tshark 4.0 shows these se(v) fields as their ue(v) code numbers.
      if (fields[f] == "pic_init_qp_minus26" || fields[f] == "pic_init_qs_minus26" ||
          fields[f] == "offset_for_non_ref_pic" || fields[f] == "offset_for_top_to_bottom_field") {
        value = value % 2 ? (value + 1) / 2 : -(value / 2);
      }
      EXPECT_EQ(json_int(our_lines[i], fields[f]), value) << i << " " << fields[f];
      ++compared;
    }
  }
  EXPECT_GE(compared, 1500);
}

}  // namespace

namespace {

// A slice header for the sets of make_sps / make_pps (frame_num in 4 bits, the deblocking
// fields present), then a stop bit.
struct SliceFields {
  uint8_t header = 0x65;  // IDR, nal_ref_idc 3
  uint32_t first_mb = 0;
  uint32_t slice_type = 7;
  uint32_t pps_id = 0;
  uint32_t frame_num = 0;
  int poc_lsb_bits = 0;  // POC type 0: bits of pic_order_cnt_lsb
  uint32_t poc_lsb = 0;
  int64_t override_minus1 = -1;           // P: none when negative
  std::vector<uint32_t> reordering = {};  // P: ue values after the flag; empty: flag 0
  std::vector<uint32_t> marking = {};     // non-IDR reference: ue values; empty: flag 0
  int32_t qp_delta = 0;
  uint32_t filter_idc = 0;
  int32_t alpha = 0, beta = 0;
  int cycle_bits = 0;
  uint32_t cycle = 0;
};

bytes make_slice(const SliceFields& f) {
  UnitWriter w(f.header);
  w.ue(f.first_mb).ue(f.slice_type).ue(f.pps_id).put(f.frame_num, 4);
  const bool idr = (f.header & 31) == 5;
  if (idr) w.ue(0);
  if (f.poc_lsb_bits) w.put(f.poc_lsb, f.poc_lsb_bits);
  if (f.slice_type % 5 == 0) {
    w.put(f.override_minus1 >= 0, 1);
    if (f.override_minus1 >= 0) w.ue(static_cast<uint64_t>(f.override_minus1));
    w.put(!f.reordering.empty(), 1);
    for (uint32_t v : f.reordering) w.ue(v);
  }
  if (f.header & 0x60) {
    if (idr) {
      w.put(0, 2);
    } else {
      w.put(!f.marking.empty(), 1);
      for (uint32_t v : f.marking) w.ue(v);
    }
  }
  w.se(f.qp_delta).ue(f.filter_idc);
  if (f.filter_idc != 1) w.se(f.alpha).se(f.beta);
  if (f.cycle_bits) w.put(f.cycle, f.cycle_bits);
  return w.finish();
}

class SliceHeaderTest : public ParamSetsTest {
 protected:
  void sets(const SpsFields& sps, const PpsFields& pps) {
    feed(make_sps(sps));
    feed(make_pps(pps));
    ASSERT_EQ(context_->first_error, 0);
  }
  // Both parts of the header with activation between them; the rest's result. Errors of
  // earlier slices are cleared; the frame's bookkeeping is not.
  bool slice(const SliceFields& f) {
    feed(make_slice(f));
    h264_dec_clear_errors(context_.get());
    if (!h264_dec_read_slice_header_first_part(context_.get())) return false;
    if (!activate(context_->slice.pic_parameter_set_id)) return false;
    return h264_dec_read_slice_header_rest(context_.get(), sets_.get());
  }
  // A slice as a picture of its own: a new frame, the header, the order-count update.
  int32_t picture(const SliceFields& f) {
    h264_dec_start_frame_slices(context_.get());
    const bool read = slice(f);
    h264_dec_update_poc_state(context_.get(), sets_.get());
    return read ? context_->poc.poc : -1000 - context_->first_error;
  }
};

TEST_F(SliceHeaderTest, PictureOrderCountTypesZeroAndTwo) {
  sets({.poc_type = 0}, {});
  // An IDR picture starts from lsb 0: 14 is more than half of 16 above it, so the Msb steps
  // back by 16 (clause 8.2.1.1).
  EXPECT_EQ(picture({.poc_lsb_bits = 4, .poc_lsb = 14}), -2);
  EXPECT_EQ(picture({.poc_lsb_bits = 4, .poc_lsb = 6}), 6);
  EXPECT_EQ(
      picture({.header = 0x41, .slice_type = 5, .frame_num = 1, .poc_lsb_bits = 4, .poc_lsb = 14}),
      14);
  EXPECT_EQ(
      picture({.header = 0x41, .slice_type = 5, .frame_num = 1, .poc_lsb_bits = 4, .poc_lsb = 2}),
      18);
  // A non-reference picture does not move the previous lsb: 12 after 2 steps the Msb back
  // (16 - 16 + 12), and 4 then follows 2 in the same Msb.
  EXPECT_EQ(
      picture({.header = 0x01, .slice_type = 5, .frame_num = 2, .poc_lsb_bits = 4, .poc_lsb = 12}),
      12);
  EXPECT_EQ(
      picture({.header = 0x41, .slice_type = 5, .frame_num = 2, .poc_lsb_bits = 4, .poc_lsb = 4}),
      20);

  // Operation 5 moves the picture's count to 0: lsb 2 after it is 2, not 18 (clause 8.2.1.1).
  SetUp();
  sets({.poc_type = 0}, {});
  EXPECT_EQ(picture({.poc_lsb_bits = 4, .poc_lsb = 6}), 6);
  EXPECT_EQ(picture({.header = 0x41,
                     .slice_type = 5,
                     .frame_num = 1,
                     .poc_lsb_bits = 4,
                     .poc_lsb = 14,
                     .marking = {5, 0}}),
            14);
  EXPECT_EQ(
      picture({.header = 0x41, .slice_type = 5, .frame_num = 1, .poc_lsb_bits = 4, .poc_lsb = 2}),
      2);

  // Type 2: after operation 5 frame_num and its offset restart from 0.
  SetUp();
  sets({.poc_type = 2}, {});
  EXPECT_EQ(picture({}), 0);
  EXPECT_EQ(picture({.header = 0x41, .slice_type = 5, .frame_num = 7, .marking = {5, 0}}), 14);
  EXPECT_EQ(picture({.header = 0x41, .slice_type = 5, .frame_num = 1}), 2);

  SetUp();
  sets({.poc_type = 2}, {});
  EXPECT_EQ(picture({}), 0);
  EXPECT_EQ(picture({.header = 0x41, .slice_type = 5, .frame_num = 1}), 2);
  EXPECT_EQ(picture({.header = 0x41, .slice_type = 5, .frame_num = 2}), 4);
  EXPECT_EQ(picture({.header = 0x01, .slice_type = 5, .frame_num = 3}), 5);
  // frame_num wraps at 16: the offset grows by MaxFrameNum.
  for (uint32_t n = 3; n < 16; ++n) picture({.header = 0x41, .slice_type = 5, .frame_num = n});
  EXPECT_EQ(picture({.header = 0x41, .slice_type = 5, .frame_num = 0}), 32);
  // An IDR picture with frame_num 1 is an error.
  EXPECT_EQ(picture({.frame_num = 1}), -1000 - h264_dec_error_idr_frame_num);
}

TEST_F(SliceHeaderTest, ReferenceIndexCounts) {
  struct Row {
    const char* name;
    uint32_t pps_minus1;
    int64_t override_minus1;
    int32_t active;
    int32_t error;
  };
  const Row rows[] = {
      {"PPS default", 0, -1, 1, 0},
      {"override 3", 0, 2, 3, 0},
      {"override 6", 0, 5, 1, h264_dec_error_reference_count},
      {"override 4", 0, 3, 1, h264_dec_error_reference_count},
      {"PPS default of 4 limited", 3, -1, 3, 0},
      {"PPS default of 15 limited", 14, -1, 3, 0},
      {"override below a large PPS default", 14, 0, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    sets({}, {.num_ref_idx_l0_active_minus1 = row.pps_minus1});
    picture({});
    h264_dec_start_frame_slices(context_.get());
    EXPECT_EQ(slice({.header = 0x41,
                     .slice_type = 5,
                     .frame_num = 1,
                     .override_minus1 = row.override_minus1,
                     .qp_delta = -3}),
              row.error == 0);
    EXPECT_EQ(context_->slice.num_ref_idx_l0_active, row.active);
    EXPECT_EQ(context_->first_error, row.error);
    EXPECT_EQ(context_->slice.slice_qp_delta, -3);  // the header stays in step
  }
}

TEST_F(SliceHeaderTest, HeaderErrors) {
  struct Row {
    const char* name;
    SliceFields slice;
    int32_t error;
  };
  const std::vector<uint32_t> six_commands = {0, 0, 0, 1, 1, 0, 0, 2, 2, 1, 0, 4};
  std::vector<uint32_t> seven = six_commands;
  seven.push_back(3);
  std::vector<uint32_t> eight = six_commands;
  eight.insert(eight.end(), {0, 5, 3});
  const Row rows[] = {
      {"seven reordering entries",
       {.header = 0x41, .slice_type = 0, .frame_num = 1, .reordering = seven},
       0},
      {"closing entry in eighth place",
       {.header = 0x41, .slice_type = 0, .frame_num = 1, .reordering = eight},
       h264_dec_error_reorder_count},
      {"reordering command 4",
       {.header = 0x41, .slice_type = 0, .frame_num = 1, .reordering = {4, 0, 3}},
       h264_dec_error_reorder_command},
      {"slice QP 52", {.qp_delta = 26}, h264_dec_error_slice_range},
      {"slice QP -1", {.qp_delta = -27}, h264_dec_error_slice_range},
      {"slice QP 51", {.qp_delta = 25}, 0},
      {"alpha offset 7", {.alpha = 7}, h264_dec_error_slice_range},
      {"beta offset -7", {.beta = -7}, h264_dec_error_slice_range},
      {"offsets -6 and 6", {.alpha = -6, .beta = 6}, 0},
      {"filter idc 3", {.filter_idc = 3}, h264_dec_error_slice_range},
      {"B slice", {.header = 0x41, .slice_type = 1, .frame_num = 1}, h264_dec_error_slice_kind},
      {"SI slice", {.slice_type = 9}, h264_dec_error_slice_kind},
      {"slice_type 10", {.slice_type = 10}, h264_dec_error_slice_kind},
      {"marking operation 7",
       {.header = 0x41, .slice_type = 5, .frame_num = 1, .marking = {7, 0}},
       h264_dec_error_marking},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    sets({}, {});
    h264_dec_start_frame_slices(context_.get());
    EXPECT_EQ(slice(row.slice), row.error == 0);
    EXPECT_EQ(context_->first_error, row.error);
  }
  // The reordering lists keep what was read.
  SetUp();
  sets({}, {});
  ASSERT_TRUE(slice({.header = 0x41, .slice_type = 0, .frame_num = 1, .reordering = seven}));
  EXPECT_EQ(context_->slice.reordering_entries, 7);
  EXPECT_EQ(context_->slice.reordering_of_pic_nums_idc[4], 2u);
  EXPECT_EQ(context_->slice.long_term_pic_num[4], 1u);
  EXPECT_EQ(context_->slice.abs_diff_pic_num_minus1[5], 4u);
}

TEST_F(SliceHeaderTest, FrameNumWithinAFrame) {
  sets({}, {});
  h264_dec_start_frame_slices(context_.get());
  EXPECT_TRUE(slice({.header = 0x41, .slice_type = 5, .frame_num = 3}));
  EXPECT_TRUE(slice({.header = 0x41, .first_mb = 33, .slice_type = 5, .frame_num = 3}));
  EXPECT_FALSE(slice({.header = 0x41, .first_mb = 66, .slice_type = 5, .frame_num = 4}));
  EXPECT_EQ(context_->first_error, h264_dec_error_frame_num_changed);
  h264_dec_start_frame_slices(context_.get());
  EXPECT_TRUE(slice({.header = 0x41, .slice_type = 5, .frame_num = 4}));
}

TEST_F(SliceHeaderTest, LoopFilterTableAndChangeCycle) {
  sets({}, {});
  h264_dec_start_frame_slices(context_.get());
  ASSERT_TRUE(slice({.filter_idc = 0, .alpha = -2, .beta = 3}));
  ASSERT_TRUE(slice({.first_mb = 9, .filter_idc = 1}));
  ASSERT_TRUE(slice({.first_mb = 18, .filter_idc = 2, .alpha = 6, .beta = -6}));
  EXPECT_EQ(context_->frame.loop_filter[0][0], 0);
  EXPECT_EQ(context_->frame.loop_filter[0][1], 0xE3);
  EXPECT_EQ(context_->frame.loop_filter[1][0], 1);
  EXPECT_EQ(context_->frame.loop_filter[1][1], 0);
  EXPECT_EQ(context_->frame.loop_filter[2][0], 2);
  EXPECT_EQ(context_->frame.loop_filter[2][1], 0x6A);
  EXPECT_EQ(context_->frame.highest_slice_number, 2);
  for (int i = 3; i < 300; ++i) ASSERT_TRUE(slice({.filter_idc = 0, .alpha = i == 299 ? 1 : 0}));
  EXPECT_EQ(context_->frame.highest_slice_number, 299);
  EXPECT_EQ(context_->frame.loop_filter[255][1], 0x10);  // slices from the 256th share it

  // Map type 4 on 11x9 with a change rate of 10: Ceil(Log2(99 / 10 + 1)) = 4 bits.
  SetUp();
  sets({}, {.groups_minus1 = 1, .map_type = 4, .values = {0, 9}});
  h264_dec_start_frame_slices(context_.get());
  ASSERT_TRUE(slice({.cycle_bits = 4, .cycle = 5}));
  EXPECT_EQ(context_->slice.slice_group_change_cycle, 5u);
  EXPECT_FALSE(h264_dec_more_rbsp_data(context_.get()));  // at the stop bit
  ASSERT_TRUE(h264_dec_init_fmo(context_.get(), sets_.get(), 5));
  EXPECT_EQ(sets_->mb_to_slice_group[49], 0);
  EXPECT_EQ(sets_->mb_to_slice_group[50], 1);
  // A rate of 99: Ceil(Log2(99 / 99 + 1)) = 1 bit.
  SetUp();
  sets({}, {.groups_minus1 = 1, .map_type = 5, .values = {1, 98}});
  h264_dec_start_frame_slices(context_.get());
  ASSERT_TRUE(slice({.cycle_bits = 1, .cycle = 1}));
  EXPECT_EQ(context_->slice.slice_group_change_cycle, 1u);
  EXPECT_FALSE(h264_dec_more_rbsp_data(context_.get()));
  EXPECT_EQ(context_->first_error, 0);
}

TEST_F(SliceHeaderTest, MarkingOperationsUseThePool) {
  sets({}, {});
  picture({});
  h264_dec_start_frame_slices(context_.get());
  ASSERT_TRUE(slice({.header = 0x41,
                     .slice_type = 5,
                     .frame_num = 1,
                     .marking = {3, 4, 2, 1, 6, 2, 9, 6, 2, 4, 3, 0},
                     .qp_delta = 5}));
  struct Expected {
    uint32_t operation, difference, long_term_pic_num, long_term_frame_idx, max_plus1;
  };
  const Expected expected[] = {{3, 4, 0, 2, 0}, {1, 6, 0, 0, 0}, {2, 0, 9, 0, 0},
                               {6, 0, 0, 2, 0}, {4, 0, 0, 0, 3}, {0, 0, 0, 0, 0}};
  const drpm_node* node = context_->slice.marking;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.operation);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->guard, h264_drpm_guard);
    EXPECT_EQ(node->memory_management_control_operation, e.operation);
    EXPECT_EQ(node->difference_of_pic_nums_minus1, e.difference);
    EXPECT_EQ(node->long_term_pic_num, e.long_term_pic_num);
    EXPECT_EQ(node->long_term_frame_idx, e.long_term_frame_idx);
    EXPECT_EQ(node->max_long_term_frame_idx_plus1, e.max_plus1);
    node = node->next;
  }
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(context_->slice.slice_qp_delta, 5);
  EXPECT_EQ(fsb_count_free(context_->drpm_pool), uint32_t(h264_drpm_blocks - 6));

  // The next reference slice gives them back; sixteen operation-1 entries and the closing 0
  // exceed the pool by one, which is dropped while the header stays in step.
  std::vector<uint32_t> many;
  for (int i = 0; i < 16; ++i) many.insert(many.end(), {1, uint32_t(i)});
  many.push_back(0);
  h264_dec_start_frame_slices(context_.get());
  ASSERT_TRUE(
      slice({.header = 0x41, .slice_type = 5, .frame_num = 2, .marking = many, .qp_delta = -4}));
  EXPECT_EQ(fsb_count_free(context_->drpm_pool), 0u);
  EXPECT_EQ(context_->header_stats.marking_operations_dropped, 1u);
  EXPECT_EQ(context_->slice.slice_qp_delta, -4);
  // An operation 5 is noted for the order-count state.
  h264_dec_start_frame_slices(context_.get());
  ASSERT_TRUE(slice({.header = 0x41, .slice_type = 5, .frame_num = 3, .marking = {5, 0}}));
  EXPECT_TRUE(context_->slice.memory_management_5);
  h264_dec_start_frame_slices(context_.get());
  ASSERT_TRUE(slice({.header = 0x01, .slice_type = 5, .frame_num = 4}));
  EXPECT_FALSE(context_->slice.memory_management_5);
  // A non-reference slice keeps no operations: the earlier slice's go back to the pool.
  EXPECT_EQ(context_->slice.marking, nullptr);
  EXPECT_EQ(fsb_count_free(context_->drpm_pool), uint32_t(h264_drpm_blocks));
}

TEST_F(SliceHeaderTest, GuardWordsStopTheProgram) {
  sets({}, {});
  feed(make_slice({}));
  ASSERT_TRUE(h264_dec_read_slice_header_first_part(context_.get()));
  ASSERT_TRUE(activate(0));
  context_->guard_4 = 0;
  EXPECT_MEDIA_FATAL((void)h264_dec_read_slice_header_rest(context_.get(), sets_.get()),
                     "h.264 decoder marker check failed; h=[0-9a-f]+ h->marker=beeface0 "
                     "\\(rosh0\\) fail=10");
  context_->guard_4 = h264_dec_guard_3;
  h264_dec_start_frame_slices(context_.get());
  ASSERT_TRUE(slice({.header = 0x41, .slice_type = 5, .frame_num = 1, .marking = {1, 0, 0}}));
  context_->slice.marking->guard = 0x12beef35u;
  EXPECT_MEDIA_FATAL(h264_dec_read_ref_pic_marking(context_.get()),
                     "freeing bad drpm marker=12beef35");
}

// Reference list 0 over hand-filled picture slots (current frame_num 8 of 16 unless set).
TEST_F(SliceHeaderTest, ReferenceListZeroAndReordering) {
  sets({}, {});
  h264_dec_start_frame_slices(context_.get());
  auto fill = [&](std::vector<std::pair<uint32_t, bool>> pictures) {
    for (storable_picture& p : context_->dpb) p = storable_picture{};
    for (size_t i = 0; i < pictures.size(); ++i) {
      storable_picture& p = context_->dpb[i];
      p.stored = p.used_for_reference = true;
      p.is_long_term = pictures[i].second;
      p.frame_num = p.long_term_frame_idx = pictures[i].first;
    }
  };
  auto list = [&]() {
    std::vector<int> out;
    for (int i = 0; i < context_->ref_list0.size; ++i) {
      const storable_picture* p = context_->ref_list0.entries[i];
      out.push_back(p == nullptr ? -1 : (p->is_long_term ? 100 : 0) + int(p->frame_num));
    }
    return out;
  };
  struct Row {
    const char* name;
    uint32_t frame_num;
    std::vector<std::pair<uint32_t, bool>> pictures;
    int64_t override_minus1;
    std::vector<uint32_t> reordering;
    std::vector<int> expected;  // frame_num, long-term as 100 + LongTermFrameIdx, -1 none
  };
  const Row rows[] = {
      {"descending PicNum", 8, {{5, false}, {3, false}, {7, false}}, 2, {}, {7, 5, 3}},
      {"wrapped frame numbers", 1, {{15, false}, {0, false}}, 1, {}, {0, 15}},
      {"long-term after short-term", 8, {{2, true}, {6, false}, {1, true}}, 2, {}, {6, 101, 102}},
      {"size limited by the active count", 8, {{5, false}, {7, false}}, -1, {}, {7}},
      {"one picture in the list", 8, {{7, false}}, 2, {}, {7}},
      {"moved to the front", 8, {{5, false}, {3, false}, {7, false}}, 2, {0, 2, 3}, {5, 7, 3}},
      {"last to the front", 8, {{5, false}, {3, false}, {7, false}}, 2, {0, 4, 3}, {3, 7, 5}},
      {"two moves", 8, {{5, false}, {3, false}, {7, false}}, 2, {0, 4, 1, 1, 3}, {3, 5, 7}},
      {"wrapping subtraction", 1, {{15, false}, {0, false}}, 1, {0, 1, 3}, {15, 0}},
      {"long-term to the front", 8, {{6, false}, {1, true}}, 1, {2, 1, 3}, {101, 6}},
      {"missing picture", 8, {{7, false}}, 1, {0, 2, 3}, {-1, 7}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fill(row.pictures);
    h264_dec_start_frame_slices(context_.get());
    h264_dec_clear_errors(context_.get());
    ASSERT_TRUE(slice({.header = 0x41,
                       .slice_type = 5,
                       .frame_num = row.frame_num,
                       .override_minus1 = row.override_minus1,
                       .reordering = row.reordering}));
    h264_dec_init_ref_list(context_.get(), sets_.get(), context_->slice.slice_type);
    h264_dec_reorder_ref_list(context_.get(), sets_.get());
    EXPECT_EQ(list(), row.expected);
  }
  // An I slice empties the list.
  ASSERT_TRUE(slice({.header = 0x41, .slice_type = 7, .frame_num = 8}));
  h264_dec_init_ref_list(context_.get(), sets_.get(), context_->slice.slice_type);
  EXPECT_EQ(context_->ref_list0.size, 0);
  EXPECT_EQ(context_->ref_list0.entries[0], nullptr);
}

// Every slice header of the conformance and slice-group streams, back to back in one stream
// and packetised by the tool into STAP-A and FU-A packets, through build/bin/h264_decode
// --headers equals tools/h264_stream.py's parse, which derives the order count by 8.2.1 and
// finds picture boundaries by 7.4.1.2.4: first_mb_in_slice, slice_type, frame_num, the
// header's length in bits, slice_qp_delta and the POC (16 bits). Slices that override to more
// than three reference indices give error 1000. The explicit map of 396 units is beyond the
// store: that stream's slices fail activation (error 2).
std::vector<std::string> slice_lines(const std::string& text, const char* marker) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.find(marker) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST(H264DecodeHeaders, SliceHeadersEqualTheToolsParse) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string tool = std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py";
  const std::string big_map = "fmo_type6_cif_4groups_slices.264";
  bytes all;
  int streams = 0;
  for (const std::string folder : {"conformance", "fmo"}) {
    const std::string path = "/work/shared/data/h264/" + folder + "/";
    std::string listing;
    ASSERT_EQ(oracle_tool_run({"ls", path}, &listing), 0);
    std::istringstream names(listing);
    for (std::string name; std::getline(names, name);) {
      if (name.find(".framemd5") != std::string::npos || name == big_map) continue;
      const bytes data = oracle_read_file(path + name);
      all.insert(all.end(), data.begin(), data.end());
      ++streams;
    }
  }
  EXPECT_EQ(streams, 51);
  int compared = 0;
  for (const bool whole_set : {true, false}) {
    const std::string stream = scratch.path() + (whole_set ? "/all.264" : "/big_map.264");
    const std::string lists = stream + ".lists";
    if (whole_set) {
      oracle_write_file(stream, all);
    } else {
      oracle_write_file(stream, oracle_read_file("/work/shared/data/h264/fmo/" + big_map));
    }
    ASSERT_EQ(oracle_tool_run({"python3", tool, "packetise", stream, lists, "--mode", "stap-fu",
                               "--out", "lists"},
                              nullptr),
              0);
    std::string theirs, ours;
    ASSERT_EQ(oracle_tool_run({"python3", tool, "parse", stream}, &theirs), 0);
    ASSERT_EQ(oracle_tool_run({std::string(TB_BIN_DIR) + "/h264_decode", "--headers", "--size",
                               "1920x1088", lists},
                              &ours),
              0);
    std::vector<std::string> their_slices;
    for (const std::string& line : slice_lines(theirs, "\"first_mb_in_slice\"")) {
      // Units beyond the intake's 81920-byte buffer (CVPCMNL1_SVA_C's PCM pictures) are
      // dropped by it.
      if (json_int(line, "size") <= 81904) their_slices.push_back(line);
    }
    const std::vector<std::string> our_slices = slice_lines(ours, "\"nal\": \"slice\"");
    ASSERT_EQ(our_slices.size(), their_slices.size());
    for (size_t i = 0; i < our_slices.size(); ++i) {
      const std::string& our = our_slices[i];
      const std::string& their = their_slices[i];
      SCOPED_TRACE(our);
      EXPECT_EQ(json_int(our, "first_mb_in_slice"), json_int(their, "first_mb_in_slice"));
      EXPECT_EQ(json_int(our, "slice_type"), json_int(their, "slice_type"));
      if (!whole_set) {
        EXPECT_EQ(json_int(our, "error"), h264_dec_error_pps_activation);
        continue;
      }
      const bool override_above_3 = json_int(their, "num_ref_idx_active_override_flag") == 1 &&
                                    json_int(their, "num_ref_idx_l0_active_minus1") > 2;
      EXPECT_EQ(json_int(our, "error"),
                override_above_3 ? h264_dec_error_reference_count : -999999);
      EXPECT_EQ(json_int(our, "frame_num"), json_int(their, "frame_num"));
      EXPECT_EQ(json_int(our, "header_bits"), json_int(their, "header_bits"));
      EXPECT_EQ(json_int(our, "slice_qp_delta"), json_int(their, "slice_qp_delta"));
      EXPECT_EQ(json_int(our, "poc"), static_cast<int16_t>(json_int(their, "poc")));
      ++compared;
    }
  }
  EXPECT_GE(compared, 9000);
}

// x264 Baseline streams and the tool's rewrites of them (every other P picture made
// non-reference with its frame numbers renumbered, IDR pictures marked long-term, adaptive
// marking, list 0 reordering, redundant slices, moved and repeated parameter-set ids) through
// h264_decode --headers: first_mb_in_slice, slice_type, pic_parameter_set_id, frame_num,
// redundant_pic_cnt, nal_ref_idc, long_term_reference_flag and the reordering and marking
// syntax equal ffmpeg's trace_headers bitstream filter, a second parser, and the POC equals
// the tool's derivation by 8.2.1 (x264 writes POC type 2 in Baseline).
struct traced_slice {
  int64_t nal_ref_idc = -1, first_mb_in_slice = -1, slice_type = -1, frame_num = -1;
  int64_t pic_parameter_set_id = -1, redundant_pic_cnt = 0, long_term_reference_flag = -999999;
  std::vector<int64_t> reordering, marking;  // codes and arguments in stream order
};

// The integers of a JSON list value ("key": [1, 2]); empty when absent.
std::vector<int64_t> json_list(const std::string& line, const std::string& key) {
  std::vector<int64_t> values;
  const size_t at = line.find("\"" + key + "\": [");
  if (at == std::string::npos) return values;
  std::istringstream items(line.substr(at + key.size() + 5, line.find(']', at) - at - key.size() - 5));
  for (std::string item; std::getline(items, item, ',');) values.push_back(std::stoll(item));
  return values;
}

std::vector<traced_slice> trace_slices(const std::string& annexb) {
  std::string trace;
  // The filter reports on standard error.
  EXPECT_EQ(oracle_tool_run({"sh", "-c",
                             "ffmpeg -v info -nostdin -i '" + annexb +
                                 "' -c copy -bsf:v trace_headers -f null - 2>&1"},
                            &trace),
            0);
  std::vector<traced_slice> slices;
  int64_t ref_idc = -1;
  bool in_slice = false;
  std::vector<int64_t>* commands = nullptr;  // the reordering or marking syntax being read
  std::istringstream stream(trace);
  for (std::string line; std::getline(stream, line);) {
    if (line.find("[trace_headers") == std::string::npos) continue;
    std::istringstream words(line.substr(line.find(']') + 1));
    std::string position, name, bits, equals;
    int64_t value = 0;
    if (!(words >> position >> name >> bits >> equals >> value) || equals != "=") continue;
    if (name == "nal_ref_idc") ref_idc = value;
    if (name == "nal_unit_type") in_slice = value == 1 || value == 5;
    if (!in_slice) continue;
    if (name == "first_mb_in_slice") {
      traced_slice slice;
      slice.nal_ref_idc = ref_idc;
      slice.first_mb_in_slice = value;
      slices.push_back(slice);
      commands = nullptr;
    } else if (slices.empty()) {
      continue;
    }
    traced_slice& t = slices.back();
    if (name == "slice_type" && t.slice_type < 0) t.slice_type = value;
    if (name == "pic_parameter_set_id" && t.pic_parameter_set_id < 0) t.pic_parameter_set_id = value;
    if (name == "frame_num" && t.frame_num < 0) t.frame_num = value;
    if (name == "redundant_pic_cnt") t.redundant_pic_cnt = value;
    if (name == "long_term_reference_flag") t.long_term_reference_flag = value;
    if (name == "ref_pic_list_modification_flag_l0") commands = &t.reordering;
    if (name == "adaptive_ref_pic_marking_mode_flag") commands = &t.marking;
    if (name == "slice_qp_delta") commands = nullptr;
    static const std::set<std::string> kCommandSyntax = {
        "modification_of_pic_nums_idc", "abs_diff_pic_num_minus1", "long_term_pic_num",
        "memory_management_control_operation", "difference_of_pic_nums_minus1",
        "long_term_frame_idx", "max_long_term_frame_idx_plus1"};
    if (commands != nullptr && kCommandSyntax.count(name)) commands->push_back(value);
  }
  return slices;
}

TEST(H264DecodeHeaders, EncoderStreamsAndRewritesEqualTraceHeaders) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string tool = std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py";
  struct encoding {
    const char* size;
    std::vector<std::string> options;
    std::vector<std::string> rewrite;
  };
  const std::vector<encoding> encodings = {
      {"176x144", {"--slices", "3"}, {}},
      {"352x288", {"--slice-max-size", "300", "--keyint", "12"}, {"--non-reference", "2"}},
      {"640x368", {"--sps-id", "5", "--slice-max-size", "1200"}, {"--long-term-idr"}},
      {"176x144", {"--intra-refresh", "--keyint", "8"}, {"--non-reference", "3"}},
      {"352x288",
       {"--slices", "3", "--keyint", "15"},
       {"--non-reference", "2", "--marking", "long-term", "--reorder", "add", "--pps-copies", "3",
        "--sps-id-offset", "4"}},
      {"176x144",
       {"--slice-max-size", "300"},
       {"--long-term-idr", "--marking", "unmark", "--reorder", "subtract", "--redundant", "2",
        "--pps-id-offset", "250", "--pps-copies", "9"}},
  };
  std::set<std::string> seen;  // the rewritten syntax the rows really carried
  int compared = 0;
  for (const encoding& e : encodings) {
    SCOPED_TRACE(e.size);
    const std::string base = scratch.path() + "/s" + std::to_string(compared);
    ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                               std::string("testsrc2=size=") + e.size + ":rate=25", "-frames:v",
                               "30", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-y",
                               base + ".yuv"},
                              nullptr),
              0);
    std::vector<std::string> x264 = {"x264",   "--quiet",     "--profile", "baseline",
                                     "--ref",  "1",           "--threads", "1",
                                     "--fps",  "25",          "--input-res", e.size,
                                     "-o",     base + ".264"};
    x264.insert(x264.end(), e.options.begin(), e.options.end());
    x264.push_back(base + ".yuv");
    ASSERT_EQ(oracle_tool_run(x264, nullptr), 0);
    std::string stream = base + ".264";
    if (!e.rewrite.empty()) {
      std::vector<std::string> rewrite = {"python3", tool, "rewrite", stream, base + ".r.264"};
      rewrite.insert(rewrite.end(), e.rewrite.begin(), e.rewrite.end());
      ASSERT_EQ(oracle_tool_run(rewrite, nullptr), 0);
      stream = base + ".r.264";
    }
    ASSERT_EQ(oracle_tool_run({"python3", tool, "annexb-to-lists", stream, base + ".lists"},
                              nullptr),
              0);
    std::string theirs, ours;
    ASSERT_EQ(oracle_tool_run({"python3", tool, "parse", stream}, &theirs), 0);
    ASSERT_EQ(oracle_tool_run({std::string(TB_BIN_DIR) + "/h264_decode", "--headers", "--size",
                               "1280x720", base + ".lists"},
                              &ours),
              0);
    const std::vector<traced_slice> traced = trace_slices(stream);
    const std::vector<std::string> their_slices = slice_lines(theirs, "\"first_mb_in_slice\"");
    const std::vector<std::string> our_slices = slice_lines(ours, "\"nal\": \"slice\"");
    ASSERT_EQ(our_slices.size(), traced.size());
    ASSERT_EQ(our_slices.size(), their_slices.size());
    std::set<int64_t> ref_idcs;
    for (size_t i = 0; i < our_slices.size(); ++i) {
      const std::string& our = our_slices[i];
      SCOPED_TRACE(our);
      EXPECT_EQ(json_int(our, "error"), -999999);
      EXPECT_EQ(json_int(our, "nal_ref_idc"), traced[i].nal_ref_idc);
      EXPECT_EQ(json_int(our, "first_mb_in_slice"), traced[i].first_mb_in_slice);
      EXPECT_EQ(json_int(our, "slice_type"), traced[i].slice_type);
      EXPECT_EQ(json_int(our, "frame_num"), traced[i].frame_num);
      EXPECT_EQ(json_int(our, "pic_parameter_set_id"), traced[i].pic_parameter_set_id);
      EXPECT_EQ(json_int(our, "redundant_pic_cnt"), traced[i].redundant_pic_cnt);
      EXPECT_EQ(json_int(our, "long_term_reference_flag"), traced[i].long_term_reference_flag);
      EXPECT_EQ(json_list(our, "reordering"), traced[i].reordering);
      EXPECT_EQ(json_list(our, "marking"), traced[i].marking);
      if (traced[i].pic_parameter_set_id > 0) seen.insert("pps id");
      if (traced[i].redundant_pic_cnt > 0) seen.insert("redundant");
      if (traced[i].long_term_reference_flag == 1) seen.insert("long-term IDR");
      // Codes in stream order, stepping over their arguments.
      const std::vector<int64_t>& reordering = traced[i].reordering;
      for (size_t k = 0; k < reordering.size(); k += reordering[k] == 3 ? 1 : 2)
        seen.insert("reordering " + std::to_string(reordering[k]));
      const std::vector<int64_t>& marking = traced[i].marking;
      static const int kArguments[7] = {0, 1, 1, 2, 1, 0, 1};
      for (size_t k = 0; k < marking.size() && marking[k] >= 0 && marking[k] < 7; k += 1 + kArguments[marking[k]])
        if (marking[k] != 0) seen.insert("marking " + std::to_string(marking[k]));
      EXPECT_EQ(json_int(our, "poc"), json_int(their_slices[i], "poc"));
      ref_idcs.insert(traced[i].nal_ref_idc);
      ++compared;
    }
    // The non-reference rewrites really made non-reference pictures.
    EXPECT_EQ(ref_idcs.count(0) == 1,
              !e.rewrite.empty() && e.rewrite[0] == std::string("--non-reference"));
  }
  EXPECT_GE(compared, 120);
  EXPECT_EQ(seen, (std::set<std::string>{"pps id", "redundant", "long-term IDR", "reordering 0",
                                         "reordering 1", "reordering 2", "reordering 3", "marking 1",
                                         "marking 2", "marking 4", "marking 6"}));
}

}  // namespace
