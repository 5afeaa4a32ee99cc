// Overlay bitmaps: slot sizes and their messages, the scaled-copy cache (hits, one copy per
// size, least-recently-used eviction, copies dropped by reloads but not by fills, sizes from
// scale factors), fills, opaque and blended rendering, the fatal checks, the statistics
// line, RGB rows against ffmpeg's studio-range conversion, and the table's life with the
// stepped video engine.
#include "video/vutil/bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "media/base/dbg.h"
#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/vstream_fixture.h"
#include "video/vutil/font.h"
#include "video/vutil/surface.h"

namespace {

// Null comes back both for a record number that bitmap_record_at refuses and for a record without
// a picture, so tests use it to ask whether a slot is empty, not why.
const surface* picture_of(int record) {
  const bitmap_record* r = bitmap_record_at(record);
  return r ? r->picture : nullptr;
}

// Rows are stride bytes apart, which need not equal the width. Nothing checks the position, so x
// and y must lie inside the picture.
uint8_t luma_at(const surface* p, int x, int y) {
  return p->y[size_t(y) * size_t(p->stride) + size_t(x)];
}

// A fresh table with slot `slot` of the given size (alpha planes unless opaque).
void fresh_slot(int slot, int width, int height, uint32_t flags = 0) {
  // Clearing the table first also resets the copies and the statistics, which lets the tests
  // compare exact record numbers and counts.
  Bitmap_init();
  // A failed ASSERT returns from this helper alone; the calling test is marked failed but runs on.
  ASSERT_EQ(vs_bitmap_slot_set_size(slot, width, height, flags), 1);
}

// Runs a table of sizes, each against an empty table, and then checks that refusals, zero sizes
// and releases treat an occupied slot correctly. A zero width or height counts as success (1)
// without making a picture, while a slot number out of range gives 0.
TEST(BitmapSlots, SetSizeResultsAndMessages) {
  struct size_case {
    int slot, width, height;
    uint32_t flags;
    int result;
    bool picture;  // the slot holds a picture afterwards
    bool alpha;
    const char* message;
  };
  // 100 = 12 x 8 + 4 and 36 = 4 x 8 + 4 miss the multiple of 8 in one dimension each. Slots 64 and
  // -1 lie just outside the two ends of the slot range.
  const size_case cases[] = {
      {5, 0, 64, 0, 1, false, false, ""},
      {5, 64, 0, 0, 1, false, false, ""},
      {5, 100, 64, 0, 0, false, false,
       "vs_bitmap_slot_set_size (100 64) : Bitmap widths and heights must be a multiple of 8!"},
      {5, 64, 36, 0, 0, false, false, "must be a multiple of 8"},
      {5, 64, 32, 0, 1, true, true, ""},
      {5, 64, 32, bitmap_opaque, 1, true, false, ""},
      {5, 64, 32, bitmap_opaque_too | bitmap_keep_picture, 1, true, false, ""},
      {64, 64, 32, 0, 0, false, false, ""},
      {-1, 64, 32, 0, 0, false, false, ""},
  };
  for (const size_case& c : cases) {
    Bitmap_init();
    testing::internal::CaptureStdout();
    EXPECT_EQ(vs_bitmap_slot_set_size(c.slot, c.width, c.height, c.flags), c.result)
        << c.width << "x" << c.height;
    const std::string output = testing::internal::GetCapturedStdout();
    // An empty message is found at position 0 of whatever was printed, so the text is tested just
    // for the cases that name one.
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    // Records from bitmap_slot_count upwards hold scaled copies, so a slot number out of range has
    // no slot record to look at.
    if (c.slot < 0 || c.slot >= bitmap_slot_count) continue;
    const surface* p = picture_of(c.slot);
    ASSERT_EQ(p != nullptr, c.picture) << c.width << "x" << c.height;
    if (!p) continue;
    EXPECT_EQ(p->width, c.width);
    EXPECT_EQ(p->height, c.height);
    EXPECT_EQ((p->flags & SURFACE_ALPHA) != 0, c.alpha);
    // bitmap_keep_picture asks something of this one call and is not stored; the other flags stay
    // with the record.
    EXPECT_EQ(bitmap_record_at(c.slot)->flags, c.flags & ~bitmap_keep_picture);
  }
  // A refused size leaves a slot that holds a picture as it was.
  fresh_slot(2, 64, 32);
  const surface* before = picture_of(2);
  // A zero height answers 1 as on an empty slot, yet the picture stays: the pointer comparison
  // below covers this call and the refused 100 x 64 together.
  EXPECT_EQ(vs_bitmap_slot_set_size(2, 0, 8, 0), 1);
  // The capture just keeps the expected message out of the test log.
  testing::internal::CaptureStdout();
  EXPECT_EQ(vs_bitmap_slot_set_size(2, 100, 64, 0), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(picture_of(2), before);
  EXPECT_EQ(bitmap_get_statistics().bitmaps, 1);
  EXPECT_EQ(vs_bitmap_slot_release(2), 1);
  EXPECT_EQ(picture_of(2), nullptr);
  // The slot is already empty, so the second release reports 0 and must not count down again; the
  // figures below end at exactly zero.
  EXPECT_EQ(vs_bitmap_slot_release(2), 0);
  EXPECT_EQ(bitmap_get_statistics().bitmaps, 0);
  EXPECT_EQ(bitmap_get_statistics().bitmap_bytes, 0);
}

// A 32 x 16 picture of luma 0xC8 is resized to 64 x 32 with bitmap_keep_picture. The whole new
// picture must show the old colour, not just the 32 x 16 corner, within 2 levels for the scaler's
// rounding.
TEST(BitmapSlots, KeepPictureScalesTheOldPictureIn) {
  fresh_slot(1, 32, 16, bitmap_opaque);
  // The colour word holds alpha, Y, U and V from the top byte down: here luma 0xC8 with neutral
  // chroma 0x80. The result of a fill is 0 even when it has drawn.
  EXPECT_EQ(vs_bitmap_slot_fill(1, 0, 0, 32, 16, 0x00C88080), 0);
  ASSERT_EQ(vs_bitmap_slot_set_size(1, 64, 32, bitmap_opaque | bitmap_keep_picture), 1);
  const surface* p = picture_of(1);
  // Steps of 5 and 7 do not line up with blocks of 8, so the samples fall at varying offsets; 7 x
  // 9 = 63 also reaches the last column.
  for (int y = 0; y < 32; y += 5) {
    for (int x = 0; x < 64; x += 7) EXPECT_NEAR(luma_at(p, x, y), 0xC8, 2) << x << "," << y;
  }
}

TEST(BitmapSlots, FillReturnsZeroAndFillsInsideOnly) {
  fresh_slot(4, 64, 32);
  EXPECT_EQ(vs_bitmap_slot_fill(4, 0, 0, 64, 32, 0x10203040), 0);
  // Covers columns 16 to 31 and rows 8 to 15 with alpha 0xF0, Y 0xC8, U 0x5A and V 0x14, the four
  // bytes checked below.
  EXPECT_EQ(vs_bitmap_slot_fill(4, 16, 8, 16, 8, 0xF0C85A14), 0);
  EXPECT_EQ(vs_bitmap_slot_fill(4, 56, 8, 16, 8, 0xFFFFFFFF), 0);  // beyond the width: no fill
  const surface* p = picture_of(4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      const bool inside = x >= 16 && x < 32 && y >= 8 && y < 16;
      const size_t i = size_t(y) * size_t(p->stride) + size_t(x);
      ASSERT_EQ(p->y[i], inside ? 0xC8 : 0x20) << x << "," << y;
      ASSERT_EQ(p->alpha_y[i], inside ? 0xF0 : 0x10) << x << "," << y;
      // Chroma and its alpha have one sample for 2 x 2 luma samples, so they are checked at even
      // positions.
      if (x % 2 || y % 2) continue;
      const size_t c = size_t(y / 2) * size_t(p->chroma_stride) + size_t(x / 2);
      ASSERT_EQ(p->u[c], inside ? 0x5A : 0x30);
      ASSERT_EQ(p->v[c], inside ? 0x14 : 0x40);
      ASSERT_EQ(p->alpha_uv[c], inside ? 0xF0 : 0x10);
    }
  }
  EXPECT_EQ(vs_bitmap_slot_fill(9, 0, 0, 8, 8, 0), 0);  // empty slot
  // The message names both values though one is enough to fail: here the width 20 is no multiple
  // of 8, in the next call it is the source-x of 4.
  EXPECT_MEDIA_FATAL(vs_bitmap_slot_fill(4, 8, 0, 20, 8, 0),
                     "Bitmap fill : bad source-x or width w=20 srcx=8");
  EXPECT_MEDIA_FATAL(vs_bitmap_slot_fill(4, 4, 0, 16, 8, 0),
                     "Bitmap fill : bad source-x or width w=16 srcx=4");
}

// Copies a rectangle between two slots and then draws text into one of them, checking the samples
// as well as the results: 1 when drawn, 0 when refused.
TEST(BitmapSlots, CopyRectAndTextIntoRecords) {
  fresh_slot(0, 64, 32, bitmap_opaque);
  ASSERT_EQ(vs_bitmap_slot_set_size(1, 64, 32, bitmap_opaque), 1);
  vs_bitmap_slot_fill(0, 0, 0, 64, 32, 0x00C86432);
  vs_bitmap_slot_fill(1, 0, 0, 64, 32, 0x00108080);
  // The arguments are source slot, source x and y, width and height, then destination slot, x and
  // y. The 16 x 8 block therefore lands on columns 40 to 55 and rows 20 to 27.
  EXPECT_EQ(vs_bitmap_slot_copy_rect(0, 8, 4, 16, 8, 1, 40, 20), 1);
  const surface* p = picture_of(1);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      const bool inside = x >= 40 && x < 56 && y >= 20 && y < 28;
      ASSERT_EQ(luma_at(p, x, y), inside ? 0xC8 : 0x10) << x << "," << y;
    }
  }
  // Chroma row 12, column 22 belongs to luma (44, 24), which is inside the copied block.
  EXPECT_EQ(p->u[size_t(12) * size_t(p->chroma_stride) + 22], 0x64);
  EXPECT_EQ(p->v[size_t(12) * size_t(p->chroma_stride) + 22], 0x32);
  EXPECT_EQ(vs_bitmap_slot_copy_rect(0, 0, 0, 8, 8, 7, 0, 0), 0);  // empty destination

  font_module_init();
  // The background of 0x10 counts neither as bright (0xF0) nor as dark (below 0x10), so both
  // counts below come from the text and its box.
  vs_bitmap_slot_fill(1, 0, 0, 64, 32, 0x00108080);
  // In 0xFFF0 the low byte is the text's luma, 0xF0, and the byte above it the alpha of the box
  // behind the text.
  EXPECT_EQ(vs_bitmap_slot_draw_text_unscaled(1, 0, 2, 20, "Hi", 0xFFF0), 1);
  int bright = 0, dark = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      bright += luma_at(p, x, y) == 0xF0;
      dark += luma_at(p, x, y) < 0x10;  // the box, alpha 0xFF: black
    }
  }
  EXPECT_GT(bright, 10);
  EXPECT_GT(dark, 10);
  // The 16-bit text ends with a zero, like a C string. The two scale factors of 0x10000 in the
  // call mean 1.0, as 0x8000 means one half for scaled copies.
  const uint16_t wide[] = {'H', 'i', 0};
  EXPECT_EQ(vs_bitmap_slot_draw_text16(1, 0, 2, 20, wide, 0xF0, 0x10000, 0x10000), 1);
  EXPECT_EQ(vs_bitmap_slot_draw_text_unscaled(1, 5, 2, 20, "Hi", 0xF0), 0);  // no font
  EXPECT_EQ(vs_bitmap_slot_draw_text_unscaled(1, 0, 2, 20, "", 0xF0), 0);
  // 127 characters are the longest text accepted: 128 gives 0 here and 127 gives 1 on the next
  // line.
  EXPECT_EQ(vs_bitmap_slot_draw_text_unscaled(1, 0, 2, 20, std::string(128, 'x').c_str(), 0xF0), 0);
  EXPECT_EQ(vs_bitmap_slot_draw_text_unscaled(1, 0, 2, 20, std::string(127, 'x').c_str(), 0xF0), 1);
  EXPECT_EQ(vs_bitmap_slot_draw_text_unscaled(9, 0, 2, 20, "Hi", 0xF0), 0);  // empty record
}

