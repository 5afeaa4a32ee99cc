// Fuzzes the deflate compressor by round trip: the input is compressed and
// zlib must inflate it back, byte for byte, with an 8 KB window (so a match
// reaching past the window fails too). The first byte picks the path: modulo
// 9, 0 is the gzip stream (level 5, reader input) and 1 to 8 the raw engine at
// that level; divided by 9, the size of the input pieces (1 to about 17 KB).
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/http_stack/deflate_internal.h"
#include "shared/http_stack/deflate_stream.h"

namespace {

constexpr size_t kMaxInput = 256 * 1024;

struct round_trip {
  const uint8_t* data;
  size_t size;
  size_t at;
  size_t piece;
  std::vector<uint8_t> compressed;
};

size_t next_piece(round_trip* trip, size_t capacity, const uint8_t** piece) {
  const size_t part = std::min({capacity, trip->piece, trip->size - trip->at});
  *piece = trip->data + trip->at;
  trip->at += part;
  return part;
}

void collect(void* user, const uint8_t* bytes, size_t length) {
  auto* trip = static_cast<round_trip*>(user);
  trip->compressed.insert(trip->compressed.end(), bytes, bytes + length);
}

void inflate_and_compare(const round_trip& trip, int window_bits) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) std::abort();
  std::vector<uint8_t> out(trip.size + 1);
  z.next_in = const_cast<Bytef*>(trip.compressed.data());
  z.avail_in = static_cast<uInt>(trip.compressed.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  const bool same = status == Z_STREAM_END && z.avail_in == 0 && z.total_out == trip.size &&
                    (trip.size == 0 || std::memcmp(out.data(), trip.data, trip.size) == 0);
  inflateEnd(&z);
  if (!same) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput + 1) return 0;
  const int path = data[0] % 9;
  round_trip trip{data + 1, size - 1, 0, size_t{data[0] / 9u} * 613 + 1, {}};
  if (path == 0) {
    DeflateStream* stream = deflate_stream_create(collect, &trip, nullptr, deflate_stream_gzip);
    if (stream == nullptr) std::abort();
    auto read = [](void* user, const uint8_t** piece, size_t* length) {
      *length = next_piece(static_cast<round_trip*>(user), SIZE_MAX, piece);
    };
    if (deflate_stream_write_from(stream, &trip, read, "fuzz") != deflate_stream_ok) std::abort();
    if (deflate_stream_close(stream) != deflate_stream_ok) std::abort();
    inflate_and_compare(trip, 16 + 13);
    return 0;
  }
  const deflate_engine_io io{[](void* context, uint8_t* into, size_t capacity) -> size_t {
                               const uint8_t* piece = nullptr;
                               size_t part = next_piece(static_cast<round_trip*>(context), capacity, &piece);
                               std::memcpy(into, piece, part);
                               return part;
                             },
                             collect, &trip};
  if (deflate_engine_compress(path, io) != nullptr) std::abort();
  inflate_and_compare(trip, -13);
  return 0;
}
