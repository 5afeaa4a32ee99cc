// audio/g7221_core.h: the signal-processing core that the G.722.1 encoder and decoder share:
// the inverse DCT-IV and MLT synthesis for 320 (7 kHz) and 640 (14 kHz) samples, and the
// categorisation that turns region powers and a bit budget into quantiser categories.
// Threads: pure functions on the caller's buffers; the tables are constant.
#pragma once
#include <cstdint>

constexpr int g7221_max_regions = 28;
constexpr int g7221_max_length = 640;
constexpr int g7221_max_control_possibilities = 32;

// Inverse DCT-IV of `length` (320 or 640) coefficients into `output`.
void g7221_idct4(const int16_t* input, int16_t* output, int length);

// Inverse transform, removal of the frame's shift, windowed overlap-add with `old_samples`
// (length / 2), which then take the second half of the new transform.
void g7221_mlt_synthesis(const int16_t* coefficients, int16_t* old_samples, int16_t* output,
                         int length, int16_t shift);

// Initial categories of `regions` regions and the ordered list of `control_possibilities` - 1
// category changes (region numbers) for `available_bits`.
void g7221_categorise(int16_t available_bits, int regions, int control_possibilities,
                      const int16_t* power_index, int16_t* categories, int16_t* balances);
