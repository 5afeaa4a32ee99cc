// H.264 encoder frame level: sequences coded through h264_encode_frame with the rate control
// and the loop filter, read from the frame's packet list, whose streams ffmpeg decodes to the
// encoder's own (filtered) reconstruction bit for bit; the frame decisions (load flags,
// timestamps, drops, IDR decisions, deblocking countdown, idr_pic_id pairs, a refused picture)
// as one table; the compatible mode's packets through a direct sink, depacketised by
// tools/h264_stream.py and dissected by tshark; the motion search and partition choice.
#include "video/h264/h264_enc_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/base/dbg.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/vs_mem.h"
#include "media/base/venc_commands.h"
#include "media/engine/vs_encoder.h"
#include "platform/cpu.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/video_oracles.h"
#include "tests/video/h264/h264_enc_test_pictures.h"
#include "video/codec/rate_control.h"
#include "video/codec/vpacket_rx.h"
#include "video/h264/h264_enc_mb_internal.h"
#include "video/h264/h264_enc_param_sets.h"

namespace {

using bytes = std::vector<uint8_t>;

struct frame_capture {
  bytes stream;
  std::vector<int> types;  // NAL unit types of the current frame
};

// Codes one frame and takes its packets from the frame's packet list (single NAL unit
// packets); a dropped frame sends none (the RTP sequence number stays). A list refuses its
// 128th packet: the sequence number moves on without it.
int32_t encode_frame(h264_enc_context* ctx, const h264_enc_frame_input* in, frame_capture* out) {
  const uint16_t sequence = ctx->output.rtp.sequence;
  const int32_t result = h264_encode_frame(ctx, in);
  const int32_t sent = uint16_t(ctx->output.rtp.sequence - sequence);
  if (sent == 0) return result;
  EXPECT_LE(ctx->output.list.count, sent);
  for (int32_t k = 0; k < ctx->output.list.count; ++k) {
    int32_t length = 0;
    const uint8_t* packet = h264_enc_list_packet(&ctx->output.list, k, &length);
    if (!packet) break;
    EXPECT_EQ(packet[1] >> 7, k + 1 == sent ? 1 : 0) << "marker of packet " << k;
    EXPECT_EQ(packet[1] & 0x7f, h264_rtp_payload_type_default);
    out->stream.insert(out->stream.end(), {0, 0, 0, 1});
    out->stream.insert(out->stream.end(), packet + 12, packet + length);
    out->types.push_back(packet[12] & 0x1f);
  }
  return result;
}

std::unique_ptr<h264_enc_context> make_encoder(int width, int height, long rate, int quantiser) {
  auto ctx = std::make_unique<h264_enc_context>();
  h264_enc_context_init(ctx.get(), width, height, platform_cpu_flags());
  if (rate > 0) {
    const rc_params params{1, int32_t(rate / 30), 1, 20, 3, 2, 31, 0, 0, 0};
    rc_configure(&ctx->rc, &params);
  } else {
    ctx->rc.enabled = 0;
    ctx->rc.quantiser = quantiser;
  }
  return ctx;
}

// An allocator whose next block is refused: the multi-picture buffer then has no picture to
// give. The table is the current one with its alloc replaced, so blocks taken before are
// freed as before.
mmgr_fxns refusing_table;
mmgr_fxns* normal_table = nullptr;
void* refuse_once(size_t) {
  vs_mem_set_allocator(normal_table);
  return nullptr;
}
void refuse_next_picture() {
  normal_table = vs_mem_allocator();
  refusing_table = *normal_table;
  refusing_table.alloc = refuse_once;
  vs_mem_set_allocator(&refusing_table);
}

h264_enc_frame_input input_of(const bytes& clip, size_t index, int width, int height) {
  return {h264_test_source(clip, index, width, height), width, height, 0};
}

TEST(H264EncFrame, sequences_decode_to_the_filtered_reconstruction) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const struct {
    const char* source;
    int width, height, frames;
    long rate;
    int key_every;
    uint32_t features;    // 0: from the load
    int32_t slice_bytes;  // 0: the default
  } cases[] = {
      {"testsrc2", 352, 288, 20, 128000, 8, 0, 0},
      {"mandelbrot", 352, 288, 12, 512000, 0, 0, 0},
      {"testsrc2=size=352x288:rate=30,noise=alls=12:allf=t", 352, 288, 10, 2000000, 5, 0, 0},
      // A picture panned by whole samples, two to the left and one down per frame.
      {"testsrc2=size=704x576:rate=30,crop=352:288:200-2*n:100+n", 352, 288, 12, 512000, 0, 0, 0},
      // ... and by quarter samples (a picture four times as large, scaled down).
      {"testsrc2=size=1412x1152:rate=30,crop=1408:1152:n:0,scale=352:288", 352, 288, 6, 512000, 0,
       0, 0},
      {"testsrc2", 1280, 720, 4, 2000000, 0, 0, 0},
      // Slices that keep their edges unfiltered (idc 2): many small slices.
      {"mandelbrot", 352, 288, 5, 2000000, 0, 0x7f, 300},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.source) + " " + std::to_string(c.rate);
    const bytes clip = video_lavfi_clip(scratch.path(), c.source, c.width, c.height, c.frames);
    ASSERT_EQ(clip.size(), video_frame_bytes(c.width, c.height) * size_t(c.frames)) << label;
    frame_capture out;
    auto ctx = make_encoder(c.width, c.height, c.rate, 0);
    ctx->frame.features_override = c.features;
    if (c.slice_bytes) ctx->frame.slice_bytes = c.slice_bytes;
    bytes recon;
    int deblocked = 0, coded = 0;
    for (int n = 0; n < c.frames; ++n) {
      ctx->frame.options = (c.key_every > 0 && n > 0 && n % c.key_every == 0) ? 1u : 0u;
      out.types.clear();
      const h264_enc_frame_input in = input_of(clip, size_t(n), c.width, c.height);
      ASSERT_EQ(encode_frame(ctx.get(), &in, &out), h264_enc_done) << label;
      if (out.types.empty()) continue;  // dropped
      ++coded;
      deblocked += ctx->deblocking ? 1 : 0;
      h264_test_append_reconstruction(ctx.get(), &recon);
    }
    EXPECT_GT(coded, 0) << label;
    EXPECT_GT(deblocked, 0) << label;
    std::string errors;
    const bytes decoded = video_ffmpeg_decode(scratch.path(), out.stream, &errors);
    EXPECT_EQ(errors, "") << label;
    EXPECT_EQ(video_yuv_compare(decoded, recon, c.width, c.height), "") << label;
  }
}

// A sequence of the long runs: a lavfi graph coded with the rate control and a key request
// every `key_every` frames.
struct sequence_case {
  const char* name;
  const char* graph;
  int width, height;
  long rate;
  int key_every;
};

// The hashes of framemd5 output (the last field of each non-comment line).
std::vector<std::string> framemd5_hashes(const std::string& text) {
  std::vector<std::string> hashes;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::string hash = line.substr(line.rfind(',') + 1);
    hash.erase(std::remove(hash.begin(), hash.end(), ' '), hash.end());
    hashes.push_back(hash);
  }
  return hashes;
}