// --- Scaled copies ---

TEST(BitmapCache, OwnSizeHitsAndASecondSizeIsCopiedOnce) {
  fresh_slot(3, 64, 32);
  vs_bitmap_slot_fill(3, 0, 0, 64, 32, 0xFFC88080);
  // A request for the slot's own size returns the slot number itself; it counts as a hit and makes
  // no copy.
  EXPECT_EQ(vs_get_scale_bitmap(3, 64, 32), 3);
  EXPECT_EQ(bitmap_get_statistics().hits, 1);
  const int copy = vs_get_scale_bitmap(3, 32, 16);
  // Copies live in the same table as the slots, in the records from bitmap_slot_count up to
  // bitmap_record_count.
  ASSERT_GE(copy, bitmap_slot_count);
  ASSERT_LT(copy, bitmap_record_count);
  EXPECT_EQ(vs_get_scale_bitmap(3, 32, 16), copy);
  const bitmap_statistics s = bitmap_get_statistics();
  // Three requests: own size (hit), 32 x 16 (copy made) and 32 x 16 again (hit).
  EXPECT_EQ(s.requests, 3);
  EXPECT_EQ(s.hits, 2);
  EXPECT_EQ(s.copies, 1);
  EXPECT_EQ(s.copy_bytes, int32_t(surface_byte_size(picture_of(copy))));
  const bitmap_record* record = bitmap_record_at(copy);
  EXPECT_EQ(record->source, 3);
  EXPECT_EQ(record->picture->width, 32);
  EXPECT_EQ(record->picture->height, 16);
  EXPECT_NE(record->picture->flags & SURFACE_ALPHA, 0);
  EXPECT_NEAR(luma_at(record->picture, 10, 7), 0xC8, 2);
}

