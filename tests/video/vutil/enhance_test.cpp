// Enhancement filters: segment classification and the threshold table, sanitising, the
// post-filter's edge rules, the dispatcher's ratios and size contracts, byte exactness of
// all four filters against an independent python3 model (tools/yuv_enhance/
// enhance_model.py) with random tables on random and ffmpeg test-pattern pictures, the
// starter upscalers against ffmpeg's bilinear scaler, and the yuv_enhance tool.
#include "video/vutil/enhance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "media/base/mmgr.h"
#include "media/base/vs_mem.h"
#include "tests/support/i420_size.h"
#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "platform/cpu.h"
#include "video/vutil/enhance_internal.h"
#include "video/vutil/surface.h"

namespace {

using Size = i420_size;

// A picture whose three planes are separate heap blocks of exactly their size (stride =
// width), so the address sanitizer sees any access outside a plane.
class Planes {
 public:
  // Fills the vectors first and copies them into the exact-size blocks, whose addresses go into
  // the surface. Filters work on the blocks; the vectors supply the plane sizes and the data to
  // load.
  explicit Planes(Size size, uint8_t fill = 0) {
    size_t luma = static_cast<size_t>(size.width) * size.height;
    size_t chroma = static_cast<size_t>(size.width / 2) * (size.height / 2);
    y_.assign(luma, fill);
    u_.assign(chroma, fill);
    v_.assign(chroma, fill);
    y_block_.reset(new uint8_t[luma]);
    u_block_.reset(new uint8_t[chroma]);
    v_block_.reset(new uint8_t[chroma]);
    sync_in();
    surface_init_planes(&picture_, size.width, size.height, y_block_.get(), u_block_.get(),
                        v_block_.get(), size.width);
    // Chroma rows are packed as well: a 100-wide picture has a chroma stride of 50, matching the
    // block of exactly 50 x 50 bytes.
    picture_.chroma_stride = static_cast<int16_t>(size.width / 2);
  }
  surface* get() { return &picture_; }
  // Takes packed I420, that is Y, then U, then V without gaps, and reads as many bytes as the
  // three planes hold, so `packed` must supply at least that many.
  void load(const uint8_t* packed) {
    std::memcpy(y_.data(), packed, y_.size());
    std::memcpy(u_.data(), packed + y_.size(), u_.size());
    std::memcpy(v_.data(), packed + y_.size() + u_.size(), v_.size());
    sync_in();
  }
  // Reads the blocks and not the vectors, which still hold the loaded values after a filter has
  // written to the picture.
  std::vector<uint8_t> packed() const {
    std::vector<uint8_t> out(y_block_.get(), y_block_.get() + y_.size());
    out.insert(out.end(), u_block_.get(), u_block_.get() + u_.size());
    out.insert(out.end(), v_block_.get(), v_block_.get() + v_.size());
    return out;
  }
  std::vector<uint8_t> luma() const { return {y_block_.get(), y_block_.get() + y_.size()}; }

 private:
  void sync_in() {
    std::memcpy(y_block_.get(), y_.data(), y_.size());
    std::memcpy(u_block_.get(), u_.data(), u_.size());
    std::memcpy(v_block_.get(), v_.data(), v_.size());
  }
  std::vector<uint8_t> y_, u_, v_;
  // The unique_ptr members make the class impossible to copy, so picture_ cannot end up pointing
  // at another object's planes.
  std::unique_ptr<uint8_t[]> y_block_, u_block_, v_block_;
  surface picture_{};
};

// Values run from 0 to `high`; a lower `high` leaves the values above it free to serve as a
// sentinel in the destination.
std::vector<uint8_t> random_bytes(size_t bytes, uint32_t seed, int high = 255) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(bytes);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random() % (high + 1));
  return out;
}

// A row of `taps` (of `stored`) signed coefficients summing to 60..68.
void random_row(int8_t* row, int taps, int stored, std::mt19937& random) {
  int sum = 0;
  for (int k = 0; k < stored; ++k) {
    // Taps lie in -12..12. Those beyond `taps` get random values too but stay out of the sum, so a
    // filter that read them would give a wrong picture.
    row[k] = static_cast<int8_t>(static_cast<int>(random() % 25) - 12);
    if (k < taps) sum += row[k];
  }
  int centre = taps / 2;
  // The centre tap takes up whatever is missing to the target. With a target of 64 and a sum of 10
  // it grows by 54, so the row passes the sanitiser's 60 to 68.
  int target = 60 + static_cast<int>(random() % 9);
  row[centre] = static_cast<int8_t>(row[centre] + target - sum);
}

// `classes` may be smaller than the table's own count, which lets the caller leave the last,
// default class alone, and `applied` is the number of taps that the filter uses.
template <int Classes, int Positions, int Taps>
void randomise(int8_t (&table)[Classes][Positions][Taps], int applied, int classes, uint32_t seed) {
  std::mt19937 random(seed);
  for (int c = 0; c < classes; ++c)
    for (int p = 0; p < Positions; ++p) random_row(table[c][p], applied, Taps, random);
}

// Random trained-looking tables; the post-filter's default class stays zero (identity after
// sanitising), as in a trained table.
void randomise_tables(uint32_t seed) {
  randomise(vutil_enhance_postprocess_coeffs, 8, enh_postprocess_classes, seed);
  // The zero rows sum to 0, outside 60..68, so the sanitising on the next line turns them into
  // identity rows. It has to come after this, and it leaves the random rows as they are.
  std::memset(vutil_enhance_postprocess_coeffs[enh_postprocess_classes], 0,
              sizeof vutil_enhance_postprocess_coeffs[0]);
  enh_postprocess_sanitise();
  randomise(vutil_enhance_2x2_coeffs, 12, enh_upscale_classes + 1, seed + 1);
  randomise(vutil_enhance_15x15_coeffs, 9, enh_upscale_classes + 1, seed + 2);
  randomise(vutil_enhance_2x1_coeffs, 12, enh_upscale_classes + 1, seed + 3);
}

