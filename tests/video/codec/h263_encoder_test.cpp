// The H.263 encoder: our own decoder must reproduce the encoder's reconstruction byte for byte,
// and ffmpeg's decoder (an independent implementation) must decode every output within the
// inverse-DCT tolerance of H.263; the picture-type, quantiser and macroblock decisions; the
// motion search's cases and its SIMD kernels against the plain ones; limits and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "media/base/vdec_commands.h"
#include "platform/cpu.h"
#include "tests/support/child_process.h"
#include "tests/support/h263_clip.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/rtp_capture.h"
#include "video/codec/h263_decoder.h"
#include "video/codec/h263_encoder.h"
#include "video/codec/h263_headers.h"
#include "video/codec/h263_motion.h"
#include "video/codec/h263_packetiser.h"
#include "video/vutil/surface.h"

namespace {

using bytes = std::vector<uint8_t>;

struct encoder_delete {
  void operator()(h263_encoder* e) const { h263_encoder_destroy(e); }
};
struct decoder_delete {
  void operator()(h263_decoder* d) const { h263_decoder_destroy(d); }
};
using encoder_ptr = std::unique_ptr<h263_encoder, encoder_delete>;
using decoder_ptr = std::unique_ptr<h263_decoder, decoder_delete>;

struct enc_config {
  int variant = 1;
  uint32_t options = 0;
  int qp = 10;      // fixed quantiser when rate is 0
  int32_t rate = 0;  // bits per second under rate control
  int max_width = 352;
  int max_height = 288;
  int32_t output_bytes = 147456;
};

encoder_ptr make_encoder(const enc_config& c, uint32_t cpu = platform_cpu_flags()) {
  h263_create_words words{};
  words.width = c.max_width;
  words.height = c.max_height;
  words.reference_slots = 1;
  words.annex_word = c.options & 1;
  words.core_word = 132;
  words.bitstream_bytes = c.output_bytes;
  words.packetiser_variant = c.variant;
  encoder_ptr e(h263_encoder_create(&words, cpu));
  if (!e) return e;
  rc_params params{};
  params.enabled = c.rate > 0;
  params.bits_per_frame = c.rate / 30;
  params.max_picture_interval = 1;
  params.start_quantiser = c.rate > 0 ? 10 : c.qp;
  params.buffer_frames = 3;
  params.min_quantiser = c.rate > 0 ? 2 : c.qp;
  params.max_quantiser = c.rate > 0 ? 31 : c.qp;
  rc_configure(&e->rc, &params);
  h263_enc_set_options(e.get(), 0xffffffff, c.options, 0, 0);
  return e;
}

decoder_ptr make_decoder() {
  h263dec_params params{};
  params.width = 352;
  params.height = 288;
  params.reference_slots = 3;
  return decoder_ptr(h263_decoder_create(&params, platform_cpu_flags()));
}

// An I420 clip made by ffmpeg's lavfi sources; made once per source and program run.
const bytes& make_clip(const scratch_directory& dir, const std::string& source, int frames) {
  static std::map<std::string, bytes> clips;
  const std::string key = source + "#" + std::to_string(frames);
  auto found = clips.find(key);
  if (found != clips.end()) return found->second;
  const std::string path = dir.path() + "/source.yuv";
  EXPECT_EQ(h263_clip_ffmpeg({"-f", "lavfi", "-i", source, "-frames:v", std::to_string(frames), "-pix_fmt",
                              "yuv420p", "-f", "rawvideo", path}),
            0)
      << source;
  return clips[key] = oracle_read_file(path);
}

// One coded picture: its bytes and the encoder's reconstruction (I420, tightly packed).
struct coded_picture {
  int32_t result;
  bytes data;
  bytes recon;
  int type;  // 0 intra, 1 inter
};

bytes packed(const surface& p) {
  bytes out;
  for (int y = 0; y < p.height; ++y) out.insert(out.end(), p.y + y * p.stride, p.y + y * p.stride + p.width);
  for (const uint8_t* plane : {p.u, p.v})
    for (int y = 0; y < p.height / 2; ++y)
      out.insert(out.end(), plane + y * p.chroma_stride, plane + y * p.chroma_stride + p.width / 2);
  return out;
}

coded_picture encode(h263_encoder* e, const uint8_t* frame, int width, int height, uint16_t flags = 0,
                     uint16_t band = 0) {
  surface input{};
  surface_init_i420(width, height, &input, const_cast<uint8_t*>(frame));
  input.flags = flags;
  input.band = band;
  h263_enc_set_input(e, &input);
  coded_picture out{};
  out.result = h263_encode_picture(e);
  const uint32_t bits = bitstream_out_bit_count(&e->state.writer);
  out.data.assign(e->state.output, e->state.output + (bits + 7) / 8);
  out.type = e->state.picture_type;
  surface recon{};
  if (!out.data.empty() && h263_enc_reconstruction(e, &recon)) out.recon = packed(recon);
  return out;
}

double plane_psnr(const uint8_t* a, const uint8_t* b, size_t n, int* peak) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = a[i] - b[i];
    sum += d * d;
    *peak = std::max(*peak, std::abs(d));
  }
  return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// The worst plane PSNR of two I420 pictures, and their largest sample difference.
double worst_psnr(const uint8_t* a, const uint8_t* b, int width, int height, int* peak) {
  const size_t luma = size_t(width) * height, chroma = luma / 4;
  return std::min({plane_psnr(a, b, luma, peak), plane_psnr(a + luma, b + luma, chroma, peak),
                   plane_psnr(a + luma + chroma, b + luma + chroma, chroma, peak)});
}


// Our decoder's picture from `data` equals `recon` byte for byte.
testing::AssertionResult decodes_exactly(h263_decoder* d, const bytes& data, const bytes& recon) {
  h263_decoder_start(d, data.data(), int32_t(data.size()));
  if (const int32_t result = h263_decode_picture(d)) return testing::AssertionFailure() << "decode result " << result;
  surface out{};
  if (!h263_decoder_output(d, &out)) return testing::AssertionFailure() << "no picture";
  if (packed(out) != recon) return testing::AssertionFailure() << "differs from the reconstruction";
  return testing::AssertionSuccess();
}

// ffmpeg decodes the elementary stream silently, one picture per reconstruction, each within
// the inverse-DCT tolerance of H.263: 45 dB in every plane, an intra picture at most 2 off.
void expect_ffmpeg_within_tolerance(const scratch_directory& dir, const bytes& stream, const std::vector<bytes>& recons,
                                    const std::vector<bool>& intra, int width, int height) {
  const std::string in = dir.path() + "/out.263", decoded = dir.path() + "/ffmpeg.yuv";
  oracle_write_file(in, stream);
  std::string messages;
  ASSERT_EQ(oracle_tool_run({"ffmpeg", "-hide_banner", "-v", "error", "-f", "h263", "-i", in, "-fps_mode",
                             "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", decoded},
                            &messages),
            0);
  EXPECT_EQ(messages, "");
  const size_t frame_bytes = size_t(width) * height * 3 / 2;
  const bytes reference = oracle_read_file(decoded);
  ASSERT_EQ(reference.size(), recons.size() * frame_bytes);
  for (size_t n = 0; n < recons.size(); ++n) {
    int peak = 0;
    EXPECT_GE(worst_psnr(reference.data() + n * frame_bytes, recons[n].data(), width, height, &peak), 45.0)
        << "picture " << n;
    if (intra[n]) {
      EXPECT_LE(peak, 2) << "intra picture " << n;
    }
  }
}

// --- Round trips through our decoder and ffmpeg's ---

struct round_trip_case {
  std::string name;
  std::string source;  // lavfi graph
  int width;
  int height;
  enc_config config;
  double source_psnr;  // the least luma PSNR against the source expected
};

// Codes `frames` pictures of the case's clip: our decoder must give every reconstruction
// exactly, ffmpeg's decode must be silent and within the inverse-DCT tolerance.
void round_trip(const round_trip_case& c, int frames) {
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  const bytes& clip = make_clip(dir, c.source, frames);
  const size_t frame_bytes = size_t(c.width) * c.height * 3 / 2;
  ASSERT_EQ(clip.size(), frames * frame_bytes);
  auto e = make_encoder(c.config);
  ASSERT_TRUE(e);
  auto d = make_decoder();
  ASSERT_TRUE(d);
  bytes stream;
  std::vector<bytes> recons;
  std::vector<bool> intra;
  for (int n = 0; n < frames; ++n) {
    coded_picture p = encode(e.get(), clip.data() + n * frame_bytes, c.width, c.height);
    ASSERT_EQ(p.result, 0) << n;
    if (p.data.empty()) continue;  // skipped by rate control
    ASSERT_TRUE(decodes_exactly(d.get(), p.data, p.recon)) << "picture " << n;
    int peak = 0;
    EXPECT_GE(worst_psnr(clip.data() + n * frame_bytes, p.recon.data(), c.width, c.height, &peak), c.source_psnr)
        << "picture " << n;
    stream.insert(stream.end(), p.data.begin(), p.data.end());
    recons.push_back(std::move(p.recon));
    intra.push_back(p.type == 0);
  }
  ASSERT_GE(recons.size(), 2u);  // rate control skips pictures after a large intra picture
  ASSERT_EQ(h263_clip_picture_offsets(stream).size(), recons.size());
  EXPECT_GE(std::count(intra.begin(), intra.end(), true), 1);
  expect_ffmpeg_within_tolerance(dir, stream, recons, intra, c.width, c.height);
}

// The first 30 pictures of every combination run by default; all 300 under the label long.
class H263EncoderRoundTrip : public testing::TestWithParam<round_trip_case> {};
class H263EncoderRoundTripLong : public testing::TestWithParam<round_trip_case> {};

TEST_P(H263EncoderRoundTrip, OurDecoderExactFfmpegWithinTolerance) { round_trip(GetParam(), 30); }
TEST_P(H263EncoderRoundTripLong, OurDecoderExactFfmpegWithinTolerance) { round_trip(GetParam(), 300); }

