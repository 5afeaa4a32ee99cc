// Tests of the H.264 encoder and decoder algorithm instances, driven through the algorithm host
// as the video objects drive them: record sizes, command results and edge cases, the reset,
// PSNR and packet-buffer faults, and the loop from the encoder instance through the video
// packet receiver into the decoder instance. Oracles: ffmpeg decoding what the encoder
// instance sent (bit-exact against its reconstruction) and ffmpeg's psnr filter; x264's
// streams through the decoder instance over records the test places, against ffmpeg's decode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define H264_ALG_TEST_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define H264_ALG_TEST_HEAP_HOOKS 1
#endif
#endif
#ifdef H264_ALG_TEST_HEAP_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

#include "media/base/alg.h"
#include "media/base/mmgr.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_script.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/media_fatal.h"
#include "tests/support/oracle_tool.h"
#include "tests/support/udp_queue.h"
#include "tests/support/video_oracles.h"
#include "video/codec/plane_psnr.h"
#include "video/codec/rate_control.h"
#include "video/codec/rtp_video.h"
#include "video/codec/vpacket_rx.h"
#include "video/codec/mpb.h"
#include "video/codec/packet_buffer.h"
#include "video/h264/h264_dec_alg.h"
#include "video/h264/h264_enc_alg.h"
#include "video/vutil/surface.h"

namespace {

using bytes = std::vector<uint8_t>;

// A planar 4:2:0 picture with its surface record.
struct Picture {
  int width = 0, height = 0;
  bytes data;
  surface s{};
  Picture(int w, int h, const uint8_t* from = nullptr) : width(w), height(h) {
    data.assign(video_frame_bytes(w, h), 128);
    if (from) std::memcpy(data.data(), from, data.size());
    surface_init_i420(w, h, &s, data.data());
  }
};

// Copies a reconstruction or decoded picture out of its planes (planar 4:2:0, no stride).
bytes planes(const uint8_t* y, const uint8_t* u, const uint8_t* v, int luma_stride,
             int chroma_stride, int width, int height) {
  bytes out;
  for (int row = 0; row < height; ++row)
    out.insert(out.end(), y + row * luma_stride, y + row * luma_stride + width);
  for (const uint8_t* plane : {u, v})
    for (int row = 0; row < height / 2; ++row)
      out.insert(out.end(), plane + row * chroma_stride, plane + row * chroma_stride + width / 2);
  return out;
}

void collect(void* user, uint8_t* packet, int32_t length, uint32_t*) {
  static_cast<std::vector<bytes>*>(user)->emplace_back(packet, packet + length);
}

// What one frame of the encoder object's order (2, 6, 8, 11, and 12 and 7 when bits came)
// gave.
struct EncodedFrame {
  int32_t result = -1;
  int32_t bits = 0;
  bool keyframe = false;
  int32_t packetise_result = -1;
  int32_t recon_result = -1;
  std::vector<bytes> packets;
  bytes recon;
};

class EncoderInstance {
 public:
  EncoderInstance(int width, int height, bool direct = false) : direct_(direct) {
    video_enc_params params{};
    params.width = width;
    params.height = height;
    params.frame_rate = 30;
    params.extra = 0;
    handle_ = ALG_create(&h264enc_alg, 0, &params);
    EXPECT_NE(handle_, 0u);
    buffer_.resize(2048);
    sink_ = {1400, &packets_, buffer_.data(), &collect, int32_t(buffer_.size())};
  }
  ~EncoderInstance() {
    if (!handle_) return;
    control(venc_cmd_before_delete, nullptr);
    ALG_delete(handle_);
  }
  // One command in an activation of its own.
  int32_t control(int32_t command, void* argument) {
    ALG_activate(handle_);
    const int32_t result = ALG_control(handle_, command, argument);
    ALG_deactivate(handle_);
    return result;
  }
  // A fixed quantiser (1..31) through command 4.
  void fixed_quantiser(int32_t quantiser) {
    rc_params rate{0, 20000, 1, quantiser, 3, 2, 31, 0, 0, 0};
    EXPECT_EQ(control(venc_cmd_rate, &rate), 1);
  }
  EncodedFrame frame(Picture& picture, uint32_t option_value = 0) {
    EncodedFrame out;
    packets_.clear();
    ALG_activate(handle_);
    venc_options options{0, 0, 0xFFFFFFFFu, option_value, 0, 0, &sink_, uint8_t(direct_ ? 1 : 0)};
    EXPECT_EQ(ALG_control(handle_, venc_cmd_options, &options), 1);
    venc_input input{0, &picture.s};
    EXPECT_EQ(ALG_control(handle_, venc_cmd_input, &input), 1);
    out.result = ALG_control(handle_, venc_cmd_encode, nullptr);
    venc_output_info info{};
    EXPECT_EQ(ALG_control(handle_, venc_cmd_output, &info), 1);
    out.bits = info.bits;
    out.keyframe = info.keyframe != 0;
    if (info.bits > 0) {
      out.packetise_result = ALG_control(handle_, venc_cmd_packetise, &sink_);
      venc_recon_info recon{};
      out.recon_result = ALG_control(handle_, venc_cmd_recon, &recon);
      if (out.recon_result == 0)
        out.recon = planes(recon.y, recon.u, recon.v, recon.luma_stride, recon.chroma_stride,
                           recon.width, recon.height);
    }
    ALG_deactivate(handle_);
    out.packets = packets_;
    return out;
  }
  h264enc_instance* instance() const {
    return reinterpret_cast<h264enc_instance*>(get_real_alg_handle(handle_));
  }
  alg_handle handle() const { return handle_; }
  venc_packet_sink& sink() { return sink_; }
  std::vector<bytes>& packets() { return packets_; }

 private:
  alg_handle handle_ = 0;
  bool direct_;
  bytes buffer_;
  venc_packet_sink sink_{};
  std::vector<bytes> packets_;
};

// The decoder object's order: 9, 2, 8, 10.
struct DecodedFrame {
  int32_t result = -1;
  int32_t output_result = -1;
  vdec_output_info info{};
  bytes picture;
};

class DecoderInstance {
 public:
  DecoderInstance(int width, int height) {
    const h264dec_params params{sizeof(h264dec_params), width, height, {81920, 1, 0}, 0, 0};
    handle_ = ALG_create(&h264dec_alg, 0, &params);
    EXPECT_NE(handle_, 0u);
  }
  ~DecoderInstance() {
    if (!handle_) return;
    control(vdec_cmd_before_delete, nullptr);
    ALG_delete(handle_);
  }
  int32_t control(int32_t command, void* argument) {
    ALG_activate(handle_);
    const int32_t result = ALG_control(handle_, command, argument);
    ALG_deactivate(handle_);
    return result;
  }
  DecodedFrame decode(bytes list) {
    DecodedFrame out;
    ALG_activate(handle_);
    vdec_input input{list.data(), int32_t(list.size())};
    EXPECT_EQ(ALG_control(handle_, vdec_cmd_input, &input), 0);
    vdec_prepare prepare{};
    EXPECT_EQ(ALG_control(handle_, vdec_cmd_prepare, &prepare), 1);
    out.result = ALG_control(handle_, vdec_cmd_decode, nullptr);
    out.output_result = ALG_control(handle_, vdec_cmd_output, &out.info);
    if (out.output_result == 0)
      out.picture = planes(out.info.y, out.info.u, out.info.v, out.info.luma_stride,
                           out.info.chroma_stride, out.info.width, out.info.height);
    ALG_deactivate(handle_);
    return out;
  }
  h264dec_instance* instance() const {
    return reinterpret_cast<h264dec_instance*>(get_real_alg_handle(handle_));
  }

