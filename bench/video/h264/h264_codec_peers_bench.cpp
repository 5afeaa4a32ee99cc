// h264_codec_peers_bench: our H.264 encoder and decoder against their peers, in one program
// with one set of peer runners. Encoding peers: libopenh264 (CAMERA_VIDEO_REAL_TIME,
// RC_BITRATE_MODE) and x264 (Baseline, one reference, zerolatency, one thread; presets
// ultrafast and superfast; ABR with VBV at the same rate); the decoding peer is libavcodec
// (one thread). Two tables:
//  1. The encoder frame level (h264_encode_frame, its rate control set as a call sets it but
//     for the quantiser ceiling) on ffmpeg lavfi clips: a conference-like one (a moving
//     testsrc2 window over a still smptehdbars picture with light noise), a high-motion
//     one (testsrc2 with noise=alls=12:allf=t) and testsrc2 itself (clean synthetic motion), at 640x368 (768 kbit/s) and 1280x720
//     (1.5 Mbit/s), every encoder at the clip's rate.
//  2. The codec instances, created and driven in the video objects' command orders, on a
//     synthetic 1280x720 camera-like clip: encode (the peers at the bit rate ours reached),
//     decode against libavcodec (both given the same access units, ours as packet lists of
//     the same NAL units; our decoder also called directly, without its instance), and the
//     share of one core that encoding plus decoding 1280x720 at 30 frames a second takes, by
//     the wall clock and by the thread's CPU time (which a busy machine inflates less).
// Every Y-PSNR is measured the same way: the stream decoded by libavcodec against the source,
// peak 255; a frame an encoder did not code repeats the last picture, as the far end shows it.
// The encoders take turns within each repeat (ours, then each peer), so that a change in the
// machine's load reaches all of them; each repeat gives a ratio ours/peer, printed as the
// median and range over the repeats, with the fastest run of each encoder.
// Pin the program (taskset -c N): every encoder runs on one thread of the calling thread.
// A measurement of one run on one machine, never a pass/fail test. Without the peers'
// development files the program says so and prints our own figures.
// With --digest the program runs only our encoder, once per clip, and prints a digest of its
// stream: speed work on the encoder must leave it unchanged.
// With --save-lists FILE the instance table also writes the packet lists our decoder is given,
// one after another, for h264_decode_peers_bench --lists FILE 1280 720 to decode.
// With --clip NAME the frame-level table takes only the clips whose name contains NAME
// ("high" for the high-motion ones), to profile one kind of content alone.
// The tool table (also --only tool) holds build-bench/bin/h264_encode, run as a process on the
// conference clip at 640x368 (its file in /tmp, only the stream written), against the same
// frame level in this process with the tool's rate setting: the share of CPU time the process
// adds (its input, output and start).
// Usage: h264_codec_peers_bench [--frames N] [--repeats N] [--only frame|instance|tool]
//                               [--digest] [--save-lists FILE] [--clip NAME]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench/video/h264/h264_instance_bench.h"
#include "media/base/alg.h"
#include "media/base/mmgr.h"
#include "platform/cpu.h"
#include "video/codec/rate_control.h"
#include "video/codec/vpacket_rx.h"
#include "video/h264/h264_dec_alg.h"
#include "video/h264/h264_dec_picture.h"
#include "video/h264/h264_enc_alg.h"
#include "video/h264/h264_enc_frame.h"
#include "video/vutil/surface.h"

#if defined(TB_HAVE_H264_PEERS)
#include <stdarg.h>
#include <stdint.h>
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <wels/codec_api.h>
// x264's NAL type names clash with OpenH264's: its declarations live in a namespace of their
// own (C linkage keeps the symbol names).
namespace x264_api {
extern "C" {
#include <x264.h>
}
}  // namespace x264_api
#endif

