// audio/g7221dec_alg.cpp: the G.722.1 decoder algorithm instance.
#include "audio/g7221dec_alg.h"

#include <cstdio>
#include <cstring>

#include "audio/g7221_core.h"
#include "media/base/as_codec_commands.h"
#include "media/base/as_object.h"
#include "media/base/as_base.h"

namespace {

// Wraps the G.722.1 decoder as an algorithm instance driven through a function table. The host
// asks for two memory records, initialises the instance in them and sends control commands; the
// process command decodes a payload of whole frames into one or two subbands of 320 samples a
// frame. Decoder and filter state carry over between payloads, so these must arrive in order. A
// refused payload is reported through zero samples and the counters, not through the return code.
constexpr int32_t frame_samples = 320;  // per subband
constexpr int32_t frame_ms = 20;

// Valid only while the header is the first member of g7221dec_instance.
g7221dec_instance* as_g7221dec(alg_instance* instance) {
  return reinterpret_cast<g7221dec_instance*>(instance);
}

// Bytes stay as they are only with plain framing set and msb_first clear; the other three
// combinations are swapped.
bool byte_swapped(uint32_t flags) {
  return !((flags & audio_codec_plain_framing) != 0 && (flags & audio_codec_msb_first) == 0);
}

// Rate-limited: the first 8 refusals, then every 1024th.
void print_refusal(g7221dec_instance* instance, int32_t frames, int32_t length,
                   int32_t frame_bytes) {
  const uint32_t count = instance->refusal_messages++;
  if (count < 8 || count % 1024 == 0)
    std::printf("g.722.1 crap exit frames_in_payload=%d pl=%d fl=%d\n", frames, length,
                frame_bytes);
}

}  // namespace

bool g7221dec_rate_accepted(int32_t bit_rate, bool wide) {
  // A multiple of 800 bit/s fills whole 16-bit words in a 20 ms frame: 24000 gives 30 words.
  if (bit_rate <= 0 || bit_rate % 800 != 0) return false;
  if (bit_rate / 800 > g7221_max_frame_words) return false;
  return bit_rate >= (wide ? 20000 : 10400);
}

int g7221dec_alg_num_alloc() {
  return 2;
}

// Sizes do not depend on the parameters. The order is fixed: g7221dec_alg_init takes scratch from
// record 1. Scratch need not keep its contents between calls, so anything that must last belongs
// in the instance.
int g7221dec_alg_alloc(const void*, const ALG_Fxns**, alg_mem_rec* records) {
  records[0] = {sizeof(g7221dec_instance), 128, alg_space_internal, alg_attr_persistent, nullptr};
  records[1] = {g7221dec_scratch_bytes, 128, alg_space_internal, alg_attr_scratch, nullptr};
  return 2;
}

int g7221dec_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance*,
                      const void* params) {
  g7221dec_instance* self = as_g7221dec(instance);
  const auto* creation = static_cast<const g7221dec_params*>(params);
  // Kept so that g7221dec_alg_free can hand back the same records, base addresses included.
  std::memcpy(self->records, records, sizeof(self->records));
  self->codec_flags = creation->codec_flags;
  self->max_frames = creation->max_frames;
  self->bit_rate = creation->bit_rate;
  self->frames_decoded = 0;
  self->frames_refused = 0;
  self->last_payload_ms = 0;
  self->scratch = static_cast<uint8_t*>(records[1].base);
  self->owner = creation->owner;
  self->refusal_messages = 0;
  const bool wide = (self->codec_flags & audio_codec_g7221_14k) != 0;
  // The rate code and check code are expected only in the wide mode without plain framing.
  const bool framed = wide && (self->codec_flags & audio_codec_plain_framing) == 0;
  // A bad rate does not fail the initialisation. The instance stays usable, reports the error once
  // here and then refuses each payload.
  self->rate_refused = g7221dec_rate_accepted(self->bit_rate, wide) ? 0 : 1;
  g7221_decoder_init(&self->decoder, self->bit_rate, wide, framed);
  adf_state_init(&self->filter);
  if (self->rate_refused) {
    const int32_t id = self->owner != nullptr ? self->owner->id : 0;
    as_log(id, 1, "g.722.1 decoder: bit rate %d refused\n", self->bit_rate);
    as_report_error(id, g7221dec_error_bad_rate);
  }
  return 0;
}

int32_t g7221dec_alg_control(alg_instance* instance, int32_t command, void* argument) {
  g7221dec_instance* self = as_g7221dec(instance);
  if (command == as_codec_cmd_process) {
    g7221dec_process(self, static_cast<as_decode_record*>(argument));
  } else if (command == as_codec_cmd_stats) {
    // Reading the statistics restarts both counters, so each reading covers the time since the
    // last; last_payload_ms is kept.
    auto* stats = static_cast<as_decode_stats*>(argument);
    stats->decoded = self->frames_decoded;
    stats->refused = self->frames_refused;
    stats->last_payload_ms = self->last_payload_ms;
    stats->lead_in = 0;
    std::memset(stats->info, 0, sizeof(stats->info));
    self->frames_decoded = 0;
    self->frames_refused = 0;
  }
  return 0;
}

