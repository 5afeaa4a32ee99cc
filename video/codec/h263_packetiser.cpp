// The H.263 RTP packetiser.
#include "video/codec/h263_packetiser.h"

#include <algorithm>
#include <cstring>

#include "media/base/dbg.h"
#include "media/base/media_random.h"
#include "media/base/os.h"
#include "video/codec/h263_enc_state.h"
#include "video/codec/rtp_header.h"

namespace {

// Cuts a coded picture into packets at bit positions recorded while it was coded, and hands each
// packet to a send callback. For each picture, the timestamp step empties the entry list, appends
// fill it up to an end mark, and a packetise call then reads it together with the coded bytes. The
// streamer picks the cut points and passes each bit range to a payload-format writer. These
// writers put their payload header into the packet buffer and share one routine for the size
// check, RTP header, copy and send. Sequence number, timestamp and drop count live in the info
// header and carry over from picture to picture.
constexpr int end_seek_entries = 8000;
// Counts candidates looked at over the whole picture, not per packet; entries rescanned for a
// later packet count again.
constexpr int scan_guard_entries = 50000;
// Extra cost of ending a packet at a macroblock rather than a group boundary, in bits.
constexpr int64_t macroblock_cost = 2400;
// Outweighs every within-budget cost (at most budget + 2400) while the budget is below 97,600
// bits, so an entry past the budget wins only when it is the first candidate.
constexpr int64_t over_budget_cost = 100000;
constexpr size_t mode_a_bytes = 4;
constexpr size_t mode_b_bytes = 8;
constexpr size_t rfc4629_bytes = 2;

uint32_t position_of(const packet_info_entry& entry) {
  return entry.word0 & h263_entry_position_mask;
}
// Both top bits must be set; a picture or group start has just one of them and must not stop the
// search.
bool is_end(const packet_info_entry& entry) {
  return (entry.word0 & h263_entry_end) == h263_entry_end;
}
// Either top bit is enough, so the end mark counts as a mark too and carries no macroblock cost.
bool is_mark(const packet_info_entry& entry) {
  return (entry.word0 & h263_entry_end) != 0;
}

// The end mark's index among the first 8000 entries, or -1 with the message.
int find_end(const h263_packet_info* info) {
  const int limit = std::min(info->header.entry_count, end_seek_entries);
  for (int i = 0; i < limit; ++i)
    if (is_end(info->entries()[i])) return i;
  os_errorf("Packetization end seek failed\n");
  return -1;
}

// Writes the RTP header into the packet; the sequence number counts on.
void write_rtp(h263_packet_info* info, bool last, uint8_t* packet) {
  h263_packet_info_header& header = info->header;
  const int32_t payload_type =
      header.payload_type < 0 ? h263_payload_type_default : header.payload_type;
  (void)rtp_write_header(payload_type, header.ssrc, header.timestamp,
                         static_cast<uint16_t>(header.sequence), last ? 1 : 0, packet,
                         rtp_fixed_header_bytes);
  // Reached only for packets that passed the size check, so a dropped packet leaves no gap in the
  // sequence numbers.
  ++header.sequence;
}

void put_be32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// Copies bytes [first, end) behind `header_bytes` of payload header and sends the packet,
// or counts it as too big.
int send_payload(h263_packet_info* info, size_t first, size_t end, size_t header_bytes,
                 bool last, const h263_packet_target& target, const char* too_big) {
  const size_t bytes = end - first;
  const size_t length = bytes + rtp_fixed_header_bytes + header_bytes;
  // A length equal to the limit is refused as well: the finished packet must be strictly smaller.
  if (length >= static_cast<size_t>(target.size_limit)) {
    os_errorf("%s", too_big);
    ++info->header.dropped_packets;
    return 1;
  }
  write_rtp(info, last, target.packet);
  std::memcpy(target.packet + rtp_fixed_header_bytes + header_bytes,
              info->header.coded_data + first, bytes);
  uint32_t scratch = 0;
  target.send(target.user, target.packet, static_cast<int32_t>(length), &scratch);
  return 0;
}

// The picture's checks before it is cut: the end mark's index, or -1 (with the message) when
// there is no info buffer, no data or no end mark.
int picture_end(const h263_packet_info* info, const h263_packet_target& target) {
  if (!info) return -1;
  dbg_trace1(static_cast<uint32_t>(target.size_limit), "263pktiz");
  if (!info->header.coded_data) {
    os_errorf("Packetization data null!\n");
    return -1;
  }
  return find_end(info);
}

// Packs the bits to ignore in the first byte (upper three) and in the last byte (lower three).
// Start 21 and end 45 give 5 and 3, so 5 << 3 | 3 = 43. The outer & 7 turns a byte-aligned end
// into 0 instead of 8.
uint8_t bit_offsets(uint32_t start, uint32_t end) {
  const uint32_t sbit = start & 7;
  const uint32_t ebit = (8 - (end & 7)) & 7;
  return static_cast<uint8_t>(sbit << 3 | ebit);
}

}  // namespace

