// Routing of received messages and datagrams.
#include "client/call/klav_route.h"

#include <atomic>

#include "client/base/klav_log.h"
#include "client/base/klav_state.h"
#include "client/call/klav_send.h"
#include "client/call/klav_services.h"
#include "platform/mutex.h"
#include "shared/misc/log_output.h"
#include "shared/misc/log_summary.h"
#include "video/codec/rtp_header.h"

namespace {

// Payload types of the client's own capability set.
constexpr uint32_t kVideoPayloadType = 98;
constexpr uint32_t kAudioPayloadType = 102;
constexpr uint32_t kContentH264PayloadType = 124;
constexpr uint32_t kContentH263PayloadType = 125;
// Content decoder codec indexes (the configuration's): H.264 below this, H.263+ at it.
constexpr uint32_t kH263PlusCodec = 2;

// Tunnel threads may count at the same time, hence the atomics.
struct counters {
  std::atomic<uint32_t> empty_messages, unknown_channels, bad_versions, short_datagrams,
      unknown_payloads, content_decoder_rebuilds;
};
counters stats;

// Anyone can send to the media port, and the far end chooses what it sends and asks for:
// these lines come once a datagram, a message or a request, and are summarised.
log_summary short_datagram_lines{"UDP packet too short to contain rtp header.", app_log_category,
                                 log_level_error};
log_summary bad_version_lines{"Bad rtp version field.", app_log_category, log_level_error};
log_summary unknown_payload_lines{"Unknown rtp payload:", app_log_category, log_level_error};
log_summary unknown_channel_lines{"Unknown packet discarded", app_log_category, log_level_warning};
log_summary video_fast_update_lines{"Callback: Got Fast Update Request (video)", app_log_category,
                                    log_level_info};
log_summary content_fast_update_lines{"Callback: Got Fast Update Request (content)",
                                      app_log_category, log_level_info};
// Used by the reset for tests; a summary added above must be listed here too, or its state carries
// over from one test to the next.
log_summary* const kSummaries[] = {&short_datagram_lines,    &bad_version_lines,
                                   &unknown_payload_lines,   &unknown_channel_lines,
                                   &video_fast_update_lines, &content_fast_update_lines};

using receive_entry = void (*)(const uint8_t*, uint32_t);

// The entry is a pointer to a member, not a function: it names a slot that is looked up in the
// service table when a datagram arrives. Both content payload types share one slot.
struct payload_route {
  uint32_t payload_type;
  receive_entry klav_services::*entry;
};
const payload_route kPayloadRoutes[] = {
    {kVideoPayloadType, &klav_services::video_rx_packet},
    {kAudioPayloadType, &klav_services::audio_rx_packet},
    {kContentH264PayloadType, &klav_services::content_rx_packet},
    {kContentH263PayloadType, &klav_services::content_rx_packet},
};

// Indexed by mux_id. Only the audio, video and content cases of on_tunnel_packet use it, so those
// channels must be numbered 1, 2 and 3 in this order; the null at 0 is never called.
receive_entry klav_services::* const kChannelEntries[] = {
    nullptr,
    &klav_services::audio_rx_packet,
    &klav_services::video_rx_packet,
    &klav_services::content_rx_packet,
};

// "3" asks for H.263+ content, "4" for H.264; the decoder is rebuilt, for the codec the
// message names, only for a change. The receive connections' threads may each bring one:
// the check and the rebuild are one step.
void switch_content_codec(uint8_t wanted) {
  if (wanted != '3' && wanted != '4') return;
  static platform_mutex switching;  // "&content_codec_switch", before "&kwe_media_mutex"
  platform_lock_guard lock(switching);
  const klav_services& services = klav_services_get();
  const uint32_t codec = wanted == '3' ? kH263PlusCodec : 0;
  // Compares the two kinds, not the indexes. A current codec of 1 and a wanted 0 are both H.264
  // and cause no rebuild; a current 0 and a wanted 2 differ and do.
  if ((services.content_receive_codec() == kH263PlusCodec) == (codec == kH263PlusCodec)) return;
  app_log_trace("Need new extended video decoder");
  stats.content_decoder_rebuilds++;
  // Creating the decoder takes no codec argument, so the new choice is stored before the old
  // decoder goes and the next is made.
  services.set_content_receive_codec(codec);
  services.destroy_content_receive();
  (void)services.create_content_receive();
}

}  // namespace

