// The display path's conversions beside libswscale, one thread: yuv420_to_rgb32 against
// swscale's yuv420p to bgr0, and the area-averaging stretch against swscale's area scaler
// on 32-bit pictures; on the camera side yuy2_to_i420 against swscale's yuyv422 to yuv420p.
// Ratios are reported as Mpixel/s of each side (items per second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "devices/canvas.h"
#include "devices/camera_capture.h"
#include "platform/window.h"

#ifdef TB_HAVE_SWSCALE
extern "C" {
#include <libswscale/swscale.h>
}
#endif

namespace {

// Times picture conversions and scaling on random pictures, with libswscale doing the matching
// work where the build has it. Buffers, random content and scaler contexts are prepared before the
// timed loop, which then holds a single conversion call and a memory barrier that keeps the
// compiler from dropping its writes. The random generators have fixed seeds, so a benchmark sees
// the same picture in every run. Items are pixels of the target picture.
struct Yuv {
  int width, height;
  // The order matters: members are initialised as declared, and v takes its size from u, so u has
  // to come before it.
  std::vector<uint8_t> y, u, v;
  // The chroma planes have half the width and half the height: 1280 x 720 gives 921600 luma bytes
  // and 230400 for each chroma plane. The sizes are meant to be even, since halving drops an odd
  // row or column.
  Yuv(int w, int h) : width(w), height(h), y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size()) {
    std::mt19937 random(1);
    for (auto* plane : {&y, &u, &v})
      for (uint8_t& s : *plane) s = static_cast<uint8_t>(16 + random() % 220);
  }
};

