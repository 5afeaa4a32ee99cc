/*
 * Compresses responses into a fixed set of output buffers made at start-up, so the pool bounds the
 * memory used. Init puts the buffers on a free list and posts a semaphore once for each; a take
 * waits on the semaphore and then pops, a give appends and then posts. http_compress_response runs
 * a deflate stream over the data, and the stream's callback collects the output in the taken
 * buffer and counts it. The pool is one process-wide pointer, so init and shutdown must not run
 * beside the other calls.
 */
#include "shared/http_stack/http_compress.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/semaphore.h"
#include "shared/http_stack/deflate_stream.h"
#include "shared/misc/list.h"
#include "shared/misc/log_output.h"

struct http_compress_buffer {
  ListNode node;
  uint8_t* data;
  size_t size;
};

namespace {

struct compress_pool {
  List free_buffers;
  platform_semaphore available{0};
  uint32_t allocated = 0;
  int32_t category = -1;
};

compress_pool* pool = nullptr;

// What compress_fn collects: the bytes that fit, and the count of all of them.
struct collecting_sink {
  uint8_t* data;
  size_t capacity;
  size_t produced;
};

void compress_fn(void* user, const uint8_t* bytes, size_t length) {
  auto* sink = static_cast<collecting_sink*>(user);
  log_output_print_typed(pool->category, log_level_debug, "compress_fn %p+%d", static_cast<const void*>(bytes),
                         static_cast<int32_t>(length));
  // The first test keeps the subtraction from wrapping. With a capacity of 100 and 90 produced, a
  // piece of 20 is dropped whole and produced becomes 110, after which no later piece is copied
  // either.
  if (sink->produced <= sink->capacity && length <= sink->capacity - sink->produced) {
    std::memcpy(sink->data + sink->produced, bytes, length);
  }
  // Counted even when cut, so that the caller sees the overflow.
  sink->produced += length;
}

// The stream flags of each form.
constexpr uint32_t kFormFlags[] = {deflate_stream_gzip, deflate_stream_zip, deflate_stream_raw};

}  // namespace

void http_compress_init(uint32_t count, uint32_t size) {
  if (pool != nullptr) http_compress_shutdown();
  pool = new compress_pool;
  pool->category = log_output_register_category("HTTP");
  list_init(&pool->free_buffers, __FILE__, __LINE__);
  for (uint32_t i = 0; i < count; ++i) {
    auto* buffer = new (std::nothrow) http_compress_buffer{};
    // malloc(0) may return null, which would read as a failed allocation, so a size of 0 asks for
    // 1 byte.
    uint8_t* data = buffer == nullptr ? nullptr : static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (data == nullptr) {
      delete buffer;
      break;
    }
    buffer->data = data;
    buffer->size = size;
    list_append(&pool->free_buffers, &buffer->node, buffer);
    ++pool->allocated;
    (void)pool->available.post();
  }
  log_output_print_typed(pool->category, log_level_trace, "compression initialised; %u buffers x %u bytes",
                         pool->allocated, size);
}

void http_compress_shutdown() {
  if (pool == nullptr) return;
  while (auto* buffer = static_cast<http_compress_buffer*>(list_pop_front(&pool->free_buffers))) {
    std::free(buffer->data);
    delete buffer;
  }
  list_destroy(&pool->free_buffers);
  delete pool;
  pool = nullptr;
}

uint32_t http_compress_buffer_count() { return pool == nullptr ? 0 : pool->allocated; }

http_compress_buffer* http_compress_take_buffer() {
  // With no buffers the semaphore is never posted, and a wait would not end.
  if (pool == nullptr || pool->allocated == 0) return nullptr;
  pool->available.wait();
  return static_cast<http_compress_buffer*>(list_pop_front(&pool->free_buffers));
}

void http_compress_give_buffer(http_compress_buffer* buffer) {
  if (buffer == nullptr) return;
  // On the list before the post: a woken taker pops at once and must find it there.
  list_append(&pool->free_buffers, &buffer->node, buffer);
  (void)pool->available.post();
}

uint8_t* http_compress_buffer_data(http_compress_buffer* buffer) { return buffer->data; }

int http_compress_response(size_t* produced, http_compress_buffer* buffer, uint32_t form, const void* data,
                           size_t length) {
  if (buffer == nullptr || form >= sizeof kFormFlags / sizeof kFormFlags[0]) return 0;
  collecting_sink sink{buffer->data, buffer->size, 0};
  DeflateStream* stream = deflate_stream_create(compress_fn, &sink, nullptr, kFormFlags[form]);
  if (stream == nullptr) return 0;
  const uint32_t written = deflate_stream_write(stream, data, length, nullptr);
  // Closed whatever the entry's result, so that the stream is always freed.
  const uint32_t closed = deflate_stream_close(stream);
  if (produced != nullptr) *produced = sink.produced;
  // A failed entry leaves a truncated stream behind: it must not go out as a page.
  if (written != deflate_stream_ok || closed != deflate_stream_ok) return 0;
  // Output that exactly fills the buffer counts as not fitting: with 4096 bytes of room, 4095 is
  // the most that returns 1.
  return sink.produced < buffer->size ? 1 : 0;
}
