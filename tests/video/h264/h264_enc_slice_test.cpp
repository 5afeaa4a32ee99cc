// H.264 encoder slice layer: slice headers behind the encoder's own SPS and PPS, read back by
// ffmpeg's trace_headers (field by field), and the quantiser mapping.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"
#include "video/codec/rate_control.h"
#include "video/h264/h264_enc_bits.h"
#include "video/h264/h264_enc_param_sets.h"
#include "video/h264/h264_enc_rtp.h"
#include "video/h264/h264_enc_slice_header.h"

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
  rc.enabled = 1;
  EXPECT_EQ(h264_enc_qp_map(&rc, 1, 0), 12);
  EXPECT_EQ(h264_enc_qp_map(&rc, 1, h264_feature_skip_coded), 2);
  EXPECT_EQ(h264_enc_qp_map(&rc, 10, 0), 25);
  EXPECT_EQ(h264_enc_qp_map(&rc, 31, 0), 48);
}

}  // namespace