// Joins the four tables in a fixed order for the python model. The file carries no names or sizes,
// so order and table sizes must agree with what the model reads.
std::vector<uint8_t> tables_bytes() {
  std::vector<uint8_t> out;
  auto add = [&](const void* table, size_t bytes) {
    auto* b = static_cast<const uint8_t*>(table);
    out.insert(out.end(), b, b + bytes);
  };
  add(vutil_enhance_postprocess_coeffs, sizeof vutil_enhance_postprocess_coeffs);
  add(vutil_enhance_2x2_coeffs, sizeof vutil_enhance_2x2_coeffs);
  add(vutil_enhance_15x15_coeffs, sizeof vutil_enhance_15x15_coeffs);
  add(vutil_enhance_2x1_coeffs, sizeof vutil_enhance_2x1_coeffs);
  return out;
}

class Enhance : public testing::Test {
 protected:
  // Tables, the classified switch and the threshold are shared by the whole process. They are set
  // before a test and again after it, so one test's random tables do not reach the next.
  void SetUp() override {
    enh_fill_starter_all();
    enh_set_classified(true);
    enh_set_threshold(enh_threshold_initial);
  }
  void TearDown() override { SetUp(); }
};

// --- Classification and module state ---

TEST_F(Enhance, segment_patterns_take_the_edge_difference_in_four_levels) {
  // With t = 8 the levels change above 8, above 16 and at 32. Edges 9 and 16 set bit 3 (8), 17 to
  // 31 set bit 7 (128), and from 32 on both are set (136).
  const int t = enh_threshold_value(0);
  ASSERT_EQ(t, 8);
  struct {
    int edge;
    int32_t pattern;
  } cases[] = {{0, 0}, {t, 0}, {t + 1, 8}, {2 * t, 8}, {2 * t + 1, 128}, {3 * t, 128},
               {4 * t - 1, 128}, {4 * t, 136}, {255, 136}};
  for (auto c : cases) {
    // The edge lies between samples 3 and 4, and both sides are flat. 100 + 255 would not fit in a
    // byte, so the largest step runs from 255 down to 0, which also shows that the sign does not
    // matter.
    uint8_t p[8] = {100, 100, 100, 100, static_cast<uint8_t>(c.edge > 155 ? 0 : 100 + c.edge),
                    0, 0, 0};
    for (int k = 5; k < 8; ++k) p[k] = p[4];
    if (c.edge > 155) std::memset(p, 255, 4);
    EXPECT_EQ(enh_segment_pattern(p, 1, t), c.pattern) << c.edge;
  }
  // Differences above t away from the edge set their own bits.
  uint8_t p[8] = {0, 9, 9, 9, 9, 9, 9, 30};
  // The steps are 9 between samples 0 and 1 (bit 0) and 21 between samples 6 and 7 (bit 6). The
  // others, the edge included, are 0.
  EXPECT_EQ(enh_segment_pattern(p, 1, t), 1 | 64);
}

// Checks the threshold value and group at the indexes where they change, then how the current
// index is set: clamped to 0..31 by the setter, and by the post-filter's third argument.
TEST_F(Enhance, threshold_table_groups_and_limits) {
  struct {
    int32_t index, value, group;
  } cases[] = {{0, 8, 0}, {1, 8, 0}, {2, 8, 0}, {3, 8, 1}, {14, 8, 6}, {15, 8, 7},
               {24, 8, 7}, {25, 10, 7}, {27, 10, 7}, {28, 11, 7}, {30, 11, 7}, {31, 12, 7}};
  for (auto c : cases) {
    EXPECT_EQ(enh_threshold_value(c.index), c.value) << c.index;
    EXPECT_EQ(enh_quantiser_group(c.index), c.group) << c.index;
  }
  EXPECT_EQ(enh_threshold(), 20);
  // The setter returns the index after clamping, so -5 gives 0 and 40 gives 31.
  EXPECT_EQ(enh_set_threshold(-5), 0);
  EXPECT_EQ(enh_threshold(), 0);
  EXPECT_EQ(enh_set_threshold(40), 31);
  EXPECT_EQ(enh_threshold(), 31);
  Planes a({16, 16}), b({16, 16});
  // The third argument becomes the current index, clamped like the setter's: 99 ends as 31.
  EXPECT_EQ(enh_postprocess_apply(a.get(), b.get(), 99), 1);
  EXPECT_EQ(enh_threshold(), 31);
  EXPECT_EQ(enh_postprocess_apply(a.get(), b.get(), 7), 1);
  EXPECT_EQ(enh_threshold(), 7);
  // Zero means to keep the current index, so 7 remains; index 0 itself has to be set with
  // enh_set_threshold.
  EXPECT_EQ(enh_postprocess_apply(a.get(), b.get(), 0), 1);
  EXPECT_EQ(enh_threshold(), 7);
}

TEST_F(Enhance, sanitising_replaces_rows_summing_outside_60_to_68) {
  struct {
    int sum;
    bool kept;
  } cases[] = {{59, false}, {60, true}, {64, true}, {68, true}, {69, false}, {-64, false}};
  // A reference to the module's own table: the rows written here are the ones that the sanitiser
  // sees.
  int8_t(&table)[enh_postprocess_classes + 1][8][8] = vutil_enhance_postprocess_coeffs;
  for (size_t k = 0; k < std::size(cases); ++k) {
    int8_t* row = table[5][k];
    std::memset(row, 0, 8);
    // Splitting the sum over the first and last tap keeps it within a signed byte and gives rows
    // that look nothing like an identity row; 59 becomes 29 and 30.
    row[0] = static_cast<int8_t>(cases[k].sum / 2);
    row[7] = static_cast<int8_t>(cases[k].sum - cases[k].sum / 2);
  }
  enh_postprocess_sanitise();
  for (size_t k = 0; k < std::size(cases); ++k) {
    const int8_t* row = table[5][k];
    if (cases[k].kept) {
      EXPECT_EQ(row[0] + row[7], cases[k].sum);
    } else {
      // A refused row becomes 64 at the tap with its own position number, which returns the sample
      // unchanged. The row for 59 is position 0, so tap 0 gets the 64.
      for (int tap = 0; tap < 8; ++tap)
        EXPECT_EQ(row[tap], tap == static_cast<int>(k) ? 64 : 0) << cases[k].sum << " tap " << tap;
    }
  }
}

