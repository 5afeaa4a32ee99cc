// devices/yuv_to_rgb_internal.h: the hook through which yuv420_rgb32_init reaches the AVX2
// bodies, and the SSE2 row those bodies finish a row's last pixels with.
#pragma once
#include <cstdint>

#include "devices/canvas.h"

// The BT.601 constants every body uses (the high half of the operand times 8 and these).
constexpr int16_t yuv_luma_factor = 9576;
constexpr int16_t yuv_v_to_red = 13123;
constexpr int16_t yuv_u_to_green = -3218;
constexpr int16_t yuv_v_to_green = -6686;
constexpr int16_t yuv_u_to_blue = 16591;

// The SSE2 row with plain stores (any destination, any width).
void yuv420_rgb32_row_sse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                           uint8_t* destination);
// The AVX2 level (yuv_to_rgb_avx2.cpp); yuv420_rgb32_init calls it when the flag word holds
// AVX2.
void yuv420_rgb32_init_avx2(yuv420_rgb32_kernels* table);
