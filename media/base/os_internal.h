// media/base/os_internal.h: what the sources of the OS layer share, not for other modules.
#pragma once

// Writes `text` to standard output and flushes it at once: the fatal path ends with _exit,
// which would drop anything still buffered.
void os_write_text(const char* text);
