// H.263 encoding speed and efficiency beside ffmpeg's encoder: 300 CIF pictures of testsrc2 and
// of a textured pan (made by ffmpeg when the benchmark starts), coded by the product's encoder
// in this process and by "ffmpeg -threads 1 -benchmark -c:v h263 -qscale:v Q" (or -b:v 384k),
// both over processor time (ours the benchmark's, ffmpeg's its user time). Each run reports
// frames/s of both ("fps", "ffmpeg_fps"; target: fps at least 0.8 of ffmpeg_fps) and the bits
// and mean luma PSNR of both; the BD-rate run fits both rate-distortion curves over Q 4, 8, 12
// and 20 and reports the bits ours needs for equal PSNR ("bd_rate_percent"; target at most
// +30).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/base/venc_commands.h"
#include "platform/cpu.h"
#include "video/codec/h263_encoder.h"
#include "video/vutil/surface.h"

namespace {

constexpr int pictures = 300;
constexpr int width = 352, height = 288;
constexpr size_t frame_bytes = size_t(width) * height * 3 / 2;

struct clip {
  const char* name;
  const char* graph;
};
constexpr clip clips[] = {{"testsrc2", "testsrc2=size=352x288:rate=30"},
                          {"pan", "cellauto=s=704x576:rate=30,crop=352:288:t*40:t*20"}};

std::string clip_path(int which) { return std::string("/tmp/tb_h263_enc_bench_") + clips[which].name + ".yuv"; }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

const std::vector<uint8_t>& source(int which) {
  static std::vector<uint8_t> sources[2];
  if (sources[which].empty()) {
    const std::string command = std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i ") +
                                clips[which].graph + " -frames:v " + std::to_string(pictures) +
                                " -pix_fmt yuv420p -f rawvideo " + clip_path(which);
    if (std::system(command.c_str()) == 0) sources[which] = read_file(clip_path(which));
  }
  return sources[which];
}

double luma_psnr(const uint8_t* a, const uint8_t* b, ptrdiff_t b_stride) {
  double sum = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int d = a[y * width + x] - b[y * b_stride + x];
      sum += d * d;
    }
  return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * width * height / sum);
}

struct result {
  double bits = 0;
  double psnr = 0;  // mean luma PSNR of the coded pictures
  double fps = 0;
};

// Our encoder over the clip: qp > 0 fixed, else 384 kbit/s.
result ours(const std::vector<uint8_t>& clip, int qp, bool measure_psnr) {
  h263_create_words words{};
  words.width = width;
  words.height = height;
  words.reference_slots = 1;
  words.core_word = 132;
  words.bitstream_bytes = 1 << 20;
  words.packetiser_variant = 1;
  h263_encoder* e = h263_encoder_create(&words, platform_cpu_flags());
  rc_params params{};
  params.enabled = qp == 0;
  params.bits_per_frame = 384000 / 30;
  params.max_picture_interval = 1;
  params.start_quantiser = qp ? qp : 10;
  params.buffer_frames = 3;
  params.min_quantiser = qp ? qp : 2;
  params.max_quantiser = qp ? qp : 31;
  rc_configure(&e->rc, &params);
  result r;
  int coded = 0;
  surface input{};
  for (int n = 0; n < pictures; ++n) {
    const uint8_t* frame = clip.data() + n * frame_bytes;
    surface_init_i420(width, height, &input, const_cast<uint8_t*>(frame));
    h263_enc_set_input(e, &input);
    benchmark::DoNotOptimize(h263_encode_picture(e));
    const uint32_t bits = bitstream_out_bit_count(&e->state.writer);
    r.bits += bits;
    surface recon{};
    if (measure_psnr && bits && h263_enc_reconstruction(e, &recon)) {
      r.psnr += luma_psnr(frame, recon.y, recon.stride);
      ++coded;
    }
  }
  if (coded) r.psnr /= coded;
  h263_encoder_destroy(e);
  return r;
}

