// Push parser for CR LF text heads: lines are copied once into the caller's
// buffer and split in place; the only per-byte work is the CR LF search.
#include "shared/misc/header_parser.h"
#include "shared/misc/string_search.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

// Character classes of the line splitter, one table so that the rules read in
// one place.
enum : uint8_t {
  kEndsName = 1,      // the name runs up to the first of these
  kBeforeValue = 2,   // skipped between the name and the value
  kStartsFold = 4,    // a line starting with one is a folded continuation
};

constexpr auto kCharacterClasses = [] {
  struct Table {
    uint8_t bits[256] = {};
  } table;
  table.bits[uint8_t(' ')] = kEndsName | kBeforeValue | kStartsFold;
  table.bits[uint8_t(':')] = kEndsName | kBeforeValue;
  // A tab does not end a name ("Name\t:" keeps its tab), but folding with a tab
  // is as common as folding with a blank.
  table.bits[uint8_t('\t')] = kStartsFold;
  return table;
}();

bool has_class(char character, uint8_t bits) {
  return (kCharacterClasses.bits[static_cast<uint8_t>(character)] & bits) != 0;
}

// A line of exactly CR LF is the empty line; it needs no storage, so the parser
// only needs to know whether a line has grown past two bytes.
constexpr uint32_t kEmptyLineBytes = 2;

bool is_content_length_name(const char* name) {
  return string_equals_nocase(name, "content-length") || string_equals_nocase(name, "l");
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Strict decimal: optional blanks, at least one digit, optional blanks, and a
// value that fits 32 bits. Signs, other characters and overflow are refused: a
// peer that sends them cannot be trusted to frame its body.
bool parse_content_length(const char* text, uint32_t* value) {
  while (is_blank(*text)) ++text;
  if (*text < '0' || *text > '9') return false;
  uint64_t result = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    result = result * 10 + static_cast<uint64_t>(*text - '0');
    if (result > UINT32_MAX) return false;
  }
  while (is_blank(*text)) ++text;
  if (*text != '\0') return false;
  *value = static_cast<uint32_t>(result);
  return true;
}

}  // namespace

struct HeaderParser {
  int complete;
  const header_parser_callbacks* callbacks;
  void* user;
  int lines_were_dropped;
  int has_content_length;
  uint32_t body_delivered;
  uint32_t content_length;
  char* table;           // the buffer's start: header_maximum HeaderEntry records
  HeaderText* texts;     // header_maximum texts, filled by header_parser_get_headers
  uint32_t header_maximum;
  uint32_t header_count;
  char* buffer;
  uint32_t buffer_size;
  uint32_t text_used;   // offset in buffer where the next line is stored
  char* line_start;     // null between lines
  uint32_t line_length;  // bytes stored for the current line, CR LF included
  uint32_t line_bytes_seen;  // stored or not, capped just past kEmptyLineBytes
  int previous_ended_with_cr;
  int dropping;
  uint32_t headers_dropped;
  uint32_t line_pieces_dropped;
  int space_exhausted;
  uint32_t lines_rejected;
  int failed;            // sticky: a line was unreadable; only reset clears it
  int in_callback;       // guards against a call-up feeding the parser again
  const char* body;      // set only while on_headers_complete runs
  uint32_t body_length;
};

namespace {

void clear_line_state(HeaderParser* parser) {
  parser->line_start = nullptr;
  parser->line_length = 0;
  parser->line_bytes_seen = 0;
  parser->previous_ended_with_cr = 0;
  parser->dropping = 0;
}

uint32_t room_for_line(const HeaderParser* parser) { return parser->buffer_size - parser->text_used; }

// Appends a piece of the current line when it fits; otherwise the line is
// dropped from here on. Pieces of a line that may still be the empty line are
// not counted: the empty line is never stored, so its not fitting loses nothing.
void store_piece(HeaderParser* parser, const char* piece, uint32_t piece_length) {
  parser->line_bytes_seen =
      static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{parser->line_bytes_seen} + piece_length, kEmptyLineBytes + 1));
  if (!parser->dropping && uint64_t{parser->line_length} + piece_length <= room_for_line(parser)) {
    std::memcpy(parser->line_start + parser->line_length, piece, piece_length);
    parser->line_length += piece_length;
    return;
  }
  parser->dropping = 1;
  if (parser->line_bytes_seen > kEmptyLineBytes) {
    ++parser->line_pieces_dropped;
    parser->space_exhausted = 1;
  }
}