 private:
  alg_handle handle_ = 0;
};

// A packet list (framing word, packet, padding; FF FF BE EF at the end) of RTP packets.
bytes packet_list(const std::vector<bytes>& packets) {
  bytes list;
  for (const bytes& packet : packets) {
    const size_t at = list.size();
    list.resize(at + 4);
    h264_packet_list_put_header(list.data() + at, uint16_t(packet.size()));
    list.insert(list.end(), packet.begin(), packet.end());
    list.resize((list.size() + 3) & ~size_t{3}, 0);
  }
  const size_t at = list.size();
  list.resize(at + 4);
  h264_packet_list_put_header(list.data() + at, h264_packet_list_end);
  return list;
}

// Annex B from single-NAL-unit RTP packets.
bytes annex_b(const std::vector<bytes>& packets) {
  bytes stream;
  for (const bytes& packet : packets) {
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), packet.begin() + 12, packet.end());
  }
  return stream;
}

// A moving clip with detail: a gradient whose phase advances per frame and a square moving
// over it.
Picture clip_frame(int width, int height, int n) {
  Picture p(width, height);
  uint8_t* y = p.data.data();
  for (int row = 0; row < height; ++row)
    for (int x = 0; x < width; ++x) {
      int value = ((x + 2 * n) * 3 + row * 2) & 255;
      if (x >= 40 + 3 * n && x < 88 + 3 * n && row >= 30 + n && row < 70 + n) value = 230 - (x & 7) * 9;
      y[row * width + x] = uint8_t(value);
    }
  uint8_t* u = y + width * height;
  uint8_t* v = u + width * height / 4;
  for (int row = 0; row < height / 2; ++row)
    for (int x = 0; x < width / 2; ++x) {
      u[row * width / 2 + x] = uint8_t(100 + ((x + n) & 31));
      v[row * width / 2 + x] = uint8_t(140 - ((row + n) & 31));
    }
  return p;
}

class H264AlgTest : public ::testing::Test {
 protected:
  void SetUp() override { ALG_init(get_default_mmgr()); }
};
using H264AlgDeathTest = H264AlgTest;

// --- Records ---

struct EncoderRecords {
  int width, height;
  int widened_width, widened_height;
  // Records 3, 4, 5, 8, 9, 10; record 10 holds the large bit buffer 32 bytes in, with the
  // room behind it that in-place emulation prevention needs.
  uint32_t sizes[6];
  uint32_t record3_space;
};

TEST_F(H264AlgTest, EncoderRecordsFollowTheWidenedSize) {
  const EncoderRecords cases[] = {
      {352, 288, 448, 256, {3584, 896, 262400, 224, 1792, 24640}, alg_space_external},
      {1280, 720, 1344, 752, {31584, 2688, 262400, 672, 15792, 24640}, alg_space_external},
      {176, 144, 224, 128, {896, 448, 131328, 112, 448, 24640}, alg_space_internal},
  };
  for (const EncoderRecords& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    int32_t w = 0, h = 0;
    codec_max_dimensions(c.width, c.height, &w, &h);
    EXPECT_EQ(w, c.widened_width);
    EXPECT_EQ(h, c.widened_height);
    const video_enc_params params{sizeof(video_enc_params), c.width, c.height, 30, 0};
    alg_mem_rec records[h264enc_record_count] = {};
    ASSERT_EQ(h264enc_alg_num_alloc(), 11);
    ASSERT_EQ(h264enc_alg_alloc(&params, nullptr, records), 11);
    const int indices[6] = {3, 4, 5, 8, 9, 10};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(records[indices[k]].size, c.sizes[k]) << indices[k];
    EXPECT_EQ(records[3].space, c.record3_space);
    EXPECT_EQ(records[5].space, alg_space_external);
    size_t buffer_record = 0;  // the one-slot multi-picture buffer behind the instance
    mpb_memreq(c.widened_width + 32, c.widened_height + 32, 1, &buffer_record, nullptr);
    EXPECT_EQ(records[0].size, ((sizeof(h264enc_instance) + 7) & ~size_t{7}) + buffer_record);
    EXPECT_EQ(records[0].attributes, alg_attr_persistent);
    EncoderInstance encoder(c.width, c.height);
    EXPECT_EQ(encoder.instance()->params.width, c.widened_width);
    EXPECT_EQ(encoder.instance()->params.height, c.widened_height);
    EXPECT_EQ(encoder.instance()->ctx.output.rtp.payload_type, 105);
    EXPECT_EQ(encoder.instance()->ctx.frame.slice_bytes, 1350);
    EXPECT_EQ(encoder.instance()->ctx.qp, 28);
    // The pictures come from the one-slot buffer laid out behind the instance in record 0.
    const mpb* pictures = encoder.instance()->ctx.pictures;
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(pictures),
              reinterpret_cast<const uint8_t*>(encoder.instance()) +
                  ((sizeof(h264enc_instance) + 7) & ~size_t{7}));
    EXPECT_EQ(pictures->slot_count, 2);
    EXPECT_EQ(pictures->id_mask, 255);
    EXPECT_NE(std::string(pictures->owner).find("h264enc"), std::string::npos);
  }
}

TEST_F(H264AlgTest, DecoderRecordsFollowItsOwnWidenedSize) {
  struct Case {
    int width, height, widened_width, widened_height;
    uint32_t record6, record2, record3, record9, record5;
  };
  // 176 x 144 reaches the instance as 352 x 288 (the decoder object's minimum). The decoder's
  // arrays fit these sizes: its row of 16 modes per macroblock is W' bytes.
  const Case cases[] = {
      {352, 288, 448, 256, 3584, 29184, 82840, 896, 448},
      {1280, 720, 1344, 752, 31584, 253184, 89840, 2688, 1344},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width));
    int32_t w = 0, h = 0;
    h264dec_max_dimensions(c.width, c.height, &w, &h);
    EXPECT_EQ(w, c.widened_width);
    EXPECT_EQ(h, c.widened_height);
    const h264dec_params params{sizeof(h264dec_params), c.width, c.height, {81920, 1, 0}, 0, 0};
    alg_mem_rec records[h264dec_record_count] = {};
    ASSERT_EQ(h264dec_alg_alloc(&params, nullptr, records), 10);
    EXPECT_EQ(records[6].size, c.record6);
    EXPECT_EQ(records[2].size, c.record2);
    EXPECT_EQ(records[3].size, c.record3);
    EXPECT_EQ(records[9].size, c.record9);
    EXPECT_EQ(records[5].size, c.record5);
    EXPECT_EQ(records[7].size, 0u);
    for (int k = 2; k < h264dec_record_count; ++k)
      EXPECT_EQ(records[k].attributes, alg_attr_scratch) << k;
    DecoderInstance decoder(c.width, c.height);
    EXPECT_EQ(decoder.instance()->decoder->context.guard_0, h264_dec_guard_0);
    EXPECT_EQ(decoder.instance()->decoder->context.guard_4, h264_dec_guard_3);
  }
  // The two roundings differ: for 1280 x 1024, sqrt(wh) / 1.3 = 881.2, and 881.2 + 15.99
  // reaches 896 where 881.2 + 15 does not.
  int32_t enc_w = 0, enc_h = 0, dec_w = 0, dec_h = 0;
  codec_max_dimensions(1280, 1024, &enc_w, &enc_h);
  h264dec_max_dimensions(1280, 1024, &dec_w, &dec_h);
  EXPECT_EQ(enc_w, 1616);
  EXPECT_EQ(dec_w, 1616);
  EXPECT_EQ(enc_h, 896);
  EXPECT_EQ(dec_h, 880);
}

