// Writers race readers through a ring small enough to overflow all the time.
// Every posted message must be read exactly once and whole, in its writer's
// order; refused posts raise indications, and no reader sleeps while something
// is queued.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "shared/misc/log_output.h"
#include "shared/timer/msg_indication_queue.h"
#include "tests/support/runtime_start.h"

namespace {

using Queue = MessageIndicationQueue;

// Four writers post 80,000 data messages in all. Writer ids run from 0 to kWriters - 1 and serve
// three purposes: message destination, indication index and position in next_sequence. The queue's
// indication array is therefore created with kWriters entries.
constexpr uint32_t kWriters = 4;
constexpr uint32_t kReaders = 2;
constexpr uint32_t kMessagesPerWriter = 20'000;
constexpr uint32_t kDataCode = 1;
constexpr uint32_t kStopCode = 2;

std::atomic<uint32_t> raised_indications{0};

// Runs once for a refused post. Using the destination as the index gives each writer its own
// indication, and returning true makes the queue raise it.
bool raise_for_writer(uint32_t destination, uint32_t* index, uint32_t* bits) {
  raised_indications.fetch_add(1, std::memory_order_relaxed);
  *index = destination;
  *bits = 1;
  return true;
}

struct Shared {
  Queue queue{512, kWriters, raise_for_writer, "race"};
  // Guards next_sequence, bad and received while the readers run. The test body reads them without
  // the lock after joining the readers.
  std::mutex received_mutex;
  // Entry w is the sequence expected next from writer w. A mismatch does not advance it, so after
  // one lost message all later ones from that writer count as bad too.
  std::vector<uint32_t> next_sequence = std::vector<uint32_t>(kWriters, 0);
  uint64_t bad = 0;
  uint64_t received = 0;
  std::atomic<uint64_t> indications_taken{0};
  std::atomic<uint64_t> refused_posts{0};
};

// A payload whose length and bytes follow from (writer, sequence).
std::string payload(uint32_t writer, uint32_t sequence) {
  // The length is 0 to 22, so the reader's 32-byte buffer holds the text and its terminator.
  // Writer 2 with sequence 25 gives "bb": 25 % 23 is 2 and 27 % 26 is 1.
  return std::string(sequence % 23, static_cast<char>('a' + (writer + sequence) % 26));
}

struct Writer {
  Shared* shared;
  uint32_t id;
};

void write_messages(void* argument) {
  auto* writer = static_cast<Writer*>(argument);
  for (uint32_t sequence = 0; sequence < kMessagesPerWriter; ++sequence) {
    std::string text = payload(writer->id, sequence);
    // A refused post is retried with the same sequence, so a full ring delays a message but leaves
    // no gap in the writer's numbering.
    while (!writer->shared->queue.post<uint32_t, const char*>(kDataCode, writer->id, sequence,
                                                              text.c_str())) {
      writer->shared->refused_posts.fetch_add(1, std::memory_order_relaxed);
      platform_thread_yield();
    }
  }
}

void read_messages(void* argument) {
  auto* shared = static_cast<Shared*>(argument);
  for (;;) {
    shared->queue.beginRead();
    uint32_t index, bits;
    // A wake-up may stand for an indication instead of a message, so this comes before any field
    // is read. Ending with false leaves a queued message for a later read.
    if (shared->queue.takeIndication(&index, &bits)) {
      shared->indications_taken.fetch_add(1, std::memory_order_relaxed);
      shared->queue.endRead(false);
      continue;
    }
    uint32_t code = shared->queue.readU32();
    uint32_t writer = shared->queue.readU32();
    shared->queue.readU32();  // length
    // Checked before the sequence is read, because a stop message carries none.
    if (code == kStopCode) {
      shared->queue.endRead(true);
      return;
    }
    uint32_t sequence = shared->queue.readU32();
    char text[32];
    shared->queue.readString(text, sizeof text);
    {
      // Recorded inside the read, so the order here is the ring's order.
      std::lock_guard<std::mutex> guard(shared->received_mutex);
      ++shared->received;
      // The range check on writer has to come before it is used as an index.
      if (code != kDataCode || writer >= kWriters || sequence != shared->next_sequence[writer] ||
          text != payload(writer, sequence))
        ++shared->bad;
      else
        ++shared->next_sequence[writer];
    }
    shared->queue.endRead(true);
  }
}

TEST(MsgIndicationQueueConcurrency, writers_and_readers_lose_and_duplicate_nothing) {
  runtime_start_for_tests();
  log_output_init(log_output_default_capacity);
  msg_indication_queue_log_init();
  Shared shared;
  platform_thread* readers[kReaders];
  for (platform_thread*& reader : readers) {
    reader = platform_thread_start("miq reader", read_messages, &shared);
    ASSERT_NE(reader, nullptr);
  }
  // The threads keep pointers into this array, so it has to live until they are joined.
  Writer writers[kWriters];
  platform_thread* writer_threads[kWriters];
  for (uint32_t id = 0; id < kWriters; ++id) {
    writers[id] = {&shared, id};
    writer_threads[id] = platform_thread_start("miq writer", write_messages, &writers[id]);
    ASSERT_NE(writer_threads[id], nullptr);
  }
  for (platform_thread* thread : writer_threads) platform_thread_join(thread);
  // The writers are joined by now, so the stops queue up behind all data. A reader leaves after
  // one stop, hence one per reader.
  for (uint32_t stop = 0; stop < kReaders; ++stop)
    while (!shared.queue.post(kStopCode, 0, "")) platform_thread_yield();
  for (platform_thread* thread : readers) platform_thread_join(thread);

  EXPECT_EQ(shared.bad, 0u);
  EXPECT_EQ(shared.received, uint64_t{kWriters} * kMessagesPerWriter);
  for (uint32_t id = 0; id < kWriters; ++id)
    EXPECT_EQ(shared.next_sequence[id], kMessagesPerWriter);
  // The ring was too small for the writers: posts were refused and raised
  // indications, which the readers collected (merged raises count once).
  EXPECT_GT(shared.refused_posts.load(), 0u);
  EXPECT_EQ(raised_indications.load(), shared.refused_posts.load());
  EXPECT_GT(shared.indications_taken.load(), 0u);
  EXPECT_LE(shared.indications_taken.load(), raised_indications.load());
  uint32_t index, bits;
  // Readers leave on their stop message and may miss indications still raised. With all messages
  // consumed, a remaining wake-up has to carry an indication.
  while (shared.queue.tryBeginRead()) {
    EXPECT_TRUE(shared.queue.takeIndication(&index, &bits));
    shared.queue.endRead(false);
  }
  EXPECT_EQ(shared.queue.committedBytes(), 0u);
}

}  // namespace
