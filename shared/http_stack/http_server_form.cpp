// shared/http_stack/http_server_form.cpp: cookies, header items, form-urlencoded
// fields and the multipart/form-data reader.
#include <strings.h>

#include <cstring>

#include "shared/http_stack/http_server.h"
#include "shared/http_stack/http_server_internal.h"
#include "shared/misc/header_parser.h"
#include "shared/misc/log_output.h"
#include "shared/misc/text_convert.h"

namespace {

#define FORM_LOG(level, ...) log_output_print_typed(http_log_category(), level, __VA_ARGS__)

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes text[0, length) into buffer (null: only counts). An escape with a
// non-hex digit writes nothing, or with `strict` fails the call. -1 when it does
// not fit (with a buffer), ends inside an escape or (strict) has a bad escape.
long decode(char* buffer, size_t size, const char* text, size_t length, bool plus, bool strict = false) {
  // Counts bytes even without a buffer, so a first call with null gives the size a second call
  // needs. No terminator is written or counted; callers add their own.
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" has length 3 and passes with 0 + 2 < 3, while
      // "%4" has length 2 and fails.
      if (i + 2 >= length) return -1;
      const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      i += 2;
      if (high < 0 || low < 0) {
        if (strict) return -1;
        continue;
      }
      // "%2B" gives 2 * 16 + 11 = 43, a '+', which stays a plus because the test for a literal '+'
      // sits in the other branch.
      c = static_cast<char>(high * 16 + low);
    } else if (plus && c == '+') {
      c = ' ';
    }
    if (buffer != nullptr) {
      if (out >= size) return -1;
      buffer[out] = c;
    }
    ++out;
  }
  return static_cast<long>(out);
}

// Both pointers refer to the caller's text, still encoded and without terminators, so a pair is
// valid only as long as that text is.
struct form_pair {
  const char* name;
  size_t name_length;
  const char* value;
  size_t value_length;
};

// The next pair from *cursor; false at the end or at a pair without "=".
bool next_pair(const char** cursor, const char* end, form_pair* pair) {
  const char* p = *cursor;
  while (p < end && (*p == ' ' || *p == '&')) ++p;
  if (p >= end) return false;
  const char* equals = p;
  while (equals < end && *equals != '=' && *equals != '&') ++equals;
  if (equals >= end || *equals != '=') return false;
  // Only '&' or the end of the text closes a value, so a later '=' belongs to it: "a=b=c" gives
  // name "a" and value "b=c".
  const char* value_end = equals + 1;
  while (value_end < end && *value_end != '&') ++value_end;
  *pair = {p, static_cast<size_t>(equals - p), equals + 1, static_cast<size_t>(value_end - equals - 1)};
  *cursor = value_end;
  return true;
}

// Whether the pair's decoded name equals `name` byte for byte.
bool name_matches(const form_pair& pair, const char* name, bool plus) {
  // A name that decodes to more than 256 bytes makes decode return -1 and so matches nothing.
  // Comparing lengths as well as bytes keeps "a%00b" from matching "a".
  char decoded[256];
  const long length = decode(decoded, sizeof decoded, pair.name, pair.name_length, plus);
  return length >= 0 && static_cast<size_t>(length) == std::strlen(name) &&
         std::memcmp(decoded, name, static_cast<size_t>(length)) == 0;
}

// 0 copied, 1 missing (or empty when asked), 2 too long.
int find_field(char* buffer, size_t size, const char* text, size_t length, const char* name, bool plus,
               bool empty_is_missing) {
  const char* cursor = text;
  const char* end = text + length;
  form_pair pair{};
  while (next_pair(&cursor, end, &pair)) {
    if (!name_matches(pair, name, plus)) continue;
    if (empty_is_missing && pair.value_length == 0) return 1;
    if (buffer == nullptr) return 0;
    if (size == 0) return 2;
    const long decoded = decode(buffer, size - 1, pair.value, pair.value_length, plus);
    if (decoded < 0) {
      buffer[0] = '\0';
      return 2;
    }
    buffer[decoded] = '\0';
    return 0;
  }
  return 1;
}

