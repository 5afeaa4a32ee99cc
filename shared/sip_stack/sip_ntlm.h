// shared/sip_stack/sip_ntlm.h: the NTLM layer under the SIP NTLM exchange: the
// credentials of one shared security context, the result codes, and the calls
// the authentication module makes (credentials, the first and second legs'
// gssapi-data, request signing).
// FIXME: the message codec (type 2 reading, type 3 building, signing) is not
// here yet: the calls stand in for it and answer as the codec does over the
// null cryptography back-end (no request data, no response, an empty
// signature).
// Threads: the SIP main thread; nothing here keeps state outside the record.
#pragma once
#include <cstddef>
#include <cstdint>

struct NtlmCredentials {
  uint8_t passwordHash[16];  // MD4 of the password in UTF-16LE
  uint8_t sessionKey[16];
  char hostName[65];  // the workstation name
  char user[33];
  char domain[33];
};

enum NtlmResult : int32_t {
  NTLM_OK = 0,
  NTLM_ERROR_INVALID_ARGUMENT = -1,
  NTLM_ERROR_INVALID_SIZE = -2,
  NTLM_ERROR_INVALID_MAGIC = -3,
  NTLM_ERROR_INVALID_MESSAGETYPE = -4,
  NTLM_ERROR_INVALID_HEADERBLOCK = -5,
  NTLM_ERROR_INVALID_HEADERSIZE = -6,
  NTLM_ERROR_SUBBLOCK_INFOTYPE = -7,
  NTLM_ERROR_SUBBLOCK_SIZE = -8,
  NTLM_ERROR_SUBBLOCK_OVERRUN = -9,
  NTLM_ERROR_TARGETINFO_OVERRUN = -10,
  NTLM_ERROR_TARGETINFO_UNDERRUN = -11,
  NTLM_ERROR_MESSAGE_OVERRUN = -12,
  NTLM_ERROR_MESSAGE_UNDERRUN = -13,
  NTLM_ERROR_BUFFER_TOO_SMALL = -14,
  NTLM_ERROR_INVALID_SIGNATURE = -15,
};

// A signature is 32 upper-case hex characters.
constexpr size_t ntlm_signature_bytes = 33;

// 0, or NTLM_ERROR_INVALID_ARGUMENT when an argument is null.
[[nodiscard]] int32_t NTLM_setCredentials(NtlmCredentials* credentials, const char* user,
                                          const char* password, const char* hostName);
// The gssapi-data of the first request after a challenge: the length written,
// or NTLM_ERROR_INVALID_ARGUMENT without output or with a size below 1.
[[nodiscard]] int32_t NTLM_createRequestData(NtlmCredentials* credentials, void* reserved,
                                             char* output, int32_t size);
// The base64 answer to the challenge's gssapi-data: its length, or a negative
// NtlmResult.
[[nodiscard]] int32_t NTLM_createResponseData(NtlmCredentials* credentials, const char* challenge,
                                              char* output, int32_t size);
// The signature of `text` into `output` (ntlm_signature_bytes): its length, or
// NTLM_ERROR_INVALID_ARGUMENT when an argument is null.
[[nodiscard]] int32_t NTLM_signMessage(NtlmCredentials* credentials, const char* text,
                                       char* output);
