// The call's placement: start conditions, bandwidth cap, local capabilities.
#include "client/call/klav_call.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "client/base/klav_ending.h"
#include "client/base/klav_exit.h"
#include "client/base/klav_log.h"
#include "client/base/klav_messages.h"
#include "client/base/klav_state.h"
#include "client/call/bandwidth_store.h"
#include "client/call/klav_link.h"
#include "client/call/klav_send.h"
#include "client/call/klav_services.h"
#include "platform/window.h"
#include "shared/capability_set/capability_records.h"
#include "shared/capability_set/video_level.h"
#include "shared/timer/timer.h"

namespace {

// Brings the client from a conference link to a placed call and keeps the capabilities it
// advertises up to date. A link fills in the addresses in the shared klav_state, then the host is
// resolved and the tunnel connected. The call waits for three flags, tunnel connected, bandwidth
// known and SIP ready, which may come in any order and from different threads; whoever completes
// the set places the call, once. The bandwidth estimate lowers the configured rates before its
// flag is raised. Later updates and answers are built from one atomic word that holds the last
// advertised pair.
constexpr uint16_t kMcuPort = 80;
constexpr uint32_t kTunnelledTransport = 3;
constexpr RegistrationHandle kNoRegistration = 0x7FFFFFFF;
constexpr uint32_t kFailedEstimateCounts = 128000;  // bit/s
constexpr double kEstimateShare = 0.85;
constexpr uint64_t kRecheckMs = 60000;
constexpr uint32_t kCapabilityRate = 1000000;
constexpr uint8_t kAudioPayloadType = 102;
constexpr uint8_t kVideoPayloadType = 98;
constexpr uint8_t kContentH264PayloadType = 124;
constexpr uint8_t kContentH263PayloadType = 125;
constexpr uint32_t kContentH263Interval = 3;

// Indexed by receive level minus one, smallest first. klav_receive_size relies on there being four
// entries in each of the two receive tables.
const klav_picture_size kReceiveSizes4x3[] = {{320, 240}, {480, 360}, {640, 480}, {800, 600}};
const klav_picture_size kReceiveSizes16x9[] = {{256, 144}, {512, 288}, {768, 432}, {1024, 576}};
const klav_picture_size kContentH263Sizes[] = {{320, 240}, {640, 480}, {800, 600}, {1024, 768}};
// The content encoder's limits: level 1.3 raised to 48000 macroblocks/s and 3072 a frame.
const h264_level_params kContentLimits = {5, 48000, 3072, 0, 0};

// Claimed by the first caller that finds all flags set. Ending a call does not clear it, so later
// flag events place no second call.
std::atomic<bool> call_placed{false};
// -1 means no estimate has come yet, as distinct from a reported 0. The type is 64 bits wide so
// that every uint32_t estimate fits beside that mark.
std::atomic<int64_t> transmit_estimate{-1};
std::atomic<int64_t> receive_estimate{-1};
// The advertised receive level in the high half, the frame interval in the low half: one
// word, so that the SIP thread's answer and a re-advertising never see half a pair.
std::atomic<uint32_t> advertised{0};

// Level 3 with interval 1 gives 0x00030001. The interval is masked so that it cannot run into the
// level, and the level has to fit in 16 bits.
uint32_t pack(uint32_t level, uint32_t mpi) {
  return level << 16 | (mpi & 0xFFFF);
}

// Returns the state's own atomic, so a store through the reference is seen by all_start_flags.
// sip_ready is also the fallback for a value outside the enum.
std::atomic<bool>& flag_of(klav_start_flag flag) {
  klav_app& app = klav_state();
  switch (flag) {
    case klav_start_flag::tunnel_connected:
      return app.tunnel_connected;
    case klav_start_flag::bandwidth_known:
      return app.bandwidth_known;
    case klav_start_flag::sip_ready:
      break;
  }
  return app.sip_ready;
}

// Three separate loads are enough because outside the test reset this code only ever raises the
// flags. Each setter stores its flag before testing, so with the default ordering the last one
// sees all three.
bool all_start_flags() {
  klav_app& app = klav_state();
  return app.tunnel_connected.load() && app.bandwidth_known.load() && app.sip_ready.load();
}

// The test and the placing form one step: the first caller that finds the three set claims
// it, every later one finds it claimed.
void place_when_ready() {
  // The flags are tested first on purpose: exchanging first would let an early caller use up the
  // claim, and the call would then never be placed.
  if (all_start_flags() && !call_placed.exchange(true)) place_call(klav_state().sip_target);
}

// Leaves headroom by using 85 percent of the estimate, and never raises the configured rate. With
// 512000 configured, an estimate of 400000 gives 340000 and one of 1000000 keeps 512000. An
// estimate of 0 counts as a failed test and is taken as 128000, giving at most 108800.
uint32_t capped_rate(uint32_t configured, uint32_t estimate) {
  uint32_t counted = estimate ? estimate : kFailedEstimateCounts;
  auto share = static_cast<uint32_t>(static_cast<double>(counted) * kEstimateShare);
  return share < configured ? share : configured;
}

// `format` must hold exactly one %s. A long value is cut to fit the buffer, and the text stays
// terminated.
void fatal_text(const char* format, const char* value) {
  char text[1024];
  std::snprintf(text, sizeof text, format, value);
  klav_services_get().fatal(text);
}

audio_capability audio_capability_g722_1c() {
  audio_capability audio;
  audio_capability_init(&audio, audio_codec_g722_1c);
  audio.codec_type = audio_codec_g722_1c;
  audio.first_parameter = 1;
  audio.frames_per_packet = 2;
  // Of the five flag bytes only the third: 24 kbit/s alone.
  audio.area.g722_1c = {0, 0, 1, {0, 0}};
  audio.payload_type = kAudioPayloadType;
  return audio;
}

// Appends at format_count, so the caller sets that to 0 first and keeps the number of sizes within
// the array. The last value is the frame size in 16 x 16 macroblocks: 640 x 480 gives 40 x 30 =
// 1200.
void add_h264_format(video_capability* video, uint32_t mpi, klav_picture_size size) {
  video_format& format = video->formats[video->format_count++];
  video_format_init(&format, video_codec_h264);
  format = {mpi, size.width, size.height, 1, 1, 5, mpi, (size.width / 16) * (size.height / 16)};
}

// Sets single fields, unlike the H.264 version, so whatever else video_format_init put in the
// entry is kept.
void add_h263_format(video_capability* video, uint32_t mpi, klav_picture_size size) {
  video_format& format = video->formats[video->format_count++];
  video_format_init(&format, video_codec_h263);
  format.picture_interval = mpi;
  format.width = size.width;
  format.height = size.height;
  format.aspect_numerator = 1;
  format.aspect_denominator = 1;
}

// Codecs 0 and 1 both give H.264 baseline, and 2 gives H.263 with the plus option. Any other value
// is logged and yields a capability of codec none, returned before rate, payload type and formats
// are set.
video_capability video_capability_for(uint32_t codec, uint32_t level, uint32_t mpi) {
  video_capability video;
  bool widescreen = klav_state().widescreen;
  using format_adder = void (*)(video_capability*, uint32_t, klav_picture_size);
  format_adder add = nullptr;
  if (codec == 0 || codec == 1) {
    video_capability_init(&video, video_codec_h264);
    video.codec_type = video_codec_h264;
    video.area.h264.baseline = 1;
    video.area.h264.main = 0;
    video.area.h264.extended = 0;
    video.area.h264.reserved1 = 0;
    add = add_h264_format;
  } else if (codec == 2) {
    video_capability_init(&video, video_codec_h263);
    video.codec_type = video_codec_h263;
    video.area.h263.options |= h263_option_plus;
    add = add_h263_format;
  } else {
    app_log_error("Codec not recognised.");
    video_capability_init(&video, video_codec_none);
    return video;
  }
  video.max_bit_rate = kCapabilityRate;
  video.payload_type = kVideoPayloadType;
  // The adders append, so the list has to start empty here.
  video.format_count = 0;
  // Offers every size up to the level, not just the largest: level 3 lists three sizes and level 0
  // none. It stops at 4 because klav_receive_size clamps, and higher levels would repeat the
  // fourth size.
  for (uint32_t index = 1; index <= level && index <= 4; ++index)
    add(&video, mpi, klav_receive_size(index, widescreen));
  return video;
}

// Fills exactly two entries, H.264 and then H.263, so `content` must have room for both.
// build_local_capabilities passes the same count of 2 on.
void content_capabilities(extended_video_capability* content) {
  extended_video_capability& h264 = content[0];
  extended_video_capability_init(&h264, video_codec_h264);
  h264.header = 1;
  h264.video.codec_type = video_codec_h264;
  h264.video.max_bit_rate = kCapabilityRate;
  h264.video.area.h264.baseline = 1;
  h264.video.payload_type = kContentH264PayloadType;
  uint32_t count = 0;
  // The H.264 sizes are derived from the level limits, while the H.263 ones below come from a
  // fixed table.
  h264_formats_for_level(&kContentLimits, h264.video.formats, &count);
  h264.video.format_count = count;

  extended_video_capability& h263 = content[1];
  extended_video_capability_init(&h263, video_codec_h263);
  h263.header = 1;
  h263.video.codec_type = video_codec_h263;
  h263.video.max_bit_rate = kCapabilityRate;
  // Content is offered as H.263 without the plus option, which the main video's H.263 capability
  // turns on.
  h263.video.area.h263.options &= ~h263_option_plus;
  h263.video.payload_type = kContentH263PayloadType;
  h263.video.format_count = 0;
  for (klav_picture_size size : kContentH263Sizes)
    add_h263_format(&h263.video, kContentH263Interval, size);
}

// The arguments re-advertising and the answer share.
void give_local_capabilities(uint32_t packed, uint8_t send_update) {
  klav_app& app = klav_state();
  // Takes the packed pair as an argument rather than loading it again, so level and interval
  // belong together even if another thread re-advertises meanwhile.
  capability_set_ptr set = build_local_capabilities(packed >> 16, packed & 0xFFFF);
  auto handle = static_cast<ConnectionHandle>(app.connection_handle.load());
  (void)klav_services_get().set_local_capabilities(
      handle, set, set, 1, app.tx_rate, app.rx_rate, klav_local_audio_port,
      klav_local_video_port, klav_local_fecc_port, klav_local_content_port, 0, send_update);
}

}  // namespace