namespace {

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// CPU seconds of the calling thread: what a run cost the core it ran on, whatever else the
// machine was doing (the wall clock counts the time other programs held the core too).
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A clip of I420 frames, each width x height x 3 / 2 bytes.
struct clip {
  int width = 0, height = 0;
  std::vector<bytes> frames;
  size_t luma() const { return size_t(width) * size_t(height); }
};

// One encoder's pass over a clip.
struct encode_run {
  double seconds = 0;
  double cpu_seconds = 0;  // the instance table's runs
  std::vector<bytes> units;  // Annex B per input frame (empty: not coded)
  int64_t bits = 0;
};

// An encoder's figures over the repeats.
struct encoder_figures {
  const char* name;
  std::vector<double> seconds;  // per repeat
  encode_run last;
  double psnr = 0;
  double kbps(int frames) const { return double(last.bits) * 30 / frames / 1000; }
  double best_fps(int frames) const { return frames / *std::min_element(seconds.begin(), seconds.end()); }
};

// Median, lowest and highest of the per-repeat ratios a/b of frames per second.
struct ratio_summary {
  double median, low, high;
};
ratio_summary seconds_ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) r.push_back(b[k] / a[k]);
  std::sort(r.begin(), r.end());
  if (r.empty()) return {0, 0, 0};
  return {r[r.size() / 2], r.front(), r.back()};
}
ratio_summary ratios(const encoder_figures& a, const encoder_figures& b) {
  return seconds_ratios(a.seconds, b.seconds);
}

// Our packet list of a frame as Annex B: each packet is an RTP header and one NAL unit.
bytes annex_b_of(const h264_enc_packet_list& list) {
  bytes out;
  int32_t offset = 0;
  for (int32_t k = 0; k < list.count && offset < list.used_bytes; ++k) {
    const int32_t length = list.lengths[k];
    const uint8_t* packet = list.area + offset + 4;
    offset += ((length + 3) & ~3) + 4;
    if (length <= 12) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), packet + 12, packet + length);
  }
  return out;
}

// Ours through the frame level with the rate control at `rate` bit/s, set as a call sets it.
encode_run encode_frame_level(const clip& c, int32_t rate) {
  auto ctx = std::make_unique<h264_enc_context>();
  h264_enc_context_init(ctx.get(), c.width, c.height, platform_cpu_flags());
  const rc_params params = h264_bench_call_rate(rate, h264_bench_full_quantiser_ceiling);
  rc_configure(&ctx->rc, &params);
  ctx->bit_rate = uint32_t(rate);
  encode_run run;
  const auto start = clock_type::now();
  for (const bytes& frame : c.frames) {
    const uint8_t* y = frame.data();
    const h264_enc_frame_input in{
        {y, y + c.luma(), y + c.luma() * 5 / 4, c.width, c.width / 2}, c.width, c.height, 0};
    const uint16_t sequence = ctx->output.rtp.sequence;
    (void)h264_encode_frame(ctx.get(), &in);
    run.units.push_back(ctx->output.rtp.sequence != sequence ? annex_b_of(ctx->output.list) : bytes{});
  }
  run.seconds = seconds_since(start);
  for (const bytes& unit : run.units) run.bits += 8 * int64_t(unit.size());
  return run;
}

void keep_packet(void* user, uint8_t* packet, int32_t length, uint32_t*) {
  static_cast<std::vector<bytes>*>(user)->emplace_back(packet, packet + length);
}

