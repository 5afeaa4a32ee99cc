// Building H.224 frames in RTP: the plain layout, the HDLC bit stream and the
// FCS-16 both framings share.
#include <array>
#include <cstring>

#include "shared/h281/h281.h"
#include "shared/h281/h281_internal.h"

namespace {

constexpr std::array<uint16_t, 256> make_fcs16_table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint16_t value = static_cast<uint16_t>(byte);
    for (int bit = 0; bit < 8; ++bit)
      value = (value & 1) ? static_cast<uint16_t>((value >> 1) ^ 0x8408) : value >> 1;
    table[byte] = value;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kFcs16Table = make_fcs16_table();

constexpr uint8_t kHdlcFlag = 0x7E;
constexpr uint8_t kStartOfSegment = 0xC0;  // beginning and end of segment, segment 0

// Bits packed most significant first; bits past the output are counted but
// not written, since only complete octets are sent.
struct bit_writer {
  uint8_t* out;
  uint32_t capacity;  // bytes
  uint64_t bits;
  uint32_t ones;  // consecutive 1 data bits, for stuffing

  void put(uint32_t bit) {
    const uint64_t byte = bits / 8;
    if (byte < capacity) {
      if (bits % 8 == 0) out[byte] = 0;
      if (bit) out[byte] |= static_cast<uint8_t>(0x80u >> (bits % 8));
    }
    ++bits;
  }
  void flag() {
    for (int i = 0; i < 8; ++i) put((kHdlcFlag >> i) & 1);
    ones = 0;
  }
  // Least significant bit first, a 0 after every five consecutive 1s.
  void data(uint8_t byte) {
    for (int i = 0; i < 8; ++i) {
      const uint32_t bit = (byte >> i) & 1;
      put(bit);
      ones = bit ? ones + 1 : 0;
      if (ones == 5) {
        put(0);
        ones = 0;
      }
    }
  }
};

struct byte_run {
  const uint8_t* bytes;
  uint32_t length;
};

}  // namespace

void h281_fcs16_reset(h281_fcs16_state* state) {
  state->value = h281_fcs16_initial;
}

void h281_fcs16_add(h281_fcs16_state* state, uint8_t byte) {
  state->value =
      static_cast<uint16_t>((state->value >> 8) ^ kFcs16Table[(state->value ^ byte) & 0xFF]);
}

void h281_fcs16_add_bytes(h281_fcs16_state* state, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) h281_fcs16_add(state, bytes[i]);
}

void h281_fcs16_write(const h281_fcs16_state* state, uint8_t* out) {
  const uint16_t complement = static_cast<uint16_t>(~state->value);
  out[0] = static_cast<uint8_t>(complement & 0xFF);
  out[1] = static_cast<uint8_t>(complement >> 8);
}

uint16_t h281_fcs16(const uint8_t* bytes, size_t length) {
  h281_fcs16_state state;
  h281_fcs16_reset(&state);
  h281_fcs16_add_bytes(&state, bytes, length);
  return static_cast<uint16_t>(~state.value);
}

void h281_fcs16_append(uint8_t* bytes, size_t length) {
  h281_fcs16_state state;
  h281_fcs16_reset(&state);
  h281_fcs16_add_bytes(&state, bytes, length);
  h281_fcs16_write(&state, bytes + length);
}

bool h281_fcs16_is_good(const h281_fcs16_state* state) {
  return state->value == h281_fcs16_good_residue;
}

void h281_fill_pattern(uint8_t* destination, size_t length, const uint8_t* source) {
  for (size_t i = 0; i < length; ++i) destination[i] = source[2 + i % 6];
}

uint32_t fecc_message_bytes(const FeccMessage& message) {
  const uint32_t text = message.type == fecc_message_string ? message.text_length + 1 : 0;
  return static_cast<uint32_t>(offsetof(FeccMessage, text)) + text;
}

