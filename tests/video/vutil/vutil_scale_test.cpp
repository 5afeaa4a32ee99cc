// The picture scaler: coefficient tables, routing through the mode table and the chain of
// temporaries, byte exactness against an independent python3 model (tools/yuv_scale/
// scale_model.py) with plain and SSE2 kernels, the comb filter, and the skipped faults.
#include "video/vutil/vutil_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media/base/vs_mem.h"
#include "video/vutil/vs_surface.h"
#include "platform/cpu.h"
#include "tests/support/media_fatal.h"
#include "tests/support/i420_size.h"
#include "tests/support/oracle_tool.h"
#include "video/vutil/surface.h"
#include "video/vutil/vutil_scale_internal.h"

namespace {

using Size = i420_size;

// An engine surface holding a packed I420 picture.
class Picture {
 public:
  explicit Picture(Size size, uint16_t extra_flags = 0) : size_(size) {
    picture_ = vs_surface_create(size.width, size.height, "test");
    // The bits are added to those the allocator set, so its own flags survive.
    picture_->flags |= extra_flags;
  }
  ~Picture() { vs_free(picture_); }
  // The destructor frees the surface, so a copy would free the same block twice.
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  surface* get() const { return picture_; }

  // Expects the planes back to back without padding, with chroma dimensions rounded down. For 352
  // x 288, u starts at byte 101376 and v at 126720. The source must hold a whole picture, as no
  // length is passed.
  void load(const uint8_t* packed) {
    int cw = size_.width / 2, ch = size_.height / 2;
    for (int y = 0; y < size_.height; ++y)
      std::memcpy(picture_->y + y * picture_->stride, packed + y * size_.width, size_.width);
    const uint8_t* u = packed + static_cast<size_t>(size_.width) * size_.height;
    const uint8_t* v = u + static_cast<size_t>(cw) * ch;
    for (int y = 0; y < ch; ++y) {
      std::memcpy(picture_->u + y * picture_->chroma_stride, u + y * cw, cw);
      std::memcpy(picture_->v + y * picture_->chroma_stride, v + y * cw, cw);
    }
  }
  // The inverse of load(): the stride padding is dropped, so results can be compared byte for byte
  // with files and with other pictures of the same size.
  std::vector<uint8_t> packed() const {
    std::vector<uint8_t> out;
    int cw = size_.width / 2, ch = size_.height / 2;
    for (int y = 0; y < size_.height; ++y)
      out.insert(out.end(), picture_->y + y * picture_->stride,
                 picture_->y + y * picture_->stride + size_.width);
    for (uint8_t* plane : {picture_->u, picture_->v})
      for (int y = 0; y < ch; ++y)
        out.insert(out.end(), plane + y * picture_->chroma_stride,
                   plane + y * picture_->chroma_stride + cw);
    return out;
  }
  void fill(uint8_t luma, uint8_t chroma) {
    for (int y = 0; y < size_.height; ++y) std::memset(picture_->y + y * picture_->stride, luma, size_.width);
    for (int y = 0; y < size_.height / 2; ++y) {
      std::memset(picture_->u + y * picture_->chroma_stride, chroma, size_.width / 2);
      std::memset(picture_->v + y * picture_->chroma_stride, chroma, size_.width / 2);
    }
  }

