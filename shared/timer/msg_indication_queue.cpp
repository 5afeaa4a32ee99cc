/*
 * Keeps messages in a byte ring between a committed read and a committed write position. A write
 * or read moves its own cursor and publishes it only at its end, so a failed write is dropped by
 * leaving the committed position alone. postFrom writes the header and fields, patches the length
 * and commits; on failure it may raise indication bits through the overflow callback. Readers
 * sleep on a semaphore, startRead bounds them to one message, and finishRead frees that message
 * and settles the semaphore count. Each successful begin call leaves the mutex held, so it must be
 * paired with its end call on the same thread.
 */
#include "shared/timer/msg_indication_queue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/timer/timer.h"

namespace {

// Stays -1 until msg_indication_queue_log_init stores the registered id. Relaxed order is enough,
// as no other data is published through it.
std::atomic<int32_t> messaging_category{-1};

// type_identity_t keeps the format out of deduction, so Args come from the arguments alone and the
// format is checked against them.
template <typename... Args>
void messaging_log(int32_t level, print_format<std::type_identity_t<Args>...> format,
                   const Args&... arguments) {
  log_output_print_typed<Args...>(messaging_category.load(std::memory_order_relaxed), level, format,
                                  arguments...);
}

// Overruns and failed posts are reported at most once per this interval.
constexpr uint64_t kReportIntervalMs = 5000;
// code, destination, length
constexpr uint32_t kHeaderBytes = 12;
constexpr uint32_t kLengthOffset = 8;

using Queue = MessageIndicationQueue;

// The C-style post's arguments, read with the exact type each kind stands for.
class VaListSource final : public Queue::ArgumentSource {
 public:
  // Keeps a pointer to the caller's va_list, so each next call moves that one list forward. The
  // list must stay open as long as the source is used.
  explicit VaListSource(va_list* arguments) : arguments_(arguments) {}
  Queue::Argument next(Queue::ArgumentKind kind) override {
    Queue::Argument argument{};
    switch (kind) {
      case Queue::ArgumentKind::u32:
        argument.u32 = va_arg(*arguments_, uint32_t);
        break;
      case Queue::ArgumentKind::byte:
        // A byte passed through an ellipsis is promoted to int, so it must be fetched as int;
        // writeField cuts it back to 8 bits.
        argument.byte = va_arg(*arguments_, int);
        break;
      case Queue::ArgumentKind::string:
        argument.string = va_arg(*arguments_, const char*);
        break;
      case Queue::ArgumentKind::u32_list:
        argument.u32_list = va_arg(*arguments_, const uint32_t*);
        break;
      case Queue::ArgumentKind::bytes:
        argument.bytes = va_arg(*arguments_, const void*);
        break;
      case Queue::ArgumentKind::address:
        argument.address = va_arg(*arguments_, IpAddress);
        break;
      case Queue::ArgumentKind::u32_array:
        argument.u32_array = va_arg(*arguments_, const uint32_t*);
        break;
      case Queue::ArgumentKind::string_array:
        argument.string_array = va_arg(*arguments_, const char* const*);
        break;
      case Queue::ArgumentKind::u32_list_array:
        argument.u32_list_array = va_arg(*arguments_, const uint32_t* const*);
        break;
      case Queue::ArgumentKind::address_array:
        argument.address_array = va_arg(*arguments_, const IpAddress*);
        break;
      case Queue::ArgumentKind::pointer:
        argument.pointer = va_arg(*arguments_, const void*);
        break;
    }
    return argument;
  }

 private:
  va_list* arguments_;
};

// Going through int8_t gives the same result whether plain char is signed or not: byte 0xE9
// becomes 0xFFFFFFE9, while 'A' stays 0x41.
uint32_t sign_extended(char character) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(character)));
}

}  // namespace

void msg_indication_queue_log_init() {
  messaging_category.store(log_output_register_category("MESSAGING"));
}

// The first event is reported at once. After a report at 1000 ms, one at 6000 is still suppressed
// (5000 <= 5000) and one at 6001 is due. *repeats is set only when the result is true. Both
// callers run inside a write, so the mutex guards these counters.
bool MessageIndicationQueue::RateLimitedReport::due(uint64_t now_ms, int32_t* repeats) {
  if (last_report_ms && now_ms - *last_report_ms <= kReportIntervalMs) {
    ++suppressed;
    return false;
  }
  *repeats = suppressed;
  suppressed = 0;
  last_report_ms = now_ms;
  return true;
}

