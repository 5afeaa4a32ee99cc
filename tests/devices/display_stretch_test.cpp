/*
 * These tests check the picture path from YUV 4:2:0 planes to pixels in a window: the colour
 * converter, the canvas drawing and copying routines, and the GDI-named stretch driver. Expected
 * values come from hand-written constants, from a per-pixel reference function or from ffmpeg, and
 * the Planes helpers supply the input for most converter checks. The driver tests convert a
 * surface to a canvas, stretch that canvas directly, and require the window's pixels to match
 * exactly. Each driver test selects a window backend before it creates windows, or leaves the
 * window to a child process on a private X server. Canvases, drivers and windows are released by
 * hand at the end of each test.
 */
#include "devices/canvas.h"
#include "devices/display_stretch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "media/base/os.h"
#include "platform/cpu.h"
#include "platform/window.h"
#include "tests/devices/show_picture_input.h"
#include "tests/support/child_process.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/private_xvfb.h"
#include "video/vutil/surface.h"

namespace {

// A YUV 4:2:0 picture in three planes of its own.
struct Planes {
  // Declaration order matters because members are initialised in this order: the chroma sizes must
  // exist before u is sized, and u before v copies its size. Chroma sizes round up so that an odd
  // last column or row still has a sample; a width of 65 gives 33 chroma samples per row.
  int32_t width, height, chroma_width, chroma_height;
  std::vector<uint8_t> y, u, v;
  Planes(int32_t w, int32_t h)
      : width(w), height(h), chroma_width((w + 1) / 2), chroma_height((h + 1) / 2),
        y(size_t(w) * size_t(h)), u(size_t(chroma_width) * size_t(chroma_height)),
        v(u.size()) {}
};

// Samples drawn to reach the converter's extremes: 0 and 255 in every plane, luma below 16
// with chroma far from neutral.
Planes extreme_planes(int32_t width, int32_t height, std::mt19937& random) {
  Planes p(width, height);
  const uint8_t corners[] = {0, 255, 15, 16, 235, 240, 1, 128};
  // One random word decides each sample. The low two bits pick a corner value one time in four,
  // the next three bits choose which of the eight, and otherwise bits 8 to 15 become the sample.
  auto draw = [&]() -> uint8_t {
    uint32_t r = random();
    return (r & 3) == 0 ? corners[(r >> 2) % 8] : static_cast<uint8_t>(r >> 8);
  };
  for (uint8_t& s : p.y) s = draw();
  for (uint8_t& s : p.u) s = draw();
  for (uint8_t& s : p.v) s = draw();
  return p;
}

// Converts with tightly packed planes and output: the luma stride is the width, the chroma stride
// is chroma_width, and each output row takes width * 4 bytes. Callers can therefore index the
// result as y * width + x.
std::vector<uint32_t> convert(const Planes& p) {
  std::vector<uint32_t> out(size_t(p.width) * size_t(p.height));
  yuv420_to_rgb32(p.y.data(), p.u.data(), p.v.data(), p.width, p.chroma_width, p.width, p.height,
                  reinterpret_cast<uint8_t*>(out.data()), p.width * 4);
  return out;
}

struct PixelCase {
  uint8_t y, u, v;
  uint32_t rgb;
};
// All rows use neutral chroma (128), so the result is grey. Luma 0 and 15 lie below the black
// level of 16 and must clamp to black instead of going negative and wrapping.
constexpr PixelCase kPixelCases[] = {
    {16, 128, 128, 0x000000}, {235, 128, 128, 0xFFFFFF}, {0, 128, 128, 0x000000},
    {15, 128, 128, 0x000000},
};

TEST(CanvasTest, ConverterAndPackingTable) {
  for (const PixelCase& c : kPixelCases) {
    EXPECT_EQ(yuv420_rgb32_reference(c.y, c.u, c.v), c.rgb) << int(c.y);
    // A flat 8 by 2 picture makes position irrelevant, so each of its 16 pixels must equal the
    // same constant that the reference function gives.
    Planes p(8, 2);
    std::fill(p.y.begin(), p.y.end(), c.y);
    std::fill(p.u.begin(), p.u.end(), c.u);
    std::fill(p.v.begin(), p.v.end(), c.v);
    for (uint32_t pixel : convert(p)) EXPECT_EQ(pixel, c.rgb);
  }
  canvas* picture = canvas_create(2, 1);
  ASSERT_NE(picture, nullptr);
  canvas_fill(picture, 0x00FFFFFF);
  // Eight bytes hold the 2 by 1 canvas in all three formats: two pixels take 4 bytes at 16 bits
  // and 6 bytes at 24 bits.
  uint8_t out[8] = {};
  canvas_surface_lock lock{out, 8};
  ASSERT_TRUE(canvas_to_surface_format(picture, canvas_code_rgb565, &lock));
  // The 16-bit pixel is read low byte first. White fills all 16 bits in the 565 layout, while the
  // 555 layout leaves the top bit clear and gives 0x7FFF.
  EXPECT_EQ(out[0] | out[1] << 8, 0xFFFF);
  ASSERT_TRUE(canvas_to_surface_format(picture, canvas_code_rgb555, &lock));
  EXPECT_EQ(out[0] | out[1] << 8, 0x7FFF);
  // The 555 output left 0xFF in some of these bytes, so without clearing them the all-0xFF check
  // below could pass on stale data.
  std::memset(out, 0, sizeof out);
  ASSERT_TRUE(canvas_to_surface_format(picture, canvas_code_rgb24, &lock));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(6, 0xFF));
  // A format code that the converter does not handle must be reported as false.
  EXPECT_FALSE(canvas_to_surface_format(picture, 4, &lock));
  canvas_destroy(picture);
}