 private:
  Size size_;
  surface* picture_;
};

// Restores the fast switch and the kernel table after each test.
class Scale : public ::testing::Test {
 protected:
  // These settings are shared by the whole process, so they are reset here even when a test stops
  // early at a failed ASSERT. The observer matters most: its context is a Route on the stack of
  // the test that installed it.
  void TearDown() override {
    vutil_scale_set_fast(1);
    vutil_scale_select_kernels(platform_cpu_flags());
    vutil_scale_set_observer(nullptr, nullptr);
  }
};

// --- Coefficient tables ---

TEST_F(Scale, make_coeffs_rounds_and_corrects_to_64) {
  // Unpacks four signed 16-bit taps, the lowest bits first. The cast to int16_t keeps negative
  // taps such as -6 negative.
  auto taps = [](uint64_t packed) {
    return std::vector<int>{static_cast<int16_t>(packed), static_cast<int16_t>(packed >> 16),
                            static_cast<int16_t>(packed >> 32), static_cast<int16_t>(packed >> 48)};
  };
  EXPECT_EQ(taps(vutil_scale_make_coeffs(0, 0.5f, 0.5f, 0)), (std::vector<int>{0, 32, 32, 0}));
  // In units of 1/64 the weights are -6.4, 35.2 and 35.2. They round to -6, 35 and 35, which
  // already add up to 64, so no correction follows.
  EXPECT_EQ(taps(vutil_scale_make_coeffs(-0.1f, 0.55f, 0.55f, 0)), (std::vector<int>{-6, 35, 35, 0}));
  // 4 x 16.4 rounds to 4 x 16 = 64 unchanged; 4 x 16.6 rounds to 68 and gives 4 back, lowest
  // index first on ties.
  EXPECT_EQ(taps(vutil_scale_make_coeffs(0.26f, 0.26f, 0.26f, 0.26f)), (std::vector<int>{16, 16, 16, 16}));
  // 19.2 three times and 6.4 round to 19, 19, 19 and 6, one short of 64. The missing unit goes to
  // the last tap, which lost the most in rounding.
  EXPECT_EQ(taps(vutil_scale_make_coeffs(0.3f, 0.3f, 0.3f, 0.1f)), (std::vector<int>{19, 19, 19, 7}));
}

TEST_F(Scale, every_table_sums_to_64_and_table_0_is_linear) {
  const vutil_scale_table* tables = vutil_scale_tables();
  for (int t = 0; t < vutil_scale_table_count; ++t)
    for (int k = 0; k < vutil_scale_phases; ++k) {
      const int16_t* taps = tables[t][k];
      // A sum of 64 in each phase is what keeps an area of one value unchanged after scaling; the
      // constant-picture test relies on it.
      EXPECT_EQ(taps[0] + taps[1] + taps[2] + taps[3], 64) << t << " " << k;
    }
  for (int k = 0; k < vutil_scale_phases; ++k) {
    EXPECT_EQ(tables[0][k][0], 0);
    // Phase k blends the two middle samples only, so phase 0 is a plain copy and phase 32 an even
    // average.
    EXPECT_EQ(tables[0][k][1], 64 - k);
    EXPECT_EQ(tables[0][k][2], k);
    EXPECT_EQ(tables[0][k][3], 0);
  }
  // The B-spline at phase 0 is (1, 4, 1) / 6: rounded (11, 43, 11) sums to 65, and the three
  // taps tie for the correction, so the lowest index gives one back.
  EXPECT_EQ(tables[vutil_scale_table_b][0][0], 10);
  EXPECT_EQ(tables[vutil_scale_table_b][0][1], 43);
  EXPECT_EQ(tables[vutil_scale_table_b][0][2], 11);
  EXPECT_EQ(tables[vutil_scale_table_b][0][3], 0);
  // The fetch copies the chosen table into the line scratch buffer.
  const int16_t* fetched = vutil_scale_get_coeffs(0x1A000);  // 1.625 -> table 3
  EXPECT_EQ(std::memcmp(fetched, tables[3], sizeof(vutil_scale_table)), 0);
  // Ratios are source over destination with 16 fraction bits, so values below 0x10000 enlarge. The
  // pairs sit on the borders between tables: 0x1346F still takes table 1 and 0x13470 takes 2,
  // while exactly 4.0 takes 5 and one step more takes 6.
  struct { int32_t ratio; int table; } choices[] = {
      {0xFFFF, 7}, {0x10000, 0}, {0x10001, 1}, {0x1346F, 1}, {0x13470, 2}, {0x183E0, 2},
      {0x20000, 3}, {0x307C1, 4}, {0x40000, 5}, {0x40001, 6}, {0x80000, 6}};
  // The ratio is printed in hex on failure, to match the way the table above is written.
  for (auto c : choices) EXPECT_EQ(vutil_scale_table_index(c.ratio), c.table) << std::hex << c.ratio;
}

// --- Routing ---

struct Route {
  // Holds the scaler's events in the order they were reported, temporaries and plane passes mixed.
  std::vector<vutil_scale_event> events;
  // Static, so that it can be passed as a plain function pointer. The Route to append to arrives
  // through the context argument and must outlive the observer's registration.
  static void record(const vutil_scale_event& event, void* context) {
    static_cast<Route*>(context)->events.push_back(event);
  }
  // "name WxH" for temporaries, "row R tX tY WxH->WxH" for luma passes.
  std::vector<std::string> text() const {
    std::vector<std::string> lines;
    // A temporary is one event, while a scaling pass over a picture is three, one for each plane.
    // Only the luma pass becomes a line of text; with the loop's own increment the index moves on
    // by three.
    for (size_t i = 0; i < events.size(); ++i) {
      const vutil_scale_event& e = events[i];
      std::string to = std::to_string(e.destination_width) + "x" + std::to_string(e.destination_height);
      if (e.temporary) {
        lines.push_back(std::string(e.temporary) + " " + to);
        continue;
      }
      lines.push_back("row " + std::to_string(e.mode) + " t" + std::to_string(e.x_table) + " " +
                      std::to_string(e.source_width) + "x" + std::to_string(e.source_height) + "->" + to);
      i += 2;  // U and V follow the luma pass
    }
    return lines;
  }
};

struct RouteCase {
  Size from, to;
  // Value for the fast switch, which lets the chain drop source lines before scaling.
  int fast;
  std::vector<std::string> route;
};

TEST_F(Scale, routing_through_the_mode_table_and_the_temporaries) {
  // Direct cases need one pass; others go through temporaries. 1280 x 720 to 400 x 225 is a ratio
  // of 3.2, so it halves first and leaves 1.6 to row 7. With the fast switch the halving sees only
  // 360 source lines and uses row 4, which shrinks the width alone. Enlarging 176 to 1408 doubles
  // three times, and 100 to 10 divides by 5 and then by 2.
  const RouteCase cases[] = {
      {{704, 576}, {176, 144}, 1, {"row 3 t5 704x576->176x144"}},
      {{1280, 720}, {320, 180}, 1, {"row 3 t5 1280x720->320x180"}},
      {{1280, 720}, {400, 225}, 0, {"scale_temp1 640x360", "row 2 t3 1280x720->640x360", "row 7 t3 640x360->400x225"}},
      {{1280, 720}, {400, 225}, 1, {"scale_temp0 640x360", "row 4 t3 1280x360->640x360", "row 7 t3 640x360->400x225"}},
      {{1408, 1152}, {176, 144}, 1, {"scale_temp0 352x288", "row 5 t5 1408x288->352x288", "row 2 t3 352x288->176x144"}},
      {{1408, 1152}, {176, 144}, 0, {"scale_temp0 352x288", "row 3 t5 1408x1152->352x288", "row 2 t3 352x288->176x144"}},
      {{352, 288}, {704, 576}, 1, {"row 0 t7 352x288->704x576"}},
      {{176, 144}, {1408, 1152}, 1,
       {"scale_temp3 352x288", "row 0 t7 176x144->352x288", "scale_temp3 704x576", "row 0 t7 352x288->704x576",
        "row 0 t7 704x576->1408x1152"}},
      {{352, 288}, {352, 384}, 1, {"row 6 t0 352x288->352x384"}},
      {{100, 100}, {10, 10}, 1, {"scale_temp2 20x20", "row 7 t6 100x100->20x20", "row 2 t3 20x20->10x10"}},
  };
  for (const RouteCase& c : cases) {
    Route route;
    // Installed anew for each case, because the Route it writes to lives only for one turn of the
    // loop.
    vutil_scale_set_observer(Route::record, &route);
    vutil_scale_set_fast(static_cast<uint32_t>(c.fast));
    Picture from(c.from), to(c.to);
    from.fill(16, 128);
    vutil_scale_surface(from.get(), to.get());
    // The route is the only thing compared here; the sample values are the business of the tests
    // further down.
    EXPECT_EQ(route.text(), c.route) << c.from.text() << " -> " << c.to.text() << " fast " << c.fast;
  }
}

TEST_F(Scale, vertical_ratio_075_takes_the_vertical_kernel_with_table_b) {
  // Equal widths with a vertical ratio of 0.75, as in 288 lines to 384, select row 6, and the
  // ratio below 1 selects the table for enlarging.
  EXPECT_EQ(vutil_scale_find_mode(0x10000, 0xC000), 6);
  EXPECT_EQ(vutil_scale_table_index(0xC000), vutil_scale_table_b);
  EXPECT_EQ(vutil_scale_find_mode(0x10000, 0x10000), 1);
  EXPECT_EQ(vutil_scale_find_mode(0x20000, 0x20000), 2);
  // Exactly 2.0 both ways is row 2, but 10/65536 more in the horizontal ratio already drops to the
  // general row 7.
  EXPECT_EQ(vutil_scale_find_mode(0x20000 + 10, 0x20000), 7);  // outside the slack
}

TEST_F(Scale, plane_ratio_beyond_8_and_null_planes_stop_the_process) {
  // 100 samples to 10 is a ratio of 10, or a0000 in the message, above the limit of 8 for one
  // plane pass. The picture-level scaler avoids this by going through a temporary.
  std::vector<uint8_t> work(vutil_scale_work_bytes), a(100 * 100), b(100 * 100);
  // The parentheses are escaped because the expected text is matched as a pattern.
  EXPECT_MEDIA_FATAL(vutil_scale_plane(a.data(), 100, 100, 100, b.data(), 10, 10, 10, 0, work.data(),
                                       vutil_scale_work_bytes),
                     "vutil_scale_plane: bad factors a0000 a0000 \\(100 100 10 10\\)");
  EXPECT_MEDIA_FATAL(vutil_scale_plane(nullptr, 100, 100, 100, b.data(), 50, 50, 50, 0, work.data(),
                                       vutil_scale_work_bytes),
                     "scale_plane: null pointer");
  // The ratio of 2 is fine here; it is the work area, declared as only 2000 bytes, that stops the
  // call.
  EXPECT_MEDIA_FATAL(vutil_scale_plane(a.data(), 100, 100, 100, b.data(), 50, 50, 50, 0, work.data(), 2000),
                     "Scale malloc too big");
}

// --- Exactness against the python3 model ---

struct ModelCase {
  Size from, to;
  // Goes both to the model's job line and to the library's switch, so that the two sides take the
  // same route.
  int fast;
  bool pattern = true;  // an ffmpeg test pattern besides the random picture
};

// One random picture and, with `pattern`, one ffmpeg test-pattern picture of `size`, packed
// I420.
std::vector<uint8_t> inputs(Size size, const std::string& directory, uint32_t seed,
                            bool pattern = true) {
  // A fixed seed for each caller, so the same random picture comes back on each run and a
  // difference can be reproduced.
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size.i420_bytes());
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  if (!pattern) return bytes;
  std::string path = directory + "/pattern.yuv";
  // An EXPECT and not an ASSERT, since the fatal form cannot be used in a function that returns a
  // value. On failure the function goes on and returns what it has.
  EXPECT_EQ(oracle_tool_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=size=" + size.text(), "-frames:v", "1", "-pix_fmt",
                             "yuv420p", "-f", "rawvideo", path},
                            nullptr),
            0)
      << "ffmpeg test pattern " << size.text();
  std::vector<uint8_t> more = oracle_read_file(path);
  // Only a complete pattern picture is appended. The result is therefore a whole number of
  // pictures, which callers rely on when they divide its size by the picture size.
  if (more.size() == size.i420_bytes()) bytes.insert(bytes.end(), more.begin(), more.end());
  return bytes;
}

