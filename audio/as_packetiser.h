// audio/as_packetiser.h: the audio RTP packetiser (`as_packetiser_alg`) and the services the
// audio encoder object uses around it on its 10 ms tick: the built-in silence source, thin
// wrappers over the algorithm host for the packetiser instance, the packetisation host that
// creates it, and the packetiser's error texts.
//
// The packetiser writes the RTP fixed header (rtp_write_header), appends coded frames back
// to back until a packet holds its target duration, and hands each finished packet to the
// flush record's delivery function. Records and commands: media/base/as_packetiser_commands.h.
// Packet timestamps: a packet's timestamp is the current timestamp when its first frame is
// added, moved back by (ms - 10) of clock for a frame longer than 10 ms (the frame's first
// sample lies that far before the tick it was finished on); command 4 adds 10 ms of clock per
// tick, or, with a non-zero timestamp step, each new packet advances the timestamp by the step.
//
// Threads: the audio engine thread, between ALG_activate and ALG_deactivate (alg.h); the
// silence source calls the tick buffers and so needs as_mutex (tick_buffer.h).
// Ownership: the instance's memory belongs to the algorithm host; a delivered packet is valid
// only during the delivery call.
#pragma once
#include <cstdint>

#include "media/base/alg.h"
#include "media/base/as_packetiser_commands.h"

struct tick_record;

// Packet geometry: headroom in front of the packet, and the largest packet, header included.
constexpr int32_t as_packetiser_headroom = 128;
constexpr int32_t as_packetiser_packet_max = 1700;
constexpr uint32_t as_packetiser_buffer_bytes = 1828;
constexpr int32_t as_packetiser_prefix_bytes = 4;

enum as_packetiser_error_code : int32_t {
  as_packetiser_no_error = 0,
  as_packetiser_packet_buffer_too_small = 1,  // a frame did not fit
  as_packetiser_return_buffer_too_small = 2,  // has a text; never set
};

extern const ALG_Fxns as_packetiser_alg;

// The instance's error field (0, or 1 after a refused frame); the host's error query below
// does not consult it. Tests and diagnostics read it here. The instance must be active.
int32_t as_packetiser_last_error(alg_handle handle);

// --- Packetisation host ---

// Sets the record's size word; a set MPEG byte stops the process ("as_packetisation buf
// create : mpeg not supported!"). Adds the packetiser's persistent memory to the owner's
// memory figure and returns ALG_create's handle (0 when memory was short).
[[nodiscard]] alg_handle as_packetisation_buf_create(as_packetiser_params* params,
                                                     alg_handle parent);

// --- Algorithm wrappers ---

int as_alg_delete(alg_handle handle);  // returns 1
void as_alg_activate(alg_handle handle);
void as_alg_deactivate(alg_handle handle);
int32_t as_packetiser_add_frame(alg_handle handle, as_packetiser_frame* frame);
int32_t as_packetiser_close(alg_handle handle);
// The struct of the same name must be spelled `struct as_packetiser_flush` where this is seen.
int32_t as_packetiser_flush(alg_handle handle, struct as_packetiser_flush* flush);
int32_t as_packetiser_advance(alg_handle handle);
int32_t as_packetiser_set_rtp_params(alg_handle handle, as_packetiser_rtp_params* params);

// Always 0: the encoder's error query does not read the instance's error field.
int32_t as_packetiser_error(alg_handle handle);
// "no error", "packet buffer too small", "return buffer too small", else "unknown error".
const char* as_packetiser_error_name(int32_t code);

// --- Silence source (the encoder's input when none is connected) ---

// The hook record: the service writes `size`; `owner` names the encoder.
struct as_silence_source_hooks {
  uint32_t size;
  as_object* owner;
};

// Writes the size word; returns 0, the handle (there is no separate object).
int32_t as_silence_source_create(as_silence_source_hooks* hooks);
// A free tick, mapped, its 160 samples cleared; null when none is free. Needs as_mutex.
[[nodiscard]] tick_record* as_silence_source_get_tick(int32_t handle);
// Nothing: the encoder releases its ticks itself.
void as_silence_source_release_tick(int32_t handle, tick_record* tick);
void as_silence_source_get_info(int32_t handle, int32_t* first, int32_t* second);  // both 0
int32_t as_silence_source_error(int32_t handle);                                   // 0
const char* as_silence_source_error_name(int32_t code);  // "no error" for 0
int as_silence_source_destroy(int32_t handle);           // 1
