// video/h264/h264_enc_rtp.h: the H.264 encoder's output. Every NAL unit the encoder finishes
// in its bit buffer (parameter sets, one per slice) goes through h264_enc_nal_to_rtp at once:
// emulation prevention in place, a 12-byte RTP header in front, then either the frame's packet
// list (an h264_packet_list of video/codec/vpacket_rx.h, sent later by command 12), the direct
// sink, or, in the compatible mode with a direct sink, a 4-byte check value and the STAP-A /
// FU-A packetiser (RFC 6184 packetization-mode 1). The encoder context embeds an
// h264_enc_output; the frame and slice layers keep its `frame` state current.
// Threads: the video engine thread of the encoder instance; sends run on it too.
// Ownership: the packet list's memory (h264_enc_packet_list_bytes) and the sink belong to the
// owner; the sink must outlive the frame it is set for.
#pragma once
#include <cstddef>
#include <cstdint>

#include "video/h264/h264_enc_bits.h"

struct venc_packet_sink;  // media/base/venc_commands.h

// Feature flags of the frame that this layer reads.
constexpr uint32_t h264_feature_compatible = 0x100;  // ids 19/2, check value, STAP-A / FU-A
constexpr uint32_t h264_feature_poc_type0 = 0x200;
constexpr uint32_t h264_feature_skip_coded = 0x1000;

constexpr int32_t h264_enc_packet_list_small = 131072;
constexpr int32_t h264_enc_packet_list_large = 262144;  // pictures above 101376 samples
constexpr int32_t h264_enc_packet_list_entries = 128;   // length slots; 127 packets are stored
// Memory of a packet list: the packet area, then the 16-bit length list.
constexpr int32_t h264_enc_packet_list_bytes(int32_t capacity) {
  return capacity + 2 * h264_enc_packet_list_entries;
}

constexpr uint8_t h264_rtp_payload_type_default = 105;  // used when the payload type is 0
constexpr int32_t h264_nal_warn_bytes = 1450;           // packet-list path: warned, still stored
constexpr int32_t h264_compatible_packet_max = 1400;    // STAP-A limit of the compatible mode
constexpr int32_t h264_compatible_fu_threshold = 1380;  // units above it are fragmented
constexpr int32_t h264_compatible_fu_piece = 1350;

// One coded frame's packets: framing word (L = 12 + NAL unit size, big-endian, 0xBE, 0xEF),
// the RTP packet, zero padding to 4 bytes; lengths[k] = L of packet k.
struct h264_enc_packet_list {
  uint8_t* area;
  int32_t capacity;  // bytes of `area`
  uint16_t* lengths;
  int32_t count;
  int32_t used_bytes;  // the packet bytes of the frame
};

struct h264_enc_rtp_state {
  uint32_t timestamp;  // one per frame; the frame layer advances it
  uint32_t ssrc;
  uint16_t sequence;     // of the next packet
  uint8_t payload_type;  // 0: 105
};

// The compatible mode's aggregate, assembled in the sink's packet buffer.
struct h264_enc_aggregate {
  uint16_t length;  // bytes including the RTP header; 0: empty
  uint16_t count;   // NAL units in it
  bool single;      // already turned into a single NAL unit packet
};

// What the frame and slice layers keep current for this layer.
struct h264_enc_frame_state {
  uint32_t features;  // the frame's feature flags
  bool idr;
  int32_t qp;
  int32_t slice_end_x;  // macroblock x position in pixels after the slice (0 at a row end)
  int32_t rc_quantiser;    // the rate control's quantiser and its counted macroblocks,
  int32_t rc_macroblocks;  // printed when a 128th packet is refused
};

struct h264_enc_output_stats {
  int32_t refused_list_full;    // the packet area could not take the packet
  int32_t refused_list_count;   // a 128th packet
  int32_t refused_sink_buffer;  // larger than the sink's packet buffer
  int32_t refused_sink_max;     // larger than the sink's maximum (direct path)
  int32_t too_big_warnings;     // NAL units above 1450 bytes on the packet-list path
};

struct h264_enc_output {
  h264_enc_bits bits;
  h264_enc_packet_list list;
  h264_enc_rtp_state rtp;
  h264_enc_aggregate aggregate;
  const venc_packet_sink* direct_sink;  // null: packets go to the list
  h264_enc_frame_state frame;
  // The frame lost a NAL unit (a refused packet): the frame that follows predicts from a
  // picture the far end does not have, so the encoder codes it as an IDR picture.
  bool frame_damaged;
  h264_enc_output_stats stats;
};

// An empty writer on the embedded bit buffer, the packet list over `list_memory`
// (h264_enc_packet_list_bytes(capacity) bytes), RTP state zero, no sink.
void h264_enc_output_init(h264_enc_output* output, uint8_t* list_memory, int32_t capacity);
// Start of a frame: an empty packet list and aggregate, no damage; the features are the frame's.
void h264_enc_output_frame_start(h264_enc_output* output, uint32_t features);

// Inserts emulation-prevention bytes into the RBSP at buffer[1..n] in place (00 00 0x with x
// 0..3 becomes 00 00 03 0x); returns the new length. A buffer without a match is not touched.
// The buffer needs room for n + (n - 1) / 2 bytes from position 1.
int32_t h264_enc_emulation_prevention(uint8_t* buffer, int32_t n);
// The compatible mode's check value of a NAL unit: its bytes as little-endian 32-bit words
// (the last partial word zero-filled above), summed, plus 0x01000000.
uint32_t h264_enc_nal_check_value(const uint8_t* bytes, int32_t length);

// The NAL unit at bits.buffer[0..n] (header byte and n RBSP bytes) to RTP; `last` marks the
// last NAL unit of the picture. Returns its bits: 8 x (NAL unit size after emulation
// prevention), 8 x (size + 4) in the compatible mode, 0 when it was refused (packet list full,
// a 128th packet, larger than the sink's buffer or maximum), which marks the frame damaged.
int32_t h264_enc_nal_to_rtp(h264_enc_output* output, int32_t n, bool last);
// The same for a NAL unit already escaped in bits.buffer (n bytes behind the header byte), as
// the frame level hands it to its NAL sink.
int32_t h264_enc_escaped_nal_to_rtp(h264_enc_output* output, int32_t n, bool last);
// The encoder's entry: the NAL unit whose RBSP length the bit writer holds.
int32_t h264_enc_emit_nal(h264_enc_output* output, int32_t n, bool last);

// Packet `index` of the frame's list (its RTP packet) with its length, null past the end.
const uint8_t* h264_enc_list_packet(const h264_enc_packet_list* list, int32_t index,
                                    int32_t* length);

// The compatible packetiser: a NAL unit of `length` bytes, check value included.
int32_t h264_enc_packetise_stap_fu(h264_enc_output* output, uint8_t* nal, int32_t length,
                                   bool last);
// Turns an aggregate holding one NAL unit into a single NAL unit packet (once).
void h264_enc_single_nal_packet(h264_enc_output* output);
void h264_enc_single_nal_entry(h264_enc_output* output);