TEST_F(Enhance, unclassified_post_filter_copies_and_upscalers_use_the_default_class) {
  randomise_tables(11);
  std::vector<uint8_t> source = random_bytes(Size{64, 48}.i420_bytes(), 5);
  Planes a({64, 48}), b({64, 48});
  a.load(source.data());
  // Without classification the post-filter falls to its default class, an identity here, and
  // copies the picture; the upscalers fall to class 256.
  enh_set_classified(false);
  ASSERT_EQ(enh_postprocess_apply(a.get(), b.get(), 20), 1);
  EXPECT_EQ(b.packed(), source);
  uint8_t neighbourhood[9] = {0, 255, 0, 255, 0, 255, 0, 255, 0};
  EXPECT_EQ(enh_upscale_class(neighbourhood), 256);
  enh_set_classified(true);
  // Samples 1, 3, 5 and 7 lie above the middle level and set the bits of the same numbers, 0xAA.
  // The ninth sample is below it, so the pattern is not inverted.
  EXPECT_EQ(enh_upscale_class(neighbourhood), 0xAA ^ 0);
  ASSERT_EQ(enh_postprocess_apply(a.get(), b.get(), 20), 1);
  // Shows that the equality above came from the switch and not from tables that change nothing.
  EXPECT_NE(b.packed(), source);
}

// Pins the limit between flat and classified neighbourhoods, a spread of 5 against one of 6, and
// the folding of nine comparisons into 256 classes by inverting when the last sample is high.
TEST_F(Enhance, upscale_classes_follow_the_mid_level) {
  uint8_t flat[9] = {10, 15, 10, 10, 12, 10, 10, 10, 11};  // max - min 5
  EXPECT_EQ(enh_upscale_class(flat), 256);
  uint8_t step[9] = {10, 16, 10, 10, 10, 10, 10, 10, 10};  // max - min 6, only T above mid
  EXPECT_EQ(enh_upscale_class(step), 2);
  uint8_t corner[9] = {0, 0, 0, 0, 0, 0, 0, 0, 200};  // BR above mid inverts
  // The first eight samples are below the middle level and give 0; the bright ninth one inverts
  // that to 255.
  EXPECT_EQ(enh_upscale_class(corner), 255);
}

TEST_F(Enhance, post_filter_edges_small_planes_and_odd_sizes) {
  randomise_tables(21);
  // 8 x 8: no edge; the output equals the input.
  {
    std::vector<uint8_t> source = random_bytes(64, 1);
    std::vector<uint8_t> out(64, 0);
    enh_postprocess_kernel(source.data(), 8, out.data(), 8, 8, 8);
    EXPECT_EQ(out, source);
  }
  // 8 wide, 24 high: only the vertical pass, so rows 0-3 and 20-23 stay.
  {
    std::vector<uint8_t> source = random_bytes(8 * 24, 2);
    std::vector<uint8_t> out(8 * 24, 0);
    enh_postprocess_kernel(source.data(), 8, out.data(), 8, 8, 24);
    // The block edges are at rows 8 and 16, and each changes up to four rows on either side, so
    // rows 4 to 19 may change. Byte 32 is the start of row 4 and byte 160 that of row 20.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 32, source.begin()));
    EXPECT_TRUE(std::equal(out.begin() + 160, out.end(), source.begin() + 160));
    EXPECT_NE(out, source);
  }
  // 24 wide, 8 high: only the horizontal pass, so columns 0-3 and 20-23 stay.
  {
    std::vector<uint8_t> source = random_bytes(24 * 8, 3);
    std::vector<uint8_t> out(24 * 8, 0);
    // The arguments are source and stride, destination and stride, then width and height. A height
    // of 8 has no inner horizontal edge, so the second pass has nothing to do.
    enh_postprocess_kernel(source.data(), 24, out.data(), 24, 24, 8);
    for (int y = 0; y < 8; ++y)
      for (int x : {0, 1, 2, 3, 20, 21, 22, 23}) EXPECT_EQ(out[y * 24 + x], source[y * 24 + x]);
    EXPECT_NE(out, source);
  }
}

TEST_F(Enhance, a_100x100_picture_is_post_filtered_in_its_exact_planes) {
  // Identity post-filter (the starter table): every destination sample must be written with
  // its source value, none left at the sentinel, nothing outside the planes touched.
  std::vector<uint8_t> source = random_bytes(Size{100, 100}.i420_bytes(), 7, 200);
  // The source samples stop at 200, so the sentinel 0xEE (238) left in the destination could not
  // pass for a correct value. The 50 x 50 chroma planes are not whole numbers of 8-sample blocks.
  Planes a({100, 100}), b({100, 100}, 0xEE);
  a.load(source.data());
  EXPECT_EQ(enh_upscale_dispatch(a.get(), b.get()), 1);
  EXPECT_EQ(b.packed(), source);
}

// --- Dispatch and size contracts ---