MessageIndicationQueue::MessageIndicationQueue(uint32_t ring_size, uint32_t indication_length,
                                               OverflowCallback overflow_callback, const char* name)
    : ring_size_(ring_size),
      indication_length_(indication_length),
      overflow_callback_(overflow_callback) {
  // The name is copied first because the failure log below prints it.
  size_t length = 0;
  for (; name && name[length] && length < sizeof name_ - 1; ++length) name_[length] = name[length];
  name_[length] = '\0';
  // A ring size of 0 leaves ring_ null and so ends in the failure below, which also keeps advance
  // and distance from taking a remainder by zero.
  if (ring_size > 0) ring_.reset(new (std::nothrow) uint8_t[ring_size]);
  // The trailing parentheses zero the entries, and zero is what marks an entry as holding no bits.
  indications_.reset(new (std::nothrow) uint8_t[std::max<uint32_t>(indication_length, 1)]());
  if (!ring_ || !indications_) {
    messaging_log(log_level_error, "Failed to allocate queue %s of %u bytes", name_, ring_size);
    throw InitialisationFailedException();
  }
  // This is the last step that can fail: a throwing constructor does not run the destructor, so
  // the mutex is never destroyed without having been initialised, and the unique_ptrs free the
  // buffers.
  if (debug_pthread_mutex_init(&mutex_, "&mutex", __FILE__, __LINE__) != 0) {
    messaging_log(log_level_error, "Failed to initialise mutex");
    throw InitialisationFailedException();
  }
}

MessageIndicationQueue::~MessageIndicationQueue() {
  debug_pthread_mutex_destroy(&mutex_, __FILE__, __LINE__);
}

void MessageIndicationQueue::lock() {
  debug_pthread_mutex_lock(&mutex_, __FILE__, __LINE__);
}

void MessageIndicationQueue::unlock() {
  debug_pthread_mutex_unlock(&mutex_, __FILE__, __LINE__);
}

// The sum is taken in 64 bits so that it cannot wrap for large rings. In a ring of 16, position 14
// moved by 4 gives 18 % 16 = 2.
uint32_t MessageIndicationQueue::advance(uint32_t position, uint32_t count) const {
  return static_cast<uint32_t>((uint64_t{position} + count) % ring_size_);
}

// Bytes from one position forward to another: in a ring of 16, from 14 to 2 is (2 + 16 - 14) % 16
// = 4. Adding the ring size first keeps the subtraction from going below zero. Equal positions
// give 0, never the full ring size.
uint32_t MessageIndicationQueue::distance(uint32_t from, uint32_t to) const {
  return static_cast<uint32_t>((uint64_t{to} + ring_size_ - from) % ring_size_);
}

uint8_t MessageIndicationQueue::peekByte(uint32_t position) const {
  return ring_[position];
}

// --- Writing ---

void MessageIndicationQueue::beginWrite() {
  lock();
  // The holder may lock again, but a second write would restart the cursor of
  // the one in progress (the overflow callback posting to its own queue).
  if (writing_) {
    // Releases only the lock taken just above; the outer write keeps its own and goes on
    // undisturbed.
    unlock();
    messaging_log(log_level_error, "Message queue error");
    throw ErrorException();
  }
  writing_ = true;
  write_cursor_ = committed_write_;
}

// Without commit the bytes already written stay in the ring past committed_write_, where no reader
// looks, and the next write starts over them.
void MessageIndicationQueue::endWrite(bool commit) {
  if (commit) {
    committed_write_ = write_cursor_;
    semaphore_.post();
  }
  writing_ = false;
  unlock();
}

