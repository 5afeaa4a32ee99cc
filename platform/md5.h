// platform/md5.h: the MD5 message digest of RFC 1321.
// Used for Digest authentication and for building unique identifiers; it is not
// a security primitive anywhere else.
// Threads: a context belongs to one thread at a time; the functions keep no
// other state.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t md5_digest_bytes = 16;
constexpr size_t md5_block_bytes = 64;

struct Md5Context {
  uint32_t state[4];
  uint32_t bit_count[2];  // message length in bits, low word first
  uint8_t buffer[md5_block_bytes];
};

void md5_init(Md5Context* context);
// Any number of calls with any split of the message gives the same digest.
void md5_update(Md5Context* context, const void* bytes, size_t count);
// Writes the digest and clears the whole context, so no message state lingers.
void md5_final(uint8_t digest[md5_digest_bytes], Md5Context* context);
