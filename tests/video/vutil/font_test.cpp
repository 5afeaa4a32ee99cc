// Fonts: the built-in font's metrics and glyphs (decoded back to the committed glyph list),
// the compressed offset table against offsets worked out from the list, save and load,
// prepared images copied as they are, small plain lists (two blocks, non-sensible glyphs,
// lists without '?'), the once-only start, and a table of malformed images refused. Text
// drawing: extents from the glyph list, run lengths, glyph placement and box edges, what
// each drawing may change, cut texts, texts off and along the picture's edges (planes of
// exact size under the sanitizer) and two drawn pictures kept in tests/data.
#include "video/vutil/font.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "media/base/dbg.h"
#include "tests/support/oracle_tool.h"
#include "video/vutil/font_builtin.h"
#include "video/vutil/glyph_codec.h"
#include "video/vutil/plane_draw.h"
#include "video/vutil/surface.h"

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

// A glyph of noise: nothing compresses it below a byte a pixel.
void add_noise_record(std::vector<uint8_t>& list, int width, int height, uint32_t seed) {
  for (int32_t v : {width, height, 0, 0, 7, 11}) {
    for (int i = 0; i < 4; ++i) list.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  }
  for (int i = 0; i < width * height; ++i) {
    seed = seed * 1664525u + 1013904223u;
    list.push_back(uint8_t(seed >> 24));
  }
}

// A plain list is untrusted input: glyphs that outgrow the loader's work area,
// or lie too far apart for the offset table, give an error and no font (from
// memory, from a file and into a slot), and the process carries on loading.
TEST(FontPlain, GlyphsThatOutgrowTheWorkAreaAreRefusedAndTheProcessLives) {
  builtin();
  std::vector<uint8_t> outgrown;
  add_noise_record(outgrown, 63, 63, 1);  // one glyph: a 256-byte work area
  std::vector<uint8_t> far_apart;
  for (int code = 0; code < 200; ++code) add_record(far_apart, 1, 1, 0, 0, 2, 3, 255);
  add_noise_record(far_apart, 190, 190, 2);
  add_record(far_apart, 1, 1, 0, 0, 2, 3, 255);
  scratch_directory dir;
  for (const std::vector<uint8_t>* list : {&outgrown, &far_apart}) {
    EXPECT_EQ(font_load_memory(list->data(), 1, int(list->size())), nullptr);
    EXPECT_EQ(font_load_memory(list->data(), 0, int(list->size())), nullptr);
    const std::string path = dir.path() + "/hostile.fnt";
    oracle_write_file(path, *list);
    EXPECT_EQ(font_load_file(path.c_str(), 1), nullptr);
    EXPECT_EQ(font_load_file_slot(path.c_str(), 4, 1), 0);
    EXPECT_EQ(font_slot(4), nullptr);
  }
  std::vector<uint8_t> fine;
  add_record(fine, 3, 3, 0, -3, 4, 5, 255);
  font_record* font = font_load_memory(fine.data(), 1, int(fine.size()));
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font_glyph_width(font, 0), 3);
  font_destroy(font);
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

// --- Text drawing ---

constexpr uint32_t scale_one = 0x10000;

std::vector<uint16_t> codes_of(const std::string& text) {
  std::vector<uint16_t> codes(text.begin(), text.end());
  for (uint16_t& code : codes) code = uint8_t(code);
  codes.push_back(0);
  return codes;
}

struct box {
  int min_x, min_y, max_x, max_y;
  bool operator==(const box&) const = default;
};

box extent_of(font_record* font, const std::string& text, int pen_x, int pen_y,
              uint32_t x_scale = scale_one, uint32_t y_scale = scale_one) {
  box b{};
  font_get_extent(font, codes_of(text).data(), pen_x, pen_y, &b.min_x, &b.min_y, &b.max_x, &b.max_y,
                  x_scale, y_scale);
  return b;
}

