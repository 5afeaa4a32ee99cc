// video/codec/packet_buffer.cpp: the process-wide pool of video packet buffers.
#include "video/codec/packet_buffer.h"

#include <cstddef>
#include <mutex>

#include "media/base/fsb.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/vs_mem.h"

namespace {

// The fsb record and stack sit in front of the buffers, rounded up so that every buffer keeps
// the block's 128-byte alignment.
constexpr size_t header_round_bytes = 128;
constexpr uint32_t report_every = 256;  // failures between reports, releases between shrinks

// State shared by all threads and guarded by the mutex once start has run. Entries 0 to
// block_count - 1 of blocks and memory belong together and are filled without gaps; blocks are
// added and removed only at the end.
struct pool_state {
  os_mutex* mutex = nullptr;
  fsb* blocks[packet_buffer_blocks_max] = {};
  void* memory[packet_buffer_blocks_max] = {};
  int block_count = 0;
  uint32_t requested = 0;
  uint32_t failed = 0;
  uint32_t released = 0;
};

pool_state pool;
std::once_flag started;

// Rounds the size fsb_memreq reports up to 128; a header of 300 bytes would take 384.
size_t header_bytes() {
  size_t header = 0;
  size_t data = 0;
  fsb_memreq(packet_buffer_bytes, packet_buffer_block_buffers, &header, &data);
  return (header + header_round_bytes - 1) / header_round_bytes * header_round_bytes;
}

size_t block_bytes() {
  return header_bytes() + size_t{packet_buffer_bytes} * packet_buffer_block_buffers;
}

// The caller holds the mutex and has checked that all buffers of the block are free. The fsb
// record lies inside the memory, so it is destroyed before the memory is freed.
void remove_newest_block() {
  const int newest = --pool.block_count;
  fsb_destroy(pool.blocks[newest]);
  vs_mem_allocator()->free(pool.memory[newest]);
  pool.blocks[newest] = nullptr;
  pool.memory[newest] = nullptr;
}

// Runs inside call_once, so it calls packetbuffer_init directly without the mutex; calling
// packet_buffer_module_init from here would wait on itself.
void start() {
  pool.mutex = os_mutex_create("packet buffer");
  if (!pool.mutex) os_exitf("Malloc failed in packetbuffer_init\n");
  pool.requested = pool.failed = pool.released = 0;
  packetbuffer_init();
}

}  // namespace

// Threads that arrive during the first call wait until start returns, so the mutex exists before
// they lock it.
void packet_buffer_module_init() {
  std::call_once(started, start);
}

void packetbuffer_init() {
  if (pool.block_count >= packet_buffer_blocks_max) return;
  void* memory = vs_mem_allocator()->alloc(block_bytes());
  if (!memory) {
    if (pool.block_count == 0) os_exitf("Malloc failed in packetbuffer_init\n");
    return;
  }
  unsigned char* base = static_cast<unsigned char*>(memory);
  pool.memory[pool.block_count] = memory;
  // The fsb record starts at the block's base and the buffers follow at header_bytes().
  pool.blocks[pool.block_count] = fsb_create_nolock(
      packet_buffer_bytes, packet_buffer_block_buffers, memory, base + header_bytes());
  ++pool.block_count;
  os_hook_barrier(memory, block_bytes());
}

uint8_t* vpacket_packetbuffer() {
  packet_buffer_module_init();
  os_mutex_lock(pool.mutex);
  void* buffer = nullptr;
  // Older blocks are tried first, which gives the newest one a chance to empty and be given back.
  for (int i = 0; i < pool.block_count && !buffer; ++i) buffer = fsb_alloc(pool.blocks[i]);
  if (!buffer) {
    const int before = pool.block_count;
    packetbuffer_init();
    // The older blocks have just failed, so only a block added now can deliver.
    if (pool.block_count > before) buffer = fsb_alloc(pool.blocks[pool.block_count - 1]);
  }
  ++pool.requested;
  // The failure count rises only when there is no buffer, because of the short circuit. The 64-bit
  // product keeps the percentage right for large counts: 256 of 1024 gives 25.
  if (!buffer && ++pool.failed % report_every == 0) {
    os_errorf("vpacket_packetbuffer: dropped %d of %d (%d %%)\n", pool.failed, pool.requested,
              static_cast<uint32_t>(uint64_t{pool.failed} * 100 / pool.requested));
  }
  os_hook_empty();
  os_mutex_unlock(pool.mutex);
  return static_cast<uint8_t*>(buffer);
}

void vpacket_packetbuffer_release(void* buffer) {
  if (!buffer) return;
  packet_buffer_module_init();
  os_mutex_lock(pool.mutex);
  for (int i = 0; i < pool.block_count; ++i) {
    if (!fsb_contains(pool.blocks[i], buffer)) continue;
    fsb_free(pool.blocks[i], buffer);
    // Only releases that found their block count. The newest block is examined at every 256th of
    // them, so it may stand empty until then, and the first block is never removed.
    if (++pool.released % report_every == 0 && pool.block_count > 1 &&
        fsb_count_free(pool.blocks[pool.block_count - 1]) == packet_buffer_block_buffers)
      remove_newest_block();
    break;
  }
  os_mutex_unlock(pool.mutex);
}

packet_buffer_stats packet_buffer_get_stats() {
  packet_buffer_module_init();
  // One lock covers counters and free counts, so the figures belong to the same moment.
  os_mutex_lock(pool.mutex);
  packet_buffer_stats stats{pool.requested, pool.failed, pool.released, pool.block_count, 0};
  for (int i = 0; i < pool.block_count; ++i) stats.free_buffers += fsb_count_free(pool.blocks[i]);
  os_mutex_unlock(pool.mutex);
  return stats;
}

// The index stays valid while the buffer is held, since a block with a buffer in use is not
// removed and the others do not shift.
int packet_buffer_block_of(const void* buffer) {
  packet_buffer_module_init();
  os_mutex_lock(pool.mutex);
  int block = -1;
  for (int i = 0; i < pool.block_count && block < 0; ++i)
    if (fsb_contains(pool.blocks[i], buffer)) block = i;
  os_mutex_unlock(pool.mutex);
  return block;
}
