#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "shared/misc/log_output.h"
#include "tests/support/runtime_start.h"

namespace {

constexpr uint32_t kLoggers = 4;
constexpr uint32_t kMessagesPerLogger = 2'000;

// What the sink saw. The sink runs under the log mutex, so these are touched
// by one thread at a time; `in_sink` proves that.
struct Received {
  std::atomic<int> in_sink{0};
  std::atomic<int> overlaps{0};
  std::vector<std::string> texts;
};
Received received;

int recording_sink(void*, int32_t, int32_t, int64_t, const char* text) {
  if (received.in_sink.fetch_add(1) != 0) received.overlaps.fetch_add(1);
  received.texts.emplace_back(text);
  received.in_sink.fetch_sub(1);
  return 0;
}

void start_module() {
  static bool started = false;
  if (started) return;
  started = true;
  runtime_start_for_tests();
  log_output_init(log_output_default_capacity);
  log_output_add_sink(recording_sink, nullptr, 0);
}

struct Logger {
  uint32_t id;
  int32_t category;
};

void log_messages(void* argument) {
  auto* logger = static_cast<Logger*>(argument);
  for (uint32_t sequence = 0; sequence < kMessagesPerLogger; ++sequence)
    log_output_printf(logger->category, log_level_info, "$L%u$%u %u", logger->id, logger->id,
                      sequence);
}

// Loggers filter on categories whose thresholds another thread keeps moving and
// whose table another thread keeps growing: the unlocked filter must read whole
// values (TSan checks this), and every message that passes reaches the sink
// whole, once, in its logger's order, one sink call at a time.
TEST(LogOutputConcurrency, loggers_race_registration_and_level_changes_without_loss) {
  start_module();
  received.texts.clear();
  Logger loggers[kLoggers];
  platform_thread* threads[kLoggers];
  for (uint32_t id = 0; id < kLoggers; ++id) {
    char name[16];
    std::snprintf(name, sizeof name, "LOGGER%u", id);
    loggers[id] = {id, log_output_register_category(name)};
    ASSERT_GE(loggers[id].category, 0);
  }
  for (uint32_t id = 0; id < kLoggers; ++id) {
    threads[id] = platform_thread_start("logger", log_messages, &loggers[id]);
    ASSERT_NE(threads[id], nullptr);
  }
  // Meanwhile: flip a level that stays passing for Info, and register more.
  for (uint32_t round = 0; round < 2'000; ++round) {
    log_output_set_level_by_name("LOGGER0", round % 2 ? log_level_debug : log_level_info);
    if (round % 200 == 0) {
      char name[16];
      std::snprintf(name, sizeof name, "EXTRA%u", round / 200);
      EXPECT_GE(log_output_register_category(name), 0);
    }
    EXPECT_EQ(log_output_get_level(loggers[1].category), log_level_info);
  }
  for (platform_thread* thread : threads) platform_thread_join(thread);

  EXPECT_EQ(received.overlaps.load(), 0);
  ASSERT_EQ(received.texts.size(), size_t{kLoggers} * kMessagesPerLogger);
  std::vector<uint32_t> next(kLoggers, 0);
  for (const std::string& text : received.texts) {
    unsigned id = 0, sequence = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%u %u", &id, &sequence), 2) << text;
    ASSERT_LT(id, kLoggers);
    EXPECT_EQ(sequence, next[id]) << text;
    next[id] = sequence + 1;
  }
}

void register_shared_names(void* argument) {
  auto* indices = static_cast<std::vector<int32_t>*>(argument);
  for (const char* name : {"SHARED A", "shared b", "Shared C"})
    indices->push_back(log_output_register_category(name));
}

TEST(LogOutputConcurrency, threads_registering_one_name_share_its_index) {
  start_module();
  std::vector<int32_t> indices[kLoggers];
  platform_thread* threads[kLoggers];
  for (uint32_t id = 0; id < kLoggers; ++id)
    threads[id] = platform_thread_start("registrar", register_shared_names, &indices[id]);
  for (platform_thread* thread : threads) platform_thread_join(thread);
  for (uint32_t id = 1; id < kLoggers; ++id) EXPECT_EQ(indices[id], indices[0]);
  EXPECT_EQ(indices[0][0], log_output_find_category("shared a"));
  EXPECT_EQ(indices[0][2], log_output_find_category("SHARED C"));
}

void dump_blocks(void*) {
  unsigned char block[32];
  for (unsigned i = 0; i < sizeof block; ++i) block[i] = static_cast<unsigned char>('a' + i % 26);
  for (int round = 0; round < 200; ++round)
    log_output_hex_dump(-1, log_level_info, block, sizeof block);
}

void log_lines(void*) {
  for (int round = 0; round < 800; ++round) log_output_printf(-1, log_level_info, "other");
}

// A dump's lines stay together: nothing from another thread comes between them.
TEST(LogOutputConcurrency, hex_dump_lines_are_not_interleaved) {
  start_module();
  received.texts.clear();
  platform_thread* dumper = platform_thread_start("dumper", dump_blocks, nullptr);
  platform_thread* other = platform_thread_start("other", log_lines, nullptr);
  platform_thread_join(dumper);
  platform_thread_join(other);
  ASSERT_EQ(received.texts.size(), 200u * 4 + 800);
  for (size_t i = 0; i < received.texts.size(); ++i) {
    if (received.texts[i].rfind("00000000 ", 0) != 0) continue;
    ASSERT_LT(i + 3, received.texts.size());
    EXPECT_EQ(received.texts[i + 1].substr(0, 9), "00000008 ");
    EXPECT_EQ(received.texts[i + 2].substr(0, 9), "00000010 ");
    EXPECT_EQ(received.texts[i + 3].substr(0, 9), "00000018 ");
  }
}

}  // namespace
