// shared/http_stack/deflate_stream.h: compresses data held in memory, or pulled
// from a reader, with deflate (RFC 1951, level 5, 8 KB window) and writes it
// through the caller's write function as a gzip member (RFC 1952), a zip archive
// (PKWARE APPNOTE, optionally with traditional PKWARE encryption) or raw deflate.
// The embedded HTTP server's response compression asks for the gzip form.
// Output reaches the write function in 2048-byte pieces (the gzip header in one
// 10-byte piece, the rest of the last piece at close).
// Threads: a stream belongs to one thread; streams share only constant tables.
// The last-result value and the fault hook are module-wide and atomic.
#pragma once
#include <cstddef>
#include <cstdint>

// Result codes.
constexpr uint32_t deflate_stream_ok = 0;
// The engine failed one of its consistency checks (deflate_stream_last_error
// names it), or a zip record could not be written whole.
constexpr uint32_t deflate_stream_entry_failed = 0x400;
// Null handle, empty entry name, memory input without data or of length 0, an
// entry the framing cannot hold.
constexpr uint32_t deflate_stream_bad_argument = 0x10000;
constexpr uint32_t deflate_stream_not_compressor = 0x80000;

// Framing flags.
constexpr uint32_t deflate_stream_gzip = 1;
constexpr uint32_t deflate_stream_zip = 2;
constexpr uint32_t deflate_stream_raw = 4;  // neither of the two: bare deflate

constexpr uint32_t deflate_stream_kind_compressor = 2;

// Receives output bytes; it cannot refuse them: a sink that cannot take them
// records that itself.
using deflate_stream_write_function = void (*)(void* user, const uint8_t* bytes, size_t length);
// Gives the next piece of an entry's input; a length of 0 ends the input.
using deflate_stream_read_function = void (*)(void* user, const uint8_t** data, size_t* length);

struct deflate_compressor;  // defined in deflate_stream.cpp

// The handle: its kind is always deflate_stream_kind_compressor for a stream
// this module made; functions given another kind answer 0x80000.
struct DeflateStream {
  uint32_t kind;
  deflate_compressor* compressor;
};

// A password (null or empty for none) encrypts zip entries. With the gzip flag
// the 10-byte gzip header is written at once. Null when memory runs out or when
// the flags ask for both gzip and zip.
[[nodiscard]] DeflateStream* deflate_stream_create(deflate_stream_write_function write, void* user,
                                                   const char* password, uint32_t flags);
// Compresses the whole buffer as one entry; a null name becomes "noname" and
// backslashes in a name become slashes. A gzip stream takes one entry only.
[[nodiscard]] uint32_t deflate_stream_write(DeflateStream* stream, const void* data, size_t length,
                                            const char* name);
// The same, with the input pulled from `read` until it gives a length of 0.
[[nodiscard]] uint32_t deflate_stream_write_from(DeflateStream* stream, void* reader_user,
                                                 deflate_stream_read_function read, const char* name);
// Writes the zip central directory or the gzip trailer, flushes the last piece
// and frees the stream, whatever the result (a handle of another kind is left alone).
[[nodiscard]] uint32_t deflate_stream_close(DeflateStream* stream);

// The result of the latest call of any stream, and the engine's text for the
// latest failed entry (empty when none failed).
uint32_t deflate_stream_last_result();
const char* deflate_stream_last_error();

// Test seam: asked at every deflate block; a non-null text fails the entry
// with 0x400 and that text. Null removes the hook.
using deflate_stream_fault_hook = const char* (*)(void* context);
void deflate_stream_set_fault_hook(deflate_stream_fault_hook hook, void* context);
