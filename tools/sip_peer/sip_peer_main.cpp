// tools/sip_peer/sip_peer_main.cpp: a SIP endpoint over the stack for real peers
// (sipp, scripts) to drive: it starts the stack listening on 127.0.0.1 and
// prints each call-up of the stack as one JSON line on stdout.
//
//   sip_peer --listen-udp PORT [--listen-tcp PORT] [--connections N] [--verbose]
//
// UDP goes through a UDP port manager whose service 0 this program configures
// on PORT. MSG_LISTEN always opens a TCP and a TLS listener: the TCP one on the
// --listen-tcp port, else on a port the system picks, and the TLS one on a
// port the system picks (there is no TLS: its connections end at the
// handshake). "--connections N" sizes the connection pool (default 5).
// "ready" goes to stderr once listening was asked for; --verbose copies the
// "SIP" log there too. The program runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "shared/capability_set/capability_set.h"
#include "shared/include/sip_stack.h"
#include "shared/misc/ip_address.h"
#include "shared/misc/list.h"
#include "shared/misc/log_output.h"
#include "shared/misc/network_support.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/tcp_service_manager.h"
#include "shared/misc/udp_port_manager.h"
#include "shared/sip_stack/sip_log.h"
#include "shared/timer/timer.h"

namespace {

std::mutex output_mutex;

std::string jsonText(const char* text) {
  std::string out = "\"";
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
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

std::string handleText(uint32_t handle) {
  char text[16];
  std::snprintf(text, sizeof text, "\"%08x\"", handle);
  return text;
}

// One line: {"callback":"<name>","handle":"<hex>", <fields>}.
void emit(const char* name, const std::string& fields) {
  std::lock_guard lock(output_mutex);
  std::printf("{\"callback\":\"%s\"%s%s}\n", name, fields.empty() ? "" : ",", fields.c_str());
  std::fflush(stdout);
}

std::string field(const char* key, const std::string& value) {
  return std::string("\"") + key + "\":" + value;
}
std::string number(const char* key, uint64_t value) { return field(key, std::to_string(value)); }

int onDestroyed(void*, ConnectionHandle h) { emit("destroyed", field("handle", handleText(h))); return 0; }
int onClosed(void*, ConnectionHandle h, uint32_t reason) {
  emit("closed", field("handle", handleText(h)) + "," + number("reason", reason));
  return 0;
}
int onOutgoingCallFailed(void*, ConnectionHandle h) {
  emit("outgoing_call_failed", field("handle", handleText(h)));
  return 0;
}
int onCallConnected(void*, ConnectionHandle h, const char* name, uint32_t farEnd, uint32_t local,
                    capability_set_ref, uint8_t cameraControl, const sdp_media_directions*,
                    uint32_t transmit, uint32_t receive, const PeerInfo*) {
  emit("call_connected", field("handle", handleText(h)) + "," + field("far_end_name", jsonText(name)) +
                             "," + number("far_end_address", farEnd) + "," +
                             number("local_address", local) + "," +
                             number("camera_control", cameraControl) + "," +
                             number("max_transmit", transmit) + "," + number("max_receive", receive));
  return 0;
}
int onRemoteCapabilities(void*, ConnectionHandle h, capability_set_ref, capability_set_ref,
                         uint8_t cameraControl, uint8_t payloadType, uint8_t farEndOffer,
                         const StreamAddress*, const StreamAddress*, const StreamAddress*,
                         const StreamAddress*, const sdp_media_directions*, const sdp_crypto_set*,
                         const bfcp_participant_info*) {
  emit("remote_capabilities", field("handle", handleText(h)) + "," +
                                  number("camera_control", cameraControl) + "," +
                                  number("camera_control_payload_type", payloadType) + "," +
                                  number("far_end_offer", farEndOffer));
  return 0;
}
int onIncomingCall(void*, ConnectionHandle h, const char* name, const char* route, uint32_t farEnd,
                   uint32_t transport, uint32_t transmit, uint32_t receive, const char* localUser,
                   capability_set_ref, const sdp_media_directions*, uint8_t cameraControl,
                   const PeerInfo*) {
  emit("incoming_call", field("handle", handleText(h)) + "," + field("far_end_name", jsonText(name)) +
                            "," + field("far_end_route", jsonText(route)) + "," +
                            number("far_end_address", farEnd) + "," + number("transport", transport) +
                            "," + number("max_transmit", transmit) + "," +
                            number("max_receive", receive) + "," +
                            field("local_user", jsonText(localUser)) + "," +
                            number("camera_control", cameraControl));
  return 0;
}
int onIncomingCallConnected(void*, ConnectionHandle h, uint32_t local) {
  emit("incoming_call_connected", field("handle", handleText(h)) + "," + number("local_address", local));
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
int onTransmitThroughTunnel(void*, ConnectionHandle h, const char*, uint32_t length) {
  emit("transmit_through_tunnel", field("handle", handleText(h)) + "," + number("length", length));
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
  return 0;
}
int onRegistrationDestroyed(void*, RegistrationHandle h) {
  emit("registration_destroyed", field("handle", handleText(h)));
  return 0;
}

int logToStderr(void*, int32_t, int32_t, int64_t, const char* text) {
  std::lock_guard lock(output_mutex);
  std::fprintf(stderr, "%s\n", text);
  return 0;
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
               "[--verbose]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t udpPort = 0;
  uint32_t tcpPort = 0;
  uint32_t tcpServicePort = 0;  // 0: the stack listens itself
  uint32_t connections = 5;
  bool haveUdp = false;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    bool hasValue = i + 1 < argc;
    if (option == "--listen-udp" && hasValue) {
      if (!parsePort(argv[++i], &udpPort)) return usage();
      haveUdp = true;
    } else if (option == "--listen-tcp" && hasValue) {
      if (!parsePort(argv[++i], &tcpPort)) return usage();
    } else if (option == "--tcp-service-port" && hasValue) {
      if (!parsePort(argv[++i], &tcpServicePort) || tcpServicePort == 0) return usage();
    } else if (option == "--connections" && hasValue) {
      if (!parsePort(argv[++i], &connections) || connections == 0) return usage();
    } else if (option == "--verbose") {
      verbose = true;
    } else {
      return usage();
    }
  }
  if (!haveUdp) return usage();

  // Signals are taken by sigwait below, in no thread of the stack.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  list_module_init();
  debug_pthread_init();
  debug_pthread_thread_init();
  log_output_init(log_output_default_capacity);
  int32_t udpCategory = log_output_register_category("UDP");
  (void)sip_log_category();
  if (verbose) {
    log_output_add_sink(logToStderr, nullptr, 0);
    log_output_set_level_by_name("SIP", log_level_debug);
  }
  (void)network_init();
  // Every address this side names is the loopback one.
  IpAddress loopback;
  ip_address_from_ipv4(&loopback, 0x7F000001);
  uint32_t words[4];
  std::memcpy(words, loopback.bytes, sizeof words);
  network_set_default_address(words[0], words[1], words[2], words[3], ip_address_family::ipv4);
  if (timer_init() != 0) {
    std::fprintf(stderr, "sip_peer: no timer service\n");
    return 1;
  }
  capability_set_init(16, 64, 256, 480, 480, 480);

  UdpPortManager* manager = udp_port_manager_create(1, udpCategory);
  if (manager == nullptr || !udp_port_manager_configure_port(manager, 0, static_cast<uint16_t>(udpPort), 0)) {
    std::fprintf(stderr, "sip_peer: no UDP port manager\n");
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
  if (!sipStack().init(config) || !sipStack().listen()) {
    std::fprintf(stderr, "sip_peer: the SIP stack did not start\n");
    return 1;
  }
  {
    std::lock_guard lock(output_mutex);
    std::fprintf(stderr, "ready udp=%u tcp=%u\n", udpPort, tcpPort);
  }
  int signal = 0;
  sigwait(&stopSignals, &signal);
  // The product never stops its stack; the process end does.
  std::fflush(stdout);
  std::_Exit(0);
}
