// The H.264 decoder's algorithm instance (see h264_dec_alg.h).
#include "video/h264/h264_dec_alg.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "media/base/dbg.h"
#include "media/base/os.h"
#include "platform/cpu.h"

namespace {

constexpr h264dec_params kDefaultParams{sizeof(h264dec_params), 1280, 720, {81920, 1, 0}, 0, 0};
constexpr int64_t kSmallArea = 101376;
constexpr int64_t kMbInfoArea = 405504;
constexpr uint32_t kNalRecordBytes = 81944;
constexpr uint32_t kIntraPredBytes = 384;
constexpr uint32_t kContextBytes = 5504;
constexpr uint8_t kIntraStatus = 192;  // status bytes from here: intra or not decoded

// The host places external records on 128-byte blocks; the decoder needs no more.
static_assert(alignof(h264_decoder) <= alg_record_alignment);
static_assert(sizeof(h264dec_instance) <= kContextBytes);

std::atomic<bool> print_switch{false};

const h264dec_params& params_of(const void* params) {
  return params ? *static_cast<const h264dec_params*>(params) : kDefaultParams;
}

// A record's size: the given one, or more when the decoder's layout needs more.
uint32_t at_least(size_t given, size_t needed) {
  return uint32_t(std::max(given, needed));
}

uint8_t* base_of(const alg_mem_rec& record) {
  return static_cast<uint8_t*>(record.base);
}

// Where the macroblock arrays lie: the vectors in record 2, the slice numbers, I_PCM flags
// and concealment map in record 3 (the NAL unit is kept in the decoder record), the row of
// Intra_4x4 modes in record 5, the macroblock information in record 6 and the row of
// coefficient counts in record 9.
h264_dec_memory decoder_memory(const alg_mem_rec* r) {
  return {base_of(r[2]), base_of(r[6]), base_of(r[5]), base_of(r[9]), base_of(r[3])};
}

void release_pictures(h264dec_instance* inst) {
  h264_decoder_free_all_pictures(inst->decoder);
  inst->released = true;
}

void size_pictures(h264dec_instance* inst) {
  h264_decoder* d = inst->decoder;
  h264_decoder_init_in(d, inst->params.width, inst->params.height, platform_cpu_flags(),
                       decoder_memory(inst->records));
  h264_decoder_set_alternative(d, inst->params.alternative_reconstruction != 0,
                               inst->params.alternative_threshold != 0);
  inst->released = false;
}

// At least half of the output picture's macroblocks are intra-coded or not decoded.
bool count_mostly_intra(const h264_decoder* d) {
  const h264dec_output& o = d->output;
  const int32_t mbs = ((o.width + 15) / 16) * ((o.height + 15) / 16);
  int32_t intra = 0;
  for (int32_t i = 0; i < mbs && i < d->mbs_max; ++i)
    if (d->mbs[i].status >= kIntraStatus) ++intra;
  return 2 * intra >= mbs;
}

int32_t decode(h264dec_instance* inst) {
  h264_decoder* d = inst->decoder;
  if (inst->released) size_pictures(inst);
  h264_dec_clear_errors(&d->context);
  dbg_trace1(0, " dec run");
  const int32_t result = h264_decode_access_unit(d, inst->input, inst->input_length);
  if (d->has_output) inst->mostly_intra = count_mostly_intra(d);
  dbg_trace1(uint32_t(result), "h264d-ok");
  if (result != 0 && print_switch.load(std::memory_order_relaxed))
    os_errorf("H.264 dec err %d\n", result);
  return result;
}

// Only a picture of the last access unit counts: a frame that output none (parameter sets
// only, everything dropped) answers 1, so the caller does not show the old picture again.
int32_t output_info(h264dec_instance* inst, vdec_output_info* out) {
  const h264_decoder* d = inst->decoder;
  if (inst->released || !d->has_output || !d->output.y) return 1;
  const h264dec_output& o = d->output;
  const int32_t left = o.crop_left, top = o.crop_top;
  out->y = const_cast<uint8_t*>(o.y) + top * o.stride + left;
  out->u = const_cast<uint8_t*>(o.u) + top / 2 * o.chroma_stride + left / 2;
  out->v = const_cast<uint8_t*>(o.v) + top / 2 * o.chroma_stride + left / 2;
  out->luma_stride = o.stride;
  out->chroma_stride = o.stride / 2;
  out->width = o.width - o.crop_left - o.crop_right;
  out->height = o.height - o.crop_top - o.crop_bottom;
  out->pixel_aspect = h264dec_pixel_aspect(d->sets.active_sps, out->width, out->height);
  out->flags = inst->mostly_intra ? 1 : 0;
  out->bits_consumed = uint32_t(d->context.input.position) * 8;
  out->average = 0;
  return 0;
}

}  // namespace

