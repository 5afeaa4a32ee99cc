/*
 * Checks the functions that work on picture records: initialisers, validation, sizes, clearing,
 * copying, field combining, checksums and stamping. Many tests build an ExactPicture, fill its
 * planes with known bytes, run one function on its picture record and read samples back through
 * at_y, at_u and at_v. Tests of rejected input compare the captured stdout or the fatal message as
 * well as the result, so the message text is part of what is pinned. The trace test hands its
 * input to a second thread through file-level pointers, which must be set before that thread
 * starts.
 */
#include "video/vutil/surface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "media/base/dbg.h"
#include "media/base/mmgr.h"
#include "media/base/vs_mem.h"
#include "video/vutil/vs_surface.h"
#include "platform/semaphore.h"
#include "tests/support/media_fatal.h"

namespace {

// A picture whose three planes are separate heap blocks of exactly their size, so that the
// sanitizer catches a read or write past any of them.
class ExactPicture {
 public:
  // A negative chroma_stride selects half the luma stride. Heights halve rounding down, so 16 x 7
  // with stride 16 gives 112 luma bytes and 8 x 3 = 24 bytes for each chroma plane.
  ExactPicture(int width, int height, int stride, int chroma_stride = -1)
      : y_(static_cast<size_t>(stride) * height),
        u_(static_cast<size_t>(chroma_stride < 0 ? stride / 2 : chroma_stride) * (height / 2)),
        v_(u_.size()) {
    surface_init_planes(&picture, width, height, y_.data(), u_.data(), v_.data(), stride);
    // The initialiser receives only the luma stride, so an explicit chroma stride has to be
    // written after it. at_u and at_v index with this field, and it must agree with the size u_
    // and v_ were given.
    if (chroma_stride >= 0) picture.chroma_stride = static_cast<int16_t>(chroma_stride);
  }
  // Every sample set to a value derived from its plane and position.
  void fill_pattern() {
    // The three planes use different factors and offsets, so a swapped plane or a shifted line
    // shows up as a wrong value. The cast wraps modulo 256: luma index 36 gives 253 and index 37
    // gives 260, stored as 4.
    for (size_t i = 0; i < y_.size(); ++i) y_[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < u_.size(); ++i) u_[i] = static_cast<uint8_t>(i * 5 + 2);
    for (size_t i = 0; i < v_.size(); ++i) v_[i] = static_cast<uint8_t>(i * 3 + 3);
  }
  // Fills the stride padding along with the picture, so a test can later tell whether a function
  // wrote beyond the width.
  void fill(uint8_t value) {
    std::memset(y_.data(), value, y_.size());
    std::memset(u_.data(), value, u_.size());
    std::memset(v_.data(), value, v_.size());
  }
  // Indexes by stride and checks no bounds. An x from width up to stride - 1 reads the padding of
  // the line, which the clear and field tests use on purpose.
  uint8_t at_y(int x, int y) const { return y_[static_cast<size_t>(y) * picture.stride + x]; }
  uint8_t at_u(int x, int y) const {
    return u_[static_cast<size_t>(y) * picture.chroma_stride + x];
  }
  uint8_t at_v(int x, int y) const {
    return v_[static_cast<size_t>(y) * picture.chroma_stride + x];
  }

  // Its plane pointers lead into the vectors below. A copied ExactPicture would still point at the
  // planes of the first one, so pass it by reference.
  surface picture{};

