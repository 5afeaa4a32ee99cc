// H.264 encoder slice layer: slice headers behind the encoder's own SPS and PPS, read back by
// ffmpeg's trace_headers (field by field), and the quantiser mapping; the slice loop, mode
// decision and macroblock coding through the frame driver, whose streams ffmpeg decodes to the
// encoder's own reconstruction bit for bit.
#include "video/h264/h264_enc_slice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/cpu.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/video_oracles.h"
#include "tests/video/h264/h264_enc_test_pictures.h"
#include "video/codec/rate_control.h"
#include "video/h264/h264_enc_bits.h"
#include "video/h264/h264_enc_mb_internal.h"
#include "video/h264/h264_enc_param_sets.h"
#include "video/h264/h264_enc_rtp.h"
#include "video/h264/h264_enc_slice_header.h"
#include "video/vutil/surface.h"

namespace {

using bytes = std::vector<uint8_t>;

struct writer {
  writer() : list_memory(size_t(h264_enc_packet_list_bytes(h264_enc_packet_list_small))) {
    output = std::make_unique<h264_enc_output>();
    h264_enc_output_init(output.get(), list_memory.data(), h264_enc_packet_list_small);
  }
  // The unit at position 0 with `header`, emulation prevention applied, behind a start code.
  void append(bytes* stream, uint8_t header, int32_t rbsp_length) {
    uint8_t* buffer = output->bits.buffer;
    buffer[0] = header;
    const int32_t n = h264_enc_emulation_prevention(buffer, rbsp_length);
    stream->insert(stream->end(), {0, 0, 0, 1});
    stream->insert(stream->end(), buffer, buffer + 1 + n);
  }
  std::vector<uint8_t> list_memory;
  std::unique_ptr<h264_enc_output> output;
};

// trace_headers' "name = value" lines of the slice headers, one map per slice.
std::vector<std::map<std::string, long>> trace_slices(const std::string& dir, const bytes& stream) {
  const std::string file = dir + "/headers.264";
  oracle_write_file(file, stream);
  std::string text;
  EXPECT_EQ(oracle_tool_run({"sh", "-c",
                             "ffmpeg -hide_banner -loglevel trace -i " + file +
                                 " -c copy -bsf:v trace_headers -f null - 2>&1"},
                            &text),
            0);
  std::vector<std::map<std::string, long>> slices;
  std::istringstream lines(text);
  std::string line;
  bool in_slice = false;
  while (std::getline(lines, line)) {
    if (line.find("trace_headers") == std::string::npos) continue;
    if (line.find("Slice Header") != std::string::npos) {
      slices.emplace_back();
      in_slice = true;
      continue;
    }
    if (line.find("Parameter Set") != std::string::npos) in_slice = false;
    const size_t eq = line.rfind(" = ");
    if (!in_slice || eq == std::string::npos) continue;
    std::istringstream fields(line.substr(line.find(']') + 1, eq));
    long position;
    std::string name;
    fields >> position >> name;
    slices.back()[name] = std::stol(line.substr(eq + 3));
  }
  return slices;
}

void append_slice(writer* w, bytes* stream, const h264_enc_slice_params& params) {
  h264_enc_bits* bits = &w->output->bits;
  h264_enc_bits_reset(bits);
  uint32_t* write = h264_enc_write_slice_header(h264_enc_code_start(bits), &params);
  *write++ = h264_enc_code(1, 1);  // mb_skip_run / mb_type 0: some slice data to follow
  h264_enc_flush_code_buffer(bits, write);
  h264_enc_trailing_bits(bits);
  ASSERT_FALSE(bits->overflow);
  w->append(stream, params.idr ? 0x25 : 0x21, bits->at.length);
}

TEST(H264EncSlice, headers_read_back_by_trace_headers) {
  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const struct {
    h264_enc_slice_params params;
    std::map<std::string, long> expected;
  } cases[] = {
      {{0, 352, 0, true, 0, 0, 26, false},
       {{"first_mb_in_slice", 0},
        {"slice_type", 7},
        {"pic_parameter_set_id", 0},
        {"frame_num", 0},
        {"idr_pic_id", 0},
        {"slice_qp_delta", 0},
        {"disable_deblocking_filter_idc", 1}}},
      {{57, 352, 0, false, 0, 300, 51, false},
       {{"first_mb_in_slice", 57},
        {"slice_type", 5},
        {"frame_num", 300 & 255},
        {"num_ref_idx_active_override_flag", 1},
        {"num_ref_idx_l0_active_minus1", 0},
        {"slice_qp_delta", 25},
        {"disable_deblocking_filter_idc", 1}}},
      {{3, 352, 0, false, h264_feature_poc_type0, 130, 1, true},
       {{"first_mb_in_slice", 3},
        {"pic_order_cnt_lsb", 260 & 255},
        {"slice_qp_delta", -25},
        {"disable_deblocking_filter_idc", 0},
        {"slice_alpha_c0_offset_div2", 0},
        {"slice_beta_offset_div2", 0}}},
      {{0, 352, 2 << 10, false, h264_feature_deblock_idc2, 7, 30, true},
       {{"first_mb_in_slice", 22 * 2},
        {"disable_deblocking_filter_idc", 2},
        {"slice_qp_delta", 4}}},
  };
  for (const auto& c : cases) {
    writer w;
    h264_enc_sequence sequence{352, 288, 0, 0, 384000, 1, 0, c.params.features};
    bytes stream;
    w.append(&stream, 0x27, h264_enc_write_sps(w.output.get(), &sequence));
    w.append(&stream, 0x28, h264_enc_write_pps(w.output.get(), &sequence));
    // ffmpeg passes P slices on only behind an IDR picture.
    h264_enc_slice_params idr{0, 352, 0, true, c.params.features, 0, 26, false};
    if (!c.params.idr) append_slice(&w, &stream, idr);
    append_slice(&w, &stream, c.params);
    const auto slices = trace_slices(scratch.path(), stream);
    ASSERT_EQ(slices.size(), c.params.idr ? 1u : 2u) << "first_mb " << c.params.first_mb;
    for (const auto& [name, value] : c.expected) {
      ASSERT_TRUE(slices.back().count(name)) << name;
      EXPECT_EQ(slices.back().at(name), value) << name << " first_mb " << c.params.first_mb;
    }
  }
}

TEST(H264EncSlice, quantiser_map) {
  rc_state rc{};
  rc.enabled = 0;
  EXPECT_EQ(h264_enc_qp_map(&rc, 0, 0), 1);
  EXPECT_EQ(h264_enc_qp_map(&rc, 1, 0), 1);
  EXPECT_EQ(h264_enc_qp_map(&rc, 16, 0), 26);
  EXPECT_EQ(h264_enc_qp_map(&rc, 31, 0), 51);
  // On, in 1/16 quantiser steps: whole steps land where q x 40 / 16 does, the steps between
  // on the QPs between.
  rc.enabled = 1;
  EXPECT_EQ(h264_enc_qp_map(&rc, 1 * 16, 0), 12);
  EXPECT_EQ(h264_enc_qp_map(&rc, 1 * 16, h264_feature_skip_coded), 2);
  EXPECT_EQ(h264_enc_qp_map(&rc, 10 * 16, 0), 25);
  EXPECT_EQ(h264_enc_qp_map(&rc, 13 * 16, 0), 32);
  EXPECT_EQ(h264_enc_qp_map(&rc, 13 * 16 + 8, 0), 33);
  EXPECT_EQ(h264_enc_qp_map(&rc, 13 * 16 + 13, 0), 34);
  EXPECT_EQ(h264_enc_qp_map(&rc, 14 * 16, 0), 35);
  EXPECT_EQ(h264_enc_qp_map(&rc, 31 * 16, 0), 48);
  rc.quantiser = 14;
  rc.quantiser16 = 13 * 16 + 8;
  EXPECT_EQ(h264_enc_rc_choice(&rc), 13 * 16 + 8);
  rc.enabled = 0;
  EXPECT_EQ(h264_enc_rc_choice(&rc), 14);
}

}  // namespace