// Codes `frames` pictures of the case through h264_encode_frame, one picture in memory at a
// time, the reconstruction of every coded frame to a file; ffmpeg's decode of the Annex B
// stream and that file give the same frame hashes (dropped frames are in neither).
void run_sequence(const sequence_case& c, int frames) {
  SCOPED_TRACE(c.name);
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path();
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", c.graph,
                             "-frames:v", std::to_string(frames), "-s", size, "-pix_fmt",
                             "yuv420p", "-f", "rawvideo", "-y", dir + "/clip.yuv"},
                            nullptr),
            0);
  std::ifstream clip(dir + "/clip.yuv", std::ios::binary);
  std::ofstream recon_file(dir + "/recon.yuv", std::ios::binary);
  auto ctx = make_encoder(c.width, c.height, c.rate, 0);
  frame_capture out;
  bytes picture(video_frame_bytes(c.width, c.height));
  int coded = 0, deblocked = 0;
  for (int n = 0; n < frames; ++n) {
    ASSERT_TRUE(clip.read(reinterpret_cast<char*>(picture.data()), std::streamsize(picture.size())))
        << n;
    ctx->frame.options = (n > 0 && n % c.key_every == 0) ? h264_enc_option_keyframe : 0u;
    out.types.clear();
    const h264_enc_frame_input in = input_of(picture, 0, c.width, c.height);
    ASSERT_EQ(encode_frame(ctx.get(), &in, &out), h264_enc_done) << n;
    if (out.types.empty()) continue;  // dropped
    if (n > 0 && n % c.key_every == 0) EXPECT_TRUE(ctx->idr) << n;
    ++coded;
    deblocked += ctx->deblocking ? 1 : 0;
    bytes recon;
    h264_test_append_reconstruction(ctx.get(), &recon);
    recon_file.write(reinterpret_cast<const char*>(recon.data()), std::streamsize(recon.size()));
  }
  recon_file.close();
  // The rate control drops frames to hold low rates at 1280x720 (at 128 kbit/s it codes about
  // one in seven); the rest are all held to the decode.
  EXPECT_GT(coded, frames / 10);
  EXPECT_GT(deblocked, 0);
  oracle_write_file(dir + "/s.264", out.stream);
  std::string decoded, ours;
  // -xerror: any decoding error ends ffmpeg with a failure.
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-nostdin", "-xerror", "-threads", "1",
                             "-i", dir + "/s.264", "-fps_mode", "passthrough", "-f", "framemd5",
                             "-"},
                            &decoded),
            0);
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt",
                             "yuv420p", "-s", size, "-i", dir + "/recon.yuv", "-f", "framemd5",
                             "-"},
                            &ours),
            0);
  const std::vector<std::string> theirs = framemd5_hashes(decoded), mine = framemd5_hashes(ours);
  EXPECT_EQ(int(mine.size()), coded);
  ASSERT_EQ(theirs.size(), mine.size()) << decoded;
  for (size_t k = 0; k < mine.size(); ++k) EXPECT_EQ(theirs[k], mine[k]) << "coded frame " << k;
}

// 300 frames at 30 frames a second, key requests every 60: the sources, sizes and rates of the
// long runs (352x288 and 1280x720; 128 kbit/s, 512 kbit/s, 2 Mbit/s).
const sequence_case kSequences[] = {
    {"testsrc2_cif_128k", "testsrc2=size=352x288:rate=30", 352, 288, 128000, 60},
    {"mandelbrot_cif_512k", "mandelbrot=size=352x288:rate=30", 352, 288, 512000, 60},
    {"noise_cif_2m", "testsrc2=size=352x288:rate=30,noise=alls=12:allf=t", 352, 288, 2000000, 60},
    // Panned by whole samples (one across, a third down per frame) ...
    {"pan_whole_cif_512k", "testsrc2=size=704x576:rate=30,crop=352:288:n:n/3", 352, 288, 512000,
     60},
    // ... and by quarter samples (a picture four times as large, scaled down).
    {"pan_quarter_cif_2m", "testsrc2=size=1712x1152:rate=30,crop=1408:1152:n:0,scale=352:288",
     352, 288, 2000000, 60},
    {"testsrc2_720p_2m", "testsrc2=size=1280x720:rate=30", 1280, 720, 2000000, 60},
    {"mandelbrot_720p_512k", "mandelbrot=size=1280x720:rate=30", 1280, 720, 512000, 60},
    {"noise_720p_2m", "testsrc2=size=1280x720:rate=30,noise=alls=12:allf=t", 1280, 720, 2000000,
     60},
    {"pan_whole_720p_128k", "testsrc2=size=1920x1080:rate=30,crop=1280:720:n:n/3", 1280, 720,
     128000, 60},
};

// The default run's part of the long runs: one sequence across its first key request.
TEST(H264EncFrame, sequence_across_a_key_request) { run_sequence(kSequences[3], 62); }

class H264EncSequenceLong : public ::testing::TestWithParam<sequence_case> {};

TEST_P(H264EncSequenceLong, three_hundred_frames_decode_to_the_reconstruction) {
  run_sequence(GetParam(), 300);
}

INSTANTIATE_TEST_SUITE_P(Sequences, H264EncSequenceLong, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<sequence_case>& info) {
                           return std::string(info.param.name);
                         });

TEST(H264EncFrame, load_flags_decay_by_one_per_frame) {
  h264_enc_frame_level f{};
  f.load = 70;
  EXPECT_EQ(h264_enc_frame_features(&f, 0), 0x3cu);
  f.load = 0;
  for (int held = 69; held >= 65; --held) EXPECT_EQ(h264_enc_frame_features(&f, 0), 0x3cu) << held;
  EXPECT_EQ(h264_enc_frame_features(&f, 0), 0x3fu);
  const struct {
    uint8_t load;
    uint16_t split;
    uint32_t mode;
    uint32_t features;
  } cases[] = {{96, 0, 0, 0x38}, {100, 0, 0, 0x28}, {10, 0x0412, 0, 0x7f}, {0, 0, 11, 0x2f2c}};
  for (const auto& c : cases) {
    h264_enc_frame_level g{};
    g.load = c.load;
    g.mode_word = c.mode;
    EXPECT_EQ(h264_enc_frame_features(&g, c.split), c.features) << int(c.load);
  }
}

// A picture whose upper rows are still and flat and whose lower rows are fresh noise in every
// frame: the bits go to the lower rows. The rate control follows where the last picture spent
// its bits, so the quantiser holds over the noisy rows instead of dropping at their start (the
// flat rows spent little against a share of macroblocks) and climbing through them.
TEST(H264EncFrame, quantiser_follows_where_the_last_picture_spent_its_bits) {
  constexpr int kWidth = 176, kHeight = 144, kFlatRows = 4, kFrames = 12;
  const size_t frame = video_frame_bytes(kWidth, kHeight);
  bytes clip(frame * kFrames, 128);
  std::mt19937 random(7);
  for (int n = 0; n < kFrames; ++n)
    for (int y = kFlatRows * 16; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) clip[n * frame + size_t(y * kWidth + x)] = uint8_t(120 + random() % 16);
  auto ctx = make_encoder(kWidth, kHeight, 768000, 0);
  const int first_noisy = kFlatRows * ctx->width_mbs;
  // No picture coded yet: the share of macroblocks.
  ctx->rc.macroblocks_coded = first_noisy;
  EXPECT_EQ(h264_enc_progress(ctx.get(), first_noisy), first_noisy * 32768 / ctx->mb_count);
  frame_capture capture;
  for (int n = 0; n < kFrames; ++n) {
    const h264_enc_frame_input in = input_of(clip, size_t(n), kWidth, kHeight);
    ASSERT_EQ(encode_frame(ctx.get(), &in, &capture), h264_enc_done);
    ASSERT_FALSE(ctx->idr && n > 0);
  }
  // The last picture spent next to nothing on the flat rows, about half its bits by the middle
  // of the noisy ones, and a little more with each run of 11 macroblocks.
  EXPECT_LT(h264_enc_progress(ctx.get(), first_noisy), 32768 / 50);
  const int middle = (ctx->height_mbs + kFlatRows) / 2 * ctx->width_mbs;
  EXPECT_NEAR(h264_enc_progress(ctx.get(), middle), 32768 / 2, 32768 / 8);
  EXPECT_LT(h264_enc_progress(ctx.get(), middle), h264_enc_progress(ctx.get(), middle + 11));
  // One rate-control step moves the QP by 2 or 3: the noisy rows stay within one step.
  int low = 51, high = 0;
  for (int mb = first_noisy; mb < ctx->mb_count; ++mb) {
    low = std::min<int>(low, ctx->records[mb].qp);
    high = std::max<int>(high, ctx->records[mb].qp);
  }
  EXPECT_LE(high - low, 3) << low << ".." << high;
}