// Partial macroblocks round up. For 176x144 this is 11 x 9 macroblocks + 9 groups + 2 = 110
// entries.
size_t h263_packet_info_size(int width, int height) {
  const size_t columns = static_cast<size_t>((width + 15) / 16);
  const size_t rows = static_cast<size_t>((height + 15) / 16);
  return sizeof(h263_packet_info) + sizeof(packet_info_entry) * (columns * rows + rows + 2);
}

void rtp_timing_init(h263_packet_info* info, size_t bytes, uint32_t init_word,
                     const uint8_t* coded_data) {
  h263_packet_info_header& header = info->header;
  header = {};
  header.init_word = init_word;
  header.last_tr = -1;
  header.sequence = static_cast<int32_t>(media_random_bits(16));
  header.ssrc = media_random_bits(32);
  header.timestamp = media_random_bits(32);
  header.coded_data = coded_data;
  header.payload_type = -1;
  // The subtraction is unsigned and would wrap for a buffer smaller than the header; capacity 0
  // makes each append fail instead.
  header.entry_capacity =
      bytes < sizeof(h263_packet_info)
          ? 0
          : static_cast<int32_t>((bytes - sizeof(h263_packet_info)) / sizeof(packet_info_entry));
}

int rtp_timestamp_step_tr(h263_packet_info* info, int tr, uint32_t picture_info, int shift) {
  h263_packet_info_header& header = info->header;
  if (header.last_tr < 0) {
    header.last_tr = tr & 0x3ff;
  } else {
    // The mask handles the wrap of the 10-bit TR: from 1020 to 4 is 8 steps, or 24024 ticks at
    // shift 0. A repeated TR gives 0 steps and leaves the timestamp alone.
    const uint32_t step = static_cast<uint32_t>(tr - header.last_tr) & 0x3ff;
    header.last_tr = static_cast<int32_t>((static_cast<uint32_t>(header.last_tr) + step) & 0x3ff);
    header.timestamp += (step * h263_ticks_per_tr) >> shift;
  }
  header.picture_info = picture_info;
  // The previous picture's entries are lost here, so it must be packetised before the next one
  // starts.
  header.entry_count = 0;
  return static_cast<int>(sizeof(h263_packet_info));
}

int rtp_timestamp_from_tr(h263_packet_info* info, int tr, uint32_t picture_info) {
  return rtp_timestamp_step_tr(info, tr, picture_info, 0);
}

// If the end mark itself is refused, the packetisers find no end and send nothing of the picture.
bool h263_packet_info_append(h263_packet_info* info, uint32_t word0, uint32_t word1) {
  h263_packet_info_header& header = info->header;
  if (header.entry_count >= header.entry_capacity) return false;
  info->entries()[header.entry_count++] = {word0, word1};
  return true;
}

int h263_packetise_mode_a(h263_packet_info* info, uint32_t start, uint32_t end, bool last,
                          const h263_packet_target& target) {
  // The start rounds down and the end rounds up, so a cut inside a byte puts that byte in both
  // packets: with a cut at bit 45, byte 5 ends one and begins the next. The bit offsets tell the
  // receiver which part counts.
  const size_t first = start / 8;
  const size_t stop = (size_t{end} + 7) / 8;
  if (stop <= first) return 0;
  // The mask keeps the picture info out of the top byte, which holds the bit offsets with the F
  // and P bits zero.
  put_be32(target.packet + rtp_fixed_header_bytes,
           uint32_t{bit_offsets(start, end)} << 24 | (info->header.picture_info & 0xffffff));
  return send_payload(info, first, stop, mode_a_bytes, last, target, "h.263 packet too big\n");
}

