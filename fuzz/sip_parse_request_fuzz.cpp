// Fuzzes request parsing on what message assembly makes of raw bytes: the
// input is fed to an Rfc822State as one datagram, then the items and body are
// parsed into a request record and copied into a response header set. The
// first input byte picks the transport (UDP, TCP, the tunnel) so that every
// transport's defaults are reached. Whatever the bytes, both calls return,
// the reason is a known code and every response block goes back to the pool.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shared/sip_stack/sip_request.h"
#include "shared/sip_stack/sip_response_headers.h"
#include "shared/sip_stack/sip_rfc822_state.h"

namespace {

constexpr size_t kMaximumInputBytes = 20 * 1024;

Rfc822State& assembly() {
  static Rfc822State* state = [] {
    if (!createResponseBufferPool(4)) std::abort();
    return new Rfc822State;
  }();
  return *state;
}

SipTransport transportOf(uint8_t selector) {
  SipTransport transport;
  initSipTransport(&transport);
  switch (selector % 3) {
    case 1: transport.setTcp(selector & 0x80); break;
    case 2: transport.setTunnel(selector & 0x80); break;
    default: break;
  }
  return transport;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rfc822State& state = assembly();
  if (size == 0) return 0;
  const SipTransport transport = transportOf(data[0]);
  ++data;
  --size;
  size = std::min(size, kMaximumInputBytes);
  // An exact-size copy, so that a read past the input is caught.
  std::unique_ptr<char[]> copy(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(copy.get(), data, size);

  state.reset();
  (void)state.feedWhole(copy.get(), static_cast<uint32_t>(size));
  if (!state.isComplete()) return 0;

  auto request = std::make_unique<SipRequest>();
  parseRequest(request.get(), state.headerItems(), state.itemCount(), state.body(),
               state.bodyReceived(), transport, nullptr, RequestContactSource::message, nullptr);
  if (request->reason > SIP_REASON_NO_RECEIVE_ADDRESS) std::abort();

  ResponseHeaders headers;
  (void)headers.copyRequestHeaders(state.headerItems(), state.itemCount(), 0x7F000001);
  headers.release();
  if (responseBufferBlocksInUse() != 0) std::abort();
  return 0;
}
