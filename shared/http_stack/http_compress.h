// shared/http_stack/http_compress.h: response compression for the embedded HTTP
// server: a pool of output buffers sized once at start-up, and one call that
// compresses a page into such a buffer through a DeflateStream.
// Threads: any request thread may take, give and compress; a take waits while
// every buffer is out (the semaphore bounds concurrent compressions to the pool
// size). The free list has its own mutex. Log category "HTTP".
// Lock order: the list's mutex -> log mutex.
#pragma once
#include <cstddef>
#include <cstdint>

struct http_compress_buffer;  // defined in http_compress.cpp

// Output forms of http_compress_response.
constexpr uint32_t http_compress_form_gzip = 0;
constexpr uint32_t http_compress_form_zip = 1;
constexpr uint32_t http_compress_form_raw = 2;

// Registers the "HTTP" log category and allocates up to `count` buffers of
// `size` bytes; the first failed allocation ends the pool there (0 buffers
// disables compression). Needs the list module (list_module_init).
void http_compress_init(uint32_t count, uint32_t size);
// Frees the pool (every buffer must have been given back); init may follow.
void http_compress_shutdown();
// The number of buffers the pool was given.
uint32_t http_compress_buffer_count();

// A free buffer, waiting until one is given back; null at once when the pool
// has none at all.
[[nodiscard]] http_compress_buffer* http_compress_take_buffer();
void http_compress_give_buffer(http_compress_buffer* buffer);
uint8_t* http_compress_buffer_data(http_compress_buffer* buffer);

// Compresses `length` bytes of `data` into the buffer as one unnamed entry in
// `form`. 1 when the output fitted (fewer bytes than the buffer size) and the
// stream reported no failure; 0 otherwise, and for an unknown form. Output
// past the buffer is cut, never written; *produced (may be null) is the number
// of bytes the stream produced, which may exceed the buffer size.
[[nodiscard]] int http_compress_response(size_t* produced, http_compress_buffer* buffer, uint32_t form,
                                         const void* data, size_t length);
