// Fonts: the built-in font's metrics and glyphs (decoded back to the committed glyph list),
// the compressed offset table against offsets worked out from the list, save and load,
// prepared images copied as they are, small plain lists (two blocks, non-sensible glyphs,
// lists without '?'), the once-only start, and a table of malformed images refused.
#include "video/vutil/font.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "media/engine/dbg.h"
#include "tests/support/oracle_tool.h"
#include "video/vutil/font_builtin.h"
#include "video/vutil/glyph_codec.h"

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct list_glyph {
  int width, height, x_offset, y_offset, advance, line_height;
  const uint8_t* pixels;
};

// The records of a plain glyph list, in code order.
std::vector<list_glyph> read_list(const uint8_t* list, size_t bytes) {
  std::vector<list_glyph> glyphs;
  for (size_t at = 0; at + 24 <= bytes;) {
    int32_t f[6];
    for (int i = 0; i < 6; ++i) f[i] = int32_t(le32(list + at + 4 * i));
    glyphs.push_back({f[0], f[1], f[2], f[3], f[4], f[5], list + at + 24});
    at += 24 + size_t(f[0]) * size_t(f[1]);
  }
  return glyphs;
}

void add_record(std::vector<uint8_t>& list, int width, int height, int x_offset, int y_offset,
                int advance, int line_height, uint8_t ink) {
  for (int32_t v : {width, height, x_offset, y_offset, advance, line_height}) {
    for (int i = 0; i < 4; ++i) list.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  }
  for (int i = 0; i < width * height; ++i) list.push_back(i % 3 ? ink : 0);
}

font_record* builtin() {
  font_module_init();
  return font_slot(0);
}

std::vector<uint8_t> image_of(font_record* font) {
  std::vector<uint8_t> image(font_header_bytes);
  font_get_header(font, image.data());
  image.insert(image.end(), font->offset_table, font->offset_table + font->offset_table_length);
  image.insert(image.end(), font->glyph_data, font->glyph_data + font->data_length);
  return image;
}

TEST(FontBuiltin, MetricsAndSpace) {
  font_record* font = builtin();
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->char_count, 256u);
  EXPECT_EQ(font->offsets_compressed, 1);
  EXPECT_EQ(font->compression, GLYPH_CHOOSE);
  EXPECT_EQ(font_glyph_width(font, ' '), 0);
  EXPECT_EQ(font_glyph_height(font, ' '), 0);
  EXPECT_EQ(font_glyph_advance(font, ' '), 7);
  EXPECT_EQ(font_glyph_line_height(font, ' '), 11);
  EXPECT_EQ(font_glyph_x_offset(font, ' '), font_glyph_x_offset(font, 'i'));
  EXPECT_EQ(font_glyph_y_offset(font, ' '), font_glyph_y_offset(font, 'i'));
  const uint32_t question = font_glyph_offset(font, '?');
  EXPECT_EQ(font->default_offset, question);
  for (int code : {160, 127, 256, 300, 40000, -5}) {
    EXPECT_EQ(font_glyph_offset(font, code), question) << code;
  }
  for (int code = 0; code < 256; ++code) {
    if (code == ' ' || (font_glyph_offset(font, code) == question && code != '?')) continue;
    EXPECT_EQ(font_glyph_mode(font, code), GLYPH_SPARSE) << code;
    EXPECT_EQ(font_glyph_advance(font, code), 7) << code;
    EXPECT_EQ(font_glyph_line_height(font, code), 11) << code;
    EXPECT_LE(font_glyph_width(font, code), 7) << code;
    EXPECT_LE(font_glyph_height(font, code), 11) << code;
    EXPECT_GE(font_glyph_x_offset(font, code), 0) << code;
    EXPECT_LE(font_glyph_x_offset(font, code), 3) << code;
    EXPECT_GE(font_glyph_y_offset(font, code), -9) << code;
    EXPECT_LE(font_glyph_y_offset(font, code), 0) << code;
  }
}

