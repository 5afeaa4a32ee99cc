// shared/tunnel/klav_tunnel.h: the product tunnel layer, the MCU's end of the
// client's tunnel. It serves tunnels for service "klav1" (the tunnel's server
// side), gives each accepted tunnel an object with an id and a handle, and
// joins the object's channels (signalling on mux 0, audio, video and content
// on 1-3, far-end camera control on 4, fast-update requests on 5, the
// content-codec switch on 6) to its owner, the server's call and media code.
//
// Threads: the tunnel's threads call in (accepting, connected, data, closed);
// the owner calls from its own. Every owner call-up runs on the layer's queue
// thread without the layer mutex, so the owner may call back in. Media toward
// the owner's ports are handed on on the tunnel's receiving thread.
// Lock order: "&tunnel_socket_mutex" -> "&klav_tunnel_mutex" ->
// "&klav_tunnel_unique_id_mutex". The tunnel calls the layer with its mutex
// held, so the layer never calls the tunnel while it holds its own: it copies
// the tunnel's id and calls the tunnel's by-id functions after releasing it.
// Ownership: the layer allocates objects; only klav_tunnel_destroy_object
// frees one, and the layer never does so by itself (it asks the owner through
// the destroy request). The tunnel knows an object by its id, never by its
// address, so call-ups that come after the destroy find nothing.
#pragma once
#include <cstddef>
#include <cstdint>

struct MessageQueue;
struct UdpPortManager;
struct TunnelPortHandleOps;
struct TunnelSocket;
struct TunnelMediaDestination;
struct KlavTunnelObject;  // defined in klav_tunnel.cpp

constexpr const char* klav_tunnel_service_name = "klav1";
constexpr uint32_t klav_tunnel_handle_capacity = 1000;
constexpr uint64_t klav_tunnel_fast_update_interval_ms = 1000;
// Refusals handed back to the tunnel's server side.
constexpr uint32_t klav_tunnel_refused_disabled = 106;
constexpr uint32_t klav_tunnel_refused_full = 107;
// Mux channels.
enum klav_tunnel_mux : uint8_t {
  klav_tunnel_mux_signalling = 0,
  klav_tunnel_mux_audio = 1,
  klav_tunnel_mux_video = 2,
  klav_tunnel_mux_content = 3,
  klav_tunnel_mux_fecc = 4,
  klav_tunnel_mux_fast_update = 5,
  klav_tunnel_mux_codec_switch = 6,
};

// The owner's call-ups, all on the layer's queue thread.
struct KlavTunnelOwnerOps {
  void (*signalling)(void* user, const uint8_t* bytes, uint32_t length, uint32_t remote_address,
                     uint16_t remote_port, uint32_t local_address, uint16_t local_port);
  void (*fecc)(void* user, const uint8_t* bytes, uint32_t length, uint32_t remote_address, uint16_t remote_port,
               uint32_t local_address, uint16_t local_port);
  void (*fast_update)(void* user, uint8_t content);  // content 0: video, 1: content
  // The owner answers with klav_tunnel_destroy_object.
  void (*destroy_request)(void* user, uint32_t reason);
};

// Called for every accepted tunnel, on the HTTP server's thread.
using klav_tunnel_listen_fn = void (*)(KlavTunnelObject* object, uint32_t remote_address, uint16_t remote_port,
                                       uint32_t listen_parameter_2, uint32_t listen_parameter_1);
// (1, live objects) after a creation, (0, live objects) after a destruction.
using klav_tunnel_count_fn = void (*)(uint32_t created, uint32_t live_objects);

// A message of the layer's queue: this header, then the payload of a data
// call (kind 1). Owner fields are pointer-sized.
struct klav_tunnel_message {
  uint32_t kind;  // 0 byte call, 1 data call, 2 reason call
  void* user;
  void (*function)();
  uint32_t value;  // the byte (kind 0) or the reason (kind 2)
  uint32_t remote_address;
  uint32_t remote_port;
  uint32_t local_address;
  uint32_t local_port;
};
// The queue's record limit is its size less 16 bytes: a mux-0 payload of the
// most the tunnel carries fits with its header, twice over.
constexpr uint32_t klav_tunnel_queue_bytes = 2 * (8192 + sizeof(klav_tunnel_message) + 16) + 16;

// --- Lifetime ---

// Once: the tunnel module (with `port_handles` for its own-socket mode), the
// "klav1" prefix on the embedded HTTP server (running already), the queue.
// Null when something could not start.
[[nodiscard]] MessageQueue* klav_tunnel_init(UdpPortManager* port_manager, const TunnelPortHandleOps* port_handles);
// All 0 after init, which refuses every tunnel (106).
void klav_tunnel_configure(uint32_t enabled, uint32_t tcp_fallback_allowed, uint32_t maximum_objects,
                           uint32_t listen_parameter_1, uint32_t listen_parameter_2);
