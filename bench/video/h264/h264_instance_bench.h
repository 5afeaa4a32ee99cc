// bench/video/h264/h264_instance_bench.h: what the H.264 peer benchmarks share when they drive
// the encoder instance: one picture through its commands, and its packets as an Annex B access
// unit (the peers' input) and as a packet list (our decoder's input).
#pragma once
#include <cstdint>
#include <vector>

#include "media/engine/alg.h"
#include "media/engine/venc_commands.h"
#include "video/codec/vpacket_rx.h"
#include "video/vutil/surface.h"

// Codes one picture; the sink's owner collects the packets it is given.
inline void h264_instance_encode_picture(alg_handle handle, surface* picture,
                                         venc_packet_sink* sink) {
  ALG_activate(handle);
  venc_options options{0, 0, 0, 0, 1, 50, sink, 0};
  (void)ALG_control(handle, venc_cmd_options, &options);
  venc_input input{0, picture};
  (void)ALG_control(handle, venc_cmd_input, &input);
  (void)ALG_control(handle, venc_cmd_encode, nullptr);
  venc_output_info info{};
  (void)ALG_control(handle, venc_cmd_output, &info);
  if (info.bits > 0) {
    (void)ALG_control(handle, venc_cmd_packetise, sink);
    venc_recon_info recon{};
    (void)ALG_control(handle, venc_cmd_recon, &recon);
  }
  ALG_deactivate(handle);
}

// Single-NAL-unit RTP packets (12-byte header first) as one Annex B access unit and as one
// packet list.
inline void h264_instance_pack(const std::vector<std::vector<uint8_t>>& packets,
                               std::vector<uint8_t>* annex_b, std::vector<uint8_t>* list) {
  for (const std::vector<uint8_t>& packet : packets) {
    annex_b->insert(annex_b->end(), {0, 0, 0, 1});
    annex_b->insert(annex_b->end(), packet.begin() + 12, packet.end());
    const size_t at = list->size();
    list->resize(at + 4);
    h264_packet_list_put_header(list->data() + at, uint16_t(packet.size()));
    list->insert(list->end(), packet.begin(), packet.end());
    list->resize((list->size() + 3) & ~size_t{3}, 0);
  }
  const size_t at = list->size();
  list->resize(at + 4);
  h264_packet_list_put_header(list->data() + at, h264_packet_list_end);
}