TEST_F(Scale, byte_exact_against_the_model_for_every_row_and_the_chain) {
  // Each row of the mode table has at least one case, followed by chains through temporaries. The
  // chained cases leave out the ffmpeg pattern and run on the random picture alone.
  const ModelCase cases[] = {
      {{352, 288}, {704, 576}, 1},   // row 0
      {{352, 288}, {352, 288}, 1},   // row 1
      {{704, 576}, {352, 288}, 1},   // row 2
      {{704, 576}, {176, 144}, 0},   // row 3
      {{704, 288}, {352, 288}, 1},   // row 4
      {{1408, 288}, {352, 288}, 1},  // row 5
      {{352, 288}, {352, 216}, 1},   // row 6
      {{352, 288}, {240, 200}, 1},   // row 7
      {{74, 60}, {37, 30}, 1},       // row 2: 32 columns of halving, 5 bilinear
      {{1280, 720}, {400, 225}, 0, false},  // half step, then row 7
      {{1280, 720}, {400, 225}, 1, false},  // every second line, row 4, then row 7
      {{88, 72}, {704, 576}, 1, false},     // doubling temporaries
      {{176, 144}, {640, 368}, 1, false},   // doubling fused with row 7
  };
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string model = std::string(TB_SOURCE_DIR) + "/tools/yuv_scale/scale_model.py";
  // All inputs first, then one run of the model over every job.
  std::vector<std::vector<uint8_t>> sources;
  // One line for each job: input file, its size, output file, its size and the fast switch.
  // Starting the model once with the whole list saves one interpreter start per case.
  std::string jobs;
  uint32_t seed = 1;
  for (const ModelCase& c : cases) {
    std::string base = scratch.path() + "/case" + std::to_string(sources.size());
    // The pattern file in the scratch directory is overwritten by each call, which works because
    // inputs() has read it back before it returns.
    sources.push_back(inputs(c.from, scratch.path(), seed++, c.pattern));
    oracle_write_file(base + ".in", sources.back());
    jobs += base + ".in " + c.from.text() + " " + base + ".model " + c.to.text() + " " +
            std::to_string(c.fast) + "\n";
  }
  oracle_write_file(scratch.path() + "/jobs", std::vector<uint8_t>(jobs.begin(), jobs.end()));
  ASSERT_EQ(oracle_tool_run({"python3", model, "--jobs", scratch.path() + "/jobs"}, nullptr), 0);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const ModelCase& c = cases[k];
    const std::vector<uint8_t>& source = sources[k];
    std::string label = c.from.text() + " -> " + c.to.text() + " fast " + std::to_string(c.fast);
    size_t pictures = source.size() / c.from.i420_bytes();
    std::vector<uint8_t> expected =
        oracle_read_file(scratch.path() + "/case" + std::to_string(k) + ".model");
    // Has to be fatal: the loop below indexes the model's bytes by picture, so a short or absent
    // output would be read past its end.
    ASSERT_EQ(expected.size(), pictures * c.to.i420_bytes()) << label;
    vutil_scale_set_fast(static_cast<uint32_t>(c.fast));
    // From the plain kernels up to the highest level, each set containing the one before. All of
    // them are held to the same model output, so no instruction set may change a byte.
    for (uint32_t flags : {0u, platform_cpu_sse2, platform_cpu_sse2 | platform_cpu_ssse3,
                           platform_cpu_sse2 | platform_cpu_ssse3 | platform_cpu_avx2,
                           platform_cpu_sse2 | platform_cpu_ssse3 | platform_cpu_avx2 |
                               platform_cpu_avx_vnni}) {
      if ((platform_cpu_flags() & flags) != flags) continue;  // a level this machine lacks
      // Replaces the process-wide kernel table. The fixture puts the machine's own level back
      // after the test.
      vutil_scale_select_kernels(flags);
      for (size_t p = 0; p < pictures; ++p) {
        // Fresh surfaces for each picture, so no result of an earlier kernel level can pass for
        // the current one.
        Picture from(c.from), to(c.to);
        from.load(source.data() + p * c.from.i420_bytes());
        vutil_scale_surface(from.get(), to.get());
        std::vector<uint8_t> got = to.packed();
        const uint8_t* want = expected.data() + p * c.to.i420_bytes();
        // Counts the equal bytes from the start. If it reaches the full size there was no
        // difference; otherwise it is the offset of the first one, which says more than a dump of
        // two pictures.
        size_t mismatch = 0;
        while (mismatch < got.size() && got[mismatch] == want[mismatch]) ++mismatch;
        EXPECT_EQ(mismatch, got.size()) << label << " picture " << p << " flags " << flags
                                        << ": first difference at byte " << mismatch;
      }
    }
  }
}

