// Reading received packets: the HDLC bit decoder, the oversize report and
// the frame processor that turns frames into FECC queue messages. Every read
// is bounded by the frame's length: a peer chooses every byte and length here.
#include <atomic>
#include <cstring>

#include "platform/clock.h"
#include "shared/h281/h281.h"
#include "shared/h281/h281_internal.h"

namespace {

// Offsets in an H.224 frame (after the RTP header).
constexpr uint32_t kDestinationAt = 3;
constexpr uint32_t kSourceAt = 5;
constexpr uint32_t kClientIdAt = 7;
constexpr uint32_t kMessageAt = 9;   // client data byte 0 (after 0xC0)
constexpr uint32_t kSecondAt = 10;   // motion bits, source number, command or response
constexpr uint32_t kThirdAt = 11;    // timeout, number of clients
constexpr uint32_t kEntriesAt = 12;  // client list entries
constexpr uint32_t kIdentificationAt = 8;
constexpr uint32_t kTextAt = 14;  // 0x7F, 5 identification bytes, 0xC0

uint8_t motion_code(uint8_t bits, const h281_motion_bits& axis) {
  if ((bits & axis.enable) == 0) return fecc_none;
  // The two direction codes are 1 and 2.
  return (bits & axis.direction) ? axis.set_code : static_cast<uint8_t>(3 - axis.set_code);
}

// The oversize report's state: the receiver's thread is its only writer in
// the product, but tests and the fuzzer parse from their own threads.
std::atomic<uint64_t> last_oversize_report_ms{0};
std::atomic<bool> oversize_reported{false};
std::atomic<uint16_t> oversize_repeats{0};

void report_oversize(uint32_t length, uint16_t local_port) {
  ++h281_module_counters().oversize_datagrams;
  const uint64_t now = platform_clock_ms();
  if (oversize_reported.load() &&
      now - last_oversize_report_ms.load() < h281_oversize_report_interval_ms) {
    uint16_t repeats = oversize_repeats.load();
    // Saturates rather than wrapping back to a small count.
    while (repeats != UINT16_MAX && !oversize_repeats.compare_exchange_weak(repeats, repeats + 1)) {
    }
    return;
  }
  oversize_reported.store(true);
  last_oversize_report_ms.store(now);
  const int repeats = oversize_repeats.exchange(0);
  if (local_port != 0)
    h281_log(log_level_warning,
             "Unable to process oversized FECC message (length %d, localPort %d, repeats %d)",
             static_cast<int>(length), static_cast<int>(local_port), repeats);
  else
    h281_log(log_level_warning, "Unable to process oversized FECC message (length %d, repeats %d)",
             static_cast<int>(length), repeats);
}

void post(h281_message_sink sink, FeccMessage* message) {
  if (sink.post != nullptr) sink.post(sink.context, message);
}

bool has_identification(const uint8_t* frame, uint32_t length, uint32_t at) {
  return at + h224_identification_bytes <= length &&
         std::memcmp(frame + at, h281_string_client_identification, h224_identification_bytes) == 0;
}

void process_fecc(const uint8_t* frame, uint32_t length, h281_message_sink sink) {
  h281_log(log_level_trace, "got FECC message");
  if (length <= kMessageAt) return;
  const uint8_t type = frame[kMessageAt];
  switch (type) {
    case 1:
    case 2:
    case 3: {
      // A start action carries its timeout in byte 11: without it the frame is cut short.
      const uint32_t needed = type == 1 ? kThirdAt + 1 : kSecondAt + 1;
      if (length < needed) return;
      FeccMessage message{};
      message.type = fecc_message_camera_action;
      message.action = static_cast<uint8_t>(type - 1);
      uint8_t* codes[4] = {&message.pan, &message.tilt, &message.zoom, &message.focus};
      for (int axis = 0; axis < 4; ++axis)
        *codes[axis] = motion_code(frame[kSecondAt], h281_motion_table[axis]);
      message.timeout = type == 1 ? static_cast<uint8_t>(frame[kThirdAt] & 0x0F) : 0;
      post(sink, &message);
      return;
    }
    case 4:
      if (length <= kSecondAt) return;
      h281_log(log_level_trace, "Cam Select %u",
               unsigned{static_cast<uint8_t>(frame[kSecondAt] >> 4)});
      return;
    case 5:
      h281_log(log_level_trace, "Source switched");
      return;
    default:
      h281_log(log_level_trace, "Unknown message %x", unsigned{type});
      return;
  }
}

void process_string(const uint8_t* frame, uint32_t length, h281_message_sink sink) {
  if (!has_identification(frame, length, kIdentificationAt) || length < kTextAt) return;
  h281_log(log_level_trace, "Got SSTRING");
  const uint32_t text_length = length - kTextAt;
  if (text_length > h281_max_text_bytes) {
    // Longer than any packet we take could carry: only a direct caller gets here.
    h281_log(log_level_warning, "SSTRING of %u bytes dropped", text_length);
    return;
  }
  FeccMessage message{};
  message.type = fecc_message_string;
  message.source = {frame[kSourceAt], frame[kSourceAt + 1]};
  message.destination = {frame[kDestinationAt], frame[kDestinationAt + 1]};
  message.text_length = text_length;
  if (text_length > 0) std::memcpy(message.text, frame + kTextAt, text_length);
  message.text[text_length] = '\0';
  post(sink, &message);
}

void process_client_management(const uint8_t* frame, uint32_t length, h281_message_sink sink) {
  if (length <= kSecondAt) return;
  const uint8_t message_type = frame[kMessageAt];
  const uint8_t kind = frame[kSecondAt];
  FeccMessage message{};
  if (message_type == 2 && kind == 0xFF) {
    message.type = fecc_message_capabilities_request;
    post(sink, &message);
    return;
  }
  if (message_type != 1) return;
  if (kind == 0xFF) {
    message.type = fecc_message_client_list_request;
    post(sink, &message);
    return;
  }
  if (kind != 0x00 || length <= kThirdAt) return;
  const uint32_t clients = frame[kThirdAt];
  h281_log(log_level_debug, "(%d clients)", static_cast<int>(clients));
  message.type = fecc_message_client_list_received;
  uint32_t at = kEntriesAt;
  for (uint32_t entry = 0; entry < clients && at < length; ++entry) {
    const uint8_t id = frame[at] & 0x7F;
    if (id == h224_client_fecc) message.has_fecc = 1;
    if (id == h224_client_non_standard && has_identification(frame, length, at + 1))
      message.has_string_client = 1;
    at += id == h224_client_extended       ? 2
          : id == h224_client_non_standard ? 1 + h224_identification_bytes
                                           : 1;
  }
  post(sink, &message);
}

void process_frame(void* context, const uint8_t* frame, uint32_t length) {
  H281::processMessage(frame, length, *static_cast<const h281_message_sink*>(context));
}

}  // namespace