// Clamping keeps the index within the tables: level 0 gives the smallest size and level 9 the
// largest.
klav_picture_size klav_receive_size(uint32_t level, bool widescreen) {
  if (level < 1) level = 1;
  if (level > 4) level = 4;
  return widescreen ? kReceiveSizes16x9[level - 1] : kReceiveSizes4x3[level - 1];
}

// A link that does not parse, or has no SIP target, ends the login with an error before the stored
// addresses are touched. A second address is only warned about and then replaces the first.
void klav_call_address(platform_window*, const char* text) {
  klav_app& app = klav_state();
  if (app.sip_target[0]) app_log_warning("Unexpected remote address");
  klav_link link{};
  if (parse_conference_link(text, &link) != klav_link_ok || !link.sip_target[0]) {
    klav_exit_note_error();
    klav_login_send(CM_SET_STATE, CLS_FINISHED,
                            reinterpret_cast<intptr_t>("Invalid link"));
    return;
  }
  // Both addresses must be in the state before resolve_and_connect runs: it reads the host from
  // there, and it may place the call to this target at once.
  std::memcpy(app.sip_target, link.sip_target, sizeof app.sip_target);
  std::memcpy(app.mcu_host, link.mcu_host, sizeof app.mcu_host);
  resolve_and_connect();
  klav_login_send(CM_SET_STATE, CLS_CONNECTING,
                          reinterpret_cast<intptr_t>("Connecting you to your conference..."));
  klav_login_send(CM_CALL_ADDRESS, 0,
                          reinterpret_cast<intptr_t>(app.sip_target));
}