int h263_packetise_mode_b(h263_packet_info* info, uint32_t start, uint32_t end, bool last,
                          const h263_packet_target& target, uint32_t start_word1) {
  const size_t first = start / 8;
  const size_t stop = (size_t{end} + 7) / 8;
  if (stop <= first) return 0;
  const uint32_t picture_info = info->header.picture_info;
  // Undoes the packing of a macroblock entry: 33002 = 2 x 16384 + 7 x 32 + 10 gives group 2,
  // macroblock 7, quantiser 10.
  const uint32_t quant = start_word1 & 31;
  const uint32_t mba = (start_word1 >> 5) & 0x1ff;
  const uint32_t gobn = (start_word1 >> 14) & 31;
  uint8_t* header = target.packet + rtp_fixed_header_bytes;
  // The top bit is F, which marks the longer header. Quantiser, group and macroblock follow the
  // source format, and the lowest two bits stay zero.
  put_be32(header, 0x80000000u | uint32_t{bit_offsets(start, end)} << 24 |
                       ((picture_info >> 21) & 7) << 21 | quant << 16 | gobn << 11 | mba << 2);
  put_be32(header + 4, ((picture_info >> 20) & 1) << 31);
  return send_payload(info, first, stop, mode_b_bytes, last, target,
                      "h.263 mode B packet too big\n");
}

int h263_packetise_rfc2429(h263_packet_info* info, uint32_t start, uint32_t end, bool last,
                           const h263_packet_target& target) {
  // Unlike modes A and B, the start rounds up. This header has no bit offset for the start, so a
  // shared byte goes only with the earlier packet: a cut at bit 45 ends one packet with byte 5 and
  // starts the next at byte 6.
  size_t first = (size_t{start} + 7) / 8;
  const size_t stop = (size_t{end} + 7) / 8;
  if (stop <= first) return 0;
  const uint8_t* data = info->header.coded_data;
  // Two leading zero bytes of a start code are left out and the P bit (0x04) tells the receiver to
  // put them back. At least three bytes are required so that some payload remains.
  const bool picture_start = stop - first >= 3 && data[first] == 0 && data[first + 1] == 0;
  if (picture_start) first += 2;
  uint8_t* header = target.packet + rtp_fixed_header_bytes;
  header[0] = picture_start ? 0x04 : 0;
  header[1] = 0;
  return send_payload(info, first, stop, rfc4629_bytes, last, target,
                      "h.263_1998 packet too big\n");
}

int h263_packetise_streamer(h263_packet_info* info, const h263_packet_target& target,
                            h263_payload_format format) {
  const int end_index = picture_end(info, target);
  if (end_index < 0) return 1;
  const packet_info_entry* entries = info->entries();
  // Holds back 32 bytes for the RTP header, up to 8 bytes of payload header and the rounding to
  // whole bytes. A limit of 1500 gives 11744 bits; the largest such packet is 1469 + 20 = 1489
  // bytes and passes the size check.
  const int64_t budget = int64_t{target.size_limit} * 8 - 256;
  int result = 0;
  int scanned = 0;
  int start = 0;
  while (start < end_index) {
    const uint32_t from = position_of(entries[start]);
    int best = -1;
    int64_t best_cost = 0;
    // Starting at start + 1 means each packet takes in at least one entry, so the outer loop
    // advances.
    for (int j = start + 1; j <= end_index; ++j) {
      if (++scanned > scan_guard_entries) {
        os_errorf("H.263 packetize timed out!\n");
        return 1;
      }
      const int64_t distance = int64_t{position_of(entries[j])} - from;
      // The cost is the unused room in bits. A group mark 2000 bits short of the budget (2000)
      // beats a macroblock 100 bits short (100 + 2400 = 2500), but one 3000 bits short loses to
      // it.
      int64_t cost = distance > budget ? over_budget_cost : budget - distance;
      if (!is_mark(entries[j])) cost += macroblock_cost;
      if (best < 0 || cost < best_cost) {
        best = j;
        best_cost = cost;
      }
      // Later positions are only farther away, so nothing after the first entry past the budget
      // can be better.
      if (distance > budget || j == end_index) break;
    }
    const uint32_t to = position_of(entries[best]);
    const bool last = best == end_index;
    if (to < from) {
      // Positions only grow within a picture; anything else is a damaged info buffer.
      os_errorf("Packetization end seek failed\n");
      return 1;
    }
    int sent;
    // The entry the packet starts at picks the mode: mode A has no room for macroblock state, so a
    // start at a macroblock needs mode B and the entry's word1.
    if (format == h263_payload_format::rfc4629)
      sent = h263_packetise_rfc2429(info, from, to, last, target);
    else if (is_mark(entries[start]))
      sent = h263_packetise_mode_a(info, from, to, last, target);
    else
      sent = h263_packetise_mode_b(info, from, to, last, target, entries[start].word1);
    // Keeps a failure in the result while the remaining packets are still cut and sent.
    result |= sent;
    start = best;
  }
  return result;
}