// The last free byte before the committed read position is never written, so
// a full ring is never mistaken for an empty one.
void MessageIndicationQueue::writeRaw(const uint8_t* bytes, uint32_t count) {
  // Space is measured up to the committed read position, not the read cursor, so a message being
  // read is not overwritten before finishRead frees it. An empty ring of 16 gives distance 0 and
  // therefore 15 free bytes; write position 10 with read position 4 gives 10 - 1 = 9.
  uint32_t free_bytes = distance(write_cursor_, committed_read_);
  free_bytes = (free_bytes == 0 ? ring_size_ : free_bytes) - 1;
  if (count > free_bytes) {
    int32_t repeats;
    if (overrun_report_.due(timer_now(), &repeats))
      messaging_log(log_level_error, "Message queue overflow %s (%d repeats)", name_, repeats);
    throw OverrunException();
  }
  // Splits the copy at the ring's end: 4 bytes at position 14 of 16 go as 2 bytes at 14 and 2 at
  // 0. Without a wrap the second copy has length 0.
  uint32_t first = std::min(count, ring_size_ - write_cursor_);
  std::memcpy(&ring_[write_cursor_], bytes, first);
  std::memcpy(&ring_[0], bytes + first, count - first);
  write_cursor_ = advance(write_cursor_, count);
}

void MessageIndicationQueue::writeByte(uint8_t value) {
  writeRaw(&value, 1);
}

void MessageIndicationQueue::writeU32(uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  writeRaw(bytes, sizeof bytes);
}

void MessageIndicationQueue::writeString(const char* text) {
  if (!text) return writeByte(0);
  size_t length = std::strlen(text) + 1;
  // Checked before the cast, which would otherwise cut an oversized length down to a small count.
  if (length > UINT32_MAX) throw OverrunException();
  writeRaw(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length));
}

// A 0 ends the list, so 0 cannot be sent as a value in it; the counted form U can carry zeros.
void MessageIndicationQueue::writeU32List(const uint32_t* values) {
  for (; values && *values; ++values) writeU32(*values);
  writeU32(0);
}

void MessageIndicationQueue::writeCharsAsU32(const char* text) {
  for (; text && *text; ++text) writeU32(sign_extended(*text));
  writeU32(0);
}

// A null pointer is accepted with a count of 0, as there is nothing to copy.
void MessageIndicationQueue::writeBytes(const void* bytes, uint32_t count) {
  if (count == 0) return;
  if (!bytes) {
    messaging_log(log_level_error, "Message queue error");
    throw ErrorException();
  }
  writeRaw(static_cast<const uint8_t*>(bytes), count);
}

void MessageIndicationQueue::writeAddress(const IpAddress& address) {
  writeRaw(address.bytes, sizeof address.bytes);
}

// Widened to 64 bits so that the field takes 8 bytes whatever the pointer size. Only the address
// is queued, so what it points to must still exist when the reader uses it.
void MessageIndicationQueue::writePointer(const void* pointer) {
  auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
  uint8_t bytes[8];
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<uint8_t>(value);
  writeRaw(bytes, sizeof bytes);
}

void MessageIndicationQueue::writeField(char letter, ArgumentSource* arguments) {
  // A counted field with a count but no array cannot be written as its reader
  // expects it.
  auto require_array = [](uint32_t count, const void* array) {
    if (count == 0 || array) return;
    messaging_log(log_level_error, "Message queue error");
    throw ErrorException();
  };
  switch (letter) {
    case 'u':
      return writeU32(arguments->next(ArgumentKind::u32).u32);
    case 'b':
      return writeByte(static_cast<uint8_t>(arguments->next(ArgumentKind::byte).byte));
    case 's':
      return writeString(arguments->next(ArgumentKind::string).string);
    case 'i':
      return writeU32List(arguments->next(ArgumentKind::u32_list).u32_list);
    case 'j':
      return writeCharsAsU32(arguments->next(ArgumentKind::string).string);
    case 'd': {
      // The count is fetched in its own statement because C++ does not fix the order in which call
      // arguments are evaluated, and the source hands out values strictly in sequence.
      uint32_t count = arguments->next(ArgumentKind::u32).u32;
      return writeBytes(arguments->next(ArgumentKind::bytes).bytes, count);
    }
    case 'a':
      return writeAddress(arguments->next(ArgumentKind::address).address);
    case 'p':
      return writePointer(arguments->next(ArgumentKind::pointer).pointer);
    case 'U': {
      uint32_t count = arguments->next(ArgumentKind::u32).u32;
      const uint32_t* values = arguments->next(ArgumentKind::u32_array).u32_array;
      require_array(count, values);
      for (uint32_t i = 0; i < count; ++i) writeU32(values[i]);
      return;
    }
    case 'S':
    case 'J': {
      uint32_t count = arguments->next(ArgumentKind::u32).u32;
      const char* const* texts = arguments->next(ArgumentKind::string_array).string_array;
      require_array(count, texts);
      for (uint32_t i = 0; i < count; ++i)
        letter == 'S' ? writeString(texts[i]) : writeCharsAsU32(texts[i]);
      return;
    }
    case 'I': {
      uint32_t count = arguments->next(ArgumentKind::u32).u32;
      const uint32_t* const* lists = arguments->next(ArgumentKind::u32_list_array).u32_list_array;
      require_array(count, lists);
      for (uint32_t i = 0; i < count; ++i) writeU32List(lists[i]);
      return;
    }
    case 'A': {
      uint32_t count = arguments->next(ArgumentKind::u32).u32;
      const IpAddress* addresses = arguments->next(ArgumentKind::address_array).address_array;
      require_array(count, addresses);
      for (uint32_t i = 0; i < count; ++i) writeAddress(addresses[i]);
      return;
    }
    // An unknown letter takes no argument from the source, so the next letter gets the argument
    // that follows the last one used, and the message is still posted.
    default:
      messaging_log(log_level_error, "Invalid format string");
      return;
  }
}

