// Threads share one counted object through copies, assignments and
// marshall/unmarshall pairs. The count is a plain int: only the global mutex
// keeps its changes apart, which ThreadSanitizer checks, and the final count
// must be back where it started.
#include <gtest/gtest.h>

#include "shared/misc/counted_ptr.h"
#include "shared/misc/pthread_support_debug.h"
#include "tests/support/runtime_start.h"

namespace {
struct Shared {
  int references = 1;
};
}  // namespace

template <>
struct CountedPtrOps<Shared> {
  static void add_ref(Shared* object) { ++object->references; }
  static void release(Shared* object) { --object->references; }
};

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20'000;

struct Context {
  const CountedPtr<Shared>* origin;
};

void share(void* raw) {
  auto* context = static_cast<Context*>(raw);
  CountedPtr<Shared> mine(*context->origin);
  CountedPtr<Shared> other;
  for (int round = 0; round < kRounds; ++round) {
    other.assign(mine);
    CountedPtr<Shared> received;
    received.unmarshall(other.marshall());
    CountedPtr<Shared> copy(received);
  }
}

TEST(CountedPtrConcurrency, count_changes_from_many_threads_balance) {
  runtime_start_for_tests();
  ASSERT_EQ(debug_pthread_mutex_init(counted_ptr_global_mutex(), "&mutex", __FILE__, __LINE__), 0);
  Shared object;
  {
    CountedPtr<Shared> origin;
    origin.unmarshall(&object);
    Context context{&origin};
    platform_thread* threads[kThreads];
    for (auto*& thread : threads)
      ASSERT_EQ(debug_pthread_create(&thread, debug_pthread_thread_kind::joinable, share, &context,
                                     __FILE__, __LINE__, "sharer"),
                0);
    for (auto* thread : threads) platform_thread_join(thread);
    EXPECT_EQ(object.references, 1);
  }
  EXPECT_EQ(object.references, 0);
  EXPECT_EQ(debug_pthread_mutex_destroy(counted_ptr_global_mutex(), __FILE__, __LINE__), 0);
}

}  // namespace
