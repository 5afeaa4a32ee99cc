// shared/timer/msg_indication_queue.h: the typed queue between the SIP stack's
// API and its threads. A writer packs one message {code, destination, length,
// fields} into a byte ring, the fields written by a format string (or by the
// typed post<...> template, which spells the format from the argument types);
// a reader wakes on a semaphore and reads the fields back in the order it knows
// from the code. A message that does not fit can raise indication bits for its
// destination instead, which the reader collects when it next wakes.
//
// Byte layout, no alignment, 32-bit values big-endian, wrapping at the ring end:
//   code (u32), destination (u32), length (u32: the bytes of the fields), fields.
// Format letters and the bytes they write:
//   u u32: 4 bytes              b int: its low byte
//   s string: bytes and a NUL   i zero-terminated u32 array: values and a 0
//   j string: each char as a sign-extended u32, then a u32 0
//   d length, bytes: the bytes  a IpAddress by value: its 16 bytes
//   U n, u32[n]: n values       S n, strings[n]: n strings as for s
//   I n, arrays[n]: as for i    J n, strings[n]: as for j
//   A n, IpAddress[n]: n x 16   p pointer: 8 bytes (read with readPointer)
// A null s, i or j pointer writes only its terminator; the counted forms do not
// write the count. Any other letter is logged and skipped.
//
// Threads: any thread may post; readers may be several. "&mutex" is held from
// beginWrite to endWrite and from beginRead to endRead, and may be taken again
// by its holder (a reader may post, also to its own queue). The overflow
// callback runs on the posting thread with "&mutex" held and must not post to
// the same queue. Lock order: a transfer's source "&mutex" -> target "&mutex"
// (transfers between two queues go one way only) -> log mutex.
// Exceptions: write errors are caught by post and transfer; read errors reach
// the reader, which still ends its read with endRead.
// Logs under the category "MESSAGING" (msg_indication_queue_log_init).
#pragma once
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "platform/mutex.h"
#include "platform/semaphore.h"
#include "shared/misc/ip_address.h"

// Registers the "MESSAGING" log category for this module.
void msg_indication_queue_log_init();

class CommonException {
 public:
  virtual ~CommonException() = default;
  virtual const char* what() const = 0;
};

class InitialisationFailedException : public CommonException {
 public:
  const char* what() const override { return "Initialisation failed"; }
};

class MessageIndicationQueue {
 public:
  class OverrunException : public CommonException {
   public:
    const char* what() const override { return "Message Queue Overrun"; }
  };
  class UnderrunException : public CommonException {
   public:
    const char* what() const override { return "Message Queue Underrun"; }
  };
  class ErrorException : public CommonException {
   public:
    const char* what() const override { return "Message Queue Error"; }
  };

  // Asked when a post does not fit: true raises the low byte of *bits at entry
  // *index (which starts as the destination).
  using OverflowCallback = bool (*)(uint32_t destination, uint32_t* index, uint32_t* bits);

  // --- Field types of the typed post (each names its letter) ---
  struct U32List {  // i: zero-terminated
    const uint32_t* values;
  };
  struct CharsAsU32 {  // j
    const char* text;
  };
  struct Bytes {  // d
    const void* bytes;
    uint32_t length;
  };
  struct CharsAsU32List {  // J
    std::span<const char* const> texts;
  };
  // U: std::span<const uint32_t>; S: std::span<const char* const>;
  // I: std::span<const uint32_t* const>; A: std::span<const IpAddress>;
  // u: uint32_t or int32_t; b: uint8_t; s: const char*; a: IpAddress;
  // p: any other pointer (the pointer itself is the field's value).

  // --- Where post takes its arguments from ---
  enum class ArgumentKind : uint8_t {
    u32,             // u, every count, d's length
    byte,            // b (an int)
    string,          // s, j
    u32_list,        // i
    bytes,           // d
    address,         // a
    u32_array,       // U
    string_array,    // S, J
    u32_list_array,  // I
    address_array,   // A
    pointer,         // p
  };
  union Argument {
    uint32_t u32;
    int byte;
    const char* string;
    const uint32_t* u32_list;
    const void* bytes;
    IpAddress address;
    const uint32_t* u32_array;
    const char* const* string_array;
    const uint32_t* const* u32_list_array;
    const IpAddress* address_array;
    const void* pointer;
  };
  // Answers each argument the format asks for, in order, by the kind its
  // letter needs.
  class ArgumentSource {
   public:
    virtual Argument next(ArgumentKind kind) = 0;

   protected:
    ~ArgumentSource() = default;
  };
  // A source over values prepared in advance; past the end it gives zeros.
  class ArgumentList final : public ArgumentSource {
   public:
    explicit ArgumentList(std::span<const Argument> arguments) : arguments_(arguments) {}
    Argument next(ArgumentKind) override {
      return used_ < arguments_.size() ? arguments_[used_++] : Argument{};
    }

   private:
    std::span<const Argument> arguments_;
    size_t used_ = 0;
  };

