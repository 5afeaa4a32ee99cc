// Fuzzes the client's routing of tunnel messages: the first byte is the channel, the rest the
// message. Channels 0 to 3 deliver the message whole; nothing else delivers anything, and an
// empty message does nothing at all.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "client/call/klav_route.h"
#include "fuzz/klav_route_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 9000) return 0;
  klav_route_quiet_install();
  const uint8_t mux_id = data[0];
  const size_t length = size - 1;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);  // exact size
  for (size_t i = 0; i < length; ++i) copy[i] = data[1 + i];
  klav_route_quiet = {};
  on_tunnel_packet(nullptr, copy.get(), static_cast<uint32_t>(length), mux_id, 1, 2, 3, 4);
  const bool should_deliver = length > 0 && mux_id <= 3;
  if ((klav_route_quiet.delivered == 1) != should_deliver) std::abort();
  if (should_deliver &&
      (klav_route_quiet.last_data != copy.get() || klav_route_quiet.last_length != length))
    std::abort();
  if (length == 0 && klav_route_quiet.other != 0) std::abort();
  return 0;
}