TEST(CanvasTest, LinesRectanglesAndPixels) {
  canvas* picture = canvas_create(8, 4);
  ASSERT_NE(picture, nullptr);
  canvas_fill(picture, 0);
  // The end point is excluded. The line falls 2 rows over 4 columns, so y is x / 2 rounded down:
  // columns 0 and 1 lie on row 0, columns 2 and 3 on row 1.
  canvas_draw_line(picture, 0, 0, 4, 2, 1);
  std::vector<std::pair<int, int>> set;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      if (*canvas_pixel_ptr(picture, x, y) == 1) set.emplace_back(x, y);
  EXPECT_EQ(set, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
  canvas_set_pixel(picture, 8, 0, 7);  // x = width: nothing
  canvas_set_pixel(picture, -1, 0, 7);
  // Rows are contiguous, so an unclipped x of 8 on row 0 would land at index 8, the first pixel of
  // row 1. The scan covers the whole 8 by 4 canvas to catch that.
  for (int i = 0; i < 32; ++i) EXPECT_NE(picture->pixels[i], 7u);
  canvas_fill(picture, 0);
  // The outline is built from lines that leave out their end points. The bottom edge therefore
  // stops at (4, 3), while (5, 1) is set as the start of the right edge.
  canvas_draw_rect(picture, 1, 1, 5, 3, 2);
  EXPECT_EQ(*canvas_pixel_ptr(picture, 1, 1), 2u);
  EXPECT_EQ(*canvas_pixel_ptr(picture, 4, 3), 2u);
  EXPECT_EQ(*canvas_pixel_ptr(picture, 5, 1), 2u);
  EXPECT_EQ(*canvas_pixel_ptr(picture, 5, 3), 0u);  // the far corner: no line reaches it
  canvas_draw_line(picture, 3, 3, 3, 3, 9);        // one point: nothing
  EXPECT_NE(*canvas_pixel_ptr(picture, 3, 3), 9u);
  canvas* other = canvas_create(8, 4);
  canvas* difference = canvas_create(8, 4);
  canvas_fill(other, 1);
  // The first canvas minus the second, taken on whole 32-bit values. At (1, 1) this is 2 - 1 = 1;
  // at (0, 0) it is 0 - 1, which wraps to 0xFFFFFFFF instead of stopping at zero.
  canvas_subtract(picture, other, difference);
  EXPECT_EQ(*canvas_pixel_ptr(difference, 1, 1), 1u);
  EXPECT_EQ(*canvas_pixel_ptr(difference, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(canvas_stride(picture), 32);
  canvas_destroy(other);
  canvas_destroy(difference);
  canvas_destroy(picture);
  // Destroying null must be harmless, and a canvas with a zero dimension must be refused with
  // null.
  canvas_destroy(nullptr);
  EXPECT_EQ(canvas_create(0, 4), nullptr);
}

// Every body equals the reference at every destination offset; every fourth byte is 0.
TEST(CanvasTest, ConverterBodiesAgree) {
  uint32_t seed = std::random_device{}();
  // The seed differs on each run, so it is attached to failure messages; putting the printed value
  // in place of the random one reproduces the pictures.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Each flag set makes the init call fill its own kernel table, so the plain and the SIMD bodies
  // are held to the same expected bytes.
  constexpr uint32_t flag_sets[] = {0, platform_cpu_sse2 | platform_cpu_mmx};
  constexpr uint8_t guard = 0xA5;
  for (int32_t width = 1; width <= 65; ++width) {
    // Heights are 1, 3, 5 or 7, so the last chroma row always serves a single luma row. A
    // converter that works on row pairs must handle that leftover.
    int32_t height = 1 + 2 * static_cast<int32_t>(random() % 4);  // odd
    Planes p = extreme_planes(width, height, random);
    std::vector<uint8_t> expected(size_t(width) * size_t(height) * 4);
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        // Each chroma sample covers a 2 by 2 block without interpolation. With width 5 and
        // chroma_width 3, pixel (4, 2) reads chroma index 1 * 3 + 2 = 5.
        uint32_t pixel = yuv420_rgb32_reference(p.y[size_t(y * width + x)],
                                                p.u[size_t((y / 2) * p.chroma_width + x / 2)],
                                                p.v[size_t((y / 2) * p.chroma_width + x / 2)]);
        std::memcpy(&expected[size_t(y * width + x) * 4], &pixel, 4);
      }
    // The row size is rounded up to 16 bytes and another 16 are added, so each row has at least 16
    // guard bytes after it: width 5 needs 20 bytes and gets a stride of 48. A multiple of 16 also
    // gives every row the same alignment as the first.
    int32_t stride = (width * 4 + 15) / 16 * 16 + 16;
    for (uint32_t flags : flag_sets) {
      yuv420_rgb32_kernels table;
      yuv420_rgb32_init(flags, &table);
      for (int32_t offset = 0; offset < 16; ++offset) {
        auto* block = static_cast<uint8_t*>(os_aligned_malloc(size_t(stride) * size_t(height) + 64));
        ASSERT_NE(block, nullptr);
        // The picture starts 16 to 31 bytes into the block, so the 64 extra bytes leave at least
        // 33 behind the last stride.
        size_t block_bytes = size_t(stride) * size_t(height) + 64;
        std::memset(block, guard, block_bytes);
        uint8_t* destination = block + 16 + offset;
        yuv420_to_rgb32_with(table, p.y.data(), p.u.data(), p.v.data(), width, p.chroma_width,
                             width, height, destination, stride);
        for (int32_t y = 0; y < height; ++y) {
          ASSERT_EQ(std::memcmp(destination + y * stride, &expected[size_t(y * width) * 4],
                                size_t(width) * 4),
                    0)
              << "width " << width << " row " << y << " offset " << offset << " flags " << flags;
          // Checked apart from the comparison above, so the zero byte is required even if the
          // reference function itself changes.
          for (int32_t x = 0; x < width; ++x) ASSERT_EQ(destination[y * stride + x * 4 + 3], 0);
          // The second condition ends the last row's tail check offset bytes early, which keeps
          // the scan within stride * height bytes of the picture area.
          for (int32_t x = width * 4; x < stride && y * stride + x + offset < stride * height; ++x)
            ASSERT_EQ(destination[y * stride + x], guard) << "row tail written";
        }
        // Catches writes ahead of the first pixel, for example by a body that aligns its
        // destination downwards.
        for (int32_t i = 0; i < 16 + offset; ++i) ASSERT_EQ(block[i], guard);
        os_aligned_free(block);
      }
    }
  }
}

// ffmpeg's yuv420p to bgr0, within 3 per channel, on legal-range samples and on testsrc.
TEST(CanvasTest, ConverterAgreesWithFfmpeg) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string in = scratch.path() + "/in.yuv", out = scratch.path() + "/out.bgr0";
  std::mt19937 random(7);
  Planes random_frame(256, 256);
  // Luma spans 16 to 235 (16 + 0..219) and chroma 16 to 240 (16 + 0..224). Staying in the legal
  // range keeps differences in how out-of-range input is clamped out of the comparison.
  for (uint8_t& s : random_frame.y) s = static_cast<uint8_t>(16 + random() % 220);
  for (uint8_t& s : random_frame.u) s = static_cast<uint8_t>(16 + random() % 225);
  for (uint8_t& s : random_frame.v) s = static_cast<uint8_t>(16 + random() % 225);
  Planes testsrc(352, 288);
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=352x288:rate=1", "-frames:v", "1", "-f", "rawvideo",
                             "-pix_fmt", "yuv420p", in},
                            nullptr),
            0);
  auto bytes = oracle_read_file(in);
  // One 352 by 288 frame is 152064 bytes: 101376 of luma, then 25344 of U and 25344 of V. The
  // copies below rely on that order and on there being no padding.
  ASSERT_EQ(bytes.size(), size_t(352 * 288 * 3 / 2));
  std::copy_n(bytes.begin(), testsrc.y.size(), testsrc.y.begin());
  std::copy_n(bytes.begin() + long(testsrc.y.size()), testsrc.u.size(), testsrc.u.begin());
  std::copy_n(bytes.begin() + long(testsrc.y.size() + testsrc.u.size()), testsrc.v.size(),
              testsrc.v.begin());
  for (const Planes* p : {&random_frame, &testsrc}) {
    std::vector<uint8_t> yuv(p->y);
    yuv.insert(yuv.end(), p->u.begin(), p->u.end());
    yuv.insert(yuv.end(), p->v.begin(), p->v.end());
    oracle_write_file(in, yuv);
    std::string size = std::to_string(p->width) + "x" + std::to_string(p->height);
    ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                               "yuv420p", "-s", size, "-i", in, "-f", "rawvideo", "-pix_fmt",
                               "bgr0", out},
                              nullptr),
              0);
    auto expected = oracle_read_file(out);
    auto ours = convert(*p);
    ASSERT_EQ(expected.size(), ours.size() * 4);
    int worst = 0;
    // Our pixels hold blue in the low byte, so shifting by 8 * c lines up with ffmpeg's B, G, R
    // byte order. The fourth byte is padding and is not compared.
    for (size_t i = 0; i < ours.size(); ++i)
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(int((ours[i] >> (8 * c)) & 0xFF) - int(expected[i * 4 + size_t(c)])));
    EXPECT_LE(worst, 3) << size;
  }
}