 private:
  std::vector<uint8_t> y_;
  // Has to stay declared before v_, because members are initialised in declaration order and v_
  // takes its length from this vector.
  std::vector<uint8_t> u_;
  std::vector<uint8_t> v_;
};

// --- Initialisers ---

TEST(SurfaceInit, i420_packs_the_planes_with_the_width_as_stride) {
  // 192 bytes: 128 of luma, then 32 for each chroma plane. That puts u at offset 128 and v at 160.
  uint8_t block[16 * 8 * 3 / 2];
  surface picture{};
  EXPECT_EQ(surface_init_i420(16, 8, &picture, block), &picture);
  EXPECT_EQ(picture.y, block);
  EXPECT_EQ(picture.u, block + 128);
  EXPECT_EQ(picture.v, block + 160);
  EXPECT_EQ(picture.stride, 16);
  EXPECT_EQ(picture.chroma_stride, 8);
  EXPECT_EQ(picture.flags, 0);
  EXPECT_EQ(picture.band, 0);
}

TEST(SurfaceInit, contiguous_places_chroma_after_the_luma_lines) {
  // Width 20 and stride 32 differ so that offsets computed from the width would be noticed: the
  // luma takes 32 x 10 = 320 bytes, not 200, and each chroma plane takes 16 x 5 = 80.
  std::vector<uint8_t> block(32 * 10 * 3 / 2);
  surface picture{};
  // A nonzero value beforehand shows that the initialiser resets the field rather than leaving it
  // as it was.
  picture.band = 0x1234;
  surface_init_contiguous(&picture, 20, 10, block.data(), 32);
  EXPECT_EQ(picture.y, block.data());
  EXPECT_EQ(picture.u, block.data() + 320);
  EXPECT_EQ(picture.v, block.data() + 320 + 16 * 5);
  EXPECT_EQ(picture.chroma_stride, 16);
  EXPECT_EQ(picture.flags, SURFACE_ONE_BLOCK);
  EXPECT_EQ(picture.band, 0);
}

TEST(SurfaceInit, full_with_only_alpha_uv_sets_the_alpha_flag_and_fails_validation_with_8) {
  uint8_t plane[64];
  surface picture{};
  // One alpha plane is enough to set the flag, while validation wants both, hence code 8 for the
  // missing alpha_y. Only pointers and flags are compared here, so all planes can share one
  // buffer.
  surface_init_full(&picture, 4, 4, plane, plane, plane, nullptr, plane, 4);
  EXPECT_EQ(picture.flags, SURFACE_ALPHA);
  EXPECT_EQ(picture.alpha_y, nullptr);
  EXPECT_EQ(picture.alpha_uv, plane);
  testing::internal::CaptureStdout();
  EXPECT_EQ(surface_validate(&picture, "alpha"), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("err 8 "), std::string::npos);
  // Reusing the same record proves that the alpha flag is taken away again when neither alpha
  // plane is passed.
  surface_init_full(&picture, 4, 4, plane, plane, plane, nullptr, nullptr, 4);
  EXPECT_EQ(picture.flags, 0);
}

// --- Validation ---

struct ValidateCase {
  const char* name;
  int width;
  int height;
  // Each bool chooses between a real pointer and null for that plane.
  bool y, u, v;
  uint16_t flags;
  bool alpha_y, alpha_uv;
  int code;  // 0: valid
};

// The limits are pinned from both sides: 1984 x 1280 passes, while 1985 or 1281 fails. Rows that
// break several conditions fix the order of the checks, since the later code wins: width 0 alone
// gives 1, but with y missing as well it gives 5.
const ValidateCase kValidateCases[] = {
    {"largest", 1984, 1280, true, true, true, 0, false, false, 0},
    {"smallest", 1, 1, true, true, true, 0, false, false, 0},
    {"too wide", 1985, 1280, true, true, true, 0, false, false, 3},
    {"too high", 1984, 1281, true, true, true, 0, false, false, 4},
    {"no width", 0, 10, true, true, true, 0, false, false, 1},
    {"negative height", 10, -2, true, true, true, 0, false, false, 2},
    {"width 0 and no y: the last failing condition", 0, 10, false, true, true, 0, false, false, 5},
    {"no u", 10, 10, true, false, true, 0, false, false, 6},
    {"no v and no u", 10, 10, true, false, false, 0, false, false, 7},
    {"alpha flag, no alpha planes", 10, 10, true, true, true, SURFACE_ALPHA, false, false, 9},
    {"alpha flag, only alpha_uv", 10, 10, true, true, true, SURFACE_ALPHA, false, true, 8},
    {"alpha flag, both", 10, 10, true, true, true, SURFACE_ALPHA, true, true, 0},
    {"alpha planes missing without the flag", 10, 10, true, true, true, 0, false, false, 0},
};

TEST(SurfaceValidate, codes_of_the_last_failing_condition) {
  uint8_t plane[4];
  for (const ValidateCase& c : kValidateCases) {
    SCOPED_TRACE(c.name);
    surface picture{};
    picture.width = static_cast<int16_t>(c.width);
    picture.height = static_cast<int16_t>(c.height);
    // A fixed stride that exceeds the widths in the table; it appears literally in the expected
    // message.
    picture.stride = 2000;
    picture.y = c.y ? plane : nullptr;
    picture.u = c.u ? plane : nullptr;
    picture.v = c.v ? plane : nullptr;
    picture.alpha_y = c.alpha_y ? plane : nullptr;
    picture.alpha_uv = c.alpha_uv ? plane : nullptr;
    picture.flags = c.flags;
    testing::internal::CaptureStdout();
    int valid = surface_validate(&picture, "case");
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(valid, c.code == 0 ? 1 : 0);
    testing::internal::CaptureStdout();
    // surface_check must agree with surface_validate in both result and printed text, so the same
    // record goes through each with its own capture.
    EXPECT_EQ(surface_check(&picture, "case"), valid);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), output);
    if (c.code == 0) {
      EXPECT_EQ(output, "");
    } else {
      // The pointers are formatted at run time because the address of the local plane differs
      // between runs. The message ends in two newlines, and both are compared.
      char expected[256];
      std::snprintf(expected, sizeof expected,
                    "*** os_errorf: [thread Unknown] surface validate failed [case] err %d w=%d "
                    "h=%d y=%lx u=%lx v=%lx stride=2000\n\n",
                    c.code, c.width, c.height, reinterpret_cast<unsigned long>(picture.y),
                    reinterpret_cast<unsigned long>(picture.u),
                    reinterpret_cast<unsigned long>(picture.v));
      EXPECT_EQ(output, expected);
    }
  }
}

