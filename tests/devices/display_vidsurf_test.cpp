/*
 * Checks the video-surface display by comparing what a window ends up showing with pixels worked
 * out apart from the driver: a random YUV picture is converted to RGB and stretched to the window
 * size, and the two must match exactly. The headless emulation keeps its armed faults, desktop
 * format and restore count outside the driver, so the fixture resets it around a test. A typical
 * test creates a driver on the fixture's window, draws either a picture or a canvas, reads the
 * window back and destroys the driver before TearDown destroys the window. One last test runs
 * against a real X server instead.
 */
#include "devices/display_vidsurf.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "devices/canvas.h"
#include "platform/vidsurf.h"
#include "platform/window.h"
#include "tests/support/private_xvfb.h"
#include "video/vutil/surface.h"

namespace {

// The planes member points into this object's own y, u and v vectors, so a Picture has to outlive
// the draws that use it, and a copy would still point at the first object's samples. Chroma is
// half size both ways: 176x144 luma gives 88x72 for u and for v.
struct Picture {
  int32_t width, height;
  std::vector<uint8_t> y, u, v;
  surface planes{};
  Picture(int32_t w, int32_t h, uint32_t seed)
      : width(w), height(h), y(size_t(w) * size_t(h)), u(size_t(w / 2) * size_t(h / 2)),
        v(u.size()) {
    // A fixed seed gives the same samples on each run, and pictures with different seeds differ,
    // so a stale picture left in a surface cannot pass for the new one.
    std::mt19937 random(seed);
    for (uint8_t& s : y) s = static_cast<uint8_t>(random());
    for (uint8_t& s : u) s = static_cast<uint8_t>(random());
    for (uint8_t& s : v) s = static_cast<uint8_t>(random());
    surface_init_full(&planes, w, h, y.data(), u.data(), v.data(), nullptr, nullptr, w);
    // Set by hand after the init call, which is handed the luma width alone; the chroma rows here
    // are packed at w / 2 bytes.
    planes.chroma_stride = static_cast<int16_t>(w / 2);
  }
  std::vector<uint32_t> rgb() const {
    std::vector<uint32_t> out(size_t(width) * size_t(height));
    // Strides are in bytes: width for luma, width / 2 for chroma and width * 4 for the 32-bit
    // output, so the rows come out without gaps and the result can be indexed as y * width + x.
    yuv420_to_rgb32(y.data(), u.data(), v.data(), width, width / 2, width, height,
                    reinterpret_cast<uint8_t*>(out.data()), width * 4);
    return out;
  }
};

std::vector<uint32_t> stretched(const std::vector<uint32_t>& pixels, int32_t width,
                                int32_t height, int32_t to_width, int32_t to_height) {
  std::vector<uint32_t> out(size_t(to_width) * size_t(to_height));
  // The target rectangle covers the whole output, so the picture is scaled to fill it without
  // keeping its shape. Halftone matters: another mode would blend the pixels differently and the
  // exact comparisons would fail.
  platform_stretch(out.data(), to_width, to_width, to_height, {0, 0, to_width, to_height},
                   pixels.data(), width, height, width * 4, platform_stretch_mode::halftone);
  return out;
}

std::vector<uint32_t> window_pixels(platform_window* window) {
  int32_t stride = 0;
  const uint32_t* pixels = platform_window_pixels(window, &stride);
  platform_rect r = platform_window_client_rectangle(window);
  // Returns a copy, so a snapshot taken before a draw stays as it was and can be compared
  // afterwards. The client rectangle starts at 0,0, which makes right and bottom the width and
  // height.
  return std::vector<uint32_t>(pixels, pixels + size_t(r.right) * size_t(r.bottom));
}

class DisplayVidsurfTest : public testing::Test {
 protected:
  void SetUp() override {
    // The backend has to be chosen before the window is created, and the layout is cleared so that
    // monitors set up by another test do not carry over.
    ASSERT_TRUE(platform_window_use_backend(platform_backend::headless));
    vidsurf_headless_reset();
    platform_window_headless_set_layout(nullptr, 0, nullptr, 0);
    window_ = platform_window_create(platform_window_kind::top_level, nullptr,
                                     {0, 0, 640, 480}, "main");
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    platform_window_destroy(window_);
    vidsurf_headless_reset();
  }
  // Creation with stdout captured.
  display_vidsurf* create(std::string* console = nullptr) {
    // The capture is closed before returning, whether or not creation succeeded, because a second
    // capture cannot start while one is open. The text is dropped when the caller passes no
    // string.
    testing::internal::CaptureStdout();
    display_vidsurf* driver =
        display_vidsurf_create(640, 480, "Video device 0", 0, &window_, 0, 0, 1024, 768);
    std::string text = testing::internal::GetCapturedStdout();
    if (console != nullptr) *console = text;
    return driver;
  }
  std::string draw(display_vidsurf* driver, const surface* picture, canvas* image) {
    testing::internal::CaptureStdout();
    // The fixture's window is both the main window and the device window, so the driver shows the
    // whole picture. Callers pass null for whichever of picture and image they do not use.
    driver->ops.draw(&driver->ops, window_, window_, picture, image);
    return testing::internal::GetCapturedStdout();
  }
  platform_window* window_ = nullptr;
};

// One desktop pixel format with its outcome. For an accepted format name_or_line is the driver's
// name; for a refused one it is the exact console line.
struct FormatCase {
  uint32_t bits, red, green, blue;
  int32_t code;  // -1: refused
  const char* name_or_line;
};
// The two accepted 16-bit layouts differ in the green mask, five bits in 0x03E0 and six in 0x07E0.
// The refused 16-bit row has green mask 0x0FF0, which the message prints in decimal as 4080.
constexpr FormatCase kFormatCases[] = {
    {32, 0xFF0000, 0xFF00, 0xFF, 0, "DirectDraw 32-bit RGB"},
    {24, 0xFF0000, 0xFF00, 0xFF, 1, "DirectDraw 24-bit RGB"},
    {16, 0x7C00, 0x03E0, 0x1F, 2, "DirectDraw 16-bit RGB 555"},
    {16, 0xF800, 0x07E0, 0x1F, 3, "DirectDraw 16-bit RGB 565"},
    {16, 0xF000, 0x0FF0, 0xF, -1, "*** Unsupported pixel format dwGBitMask=4080!!\n"},
    {8, 0xE0, 0x1C, 0x3, -1, "*** Unsupported pixel format dwRGBBitCount=8!!\n"},
};

TEST_F(DisplayVidsurfTest, DesktopFormats) {
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(c.name_or_line);
    // The desktop format is set before creation, since the driver picks its format code and name
    // while it is being created.
    vidsurf_headless_set_desktop_format(c.bits, c.red, c.green, c.blue);
    std::string console;
    display_vidsurf* driver = create(&console);
    if (c.code < 0) {
      EXPECT_EQ(driver, nullptr);
      EXPECT_EQ(console, c.name_or_line);
      continue;
    }
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->format_code, c.code);
    EXPECT_STREQ(driver->ops.name, c.name_or_line);
    // A canvas drawn 1:1 shows as the canvas packed and widened again.
    Picture picture(640, 480, 3);
    canvas* image = display_layer_canvas_from_surface(&picture.planes);
    EXPECT_EQ(draw(driver, nullptr, image), "");
    auto shown = window_pixels(window_);
    // The 32-bit and 24-bit formats keep eight bits a channel, so the match is exact. The 16-bit
    // ones lose low bits, so the top two bits of a channel are compared, on every 97th pixel; 97
    // does not divide 640, so the samples wander across the columns.
    if (c.code <= 1)
      EXPECT_EQ(shown, std::vector<uint32_t>(image->pixels, image->pixels + shown.size()));
    else
      for (size_t i = 0; i < shown.size(); i += 97)
        EXPECT_EQ(shown[i] & 0xC0C0C0, image->pixels[i] & 0xC0C0C0) << i;
    canvas_destroy(image);
    driver->ops.destroy(&driver->ops);
  }
}