std::vector<round_trip_case> round_trip_cases() {
  struct source {
    std::string name, graph;
    int width, height;
    double floor;  // PSNR floor at QP 10 (lower at QP 31)
  };
  const source sources[] = {
      {"qcif", "testsrc2=size=176x144:rate=30", 176, 144, 24.0},
      {"cif", "testsrc2=size=352x288:rate=30", 352, 288, 24.0},
      {"pan", "cellauto=s=704x576:rate=30,crop=352:288:t*40:t*20", 352, 288, 24.0},
      {"qcif_pan", "cellauto=s=352x288:rate=30,crop=176:144:t*20:t*10", 176, 144, 24.0},
  };
  struct setting {
    std::string name;
    int qp;
    int32_t rate;
  };
  const setting settings[] = {{"q2", 2, 0}, {"q10", 10, 0}, {"q31", 31, 0}, {"r384k", 0, 384000}};
  std::vector<round_trip_case> cases;
  for (const source& s : sources)
    for (const setting& q : settings)
      for (auto [variant, options] : {std::pair{0, 0u}, std::pair{1, 1u}, std::pair{0, 1u}, std::pair{1, 0u}}) {
        // Both packetiser variants with and without PLUSPTYPE at one quantiser; the other settings
        // with the client's two header forms.
        if (q.qp != 10 && variant != int(options)) continue;
        {
          round_trip_case c{s.name + "_" + q.name + "_v" + std::to_string(variant) + "_o" + std::to_string(options),
                            s.graph, s.width, s.height, {}, q.qp == 31 ? 15.0 : q.rate ? 12.0 : s.floor};
          c.config.variant = variant;
          c.config.options = options;
          c.config.qp = q.qp ? q.qp : 10;
          c.config.rate = q.rate;
          c.config.output_bytes = 1 << 20;
          cases.push_back(c);
        }
      }
  // Custom sizes (PLUSPTYPE), one not a multiple of 16: the last macroblocks code the edge.
  for (auto [width, height] : {std::pair{100, 100}, std::pair{320, 240}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    round_trip_case c{"custom_" + size, "testsrc2=size=" + size + ":rate=30", width, height, {}, 24.0};
    c.config.options = 1;
    c.config.output_bytes = 1 << 20;
    cases.push_back(c);
  }
  // A pan over a size that ends inside its last macroblocks, both ways: the search would find its
  // matches past the picture's edge, where decoders hold different samples.
  for (const auto& [name, crop] : {std::pair{"custom_pan_100x100", "t*40:t*20"},
                                   std::pair{"custom_pan_back_100x100", "150-t*40:150-t*20"}}) {
    round_trip_case c{name, std::string("cellauto=s=400x400:rate=30,crop=100:100:") + crop, 100, 100, {}, 15.0};
    c.config.options = 1;
    c.config.qp = 31;
    c.config.output_bytes = 1 << 20;
    cases.push_back(c);
  }
  return cases;
}

std::string round_trip_name(const testing::TestParamInfo<round_trip_case>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Streams, H263EncoderRoundTrip, testing::ValuesIn(round_trip_cases()), round_trip_name);
INSTANTIATE_TEST_SUITE_P(Streams, H263EncoderRoundTripLong, testing::ValuesIn(round_trip_cases()), round_trip_name);

// --- Behaviour ---

bytes flat_frame(int width, int height, uint8_t luma) {
  bytes f(size_t(width) * height * 3 / 2, 128);
  std::fill(f.begin(), f.begin() + long(width) * height, luma);
  return f;
}

bytes noise_frame(int width, int height, uint32_t seed) {
  std::mt19937 random(seed);
  bytes f(size_t(width) * height * 3 / 2);
  for (uint8_t& v : f) v = uint8_t(random());
  return f;
}

TEST(H263EncoderPictures, FirstIntraThenRequestsHonouredOnlyAfterTheRefreshLevelPlusFour) {
  auto e = make_encoder({});
  const bytes f = noise_frame(176, 144, 1);
  EXPECT_EQ(encode(e.get(), f.data(), 176, 144).type, 0);
  // Refresh level 2: a request is honoured once more than 6 pictures were coded since the intra
  // picture (the picture in hand not counted): the eighth.
  std::vector<int> types;
  for (int n = 0; n < 8; ++n) {
    h263_enc_set_options(e.get(), 0, 0, h263_frame_intra_request, h263_frame_intra_request);
    types.push_back(encode(e.get(), f.data(), 176, 144).type);
  }
  EXPECT_EQ(types, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 0}));
  // A reset starts intra again, whatever the options.
  h263_encoder_reset(e.get());
  EXPECT_EQ(encode(e.get(), f.data(), 176, 144).type, 0);
}

TEST(H263EncoderPictures, DocumentMarkChangeRestartsTrAndForcesIntra) {
  auto e = make_encoder({});
  const bytes f = flat_frame(176, 144, 90);
  for (int n = 0; n < 3; ++n) encode(e.get(), f.data(), 176, 144);
  EXPECT_EQ(e->state.picture_counter, 3u);
  const coded_picture marked = encode(e.get(), f.data(), 176, 144, 0x08);
  EXPECT_EQ(marked.type, 0);
  EXPECT_EQ(e->state.picture_counter, 1u);  // coded as TR 0
}

TEST(H263EncoderPictures, StaticMacroblocksAreNotCoded) {
  auto e = make_encoder({});
  const bytes f = noise_frame(176, 144, 2);
  ASSERT_EQ(encode(e.get(), f.data(), 176, 144).type, 0);
  const coded_picture again = encode(e.get(), f.data(), 176, 144);
  ASSERT_EQ(again.result, 0);
  EXPECT_EQ(again.type, 1);
  // Every macroblock matched its reference: the header, 8 group headers and 99 COD bits.
  EXPECT_LE(again.data.size() * 8, 50u + 8 * (29u + 7u) + 99u + 8u);
  for (int row = 0; row < 9; ++row)
    for (int column = 0; column < 11; ++column)
      EXPECT_EQ(e->mb_flag_map[(row + 1) * e->grid_stride + column + 1], h263_mb_flag_not_coded) << row << " " << column;
}

TEST(H263EncoderPictures, QuantiserStepsAreOneOrTwoUpAndTwoDown) {
  struct step {
    int qp, target, sad, next_sad;
    bool intra;
    int expected;
  };
  const step steps[] = {
      {10, 9, 100, 100, false, 10},   // one below: unchanged
      {10, 8, 100, 100, false, 8},    // two below: exactly -2
      {10, 3, 100, 100, false, 8},    // far below: still -2
      {10, 11, 100, 100, false, 11},  // +1
      {10, 20, 100, 100, false, 12},  // at most +2
      {1, 1, 100, 9000, false, 2},    // the next macroblock's SAD raises the floor to 2
      {1, 1, 3000, 0, false, 2},      // floor 2
      {1, 1, 5000, 0, false, 3},      // floor 3
      {1, 1, 9000, 0, false, 3},      // floor 4, at most +2
      {2, 1, 0, 0, true, 4},          // intra floor 4
  };
  for (const step& s : steps)
    EXPECT_EQ(h263_enc_adapt_qp(s.qp, s.target, s.sad, s.next_sad, s.intra), s.expected)
        << s.qp << " " << s.target << " " << s.sad;
}

// Pictures the encoder refuses: the result, and not a bit written. (A custom size in steps
// of 4 with PLUSPTYPE codes: the round trips' custom sizes.)
TEST(H263EncoderPictures, RefusedPicturesWriteNothing) {
  struct refusal {
    const char* name;
    uint32_t options;
    int qp;
    int32_t output_bytes;
    bool noise;
    int width, height;
    int32_t result;
  };
  const refusal cases[] = {
      {"custom size without PLUSPTYPE", 0, 10, 147456, false, 640, 480, h263_enc_custom_size},
      {"custom size not in steps of 4", 1, 10, 147456, false, 322, 240, h263_enc_custom_size},
      {"larger than the create words", 0, 10, 147456, false, 1408, 1152, h263_enc_too_large},
      {"output buffer full", 0, 1, 4096, true, 352, 288, h263_enc_output_full},
  };
  for (const refusal& r : cases) {
    SCOPED_TRACE(r.name);
    enc_config c;
    c.max_width = 704;
    c.max_height = 576;
    c.options = r.options;
    c.qp = r.qp;
    c.output_bytes = r.output_bytes;
    auto e = make_encoder(c);
    const bytes f = r.noise ? noise_frame(r.width, r.height, 4) : flat_frame(r.width, r.height, 50);
    const coded_picture p = encode(e.get(), f.data(), r.width, r.height);
    EXPECT_EQ(p.result, r.result);
    EXPECT_TRUE(p.data.empty());
    EXPECT_EQ(bitstream_out_bit_count(&e->state.writer), 0u);
  }
  // After a coded picture, a refused one reports no bits (not the last picture's again).
  auto e = make_encoder({});
  const bytes f = flat_frame(176, 144, 50);
  ASSERT_EQ(encode(e.get(), f.data(), 176, 144).result, 0);
  ASSERT_GT(bitstream_out_bit_count(&e->state.writer), 0u);
  h263_enc_set_input(e.get(), nullptr);
  EXPECT_EQ(h263_encode_picture(e.get()), h263_enc_no_input);
  EXPECT_EQ(bitstream_out_bit_count(&e->state.writer), 0u);
}

TEST(H263EncoderPictures, NoiseAtQuantiserOneDecodesExactly) {
  enc_config c;
  c.qp = 1;
  {
    // The default output buffer cannot hold it: a clean error.
    auto small = make_encoder(c);
    const bytes f = noise_frame(352, 288, 9);
    EXPECT_EQ(encode(small.get(), f.data(), 352, 288).result, h263_enc_output_full);
  }
  c.output_bytes = 1 << 20;
  auto e = make_encoder(c);
  auto d = make_decoder();
  for (uint32_t n = 0; n < 3; ++n) {
    const bytes f = noise_frame(352, 288, 10 + n);
    const coded_picture p = encode(e.get(), f.data(), 352, 288);
    ASSERT_EQ(p.result, 0);
    EXPECT_TRUE(decodes_exactly(d.get(), p.data, p.recon)) << n;
  }
}

TEST(H263EncoderPictures, HeaderOnlyOptionsAreMaskedOut) {
  enc_config c;
  c.options = 0x1 | 0x4 | 0x8 | 0x20 | 0x80;
  auto e = make_encoder(c);
  EXPECT_EQ(e->state.option_word, 0x1u);
  auto d = make_decoder();
  for (uint32_t n = 0; n < 2; ++n) {
    const bytes f = noise_frame(176, 144, 20 + n);
    const coded_picture p = encode(e.get(), f.data(), 176, 144);
    ASSERT_EQ(p.result, 0);
    EXPECT_TRUE(decodes_exactly(d.get(), p.data, p.recon)) << n;
  }
}