TEST_F(Enhance, dispatch_picks_the_filter_by_ratio) {
  randomise_tables(31);
  Size from{176, 144};
  std::vector<uint8_t> source = random_bytes(from.i420_bytes(), 9);
  using filter_fn = int (*)(const surface*, surface*);
  struct {
    Size to;
    filter_fn direct;
  } cases[] = {{{176, 144}, [](const surface* s, surface* d) { return enh_postprocess_apply(s, d, 0); }},
               {{352, 288}, enhance_2x2},
               {{264, 216}, enhance_15x15},
               {{352, 144}, enhance_2x1}};
  // Runs the dispatcher and the expected filter on the same source and wants the same bytes. The
  // tables are random, so a wrong choice of filter would show.
  for (auto& c : cases) {
    Planes a(from), by_dispatch(c.to), direct(c.to);
    a.load(source.data());
    EXPECT_EQ(enh_upscale_dispatch(a.get(), by_dispatch.get()), 1) << c.to.text();
    EXPECT_EQ(c.direct(a.get(), direct.get()), 1) << c.to.text();
    EXPECT_EQ(by_dispatch.packed(), direct.packed()) << c.to.text();
    // Destinations start at zero; this rules out that both paths agree because neither wrote
    // anything.
    EXPECT_NE(by_dispatch.packed(), std::vector<uint8_t>(c.to.i420_bytes(), 0)) << c.to.text();
  }
  // Ratios of 3 x 1 and 2 x 1.5 and a narrower destination have no filter: both dispatchers return
  // 0 and leave the sentinel in place.
  for (Size to : {Size{528, 144}, Size{352, 216}, Size{170, 144}}) {
    Planes a(from), b(to, 0xEE);
    a.load(source.data());
    EXPECT_EQ(enh_upscale_dispatch(a.get(), b.get()), 0) << to.text();
    EXPECT_EQ(enh_upscale_dispatch_alt(a.get(), b.get()), 0) << to.text();
    EXPECT_EQ(b.packed(), std::vector<uint8_t>(to.i420_bytes(), 0xEE)) << to.text();
  }
}

TEST_F(Enhance, sizes_outside_the_contracts_print_and_write_nothing) {
  // The first four cases keep their filter's exact ratio (360 x 1.5 = 540, 290 x 1.5 = 435) and
  // are refused for the source size alone. The last two miss the ratio by two rows.
  struct {
    Size from, to;
    int (*filter)(const surface*, surface*);
    const char* message;
  } cases[] = {
      {{360, 288}, {540, 432}, enhance_15x15, "enhance_15x15 Size error\n"},
      {{352, 290}, {528, 435}, enhance_15x15, "enhance_15x15 Size error\n"},
      {{100, 100}, {200, 200}, enhance_2x2, "Size error\n"},
      {{100, 100}, {200, 100}, enhance_2x1, "Size error\n"},
      {{176, 144}, {352, 290}, enhance_2x2, "Size error\n"},
      {{176, 144}, {176, 146}, [](const surface* s, surface* d) { return enh_postprocess_apply(s, d, 0); },
       "Size error\n"},
  };
  for (auto& c : cases) {
    Planes a(c.from, 50), b(c.to, 0xEE);
    testing::internal::CaptureStdout();
    int written = c.filter(a.get(), b.get());
    // Text printed through stdio may still sit in its buffer, so it is flushed before the capture
    // is read.
    std::fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(written, 0) << c.from.text();
    EXPECT_EQ(printed, c.message) << c.from.text();
    EXPECT_EQ(b.packed(), std::vector<uint8_t>(c.to.i420_bytes(), 0xEE)) << c.from.text();
  }
  // The dispatcher hands on its filter's result.
  Planes a({360, 288}), b({540, 432});
  testing::internal::CaptureStdout();
  // The ratio is right, so the dispatcher does choose enhance_15x15. The 0 and the single message
  // come from the filter.
  EXPECT_EQ(enh_upscale_dispatch(a.get(), b.get()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "enhance_15x15 Size error\n");
}

TEST_F(Enhance, constant_pictures_stay_constant_through_the_upscalers) {
  for (Size to : {Size{352, 288}, Size{264, 216}, Size{352, 144}}) {
    // The destination starts at 0, so a sample that is not written shows up as well as one whose
    // row does not sum to 64.
    Planes a({176, 144}, 123), b(to);
    ASSERT_EQ(enh_upscale_dispatch(a.get(), b.get()), 1) << to.text();
    EXPECT_EQ(b.packed(), std::vector<uint8_t>(to.i420_bytes(), 123)) << to.text();
  }
}

TEST_F(Enhance, starter_tables_return_after_a_rewrite) {
  randomise_tables(41);
  enh_fill_starter(enh_table::upscale_2x2);
  // Bilinear weights for a point a quarter sample away from the centre: 36 = 64 x 3/4 x 3/4, 12 =
  // 64 x 3/4 x 1/4 and 4 = 64 x 1/4 x 1/4, together 64. The starter gives the classes sampled
  // below the same row.
  const int8_t want[12] = {4, 12, 0, 12, 36, 0, 0, 0, 0, 0, 0, 0};
  for (int c : {0, 100, 256}) EXPECT_EQ(std::memcmp(vutil_enhance_2x2_coeffs[c][0], want, 12), 0);
  enh_fill_starter(enh_table::postprocess);
  // Class 77 is an arbitrary choice; a 64 at the tap of each position's own number is the identity
  // row.
  for (int p = 0; p < 8; ++p) EXPECT_EQ(vutil_enhance_postprocess_coeffs[77][p][p], 64);
}

// --- Oracles ---

// A random picture and, with `pattern`, an ffmpeg test-pattern picture, packed I420.
std::vector<uint8_t> pictures(Size size, const std::string& directory, uint32_t seed, bool random,
                              bool pattern) {
  std::vector<uint8_t> bytes;
  // With both flags set the two pictures lie one behind the other in the result, and the caller
  // gets their number by dividing by the picture size.
  if (random) bytes = random_bytes(size.i420_bytes(), seed);
  if (!pattern) return bytes;
  std::string path = directory + "/pattern.yuv";
  EXPECT_EQ(oracle_tool_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=size=" + size.text(), "-frames:v", "1", "-pix_fmt",
                             "yuv420p", "-f", "rawvideo", path},
                            nullptr),
            0);
  std::vector<uint8_t> more = oracle_read_file(path);
  EXPECT_EQ(more.size(), size.i420_bytes());
  bytes.insert(bytes.end(), more.begin(), more.end());
  return bytes;
}

