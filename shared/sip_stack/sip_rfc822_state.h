// shared/sip_stack/sip_rfc822_state.h: assembly of one received SIP message.
// Bytes are fed through the stream header parser into the object's own line
// buffer; when the head is complete its lines become the items (item 0 is the
// start line: a method and the rest, or "SIP/2.0" and the status), and the body
// announced by Content-Length is collected behind them. The stack keeps a pool
// of 2N of these; a message travels to the SIP main thread as a pointer to its
// object and goes back to the pool when it has been handled.
// Threads: one thread at a time feeds or reads an object (the intake thread,
// then the main thread that received its message).
#pragma once
#include <cstdint>

#include "shared/misc/header_parser.h"

class Rfc822State {
 public:
  static constexpr uint32_t max_items = 50;
  static constexpr uint32_t body_bytes = 8192;
  static constexpr uint32_t line_buffer_bytes = 8192;

  enum State : uint32_t {
    incomplete = 0,
    internal_error = 1,  // head or body too large
    invalid = 2,         // body longer than announced
    parse_failed = 3,
    complete_message = 4,
  };

  // Creates the parser (a missing parser makes every feed fail).
  Rfc822State();
  ~Rfc822State();
  Rfc822State(const Rfc822State&) = delete;
  Rfc822State& operator=(const Rfc822State&) = delete;

  // Starts a new message.
  void reset();
  // Takes over a whole message from `source` (a transaction keeps a copy of a
  // request or response): everything but the parser, which stays this
  // object's, and the pool flag; the items are moved to the same offsets in
  // this object's line buffer.
  void copyFrom(const Rfc822State& source);
  // The parser's result for the bytes: consumed bytes, or -1 (state 3) when a
  // line cannot be read or there is no parser. Bytes past a complete message
  // are left unconsumed (a stream reader feeds them to the next message).
  int32_t feed(const char* bytes, uint32_t length);
  // The same for a message that arrives whole (a datagram, a tunnel payload):
  // bytes left over behind a complete message make it a body longer than
  // announced ("SIP message payload too long", state 2).
  int32_t feedWhole(const char* bytes, uint32_t length);

  bool isComplete() const { return complete; }
  // The stream has carried the whole message (head and every announced body
  // byte), whether or not it could be kept: a stream reader moves on to the
  // next message then, also after an oversized body (state 1).
  bool messageEnded() const { return complete || (headDone && bodyPassed == length); }
  State currentState() const { return state; }
  uint32_t itemCount() const { return count; }
  const HeaderText* headerItems() const { return items; }
  uint32_t contentLength() const { return length; }
  // NUL-terminated once the message is complete.
  const char* body() const { return bodyBytes; }
  uint32_t bodyReceived() const { return received; }

  // Pool bookkeeping, under "&sip_stack_mutex".
  bool inUse = false;
  bool heldByStream = false;  // taken by a TCP or TLS reader

 private:
  static int onHeadersComplete(void* user);
  static int onBodyData(void* user, const char* data, uint32_t size);
  void headComplete();
  void bodyData(const char* data, uint32_t size);
  void finish();

  HeaderParser* parser = nullptr;
  bool complete = false;
  uint32_t count = 0;
  HeaderText items[max_items] = {};
  uint32_t length = 0;
  uint32_t received = 0;
  char bodyBytes[body_bytes];
  char lineBuffer[line_buffer_bytes];
  bool expectingBody = false;
  State state = incomplete;
  bool headDone = false;
  uint32_t bodyPassed = 0;  // body bytes the parser handed on, kept or not
};