// Ours through the encoder instance, as the video encoder object drives it: 2, 6, 8, 11, 12,
// 7 per frame. `lists` receives the packet lists per frame for our decoder.
encode_run encode_instance(const clip& c, int32_t rate, std::vector<bytes>* lists) {
  std::vector<bytes> packets;
  bytes buffer(2048);
  venc_packet_sink sink{1400, &packets, buffer.data(), &keep_packet, int32_t(buffer.size())};
  const video_enc_params params{sizeof(video_enc_params), c.width, c.height, 30, 0};
  const alg_handle handle = ALG_create(&h264enc_alg, 0, &params);
  ALG_activate(handle);
  rc_params rate_params = h264_bench_call_rate(rate, h264_bench_call_quantiser_ceiling);
  (void)ALG_control(handle, venc_cmd_rate, &rate_params);
  ALG_deactivate(handle);
  encode_run run;
  lists->clear();
  const double cpu_start = thread_cpu_seconds();
  const auto start = clock_type::now();
  for (const bytes& frame : c.frames) {
    surface picture{};
    surface_init_i420(c.width, c.height, &picture, const_cast<uint8_t*>(frame.data()));
    packets.clear();
    h264_instance_encode_picture(handle, &picture, &sink);
    bytes annex_b, list;
    h264_instance_pack(packets, &annex_b, &list);
    run.units.push_back(std::move(annex_b));
    lists->push_back(std::move(list));
  }
  run.seconds = seconds_since(start);
  run.cpu_seconds = thread_cpu_seconds() - cpu_start;
  ALG_activate(handle);
  (void)ALG_control(handle, venc_cmd_before_delete, nullptr);
  ALG_deactivate(handle);
  ALG_delete(handle);
  for (const bytes& unit : run.units) run.bits += 8 * int64_t(unit.size());
  return run;
}

// Ours, as the video decoder object drives it: 9, 2, 8, 10 per frame. Returns the seconds;
// `cpu_seconds` receives the CPU seconds of the same pass.
double decode_instance(const clip& c, const std::vector<bytes>& lists, double* cpu_seconds) {
  const h264dec_params params{sizeof(h264dec_params), c.width, c.height, {81920, 1, 0}, 0, 0};
  const alg_handle handle = ALG_create(&h264dec_alg, 0, &params);
  std::vector<bytes> input = lists;
  const double cpu_start = thread_cpu_seconds();
  const auto start = clock_type::now();
  for (bytes& list : input) {
    ALG_activate(handle);
    vdec_input in{list.data(), int32_t(list.size())};
    (void)ALG_control(handle, vdec_cmd_input, &in);
    vdec_prepare prepare{};
    (void)ALG_control(handle, vdec_cmd_prepare, &prepare);
    (void)ALG_control(handle, vdec_cmd_decode, nullptr);
    vdec_output_info info{};
    (void)ALG_control(handle, vdec_cmd_output, &info);
    ALG_deactivate(handle);
  }
  const double seconds = seconds_since(start);
  *cpu_seconds = thread_cpu_seconds() - cpu_start;
  ALG_activate(handle);
  (void)ALG_control(handle, vdec_cmd_before_delete, nullptr);
  ALG_deactivate(handle);
  ALG_delete(handle);
  return seconds;
}

// Ours called directly (no instance), over the same lists. Returns the seconds.
double decode_direct(const clip& c, const std::vector<bytes>& lists) {
  auto decoder = std::make_unique<h264_decoder>();
  h264_decoder_init(decoder.get(), c.width, c.height, platform_cpu_flags());
  const auto start = clock_type::now();
  for (const bytes& list : lists)
    (void)h264_decode_access_unit(decoder.get(), list.data(), int32_t(list.size()));
  return seconds_since(start);
}

#if defined(TB_HAVE_H264_PEERS)