TEST_F(Enhance, byte_exact_against_the_python_model_with_random_tables) {
  struct ModelCase {
    Size from, to;
    int threshold;
    bool classified, random, pattern;
  };
  // The cases cover the four ratios, thresholds from 0 to 31, classification off, and sizes such
  // as 100 x 60 whose planes do not divide into 8 x 8 blocks. ffmpeg's test pattern is used for
  // the larger sizes.
  const ModelCase cases[] = {
      {{176, 144}, {176, 144}, 20, true, true, true},  {{176, 144}, {352, 288}, 20, true, true, true},
      {{176, 144}, {264, 216}, 20, true, true, true},  {{176, 144}, {352, 144}, 20, true, true, true},
      {{352, 288}, {352, 288}, 3, true, false, true},  {{352, 288}, {704, 576}, 3, true, false, true},
      {{352, 288}, {528, 432}, 3, true, false, true},  {{352, 288}, {704, 288}, 3, true, false, true},
      {{96, 80}, {96, 80}, 31, true, true, false},     {{96, 80}, {192, 160}, 31, true, true, false},
      {{96, 80}, {144, 120}, 31, true, true, false},   {{96, 80}, {192, 80}, 31, true, true, false},
      {{96, 80}, {96, 80}, 0, true, true, false},      {{100, 100}, {100, 100}, 9, true, true, false},
      {{96, 80}, {192, 160}, 20, false, true, false},  {{100, 60}, {100, 60}, 26, true, true, false},
  };
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  // The tables must be written to the file after this call: it sanitises the post-filter rows, and
  // the model has to start from the same rows as the filters.
  randomise_tables(1234);
  oracle_write_file(scratch.path() + "/tables", tables_bytes());
  std::vector<std::vector<uint8_t>> sources;
  std::string jobs;
  uint32_t seed = 100;
  // Writes all inputs first and collects one job line for each, so that python starts once. A line
  // holds input, size, model output, size, table file, threshold and the classified flag.
  for (const ModelCase& c : cases) {
    std::string base = scratch.path() + "/case" + std::to_string(sources.size());
    // The pictures are kept in memory because the second loop feeds the same bytes to the filters;
    // the seed moves on so that no two random cases are alike.
    sources.push_back(pictures(c.from, scratch.path(), seed++, c.random, c.pattern));
    oracle_write_file(base + ".in", sources.back());
    jobs += base + ".in " + c.from.text() + " " + base + ".model " + c.to.text() + " " +
            scratch.path() + "/tables " + std::to_string(c.threshold) + " " +
            (c.classified ? "1" : "0") + "\n";
  }
  oracle_write_file(scratch.path() + "/jobs", std::vector<uint8_t>(jobs.begin(), jobs.end()));
  const std::string model = std::string(TB_SOURCE_DIR) + "/tools/yuv_enhance/enhance_model.py";
  ASSERT_EQ(oracle_tool_run({"python3", model, "--jobs", scratch.path() + "/jobs"}, nullptr), 0);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const ModelCase& c = cases[k];
    std::string label = c.from.text() + " -> " + c.to.text() + " q " + std::to_string(c.threshold);
    std::vector<uint8_t> expected =
        oracle_read_file(scratch.path() + "/case" + std::to_string(k) + ".model");
    // Either one or two pictures, depending on the flags of the case.
    size_t count = sources[k].size() / c.from.i420_bytes();
    ASSERT_EQ(expected.size(), count * c.to.i420_bytes()) << label;
    // Both settings are global and must follow the case, as the model received them on its job
    // line.
    enh_set_classified(c.classified);
    enh_set_threshold(c.threshold);
    for (size_t p = 0; p < count; ++p) {
      Planes a(c.from), b(c.to);
      a.load(sources[k].data() + p * c.from.i420_bytes());
      ASSERT_EQ(enh_upscale_dispatch(a.get(), b.get()), 1) << label;
      std::vector<uint8_t> got = b.packed();
      const uint8_t* want = expected.data() + p * c.to.i420_bytes();
      // Finds the first differing byte. It ends equal to the size when the pictures are identical,
      // so one comparison gives both the verdict and the place.
      size_t mismatch = 0;
      while (mismatch < got.size() && got[mismatch] == want[mismatch]) ++mismatch;
      EXPECT_EQ(mismatch, got.size()) << label << " picture " << p << ": first difference at byte "
                                      << mismatch;
    }
  }
}

TEST_F(Enhance, starter_upscalers_match_ffmpeg_bilinear_on_luma) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  Size from{352, 288};
  std::vector<uint8_t> source = pictures(from, scratch.path(), 0, false, true);
  ASSERT_EQ(source.size(), from.i420_bytes());
  oracle_write_file(scratch.path() + "/in.yuv", source);
  struct {
    Size to;
    const char* scale;
  } cases[] = {{{704, 576}, "scale=iw*2:ih*2:flags=bilinear+accurate_rnd"},
               {{704, 288}, "scale=iw*2:ih:flags=bilinear+accurate_rnd"}};
  for (auto& c : cases) {
    // The file is overwritten for each case (-y), so it has to be read before the next round.
    std::string reference = scratch.path() + "/ref.yuv";
    ASSERT_EQ(oracle_tool_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo",
                               "-pix_fmt", "yuv420p", "-s", from.text(), "-i",
                               scratch.path() + "/in.yuv", "-vf", c.scale, "-f", "rawvideo",
                               "-pix_fmt", "yuv420p", reference},
                              nullptr),
              0);
    std::vector<uint8_t> want = oracle_read_file(reference);
    ASSERT_EQ(want.size(), c.to.i420_bytes());
    Planes a(from), b(c.to);
    a.load(source.data());
    ASSERT_EQ(enh_upscale_dispatch(a.get(), b.get()), 1);
    // Just luma is compared; the chroma that ffmpeg writes is used for the size check alone.
    std::vector<uint8_t> got = b.luma();
    int worst = 0, W = c.to.width;
    // Two samples on each side are left out, since the two scalers may treat the picture's border
    // differently. One level of rounding is allowed inside.
    for (int y = 2; y < c.to.height - 2; ++y)
      for (int x = 2; x < W - 2; ++x)
        worst = std::max(worst, std::abs(got[y * W + x] - want[y * W + x]));
    EXPECT_LE(worst, 1) << c.scale;
  }
}