namespace {

// Makes a picture of zero samples, border included, the context's reference.
void zero_reference(h264_enc_context* ctx) {
  ASSERT_TRUE(h264_enc_take_picture(ctx, 0));
  const surface* s = ctx->current_surface;
  std::memset(s->y, 0, size_t(s->stride) * size_t(s->height));
  std::memset(s->u, 0, size_t(s->chroma_stride) * size_t(s->height / 2));
  std::memset(s->v, 0, size_t(s->chroma_stride) * size_t(s->height / 2));
  h264_enc_rotate_reference(ctx);
}

int count_nonzero_levels(const int16_t* levels, int count) {
  int n = 0;
  for (int i = 0; i < count; ++i) n += levels[i] != 0;
  return n;
}

// One slice as the driver handed it on, with what the context says about it.
struct coded_slice {
  int32_t nal_bytes;  // header byte + escaped RBSP
  int32_t rbsp_bytes;
  int32_t first_mb;
  int32_t macroblocks;
};

struct encoded {
  bytes stream;
  bytes recon;
  std::vector<std::string> kinds;  // per picture: 'S', '>', 'I', 'i' per macroblock
  std::vector<std::string> partitions;  // per picture: ' ', '-' (16x8), '|' (8x16), '+' (8x8)
  std::vector<std::vector<int>> qps;
  std::vector<coded_slice> slices;
  h264_enc_counters counters{};
};

struct encode_options {
  int quantiser = 16;  // rate control off; 0: on at `rate`
  int32_t rate = 0;
  int32_t slice_limit = 1352;
  uint32_t features = 0x3f;
  bool idr_only = false;
  uint16_t picture_flags = 0;
};

int32_t unescaped_length(const uint8_t* nal, int32_t size) {
  int32_t n = 0;
  for (int32_t i = 1, zeros = 0; i < size; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    ++n;
    zeros = nal[i] == 0 ? zeros + 1 : 0;
  }
  return n;
}

struct sink_state {
  encoded* out;
  const h264_enc_context* ctx;
};

void take(void* user, const uint8_t* nal, int32_t size) {
  auto* state = static_cast<sink_state*>(user);
  state->out->stream.insert(state->out->stream.end(), {0, 0, 0, 1});
  state->out->stream.insert(state->out->stream.end(), nal, nal + size);
  if ((nal[0] & 0x1f) == 1 || (nal[0] & 0x1f) == 5)
    state->out->slices.push_back({size, unescaped_length(nal, size), state->ctx->first_mb,
                                  state->ctx->mb - state->ctx->first_mb});
}

encoded encode_clip(const bytes& clip, int width, int height, const encode_options& o,
                    h264_enc_context* ctx) {
  h264_enc_context_init(ctx, width, height, platform_cpu_flags());
  ctx->picture_flags = o.picture_flags;
  if (o.quantiser > 0) {
    ctx->rc.enabled = 0;
    ctx->rc.quantiser = o.quantiser;
  } else {
    const rc_params params{1, o.rate / 30, 1, 20, 3, 2, 31, 0, 0, 0};
    rc_configure(&ctx->rc, &params);
  }
  encoded out;
  sink_state state{&out, ctx};
  const size_t frame = video_frame_bytes(width, height);
  constexpr char kKind[10] = {'S', '>', '>', '>', '>', 'I', '?', '?', '?', 'i'};
  for (size_t at = 0; at + frame <= clip.size(); at += frame) {
    const h264_enc_source source = h264_test_source(clip, at / frame, width, height);
    h264_enc_code_frame(ctx, source, o.idr_only, o.features, o.slice_limit, &take, &state);
    h264_test_append_reconstruction(ctx, &out.recon);
    constexpr char kPartition[10] = {' ', ' ', '-', '|', '+', ' ', '?', '?', '?', ' '};
    std::string kinds, partitions;
    std::vector<int> qps;
    for (int mb = 0; mb < ctx->mb_count; ++mb) {
      kinds += kKind[h264_enc_kind_of(ctx, mb)];
      partitions += kPartition[h264_enc_kind_of(ctx, mb)];
      qps.push_back(ctx->records[mb].qp);
    }
    out.kinds.push_back(kinds);
    out.partitions.push_back(partitions);
    out.qps.push_back(qps);
  }
  out.counters = ctx->counters;
  return out;
}


// The slice-loop tests: a scratch folder for the oracles, clips from lavfi, and a fresh
// encoder context per encode_clip run (kept for the test to read).
class H264EncSliceLoop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch.path().empty()); }
  bytes lavfi(const char* source, int width, int height, int frames) {
    bytes clip = video_lavfi_clip(scratch.path(), source, width, height, frames);
    EXPECT_EQ(clip.size(), video_frame_bytes(width, height) * size_t(frames)) << source;
    return clip;
  }
  encoded encode(const bytes& clip, int width, int height, const encode_options& o) {
    ctx = std::make_unique<h264_enc_context>();
    return encode_clip(clip, width, height, o, ctx.get());
  }
  // Decodes with ffmpeg and holds the pictures against the reconstruction.
  void expect_decoded(const encoded& e, const bytes& clip, int width, int height,
                      const std::string& label, double min_psnr) {
    std::string errors;
    const bytes decoded = video_ffmpeg_decode(scratch.path(), e.stream, &errors);
    EXPECT_EQ(errors, "") << label;
    EXPECT_EQ(video_yuv_compare(decoded, e.recon, width, height), "") << label;
    EXPECT_GT(video_psnr(clip, e.recon), min_psnr) << label;
  }
  scratch_directory scratch;
  std::unique_ptr<h264_enc_context> ctx;
};