TEST(BitmapCache, ThirteenthSizeEvictsTheLeastRecentlyUsed) {
  // None of the sizes requested below is the slot's own 256 x 64, so each new size needs a copy of
  // its own.
  fresh_slot(2, 256, 64, bitmap_opaque);
  // Widths run 8, 16, 24 and so on up to 104 for k = 12, with a height of 8 throughout.
  auto size_of = [](int k) { return std::pair{8 * (k + 1), 8}; };
  int records[13];
  for (int k = 0; k < 12; ++k) {
    records[k] = vs_get_scale_bitmap(2, size_of(k).first, size_of(k).second);
    // Free records are handed out in rising order, which fixes the record numbers that the
    // evictions below are compared with.
    ASSERT_EQ(records[k], bitmap_slot_count + k);
  }
  EXPECT_EQ(vs_get_scale_bitmap(2, size_of(0).first, 8), records[0]);  // 0 moves to the back
  // After the hit on size 0 the order of use is 1, 2, ... 11, 0. The thirteenth size therefore
  // takes the record of size 1, not that of size 0, the first one made.
  records[12] = vs_get_scale_bitmap(2, size_of(12).first, 8);
  EXPECT_EQ(records[12], records[1]);  // size 1 was the oldest
  EXPECT_EQ(picture_of(records[12])->width, size_of(12).first);
  EXPECT_EQ(vs_get_scale_bitmap(2, size_of(0).first, 8), records[0]);
  // Size 0 was used again just before, so size 2 is now the oldest and gives up its record.
  EXPECT_EQ(vs_get_scale_bitmap(2, size_of(1).first, 8), records[2]);  // made again: evicts 2
  const bitmap_statistics s = bitmap_get_statistics();
  // 12 first copies + size 0 + size 12 + size 0 + size 1 make 16 requests. The two for size 0 were
  // hits, and evictions keep the number of copies at 12.
  EXPECT_EQ(s.copies, 12);
  EXPECT_EQ(s.requests, 16);
  EXPECT_EQ(s.hits, 2);
}

