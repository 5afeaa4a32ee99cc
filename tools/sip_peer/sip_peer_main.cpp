// tools/sip_peer/sip_peer_main.cpp: a SIP endpoint over the stack for real peers
// (sipp, scripts) to drive: it starts the stack listening on 127.0.0.1 and
// prints each call-up of the stack as one JSON line on stdout.
//
//   sip_peer --listen-udp PORT [--listen-tcp PORT] [--connections N] [--verbose]
//            [--answer auto | --answer-delay MS] [--reoffer-after MS] [--sip-log DIR]
//   sip_peer [--listen-udp PORT [--listen-tcp PORT]] --call URI --transport udp|tcp|tunnel
//            [--mcu HOST:PORT] [--hangup-after MS] [--dtmf KEYS] [--fast-update]
//            [--h239 KIND] [--flow-control BITRATE] [--user NAME --password PW]
//            [--dns HOST:PORT] [--reoffer-after MS] [--sip-log DIR] [--linger MS]
//            [--media N] [--no-udp]
//
// With --call it places one call as the application would: a local identity,
// a local set of G.711 mu-law, MSG_CONNECT to URI. Over udp and tcp the stack
// listens as above (the Via port is the UDP service, the TCP Contact port the
// stack's own listener); over the tunnel it connects a client tunnel to the
// MCU at --mcu and carries SIP on mux 0 both ways; it offers UDP media on
// service 3 (the product port 5082, moved by TB_PORT_MAP) unless --no-udp.
// When the tunnel closes, the call is closed (a tunnelled call ends with its
// tunnel). --media N sends N RTP packets on each of mux 1 (audio) and 2
// (video) once the call connects, one of each every 10 ms, the marker bit on
// every fifth video packet, and prints {"media":MUX,"sent":N,"returned":M}
// per mux at the end, M counting the packets that came back byte for byte. --hangup-after closes the
// call with reason 2 that long after it was placed; the INFO flags post their
// API messages once the call connects. --sip-log writes every message the
// stack logs, byte for byte, to DIR/NNNN-sent-LABEL.sip or
// NNNN-received-LABEL.sip. The program exits --linger MS (default 500) after
// the call's "destroyed" line: 0 when the call had connected, 3 when not.
//
// UDP goes through a UDP port manager whose service 0 this program configures
// on PORT. MSG_LISTEN always opens a TCP and a TLS listener: the TCP one on the
// --listen-tcp port, else on a port the system picks, and the TLS one on a
// port the system picks (there is no TLS: its connections end at the
// handshake). "--connections N" sizes the connection pool (default 5).
// With --answer auto a listening sip_peer answers every incoming call and
// every later offer of its far end with the same G.711 mu-law set
// (MSG_SET_LOCAL_CAPABILITIES without UPDATE), after a local identity;
// --answer-delay MS does the same MS later. Without either, incoming calls
// are left unanswered (the stack holds them). The INFO flags are posted once
// any call connects, the placed one or an answered one; DTMF keys last 250 ms.
// --reoffer-after MS posts the same set again MS after a call connects, with
// send-UPDATE 1: the stack offers it anew in an UPDATE (a far end may answer
// that 491 and see it again).
// "ready" goes to stderr once listening was asked for; --verbose copies the
// "SIP" log there too. The program runs until SIGINT or SIGTERM.
//
//   sip_peer --listen-udp PORT --register URI --registrar HOST:PORT [--password PW]
//            [--transport udp|tcp] [--presence] [--unregister-after MS] [--sip-log DIR]
//            [--verbose]
//
// With --register it registers URI with the registrar over UDP, or over TCP
// with --transport tcp (in the presence dialect with --presence), prints "registered", "registration_state"
// and "registration_destroyed", and exits after "registration_destroyed": 0
// after a deregistration (state 6), 3 otherwise. --unregister-after MS asks
// for the deregistration MS after the registration was asked for.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/capability_set/capability_records.h"
#include "shared/capability_set/capability_set.h"
#include "shared/include/sip_stack.h"
#include "shared/net/dns_resolver.h"
#include "shared/misc/ip_address.h"
#include "shared/misc/log_output.h"
#include "shared/net/network_support.h"
#include "shared/net/tcp_service_manager.h"
#include "shared/tunnel/tunnel_socket.h"
#include "shared/net/udp_port_manager.h"
#include "shared/sip_stack/sdp_builder.h"
#include "shared/sip_stack/sip_log.h"
#include "shared/sip_stack/sip_utils.h"
#include "shared/timer/timer.h"
#include "tools/tool_json.h"
#include "tools/tool_startup.h"