TEST_F(H264EncSliceLoop, idr_pictures_decode_to_the_reconstruction) {
  const struct {
    const char* source;
    int width, height, quantiser;
    int32_t rate, slice_limit;
    bool large;
    double min_psnr;
  } cases[] = {
      {"testsrc2", 176, 144, 1, 0, 1352, false, 28},
      {"testsrc2", 176, 144, 9, 0, 252, false, 40},
      {"testsrc2", 176, 144, 31, 0, 1352, true, 18},
      {"mandelbrot", 352, 288, 3, 0, 252, false, 45},
      {"mandelbrot", 352, 288, 22, 0, 1352, true, 25},
      {"noise", 352, 288, 1, 0, 1400, false, 36},
      {"noise", 640, 368, 14, 0, 1352, false, 28},
      {"smptehdbars", 640, 368, 27, 0, 252, false, 25},
      {"smptehdbars", 1280, 720, 6, 0, 1352, true, 40},
      {"testsrc2", 352, 288, 0, 150000, 1352, false, 20},
      {"noise", 176, 144, 0, 60000, 252, false, 15},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.source) + " " + std::to_string(c.width) + "x" +
                              std::to_string(c.height) + " q" + std::to_string(c.quantiser) +
                              " rate " + std::to_string(c.rate) + " limit " +
                              std::to_string(c.slice_limit) + (c.large ? " large" : "");
    const bytes clip = lavfi(c.source, c.width, c.height, 2);
    encode_options o;
    o.quantiser = c.quantiser;
    o.rate = c.rate;
    o.slice_limit = c.slice_limit;
    o.idr_only = true;
    if (c.large) o.features |= h264_feature_large_slices;
    const encoded e = encode(clip, c.width, c.height, o);
    expect_decoded(e, clip, c.width, c.height, label, c.min_psnr);
    if (c.quantiser == 0) {
      // With the rate control on the QP stays within 12..48.
      for (const auto& qps : e.qps)
        for (int qp : qps) EXPECT_TRUE(qp >= 12 && qp <= 48) << label << " qp " << qp;
    }
  }
}

TEST_F(H264EncSliceLoop, every_quantiser_with_the_rate_control_off) {
  // One IDR picture of mandelbrot at each q = 1..31 (QP = q x 51 / 31, 1 to 51), one stream.
  const bytes picture = lavfi("mandelbrot", 176, 144, 1);
  ctx = std::make_unique<h264_enc_context>();
  h264_enc_context_init(ctx.get(), 176, 144, platform_cpu_flags());
  ctx->rc.enabled = 0;
  encoded e;
  sink_state state{&e, ctx.get()};
  bytes clip;
  std::vector<double> psnr;
  for (int q = 1; q <= 31; ++q) {
    ctx->rc.quantiser = q;
    h264_enc_code_frame(ctx.get(), h264_test_source(picture, 0, 176, 144), true, 0x3f, 1352, &take,
                        &state);
    bytes recon;
    h264_test_append_reconstruction(ctx.get(), &recon);
    psnr.push_back(video_psnr(picture, recon));
    e.recon.insert(e.recon.end(), recon.begin(), recon.end());
    clip.insert(clip.end(), picture.begin(), picture.end());
    EXPECT_EQ(int(ctx->records[0].qp), q * 51 / 31) << q;
  }
  expect_decoded(e, clip, 176, 144, "q 1..31", 20);
  // Quality falls with the quantiser: QP 1 near lossless, QP 51 still a picture.
  EXPECT_GT(psnr.front(), 45);
  EXPECT_GT(psnr.back(), 15);
  EXPECT_GT(psnr[4], psnr[20]);
  EXPECT_GT(psnr[20], psnr[30]);
}

TEST_F(H264EncSliceLoop, command_line_tool_writes_stream_recon_and_lists) {
  const std::string dir = scratch.path();
  const bytes clip = lavfi("testsrc2", 176, 144, 3);
  ASSERT_FALSE(clip.empty());
  oracle_write_file(dir + "/in.yuv", clip);
  ASSERT_EQ(oracle_tool_run(
                {std::string(TB_BIN_DIR) + "/h264_encode", "-i", dir + "/in.yuv", "--size",
                 "176x144", "--frames", "3", "--rate", "200000", "--slice-limit", "252", "-o",
                 dir + "/out.264", "--recon", dir + "/recon.yuv", "--lists", dir + "/out.lists"},
                nullptr),
            0);
  const bytes stream = oracle_read_file(dir + "/out.264");
  std::string errors;
  const bytes decoded = video_ffmpeg_decode(dir, stream, &errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(video_yuv_compare(decoded, oracle_read_file(dir + "/recon.yuv"), 176, 144), "");
  // The packet lists carry the same NAL units: h264_stream.py turns them back into Annex B.
  ASSERT_EQ(oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py",
                             "lists-to-annexb", dir + "/out.lists", dir + "/again.264"},
                            nullptr),
            0);
  EXPECT_EQ(oracle_read_file(dir + "/again.264"), stream);
  // The compatible mode through its direct sink: STAP-A packets in the lists, whose NAL units
  // (check values verified and stripped by h264_stream.py) are the Annex B output; behind the
  // built-in parameter sets ffmpeg decodes them to the reconstruction.
  const std::string encoder = std::string(TB_BIN_DIR) + "/h264_encode";
  const std::string stream_tool = std::string(TB_SOURCE_DIR) + "/tools/h264_stream.py";
  ASSERT_EQ(oracle_tool_run({encoder, "-i", dir + "/in.yuv", "--size", "176x144", "--frames", "3",
                             "--rate", "200000", "--corvane", "-o", dir + "/c.264", "--recon",
                             dir + "/c.yuv", "--lists", dir + "/c.lists"},
                            nullptr),
            0);
  ASSERT_EQ(oracle_tool_run({"python3", stream_tool, "depacketise", dir + "/c.lists",
                             dir + "/c_again.264", "--in", "lists", "--out", "annexb",
                             "--strip-check"},
                            nullptr),
            0);
  const bytes compatible = oracle_read_file(dir + "/c.264");
  EXPECT_FALSE(compatible.empty());
  EXPECT_EQ(oracle_read_file(dir + "/c_again.264"), compatible);
  ASSERT_EQ(oracle_tool_run({encoder, "--parameter-sets", "--size", "176x144", "--corvane",
                             "--poc-type", "0", "-o",
                             dir + "/ps.lists"},
                            nullptr),
            0);
  ASSERT_EQ(oracle_tool_run({"python3", stream_tool, "lists-to-annexb", dir + "/ps.lists",
                             dir + "/ps.264"},
                            nullptr),
            0);
  bytes full = oracle_read_file(dir + "/ps.264");
  full.insert(full.end(), compatible.begin(), compatible.end());
  const bytes compatible_decoded = video_ffmpeg_decode(dir, full, &errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(video_yuv_compare(compatible_decoded, oracle_read_file(dir + "/c.yuv"), 176, 144), "");
  // Bad arguments: exit 2.
  EXPECT_EQ(oracle_tool_run({std::string(TB_BIN_DIR) + "/h264_encode", "-i", dir + "/in.yuv",
                             "--size", "176x144", "--frames", "3", "--quantiser", "4", "--rate",
                             "1000", "-o", dir + "/x.264", "--recon", dir + "/x.yuv"},
                            nullptr),
            2);
}

