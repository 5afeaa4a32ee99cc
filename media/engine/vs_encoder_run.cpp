// The video encoder object's run: the picture from the frame input, field or frame coding,
// the packets the algorithm makes handed on with their send times, the pacing model, the
// reports and the reconstruction output.
#include <algorithm>
#include <cstring>

#include "media/base/os.h"
#include "media/engine/vs_encoder_internal.h"
#include "media/base/vs_log.h"
#include "media/engine/vstream.h"
#include "media/engine/vstream_request.h"
#include "media/engine/vstream_run.h"

namespace {

// One buffer for every encoder (runs are serialised under vsm): a word of headroom for the
// non-real-time clock word, then the packet area. Under the prefix flag the area starts with
// the prefix word and the codec writes one word further on.
alignas(16) uint8_t packet_space[vs_encoder_word_bytes + vs_encoder_packet_bytes];
uint8_t* const packet_area = packet_space + vs_encoder_word_bytes;

constexpr uint32_t kKeyPictureRuns = 27000;
constexpr uint32_t kRefreshMsPerTick = 33;
constexpr uint32_t kDefaultQuality = 50;
constexpr uint32_t kSkipOptions = 0x22;
constexpr uint32_t kPeriodicOptions = 0x2022;
constexpr uint32_t kPeriodicExtra = 0x10;
constexpr uint32_t kSuspendedOptions = 0x2002;
constexpr uint32_t kRepeatedPicture = 8;
constexpr uint32_t kFieldPicture = 0x80;  // a picture that leaves the last frame number
// Contains the kFieldPicture bit, 0x80, which both second-field values lack. last_frame_number
// therefore moves on the second field, and the first field cannot make the second look like a
// repeated picture.
constexpr uint32_t kFirstField = 0x280;
constexpr uint32_t kSecondFieldAfterPackets = 0xB00;
constexpr uint32_t kSecondFieldAlone = 0x302;
constexpr uint32_t kFrameOptionMask = 0x3BFF;
constexpr uint32_t kFigure = 128;
constexpr uint32_t kPrefixFigure = 124;
constexpr uint32_t kPrefixFirst = 4;
// Covers the kPrefixRefresh bit too, so a key picture reads 3 whether or not a refresh is pending.
constexpr uint32_t kPrefixKey = 3;
constexpr uint32_t kPrefixRefresh = 1;
constexpr uint32_t kPrefixMarker = 8;
constexpr int32_t kRtpHeaderBytes = 8;  // as far as the timestamp

// Pacing.
constexpr int64_t kBucketFree = 5600;
// Also the smallest divisor in vs_encoder_pace, so a rate of zero cannot divide by zero.
constexpr int64_t kMinPacingRate = 8000;
constexpr int64_t kMaxDelayMs = 2048;
constexpr int64_t kMaxPacingRate = 8000000;

void put_be32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}
uint32_t get_be32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

bool has_prefix(const vs_encoder* e) {
  return (e->flags & vs_encoder_prefix) != 0;
}
uint8_t* codec_area(const vs_encoder* e) {
  return packet_area + (has_prefix(e) ? vs_encoder_word_bytes : 0);
}
// 1920 bytes, or 1916 under the prefix flag, so the prefix word and the largest packet together
// still fit the area.
int32_t codec_area_bytes(const vs_encoder* e) {
  return vs_encoder_packet_bytes - (has_prefix(e) ? vs_encoder_word_bytes : 0);
}

// The key request stays set until a key picture comes out of the algorithm, so one error keeps
// asking through empty and non-key pictures.
void count_error(vs_encoder* e) {
  ++e->report.errors;
  e->requests |= vs_encoder_request_key;
}

void deliver(const vs_packet_port::output& output, const uint8_t* bytes, int32_t length,
             uint32_t figure, uint32_t timing) {
  if (!output.connected || !output.peer || !output.peer->deliver) return;
  output.peer->deliver(output.peer->owner, bytes, length, figure, timing);
}

