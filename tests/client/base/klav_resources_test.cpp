// The client's compiled-in pictures (the committed files, strips of four, decoding) and its
// string table.
#include "client/base/klav_resources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gfx.h"
#include "tests/support/oracle_tool.h"

namespace {

// Builds the path from TB_SOURCE_DIR, so the comparison reads the source tree whatever the working
// directory: number 5 gives client/base/resources/5.png under it.
std::string picture_path(uint32_t number) {
  return std::string(TB_SOURCE_DIR) + "/client/base/resources/" + std::to_string(number) + ".png";
}

TEST(KlavResourcesTest, PicturesAreTheFilesAndStripsOfFour) {
  struct picture_size {
    uint32_t number;
    int32_t width, height;
  };
  // Each strip's width is four equal cells: 96 by 24 holds four of 24 by 24, and 80 by 17 four of
  // 20 by 17.
  const picture_size sizes[] = {
      {klav_picture_icon, 48, 48},
      {klav_picture_logo, 120, 42},
      {klav_picture_full_screen, 96, 24},
      {klav_picture_next_participant, 96, 24},
      {klav_picture_next_layout, 96, 24},
      {klav_picture_audio, 96, 24},
      {klav_picture_audio_muted, 96, 24},
      {klav_picture_send_desktop, 96, 24},
      {klav_picture_video, 96, 24},
      {klav_picture_video_muted, 96, 24},
      {klav_picture_close, 80, 17},
      {klav_picture_minimise, 80, 17},
      {klav_picture_login_background, 240, 150},
      {klav_picture_login_button, 60, 20},
      {klav_picture_login_button_pressed, 60, 20},
      {klav_picture_help, 96, 24},
  };
  // Ties the table to the compiled-in count: a picture added without a row here fails, though the
  // loop below would never visit it.
  EXPECT_EQ(klav_resource_count, std::size(sizes));
  for (const picture_size& s : sizes) {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    ASSERT_TRUE(klav_resource_png(s.number, &bytes, &length)) << s.number;
    // The compiled-in bytes are the committed file's.
    std::vector<uint8_t> file = oracle_read_file(picture_path(s.number));
    // Comparing vectors checks the length as well as the bytes, so a truncated or padded copy
    // fails too.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), file) << s.number;
    platform_bitmap* bitmap = load_png_bitmap(s.number);
    // Stops the test here on null, since the size calls and the destroy below need a bitmap.
    ASSERT_NE(bitmap, nullptr) << s.number;
    EXPECT_EQ(platform_gfx_bitmap_width(bitmap), s.width) << s.number;
    EXPECT_EQ(platform_gfx_bitmap_height(bitmap), s.height) << s.number;
    platform_gfx_bitmap_destroy(bitmap);
  }
  // An unknown number and a missing file both come back as null.
  EXPECT_EQ(load_png_bitmap(999), nullptr);
  EXPECT_EQ(load_png_bitmap_file("/nonexistent/picture.png"), nullptr);
  platform_bitmap* from_file = load_png_bitmap_file(picture_path(klav_picture_help).c_str());
  ASSERT_NE(from_file, nullptr);
  platform_gfx_bitmap_destroy(from_file);
}

TEST(KlavResourcesTest, StringTable) {
  struct entry {
    uint32_t id;
    const char* text;
  };
  const entry entries[] = {
      {1, "Full screen"},
      {2, "Always on top"},
      {3, "Mute outgoing audio"},
      {4, "Mute outgoing video"},
      {5, "Send desktop"},
      {6, "Next local layout"},
      {7, "Next participant"},
      {8, "Next MCU layout"},
      {9, "Disconnect"},
      {10, "Help"},
      {11, "Diagnostics"},
      {12, "Stop muting outgoing audio"},
      {13, "Stop muting outgoing video"},
      {14, "Close"},
      {15, "Minimise"},
      {16, "X"},
  };
  for (const entry& e : entries) EXPECT_STREQ(klav_resource_string(e.id), e.text) << e.id;
  // 0 and 17 lie just outside the ids 1 to 16, so they catch an off-by-one at either end.
  EXPECT_EQ(klav_resource_string(0), nullptr);
  EXPECT_EQ(klav_resource_string(17), nullptr);
  char buffer[8];
  // The 26-character text is cut to seven characters plus the terminator; the result counts the
  // characters stored, not the full length.
  EXPECT_EQ(klav_load_string(12, buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "Stop mu");
  EXPECT_EQ(klav_load_string(99, buffer, sizeof buffer), 0);
  // The buffer still held "Stop mu", so this shows that an unknown id empties it.
  EXPECT_STREQ(buffer, "");
}

}  // namespace
