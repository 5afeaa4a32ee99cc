// The compatible mode's packetiser: NAL units (check value included) aggregated into STAP-A
// packets of up to 1400 bytes, long ones cut into FU-A fragments, all assembled in the direct
// sink's packet buffer.
#include <algorithm>
#include <cstring>

#include "media/base/os.h"
#include "media/base/venc_commands.h"
#include "video/codec/rtp_header.h"
#include "video/h264/h264_enc_rtp.h"
#include "video/h264/h264_enc_rtp_internal.h"

namespace {

constexpr uint8_t nal_type_stap_a = 24;
constexpr uint8_t nal_type_fu_a = 28;
constexpr int32_t stap_header_bytes = rtp_fixed_header_bytes + 1;  // and the indicator
constexpr int32_t fu_header_bytes = rtp_fixed_header_bytes + 2;    // indicator, FU header

void send_aggregate(h264_enc_output* output) {
  h264_enc_single_nal_packet(output);
  h264_enc_send(output, output->aggregate.length);
  output->aggregate = {};
}

// A unit the sink's buffer cannot take. The sequence number still moves on, so that the far
// end sees the loss; a pending aggregate still goes out, with the marker when this was the
// picture's last unit.
int32_t refuse(h264_enc_output* output, int32_t packet_bytes, bool last) {
  os_errorf("h.264 packet larger than the sink's buffer len=%d buffer=%d\n", packet_bytes,
            h264_enc_sink_room(output));
  h264_enc_refuse(output, &output->stats.refused_sink_buffer);
  ++output->rtp.sequence;
  if (last && output->aggregate.length) {
    output->direct_sink->packet_buffer[1] |= 0x80;
    send_aggregate(output);
  }
  return 0;
}

int32_t send_fragments(h264_enc_output* output, const uint8_t* nal, int32_t length, bool last) {
  uint8_t* packet = output->direct_sink->packet_buffer;
  for (int32_t offset = 1; offset < length;) {
    const int32_t piece = std::min(h264_compatible_fu_piece, length - offset);
    const bool end = offset + piece == length;
    h264_enc_write_rtp_header(output, packet, last && end);
    packet[12] = uint8_t((nal[0] & 0xe0) | nal_type_fu_a);
    packet[13] = uint8_t((offset == 1 ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1f));
    std::memcpy(packet + fu_header_bytes, nal + offset, size_t(piece));
    h264_enc_send(output, fu_header_bytes + piece);
    offset += piece;
  }
  if (length > output->bits.capacity - 128)
    os_errorf("Encoded corvane packet really too big %d (%d %d) :-(\n", length,
              int32_t(output->frame.features & h264_feature_skip_coded),
              output->frame.idr ? 1 : 0);
  return 8 * length;
}

}  // namespace

int32_t h264_enc_packetise_stap_fu(h264_enc_output* output, uint8_t* nal, int32_t length,
                                   bool last) {
  const venc_packet_sink* sink = output->direct_sink;
  h264_enc_aggregate& aggregate = output->aggregate;
  if (output->frame.slice_end_x != 0)
    os_errorf("Corvane-mode row split into multiple slices! xp=%d len=%d\n",
              output->frame.slice_end_x, length);
  const bool fragmented = length > h264_compatible_fu_threshold;
  // The largest packet this unit needs on its own: refused before anything pending moves.
  const int32_t alone = fragmented
                            ? fu_header_bytes + std::min(h264_compatible_fu_piece, length - 1)
                            : stap_header_bytes + 2 + length;
  if (alone > h264_enc_sink_room(output)) return refuse(output, alone, last);
  const int32_t room = std::min(h264_compatible_packet_max, h264_enc_sink_room(output));
  if (aggregate.length && aggregate.length + length + 2 > room) send_aggregate(output);

  if (fragmented) {
    if (aggregate.length) send_aggregate(output);
    return send_fragments(output, nal, length, last);
  }

  uint8_t* packet = sink->packet_buffer;
  if (!aggregate.length) {
    h264_enc_write_rtp_header(output, packet, false);
    packet[12] = uint8_t((nal[0] & 0xe0) | nal_type_stap_a);
    aggregate.length = stap_header_bytes;
  }
  packet[aggregate.length] = uint8_t(length >> 8);
  packet[aggregate.length + 1] = uint8_t(length);
  std::memcpy(packet + aggregate.length + 2, nal, size_t(length));
  aggregate.length = uint16_t(aggregate.length + 2 + length);
  ++aggregate.count;
  if (last) {
    packet[1] |= 0x80;
    send_aggregate(output);
  }
  return 8 * length;
}

void h264_enc_single_nal_packet(h264_enc_output* output) {
  h264_enc_aggregate& aggregate = output->aggregate;
  if (aggregate.count != 1 || aggregate.single) return;
  uint8_t* packet = output->direct_sink->packet_buffer;
  std::memmove(packet + rtp_fixed_header_bytes, packet + stap_header_bytes + 2,
               size_t(aggregate.length - stap_header_bytes - 2));
  aggregate.length = uint16_t(aggregate.length - 3);
  aggregate.single = true;
}

void h264_enc_single_nal_entry(h264_enc_output* output) { h264_enc_single_nal_packet(output); }