// With a null buffer the callback gets the raw, still encoded text. Otherwise name and value are
// decoded back to back into buffer, without terminators, and overwritten by the next pair, so the
// callback must go by the lengths and copy what it keeps.
void for_each(char* buffer, size_t size, const char* text, size_t length, http_form_pair_fn callback, void* user,
              bool plus) {
  const char* cursor = text;
  const char* end = text + length;
  form_pair pair{};
  while (next_pair(&cursor, end, &pair)) {
    if (buffer == nullptr) {
      callback(user, pair.name, static_cast<uint32_t>(pair.name_length), pair.value,
               static_cast<uint32_t>(pair.value_length));
      continue;
    }
    const long name_length = decode(buffer, size, pair.name, pair.name_length, plus);
    if (name_length < 0) continue;
    // The value gets what the name left: with size 16 and a 5-byte name, 11 bytes remain. A pair
    // that does not fit is passed over and the walk goes on.
    const long value_length =
        decode(buffer + name_length, size - static_cast<size_t>(name_length), pair.value, pair.value_length, plus);
    if (value_length < 0) continue;
    callback(user, buffer, static_cast<uint32_t>(name_length), buffer + name_length,
             static_cast<uint32_t>(value_length));
  }
}

void reader_fail(MultipartReader* reader) { reader->failed = 1; }

void start_item_data(MultipartReader* reader) {
  FORM_LOG(log_level_trace, "multipart form reader reached end of header");
  reader->state = 2;
  reader->fill = 0;
  reader->match = 0;
}

// Handles one complete header line, ending in LF. The delimiter line that opens the body also
// arrives here; being neither blank nor a Content-Disposition, it is dropped like any other
// header.
void head_line(MultipartReader* reader) {
  const char* line = reader->line;
  const uint32_t length = reader->fill;
  if (length == 2 && line[0] == '\r' && line[1] == '\n') {
    start_item_data(reader);
    return;
  }
  if (length >= 20 && strncasecmp(line, "Content-Disposition:", 20) == 0 && !reader->item_begun) {
    char text[multipart_line_bytes + 1];
    std::memcpy(text, line, length);
    uint32_t end = length;
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    text[end] = '\0';
    // The offset 20 skips "Content-Disposition:". From form-data; name="f"; filename="x" this
    // takes f, because read_item_value compares whole item names. Without a usable name item_begun
    // stays 0 and deliver drops the part's data.
    if (read_item_value(reader->item_name, sizeof reader->item_name, text + 20, "name") &&
        reader->item_name[0] != '\0') {
      reader->item = reader->callbacks != nullptr && reader->callbacks->item_begin != nullptr
                         ? reader->callbacks->item_begin(reader->form, reader->operation, reader->item_name)
                         : nullptr;
      reader->item_begun = 1;
      reader->item_ended = 0;
    }
  }
  reader->fill = 0;
}

// Hands on the first count bytes of line and moves the rest, a partly matched delimiter, to the
// front. count must not exceed fill. The callback must copy what it keeps, as the buffer is reused
// at once. Without a begun item or a callback the bytes are discarded in the same way.
void deliver(MultipartReader* reader, uint32_t count) {
  if (count == 0) return;
  if (reader->item_begun && reader->callbacks != nullptr && reader->callbacks->item_data != nullptr)
    reader->callbacks->item_data(reader->form, reader->operation, reader->item, reader->line, count);
  std::memmove(reader->line, reader->line + count, reader->fill - count);
  reader->fill -= count;
}

// item_ended is set before the callback, so a begun item gets at most one item_end, whether the
// delimiter or multipart_reader_finalise closes it.
void end_item(MultipartReader* reader, uint32_t aborted) {
  if (!reader->item_begun || reader->item_ended) return;
  reader->item_ended = 1;
  if (reader->callbacks != nullptr && reader->callbacks->item_end != nullptr)
    reader->callbacks->item_end(reader->form, reader->operation, reader->item, aborted);
}