TEST_F(DisplayVidsurfTest, CreationRefused) {
  vidsurf_headless_set_enabled(false);
  std::string console;
  EXPECT_EQ(create(&console), nullptr);
  EXPECT_EQ(console, "Fatal error creating initialising DDraw\n");
  vidsurf_headless_set_enabled(true);
  // One armed failure makes the off-screen surface fail after the initialisation itself went
  // through, which gives a different message from the disabled case above.
  vidsurf_headless_set_fault(vidsurf_fault::offscreen, 1);
  EXPECT_EQ(create(&console), nullptr);
  EXPECT_EQ(console, "Fatal error creating vram surface");
}

// A YUV picture re-creates the surface as YV12 at its size, planes in Y, V, U order; a canvas
// then brings the RGB surface back.
TEST_F(DisplayVidsurfTest, YuvPictureOnYv12AndBack) {
  display_vidsurf* driver = create();
  ASSERT_NE(driver, nullptr);
  Picture picture(176, 144, 5);
  EXPECT_EQ(draw(driver, &picture.planes, nullptr), "");
  EXPECT_EQ(driver->yuv_surface, 1);
  vidsurf_description d{};
  ASSERT_EQ(vidsurf_describe(driver->offscreen, &d), vidsurf_ok);
  EXPECT_EQ(d.width, 176);
  EXPECT_EQ(d.height, 144);
  EXPECT_EQ(d.format.fourcc, vidsurf_fourcc_yv12);
  uint8_t* data = nullptr;
  int32_t pitch = 0;
  ASSERT_EQ(vidsurf_lock(driver->offscreen, 176, 144, &data, &pitch), vidsurf_ok);
  // YV12 puts V straight after the 144 luma rows, at half the pitch. Its 72 rows take as much room
  // as 36 full rows, so U starts at row 144 + 36 = 180. The 88 bytes compared are one chroma row.
  EXPECT_EQ(std::memcmp(data + 144 * pitch, picture.v.data(), 88), 0);
  EXPECT_EQ(std::memcmp(data + 180 * pitch, picture.u.data(), 88), 0);
  EXPECT_EQ(std::memcmp(data + 143 * pitch, picture.y.data() + 143 * 176, 176), 0);
  // The surface is unlocked before anything is drawn to it again.
  ASSERT_EQ(vidsurf_unlock(driver->offscreen), vidsurf_ok);
  EXPECT_EQ(window_pixels(window_), stretched(picture.rgb(), 176, 144, 640, 480));
  // A single colour stays the same under any stretch, so the expected window is simply 640 * 480
  // copies of it.
  canvas* image = canvas_create(64, 48);
  canvas_fill(image, 0x123456);
  EXPECT_EQ(draw(driver, nullptr, image), "");
  EXPECT_EQ(driver->yuv_surface, 0);
  EXPECT_EQ(window_pixels(window_), std::vector<uint32_t>(640 * 480, 0x123456));
  canvas_destroy(image);
  // Without YV12 on offer the YUV picture goes through the RGB surface.
  vidsurf_headless_set_yv12(false);
  EXPECT_EQ(draw(driver, &picture.planes, nullptr), "");
  EXPECT_EQ(driver->yuv_surface, 0);
  EXPECT_EQ(window_pixels(window_), stretched(picture.rgb(), 176, 144, 640, 480));
  driver->ops.destroy(&driver->ops);
}

