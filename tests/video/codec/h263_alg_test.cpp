// Tests of the H.263 encoder and decoder algorithm instances, driven through the algorithm host
// as the video objects drive them. Oracles: tshark dissecting the packets of command 12,
// ffmpeg decoding the bitstream of command 11 (PSNR against command 7's picture), and ffmpeg's
// H.263 and H.263+ streams decoded by the decoder instance (PSNR against ffmpeg's decode).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define H263_ALG_TEST_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define H263_ALG_TEST_HEAP_HOOKS 1
#endif
#endif
#ifdef H263_ALG_TEST_HEAP_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

#include "media/base/alg.h"
#include "media/base/media_random.h"
#include "media/base/mmgr.h"
#include "media/base/vs_mem.h"
#include "tests/support/h263_clip.h"
#include "tests/support/instance_script.h"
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

// --- Instances over records the test places ---

// Heap blocks taken on this thread while `counting` is set, pictures apart: the picture
// allocator below marks its own blocks. The sanitizer's malloc hook sees every allocation
// (operator new included); without it nothing is counted and `heap_hooks_installed` says so.
struct heap_counter {
  bool counting = false;
  bool in_picture = false;
  int64_t blocks = 0;
  int64_t pictures = 0;
};
thread_local heap_counter t_heap;

#ifdef H263_ALG_TEST_HEAP_HOOKS
void count_malloc(const volatile void*, size_t) {
  if (t_heap.counting && !t_heap.in_picture) ++t_heap.blocks;
}
void count_free(const volatile void*) {}
#endif

bool heap_hooks_installed() {
#ifdef H263_ALG_TEST_HEAP_HOOKS
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free) > 0;
  return installed;
#else
  return false;
#endif
}

void* picture_alloc(size_t size) {
  t_heap.in_picture = true;
  void* block = mmgr_simple_alloc(size);
  t_heap.in_picture = false;
  if (t_heap.counting) ++t_heap.pictures;
  return block;
}

// The records of one instance placed by the test as the host places them (64-byte aligned),
// each inside a guard band. Before every call the scratch records are overwritten, as another
// instance running between two activations would; after it the guard bands must be intact.
class PlacedInstance {
 public:
  PlacedInstance(const ALG_Fxns* fxns, const void* params) : fxns_(fxns) {
    const ALG_Fxns* parent = fxns;
    count_ = fxns->algAlloc(params, &parent, records_);
    for (int i = 0; i < count_; ++i) {
      blocks_[i].assign(records_[i].size + 2 * kGuard, kGuardByte);
      uint8_t* base = blocks_[i].data() + kGuard;
      base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
      records_[i].base = base;
    }
  }
  int32_t init(const void* params) {
    instance()->fxns = fxns_;
    return counted([&] { return fxns_->algInit(instance(), records_, nullptr, params); });
  }
  int32_t control(int32_t command, void* argument) {
    for (int i = 0; i < count_; ++i)
      if (records_[i].attributes == alg_attr_scratch)
        std::memset(records_[i].base, 0xA5, records_[i].size);
    return counted([&] { return fxns_->algControl(instance(), command, argument); });
  }
  alg_instance* instance() { return static_cast<alg_instance*>(records_[0].base); }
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

 private:
  static constexpr size_t kGuard = 128;
  static constexpr uint8_t kGuardByte = 0x5C;
  template <typename F>
  int32_t counted(F call) {
    t_heap.counting = true;
    const int32_t result = call();
    t_heap.counting = false;
    return result;
  }
  const ALG_Fxns* fxns_;
  int count_ = 0;
  alg_mem_rec records_[alg_records_max] = {};
  std::vector<uint8_t> blocks_[alg_records_max];
};

// The packet sink of the runs below: what it stores is the test's heap, not the instance's.
void keep_packet_uncounted(void* user, uint8_t* packet, int32_t length, uint32_t* scratch) {
  const bool counting = t_heap.counting;
  t_heap.counting = false;
  keep_packet(user, packet, length, scratch);
  t_heap.counting = counting;
}

using instance_control = std::function<int32_t(int32_t, void*)>;

