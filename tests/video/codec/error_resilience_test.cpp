// Error concealment against an independent python3 model (tests/video/codec/erc_model.py):
// temporal copies, spatial interpolation with its S-curve, the blur of wide pictures, and the
// cases where a reference is not used or nothing is done. Then the encoder's refresh activity:
// threshold, propagation along vectors, clamping and the difference update.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"
#include "video/codec/erc_refresh.h"
#include "video/codec/error_concealment.h"
#include "video/vutil/surface.h"

namespace {

// A picture over one block of planes at a chosen stride.
struct test_picture {
  // The planes lie one after another in bytes: for stride 208 and height 144, 29952 of luma, then
  // 7488 each of u and v. pic points into bytes, so a copied test_picture would still point at the
  // first one's memory; pass it by reference.
  test_picture(int width, int height, int stride, uint32_t seed)
      : bytes(static_cast<size_t>(stride) * height * 3 / 2) {
    std::mt19937 random(seed);
    for (size_t i = 0; i < bytes.size(); ++i) {
      // A slope plus noise of 0 to 39, wrapped to a byte and laid over the padding too. The same
      // seed and geometry give the same picture again, which the tests rely on to rebuild their
      // inputs.
      bytes[i] = static_cast<uint8_t>((i * 7 + (i / stride) * 3 + random() % 40) & 0xff);
    }
    uint8_t* y = bytes.data();
    uint8_t* u = y + static_cast<size_t>(stride) * height;
    uint8_t* v = u + static_cast<size_t>(stride / 2) * (height / 2);
    surface_init_planes(&pic, width, height, y, u, v, stride);
  }
  std::vector<uint8_t> bytes;
  surface pic{};
};

struct concealment_case {
  const char* name;
  int width, height, stride;
  bool reference;
  bool other_geometry;  // the reference has another stride
  int spatial_only;
  // Bytes of scratch memory handed to concealment; 0 passes a null pointer.
  int32_t work_size;
  std::vector<std::pair<int, int>> cells;  // damaged (row, column)
};

// Writes the case's files and appends its line to the model's jobs.
std::string model_job(const scratch_directory& scratch, const concealment_case& c,
                      const test_picture& in, const test_picture* reference) {
  const std::string base = scratch.path() + "/" + c.name;
  oracle_write_file(base + ".in", in.bytes);
  std::string ref_path = "-";
  // A reference of another stride is withheld from the model, which gets "-" as if there were
  // none. The expected output is thus that of concealment without a reference.
  if (reference && !c.other_geometry) {
    ref_path = base + ".ref";
    oracle_write_file(ref_path, reference->bytes);
  }
  std::string cells;
  // Damaged cells are written as row,column pairs, each closed by a semicolon: {3, 0}, {4, 2}
  // becomes "3,0;4,2;".
  for (auto [r, col] : c.cells) cells += std::to_string(r) + "," + std::to_string(col) + ";";
  return base + ".in " + ref_path + " " + base + ".out " + std::to_string(c.width) + " " +
         std::to_string(c.height) + " " + std::to_string(c.stride) + " " +
         std::to_string(c.stride / 2) + " 0 0 " + std::to_string(c.work_size) + " " +
         std::to_string(c.spatial_only) + " " + cells + "\n";
}

// Conceals in place, so picture is changed and a second run needs a fresh one. The returned bytes
// include the padding right of the width, so a stray write there also shows up in a comparison.
std::vector<uint8_t> conceal(const concealment_case& c, test_picture* picture,
                             const test_picture* reference, std::vector<uint8_t>* map_out) {
  const int columns = c.width / 16;
  std::vector<uint8_t> map(static_cast<size_t>(columns) * (c.height / 16), 0);
  // 0x4 is both the mark put in the map and the mask in the descriptor below; the two must agree
  // for a cell to count as damaged.
  for (auto [r, col] : c.cells) map[r * columns + col] = 0x4;
  std::vector<uint8_t> work(c.work_size);
  erc::erc_conceal({map.data(), 1, columns, 0x4}, 0, 0, reference ? &reference->pic : nullptr,
                   &picture->pic, c.spatial_only, work.empty() ? nullptr : work.data(),
                   c.work_size);
  // Handed back after the call because concealment writes to the map as well.
  if (map_out) *map_out = map;
  return picture->bytes;
}

bool row_equals(const test_picture& a, const test_picture& b, int mb_row, int stride, int width) {
  for (int k = 0; k < 16; ++k) {
    const size_t o = static_cast<size_t>(mb_row * 16 + k) * stride;
    if (std::memcmp(a.bytes.data() + o, b.bytes.data() + o, width)) return false;
  }
  return true;
}

TEST(ErrorConcealment, AgreesWithTheModel) {
  // The last two cases differ by one byte of scratch memory, 1600 being four strides of 400 and
  // 1599 just short of it, so they pin the exact limit.
  const std::vector<concealment_case> cases = {
      {"temporal", 176, 144, 208, true, false, 0, 0, {{4, 5}}},
      {"spatial_only_single_row", 176, 144, 208, true, false, 1, 0, {{4, 5}}},
      {"spatial_only_next_to_top", 176, 144, 208, true, false, 1, 0, {{1, 0}}},
      {"spatial_only_run_of_three", 176, 144, 208, true, false, 1, 0, {{3, 0}, {4, 2}, {5, 1}}},
      {"no_reference", 176, 144, 208, false, false, 0, 4096, {{0, 3}, {5, 0}, {6, 10}, {8, 1}}},
      {"other_geometry", 176, 144, 208, true, true, 0, 0, {{2, 2}}},
      {"narrow_never_blurred", 176, 144, 208, false, false, 0, 1 << 16, {{4, 4}}},
      {"wide_blurred", 352, 96, 400, true, false, 1, 1600, {{2, 7}}},
      {"wide_short_of_memory", 352, 96, 400, true, false, 1, 1599, {{2, 7}}},
  };
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string jobs;
  for (const concealment_case& c : cases) {
    // The seeds 11 and 99 must match those of the second loop, where the pictures are built again;
    // otherwise the model and the codec would start from different inputs.
    const test_picture picture(c.width, c.height, c.stride, 11);
    const test_picture reference(c.width, c.height, c.stride, 99);
    jobs += model_job(scratch, c, picture, c.reference ? &reference : nullptr);
  }
  // The jobs go into one file so that python is started once, before any case is compared.
  oracle_write_file(scratch.path() + "/jobs", std::vector<uint8_t>(jobs.begin(), jobs.end()));
  const std::string model = std::string(TB_SOURCE_DIR) + "/tests/video/codec/erc_model.py";
  ASSERT_EQ(oracle_tool_run({"python3", model, "--jobs", scratch.path() + "/jobs"}, nullptr), 0);
  for (const concealment_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_picture picture(c.width, c.height, c.stride, 11);
    // In the other_geometry case the stride becomes 240 against the picture's 208, while the model
    // was given no reference at all.
    test_picture reference(c.width, c.height, c.other_geometry ? c.stride + 32 : c.stride, 99);
    const test_picture* ref = c.reference ? &reference : nullptr;
    const std::vector<uint8_t> expected =
        oracle_read_file(scratch.path() + "/" + c.name + ".out");
    ASSERT_FALSE(expected.empty());
    std::vector<uint8_t> map;
    const std::vector<uint8_t> got = conceal(c, &picture, ref, &map);
    EXPECT_EQ(got, expected);
    // Every macroblock of a damaged row is marked.
    for (auto [r, col] : c.cells) {
      // conceal marked a single cell of the row, so the other ten of an 11-column row can only
      // have been set by concealment itself.
      for (int k = 0; k < c.width / 16; ++k) EXPECT_EQ(map[r * (c.width / 16) + k], 0x4);
    }
  }
}

// The picture has macroblock rows 0 to 8. With spatial_only set, rows 4 and 6 are not copied, but
// rows 1 and 7, which have just one row between them and the picture's edge, still are.
TEST(ErrorConcealment, WhichRowsAreCopied) {
  struct row {
    int spatial_only;
    int damaged_row;
    bool copied;
  } rows[] = {{0, 4, true}, {1, 4, false}, {1, 1, true}, {1, 7, true}, {1, 6, false}};
  for (const row& r : rows) {
    test_picture picture(176, 144, 208, 5);
    test_picture reference(176, 144, 208, 6);
    const concealment_case c{"", 176, 144, 208, true, false, r.spatial_only, 0,
                             {{r.damaged_row, 3}}};
    (void)conceal(c, &picture, &reference, nullptr);
    // The two seeds differ, so equal luma means the row was copied from the reference.
    EXPECT_EQ(row_equals(picture, reference, r.damaged_row, 208, 176), r.copied)
        << r.spatial_only << " " << r.damaged_row;
  }
}

// The widths are 160 and 352. Both pictures of a pair start out identical and differ only in
// scratch memory, 65536 bytes or none, so a difference afterwards is the blur's work; it must
// appear at the wide size alone.
TEST(ErrorConcealment, BlurNeedsAWideRowAndMemory) {
  for (int stride : {208, 400}) {
    test_picture with(stride - 48, 96, stride, 3);
    test_picture without(stride - 48, 96, stride, 3);
    const concealment_case blur{"", stride - 48, 96, stride, false, false, 0, 1 << 16, {{2, 1}}};
    const concealment_case plain{"", stride - 48, 96, stride, false, false, 0, 0, {{2, 1}}};
    (void)conceal(blur, &with, nullptr, nullptr);
    (void)conceal(plain, &without, nullptr, nullptr);
    EXPECT_EQ(with.bytes == without.bytes, stride == 208) << stride;
  }
}

TEST(ErrorConcealment, NothingDoneOnBadInput) {
  test_picture picture(176, 144, 208, 1);
  const std::vector<uint8_t> before = picture.bytes;
  // The 99 entries cover 11 x 9 macroblocks and have the mask bit set, so an unchanged picture is
  // due to the bad argument and not to a lack of damage.
  std::vector<uint8_t> map(99, 0xff);
  picture.pic.width = 0;  // invalid
  erc::erc_conceal_h263({map.data(), 1, 11, 1}, 0, 0, nullptr, &picture.pic, 0);
  EXPECT_EQ(picture.bytes, before);
  // Made valid again, so that the null map is the only thing wrong in the next call.
  picture.pic.width = 176;
  erc::erc_conceal_h263({nullptr, 1, 11, 1}, 0, 0, nullptr, &picture.pic, 0);
  EXPECT_EQ(picture.bytes, before);
  erc::erc_conceal_h263({map.data(), 1, 11, 1}, 0, 0, nullptr, nullptr, 0);
  // A reference that fails validation ends concealment too.
  test_picture bad(176, 144, 208, 2);
  // Unlike a valid reference of another stride, which is passed over while concealment goes on, a
  // broken one stops the whole call.
  bad.pic.y = nullptr;
  erc::erc_conceal_h263({map.data(), 1, 11, 1}, 0, 0, &bad.pic, &picture.pic, 0);
  EXPECT_EQ(picture.bytes, before);
}

// An S-curve in 256ths: a quarter of the way gives 32, half the linear 64, and three quarters
// gives 224, so the two add up to 256. It must not fall anywhere in between.
TEST(ErrorConcealment, WeightCurve) {
  EXPECT_EQ(erc::erc_weight(0), 0);
  EXPECT_EQ(erc::erc_weight(128), 128);
  EXPECT_EQ(erc::erc_weight(256), 256);
  EXPECT_EQ(erc::erc_weight(64), 32);
  EXPECT_EQ(erc::erc_weight(192), 224);
  for (int t = 1; t <= 256; ++t) EXPECT_GE(erc::erc_weight(t), erc::erc_weight(t - 1));
}

// --- Refresh ---

using namespace erc_refresh;

class Refresh : public ::testing::Test {
 protected:
  // The grid has a border entry on each side: 176 x 144 is 11 x 9 macroblocks but 13 x 11 entries.
  // The state works on the fixture's own map, so tests set entries directly, and the vector must
  // not be resized after this.
  void SetUp() override { erc_init(&state, erc_grid(176), erc_grid(144), map.data()); }
  // Filled with 0xffff so that InitialValues can tell that erc_init clears it.
  std::vector<uint16_t> map = std::vector<uint16_t>(13 * 11, 0xffff);
  erc_state state{};
  int32_t index(int column, int row) const { return row * state.grid_width + column; }
};

TEST_F(Refresh, InitialValues) {
  EXPECT_EQ(state.grid_width, 13);
  EXPECT_EQ(state.grid_height, 11);
  // The weights start at 0 and 256 although the level is 2; erc_set_level is what ties them to it,
  // 30 giving 30 and 256 - 30 = 226.
  EXPECT_EQ(state.w1, 0);
  EXPECT_EQ(state.w2, 256);
  EXPECT_EQ(state.level, 2);
  EXPECT_EQ(state.threshold, 1024);
  EXPECT_TRUE(std::all_of(map.begin(), map.end(), [](uint16_t v) { return v == 0; }));
  erc_set_camera_frame(&state, erc_grid(128), erc_grid(96));
  EXPECT_EQ(state.grid_width, 10);
  EXPECT_EQ(state.grid_height, 8);
  erc_set_level(&state, 30);
  EXPECT_EQ(state.w1, 30);
  EXPECT_EQ(state.w2, 226);
}

TEST_F(Refresh, ThresholdOfAZeroMapAndOfHighLevels) {
  // Bin 0 alone passes any target below the entry count: levels 1..100.
  for (int level : {1, 2, 50, 99, 100}) {
    // The 143 entries all sit in bin 0. Level 1 has the target 99 x 143 / 100 = 141, which 143
    // passes at once, so the result is the top of the first bin, 16 x (0 + 1).
    EXPECT_EQ(erc_activity_threshold(&state, level), 16) << level;
  }
  // Level 0 (refresh off): the target is every entry, never passed, so all 128 bins count.
  EXPECT_EQ(erc_activity_threshold(&state, 0), 2048);
  // Level 101 gives 0, and the state's stored threshold follows the returned one.
  EXPECT_EQ(erc_activity_threshold(&state, 101), 0);
  EXPECT_EQ(state.threshold, 0);
}

TEST_F(Refresh, ThresholdIsTheBinWhereTheCountPassesTheTarget) {
  std::mt19937 random(3);
  for (int trial = 0; trial < 20; ++trial) {
    // 2049 lets 2048 occur; shifted right by 4 it would be bin 128, so it needs the clamp to the
    // last bin, 127.
    for (uint16_t& v : map) v = static_cast<uint16_t>(random() % 2049);
    // Level 2 on 13 x 11: target 98 x 143 / 100 = 140, passed by the 141st smallest value.
    std::vector<uint16_t> sorted = map;
    std::sort(sorted.begin(), sorted.end());
    // A bin is 16 wide and the threshold is its upper end: a 141st value of 1000 falls in bin 62
    // and gives 16 x 63 = 1008.
    const int expected = 16 * (std::min(sorted[140] >> 4, 127) + 1);
    EXPECT_EQ(erc_activity_threshold(&state, 2), expected);
    EXPECT_EQ(erc_activity_threshold(&state, 50),
              16 * (std::min(sorted[(50 * 143) / 100] >> 4, 127) + 1));
  }
}

// Vectors are in half pixels, so -10 reaches 5 pixels left and the block there overlaps the left
// neighbour by 5 columns of 16: (1600 x 5 + 320 x 11) / 16 = 720. The weights are still 0 and 256,
// so old activity is carried over undiminished.
TEST_F(Refresh, PropagationAlongTheVector) {
  struct row {
    int32_t vx_half;
    int own, left, right;
    int expected;
  } rows[] = {
      {-10, 320, 1600, 0, (1600 * 5 + 320 * 11) / 16},  // (-5, 0): 5/16 left, 11/16 own
      {10, 320, 0, 1600, (320 * 11 + 1600 * 5) / 16},   // (+5, 0): 11/16 own, 5/16 right
      {0, 320, 1600, 1600, 320},
  };
  for (const row& r : rows) {
    // The own entry has to be set again for each row, since the update before it replaced the
    // value.
    map[index(5, 5)] = static_cast<uint16_t>(r.own);
    map[index(4, 5)] = static_cast<uint16_t>(r.left);
    map[index(6, 5)] = static_cast<uint16_t>(r.right);
    erc_activity_inter(&state, index(5, 5), 0, 50, r.vx_half, 0);  // z = 0
    EXPECT_EQ(erc_mb_activity(&state, index(5, 5)), r.expected) << r.vx_half;
  }
  // With 1 as the third argument the entry drops to 0 instead of keeping its 320.
  erc_activity_inter(&state, index(5, 5), 1, 50, 0, 0);
  EXPECT_EQ(erc_mb_activity(&state, index(5, 5)), 0);
}

TEST_F(Refresh, OwnChangeAndClamping) {
  state.w1 = 2;
  state.w2 = 254;
  // The map is still zero here, so the resulting 128 comes wholly from the new change and nothing
  // from old activity.
  erc_activity_inter(&state, index(3, 3), 0, 30, 0, 0);  // z = 65516
  EXPECT_EQ(erc_mb_activity(&state, index(3, 3)), 128);
  erc_set_level(&state, 256);
  map[index(2, 2)] = 2000;
  // The result is capped at 2048. At level 0 the same call then leaves 0 although the entry held
  // 2048, so an intra update does not carry the old activity along.
  erc_activity_intra(&state, index(2, 2), 4000);
  EXPECT_EQ(erc_mb_activity(&state, index(2, 2)), 2048);
  erc_set_level(&state, 0);
  erc_activity_intra(&state, index(2, 2), 4000);
  EXPECT_EQ(erc_mb_activity(&state, index(2, 2)), 0);
  // Vectors far outside the grid read its edge entries.
  map[0] = 700;
  // The whole weight falls on the corner entry, so its 700 arrives unmixed. The second call does
  // the same at the opposite corner from (11, 9), the last macroblock's entry.
  erc_activity_inter(&state, index(1, 1), 0, 50, -4000, -4000);
  EXPECT_EQ(erc_mb_activity(&state, index(1, 1)), 700);
  map[map.size() - 1] = 900;
  erc_activity_inter(&state, index(11, 9), 0, 50, 4000, 4000);
  EXPECT_EQ(erc_mb_activity(&state, index(11, 9)), 900);
}

TEST_F(Refresh, ActivityFromTheDifference) {
  std::vector<uint8_t> input(176 * 144, 90);
  // The reference is flat, so only the changed block of the input can produce a difference.
  std::vector<uint8_t> reference(208 * 176, 90);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) input[(32 + y) * 176 + 48 + x] = 98;  // macroblock (3, 2)
  map[index(4, 3)] = 100;
  map[index(6, 6)] = 1000;
  // 256 pixels differing by 98 - 90 = 8 make 2048; the activity expected below is a quarter of
  // that, 512.
  EXPECT_EQ(erc_sad16(input.data() + 32 * 176 + 48, 176, reference.data(), 208), 256 * 8);
  erc_activity_from_difference(&state, input.data(), 176, reference.data(), 208, 1);
  EXPECT_EQ(erc_mb_activity(&state, index(4, 3)), 512);
  // The picture did not change here, so the 1000 set before stays instead of falling to 0. Entry
  // (4, 3) for macroblock (3, 2) shows the border's offset of one in both directions.
  EXPECT_EQ(erc_mb_activity(&state, index(6, 6)), 1000);
  EXPECT_EQ(erc_mb_activity(&state, index(3, 3)), 0);
}

}  // namespace
