// tests/support/zlib_inflate.h: zlib's inflater as the oracle of the deflate
// compressor's tests. A test that includes this header (or <zlib.h>) gets zlib
// linked (cmake/modules.cmake, tb_link_oracles); the product never does.
// Inline, because the test-support library is linked after the product libraries.
#pragma once
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Inflates `size` bytes that must form exactly one complete stream: raw deflate
// with window_bits -8 to -15, gzip with 16 + 8 to 16 + 15. A smaller window
// than the compressor's makes a match that reaches too far fail.
inline bool zlib_inflate(const uint8_t* data, size_t size, int window_bits, std::vector<uint8_t>* out) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return false;
  out->clear();
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  uint8_t piece[65536];
  int status;
  do {
    z.next_out = piece;
    z.avail_out = sizeof piece;
    status = inflate(&z, Z_NO_FLUSH);
    out->insert(out->end(), piece, piece + (sizeof piece - z.avail_out));
  } while (status == Z_OK);
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

inline bool zlib_inflate(const std::vector<uint8_t>& compressed, int window_bits, std::vector<uint8_t>* out) {
  return zlib_inflate(compressed.data(), compressed.size(), window_bits, out);
}
