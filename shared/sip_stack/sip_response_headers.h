// shared/sip_stack/sip_response_headers.h: the header set a server transaction
// copies from a received request into each of its responses (Via, From,
// Call-ID, Record-Route, CSeq, and the values it answers with), the chained
// text buffer that holds those lines outside the transaction record, the
// stack's pool of blocks behind it, and the Accept line of the stack's answers.
//
// Ownership: a MessageBuffer owns the blocks of its chain until clear() gives
// them back; it must be cleared before its pool is destroyed. Records are not
// copyable (two owners of one block would free it twice).
// Threads: the SIP main thread only, for the pool and every buffer of it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/misc/header_parser.h"

struct FreeListPool;
struct TextBuffer;

// Blocks of the response-buffer pool: 2048 bytes each, of which 2040 carry text.
constexpr size_t message_buffer_block_bytes = 2048;
constexpr size_t message_buffer_block_capacity = 2040;
constexpr uint32_t message_buffer_block_limit = 3;  // blocks one chain may hold

// The stack's pool (4N blocks, N the number of connections). False, with the
// error "Failed to allocate response buffer pool" logged, when it cannot be
// allocated; a pool made before is freed first.
[[nodiscard]] bool createResponseBufferPool(uint32_t count);
// Frees the pool (null afterwards). Every buffer must have been cleared.
void destroyResponseBufferPool();
// The pool the stack's response header sets take blocks from; null without one.
FreeListPool* responseBufferPool();
// Blocks of the stack's pool currently held by buffers.
uint32_t responseBufferBlocksInUse();

// Header text in a chain of at most three pool blocks.
class MessageBuffer {
 public:
  MessageBuffer() = default;
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  // Empties the buffer (blocks it holds go back to the pool they came from)
  // and binds it to `pool` (null: every append fails).
  void init(FreeListPool* pool);
  // Gives every block back to the pool; the buffer stays bound and empty.
  void clear();
  // Appends the whole text or nothing: false when the pool runs out or the
  // chain would need a fourth block.
  [[nodiscard]] bool append(const char* text, size_t length);
  [[nodiscard]] bool append(const char* text);
  // Copies the chain's text into `output`, NUL-terminated, at most size - 1
  // characters. Returns the characters copied.
  size_t read(char* output, size_t size) const;
  // Appends the chain's text to a text buffer (cut as the buffer cuts).
  void writeTo(TextBuffer* buffer) const;
  size_t length() const;
  uint32_t blockCount() const { return count; }

 private:
  struct Block;
  FreeListPool* pool = nullptr;
  Block* blocks[message_buffer_block_limit] = {};
  uint32_t count = 0;
};

constexpr size_t response_headers_to_bytes = 256;
constexpr size_t response_headers_timestamp_bytes = 64;

// The header set of one server transaction's responses.
class ResponseHeaders {
 public:
  ResponseHeaders() = default;
  ResponseHeaders(const ResponseHeaders&) = delete;
  ResponseHeaders& operator=(const ResponseHeaders&) = delete;

  // Transaction type 0, the header lines bound to the stack's pool and empty
  // (blocks held before go back), the texts empty, the flags 0, Expires -1,
  // CSeq number 0, no arrival connection.
  void init();
  // Gives the header lines' blocks back to the pool (the owner calls it when
  // the transaction ends).
  void release();
  // Appends "name: value" and CR LF. False, with the warning "Request too long
  // for response buffer: discarding %s field", when the lines cannot take it.
  [[nodiscard]] bool addHeader(const char* name, const char* value);
  // Inits the set and copies a received request's headers into it. The first
  // Via gets ";received=" and the source address (host order) when its sent-by
  // host is not that address. False when a header does not fit; the lines
  // copied so far are released then.
  [[nodiscard]] bool copyRequestHeaders(const HeaderText* items, uint32_t count,
                                        uint32_t sourceAddress);

  uint32_t transactionType = 0;
  MessageBuffer headers;
  char to[response_headers_to_bytes] = {};
  char timestamp[response_headers_timestamp_bytes] = {};
  uint8_t hasUserAgent = 0;
  uint8_t hasContact = 0;
  uint8_t supportsTimer = 0;
  int32_t expires = -1;  // -1 when absent
  uint32_t cseqNumber = 0;
  // The TCP receive connection (its handle) the request came on, 0 for none:
  // the owner answers on it while it is open. A retransmission that comes on
  // another connection moves the answers there.
  uint32_t arrivalConnection = 0;
};

// The start of every response a dialog or registration writes: the status
// line, the request's header lines the set holds, and its To with `localTag`
// added (not to a 100, nor when the request's To already has a tag).
void writeResponseHead(TextBuffer* buffer, const char* protocol, uint32_t statusCode,
                       const char* reasonPhrase, const ResponseHeaders& headers,
                       const char* localTag);

// "Accept: " with the media types the stack reads, then CR LF.
void writeAcceptHeader(TextBuffer* buffer);