// The offsets the loader must give, worked out from the list itself: glyphs in code order,
// each a 5-byte header and its stream; the table length from the block layout.
TEST(FontBuiltin, TableAndGlyphsAgreeWithTheList) {
  font_record* font = builtin();
  const std::vector<list_glyph> list = read_list(font_builtin_glyphs, font_builtin_glyphs_bytes);
  ASSERT_EQ(list.size(), 256u);
  uint32_t offset = 0, present = 0, used_blocks = 0;
  std::vector<bool> block_used(8, false);
  uint32_t expected[256];
  for (int code = 0; code < 256; ++code) {
    const list_glyph& g = list[size_t(code)];
    EXPECT_TRUE(g.width * g.height == 0 || (g.advance == 7 && g.line_height == 11)) << code;
    if (g.width * g.height == 0 && code != ' ') {
      expected[code] = font->default_offset;
      continue;
    }
    expected[code] = offset;
    ++present;
    block_used[size_t(code / 32)] = true;
    uint8_t stream[1024];
    int mode = GLYPH_CHOOSE;
    offset += 5 + uint32_t(glyph_compress(g.pixels, g.width, g.width, g.height, stream, 1024, mode));
    // Decoding what the font holds gives back the list's pixels.
    if (code == ' ') continue;
    const uint8_t* header = font->glyph_data + expected[code];
    ASSERT_EQ(font_glyph_width(font, code), g.width);
    ASSERT_EQ(font_glyph_height(font, code), g.height);
    std::vector<uint8_t> pixels(size_t(g.width * g.height));
    EXPECT_GT(glyph_decompress(header + 5, int(font->data_length - expected[code] - 5),
                               pixels.data(), g.width, g.width, g.height, header[4] >> 6),
              0);
    EXPECT_EQ(pixels, std::vector<uint8_t>(g.pixels, g.pixels + pixels.size())) << code;
  }
  for (bool used : block_used) used_blocks += used;
  EXPECT_EQ(font->data_length, offset);
  EXPECT_EQ(font->offset_table_length, 3 * 8 + 7 * used_blocks + 2 * present);
  for (int code = 255; code >= 0; --code) {
    EXPECT_EQ(font_glyph_offset(font, code), expected[code]) << code;
  }
}

TEST(FontImage, SaveThenLoadGivesTheSameFont) {
  font_record* font = builtin();
  const std::string path = testing::TempDir() + "font_save_test.fnt";
  EXPECT_EQ(font_save(font, path.c_str()), 0);
  font_record* loaded = font_load_file(path.c_str(), 1);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->memo_char, -1);
  EXPECT_EQ(loaded->one_block, 1);
  EXPECT_EQ(image_of(loaded), image_of(font));
  EXPECT_EQ(font_glyph_offset(loaded, 'A'), font_glyph_offset(font, 'A'));
  font_destroy(loaded);
  // The same through a slot.
  EXPECT_EQ(font_load_file_slot(path.c_str(), 3, 1), 1);
  EXPECT_EQ(image_of(font_slot(3)), image_of(font));
  EXPECT_EQ(font_load_file_slot("/nonexistent/font.fnt", 3, 1), 0);
  EXPECT_EQ(font_slot(3), nullptr);
  EXPECT_EQ(font_load_file_slot(path.c_str(), 8, 1), 0);
  EXPECT_EQ(font_load_memory_slot(font_builtin_glyphs, -1, 1, font_builtin_glyphs_bytes), 0);
  std::remove(path.c_str());
}

TEST(FontImage, PreparedImageIsCopiedAsItIs) {
  font_record* font = builtin();
  std::vector<uint8_t> image = image_of(font);
  image[4] = 0x7a;  // reserved travels through
  font_record* copy = font_load_memory(image.data(), 1, int(image.size()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->reserved, 0x7au);
  EXPECT_EQ(copy->memo_char, -1);
  EXPECT_EQ(image_of(copy), image);
  // The empty memo (-1) is not the answer for code -1.
  EXPECT_EQ(font_glyph_offset(copy, -1), copy->default_offset);
  EXPECT_NE(copy->default_offset, 0u);
  font_destroy(copy);
}

struct bad_image {
  const char* name;
  void (*spoil)(std::vector<uint8_t>& image);
  const char* reason;  // in the refusal message
};

void put_le32(std::vector<uint8_t>& image, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) image[at + size_t(i)] = uint8_t(value >> (8 * i));
}

