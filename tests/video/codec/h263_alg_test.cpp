// Tests of the H.263 encoder and decoder algorithm instances, driven through the algorithm host
// as the video objects drive them. Oracles: tshark dissecting the packets of command 12,
// ffmpeg decoding the bitstream of command 11 (PSNR against command 7's picture), and ffmpeg's
// H.263 and H.263+ streams decoded by the decoder instance (PSNR against ffmpeg's decode).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "media/engine/alg.h"
#include "media/engine/mmgr.h"
#include "tests/support/h263_clip.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/rtp_capture.h"
#include "tests/support/video_oracles.h"
#include "video/codec/h263_alg.h"
#include "video/codec/h263_decoder.h"
#include "video/codec/h263_encoder.h"
#include "video/codec/h263_packetiser.h"
#include "video/codec/rate_control.h"
#include "video/vutil/surface.h"

namespace {

using bytes = std::vector<uint8_t>;

void keep_packet(void* user, uint8_t* packet, int32_t length, uint32_t*) {
  static_cast<std::vector<bytes>*>(user)->emplace_back(packet, packet + length);
}

// Luma PSNR (peak 255) of b against a, both planar pictures of width x height.
double luma_psnr(const uint8_t* a, const uint8_t* b, int width, int height) {
  double sum = 0;
  for (int i = 0; i < width * height; ++i) {
    const int e = int(a[i]) - int(b[i]);
    sum += e * e;
  }
  return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * width * height / sum);
}

class H263AlgTest : public ::testing::Test {
 protected:
  void SetUp() override { ALG_init(get_default_mmgr()); }
};

struct EncoderTable {
  const char* name;
  int table;  // index into h263enc_tables
  h263_create_words words;
  const char* dissector;  // tshark's name for the payload
  int payload_type;
};

class H263AlgEncoder : public H263AlgTest, public ::testing::WithParamInterface<EncoderTable> {};

