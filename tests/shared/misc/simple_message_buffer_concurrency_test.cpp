#include "shared/misc/simple_message_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/thread.h"

namespace {

// The socket receiver's shape: 12-byte records.
struct Record {
  uint32_t producer;
  uint32_t sequence;
  uint32_t check;  // producer ^ sequence, to catch a torn slot
};
static_assert(sizeof(Record) == 12);

constexpr uint32_t kProducers = 2;
constexpr uint32_t kRecordsPerProducer = 500'000;

struct Producer {
  SimpleMessageBuffer* buffer;
  uint32_t id;
};

void produce(void* argument) {
  auto* producer = static_cast<Producer*>(argument);
  for (uint32_t sequence = 0; sequence < kRecordsPerProducer; ++sequence) {
    Record record{producer->id, sequence, producer->id ^ sequence};
    void* slot = simple_message_buffer_reserve(producer->buffer);
    std::memcpy(slot, &record, sizeof record);
    simple_message_buffer_commit(producer->buffer);
  }
}

// Two producers and one consumer move a million records through 8 slots. Each
// producer's records must arrive complete, each once and in its own order.
TEST(SimpleMessageBufferConcurrency, two_producers_one_consumer_lose_and_duplicate_nothing) {
  SimpleMessageBuffer buffer;
  ASSERT_TRUE(simple_message_buffer_init(&buffer, sizeof(Record), 8));
  Producer producers[kProducers];
  platform_thread* threads[kProducers];
  for (uint32_t id = 0; id < kProducers; ++id) {
    producers[id] = {&buffer, id};
    threads[id] = platform_thread_start("smb producer", produce, &producers[id]);
    ASSERT_NE(threads[id], nullptr);
  }

  std::vector<uint32_t> next_sequence(kProducers, 0);
  uint64_t bad_records = 0;
  for (uint64_t received = 0; received < uint64_t{kProducers} * kRecordsPerProducer; ++received) {
    Record record;
    // Alternate the blocking and the polling read, as both have callers.
    void* slot = received % 2 ? simple_message_buffer_try_get(&buffer) : nullptr;
    if (!slot) slot = simple_message_buffer_wait(&buffer);
    std::memcpy(&record, slot, sizeof record);
    simple_message_buffer_release(&buffer);
    if (record.producer >= kProducers || record.check != (record.producer ^ record.sequence) ||
        record.sequence != next_sequence[record.producer]) {
      ++bad_records;
      continue;
    }
    ++next_sequence[record.producer];
  }
  for (platform_thread* thread : threads) platform_thread_join(thread);

  EXPECT_EQ(bad_records, 0u);
  for (uint32_t id = 0; id < kProducers; ++id) EXPECT_EQ(next_sequence[id], kRecordsPerProducer);
  EXPECT_EQ(simple_message_buffer_try_get(&buffer), nullptr);
  EXPECT_EQ(buffer.filled_count, 0u);
  simple_message_buffer_destroy(&buffer);
}

}  // namespace