TEST(BitmapCache, ReloadAndResizeDropCopiesFillDoesNot) {
  fresh_slot(6, 64, 32);
  // Counts the cache records that belong to slot 6 and hold a picture, straight from the table and
  // so independently of the statistics.
  auto copies_of_6 = [] {
    int found = 0;
    for (int i = bitmap_slot_count; i < bitmap_record_count; ++i) {
      found += bitmap_record_at(i)->source == 6 && bitmap_record_at(i)->picture;
    }
    return found;
  };
  // One row's worth of data for a 64-pixel picture: 64 luma, 32 chroma and 64 x 4 RGB bytes. The
  // load passes the same luma row twice because it takes two rows at once.
  const std::vector<uint8_t> row(64, 0x40), chroma(32, 0x80), rgb(64 * 4, 0x7F);
  struct change_case {
    const char* name;
    std::function<void()> change;
    bool drops;
  };
  // The resize asks for the same 64 x 32 again: it is the call that drops the copies, not a change
  // of size.
  const change_case changes[] = {
      {"fill", [] { vs_bitmap_slot_fill(6, 0, 0, 64, 32, 0xFF000000); }, false},
      {"compose", [] { vs_bitmap_compose(6, 6, 0, 0, 255); }, false},
      {"load rows",
       [&] {
         vs_bitmap_slot_load_rows(6, 2, row.data(), row.data(), chroma.data(), chroma.data(), 0,
                                  64);
       },
       true},
      {"load rgb row", [&] { vs_bitmap_slot_load_rgb_row(6, 3, rgb.data(), 0, 64); }, true},
      {"resize", [] { vs_bitmap_slot_set_size(6, 64, 32, 0); }, true},
  };
  for (const change_case& c : changes) {
    // Both sizes are requested at the start of each round, so two copies exist before the change
    // whether the round before dropped them or not.
    ASSERT_GE(vs_get_scale_bitmap(6, 32, 16), bitmap_slot_count);
    ASSERT_GE(vs_get_scale_bitmap(6, 128, 64), bitmap_slot_count);
    c.change();
    EXPECT_EQ(copies_of_6(), c.drops ? 0 : 2) << c.name;
    if (c.drops) {
      EXPECT_EQ(bitmap_get_statistics().copies, 0) << c.name;
    }
  }
  // Rows outside the picture are refused and keep the copies.
  ASSERT_GE(vs_get_scale_bitmap(6, 32, 16), bitmap_slot_count);
  // The call loads rows 31 and 32, and the picture ends at row 31.
  EXPECT_EQ(
      vs_bitmap_slot_load_rows(6, 31, row.data(), row.data(), chroma.data(), chroma.data(), 0, 64),
      0);
  // 64 pixels from column 8 would end at column 72 of a picture 64 wide.
  EXPECT_EQ(vs_bitmap_slot_load_rgb_row(6, 3, rgb.data(), 8, 64), 0);
  EXPECT_EQ(copies_of_6(), 1);
}