int32_t reject_line(HeaderParser* parser) {
  ++parser->lines_rejected;
  parser->failed = 1;
  return -1;
}

// Splits the stored line (CR LF at its end) into name and value in place and
// files it. Returns false when the line cannot be read.
bool file_line(HeaderParser* parser) {
  char* line = parser->line_start;
  const uint32_t cr_index = parser->line_length - 2;
  // A NUL would cut the stored name or value short, so that what later readers
  // see would differ from what this parser checked.
  if (std::memchr(line, '\0', cr_index) != nullptr) return false;

  uint32_t name_end = 0;
  if (!has_class(line[0], kStartsFold)) {
    while (name_end < cr_index && !has_class(line[name_end], kEndsName)) ++name_end;
    if (name_end == cr_index) return false;
  }
  uint32_t value_start = name_end + 1;
  while (value_start < cr_index && has_class(line[value_start], kBeforeValue)) ++value_start;
  if (value_start > cr_index) return false;
  line[name_end] = '\0';
  line[cr_index] = '\0';
  const char* name = line;
  char* value = line + value_start;

  if (is_content_length_name(name)) {
    uint32_t content_length = 0;
    if (!parse_content_length(value, &content_length)) return false;
    // Two different lengths leave the body's end open to interpretation.
    if (parser->has_content_length && parser->content_length != content_length) return false;
    parser->has_content_length = 1;
    parser->content_length = content_length;
    parser->body_delivered = 0;
  }

  if (parser->header_count < parser->header_maximum) {
    const HeaderEntry entry{static_cast<uint32_t>(line - parser->buffer),
                            static_cast<uint32_t>(value - parser->buffer)};
    std::memcpy(parser->table + size_t{parser->header_count} * sizeof entry, &entry, sizeof entry);
    ++parser->header_count;
    parser->text_used += parser->line_length;
  } else {
    ++parser->headers_dropped;  // text_used stays, so the next line reuses the space
  }
  return true;
}

// Where the current line ends in this chunk: the index one past its LF, or 0.
uint32_t find_line_end(const HeaderParser* parser, const char* data, uint32_t length) {
  if (length == 0) return 0;
  if (parser->previous_ended_with_cr && data[0] == '\n') return 1;
  for (const char* cr = data; (cr = static_cast<const char*>(std::memchr(cr, '\r', data + length - cr - 1)));
       ++cr) {
    if (cr[1] == '\n') return static_cast<uint32_t>(cr - data) + 2;
  }
  return 0;
}

void call_headers_complete(HeaderParser* parser) {
  if (parser->callbacks == nullptr || parser->callbacks->on_headers_complete == nullptr) return;
  parser->in_callback = 1;
  parser->callbacks->on_headers_complete(parser->user);
  parser->in_callback = 0;
}

void call_body_data(HeaderParser* parser, const char* data, uint32_t length) {
  if (parser->callbacks == nullptr || parser->callbacks->on_body_data == nullptr) return;
  parser->in_callback = 1;
  parser->callbacks->on_body_data(parser->user, data, length);
  parser->in_callback = 0;
}

uint32_t text_start(const HeaderParser* parser) { return parser->header_maximum * uint32_t{sizeof(HeaderEntry)}; }

}  // namespace

HeaderParser* header_parser_create(uint32_t maximum_headers, char* buffer, uint32_t buffer_size) {
  if (buffer == nullptr) buffer_size = 0;
  const uint32_t header_maximum = std::min<uint32_t>(maximum_headers, buffer_size / uint32_t{sizeof(HeaderEntry)});
  auto* parser = new (std::nothrow) HeaderParser{};
  if (parser == nullptr) return nullptr;
  parser->texts = header_maximum > 0 ? new (std::nothrow) HeaderText[header_maximum] : nullptr;
  if (header_maximum > 0 && parser->texts == nullptr) {
    delete parser;
    return nullptr;
  }
  parser->buffer = buffer;
  parser->buffer_size = buffer_size;
  parser->table = buffer;
  parser->header_maximum = header_maximum;
  header_parser_reset(parser, nullptr, nullptr);
  return parser;
}

