// shared/misc/text_encoding.cpp: text decoding and encoding (see text_encoding.h).
#include "shared/misc/text_encoding.h"

#include <cstring>
#include <iterator>

namespace {

// length says how many of the three bytes count; the 2-byte marks are padded with a zero that is
// not compared.
struct byte_order_mark {
  text_encoding encoding;
  uint8_t bytes[3];
  size_t length;
};
// The first bytes differ, so at most one mark can match a text and the order of the entries does
// not matter. ANSI has no entry, so its text passes through with any mark-like bytes intact.
constexpr byte_order_mark kByteOrderMarks[] = {
    {text_encoding::utf8, {0xEF, 0xBB, 0xBF}, 3},
    {text_encoding::utf16_le, {0xFF, 0xFE, 0}, 2},
    {text_encoding::utf16_be, {0xFE, 0xFF, 0}, 2},
};

bool starts_with_mark(const uint8_t* bytes, size_t length, const byte_order_mark& mark) {
  // The length is tested first so that memcmp does not read past the end of a short text.
  return length >= mark.length && std::memcmp(bytes, mark.bytes, mark.length) == 0;
}

// Value bits of a lead byte, indexed by the sequence length it announces.
constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};

// Takes the value bits of the lead byte and shifts in 6 bits per following byte: E2 82 AC gives 2,
// then 82, then 20AC.
void decode_utf8_lenient(const uint8_t* bytes, size_t length, text_code_point_callback callback,
                         void* user) {
  size_t i = 0;
  while (i < length) {
    const int sequence = utf8_sequence_length(bytes[i]);
    // i is below length here, so the subtraction cannot wrap. One byte is skipped, not the whole
    // remainder: for a final E2 41 the E2 is passed over and the 41 is still delivered as a
    // letter.
    if (sequence == 0 || length - i < static_cast<size_t>(sequence)) {
      ++i;  // stray continuation, F8 and up, or a lead byte cut off by the end
      continue;
    }
    char32_t code_point = bytes[i] & kLeadMask[sequence];
    // The following bytes are masked without a check, so they are consumed even when they are
    // ordinary letters: E2 41 42 becomes the single code point 2042.
    for (int j = 1; j < sequence; ++j) code_point = (code_point << 6) | (bytes[i + j] & 0x3F);
    callback(user, code_point);
    i += static_cast<size_t>(sequence);
  }
}

void decode_utf16(const uint8_t* bytes, size_t length, bool big_endian,
                  text_code_point_callback callback, void* user) {
  // Written as i + 1 < length because length - 1 would wrap for an empty text. An odd last byte is
  // ignored.
  for (size_t i = 0; i + 1 < length; i += 2) {
    const uint8_t high = big_endian ? bytes[i] : bytes[i + 1];
    const uint8_t low = big_endian ? bytes[i + 1] : bytes[i];
    callback(user, static_cast<char32_t>(high << 8 | low));
  }
}

// Bundles the byte callback, its own user pointer and the output encoding into the one pointer
// that text_decode hands through. It lives on the stack of text_encode_to, which is enough because
// the callbacks run during that call.
struct encode_target {
  text_byte_callback output;
  void* user;
  text_encoding encoding;
};

void encode_code_point(void* user, char32_t code_point) {
  const auto* target = static_cast<const encode_target*>(user);
  switch (target->encoding) {
    case text_encoding::utf8: {
      uint8_t sequence[kUtf8MaxSequence];
      const size_t count = utf8_encode(code_point, sequence);
      // For a code point above U+10FFFF the count is 0 and nothing is output.
      for (size_t i = 0; i < count; ++i) target->output(target->user, sequence[i]);
      break;
    }
    case text_encoding::utf16_le:
      // The casts keep 16 bits: U+1F600 goes out as 00 F6, the unit F600.
      target->output(target->user, static_cast<uint8_t>(code_point));
      target->output(target->user, static_cast<uint8_t>(code_point >> 8));
      break;
    case text_encoding::utf16_be:
      target->output(target->user, static_cast<uint8_t>(code_point >> 8));
      target->output(target->user, static_cast<uint8_t>(code_point));
      break;
    case text_encoding::ansi:
      if (code_point < 256) target->output(target->user, static_cast<uint8_t>(code_point));
      break;
    case text_encoding::unknown:
      break;
  }
}

}  // namespace