// --- Encoder commands ---

TEST_F(H264AlgTest, EncoderTakesPicturesUpToTheWidenedWidthAndArea) {
  EncoderInstance encoder(352, 288);
  encoder.fixed_quantiser(12);
  const struct {
    int width, height;
    int32_t result;
  } cases[] = {{448, 256, 0}, {352, 288, 0}, {464, 224, 3}, {352, 280, 2}};
  for (const auto& c : cases) {
    Picture picture = clip_frame(c.width, c.height, 0);
    const EncodedFrame frame = encoder.frame(picture);
    EXPECT_EQ(frame.result, c.result) << c.width << "x" << c.height;
    EXPECT_EQ(frame.bits > 0, c.result == 0);
  }
}

TEST_F(H264AlgTest, SinkMaximumSetsTheSliceLimit) {
  const struct {
    int32_t maximum;
    int32_t slice_limit;
  } cases[] = {{48, 1350}, {1500, 1400}, {1000, 952}, {49, 1}};
  for (const auto& c : cases) {
    EncoderInstance encoder(352, 288);
    venc_packet_sink sink{c.maximum, nullptr, nullptr, nullptr, 0};
    venc_options options{0, 0, 0, 0, 1, 70, &sink, 0};
    EXPECT_EQ(encoder.control(venc_cmd_options, &options), 1);
    EXPECT_EQ(encoder.instance()->ctx.frame.slice_bytes, c.slice_limit) << c.maximum;
    EXPECT_EQ(encoder.instance()->ctx.frame.load, 70);
    EXPECT_EQ(encoder.instance()->ctx.output.direct_sink, nullptr);
  }
}

TEST_F(H264AlgTest, RateCommandRaisesAZeroIntervalInTheCallersRecord) {
  EncoderInstance encoder(352, 288);
  rc_params rate{1, 10000, 0, 20, 3, 2, 31, 0, 640, 0};
  EXPECT_EQ(encoder.control(venc_cmd_rate, &rate), 1);
  EXPECT_EQ(rate.max_picture_interval, 1);
  EXPECT_EQ(encoder.instance()->ctx.picture_interval, 1);
  EXPECT_EQ(encoder.instance()->ctx.bit_rate, 300000u);
  EXPECT_EQ(encoder.instance()->ctx.packed_interval, 640u);
  EXPECT_EQ(encoder.instance()->ctx.rc.bits_per_frame, 10000);
}

TEST_F(H264AlgTest, LevelFollowsTheRateCommandsIntervals) {
  // The level of the SPS the first frame carries, as ffprobe reads it: command 4's bit rate
  // and the shorter of its picture interval and the low packed interval (in 1/128) decide it.
  scratch_directory scratch;
  const struct {
    int width, height;
    int32_t bits_per_frame, interval;
    uint16_t packed_low;
    int level;
  } cases[] = {
      {352, 288, 12800, 1, 0, 13},   // 384 kbit/s: MBPS 11880
      {176, 144, 2133, 2, 256, 10},  // 64 kbit/s every other frame: MBPS 1485
      {176, 144, 2133, 2, 0, 11},    // a packed interval of 0 counts as 1: MBPS 2970
      {176, 144, 2133, 1, 512, 11},  // the picture interval is the shorter one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.packed_low));
    EncoderInstance encoder(c.width, c.height);
    rc_params rate{0, c.bits_per_frame, c.interval, 20, 3, 2, 31, 0, c.packed_low, 0};
    EXPECT_EQ(encoder.control(venc_cmd_rate, &rate), 1);
    Picture picture = clip_frame(c.width, c.height, 0);
    const EncodedFrame frame = encoder.frame(picture);
    ASSERT_EQ(frame.result, 0);
    bytes stream;
    for (const bytes& packet : frame.packets) {
      ASSERT_LT(packet[12] & 0x1f, 24);  // single NAL unit packets
      stream.insert(stream.end(), {0, 0, 0, 1});
      stream.insert(stream.end(), packet.begin() + 12, packet.end());
    }
    const std::string streams = video_ffprobe_streams(scratch.path(), stream);
    EXPECT_NE(streams.find("level=" + std::to_string(c.level) + "\n"), std::string::npos)
        << streams;
  }
}

TEST_F(H264AlgTest, ReconstructionBeforeTheFirstFrameLeavesTheRecord) {
  EncoderInstance encoder(352, 288);
  venc_recon_info recon{7, nullptr, nullptr, nullptr, 11, 12, 13, 14};
  EXPECT_EQ(encoder.control(venc_cmd_recon, &recon), 1);
  EXPECT_EQ(recon.reserved, 7u);
  EXPECT_EQ(recon.luma_stride, 11);
  EXPECT_EQ(recon.height, 14);
  venc_psnr psnr{0, 1, 2, 3};
  EXPECT_EQ(encoder.control(venc_cmd_psnr, &psnr), 1);
  EXPECT_EQ(psnr.y, 1.0f);
  for (int32_t command : {0, 3, 5, 9, 10, 15, 18, 40, -1}) {
    uint32_t word[16] = {};
    EXPECT_EQ(encoder.control(command, word), 1) << command;
  }
}

TEST_F(H264AlgTest, RtpValuesReplaceOnlyThosePresent) {
  EncoderInstance encoder(352, 288);
  encoder.fixed_quantiser(12);
  const uint32_t ssrc = encoder.instance()->ctx.output.rtp.ssrc;
  venc_rtp_params rtp{0, 99, 0, 5, 1, 0x1234, 1, 96};
  EXPECT_EQ(encoder.control(venc_cmd_rtp, &rtp), 0);
  Picture picture = clip_frame(352, 288, 0);
  const EncodedFrame frame = encoder.frame(picture);
  ASSERT_GE(frame.packets.size(), 3u);
  const bytes& first = frame.packets[0];
  EXPECT_EQ(first[1] & 0x7F, 96);
  EXPECT_EQ(first[2] << 8 | first[3], 0x1234);
  EXPECT_EQ(uint32_t(first[8] << 24 | first[9] << 16 | first[10] << 8 | first[11]), ssrc);
  // Marker on the last packet of the frame only.
  for (size_t k = 0; k < frame.packets.size(); ++k)
    EXPECT_EQ((frame.packets[k][1] & 0x80) != 0, k + 1 == frame.packets.size()) << k;
}