int g7221dec_alg_free(alg_instance* instance, alg_mem_rec* records) {
  std::memcpy(records, as_g7221dec(instance)->records, sizeof(alg_mem_rec) * 2);
  return 2;
}

void g7221dec_process(g7221dec_instance* instance, as_decode_record* record) {
  // Must come before the division below: a rate of 0 would make frame_bytes 0.
  if (instance->rate_refused) {
    instance->frames_refused += 1;
    instance->last_payload_ms = 0;
    record->samples = 0;
    return;
  }
  const int32_t frame_bytes = instance->bit_rate / 50 / 8;
  const int32_t frame_words = frame_bytes / 2;
  const int32_t length = record->length > 0 ? record->length : 0;
  // Bytes after the last whole frame are ignored: at 24000 bit/s a frame is 60 bytes, so 130 bytes
  // give 2 frames.
  const int32_t frames = length / frame_bytes;
  // All or nothing: a payload that fails one test is refused before the decoder or its state is
  // touched. Capacity counts samples per subband, and the 64-bit product cannot overflow.
  if (frames < 1 || frames > instance->max_frames || record->payload == nullptr ||
      record->output == nullptr || int64_t{frames} * frame_samples > record->capacity_samples) {
    instance->frames_refused += frames;
    instance->last_payload_ms = frame_ms * frames;
    record->samples = 0;
    print_refusal(instance, frames, record->length, frame_bytes);
    return;
  }
  uint8_t* payload = record->payload;
  // The decoder needs host-order words. The swap changes the caller's buffer, so passing the same
  // buffer again would swap it back.
  if (byte_swapped(instance->codec_flags)) {
    for (int32_t i = 0; i < frames * frame_words; ++i) {
      const uint8_t first = payload[2 * i];
      payload[2 * i] = payload[2 * i + 1];
      payload[2 * i + 1] = first;
    }
  }
  auto* frame = reinterpret_cast<int16_t*>(instance->scratch);
  // The first 1280 bytes hold one decoded frame of 640 16-bit samples; the filter works in the
  // space after them.
  void* work = instance->scratch + 1280;
  int16_t* low = record->output->subband[0];
  int16_t* high = record->output->subband[1];
  int16_t words[g7221_max_frame_words];
  for (int32_t index = 0; index < frames; ++index) {
    // The payload need not be aligned for 16-bit reads.
    std::memcpy(words, payload + static_cast<size_t>(index) * frame_bytes,
                static_cast<size_t>(frame_words) * 2);
    g7221_decode_frame(&instance->decoder, words, frame_words, frame);
    // A wide frame is split into two subbands, each advancing by 320 samples. A narrow frame is
    // already the low band, and the high band is left unwritten.
    if (instance->decoder.wide) {
      adf_analyse(&instance->filter, frame, high, low, 640, work, 2048);
      high += frame_samples;
    } else {
      std::memcpy(low, frame, frame_samples * sizeof(int16_t));
    }
    low += frame_samples;
  }
  instance->frames_decoded += frames;
  instance->last_payload_ms = frame_ms * frames;
  record->valid = 1;
  record->samples = frame_samples * frames;
}

// For callers that supply the memory themselves. Both blocks stay the caller's and must outlive
// the instance's use; scratch needs g7221dec_scratch_bytes bytes.
void g7221dec_init_in_place(g7221dec_instance* instance, uint8_t* scratch,
                            const g7221dec_params* params) {
  alg_mem_rec records[2];
  g7221dec_alg_alloc(params, nullptr, records);
  records[0].base = instance;
  records[1].base = scratch;
  instance->header.fxns = &g7221dec_alg;
  g7221dec_alg_init(&instance->header, records, nullptr, params);
}

// Returns the samples per subband, 0 when refused. The payload may be byte-swapped in place.
int32_t g7221dec_decode_payload(g7221dec_instance* instance, uint8_t* payload, int32_t length,
                                as_subbands* output, int32_t capacity_samples) {
  as_decode_record record;
  record.payload = payload;
  record.length = length;
  record.bytes_left = 0;
  record.output = output;
  record.capacity_samples = capacity_samples;
  record.samples = 0;
  record.valid = 0;
  g7221dec_alg_control(&instance->header, as_codec_cmd_process, &record);
  return record.samples;
}

// Gives the length of one frame without looking at the payload; either result pointer may be null.
int32_t g7221dec_payload_ms(void*, const uint8_t*, int32_t, int32_t* result, int32_t* duration_ms) {
  if (duration_ms != nullptr) *duration_ms = frame_ms;
  if (result != nullptr) *result = 0;
  return 0;
}

// Filled by position, so the order must match ALG_Fxns. Null entries are operations this algorithm
// does not provide.
const ALG_Fxns g7221dec_alg = {
    &g7221dec_alg,        nullptr, g7221dec_alg_alloc,
    g7221dec_alg_control, nullptr, g7221dec_alg_free,
    g7221dec_alg_init,    nullptr, g7221dec_alg_num_alloc,
};