TEST_F(Enhance, the_tool_enhances_like_the_library) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string tool = std::string(TB_BIN_DIR) + "/yuv_enhance";
  Size from{100, 100};
  // Two pictures in one file: the tool must work through both, and it prints one line of outcome
  // for each.
  std::vector<uint8_t> source = random_bytes(from.i420_bytes() * 2, 77);
  oracle_write_file(scratch.path() + "/in.yuv", source);
  std::string printed;
  ASSERT_EQ(oracle_tool_run({tool, scratch.path() + "/in.yuv", "100x100", scratch.path() + "/out.yuv",
                             "100x100", "--starter", "--threshold", "12"},
                            &printed),
            0);
  EXPECT_EQ(printed, "written\nwritten\n");
  EXPECT_EQ(oracle_read_file(scratch.path() + "/out.yuv"), source);  // identity post-filter
  printed.clear();
  ASSERT_EQ(oracle_tool_run({tool, scratch.path() + "/in.yuv", "100x100", scratch.path() + "/out.yuv",
                             "200x200", "--starter"},
                            &printed),
            0);
  // 100 x 100 is outside the doubling filter's contract, as in the library test above. The tool
  // reports this for both pictures and still exits with 0.
  EXPECT_EQ(printed, "Size error\nnot written\nSize error\nnot written\n");
  // Unusable arguments do change the exit status: a size without its height here, a missing input
  // file on the next line.
  EXPECT_NE(oracle_tool_run({tool, scratch.path() + "/in.yuv", "100", scratch.path() + "/x.yuv", "2x2"}, nullptr), 0);
  EXPECT_NE(oracle_tool_run({tool, scratch.path() + "/missing.yuv", "4x4", scratch.path() + "/x.yuv", "8x8"}, nullptr), 0);
}


// --- Plain and SIMD kernels ---

// Pictures that reach every path of the kernels: random samples, only 0 and 255 (the widest
// differences and both limits), flat areas beside steps (the default class), a gradient, and
// a decoded-like one (a slow slope with 8 x 8 block offsets and faint noise: mostly flat, with
// a few pixels of their own class in most doubling blocks and none in some).
constexpr int kernel_picture_kinds = 5;

std::vector<uint8_t> kernel_picture(int kind, size_t bytes, uint32_t seed, int32_t width) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    // The index runs through the whole packed picture with the luma width, so in the chroma planes
    // x and y are positions in the byte stream and not real columns and rows.
    int x = static_cast<int>(i % static_cast<size_t>(width));
    int y = static_cast<int>(i / static_cast<size_t>(width));
    switch (kind) {
      case 0: out[i] = static_cast<uint8_t>(random()); break;
      case 1: out[i] = random() & 1 ? 255 : 0; break;
      // Runs of 37 samples do not line up with the 8-sample blocks, so the steps between about 20
      // and about 200 fall at changing places within them.
      case 2: out[i] = static_cast<uint8_t>((i / 37) % 2 ? 200 + random() % 4 : 20 + random() % 4); break;
      // Climbs by about half a level per sample and wraps around at 256, which adds an occasional
      // full-range step.
      case 3: out[i] = static_cast<uint8_t>(i * 7 / 13 + random() % 3); break;
      default:
        // Adds up a slope of one level per 8 samples, block offsets of 0, 3 or 6, and noise of 0
        // to 2 that is raised to 9 for one sample in 16 on average.
        out[i] = static_cast<uint8_t>(64 + (x + y) / 8 + ((x / 8 + y / 8) % 3) * 3 +
                                      (random() % 16 == 0 ? 9 : random() % 3));
        break;
    }
  }
  return out;
}

// Tables over the whole signed range (sums far outside 0..64, so outputs hit both limits),
// written after the one-time sanitising so the post-filter uses them as they are.
// `fixed` 1 writes 127, 1, -128, 0 over and over: tap pairs at the largest sums that a 16-bit
// pair sum of byte products still holds (the SIMD kernels' fast path takes these tables).
void extreme_tables(uint32_t seed, int8_t fixed) {
  auto fill = [&](void* table, size_t bytes) {
    std::mt19937 random(seed++);
    auto* b = static_cast<int8_t*>(table);
    // With samples of 255 the pairs reach 127 x 255 + 1 x 255 = 32640 and -128 x 255 + 0 = -32640,
    // both within 16 bits. A pair of 127 and 127 would reach 64770 and saturate.
    const int8_t limits[4] = {127, 1, -128, 0};
    // `fixed` 0 gives random taps, 1 the repeating limits, and another value that value in all
    // taps. The seed moves on with each table, so the random ones differ.
    for (size_t i = 0; i < bytes; ++i)
      b[i] = fixed == 1 ? limits[i % 4] : fixed ? fixed : static_cast<int8_t>(random());
  };
  fill(vutil_enhance_postprocess_coeffs, sizeof vutil_enhance_postprocess_coeffs);
  fill(vutil_enhance_2x2_coeffs, sizeof vutil_enhance_2x2_coeffs);
  fill(vutil_enhance_15x15_coeffs, sizeof vutil_enhance_15x15_coeffs);
  fill(vutil_enhance_2x1_coeffs, sizeof vutil_enhance_2x1_coeffs);
}