TEST_P(H263AlgEncoder, CifPicturesDissectAndDecodeInFfmpeg) {
  const EncoderTable& c = GetParam();
  scratch_directory dir;
  const bytes clip = video_lavfi_clip(dir.path(), "testsrc2", 352, 288, 30);
  ASSERT_EQ(clip.size(), video_frame_bytes(352, 288) * 30);
  const alg_handle handle = ALG_create(&h263enc_tables[c.table], 0, &c.words);
  ASSERT_NE(handle, 0u);
  ALG_activate(handle);
  rc_params rate{0, 20000, 1, 3, 3, 3, 3, 0, 0, 0};
  EXPECT_EQ(ALG_control(handle, venc_cmd_rate, &rate), 1);
  venc_rtp_params rtp{0, 0, 0, 0, 0, 0, 1, uint32_t(c.payload_type)};
  EXPECT_EQ(ALG_control(handle, venc_cmd_rtp, &rtp), 0);
  ALG_deactivate(handle);
  std::vector<bytes> packets;
  bytes packet_buffer(2048);
  venc_packet_sink sink{1400, &packets, packet_buffer.data(), &keep_packet,
                        int32_t(packet_buffer.size())};
  bytes stream, recon;
  int keyframes = 0;
  for (int n = 0; n < 30; ++n) {
    surface picture{};
    bytes frame(clip.begin() + long(n * video_frame_bytes(352, 288)),
                clip.begin() + long((n + 1) * video_frame_bytes(352, 288)));
    surface_init_i420(352, 288, &picture, frame.data());
    ALG_activate(handle);
    venc_options options{0, 0, 0, 0, 1, 50, &sink, 0};
    EXPECT_EQ(ALG_control(handle, venc_cmd_options, &options), 1);
    venc_input input{0, &picture};
    EXPECT_EQ(ALG_control(handle, venc_cmd_input, &input), 1);
    EXPECT_EQ(ALG_control(handle, venc_cmd_encode, nullptr), 0) << n;
    venc_output_info output{};
    EXPECT_EQ(ALG_control(handle, venc_cmd_output, &output), 1);
    ASSERT_GT(output.bits, 0) << n;
    keyframes += output.keyframe;
    stream.insert(stream.end(), output.packets, output.packets + (output.bits + 7) / 8);
    EXPECT_EQ(ALG_control(handle, venc_cmd_packetise, &sink), 0) << n;
    venc_recon_info info{};
    ASSERT_EQ(ALG_control(handle, venc_cmd_recon, &info), 0);
    EXPECT_EQ(info.width, 352);
    EXPECT_EQ(info.height, 288);
    for (int row = 0; row < 288; ++row)
      recon.insert(recon.end(), info.y + row * info.luma_stride, info.y + row * info.luma_stride + 352);
    venc_psnr psnr{};
    EXPECT_EQ(ALG_control(handle, venc_cmd_psnr, &psnr), 0);
    EXPECT_GT(psnr.y, 30.0f);
    ALG_deactivate(handle);
  }
  EXPECT_EQ(keyframes, 1);
  ALG_activate(handle);
  EXPECT_EQ(ALG_control(handle, venc_cmd_before_delete, nullptr), 1);
  ALG_deactivate(handle);
  ALG_delete(handle);

  // tshark: every packet dissects as the payload format, none malformed.
  ASSERT_GT(packets.size(), 30u);
  const std::string text = dir.path() + "/p.txt", pcap = dir.path() + "/p.pcap";
  ASSERT_TRUE(rtp_write_hex_dump(text, packets));
  ASSERT_EQ(oracle_tool_run({"text2pcap", "-q", "-u", "5004,5004", text, pcap}, nullptr), 0);
  std::string out;
  ASSERT_EQ(oracle_tool_run({"tshark", "-r", pcap, "-d", "udp.port==5004,rtp", "-d",
                             "rtp.pt==" + std::to_string(c.payload_type) + "," + c.dissector,
                             "-T", "fields", "-e", "frame.protocols", "-e", "_ws.malformed"},
                            &out),
            0);
  const std::vector<std::string> lines = oracle_output_lines(out);
  ASSERT_EQ(lines.size(), packets.size());
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(c.dissector), std::string::npos) << line;
    EXPECT_EQ(line.find("malformed"), std::string::npos) << line;
  }

  // ffmpeg decodes command 11's bitstream without errors, within 40 dB of command 7's picture.
  oracle_write_file(dir.path() + "/s.263", stream);
  std::string errors;
  ASSERT_EQ(oracle_tool_run({"sh", "-c",
                             "ffmpeg -v error -nostdin -threads 1 -f h263 -i " + dir.path() +
                                 "/s.263 -f rawvideo -pix_fmt yuv420p " + dir.path() +
                                 "/d.yuv 2>&1"},
                            &errors),
            0);
  EXPECT_EQ(errors, "");
  const bytes decoded = oracle_read_file(dir.path() + "/d.yuv");
  ASSERT_EQ(decoded.size(), video_frame_bytes(352, 288) * 30);
  for (int n = 0; n < 30; ++n)
    EXPECT_GE(luma_psnr(recon.data() + n * 352 * 288,
                        decoded.data() + n * video_frame_bytes(352, 288), 352, 288),
              40.0)
        << n;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, H263AlgEncoder,
    ::testing::Values(
        EncoderTable{"flag_1", 0, {sizeof(h263_create_words), 352, 288, 1, 0, 0, 132, 147456, 0},
                     "rfc2190", 34},
        EncoderTable{"flag_200", 1, {sizeof(h263_create_words), 352, 288, 2, 1, 1, 132, 147456, 1},
                     "h263p", 96},
        EncoderTable{"flag_400", 3, {sizeof(h263_create_words), 352, 288, 1, 0, 0, 132, 147456, 1},
                     "h263p", 96}),
    [](const ::testing::TestParamInfo<EncoderTable>& info) { return std::string(info.param.name); });