TEST_F(H264EncSliceLoop, stream_properties_seen_by_ffprobe) {
  const bytes clip = lavfi("testsrc2", 352, 288, 1);
  encode_options o;
  o.picture_flags = uint16_t(1 << 12);  // display-aspect code 1 (4:3)
  const encoded e = encode(clip, 352, 288, o);
  const std::string streams = video_ffprobe_streams(scratch.path(), e.stream);
  EXPECT_NE(streams.find("profile=Baseline"), std::string::npos) << streams;
  EXPECT_NE(streams.find("width=352"), std::string::npos) << streams;
  EXPECT_NE(streams.find("height=288"), std::string::npos) << streams;
  EXPECT_NE(streams.find("sample_aspect_ratio=12:11"), std::string::npos) << streams;

  // The mode-map reader on a second encoder's stream: one map per picture, one cell per
  // macroblock, intra in the IDR picture.
  const bytes three = lavfi("testsrc2", 176, 144, 3);
  const bytes x264 = video_x264_encode(scratch.path(), three, 176, 144, 26);
  ASSERT_FALSE(x264.empty());
  const auto maps = video_ffmpeg_mb_types(scratch.path(), x264, 3);
  ASSERT_EQ(maps.size(), 3u);
  for (const std::string& map : maps) EXPECT_EQ(map.size(), 99u) << map;
  EXPECT_EQ(maps[0].find_first_not_of("Ii"), std::string::npos) << maps[0];
}

TEST_F(H264EncSliceLoop, p_pictures_decode_and_modes_match_ffmpeg) {
  const struct {
    const char* source;
    int width, height, frames, quantiser;
    int32_t rate;
  } cases[] = {
      {"smptehdbars=size=352x288,noise=alls=4:allf=t", 352, 288, 4, 12, 0},
      {"testsrc2=size=352x288,scroll=h=0.003", 352, 288, 4, 10, 0},
      {"mandelbrot=size=352x288", 352, 288, 3, 0, 300000},
      {"smptehdbars=size=1280x720[b];cellauto=size=640x360:rule=110[a];[b][a]overlay=x=320:y=180",
       1280, 720, 3, 8, 0},
  };
  std::string all_kinds;
  for (const auto& c : cases) {
    const std::string label = c.source;
    const bytes clip = lavfi(c.source, c.width, c.height, c.frames);
    encode_options o;
    o.quantiser = c.quantiser;
    o.rate = c.rate;
    const encoded e = encode(clip, c.width, c.height, o);
    expect_decoded(e, clip, c.width, c.height, label, 25);
    const auto types = video_ffmpeg_mb_types(scratch.path(), e.stream, e.kinds.size());
    const auto partitions = video_ffmpeg_mb_types(scratch.path(), e.stream, e.kinds.size(), 1);
    ASSERT_EQ(types.size(), e.kinds.size()) << label;
    ASSERT_EQ(partitions.size(), e.kinds.size()) << label;
    for (size_t f = 0; f < types.size(); ++f) {
      EXPECT_EQ(types[f], e.kinds[f]) << label << " picture " << f;
      EXPECT_EQ(partitions[f], e.partitions[f]) << label << " picture " << f;
      if (f > 0) all_kinds += e.kinds[f] + e.partitions[f];
    }
  }
  // A scene cut: the second clip's first picture after the first clip's pictures.
  {
    const bytes a = lavfi("testsrc2", 352, 288, 2);
    bytes clip = lavfi("mandelbrot", 352, 288, 2);
    clip.insert(clip.begin(), a.begin(), a.end());
    encode_options o;
    o.quantiser = 12;
    const encoded e = encode(clip, 352, 288, o);
    expect_decoded(e, clip, 352, 288, "scene cut", 30);
    EXPECT_EQ(video_ffmpeg_mb_types(scratch.path(), e.stream, e.kinds.size()), e.kinds);
    all_kinds += e.kinds[2];
  }
  // Intra_4x4 beside Intra_16x16 and inter macroblocks in the P pictures: the predicted
  // Intra_4x4 mode over neighbours of every kind.
  // Every partitioning of an inter macroblock, too.
  for (char kind : {'S', '>', 'I', 'i', '-', '|', '+'})
    EXPECT_NE(all_kinds.find(kind), std::string::npos) << kind;
}

TEST_F(H264EncSliceLoop, static_picture_is_one_skip_run_without_analysis) {
  const bytes clip = lavfi("smptehdbars", 352, 288, 3);
  encode_options o;
  o.quantiser = 5;
  ctx = std::make_unique<h264_enc_context>();
  const bytes first(clip.begin(), clip.begin() + long(video_frame_bytes(352, 288)));
  encoded e = encode_clip(first, 352, 288, o, ctx.get());
  const int32_t analyses = ctx->counters.intra16_analyses;
  // Two more pictures of the same content, coded on the same context.
  sink_state state{&e, ctx.get()};
  for (int k = 0; k < 2; ++k)
    h264_enc_code_frame(ctx.get(), h264_test_source(first, 0, 352, 288), false, o.features,
                        o.slice_limit, &take, &state);
  EXPECT_EQ(ctx->counters.intra16_analyses, analyses);
  EXPECT_EQ(ctx->counters.early_skips, 2 * ctx->mb_count);
  const auto types = video_ffmpeg_mb_types(scratch.path(), e.stream, 3);
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[1], std::string(size_t(ctx->mb_count), 'S'));
  EXPECT_EQ(types[2], std::string(size_t(ctx->mb_count), 'S'));
  // Each P picture is one slice: the header and one mb_skip_run of all 396 macroblocks.
  ASSERT_GE(e.slices.size(), 3u);
  for (size_t k = e.slices.size() - 2; k < e.slices.size(); ++k) {
    EXPECT_EQ(e.slices[k].first_mb, 0);
    EXPECT_EQ(e.slices[k].macroblocks, ctx->mb_count);
    EXPECT_LE(e.slices[k].rbsp_bytes, 8);
  }
  const auto headers = trace_slices(scratch.path(), e.stream);
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers.back().at("slice_qp_delta"), 8 - 26);  // q 5: QP 5 x 51 / 31 = 8
}

