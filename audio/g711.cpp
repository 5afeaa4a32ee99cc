// audio/g711.cpp: G.711 tables, converters, encoders and the decoder algorithm instance.
#include "audio/g711.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "media/base/as_codec_commands.h"
#include "media/base/as_object.h"
#include "media/base/os.h"

namespace {

// Three 256-entry tables turn 8-bit codes into 16-bit samples, built once from the formula
// decoders, while the encoders compute each code from the sample's magnitude. The decoder instance
// is set up through g711dec_alg: the alloc function describes the memory, the init function
// attaches it and creates the resampler, and the control function decodes payloads or reports
// statistics. g711dec_process expands a whole payload into the scratch buffer, then feeds it in
// pieces through the 8 to 16 kHz converter. The millisecond totals it keeps grow until the
// statistics are read.
int16_t alaw_table[256];
int16_t ulaw_table[256];
int16_t linear8_table[256];
std::once_flag tables_once;

constexpr int32_t alaw_magnitude_max = 32767;
// 32635 plus the bias of 132 is 32767, so a biased magnitude never exceeds 15 bits and the segment
// never exceeds 7.
constexpr int32_t mulaw_magnitude_max = 32635;
constexpr int32_t mulaw_bias = 132;
// The end of each segment, in 16-bit units (A-law magnitude; mu-law magnitude plus the bias).
constexpr int32_t segment_end[8] = {256, 512, 1024, 2048, 4096, 8192, 16384, 32768};

int32_t magnitude_of(int16_t sample) {
  // Widened before negating, because 32768 does not fit int16_t.
  return sample < 0 ? -int32_t{sample} : sample;
}

uint8_t alaw_pack(int16_t sample, int32_t segment, int32_t mantissa) {
  const int32_t sign = sample >= 0 ? 0x80 : 0;
  // The XOR flips every other bit, so sample 0 is sent as 0x80 ^ 0x55 = 0xD5.
  return static_cast<uint8_t>((sign | (segment << 4) | mantissa) ^ 0x55);
}

uint8_t mulaw_pack(int16_t sample, int32_t segment, int32_t mantissa) {
  // All bits are inverted, which leaves the top bit set for a non-negative sample; it is cleared
  // for a negative one. Sample 0 gives 0xFF and -1 gives 0x7F.
  const uint8_t code = static_cast<uint8_t>(~((segment << 4) | mantissa));
  return sample < 0 ? static_cast<uint8_t>(code & 0x7f) : code;
}

g711dec_instance* as_g711dec(alg_instance* instance) {
  // The cast relies on the alg_instance part lying at the very start of g711dec_instance.
  return reinterpret_cast<g711dec_instance*>(instance);
}

// Both the alloc and init functions build their parameters here, so the memory requested matches
// what the converter is created with.
resampler_params converter_params(const g711dec_params* params) {
  return {8000, 16000, 160, params->owner != nullptr ? params->owner->id : 0};
}

// The conversion of one payload's piece sizes: 160 while 240 or more remain, 80 for 161 to
// 239, else all that is left.
int32_t next_piece(int32_t left) {
  // These limits keep a short tail from arising: 400 splits into 160, 160 and 80, and 200 into 80
  // and 120. A piece below 80 occurs only when the whole payload is that short.
  if (left >= 240) return 160;
  if (left > 160) return 80;
  return left;
}

}  // namespace

void g711_tables_init() {
  std::call_once(tables_once, [] {
    for (int code = 0; code < 256; ++code) {
      alaw_table[code] = alaw_decode_sample(static_cast<uint8_t>(code));
      ulaw_table[code] = ulaw_decode_sample(static_cast<uint8_t>(code));
      // Unsigned 8-bit codes are centred on 128: 0 becomes -32768, 128 becomes 0 and 255 becomes
      // 32512.
      linear8_table[code] = static_cast<int16_t>(code * 256 - 32768);
    }
  });
}

