// media/base/vs_object.h: the common header at the start of every video object record.
// Threads: the run loop reads and writes the run figures on vs_thread with "vsm" held; the
// allocators (vs_crit_malloc, vs_instrumented_malloc) write the memory figures, without a
// lock of their own, from whichever thread creates the object or its buffers.
// Ownership: object records come from vs_crit_malloc and go back through vs_crit_free.
#pragma once
#include <cstdint>

struct vs_object;

// The kind's run callback: the object and the pass selector of the run loop.
using vs_run_fn = void (*)(vs_object* object, int pass);

// 16 bytes handed to the application's profile callback, read as four words or as text.
union vs_profile_record {
  uint32_t words[4];
  char text[16];
};

// `valid` while the object is alive.
constexpr uint8_t vs_object_valid = 119;

// Bit 31 of an id marks a non-real-time object.
constexpr uint32_t vs_object_non_real_time = 0x80000000u;

struct vs_object {
  int32_t id;           // chosen by the application
  vs_run_fn run;        // may be null: nothing runs
  uint32_t runs;        // since the last profile report
  uint32_t run_time;    // in 10-microsecond units since the last profile report
  int32_t memory;       // bytes the object uses: its record and what it allocated since
  int32_t record_size;  // the record's size at creation, raised to the peak of `memory`
  uint8_t broken;       // the object cannot work and is never run
  uint8_t reported;     // the broken state has been reported
  uint8_t valid;        // vs_object_valid while alive, 0 once freed
  uint32_t skipped;     // runs skipped under load shedding since the last profile report
  vs_profile_record profile;
};