// Boxes worked out from the committed glyph list: every code but the last reaches its
// advance, the last its width.
TEST(FontExtent, BoxesFromTheGlyphList) {
  font_record* font = builtin();
  const std::vector<list_glyph> list = read_list(font_builtin_glyphs, font_builtin_glyphs_bytes);
  const list_glyph& a = list['A'];
  const list_glyph& g = list['g'];
  struct extent_case {
    std::string text;
    uint32_t scale;  // both directions
    box expected;
  };
  const int px = 5000, py = 7000;
  const extent_case cases[] = {
      {"", scale_one, {1023744, 1023744, -1023744, -1023744}},
      {"A",
       scale_one,
       {px + a.x_offset * 256, py + a.y_offset * 256, px + (a.x_offset + a.width) * 256,
        py + (a.y_offset + a.height) * 256}},
      {"Ag",
       scale_one,
       {px + std::min(a.x_offset, a.advance + g.x_offset) * 256,
        py + std::min(a.y_offset, g.y_offset) * 256, px + (a.advance + g.x_offset + g.width) * 256,
        py + std::max(a.y_offset + a.height, g.y_offset + g.height) * 256}},
      {"A",
       0x20000,
       {px + a.x_offset * 512, py + a.y_offset * 512, px + (a.x_offset + a.width) * 512,
        py + (a.y_offset + a.height) * 512}},
  };
  ASSERT_NE(a.width, a.advance);  // else the single-code case could not tell them apart
  for (const extent_case& c : cases) {
    EXPECT_EQ(extent_of(font, c.text, px, py, c.scale, c.scale), c.expected) << c.text;
  }
  int top = 0, left = 0, bottom = 0, right = 0;
  ASSERT_EQ(font_text_extent_unscaled(0, "Ag", px, py, &top, &left, &bottom, &right), 1);
  EXPECT_EQ((box{left, top, right, bottom}), cases[2].expected);
  for (const std::string& refused : {std::string(128, 'x'), std::string()}) {
    top = -7;
    EXPECT_EQ(font_text_extent(0, refused.c_str(), 0, 0, &top, &left, &bottom, &right, scale_one,
                               scale_one),
              0)
        << refused.size();
    EXPECT_EQ(top, -7);
  }
  EXPECT_EQ(font_text_extent(0, std::string(127, 'x').c_str(), 0, 0, &top, &left, &bottom, &right,
                             scale_one, scale_one),
            1);
  EXPECT_EQ(font_text_extent(3, "A", 0, 0, &top, &left, &bottom, &right, scale_one, scale_one),
            0);  // empty slot
}

TEST(FontDraw, RunLengthFollowsTheScales) {
  struct run_case {
    uint32_t x_scale, y_scale;
    int codes;
  };
  const run_case cases[] = {{0x10000, 0x10000, 32}, {0x16666, 0x10000, 16}, {0x18000, 0x18000, 8},
                            {0x20000, 0x8000, 32},  {0x20000, 0x10000, 16}, {0x20100, 0x10000, 8}};
  for (const run_case& c : cases) {
    EXPECT_EQ(font_run_length(c.x_scale, c.y_scale), c.codes) << std::hex << c.x_scale;
  }
}

// A picture whose planes are separate heap blocks of exactly stride x lines bytes, so that
// the address sanitizer sees a write past any of them.
struct exact_picture {
  std::vector<uint8_t> y, u, v, alpha_y, alpha_uv;
  surface picture{};
  exact_picture(int width, int height, bool with_alpha = false)
      : y(size_t(width) * height, 128),
        u(size_t(width / 2) * (height / 2), 128),
        v(size_t(width / 2) * (height / 2), 128) {
    if (with_alpha) {
      alpha_y.assign(y.size(), 0);
      alpha_uv.assign(u.size(), 0);
    }
    surface_init_full(&picture, width, height, y.data(), u.data(), v.data(),
                      with_alpha ? alpha_y.data() : nullptr, with_alpha ? alpha_uv.data() : nullptr,
                      width);
  }
  bool same_as(const exact_picture& other) const {
    return y == other.y && u == other.u && v == other.v && alpha_y == other.alpha_y &&
           alpha_uv == other.alpha_uv;
  }
};