// libavcodec, one thread, over a run's access units. Returns the seconds of the pass; with
// `psnr` also the Y-PSNR against the clip (a frame not coded repeats the last picture).
double libavcodec_pass(const clip& c, const encode_run& run, double* psnr) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = 1;
  if (avcodec_open2(context, codec, nullptr) < 0) return 0;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<bytes> padded;
  for (const bytes& unit : run.units) {
    padded.push_back(unit);
    padded.back().resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  }
  std::vector<bytes> decoded;
  auto take = [&] {
    while (avcodec_receive_frame(context, frame) == 0) {
      if (!psnr) continue;
      bytes luma(c.luma());
      for (int row = 0; row < c.height; ++row)
        std::memcpy(luma.data() + size_t(row) * c.width, frame->data[0] + row * frame->linesize[0], size_t(c.width));
      decoded.push_back(std::move(luma));
    }
  };
  const auto start = clock_type::now();
  for (size_t n = 0; n < padded.size(); ++n) {
    if (run.units[n].empty()) continue;
    packet->data = padded[n].data();
    packet->size = int(run.units[n].size());
    avcodec_send_packet(context, packet);
    take();
  }
  avcodec_send_packet(context, nullptr);
  take();
  const double elapsed = seconds_since(start);
  if (psnr) {
    double squared = 0;
    int64_t samples = 0;
    size_t shown = 0;  // decoded pictures so far
    for (size_t n = 0; n < run.units.size() && n < c.frames.size(); ++n) {
      if (!run.units[n].empty() && shown < decoded.size()) ++shown;
      if (shown == 0) continue;  // nothing to show yet
      const bytes& picture = decoded[shown - 1];
      for (size_t i = 0; i < c.luma(); ++i) {
        const int e = int(picture[i]) - int(c.frames[n][i]);
        squared += e * e;
      }
      samples += int64_t(c.luma());
    }
    *psnr = squared > 0 ? 10 * std::log10(255.0 * 255.0 * double(samples) / squared) : 99;
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return elapsed;
}

encode_run encode_openh264(const clip& c, int32_t rate) {
  encode_run run;
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || !encoder) return run;
  int quiet = WELS_LOG_QUIET;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  encoder->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = c.width;
  p.iPicHeight = c.height;
  p.fMaxFrameRate = 30;
  p.iTargetBitrate = rate;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.bEnableFrameSkip = false;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.iNumRefFrame = 1;
  p.uiIntraPeriod = 0;
  p.iEntropyCodingModeFlag = 0;
  p.iMultipleThreadIdc = 1;
  p.sSpatialLayers[0].iVideoWidth = c.width;
  p.sSpatialLayers[0].iVideoHeight = c.height;
  p.sSpatialLayers[0].fFrameRate = 30;
  p.sSpatialLayers[0].iSpatialBitrate = rate;
  p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  p.sSpatialLayers[0].uiProfileIdc = PRO_BASELINE;
  if (encoder->InitializeExt(&p) != 0) {
    WelsDestroySVCEncoder(encoder);
    return run;
  }
  const auto start = clock_type::now();
  for (size_t n = 0; n < c.frames.size(); ++n) {
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = c.width;
    picture.iPicHeight = c.height;
    picture.iStride[0] = c.width;
    picture.iStride[1] = picture.iStride[2] = c.width / 2;
    uint8_t* y = const_cast<uint8_t*>(c.frames[n].data());
    picture.pData[0] = y;
    picture.pData[1] = y + c.luma();
    picture.pData[2] = y + c.luma() * 5 / 4;
    picture.uiTimeStamp = int64_t(n) * 1000 / 30;
    SFrameBSInfo info{};
    bytes unit;
    if (encoder->EncodeFrame(&picture, &info) == 0 && info.eFrameType != videoFrameTypeSkip)
      for (int layer = 0; layer < info.iLayerNum; ++layer) {
        const SLayerBSInfo& l = info.sLayerInfo[layer];
        int size = 0;
        for (int k = 0; k < l.iNalCount; ++k) size += l.pNalLengthInByte[k];
        unit.insert(unit.end(), l.pBsBuf, l.pBsBuf + size);
      }
    run.units.push_back(std::move(unit));
  }
  run.seconds = seconds_since(start);
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  for (const bytes& unit : run.units) run.bits += 8 * int64_t(unit.size());
  return run;
}