// Each failure reports a fatal text and returns early, so a host that does not resolve (address 0)
// starts no connection.
void resolve_and_connect() {
  klav_app& app = klav_state();
  const klav_services& services = klav_services_get();
  app_log_info("resolve hostname %s", app.mcu_host);
  uint32_t address = services.resolve_host(app.mcu_host);
  if (address == 0) return fatal_text("Unable to resolve address %s", app.mcu_host);
  app.mcu_address.store(address);
  auto connections = static_cast<uint32_t>(app.num_connections);
  // UDP is tried unless the setting is explicitly false; an unset value counts as yes.
  int attempt_udp = app.config.attempt_udp != config_tristate_false;
  TunnelSocket* tunnel = klav_tunnel();
  // Sends go by the id: the record may be freed under a sending engine thread.
  if (tunnel) klav_send_set_tunnel_id(services.tunnel_id(tunnel));
  if (!services.tunnel_connect(tunnel, address, kMcuPort, attempt_udp, connections,
                               connections))
    return fatal_text("Unable to connect to MCU %s", app.sip_target);
  app_log_info("Resolved IP address = %I", address);
  // Covers the case where the flags were all raised before this point. Otherwise it does nothing,
  // and the last flag to come places the call.
  place_when_ready();
}

// Returns whether all three flags are set, not whether this caller placed the call: another thread
// may have claimed it first.
bool klav_call_set_start_flag(klav_start_flag flag) {
  flag_of(flag).store(true);
  bool ready = all_start_flags();
  place_when_ready();
  return ready;
}

