// h264_codec_peers_bench: our H.264 encoder and decoder, created and driven through their
// algorithm instances in the video objects' command orders, against libopenh264 and x264
// (ultrafast and superfast; Baseline, one reference, one thread) for encoding and against
// libavcodec (one thread) for decoding, on one 1280x720 clip in one run. Prints one table:
// encode fps, bit rate and Y-PSNR with the ratios to each peer (the peers are run at the bit
// rate ours reached), decode fps with the ratio, and the share of one core that encoding plus
// decoding 1280x720 at 30 frames a second takes. Every Y-PSNR is measured the same way: the
// stream decoded by libavcodec against the source, peak 255.
// Without the peers' development files the program says so and exits 0.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "media/engine/alg.h"
#include "media/engine/mmgr.h"
#include "video/codec/rate_control.h"
#include "video/codec/vpacket_rx.h"
#include "video/h264/h264_dec_alg.h"
#include "video/h264/h264_enc_alg.h"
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
using x264_api::x264_encoder_close;
using x264_api::x264_encoder_delayed_frames;
using x264_api::x264_encoder_encode;
using x264_api::x264_nal_t;
using x264_api::x264_param_apply_profile;
using x264_api::x264_param_default_preset;
using x264_api::x264_param_t;
using x264_api::x264_picture_init;
using x264_api::x264_picture_t;
using x264_api::x264_t;
#endif

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFrames = 90, kRepeats = 3;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 3 / 2;
constexpr int32_t kTargetRate = 1200000;

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A camera-like clip: a smooth moving background, a panning textured band and two moving
// objects, with a little noise.
std::vector<bytes> make_clip() {
  std::vector<bytes> clip(kFrames, bytes(kFrameBytes));
  uint32_t seed = 12345;
  for (int n = 0; n < kFrames; ++n) {
    uint8_t* y = clip[n].data();
    for (int row = 0; row < kHeight; ++row)
      for (int x = 0; x < kWidth; ++x) {
        double v = 110 + 50 * std::sin((x + 2 * n) / 90.0) * std::cos((row - n) / 70.0);
        if (row > 400 && row < 560) v = 128 + 60 * std::sin((x + 6 * n) / 9.0) * std::sin(row / 7.0);
        const int bx = 200 + 4 * n, by = 120 + 2 * n;
        if (x > bx && x < bx + 160 && row > by && row < by + 120) v = 200 - ((x ^ row) & 31);
        const int cx = 900 - 3 * n, cy = 300;
        if ((x - cx) * (x - cx) + (row - cy) * (row - cy) < 60 * 60) v = 60 + ((x * 3 + row) & 15);
        seed = seed * 1103515245u + 12345u;
        v += int((seed >> 16) & 3) - 1;
        y[row * kWidth + x] = uint8_t(std::clamp(int(v), 0, 255));
      }
    uint8_t* u = y + kWidth * kHeight;
    uint8_t* v = u + kWidth * kHeight / 4;
    for (int row = 0; row < kHeight / 2; ++row)
      for (int x = 0; x < kWidth / 2; ++x) {
        u[row * kWidth / 2 + x] = uint8_t(128 + 30 * std::sin((x + n) / 40.0));
        v[row * kWidth / 2 + x] = uint8_t(128 + 30 * std::cos((row + n) / 30.0));
      }
  }
  return clip;
}

struct encode_result {
  double seconds = 1e30;  // the fastest of the repeats
  std::vector<bytes> frames;  // Annex B per frame
  std::vector<bytes> lists;   // packet lists per frame (ours)
  int64_t bits = 0;
  double psnr = 0;
};

void keep_packet(void* user, uint8_t* packet, int32_t length, uint32_t*) {
  static_cast<std::vector<bytes>*>(user)->emplace_back(packet, packet + length);
}

