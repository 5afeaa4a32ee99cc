/*
 * Tests the counted pointer with an object that keeps its count in a plain int and expects, at
 * every count change, that the calling thread holds the global mutex. Set-up starts the runtime,
 * registers that mutex with the debug layer and zeroes the call counters; the tests then marshall,
 * unmarshall, copy, assign and move pointers and read the object's counts directly. The objects
 * are locals of the tests, so a last release only raises a counter and the object can still be
 * examined afterwards.
 */
#include "shared/misc/counted_ptr.h"

#include <gtest/gtest.h>

#include "platform/thread.h"
#include "shared/misc/pthread_support_debug.h"
#include "tests/support/runtime_start.h"

namespace {

// A counted object that checks, on every count change, that the change is made
// under the global mutex by the calling thread.
struct Counted {
  int references = 1;
  int freed = 0;
};

// Needs a successful query, a hold count above zero and the calling thread as holder, so a hold by
// another thread gives false.
bool global_mutex_held_here() {
  debug_pthread_mutex_state state{};
  return debug_pthread_mutex_query(counted_ptr_global_mutex(), &state) && state.hold_count > 0 &&
         state.locker_thread == platform_thread_current_id();
}

}  // namespace

template <>
struct CountedPtrOps<Counted> {
  static void add_ref(Counted* object) {
    EXPECT_TRUE(global_mutex_held_here());
    ++object->references;
  }
  static void release(Counted* object) {
    EXPECT_TRUE(global_mutex_held_here());
    if (--object->references == 0) ++object->freed;
  }
};

namespace {

class CountedPtrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_start_for_tests();
    // Registered by the capability sets' start-up in the application.
    ASSERT_EQ(debug_pthread_mutex_init(counted_ptr_global_mutex(), "&mutex", __FILE__, __LINE__),
              0);
    counted_ptr_reset_counters();
  }
  void TearDown() override {
    EXPECT_EQ(debug_pthread_mutex_destroy(counted_ptr_global_mutex(), __FILE__, __LINE__), 0);
  }

  // A pointer holding the object's first reference.
  CountedPtr<Counted> adopt(Counted* object) {
    CountedPtr<Counted> pointer;
    // unmarshall takes over a reference that is already counted, so the count stays at 1 here.
    pointer.unmarshall(object);
    return pointer;
  }
};

TEST_F(CountedPtrTest, marshall_and_unmarshall_carry_one_reference_across) {
  Counted object;
  {
    CountedPtr<Counted> sender = adopt(&object);
    int before = object.references;
    // marshall adds a reference for the raw pointer and the receiver takes it over: the count goes
    // from 1 to 2, then back to 1 when the receiver is destroyed.
    Counted* raw = sender.marshall();
    EXPECT_EQ(raw, &object);
    {
      CountedPtr<Counted> receiver;
      receiver.unmarshall(raw);
      EXPECT_EQ(object.references, before + 1);
      EXPECT_EQ(receiver.get(), &object);
    }
    EXPECT_EQ(object.references, before);
  }
  EXPECT_EQ(object.references, 0);
  EXPECT_EQ(object.freed, 1);
  EXPECT_EQ(counted_ptr_marshall_calls(), 1u);
  EXPECT_EQ(counted_ptr_unmarshall_calls(), 2u);  // adopt counts as one
}

TEST_F(CountedPtrTest, null_pointers_change_no_count) {
  CountedPtr<Counted> none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.marshall(), nullptr);
  CountedPtr<Counted> copy(none);
  EXPECT_EQ(copy.get(), nullptr);
  none.unmarshall(nullptr);
  EXPECT_EQ(counted_ptr_marshall_calls(), 1u);
}

TEST_F(CountedPtrTest, copy_and_assign_share_the_object) {
  Counted first, second;
  {
    CountedPtr<Counted> a = adopt(&first);
    CountedPtr<Counted> b = adopt(&second);
    CountedPtr<Counted> c(a);
    EXPECT_EQ(first.references, 2);
    c.assign(b);
    EXPECT_EQ(first.references, 1);
    EXPECT_EQ(second.references, 2);
    CountedPtr<Counted>& same = c;
    c = same;  // self-assignment keeps the reference
    EXPECT_EQ(second.references, 2);
    a = b;  // drops first's last reference
    EXPECT_EQ(first.freed, 1);
    EXPECT_EQ(second.references, 3);
    // The cast does what std::move does and selects the move constructor: the reference changes
    // hands, the count stays at 3 and c is left null.
    CountedPtr<Counted> moved(static_cast<CountedPtr<Counted>&&>(c));
    EXPECT_EQ(second.references, 3);
    EXPECT_EQ(c.get(), nullptr);
  }
  EXPECT_EQ(second.references, 0);
  EXPECT_EQ(second.freed, 1);
}

TEST_F(CountedPtrTest, global_mutex_is_free_after_every_operation) {
  Counted object;
  {
    CountedPtr<Counted> a = adopt(&object);
    CountedPtr<Counted> b(a);
    (void)b.marshall();
    b.unmarshall(&object);  // takes back the reference marshall added
  }
  debug_pthread_mutex_state state{};
  ASSERT_TRUE(debug_pthread_mutex_query(counted_ptr_global_mutex(), &state));
  EXPECT_EQ(state.lock_count, 0u);
  // 1 from adopt, 2 after the copy, 3 after marshall, 2 again once unmarshall has dropped what b
  // held before, and 0 when both pointers are gone.
  EXPECT_EQ(object.references, 0);
}

}  // namespace
