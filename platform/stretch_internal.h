// platform/stretch_internal.h: what the stretch's bodies share: the job, the overlap spans of
// the area-averaging stretch, and the hook to its AVX2 body (window_stretch_avx2.cpp).
#pragma once
#include <cstdint>
#include <vector>

#include "platform/window.h"

// Overlap of target column/row `u` (of `target` units) with source pixels, in units of
// 1 / target of a source pixel: the first source pixel, and a weight per source pixel.
struct stretch_span {
  int32_t first, count;
  int32_t weights_at;  // index into the weights vector
};

// The spans of target columns (or rows) [from, to) of `target` over `source` pixels; the
// weights of one span sum to `source`.
void stretch_build_spans(int32_t target, int32_t source, int32_t from, int32_t to,
                         std::vector<stretch_span>* spans, std::vector<uint32_t>* weights);

struct stretch_job {
  uint32_t* destination;
  int32_t dest_stride;
  platform_rect target;  // the whole target
  platform_rect drawn;   // the clipped part
  const uint8_t* source;
  int32_t width, height, stride_bytes;
};

// The area-averaging stretch with AVX2, the same pixels as the plain body; false (nothing
// written) when the picture is beyond its bounds (a source of more than 2^23 pixels, or a
// target wider than 32767), which the plain body then takes.
bool stretch_halftone_avx2(const stretch_job& job);
