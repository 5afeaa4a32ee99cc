// audio/g711.h: G.711 (A-law and mu-law, 8 kHz): the decode tables, the buffer converters and
// the encoders between 8-bit codes and 16-bit linear samples (the standard's 13- and 14-bit
// values scaled by 8 and 4), and the decoder algorithm instance `g711dec_alg` that turns one
// RTP payload into 16 kHz samples through the sample-rate converter.
// Threads: the tables are built once per process (any thread); an instance runs on the audio
// engine thread between ALG_activate and ALG_deactivate and takes no locks.
// Ownership: the payload and the output area are the caller's.
#pragma once
#include <cstdint>

#include "audio/resampler.h"
#include "media/base/alg.h"

struct as_decode_record;
struct g711dec_params;

// --- Tables, converters and encoders ---

// Builds the A-law, mu-law and 8-bit linear decode tables once.
void g711_tables_init();
// One sample per code, through the tables.
void alaw_decode_buffer(const uint8_t* codes, int16_t* samples, int32_t count);
void ulaw_decode_buffer(const uint8_t* codes, int16_t* samples, int32_t count);
// The decoding formulas the tables are built from.
int16_t alaw_decode_sample(uint8_t code);
int16_t ulaw_decode_sample(uint8_t code);
// One table entry.
int16_t alaw_lookup(uint8_t code);
int16_t ulaw_lookup(uint8_t code);
int16_t linear8_lookup(uint8_t code);
// Encoders of a 16-bit sample. A-law takes the magnitude (-32768 as 32767); mu-law clips the
// magnitude at 32635. The _2 forms reach the same codes by searching the segment ends.
uint8_t alaw_encode(int16_t sample);
uint8_t alaw_encode_2(int16_t sample);
uint8_t mulaw_encode(int16_t sample);
uint8_t mulaw_encode_2(int16_t sample);
// Halvings until the value is 0.
int32_t g711_bit_length(int32_t value);

// The law a codec flag word selects: A-law for 0x1 alone; with 0x2 (alone or with 0x1) mu-law,
// the law of payload type 0 that the encoder and decoder objects label such a stream with.
enum class g711_law { alaw, mulaw, linear8 };
g711_law g711_law_of_flags(uint32_t codec_flags);

// --- Decoder algorithm ---

extern const ALG_Fxns g711dec_alg;

constexpr int g711dec_record_count = 5;
constexpr int32_t g711dec_min_payload_bytes = 40;  // 5 ms
constexpr int32_t g711_bytes_per_ms = 8;

struct g711dec_instance {
  alg_instance header;
  alg_mem_rec records[g711dec_record_count];
  resampler* converter;
  uint32_t codec_flags;
  int16_t* decode_buffer;  // record 1
  int32_t max_payload_ms;
  int32_t decoded_ms;  // since the last read
  int32_t refused_ms;  // since the last read
  int32_t last_payload_ms;
};

int g711dec_alg_num_alloc();
int g711dec_alg_alloc(const void* params, const ALG_Fxns** parent_fxns, alg_mem_rec* records);
int g711dec_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance* parent,
                     const void* params);
int32_t g711dec_alg_control(alg_instance* instance, int32_t command, void* argument);
int g711dec_alg_free(alg_instance* instance, alg_mem_rec* records);

void g711dec_process(g711dec_instance* instance, as_decode_record* record);

// The jitter buffer's duration hook: bytes / 8 ms into both outputs (8 bytes a ms); returns it.
int32_t g711dec_payload_ms(void* instance, const uint8_t* payload, int32_t length, int32_t* result,
                           int32_t* duration_ms);
// The same in the shape of the jitter buffer's hook table (codec kinds 1 and 2).
int32_t g711dec_payload_ms_hook(const uint8_t* payload, int32_t length);