namespace {

std::string jsonText(const char* text) {
  return tool_json_text(text != nullptr ? text : "");
}

std::string handleText(uint32_t handle) {
  char text[16];
  std::snprintf(text, sizeof text, "\"%08x\"", handle);
  return text;
}

// One line: {"callback":"<name>","handle":"<hex>", <fields>}.
void emit(const char* name, const std::string& fields) {
  tool_print_line(std::string("{\"callback\":\"") + name + "\"" + (fields.empty() ? "" : ",") +
                  fields + "}");
}

std::string field(const char* key, const std::string& value) {
  return std::string("\"") + key + "\":" + value;
}
std::string number(const char* key, uint64_t value) { return field(key, std::to_string(value)); }

// "codecs":[{"kind":"audio","name":"G.711mu","payload":0},...] in the set's order.
std::string codecs(capability_set_ref set) {
  constexpr uint32_t kMax = 32;
  std::string list;
  auto add = [&](const char* kind, const char* name, uint32_t payload) {
    if (!list.empty()) list += ",";
    list += std::string("{\"kind\":\"") + kind + "\",\"name\":" + jsonText(name) +
            ",\"payload\":" + std::to_string(payload) + "}";
  };
  static audio_capability audio[kMax];
  static video_capability video[kMax];
  static extended_video_capability content[kMax];
  uint32_t count = capability_set_get_audio_caps(set, audio, nullptr, kMax);
  for (uint32_t i = 0; i < count; ++i)
    add("audio", audio_codec_name(audio[i].codec_type), sdp_audio_payload_type(&audio[i], nullptr));
  count = capability_set_get_video_caps(set, video, nullptr, kMax);
  for (uint32_t i = 0; i < count; ++i)
    add("video", video_codec_name(video[i].codec_type), sdp_video_payload_type(&video[i], nullptr));
  count = capability_set_get_extended_video_caps(set, content, nullptr, kMax);
  for (uint32_t i = 0; i < count; ++i)
    add("content", video_codec_name(content[i].video.codec_type),
        sdp_extended_video_payload_type(&content[i]));
  return field("codecs", "[" + list + "]");
}

// The call sip_peer places, and what main waits for.
struct PlacedCall {
  std::mutex mutex;
  std::condition_variable changed;
  ConnectionHandle handle = sip_no_connection;
  bool connected = false;
  bool destroyed = false;
  // The INFO requests to ask for once connected.
  std::string dtmf;
  bool fastUpdate = false;
  int h239 = -1;
  uint32_t flowControl = 0;
  TunnelSocket* tunnel = nullptr;
  // The tunnel's id once it is up: sends go by id, as the record may go
  // once the tunnel has closed.
  uint32_t tunnelId = 0;
  bool tunnelUp = false;
  bool tunnelClosed = false;
  uint32_t mediaPackets = 0;
  UdpPortManager* udpManager = nullptr;
  uint16_t udpPort = 0;
  // Incoming calls: answered when set, after answerDelayMs.
  bool answer = false;
  uint32_t answerDelayMs = 0;
  // A new offer of the same set, that long after a call connects.
  bool reoffer = false;
  uint32_t reofferAfterMs = 0;
};
PlacedCall placed;

void sendMedia(uint32_t count);
// The registration sip_peer keeps, and what main waits for.
struct KeptRegistration {
  std::mutex mutex;
  std::condition_variable changed;
  bool destroyed = false;
  uint32_t lastState = 0;
};
KeptRegistration kept;

// The one codec set sip_peer offers and answers with.
capability_set_ptr g711Set() {
  audio_capability mu;
  audio_capability_init(&mu, audio_codec_g711_mu);
  return capability_set_create(1, &mu, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, true,
                               false);
}

void postCapabilities(ConnectionHandle h, uint8_t sendUpdate) {
  capability_set_ptr set = g711Set();
  (void)sipStack().setLocalCapabilities(h, set, set, 0, nullptr, nullptr, 384000, 384000, 40000, 0,
                                        0, 0, 0xFFFFFFFF, sendUpdate);
}
void answerNow(ConnectionHandle h) { postCapabilities(h, 0); }

// Call-ups run on the stack's main thread: a delayed answer waits elsewhere.
void answer(ConnectionHandle h) {
  if (!placed.answer) return;
  if (placed.answerDelayMs == 0) {
    answerNow(h);
    return;
  }
  const uint32_t delay = placed.answerDelayMs;
  std::thread([h, delay] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    answerNow(h);
  }).detach();
}

int onDestroyed(void*, ConnectionHandle h) {
  emit("destroyed", field("handle", handleText(h)));
  std::lock_guard lock(placed.mutex);
  if (h == placed.handle) placed.destroyed = true;
  placed.changed.notify_all();
  return 0;
}

