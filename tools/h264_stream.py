#!/usr/bin/env python3
"""H.264 stream tool for tests: containers, RTP packetising, captures and header parsing.

Written from ITU-T H.264 (7.3 syntax, 7.4.1.2.4 access units, Annex B byte streams),
RFC 6184 (single NAL unit, STAP-A and FU-A packets), RFC 3550 (RTP fixed header) and
the packet-list layout; it shares no code with the product. Standard library only.

Containers (FORMAT names):
  annexb  start codes 00 00 00 01 before each NAL unit
  nals    per NAL unit a 4-byte big-endian length, then the unit (lossless for units
          that end in zero bytes, which Annex B is not)
  lists   packet lists: per RTP packet a 16-bit big-endian length L, 0xBE, 0xEF, the
          packet, zero padding to 4 bytes; a list ends with FF FF BE EF (or at the end
          of the file: the used bytes of one encoder list)
  records per RTP packet a 2-byte big-endian length, then the packet (mcu_peer --record)

Subcommands (one job each):
  annexb-to-lists IN [IN ...] OUT   [--pt N] [--ssrc N] [--seq N] [--timestamp N] [--step N]
      one list of single NAL unit packets per picture (the inputs' pictures in turn); the
      marker on its last packet
  lists-to-annexb IN OUT   RTP payloads of the lists (single, STAP-A, FU-A) to Annex B
  convert IN OUT --from FORMAT --to FORMAT   NAL unit containers (annexb, nals)
  unescape IN OUT / escape IN OUT   remove / insert emulation prevention (nals)
  packetise IN OUT [--mode single|stap-fu] [--stap-max N] [--fu-threshold N]
      [--fu-piece N] [--out records|lists] [--pt N] [--ssrc N] [--seq N] ...
      Annex B (or --in nals) to RTP packets, one picture per timestamp
  depacketise IN OUT [--in records|lists] [--out annexb|nals] [--strip-check]
  check-strip IN OUT [--format nals|annexb]   verify and strip the 4-byte check values
  list-check IN [--lengths L,L,...]   verify packet lists (framing words, alignment,
      zero padding, RTP headers, and the packets' lengths against a length list);
      prints JSON (lists, lengths, offsets)
  pcap IN OUT [--in records|lists] [--port P]   Ethernet/IPv4/UDP capture for tshark
  parse IN [--in annexb|nals|lists|records]   SPS, PPS and slice headers as JSON lines
  rewrite IN OUT [--non-reference N] [--long-term-idr] [--shuffle-slices SEED]
      [--marking unmark|long-term|convert|reset] [--reorder subtract|add] [--redundant COUNT]
      [--sps-id-offset N] [--pps-id-offset N] [--pps-copies K] [--num-ref-frames N]
      [--slice-groups TYPE [--groups G] [--change-rate R] [--change-direction D]
       [--recut SEED [--slice-mbs N]]]
      Annex B headers rewritten without changing the decoded pictures: every Nth P picture
      non-reference with frame numbers renumbered; IDR long-term; adaptive marking; list 0
      reordering; redundant slices; moved and repeated parameter-set ids; slice-group PPSs
      whose map is the whole picture; each picture's slices in a random order. --recut: real
      slice-group maps, the macroblocks (I_PCM, P_Skip, P_L0_16x16 without coefficients, as
      p-stream --mix writes them) re-coded into the groups' slices
  slice-group-maps IN OUT  per line "type groups width height direction rate cycle values..."
      (values: type 0 runs minus 1, type 2 corner pairs, type 6 ids) the map of 8.2.2 as digits
  picture-maps IN [IN ...] OUT [--in annexb|nals]   per picture (the inputs' pictures in turn)
      the map its slices give (8.2.2), a line of group digits, "-" without slice groups
  pcm-stream IN.yuv OUT --size WxH   I_PCM stream (slices of at most 120 macroblocks): an
      IDR picture of I_PCM macroblocks, then P pictures of alternating P_Skip and I_PCM
      macroblocks
  p-stream IN.yuv OUT VECTORS --size WxH [--seed N] [--range R] [--deblock] [--mix]
      an I_PCM IDR picture, then P pictures of P_L0_16x16 macroblocks with random vectors and
      no coefficients (--mix: some I_PCM and P_Skip ones too); VECTORS gets the vectors
  code-bits IN OUT         code buffer entries (hex words per line) to RBSP bytes with
      the trailing bits (hex per line), for the encoder's bit writer tests
Errors print "h264_stream: <why>" on stderr and exit 1.
"""
import argparse
import json
import random
import struct
import sys

MAGIC = b"\xbe\xef"
END_ENTRY = b"\xff\xff\xbe\xef"
VCL_TYPES = {1, 2, 3, 4, 5}
STAP_A, FU_A = 24, 28


class StreamError(Exception):
    pass


# --- NAL unit containers --------------------------------------------------------------------

def read_annexb(data):
    """NAL units of a byte stream (B.2): each after a 00 00 01 prefix, trailing zeros dropped."""
    units, start, i, n = [], None, 0, len(data)
    while i + 2 < n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            if start is not None:
                units.append(data[start:i])
            i += 3
            start = i
        else:
            i += 1
    if start is not None:
        units.append(data[start:])
    return [bytes(u).rstrip(b"\x00") for u in units]


def write_annexb(units):
    return b"".join(b"\x00\x00\x00\x01" + u for u in units)


def read_prefixed(data, size, what):
    """Items behind big-endian length fields of `size` bytes (4: nals, 2: records)."""
    items, p, form = [], 0, ">I" if size == 4 else ">H"
    while p < len(data):
        if p + size > len(data):
            raise StreamError("%s: cut length at %d" % (what, p))
        (length,) = struct.unpack_from(form, data, p)
        if p + size + length > len(data):
            raise StreamError("%s: item at %d runs past the end" % (what, p))
        items.append(bytes(data[p + size:p + size + length]))
        p += size + length
    return items


def write_prefixed(items, size):
    form = ">I" if size == 4 else ">H"
    return b"".join(struct.pack(form, len(item)) + item for item in items)


def read_nals(data):
    return read_prefixed(data, 4, "nals")


def write_nals(units):
    return write_prefixed(units, 4)


def read_units(data, form):
    return read_annexb(data) if form == "annexb" else read_nals(data)


def write_units(units, form):
    return write_annexb(units) if form == "annexb" else write_nals(units)


# --- Packet containers ----------------------------------------------------------------------

def parse_lists(data):
    """Lists of packets with their offsets; raises on a bad framing word or padding."""
    lists, current, p = [], [], 0
    while p < len(data):
        if p % 4:
            raise StreamError("lists: entry at %d not on a 4-byte boundary" % p)
        if p + 4 > len(data):
            raise StreamError("lists: cut framing word at %d" % p)
        length = struct.unpack_from(">H", data, p)[0]
        if data[p + 2:p + 4] != MAGIC:
            raise StreamError("lists: no BE EF at %d" % (p + 2))
        if length == 0xFFFF:
            lists.append(current)
            current = []
            p += 4
            continue
        padded = (length + 3) & ~3
        if p + 4 + length > len(data):
            raise StreamError("lists: packet at %d runs past the end" % p)
        if p + 4 + padded > len(data):
            raise StreamError("lists: cut padding at %d" % p)
        pad = data[p + 4 + length:p + 4 + padded]
        if any(pad):
            raise StreamError("lists: padding not zero at %d" % (p + 4 + length))
        current.append((p, bytes(data[p + 4:p + 4 + length])))
        p += 4 + padded
    if current:
        lists.append(current)
    return lists


def read_lists(data):
    return [[packet for _, packet in packets] for packets in parse_lists(data)]


def write_lists(lists):
    out = bytearray()
    for packets in lists:
        for packet in packets:
            if len(packet) > 0xFFFF:
                # A list entry's length is 16 bits: larger units need FU-A packets.
                raise SystemExit("h264_stream: a unit of %d bytes does not fit a packet list entry "
                                 "(at most 65535); use packetise --mode stap-fu" % len(packet))
            out += struct.pack(">H", len(packet)) + MAGIC + packet
            out += b"\x00" * (((len(packet) + 3) & ~3) - len(packet))
        out += END_ENTRY
    return bytes(out)


def read_records(data):
    return read_prefixed(data, 2, "records")


def write_records(packets):
    return write_prefixed(packets, 2)


def guess_packet_form(data):
    return "lists" if len(data) >= 4 and data[2:4] == MAGIC else "records"


def read_packets(data, form):
    """Flat packet list of a records or lists file."""
    form = form or guess_packet_form(data)
    if form == "lists":
        return [p for packets in read_lists(data) for p in packets]
    return read_records(data)


# --- RTP (RFC 3550) and RFC 6184 payloads ---------------------------------------------------

def rtp_header(pt, marker, seq, timestamp, ssrc):
    return struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | (pt & 0x7F), seq & 0xFFFF,
                       timestamp & 0xFFFFFFFF, ssrc & 0xFFFFFFFF)


def rtp_payload(packet):
    if len(packet) < 12 or packet[0] >> 6 != 2:
        raise StreamError("not an RTP version 2 packet")
    offset = 12 + 4 * (packet[0] & 0x0F)
    if packet[0] & 0x10:
        if offset + 4 > len(packet):
            raise StreamError("RTP extension header cut")
        offset += 4 + 4 * struct.unpack_from(">H", packet, offset + 2)[0]
    end = len(packet)
    if packet[0] & 0x20:
        end -= packet[-1]
    if offset > end:
        raise StreamError("RTP header longer than the packet")
    return packet[offset:end]


class Depacketiser:
    """RFC 6184 single NAL unit, STAP-A and FU-A payloads back to NAL units."""

    def __init__(self):
        self.units = []
        self.fragment = None

    def add(self, payload):
        if not payload:
            raise StreamError("empty RTP payload")
        kind = payload[0] & 0x1F
        if 1 <= kind <= 23:
            self._no_fragment()
            self.units.append(bytes(payload))
        elif kind == STAP_A:
            self._no_fragment()
            p = 1
            while p < len(payload):
                if p + 2 > len(payload):
                    raise StreamError("STAP-A: cut size field")
                size = struct.unpack_from(">H", payload, p)[0]
                if size == 0 or p + 2 + size > len(payload):
                    raise StreamError("STAP-A: unit of %d bytes does not fit" % size)
                self.units.append(bytes(payload[p + 2:p + 2 + size]))
                p += 2 + size
        elif kind == FU_A:
            if len(payload) < 3:
                raise StreamError("FU-A: no fragment")
            header = payload[1]
            start, end = header & 0x80, header & 0x40
            if start:
                self._no_fragment()
                self.fragment = bytearray([(payload[0] & 0xE0) | (header & 0x1F)])
            elif self.fragment is None:
                raise StreamError("FU-A: fragment without a start")
            elif (self.fragment[0] & 0x1F) != (header & 0x1F):
                raise StreamError("FU-A: type changed inside a unit")
            self.fragment += payload[2:]
            if end:
                self.units.append(bytes(self.fragment))
                self.fragment = None
        else:
            raise StreamError("unsupported payload type %d" % kind)

    def _no_fragment(self):
        if self.fragment is not None:
            raise StreamError("FU-A: unit without its end fragment")

    def finish(self):
        self._no_fragment()
        return self.units


