// h264_decode_peers_bench: our H.264 decoder against libavcodec's h264 decoder (thread_count
// 1) on the same streams, decoded from memory one access unit at a time in one run. Streams
// (made in the set-up from ffmpeg's testsrc2 clip): x264 Baseline superfast at 640x368 and 768
// kbit/s and at 1280x720 and 1.5 and 4 Mbit/s, x264 ultrafast with --slice-max-size 1350 at
// 1280x720, and our own encoder at 1280x720 and 1.5 Mbit/s; then the codec benchmark's
// camera-like clip at 1.2 Mbit/s by x264 superfast and by our encoder (the very stream that
// benchmark's instance table decodes). Each decoder keeps the fastest of
// five passes, the two decoders' passes alternating; the table gives fps and the 99th
// percentile of the time per frame for both and ours/libavcodec (fps ratio). A last row
// decodes the stream tool's 1280x720 P-picture stream (16x16 macroblocks with random vectors)
// in the alternative reconstruction mode against the standard mode, same stream, same run.
//
// With --lists FILE WIDTH HEIGHT it decodes only the packet lists in FILE (as
// h264_codec_peers_bench --save-lists writes them), the same way.
//
// Run pinned: taskset -c N build-bench/bin/h264_decode_peers_bench. It needs ffmpeg, x264 and
// python3 on the path; without libavcodec's development files the peer column stays empty.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/video/h264/h264_instance_bench.h"
#include "media/base/alg.h"
#include "media/base/mmgr.h"
#include "platform/cpu.h"
#include "video/codec/rate_control.h"
#include "video/codec/vpacket_rx.h"
#include "video/h264/h264_dec_picture.h"
#include "video/h264/h264_enc_alg.h"
#include "video/vutil/surface.h"

#if defined(TB_HAVE_AVCODEC)
extern "C" {
#include <libavcodec/avcodec.h>
}
#endif

