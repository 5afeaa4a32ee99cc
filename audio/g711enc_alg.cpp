// audio/g711enc_alg.cpp: the G.711 encoder algorithm instance.
#include "audio/g711enc_alg.h"

#include <cstring>

#include "audio/g711.h"
#include "media/base/as_codec_commands.h"
#include "media/base/as_object.h"

namespace {

// Encodes one tick of 16 kHz audio as G.711 bytes, or as 8-bit linear, behind an algorithm
// function table. Allocation describes the memory, init binds it and creates the sample-rate
// converter, and control passes each encode record to the process step. That step resamples into a
// scratch buffer, then codes sample by sample under the law chosen by the codec flags.
constexpr int32_t tick_ms = 10;

g711enc_instance* as_g711enc(alg_instance* instance) {
  return reinterpret_cast<g711enc_instance*>(instance);
}

// Used by both alloc and init, so the converter is created with the same settings its memory
// records were requested for.
resampler_params converter_params(const g711enc_params* params) {
  return {16000, 8000, 160, params->owner != nullptr ? params->owner->id : 0};
}

}  // namespace

int g711enc_alg_num_alloc() {
  return g711enc_record_count;
}

int g711enc_alg_alloc(const void* params, const ALG_Fxns**, alg_mem_rec* records) {
  const auto* creation = static_cast<const g711enc_params*>(params);
  records[0] = {sizeof(g711enc_instance), 128, alg_space_internal, alg_attr_persistent, nullptr};
  // Room for 80 samples of 2 bytes, 160 in all. Scratch suffices because each process call refills
  // the buffer before reading it.
  records[1] = {g711enc_frame_bytes * 2, 8, alg_space_internal, alg_attr_scratch, nullptr};
  const resampler_params converter = converter_params(creation);
  resampler_get_info(&converter, records + 2);
  return g711enc_record_count;
}

int g711enc_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance*,
                     const void* params) {
  g711enc_instance* self = as_g711enc(instance);
  const auto* creation = static_cast<const g711enc_params*>(params);
  // Kept so that free can hand the same records back.
  std::memcpy(self->records, records, sizeof(self->records));
  self->samples = static_cast<int16_t*>(records[1].base);
  self->codec_flags = creation->codec_flags;
  const resampler_params converter = converter_params(creation);
  self->converter = resampler_create(&converter, records + 2);
  return 0;
}

int32_t g711enc_alg_control(alg_instance* instance, int32_t command, void* argument) {
  // Any other command, or a null argument, does nothing and still returns 0.
  if (command == as_codec_cmd_process && argument != nullptr)
    g711enc_process(as_g711enc(instance), static_cast<as_encode_record*>(argument));
  return 0;
}

int g711enc_alg_free(alg_instance* instance, alg_mem_rec* records) {
  std::memcpy(records, as_g711enc(instance)->records, sizeof(alg_mem_rec) * g711enc_record_count);
  return g711enc_record_count;
}

void g711enc_process(g711enc_instance* instance, as_encode_record* record) {
  // A skipped tick never reaches the converter; it is reported as 10 ms dropped with no bytes.
  if (record->skip || record->output == nullptr || record->capacity_bytes < g711enc_frame_bytes) {
    record->skip = 1;
    record->bytes_written = 0;
    record->frames = 0;
    record->frames_dropped = tick_ms;
    record->milliseconds = tick_ms;
    return;
  }
  const int32_t n = resampler_filter_block(instance->converter, record->tick, instance->samples,
                                           g711enc_frame_bytes);
  const int16_t* samples = instance->samples;
  uint8_t* output = record->output;
  switch (g711_law_of_flags(instance->codec_flags)) {
    case g711_law::alaw:
      for (int32_t i = 0; i < n; ++i) output[i] = alaw_encode(samples[i]);
      break;
    case g711_law::mulaw:
      for (int32_t i = 0; i < n; ++i) output[i] = mulaw_encode(samples[i]);
      break;
    case g711_law::linear8:
      // Shifts the signed range to unsigned and keeps the top byte: -32768 gives 0, 0 gives 128,
      // 32767 gives 255.
      for (int32_t i = 0; i < n; ++i)
        output[i] = static_cast<uint8_t>((int32_t{samples[i]} + 32768) >> 8);
      break;
  }
  record->bytes_written = n;
  record->milliseconds = tick_ms;
  // Frames count milliseconds here: 80 bytes / 8 = 10.
  record->frames = n / g711_bytes_per_ms;
  record->frames_dropped = 0;
  record->skip = 0;
}

const ALG_Fxns g711enc_alg = {
    &g711enc_alg,     nullptr,          g711enc_alg_alloc, g711enc_alg_control,   nullptr,
    g711enc_alg_free, g711enc_alg_init, nullptr,           g711enc_alg_num_alloc,
};