// Commands to an instance created by the host, each in an activation of its own as the video
// objects send them.
instance_control host_control(alg_handle handle) {
  return [handle](int32_t command, void* argument) {
    ALG_activate(handle);
    const int32_t result = ALG_control(handle, command, argument);
    ALG_deactivate(handle);
    return result;
  };
}

// What a run over placed records showed.
struct placed_report {
  int damaged_record = -1;
  int64_t heap_blocks = 0;
  int64_t pictures = 0;
};

// `run` (given the control of an instance) on an instance of `table` created by the host.
template <typename Run>
auto run_hosted(const ALG_Fxns* table, const void* params, Run run) {
  const alg_handle handle = ALG_create(table, 0, params);
  EXPECT_NE(handle, 0u);
  auto result = run(host_control(handle));
  ALG_delete(handle);
  return result;
}

// `run` on an instance of `table` over records the test places, its pictures taken through a
// picture allocator of the test.
template <typename Run>
auto run_placed(const ALG_Fxns* table, const void* params, Run run, placed_report* report) {
  mmgr_fxns picture_table = *get_default_mmgr();
  picture_table.alloc = picture_alloc;
  mmgr_fxns* previous = vs_mem_allocator();
  vs_mem_set_allocator(&picture_table);
  (void)heap_hooks_installed();
  t_heap = {};
  PlacedInstance placed(table, params);
  placed.init(params);
  auto result =
      run([&](int32_t command, void* argument) { return placed.control(command, argument); });
  vs_mem_set_allocator(previous);
  *report = {placed.damaged_record(), t_heap.blocks, t_heap.pictures};
  return result;
}

// Nothing written outside the records; no heap block taken but `pictures` or more pictures.
void expect_kept_to_records(const placed_report& report, int64_t pictures) {
  EXPECT_EQ(report.damaged_record, -1);
  if (!heap_hooks_installed()) return;  // no sanitizer hook to count with
  EXPECT_EQ(report.heap_blocks, 0);
  EXPECT_GE(report.pictures, pictures);
}

// A frame step of a script: the video object's commands for one picture.
constexpr int32_t kFrame = script_frame;

// What an encoder run gave, frame by frame: command results, the bitstream and keyframe flag
// of command 11, the packets of command 12 and the reconstruction of command 7 (visible
// planes).
struct EncoderRun {
  std::vector<int32_t> results;
  std::vector<bytes> streams;
  std::vector<int> keyframes;
  std::vector<bytes> packets;
  std::vector<bytes> recons;
};

void visible_planes(const venc_recon_info& info, int width, int height, bytes* out) {
  for (int row = 0; row < height; ++row)
    out->insert(out->end(), info.y + row * info.luma_stride,
                info.y + row * info.luma_stride + width);
  for (const uint8_t* plane : {info.u, info.v})
    for (int row = 0; row < height / 2; ++row)
      out->insert(out->end(), plane + row * info.chroma_stride,
                  plane + row * info.chroma_stride + width / 2);
}

EncoderRun run_encoder(const instance_control& control, const std::vector<ScriptStep>& script,
                       const bytes& clip, int width, int height) {
  EncoderRun run;
  bytes packet_buffer(2048);
  venc_packet_sink sink{1400, &run.packets, packet_buffer.data(), &keep_packet_uncounted,
                        int32_t(packet_buffer.size())};
  rc_params rate{0, 20000, 1, 3, 3, 3, 3, 0, 0, 0};
  run.results.push_back(control(venc_cmd_rate, &rate));
  for (const ScriptStep& step : script) {
    if (step.command != kFrame) {
      run.results.push_back(control(step.command, nullptr));
      continue;
    }
    bytes frame(clip.begin() + long(step.picture * video_frame_bytes(width, height)),
                clip.begin() + long((step.picture + 1) * video_frame_bytes(width, height)));
    surface picture{};
    surface_init_i420(width, height, &picture, frame.data());
    venc_options options{0, 0, 0, 0, 1, 50, &sink, 0};
    run.results.push_back(control(venc_cmd_options, &options));
    venc_input input{0, &picture};
    run.results.push_back(control(venc_cmd_input, &input));
    run.results.push_back(control(venc_cmd_encode, nullptr));
    venc_output_info output{};
    run.results.push_back(control(venc_cmd_output, &output));
    run.streams.emplace_back(output.packets, output.packets + std::max(output.bits + 7, 0) / 8);
    run.keyframes.push_back(output.keyframe);
    if (output.bits > 0) run.results.push_back(control(venc_cmd_packetise, &sink));
    venc_recon_info info{};
    run.results.push_back(control(venc_cmd_recon, &info));
    run.recons.emplace_back();
    if (run.results.back() == 0) visible_planes(info, width, height, &run.recons.back());
  }
  return run;
}

