// The video decoder object's run: crop smoothing, reports, frame pulls and decoding, the
// quality estimate, repair requests and enhancement; and the frame output's picture fetch.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "media/base/os.h"
#include "media/engine/vs_decoder.h"
#include "media/engine/vs_decoder_internal.h"
#include "media/base/vs_log.h"
#include "media/base/vs_mem.h"
#include "video/vutil/vs_surface.h"
#include "media/engine/vstream.h"
#include "media/engine/vstream_internal.h"
#include "media/engine/vstream_run.h"

namespace {

// Frames are composed here; shared by all decoders, whose runs vsm serialises.
alignas(16) uint8_t frame_buffer[vpacket_rx_frame_bytes];

// Attempts are numbered 1 to 4 and passed to get_frame; a picture flagged as a repeat does not use
// one up, so a run can pull more than four times.
constexpr int32_t kAttempts = 4;
// A receiver that keeps handing repeated-decode pictures cannot hold a run forever.
constexpr int32_t kPullsMax = 64;
constexpr int32_t kReadyRuns = 30;
constexpr int32_t kFormatReportRuns = 6;
constexpr int32_t kNoFrameRunsLimit = 240;
// Starting at -660 gives a stream that has just delivered a grace period: 901 empty runs pass
// before the counter exceeds 240, but only 241 after a penalty has put it back to 0.
constexpr int32_t kNoFrameAfterFrame = -660;
constexpr int32_t kRunsSinceIntraLimit = 27000;
constexpr int32_t kQualityMin = -50;
constexpr int32_t kQualityMax = 20;
constexpr int32_t kBackOffMax = 600;
constexpr int32_t kRequestsPerAdaptation = 8;
constexpr int32_t kPostFilterAreaMax = 407040;
constexpr int32_t kUpscaleWidthMax = 1280;
constexpr int32_t kUpscaleHeightMax = 864;
constexpr int32_t kHoldCountMax = 15;
// The two weights add up to 256, the divisor in smooth_crop, so a crop that equals its target
// stays put.
constexpr int32_t kCropKeep = 245;
constexpr int32_t kCropStep = 11;

// Picture info bits (command 10).
constexpr uint32_t kInfoIntra = 1;
constexpr uint32_t kInfoRepeat = 2;
constexpr uint32_t kInfoField = 4;
constexpr uint32_t kInfoAnnounce = 0x80;
constexpr uint32_t kReportFlagsField = 0x12;
constexpr uint32_t kReportFlagsRepeat = 4;
constexpr uint32_t kReportFlagsUpscaleCleared = 2;

// Saturates, so an extreme rate cannot wrap to a negative number when it is narrowed.
int32_t clamp_int32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The decoded picture as a surface over the algorithm's planes.
surface decoded_surface(const vs_decoder* d) {
  // No pixels are copied: the planes stay the algorithm's, and fields not set here are zero.
  surface s{};
  s.width = static_cast<int16_t>(d->picture.width);
  s.height = static_cast<int16_t>(d->picture.height);
  s.stride = static_cast<int16_t>(d->picture.luma_stride);
  s.chroma_stride = static_cast<int16_t>(d->picture.chroma_stride);
  s.y = d->picture.y;
  s.u = d->picture.u;
  s.v = d->picture.v;
  return s;
}

void smooth_crop(vs_decoder* d) {
  bool moved = false;
  for (int i = 0; i < 4; ++i) {
    // Each run covers 11/256 of the remaining distance: from 0 toward 65536 the first step gives
    // 2816. Rounding stops the glide up to 11 units short, so an edge rising to 65536 rests at
    // 65525; vs_decoder_get_frame rounds the right and bottom edges up to make good the
    // difference.
    int64_t next =
        (int64_t{kCropKeep} * d->crop[i] + int64_t{kCropStep} * d->crop_target[i] + 128) / 256;
    moved |= next != d->crop[i];
    d->crop[i] = static_cast<int32_t>(next);
  }
  // The crop is applied at fetch time, so a moving crop changes the output even when nothing new
  // was decoded.
  if (moved) ++d->frame_out.frame_counter;
}

void send_report(vs_decoder* d) {
  vs_decoder_report& r = d->report;
  vpacket_rx_stats stats{};
  {
    // Network threads feed the same receiver, so the lock covers this read; it is released before
    // the application's callback runs.
    vs_packet_rx_guard rx_guard;
    if (d->receiver) d->receiver_ops->get_stats(d->receiver, &stats);
  }
  const int64_t runs = std::max<int64_t>(r.runs, 1);
  // Reading and zeroing in one atomic step means bytes added meanwhile by a network thread count
  // toward the next report instead of being lost.
  const uint32_t bytes = std::atomic_ref<uint32_t>(d->intake_bytes).exchange(0);
  const uint32_t packets = std::atomic_ref<uint32_t>(d->intake_packets).exchange(0);
  r.bytes = bytes;
  r.packets = static_cast<uint16_t>(packets);
  r.mean_offset = static_cast<int32_t>(stats.mean_offset);
  r.jitter = stats.jitter;
  r.dropped = static_cast<uint16_t>(r.dropped + stats.dropped);
  r.last_sequence = static_cast<uint32_t>(stats.last_sequence);
  r.ssrc = stats.ssrc;
  r.last_timestamp = stats.last_timestamp;
  r.payload_type = static_cast<uint32_t>(stats.last_payload_type);
  r.flags |= static_cast<uint32_t>(stats.flags);
  r.delay = static_cast<uint32_t>(stats.delay_ms);
  // 64 bits: at 1280 x 720 the product below passes 2^31 in an ordinary report.
  d->bit_rate = clamp_int32(int64_t{bytes} * 240 / runs);
  // Macroblocks of 256 pixels per 30 runs, based on the creation size, not the picture's. With
  // 1280 x 720 and a picture decoded in every run this is 30 * 3600 = 108000. Both rates feed the
  // floor in vs_decoder_adapt_backoff.
  d->macroblock_rate = clamp_int32(int64_t{r.decoded} * 30 * d->width * d->height / (runs * 256));
  // The decoded size must be saved before the enhanced size replaces it below.
  r.decoded_width = r.width;
  r.decoded_height = r.height;
  r.decoded_aspect = r.aspect;
  if (d->enhancement_active && d->enhanced) {
    r.width = static_cast<uint32_t>(d->enhanced->width);
    r.height = static_cast<uint32_t>(d->enhanced->height);
    // After a horizontal-only upscale the scale is 128, so an aspect of 65536 is reported as
    // 32768: twice the pixels across, each half as wide.
    r.aspect = static_cast<uint32_t>(uint64_t{r.aspect} * d->aspect_scale / vs_decoder_aspect_unit);
  }
  if (vs_decoder_stats_fn callback = vs_decoder_stats_callback()) callback(d->header.id, &r);
  d->first_report_sent = 1;
  vs_decoder_clear_report(d);
}

// Takes the decoded picture's record (command 10) after one decode.
void take_picture(vs_decoder* d, bool decode_error, int32_t* delta, bool* repeat) {
  d->picture = {};
  d->picture_valid = ALG_control(d->alg, vdec_cmd_output, &d->picture) == 0;
  if (!d->picture_valid) return;
  const uint32_t info = d->picture.flags;
  if (!decode_error) ++*delta;
  // A damaged intra picture still counts for the back-off, but only an error-free one restores
  // full quality and cancels the need for repair. Zeroing the delta also drops penalties collected
  // earlier in the same run.
  if (info & kInfoIntra) {
    ++d->intra_pictures;
    if (!decode_error) {
      d->output_ready = 1;
      d->quality = kQualityMax;
      d->repair_need = 0;
      d->runs_since_intra = 0;
      *delta = 0;
    }
  }
  const auto width = static_cast<uint32_t>(d->picture.width);
  const auto height = static_cast<uint32_t>(d->picture.height);
  // The rotations keep the fields from cancelling out: a plain XOR would give 640 x 480 and 480 x
  // 640 the same value.
  const uint32_t hash = width ^ std::rotl(height, 11) ^ std::rotl(d->picture.pixel_aspect, 22);
  if (hash != d->format_hash) d->format_changed = 1;
  d->format_hash = hash;
  d->report.width = width;
  d->report.height = height;
  d->report.aspect = d->picture.pixel_aspect;
  d->enhancement_threshold = d->picture.average;
  (void)d->enhance_ops->set_threshold(d->enhancement_threshold);
  if (info & kInfoField) d->report.flags |= kReportFlagsField;
  if (info & kInfoRepeat) {
    d->report.flags |= kReportFlagsRepeat;
    *repeat = true;
  }
  if (info & kInfoAnnounce) vs_report_error(d->header.id, vs_decoder_event_picture_bit7, 0);
  // The enhanced surface was made from the previous picture. enhance() does nothing while one
  // exists, so freeing it here is what lets the new picture be enhanced.
  vs_decoder_free_enhanced(d);
}

// Up to four frame pulls, each decoded; returns the quality delta of the run.
int32_t decode_frames(vs_decoder* d) {
  const uint32_t time = vs_decoder_time_90k(d);
  int32_t delta = 0;
  int32_t attempt = 1;
  for (int pulls = 0; attempt <= kAttempts && pulls < kPullsMax && !d->header.broken; ++pulls) {
    int32_t length = 0;
    int32_t event = vpacket_rx_event_none;
    int got = 0;
    {
      // The lock covers the pull only. Decoding happens after it is released, so packet intake is
      // not held up by the decoder.
      vs_packet_rx_guard rx_guard;
      // A pull skipped here leaves got at 0 and is handled below like an empty receiver.
      if (!((d->skip_option & 1) && vs_every_sixth_tick())) {
        d->receiver_ops->set_delay(d->receiver, d->delay_mode, d->delay_value);
        got = d->receiver_ops->get_frame(d->receiver, frame_buffer, vpacket_rx_frame_bytes, &length,
                                         static_cast<int32_t>(time), attempt);
        d->receiver_ops->take_event(d->receiver, &event);
      }
    }
    if (event != vpacket_rx_event_none) {
      ++d->repair_need;
      if (vs_decoder_debug_enabled())
        vs_log(d->header.id, 1, "Decoder 0x%x receive buffer error %d",
               static_cast<uint32_t>(d->header.id), event);
      // The broken flag ends the loop at its next test; a frame already pulled in this pass is
      // still decoded.
      if (event == 14) {
        os_errorf("Marking decoder broken due to vpacket fatal error %x\n", event);
        vs_decoder_mark_broken(d);
      }
    }
    if (!got || length <= 0 || length > vpacket_rx_frame_bytes) {
      // Running dry after a later attempt is normal and costs nothing; only a shortage at attempt
      // 1 counts toward the limit.
      if (attempt == 1 && ++d->no_frame_runs > kNoFrameRunsLimit) {
        d->no_frame_runs = 0;
        delta -= 2;
        ++d->repair_need;
      }
      break;
    }
    d->no_frame_runs = kNoFrameAfterFrame;
    vdec_input input{frame_buffer, length};
    (void)ALG_control(d->alg, vdec_cmd_input, &input);
    vdec_prepare prepare{};
    (void)ALG_control(d->alg, vdec_cmd_prepare, &prepare);
    const int32_t result = ALG_control(d->alg, vdec_cmd_decode, nullptr);
    if (result > vdec_result_fatal_above) {
      os_errorf("VStream decoder object marked broken, error was %d\n", result);
      vs_decoder_mark_broken(d);
    }
    ++d->report.decoded;
    ++d->frame_out.frame_counter;
    if (result != 0) {
      vs_profile_set_values_label(&d->header.profile, static_cast<uint32_t>(result),
                                  d->frame_out.frame_counter, "decerror");
      ++d->report.errors;
      ++d->repair_need;
      // This assigns rather than subtracts: two good pictures, an error and another good non-intra
      // picture give 1, 2, -5, -4.
      delta = -5;
    }
    bool repeat = false;
    take_picture(d, result != 0, &delta, &repeat);
    if (!repeat) ++attempt;
  }
  return delta;
}

void request_repair(vs_decoder* d) {
  // Past the limit every run adds to the need, until an error-free intra picture resets the count.
  if (++d->runs_since_intra > kRunsSinceIntraLimit) ++d->repair_need;
  d->hold_off = std::max(d->hold_off - 1, 0);
  // Sending a request does not clear repair_need, so requests repeat until a clean intra picture
  // arrives. With a back-off of 30 they go out every 30th run that gets this far.
  if (d->repair_need <= 0 || d->hold_off != 0 || !d->packet_in.connected) return;
  vs_packet_port::output* peer = d->packet_in.peer;
  if (!peer || !peer->back_channel) return;
  // Taken before the adaptation below, so a changed back-off first applies after the next request.
  d->hold_off = d->back_off;
  ++d->requests;
  peer->back_channel(peer->owner, 0);
  vs_decoder_adapt_backoff(d);
}

// Writes `make` into a new surface; null (and nothing left) when it cannot be made or the
// filter refused it, so no unwritten surface is ever handed on.
template <typename Fill>
surface* filtered(int32_t width, int32_t height, const char* name, Fill fill) {
  surface* s = vs_surface_create(width, height, name);
  if (!s) return nullptr;
  if (fill(s)) return s;
  vs_free(s);
  return nullptr;
}

void enhance(vs_decoder* d) {
  d->enhancement_active = d->enhancement_on;
  if (d->enhanced || !d->picture_valid || !d->enhancement_active) return;
  const int32_t w = d->picture.width;
  const int32_t h = d->picture.height;
  if (w <= 0 || h <= 0) return;
  const surface decoded = decoded_surface(d);
  surface* post = nullptr;
  // The post-filter is limited to H.263 and by area: 704 x 576 (405504) qualifies, 720 x 576
  // (414720) does not.
  if ((d->flags & vs_decoder_h263_any) && int64_t{w} * h <= kPostFilterAreaMax) {
    post = filtered(w, h, "postfilter", [&](surface* s) {
      return d->enhance_ops->postprocess_apply(&decoded, s, d->enhancement_threshold) != 0;
    });
  }
  int32_t up_w = 0;
  int32_t up_h = 0;
  int32_t scale = vs_decoder_aspect_unit;
  // The first size that fits wins. 640 x 360 doubles to 1280 x 720; 352 x 480 is too tall to
  // double but narrow enough (187 < 192) to become 704 x 480; 640 x 480 grows by half to 960 x
  // 720; 1280 x 720 fits none and is not upscaled.
  if (2 * w <= kUpscaleWidthMax && 2 * h <= kUpscaleHeightMax) {
    up_w = 2 * w;
    up_h = 2 * h;
  } else if (2 * w <= kUpscaleWidthMax && w * 256 / h < 192) {
    up_w = 2 * w;
    up_h = h;
    scale = vs_decoder_aspect_unit / 2;
  } else if (3 * w / 2 <= kUpscaleWidthMax && 3 * h / 2 <= kUpscaleHeightMax) {
    up_w = 3 * w / 2;
    up_h = 3 * h / 2;
  }
  // The post-filtered picture keeps the decoded shape, so the unit scale holds unless an upscale
  // succeeds.
  d->aspect_scale = vs_decoder_aspect_unit;
  d->enhanced = post;
  if (up_w == 0) return;
  d->report.flags &= ~kReportFlagsUpscaleCleared;
  const surface* source = post ? post : &decoded;
  surface* up = filtered(up_w, up_h, "enhance", [&](surface* s) {
    return d->enhance_ops->upscale_dispatch(source, s) != 0;
  });
  if (!up) return;  // the post-filtered picture (if any) stays
  // The post-filtered surface was the upscaler's source, so it can go only now.
  vs_free(post);
  d->enhanced = up;
  d->aspect_scale = scale;
}

}  // namespace