// Ours, as the video encoder object drives it: 2, 6, 8, 11, 12, 7 per frame.
void encode_ours(const std::vector<bytes>& clip, encode_result* out) {
  std::vector<bytes> packets;
  bytes buffer(2048);
  venc_packet_sink sink{1400, &packets, buffer.data(), &keep_packet, int32_t(buffer.size())};
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    const video_enc_params params{sizeof(video_enc_params), kWidth, kHeight, 30, 0};
    const alg_handle handle = ALG_create(&h264enc_alg, 0, &params);
    ALG_activate(handle);
    rc_params rate{1, kTargetRate / 30, 1, 20, 3, 2, 31, 0, 0, 0};
    (void)ALG_control(handle, venc_cmd_rate, &rate);
    ALG_deactivate(handle);
    std::vector<bytes> frames, lists;
    int64_t bits = 0;
    const auto start = clock_type::now();
    for (int n = 0; n < kFrames; ++n) {
      surface picture{};
      surface_init_i420(kWidth, kHeight, &picture, const_cast<uint8_t*>(clip[n].data()));
      packets.clear();
      ALG_activate(handle);
      venc_options options{0, 0, 0, 0, 1, 50, &sink, 0};
      (void)ALG_control(handle, venc_cmd_options, &options);
      venc_input input{0, &picture};
      (void)ALG_control(handle, venc_cmd_input, &input);
      (void)ALG_control(handle, venc_cmd_encode, nullptr);
      venc_output_info info{};
      (void)ALG_control(handle, venc_cmd_output, &info);
      if (info.bits > 0) {
        (void)ALG_control(handle, venc_cmd_packetise, &sink);
        venc_recon_info recon{};
        (void)ALG_control(handle, venc_cmd_recon, &recon);
      }
      ALG_deactivate(handle);
      bytes annex_b, list;
      for (const bytes& packet : packets) {
        annex_b.insert(annex_b.end(), {0, 0, 0, 1});
        annex_b.insert(annex_b.end(), packet.begin() + 12, packet.end());
        bits += 8 * int64_t(packet.size() - 12);
        const size_t at = list.size();
        list.resize(at + 4);
        h264_packet_list_put_header(list.data() + at, uint16_t(packet.size()));
        list.insert(list.end(), packet.begin(), packet.end());
        list.resize((list.size() + 3) & ~size_t{3}, 0);
      }
      const size_t at = list.size();
      list.resize(at + 4);
      h264_packet_list_put_header(list.data() + at, h264_packet_list_end);
      frames.push_back(std::move(annex_b));
      lists.push_back(std::move(list));
    }
    out->seconds = std::min(out->seconds, seconds_since(start));
    ALG_activate(handle);
    (void)ALG_control(handle, venc_cmd_before_delete, nullptr);
    ALG_deactivate(handle);
    ALG_delete(handle);
    out->frames = frames;
    out->lists = lists;
    out->bits = bits;
  }
}

// Ours, as the video decoder object drives it: 9, 2, 8, 10 per frame.
double decode_ours(const std::vector<bytes>& lists) {
  double best = 1e30;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    const h264dec_params params{sizeof(h264dec_params), kWidth, kHeight, {81920, 1, 0}, 0, 0};
    const alg_handle handle = ALG_create(&h264dec_alg, 0, &params);
    std::vector<bytes> input = lists;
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
    best = std::min(best, seconds_since(start));
    ALG_activate(handle);
    (void)ALG_control(handle, vdec_cmd_before_delete, nullptr);
    ALG_deactivate(handle);
    ALG_delete(handle);
  }
  return best;
}

#if defined(TB_HAVE_H264_PEERS)

// libavcodec, one thread: decodes the frames (Annex B access units). Returns the seconds of
// the pass; with `clip` also the Y-PSNR (peak 255) of the decoded pictures against it.
double libavcodec_pass(const std::vector<bytes>& frames, const std::vector<bytes>* clip,
                       double* psnr) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = 1;
  if (avcodec_open2(context, codec, nullptr) < 0) return 0;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<bytes> padded;
  for (const bytes& f : frames) {
    padded.push_back(f);
    padded.back().resize(f.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  }
  double squared = 0;
  int64_t samples = 0;
  size_t shown = 0;
  auto take = [&] {
    while (avcodec_receive_frame(context, frame) == 0) {
      if (clip && shown < clip->size()) {
        for (int row = 0; row < kHeight; ++row)
          for (int x = 0; x < kWidth; ++x) {
            const int e = int(frame->data[0][row * frame->linesize[0] + x]) -
                          int((*clip)[shown][row * kWidth + x]);
            squared += e * e;
          }
        samples += int64_t(kWidth) * kHeight;
      }
      ++shown;
    }
  };
  const auto start = clock_type::now();
  for (size_t n = 0; n < padded.size(); ++n) {
    if (frames[n].empty()) continue;
    packet->data = padded[n].data();
    packet->size = int(frames[n].size());
    avcodec_send_packet(context, packet);
    take();
  }
  avcodec_send_packet(context, nullptr);
  take();
  const double elapsed = seconds_since(start);
  if (clip && psnr)
    *psnr = squared > 0 ? 10 * std::log10(255.0 * 255.0 * double(samples) / squared) : 99;
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return elapsed;
}