bool MessageIndicationQueue::post(uint32_t code, uint32_t destination, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  VaListSource source(&arguments);
  // postFrom catches the queue's own exceptions, so a message that does not fit still reaches
  // va_end.
  bool posted = postFrom(code, destination, format, &source);
  va_end(arguments);
  return posted;
}

bool MessageIndicationQueue::postFrom(uint32_t code, uint32_t destination, const char* format,
                                      ArgumentSource* arguments) {
  // Has a try block of its own because a refused beginWrite leaves no write open: the handler
  // below would call endWrite and release a lock this call does not hold.
  try {
    beginWrite();
  } catch (const ErrorException&) {
    return false;
  }
  try {
    writeU32(code);
    writeU32(destination);
    // The field length is known only after the fields are written, so a zero holds its place. That
    // also reserves the four bytes, which is why the patch can store into the ring without
    // checking for space.
    uint32_t length_position = write_cursor_;
    writeU32(0);
    uint32_t fields_start = write_cursor_;
    for (const char* letter = format; letter && *letter; ++letter) writeField(*letter, arguments);
    // Patch the length word in place, across the ring's end where it lies so.
    uint32_t length = distance(fields_start, write_cursor_);
    for (int shift = 24; shift >= 0; shift -= 8) {
      ring_[length_position] = static_cast<uint8_t>(length >> shift);
      length_position = advance(length_position, 1);
    }
    endWrite(true);
    return true;
  } catch (const CommonException&) {
    // Reached on an overrun and also on a null array with a nonzero count. The write is still open
    // here, so the callback runs under the mutex and setIndication locks it a second time.
    if (overflow_callback_) {
      uint32_t index = destination;
      uint32_t bits = 0;
      if (overflow_callback_(destination, &index, &bits)) setIndication(index, bits);
    }
    int32_t repeats;
    if (failed_post_report_.due(timer_now(), &repeats))
      messaging_log(log_level_error, "Failed to post message (%d repeats)", repeats);
    endWrite(false);
    return false;
  }
}

void MessageIndicationQueue::setIndication(uint32_t index, uint32_t bits) {
  lock();
  if (index < indication_length_) {
    bool had_bits = indications_[index] != 0;
    indications_[index] |= static_cast<uint8_t>(bits);
    // Only the step from empty to non-empty adds a count; later bits share it. Bits of 0x100 have
    // a zero low byte, so an empty entry stays empty and wakes no one.
    if (!had_bits && indications_[index] != 0) {
      ++indication_entries_;
      semaphore_.post();
    }
  }
  unlock();
}

// --- Reading ---

