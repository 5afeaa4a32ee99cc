// h264_decode: the H.264 decoder's command-line driver.
// Usage: h264_decode [--alg] [--size WxH] [--alternative] [--threshold] [--yuv OUT.yuv] IN.lists
//        h264_decode --headers [--size WxH] IN.lists
// Decoding takes each list as one access unit and prints one line per list: its index, the
// decode result (the frame's first error code) and the MD5 of the output picture's Y, Cb and
// Cr planes at the cropped size (as ffmpeg's framemd5 hashes them), or "-" without a picture.
// --alternative and --threshold set the creation record's alternative reconstruction mode and
// its threshold flags. --alg drives the decoder's algorithm instance as the video decoder
// object does (ALG_create with the creation record, ALG_activate, commands 9, 2, 8 and 10 per
// list, ALG_deactivate; command 16 and ALG_delete at the end). --yuv writes the cropped pictures as I420. Exit 0 once every list was read, whatever the
// results.
// The headers form reads the headers alone.
// IN.lists holds packet lists back to back (per RTP packet a 16-bit big-endian length, 0xBE,
// 0xEF, the packet, zero padding to 4 bytes; each list ended by FF FF BE EF), as
// tools/h264_stream.py annexb-to-lists writes them. Every list goes through the decoder's
// intake as one frame; each SPS, PPS and slice header read prints one JSON line with the
// standard's syntax-element names ("nal": "sps", "pps" or "slice"; "valid" for this decoder;
// "poc" for a slice's derived order count; "header_bits" for the RBSP bits its header took;
// "error" for a non-zero code). The creation size (default 1280x720) decides which sets are
// valid.
// Exit 0 when the file was read, 2 on bad arguments, 1 when IN cannot be read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "media/base/alg.h"
#include "media/base/mmgr.h"
#include "platform/cpu.h"
#include "platform/md5.h"
#include "video/h264/h264_dec_alg.h"
#include "video/h264/h264_dec_context.h"
#include "video/h264/h264_dec_picture.h"
#include "video/h264/h264_dec_intake.h"
#include "video/h264/h264_dec_param_sets.h"
#include "video/h264/h264_dec_slice.h"