TEST_F(H263AlgTest, EncoderCommandsAndDefaults) {
  EXPECT_EQ(h263enc_default_words(&h263enc_tables[0]).packetiser_variant, 0);
  EXPECT_EQ(h263enc_default_words(&h263enc_tables[1]).reference_slots, 2);
  EXPECT_EQ(h263enc_default_words(&h263enc_tables[3]).annex_word, 0u);
  EXPECT_EQ(h263enc_default_words(&h263enc_tables[3]).packetiser_variant, 1);
  for (const ALG_Fxns& table : h263enc_tables) EXPECT_EQ(table.implementationId, &h263enc_alg);
  alg_mem_rec records[h263enc_record_count] = {};
  const ALG_Fxns* parent = &h263enc_tables[1];
  ASSERT_EQ(h263enc_alg_alloc(nullptr, &parent, records), 9);
  EXPECT_EQ(records[3].size, 147456u);
  EXPECT_EQ(records[4].size, h263_packet_info_size(352, 288));
  EXPECT_EQ(records[6].size, 6u * 480);  // e = 480 for CIF
  EXPECT_EQ(records[7].size, 4u * 480);
  EXPECT_EQ(records[8].size, 24u * 2 * 20);
  const alg_handle handle = ALG_create(&h263enc_alg, 0, nullptr);
  ASSERT_NE(handle, 0u);
  ALG_activate(handle);
  venc_recon_info recon{9, nullptr, nullptr, nullptr, 1, 2, 3, 4};
  EXPECT_EQ(ALG_control(handle, venc_cmd_recon, &recon), 1);
  EXPECT_EQ(recon.luma_stride, 1);
  // After a CIF picture the maps describe its 22 x 18 macroblocks.
  bytes frame(video_frame_bytes(352, 288), 90);
  surface picture{};
  surface_init_i420(352, 288, &picture, frame.data());
  venc_input input{0, &picture};
  EXPECT_EQ(ALG_control(handle, venc_cmd_input, &input), 1);
  EXPECT_EQ(ALG_control(handle, venc_cmd_encode, nullptr), 0);
  h263_mb_maps maps{};
  EXPECT_EQ(ALG_control(handle, venc_cmd_maps, &maps), 0);
  EXPECT_EQ(maps.columns, 22);
  EXPECT_EQ(maps.rows, 18);
  EXPECT_EQ(maps.quantiser_stride, 24);
  EXPECT_EQ(maps.extra[0], nullptr);
  for (int32_t command : {3, 5, 9, 10, 18, 99}) EXPECT_EQ(ALG_control(handle, command, nullptr), 1);
  venc_refresh refresh{40, {10, 0}};
  EXPECT_EQ(ALG_control(handle, venc_cmd_refresh, &refresh), 0);
  const auto* e = reinterpret_cast<const h263enc_instance*>(get_real_alg_handle(handle));
  EXPECT_EQ(e->encoder->erc.w1, 40);
  EXPECT_EQ(e->encoder->erc.w2, 216);
  EXPECT_EQ(ALG_control(handle, venc_cmd_before_delete, nullptr), 1);
  EXPECT_EQ(e->encoder, nullptr);
  ALG_deactivate(handle);
  ALG_delete(handle);
}

struct DecoderStream {
  const char* name;
  const char* codec;
  int table;
};

class H263AlgDecoder : public H263AlgTest, public ::testing::WithParamInterface<DecoderStream> {};

TEST_P(H263AlgDecoder, FfmpegStreamsDecodeWithin40dB) {
  const DecoderStream& c = GetParam();
  scratch_directory dir;
  const std::string path = dir.path() + "/s.263";
  ASSERT_EQ(h263_clip_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=352x288:rate=30", "-frames:v",
                              "20", "-c:v", c.codec, "-threads", "1", "-g", "10", "-qscale:v", "3",
                              "-f", "h263", path}),
            0);
  ASSERT_EQ(h263_clip_ffmpeg({"-f", "h263", "-i", path, "-f", "rawvideo", "-pix_fmt", "yuv420p",
                              dir.path() + "/r.yuv"}),
            0);
  const bytes reference = oracle_read_file(dir.path() + "/r.yuv");
  const auto pictures = h263_clip_pictures(h263_clip_read(path));
  ASSERT_EQ(pictures.size(), 20u);
  ASSERT_EQ(reference.size(), 20 * video_frame_bytes(352, 288));
  const h263dec_params params{sizeof(h263dec_params), 352, 288, c.table + 1,
                              c.table ? 0x4000u : 0u};
  const alg_handle handle = ALG_create(&h263dec_tables[c.table], 0, &params);
  ASSERT_NE(handle, 0u);
  ALG_activate(handle);
  vdec_output_info empty{};
  EXPECT_EQ(ALG_control(handle, vdec_cmd_output, &empty), 1);
  for (size_t n = 0; n < pictures.size(); ++n) {
    bytes picture = pictures[n];
    vdec_input input{picture.data(), int32_t(picture.size())};
    EXPECT_EQ(ALG_control(handle, vdec_cmd_input, &input), 0);
    vdec_prepare prepare{};
    EXPECT_EQ(ALG_control(handle, vdec_cmd_prepare, &prepare), 0);
    EXPECT_EQ(ALG_control(handle, vdec_cmd_decode, nullptr), 0) << n;
    vdec_output_info info{};
    ASSERT_EQ(ALG_control(handle, vdec_cmd_output, &info), 0) << n;
    EXPECT_EQ(info.width, 352);
    EXPECT_EQ(info.height, 288);
    EXPECT_EQ(info.pixel_aspect, 71493u);  // 12:11
    EXPECT_EQ(info.flags & 1, n % 10 == 0 ? 1u : 0u) << n;
    EXPECT_GT(info.bits_consumed, 0u);
    EXPECT_LE(info.bits_consumed, 8 * picture.size() + 32);
    bytes luma;
    for (int row = 0; row < 288; ++row)
      luma.insert(luma.end(), info.y + row * info.luma_stride, info.y + row * info.luma_stride + 352);
    EXPECT_GE(luma_psnr(reference.data() + n * video_frame_bytes(352, 288), luma.data(), 352, 288),
              40.0)
        << n;
  }
  for (int32_t command : {3, 4, 6, 7, 11, 15, 18}) EXPECT_EQ(ALG_control(handle, command, nullptr), 1);
  uint8_t byte = 1;
  EXPECT_EQ(ALG_control(handle, vdec_cmd_option, &byte), 0);
  EXPECT_EQ(ALG_control(handle, vdec_cmd_reset, nullptr), 0);
  vdec_output_info after{};
  EXPECT_EQ(ALG_control(handle, vdec_cmd_output, &after), 1);
  EXPECT_EQ(ALG_control(handle, vdec_cmd_before_delete, nullptr), 0);
  ALG_deactivate(handle);
  ALG_delete(handle);
}