TEST_F(Scale, the_tool_scales_like_the_library_and_skips_empty_chroma) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string tool = std::string(TB_BIN_DIR) + "/yuv_scale";
  Size from{352, 288}, to{240, 200};
  std::vector<uint8_t> source = inputs(from, scratch.path(), 99);
  // inputs() may return two pictures. The tool's output is compared with a single scaled one, so
  // the file is cut down to the first.
  source.resize(from.i420_bytes());
  oracle_write_file(scratch.path() + "/in.yuv", source);
  ASSERT_EQ(oracle_tool_run({tool, scratch.path() + "/in.yuv", from.text(), scratch.path() + "/out.yuv",
                             to.text(), "--fast", "0"},
                            nullptr),
            0);
  Picture a(from), b(to);
  a.load(source.data());
  vutil_scale_surface(a.get(), b.get());
  EXPECT_EQ(oracle_read_file(scratch.path() + "/out.yuv"), b.packed());
  // In each of these sizes at least one chroma dimension halves to 0. The tool still has to finish
  // with exit code 0.
  for (const char* size : {"1x1", "2x1", "1x2"})
    EXPECT_EQ(oracle_tool_run({tool, scratch.path() + "/in.yuv", from.text(), scratch.path() + "/tiny.yuv", size}, nullptr), 0)
        << size;
  // Bad arguments must be visible in the exit code: here a size without a height, below an input
  // file that does not exist.
  EXPECT_NE(oracle_tool_run({tool, scratch.path() + "/in.yuv", "352", scratch.path() + "/x.yuv", "1x1"}, nullptr), 0);
  EXPECT_NE(oracle_tool_run({tool, scratch.path() + "/missing.yuv", "4x4", scratch.path() + "/x.yuv", "2x2"}, nullptr), 0);
}

// --- Behaviour ---

TEST_F(Scale, a_constant_picture_stays_constant_through_every_row_and_the_chain) {
  // Each row and several chains, up to extreme ones such as 1984 x 1280 to 24 x 16. Because the
  // taps of a phase add up to 64, one flat value must come out unchanged however many passes it
  // goes through.
  const std::pair<Size, Size> cases[] = {
      {{352, 288}, {704, 576}}, {{352, 288}, {352, 288}}, {{704, 576}, {352, 288}},
      {{704, 576}, {176, 144}}, {{704, 288}, {352, 288}}, {{1408, 288}, {352, 288}},
      {{352, 288}, {352, 216}}, {{352, 288}, {240, 200}}, {{1280, 720}, {400, 225}},
      {{176, 144}, {1408, 1152}}, {{1984, 1280}, {24, 16}}, {{16, 16}, {1984, 1280}},
  };
  for (int fast : {0, 1}) {
    vutil_scale_set_fast(static_cast<uint32_t>(fast));
    for (const auto& [from_size, to_size] : cases) {
      Picture from(from_size), to(to_size);
      // Luma and chroma get different values, so a plane scaled into the wrong place would be
      // noticed.
      from.fill(173, 61);
      vutil_scale_surface(from.get(), to.get());
      std::vector<uint8_t> got = to.packed();
      // Bytes before this index of the packed picture are luma, the rest chroma.
      size_t luma = static_cast<size_t>(to_size.width) * to_size.height;
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], i < luma ? 173 : 61) << from_size.text() << " -> " << to_size.text() << " at " << i;
    }
  }
}