void MessageIndicationQueue::startRead() {
  reading_ = true;
  indications_taken_ = 0;
  read_cursor_ = committed_read_;
  read_limit_ = committed_read_;
  // Fixed at the start, like the limit, so a message the reader posts to its own queue during this
  // read is not removed with it.
  message_in_read_ = committed_read_ != committed_write_;
  if (!message_in_read_) return;
  // Reads stop at the end of this message, not at the last committed byte, so
  // that reading too far cannot eat into the next message.
  uint32_t committed = distance(committed_read_, committed_write_);
  uint32_t length = 0;
  if (committed >= kHeaderBytes) {
    uint32_t position = advance(committed_read_, kLengthOffset);
    for (int i = 0; i < 4; ++i, position = advance(position, 1))
      length = length << 8 | peekByte(position);
  }
  // A length that does not fit the committed bytes falls back to everything committed. With 32
  // bytes committed, lengths up to 20 are accepted. Subtracting the header size, rather than
  // adding it to length, keeps the comparison from overflowing.
  read_limit_ = committed >= kHeaderBytes && length <= committed - kHeaderBytes
                    ? advance(committed_read_, kHeaderBytes + length)
                    : committed_write_;
}

void MessageIndicationQueue::beginRead() {
  for (;;) {
    // Waits before locking, so that writers can get in while the reader sleeps.
    semaphore_.wait();
    lock();
    // A count can outlive its message or indication when a read took both.
    if (committed_read_ != committed_write_ || indication_entries_ > 0) break;
    unlock();
  }
  startRead();
}

// Each turn uses up one stale count until the semaphore is empty. After false the mutex is free
// and endRead must not be called; after true the read is open.
bool MessageIndicationQueue::tryBeginRead() {
  for (;;) {
    if (!semaphore_.try_wait()) return false;
    lock();
    if (committed_read_ != committed_write_ || indication_entries_ > 0) break;
    unlock();
  }
  startRead();
  return true;
}

bool MessageIndicationQueue::takeIndication(uint32_t* index, uint32_t* bits) {
  lock();
  for (uint32_t entry = 0; entry < indication_length_; ++entry) {
    if (indications_[entry] == 0) continue;
    *index = entry;
    *bits = indications_[entry];
    indications_[entry] = 0;
    --indication_entries_;
    // Since the mutex is held, a read in progress belongs to this thread. Outside a read no count
    // was taken for the entry, so its count remains and a later begin call drops it.
    if (reading_) ++indications_taken_;
    unlock();
    return true;
  }
  unlock();
  return false;
}

void MessageIndicationQueue::underflow() {
  messaging_log(log_level_error, "Message queue underflow (%s)", name_);
  throw UnderrunException();
}

// The check comes before any copy, so a failing call leaves the cursor where it was. Null bytes
// only move the cursor, which is how skip works.
void MessageIndicationQueue::readRaw(uint8_t* bytes, uint32_t count) {
  if (count > distance(read_cursor_, read_limit_)) underflow();
  if (bytes) {
    uint32_t first = std::min(count, ring_size_ - read_cursor_);
    std::memcpy(bytes, &ring_[read_cursor_], first);
    std::memcpy(bytes + first, &ring_[0], count - first);
  }
  read_cursor_ = advance(read_cursor_, count);
}

uint8_t MessageIndicationQueue::readByte() {
  uint8_t value;
  readRaw(&value, 1);
  return value;
}