// Random tables whose every tap lies in -64..64, so that no tap pair can saturate a 16-bit
// pair sum: the byte-multiply fast paths run, with a different row in every class.
void exact_random_tables(uint32_t seed) {
  auto fill = [&](void* table, size_t bytes) {
    std::mt19937 random(seed++);
    auto* b = static_cast<int8_t*>(table);
    // The largest pair sum is 2 x 64 x 255 = 32640, still below 32767.
    for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<int8_t>(static_cast<int>(random() % 129) - 64);
  };
  fill(vutil_enhance_postprocess_coeffs, sizeof vutil_enhance_postprocess_coeffs);
  fill(vutil_enhance_2x2_coeffs, sizeof vutil_enhance_2x2_coeffs);
  fill(vutil_enhance_15x15_coeffs, sizeof vutil_enhance_15x15_coeffs);
  fill(vutil_enhance_2x1_coeffs, sizeof vutil_enhance_2x1_coeffs);
}

// The kernel choice is global like the tables, so it goes back to everything the processor offers
// before the base class restores the rest.
class EnhanceKernels : public Enhance {
 protected:
  void TearDown() override {
    enh_select_kernels(platform_cpu_all);
    Enhance::TearDown();
  }
  // The destination of `to` from `from` through the dispatcher under the given kernels.
  static std::vector<uint8_t> run(uint32_t cpu_flags, Size from, Size to,
                                  const std::vector<uint8_t>& packed, int32_t threshold) {
    // The flags are a mask of what may be used, not a claim of what the processor has; kernels
    // that it cannot run are not chosen.
    enh_select_kernels(cpu_flags);
    enh_set_threshold(threshold);
    // 0x5A marks the destination, the same for all kernels, so a sample that one of them leaves
    // out shows as a difference.
    Planes source(from), destination(to, 0x5A);
    source.load(packed.data());
    EXPECT_EQ(enh_upscale_dispatch(source.get(), destination.get()), 1);
    return destination.packed();
  }
};

TEST_F(EnhanceKernels, simd_kernels_are_selected_where_the_processor_has_them) {
  // Clearing SSE2 alone is enough to get the plain kernels though the bits for newer sets stay on:
  // each level needs the ones below it.
  enh_select_kernels(platform_cpu_all & ~platform_cpu_sse2);
  // A copy, since the next selection may change what the returned pointer refers to.
  enh_kernels plain = *enh_active_kernels();
  enh_select_kernels(platform_cpu_all);
  enh_kernels fast = *enh_active_kernels();
  ASSERT_TRUE(platform_cpu_flags() & platform_cpu_sse2);
  EXPECT_NE(plain.doubling, fast.doubling);
  EXPECT_NE(plain.row_segments, fast.row_segments);
  EXPECT_NE(plain.column_segments, fast.column_segments);
  enh_select_kernels(platform_cpu_all & ~platform_cpu_ssse3);
  enh_kernels sse2 = *enh_active_kernels();
  EXPECT_NE(plain.row_segments, sse2.row_segments);
  // Masking out SSSE3 makes a difference just on a processor that has it, so the comparison is
  // conditional, as it is for the levels below.
  if (platform_cpu_flags() & platform_cpu_ssse3) {
    EXPECT_NE(sse2.row_segments, fast.row_segments);
    EXPECT_NE(sse2.column_segments, fast.column_segments);
  }
  enh_select_kernels(platform_cpu_all & ~platform_cpu_avx2);
  enh_kernels ssse3 = *enh_active_kernels();
  if (platform_cpu_flags() & platform_cpu_avx2) {
    EXPECT_NE(ssse3.row_segments, fast.row_segments);
    EXPECT_NE(ssse3.column_segments, fast.column_segments);
    EXPECT_NE(ssse3.doubling, fast.doubling);
  } else {
    // Without AVX2 in the processor, masking it out changes nothing and both selections must
    // agree.
    EXPECT_EQ(ssse3.doubling, fast.doubling);
  }
  // The byte dot product bodies stand only above AVX2.
  enh_select_kernels(platform_cpu_all & ~platform_cpu_avx_vnni);
  enh_kernels avx2 = *enh_active_kernels();
  uint32_t vnni = platform_cpu_avx2 | platform_cpu_avx_vnni;
  // Both bits are needed, so the test compares with the whole mask instead of looking for a
  // non-zero result.
  if ((platform_cpu_flags() & vnni) == vnni) {
    EXPECT_NE(avx2.row_segments, fast.row_segments);
    EXPECT_NE(avx2.column_segments, fast.column_segments);
    EXPECT_NE(avx2.doubling, fast.doubling);
  } else {
    EXPECT_EQ(avx2.doubling, fast.doubling);
  }
  enh_select_kernels(platform_cpu_all & ~platform_cpu_avx2);
  EXPECT_EQ(enh_active_kernels()->doubling, ssse3.doubling);  // no AVX-VNNI body without AVX2
}

