/*
 * Checks a quicksort that never sees the elements: it gets a base pointer, an index range and two
 * callbacks that compare and swap by index. The tests sort two parallel arrays this way and
 * compare the keys with std::sort or a written-out result.
 */
#include "shared/misc/generic_quicksort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/random.h"

namespace {

// Sorts by key; `order` records where each element started, so the comparison
// with std::sort checks that the elements were permuted, not overwritten.
struct Table {
  std::vector<int> keys;
  // origins[k] is the starting index of the row now at k, so swap_rows must move it together with
  // the key.
  std::vector<int> origins;
};

int compare_keys(void* base, int i, int j) {
  auto* table = static_cast<Table*>(base);
  // Gives 1, 0 or -1 without a subtraction of keys, which could overflow.
  return (table->keys[i] > table->keys[j]) - (table->keys[i] < table->keys[j]);
}

void swap_rows(void* base, int i, int j) {
  auto* table = static_cast<Table*>(base);
  std::swap(table->keys[i], table->keys[j]);
  std::swap(table->origins[i], table->origins[j]);
}

void check_sorts(const std::vector<int>& keys) {
  Table table{keys, {}};
  for (size_t index = 0; index < keys.size(); ++index)
    table.origins.push_back(static_cast<int>(index));
  // The upper index is inclusive, so an empty table passes 0 and -1, a range without elements.
  generic_quicksort(&table, 0, static_cast<int>(keys.size()) - 1, compare_keys, swap_rows);
  std::vector<int> expected = keys;
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(table.keys, expected);
  for (size_t index = 0; index < keys.size(); ++index)
    ASSERT_EQ(keys[table.origins[index]], table.keys[index]);
}

TEST(GenericQuicksort, shapes_that_stress_the_partition) {
  const std::vector<std::vector<int>> kCases = {
      {},
      {7},
      {2, 1},
      {1, 2},
      {5, 5, 5, 5, 5},
      {1, 2, 3, 4, 5, 6},
      {6, 5, 4, 3, 2, 1},
      {3, 1, 3, 1, 3, 1},
      {9, 1, 1, 1, 1},
      {1, 1, 1, 1, 0},  // every element sorts with or before the pivot
  };
  for (const auto& keys : kCases) check_sorts(keys);
}

TEST(GenericQuicksort, a_sub_range_leaves_the_rest_alone) {
  Table table{{9, 4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 5}};
  // Indexes 1 to 4 hold 4, 3, 2, 1 and get sorted; 9 and 0 would change places in a full sort but
  // lie outside the range.
  generic_quicksort(&table, 1, 4, compare_keys, swap_rows);
  EXPECT_EQ(table.keys, (std::vector<int>{9, 1, 2, 3, 4, 0}));
}

TEST(GenericQuicksort, random_tables_match_std_sort) {
  const char* given = std::getenv("TB_SEED");  // TB_SEED=<n> replays a run
  uint32_t seed =
      given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : platform_random_u32();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  for (int round = 0; round < 300; ++round) {
    std::vector<int> keys(random() % 120);
    // A spread of 1 makes every key 0, so whole tables of ties occur too.
    int spread = 1 + static_cast<int>(random() % 50);  // small spreads give many ties
    for (int& key : keys) key = static_cast<int>(random() % spread);
    check_sorts(keys);
  }
}

}  // namespace