// Group start codes at byte boundaries after the picture start code.
int group_headers(const bytes& picture) {
  int count = 0;
  for (size_t i = 3; i + 2 < picture.size(); ++i)
    if (picture[i] == 0 && picture[i + 1] == 0 && (picture[i + 2] & 0x80)) ++count;
  return count;
}

TEST(H263EncoderPictures, VariantTwoWritesNoGroupHeadersAndGroupZeroEntries) {
  for (int variant : {1, 2}) {
    enc_config c;
    c.variant = variant;
    auto e = make_encoder(c);
    const size_t info_bytes = h263_packet_info_size(352, 288);
    std::vector<uint64_t> memory(info_bytes / 8 + 1);
    auto* info = reinterpret_cast<h263_packet_info*>(memory.data());
    rtp_timing_init(info, info_bytes, 2, e->state.output);
    h263_enc_attach_packet_info(e.get(), info, int32_t(info_bytes));
    const bytes f = noise_frame(176, 144, 5);
    const coded_picture p = encode(e.get(), f.data(), 176, 144);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(group_headers(p.data), variant == 2 ? 0 : 8) << variant;
    int highest_group = 0, macroblocks = 0;
    for (int i = 0; i < info->header.entry_count; ++i) {
      const packet_info_entry& entry = info->entries()[i];
      if (entry.word0 & 0xC0000000u) continue;
      ++macroblocks;
      highest_group = std::max<int>(highest_group, int(entry.word1 >> 14));
    }
    EXPECT_EQ(macroblocks, 99);
    EXPECT_EQ(highest_group, variant == 2 ? 0 : 8);
  }
}


// --- Bands ---

// A band's first macroblock row and row count as the encoder took them.
struct band_case {
  uint16_t band;
  int variant;
  bool header;      // a picture header: the band starts at the top, or the whole picture
  int first_row;    // where the band was placed
  int rows;
};

TEST(H263EncoderBands, BandWordsPlaceTheBandOrCodeTheWholePicture) {
  const band_case cases[] = {
      {0x0C18, 1, false, 3, 6},   // lines 48..143: group headers 3 to 8, no picture header
      {0x0024, 1, true, 0, 9},    // the top half: the picture header announces CIF
      {0x3C18, 0, false, 15, 3},  // running past the bottom: rows 15 to 17
      {0x0118, 1, true, 0, 18},   // first line 4: not on a group, the whole picture
      {0x0518, 1, true, 0, 18},   // first line 20: would be placed 4 lines off
      {0x4818, 1, true, 0, 18},   // starts below the picture
      {0x0C00, 1, true, 0, 18},   // no lines
      {0x0C18, 2, true, 0, 18},   // the compact syntax has no groups to place a band by
  };
  const bytes f = noise_frame(352, 288, 11);
  for (const band_case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.band << " variant " << std::dec << c.variant);
    enc_config config;
    config.variant = c.variant;
    config.output_bytes = 1 << 20;
    auto e = make_encoder(config);
    const coded_picture p = encode(e.get(), f.data(), 352, 288, 0, c.band);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(e->band_row, c.first_row);
    EXPECT_EQ(e->mb_rows, c.rows);
    EXPECT_EQ(h263_source_format_code(&e->state), 3);
    ASSERT_GE(p.data.size(), 3u);
    ASSERT_EQ(p.data[0] | p.data[1], 0);
    // A picture start code (and the compact one) has 100000 after 16 zeros, a group's 1 GN.
    if (c.header) {
      EXPECT_EQ(p.data[2] >> 2, 0x20);
    } else {
      EXPECT_EQ(p.data[2] >> 7, 1);
      EXPECT_EQ((p.data[2] >> 2) & 0x1f, c.first_row);
    }
    EXPECT_EQ(group_headers(p.data), c.variant == 2 ? 0 : c.rows - 1);
    if (c.rows == 18 && c.variant != 2) EXPECT_TRUE(decodes_exactly(make_decoder().get(), p.data, p.recon));
  }
}

// A split picture: two encoders code the upper and the lower band of every picture, the top
// band's bytes followed by the lower band's make one picture. Both decoders must give the two
// reconstructions' bands, ours exactly. An intra request to one half goes out as an inter
// picture of intra macroblocks: the other half's inter macroblocks follow in the same picture.
TEST(H263EncoderBands, TwoBandsOfEveryPictureDecodeAsOnePicture) {
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  constexpr int frames = 30, width = 352, height = 288, split = 144;
  constexpr int intra_at[2] = {20, 12};  // the picture each half is asked for an intra picture
  const bytes& clip = make_clip(dir, "cellauto=s=704x576:rate=30,crop=352:288:t*40:t*20", frames);
  const size_t frame_bytes = size_t(width) * height * 3 / 2, luma = size_t(width) * height;
  ASSERT_EQ(clip.size(), frames * frame_bytes);
  const uint16_t bands[2] = {split / 4, uint16_t((split / 4) << 8 | (height - split) / 4)};
  for (auto [variant, options] : {std::pair{0, 0u}, std::pair{1, 1u}}) {
    SCOPED_TRACE(testing::Message() << "variant " << variant << " options " << options);
    enc_config c;
    c.variant = variant;
    c.options = options;
    c.output_bytes = 1 << 20;
    encoder_ptr halves[2] = {make_encoder(c), make_encoder(c)};
    auto d = make_decoder();
    bytes stream;
    std::vector<bytes> expected;
    for (int n = 0; n < frames; ++n) {
      bytes picture, combined(frame_bytes);
      for (int b = 0; b < 2; ++b) {
        h263_encoder* e = halves[b].get();
        const bool intra_band = n == intra_at[b];
        if (intra_band) h263_enc_set_options(e, 0, 0, h263_frame_intra_request, h263_frame_intra_request);
        const coded_picture p = encode(e, clip.data() + n * frame_bytes, width, height, 0, bands[b]);
        ASSERT_EQ(p.result, 0) << n;
        ASSERT_EQ(p.recon.size(), frame_bytes);
        EXPECT_EQ(p.type, n == 0 ? 0 : 1) << n;
        EXPECT_EQ(e->band_intra, intra_band) << n;
        EXPECT_EQ(h263_enc_key_picture(e), n == 0 || intra_band) << n;
        if (intra_band) {
          int intra = 0;
          for (int row = 0; row < e->mb_rows; ++row)
            for (int column = 0; column < e->mb_columns; ++column)
              intra += (e->mb_flag_map[(row + 1) * e->grid_stride + column + 1] & h263_mb_flag_intra) != 0;
          EXPECT_EQ(intra, e->mb_rows * e->mb_columns);
        }
        picture.insert(picture.end(), p.data.begin(), p.data.end());
        // This band's lines of the reconstruction.
        const size_t first = size_t(b) * split, lines = b ? height - split : split;
        std::copy_n(p.recon.begin() + long(first * width), lines * width, combined.begin() + long(first * width));
        for (size_t plane = 0; plane < 2; ++plane) {
          const size_t at = luma + plane * luma / 4 + first / 2 * width / 2;
          std::copy_n(p.recon.begin() + long(at), lines / 2 * width / 2, combined.begin() + long(at));
        }
      }
      ASSERT_TRUE(decodes_exactly(d.get(), picture, combined)) << n;
      stream.insert(stream.end(), picture.begin(), picture.end());
      expected.push_back(std::move(combined));
    }
    std::vector<bool> intra(frames, false);
    intra[0] = true;
    expect_ffmpeg_within_tolerance(dir, stream, expected, intra, width, height);
  }
}

// --- Motion search ---

struct search_planes {
  static constexpr int stride = 96;
  bytes source = bytes(size_t(stride) * 96);
  bytes reference = bytes(size_t(stride) * 96);
  const uint8_t* src() const { return source.data() + 32 * stride + 32; }
  const uint8_t* ref() const { return reference.data() + 32 * stride + 32; }
};

search_planes textured(uint32_t seed) {
  search_planes p;
  std::mt19937 random(seed);
  for (uint8_t& v : p.reference) v = uint8_t(random() & 0xff);
  return p;
}

// A smooth texture: the SAD falls towards the matching position, as the window walk expects.
search_planes smooth() {
  search_planes p;
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x)
      p.reference[size_t(y) * p.stride + x] = uint8_t(128 + 60 * std::sin(x * 0.21) + 60 * std::cos(y * 0.17 + x * 0.05));
  return p;
}

// Copies the reference shifted by (dx, dy) whole pixels into the source macroblock.
void place(search_planes& p, int dx, int dy) {
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      p.source[size_t(32 + y) * p.stride + 32 + x] = p.reference[size_t(32 + y + dy) * p.stride + 32 + x + dx];
}

h263_sad_kernels plain_kernels() {
  h263_sad_kernels k{};
  h263_sad_kernels_init(&k, 0);
  return k;
}

TEST(H263MotionSearch, SmallZeroSadStopsAtTheZeroVector) {
  search_planes p = textured(1);
  place(p, 0, 0);
  p.source[size_t(32) * p.stride + 32] ^= 0xff;  // S0 = at most 255
  const int s0 = std::abs(p.source[size_t(32) * p.stride + 32] - p.reference[size_t(32) * p.stride + 32]);
  const h263_sad_kernels k = plain_kernels();
  int cost = -1, zero = 0;
  const uint16_t v = h263_block_match(&k, p.src(), p.stride, p.ref(), p.stride, -30, 30, -32, 32, &cost, &zero, 0x0404,
                                      0, 0, h263_search_half_pel | h263_search_intra_test);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(cost, std::max(s0 - 100, 0));
  EXPECT_EQ(zero, s0 - 50);
}

TEST(H263MotionSearch, PredictorAtOddHalfPelsIsTriedAwayFromZero) {
  search_planes p = textured(2);
  place(p, 2, -2);
  const h263_sad_kernels k = plain_kernels();
  int cost = -1, zero = 0;
  // (3, -3) half-pels: tried at integer (2, -2), where the SAD is 0; the result is in half-pels.
  const uint16_t v = h263_block_match(&k, p.src(), p.stride, p.ref(), p.stride, -30, 30, -32, 32, &cost, &zero,
                                      uint16_t((3 << 8) | uint8_t(-3)), 0, 0, 0);
  EXPECT_EQ(v, uint16_t((4 << 8) | uint8_t(-4)));
  EXPECT_EQ(cost, 0);
}

