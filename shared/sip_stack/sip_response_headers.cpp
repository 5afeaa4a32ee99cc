// shared/sip_stack/sip_response_headers.cpp: see sip_response_headers.h.
#include "shared/sip_stack/sip_response_headers.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "shared/misc/free_list_pool.h"
#include "shared/misc/print_engine.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_utils.h"

namespace {

// The pool that ResponseHeaders::init binds to, and the number of its blocks now held by buffers.
// The count is kept by hand at each push and pop, and a buffer bound to another pool leaves it
// alone. Neither is locked here.
FreeListPool* stackPool = nullptr;
uint32_t stackPoolBlocksOut = 0;

}  // namespace

// A pool element: the used length, then the text. Pool elements are only
// 4-byte aligned, which is all these two need; the chain itself is kept in the
// buffer, so no pointer is stored inside a block.
struct MessageBuffer::Block {
  // The text has no terminating NUL, so readers must go by this count.
  uint32_t used;
  char text[message_buffer_block_capacity];
};
static_assert(sizeof(uint32_t) + message_buffer_block_capacity <= message_buffer_block_bytes);

bool createResponseBufferPool(uint32_t count) {
  // An earlier pool is freed first, so buffers still holding its blocks must be cleared before
  // this call.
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
  // Must run while pool still names the old pool, or the blocks would be pushed onto the wrong
  // one. It reads count, which therefore has to be valid already.
  clear();
  pool = bound;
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

// Appends the whole text or none of it: the room is checked, then the blocks are taken, and only
// then are bytes copied. Empty text succeeds even without a pool.
bool MessageBuffer::append(const char* text, size_t size) {
  if (size == 0) return true;
  if (text == nullptr || pool == nullptr) return false;
  // Room is the blocks not yet taken plus the rest of the last one. With capacity C, limit L and
  // two blocks, the last holding 10 bytes, it is (L - 2) * C + C - 10.
  size_t room = (message_buffer_block_limit - count) * message_buffer_block_capacity;
  if (count > 0) room += message_buffer_block_capacity - blocks[count - 1]->used;
  if (size > room) return false;
  // Take every block the text needs before writing, so that a pool running
  // dry leaves the chain as it was.
  const uint32_t before = count;
  size_t needed = size;
  // Only what the last block cannot hold needs new blocks. With 10 bytes used there and C + 5 to
  // add, C - 10 go into it and 15 remain, which takes one more block if C is at least 15.
  if (count > 0) needed -= std::min(needed, message_buffer_block_capacity - blocks[count - 1]->used);
  while (needed > 0) {
    void* element = free_list_pool_pop(pool);
    if (element == nullptr) {
      // Gives back only the blocks popped by this call; those below before hold earlier text.
      while (count > before) {
        free_list_pool_push(pool, blocks[--count]);
        blocks[count] = nullptr;
        if (pool == stackPool) --stackPoolBlocksOut;
      }
      return false;
    }
    blocks[count] = static_cast<Block*>(element);
    blocks[count]->used = 0;
    ++count;
    if (pool == stackPool) ++stackPoolBlocksOut;
    needed -= std::min(needed, message_buffer_block_capacity);
  }
  // Full blocks at the front yield a part of 0 and are passed over, so copying starts in the first
  // block with space.
  for (uint32_t i = 0; i < count && size > 0; ++i) {
    Block& block = *blocks[i];
    const size_t part = std::min(size, message_buffer_block_capacity - block.used);
    std::memcpy(block.text + block.used, text, part);
    block.used += static_cast<uint32_t>(part);
    text += part;
    size -= part;
  }
  return true;
}

size_t MessageBuffer::length() const {
  size_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += blocks[i]->used;
  return total;
}

// Keeps one byte for the NUL and cuts longer text, so a result of size - 1 can mean that text is
// missing; length() tells the full size.
size_t MessageBuffer::read(char* output, size_t size) const {
  if (output == nullptr || size == 0) return 0;
  size_t length = 0;
  for (uint32_t i = 0; i < count && length + 1 < size; ++i) {
    const size_t part = std::min<size_t>(blocks[i]->used, size - 1 - length);
    std::memcpy(output + length, blocks[i]->text, part);
    length += part;
  }
  output[length] = '\0';
  return length;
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
  // -1 means no readable Expires, which keeps it apart from a real "Expires: 0".
  expires = -1;
  cseqNumber = 0;
  arrivalConnection = 0;
}

void ResponseHeaders::release() { headers.clear(); }

bool ResponseHeaders::addHeader(const char* name, const char* value) {
  const std::string_view pieces[] = {name != nullptr ? name : "", ": ",
                                     value != nullptr ? value : "", "\r\n"};
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  // The line is assembled here so that a single append takes it whole or refuses it. It holds at
  // most three blocks' worth of text.
  char line[3 * message_buffer_block_capacity + 1];
  bool fits = total < sizeof line;
  if (fits) {
    size_t length = 0;
    for (std::string_view piece : pieces) {
      std::memcpy(line + length, piece.data(), piece.size());
      length += piece.size();
    }
    fits = headers.append(line, length);
  }
  if (!fits)
    sipLog(log_level_warning, "Request too long for response buffer: discarding %s field",
           pieces[0]);
  return fits;
}

namespace {

// The first Via with ";received=" and the source address when the sent-by
// host is not that address written as digits (RFC 3261 18.2.1); unchanged
// when the longer text would not fit a header line.
void viaWithReceived(const char* via, uint32_t sourceAddress, char* output, size_t size) {
  copy_string_bounded(output, size, via);
  if (sourceAddress == 0) return;  // a message of the tunnel has no source address
  SipUri sentBy;
  // A Via that does not parse, a host name and a different address all go on to get the parameter.
  if (parseVia(via, &sentBy, nullptr) && isNumericIpv4(sentBy.host, sourceAddress)) return;
  char received[32];
  print_typed_to_buffer(received, ";received=%I", sourceAddress);
  const size_t length = std::strlen(output);
  const size_t extra = std::strlen(received);
  // The strict comparison leaves space for the NUL, which extra + 1 copies along.
  if (length + extra < size) std::memcpy(output + length, received, extra + 1);
}

// The decimal number a value starts with (after blanks), at most INT32_MAX;
// false without one.
bool leadingNumber(std::string_view text, int64_t limit, int64_t* number) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  // Clamping after each digit keeps value * 10 far inside int64_t, however many digits arrive.
  // With the limit UINT32_MAX, "4294967296" ends as 4294967295.
  int64_t value = 0;
  for (; !text.empty() && text.front() >= '0' && text.front() <= '9'; text.remove_prefix(1))
    value = std::min(limit, value * 10 + (text.front() - '0'));
  *number = value;
  return true;
}

}  // namespace

