// shared/sip_stack/sip_response_headers.cpp: see sip_response_headers.h.
#include "shared/sip_stack/sip_response_headers.h"

#include <cstring>

#include "shared/misc/free_list_pool.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_stack_internal.h"

namespace {

FreeListPool* stackPool = nullptr;
uint32_t stackPoolBlocksOut = 0;

}  // namespace

// A pool element: the used length, then the text. Pool elements are only
// 4-byte aligned, which is all these two need; the chain itself is kept in the
// buffer, so no pointer is stored inside a block.
struct MessageBuffer::Block {
  uint32_t used;
  char text[message_buffer_block_capacity];
};
static_assert(sizeof(uint32_t) + message_buffer_block_capacity <= message_buffer_block_bytes);

bool createResponseBufferPool(uint32_t count) {
  destroyResponseBufferPool();
  stackPool = free_list_pool_create(message_buffer_block_bytes, count);
  if (stackPool == nullptr) {
    sipLog(log_level_error, "Failed to allocate response buffer pool");
    return false;
  }
  return true;
}

void destroyResponseBufferPool() {
  free_list_pool_free(stackPool);
  stackPool = nullptr;
  stackPoolBlocksOut = 0;
}

FreeListPool* responseBufferPool() { return stackPool; }

uint32_t responseBufferBlocksInUse() { return stackPoolBlocksOut; }

void MessageBuffer::init(FreeListPool* bound) {
  pool = bound;
  for (Block*& block : blocks) block = nullptr;
  count = 0;
}

void MessageBuffer::clear() {
  for (uint32_t i = 0; i < count; ++i) {
    free_list_pool_push(pool, blocks[i]);
    if (pool == stackPool && stackPoolBlocksOut > 0) --stackPoolBlocksOut;
    blocks[i] = nullptr;
  }
  count = 0;
}

bool MessageBuffer::append(const char* text) { return append(text, text ? std::strlen(text) : 0); }

bool MessageBuffer::append(const char* text, size_t size) {
  (void)text;
  (void)size;
  return false;  // filled in with the response header set
}

size_t MessageBuffer::length() const {
  size_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += blocks[i]->used;
  return total;
}

size_t MessageBuffer::read(char* output, size_t size) const {
  if (output == nullptr || size == 0) return 0;
  output[0] = '\0';
  return 0;
}

void MessageBuffer::writeTo(TextBuffer* buffer) const {
  for (uint32_t i = 0; i < count; ++i) text_buffer_append(buffer, blocks[i]->text, blocks[i]->used);
}

void ResponseHeaders::init() {
  transactionType = 0;
  headers.init(responseBufferPool());
  to[0] = '\0';
  timestamp[0] = '\0';
  hasUserAgent = hasContact = supportsTimer = 0;
  expires = -1;
  cseqNumber = 0;
}

void ResponseHeaders::release() { headers.clear(); }

bool ResponseHeaders::addHeader(const char* name, const char* value) {
  (void)name;
  (void)value;
  return false;
}

bool ResponseHeaders::copyRequestHeaders(const HeaderText* items, uint32_t count,
                                         uint32_t sourceAddress) {
  (void)items;
  (void)count;
  (void)sourceAddress;
  init();
  return false;
}

void writeAcceptHeader(TextBuffer* buffer) {
  text_buffer_puts(buffer,
                   "Accept: application/sdp,application/media_control+xml,"
                   "application/dtmf-relay,application/dtmf,message/sipfrag;version=2.0\r\n");
}