// Returns 1 on every path. The bandwidth test is started only while the estimate is still missing;
// if this flag completed the set, the call has been placed already and a test would be pointless.
int on_connection_up(void*, uint32_t) {
  if (klav_call_set_start_flag(klav_start_flag::tunnel_connected)) return 1;
  if (klav_state().bandwidth_known.load()) return 1;
  app_log_info("Checking for existing bandwidth data");
  bandwidth_store_check(klav_tunnel());
  klav_services_get().tunnel_start_bandwidth_test(klav_tunnel());
  return 1;
}

// The receive rate comes first in the arguments, the transmit rate second. Each estimate caps the
// rates already in force, so they can only fall: after 340000, a later estimate of 1000000 changes
// nothing.
void on_bandwidth_estimate(void*, uint32_t receive, uint32_t transmit) {
  klav_app& app = klav_state();
  app_log_info("Estimated bandwidth - %u tx, %u rx", transmit, receive);
  transmit_estimate.store(transmit);
  receive_estimate.store(receive);
  // Both rates must be lowered before the flag is raised, because raising it may place the call at
  // once and place_call reads them.
  app.tx_rate = capped_rate(app.tx_rate, transmit);
  app.rx_rate = capped_rate(app.rx_rate, receive);
  (void)klav_call_set_start_flag(klav_start_flag::bandwidth_known);
}

// A timer fires once per setting, so each run sets it again, kRecheckMs from now. A null timer
// ends the chain.
void klav_call_bandwidth_recheck(void*, Timer* timer) {
  if (timer)
    timer_set(timer, timer_now() + kRecheckMs, klav_call_bandwidth_recheck, nullptr, __FILE__,
              __LINE__);
}

int64_t klav_call_transmit_estimate() {
  return transmit_estimate.load();
}

int64_t klav_call_receive_estimate() {
  return receive_estimate.load();
}

