// The UI font engine against FreeType itself: the face fontconfig chooses, its metrics at the
// dialog size, and a word's pixels against the coverage FreeType renders for the same glyphs
// laid end to end on the baseline.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <string>
#include <vector>

#include "platform/gfx.h"
#include "platform/ui_font.h"
#include "platform/window.h"
#include "tests/support/freetype_word.h"

namespace {

class UiFontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    choice_ = platform_ui_font_chosen();
    if (!choice_.found) GTEST_SKIP() << "no UI face (fonts-dejavu-core?): " << choice_.failure;
    ASSERT_EQ(FT_Init_FreeType(&library_), 0);
    ASSERT_EQ(FT_New_Face(library_, choice_.file.c_str(), choice_.face_index, &face_), 0);
    ASSERT_EQ(FT_Set_Pixel_Sizes(face_, 0, platform_ui_font_pixels), 0);
    engine_ = platform_ui_font_engine();
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    if (face_ != nullptr) FT_Done_Face(face_);
    if (library_ != nullptr) FT_Done_FreeType(library_);
  }
  int32_t ascent() const { return int32_t((face_->size->metrics.ascender + 63) >> 6); }
  int32_t descent() const { return int32_t((-face_->size->metrics.descender + 63) >> 6); }

  platform_ui_font_choice choice_;
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  const platform_text_engine* engine_ = nullptr;
};

TEST_F(UiFontTest, MetricsAreTheFacesAtTheDialogSize) {
  RecordProperty("family", choice_.family);
  platform_text_metrics metrics = engine_->metrics();
  RecordProperty("height", metrics.height);
  RecordProperty("external_leading", metrics.external_leading);
  RecordProperty("average_width", metrics.average_width);
  EXPECT_EQ(metrics.height, ascent() + descent());
  EXPECT_GE(metrics.external_leading, 0);
  ASSERT_EQ(FT_Load_Char(face_, 'x', platform_ui_font_load_flags()), 0);
  EXPECT_EQ(metrics.average_width, int32_t((face_->glyph->advance.x + 32) >> 6));
  // The face the desktop installs by default gives the classic dialog font's 13-pixel line.
  if (choice_.family == "DejaVu Sans") EXPECT_EQ(metrics.height, 13);
  // A word's box: the advances end to end, the line's height.
  int32_t advances = 0;
  for (const char* c = "Tallowbridge"; *c != '\0'; ++c) {
    ASSERT_EQ(FT_Load_Char(face_, FT_ULong(*c), platform_ui_font_load_flags()), 0);
    advances += int32_t((face_->glyph->advance.x + 32) >> 6);
  }
  platform_point size = engine_->extent("Tallowbridge");
  EXPECT_EQ(size.x, advances);
  EXPECT_EQ(size.y, metrics.height);
  // The average letter as the layouts measure it (the 52 letters' run, rounded).
  const int32_t letters = engine_->extent("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz").x;
  RecordProperty("letter_average", (letters + 26) / 52);
}

// Black on white: every pixel is FreeType's own rendering of the word.
TEST_F(UiFontTest, AWordIsFreeTypesOwnRendering) {
  constexpr int32_t width = 120, height = 24;
  std::vector<uint32_t> canvas(size_t(width) * size_t(height), 0x00FFFFFFu);
  platform_rect drawn = engine_->draw(canvas.data(), width, width, height, 3, 5, 0x000000,
                                      "Tallowbridge");
  EXPECT_LT(drawn.left, drawn.right);
  const std::vector<uint32_t> expected =
      freetype_word("Tallowbridge", 3, 5, width, height, 0x000000, 0xFFFFFF);
  ASSERT_EQ(expected.size(), canvas.size());
  size_t inked = 0, grey = 0;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t want = expected[size_t(y) * width + size_t(x)];
      ASSERT_EQ(canvas[size_t(y) * width + size_t(x)], want) << x << "," << y;
      if (want == 0xFFFFFF) continue;
      ++inked;
      grey += want != 0;  // anti-aliased: edges between ink and paper
      EXPECT_GE(x, drawn.left);
      EXPECT_LT(x, drawn.right);
      EXPECT_GE(y, drawn.top);
      EXPECT_LT(y, drawn.bottom);
    }
  EXPECT_GT(inked, 100u);
  EXPECT_GT(grey, 20u);
}

// Text that runs off every side of the canvas writes only inside it, and the top byte (a
// bitmap's alpha) stays as it was.
TEST_F(UiFontTest, ClipsToTheCanvasAndKeepsTheTopByte) {
  constexpr int32_t width = 40, height = 10, guard = 8;
  constexpr int32_t stride = width + 2 * guard;
  std::vector<uint32_t> plane(size_t(stride) * (height + 2 * guard), 0x12345678u);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      plane[size_t(y + guard) * stride + size_t(x + guard)] = 0xFFFFFFFFu;
  uint32_t* canvas = &plane[size_t(guard) * stride + guard];
  for (int32_t x : {-7, 30}) {
    for (int32_t y : {-6, 4}) engine_->draw(canvas, stride, width, height, x, y, 0x202020, "Wgj");
  }
  size_t changed = 0;
  for (int32_t y = 0; y < height + 2 * guard; ++y)
    for (int32_t x = 0; x < stride; ++x) {
      uint32_t p = plane[size_t(y) * stride + size_t(x)];
      bool inside = y >= guard && y < guard + height && x >= guard && x < guard + width;
      if (!inside) {
        ASSERT_EQ(p, 0x12345678u) << x << "," << y;
        continue;
      }
      EXPECT_EQ(p >> 24, 0xFFu);
      changed += p != 0xFFFFFFFFu;
    }
  EXPECT_GT(changed, 0u);
}

// Installed as the window system's engine, it draws on a window's canvas what it draws on a
// bitmap, and measures the same.
TEST_F(UiFontTest, TheWindowSystemDrawsThroughIt) {
  ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
  platform_window_set_text_renderer(engine_);
  platform_window* window =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 100, 30}, "font");
  ASSERT_NE(window, nullptr);
  platform_dc* dc = platform_window_get_dc(window);
  platform_gfx_fill_rectangle(dc, {0, 0, 100, 30}, {0xE0E0E0});
  platform_gfx_text(dc, 2, 3, 0x333333, "Help");
  platform_dc_release(dc);
  std::vector<uint32_t> bitmap(100 * 30, 0xE0E0E0);
  engine_->draw(bitmap.data(), 100, 100, 30, 2, 3, 0x333333, "Help");
  int32_t stride = 0;
  const uint32_t* pixels = platform_window_pixels(window, &stride);
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 100; ++x)
      ASSERT_EQ(pixels[y * stride + x], bitmap[size_t(y) * 100 + size_t(x)]) << x << "," << y;
  platform_point size{0, 0};
  ASSERT_TRUE(platform_gfx_text_extent("Help", &size));
  EXPECT_EQ(size.x, engine_->extent("Help").x);
  platform_window_destroy(window);
  platform_window_set_text_renderer(static_cast<const platform_text_engine*>(nullptr));
}

}  // namespace
