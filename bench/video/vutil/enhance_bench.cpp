// The decoder's enhancement step on a CIF picture (post-filter, then enhance_2x2 to
// 704x576), single thread, beside libpostproc's deblocking (hb, vb) followed by libswscale's
// bicubic 2x. Each reports frames/s; divide ours by the peers' for the ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "media/base/vs_mem.h"
#include "video/vutil/vs_surface.h"
#include "video/vutil/enhance.h"
#include "video/vutil/surface.h"

#ifdef TB_HAVE_POSTPROC
extern "C" {
#include <libpostproc/postprocess.h>
#include <libswscale/swscale.h>
}
#endif

namespace {

// Times two ways of turning a decoded-looking 352x288 picture into 704x576: the project's own
// filter and upscaler and, when TB_HAVE_POSTPROC is defined, a library pair. Both benchmarks set
// up their pictures before the timed loop, pass an intermediate picture from filter to scaler, and
// report through the same rate helper.
constexpr int kWidth = 352, kHeight = 288;

// A smooth picture with 8 x 8 block offsets and a little noise, like a decoded one.
uint8_t sample(int x, int y, std::mt19937& random) {
  // On a CIF plane the sum cannot exceed 64 + 159 + 12 + 4 = 239, so the cap matters only for
  // larger planes: at (703, 575) the gradient alone adds 319.
  int value = 64 + (x + y) / 4 + ((x / 8 + y / 8) % 3) * 6 + static_cast<int>(random() % 5);
  return static_cast<uint8_t>(value > 255 ? 255 : value);
}

// Seeds afresh on each call and draws one number per visible pixel, so planes of equal size get
// equal bytes whatever their stride; row padding is not written.
void fill(uint8_t* plane, int width, int height, int stride) {
  std::mt19937 random(1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) plane[y * stride + x] = sample(x, y, random);
}

void set_rate(benchmark::State& state) {
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_enhance_cif_postfilter_2x2(benchmark::State& state) {
  enh_set_threshold(10);
  surface* from = vs_surface_create(kWidth, kHeight, "bench");
  surface* filtered = vs_surface_create(kWidth, kHeight, "bench");
  surface* to = vs_surface_create(2 * kWidth, 2 * kHeight, "bench");
  fill(from->y, kWidth, kHeight, from->stride);
  fill(from->u, kWidth / 2, kHeight / 2, from->chroma_stride);
  fill(from->v, kWidth / 2, kHeight / 2, from->chroma_stride);
  for (auto _ : state) {
    benchmark::DoNotOptimize(enh_postprocess_apply(from, filtered, 0));
    benchmark::DoNotOptimize(enh_upscale_dispatch(filtered, to));
  }
  set_rate(state);
  vs_free(to);
  vs_free(filtered);
  vs_free(from);
}
BENCHMARK(BM_enhance_cif_postfilter_2x2);

#ifdef TB_HAVE_POSTPROC

// One 4:2:0 picture in a single buffer: at 352x288 the chroma planes start at bytes 101376 and
// 126720 and end at 152064, leaving 64 spare. A copy would still point into the first object's
// buffer, so pass it by reference.
struct Planes {
  Planes(int width, int height) : bytes(static_cast<size_t>(width) * height * 3 / 2 + 64) {
    data[0] = bytes.data();
    data[1] = data[0] + static_cast<size_t>(width) * height;
    data[2] = data[1] + static_cast<size_t>(width / 2) * (height / 2);
    stride[0] = width;
    stride[1] = stride[2] = width / 2;
    fill(data[0], width, height, width);
    fill(data[1], width / 2, height / 2, width / 2);
    fill(data[2], width / 2, height / 2, width / 2);
  }
  std::vector<uint8_t> bytes;
  uint8_t* data[3] = {};
  int stride[3] = {};
};

void BM_postproc_swscale_cif_2x(benchmark::State& state) {
  pp_context* context = pp_get_context(kWidth, kHeight, PP_CPU_CAPS_AUTO | PP_FORMAT_420);
  pp_mode* mode = pp_get_mode_by_name_and_quality("hb,vb", PP_QUALITY_MAX);
  SwsContext* scaler = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, 2 * kWidth,
                                      2 * kHeight, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                      nullptr, nullptr);
  Planes from(kWidth, kHeight), filtered(kWidth, kHeight), to(2 * kWidth, 2 * kHeight);
  // One entry per 16x16 block plus a spare column and row: 23 x 19 = 437. The same 23 is passed
  // below as the table's stride.
  std::vector<int8_t> quantisers(static_cast<size_t>(kWidth / 16 + 1) * (kHeight / 16 + 1), 10);
  const uint8_t* source[3] = {from.data[0], from.data[1], from.data[2]};
  // Points at the filter's output planes, so the scaler reads what was just deblocked; a separate
  // array is needed because uint8_t** does not convert to const uint8_t**.
  const uint8_t* middle[3] = {filtered.data[0], filtered.data[1], filtered.data[2]};
  for (auto _ : state) {
    pp_postprocess(source, from.stride, filtered.data, filtered.stride, kWidth, kHeight,
                   quantisers.data(), kWidth / 16 + 1, mode, context, 0);
    sws_scale(scaler, middle, filtered.stride, 0, kHeight, to.data, to.stride);
    benchmark::DoNotOptimize(to.bytes[0]);
  }
  set_rate(state);
  sws_freeContext(scaler);
  pp_free_mode(mode);
  pp_free_context(context);
}
BENCHMARK(BM_postproc_swscale_cif_2x);

#endif

}  // namespace
