// shared/sip_stack/sip_ntlm.h: the NTLM layer under the SIP NTLM exchange: the
// credentials of one shared security context, the NTLMSSP messages (the
// server's challenge, type 2, read; the client's answer, type 3, written),
// request signing, and debugging dumps.
// The primitives go through the null cryptography back-end
// (shared/misc/crypto_stub.h) and two local placeholders (MD4, RC4): base64
// through the back-end yields nothing, so NTLM_createResponseData ends with
// NTLM_ERROR_INVALID_SIZE, and hashes, responses, session keys and signatures
// are all zero bytes. Every placeholder output is zeroed before the call, so
// nothing uninitialised ever reaches the wire.
// Threads: any; nothing here keeps state outside the records passed in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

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
  NTLM_ERROR_INVALID_SIGNATURE = -15,  // the "NTLMSSP" bytes are wrong
};

// Messages are read and built in buffers of this size at most.
constexpr size_t ntlm_message_bytes = 1024;
// A signature is 32 upper-case hex characters.
constexpr size_t ntlm_signature_bytes = 33;
// The flags of every type-3 message this side writes: UNICODE, REQUEST_TARGET,
// SIGN, DATAGRAM_STYLE, NTLM, ALWAYS_SIGN, REQUEST_INIT_RESPONSE,
// TARGET_INFO and KEY_EXCH.
constexpr uint32_t ntlm_response_flags = 0x40908255u;

// What a type-2 message yields; texts are 8-bit and terminated.
struct NtlmChallenge {
  char target[129];
  uint32_t flags;
  uint64_t challenge;
  uint64_t context;
  char domain[129];
  char server[129];
  char dnsDomains[129];
  char dnsServer[129];
  char type5[129];
};

// What a type-3 message is built from (and what reading one yields).
struct NtlmAuthenticateData {
  uint8_t lmResponse[24];
  uint8_t ntResponse[24];
  char domain[129];
  char user[33];
  char workstation[129];
  int32_t hasSessionKey;
  uint8_t sessionKey[16];
  uint32_t flags;
};

// 0, or NTLM_ERROR_INVALID_ARGUMENT when an argument is null. "user@domain"
// is split at the "@".
[[nodiscard]] int32_t NTLM_setCredentials(NtlmCredentials* credentials, const char* user,
                                          const char* password, const char* hostName);
// The gssapi-data of the first request after a challenge: no negotiate
// message is sent, so the output is cleared and 0 returned;
// NTLM_ERROR_INVALID_ARGUMENT without output or with a size below 1.
[[nodiscard]] int32_t NTLM_createRequestData(NtlmCredentials* credentials, void* reserved,
                                             char* output, int32_t size);
// The base64 type-3 answer to the challenge's base64 gssapi-data: its length,
// or a negative NtlmResult (NTLM_ERROR_INVALID_ARGUMENT for text that is not
// base64).
[[nodiscard]] int32_t NTLM_createResponseData(NtlmCredentials* credentials, const char* challenge,
                                              char* output, int32_t size);
// The signature of `text` into `output` (ntlm_signature_bytes): its length
// (32), or NTLM_ERROR_INVALID_ARGUMENT when an argument is null.
[[nodiscard]] int32_t NTLM_signMessage(NtlmCredentials* credentials, const char* text,
                                       char* output);
// 0 when the signature's encrypted checksum (characters 17 to 24) is the one
// computed for `text`, case aside; NTLM_ERROR_INVALID_SIGNATURE when it is
// not, NTLM_ERROR_INVALID_ARGUMENT for null arguments or a short signature.
[[nodiscard]] int32_t NTLM_verifySignature(NtlmCredentials* credentials, const char* text,
                                           const char* signature);
// The result's name, or "-UNKNOWN-".
const char* ntlmResultName(int32_t result);

// Reads a type-2 message of `length` bytes (untrusted): NTLM_OK or the
// first fault found.
[[nodiscard]] int32_t parseChallengeMessage(const uint8_t* message, int64_t length,
                                            NtlmChallenge* challenge);
// Writes a type-3 message into `buffer`: its length, NTLM_ERROR_INVALID_ARGUMENT
// or NTLM_ERROR_BUFFER_TOO_SMALL.
[[nodiscard]] int32_t buildAuthenticateMessage(const NtlmAuthenticateData* data, uint8_t* buffer,
                                               int32_t size);
// Reads a type-3 message (untrusted): NTLM_OK or the first fault found.
[[nodiscard]] int32_t parseAuthenticateMessage(const uint8_t* message, int64_t length,
                                               NtlmAuthenticateData* data);
// Writes the base64 text of `message` into `output` of `size` bytes
// (terminated): its length, or NTLM_ERROR_BUFFER_TOO_SMALL when the text and
// its NUL could not fit.
[[nodiscard]] int32_t ntlmEncodeMessage(const uint8_t* message, size_t length, char* output,
                                        int32_t size);

// Debugging dumps.
void dumpCredentials(const NtlmCredentials* credentials, FILE* stream);
void dumpMessage(const uint8_t* message, int64_t length, FILE* stream);
void dumpFlags(uint32_t flags, FILE* stream);
void dumpBase64Message(const char* text, FILE* stream);