// Shared by the SIP call-up and the tunnel's fast-update channel, so a request is logged and
// served alike whichever way it came.
void klav_fast_update_requested(bool content) {
  log_summary_printf(content ? content_fast_update_lines : video_fast_update_lines,
                     "Callback: Got Fast Update Request (%s)", content ? "content" : "video");
  const klav_services& services = klav_services_get();
  if (content)
    services.request_content_key_frame();
  else
    services.request_video_key_frame();
}

void on_tunnel_packet(void*, const uint8_t* data, uint32_t length, uint8_t mux_id,
                      uint32_t remote_address, uint16_t remote_port, uint32_t local_address,
                      uint16_t local_port) {
  // The fast-update and codec cases below read data[0], so an empty message must stop here.
  if (length == 0) {
    stats.empty_messages++;
    return;
  }
  const klav_services& services = klav_services_get();
  switch (mux_id) {
    case klav_channel_sip:
      (void)services.tunneled_control_message(
          static_cast<ConnectionHandle>(klav_state().connection_handle.load()),
          reinterpret_cast<const char*>(data), length, remote_address, remote_port,
          local_address, local_port);
      return;
    case klav_channel_audio:
    case klav_channel_video:
    case klav_channel_content:
      (services.*kChannelEntries[mux_id])(data, length);
      return;
    // Accepted and dropped; its own case keeps it from being counted and logged as an unknown
    // channel.
    case klav_channel_camera_control:
      return;
    case klav_channel_fast_update:
      // Another first letter is ignored without being counted.
      if (data[0] == 'v' || data[0] == 'c') klav_fast_update_requested(data[0] == 'c');
      return;
    case klav_channel_content_codec:
      switch_content_codec(data[0]);
      return;
    default:
      stats.unknown_channels++;
      log_summary_printf(unknown_channel_lines, "Unknown packet (%u bytes) discarded", length);
  }
}

void on_udp_rtp_packet(void*, const uint8_t* data, uint32_t length, uint32_t, uint16_t,
                       uint32_t, uint16_t) {
  // Must come before the version check, which reads the first byte.
  if (length == 0) {
    stats.short_datagrams++;
    log_summary_printf(short_datagram_lines, "UDP packet too short to contain rtp header.");
    return;
  }
  // The top two bits hold the RTP version, and 0x80 is version 2. The log shows the bits
  // unshifted, so version 1 appears as 64.
  if ((data[0] & 0xC0) != 0x80) {
    stats.bad_versions++;
    log_summary_printf(bad_version_lines, "Bad rtp version field. %u", data[0] & 0xC0u);
    return;
  }
  // The order matters: the fixed header must be present before rtp_header_length reads it to find
  // the full length. With two contributing sources the header takes 20 bytes, so a datagram of 16
  // passes the first test and fails the second.
  if (length < rtp_fixed_header_bytes || rtp_header_length(data, length) > length) {
    stats.short_datagrams++;
    log_summary_printf(short_datagram_lines, "UDP packet too short to contain rtp header.");
    return;
  }
  // Drops the marker bit, the top one: a byte of 0xE2 gives 0x62, which is 98 and goes to video.
  uint32_t payload_type = data[1] & 0x7Fu;
  for (const payload_route& route : kPayloadRoutes) {
    if (route.payload_type == payload_type) {
      (klav_services_get().*route.entry)(data, length);
      return;
    }
  }
  stats.unknown_payloads++;
  log_summary_printf(unknown_payload_lines, "Unknown rtp payload: %u", payload_type);
}

klav_route_statistics klav_route_get_statistics() {
  // The values are given by position, so their order must follow the fields of
  // klav_route_statistics. Each is loaded on its own, and the set may mix moments while packets
  // arrive.
  return {stats.empty_messages.load(),   stats.unknown_channels.load(),
          stats.bad_versions.load(),     stats.short_datagrams.load(),
          stats.unknown_payloads.load(), stats.content_decoder_rebuilds.load()};
}

void klav_route_reset_for_tests() {
  stats.empty_messages = 0;
  stats.unknown_channels = 0;
  stats.bad_versions = 0;
  stats.short_datagrams = 0;
  stats.unknown_payloads = 0;
  stats.content_decoder_rebuilds = 0;
  // The summaries hold state of their own apart from the counters, so both are cleared.
  for (log_summary* summary : kSummaries) summary->reset_for_tests();
}