encode_run encode_x264(const clip& c, const char* preset, int32_t rate) {
  using namespace x264_api;
  encode_run run;
  x264_param_t p;
  if (x264_param_default_preset(&p, preset, "zerolatency") < 0) return run;
  p.i_threads = 1;
  p.b_sliced_threads = 0;
  p.i_lookahead_threads = 1;
  p.i_width = c.width;
  p.i_height = c.height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = 30;
  p.i_fps_den = 1;
  p.i_frame_reference = 1;
  p.i_log_level = X264_LOG_NONE;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = rate / 1000;
  p.rc.i_vbv_max_bitrate = rate / 1000;
  p.rc.i_vbv_buffer_size = rate / 1000;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  if (x264_param_apply_profile(&p, "baseline") < 0) return run;
  x264_t* encoder = x264_encoder_open(&p);
  if (!encoder) return run;
  x264_picture_t in, shown;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.i_stride[0] = c.width;
  in.img.i_stride[1] = in.img.i_stride[2] = c.width / 2;
  auto encode = [&](x264_picture_t* picture) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder, &nals, &count, picture, &shown);
    if (size > 0) run.units.emplace_back(nals[0].p_payload, nals[0].p_payload + size);
  };
  const auto start = clock_type::now();
  for (size_t n = 0; n < c.frames.size(); ++n) {
    uint8_t* y = const_cast<uint8_t*>(c.frames[n].data());
    in.img.plane[0] = y;
    in.img.plane[1] = y + c.luma();
    in.img.plane[2] = y + c.luma() * 5 / 4;
    in.i_pts = int64_t(n);
    encode(&in);
  }
  while (x264_encoder_delayed_frames(encoder) > 0) encode(nullptr);
  run.seconds = seconds_since(start);
  x264_encoder_close(encoder);
  for (const bytes& unit : run.units) run.bits += 8 * int64_t(unit.size());
  return run;
}

#endif

// FNV-1a over a run's access units and their boundaries.
uint64_t stream_digest(const encode_run& run) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (const bytes& unit : run.units) {
    for (uint8_t b : unit) mix(b);
    for (int k = 0; k < 4; ++k) mix(uint8_t(unit.size() >> (8 * k)));
  }
  return h;
}

bool g_digest_only = false;
std::string g_save_lists;
std::string g_clip_filter;

void print_encoders(const std::vector<encoder_figures>& figures, int frames) {
  std::printf("  %-16s %9s %10s %9s %24s %14s\n", "encoder", "fps", "kbit/s", "Y-PSNR", "ours/peer fps (range)",
              "ours-peer dB");
  const encoder_figures& ours = figures.front();
  for (const encoder_figures& f : figures) {
    std::printf("  %-16s %9.1f %10.1f %9.2f", f.name, f.best_fps(frames), f.kbps(frames), f.psnr);
    if (&f == &ours) {
      std::printf("\n");
      continue;
    }
    const ratio_summary r = ratios(ours, f);
    std::printf("      %5.2f (%4.2f-%4.2f) %14.2f   bit rate ours/peer %.3f\n", r.median, r.low, r.high,
                ours.psnr - f.psnr, ours.kbps(frames) / f.kbps(frames));
  }
}

// Runs ours and every peer `repeats` times, taking turns within each repeat.
template <typename Ours>
std::vector<encoder_figures> compare_encoders(const clip& c, int32_t peer_rate, int repeats, Ours ours) {
  if (g_digest_only) {
    encoder_figures f{"ours", {}, ours(), 0};
    f.seconds.push_back(f.last.seconds);
    std::printf("  digest %016llx, %lld bits\n", (unsigned long long)stream_digest(f.last), (long long)f.last.bits);
    return {f};
  }
  std::vector<encoder_figures> figures = {{"ours", {}, {}, 0}};
#if defined(TB_HAVE_H264_PEERS)
  figures.push_back({"libopenh264", {}, {}, 0});
  figures.push_back({"x264 ultrafast", {}, {}, 0});
  figures.push_back({"x264 superfast", {}, {}, 0});
#endif
  for (int repeat = 0; repeat < repeats; ++repeat)
    for (encoder_figures& f : figures) {
      encode_run run;
      if (&f == &figures[0]) run = ours();
#if defined(TB_HAVE_H264_PEERS)
      else if (&f == &figures[1]) run = encode_openh264(c, peer_rate);
      else if (&f == &figures[2]) run = encode_x264(c, "ultrafast", peer_rate);
      else run = encode_x264(c, "superfast", peer_rate);
#endif
      f.seconds.push_back(run.seconds);
      f.last = std::move(run);
    }
#if defined(TB_HAVE_H264_PEERS)
  for (encoder_figures& f : figures) (void)libavcodec_pass(c, f.last, &f.psnr);
#else
  (void)c;
  (void)peer_rate;
#endif
  return figures;
}