int16_t alaw_decode_sample(uint8_t code) {
  const int32_t value = code ^ 0x55;
  const int32_t segment = (value >> 4) & 7;
  const int32_t mantissa = value & 0x0f;
  // The 8, also contained in 0x108 = 256 + 8, places the result in the middle of its quantising
  // step. Code 0xFA is 0xAF after the XOR, so segment 2 and mantissa 15 give (240 + 264) << 1 =
  // 1008.
  const int32_t magnitude =
      segment == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (segment - 1);
  return static_cast<int16_t>((value & 0x80) ? magnitude : -magnitude);
}

int16_t ulaw_decode_sample(uint8_t code) {
  const int32_t value = static_cast<uint8_t>(~code);
  const int32_t segment = (value >> 4) & 7;
  const int32_t mantissa = value & 0x0f;
  // Removes the bias the encoder added. Code 0xCE inverts to 0x31, so segment 3 and mantissa 1
  // give (140 << 3) - 132 = 988. The largest magnitude is 32124, which fits int16_t.
  const int32_t magnitude = (((mantissa << 3) + mulaw_bias) << segment) - mulaw_bias;
  return static_cast<int16_t>((value & 0x80) ? -magnitude : magnitude);
}

void alaw_decode_buffer(const uint8_t* codes, int16_t* samples, int32_t count) {
  // Repeated in each lookup function so that any of them may be the first one called; after the
  // first build it changes nothing.
  g711_tables_init();
  for (int32_t i = 0; i < count; ++i) samples[i] = alaw_table[codes[i]];
}

void ulaw_decode_buffer(const uint8_t* codes, int16_t* samples, int32_t count) {
  g711_tables_init();
  for (int32_t i = 0; i < count; ++i) samples[i] = ulaw_table[codes[i]];
}

int16_t alaw_lookup(uint8_t code) {
  g711_tables_init();
  return alaw_table[code];
}

int16_t ulaw_lookup(uint8_t code) {
  g711_tables_init();
  return ulaw_table[code];
}

int16_t linear8_lookup(uint8_t code) {
  g711_tables_init();
  return linear8_table[code];
}

int32_t g711_bit_length(int32_t value) {
  int32_t bits = 0;
  // The unsigned copy makes the loop end for negative values too, which count as 32 bits. Zero has
  // length 0, and 256 has length 9.
  for (uint32_t rest = static_cast<uint32_t>(value); rest != 0; rest >>= 1) ++bits;
  return bits;
}

// The magnitude of -32768 would reach bit length 16, a segment that runs into the sign bit.
uint8_t alaw_encode(int16_t sample) {
  int32_t magnitude = magnitude_of(sample);
  if (magnitude > alaw_magnitude_max) magnitude = alaw_magnitude_max;
  // The lowest segment has no leading bit to drop, so its mantissa is simply the magnitude in
  // steps of 16.
  if (magnitude < 256) return alaw_pack(sample, 0, magnitude >> 4);
  const int32_t bits = g711_bit_length(magnitude);
  // The mantissa is the four bits below the leading one. For 1000 the length is 10, so the segment
  // is 2, the mantissa (1000 >> 5) & 15 = 15 and the code 0xFA.
  return alaw_pack(sample, bits - 8, (magnitude >> (bits - 5)) & 0x0f);
}

// Gives the same codes as alaw_encode, but finds the segment by searching segment_end. The clamp
// to 32767 guarantees that the search stops at index 7 at the latest.
uint8_t alaw_encode_2(int16_t sample) {
  int32_t magnitude = magnitude_of(sample);
  if (magnitude > alaw_magnitude_max) magnitude = alaw_magnitude_max;
  int32_t segment = 0;
  while (magnitude >= segment_end[segment]) ++segment;
  const int32_t mantissa = segment == 0 ? magnitude >> 4 : (magnitude >> (segment + 3)) & 0x0f;
  return alaw_pack(sample, segment, mantissa);
}

