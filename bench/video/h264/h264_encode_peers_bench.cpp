// bench/video/h264/h264_encode_peers_bench.cpp: our H.264 encoder (h264_encode_frame with the
// rate control) against libopenh264 (CAMERA_VIDEO_REAL_TIME, RC_BITRATE_MODE) and x264
// (baseline, one reference, zerolatency, one thread; presets ultrafast and superfast; ABR with
// VBV at the same rate), side by side on one pinned core, one thread each. Clips from ffmpeg's
// lavfi: a conference-like one (a moving testsrc2 window over a still smptehdbars picture with
// light noise) and a high-motion one (testsrc2 with noise=alls=12:allf=t), 300 frames at 30
// frames a second, at 640x368 (768 kbit/s) and 1280x720 (1.5 Mbit/s). Prints fps, the
// achieved bit rate and the Y-PSNR of each (the peers' streams decoded by ffmpeg), then the
// fps ratios ours / peer. A measurement of one run on one machine, never a pass/fail test.
// Usage: h264_encode_peers_bench [--frames N]
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <stdarg.h>
#include <stdint.h>
#include <wels/codec_api.h>
// x264.h and OpenH264's headers both name NAL unit types in the global scope.
namespace peer_x264 {
extern "C" {
#include <x264.h>
}
}  // namespace peer_x264

#include "platform/cpu.h"
#include "video/codec/rate_control.h"
#include "video/h264/h264_enc_frame.h"

namespace {

using bytes = std::vector<uint8_t>;
using seconds = std::chrono::duration<double>;

// Each clip is rendered once by ffmpeg into one I420 buffer, and that same buffer goes in turn to
// ours, openh264 and x264, so all rows of a table share their input. Each encoder function times
// only its encode calls and returns speed, bit rate and quality in a result. Ours is scored from
// the encoder's own reconstruction, while a peer's stream passes through decoded_psnr, which
// writes, decodes and reads back files in the temporary directory. Frames are found by offset in
// that buffer, so main checks its size before the first encoder runs.
struct clip {
  const char* name;
  std::string filter;  // lavfi graph; {W} and {H} replaced
};

// The rate is in bits per second; the x264 path divides it by 1000 because that library takes
// kbit/s.
struct size_case {
  int width, height;
  long rate;
};

// The zero defaults are what an encoder that could not be set up returns, and a psnr of 0 also
// stands for a stream that could not be decoded.
struct result {
  double fps = 0, kbps = 0, psnr = 0;
};

std::string replace_size(std::string text, int width, int height) {
  // Each key is searched from the start until none is left, which ends because the digits put in
  // can't contain a key. With 640 and 368, "size={W}x{H}" becomes "size=640x368"; the bare W and H
  // of the overlay expression have no braces and stay for ffmpeg to evaluate.
  for (const auto& [key, value] : {std::pair<std::string, int>{"{W}", width}, {"{H}", height}})
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), std::to_string(value));
  return text;
}

