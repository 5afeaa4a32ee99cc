// shared/misc/bfcp_support.h: floor control (BFCP, RFC 4582) as the SIP side
// sees it: the record of a call's floor-control peer, which the SDP answer
// parser fills, the connection clears and copies and the SDP builder writes, and
// the port of the local floor-control server for the offer. The server is not
// started in this client, so the port is always 0.
// Threads: any; records are plain values owned by their holders.
#pragma once
#include <cstdint>

struct bfcp_participant_info {
  uint32_t address;        // IPv4 address of the floor-control peer, host byte order
  uint16_t port;           // its TCP port
  uint8_t connect;         // 1: this side connects out; 0: this side waits for the peer
  uint32_t conference_id;  // 0: the call has no floor control
  uint16_t floor_id;
  uint16_t user_id;   // this participant's user id
  uint8_t peer_kind;  // the peer is of the "veldmark" kind, answered in its own forms
};

void bfcp_participant_info_clear(bfcp_participant_info* info);
void bfcp_participant_info_copy(bfcp_participant_info* destination,
                                const bfcp_participant_info* source);

// The TCP port of the floor-control server on the interface of
// `local_address` (IPv4, host byte order); 0 while no server runs.
uint16_t bfcp_get_port(uint32_t local_address);
