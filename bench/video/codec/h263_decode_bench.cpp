// H.263 decoding speed beside ffmpeg's: CIF streams of 300 pictures at QP 2, 8 and 31 (made
// by ffmpeg when the benchmark starts) decoded by the product's decoder in this process, and
// by "ffmpeg -threads 1 -benchmark -f h263 -i s.263 -f null -", both over processor time (ours
// the benchmark's, ffmpeg's its user time), so a loaded machine skews neither. Each run
// reports frames/s of both ("fps", "ffmpeg_fps"; target: fps at least half of ffmpeg_fps).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/base/vdec_commands.h"
#include "platform/cpu.h"
#include "video/codec/h263_decoder.h"

namespace {

constexpr int pictures = 300;

std::string stream_path(int qp) { return "/tmp/tb_h263_bench_q" + std::to_string(qp) + ".263"; }

bool make_stream(int qp) {
  const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=352x288:rate=30 "
                              "-frames:v " + std::to_string(pictures) +
                              " -c:v h263 -threads 1 -g 15 -qscale:v " + std::to_string(qp) + " -f h263 " +
                              stream_path(qp);
  return std::system(command.c_str()) == 0;
}

// ffmpeg's decoding rate from its user time.
double ffmpeg_frames_per_second(int qp) {
  const std::string command =
      "ffmpeg -hide_banner -threads 1 -benchmark -f h263 -i " + stream_path(qp) + " -f null - 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  char line[512];
  double user_seconds = 0;
  while (std::fgets(line, sizeof line, pipe))
    if (const char* at = std::strstr(line, "utime=")) user_seconds = std::atof(at + 6);
  pclose(pipe);
  return user_seconds > 0 ? pictures / user_seconds : 0;
}

std::vector<std::vector<uint8_t>> cut_pictures(const std::vector<uint8_t>& data) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < data.size(); ++i)
    if (data[i] == 0 && data[i + 1] == 0 && (data[i + 2] & 0xfc) == 0x80) starts.push_back(i);
  std::vector<std::vector<uint8_t>> out;
  for (size_t n = 0; n < starts.size(); ++n)
    out.emplace_back(data.begin() + long(starts[n]), n + 1 < starts.size() ? data.begin() + long(starts[n + 1]) : data.end());
  return out;
}

void BM_H263Decode(benchmark::State& state) {
  const int qp = static_cast<int>(state.range(0));
  if (!make_stream(qp)) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  std::ifstream file(stream_path(qp), std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto pieces = cut_pictures(data);
  h263dec_params params{};
  params.width = 352;
  params.height = 288;
  params.reference_slots = 3;
  h263_decoder* decoder = h263_decoder_create(&params, platform_cpu_flags());
  for (auto _ : state) {
    for (const auto& piece : pieces) {
      h263_decoder_start(decoder, piece.data(), static_cast<int32_t>(piece.size()));
      benchmark::DoNotOptimize(h263_decode_picture(decoder));
    }
  }
  h263_decoder_destroy(decoder);
  state.SetItemsProcessed(state.iterations() * int64_t(pieces.size()));
  const double theirs = ffmpeg_frames_per_second(qp);
  state.counters["ffmpeg_fps"] = theirs;
  state.counters["fps"] = benchmark::Counter(double(state.iterations() * int64_t(pieces.size())), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_H263Decode)->Arg(2)->Arg(8)->Arg(31)->Unit(benchmark::kMillisecond);

}  // namespace