TEST_F(H264EncSliceLoop, trailing_skip_run_after_coded_macroblocks) {
  // Top half moving, bottom half still: the P slices end in skipped macroblocks.
  const bytes moving = lavfi("testsrc2", 176, 144, 3);
  bytes clip = moving;
  const size_t frame = video_frame_bytes(176, 144);
  for (size_t f = 1; f < 3; ++f) {
    for (int y = 72; y < 144; ++y)
      std::copy_n(moving.begin() + long(y * 176), 176, clip.begin() + long(f * frame + y * 176));
    for (size_t plane : {size_t(176 * 144), size_t(176 * 144 * 5 / 4)})
      for (int y = 36; y < 72; ++y)
        std::copy_n(moving.begin() + long(plane + y * 88), 88,
                    clip.begin() + long(f * frame + plane + y * 88));
  }
  encode_options o;
  o.quantiser = 4;
  const encoded e = encode(clip, 176, 144, o);
  expect_decoded(e, clip, 176, 144, "half still", 40);
  const auto types = video_ffmpeg_mb_types(scratch.path(), e.stream, e.kinds.size());
  ASSERT_EQ(types, e.kinds);
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[2].substr(size_t(ctx->mb_count - 11 * 4)), std::string(44, 'S'));
  EXPECT_NE(types[2].find_first_not_of('S'), std::string::npos);
}

TEST_F(H264EncSliceLoop, slice_limits_on_noise_at_qp1) {
  const bytes clip = lavfi("noise", 352, 288, 2);
  for (int32_t limit : {252, 1352, 1400}) {
    encode_options o;
    o.quantiser = 1;
    o.slice_limit = limit;
    const encoded e = encode(clip, 352, 288, o);
    expect_decoded(e, clip, 352, 288, "limit " + std::to_string(limit), 36);
    int32_t covered = 0;
    for (const coded_slice& s : e.slices) {
      EXPECT_TRUE(s.rbsp_bytes <= limit || s.macroblocks == 1)
          << "limit " << limit << " slice at " << s.first_mb << ": " << s.rbsp_bytes;
      EXPECT_LE(s.nal_bytes + 12, limit + 48) << "limit " << limit << " slice at " << s.first_mb;
      EXPECT_GE(s.macroblocks, 1);
      covered += s.macroblocks;
    }
    EXPECT_EQ(covered, 2 * ctx->mb_count);
    if (limit == 252) {
      // At QP 1 a noise macroblock alone passes 252 bytes: slices of one macroblock, coded
      // again with a larger quantiser where the packet would pass 300 bytes.
      EXPECT_GT(e.counters.lone_oversized, 0);
      EXPECT_GT(e.counters.requantised, 0);
    } else {
      EXPECT_GT(e.counters.rollbacks, 0);
    }
  }
}

TEST_F(H264EncSliceLoop, large_slices_are_rows) {
  const bytes clip = lavfi("mandelbrot", 176, 144, 2);
  encode_options o;
  o.quantiser = 10;
  o.features |= h264_feature_large_slices;
  const encoded e = encode(clip, 176, 144, o);
  expect_decoded(e, clip, 176, 144, "large", 35);
  const auto headers = trace_slices(scratch.path(), e.stream);
  ASSERT_EQ(headers.size(), 2u * 9);
  for (size_t k = 0; k < headers.size(); ++k)
    EXPECT_EQ(headers[k].at("first_mb_in_slice"), long(k % 9) * 11) << k;
}

TEST_F(H264EncSliceLoop, quantiser_extremes_in_the_slice_header) {
  const bytes clip = lavfi("testsrc2", 176, 144, 1);
  for (const auto& [q, delta] : {std::pair{16, 0}, std::pair{31, 25}}) {
    encode_options o;
    o.quantiser = q;
    const encoded e = encode(clip, 176, 144, o);
    const auto headers = trace_slices(scratch.path(), e.stream);
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers[0].at("slice_qp_delta"), delta) << q;
  }
}

TEST_F(H264EncSliceLoop, records_hold_the_decoders_quantiser) {
  // With the rate control on the quantiser changes at run starts. ffmpeg's QP map shows what a
  // decoder derives: the new QP on a macroblock that writes mb_qp_delta, the previous one on a
  // skipped macroblock (whose change is taken back) or one without coefficients.
  const struct {
    const char* source;
    int32_t rate;
  } cases[] = {{"mandelbrot", 200000}, {"testsrc2", 100000}};
  int skipped_run_starts = 0;
  for (const auto& c : cases) {
    const bytes clip = lavfi(c.source, 352, 288, 4);
    encode_options o;
    o.quantiser = 0;
    o.rate = c.rate;
    const encoded e = encode(clip, 352, 288, o);
    expect_decoded(e, clip, 352, 288, c.source, 20);
    const auto qps = video_ffmpeg_qp_map(scratch.path(), e.stream, e.qps.size());
    ASSERT_EQ(qps.size(), e.qps.size());
    bool changed = false;
    for (size_t f = 0; f < qps.size(); ++f) {
      EXPECT_EQ(qps[f], e.qps[f]) << c.source << " picture " << f;
      for (size_t k = 1; k < e.qps[f].size(); ++k) changed |= e.qps[f][k] != e.qps[f][k - 1];
      for (size_t k = 0; k < e.kinds[f].size(); k += 11) skipped_run_starts += e.kinds[f][k] == 'S';
    }
    EXPECT_TRUE(changed) << c.source << ": the rate control never changed the quantiser";
  }
  EXPECT_GT(skipped_run_starts, 0);
}

TEST_F(H264EncSliceLoop, flat_halves_hold_dc_levels_to_2048) {
  // 0 on the left, 255 on the right, in all three planes, split at a macroblock edge: the
  // first macroblock right of the edge is predicted from 0 and needs Intra_16x16 and chroma DC
  // levels of 2967 at QP 1, which the writer cannot carry; they are limited to 2048.
  const int width = 64, height = 32;
  bytes clip(video_frame_bytes(width, height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) clip[size_t(y * width + x)] = x < 32 ? 0 : 255;
  for (int plane = 0; plane < 2; ++plane)
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x)
        clip[size_t(width * height + plane * width * height / 4 + y * width / 2 + x)] =
            x < 16 ? 0 : 255;
  encode_options o;
  o.quantiser = 1;
  o.features = 0x3d;  // no Intra_4x4, whose 4x4 levels would carry the step
  const encoded e = encode(clip, width, height, o);
  for (int mb = 0; mb < ctx->mb_count; ++mb) EXPECT_EQ(h264_enc_kind_of(ctx.get(), mb), h264_enc_kind_intra16);
  // The limited levels leave the macroblock short of the step; only the decoder's agreement
  // is held to.
  expect_decoded(e, clip, width, height, "flat halves", 10);
  const uint8_t luma = e.recon[32], cb = e.recon[size_t(width * height + 16)];
  EXPECT_LT(luma, 255);
  EXPECT_LT(cb, 255);
}