TEST(CanvasTest, BlitCopiesEveryPixel) {
  struct BlitCase {
    int32_t canvas_width, canvas_height, x, y, width, height, stride, offset;
  };
  // The cases mix odd widths, a destination shifted by one pixel, a rectangle inside the canvas
  // starting at (8, 2), and full-width rows that start below the top.
  constexpr BlitCase cases[] = {
      {8, 1, 0, 0, 8, 1, 32, 0},   {8, 1, 0, 0, 8, 1, 32, 4},   {33, 3, 0, 0, 33, 3, 132, 0},
      {33, 3, 0, 0, 33, 3, 132, 4}, {32, 8, 8, 2, 16, 4, 64, 0}, {32, 8, 0, 2, 32, 4, 128, 0},
  };
  for (const BlitCase& c : cases) {
    canvas* picture = canvas_create(c.canvas_width, c.canvas_height);
    ASSERT_NE(picture, nullptr);
    // Each pixel gets a distinct non-zero value, so both a misplaced pixel and one left at the
    // destination's initial zero are detected.
    for (int32_t i = 0; i < c.canvas_width * c.canvas_height; ++i)
      picture->pixels[i] = static_cast<uint32_t>(i + 1);
    std::vector<uint8_t> block(size_t(c.stride) * size_t(c.height) + 32, 0);
    uint8_t* destination = block.data() + c.offset;
    canvas_blit(picture, c.x, c.y, c.width, c.height, destination, c.stride);
    for (int32_t row = 0; row < c.height; ++row)
      for (int32_t x = 0; x < c.width; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, destination + row * c.stride + x * 4, 4);
        ASSERT_EQ(pixel, *canvas_pixel_ptr(picture, c.x + x, c.y + row))
            << c.canvas_width << "x" << c.canvas_height << " at " << x << "," << row;
      }
    canvas_destroy(picture);
  }
}

