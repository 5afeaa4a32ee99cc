// The stack's response-buffer pool: made by init with four blocks per
// connection, gone after shutdown.
#include <gtest/gtest.h>

#include <vector>

#include "shared/misc/free_list_pool.h"
#include "shared/sip_stack/sip_response_headers.h"
#include "tests/shared/sip_stack/sip_stack_fixture.h"

namespace {

using ResponsePoolTest = sip_stack_test::SipStackFixture;

TEST_F(ResponsePoolTest, init_makes_four_blocks_per_connection_and_shutdown_frees_them) {
  // Nothing is posted, so the main thread leaves the pool alone meanwhile.
  FreeListPool* pool = responseBufferPool();
  ASSERT_NE(pool, nullptr);
  std::vector<void*> blocks;
  while (void* block = free_list_pool_pop(pool)) blocks.push_back(block);
  EXPECT_EQ(blocks.size(), 4u * config.numConnections);
  for (void* block : blocks) free_list_pool_push(pool, block);

  sipStack().shutdown();
  EXPECT_EQ(responseBufferPool(), nullptr);
}

}  // namespace
