// Message queues: every queue runs its own handler thread, so every test here
// is a concurrency test. A gate in the call-up stands for a handler that makes
// no progress; tests open it to let the handler run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/semaphore.h"
#include "platform/thread.h"
#include "shared/misc/log_output.h"
#include "shared/misc/message_queue.h"
#include "tests/support/runtime_start.h"

namespace {

// --- Log capture ---

std::mutex log_lines_mutex;
std::vector<std::string> log_lines;

int capture_log(void*, int32_t, int32_t, int64_t, const char* text) {
  std::lock_guard<std::mutex> guard(log_lines_mutex);
  log_lines.emplace_back(text);
  return 0;
}

size_t count_log_lines(const std::string& text) {
  std::lock_guard<std::mutex> guard(log_lines_mutex);
  size_t count = 0;
  for (const std::string& line : log_lines) count += line == text;
  return count;
}

// Spins (yielding, never sleeping) until `done` holds; false after 20 s.
template <typename Predicate>
bool eventually(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform_thread_yield();
  }
  return true;
}

// --- A call-up that records what it is given, behind a gate ---

struct Delivery {
  const void* pointer;
  std::vector<uint8_t> bytes;
};

struct Receiver {
  std::mutex mutex;
  std::vector<Delivery> deliveries;
  std::atomic<uint32_t> entered{0};  // call-ups begun
  // Call-ups numbered from this one on wait at the gate.
  std::atomic<uint32_t> gate{UINT32_MAX};
  MessageQueue* queue = nullptr;

  void close_gate() { gate.store(entered.load()); }
  void allow(uint32_t call_ups) { gate.store(call_ups); }
  void open_gate() { gate.store(UINT32_MAX); }
  size_t delivered() {
    std::lock_guard<std::mutex> guard(mutex);
    return deliveries.size();
  }
  std::vector<uint8_t> bytes_of(size_t index) {
    std::lock_guard<std::mutex> guard(mutex);
    return deliveries.at(index).bytes;
  }
  const void* pointer_of(size_t index) {
    std::lock_guard<std::mutex> guard(mutex);
    return deliveries.at(index).pointer;
  }
};

void receive(void* user, void* message, uint32_t length) {
  auto* receiver = static_cast<Receiver*>(user);
  uint32_t index = receiver->entered.fetch_add(1);
  while (index >= receiver->gate.load()) platform_thread_yield();
  auto* bytes = static_cast<const uint8_t*>(message);
  std::lock_guard<std::mutex> guard(receiver->mutex);
  receiver->deliveries.push_back({message, std::vector<uint8_t>(bytes, bytes + length)});
}

// Queues the freed hook reported, by user value.
std::mutex freed_mutex;
std::vector<std::pair<void*, uint32_t>> freed_queues;

void note_freed(void* user, uint32_t queue_number) {
  std::lock_guard<std::mutex> guard(freed_mutex);
  freed_queues.emplace_back(user, queue_number);
}

// The number of the freed queue whose user value this was, or -1.
int64_t freed_number(const void* user) {
  std::lock_guard<std::mutex> guard(freed_mutex);
  for (const auto& [freed_user, number] : freed_queues)
    if (freed_user == user) return number;
  return -1;
}
bool was_freed(const void* user) {
  return freed_number(user) >= 0;
}

std::vector<uint8_t> pattern(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

class MessageQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      runtime_start_for_tests();
      log_output_init(log_output_default_capacity);
      log_output_add_sink(capture_log, nullptr, 0);
      message_queue_init();
      log_output_set_level_by_name("MESSAGING", log_level_trace);
      message_queue_set_freed_hook(note_freed);
    });
  }
  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(log_lines_mutex);
      log_lines.clear();
    }
    {
      std::lock_guard<std::mutex> guard(freed_mutex);
      freed_queues.clear();
    }
    threads_before_ = platform_thread_live_records();
  }

  // Destroys the queue and waits until it is freed and its handler has ended.
  void destroy_and_wait(void* user, MessageQueue* queue) {
    message_queue_destroy(queue);
    wait_freed(user);
  }
  void destroy_and_wait(Receiver* receiver) {
    receiver->open_gate();
    destroy_and_wait(receiver, receiver->queue);
  }
  void wait_freed(const void* user) {
    ASSERT_TRUE(eventually([&] { return was_freed(user); }));
    ASSERT_TRUE(eventually([&] { return platform_thread_live_records() == threads_before_; }));
  }

  uint32_t threads_before_ = 0;
};