// The INFO flags and --reoffer-after: posted once a call is connected.
void postCallRequests(ConnectionHandle h) {
  if (placed.reoffer) {
    const uint32_t delay = placed.reofferAfterMs;
    std::thread([h, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      postCapabilities(h, 1);
    }).detach();
  }
  // A fast update waits for no other INFO only when it goes first.
  if (placed.fastUpdate) (void)sipStack().sendFastUpdateRequest(h, 0);
  for (char key : placed.dtmf) (void)sipStack().sendDtmf(h, static_cast<uint8_t>(key), 250);
  if (placed.h239 >= 0) (void)sipStack().requestH239Token(h, static_cast<uint8_t>(placed.h239));
  if (placed.flowControl != 0) (void)sipStack().sendFlowControl(h, 0, 1, placed.flowControl);
}
int onClosed(void*, ConnectionHandle h, uint32_t reason) {
  emit("closed", field("handle", handleText(h)) + "," + number("reason", reason));
  return 0;
}
int onOutgoingCallFailed(void*, ConnectionHandle h) {
  emit("outgoing_call_failed", field("handle", handleText(h)));
  return 0;
}
int onCallConnected(void*, ConnectionHandle h, const char* name, uint32_t farEnd, uint32_t local,
                    capability_set_ref farEndCaps, uint8_t cameraControl,
                    const sdp_media_directions*, uint32_t transmit, uint32_t receive,
                    const PeerInfo*) {
  emit("call_connected", field("handle", handleText(h)) + "," + field("far_end_name", jsonText(name)) +
                             "," + number("far_end_address", farEnd) + "," +
                             number("local_address", local) + "," +
                             number("camera_control", cameraControl) + "," +
                             number("max_transmit", transmit) + "," + number("max_receive", receive) +
                             "," + codecs(farEndCaps));
  bool ours = false;
  {
    std::lock_guard lock(placed.mutex);
    if (h == placed.handle) ours = placed.connected = true;
  }
  if (ours) postCallRequests(h);
  if (ours && placed.mediaPackets != 0) std::thread(sendMedia, placed.mediaPackets).detach();
  return 0;
}
int onRemoteCapabilities(void*, ConnectionHandle h, capability_set_ref farEndCaps, capability_set_ref,
                         uint8_t cameraControl, uint8_t payloadType, uint8_t farEndOffer,
                         const StreamAddress*, const StreamAddress*, const StreamAddress*,
                         const StreamAddress*, const sdp_media_directions*, const sdp_crypto_set*,
                         const bfcp_participant_info*) {
  emit("remote_capabilities", field("handle", handleText(h)) + "," +
                                  number("camera_control", cameraControl) + "," +
                                  number("camera_control_payload_type", payloadType) + "," +
                                  number("far_end_offer", farEndOffer) + "," + codecs(farEndCaps));
  if (farEndOffer != 0) answer(h);
  return 0;
}
int onIncomingCall(void*, ConnectionHandle h, const char* name, const char* route, uint32_t farEnd,
                   uint32_t transport, uint32_t transmit, uint32_t receive, const char* localUser,
                   capability_set_ref farEndCaps, const sdp_media_directions*,
                   uint8_t cameraControl, const PeerInfo*) {
  emit("incoming_call", field("handle", handleText(h)) + "," + field("far_end_name", jsonText(name)) +
                            "," + field("far_end_route", jsonText(route)) + "," +
                            number("far_end_address", farEnd) + "," + number("transport", transport) +
                            "," + number("max_transmit", transmit) + "," +
                            number("max_receive", receive) + "," +
                            field("local_user", jsonText(localUser)) + "," +
                            number("camera_control", cameraControl) + "," + codecs(farEndCaps));
  if (placed.answer)
    (void)sipStack().setLocalIdentity(h, "", "", "sip_peer", "", "", 1, 0);
  // An offer in the INVITE is answered when its remote_capabilities come;
  // an INVITE without one is answered with our offer now.
  if (!farEndCaps) answer(h);
  return 0;
}
int onIncomingCallConnected(void*, ConnectionHandle h, uint32_t local) {
  emit("incoming_call_connected", field("handle", handleText(h)) + "," + number("local_address", local));
  postCallRequests(h);
  return 0;
}
int onFastUpdateRequest(void*, ConnectionHandle h, uint8_t content) {
  emit("fast_update_request", field("handle", handleText(h)) + "," + number("content", content));
  return 0;
}
int onListeningStopped(void*, uint32_t port) {
  emit("listening_stopped", number("port", port));
  return 0;
}

