// audio/as_playout_buf.cpp: the playout buffer's instance, channels, put and get frame.
#include "audio/as_playout_buf.h"

#include <algorithm>
#include <cstring>

#include "audio/basic_ops.h"
#include "media/base/as_heap.h"
#include "media/base/as_playout_commands.h"
#include "media/base/as_base.h"
#include "media/base/mmgr.h"
#include "media/base/os.h"
#include "media/base/tick_buffer.h"

namespace {

// Keeps decoded audio in a ring per channel and plays it out one frame at a time, covering gaps
// and steering the delay. A put appends samples, or merges them after a short run of erasures, and
// drops the oldest beyond the bound. A get inserts noise or skips samples to approach the
// requested offset, synthesises what the ring lacks, copies the frame, fades it and updates the
// levels that decide the next get's delay changes. Both channels share read_pos and write_pos, so
// a skip moves them together. init must run before any command, because it sets up channel 0's
// storage.
constexpr int32_t level_reset = 18;
// The same level with 16 fraction bits: 1206885 >> 16 is 18, so level_reset and this value have to
// change together.
constexpr int32_t level_acc_reset = 1206885;
constexpr int16_t gain_unity = 32767;
// Gain change per sample. A fade from 32767 down to 0 takes 820 samples.
constexpr int16_t gain_step = 40;
constexpr int16_t fade_in_fast = 26214;
constexpr int16_t fade_in_limit = 32112;
constexpr int16_t level_factor = 23166;  // 0.707 in Q15
// The lines of each 10 ms frame (delay changes, synthesis, the levels) are traces, below the
// audio log's default threshold of 1: at 100 a second they would fill the client's log in
// a minute and a half. AUDIO tracing (threshold 0) shows them.
constexpr int frame_log_level = 0;
// Larger puts after a gap are appended: the merge writes up to 320 samples more than it gets.
constexpr int merge_most = 2400;

// Delay removal: above R, allowed while the output level is below the limit, at most this many.
struct removal_step {
  int32_t above;
  int16_t level_below;
  int32_t most;
};
// Ordered from the largest threshold down, because the search stops at the first match. A wanted
// removal of 17000 picks the 16000 row: output level below 183, at most 20 samples. In ascending
// order, everything above 9600 would stop at the last row's limits.
constexpr removal_step removal_table[] = {
    {19200, 327, 40}, {16000, 183, 20}, {12800, 101, 10}, {9600, 55, 10}};
constexpr int32_t removal_noise_split = 6400;

as_playout_buf_inst* from(alg_instance* alg) {
  return reinterpret_cast<as_playout_buf_inst*>(alg);
}

void set_channel(as_playout_channel* channel, int16_t* storage) {
  // One allocation holds ring, work area and overlap area back to back, so clearing
  // as_playout_channel_bytes from the ring pointer clears all three.
  channel->ring = storage;
  channel->work = storage + as_playout_ring;
  channel->overlap = storage + as_playout_ring + as_playout_work;
}

void release_block(as_playout_buf_inst* inst) {
  // Can be called with no block held; clearing the pointer keeps a second call from freeing it
  // again.
  if (inst->ch1_block) as_heap_allocator()->free(inst->ch1_block);
  inst->ch1_block = nullptr;
  inst->ch1_bytes = 0;
  inst->channel[1].ring = inst->channel[1].work = inst->channel[1].overlap = nullptr;
  inst->history_end[1] = nullptr;
}

int16_t abs_level(int16_t sample) {
  // The negation of -32768 does not fit in 16 bits, so it is held at 32767.
  return sample == -32768 ? int16_t{32767} : static_cast<int16_t>(sample < 0 ? -sample : sample);
}

int32_t track(int32_t acc, int16_t sample, int shift) {
  // Moves the 16.16 accumulator by 1/2^shift of its distance to the sample's magnitude. From
  // 1206885, a sample of 1000 at shift 8 adds 251285, which lifts the level from 18 to 22.
  const int64_t target = int64_t{abs_level(sample)} * 65536;
  return L40_to_L32(int64_t{acc} + ((target - acc) >> shift));
}

int16_t scale(int16_t sample, int32_t gain) {
  // Q15 product, rounded down: 1000 at gain 16384 gives 500, but at 32767 it gives 999. That is
  // why fade leaves samples untouched at full gain.
  return static_cast<int16_t>((int32_t{sample} * gain) >> 15);
}

int nalg() {
  return 3;
}

int alloc(const void*, const ALG_Fxns**, alg_mem_rec* records) {
  records[0] = {sizeof(as_playout_buf_inst), 128, alg_space_internal, alg_attr_persistent, nullptr};
  records[1] = {as_playout_channel_bytes, 8, alg_space_internal, alg_attr_persistent, nullptr};
  // Scratch memory, so nothing kept here may be expected to last from one command to a later one.
  records[2] = {as_playout_scratch_bytes, 8, alg_space_external, alg_attr_scratch, nullptr};
  return 3;
}

int free_records(alg_instance* alg, alg_mem_rec* records) {
  as_playout_buf_inst* inst = from(alg);
  std::copy(inst->records, inst->records + 3, records);
  // Channel 1's block comes from the heap and is not among the three records, so the host would
  // not free it.
  if (inst->mask != 1 && inst->ch1_block) release_block(inst);
  return 3;
}

int init(alg_instance* alg, const alg_mem_rec* records, alg_instance*, const void* params) {
  as_playout_buf_inst* inst = from(alg);
  const auto* create = static_cast<const as_playout_params*>(params);
  // The memset below would wipe the function table pointer that the host needs, so it is saved and
  // put back. The memset also nulls ch1_block, without which the reset at the end could free a
  // garbage pointer.
  const ALG_Fxns* fxns = inst->alg.fxns;
  std::memset(inst, 0, sizeof(*inst));
  inst->alg.fxns = fxns;
  std::copy(records, records + 3, inst->records);
  inst->decoder_id = create ? create->decoder_id : 0;
  as_log(inst->decoder_id, 1, "Instantiate Playout buffer for decoder object id = %d\n",
         inst->decoder_id);
  set_channel(&inst->channel[0], static_cast<int16_t*>(records[1].base));
  auto* scratch = static_cast<int16_t*>(records[2].base);
  // The scratch record holds an overlap area for each channel, followed by the area that get uses
  // for synthesis.
  inst->channel[0].overlap_scratch = scratch;
  inst->channel[1].overlap_scratch = scratch + as_playout_overlap_max;
  inst->ch1_copy = scratch + 2 * as_playout_overlap_max;
  // Comes last, because the reset clears the storage that set_channel has just attached to channel
  // 0.
  as_playout_buf_reset(inst);
  return 0;
}

// Keeps at most 3140 samples buffered before n more are appended: the oldest are skipped.
// Returns the samples dropped (of the ring and of the first new samples).
int32_t make_room(as_playout_buf_inst* inst, int n) {
  // n may be at most 3140, so that the excess never passes what is buffered and read_pos cannot
  // overtake write_pos. With 3000 buffered and n = 320, the excess is 180: the oldest 180 go and
  // 2820 stay.
  const int32_t excess = as_playout_buf_buffered(inst) + n - as_playout_buffered_max;
  if (excess <= 0) return 0;
  inst->read_pos = (inst->read_pos + excess) % as_playout_ring;
  inst->overflow_dropped += excess;
  as_log(inst->decoder_id, 3, "Playout buffer full, dropped %d samples\n", excess);
  return excess;
}

int32_t put(as_playout_buf_inst* inst, as_playout_put* record) {
  if (record->channel_mask != inst->mask) as_playout_buf(inst, record->channel_mask);
  int n = std::max(0, record->count);
  // Chosen after the mask change above, since both pointers depend on the mask and first_subband
  // it sets.
  int16_t* samples[2] = {
      record->channels ? record->channels->subband[inst->first_subband] : nullptr,
      record->channels && (inst->mask & 2) ? record->channels->subband[1] : nullptr};
  // If an active channel has no samples, the record counts as an empty put instead of leaving the
  // two channels out of step.
  if (n > 0 && (!samples[0] || ((inst->mask & 2) && !samples[1]))) n = 0;
  int32_t change = 0;
  // Merging needs a short run of erasures, 1 to 7, that has not yet faded to silence. Otherwise
  // the samples are appended.
  if (inst->erasures >= 1 && inst->erasures <= 7 && inst->fade_gain != 0 && n > 0 &&
      n <= merge_most) {
    const int32_t before = as_playout_buf_buffered(inst);
    change = as_playout_buf_merge(inst, samples, n);
    const int32_t written =
        (as_playout_buf_buffered(inst) - before + as_playout_ring) % as_playout_ring;
    // The merge wrote past the bound: the oldest samples go, as in an append.
    const int32_t excess = before + written - as_playout_buffered_max;
    if (excess > 0) {
      // Counted back from write_pos, which leaves exactly the newest 3140 samples. With 2000
      // buffered and 1300 written, the excess is 160.
      inst->read_pos =
          (inst->write_pos - as_playout_buffered_max + as_playout_ring) % as_playout_ring;
      inst->overflow_dropped += excess;
      as_log(inst->decoder_id, 3, "Playout buffer full, dropped %d samples\n", excess);
      change -= excess;
    }
  } else if (n > 0) {
    // Only the newest 3140 of a larger put can be kept: the rest is dropped with the ring.
    int skip = std::max(0, n - as_playout_buffered_max);
    if (skip > 0) {
      // With 500 buffered and a put of 3200, skip is 60 and the change is -560: the whole ring
      // goes, along with the first 60 new samples.
      change -= as_playout_buf_buffered(inst) + skip;
      inst->overflow_dropped += as_playout_buf_buffered(inst) + skip;
      as_log(inst->decoder_id, 3, "Playout buffer full, dropped %d samples\n",
             as_playout_buf_buffered(inst) + skip);
      // Emptying the ring has to wait until the count, the total and the log line have used the
      // buffered figure, which becomes 0 here.
      inst->read_pos = inst->write_pos;
    }
    change -= make_room(inst, n - skip);
    const int16_t* const from_samples[2] = {samples[0] + skip,
                                            samples[1] ? samples[1] + skip : nullptr};
    as_playout_buf_append(inst, from_samples, n - skip);
    ++inst->put_count;
    // A gain below 32112 means earlier audio was faded, so new audio is ramped up rather than
    // jumping to full level.
    if (inst->fade_gain < fade_in_limit) inst->fade_in_pending = 1;
  }
  inst->erasures = 0;
  record->offset_change = change;
  return 0;
}

void fade(as_playout_buf_inst* inst, int16_t* const out[2]) {
  const int channels = (inst->mask & 2) ? 2 : 1;
  int32_t gain = inst->fade_gain;
  if (inst->fade_out_pending) {
    int32_t g = gain;
    for (int c = 0; c < channels; ++c) {
      // Each channel restarts from the same gain, so both get the same ramp and the stereo balance
      // holds.
      g = gain;
      for (int i = 0; i < as_playout_frame; ++i) {
        // Once the ramp reaches 0 in mid-frame, noise takes over for the remaining samples.
        if (g == 0) {
          out[c][i] = scale(as_playout_buf_noise(inst), inst->noise_gain);
          continue;
        }
        out[c][i] = scale(out[c][i], g);
        g = std::max(0, g - gain_step);
      }
    }
    inst->fade_gain = static_cast<int16_t>(g);
    // One request fades one frame; a longer fade needs the flag set again, and continues from the
    // stored gain.
    inst->fade_out_pending = 0;
  } else if (!inst->fade_in_pending) {
    // Steady: at 0 the ring holds comfort noise, which keeps its own gain.
    if (gain > 0 && gain < gain_unity)
      for (int c = 0; c < channels; ++c)
        for (int i = 0; i < as_playout_frame; ++i) out[c][i] = scale(out[c][i], gain);
  } else {
    int32_t g = gain;
    bool done = false;
    for (int c = 0; c < channels; ++c) {
      g = gain;
      int start = 0;
      if (gain == 0) {
        // Output is read as_playout_lag samples behind read_pos, so the first samples of this
        // frame lie before it. They are replaced by noise, and the ramp starts after them.
        for (int i = 0; i < as_playout_lag; ++i)
          out[c][i] = scale(as_playout_buf_noise(inst), inst->noise_gain);
        start = as_playout_lag;
      }
      done = false;
      for (int i = start; i < as_playout_frame; ++i) {
        // After full gain is reached, the remaining samples pass unscaled.
        if (done) continue;
        out[c][i] = scale(out[c][i], g);
        g += gain_step;
        if (gain > fade_in_fast && g > 32766) {
          g = gain_unity;
          done = true;
        }
      }
      g = std::min<int32_t>(g, gain_unity);
    }
    inst->fade_gain = static_cast<int16_t>(g);
    if (done) inst->fade_in_pending = 0;
  }
}

int32_t get(as_playout_buf_inst* inst, as_playout_get* record) {
  // Levels above 127 count as 127, so the noise gain is at most 15; a level of 64 gives 8.
  inst->noise_gain = static_cast<int16_t>(std::min<int>(127, record->noise_level) / 8);
  // The decoder's figure, kept negatable.
  int32_t d = std::max(record->offset_adjustment, -INT32_MAX);
  const int16_t a = static_cast<int16_t>((int32_t{inst->output_level} * level_factor) >> 15);
  int32_t b = as_playout_buf_buffered(inst);
  int c = as_playout_frame;
  const int channels = (inst->mask & 2) ? 2 : 1;
  int16_t frame[2][as_playout_frame];
  int16_t* out[2] = {frame[0], frame[1]};
  int inserted = 0;
  if (a < inst->noise_level && d > 0) {
    // A positive offset asks for more delay. Each noise sample put in front is one sample fewer
    // taken from the ring, so the buffered audio lasts longer. Only done while the output is
    // quieter than the noise level.
    inserted = std::min<int32_t>(d, as_playout_frame);
    for (int ch = 0; ch < channels; ++ch) as_playout_buf_noise_fill(inst, out[ch], inserted);
    d -= inserted;
    c = as_playout_frame - inserted;
    as_log(inst->decoder_id, frame_log_level,
           "Playout buffer inject silence %d samples, current offset = %d\n", inserted, d);
  }
  int32_t most = 0;
  if (d < 0 && inst->put_count > 3) {
    const int32_t r_wanted = -d;
    bool allowed = false;
    bool matched = false;
    for (const removal_step& step : removal_table) {
      if (r_wanted > step.above) {
        // The first matching row decides alone: if its level test fails, nothing is removed in
        // this frame, even where a lower row would be considered.
        allowed = inst->output_level < step.level_below;
        most = step.most;
        matched = true;
        break;
      }
    }
    if (!matched) {
      allowed = a < inst->noise_level;
      most = r_wanted > removal_noise_split ? 10 : 5;
    }
    if (allowed) {
      // Leaves at least one whole frame in the ring, so a removal never causes synthesis. Wanting
      // 13000 with four samples more than a frame buffered removes 4 and leaves an offset of
      // -12996.
      const int32_t r = std::min({b - as_playout_frame, most, r_wanted});
      if (r > 0) {
        inst->read_pos = (inst->read_pos + r) % as_playout_ring;
        d += r;
        b -= r;
        as_log(inst->decoder_id, frame_log_level,
               "Playout buffer remove silence %d samples, new offset = %d\n", r, d);
      }
    }
  }
  int32_t synthesised = 0;
  if (c - b > 0) {
    // Has to precede the copy, which takes c samples from the ring however few were buffered.
    synthesised = c - b;
    int16_t* synth[2] = {inst->ch1_copy, inst->ch1_copy + as_playout_frame};
    as_playout_buf_synthesise(inst, synth, synthesised);
    as_log(inst->decoder_id, frame_log_level, "Playout buffer synthesized_speech req %d samples\n",
           synthesised);
  }
  for (int ch = 0; ch < channels; ++ch) {
    const int16_t* ring = inst->channel[ch].ring;
    int position = (inst->read_pos - as_playout_lag + as_playout_ring) % as_playout_ring;
    for (int i = 0; i < c; ++i) {
      // The inserted noise fills the start of the frame and the ring's c samples the rest;
      // together they make exactly one frame.
      out[ch][inserted + i] = ring[position];
      position = position + 1 == as_playout_ring ? 0 : position + 1;
    }
  }
  // Moved only after every channel is copied, because they all read from the same position.
  inst->read_pos = (inst->read_pos + c) % as_playout_ring;
  // Fading precedes the level tracking, so the levels describe what is actually played. Only the
  // first output channel is measured.
  fade(inst, out);
  for (int i = 0; i < as_playout_frame; ++i)
    inst->output_acc = track(inst->output_acc, frame[0][i], inst->level_shift);
  inst->output_level = static_cast<int16_t>(inst->output_acc >> 16);
  if (c == b) {
    // Shift 15 makes the noise level follow 128 times more slowly than the output level does at
    // its reset shift of 8. An output level of 183 or more leaves it unchanged.
    for (int i = 0; i < as_playout_frame && inst->output_level < 183; ++i)
      inst->noise_acc = track(inst->noise_acc, frame[0][i], 15);
    inst->noise_level = static_cast<int16_t>(inst->noise_acc >> 16);
  }
  as_log(inst->decoder_id, frame_log_level,
         "Playout buff advance_in_buffer =%d, maximum_advancement = %d, NoiseSTAQ15 =%d, "
         "OutputSTAQ15 =%d, fade_gainQ15 = %d\n",
         d, most, int32_t{inst->noise_level}, int32_t{inst->output_level},
         int32_t{inst->fade_gain});
  if (record->tick) {
    // Without a tick the frame is still consumed and counted; it is just not written anywhere.
    for (int ch = 0; ch < channels; ++ch) {
      int16_t* slot = record->tick->data[ch + inst->first_subband];
      if (slot) std::memcpy(slot, frame[ch], sizeof(frame[ch]));
    }
  }
  // Returns the part of the adjustment still to be done, for the caller to pass in again.
  record->offset_adjustment = d;
  record->synthesised = static_cast<int16_t>(synthesised);
  return synthesised;
}

int32_t control(alg_instance* alg, int32_t command, void* argument) {
  as_playout_buf_inst* inst = from(alg);
  switch (command) {
    case as_playout_cmd_put:
      return put(inst, static_cast<as_playout_put*>(argument));
    case as_playout_cmd_get:
      return get(inst, static_cast<as_playout_get*>(argument));
    case as_playout_cmd_buffered:
      static_cast<as_playout_buffered*>(argument)->samples = as_playout_buf_buffered(inst);
      return 0;
    case as_playout_cmd_reset:
      as_playout_buf_reset(inst);
      return 0;
    default:
      // Unknown commands change nothing.
      return -1;
  }
}

}  // namespace

