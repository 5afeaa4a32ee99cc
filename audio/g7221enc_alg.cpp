// audio/g7221enc_alg.cpp: the G.722.1 encoder algorithm instance.
#include "audio/g7221enc_alg.h"

#include <cstring>

#include "audio/g7221_core.h"
#include "audio/g7221dec_alg.h"
#include "media/base/as_codec_commands.h"
#include "media/base/as_object.h"
#include "media/base/as_base.h"
#include "media/base/tick_buffer.h"

namespace {

// Pairs 10 ms ticks into 20 ms frames and encodes each pair into the caller's buffer. The alloc
// and init entries bind five memory records and judge the bit rate; control then passes the
// process command to g7221enc_process. There held_ms alternates between 0 and 10: the first tick
// is parked in hold, the second is joined to it, merged across bands when wide, encoded and
// written out as bytes. Filter and encoder state carries over between frames, so ticks must arrive
// in order.
constexpr int32_t tick_samples = 160;  // per subband
constexpr int32_t frame_ms = 20;

// Relies on header being the first member of g7221enc_instance, so that both pointers share one
// address.
g7221enc_instance* as_g7221enc(alg_instance* instance) {
  return reinterpret_cast<g7221enc_instance*>(instance);
}

// Low byte first needs plain framing set and most-significant-first clear; other combinations
// swap. Word 0x1234 goes out as 12 34 when this is true, 34 12 when false.
bool byte_swapped(uint32_t flags) {
  return !((flags & audio_codec_plain_framing) != 0 && (flags & audio_codec_msb_first) == 0);
}

// skip is an input as well as a result: g7221enc_process reads it on the second tick, then this
// overwrites it. A drop leaves it 1 until the next held tick clears it.
void set_results(as_encode_record* record, int32_t bytes, int32_t dropped) {
  record->bytes_written = bytes;
  record->milliseconds = bytes > 0 ? frame_ms : 0;
  record->frames = bytes > 0 ? 1 : 0;
  record->frames_dropped = dropped;
  record->skip = dropped != 0 ? 1 : 0;
}

// One tick's subband, or silence where the tick has none.
void copy_subband(int16_t* destination, const tick_record* tick, int subband) {
  const int16_t* source = tick != nullptr ? tick->data[subband] : nullptr;
  if (source != nullptr)
    std::memcpy(destination, source, tick_samples * sizeof(int16_t));
  else
    std::memset(destination, 0, tick_samples * sizeof(int16_t));
}

// The first half of a frame: both subbands (or silence for a missing subband 1) are held.
void hold_tick(g7221enc_instance* instance, const tick_record* tick) {
  copy_subband(instance->hold, tick, 0);
  // Subband 1 starts at sample 320, not 160, to match assembly, where each band spans two ticks.
  if (instance->encoder.wide) copy_subband(instance->hold + 2 * tick_samples, tick, 1);
  instance->held_ms = 10;
}

// The frame's samples: the held half and this tick's, merged into 32 kHz audio when wide.
const int16_t* assemble_frame(g7221enc_instance* instance, const tick_record* tick) {
  int16_t* band0 = instance->assembly;
  std::memcpy(band0, instance->hold, tick_samples * sizeof(int16_t));
  copy_subband(band0 + tick_samples, tick, 0);
  if (!instance->encoder.wide) return band0;
  int16_t* band1 = instance->assembly + 2 * tick_samples;
  std::memcpy(band1, instance->hold + 2 * tick_samples, tick_samples * sizeof(int16_t));
  copy_subband(band1 + tick_samples, tick, 1);
  adf_synthesise(&instance->filter, band1, band0, instance->merged, 2 * tick_samples,
                 instance->work, g7221enc_work_bytes);
  return instance->merged;
}

}  // namespace

bool g7221enc_rate_accepted(int32_t bit_rate, bool wide) {
  return g7221dec_rate_accepted(bit_rate, wide);
}

int g7221enc_alg_num_alloc() {
  return 5;
}

int g7221enc_alg_alloc(const void*, const ALG_Fxns**, alg_mem_rec* records) {
  records[0] = {sizeof(g7221enc_instance), 128, alg_space_internal, alg_attr_persistent, nullptr};
  // The hold buffer must be persistent because it carries samples from one call to the next; the
  // scratch records are filled and used up within one call.
  records[1] = {g7221enc_hold_bytes, 8, alg_space_external, alg_attr_persistent, nullptr};
  records[2] = {g7221enc_assembly_bytes, 8, alg_space_internal, alg_attr_scratch, nullptr};
  records[3] = {g7221enc_merged_bytes, 8, alg_space_internal, alg_attr_scratch, nullptr};
  records[4] = {g7221enc_work_bytes, 8, alg_space_internal, alg_attr_scratch, nullptr};
  return 5;
}