void end_form(MultipartReader* reader, uint32_t aborted) {
  if (!reader->form_begun || reader->form_ended) return;
  reader->form_ended = 1;
  if (reader->callbacks != nullptr && reader->callbacks->form_end != nullptr)
    reader->callbacks->form_end(reader->form, reader->operation, aborted);
}

}  // namespace

long http_form_decode(char* buffer, size_t size, const char* text, size_t length, int plus) {
  return decode(buffer, size, text, length, plus != 0);
}

// The name is compared in full and with case, and the value is copied undecoded. A value that does
// not fit gives 0 and an empty buffer, the same as a missing cookie.
int http_cookie_find(const char* header, const char* name, char* buffer, size_t size) {
  if (size != 0) buffer[0] = '\0';
  const size_t name_length = std::strlen(name);
  const char* cursor = header;
  while (cursor != nullptr && *cursor != '\0') {
    while (*cursor == ' ') ++cursor;
    const char* semicolon = std::strchr(cursor, ';');
    const char* end = semicolon != nullptr ? semicolon : cursor + std::strlen(cursor);
    const char* equals = static_cast<const char*>(std::memchr(cursor, '=', static_cast<size_t>(end - cursor)));
    if (equals != nullptr && static_cast<size_t>(equals - cursor) == name_length &&
        std::memcmp(cursor, name, name_length) == 0) {
      const size_t value_length = static_cast<size_t>(end - equals - 1);
      if (value_length >= size) return 0;
      std::memcpy(buffer, equals + 1, value_length);
      buffer[value_length] = '\0';
      return 1;
    }
    cursor = semicolon != nullptr ? semicolon + 1 : nullptr;
  }
  return 0;
}

int http_server_get_cookie(HTTP_SERVER_OPERATION* operation, const char* name, char* buffer, size_t size) {
  const char* header = http_server_get_header(operation, "Cookie");
  if (header == nullptr) {
    if (size != 0) buffer[0] = '\0';
    return 0;
  }
  return http_cookie_find(header, name, buffer, size);
}

// Finds one item of a header value such as form-data; name="f", ignoring the case of the item's
// name. buffer is written only on success, unlike in http_cookie_find, which empties it first.
int read_item_value(char* buffer, size_t size, const char* header_value, const char* item_name) {
  FORM_LOG(log_level_debug, "read_item_value, text=\"%s\"", header_value);
  const size_t name_length = std::strlen(item_name);
  const char* cursor = header_value;
  while (*cursor != '\0') {
    while (*cursor == ' ' || *cursor == '\t' || *cursor == ';') ++cursor;
    const char* name = cursor;
    while (*cursor != '\0' && *cursor != '=' && *cursor != ';') ++cursor;
    const size_t length = static_cast<size_t>(cursor - name);
    FORM_LOG(log_level_debug, "have item \"%*.*s\"", static_cast<int32_t>(length), static_cast<int32_t>(length), name);
    // An item without '=', such as a leading "multipart/form-data", is stepped over; the cursor
    // stands at ';' or at the end, so the loop still advances.
    if (*cursor != '=') continue;
    ++cursor;
    const char* value = cursor;
    const char* value_end;
    if (*value == '"') {
      ++value;
      value_end = std::strchr(value, '"');
      if (value_end == nullptr) return 0;
      cursor = value_end + 1;
    } else {
      value_end = std::strchr(value, ';');
      if (value_end == nullptr) value_end = value + std::strlen(value);
      cursor = value_end;
    }
    if (length == name_length && strncasecmp(name, item_name, length) == 0) {
      const size_t value_length = static_cast<size_t>(value_end - value);
      if (value_length >= size) return 0;
      std::memcpy(buffer, value, value_length);
      buffer[value_length] = '\0';
      FORM_LOG(log_level_debug, "%s=\"%s\"", item_name, buffer);
      return 1;
    }
  }
  return 0;
}

// Turns find_field's codes round: 0 there, for copied, becomes 1 here, while missing and too long
// both become 0. http_form_find passes the codes on unchanged.
int http_form_get(char* buffer, size_t size, const char* text, size_t length, const char* name) {
  return find_field(buffer, size, text, length, name, false, false) == 0 ? 1 : 0;
}

