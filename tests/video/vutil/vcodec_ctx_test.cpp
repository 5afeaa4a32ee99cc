/*
 * Checks that the context accessors return the two figures by value and the picture fields by
 * address, using a zeroed context.
 */
#include "video/vutil/vcodec_ctx.h"

#include <gtest/gtest.h>

namespace {

TEST(VcodecCtx, accessors_reach_the_shared_fields) {
  vcodec_ctx context{};
  context.figure_a = 11;
  context.figure_b = 22;
  EXPECT_EQ(vcodec_ctx_get_a(&context), 11u);
  EXPECT_EQ(vcodec_ctx_get_b(&context), 22u);
  EXPECT_EQ(vcodec_ctx_picture_a(&context), &context.picture);
  EXPECT_EQ(vcodec_ctx_picture_b(&context), context.picture_pointers);
}

}  // namespace