TEST_F(H264AlgTest, TooBigPacketIsReportedAndTheOthersAreSent) {
  EncoderInstance encoder(352, 288);
  encoder.fixed_quantiser(4);
  Picture picture = clip_frame(352, 288, 0);
  const EncodedFrame frame = encoder.frame(picture);
  ASSERT_EQ(frame.packetise_result, 0);
  const std::vector<bytes> all = frame.packets;
  ASSERT_GE(all.size(), 4u);
  // Code the frame again and send its list with a maximum that only the parameter sets fit
  // under (the list lives in scratch memory: all in one activation).
  const int32_t maximum = int32_t(std::max(all[0].size(), all[1].size()));
  int32_t over = 0;
  for (const bytes& packet : all) over += int32_t(packet.size()) > maximum;
  ASSERT_GT(over, 0);
  encoder.packets().clear();
  venc_packet_sink narrow = encoder.sink();
  narrow.max_packet_bytes = maximum;
  encoder.control(venc_cmd_reset, nullptr);
  encoder.fixed_quantiser(4);
  testing::internal::CaptureStdout();
  ALG_activate(encoder.handle());
  venc_input input{0, &picture.s};
  ALG_control(encoder.handle(), venc_cmd_input, &input);
  ASSERT_EQ(ALG_control(encoder.handle(), venc_cmd_encode, nullptr), 0);
  const int32_t result = ALG_control(encoder.handle(), venc_cmd_packetise, &narrow);
  ALG_deactivate(encoder.handle());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 1);
  const std::vector<bytes>& sent = encoder.packets();
  ASSERT_EQ(sent.size(), all.size() - size_t(over));
  for (const bytes& packet : sent) EXPECT_LE(int32_t(packet.size()), maximum);
  EXPECT_NE(printed.find("h.264 generated too big packet len=" + std::to_string(all[2].size()) +
                         " pnum=3 of " + std::to_string(all.size())),
            std::string::npos)
      << printed;
}

TEST_F(H264AlgTest, ExactSizeSinkBufferIsNeverOverrun) {
  EncoderInstance encoder(352, 288);
  encoder.fixed_quantiser(8);
  Picture picture = clip_frame(352, 288, 0);
  ALG_activate(encoder.handle());
  venc_options options{0, 0, 0, 0, 0, 0, nullptr, 0};
  ALG_control(encoder.handle(), venc_cmd_options, &options);
  venc_input input{0, &picture.s};
  ALG_control(encoder.handle(), venc_cmd_input, &input);
  ASSERT_EQ(ALG_control(encoder.handle(), venc_cmd_encode, nullptr), 0);
  const h264_enc_packet_list& list = encoder.instance()->ctx.output.list;
  ASSERT_GE(list.count, 3);
  int32_t largest = 0, smallest = 1 << 30;
  for (int32_t k = 0; k < list.count; ++k) {
    largest = std::max<int32_t>(largest, list.lengths[k]);
    smallest = std::min<int32_t>(smallest, list.lengths[k]);
  }
  ASSERT_LT(smallest, 128);  // the parameter sets: the fill must stop at the buffer's end
  std::vector<bytes> sent;
  for (const int32_t room : {largest, smallest}) {
    sent.clear();
    // Heap blocks of exactly `room` bytes, so that AddressSanitizer sees any byte past them.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size_t(room)]);
    venc_packet_sink sink{1400, &sent, buffer.get(), &collect, room};
    testing::internal::CaptureStdout();
    const int32_t result = ALG_control(encoder.handle(), venc_cmd_packetise, &sink);
    testing::internal::GetCapturedStdout();
    int32_t fitting = 0;
    for (int32_t k = 0; k < list.count; ++k) fitting += list.lengths[k] <= room;
    EXPECT_EQ(int32_t(sent.size()), fitting) << room;
    EXPECT_EQ(result, fitting == list.count ? 0 : 1) << room;
  }
  ALG_deactivate(encoder.handle());
}