TEST(CanvasTest, Rgb24AtWidePictures) {
  std::mt19937 random(9);
  Planes p = extreme_planes(1984, 16, random);
  auto rgb32 = convert(p);
  std::vector<uint8_t> rgb24(size_t(1984) * 3 * 16);
  yuv420_to_rgb24(p.y.data(), p.u.data(), p.v.data(), 1984, p.chroma_width, 1984, 16,
                  rgb24.data(), 1984 * 3);
  // The 24-bit output must be the low three bytes of each 32-bit pixel in the same order. Rows
  // have no padding, so pixel i starts at byte i * 3 across the whole picture.
  for (size_t i = 0; i < rgb32.size(); ++i)
    for (size_t c = 0; c < 3; ++c)
      ASSERT_EQ(rgb24[i * 3 + c], (rgb32[i] >> (8 * c)) & 0xFF) << "pixel " << i;
}

TEST(CanvasTest, CanvasFromSurface) {
  std::mt19937 random(11);
  Planes p = extreme_planes(34, 6, random);
  surface picture{};
  surface_init_full(&picture, 34, 6, p.y.data(), p.u.data(), p.v.data(), nullptr, nullptr, 34);
  // The planes pack chroma at (34 + 1) / 2 = 17 bytes per row, and the surface must carry the same
  // stride or its chroma rows would be read from the wrong places.
  picture.chroma_stride = static_cast<int16_t>(p.chroma_width);
  canvas* image = display_layer_canvas_from_surface(&picture);
  ASSERT_NE(image, nullptr);
  auto expected = convert(p);
  EXPECT_EQ(std::vector<uint32_t>(image->pixels, image->pixels + expected.size()), expected);
  canvas_destroy(image);
}