// The first IDR picture under the rate control: the intra start table is read at twice the
// bits per macroblock (256 kbit/s at 352x288: 172 bits, quantiser 14) and taken at the same
// step on the H.264 scale (QP 32, not the QP 48 of the linear map); the picture may take more
// than one frame's budget, and the frames after it are still coded (the credit holds the IDR
// picture with half a frame to spare). Its excess counts as on target for the next picture,
// which repays it through the credit only.
TEST(H264EncFrame, first_idr_picture_takes_its_intra_budget_without_dropping_frames) {
  constexpr int kWidth = 352, kHeight = 288, kFrames = 6;
  constexpr long kRate = 256000;
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const bytes clip = video_lavfi_clip(scratch.path(), "testsrc2", kWidth, kHeight, kFrames);
  const size_t frame = video_frame_bytes(kWidth, kHeight);
  ASSERT_EQ(clip.size(), frame * kFrames);
  auto ctx = make_encoder(kWidth, kHeight, kRate, 0);
  frame_capture capture;
  for (int n = 0; n < kFrames; ++n) {
    const size_t before = capture.stream.size();
    const h264_enc_frame_input in = input_of(clip, size_t(n), kWidth, kHeight);
    ASSERT_EQ(encode_frame(ctx.get(), &in, &capture), h264_enc_done);
    const size_t bits = 8 * (capture.stream.size() - before);
    EXPECT_GT(bits, 0u) << "frame " << n << " dropped";
    if (n == 0) {
      EXPECT_TRUE(ctx->idr);
      EXPECT_EQ(ctx->output.frame.qp, 32);
      EXPECT_EQ(ctx->rc.intra_quantiser_floor, 10);
      EXPECT_GT(bits, size_t(kRate / 30) * 3 / 2);
      EXPECT_EQ(ctx->rc.last_picture_size, ctx->rc.frame_target);
    }
  }
  std::string errors;
  const bytes decoded = video_ffmpeg_decode(scratch.path(), capture.stream, &errors);
  ASSERT_EQ(decoded.size(), clip.size()) << errors;
  auto psnr = [&](int n) {
    const bytes a(clip.begin() + ptrdiff_t(frame * n), clip.begin() + ptrdiff_t(frame * (n + 1)));
    const bytes b(decoded.begin() + ptrdiff_t(frame * n), decoded.begin() + ptrdiff_t(frame * (n + 1)));
    return video_psnr(a, b);
  };
  // The choices inside the IDR picture scale its own start (quantiser 13), not the configured
  // start quantiser 20 (QP 48 from the first run on, 30.5 dB): a dense first run drives the QP
  // up for one run, the rest comes back down towards the start, no lower than the floor.
  const std::vector<std::vector<int>> qps = video_ffmpeg_qp_map(scratch.path(), capture.stream, kFrames);
  ASSERT_EQ(qps.size(), size_t(kFrames));
  ASSERT_EQ(qps[0].size(), size_t(ctx->mb_count));
  EXPECT_LT(std::count(qps[0].begin(), qps[0].end(), 48), ctx->mb_count / 8);
  EXPECT_GE(*std::min_element(qps[0].begin(), qps[0].end()), 25);
  EXPECT_GT(psnr(0), 32.0);
}

TEST(H264EncFrame, frame_decisions) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const bytes big = video_lavfi_clip(scratch.path(), "testsrc2", 352, 288, 1);
  const bytes small = video_lavfi_clip(scratch.path(), "testsrc2", 176, 144, 10);
  frame_capture out;
  // Quantiser 6: QP 9, below the filter's own threshold.
  auto ctx = make_encoder(352, 288, 0, 6);
  auto code = [&](const bytes& clip, int w, int h, size_t n) {
    out.types.clear();
    const h264_enc_frame_input in = input_of(clip, n, w, h);
    return encode_frame(ctx.get(), &in, &out);
  };
  EXPECT_EQ(h264_encode_frame(ctx.get(), nullptr), h264_enc_no_input);
  {
    const h264_enc_frame_input odd{{big.data(), big.data(), big.data(), 360, 180}, 360, 288, 0};
    EXPECT_EQ(h264_encode_frame(ctx.get(), &odd), h264_enc_no_input);
    const h264_enc_frame_input wide{{big.data(), big.data(), big.data(), 368, 184}, 368, 16, 0};
    EXPECT_EQ(h264_encode_frame(ctx.get(), &wide), h264_enc_too_large);
  }
  ASSERT_EQ(code(big, 352, 288, 0), h264_enc_done);
  ASSERT_GE(out.types.size(), 3u);
  EXPECT_EQ(std::vector<int>(out.types.begin(), out.types.begin() + 3),
            (std::vector<int>{7, 8, 5}));
  EXPECT_EQ(ctx->output.rtp.timestamp, 3003u);
  // A size change: an IDR picture with new parameter sets, directly after an IDR picture, so
  // it takes the other idr_pic_id.
  ASSERT_EQ(code(small, 176, 144, 0), h264_enc_done);
  EXPECT_EQ(out.types.front(), 7);
  EXPECT_TRUE(ctx->idr && ctx->idr_alternate);
  // The countdown filters the IDR picture and the four frames after it at QP 9.
  EXPECT_TRUE(ctx->deblocking);
  for (int n = 1; n <= 5; ++n) {
    ASSERT_EQ(code(small, 176, 144, size_t(n)), h264_enc_done);
    EXPECT_FALSE(ctx->idr);
    EXPECT_EQ(ctx->deblocking, n < 5) << n;
    EXPECT_EQ(ctx->frame_num, uint32_t(n));
  }
  // A multi-picture buffer that has no picture once: nothing is coded and frame_num does not
  // advance. The picture before the reference would be taken over in place, so it goes first
  // and the buffer has to allocate.
  for (int k = 0; k < ctx->pictures->slot_count; ++k) {
    const surface* held = ctx->pictures->slots[k].picture;
    if (held && held != ctx->reference_surface) mpb_release_picture(ctx->pictures, held);
  }
  refuse_next_picture();
  ASSERT_EQ(code(small, 176, 144, 6), h264_enc_done);
  EXPECT_TRUE(out.types.empty());
  ASSERT_EQ(code(small, 176, 144, 7), h264_enc_done);
  EXPECT_EQ(ctx->frame_num, 6u);
  ASSERT_FALSE(out.types.empty());
  EXPECT_EQ(out.types, std::vector<int>(out.types.size(), 1));
  // Two key requests in a row: two IDR pictures with different idr_pic_id values.
  ctx->frame.options = h264_enc_option_keyframe;
  ASSERT_EQ(code(small, 176, 144, 8), h264_enc_done);
  EXPECT_TRUE(ctx->idr);
  EXPECT_FALSE(ctx->idr_alternate);
  ASSERT_EQ(code(small, 176, 144, 9), h264_enc_done);
  EXPECT_TRUE(ctx->idr && ctx->idr_alternate);
  ctx->frame.options = 0;
  // A refused packet damages the frame: the next one is an IDR picture.
  ASSERT_EQ(code(small, 176, 144, 9), h264_enc_done);
  EXPECT_FALSE(ctx->idr);
  ctx->output.frame_damaged = true;
  ASSERT_EQ(code(small, 176, 144, 9), h264_enc_done);
  EXPECT_TRUE(ctx->idr);
  EXPECT_EQ(ctx->output.rtp.timestamp, 3003u * 13);
  // ffmpeg decodes the whole 176x144 part without a message (the idr_pic_id pair, the
  // frame_num run across the refused picture).
  std::string errors;
  frame_capture again;
  auto second = make_encoder(176, 144, 0, 20);
  for (int n = 0; n < 4; ++n) {
    second->frame.options = n == 1 || n == 2 ? h264_enc_option_keyframe : 0;
    if (n == 3) refuse_next_picture();
    const h264_enc_frame_input in = input_of(small, size_t(n), 176, 144);
    ASSERT_EQ(encode_frame(second.get(), &in, &again), h264_enc_done);
  }
  for (int n = 4; n < 8; ++n) {
    const h264_enc_frame_input in = input_of(small, size_t(n), 176, 144);
    ASSERT_EQ(encode_frame(second.get(), &in, &again), h264_enc_done);
  }
  const bytes decoded = video_ffmpeg_decode(scratch.path(), again.stream, &errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(decoded.size(), video_frame_bytes(176, 144) * 7);
}

