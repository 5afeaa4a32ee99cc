// shared/h281/h281.h: far-end camera control. H.281 camera actions travel as
// H.224 frames inside RTP packets (optionally HDLC-framed), beside the H.224
// client-management messages and our own string client (SSTRING). The codec
// half (encodeActionMessage, buildFrame, the FCS-16 and HDLC coders,
// parseMessage, processMessage) needs no set-up; the client uses only
// encodeActionMessage and sends the frame itself on tunnel channel MUX_ID_FECC.
// The endpoint half (init, up to 80 H281Endpoints with their UDP sockets, the
// FECC queue and the socket receiver) is complete but not started by the client.
//
// Threads: any thread may call the operations. Received frames are parsed on
// the socket receiver's thread and reach the listeners only through the FECC
// queue's thread, one message at a time, with no lock held.
// Lock order: "&H281::H281Mutex" (it lets its owner lock it again) -> log mutex.
// It is released before every call into the socket receiver and before parsing.
// Ownership: the module owns the endpoints (a handle is the endpoint's address,
// valid until deallocation); a receive socket handed to the socket receiver is
// the receiver's until H281::onListeningStopped, which alone closes it.
// Logs under the category "H.281".
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/socket.h"
#include "shared/misc/ip_address.h"

struct rtp_crypto_params;
struct SocketReceiver;
struct H281Endpoint;  // defined in h281_internal.h

// The tunnel's mux channel of camera-control frames.
constexpr uint8_t MUX_ID_FECC = 4;

// --- Wire constants ---

constexpr uint32_t h281_rtp_header_bytes = 12;
// 0x00 0x71 0x03, destination and source terminal, client id, 0xC0.
constexpr uint32_t h224_header_bytes = 9;
constexpr uint8_t h224_client_management = 0x00;
constexpr uint8_t h224_client_fecc = 0x01;
constexpr uint8_t h224_client_extended = 0x7E;      // one extended-id byte follows
constexpr uint8_t h224_client_non_standard = 0x7F;  // five identification bytes follow
constexpr uint32_t h224_identification_bytes = 5;
// Our string client's identification (T.35 country code 0xB5, extension 0x00,
// manufacturer code 0x54 0x42, client 0x01): the one copy, used both to send
// and to recognise it.
constexpr uint8_t h281_string_client_identification[h224_identification_bytes] = {0xB5, 0x00, 0x54,
                                                                                  0x42, 0x01};

// Received packets longer than this are dropped (and reported, rate-limited).
constexpr uint32_t h281_max_packet_bytes = 300;
// Shorter received packets cannot hold a frame and are dropped before anything else.
constexpr uint32_t h281_min_packet_bytes = h281_rtp_header_bytes + 1;
constexpr uint32_t h281_send_buffer_bytes = 1024;
constexpr uint32_t h281_hdlc_frame_bytes = 512;
constexpr uint32_t h281_max_endpoints = 80;
constexpr uint32_t h281_fecc_queue_bytes = 2880;
constexpr uint64_t h281_oversize_report_interval_ms = 5000;
// Texts of received SSTRING frames are at most this long.
constexpr uint32_t h281_max_text_bytes = h281_max_packet_bytes - h281_rtp_header_bytes - 14;

// Action codes of the interfaces (`fecc_action` and the four motions).
enum fecc_action : uint8_t {
  fecc_action_start = 0,
  fecc_action_continue = 1,
  fecc_action_stop = 2
};
constexpr uint8_t fecc_none = 0;
constexpr uint8_t fecc_pan_left = 1, fecc_pan_right = 2;
constexpr uint8_t fecc_tilt_up = 1, fecc_tilt_down = 2;
constexpr uint8_t fecc_zoom_in = 1, fecc_zoom_out = 2;
constexpr uint8_t fecc_focus_in = 1, fecc_focus_out = 2;
constexpr uint8_t fecc_motion_codes = 3;  // none and the two directions

enum class h281_framing : uint8_t { plain, hdlc };

struct h224_terminal {
  uint8_t mcu;
  uint8_t terminal;
};

// The RTP fields of a frame; the timestamp is always sequence x 20.
struct h281_rtp_fields {
  uint16_t sequence;
  uint32_t ssrc;
  uint8_t payload_type;
};

// --- FCS-16 of ISO/IEC 3309 (RFC 1662): initial 0xFFFF, sent complemented, low byte first ---

constexpr uint16_t h281_fcs16_initial = 0xFFFF;
constexpr uint16_t h281_fcs16_good_residue = 0xF0B8;

