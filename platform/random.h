// platform/random.h: random bytes for ids, tags, nonces, SSRCs and initial
// sequence numbers. The real source is the kernel's (getrandom); tests may put a
// deterministic source in its place.
// Threads: any thread.
#pragma once
#include <cstddef>
#include <cstdint>

void platform_random_bytes(void* buffer, size_t length);
uint32_t platform_random_u32();

// Test seam: replaces the source (null restores getrandom).
using platform_random_source = void (*)(void* context, void* buffer, size_t length);
void platform_random_set_source(platform_random_source source, void* context);