struct RecordsEncoderCase {
  const char* name;
  int table;
  h263_create_words words;
};

class H263AlgRecordsEncoder : public H263AlgTest,
                              public ::testing::WithParamInterface<RecordsEncoderCase> {};

// The encoder instance over records the test places, their scratch records overwritten before
// every command, codes what the host's instance codes, bit for bit; it takes no heap block but
// the multi-picture buffer's pictures, writes nothing outside its records, and codes an intra
// picture after a reset (command 1) and after a release (command 16) that ffmpeg decodes as
// command 7 shows it.
TEST_P(H263AlgRecordsEncoder, StateLivesInItsRecordsAndResetsResume) {
  const RecordsEncoderCase& c = GetParam();
  const ALG_Fxns* table = &h263enc_tables[c.table];
  scratch_directory dir;
  const int width = c.words.width, height = c.words.height;
  const bytes clip = video_lavfi_clip(dir.path(), "testsrc2", width, height, 8);
  ASSERT_EQ(clip.size(), video_frame_bytes(width, height) * 8);
  const std::vector<ScriptStep> script = {{kFrame, 0},
                                          {kFrame, 1},
                                          {kFrame, 2},
                                          {kFrame, 3},
                                          {venc_cmd_reset, 0},
                                          {kFrame, 4},
                                          {kFrame, 5},
                                          {venc_cmd_before_delete, 0},
                                          {kFrame, 6},
                                          {kFrame, 7},
                                          {venc_cmd_before_delete, 0}};

  // Both runs draw the same RTP start values and refresh counters.
  auto run_script = [&](const instance_control& control) {
    return run_encoder(control, script, clip, width, height);
  };
  media_random_seed(0x263);
  const EncoderRun hosted = run_hosted(table, &c.words, run_script);
  media_random_seed(0x263);
  placed_report report;
  const EncoderRun run = run_placed(table, &c.words, run_script, &report);
  expect_kept_to_records(report, 8);

  EXPECT_EQ(run.results, hosted.results);
  EXPECT_EQ(run.keyframes, hosted.keyframes);
  EXPECT_EQ(run.streams, hosted.streams);
  EXPECT_EQ(run.packets, hosted.packets);
  EXPECT_EQ(run.recons, hosted.recons);
  // The first picture and the first after each reset are intra, the others not.
  EXPECT_EQ(hosted.keyframes, (std::vector<int>{1, 0, 0, 0, 1, 0, 1, 0}));

  // ffmpeg decodes the whole stream, resets included, as command 7 showed it.
  bytes stream;
  for (const bytes& picture : hosted.streams)
    stream.insert(stream.end(), picture.begin(), picture.end());
  oracle_write_file(dir.path() + "/s.263", stream);
  std::string errors;
  ASSERT_EQ(
      oracle_tool_run({"sh", "-c",
                       "ffmpeg -v error -nostdin -threads 1 -f h263 -i " + dir.path() +
                           "/s.263 -f rawvideo -pix_fmt yuv420p " + dir.path() + "/d.yuv 2>&1"},
                      &errors),
      0);
  EXPECT_EQ(errors, "");
  const bytes decoded = oracle_read_file(dir.path() + "/d.yuv");
  ASSERT_EQ(decoded.size(), video_frame_bytes(width, height) * 8);
  for (size_t n = 0; n < 8; ++n) {
    ASSERT_EQ(hosted.recons[n].size(), video_frame_bytes(width, height)) << n;
    EXPECT_GE(luma_psnr(hosted.recons[n].data(),
                        decoded.data() + n * video_frame_bytes(width, height), width, height),
              40.0)
        << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, H263AlgRecordsEncoder,
    ::testing::Values(
        RecordsEncoderCase{
            "flag_1_cif", 0, {sizeof(h263_create_words), 352, 288, 1, 0, 0, 132, 147456, 0}},
        RecordsEncoderCase{
            "flag_200_cif", 1, {sizeof(h263_create_words), 352, 288, 2, 1, 1, 132, 147456, 1}},
        // A custom size whose per-macroblock records are external (e > 480).
        RecordsEncoderCase{
            "flag_200_400x320", 1, {sizeof(h263_create_words), 400, 320, 2, 1, 1, 132, 147456, 1}}),
    [](const ::testing::TestParamInfo<RecordsEncoderCase>& info) {
      return std::string(info.param.name);
    });

// What a decoder run gave, per picture step: the command results, the output record's values
// and the output picture (visible planes).
struct DecoderRun {
  std::vector<int32_t> results;
  std::vector<std::vector<uint32_t>> infos;
  std::vector<bytes> outputs;
};

DecoderRun run_decoder(const instance_control& control, const std::vector<ScriptStep>& script,
                       const std::vector<bytes>& pictures) {
  DecoderRun run;
  for (const ScriptStep& step : script) {
    if (step.command != kFrame) {
      run.results.push_back(control(step.command, nullptr));
      continue;
    }
    bytes picture = pictures[size_t(step.picture)];
    vdec_input input{picture.data(), int32_t(picture.size())};
    run.results.push_back(control(vdec_cmd_input, &input));
    vdec_prepare prepare{};
    run.results.push_back(control(vdec_cmd_prepare, &prepare));
    run.results.push_back(control(vdec_cmd_decode, nullptr));
    vdec_output_info info{};
    run.results.push_back(control(vdec_cmd_output, &info));
    run.infos.push_back({uint32_t(info.width), uint32_t(info.height), info.pixel_aspect, info.flags,
                         info.bits_consumed, uint32_t(info.average)});
    run.outputs.emplace_back();
    if (run.results.back() != 0) continue;
    const venc_recon_info planes{0, info.y, info.u, info.v, info.luma_stride, info.chroma_stride,
                                 0, 0};
    visible_planes(planes, info.width, info.height, &run.outputs.back());
  }
  return run;
}

struct RecordsDecoderCase {
  const char* name;
  const char* codec;  // ffmpeg's encoder of the stream
  int table;
  h263dec_params params;
};

class H263AlgRecordsDecoder : public H263AlgTest,
                              public ::testing::WithParamInterface<RecordsDecoderCase> {};

// The decoder instance over records the test places, their scratch records overwritten before
// every command, decodes ffmpeg's stream as the host's instance does; it takes no heap block but
// its pictures, writes nothing outside its records, and decodes again from an intra picture
// after a reset (command 1) and after a release (command 16), within 40 dB of ffmpeg.
TEST_P(H263AlgRecordsDecoder, StateLivesInItsRecordsAndResetsResume) {
  const RecordsDecoderCase& c = GetParam();
  const ALG_Fxns* table = &h263dec_tables[c.table];
  scratch_directory dir;
  const std::string path = dir.path() + "/s.263";
  ASSERT_EQ(h263_clip_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=352x288:rate=30", "-frames:v",
                              "14", "-c:v", c.codec, "-threads", "1", "-g", "10", "-qscale:v", "3",
                              "-f", "h263", path}),
            0);
  ASSERT_EQ(h263_clip_ffmpeg({"-f", "h263", "-i", path, "-f", "rawvideo", "-pix_fmt", "yuv420p",
                              dir.path() + "/r.yuv"}),
            0);
  const bytes reference = oracle_read_file(dir.path() + "/r.yuv");
  const std::vector<bytes> pictures = h263_clip_pictures(h263_clip_read(path));
  ASSERT_EQ(pictures.size(), 14u);
  ASSERT_EQ(reference.size(), 14 * video_frame_bytes(352, 288));
  // Pictures 0 and 10 are intra: each reset is followed by one.
  const std::vector<ScriptStep> script = decoder_reset_script();

  auto run_script = [&](const instance_control& control) {
    return run_decoder(control, script, pictures);
  };
  const DecoderRun hosted = run_hosted(table, &c.params, run_script);
  placed_report report;
  const DecoderRun run = run_placed(table, &c.params, run_script, &report);
  expect_kept_to_records(report, 8);

  EXPECT_EQ(run.results, hosted.results);
  EXPECT_EQ(run.infos, hosted.infos);
  EXPECT_EQ(run.outputs, hosted.outputs);
  size_t n = 0;
  for (const ScriptStep& step : script) {
    if (step.command != kFrame) continue;
    ASSERT_EQ(hosted.outputs[n].size(), video_frame_bytes(352, 288)) << n;
    EXPECT_EQ(hosted.infos[n][3] & 1, step.picture % 10 == 0 ? 1u : 0u) << n;
    EXPECT_GE(luma_psnr(reference.data() + size_t(step.picture) * video_frame_bytes(352, 288),
                        hosted.outputs[n].data(), 352, 288),
              40.0)
        << n;
    ++n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, H263AlgRecordsDecoder,
    ::testing::Values(
        RecordsDecoderCase{"h263", "h263", 0, {sizeof(h263dec_params), 352, 288, 1, 0}},
        RecordsDecoderCase{"h263p", "h263p", 1, {sizeof(h263dec_params), 352, 288, 2, 0x4000}},
        // External tables and maps, and the three optional maps.
        RecordsDecoderCase{
            "h263_4cif_extra_maps", "h263", 0, {sizeof(h263dec_params), 704, 576, 1, 0x10}}),
    [](const ::testing::TestParamInfo<RecordsDecoderCase>& info) {
      return std::string(info.param.name);
    });

