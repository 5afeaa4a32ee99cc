// video/h264/h264_dec_intake.cpp: packet-list entries, STAP-A, FU-A reassembly and the RBSP.
#include "video/h264/h264_dec_intake.h"

#include <cstdint>
#include <cstring>

#include "media/base/os.h"
#include "video/codec/vpacket_rx.h"
#include "video/h264/h264_dec_bits.h"
#include "video/h264/h264_enc_rtp.h"

namespace {

constexpr int32_t rtp_header_bytes = 12;
constexpr int32_t framing_bytes = 4;
constexpr uint8_t nal_type_stap_a = 24;
constexpr uint8_t nal_type_fu_a = 28;
constexpr uint8_t fu_start = 0x80;
constexpr uint8_t fu_end = 0x40;
// A unit's bytes may fill the buffer up to its end, less the FU header kept at byte 0.
constexpr int32_t unit_bytes_max = h264_nal_buffer_bytes - 16;

enum class take : uint8_t { unit, end, bad };

struct unit_view {
  const uint8_t* bytes = nullptr;
  int32_t size = 0;
};

int32_t read16(const uint8_t* bytes) {
  return int32_t{bytes[0]} << 8 | bytes[1];
}

int32_t round_up4(int32_t value) {
  return (value + 3) & ~3;
}

void advance_entry(h264dec_input* input, int32_t entry_length) {
  input->stap_offset = 0;
  input->position += round_up4(framing_bytes + entry_length);
}

// The next aggregated unit of the STAP-A packet `payload` of `size` bytes.
take take_aggregated(h264dec_context* context, const uint8_t* payload, int32_t size,
                     int32_t entry_length, unit_view* unit) {
  h264dec_input* input = &context->input;
  const int32_t at = 1 + input->stap_offset;  // the unit's size field
  const int32_t unit_size = at + 2 <= size ? read16(payload + at) : -1;
  if (unit_size < 0 || at + 2 + unit_size > size) {
    os_errorf("Bad H.264 STAP-A unit size %d at %d in %d\n", unit_size, at, size);
    ++context->intake_stats.bad_aggregated_units;
    advance_entry(input, entry_length);
    return take::bad;
  }
  unit->bytes = payload + at + 2;
  unit->size = unit_size;
  const int32_t next = at + 2 + unit_size;
  // Stay on the packet while another size field fits in it.
  if (next + 2 <= size) {
    input->stap_offset = next - 1;
  } else {
    advance_entry(input, entry_length);
  }
  return take::unit;
}

// One entry of the list (or the next unit of the current STAP-A packet).
take take_unit(h264dec_context* context, unit_view* unit) {
  h264dec_input* input = &context->input;
  if (input->length <= 0 || input->end_of_list) return take::end;
  const int32_t remaining = input->length - input->position;
  if (remaining < framing_bytes) {
    input->end_of_list = true;
    return take::end;
  }
  const uint8_t* entry = input->start + input->position;
  const int32_t entry_length = read16(entry);
  if (entry_length == h264_packet_list_end) {
    input->end_of_list = true;
    input->position += framing_bytes;
    return take::end;
  }
  if (framing_bytes + entry_length > remaining) {
    os_errorf("h.264 input buffer overrun len=%d base=%x input_buffer_len=%d\n", entry_length,
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(input->start)), input->length);
    ++context->intake_stats.bad_entries;
    input->stap_offset = 0;
    input->position += framing_bytes;
    return take::bad;
  }
  if (entry[2] != h264_packet_list_magic[0] || entry[3] != h264_packet_list_magic[1]) {
    os_errorf("Bad H.264 beef %2.2x %2.2x\n", entry[2], entry[3]);
    ++context->intake_stats.bad_entries;
    input->stap_offset = 0;
    input->position += framing_bytes;
    return take::bad;
  }
  if (entry_length < rtp_header_bytes || entry_length > h264_nal_buffer_bytes) {
    os_errorf("Bad H.264 len\n");
    ++context->intake_stats.bad_entries;
    input->stap_offset = 0;
    input->position += framing_bytes;
    return take::bad;
  }
  const uint8_t* payload = entry + framing_bytes + rtp_header_bytes;
  const int32_t size = entry_length - rtp_header_bytes;
  if (size > 0 && (payload[0] & 31) == nal_type_stap_a) {
    return take_aggregated(context, payload, size, entry_length, unit);
  }
  unit->bytes = payload;
  unit->size = size;
  advance_entry(input, entry_length);
  return take::unit;
}

bool is_continuation(const unit_view& unit, uint8_t first_type) {
  return unit.size >= 2 && (unit.bytes[0] & 31) == nal_type_fu_a &&
         (unit.bytes[1] & fu_start) == 0 && (unit.bytes[1] & 31) == first_type;
}