TEST(H264EncFrame, split_input_without_parameter_sets_and_held_key_requests) {
  const bytes clip(video_frame_bytes(176, 32), 90);
  frame_capture out;
  auto ctx = make_encoder(176, 144, 0, 10);
  h264_enc_frame_input in = input_of(clip, 0, 176, 32);
  in.split = 0x0412;  // from macroblock row 1 of a 72-line picture
  ASSERT_EQ(encode_frame(ctx.get(), &in, &out), h264_enc_done);
  EXPECT_TRUE(ctx->idr);
  EXPECT_EQ(out.types, std::vector<int>(out.types.size(), 5));
  EXPECT_TRUE(ctx->features & h264_feature_deblock_idc2);
  // A key request waits until more than 8 frames after the IDR picture.
  ctx->frame.options = h264_enc_option_keyframe;
  for (int n = 1; n <= 9; ++n) {
    ASSERT_EQ(encode_frame(ctx.get(), &in, &out), h264_enc_done);
    EXPECT_EQ(ctx->idr, n == 9) << n;
  }
  // A whole picture honours it at once.
  in.split = 0;
  ASSERT_EQ(encode_frame(ctx.get(), &in, &out), h264_enc_done);
  EXPECT_TRUE(ctx->idr);
}

// The "h264 enc" labels of a ring, in storage order (the ring is large enough not to wrap).
std::vector<std::string> enc_labels(const dbg_buffer* ring) {
  std::vector<dbg_line> lines(80);
  const int n = dbg_buffer_dump_lines(ring, lines.data(), int(lines.size()));
  std::vector<std::string> labels;
  for (int i = 0; i < n; ++i) {
    const std::string text = lines[size_t(i)].text;
    const size_t at = text.find("h264 enc ");
    if (at != std::string::npos) labels.push_back(text.substr(at, 12));
  }
  return labels;
}

struct trace_run {
  std::vector<std::string> dropped, coded;
  std::atomic<bool> done{false};
};

void trace_thread(void* argument) {
  auto* run = static_cast<trace_run*>(argument);
  const bytes clip(video_frame_bytes(64, 64), 100);
  frame_capture out;
  auto ctx = make_encoder(64, 64, 256000, 0);
  const h264_enc_frame_input in = input_of(clip, 0, 64, 64);
  ctx->frame.options = rc_opt_force_skip;
  (void)encode_frame(ctx.get(), &in, &out);
  run->dropped = enc_labels(os_thread_ring());
  ctx->frame.options = 0;
  (void)encode_frame(ctx.get(), &in, &out);
  run->coded = enc_labels(os_thread_ring());
  run->done = true;
}

TEST(H264EncFrame, trace_labels_of_a_dropped_and_a_coded_frame) {
  dbg_buffer* ring = dbg_buffer_create(64);
  ASSERT_NE(ring, nullptr);
  trace_run run;
  os_thread_create("h264 enc trace", &trace_thread, &run, 0, 0, ring);
  while (!run.done) std::this_thread::yield();
  EXPECT_EQ(run.dropped, std::vector<std::string>{"h264 enc 1  "});
  const std::vector<std::string> all = {"h264 enc 1  ", "h264 enc 1  ", "h264 enc 2  ",
                                        "h264 enc 3  ", "h264 enc 4  ", "h264 enc 5  ",
                                        "h264 enc 6  ", "h264 enc 7  "};
  EXPECT_EQ(run.coded, all);
}

TEST(H264EncFrame, timestamp_steps_and_skip_decisions) {
  const bytes clip(video_frame_bytes(64, 64) * 1, 128);
  frame_capture out;
  auto ctx = make_encoder(64, 64, 256000, 0);
  ctx->frame.frame_rate = 15;
  const h264_enc_frame_input in = input_of(clip, 0, 64, 64);
  uint32_t last = 0;
  const uint32_t steps[] = {1501, 1502, 1501, 1502};
  for (uint32_t step : steps) {
    ASSERT_EQ(encode_frame(ctx.get(), &in, &out), h264_enc_done);
    EXPECT_EQ(ctx->output.rtp.timestamp - last, step);
    last = ctx->output.rtp.timestamp;
  }
  // A forced skip without flag 0x400 drops the frame: no packet, the counter advances.
  out.types.clear();
  const uint32_t counter = ctx->frame.frame_counter;
  ctx->frame.options = rc_opt_force_skip;
  ASSERT_EQ(encode_frame(ctx.get(), &in, &out), h264_enc_done);
  EXPECT_TRUE(out.types.empty());
  EXPECT_EQ(ctx->frame.frame_counter, counter + 1);
}

}  // namespace

namespace {

// A smooth texture; the sample at (x, y) taken at (x + dx / 4, y + dy / 4) with the (dx, dy)
// of the 8x8 block's place in a 16x16 pattern: moved[(y / 8 mod 2) x 2 + x / 8 mod 2].
using motion = std::array<std::pair<int, int>, 4>;
bytes texture(int width, int height, const motion& moved) {
  bytes picture(video_frame_bytes(width, height), 128);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto [dx, dy] = moved[size_t((y / 8 % 2) * 2 + x / 8 % 2)];
      const double u = x + dx / 4.0, v = y + dy / 4.0;
      const double value = 128 + 55 * std::sin(u * 0.21) + 45 * std::cos(v * 0.17) +
                           20 * std::sin((u + 2 * v) * 0.07);
      picture[size_t(y * width + x)] = uint8_t(std::clamp(value, 0.0, 255.0));
    }
  return picture;
}
bytes texture(int width, int height, int dx, int dy) {
  return texture(width, height, motion{{{dx, dy}, {dx, dy}, {dx, dy}, {dx, dy}}});
}

// The vector of each 8x8 block of a macroblock (quarter samples).
std::array<std::pair<int, int>, 4> block_vectors(const h264_enc_context* ctx, int mb) {
  std::array<std::pair<int, int>, 4> out;
  const int columns = ctx->width_mbs * 2;
  for (int k = 0; k < 4; ++k) {
    const int16_t v = ctx->vectors[(mb / ctx->width_mbs * 2 + k / 2) * columns +
                                   mb % ctx->width_mbs * 2 + k % 2];
    out[size_t(k)] = {int8_t(uint16_t(v) >> 8), int8_t(v & 0xff)};
  }
  return out;
}

TEST(H264EncFrameSearch, moved_pictures_give_the_true_vectors_and_partitions) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  // The picture moved as a whole, or its 8-line stripes, 8-column stripes or 8x8 tiles each
  // by their own vector: the interior macroblocks find each block's vector with the
  // partitioning that carries it (ffmpeg's map: ' ' 16x16, '-' 16x8, '|' 8x16, '+' 8x8).
  const struct {
    motion moved;
    uint32_t features;
    char partition;
    double share;  // of interior macroblocks with exactly those vectors and that partitioning
  } cases[] = {
      {{{{20, -12}, {20, -12}, {20, -12}, {20, -12}}}, 0x3f, ' ', 0.9},
      {{{{5, -2}, {5, -2}, {5, -2}, {5, -2}}}, 0x3f, ' ', 0.6},
      {{{{-6, 3}, {-6, 3}, {-6, 3}, {-6, 3}}}, 0x3f, ' ', 0.6},
      {{{{20, -12}, {20, -12}, {20, -12}, {20, -12}}}, 0x37, ' ', 0.9},
      {{{{0, 0}, {0, 0}, {8, 0}, {8, 0}}}, 0x3f, '-', 0.8},
      {{{{0, 0}, {0, 8}, {0, 0}, {0, 8}}}, 0x3f, '|', 0.8},
      // The fourth tile's vector is often not among the candidates: its refinement starts
      // from a neighbour's.
      {{{{0, 0}, {8, 0}, {0, -8}, {-8, 0}}}, 0x3f, '+', 0.5},
      // Without flag 0x01 the stripes stay 16x16.
      {{{{0, 0}, {0, 0}, {8, 0}, {8, 0}}}, 0x3e, ' ', 0.0},
  };
  constexpr int W = 352, H = 288;
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [x, y] : c.moved) label += std::to_string(x) + "," + std::to_string(y) + " ";
    label += std::to_string(c.features);
    frame_capture out;
    auto ctx = make_encoder(W, H, 0, 4);
    ctx->frame.load = 0;
    bytes clip = texture(W, H, 0, 0);
    const bytes moved = texture(W, H, c.moved);
    clip.insert(clip.end(), moved.begin(), moved.end());
    bytes recon;
    size_t p_bytes = 0;
    for (int n = 0; n < 2; ++n) {
      if (n == 1) ctx->frame.features_override = c.features;
      const h264_enc_frame_input in = input_of(clip, size_t(n), W, H);
      const size_t before = out.stream.size();
      ASSERT_EQ(encode_frame(ctx.get(), &in, &out), h264_enc_done);
      p_bytes = out.stream.size() - before;
      h264_test_append_reconstruction(ctx.get(), &recon);
    }
    const auto partitions = video_ffmpeg_mb_types(scratch.path(), out.stream, 2, 1);
    ASSERT_EQ(partitions.size(), 2u) << label;
    ASSERT_EQ(partitions[1].size(), size_t(ctx->mb_count)) << label;
    int interior = 0, exact = 0, partitioned = 0;
    for (int mb = 0; mb < ctx->mb_count; ++mb) {
      const int col = mb % ctx->width_mbs, row = mb / ctx->width_mbs;
      const auto vectors = block_vectors(ctx.get(), mb);
      for (const auto& [x, y] : vectors) {
        // No fractional component within 2 samples of the widest bounds.
        if (x & 3) {
          EXPECT_TRUE(x >= -120 && x <= 116) << label << " mb " << mb;
        }
        if (y & 3) {
          EXPECT_TRUE(y >= -40 && y <= 36) << label << " mb " << mb;
        }
      }
      partitioned += partitions[1][size_t(mb)] != ' ';
      if (col == 0 || row == 0 || col == ctx->width_mbs - 1 || row == ctx->height_mbs - 1) continue;
      ++interior;
      exact += vectors == c.moved && partitions[1][size_t(mb)] == c.partition;
    }
    EXPECT_GE(exact, int(c.share * interior)) << label << ": " << exact << " of " << interior;
    if (c.features & h264_feature_partitions) {
      // Far below an intra picture of the same content.
      EXPECT_LT(p_bytes, out.stream.size() / 4) << label;
    } else {
      EXPECT_EQ(partitioned, 0) << label;
    }
    std::string errors;
    const bytes decoded = video_ffmpeg_decode(scratch.path(), out.stream, &errors);
    EXPECT_EQ(errors, "") << label;
    EXPECT_EQ(video_yuv_compare(decoded, recon, W, H), "") << label;
  }
}