// Collects from a request what its response must repeat or depends on. Via and Record-Route are
// appended one by one and so keep their order of arrival. Returns false as soon as a repeated
// field does not fit or the pool runs dry. Counting starts at 1 because item 0 is the start line.
bool ResponseHeaders::copyRequestHeaders(const HeaderText* items, uint32_t count,
                                         uint32_t sourceAddress) {
  init();
  if (items == nullptr) count = 0;
  bool firstVia = true;
  char value[sip_joined_line_bytes];
  char via[sip_joined_line_bytes];
  for (uint32_t index = 1; index < count; ++index) {
    const char* label = items[index].name;
    if (label == nullptr || label[0] == '\0' || label[0] == ' ' || label[0] == '\t') continue;
    const SipHeaderId header = sip_header_find(label);
    if (header == SIP_HEADER_NONE) continue;
    if (joinHeaderLine(items, count, index, value, sizeof value) == 0) continue;
    bool copied = true;
    int64_t number = 0;
    switch (header) {
      case SIP_HEADER_VIA:
        // Only the topmost Via describes the hop that delivered the message, so only it is
        // compared with the source address.
        if (firstVia) {
          viaWithReceived(value, sourceAddress, via, sizeof via);
          copied = addHeader("Via", via);
          firstVia = false;
        } else {
          copied = addHeader("Via", value);
        }
        break;
      case SIP_HEADER_FROM:
        copied = addHeader("From", value);
        break;
      case SIP_HEADER_CALL_ID:
        copied = addHeader("Call-ID", value);
        break;
      case SIP_HEADER_RECORD_ROUTE:
        copied = addHeader("Record-Route", value);
        break;
      case SIP_HEADER_CSEQ:
        copied = addHeader("CSeq", value);
        // The line is echoed even when no number can be read from it; cseqNumber then stays 0.
        if (leadingNumber(value, UINT32_MAX, &number)) cseqNumber = static_cast<uint32_t>(number);
        break;
      case SIP_HEADER_TO:
        // A copied length shorter than the value means it was cut, which fails the whole copy. To
        // is held outside the chain because writeResponseHead may still add a tag to it.
        copied = copy_string_bounded(to, sizeof to, value) == std::strlen(value);
        break;
      case SIP_HEADER_TIMESTAMP:
        copied = copy_string_bounded(timestamp, sizeof timestamp, value) == std::strlen(value);
        break;
      case SIP_HEADER_USER_AGENT:
        hasUserAgent = 1;
        break;
      case SIP_HEADER_CONTACT:
        hasContact = 1;
        break;
      case SIP_HEADER_EXPIRES:
        if (leadingNumber(value, INT32_MAX, &number)) expires = static_cast<int32_t>(number);
        break;
      case SIP_HEADER_SUPPORTED:
        // Set but not reset here, so "timer" may stand in any of several Supported fields.
        if (headerListContains(value, "timer")) supportsTimer = 1;
        break;
      default:
        break;
    }
    if (!copied) {
      // Nothing half copied stays behind to be answered with.
      release();
      return false;
    }
  }
  return true;
}

// Writes the status line, the copied fields and To, without the blank line that ends the header
// section, so the caller can add further fields.
void writeResponseHead(TextBuffer* buffer, const char* protocol, uint32_t statusCode,
                       const char* reasonPhrase, const ResponseHeaders& headers,
                       const char* localTag) {
  text_buffer_printf(buffer, "%s %03u %s\r\n", protocol, statusCode, reasonPhrase);
  headers.headers.writeTo(buffer);
  if (headers.to[0] == '\0') return;
  text_buffer_printf(buffer, "To: %s", headers.to);
  // With "<sip:bob@host>" and local tag "a1", a 200 gets "<sip:bob@host>;tag=a1" and a 100 stays
  // untagged. A tag already in the request is kept, since it identifies the existing dialog.
  if (statusCode != 100 && std::strstr(headers.to, ";tag=") == nullptr)
    text_buffer_printf(buffer, ";tag=%s", localTag);
  text_buffer_printf(buffer, "\r\n");
}

void writeAcceptHeader(TextBuffer* buffer) {
  text_buffer_puts(buffer,
                   "Accept: application/sdp,application/media_control+xml,"
                   "application/dtmf-relay,application/dtmf,message/sipfrag;version=2.0\r\n");
}