// A reset releases the pictures; the frame after it must be an IDR picture that predicts
// from nothing freed (AddressSanitizer), and the stream stays decodable bit-exactly.
TEST_F(H264AlgTest, ResetGivesAnIdrPictureThatFfmpegDecodesBitExactly) {
  scratch_directory scratch;
  EncoderInstance encoder(352, 288);
  encoder.fixed_quantiser(10);
  std::vector<bytes> packets;
  bytes recon;
  // Pictures the one-slot buffer holds: none after a reset; the reference after the first
  // picture, and from then on also the picture before it, which the next one takes over in
  // place of a new allocation.
  auto held = [&] {
    const mpb* pictures = encoder.instance()->ctx.pictures;
    int count = 0;
    for (int k = 0; k < pictures->slot_count; ++k) count += pictures->slots[k].picture ? 1 : 0;
    return count;
  };
  EXPECT_EQ(held(), 0);
  for (int n = 0; n < 6; ++n) {
    if (n == 3) {
      EXPECT_EQ(encoder.control(venc_cmd_reset, nullptr), 1);
      EXPECT_EQ(held(), 0);
    }
    Picture picture = clip_frame(352, 288, n);
    const EncodedFrame frame = encoder.frame(picture);
    EXPECT_EQ(held(), n == 0 || n == 3 ? 1 : 2) << n;
    ASSERT_EQ(frame.result, 0);
    ASSERT_EQ(frame.recon_result, 0);
    EXPECT_EQ(frame.keyframe, n == 0 || n == 3) << n;
    packets.insert(packets.end(), frame.packets.begin(), frame.packets.end());
    recon.insert(recon.end(), frame.recon.begin(), frame.recon.end());
  }
  EXPECT_EQ(encoder.instance()->ctx.frame.frame_counter, 3u);
  std::string errors;
  const bytes decoded = video_ffmpeg_decode(scratch.path(), annex_b(packets), &errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(video_yuv_compare(decoded, recon, 352, 288), "");
}

TEST_F(H264AlgTest, PsnrSumsIn64BitsAndAgreesWithFfmpeg) {
  scratch_directory scratch;
  constexpr int kW = 1280, kH = 720;
  Picture picture(kW, kH);
  std::mt19937 random(5);
  // Full-range noise coded at QP 51; command 13 then measures the reconstruction against the
  // inverted noise, handed in by command 6 (the input it compares with), so that the sum of
  // squared differences passes 32 bits.
  EncoderInstance encoder(kW, kH);
  encoder.fixed_quantiser(31);  // QP 51
  for (uint8_t& b : picture.data) b = uint8_t(random() & 255);
  testing::internal::CaptureStdout();  // more slices than a packet list holds
  const EncodedFrame frame = encoder.frame(picture);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(frame.recon_result, 0);
  for (uint8_t& b : picture.data) b = uint8_t(255 - b);
  venc_input input{0, &picture.s};
  EXPECT_EQ(encoder.control(venc_cmd_input, &input), 1);
  venc_psnr psnr{};
  EXPECT_EQ(encoder.control(venc_cmd_psnr, &psnr), 0);
  const uint8_t* in = picture.data.data();
  const uint8_t* out = frame.recon.data();
  const uint64_t sse = plane_sse(in, kW, out, kW, kW, kH);
  ASSERT_GT(double(sse) / (kW * kH), 4660.0) << "the sum must pass 32 bits";
  const double reference = 10.0 * std::log10(65536.0 / (double(sse) / (kW * kH)));
  EXPECT_NEAR(psnr.y, reference, 1e-3);
  oracle_write_file(scratch.path() + "/in.yuv", picture.data);
  oracle_write_file(scratch.path() + "/out.yuv", frame.recon);
  std::string text;
  const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
  ASSERT_EQ(oracle_tool_run({"sh", "-c",
                             "ffmpeg -v info -nostdin -f rawvideo -pix_fmt yuv420p -s " + size +
                                 " -i " + scratch.path() + "/out.yuv -f rawvideo -pix_fmt yuv420p -s " +
                                 size + " -i " + scratch.path() +
                                 "/in.yuv -lavfi psnr -f null - 2>&1"},
                            &text),
            0);
  const size_t at = text.find("PSNR y:");
  ASSERT_NE(at, std::string::npos) << text;
  const double ffmpeg_y = std::stod(text.substr(at + 7));
  EXPECT_NEAR(psnr.y, ffmpeg_y + 10.0 * std::log10(65536.0 / 65025.0), 0.01);
  const double ffmpeg_u = std::stod(text.substr(text.find("u:", at) + 2));
  EXPECT_NEAR(psnr.u, ffmpeg_u + 10.0 * std::log10(65536.0 / 65025.0), 0.01);
}

TEST_F(H264AlgTest, PlanePsnrOfEqualPlanesIs1000) {
  const bytes a(64 * 8, 17);
  EXPECT_EQ(plane_psnr(a.data(), 64, a.data(), 64, 64, 8), 1000.0f);
  bytes b = a;
  b[0] = 17 + 16;  // sum 256 over 512 samples: MSE 0.5
  EXPECT_NEAR(plane_psnr(a.data(), 64, b.data(), 64, 64, 8), 10 * std::log10(131072.0), 1e-4);
}

// --- Decoder commands ---

TEST_F(H264AlgTest, DecoderCommandResults) {
  DecoderInstance decoder(352, 288);
  vdec_output_info info{};
  EXPECT_EQ(decoder.control(vdec_cmd_output, &info), 1);
  const vdec_output_info cleared{};
  EXPECT_EQ(std::memcmp(&info, &cleared, sizeof info), 0);
  uint8_t byte = 1;
  uint32_t word = 5;
  EXPECT_EQ(decoder.control(vdec_cmd_reset, nullptr), 0);
  EXPECT_EQ(decoder.control(vdec_cmd_option, &byte), 0);
  EXPECT_EQ(decoder.control(vdec_cmd_codec_value, &word), 1);
  EXPECT_EQ(decoder.control(0, nullptr), 1);
  EXPECT_EQ(decoder.control(3, nullptr), 1);
  // A NAL unit of type 0 fails with 1; the print switch reports it only when on.
  const bytes bad = packet_list({bytes{0x80, 105, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x11}});
  for (const bool print : {false, true}) {
    h264dec_alg_set_print(print);
    testing::internal::CaptureStdout();
    const DecodedFrame out = decoder.decode(bad);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(printed.find("H.264 dec err 1") != std::string::npos, print) << printed;
  }
  h264dec_alg_set_print(false);
}

TEST_F(H264AlgTest, PixelAspectFromTheSetsOrTheSize) {
  h264_sps sps{};
  const struct {
    const h264_sps* sps;
    uint16_t sar_width, sar_height;
    int width, height;
    uint32_t aspect;
  } cases[] = {{nullptr, 0, 0, 1280, 720, 65536}, {nullptr, 0, 0, 352, 288, 71493},
               {nullptr, 0, 0, 0, 0, 65536},      {&sps, 12, 11, 352, 288, 71493},
               {&sps, 40, 33, 352, 240, 79437},   {&sps, 0, 0, 640, 480, 65536}};
  for (const auto& c : cases) {
    sps.sar_width = c.sar_width;
    sps.sar_height = c.sar_height;
    EXPECT_EQ(h264dec_pixel_aspect(c.sps, c.width, c.height), c.aspect) << c.width;
  }
}

// The encoder instance's frames through the decoder instance: the aspect of a picture
// without VUI, the flag of a mostly intra picture, and a frame of parameter sets only.
TEST_F(H264AlgTest, DecoderReportsEachNewPictureOnce) {
  EncoderInstance encoder(352, 288);
  encoder.fixed_quantiser(10);
  DecoderInstance decoder(352, 288);
  Picture first = clip_frame(352, 288, 0);
  const EncodedFrame idr = encoder.frame(first);
  ASSERT_GE(idr.packets.size(), 3u);
  const DecodedFrame decoded = decoder.decode(packet_list(idr.packets));
  EXPECT_EQ(decoded.result, 0);
  ASSERT_EQ(decoded.output_result, 0);
  EXPECT_EQ(decoded.info.width, 352);
  EXPECT_EQ(decoded.info.height, 288);
  EXPECT_EQ(decoded.info.pixel_aspect, 71493u);
  EXPECT_EQ(decoded.info.flags, 1u);
  EXPECT_EQ(decoded.info.chroma_stride, decoded.info.luma_stride / 2);
  EXPECT_EQ(decoded.info.bits_consumed, uint32_t(packet_list(idr.packets).size() - 4) * 8);
  EXPECT_EQ(decoded.picture, idr.recon);
  // Parameter sets alone: no new picture.
  const DecodedFrame sets = decoder.decode(packet_list({idr.packets[0], idr.packets[1]}));
  EXPECT_EQ(sets.output_result, 1);
  // A P picture with little change is not mostly intra.
  Picture second = clip_frame(352, 288, 1);
  const EncodedFrame p = encoder.frame(second);
  const DecodedFrame next = decoder.decode(packet_list(p.packets));
  ASSERT_EQ(next.output_result, 0);
  EXPECT_EQ(next.info.flags, 0u);
  EXPECT_EQ(next.picture, p.recon);
  // Command 16 frees the pictures: no picture to report, and the IDR picture decodes again.
  EXPECT_EQ(decoder.control(vdec_cmd_before_delete, nullptr), 0);
  vdec_output_info none{};
  EXPECT_EQ(decoder.control(vdec_cmd_output, &none), 1);
  const DecodedFrame again = decoder.decode(packet_list(idr.packets));
  ASSERT_EQ(again.output_result, 0);
  EXPECT_EQ(again.picture, idr.recon);
}

TEST_F(H264AlgDeathTest, OverwrittenGuardWordStopsTheNextAccessUnit) {
  EXPECT_MEDIA_FATAL(
      {
        DecoderInstance decoder(352, 288);
        decoder.instance()->decoder->context.guard_2 = 0;
        decoder.decode(packet_list({}));
      },
      "h.264 decoder marker check failed; h=[0-9a-f]+ h->marker=beeface0 \\(initial\\) fail=4");
}

// --- The command-line drivers ---

// h264_encode --alg codes through the instance (psnr line per frame, Annex B that ffmpeg
// decodes to the reconstruction); h264_decode --alg decodes its lists to the same pictures.
TEST_F(H264AlgTest, ToolsDriveTheInstances) {
  scratch_directory dir;
  const bytes clip = video_lavfi_clip(dir.path(), "testsrc2", 352, 288, 8);
  ASSERT_EQ(clip.size(), 8 * video_frame_bytes(352, 288));
  oracle_write_file(dir.path() + "/in.yuv", clip);
  const std::string bin = TB_BIN_DIR;
  std::string printed;
  ASSERT_EQ(oracle_tool_run({bin + "/h264_encode", "--alg", "--psnr", "-i", dir.path() + "/in.yuv",
                             "--size", "352x288", "--frames", "8", "--quantiser", "9", "-o",
                             dir.path() + "/out.264", "--recon", dir.path() + "/rec.yuv",
                             "--lists", dir.path() + "/out.lists"},
                            &printed),
            0);
  const std::vector<std::string> lines = oracle_output_lines(printed);
  ASSERT_EQ(lines.size(), 8u) << printed;
  for (const std::string& line : lines) {
    float y = 0, u = 0, v = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "psnr %f %f %f", &y, &u, &v), 3) << line;
    EXPECT_GT(y, 30.0f);
    EXPECT_LT(y, 100.0f);
  }
  const bytes recon = oracle_read_file(dir.path() + "/rec.yuv");
  ASSERT_EQ(recon.size(), clip.size());
  std::string errors;
  EXPECT_EQ(video_yuv_compare(video_ffmpeg_decode(dir.path(), oracle_read_file(dir.path() + "/out.264"),
                                                  &errors),
                              recon, 352, 288),
            "");
  std::string decoded;
  ASSERT_EQ(oracle_tool_run({bin + "/h264_decode", "--alg", "--size", "352x288", "--yuv",
                             dir.path() + "/dec.yuv", dir.path() + "/out.lists"},
                            &decoded),
            0);
  const std::vector<std::string> results = oracle_output_lines(decoded);
  ASSERT_EQ(results.size(), 8u);
  for (size_t n = 0; n < results.size(); ++n)
    EXPECT_EQ(results[n].rfind(std::to_string(n) + " 0 ", 0), 0u) << results[n];
  EXPECT_EQ(video_yuv_compare(oracle_read_file(dir.path() + "/dec.yuv"), recon, 352, 288), "");
}

