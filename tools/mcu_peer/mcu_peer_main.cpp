// tools/mcu_peer/mcu_peer_main.cpp: a loopback MCU built from the system's own
// parts, for the client (and sip_peer) to call through the HTTP tunnel.
//
//   mcu_peer --http-port PORT [--udp-port UPORT] [--echo] [--mirror] [--record DIR]
//            [--hangup-after MS] [--reoffer-after MS] [--head-deadline MS] [--no-udp]
//            [--session-expires S] [--token grant|refuse] [--verbose]
//            [--send-audio FILE [--send-once]]
//
// The embedded HTTP server serves the tunnel (service 0 of a TCP service
// manager on PORT); the product tunnel layer accepts each tunnel and mcu_peer
// answers the call that comes through it with G.711 mu-law, as
// `sip_peer --answer auto` does. Media go by UDP from UPORT (default 5083;
// service 3 of a UDP port manager, whose socket the tunnel opens and hands to
// mcu_peer to read) once probing finds the path, else over the TCP connections;
// with --no-udp the first answer says udp_port=0 and media stay on TCP.
// --mirror answers each offer with the offer's own capabilities (payload types
// kept) on non-zero audio, video and content ports, so that a client finds
// every medium it offered joint. --reoffer-after MS sets the last answer again
// MS after the call connects, now with an UPDATE, and emits "reoffer": the
// client then has a far-end offer to answer in mid-call. "reoffer" and
// "remote_capabilities" carry "ms", the time since start; a "remote_capabilities"
// of a far-end offer also lists the offer's video picture sizes,
// "video_formats":["320x240",...]. A DTMF digit the client sends is a "dtmf" event
// with its "digit" and "duration".
// --echo sends each media packet back on its channel, and each request for a key
// frame back to the client, whose encoder made the pictures; --record DIR writes
// audio.rtp, video.rtp and content.rtp: each packet received on mux 1, 2 or 3
// as a 2-byte big-endian length and its bytes, in arrival order.
// --hangup-after MS ends the call from this side MS after it connects (a
// tunnelled call has no BYE: the tunnel closes, and the client sees close 1).
// --session-expires S (at least 90) makes the session interval S seconds: the
// client asks for 500 and its requests' Session-Expires value is read as S,
// so the answer names S with mcu_peer as the refresher (an UPDATE every S/2
// seconds), and a client whose MCU falls silent ends its call S seconds after
// the last refresh; tests see that in minutes instead of 500 s.
// --token grant|refuse answers the client's requests for the presentation token as a
// conference's chair does: "token_requested" with the request's "value", then a grant (the
// client then opens its content channel, "content_channel" with "active", and sends the
// desktop on mux 3) or a refusal; the client's release of the token is "token_released".
// Without it a request is told ("token_requested") and left unanswered.
// --send-audio FILE is the call's far end: the file (16 kHz mono 16-bit, a .wav or raw
// samples; far_end_audio.h) goes to the client as G.722.1 Annex C at 24 kbit/s with the
// answer's payload type (the client's codec: with --mirror), 20 ms a packet paced by the
// steady clock, from the call's connection on, round and round, or with --send-once once and
// then silence; the client's own audio is then not echoed (its video still is with --echo).
// An answer whose first audio codec is another sends nothing ("far_end_audio_refused").
// "far_end_audio" says when each pass of the file starts ("ms", "timestamp": the RTP
// timestamp of its first sample, "pass"); "far_end_audio_done" when a once-only file has
// ended.
// Each event and log line is one JSON line on stdout; port 0 binds a free
// port, and "ready http=<port> udp=<port>" on stderr names the ports in use.
// Both ports are bound at start-up and kept for the services that use them,
// so the ports named are the ones bound; a port in use ends the start.
// Runs until SIGINT or SIGTERM. One process holds one tunnel module, so
// mcu_peer runs apart from its client.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/random.h"
#include "platform/socket.h"
#include "shared/capability_set/capability_records.h"
#include "shared/capability_set/capability_set.h"
#include "shared/http_stack/http_server.h"
#include "shared/include/sip_stack.h"
#include "shared/tunnel/klav_tunnel.h"
#include "shared/misc/log_output.h"
#include "shared/net/network_support.h"
#include "shared/net/tcp_service_manager.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/net/udp_port_manager.h"
#include "shared/sip_stack/sip_log.h"
#include "shared/timer/timer.h"
#include "tools/mcu_peer/far_end_audio.h"
#include "tools/tool_startup.h"

