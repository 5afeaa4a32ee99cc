// video/codec/h263_packetiser.h: cuts one coded H.263 picture into RTP packets: RFC 2190
// (mode A from a picture or group start, mode B from a macroblock), RFC 4629 (formerly RFC
// 2429), or raw chunks without a header. While coding, the encoder records in a packet-info
// buffer the bit positions of the picture start, of every group and of every macroblock, and
// the picture's end; packet boundaries are chosen among them so that packets come close to
// the size limit and preferably start at a group. The buffer's header also keeps the
// stream's RTP state, advanced per picture from the temporal reference.
// Threads: the video engine thread, inside the encoder or the packet streamer; an info buffer
// belongs to one encoder.
// Ownership: the info buffer and the packet buffer are the caller's; `send` gets the packet
// buffer back for the duration of the call only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "media/base/venc_commands.h"

struct h263_enc_state;

// Entry mark bits in word 0 (the low 24 bits are the bit position in the picture).
constexpr uint32_t h263_entry_start = 0x40000000u;  // picture or group start
constexpr uint32_t h263_entry_end_bit = 0x80000000u;
constexpr uint32_t h263_entry_end = 0xC0000000u;    // the picture's end
constexpr uint32_t h263_entry_position_mask = 0xffffff;

// One boundary candidate. word1 of a macroblock entry: group x 16384 + macroblock in the
// group x 32 + quantiser; 0 for marks.
struct packet_info_entry {
  uint32_t word0;
  uint32_t word1;
};

struct h263_packet_info_header {
  uint32_t init_word;          // given at initialisation; not read here
  int32_t last_tr;             // -1 before the first picture
  int32_t sequence;            // its low 16 bits are sent
  uint32_t ssrc;
  uint32_t picture_info;       // SRC << 21 | I << 20 | U << 19 | S << 18 | A << 17
  const uint8_t* coded_data;   // the picture's bitstream
  uint32_t timestamp;
  int32_t payload_type;        // -1 means 34
  int32_t entry_count;         // entries appended for this picture
  int32_t entry_capacity;      // entries the buffer holds
  uint32_t dropped_packets;    // packets too big to send, over the stream's life
};

// The header and, behind it in the same buffer, the entries.
struct h263_packet_info {
  h263_packet_info_header header;
  packet_info_entry* entries() { return reinterpret_cast<packet_info_entry*>(this + 1); }
  const packet_info_entry* entries() const {
    return reinterpret_cast<const packet_info_entry*>(this + 1);
  }
};
static_assert(sizeof(h263_packet_info) % alignof(packet_info_entry) == 0);

constexpr int32_t h263_payload_type_default = 34;
// One picture interval on the 90 kHz clock at 29.97 Hz.
constexpr uint32_t h263_ticks_per_tr = 3003;

// Bytes of an info buffer for pictures up to width x height: the header and one entry per
// macroblock, per group (one per macroblock row at most) and for the picture start and end.
size_t h263_packet_info_size(int width, int height);

// Lays out an info header over `bytes` of buffer: random sequence number, SSRC and timestamp,
// last TR -1, payload type -1, no entries.
void rtp_timing_init(h263_packet_info* info, size_t bytes, uint32_t init_word,
                     const uint8_t* coded_data);
// Starts a picture: advances the timestamp from the 10-bit TR ((TR - last TR) AND 0x3ff steps
// of 3003, shifted right by `shift`; the first picture only records its TR), stores the info
// word and empties the entries. Returns the header's size.
int rtp_timestamp_step_tr(h263_packet_info* info, int tr, uint32_t picture_info, int shift);
int rtp_timestamp_from_tr(h263_packet_info* info, int tr, uint32_t picture_info);
// Appends an entry; false (nothing written) when the buffer is full.
[[nodiscard]] bool h263_packet_info_append(h263_packet_info* info, uint32_t word0,
                                           uint32_t word1);

enum class h263_payload_format : uint8_t { rfc2190, rfc4629 };

// Where packets are assembled and sent. `packet` holds at least the size limit.
struct h263_packet_target {
  void* user;
  uint8_t* packet;
  int32_t size_limit;  // bytes, RTP header included
  venc_send_fn send;
};

// The packetisers return 0 when every packet of the picture was sent, 1 when the picture could
// not be cut (no info buffer or data: "Packetization data null!\n"; no end mark among the
// first 8000 entries: "Packetization end seek failed\n"; more than 50,000 entries scanned:
// "H.263 packetize timed out!\n") or a packet was too big for the limit (its message, the
// packet counted in dropped_packets, the rest of the picture still sent).
[[nodiscard]] int h263_packetise_streamer(h263_packet_info* info, const h263_packet_target& target,
                                          h263_payload_format format);
// Header-less chunks of at most size limit - 32 bytes that together make the picture.
[[nodiscard]] int h263_packetise_chunks(h263_packet_info* info, const h263_packet_target& target);

// The encoder's command 12, on its info buffer. A picture whose bit writer failed sends
// nothing and gives 1.
[[nodiscard]] int h263_packetise(h263_enc_state* state, const venc_packet_sink& sink);
[[nodiscard]] int h263_packetise_last(h263_enc_state* state, const venc_packet_sink& sink);
[[nodiscard]] int h263_packetise_raw(h263_enc_state* state, const venc_packet_sink& sink);

// One packet from bit `start` to bit `end`; `last` sets the marker. 0 sent (or nothing to
// send), 1 too big for the limit (message, counted).
[[nodiscard]] int h263_packetise_mode_a(h263_packet_info* info, uint32_t start, uint32_t end,
                                        bool last, const h263_packet_target& target);
[[nodiscard]] int h263_packetise_mode_b(h263_packet_info* info, uint32_t start, uint32_t end,
                                        bool last, const h263_packet_target& target,
                                        uint32_t start_word1);
[[nodiscard]] int h263_packetise_rfc2429(h263_packet_info* info, uint32_t start, uint32_t end,
                                         bool last, const h263_packet_target& target);

// The picture info word of a coded picture's header (byte-aligned PSC at `data`): source
// format, picture coding type and the U, S and A options of PTYPE or PLUSPTYPE. 0 when the
// bytes do not hold a picture header.
uint32_t h263_picture_info_of(const uint8_t* data, size_t length);
