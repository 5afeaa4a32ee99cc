#include "shared/misc/text_buffer.h"

#include <cstring>

namespace {

constexpr size_t kLargestSize = INT32_MAX;

}  // namespace

// 0 when the record is inconsistent (negative length, or length at or past the
// end), so a damaged record is never written past its size.
size_t text_buffer_room(const TextBuffer* buffer) {
  if (buffer->length < 0 || buffer->size <= buffer->length + int64_t{1}) return 0;
  return static_cast<size_t>(buffer->size - buffer->length - 1);
}

TextBuffer text_buffer_over(char* storage, size_t size) {
  return TextBuffer{storage, static_cast<int32_t>(size < kLargestSize ? size : kLargestSize), 0};
}

uint32_t text_buffer_append(TextBuffer* buffer, const char* bytes, size_t count) {
  size_t room = text_buffer_room(buffer);
  size_t stored = count < room ? count : room;
  if (buffer->data != nullptr) {
    if (stored > 0) std::memcpy(buffer->data + buffer->length, bytes, stored);
    // The terminator is written only inside the record's own bounds.
    if (buffer->size > 0 && buffer->length >= 0 && buffer->length + stored < size_t(buffer->size))
      buffer->data[buffer->length + stored] = '\0';
  }
  buffer->length += static_cast<int32_t>(stored);
  return static_cast<uint32_t>(stored);
}

uint32_t text_buffer_puts(TextBuffer* buffer, const char* string) {
  if (string == nullptr) return text_buffer_append(buffer, "", 0);
  return text_buffer_append(buffer, string, std::strlen(string));
}

void text_buffer_sink(void* buffer, const char* bytes, size_t count) {
  text_buffer_append(static_cast<TextBuffer*>(buffer), bytes, count);
}

size_t copy_string_bounded(char* destination, size_t size, const char* source) {
  if (size == 0 || destination == nullptr) return 0;
  size_t copied = source == nullptr ? 0 : strnlen(source, size - 1);
  std::memcpy(destination, source == nullptr ? "" : source, copied);
  destination[copied] = '\0';
  return copied;
}

size_t wide_strlen(const char16_t* string) {
  if (string == nullptr) return 0;
  size_t length = 0;
  while (string[length] != 0) ++length;
  return length;
}

int wide_strcmp(const char16_t* first, const char16_t* second) {
  static constexpr char16_t kEmpty[] = u"";
  if (first == nullptr) first = kEmpty;
  if (second == nullptr) second = kEmpty;
  // char16_t is unsigned, so the comparison is the unsigned 16-bit one.
  for (;; ++first, ++second) {
    if (*first != *second) return *first < *second ? -1 : 1;
    if (*first == 0) return 0;
  }
}

size_t wide_copy_bounded(char16_t* destination, size_t size_bytes, const char16_t* source) {
  // Below two bytes there is no room even for the terminator: nothing is written.
  size_t capacity_units = size_bytes / 2;
  if (capacity_units == 0 || destination == nullptr) return 0;
  size_t copied = 0;
  if (source != nullptr)
    while (copied < capacity_units - 1 && source[copied] != 0) {
      destination[copied] = source[copied];
      ++copied;
    }
  destination[copied] = 0;
  return copied;
}