bool run_command(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A clip from an ffmpeg lavfi graph ({W} and {H} replaced by the size).
bool lavfi_clip(std::string graph, int width, int height, int frames, clip* out) {
  for (const auto& [key, value] : {std::pair<std::string, int>{"{W}", width}, {"{H}", height}})
    for (size_t at; (at = graph.find(key)) != std::string::npos;) graph.replace(at, key.size(), std::to_string(value));
  char name[] = "/tmp/h264_peers_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return false;
  close(fd);
  const bool made = run_command("ffmpeg -y -v error -f lavfi -i \"" + graph + "\" -frames:v " + std::to_string(frames) +
                                " -pix_fmt yuv420p -f rawvideo " + name);
  out->width = width;
  out->height = height;
  out->frames.clear();
  const size_t frame_bytes = out->luma() * 3 / 2;
  if (FILE* f = made ? std::fopen(name, "rb") : nullptr) {
    bytes frame(frame_bytes);
    while (std::fread(frame.data(), 1, frame_bytes, f) == frame_bytes) out->frames.push_back(frame);
    std::fclose(f);
  }
  std::remove(name);
  return int(out->frames.size()) == frames;
}

// The frame-level table over the lavfi clips.
int frame_level_table(int frames, int repeats) {
  struct clip_case {
    const char* name;
    const char* graph;
  };
  const clip_case clips[] = {
      {"conference",
       "smptehdbars=size={W}x{H}:rate=30[b];testsrc2=size=320x240:rate=30[a];"
       "[b][a]overlay=x='(W-w)/2+(W-w)/3*sin(t)':y='(H-h)/2+(H-h)/4*cos(t/2)',noise=alls=3:allf=t"},
      {"high motion", "testsrc2=size={W}x{H}:rate=30,noise=alls=12:allf=t"},
      {"testsrc2", "testsrc2=size={W}x{H}:rate=30"},
  };
  struct size_case {
    int width, height;
    int32_t rate;
  };
  const size_case sizes[] = {{640, 368, 768000}, {1280, 720, 1500000}};
  std::printf("Encoder frame level (h264_encode_frame), %d frames, %d repeats\n", frames, repeats);
  for (const size_case& s : sizes)
    for (const clip_case& k : clips) {
      if (std::string(k.name).find(g_clip_filter) == std::string::npos) continue;
      clip c;
      if (!lavfi_clip(k.graph, s.width, s.height, frames, &c)) {
        std::fprintf(stderr, "ffmpeg could not make the %s clip\n", k.name);
        return 1;
      }
      std::printf("%s %dx%d, %d kbit/s\n", k.name, s.width, s.height, s.rate / 1000);
      print_encoders(compare_encoders(c, s.rate, repeats, [&] { return encode_frame_level(c, s.rate); }), frames);
    }
  return 0;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds of one run of a program (user + system), or -1 when it did not succeed.
double child_cpu_seconds(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The tool table: h264_encode as a process against the frame level in this process, both
// with the tool's rate setting (rc_params 1, rate / 30, 1, 20, 3, 2, 31), CPU time of each.
int tool_table(const std::string& tool, int frames, int repeats) {
  constexpr int32_t kRate = 768000;
  clip c;
  if (!lavfi_clip("smptehdbars=size={W}x{H}:rate=30[b];testsrc2=size=320x240:rate=30[a];"
                  "[b][a]overlay=x='(W-w)/2+(W-w)/3*sin(t)':y='(H-h)/2+(H-h)/4*cos(t/2)',noise=alls=3:allf=t",
                  640, 368, frames, &c)) {
    std::fprintf(stderr, "ffmpeg could not make the conference clip\n");
    return 1;
  }
  char name[] = "/tmp/h264_tool_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 1;
  for (const bytes& frame : c.frames)
    if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) return 1;
  close(fd);
  const std::string input = name, output = input + ".264";
  std::vector<double> inside, process;
  for (int repeat = 0; repeat < repeats; ++repeat) {
    auto ctx = std::make_unique<h264_enc_context>();
    const double start = process_cpu_seconds();
    h264_enc_context_init(ctx.get(), c.width, c.height, platform_cpu_flags());
    ctx->bit_rate = uint32_t(kRate);
    const rc_params params{1, kRate / 30, 1, 20, 3, 2, 31, 0, 0, 0};
    rc_configure(&ctx->rc, &params);
    for (const bytes& frame : c.frames) {
      const uint8_t* y = frame.data();
      const h264_enc_frame_input in{
          {y, y + c.luma(), y + c.luma() * 5 / 4, c.width, c.width / 2}, c.width, c.height, 0};
      (void)h264_encode_frame(ctx.get(), &in);
    }
    inside.push_back(process_cpu_seconds() - start);
    process.push_back(child_cpu_seconds({tool, "-i", input, "--size", "640x368", "--frames",
                                         std::to_string(frames), "--rate", std::to_string(kRate),
                                         "-o", output}));
  }
  std::remove(name);
  std::remove(output.c_str());
  if (*std::min_element(process.begin(), process.end()) < 0) {
    std::fprintf(stderr, "%s did not run\n", tool.c_str());
    return 1;
  }
  const ratio_summary r = seconds_ratios(inside, process);
  std::printf("h264_encode as a process, conference 640x368, %d frames, 768 kbit/s, %d repeats\n",
              frames, repeats);
  std::printf("  in-process CPU %.3f s, tool CPU %.3f s (best of each), tool/in-process %.3f (%.3f-%.3f)\n",
              *std::min_element(inside.begin(), inside.end()),
              *std::min_element(process.begin(), process.end()), r.median, r.low, r.high);
  return 0;
}

// The camera-like clip both peer benchmarks decode (h264_instance_bench.h).
clip camera_clip(int width, int height, int frames) {
  clip c;
  c.width = width;
  c.height = height;
  c.frames = h264_instance_camera_clip(width, height, frames);
  return c;
}

// The instance table: encode, decode and the core share at 1280x720.
void instance_table(int repeats) {
  constexpr int kFrames = h264_instance_camera_frames;
  constexpr int32_t kTargetRate = h264_instance_camera_rate;
  const clip c = camera_clip(1280, 720, kFrames);
  std::printf("Codec instances, 1280x720, %d frames, %d repeats\n", kFrames, repeats);
  std::vector<bytes> lists;
  // Our run comes first in each repeat: the peers get the rate ours reached.
  const encode_run probe = encode_instance(c, kTargetRate, &lists);
  const int32_t reached = int32_t(double(probe.bits) * 30 / kFrames);
  std::vector<double> encoder_cpu;
  const std::vector<encoder_figures> figures = compare_encoders(c, reached, repeats, [&] {
    encode_run run = encode_instance(c, kTargetRate, &lists);
    encoder_cpu.push_back(run.cpu_seconds);
    return run;
  });
  print_encoders(figures, kFrames);
  if (g_digest_only) return;
  if (!g_save_lists.empty()) {
    if (FILE* f = std::fopen(g_save_lists.c_str(), "wb")) {
      for (const bytes& list : lists) std::fwrite(list.data(), 1, list.size(), f);
      std::fclose(f);
    }
  }
  // The decoder in the same run without its instance (the commands, the host's activation):
  // instance/direct tells what driving it as the engine does costs.
  std::vector<double> ours_decode, direct_decode, peer_decode, ours_decode_cpu;
  double cpu = 0;
  for (int repeat = 0; repeat < repeats; ++repeat) {
    // The two of ours change places every repeat: neither always follows the encoders' runs.
    if (repeat % 2 == 0) ours_decode.push_back(decode_instance(c, lists, &cpu)), ours_decode_cpu.push_back(cpu);
    direct_decode.push_back(decode_direct(c, lists));
    if (repeat % 2 == 1) ours_decode.push_back(decode_instance(c, lists, &cpu)), ours_decode_cpu.push_back(cpu);
#if defined(TB_HAVE_H264_PEERS)
    peer_decode.push_back(libavcodec_pass(c, figures.front().last, nullptr));
#endif
  }
  const double ours_best = *std::min_element(ours_decode.begin(), ours_decode.end());
  const ratio_summary overhead = seconds_ratios(ours_decode, direct_decode);
  std::printf("  %-16s %9s\n", "decoder", "fps");
  std::printf("  %-16s %9.1f   instance/direct %.2f (%.2f-%.2f)\n", "ours", kFrames / ours_best,
              overhead.median, overhead.low, overhead.high);
  std::printf("  %-16s %9.1f\n", "ours, direct",
              kFrames / *std::min_element(direct_decode.begin(), direct_decode.end()));
  if (!peer_decode.empty()) {
    const ratio_summary r = seconds_ratios(ours_decode, peer_decode),
                        d = seconds_ratios(direct_decode, peer_decode);
    std::printf(
        "  %-16s %9.1f   ours/libavcodec %.2f (%.2f-%.2f), direct/libavcodec %.2f (%.2f-%.2f)\n",
        "libavcodec", kFrames / *std::min_element(peer_decode.begin(), peer_decode.end()), r.median,
        r.low, r.high, d.median, d.low, d.high);
  }
  const double encode_best = *std::min_element(figures.front().seconds.begin(), figures.front().seconds.end());
  // The same share from CPU time (the least of the repeats of ours; the encoder's repeats
  // are the last figures' runs and the probe).
  double encode_cpu = probe.cpu_seconds;
  for (const double s : encoder_cpu) encode_cpu = std::min(encode_cpu, s);
  const double decode_cpu = *std::min_element(ours_decode_cpu.begin(), ours_decode_cpu.end());
  std::printf("  1280x720 at 30 fps, encode + decode: %.1f%% of one core (CPU time: %.1f%%)\n",
              100 * (encode_best + ours_best) / kFrames * 30, 100 * (encode_cpu + decode_cpu) / kFrames * 30);
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 300, repeats = 3;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--frames") frames = std::max(1, std::atoi(argv[++i]));
    else if (option == "--repeats") repeats = std::max(1, std::atoi(argv[++i]));
    else if (option == "--only") only = argv[++i];
    else if (option == "--save-lists") g_save_lists = argv[++i];
    else if (option == "--clip") g_clip_filter = argv[++i];
  }
  for (int i = 1; i < argc; ++i) g_digest_only = g_digest_only || std::string(argv[i]) == "--digest";
  ALG_init(get_default_mmgr());
#if !defined(TB_HAVE_H264_PEERS)
  std::printf("peers not built (libopenh264, x264 and libavcodec development files needed): our figures only\n");
#endif
  if (only.empty() || only == "frame")
    if (frame_level_table(frames, repeats) != 0) return 1;
  if (only.empty() || only == "instance") instance_table(repeats);
  if ((only.empty() && !g_digest_only) || only == "tool") {
    const std::string self = argv[0];
    const size_t slash = self.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
    if (tool_table(dir + "/h264_encode", frames, repeats) != 0) return 1;
  }
  return 0;
}
