// The SIP and tunnel call-ups.
#include "client/call/klav_callbacks.h"

#include <atomic>
#include <cstdio>

#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "client/base/klav_state.h"
#include "client/call/klav_call.h"
#include "client/call/klav_route.h"
#include "client/call/klav_send.h"
#include "client/call/klav_services.h"
#include "client/call/klav_token.h"
#include "client/media/media_control.h"
#include "shared/capability_set/capability_records.h"
#include "shared/capability_set/capability_set.h"
#include "shared/misc/text_buffer.h"
#include "shared/tunnel/tunnel_socket.h"

namespace {

// Both the size of each array in build_chains and the limit given to the getters that fill it; the
// two must stay equal.
constexpr uint32_t kCapabilityCopies = 24;
constexpr uint32_t kSipTeardownReason = 105;
constexpr uint32_t kSipDestroyedDetail = 11;
// The close reason for which on_sip_closed tears the tunnel down but posts no CM_CALL_ENDED.
constexpr uint32_t kLocalCloseReason = 2;
constexpr uint32_t kRemoteTeardownLocalReason = 0;
constexpr uint32_t kMonitorLowThreshold = 3;
constexpr uint32_t kMonitorHighThreshold = 20;
constexpr int32_t kStatusPageBytes = 4096;
constexpr uint32_t kAudioStartDelayMs = 1500;
constexpr int32_t kModernGeneration = 6;

// Set by on_call_connected from the joint set's counts; build_chains can only clear them. If the
// capabilities were reported before the call connected, the flags would still be false and no
// transmit chain would be made.
std::atomic<bool> joint_audio{false}, joint_video{false}, joint_content{false};
std::atomic<uint32_t> negotiated_rx_rate{0};
// Claimed by the first remote capabilities of the call: the main thread marks the call up
// only later, so a second report before then must not build the chains again.
std::atomic<bool> chains_claimed{false};

void tear_down_tunnel(uint32_t reason) {
  if (TunnelSocket* tunnel = klav_claim_tunnel())
    klav_services_get().tunnel_teardown(tunnel, reason, __FILE__, __LINE__);
}

// A null record, a zero address or a zero port each mean that the far end gave nowhere to send
// this stream.
bool stream_usable(const StreamAddress* stream) {
  return stream && stream->rtpAddress != 0 && stream->rtpPort != 0;
}

struct video_choice {
  uint32_t width;
  uint8_t payload_type;
};

// The largest 4:3 picture any format of the far end's video takes, rounded down to 64.
video_choice largest_video(const video_capability* video, uint32_t count) {
  video_choice best{0, 0};
  for (uint32_t index = 0; index < count; ++index) {
    uint32_t formats = video[index].format_count;
    // The count comes with the record, so it is held to the size of the formats array before it
    // bounds the loop.
    if (formats > video_capability_max_formats) formats = video_capability_max_formats;
    for (uint32_t entry = 0; entry < formats; ++entry) {
      const video_format& format = video[index].formats[entry];
      // Fits a 4:3 picture inside the format by its tighter side. For 1280x720 the units are 320
      // and 240, so the width is 240 * 4 = 960; for 352x288 they are 88 and 96, which gives 352.
      uint32_t by_width = format.width / 4, by_height = format.height / 3;
      uint32_t width = (by_width < by_height ? by_width : by_height) * 4;
      // Strictly greater, so among equal widths the first entry keeps its payload type. The type
      // travels with the width because the transmit chain needs the one that belongs to the chosen
      // picture.
      if (width > best.width) best = {width, video[index].payload_type};
    }
  }
  // 352 becomes 320 and 960 stays. A width below 64 becomes 0, which the caller treats as no video
  // at all. A multiple of 64 also makes the 3/4 height exact.
  best.width = best.width / 64 * 64;
  return best;
}

void log_chain(const char* name, bool made) {
  if (made)
    app_log_info("%s: Created Successfully", name);
  else
    app_log_error("%s: Failed to create", name);
}

// Copies the joint capabilities out, narrows the transmit picture, makes the chains and then the
// display. The receive chains are made whatever the far end takes; a transmit chain needs a usable
// address and its joint flag, and is destroyed otherwise. A chain that fails is only logged, while
// a display that fails ends the call.
void build_chains(capability_set_ref joint, const StreamAddress* audio,
                  const StreamAddress* video, const StreamAddress* content) {
  klav_app& app = klav_state();
  const klav_services& services = klav_services_get();
  // Static storage keeps these arrays off the call-up's stack. They are shared between runs, which
  // the chains_claimed check in on_remote_capabilities allows, since it lets one caller through.
  static audio_capability audio_caps[kCapabilityCopies];
  static video_capability video_caps[kCapabilityCopies];
  static extended_video_capability content_caps[kCapabilityCopies];
  uint32_t audio_count =
      capability_set_get_audio_caps(joint, audio_caps, nullptr, kCapabilityCopies);
  uint32_t video_count =
      capability_set_get_video_caps(joint, video_caps, nullptr, kCapabilityCopies);
  uint32_t content_count =
      capability_set_get_extended_video_caps(joint, content_caps, nullptr, kCapabilityCopies);
  std::printf("nVCaps = %u; video.ip=%u; video.port=%u\n", video_count,
              video ? video->rtpAddress : 0u, video ? unsigned{video->rtpPort} : 0u);
  std::fflush(stdout);
  // An empty list overrides what on_call_connected stored. The transmit branches below rely on
  // this: a flag that is still true means that element 0 of its array was filled.
  if (audio_count == 0) joint_audio.store(false);
  if (video_count == 0) joint_video.store(false);
  if (content_count == 0) joint_content.store(false);

  video_choice chosen = largest_video(video_caps, video_count);
  if (chosen.width == 0) {
    app_log_error("Remote capability set did not include a video format");
    // Also reached when formats exist but are too small to leave 64 pixels of width. Clearing the
    // flag keeps the video transmit chain from being made with payload type 0.
    joint_video.store(false);
  } else if (chosen.width < app.max_tx_width) {
    // The transmit limit only shrinks here: with a limit of 1280, a far end that takes 960 lowers
    // it to 960x720, and one that takes more leaves it alone.
    app.max_tx_width = chosen.width;
    app.max_tx_height = chosen.width * 3 / 4;
  }

  if (stream_usable(audio) && joint_audio.load()) {
    // Generation 6 starts audio at once; the others wait 1500 ms.
    uint32_t delay = app.os_generation == kModernGeneration ? 0 : kAudioStartDelayMs;
    log_chain("Audio Transmit", services.create_audio_transmit(
                                    app.config.audio_input, audio_caps[0].payload_type, delay));
  } else {
    services.destroy_audio_transmit();
    app_log_info("Audio Transmit: Nil joint capability set");
  }
  log_chain("Audio Receive", services.create_audio_receive());
  log_chain("Video Receive", services.create_video_receive(app.config.codec));
  log_chain("Content Receive", services.create_content_receive());
  if (stream_usable(video) && joint_video.load()) {
    log_chain("Video Transmit", services.create_video_transmit(
                                    app.config.video_input, app.config.codec,
                                    chosen.payload_type));
  } else {
    services.destroy_video_transmit();
    app_log_info("Video Transmit: Nil joint capability set");
  }
  if (stream_usable(content) && joint_content.load()) {
    log_chain("Content Transmit",
              services.create_content_transmit(content_caps[0].video.payload_type));
  } else {
    services.destroy_content_transmit();
    app_log_info("Content Transmit: Nil joint capability set");
  }

  // The display is sized by the receive level this client advertised, not by the far end's
  // formats, which govern only what is sent.
  uint32_t level = 0, mpi = 0;
  klav_call_advertised(&level, &mpi);
  klav_picture_size size = klav_receive_size(level, app.widescreen);
  if (services.create_display(app.main_window, static_cast<int32_t>(size.width),
                              static_cast<int32_t>(size.height)))
    (void)services.post_main(CM_CALL_UP, 0, 0);
  else
    (void)services.post_main(CM_CALL_ENDED, call_end_no_display, 0);
}

}  // namespace

