/*
 * Exercises an intrusive doubly linked list, from single operations up to a long random run
 * compared with a deque. Callers own the items and the nodes inside them; the list links the nodes
 * and hands back the item pointer given at insertion. A sentinel closes the chain at both ends,
 * and a separate count must agree with the links. The module has to be initialised before a list
 * is, and a list should be emptied before it is destroyed, since destroying a filled one prints a
 * report.
 */
#include "shared/misc/list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "platform/random.h"
#include "tests/support/output_routing.h"

namespace {

// The node lives inside the item, so an item must stay at its address, and stay alive, while it is
// linked.
struct Item {
  ListNode node;
  int value;
};

// Gives each test an initialised list and three unlinked items, and empties the list afterwards.
// The two value readers walk the chain in opposite directions, so comparing them checks both the
// next and the previous links.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: list_init exits the process when the module is not initialised.
    list_module_init();
    list_init(&list_, __FILE__, __LINE__);
  }
  void TearDown() override {
    // Emptied before the destroy, which would otherwise print its "is not empty!" report.
    while (list_pop_front(&list_)) {
    }
    list_destroy(&list_);
  }
  // The values from front to back, read through the item accessors.
  std::vector<int> values() {
    std::vector<int> out;
    for (auto* item = static_cast<Item*>(list_first(&list_)); item;
         item = static_cast<Item*>(list_next(&list_, &item->node)))
      out.push_back(item->value);
    return out;
  }
  // Walks from the last item to the first but inserts each value at the front, so the result is in
  // list order and equals values() when the links agree.
  std::vector<int> values_backwards() {
    std::vector<int> out;
    for (auto* item = static_cast<Item*>(list_last(&list_)); item;
         item = static_cast<Item*>(list_prev(&list_, &item->node)))
      out.insert(out.begin(), item->value);
    return out;
  }

  List list_;
  Item a_{{}, 1}, b_{{}, 2}, c_{{}, 3};
};

TEST_F(ListTest, pop_front_of_empty_list_is_null_and_keeps_count_zero) {
  EXPECT_EQ(list_pop_front(&list_), nullptr);
  EXPECT_EQ(list_pop_back(&list_), nullptr);
  // The failed pops must not push the count down to -1.
  EXPECT_EQ(list_.count, 0);
  EXPECT_TRUE(list_is_empty(&list_));
  EXPECT_EQ(list_first(&list_), nullptr);
  EXPECT_EQ(list_last(&list_), nullptr);
}

TEST_F(ListTest, pop_front_and_pop_back_take_the_ends) {
  list_append(&list_, &a_.node, &a_);
  list_append(&list_, &b_.node, &b_);
  list_append(&list_, &c_.node, &c_);
  EXPECT_EQ(list_pop_front(&list_), &a_);
  EXPECT_EQ(list_pop_back(&list_), &c_);
  EXPECT_EQ(list_.count, 1);
  EXPECT_EQ(values(), std::vector<int>{2});
}

TEST_F(ListTest, take_removes_the_node_after_the_given_one) {
  list_append(&list_, &a_.node, &a_);
  list_append(&list_, &b_.node, &b_);
  EXPECT_EQ(list_take(&list_, &b_.node), nullptr);  // after B is the sentinel
  EXPECT_EQ(list_.count, 2);
  EXPECT_EQ(list_take(&list_, &a_.node), &b_);
  EXPECT_EQ(values(), std::vector<int>{1});
  // A removed node has both links reset to null.
  EXPECT_EQ(b_.node.next, nullptr);
  EXPECT_EQ(b_.node.previous, nullptr);
}

TEST_F(ListTest, take_prev_removes_the_node_before_the_given_one) {
  list_append(&list_, &a_.node, &a_);
  list_append(&list_, &b_.node, &b_);
  EXPECT_EQ(list_take_prev(&list_, &a_.node), nullptr);  // before A is the sentinel
  EXPECT_EQ(list_take_prev(&list_, &b_.node), &a_);
  EXPECT_EQ(values(), std::vector<int>{2});
}

TEST_F(ListTest, next_of_the_last_node_and_prev_of_the_first_are_null) {
  list_append(&list_, &a_.node, &a_);
  list_append(&list_, &b_.node, &b_);
  EXPECT_EQ(list_next(&list_, &b_.node), nullptr);
  EXPECT_EQ(list_prev(&list_, &a_.node), nullptr);
  EXPECT_EQ(list_next(&list_, &a_.node), &b_);
}

TEST_F(ListTest, take_node_refuses_the_sentinel) {
  list_append(&list_, &a_.node, &a_);
  // With A alone in the list, the node after it is the sentinel.
  EXPECT_TRUE(list_is_sentinel(&list_, a_.node.next));
  EXPECT_EQ(list_take_node(&list_, a_.node.next), nullptr);
  EXPECT_EQ(list_.count, 1);
  EXPECT_EQ(list_take_node(&list_, &a_.node), &a_);
  EXPECT_TRUE(list_is_empty(&list_));
}