// The search entries on one macroblock of a coded pair of pictures.
struct search_bench {
  search_bench(int dx, int dy) : search_bench(texture(W, H, 0, 0), texture(W, H, dx, dy)) {}
  search_bench(bytes reference, bytes picture) : clip(std::move(reference)), moved(std::move(picture)) {
    ctx = make_encoder(W, H, 0, 4);
    const h264_enc_frame_input in = input_of(clip, 0, W, H);
    EXPECT_EQ(encode_frame(ctx.get(), &in, &out), h264_enc_done);
    ctx->source = input_of(moved, 0, W, H).source;
    ctx->mb = 5 * ctx->width_mbs + 5;
    ctx->bounds = h264_enc_vector_bounds(5, false);
    ctx->neighbours = 0;
    h264_enc_set_qp(ctx.get(), 30);
    int32_t max8 = 0;
    skip_cost = h264_enc_analyse_mb(ctx.get(), ctx->lambda, &max8);
  }
  static constexpr int W = 352, H = 288;
  bytes clip, moved;
  frame_capture out;
  std::unique_ptr<h264_enc_context> ctx;
  int32_t skip_cost = 0;
};

TEST(H264EncFrameSearch, search_entries) {
  search_bench b(20, -12);
  h264_enc_context* ctx = b.ctx.get();
  h264_enc_mb_work& w = ctx->work;
  // Nothing below 8 x QP.
  EXPECT_EQ(h264_enc_inter_search(ctx, ctx->lambda, 239), 0x7fffffff);
  EXPECT_NE(h264_enc_inter_search(ctx, ctx->lambda, 240), 0x7fffffff);
  // Spread 255: a four-sample cross from the start vector, no neighbour candidates.
  int32_t max8 = 0;
  (void)h264_enc_analyse_mb(ctx, ctx->lambda, &max8);
  w.spread = 255;
  (void)h264_enc_inter_search(ctx, ctx->lambda, 10000);
  EXPECT_EQ(w.candidates[1].mv.x(), 16);
  EXPECT_EQ(w.candidates[1].mv.y(), 0);
  // Spread 64: the zero vector and the neighbours first, then a two-sample cross.
  (void)h264_enc_analyse_mb(ctx, ctx->lambda, &max8);
  w.spread = 64;
  w.neighbour_mv[0] = mv_word_xy::make(5, -5);
  w.neighbour_mv[1] = mv_word_xy::make(-3, 0);
  w.neighbour_mv[2] = mv_word_xy::make(0, 0);
  (void)h264_enc_inter_search(ctx, ctx->lambda, 10000);
  // The zero vector and C's (0, 0) are the P_Skip vector's entry already, and stay out of the
  // list.
  EXPECT_EQ(w.candidates[0].mv.word, 0u);
  EXPECT_EQ(w.candidates[1].mv.x(), 8);
  EXPECT_EQ(w.candidates[1].mv.y(), -8);
  EXPECT_EQ(w.candidates[2].mv.x(), -4);
  const int centre_x = w.candidates[3].mv.x() - 8;
  EXPECT_EQ(w.candidates[4].mv.x(), centre_x - 8);
  EXPECT_EQ(w.candidates[5].mv.x(), centre_x);
  // The cross takes the centre its last move left again without listing it; other vectors it
  // meets again are listed again (the list's minima stay). Every entry, repeats alike, holds
  // the four 8x8 SADs at its vector.
  const ptrdiff_t stride = ctx->reference.stride_y;
  const int mb_x = ctx->mb % ctx->width_mbs * 16, mb_y = ctx->mb / ctx->width_mbs * 16;
  int repeats = 0;
  for (int i = 0; i < w.candidate_count; ++i) {
    const h264_enc_candidate& c = w.candidates[i];
    int sads[4];
    h264_enc_subpel_sad_quad(&ctx->sad, ctx->reference.y + mb_y * stride + mb_x, stride, c.mv.x(), c.mv.y(),
                             ctx->source.y + mb_y * ctx->source.stride_y + mb_x, ctx->source.stride_y, sads);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(c.sad[k], sads[k]) << "entry " << i << ", block " << k;
    for (int j = 0; j < i; ++j) repeats += c.mv.word == w.candidates[j].mv.word;
  }
  // Here the three centres the cross moved away from come back unlisted, and two other vectors
  // met again are listed twice (five, were the centres measured again).
  EXPECT_EQ(repeats, 2);
  EXPECT_EQ(w.search_vector.x(), 20);
  EXPECT_EQ(w.search_vector.y(), -12);

  // The quarter-sample line search: off without 0x08, one pass without 0x04.
  const mv_word_xy start = mv_word_xy::make(14, -12);
  const struct {
    uint32_t features;
    int moved_at_most;
  } cases[] = {{0x00, 0}, {0x08, 2}, {0x0c, 99}};
  for (const auto& c : cases) {
    ctx->features = c.features;
    mv_word_xy v = start;
    const int32_t cost = h264_enc_qpel_refine(ctx, 0, 0, 16, 16, mv_word_xy{0}, &v, 5000, ctx->lambda);
    if (c.moved_at_most == 0) {
      EXPECT_EQ(cost, 5000);
      EXPECT_EQ(v.word, start.word);
    } else if (c.moved_at_most == 2) {
      EXPECT_LE(std::abs(v.x() - start.x()) + std::abs(v.y() - start.y()), 2);
      EXPECT_NE(v.word, start.word);
    } else {
      EXPECT_EQ(v.x(), 20) << c.features;
      EXPECT_EQ(v.y(), -12) << c.features;
    }
  }
  // Fractional positions stay 2 samples inside the bounds.
  ctx->bounds = {-16, 16, -16, 16};
  ctx->features = 0x0c;
  mv_word_xy v = mv_word_xy::make(16, -12);
  (void)h264_enc_qpel_refine(ctx, 0, 0, 16, 16, mv_word_xy{0}, &v, 0x7fffff, ctx->lambda);
  if (v.x() & 3) {
    EXPECT_LE(v.x(), 8);
  }
}

