// shared/misc/base64.cpp: Base64 (see base64.h).
#include "shared/misc/base64.h"

#include <array>

namespace {

// Converts between bytes and Base64 text with a decode table derived from the alphabet at compile
// time, so the two directions cannot drift apart. Both functions work out the output size before
// their first write, and the decoder also checks its characters ahead of the writing loop. That
// order is what keeps a rejected call from leaving partial output.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kNotInAlphabet = -1;

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecodeTable = make_decode_table();

int sextet(char character) {
  return kDecodeTable[static_cast<unsigned char>(character)];
}

}  // namespace

ptrdiff_t base64_encode(char* buffer, size_t size, const uint8_t* bytes, size_t count) {
  // Rounds up without adding to count, which could wrap. Five bytes make 1 + 1 = 2 groups, so size
  // must be at least 8.
  const size_t groups = count / 3 + (count % 3 != 0);
  if (groups > size / 4) return -1;
  char* out = buffer;
  for (size_t i = 0; i < count; i += 3) {
    const size_t left = count - i;
    const uint32_t triple = (uint32_t{bytes[i]} << 16) |
                            (left > 1 ? uint32_t{bytes[i + 1]} << 8 : 0) |
                            (left > 2 ? uint32_t{bytes[i + 2]} : 0);
    out[0] = kAlphabet[(triple >> 18) & 63];
    out[1] = kAlphabet[(triple >> 12) & 63];
    out[2] = left > 1 ? kAlphabet[(triple >> 6) & 63] : '=';
    out[3] = left > 2 ? kAlphabet[triple & 63] : '=';
    out += 4;
  }
  return out - buffer;
}

ptrdiff_t base64_decode(uint8_t* buffer, size_t size, const char* text, size_t length) {
  if (length % 4 != 0) return -1;
  // The filler may only close the last group: "xx==" gives one byte, "xxx=" two.
  size_t fillers = 0;
  // A nonzero length is at least 4 here, so looking two characters back stays inside the text.
  if (length > 0 && text[length - 1] == '=') fillers = text[length - 2] == '=' ? 2 : 1;
  // '=' has no table entry, so a third filler as in "x===" fails here.
  for (size_t i = 0; i < length - fillers; ++i) {
    if (sextet(text[i]) < 0) return -1;
  }
  // "TQ==" gives 4 / 4 * 3 - 2 = 1 byte.
  const size_t decoded = length / 4 * 3 - fillers;
  if (decoded > size) return -1;
  uint8_t* out = buffer;
  for (size_t i = 0; i < length; i += 4) {
    const bool last = i + 4 == length;
    const size_t group_fillers = last ? fillers : 0;
    uint32_t quad = 0;
    for (size_t j = 0; j < 4; ++j) {
      // A filler adds six zero bits; its table value of -1 would set all the upper bits.
      quad = (quad << 6) | (j < 4 - group_fillers ? static_cast<uint32_t>(sextet(text[i + j])) : 0);
    }
    *out++ = static_cast<uint8_t>(quad >> 16);
    if (group_fillers < 2) *out++ = static_cast<uint8_t>(quad >> 8);
    if (group_fillers < 1) *out++ = static_cast<uint8_t>(quad);
  }
  return out - buffer;
}