const ALG_Fxns as_playout_buf_alg = {&as_playout_buf_alg, nullptr, alloc,   control, nullptr,
                                     free_records,        init,    nullptr, nalg};

void as_playout_buf(as_playout_buf_inst* inst, uint32_t mask) {
  // Released first, so repeated calls cannot leak channel 1's block.
  release_block(inst);
  if ((mask & 3) == 0)
    os_exitf(
        "!!error!! please send an audio PCM stream with a non 0 nr of channels to "
        "as_yad_playout_buf\n");
  inst->mask = mask & 3;
  inst->first_subband = 0;
  if (inst->mask != 3) {
    // A channel-1-only mask plays through channel 0's storage but carries channel 1's samples.
    inst->first_subband = inst->mask == 2 ? 1 : 0;
    inst->mask = 1;
    return;
  }
  auto* block = static_cast<int16_t*>(as_heap_allocator()->alloc(as_playout_channel_bytes));
  if (!block) {
    os_errorf(
        "as_playout_buf: insufficient external heap memory data to instantiate all the playout "
        "buffer channels\n");
    // Falls back to playing the first channel alone. The stored mask now differs from a
    // two-channel put's mask, so the next such put tries the allocation again.
    inst->mask = 1;
    return;
  }
  inst->ch1_block = block;
  inst->ch1_bytes = as_playout_channel_bytes;
  set_channel(&inst->channel[1], block);
  inst->history_end[1] = inst->channel[1].work + as_playout_work;
  inst->channel[1].period = inst->history_end[1] - inst->period_len;
  // Channel 1 joins at the shared ring positions, so whatever is already buffered for channel 0 is
  // matched by silence here.
  std::memset(block, 0, as_playout_channel_bytes);
}