// A file that can't be opened gives an empty buffer, not an error, so callers must judge by the
// size.
bytes read_file(const std::string& path) {
  bytes data;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
      data.insert(data.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return data;
}

bool write_file(const std::string& path, const bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // The file is closed even after a short write, and the result of fclose counts too, since
  // buffered bytes may reach the disk only there.
  return std::fclose(f) == 0 && ok;
}

// The command goes through the shell, so arguments with special characters must come quoted. Its
// output is dropped to keep the printed tables clear, and only exit status 0 counts as success.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Mean Y-PSNR over the frames both hold.
double y_psnr(const bytes& a, const bytes& b, int width, int height) {
  // An I420 frame is a full luma plane and two quarter-size chroma planes: 640x368 gives 235520
  // luma bytes in a frame of 353280.
  const size_t frame = size_t(width) * size_t(height) * 3 / 2, luma = size_t(width) * size_t(height);
  // The division drops a partial frame at the end, and the shorter buffer sets how many frames are
  // compared.
  const size_t frames = std::min(a.size(), b.size()) / frame;
  double sum = 0;
  for (size_t f = 0; f < frames; ++f) {
    double squared = 0;
    for (size_t i = 0; i < luma; ++i) {
      const int d = a[f * frame + i] - b[f * frame + i];
      squared += d * d;
    }
    const double mse = squared / double(luma);
    // An identical frame has no error and would give an infinite value, so it counts as 99 dB. A
    // mean squared error of 1 gives about 48.13 dB.
    sum += mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  }
  // With no whole frame in common the score is 0, which also avoids a division by zero.
  return frames ? sum / double(frames) : 0;
}

// A peer's stream decoded by ffmpeg, held against the source; `coded` tells per input frame
// whether the peer coded it: a skipped frame repeats the last picture, as the far end shows it.
double decoded_psnr(const std::string& dir, const bytes& stream, const std::vector<bool>& coded,
                    const bytes& source, int width, int height) {
  if (!write_file(dir + "/peer.264", stream)) return 0;
  if (!run("ffmpeg -y -v error -i " + dir + "/peer.264 -f rawvideo -pix_fmt yuv420p " + dir +
           "/peer.yuv"))
    return 0;
  const bytes decoded = read_file(dir + "/peer.yuv");
  const size_t frame = size_t(width) * size_t(height) * 3 / 2;
  bytes shown;
  size_t next = 0;
  for (bool c : coded) {
    // `next` counts the decoded pictures used so far, so the one on show is next - 1. Flags 1, 0,
    // 1 show pictures 0, 0, 1. If ffmpeg returned fewer pictures than were flagged, the bound
    // keeps the last one on show and the copy below inside the buffer.
    if (c && (next + 1) * frame <= decoded.size()) ++next;
    if (next == 0) continue;  // nothing decoded yet
    shown.insert(shown.end(), decoded.begin() + long((next - 1) * frame),
                 decoded.begin() + long(next * frame));
  }
  return y_psnr(source, shown, width, height);
}

result ours(const bytes& source, int frames, const size_case& s) {
  auto ctx = std::make_unique<h264_enc_context>();
  h264_enc_context_init(ctx.get(), s.width, s.height, platform_cpu_flags());
  // The second value is the bit budget of one frame at 30 frames a second: 768000 / 30 = 25600
  // bits.
  const rc_params params{1, int32_t(s.rate / 30), 1, 20, 3, 2, 31, 0, 0, 0};
  rc_configure(&ctx->rc, &params);
  ctx->bit_rate = uint32_t(s.rate);
  const size_t frame = size_t(s.width) * size_t(s.height) * 3 / 2;
  bytes recon;
  recon.reserve(frame * size_t(frames));
  size_t bytes_sent = 0;
  seconds coding{0};
  for (int n = 0; n < frames; ++n) {
    const uint8_t* y = source.data() + size_t(n) * frame;
    // The planes lie back to back: for 640x368, U starts at 235520 and V at 235520 * 5 / 4 =
    // 294400, each with half the luma stride.
    const h264_enc_frame_input in{{y, y + s.width * s.height, y + s.width * s.height * 5 / 4,
                                   s.width, s.width / 2},
                                  s.width,
                                  s.height,
                                  0};
    // Kept from before the call: if the RTP sequence number has not moved afterwards, no packet
    // went out and the list is not counted.
    const uint16_t sequence = ctx->output.rtp.sequence;
    const auto start = std::chrono::steady_clock::now();
    (void)h264_encode_frame(ctx.get(), &in);
    coding += std::chrono::steady_clock::now() - start;
    if (ctx->output.rtp.sequence != sequence) {
      // The 12-byte RTP header in front of each packet is left out of the bit rate.
      for (int32_t k = 0; k < ctx->output.list.count; ++k) bytes_sent += ctx->output.list.lengths[k] - 12u;
    }
    // A dropped frame repeats the last picture at the far end.
    const h264_enc_picture& p = h264_enc_reconstruction(ctx.get());
    // Rows are copied one by one because the picture's stride may exceed its width, while y_psnr
    // expects tightly packed frames.
    for (int r = 0; r < s.height; ++r)
      recon.insert(recon.end(), p.y + r * p.stride_y, p.y + r * p.stride_y + s.width);
    // Only luma is scored, but chroma must be stored too, since y_psnr steps from frame to frame
    // by the full I420 size.
    for (const uint8_t* plane : {p.u, p.v})
      for (int r = 0; r < s.height / 2; ++r)
        recon.insert(recon.end(), plane + r * p.stride_c, plane + r * p.stride_c + s.width / 2);
  }
  // Bytes become kbit/s at 30 frames a second: 960000 bytes over 300 frames give 960000 * 8 * 30 /
  // 300 / 1000 = 768.
  return {frames / coding.count(), bytes_sent * 8.0 * 30 / frames / 1000,
          y_psnr(source, recon, s.width, s.height)};
}

result openh264(const std::string& dir, const bytes& source, int frames, const size_case& s) {
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || !encoder) return {};
  SEncParamExt p;
  // The defaults must be loaded first, as the lines below set only some of the fields.
  encoder->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.fMaxFrameRate = 30;
  p.iPicWidth = s.width;
  p.iPicHeight = s.height;
  p.iTargetBitrate = int(s.rate);
  p.iRCMode = RC_BITRATE_MODE;
  p.iMultipleThreadIdc = 1;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.iNumRefFrame = 1;
  // The single spatial layer has its own size, frame rate and bit rate, which repeat the values of
  // the whole stream.
  p.sSpatialLayers[0].iVideoWidth = s.width;
  p.sSpatialLayers[0].iVideoHeight = s.height;
  p.sSpatialLayers[0].fFrameRate = 30;
  p.sSpatialLayers[0].iSpatialBitrate = int(s.rate);
  p.sSpatialLayers[0].iMaxSpatialBitrate = int(s.rate);
  if (encoder->InitializeExt(&p) != 0) {
    WelsDestroySVCEncoder(encoder);
    return {};
  }
  const size_t frame = size_t(s.width) * size_t(s.height) * 3 / 2;
  bytes stream;
  std::vector<bool> coded;
  seconds coding{0};
  for (int n = 0; n < frames; ++n) {
    // The library's picture struct holds non-const plane pointers, hence the cast on the shared
    // source.
    uint8_t* y = const_cast<uint8_t*>(source.data()) + size_t(n) * frame;
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = s.width;
    picture.iPicHeight = s.height;
    picture.iStride[0] = s.width;
    picture.iStride[1] = picture.iStride[2] = s.width / 2;
    picture.pData[0] = y;
    picture.pData[1] = y + s.width * s.height;
    picture.pData[2] = y + s.width * s.height * 5 / 4;
    // Timestamps are in milliseconds and rounded down: frames 0 to 3 get 0, 33, 66 and 100.
    picture.uiTimeStamp = int64_t(n) * 1000 / 30;
    SFrameBSInfo info{};
    const auto start = std::chrono::steady_clock::now();
    const int status = encoder->EncodeFrame(&picture, &info);
    coding += std::chrono::steady_clock::now() - start;
    // One flag is stored per input frame, including failed and skipped ones, so that decoded_psnr
    // can repeat the last picture in their place.
    coded.push_back(status == 0 && info.eFrameType != videoFrameTypeSkip);
    if (!coded.back()) continue;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      const SLayerBSInfo& l = info.sLayerInfo[layer];
      // The NAL units of a layer lie one after another in its buffer, so the sum of their lengths
      // is the number of bytes to copy.
      int size = 0;
      for (int k = 0; k < l.iNalCount; ++k) size += l.pNalLengthInByte[k];
      stream.insert(stream.end(), l.pBsBuf, l.pBsBuf + size);
    }
  }
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  return {frames / coding.count(), stream.size() * 8.0 * 30 / frames / 1000,
          decoded_psnr(dir, stream, coded, source, s.width, s.height)};
}