TEST(H263MotionSearch, WindowFindsAnUnpredictedShiftAndLimitsHold) {
  const h263_sad_kernels k = plain_kernels();
  // Shifts inside the first window are found exactly; others are found through a predictor.
  for (auto [dx, dy, predictor] : {std::tuple{1, 1, false}, std::tuple{-1, -2, false}, std::tuple{5, -3, true},
                                   std::tuple{-7, 6, true}}) {
    search_planes p = smooth();
    place(p, dx, dy);
    int cost = -1, zero = 0;
    const uint16_t vector = uint16_t((uint8_t(2 * dx) << 8) | uint8_t(2 * dy));
    const uint16_t v = h263_block_match(&k, p.src(), p.stride, p.ref(), p.stride, -30, 30, -32, 32, &cost, &zero,
                                        predictor ? vector : 0, 0, 0, h263_search_half_pel);
    EXPECT_EQ(v, vector) << dx << " " << dy;
    EXPECT_EQ(cost, 0);
    // With the limits of a top-left macroblock nothing points up or left.
    const uint16_t limited = h263_block_match(&k, p.src(), p.stride, p.ref(), p.stride, 0, 30, 0, 32, &cost, &zero,
                                              0, 0, 0, h263_search_half_pel);
    EXPECT_GE(int8_t(limited >> 8), 0);
    EXPECT_GE(int8_t(limited & 0xff), 0);
    // Bottom-right limits: nothing points right or down.
    const uint16_t low = h263_block_match(&k, p.src(), p.stride, p.ref(), p.stride, -30, 1, -32, 1, &cost, &zero, 0,
                                          0, 0, h263_search_half_pel);
    EXPECT_LE(int8_t(low >> 8), 0);
    EXPECT_LE(int8_t(low & 0xff), 0);
  }
}

TEST(H263MotionSearch, LimitsKeepSamplesInsideThePictureFromReadingPastIt) {
  // Half-pel limits; a picture of 7 x 7 macroblocks, 112 x 112 or 100 x 100 of it the picture.
  struct limits_case {
    int width, height, column, row;
    uint32_t flags;
    h263_search_limits expected;
  };
  const limits_case cases[] = {
      {112, 112, 0, 0, 0, {0, 30, 0, 32}},           // top left: never up or left
      {112, 112, 6, 6, 0, {-30, 1, -32, 1}},         // bottom right: never right or down
      {112, 112, 6, 0, h263_search_border, {-30, 30, -32, 32}},  // the border right and above
      {112, 112, 5, 5, 0, {-30, 30, -32, 32}},
      {100, 100, 5, 5, 0, {-30, 9, -32, 9}},         // 4 samples to the picture's edge
      {100, 100, 6, 6, 0, {-30, 1, -32, 1}},         // the edge inside the macroblock
      {100, 100, 6, 3, h263_search_border, {-30, 1, -32, 32}},   // no right border past the edge
      {100, 112, 4, 0, 0, {-30, 30, 0, 32}},         // 20 samples: the range holds
      {112, 100, 3, 4, 0, {-30, 30, -32, 32}},       // 20 rows below
  };
  for (const limits_case& c : cases) {
    h263_search_picture picture{};
    picture.mb_columns = picture.mb_rows = 7;
    picture.grid_stride = 9;
    picture.width = c.width;
    picture.height = c.height;
    const h263_search_limits l = h263_search_limits_of(&picture, c.column, c.row, 30, c.flags);
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.column << "," << c.row);
    EXPECT_EQ(l.x_min, c.expected.x_min);
    EXPECT_EQ(l.x_max, c.expected.x_max);
    EXPECT_EQ(l.y_min, c.expected.y_min);
    EXPECT_EQ(l.y_max, c.expected.y_max);
  }
}

// One decision of the strip search as the callback received it.
struct search_decision {
  int index, type, cost, zero;
  uint16_t vector;
  bool operator==(const search_decision&) const = default;
};

void record_decision(void* user, int index, int type, int cost, int zero_cost, uint16_t vector) {
  static_cast<std::vector<search_decision>*>(user)->push_back({index, type, cost, zero_cost, vector});
}

// The whole strip search of a QCIF picture against an independent python3 model written from
// the search's description: identical vectors, costs and zero costs for every macroblock, in
// the visiting order, plain and SSE2 kernels. Three moving textures: the reference is the
// first picture, the source a later one moved by an integer or a half-pel pan, with a little
// noise so that matches are not exact and the thresholds decide.
TEST(H263MotionSearch, StripSearchMatchesAnIndependentModel) {
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  constexpr int width = 176, height = 144, texture_width = 240, texture_height = 208, origin = 32, later = 4;
  const char* textures[] = {"mandelbrot=s=240x208", "testsrc2=s=240x208",
                            "cellauto=s=240x208:seed=7,trim=start_frame=150,gblur=sigma=1.5"};
  // Pans in half-pels (a half-pel source sample is the rounded average of two neighbours).
  const std::pair<int, int> pans[] = {{6, -4}, {-9, 4}, {4, -7}};
  const size_t texture_bytes = size_t(texture_width) * texture_height;
  for (const char* texture : textures) {
    const std::string path = dir.path() + "/texture.raw";
    ASSERT_EQ(h263_clip_ffmpeg({"-f", "lavfi", "-i", texture, "-frames:v", std::to_string(later + 1), "-pix_fmt",
                                "gray", "-f", "rawvideo", path}),
              0);
    const bytes t = oracle_read_file(path);
    ASSERT_EQ(t.size(), (later + 1) * texture_bytes);
    auto sample = [&](int frame, int x, int y) {
      return int(t[size_t(frame) * texture_bytes + size_t(y) * texture_width + size_t(x)]);
    };
    bytes reference(size_t(width) * height), padded(size_t(width + 32) * (height + 32));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) reference[size_t(y) * width + x] = uint8_t(sample(0, origin + x, origin + y));
    for (int y = -16; y < height + 16; ++y)
      for (int x = -16; x < width + 16; ++x)
        padded[size_t(y + 16) * (width + 32) + size_t(x + 16)] =
            reference[size_t(std::clamp(y, 0, height - 1)) * width + size_t(std::clamp(x, 0, width - 1))];
    const std::string reference_path = dir.path() + "/reference.raw", source_path = dir.path() + "/source.raw";
    oracle_write_file(reference_path, reference);
    for (auto [px, py] : pans) {
      SCOPED_TRACE(testing::Message() << texture << " pan " << px << "," << py << " half-pels");
      std::mt19937 random(5);
      bytes source(size_t(width) * height);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const int x0 = origin + x + (px >> 1), y0 = origin + y + (py >> 1), dx = px & 1, dy = py & 1;
          const int moved = (sample(later, x0, y0) + sample(later, x0 + dx, y0 + dy) + 1) >> 1;
          source[size_t(y) * width + x] = uint8_t(std::clamp(moved + int(random() % 5) - 2, 0, 255));
        }
      oracle_write_file(source_path, source);
      std::string printed;
      ASSERT_EQ(oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tests/video/codec/h263_search_model.py",
                                 source_path, reference_path, std::to_string(width), std::to_string(height)},
                                &printed),
                0);
      std::vector<search_decision> expected;
      std::istringstream lines(printed);
      for (search_decision d{}; lines >> d.index >> d.type >> d.cost >> d.zero >> d.vector;) expected.push_back(d);
      ASSERT_EQ(expected.size(), size_t(width / 16 * height / 16));
      int moved = 0;
      for (const search_decision& d : expected) moved += d.vector != 0;
      EXPECT_GT(moved, int(expected.size()) / 3);  // the pan is found, not only the zero vector
      const h263_search_picture picture{source.data(), width, padded.data() + 16 * (width + 32) + 16, width + 32,
                                        width / 16, height / 16, width / 16 + 2, width, height};
      for (const uint32_t cpu : {0u, platform_cpu_flags() & platform_cpu_sse2}) {
        h263_sad_kernels k{};
        h263_sad_kernels_init(&k, cpu);
        std::vector<search_decision> found;
        h263_me_inter_pass(&k, &picture, record_decision, &found, h263_search_half_pel | h263_search_intra_test);
        ASSERT_EQ(found.size(), expected.size());
        for (size_t i = 0; i < found.size(); ++i)
          EXPECT_EQ(found[i], expected[i]) << "decision " << i << " at grid index " << expected[i].index << ": "
                                           << found[i].type << " " << found[i].cost << " " << found[i].zero << " "
                                           << found[i].vector << " against " << expected[i].type << " "
                                           << expected[i].cost << " " << expected[i].zero << " "
                                           << expected[i].vector;
      }
    }
  }
}

TEST(H263MotionSearch, IntraTestNeedsTheCostBelowBestMinus500) {
  // A flat source (intra cost 0 plus a few samples) against a noisy reference.
  const h263_sad_kernels k = plain_kernels();
  search_planes p = textured(4);
  for (int y = 0; y < 16; ++y) std::memset(p.source.data() + size_t(32 + y) * p.stride + 32, 128, 16);
  int cost = -1, zero = 0;
  const uint16_t v = h263_block_match(&k, p.src(), p.stride, p.ref(), p.stride, -30, 30, -32, 32, &cost, &zero, 0, 0,
                                      0, h263_search_intra_test);
  EXPECT_EQ(v, h263_match_intra);
  EXPECT_EQ(cost, 500);
}

// The plain and the SSE2 tables of a kernel set; false on a processor without SSE2.
template <typename Table>
bool plain_and_sse2(void (*init)(Table*, uint32_t), Table* plain, Table* simd) {
  if (!(platform_cpu_flags() & platform_cpu_sse2)) return false;
  *plain = {};
  *simd = {};
  init(plain, 0);
  init(simd, platform_cpu_sse2);
  return true;
}

TEST(H263MotionSearch, Sse2KernelsEqualThePlainOnes) {
  h263_sad_kernels plain, simd;
  if (!plain_and_sse2(h263_sad_kernels_init, &plain, &simd)) GTEST_SKIP() << "no SSE2";
  ASSERT_NE(plain.sad16, simd.sad16);
  std::mt19937 random(5);
  for (int round = 0; round < 2000; ++round) {
    search_planes p;
    const int mode = round % 4;  // random, all 0 / all 255, 0 vs 255, 0 and 1 (rounding edges)
    for (size_t i = 0; i < p.source.size(); ++i) {
      const uint32_t r = random();
      p.source[i] = mode == 0 ? uint8_t(r) : mode == 1 ? 0 : mode == 2 ? uint8_t(r & 1 ? 255 : 0) : uint8_t(r & 1);
      p.reference[i] = mode == 0 ? uint8_t(r >> 8) : mode == 1 ? 255 : mode == 2 ? uint8_t(r & 2 ? 255 : 0)
                                                                                : uint8_t((r >> 1) & 1);
    }
    const uint8_t* s = p.src();
    const uint8_t* r = p.ref() + (round % 7) - 3;
    EXPECT_EQ(plain.sad16(s, p.stride, r, p.stride), simd.sad16(s, p.stride, r, p.stride));
    EXPECT_EQ(plain.hpel_h_pair(s, p.stride, r, p.stride), simd.hpel_h_pair(s, p.stride, r, p.stride));
    EXPECT_EQ(plain.hpel_v_pair(s, p.stride, r, p.stride), simd.hpel_v_pair(s, p.stride, r, p.stride));
    EXPECT_EQ(plain.hpel_diagonal(s, p.stride, r, p.stride), simd.hpel_diagonal(s, p.stride, r, p.stride));
    EXPECT_EQ(plain.intra_cost(s, p.stride), simd.intra_cost(s, p.stride));
  }
}

}  // namespace

