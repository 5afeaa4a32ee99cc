// Fuzzes the typed queue's readers over arbitrary ring contents. The input is a
// script: byte 0 picks the ring size, then each step is an operation byte and
// its operands. Raw writes commit input bytes as they are (so the length words
// the reader peeks are arbitrary), posts commit well-formed messages, and reads
// run any reader in any order; queue errors are the exceptions the queue
// documents. Checks that the committed bytes never reach the ring size; ASan
// checks every ring access.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "shared/misc/list.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/timer/msg_indication_queue.h"

namespace {

using Queue = MessageIndicationQueue;

constexpr size_t kMaxSteps = 400;

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return position_ >= size_; }
  uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  // Up to `count` input bytes; fewer at the end.
  const uint8_t* take(size_t* count) {
    *count = std::min(*count, size_ - position_);
    const uint8_t* bytes = data_ + position_;
    position_ += *count;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

bool raise_indication(uint32_t destination, uint32_t* index, uint32_t* bits) {
  *index = destination % 8;
  *bits = destination;
  return destination % 3 != 0;
}

void run(Script& script) {
  const uint32_t ring_size = 16 + script.byte();
  Queue queue(ring_size, 4, raise_indication, "fuzz");
  Queue target(64, 4, nullptr, "fuzz target");
  bool reading = false;
  char text[16];
  uint32_t values[4];
  IpAddress address;
  for (size_t step = 0; step < kMaxSteps && !script.done(); ++step) {
    const uint8_t operation = script.byte();
    const uint8_t operand = script.byte();
    try {
      if (!reading) {
        switch (operation % 4) {
          case 0: {  // raw bytes, committed as they are
            size_t count = operand;
            const uint8_t* bytes = script.take(&count);
            queue.beginWrite();
            try {
              queue.writeBytes(bytes, static_cast<uint32_t>(count));
              queue.endWrite(true);
            } catch (const CommonException&) {
              queue.endWrite(false);
            }
            break;
          }
          case 1: {  // a well-formed message
            size_t count = operand % 24;
            const uint8_t* bytes = script.take(&count);
            (void)queue.post(operand, operand % 5, "usd", uint32_t{operation}, "x",
                             static_cast<uint32_t>(count), bytes);
            break;
          }
          default:
            reading = queue.tryBeginRead();
            break;
        }
        continue;
      }
      switch (operation % 14) {
        case 0:
          queue.readByte();
          break;
        case 1:
          queue.readU32();
          break;
        case 2:
          queue.readString(operand % 2 ? text : nullptr, operand % sizeof text);
          break;
        case 3:
          queue.readU32List(values, operand % 5);
          break;
        case 4: {
          uint8_t bytes[256];
          queue.readBytes(operand, bytes);
          break;
        }
        case 5:
          queue.readAddress(&address);
          break;
        case 6:
          queue.readPointer();
          break;
        case 7:
          queue.skip(operand);
          break;
        case 8:
          queue.stringLength();
          break;
        case 9: {
          uint32_t index, bits;
          (void)queue.takeIndication(&index, &bits);
          break;
        }
        case 10:
          reading = false;
          queue.discard(operand % 8);
          break;
        case 11:
          reading = false;
          (void)queue.transfer(operand, 1, operand % 40, &target);
          break;
        default:
          reading = false;
          queue.endRead(operand % 2);
          break;
      }
    } catch (const CommonException&) {
      // Underruns and format errors leave the read open; the script goes on.
    }
    if (queue.committedBytes() >= ring_size) __builtin_trap();
  }
  if (reading) queue.endRead(true);
  while (target.tryBeginRead()) target.discard(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::once_flag once;
  std::call_once(once, [] {
    list_module_init();
    debug_pthread_init();
  });
  // An exact-size copy, so that ASan sees any read past the input.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  Script script(copy.get(), size);
  run(script);
  return 0;
}