// ffmpeg's encoder: its bits, the PSNR of its decode and its rate from its user time (the
// median of five runs).
result theirs(int which, int qp) {
  const std::string out = "/tmp/tb_h263_enc_bench_ffmpeg.263", decoded = "/tmp/tb_h263_enc_bench_ffmpeg.yuv";
  const std::string rate = qp ? "-qscale:v " + std::to_string(qp) : std::string("-b:v 384k");
  const std::string command = "ffmpeg -hide_banner -threads 1 -benchmark -y -f rawvideo -pix_fmt yuv420p -s 352x288 "
                              "-r 30 -i " + clip_path(which) + " -c:v h263 -threads 1 " + rate + " -f h263 " + out +
                              " 2>&1";
  result r;
  std::vector<double> rates;
  for (int run = 0; run < 5; ++run) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    char line[512];
    double user_seconds = 0;
    while (std::fgets(line, sizeof line, pipe))
      if (const char* at = std::strstr(line, "utime=")) user_seconds = std::atof(at + 6);
    pclose(pipe);
    rates.push_back(user_seconds > 0 ? pictures / user_seconds : 0);
  }
  std::sort(rates.begin(), rates.end());
  r.fps = rates[2];
  r.bits = double(read_file(out).size()) * 8;
  const std::string decode = "ffmpeg -hide_banner -loglevel error -y -f h263 -i " + out +
                             " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + decoded;
  if (std::system(decode.c_str()) != 0) return r;
  const std::vector<uint8_t> pictures_out = read_file(decoded), &clip = source(which);
  const size_t count = std::min(pictures_out.size(), clip.size()) / frame_bytes;
  for (size_t n = 0; n < count; ++n)
    r.psnr += luma_psnr(clip.data() + n * frame_bytes, pictures_out.data() + n * frame_bytes, width);
  if (count) r.psnr /= double(count);
  return r;
}

void BM_H263Encode(benchmark::State& state) {
  const int which = int(state.range(0)), qp = int(state.range(1));
  const std::vector<uint8_t>& clip = source(which);
  if (clip.size() != pictures * frame_bytes) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ours(clip, qp, false));
  // Over processor time, as ffmpeg's.
  state.counters["fps"] = benchmark::Counter(double(state.iterations() * pictures), benchmark::Counter::kIsRate);
  const result mine = ours(clip, qp, true), peer = theirs(which, qp);
  state.counters["ffmpeg_fps"] = peer.fps;
  state.counters["kbit"] = mine.bits / 1000;
  state.counters["ffmpeg_kbit"] = peer.bits / 1000;
  state.counters["psnr"] = mine.psnr;
  state.counters["ffmpeg_psnr"] = peer.psnr;
  state.SetLabel(clips[which].name);
}
BENCHMARK(BM_H263Encode)
    ->ArgsProduct({{0, 1}, {4, 8, 12, 20, 0}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(5);

// The cubic through four (PSNR, log rate) points, integrated over [low, high].
double integral(const std::array<double, 4>& psnr, const std::array<double, 4>& log_rate, double low, double high) {
  // Lagrange form integrated numerically (Simpson, fine steps): the curve is smooth.
  auto at = [&](double x) {
    double sum = 0;
    for (int i = 0; i < 4; ++i) {
      double term = log_rate[size_t(i)];
      for (int j = 0; j < 4; ++j)
        if (j != i) term *= (x - psnr[size_t(j)]) / (psnr[size_t(i)] - psnr[size_t(j)]);
      sum += term;
    }
    return sum;
  };
  constexpr int steps = 200;
  const double h = (high - low) / steps;
  double sum = at(low) + at(high);
  for (int k = 1; k < steps; ++k) sum += (k % 2 ? 4 : 2) * at(low + k * h);
  return sum * h / 3;
}

void BM_H263EncodeBdRate(benchmark::State& state) {
  const int which = int(state.range(0));
  const std::vector<uint8_t>& clip = source(which);
  if (clip.size() != pictures * frame_bytes) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  std::array<double, 4> mine_psnr{}, mine_rate{}, peer_psnr{}, peer_rate{};
  const int qps[4] = {4, 8, 12, 20};
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      const result mine = ours(clip, qps[i], true), peer = theirs(which, qps[i]);
      mine_psnr[size_t(i)] = mine.psnr;
      mine_rate[size_t(i)] = std::log(mine.bits);
      peer_psnr[size_t(i)] = peer.psnr;
      peer_rate[size_t(i)] = std::log(peer.bits);
    }
  }
  const double low = std::max(*std::min_element(mine_psnr.begin(), mine_psnr.end()),
                              *std::min_element(peer_psnr.begin(), peer_psnr.end()));
  const double high = std::min(*std::max_element(mine_psnr.begin(), mine_psnr.end()),
                               *std::max_element(peer_psnr.begin(), peer_psnr.end()));
  if (high <= low) {
    state.SkipWithError("the PSNR ranges do not overlap");
    return;
  }
  const double difference =
      (integral(mine_psnr, mine_rate, low, high) - integral(peer_psnr, peer_rate, low, high)) / (high - low);
  state.counters["bd_rate_percent"] = (std::exp(difference) - 1) * 100;
  state.SetLabel(clips[which].name);
}
BENCHMARK(BM_H263EncodeBdRate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