int on_sip_destroyed(void*, ConnectionHandle) {
  app_log_trace("SIP Callback - destroyed");
  // The end is posted only by a call-up that got the tunnel. When the claim gives null, another
  // path has taken it, and a second CM_CALL_ENDED from here would be one too many.
  if (TunnelSocket* tunnel = klav_claim_tunnel()) {
    const klav_services& services = klav_services_get();
    services.tunnel_teardown(tunnel, kSipTeardownReason, __FILE__, __LINE__);
    (void)services.post_main(CM_CALL_ENDED, call_end_sip_close, kSipDestroyedDetail);
  }
  return 0;
}

int on_sip_closed(void*, ConnectionHandle, uint32_t reason) {
  app_log_trace("SIP Callback - closed. reason: %u", reason);
  // Comes before the reason is looked at, so the tunnel goes down for a local close as well.
  tear_down_tunnel(kSipTeardownReason);
  if (reason != kLocalCloseReason)
    (void)klav_services_get().post_main(CM_CALL_ENDED, call_end_sip_close, reason);
  return 0;
}

int on_sip_outgoing_failed(void*, ConnectionHandle) {
  app_log_trace("Callback - outfailed");
  return 0;
}

int on_call_connected(void*, ConnectionHandle, const char*, uint32_t, uint32_t,
                      capability_set_ref joint, uint8_t, const sdp_media_directions*,
                      uint32_t transmit_rate, uint32_t receive_rate, const PeerInfo*) {
  app_log_info("Callback: Call connected");
  // These flags must be stored before on_remote_capabilities builds the chains, which reads them
  // to decide what to transmit.
  joint_audio.store(capability_set_audio_count(joint) > 0);
  joint_video.store(capability_set_video_count(joint) > 0);
  joint_content.store(capability_set_extended_video_count(joint) > 0);
  const klav_services& services = klav_services_get();
  services.set_total_tx_rate(transmit_rate);
  // Zero means no restriction, the same value on_flow_control passes when the far end lifts its
  // limit.
  services.set_video_rate(0);
  negotiated_rx_rate.store(receive_rate);
  // Compared with "false" rather than "true", so a setting left undecided starts the monitor too.
  if (klav_state().config.performance_auto_adaption != config_tristate_false)
    services.start_performance_monitoring(kMonitorLowThreshold, kMonitorHighThreshold);
  return 0;
}

