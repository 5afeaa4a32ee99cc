// The video engine's locks and its debug switch, kept below the codecs that take them.
#include "media/base/vs_base.h"

#include <atomic>

namespace {

std::atomic<os_mutex*> vsm{nullptr};
std::atomic<os_mutex*> packet_rx_mutex{nullptr};
// Written by the console's toggle handler, read by the kinds' debug prints.
uint8_t debug_switch = 0;

}  // namespace

os_mutex* vs_mutex() {
  return vsm.load(std::memory_order_acquire);
}

os_mutex* vs_packet_rx_mutex() {
  return packet_rx_mutex.load(std::memory_order_acquire);
}

os_mutex* vs_base_exchange_mutex(os_mutex* mutex) {
  return vsm.exchange(mutex, std::memory_order_acq_rel);
}

os_mutex* vs_base_exchange_packet_rx_mutex(os_mutex* mutex) {
  return packet_rx_mutex.exchange(mutex, std::memory_order_acq_rel);
}

bool vs_debug_enabled() {
  return debug_switch != 0;
}

uint8_t* vs_base_debug_switch() {
  return &debug_switch;
}
