// media/base/tick_buffer.h: the records audio moves in between audio objects. A tick record
// names up to two 320-byte buffers (subchannels) of 160 16-bit samples, one 10 ms tick each.
// The 256 records' buffers live in a buffer pool (buffer_pool.h) of 512 buffers with 6
// working slots, so a record's samples are in working memory only while it is mapped.
// Sources take a free record, map it, fill it, write it back and pass it on; consumers add a
// reference, attach (map and load), read, unmap and release.
//
// Threads and lock: no lock of its own. Every call must hold "as_mutex" (astream.h): the run
// loop holds it around every run, and code outside a run (a destroy, a test) takes it first.
// A call without it stops the process ("tick buffer <call> without as_mutex"), in every build.
// Ownership: the records and the pool live from as_init until the process ends (tests:
// as_reset_for_tests). A record belongs to the holders of its references.
#pragma once
#include <cstdint>

// One tick's bytes in a subchannel: 160 samples of 16 bits.
constexpr uint32_t tick_buffer_bytes = 320;
constexpr int tick_buffer_records = 256;
// Pool geometry: every record's subchannel 0 and one subchannel 1 per record.
constexpr uint32_t tick_buffer_pool_buffers = 512;
constexpr uint32_t tick_buffer_pool_slots = 6;

// Load states: high when more than this many records are in use, normal again below the
// other; a change waits 3 s (24000 units of the 8 kHz clock) after the last one.
constexpr int32_t tick_buffer_high_in_use = 230;
constexpr int32_t tick_buffer_normal_in_use = 153;
constexpr uint64_t tick_buffer_state_hold_8khz = 24000;

// Flag of tick_buffer_get_data and tick_buffer_alloc_subchannel: subchannel 1.
constexpr uint32_t tick_buffer_subchannel_1 = 2;

struct tick_record {
  void* handle[2];     // the pool buffers; handle[1] null when there is no subchannel 1
  int16_t* data[2];    // the working slots while mapped, else null
  int32_t references;  // 0 or less: free
};

// Called by as_init: the pool and the records, each record's subchannel 0 buffer taken.
// Memory the allocator cannot give stops the process after event 0x1001.
void tick_buffers_init();

// A free record with one reference, or null (rate-limited log lines, see the source).
[[nodiscard]] tick_record* tick_buffer_get_free();
// One more reference; returns the record (which must not be null).
tick_record* tick_buffer_add_ref(tick_record* record);
// Drops one reference; at zero, mapped slots are written back and released and subchannel 1
// is given back. Releasing a free record is logged at level 3, counted and ignored.
void tick_buffer_release(tick_record* record);

// Working slots for the subchannels without loading them (a record about to be filled).
void tick_buffer_map_data(tick_record* record);
// Working slots loaded from the buffers (a record to be read).
void tick_buffer_attach_data(tick_record* record);
// Gives the working slots up without writing back (after reading).
void tick_buffer_unmap_data(tick_record* record);
// Gives the working slots up with write-back (after writing).
void tick_buffer_free_data(tick_record* record);
// Subchannel 0's samples; with tick_buffer_subchannel_1 in `flags` subchannel 1 is dropped
// first (written back, released, its buffer given back). Unmapped: fatal.
int16_t* tick_buffer_get_data(tick_record* record, uint32_t flags);
// With tick_buffer_subchannel_1 in `flags` and no subchannel 1 yet: takes its buffer, and its
// working slot when `map` is set.
void tick_buffer_alloc_subchannel(tick_record* record, uint32_t flags, bool map);

// The last index handed out (-1 before the first), the high-water mark of records in use
// (-1 before the first), 256, and the current maximum and minimum figures (hundredths of a
// record). Returns 1.
int tick_buffer_stats(int32_t* last_index, int32_t* high_water, int32_t* records,
                      int32_t* current_max, int32_t* current_min);
// Records in use now, and free records released again (the misuse counted above).
int32_t tick_buffer_in_use();
uint32_t tick_buffer_double_releases();
// Logs "buffers: highest used is <n>"; no caller in the client.
void tick_buffer_print_hwm();
// Logs "buffers: deinit is not supported!" at level 3: the records live as long as the
// process. No caller in the client.
void tick_buffers_deinit();

// Tests only (as_reset_for_tests, with as_mutex held): gives the records and the pool's memory
// back and forgets every figure, so that tick_buffers_init can run again.
void tick_buffers_reset_for_tests();