void vs_decoder_update_quality(vs_decoder* d, int32_t delta) {
  // The gap between the thresholds keeps the state from flickering: from 20, runs at -5 report
  // degraded on the tenth, at -30, and quality must then climb to 6 before good is reported.
  d->quality = std::clamp(d->quality + delta, kQualityMin, kQualityMax);
  switch (d->quality_state) {
    case 0:
      if (d->quality < -25) {
        d->quality_state = 1;
        vs_report_error(d->header.id, vs_decoder_event_degraded, 0);
      }
      break;
    case 1:
      if (d->quality > 5) {
        d->quality_state = 0;
        vs_report_error(d->header.id, vs_decoder_event_good, 0);
      }
      break;
    case 2:
      if (d->quality > -27) {
        d->quality_state = 1;
        vs_report_error(d->header.id, vs_decoder_event_degraded, 0);
      }
      break;
    default:
      os_exitf("vs_decoder_update_quality : bad state! %d\n", d->quality_state);
  }
}

void vs_decoder_adapt_backoff(vs_decoder* d) {
  if (d->requests < kRequestsPerAdaptation) return;
  // The divisor is kept at 1 or more because the macroblock rate can be zero. For example, 1080000
  // / 108000 gives 10 bits per macroblock and a floor of 30, so halving a back-off of 45 yields
  // 30, not 22.
  const int32_t bits_per_macroblock = d->bit_rate / std::max(d->macroblock_rate, 1);
  const int32_t floor = bits_per_macroblock < 5 ? 45 : bits_per_macroblock <= 18 ? 30 : 15;
  if (d->intra_pictures <= 1)
    d->back_off = std::min(d->back_off * 2, kBackOffMax);
  else if (d->intra_pictures >= 6)
    d->back_off = std::max(d->back_off / 2, floor);
  d->requests = 0;
  d->intra_pictures = 0;
}

