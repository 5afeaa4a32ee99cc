/*
 * Pins how many bytes the surface allocators request and where they place the planes. The
 * fixture's allocator logs each request size and can be told to refuse.
 */
#include "video/vutil/vs_surface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/counting_mmgr.h"
#include "video/vutil/surface.h"

namespace {

TEST_F(CountingAllocator, a_176x144_surface_asks_for_47936_bytes) {
  surface* picture = vs_surface_create(176, 144, "camera");
  ASSERT_NE(picture, nullptr);
  // W = 192, H8 = 152 (a multiple of 8 still gets 8 more rows): 192 x 152 x 3/2 + 64 + 4096.
  EXPECT_EQ(Counting::alloc_sizes, std::vector<size_t>{47936});
  vs_free(picture);
}

struct SurfaceSizeCase {
  int width;
  int height;
  uint32_t flags;
  size_t asked;  // W x H8 x 3/2 + 64 (+ W x H8 x 5/4 with alpha) + 4096
};

// Widths round up to a multiple of 32. Heights gain 8 and round down to a multiple of 8, so 143
// gives 144 but 144 gives 152.
constexpr SurfaceSizeCase kSurfaceSizes[] = {
    {176, 144, 0, 192 * 152 * 3 / 2 + 64 + 4096},
    {176, 144, 2, 192 * 152 * 3 / 2 + 192 * 152 * 5 / 4 + 64 + 4096},
    {177, 143, 0, 192 * 144 * 3 / 2 + 64 + 4096},
    {1984, 1280, 0, 1984 * 1288 * 3 / 2 + 64 + 4096},
    {1, 1, 0, 32 * 8 * 3 / 2 + 64 + 4096},
    {0, 0, 0, 0 + 64 + 4096},
};

TEST_F(CountingAllocator, surface_sizes) {
  for (const SurfaceSizeCase& c : kSurfaceSizes) {
    // Emptied for each case, so the comparison sees exactly one request.
    Counting::alloc_sizes.clear();
    surface* picture = vs_surface_create_flags(c.width, c.height, c.flags, "sizes");
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(Counting::alloc_sizes, std::vector<size_t>{c.asked})
        << c.width << " x " << c.height << " flags " << c.flags;
    vs_free(picture);
  }
}

TEST_F(CountingAllocator, a_refused_block_gives_no_surface) {
  Counting::refuse = true;
  EXPECT_EQ(vs_surface_create_default(176, 144), nullptr);
  EXPECT_EQ(vs_guarded_malloc(10), nullptr);
  EXPECT_EQ(vs_surface_alloc(-1, 144, 0), nullptr);
  EXPECT_EQ(vs_surface_alloc(176, vs_surface_dimension_max + 1, 0), nullptr);
}

TEST_F(CountingAllocator, surfaces_are_laid_out_after_the_64_byte_record) {
  auto* picture = vs_surface_create(176, 144, "layout");
  ASSERT_NE(picture, nullptr);
  auto* block = reinterpret_cast<uint8_t*>(picture);
  EXPECT_EQ(picture->width, 176);
  EXPECT_EQ(picture->height, 144);
  // Without alpha the planes are packed at the real width, although room for 192 columns was
  // reserved.
  EXPECT_EQ(picture->stride, 176);
  EXPECT_EQ(picture->chroma_stride, 88);
  EXPECT_EQ(picture->y, block + 64);
  EXPECT_EQ(picture->u, picture->y + 176 * 144);
  EXPECT_EQ(picture->v, picture->u + 88 * 72);
  EXPECT_EQ(picture->flags, SURFACE_ONE_BLOCK);
  EXPECT_EQ(picture->alpha_y, nullptr);
  std::memset(picture->y, 0, 192 * 152 * 3 / 2);  // the whole room belongs to the block
  vs_free(picture);

  picture = vs_surface_alloc(177, 144, vs_surface_with_alpha);
  ASSERT_NE(picture, nullptr);
  block = reinterpret_cast<uint8_t*>(picture);
  constexpr long kLuma = 192 * 152;
  // With alpha the strides and plane offsets follow the rounded size, 192 x 152, instead of the
  // picture's own 177 x 144.
  EXPECT_EQ(picture->stride, 192);
  EXPECT_EQ(picture->y, block + 64);
  EXPECT_EQ(picture->u, picture->y + kLuma);
  EXPECT_EQ(picture->v, picture->u + kLuma / 4);
  EXPECT_EQ(picture->alpha_y, picture->v + kLuma / 4);
  EXPECT_EQ(picture->alpha_uv, picture->alpha_y + kLuma);
  EXPECT_EQ(picture->flags, SURFACE_ALPHA);
  // Writing all five planes, 11/4 of the luma size, shows that the block really covers them.
  std::memset(picture->y, 0, kLuma * 11 / 4);
  vs_free(picture);
}

}  // namespace
