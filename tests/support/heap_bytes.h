// tests/support/heap_bytes.h: the bytes the process's heap holds live now, for tests that
// check a long run does not keep what it makes. Under a sanitizer the count is its
// allocator's (freed blocks waiting in its quarantine are not live, though they stay in RSS);
// otherwise glibc's. Threads: any.
#pragma once
#include <malloc.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TB_HEAP_BYTES_FROM_SANITIZER 1
#endif
#endif
#if !defined(TB_HEAP_BYTES_FROM_SANITIZER) && \
    (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define TB_HEAP_BYTES_FROM_SANITIZER 1
#endif
#ifdef TB_HEAP_BYTES_FROM_SANITIZER
#include <sanitizer/allocator_interface.h>
#endif

inline size_t heap_bytes_live() {
#ifdef TB_HEAP_BYTES_FROM_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}
