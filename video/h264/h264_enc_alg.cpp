// The H.264 encoder's algorithm instance (see h264_enc_alg.h).
#include "video/h264/h264_enc_alg.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "media/base/dbg.h"
#include "media/base/media_random.h"
#include "media/base/os.h"
#include "platform/cpu.h"
#include "video/codec/plane_psnr.h"
#include "video/codec/vpacket_rx.h"
#include "video/vutil/surface.h"

namespace {

// Stands in for a null params pointer, in both the allocation and the init, so that the two agree
// on the picture size.
constexpr video_enc_params kDefaultParams{sizeof(video_enc_params), 1280, 720, 0, 0};
// Compared with the widened area, not the requested one: 1280x720 widens to 1344x752, or 1010688
// samples, which still keeps record 9 internal.
constexpr int32_t kLargeMotionArea = 1200000;
constexpr int32_t kLargeBitOffset = 32;  // the large bit buffer starts this far into record 10
constexpr int32_t kSliceHeadroom = 48;  // RTP, UDP and IP headers and the framing around a slice
constexpr int32_t kSliceCeiling = 1400;
// Slice limit until a sink with a usable packet size is given by the options or the send command.
constexpr int32_t kStartSliceLimit = 1350;
constexpr uint8_t kStartLoad = 50;
constexpr uint32_t kStartBitRate = 384000;
constexpr int32_t kStartQuantiser = 28;
constexpr int32_t kFillBytes = 128;
constexpr uint8_t kFillByte = 0xAA;

const video_enc_params& params_of(const void* params) {
  return params ? *static_cast<const video_enc_params*>(params) : kDefaultParams;
}

uint32_t space_by_area(int64_t area, int64_t limit) {
  return area <= limit ? alg_space_internal : alg_space_external;
}

// Record 0 holds the instance, then the multi-picture buffer's record.
uint32_t instance_bytes() { return uint32_t((sizeof(h264enc_instance) + 7) & ~size_t{7}); }

// Where the encoder's areas lie in the instance's memory records.
h264_enc_memory memory_of(alg_instance* instance, const alg_mem_rec* records) {
  auto* base = reinterpret_cast<uint8_t*>(instance);
  // The indices must match the order of the table in h264enc_alg_alloc, and the offset into record
  // 10 is included in that record's size there.
  return {records[3].base,
          records[4].base,
          records[8].base,
          records[9].base,
          records[7].base,
          static_cast<uint8_t*>(records[10].base) + kLargeBitOffset,
          records[5].base,
          base + instance_bytes()};
}

// A reset releases every picture; the context forgets them with it, so the next frame is an
// IDR picture and nothing predicts from freed memory.
void forget_pictures(h264enc_instance* e) {
  h264_enc_context& c = e->ctx;
  h264_enc_release_pictures(&c);
  c.frame.coded_any = false;
  c.frame.last_width = 0;
  c.frame.last_height = 0;
  c.frame.since_idr = 0;
  c.frame.damaged = false;
  c.frame.deblock_countdown = 0;
}

int32_t set_options(h264enc_instance* e, const venc_options* o) {
  h264_enc_context& c = e->ctx;
  // Bits in the mask come from the new value, the others keep their state; the halves share no
  // bits, so the sum acts as an OR. Options 0101 with mask 0011 and value 0010 become 0110.
  c.frame.options = (o->option_mask & o->option_value) + (~o->option_mask & c.frame.options);
  if (o->load_present) c.frame.load = uint8_t(o->load);
  // The pointer is kept, not the sink's contents, so the sink must stay valid until another
  // options command replaces it.
  c.output.direct_sink = o->direct_sending ? o->packet_sink : nullptr;
  // A maximum of 48 or less leaves the old limit, which keeps the slice size positive. 1500 gives
  // 1452, capped to 1400; 1200 gives 1152.
  if (o->packet_sink && o->packet_sink->max_packet_bytes > kSliceHeadroom)
    c.frame.slice_bytes = std::min(o->packet_sink->max_packet_bytes - kSliceHeadroom, kSliceCeiling);
  return 1;
}

int32_t set_rate(h264enc_instance* e, rc_params* p) {
  // Raised in the caller's own record, before rc_configure reads it.
  if (p->max_picture_interval < 1) p->max_picture_interval = 1;
  // Converts at a fixed 30 frames a second: 12800 bits per frame give 384000.
  e->ctx.bit_rate = uint32_t(p->bits_per_frame) * 30u;
  e->ctx.picture_interval = p->max_picture_interval;
  e->ctx.packed_interval = uint32_t(p->interval_low) | uint32_t(p->interval_high) << 16;
  rc_configure(&e->ctx.rc, p);
  return 1;
}

int32_t encode(h264enc_instance* e) {
  h264_enc_context& c = e->ctx;
  dbg_trace("h264 enc run");
  // Carried over the start of the output, so that damage noted before this frame is still known
  // when it is coded.
  const bool damaged = c.output.frame_damaged;
  h264_enc_output_frame_start(&c.output, c.output.frame.features);
  c.output.frame_damaged = damaged;
  int32_t result = h264_enc_no_input;
  // The surface is borrowed from the input command and stays set after the run, because the PSNR
  // command reads it again.
  const surface* s = e->input;
  if (s) {
    c.picture_flags = uint16_t(s->flags & surface_aspect_mask);
    const h264_enc_frame_input input{{s->y, s->u, s->v, s->stride, s->chroma_stride},
                                     s->width,
                                     s->height,
                                     s->band};
    result = h264_encode_frame(&c, &input);
  }
  dbg_trace("h264 enc ok ");
  return result;
}

int32_t output_info(h264enc_instance* e, venc_output_info* out) {
  const h264_enc_context& c = e->ctx;
  // Counts the list as it lies in memory, so the 4 bytes in front of each packet and the padding
  // between packets are included. The packets field receives the list's address, not a count.
  out->bits = c.output.list.used_bytes * 8;
  out->packets = c.output.list.area;
  out->keyframe = c.output.list.used_bytes > 0 && c.idr ? 1 : 0;
  return 1;
}

int32_t recon_info(h264enc_instance* e, venc_recon_info* out) {
  const h264_enc_context& c = e->ctx;
  // Here 1 means that there is no reconstruction yet and `out` is untouched; 0 means it is filled.
  // The planes are lent, not copied, and a reset releases them.
  if (!c.has_reference) return 1;
  const h264_enc_picture& p = h264_enc_reconstruction(&c);
  out->y = p.y;
  out->u = p.u;
  out->v = p.v;
  out->luma_stride = int32_t(p.stride_y);
  out->chroma_stride = int32_t(p.stride_c);
  out->width = c.width;
  out->height = c.height;
  return 0;
}

int32_t psnr(h264enc_instance* e, venc_psnr* out) {
  const h264_enc_context& c = e->ctx;
  const surface* s = e->input;
  // The input must still be the surface that was coded: setting the next one first would compare
  // two different pictures. Sizes must match because both planes are walked with the coded
  // dimensions.
  if (!c.has_reference || !s || s->width != c.width || s->height != c.height)
    return 1;
  const h264_enc_picture& p = h264_enc_reconstruction(&c);
  out->y = plane_psnr(p.y, p.stride_y, s->y, s->stride, c.width, c.height);
  out->u = plane_psnr(p.u, p.stride_c, s->u, s->chroma_stride, c.width / 2, c.height / 2);
  out->v = plane_psnr(p.v, p.stride_c, s->v, s->chroma_stride, c.width / 2, c.height / 2);
  return 0;
}

int32_t set_rtp(h264enc_instance* e, const venc_rtp_params* p) {
  h264_enc_rtp_state& rtp = e->ctx.output.rtp;
  // Absent fields keep their value, so a message can change one alone. The sequence number is cut
  // to 16 bits: 70000 becomes 4464.
  if (p->timestamp_present) rtp.timestamp = p->timestamp;
  if (p->ssrc_present) rtp.ssrc = p->ssrc;
  if (p->sequence_present) rtp.sequence = uint16_t(p->sequence);
  if (p->payload_type_present) rtp.payload_type = uint8_t(p->payload_type);
  return 0;
}

int32_t reset(h264enc_instance* e) {
  // Options, bit rate, slice limit and RTP values survive a reset; only the pictures, the frame
  // counter and the rate control start again.
  forget_pictures(e);
  e->ctx.frame.frame_counter = 0;
  h264_enc_rc_init(&e->ctx.rc, e->params.frame_rate);
  return 1;
}

}  // namespace

