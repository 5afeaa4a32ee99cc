// h264_encode: the H.264 encoder's command-line driver. First form: the parameter sets alone.
// Usage: h264_encode --parameter-sets --size WxH [--rate BPS] [--interval N]
//                    [--packed-interval W] [--aspect CODE] [--poc-type 0|2] [--band WORD]
//                    [--corvane] -o FILE
// Writes the SPS and PPS through the packet list and stores the list's used bytes (per packet:
// 16-bit big-endian length, 0xBE, 0xEF, the RTP packet, zero padding to 4 bytes) in FILE.
// --aspect is the display-aspect code of the input picture (0 none, 1 4:3, 2 16:9, 3 square
// samples), --band the input picture's band word (split input), --corvane the compatible mode.
// Exit 0 on success, 2 on bad arguments, 1 when FILE cannot be written.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "video/h264/h264_enc_param_sets.h"
#include "video/h264/h264_enc_rtp.h"
#include "video/vutil/surface.h"

namespace {

struct options {
  bool parameter_sets = false;
  h264_enc_sequence sequence{0, 0, 0, 0, 384000, 1, 0, 0};
  const char* output = nullptr;
};

bool parse_size(const char* text, int32_t* width, int32_t* height) {
  char* end = nullptr;
  const long w = std::strtol(text, &end, 10);
  if (!end || *end != 'x') return false;
  const long h = std::strtol(end + 1, &end, 10);
  if (*end || w <= 0 || h <= 0 || w > surface_width_max || h > surface_height_max) return false;
  *width = int32_t((w + 15) / 16 * 16);
  *height = int32_t((h + 15) / 16 * 16);
  return true;
}

bool parse(int argc, char** argv, options* out) {
  h264_enc_sequence& sequence = out->sequence;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    const auto number = [&] { return std::strtoul(argv[++i], nullptr, 0); };
    if (argument == "--parameter-sets") {
      out->parameter_sets = true;
    } else if (argument == "--size" && has_value) {
      if (!parse_size(argv[++i], &sequence.width, &sequence.height)) return false;
    } else if (argument == "--rate" && has_value) {
      sequence.bit_rate = uint32_t(number());
    } else if (argument == "--interval" && has_value) {
      sequence.picture_interval = int32_t(number());
      if (sequence.picture_interval < 1) sequence.picture_interval = 1;
    } else if (argument == "--packed-interval" && has_value) {
      sequence.packed_interval = uint32_t(number());
    } else if (argument == "--aspect" && has_value) {
      sequence.picture_flags = uint16_t((number() & 7) << surface_aspect_shift);
    } else if (argument == "--poc-type" && has_value) {
      const unsigned long type = number();
      if (type != 0 && type != 2) return false;
      if (type == 0) sequence.features |= h264_feature_poc_type0;
    } else if (argument == "--band" && has_value) {
      sequence.band = uint16_t(number());
    } else if (argument == "--corvane") {
      sequence.features |= h264_feature_compatible;
    } else if (argument == "-o" && has_value) {
      out->output = argv[++i];
    } else {
      return false;
    }
  }
  return out->parameter_sets && sequence.width > 0 && out->output;
}

}  // namespace

int main(int argc, char** argv) {
  options chosen;
  if (!parse(argc, argv, &chosen)) {
    std::fprintf(stderr,
                 "usage: h264_encode --parameter-sets --size WxH [--rate BPS] [--interval N] "
                 "[--packed-interval W] [--aspect CODE] [--poc-type 0|2] [--band WORD] "
                 "[--corvane] -o FILE\n");
    return 2;
  }
  const int32_t capacity = int64_t{chosen.sequence.width} * chosen.sequence.height > 101376
                               ? h264_enc_packet_list_large
                               : h264_enc_packet_list_small;
  std::vector<uint8_t> list_memory(size_t(h264_enc_packet_list_bytes(capacity)));
  static h264_enc_output output;  // large: its bit buffer is embedded
  h264_enc_output_init(&output, list_memory.data(), capacity);
  h264_enc_output_frame_start(&output, chosen.sequence.features);
  (void)h264_enc_write_parameter_sets(&output, &chosen.sequence);

  FILE* file = std::fopen(chosen.output, "wb");
  if (!file) return 1;
  const size_t used = size_t(output.list.used_bytes);
  const bool written = std::fwrite(list_memory.data(), 1, used, file) == used;
  return std::fclose(file) == 0 && written ? 0 : 1;
}
