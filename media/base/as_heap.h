// media/base/as_heap.h: the audio engine's two allocators. The typed heap hands out blocks
// charged to an owning audio object (its memory figure, and its second figure as the peak),
// behind a header holding a magic word, the size, the owner and a type word, so that a
// wrong or damaged free is noticed. The packet heap holds received audio packets in three
// pools of fixed-size blocks (320, 512 and 2048 bytes) with fall-back from smaller to larger,
// usage figures and a three-state fill indicator (okay, low, empty) reported as media events.
//
// Threads: any thread. The typed heap takes no lock beyond the memory manager's. Each packet
// pool has its own "fsb_mutex"; the figures are relaxed atomics (an occasional race between
// two trackers may report a state step late, never corrupt anything). The owner table has a
// leaf lock of its own, released before the report hook runs.
// The owner's figures are written without as_mutex; an owner's heap calls come from the
// thread that runs or builds that object.
// Ownership: typed blocks belong to the caller until freed; the packet heap is built on first
// use and lives as long as the process (tests: as_heap_reset_for_tests).
#pragma once
#include <cstddef>
#include <cstdint>

struct as_object;
struct console_words;
struct mmgr_fxns;

// The engine's allocator (as_mem_allocator), or the default table before as_init: where the
// heaps and the sample store take their memory.
mmgr_fxns* as_heap_allocator();

// --- Typed heap ---

constexpr uint32_t as_heap_magic = 0xc0ffeeddu;
constexpr uint32_t as_heap_type_general = 0x30030030u;  // as_heap_alloc: the `alloc` slot
constexpr uint32_t as_heap_type_data = 0x02020202u;     // as_heap_alloc_typed: `data_alloc`

// The header before every typed block. The owner is a pointer, so the header is 32 bytes,
// which also keeps the caller's bytes 16-byte aligned.
struct alignas(16) as_heap_header {
  uint32_t magic;
  size_t size;  // bytes asked
  as_object* owner;
  uint32_t type;
};
static_assert(sizeof(as_heap_header) == 32);

// `size` zero-filled bytes after the header, or null. A non-null owner's memory figure grows
// by size and its second figure rises to at least the memory figure; a null owner is charged
// nothing (capture files, sample FIFOs).
[[nodiscard]] void* as_heap_alloc(as_object* owner, size_t size);
[[nodiscard]] void* as_heap_alloc_typed(as_object* owner, size_t size);
// A block of the other type prints "memory of type %08x but expected %08x", is uncharged and
// goes back through the slot it came from. A damaged header prints "free: corrupt header for
// %p", logs it with the word found, raises media_event_heap_corrupt and frees nothing: the
// address may be no heap block. Null is ignored.
void as_heap_free(void* block);
void as_heap_free_typed(void* block);

// Called by as_init: the audio media_heap (capture files, sample FIFOs) becomes the typed
// heap with a null owner.
void as_heap_init();

// --- Packet heap ---

enum as_packet_heap_state : int32_t {
  as_packet_heap_okay = 0,
  as_packet_heap_low = 1,
  as_packet_heap_empty = 2,
};

constexpr uint32_t as_packet_heap_blocks = 6656;        // 512 x 2048 + 2048 x 512 + 4096 x 320
constexpr uint32_t as_packet_heap_low_free = 1330;      // at most this many free: low
constexpr uint32_t as_packet_heap_okay_free = 3329;     // at least this many free: okay
constexpr uint32_t as_packet_heap_worse_hold = 4000;    // 0.5 s of the 8 kHz clock
constexpr uint32_t as_packet_heap_better_hold = 24000;  // 3 s
constexpr uint32_t as_packet_heap_lwm_initial = 1000000;
constexpr int as_packet_heap_owner_max = 128;

// A packet buffer of at least `size` bytes, or null (counted; every 1024th failure printed).
// The first call builds the heap; pool memory the allocator cannot give stops the process.
[[nodiscard]] void* as_packet_heap_alloc(size_t size);
// An address in none of the pools stops the process.
void as_packet_heap_release(void* buffer);

// Value -1 removes the owner (returns 0). Another value updates a present owner (returns 1)
// or enters owner and value in the first empty entry (returns 0, also when the table is full
// and nothing was stored).
int as_heap_register_owner(as_object* owner, int32_t value);

// The audio decoder's report line for one owner: (owner, registered value, 1 when the heap
// ran empty or 0 for the console). Set by the decoder; null: nothing is reported.
using as_packet_heap_report_fn = void (*)(as_object* owner, int32_t value, int32_t empty);
void as_packet_heap_set_report(as_packet_heap_report_fn report);

// The console command "packetheap" (registered when the heap is built).
void as_packet_heap_cmd(void* parameter, int argument_count, const console_words* words);

struct as_packet_heap_figures {
  uint32_t allocations;
  uint32_t failures;
  uint32_t frees;
  uint32_t free_blocks;  // of the three pools now
  uint32_t local_lwm;
  uint32_t all_time_lwm;
  uint32_t average;  // thousandths of a block
  as_packet_heap_state state;
};
// The figures now (all zero, state okay, marks at their start, before the heap is built).
as_packet_heap_figures as_packet_heap_stats();

// Tests only (as_reset_for_tests): gives the pools back to the allocator that gave them,
// forgets every figure, the owners and the report hook, restores the aligned audio
// media_heap; the next allocation builds the heap again.
void as_heap_reset_for_tests();