namespace {

// --- Rate control and the compact header ---

// CIF pictures at 384 kbit/s: the coded rate within `tolerance` of the target.
void rate_within(int frames, double tolerance) {
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  const bytes& clip = make_clip(dir, "testsrc2=size=352x288:rate=30", frames);
  const size_t frame_bytes = 352 * 288 * 3 / 2;
  ASSERT_EQ(clip.size(), frames * frame_bytes);
  enc_config c;
  c.rate = 384000;
  auto e = make_encoder(c);
  uint64_t bits = 0;
  for (int n = 0; n < frames; ++n) {
    ASSERT_EQ(encode(e.get(), clip.data() + n * frame_bytes, 352, 288).result, 0);
    bits += bitstream_out_bit_count(&e->state.writer);
  }
  const double rate = double(bits) * 30 / frames;
  EXPECT_NEAR(rate, 384000.0, 384000.0 * tolerance);
}

TEST(H263EncoderRate, CifAt384kWithin15Percent) { rate_within(90, 0.15); }
TEST(H263EncoderRateLong, CifAt384kWithin10Percent) { rate_within(300, 0.10); }

void put_be(bytes& out, uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}

// Variant 2's pictures as FLV video tags (codec id 2), for ffmpeg's FLV decoder.
bytes flv_of(const std::vector<coded_picture>& pictures) {
  bytes out = {'F', 'L', 'V', 1, 1};
  put_be(out, 9, 4);
  put_be(out, 0, 4);
  for (size_t n = 0; n < pictures.size(); ++n) {
    const bytes& data = pictures[n].data;
    const uint32_t size = uint32_t(data.size() + 1);
    out.push_back(9);
    put_be(out, size, 3);
    put_be(out, uint32_t(n * 33), 3);
    out.push_back(0);
    put_be(out, 0, 3);
    out.push_back(uint8_t((pictures[n].type == 0 ? 0x10 : 0x20) | 2));
    out.insert(out.end(), data.begin(), data.end());
    put_be(out, size + 11, 4);
  }
  return out;
}

TEST(H263EncoderCompact, VariantTwoDecodesAsFlv) {
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  constexpr int frames = 20;
  for (auto [width, height] : {std::pair{352, 288}, std::pair{320, 240}}) {
    const bytes& clip =
        make_clip(dir, "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30", frames);
    const size_t frame_bytes = size_t(width) * height * 3 / 2;
    ASSERT_EQ(clip.size(), frames * frame_bytes);
    enc_config c;
    c.variant = 2;
    auto e = make_encoder(c);
    std::vector<coded_picture> coded;
    for (int n = 0; n < frames; ++n) {
      coded.push_back(encode(e.get(), clip.data() + n * frame_bytes, width, height));
      ASSERT_EQ(coded.back().result, 0);
      EXPECT_EQ(group_headers(coded.back().data), 0);
    }
    // The compact header (PSC 17, version 5, TR 8 bits) has the size code in bits 30..32: 5
    // stands for 320 x 240.
    if (width == 320) EXPECT_EQ(((coded[0].data[3] & 3) << 1) | (coded[0].data[4] >> 7), 5);
    const std::string in = dir.path() + "/out.flv", decoded = dir.path() + "/flv.yuv";
    oracle_write_file(in, flv_of(coded));
    std::string messages;
    ASSERT_EQ(oracle_tool_run({"ffmpeg", "-hide_banner", "-v", "error", "-i", in, "-fps_mode", "passthrough", "-f",
                               "rawvideo", "-pix_fmt", "yuv420p", "-y", decoded},
                              &messages),
              0);
    EXPECT_EQ(messages, "");
    const bytes reference = oracle_read_file(decoded);
    ASSERT_EQ(reference.size(), coded.size() * frame_bytes);
    for (size_t n = 0; n < coded.size(); ++n) {
      int peak = 0;
      EXPECT_GE(worst_psnr(reference.data() + n * frame_bytes, coded[n].recon.data(), width, height, &peak), 45.0)
          << width << " picture " << n;
      if (coded[n].type == 0) EXPECT_LE(peak, 2) << width << " intra picture " << n;
    }
  }
}

}  // namespace

namespace {

// --- Macroblock records ---

// A 3 x 3 macroblock grid with its border marks; every interior macroblock inter, vector 0,
// all in group 0.
struct small_grid {
  static constexpr int stride = 5;
  std::vector<uint16_t> flags = std::vector<uint16_t>(25, h263_mb_flag_inter);
  std::vector<uint16_t> vectors = std::vector<uint16_t>(25, 0);
  std::vector<uint8_t> groups = std::vector<uint8_t>(25, 0);
  small_grid() {
    for (int i = 0; i < 25; ++i) {
      if (i < stride || i >= 20 || i % stride == 0) flags[size_t(i)] = h263_mb_flag_border;
      else if (i % stride == stride - 1) flags[size_t(i)] = h263_mb_flag_right_border;
    }
  }
};

TEST(H263MbRecords, DecoderFormOfTheVectorPredictionInvertsTheEncoders) {
  // Vectors around the centre, one neighbour intra.
  small_grid grid;
  constexpr int stride = small_grid::stride;
  auto& [flags, vectors, groups] = grid;
  vectors[11] = h263_pack_mv({6, -4});
  vectors[7] = h263_pack_mv({-3, 2});
  vectors[8] = h263_pack_mv({30, 31});
  flags[6] = h263_mb_flag_intra;
  for (const h263_mv mv : {h263_mv{0, 0}, h263_mv{-32, 31}, h263_mv{31, -32}, h263_mv{5, 7}}) {
    vectors[12] = h263_pack_mv(mv);
    const h263_mv mvd = h263_enc_predict_mv(flags.data(), groups.data(), vectors.data(), 12, stride, 0);
    vectors[12] = 0;
    const h263_mv back = h263_dec_predict_mv(mvd, flags.data(), groups.data(), vectors.data(), 12, stride, 0);
    EXPECT_EQ(back.x, mv.x);
    EXPECT_EQ(back.y, mv.y);
    EXPECT_EQ(vectors[12], h263_pack_mv(mv));
  }
  // Median of left (6, -4), above (-3, 2) and above-right (30, 31): (6, 2).
  vectors[12] = h263_pack_mv({6, 2});
  const h263_mv zero = h263_enc_predict_mv(flags.data(), groups.data(), vectors.data(), 12, stride, 0);
  EXPECT_EQ(zero.x, 0);
  EXPECT_EQ(zero.y, 0);
}

TEST(H263MbRecords, LoopFilterKeepsFlatBlocksAndSmoothsAnImpulse) {
  uint8_t flat[64];
  std::memset(flat, 77, sizeof flat);
  pred_loop_filter_block(flat, 8);
  for (uint8_t v : flat) EXPECT_EQ(v, 77);
  uint8_t impulse[64] = {};
  impulse[3 * 8 + 3] = 160;
  pred_loop_filter_block(impulse, 8);
  // 160 x [1 2 1] x [1 2 1] / 16: 40 at the centre, 20 beside it, 10 diagonally.
  EXPECT_EQ(impulse[3 * 8 + 3], 40);
  EXPECT_EQ(impulse[3 * 8 + 2], 20);
  EXPECT_EQ(impulse[2 * 8 + 3], 20);
  EXPECT_EQ(impulse[2 * 8 + 2], 10);
  EXPECT_EQ(impulse[0], 0);
  // The first and last samples of a line are weighted 4: a corner impulse stays, its
  // neighbours get the inner taps.
  uint8_t corner[64] = {};
  corner[0] = 160;
  pred_loop_filter_block(corner, 8);
  EXPECT_EQ(corner[0], 160);
  EXPECT_EQ(corner[1], 40);
  EXPECT_EQ(corner[9], 10);
}

TEST(H263MbRecords, ResidualCodedOnlyAtTheThreshold) {
  uint8_t source[64], prediction[64];
  std::memset(prediction, 100, sizeof prediction);
  std::memset(source, 100, sizeof source);
  for (int i = 0; i < 10; ++i) source[i] = 103;  // SAD 30
  int16_t out[64] = {};
  EXPECT_FALSE(h263_block_residual(source, 8, prediction, 8, 31, out));
  EXPECT_EQ(out[0], 0);
  EXPECT_TRUE(h263_block_residual(source, 8, prediction, 8, 30, out));
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[10], 0);
}

}  // namespace

namespace {

TEST(H263EncoderPictures, SecondFieldAfterAnIntraFirstFieldIsIntra) {
  auto e = make_encoder({});
  const bytes f = noise_frame(176, 144, 30);
  std::vector<int> types;
  for (uint32_t options : {0u, 0x80u, 0x100u, 0x80u, 0x100u}) {
    if (options) h263_enc_set_options(e.get(), 0, 0, options, options);
    types.push_back(encode(e.get(), f.data(), 176, 144).type);
  }
  // Field coding switched on (a state change) makes the first field intra, then its second.
  EXPECT_EQ(types, (std::vector<int>{0, 0, 0, 1, 1}));
}

int temporal_reference(const bytes& picture) { return ((picture[2] & 3) << 6) | (picture[3] >> 2); }

TEST(H263EncoderPictures, SkippedPicturesAdvanceTheTemporalReference) {
  enc_config c;
  c.rate = 512000;
  auto e = make_encoder(c);
  int skipped = 0, coded = 0;
  for (int n = 0; n < 30; ++n) {
    const bytes f = noise_frame(176, 144, 40 + uint32_t(n));
    const coded_picture p = encode(e.get(), f.data(), 176, 144);
    ASSERT_EQ(p.result, 0);
    if (p.data.empty()) {
      ++skipped;
      continue;
    }
    ++coded;
    EXPECT_EQ(temporal_reference(p.data), n) << n;
  }
  EXPECT_GT(skipped, 0);
  EXPECT_GT(coded, 1);
}

TEST(H263EncoderPictures, KeyframeCheckMakesASceneCutIntra) {
  for (bool check : {false, true}) {
    auto e = make_encoder({});
    const bytes flat = flat_frame(176, 144, 60), noise = noise_frame(176, 144, 50);
    ASSERT_EQ(encode(e.get(), flat.data(), 176, 144).type, 0);
    ASSERT_EQ(encode(e.get(), flat.data(), 176, 144).type, 1);
    if (check) h263_enc_set_options(e.get(), 0, 0, h263_frame_keyframe_check, h263_frame_keyframe_check);
    EXPECT_EQ(encode(e.get(), noise.data(), 176, 144).type, check ? 0 : 1) << check;
  }
}

}  // namespace

