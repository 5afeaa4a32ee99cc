// Fuzzes the client's routing of raw UDP datagrams: a datagram is delivered whole, and only
// when an independent reading of its RTP header (version 2, the CSRCs and the extension
// inside the datagram, one of the client's payload types) accepts it.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "client/call/klav_route.h"
#include "fuzz/klav_route_quiet.h"

namespace {

bool accepted(const uint8_t* data, size_t size) {
  if (size < 12 || (data[0] >> 6) != 2) return false;
  size_t header = 12 + 4 * size_t{data[0] & 0x0Fu};
  if (data[0] & 0x10) {
    if (header + 4 > size) return false;
    header += 4 + 4 * (size_t{data[header + 2]} << 8 | data[header + 3]);
  }
  if (header > size) return false;
  uint8_t payload_type = data[1] & 0x7F;
  return payload_type == 98 || payload_type == 102 || payload_type == 124 || payload_type == 125;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 9000) return 0;
  klav_route_quiet_install();
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);  // exact size
  for (size_t i = 0; i < size; ++i) copy[i] = data[i];
  klav_route_quiet = {};
  on_udp_rtp_packet(nullptr, copy.get(), static_cast<uint32_t>(size), 0, 0, 0, 0);
  bool delivered = klav_route_quiet.delivered == 1;
  if (delivered != accepted(copy.get(), size)) std::abort();
  if (delivered && (klav_route_quiet.last_data != copy.get() || klav_route_quiet.last_length != size))
    std::abort();
  return 0;
}
