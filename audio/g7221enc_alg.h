// audio/g7221enc_alg.h: the G.722.1 encoder algorithm instance behind the algorithm host: the
// engine's 10 ms ticks in, one 20 ms frame out on every second tick (the 14 kHz variant merges
// the tick's two 16 kHz subbands into 32 kHz audio with the band filters first), laid out for
// the wire (most significant byte first, or host order with plain framing).
// Threads: the audio engine thread, between ALG_activate and ALG_deactivate; no locks.
// Ownership: the tick and the output buffer are the caller's; the instance only reads the
// tick's data pointers (the caller keeps the tick mapped).
#pragma once
#include <cstdint>

#include "audio/adf.h"
#include "audio/g7221_encoder.h"
#include "media/base/alg.h"

struct as_object;
struct as_encode_record;
struct g7221enc_params;

extern const ALG_Fxns g7221enc_alg;

// The error code reported (as_report_error, owner's id) for a bit rate the encoder refuses.
constexpr int32_t g7221enc_error_bad_rate = 0x1080;
// Records 1 to 4: holding buffer (first 10 ms of both subbands), frame assembly (320 samples
// of each band), merged 32 kHz frame, and the band-filter work area.
constexpr int32_t g7221enc_hold_bytes = 1280;
constexpr int32_t g7221enc_assembly_bytes = 1280;
constexpr int32_t g7221enc_merged_bytes = 1280;
constexpr int32_t g7221enc_work_bytes = 2048;

struct g7221enc_instance {
  alg_instance header;
  alg_mem_rec records[5];
  uint32_t codec_flags;
  int32_t bit_rate;
  int16_t* hold;      // record 1: subband 0 in the first 160 samples, subband 1 at 320
  int16_t* assembly;  // record 2: band 0, then band 1 at 320
  int16_t* merged;    // record 3
  void* work;         // record 4
  int32_t held_ms;    // 0 or 10
  adf_state filter;
  g7221_encoder_state encoder;
  as_object* owner;
  uint8_t rate_refused;  // the bit rate cannot be encoded: every frame is refused
};

int g7221enc_alg_num_alloc();
int g7221enc_alg_alloc(const void* params, const ALG_Fxns** parent_fxns, alg_mem_rec* records);
int g7221enc_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance* parent,
                      const void* params);
int32_t g7221enc_alg_control(alg_instance* instance, int32_t command, void* argument);
int g7221enc_alg_free(alg_instance* instance, alg_mem_rec* records);

void g7221enc_process(g7221enc_instance* instance, as_encode_record* record);

// For tools, benchmarks and tests without the host: lays the instance over `instance` and
// `buffers` (the four other records back to back, g7221enc_buffer_bytes) and initialises it.
constexpr int32_t g7221enc_buffer_bytes =
    g7221enc_hold_bytes + g7221enc_assembly_bytes + g7221enc_merged_bytes + g7221enc_work_bytes;
void g7221enc_init_in_place(g7221enc_instance* instance, uint8_t* buffers,
                            const g7221enc_params* params);

// Whether a bit rate can be encoded (the decoder's rule: whole 16-bit words a frame, and room
// for the longest envelope and the control bits).
bool g7221enc_rate_accepted(int32_t bit_rate, bool wide);