constexpr uint32_t white_luma = 0xFF0000;  // luma only
constexpr uint32_t opaque_box = 0xFF000000;

void draw(exact_picture& p, const std::string& text, int x, int y, uint32_t colour,
          uint32_t background, uint32_t x_scale = scale_one, uint32_t y_scale = scale_one,
          uint32_t flags = 0) {
  font_draw(builtin(), codes_of(text).data(), x, y, &p.picture, 0, 0, p.picture.width,
            p.picture.height, colour, background, x_scale, y_scale, flags);
}

// At scale 1.0 the glyph's rows are copied into the coverage with the pen 1.5 pixels right
// of x (the half pixel dropped), and each luma sample is the blend of the colour's luma by
// the coverage: exactly the colour under full coverage.
TEST(FontDraw, GlyphLandsAfterThePadAndFullCoverageTakesTheLuma) {
  const list_glyph g = read_list(font_builtin_glyphs, font_builtin_glyphs_bytes)['R'];
  exact_picture p(352, 288);
  const int x = 100, y = 120;
  draw(p, "R", x, y, 0xD00000, 0);
  int full = 0;
  for (int row = 0; row < g.height; ++row) {
    for (int column = 0; column < g.width; ++column) {
      const int c = g.pixels[row * g.width + column];
      const int expected = c == 255 ? 0xD0 : (c * 0xD0 + (255 - c) * 128) >> 8;
      full += c == 255;
      EXPECT_EQ(p.y[size_t((y + g.y_offset + row) * 352 + x + 1 + g.x_offset + column)], expected)
          << column << "," << row;
    }
  }
  EXPECT_GT(full, 5);
  EXPECT_EQ(p.u, std::vector<uint8_t>(p.u.size(), 128));
  EXPECT_EQ(p.v, std::vector<uint8_t>(p.v.size(), 128));
}

// The background box reaches 1.5 pixels left of the pen start and 1.5 pixels right of the
// last glyph's width; one seventh of the padded height above and below.
TEST(FontDraw, BackgroundBoxEdges) {
  const list_glyph g = read_list(font_builtin_glyphs, font_builtin_glyphs_bytes)['i'];
  exact_picture p(352, 288);
  const int x = 100, y = 120;
  draw(p, "i", x, y, 0xFF8080, opaque_box);
  const int row = y + g.y_offset + g.height / 2;
  const size_t line = size_t(row) * 352;
  const int left = x + g.x_offset;                 // (x * 256 + 384 + offset * 256 - 384) >> 8
  const int right = x + g.x_offset + g.width + 3;  // pen pad and box pad, rounded up
  EXPECT_EQ(p.y[line + left], 0);
  EXPECT_NE(p.y[line + left - 1], 0);
  EXPECT_EQ(p.y[line + right - 1], 0);
  EXPECT_NE(p.y[line + right], 0);
  const int padded = (g.height + 2) * 256;  // one scaled pixel above and below
  const int e = padded / 7;
  const int top = ((y + g.y_offset - 1) * 256 - e) >> 8;
  const int bottom = ((y + g.y_offset + g.height + 1) * 256 + e + 255) >> 8;
  EXPECT_EQ(p.y[size_t(top) * 352 + left], 0);
  EXPECT_NE(p.y[size_t(top - 1) * 352 + left], 0);
  EXPECT_EQ(p.y[size_t(bottom - 1) * 352 + left], 0);
  EXPECT_NE(p.y[size_t(bottom) * 352 + left], 0);
}

