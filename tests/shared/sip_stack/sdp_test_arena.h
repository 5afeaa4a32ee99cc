// tests/shared/sip_stack/sdp_test_arena.h: an SDP body tokenised into a
// connection-sized arena, for the SDP reader and parser tests. The body is
// copied into a buffer of exactly its size so that ASan sees any over-read.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/sip_stack/block_allocator.h"
#include "shared/sip_stack/sdp_info.h"

struct SdpTestArena {
  BLOCK_ALLOCATOR* allocator = block_allocator_create(block_allocator_connection_block_size,
                                                      block_allocator_connection_total);
  SDP_INFO info;
  SdpTestArena() = default;
  explicit SdpTestArena(const std::string& body) { EXPECT_EQ(parse(body), 1) << body; }
  ~SdpTestArena() { block_allocator_destroy(allocator); }
  SdpTestArena(const SdpTestArena&) = delete;
  SdpTestArena& operator=(const SdpTestArena&) = delete;

  int parse(const std::string& body) {
    block_allocator_reset(allocator);
    std::unique_ptr<char[]> exact(new char[body.size() ? body.size() : 1]);
    body.copy(exact.get(), body.size());
    return sdp_info_parse(&info, allocator, exact.get(), body.size());
  }
};

// Lines joined with CR LF, each ended by one.
inline std::string sdp_lines(std::initializer_list<const char*> lines) {
  std::string body;
  for (const char* line : lines) body += std::string(line) + "\r\n";
  return body;
}