void codec_max_dimensions(int32_t width, int32_t height, int32_t* max_width, int32_t* max_height) {
  // Only the product of the sides matters, so 1280x720 and 720x1280 both give 1344x752. The
  // product is taken in double, where large sides do not overflow.
  const double side = std::sqrt(double(width) * double(height));
  *max_width = int32_t(std::floor(side * 1.4 + 15.99)) / 16 * 16;
  *max_height = int32_t(std::floor(side / 1.3 + 15.99)) / 16 * 16;
}

int h264enc_alg_num_alloc() { return h264enc_record_count; }

int h264enc_alg_alloc(const void* params, const ALG_Fxns**, alg_mem_rec* records) {
  const video_enc_params& p = params_of(params);
  int32_t w = 0, h = 0;
  // Sizes are computed for the widened picture, the same one h264enc_alg_init gives to the
  // context; both must therefore see the same params.
  codec_max_dimensions(p.width, p.height, &w, &h);
  const int64_t area = int64_t{w} * h;
  const h264_enc_memory_sizes n = h264_enc_memory_needed(w, h);
  const uint32_t in = alg_space_internal, ex = alg_space_external;
  const uint32_t keep = alg_attr_persistent, scratch = alg_attr_scratch;
  // A record's position is its number. The empty records 1, 2 and 6 hold their places so that the
  // indices in memory_of stay right. Record 0 is persistent, as it carries the instance from frame
  // to frame.
  const alg_mem_rec table[h264enc_record_count] = {
      {instance_bytes() + n.pictures, 8, in, keep, nullptr},
      {0, 8, in, scratch, nullptr},
      {0, 8, in, keep, nullptr},
      {n.vectors, 128, space_by_area(area, h264enc_small_area), scratch, nullptr},
      {n.modes, 128, in, scratch, nullptr},
      {n.packet_list, 128, ex, scratch, nullptr},
      {0, 128, in, scratch, nullptr},
      {n.slice_ids, 128, in, scratch, nullptr},
      {n.totals, 128, in, scratch, nullptr},
      {n.records, 128, space_by_area(area, kLargeMotionArea), scratch, nullptr},
      {kLargeBitOffset + n.large_bits, 128, ex, scratch, nullptr},
  };
  std::copy(table, table + h264enc_record_count, records);
  return h264enc_record_count;
}