// The fastest of the repeats, and one more pass for the Y-PSNR.
double decode_libavcodec(const std::vector<bytes>& frames, const std::vector<bytes>& clip,
                         double* psnr) {
  double best = 1e30;
  for (int repeat = 0; repeat < kRepeats; ++repeat)
    best = std::min(best, libavcodec_pass(frames, nullptr, nullptr));
  (void)libavcodec_pass(frames, &clip, psnr);
  return best;
}

void encode_openh264(const std::vector<bytes>& clip, int32_t bit_rate, encode_result* out) {
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    ISVCEncoder* encoder = nullptr;
    WelsCreateSVCEncoder(&encoder);
    int quiet = WELS_LOG_QUIET;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    encoder->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = kWidth;
    p.iPicHeight = kHeight;
    p.fMaxFrameRate = 30;
    p.iTargetBitrate = bit_rate;
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.bEnableFrameSkip = false;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.iNumRefFrame = 1;
    p.uiIntraPeriod = 0;
    p.iEntropyCodingModeFlag = 0;
    p.iMultipleThreadIdc = 1;
    p.sSpatialLayers[0].iVideoWidth = kWidth;
    p.sSpatialLayers[0].iVideoHeight = kHeight;
    p.sSpatialLayers[0].fFrameRate = 30;
    p.sSpatialLayers[0].iSpatialBitrate = bit_rate;
    p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    p.sSpatialLayers[0].uiProfileIdc = PRO_BASELINE;
    encoder->InitializeExt(&p);
    std::vector<bytes> frames;
    int64_t bits = 0;
    const auto start = clock_type::now();
    for (int n = 0; n < kFrames; ++n) {
      SSourcePicture picture{};
      picture.iColorFormat = videoFormatI420;
      picture.iPicWidth = kWidth;
      picture.iPicHeight = kHeight;
      picture.iStride[0] = kWidth;
      picture.iStride[1] = picture.iStride[2] = kWidth / 2;
      uint8_t* y = const_cast<uint8_t*>(clip[n].data());
      picture.pData[0] = y;
      picture.pData[1] = y + kWidth * kHeight;
      picture.pData[2] = y + kWidth * kHeight * 5 / 4;
      picture.uiTimeStamp = int64_t(n) * 1000 / 30;
      SFrameBSInfo info{};
      encoder->EncodeFrame(&picture, &info);
      bytes frame;
      for (int layer = 0; layer < info.iLayerNum; ++layer) {
        const SLayerBSInfo& l = info.sLayerInfo[layer];
        int size = 0;
        for (int k = 0; k < l.iNalCount; ++k) size += l.pNalLengthInByte[k];
        frame.insert(frame.end(), l.pBsBuf, l.pBsBuf + size);
      }
      bits += 8 * int64_t(frame.size());
      frames.push_back(std::move(frame));
    }
    out->seconds = std::min(out->seconds, seconds_since(start));
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
    out->frames = frames;
    out->bits = bits;
  }
}