TEST(BitmapCache, SizesFromScalesAndFailedRequests) {
  fresh_slot(0, 200, 104);
  // 0x8000 is a scale of one half. Width 200 gives 100, which becomes 104 to be a multiple of 8;
  // height 104 gives 52, which stays although it is no multiple of 8.
  const int half = vs_bitmap_get_scaled(0, 0x8000, 0x8000);
  ASSERT_GE(half, bitmap_slot_count);
  EXPECT_EQ(picture_of(half)->width, 104);
  EXPECT_EQ(picture_of(half)->height, 52);
  // Record 0 is a valid answer, so callers must test for -1 and not for zero.
  EXPECT_EQ(vs_bitmap_get_scaled(0, 0x10000, 0x10000), 0);  // the slot itself: record 0
  EXPECT_EQ(vs_get_scale_bitmap(0, 200, 104), 0);
  EXPECT_EQ(vs_bitmap_get_scaled(1, 0x8000, 0x8000), -1);  // empty slot
  EXPECT_EQ(vs_get_scale_bitmap(1, 64, 32), -1);
  EXPECT_EQ(vs_get_scale_bitmap(64, 64, 32), -1);
  // An empty or unknown slot gives -1 as above, but a bad size is fatal. Width 2000 and height 0
  // fail the range check; 60 and 30 pass it and fail the alignment check, which has its own
  // message.
  EXPECT_MEDIA_FATAL(vs_get_scale_bitmap(0, 2000, 64),
                     "vs_get_scale_bitmap bad size index=0 2000 x 64");
  EXPECT_MEDIA_FATAL(vs_get_scale_bitmap(0, 64, 0), "vs_get_scale_bitmap bad size index=0 64 x 0");
  EXPECT_MEDIA_FATAL(vs_get_scale_bitmap(0, 60, 32), "Bad scaled bitmap size 60 x 32");
  EXPECT_MEDIA_FATAL(vs_get_scale_bitmap(0, 64, 30), "Bad scaled bitmap size 64 x 30");
}

// --- Rendering ---

struct target_picture {
  // The planes belong to these vectors and `picture` just points into them, so a copy of the
  // struct would still draw into the original's planes.
  std::vector<uint8_t> y, u, v;
  surface picture{};
  // Everything starts at 128, a value that no bitmap below uses in the planes under test, so drawn
  // and untouched samples can be told apart.
  target_picture(int width, int height)
      : y(size_t(width) * height, 128),
        u(size_t(width / 2) * (height / 2), 128),
        v(size_t(width / 2) * (height / 2), 128) {
    surface_init_planes(&picture, width, height, y.data(), u.data(), v.data(), width);
  }
};

// An opaque 16 x 16 bitmap at (72, 40) with the clip's left edge at 64: every plane takes it
// at the same place, and nothing else changes.
TEST(BitmapRender, OpaqueBitmapLandsAlikeInAllPlanes) {
  fresh_slot(8, 16, 16, bitmap_opaque);
  vs_bitmap_slot_fill(8, 0, 0, 16, 16, 0x00C832DC);
  // The bitmap is already opaque, so asking for opaque drawing in the call as well must change
  // nothing.
  for (uint32_t call_flags : {0u, bitmap_opaque_too}) {
    target_picture t(352, 288);
    EXPECT_EQ(render_clipped_bitmap(&t.picture, 8, 72, 40, call_flags, 64, 32, 352, 288), 1);
    for (int row = 0; row < 288; ++row) {
      for (int column = 0; column < 352; ++column) {
        const bool inside = column >= 72 && column < 88 && row >= 40 && row < 56;
        ASSERT_EQ(t.y[size_t(row) * 352 + size_t(column)], inside ? 0xC8 : 128)
            << column << "," << row;
        // The position (72, 40) halves to (36, 20) in the chroma planes, where the bitmap covers 8
        // x 8 samples.
        if (column % 2 || row % 2) continue;
        const size_t c = size_t(row / 2) * 176 + size_t(column / 2);
        ASSERT_EQ(t.u[c], inside ? 0x32 : 128) << column << "," << row;
        ASSERT_EQ(t.v[c], inside ? 0xDC : 128) << column << "," << row;
      }
    }
  }
  // Cut by the clip: only the part right of 80 and below 48 is drawn.
  target_picture t(352, 288);
  // The last four arguments are the clip's left, top, right and bottom. Of columns 72 to 87 and
  // rows 40 to 55, columns 80 to 87 and rows 48 to 55 remain, which in chroma starts at (40, 24).
  render_clipped_bitmap(&t.picture, 8, 72, 40, 0, 80, 48, 352, 288);
  EXPECT_EQ(t.y[size_t(47) * 352 + 85], 128);
  EXPECT_EQ(t.y[size_t(48) * 352 + 79], 128);
  EXPECT_EQ(t.y[size_t(48) * 352 + 80], 0xC8);
  EXPECT_EQ(t.u[size_t(24) * 176 + 40], 0x32);
  EXPECT_EQ(t.u[size_t(23) * 176 + 40], 128);
}