// A null record is refused silently, unlike a bad record, which is refused with a message.
TEST(SurfaceValidate, null_returns_0_and_prints_nothing) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(surface_validate(nullptr, "none"), 0);
  EXPECT_EQ(surface_validate_default(nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SurfaceValidate, the_default_name_is_a_question_mark) {
  // The zeroed record breaks the conditions for width, height, y, u and v. The last of these is
  // code 7, and the alpha codes stay out because the flag is clear.
  surface picture{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(surface_validate_default(&picture), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("failed [?] err 7"), std::string::npos);
}

TEST(SurfaceValidate, height_1281_is_created_and_then_reported_as_code_4) {
  surface* picture = vs_surface_create(64, 1281, "tall");
  ASSERT_NE(picture, nullptr);  // creation checks no size
  testing::internal::CaptureStdout();
  EXPECT_EQ(surface_validate(picture, "tall"), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("failed [tall] err 4 w=64 h=1281"),
            std::string::npos);
  // The surface is released with vs_free although it failed validation; validating does not take
  // it over.
  vs_free(picture);
}

// The checks leave their trace records in the calling thread's ring.
platform_semaphore* traced = nullptr;
// Input for the thread function. It points at a local of the test, so the test must not return
// before the thread has finished with it.
const surface* traced_picture = nullptr;
void validate_on_a_media_thread(void*) {
  (void)surface_validate(nullptr, "none");
  (void)surface_validate(traced_picture, "traced");
  // Posting comes last: the waiting test reads the ring as soon as it wakes, so both validations
  // must have left their records by then.
  traced->post();
}

TEST(SurfaceValidate, writes_its_trace_records) {
  surface picture{};
  // Too wide and without planes, so the reported code is 7 for the missing v and not 3 for the
  // width.
  picture.width = 1985;
  picture.height = 16;
  traced_picture = &picture;
  // Starts at 0, so wait() blocks until the thread posts. The pointer to it is stored before the
  // thread is created.
  platform_semaphore done(0);
  traced = &done;
  dbg_buffer* ring = dbg_buffer_create(16);
  // The failing validation also prints to stdout. The capture keeps that text out of the test log,
  // and the result is thrown away.
  testing::internal::CaptureStdout();
  os_thread_create("surface_trace", validate_on_a_media_thread, nullptr, 0, 0, ring);
  done.wait();
  testing::internal::GetCapturedStdout();
  dbg_line lines[20];
  int count = dbg_buffer_dump_lines(ring, lines, 20);
  std::string dump;
  // The lines are joined into one string, so the checks below ask only whether a record is
  // present, not where it stands in the ring.
  for (int i = 0; i < count; ++i) dump += lines[i].text;
  EXPECT_NE(dump.find("NO SURF     "), std::string::npos) << dump;
  // "vald" with (width << 16 | height) = 0x07c10010, then "VALIDATE" with code 7.
  EXPECT_NE(dump.find(" 7c10010 "), std::string::npos) << dump;
  EXPECT_NE(dump.find("vald"), std::string::npos) << dump;
  EXPECT_NE(dump.find("VALIDATE"), std::string::npos) << dump;
}

// --- Sizes and self-contained surfaces ---

TEST(Surface, byte_size_counts_the_planes_of_the_stride) {
  // The width stays 0 throughout: the size follows from the stride and height alone.
  surface picture{};
  EXPECT_EQ(surface_byte_size(nullptr), 0u);
  picture.stride = 176;
  picture.height = 144;
  EXPECT_EQ(surface_byte_size(&picture), 176u * 144u * 3u / 2u);
  picture.flags = SURFACE_ALPHA;
  // The alpha planes add a full luma-sized plane and one chroma-sized plane, so 3/2 grows by 5/4
  // to 11/4. For 176 x 144 that is 69696 bytes instead of 38016.
  EXPECT_EQ(surface_byte_size(&picture), 176u * 144u * 11u / 4u);
}

TEST(Surface, yuv420_memreq_rounds_both_dimensions_to_16) {
  size_t record = 0;
  size_t planes = 0;
  surface_yuv420_memreq(352, 288, &record, &planes);
  EXPECT_EQ(record, sizeof(surface));
  EXPECT_EQ(planes, 352u * 288u * 3u / 2u);
  // 170 goes up to 176 and 100 to 112, giving 29568 bytes. The 352 x 288 request above is already
  // a multiple of 16 both ways and stays as it is.
  surface_yuv420_memreq(170, 100, &record, &planes);
  EXPECT_EQ(planes, 176u * 112u * 3u / 2u);
}

TEST(Surface, yuv420_create_352x288_lays_out_i420_in_a_block_of_its_memreq) {
  // Taken as a baseline, so blocks that are already live do not disturb the comparison. After the
  // destroy the count must be back at this value.
  size_t live = mmgr_simple_live_bytes();
  surface* picture = surface_yuv420_create(352, 288);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(mmgr_simple_live_bytes(), live + 352 * 288 * 3 / 2 + sizeof(surface));
  EXPECT_EQ(picture->stride, 352);
  EXPECT_EQ(picture->u, picture->y + 352 * 288);
  // Luma is 101376 bytes and u a quarter of that, so v begins at 5/4 of the luma size, offset
  // 126720.
  EXPECT_EQ(picture->v, picture->y + 352 * 288 * 5 / 4);
  EXPECT_EQ(surface_validate(picture, "i420"), 1);
  EXPECT_EQ(surface_yuv420_destroy(picture), 1);
  EXPECT_EQ(mmgr_simple_live_bytes(), live);
  EXPECT_EQ(surface_yuv420_destroy(nullptr), 0);
  EXPECT_EQ(surface_yuv420_create(-1, 10), nullptr);
}

// --- Clear ---

TEST(SurfaceClear, a_packed_picture_is_filled_whole) {
  ExactPicture p(16, 8, 16);
  // A start value that is neither 0 nor 128, so a sample the clear misses is visible.
  p.fill(7);
  surface_clear(&p.picture);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(p.at_y(x, y), 0);
  // Black is luma 0 with both chroma samples at 128, so each pair adds up to 256.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(p.at_u(x, y) + p.at_v(x, y), 256);
}

TEST(SurfaceClear, a_padded_picture_is_filled_within_its_width) {
  // Stride 16 leaves columns 12 to 15 as padding, and the chroma lines have 6 picture columns out
  // of 8. The padding must keep its 7.
  ExactPicture p(12, 6, 16);
  p.fill(7);
  surface_clear(&p.picture);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(p.at_y(x, y), x < 12 ? 0 : 7) << x << "," << y;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(p.at_u(x, y), x < 6 ? 128 : 7) << x << "," << y;
}

TEST(SurfaceClear, clear_of_an_odd_height_stays_inside_the_chroma_planes) {
  ExactPicture p(16, 7, 16);  // chroma planes of 3 lines
  surface_clear(&p.picture);
  // Index 2 x 8 + 7 = 23 is the last byte of the 24-byte plane. A fourth chroma line, from
  // rounding 7 / 2 up, would be written past its end.
  EXPECT_EQ(p.at_v(7, 2), 128);
}

TEST(SurfaceClear, null_planes_are_skipped) {
  ExactPicture p(16, 8, 16);
  p.fill(7);
  // Only u is taken away; v must still be cleared, so one missing plane does not end the work on
  // the others.
  p.picture.u = nullptr;
  surface_clear(&p.picture);
  EXPECT_EQ(p.at_v(0, 0), 128);
  surface_clear(nullptr);
}

// --- Rectangle copy ---

TEST(SurfaceCopy, a_rectangle_ending_at_the_edges_is_copied) {
  ExactPicture source(32, 16, 32);
  // The destination stride of 40 differs from the source's 32, so the copy has to advance each
  // side by its own stride.
  ExactPicture destination(32, 16, 40);
  source.fill_pattern();
  destination.fill(0xEE);
  // The arguments are left, top, width and height: 8 + 24 = 32 and 4 + 12 = 16 end exactly on the
  // picture's edges, which is still allowed.
  surface_yuv420_copy(&source.picture, 8, 4, 24, 12, &destination.picture);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x)
      ASSERT_EQ(destination.at_y(x, y), (x >= 8 && y >= 4) ? source.at_y(x, y) : 0xEE)
          << x << "," << y;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Chroma uses the halved rectangle, so the luma corner (8, 4) becomes (4, 2).
      bool inside = x >= 4 && y >= 2;
      ASSERT_EQ(destination.at_u(x, y), inside ? source.at_u(x, y) : 0xEE) << x << "," << y;
      ASSERT_EQ(destination.at_v(x, y), inside ? source.at_v(x, y) : 0xEE) << x << "," << y;
    }
  }
}

