/*
 * Checks the PNG decoder against files made afresh for each test by a Python script. For a good
 * picture the script writes both the PNG and its plain RGBA pixels, and the test premultiplies
 * those itself before comparing. Damaged pictures have to give no bitmap and a readable reason.
 * Loading by path is covered for one good file and one that does not exist.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gfx.h"
#include "tests/support/oracle_tool.h"

namespace {

// Pictures and their pixels written by an independent encoder (python3's zlib and struct);
// ffmpeg decodes them to the same pixels.
class PlatformPngTest : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so the tests can rely on the
  // script having succeeded.
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    ASSERT_EQ(oracle_tool_run(
                  {"python3", std::string(TB_SOURCE_DIR) + "/tools/png_cases.py", scratch_.path()},
                  nullptr),
              0);
  }
  std::string path(const std::string& name) const { return scratch_.path() + "/" + name; }
  scratch_directory scratch_;
};

constexpr const char* kGoodCases[] = {"rgba8",    "rgb8",     "grey_alpha8",
                                      "palette8", "palette2", "rgba8_interlaced"};

TEST_F(PlatformPngTest, DecodesEveryKindIntoPremultipliedPixels) {
  for (const char* name : kGoodCases) {
    std::vector<uint8_t> png = oracle_read_file(path(std::string(name) + ".png"));
    std::vector<uint8_t> rgba = oracle_read_file(path(std::string(name) + ".rgba"));
    // The pictures are 13 x 7 with four bytes a pixel, 364 bytes in all; a missing or short file
    // stops the test before it is indexed.
    ASSERT_EQ(rgba.size(), size_t(13 * 7 * 4)) << name;
    std::string error;
    platform_bitmap* bitmap = platform_gfx_png_decode(png.data(), png.size(), &error);
    ASSERT_NE(bitmap, nullptr) << name << ": " << error;
    ASSERT_EQ(platform_gfx_bitmap_width(bitmap), 13);
    ASSERT_EQ(platform_gfx_bitmap_height(bitmap), 7);
    int32_t stride = 0;
    const uint32_t* pixels = platform_gfx_bitmap_pixels(bitmap, &stride);
    for (int32_t y = 0; y < 7; ++y)
      for (int32_t x = 0; x < 13; ++x) {
        // The file's rows are packed without gaps, whereas the bitmap's rows are stride pixels
        // apart, so the two need different index formulas.
        const uint8_t* p = &rgba[size_t(y * 13 + x) * 4];
        // Premultiplied, rounded to nearest: round(c x a / 255).
        auto scaled = [&](uint8_t c) { return uint32_t((c * p[3] * 2 + 255) / 510); };
        // Alpha goes in the top byte, then red, green and blue. With colour 201 and alpha 128 the
        // true value is 100.9, and (201 x 128 x 2 + 255) / 510 gives 101.
        uint32_t expected =
            uint32_t(p[3]) << 24 | scaled(p[0]) << 16 | scaled(p[1]) << 8 | scaled(p[2]);
        ASSERT_EQ(pixels[y * stride + x], expected) << name << " at " << x << "," << y;
      }
    platform_gfx_bitmap_destroy(bitmap);
  }
}

TEST_F(PlatformPngTest, DamagedFilesAreRefusedWithAReason) {
  const char* damaged[] = {
      "bad_signature", "bad_header_checksum", "bad_data_checksum", "truncated_4",
      "truncated_20",  "truncated_40",        "truncated_49",      "huge",
      "short_data"};
  for (const char* name : damaged) {
    std::vector<uint8_t> png = oracle_read_file(path(std::string(name) + ".png"));
    // An empty buffer would be refused as well, so a file that is missing must not pass for a
    // damaged one.
    ASSERT_FALSE(png.empty()) << name;
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> exact(png);
    std::string error;
    EXPECT_EQ(platform_gfx_png_decode(exact.data(), exact.size(), &error), nullptr) << name;
    EXPECT_EQ(error.rfind("png: ", 0), 0u) << name << ": " << error;
    // The prefix alone is five characters long, so a longer text means that a reason follows it.
    EXPECT_GT(error.size(), 5u) << name;
  }
  std::string error;
  EXPECT_EQ(platform_gfx_png_decode(nullptr, 0, &error), nullptr);
  EXPECT_EQ(error, "png: no data");
}

TEST_F(PlatformPngTest, FilesLoadByPath) {
  std::string error;
  platform_bitmap* bitmap = platform_gfx_png_load_file(path("palette8.png").c_str(), &error);
  ASSERT_NE(bitmap, nullptr) << error;
  EXPECT_EQ(platform_gfx_bitmap_width(bitmap), 13);
  platform_gfx_bitmap_destroy(bitmap);
  // A path that cannot be opened is reported through the same null result and error text as bad
  // data.
  EXPECT_EQ(platform_gfx_png_load_file(path("missing.png").c_str(), &error), nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

}  // namespace
