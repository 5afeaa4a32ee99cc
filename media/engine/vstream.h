// media/engine/vstream.h: the video engine. Every video object of the process sits in one
// table of 256 slots under its kind number; the engine thread (vstream_run.h) runs them kind
// by kind once per frame tick. This header holds the engine's start, the table and its
// registration, the object kinds, the engine's locks and the call-ups the application sets;
// ports are in vstream_port.h, frame requests in vstream_request.h.
//
// Threads: vs_init runs once, on the application's start-up thread, before anything else
// here. Registration, the port operations and every kind's create, destroy and messages may
// come from any thread; they take "vsm". The call-ups run on the reporting thread.
//
// Locks. "vsm" (vs_mutex) is recursive and guards the table, every port connection and each
// object's run: the run loop holds it while one object runs, so an application call that takes
// it never runs at the same time as an object. "packet_rx_mutex" (vs_packet_rx_mutex) guards
// the decoders' packet intake, which network threads enter without vsm.
// A call-up made on the engine thread runs with vsm held (the per-object profile report, the
// broken report, the tick hook, the non-real-time call-up, and every call-up a kind makes from
// its run), except the engine's 5 s report and the overload event. Such a call-up may call the
// engine again on the same thread, but must never wait for another thread that takes vsm,
// and the application's media lock is one: that thread holds the media lock while it waits
// for vsm. The sink's send call-up runs inside the encoder's packetise command, between
// ALG_activate and ALG_deactivate, so the algorithm host's two pool locks are held as well.
// No single order covers every lock; these are the orders in use, each nested left to right:
//   media lock -> vsm -> pools (internal, then scratch): the application's calls into the
//     engine under its media lock, such as an encoder's or decoder's create making its
//     algorithm; the engine thread's codec runs take vsm -> pools the same way;
//   vsm -> pools -> packet_rx_mutex: a decoder's run, which takes packet_rx_mutex while its
//     algorithm is active; a decoder's create and destroy take the pools and packet_rx_mutex
//     one after the other under vsm, never packet_rx_mutex outside a pool lock;
//   media lock -> packet_rx_mutex: the network threads' packet intake (no pool lock inside);
//   packet_rx_mutex -> packet buffer: the video packet receiver taking and releasing its
//     buffers (video/codec/packet_buffer.h; the general allocator underneath takes no lock);
//   as_mutex -> pools: the audio engine's codec runs;
//   vsm -> font mutex -> internal pool: text drawn into bitmaps.
//
// Ownership: the table only points at objects; each kind allocates its records
// (vs_crit_malloc) and frees them after vs_deregister. Nothing here is ever torn down in the
// product: the table, the locks and the thread live until the process ends.
#pragma once
#include <cstddef>
#include <cstdint>

#include "media/base/vs_base.h"
#include "media/base/vs_object.h"

struct os_mutex;
struct vs_encoder_report;  // the video encoder object's statistics record
struct vs_decoder_report;  // the video decoder object's statistics record

// Kind numbers of video objects. The run orders also name kinds that no object has in this
// system; kinds 5 and 6 are in no run order (the application feeds or drains them).
enum vs_object_type : int32_t {
  vs_type_free = 0,  // an empty slot
  vs_type_encoder = 1,
  vs_type_decoder = 2,
  vs_type_display = 3,
  vs_type_sink = 5,      // hands coded packets to an application call-up
  vs_type_receiver = 6,  // a packet source the application feeds
  vs_type_compose = 7,
  vs_type_camera = 9,
  vs_type_scaleto = 10,
  vs_type_backdrop = 17,
  vs_type_streamer = 18,
  vs_type_desktop = 27,
};
// The run loop accepts kinds 1 to this.
constexpr int32_t vs_type_max = 32;

constexpr int vs_object_max = 256;

// --- Start ---

// First call: processor check, random seeding, the locks, the memory, an empty table, the
// engine thread and its tick, the debug print hook, the console commands. A second call
// prints "**** vstream already initialized?" and changes nothing. A lock or semaphore that
// cannot be made stops the process.
void vs_init();

// The locks (vs_mutex, vs_packet_rx_mutex) and vs_debug_enabled are in media/base/vs_base.h.

// --- Table ---