TEST(BitmapRender, BlendedBitmapFollowsItsAlpha) {
  fresh_slot(9, 16, 8);
  // Both halves have luma 0xF0, so a difference between them in the target can come just from the
  // alpha.
  vs_bitmap_slot_fill(9, 0, 0, 8, 8, 0xFFF08080);  // left half opaque
  vs_bitmap_slot_fill(9, 8, 0, 8, 8, 0x00F08080);  // right half transparent
  target_picture t(64, 32);
  EXPECT_EQ(render_bitmap(&t.picture, 9, 16, 8, 0), 1);
  EXPECT_EQ(t.y[size_t(10) * 64 + 16], 0xF0);
  EXPECT_EQ(t.y[size_t(10) * 64 + 23], 0xF0);
  // Alpha 0 may move the target by one level through the blend's rounding, while alpha 0xFF must
  // give the bitmap's value exactly.
  EXPECT_LE(std::abs(int(t.y[size_t(10) * 64 + 24]) - 128), 1);
  EXPECT_EQ(render_bitmap(&t.picture, 70, 16, 8, 0), 0);  // no such record
}

TEST(BitmapRender, FatalClipAndAlignment) {
  fresh_slot(8, 16, 16, bitmap_opaque);
  target_picture t(64, 32);
  // The clip's right edge of 72 lies beyond the 64-pixel target. The next two calls have a valid
  // clip range but put first the bitmap's x (4) and then the clip's left edge (4) off the 8-pixel
  // grid.
  EXPECT_MEDIA_FATAL(render_clipped_bitmap(&t.picture, 8, 8, 0, 0, 0, 0, 72, 32),
                     "render_clipped_bitmap w=64 h=32 left=0 right=72 top=0 bottom=32");
  EXPECT_MEDIA_FATAL(render_clipped_bitmap(&t.picture, 8, 4, 2, 0, 0, 0, 64, 32),
                     "render_clipped_bitmap i=8 x=4 y=2 w=16 h=16 left=0 right=64");
  EXPECT_MEDIA_FATAL(render_clipped_bitmap(&t.picture, 8, 8, 2, 0, 4, 0, 64, 32),
                     "render_clipped_bitmap i=8 x=8 y=2 w=16 h=16 left=4 right=64");
}

// --- Statistics ---

std::vector<std::string>* stats_lines = nullptr;

TEST(BitmapStats, LineOnThe1024thCallWithTheHitRatio) {
  fresh_slot(3, 64, 32);
  std::vector<std::string> lines;
  stats_lines = &lines;
  dbg_set_hook([](int level, const char* text) {
    if (level == 1 && stats_lines) stats_lines->push_back(text);
  });
  // The requests come after this call because the first call sets the request and hit counts back
  // to zero.
  bitmap_stats();  // the first call starts the figures
  EXPECT_EQ(vs_get_scale_bitmap(3, 64, 32), 3);
  const int copy = vs_get_scale_bitmap(3, 32, 16);
  EXPECT_EQ(vs_get_scale_bitmap(3, 32, 16), copy);
  // With the first call above this makes 1023 calls, so the single call after the empty check is
  // the 1024th.
  for (int call = 2; call < 1024; ++call) bitmap_stats();
  EXPECT_TRUE(lines.empty());
  bitmap_stats();
  // 1023 further calls stay one short of the next line, so exactly one line is expected.
  for (int call = 0; call < 1023; ++call) bitmap_stats();
  // The hook and the pointer go before the first ASSERT, which could return early and leave both
  // referring to a vector that no longer exists.
  dbg_set_hook(nullptr);
  stats_lines = nullptr;
  ASSERT_EQ(lines.size(), 1u);
  // Two hits (own size and the repeated 32 x 16) in three requests give 2 x 100 / 3 = 66, rounded
  // down.
  const std::string expected =
      "#bm=1 mem=" + std::to_string(surface_byte_size(picture_of(3))) +
      " #cmb=1 mem=" + std::to_string(surface_byte_size(picture_of(copy))) + " hr 2,3,66";
  EXPECT_EQ(lines[0], expected);
}