const char* text_encoding_name(text_encoding encoding) {
  static constexpr const char* kNames[] = {"unknown", "ANSI", "UTF-8", "UTF-16 (le)",
                                           "UTF-16 (be)"};
  // The cast turns a negative value into a large one, so a single comparison covers both ends. The
  // names must stay in the order of the enum values.
  const auto index = static_cast<unsigned>(encoding);
  return index < std::size(kNames) ? kNames[index] : "unrecognised";
}

text_encoding text_decode(const void* text, size_t length, text_code_point_callback callback,
                          void* user, text_encoding encoding) {
  const auto* bytes = static_cast<const uint8_t*>(text);
  if (encoding == text_encoding::unknown) {
    // The default stands unless a mark replaces it, so after this block the encoding is no longer
    // unknown.
    encoding = text_encoding::utf8;
    for (const byte_order_mark& mark : kByteOrderMarks) {
      if (starts_with_mark(bytes, length, mark)) encoding = mark.encoding;
    }
  }
  // Runs for a detected and for a requested encoding alike. One mark at most is removed; a second
  // one reaches the callback as U+FEFF. A mark of another encoding is left in as text.
  for (const byte_order_mark& mark : kByteOrderMarks) {
    if (mark.encoding == encoding && starts_with_mark(bytes, length, mark)) {
      bytes += mark.length;
      length -= mark.length;
    }
  }
  switch (encoding) {
    case text_encoding::ansi:
      for (size_t i = 0; i < length; ++i) callback(user, bytes[i]);
      return encoding;
    case text_encoding::utf8:
      decode_utf8_lenient(bytes, length, callback, user);
      return encoding;
    case text_encoding::utf16_le:
    case text_encoding::utf16_be:
      decode_utf16(bytes, length, encoding == text_encoding::utf16_be, callback, user);
      return encoding;
    case text_encoding::unknown:
      break;
  }
  // Reached for values outside the enum, for which no callback has run.
  return text_encoding::unknown;
}

text_encoding text_encode_to(const void* text, size_t length, text_byte_callback output,
                             void* output_user, text_encoding input_encoding,
                             text_encoding output_encoding) {
  encode_target target{output, output_user, output_encoding};
  return text_decode(text, length, encode_code_point, &target, input_encoding);
}

// Places the low 6 bits in the last byte and works upwards: U+20AC splits into 2, 02 and 2C,
// giving E2 82 AC.
size_t utf8_encode(char32_t code_point, uint8_t (&out)[kUtf8MaxSequence]) {
  if (code_point < 0x80) {
    out[0] = static_cast<uint8_t>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | code_point >> 6);
    out[1] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | code_point >> 12);
    out[1] = static_cast<uint8_t>(0x80 | (code_point >> 6 & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return 3;
  }
  if (code_point <= 0x10FFFF) {
    out[0] = static_cast<uint8_t>(0xF0 | code_point >> 18);
    out[1] = static_cast<uint8_t>(0x80 | (code_point >> 12 & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (code_point >> 6 & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return 4;
  }
  return 0;
}

// Classifies by range alone, so C0, C1 and F5 to F7 also get a length. Callers that must refuse
// overlong or too large values have to check the decoded result, as strict_sequence does.
int utf8_sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 0;
}

bool utf8_decode_sequence(char32_t* code_point, const uint8_t* bytes, int length) {
  // The range test comes first because length also indexes kLeadMask below.
  if (length < 1 || length > 4 || utf8_sequence_length(bytes[0]) != length) return false;
  char32_t value = bytes[0] & kLeadMask[length];
  for (int i = 1; i < length; ++i) {
    // Returning at the first bad byte keeps a terminated string from being read past its end, and
    // the caller's code_point is left unchanged on failure.
    if ((bytes[i] & 0xC0) != 0x80) return false;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  *code_point = value;
  return true;
}
