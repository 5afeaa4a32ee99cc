// One composition of the client's 1280 x 720 layout per frame beside ffmpeg's overlay chain
// placing the same raw pictures: the backdrop full size on layer 2, the far end at 1280 x 720
// on layer 3 and a quarter-size self view at 70 % of the width and height on layer 5, every
// source with a new picture each frame. ffmpeg runs "-threads 1 -benchmark" over raw files of
// the same pictures (made by ffmpeg when the benchmark starts) with two overlay filters and
// a null output; both sides are timed over processor time (ours the benchmark's, ffmpeg's its
// user time). Reports frames/s of both ("fps", "ffmpeg_fps"; target: fps at least ffmpeg_fps).
// ffmpeg's overlay blends every sample even for inputs without alpha, where ours copies the
// opaque rectangles, so the ratio is large; the pictures' reading costs ffmpeg little user
// time beside it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/engine/vs_compose.h"
#include "media/base/vs_object.h"
#include "media/engine/vstream.h"
#include "media/engine/vstream_port.h"
#include "video/vutil/surface.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr int kSelfWidth = kWidth / 4, kSelfHeight = kHeight / 4;
constexpr int kSelfX = kWidth * 7 / 10 & ~7, kSelfY = kHeight * 7 / 10 & ~1;
constexpr int kFrames = 100;

const std::string kDirectory = "/tmp/tb_compose_bench";

bool make(const std::string& name, const std::string& source, int width, int height) {
  const char* options = source.find('=') == std::string::npos ? "=" : ":";
  const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i " + source +
                              options + "size=" + std::to_string(width) + "x" + std::to_string(height) +
                              ":rate=30 -frames:v " + std::to_string(kFrames) +
                              " -pix_fmt yuv420p -f rawvideo " + kDirectory + "/" + name;
  return std::system(command.c_str()) == 0;
}

std::vector<uint8_t> read_all(const std::string& name) {
  std::ifstream file(kDirectory + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

double ffmpeg_frames_per_second() {
  const std::string raw = " -f rawvideo -pix_fmt yuv420p -s ";
  const std::string command =
      "ffmpeg -hide_banner -threads 1 -filter_threads 1 -benchmark" + raw + "1280x720 -i " +
      kDirectory + "/bg.yuv" + raw + "1280x720 -i " + kDirectory + "/far.yuv" + raw +
      "320x180 -i " + kDirectory + "/self.yuv -filter_complex "
      "\"[0][1]overlay=0:0:format=yuv420[a];[a][2]overlay=" +
      std::to_string(kSelfX) + ":" + std::to_string(kSelfY) + ":format=yuv420\" -f null - 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  char line[512];
  double user_seconds = 0;
  while (std::fgets(line, sizeof line, pipe))
    if (const char* at = std::strstr(line, "utime=")) user_seconds = std::atof(at + 6);
  pclose(pipe);
  return user_seconds > 0 ? kFrames / user_seconds : 0;
}

// A picture source: one frame of a raw file at a time, a new frame counter each frame.
struct Source {
  vs_object header{};
  vs_frame_port::output out{};
  std::vector<uint8_t> frames;
  int width = 0, height = 0;
  surface picture{};
  int next = 0;

  void load(const std::string& name, int w, int h) {
    frames = read_all(name);
    width = w;
    height = h;
    out.owner = this;
    out.get_picture = [](void* owner, surface** picture) {
      *picture = &static_cast<Source*>(owner)->picture;
      return true;
    };
  }
  bool loaded() const { return frames.size() >= size_t(width) * height * 3 / 2 * kFrames; }
  void advance() {
    uint8_t* block = frames.data() + size_t(next) * width * height * 3 / 2;
    surface_init_i420(width, height, &picture, block);
    next = (next + 1) % kFrames;
    ++out.frame_counter;
  }
};

struct Place {
  Source* source;
  int index, x, y, width, height, layer;
};

// The pictures, the engine and the layout, made once for every run of the benchmark; null
// with the reason when something could not be made.
struct Layout {
  Source backdrop, far_end, self_view;
  vs_compose* compose = nullptr;
  vs_frame_port::input display{vs_frame_input_disconnected_marker, nullptr, 0, nullptr};
  Place places[3] = {{&backdrop, 0, 0, 0, kWidth, kHeight, 2},
                     {&far_end, 8, 0, 0, kWidth, kHeight, 3},
                     {&self_view, 9, kSelfX, kSelfY, kSelfWidth, kSelfHeight, 5}};
  double ffmpeg_fps = 0;
  const char* error = nullptr;

  Layout() {
    if (std::system(("mkdir -p " + kDirectory).c_str()) != 0 ||
        !make("bg.yuv", "color=c=black", kWidth, kHeight) ||
        !make("far.yuv", "testsrc2", kWidth, kHeight) ||
        !make("self.yuv", "testsrc", kSelfWidth, kSelfHeight)) {
      error = "ffmpeg could not make the pictures";
      return;
    }
    backdrop.load("bg.yuv", kWidth, kHeight);
    far_end.load("far.yuv", kWidth, kHeight);
    self_view.load("self.yuv", kSelfWidth, kSelfHeight);
    if (!backdrop.loaded() || !far_end.loaded() || !self_view.loaded()) {
      error = "the raw pictures could not be read";
      return;
    }
    ffmpeg_fps = ffmpeg_frames_per_second();
    vs_set_thread_mode_for_tests(vs_thread_mode::stepped);
    vs_init();
    compose = vs_compose_create(1, kWidth, kHeight);
    if (!vs_frame_connect(vs_compose_get_output(compose), &display)) {
      error = "no display connection";
      return;
    }
    for (const Place& place : places) {
      place.source->advance();
      if (!vs_frame_connect(&place.source->out, vs_compose_release_input(compose, place.index))) {
        error = "no source connection";
        return;
      }
      vs_compose_configure(compose, place.index, place.x, place.y, place.width, place.height,
                           255, place.layer, vs_compose_visible);
    }
  }
};

void BM_ComposeLayout(benchmark::State& state) {
  static Layout layout;
  if (layout.error) {
    state.SkipWithError(layout.error);
    return;
  }
  vs_object* object = vs_compose_object(layout.compose);
  for (auto _ : state) {
    for (const Place& place : layout.places) place.source->advance();
    vs_compose_run(object, 0);
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["ffmpeg_fps"] = layout.ffmpeg_fps;
}
BENCHMARK(BM_ComposeLayout)->Unit(benchmark::kMicrosecond);

}  // namespace
