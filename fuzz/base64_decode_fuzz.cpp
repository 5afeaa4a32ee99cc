// Fuzzes base64_decode: the first byte picks the output size, the rest is the
// text. A successful decode must fit, and encode back to text of the same length.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "shared/misc/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const size_t output_size = data[0];
  const size_t length = size - 1;
  std::unique_ptr<char[]> text(new char[length]);  // exact size
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(data[1 + i]);
  std::unique_ptr<uint8_t[]> decoded(new uint8_t[output_size]);
  const ptrdiff_t bytes = base64_decode(decoded.get(), output_size, text.get(), length);
  if (bytes < 0) return 0;
  if (static_cast<size_t>(bytes) > output_size || length % 4 != 0) std::abort();
  std::unique_ptr<char[]> encoded(new char[length]);
  if (base64_encode(encoded.get(), length, decoded.get(), static_cast<size_t>(bytes)) !=
      static_cast<ptrdiff_t>(length)) {
    std::abort();
  }
  return 0;
}
