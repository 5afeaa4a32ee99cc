// tests/support/counting_mmgr.h: a memory manager over the default one that records every
// request of its general and critical slots and can refuse them; the fixture makes it the
// video engine's current allocator for the test's duration.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "media/base/mmgr.h"
#include "media/base/vs_mem.h"

// A memory manager over the default one that records every request and can refuse them.
struct Counting {
  static inline std::vector<size_t> alloc_sizes;
  static inline std::vector<void*> alloc_results;
  static inline std::vector<void*> frees;
  static inline std::vector<size_t> crit_sizes;
  static inline std::vector<size_t> data_sizes;
  static inline std::vector<void*> data_frees;
  static inline bool refuse = false;

  static void* alloc(size_t size) {
    alloc_sizes.push_back(size);
    void* block = refuse ? nullptr : get_default_mmgr()->alloc(size);
    alloc_results.push_back(block);
    return block;
  }
  static void free(void* block) {
    frees.push_back(block);
    get_default_mmgr()->free(block);
  }
  static void* crit_alloc(size_t size) {
    crit_sizes.push_back(size);
    return refuse ? nullptr : get_default_mmgr()->crit_alloc(size);
  }
  static void crit_free(void* block) {
    frees.push_back(block);
    get_default_mmgr()->crit_free(block);
  }
  static void* data_alloc(size_t size) {
    data_sizes.push_back(size);
    return refuse ? nullptr : get_default_mmgr()->data_alloc(size);
  }
  static void data_free(void* block) {
    data_frees.push_back(block);
    get_default_mmgr()->data_free(block);
  }
  static void clear() {
    alloc_sizes.clear();
    alloc_results.clear();
    frees.clear();
    crit_sizes.clear();
    data_sizes.clear();
    data_frees.clear();
    refuse = false;
  }
  // The default table with every recording slot of this struct in place.
  static mmgr_fxns table() {
    mmgr_fxns counting = *get_default_mmgr();
    counting.alloc = alloc;
    counting.free = free;
    counting.crit_alloc = crit_alloc;
    counting.crit_free = crit_free;
    counting.data_alloc = data_alloc;
    counting.data_free = data_free;
    return counting;
  }
};

class CountingAllocator : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = Counting::table();
    Counting::clear();
    vs_mem_set_allocator(&table_);
  }
  void TearDown() override { vs_mem_set_allocator(nullptr); }

  mmgr_fxns table_{};
};