// Even source lines 0, odd ones 255, flagged interlaced.
void fill_fields(Picture& picture, Size size) {
  surface* s = picture.get();
  // The strongest possible contrast between the fields: a single odd line leaking into a result
  // raises it above 0.
  for (int y = 0; y < size.height; ++y) std::memset(s->y + y * s->stride, (y & 1) ? 255 : 0, size.width);
  for (int y = 0; y < size.height / 2; ++y) {
    std::memset(s->u + y * s->chroma_stride, 128, size.width / 2);
    std::memset(s->v + y * s->chroma_stride, 128, size.width / 2);
  }
}

TEST_F(Scale, the_comb_filter_replaces_odd_lines_of_interlaced_sources) {
  Size from{352, 288}, to{240, 200};
  // The flag is what turns the filter on; the same samples without it are scaled further down for
  // comparison.
  Picture source(from, SURFACE_INTERLACED), destination(to);
  fill_fields(source, from);
  vutil_scale_surface(source.get(), destination.get());
  surface* d = destination.get();
  // With the odd lines replaced, only the value 0 of the even lines is left to filter. The last
  // output line is left out of the loop for the reason given below.
  for (int y = 0; y < to.height - 1; ++y)
    for (int x = 0; x < to.width; ++x) ASSERT_EQ(d->y[y * d->stride + x], 0) << x << "," << y;
  // The last line's taps reach the replicated bottom line, which is not filtered.
  EXPECT_NE(d->y[(to.height - 1) * d->stride], 0);
  // Not interlaced: the fields mix.
  Picture plain(from);
  fill_fields(plain, from);
  vutil_scale_surface(plain.get(), destination.get());
  // One sample from the middle is enough: any share of the odd lines makes it greater than 0.
  EXPECT_GT(d->y[10 * d->stride + 10], 0);
  // Row 2 has no comb filter: every output averages one even and one odd line.
  Size half{176, 144};
  Picture halved(half);
  vutil_scale_surface(source.get(), halved.get());
  std::vector<uint8_t> got = halved.packed();
  // (0 + 255) / 2 is 127.5, and rounding up gives 128 at each position.
  for (size_t i = 0; i < static_cast<size_t>(half.width) * half.height; ++i) ASSERT_EQ(got[i], 128) << i;
  // The scaler copies the source's state bits and keeps the destination's own.
  EXPECT_EQ(halved.get()->flags & SURFACE_INTERLACED, 0);
}

TEST_F(Scale, pictures_with_empty_chroma_planes_are_skipped) {
  // 1 x 1 has no chroma at all, 2 x 1 has chroma of no lines and 1 x 2 chroma of no columns.
  for (Size tiny : {Size{1, 1}, Size{2, 1}, Size{1, 2}}) {
    Picture small(tiny), large({352, 288});
    small.fill(1, 2);
    large.fill(9, 9);
    vutil_scale_surface(small.get(), large.get());
    // The whole picture is skipped, not just its chroma: the luma of the destination keeps its 9
    // as well.
    EXPECT_EQ(large.packed(), std::vector<uint8_t>(Size{352, 288}.i420_bytes(), 9)) << tiny.text();
    vutil_scale_surface(large.get(), small.get());
    EXPECT_EQ(small.packed()[0], 1) << tiny.text();
  }
  // At the plane level an empty plane is reported, not divided by.
  std::vector<uint8_t> work(vutil_scale_work_bytes), a(16), b(16, 7);
  // The source height is 0. The call must return with the destination unchanged instead of forming
  // a ratio.
  vutil_scale_plane(a.data(), 4, 0, 4, b.data(), 4, 4, 4, 0, work.data(), vutil_scale_work_bytes);
  EXPECT_EQ(b, std::vector<uint8_t>(16, 7));
}

TEST_F(Scale, alpha_planes_scale_with_the_picture_and_mismatched_alpha_stops) {
  surface* from = vs_surface_create_flags(64, 64, vs_surface_with_alpha, "a");
  surface* to = vs_surface_create_flags(32, 32, vs_surface_with_alpha, "b");
  // alpha_y shares the luma stride and alpha_uv the chroma stride; there are no separate stride
  // fields for them.
  for (int y = 0; y < 64; ++y) std::memset(from->alpha_y + y * from->stride, 200, 64);
  for (int y = 0; y < 32; ++y) std::memset(from->alpha_uv + y * from->chroma_stride, 100, 32);
  vutil_scale_surface(from, to);
  EXPECT_EQ(to->alpha_y[5 * to->stride + 5], 200);
  EXPECT_EQ(to->alpha_uv[5 * to->chroma_stride + 5], 100);
  // A destination without alpha planes. The flags of both pictures have to agree, and the scaler
  // stops the process rather than drop the alpha.
  surface* plain = vs_surface_create(32, 32, "c");
  EXPECT_MEDIA_FATAL(vutil_scale_surface(from, plain),
                     "vutil_scale_surface : source and dest alpha flags different 64 64");
  vs_free(plain);
  vs_free(to);
  vs_free(from);
}