uint8_t mulaw_encode(int16_t sample) {
  int32_t magnitude = magnitude_of(sample);
  if (magnitude > mulaw_magnitude_max) magnitude = mulaw_magnitude_max;
  // With the bias the value is at least 132, so its bit length is at least 8 and the segment
  // cannot be negative. Sample 1000 becomes 1132, which has length 11, segment 3, mantissa 1 and
  // code 0xCE.
  magnitude += mulaw_bias;
  const int32_t bits = g711_bit_length(magnitude);
  return mulaw_pack(sample, bits - 8, (magnitude >> (bits - 5)) & 0x0f);
}

// Same result as mulaw_encode through a table search; shifting by segment + 3 equals shifting by
// bit length - 5.
uint8_t mulaw_encode_2(int16_t sample) {
  int32_t magnitude = magnitude_of(sample);
  if (magnitude > mulaw_magnitude_max) magnitude = mulaw_magnitude_max;
  magnitude += mulaw_bias;
  int32_t segment = 0;
  while (magnitude >= segment_end[segment]) ++segment;
  return mulaw_pack(sample, segment, (magnitude >> (segment + 3)) & 0x0f);
}

g711_law g711_law_of_flags(uint32_t codec_flags) {
  // Mu-law wins when both flags are set, and with neither the payload is taken as linear 8-bit.
  if (codec_flags & audio_codec_ulaw) return g711_law::mulaw;
  if (codec_flags & audio_codec_alaw) return g711_law::alaw;
  return g711_law::linear8;
}

// --- Decoder algorithm ---

int g711dec_alg_num_alloc() {
  return g711dec_record_count;
}

int g711dec_alg_alloc(const void* params, const ALG_Fxns**, alg_mem_rec* records) {
  const auto* creation = static_cast<const g711dec_params*>(params);
  const int32_t max_ms = creation->max_payload_ms > 0 ? creation->max_payload_ms : 0;
  records[0] = {sizeof(g711dec_instance), 128, alg_space_internal, alg_attr_persistent, nullptr};
  // Each payload byte expands to one 16-bit sample, hence the factor 2. Scratch memory suffices
  // because g711dec_process fills the buffer before reading it on every call.
  records[1] = {static_cast<uint32_t>(max_ms) * 2 * g711_bytes_per_ms, 8, alg_space_internal,
                alg_attr_scratch, nullptr};
  const resampler_params converter = converter_params(creation);
  resampler_get_info(&converter, records + 2);
  return g711dec_record_count;
}

int g711dec_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance*,
                     const void* params) {
  g711dec_instance* self = as_g711dec(instance);
  const auto* creation = static_cast<const g711dec_params*>(params);
  // Kept so that g711dec_alg_free can hand the same records back.
  std::memcpy(self->records, records, sizeof(self->records));
  self->decode_buffer = static_cast<int16_t*>(records[1].base);
  self->codec_flags = creation->codec_flags;
  // Must follow the same rule as in g711dec_alg_alloc, since g711dec_process relies on this limit
  // to stay within the decode buffer. A limit of 0 refuses every payload that has bytes.
  self->max_payload_ms = creation->max_payload_ms > 0 ? creation->max_payload_ms : 0;
  self->decoded_ms = 0;
  self->refused_ms = 0;
  self->last_payload_ms = 0;
  const resampler_params converter = converter_params(creation);
  self->converter = resampler_create(&converter, records + 2);
  g711_tables_init();
  return 0;
}

