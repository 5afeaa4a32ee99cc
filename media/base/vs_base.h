// media/base/vs_base.h: what the video codecs and picture code reach of the video engine
// without its table or run loop: the engine's two locks and the console's "dbgvs" switch.
// The engine (media/engine/vstream.h) includes this header; vs_init makes the locks.
//
// Threads: any.
#pragma once
#include <cstdint>

struct os_mutex;

// --- Locks ---

// "vsm" and "packet_rx_mutex": null before vs_init (the OS layer's lock calls ignore a null
// mutex).
os_mutex* vs_mutex();
os_mutex* vs_packet_rx_mutex();

// --- Console switch ---

// The "dbgvs" flag: while set, some kinds' create and configure operations print a line.
bool vs_debug_enabled();

// --- For the engine's start, console and tests ---

// Store a lock and return the one it replaces.
os_mutex* vs_base_exchange_mutex(os_mutex* mutex);
os_mutex* vs_base_exchange_packet_rx_mutex(os_mutex* mutex);
// The byte the console's "dbgvs" command toggles.
uint8_t* vs_base_debug_switch();