// The algorithm's packet call-up: one RTP packet, in the sink's buffer or (direct sending)
// wherever the algorithm keeps it.
void vs_encoder_packet_dispatch(void* user, uint8_t* packet, int32_t length, uint32_t*) {
  auto* e = static_cast<vs_encoder*>(user);
  const uint32_t now = vs_time_ms();
  const uint32_t send = vs_encoder_pace(&e->pacing, now, length);
  // Two 16-bit millisecond times in one word: now in the upper half, the send time in the lower.
  // With now 0x12345 and send 0x12350 the word is 0x23452350. Both halves wrap after 65536 ms.
  const uint32_t timing = (now << 16) + (send & 0xFFFF);
  if (!packet || length <= 0) {
    vs_log(e->header.id, 1, "encoder dropped an empty packet (%d bytes)", length);
    count_error(e);
    return;
  }
  // 0x80 is RTP version 2 with no padding, extension or contributing sources.
  if ((e->flags & vs_encoder_rtp_checked) && packet[0] != 0x80) {
    // Zero-filled and copied by length, so a packet shorter than four bytes can be printed without
    // reading past its end.
    uint8_t head[4] = {};
    std::memcpy(head, packet, std::min<size_t>(4, static_cast<size_t>(length)));
    os_exitf("Generated bad packet %2.2x %2.2x %2.2x %2.2x\n", head[0], head[1], head[2], head[3]);
  }
  // The second output gets the bare packet. This must come before the steps below, which may clear
  // the timestamp in the same buffer.
  deliver(e->packet_out[1], packet, length, kFigure, timing);

  const bool non_real_time = (static_cast<uint32_t>(e->header.id) & vs_object_non_real_time) != 0;
  uint8_t* rtp = packet;
  const uint8_t* buffer = packet;
  int32_t delivered = length;
  if (e->packet_out[0].connected) {
    // The prefix and clock words go in front of the packet, and split mode rewrites its
    // timestamp: then the packet must sit in the object's buffer, behind the headroom.
    if (has_prefix(e) || non_real_time || e->split_encode) {
      rtp = codec_area(e);
      if (packet != rtp) {
        // A packet kept elsewhere by the algorithm may exceed the buffer. It is then lost to the
        // first output and left out of the delivery counts, though the second output was already
        // offered it.
        if (length > codec_area_bytes(e)) {
          vs_log(e->header.id, 1, "encoder dropped a packet of %d bytes", length);
          count_error(e);
          return;
        }
        std::memmove(rtp, packet, static_cast<size_t>(length));
      }
    }
    uint32_t figure = kFigure;
    uint8_t* start = rtp;
    if (has_prefix(e)) {
      start = packet_area;
      // The top bit of RTP byte 1 is the marker bit. It is merged into the written word alone, so
      // prefix_word stays clean of it for the next packet.
      put_be32(start, e->prefix_word | ((length > 1 && (rtp[1] & 0x80)) ? kPrefixMarker : 0));
      delivered += vs_encoder_word_bytes;
      figure = kPrefixFigure;
    }
    if (e->split_encode && length >= kRtpHeaderBytes) std::memset(rtp + 4, 0, 4);
    if (non_real_time) {
      // With or without a prefix, this lands on the first byte of packet_space, giving the order
      // clock, prefix, RTP. A 1000-byte packet with both words goes out as 1008 bytes with figure
      // 120.
      start -= vs_encoder_word_bytes;
      put_be32(start, vs_nrt_clock_90k());
      delivered += vs_encoder_word_bytes;
      figure -= vs_encoder_word_bytes;
    }
    buffer = start;
    deliver(e->packet_out[0], buffer, delivered, figure, timing);
    // Cleared after the first hand-over, so later packets of the same picture go out without the
    // first-packet bit.
    if (has_prefix(e)) e->prefix_word &= ~kPrefixFirst;
  }
  e->report.bytes_delivered += static_cast<uint32_t>(delivered);
  ++e->report.packets_delivered;
  // Includes the added words. vs_encoder_rate_update compares this sum with its threshold at the
  // end of a window.
  e->pacing.bits_sent += int64_t{delivered} * 8;
  // Read from rtp rather than from the start of the delivered bytes, so the words in front do not
  // shift the header fields.
  if (length >= kRtpHeaderBytes) {
    e->last_sequence = (uint32_t{rtp[2]} << 8) | rtp[3];
    e->last_timestamp = get_be32(rtp + 4);
  }
}

// Splits an interleaved picture without copying: doubled strides and half the height pick every
// other line. A 352x480 picture with stride 352 becomes two 352x240 fields with stride 704, the
// second starting 352 bytes further on. The second field's options depend on whether the first
// produced any bits.
void encode_fields(vs_encoder* e, const surface* picture) {
  surface field = *picture;
  field.height = static_cast<int16_t>(picture->height / 2);
  field.stride = static_cast<int16_t>(picture->stride * 2);
  field.chroma_stride = static_cast<int16_t>(picture->chroma_stride * 2);
  bool first_packets = vs_encoder_encode_picture(e, &field, kFirstField);
  field.y += picture->stride;
  field.u += picture->chroma_stride;
  field.v += picture->chroma_stride;
  (void)vs_encoder_encode_picture(e, &field,
                                  first_packets ? kSecondFieldAfterPackets : kSecondFieldAlone);
}

bool is_interlaced_size(const surface* picture) {
  return picture->width == 352 && (picture->height == 480 || picture->height == 576);
}

}  // namespace