// "--tcp-service-port PORT": the stack gets a TCP service manager with one
// interface that serves SIP over TCP (service 5) on PORT in place of the
// stack's own TCP and TLS listeners (SIP over TLS gets no port there). Null
// for port 0 or when the manager cannot be made (said on stderr).
TcpServiceManager* startTcpServiceManager(uint32_t port) {
  if (port == 0) return nullptr;
  TcpServiceManager* manager =
      tcp_service_manager_create(1, nullptr, nullptr, log_output_register_category("TCP"));
  if (manager == nullptr) {
    std::fprintf(stderr, "sip_peer: no TCP service manager\n");
    return nullptr;
  }
  // As deep a backlog as the system allows, like the stack's own listener.
  tcp_service_manager_set_backlog(manager, 0x7FFFFFFF);
  tcp_service_manager_set_plain_port(manager, 5, port, 0);
  return manager;
}
int onAllowFastUpdate(void*, ConnectionHandle h, uint8_t allowed) {
  emit("allow_fast_update", field("handle", handleText(h)) + "," + number("allowed", allowed));
  return 0;
}
int onDtmfReceived(void*, ConnectionHandle h, uint8_t digit, uint32_t duration) {
  char text[2] = {static_cast<char>(digit), '\0'};
  emit("dtmf_received", field("handle", handleText(h)) + "," + field("digit", jsonText(text)) + "," +
                            number("duration", duration));
  return 0;
}
int onRinging(void*, ConnectionHandle h) { emit("ringing", field("handle", handleText(h))); return 0; }
int onTokenRequested(void*, ConnectionHandle h, uint8_t value) {
  emit("presentation_token_requested", field("handle", handleText(h)) + "," + number("value", value));
  return 0;
}
int onTokenReleased(void*, ConnectionHandle h) {
  emit("presentation_token_released", field("handle", handleText(h)));
  return 0;
}
int onTokenResponse(void*, ConnectionHandle h, uint8_t granted) {
  emit("presentation_token_response", field("handle", handleText(h)) + "," + number("granted", granted));
  return 0;
}
int onPresentationChannel(void*, ConnectionHandle h, uint8_t active) {
  emit("presentation_channel", field("handle", handleText(h)) + "," + number("active", active));
  return 0;
}
int onTokenOwner(void*, ConnectionHandle h, uint16_t owner) {
  emit("presentation_token_owner", field("handle", handleText(h)) + "," + number("owner", owner));
  return 0;
}
int onTransmitThroughTunnel(void*, ConnectionHandle h, const char* bytes, uint32_t length) {
  emit("transmit_through_tunnel", field("handle", handleText(h)) + "," + number("length", length));
  // SIP rides on mux 0 of the call's tunnel.
  uint32_t tunnelId = 0;
  {
    std::lock_guard lock(placed.mutex);
    tunnelId = placed.tunnelId;
  }
  if (tunnelId != 0) (void)tunnel_socket_send_by_id(tunnelId, bytes, length, 0, 0, 0);
  return 0;
}
int onFlowControl(void*, ConnectionHandle h, uint8_t content, uint8_t restrict, uint32_t bitRate) {
  emit("flow_control", field("handle", handleText(h)) + "," + number("content", content) + "," +
                           number("restrict", restrict) + "," + number("bit_rate", bitRate));
  return 0;
}
int onTransferRequested(void*, ConnectionHandle h, const char* target, uint8_t flag,
                        uint32_t transport) {
  emit("transfer_requested", field("handle", handleText(h)) + "," + field("target", jsonText(target)) +
                                 "," + number("flag", flag) + "," + number("transport", transport));
  return 0;
}
int onDtmfEvents(void*, ConnectionHandle h, uint8_t offered, uint32_t payloadType) {
  emit("dtmf_events", field("handle", handleText(h)) + "," + number("offered", offered) + "," +
                          number("payload_type", payloadType));
  return 0;
}
int onRegistered(void*, RegistrationHandle h) { emit("registered", field("handle", handleText(h))); return 0; }
int onRegistrationState(void*, RegistrationHandle h, uint32_t state, uint32_t detail) {
  emit("registration_state", field("handle", handleText(h)) + "," + number("state", state) + "," +
                                 number("detail", detail));
  std::lock_guard lock(kept.mutex);
  kept.lastState = state;
  return 0;
}
int onRegistrationDestroyed(void*, RegistrationHandle h) {
  emit("registration_destroyed", field("handle", handleText(h)));
  std::lock_guard lock(kept.mutex);
  kept.destroyed = true;
  kept.changed.notify_all();
  return 0;
}

