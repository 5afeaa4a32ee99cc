// client/call/klav_callbacks.h: the SIP stack's and the tunnel's call-ups into the client:
// the call's end (SIP close and destruction, the tunnel's teardown), the call connected, the
// far end's capabilities that build the media chains once a call and answer its later
// offers, key-frame requests, SIP messages to send and the far end's flow control; and the
// two tables that carry them.
// Threads: SIP call-ups on the SIP main thread; tunnel call-ups on tunnel threads. They
// reach the main thread only by posting to the main window.
#pragma once
#include <cstdint>

#include "shared/include/sip_stack.h"

struct TunnelOwnerOps;

void klav_callbacks_fill_tunnel_owner(TunnelOwnerOps* ops);
void klav_callbacks_fill_sip(SipCallbacks* callbacks);

int on_sip_destroyed(void* user, ConnectionHandle handle);
int on_sip_closed(void* user, ConnectionHandle handle, uint32_t reason);
int on_sip_outgoing_failed(void* user, ConnectionHandle handle);
int on_call_connected(void* user, ConnectionHandle handle, const char* far_end_name,
                      uint32_t far_end_address, uint32_t local_address,
                      capability_set_ref joint, uint8_t far_end_camera_control,
                      const sdp_media_directions* directions, uint32_t transmit_rate,
                      uint32_t receive_rate, const PeerInfo* peer);
int on_remote_capabilities(void* user, ConnectionHandle handle, capability_set_ref joint,
                           capability_set_ref local, uint8_t far_end_camera_control,
                           uint8_t camera_control_payload_type, uint8_t far_end_made_offer,
                           const StreamAddress* audio, const StreamAddress* video,
                           const StreamAddress* content, const StreamAddress* camera_control,
                           const sdp_media_directions* directions, const sdp_crypto_set* keys,
                           const bfcp_participant_info* participant);
int on_fast_update_request(void* user, ConnectionHandle handle, uint8_t content);
int on_allow_fast_update(void* user, ConnectionHandle handle, uint8_t allowed);
int on_ring(void* user, ConnectionHandle handle);
int on_sip_transmit(void* user, ConnectionHandle handle, const char* data, uint32_t length);
int on_flow_control(void* user, ConnectionHandle handle, uint8_t content, uint8_t restrict,
                    uint32_t rate);
// TunnelOwnerOps slot 4: the MCU or the tunnel ended the connection.
void on_remote_teardown(void* user, uint32_t reason);
// The tunnel's status page (4096 bytes at most) into the log, each of its lines a log line:
// the remote teardown's and the D key's. Any thread.
void klav_write_tunnel_status();

// The negotiated receive rate (bit/s): requests below it restrict the far end.
uint32_t klav_callbacks_negotiated_rx_rate();
// Whether the call's media chains were built (once per call).
bool klav_callbacks_chains_built();
void klav_callbacks_reset_for_tests();
