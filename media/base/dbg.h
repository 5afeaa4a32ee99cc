// media/base/dbg.h: per-thread trace rings, their dumps, the debug print hook and flags.
// Every media thread keeps a small ring of 16-byte records noting what it is doing; when the
// process dies through os_exitf the crash handler dumps every registered ring, showing the
// last steps of each media thread.
// Threads: a ring is written only by its own thread (through the trace calls below, which
// find it in the thread's slot, os_thread_ring) and read by the dumps from any thread; the
// words are accessed atomically, so a dump taken while a thread writes may show a record
// half new, never a torn word. Registration may come from any thread; dump_all takes no
// lock (it runs on the crash path).
#pragma once
#include <cstdint>
#include <cstdio>

#include "media/base/custom_format.h"

// One trace record. word[0]: dbg_time in the high 16 bits, the ring's sequence number in the
// low 16 bits. word[1..3]: three values; or one or two values then a label of 8 or 4
// characters; or a 12-character label. Labels are blank-padded and kept in byte order.
struct dbg_record {
  uint32_t word[4];
};

// A ring: this header and, just after it in the same block, `entries` records.
struct dbg_buffer {
  dbg_record* records;
  int32_t entries;  // a power of two
  uint32_t write_index;
  uint32_t sequence;
  uint32_t magic;  // dbg_buffer_magic
  uint32_t reserved[2];
};

constexpr uint32_t dbg_buffer_magic = 0x2DEAD456u;
constexpr int dbg_buffer_registered_max = 8;
// Entries beyond this are refused: a ring is a debugging aid, not a log.
constexpr int32_t dbg_buffer_entries_max = 1 << 20;
// The 16-bit debug time shown in records and dump headers; nothing in this system advances
// it, so it reads 0.
constexpr uint16_t dbg_time = 0;

// A ring of `entries` (a power of two) zeroed records, registered for dump_all when fewer
// than 8 rings are; an unregistered ring works the same. Null (and an os_errorf) when
// `entries` is not a power of two up to dbg_buffer_entries_max or memory is exhausted.
[[nodiscard]] dbg_buffer* dbg_buffer_create(int32_t entries);
// Frees a ring that is not registered (a registered one may be dumped at any time and
// stays: false). Its thread must no longer write it.
[[nodiscard]] bool dbg_buffer_destroy(dbg_buffer* ring);
int dbg_buffer_registered_count();

// Appends one record to `ring` (nothing for a null ring or one without records).
void dbg_buffer_write(dbg_buffer* ring, uint32_t word1, uint32_t word2, uint32_t word3);

// Trace points: write into the calling thread's ring; threads without one write nothing.
void dbg_trace(const char* label);                                    // 12-character label
void dbg_trace1(uint32_t value, const char* label);                   // 8-character label
void dbg_trace2(uint32_t first, uint32_t second, const char* label);  // 4-character label
void dbg_trace3(uint32_t first, uint32_t second, uint32_t third);

// Receives each line of a dump.
using dbg_text_fn = void (*)(void* context, const char* text);

// Every registered ring, in registration order, as dbg_buffer_dump does.
void dbg_buffer_dump_all(dbg_text_fn callback, void* context);
// "\ndbg_buffer at <ring>, <n> entries dbg_time=<t>\n", then one line per record in storage
// order (index 0 first, not oldest first): the four words, then words 1 to 3 as 12
// characters. A null ring or one without records: "*** no dbg_buffer?? <ring> 0?\n".
void dbg_buffer_dump(const dbg_buffer* ring, dbg_text_fn callback, void* context);

constexpr int dbg_line_bytes = 96;
struct dbg_line {
  char text[dbg_line_bytes];
};
// The dump as lines: a heading, one line per record, an empty line; as many as
// `line_count` holds. Returns the lines written.
int dbg_buffer_dump_lines(const dbg_buffer* ring, dbg_line* lines, int line_count);
// The same lines written to an open file, then flushed.
void dbg_buffer_dump_file(const dbg_buffer* ring, FILE* file);

// Formats (cut to dbg_message_bytes) and prints the text to standard output as it is.
constexpr int dbg_message_bytes = 240;
void dbg_printv(const char* format, custom_args arguments);
template <typename... Args>
void dbg_printf(custom_format_for<Args...> format, const Args&... arguments) {
  const std::array<custom_arg, sizeof...(Args)> list{custom_make_arg(arguments)...};
  dbg_printv(format.text(), list);
}
template <typename... Args>
void dbg_console_printf(custom_format_for<Args...> format, const Args&... arguments) {
  const std::array<custom_arg, sizeof...(Args)> list{custom_make_arg(arguments)...};
  dbg_printv(format.text(), list);
}

// The start-up debug print flag (the prints of as_init and cpu_detect_features) and the
// second debug flag (read by the enhancement filter). Both start at 0.
void dbg_set_print_enable(uint8_t flag);
bool dbg_print_enabled();
void dbg_set_flag2(uint8_t flag);
bool dbg_flag2();

// The debug print hook for modules that print statistics; vs_init installs the video
// engine's. dbg_hook_call does nothing while none is set.
using dbg_hook_fn = void (*)(int level, const char* text);
void dbg_set_hook(dbg_hook_fn hook);
void dbg_hook_call(int level, const char* text);