INSTANTIATE_TEST_SUITE_P(Streams, H263AlgDecoder,
                         ::testing::Values(DecoderStream{"h263", "h263", 0},
                                           DecoderStream{"h263p", "h263p", 1}),
                         [](const ::testing::TestParamInfo<DecoderStream>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(H263AlgTest, DocumentCameraMarkReportsHeaderErrors) {
  // ffmpeg's pictures with the header's document-camera bit (PTYPE bit 4) set on some, and a
  // header made unreadable (PTYPE bit 2, always 0) on others. While the mark holds the flags
  // carry 8 << min(header errors so far, 3); the first unmarked picture after it 128.
  scratch_directory dir;
  const std::string path = dir.path() + "/s.263";
  ASSERT_EQ(h263_clip_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=352x288:rate=30", "-frames:v",
                              "10", "-c:v", "h263", "-threads", "1", "-g", "10", "-qscale:v", "3",
                              "-f", "h263", path}),
            0);
  const auto pictures = h263_clip_pictures(h263_clip_read(path));
  ASSERT_EQ(pictures.size(), 10u);
  const struct {
    bool marked, broken;
    uint32_t flags;  // bits 3 and up
  } cases[] = {{false, false, 0},  {false, false, 0}, {true, false, 8},   {true, true, 16},
               {true, false, 16}, {true, true, 32},  {true, true, 64},   {true, true, 64},
               {false, false, 128}, {false, false, 0}};
  const h263dec_params params{sizeof(h263dec_params), 352, 288, 1, 0};
  const alg_handle handle = ALG_create(&h263dec_tables[0], 0, &params);
  ASSERT_NE(handle, 0u);
  ALG_activate(handle);
  auto decode = [&](bytes picture, bool marked, bool broken) {
    // Picture start code (22 bits) and TR (8 bits), byte-aligned; then PTYPE.
    EXPECT_TRUE(picture.size() > 5 && picture[0] == 0 && picture[1] == 0 &&
                (picture[2] & 0xfc) == 0x80);
    if (broken) picture[3] |= 0x01;  // stream bit 31
    if (marked) picture[4] |= 0x40;  // stream bit 33
    vdec_input input{picture.data(), int32_t(picture.size())};
    EXPECT_EQ(ALG_control(handle, vdec_cmd_input, &input), 0);
    vdec_prepare prepare{};
    EXPECT_EQ(ALG_control(handle, vdec_cmd_prepare, &prepare), 0);
    const int32_t result = ALG_control(handle, vdec_cmd_decode, nullptr);
    EXPECT_EQ(result != 0, broken);
    vdec_output_info info{};
    EXPECT_EQ(ALG_control(handle, vdec_cmd_output, &info), 0);
    return info.flags & ~7u;
  };
  for (size_t n = 0; n < pictures.size(); ++n)
    EXPECT_EQ(decode(pictures[n], cases[n].marked, cases[n].broken), cases[n].flags) << n;
  // A reset forgets the count and the mark.
  EXPECT_EQ(ALG_control(handle, vdec_cmd_reset, nullptr), 0);
  EXPECT_EQ(decode(pictures[0], false, false), 0u);
  EXPECT_EQ(decode(pictures[1], true, false), 8u);
  EXPECT_EQ(ALG_control(handle, vdec_cmd_before_delete, nullptr), 0);
  ALG_deactivate(handle);
  ALG_delete(handle);
}

TEST(H263AlgAspect, CodesAndExtendedRatio) {
  EXPECT_EQ(h263_pixel_aspect(1, 0, 0), 65536u);
  EXPECT_EQ(h263_pixel_aspect(2, 0, 0), 71493u);
  EXPECT_EQ(h263_pixel_aspect(5, 0, 0), 79437u);
  EXPECT_EQ(h263_pixel_aspect(15, 3, 2), 98304u);
  EXPECT_EQ(h263_pixel_aspect(15, 5, 0), 5u * 65536);
  EXPECT_EQ(h263_pixel_aspect(0, 0, 0), 71493u);
}

}  // namespace