void h264dec_max_dimensions(int32_t width, int32_t height, int32_t* max_width,
                            int32_t* max_height) {
  const double side = std::sqrt(double(width) * double(height));
  *max_width = int32_t(side * 1.4 + 15) / 16 * 16;
  *max_height = int32_t(side / 1.3 + 15) / 16 * 16;
}

uint32_t h264dec_pixel_aspect(const h264_sps* sps, int32_t width, int32_t height) {
  if (sps && sps->sar_height != 0)
    return uint32_t(uint64_t{sps->sar_width} * 65536u / sps->sar_height);
  if (width <= 0) return 65536;
  if (3 * int64_t{height} >= 2 * int64_t{width})
    return uint32_t(4 * int64_t{height} * 65536 / (3 * int64_t{width}));
  return uint32_t(16 * int64_t{height} * 65536 / (9 * int64_t{width}));
}

void h264dec_alg_set_print(bool on) { print_switch.store(on, std::memory_order_relaxed); }

int h264dec_alg_num_alloc() { return h264dec_record_count; }

int h264dec_alg_alloc(const void* params, const ALG_Fxns**, alg_mem_rec* records) {
  const h264dec_params& p = params_of(params);
  int32_t w = 0, h = 0;
  h264dec_max_dimensions(p.width, p.height, &w, &h);
  const int64_t area = int64_t{w} * h;
  const uint32_t mbs = uint32_t((w / 16) * (h / 16));
  // Where the decoder's arrays need more than the sizes below give (a widest decodable row
  // beyond W'), the record is larger.
  const h264_dec_memory_sizes arrays = h264_decoder_memory_needed(p.width, p.height);
  const uint32_t in = alg_space_internal, ex = alg_space_external;
  const uint32_t keep = alg_attr_persistent, scratch = alg_attr_scratch;
  const alg_mem_rec table[h264dec_record_count] = {
      {uint32_t(sizeof(h264dec_instance)), 8, in, keep, nullptr},
      // The decoder record: parameter-set store, operation pool, picture slots, guard words,
      // the current NAL unit.
      {uint32_t(sizeof(h264_decoder)), 128, ex, keep, nullptr},
      {at_least(size_t((w / 4) * (h / 4) * 4 + 512), arrays.vectors), 128,
       area <= kSmallArea ? in : ex, scratch, nullptr},
      {at_least(2 * mbs + kNalRecordBytes, arrays.per_mb), 128, ex, scratch, nullptr},
      {kIntraPredBytes, 128, in, scratch, nullptr},
      {at_least(size_t(w / 4 * 4), arrays.mode_row), 128, in, scratch, nullptr},
      {at_least(size_t(mbs) * 8, arrays.mb_info), 128, area <= kMbInfoArea ? in : ex, scratch,
       nullptr},
      {0, 128, in, scratch, nullptr},
      {0, 128, in, scratch, nullptr},
      {at_least(size_t((w / 4) * 5 + (w / 8) * 6), arrays.count_row), 128, in, scratch, nullptr},
  };
  std::copy(table, table + h264dec_record_count, records);
  return h264dec_record_count;
}

int h264dec_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance*,
                     const void* params) {
  const ALG_Fxns* fxns = instance->fxns;
  auto* inst = new (instance) h264dec_instance();
  inst->alg.fxns = fxns;
  inst->params = params_of(params);
  inst->params.size = sizeof(h264dec_params);
  std::copy(records, records + h264dec_record_count, inst->records);
  // The guard words take their fixed values here; every access unit checks them.
  inst->decoder = new (records[1].base) h264_decoder();
  size_pictures(inst);
  return h264dec_record_count;
}

int32_t h264dec_alg_control(alg_instance* instance, int32_t command, void* argument) {
  auto* inst = reinterpret_cast<h264dec_instance*>(instance);
  switch (command) {
    case vdec_cmd_reset:
    case vdec_cmd_option:
      return 0;
    case vdec_cmd_decode:
      return decode(inst);
    case vdec_cmd_input: {
      const auto* in = static_cast<const vdec_input*>(argument);
      inst->input = in->data;
      inst->input_length = in->length;
      return 0;
    }
    case vdec_cmd_output:
      return output_info(inst, static_cast<vdec_output_info*>(argument));
    case vdec_cmd_before_delete:
      release_pictures(inst);
      return 0;
    default:
      return 1;
  }
}

int h264dec_alg_free(alg_instance* instance, alg_mem_rec* records) {
  const auto* inst = reinterpret_cast<const h264dec_instance*>(instance);
  std::copy(inst->records, inst->records + h264dec_record_count, records);
  return h264dec_record_count;
}

const ALG_Fxns h264dec_alg = {
    &h264dec_alg,     nullptr, h264dec_alg_alloc, h264dec_alg_control, nullptr, h264dec_alg_free,
    h264dec_alg_init, nullptr, h264dec_alg_num_alloc,
};