struct h281_fcs16_state {
  uint16_t value;
};
void h281_fcs16_reset(h281_fcs16_state* state);
void h281_fcs16_add(h281_fcs16_state* state, uint8_t byte);
void h281_fcs16_add_bytes(h281_fcs16_state* state, const uint8_t* bytes, size_t length);
// Writes the complemented FCS, low byte first, into out[0..1].
void h281_fcs16_write(const h281_fcs16_state* state, uint8_t* out);
// The complemented FCS of a byte run (what goes on the wire, as a number).
uint16_t h281_fcs16(const uint8_t* bytes, size_t length);
// Appends the FCS behind `length` bytes of `bytes` (which must hold length + 2).
void h281_fcs16_append(uint8_t* bytes, size_t length);
// True when a state run over a frame and its FCS holds the good residue.
bool h281_fcs16_is_good(const h281_fcs16_state* state);

// --- HDLC decoder (one bit at a time) ---

// Where the decoder hands each frame whose FCS is good (the H.224 bytes
// without the FCS), during the H281::decodeHdlc call that closed it.
struct h281_hdlc_sink {
  void (*frame)(void* context, const uint8_t* bytes, uint32_t length);
  void* context;
};
// One packet's decoder: frames never span datagrams, so each parse starts a
// new one and a peer cannot leave half a frame behind for the next packet.
struct H281HdlcDecoder {
  h281_hdlc_sink sink;
  bool in_frame;
  uint32_t ones;        // consecutive 1 bits
  uint32_t bit_index;   // next bit of the current byte
  uint32_t byte_count;  // complete bytes
  uint32_t bad_fcs;     // frames dropped with "Invalid CRC"
  uint8_t bytes[h281_hdlc_frame_bytes];
};
void h281_hdlc_decoder_init(H281HdlcDecoder* decoder, h281_hdlc_sink sink);

// --- Messages from received frames ---

enum fecc_message_type : uint32_t {
  fecc_message_camera_action = 1,
  fecc_message_capabilities_request = 2,
  fecc_message_client_list_request = 3,
  fecc_message_client_list_received = 4,
  fecc_message_string = 5,
};

// The FECC queue's record; only the bytes up to the text's terminating zero
// are posted. `endpoint` and `generation` are filled by the endpoint path.
struct FeccMessage {
  uint32_t type;  // fecc_message_type
  uint32_t generation;
  H281Endpoint* endpoint;
  uint8_t action, pan, tilt, zoom, focus, timeout;  // camera action
  uint8_t has_fecc, has_string_client;              // client list received
  h224_terminal source, destination;                // string
  uint32_t text_length;
  char text[h281_max_text_bytes + 1];
};
// The bytes of a posted record.
uint32_t fecc_message_bytes(const FeccMessage& message);

// Where processMessage hands what a frame asks for.
struct h281_message_sink {
  void (*post)(void* context, FeccMessage* message);
  void* context;
};

// --- Listeners (tables with a user value; a null table takes the empty one) ---

struct H281ListenerA {
  void (*onReceive)(void* user, uint8_t action, uint8_t pan, uint8_t tilt, uint8_t zoom,
                    uint8_t focus, uint8_t timeout);
  void (*onCapabilitiesRequest)(void* user);
  void (*onClientListRequest)(void* user);
  void* user;
};
struct H281ListenerB {
  void (*onData)(void* user, const char* text, uint32_t length, uint8_t source_mcu,
                 uint8_t source_terminal, uint8_t destination_mcu, uint8_t destination_terminal);
  void (*onStatus)(void* user, bool has_fecc, bool has_string_client);
  void* user;
};

using H281EndpointHandle = H281Endpoint*;

// Drops and refusals, counted so that tests can assert them.
struct h281_stats {
  uint32_t endpoints_allocated;
  uint32_t receive_entries_in_use;  // sockets the receiver holds for us
  uint32_t short_datagrams;         // shorter than h281_min_packet_bytes
  uint32_t oversize_datagrams;
  uint32_t ignored_datagrams;  // free, stale or not listening
  uint32_t bad_fcs;
  uint32_t messages_posted;
  uint32_t queue_full;
  uint32_t stale_messages;     // for an endpoint deallocated meanwhile
  uint32_t frames_not_built;   // too big for the send buffer: nothing sent
  uint32_t listeners_refused;  // no free receive entry
};

class H281 {
 public:
  // --- Codec: each returns the frame length, or 0 (nothing usable in `out`) ---