int32_t as_playout_buf_buffered(const as_playout_buf_inst* inst) {
  // Adding the ring size keeps the difference positive after write_pos has wrapped. Equal
  // positions mean empty, so the fill has to stay below as_playout_ring.
  return (inst->write_pos - inst->read_pos + as_playout_ring) % as_playout_ring;
}

void as_playout_buf_reset(as_playout_buf_inst* inst) {
  inst->erasures = 0;
  inst->fade_gain = gain_unity;
  inst->history_end[0] = inst->channel[0].work + as_playout_work;
  std::memset(inst->channel[0].ring, 0, as_playout_channel_bytes);
  // Back to one channel; the next two-channel put allocates the second again. overflow_dropped is
  // not cleared here and keeps counting across resets.
  release_block(inst);
  inst->mask = 1;
  inst->first_subband = 0;
  inst->read_pos = inst->write_pos = 0;
  inst->put_count = 0;
  inst->level_shift = 8;
  inst->output_level = inst->noise_level = level_reset;
  inst->output_acc = inst->noise_acc = level_acc_reset;
  inst->fade_out_pending = inst->fade_in_pending = 0;
  inst->noise_r1 = 0x5A5A;
  inst->noise_r3 = 111;
  inst->noise_r2 = 0xFFFF;
  inst->pitch = as_playout_pitch_min;
  inst->period_len = as_playout_pitch_min;
  inst->overlap_len = as_playout_pitch_min / 4;
  inst->period_read = 0;
}