void encode_x264(const std::vector<bytes>& clip, const char* preset, int32_t bit_rate,
                 encode_result* out) {
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    x264_param_t p;
    x264_param_default_preset(&p, preset, nullptr);
    p.i_threads = 1;
    p.b_sliced_threads = 0;
    p.i_lookahead_threads = 1;
    p.i_width = kWidth;
    p.i_height = kHeight;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 30;
    p.i_fps_den = 1;
    p.i_frame_reference = 1;
    p.i_log_level = X264_LOG_NONE;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = bit_rate / 1000;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    x264_param_apply_profile(&p, "baseline");
    x264_t* encoder = x264_api::x264_encoder_open(&p);
    x264_picture_t in, shown;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    std::vector<bytes> frames;
    int64_t bits = 0;
    auto keep = [&](x264_nal_t* nals, int size) {
      if (size <= 0) return;
      frames.emplace_back(nals[0].p_payload, nals[0].p_payload + size);
      bits += 8 * int64_t(size);
    };
    const auto start = clock_type::now();
    for (int n = 0; n < kFrames; ++n) {
      uint8_t* y = const_cast<uint8_t*>(clip[n].data());
      in.img.plane[0] = y;
      in.img.plane[1] = y + kWidth * kHeight;
      in.img.plane[2] = y + kWidth * kHeight * 5 / 4;
      in.img.i_stride[0] = kWidth;
      in.img.i_stride[1] = in.img.i_stride[2] = kWidth / 2;
      in.i_pts = n;
      x264_nal_t* nals = nullptr;
      int count = 0;
      keep(nals, x264_encoder_encode(encoder, &nals, &count, &in, &shown));
    }
    while (x264_encoder_delayed_frames(encoder) > 0) {
      x264_nal_t* nals = nullptr;
      int count = 0;
      keep(nals, x264_encoder_encode(encoder, &nals, &count, nullptr, &shown));
    }
    out->seconds = std::min(out->seconds, seconds_since(start));
    x264_encoder_close(encoder);
    out->frames = frames;
    out->bits = bits;
  }
}

#endif

}  // namespace

int main() {
  ALG_init(get_default_mmgr());
  const std::vector<bytes> clip = make_clip();
  encode_result ours;
  encode_ours(clip, &ours);
  const double our_decode = decode_ours(ours.lists);
  const double rate = double(ours.bits) * 30 / kFrames;
  const double our_fps = kFrames / ours.seconds;
  const double core_share = (ours.seconds + our_decode) / kFrames * 30;
  std::printf("h264 codec peers: %dx%d, %d frames, fastest of %d runs\n", kWidth, kHeight, kFrames,
              kRepeats);
#if defined(TB_HAVE_H264_PEERS)
  const double av_decode = decode_libavcodec(ours.frames, clip, &ours.psnr);
  encode_result openh264, ultrafast, superfast;
  encode_openh264(clip, int32_t(rate), &openh264);
  encode_x264(clip, "ultrafast", int32_t(rate), &ultrafast);
  encode_x264(clip, "superfast", int32_t(rate), &superfast);
  for (encode_result* peer : {&openh264, &ultrafast, &superfast})
    (void)libavcodec_pass(peer->frames, &clip, &peer->psnr);
  std::printf("%-20s %10s %12s %10s %14s %14s\n", "encoder", "fps", "kbit/s", "Y-PSNR",
              "ours/peer fps", "ours-peer dB");
  const struct {
    const char* name;
    const encode_result* result;
  } rows[] = {{"ours (instance)", &ours},
              {"libopenh264", &openh264},
              {"x264 ultrafast", &ultrafast},
              {"x264 superfast", &superfast}};
  for (const auto& row : rows) {
    const double fps = kFrames / row.result->seconds;
    std::printf("%-20s %10.1f %12.1f %10.2f %14.2f %14.2f\n", row.name, fps,
                double(row.result->bits) * 30 / kFrames / 1000, row.result->psnr, our_fps / fps,
                ours.psnr - row.result->psnr);
  }
  std::printf("%-20s %10s\n", "decoder", "fps");
  std::printf("%-20s %10.1f\n", "ours (instance)", kFrames / our_decode);
  std::printf("%-20s %10.1f   ours/libavcodec %.2f\n", "libavcodec", kFrames / av_decode,
              av_decode / our_decode);
#else
  std::printf("peers not built (libopenh264, x264 and libavcodec development files needed)\n");
  std::printf("ours: encode %.1f fps at %.1f kbit/s, decode %.1f fps\n", our_fps, rate / 1000,
              kFrames / our_decode);
#endif
  std::printf("1280x720 at 30 fps, encode + decode: %.1f%% of one core\n", 100 * core_share);
  return 0;
}
