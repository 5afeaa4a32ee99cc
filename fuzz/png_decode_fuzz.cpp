// Fuzzes platform_gfx_png_decode with an exact-size copy of the input. Pictures whose header
// claims more than 2^20 pixels are skipped, so that the fuzzer spends its time on the
// decoder's paths rather than on filling large bitmaps. A decoded bitmap must have the
// header's size and premultiplied pixels (no channel above the alpha).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/gfx.h"

namespace {

uint32_t big_endian(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // The signature (8 bytes), then IHDR's length and type (8), then width and height.
  if (size >= 24 && uint64_t(big_endian(data + 16)) * big_endian(data + 20) > (1u << 20)) return 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size + (size == 0)]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  std::string error;
  platform_bitmap* bitmap = platform_gfx_png_decode(copy.get(), size, &error);
  if (bitmap == nullptr) {
    if (error.rfind("png: ", 0) != 0) std::abort();  // every refusal says why
    return 0;
  }
  const int32_t width = platform_gfx_bitmap_width(bitmap);
  const int32_t height = platform_gfx_bitmap_height(bitmap);
  if (size < 24 || uint32_t(width) != big_endian(data + 16) ||
      uint32_t(height) != big_endian(data + 20))
    std::abort();
  int32_t stride = 0;
  const uint32_t* pixels = platform_gfx_bitmap_pixels(bitmap, &stride);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t p = pixels[y * stride + x];
      const uint32_t alpha = p >> 24;
      if (((p >> 16) & 255) > alpha || ((p >> 8) & 255) > alpha || (p & 255) > alpha) std::abort();
    }
  platform_gfx_bitmap_destroy(bitmap);
  return 0;
}
