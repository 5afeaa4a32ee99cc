// Fuzzes font_load_memory. An input that starts with the image magic is loaded as a prepared
// image as it is; any other input is rewritten into a plain glyph list of records whose sizes
// are cut to 0..31 and pixels to 0 or 255 (noisier glyphs can outgrow the loader's work area,
// which is a fatal stop by design). Every code of a loaded font is then looked up and its
// glyph decoded within the glyph data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "video/vutil/font.h"
#include "video/vutil/glyph_codec.h"

namespace {

std::vector<uint8_t> plain_list(const uint8_t* data, size_t size) {
  std::vector<uint8_t> list;
  size_t at = 0;
  while (at + 24 <= size) {
    uint8_t record[24];
    std::memcpy(record, data + at, 24);
    record[0] &= 31;  // width
    std::memset(record + 1, 0, 3);
    record[4] &= 31;  // height
    std::memset(record + 5, 0, 3);
    list.insert(list.end(), record, record + 24);
    at += 24;
    const size_t pixels = size_t(record[0]) * record[4];
    for (size_t i = 0; i < pixels; ++i) {
      list.push_back(at < size && (data[at++] & 1) ? 255 : 0);
    }
  }
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = false;
  if (!started) {
    font_module_init();
    started = true;
  }
  if (size > 65536) return 0;
  const bool prepared = size >= 4 && data[0] == 0xEF && data[1] == 0xBE && data[2] == 0xAD &&
                        data[3] == 0xDE;
  std::vector<uint8_t> list = prepared ? std::vector<uint8_t>(data, data + size)
                                       : plain_list(data, size);
  std::unique_ptr<uint8_t[]> image(new uint8_t[list.size() + 1]);  // exact size
  if (!list.empty()) std::memcpy(image.get(), list.data(), list.size());
  font_record* font = font_load_memory(image.get(), 1, int(list.size()));
  if (!font) return 0;
  uint8_t pixels[31 * 31];
  for (int code = -1; code <= int(font->char_count); ++code) {
    const uint32_t offset = font_glyph_offset(font, code);
    if (uint64_t(offset) + font_glyph_header_bytes > font->data_length) std::abort();
    const int width = font_glyph_width(font, code);
    const int height = font_glyph_height(font, code);
    if (width > 31 || height > 31) std::abort();
    glyph_decompress(font->glyph_data + offset + font_glyph_header_bytes,
                     int(font->data_length - offset - font_glyph_header_bytes), pixels, width,
                     width, height, font_glyph_mode(font, code));
  }
  font_destroy(font);
  return 0;
}
