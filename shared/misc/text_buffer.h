// shared/misc/text_buffer.h: the bounded text accumulator that status pages, SIP
// and SDP writers append to, and the small bounded string helpers beside it
// (8-bit copy, UTF-16 length, compare and copy).
// Threads: a TextBuffer is not locked; its writer owns it. The helpers keep no state.
// Ownership: a TextBuffer never owns or frees its storage.
#pragma once
#include <cstddef>
#include <cstdint>

// {data, size, length}. While data is present and size > 0, length <= size - 1
// and data[length] is NUL after every append. With data null nothing is stored
// and length grows by what would have fitted, so a null buffer with a size
// measures text without keeping it.
struct TextBuffer {
  char* data;      // caller's storage, or null
  int32_t size;    // capacity in bytes, terminating NUL included
  int32_t length;  // bytes stored (or counted, with data null)
};

// An empty TextBuffer over caller storage; sizes past INT32_MAX are cut to it.
// The storage is not touched until the first append.
TextBuffer text_buffer_over(char* storage, size_t size);
template <size_t N>
TextBuffer text_buffer_over(char (&storage)[N]) {
  return text_buffer_over(storage, N);
}

// Bytes that can still be appended before the terminator (size - length - 1,
// or 0 when that is not positive).
size_t text_buffer_room(const TextBuffer* buffer);

// Appends up to `count` bytes, cut to what fits (size - length - 1 when that is
// positive, else 0), and NUL-terminates when size > 0, even for 0 bytes.
// Returns the bytes stored (counted, with data null).
uint32_t text_buffer_append(TextBuffer* buffer, const char* bytes, size_t count);

// Appends a NUL-terminated string (null appends nothing). Returns the bytes stored.
uint32_t text_buffer_puts(TextBuffer* buffer, const char* string);

// text_buffer_append in the shape of a print sink (print_engine.h): `buffer` is
// the TextBuffer.
void text_buffer_sink(void* buffer, const char* bytes, size_t count);

// Copies at most size - 1 bytes of `source` and always terminates when size > 0.
// Returns the bytes copied (0 for size 0 or a null source).
size_t copy_string_bounded(char* destination, size_t size, const char* source);

// UTF-16 strings are zero-terminated arrays of char16_t. A null string reads as
// empty.
size_t wide_strlen(const char16_t* string);
// -1, 0 or 1, comparing units as unsigned 16-bit values up to the first
// difference or the common terminator.
int wide_strcmp(const char16_t* first, const char16_t* second);
// Copies at most size_bytes / 2 - 1 units and always terminates when there is
// room for the terminator. Returns the units copied.
size_t wide_copy_bounded(char16_t* destination, size_t size_bytes, const char16_t* source);