TEST(SurfaceCopy, six_columns_copy_four_luma_columns_and_no_chroma) {
  ExactPicture source(16, 4, 16);
  ExactPicture destination(16, 4, 16);
  source.fill(1);
  destination.fill(0);
  // Columns move in whole groups of four: 6 luma columns give 4, and the 3 chroma columns that
  // belong to them give none. Callers that need the full width must pass a suitable multiple.
  surface_yuv420_copy(&source.picture, 0, 0, 6, 4, &destination.picture);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(destination.at_y(x, 0), x < 4 ? 1 : 0) << x;
  EXPECT_EQ(destination.at_u(0, 0), 0);
  EXPECT_EQ(destination.at_v(0, 1), 0);
}

TEST(SurfaceCopyDeath, one_pixel_beyond_the_destination_is_fatal) {
  // The source is larger than the destination, so it is the destination's bounds that reject the
  // rectangle: 8 + 25 = 33 exceeds 32, then 1 + 16 = 17 exceeds 16, then a negative left edge.
  ExactPicture source(40, 20, 40);
  ExactPicture destination(32, 16, 32);
  EXPECT_MEDIA_FATAL(surface_yuv420_copy(&source.picture, 8, 0, 25, 16, &destination.picture),
                     "surface_yuv420_copy: bad rectange! 8 0 25 16 32x16\n");
  EXPECT_MEDIA_FATAL(surface_yuv420_copy(&source.picture, 0, 1, 32, 16, &destination.picture),
                     "surface_yuv420_copy: bad rectange! 0 1 32 16 32x16\n");
  EXPECT_MEDIA_FATAL(surface_yuv420_copy(&source.picture, -8, 0, 8, 8, &destination.picture),
                     "bad rectange! -8 0 8 8 32x16\n");
}