void vs_decoder_run(vs_object* object, int pass) {
  // The cast relies on the header being the first member of vs_decoder.
  auto* d = reinterpret_cast<vs_decoder*>(object);
  // Done before the connection and pause checks, so a zoom keeps gliding without new pictures.
  smooth_crop(d);
  if (!d->packet_in.connected) return;
  if (!d->first_run_seen) {
    d->first_run_seen = 1;
    vs_report_error(d->header.id, vs_decoder_event_connected, 0);
  }
  if (d->paused) {
    if (vs_tick_count() % 4 == 0) ++d->frame_out.frame_counter;
    return;
  }
  // Output opens after 30 counted runs even if no clean intra picture has arrived.
  if (++d->report.runs >= kReadyRuns) d->output_ready = 1;
  // A report is due on the 121st run, as soon as the first picture exists, or after a format
  // change once six runs are counted. It goes out before this run's decoding, so it covers earlier
  // decodes.
  if (d->report.runs > vs_decoder_report_period_runs ||
      (!d->first_report_sent && d->picture_valid) ||
      (d->format_changed && d->report.runs >= kFormatReportRuns))
    send_report(d);
  // A skipped run only raises the repair need; the request itself waits for a later full run.
  if (static_cast<uint32_t>(pass) & 8) {
    ++d->header.skipped;
    ++d->repair_need;
    return;
  }
  // decode_frames issues its ALG_control commands directly, so the algorithm must stay active
  // until it returns.
  ALG_activate(d->alg);
  const int32_t delta = decode_frames(d);
  vs_decoder_update_quality(d, delta);
  vs_post_decode_hook();
  ALG_deactivate(d->alg);
  // Follows decoding so that a clean intra picture from this run can cancel the request.
  request_repair(d);
  // A snapshot request has no facility to serve it.
  enhance(d);
}

