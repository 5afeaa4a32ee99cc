// video/codec/vpacket_rx_internal.h: what the receiver's intake and release share.
#pragma once
#include "video/codec/vpacket_rx.h"

// The slot of a sequence number: its low 8 bits.
inline vpacket_rx_slot& vpacket_rx_slot_of(vpacket_rx_state* state, int32_t sequence) {
  return state->slots[sequence & (vpacket_rx_slot_count - 1)];
}
inline const vpacket_rx_slot& vpacket_rx_slot_of(const vpacket_rx_state* state, int32_t sequence) {
  return state->slots[sequence & (vpacket_rx_slot_count - 1)];
}
// The slot holds exactly this 16-bit sequence number (a packet or a placeholder).
inline bool vpacket_rx_slot_holds(const vpacket_rx_slot& slot, int32_t sequence) {
  return slot.sequence == (sequence & 0xffff);
}