// A picture larger than the decoder was created for is refused (result 10); command 10 then
// still describes the last decoded picture at its own size, never the refused header's.
TEST_F(H263AlgTest, RefusedSizeLeavesTheLastPictureAsItWas) {
  scratch_directory dir;
  std::vector<bytes> pictures;
  for (const char* size : {"176x144", "352x288"}) {
    const std::string path = dir.path() + "/" + size + ".263";
    ASSERT_EQ(
        h263_clip_ffmpeg({"-f", "lavfi", "-i", std::string("testsrc2=size=") + size + ":rate=30",
                          "-frames:v", "1", "-c:v", "h263", "-threads", "1", "-qscale:v", "3", "-f",
                          "h263", path}),
        0);
    pictures.push_back(h263_clip_read(path));
  }
  const h263dec_params params{sizeof(h263dec_params), 176, 144, 1, 0};
  const alg_handle handle = ALG_create(&h263dec_alg, 0, &params);
  ASSERT_NE(handle, 0u);
  ALG_activate(handle);
  vdec_output_info first{};
  for (size_t n = 0; n < pictures.size(); ++n) {
    vdec_input input{pictures[n].data(), int32_t(pictures[n].size())};
    EXPECT_EQ(ALG_control(handle, vdec_cmd_input, &input), 0);
    EXPECT_EQ(ALG_control(handle, vdec_cmd_decode, nullptr),
              n == 0 ? 0 : int32_t(h263_dec_bad_size));
    vdec_output_info info{};
    ASSERT_EQ(ALG_control(handle, vdec_cmd_output, &info), 0) << n;
    EXPECT_EQ(info.width, 176) << n;
    EXPECT_EQ(info.height, 144) << n;
    bytes planes;
    visible_planes({0, info.y, info.u, info.v, info.luma_stride, info.chroma_stride, 0, 0},
                   info.width, info.height, &planes);
    if (n == 0) first = info;
    EXPECT_EQ(info.y, first.y) << n;
    EXPECT_EQ(info.flags & 1, 1u) << n;
  }
  EXPECT_EQ(ALG_control(handle, vdec_cmd_before_delete, nullptr), 0);
  ALG_deactivate(handle);
  ALG_delete(handle);
}

}  // namespace