bool vs_decoder_get_frame(void* owner, surface** picture) {
  auto* d = static_cast<vs_decoder*>(owner);
  // The surface handed out is the decoder's single output record pointing into existing planes, so
  // the next fetch overwrites it.
  if (d->header.broken || !d->picture_valid || !d->output_ready) return false;
  const vdec_output_info& p = d->picture;
  if (p.luma_stride != 2 * p.chroma_stride)
    os_exitf("bad vs_decoder get frame strides flags=%x s1=%d s2=%d op_w=%d h=%d\n", d->flags,
             p.luma_stride, p.chroma_stride, p.width, p.height);
  const surface source = d->enhanced ? *d->enhanced : decoded_surface(d);
  const int64_t w = source.width;
  const int64_t h = source.height;
  // Edges are forced even so the half-size chroma planes line up. With a width of 1280 and a
  // fraction of 65525, the product gives 1279, and the extra 1 makes it 1280.
  const auto edge = [](int64_t size, int32_t fraction, int32_t extra) {
    return static_cast<int32_t>(((size * fraction >> 16) + extra) & ~int64_t{1});
  };
  const int32_t left = edge(w, d->crop[0], 0);
  const int32_t top = edge(h, d->crop[1], 0);
  // The cap matters for odd sizes: a full-width crop of 355 would round to 356, past the picture,
  // and is held to 354.
  const int32_t right = std::min(edge(w, d->crop[2], 1), static_cast<int32_t>(w & ~1));
  const int32_t bottom = std::min(edge(h, d->crop[3], 1), static_cast<int32_t>(h & ~1));
  surface& out = d->output;
  // Saved before the copy below overwrites them, because the flags carry over from one fetch to
  // the next.
  const uint16_t flags = out.flags;
  out = source;
  out.width = static_cast<int16_t>(std::max(right - left, 0));
  out.height = static_cast<int16_t>(std::max(bottom - top, 0));
  out.y = source.y + left + source.stride * top;
  out.u = source.u + left / 2 + source.chroma_stride * (top / 2);
  out.v = source.v + left / 2 + source.chroma_stride * (top / 2);
  out.alpha_y = nullptr;
  out.alpha_uv = nullptr;
  out.band = 0;

  uint16_t next = flags & ~uint16_t{SURFACE_INTERLACED};
  if (p.flags & kInfoField) next |= SURFACE_INTERLACED;
  const uint32_t state = p.flags & surface_state_bits;
  if (state) {
    next = static_cast<uint16_t>((next & ~(surface_state_bits | surface_decoder_marker)) |
                                 (state & (~state + 1)));  // the lowest set bit
    d->hold_count = 0;
  } else {
    next &= ~surface_state_bits;
  }
  // Counts fetches, not runs: started at 1, it returns to 0 after fifteen, or earlier when a
  // picture brings a state bit.
  if (d->hold_count > 0) {
    next |= surface_decoder_marker;
    if (++d->hold_count > kHoldCountMax) d->hold_count = 0;
  }
  out.flags = next;
  *picture = &out;
  return true;
}