// Puts the FU-A unit that starts with `first` back together into nal.buffer (FU header at
// byte 0, standing in for the NAL header). Returns the unit's size, -1 on failure, or -2 with
// `first` replaced when an entry that does not continue the unit arrived (the unfinished unit
// is dropped and that entry is taken as a new unit).
int32_t reassemble(h264dec_context* context, unit_view* first) {
  uint8_t* buffer = context->nal.buffer;
  if (first->size < 2) {
    os_errorf("***** ERR : FU-A bad p-paylen %d\n", first->size);
    ++context->intake_stats.bad_fragments;
    return -1;
  }
  const uint8_t header = first->bytes[1];
  if ((header & (fu_start | fu_end)) != fu_start) {
    os_errorf("**** ERR bad fragmented nalu start\n");
    ++context->intake_stats.bad_fragments;
    return -1;
  }
  if (first->size > unit_bytes_max) {
    os_errorf("**** ERR : NALU (FU-A start) buffer overflow %d / %d\n", first->size,
              h264_nal_buffer_bytes);
    ++context->intake_stats.bad_fragments;
    return -1;
  }
  const uint8_t type = header & 31;
  const uint8_t indicator = first->bytes[0];
  int32_t collected = first->size - 1;
  std::memcpy(buffer, first->bytes + 1, static_cast<size_t>(collected));
  for (int32_t fragments = 1;; ++fragments) {
    unit_view next;
    if (take_unit(context, &next) != take::unit) return -1;
    if (!is_continuation(next, type)) {
      os_errorf("h.264 unfinished FU-A unit of %d bytes dropped\n", collected);
      ++context->intake_stats.abandoned_fragments;
      *first = next;
      return -2;
    }
    if (collected + next.size > unit_bytes_max + 1) {
      os_errorf("**** ERR : FU-A nalu buffer overflow %d / %d\n", collected + next.size - 2,
                h264_nal_buffer_bytes);
      ++context->intake_stats.bad_fragments;
      return -1;
    }
    if (fragments + 1 > h264_fu_fragments_max) {
      os_errorf("***** ERR : FU-A count overflow\n");
      ++context->intake_stats.bad_fragments;
      return -1;
    }
    std::memcpy(buffer + collected, next.bytes + 2, static_cast<size_t>(next.size - 2));
    collected += next.size - 2;
    if (next.bytes[1] & fu_end) {
      buffer[0] = static_cast<uint8_t>((indicator & 0xE0) | type);
      return collected;
    }
  }
}

// Removes emulation-prevention bytes while dropping the header byte: `size` bytes at `buffer`
// become the returned number of RBSP bytes at `buffer`. As in the standard's NAL unit syntax,
// every 03 behind two zero bytes goes, also in 00 00 00 03 (which no conforming unit holds).
int32_t unescape(uint8_t* buffer, int32_t size) {
  int32_t out = 0;
  int32_t zeros = 0;
  for (int32_t in = 1; in < size; ++in) {
    // Eight bytes without a zero move at once (the store lands below the load's start, and
    // the next load starts past the store's end).
    while (zeros < 2 && in + 8 <= size) {
      uint64_t word;
      std::memcpy(&word, buffer + in, sizeof word);
      if (((word - 0x0101010101010101u) & ~word & 0x8080808080808080u) != 0) break;
      std::memcpy(buffer + out, &word, sizeof word);
      out += 8;
      in += 8;
      zeros = 0;
    }
    if (in >= size) break;
    const uint8_t byte = buffer[in];
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    buffer[out++] = byte;
  }
  return out;
}

bool ends_with_check_value(const uint8_t* bytes, int32_t size) {
  if (size < 5) return false;
  const uint8_t* tail = bytes + size - 4;
  const uint32_t stored = uint32_t{tail[0]} | uint32_t{tail[1]} << 8 | uint32_t{tail[2]} << 16 |
                          uint32_t{tail[3]} << 24;
  return stored == h264_enc_nal_check_value(bytes, size - 4);
}

}  // namespace

void h264_dec_set_input(h264dec_context* context, const uint8_t* start, int32_t length) {
  context->input = h264dec_input{};
  context->input.start = start;
  context->input.length = start == nullptr || length < 0 ? 0 : length;
}

int h264_dec_next_nal(h264dec_context* context) {
  if (context->input.length == 0) {
    os_printf("Bad NULL p_payload\n");
    return -1;
  }
  unit_view unit;
  if (take_unit(context, &unit) != take::unit) return -1;
  nal_unit_record* nal = &context->nal;
  int32_t size = unit.size;
  for (;;) {
    if (unit.size == 0) {
      nal->length = 0;
      std::memset(nal->buffer, 0, h264_reader_padding);
      h264_dec_reader_start(context);
      return 1;
    }
    if ((unit.bytes[0] & 31) != nal_type_fu_a) {
      if (unit.size > unit_bytes_max) {
        os_errorf("**** ERR : NALU buffer overflow %d / %d\n", unit.size, h264_nal_buffer_bytes);
        ++context->intake_stats.bad_fragments;
        return -1;
      }
      std::memcpy(nal->buffer, unit.bytes, static_cast<size_t>(unit.size));
      size = unit.size;
      break;
    }
    size = reassemble(context, &unit);
    if (size == -1) return -1;
    if (size >= 0) break;
  }
  const uint8_t header = nal->buffer[0];
  nal->nal_unit_type = header & 31;
  nal->nal_ref_idc = (header >> 5) & 3;
  nal->forbidden_zero_bit = header >> 7;
  if (ends_with_check_value(nal->buffer, size)) {
    size -= 4;
    ++context->intake_stats.check_values_dropped;
  }
  int32_t length = unescape(nal->buffer, size);
  while (length > 0 && nal->buffer[length - 1] == 0) --length;
  if (length == 0) h264_dec_set_error(context, h264_dec_error_empty_nal);
  nal->length = length;
  std::memset(nal->buffer + length, 0, h264_reader_padding);
  h264_dec_reader_start(context);
  return 0;
}

h264_nal_type_action h264_dec_nal_type_action(uint8_t nal_unit_type) {
  if (nal_unit_type >= 1 && nal_unit_type <= 12) {
    // Types 2 to 4 (data partitions) are not Baseline; the decoder reports them.
    return nal_unit_type >= 2 && nal_unit_type <= 4 ? h264_nal_type_action::error
                                                    : h264_nal_type_action::decode;
  }
  if (nal_unit_type >= 13 && nal_unit_type <= 23) return h264_nal_type_action::ignore;
  return h264_nal_type_action::error;
}
