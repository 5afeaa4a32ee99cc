// shared/misc/header_parser.h: push parser for CR LF text heads (SIP messages
// and HTTP requests) that arrive over a byte stream in arbitrary chunks.
//
// The parser stores each head line in a buffer the caller owns and splits it in
// place into a name and a value: the name runs to the first blank or colon, the
// value starts after the run of blanks and colons behind it. The first line (a
// request or status line) is split like any other. A line that starts with a
// blank or a tab is a folded continuation: it gets an empty name, and joining it
// to the header above is the caller's work. After the empty line the parser
// hands on exactly as many body bytes as "Content-Length" (or its compact form
// "l") announces and consumes nothing beyond them.
//
// Input is untrusted. Lines that do not fit, and headers beyond the maximum, are
// consumed, counted and left out; a line the parser cannot read makes the feed
// fail (-1) and the parser then refuses every feed until it is reset.
//
// Threads: none inside. A parser belongs to one connection and is fed by that
// connection's receiving thread only; call-ups run on that thread inside
// header_parser_feed. A call-up may reset the parser but must not feed or free it.
#pragma once
#include <cstdint>

// One entry of the header table at the start of the caller's buffer: where the
// line's name and value begin, as byte offsets from the buffer's start. Offsets
// keep an entry at 8 bytes on every target, so a buffer of a given size leaves
// the same text area behind a table of a given length.
struct HeaderEntry {
  uint32_t name;
  uint32_t value;
};
static_assert(sizeof(HeaderEntry) == 8);

// One head line as callers read it, split in place: both point into the
// caller's buffer and are NUL-terminated there. The first line's "name" is the
// method or protocol text.
struct HeaderText {
  char* name;
  char* value;
};

// Results of both call-ups are ignored.
struct header_parser_callbacks {
  int (*on_headers_complete)(void* user);
  int (*on_body_data)(void* user, const char* data, uint32_t length);
};

// Per-message counts of what the parser had to leave out; cleared by reset.
struct HeaderParserStats {
  uint32_t headers_dropped;      // lines beyond the header maximum
  uint32_t line_pieces_dropped;  // pieces of lines that did not fit the text area
  uint32_t space_exhausted;      // 1 once any line did not fit
  uint32_t lines_rejected;       // unreadable lines that made the feed fail
};

struct HeaderParser;  // defined in header_parser.cpp

// The caller's buffer holds the header table first (header maximum x 8 bytes,
// from its first byte; no alignment needed), then the text area for the stored
// lines. The header maximum is the smaller of `maximum_headers` and
// buffer_size / 8. Returns null when out of memory. The parser starts reset,
// with no call-ups.
[[nodiscard]] HeaderParser* header_parser_create(uint32_t maximum_headers, char* buffer,
                                                 uint32_t buffer_size);
// Starts a new message on the same stream: sets the call-ups (null: none) and
// their user value, forgets the stored lines and clears the state and counts.
void header_parser_reset(HeaderParser* parser, const header_parser_callbacks* callbacks, void* user);
// Frees the parser only; the buffer stays the caller's.
void header_parser_free(HeaderParser* parser);

// Feeds the next chunk of the stream. Returns the bytes consumed (0 to length),
// or -1 when a line cannot be read (no blank or colon, a NUL byte, a bad or
// conflicting Content-Length). Fewer than `length` bytes are consumed only after
// the head is complete: the rest belongs to the next message (or to another
// protocol) and the caller decides what it is. Lengths above INT32_MAX are
// consumed in parts.
[[nodiscard]] int32_t header_parser_feed(HeaderParser* parser, const char* data, uint32_t length);

// 1 when the head is complete, else 0. Each output may be null. `texts` gets
// the stored lines as texts, built from the table on this call into an array
// the parser owns: valid until the next feed, reset or free.
int header_parser_get_headers(HeaderParser* parser, const HeaderText** texts, uint32_t* count,
                              int* lines_were_dropped);
// 1 when the head carried a Content-Length; writes it to `value` then.
int header_parser_get_content_length(const HeaderParser* parser, uint32_t* value);
void header_parser_get_stats(const HeaderParser* parser, HeaderParserStats* stats);
// The bytes behind the empty line in the chunk being parsed; meaningful only
// inside on_headers_complete (null and 0 otherwise).
const char* header_parser_get_body(const HeaderParser* parser, uint32_t* length);