MessageQueue* make_fixed(Receiver* receiver, uint32_t entries, uint32_t size) {
  receiver->queue =
      message_queue_create_fixed(receiver, receive, entries, size, __FILE__, __LINE__);
  return receiver->queue;
}

MessageQueue* make_variable(Receiver* receiver, uint32_t size) {
  receiver->queue = message_queue_create_variable(receiver, receive, size, __FILE__, __LINE__);
  return receiver->queue;
}

// Posts one message and waits until the handler is inside its call-up (held
// there by the closed gate).
void post_and_hold_handler(Receiver* receiver, const std::vector<uint8_t>& message) {
  receiver->close_gate();
  uint32_t before = receiver->entered.load();
  ASSERT_EQ(
      message_queue_post(receiver->queue, message.data(), static_cast<uint32_t>(message.size())),
      1);
  ASSERT_TRUE(eventually([&] { return receiver->entered.load() > before; }));
}

TEST_F(MessageQueueTest, formatter_works) {
  char text[32];
  print_to_buffer(text, sizeof text, "queue %u", 7u);
  EXPECT_STREQ(text, "queue 7");
}

bool has_log_line_ending(const std::string& ending) {
  std::lock_guard<std::mutex> guard(log_lines_mutex);
  for (const std::string& line : log_lines)
    if (line.size() >= ending.size() &&
        line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
      return true;
  return false;
}

struct CreateCase {
  uint32_t entries;
  uint32_t size;
  int fixed;
};

// Storage sizes are computed in 64 bits: 65536 x 65537 must not wrap to 64 KiB.
TEST_F(MessageQueueTest, creation_refuses_empty_or_oversized_storage_with_a_warning) {
  constexpr CreateCase kCases[] = {
      {0, 8, 1}, {20, 0, 1}, {1, 0, 0}, {65536, 65537, 1}, {65536, 65537, 0}};
  for (const CreateCase& test : kCases) {
    SCOPED_TRACE(testing::Message() << test.entries << " x " << test.size);
    EXPECT_EQ(message_queue_create(nullptr, receive, test.entries, test.size, test.fixed, __FILE__,
                                   __LINE__),
              nullptr);
    EXPECT_TRUE(has_log_line_ending(" " + std::to_string(test.entries) + " x " +
                                    std::to_string(test.size) + " message data"));
  }
  EXPECT_EQ(platform_thread_live_records(), threads_before_);
}

TEST_F(MessageQueueTest, fixed_queue_of_20_takes_19_posts_and_counts_the_20th_as_failed) {
  Receiver receiver;
  ASSERT_NE(make_fixed(&receiver, 20, 8), nullptr);
  receiver.close_gate();
  for (uint8_t i = 0; i < 19; ++i) {
    std::vector<uint8_t> message = pattern(8, i);
    ASSERT_EQ(message_queue_post_fixed(receiver.queue, message.data()), 1) << "post " << int(i);
  }
  std::vector<uint8_t> extra = pattern(8, 99);
  EXPECT_EQ(message_queue_post_fixed(receiver.queue, extra.data()), 0);

  uint32_t entries = 0, held = 0, maximum = 0, failed = 0;
  message_queue_get_stats(receiver.queue, &entries, &held, &maximum, &failed);
  EXPECT_EQ(entries, 20u);
  EXPECT_EQ(held, 19u);
  EXPECT_EQ(maximum, 19u);
  EXPECT_EQ(failed, 1u);

  receiver.open_gate();
  ASSERT_TRUE(eventually([&] { return receiver.delivered() == 19; }));
  for (uint8_t i = 0; i < 19; ++i) EXPECT_EQ(receiver.bytes_of(i), pattern(8, i));
  destroy_and_wait(&receiver);
  EXPECT_EQ(count_log_lines("post failure for queue " + std::to_string(freed_number(&receiver))),
            1u);
}

TEST_F(MessageQueueTest, short_fixed_post_zeroes_the_rest_of_its_slot) {
  // Two slots hold one message: the third post reuses the first slot.
  Receiver receiver;
  ASSERT_NE(make_fixed(&receiver, 2, 8), nullptr);
  std::vector<uint8_t> full(8, 0xFF);
  std::vector<uint8_t> shorter = {1, 2, 3};
  ASSERT_EQ(message_queue_post_wait(receiver.queue, full.data(), 8), 1);
  ASSERT_EQ(message_queue_post_wait(receiver.queue, full.data(), 8), 1);
  ASSERT_EQ(message_queue_post_wait(receiver.queue, shorter.data(), 3), 1);
  ASSERT_TRUE(eventually([&] { return receiver.delivered() == 3; }));
  EXPECT_EQ(receiver.pointer_of(2), receiver.pointer_of(0));
  EXPECT_EQ(receiver.bytes_of(2), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
  destroy_and_wait(&receiver);
}

TEST_F(MessageQueueTest, fixed_post_longer_than_the_slot_is_refused_and_counted) {
  Receiver receiver;
  ASSERT_NE(make_fixed(&receiver, 4, 8), nullptr);
  std::vector<uint8_t> message = pattern(9, 1);
  EXPECT_EQ(message_queue_post(receiver.queue, message.data(), 9), 0);
  EXPECT_EQ(message_queue_post_wait(receiver.queue, message.data(), 9), 0);
  EXPECT_EQ(message_queue_post2(receiver.queue, message.data(), 5, message.data(), 4), 0);
  uint32_t failed = 0;
  message_queue_get_stats(receiver.queue, nullptr, nullptr, nullptr, &failed);
  EXPECT_EQ(failed, 3u);
  EXPECT_EQ(receiver.delivered(), 0u);
  destroy_and_wait(&receiver);
  EXPECT_EQ(receiver.delivered(), 0u);
}

TEST_F(MessageQueueTest, post_fixed_on_a_variable_queue_is_refused_with_the_error_line) {
  Receiver receiver;
  ASSERT_NE(make_variable(&receiver, 256), nullptr);
  std::vector<uint8_t> message = pattern(8, 1);
  EXPECT_EQ(message_queue_post_fixed(receiver.queue, message.data()), 0);
  EXPECT_EQ(message_queue_post_fixed_wait(receiver.queue, message.data()), 0);
  uint32_t failed = 0, entries = 7;
  message_queue_get_stats(receiver.queue, &entries, nullptr, nullptr, &failed);
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(entries, 0u);
  EXPECT_EQ(count_log_lines("Message size must be specified for a variable length message queue"),
            2u);
  destroy_and_wait(&receiver);
}

struct TwoPartCase {
  bool fixed;
  uint32_t header_length;
  uint32_t body_length;
};

TEST_F(MessageQueueTest, two_part_post_delivers_header_then_body_as_one_message) {
  constexpr TwoPartCase kCases[] = {{true, 4, 12},    {true, 0, 16}, {true, 16, 0},
                                    {false, 12, 100}, {false, 0, 5}, {false, 5, 0}};
  for (const TwoPartCase& test : kCases) {
    SCOPED_TRACE(testing::Message() << "fixed=" << test.fixed << " header=" << test.header_length
                                    << " body=" << test.body_length);
    Receiver receiver;
    ASSERT_NE(test.fixed ? make_fixed(&receiver, 4, 16) : make_variable(&receiver, 1024), nullptr);
    std::vector<uint8_t> header = pattern(test.header_length, 0x10);
    std::vector<uint8_t> body = pattern(test.body_length, 0x80);
    ASSERT_EQ(message_queue_post2_wait(receiver.queue, body.data(), test.body_length, header.data(),
                                       test.header_length),
              1);
    ASSERT_TRUE(eventually([&] { return receiver.delivered() == 1; }));
    std::vector<uint8_t> expected = header;
    expected.insert(expected.end(), body.begin(), body.end());
    if (test.fixed) expected.resize(16, 0);
    EXPECT_EQ(receiver.bytes_of(0), expected);
    destroy_and_wait(&receiver);
  }
}

struct SizeCase {
  uint32_t length;
  int posted;
};

// A record may never use the last 16 bytes of the ring, waiting or not.
TEST_F(MessageQueueTest, variable_queue_refuses_at_once_a_record_of_size_minus_16_or_more) {
  constexpr uint32_t kSize = 16384;
  constexpr SizeCase kCases[] = {{kSize - 17, 1}, {kSize - 16, 0}, {kSize - 1, 0},
                                 {kSize, 0},      {UINT32_MAX, 0}, {0, 1}};
  Receiver receiver;
  ASSERT_NE(make_variable(&receiver, kSize), nullptr);
  std::vector<uint8_t> message(kSize, 0x5A);
  uint32_t expected_failures = 0, expected_deliveries = 0;
  for (const SizeCase& test : kCases) {
    SCOPED_TRACE(test.length);
    const uint8_t* data = test.length <= kSize ? message.data() : nullptr;
    if (test.posted) {
      EXPECT_EQ(message_queue_post_wait(receiver.queue, data, test.length), 1);
      ++expected_deliveries;
      continue;
    }
    EXPECT_EQ(message_queue_post(receiver.queue, data, test.length), 0);
    // The waiting form would block for ever on a record that can never fit.
    EXPECT_EQ(message_queue_post_wait(receiver.queue, data, test.length), 0);
    expected_failures += 2;
  }
  uint32_t failed = 0;
  message_queue_get_stats(receiver.queue, nullptr, nullptr, nullptr, &failed);
  EXPECT_EQ(failed, expected_failures);
  ASSERT_TRUE(eventually([&] { return receiver.delivered() == expected_deliveries; }));
  EXPECT_EQ(receiver.bytes_of(0).size(), kSize - 17);
  destroy_and_wait(&receiver);
}

TEST_F(MessageQueueTest, record_that_does_not_fit_behind_the_write_pointer_wraps_and_is_followed) {
  Receiver receiver;
  ASSERT_NE(make_variable(&receiver, 256), nullptr);
  // A (108 bytes of ring) is delivered; B (108) holds the handler, so the read
  // pointer stays at 108 and the write pointer at 216. C (48) does not fit in
  // the 40 bytes left: a continue record sends it to the start.
  std::vector<uint8_t> a = pattern(100, 1), b = pattern(100, 2), c = pattern(40, 3);
  // A is held until B is queued behind it: had A finished first, the emptied
  // ring could start B at the beginning of the storage.
  receiver.allow(0);
  ASSERT_EQ(message_queue_post(receiver.queue, a.data(), 100), 1);
  ASSERT_TRUE(eventually([&] { return receiver.entered.load() == 1; }));
  ASSERT_EQ(message_queue_post(receiver.queue, b.data(), 100), 1);
  receiver.allow(1);
  ASSERT_TRUE(eventually([&] { return receiver.entered.load() == 2; }));
  ASSERT_EQ(message_queue_post(receiver.queue, c.data(), 40), 1);
  receiver.open_gate();
  ASSERT_TRUE(eventually([&] { return receiver.delivered() == 3; }));
  EXPECT_EQ(receiver.bytes_of(1), b);
  EXPECT_EQ(receiver.bytes_of(2), c);
  // Both A and C sit at the start of the storage.
  EXPECT_EQ(receiver.pointer_of(2), receiver.pointer_of(0));
  EXPECT_EQ(static_cast<const uint8_t*>(receiver.pointer_of(1)),
            static_cast<const uint8_t*>(receiver.pointer_of(0)) + 108);
  destroy_and_wait(&receiver);
}

TEST_F(MessageQueueTest, destroy_delivers_the_three_queued_messages_then_frees_the_queue) {
  Receiver receiver;
  ASSERT_NE(make_variable(&receiver, 1024), nullptr);
  post_and_hold_handler(&receiver, pattern(10, 0));
  for (uint8_t i = 1; i <= 2; ++i) {
    std::vector<uint8_t> message = pattern(10, i);
    ASSERT_EQ(message_queue_post(receiver.queue, message.data(), 10), 1);
  }
  message_queue_destroy(receiver.queue);
  EXPECT_FALSE(was_freed(&receiver));
  receiver.open_gate();
  // The handler releases its own lock before removing it, so this completes
  // instead of ending the process on a destroyed held mutex.
  wait_freed(&receiver);
  ASSERT_EQ(receiver.delivered(), 3u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(receiver.bytes_of(i), pattern(10, i));
}

TEST_F(MessageQueueTest, posts_are_refused_once_destroy_is_requested) {
  Receiver receiver;
  ASSERT_NE(make_fixed(&receiver, 4, 8), nullptr);
  post_and_hold_handler(&receiver, pattern(8, 0));
  message_queue_destroy(receiver.queue);
  // The handler is held in the call-up, so the queue is still there.
  std::vector<uint8_t> late = pattern(8, 1);
  EXPECT_EQ(message_queue_post(receiver.queue, late.data(), 8), 0);
  EXPECT_EQ(message_queue_post_wait(receiver.queue, late.data(), 8), 0);
  receiver.open_gate();
  wait_freed(&receiver);
  EXPECT_EQ(receiver.delivered(), 1u);
}

struct Poster {
  MessageQueue* queue = nullptr;
  std::vector<uint8_t> message;
  std::atomic<int> result{-1};
};

void post_waiting(void* argument) {
  auto* poster = static_cast<Poster*>(argument);
  poster->result.store(message_queue_post_wait(poster->queue, poster->message.data(),
                                               static_cast<uint32_t>(poster->message.size())));
}

// Makes a two-slot queue full (its one message held in the call-up by the closed gate) and
// starts `poster` posting into it with waiting; returns the poster's thread once it waits,
// or null.
platform_thread* start_a_blocked_poster(Receiver* receiver, Poster* poster) {
  if (make_fixed(receiver, 2, 8) == nullptr) return nullptr;
  post_and_hold_handler(receiver, pattern(8, 0));
  if (::testing::Test::HasFatalFailure()) return nullptr;
  poster->queue = receiver->queue;
  poster->message = pattern(8, 1);
  platform_thread* thread = platform_thread_start("waiting poster", post_waiting, poster);
  if (thread == nullptr) return nullptr;
  EXPECT_TRUE(
      eventually([&] { return message_queue_get_details(receiver->queue).waiting_posters == 1; }));
  return thread;
}

TEST_F(MessageQueueTest, waiting_poster_gives_up_when_destroy_is_requested) {
  Receiver receiver;
  Poster poster;
  platform_thread* thread = start_a_blocked_poster(&receiver, &poster);
  ASSERT_NE(thread, nullptr);
  message_queue_destroy(receiver.queue);
  platform_thread_join(thread);
  EXPECT_EQ(poster.result.load(), 0);
  receiver.open_gate();
  wait_freed(&receiver);
  EXPECT_EQ(receiver.delivered(), 1u);
}

// A fixed queue holds one message fewer than its entries: one entry could never hold any,
// and a waiting post into it would wait for ever. Two entries are the least that work.
TEST_F(MessageQueueTest, fixed_queue_of_1_entry_is_refused_and_one_of_2_serves_a_waiting_post) {
  Receiver refused;
  EXPECT_EQ(make_fixed(&refused, 1, 8), nullptr);
  EXPECT_TRUE(has_log_line_ending(": a fixed queue needs at least 2 entries, not 1"));
  EXPECT_EQ(platform_thread_live_records(), threads_before_);

  Receiver receiver;
  Poster poster;
  platform_thread* thread = start_a_blocked_poster(&receiver, &poster);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(poster.result.load(), -1);
  receiver.open_gate();
  platform_thread_join(thread);
  EXPECT_EQ(poster.result.load(), 1);
  ASSERT_TRUE(eventually([&] { return receiver.delivered() == 2; }));
  EXPECT_EQ(receiver.bytes_of(1), pattern(8, 1));
  destroy_and_wait(&receiver);
}

// The call-up of a two-slot queue posts into its own queue, which is full while
// the message being delivered still occupies its slot.
struct SelfPoster {
  MessageQueue* queue = nullptr;
  std::atomic<int> first_result{-1};
  std::atomic<uint32_t> calls{0};
};

void post_to_own_queue(void* user, void* message, uint32_t) {
  auto* self = static_cast<SelfPoster*>(user);
  if (self->calls.fetch_add(1) == 0)
    self->first_result.store(message_queue_post_fixed_wait(self->queue, message));
}

TEST_F(MessageQueueTest, waiting_post_from_the_call_up_into_its_full_queue_is_refused_not_hung) {
  SelfPoster self;
  self.queue = message_queue_create_fixed(&self, post_to_own_queue, 2, 8, __FILE__, __LINE__);
  ASSERT_NE(self.queue, nullptr);
  std::vector<uint8_t> message = pattern(8, 0);
  ASSERT_EQ(message_queue_post_fixed(self.queue, message.data()), 1);
  ASSERT_TRUE(eventually([&] { return self.first_result.load() != -1; }));
  EXPECT_EQ(self.first_result.load(), 0);
  uint32_t failed = 0;
  message_queue_get_stats(self.queue, nullptr, nullptr, nullptr, &failed);
  EXPECT_EQ(failed, 1u);
  destroy_and_wait(&self, self.queue);
  EXPECT_EQ(self.calls.load(), 1u);
}

TEST_F(MessageQueueTest, failure_logging_off_still_counts_failures) {
  Receiver receiver;
  ASSERT_NE(make_fixed(&receiver, 2, 8), nullptr);
  post_and_hold_handler(&receiver, pattern(8, 0));
  message_queue_set_failure_logging(receiver.queue, 0);
  std::vector<uint8_t> message = pattern(8, 1);
  EXPECT_EQ(message_queue_post(receiver.queue, message.data(), 8), 0);
  message_queue_set_failure_logging(receiver.queue, 1);
  EXPECT_EQ(message_queue_post2(receiver.queue, message.data(), 5, message.data(), 3), 0);
  uint32_t failed = 0;
  message_queue_get_stats(receiver.queue, nullptr, nullptr, nullptr, &failed);
  EXPECT_EQ(failed, 2u);
  destroy_and_wait(&receiver);
  std::string number = std::to_string(freed_number(&receiver));
  EXPECT_EQ(count_log_lines("post failure for queue " + number), 0u);
  EXPECT_EQ(count_log_lines("post 3+5 failure for queue " + number), 1u);
}

// --- drain ---

std::mutex drained_mutex;
std::vector<std::vector<uint8_t>> drained;

void collect_drained(void* user, void* message, uint32_t length) {
  EXPECT_EQ(user, nullptr);
  auto* bytes = static_cast<const uint8_t*>(message);
  std::lock_guard<std::mutex> guard(drained_mutex);
  drained.emplace_back(bytes, bytes + length);
}

TEST_F(MessageQueueTest, drain_takes_the_held_messages_but_not_the_one_being_delivered) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    drained.clear();
    Receiver receiver;
    ASSERT_NE(fixed ? make_fixed(&receiver, 8, 6) : make_variable(&receiver, 256), nullptr);
    post_and_hold_handler(&receiver, pattern(6, 0));
    for (uint8_t i = 1; i <= 3; ++i) {
      std::vector<uint8_t> message = pattern(6, i);
      ASSERT_EQ(message_queue_post(receiver.queue, message.data(), 6), 1);
    }
    message_queue_drain(receiver.queue, collect_drained);
    ASSERT_EQ(drained.size(), 3u);
    for (uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(drained[i - 1], pattern(6, i));
    receiver.open_gate();
    ASSERT_TRUE(eventually([&] { return receiver.delivered() == 1; }));
    // The queue goes on working after the drain.
    std::vector<uint8_t> later = pattern(6, 9);
    ASSERT_EQ(message_queue_post(receiver.queue, later.data(), 6), 1);
    ASSERT_TRUE(eventually([&] { return receiver.delivered() == 2; }));
    EXPECT_EQ(receiver.bytes_of(0), pattern(6, 0));
    EXPECT_EQ(receiver.bytes_of(1), later);
    // The handler counts a message out only after its call-up has returned.
    EXPECT_TRUE(eventually([&] {
      uint32_t held = 1;
      message_queue_get_stats(receiver.queue, nullptr, &held, nullptr, nullptr);
      return held == 0;
    }));
    destroy_and_wait(&receiver);
  }
}

// --- Records that carry pointers ---

struct WorkItem {
  void (*work)(uint32_t tunnel_id);
  uint32_t tunnel_id;
};
static_assert(sizeof(WorkItem) == 16, "a pointer and an id take a 16-byte slot");

std::atomic<uint32_t> work_done_for{0};
void do_work(uint32_t tunnel_id) {
  work_done_for.fetch_add(tunnel_id);
}

void run_work_item(void*, void* message, uint32_t length) {
  WorkItem item;
  if (message_queue_read_record(message, length, &item)) item.work(item.tunnel_id);
}

TEST_F(MessageQueueTest, pointer_records_travel_whole_through_fixed_and_unaligned_variable_queues) {
  work_done_for.store(0);
  int fixed_tag = 0, variable_tag = 0;  // user values that tell the freed queues apart
  MessageQueue* fixed = message_queue_create_fixed(&fixed_tag, run_work_item, 20, sizeof(WorkItem),
                                                   __FILE__, __LINE__);
  MessageQueue* variable =
      message_queue_create_variable(&variable_tag, run_work_item, 16384, __FILE__, __LINE__);
  ASSERT_NE(fixed, nullptr);
  ASSERT_NE(variable, nullptr);
  // Three bytes first, so the variable queue's next record lies at odd offsets.
  uint8_t odd[3] = {1, 2, 3};
  ASSERT_EQ(message_queue_post_wait(variable, odd, 3), 1);
  ASSERT_EQ(message_queue_post_record_wait(fixed, WorkItem{do_work, 1}), 1);
  ASSERT_EQ(message_queue_post_record_wait(variable, WorkItem{do_work, 20}), 1);
  ASSERT_EQ(message_queue_post_record_wait(variable, WorkItem{do_work, 300}), 1);
  ASSERT_TRUE(eventually([&] { return work_done_for.load() == 321; }));
  message_queue_destroy(fixed);
  destroy_and_wait(&variable_tag, variable);
  wait_freed(&fixed_tag);
}

TEST_F(MessageQueueTest, read_record_refuses_a_short_message) {
  WorkItem item{nullptr, 77};
  uint8_t bytes[15] = {};
  EXPECT_FALSE(message_queue_read_record(bytes, sizeof bytes, &item));
  EXPECT_EQ(item.tunnel_id, 77u);
}

// --- The wrap fault ---

struct RacingPosters {
  MessageQueue* queue;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> nonwaiting_posted{0};
  std::atomic<uint32_t> nonwaiting_attempts{0};
  std::atomic<int> waiting_result{-1};
};

// Message bytes: [poster tag, sequence, 6 bytes of pattern].
std::vector<uint8_t> tagged(uint8_t tag, uint8_t sequence) {
  std::vector<uint8_t> message = pattern(8, static_cast<uint8_t>(tag * 16 + sequence));
  message[0] = tag;
  message[1] = sequence;
  return message;
}

void nonwaiting_poster(void* argument) {
  auto* racing = static_cast<RacingPosters*>(argument);
  uint8_t sequence = 0;
  while (!racing->stop.load()) {
    std::vector<uint8_t> message = tagged('N', sequence);
    racing->nonwaiting_attempts.fetch_add(1);
    if (message_queue_post(racing->queue, message.data(), 8)) {
      racing->nonwaiting_posted.fetch_add(1);
      if (++sequence == 3) return;
    }
    platform_thread_yield();
  }
}

void waiting_poster(void* argument) {
  auto* racing = static_cast<RacingPosters*>(argument);
  std::vector<uint8_t> message = tagged('W', 0);
  racing->waiting_result.store(message_queue_post_wait(racing->queue, message.data(), 8));
}

// A 256-byte queue whose handler holds its first record keeps the read pointer
// at the start of the storage. Records of 16 bytes fill it to offset 240, where
// the next record would have to wrap onto the read pointer: it must be refused
// (or wait) instead of making write equal read, which read as an empty queue
// and let later posts overwrite held records.
TEST_F(MessageQueueTest, wrap_onto_a_read_pointer_at_the_start_overwrites_nothing) {
  Receiver receiver;
  ASSERT_NE(make_variable(&receiver, 256), nullptr);
  post_and_hold_handler(&receiver, tagged('F', 0));
  uint8_t filled = 1;
  for (;; ++filled) {
    std::vector<uint8_t> message = tagged('F', filled);
    if (!message_queue_post(receiver.queue, message.data(), 8)) break;
    ASSERT_LT(filled, 20);
  }
  EXPECT_EQ(filled, 15);  // 15 records of 16 bytes end at offset 240
  EXPECT_EQ(message_queue_get_details(receiver.queue).maximum_bytes_in_use, 240u);

  RacingPosters racing{receiver.queue};
  platform_thread* waiting = platform_thread_start("waiting poster", waiting_poster, &racing);
  platform_thread* nonwaiting =
      platform_thread_start("nonwaiting poster", nonwaiting_poster, &racing);
  ASSERT_NE(waiting, nullptr);
  ASSERT_NE(nonwaiting, nullptr);
  ASSERT_TRUE(eventually([&] {
    return message_queue_get_details(receiver.queue).waiting_posters == 1 &&
           racing.nonwaiting_attempts.load() >= 100;
  }));
  EXPECT_EQ(racing.nonwaiting_posted.load(), 0u);
  EXPECT_EQ(racing.waiting_result.load(), -1);

  receiver.open_gate();
  platform_thread_join(waiting);
  EXPECT_EQ(racing.waiting_result.load(), 1);
  ASSERT_TRUE(eventually([&] { return racing.nonwaiting_posted.load() == 3; }));
  racing.stop.store(true);
  platform_thread_join(nonwaiting);

  ASSERT_TRUE(eventually([&] { return receiver.delivered() == 15u + 1 + 3; }));
  // Every record intact, the filler in order first, each racer in its own order.
  uint8_t next_filler = 0, next_nonwaiting = 0, waiting_seen = 0;
  for (size_t i = 0; i < receiver.delivered(); ++i) {
    std::vector<uint8_t> bytes = receiver.bytes_of(i);
    ASSERT_EQ(bytes.size(), 8u);
    EXPECT_EQ(bytes, tagged(bytes[0], bytes[1])) << "record " << i;
    if (bytes[0] == 'F') {
      EXPECT_EQ(i, bytes[1]);
      EXPECT_EQ(bytes[1], next_filler++);
    } else if (bytes[0] == 'N') {
      EXPECT_EQ(bytes[1], next_nonwaiting++);
    } else {
      EXPECT_EQ(bytes[0], 'W');
      ++waiting_seen;
    }
  }
  EXPECT_EQ(next_filler, 15);
  EXPECT_EQ(next_nonwaiting, 3);
  EXPECT_EQ(waiting_seen, 1);
  destroy_and_wait(&receiver);
}

// --- Stress ---

constexpr uint32_t kStressPosters = 8;
constexpr uint32_t kStressPostsEach = 50'000;

struct StressRecord {
  uint32_t poster;
  uint32_t sequence;
  uint32_t check;  // poster * 2654435761 ^ sequence, to catch torn records
};

uint32_t stress_check(uint32_t poster, uint32_t sequence) {
  return poster * 2654435761u ^ sequence;
}

struct StressReceiver {
  uint32_t next_sequence[kStressPosters] = {};
  std::atomic<uint64_t> received{0};
  uint64_t bad = 0;
};

void stress_receive(void* user, void* message, uint32_t length) {
  auto* receiver = static_cast<StressReceiver*>(user);
  StressRecord record;
  // Records carry a variable tail so that wraps land at varying offsets.
  if (!message_queue_read_record(message, length, &record) || record.poster >= kStressPosters ||
      record.check != stress_check(record.poster, record.sequence) ||
      record.sequence != receiver->next_sequence[record.poster] ||
      length != sizeof(StressRecord) + record.sequence % 29) {
    ++receiver->bad;
  } else {
    ++receiver->next_sequence[record.poster];
  }
  receiver->received.fetch_add(1, std::memory_order_release);
}

struct StressPoster {
  MessageQueue* queue;
  uint32_t id;
};

void stress_post(void* argument) {
  auto* poster = static_cast<StressPoster*>(argument);
  uint8_t message[sizeof(StressRecord) + 32] = {};
  for (uint32_t sequence = 0; sequence < kStressPostsEach; ++sequence) {
    StressRecord record{poster->id, sequence, stress_check(poster->id, sequence)};
    std::memcpy(message, &record, sizeof record);
    uint32_t length = sizeof record + sequence % 29;
    // Alternate the one-part and two-part forms: both go through the same ring.
    int posted = sequence % 2
                     ? message_queue_post_wait(poster->queue, message, length)
                     : message_queue_post2_wait(poster->queue, message + 4, length - 4, message, 4);
    if (!posted) return;
  }
}

TEST_F(MessageQueueTest, eight_posters_keep_their_order_and_lose_nothing) {
  StressReceiver receiver;
  MessageQueue* queue =
      message_queue_create_variable(&receiver, stress_receive, 16384, __FILE__, __LINE__);
  ASSERT_NE(queue, nullptr);
  StressPoster posters[kStressPosters];
  platform_thread* threads[kStressPosters];
  for (uint32_t id = 0; id < kStressPosters; ++id) {
    posters[id] = {queue, id};
    threads[id] = platform_thread_start("stress poster", stress_post, &posters[id]);
    ASSERT_NE(threads[id], nullptr);
  }
  for (platform_thread* thread : threads) platform_thread_join(thread);
  constexpr uint64_t kTotal = uint64_t{kStressPosters} * kStressPostsEach;
  ASSERT_TRUE(
      eventually([&] { return receiver.received.load(std::memory_order_acquire) == kTotal; }));
  uint32_t failed = 1;
  message_queue_get_stats(queue, nullptr, nullptr, nullptr, &failed);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(receiver.bad, 0u);
  for (uint32_t id = 0; id < kStressPosters; ++id)
    EXPECT_EQ(receiver.next_sequence[id], kStressPostsEach);
  destroy_and_wait(&receiver, queue);
}

}  // namespace