TEST_F(ListTest, insertions_place_nodes_where_asked) {
  list_append(&list_, &b_.node, &b_);
  // A goes before B and C after it; with zero pushed to the front the order becomes 0, 1, 2, 3.
  list_insert_before(&list_, &a_.node, &b_.node, &a_);
  list_insert_after(&list_, &c_.node, &b_.node, &c_);
  Item zero{{}, 0};
  list_push_front(&list_, &zero.node, &zero);
  EXPECT_EQ(values(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(values_backwards(), values());
  EXPECT_EQ(list_.count, 4);
  list_remove(&list_, &b_.node);
  EXPECT_EQ(values(), (std::vector<int>{0, 1, 3}));
  // This item is a local that is gone before TearDown runs, so it must be unlinked here.
  list_remove(&list_, &zero.node);
}

TEST_F(ListTest, destroying_a_list_with_nodes_reports_it_and_keeps_it_usable) {
  list_append(&list_, &a_.node, &a_);
  ::testing::internal::CaptureStdout();
  list_destroy(&list_);
  std::string printed = ::testing::internal::GetCapturedStdout();
  char expected[64];
  // Pointers print as "0x" and uppercase hex digits.
  std::snprintf(expected, sizeof expected, "list 0x%lX is not empty!\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&list_)));
  EXPECT_EQ(printed, expected);
  // The destroy left A linked, so appending B gives 1, 2.
  list_append(&list_, &b_.node, &b_);
  EXPECT_EQ(values(), (std::vector<int>{1, 2}));
  list_init(&list_, __FILE__, __LINE__);  // TearDown destroys it once more
}

TEST_F(ListTest, an_inconsistent_count_is_reported) {
  // The count now claims one node while none is linked. The emptiness check still answers true,
  // going by the links, and prints the mismatch.
  list_.count = 1;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(list_is_empty(&list_));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("is inconsistent!\n"), std::string::npos);
  // Restored so that TearDown finds links and count in agreement.
  list_.count = 0;
}

TEST_F(ListTest, statistics_count_lists_created_destroyed_and_in_use) {
  // The counters belong to the whole module and the fixture's own list is already in them, so only
  // differences are compared.
  list_module_statistics before = list_statistics();
  List other;
  list_init(&other, __FILE__, __LINE__);
  list_module_statistics during = list_statistics();
  list_destroy(&other);
  list_module_statistics after = list_statistics();
  EXPECT_EQ(during.created, before.created + 1);
  EXPECT_EQ(during.in_use, before.in_use + 1);
  EXPECT_EQ(after.destroyed, before.destroyed + 1);
  EXPECT_EQ(after.in_use, before.in_use);
}

// A seeded run of random operations against std::deque as the model.
TEST_F(ListTest, random_operations_match_a_deque) {
  // TB_SEED=<n> replays a run.
  const char* given = std::getenv("TB_SEED");
  uint32_t seed =
      given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : platform_random_u32();
  // Printed so that a failing run can be repeated through TB_SEED.
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  constexpr int kItems = 64;
  // Sized once and never grown: the list keeps pointers to these elements, and a reallocation
  // would leave them dangling.
  std::vector<Item> items(kItems);
  for (int index = 0; index < kItems; ++index) items[index].value = index;
  // A node has one pair of links and can be in the list only once. These flags make the insert
  // cases skip items already linked and the remove case skip those that are not.
  std::vector<bool> linked(kItems, false);
  std::deque<int> model;
  for (int step = 0; step < 5000; ++step) {
    int index = static_cast<int>(random() % kItems);
    Item& item = items[index];
    switch (random() % 4) {
      case 0:
        if (linked[index]) break;
        list_push_front(&list_, &item.node, &item);
        model.push_front(index);
        linked[index] = true;
        break;
      case 1:
        if (linked[index]) break;
        list_append(&list_, &item.node, &item);
        model.push_back(index);
        linked[index] = true;
        break;
      // Takes whatever is at the front and ignores the index drawn above.
      case 2: {
        auto* popped = static_cast<Item*>(list_pop_front(&list_));
        if (model.empty()) {
          ASSERT_EQ(popped, nullptr);
          break;
        }
        ASSERT_EQ(popped, &items[model.front()]);
        // The flag is cleared before the model drops its front, which names the item.
        linked[model.front()] = false;
        model.pop_front();
        break;
      }
      case 3:
        if (!linked[index]) break;
        list_remove(&list_, &item.node);
        // Erases by value; the flags keep each index in the model at most once, so one entry goes.
        std::erase(model, index);
        linked[index] = false;
        break;
    }
    // Checked after each step, so a wrong count is reported at the operation that caused it.
    ASSERT_EQ(list_.count, static_cast<int32_t>(model.size())) << "step " << step;
  }
  EXPECT_EQ(values(), std::vector<int>(model.begin(), model.end()));
  EXPECT_EQ(values_backwards(), values());
  while (list_pop_front(&list_)) {  // the items go before TearDown runs
  }
}

// Does not use the ListTest fixture, whose SetUp would initialise the module and so remove the
// condition being tested.
TEST(ListDeathTest, list_init_before_the_module_is_initialised_exits_1) {
  // A fresh process: nothing has initialised the module there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  List list;
  EXPECT_EXIT(
      {
        output_route_stdout_only();
        list_init(&list, __FILE__, __LINE__);
      },
      ::testing::ExitedWithCode(1), "^LINKED LIST MODULE NOT INITIALISED\n$");
}

}  // namespace
