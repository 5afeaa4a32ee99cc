// tests/support/counting_mmgr.h: a memory manager over the default one that records every
// request of its general and critical slots and can refuse them; the fixture makes it the
// video engine's current allocator for the test's duration.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "media/engine/mmgr.h"
#include "media/engine/vs_mem.h"

// A memory manager over the default one that records every request and can refuse them.
struct Counting {
  static inline std::vector<size_t> alloc_sizes;
  static inline std::vector<void*> alloc_results;
  static inline std::vector<void*> frees;
  static inline std::vector<size_t> crit_sizes;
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
};

class CountingAllocator : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = *get_default_mmgr();
    table_.alloc = Counting::alloc;
    table_.free = Counting::free;
    table_.crit_alloc = Counting::crit_alloc;
    table_.crit_free = Counting::crit_free;
    Counting::alloc_sizes.clear();
    Counting::alloc_results.clear();
    Counting::frees.clear();
    Counting::crit_sizes.clear();
    Counting::refuse = false;
    vs_mem_set_allocator(&table_);
  }
  void TearDown() override { vs_mem_set_allocator(nullptr); }

  mmgr_fxns table_{};
};
