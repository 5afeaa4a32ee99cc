// video/vutil/vutil_scratch.h: the line scratch buffer that line drawing fills with its value
// and the scaler's coefficient fetch copies a table into. One per thread, so drawing and
// scaling on different threads never overwrite each other's contents.
#pragma once
#include <cstdint>

constexpr int vutil_line_scratch_bytes = 2048;

// The calling thread's buffer, 16-byte aligned.
uint8_t* vutil_line_scratch();