// --- The stretch driver ---

std::vector<uint32_t> stretched(const canvas* image, int32_t width, int32_t height) {
  std::vector<uint32_t> out(size_t(width) * size_t(height));
  platform_stretch(out.data(), width, width, height, {0, 0, width, height}, image->pixels,
                   image->width, image->height, canvas_stride(image),
                   platform_stretch_mode::halftone);
  return out;
}

// The main window holds one device window per monitor; each shows its part of the picture.
TEST(DisplayStretchTest, DeviceWindowsShowTheirParts) {
  ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
  platform_window* main_window =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 200, 100}, "m");
  // Rectangles are left, top, right, bottom in the parent's coordinates, so the children are 120
  // and 80 pixels wide and together cover the 200-pixel main window without overlap.
  platform_window* left =
      platform_window_create(platform_window_kind::child, main_window, {0, 0, 120, 100}, "l");
  platform_window* right =
      platform_window_create(platform_window_kind::child, main_window, {120, 0, 200, 100}, "r");
  ASSERT_NE(right, nullptr);
  testing::internal::CaptureStdout();
  // The requested width is 121, yet the stored width is expected to be 120. Passing the argument
  // straight through would fail that check.
  display_stretch* stretch_left = display_stretch_create(121, 100, "DISPLAY1", &left);
  display_stretch* stretch_right = display_stretch_create(80, 100, "DISPLAY2", &right);
  std::string console = testing::internal::GetCapturedStdout();
  ASSERT_NE(stretch_left, nullptr);
  EXPECT_EQ(console, "Using Windows Graphics Device Interface (GDI) display driver\n"
                     "Using Windows Graphics Device Interface (GDI) display driver\n");
  EXPECT_EQ(stretch_left->width, 120);
  EXPECT_EQ(stretch_left->full_screen, 1);
  EXPECT_STREQ(stretch_left->ops.name, "GDI");
  EXPECT_EQ(stretch_left->ops.moved(&stretch_left->ops), 1);
  std::mt19937 random(13);
  Planes p = extreme_planes(64, 36, random);
  surface picture{};
  surface_init_full(&picture, 64, 36, p.y.data(), p.u.data(), p.v.data(), nullptr, nullptr, 64);
  picture.chroma_stride = 32;
  // The driver receives both the main window and its own device window, because the part to show
  // depends on where the device window sits inside the main one.
  stretch_left->ops.draw(&stretch_left->ops, main_window, left, &picture, nullptr);
  stretch_right->ops.draw(&stretch_right->ops, main_window, right, &picture, nullptr);
  canvas* image = display_layer_canvas_from_surface(&picture);
  // The picture is stretched once to the full 200 by 100 main window. Stretching it separately for
  // each child would not give the same pixels, so the children are compared with slices of this
  // result.
  auto whole = stretched(image, 200, 100);
  int32_t stride = 0;
  const uint32_t* left_pixels = platform_window_pixels(left, &stride);
  const uint32_t* right_pixels = platform_window_pixels(right, &stride);
  for (int32_t y = 0; y < 100; ++y)
    for (int32_t x = 0; x < 200; ++x) {
      // Each window has its own origin and row length. At x = 150, y = 2 the right window supplies
      // index 2 * 80 + 30 = 190, compared with index 2 * 200 + 150 = 550 of the whole.
      uint32_t shown = x < 120 ? left_pixels[y * 120 + x] : right_pixels[y * 80 + x - 120];
      ASSERT_EQ(shown, whole[size_t(y * 200 + x)]) << x << "," << y;
    }
  EXPECT_EQ(platform_window_headless_presents(left), 1u);
  // Neither canvas nor picture: nothing drawn.
  stretch_left->ops.draw(&stretch_left->ops, main_window, left, nullptr, nullptr);
  EXPECT_EQ(platform_window_headless_presents(left), 1u);
  canvas_destroy(image);
  // The drivers go before the windows they were created with.
  stretch_left->ops.destroy(&stretch_left->ops);
  stretch_right->ops.destroy(&stretch_right->ops);
  platform_window_destroy(left);
  platform_window_destroy(right);
  platform_window_destroy(main_window);
}