  // Throws InitialisationFailedException when the ring or the indication array
  // cannot be allocated, the ring size is 0 or the mutex cannot be registered.
  // The name is kept cut to 31 characters.
  MessageIndicationQueue(uint32_t ring_size, uint32_t indication_length,
                         OverflowCallback overflow_callback, const char* name);
  ~MessageIndicationQueue();
  MessageIndicationQueue(const MessageIndicationQueue&) = delete;
  MessageIndicationQueue& operator=(const MessageIndicationQueue&) = delete;

  // --- Writing ---

  // Stores one message; false (after the overflow callback and a rate-limited
  // "Failed to post message" line) when it does not fit, and then nothing of it
  // is committed.
  bool post(uint32_t code, uint32_t destination, const char* format, ...);
  bool postFrom(uint32_t code, uint32_t destination, const char* format, ArgumentSource* arguments);
  // The format comes from the field types, given explicitly:
  //   queue.post<uint32_t, const char*>(code, destination, 5, "ab");  // "us"
  template <typename... Fields>
  bool post(uint32_t code, uint32_t destination, std::type_identity_t<Fields>... fields);

  // A write by hand: beginWrite, field writers, endWrite. The writers throw
  // OverrunException when the ring cannot take the bytes (then nothing is
  // written by that call), and the caller ends with endWrite(false).
  void beginWrite();
  void endWrite(bool commit);
  void writeByte(uint8_t value);
  void writeU32(uint32_t value);
  void writeString(const char* text);
  void writeU32List(const uint32_t* values);
  void writeCharsAsU32(const char* text);
  void writeBytes(const void* bytes, uint32_t count);
  void writeAddress(const IpAddress& address);
  void writePointer(const void* pointer);
  // ORs the low byte of bits into entry `index` (ignored past the array); an
  // entry that had no bits wakes one reader.
  void setIndication(uint32_t index, uint32_t bits);

  // --- Reading ---

  // Waits until a message or an indication is there, then holds "&mutex" until
  // endRead. Reads are bounded by the message's own length.
  void beginRead();
  // False at once when nothing is there.
  bool tryBeginRead();
  // The lowest entry holding bits, cleared; false when none. Call it first:
  // one wake-up is either an indication's or a message's.
  bool takeIndication(uint32_t* index, uint32_t* bits);
  // Each reader throws UnderrunException (after logging the underflow) when the
  // message has fewer bytes left than it needs.
  uint8_t readByte();
  uint32_t readU32();
  // Reads the whole string and its NUL; stores at most size - 1 bytes and
  // always a 0 in buffer[size - 1] (null buffer or size 0: only skips).
  // Returns the string's full length.
  uint32_t readString(char* buffer, uint32_t size);
  // The same for a zero-terminated u32 list; returns the number of values.
  uint32_t readU32List(uint32_t* values, uint32_t count);
  void readBytes(uint32_t count, void* buffer);  // null buffer: skips
  void readAddress(IpAddress* address);
  void* readPointer();
  void skip(uint32_t count);
  // The length of the string at the read cursor, not consumed; ErrorException
  // when it runs past the message.
  uint32_t stringLength();
  // With consume, the message is removed whole (so a reader that stops early
  // or hits an underrun cannot leave its tail to be taken for the next
  // message), unless the read only took indications and read nothing; without,
  // it stays for the next reader.
  void endRead(bool consume);
  // Skips count bytes and ends the read with consume.
  void discard(uint32_t count);
  // Inside a read: writes {code, destination, size} and the next `size` bytes
  // of this message into `target` as one message, then ends this read with
  // consume. False (logged; the target keeps nothing) when it did not fit.
  bool transfer(uint32_t code, uint32_t destination, uint32_t size, MessageIndicationQueue* target);

  // --- Status ---

  const char* name() const { return name_; }
  // Committed bytes in the ring (messages not yet consumed).
  uint32_t committedBytes();

 private:
  struct RateLimitedReport {
    std::optional<uint64_t> last_report_ms;  // empty: never reported
    int32_t suppressed = 0;
    // True when a report is due (then *repeats is the number suppressed since
    // the last one); otherwise counts the event.
    bool due(uint64_t now_ms, int32_t* repeats);
  };

  void lock();
  void unlock();
  uint32_t advance(uint32_t position, uint32_t count) const;
  uint32_t distance(uint32_t from, uint32_t to) const;
  void writeRaw(const uint8_t* bytes, uint32_t count);
  void readRaw(uint8_t* bytes, uint32_t count);
  uint8_t peekByte(uint32_t position) const;
  void writeField(char letter, ArgumentSource* arguments);
  void startRead();
  // Ends the read; removes the message it began on when asked.
  void finishRead(bool remove_message);
  [[noreturn]] void underflow();

