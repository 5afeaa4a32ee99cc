// audio/g7221_core.h: the signal-processing core that the G.722.1 encoder and decoder share:
// the forward and inverse DCT-IV with MLT analysis and synthesis for 320 (7 kHz) and 640
// (14 kHz) samples, the encoder's envelope, and the categorisation that turns region powers
// and a bit budget into quantiser categories.
// Threads: pure functions on the caller's buffers; the tables are constant.
#pragma once
#include <cstdint>

constexpr int g7221_max_regions = 28;
constexpr int g7221_max_length = 640;
constexpr int g7221_max_control_possibilities = 32;
// The most 16-bit words a frame can have: its bit count is a signed 16-bit value.
constexpr int g7221_max_frame_words = 2047;

// Inverse DCT-IV of `length` (320 or 640) coefficients into `output`.
void g7221_idct4(const int16_t* input, int16_t* output, int length);
// Forward DCT-IV of `length` windowed values into `output` (the 320-point one adds its bias).
void g7221_dct4(const int16_t* input, int16_t* output, int length);

// Windows `history` and `new_samples` (`length` each) into the forward transform's input,
// scales it by the frame's block-floating-point shift, transforms it into `coefficients` and
// replaces the history with the new samples. Returns the shift.
int16_t g7221_mlt_analysis(const int16_t* new_samples, int16_t* history, int16_t* coefficients,
                           int length);

// The envelope of `regions` regions: each region's power index (for the frame's `shift`) and
// its code, right-aligned in `codes` with its length in `code_bits` (region 0: 5 bits).
// Returns the envelope's bits.
int16_t g7221_region_power(const int16_t* coefficients, int16_t shift, int regions,
                           int16_t* power_index, uint16_t* codes, int16_t* code_bits);

// Inverse transform, removal of the frame's shift, windowed overlap-add with `old_samples`
// (length / 2), which then take the second half of the new transform.
void g7221_mlt_synthesis(const int16_t* coefficients, int16_t* old_samples, int16_t* output,
                         int length, int16_t shift);

// Initial categories of `regions` regions and the ordered list of `control_possibilities` - 1
// category changes (region numbers) for `available_bits`.
void g7221_categorise(int16_t available_bits, int regions, int control_possibilities,
                      const int16_t* power_index, int16_t* categories, int16_t* balances);
