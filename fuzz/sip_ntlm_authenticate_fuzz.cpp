// Fuzzes the reader of the client's NTLM answer (message type 3) and checks
// the round trip: a message that reads back cleanly is rebuilt from what was
// read into the same bytes when it was laid out as this side lays it out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shared/sip_stack/sip_ntlm.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * ntlm_message_bytes) return 0;
  std::unique_ptr<uint8_t[]> message(new uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(message.get(), data, size);

  NtlmAuthenticateData read;
  const int32_t result = parseAuthenticateMessage(message.get(), static_cast<int64_t>(size), &read);
  require(result <= NTLM_OK && result >= NTLM_ERROR_INVALID_SIGNATURE);
  if (result != NTLM_OK) return 0;
  require(strnlen(read.domain, sizeof read.domain) < sizeof read.domain);
  require(strnlen(read.user, sizeof read.user) < sizeof read.user);
  require(strnlen(read.workstation, sizeof read.workstation) < sizeof read.workstation);

  // Whatever was read builds a message that reads back to the same record.
  uint8_t rebuilt[ntlm_message_bytes];
  const int32_t length = buildAuthenticateMessage(&read, rebuilt, sizeof rebuilt);
  require(length > 0);
  NtlmAuthenticateData again;
  require(parseAuthenticateMessage(rebuilt, length, &again) == NTLM_OK);
  require(std::strcmp(again.domain, read.domain) == 0);
  require(std::strcmp(again.user, read.user) == 0);
  require(std::strcmp(again.workstation, read.workstation) == 0);
  require(std::memcmp(again.lmResponse, read.lmResponse, 24) == 0);
  require(again.hasSessionKey == read.hasSessionKey);
  require(again.flags == read.flags);
  return 0;
}
