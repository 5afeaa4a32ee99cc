// Fuzzes the H.264 decoder's parameter sets: the input is a sequence of NAL units, each behind
// a 16-bit big-endian length, framed into one packet list. Byte 0 picks the creation size
// (small, 1280x720 or 1920x1088, where the built-in sets come in). SPS and PPS units are
// parsed; after each PPS its id is activated and, when that works, the slice group map is
// built for a change cycle taken from the input and walked with the next-macroblock rule.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/h264_fuzz_list.h"
#include "video/h264/h264_dec_context.h"
#include "video/h264/h264_dec_intake.h"
#include "video/h264/h264_dec_param_sets.h"

namespace {

constexpr size_t maximum_input_bytes = 64 * 1024;
constexpr int32_t creation_sizes[3][2] = {{176, 144}, {1280, 720}, {1920, 1088}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > maximum_input_bytes) return 0;
  std::vector<uint8_t> list = h264_fuzz_list(data + 1, size - 1, true);
  auto context = std::make_unique<h264dec_context>();
  auto sets = std::make_unique<h264_param_sets>();
  const int32_t* creation = creation_sizes[data[0] % 3];
  h264_dec_param_sets_init(sets.get(), creation[0], creation[1]);
  h264_dec_set_input(context.get(), list.data(), static_cast<int32_t>(list.size()));
  while (h264_dec_next_nal(context.get()) != -1) {
    if (context->nal.nal_unit_type == 7) (void)h264_dec_read_sps(context.get(), sets.get());
    if (context->nal.nal_unit_type != 8) continue;
    // An id out of range (-1) asks for PPS 2, which brings in the built-in sets.
    const int32_t id = h264_dec_read_pps(context.get(), sets.get());
    if (!h264_dec_activate_parameter_sets(context.get(), sets.get(), id < 0 ? 2u : uint32_t(id))) {
      continue;
    }
    if (!h264_dec_init_fmo(context.get(), sets.get(), data[0] >> 2)) continue;
    int32_t visited = 0;
    for (int32_t mb = 0; mb < sets->pic_size_in_mbs; ++mb) {
      if (h264_dec_slice_group_of(context.get(), sets.get(), mb) < 0) __builtin_trap();
      if (h264_dec_next_mb_in_slice_group(sets.get(), mb) > sets->pic_size_in_mbs) {
        __builtin_trap();
      }
      ++visited;
    }
  }
  h264_decoder_check_marker(context.get(), "fuzz");
  return 0;
}