int http_form_get_plus(char* buffer, size_t size, const char* text, size_t length, const char* name) {
  return find_field(buffer, size, text, length, name, true, false) == 0 ? 1 : 0;
}

int http_form_find(char* buffer, size_t size, const char* text, size_t length, const char* name,
                   int empty_is_missing) {
  return find_field(buffer, size, text, length, name, true, empty_is_missing != 0);
}

namespace {

constexpr size_t kCodePointValueBytes = 1024;

// The raw value of the first pair named `name`; false when there is none.
bool raw_field(const char* text, size_t length, const char* name, bool plus, form_pair* found) {
  const char* cursor = text;
  form_pair pair{};
  while (next_pair(&cursor, text + length, &pair))
    if (name_matches(pair, name, plus)) {
      *found = pair;
      return true;
    }
  return false;
}

// The pair's value decoded strictly and read as strict UTF-8 into the array.
bool value_as_code_points(char32_t* array, size_t capacity, const form_pair& pair, bool plus) {
  char bytes[kCodePointValueBytes];
  const long length = decode(bytes, sizeof bytes - 1, pair.value, pair.value_length, plus, true);
  // A decoded zero byte is refused because the conversion reads a terminated string and would stop
  // there.
  if (length < 0 || std::memchr(bytes, 0, static_cast<size_t>(length)) != nullptr) return false;
  bytes[length] = '\0';
  return utf8_to_ucs4_strict(array, capacity, bytes);
}

int get_code_points(char32_t* array, size_t capacity, const char* text, size_t length, const char* name,
                    bool plus) {
  if (capacity != 0) array[0] = 0;
  form_pair pair{};
  if (!raw_field(text, length, name, plus, &pair)) return 0;
  if (!value_as_code_points(array, capacity, pair, plus)) {
    if (capacity != 0) array[0] = 0;
    return 0;
  }
  return 1;
}

}  // namespace

int http_form_get_ucs4(char32_t* array, size_t capacity, const char* text, size_t length, const char* name) {
  return get_code_points(array, capacity, text, length, name, false);
}

int http_form_get_ucs4_plus(char32_t* array, size_t capacity, const char* text, size_t length, const char* name) {
  return get_code_points(array, capacity, text, length, name, true);
}

int http_form_get_ucs4_strict(char32_t* array, size_t capacity, const char* text, size_t length, const char* name,
                              int optional, int latin1_only) {
  if (capacity != 0) array[0] = 0;
  form_pair pair{};
  const bool found = raw_field(text, length, name, true, &pair);
  // An optional field that is absent or has an empty value gives 1, with array left empty.
  if ((!found || pair.value_length == 0) && optional) return 1;
  if (!found || !value_as_code_points(array, capacity, pair, true)) {
    if (capacity != 0) array[0] = 0;
    return 0;
  }
  // Latin-1 ends at 255, so "é" (233) passes while "€" (8364) gives 3. The array keeps its
  // contents in that case.
  if (latin1_only)
    for (const char32_t* c = array; *c != 0; ++c)
      if (*c >= 256) return 3;
  return 0;
}

int http_form_get_latin1_strict(char32_t* array, size_t capacity, char* buffer, size_t size, const char* text,
                                size_t length, const char* name, int optional) {
  if (size != 0) buffer[0] = '\0';
  if (capacity != 0) array[0] = 0;
  form_pair pair{};
  const bool found = raw_field(text, length, name, true, &pair);
  if ((!found || pair.value_length == 0) && optional) return 1;
  if (!found) return 0;
  char bytes[kCodePointValueBytes];
  const long decoded = decode(bytes, sizeof bytes - 1, pair.value, pair.value_length, true, true);
  // Strict decoding reports an overlong value, a cut-off escape and a bad escape alike, so all
  // three give 2.
  if (decoded < 0) return 2;
  bytes[decoded] = '\0';
  (void)utf8_to_ucs4_strict(array, capacity, bytes);
  const latin1_result result = utf8_to_latin1(buffer, size, bytes);
  if (result == latin1_result::dropped) {
    FORM_LOG(log_level_debug, "Invalid Characters");
    return 3;
  }
  if (result == latin1_result::truncated) {
    FORM_LOG(log_level_debug, "Too long!");
    return 2;
  }
  return 0;
}