TEST(FontImage, MalformedImagesAreRefused) {
  font_record* font = builtin();
  const std::vector<uint8_t> good = image_of(font);
  const bad_image cases[] = {
      {"table length past the end", [](std::vector<uint8_t>& i) { put_le32(i, 28, 0x7fffff00); }, "table and data past its end"},
      {"data length past the end", [](std::vector<uint8_t>& i) { put_le32(i, 12, le32(&i[12]) + 1); }, "table and data past its end"},
      {"short image", [](std::vector<uint8_t>& i) { i.resize(i.size() - 1); }, "table and data past its end"},
      {"header only", [](std::vector<uint8_t>& i) { i.resize(40); }, "table and data past its end"},
      {"part of a header", [](std::vector<uint8_t>& i) { i.resize(30); }, "table and data past its end"},
      {"char count beyond the table", [](std::vector<uint8_t>& i) { put_le32(i, 8, 100000); }, "character count too large"},
      {"char count past the blocks", [](std::vector<uint8_t>& i) { put_le32(i, 8, 32 * 40); }, "" /* any reason: the blocks past the table are data */},
      {"default past the data", [](std::vector<uint8_t>& i) { put_le32(i, 24, le32(&i[12]) - 4); }, "glyph offset past the data"},
      {"block position outside the table",
       [](std::vector<uint8_t>& i) { i[64 + 3] = 0xf0; i[64 + 4] = 0xff; i[64 + 5] = 0x00; }, "block outside the table"},
      {"offset past the data",
       [](std::vector<uint8_t>& i) {
         const uint32_t block = i[64 + 3] | i[64 + 4] << 8 | i[64 + 5] << 16;
         i[64 + block + 4] = 0xff; i[64 + block + 5] = 0xff;  // base of block 1
       }, "glyph offset past the data"},
      {"empty block with a base past the data",
       [](std::vector<uint8_t>& i) {
         // Block 4 (codes 128..159) has no glyph: give it a record with an empty mask.
         const uint32_t block0 = i[64] | i[65] << 8 | i[66] << 16;
         i[64 + 12] = uint8_t(block0); i[64 + 13] = uint8_t(block0 >> 8); i[64 + 14] = 0;
         i[64 + block0] = i[64 + block0 + 1] = i[64 + block0 + 2] = i[64 + block0 + 3] = 0;
         i[64 + block0 + 6] = 0x7f;
       }, "glyph offset past the data"},
      {"plain table shorter than the count",
       [](std::vector<uint8_t>& i) { put_le32(i, 32, 0); put_le32(i, 8, le32(&i[28]) / 3 + 1); }, "character count beyond the table"},
  };
  for (const bad_image& c : cases) {
    std::vector<uint8_t> image = good;
    c.spoil(image);
    std::vector<uint8_t> exact(image);  // exact size, so the sanitizer sees a read past it
    testing::internal::CaptureStdout();
    EXPECT_EQ(font_load_memory(exact.data(), 1, int(exact.size())), nullptr) << c.name;
    EXPECT_NE(testing::internal::GetCapturedStdout().find(std::string("font image refused: ") +
                                                          c.reason),
              std::string::npos)
        << c.name;
    EXPECT_EQ(font_load_memory_slot(exact.data(), 5, 1, int(exact.size())), 0) << c.name;
    EXPECT_EQ(font_slot(5), nullptr) << c.name;
  }
}

TEST(FontPlain, ThirtyThreeCharactersMakeTwoBlocks) {
  builtin();
  std::vector<uint8_t> list;
  for (int code = 0; code < 33; ++code) add_record(list, code % 5 + 1, 3, 0, -3, 6, 9, 255);
  font_record* font = font_load_memory(list.data(), 1, int(list.size()));
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->char_count, 33u);
  EXPECT_EQ(font->offset_table_length, 3u * 2 + 7 * 2 + 2 * 33);
  // No '?': the first glyph is the default.
  EXPECT_EQ(font->default_offset, 0u);
  EXPECT_EQ(font_glyph_offset(font, '?'), 0u);
  EXPECT_EQ(font_glyph_width(font, 31), 2);   // mask bit 0 of block 0
  EXPECT_EQ(font_glyph_width(font, 32), 3);   // the space had pixels: kept
  EXPECT_EQ(font_glyph_advance(font, 32), 6);
  font_destroy(font);
}

TEST(FontPlain, TrailingEmptyRecordsAreNotCounted) {
  builtin();
  std::vector<uint8_t> list;
  add_record(list, 2, 2, 0, -2, 3, 4, 255);
  for (int code = 1; code < 40; ++code) add_record(list, 0, 0, 0, 0, 0, 0, 0);
  font_record* font = font_load_memory(list.data(), 1, int(list.size()));
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->char_count, 1u);
  EXPECT_EQ(font_glyph_width(font, 32), 2);  // the space resolves to the default
  font_destroy(font);
}