TEST_F(H264EncSliceLoop, slice_end_rule_hand_computed) {
  // Limit 1350, a 5-byte header, macroblocks of 200, 300, 250 and 400 bytes, e from 100:
  // after the first L = 205 <= 1350 - 200 and e = (700 + 200 + 4) / 8 = 113; after the second
  // L = 505 <= 1350 - 226, e = (791 + 300 + 4) / 8 = 136; after the third L = 755 <= 1350 -
  // 272, e = (952 + 250 + 4) / 8 = 150; after the fourth L = 1155 > 1350 - 300: the end
  // (and e = (1050 + 400 + 4) / 8 = 181).
  const int32_t sizes[] = {200, 300, 250, 400};
  const int32_t expected_estimates[] = {113, 136, 150, 181};
  int32_t length = 5, estimate = 100;
  for (size_t k = 0; k < 4; ++k) {
    length += sizes[k];
    EXPECT_EQ(h264_enc_slice_full(length, 1350, estimate), k == 3) << k;
    estimate = h264_enc_next_estimate(estimate, sizes[k]);
    EXPECT_EQ(estimate, expected_estimates[k]) << k;
  }
  // A skipped macroblock shrinks the estimate by an eighth: (7 x 100 + 4) / 8.
  EXPECT_EQ(h264_enc_next_estimate(100, 0), 88);
}

TEST_F(H264EncSliceLoop, refused_flushes_roll_back) {
  const bytes clip = lavfi("noise", 176, 144, 2);
  encode_options o;
  o.quantiser = 1;
  ctx = std::make_unique<h264_enc_context>();
  h264_enc_context_init(ctx.get(), 176, 144, platform_cpu_flags());
  // A bit buffer of 700 bytes under a slice limit of 1352: the flushes are refused before the
  // limit is reached, and each refusal ends the slice at the last whole macroblock.
  ctx->bit_capacity = 700;
  ctx->rc.enabled = 0;
  ctx->rc.quantiser = 1;
  encoded e;
  sink_state state{&e, ctx.get()};
  const size_t frame = video_frame_bytes(176, 144);
  for (size_t at = 0; at < clip.size(); at += frame) {
    h264_enc_code_frame(ctx.get(), h264_test_source(clip, at / frame, 176, 144), false, o.features, 1352,
                        &take, &state);
    h264_test_append_reconstruction(ctx.get(), &e.recon);
  }
  EXPECT_GT(ctx->output.bits.overflow_count, 0);
  for (const coded_slice& s : e.slices) EXPECT_LE(s.rbsp_bytes, 700) << s.first_mb;
  expect_decoded(e, clip, 176, 144, "small bit buffer", 36);
}

TEST_F(H264EncSliceLoop, large_slice_mode_forces_intra_rows) {
  const bytes still = lavfi("smptehdbars", 176, 144, 1);
  bytes clip;
  for (int k = 0; k < 6; ++k) clip.insert(clip.end(), still.begin(), still.end());
  encode_options o;
  o.quantiser = 5;
  o.features |= h264_feature_large_slices | h264_feature_row_counter;
  const encoded e = encode(clip, 176, 144, o);
  expect_decoded(e, clip, 176, 144, "forced intra", 40);
  // The row counter runs 0, 1, 2, ... per picture; picture 4 (counter 4) forces row 1, where
  // every column lies in the first 512 pixels.
  const std::string still_row(11, 'S');
  for (size_t f = 1; f < 6; ++f)
    for (int row = 0; row < 9; ++row) {
      const std::string cells = e.kinds[f].substr(size_t(row * 11), 11);
      if (f == 4 && row == 1)
        EXPECT_EQ(cells.find_first_not_of("Ii"), std::string::npos) << cells;
      else
        EXPECT_EQ(cells, still_row) << "picture " << f << " row " << row;
    }
  EXPECT_EQ(video_ffmpeg_mb_types(scratch.path(), e.stream, e.kinds.size()), e.kinds);
}

TEST_F(H264EncSliceLoop, skip_vector_beyond_the_bounds_loses) {
  // A 48x32 picture; macroblock 4 (row 1, column 1) with inter neighbours A, B and C all at
  // (x, 0): its P_Skip vector is (x, 0).
  const struct {
    int x, run_position;
    bool clamped;
    int bound;
  } cases[] = {{126, 1, true, 124}, {124, 1, false, 124}, {64, 10, true, 60}, {60, 10, false, 60}};
  bytes source(video_frame_bytes(48, 32), 90);
  for (const auto& c : cases) {
    ctx = std::make_unique<h264_enc_context>();
    h264_enc_context_init(ctx.get(), 48, 32, platform_cpu_flags());
    zero_reference(ctx.get());
    ctx->source = {source.data(), source.data() + 48 * 32, source.data() + 48 * 32 * 5 / 4, 48, 24};
    ctx->mb = 4;
    ctx->first_mb = 0;
    ctx->neighbours = 0x3ff;
    ctx->bounds = h264_enc_vector_bounds(c.run_position, false);
    const int16_t packed = int16_t(c.x << 8);
    for (int block : {13, 8, 10, 7}) ctx->vectors[size_t(block)] = packed;  // A, B, C, D
    h264_enc_set_qp(ctx.get(), 26);
    int32_t max8 = 0;
    const int32_t cost = h264_enc_analyse_mb(ctx.get(), ctx->lambda, &max8);
    EXPECT_EQ(ctx->work.skip_vector.x(), c.x);
    if (c.clamped) {
      EXPECT_EQ(cost, 0x7fffffff - 8 * ctx->lambda) << c.x;
      EXPECT_EQ(max8, 0x7fff) << c.x;
      EXPECT_EQ(ctx->work.vector.x(), c.bound) << c.x;
    } else {
      // Flat source 90 against a flat reference of 0: 8x8 SADs of 5760 each.
      EXPECT_EQ(max8, 5760) << c.x;
      EXPECT_EQ(cost, 4 * 5760 - 8 * ctx->lambda) << c.x;
    }
  }
}

TEST_F(H264EncSliceLoop, intra4x4_trial_gives_up) {
  const bytes clip = lavfi("noise", 16, 16, 1);
  ctx = std::make_unique<h264_enc_context>();
  h264_enc_context_init(ctx.get(), 16, 16, platform_cpu_flags());
  ASSERT_TRUE(h264_enc_take_picture(ctx.get(), 0));  // the reconstruction's picture
  ctx->source = {clip.data(), clip.data() + 256, clip.data() + 320, 16, 8};
  ctx->mb = 0;
  ctx->first_mb = 0;
  ctx->neighbours = h264_enc_neighbours_always;
  h264_enc_set_qp(ctx.get(), 20);
  // Without a bound worth beating the trial codes all 16 blocks and returns their cost.
  const int32_t full = h264_enc_intra4x4(ctx.get(), ctx->lambda, 1 << 24, false);
  ASSERT_NE(full, h264_enc_intra4x4_give_up);
  EXPECT_EQ(ctx->counters.intra4x4_give_ups, 0);
  // Blocks of noise cost about the same, n/16 of the whole after n blocks; against a best of
  // half the whole the bound 3 x best x n / 32 is 3n/64 of the whole, which they pass.
  EXPECT_EQ(h264_enc_intra4x4(ctx.get(), ctx->lambda, full / 2, false), h264_enc_intra4x4_give_up);
  EXPECT_EQ(ctx->counters.intra4x4_give_ups, 1);
}

}  // namespace