result x264(const std::string& dir, const bytes& source, int frames, const size_case& s,
            const char* preset) {
  using namespace peer_x264;
  x264_param_t p;
  if (x264_param_default_preset(&p, preset, "zerolatency") < 0) return {};
  p.i_threads = 1;
  p.i_width = s.width;
  p.i_height = s.height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = 30;
  p.i_fps_den = 1;
  p.i_frame_reference = 1;
  p.i_log_level = X264_LOG_NONE;
  p.rc.i_rc_method = X264_RC_ABR;
  // x264 takes kbit/s. The maximum rate equals the target and the buffer holds one second at that
  // rate.
  p.rc.i_bitrate = int(s.rate / 1000);
  p.rc.i_vbv_max_bitrate = int(s.rate / 1000);
  p.rc.i_vbv_buffer_size = int(s.rate / 1000);
  // Parameter sets before each keyframe and start codes before each NAL unit make the bytes a raw
  // stream that ffmpeg can read from a .264 file.
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  // The profile is applied after the other settings so that it can turn off what the preset left
  // on and baseline forbids.
  if (x264_param_apply_profile(&p, "baseline") < 0) return {};
  x264_t* encoder = x264_encoder_open(&p);
  if (!encoder) return {};
  const size_t frame = size_t(s.width) * size_t(s.height) * 3 / 2;
  bytes stream;
  seconds coding{0};
  x264_picture_t in, out;
  // This sets up the fields without allocating planes; they are pointed into the source for each
  // frame, so there is no picture memory to free.
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.i_stride[0] = s.width;
  in.img.i_stride[1] = in.img.i_stride[2] = s.width / 2;
  // Serves both the frames and, with a null picture, the flush of delayed ones, so the time of
  // both is counted.
  auto take = [&](x264_picture_t* picture) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    const auto start = std::chrono::steady_clock::now();
    const int size = x264_encoder_encode(encoder, &nals, &count, picture, &out);
    coding += std::chrono::steady_clock::now() - start;
    // The payloads of one call are contiguous, so the first pointer and the returned size cover
    // them all. Zero means no output yet and a negative value an error; neither adds bytes.
    if (size > 0) stream.insert(stream.end(), nals[0].p_payload, nals[0].p_payload + size);
  };
  for (int n = 0; n < frames; ++n) {
    uint8_t* y = const_cast<uint8_t*>(source.data()) + size_t(n) * frame;
    in.img.plane[0] = y;
    in.img.plane[1] = y + s.width * s.height;
    in.img.plane[2] = y + s.width * s.height * 5 / 4;
    in.i_pts = n;
    take(&in);
  }
  while (x264_encoder_delayed_frames(encoder) > 0) take(nullptr);
  x264_encoder_close(encoder);
  // Every input frame is flagged as coded, so each decoded picture is used once, in order.
  return {frames / coding.count(), stream.size() * 8.0 * 30 / frames / 1000,
          decoded_psnr(dir, stream, std::vector<bool>(size_t(frames), true), source, s.width,
                       s.height)};
}