uint32_t H281::buildFrame(const uint8_t* client_data, uint32_t length, uint8_t* out,
                          uint32_t out_size, h281_rtp_fields rtp, h281_framing framing,
                          h224_terminal source, h224_terminal destination, uint8_t client_id,
                          uint8_t extended_id, const uint8_t* identification) {
  if (out == nullptr || out_size < h281_rtp_header_bytes) return 0;
  if (length > 0 && client_data == nullptr) return 0;
  if (client_id == h224_client_non_standard && identification == nullptr) return 0;

  // The H.224 header with the client id's extra bytes.
  uint8_t header[h224_header_bytes + h224_identification_bytes];
  uint32_t header_length = 0;
  for (uint8_t byte : {uint8_t{0x00}, uint8_t{0x71}, uint8_t{0x03}, destination.mcu,
                       destination.terminal, source.mcu, source.terminal, client_id})
    header[header_length++] = byte;
  if (client_id == h224_client_extended) header[header_length++] = extended_id;
  if (client_id == h224_client_non_standard)
    for (uint32_t i = 0; i < h224_identification_bytes; ++i)
      header[header_length++] = identification[i];
  header[header_length++] = kStartOfSegment;
  const byte_run runs[] = {{header, header_length}, {client_data, length}};

  const uint64_t plain_length = uint64_t{h281_rtp_header_bytes} + header_length + length;
  if (framing == h281_framing::plain && plain_length > out_size) return 0;

  const uint32_t timestamp = uint32_t{rtp.sequence} * 20;
  const uint8_t rtp_header[h281_rtp_header_bytes] = {
      0x80,
      static_cast<uint8_t>(rtp.payload_type & 0x7F),
      static_cast<uint8_t>(rtp.sequence >> 8),
      static_cast<uint8_t>(rtp.sequence),
      static_cast<uint8_t>(timestamp >> 24),
      static_cast<uint8_t>(timestamp >> 16),
      static_cast<uint8_t>(timestamp >> 8),
      static_cast<uint8_t>(timestamp),
      static_cast<uint8_t>(rtp.ssrc >> 24),
      static_cast<uint8_t>(rtp.ssrc >> 16),
      static_cast<uint8_t>(rtp.ssrc >> 8),
      static_cast<uint8_t>(rtp.ssrc),
  };

  if (framing == h281_framing::plain) {
    std::memcpy(out, rtp_header, sizeof rtp_header);
    uint32_t at = h281_rtp_header_bytes;
    for (const byte_run& run : runs) {
      if (run.length > 0) std::memcpy(out + at, run.bytes, run.length);
      at += run.length;
    }
    return at;
  }

  // HDLC: written straight into the output after the RTP header; a stream
  // whose complete octets run past the end gives 0 (the output may then hold
  // part of it).
  bit_writer writer{out + h281_rtp_header_bytes, out_size - h281_rtp_header_bytes, 0, 0};
  h281_fcs16_state fcs;
  h281_fcs16_reset(&fcs);
  writer.flag();
  writer.flag();
  for (const byte_run& run : runs) {
    for (uint32_t i = 0; i < run.length; ++i) {
      h281_fcs16_add(&fcs, run.bytes[i]);
      writer.data(run.bytes[i]);
    }
    // A long text cannot fit anyway: stop stuffing it once the output is past.
    if (writer.bits / 8 > writer.capacity) return 0;
  }
  uint8_t fcs_bytes[2];
  h281_fcs16_write(&fcs, fcs_bytes);
  writer.data(fcs_bytes[0]);
  writer.data(fcs_bytes[1]);
  writer.flag();
  writer.flag();
  const uint64_t octets = writer.bits / 8;
  if (octets > writer.capacity) return 0;
  std::memcpy(out, rtp_header, sizeof rtp_header);
  return static_cast<uint32_t>(h281_rtp_header_bytes + octets);
}

uint32_t H281::encodeActionMessage(uint16_t sequence, uint32_t ssrc, uint8_t payload_type,
                                   uint8_t action, uint8_t pan, uint8_t tilt, uint8_t zoom,
                                   uint8_t focus, uint8_t timeout, h281_framing framing,
                                   uint8_t* out, uint32_t out_size, h224_terminal destination,
                                   h224_terminal source) {
  if (action > fecc_action_stop) return 0;
  const uint8_t codes[4] = {pan, tilt, zoom, focus};
  uint8_t motion = 0;
  for (int axis = 0; axis < 4; ++axis) {
    const h281_motion_bits& bits = h281_motion_table[axis];
    if (codes[axis] >= fecc_motion_codes) return 0;
    if (codes[axis] == fecc_none) continue;
    motion |= bits.enable;
    if (codes[axis] == bits.set_code) motion |= bits.direction;
  }
  const uint8_t client_data[3] = {static_cast<uint8_t>(action + 1), motion,
                                  static_cast<uint8_t>(timeout & 0x0F)};
  const uint32_t length = action == fecc_action_start ? 3 : 2;
  return buildFrame(client_data, length, out, out_size, {sequence, ssrc, payload_type}, framing,
                    source, destination, h224_client_fecc);
}

uint32_t H281::buildClientListCommand(uint8_t* out, uint32_t out_size, h281_rtp_fields rtp,
                                      h281_framing framing, h224_terminal source) {
  static constexpr uint8_t kData[] = {0x01, 0xFF};
  return buildFrame(kData, sizeof kData, out, out_size, rtp, framing, source, {},
                    h224_client_management);
}

uint32_t H281::buildClientListResponse(uint8_t* out, uint32_t out_size, h281_rtp_fields rtp,
                                       h281_framing framing, h224_terminal source,
                                       bool string_client) {
  uint8_t data[4 + 1 + h224_identification_bytes] = {0x01, 0x00, 1, 0x81};
  uint32_t length = 4;
  if (string_client) {
    data[2] = 2;
    data[length++] = h224_client_non_standard;
    std::memcpy(data + length, h281_string_client_identification, h224_identification_bytes);
    length += h224_identification_bytes;
  }
  return buildFrame(data, length, out, out_size, rtp, framing, source, {}, h224_client_management);
}

uint32_t H281::buildCapabilitiesResponse(uint8_t* out, uint32_t out_size, h281_rtp_fields rtp,
                                         h281_framing framing, h224_terminal source) {
  static constexpr uint8_t kData[] = {0x02, 0x00, 0x81, 0x00, 0x14, 0xF0};
  return buildFrame(kData, sizeof kData, out, out_size, rtp, framing, source, {},
                    h224_client_management);
}

uint32_t H281::buildCapabilitiesCommand(uint8_t* out, uint32_t out_size, h281_rtp_fields rtp,
                                        h281_framing framing, h224_terminal source) {
  static constexpr uint8_t kData[] = {0x02, 0xFF, 0x81};
  return buildFrame(kData, sizeof kData, out, out_size, rtp, framing, source, {},
                    h224_client_management);
}

uint32_t H281::buildString(const char* text, uint32_t length, uint8_t* out, uint32_t out_size,
                           h281_rtp_fields rtp, h281_framing framing, h224_terminal source,
                           h224_terminal destination) {
  return buildFrame(reinterpret_cast<const uint8_t*>(text), length, out, out_size, rtp, framing,
                    source, destination, h224_client_non_standard, 0,
                    h281_string_client_identification);
}