TEST(SurfaceCopyDeath, copy_rejects_a_rectangle_beyond_a_smaller_source) {
  ExactPicture source(16, 8, 16);
  ExactPicture destination(64, 32, 64);
  EXPECT_MEDIA_FATAL(surface_yuv420_copy(&source.picture, 0, 0, 32, 8, &destination.picture),
                     "surface_yuv420_copy: rectangle beyond the source! 0 0 32 8 16x8\n");
  EXPECT_MEDIA_FATAL(surface_yuv420_copy(&source.picture, 0, 4, 16, 8, &destination.picture),
                     "rectangle beyond the source! 0 4 16 8 16x8\n");
}

TEST(SurfaceCopy, null_pictures_are_ignored) {
  ExactPicture p(16, 8, 16);
  surface_yuv420_copy(nullptr, 0, 0, 16, 8, &p.picture);
  surface_yuv420_copy(&p.picture, 0, 0, 16, 8, nullptr);
}

TEST(SurfaceCopy, clone_copies_the_whole_picture_into_an_engine_surface) {
  ExactPicture source(48, 20, 48);
  source.fill_pattern();
  surface* copy = surface_clone(&source.picture);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->width, 48);
  EXPECT_EQ(copy->height, 20);
  EXPECT_EQ(copy->flags, SURFACE_ONE_BLOCK);
  // The clone has strides of its own, so samples are compared by position and not as one run of
  // bytes.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 48; ++x)
      ASSERT_EQ(copy->y[y * copy->stride + x], source.at_y(x, y)) << x << "," << y;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 24; ++x)
      ASSERT_EQ(copy->v[y * copy->chroma_stride + x], source.at_v(x, y)) << x << "," << y;
  // The clone is a separate engine block that the caller owns and must free; the source's planes
  // are untouched by that.
  vs_free(copy);
  EXPECT_EQ(surface_clone(nullptr), nullptr);
}

