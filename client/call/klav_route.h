// client/call/klav_route.h: where a received tunnel message or raw UDP datagram goes: the SIP
// stack, a media receive chain, a key-frame request, the content decoder's codec switch.
// Both are untrusted input: each length is tested before the field it covers is read, and
// every refused message is logged and counted, never acted on.
// Threads: tunnel messages on tunnel threads, datagrams on the UDP port manager's thread.
#pragma once
#include <cstdint>

// TunnelOwnerOps slot 1: `mux_id` chooses; the four words after it go unchanged to the SIP
// stack with a SIP message.
void on_tunnel_packet(void* user, const uint8_t* data, uint32_t length, uint8_t mux_id,
                      uint32_t remote_address, uint16_t remote_port, uint32_t local_address,
                      uint16_t local_port);
// TunnelOwnerOps slot 2: an RTP packet, routed by its payload type.
void on_udp_rtp_packet(void* user, const uint8_t* data, uint32_t length,
                       uint32_t source_address, uint16_t source_port, uint32_t local_address,
                       uint16_t local_port);
// The far end asks for a key frame (SIP slot 9 and channel 5).
void klav_fast_update_requested(bool content);

// Messages and datagrams refused since start (tests read them).
struct klav_route_statistics {
  uint32_t empty_messages;
  uint32_t unknown_channels;
  uint32_t bad_versions;
  uint32_t short_datagrams;
  uint32_t unknown_payloads;
  uint32_t content_decoder_rebuilds;
};
klav_route_statistics klav_route_get_statistics();
void klav_route_reset_for_tests();
