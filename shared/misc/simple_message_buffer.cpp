/*
 * Moves messages between threads through one allocation cut into equal slots. A producer takes a
 * free count, then the mutex; commit advances the write slot, unlocks and posts a filled count.
 * The consumer's side mirrors this, and release gives the free count back. A successful reserve or
 * wait must therefore be followed by its commit or release, or the mutex stays held.
 */
#include "shared/misc/simple_message_buffer.h"

#include <new>

namespace {

uint8_t* slot_at(SimpleMessageBuffer* buffer, size_t slot) {
  return buffer->storage.get() + slot * buffer->slot_size;
}

size_t next_slot(const SimpleMessageBuffer* buffer, size_t slot) {
  // The ring wraps here: with 4 slots, 2 leads to 3 and 3 to 0.
  return slot + 1 == buffer->slot_count ? 0 : slot + 1;
}

// Called once a semaphore count is taken: the slot it counted is ours.
void* lock_write_slot(SimpleMessageBuffer* buffer) {
  buffer->access_mutex->lock();
  return slot_at(buffer, buffer->write_slot);
}

void* lock_read_slot(SimpleMessageBuffer* buffer) {
  buffer->access_mutex->lock();
  return slot_at(buffer, buffer->read_slot);
}

}  // namespace

bool simple_message_buffer_init(SimpleMessageBuffer* buffer, size_t slot_size,
                                size_t slot_count) {
  // The division tests slot_size * slot_count for overflow without computing it; the UINT32_MAX
  // limit keeps the cast below from cutting the count.
  if (slot_size == 0 || slot_count == 0 || slot_count > UINT32_MAX ||
      slot_size > SIZE_MAX / slot_count)
    return false;
  buffer->storage.reset(new (std::nothrow) uint8_t[slot_size * slot_count]);
  if (!buffer->storage) return false;
  buffer->slot_size = slot_size;
  buffer->slot_count = slot_count;
  buffer->read_slot = 0;
  buffer->write_slot = 0;
  buffer->filled_count = 0;
  auto count = static_cast<uint32_t>(slot_count);
  buffer->filled_slots.emplace(0, count);
  buffer->free_slots.emplace(count, count);
  buffer->access_mutex.emplace();
  return true;
}

void simple_message_buffer_destroy(SimpleMessageBuffer* buffer) {
  buffer->storage.reset();
  buffer->access_mutex.reset();
  buffer->filled_slots.reset();
  buffer->free_slots.reset();
}

void* simple_message_buffer_reserve(SimpleMessageBuffer* buffer) {
  buffer->free_slots->wait();
  return lock_write_slot(buffer);
}

void* simple_message_buffer_try_reserve(SimpleMessageBuffer* buffer) {
  if (!buffer->free_slots->try_wait()) return nullptr;
  return lock_write_slot(buffer);
}

void simple_message_buffer_commit(SimpleMessageBuffer* buffer) {
  buffer->write_slot = next_slot(buffer, buffer->write_slot);
  ++buffer->filled_count;
  buffer->access_mutex->unlock();
  // Posted after the unlock, so a woken consumer does not run straight into a mutex still held
  // here.
  buffer->filled_slots->post();
}

void* simple_message_buffer_wait(SimpleMessageBuffer* buffer) {
  buffer->filled_slots->wait();
  return lock_read_slot(buffer);
}

void* simple_message_buffer_try_get(SimpleMessageBuffer* buffer) {
  if (!buffer->filled_slots->try_wait()) return nullptr;
  return lock_read_slot(buffer);
}

void simple_message_buffer_release(SimpleMessageBuffer* buffer) {
  buffer->read_slot = next_slot(buffer, buffer->read_slot);
  --buffer->filled_count;
  buffer->access_mutex->unlock();
  buffer->free_slots->post();
}