TEST_F(EnhanceKernels, simd_output_equals_plain_on_random_and_extreme_inputs) {
  struct Case {
    Size from, to;
  };
  // Besides common sizes there are small and uneven ones, such as 40 x 10 with chroma planes of 20
  // x 5, which leave a remainder after whole vectors.
  const Case cases[] = {{{176, 144}, {176, 144}}, {{176, 144}, {352, 288}},
                        {{176, 144}, {352, 144}}, {{96, 80}, {192, 160}},
                        {{100, 100}, {100, 100}}, {{104, 36}, {104, 36}},
                        {{56, 18}, {112, 36}},    {{40, 10}, {80, 10}},
                        {{176, 144}, {264, 216}}, {{72, 20}, {144, 40}},
                        {{72, 16}, {144, 16}}};
  // Each mask removes one level and with it the ones above, so the four masks and platform_cpu_all
  // run the plain, SSE2, SSSE3, AVX2 and fullest kernels.
  const uint32_t plain = platform_cpu_all & ~platform_cpu_sse2;
  const uint32_t sse2 = platform_cpu_all & ~platform_cpu_ssse3;
  const uint32_t ssse3 = platform_cpu_all & ~platform_cpu_avx2;
  const uint32_t avx2 = platform_cpu_all & ~platform_cpu_avx_vnni;
  uint32_t seed = 7;
  // Seven sets of tables, from trained-looking ones through saturating constants (127 and -128) to
  // rows whose pair sums just fit, so that fast and careful paths both run.
  for (int tables = 0; tables < 7; ++tables) {
    if (tables == 0) randomise_tables(seed);
    if (tables == 1) extreme_tables(seed, 0);
    if (tables == 2) extreme_tables(seed, 127);
    if (tables == 3) extreme_tables(seed, -128);
    if (tables == 4) enh_fill_starter_all();
    if (tables == 5) extreme_tables(seed, 1);
    if (tables == 6) exact_random_tables(seed);
    for (bool classified : {true, false}) {
      enh_set_classified(classified);
      for (const Case& c : cases)
        for (int kind = 0; kind < kernel_picture_kinds; ++kind)
          for (int32_t threshold : {0, 13, 31}) {
            // A new seed for every picture: 7 table sets x 2 x 11 sizes x 5 kinds x 3 thresholds
            // make 2310 pictures, each run through five selections. The trace below prints the
            // seed so that a failure can be repeated.
            ++seed;
            auto packed = kernel_picture(kind, c.from.i420_bytes(), seed, c.from.width);
            SCOPED_TRACE(testing::Message() << "tables " << tables << " classified " << classified
                                            << " " << c.from.width << "x" << c.from.height << " -> "
                                            << c.to.width << "x" << c.to.height << " kind " << kind
                                            << " threshold " << threshold << " seed " << seed);
            auto expected = run(plain, c.from, c.to, packed, threshold);
            // ASSERT stops at the first difference, as the later combinations would mostly repeat
            // it with long dumps of bytes.
            ASSERT_EQ(expected, run(sse2, c.from, c.to, packed, threshold));
            ASSERT_EQ(expected, run(ssse3, c.from, c.to, packed, threshold));
            ASSERT_EQ(expected, run(avx2, c.from, c.to, packed, threshold));
            ASSERT_EQ(expected, run(platform_cpu_all, c.from, c.to, packed, threshold));
          }
    }
  }
}

}  // namespace

namespace {

// The picture allocator's internal-pool slots, recorded (and refused on demand) over the
// default manager's.
struct InternalPool {
  // The records start empty and grow over the life of the process; the test below compares whole
  // lists with them.
  static inline std::vector<size_t> sizes;
  static inline std::vector<uint32_t> locks;
  static inline int frees = 0;
  static inline bool refuse = false;
  static void* alloc(size_t size) {
    // The size is recorded before a refusal, so refused requests are listed as well.
    sizes.push_back(size);
    return refuse ? nullptr : get_default_mmgr()->int_alloc(size);
  }
  static void free(void* block) {
    ++frees;
    get_default_mmgr()->int_free(block);
  }
  static void lock(uint32_t flag) {
    locks.push_back(flag);
    get_default_mmgr()->int_lock(flag);
  }
  static mmgr_fxns* table() {
    // Starts as a copy of the default manager, so all slots but the three internal-pool ones keep
    // working as before.
    static mmgr_fxns fxns = *get_default_mmgr();
    fxns.int_alloc = alloc;
    fxns.int_free = free;
    fxns.int_lock = lock;
    return &fxns;
  }
};

TEST_F(Enhance, upscalers_take_one_internal_block_per_plane_under_the_lock) {
  media_set_allocator(InternalPool::table());
  Planes a({352, 288}), b({704, 576});
  EXPECT_EQ(enhance_2x2(a.get(), b.get()), 1);
  // The recorder is taken out before the checks, so that nothing later runs through it.
  media_set_allocator(nullptr);
  // Luma: 24 rows of 704 per output half, 14 rows of 352 per input half.
  const size_t luma = 2 * 16896 + 32 + 2 * 4928 + 32, chroma = 2 * 8448 + 32 + 2 * 2464 + 32;
  EXPECT_EQ(InternalPool::sizes, (std::vector<size_t>{luma, chroma, chroma}));
  EXPECT_EQ(InternalPool::frees, 3);
  // One lock and one unlock surround the work on all three planes, rather than a pair for each.
  EXPECT_EQ(InternalPool::locks, (std::vector<uint32_t>{1, 0}));
}

TEST_F(Enhance, missing_internal_memory_is_fatal) {
  // Set before the calls, so that the first request for internal memory already gets null.
  InternalPool::refuse = true;
  media_set_allocator(InternalPool::table());
  Planes a({352, 288}), b({704, 576}), c({528, 432}), d({704, 288});
  // 33824 and 9888 are the output and input parts of the luma block from the test above, so the
  // failure comes at the first plane.
  EXPECT_MEDIA_FATAL(enhance_2x2(a.get(), b.get()), "Could not allocate imem sz 33824 9888 in enhance_2x2");
  EXPECT_MEDIA_FATAL(enhance_15x15(a.get(), c.get()), "Could not allocate imem sz [0-9]+ 9888 in enhance_15x15");
  // This filter does not double the height, so an output half has 12 rows: 2 x 12 x 704 + 32 =
  // 16928. The input part is the same 9888.
  EXPECT_MEDIA_FATAL(enhance_2x1(a.get(), d.get()), "Could not allocate imem sz 16928 9888 in enhance_2x1");
  // Allocator and refusal are both put back, since they are global and later tests need working
  // memory.
  media_set_allocator(nullptr);
  InternalPool::refuse = false;
}

}  // namespace