namespace {

// What the CAVLC writer meets, read a second time from the level arrays: coeff_token by
// (nC class 0-3 or 4 for chroma DC, TotalCoeff, TrailingOnes), total_zeros by (maxNumCoeff
// class, TotalCoeff, total_zeros), run_before by (min(zerosLeft, 7), run), the suffixLength of
// each level and the level_prefix escapes (14 at suffixLength 0, and 15).
struct cavlc_coverage {
  std::set<std::tuple<int, int, int>> tokens;
  std::set<std::tuple<int, int, int>> total_zeros;
  std::set<std::pair<int, int>> run_before;
  std::set<int> suffix_lengths;
  std::set<std::pair<int, int>> escapes;  // (level_prefix, suffixLength)
};

void cover_block(cavlc_coverage* c, const int16_t* scan, int count, int nc_class) {
  std::vector<std::pair<int, int>> coefficients;  // (position, level)
  for (int i = 0; i < count; ++i)
    if (scan[i]) coefficients.push_back({i, scan[i]});
  const int total = int(coefficients.size());
  int ones = 0;
  while (ones < 3 && ones < total && std::abs(coefficients[size_t(total - 1 - ones)].second) == 1)
    ++ones;
  c->tokens.insert({nc_class, total, ones});
  if (total == 0) return;
  int suffix = total > 10 && ones < 3 ? 1 : 0;
  for (int i = total - 1 - ones; i >= 0; --i) {
    const int level = coefficients[size_t(i)].second;
    int code = level > 0 ? 2 * level - 2 : -2 * level - 1;
    if (i == total - 1 - ones && ones < 3) code -= 2;
    int prefix;
    if (suffix == 0)
      prefix = code < 14 ? code : code < 30 ? 14 : 15;
    else
      prefix = code < (15 << suffix) ? code >> suffix : 15;
    c->suffix_lengths.insert(suffix);
    if (prefix == 15 || (prefix == 14 && suffix == 0)) c->escapes.insert({prefix, suffix});
    if (suffix == 0) suffix = 1;
    if (std::abs(level) > (3 << (suffix - 1)) && suffix < 6) ++suffix;
  }
  const int zeros = coefficients.back().first + 1 - total;
  if (total < count) c->total_zeros.insert({count, total, zeros});
  int left = zeros;
  for (int i = total - 1; i > 0 && left > 0; --i) {
    const int run = coefficients[size_t(i)].first - coefficients[size_t(i - 1)].first - 1;
    c->run_before.insert({std::min(left, 7), run});
    left -= run;
  }
}

// Level arrays of every macroblock of every P picture, drawn so that the dequantised values of
// a block stay within 16 bits through the inverse transform at QP 1 (sum of |level| x 18 below
// 30000), which 8.5.12 asks of a conforming stream.
struct level_plan {
  std::mt19937 random{4515};
  int picture = -1;
  std::map<std::pair<int, int>, h264_enc_mb_work> given;  // (picture, mb)
};

void draw_block(std::mt19937& random, int16_t* scan, int first, int count, int budget) {
  const int total = int(random() % unsigned(count - first + 1));
  if (total == 0) return;
  const int span = total + int(random() % unsigned(count - first - total + 1));
  std::vector<int> positions(static_cast<size_t>(span));
  for (int i = 0; i < span; ++i) positions[size_t(i)] = first + i;
  std::shuffle(positions.begin(), positions.end() - 1, random);
  std::vector<int> chosen(positions.end() - total, positions.end());
  std::sort(chosen.begin(), chosen.end());
  // The trailing ones are drawn on their own; before them, levels of a style: small ones, up
  // to 40, up to 200, or a ladder where each level raises suffixLength once more until a
  // level_prefix 15 escape at suffixLength 5 or 6.
  const int ones = int(random() % unsigned(std::min(total, 3) + 1));
  const int style = int(random() % 5);
  constexpr int kLadders[2][6] = {{7, 13, 25, 49, 97, 481}, {7, 13, 25, 49, 241, 1}};
  const int* ladder = kLadders[random() % 2];
  for (int k = total - 1, used = 0; k >= 0; --k) {
    const int from_end = total - 1 - k;
    const int step = from_end - ones;  // 0 for the first level after the trailing ones
    int magnitude;
    if (step < 0) {
      magnitude = 1;
    } else {
      magnitude = style == 0   ? 1 + int(random() % 3)
                  : style == 1 ? 1 + int(random() % 40)
                  : style == 2 ? 1 + int(random() % 200)
                  : step < 6   ? ladder[step]
                               : 1 + int(random() % 3);
      if (step == 0 && ones < 3 && magnitude == 1) magnitude = 2;
    }
    magnitude = std::max(step == 0 && ones < 3 ? 2 : 1, std::min(magnitude, budget - used - k));
    used += magnitude;
    scan[chosen[size_t(k)]] = int16_t(random() & 1 ? -magnitude : magnitude);
  }
}

void fill_levels(void* user, int32_t mb, h264_enc_mb_work* work) {
  auto* plan = static_cast<level_plan*>(user);
  if (mb == 0) ++plan->picture;
  for (auto& block : work->luma) draw_block(plan->random, block, 0, 16, 1600);
  for (int plane = 0; plane < 2; ++plane) {
    if (plan->random() % 4 != 0) draw_block(plan->random, work->chroma_dc[plane], 0, 4, 100);
    if (plan->random() % 3 != 0)
      for (auto& block : work->chroma_ac[plane]) draw_block(plan->random, block, 1, 16, 1400);
  }
  plan->given[{plan->picture, mb}] = *work;
}

TEST_F(H264EncSliceLoop, cavlc_codes_through_the_macroblock_path) {
  constexpr int kWidth = 176, kHeight = 144, kPictures = 9;
  const bytes clip = lavfi("testsrc2", kWidth, kHeight, kPictures);
  level_plan plan;
  ctx = std::make_unique<h264_enc_context>();
  encoded e;
  {
    encode_options o;
    o.quantiser = 1;  // QP 1
    const bytes first(clip.begin(), clip.begin() + long(video_frame_bytes(kWidth, kHeight)));
    e = encode_clip(first, kWidth, kHeight, o, ctx.get());
    ctx->level_fill = &fill_levels;
    ctx->level_user = &plan;
    sink_state state{&e, ctx.get()};
    for (int p = 1; p < kPictures; ++p) {
      h264_enc_code_frame(ctx.get(), h264_test_source(clip, size_t(p), kWidth, kHeight), false,
                          o.features, o.slice_limit, &take, &state);
      h264_test_append_reconstruction(ctx.get(), &e.recon);
    }
  }
  std::string errors;
  const bytes decoded = video_ffmpeg_decode(scratch.path(), e.stream, &errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(video_yuv_compare(decoded, e.recon, kWidth, kHeight), "");

  // The long level_prefix codes leave zero bytes behind: the packets, emulation-prevention
  // bytes included, stay within limit + 48.
  int32_t escaped = 0;
  for (const coded_slice& s : e.slices) {
    EXPECT_LE(s.nal_bytes + 12, 1352 + 48) << s.first_mb;
    escaped += s.nal_bytes - 1 - s.rbsp_bytes;
  }
  EXPECT_GT(escaped, 0);

  // The conditions met, with nC from the slices the stream was cut into.
  const int columns = kWidth / 16, mbs = columns * (kHeight / 16);
  std::vector<std::vector<int>> slice_of(static_cast<size_t>(kPictures),
                                         std::vector<int>(static_cast<size_t>(mbs)));
  int picture = -1, slice = 0;
  for (const coded_slice& s : e.slices) {
    if (s.first_mb == 0) ++picture;
    for (int mb = s.first_mb; mb < s.first_mb + s.macroblocks; ++mb)
      slice_of[size_t(picture)][size_t(mb)] = slice;
    ++slice;
  }
  ASSERT_EQ(picture, kPictures - 1);
  cavlc_coverage coverage;
  // nC of 9.2.1 from the neighbours' totals (-1: not available), as its class.
  auto nc_class = [](int a, int b) {
    const int nc = a >= 0 && b >= 0 ? (a + b + 1) >> 1 : a >= 0 ? a : b >= 0 ? b : 0;
    return nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
  };
  for (int p = 0; p + 1 < kPictures; ++p) {
    auto available = [&](int mb, int neighbour) {
      return neighbour >= 0 &&
             slice_of[size_t(p + 1)][size_t(neighbour)] == slice_of[size_t(p + 1)][size_t(mb)];
    };
    auto luma_total = [&](int mb, int bx, int by) {
      const h264_enc_mb_work& w = plan.given.at({p, mb});
      return count_nonzero_levels(w.luma[by * 4 + bx], 16);
    };
    auto chroma_total = [&](int mb, int plane, int bx, int by) {
      const h264_enc_mb_work& w = plan.given.at({p, mb});
      bool any_ac = false;
      for (const auto& blocks : w.chroma_ac)
        for (const auto& block : blocks) any_ac |= count_nonzero_levels(block, 16) > 0;
      return any_ac ? count_nonzero_levels(w.chroma_ac[plane][by * 2 + bx], 16) : 0;
    };
    for (int mb = 0; mb < mbs; ++mb) {
      const h264_enc_mb_work& w = plan.given.at({p, mb});
      const int left = mb % columns > 0 ? mb - 1 : -1, up = mb - columns;
      for (int b = 0; b < 16; ++b) {
        const int bx = b % 4, by = b / 4;
        if (!count_nonzero_levels(w.luma[b], 16)) {
          // Only the coded quadrants are written.
          const int q0 = (by / 2) * 8 + (bx / 2) * 2;
          bool quadrant = false;
          for (int k : {0, 1, 4, 5}) quadrant |= count_nonzero_levels(w.luma[q0 + k], 16) > 0;
          if (!quadrant) continue;
        }
        const int na = bx > 0                ? luma_total(mb, bx - 1, by)
                       : available(mb, left) ? luma_total(left, 3, by)
                                             : -1;
        const int nb = by > 0              ? luma_total(mb, bx, by - 1)
                       : available(mb, up) ? luma_total(up, bx, 3)
                                           : -1;
        cover_block(&coverage, w.luma[b], 16, nc_class(na, nb));
      }
      bool any_dc = false, any_ac = false;
      for (int plane = 0; plane < 2; ++plane) {
        any_dc |= count_nonzero_levels(w.chroma_dc[plane], 4) > 0;
        for (const auto& block : w.chroma_ac[plane]) any_ac |= count_nonzero_levels(block, 16) > 0;
      }
      if (any_dc || any_ac)
        for (int plane = 0; plane < 2; ++plane) cover_block(&coverage, w.chroma_dc[plane], 4, 4);
      if (any_ac)
        for (int plane = 0; plane < 2; ++plane)
          for (int b = 0; b < 4; ++b) {
            const int bx = b % 2, by = b / 2;
            const int na = bx > 0                ? chroma_total(mb, plane, 0, by)
                           : available(mb, left) ? chroma_total(left, plane, 1, by)
                                                 : -1;
            const int nb = by > 0              ? chroma_total(mb, plane, bx, 0)
                           : available(mb, up) ? chroma_total(up, plane, bx, 1)
                                               : -1;
            cover_block(&coverage, w.chroma_ac[plane][b] + 1, 15, nc_class(na, nb));
          }
    }
  }
  for (int nc = 0; nc < 4; ++nc)
    for (int total = 0; total <= 16; ++total)
      for (int ones = 0; ones <= std::min(total, 3); ++ones)
        EXPECT_TRUE(coverage.tokens.count({nc, total, ones}))
            << "coeff_token nC class " << nc << " total " << total << " ones " << ones;
  for (int total = 0; total <= 4; ++total)
    for (int ones = 0; ones <= std::min(total, 3); ++ones)
      EXPECT_TRUE(coverage.tokens.count({4, total, ones}))
          << "chroma DC coeff_token total " << total << " ones " << ones;
  for (int total = 1; total < 16; ++total)
    for (int zeros = 0; zeros <= 16 - total; ++zeros)
      EXPECT_TRUE(
          coverage.total_zeros.count({16, total, zeros}) ||
          (total < 15 && zeros < 16 - total && coverage.total_zeros.count({15, total, zeros})))
          << "total_zeros " << total << " " << zeros;
  for (int total = 1; total < 4; ++total)
    for (int zeros = 0; zeros <= 4 - total; ++zeros)
      EXPECT_TRUE(coverage.total_zeros.count({4, total, zeros}))
          << "chroma DC total_zeros " << total << " " << zeros;
  for (int left = 1; left <= 7; ++left)
    for (int run = 0; run <= (left < 7 ? left : 14); ++run)
      EXPECT_TRUE(coverage.run_before.count({left, run})) << "run_before " << left << " " << run;
  for (int suffix = 0; suffix <= 6; ++suffix)
    EXPECT_TRUE(coverage.suffix_lengths.count(suffix)) << "suffixLength " << suffix;
  EXPECT_TRUE(coverage.escapes.count({14, 0}));
  EXPECT_TRUE(coverage.escapes.count({15, 0}));
  for (int suffix = 1; suffix <= 6; ++suffix)
    EXPECT_TRUE(coverage.escapes.count({15, suffix})) << "level_prefix 15 at " << suffix;
}

}  // namespace