def check_value(unit):
    padded = unit + b"\x00" * (-len(unit) % 4)
    total = sum(struct.unpack("<%dI" % (len(padded) // 4), padded))
    return (total + 0x01000000) & 0xFFFFFFFF


def strip_check(units):
    out = []
    for index, unit in enumerate(units):
        if len(unit) < 5:
            raise StreamError("unit %d too short for a check value" % index)
        body, tail = unit[:-4], unit[-4:]
        if struct.unpack("<I", tail)[0] != check_value(body):
            raise StreamError("unit %d: check value %s, computed %08x"
                              % (index, tail.hex(), check_value(body)))
        out.append(body)
    return out


# --- Emulation prevention (7.4.1) -----------------------------------------------------------

def escape(unit):
    out, zeros = bytearray(unit[:1]), 0
    for byte in unit[1:]:
        if zeros >= 2 and byte <= 3:
            out.append(3)
            zeros = 0
        out.append(byte)
        zeros = zeros + 1 if byte == 0 else 0
    return bytes(out)


def unescape(unit):
    out, zeros = bytearray(unit[:1]), 0
    for byte in unit[1:]:
        if zeros >= 2 and byte == 3:
            zeros = 0
            continue
        out.append(byte)
        zeros = zeros + 1 if byte == 0 else 0
    return bytes(out)


# --- Access units ---------------------------------------------------------------------------

def first_mb_is_zero(unit):
    reader = BitReader(unescape(unit)[1:])
    return reader.ue() == 0


def split_pictures(units):
    """Pictures: a new one before a non-VCL unit that follows a slice, or at a primary slice
    that starts a new picture by clause 7.4.1.2.4 when the picture already holds a slice (slices
    whose parameter sets are not known: at first_mb_in_slice 0)."""
    pictures, current, has_slice = [], [], False
    sps_by_id, pps_by_id, previous = {}, {}, None
    for unit in units:
        kind = unit[0] & 0x1F
        vcl = kind in VCL_TYPES
        starts = False
        try:
            reader = BitReader(unescape(unit)[1:])
            if kind == 7:
                fields = parse_sps(reader)
                sps_by_id[fields["seq_parameter_set_id"]] = fields
            elif kind == 8:
                fields = parse_pps(reader)
                pps_by_id[fields["pic_parameter_set_id"]] = fields
            elif kind in (1, 5):
                ref_idc = unit[0] >> 5 & 3
                fields = parse_slice_header(reader, kind, ref_idc, sps_by_id, pps_by_id)
                fields["nal_unit_type"], fields["nal_ref_idc"] = kind, ref_idc
                if fields.get("redundant_pic_cnt", 0) == 0:
                    sps = sps_by_id[pps_by_id[fields["pic_parameter_set_id"]]["seq_parameter_set_id"]]
                    starts = new_picture(previous, fields, sps)
                    previous = fields
            elif vcl:
                starts = first_mb_is_zero(unit)
        except (StreamError, IndexError, KeyError):
            starts = vcl and first_mb_is_zero(unit)
        if has_slice and ((not vcl) or starts):
            pictures.append(current)
            current, has_slice = [], False
        current.append(unit)
        has_slice = has_slice or vcl
    if current:
        pictures.append(current)
    return pictures


class RtpSequence:
    def __init__(self, options):
        self.pt, self.ssrc = options.pt, options.ssrc
        self.seq, self.timestamp, self.step = options.seq, options.timestamp, options.step

    def packet(self, payload, marker):
        packet = rtp_header(self.pt, marker, self.seq, self.timestamp, self.ssrc) + payload
        self.seq += 1
        return packet

    def next_picture(self):
        self.timestamp += self.step


def packetise_picture(units, rtp, options):
    """RTP packets of one picture by the chosen mode."""
    packets = []
    aggregate = []

    def flush_aggregate(marker):
        if not aggregate:
            return
        if len(aggregate) == 1:
            packets.append(rtp.packet(aggregate[0], marker))
        else:
            indicator = bytes([(aggregate[0][0] & 0xE0) | STAP_A])
            body = b"".join(struct.pack(">H", len(u)) + u for u in aggregate)
            packets.append(rtp.packet(indicator + body, marker))
        aggregate.clear()

    for index, unit in enumerate(units):
        last = index == len(units) - 1
        if len(unit) > options.fu_threshold:
            flush_aggregate(False)
            pieces = [unit[p:p + options.fu_piece] for p in range(1, len(unit), options.fu_piece)]
            for number, piece in enumerate(pieces):
                end = number == len(pieces) - 1
                header = (0x80 if number == 0 else 0) | (0x40 if end else 0) | (unit[0] & 0x1F)
                packets.append(rtp.packet(bytes([(unit[0] & 0xE0) | FU_A, header]) + piece,
                                          last and end))
            continue
        if options.mode == "single":
            packets.append(rtp.packet(unit, last))
            continue
        size = 13 + sum(2 + len(u) for u in aggregate)
        if aggregate and size + 2 + len(unit) > options.stap_max:
            flush_aggregate(False)
        aggregate.append(unit)
        if last:
            flush_aggregate(True)
    flush_aggregate(True)
    return packets


# --- Bit reading and the headers of 7.3 ------------------------------------------------------

class BitReader:
    def __init__(self, data):
        self.data, self.position = data, 0
        self.spans = {}  # name: (first bit, end bit) of the fields read by ue_at

    def ue_at(self, name):
        """ue(v), keeping where the code lies (for rewriters that splice it)."""
        start = self.position
        value = self.ue()
        self.spans[name] = (start, self.position)
        return value

    def u(self, count):
        value = 0
        for _ in range(count):
            if self.position >= 8 * len(self.data):
                raise StreamError("read past the end of the RBSP")
            byte = self.data[self.position >> 3]
            value = value << 1 | (byte >> (7 - (self.position & 7)) & 1)
            self.position += 1
        return value

    def ue(self):
        zeros = 0
        while self.u(1) == 0:
            zeros += 1
            if zeros > 31:
                raise StreamError("Exp-Golomb code longer than 32 bits")
        return (1 << zeros) - 1 + self.u(zeros)

    def se(self):
        k = self.ue()
        return (k + 1) // 2 if k & 1 else -(k // 2)

    def aligned_bytes(self, count):
        """pcm_alignment_zero_bits (which must be zeros), then `count` whole bytes."""
        while self.position & 7:
            if self.u(1):
                raise StreamError("pcm_alignment_zero_bit is 1")
        start = self.position >> 3
        if start + count > len(self.data):
            raise StreamError("read past the end of the RBSP")
        self.position += 8 * count
        return bytes(self.data[start:start + count])

    def more_rbsp_data(self):
        total = 8 * len(self.data)
        last_one = total - 1
        while last_one >= 0 and not (self.data[last_one >> 3] >> (7 - (last_one & 7)) & 1):
            last_one -= 1
        return self.position < last_one

    def trailing_ok(self):
        """rbsp_trailing_bits: a 1 bit, zeros to the byte boundary, nothing behind."""
        if self.position >= 8 * len(self.data) or self.u(1) != 1:
            return False
        while self.position & 7:
            if self.u(1):
                return False
        return self.position == 8 * len(self.data)


def parse_hrd(r):
    count = r.ue() + 1
    r.u(4)
    r.u(4)
    for _ in range(count):
        r.ue()
        r.ue()
        r.u(1)
    r.u(5)
    r.u(5)
    r.u(5)
    r.u(5)


def parse_sps(r):
    f = {}
    f["profile_idc"] = r.u(8)
    for i in range(4):
        f["constraint_set%d_flag" % i] = r.u(1)
    f["reserved_zero_4bits"] = r.u(4)
    f["level_idc"] = r.u(8)
    f["seq_parameter_set_id"] = r.ue_at("seq_parameter_set_id")
    if f["profile_idc"] in (100, 110, 122, 244, 44, 83, 86, 118, 128):
        raise StreamError("not a Baseline SPS (profile_idc %d)" % f["profile_idc"])
    f["log2_max_frame_num_minus4"] = r.ue()
    f["pic_order_cnt_type"] = r.ue()
    if f["pic_order_cnt_type"] == 0:
        f["log2_max_pic_order_cnt_lsb_minus4"] = r.ue()
    elif f["pic_order_cnt_type"] == 1:
        f["delta_pic_order_always_zero_flag"] = r.u(1)
        f["offset_for_non_ref_pic"] = r.se()
        f["offset_for_top_to_bottom_field"] = r.se()
        cycle = r.ue()
        f["offset_for_ref_frame"] = [r.se() for _ in range(cycle)]
    f["num_ref_frames"] = r.ue_at("num_ref_frames")
    f["gaps_in_frame_num_value_allowed_flag"] = r.u(1)
    f["pic_width_in_mbs_minus1"] = r.ue()
    f["pic_height_in_map_units_minus1"] = r.ue()
    f["frame_mbs_only_flag"] = r.u(1)
    if not f["frame_mbs_only_flag"]:
        f["mb_adaptive_frame_field_flag"] = r.u(1)
    f["direct_8x8_inference_flag"] = r.u(1)
    f["frame_cropping_flag"] = r.u(1)
    if f["frame_cropping_flag"]:
        f["frame_crop_offsets"] = [r.ue() for _ in range(4)]
    f["vui_parameters_present_flag"] = r.u(1)
    if f["vui_parameters_present_flag"]:
        f["aspect_ratio_info_present_flag"] = r.u(1)
        if f["aspect_ratio_info_present_flag"]:
            f["aspect_ratio_idc"] = r.u(8)
            if f["aspect_ratio_idc"] == 255:
                f["sar_width"], f["sar_height"] = r.u(16), r.u(16)
        f["overscan_info_present_flag"] = r.u(1)
        if f["overscan_info_present_flag"]:
            f["overscan_appropriate_flag"] = r.u(1)
        f["video_signal_type_present_flag"] = r.u(1)
        if f["video_signal_type_present_flag"]:
            r.u(4)
            if r.u(1):
                r.u(24)
        f["chroma_loc_info_present_flag"] = r.u(1)
        if f["chroma_loc_info_present_flag"]:
            r.ue()
            r.ue()
        f["timing_info_present_flag"] = r.u(1)
        if f["timing_info_present_flag"]:
            f["num_units_in_tick"], f["time_scale"] = r.u(32), r.u(32)
            f["fixed_frame_rate_flag"] = r.u(1)
        f["nal_hrd_parameters_present_flag"] = r.u(1)
        if f["nal_hrd_parameters_present_flag"]:
            parse_hrd(r)
        f["vcl_hrd_parameters_present_flag"] = r.u(1)
        if f["vcl_hrd_parameters_present_flag"]:
            parse_hrd(r)
        if f["nal_hrd_parameters_present_flag"] or f["vcl_hrd_parameters_present_flag"]:
            f["low_delay_hrd_flag"] = r.u(1)
        f["pic_struct_present_flag"] = r.u(1)
        f["bitstream_restriction_flag"] = r.u(1)
        if f["bitstream_restriction_flag"]:
            r.u(1)
            for _ in range(4):
                r.ue()
            f["max_num_reorder_frames"] = r.ue()
            f["max_dec_frame_buffering"] = r.ue_at("max_dec_frame_buffering")
    f["trailing_ok"] = r.trailing_ok()
    return f


def parse_pps(r):
    f = {}
    f["pic_parameter_set_id"] = r.ue()
    f["seq_parameter_set_id"] = r.ue()
    f["entropy_coding_mode_flag"] = r.u(1)
    f["pic_order_present_flag"] = r.u(1)
    f["num_slice_groups_minus1"] = r.ue()
    groups = f["num_slice_groups_minus1"] + 1
    if groups > 1:
        kind = f["slice_group_map_type"] = r.ue()
        if kind == 0:
            f["run_length_minus1"] = [r.ue() for _ in range(groups)]
        elif kind == 2:
            f["top_left"], f["bottom_right"] = [], []
            for _ in range(groups - 1):
                f["top_left"].append(r.ue())
                f["bottom_right"].append(r.ue())
        elif kind in (3, 4, 5):
            f["slice_group_change_direction_flag"] = r.u(1)
            f["slice_group_change_rate_minus1"] = r.ue()
        elif kind == 6:
            f["pic_size_in_map_units_minus1"] = r.ue()
            bits = (groups - 1).bit_length()  # Ceil(Log2(num_slice_groups_minus1 + 1))
            f["slice_group_id"] = [r.u(bits) for _ in range(f["pic_size_in_map_units_minus1"] + 1)]
    f["num_ref_idx_l0_active_minus1"] = r.ue()
    f["num_ref_idx_l1_active_minus1"] = r.ue()
    f["weighted_pred_flag"] = r.u(1)
    f["weighted_bipred_idc"] = r.u(2)
    f["pic_init_qp_minus26"] = r.se()
    f["pic_init_qs_minus26"] = r.se()
    f["chroma_qp_index_offset"] = r.se()
    f["deblocking_filter_control_present_flag"] = r.u(1)
    f["constrained_intra_pred_flag"] = r.u(1)
    f["redundant_pic_cnt_present_flag"] = r.u(1)
    f["more_rbsp_data"] = r.more_rbsp_data()
    if not f["more_rbsp_data"]:
        f["trailing_ok"] = r.trailing_ok()
    return f


def parse_slice_header(r, nal_type, nal_ref_idc, sps_by_id, pps_by_id):
    f = {"first_mb_in_slice": r.ue(), "slice_type": r.ue(), "pic_parameter_set_id": r.ue()}
    pps = pps_by_id.get(f["pic_parameter_set_id"])
    if pps is None:
        raise StreamError("slice names PPS %d, not seen" % f["pic_parameter_set_id"])
    sps = sps_by_id.get(pps["seq_parameter_set_id"])
    if sps is None:
        raise StreamError("PPS names SPS %d, not seen" % pps["seq_parameter_set_id"])
    kind = f["slice_type"] % 5  # 0 P, 1 B, 2 I, 3 SP, 4 SI
    f["frame_num"] = r.u(sps["log2_max_frame_num_minus4"] + 4)
    if not sps["frame_mbs_only_flag"]:
        f["field_pic_flag"] = r.u(1)
        if f["field_pic_flag"]:
            f["bottom_field_flag"] = r.u(1)
    if nal_type == 5:
        f["idr_pic_id"] = r.ue()
    if sps["pic_order_cnt_type"] == 0:
        f["pic_order_cnt_lsb"] = r.u(sps["log2_max_pic_order_cnt_lsb_minus4"] + 4)
        if pps["pic_order_present_flag"] and not f.get("field_pic_flag"):
            f["delta_pic_order_cnt_bottom"] = r.se()
    elif sps["pic_order_cnt_type"] == 1 and not sps["delta_pic_order_always_zero_flag"]:
        f["delta_pic_order_cnt"] = [r.se()]
        if pps["pic_order_present_flag"] and not f.get("field_pic_flag"):
            f["delta_pic_order_cnt"].append(r.se())
    if pps["redundant_pic_cnt_present_flag"]:
        f["redundant_pic_cnt"] = r.ue()
    if kind == 1:
        f["direct_spatial_mv_pred_flag"] = r.u(1)
    if kind in (0, 1, 3):
        f["num_ref_idx_active_override_flag"] = r.u(1)
        if f["num_ref_idx_active_override_flag"]:
            f["num_ref_idx_l0_active_minus1"] = r.ue()
            if kind == 1:
                f["num_ref_idx_l1_active_minus1"] = r.ue()
    if kind not in (2, 4):
        for lst in ((0, 1) if kind == 1 else (0,)):
            flag = r.u(1)
            f["ref_pic_list_reordering_flag_l%d" % lst] = flag
            commands = f.setdefault("reordering_of_pic_nums_idc_l%d" % lst, [])
            pairs = f.setdefault("reordering_l%d" % lst, [])
            while flag:
                op = r.ue()
                commands.append(op)
                if op == 3:
                    break
                pairs.append([op, r.ue()])
    if (pps["weighted_pred_flag"] and kind in (0, 3)) or (pps["weighted_bipred_idc"] == 1 and kind == 1):
        raise StreamError("prediction weight tables are not read")
    if nal_ref_idc:
        if nal_type == 5:
            f["no_output_of_prior_pics_flag"] = r.u(1)
            f["long_term_reference_flag"] = r.u(1)
        else:
            f["adaptive_ref_pic_marking_mode_flag"] = r.u(1)
            if f["adaptive_ref_pic_marking_mode_flag"]:
                operations = f["memory_management_control_operations"] = []
                arguments = f["mmco_arguments"] = []
                while True:
                    op = r.ue()
                    operations.append(op)
                    if op == 0:
                        break
                    arguments.append([op] + [r.ue() for _ in range(MMCO_ARGUMENTS[op])])
    if pps["entropy_coding_mode_flag"] and kind not in (2, 4):
        f["cabac_init_idc"] = r.ue()
    f["slice_qp_delta"] = r.se()
    if kind in (3, 4):
        if kind == 3:
            f["sp_for_switch_flag"] = r.u(1)
        f["slice_qs_delta"] = r.se()
    if pps["deblocking_filter_control_present_flag"]:
        f["disable_deblocking_filter_idc"] = r.ue()
        if f["disable_deblocking_filter_idc"] != 1:
            f["slice_alpha_c0_offset_div2"] = r.se()
            f["slice_beta_offset_div2"] = r.se()
    if pps["num_slice_groups_minus1"] > 0 and pps["slice_group_map_type"] in (3, 4, 5):
        f["slice_group_change_cycle"] = r.u(change_cycle_bits(sps, pps))
    f["header_bits"] = r.position
    return f


def map_units(sps):
    return (sps["pic_width_in_mbs_minus1"] + 1) * (sps["pic_height_in_map_units_minus1"] + 1)


def change_cycle_bits(sps, pps):
    """Ceil(Log2(PicSizeInMapUnits / SliceGroupChangeRate + 1)): the fewest bits b with
    2^b >= size / rate + 1, in whole numbers."""
    size, rate = map_units(sps), pps["slice_group_change_rate_minus1"] + 1
    bits = 0
    while (1 << bits) * rate < size + rate:
        bits += 1
    return bits


# Arguments after each marking operation: 1 difference_of_pic_nums_minus1, 2 long_term_pic_num,
# 3 both a difference and a long_term_frame_idx, 4 max_long_term_frame_idx_plus1,
# 6 long_term_frame_idx.
MMCO_ARGUMENTS = {1: 1, 2: 1, 3: 2, 4: 1, 5: 0, 6: 1}


class BitWriter:
    def __init__(self):
        self.bits = []

    def u(self, count, value):
        self.bits += [value >> (count - 1 - i) & 1 for i in range(count)]

    def ue(self, value):
        code = value + 1
        length = code.bit_length()
        self.u(length - 1, 0)
        self.u(length, code)

    def se(self, value):
        self.ue(2 * value - 1 if value > 0 else -2 * value)

    def copy(self, data, start, end):
        """Appends bits start to end (excluded) of `data`."""
        self.bits += [data[i >> 3] >> (7 - (i & 7)) & 1 for i in range(start, end)]

    def tail(self, data, position):
        """Appends the slice data of `data` from bit `position` to its stop bit (excluded)."""
        stop = 8 * len(data) - 1
        while stop >= 0 and not data[stop >> 3] >> (7 - (stop & 7)) & 1:
            stop -= 1
        self.bits += [data[i >> 3] >> (7 - (i & 7)) & 1 for i in range(position, stop)]

    def bytes(self):
        """The bits with rbsp_trailing_bits."""
        bits = self.bits + [1]
        bits += [0] * (-len(bits) % 8)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def write_slice_header(w, f, nal_type, nal_ref_idc, sps, pps):
    """The header that parse_slice_header reads, from its fields (P and I slices)."""
    kind = f["slice_type"] % 5
    w.ue(f["first_mb_in_slice"])
    w.ue(f["slice_type"])
    w.ue(f["pic_parameter_set_id"])
    w.u(sps["log2_max_frame_num_minus4"] + 4, f["frame_num"])
    if not sps["frame_mbs_only_flag"] or kind not in (0, 2):
        raise StreamError("the rewriter writes frame P and I slices only")
    if nal_type == 5:
        w.ue(f["idr_pic_id"])
    if sps["pic_order_cnt_type"] == 0:
        w.u(sps["log2_max_pic_order_cnt_lsb_minus4"] + 4, f["pic_order_cnt_lsb"])
        if pps["pic_order_present_flag"]:
            w.se(f["delta_pic_order_cnt_bottom"])
    elif sps["pic_order_cnt_type"] == 1 and not sps["delta_pic_order_always_zero_flag"]:
        for value in f["delta_pic_order_cnt"]:
            w.se(value)
    if pps["redundant_pic_cnt_present_flag"]:
        w.ue(f["redundant_pic_cnt"])
    if kind == 0:
        w.u(1, f["num_ref_idx_active_override_flag"])
        if f["num_ref_idx_active_override_flag"]:
            w.ue(f["num_ref_idx_l0_active_minus1"])
        w.u(1, 1 if f["reordering_l0"] else 0)
        for op, value in f["reordering_l0"]:
            w.ue(op)
            w.ue(value)
        if f["reordering_l0"]:
            w.ue(3)
    if nal_ref_idc:
        if nal_type == 5:
            w.u(1, f["no_output_of_prior_pics_flag"])
            w.u(1, f["long_term_reference_flag"])
        else:
            operations = f.get("mmco_arguments", [])
            w.u(1, 1 if operations else 0)
            for operation in operations:
                for value in operation:
                    w.ue(value)
            if operations:
                w.ue(0)
    if pps["entropy_coding_mode_flag"]:
        raise StreamError("the rewriter writes CAVLC slices only")
    w.se(f["slice_qp_delta"])
    if pps["deblocking_filter_control_present_flag"]:
        w.ue(f["disable_deblocking_filter_idc"])
        if f["disable_deblocking_filter_idc"] != 1:
            w.se(f["slice_alpha_c0_offset_div2"])
            w.se(f["slice_beta_offset_div2"])
    if pps["num_slice_groups_minus1"] > 0 and pps["slice_group_map_type"] in (3, 4, 5):
        w.u(change_cycle_bits(sps, pps), f["slice_group_change_cycle"])


def slice_group_map(kind, groups, width, height, direction=0, rate=1, cycle=0, values=()):
    """The frame's map unit to slice group map of 8.2.2.1 to 8.2.2.7 (frame_mbs_only: map
    units are macroblocks). values: type 0 run_length_minus1, type 2 top_left and bottom_right
    pairs, type 6 slice_group_id."""
    size, last = width * height, groups - 1
    out = [0] * size
    units0 = min(cycle * rate, size)
    upper_left = size - units0 if direction else units0
    if kind == 0:
        i = 0
        while i < size:
            group = 0
            while group <= last and i < size:
                j = 0
                while j <= values[group] and i + j < size:
                    out[i + j] = group
                    j += 1
                i += values[group] + 1
                group += 1
    elif kind == 1:
        for i in range(size):
            out[i] = (i % width + (i // width) * groups // 2) % groups
    elif kind == 2:
        out = [last] * size
        for group in range(last - 1, -1, -1):
            top, bottom = values[2 * group], values[2 * group + 1]
            for y in range(top // width, bottom // width + 1):
                for x in range(top % width, bottom % width + 1):
                    out[y * width + x] = group
    elif kind == 3:
        out = [1] * size
        x, y = (width - direction) // 2, (height - direction) // 2
        left, top, right, bottom = x, y, x, y
        x_dir, y_dir = direction - 1, direction
        k = 0
        while k < units0:
            vacant = out[y * width + x] == 1
            if vacant:
                out[y * width + x] = 0
            if x_dir == -1 and x == left:
                left = max(left - 1, 0)
                x, x_dir, y_dir = left, 0, 2 * direction - 1
            elif x_dir == 1 and x == right:
                right = min(right + 1, width - 1)
                x, x_dir, y_dir = right, 0, 1 - 2 * direction
            elif y_dir == -1 and y == top:
                top = max(top - 1, 0)
                y, x_dir, y_dir = top, 1 - 2 * direction, 0
            elif y_dir == 1 and y == bottom:
                bottom = min(bottom + 1, height - 1)
                y, x_dir, y_dir = bottom, 2 * direction - 1, 0
            else:
                x, y = x + x_dir, y + y_dir
            k += vacant
    elif kind == 4:
        out = [direction if i < upper_left else 1 - direction for i in range(size)]
    elif kind == 5:
        k = 0
        for j in range(width):
            for i in range(height):
                out[i * width + j] = direction if k < upper_left else 1 - direction
                k += 1
    elif kind == 6:
        out = list(values[:size])
    else:
        raise StreamError("slice_group_map_type %d" % kind)
    return out


def cmd_slice_group_maps(o):
    """One map per case line "type groups width height direction rate cycle values...", as a
    line of group digits."""
    lines = []
    with open(o.input) as handle:
        for line in handle:
            n = [int(t) for t in line.split()]
            if n:
                lines.append("".join(map(str, slice_group_map(n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7:]))))
    write_file(o.output, ("\n".join(lines) + "\n").encode())


def pps_map(sps, pps, cycle):
    """The map of 8.2.2 that a slice of these parameter sets with slice_group_change_cycle
    `cycle` gives (frame_mbs_only: map units are macroblocks)."""
    width = sps["pic_width_in_mbs_minus1"] + 1
    height = sps["pic_height_in_map_units_minus1"] + 1
    groups = pps["num_slice_groups_minus1"] + 1
    if groups == 1:
        return [0] * (width * height)
    kind = pps["slice_group_map_type"]
    values = {0: pps.get("run_length_minus1", []), 6: pps.get("slice_group_id", []),
              2: [v for pair in zip(pps.get("top_left", []), pps.get("bottom_right", [])) for v in pair]}
    return slice_group_map(kind, groups, width, height, pps.get("slice_group_change_direction_flag", 0),
                           pps.get("slice_group_change_rate_minus1", 0) + 1, cycle, values.get(kind, ()))


def cmd_picture_maps(o):
    """Per picture (7.4.1.2.4) the slice group map its primary slices give, as a line of group
    digits (letters from 10 on), or "-" when its PPS has one slice group; every primary slice
    of a picture must give the same map."""
    lines = []
    for path in o.inputs:
        lines += picture_maps(read_units(read_file(path), o.source))
    write_file(o.output, ("\n".join(lines) + "\n").encode())


def picture_maps(units):
    sps_by_id, pps_by_id, lines = {}, {}, []
    for picture in split_pictures(units):
        maps = set()
        for unit in picture:
            kind, reader = unit[0] & 0x1F, BitReader(unescape(unit)[1:])
            if kind == 7:
                fields = parse_sps(reader)
                sps_by_id[fields["seq_parameter_set_id"]] = fields
            elif kind == 8:
                fields = parse_pps(reader)
                pps_by_id[fields["pic_parameter_set_id"]] = fields
            elif kind in (1, 5):
                f = parse_slice_header(reader, kind, unit[0] >> 5 & 3, sps_by_id, pps_by_id)
                if f.get("redundant_pic_cnt", 0):
                    continue
                pps = pps_by_id[f["pic_parameter_set_id"]]
                sps = sps_by_id[pps["seq_parameter_set_id"]]
                if pps["num_slice_groups_minus1"] == 0:
                    maps.add("-")
                else:
                    cycle = f.get("slice_group_change_cycle", 0)
                    maps.add("".join("0123456789abcdefghijklmnopqrstuvwxyz"[g] for g in pps_map(sps, pps, cycle)))
        if len(maps) != 1:
            raise StreamError("picture %d: %d different maps" % (len(lines), len(maps)))
        lines.append(maps.pop())
    return lines


def write_pps(f):
    """The PPS that parse_pps reads, from its fields (without the optional High-profile tail)."""
    if f["more_rbsp_data"]:
        raise StreamError("the rewriter writes PPSs without the 8x8 transform fields only")
    w = BitWriter()
    w.ue(f["pic_parameter_set_id"])
    w.ue(f["seq_parameter_set_id"])
    w.u(1, f["entropy_coding_mode_flag"])
    w.u(1, f["pic_order_present_flag"])
    w.ue(f["num_slice_groups_minus1"])
    groups = f["num_slice_groups_minus1"] + 1
    if groups > 1:
        kind = f["slice_group_map_type"]
        w.ue(kind)
        if kind == 0:
            for run in f["run_length_minus1"]:
                w.ue(run)
        elif kind == 2:
            for top_left, bottom_right in zip(f["top_left"], f["bottom_right"]):
                w.ue(top_left)
                w.ue(bottom_right)
        elif kind in (3, 4, 5):
            w.u(1, f["slice_group_change_direction_flag"])
            w.ue(f["slice_group_change_rate_minus1"])
        elif kind == 6:
            w.ue(f["pic_size_in_map_units_minus1"])
            for group in f["slice_group_id"]:
                w.u((groups - 1).bit_length(), group)
    w.ue(f["num_ref_idx_l0_active_minus1"])
    w.ue(f["num_ref_idx_l1_active_minus1"])
    w.u(1, f["weighted_pred_flag"])
    w.u(2, f["weighted_bipred_idc"])
    w.se(f["pic_init_qp_minus26"])
    w.se(f["pic_init_qs_minus26"])
    w.se(f["chroma_qp_index_offset"])
    w.u(1, f["deblocking_filter_control_present_flag"])
    w.u(1, f["constrained_intra_pred_flag"])
    w.u(1, f["redundant_pic_cnt_present_flag"])
    return w.bytes()


def whole_picture_groups(pps, sps, options):
    """Slice-group fields of map type options.slice_groups whose map puts every map unit in
    group 0 (8.2.2.1 to 8.2.2.7), so raster-order slices stay valid: type 0 one run over the
    picture; type 2 group 0's box the whole picture, the other boxes single units it covers;
    types 3 to 5 a change cycle that reaches the picture's size; type 6 every id 0."""
    kind, groups, size = options.slice_groups, options.groups, map_units(sps)
    width = sps["pic_width_in_mbs_minus1"] + 1
    if kind == 1 or kind > 6 or not 2 <= groups <= 8 or (kind in (3, 4, 5) and groups != 2):
        raise StreamError("no whole-picture map of type %d with %d groups" % (kind, groups))
    pps = dict(pps, num_slice_groups_minus1=groups - 1, slice_group_map_type=kind)
    if kind == 0:
        pps["run_length_minus1"] = [size - 1] + [i for i in range(groups - 1)]
    elif kind == 2:
        pps["top_left"] = [0] + [(i * width + i) % size for i in range(1, groups - 1)]
        pps["bottom_right"] = [size - 1] + pps["top_left"][1:]
    elif kind in (3, 4, 5):
        pps["slice_group_change_direction_flag"] = options.change_direction
        pps["slice_group_change_rate_minus1"] = options.change_rate - 1
    else:
        pps["pic_size_in_map_units_minus1"] = size - 1
        pps["slice_group_id"] = [0] * size
    return pps


def recut_groups(pps, sps, options):
    """Slice-group fields of map type options.slice_groups with options.groups groups, drawn
    from the seed options.recut: type 0 random runs, type 2 random rectangles (7.4.2.2: corners
    in the picture, top_left's column not right of bottom_right's), types 3 to 5 the given
    direction and rate (two groups), type 6 a random id per map unit."""
    kind, groups, size = options.slice_groups, options.groups, map_units(sps)
    width, height = sps["pic_width_in_mbs_minus1"] + 1, sps["pic_height_in_map_units_minus1"] + 1
    if kind > 6 or not 2 <= groups <= 8 or (kind in (3, 4, 5) and groups != 2):
        raise StreamError("no map of type %d with %d groups" % (kind, groups))
    rng = random.Random(options.recut)
    pps = dict(pps, num_slice_groups_minus1=groups - 1, slice_group_map_type=kind)
    if kind == 0:
        pps["run_length_minus1"] = [rng.randrange(max(1, size // groups)) for _ in range(groups)]
    elif kind == 2:
        pps["top_left"], pps["bottom_right"] = [], []
        for _ in range(groups - 1):
            x0, y0 = rng.randrange(width), rng.randrange(height)
            x1, y1 = rng.randrange(x0, width), rng.randrange(y0, height)
            pps["top_left"].append(y0 * width + x0)
            pps["bottom_right"].append(y1 * width + x1)
    elif kind in (3, 4, 5):
        pps["slice_group_change_direction_flag"] = options.change_direction
        pps["slice_group_change_rate_minus1"] = options.change_rate - 1
    elif kind == 6:
        pps["pic_size_in_map_units_minus1"] = size - 1
        pps["slice_group_id"] = [rng.randrange(groups) for _ in range(size)]
    return pps


def read_macroblocks(reader, f, pps, sps, first, slice_index, vectors, samples, slice_of):
    """The macroblocks of a slice without slice groups from `reader` (at the slice data), by
    address: I_PCM samples into `samples`, and for P_L0_16x16 without coefficients and P_Skip
    the vector they decode to (their predictions with this slice's neighbours) into `vectors`.
    Other macroblock types are not re-coded."""
    width = sps["pic_width_in_mbs_minus1"] + 1
    size = map_units(sps)
    p_slice = f["slice_type"] % 5 == 0
    references = f.get("num_ref_idx_l0_active_minus1", pps["num_ref_idx_l0_active_minus1"]) + 1
    if p_slice and references != 1:
        raise StreamError("re-cut: P slices with %d reference indices" % references)
    mb = first

    def place():
        if mb >= size or vectors[mb] is not None:
            raise StreamError("re-cut: macroblock %d twice or outside the picture" % mb)
        slice_of[mb] = slice_index

    def put(value):
        nonlocal mb
        vectors[mb] = value
        mb += 1
    while True:
        if p_slice:
            run = reader.ue()
            for _ in range(run):
                place()
                put(vector_prediction(vectors, slice_of, mb, width, skip=True))
            if run and not reader.more_rbsp_data():
                break
        mb_type = reader.ue()
        if mb_type == (30 if p_slice else 25):
            place()
            samples[mb] = reader.aligned_bytes(384)
            put(INTRA)
        elif p_slice and mb_type == 0:
            mvd = (reader.se(), reader.se())
            if reader.ue() != 0:
                raise StreamError("re-cut: coefficients at macroblock %d" % mb)
            place()
            predicted = vector_prediction(vectors, slice_of, mb, width)
            put((predicted[0] + mvd[0], predicted[1] + mvd[1]))
        else:
            raise StreamError("re-cut: mb_type %d at %d is not re-coded" % (mb_type, mb))
        if not reader.more_rbsp_data():
            break


def recut_picture(slices, sps, pps, cycle, slice_mbs):
    """One picture's slices re-cut into the slice groups of `pps` (whose map `cycle` selects):
    each group's macroblocks in raster order, at most `slice_mbs` per slice (0: one slice per
    group), vectors re-predicted from the neighbours of the new slices (P_Skip where the skip
    prediction gives the vector), I_PCM samples kept. slices: (header byte, fields, RBSP, PPS)
    of the picture's slices as they were. Returns the new slice NAL units."""
    size, width = map_units(sps), sps["pic_width_in_mbs_minus1"] + 1
    vectors, samples, slice_of = [None] * size, {}, [-1] * size
    for index, (_, f, rbsp, old_pps) in enumerate(slices):
        if old_pps["num_slice_groups_minus1"]:
            raise StreamError("re-cut: the input has slice groups")
        reader = BitReader(rbsp)
        reader.position = f["header_bits"]
        read_macroblocks(reader, f, old_pps, sps, f["first_mb_in_slice"], index, vectors, samples, slice_of)
    if any(v is None for v in vectors):
        raise StreamError("re-cut: a picture without all its macroblocks")
    mapping = pps_map(sps, pps, cycle)
    header, f, _, _ = slices[0]
    kind = header & 0x1F
    p_slice = f["slice_type"] % 5 == 0
    cuts = []
    for group in range(pps["num_slice_groups_minus1"] + 1):
        members = [mb for mb in range(size) if mapping[mb] == group]
        step = slice_mbs or len(members) or 1
        cuts += [members[i:i + step] for i in range(0, len(members), step)]
    new_slice = [0] * size
    for index, members in enumerate(cuts):
        for mb in members:
            new_slice[mb] = index
    out = []
    for members in cuts:
        fields = dict(f, first_mb_in_slice=members[0], slice_group_change_cycle=cycle)
        w = BitWriter()
        write_slice_header(w, fields, kind, header >> 5 & 3, sps, pps)
        run = 0
        for mb in members:
            if vectors[mb] == INTRA:
                if p_slice:
                    w.ue(run)
                    run = 0
                write_pcm(w, 30 if p_slice else 25, samples[mb])
                continue
            if not p_slice:
                raise StreamError("re-cut: an inter macroblock in an I slice")
            if vectors[mb] == vector_prediction(vectors, new_slice, mb, width, skip=True):
                run += 1
                continue
            predicted = vector_prediction(vectors, new_slice, mb, width)
            w.ue(run)
            run = 0
            w.ue(0)
            w.se(vectors[mb][0] - predicted[0])
            w.se(vectors[mb][1] - predicted[1])
            w.ue(0)
        if run:
            w.ue(run)
        out.append(escape(bytes([header]) + w.bytes()))
    return out


def rewrite_units(units, options):
    """Header rewrites of a CAVLC frame stream, each keeping the decoded pictures.
    --non-reference N: every Nth P picture gets nal_ref_idc 0 and the frame numbers after it
    are renumbered (7.4.3: a reference picture takes the previous reference's frame_num + 1).
    --long-term-idr: IDR pictures are marked long-term (long_term_reference_flag 1).
    --marking unmark|long-term: reference P pictures mark adaptively (8.2.5.4) in place of the
    sliding window: operation 1 (or 2 for a long-term one) drops the previous reference; with
    long-term, operations 4 (limit 0, once per IDR period) and 6 (index 0) keep the new picture
    as the one long-term frame; convert: operation 3 (after 4 once per IDR period) makes the
    previous picture long-term frame 0 beside the new short-term one (two reference frames:
    --num-ref-frames 2); reset: every third reference P picture carries operation 5 and the
    frame numbers restart after it. --num-ref-frames N raises the SPS's num_ref_frames (and
    max_dec_frame_buffering) to N. --reorder subtract|add: P slices name their one reference by a
    list 0 reordering command (8.2.4.3): operation 0 with difference 1, operation 1 with a
    difference that wraps MaxPicNum to the same picture, operation 2 for a long-term one.
    --redundant N: PPSs carry redundant_pic_cnt, primary slices 0 and each picture is followed
    by copies of its slices with count N and a slice QP 8 apart (they would change the picture
    if a decoder used them). --sps-id-offset / --pps-id-offset move the parameter-set ids;
    --pps-copies K writes each PPS K times under consecutive ids, picture i using copy i % K.
    --slice-groups TYPE [--groups G --change-rate R --change-direction D]: PPSs with slice
    groups whose map holds the whole picture in group 0 (whole_picture_groups); with --recut
    SEED a real map (recut_groups) and each picture's macroblocks re-coded into its groups'
    slices of at most --slice-mbs macroblocks (recut_picture; types 3 to 5 change their cycle
    from picture to picture)."""
    sps_by_id, pps_by_id, new_pps_by_id, out, pending = {}, {}, {}, [], []
    picture_slices = []  # (header byte, fields, RBSP, PPS) of the picture being re-cut
    recut_at = {}  # the re-cut picture's SPS, PPS and change cycle

    def flush():
        if not picture_slices:
            return []
        units = recut_picture(picture_slices, recut_at["sps"], recut_at["pps"], recut_at["cycle"],
                              options.slice_mbs)
        picture_slices.clear()
        return units
    previous, p_pictures, pictures, non_reference, prev_ref_num = None, 0, -1, False, 0
    # The reference frame's kind (long-term or short-term) and whether MaxLongTermFrameIdx
    # allows index 0, as the marking left them; list_long: the kind the current picture sees.
    reference_long = limit_set = list_long = False
    operations, reference_p = [], 0
    for unit in units:
        kind, ref_idc = unit[0] & 0x1F, unit[0] >> 5 & 3
        rbsp = unescape(unit)[1:]
        if kind not in (1, 5):
            out += flush() + pending
            pending = []
        if kind == 7:
            r = BitReader(rbsp)
            sps = parse_sps(r)
            sps_by_id[sps["seq_parameter_set_id"]] = sps
            # The id moved, num_ref_frames raised (and max_dec_frame_buffering with it, which
            # may not be below it), every other bit kept.
            frames = max(sps["num_ref_frames"], options.num_ref_frames)
            values = {"seq_parameter_set_id": (sps["seq_parameter_set_id"] + options.sps_id_offset) % 32,
                      "num_ref_frames": frames,
                      "max_dec_frame_buffering": max(sps.get("max_dec_frame_buffering", 0), frames)}
            w, at = BitWriter(), 0
            for name, (start, end) in sorted(r.spans.items(), key=lambda item: item[1]):
                w.copy(rbsp, at, start)
                w.ue(values[name])
                at = end
            w.tail(rbsp, at)
            out.append(escape(bytes([unit[0]]) + w.bytes()))
            continue
        if kind == 8:
            pps = parse_pps(BitReader(rbsp))
            pps_by_id[pps["pic_parameter_set_id"]] = pps
            sps = sps_by_id[pps["seq_parameter_set_id"]]
            new = dict(pps, seq_parameter_set_id=(pps["seq_parameter_set_id"] + options.sps_id_offset) % 32)
            if options.redundant:
                new["redundant_pic_cnt_present_flag"] = 1
            if options.slice_groups is not None and options.recut is not None:
                new = recut_groups(new, sps, options)
            elif options.slice_groups is not None:
                new = whole_picture_groups(new, sps, options)
            for copy in range(options.pps_copies):
                new_id = (pps["pic_parameter_set_id"] + options.pps_id_offset + copy) % 256
                new_pps_by_id[new_id] = dict(new, pic_parameter_set_id=new_id)
                out.append(escape(bytes([unit[0]]) + write_pps(new_pps_by_id[new_id])))
            continue
        if kind not in (1, 5):
            out.append(unit)
            continue
        reader = BitReader(rbsp)
        f = parse_slice_header(reader, kind, ref_idc, sps_by_id, pps_by_id)
        f["nal_unit_type"], f["nal_ref_idc"] = kind, ref_idc
        source_pps = pps_by_id[f["pic_parameter_set_id"]]
        sps = sps_by_id[source_pps["seq_parameter_set_id"]]
        max_frame_num = 1 << (sps["log2_max_frame_num_minus4"] + 4)
        if new_picture(previous, f, sps):
            out += flush() + pending
            pending = []
            previous = dict(f)
            pictures += 1
            if kind == 5:
                prev_ref_num, non_reference = -1, False
                reference_long = limit_set = options.long_term_idr
            elif f["slice_type"] % 5 == 0:
                p_pictures += 1
                non_reference = options.non_reference > 0 and p_pictures % options.non_reference == 0
            else:
                non_reference = False
            frame_num = (prev_ref_num + 1) % max_frame_num
            list_long, operations = reference_long, []
            if ref_idc and not non_reference:
                prev_ref_num = frame_num
                if kind != 5 and options.marking == "convert":
                    # The previous picture becomes long-term frame 0 (operation 3; a limit
                    # first by operation 4), the new one stays short-term: two frames. After a
                    # long-term IDR picture the sliding window adds the first one.
                    if not reference_long:
                        operations = ([] if limit_set else [[4, 1]]) + [[3, 0, 0]]
                        limit_set = True
                elif kind != 5 and options.marking == "reset":
                    # Every third reference P picture ends with operation 5: no reference
                    # frame left but itself, whose frame_num counts as 0 from then on.
                    reference_p += 1
                    if reference_p % 3 == 0:
                        operations = [[5]]
                        prev_ref_num = 0
                        limit_set = False
                elif kind != 5 and options.marking:
                    operations = [[2, 0]] if reference_long else [[1, 0]]
                    reference_long = options.marking == "long-term"
                    if reference_long:
                        if not limit_set:
                            operations.append([4, 1])
                        operations.append([6, 0])
                        limit_set = True
                # The new reference is short-term but with the long-term marking.
                reference_long = reference_long and (kind == 5 or options.marking == "long-term")
        new_ref_idc = 0 if non_reference else ref_idc
        f["frame_num"] = 0 if kind == 5 else frame_num
        if kind == 5 and options.long_term_idr:
            f["long_term_reference_flag"] = 1
        if options.marking and operations:
            f["mmco_arguments"] = operations
            f["memory_management_control_operations"] = [o[0] for o in operations] + [0]
        if options.reorder and f["slice_type"] % 5 == 0:
            if list_long:
                f["reordering_l0"] = [[2, 0]]
            else:
                f["reordering_l0"] = [[0, 0]] if options.reorder == "subtract" else [[1, max_frame_num - 2]]
        f["pic_parameter_set_id"] = (f["pic_parameter_set_id"] + options.pps_id_offset
                                     + pictures % options.pps_copies) % 256
        pps = new_pps_by_id[f["pic_parameter_set_id"]]
        if pps["num_slice_groups_minus1"] > 0 and pps["slice_group_map_type"] in (3, 4, 5):
            rate = pps["slice_group_change_rate_minus1"] + 1
            f["slice_group_change_cycle"] = (map_units(sps) + rate - 1) // rate
            if options.recut is not None:
                f["slice_group_change_cycle"] = (7 * pictures + 1) % (f["slice_group_change_cycle"] + 1)
        header = bytes([unit[0] & 0x9F | new_ref_idc << 5])
        if options.recut is not None:
            picture_slices.append((header[0], dict(f), rbsp, source_pps))
            recut_at.update(sps=sps, pps=pps, cycle=f.get("slice_group_change_cycle", 0))
            continue
        copies = [(0, f["slice_qp_delta"])]
        if options.redundant:
            qp = 26 + pps["pic_init_qp_minus26"] + f["slice_qp_delta"]
            copies.append((options.redundant, f["slice_qp_delta"] + (8 if qp + 8 <= 51 else -8)))
        for count, qp_delta in copies:
            f["redundant_pic_cnt"], f["slice_qp_delta"] = count, qp_delta
            w = BitWriter()
            write_slice_header(w, f, kind, new_ref_idc, sps, pps)
            w.tail(rbsp, f["header_bits"])
            (pending if count else out).append(escape(header + w.bytes()))
    return out + flush() + pending


def new_picture(previous, current, sps):
    """Clause 7.4.1.2.4: whether a primary slice starts a new picture after `previous`."""
    if previous is None:
        return True
    keys = ["frame_num", "pic_parameter_set_id", "nal_unit_type"]
    if sps["pic_order_cnt_type"] == 0:
        keys += ["pic_order_cnt_lsb", "delta_pic_order_cnt_bottom"]
    elif sps["pic_order_cnt_type"] == 1:
        keys += ["delta_pic_order_cnt"]
    if current["nal_unit_type"] == 5 and previous["nal_unit_type"] == 5:
        keys.append("idr_pic_id")
    if any(previous.get(k) != current.get(k) for k in keys):
        return True
    return (previous["nal_ref_idc"] == 0) != (current["nal_ref_idc"] == 0)


class OrderCount:
    """Picture order count of frames, clause 8.2.1 (8.2.1.1 to 8.2.1.3)."""

    def __init__(self):
        self.prev_msb = self.prev_lsb = 0
        self.prev_frame_num = self.prev_offset = 0
        self.last = None  # (record, sps, msb, offset, top, bottom) of the previous picture

    def finish_picture(self):
        if self.last is None:
            return
        f, sps, msb, offset, top, bottom = self.last
        mmco5 = 5 in f.get("memory_management_control_operations", [])
        if sps["pic_order_cnt_type"] == 0:
            if f["nal_ref_idc"]:
                # After operation 5 the picture's top count becomes top - min(top, bottom).
                self.prev_msb = 0 if mmco5 else msb
                self.prev_lsb = top - min(top, bottom) if mmco5 else f["pic_order_cnt_lsb"]
        else:
            self.prev_frame_num = 0 if mmco5 else f["frame_num"]
            self.prev_offset = 0 if mmco5 else offset
        self.last = None

    def derive(self, f, sps, pps):
        idr = f["nal_unit_type"] == 5
        kind = sps["pic_order_cnt_type"]
        max_frame_num = 1 << (sps["log2_max_frame_num_minus4"] + 4)
        msb = offset = 0
        if kind == 0:
            if idr:
                self.prev_msb = self.prev_lsb = 0
            max_lsb = 1 << (sps["log2_max_pic_order_cnt_lsb_minus4"] + 4)
            lsb = f["pic_order_cnt_lsb"]
            if lsb < self.prev_lsb and self.prev_lsb - lsb >= max_lsb // 2:
                msb = self.prev_msb + max_lsb
            elif lsb > self.prev_lsb and lsb - self.prev_lsb > max_lsb // 2:
                msb = self.prev_msb - max_lsb
            else:
                msb = self.prev_msb
            top = msb + lsb
            bottom = top + f.get("delta_pic_order_cnt_bottom", 0)
        else:
            if not idr:
                offset = self.prev_offset + (max_frame_num if self.prev_frame_num > f["frame_num"] else 0)
            if kind == 2:
                top = 0 if idr else 2 * (offset + f["frame_num"]) - (0 if f["nal_ref_idc"] else 1)
                bottom = top
            else:
                cycle = sps["offset_for_ref_frame"]
                absolute = offset + f["frame_num"] if cycle else 0
                if not f["nal_ref_idc"] and absolute > 0:
                    absolute -= 1
                expected = 0
                if absolute > 0:
                    count, within = divmod(absolute - 1, len(cycle))
                    expected = count * sum(cycle) + sum(cycle[:within + 1])
                if not f["nal_ref_idc"]:
                    expected += sps["offset_for_non_ref_pic"]
                deltas = f.get("delta_pic_order_cnt", [0, 0]) + [0, 0]
                top = expected + deltas[0]
                bottom = top + sps["offset_for_top_to_bottom_field"] + deltas[1]
        self.last = (f, sps, msb, offset, top, bottom)
        return min(top, bottom)


def parse_units(units):
    """Every unit's header fields; slices also get "poc", their picture's order count."""
    sps_by_id, pps_by_id, out = {}, {}, []
    order, previous, poc = OrderCount(), None, 0
    for unit in units:
        if not unit:
            raise StreamError("empty NAL unit")
        header = unit[0]
        record = {"forbidden_zero_bit": header >> 7, "nal_ref_idc": header >> 5 & 3,
                  "nal_unit_type": header & 0x1F, "size": len(unit)}
        reader = BitReader(unescape(unit)[1:])
        kind = record["nal_unit_type"]
        if kind == 7:
            fields = parse_sps(reader)
            sps_by_id[fields["seq_parameter_set_id"]] = fields
        elif kind == 8:
            fields = parse_pps(reader)
            pps_by_id[fields["pic_parameter_set_id"]] = fields
        elif kind in (1, 5):
            fields = parse_slice_header(reader, kind, record["nal_ref_idc"], sps_by_id, pps_by_id)
            fields["nal_unit_type"], fields["nal_ref_idc"] = kind, record["nal_ref_idc"]
            pps = pps_by_id[fields["pic_parameter_set_id"]]
            sps = sps_by_id[pps["seq_parameter_set_id"]]
            if fields.get("redundant_pic_cnt", 0) == 0 and new_picture(previous, fields, sps):
                order.finish_picture()
                poc = order.derive(fields, sps, pps)
                previous = fields
            fields["poc"] = poc
        else:
            fields = {}
        record.update(fields)
        out.append(record)
    return out


# --- Capture --------------------------------------------------------------------------------

def ip_checksum(header):
    total = sum(struct.unpack(">%dH" % (len(header) // 2), header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def write_pcap(packets, port):
    out = bytearray(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    destination_mac, source_mac = bytes.fromhex("020000000002"), bytes.fromhex("020000000001")
    for index, payload in enumerate(packets):
        udp = struct.pack(">HHHH", port + 2, port, 8 + len(payload), 0) + payload
        ip = bytearray(struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), index & 0xFFFF, 0x4000,
                                   64, 17, 0, bytes([127, 0, 0, 1]), bytes([127, 0, 0, 2])))
        struct.pack_into(">H", ip, 10, ip_checksum(bytes(ip)))
        frame = destination_mac + source_mac + b"\x08\x00" + bytes(ip) + udp
        seconds, micros = divmod(index * 33333, 1000000)
        out += struct.pack("<IIII", 1700000000 + seconds, micros, len(frame), len(frame)) + frame
    return bytes(out)


# --- Code buffer entries --------------------------------------------------------------------

def code_bits(words):
    bits = []
    for word in words:
        if word & 0xFFFF:
            length, value = word & 0xFFFF, word >> 16
        else:
            length, value = word >> 16 & 0xF, word >> 20
        if length > 32:
            raise StreamError("entry %08x: length above 32" % word)
        bits += [(value >> (length - 1 - i)) & 1 if length - 1 - i < 32 else 0
                 for i in range(length)]
    bits.append(1)
    bits += [0] * (-len(bits) % 8)
    return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


# --- Subcommands ----------------------------------------------------------------------------

def read_file(path):
    with open(path, "rb") as handle:
        return handle.read()


def write_file(path, data):
    with open(path, "wb") as handle:
        handle.write(data)


def cmd_annexb_to_lists(o):
    rtp = RtpSequence(o)
    lists = []
    for path in o.inputs:
        for picture in split_pictures(read_annexb(read_file(path))):
            lists.append([rtp.packet(u, i == len(picture) - 1) for i, u in enumerate(picture)])
            rtp.next_picture()
    write_file(o.output, write_lists(lists))


def depacketise(packets):
    depacketiser = Depacketiser()
    for packet in packets:
        depacketiser.add(rtp_payload(packet))
    return depacketiser.finish()


def cmd_lists_to_annexb(o):
    write_file(o.output, write_annexb(depacketise(read_packets(read_file(o.input), "lists"))))


def cmd_convert(o):
    write_file(o.output, write_units(read_units(read_file(o.input), o.source), o.target))


def cmd_unescape(o):
    write_file(o.output, write_nals([unescape(u) for u in read_nals(read_file(o.input))]))


def cmd_escape(o):
    write_file(o.output, write_nals([escape(u) for u in read_nals(read_file(o.input))]))


def cmd_packetise(o):
    rtp = RtpSequence(o)
    pictures = split_pictures(read_units(read_file(o.input), o.source))
    lists = []
    for picture in pictures:
        lists.append(packetise_picture(picture, rtp, o))
        rtp.next_picture()
    if o.out == "lists":
        write_file(o.output, write_lists(lists))
    else:
        write_file(o.output, write_records([p for packets in lists for p in packets]))


def cmd_depacketise(o):
    units = depacketise(read_packets(read_file(o.input), o.source))
    if o.strip_check:
        units = strip_check(units)
    write_file(o.output, write_units(units, o.out))


def cmd_check_strip(o):
    write_file(o.output, write_units(strip_check(read_units(read_file(o.input), o.format)),
                                     o.format))


def cmd_list_check(o):
    lists = parse_lists(read_file(o.input))
    report = []
    for packets in lists:
        entries = []
        for offset, packet in packets:
            rtp_payload(packet)  # a valid RTP packet
            entries.append({"offset": offset, "length": len(packet),
                            "marker": packet[1] >> 7, "payload_type": packet[1] & 0x7F,
                            "sequence": struct.unpack_from(">H", packet, 2)[0],
                            "timestamp": struct.unpack_from(">I", packet, 4)[0],
                            "ssrc": struct.unpack_from(">I", packet, 8)[0]})
        report.append(entries)
    if o.lengths is not None:
        expected = [int(t) for t in o.lengths.split(",") if t]
        found = [len(packet) for packets in lists for _, packet in packets]
        if expected != found:
            raise StreamError("length list %s, packets %s" % (expected, found))
    print(json.dumps({"lists": report}))


def cmd_pcap(o):
    write_file(o.output, write_pcap(read_packets(read_file(o.input), o.source), o.port))


def cmd_parse(o):
    data = read_file(o.input)
    if o.source in ("lists", "records"):
        units = depacketise(read_packets(data, o.source))
    else:
        units = read_units(data, o.source)
    if o.strip_check:
        units = strip_check(units)
    for record in parse_units(units):
        print(json.dumps(record))


def shuffle_slices(units, seed):
    """Each picture's slices in a random order (arbitrary slice order), other units first."""
    import random
    shuffler = random.Random(seed)
    out = []
    for picture in split_pictures(units):
        slices = [u for u in picture if u[0] & 0x1F in (1, 5)]
        shuffler.shuffle(slices)
        out += [u for u in picture if u[0] & 0x1F not in (1, 5)] + slices
    return out


def pcm_samples(frame, width, height, mb):
    """The 384 samples of macroblock `mb` of an I420 frame: 16x16 luma, then 8x8 Cb and Cr."""
    wm, size = width // 16, width * height
    x, y = mb % wm * 16, mb // wm * 16
    out = bytearray()
    for row in range(16):
        out += frame[(y + row) * width + x:(y + row) * width + x + 16]
    for plane in (size, size + size // 4):
        for row in range(8):
            start = plane + (y // 2 + row) * (width // 2) + x // 2
            out += frame[start:start + 8]
    return bytes(out)


def write_pcm(w, mb_type, samples):
    """An I_PCM macroblock_layer: mb_type, pcm_alignment_zero_bits, the samples."""
    w.ue(mb_type)
    w.bits += [0] * (-len(w.bits) % 8)
    w.bits += [b >> (7 - i) & 1 for b in samples for i in range(8)]


PCM_SLICE_MBS = 120


def pcm_stream(frames, width, height):
    """A stream of I_PCM macroblocks: an IDR picture of them, then P pictures in which every
    other macroblock is P_Skip and the rest I_PCM (raw samples of the input frames)."""
    wm, hm = width // 16, height // 16
    sps, pps = BitWriter(), BitWriter()
    sps.u(8, 66); sps.u(8, 0xC0); sps.u(8, 30); sps.ue(0)            # profile, flags, level, id
    sps.ue(0); sps.ue(2); sps.ue(1); sps.u(1, 0)                     # frame_num bits, POC type 2, refs
    sps.ue(wm - 1); sps.ue(hm - 1); sps.u(1, 1); sps.u(1, 1); sps.u(1, 0); sps.u(1, 0)
    pps.ue(0); pps.ue(0); pps.u(1, 0); pps.u(1, 0); pps.ue(0); pps.ue(0); pps.ue(0)
    pps.u(1, 0); pps.u(2, 0); pps.se(0); pps.se(0); pps.se(0); pps.u(1, 1); pps.u(1, 0); pps.u(1, 0)
    units = [escape(b"\x67" + sps.bytes()), escape(b"\x68" + pps.bytes())]
    for n, frame in enumerate(frames):
        idr = n == 0
        # Slices of at most PCM_SLICE_MBS macroblocks keep every unit inside a 16-bit packet.
        for first in range(0, wm * hm, PCM_SLICE_MBS):
            w = BitWriter()
            w.ue(first); w.ue(7 if idr else 5); w.ue(0); w.u(4, n % 16)
            if idr:
                w.ue(0); w.u(1, 0); w.u(1, 0)                             # idr_pic_id, marking
            else:
                w.u(1, 0); w.u(1, 0); w.u(1, 0)                           # override, reordering, marking
            w.se(0); w.ue(0); w.se(0); w.se(0)                           # QP delta, loop filter
            run = 0
            for mb in range(first, min(first + PCM_SLICE_MBS, wm * hm)):
                if not idr and mb % 2 == 0:
                    run += 1
                    continue
                if not idr:
                    w.ue(run)
                    run = 0
                write_pcm(w, 25 if idr else 30, pcm_samples(frame, width, height, mb))
            if run:
                w.ue(run)
            units.append(escape((b"\x65" if idr else b"\x41") + w.bytes()))
    return units


INTRA = "intra"  # a macroblock without a vector (I_PCM here): refIdxL0 -1 for its neighbours


def vector_prediction(vectors, slice_of, mb, width, skip=False):
    """The vector of a 16x16 partition with reference index 0 (clause 8.4.1.3) or of P_Skip
    (8.4.1.1) at address `mb`. vectors: per address a (x, y) of reference index 0 or INTRA;
    slice_of: per address its slice. A neighbour is available when it lies in the picture,
    before `mb` and in the same slice (6.4.8); C is replaced by D when not available."""
    x = mb % width

    def neighbour(n, inside):
        return vectors[n] if inside and 0 <= n < mb and slice_of[n] == slice_of[mb] else None
    a = neighbour(mb - 1, x > 0)
    b = neighbour(mb - width, True)
    c = neighbour(mb - width + 1, x + 1 < width)
    if c is None:
        c = neighbour(mb - width - 1, x > 0)
    if skip and (a is None or b is None or a == (0, 0) or b == (0, 0)):
        return (0, 0)
    if b is None and c is None and a is not None:
        b = c = a
    same = [v for v in (a, b, c) if isinstance(v, tuple)]
    if len(same) == 1:
        return same[0]
    filled = [v if isinstance(v, tuple) else (0, 0) for v in (a, b, c)]
    return tuple(sorted(v[k] for v in filled)[1] for k in range(2))


def p_stream(frames, width, height, seed, vector_range, deblock, mix=False):
    """An IDR picture of I_PCM macroblocks (the first frame exactly), then P pictures whose
    macroblocks are all P_L0_16x16 with random vectors and no coefficients; with `mix` about a
    tenth are I_PCM (the frame's samples) and a fifth P_Skip. Returns the units and each P
    picture's vectors (quarter samples, raster order; "intra" for I_PCM)."""
    rng = random.Random(seed)
    wm, hm = width // 16, height // 16
    units = pcm_stream(frames[:1], width, height)
    all_vectors = []
    for n in range(1, len(frames)):
        w = BitWriter()
        w.ue(0); w.ue(5); w.ue(0); w.u(4, n % 16)
        w.u(1, 0); w.u(1, 0); w.u(1, 0)                                   # override, reordering, marking
        w.se(0); w.ue(0 if deblock else 1)
        if deblock:
            w.se(0); w.se(0)
        vectors, slice_of, run = [], [0] * (wm * hm), 0
        for mb in range(wm * hm):
            choice = rng.random() if mix else 1.0
            if choice < 0.1:
                vectors.append(INTRA)
                w.ue(run)
                run = 0
                write_pcm(w, 30, pcm_samples(frames[n], width, height, mb))
                continue
            if choice < 0.3:
                vectors.append(vector_prediction(vectors, slice_of, mb, wm, skip=True))
                run += 1
                continue
            v = (rng.randint(-vector_range, vector_range), rng.randint(-vector_range, vector_range))
            predicted = vector_prediction(vectors, slice_of, mb, wm)
            vectors.append(v)
            w.ue(run)                                                     # mb_skip_run
            run = 0
            w.ue(0)                                                       # P_L0_16x16
            w.se(v[0] - predicted[0]); w.se(v[1] - predicted[1])
            w.ue(0)                                                       # coded_block_pattern 0
        if run:
            w.ue(run)
        all_vectors.append(vectors)
        units.append(escape(b"\x41" + w.bytes()))
    return units, all_vectors


def cmd_p_stream(o):
    width, height = (int(t) for t in o.size.split("x"))
    if width % 16 or height % 16:
        raise StreamError("the size must be whole macroblocks")
    data, frame_bytes = read_file(o.input), width * height * 3 // 2
    frames = [data[i:i + frame_bytes] for i in range(0, len(data) - frame_bytes + 1, frame_bytes)]
    units, vectors = p_stream(frames, width, height, o.seed, o.range, o.deblock, o.mix)
    write_file(o.output, write_annexb(units))
    with open(o.vectors, "w") as handle:
        json.dump(vectors, handle)


ALT_SEI_UUID = bytes.fromhex("a1f775a0bb0911daab1d0002a5d5c51b")


def alt_sei_unit(bit, uuid=ALT_SEI_UUID):
    """The user-data SEI unit that switches the decoder's alternative reconstruction mode."""
    payload = bytes([5, 17]) + uuid + bytes([0x40 if bit else 0x00])
    return escape(b"\x06" + payload + b"\x80")


def cmd_sei(o):
    units = read_annexb(read_file(o.input))
    pictures = split_pictures(units)
    if not 0 <= o.before < len(pictures):
        raise StreamError("no access unit %d" % o.before)
    uuid = bytearray(ALT_SEI_UUID)
    if o.change_byte is not None:
        uuid[o.change_byte % 16] ^= 1
    picture = pictures[o.before]
    first_vcl = next(i for i, u in enumerate(picture) if u[0] & 0x1F in VCL_TYPES)
    picture.insert(first_vcl, alt_sei_unit(o.bit, bytes(uuid)))
    write_file(o.output, write_annexb([u for p in pictures for u in p]))


def cmd_pcm_stream(o):
    width, height = (int(t) for t in o.size.split("x"))
    if width % 16 or height % 16:
        raise StreamError("the size must be whole macroblocks")
    data, frame_bytes = read_file(o.input), width * height * 3 // 2
    frames = [data[i:i + frame_bytes] for i in range(0, len(data) - frame_bytes + 1, frame_bytes)]
    write_file(o.output, write_annexb(pcm_stream(frames, width, height)))


def cmd_rewrite(o):
    units = rewrite_units(read_annexb(read_file(o.input)), o)
    if o.shuffle_slices is not None:
        units = shuffle_slices(units, o.shuffle_slices)
    write_file(o.output, write_annexb(units))


def cmd_code_bits(o):
    lines = []
    with open(o.input) as handle:
        for line in handle:
            words = [int(w, 16) for w in line.split()]
            lines.append(code_bits(words).hex())
    with open(o.output, "w") as handle:
        handle.write("\n".join(lines) + ("\n" if lines else ""))


def add_rtp_options(p):
    p.add_argument("--pt", type=int, default=105)
    p.add_argument("--ssrc", type=lambda t: int(t, 0), default=0x12345678)
    p.add_argument("--seq", type=int, default=0)
    p.add_argument("--timestamp", type=int, default=0)
    p.add_argument("--step", type=int, default=3003)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)

    def command(name, function, *paths):
        p = sub.add_parser(name)
        for path in paths:
            p.add_argument(path)
        p.set_defaults(function=function)
        return p

    p = command("annexb-to-lists", cmd_annexb_to_lists)
    p.add_argument("inputs", nargs="+")
    p.add_argument("output")
    add_rtp_options(p)
    command("lists-to-annexb", cmd_lists_to_annexb, "input", "output")
    p = command("convert", cmd_convert, "input", "output")
    p.add_argument("--from", dest="source", choices=("annexb", "nals"), required=True)
    p.add_argument("--to", dest="target", choices=("annexb", "nals"), required=True)
    command("unescape", cmd_unescape, "input", "output")
    command("escape", cmd_escape, "input", "output")
    p = command("packetise", cmd_packetise, "input", "output")
    add_rtp_options(p)
    p.add_argument("--in", dest="source", choices=("annexb", "nals"), default="annexb")
    p.add_argument("--mode", choices=("single", "stap-fu"), default="single")
    p.add_argument("--stap-max", type=int, default=1400)
    p.add_argument("--fu-threshold", type=int, default=1380)
    p.add_argument("--fu-piece", type=int, default=1350)
    p.add_argument("--out", choices=("records", "lists"), default="records")
    p = command("depacketise", cmd_depacketise, "input", "output")
    p.add_argument("--in", dest="source", choices=("records", "lists"))
    p.add_argument("--out", choices=("annexb", "nals"), default="annexb")
    p.add_argument("--strip-check", action="store_true")
    p = command("check-strip", cmd_check_strip, "input", "output")
    p.add_argument("--format", choices=("nals", "annexb"), default="nals")
    p = command("list-check", cmd_list_check, "input")
    p.add_argument("--lengths", help="comma-separated packet lengths the list must hold")
    p = command("pcap", cmd_pcap, "input", "output")
    p.add_argument("--in", dest="source", choices=("records", "lists"))
    p.add_argument("--port", type=int, default=5004)
    p = command("parse", cmd_parse, "input")
    p.add_argument("--in", dest="source", choices=("annexb", "nals", "lists", "records"),
                   default="annexb")
    p.add_argument("--strip-check", action="store_true")
    command("code-bits", cmd_code_bits, "input", "output")
    p = command("pcm-stream", cmd_pcm_stream, "input", "output")
    p.add_argument("--size", required=True)
    p = command("sei", cmd_sei, "input", "output")
    p.add_argument("--bit", type=int, choices=(0, 1), required=True)
    p.add_argument("--before", type=int, default=0, help="the access unit the message precedes")
    p.add_argument("--change-byte", type=int, help="flip the low bit of this UUID byte")
    p = command("p-stream", cmd_p_stream, "input", "output", "vectors")
    p.add_argument("--size", required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--range", type=int, default=160, help="largest vector component, quarter samples")
    p.add_argument("--deblock", action="store_true")
    p.add_argument("--mix", action="store_true", help="I_PCM and P_Skip macroblocks among the P_L0_16x16 ones")
    command("slice-group-maps", cmd_slice_group_maps, "input", "output")
    p = command("picture-maps", cmd_picture_maps)
    p.add_argument("inputs", nargs="+")
    p.add_argument("output")
    p.add_argument("--in", dest="source", choices=("annexb", "nals"), default="annexb")
    p = command("rewrite", cmd_rewrite, "input", "output")
    p.add_argument("--non-reference", type=int, default=0)
    p.add_argument("--long-term-idr", action="store_true")
    p.add_argument("--shuffle-slices", type=int, metavar="SEED")
    p.add_argument("--marking", choices=("unmark", "long-term", "convert", "reset"))
    p.add_argument("--reorder", choices=("subtract", "add"))
    p.add_argument("--redundant", type=int, default=0, metavar="COUNT")
    p.add_argument("--sps-id-offset", type=int, default=0)
    p.add_argument("--num-ref-frames", type=int, default=0, help="raise the SPS's num_ref_frames to this")
    p.add_argument("--pps-id-offset", type=int, default=0)
    p.add_argument("--pps-copies", type=int, default=1)
    p.add_argument("--slice-groups", type=int, metavar="TYPE")
    p.add_argument("--groups", type=int, default=2)
    p.add_argument("--change-rate", type=int, default=1)
    p.add_argument("--change-direction", type=int, choices=(0, 1), default=0)
    p.add_argument("--recut", type=int, metavar="SEED", help="a real slice-group map; macroblocks re-coded")
    p.add_argument("--slice-mbs", type=int, default=0, help="re-cut slices' most macroblocks (0: one per group)")

    options = parser.parse_args()
    if getattr(options, "fu_piece", 1) < 1:
        parser.error("--fu-piece must be at least 1")
    if getattr(options, "pps_copies", 1) < 1 or getattr(options, "redundant", 0) < 0:
        parser.error("--pps-copies must be at least 1 and --redundant not negative")
    if getattr(options, "recut", None) is not None and (options.slice_groups is None or options.redundant):
        parser.error("--recut needs --slice-groups and takes no --redundant")
    if getattr(options, "redundant", 0) and options.shuffle_slices is not None:
        parser.error("redundant slices must follow their primary picture: no --shuffle-slices")
    try:
        options.function(options)
    except (StreamError, OSError) as error:
        print("h264_stream: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