// A leaky bucket in bits: what stands above 5600 bits, divided by the rate, is the wait in
// milliseconds. With 13600 bits in the bucket and a rate of 64000, the delay is 125 ms. The
// packet's own bits are added afterwards and so delay its successors.
uint32_t vs_encoder_pace(vs_encoder_pacing* p, uint32_t now_ms, int32_t length) {
  int64_t delay = (p->bucket * 1000 - kBucketFree * 1000) / std::max(p->rate, kMinPacingRate);
  delay = std::clamp<int64_t>(delay, 0, kMaxDelayMs);
  uint32_t send = now_ms + static_cast<uint32_t>(delay);
  // The signed difference keeps working when the millisecond clock wraps. Send times must not run
  // backwards, or packets would be scheduled out of order.
  if (static_cast<int32_t>(send - p->last_send_ms) < 0) send = p->last_send_ms;
  p->last_send_ms = send;
  p->bucket = std::min(p->bucket + int64_t{length} * 8, p->bucket_cap);
  return send;
}

void vs_encoder_rate_update(vs_encoder_pacing* p) {
  // Drains one run's share, 36/1024 of the rate: 2250 bits at 64000. This happens on each call,
  // while the rate itself is judged once per window.
  p->bucket = std::max<int64_t>(0, p->bucket - p->rate * 36 / 1024);
  if (++p->frames < vs_encoder_pacing_window_runs) return;
  // One bit per window, newest lowest, set when key pictures were requested in that window.
  p->history <<= 1;
  if (p->key_requests > 0) {
    p->history |= 1;
    p->rate = std::max(p->rate * 3 / 4, p->base_rate);
  }
  // Growth needs two windows in a row without key requests and enough traffic to show the rate is
  // used. With a base rate of 64000 that means more than 32000 bits sent; a rate of 128000 then
  // rises to 129000.
  if ((p->history & 3) == 0 && p->bits_sent / 2 > std::max(p->base_rate / 4, kMinPacingRate))
    p->rate = std::min({p->rate * 129 / 128, p->base_rate * 4, kMaxPacingRate});
  p->bits_sent = 0;
  p->frames = 0;
  p->key_requests = 0;
}

void vs_encoder_send_report(vs_encoder* e) {
  if (vs_encoder_stats_fn callback = vs_encoder_stats_callback())
    callback(e->header.id, &e->report);
  // Cleared even without a callback. The run counter is in the report, so this also restarts the
  // reporting period.
  e->report = {};
}

bool vs_encoder_encode_picture(vs_encoder* e, surface* picture, uint32_t options) {
  uint32_t quality = kDefaultQuality;
  // A skipped picture still passes through the whole command sequence, with the skip options
  // added. The call may also replace the default quality.
  if (vs_skip_decision(&e->header, 0, &quality)) {
    ++e->header.skipped;
    options |= kSkipOptions;
  }
  if (has_prefix(e) && e->refresh_interval != 0) {
    uint32_t now = vs_time_ms();
    // A signed difference: the timer may start a little after the tick's time.
    if (int64_t{static_cast<int32_t>(now - e->last_refresh_ms)} >
        int64_t{e->refresh_interval} * kRefreshMsPerTick) {
      e->requests |= e->refresh_is_key ? vs_encoder_request_key : vs_encoder_request_refresh;
      e->last_refresh_ms = now;
    }
  }
  if ((e->periodic_options & 1) && vs_every_sixth_tick())
    options |= kPeriodicOptions | ((e->periodic_options & 2) ? kPeriodicExtra : 0);
  if (e->suspended) options |= kSuspendedOptions;
  const uint32_t frame_number = e->frame_in.peer ? e->frame_in.peer->frame_counter : 0;
  // Zero means the source has no peer or no counted frame yet; it is treated like a frame number
  // already coded.
  if (frame_number == 0 || frame_number == e->last_frame_number) options |= kRepeatedPicture;

  e->sink.max_packet_bytes = std::min(e->max_packet_bytes, codec_area_bytes(e));
  e->sink.user = e;
  e->sink.packet_buffer = codec_area(e);
  e->sink.send = vs_encoder_packet_dispatch;
  e->sink.packet_buffer_bytes = codec_area_bytes(e);
  // Pending requests share the bit space of the options and are merged in here. They stay in
  // e->requests, so one that is not met is sent again with the next picture.
  venc_options frame{0,
                     e->annexes,
                     kFrameOptionMask,
                     options | e->requests,
                     1,
                     static_cast<int32_t>(quality),
                     &e->sink,
                     static_cast<uint8_t>(has_prefix(e) ? 0 : 1)};
  (void)vs_encoder_control(e, venc_cmd_options, &frame);
  venc_input input{0, picture};
  (void)vs_encoder_control(e, venc_cmd_input, &input);
  if (vs_encoder_control(e, venc_cmd_encode, nullptr) != 0) {
    vs_encoder_debug_line(e->header.id, "vstream encoder error");
    count_error(e);
  }
  // Zeroed first, so if the query leaves it untouched the picture counts as empty.
  venc_output_info output{};
  (void)vs_encoder_control(e, venc_cmd_output, &output);
  // Leaves before any request is cleared or the frame number is stored, so the next picture still
  // carries both.
  if (output.bits <= 0) {
    ++e->report.pictures_empty;
    if (e->split_encode) console_printf(e->header.id, "split encode no packets generated");
    return false;
  }
  if (!(options & kFieldPicture)) e->last_frame_number = frame_number;
  ++e->report.pictures_coded;
  if (output.keyframe) {
    e->frames_since_key = 0;
    e->requests &= ~(vs_encoder_request_key | vs_encoder_request_resume);
  } else {
    e->requests &= ~vs_encoder_request_resume;
  }
  if (has_prefix(e)) {
    // Must be built before packetising, as the dispatch puts it in front of packets, and before
    // the refresh request is cleared, as it reads that bit.
    e->prefix_word = e->prefix_base | kPrefixFirst | (output.keyframe ? kPrefixKey : 0) |
                     ((e->requests & vs_encoder_request_refresh) ? kPrefixRefresh : 0);
    put_be32(packet_area, e->prefix_word);
  }
  int32_t result = vs_encoder_control(e, venc_cmd_packetise, &e->sink);
  e->requests &= ~vs_encoder_request_refresh;
  if (result != 0) {
    vs_log(e->header.id, 0, "encoder packetization error %d", result);
    // Comes after the key request was cleared above, so the new request survives to the next
    // picture. The picture still counts as coded and the function returns true.
    count_error(e);
  }
  e->recon_valid = vs_encoder_control(e, venc_cmd_recon, &e->recon) == 0;
  return true;
}