// What a drawing may change: the table of texts, scales, colours, backgrounds and surfaces.
TEST(FontDraw, WhatEachDrawingChanges) {
  struct draw_case {
    const char* name;
    std::string text;
    uint32_t x_scale, y_scale, colour, background, flags;
    bool with_alpha;
    bool chroma_kept;  // U and V byte-identical
    bool box_drawn;    // some luma sample darkened although the text is white
  };
  const std::string long_text = "Wide text runs 0123456789 abcdefghij KLMNOP";
  const draw_case cases[] = {
      {"luma only, box", long_text, 0x10000, 0x10000, white_luma, opaque_box, 0, false, true, true},
      {"luma only, no box", long_text, 0x10000, 0x10000, white_luma, 0, 0, false, true, false},
      {"chroma, round box, 1.5", long_text, 0x18000, 0x18000, 0xFF40C0, 0x80000000,
       font_draw_round_ends, false, false, true},
      {"alpha surface ignores the box", long_text, 0x16666, 0x10000, white_luma, opaque_box, 0,
       true, true, false},
  };
  const int x = 8, y = 60;
  for (const draw_case& c : cases) {
    exact_picture p(352, 288, c.with_alpha);
    const exact_picture before(352, 288, c.with_alpha);
    draw(p, c.text, x, y, c.colour, c.background, c.x_scale, c.y_scale, c.flags);
    const bool chroma_same = p.u == before.u && p.v == before.v;
    EXPECT_EQ(chroma_same, c.chroma_kept) << c.name;
    const bool dark = std::any_of(p.y.begin(), p.y.end(), [](uint8_t luma) { return luma < 100; });
    if (!c.with_alpha) {
      EXPECT_EQ(dark, c.box_drawn) << c.name;
    }
    if (c.with_alpha) {
      // "Over" onto a transparent picture: the alpha plane takes the coverage, and full
      // coverage gives the colour's luma.
      uint8_t luma = 128, alpha = 0;
      const uint8_t colour_row = 255, full = 255;
      render_clipped_over(&colour_row, 0, &full, 0, 1, 1, &luma, 1, &alpha, 1, 1, 1, 255, 0, 0, 1,
                          1, 0, 0);
      int covered = 0;
      for (size_t i = 0; i < p.y.size(); ++i) {
        if (p.alpha_y[i] != alpha) continue;
        ++covered;
        EXPECT_EQ(p.y[i], luma) << i;
      }
      EXPECT_GT(covered, 20) << c.name;
    }

    // Outside the run boxes and the background box (with its round ends) nothing changes.
    font_record* font = builtin();
    const int pad = ((int(c.x_scale >> 8)) * 3) >> 1;
    std::vector<box> boxes;
    const int run_length = font_run_length(c.x_scale, c.y_scale);
    int pen = x * 256 + pad;
    for (size_t start = 0; start < c.text.size(); start += size_t(run_length)) {
      const std::string run = c.text.substr(start, size_t(run_length));
      const box e = extent_of(font, run, pen, y * 256, c.x_scale, c.y_scale);
      boxes.push_back({((e.min_x >> 8) - 1) & ~7, (e.min_y >> 8) - 1,
                       (((e.max_x + 255) >> 8) + 8) & ~7, ((e.max_y + 255) >> 8) + 1 + 3});
      for (char code : run)
        pen += font_glyph_advance_scaled(font, uint8_t(code), c.x_scale, c.y_scale);
    }
    ASSERT_EQ(boxes.size(), (c.text.size() + size_t(run_length) - 1) / size_t(run_length));
    box all = extent_of(font, c.text, x * 256 + pad, y * 256, c.x_scale, c.y_scale);
    // One seventh of the padded height, the padding and the row above the round ends.
    const int band = (all.max_y - all.min_y + 2 * int(c.y_scale >> 8)) / 7 + 1024;
    const int height = ((all.max_y - all.min_y) >> 8) * 2 + 12;  // the round ends' reach
    boxes.push_back({((all.min_x - pad) >> 8) - height - 1, (all.min_y - band) >> 8,
                     ((all.max_x + pad + 255) >> 8) + height + 1, (all.max_y + band + 255) >> 8});
    int changed = 0;
    for (int row = 0; row < 288; ++row) {
      for (int column = 0; column < 352; ++column) {
        const size_t i = size_t(row) * 352 + size_t(column);
        if (p.y[i] == before.y[i]) continue;
        ++changed;
        const bool inside = std::any_of(boxes.begin(), boxes.end(), [&](const box& b) {
          return column >= b.min_x && column < b.max_x && row >= b.min_y && row < b.max_y;
        });
        EXPECT_TRUE(inside) << c.name << " at " << column << "," << row << " value " << int(p.y[i]);
        if (!inside) return;
      }
    }
    EXPECT_GT(changed, 100) << c.name;
  }
}

