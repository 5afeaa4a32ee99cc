#include "platform/md5.h"

#include <bit>
#include <cstring>

namespace {

// The message words are little-endian whatever the host's byte order.
inline uint32_t md5_load_word(const uint8_t* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  return word;
}

inline void md5_store_word(uint8_t* bytes, uint32_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  std::memcpy(bytes, &word, sizeof word);
}

// The round functions, written so that each step's dependency chain through b,
// c and d stays short: F and I need one fewer operation than the textbook form,
// and G is split into two terms that are added independently.
struct md5_f {
  static uint32_t apply(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
};
struct md5_g {
  static uint32_t apply(uint32_t b, uint32_t c, uint32_t d) { return (d & b) + (~d & c); }
};
struct md5_h {
  static uint32_t apply(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
};
struct md5_i {
  static uint32_t apply(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }
};

// T[i] = floor(2^32 * |sin(i + 1)|), the additive constants of the 64 steps.
constexpr uint32_t md5_sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Per round: the rotation of each of the four step positions, and which message
// word step k of the round reads (start + k * stride, modulo 16).
struct md5_round_shape {
  int rotations[4];
  int word_start;
  int word_stride;
};
constexpr md5_round_shape md5_rounds[4] = {
    {{7, 12, 17, 22}, 0, 1},
    {{5, 9, 14, 20}, 1, 5},
    {{4, 11, 16, 23}, 5, 3},
    {{6, 10, 15, 21}, 0, 7},
};

template <typename Function, int Round>
inline void md5_run_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d,
                          const uint32_t* words) {
  constexpr md5_round_shape shape = md5_rounds[Round];
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) {
    uint32_t sum = a + md5_sines[Round * 16 + k] +
                   words[(shape.word_start + k * shape.word_stride) % 16] +
                   Function::apply(b, c, d);
    uint32_t next = b + std::rotl(sum, shape.rotations[k % 4]);
    // The four registers shift one place per step: (a, b, c, d) <- (d, new, b, c).
    a = d;
    d = c;
    c = b;
    b = next;
  }
}

void md5_transform_blocks(uint32_t state[4], const uint8_t* blocks, size_t block_count) {
  uint32_t a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3];
  for (; block_count > 0; --block_count, blocks += md5_block_bytes) {
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) words[i] = md5_load_word(blocks + 4 * i);
    uint32_t a = a0, b = b0, c = c0, d = d0;
    md5_run_round<md5_f, 0>(a, b, c, d, words);
    md5_run_round<md5_g, 1>(a, b, c, d, words);
    md5_run_round<md5_h, 2>(a, b, c, d, words);
    md5_run_round<md5_i, 3>(a, b, c, d, words);
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  state[0] = a0;
  state[1] = b0;
  state[2] = c0;
  state[3] = d0;
}

size_t md5_buffered_bytes(const Md5Context* context) {
  return (context->bit_count[0] >> 3) & (md5_block_bytes - 1);
}

void md5_add_bits(Md5Context* context, size_t byte_count) {
  uint64_t bits = (uint64_t{context->bit_count[1]} << 32 | context->bit_count[0]) +
                  (uint64_t{byte_count} << 3);
  context->bit_count[0] = static_cast<uint32_t>(bits);
  context->bit_count[1] = static_cast<uint32_t>(bits >> 32);
}

}  // namespace

void md5_init(Md5Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->bit_count[0] = 0;
  context->bit_count[1] = 0;
}

void md5_update(Md5Context* context, const void* bytes, size_t count) {
  if (count == 0) return;  // `bytes` may then be null
  const auto* input = static_cast<const uint8_t*>(bytes);
  size_t buffered = md5_buffered_bytes(context);
  md5_add_bits(context, count);

  if (buffered > 0) {
    size_t wanted = md5_block_bytes - buffered;
    if (count < wanted) {
      std::memcpy(context->buffer + buffered, input, count);
      return;
    }
    std::memcpy(context->buffer + buffered, input, wanted);
    md5_transform_blocks(context->state, context->buffer, 1);
    input += wanted;
    count -= wanted;
  }
  // Whole blocks straight from the caller's bytes, without a copy.
  size_t block_count = count / md5_block_bytes;
  md5_transform_blocks(context->state, input, block_count);
  input += block_count * md5_block_bytes;
  count -= block_count * md5_block_bytes;
  if (count > 0) std::memcpy(context->buffer, input, count);
}

void md5_final(uint8_t digest[md5_digest_bytes], Md5Context* context) {
  // The length is taken before padding changes the count.
  uint8_t length_bytes[8];
  md5_store_word(length_bytes, context->bit_count[0]);
  md5_store_word(length_bytes + 4, context->bit_count[1]);

  // One 0x80 byte, then zeros up to 56 bytes modulo 64, then the length.
  static constexpr uint8_t padding[md5_block_bytes] = {0x80};
  size_t buffered = md5_buffered_bytes(context);
  size_t padding_bytes = buffered < 56 ? 56 - buffered : 120 - buffered;
  md5_update(context, padding, padding_bytes);
  md5_update(context, length_bytes, sizeof length_bytes);

  for (int i = 0; i < 4; ++i) md5_store_word(digest + 4 * i, context->state[i]);
  // Nothing of the message (buffered bytes, state) stays behind in the context.
  std::memset(context, 0, sizeof *context);
}
