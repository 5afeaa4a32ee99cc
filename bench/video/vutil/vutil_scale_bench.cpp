// The picture scaler and the RGB conversion beside libswscale, single thread, on the sizes
// the client scales most: camera and desktop pictures to encoder sizes, decoded pictures to
// layout tiles. Each pair reports output Mpixel/s; divide ours by swscale's for the ratio.
// The fast switch is off (the engine's quiet state: full vertical filtering).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "media/base/vs_mem.h"
#include "video/vutil/vs_surface.h"
#include "video/vutil/plane_draw.h"
#include "video/vutil/surface.h"
#include "video/vutil/vutil_scale.h"

#ifdef TB_HAVE_SWSCALE
extern "C" {
#include <libswscale/swscale.h>
}
#endif

namespace {

struct Case {
  int source_width, source_height, destination_width, destination_height;
  int swscale_flags;  // the peer's filter
};

// 0: copy, 1: half, 2: quarter, 3-5: the general row (1920x1080 -> 1280x720 is bicubic in
// both); 6 and 7 are the two passes that 352x288 -> 1280x720 would take through a doubled
// temporary (6 the general row, 7 the doubling); 8 is 352x288 -> 1280x720 itself beside
// swscale's bilinear filter, where AVX2 machines run the two passes fused line by line.
constexpr int kBicubic = 4, kBilinear = 2;  // SWS_BICUBIC, SWS_BILINEAR
const Case kCases[] = {
    {1280, 720, 1280, 720, kBilinear}, {1280, 720, 640, 360, kBilinear},
    {1280, 720, 320, 180, kBilinear},  {1280, 720, 352, 288, kBicubic},
    {352, 288, 1280, 720, kBicubic},   {1920, 1080, 1280, 720, kBicubic},
    {704, 576, 1280, 720, kBicubic},   {352, 288, 704, 576, kBicubic},
    {352, 288, 1280, 720, kBilinear},
};

void fill_random(surface* picture) {
  std::mt19937 random(1);
  for (int y = 0; y < picture->height; ++y)
    for (int x = 0; x < picture->width; ++x) picture->y[y * picture->stride + x] = static_cast<uint8_t>(random());
  for (int y = 0; y < picture->height / 2; ++y)
    for (int x = 0; x < picture->width / 2; ++x) {
      picture->u[y * picture->chroma_stride + x] = static_cast<uint8_t>(random());
      picture->v[y * picture->chroma_stride + x] = static_cast<uint8_t>(random());
    }
}

void set_rate(benchmark::State& state, int width, int height) {
  state.counters["Mpixel/s"] = benchmark::Counter(
      static_cast<double>(width) * height * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height));
}

void BM_vutil_scale(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  vutil_scale_set_fast(0);
  surface* from = vs_surface_create(c.source_width, c.source_height, "bench");
  surface* to = vs_surface_create(c.destination_width, c.destination_height, "bench");
  fill_random(from);
  for (auto _ : state) {
    vutil_scale_surface(from, to);
    benchmark::DoNotOptimize(to->y[0]);
  }
  set_rate(state, c.destination_width, c.destination_height);
  vs_free(to);
  vs_free(from);
}
BENCHMARK(BM_vutil_scale)->DenseRange(0, 8);

void BM_rgb_to_yuv420(benchmark::State& state) {
  constexpr int kWidth = 1920, kHeight = 1080;
  std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4);
  std::mt19937 random(2);
  for (uint8_t& b : bgra) b = static_cast<uint8_t>(random());
  std::vector<uint8_t> planes(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
  uint8_t* y = planes.data();
  uint8_t* u = y + kWidth * kHeight;
  uint8_t* v = u + kWidth * kHeight / 4;
  for (auto _ : state) {
    rgb_to_yuv420(bgra.data(), kWidth * 4, kWidth, kHeight, y, u, v, kWidth, kWidth / 2);
    benchmark::DoNotOptimize(planes[0]);
  }
  set_rate(state, kWidth, kHeight);
}
BENCHMARK(BM_rgb_to_yuv420);

#ifdef TB_HAVE_SWSCALE

struct SwsPicture {
  SwsPicture(int width, int height, int format_bytes_per_pixel, bool yuv)
      : bytes(static_cast<size_t>(width) * height * (yuv ? 2 : format_bytes_per_pixel) + 64) {
    std::mt19937 random(3);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    if (yuv) {
      data[0] = bytes.data();
      data[1] = data[0] + static_cast<size_t>(width) * height;
      data[2] = data[1] + static_cast<size_t>(width / 2) * (height / 2);
      stride[0] = width;
      stride[1] = stride[2] = width / 2;
    } else {
      data[0] = bytes.data();
      stride[0] = width * format_bytes_per_pixel;
    }
  }
  std::vector<uint8_t> bytes;
  uint8_t* data[4] = {};
  int stride[4] = {};
};

void BM_swscale(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  SwsContext* context =
      sws_getContext(c.source_width, c.source_height, AV_PIX_FMT_YUV420P, c.destination_width,
                     c.destination_height, AV_PIX_FMT_YUV420P, c.swscale_flags, nullptr, nullptr,
                     nullptr);
  SwsPicture from(c.source_width, c.source_height, 1, true);
  SwsPicture to(c.destination_width, c.destination_height, 1, true);
  for (auto _ : state) {
    sws_scale(context, from.data, from.stride, 0, c.source_height, to.data, to.stride);
    benchmark::DoNotOptimize(to.bytes[0]);
  }
  set_rate(state, c.destination_width, c.destination_height);
  sws_freeContext(context);
}
BENCHMARK(BM_swscale)->DenseRange(0, 8);

void BM_swscale_bgra_to_yuv420(benchmark::State& state) {
  constexpr int kWidth = 1920, kHeight = 1080;
  SwsContext* context = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight,
                                       AV_PIX_FMT_YUVJ420P, kBilinear, nullptr, nullptr, nullptr);
  SwsPicture from(kWidth, kHeight, 4, false);
  SwsPicture to(kWidth, kHeight, 1, true);
  for (auto _ : state) {
    sws_scale(context, from.data, from.stride, 0, kHeight, to.data, to.stride);
    benchmark::DoNotOptimize(to.bytes[0]);
  }
  set_rate(state, kWidth, kHeight);
  sws_freeContext(context);
}
BENCHMARK(BM_swscale_bgra_to_yuv420);

#endif

}  // namespace