  char name_[32];
  uint32_t ring_size_;
  std::unique_ptr<uint8_t[]> ring_;
  uint32_t committed_read_ = 0;
  uint32_t committed_write_ = 0;
  uint32_t read_cursor_ = 0;
  uint32_t write_cursor_ = 0;
  uint32_t read_limit_ = 0;  // the end of the message being read
  platform_mutex mutex_;     // "&mutex"
  // One count per committed message and per entry that newly holds bits.
  platform_semaphore semaphore_;
  std::unique_ptr<uint8_t[]> indications_;
  uint32_t indication_length_;
  uint32_t indication_entries_ = 0;  // entries holding bits
  OverflowCallback overflow_callback_;
  RateLimitedReport overrun_report_;
  RateLimitedReport failed_post_report_;
  // The read in progress: whether a message was there at its start, and the
  // indications it took (each ended the need for one count).
  bool reading_ = false;
  bool message_in_read_ = false;
  uint32_t indications_taken_ = 0;
  bool writing_ = false;
};

// --- The typed post ---

namespace msg_indication_queue_detail {

using Queue = MessageIndicationQueue;

template <typename T>
constexpr char field_letter() {
  using Type = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<Type, uint32_t> || std::is_same_v<Type, int32_t>)
    return 'u';
  else if constexpr (std::is_same_v<Type, uint8_t>)
    return 'b';
  else if constexpr (std::is_same_v<Type, const char*> || std::is_same_v<Type, char*>)
    return 's';
  else if constexpr (std::is_same_v<Type, Queue::U32List>)
    return 'i';
  else if constexpr (std::is_same_v<Type, Queue::CharsAsU32>)
    return 'j';
  else if constexpr (std::is_same_v<Type, Queue::Bytes>)
    return 'd';
  else if constexpr (std::is_same_v<Type, IpAddress>)
    return 'a';
  else if constexpr (std::is_same_v<Type, std::span<const uint32_t>>)
    return 'U';
  else if constexpr (std::is_same_v<Type, std::span<const char* const>>)
    return 'S';
  else if constexpr (std::is_same_v<Type, std::span<const uint32_t* const>>)
    return 'I';
  else if constexpr (std::is_same_v<Type, Queue::CharsAsU32List>)
    return 'J';
  else if constexpr (std::is_same_v<Type, std::span<const IpAddress>>)
    return 'A';
  else if constexpr (std::is_pointer_v<Type>)
    return 'p';
  else
    static_assert(sizeof(T) == 0, "no format letter for this field type");
}

// The arguments one field hands to the format, in the letter's order.
template <typename T>
constexpr size_t field_argument_count() {
  constexpr char letter = field_letter<T>();
  return letter == 'd' || letter == 'U' || letter == 'S' || letter == 'I' || letter == 'J' ||
                 letter == 'A'
             ? 2
             : 1;
}

inline Queue::Argument u32_argument(uint32_t value) {
  Queue::Argument argument{};
  argument.u32 = value;
  return argument;
}

template <typename T>
void put_field(const T& field, Queue::Argument*& out) {
  constexpr char letter = field_letter<T>();
  Queue::Argument argument{};
  if constexpr (letter == 'u') {
    argument.u32 = static_cast<uint32_t>(field);
  } else if constexpr (letter == 'b') {
    argument.byte = field;
  } else if constexpr (letter == 's') {
    argument.string = field;
  } else if constexpr (letter == 'i') {
    argument.u32_list = field.values;
  } else if constexpr (letter == 'j') {
    argument.string = field.text;
  } else if constexpr (letter == 'd') {
    *out++ = u32_argument(field.length);
    argument.bytes = field.bytes;
  } else if constexpr (letter == 'a') {
    argument.address = field;
  } else if constexpr (letter == 'J') {
    *out++ = u32_argument(static_cast<uint32_t>(field.texts.size()));
    argument.string_array = field.texts.data();
  } else if constexpr (letter == 'U' || letter == 'S' || letter == 'I' || letter == 'A') {
    *out++ = u32_argument(static_cast<uint32_t>(field.size()));
    if constexpr (letter == 'U') argument.u32_array = field.data();
    if constexpr (letter == 'S') argument.string_array = field.data();
    if constexpr (letter == 'I') argument.u32_list_array = field.data();
    if constexpr (letter == 'A') argument.address_array = field.data();
  } else {  // 'p'
    if constexpr (std::is_function_v<std::remove_pointer_t<T>>)
      argument.pointer = reinterpret_cast<const void*>(field);
    else
      argument.pointer = field;
  }
  *out++ = argument;
}

}  // namespace msg_indication_queue_detail

template <typename... Fields>
bool MessageIndicationQueue::post(uint32_t code, uint32_t destination,
                                  std::type_identity_t<Fields>... fields) {
  namespace detail = msg_indication_queue_detail;
  static constexpr char format[] = {detail::field_letter<Fields>()..., '\0'};
  Argument arguments[(detail::field_argument_count<Fields>() + ... + 0) + 1] = {};
  Argument* out = arguments;
  (detail::put_field<Fields>(fields, out), ...);
  ArgumentList list(std::span<const Argument>(arguments, out));
  return postFrom(code, destination, format, &list);
}