uint32_t MessageIndicationQueue::readU32() {
  uint8_t bytes[4];
  readRaw(bytes, sizeof bytes);
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// Reading goes on after the buffer is full, so the cursor ends up behind the NUL. With size 4,
// "abcdef" stores "abc" and returns 6; a result of size or more means the text was cut.
uint32_t MessageIndicationQueue::readString(char* buffer, uint32_t size) {
  bool store = buffer && size > 0;
  uint32_t length = 0;
  for (uint8_t character; (character = readByte()) != 0; ++length)
    if (store && length < size - 1) buffer[length] = static_cast<char>(character);
  if (store) {
    buffer[std::min(length, size - 1)] = '\0';
    buffer[size - 1] = '\0';
  }
  return length;
}

// With count 3, the list 7, 8, 9 is stored as 7, 8, 0 and the result is 3; a result of count or
// more means values were left out.
uint32_t MessageIndicationQueue::readU32List(uint32_t* values, uint32_t count) {
  bool store = values && count > 0;
  uint32_t length = 0;
  for (uint32_t value; (value = readU32()) != 0; ++length)
    if (store && length < count - 1) values[length] = value;
  if (store) {
    values[std::min(length, count - 1)] = 0;
    values[count - 1] = 0;
  }
  return length;
}

void MessageIndicationQueue::readBytes(uint32_t count, void* buffer) {
  readRaw(static_cast<uint8_t*>(buffer), count);
}

void MessageIndicationQueue::readAddress(IpAddress* address) {
  // sizeof does not evaluate its operand, so this also holds for a null address, which just skips
  // the field.
  readRaw(address ? address->bytes : nullptr, sizeof address->bytes);
}

void* MessageIndicationQueue::readPointer() {
  uint8_t bytes[8];
  readRaw(bytes, sizeof bytes);
  uint64_t value = 0;
  for (uint8_t byte : bytes) value = value << 8 | byte;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

void MessageIndicationQueue::skip(uint32_t count) {
  readRaw(nullptr, count);
}

// Scans with its own position and leaves the read cursor alone, so a reader can size a buffer as
// the result plus 1 and then call readString.
uint32_t MessageIndicationQueue::stringLength() {
  uint32_t available = distance(read_cursor_, read_limit_);
  uint32_t position = read_cursor_;
  for (uint32_t length = 0; length < available; ++length, position = advance(position, 1))
    if (peekByte(position) == 0) return length;
  messaging_log(log_level_error, "Message queue error");
  throw ErrorException();
}

void MessageIndicationQueue::endRead(bool consume) {
  // A read that only took indications was about them, not about the message
  // behind them: that message stays for the next read.
  bool only_indications = indications_taken_ > 0 && read_cursor_ == committed_read_;
  finishRead(consume && !only_indications);
}

void MessageIndicationQueue::finishRead(bool remove_message) {
  bool removed = remove_message && message_in_read_;
  // Moves to the end of the message rather than to the cursor, so fields left unread go with it.
  if (removed) committed_read_ = read_limit_;
  // The read took one count. Each message or indication it removed used one
  // up; none removed gives the count back to what is still queued, and more
  // than one takes the surplus (another reader may hold it already: then its
  // read finds nothing and waits again).
  uint32_t finished = (removed ? 1 : 0) + indications_taken_;
  // A message removed along with two indications makes finished 3, so two more counts are taken; a
  // read that removed just one thing needs no correction.
  if (finished == 0) semaphore_.post();
  for (uint32_t surplus = 1; surplus < finished; ++surplus) (void)semaphore_.try_wait();
  reading_ = false;
  message_in_read_ = false;
  indications_taken_ = 0;
  unlock();
}

// Calls finishRead directly, so the message goes even when indications were taken and count is 0,
// unlike with endRead. The read is over on the throwing path too, so the caller must not end it
// again.
void MessageIndicationQueue::discard(uint32_t count) {
  try {
    skip(count);
  } catch (const UnderrunException&) {
    finishRead(true);
    throw;
  }
  finishRead(true);
}

bool MessageIndicationQueue::transfer(uint32_t code, uint32_t destination, uint32_t size,
                                      MessageIndicationQueue* target) {
  uint32_t transferred = 0;
  bool began = false;
  bool transferred_all = false;
  try {
    target->beginWrite();
    began = true;
    target->writeU32(code);
    target->writeU32(destination);
    target->writeU32(size);
    // Both rings may wrap at different places, so the bytes pass through a small buffer: a size of
    // 600 goes as 256, 256 and 88.
    uint8_t chunk[256];
    while (transferred < size) {
      uint32_t count = std::min<uint32_t>(sizeof chunk, size - transferred);
      readRaw(chunk, count);
      target->writeRaw(chunk, count);
      transferred += count;
    }
    transferred_all = true;
  } catch (const CommonException&) {
    messaging_log(log_level_error, "Failed to transfer message %08x size=%u xfer=%u", code, size,
                  transferred);
  }
  // began is false when the target refused the write, and then there is no target lock to release.
  if (began) target->endWrite(transferred_all);
  // Ends the source read on success and failure alike, so the message is gone either way and the
  // caller must not call endRead.
  finishRead(true);
  return transferred_all;
}

// Headers count too: a message with a u32 and the string "ab" adds 12 + 4 + 3 = 19. The call
// blocks while another thread has a read or write open.
uint32_t MessageIndicationQueue::committedBytes() {
  lock();
  uint32_t bytes = distance(committed_read_, committed_write_);
  unlock();
  return bytes;
}