// --- Field combine ---

TEST(SurfaceFieldCombine, fields_go_to_the_even_and_odd_lines) {
  ExactPicture top(16, 4, 16);
  ExactPicture bottom(16, 4, 24);
  ExactPicture frame(16, 8, 32);
  top.fill(1);
  bottom.fill(2);
  frame.fill(0);
  surface_field_combine(&top.picture, &bottom.picture, &frame.picture);
  for (int y = 0; y < 8; ++y) {
    EXPECT_EQ(frame.at_y(15, y), y % 2 ? 2 : 1) << y;
    EXPECT_EQ(frame.at_y(16, y), 0) << y;  // beyond the width: untouched
  }
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(frame.at_u(7, y), y % 2 ? 2 : 1) << y;
    EXPECT_EQ(frame.at_v(0, y), y % 2 ? 2 : 1) << y;
  }
}

struct CombineCase {
  int top_width, top_height, bottom_width, bottom_height, frame_width, frame_height;
  // The number expected in the printed error.
  int code;
};

// Code 1 is fields of different width, 2 a frame width unlike the fields', 3 fields of different
// height and 4 a frame that is not twice the field height. The last row breaks 1, 2 and 4 and
// reports only 4.
constexpr CombineCase kCombineErrors[] = {
    {16, 4, 8, 4, 16, 8, 1},  {16, 4, 16, 4, 8, 8, 2},  // the frame's height right, its width not
    {16, 4, 16, 2, 16, 8, 3}, {16, 4, 16, 4, 16, 6, 4},
    {16, 4, 8, 4, 8, 6, 4},  // several: the last one counts
};