// The cross step's choice, all four costs at once, against the costs one by one with the
// earlier entry winning ties: random entries, ties made common by a few SAD values and shared
// components, and the extremes (largest SADs, vector differences and lambda).
// A faint texture moved by two samples: every 16x16 SAD on the way lies below 32 x QP, once
// the bound that ended the search, and the search still goes on to the true vector. An edge
// moved by a step or two in a plain area looks the same.
TEST(H264EncFrameSearch, search_goes_on_below_the_partitions_bound) {
  auto faint = [](bytes picture) {
    for (size_t i = 0; i < size_t(search_bench::W * search_bench::H); ++i)
      picture[i] = uint8_t(128 + (int(picture[i]) - 128) / 8);
    return picture;
  };
  const int W = search_bench::W, H = search_bench::H;
  search_bench b(faint(texture(W, H, 0, 0)), faint(texture(W, H, 8, 0)));
  h264_enc_context* ctx = b.ctx.get();
  const int32_t partitions_bound = h264_enc_partitions_enough_per_qp * ctx->qp;
  const int32_t own_bound = h264_enc_search_enough_per_qp * ctx->qp;
  ASSERT_LT(b.skip_cost, partitions_bound);
  ASSERT_GE(b.skip_cost, own_bound);
  const int32_t cost = h264_enc_inter_search(ctx, ctx->lambda, b.skip_cost);
  ASSERT_NE(cost, 0x7fffffff);
  EXPECT_LT(cost, b.skip_cost);
  EXPECT_EQ(ctx->work.search_vector.x(), 8);
  EXPECT_EQ(ctx->work.search_vector.y(), 0);
}

TEST(H264EncFrameSearch, cheapest_around_agrees_with_one_by_one) {
  auto cost_of = [](int x, int y, const h264_sad_quad& sads, mv_word_xy predictor, int32_t lambda) {
    return sads.sad[0] + sads.sad[1] + sads.sad[2] + sads.sad[3] +
           h264_enc_mv_cost(lambda, x - predictor.x(), y - predictor.y());
  };
  auto one_by_one = [&](const int xs[4], const int ys[4], const h264_sad_quad sads[4], mv_word_xy predictor,
                        int32_t lambda) {
    h264_enc_cross_choice best{-1, 0x7fffffff};
    for (int k = 0; k < 4; ++k) {
      const int32_t cost = cost_of(xs[k], ys[k], sads[k], predictor, lambda);
      if (cost < best.cost) best = {k, cost};
    }
    return best;
  };
  std::mt19937 random(16);
  auto pick = [&](int low, int high) { return low + int(random() % unsigned(high - low + 1)); };
  int ties = 0, later = 0;
  for (int round = 0; round < 200000; ++round) {
    const bool extreme = round % 4 == 3, narrow = round % 2 == 1;
    const int reach = extreme ? 8191 : narrow ? 6 : 2048;
    const mv_word_xy predictor = mv_word_xy::make(pick(-reach, reach), pick(-reach, reach));
    int xs[4], ys[4];
    const int x = pick(-reach, reach), y = pick(-reach, reach);
    for (int k = 0; k < 4; ++k) {
      xs[k] = k < 2 ? pick(-reach, reach) : x;
      ys[k] = k < 2 ? y : pick(-reach, reach);
    }
    h264_sad_quad sads[4];
    for (auto& quad : sads)
      for (int16_t& sad : quad.sad) sad = int16_t(extreme ? 16320 - pick(0, 1) : narrow ? 4 * pick(0, 2) : pick(0, 16320));
    const int32_t lambda = extreme ? 255 : pick(0, 255);
    const h264_enc_cross_choice expected = one_by_one(xs, ys, sads, predictor, lambda);
    const h264_enc_cross_choice got = h264_enc_cheapest_around(xs, ys, sads, predictor, lambda);
    ASSERT_EQ(got.entry, expected.entry) << "round " << round;
    ASSERT_EQ(got.cost, expected.cost) << "round " << round;
    int equal = 0;
    for (int k = 0; k < 4; ++k) equal += cost_of(xs[k], ys[k], sads[k], predictor, lambda) == expected.cost;
    ties += equal > 1;
    later += expected.entry > 0;
  }
  // The inputs reached both the tie rule and every lane.
  EXPECT_GT(ties, 1000);
  EXPECT_GT(later, 1000);
}

TEST(H264EncFrameSearch, partition_predictors) {
  // Macroblock (5, 5): the vectors around it and inside it, and the predictor of each
  // partition worked out by hand from 8.4.1.3 of the standard.
  search_bench b(0, 0);
  h264_enc_context* ctx = b.ctx.get();
  const int columns = ctx->width_mbs * 2;
  auto set = [&](int x8, int y8, int x, int y) {
    ctx->vectors[size_t(y8 * columns + x8)] = h264_enc_pack_vector(mv_word_xy::make(x, y));
  };
  set(9, 10, 4, 0);     // A of the upper blocks
  set(9, 11, 40, 0);    // A of the lower blocks
  set(10, 9, 0, 8);     // B of block 0
  set(11, 9, 0, 80);    // B of block 1, C of block 0
  set(12, 9, 12, 12);   // C of block 1 (the macroblock above right)
  set(9, 9, -4, -4);    // D of block 0
  set(10, 10, 16, 0);   // block 0 of the macroblock, decided
  set(11, 10, 0, -16);  // block 1
  set(10, 11, 2, 2);    // block 2
  constexpr uint16_t kAll = 0xff, kTopIntra = kAll & ~h264_enc_top_inter,
                     kNoTopRight = kAll & ~(h264_enc_top_right | h264_enc_top_right_inter);
  const struct {
    uint16_t neighbours;
    int x8, y8, width, height;
    int x, y;
  } cases[] = {
      {kAll, 0, 0, 16, 8, 0, 8},          // 16x8 upper: B
      {kAll, 0, 1, 16, 8, 40, 0},         // 16x8 lower: A
      {kAll, 0, 0, 8, 16, 4, 0},          // 8x16 left: A
      {kAll, 1, 0, 8, 16, 12, 12},        // 8x16 right: C
      {kNoTopRight, 1, 0, 8, 16, 0, 8},   // ... D in place of C: block 0's B
      {kTopIntra, 0, 0, 16, 8, 4, 0},     // B intra: median of A, 0 and C = (0, 80)
      {kAll, 0, 0, 8, 8, 0, 8},           // block 0: median of (4,0), (0,8), (0,80)
      {kAll, 0, 1, 8, 8, 16, 0},          // block 2: median of (40,0), (16,0), (0,-16)
      {kAll, 1, 1, 8, 8, 2, 0},           // block 3: median of (2,2), (0,-16), D (16,0)
      {kAll, 0, 0, 16, 16, 4, 8},         // 16x16: median of (4,0), (0,8), (12,12)
      {kNoTopRight, 0, 0, 16, 16, 0, 0},  // ... of (4,0), (0,8), D (-4,-4)
      {0, 0, 0, 16, 8, 0, 0},             // nothing around: 0
  };
  for (const auto& c : cases) {
    ctx->neighbours = uint16_t(c.neighbours | h264_enc_neighbours_always);
    const mv_word_xy p = h264_enc_partition_predictor(ctx, c.x8, c.y8, c.width, c.height);
    EXPECT_EQ(p.x(), c.x) << c.x8 << "," << c.y8 << " " << c.width << "x" << c.height;
    EXPECT_EQ(p.y(), c.y) << c.x8 << "," << c.y8 << " " << c.width << "x" << c.height;
  }
}

