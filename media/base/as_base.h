// media/base/as_base.h: what the audio codecs and devices reach of the audio engine without
// its table or run loop: the engine mutex, the engine's allocator, the media clock's reads and
// the log with its traced-object budget and error reports. The engine (media/engine/astream.h)
// includes this header; as_init stores the mutex and the allocator.
//
// Threads: any. Logging and the error call-up run on the calling thread.
#pragma once
#include <array>
#include <cstdint>

#include "media/base/custom_format.h"

struct mmgr_fxns;
struct os_mutex;

// --- Lock ---

// "as_mutex": null before as_init (the OS layer's lock calls ignore a null mutex).
os_mutex* as_mutex();

// --- Logging and reports ---

using as_log_fn = void (*)(int32_t id, int32_t level, const char* text);
using as_error_fn = void (*)(int32_t id, int32_t code);

// Log lines are formatted into this many characters (terminator included).
constexpr int as_log_line_bytes = 1024;
constexpr int32_t as_trace_level_initial = 1;

void as_set_log_callback(as_log_fn callback);
void as_set_trace_level(int32_t level);
void as_set_error_callback(as_error_fn callback);

// A line reaches the log call-up when its level, compared unsigned, is at least the trace
// level; otherwise, while the traced object's budget lasts, a line of that object passes at
// level 3 and spends one message of the budget (also when no call-up is set).
void as_logv(int32_t id, int32_t level, const char* format, custom_args arguments);
template <typename... Args>
void as_log(int32_t id, int32_t level, custom_format_for<Args...> format,
            const Args&... arguments) {
  const std::array<custom_arg, sizeof...(Args)> list{custom_make_arg(arguments)...};
  as_logv(id, level, format.text(), list);
}
// A ready text (never read as a format), under the same rules.
void as_log_text(int32_t id, int32_t level, const char* text);

// Traced id and its budget; logs "Traced object id =..., nr messages =..., as_trace_level =
// ..." at level 3 with id 0.
void as_set_traced_object(int32_t id, int32_t count);
// Calls the error and event call-up with (id, code) when one is set.
void as_report_error(int32_t id, int32_t code);

// --- Memory ---

// The engine's allocator: the default memory manager, stored by as_init (the tick buffers,
// the audio heaps and the sample store take their memory from it). Null before as_init.
mmgr_fxns* as_mem_allocator();
// Tests only: replaces the allocator. Set before as_init to have the engine's own memory
// come from `table`; null lets as_init store the default again.
void as_mem_set_allocator(mmgr_fxns* table);

// --- Time ---

// The media clock at 8 kHz (the audio system time) and at 90 kHz, low 32 bits.
uint32_t as_system_time();
uint32_t as_get_time();

// --- For the engine's start and its tests ---

// Stores `mutex` as as_mutex and returns the one it replaces.
os_mutex* as_base_exchange_mutex(os_mutex* mutex);
// Stores `table` as the allocator unless one is already set (a test's).
void as_base_default_allocator(mmgr_fxns* table);
// Forgets the call-ups, the trace level and the traced object.
void as_log_reset_for_tests();