int32_t g711dec_alg_control(alg_instance* instance, int32_t command, void* argument) {
  g711dec_instance* self = as_g711dec(instance);
  // A null argument or an unknown command does nothing and still returns 0.
  if (argument == nullptr) return 0;
  if (command == as_codec_cmd_process) {
    g711dec_process(self, static_cast<as_decode_record*>(argument));
  } else if (command == as_codec_cmd_stats) {
    auto* stats = static_cast<as_decode_stats*>(argument);
    stats->decoded = self->decoded_ms;
    stats->refused = self->refused_ms;
    stats->last_payload_ms = self->last_payload_ms;
    stats->lead_in =
        static_cast<int16_t>(self->converter ? resampler_get_param(self->converter) : 0);
    std::memset(stats->info, 0, sizeof(stats->info));
    // Reading the statistics restarts both totals, while last_payload_ms keeps its value.
    self->decoded_ms = 0;
    self->refused_ms = 0;
  }
  return 0;
}

int g711dec_alg_free(alg_instance* instance, alg_mem_rec* records) {
  std::memcpy(records, as_g711dec(instance)->records, sizeof(alg_mem_rec) * g711dec_record_count);
  return g711dec_record_count;
}

void g711dec_process(g711dec_instance* instance, as_decode_record* record) {
  const int32_t n = record->length;
  int16_t* output = record->output != nullptr ? record->output->subband[0] : nullptr;
  if (output == nullptr) os_errorf("horror in g711 decoder control\n");
  // The 64-bit products keep a large length from overflowing. The last test needs room for two
  // output samples per byte, because the rate doubles. A refused payload adds its duration to
  // refused_ms and yields 0 samples.
  if (output == nullptr || record->payload == nullptr || n < g711dec_min_payload_bytes ||
      int64_t{n} > int64_t{g711_bytes_per_ms} * instance->max_payload_ms ||
      int64_t{n} * 2 > record->capacity_samples) {
    const int32_t ms = n > 0 ? n / g711_bytes_per_ms : 0;
    instance->refused_ms += ms;
    instance->last_payload_ms = ms;
    record->samples = 0;
    return;
  }
  int16_t* linear = instance->decode_buffer;
  switch (g711_law_of_flags(instance->codec_flags)) {
    case g711_law::alaw:
      alaw_decode_buffer(record->payload, linear, n);
      break;
    case g711_law::mulaw:
      ulaw_decode_buffer(record->payload, linear, n);
      break;
    case g711_law::linear8:
      for (int32_t i = 0; i < n; ++i) linear[i] = linear8_lookup(record->payload[i]);
      break;
  }
  instance->last_payload_ms = n / g711_bytes_per_ms;
  instance->decoded_ms += n / g711_bytes_per_ms;
  int32_t done = 0;
  int32_t produced = 0;
  while (done < n) {
    const int32_t left = n - done;
    const int32_t piece = next_piece(left);
    // Only a message: the short piece is converted all the same.
    if (piece < 80) std::printf("to resample is invalid: %d, left: %d\n", piece, left);
    // Output is appended at the running total the converter returns, and the same converter serves
    // all pieces in order.
    produced += as_alg_resampler_resample(instance->converter, linear + done, piece,
                                          output + produced, 2 * piece);
    done += piece;
  }
  record->samples = produced;
  record->valid = 1;
}

// Only the length matters. Both output pointers are optional and receive the returned value, with
// a partial millisecond dropped.
int32_t g711dec_payload_ms(void*, const uint8_t*, int32_t length, int32_t* result,
                           int32_t* duration_ms) {
  const int32_t ms = length / g711_bytes_per_ms;
  if (result != nullptr) *result = ms;
  if (duration_ms != nullptr) *duration_ms = ms;
  return ms;
}

int32_t g711dec_payload_ms_hook(const uint8_t* payload, int32_t length) {
  return g711dec_payload_ms(nullptr, payload, length, nullptr, nullptr);
}

// The entries are positional and must follow the field order of ALG_Fxns. The first is the table's
// own address, which identifies the implementation, and the null ones are operations this decoder
// does not provide.
const ALG_Fxns g711dec_alg = {
    &g711dec_alg,     nullptr,          g711dec_alg_alloc, g711dec_alg_control,   nullptr,
    g711dec_alg_free, g711dec_alg_init, nullptr,           g711dec_alg_num_alloc,
};