namespace {

TEST(H263MbRecords, Sse2QuantiserEqualsThePlainOne) {
  h263_core_table plain, simd;
  if (!plain_and_sse2(h263_core_init, &plain, &simd)) GTEST_SKIP() << "no SSE2";
  ASSERT_NE(plain.quantise, simd.quantise);
  std::mt19937 random(6);
  for (int round = 0; round < 3000; ++round) {
    const int qp = 1 + round % 31, count = 1 + round % 6;
    const int offset = (round / 31) % 2 ? -(qp >> 1) : 0;
    std::vector<int16_t> a(size_t(count) * 64);
    const int range = round % 5 == 0 ? 32768 : round % 5 == 1 ? 4 : 2048;
    for (int16_t& v : a)
      v = int16_t(range == 32768 ? int16_t(random()) : int(random() % uint32_t(2 * range + 1)) - range);
    if (round % 7 == 0) a[0] = -32768;
    std::vector<int16_t> b = a;
    EXPECT_EQ(plain.quantise(a.data(), qp, 127, offset, count), simd.quantise(b.data(), qp, 127, offset, count))
        << round;
    ASSERT_EQ(a, b) << round;
  }
}

}  // namespace

namespace {

// --- The h263_encode tool's RTP output ---

TEST(H263EncodeTool, RtpPacketsStayWithin1400BytesAndMarkEachPicture) {
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  const bytes& clip = make_clip(dir, "testsrc2=size=176x144:rate=30", 8);
  const std::string in = dir.path() + "/in.yuv";
  oracle_write_file(in, clip);
  for (int variant : {0, 1}) {
    uint16_t port = 0;
    const int receiver = loopback_udp_open(&port);
    ASSERT_GE(receiver, 0);
    int buffer_bytes = 4 << 20;
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    const std::string out = dir.path() + "/out.263", sdp = dir.path() + "/s.sdp";
    // Quantiser 1 on detailed content: pictures far larger than one packet.
    ChildProcess tool({std::string(TB_BIN_DIR) + "/h263_encode", in, "176x144", out, "--qp", "1", "--variant",
                       std::to_string(variant), "--rtp", std::to_string(port), "--sdp", sdp});
    ASSERT_TRUE(tool.started());
    EXPECT_EQ(tool.wait(), 0);
    int packets = 0, markers = 0;
    bytes buffer(65536);
    std::vector<rtp_datagram> datagrams;
    for (;;) {
      const ssize_t length = recv(receiver, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (length <= 0) break;
      ++packets;
      datagrams.emplace_back(buffer.begin(), buffer.begin() + length);
      EXPECT_LE(length, 1400);
      ASSERT_GE(length, 12);
      EXPECT_EQ(buffer[0] >> 6, 2);
      EXPECT_EQ(buffer[1] & 0x7f, variant == 1 ? 96 : 34);
      if (buffer[1] & 0x80) ++markers;
    }
    close(receiver);
    const size_t pictures = h263_clip_picture_offsets(h263_clip_read(out)).size();
    EXPECT_EQ(pictures, 8u);
    EXPECT_EQ(markers, int(pictures)) << variant;
    EXPECT_GT(packets, 3 * int(pictures)) << variant;
    // tshark dissects every packet as H.263 over RTP (RFC 2190 or RFC 2429) without a malformed
    // one, the sequence numbers run without a gap, and RFC 2190 uses both mode A and mode B.
    const std::string text = dir.path() + "/rtp.txt", pcap = dir.path() + "/rtp.pcap";
    ASSERT_TRUE(rtp_write_hex_dump(text, datagrams));
    ASSERT_EQ(oracle_tool_run({"text2pcap", "-q", "-u", "5004,5004", text, pcap}, nullptr), 0);
    std::string dissected;
    ASSERT_EQ(oracle_tool_run({"tshark", "-r", pcap, "-d", "udp.port==5004,rtp", "-d", "rtp.pt==96,h263p", "-T",
                               "fields", "-E", "separator=;", "-e", "rtp.seq", "-e", "frame.protocols", "-e",
                               "rfc2190.ftype", "-e", "_ws.malformed"},
                              &dissected),
              0);
    std::istringstream lines(dissected);
    int rows = 0, previous = -1;
    std::map<std::string, int> modes;
    for (std::string line; std::getline(lines, line); ++rows) {
      std::istringstream parts(line);
      std::string seq, protocols, ftype, malformed;
      std::getline(parts, seq, ';');
      std::getline(parts, protocols, ';');
      std::getline(parts, ftype, ';');
      std::getline(parts, malformed, ';');
      EXPECT_NE(protocols.find(variant == 1 ? ":rtp:h263p" : ":rtp:rfc2190"), std::string::npos) << line;
      EXPECT_EQ(malformed, "") << line;
      const int number = std::stoi(seq);
      if (previous >= 0) EXPECT_EQ(number, (previous + 1) & 0xffff) << line;
      previous = number;
      ++modes[ftype];
    }
    EXPECT_EQ(rows, packets);
    if (variant == 0) {
      EXPECT_GT(modes["0"] + modes["False"], 0);  // mode A: a packet that starts at a group
      EXPECT_GT(modes["1"] + modes["True"], 0);   // mode B: a packet split between macroblocks
    }
    // An independent depacketiser rebuilds the elementary stream from the packets: ffmpeg
    // decodes it to the same pictures as the tool's own output file.
    bytes records;
    for (const rtp_datagram& d : datagrams) {
      put_be(records, uint32_t(d.size()), 4);
      records.insert(records.end(), d.begin(), d.end());
    }
    const std::string packet_file = dir.path() + "/packets.bin", rebuilt = dir.path() + "/rebuilt.263";
    oracle_write_file(packet_file, records);
    ASSERT_EQ(oracle_tool_run({"python3", std::string(TB_SOURCE_DIR) + "/tests/video/codec/h263_depacketise.py",
                               packet_file, rebuilt},
                              nullptr),
              0);
    std::vector<bytes> decodes;
    for (const std::string& stream : {out, rebuilt}) {
      const std::string yuv = stream + ".yuv";
      std::string messages;
      ASSERT_EQ(oracle_tool_run({"ffmpeg", "-hide_banner", "-v", "error", "-f", "h263", "-i", stream, "-fps_mode",
                                 "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", yuv},
                                &messages),
                0);
      EXPECT_EQ(messages, "") << stream;
      decodes.push_back(oracle_read_file(yuv));
    }
    EXPECT_EQ(decodes[0].size(), pictures * 176 * 144 * 3 / 2);
    EXPECT_TRUE(decodes[0] == decodes[1]) << variant;
    const bytes sdp_bytes = oracle_read_file(sdp);
    const std::string sdp_text(sdp_bytes.begin(), sdp_bytes.end());
    EXPECT_NE(sdp_text.find(variant == 1 ? "a=rtpmap:96 H263-1998/90000" : "m=video " + std::to_string(port) +
                                                                            " RTP/AVP 34"),
              std::string::npos);
  }
}

// --- The h263_encode tool's bands ---

// The tool's per-picture lines "<number> <result> <bits>": every result 0, bits as written.
void expect_clean_lines(const std::string& printed, int pictures, size_t stream_bytes) {
  std::istringstream lines(printed);
  int count = 0;
  uint64_t bits = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::istringstream fields(line);
    int number = -1, result = -1;
    uint32_t picture_bits = 0;
    fields >> number >> result >> picture_bits;
    EXPECT_EQ(number, count) << line;
    EXPECT_EQ(result, 0) << line;
    bits += picture_bits;
  }
  EXPECT_EQ(count, pictures);
  EXPECT_GE(bits, 8 * stream_bytes - 8 * uint64_t(2 * pictures));  // each band pads to a byte
  EXPECT_LE(bits, 8 * stream_bytes);
}

// --split codes every picture as an upper and a lower band with an encoder each: one picture
// header per picture, a group header for every group after the first (the lower band's first
// one placing it), our decoder reproduces the joined reconstruction exactly and ffmpeg within
// the inverse-DCT tolerance.
TEST(H263EncodeTool, SplitPicturesDecodeAsWholePictures) {
  struct split_case {
    std::string source;
    int width, height, split, variant;
    uint32_t options;
    int qp;
  };
  const split_case cases[] = {
      {"cellauto=s=704x576:rate=30,crop=352:288:t*40:t*20", 352, 288, 144, 1, 1, 10},
      {"testsrc2=size=352x288:rate=30", 352, 288, 96, 0, 0, 10},
      // The picture's edge inside the lower band's last macroblocks.
      {"cellauto=s=400x400:rate=30,crop=100:100:150-t*40:150-t*20", 100, 100, 80, 1, 1, 31},
  };
  constexpr int frames = 12;
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.source);
    scratch_directory dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string in = dir.path() + "/in.yuv", out = dir.path() + "/out.263", recon = dir.path() + "/r.yuv";
    oracle_write_file(in, make_clip(dir, c.source, frames));
    ChildProcess tool({std::string(TB_BIN_DIR) + "/h263_encode", in, std::to_string(c.width) + "x" +
                       std::to_string(c.height), out, "--recon", recon, "--split", std::to_string(c.split),
                       "--variant", std::to_string(c.variant), "--options", std::to_string(c.options), "--qp",
                       std::to_string(c.qp)});
    ASSERT_TRUE(tool.started());
    const std::string printed = tool.read_all();
    EXPECT_EQ(tool.wait(), 0);
    const bytes stream = h263_clip_read(out), recons = oracle_read_file(recon);
    expect_clean_lines(printed, frames, stream.size());
    const std::vector<bytes> pictures = h263_clip_pictures(stream);
    ASSERT_EQ(pictures.size(), size_t(frames));
    const size_t frame_bytes = size_t(c.width) * c.height * 3 / 2;
    ASSERT_EQ(recons.size(), frames * frame_bytes);
    auto d = make_decoder();
    std::vector<bytes> expected;
    for (int n = 0; n < frames; ++n) {
      EXPECT_EQ(group_headers(pictures[n]), (c.height + 15) / 16 - 1) << n;
      expected.emplace_back(recons.begin() + long(n * frame_bytes), recons.begin() + long((n + 1) * frame_bytes));
      ASSERT_TRUE(decodes_exactly(d.get(), pictures[n], expected.back())) << "picture " << n;
    }
    std::vector<bool> intra(frames, false);
    intra[0] = true;
    expect_ffmpeg_within_tolerance(dir, stream, expected, intra, c.width, c.height);
  }
}

