/*
 * Builds one SIP message out of bytes that arrive in pieces or whole. feed drives the header
 * parser, which calls back into headComplete when the head has been read and into bodyData for the
 * body; whichever of them sees the message end calls finish. A size error in the head does not
 * stop the collection, so a message can be complete and still carry an error state: callers need
 * currentState as well as isComplete. reset must come before each further message.
 */
#include "shared/sip_stack/sip_rfc822_state.h"

#include <cstring>

#include "shared/sip_stack/sip_stack_internal.h"

Rfc822State::Rfc822State() {
  bodyBytes[0] = '\0';
  lineBuffer[0] = '\0';
  parser = header_parser_create(max_items, lineBuffer, line_buffer_bytes);
  reset();
}

Rfc822State::~Rfc822State() { header_parser_free(parser); }

void Rfc822State::reset() {
  // Static, so the table stays valid however long the parser keeps its address.
  static const header_parser_callbacks callbacks = {&Rfc822State::onHeadersComplete,
                                                     &Rfc822State::onBodyData};
  if (parser != nullptr) header_parser_reset(parser, &callbacks, this);
  complete = false;
  count = 0;
  length = 0;
  received = 0;
  bodyBytes[0] = '\0';
  lineBuffer[0] = '\0';
  state = incomplete;
  expectingBody = false;
  headDone = false;
  bodyPassed = 0;
}

void Rfc822State::copyFrom(const Rfc822State& source) {
  // Copying onto itself would hand memcpy overlapping ranges, which is undefined.
  if (&source == this) return;
  complete = source.complete;
  count = source.count < max_items ? source.count : max_items;
  length = source.length;
  received = source.received;
  std::memcpy(bodyBytes, source.bodyBytes, sizeof bodyBytes);
  std::memcpy(lineBuffer, source.lineBuffer, sizeof lineBuffer);
  expectingBody = source.expectingBody;
  state = source.state;
  // An item that does not point into the source's line buffer cannot be
  // moved; it reads as empty rather than into the source object.
  static char empty[1] = "";
  // Moves a pointer by its offset: a name 120 bytes into the source's line buffer becomes
  // lineBuffer + 120 here. The range test works on integers because ordering pointers into
  // different arrays has no defined meaning.
  auto relocate = [&](char* text) -> char* {
    if (text == nullptr) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(source.lineBuffer);
    const uintptr_t at = reinterpret_cast<uintptr_t>(text);
    if (at < start || at >= start + line_buffer_bytes) return empty;
    return lineBuffer + (at - start);
  };
  // Runs over all slots, not just count, so that no pointer of an earlier, longer message survives
  // behind the last item.
  for (uint32_t i = 0; i < max_items; ++i) {
    if (i < count) {
      items[i].name = relocate(source.items[i].name);
      items[i].value = relocate(source.items[i].value);
    } else {
      items[i] = HeaderText{};
    }
  }
}

int32_t Rfc822State::feed(const char* bytes, uint32_t size) {
  if (parser == nullptr) {
    state = parse_failed;
    return -1;
  }
  int32_t result = header_parser_feed(parser, bytes, size);
  if (result < 0) state = parse_failed;
  return result;
}

int32_t Rfc822State::feedWhole(const char* bytes, uint32_t size) {
  int32_t result = feed(bytes, size);
  // Example: a 500-byte datagram with a 300-byte head announcing 150 body bytes leaves 50
  // unconsumed. The message was already marked complete by then, so only the state tells the
  // caller about the surplus.
  if (result >= 0 && static_cast<uint32_t>(result) < size && state != parse_failed) {
    // The parser stops at the announced length; whatever follows in the same
    // datagram is body the head did not announce.
    sipLog(log_level_error, "SIP message payload too long");
    state = invalid;
  }
  return result;
}

int Rfc822State::onHeadersComplete(void* user) {
  static_cast<Rfc822State*>(user)->headComplete();
  return 0;
}

int Rfc822State::onBodyData(void* user, const char* data, uint32_t size) {
  static_cast<Rfc822State*>(user)->bodyData(data, size);
  return 0;
}

void Rfc822State::headComplete() {
  const HeaderText* texts = nullptr;
  uint32_t parsed = 0;
  header_parser_get_headers(parser, &texts, &parsed, nullptr);
  count = parsed < max_items ? parsed : max_items;
  // Copies the name and value pointers only; the text stays where the parser put it.
  for (uint32_t i = 0; i < count; ++i) items[i] = texts[i];
  sipLog(log_level_debug, "SIP Header Complete: %u items", count);

  HeaderParserStats stats{};
  header_parser_get_stats(parser, &stats);
  // Only the first cause found is reported. None of them returns early: the announced body must
  // still be counted, or a stream reader could not tell where the next message starts.
  if (stats.space_exhausted != 0) {
    sipLog(log_level_warning, "Size of incoming PDU too large");
    state = internal_error;
  } else if (stats.headers_dropped != 0) {
    sipLog(log_level_warning, "Too many lines in incoming PDU");
    state = internal_error;
  } else if (stats.line_pieces_dropped != 0) {
    sipLog(log_level_warning,
           "Some lines in the incoming PDU were skippped because they were too long");
    state = internal_error;
  }

  uint32_t announced = 0;
  if (header_parser_get_content_length(parser, &announced) == 0) announced = 0;
  length = announced;
  headDone = true;
  if (length == 0) {
    finish();
    return;
  }
  received = 0;
  expectingBody = true;
}

void Rfc822State::bodyData(const char* data, uint32_t size) {
  // The parser never hands on more than the announced length.
  bodyPassed += size;
  // The bytes were counted above before this test, so messageEnded still turns true for a body
  // that is being dropped.
  if (!expectingBody) return;
  sipLog(log_level_debug, "Got SIP Payload length %u", size);
  // Compared in 64 bits: a peer's Content-Length can be anything.
  uint64_t total = uint64_t{received} + size;
  // The extra 1 keeps room for the closing NUL: a total of 8191 is accepted, 8192 is refused.
  if (total + 1 > body_bytes) {
    sipLog(log_level_error, "SIP message too large");
    state = internal_error;
    expectingBody = false;
    return;
  }
  if (total > length) {
    sipLog(log_level_error, "SIP message payload too long");
    state = invalid;
    expectingBody = false;
    return;
  }
  std::memcpy(bodyBytes + received, data, size);
  received += size;
  if (received == length) {
    bodyBytes[received] = '\0';
    expectingBody = false;
    finish();
  }
}

void Rfc822State::finish() {
  sipLog(log_level_debug, "SIP Message Complete %u items", count);
  if (count > 0)
    sipLog(log_level_debug, "%s %s", items[0].name, items[0].value);
  else
    sipLog(log_level_trace, "No headers found in SIP message");
  complete = true;
  // An error set while reading the head must outlive completion, so only the untouched state is
  // promoted.
  if (state == incomplete) state = complete_message;
}
