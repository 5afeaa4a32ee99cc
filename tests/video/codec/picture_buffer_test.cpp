// The multi-picture buffer (slot choice, ageing, id mask, renumbering, names), frame buffer
// sizes and alignment, picture windows and the motion range.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/base/mmgr.h"
#include "media/base/vs_mem.h"
#include "video/vutil/vs_surface.h"
#include "tests/support/media_fatal.h"
#include "video/codec/mpb.h"
#include "video/codec/picture_window.h"
#include "video/vutil/surface.h"

namespace {

// Fixture that owns the memory under each buffer its make() builds. A test gets a fresh fixture,
// and TearDown resets the buffers while memory_ is still alive, because gtest runs it before the
// members are destroyed.
class Mpb : public ::testing::Test {
 protected:
  // Builds a buffer in memory sized by mpb_memreq. The buffer gets one slot more than the count
  // asked for, so make(3) gives four and make(0) still gives one. The size is checked to be a
  // multiple of 32, so dividing it by 8 for the uint64_t array loses nothing.
  mpb* make(int32_t slots, int32_t mask = 0xff, const char* name = "h263dec") {
    // external starts at 1 so that the check for 0 proves mpb_memreq wrote it.
    size_t size = 0, external = 1;
    mpb_memreq(176, 144, slots, &size, &external);
    EXPECT_EQ(external, 0u);
    EXPECT_EQ(size % 32, 0u);
    memory_.push_back(std::make_unique<uint64_t[]>(size / 8));
    mpb* b = mpb_create(176, 144, slots, mask, memory_.back().get(), nullptr, name);
    buffers_.push_back(b);
    return b;
  }
  void TearDown() override {
    for (mpb* b : buffers_) mpb_reset(b);
  }
  // Finds a picture by pointer, not by id, so it still works after ids are renumbered. It gives -1
  // once no slot holds the picture.
  int slot_of(const mpb* b, const surface* picture) {
    for (int i = 0; i < b->slot_count; ++i) {
      if (b->slots[i].picture == picture) return i;
    }
    return -1;
  }
  std::vector<std::unique_ptr<uint64_t[]>> memory_;
  std::vector<mpb*> buffers_;
};

// Ids 1 to 4 fill the four slots of make(3), the first going to slot 3. Id 5 then finds none empty
// and takes slot 3 from id 1, the oldest. Counting back one step from the current id 5 gives 4.
TEST_F(Mpb, FifthPictureReplacesTheOldest) {
  mpb* b = make(3);
  EXPECT_EQ(b->slot_count, 4);
  std::vector<surface*> pictures;
  for (int id = 1; id <= 4; ++id) {
    pictures.push_back(mpb_new_picture(b, 176, 144, id));
    ASSERT_NE(pictures.back(), nullptr);
  }
  EXPECT_EQ(slot_of(b, pictures[0]), 3);  // the last empty slot is taken first
  const int slot_of_1 = slot_of(b, pictures[0]);
  surface* fifth = mpb_new_picture(b, 176, 144, 5);
  ASSERT_NE(fifth, nullptr);
  EXPECT_EQ(slot_of(b, fifth), slot_of_1);
  EXPECT_EQ(mpb_lookup(b, 176, 144, 1), nullptr);
  EXPECT_EQ(mpb_lookup(b, 176, 144, 2), pictures[1]);
  EXPECT_EQ(mpb_current_id(b), 5);
  EXPECT_EQ(mpb_get_id(b, 1), 4);
}

// Counts the blocks the buffer asks the allocator for.
mmgr_fxns counting_table;
// The table in force before the test. count_alloc forwards to it, so it must be set before
// counting_table is installed.
mmgr_fxns* plain_table = nullptr;
int blocks_taken = 0;
void* count_alloc(size_t size) {
  ++blocks_taken;
  return plain_table->alloc(size);
}

// With two slots and one picture named as the one to keep, the slot to be replaced is always
// known, and the allocation count tells whether its memory was reused. Only alloc is swapped in
// the copied table; the other functions stay those of the plain one.
TEST_F(Mpb, SameSizeReplacementTakesThePictureOver) {
  mpb* b = make(1);
  plain_table = vs_mem_allocator();
  counting_table = *plain_table;
  counting_table.alloc = count_alloc;
  vs_mem_set_allocator(&counting_table);
  blocks_taken = 0;
  surface* first = mpb_new_picture(b, 176, 144, 1);
  surface* second = mpb_new_picture_keep(b, 176, 144, 2, first);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(blocks_taken, 2);
  std::memset(first->y, 7, size_t(first->stride) * 144);
  // The third replaces the first in place: no new block, the reference kept, the id renewed.
  surface* third = mpb_new_picture_keep(b, 176, 144, 3, second);
  EXPECT_EQ(third, first);
  EXPECT_EQ(blocks_taken, 2);
  EXPECT_EQ(mpb_lookup(b, 176, 144, 1), nullptr);
  EXPECT_EQ(mpb_lookup(b, 176, 144, 3), third);
  EXPECT_EQ(mpb_lookup(b, 176, 144, 2), second);
  // A new picture asked for black is black though taken over (the oldest, id 2).
  std::memset(second->y, 7, size_t(second->stride) * 144);
  surface* black = mpb_get_or_create(b, 176, 144, 4);
  EXPECT_EQ(black, second);
  EXPECT_EQ(black->y[0], 0);
  EXPECT_EQ(black->y[143 * black->stride + 175], 0);
  // Another size allocates.
  surface* small = mpb_new_picture_keep(b, 88, 72, 5, black);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(blocks_taken, 3);
  EXPECT_EQ(small->width, 88);
  vs_mem_set_allocator(plain_table);
}

// The slots outnumber the eight pictures, so id 10 is lost through age and not for want of room.
// It is still found after six newer pictures and gone after the seventh, while id 11, with six
// newer ones, remains. The lookups in the loop do not renew it.
TEST_F(Mpb, PictureNotRenewedAgesOut) {
  mpb* b = make(12);
  ASSERT_NE(mpb_new_picture(b, 176, 144, 10), nullptr);
  for (int i = 1; i <= 7; ++i) {
    EXPECT_NE(mpb_lookup(b, 176, 144, 10), nullptr) << i;
    ASSERT_NE(mpb_new_picture(b, 176, 144, 10 + i), nullptr);
  }
  EXPECT_EQ(mpb_lookup(b, 176, 144, 10), nullptr);
  EXPECT_NE(mpb_lookup(b, 176, 144, 11), nullptr);
}

// Under the mask 0xff, 258 becomes 2 and matches the stored id. Under 0x3ff it stays 258 and no
// longer does. The size must match as well as the id.
TEST_F(Mpb, MaskAndSizeInLookup) {
  mpb* b = make(3);
  surface* p = mpb_new_picture(b, 176, 144, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mpb_lookup(b, 176, 144, 258), p);
  EXPECT_EQ(mpb_lookup(b, 352, 288, 2), nullptr);
  mpb_set_id_mask(b, 0x3ff);
  EXPECT_EQ(mpb_lookup(b, 176, 144, 258), nullptr);
}

// An id no picture holds changes nothing and returns 0. Repeating the current id 4 moves the held
// ids down by one, 4 to 3 and 3 to 2, which leaves 4 free for the next picture. The id one step
// back still reads 3.
TEST_F(Mpb, FixRepeatedId) {
  mpb* b = make(3);
  surface* p3 = mpb_new_picture(b, 176, 144, 3);
  surface* p4 = mpb_new_picture(b, 176, 144, 4);
  EXPECT_EQ(mpb_fix_repeated_id(b, 9), 0);
  EXPECT_EQ(mpb_fix_repeated_id(b, 4), 1);
  EXPECT_EQ(b->slots[slot_of(b, p4)].id, 3);
  EXPECT_EQ(b->slots[slot_of(b, p3)].id, 2);
  EXPECT_EQ(mpb_current_id(b), 3);
  EXPECT_EQ(mpb_get_id(b, 1), 3);
  EXPECT_EQ(mpb_lookup(b, 176, 144, 3), p4);
  // Not the current id: the holder is released.
  EXPECT_EQ(mpb_fix_repeated_id(b, 2), 1);
  EXPECT_EQ(slot_of(b, p3), -1);
}

// The single slot holds the picture that must be kept, so there is nothing to replace: the call
// returns null, prints the message and leaves that picture in place.
TEST_F(Mpb, NoSpaceForEmptyFrame) {
  mpb* b = make(0);
  surface* p = mpb_new_picture(b, 176, 144, 1);
  ASSERT_NE(p, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(mpb_new_picture_keep(b, 176, 144, 2, p), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Multi-picture buffer : No space for empty frame"), std::string::npos);
  EXPECT_EQ(mpb_lookup(b, 176, 144, 1), p);
}

TEST_F(Mpb, ReleaseResetAndGetOrCreate) {
  mpb* b = make(3);
  surface* p = mpb_get_or_create(b, 176, 144, 300);  // stored as 300 & 0xff
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->y[0], 0);
  EXPECT_EQ(p->u[0], 128);
  // 300 & 0xff is 44, so this finds the picture made above instead of making another. Creating it
  // this way has not set the current id, which is still -1.
  EXPECT_EQ(mpb_get_or_create(b, 176, 144, 44), p);
  EXPECT_EQ(mpb_current_id(b), -1);
  // The same id in another size is no match, so a new picture is made.
  surface* bigger = mpb_get_or_create(b, 352, 288, 44);
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(bigger->width, 352);
  mpb_release_picture(b, bigger);
  mpb_release_picture(b, bigger);  // unknown now: ignored
  EXPECT_EQ(mpb_lookup(b, 352, 288, 44), nullptr);
  ASSERT_NE(mpb_new_picture(b, 176, 144, 7), nullptr);
  mpb_reset(b);
  EXPECT_EQ(mpb_current_id(b), -1);
  EXPECT_EQ(mpb_get_id(b, 1), -1);
  EXPECT_EQ(mpb_lookup(b, 176, 144, 7), nullptr);
}

TEST_F(Mpb, OwnerNamesAndAlignment) {
  mpb* first = make(1, 0xff, "h263dec");
  mpb* second = make(1, 0xff, "a-very-long-creator-name-of-forty-characters");
  // The owner text starts with a three-digit number, then a space and the creator's name. The
  // number goes up by one with each buffer created and wraps from 999 to 000.
  const int n = std::stoi(std::string(first->owner, 3));
  EXPECT_EQ(std::string(first->owner + 3), " h263dec");
  char expected[8];
  std::snprintf(expected, sizeof expected, "%03d ", (n + 1) % 1000);
  // The long name is cut to 27 characters, which with the four of the prefix makes 31.
  EXPECT_EQ(std::string(second->owner), std::string(expected) + "a-very-long-creator-name-of");
  auto memory = std::make_unique<uint64_t[]>(64);
  testing::internal::CaptureStdout();
  // An offset of 8 is accepted for the first memory pointer, while an offset of 4 is reported for
  // the second. The buffer is created all the same. It is not in buffers_, so TearDown does not
  // touch it, and it never holds a picture.
  mpb* odd = mpb_create(176, 144, 1, 0xff, reinterpret_cast<uint8_t*>(memory.get()) + 8, 
                        reinterpret_cast<uint8_t*>(memory.get()) + 4, "x");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("intmem not aligned"), std::string::npos);
  EXPECT_NE(out.find("mpb create : extmem not aligned ("), std::string::npos);
  EXPECT_EQ(odd->slot_count, 2);
}

TEST(Fbuf, SizesAndAlignment) {
  int32_t header = 0, data = 0;
  fbuf_memreq(176, 144, 72, &header, &data, 0);
  // 82944 is 176 * 144 = 25344 for luma plus 800 * 72 = 57600 for chroma, 800 being the chroma
  // stride checked below.
  EXPECT_EQ(data, 82944);
  EXPECT_GE(header, static_cast<int32_t>(sizeof(fbuf)));
  EXPECT_EQ(header % 16, 0);
  fbuf_memreq(16, 16, 8, &header, &data, fbuf_flag_filter_memory);
  EXPECT_EQ(data, 2 * 256 + 32 + 2 * (6 * 208 * 16 + 64));
  // A width of 17 with one row comes to 24 bytes, the next multiple of 8.
  fbuf_memreq(17, 1, 0, &header, &data, 0);
  EXPECT_EQ(data, 24);
  // Aligned to 16 with 16 bytes to spare, so that block + 8 below is surely misaligned yet still
  // inside the array.
  alignas(16) static uint8_t block[sizeof(fbuf) + 16];
  std::vector<uint8_t> area(82944);
  fbuf* f = fbuf_create(176, 144, 72, block, area.data(), 0);
  EXPECT_EQ(f->chroma_stride, 800);
  EXPECT_EQ(f->luma, area.data());
  EXPECT_EQ(f->chroma, area.data() + 176 * 144);
  EXPECT_EQ(f->context.magic, mb_context_magic);
  EXPECT_EQ(f->context.batch, 11);
  EXPECT_MEDIA_FATAL((void)fbuf_create(176, 144, 72, block + 8, area.data(), 0),
                     "bad fbuf alignment ");
}

// A macroblock takes 384 bytes: 256 of luma and 64 for each chroma plane. For three macroblocks cb
// starts at 3 * 256 = 768 and cr at 768 + 3 * 64 = 960. The second entry repeats this from 3 * 384
// = 1152.
TEST(MbContext, ScratchLayout) {
  std::vector<uint8_t> scratch(384 * 2 * 3);
  mb_context c;
  mb_context_init(&c, 3, scratch.data());
  uint8_t* s = scratch.data();
  EXPECT_EQ(c.entries[0].luma, s);
  EXPECT_EQ(c.entries[0].cb, s + 768);
  EXPECT_EQ(c.entries[0].cr, s + 960);
  EXPECT_EQ(c.entries[1].luma, s + 1152);
  EXPECT_EQ(c.entries[1].cb, s + 1920);
  EXPECT_EQ(c.entries[1].cr, s + 2112);
  EXPECT_EQ(c.entries[1].callback, &picture_window_reposition);
  EXPECT_EQ(c.entries[0].user, &c);
  EXPECT_EQ(c.current, nullptr);
}

// Values depend on column, row and seed, modulo 256, and differ between planes, so a copy that is
// shifted or taken from the wrong picture shows up.
void fill_pattern(surface* p, int seed) {
  for (int y = 0; y < p->height; ++y)
    for (int x = 0; x < p->width; ++x) p->y[y * p->stride + x] = static_cast<uint8_t>(x * 3 + y * 7 + seed);
  for (int y = 0; y < p->height / 2; ++y)
    for (int x = 0; x < p->width / 2; ++x) {
      p->u[y * p->chroma_stride + x] = static_cast<uint8_t>(x + y * 5 + seed);
      p->v[y * p->chroma_stride + x] = static_cast<uint8_t>(x * 9 + y + seed);
    }
}

// Compares row by row over the visible width, since strides may differ and padding doesn't count.
// Sizes are taken from a, so b must be at least as large.
bool same_planes(const surface* a, const surface* b) {
  for (int y = 0; y < a->height; ++y)
    if (std::memcmp(a->y + y * a->stride, b->y + y * b->stride, a->width)) return false;
  for (int y = 0; y < a->height / 2; ++y) {
    if (std::memcmp(a->u + y * a->chroma_stride, b->u + y * b->chroma_stride, a->width / 2)) return false;
    if (std::memcmp(a->v + y * a->chroma_stride, b->v + y * b->chroma_stride, a->width / 2)) return false;
  }
  return true;
}

TEST(PictureWindow, OpenCopiesAndRepositions) {
  surface* window = vs_surface_create(176, 144, "window");
  surface* second = vs_surface_create(176, 144, "second");
  surface* expected = vs_surface_create(176, 144, "expected");
  ASSERT_TRUE(window && second && expected);
  fill_pattern(window, 1);
  fill_pattern(expected, 1);
  fill_pattern(second, 50);
  // The copy takes a width and height, the window below takes right and bottom edges: 144 - 16 =
  // 128 and 96 - 32 = 64 describe the same rectangle.
  surface_yuv420_copy(second, 16, 32, 128, 64, expected);
  mb_context c;
  mb_context_init(&c, 11, nullptr);
  picture_window_open(&c, 16, 32, 144, 96, window, second);
  EXPECT_TRUE(same_planes(window, expected));
  ASSERT_EQ(c.current, &c.entries[0]);
  EXPECT_EQ(c.current->luma, window->y + 32 * window->stride + 16);
  EXPECT_EQ(c.current->cb, window->u + 16 * window->chroma_stride + 8);
  EXPECT_EQ(c.current->width, 128);
  // The next macroblock row through the call-up.
  EXPECT_EQ(c.current->callback(&c, 48, 48), 1);
  EXPECT_EQ(c.current->luma, window->y + 48 * window->stride + 48);
  EXPECT_EQ(c.current->cr, window->v + 24 * window->chroma_stride + 24);
  // The right edge stays at 144, so starting at column 48 leaves 96. The chroma offsets are half
  // the luma ones.
  EXPECT_EQ(c.current->width, 96);
  EXPECT_EQ(c.current->y, 48);
  picture_window_close(&c);
  EXPECT_EQ(c.current, nullptr);
  EXPECT_EQ(c.row_available, 0);
  // A second picture of another size is not copied.
  surface* other = vs_surface_create(352, 288, "other");
  fill_pattern(other, 90);
  picture_window_open(&c, 0, 0, 176, 144, window, other);
  EXPECT_TRUE(same_planes(window, expected));
  vs_free(other);
  vs_free(window);
  vs_free(second);
  vs_free(expected);
}

TEST(PictureWindow, MotionRangeAndPointers) {
  surface* p = vs_surface_create(176, 144, "motion");
  ASSERT_NE(p, nullptr);
  picture_rect rect;
  picture_rect_init(&rect, p, 0, 0, 176, 144);
  plane_pointers at{};
  // At the top left corner the range can't go below 0, and at the last macroblock, (160, 128), its
  // upper end drops from 31 to 15 while the lower end opens to -32.
  uint32_t lowest = 1, highest = 1;
  motion_window(&rect, 0, 0, &at, &lowest, &highest);
  EXPECT_EQ(lowest, motion_pack(0, 0));
  EXPECT_EQ(highest, motion_pack(31, 31));
  motion_window(&rect, 160, 128, &at, &lowest, &highest);
  EXPECT_EQ(lowest, motion_pack(-32, -32));
  EXPECT_EQ(highest, motion_pack(15, 15));
  EXPECT_EQ(at.luma, p->y + 128 * p->stride + 160);
  EXPECT_EQ(at.cb, p->u + 64 * p->chroma_stride + 80);
  surface* held = nullptr;
  ref_window_open(&held, p);
  plane_pointers via{};
  // Going through the opened reference must give the same plane addresses as motion_window gave
  // for the same position.
  picture_plane_pointers(&held, 160, 128, &via);
  EXPECT_EQ(via.cr, at.cr);
  EXPECT_EQ(via.luma_stride, p->stride);
  EXPECT_EQ(picture_bytes_422(176, 144), 176 * 2 * 144);
  mb_row_buffer row;
  std::vector<uint8_t> base(8);
  mb_row_buffer_init(&row, 11, 16, 2, base.data());
  // 16 * 11 + 32 is 208 bytes a row. Luma takes 20 such rows, 4160 bytes, and chroma starts at one
  // and a half times that, 6240.
  EXPECT_EQ(row.luma_stride, 16 * 11 + 32);
  EXPECT_EQ(row.luma_size, 208 * 20);
  EXPECT_EQ(row.chroma, base.data() + 3 * 208 * 20 / 2);
  vs_free(p);
}

}  // namespace