int h264enc_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance*,
                     const void* params) {
  // Saved first, because constructing the instance in the same memory overwrites it.
  const ALG_Fxns* fxns = instance->fxns;
  auto* e = new (instance) h264enc_instance();
  e->alg.fxns = fxns;
  e->params = params_of(params);
  e->params.size = sizeof(video_enc_params);
  // The widened size replaces the requested one from here on. Passing it through the function
  // again would widen it a second time.
  codec_max_dimensions(e->params.width, e->params.height, &e->params.width, &e->params.height);
  std::copy(records, records + h264enc_record_count, e->records);
  h264_enc_context& c = e->ctx;
  h264_enc_context_init_in(&c, e->params.width, e->params.height, platform_cpu_flags(),
                           memory_of(instance, records));
  // A random SSRC makes a clash with another stream of the session unlikely; the RTP command can
  // replace it.
  c.output.rtp.ssrc = media_random_bits(32);
  c.output.rtp.payload_type = h264_rtp_payload_type_default;
  c.bit_rate = kStartBitRate;
  c.picture_interval = 1;
  c.frame.frame_rate = e->params.frame_rate;
  c.frame.load = kStartLoad;
  c.frame.options = 0;
  c.frame.slice_bytes = kStartSliceLimit;
  c.frame.deblock_countdown = 0;
  c.qp = kStartQuantiser;
  h264_enc_rc_init(&c.rc, e->params.frame_rate);
  // Needs the context set up above, since it releases pictures through it; afterwards the first
  // frame is coded as an IDR picture.
  forget_pictures(e);
  return h264enc_record_count;
}