void print(const char* name, const result& r) {
  std::printf("  %-20s %8.1f fps %8.1f kbit/s %7.2f dB\n", name, r.fps, r.kbps, r.psnr);
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 300;
  // The loop stops one short of the end, so a final "--frames" without a value is ignored and
  // argv[++i] stays in range.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--frames") frames = std::atoi(argv[++i]);
  // One core for all encoders, one after the other.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  (void)sched_setaffinity(0, sizeof one, &one);
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array, and
  // dir points into it.
  char dir_template[] = "/tmp/h264_peers_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) return 1;
  // The overlay window moves inside the picture: at 640x368 its x is 160 plus or minus about 107
  // and its y is 64 plus or minus 32.
  const clip clips[] = {
      {"conference",
       "smptehdbars=size={W}x{H}:rate=30[b];testsrc2=size=320x240:rate=30[a];"
       "[b][a]overlay=x='(W-w)/2+(W-w)/3*sin(t)':y='(H-h)/2+(H-h)/4*cos(t/2)',"
       "noise=alls=3:allf=t"},
      {"high motion", "testsrc2=size={W}x{H}:rate=30,noise=alls=12:allf=t"},
  };
  const size_case sizes[] = {{640, 368, 768000}, {1280, 720, 1500000}};
  for (const size_case& s : sizes)
    for (const clip& c : clips) {
      const std::string file = std::string(dir) + "/clip.yuv";
      // The double quotes keep the shell from splitting the graph at its semicolon and pass the
      // single quotes through to ffmpeg.
      if (!run("ffmpeg -y -v error -f lavfi -i \"" + replace_size(c.filter, s.width, s.height) +
               "\" -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo " +
               file)) {
        std::fprintf(stderr, "ffmpeg could not make the %s clip\n", c.name);
        return 1;
      }
      const bytes source = read_file(file);
      // The encoders index the buffer by frame number without checking its end, so a short or
      // unreadable clip stops the run here.
      if (source.size() != size_t(s.width) * size_t(s.height) * 3 / 2 * size_t(frames)) return 1;
      std::printf("%s %dx%d, %ld kbit/s, %d frames\n", c.name, s.width, s.height, s.rate / 1000,
                  frames);
      const result mine = ours(source, frames, s);
      const result open = openh264(dir, source, frames, s);
      const result ultrafast = x264(dir, source, frames, s, "ultrafast");
      const result superfast = x264(dir, source, frames, s, "superfast");
      print("ours", mine);
      print("libopenh264", open);
      print("x264 ultrafast", ultrafast);
      print("x264 superfast", superfast);
      // A ratio above 1 means ours was faster.
      std::printf("  fps ratio ours/libopenh264 %.2f, ours/x264 ultrafast %.2f, "
                  "ours/x264 superfast %.2f\n",
                  mine.fps / open.fps, mine.fps / ultrafast.fps, mine.fps / superfast.fps);
      // The two belong together: a PSNR gain says little if the bit rate ratio shows that more
      // bits were spent on it.
      std::printf("  bit rate ours/libopenh264 %.3f, Y-PSNR ours - libopenh264 %+.2f dB\n",
                  mine.kbps / open.kbps, mine.psnr - open.psnr);
    }
  (void)run(std::string("rm -rf ") + dir);
  return 0;
}