TEST(SurfaceFieldCombine, mismatches_are_reported_and_leave_the_frame) {
  for (const CombineCase& c : kCombineErrors) {
    ExactPicture top(c.top_width, c.top_height, 16);
    ExactPicture bottom(c.bottom_width, c.bottom_height, 16);
    ExactPicture frame(c.frame_width, c.frame_height, 16);
    frame.fill(9);
    testing::internal::CaptureStdout();
    surface_field_combine(&top.picture, &bottom.picture, &frame.picture);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "*** os_errorf: [thread Unknown] Field combine error " + std::to_string(c.code) + "\n\n");
    // A rejected combination must not have started writing, so the frame still holds its fill
    // value.
    EXPECT_EQ(frame.at_y(0, 0), 9);
  }
}

// --- Utilities ---

TEST(SurfaceUtil, pixel_pointers) {
  // The chroma stride of 24 is not half of 40, so a pointer derived from the luma stride would be
  // wrong. Pixel (5, 7) lies at luma offset 285 and, halved to (2, 3), at chroma offset 74.
  ExactPicture p(32, 16, 40, 24);
  uint8_t* py = nullptr;
  uint8_t* pu = nullptr;
  uint8_t* pv = nullptr;
  surface_pixel_pointers(&p.picture, 5, 7, &py, &pu, &pv);
  EXPECT_EQ(py, p.picture.y + 7 * 40 + 5);
  EXPECT_EQ(pu, p.picture.u + 3 * 24 + 2);
  EXPECT_EQ(pv, p.picture.v + 3 * 24 + 2);
}

// XOR of little-endian words computed lane by lane: byte i of a line goes into bits
// 8 x (i mod 4) of the sum.
uint32_t lanes_xor(const ExactPicture& p, int width, int rows,
                   uint8_t (ExactPicture::*at)(int, int) const) {
  // The lane index restarts at each line, so words are counted from the line's start, whatever the
  // stride or the width.
  uint8_t lanes[4] = {0, 0, 0, 0};
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < width; ++x) lanes[x % 4] ^= (p.*at)(x, y);
  // The top lane is widened to unsigned before its shift, because a value of 128 or more shifted
  // by 24 would not fit a signed int.
  return lanes[0] | lanes[1] << 8 | lanes[2] << 16 | uint32_t{lanes[3]} << 24;
}

TEST(SurfaceUtil, xor_checksums_match_a_lane_by_lane_sum) {
  ExactPicture p(24, 6, 24);
  p.fill_pattern();
  uint32_t y = lanes_xor(p, 24, 6, &ExactPicture::at_y);
  uint32_t u = lanes_xor(p, 12, 3, &ExactPicture::at_u);
  uint32_t v = lanes_xor(p, 12, 3, &ExactPicture::at_v);
  EXPECT_EQ(surface_xor_checksum(&p.picture, true, false, false), y);
  // The checksums of the selected planes are themselves combined by XOR, so the order of the
  // planes has no influence on the total.
  EXPECT_EQ(surface_xor_checksum(&p.picture, true, true, true), y ^ u ^ v);
  EXPECT_EQ(surface_xor_checksum(&p.picture, false, true, true), u ^ v);
  EXPECT_EQ(surface_xor_checksum(&p.picture, false, false, false), 0u);
  EXPECT_EQ(surface_xor_checksum(nullptr, true, true, true), 0u);
  EXPECT_EQ(plane_xor_checksum(p.picture.y, 24, 0, 24), 0u);
  EXPECT_EQ(plane_xor_checksum(p.picture.y, 0, 6, 24), 0u);
}