int h263_packetise_chunks(h263_packet_info* info, const h263_packet_target& target) {
  const int end_index = picture_end(info, target);
  if (end_index < 0) return 1;
  const size_t bytes = (size_t{position_of(info->entries()[end_index])} + 7) / 8;
  // A limit of 32 or less gives 0, which must be caught before the loop because the offset would
  // never advance.
  const size_t chunk = target.size_limit > 32 ? static_cast<size_t>(target.size_limit - 32) : 0;
  if (chunk == 0) return bytes == 0 ? 0 : 1;
  // With a limit of 1500, a picture of 3000 bytes goes out as 1468, 1468 and 64 bytes. No RTP
  // header is written and the sequence number stays put.
  for (size_t offset = 0; offset < bytes; offset += chunk) {
    const size_t length = std::min(chunk, bytes - offset);
    std::memcpy(target.packet, info->header.coded_data + offset, length);
    uint32_t scratch = 0;
    target.send(target.user, target.packet, static_cast<int32_t>(length), &scratch);
  }
  return 0;
}

namespace {

int packetise_state(h263_enc_state* state, const venc_packet_sink& sink,
                    int (*cut)(h263_packet_info*, const h263_packet_target&)) {
  // A missing info buffer is not tested here; the cut function rejects it through picture_end.
  if (state->writer.failed || !sink.packet_buffer || !sink.send) return 1;
  const h263_packet_target target{sink.user, sink.packet_buffer, sink.max_packet_bytes,
                                  sink.send};
  return cut(state->packet_info, target);
}

}  // namespace

int h263_packetise(h263_enc_state* state, const venc_packet_sink& sink) {
  // The lambda captures nothing, so it converts to the plain function pointer that packetise_state
  // takes while fixing the format.
  return packetise_state(state, sink, [](h263_packet_info* info, const h263_packet_target& t) {
    return h263_packetise_streamer(info, t, h263_payload_format::rfc2190);
  });
}

int h263_packetise_last(h263_enc_state* state, const venc_packet_sink& sink) {
  return packetise_state(state, sink, [](h263_packet_info* info, const h263_packet_target& t) {
    return h263_packetise_streamer(info, t, h263_payload_format::rfc4629);
  });
}

int h263_packetise_raw(h263_enc_state* state, const venc_packet_sink& sink) {
  return packetise_state(state, sink, h263_packetise_chunks);
}

uint32_t h263_picture_info_of(const uint8_t* data, size_t length) {
  // PSC (22), TR (8), PTYPE bits 1-5 (5), source format (3), then 5 more PTYPE bits or UFEP
  // (3) and OPPTYPE (18) and MPPTYPE (9) for PLUSPTYPE: at most 68 bits.
  if (length < 9 || data[0] != 0 || data[1] != 0 || (data[2] & 0xfc) != 0x80) return 0;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | data[i];
  // Bit 0 is the first bit of the stream; at + count must not exceed 64.
  auto field = [&](int at, int count) {  // `count` bits from bit `at` of the first 64
    return static_cast<uint32_t>((bits >> (64 - at - count)) & ((uint64_t{1} << count) - 1));
  };
  uint32_t format = field(35, 3);
  uint32_t inter, umv, sac, ap;
  // Source format 7 announces PLUSPTYPE, where the same options sit at other positions.
  if (format != 7) {
    inter = field(38, 1);
    umv = field(39, 1);
    sac = field(40, 1);
    ap = field(41, 1);
  } else {
    if (field(38, 3) != 1) return 0;  // no OPPTYPE in this picture
    format = field(41, 3);
    // OPPTYPE's custom format 6 is reported as 7.
    if (format == 6) format = 7;
    umv = field(45, 1);
    sac = field(46, 1);
    ap = field(47, 1);
    // The first three bits of MPPTYPE are the picture type; 0 is intra, and any other type is
    // reported as inter.
    inter = field(59, 3) != 0;
  }
  // An inter QCIF picture (format 2) without options gives 0x400000 | 0x100000 = 0x500000, already
  // in the bit places the mode A header uses.
  return format << 21 | inter << 20 | umv << 19 | sac << 18 | ap << 17;
}