// Pictures made before the first statistics call stay counted, so that releasing them later
// does not drive the figures below zero.
TEST(BitmapStats, PicturesMadeBeforeTheFirstCallStayCounted) {
  fresh_slot(3, 64, 32);
  ASSERT_EQ(vs_bitmap_slot_set_size(4, 32, 32, bitmap_opaque), 1);
  ASSERT_GE(vs_get_scale_bitmap(3, 32, 16), bitmap_slot_count);
  // The first call restarts the request count but keeps what exists: two bitmaps and one copy.
  bitmap_stats();
  bitmap_statistics s = bitmap_get_statistics();
  EXPECT_EQ(s.bitmaps, 2);
  EXPECT_EQ(s.copies, 1);
  EXPECT_EQ(s.requests, 0);
  vs_bitmap_slot_release(4);
  // The zero width changes nothing, so slot 3 still holds its picture and the next line replaces
  // it rather than adding one to the count.
  vs_bitmap_slot_set_size(3, 0, 8, 0);
  vs_bitmap_slot_set_size(3, 16, 8, 0);  // drops the copy
  s = bitmap_get_statistics();
  EXPECT_EQ(s.bitmaps, 1);
  EXPECT_EQ(s.bitmap_bytes, int32_t(surface_byte_size(picture_of(3))));
  EXPECT_EQ(s.copies, 0);
  EXPECT_EQ(s.copy_bytes, 0);
}

// --- RGB rows against ffmpeg (bgra to yuv420p, studio range) ---

struct converted {
  std::vector<uint8_t> y, u, v;
};

// Lets ffmpeg convert a packed BGRA picture through raw files in a scratch directory. The function
// returns a value and so cannot use ASSERT; callers notice a failure by checking the plane sizes.
converted ffmpeg_yuv420(const std::vector<uint8_t>& bgra, int width, int height) {
  scratch_directory dir;
  const std::string in = dir.path() + "/in.bgra", out = dir.path() + "/out.yuv";
  oracle_write_file(in, bgra);
  std::string output;
  const int status =
      oracle_tool_run({"ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra",
                       "-s", std::to_string(width) + "x" + std::to_string(height), "-i", in, "-f",
                       "rawvideo", "-pix_fmt", "yuv420p", out},
                      &output);
  EXPECT_EQ(status, 0) << output;
  const std::vector<uint8_t> yuv = oracle_read_file(out);
  // In 4:2:0 each chroma plane has a quarter of the luma samples, so the file must hold width x
  // height x 3 / 2 bytes, Y first, then U, then V.
  const size_t luma = size_t(width) * size_t(height), chroma = luma / 4;
  if (yuv.size() != luma + 2 * chroma) return {};
  return {{yuv.begin(), yuv.begin() + long(luma)},
          {yuv.begin() + long(luma), yuv.begin() + long(luma + chroma)},
          {yuv.begin() + long(luma + chroma), yuv.end()}};
}

// Loads rows 0 and 1 of slot 5 (width x 8, alpha planes) from a width x 2 BGRA picture.
void load_two_rows(const std::vector<uint8_t>& bgra, int width) {
  // The height is 8 because slot sizes must be multiples of 8; rows 2 to 7 are not loaded and no
  // test looks at them.
  fresh_slot(5, width, 8);
  ASSERT_EQ(vs_bitmap_slot_load_rgb_row(5, 0, bgra.data(), 0, width), 1);
  ASSERT_EQ(vs_bitmap_slot_load_rgb_row(5, 1, bgra.data() + size_t(width) * 4, 0, width), 1);
}

TEST(BitmapRgb, RandomRowsLumaAndAlphaAgreeWithFfmpeg) {
  // A fixed seed gives the same bytes in every run, since the standard defines the generator's
  // sequence.
  std::mt19937 random(20261213);
  std::vector<uint8_t> bgra(64 * 2 * 4);
  for (uint8_t& byte : bgra) byte = uint8_t(random());
  const converted oracle = ffmpeg_yuv420(bgra, 64, 2);
  ASSERT_EQ(oracle.y.size(), 128u);
  load_two_rows(bgra, 64);
  const surface* p = picture_of(5);
  for (int row = 0; row < 2; ++row) {
    for (int x = 0; x < 64; ++x) {
      const uint8_t* pixel = &bgra[size_t(row * 64 + x) * 4];
      // One level of difference is allowed for rounding in luma, but alpha is copied and must
      // match exactly.
      EXPECT_LE(std::abs(int(luma_at(p, x, row)) - int(oracle.y[size_t(row * 64 + x)])), 1)
          << x << "," << row;
      EXPECT_EQ(p->alpha_y[size_t(row) * size_t(p->stride) + size_t(x)], pixel[3]);
    }
  }
  for (int pair = 0; pair < 32; ++pair) {
    // Alpha for chroma is averaged across first and then down, rounding up both times. Alphas 1, 0
    // over 0, 0 give (1 + 0 + 1) >> 1 = 1, where one average of the four would round to 0. The
    // second row starts at byte 64 x 4 = 256.
    const int top = (bgra[size_t(pair) * 8 + 3] + bgra[size_t(pair) * 8 + 7] + 1) >> 1;
    const int bottom =
        (bgra[256 + size_t(pair) * 8 + 3] + bgra[256 + size_t(pair) * 8 + 7] + 1) >> 1;
    EXPECT_EQ(p->alpha_uv[size_t(pair)], (top + bottom + 1) >> 1) << pair;
  }
}