void klav_tunnel_set_listen_function(klav_tunnel_listen_fn listen);
void klav_tunnel_set_count_callback(klav_tunnel_count_fn count);
// An object without a tunnel (admission as for a tunnel), or null.
KlavTunnelObject* klav_tunnel_create_object(const KlavTunnelOwnerOps* owner);
// Tears the tunnel down with `reason` (2 reaches the client as 1) and frees the object.
void klav_tunnel_destroy_object(KlavTunnelObject* object, uint32_t reason);
// Tears the tunnel down with reason 3; the object stays.
void klav_tunnel_close_tunnel(KlavTunnelObject* object);

// --- The object ---

void klav_tunnel_set_owner(KlavTunnelObject* object, const KlavTunnelOwnerOps* owner, void* owner_user);
// The owner's media port that receives a channel (slot 3 of the port-handle operations gets it).
void klav_tunnel_set_audio_handle(KlavTunnelObject* object, void* port_handle);
void klav_tunnel_set_video_handle(KlavTunnelObject* object, void* port_handle);
void klav_tunnel_set_content_handle(KlavTunnelObject* object, void* port_handle);
uint32_t klav_tunnel_get_handle(KlavTunnelObject* object);
// Media destinations 0-2 of the object's tunnel for mux 1-3, with the
// layer's send call-ups (and the object's handle) as their fall-back. The
// owner's media sink opens them (ts_destination_ops.open); each connected
// call-up of the tunnel refreshes them on the queue thread, and the object's
// destroy releases them there.
void klav_tunnel_enable_audio(KlavTunnelObject* object);
void klav_tunnel_enable_video(KlavTunnelObject* object);
void klav_tunnel_enable_content(KlavTunnelObject* object);
// Destination `index` once enabled, else null.
TunnelMediaDestination* klav_tunnel_get_destination(KlavTunnelObject* object, uint32_t index);
uint32_t klav_tunnel_get_id(KlavTunnelObject* object);
// The id of the object's tunnel (0 when it has none).
uint32_t klav_tunnel_get_tunnel_id(KlavTunnelObject* object);
// 1 while video is being dropped to the end of a frame.
uint32_t klav_tunnel_video_dropping(KlavTunnelObject* object);
struct klav_tunnel_counts {
  uint32_t created;
  uint32_t destroyed;
  uint32_t live;
};
klav_tunnel_counts klav_tunnel_get_counts();

// --- Sends toward the client ---

// Signalling on mux 0 (queued by the tunnel); bytes sent (0: not sent).
uint32_t klav_tunnel_send_signalling(KlavTunnelObject* object, const void* bytes, uint32_t length);
// "v" (content 0) or "c" (content 1) on mux 5.
uint32_t klav_tunnel_send_fast_update(KlavTunnelObject* object, uint32_t content);
// Codec 1 sends "3", codec 8 sends "4" on mux 6; other codecs send nothing.
uint32_t klav_tunnel_send_codec_switch(KlavTunnelObject* object, uint32_t codec);
// Media of the object with that handle: audio on mux 1, video on mux 2 (after
// a failed send, dropped up to and including the packet with the RTP marker
// bit, and a key frame asked for), content on mux 3. 1 when sent.
int klav_tunnel_send_audio(uint32_t handle, const uint8_t* packet, uint32_t length);
int klav_tunnel_send_video(uint32_t handle, const uint8_t* packet, uint32_t length);
int klav_tunnel_send_content(uint32_t handle, const uint8_t* packet, uint32_t length);

// --- The tunnel's call-ups (user value: the object's id) ---

int klav_tunnel_on_incoming(TunnelSocket* tunnel, uint32_t remote_address, uint16_t remote_port, uint32_t* reason);
int klav_tunnel_on_connected(void* user, uint32_t tcp_mode);
void klav_tunnel_on_data(void* user, const uint8_t* payload, uint32_t length, uint8_t mux_id, uint32_t remote_address,
                         uint16_t remote_port, uint32_t local_address, uint16_t local_port);
void klav_tunnel_on_teardown(void* user, uint32_t reason);
void klav_tunnel_queue_callup(void* user, void* message, uint32_t length);

// --- RTP helpers ---

// The top bit of the second byte; 0 for packets shorter than 2 bytes.
uint32_t rtp_marker_bit(const uint8_t* packet, uint32_t length);
// Bytes 4-7 big-endian; 0 for packets shorter than 8 bytes.
uint32_t rtp_timestamp(const uint8_t* packet, uint32_t length);
