// The per-thread line scratch buffer.
#include "video/vutil/vutil_scratch.h"

uint8_t* vutil_line_scratch() {
  alignas(16) static thread_local uint8_t buffer[vutil_line_scratch_bytes];
  return buffer;
}
