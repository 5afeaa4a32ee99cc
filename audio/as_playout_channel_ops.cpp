// audio/as_playout_channel_ops.cpp: two-channel sample helpers beside the playout buffer's own
// steps (scaling, gain ramps, ring and period-buffer copies). Nothing in the buffer calls them.
#include <algorithm>

#include "audio/as_playout_buf.h"

namespace {

// A gain of 32767 is just under one: 1000 becomes 999, because the shift rounds down.
int16_t scaled(int16_t sample, int32_t gain) {
  return static_cast<int16_t>((int32_t{sample} * gain) >> 15);
}

void scale(int16_t* const channels[2], uint32_t mask, int n, int16_t gain) {
  for (int ch = 0; ch < 2; ++ch)
    if (mask & (1u << ch))
      for (int i = 0; i < n; ++i) channels[ch][i] = scaled(channels[ch][i], gain);
}

int16_t ramp_down(as_playout_buf_inst* inst, int16_t* const channels[2], uint32_t mask, int n,
                  int16_t gain, int16_t step) {
  int32_t end = gain;
  for (int ch = 0; ch < 2; ++ch) {
    if (!(mask & (1u << ch))) continue;
    int32_t g = gain;
    for (int i = 0; i < n; ++i) {
      // With gain 1000 and step 400, three samples are scaled by 1000, 600 and 200, and noise
      // starts at the fourth.
      if (g == 0) {
        as_playout_buf_noise_fill(inst, channels[ch] + i, n - i);
        break;
      }
      channels[ch][i] = scaled(channels[ch][i], g);
      g = std::max(0, g - step);
    }
    end = g;
  }
  return static_cast<int16_t>(end);
}

// Samples past the returned count are left untouched, at full level. *gain is stored only after
// the loop, so that the second channel starts from the same gain as the first.
int ramp_up(int16_t* const channels[2], uint32_t mask, int n, int16_t* gain, int16_t step) {
  int done = n;
  int32_t end = *gain;
  for (int ch = 0; ch < 2; ++ch) {
    if (!(mask & (1u << ch))) continue;
    int32_t g = *gain;
    int i = 0;
    for (; i < n && g < 32767; ++i) {
      channels[ch][i] = scaled(channels[ch][i], g);
      g = std::min(32767, g + step);
    }
    done = i;
    end = g;
  }
  *gain = static_cast<int16_t>(end);
  return done;
}

// Unlike ramp_up, this goes on multiplying by 32767 once the top is reached.
int16_t ramp_up_from(int16_t* const channels[2], uint32_t mask, int start, int n, int16_t gain,
                     int16_t step) {
  int32_t end = gain;
  for (int ch = 0; ch < 2; ++ch) {
    if (!(mask & (1u << ch))) continue;
    int32_t g = gain;
    for (int i = start; i < n; ++i) {
      channels[ch][i] = scaled(channels[ch][i], g);
      g = std::min(32767, g + step);
    }
    end = g;
  }
  return static_cast<int16_t>(end);
}

void ring_read(const int16_t* ring, int size, int end, int16_t* out, int n) {
  // The second modulo handles a negative start: end 100 with n 780 in a ring of 3200 gives -680,
  // then 2520.
  int position = ((end - n) % size + size) % size;
  for (int i = 0; i < n; ++i) {
    out[i] = ring[position];
    if (++position == size) position = 0;
  }
}

// *position must enter within 0..size - 1, because the wrap tests for equality only.
void ring_write(int16_t* ring, int size, int* position, const int16_t* in, int n) {
  for (int i = 0; i < n; ++i) {
    ring[*position] = in[i];
    if (++*position == size) *position = 0;
  }
}

void period_read(const int16_t* period, int length, int* read, int16_t* out, int n) {
  for (int i = 0; i < n; ++i) {
    out[i] = period[*read];
    if (++*read >= length) *read = 0;
  }
}

}  // namespace

// Positional, in the member order of the struct; the signatures all differ, so swapped entries do
// not compile. The concealment code reaches its ring and period copies through this table.
const as_playout_buf_channel_ops_table as_playout_buf_channel_ops = {
    scale, ramp_down, ramp_up, ramp_up_from, ring_read, ring_write, period_read};