namespace {

constexpr int kFrames = 150, kAltFrames = 20, kPasses = 5;
const std::string kTool = std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py";

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

bool run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  std::fprintf(stderr, "h264_decode_peers_bench: failed: %s\n", command.c_str());
  return false;
}

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  bytes data(in ? size_t(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
  return data;
}

// One stream both ways: packet lists for ours, Annex B access units for libavcodec.
struct stream {
  std::string name;
  int width = 0, height = 0;
  std::vector<bytes> lists;
  std::vector<bytes> units;
};

// Splits a file of packet lists (each ended by FF FF BE EF) and builds each list's Annex B
// access unit from its single NAL unit packets.
void split_lists(const bytes& file, stream* out) {
  bytes list, unit;
  for (size_t at = 0; at + 4 <= file.size();) {
    const size_t length = size_t(file[at]) << 8 | file[at + 1];
    if (length == h264_packet_list_end) {
      list.insert(list.end(), file.begin() + long(at), file.begin() + long(at + 4));
      // A list without packets (a frame the encoder did not code) is no access unit: an empty
      // packet would end libavcodec's stream.
      if (!unit.empty()) {
        out->lists.push_back(std::move(list));
        out->units.push_back(std::move(unit));
      }
      list.clear();
      unit.clear();
      at += 4;
      continue;
    }
    const size_t entry = (4 + length + 3) & ~size_t{3};
    if (at + entry > file.size() || length < 13) break;
    list.insert(list.end(), file.begin() + long(at), file.begin() + long(at + entry));
    unit.insert(unit.end(), {0, 0, 0, 1});
    unit.insert(unit.end(), file.begin() + long(at + 4 + 12), file.begin() + long(at + 4 + length));
    at += entry;
  }
}

bool lists_from_annexb(const std::string& annexb, stream* out) {
  if (!run("python3 " + kTool + " annexb-to-lists " + annexb + " " + annexb + ".lists"))
    return false;
  split_lists(read_file(annexb + ".lists"), out);
  return !out->lists.empty();
}

// Our encoder's stream of `frames` at `rate` bit/s, driven through its algorithm instance as
// the video encoder object drives it (2, 6, 8, 11, 12, 7 per frame).
void keep_packet(void* user, uint8_t* packet, int32_t length, uint32_t*) {
  static_cast<std::vector<bytes>*>(user)->emplace_back(packet, packet + length);
}

bool encode_ours(const std::vector<bytes>& frames, int width, int height, int32_t rate,
                 stream* out) {
  std::vector<bytes> packets;
  bytes buffer(2048);
  venc_packet_sink sink{1400, &packets, buffer.data(), &keep_packet, int32_t(buffer.size())};
  const video_enc_params params{sizeof(video_enc_params), width, height, 30, 0};
  const alg_handle handle = ALG_create(&h264enc_alg, 0, &params);
  if (handle == 0) return false;
  ALG_activate(handle);
  rc_params rate_params = h264_bench_call_rate(rate, h264_bench_call_quantiser_ceiling);
  (void)ALG_control(handle, venc_cmd_rate, &rate_params);
  ALG_deactivate(handle);
  for (const bytes& frame : frames) {
    surface picture{};
    surface_init_i420(width, height, &picture, const_cast<uint8_t*>(frame.data()));
    packets.clear();
    h264_instance_encode_picture(handle, &picture, &sink);
    if (packets.empty()) continue;
    bytes list, unit;
    h264_instance_pack(packets, &unit, &list);
    out->lists.push_back(std::move(list));
    out->units.push_back(std::move(unit));
  }
  ALG_activate(handle);
  (void)ALG_control(handle, venc_cmd_before_delete, nullptr);
  ALG_deactivate(handle);
  ALG_delete(handle);
  return !out->lists.empty();
}

// A pass's frame count, total seconds and 99th percentile seconds per frame.
struct timing {
  int frames = 0;
  double seconds = 1e30;
  double p99 = 0;
  double fps() const { return seconds > 0 && seconds < 1e29 ? frames / seconds : 0; }
};

timing summarise(std::vector<double> per_frame) {
  timing t;
  t.frames = int(per_frame.size());
  t.seconds = 0;
  for (double s : per_frame) t.seconds += s;
  std::sort(per_frame.begin(), per_frame.end());
  if (!per_frame.empty())
    t.p99 = per_frame[std::min(per_frame.size() - 1, per_frame.size() * 99 / 100)];
  return t;
}

// Keeps the faster of two passes (each with its own p99).
void keep_faster(timing* best, const timing& pass) {
  if (pass.seconds < best->seconds) *best = pass;
}

timing decode_ours(const stream& s, bool alternative) {
  auto decoder = std::make_unique<h264_decoder>();
  h264_decoder_init(decoder.get(), s.width, s.height, platform_cpu_flags());
  h264_decoder_set_alternative(decoder.get(), alternative, false);
  std::vector<double> per_frame;
  for (const bytes& list : s.lists) {
    const auto start = clock_type::now();
    (void)h264_decode_access_unit(decoder.get(), list.data(), int32_t(list.size()));
    per_frame.push_back(seconds_since(start));
  }
  return summarise(per_frame);
}

#if defined(TB_HAVE_AVCODEC)
// `padded`: the stream's access units with the input padding libavcodec reads behind them.
timing decode_libavcodec(const stream& s, std::vector<bytes>& padded) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = 1;
  if (avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    return timing{};
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<double> per_frame;
  for (size_t n = 0; n < padded.size(); ++n) {
    const auto start = clock_type::now();
    packet->data = padded[n].data();
    packet->size = int(s.units[n].size());
    avcodec_send_packet(context, packet);
    while (avcodec_receive_frame(context, frame) == 0) {
    }
    per_frame.push_back(seconds_since(start));
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return summarise(per_frame);
}
#endif

void print_header() {
  std::printf("%-30s %6s %9s %9s %9s %9s %8s\n", "stream", "frames", "ours fps", "ours p99",
              "lavc fps", "lavc p99", "ratio");
}

// One row: ours against libavcodec on a stream. Passes alternate between the decoders, so
// that a busy spell of the machine falls on both; each keeps its fastest pass.
void compare(const stream& s) {
  timing ours;
#if defined(TB_HAVE_AVCODEC)
  std::vector<bytes> padded;
  for (const bytes& unit : s.units) {
    padded.push_back(unit);
    padded.back().resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  }
  timing peer;
  for (int pass = 0; pass < kPasses; ++pass) {
    keep_faster(&ours, decode_ours(s, false));
    keep_faster(&peer, decode_libavcodec(s, padded));
  }
  std::printf("%-30s %6d %9.1f %7.2fms %9.1f %7.2fms %7.2fx\n", s.name.c_str(), ours.frames,
              ours.fps(), 1000 * ours.p99, peer.fps(), 1000 * peer.p99,
              peer.fps() > 0 ? ours.fps() / peer.fps() : 0);
#else
  for (int pass = 0; pass < kPasses; ++pass) keep_faster(&ours, decode_ours(s, false));
  std::printf("%-30s %6d %9.1f %7.2fms %9s %9s %8s\n", s.name.c_str(), ours.frames, ours.fps(),
              1000 * ours.p99, "-", "-", "-");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  ALG_init(get_default_mmgr());
  if (argc == 5 && std::string(argv[1]) == "--lists") {
    stream s{argv[2], std::atoi(argv[3]), std::atoi(argv[4]), {}, {}};
    split_lists(read_file(argv[2]), &s);
    if (s.lists.empty() || s.width <= 0 || s.height <= 0) {
      std::fprintf(stderr, "h264_decode_peers_bench: no packet lists in %s\n", argv[2]);
      return 1;
    }
    print_header();
    compare(s);
    return 0;
  }
  char pattern[] = "/tmp/h264_decode_peers_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  struct clip_size {
    int width, height;
  };
  for (const clip_size c : {clip_size{640, 368}, clip_size{1280, 720}}) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    if (!run("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=" + size + ":rate=30 -frames:v " +
             std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo -y " + dir + "/" + size +
             ".yuv"))
      return 1;
  }
  struct x264_stream {
    const char* name;
    int width, height;
    const char* options;
  };
  const x264_stream x264_streams[] = {
      {"x264 superfast 640x368 768k", 640, 368, "--preset superfast --bitrate 768"},
      {"x264 superfast 720p 1.5M", 1280, 720, "--preset superfast --bitrate 1500"},
      {"x264 superfast 720p 4M", 1280, 720, "--preset superfast --bitrate 4000"},
      {"x264 ultrafast 720p slices", 1280, 720, "--preset ultrafast --slice-max-size 1350"},
  };
  std::vector<stream> streams;
  int index = 0;
  for (const x264_stream& x : x264_streams) {
    stream s{x.name, x.width, x.height, {}, {}};
    const std::string size = std::to_string(x.width) + "x" + std::to_string(x.height);
    const std::string out = dir + "/s" + std::to_string(index++) + ".264";
    if (!run("x264 --quiet --profile baseline --ref 1 --threads 1 --fps 30 " +
             std::string(x.options) + " --input-res " + size + " -o " + out + " " + dir + "/" +
             size + ".yuv") ||
        !lists_from_annexb(out, &s))
      return 1;
    streams.push_back(std::move(s));
  }
  {
    stream s{"ours 720p 1.5M", 1280, 720, {}, {}};
    const bytes clip = read_file(dir + "/1280x720.yuv");
    const size_t frame_bytes = size_t(1280) * 720 * 3 / 2;
    std::vector<bytes> frames;
    for (size_t at = 0; at + frame_bytes <= clip.size(); at += frame_bytes)
      frames.emplace_back(clip.begin() + long(at), clip.begin() + long(at + frame_bytes));
    if (!encode_ours(frames, 1280, 720, 1500000, &s)) return 1;
    streams.push_back(std::move(s));
  }
  // The codec benchmark's instance table decodes our encoder's stream of its camera-like clip;
  // x264 codes the same clip at the same rate, so that the table tells the clip's share of a
  // difference from our encoder's.
  {
    const std::vector<bytes> camera =
        h264_instance_camera_clip(1280, 720, h264_instance_camera_frames);
    const std::string yuv = dir + "/camera.yuv", out = dir + "/camera.264";
    {
      std::ofstream file(yuv, std::ios::binary);
      for (const bytes& frame : camera)
        file.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
    }
    stream x{"x264 superfast camera 1.2M", 1280, 720, {}, {}};
    if (!run("x264 --quiet --profile baseline --ref 1 --threads 1 --fps 30 --preset superfast "
             "--bitrate " +
             std::to_string(h264_instance_camera_rate / 1000) + " --input-res 1280x720 -o " + out +
             " " + yuv) ||
        !lists_from_annexb(out, &x))
      return 1;
    streams.push_back(std::move(x));
    stream s{"ours camera 1.2M", 1280, 720, {}, {}};
    if (!encode_ours(camera, 1280, 720, h264_instance_camera_rate, &s)) return 1;
    streams.push_back(std::move(s));
  }
  // The alternative mode's stream: the tool's P pictures (no SEI: the mode comes from the
  // creation record, so both modes decode the same bytes).
  stream alt{"tool P pictures 720p", 1280, 720, {}, {}};
  {
    const bytes clip = read_file(dir + "/1280x720.yuv");
    std::ofstream out(dir + "/alt.yuv", std::ios::binary);
    out.write(reinterpret_cast<const char*>(clip.data()),
              std::streamsize(std::min(clip.size(), size_t(1280) * 720 * 3 / 2 * kAltFrames)));
  }
  if (!run("python3 " + kTool + " p-stream --size 1280x720 --deblock " + dir + "/alt.yuv " + dir +
           "/alt.264 " + dir + "/alt.json") ||
      !lists_from_annexb(dir + "/alt.264", &alt))
    return 1;
  (void)run("rm -rf " + dir);

  print_header();
  for (const stream& s : streams) compare(s);
  timing standard, alternative;
  for (int pass = 0; pass < kPasses; ++pass) {
    keep_faster(&standard, decode_ours(alt, false));
    keep_faster(&alternative, decode_ours(alt, true));
  }
  std::printf("\n%-30s %6s %9s %9s %9s %9s %8s\n", "stream", "frames", "alt fps", "alt p99",
              "std fps", "std p99", "alt/std");
  std::printf("%-30s %6d %9.1f %7.2fms %9.1f %7.2fms %7.2fx\n", alt.name.c_str(),
              alternative.frames, alternative.fps(), 1000 * alternative.p99, standard.fps(),
              1000 * standard.p99, standard.fps() > 0 ? alternative.fps() / standard.fps() : 0);
#if !defined(TB_HAVE_AVCODEC)
  std::printf("libavcodec not built (its development files are needed)\n");
#endif
  return 0;
}