// --- The loop: encoder instance -> receiver composition -> decoder instance ---

struct LoopCase {
  const char* name;
  int create_width, create_height;  // the encoder's; the decoder's below
  int decoder_width, decoder_height;
  int width, height;  // pictures
  bool compatible;
  bool key_every_frame;  // option bit 1 on every frame: IDR pictures throughout
  int32_t quantiser;     // coarse enough for the receiver's 196608-byte frames
  // Split input: the pictures come in two parts, macroblock rows [0, split_rows) and the rest,
  // each under its split word; the parts differ in height, so each is an IDR picture. 0: whole.
  int split_rows;
};

// Rows [first, first + height) of a picture, as a picture of their own.
Picture rows_of(const Picture& whole, int first, int height) {
  Picture part(whole.width, height);
  const int w = whole.width, h = whole.height;
  std::memcpy(part.data.data(), whole.data.data() + size_t(first) * size_t(w), size_t(w * height));
  for (int plane = 0; plane < 2; ++plane)
    std::memcpy(part.data.data() + size_t(w * height + plane * w * height / 4),
                whole.data.data() + size_t(w * h + plane * w * h / 4 + first / 2 * w / 2),
                size_t(w / 2 * height / 2));
  return part;
}

// The same rows of a planar picture (bytes) of width x height.
bytes rows_of(const bytes& whole, int width, int height, int first, int rows) {
  Picture p(width, height, whole.data());
  return rows_of(p, first, rows).data;
}

class H264AlgLoop : public H264AlgTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(H264AlgLoop, EveryDecodedPictureEqualsTheReconstruction) {
  const LoopCase& c = GetParam();
  EncoderInstance encoder(c.create_width, c.create_height, true);
  encoder.fixed_quantiser(c.quantiser);
  if (c.compatible) {
    uint32_t mode = 11;
    EXPECT_EQ(encoder.control(venc_cmd_codec_value, &mode), 0);
  }
  DecoderInstance decoder(c.decoder_width, c.decoder_height);
  auto rx_memory = std::make_unique<vpacket_rx_state>();
  vpacket_rx_state* rx = vpacket_rx_create(rx_memory.get(), video_payload_h264);
  bytes composed(vpacket_rx_frame_bytes);
  int decoded = 0;
  for (int n = 0; n < 8; ++n) {
    const Picture whole = clip_frame(c.width, c.height, n);
    int first = 0, height = c.height;
    if (c.split_rows) {
      first = n % 2 ? c.split_rows * 16 : 0;
      height = n % 2 ? c.height - c.split_rows * 16 : c.split_rows * 16;
    }
    Picture picture = rows_of(whole, first, height);
    if (c.split_rows) picture.s.band = uint16_t(first / 16 << 10 | c.height / 4);
    const EncodedFrame frame = encoder.frame(picture, c.key_every_frame ? 1 : 0);
    ASSERT_EQ(frame.result, 0);
    ASSERT_EQ(frame.recon_result, 0);
    ASSERT_FALSE(frame.packets.empty());
    if (c.key_every_frame || c.split_rows) EXPECT_TRUE(frame.keyframe) << n;
    for (const bytes& packet : frame.packets) {
      std::unique_ptr<uint8_t[]> copy(new uint8_t[packet.size()]);
      std::memcpy(copy.get(), packet.data(), packet.size());
      vpacket_rx_add_packet(rx, copy.get(), int32_t(packet.size()), n * 33, 0);
    }
    int32_t length = 0;
    ASSERT_EQ(vpacket_rx_get_frame(rx, composed.data(), int32_t(composed.size()), &length,
                                   n * 33 + 1000, 1),
              1)
        << n;
    const DecodedFrame out = decoder.decode(bytes(composed.begin(), composed.begin() + length));
    // A part leaves the rest of the picture to concealment, which the decoder reports.
    EXPECT_EQ(out.result, c.split_rows ? int32_t(h264_dec_error_concealed) : 0) << n;
    ASSERT_EQ(out.output_result, 0) << n;
    EXPECT_EQ(out.info.width, c.width);
    EXPECT_EQ(out.info.height, c.height);
    bytes part = rows_of(out.picture, c.width, c.height, first, height);
    if (c.split_rows && first == 0) {
      // The decoder filters the concealed macroblocks below the upper part as intra ones
      // (bS 4), which reaches three luma rows and one chroma row into it; those rows are the
      // reconstruction's in the comparison, every other row is held to it.
      const int w = c.width;
      for (int row = height - 3; row < height; ++row)
        std::memcpy(part.data() + row * w, frame.recon.data() + row * w, size_t(w));
      for (int plane = 0; plane < 2; ++plane) {
        const size_t at = size_t(w * height + plane * w * height / 4 + (height / 2 - 1) * w / 2);
        std::memcpy(part.data() + at, frame.recon.data() + at, size_t(w / 2));
      }
    }
    EXPECT_EQ(video_yuv_compare(part, frame.recon, c.width, height), "") << n;
    ++decoded;
  }
  EXPECT_EQ(decoded, 8);
  vpacket_rx_flush(rx);
}