// Each picture shows exactly as its own conversion stretched, whatever the pictures before it:
// a smaller one within the surface, the larger one again, another at the same size.
TEST_F(DisplayVidsurfTest, PicturesInTurnShowEachAsItself) {
  display_vidsurf* driver = create();
  ASSERT_NE(driver, nullptr);
  struct Step {
    int32_t width, height;
    uint32_t seed;
  };
  // The second step is smaller than the surface left by the first, so samples of the first picture
  // may still lie around it and must not bleed into the stretch. The last two steps share a size
  // and differ in seed, which catches a picture that was not uploaded again.
  constexpr Step kSteps[] = {{176, 144, 11}, {96, 64, 12}, {176, 144, 13}, {176, 144, 14}};
  for (const Step& step : kSteps) {
    SCOPED_TRACE(testing::Message() << step.width << "x" << step.height << " seed " << step.seed);
    Picture picture(step.width, step.height, step.seed);
    EXPECT_EQ(draw(driver, &picture.planes, nullptr), "");
    EXPECT_EQ(window_pixels(window_),
              stretched(picture.rgb(), step.width, step.height, 640, 480));
  }
  vidsurf_description d{};
  ASSERT_EQ(vidsurf_describe(driver->offscreen, &d), vidsurf_ok);
  EXPECT_EQ(d.width, 176);  // the smaller picture went into the surface there was
  driver->ops.destroy(&driver->ops);
}

// A loss in the lock or the blit restores, prints no error line, and the next draw shows it.
TEST_F(DisplayVidsurfTest, LostSurfacesAreRestored) {
  for (vidsurf_fault fault : {vidsurf_fault::lock_lost, vidsurf_fault::blit_lost}) {
    // Resets inside the loop so that the restore count starts from zero for the second fault too;
    // the check below expects exactly two per round.
    vidsurf_headless_reset();
    display_vidsurf* driver = create();
    ASSERT_NE(driver, nullptr);
    Picture picture(320, 240, 7);
    vidsurf_headless_set_fault(fault, 1);
    EXPECT_EQ(draw(driver, &picture.planes, nullptr), "");
    EXPECT_EQ(vidsurf_headless_restores(), 2);  // off-screen and primary
    // The fault was armed for one failure and the first draw used it up, so this one runs
    // undisturbed on the restored surfaces.
    EXPECT_EQ(draw(driver, &picture.planes, nullptr), "");
    EXPECT_EQ(window_pixels(window_), stretched(picture.rgb(), 320, 240, 640, 480));
    driver->ops.destroy(&driver->ops);
  }
}

