// Fuzzes the stack's UDP intake: one input is one datagram handed to the
// stack as the UDP port manager would, so that the main thread assembles it
// (Rfc822State::feed), routes it (routePdu, with a delivery table of its own
// that keeps each new INVITE's connection taken but unanswered: the dialog
// has its own fuzzer) or answers it statelessly. After each
// input the connections it took are closed, and every assembly object must be
// back in the pool.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "fuzz/sip_fuzz_stack.h"
#include "shared/include/sip_stack.h"
#include "shared/sip_stack/sip_connection.h"
#include "shared/sip_stack/sip_pdu_delivery.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"

namespace {

// A datagram is at most 8192 bytes; a little more tries the too-long drop.
constexpr size_t kMaximumInputBytes = 8200;
constexpr uint32_t kConnections = 5;

std::mutex barrier_mutex;
std::condition_variable barrier_seen;
uint64_t barriers = 0;

void observe(const SipQueueMessage& message) {
  if (message.code != MSG_STACK_BARRIER) return;
  std::lock_guard lock(barrier_mutex);
  ++barriers;
  barrier_seen.notify_all();
}

// Returns once the main thread has handled everything posted before.
void barrier() {
  uint64_t target = 0;
  {
    std::lock_guard lock(barrier_mutex);
    target = barriers + 1;
  }
  while (!sipStack().postBarrierForTest()) {
  }
  std::unique_lock lock(barrier_mutex);
  barrier_seen.wait(lock, [&] { return barriers >= target; });
}

// Routing only: messages for a connection or a registration go nowhere.
void dialogOf(void*, const Connection& connection, const char** callId, const char** remoteTag) {
  *callId = connection.callIdText();
  *remoteTag = connection.remoteTagText();
}
void noRegistrationDialog(void*, const Registration&, const char** callId,
                          const char** remoteTag) {
  *callId = "";
  *remoteTag = "";
}
void toNoConnection(void*, Connection&, const SipRoutedMessage&) {}
void toNoRegistration(void*, Registration&, const SipRoutedMessage&) {}
const SipPduDelivery kRoutingOnly = {dialogOf, noRegistrationDialog, toNoConnection,
                                     toNoRegistration, toNoConnection};

void start() {
  sip_fuzz_stack_start(kConnections);
  SipStack::setMessageObserverForTest(observe);
  sip_pdu_delivery_set(&kRoutingOnly, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (start(), true);
  (void)started;
  size = std::min(size, kMaximumInputBytes);
  // An exact-size copy, so that a read past the datagram is caught.
  std::unique_ptr<char[]> copy(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  sipStack().onUdpPdu(copy.get(), static_cast<uint32_t>(size), 0x0A000001, 5060, 0x0A000002,
                      5060);
  // The datagram is copied into the stack's buffer; the copy may go now.
  copy.reset();
  do barrier();
  while (!sipStack().udpIntakeIdle());
  for (uint32_t index = 0; index < kConnections; ++index) {
    Connection* connection = sipStack().connectionAt(index);
    if (connection->isActive()) (void)sipStack().closeConnection(connection->handle(), 2);
  }
  barrier();
  if (sipStack().rfc822StatesInUse() != 0) std::abort();
  if (sipStack().countActiveConnections() != 0) std::abort();
  return 0;
}