// The standard mode's packets over loopback UDP into ffmpeg's RTP receiver, paced by what it
// has read: its decode equals the encoder instance's reconstruction.
TEST_F(H264AlgTest, FfmpegReceivesTheInstancesPacketsOverUdp) {
  scratch_directory scratch;
  constexpr int kFrames = 12;
  uint16_t port = 0;
  const int probe = loopback_udp_open(&port);  // a port nobody holds, freed for ffmpeg
  ASSERT_GE(probe, 0);
  close(probe);
  const std::string sdp = scratch.path() + "/s.sdp";
  {
    std::ofstream file(sdp);
    file << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=t\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " << port
         << " RTP/AVP 105\na=rtpmap:105 H264/90000\na=fmtp:105 packetization-mode=1\n";
  }
  const std::string received = scratch.path() + "/received.yuv";
  ChildProcess ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-threads", "1",
                       "-protocol_whitelist", "file,udp,rtp", "-i", sdp, "-frames:v",
                       std::to_string(kFrames), "-fps_mode", "passthrough", "-f", "rawvideo",
                       "-pix_fmt", "yuv420p", received});
  ASSERT_TRUE(ffmpeg.started());
  ASSERT_TRUE(wait_for_udp_queue(port, [](long queued) { return queued >= 0; }));
  const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = loopback_socket_address(port);
  EncoderInstance encoder(352, 288);
  encoder.fixed_quantiser(9);
  bytes recon;
  // One frame more than ffmpeg reads: its last picture is output when the next one starts.
  for (int n = 0; n <= kFrames; ++n) {
    Picture picture = clip_frame(352, 288, n);
    const EncodedFrame frame = encoder.frame(picture);
    ASSERT_EQ(frame.recon_result, 0);
    if (n < kFrames) recon.insert(recon.end(), frame.recon.begin(), frame.recon.end());
    for (const bytes& packet : frame.packets)
      ASSERT_EQ(sendto(sender, packet.data(), packet.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
                ssize_t(packet.size()));
    ASSERT_TRUE(wait_for_udp_queue(port, [](long queued) { return queued <= 0; }));
  }
  close(sender);
  EXPECT_EQ(ffmpeg.wait(), 0);
  EXPECT_EQ(video_yuv_compare(oracle_read_file(received), recon, 352, 288), "");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, H264AlgLoop,
    ::testing::Values(LoopCase{"standard", 352, 288, 352, 288, 352, 288, false, false, 9, 0},
                      LoopCase{"keys", 352, 288, 352, 288, 352, 288, false, true, 9, 0},
                      LoopCase{"split", 352, 288, 352, 288, 352, 288, false, false, 9, 8},
                      LoopCase{"compatible", 1920, 1088, 1920, 1088, 1920, 1072, true, false, 20,
                               0}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

// --- The decoder instance over records the test places ---

// Heap blocks taken on this thread while `counting` is set, with their sizes. The sanitizer's
// malloc hook sees every allocation (operator new included); without it nothing is counted
// and `heap_hooks_installed` says so.
struct heap_counter {
  bool counting = false;
  int blocks = 0;
  size_t sizes[16] = {};
};
thread_local heap_counter t_heap;

#ifdef H264_ALG_TEST_HEAP_HOOKS
void count_malloc(const volatile void*, size_t size) {
  if (!t_heap.counting) return;
  if (t_heap.blocks < 16) t_heap.sizes[t_heap.blocks] = size;
  ++t_heap.blocks;
}
void count_free(const volatile void*) {}
#endif

bool heap_hooks_installed() {
#ifdef H264_ALG_TEST_HEAP_HOOKS
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free) > 0;
  return installed;
#else
  return false;
#endif
}

// The records of one instance placed as the host places them (64-byte aligned), each inside
// a guard band. Before every call the scratch records are overwritten, as another instance
// running between two activations would; after it the guard bands must be intact.
class PlacedDecoder {
 public:
  explicit PlacedDecoder(const h264dec_params& params) : params_(params) {
    const ALG_Fxns* parent = &h264dec_alg;
    count_ = h264dec_alg.algAlloc(&params_, &parent, records_);
    for (int i = 0; i < count_; ++i) {
      blocks_[i].assign(records_[i].size + 2 * kGuard, kGuardByte);
      uint8_t* base = blocks_[i].data() + kGuard;
      base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
      records_[i].base = base;
    }
    (void)heap_hooks_installed();
    instance()->fxns = &h264dec_alg;
    counted([&] { return h264dec_alg.algInit(instance(), records_, nullptr, &params_); });
  }
  int32_t control(int32_t command, void* argument) {
    for (int i = 0; i < count_; ++i)
      if (records_[i].attributes == alg_attr_scratch)
        std::memset(records_[i].base, 0xA5, records_[i].size);
    return counted([&] { return h264dec_alg.algControl(instance(), command, argument); });
  }
  alg_instance* instance() { return static_cast<alg_instance*>(records_[0].base); }
  h264_decoder* decoder() { return reinterpret_cast<h264dec_instance*>(instance())->decoder; }
  // The first record whose guard band was written, or -1.
  int damaged_record() const {
    for (int i = 0; i < count_; ++i) {
      const uint8_t* start = static_cast<const uint8_t*>(records_[i].base);
      for (size_t k = 0; k < blocks_[i].size(); ++k) {
        const uint8_t* at = blocks_[i].data() + k;
        if ((at < start || at >= start + records_[i].size) && *at != kGuardByte) return i;
      }
    }
    return -1;
  }
  // Sizes of the heap blocks each call took, in call order (init first).
  const std::vector<std::vector<size_t>>& heap_blocks() const { return heap_blocks_; }

 private:
  static constexpr size_t kGuard = 128;
  static constexpr uint8_t kGuardByte = 0x5C;
  template <typename F>
  int32_t counted(F call) {
    t_heap = {};
    t_heap.counting = true;
    const int32_t result = call();
    t_heap.counting = false;
    heap_blocks_.emplace_back(t_heap.sizes, t_heap.sizes + std::min(t_heap.blocks, 16));
    return result;
  }
  h264dec_params params_;
  int count_ = 0;
  alg_mem_rec records_[alg_records_max] = {};
  std::vector<uint8_t> blocks_[alg_records_max];
  std::vector<std::vector<size_t>> heap_blocks_;
};

// The NAL units of an Annex B stream, start codes removed.
std::vector<bytes> annex_b_units(const bytes& stream) {
  std::vector<bytes> units;
  size_t start = std::string::npos;
  for (size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
    if (start != std::string::npos) {
      size_t end = i;
      while (end > start && stream[end - 1] == 0) --end;
      units.emplace_back(stream.begin() + long(start), stream.begin() + long(end));
    }
    start = i + 3;
    i += 2;
  }
  if (start != std::string::npos && start < stream.size())
    units.emplace_back(stream.begin() + long(start), stream.end());
  return units;
}

// Per picture the RTP packets (one NAL unit each) of its access unit: the units before a
// picture's first slice (first_mb_in_slice 0) and its slices. The first picture's parameter
// sets are also returned apart.
std::vector<std::vector<bytes>> access_units(const bytes& stream,
                                             std::vector<bytes>* parameter_sets) {
  std::vector<std::vector<bytes>> pictures;
  std::vector<bytes> pending;
  uint16_t sequence = 0;
  for (const bytes& unit : annex_b_units(stream)) {
    const int type = unit[0] & 31;
    bytes packet = {0x80, 105, uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0, 0, 0, 0, 0, 1};
    ++sequence;
    packet.insert(packet.end(), unit.begin(), unit.end());
    if ((type == 7 || type == 8) && pictures.empty()) parameter_sets->push_back(packet);
    const bool slice = type == 1 || type == 5;
    if (slice && unit.size() > 1 && (unit[1] & 0x80)) pictures.emplace_back();
    if (slice && !pictures.empty()) {
      pictures.back().insert(pictures.back().end(), pending.begin(), pending.end());
      pictures.back().push_back(packet);
      pending.clear();
    } else {
      pending.push_back(packet);
    }
  }
  return pictures;
}

// What a decoder run gave: every command's result, and per frame words 3 to 10 of the output
// record and the picture.
struct DecoderRun {
  std::vector<int32_t> results;
  std::vector<std::vector<uint32_t>> infos;
  std::vector<bytes> outputs;
};

// A frame step of a script: the decoder object's commands 9, 2, 8, 10 for one picture.
constexpr int32_t kFrame = script_frame;

DecoderRun run_decoder(const std::function<int32_t(int32_t, void*)>& control,
                       const std::vector<ScriptStep>& script,
                       const std::vector<std::vector<bytes>>& pictures,
                       const std::vector<bytes>& parameter_sets) {
  DecoderRun run;
  bool released = false;
  for (const ScriptStep& step : script) {
    if (step.command != kFrame) {
      run.results.push_back(control(step.command, nullptr));
      released = released || step.command == vdec_cmd_before_delete;
      continue;
    }
    // After a release the parameter sets come again, as with a new call's first frame.
    std::vector<bytes> packets = released ? parameter_sets : std::vector<bytes>{};
    const std::vector<bytes>& picture = pictures[size_t(step.picture)];
    packets.insert(packets.end(), picture.begin(), picture.end());
    released = false;
    bytes list = packet_list(packets);
    vdec_input input{list.data(), int32_t(list.size())};
    run.results.push_back(control(vdec_cmd_input, &input));
    vdec_prepare prepare{};
    run.results.push_back(control(vdec_cmd_prepare, &prepare));
    run.results.push_back(control(vdec_cmd_decode, nullptr));
    vdec_output_info info{};
    run.results.push_back(control(vdec_cmd_output, &info));
    run.infos.push_back({uint32_t(info.luma_stride), uint32_t(info.chroma_stride),
                         uint32_t(info.width), uint32_t(info.height), info.pixel_aspect, info.flags,
                         info.bits_consumed, uint32_t(info.average)});
    run.outputs.push_back(info.y ? planes(info.y, info.u, info.v, info.luma_stride,
                                          info.chroma_stride, info.width, info.height)
                                 : bytes{});
  }
  return run;
}

struct PlacedDecoderCase {
  const char* name;
  int create_width, create_height;
  int width, height;
  std::vector<std::string> x264_options;
};

class H264AlgPlacedDecoder : public H264AlgTest,
                             public ::testing::WithParamInterface<PlacedDecoderCase> {};

// x264's stream (several slices a picture, intra macroblocks in P pictures) through the
// decoder instance over records the test places, its scratch records overwritten before every
// command: every picture equals ffmpeg's decode and the host's instance's run bit for bit, the
// output record included; nothing is written outside the records; the only heap block taken is
// the picture memory, at init and at the first decode after command 16; it decodes again after
// command 1 and after command 16.
TEST_P(H264AlgPlacedDecoder, StateLivesInItsRecordsAndResetsResume) {
  const PlacedDecoderCase& c = GetParam();
  scratch_directory dir;
  const bytes clip = video_lavfi_clip(dir.path(), "testsrc2", c.width, c.height, 14);
  ASSERT_FALSE(clip.empty());
  oracle_write_file(dir.path() + "/in.yuv", clip);
  std::vector<std::string> args = {"x264",
                                   "--quiet",
                                   "--no-progress",
                                   "--profile",
                                   "baseline",
                                   "--ref",
                                   "1",
                                   "--threads",
                                   "1",
                                   "--keyint",
                                   "10",
                                   "--min-keyint",
                                   "10",
                                   "--no-scenecut",
                                   "--input-res",
                                   std::to_string(c.width) + "x" + std::to_string(c.height),
                                   "-o",
                                   dir.path() + "/s.264"};
  args.insert(args.end(), c.x264_options.begin(), c.x264_options.end());
  args.push_back(dir.path() + "/in.yuv");
  ASSERT_EQ(oracle_tool_run(args, nullptr), 0);
  const bytes stream = oracle_read_file(dir.path() + "/s.264");
  std::string errors;
  const bytes reference = video_ffmpeg_decode(dir.path(), stream, &errors);
  ASSERT_EQ(errors, "");
  const size_t frame_bytes = video_frame_bytes(c.width, c.height);
  ASSERT_EQ(reference.size(), 14 * frame_bytes);
  std::vector<bytes> parameter_sets;
  const std::vector<std::vector<bytes>> pictures = access_units(stream, &parameter_sets);
  ASSERT_EQ(pictures.size(), 14u);
  ASSERT_EQ(parameter_sets.size(), 2u);
  ASSERT_GT(pictures[3].size(), 1u);  // several slices
  // Pictures 0 and 10 are IDR pictures: each reset is followed by one.
  const std::vector<ScriptStep> script = decoder_reset_script();
  const h264dec_params params{
      sizeof(h264dec_params), c.create_width, c.create_height, {81920, 1, 0}, 0, 0};

  const alg_handle handle = ALG_create(&h264dec_alg, 0, &params);
  ASSERT_NE(handle, 0u);
  const DecoderRun hosted = run_decoder(
      [handle](int32_t command, void* argument) {
        ALG_activate(handle);
        const int32_t result = ALG_control(handle, command, argument);
        ALG_deactivate(handle);
        return result;
      },
      script, pictures, parameter_sets);
  ALG_delete(handle);
  PlacedDecoder placed(params);
  const DecoderRun run = run_decoder(
      [&placed](int32_t command, void* argument) { return placed.control(command, argument); },
      script, pictures, parameter_sets);

  EXPECT_EQ(placed.damaged_record(), -1);
  EXPECT_EQ(run.results, hosted.results);
  EXPECT_EQ(run.infos, hosted.infos);
  EXPECT_EQ(run.outputs, hosted.outputs);
  size_t n = 0;
  for (const ScriptStep& step : script) {
    if (step.command != kFrame) continue;
    const bytes expected(reference.begin() + long(size_t(step.picture) * frame_bytes),
                         reference.begin() + long(size_t(step.picture + 1) * frame_bytes));
    EXPECT_EQ(video_yuv_compare(run.outputs[n], expected, c.width, c.height), "") << "frame " << n;
    EXPECT_EQ(run.infos[n][2], uint32_t(c.width)) << "frame " << n;
    if (step.picture % 10 == 0) EXPECT_EQ(run.infos[n][5], 1u) << "frame " << n;  // all intra
    ++n;
  }
  if (!heap_hooks_installed()) return;  // no sanitizer hook to count with
  // The picture memory at init and at the decode of the first frame after command 16, nothing
  // else: calls 0 (init), 1-16 (four frames of four commands), 17 (command 1), 18-33, 34
  // (command 16), then the frame's commands 9 and 2 (35, 36) and its decode (37).
  const size_t slot_memory = size_t(placed.decoder()->slot_bytes) * h264_picture_slots;
  const std::vector<std::vector<size_t>>& blocks = placed.heap_blocks();
  std::vector<size_t> taking;
  for (size_t call = 0; call < blocks.size(); ++call) {
    for (const size_t size : blocks[call]) EXPECT_EQ(size, slot_memory) << "call " << call;
    if (!blocks[call].empty()) taking.push_back(call);
  }
  EXPECT_EQ(taking, (std::vector<size_t>{0, 37}));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, H264AlgPlacedDecoder,
    ::testing::Values(
        // Internal vectors and macroblock information; four slices a picture.
        PlacedDecoderCase{"cif_slices", 352, 288, 352, 288, {"--slices", "4", "--crf", "20"}},
        // External records; size-limited slices, which start inside macroblock rows.
        PlacedDecoderCase{
            "hd_created", 1280, 720, 640, 368, {"--slice-max-size", "900", "--crf", "24"}}),
    [](const ::testing::TestParamInfo<PlacedDecoderCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
