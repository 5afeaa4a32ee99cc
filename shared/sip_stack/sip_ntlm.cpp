// shared/sip_stack/sip_ntlm.cpp: see sip_ntlm.h. These answers are the ones
// the codec gives over the null cryptography back-end, where decoding a
// challenge yields no bytes.
#include "shared/sip_stack/sip_ntlm.h"

#include <cstring>

int32_t NTLM_setCredentials(NtlmCredentials* credentials, const char* user, const char* password,
                            const char* hostName) {
  if (credentials == nullptr || user == nullptr || password == nullptr || hostName == nullptr)
    return NTLM_ERROR_INVALID_ARGUMENT;
  // FIXME: user@domain split, password hash and session key come with the codec.
  std::memset(credentials, 0, sizeof *credentials);
  return NTLM_OK;
}

int32_t NTLM_createRequestData(NtlmCredentials* credentials, void* reserved, char* output,
                               int32_t size) {
  (void)credentials;
  (void)reserved;
  if (output == nullptr || size <= 0) return NTLM_ERROR_INVALID_ARGUMENT;
  output[0] = '\0';  // no negotiate message: the first request carries none
  return 0;
}

int32_t NTLM_createResponseData(NtlmCredentials* credentials, const char* challenge, char* output,
                                int32_t size) {
  if (credentials == nullptr || challenge == nullptr || output == nullptr || size <= 0)
    return NTLM_ERROR_INVALID_ARGUMENT;
  output[0] = '\0';
  return NTLM_ERROR_INVALID_SIZE;  // FIXME: the decoded challenge is empty until the codec
}

int32_t NTLM_signMessage(NtlmCredentials* credentials, const char* text, char* output) {
  if (credentials == nullptr || text == nullptr || output == nullptr)
    return NTLM_ERROR_INVALID_ARGUMENT;
  output[0] = '\0';  // FIXME: CRC-32 and RC4 signing come with the codec
  return 0;
}