TEST(H264EncFrameSearch, fractional_partitions_held_against_the_exact_prediction) {
  // The source is the coded noise reference moved by 2.5 samples as the search's bilinear
  // average sees it; the candidate list holds one whole-sample vector, (8, 0), two samples
  // away. The line search (step 2, the start lying far from the predictor 0) moves the upper
  // 16x8 partition to (10, 0), where the bilinear SAD is near 0 but the standard's 6-tap
  // prediction is not: a candidate cheaper than that stays, a dearer one gives way.
  constexpr int W = search_bench::W, H = search_bench::H;
  std::mt19937 random(46);
  bytes noise(video_frame_bytes(W, H), 128);
  for (int i = 0; i < W * H; ++i) noise[size_t(i)] = uint8_t(random() & 0xff);
  search_bench b(noise, noise);
  h264_enc_context* ctx = b.ctx.get();
  ctx->features = 0x3f;
  const ptrdiff_t stride = ctx->reference.stride_y;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const uint8_t* r = ctx->reference.y + y * stride + x + 2;
      b.moved[size_t(y * W + x)] = uint8_t((r[0] + r[1] + 1) / 2);
    }
  ctx->source = input_of(b.moved, 0, W, H).source;
  const mv_word_xy start = mv_word_xy::make(8, 0), moved = mv_word_xy::make(10, 0);
  for (int mb : {50, 73, 96}) {
    ctx->mb = mb;
    ctx->neighbours = 0;
    int32_t max8 = 0;
    (void)h264_enc_analyse_mb(ctx, ctx->lambda, &max8);
    const int32_t lambda = ctx->lambda;
    // The exact cost of (10, 0) over the upper partition, from the interpolation kernel.
    alignas(16) uint8_t prediction[16 * 8];
    const int px = mb % ctx->width_mbs * 16, py = mb / ctx->width_mbs * 16;
    h264_interp_mv(&ctx->mc, ctx->reference.y + py * stride + px, stride, moved.x(), moved.y(),
                   prediction, 16, 16, 8);
    int32_t exact = h264_enc_mv_cost(lambda, moved.x(), 0);
    for (int r = 0; r < 8; ++r)
      for (int x = 0; x < 16; ++x)
        exact += std::abs(int(b.moved[size_t((py + r) * W + px + x)]) - prediction[r * 16 + x]);
    const int32_t start_vector_cost = h264_enc_mv_cost(lambda, start.x(), 0);
    ASSERT_GT(exact - start_vector_cost, 400) << "mb " << mb;  // 6-tap and bilinear differ
    // Per 8x8 block SADs of the candidate: its 16x8 cost just below or above the exact one.
    for (const int32_t candidate_cost : {exact - 2, exact + 2}) {
      h264_enc_mb_work& w = ctx->work;
      w.candidates[0].mv = start;
      const int16_t sad = int16_t((candidate_cost - start_vector_cost) / 2);
      for (int16_t& value : w.candidates[0].sad) value = sad;
      w.candidate_count = 1;
      w.partition = h264_enc_kind_p16x8;
      int mode = 0;
      const int32_t cost = h264_enc_motion_search(ctx, lambda, &mode);
      EXPECT_EQ(mode, h264_enc_kind_p16x8);
      const bool keeps = 2 * sad + start_vector_cost < exact;
      const mv_word_xy expected = keeps ? start : moved;
      EXPECT_EQ(w.vectors[0].word, expected.word) << "mb " << mb << " cost " << candidate_cost;
      EXPECT_EQ(w.vectors[1].word, expected.word) << "mb " << mb << " cost " << candidate_cost;
      // The lower partition reaches (10, 0) too; the stage's cost is the sum of both.
      EXPECT_GE(cost, std::min(2 * sad + start_vector_cost, exact)) << "mb " << mb;
    }
  }
}

// The direct sink of the compatible mode: each packet as a record (16-bit big-endian length,
// then the packet), the form tools/h264_stream.py reads.
size_t sequence_count(const bytes& records) {
  size_t count = 0;
  for (size_t at = 0; at + 2 <= records.size(); at += 2 + size_t(records[at] << 8 | records[at + 1]))
    ++count;
  return count;
}

struct record_sink {
  static void send(void* user, uint8_t* packet, int32_t length, uint32_t*) {
    auto* records = static_cast<bytes*>(user);
    records->insert(records->end(), {uint8_t(length >> 8), uint8_t(length)});
    records->insert(records->end(), packet, packet + length);
  }
  explicit record_sink(bytes* records)
      : buffer(2048), sink{1500, records, buffer.data(), &send, int32_t(buffer.size())} {}
  bytes buffer;
  venc_packet_sink sink;
};

TEST(H264EncFrame, compatible_mode_through_the_direct_sink) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path();
  const struct {
    int width, height, frames;
    long rate;
  } cases[] = {{1280, 720, 6, 384000},
               {1280, 720, 6, 2000000},
               {1920, 1072, 3, 2000000},
               {1280, 720, 2, 8000000}};
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                              std::to_string(c.rate);
    const bytes clip = video_lavfi_clip(
        dir, "testsrc2=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                 ":rate=30,noise=alls=6:allf=t",
        c.width, c.height, c.frames);
    ASSERT_EQ(clip.size(), video_frame_bytes(c.width, c.height) * size_t(c.frames)) << label;
    auto ctx = make_encoder(c.width, c.height, c.rate, 0);
    ctx->frame.mode_word = h264_enc_compatible_mode;
    bytes records;
    record_sink sink(&records);
    ctx->output.direct_sink = &sink.sink;
    bytes recon;
    std::vector<int> counters;  // the forced-intra walk's counter of each coded frame
    for (int n = 0; n < c.frames; ++n) {
      const uint16_t sequence = ctx->output.rtp.sequence;
      const h264_enc_frame_input in = input_of(clip, size_t(n), c.width, c.height);
      ASSERT_EQ(h264_encode_frame(ctx.get(), &in), h264_enc_done) << label;
      EXPECT_EQ(ctx->output.list.count, 0) << label;  // nothing in the packet list
      if (ctx->output.rtp.sequence == sequence) continue;  // dropped
      EXPECT_EQ(ctx->features & ~h264_feature_skip_coded, h264_enc_compatible_features) << label;
      EXPECT_FALSE(ctx->output.frame_damaged) << label;
      h264_test_append_reconstruction(ctx.get(), &recon);
      counters.push_back(ctx->row_counter);
    }
    ASSERT_GE(counters.size(), 2u) << label;
    // The packets back to NAL units, check values verified and stripped; the SPS and PPS a
    // receiver builds in (none travel in band) go in front.
    oracle_write_file(dir + "/c.records", records);
    ASSERT_EQ(oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py",
                               "depacketise", dir + "/c.records", dir + "/c.264", "--in",
                               "records", "--out", "annexb", "--strip-check"},
                              nullptr),
              0)
        << label;
    auto sets = std::make_unique<h264_enc_output>();
    bytes list_memory(size_t(h264_enc_packet_list_bytes(h264_enc_packet_list_small)));
    h264_enc_output_init(sets.get(), list_memory.data(), h264_enc_packet_list_small);
    h264_enc_output_frame_start(sets.get(), h264_enc_compatible_features);
    const h264_enc_sequence sequence{c.width, c.height, 0, 0, ctx->bit_rate, 1, 0,
                                     h264_enc_compatible_features};
    (void)h264_enc_parameter_sets_entry(sets.get(), &sequence);
    bytes stream;
    for (int32_t k = 0; k < sets->list.count; ++k) {
      int32_t length = 0;
      const uint8_t* packet = h264_enc_list_packet(&sets->list, k, &length);
      stream.insert(stream.end(), {0, 0, 0, 1});
      stream.insert(stream.end(), packet + 12, packet + length);
    }
    ASSERT_EQ(sets->list.count, 2) << label;
    const bytes slices = oracle_read_file(dir + "/c.264");
    stream.insert(stream.end(), slices.begin(), slices.end());
    std::string errors;
    const bytes decoded = video_ffmpeg_decode(dir, stream, &errors);
    EXPECT_EQ(errors, "") << label;
    EXPECT_EQ(video_yuv_compare(decoded, recon, c.width, c.height), "") << label;
    // One slice per macroblock row.
    int slices_seen = 0;
    for (size_t at = 0; at + 4 < slices.size(); ++at)
      if (slices[at] == 0 && slices[at + 1] == 0 && slices[at + 2] == 0 && slices[at + 3] == 1) {
        const int type = slices[at + 4] & 0x1f;
        slices_seen += type == 1 || type == 5;
      }
    EXPECT_EQ(slices_seen, int(counters.size()) * c.height / 16) << label;
    // The forced-intra walk: row counter / 4, 512-pixel chunk counter mod 4, intra in ffmpeg's
    // map of every P picture.
    const auto types = video_ffmpeg_mb_types(dir, stream, counters.size());
    ASSERT_EQ(types.size(), counters.size()) << label;
    const int columns = c.width / 16;
    int forced = 0;
    for (size_t f = 1; f < types.size(); ++f) {
      const int counter = counters[f];
      for (int column = 0; column < columns; ++column) {
        if (column * 16 / 512 % 4 != counter % 4) continue;
        const char kind = types[f][size_t(counter / 4 * columns + column)];
        EXPECT_TRUE(kind == 'I' || kind == 'i') << label << " picture " << f << " column " << column;
        ++forced;
      }
    }
    EXPECT_GT(forced, 0) << label;
    // tshark reads single NAL unit, STAP-A and FU-A packets, none malformed.
    ASSERT_EQ(oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py",
                               "pcap", dir + "/c.records", dir + "/c.pcap", "--in", "records"},
                              nullptr),
              0);
    std::string dissected;
    ASSERT_EQ(oracle_tool_run({"tshark", "-r", dir + "/c.pcap", "-d", "udp.port==5004,rtp", "-d",
                               "rtp.pt==105,h264", "-T", "fields", "-E", "separator=;", "-e",
                               "h264.nalu_size", "-e", "h264.start.bit", "-e", "_ws.malformed"},
                              &dissected),
              0);
    int packets = 0, aggregates = 0, fragment_starts = 0;
    std::istringstream lines(dissected);
    for (std::string line; std::getline(lines, line);) {
      ++packets;
      EXPECT_EQ(line.substr(line.rfind(';')), ";") << label << ": " << line;  // not Malformed
      aggregates += line.find(',') < line.find(';');  // a STAP-A with two units or more
      fragment_starts += line.find(";1;") != std::string::npos;
    }
    EXPECT_EQ(packets, int(sequence_count(records))) << label;
    EXPECT_GT(aggregates, 0) << label << ": no STAP-A";
    // Rows above 1380 bytes are cut into FU-A fragments: at 8 Mbit/s the IDR picture's are.
    if (c.rate >= 8000000) {
      EXPECT_GT(fragment_starts, 0) << label << ": no FU-A";
    }
  }
}