TEST(FontPlain, NonSensibleGlyphGetsAZeroHeader) {
  builtin();
  std::vector<uint8_t> list;
  add_record(list, 3, 3, 0, -3, 4, 5, 255);
  add_record(list, 32, 2, 0, -2, 4, 5, 255);
  add_record(list, 3, 3, 0, -3, 64, 5, 255);  // advance does not fit its field
  font_record* font = font_load_memory(list.data(), 1, int(list.size()));
  ASSERT_NE(font, nullptr);
  for (int code : {1, 2}) {
    const uint8_t* header = font->glyph_data + font_glyph_offset(font, code);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 5), std::vector<uint8_t>(5, 0)) << code;
  }
  EXPECT_EQ(font_glyph_width(font, 0), 3);
  font_destroy(font);
}

TEST(FontPlain, NegativeSizesAndListsWithoutGlyphsAreRefused) {
  builtin();
  std::vector<uint8_t> empty;
  for (int code = 0; code < 40; ++code) add_record(empty, 0, code % 3, 0, 0, 7, 11, 0);
  EXPECT_EQ(font_load_memory(empty.data(), 1, int(empty.size())), nullptr);
  std::vector<uint8_t> list;
  add_record(list, 3, 3, 0, -3, 4, 5, 255);
  add_record(list, -1, 3, 0, -3, 4, 5, 255);
  EXPECT_EQ(font_load_memory(list.data(), 1, int(list.size())), nullptr);
}

TEST(FontStart, InitOnceAndSlotZeroKept) {
  font_record* font = builtin();
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font_init(nullptr), nullptr);
  font_module_init();
  EXPECT_EQ(font_slot(0), font);
  for (int slot = 1; slot < font_slot_count; ++slot) EXPECT_EQ(font_slot(slot), nullptr);
  EXPECT_EQ(font_slot(8), nullptr);
}

// The command-line tool: the built-in font written and read back, a malformed file refused
// with exit status 1 (no signal), a missing file likewise.
TEST(FontTool, SavesAndLoadsAndRefuses) {
  scratch_directory dir;
  const std::string tool = std::string(TB_BIN_DIR) + "/font_tool";
  const std::string path = dir.path() + "/builtin.fnt";
  std::string output;
  ASSERT_EQ(oracle_tool_run({tool, "save-builtin", path}, &output), 0);
  const std::vector<uint8_t> image = oracle_read_file(path);
  font_record* font = builtin();
  EXPECT_EQ(image, image_of(font));
  ASSERT_EQ(oracle_tool_run({tool, "load", path}, &output), 0);
  EXPECT_NE(output.find("chars=256 data=" + std::to_string(font->data_length) + "\n"),
            std::string::npos)
      << output;
  std::vector<uint8_t> bad = image;
  put_le32(bad, 12, uint32_t(bad.size()));  // data length past the end
  oracle_write_file(path, bad);
  EXPECT_EQ(oracle_tool_run({tool, "load", path}, &output), 1);
  EXPECT_NE(output.find("font image refused"), std::string::npos) << output;
  EXPECT_EQ(oracle_tool_run({tool, "load", dir.path() + "/missing.fnt"}, &output), 1);
}

// --- Glyph cache and placement ---

uint32_t misses_now() {
  uint32_t clock, placements, misses;
  font_cache_counters(&clock, &placements, &misses);
  return misses;
}

uint32_t clock_now() {
  uint32_t clock, placements, misses;
  font_cache_counters(&clock, &placements, &misses);
  return clock;
}

// Places and tells whether the placement missed the cache.
bool place_missed(font_record* font, int code) {
  uint8_t target[40 * 40] = {};
  const uint32_t before = misses_now();
  font_place_glyph(font, code, target + 40 * 12 + 4, 40, 0, 0, 0x10000, 0x10000);
  return misses_now() != before;
}

TEST(FontCache, NinthCharacterOfASetEvictsTheLeastRecentlyUsed) {
  font_record* font = builtin();
  font_cache_purge(font);
  const int codes[9] = {'A', 'Q', 'a', 'q', 17, '!', '1', 161, 177};  // all code & 15 == 1
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(place_missed(font, codes[i])) << i;
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(place_missed(font, codes[i])) << i;
  EXPECT_FALSE(place_missed(font, codes[0]));  // refreshed: 'Q' is now the oldest
  EXPECT_TRUE(place_missed(font, codes[8]));
  EXPECT_FALSE(place_missed(font, codes[0]));
  EXPECT_FALSE(place_missed(font, codes[2]));
  EXPECT_TRUE(place_missed(font, codes[1]));
}

