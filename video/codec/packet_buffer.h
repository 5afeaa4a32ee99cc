// video/codec/packet_buffer.h: the video packet buffers, fixed 2048-byte buffers in which the
// video packet receiver keeps received packets. One process-wide pool of at most 3 blocks of
// 256 buffers; it grows by a block when it runs dry and gives the newest block back once it
// stands unused. The engine's start (vs_init) starts it, or the first request does.
// Threads: any thread (network threads take buffers, the video engine thread gives them
// back); every operation takes the mutex "packet buffer".
// Lock order: packet_rx_mutex -> packet buffer.
// Ownership: the pool lives until the process ends; a buffer belongs to its taker until it is
// released.
#pragma once
#include <cstdint>

constexpr uint32_t packet_buffer_bytes = 2048;
constexpr uint32_t packet_buffer_block_buffers = 256;
constexpr int packet_buffer_blocks_max = 3;

// Once per process (later calls change nothing): the mutex, cleared counters and the first
// block. Without memory for the first block the process stops ("Malloc failed in
// packetbuffer_init\n").
void packet_buffer_module_init();
// Adds a block when fewer than 3 exist; without memory nothing happens (the first block
// excepted, above). The caller holds the pool's mutex or is the module start.
void packetbuffer_init();

// A 2048-byte buffer, or null when all 3 blocks are taken (counted as a failed request; every
// 256th failure prints "vpacket_packetbuffer: dropped %d of %d (%d %%)\n").
[[nodiscard]] uint8_t* vpacket_packetbuffer();
// Gives a buffer back; null and a buffer of no block are ignored.
void vpacket_packetbuffer_release(void* buffer);

struct packet_buffer_stats {
  uint32_t requested;  // requests, failed ones included
  uint32_t failed;
  uint32_t released;
  int32_t blocks;      // blocks in the pool
  uint32_t free_buffers;
};
packet_buffer_stats packet_buffer_get_stats();
// The block (0 = first) that holds `buffer`, -1 for none.
int packet_buffer_block_of(const void* buffer);