// With stride = width = 6 the last line's second word would end 2 bytes past the plane.
TEST(SurfaceUtil, checksum_of_a_width_not_multiple_of_4_reads_only_the_plane) {
  ExactPicture p(6, 4, 6);
  p.fill_pattern();
  // The two bytes left over after the first word of each line still count, in lanes 0 and 1.
  EXPECT_EQ(plane_xor_checksum(p.picture.y, 6, 4, 6), lanes_xor(p, 6, 4, &ExactPicture::at_y));
}

TEST(SurfaceUtil, stamp_byte_draws_an_x_for_1_and_a_square_for_0) {
  ExactPicture p(176, 144, 176);
  p.fill(50);
  surface_stamp_byte(&p.picture, 0xA5);  // 1010 0101
  // The band: lines 62..81 black except the glyphs on lines 68..75.
  EXPECT_EQ(p.at_y(0, 61), 50);
  EXPECT_EQ(p.at_y(0, 62), 0);
  EXPECT_EQ(p.at_y(175, 81), 0);
  EXPECT_EQ(p.at_y(0, 82), 50);
  // The X as an 8 x 8 mask with both diagonals lit; the square for a 0 bit needs no table, since
  // it is just the border computed below.
  const int kOne[8][8] = {{1, 0, 0, 0, 0, 0, 0, 1}, {0, 1, 0, 0, 0, 0, 1, 0},
                          {0, 0, 1, 0, 0, 1, 0, 0}, {0, 0, 0, 1, 1, 0, 0, 0},
                          {0, 0, 0, 1, 1, 0, 0, 0}, {0, 0, 1, 0, 0, 1, 0, 0},
                          {0, 1, 0, 0, 0, 0, 1, 0}, {1, 0, 0, 0, 0, 0, 0, 1}};
  for (int k = 0; k < 8; ++k) {
    // The most significant bit is drawn leftmost, so 0xA5 reads 1, 0, 1, 0, 0, 1, 0, 1 from left
    // to right.
    bool one = (0xA5 >> (7 - k)) & 1;
    // Glyphs are 8 columns wide and start 12 apart, which leaves 4 black columns between them. The
    // first begins at column 44 and the eighth at 128.
    int left = 88 - 44 + 12 * k;
    for (int row = 0; row < 8; ++row) {
      for (int column = 0; column < 8; ++column) {
        bool ring = row == 0 || row == 7 || column == 0 || column == 7;
        bool lit = one ? kOne[row][column] : ring;
        ASSERT_EQ(p.at_y(left + column, 68 + row), lit ? 255 : 0)
            << "glyph " << k << " row " << row << " column " << column;
      }
    }
    EXPECT_EQ(p.at_y(left + 8, 68), 0);  // the gap between glyphs
  }
}

TEST(SurfaceUtil, stamp_on_a_small_surface_writes_nothing) {
  // Each size falls short in one dimension only: 95 columns is one less than eight steps of 12,
  // and 19 lines is one less than the 20-line band.
  for (auto [width, height] : {std::pair{95, 144}, std::pair{176, 19}}) {
    ExactPicture p(width, height, width);
    p.fill(50);
    surface_stamp_byte(&p.picture, 0xFF);
    EXPECT_EQ(p.at_y(width / 2, height / 2), 50);
  }
}

TEST(SurfaceUtil, hooks_accept_any_surface) {
  ExactPicture p(16, 8, 16);
  p.picture.flags = SURFACE_ALPHA;
  // The alpha pointers borrow existing planes, which is enough for a surface with the flag set.
  // The test has no expectations: it passes if the four calls return.
  p.picture.alpha_y = p.picture.y;
  p.picture.alpha_uv = p.picture.u;
  surface_hook_barrier(&p.picture);
  surface_hook_sync(&p.picture);
  surface_hook_barrier(nullptr);
  surface_hook_sync(nullptr);
}

}  // namespace