// Reached through place_when_ready, which makes sure it runs once. Without a connection handle it
// stops with a fatal message and leaves the stored handle alone.
void place_call(const char* target) {
  klav_app& app = klav_state();
  const klav_services& services = klav_services_get();
  app_log_info("Calling %s. Tx = %d, Rx = %d", target, static_cast<int32_t>(app.tx_rate),
               static_cast<int32_t>(app.rx_rate));
  ConnectionHandle handle = services.new_connection(kTunnelledTransport, 0);
  if (handle == sip_no_connection)
    return services.fatal("Failed to create connection handle");
  // Stored before connecting, so that an answer to the far end's offer or an ending of the call
  // during the connect finds the handle.
  app.connection_handle.store(static_cast<int32_t>(handle));
  (void)services.set_local_identity(handle, app.display_name, "", klav_version_text, "", "",
                                    1, 0);
  capability_set_ptr set = build_local_capabilities(app.max_rx_resolution, 1);
  (void)services.connect(handle, kNoRegistration, "", "", "", target, target, app.tx_rate,
                         app.rx_rate, set, 1, klav_local_audio_port, klav_local_video_port,
                         klav_local_fecc_port, klav_local_content_port, 0);
  // Remembers the pair just offered, so that update_local_capabilities skips an identical request
  // and an answer repeats the same offer.
  advertised.store(pack(app.max_rx_resolution, 1));
}

capability_set_ptr build_local_capabilities(uint32_t level, uint32_t mpi) {
  audio_capability audio = audio_capability_g722_1c();
  video_capability video = video_capability_for(klav_state().config.codec, level, mpi);
  extended_video_capability content[2];
  content_capabilities(content);
  return capability_set_create(1, &audio, nullptr, 1, &video, nullptr, 2, content, nullptr, true,
                               false);
}

// An unchanged pair is dropped here, which spares the far end a needless update. The new pair is
// recorded after it has been handed over, and the 1 asks for an update to be sent.
void update_local_capabilities(uint32_t level, uint32_t mpi) {
  uint32_t wanted = pack(level, mpi);
  if (advertised.load() == wanted) return;
  give_local_capabilities(wanted, 1);
  advertised.store(wanted);
}

// Repeats the last advertised pair with the update argument at 0, as this is a reply and not a
// change of our own.
void klav_call_answer_far_end_offer() {
  give_local_capabilities(advertised.load(), 0);
}

// A single load gives both halves; two loads could mix the level of one advertisement with the
// interval of another.
void klav_call_advertised(uint32_t* level, uint32_t* mpi) {
  uint32_t packed = advertised.load();
  *level = packed >> 16;
  *mpi = packed & 0xFFFF;
}

// Puts back the flags, the claim, the estimates and the advertised pair. The lowered rates, the
// connection handle and the addresses in klav_state stay as they are, so a test that depends on
// them sets them itself.
void klav_call_reset_for_tests() {
  klav_app& app = klav_state();
  app.tunnel_connected.store(false);
  app.bandwidth_known.store(false);
  app.sip_ready.store(false);
  call_placed.store(false);
  transmit_estimate.store(-1);
  receive_estimate.store(-1);
  advertised.store(0);
}

void klav_end_call(uint32_t reason_class, uint32_t detail) {
  klav_app& app = klav_state();
  // The exchange takes the handle and leaves -1 in one step, so that two endings at the same time
  // cannot both close the connection. With no connection open, the message and the closing of the
  // window still follow.
  int32_t connection = app.connection_handle.exchange(-1);
  if (connection != -1) {
    app_log_info("Closing SIP connection");
    (void)sipStack().closeConnection(static_cast<ConnectionHandle>(connection), 2);
  }
  // Must live as long as `text`, which may point into it.
  char buffer[call_end_message_bytes];
  const char* text = call_end_message(reason_class, detail, buffer);
  if (call_end_is_error(reason_class)) {
    klav_exit_note_error();
    show_error_box(text);
  } else {
    show_info_box(text);
  }
  if (app.main_window) platform_window_destroy(app.main_window);
}