int http_form_get_latin1(char* buffer, size_t size, const char* text, size_t length, const char* name,
                         int empty_is_missing) {
  // The UTF-8 form can be longer than the result, "é" being two bytes there and one in Latin-1, so
  // it is decoded into a buffer of its own.
  char bytes[kCodePointValueBytes];
  const int found = find_field(bytes, sizeof bytes, text, length, name, true, empty_is_missing != 0);
  int result = found;
  if (found == 0) {
    const latin1_result converted = utf8_to_latin1(buffer, size, bytes);
    result = converted == latin1_result::dropped ? 3 : converted == latin1_result::truncated ? 2 : 0;
  }
  if (result != 0 && size != 0) buffer[0] = '\0';
  return result;
}

void http_form_for_each(char* buffer, size_t size, const char* text, size_t length, http_form_pair_fn callback,
                        void* user) {
  for_each(buffer, size, text, length, callback, user, false);
}

void http_form_for_each_plus(char* buffer, size_t size, const char* text, size_t length,
                             http_form_pair_fn callback, void* user) {
  for_each(buffer, size, text, length, callback, user, true);
}

int32_t http_log_category() {
  // A local static is initialised once even when threads race to the first call, so the category
  // is registered a single time.
  static const int32_t index = log_output_register_category("HTTP");
  return index;
}

// --- Multipart reader ---

void multipart_reader_reset(MultipartReader* reader) {
  FORM_LOG(log_level_trace, "multipart form reader reset");
  // The operation is the one field kept across the reset. The item and form flags are cleared
  // without any callback, so an open form must go through multipart_reader_finalise first.
  HTTP_SERVER_OPERATION* operation = reader->operation;
  std::memset(reader, 0, sizeof *reader);
  reader->operation = operation;
}

void multipart_reader_set_operation(MultipartReader* reader, HTTP_SERVER_OPERATION* operation) {
  reader->operation = operation;
}

void multipart_reader_begin(MultipartReader* reader, const MultipartFormCallbacks* callbacks, void* user,
                            uint32_t content_length) {
  reader->callbacks = callbacks;
  reader->user = user;
  // A repeated call replaces callbacks and user but does not begin the form twice.
  if (reader->form_begun) return;
  reader->form_begun = 1;
  reader->form = callbacks != nullptr && callbacks->form_begin != nullptr
                     ? callbacks->form_begin(user, reader->operation, content_length)
                     : nullptr;
}

// The delimiter searched for is CR LF, two hyphens and the boundary: "abc" gives 3 + 4 = 7 bytes.
// Including the line break keeps it out of the item's data.
int multipart_reader_set_boundary(MultipartReader* reader, const char* boundary) {
  const size_t length = std::strlen(boundary);
  if (length == 0 || length >= sizeof reader->boundary) return 0;
  std::memcpy(reader->boundary, boundary, length + 1);
  reader->delimiter[0] = '\r';
  reader->delimiter[1] = '\n';
  reader->delimiter[2] = '-';
  reader->delimiter[3] = '-';
  std::memcpy(reader->delimiter + 4, boundary, length);
  reader->delimiter_length = static_cast<uint32_t>(length + 4);
  return 1;
}

int multipart_reader_find_boundary(MultipartReader* reader, const HeaderText* headers, uint32_t count) {
  for (uint32_t i = 1; i < count; ++i) {
    if (strcasecmp(headers[i].name, "Content-Type") != 0) continue;
    char boundary[sizeof reader->boundary];
    if (read_item_value(boundary, sizeof boundary, headers[i].value, "boundary") &&
        multipart_reader_set_boundary(reader, boundary)) {
      FORM_LOG(log_level_debug, "multipart form reader found boundary; length=%u",
               static_cast<uint32_t>(std::strlen(boundary)));
      return 1;
    }
  }
  FORM_LOG(log_level_warning, "multipart form reader failed to find boundary");
  reader_fail(reader);
  return 0;
}