// Beyond 127 codes the text is cut: a 200-code text draws exactly what its first 127 draw,
// box included (at a narrow scale, so that every code lies on the picture).
TEST(FontDraw, LongTextKeepsItsFirst127Codes) {
  std::string text;
  for (int i = 0; i < 200; ++i) text.push_back(char('A' + i % 26));
  const uint32_t narrow = 0x4CCC;  // 0.3
  exact_picture whole(352, 288), first(352, 288), shorter(352, 288);
  draw(whole, text, 4, 100, 0xFF8080, opaque_box, narrow, scale_one);
  draw(first, text.substr(0, 127), 4, 100, 0xFF8080, opaque_box, narrow, scale_one);
  draw(shorter, text.substr(0, 126), 4, 100, 0xFF8080, opaque_box, narrow, scale_one);
  EXPECT_TRUE(whole.same_as(first));
  EXPECT_FALSE(whole.same_as(shorter));
}

// Texts wholly left of or above the picture, and texts along the bottom and right edges of a
// picture whose sides are not multiples of 4: nothing is written outside the planes (the
// sanitizer watches them) and off-picture texts change nothing.
TEST(FontDraw, OffPictureAndEdgeTextsStayInsideThePlanes) {
  struct place_case {
    int x, y;
    uint32_t scale;
    bool changes;
  };
  const place_case cases[] = {
      {-400, 100, 0x10000, false}, {20, -40, 0x10000, false}, {-400, -40, 0x18000, false},
      {300, 286, 0x10000, true},   {330, 289, 0x18000, true}, {340, 150, 0x18000, true},
      {100, 288, 0x10000, true},   {349, 289, 0x20000, true},
  };
  for (const place_case& c : cases) {
    exact_picture p(350, 290);
    const exact_picture before(350, 290);
    draw(p, "Edge Wg", c.x, c.y, 0xFF40C0, opaque_box, c.scale, c.scale, font_draw_round_ends);
    EXPECT_EQ(!p.same_as(before), c.changes) << c.x << "," << c.y;
  }
}

// The command-line drawing: edge texts on a 350 x 290 picture run clean under the
// sanitizer, and "Abc 0123 ?" with a round box at scales 1.0 and 1.5 matches the pictures
// kept in tests/data (checked by eye once, converted with ffmpeg to PNG).
TEST(FontTool, DrawsTextPictures) {
  scratch_directory dir;
  const std::string tool = std::string(TB_BIN_DIR) + "/font_tool";
  const std::string out = dir.path() + "/t.yuv";
  std::string output;
  for (const char* scale : {"1.0", "1.5", "2.0"}) {
    ASSERT_EQ(oracle_tool_run({tool, "draw", "350x290", "300", "288", scale, "Edge Wg", out,
                               "--box", "200", "--round"},
                              &output),
              0)
        << scale << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(oracle_read_file(out).size(), 350u * 290u * 3u / 2u);
  }
  struct golden_case {
    const char* scale;
    const char* y;
    const char* file;
  };
  const golden_case goldens[] = {{"1.0", "100", "font_draw_scale10.yuv"},
                                 {"1.5", "180", "font_draw_scale15.yuv"}};
  for (const golden_case& g : goldens) {
    ASSERT_EQ(oracle_tool_run({tool, "draw", "352x288", "40", g.y, g.scale, "Abc 0123 ?", out,
                               "--box", "160", "--round"},
                              &output),
              0)
        << output;
    const std::vector<uint8_t> golden =
        oracle_read_file(std::string(TB_SOURCE_DIR) + "/tests/data/vutil/" + g.file);
    ASSERT_EQ(golden.size(), 352u * 288u * 3u / 2u) << g.file;
    EXPECT_TRUE(oracle_read_file(out) == golden) << g.file;
  }
  EXPECT_EQ(oracle_tool_run({tool, "draw", "351x288", "0", "0", "1.0", "A", out}, &output), 2);
}

}  // namespace
