// audio/g711enc_alg.h: the G.711 encoder algorithm instance: per 10 ms tick the tick's 160
// samples at 16 kHz become 80 at 8 kHz (the converter's fixed path) and 80 companded bytes.
// Threads: the audio engine thread, between ALG_activate and ALG_deactivate; no locks.
// Ownership: the tick and the output area are the caller's.
#pragma once
#include <cstdint>

#include "audio/resampler.h"
#include "media/base/alg.h"

struct as_encode_record;

extern const ALG_Fxns g711enc_alg;

constexpr int g711enc_record_count = 5;
constexpr int32_t g711enc_frame_bytes = 80;  // one tick at 8 kHz

struct g711enc_instance {
  alg_instance header;
  alg_mem_rec records[g711enc_record_count];
  uint32_t codec_flags;
  resampler* converter;
  int16_t* samples;  // record 1: the 80 converted samples
};

int g711enc_alg_num_alloc();
int g711enc_alg_alloc(const void* params, const ALG_Fxns** parent_fxns, alg_mem_rec* records);
int g711enc_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance* parent,
                     const void* params);
int32_t g711enc_alg_control(alg_instance* instance, int32_t command, void* argument);
int g711enc_alg_free(alg_instance* instance, alg_mem_rec* records);

void g711enc_process(g711enc_instance* instance, as_encode_record* record);