// --band hands the band word to the encoder: band 0x0C18 writes pictures of groups 3 to 8 with
// no picture header; a split the encoder cannot place, or both options, are refused.
TEST(H263EncodeTool, BandWordCodesOnlyTheBandAndBadSplitsAreRefused) {
  scratch_directory dir;
  ASSERT_FALSE(dir.path().empty());
  constexpr int frames = 3;
  const std::string in = dir.path() + "/in.yuv", out = dir.path() + "/out.263";
  oracle_write_file(in, make_clip(dir, "testsrc2=size=352x288:rate=30", frames));
  const std::string tool_path = std::string(TB_BIN_DIR) + "/h263_encode";
  {
    ChildProcess tool({tool_path, in, "352x288", out, "--band", "0C18"});
    ASSERT_TRUE(tool.started());
    const std::string printed = tool.read_all();
    EXPECT_EQ(tool.wait(), 0);
    const bytes stream = h263_clip_read(out);
    expect_clean_lines(printed, frames, stream.size());
    EXPECT_TRUE(h263_clip_picture_offsets(stream).empty());
    // Every band starts with the group header of group 3 and holds the five after it.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < stream.size(); ++i)
      if (stream[i] == 0 && stream[i + 1] == 0 && (stream[i + 2] & 0x80) && ((stream[i + 2] >> 2) & 0x1f) == 3)
        starts.push_back(i);
    ASSERT_EQ(starts.size(), size_t(frames));
    EXPECT_EQ(starts[0], 0u);
    starts.push_back(stream.size());
    for (int n = 0; n < frames; ++n) {
      const bytes band(stream.begin() + long(starts[n]), stream.begin() + long(starts[n + 1]));
      EXPECT_EQ(group_headers(band), 5) << n;
    }
  }
  const std::vector<std::vector<std::string>> refused = {
      {"--split", "152"},                     // not on a group
      {"--split", "144", "--variant", "2"},   // no groups at all
      {"--split", "288"},                     // nothing below
      {"--split", "144", "--band", "0024"},   // one or the other
      {"--split", "144", "--rtp", "5004"},    // one picture in two packetisers' packets
  };
  for (const auto& arguments : refused) {
    std::vector<std::string> command = {tool_path, in, "352x288", out};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcess tool(command);
    ASSERT_TRUE(tool.started());
    tool.read_all();
    EXPECT_EQ(tool.wait(), 2) << arguments[0] << " " << arguments[1];
  }
}

}  // namespace

namespace {

// A padded 48 x 48 reference (a 16x16 picture and its border) whose luma columns alternate
// 0 and 1 and whose chroma is flat, for the half-pel rounding cases.
struct striped_reference {
  std::vector<uint8_t> y = std::vector<uint8_t>(48 * 48), cb = std::vector<uint8_t>(24 * 24, 9),
                       cr = std::vector<uint8_t>(24 * 24, 200);
  striped_reference() {
    for (int i = 0; i < 48 * 48; ++i) y[size_t(i)] = static_cast<uint8_t>(i & 1);
  }
  h263_reference view() const { return {y.data(), cb.data(), cr.data(), 48, 24, 48, 48}; }
};

h263_mc_table active_for(int rounding_type, bool simd) {
  h263_mc_kernel_table groups{};
  h263_mc_kernel_table_init(&groups, simd ? platform_cpu_flags() & platform_cpu_sse2 : 0);
  h263_mc_table active{};
  h263_set_rounding_type(&active, &groups, rounding_type, simd);
  return active;
}

TEST(H263MbRing, RecordsComeInTurnAndWrapAfterTheLast) {
  uint8_t storage[3 * 8];
  std::memset(storage, 0xAB, sizeof storage);
  mb_ring ring{};
  EXPECT_EQ(mb_ring_next(&ring), nullptr);  // no storage yet
  mb_ring_init(&ring, storage, 8, 3);
  EXPECT_EQ(mb_ring_next(&ring), storage);
  EXPECT_EQ(mb_ring_next(&ring), storage + 8);
  EXPECT_EQ(mb_ring_next_cleared(&ring), storage + 16);
  EXPECT_EQ(storage[16], 0);
  EXPECT_EQ(storage[23], 0);
  EXPECT_EQ(storage[15], 0xAB);
  EXPECT_EQ(mb_ring_next(&ring), storage);
}

TEST(H263McTable, PredictionGoesThroughTheGroupOfTheRoundingType) {
  const striped_reference striped;
  const h263_reference reference = striped.view();
  for (const bool simd : {false, true}) {
    if (simd && !(platform_cpu_flags() & platform_cpu_sse2)) continue;
    h263_mc_kernel_table groups{};
    h263_mc_kernel_table_init(&groups, simd ? platform_cpu_sse2 : 0);
    // Rounding type 1 installs group 0 or 2, type 0 group 1 or 3.
    for (const int r : {0, 1}) {
      h263_mc_table active{};
      h263_set_rounding_type(&active, &groups, r, simd);
      EXPECT_EQ(active.rounding_type, r);
      const int group = (simd ? 2 : 0) + (r == 0 ? 1 : 0);
      for (int k = 0; k < 8; ++k) EXPECT_EQ(active.kernels[k], groups.groups[group][k]);
      // A horizontal half-pel between 0 and 1: 0 with rounding type 1, 1 with type 0.
      mb_pred_record record{};
      h263_form_prediction(&active, &reference, &record, 16, 16, {1, 0});
      EXPECT_EQ(record.mode, h263_pred_ready);
      for (const uint8_t v : record.luma) ASSERT_EQ(v, r == 0 ? 1 : 0) << simd;
      EXPECT_EQ(record.cb[0], 9);
      EXPECT_EQ(record.cr[63], 200);
    }
  }
}

TEST(H263MbRecords, DeferredPredictionIsFormedOnceAndFilteredInModeFive) {
  std::vector<uint8_t> y(48 * 48), cb(24 * 24), cr(24 * 24);
  std::mt19937 random(7);
  for (auto* plane : {&y, &cb, &cr})
    for (auto& v : *plane) v = static_cast<uint8_t>(random());
  const h263_reference reference{y.data(), cb.data(), cr.data(), 48, 24, 48, 48};
  const h263_mc_table active = active_for(1, true);
  mb_pred_record direct{}, pending{}, filtered{};
  h263_form_prediction(&active, &reference, &direct, 16, 16, {3, -5});
  h263_predict_mb_filtered(&pending, 16, 16, {3, -5}, false);
  h263_predict_mb_filtered(&filtered, 16, 16, {3, -5}, true);
  EXPECT_EQ(pending.mode, h263_pred_pending);
  EXPECT_EQ(filtered.mode, h263_pred_pending_filtered);
  h263_reconstruct_mb_if_needed(&active, &reference, &pending);
  h263_reconstruct_mb_if_needed(&active, &reference, &filtered);
  h263_reconstruct_mb_if_needed(&active, &reference, nullptr);
  EXPECT_EQ(pending.mode, h263_pred_ready);
  EXPECT_EQ(0, std::memcmp(pending.luma, direct.luma, 256));
  EXPECT_EQ(0, std::memcmp(pending.cr, direct.cr, 64));
  pred_loop_filter_mb(&direct);
  EXPECT_EQ(0, std::memcmp(filtered.luma, direct.luma, 256));
  EXPECT_EQ(0, std::memcmp(filtered.cb, direct.cb, 64));
  // A written record is left alone.
  mb_pred_mark_done(&pending);
  pending.luma[0] ^= 1;
  const uint8_t kept = pending.luma[0];
  h263_reconstruct_mb_if_needed(&active, &reference, &pending);
  EXPECT_EQ(pending.luma[0], kept);
  EXPECT_EQ(pending.mode, h263_pred_written);
}

TEST(H263MbRecords, DecoderInterReconstructionEqualsTheEncodersTwoSteps) {
  std::vector<uint8_t> y(48 * 48), cb(24 * 24), cr(24 * 24);
  std::mt19937 random(11);
  for (auto* plane : {&y, &cb, &cr})
    for (auto& v : *plane) v = static_cast<uint8_t>(random());
  const h263_reference reference{y.data(), cb.data(), cr.data(), 48, 24, 48, 48};
  const h263_mc_table active = active_for(0, true);
  mb_coef_record coefficients{};
  coefficients.pattern = 0x25;  // Y0, Y3, Cr
  coefficients.count = 3;
  for (int i = 0; i < 3 * 64; ++i) coefficients.blocks[i] = static_cast<int16_t>(int(random() % 601) - 300);
  std::vector<uint8_t> encoder_picture(16 * 16 + 2 * 64), decoder_picture(16 * 16 + 2 * 64);
  auto planes = [](std::vector<uint8_t>& p) {
    return plane_pointers{p.data(), p.data() + 256, p.data() + 320, 16, 8};
  };
  mb_pred_record encoder_record{}, decoder_record{};
  h263_form_prediction(&active, &reference, &encoder_record, 16, 16, {-7, 9});
  const plane_pointers to_encoder = planes(encoder_picture), to_decoder = planes(decoder_picture);
  h263_write_prediction_mb(&to_encoder, &encoder_record);
  h263_add_residual_mb(&to_encoder, &coefficients);
  h263_predict_mb_filtered(&decoder_record, 16, 16, {-7, 9}, false);
  h263_dec_reconstruct_inter_mb(&active, &reference, &decoder_record, &coefficients, &to_decoder);
  EXPECT_EQ(decoder_record.mode, h263_pred_written);
  EXPECT_EQ(encoder_picture, decoder_picture);
  // Copying the macroblock gives the same bytes again.
  std::vector<uint8_t> copy(16 * 16 + 2 * 64);
  const plane_pointers to_copy = planes(copy);
  h263_copy_mb(&to_copy, &to_decoder);
  EXPECT_EQ(copy, decoder_picture);
}

TEST(H263MbRecords, SmallBlockOperations) {
  // The clip table over -512..511.
  const int16_t* clip = h263_idct_clip_table_init();
  EXPECT_EQ(clip[-512], -256);
  EXPECT_EQ(clip[-256], -256);
  EXPECT_EQ(clip[-3], -3);
  EXPECT_EQ(clip[255], 255);
  EXPECT_EQ(clip[511], 255);
  EXPECT_EQ(h263_idct_clip_table_init(), clip);
  // Level 127 at QP 16 is 4079, limited to 2047; level 3 at QP 8 is 55, negative -55.
  int16_t block[64] = {};
  block[1] = 127;
  block[2] = static_cast<int16_t>(h263_level_sign | 127);
  block[3] = 3;
  block[4] = static_cast<int16_t>(h263_level_sign | 3);
  int16_t intra[64];
  std::memcpy(intra, block, sizeof block);
  h263_dequantise_block_clipped(block, 16);
  EXPECT_EQ(block[1], 2047);
  EXPECT_EQ(block[2], -2048);
  EXPECT_EQ(block[3], 16 * 7 - 1);
  EXPECT_EQ(block[4], -(16 * 7 - 1));
  EXPECT_EQ(block[0], 0);
  h263_dequantise_intra_block_clipped(intra, 16, 255);  // INTRADC 255 stands for 128
  EXPECT_EQ(intra[0], 1024);
  EXPECT_EQ(intra[1], 2047);
  // Small coefficients, the DC kept or not.
  int16_t two[128] = {};
  two[0] = 2;
  two[1] = -3;
  two[2] = 4;
  two[64] = -1;
  two[70] = 9;
  int16_t again[128];
  std::memcpy(again, two, sizeof two);
  EXPECT_EQ(h263_zero_small_coefficients(two, 2, 4, true), 4);  // 2, 4, the second DC -1, 9
  EXPECT_EQ(two[0], 2);
  EXPECT_EQ(two[1], 0);
  EXPECT_EQ(two[2], 4);
  EXPECT_EQ(two[64], -1);
  EXPECT_EQ(h263_zero_small_coefficients(again, 2, 4, false), 2);
  EXPECT_EQ(again[0], 0);
  EXPECT_EQ(again[64], 0);
  // The rounded average of two predictions.
  mb_pred_record a{}, b{}, out{};
  a.luma[0] = 0, b.luma[0] = 1;
  a.luma[255] = 255, b.luma[255] = 254;
  a.cr[5] = 10, b.cr[5] = 13;
  h263_average_predictions(&a, &b, &out);
  EXPECT_EQ(out.luma[0], 1);
  EXPECT_EQ(out.luma[255], 255);
  EXPECT_EQ(out.cr[5], 12);
  EXPECT_EQ(out.mode, h263_pred_ready);
}

TEST(H263MbRecords, FourVectorPredictionRoundTripsAndUsesTheOwnBlocks) {
  // The centre macroblock has its left and above neighbours.
  small_grid grid;
  constexpr int stride = small_grid::stride;
  auto& [flags, vectors, groups] = grid;
  vectors[11] = h263_pack_mv({4, 4});    // left
  vectors[7] = h263_pack_mv({-2, 6});    // above
  vectors[8] = h263_pack_mv({10, -10});  // above right
  std::mt19937 random(3);
  for (int round = 0; round < 50; ++round) {
    h263_mv own[4], mvd[4], back[4];
    for (auto& mv : own) mv = {int(random() % 64) - 32, int(random() % 64) - 32};
    h263_enc_predict_mv4(flags.data(), groups.data(), vectors.data(), own, 12, stride, 0, mvd);
    h263_dec_predict_mv4(mvd, flags.data(), groups.data(), vectors.data(), 12, stride, 0, back);
    for (int b = 0; b < 4; ++b) {
      ASSERT_EQ(back[b].x, own[b].x);
      ASSERT_EQ(back[b].y, own[b].y);
    }
  }
  // Block 3 predicts from the macroblock's own blocks 2, 1 and 0 alone: median per component.
  const h263_mv own[4] = {{1, 9}, {5, -3}, {3, 0}, {3, 0}};
  h263_mv mvd[4];
  h263_enc_predict_mv4(flags.data(), groups.data(), vectors.data(), own, 12, stride, 0, mvd);
  EXPECT_EQ(mvd[3].x, 0);  // median(3, 5, 1) = 3
  EXPECT_EQ(mvd[3].y, 0);  // median(0, -3, 9) = 0
  // Block 0: median of left (4, 4), above (-2, 6), above right (10, -10) = (4, 4).
  const h263_mv at_median[4] = {{4, 4}, {0, 0}, {0, 0}, {0, 0}};
  h263_enc_predict_mv4(flags.data(), groups.data(), vectors.data(), at_median, 12, stride, 0, mvd);
  EXPECT_EQ(mvd[0].x, 0);
  EXPECT_EQ(mvd[0].y, 0);
}

}  // namespace

