// Keys added on one thread while another generates ticks: every key is played once, in order,
// and the queue's fields are only touched under the shared "audio dtmf queue" mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "audio/dtmf_gen.h"
#include "media/base/tick_buffer.h"
#include "tests/support/astream_fixture.h"

namespace {

using DtmfConcurrency = AstreamStepped;

TEST_F(DtmfConcurrency, adds_on_one_thread_while_another_generates) {
  dtmf_queue queue;
  dtmf_queue_init(&queue, nullptr);
  constexpr int keys = 200;
  std::atomic<bool> adding_done{false};
  std::thread adder([&] {
    for (int i = 0; i < keys;) {
      if (dtmf_queue_add(&queue, static_cast<char>('0' + i % 10), 10, 0))
        ++i;
      else
        std::this_thread::yield();  // full: wait for the generator
    }
    adding_done = true;
  });
  int tone_ticks = 0;
  for (;;) {
    const bool done = adding_done.load();
    int32_t count = 0;
    {
      AsLock lock;
      tick_record* tick = nullptr;
      count = dtmf_generate_tick(&queue, &tick);
      ASSERT_NE(tick, nullptr);
      bool silent = true;
      for (int i = 0; i < 160; ++i) silent = silent && tick->data[0][i] == 0;
      tone_ticks += !silent;
      tick_buffer_free_data(tick);
      tick_buffer_release(tick);
    }
    if (done && count == 0) break;
  }
  adder.join();
  EXPECT_EQ(tone_ticks, keys);  // one 10 ms tone tick per key, no gap
}

}  // namespace
