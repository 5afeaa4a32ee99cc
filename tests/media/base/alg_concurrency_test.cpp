// The algorithm host across threads: a thread with an algorithm active keeps every other
// thread out of the shared internal memory until it deactivates, and each instance finds its
// persistent memory as it left it; creations wait for running activations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "media/base/alg.h"
#include "media/base/mmgr.h"
#include "tests/support/fake_alg.h"

namespace {

constexpr int kThreads = 3;
constexpr int kRounds = 300;
constexpr uint32_t kPersistentBytes = 2048;

TEST(AlgHostConcurrency, ActivationsOnSeveralThreadsNeverOverlapAndKeepTheirMemory) {
  ALG_init(get_default_mmgr());
  std::vector<fake_alg> codecs(kThreads);
  std::vector<alg_handle> handles;
  for (fake_alg& codec : codecs) {
    codec.log_calls = false;
    codec.records.push_back(fake_record(kPersistentBytes, alg_space_internal, alg_attr_persistent));
    codec.records.push_back(fake_record(4096, alg_space_internal, alg_attr_scratch));
    codec.records.push_back(fake_record(4096, alg_space_external, alg_attr_scratch));
    handles.push_back(ALG_create(codec.fxns(), 0, nullptr));
    ASSERT_NE(handles.back(), 0u);
  }

  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      alg_handle handle = handles[t];
      for (int round = 0; round < kRounds; ++round) {
        ALG_activate(handle);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        fake_alg_instance* instance = fake_alg::instance(handle);
        auto* persistent = static_cast<uint8_t*>(instance->records[1].base);
        // What this thread wrote on its last round, whoever ran in between.
        auto expected = static_cast<uint8_t>(t * 64 + round - 1);
        if (round > 0 &&
            (persistent[0] != expected || persistent[kPersistentBytes - 1] != expected))
          damaged.fetch_add(1);
        std::memset(persistent, static_cast<uint8_t>(t * 64 + round), kPersistentBytes);
        // Scratch is anyone's between activations, but no one else's during this one.
        for (int scratch : {2, 3}) std::memset(instance->records[scratch].base, t, 4096);
        if (instance->activations != round + 1) damaged.fetch_add(1);
        inside.fetch_sub(1);
        ALG_deactivate(handle);
      }
    });
  }
  // Creations wait for whichever activation is running and place their instances in the
  // same memory, which the host then saves away.
  fake_alg churn;
  churn.log_calls = false;
  churn.records.push_back(fake_record(1024, alg_space_internal, alg_attr_persistent));
  for (int i = 0; i < kRounds; ++i) {
    alg_handle extra = ALG_create(churn.fxns(), 0, nullptr);
    ASSERT_NE(extra, 0u);
    ALG_delete(extra);
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(damaged.load(), 0);
  for (alg_handle handle : handles) ALG_delete(handle);
}

}  // namespace