// The UDP service's socket is opened by its own thread: a call over UDP
// waits until an empty datagram (which the port manager ignores) can be sent
// to it, or its first INVITE could not go out.
bool waitForUdpService() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (udp_port_manager_send(placed.udpManager, 0, "", 0, 0x7F000001, placed.udpPort)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// --- The tunnel's owner (sip_peer keeps one tunnel for the process) ---

// --media: what went out on mux 1 and 2, and how much came back unchanged.
struct MediaLine {
  std::mutex mutex;
  std::vector<std::string> sent;  // by sequence number
  uint32_t returned = 0;
};
MediaLine mediaLines[2];

// An RTP packet of 160 bytes of payload: PT 0 (audio) or 96 (video).
std::string rtpPacket(uint8_t mux, uint16_t sequence, bool marker) {
  std::string packet(12 + 160, '\0');
  packet[0] = static_cast<char>(0x80);
  packet[1] = static_cast<char>((marker ? 0x80 : 0) | (mux == 1 ? 0 : 96));
  packet[2] = static_cast<char>(sequence >> 8);
  packet[3] = static_cast<char>(sequence);
  const uint32_t timestamp = sequence * (mux == 1 ? 80u : 900u);
  for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
  const uint32_t ssrc = mux == 1 ? 0x5AA10001u : 0x5AA10002u;
  for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
  for (size_t i = 12; i < packet.size(); ++i) packet[i] = static_cast<char>(sequence * 7 + i);
  return packet;
}

void countEcho(uint8_t mux, const uint8_t* payload, uint32_t length) {
  if (length < 4) return;
  MediaLine& line = mediaLines[mux - 1];
  const uint16_t sequence = static_cast<uint16_t>(payload[2] << 8 | payload[3]);
  std::lock_guard lock(line.mutex);
  if (sequence < line.sent.size() && line.sent[sequence].size() == length &&
      std::memcmp(line.sent[sequence].data(), payload, length) == 0) {
    line.returned++;
    line.sent[sequence].clear();  // a copy counts once
  }
}

// Sends the packets, then waits a little for the last echoes.
void sendMedia(uint32_t count) {
  uint32_t tunnelId = 0;
  {
    std::lock_guard lock(placed.mutex);
    tunnelId = placed.tunnelId;
  }
  for (uint32_t index = 0; index < count && tunnelId != 0; ++index) {
    for (uint8_t mux = 1; mux <= 2; ++mux) {
      const std::string packet = rtpPacket(mux, static_cast<uint16_t>(index), mux == 2 && index % 5 == 4);
      {
        std::lock_guard lock(mediaLines[mux - 1].mutex);
        mediaLines[mux - 1].sent.push_back(packet);
      }
      (void)tunnel_socket_send_by_id(tunnelId, packet.data(), static_cast<uint32_t>(packet.size()), mux, 1, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void printMedia() {
  for (uint8_t mux = 1; mux <= 2; ++mux) {
    MediaLine& line = mediaLines[mux - 1];
    std::lock_guard lock(line.mutex);
    std::lock_guard output(tool_output_mutex);
    std::printf("{\"media\":%u,\"sent\":%zu,\"returned\":%u}\n", mux, line.sent.size(), line.returned);
  }
  std::fflush(stdout);
}

int onTunnelConnected(void*, uint32_t tcpMode) {
  emit("tunnel_connected", number("tcp_mode", tcpMode));
  const uint32_t id = tunnel_socket_id(placed.tunnel);  // called with the tunnel's mutex held
  std::lock_guard lock(placed.mutex);
  placed.tunnelId = id;
  placed.tunnelUp = true;
  placed.changed.notify_all();
  return 1;
}
void onTunnelData(void*, const uint8_t* payload, uint32_t length, uint8_t mux, uint32_t remoteAddress,
                  uint16_t remotePort, uint32_t localAddress, uint16_t localPort) {
  if (mux == 1 || mux == 2) countEcho(mux, payload, length);
  if (mux != 0) return;
  ConnectionHandle h;
  {
    std::lock_guard lock(placed.mutex);
    h = placed.handle;
  }
  (void)tunneledControlMessage(h, reinterpret_cast<const char*>(payload), length, remoteAddress,
                               remotePort, localAddress, localPort);
}
void onTunnelDatagram(void*, const uint8_t*, uint32_t, uint32_t, uint16_t, uint32_t, uint16_t) {}
void onTunnelBandwidth(void*, uint32_t, uint32_t) {}
// A tunnelled call ends with its tunnel: the stack closes it (it sends
// nothing: there is no tunnel left) and reports closed and destroyed.
void onTunnelClosed(void*, uint32_t reason) {
  emit("tunnel_closed", number("reason", reason));
  ConnectionHandle h = sip_no_connection;
  {
    std::lock_guard lock(placed.mutex);
    h = placed.handle;
    placed.tunnelId = 0;
    placed.tunnelClosed = true;
    placed.changed.notify_all();
  }
  // With the tunnel's mutex held, as the client does from this call-up.
  tunnel_socket_teardown(placed.tunnel, 0, __FILE__, __LINE__);
  if (h != sip_no_connection) (void)sipStack().closeConnectionLocal(h);
}
const TunnelOwnerOps kTunnelOwner = {onTunnelConnected, onTunnelData, onTunnelDatagram,
                                     onTunnelBandwidth, onTunnelClosed};

// --- Message log files ---

std::string sip_log_directory;
uint32_t sip_log_number = 0;

// Under "&sip_stack_mutex": one file per message, numbered in order.
int32_t writeSipLog(const SipMessageLogRecord* record, const char* text, uint32_t length) {
  char name[64];
  std::snprintf(name, sizeof name, "%04u-%s-%s.sip", ++sip_log_number,
                record->direction == 1 ? "sent" : "received", record->label);
  std::string path = sip_log_directory + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return -1;
  size_t written = std::fwrite(text, 1, length, file);
  std::fclose(file);
  return written == length ? static_cast<int32_t>(length) : -1;
}

bool parseHostPort(const char* text, uint32_t* address, uint32_t* port) {
  std::string value = text;
  size_t colon = value.rfind(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  unsigned long number = std::strtoul(value.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || number == 0 || number > 65535) return false;
  *port = static_cast<uint32_t>(number);
  return parseDottedIpv4(value.substr(0, colon), address);
}

bool parsePort(const char* text, uint32_t* port) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > 65535) return false;
  *port = static_cast<uint32_t>(value);
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: sip_peer --listen-udp PORT [--listen-tcp PORT] [--connections N] "
               "[--verbose] [--answer auto | --answer-delay MS] [--reoffer-after MS] "
               "[--sip-log DIR]\n"
               "       sip_peer [--listen-udp PORT [--listen-tcp PORT]] --call URI --transport "
               "udp|tcp|tunnel [--mcu HOST:PORT] [--hangup-after MS] [--dtmf KEYS] "
               "[--fast-update] [--h239 KIND] [--flow-control BITRATE] [--user NAME "
               "--password PW] [--dns HOST:PORT] [--reoffer-after MS] [--sip-log DIR] "
               "[--linger MS] [--media N] [--no-udp]\n"
               "       sip_peer --listen-udp PORT --register URI --registrar HOST:PORT "
               "[--password PW] [--transport udp|tcp] [--presence] [--unregister-after MS]\n");
  return 2;
}

bool parseNumber(const char* text, uint32_t* value) {
  char* end = nullptr;
  unsigned long number = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || number > 0xFFFFFFFFul) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

// Places the call and waits for its end; the process's exit code.
int runCall(const std::string& uri, uint32_t transportKind, const std::string& user,
            const std::string& password, uint32_t hangupMs, bool hangup, uint32_t lingerMs) {
  if (transportKind == 1 && !waitForUdpService()) {
    std::fprintf(stderr, "sip_peer: the UDP service did not open\n");
    return 1;
  }
  if (placed.tunnel != nullptr) {
    // SIP goes out once the MCU has taken the tunnel.
    std::unique_lock lock(placed.mutex);
    if (!placed.changed.wait_for(lock, std::chrono::seconds(10), [] { return placed.tunnelUp; })) {
      std::fprintf(stderr, "sip_peer: the tunnel did not connect\n");
      return 1;
    }
  }
  ConnectionHandle h = sipStack().newConnection(transportKind, 0);
  if (h == sip_no_connection) {
    std::fprintf(stderr, "sip_peer: no connection\n");
    return 1;
  }
  {
    std::lock_guard lock(placed.mutex);
    placed.handle = h;
  }
  capability_set_ptr set = g711Set();
  if (!sipStack().setLocalIdentity(h, "", "", "sip_peer", "", "", 1, 0) ||
      !sipStack().connect(h, sip_no_registration, "", user.c_str(), password.c_str(), uri.c_str(),
                          uri.c_str(), 384000, 384000, set, 0, nullptr, nullptr, 40000, 0, 0, 0,
                          0xFFFFFFFF)) {
    std::fprintf(stderr, "sip_peer: the call could not be placed\n");
    return 1;
  }
  set = capability_set_ptr();
  std::unique_lock lock(placed.mutex);
  if (hangup) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangupMs);
    if (!placed.changed.wait_until(lock, deadline, [] { return placed.destroyed; })) {
      lock.unlock();
      (void)sipStack().closeConnectionLocal(h);
      lock.lock();
    }
  }
  placed.changed.wait(lock, [] { return placed.destroyed; });
  bool connected = placed.connected;
  const uint32_t tunnelId = placed.tunnelId;
  lock.unlock();
  // The call is over: so is its tunnel (by id: a closed tunnel may be gone).
  if (tunnelId != 0) tunnel_socket_teardown_by_id(tunnelId, 105, __FILE__, __LINE__);
  if (placed.mediaPackets != 0) printMedia();
  // A BYE or CANCEL may still be on its way out.
  std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
  return connected ? 0 : 3;
}

// Registers and waits for the registration's end; the process's exit code.
int runRegistration(uint32_t transportKind, const std::string& uri,
                    const std::string& registrar, const std::string& password, bool presence,
                    uint32_t unregisterMs, bool unregister) {
  if (!waitForUdpService()) {
    std::fprintf(stderr, "sip_peer: the UDP service did not open\n");
    return 1;
  }
  RegistrationHandle h = sipStack().newRegistration(transportKind, presence ? 1 : 0);
  if (h == sip_no_registration) {
    std::fprintf(stderr, "sip_peer: no registration\n");
    return 1;
  }
  if (!sipStack().registerUser(h, registrar.c_str(), uri.c_str(), password.c_str(), "", "",
                               presence ? "sip_peer-epid" : "", "sip_peer", 0)) {
    std::fprintf(stderr, "sip_peer: the registration could not be asked for\n");
    return 1;
  }
  std::unique_lock lock(kept.mutex);
  if (unregister) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(unregisterMs);
    if (!kept.changed.wait_until(lock, deadline, [] { return kept.destroyed; })) {
      lock.unlock();
      (void)sipStack().destroyRegistration(h);
      lock.lock();
    }
  }
  kept.changed.wait(lock, [] { return kept.destroyed; });
  return kept.lastState == 6 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t udpPort = 0;
  uint32_t tcpPort = 0;
  uint32_t tcpServicePort = 0;  // 0: the stack listens itself
  uint32_t connections = 5;
  bool haveUdp = false;
  bool verbose = false;
  std::string callUri;
  std::string transportName;
  uint32_t mcuAddress = 0;
  uint32_t mcuPort = 0;
  uint32_t hangupMs = 0;
  bool hangup = false;
  std::string user;
  std::string password;
  uint32_t dnsAddress = 0;
  uint32_t dnsPort = 0;
  bool haveDns = false;
  uint32_t lingerMs = 500;
  bool tunnelUdp = true;
  std::string registerUri;
  std::string registrar;
  bool presence = false;
  uint32_t unregisterMs = 0;
  bool unregister = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    bool hasValue = i + 1 < argc;
    if (option == "--call" && hasValue) {
      callUri = argv[++i];
    } else if (option == "--transport" && hasValue) {
      transportName = argv[++i];
    } else if (option == "--mcu" && hasValue) {
      if (!parseHostPort(argv[++i], &mcuAddress, &mcuPort)) return usage();
    } else if (option == "--hangup-after" && hasValue) {
      if (!parseNumber(argv[++i], &hangupMs)) return usage();
      hangup = true;
    } else if (option == "--dtmf" && hasValue) {
      placed.dtmf = argv[++i];
    } else if (option == "--fast-update") {
      placed.fastUpdate = true;
    } else if (option == "--h239" && hasValue) {
      uint32_t kind = 0;
      if (!parseNumber(argv[++i], &kind) || kind > 255) return usage();
      placed.h239 = static_cast<int>(kind);
    } else if (option == "--flow-control" && hasValue) {
      if (!parseNumber(argv[++i], &placed.flowControl)) return usage();
    } else if (option == "--user" && hasValue) {
      user = argv[++i];
    } else if (option == "--password" && hasValue) {
      password = argv[++i];
    } else if (option == "--dns" && hasValue) {
      if (!parseHostPort(argv[++i], &dnsAddress, &dnsPort)) return usage();
      haveDns = true;
    } else if (option == "--sip-log" && hasValue) {
      sip_log_directory = argv[++i];
    } else if (option == "--media" && hasValue) {
      if (!parseNumber(argv[++i], &placed.mediaPackets) || placed.mediaPackets > 65535) return usage();
    } else if (option == "--no-udp") {
      tunnelUdp = false;
    } else if (option == "--linger" && hasValue) {
      if (!parseNumber(argv[++i], &lingerMs)) return usage();
    } else if (option == "--listen-udp" && hasValue) {
      if (!parsePort(argv[++i], &udpPort)) return usage();
      haveUdp = true;
    } else if (option == "--listen-tcp" && hasValue) {
      if (!parsePort(argv[++i], &tcpPort)) return usage();
    } else if (option == "--tcp-service-port" && hasValue) {
      if (!parsePort(argv[++i], &tcpServicePort) || tcpServicePort == 0) return usage();
    } else if (option == "--connections" && hasValue) {
      if (!parsePort(argv[++i], &connections) || connections == 0) return usage();
    } else if (option == "--answer" && hasValue) {
      if (std::string(argv[++i]) != "auto") return usage();
      placed.answer = true;
    } else if (option == "--answer-delay" && hasValue) {
      if (!parseNumber(argv[++i], &placed.answerDelayMs)) return usage();
      placed.answer = true;
    } else if (option == "--reoffer-after" && hasValue) {
      if (!parseNumber(argv[++i], &placed.reofferAfterMs)) return usage();
      placed.reoffer = true;
    } else if (option == "--register" && hasValue) {
      registerUri = argv[++i];
    } else if (option == "--registrar" && hasValue) {
      registrar = argv[++i];
    } else if (option == "--presence") {
      presence = true;
    } else if (option == "--unregister-after" && hasValue) {
      if (!parseNumber(argv[++i], &unregisterMs)) return usage();
      unregister = true;
    } else if (option == "--verbose") {
      verbose = true;
    } else {
      return usage();
    }
  }
  const bool calling = !callUri.empty();
  const bool registering = !registerUri.empty();
  if (registering && (calling || registrar.empty() || !haveUdp)) return usage();
  uint32_t transportKind = 0;
  if (registering) {
    if (transportName.empty() || transportName == "udp")
      transportKind = 1;
    else if (transportName == "tcp")
      transportKind = 2;
    else
      return usage();
  }
  if (calling) {
    if (transportName == "udp")
      transportKind = 1;
    else if (transportName == "tcp")
      transportKind = 2;
    else if (transportName == "tunnel")
      transportKind = 3;
    else
      return usage();
  }
  const bool tunnelled = transportKind == 3;
  if (tunnelled && mcuPort == 0) return usage();
  if (!haveUdp && !tunnelled) return usage();

  const sigset_t stopSignals = tool_start(verbose, "SIP");
  int32_t udpCategory = log_output_register_category("UDP");
  (void)sip_log_category();
  (void)network_init();
  // Every address this side names is the loopback one.
  network_set_default_ipv4(0x7F000001);
  if (timer_init() != 0) {
    std::fprintf(stderr, "sip_peer: no timer service\n");
    return 1;
  }
  capability_set_init(16, 64, 256, 480, 480, 480);

  UdpPortManager* manager = nullptr;
  if (haveUdp) {
    manager = udp_port_manager_create(1, udpCategory);
    if (manager == nullptr ||
        !udp_port_manager_configure_port(manager, 0, static_cast<uint16_t>(udpPort), 0)) {
      std::fprintf(stderr, "sip_peer: no UDP port manager\n");
      return 1;
    }
  }
  placed.udpManager = manager;
  placed.udpPort = static_cast<uint16_t>(udpPort);
  if (haveDns) dns_resolver_set_server(dnsAddress, static_cast<uint16_t>(dnsPort));
  if (calling && !tunnelled && !dns_resolver_init()) {
    std::fprintf(stderr, "sip_peer: no DNS client\n");
    return 1;
  }

  SipStackConfig config{};
  config.numConnections = connections;
  config.numRegistrations = 2;
  config.numWorkerThreads = 1;
  SipCallbacks& c = config.callbacks;
  c.destroyed = onDestroyed;
  c.closed = onClosed;
  c.outgoingCallFailed = onOutgoingCallFailed;
  c.callConnected = onCallConnected;
  c.remoteCapabilities = onRemoteCapabilities;
  c.incomingCall = onIncomingCall;
  c.incomingCallConnected = onIncomingCallConnected;
  c.fastUpdateRequest = onFastUpdateRequest;
  c.listeningStopped = onListeningStopped;
  c.allowFastUpdate = onAllowFastUpdate;
  c.dtmfReceived = onDtmfReceived;
  c.ringing = onRinging;
  c.presentationTokenRequested = onTokenRequested;
  c.presentationTokenReleased = onTokenReleased;
  c.presentationTokenResponse = onTokenResponse;
  c.presentationChannel = onPresentationChannel;
  c.presentationTokenOwner = onTokenOwner;
  c.transmitThroughTunnel = onTransmitThroughTunnel;
  c.flowControl = onFlowControl;
  c.transferRequested = onTransferRequested;
  c.dtmfEvents = onDtmfEvents;
  c.registered = onRegistered;
  c.registrationState = onRegistrationState;
  c.registrationDestroyed = onRegistrationDestroyed;
  config.udpPortManager = manager;
  config.tcpServiceManager = startTcpServiceManager(tcpServicePort);
  if (tcpServicePort != 0) {
    if (config.tcpServiceManager == nullptr) return 1;
    tcpPort = tcpServicePort;
  }
  config.sipPort = tcpPort;
  config.sipsPort = 0;
  config.udpPort = udpPort;
  config.isFocus = nullptr;
  if (!sipStack().init(config) || (haveUdp && !sipStack().listen())) {
    std::fprintf(stderr, "sip_peer: the SIP stack did not start\n");
    return 1;
  }
  if (!sip_log_directory.empty() && !sipStack().setLogging(writeSipLog)) {
    std::fprintf(stderr, "sip_peer: no message log\n");
    return 1;
  }
  if (tunnelled) {
    // The tunnel's UDP media go through service 3 of a port manager of their
    // own, on the product port.
    UdpPortManager* tunnelUdpManager = nullptr;
    if (tunnelUdp) {
      tunnelUdpManager = udp_port_manager_create(1, udpCategory);
      if (tunnelUdpManager == nullptr ||
          !udp_port_manager_configure_port(tunnelUdpManager, 3, tunnel_socket_default_udp_port, 0)) {
        std::fprintf(stderr, "sip_peer: no UDP port manager for the tunnel\n");
        return 1;
      }
    }
    placed.tunnel = tunnel_socket_init(tunnelUdpManager, 1)
                        ? tunnel_socket_create(&kTunnelOwner, nullptr, "klav1")
                        : nullptr;
    if (placed.tunnel == nullptr ||
        tunnel_socket_connect_simple(placed.tunnel, mcuAddress, static_cast<uint16_t>(mcuPort), tunnelUdp ? 1 : 0) ==
            0) {
      std::fprintf(stderr, "sip_peer: no tunnel to the MCU\n");
      return 1;
    }
  }
  {
    std::lock_guard lock(tool_output_mutex);
    std::fprintf(stderr, "ready udp=%u tcp=%u\n", udpPort, tcpPort);
  }
  if (registering) {
    // Signals end the process at once while the registration runs.
    std::thread([stopSignals] {
      int signal = 0;
      sigwait(&stopSignals, &signal);
      std::fflush(stdout);
      std::_Exit(0);
    }).detach();
    int code = runRegistration(transportKind, registerUri, registrar, password, presence,
                               unregisterMs, unregister);
    std::fflush(stdout);
    std::_Exit(code);
  }
  if (calling) {
    // Signals end the process at once while the call runs.
    std::thread([stopSignals] {
      tool_wait_for_stop(stopSignals);
      std::fflush(stdout);
      std::_Exit(0);
    }).detach();
    int code = runCall(callUri, transportKind, user, password, hangupMs, hangup, lingerMs);
    std::fflush(stdout);
    std::_Exit(code);
  }
  tool_wait_for_stop(stopSignals);
  // The product never stops its stack; the process end does.
  std::fflush(stdout);
  std::_Exit(0);
}