TEST_F(Scale, glyph_sampler_skips_zero_outputs) {
  // The 4 taps reach one sample left and two right of each position: room around the glyph.
  std::vector<uint8_t> glyph(8 * 10, 0);
  // A 4 x 4 block of 255 at samples 2 to 5 both ways, with zeros around it, so both the skipped
  // and the written outputs have known neighbours.
  for (int y = 2; y < 6; ++y)
    for (int x = 2; x < 6; ++x) glyph[y * 8 + x] = 255;
  // Prefilled with 9 to tell "left alone" apart from "written as 0".
  std::vector<uint8_t> out(8 * 8, 9);
  // 1:1 at the sample centres: table 0, phase 0 copies.
  vutil_scale_glyph(0x8000 + 0x10000, 0x10000, 0x8000 + 0x10000, 0x10000, glyph.data(), 8,
                    out.data(), 8, 6, 6);
  // The start position 0x18000 is 1.5, the centre of sample 1, so output (x, y) shows glyph sample
  // (x + 1, y + 1).
  EXPECT_EQ(out[0], 9);        // glyph sample (1, 1) is 0: left alone
  EXPECT_EQ(out[1 * 8 + 1], 255);  // glyph sample (2, 2)
  EXPECT_EQ(out[4 * 8 + 4], 255);
  // Maps to glyph sample (6, 6), the first zero beyond the block's far corner.
  EXPECT_EQ(out[5 * 8 + 5], 9);
}

}  // namespace

namespace {

// --- Kernel agreement: every slot a level replaces gives the bytes of the level below ---

// The init ladder, lowest first: plain -> SSE2 -> SSSE3 -> AVX2 -> AVX-VNNI.
constexpr uint32_t kAvx2Level = platform_cpu_sse2 | platform_cpu_ssse3 | platform_cpu_avx2;
// Each entry holds all the bits of the one before it, so neighbours differ by a single step and a
// disagreement points at the kernels that step added.
constexpr uint32_t kScaleLevels[] = {0, platform_cpu_sse2, platform_cpu_sse2 | platform_cpu_ssse3,
                                     kAvx2Level, kAvx2Level | platform_cpu_avx_vnni};

// Each level (an index into the ladder) against the one below it.
class ScaleKernels : public ::testing::TestWithParam<int> {};

TEST_P(ScaleKernels, changed_slots_agree_with_the_level_below) {
  const uint32_t level = kScaleLevels[GetParam()];
  // The parameter must be at least 1, since the entry below it is read here.
  const uint32_t below = kScaleLevels[GetParam() - 1];
  if ((platform_cpu_flags() & level) != level) GTEST_SKIP() << "this machine lacks the level";
  vutil_scale_kernels plain, sse2;  // the level below and the level
  // Both tables are filled locally, so the process-wide selection stays as it is and needs no
  // restoring.
  vutil_scale_kernels_init(&plain, below);
  vutil_scale_kernels_init(&sse2, level);
  uint32_t seed = ::testing::UnitTest::GetInstance()->random_seed();
  // The seed comes from gtest and is printed, so a failing run can be repeated with the same
  // pictures, widths and fractions.
  std::mt19937 random(seed);
  std::printf("kernel agreement seed %u (rerun with --gtest_random_seed=%u)\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (--gtest_random_seed)");
  // Sized for the steepest ratios. 512 outputs at just under 8 span about 4096 columns, and the
  // left margin and the reach of the taps fit in 4200. 30 rows at 8 span 240 lines, plus the 8
  // above the origin, within 260.
  constexpr int kStride = 4200, kRows = 260, kMargin = 8;
  constexpr int kOutStride = 560, kOutRows = 30;
  std::vector<uint8_t> source(kStride * kRows);
  // Ratios of each slot: exact, and at the edges of the table's slack.
  const int32_t ratios[][2] = {{0x20000, 0x20000}, {0x40000, 0x40000}, {0x20000, 0x10000},
                               {0x40000, 0x10000}, {0x20009, 0x1FFF7}, {0x3FFF6, 0x40009},
                               {0x2000, 0x2000},   {0x18000, 0x1A000}, {0x7FFFF, 0x3000},
                               {0x10000, 0x10000}, {0x5555, 0x80000}, {0x8000, 0x8000},
                               {0x8000, 0x8000},   {0x7FF7, 0x8009},  {0x8CCC, 0xCCCC},
                               {0x4666, 0x6666},   {0x1B000, 0x8000}, {0x1D000, 0xC000}};
  int compared = 0;
  for (int slot = 0; slot < vutil_scale_slot_count; ++slot) {
    // The same function in both tables means this level did not replace the slot, so there is
    // nothing to compare.
    if (plain.kernel[slot] == sse2.kernel[slot]) continue;
    // Rounds 0-4 random samples, 5 the extremes, 6 a smooth picture (neighbours close, as
    // decoded pictures are).
    for (int round = 0; round < 7; ++round) {
      bool extreme = round == 5;
      int level_now = static_cast<int>(random() & 255);
      for (size_t i = 0; i < source.size(); ++i) {
        if (round == 6) {
          // A random walk: each sample moves at most 3 from the one before and is held within 0 to
          // 255.
          level_now = std::clamp(level_now + static_cast<int>(random() % 7) - 3, 0, 255);
          source[i] = static_cast<uint8_t>(level_now);
        } else {
          source[i] = extreme ? ((i / 3) & 1 ? 255 : 0) : static_cast<uint8_t>(random());
        }
      }
      for (const auto& ratio : ratios) {
        int width = 1 + static_cast<int>(random() % 512);
        int rows = 1 + static_cast<int>(random() % kOutRows);
        // The rounds ease in: both fractions 0 in round 0, only the horizontal one random in round
        // 1, both random after that. Round 5 goes back to 0.
        int32_t x_fraction = round == 0 ? 0 : static_cast<int32_t>(random() & 0xFFFF);
        int32_t y_fraction = round <= 1 ? 0 : static_cast<int32_t>(random() & 0xFFFF);
        if (round == 0 || round == 5) x_fraction = y_fraction = 0;
        // For a horizontal ratio of one half the start is put at 0.25, so the positions alternate
        // between 0.25 and 0.75. Round 4 alone keeps its random fractions for these ratios.
        if (ratio[0] == 0x8000 && round != 4) x_fraction = y_fraction = 0x4000;  // whole strips
        // Starts 8 lines down and 8 columns in, so taps that reach above or left of the first
        // position still read inside the buffer.
        const uint8_t* origin = source.data() + 8 * kStride + kMargin;
        // One spare line lies before the output, and at least 48 bytes follow each row. Whole
        // buffers are compared, so a stray write by only one of the two kernels shows as a
        // difference.
        std::vector<uint8_t> a(kOutStride * (kOutRows + 1), 0xA5), b = a;
        plain.kernel[slot](x_fraction, ratio[0], y_fraction, ratio[1], origin, kStride,
                           a.data() + kOutStride, kOutStride, width, rows);
        sse2.kernel[slot](x_fraction, ratio[0], y_fraction, ratio[1], origin, kStride,
                          b.data() + kOutStride, kOutStride, width, rows);
        ASSERT_EQ(a, b) << "slot " << slot << " ratio " << std::hex << ratio[0] << " " << ratio[1]
                        << std::dec << " width " << width << " rows " << rows;
        ++compared;
      }
    }
  }
  // Fails if the level replaced no slot at all, in which case the loops would have passed without
  // testing anything.
  EXPECT_GT(compared, 0);
}

// The range leaves out its end, so this runs levels 1 to 4; level 0 has nothing below it.
INSTANTIATE_TEST_SUITE_P(Levels, ScaleKernels, ::testing::Range(1, 5));

}  // namespace