// A failed description or re-set-up ends that paint without touching freed surfaces; the next
// paint, once the emulation allows it, shows the picture.
TEST_F(DisplayVidsurfTest, FailedDescriptionOrSetupDrawsNothing) {
  display_vidsurf* driver = create();
  ASSERT_NE(driver, nullptr);
  Picture picture(320, 240, 9);
  auto before = window_pixels(window_);
  vidsurf_headless_set_fault(vidsurf_fault::describe, 1);
  EXPECT_EQ(draw(driver, &picture.planes, nullptr), "Get surface description failed! hr=80004005\n");
  EXPECT_EQ(window_pixels(window_), before);
  // The picture needs a YV12 surface; neither it nor the RGB fallback can be made twice.
  vidsurf_headless_set_fault(vidsurf_fault::offscreen, 4);
  EXPECT_EQ(draw(driver, &picture.planes, nullptr), "Fatal error creating vram surface");
  EXPECT_EQ(driver->offscreen, nullptr);
  // This draw starts with no off-screen surface at all, so it has to go straight to the set-up and
  // not describe or lock a null one.
  EXPECT_EQ(draw(driver, &picture.planes, nullptr), "Fatal error creating vram surface");
  EXPECT_EQ(window_pixels(window_), before);
  EXPECT_EQ(draw(driver, &picture.planes, nullptr), "");
  EXPECT_EQ(window_pixels(window_), stretched(picture.rgb(), 320, 240, 640, 480));
  driver->ops.destroy(&driver->ops);
}

// A main window across two monitors: each device window shows its part of one picture.
TEST_F(DisplayVidsurfTest, TwoMonitorsShowTheirParts) {
  platform_display_device devices[2] = {{"DISPLAY1", true, true, false},
                                        {"DISPLAY2", true, false, false}};
  platform_monitor monitors[2] = {{{0, 0, 1920, 1080}, "DISPLAY1"},
                                  {{1920, 0, 3200, 1024}, "DISPLAY2"}};
  platform_window_headless_set_layout(devices, 2, monitors, 2);
  // The window spans x 1800 to 2200 and the monitors meet at 1920, so 1920 - 1800 = 120 columns
  // fall on the left and 280 on the right. The child windows are cut at the same place.
  platform_window* main_window = platform_window_create(platform_window_kind::top_level, nullptr,
                                                        {1800, 100, 2200, 400}, "span");
  platform_window* left =
      platform_window_create(platform_window_kind::child, main_window, {0, 0, 120, 300}, "l");
  platform_window* right =
      platform_window_create(platform_window_kind::child, main_window, {120, 0, 400, 300}, "r");
  ASSERT_NE(right, nullptr);
  testing::internal::CaptureStdout();
  display_vidsurf* first = display_vidsurf_create(120, 300, "Video device 0", 0, &left, 0, 0, 1920, 1080);
  display_vidsurf* second =
      display_vidsurf_create(280, 300, "Video device 1", 0, &right, 1920, 0, 3200, 1024);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->guid.bytes[0], 2);
  Picture picture(176, 144, 11);
  // Both draws get the main window besides their own, because the picture is stretched over the
  // full 400x300 and not over each part.
  first->ops.draw(&first->ops, main_window, left, &picture.planes, nullptr);
  second->ops.draw(&second->ops, main_window, right, &picture.planes, nullptr);
  auto whole = stretched(picture.rgb(), 176, 144, 400, 300);
  auto left_pixels = window_pixels(left), right_pixels = window_pixels(right);
  for (int32_t y = 0; y < 300; ++y)
    for (int32_t x = 0; x < 400; ++x) {
      // Column 120 of the whole is column 0 of the right window. The assertion stops at the first
      // wrong pixel, which keeps a bad picture from printing up to 120,000 failures.
      uint32_t shown = x < 120 ? left_pixels[size_t(y * 120 + x)]
                               : right_pixels[size_t(y * 280 + x - 120)];
      ASSERT_EQ(shown, whole[size_t(y * 400 + x)]) << x << "," << y;
    }
  first->ops.destroy(&first->ops);
  second->ops.destroy(&second->ops);
  platform_window_destroy(left);
  platform_window_destroy(right);
  platform_window_destroy(main_window);
}

TEST(DisplayVidsurfX11Test, NoVideoSurfacesOnX11) {
  // The server object is declared first and so is destroyed last, after the window. Where no
  // server can be started the test is skipped, not failed.
  private_xvfb server("640x480x24");
  if (!server.running()) GTEST_SKIP() << server.failure();
  ASSERT_TRUE(platform_window_use_backend(platform_backend::x11));
  platform_window* window =
      platform_window_create(platform_window_kind::top_level, nullptr, {0, 0, 64, 64}, "x");
  ASSERT_NE(window, nullptr);
  testing::internal::CaptureStdout();
  // With X11 the driver is refused with the same null result and console line as when the headless
  // emulation is disabled.
  EXPECT_EQ(display_vidsurf_create(64, 64, "Video device 0", 0, &window, 0, 0, 640, 480), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fatal error creating initialising DDraw\n");
  platform_window_destroy(window);
}

}  // namespace
