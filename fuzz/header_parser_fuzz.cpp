// Fuzzes the stream header parser. One input describes a whole exchange:
//   byte 0      header maximum (0-63)
//   bytes 1-2   buffer size, big-endian (0-8191)
//   byte 3      number of read lengths n (0-15)
//   n bytes     read lengths (0 counts as 1), used in turn
//   the rest    the byte stream
// The stream is parsed once in one read and once in the given reads; both runs
// must give the same messages, and neither may stall.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "tests/support/header_parser_driver.h"

namespace {
constexpr size_t kMaximumStreamBytes = 64 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  header_parser_driver::Limits limits;
  limits.maximum_headers = data[0] & 63u;
  limits.buffer_size = ((uint32_t{data[1]} << 8) | data[2]) & 8191u;
  const size_t read_count = data[3] & 15u;
  if (size < 4 + read_count) return 0;
  std::vector<uint32_t> reads(data + 4, data + 4 + read_count);
  const size_t stream_size = std::min(size - 4 - read_count, kMaximumStreamBytes);
  // An exact-size copy, so that a read past the stream is caught.
  std::unique_ptr<char[]> stream(new char[stream_size ? stream_size : 1]);
  std::memcpy(stream.get(), data + 4 + read_count, stream_size);
  std::string_view view(stream.get(), stream_size);

  auto whole = header_parser_driver::run(view, {}, limits);
  auto chunked = header_parser_driver::run(view, reads, limits);
  if (whole.ending == header_parser_driver::Ending::stalled || !(whole == chunked)) std::abort();
  return 0;
}