namespace {

// --- The fused doubling and general passes against the two plain passes ---

// The same plane through vutil_scale_plane twice (doubled temporary, then the destination)
// with the plain kernels: the reference the fused body must give byte for byte.
std::vector<uint8_t> two_plain_passes(const std::vector<uint8_t>& source, int stride, int sw,
                                      int sh, int out_stride, int dw, int dh, size_t out_bytes) {
  // Changes the process-wide table for both passes, and the function puts the machine's level back
  // before it returns.
  vutil_scale_select_kernels(0);
  std::vector<uint8_t> work(vutil_scale_work_bytes);
  // 16 spare columns after each doubled line. The second pass is given this stride, so they never
  // count as picture.
  int temp_stride = 2 * sw + 16;
  std::vector<uint8_t> temporary(static_cast<size_t>(temp_stride) * 2 * sh);
  vutil_scale_plane(source.data(), stride, sw, sh, temporary.data(), temp_stride, 2 * sw, 2 * sh,
                    0, work.data(), vutil_scale_work_bytes);
  // The same fill byte as the fused output gets, so the guard areas of the two buffers compare
  // equal unless something wrote there.
  std::vector<uint8_t> out(out_bytes, 0xA5);
  vutil_scale_plane(temporary.data(), temp_stride, 2 * sw, 2 * sh, out.data(), out_stride, dw, dh,
                    0, work.data(), vutil_scale_work_bytes);
  vutil_scale_select_kernels(platform_cpu_flags());
  return out;
}

TEST(ScaleFused, fused_planes_give_the_two_plain_passes_bytes_at_every_level) {
  uint32_t seed = ::testing::UnitTest::GetInstance()->random_seed();
  std::mt19937 random(seed);
  std::printf("fused agreement seed %u (rerun with --gtest_random_seed=%u)\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (--gtest_random_seed)");
  struct Plane {
    int sw, sh, dw, dh;
  };
  // The upscale to 720p (luma and chroma), edge sizes, then random sizes the fused body takes.
  std::vector<Plane> planes = {{352, 288, 1280, 720},  {176, 144, 640, 360},
                               {8, 1, 32, 3},           {8, 2, 112, 16},
                               {992, 640, 1968, 1264},  {360, 240, 1920, 1072}};
  // Draws source widths in multiples of 8 up to 992 and target widths in multiples of 16 up to
  // 1984, and keeps only the sizes the scaler itself would give to the fused body, until there are
  // 40 planes.
  while (planes.size() < 40) {
    Plane p{8 * (1 + static_cast<int>(random() % 124)), 1 + static_cast<int>(random() % 320),
            16 * (1 + static_cast<int>(random() % 124)), 1 + static_cast<int>(random() % 1280)};
    if (vutil_scale_plane_doubles_then_general(p.sw, p.sh, p.dw, p.dh, vutil_scale_work_bytes))
      planes.push_back(p);
  }
  int compared = 0;
  for (uint32_t level : kScaleLevels) {
    if ((platform_cpu_flags() & level) != level) continue;  // a level this machine lacks
    vutil_scale_kernels kernels;
    vutil_scale_kernels_init(&kernels, level);
    // An empty pointer marks a level without a fused body. There is nothing to call, so it is
    // passed over.
    if (!kernels.double_general) continue;  // the level keeps the two passes
    for (size_t k = 0; k < planes.size(); ++k) {
      const Plane& p = planes[k];
      // The hand-written sizes have not been through the filter above. This also catches a change
      // of the condition that would quietly exclude them.
      ASSERT_TRUE(vutil_scale_plane_doubles_then_general(p.sw, p.sh, p.dw, p.dh,
                                                         vutil_scale_work_bytes))
          << p.sw << "x" << p.sh << " -> " << p.dw << "x" << p.dh;
      // Rounds: random samples, the extremes, a smooth picture.
      int round = static_cast<int>(k % 3);
      // 0 to 39 bytes of padding, so the fused body cannot take the width for the stride.
      int stride = p.sw + static_cast<int>(random() % 40);
      // Exactly up to the last sample: a read past the plane is an address fault.
      std::vector<uint8_t> source(static_cast<size_t>(stride) * (p.sh - 1) + p.sw);
      // Start of the smooth picture's random walk; the other two kinds of picture do not use it.
      int level_now = static_cast<int>(random() & 255);
      for (size_t i = 0; i < source.size(); ++i) {
        if (round == 2) {
          level_now = std::clamp(level_now + static_cast<int>(random() % 7) - 3, 0, 255);
          source[i] = static_cast<uint8_t>(level_now);
        } else {
          source[i] = round == 1 ? ((i / 3) & 1 ? 255 : 0) : static_cast<uint8_t>(random());
        }
      }
      // Guard bytes after every line and after the plane.
      int out_stride = p.dw + 24;
      // 24 guard bytes on each line and 64 at the end. They take part in the comparison, so
      // writing past a line's width is found as well.
      size_t out_bytes = static_cast<size_t>(out_stride) * p.dh + 64;
      std::vector<uint8_t> want =
          two_plain_passes(source, stride, p.sw, p.sh, out_stride, p.dw, p.dh, out_bytes);
      std::vector<uint8_t> got(out_bytes, 0xA5);
      std::vector<uint8_t> work(vutil_scale_work_bytes);
      kernels.double_general(source.data(), stride, p.sw, p.sh, got.data(), out_stride, p.dw,
                             p.dh, work.data());
      // The offset of the first difference; dividing by the stride gives its line, and the
      // remainder its column.
      size_t mismatch = 0;
      while (mismatch < got.size() && got[mismatch] == want[mismatch]) ++mismatch;
      ASSERT_EQ(mismatch, got.size())
          << "level " << level << " " << p.sw << "x" << p.sh << " -> " << p.dw << "x" << p.dh
          << ": first difference at line " << mismatch / out_stride << " column "
          << mismatch % out_stride;
      ++compared;
    }
  }
  // Reported as skipped, so a machine without such a level does not look like a passed comparison.
  if (compared == 0) GTEST_SKIP() << "no level of this machine has the fused body";
}

// A whole picture, alpha planes included, through the fused path gives the bytes of the
// plain kernels' two passes, and the same reports.
TEST(ScaleFused, a_picture_through_the_fused_path_matches_the_plain_chain) {
  vutil_scale_kernels kernels;
  vutil_scale_kernels_init(&kernels, platform_cpu_flags());
  if (!kernels.double_general) GTEST_SKIP() << "this machine's level keeps the two passes";
  for (uint16_t alpha : {uint16_t{0}, SURFACE_ALPHA}) {
    // Index 0 collects the plain kernels' result and index 1 the fused one.
    std::vector<uint8_t> pictures[2];
    std::vector<std::string> routes[2];
    for (int fused = 0; fused < 2; ++fused) {
      // This decides the path: no flags give the plain kernels, the machine's flags give the table
      // whose fused body was found above.
      vutil_scale_select_kernels(fused ? platform_cpu_flags() : 0);
      surface* from = vs_surface_alloc(352, 288, alpha);
      surface* to = vs_surface_alloc(1280, 720, alpha);
      // Seeded the same in both turns, so both paths start from identical pictures.
      std::mt19937 fill(3);
      // Lists the picture as pairs of line start and width, in the order y, u, v and then the
      // alpha planes if present. Filling and reading both go through it, so the stride padding is
      // never touched or compared.
      auto planes_of = [alpha](surface* picture) {
        struct { uint8_t* at; int stride, width, height; } planes[5] = {
            {picture->y, picture->stride, picture->width, picture->height},
            {picture->u, picture->chroma_stride, picture->width / 2, picture->height / 2},
            {picture->v, picture->chroma_stride, picture->width / 2, picture->height / 2},
            {picture->alpha_y, picture->stride, picture->width, picture->height},
            {picture->alpha_uv, picture->chroma_stride, picture->width / 2, picture->height / 2}};
        std::vector<std::pair<uint8_t*, int>> lines;
        for (int k = 0; k < (alpha ? 5 : 3); ++k)
          for (int y = 0; y < planes[k].height; ++y)
            lines.emplace_back(planes[k].at + y * planes[k].stride, planes[k].width);
        return lines;
      };
      for (auto [line, width] : planes_of(from))
        for (int x = 0; x < width; ++x) line[x] = static_cast<uint8_t>(fill());
      from->flags |= 0x40;  // a copied bit passes to the destination
      Route route;
      vutil_scale_set_observer(Route::record, &route);
      vutil_scale_surface(from, to);
      // Removed before the Route goes out of scope at the end of the turn.
      vutil_scale_set_observer(nullptr, nullptr);
      routes[fused] = route.text();
      for (auto [line, width] : planes_of(to))
        pictures[fused].insert(pictures[fused].end(), line, line + width);
      EXPECT_EQ(to->flags & 0x40, 0x40);
      vs_free(to);
      vs_free(from);
    }
    // The fused body does the work in one go but must still report the temporary and both passes,
    // as if they had run one after the other.
    EXPECT_EQ(routes[0], routes[1]);
    if (alpha == 0)
      EXPECT_EQ(routes[1], (std::vector<std::string>{"scale_temp3 704x576",
                                                    "row 0 t7 352x288->704x576",
                                                    "row 7 t7 704x576->1280x720"}));
    // With alpha the five planes make 1 + 1/4 + 1/4 + 1 + 1/4 = 11/4 of the luma size: 2534400
    // bytes, against 1382400 without.
    EXPECT_EQ(pictures[0].size(), alpha ? 1280u * 720 * 11 / 4 : 1280u * 720 * 3 / 2);
    EXPECT_TRUE(pictures[0] == pictures[1]) << "alpha " << alpha;
  }
  // This test has no fixture to reset the kernel table, so it selects the machine's level itself.
  vutil_scale_select_kernels(platform_cpu_flags());
}

}  // namespace