int on_remote_capabilities(void*, ConnectionHandle, capability_set_ref joint, capability_set_ref,
                           uint8_t, uint8_t, uint8_t far_end_made_offer,
                           const StreamAddress* audio, const StreamAddress* video,
                           const StreamAddress* content, const StreamAddress*,
                           const sdp_media_directions*, const sdp_crypto_set*,
                           const bfcp_participant_info*) {
  // The stack drops our capabilities on a far-end offer and holds its answer until they are
  // given again; an answer to our own offer needs nothing.
  if (far_end_made_offer) klav_call_answer_far_end_offer();
  // The exchange returns the old value, so the first report sees false and builds, and later ones
  // stop here. It stands after the answer above because later offers still need theirs.
  if (chains_claimed.exchange(true)) return 0;
  app_log_info("Callback: Remote Capabilities");
  build_chains(joint, audio, video, content);
  return 0;
}

int on_fast_update_request(void*, ConnectionHandle, uint8_t content) {
  klav_fast_update_requested(content != 0);
  return 0;
}

int on_allow_fast_update(void*, ConnectionHandle, uint8_t) {
  app_log_trace("Callback: Allow FUR");
  return 0;
}

int on_ring(void*, ConnectionHandle) {
  app_log_trace("Callback - ring");
  return 0;
}