int g7221enc_alg_init(alg_instance* instance, const alg_mem_rec* records, alg_instance*,
                      const void* params) {
  g7221enc_instance* self = as_g7221enc(instance);
  const auto* creation = static_cast<const g7221enc_params*>(params);
  std::memcpy(self->records, records, sizeof(self->records));
  self->codec_flags = creation->codec_flags;
  self->bit_rate = creation->bit_rate;
  self->hold = static_cast<int16_t*>(records[1].base);
  self->assembly = static_cast<int16_t*>(records[2].base);
  self->merged = static_cast<int16_t*>(records[3].base);
  self->work = records[4].base;
  // Marks hold as empty, so its uninitialised samples are written before they are read.
  self->held_ms = 0;
  self->owner = creation->owner;
  const bool wide = (self->codec_flags & audio_codec_g7221_14k) != 0;
  const bool framed = wide && (self->codec_flags & audio_codec_plain_framing) == 0;
  self->rate_refused = g7221enc_rate_accepted(self->bit_rate, wide) ? 0 : 1;
  g7221_encoder_init(&self->encoder, self->bit_rate, wide, framed);
  adf_state_init(&self->filter);
  // A refused rate does not fail creation: init still returns 0, and each completed pair of ticks
  // is then dropped.
  if (self->rate_refused) {
    const int32_t id = self->owner != nullptr ? self->owner->id : 0;
    as_log(id, 1, "g.722.1 encoder: bit rate %d refused\n", self->bit_rate);
    as_report_error(id, g7221enc_error_bad_rate);
  }
  return 0;
}

int32_t g7221enc_alg_control(alg_instance* instance, int32_t command, void* argument) {
  if (command == as_codec_cmd_process)
    g7221enc_process(as_g7221enc(instance), static_cast<as_encode_record*>(argument));
  return 0;
}

int g7221enc_alg_free(alg_instance* instance, alg_mem_rec* records) {
  std::memcpy(records, as_g7221enc(instance)->records, sizeof(alg_mem_rec) * 5);
  return 5;
}

void g7221enc_process(g7221enc_instance* instance, as_encode_record* record) {
  const tick_record* tick = record->tick;
  if (instance->held_ms == 0) {
    hold_tick(instance, tick);
    set_results(record, 0, 0);
    return;
  }
  // Cleared before the checks so that a drop consumes both halves; otherwise the next tick would
  // join a stale first half.
  instance->held_ms = 0;
  // 50 frames a second times 16 bits a word gives 800: 24000 bit/s makes 30 words, or 60 bytes.
  const int32_t words = instance->bit_rate / 800;
  // Tested before assembly and encoding, so a dropped frame leaves the filter and encoder states
  // unchanged.
  if (instance->rate_refused || record->skip != 0 || record->output == nullptr ||
      record->capacity_bytes < 2 * words) {
    set_results(record, 0, 1);
    return;
  }
  const int16_t* frame = assemble_frame(instance, tick);
  int16_t coded[g7221_max_frame_words];
  std::memset(coded, 0, sizeof(int16_t) * static_cast<size_t>(words));
  g7221_encode_frame(&instance->encoder, frame, coded, words);
  uint8_t* out = record->output;
  const bool swap = byte_swapped(instance->codec_flags);
  for (int32_t i = 0; i < words; ++i) {
    // Every word, the last of an odd count included, takes the frame's byte order.
    const auto word = static_cast<uint16_t>(coded[i]);
    const auto low = static_cast<uint8_t>(word & 0xff);
    const auto high = static_cast<uint8_t>(word >> 8);
    out[2 * i] = swap ? high : low;
    out[2 * i + 1] = swap ? low : high;
  }
  // Init requests framing only without plain framing, so the bytes are swapped here and the last
  // one is the low half of the final word. Its low four bits give way to check bits computed from
  // the laid-out bytes, hence after the loop.
  if (instance->encoder.framed) {
    uint8_t& last = out[2 * words - 1];
    last = static_cast<uint8_t>((last & 0xf0) | g7221_frame_check_bits(out, 2 * words));
  }
  set_results(record, 2 * words, 0);
}

void g7221enc_init_in_place(g7221enc_instance* instance, uint8_t* buffers,
                            const g7221enc_params* params) {
  alg_mem_rec records[5];
  g7221enc_alg_alloc(params, nullptr, records);
  records[0].base = instance;
  uint8_t* next = buffers;
  for (int i = 1; i < 5; ++i) {
    records[i].base = next;
    // Offsets come to 0, 1280, 2560 and 3840, multiples of 8, so a buffer aligned to 8 satisfies
    // each record.
    next += records[i].size;
  }
  // Set here because init leaves the header alone and no host fills it in.
  instance->header.fxns = &g7221enc_alg;
  g7221enc_alg_init(&instance->header, records, nullptr, params);
}

const ALG_Fxns g7221enc_alg = {
    &g7221enc_alg,        nullptr, g7221enc_alg_alloc,
    g7221enc_alg_control, nullptr, g7221enc_alg_free,
    g7221enc_alg_init,    nullptr, g7221enc_alg_num_alloc,
};
