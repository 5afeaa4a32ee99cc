// PNG pictures through libpng's simplified reader: it checks the signature, the chunk
// checksums and the data's length against the header, and turns every colour type, depth,
// palette, transparency chunk and interlacing into 8-bit BGRA rows, which are little-endian
// 0xAARRGGBB; the pixels are then premultiplied for the alpha blend.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/gfx.h"

namespace {

constexpr long png_file_bytes_max = 64L << 20;

// Releases libpng's read state on every return after its declaration. It is declared after the
// image it points to, so it is destroyed first.
struct image_guard {
  png_image* image;
  ~image_guard() { png_image_free(image); }
};

uint32_t premultiply(uint32_t pixel) {
  const uint32_t alpha = pixel >> 24;
  // Opaque pixels need no change, which spares them the multiplications.
  if (alpha == 255) return pixel;
  uint32_t out = alpha << 24;
  for (int shift = 0; shift < 24; shift += 8) {
    // The next line divides by 255 with rounding, using shifts alone: channel 200 at alpha 128
    // gives 25600, then (25728 + 100) >> 8 = 100.
    uint32_t value = ((pixel >> shift) & 255) * alpha;
    out |= ((value + 128 + ((value + 128) >> 8)) >> 8) << shift;
  }
  return out;
}

}  // namespace

platform_bitmap* platform_gfx_png_decode(const uint8_t* bytes, size_t length, std::string* error) {
  png_image image;
  // libpng needs the record zeroed and its version set before reading begins; it also lets the
  // guard free an image that was never begun.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image_guard guard{&image};
  if (bytes == nullptr || length == 0) {
    *error = "png: no data";
    return nullptr;
  }
  // Reads only the header, so the size can be refused below before any pixels are allocated.
  if (!png_image_begin_read_from_memory(&image, bytes, length)) {
    *error = std::string("png: ") + image.message;
    return nullptr;
  }
  if (image.width == 0 || image.height == 0 || image.width > uint32_t(platform_bitmap_side_max) ||
      image.height > uint32_t(platform_bitmap_side_max)) {
    *error = "png: picture of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
             " pixels refused";
    return nullptr;
  }
  // Set between the two read calls: beginning fills in the file's own format, and finishing
  // converts to the one found here.
  image.format = PNG_FORMAT_BGRA;
  // Sides that pass the check above can still exceed the bitmap's limit on total pixels, and null
  // comes back then too.
  platform_bitmap* bitmap = platform_gfx_bitmap_create(static_cast<int32_t>(image.width),
                                                       static_cast<int32_t>(image.height));
  if (bitmap == nullptr) {
    *error = "png: no memory for a picture of " + std::to_string(image.width) + "x" +
             std::to_string(image.height) + " pixels";
    return nullptr;
  }
  int32_t stride = 0;
  uint32_t* pixels = platform_gfx_bitmap_pixels(bitmap, &stride);
  static_assert(sizeof(uint32_t) == 4);
  // The row stride is counted in components, four bytes to a pixel here, hence stride * 4.
  if (!png_image_finish_read(&image, nullptr, pixels, stride * 4, nullptr)) {
    *error = std::string("png: ") + image.message;
    // The bitmap is not the caller's yet, so a failed read must destroy it here.
    platform_gfx_bitmap_destroy(bitmap);
    return nullptr;
  }
  for (size_t i = 0; i < size_t(stride) * image.height; ++i) pixels[i] = premultiply(pixels[i]);
  return bitmap;
}

platform_bitmap* platform_gfx_png_load_file(const char* path, std::string* error) {
  // The file is closed on every return, the early ones included.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), std::fclose);
  if (!file) {
    *error = std::string("png: cannot open ") + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::vector<uint8_t> bytes;
  uint8_t block[65536];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) {
    // Checked before the block is appended, so the buffer never grows past the limit.
    if (bytes.size() + got > size_t(png_file_bytes_max)) {
      *error = std::string("png: ") + path + " is larger than 64 MiB";
      return nullptr;
    }
    bytes.insert(bytes.end(), block, block + got);
  }
  // fread returns 0 at the end of the file and on an error alike; without this test a partly read
  // file would go on to the decoder.
  if (std::ferror(file.get())) {
    *error = std::string("png: cannot read ") + path;
    return nullptr;
  }
  return platform_gfx_png_decode(bytes.data(), bytes.size(), error);
}