// Under a private X server: the window's screenshot equals its canvas, which equals the
// stretch of the converted picture.
TEST(DisplayStretchTest, X11WindowShowsTheStretchedPicture) {
  // The server has to be running before the X11 backend is selected. Where it cannot start, the
  // test is skipped with the reason instead of failing.
  private_xvfb server("1024x768x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
  scratch_directory scratch;
  std::string in = scratch.path() + "/in.yuv";
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=352x288:rate=1", "-frames:v", "1", "-f", "rawvideo",
                             "-pix_fmt", "yuv420p", in},
                            nullptr),
            0);
  auto yuv = oracle_read_file(in);
  ASSERT_EQ(yuv.size(), size_t(352 * 288 * 3 / 2));
  surface picture{};
  surface_init_i420(352, 288, &picture, yuv.data());
  // The rectangle measures 744 - 40 = 704 by 606 - 30 = 576, exactly twice the source picture and
  // equal to the size given to the driver.
  platform_window* window = platform_window_create(platform_window_kind::top_level, nullptr,
                                                   {40, 30, 744, 606}, "stretch");
  ASSERT_NE(window, nullptr);
  testing::internal::CaptureStdout();
  display_stretch* stretch = display_stretch_create(704, 576, "DISPLAY1", &window);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(stretch, nullptr);
  // One window serves as both main and device window, so it shows the entire picture.
  stretch->ops.draw(&stretch->ops, window, window, &picture, nullptr);
  canvas* image = display_layer_canvas_from_surface(&picture);
  auto expected = stretched(image, 704, 576);
  int32_t stride = 0;
  const uint32_t* pixels = platform_window_pixels(window, &stride);
  // Checking the window's own pixel buffer first separates a stretching error from an error in
  // getting the pixels to the X server.
  ASSERT_EQ(std::vector<uint32_t>(pixels, pixels + expected.size()), expected);
  char id[32];
  std::snprintf(id, sizeof id, "0x%llx",
                static_cast<unsigned long long>(platform_window_native_id(window)));
  auto bytes = xvfb_screenshot(server.display(), id, scratch.path());
  ASSERT_EQ(bytes.size(), expected.size() * 4);
  for (size_t i = 0; i < expected.size(); ++i) {
    // The screenshot has four bytes per pixel, lowest first, and the fourth is dropped. Bytes
    // 0x10, 0x20, 0x30 become 0x302010, so the canvas pixel must have a zero top byte to match.
    uint32_t shown = uint32_t(bytes[i * 4]) | uint32_t(bytes[i * 4 + 1]) << 8 |
                     uint32_t(bytes[i * 4 + 2]) << 16;
    ASSERT_EQ(shown, pixels[i]) << "pixel " << i;
  }
  canvas_destroy(image);
  stretch->ops.destroy(&stretch->ops);
  platform_window_destroy(window);
}