namespace {

bool parse_size(const char* text, int32_t* width, int32_t* height) {
  char* end = nullptr;
  const long w = std::strtol(text, &end, 10);
  if (!end || *end != 'x') return false;
  const long h = std::strtol(end + 1, &end, 10);
  if (*end != '\0' || w <= 0 || h <= 0 || w > 16384 || h > 16384) return false;
  *width = static_cast<int32_t>(w);
  *height = static_cast<int32_t>(h);
  return true;
}

void print_field(std::string* line, const char* key, int64_t value) {
  *line += ", \"";
  *line += key;
  *line += "\": " + std::to_string(value);
}

void print_sps(const h264_sps& s, int32_t error) {
  std::string line = "{\"nal\": \"sps\"";
  print_field(&line, "profile_idc", s.profile_idc);
  print_field(&line, "constraint_set0_flag", s.constraint_set0_flag);
  print_field(&line, "constraint_set1_flag", s.constraint_set1_flag);
  print_field(&line, "constraint_set2_flag", s.constraint_set2_flag);
  print_field(&line, "level_idc", s.level_idc);
  print_field(&line, "seq_parameter_set_id", s.seq_parameter_set_id);
  print_field(&line, "log2_max_frame_num_minus4", s.log2_max_frame_num_minus4);
  print_field(&line, "pic_order_cnt_type", s.pic_order_cnt_type);
  if (s.pic_order_cnt_type == 0) {
    print_field(&line, "log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4);
  } else if (s.pic_order_cnt_type == 1) {
    print_field(&line, "delta_pic_order_always_zero_flag", s.delta_pic_order_always_zero_flag);
    print_field(&line, "offset_for_non_ref_pic", s.offset_for_non_ref_pic);
    print_field(&line, "offset_for_top_to_bottom_field", s.offset_for_top_to_bottom_field);
    print_field(&line, "num_ref_frames_in_pic_order_cnt_cycle",
                s.num_ref_frames_in_pic_order_cnt_cycle);
  }
  print_field(&line, "num_ref_frames", s.num_ref_frames);
  print_field(&line, "gaps_in_frame_num_value_allowed_flag",
              s.gaps_in_frame_num_value_allowed_flag);
  print_field(&line, "pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1);
  print_field(&line, "pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1);
  print_field(&line, "frame_mbs_only_flag", s.frame_mbs_only_flag);
  print_field(&line, "direct_8x8_inference_flag", s.direct_8x8_inference_flag);
  print_field(&line, "frame_cropping_flag", s.frame_cropping_flag);
  print_field(&line, "frame_crop_left_offset", s.frame_crop_left_offset);
  print_field(&line, "frame_crop_right_offset", s.frame_crop_right_offset);
  print_field(&line, "frame_crop_top_offset", s.frame_crop_top_offset);
  print_field(&line, "frame_crop_bottom_offset", s.frame_crop_bottom_offset);
  print_field(&line, "vui_parameters_present_flag", s.vui_parameters_present_flag);
  print_field(&line, "aspect_ratio_idc", s.aspect_ratio_idc);
  print_field(&line, "sar_width", s.sar_width);
  print_field(&line, "sar_height", s.sar_height);
  print_field(&line, "valid", s.valid);
  if (error) print_field(&line, "error", error);
  std::printf("%s}\n", line.c_str());
}

void print_pps(const h264_pps& p, int32_t error) {
  std::string line = "{\"nal\": \"pps\"";
  print_field(&line, "pic_parameter_set_id", p.pic_parameter_set_id);
  print_field(&line, "seq_parameter_set_id", p.seq_parameter_set_id);
  print_field(&line, "entropy_coding_mode_flag", p.entropy_coding_mode_flag);
  print_field(&line, "pic_order_present_flag", p.pic_order_present_flag);
  print_field(&line, "num_slice_groups_minus1", p.num_slice_groups_minus1);
  if (p.num_slice_groups_minus1 > 0) {
    print_field(&line, "slice_group_map_type", p.slice_group_map_type);
    print_field(&line, "slice_group_change_direction_flag", p.slice_group_change_direction_flag);
    print_field(&line, "slice_group_change_rate_minus1", p.slice_group_change_rate_minus1);
  }
  print_field(&line, "num_ref_idx_l0_active_minus1", p.num_ref_idx_l0_active_minus1);
  print_field(&line, "num_ref_idx_l1_active_minus1", p.num_ref_idx_l1_active_minus1);
  print_field(&line, "weighted_pred_flag", p.weighted_pred_flag);
  print_field(&line, "weighted_bipred_idc", p.weighted_bipred_idc);
  print_field(&line, "pic_init_qp_minus26", p.pic_init_qp_minus26);
  print_field(&line, "pic_init_qs_minus26", p.pic_init_qs_minus26);
  print_field(&line, "chroma_qp_index_offset", p.chroma_qp_index_offset);
  print_field(&line, "deblocking_filter_control_present_flag",
              p.deblocking_filter_control_present_flag);
  print_field(&line, "constrained_intra_pred_flag", p.constrained_intra_pred_flag);
  print_field(&line, "redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag);
  print_field(&line, "valid", p.valid);
  if (error) print_field(&line, "error", error);
  std::printf("%s}\n", line.c_str());
}

void print_list(std::string* line, const char* key, const std::vector<int64_t>& values) {
  *line += ", \"";
  *line += key;
  *line += "\": [";
  for (size_t i = 0; i < values.size(); ++i) *line += (i ? ", " : "") + std::to_string(values[i]);
  *line += "]";
}

// The reordering commands and marking operations as the stream carries them: each command or
// operation code followed by its arguments, the closing code included.
std::vector<int64_t> reordering_syntax(const h264dec_slice& s) {
  std::vector<int64_t> values;
  for (int32_t i = 0; i < s.reordering_entries && i < h264_reordering_entries_max; ++i) {
    values.push_back(s.reordering_of_pic_nums_idc[i]);
    if (s.reordering_of_pic_nums_idc[i] < 2) values.push_back(s.abs_diff_pic_num_minus1[i]);
    if (s.reordering_of_pic_nums_idc[i] == 2) values.push_back(s.long_term_pic_num[i]);
  }
  return values;
}

std::vector<int64_t> marking_syntax(const h264dec_slice& s) {
  std::vector<int64_t> values;
  for (const drpm_node* n = s.marking; n != nullptr; n = n->next) {
    const uint32_t op = n->memory_management_control_operation;
    values.push_back(op);
    if (op == 1 || op == 3) values.push_back(n->difference_of_pic_nums_minus1);
    if (op == 2) values.push_back(n->long_term_pic_num);
    if (op == 3 || op == 6) values.push_back(n->long_term_frame_idx);
    if (op == 4) values.push_back(n->max_long_term_frame_idx_plus1);
  }
  return values;
}

// Reads the slice header at the reader (activation between its two parts) and prints it.
// True when the rest of the header was read.
bool read_and_print_slice(h264dec_context* context, h264_param_sets* sets) {
  std::string line = "{\"nal\": \"slice\"";
  const h264dec_slice& s = context->slice;
  print_field(&line, "nal_unit_type", context->nal.nal_unit_type);
  print_field(&line, "nal_ref_idc", context->nal.nal_ref_idc);
  bool rest = false;
  if (h264_dec_read_slice_header_first_part(context)) {
    print_field(&line, "first_mb_in_slice", s.first_mb_in_slice);
    print_field(&line, "slice_type", s.slice_type_code);
    print_field(&line, "pic_parameter_set_id", s.pic_parameter_set_id);
    if (!h264_dec_activate_parameter_sets(context, sets, s.pic_parameter_set_id)) {
      h264_dec_set_error(context, h264_dec_error_pps_activation);
    } else {
      const bool decodable = h264_dec_read_slice_header_rest(context, sets);
      rest = true;
      print_field(&line, "frame_num", s.frame_num);
      if (s.idr) print_field(&line, "idr_pic_id", s.idr_pic_id);
      print_field(&line, "pic_order_cnt_lsb", s.pic_order_cnt_lsb);
      print_field(&line, "delta_pic_order_cnt_bottom", s.delta_pic_order_cnt_bottom);
      print_field(&line, "delta_pic_order_cnt0", s.delta_pic_order_cnt[0]);
      print_field(&line, "delta_pic_order_cnt1", s.delta_pic_order_cnt[1]);
      print_field(&line, "redundant_pic_cnt", s.redundant_pic_cnt);
      print_field(&line, "num_ref_idx_active_override_flag", s.num_ref_idx_active_override_flag);
      print_field(&line, "num_ref_idx_l0_active", s.num_ref_idx_l0_active);
      print_field(&line, "ref_pic_list_reordering_flag_l0", s.ref_pic_list_reordering_flag_l0);
      print_list(&line, "reordering", reordering_syntax(s));
      if (s.idr) print_field(&line, "long_term_reference_flag", s.long_term_reference_flag);
      print_field(&line, "adaptive_ref_pic_marking_mode_flag",
                  s.adaptive_ref_pic_marking_mode_flag);
      print_list(&line, "marking", marking_syntax(s));
      print_field(&line, "slice_qp_delta", s.slice_qp_delta);
      print_field(&line, "disable_deblocking_filter_idc", s.disable_deblocking_filter_idc);
      print_field(&line, "slice_alpha_c0_offset_div2", s.slice_alpha_c0_offset_div2);
      print_field(&line, "slice_beta_offset_div2", s.slice_beta_offset_div2);
      print_field(&line, "slice_group_change_cycle", s.slice_group_change_cycle);
      print_field(&line, "header_bits", s.header_bits);
      print_field(&line, "poc", context->poc.poc);
      if (decodable && sets->active_pps->num_slice_groups_minus1 > 0) {
        (void)h264_dec_init_fmo(context, sets, s.slice_group_change_cycle);
      }
    }
  }
  if (context->first_error) print_field(&line, "error", context->first_error);
  std::printf("%s}\n", line.c_str());
  return rest;
}

// Byte count of the list starting at `offset` (up to and including its end entry).
size_t list_bytes(const std::vector<uint8_t>& data, size_t offset) {
  size_t p = offset;
  while (p + 4 <= data.size()) {
    const size_t length = size_t{data[p]} << 8 | data[p + 1];
    if (length == 0xFFFF) return p + 4 - offset;
    p += (4 + length + 3) & ~size_t{3};
  }
  return data.size() - offset;
}

// The cropped planes of the output, Y then Cb then Cr, into the MD5 and the file.
std::string output_md5(const h264dec_output& o, FILE* yuv) {
  Md5Context md5;
  md5_init(&md5);
  const int32_t width = o.width - o.crop_left - o.crop_right;
  const int32_t height = o.height - o.crop_top - o.crop_bottom;
  auto plane = [&](const uint8_t* base, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h) {
    for (int32_t row = 0; row < h; ++row) {
      const uint8_t* line = base + (y + row) * stride + x;
      md5_update(&md5, line, size_t(w));
      if (yuv != nullptr) std::fwrite(line, 1, size_t(w), yuv);
    }
  };
  plane(o.y, o.stride, o.crop_left, o.crop_top, width, height);
  plane(o.u, o.chroma_stride, o.crop_left / 2, o.crop_top / 2, width / 2, height / 2);
  plane(o.v, o.chroma_stride, o.crop_left / 2, o.crop_top / 2, width / 2, height / 2);
  uint8_t digest[md5_digest_bytes];
  md5_final(digest, &md5);
  std::string hex;
  char pair[3];
  for (uint8_t byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

int decode_lists(const std::vector<uint8_t>& data, int32_t width, int32_t height, const char* yuv_path,
                 bool alternative, bool threshold) {
  FILE* yuv = nullptr;
  if (yuv_path != nullptr && (yuv = std::fopen(yuv_path, "wb")) == nullptr) {
    std::fprintf(stderr, "h264_decode: cannot write %s\n", yuv_path);
    return 1;
  }
  auto decoder = std::make_unique<h264_decoder>();
  h264_decoder_init(decoder.get(), width, height, platform_cpu_flags());
  h264_decoder_set_alternative(decoder.get(), alternative, threshold);
  int index = 0;
  for (size_t offset = 0; offset < data.size(); ++index) {
    const size_t bytes = list_bytes(data, offset);
    std::vector<uint8_t> list(data.begin() + static_cast<std::ptrdiff_t>(offset),
                              data.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
    offset += bytes;
    const int32_t result = h264_decode_access_unit(decoder.get(), list.data(), static_cast<int32_t>(list.size()));
    const std::string md5 = decoder->has_output ? output_md5(decoder->output, yuv) : "-";
    std::printf("%d %d %s\n", index, result, md5.c_str());
  }
  if (yuv != nullptr) std::fclose(yuv);
  return 0;
}

// The same through the algorithm instance, in the video decoder object's order.
int decode_lists_alg(const std::vector<uint8_t>& data, int32_t width, int32_t height,
                     const char* yuv_path, bool alternative, bool threshold) {
  FILE* yuv = nullptr;
  if (yuv_path != nullptr && (yuv = std::fopen(yuv_path, "wb")) == nullptr) {
    std::fprintf(stderr, "h264_decode: cannot write %s\n", yuv_path);
    return 1;
  }
  ALG_init(get_default_mmgr());
  const h264dec_params params{sizeof(h264dec_params), width, height, {81920, 1, 0},
                              alternative ? 1 : 0, threshold ? 1 : 0};
  const alg_handle handle = ALG_create(&h264dec_alg, 0, &params);
  if (handle == 0) {
    std::fprintf(stderr, "h264_decode: cannot create the decoder instance\n");
    return 1;
  }
  int index = 0;
  for (size_t offset = 0; offset < data.size(); ++index) {
    const size_t bytes = list_bytes(data, offset);
    std::vector<uint8_t> list(data.begin() + static_cast<std::ptrdiff_t>(offset),
                              data.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
    offset += bytes;
    ALG_activate(handle);
    vdec_input input{list.data(), static_cast<int32_t>(list.size())};
    (void)ALG_control(handle, vdec_cmd_input, &input);
    vdec_prepare prepare{};
    (void)ALG_control(handle, vdec_cmd_prepare, &prepare);
    const int32_t result = ALG_control(handle, vdec_cmd_decode, nullptr);
    vdec_output_info info{};
    std::string md5 = "-";
    if (ALG_control(handle, vdec_cmd_output, &info) == 0) {
      h264dec_output o{};
      o.y = info.y;
      o.u = info.u;
      o.v = info.v;
      o.stride = info.luma_stride;
      o.chroma_stride = info.chroma_stride;
      o.width = info.width;
      o.height = info.height;
      md5 = output_md5(o, yuv);
    }
    ALG_deactivate(handle);
    std::printf("%d %d %s\n", index, result, md5.c_str());
  }
  ALG_activate(handle);
  (void)ALG_control(handle, vdec_cmd_before_delete, nullptr);
  ALG_deactivate(handle);
  ALG_delete(handle);
  if (yuv != nullptr) std::fclose(yuv);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool headers = false, alternative = false, threshold = false, alg = false;
  int32_t width = 1280, height = 720;
  const char* input = nullptr;
  const char* yuv = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headers") == 0) {
      headers = true;
    } else if (std::strcmp(argv[i], "--alg") == 0) {
      alg = true;
    } else if (std::strcmp(argv[i], "--alternative") == 0) {
      alternative = true;
    } else if (std::strcmp(argv[i], "--threshold") == 0) {
      threshold = true;
    } else if (std::strcmp(argv[i], "--yuv") == 0 && i + 1 < argc) {
      yuv = argv[++i];
    } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      if (!parse_size(argv[++i], &width, &height)) {
        std::fprintf(stderr, "h264_decode: bad size %s\n", argv[i]);
        return 2;
      }
    } else if (argv[i][0] != '-' && input == nullptr) {
      input = argv[i];
    } else {
      std::fprintf(stderr, "h264_decode: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (input == nullptr || (headers && yuv != nullptr)) {
    std::fprintf(stderr,
                 "usage: h264_decode [--alg] [--size WxH] [--alternative] [--threshold] [--yuv OUT.yuv] IN.lists\n"
                 "       h264_decode --headers [--size WxH] IN.lists\n");
    return 2;
  }
  std::ifstream file(input, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "h264_decode: cannot read %s\n", input);
    return 1;
  }
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  if (!headers && alg) return decode_lists_alg(data, width, height, yuv, alternative, threshold);
  if (!headers) return decode_lists(data, width, height, yuv, alternative, threshold);
  auto context = std::make_unique<h264dec_context>();
  h264_dec_context_init(context.get());
  auto sets = std::make_unique<h264_param_sets>();
  h264_dec_param_sets_init(sets.get(), width, height);
  for (size_t offset = 0; offset < data.size();) {
    const size_t bytes = list_bytes(data, offset);
    std::vector<uint8_t> list(data.begin() + static_cast<std::ptrdiff_t>(offset),
                              data.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
    offset += bytes;
    h264_dec_set_input(context.get(), list.data(), static_cast<int32_t>(list.size()));
    h264_dec_start_frame_slices(context.get());
    bool picture = false;
    for (int result; (result = h264_dec_next_nal(context.get())) != -1;) {
      if (result != 0) continue;
      h264_dec_clear_errors(context.get());
      const uint8_t type = context->nal.nal_unit_type;
      if (type == 7) {
        const int32_t id = h264_dec_read_sps(context.get(), sets.get());
        if (id >= 0) {
          print_sps(sets->sps[id], context->first_error);
        } else {
          std::printf("{\"nal\": \"sps\", \"error\": %d}\n", context->first_error);
        }
      } else if (type == 8) {
        const int32_t id = h264_dec_read_pps(context.get(), sets.get());
        if (id >= 0) {
          print_pps(sets->pps[id], context->first_error);
        } else {
          std::printf("{\"nal\": \"pps\", \"error\": %d}\n", context->first_error);
        }
      } else if (type == 1 || type == 5) {
        picture = read_and_print_slice(context.get(), sets.get()) || picture;
      }
    }
    // One list is one frame: its last slice header leaves the order-count state.
    if (picture) h264_dec_update_poc_state(context.get(), sets.get());
  }
  return 0;
}