// Works byte by byte and keeps its progress in reader, so a header line or a delimiter may be
// split over several calls. The states run from 0 (header lines) to 2 (item data) and 3 (the two
// bytes after a delimiter), then back to 0 or on to 4 (epilogue).
void multipart_reader_feed(MultipartReader* reader, const char* data, uint32_t length) {
  uint32_t i = 0;
  while (i < length && !reader->failed) {
    const char c = data[i++];
    switch (reader->state) {
      case 0:
        if (reader->fill >= multipart_line_bytes) {
          reader_fail(reader);
          break;
        }
        reader->line[reader->fill++] = c;
        if (c == '\n') head_line(reader);
        break;
      case 2: {
        // With a length of 0 the match test below would succeed on ordinary data, so item data
        // without a boundary is a failure.
        if (reader->delimiter_length == 0) {
          reader_fail(reader);
          break;
        }
        // After a mismatch the match restarts at 1 or 0 and no longer prefix needs trying, because
        // CR occurs only at the delimiter's start: in CR CR LF the second CR begins a new match.
        // This relies on a boundary without CR.
        if (c == reader->delimiter[reader->match])
          ++reader->match;
        else
          reader->match = c == reader->delimiter[0] ? 1 : 0;
        reader->line[reader->fill++] = c;
        if (reader->match == reader->delimiter_length) {
          // match never exceeds fill here, since both start at 0 and each byte adds one to fill
          // and at most one to match; the difference is the data before the delimiter.
          deliver(reader, reader->fill - reader->match);
          FORM_LOG(log_level_debug, "end of data!");
          reader->state = 3;
          reader->fill = 0;
          reader->match = 0;
          end_item(reader, 0);
        } else if (reader->delimiter_length + reader->fill - reader->match > multipart_line_bytes - 1) {
          // Delivers early so that the rest of a delimiter still fits in line. The partial match
          // stays behind, as it may yet prove to be either data or the delimiter.
          deliver(reader, reader->fill - reader->match);
        }
        break;
      }
      case 3:
        reader->line[reader->fill++] = c;
        // Two bytes are needed to decide: CR LF opens the next part's headers, two hyphens close
        // the form, and anything else fails the reader.
        if (reader->fill < 2) break;
        if (reader->line[0] == '\r' && reader->line[1] == '\n') {
          FORM_LOG(log_level_debug, "end of one item");
          // Both flags must be cleared, or head_line would ignore the next Content-Disposition and
          // end_item would stay silent.
          reader->item_begun = reader->item_ended = 0;
          reader->fill = 0;
          reader->state = 0;
        } else if (reader->line[0] == '-' && reader->line[1] == '-') {
          // The closing delimiter; whatever follows it (CR LF or nothing, as
          // curl sends it) is an epilogue and ignored.
          end_form(reader, 0);
          FORM_LOG(log_level_debug, "end of all items");
          reader->fill = 0;
          reader->state = 4;
        } else {
          reader_fail(reader);
        }
        break;
      case 4:
        return;  // the epilogue
      default:
        reader_fail(reader);
        break;
    }
  }
}

// Closes what is still open with aborted set, the item before the form that contains it, and marks
// the reader failed if either was open. After a complete body both are already ended and nothing
// happens.
void multipart_reader_finalise(MultipartReader* reader) {
  FORM_LOG(log_level_trace, "finalise, called_up_item_start=%u, called_up_item_end=%u", reader->item_begun,
           reader->item_ended);
  if (reader->item_begun && !reader->item_ended) {
    end_item(reader, 1);
    reader_fail(reader);
  }
  if (reader->form_begun && !reader->form_ended) {
    end_form(reader, 1);
    reader_fail(reader);
  }
}

// Also gives 1 after a failure, so failed must be looked at to know whether the body was complete.
int multipart_reader_done(const MultipartReader* reader) { return reader->failed || reader->state == 4 ? 1 : 0; }