namespace {

constexpr uint32_t kMaxCalls = 8;
constexpr uint32_t kHttpOperations = 24;
constexpr uint32_t kUdpService = 3;
constexpr uint32_t kHttpService = 0;
constexpr uint16_t kDefaultUdpPort = 5083;
constexpr uint8_t kMediaChannels = 3;  // mux 1 audio, 2 video, 3 content


std::string json_text(const char* text) {
  std::string out = "\"";
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void emit(const std::string& line) {
  std::lock_guard lock(tool_output_mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void emit_event(const char* name, const std::string& fields = {}) {
  emit(std::string("{\"event\":\"") + name + "\"" + (fields.empty() ? "" : ",") + fields + "}");
}

std::string number(const char* key, uint64_t value) {
  return std::string("\"") + key + "\":" + std::to_string(value);
}

int log_line(void*, int32_t, int32_t, int64_t, const char* text) {
  emit("{\"log\":" + json_text(text) + "}");
  return 0;
}

// How a request for the presentation token is answered.
enum class token_answer : uint8_t { none, grant, refuse };

struct Options {
  uint32_t http_port = 0;
  bool have_http_port = false;
  uint32_t udp_port = kDefaultUdpPort;
  bool echo = false;
  bool no_udp = false;
  bool verbose = false;
  std::string record_directory;
  uint32_t hangup_ms = 0;
  bool hangup = false;
  uint32_t head_deadline_ms = 0;  // 0: the server's own
  bool mirror = false;
  uint32_t reoffer_ms = 0;
  bool reoffer = false;
  uint32_t session_expires = 0;  // 0: the client's own
  token_answer token = token_answer::none;
  std::string far_end_path;  // --send-audio
  bool far_end_once = false;
};
Options options;
// The far end's packets' payloads, read at start-up.
std::vector<std::vector<uint8_t>> far_end_payloads_read;

// Where the tunnel's media destination says a channel's packets go now
// (guarded by sink_mutex, the sink's lock).
struct MediaRoute {
  uint32_t kind = tunnel_destination_route_none;
  uint32_t remote_address = 0;
  uint16_t remote_port = 0;
  uint8_t prefix[tunnel_destination_prefix_bytes] = {};
};
std::mutex sink_mutex;

// One media channel of a call: what the layer hands packets to (slot 3), and
// the destination's handle.
struct Call;
struct MediaPort {
  Call* call;
  uint8_t mux;
  MediaRoute route;
};

// One accepted tunnel and its call. Guarded by calls_mutex.
struct Call {
  bool used = false;
  KlavTunnelObject* object = nullptr;
  uint32_t handle = 0;  // the object's handle: the media sends name it
  ConnectionHandle connection = sip_no_connection;
  bool connected = false;
  MediaPort ports[kMediaChannels];
  capability_set_ptr last_answer;  // what --reoffer-after sets again
  int far_end_payload_type = -1;   // --send-audio's: the answer's G.722.1 Annex C, if it has it
};
std::mutex calls_mutex;
Call calls[kMaxCalls];

FILE* record_files[kMediaChannels] = {};
std::mutex record_mutex;

Call* call_of_connection(ConnectionHandle h) {
  for (Call& call : calls)
    if (call.used && call.connection == h) return &call;
  return nullptr;
}

// --- The call (SIP stack call-ups, on the stack's main thread) ---

capability_set_ptr g711_set() {
  audio_capability mu;
  audio_capability_init(&mu, audio_codec_g711_mu);
  return capability_set_create(1, &mu, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, true, false);
}

const auto start_time = std::chrono::steady_clock::now();

std::string since_start() {
  const auto elapsed = std::chrono::steady_clock::now() - start_time;
  return number("ms", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

// The media ports of a mirrored answer (any non-zero port does: the tunnel
// carries the media whatever the SDP says).
constexpr uint16_t kMirrorAudioPort = 40000;
constexpr uint16_t kMirrorVideoPort = 40002;
constexpr uint16_t kMirrorContentPort = 40004;
constexpr uint32_t kMirrorRate = 768000;

void set_answer(ConnectionHandle h, const capability_set_ptr& set, bool mirrored, uint8_t send_update) {
  if (mirrored) {
    (void)sipStack().setLocalCapabilities(h, set, set, 0, nullptr, nullptr, kMirrorRate, kMirrorRate,
                                          kMirrorAudioPort, kMirrorVideoPort, 0, kMirrorContentPort, 0xFFFFFFFF,
                                          send_update);
  } else {
    (void)sipStack().setLocalCapabilities(h, set, set, 0, nullptr, nullptr, 384000, 384000, 40000, 0, 0, 0,
                                          0xFFFFFFFF, send_update);
  }
}

void answer(ConnectionHandle h, const capability_set_ptr& offer = capability_set_null()) {
  const bool mirrored = options.mirror && offer;
  capability_set_ptr set = mirrored ? offer : g711_set();
  // The far end's own audio goes in the answer's first audio codec, when it is G.722.1 Annex C.
  audio_capability audio{};
  const bool annex_c = capability_set_get_audio_caps(set, &audio, nullptr, 1) == 1 &&
                       audio.codec_type == audio_codec_g722_1c;
  {
    std::lock_guard lock(calls_mutex);
    if (Call* call = call_of_connection(h)) {
      call->last_answer = set;
      call->far_end_payload_type = annex_c ? audio.payload_type : -1;
    }
  }
  set_answer(h, set, mirrored, 0);
}

int on_incoming_call(void*, ConnectionHandle h, const char* name, const char*, uint32_t, uint32_t, uint32_t,
                     uint32_t, const char*, capability_set_ref far_end_caps, const sdp_media_directions*, uint8_t,
                     const PeerInfo*) {
  emit_event("incoming_call", number("connection", h) + ",\"far_end_name\":" + json_text(name));
  (void)sipStack().setLocalIdentity(h, "", "", "mcu_peer", "", "", 1, 0);
  // An offer in the INVITE is answered when its remote capabilities come.
  if (!far_end_caps) answer(h);
  return 0;
}

// "video_formats":["WxH",...]: every picture size the set's video capabilities name, in
// their order, each once.
std::string video_formats(capability_set_ref set) {
  constexpr uint32_t kMaxCapabilities = 24;
  static video_capability video[kMaxCapabilities];  // the stack's main thread only
  const uint32_t count = capability_set_get_video_caps(set, video, nullptr, kMaxCapabilities);
  std::vector<std::string> sizes;
  for (uint32_t i = 0; i < count && i < kMaxCapabilities; ++i) {
    const uint32_t formats = std::min<uint32_t>(video[i].format_count, video_capability_max_formats);
    for (uint32_t f = 0; f < formats; ++f) {
      std::string size = std::to_string(video[i].formats[f].width) + "x" + std::to_string(video[i].formats[f].height);
      if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
    }
  }
  std::string list = "\"video_formats\":[";
  for (size_t i = 0; i < sizes.size(); ++i) list += (i ? ",\"" : "\"") + sizes[i] + "\"";
  return list + "]";
}

int on_remote_capabilities(void*, ConnectionHandle h, capability_set_ref far_end_caps, capability_set_ref, uint8_t,
                           uint8_t, uint8_t far_end_offer, const StreamAddress*, const StreamAddress*,
                           const StreamAddress*, const StreamAddress*, const sdp_media_directions*,
                           const sdp_crypto_set*, const bfcp_participant_info*) {
  std::string fields = number("connection", h) + "," + number("far_end_offer", far_end_offer) + "," + since_start();
  if (far_end_offer != 0) fields += "," + video_formats(far_end_caps);
  emit_event("remote_capabilities", fields);
  if (far_end_offer != 0) answer(h, far_end_caps);
  return 0;
}

// Ends a call from this side: the object goes (its tunnel closes with 1 at
// the client), then the SIP connection, which sends nothing over a tunnel.
void end_call(Call* call, uint32_t reason) {
  KlavTunnelObject* object = nullptr;
  ConnectionHandle h = sip_no_connection;
  {
    std::lock_guard lock(calls_mutex);
    if (!call->used) return;
    object = call->object;
    call->object = nullptr;
    h = call->connection;
  }
  if (object != nullptr) klav_tunnel_destroy_object(object, reason);
  if (h != sip_no_connection) (void)sipStack().closeConnectionLocal(h);
}

// The call of connection `h` if it is still that call: a slot freed and used
// again by a later call within a delay is not the call the delay was for.
Call* live_call(ConnectionHandle h) {
  std::lock_guard lock(calls_mutex);
  return call_of_connection(h);
}

void reoffer(ConnectionHandle h) {
  capability_set_ptr set;
  {
    std::lock_guard lock(calls_mutex);
    Call* call = call_of_connection(h);
    if (call == nullptr || !call->last_answer) return;
    set = call->last_answer;
  }
  emit_event("reoffer", number("connection", h) + "," + since_start());
  set_answer(h, set, options.mirror, 1);
}

// Sends the far end's packets to the call of `h` every 20 ms of steady clock until the call
// ends: the file round and round, or once and then silence.
void send_far_end(ConnectionHandle h);

int on_incoming_call_connected(void*, ConnectionHandle h, uint32_t) {
  emit_event("call_connected", number("connection", h));
  bool found = false;
  {
    std::lock_guard lock(calls_mutex);
    Call* call = call_of_connection(h);
    if (call != nullptr) call->connected = found = true;
  }
  if (found && options.reoffer) {
    const uint32_t delay = options.reoffer_ms;
    std::thread([h, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      reoffer(h);
    }).detach();
  }
  if (found && !options.far_end_path.empty()) std::thread(send_far_end, h).detach();
  if (found && options.hangup) {
    const uint32_t delay = options.hangup_ms;
    std::thread([h, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      Call* call = live_call(h);
      if (call == nullptr) return;
      emit_event("hangup", number("after_ms", delay));
      end_call(call, 2);
    }).detach();
  }
  return 0;
}

int on_closed(void*, ConnectionHandle h, uint32_t reason) {
  emit_event("closed", number("connection", h) + "," + number("reason", reason));
  return 0;
}

int on_destroyed(void*, ConnectionHandle h) {
  emit_event("destroyed", number("connection", h));
  KlavTunnelObject* object = nullptr;
  {
    std::lock_guard lock(calls_mutex);
    Call* call = call_of_connection(h);
    if (call == nullptr) return 0;
    object = call->object;
    // The ports stay as they are: the tunnel's destinations may still clear
    // their routes through them.
    call->used = false;
    call->object = nullptr;
    call->connection = sip_no_connection;
    call->connected = false;
    call->last_answer = capability_set_null();
  }
  if (object != nullptr) klav_tunnel_destroy_object(object, 2);
  return 0;
}

int on_transmit_through_tunnel(void*, ConnectionHandle h, const char* bytes, uint32_t length) {
  std::lock_guard lock(calls_mutex);
  Call* call = call_of_connection(h);
  // The object is destroyed under this mutex's watch only after it is taken
  // out of the call, so it is alive here.
  if (call != nullptr && call->object != nullptr) (void)klav_tunnel_send_signalling(call->object, bytes, length);
  return 0;
}

// --- The layer's owner call-ups (on the layer's queue thread) ---

// The message with the value of its Session-Expires header (in the head, which ends at the
// first blank line) replaced by `seconds`; the message as it is when it has none.
std::string with_session_expires(const char* bytes, uint32_t length, uint32_t seconds) {
  std::string message(bytes, length);
  const size_t head_end = message.find("\r\n\r\n");
  static constexpr char kName[] = "\r\nSession-Expires:";
  const size_t found = message.find(kName);
  if (found == std::string::npos || found >= head_end) return message;
  size_t value = found + sizeof kName - 1;
  while (value < message.size() && message[value] == ' ') ++value;
  size_t end = value;
  while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
  return message.replace(value, end - value, std::to_string(seconds));
}

void on_signalling(void* user, const uint8_t* bytes, uint32_t length, uint32_t remote_address, uint16_t remote_port,
                   uint32_t local_address, uint16_t local_port) {
  ConnectionHandle h = sip_no_connection;
  {
    std::lock_guard lock(calls_mutex);
    h = static_cast<Call*>(user)->connection;
  }
  if (h == sip_no_connection) return;
  std::string rewritten;
  const char* text = reinterpret_cast<const char*>(bytes);
  if (options.session_expires != 0) {
    rewritten = with_session_expires(text, length, options.session_expires);
    text = rewritten.data();
    length = static_cast<uint32_t>(rewritten.size());
  }
  (void)tunneledControlMessage(h, text, length, remote_address, remote_port, local_address, local_port);
}

int on_dtmf_received(void*, ConnectionHandle h, uint8_t digit, uint32_t duration) {
  emit_event("dtmf", number("connection", h) + ",\"digit\":" +
                         json_text(std::string(1, static_cast<char>(digit)).c_str()) + "," +
                         number("duration", duration));
  return 0;
}

// --- The presentation token (SIP stack call-ups) ---

int on_token_requested(void*, ConnectionHandle h, uint8_t value) {
  emit_event("token_requested", number("connection", h) + "," + number("value", value));
  if (options.token == token_answer::none) return 0;
  const bool granted = options.token == token_answer::grant;
  if (!sipStack().grantH239Token(h, granted ? 1 : 0))
    emit_event("token_answer_failed", number("connection", h));
  return 0;
}

int on_token_released(void*, ConnectionHandle h) {
  emit_event("token_released", number("connection", h));
  return 0;
}

int on_content_channel(void*, ConnectionHandle h, uint8_t active) {
  emit_event("content_channel", number("connection", h) + "," + number("active", active));
  return 0;
}

void on_fecc(void*, const uint8_t*, uint32_t length, uint32_t, uint16_t, uint32_t, uint16_t) {
  emit_event("fecc", number("length", length));
}

// A key frame asked for: by the client for what it receives, or by the layer after a failed
// video send. With --echo the pictures the client receives are its own, so the request goes
// back to the client's encoder; an echo that only noted it would leave the client's decoder
// concealing a lost picture for the rest of the call.
void on_fast_update(void* user, uint8_t content) {
  emit_event("fast_update_request", number("content", content));
  if (!options.echo) return;
  // Under calls_mutex, which the call's end takes before the object goes.
  std::lock_guard lock(calls_mutex);
  auto* call = static_cast<Call*>(user);
  if (call->used && call->object != nullptr) (void)klav_tunnel_send_fast_update(call->object, content);
}

void on_destroy_request(void* user, uint32_t reason) {
  emit_event("destroy_request", number("reason", reason));
  end_call(static_cast<Call*>(user), reason);
}

const KlavTunnelOwnerOps kOwner = {on_signalling, on_fecc, on_fast_update, on_destroy_request};

extern const TunnelDestinationSinkOps kSink;

void on_accepted(KlavTunnelObject* object, uint32_t remote_address, uint16_t remote_port, uint32_t, uint32_t) {
  Call* call = nullptr;
  {
    std::lock_guard lock(calls_mutex);
    for (Call& slot : calls)
      if (!slot.used) {
        call = &slot;
        break;
      }
    if (call != nullptr) {
      *call = Call{};
      call->used = true;
      call->object = object;
      call->handle = klav_tunnel_get_handle(object);
      for (uint8_t index = 0; index < kMediaChannels; ++index)
        call->ports[index] = MediaPort{call, static_cast<uint8_t>(index + 1), MediaRoute{}};
    }
  }
  emit_event("tunnel_accepted", number("tunnel", klav_tunnel_get_tunnel_id(object)) + "," +
                                    number("remote_address", remote_address) + "," +
                                    number("remote_port", remote_port));
  if (call == nullptr) {
    klav_tunnel_destroy_object(object, 3);
    return;
  }
  klav_tunnel_set_audio_handle(object, &call->ports[0]);
  klav_tunnel_set_video_handle(object, &call->ports[1]);
  klav_tunnel_set_content_handle(object, &call->ports[2]);
  klav_tunnel_enable_audio(object);
  klav_tunnel_enable_video(object);
  klav_tunnel_enable_content(object);
  for (uint32_t index = 0; index < kMediaChannels; ++index) {
    TunnelMediaDestination* destination = klav_tunnel_get_destination(object, index);
    if (destination != nullptr) (void)ts_destination_ops.open(destination, &call->ports[index], &kSink);
  }
  const ConnectionHandle h = sipStack().newConnection(3, 0);
  {
    std::lock_guard lock(calls_mutex);
    call->connection = h;
  }
  klav_tunnel_set_owner(object, &kOwner, call);
  if (h == sip_no_connection) {
    emit_event("no_connection");
    end_call(call, 3);
  }
}

// --- Media: the layer hands each packet of mux 1-3 to its port ---

void record_packet(uint8_t mux, const uint8_t* data, uint32_t length) {
  std::lock_guard lock(record_mutex);
  FILE* file = record_files[mux - 1];
  if (file == nullptr || length > 0xFFFF) return;
  const uint8_t size[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  (void)std::fwrite(size, 1, 2, file);
  (void)std::fwrite(data, 1, length, file);
  std::fflush(file);
}

std::atomic<platform_socket> udp_socket{platform_socket_none};

// The media sink's side of the destinations.
void sink_lock(const char*, unsigned) { sink_mutex.lock(); }
void sink_unlock(const char*, unsigned) { sink_mutex.unlock(); }
void sink_set_route(void* handle, uint32_t remote_address, uint16_t remote_port, uint16_t local_port,
                    tunnel_destination_sink_fn, uint32_t, uint32_t, uint32_t kind, const uint8_t* prefix, int) {
  auto* port = static_cast<MediaPort*>(handle);
  port->route.kind = kind;
  port->route.remote_address = remote_address;
  port->route.remote_port = remote_port;
  if (prefix != nullptr) std::memcpy(port->route.prefix, prefix, sizeof port->route.prefix);
  emit_event("route", number("mux", port->mux) + "," + number("kind", kind) + "," +
                          number("remote_port", remote_port) + "," + number("local_port", local_port));
}
const TunnelDestinationSinkOps kSink = {sink_lock, sink_unlock, sink_set_route};

// A UDP route: the packet leaves from the announced port (the socket the
// tunnel handed over), with the mux header the route's prefix begins.
bool send_by_udp(const MediaPort* port, const uint8_t* bytes, uint32_t length) {
  uint8_t datagram[12 + 8192];
  sockaddr_storage destination{};
  {
    std::lock_guard lock(sink_mutex);
    if (port->route.kind != tunnel_destination_route_udp || length > 8192) return false;
    std::memcpy(datagram, port->route.prefix, 8);
    destination = platform_socket_address_v4(port->route.remote_address, port->route.remote_port);
  }
  datagram[8] = static_cast<uint8_t>(length >> 8);
  datagram[9] = static_cast<uint8_t>(length);
  datagram[10] = 0x20;
  datagram[11] = 0x0A;
  std::memcpy(datagram + 12, bytes, length);
  const platform_socket socket = udp_socket.load();
  return socket != platform_socket_none &&
         platform_socket_send_to(socket, datagram, 12 + length, destination) == static_cast<long>(12 + length);
}

using media_send_fn = int (*)(uint32_t handle, const uint8_t* packet, uint32_t length);
constexpr media_send_fn kMediaSends[kMediaChannels] = {klav_tunnel_send_audio, klav_tunnel_send_video,
                                                        klav_tunnel_send_content};

void deliver_media(void* port, const void* data, uint32_t length, uint32_t, uint16_t) {
  const auto* media = static_cast<const MediaPort*>(port);
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (media->mux < 1 || media->mux > kMediaChannels) return;
  if (!options.record_directory.empty()) record_packet(media->mux, bytes, length);
  if (!options.echo || (media->mux == 1 && !options.far_end_path.empty())) return;
  uint32_t handle = 0;
  {
    std::lock_guard lock(calls_mutex);
    handle = media->call->used ? media->call->handle : 0;
  }
  if (handle == 0) return;
  // UDP routes leave on the tunnel's UDP socket; TCP and fall-back routes go
  // through the layer's sends, never onto the route's TCP socket: the tunnel
  // writes control packets and unsent rests there, and two writers would
  // tear packets.
  if (send_by_udp(media, bytes, length)) return;
  (void)kMediaSends[media->mux - 1](handle, bytes, length);
}

void send_far_end(ConnectionHandle h) {
  const uint32_t ssrc = platform_random_u32();
  const auto first_timestamp = static_cast<uint32_t>(platform_random_u32() & 0x7FFFFFFF);
  const auto first_sequence = static_cast<uint16_t>(platform_random_u32());
  static const std::vector<uint8_t> silence =
      far_end_payloads(std::vector<int16_t>(far_end_frame_samples, 0)).front();
  int payload_type = -1;
  {
    std::lock_guard lock(calls_mutex);
    if (Call* call = call_of_connection(h)) payload_type = call->far_end_payload_type;
  }
  if (payload_type < 0) {
    emit_event("far_end_audio_refused", number("connection", h));
    return;
  }
  const size_t count = far_end_payloads_read.size();
  auto due = std::chrono::steady_clock::now();
  for (uint64_t sent = 0;; ++sent) {
    Call* call = live_call(h);
    uint32_t handle = 0;
    {
      std::lock_guard lock(calls_mutex);
      if (call != nullptr && call->connected) handle = call->handle;
    }
    if (handle == 0) return;
    const uint64_t pass = count == 0 ? 0 : sent / count;
    const size_t index = count == 0 ? 0 : sent % count;
    const auto timestamp = static_cast<uint32_t>(first_timestamp + sent * far_end_frame_samples);
    const bool playing = count > 0 && (!options.far_end_once || pass == 0);
    if (playing && index == 0)
      emit_event("far_end_audio", number("connection", h) + "," + since_start() + "," +
                                      number("timestamp", timestamp) + "," + number("pass", pass));
    if (options.far_end_once && count > 0 && sent == count)
      emit_event("far_end_audio_done", number("connection", h) + "," + since_start());
    const std::vector<uint8_t> packet =
        far_end_rtp(static_cast<uint8_t>(payload_type), static_cast<uint16_t>(first_sequence + sent),
                    timestamp, ssrc, sent == 0, playing ? far_end_payloads_read[index] : silence);
    // As an echoed packet goes: the tunnel's UDP socket, else the layer's send.
    if (!send_by_udp(&call->ports[0], packet.data(), static_cast<uint32_t>(packet.size())))
      (void)klav_tunnel_send_audio(handle, packet.data(), static_cast<uint32_t>(packet.size()));
    due += std::chrono::milliseconds(far_end_packet_ms);
    std::this_thread::sleep_until(due);
  }
}

// --- The tunnel's UDP socket (own-socket mode: the tunnel opens it) ---

using receive_fn = int (*)(void*, const void*, uint32_t, uint32_t, uint16_t, uint32_t, uint16_t);

struct UdpReader {
  platform_socket socket = platform_socket_none;
  std::atomic<receive_fn> receive{nullptr};
  std::atomic<void*> receive_user{nullptr};
  std::atomic<bool> stop{false};
};

// Reads until released or the tunnel closes the socket (which wakes the read).
void read_udp(UdpReader* reader) {
  static thread_local uint8_t buffer[65536];
  sockaddr_storage local{};
  const uint16_t local_port =
      platform_socket_local_address(reader->socket, &local) ? platform_socket_address_port(local) : 0;
  while (!reader->stop.load()) {
    sockaddr_storage source{};
    const long received = platform_socket_recv_from(reader->socket, buffer, sizeof buffer, &source);
    if (received < 0) {
      const platform_socket_error error = platform_socket_last_error();
      if (error == platform_socket_error::closed || error == platform_socket_error::not_a_socket) break;
      continue;
    }
    uint32_t source_ipv4 = 0;
    if (!platform_socket_address_ipv4(source, &source_ipv4)) continue;
    receive_fn receive = reader->receive.load();
    if (receive != nullptr && !reader->stop.load())
      (void)receive(reader->receive_user.load(), buffer, static_cast<uint32_t>(received), source_ipv4,
                    platform_socket_address_port(source), 0x7F000001, local_port);
  }
  delete reader;
}

int port_create(void** handle, int socket, uint32_t) {
  auto* reader = new UdpReader;
  reader->socket = socket;
  udp_socket.store(socket);
  *handle = reader;
  std::thread(read_udp, reader).detach();
  return 1;
}

void port_release(void* handle) {
  auto* reader = static_cast<UdpReader*>(handle);
  udp_socket.store(platform_socket_none);
  reader->stop.store(true);  // the tunnel closes the socket next: the read ends and frees the reader
}

void port_set_receive(void* handle, receive_fn receive, void* user) {
  auto* reader = static_cast<UdpReader*>(handle);
  reader->receive_user.store(user);
  reader->receive.store(receive);
}

const TunnelPortHandleOps kPortHandles = {nullptr, port_create, port_release, deliver_media, port_set_receive};

// --- Start-up ---

// The manager's listener thread opens the port: "ready" waits until a
// client can connect (at most about 10 s).
bool wait_until_listening(uint16_t port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const platform_socket probe = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::tcp);
    if (probe == platform_socket_none) return false;
    const bool connected =
        platform_socket_connect(probe, platform_socket_address_loopback(platform_socket_family::ipv4, port));
    platform_socket_close(probe);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool parse_number(const char* text, uint32_t limit, uint32_t* value) {
  char* end = nullptr;
  const unsigned long number = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || number > limit) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: mcu_peer --http-port PORT [--udp-port UPORT] [--echo] [--mirror] [--record DIR] "
               "[--hangup-after MS] [--reoffer-after MS] [--head-deadline MS] [--no-udp] "
               "[--session-expires S] [--token grant|refuse] [--verbose] "
               "[--send-audio FILE [--send-once]]\n");
  return 2;
}

bool parse_options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--http-port" && has_value) {
      if (!parse_number(argv[++i], 65535, &options.http_port)) return false;
      options.have_http_port = true;
    } else if (option == "--udp-port" && has_value) {
      if (!parse_number(argv[++i], 65535, &options.udp_port)) return false;
    } else if (option == "--record" && has_value) {
      options.record_directory = argv[++i];
    } else if (option == "--hangup-after" && has_value) {
      if (!parse_number(argv[++i], 0xFFFFFFFFu, &options.hangup_ms)) return false;
      options.hangup = true;
    } else if (option == "--head-deadline" && has_value) {
      if (!parse_number(argv[++i], 0xFFFFFFFFu, &options.head_deadline_ms) || options.head_deadline_ms == 0)
        return false;
    } else if (option == "--reoffer-after" && has_value) {
      if (!parse_number(argv[++i], 0xFFFFFFFFu, &options.reoffer_ms)) return false;
      options.reoffer = true;
    } else if (option == "--session-expires" && has_value) {
      if (!parse_number(argv[++i], 0xFFFFFFFFu, &options.session_expires) || options.session_expires < 90)
        return false;
    } else if (option == "--token" && has_value) {
      const std::string answer = argv[++i];
      if (answer == "grant")
        options.token = token_answer::grant;
      else if (answer == "refuse")
        options.token = token_answer::refuse;
      else
        return false;
    } else if (option == "--send-audio" && has_value) {
      options.far_end_path = argv[++i];
    } else if (option == "--send-once") {
      options.far_end_once = true;
    } else if (option == "--mirror") {
      options.mirror = true;
    } else if (option == "--echo") {
      options.echo = true;
    } else if (option == "--no-udp") {
      options.no_udp = true;
    } else if (option == "--verbose") {
      options.verbose = true;
    } else {
      return false;
    }
  }
  return options.have_http_port && (!options.far_end_once || !options.far_end_path.empty());
}

// The far end's file into packets; false (said on stderr) when it cannot be read.
bool read_far_end() {
  if (options.far_end_path.empty()) return true;
  std::vector<int16_t> samples;
  std::string error;
  if (!far_end_read(options.far_end_path, &samples, &error)) {
    std::fprintf(stderr, "mcu_peer: --send-audio: %s\n", error.c_str());
    return false;
  }
  far_end_payloads_read = far_end_payloads(far_end_double_rate(samples));
  return true;
}

bool open_records() {
  if (options.record_directory.empty()) return true;
  static constexpr const char* kNames[kMediaChannels] = {"audio.rtp", "video.rtp", "content.rtp"};
  for (uint8_t index = 0; index < kMediaChannels; ++index) {
    const std::string path = options.record_directory + "/" + kNames[index];
    record_files[index] = std::fopen(path.c_str(), "wb");
    if (record_files[index] == nullptr) {
      std::fprintf(stderr, "mcu_peer: cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

bool start_sip_stack() {
  SipStackConfig config{};
  config.numConnections = kMaxCalls;
  config.numRegistrations = 1;
  config.numWorkerThreads = 1;
  SipCallbacks& c = config.callbacks;
  c.incomingCall = on_incoming_call;
  c.remoteCapabilities = on_remote_capabilities;
  c.incomingCallConnected = on_incoming_call_connected;
  c.closed = on_closed;
  c.destroyed = on_destroyed;
  c.transmitThroughTunnel = on_transmit_through_tunnel;
  c.dtmfReceived = on_dtmf_received;
  c.presentationTokenRequested = on_token_requested;
  c.presentationTokenReleased = on_token_released;
  c.presentationChannel = on_content_channel;
  config.udpPortManager = nullptr;
  config.tcpServiceManager = nullptr;
  config.isFocus = nullptr;
  return sipStack().init(config);
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_options(argc, argv)) return usage();
  // The log goes to mcu_peer's own sink below, verbose or not.
  const sigset_t stop_signals = tool_start(false, "SIP");
  const int32_t udp_category = log_output_register_category("UDP");
  (void)sip_log_category();
  log_output_add_sink(log_line, nullptr, 0);
  (void)log_output_set_level_by_name("NETWORK", options.verbose ? log_level_trace : log_level_info);
  if (options.verbose) (void)log_output_set_level_by_name("SIP", log_level_debug);
  (void)network_init();
  network_set_default_ipv4(0x7F000001);
  if (timer_init() != 0) {
    std::fprintf(stderr, "mcu_peer: no timer service\n");
    return 1;
  }
  capability_set_init(16, 64, 256, 480, 480, 480);
  if (!open_records() || !read_far_end()) return 1;
  // The ports are bound now and kept until the managers open them: a port
  // picked by binding and then let go could be taken by another process
  // (another mcu_peer, or any outgoing connection) before the open.
  const uint32_t asked_http = options.http_port;
  const uint32_t asked_udp = options.udp_port;
  options.http_port = network_hold_port(platform_socket_kind::tcp, static_cast<uint16_t>(asked_http));
  if (!options.no_udp)
    options.udp_port = network_hold_port(platform_socket_kind::udp, static_cast<uint16_t>(asked_udp));
  if (options.http_port == 0 || (!options.no_udp && options.udp_port == 0)) {
    std::fprintf(stderr, "mcu_peer: port in use: http %u udp %u\n", asked_http, asked_udp);
    return 1;
  }

  UdpPortManager* udp = udp_port_manager_create(1, udp_category);
  TcpServiceManager* tcp = tcp_service_manager_create(1, nullptr, nullptr, log_output_register_category("TCP"));
  if (udp == nullptr || tcp == nullptr) {
    std::fprintf(stderr, "mcu_peer: no port managers\n");
    return 1;
  }
  tcp_service_manager_set_backlog(tcp, 128);
  if (http_server_init(tcp, kHttpOperations, 1, 4096, 4096) != 1) {
    std::fprintf(stderr, "mcu_peer: the HTTP server did not start\n");
    return 1;
  }
  if (options.head_deadline_ms != 0) http_server_set_head_deadline_ms(options.head_deadline_ms);
  if (!start_sip_stack()) {
    std::fprintf(stderr, "mcu_peer: the SIP stack did not start\n");
    return 1;
  }
  if (klav_tunnel_init(udp, &kPortHandles) == nullptr) {
    std::fprintf(stderr, "mcu_peer: the tunnel layer did not start\n");
    return 1;
  }
  klav_tunnel_set_listen_function(on_accepted);
  klav_tunnel_configure(1, 1, kMaxCalls, 0, 0);
  if (!options.no_udp) (void)udp_port_manager_configure_port(udp, kUdpService, static_cast<uint16_t>(options.udp_port), 0);
  tcp_service_manager_set_plain_port(tcp, kHttpService, options.http_port, 0);
  if (!wait_until_listening(static_cast<uint16_t>(options.http_port))) {
    std::fprintf(stderr, "mcu_peer: port %u does not listen\n", options.http_port);
    return 1;
  }
  {
    std::lock_guard lock(tool_output_mutex);
    std::fprintf(stderr, "ready http=%u udp=%u\n", options.http_port, options.no_udp ? 0u : options.udp_port);
  }
  tool_wait_for_stop(stop_signals);
  // Nothing here has a shutdown; the process end is its end.
  std::fflush(stdout);
  std::_Exit(0);
}