int on_sip_transmit(void*, ConnectionHandle, const char* data, uint32_t length) {
  (void)send_on_connection(data, length, 0, klav_channel_sip);
  return 0;
}

int on_flow_control(void*, ConnectionHandle, uint8_t content, uint8_t restrict, uint32_t rate) {
  const klav_services& services = klav_services_get();
  // Zero stands for no limit: restrict 1 with rate 256000 gives 256000, while restrict 0 gives 0
  // whatever the rate says. A restriction to rate 0 therefore also counts as lifting the limit.
  uint32_t limit = restrict ? rate : 0;
  if (content) {
    services.set_content_rate(limit);
    return 0;
  }
  if (limit)
    app_log_info("SIP MSG: Restrict video tx rate %d", static_cast<int32_t>(limit));
  else
    app_log_info("SIP MSG: Derestrict video tx rate. ");
  services.set_video_rate(limit);
  return 0;
}

void klav_write_tunnel_status() {
  // Its own page per call: a tunnel thread and the main thread may both write one.
  char page[kStatusPageBytes];
  TextBuffer buffer{page, kStatusPageBytes, 0};
  // Terminated before the call, so that the log gets an empty text if nothing is written to the
  // page.
  page[0] = '\0';
  klav_services_get().tunnel_status_page(&buffer, 0);
  app_log_write_lines(page);
}

void on_remote_teardown(void*, uint32_t reason) {
  app_log_trace("got remote teardown message");
  // Written before the tunnel is claimed and torn down, while there is still a connection to
  // report on.
  klav_write_tunnel_status();
  tear_down_tunnel(kRemoteTeardownLocalReason);
  (void)klav_services_get().post_main(CM_CALL_ENDED, reason, 0);
}

// Two of these entries, for tunnel messages and raw datagrams, lead into the routing code; the
// rest deal with the call's start and end.
void klav_callbacks_fill_tunnel_owner(TunnelOwnerOps* ops) {
  ops->connected = on_connection_up;
  ops->data = on_tunnel_packet;
  ops->raw_datagram = on_udp_rtp_packet;
  ops->bandwidth = on_bandwidth_estimate;
  ops->closed = on_remote_teardown;
}

void klav_callbacks_fill_sip(SipCallbacks* callbacks) {
  callbacks->destroyed = on_sip_destroyed;
  callbacks->closed = on_sip_closed;
  callbacks->outgoingCallFailed = on_sip_outgoing_failed;
  callbacks->callConnected = on_call_connected;
  callbacks->remoteCapabilities = on_remote_capabilities;
  callbacks->fastUpdateRequest = on_fast_update_request;
  callbacks->allowFastUpdate = on_allow_fast_update;
  callbacks->ringing = on_ring;
  callbacks->presentationTokenRequested = on_presentation_token_request;
  callbacks->presentationTokenReleased = on_presentation_token_release;
  callbacks->presentationTokenResponse = on_presentation_token_grant;
  callbacks->presentationChannel = on_content_channel_state;
  callbacks->presentationTokenOwner = on_presentation_token_owner;
  callbacks->transmitThroughTunnel = on_sip_transmit;
  callbacks->flowControl = on_flow_control;
}

// Reads 0 until on_call_connected has stored the rate.
uint32_t klav_callbacks_negotiated_rx_rate() {
  return negotiated_rx_rate.load();
}

// True from the moment the building is claimed, so it can be true while the chains are still being
// made.
bool klav_callbacks_chains_built() {
  return chains_claimed.load();
}

void klav_callbacks_reset_for_tests() {
  joint_audio.store(false);
  joint_video.store(false);
  joint_content.store(false);
  negotiated_rx_rate.store(0);
  chains_claimed.store(false);
}
