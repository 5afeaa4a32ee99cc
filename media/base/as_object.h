// media/base/as_object.h: the common header at the start of every audio object record, the
// audio object kinds, and the two port types audio objects are connected by.
// Threads: the run loop reads and writes the run figures on as_thread with "as_mutex" held;
// the kinds write the figures and the broken byte from their creates and runs, also under
// as_mutex. Ports are embedded in the objects' records and change only under as_mutex
// (astream_port.h).
// Ownership: records come from as_crit_malloc (vs_mem.h) and go back through as_crit_free.
#pragma once
#include <cstdint>

struct as_object;
struct tick_record;

// The kind's run callback: the object and the pass selector of the run loop (0 in the
// real-time pass, 0x80000000 in the non-real-time pass).
using as_run_fn = void (*)(as_object* object, uint32_t pass);

// Bit 31 of an id marks a non-real-time object.
constexpr uint32_t as_object_non_real_time = 0x80000000u;

struct as_object {
  int32_t id;         // chosen by the application
  as_run_fn run;      // may be null: nothing runs
  uint32_t runs;      // since the last profile report
  uint32_t run_time;  // in 10-microsecond units since the last profile report
  uint32_t skipped;   // runs skipped under load shedding since the last report (the kind counts)
  int32_t memory;     // bytes the object uses (the kind fills it)
  int32_t second;     // a second size figure of the kind
  uint8_t broken;     // the object cannot work and is never run
  uint8_t reported;   // the broken state has been reported
};

// Sets id and run and zeroes the counters, both figures and both bytes.
void media_object_header_init(as_object* object, int32_t id, as_run_fn run);

// Kind numbers of audio objects (the table's slot kind). Several kinds have names and places
// in the run orders but no object in this system.
enum as_object_type : int32_t {
  as_type_free = 0,  // an empty slot
  as_type_encoder = 501,
  as_type_decoder = 502,
  as_type_audio_fanout = 503,
  as_type_packet_fanout = 504,
  as_type_amux = 505,
  as_type_mixer = 506,
  as_type_transmitter = 507,
  as_type_receiver = 508,
  as_type_inter_dsp_tx = 509,
  as_type_inter_dsp_rx = 510,
  as_type_resampler = 511,
  as_type_microphone = 512,
  as_type_streamer = 513,
  as_type_speaker = 514,
  as_type_515 = 515,
  as_type_516 = 516,
  as_type_quality_tester = 517,
};
constexpr int32_t as_type_first = 501;
constexpr int32_t as_type_last = 517;

// The kind's 14-character name, blank-padded; kinds 515, 516 and any kind outside 501..517
// read "   UNKNOWN!   ".
const char* as_type_name(int32_t kind);

// An audio port carries 10 ms ticks (tick_buffer.h) from one output to any number of inputs.
struct as_audio_port {
  // The producer's current tick with one reference for the caller and its data mapped for
  // reading, or null; the consumer unmaps and releases it.
  using get_tick_fn = tick_record* (*)(as_object* owner);

  struct output {
    as_object* owner;
    int32_t fan_out;       // inputs connected to this output
    get_tick_fn get_tick;  // may be null: the output offers no ticks
  };
  struct input {
    as_object* owner;
    uint8_t connected;
    output* peer;
  };
};

// A packet port carries coded packets between exactly one output and one input.
struct as_packet_port {
  // One packet for the input (its data callback): the input's user value, bytes, length,
  // value.
  using deliver_fn = void (*)(void* user, const uint8_t* packet, int32_t length, uint32_t value);

  struct input;
  struct output {
    as_object* owner;
    uint8_t connected;
    input* peer;
  };
  // The owner is always the object that has the port, so that refusals can name its id; a
  // value of the application (the transmitter's user) travels apart, in `user`.
  struct input {
    as_object* owner;
    uint8_t connected;
    output* peer;
    deliver_fn deliver;  // may be null
    void* user;          // first argument of `deliver`
  };
};
