// Fuzzes the intake of SIP messages that arrive through the tunnel. One input
// is one tunnel payload for a new tunnelled connection of a running stack;
// whatever it holds, the call must return, and once the connection is closed
// (a tunnelled call ends at once) every assembly object it took, and every
// copy its dialog kept, must be back in the pool.
#include <algorithm>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (sip_fuzz_stack_start(kConnections), true);
  (void)started;
  const ConnectionHandle connection = sipStack().newConnection(3, 0);
  if (connection == sip_no_connection) std::abort();
  size = std::min(size, kMaximumInputBytes);
  // An exact-size copy, so that a read past the payload is caught.
  std::unique_ptr<char[]> copy(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  (void)tunneledControlMessage(connection, copy.get(), static_cast<uint32_t>(size), 0x0A000001,
                               443, 0x0A000002, 5000);
  (void)sipStack().closeConnection(connection, 2);
  sip_fuzz_barrier();
  if (sipStack().rfc822StatesInUse() != 0) std::abort();
  return 0;
}
