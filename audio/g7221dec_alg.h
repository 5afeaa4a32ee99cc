// audio/g7221dec_alg.h: the G.722.1 decoder algorithm instance behind the algorithm host: one
// RTP payload of 1 to max_frames frames per command 1, decoded into 16 kHz subbands (the 7 kHz
// variant fills subband 0; the 14 kHz variant is split by the band filters into both).
// Threads: the audio engine thread, between ALG_activate and ALG_deactivate; no locks.
// Ownership: the payload and the output areas are the caller's; the payload is byte-swapped in
// place.
#pragma once
#include <cstdint>

#include "audio/adf.h"
#include "audio/g7221_decoder.h"
#include "media/base/alg.h"

struct as_object;
struct as_decode_record;
struct as_subbands;
struct g7221dec_params;

extern const ALG_Fxns g7221dec_alg;

// The error code reported (as_report_error, owner's id) for a bit rate the decoder refuses.
constexpr int32_t g7221dec_error_bad_rate = 0x1080;
constexpr int32_t g7221dec_scratch_bytes = 3328;  // one 640-sample frame + the analysis work area

struct g7221dec_instance {
  alg_instance header;
  alg_mem_rec records[2];
  uint32_t codec_flags;
  int32_t max_frames;
  int32_t bit_rate;
  int32_t frames_decoded;
  int32_t frames_refused;
  int32_t last_payload_ms;
  uint8_t* scratch;  // record 1
  adf_state filter;
  g7221_decoder_state decoder;
  as_object* owner;
  uint8_t rate_refused;       // the bit rate cannot be decoded: every payload is refused
  uint32_t refusal_messages;  // refusals printed so far (rate limit)
};

int g7221dec_alg_num_alloc();
int g7221dec_alg_alloc(const void* params, const ALG_Fxns** parent_fxns, alg_mem_rec* records);
int g7221dec_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance* parent,
                      const void* params);
int32_t g7221dec_alg_control(alg_instance* instance, int32_t command, void* argument);
int g7221dec_alg_free(alg_instance* instance, alg_mem_rec* records);

void g7221dec_process(g7221dec_instance* instance, as_decode_record* record);

// For tools, benchmarks and fuzzing without the host: lays the instance over `instance` and
// `scratch` (g7221dec_scratch_bytes) and initialises it; then runs command 1 on one payload and
// returns the samples written per subband.
void g7221dec_init_in_place(g7221dec_instance* instance, uint8_t* scratch,
                            const g7221dec_params* params);
int32_t g7221dec_decode_payload(g7221dec_instance* instance, uint8_t* payload, int32_t length,
                                struct as_subbands* output, int32_t capacity_samples);

// The jitter buffer's duration hook: every payload is 20 ms; result 0. Needs no instance.
int32_t g7221dec_payload_ms(void* instance, const uint8_t* payload, int32_t length, int32_t* result,
                            int32_t* duration_ms);

// Whether a bit rate can be decoded: whole 16-bit words a frame, and room for the longest
// envelope the tables allow.
bool g7221dec_rate_accepted(int32_t bit_rate, bool wide);