// Puts the object into the lowest free slot under `kind` and returns 1. A full table stops
// the process ("VStream is out of objects").
int vs_register(vs_object* object, int32_t kind);
// Clears the slot that holds the object. An object not in the table stops the process
// ("Object <address> not found in vs_deregister").
void vs_deregister(vs_object* object);
// The object's slot, -1 when it is not registered.
int vs_object_slot(const vs_object* object);
// The number of occupied slots.
int vs_object_count();

// --- Profile labels ---
// Fill the 16-byte label the profile call-up receives. Copying stops after the terminating
// zero; a text that fills its field is stored without one, and bytes after the copy keep
// what they held.

void vs_profile_set_label(vs_profile_record* record, const char* text);  // up to 16 characters
void vs_profile_set_value_label(vs_profile_record* record, uint32_t value,
                                const char* text);  // one word, then up to 12 characters
void vs_profile_set_values_label(vs_profile_record* record, uint32_t first, uint32_t second,
                                 const char* text);  // two words, then up to 8 characters

// --- Call-ups ---
// The log call-up, the trace level and the error and event call-up are set in vs_log.h.

// Per object every 300 runs (id, mean run time in microseconds, memory figure, record size,
// percent of runs not skipped, the object's label), and for the engine every 150 ticks (id 0
// for the real-time pass with the table's figures, 0x80000000 for the non-real-time pass).
using vs_profile_fn = void (*)(int32_t id, uint32_t mean_run_us, int32_t memory,
                               int32_t record_size, uint32_t percent_run,
                               const vs_profile_record* profile);
using vs_encoder_stats_fn = void (*)(int32_t id, const vs_encoder_report* report);
using vs_decoder_stats_fn = void (*)(int32_t id, const vs_decoder_report* report);

// The line an application prints for a profile call: "vs profile obj 0x%08X:" and the call's
// mean run time, `time_ms` (the application's own clock), memory figure, record size and
// percent run, then the profile record's four words (0 without a record), into `out` (cut
// to `size`); the line's length.
int32_t vs_profile_trace_line(char* out, size_t size, int32_t id, uint32_t mean_run_us,
                              uint32_t time_ms, int32_t memory, int32_t record_size,
                              uint32_t percent_run, const vs_profile_record* profile);

void vs_set_profile_callback(vs_profile_fn callback);
void vs_set_encoder_stats_callback(vs_encoder_stats_fn callback);
void vs_set_decoder_stats_callback(vs_decoder_stats_fn callback);
// What the run loop and the kinds call; null when none is set.
vs_profile_fn vs_profile_callback();
vs_encoder_stats_fn vs_encoder_stats_callback();
vs_decoder_stats_fn vs_decoder_stats_callback();

// --- Logging ---

// Logs "<text> (<n> errors skipped)" at level 1 at most once per 64-tick window of the
// real-time tick count; further calls within the window of the last logged line only count.
void vs_log_error_throttled(const char* text);
// The debug print hook vs_init installs: the text as vs_log_text(0, level + 10, text).
void vs_debug_hook_print(int level, const char* text);

// --- Console ---

// For the console (nothing calls it in the client): per kind the objects and their memory,
// then the memory manager's and the algorithm host's usage, through vs_log at id 0 and level
// 0xBEEF. A registered kind outside 1..32 logs "Bad object type <kind> at slot <slot>".
void vs_usage_report();

// --- Tests only ---
// Each occupied slot's object id and kind, in slot order, under vsm; the count (at most
// `maximum` are written).
struct vs_slot_entry {
  int32_t id;
  int32_t kind;
};
int vs_walk_slots_for_tests(vs_slot_entry* entries, int maximum);

// How vs_init treats the engine thread: `running` starts it and the frame tick (the
// product); `stepped` makes the table, locks and semaphores but no thread and no tick, and
// the test thread drives the engine with vs_thread_tick and vs_thread_step (vstream_run.h).
enum class vs_thread_mode : uint8_t { running, stepped };
// Set before vs_init.
void vs_set_thread_mode_for_tests(vs_thread_mode mode);
// Stops and joins the engine thread (if any) and detaches the tick, then forgets the table,
// locks, semaphores, call-ups set here, run-loop state and debug flags, so that vs_init can
// run again. The thread mode returns to `running`. The objects that were registered are
// the caller's to free. A media thread's table entry is not given back (the OS layer never
// frees one), so a process can start the engine thread only a few times. The product never
// calls this.
void vs_reset_for_tests();