void vs_encoder_run(vs_object* object, int) {
  // The cast relies on the object header being the record's first member.
  auto* e = reinterpret_cast<vs_encoder*>(object);
  if (++e->frames_since_key > kKeyPictureRuns) e->requests |= vs_encoder_request_key;
  if (!e->frame_in.connected || !e->frame_in.peer) {
    // Asked for on each run without a source, so coding begins with a key request once one is
    // connected.
    e->requests |= vs_encoder_request_key;
    return;
  }
  if (++e->report.runs >= vs_encoder_report_period_runs) vs_encoder_send_report(e);
  // Runs before the picture is fetched, so the bucket drains even on runs that bring no picture.
  vs_encoder_rate_update(&e->pacing);

  vs_frame_port::output* source = e->frame_in.peer;
  vs_frame_request request;
  // Asks for the size of the last picture received; split mode, also learned from that picture,
  // fixes the class at 1.
  vs_frame_request_init(&request, e->input_size, e->split_encode ? 1 : e->request_class);
  if (source->request) source->request(source->owner, &request);
  surface* picture = nullptr;
  if (source->get_picture && source->get_picture(source->owner, &picture) && picture) {
    if (!surface_validate(picture, "ENC")) {
      os_errorf("Encoder surface validation failed\n");
      return;
    }
    // The snapshot facility does not exist in this system: a snapshot request stays pending.
    e->split_encode = picture->band != 0;
    e->input_size = vs_frame_size(picture->width, picture->height);
    // The cap is one bit per pixel or a quarter of the rate, whichever is larger: 101376 bits for
    // 352x288 at 64000. Set before coding, because the packets of this picture are paced against
    // it.
    e->pacing.bucket_cap = std::max(int64_t{picture->width} * picture->height, e->pacing.rate / 4);
    if (is_interlaced_size(picture))
      encode_fields(e, picture);
    else
      (void)vs_encoder_encode_picture(e, picture, 0);
  } else if (e->split_encode) {
    console_printf(e->header.id, "split encode no surface");
  }
  ++e->recon_out.frame_counter;
  // Done after coding, so this run's picture still had the suspended options. The next one goes
  // without them and carries the resume request.
  if (e->resume_pending) {
    e->requests |= vs_encoder_request_resume;
    e->suspended = 0;
    e->resume_pending = 0;
  }
}

// Hands out a view of the algorithm's own planes without copying. The surface belongs to the
// encoder and is overwritten by the next call.
bool vs_encoder_get_recon(void* owner, surface** picture) {
  auto* e = static_cast<vs_encoder*>(owner);
  if (e->header.broken || !e->recon_valid || !e->recon.y) return false;
  surface& s = e->recon_surface;
  s = {};
  s.width = static_cast<int16_t>(e->recon.width);
  s.height = static_cast<int16_t>(e->recon.height);
  s.stride = static_cast<int16_t>(e->recon.luma_stride);
  s.chroma_stride = static_cast<int16_t>(e->recon.luma_stride / 2);
  s.y = e->recon.y;
  s.u = e->recon.u;
  s.v = e->recon.v;
  *picture = &s;
  return true;
}