void BM_yuv420_to_rgb32(benchmark::State& state) {
  Yuv in(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  canvas* out = canvas_create(in.width, in.height);
  for (auto _ : state) {
    // Strides are in bytes: the planes are packed without padding, so they equal the plane widths,
    // while the target's stride is asked of the canvas.
    yuv420_to_rgb32(in.y.data(), in.u.data(), in.v.data(), in.width, in.width / 2, in.width,
                    in.height, reinterpret_cast<uint8_t*>(out->pixels), canvas_stride(out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * in.width * in.height);
  canvas_destroy(out);
}
BENCHMARK(BM_yuv420_to_rgb32)->Args({1280, 720})->Args({1920, 1072});

// Arguments: target width and height, then the source's.
void BM_stretch_halftone(benchmark::State& state) {
  const int source_width = static_cast<int>(state.range(2));
  const int source_height = static_cast<int>(state.range(3));
  std::vector<uint32_t> source(size_t(source_width) * source_height);
  std::mt19937 random(2);
  // The mask leaves 24 random bits of colour and a zero top byte in each pixel.
  for (uint32_t& p : source) p = random() & 0xFFFFFF;
  int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  std::vector<uint32_t> out(size_t(width) * height);
  for (auto _ : state) {
    // The target rectangle covers the whole output, so every output pixel is drawn. The source
    // stride is in bytes, 1280 * 4 = 5120 for a row of 1280 pixels.
    platform_stretch(out.data(), width, width, height, {0, 0, width, height}, source.data(),
                     source_width, source_height, source_width * 4,
                     platform_stretch_mode::halftone);
    benchmark::ClobberMemory();
  }
  // Target pixels are counted, not source pixels: shrinking 1280 x 720 to 800 x 600 counts as
  // 480000 per pass. BM_swscale_area counts the same way.
  state.SetItemsProcessed(state.iterations() * width * height);
}
// The first two rows have the same sizes as those of BM_swscale_area and can be compared with it;
// the two with a 640 x 480 source stand alone.
BENCHMARK(BM_stretch_halftone)
    ->Args({1920, 1080, 1280, 720})
    ->Args({800, 600, 1280, 720})
    ->Args({800, 600, 640, 480})    // the VGA camera picture onto the default window
    ->Args({1280, 960, 640, 480});  // doubled

void BM_yuy2_to_i420(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  std::vector<uint8_t> packed(size_t(width) * height * 2);
  std::mt19937 random(3);
  for (uint8_t& s : packed) s = static_cast<uint8_t>(random());
  // Packed input takes 2 bytes per pixel and planar output one and a half. At 640 x 480, u starts
  // at byte 307200 and v at 307200 + 76800 = 384000 of the 460800.
  std::vector<uint8_t> planes(size_t(width) * height * 3 / 2);
  uint8_t* y = planes.data();
  uint8_t* u = y + size_t(width) * height;
  uint8_t* v = u + size_t(width / 2) * (height / 2);
  for (auto _ : state) {
    yuy2_to_i420(packed.data(), width * 2, width, height, y, u, v, width, width / 2);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * width * height);
}
BENCHMARK(BM_yuy2_to_i420)->Args({640, 480})->Args({1280, 720});

#ifdef TB_HAVE_SWSCALE
void BM_swscale_yuyv422_to_yuv420p(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  std::vector<uint8_t> packed(size_t(width) * height * 2);
  // The same seed and fill as in BM_yuy2_to_i420, so both converters read identical bytes.
  std::mt19937 random(3);
  for (uint8_t& s : packed) s = static_cast<uint8_t>(random());
  std::vector<uint8_t> planes(size_t(width) * height * 3 / 2);
  // Source and target have the same size, so only the format changes and no scaling takes place.
  SwsContext* context = sws_getContext(width, height, AV_PIX_FMT_YUYV422, width, height,
                                       AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
  const uint8_t* source[1] = {packed.data()};
  const int source_strides[1] = {width * 2};
  // The v plane follows the full luma plane and the quarter-size u plane, hence 5 / 4: 307200 * 5
  // / 4 = 384000, the same layout as in BM_yuy2_to_i420.
  uint8_t* destination[3] = {planes.data(), planes.data() + size_t(width) * height,
                             planes.data() + size_t(width) * height * 5 / 4};
  const int destination_strides[3] = {width, width / 2, width / 2};
  for (auto _ : state) {
    sws_scale(context, source, source_strides, 0, height, destination, destination_strides);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * width * height);
  sws_freeContext(context);
}
BENCHMARK(BM_swscale_yuyv422_to_yuv420p)->Args({640, 480})->Args({1280, 720});

void BM_swscale_yuv420p_to_bgr0(benchmark::State& state) {
  // Built by the same constructor with the same seed, so the input matches that of
  // BM_yuv420_to_rgb32 at equal sizes.
  Yuv in(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<uint8_t> out(size_t(in.width) * in.height * 4);
  SwsContext* context = sws_getContext(in.width, in.height, AV_PIX_FMT_YUV420P, in.width,
                                       in.height, AV_PIX_FMT_BGR0, SWS_POINT, nullptr, nullptr,
                                       nullptr);
  const uint8_t* planes[3] = {in.y.data(), in.u.data(), in.v.data()};
  const int strides[3] = {in.width, in.width / 2, in.width / 2};
  uint8_t* destination[1] = {out.data()};
  // The output is one packed plane of 4 bytes per pixel, so a row of 1280 pixels takes 5120 bytes.
  const int destination_strides[1] = {in.width * 4};
  for (auto _ : state) {
    sws_scale(context, planes, strides, 0, in.height, destination, destination_strides);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * in.width * in.height);
  sws_freeContext(context);
}
BENCHMARK(BM_swscale_yuv420p_to_bgr0)->Args({1280, 720})->Args({1920, 1072});

void BM_swscale_area(benchmark::State& state) {
  // The source is fixed at 1280 x 720, and the arguments give only the target size. All four bytes
  // of a pixel are random here, so the content differs from BM_stretch_halftone although the size
  // is the same.
  std::vector<uint8_t> source(size_t(1280) * 720 * 4);
  std::mt19937 random(2);
  for (uint8_t& b : source) b = static_cast<uint8_t>(random());
  int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  std::vector<uint8_t> out(size_t(width) * height * 4);
  SwsContext* context = sws_getContext(1280, 720, AV_PIX_FMT_BGR0, width, height, AV_PIX_FMT_BGR0,
                                       SWS_AREA, nullptr, nullptr, nullptr);
  const uint8_t* planes[1] = {source.data()};
  const int strides[1] = {1280 * 4};
  uint8_t* destination[1] = {out.data()};
  const int destination_strides[1] = {width * 4};
  for (auto _ : state) {
    // Starting at row 0 with 720 rows passes the whole source in one call, so each pass yields a
    // complete target picture.
    sws_scale(context, planes, strides, 0, 720, destination, destination_strides);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * width * height);
  sws_freeContext(context);
}
BENCHMARK(BM_swscale_area)->Args({1920, 1080})->Args({800, 600});
#endif

}  // namespace
