// Fuzzes the reader of the server's NTLM challenge (message type 2). The input
// is copied into a buffer of exactly its size; an accepted message must leave
// every text terminated inside its field, and the dump must read it without
// leaving the buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shared/sip_stack/sip_ntlm.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

template <size_t N>
void requireTerminated(const char (&field)[N]) {
  require(strnlen(field, N) < N);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * ntlm_message_bytes) return 0;
  std::unique_ptr<uint8_t[]> message(new uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(message.get(), data, size);

  NtlmChallenge challenge;
  const int32_t result =
      parseChallengeMessage(message.get(), static_cast<int64_t>(size), &challenge);
  require(result <= NTLM_OK && result >= NTLM_ERROR_INVALID_SIGNATURE);
  require(result != NTLM_OK || (size >= 32 && size <= ntlm_message_bytes));
  if (result == NTLM_OK) {
    requireTerminated(challenge.target);
    requireTerminated(challenge.domain);
    requireTerminated(challenge.server);
    requireTerminated(challenge.dnsDomains);
    requireTerminated(challenge.dnsServer);
    requireTerminated(challenge.type5);
  }
  if (FILE* sink = std::fopen("/dev/null", "w")) {
    dumpMessage(message.get(), static_cast<int64_t>(size), sink);
    std::fclose(sink);
  }
  return 0;
}