// The tool's window shows the bytes its canvas mode writes.
TEST(DisplayStretchTest, ShowPictureWindowMatchesItsCanvas) {
  private_xvfb server("1024x768x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  scratch_directory scratch;
  show_picture_input input;
  // A fatal assertion inside the helper returns only from the helper; this wrapper stops the test
  // too, before half-filled input is used.
  ASSERT_NO_FATAL_FAILURE(make_show_picture_input(scratch.path(), &input));
  ChildProcess shown({input.tool, input.y4m, "--window", "352x288"});
  ASSERT_TRUE(shown.started());
  std::string line = shown.read_line();  // the driver's console line comes first
  // rfind with position 0 is a prefix test. The driver's line is skipped only when present, so the
  // window line is found either way.
  if (line.rfind("Using ", 0) == 0) line = shown.read_line();
  ASSERT_EQ(line.rfind("window 0x", 0), 0u) << line;
  // Dropping the 7 characters of "window " leaves the hexadecimal id that the screenshot helper
  // needs.
  auto bytes = xvfb_screenshot(server.display(), line.substr(7), scratch.path());
  ASSERT_EQ(bytes.size(), input.canvas_bytes.size());
  // Only three of every four bytes are compared, since the fourth carries no colour.
  for (size_t i = 0; i < bytes.size(); i += 4)
    ASSERT_EQ(std::memcmp(&bytes[i], &input.canvas_bytes[i], 3), 0) << "pixel " << i / 4;
}

}  // namespace