  // Client 0x01 action message. 0 also for codes outside fecc_action and the
  // motion codes.
  static uint32_t encodeActionMessage(uint16_t sequence, uint32_t ssrc, uint8_t payload_type,
                                      uint8_t action, uint8_t pan, uint8_t tilt, uint8_t zoom,
                                      uint8_t focus, uint8_t timeout, h281_framing framing,
                                      uint8_t* out, uint32_t out_size,
                                      h224_terminal destination = {}, h224_terminal source = {});
  // The general builder. `identification` (5 bytes) is read for client 0x7F and
  // `extended_id` for 0x7E. 0 when `out` is under 12 bytes or cannot hold the frame.
  static uint32_t buildFrame(const uint8_t* client_data, uint32_t length, uint8_t* out,
                             uint32_t out_size, h281_rtp_fields rtp, h281_framing framing,
                             h224_terminal source, h224_terminal destination, uint8_t client_id,
                             uint8_t extended_id = 0, const uint8_t* identification = nullptr);
  static uint32_t buildClientListCommand(uint8_t* out, uint32_t out_size, h281_rtp_fields rtp,
                                         h281_framing framing, h224_terminal source);
  static uint32_t buildClientListResponse(uint8_t* out, uint32_t out_size, h281_rtp_fields rtp,
                                          h281_framing framing, h224_terminal source,
                                          bool string_client);
  static uint32_t buildCapabilitiesResponse(uint8_t* out, uint32_t out_size, h281_rtp_fields rtp,
                                            h281_framing framing, h224_terminal source);
  static uint32_t buildCapabilitiesCommand(uint8_t* out, uint32_t out_size, h281_rtp_fields rtp,
                                           h281_framing framing, h224_terminal source);
  static uint32_t buildString(const char* text, uint32_t length, uint8_t* out, uint32_t out_size,
                              h281_rtp_fields rtp, h281_framing framing, h224_terminal source,
                              h224_terminal destination);

  // One bit into the decoder.
  static void decodeHdlc(H281HdlcDecoder* decoder, uint32_t bit);
  // A received packet (RTP header included). Oversized packets are dropped and
  // reported at most once per h281_oversize_report_interval_ms; `local_port`
  // only names the socket in that report (0: not named).
  static void parseMessage(const uint8_t* packet, uint32_t length, h281_framing framing,
                           uint16_t local_port, h281_message_sink sink);
  // One H.224 frame (without RTP header and FCS). Reads only what `length` holds.
  static void processMessage(const uint8_t* frame, uint32_t length, h281_message_sink sink);

  // --- Endpoints ---

  // Once; later calls return true without change.
  [[nodiscard]] static bool init();
  [[nodiscard]] static H281EndpointHandle allocateEndpoint(const H281ListenerA* listener_a,
                                                           const H281ListenerB* listener_b,
                                                           h281_framing framing, bool string_client,
                                                           uint8_t terminal_mcu,
                                                           uint8_t terminal_number);
  static void deallocateEndpoint(H281EndpointHandle handle);
  [[nodiscard]] static bool startListening(H281EndpointHandle handle,
                                           const rtp_crypto_params* receive_key);
  [[nodiscard]] static bool startTransmitting(H281EndpointHandle handle, IpAddress remote_address,
                                              uint16_t remote_port,
                                              const rtp_crypto_params* transmit_key,
                                              uint8_t payload_type);
  static void stopListening(H281EndpointHandle handle);
  static void stopTransmitting(H281EndpointHandle handle);
  [[nodiscard]] static bool getSockets(H281EndpointHandle handle, bool open,
                                       platform_socket* receive, platform_socket* companion,
                                       platform_socket* transmit);
  static bool clientListReceived(H281EndpointHandle handle);
  static bool peerHasStringClient(H281EndpointHandle handle);

  // Sending: false when nothing was sent (free or not transmitting endpoint, a
  // frame too big for the send buffer, a failed send).
  static bool sendActionMessage(H281EndpointHandle handle, uint32_t repeat, uint8_t action,
                                uint8_t pan, uint8_t tilt, uint8_t zoom, uint8_t focus,
                                uint8_t timeout, h224_terminal destination);
  static bool sendCapabilitiesReply(H281EndpointHandle handle, uint32_t repeat);
  static bool sendClientListReply(H281EndpointHandle handle, uint32_t repeat);
  static bool sendClientListRequest(H281EndpointHandle handle, uint32_t repeat);
  static bool sendString(H281EndpointHandle handle, uint32_t repeat, const char* text,
                         uint32_t length, h224_terminal destination);

  // --- Call-ups of the socket receiver and the FECC queue ---

  static void onDataReceived(platform_socket socket, void* entry, const void* packet,
                             uint32_t length);
  static void onListeningStopped(platform_socket socket, void* entry, uint32_t reason);
  static void onReceiverDestroyed(SocketReceiver* receiver);
  static void feccQueueHandler(void* user, void* message, uint32_t length);

  static h281_stats stats();
};

// Fills `destination` with repeated copies of the 6 bytes at source + 2.
void h281_fill_pattern(uint8_t* destination, size_t length, const uint8_t* source);