namespace {

// A 2 x 2 macroblock picture with two padded references (16-pixel border), for the
// two-reference search.
struct bidir_planes {
  static constexpr int stride = 64;
  bytes source = bytes(size_t(stride) * 32);
  bytes forward = bytes(size_t(stride) * 64);
  bytes backward = bytes(size_t(stride) * 64);
  h263_search_picture picture() const {
    return {source.data(), stride, forward.data() + 16 * stride + 16, stride, 2, 2, 4, 32, 32};
  }
  uint8_t& at(bytes& plane, int x, int y) { return plane[size_t(y + 16) * stride + size_t(x + 16)]; }
};

struct bidir_result {
  int type, cost;
  uint16_t forward, backward;
};

void record_bidir(void* user, int index, int type, int cost, uint16_t forward, uint16_t backward) {
  (*static_cast<std::map<int, bidir_result>*>(user))[index] = {type, cost, forward, backward};
}

TEST(H263BidirSearch, ChoosesTheAveragedPairOnlyWhereItBeatsBothReferences) {
  // Two independent random references; the source is built from them per case (integer
  // search, so that only the zero vector matches).
  enum class made { average, forward, backward };
  for (const made how : {made::average, made::forward, made::backward}) {
    for (const uint32_t flags : {0u, platform_cpu_flags() & platform_cpu_sse2}) {
      bidir_planes p;
      std::mt19937 random(21);
      for (uint8_t& v : p.forward) v = uint8_t(random());
      for (uint8_t& v : p.backward) v = uint8_t(random());
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
          const int f = p.at(p.forward, x, y), b = p.at(p.backward, x, y);
          p.source[size_t(y) * p.stride + size_t(x)] =
              uint8_t(how == made::average ? (f + b + 1) >> 1 : how == made::forward ? f : b);
        }
      h263_sad_kernels k{};
      h263_sad_kernels_init(&k, flags);
      std::map<int, bidir_result> results;
      const h263_search_picture picture = p.picture();
      h263_me_bidir_pass(&k, &picture, p.backward.data() + 16 * p.stride + 16, record_bidir, &results,
                         h263_search_border);
      ASSERT_EQ(results.size(), 4u);
      const int expected = how == made::average   ? h263_bidir_pair
                           : how == made::forward ? h263_bidir_forward
                                                  : h263_bidir_backward;
      for (const auto& [index, r] : results) {
        EXPECT_EQ(r.type, expected) << index;
        EXPECT_EQ(r.cost, 0) << index;
        EXPECT_EQ(r.forward, 0) << index;
        EXPECT_EQ(r.backward, 0) << index;
      }
      // Grid indices of the 2 x 2 interior with a one-macroblock border (stride 4).
      EXPECT_EQ(results.count(5) + results.count(6) + results.count(9) + results.count(10), 4u);
    }
  }
}

TEST(H263BidirSearch, AveragedSadKernelsAgreeAndRoundUp) {
  h263_sad_kernels plain{}, simd{};
  h263_sad_kernels_init(&plain, 0);
  h263_sad_kernels_init(&simd, platform_cpu_flags() & platform_cpu_sse2);
  // (0 + 1 + 1) >> 1 = 1 against a source of 1: no difference anywhere.
  uint8_t zeros[256] = {}, ones[256], source[16 * 20];
  std::memset(ones, 1, sizeof ones);
  std::memset(source, 1, sizeof source);
  EXPECT_EQ(plain.bidir_sad(source, 20, zeros, ones), 0u);
  EXPECT_EQ(plain.bidir_sad(source, 20, zeros, zeros), 256u);
  std::mt19937 random(9);
  for (int round = 0; round < 500; ++round) {
    uint8_t a[256], b[256];
    for (int i = 0; i < 256; ++i) a[i] = uint8_t(random()), b[i] = uint8_t(round % 2 ? random() : 255 - a[i]);
    for (uint8_t& v : source) v = uint8_t(random());
    ASSERT_EQ(plain.bidir_sad(source, 20, a, b), simd.bidir_sad(source, 20, a, b));
  }
}

}  // namespace

namespace {

TEST(H263EncoderMaps, CreateFlag0x10AddsThreeMapsClearedAtEveryPicture) {
  for (const uint32_t flag : {0u, 0x10u}) {
    h263_create_words words{};
    words.width = 176;
    words.height = 144;
    words.reference_slots = 1;
    words.core_word = 132;
    words.bitstream_bytes = 65536;
    words.packetiser_variant = 1;
    words.buffer_option = flag;
    encoder_ptr e(h263_encoder_create(&words, platform_cpu_flags()));
    ASSERT_TRUE(e);
    for (uint16_t* map : e->extra_maps) {
      if (!flag) {
        EXPECT_EQ(map, nullptr);
        continue;
      }
      ASSERT_NE(map, nullptr);
      // The whole bordered grid is there (ASan checks the writes).
      std::fill(map, map + e->map_entries, uint16_t{0xBEEF});
    }
    const bytes frame(176 * 144 * 3 / 2, 100);
    ASSERT_EQ(encode(e.get(), frame.data(), 176, 144).result, 0);
    if (flag)
      for (uint16_t* map : e->extra_maps)
        EXPECT_TRUE(std::all_of(map, map + e->map_entries, [](uint16_t v) { return v == 0; }));
  }
}

}  // namespace