void h281_hdlc_decoder_init(H281HdlcDecoder* decoder, h281_hdlc_sink sink) {
  decoder->sink = sink;
  decoder->in_frame = false;
  decoder->ones = 0;
  decoder->bit_index = 0;
  decoder->byte_count = 0;
  decoder->bad_fcs = 0;
}

void H281::decodeHdlc(H281HdlcDecoder* decoder, uint32_t bit) {
  auto start_frame = [decoder] {
    decoder->in_frame = true;
    decoder->bit_index = 0;
    decoder->byte_count = 0;
  };
  auto store = [decoder](uint32_t value) {
    if (decoder->bit_index == 0) decoder->bytes[decoder->byte_count] = 0;
    if (value)
      decoder->bytes[decoder->byte_count] |= static_cast<uint8_t>(1u << decoder->bit_index);
    if (++decoder->bit_index == 8) {
      decoder->bit_index = 0;
      // Past the buffer: abandon the frame and wait for the next flag.
      if (++decoder->byte_count == h281_hdlc_frame_bytes) decoder->in_frame = false;
    }
  };

  if (!decoder->in_frame) {
    if (bit) {
      ++decoder->ones;
      return;
    }
    if (decoder->ones == 6) start_frame();
    decoder->ones = 0;
    return;
  }
  if (bit) {
    store(1);
    ++decoder->ones;
    return;
  }
  const uint32_t ones = decoder->ones;
  decoder->ones = 0;
  if (ones == 5) return;  // a stuffed bit
  if (ones != 6) {
    store(0);
    return;
  }
  // A closing flag: the flag's own leading bits sit in the unfinished byte,
  // which is not part of the frame.
  const uint32_t length = decoder->byte_count;
  if (length >= 2) {
    if (h281_fcs16(decoder->bytes, length) == static_cast<uint16_t>(~h281_fcs16_good_residue)) {
      if (decoder->sink.frame != nullptr)
        decoder->sink.frame(decoder->sink.context, decoder->bytes, length - 2);
    } else {
      ++decoder->bad_fcs;
      ++h281_module_counters().bad_fcs;
      h281_log(log_level_trace, "Invalid CRC");
    }
  }
  start_frame();
}

void H281::parseMessage(const uint8_t* packet, uint32_t length, h281_framing framing,
                        uint16_t local_port, h281_message_sink sink) {
  h281_log(log_level_trace, "Parsing message");
  if (length > h281_max_packet_bytes) {
    report_oversize(length, local_port);
    return;
  }
  if (packet == nullptr || length <= h281_rtp_header_bytes) return;
  const uint8_t* frame = packet + h281_rtp_header_bytes;
  const uint32_t frame_length = length - h281_rtp_header_bytes;
  if (framing == h281_framing::plain) {
    h281_log(log_level_debug, "Decoding packet");
    processMessage(frame, frame_length, sink);
    return;
  }
  h281_log(log_level_debug, "HDLC decoding");
  H281HdlcDecoder decoder;
  h281_hdlc_decoder_init(&decoder, {&process_frame, &sink});
  for (uint32_t i = 0; i < frame_length; ++i)
    for (int bit = 7; bit >= 0; --bit) decodeHdlc(&decoder, (frame[i] >> bit) & 1u);
}

void H281::processMessage(const uint8_t* frame, uint32_t length, h281_message_sink sink) {
  if (frame == nullptr || length <= kClientIdAt) return;
  h281_log(log_level_debug, "H.281 Message:");
  switch (frame[kClientIdAt]) {
    case h224_client_fecc:
      process_fecc(frame, length, sink);
      break;
    case h224_client_non_standard:
      process_string(frame, length, sink);
      break;
    case h224_client_management:
      process_client_management(frame, length, sink);
      break;
    default:
      break;
  }
  h281_log(log_level_debug, "End H.281 Message:");
}