TEST(FontCache, MetricQueriesFillWithoutAdvancingTheClock) {
  font_record* font = builtin();
  font_cache_purge(font);
  const uint32_t clock = clock_now();
  const uint32_t misses = misses_now();
  EXPECT_EQ(font_glyph_advance_scaled(font, 'B', 0x20000, 0x10000), 14 * 256);
  EXPECT_EQ(font_glyph_line_height_scaled(font, 'B', 0x20000, 0x18000), 11 * 384);
  EXPECT_EQ(font_glyph_y_offset_scaled(font, 'B', 0x10000, 0x10000),
            font_glyph_y_offset(font, 'B') * 256);
  EXPECT_EQ(clock_now(), clock);
  EXPECT_EQ(misses_now(), misses + 1);
  EXPECT_FALSE(place_missed(font, 'B'));
  font_cache_purge(font);
  EXPECT_TRUE(place_missed(font, 'B'));
}

TEST(FontCache, PlacementAtScaleOneCopiesTheGlyphRows) {
  font_record* font = builtin();
  const list_glyph g = read_list(font_builtin_glyphs, font_builtin_glyphs_bytes)['R'];
  std::vector<uint8_t> first(30 * 20, 0x11);
  font_place_glyph(font, 'R', &first[30 * 5 + 5], 30, 0, 0, 0x10000, 0x10000);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 30; ++x) {
      const bool inside = x >= 5 && x < 5 + g.width && y >= 5 && y < 5 + g.height;
      EXPECT_EQ(first[size_t(y * 30 + x)],
                inside ? g.pixels[(y - 5) * g.width + x - 5] : 0x11) << x << "," << y;
    }
  }
  for (int fraction : {128, 200}) {
    std::vector<uint8_t> other(30 * 20, 0x11);
    font_place_glyph(font, 'R', &other[30 * 5 + 5], 30, fraction, fraction, 0x10000, 0x10000);
    EXPECT_EQ(other, first) << fraction;
  }
  std::vector<uint8_t> space(30 * 20, 0x11);
  font_place_glyph(font, ' ', &space[30 * 5 + 5], 30, 0, 0, 0x10000, 0x10000);
  EXPECT_EQ(space, std::vector<uint8_t>(30 * 20, 0x11));
}

TEST(FontCache, DoubleWidthResamplesIntoSixteenColumnsFromOneLeft) {
  builtin();
  std::vector<uint8_t> list;
  add_record(list, 7, 5, 0, -5, 8, 9, 255);
  font_record* font = font_load_memory(list.data(), 1, int(list.size()));
  ASSERT_NE(font, nullptr);
  std::vector<uint8_t> target(40 * 20, 0);
  font_place_glyph(font, 0, &target[40 * 5 + 10], 40, 0, 0, 0x20000, 0x10000);
  int left = 40, right = -1, top = 20, bottom = -1;
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) {
      if (!target[size_t(y * 40 + x)]) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  // Ink in exactly the 16 resampled columns, from one pixel left of the destination, and
  // only in the glyph's rows.
  EXPECT_EQ(left, 9);
  EXPECT_EQ(right, 9 + 15);
  EXPECT_EQ(top, 5);
  EXPECT_EQ(bottom, 5 + 4);
  font_destroy(font);
}

std::vector<std::string>* hook_lines = nullptr;

TEST(FontCache, StatisticsEveryTenTwentyFourPlacements) {
  font_record* font = builtin();
  std::vector<std::string> lines;
  hook_lines = &lines;
  dbg_set_hook([](int level, const char* text) {
    if (level == 2 && hook_lines) hook_lines->push_back(text);
  });
  uint8_t target[20 * 20];
  while (clock_now() % 1024 != 1023) {
    font_place_glyph(font, 'x', target + 20 * 12 + 2, 20, 0, 0, 0x10000, 0x10000);
  }
  EXPECT_TRUE(lines.empty());
  const uint32_t first = clock_now() + 1;
  for (int i = 0; i < 1025; ++i) {
    font_place_glyph(font, 'x', target + 20 * 12 + 2, 20, 0, 0, 0x10000, 0x10000);
  }
  dbg_set_hook(nullptr);
  hook_lines = nullptr;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("font tim=" + std::to_string(first) + " hits=", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("font tim=" + std::to_string(first + 1024) + " hits=", 0), 0u)
      << lines[1];
}

}  // namespace
