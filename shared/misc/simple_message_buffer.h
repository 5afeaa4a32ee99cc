// shared/misc/simple_message_buffer.h: a ring of equal slots between producer
// and consumer threads, counted by two semaphores (free and filled slots).
// A producer calls reserve (or try_reserve), writes its slot and commits; a
// consumer calls wait (or try_get), reads its slot and releases. Each pair holds
// the buffer's access mutex from the first call to the second, so a reader and
// a writer never touch the ring at the same time: keep the work in between short.
// Threads: any number of producers and consumers. Lock order: access mutex only
// (the semaphores are waited on before it is taken).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/mutex.h"
#include "platform/semaphore.h"

// FIXME: becomes the registered debug mutex "&access_mutex" once the debug layer
// is in; only this line changes.
using simple_message_buffer_mutex = platform_mutex;

// Embedded by its owner; valid between init and destroy. The fields belong to
// the functions below.
struct SimpleMessageBuffer {
  std::unique_ptr<uint8_t[]> storage;
  size_t slot_size = 0;
  size_t slot_count = 0;
  size_t read_slot = 0;
  size_t write_slot = 0;
  size_t filled_count = 0;  // committed and not yet released
  std::optional<platform_semaphore> filled_slots;
  std::optional<platform_semaphore> free_slots;
  std::optional<simple_message_buffer_mutex> access_mutex;
};

// False when the storage cannot be allocated or either size is 0.
[[nodiscard]] bool simple_message_buffer_init(SimpleMessageBuffer* buffer, size_t slot_size,
                                              size_t slot_count);
void simple_message_buffer_destroy(SimpleMessageBuffer* buffer);

// The slot to write, with the access mutex held until commit. Reserve waits for
// a free slot; try_reserve returns null at once when none is free.
[[nodiscard]] void* simple_message_buffer_reserve(SimpleMessageBuffer* buffer);
[[nodiscard]] void* simple_message_buffer_try_reserve(SimpleMessageBuffer* buffer);
// Publishes the reserved slot and releases the access mutex.
void simple_message_buffer_commit(SimpleMessageBuffer* buffer);

// The oldest filled slot, with the access mutex held until release. Wait blocks
// until a slot is filled; try_get returns null at once when none is.
[[nodiscard]] void* simple_message_buffer_wait(SimpleMessageBuffer* buffer);
[[nodiscard]] void* simple_message_buffer_try_get(SimpleMessageBuffer* buffer);
// Frees the slot read and releases the access mutex.
void simple_message_buffer_release(SimpleMessageBuffer* buffer);
