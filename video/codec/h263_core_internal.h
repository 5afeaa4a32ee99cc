// video/codec/h263_core_internal.h: the SIMD table fillers of h263_core (private).
#pragma once
#include "video/codec/h263_core.h"

// Replaces the half-pel kernel slots with SSE2 bodies.
void h263_core_init_sse2(h263_core_table* table);
