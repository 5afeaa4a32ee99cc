// Fuzzes text_decode and the converters built on it: the first byte picks the
// encoding and an output size, the rest is the text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "shared/misc/text_convert.h"
#include "shared/misc/text_encoding.h"

namespace {

struct counter {
  size_t code_points = 0;
  static void count(void* user, char32_t) { ++static_cast<counter*>(user)->code_points; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const auto encoding = static_cast<text_encoding>(data[0] % 6);
  const size_t output_size = data[0] >> 3;
  const size_t length = size - 1;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[length]);  // exact size
  for (size_t i = 0; i < length; ++i) bytes[i] = data[1 + i];

  counter seen;
  text_decode(bytes.get(), length, counter::count, &seen, encoding);
  if (seen.code_points > length) std::abort();
  std::string out;
  text_encode_to(
      bytes.get(), length,
      [](void* user, uint8_t byte) { static_cast<std::string*>(user)->push_back(char(byte)); },
      &out, encoding, static_cast<text_encoding>(data[0] % 5));
  if (out.size() > 4 * length) std::abort();

  // The NUL-terminated converters see the text up to its first NUL.
  std::unique_ptr<char[]> text(new char[length + 1]);
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(bytes[i]);
  text[length] = 0;
  std::unique_ptr<char32_t[]> wide(new char32_t[output_size]);
  (void)utf8_to_ucs4(wide.get(), output_size, text.get());
  (void)utf8_to_ucs4_strict(wide.get(), output_size, text.get());
  std::unique_ptr<char16_t[]> utf16(new char16_t[output_size]);
  (void)utf8_to_utf16(utf16.get(), output_size, text.get());
  std::unique_ptr<char[]> narrow(new char[output_size]);
  (void)utf8_to_latin1(narrow.get(), output_size, text.get());
  return 0;
}