// build/bin/h264_encode against the frame level in this test, with the tool's rate setting:
// its stream, reconstruction, modes and packet lists are byte for byte what the frame level
// gives (dropped frames in none of the side files), written only when asked.
TEST(H264EncFrame, command_line_tool_writes_what_the_frame_level_codes) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path();
  constexpr int kWidth = 176, kHeight = 144, kFrames = 24, kKeyEvery = 10;
  constexpr long kRate = 48000;  // low enough that the rate control drops frames
  const bytes clip = video_lavfi_clip(dir, "testsrc2=size=176x144:rate=30,noise=alls=8:allf=t",
                                      kWidth, kHeight, kFrames);
  ASSERT_EQ(clip.size(), video_frame_bytes(kWidth, kHeight) * kFrames);
  oracle_write_file(dir + "/in.yuv", clip);
  // The frame level here, as the tool drives it.
  auto ctx = make_encoder(kWidth, kHeight, kRate, 0);
  ctx->bit_rate = uint32_t(kRate);
  frame_capture out;
  bytes recon, modes, lists;
  int coded = 0;
  for (int n = 0; n < kFrames; ++n) {
    ctx->frame.options = n > 0 && n % kKeyEvery == 0 ? h264_enc_option_keyframe : 0u;
    out.types.clear();
    const h264_enc_frame_input in = input_of(clip, size_t(n), kWidth, kHeight);
    ASSERT_EQ(encode_frame(ctx.get(), &in, &out), h264_enc_done) << n;
    if (out.types.empty()) continue;  // dropped
    ++coded;
    h264_test_append_reconstruction(ctx.get(), &recon);
    for (int32_t mb = 0; mb < ctx->mb_count; ++mb)
      modes.push_back(uint8_t(h264_enc_kind_of(ctx.get(), mb)));
    lists.insert(lists.end(), ctx->output.list.area,
                 ctx->output.list.area + ctx->output.list.used_bytes);
    lists.resize(lists.size() + 4);
    h264_packet_list_put_header(lists.data() + lists.size() - 4, h264_packet_list_end);
  }
  ASSERT_GT(coded, 2);
  ASSERT_LT(coded, kFrames);  // the case holds drops
  const std::string tool = std::string(TB_BIN_DIR) + "/h264_encode";
  const std::vector<std::string> common = {tool,        "-i",     dir + "/in.yuv",
                                           "--size",    "176x144", "--frames",
                                           "24",        "--rate", std::to_string(kRate),
                                           "--key-every", "10"};
  std::vector<std::string> all = common;
  for (const char* name : {"-o", "all.264", "--recon", "all.yuv", "--modes", "all.modes",
                           "--lists", "all.lists"})
    all.push_back(name[0] == '-' ? std::string(name) : dir + "/" + name);
  ASSERT_EQ(oracle_tool_run(all, nullptr), 0);
  EXPECT_EQ(oracle_read_file(dir + "/all.264"), out.stream);
  EXPECT_EQ(oracle_read_file(dir + "/all.yuv"), recon);
  EXPECT_EQ(oracle_read_file(dir + "/all.modes"), modes);
  EXPECT_EQ(oracle_read_file(dir + "/all.lists"), lists);
  // Only the stream without the side files' options.
  const std::string alone = dir + "/alone";
  ASSERT_TRUE(std::filesystem::create_directory(alone));
  std::vector<std::string> stream_only = common;
  stream_only.insert(stream_only.end(), {"-o", alone + "/s.264"});
  ASSERT_EQ(oracle_tool_run(stream_only, nullptr), 0);
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(alone))
    written.push_back(entry.path().filename().string());
  EXPECT_EQ(written, std::vector<std::string>{"s.264"});
  EXPECT_EQ(oracle_read_file(alone + "/s.264"), out.stream);
  // Read from a pipe (no mapping): the same stream.
  ASSERT_EQ(oracle_tool_run({"sh", "-c",
                             "cat '" + dir + "/in.yuv' | '" + tool +
                                 "' -i /dev/stdin --size 176x144 --frames 24 --rate " +
                                 std::to_string(kRate) + " --key-every 10 -o '" + dir +
                                 "/piped.264'"},
                            nullptr),
            0);
  EXPECT_EQ(oracle_read_file(dir + "/piped.264"), out.stream);
  // --call-rate: the rate setting a call sends (one frame interval, the six-frame buffer), its
  // quantiser ceiling at 31.
  auto call = std::make_unique<h264_enc_context>();
  h264_enc_context_init(call.get(), kWidth, kHeight, platform_cpu_flags());
  const rc_params call_params = vs_encoder_rate_params(int32_t(kRate), 1, 31, 128, 128);
  rc_configure(&call->rc, &call_params);
  call->bit_rate = uint32_t(kRate);
  frame_capture call_out;
  for (int n = 0; n < kFrames; ++n) {
    call->frame.options = n > 0 && n % kKeyEvery == 0 ? h264_enc_option_keyframe : 0u;
    const h264_enc_frame_input in = input_of(clip, size_t(n), kWidth, kHeight);
    ASSERT_EQ(encode_frame(call.get(), &in, &call_out), h264_enc_done) << n;
  }
  std::vector<std::string> call_rate = common;
  call_rate.insert(call_rate.end(), {"--call-rate", "-o", dir + "/call.264"});
  ASSERT_EQ(oracle_tool_run(call_rate, nullptr), 0);
  EXPECT_EQ(oracle_read_file(dir + "/call.264"), call_out.stream);
  EXPECT_NE(call_out.stream, out.stream);  // the setting reaches the encoder
  EXPECT_EQ(oracle_tool_run({tool, "-i", dir + "/in.yuv", "--size", "176x144", "--frames", "24",
                             "--quantiser", "10", "--call-rate", "-o", dir + "/q.264"},
                            nullptr),
            2);  // the call's setting is a rate
  // --help names the side files' options; an unwritable side file is a failure.
  std::string help;
  ASSERT_EQ(oracle_tool_run({tool, "--help"}, &help), 0);
  for (const char* option : {"--recon", "--modes", "--lists"})
    EXPECT_NE(help.find(option), std::string::npos) << option << "\n" << help;
  std::vector<std::string> unwritable = common;
  unwritable.insert(unwritable.end(), {"-o", dir + "/u.264", "--recon", dir + "/none/u.yuv"});
  EXPECT_EQ(oracle_tool_run(unwritable, nullptr), 1);
}

}  // namespace
