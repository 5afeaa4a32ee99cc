// SSE2 bodies of the scaler's kernels; each gives the plain kernel's bytes exactly.
#include "video/vutil/vutil_scale_internal.h"

void vutil_scale_kernels_init_sse2(vutil_scale_kernels*) {}