void header_parser_reset(HeaderParser* parser, const header_parser_callbacks* callbacks, void* user) {
  if (parser == nullptr) return;
  parser->callbacks = callbacks;
  parser->user = user;
  parser->complete = 0;
  parser->lines_were_dropped = 0;
  parser->has_content_length = 0;
  parser->content_length = 0;
  parser->body_delivered = 0;
  parser->header_count = 0;
  clear_line_state(parser);
  parser->headers_dropped = 0;
  parser->line_pieces_dropped = 0;
  parser->space_exhausted = 0;
  parser->lines_rejected = 0;
  parser->failed = 0;
  parser->text_used = text_start(parser);
  parser->body = nullptr;
  parser->body_length = 0;
}

void header_parser_free(HeaderParser* parser) {
  if (parser == nullptr) return;
  delete[] parser->texts;
  delete parser;
}

int32_t header_parser_feed(HeaderParser* parser, const char* data, uint32_t length) {
  if (parser == nullptr || parser->failed || parser->in_callback) return -1;
  if (length == 0) return 0;  // an empty read changes nothing, not even the CR flag
  if (data == nullptr) return -1;
  length = std::min<uint32_t>(length, INT32_MAX);
  uint32_t consumed = 0;

  while (!parser->complete && consumed < length) {
    const char* rest = data + consumed;
    const uint32_t rest_length = length - consumed;
    if (parser->line_start == nullptr) parser->line_start = parser->buffer + parser->text_used;

    const uint32_t piece_length = find_line_end(parser, rest, rest_length);
    if (piece_length == 0) {
      parser->previous_ended_with_cr = rest[rest_length - 1] == '\r';
      store_piece(parser, rest, rest_length);
      return static_cast<int32_t>(length);
    }
    store_piece(parser, rest, piece_length);

    if (parser->line_bytes_seen == kEmptyLineBytes) {
      consumed += piece_length;
      parser->body = data + consumed;
      parser->body_length = length - consumed;
      parser->complete = 1;
      clear_line_state(parser);
      call_headers_complete(parser);
      parser->body = nullptr;
      parser->body_length = 0;
      break;
    }
    if (!parser->dropping && !file_line(parser)) return reject_line(parser);
    consumed += piece_length;
    parser->lines_were_dropped |= parser->dropping;
    clear_line_state(parser);
  }

  if (parser->complete == 1 && consumed < length && parser->has_content_length &&
      parser->body_delivered < parser->content_length) {
    const uint32_t n = std::min(parser->content_length - parser->body_delivered, length - consumed);
    parser->body_delivered += n;
    const char* piece = data + consumed;
    consumed += n;
    call_body_data(parser, piece, n);
  }
  return static_cast<int32_t>(consumed);
}

int header_parser_get_headers(HeaderParser* parser, const HeaderText** texts, uint32_t* count,
                              int* lines_were_dropped) {
  if (parser == nullptr) return 0;
  if (texts != nullptr) {
    for (uint32_t i = 0; i < parser->header_count; ++i) {
      HeaderEntry entry;
      std::memcpy(&entry, parser->table + size_t{i} * sizeof entry, sizeof entry);
      parser->texts[i] = HeaderText{parser->buffer + entry.name, parser->buffer + entry.value};
    }
    *texts = parser->texts;
  }
  if (count != nullptr) *count = parser->header_count;
  if (lines_were_dropped != nullptr) *lines_were_dropped = parser->lines_were_dropped;
  return parser->complete ? 1 : 0;
}

int header_parser_get_content_length(const HeaderParser* parser, uint32_t* value) {
  if (parser == nullptr || !parser->has_content_length) return 0;
  if (value != nullptr) *value = parser->content_length;
  return 1;
}

void header_parser_get_stats(const HeaderParser* parser, HeaderParserStats* stats) {
  if (parser == nullptr || stats == nullptr) return;
  stats->headers_dropped = parser->headers_dropped;
  stats->line_pieces_dropped = parser->line_pieces_dropped;
  stats->space_exhausted = static_cast<uint32_t>(parser->space_exhausted);
  stats->lines_rejected = parser->lines_rejected;
}

const char* header_parser_get_body(const HeaderParser* parser, uint32_t* length) {
  if (parser == nullptr) return nullptr;
  if (length != nullptr) *length = parser->body_length;
  return parser->body;
}