// Ten solid blocks of 16 pixels side by side, one conversion; chroma is compared inside
// each block, away from the edges where ffmpeg's chroma filter mixes neighbours.
TEST(BitmapRgb, SolidColoursChromaAgreesWithFfmpeg) {
  const uint32_t colours[] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF,
                              0xFFFF00, 0x00FFFF, 0xFF00FF, 0x808080, 0x3C96D2};
  constexpr int block = 16;
  // Ten blocks of 16 make 160 pixels, a multiple of 8 as the slot requires.
  constexpr int width = block * int(std::size(colours));
  std::vector<uint8_t> bgra;
  for (int row = 0; row < 2; ++row) {
    for (int x = 0; x < width; ++x) {
      const uint32_t rgb = colours[x / block];
      // The bytes are stored as B, G, R, A, so 0x3C96D2 becomes D2 96 3C FF.
      bgra.insert(bgra.end(), {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 0xFF});
    }
  }
  const converted oracle = ffmpeg_yuv420(bgra, width, 2);
  ASSERT_EQ(oracle.u.size(), size_t(width / 2));
  load_two_rows(bgra, width);
  const surface* p = picture_of(5);
  for (size_t k = 0; k < std::size(colours); ++k) {
    // A block spans 8 chroma samples, and samples 2 to 5 are compared, leaving two at either edge
    // to the filter's mixing.
    for (int pair = 2; pair < block / 2 - 2; ++pair) {
      const size_t i = k * block / 2 + size_t(pair);
      EXPECT_LE(std::abs(int(p->u[i]) - int(oracle.u[i])), 2) << std::hex << colours[k];
      EXPECT_LE(std::abs(int(p->v[i]) - int(oracle.v[i])), 2) << std::hex << colours[k];
    }
    // Luma is read five pixels into the block on row 1, which starts at index `width` in ffmpeg's
    // plane.
    const int x = int(k) * block + 5;
    EXPECT_LE(std::abs(int(luma_at(p, x, 1)) - int(oracle.y[size_t(width + x)])), 1)
        << std::hex << colours[k];
  }
}

// --- With the video engine ---

class BitmapEngine : public VstreamStepped {};

TEST_F(BitmapEngine, TableExistsAfterEachStartAndTicksPrintTheLine) {
  // The address is kept to show that the second start reuses this table.
  const bitmap_record* table = bitmap_record_at(0);
  ASSERT_NE(table, nullptr);
  for (int i = bitmap_slot_count; i < bitmap_record_count; ++i) {
    EXPECT_EQ(bitmap_record_at(i)->source, bitmap_cache_free);
  }
  ASSERT_EQ(vs_bitmap_slot_set_size(7, 32, 16, 0), 1);
  // Ticks drive the statistics calls, so the count is the same as for direct calls: nothing in
  // 1023 ticks, the line on the next, then 1023 silent ones.
  run_ticks(1023);
  EXPECT_EQ(line_count("#bm="), 0u);
  run_ticks(1);
  EXPECT_EQ(line_count("#bm=1 mem="), 1u);
  run_ticks(1023);
  EXPECT_EQ(line_count("#bm="), 1u);

  // A second start in the same process clears the same table.
  vs_reset_for_tests();
  // The thread mode is chosen between the reset and vs_init, so that the second start is stepped
  // as well.
  vs_set_thread_mode_for_tests(vs_thread_mode::stepped);
  vs_init();
  EXPECT_EQ(bitmap_record_at(0), table);
  // Slot 7 was filled during the first run; a picture or count left over here would mean that the
  // start did not clear the table.
  EXPECT_EQ(picture_of(7), nullptr);
  for (int i = bitmap_slot_count; i < bitmap_record_count; ++i) {
    EXPECT_EQ(bitmap_record_at(i)->source, bitmap_cache_free);
  }
  EXPECT_EQ(bitmap_get_statistics().bitmaps, 0);
}

}  // namespace
