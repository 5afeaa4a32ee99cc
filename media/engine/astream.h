// media/engine/astream.h: the audio engine. Every audio object of the process sits in one table
// of 512 slots under its kind number; encoders and decoders also sit in a codec group, so that
// the run loop (astream_run.h) runs one codec family back to back. This header holds the
// engine's start, the table and its registration, logging with a per-object trace budget, the
// call-ups the application sets, the engine's allocator and the console commands; ports are
// in astream_port.h, the tick records in tick_buffer.h.
//
// Threads: as_init runs once, on the application's start-up thread, after vs_init.
// Registration, the port operations and every kind's create, destroy and messages may come
// from any thread; they take "as_mutex". Logging and the call-ups run on the calling thread.
//
// Locks. "as_mutex" is recursive and guards the table, the groups, every port connection and
// the tick buffers (which have no lock of their own). The run loop holds it around the runs:
// once around all objects of one kind, or around each single encoder and decoder. Call-ups
// made under it: the per-object profile report, the broken report, the tick hook, the
// non-real-time call-up, the tick-buffer load events and whatever a kind calls from its run.
// The engine's 5 s report runs without it. Such a call-up may call the engine again on the
// same thread but must never wait for another thread that takes as_mutex.
// Lock order: as_mutex -> algorithm host pools (codec runs) -> log sinks.
//
// Ownership: the table only points at objects; each kind allocates its record
// (as_crit_malloc) and frees it after as_deregister. Nothing here is torn down in the product.
#pragma once
#include <cstdint>

#include "media/base/as_base.h"
#include "media/base/as_object.h"


constexpr int as_object_max = 512;
// Codec groups 1 to 9 hold at most this many slots in one run; the rest run with group 0.
constexpr int as_group_count = 10;
constexpr int as_group_capacity = 64;

// --- Start ---

// First call: random seeding, as_mutex, the allocator, an empty table, the tick buffers,
// the sample store, the engine thread and its tick, the typed heap as the audio media_heap,
// the console commands. A second call
// prints "*** astream: initialised twice?" and changes nothing. A lock or semaphore that
// cannot be made stops the process.
void as_init();

// --- Table ---

// Put the object into the first free slot (group 0) and return 1. A full table stores
// nothing, logs "astream object table full: ..." at level 3 and returns 0; the kind's create
// must then undo what it made.
[[nodiscard]] int as_register(as_object* object, int32_t kind);
// As as_register; encoders (501) and decoders (502) whose codec flags have neither bit 0x1
// nor 0x2 go into the group of the first family bit set (as_codec_group).
[[nodiscard]] int as_register_codec(as_object* object, int32_t kind, uint32_t codec_flags);
// Clears the slot holding the object; an object not in the table is ignored.
void as_deregister(as_object* object);
// The codec group registration gives an object of `kind` with `codec_flags`.
uint8_t as_codec_group(int32_t kind, uint32_t codec_flags);
// The object's slot (-1 when not registered) and its group; the number of occupied slots.
int as_object_slot(const as_object* object);
int as_object_group(const as_object* object);
int as_object_count();

// --- Call-ups ---

// Per object every 300 runs (id, mean run time in microseconds, memory figure, second figure,
// percent of runs not skipped), and for the engine every 500 ticks (id 0 for the real-time
// pass with the table's figures, 0x80000000 for the non-real-time pass).
using as_profile_fn = void (*)(int32_t id, uint32_t mean_run_us, int32_t memory, int32_t second,
                               uint32_t percent_run);
void as_set_profile_callback(as_profile_fn callback);
// Null when none is set.
as_profile_fn as_profile_callback();

// For a kind whose record cannot be allocated: logs, reports 0x1001 for the id and stops the
// process.
[[noreturn]] void as_crit_malloc_failed(int32_t id, int32_t kind);

// --- Sample store ---

// Set by the sample store's first write (as_samples_write) and never cleared in the product;
// from then on the 5 s engine report logs the engine's clocks.
void as_note_samples_written();
bool as_samples_written();

// --- Console ---

// For the console (no caller in the client): the objects of kinds 501 to 517 by kind, the
// total, and the tick buffers' figures, through console_printf with id 0.
void as_usage_report();

// --- Tests only ---
// Each occupied slot's object id and kind, in slot order, under as_mutex; the count (at most
// `maximum` are written).
struct as_slot_entry {
  int32_t id;
  int32_t kind;
};
int as_walk_slots_for_tests(as_slot_entry* entries, int maximum);

// How as_init treats the engine thread: `running` starts it and the 10 ms tick (the
// product); `stepped` makes the table, locks and semaphores but no thread and no tick, and
// the test thread drives the engine with as_thread_tick and as_thread_step.
enum class as_thread_mode : uint8_t { running, stepped };
// Set before as_init.
void as_set_thread_mode_for_tests(as_thread_mode mode);
// Stops and joins the engine thread (if any) and detaches the tick, rebuilds nothing but
// forgets the table, the lock, the tick buffers, the sample store and the packet heap (their
// memory goes back to the allocator that gave it), the call-ups, the trace budget, the sample flag and the run-loop state, so
// that as_init can run again. The thread mode returns to `running`. The objects that were
// registered are the caller's to free. The product never calls this.
void as_reset_for_tests();