int32_t h264enc_alg_control(alg_instance* instance, int32_t command, void* argument) {
  auto* e = reinterpret_cast<h264enc_instance*>(instance);
  // Return values are not uniform: reset, options, rate, input and output answer 1 when done,
  // while reconstruction, PSNR, RTP and the mode word answer 0.
  switch (command) {
    case venc_cmd_reset:
    case venc_cmd_before_delete:
      return reset(e);
    case venc_cmd_options:
      return set_options(e, static_cast<const venc_options*>(argument));
    case venc_cmd_rate:
      return set_rate(e, static_cast<rc_params*>(argument));
    case venc_cmd_input:
      e->input = static_cast<const venc_input*>(argument)->picture;
      return 1;
    case venc_cmd_recon:
      return recon_info(e, static_cast<venc_recon_info*>(argument));
    case venc_cmd_encode:
      return encode(e);
    case venc_cmd_output:
      return output_info(e, static_cast<venc_output_info*>(argument));
    case venc_cmd_packetise:
      // With a direct sink set, the list is left alone and the command counts as done.
      if (e->ctx.output.direct_sink) return 0;
      return h264enc_send_packet_list(e, static_cast<const venc_packet_sink*>(argument));
    case venc_cmd_psnr:
      return psnr(e, static_cast<venc_psnr*>(argument));
    case venc_cmd_rtp:
      return set_rtp(e, static_cast<const venc_rtp_params*>(argument));
    case venc_cmd_codec_value:
      e->ctx.frame.mode_word = *static_cast<const uint32_t*>(argument);
      return 0;
    default:
      return 1;
  }
}

int h264enc_alg_free(alg_instance* instance, alg_mem_rec* records) {
  const auto* e = reinterpret_cast<const h264enc_instance*>(instance);
  // Hands back the records noted at init. They are read from the instance itself, so record 0 must
  // still be intact; pictures are not released here.
  std::copy(e->records, e->records + h264enc_record_count, records);
  return h264enc_record_count;
}

int32_t h264enc_send_packet_list(h264enc_instance* e, const venc_packet_sink* sink) {
  h264_enc_context& c = e->ctx;
  // Takes effect on frames coded after this one; the list being sent is already cut into packets.
  if (sink->max_packet_bytes > kSliceHeadroom)
    c.frame.slice_bytes = std::min(sink->max_packet_bytes - kSliceHeadroom, kSliceCeiling);
  const h264_enc_packet_list& list = c.output.list;
  int32_t result = 0;
  int32_t offset = 0;
  for (int32_t number = 1; offset < list.used_bytes; ++number) {
    // Checked before lengths is indexed, and it ends the walk if the lengths do not add up to
    // used_bytes.
    if (number > list.count || number > h264_enc_packet_list_entries) {
      os_errorf("h.264 too many packets\n");
      return 1;
    }
    const int32_t length = list.lengths[number - 1];
    uint8_t* packet = list.area + offset + 4;
    // A packet lies behind 4 bytes and is padded to a multiple of 4: length 101 moves the offset
    // by 104 + 4 = 108. The step comes before the size test, so a refused packet is skipped and
    // the next one is still found.
    offset += ((length + 3) & ~3) + 4;
    // The sink's buffer must take the packet whole: one that does not fit is refused like
    // one above the maximum, never copied past the buffer's end.
    const int32_t room = sink->packet_buffer && sink->send ? sink->packet_buffer_bytes : 0;
    if (length > sink->max_packet_bytes || length > room) {
      os_errorf("h.264 generated too big packet len=%d pnum=%d of %d\n", length, number,
                list.count);
      result = 1;
      continue;
    }
    // The fill goes first so that the packet overwrites it; behind a packet shorter than 128 bytes
    // the buffer then holds the fill byte, not the previous packet's data.
    std::memset(sink->packet_buffer, kFillByte, size_t(std::min(kFillBytes, room)));
    std::memcpy(sink->packet_buffer, packet, size_t(length));
    // Sets the RTP marker bit on the frame's last packet, in the sink's copy only. If that packet
    // was refused, no other one gets the bit.
    if (offset >= list.used_bytes && length > 1) sink->packet_buffer[1] |= 0x80;
    uint32_t scratch = 0;
    sink->send(sink->user, sink->packet_buffer, length, &scratch);
  }
  return result;
}

// Entries are positional, so each function must keep its slot; the null ones are hooks this
// encoder does not provide.
const ALG_Fxns h264enc_alg = {
    &h264enc_alg,     nullptr, h264enc_alg_alloc, h264enc_alg_control, nullptr, h264enc_alg_free,
    h264enc_alg_init, nullptr, h264enc_alg_num_alloc,
};
