// Fuzzes the intake of SIP messages that arrive through the tunnel. One input
// is one tunnel payload for a connection of a running stack; whatever it holds,
// the call must return, and every assembly object it takes must come back to
// the pool (posted ones once the main thread has handled them).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "fuzz/sip_fuzz_stack.h"
#include "shared/include/sip_stack.h"

namespace {

constexpr size_t kMaximumInputBytes = 20 * 1024;
constexpr uint32_t kConnections = 5;

ConnectionHandle start() {
  sip_fuzz_stack_start(kConnections);
  return sipStack().newConnection(3, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ConnectionHandle connection = start();
  size = std::min(size, kMaximumInputBytes);
  // An exact-size copy, so that a read past the payload is caught.
  std::unique_ptr<char[]> copy(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  (void)tunneledControlMessage(connection, copy.get(), static_cast<uint32_t>(size), 0x0A000001,
                               443, 0x0A000002, 5000);
  // A refused message has given its object back already, a posted one holds it
  // until the main thread is done: more in use than the pool has is a leak the
  // pool's count failed to see.
  if (sipStack().rfc822StatesInUse() > 2 * kConnections) std::abort();
  return 0;
}
