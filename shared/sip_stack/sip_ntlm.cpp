// shared/sip_stack/sip_ntlm.cpp: see sip_ntlm.h. Every length and offset
// taken from a message is checked in 64 bits, so an offset near 2^32 cannot
// wrap past a bounds check.
#include "shared/sip_stack/sip_ntlm.h"

#include <algorithm>
#include <cstring>

#include "shared/misc/crc32.h"
#include "shared/misc/crypto_stub.h"
#include "shared/misc/print_engine.h"

namespace {

// The closing zero is part of the signature, so comparisons cover all eight bytes.
constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// Signature 8, type 4, target name buffer 8, flags 4 and challenge 8 bytes make 32.
constexpr int64_t kChallengeMinimumBytes = 32;
constexpr int64_t kChallengeContextEnd = 40;
constexpr int64_t kChallengeTargetInfoEnd = 48;  // the last header field's end
// The short header's 52 bytes, the session key's 8-byte security buffer and 4 bytes of flags make
// 64.
constexpr int64_t kAuthenticateHeaderBytes = 64;
constexpr int64_t kAuthenticateShortHeaderBytes = 52;  // without a session key
constexpr size_t kTargetNameMaximumBytes = 128;
constexpr size_t kEntryMaximumBytes = 128;
constexpr uint32_t kFlagUnicode = 0x00000001u;
constexpr uint32_t kSignatureVersion = 1;
constexpr uint32_t kSignatureSequence = 100;

// Indexed by the negated result code, so the order must follow the codes, and a new code needs its
// name at the same position.
constexpr const char* kResultNames[] = {
    "NTLM_OK",
    "NTLM_ERROR_INVALID_ARGUMENT",
    "NTLM_ERROR_INVALID_SIZE",
    "NTLM_ERROR_INVALID_MAGIC",
    "NTLM_ERROR_INVALID_MESSAGETYPE",
    "NTLM_ERROR_INVALID_HEADERBLOCK",
    "NTLM_ERROR_INVALID_HEADERSIZE",
    "NTLM_ERROR_SUBBLOCK_INFOTYPE",
    "NTLM_ERROR_SUBBLOCK_SIZE",
    "NTLM_ERROR_SUBBLOCK_OVERRUN",
    "NTLM_ERROR_TARGETINFO_OVERRUN",
    "NTLM_ERROR_TARGETINFO_UNDERRUN",
    "NTLM_ERROR_MESSAGE_OVERRUN",
    "NTLM_ERROR_MESSAGE_UNDERRUN",
    "NTLM_ERROR_BUFFER_TOO_SMALL",
    "NTLM_ERROR_INVALID_SIGNATURE",
};

// Named flag bits; the bits not listed are "NTLM_SSP_UNKNOWN_<bit>".
struct FlagName {
  uint32_t bit;
  const char* name;
};
// Read by dumpFlags only; a bit without an entry here is still printed, under its number.
constexpr FlagName kFlagNames[] = {
    {0x00000001u, "NTLM_SSP_NEGOTIATE_UNICODE"},
    {0x00000002u, "NTLM_SSP_NEGOTIATE_OEM"},
    {0x00000004u, "NTLM_SSP_REQUEST_TARGET"},
    {0x00000010u, "NTLM_SSP_NEGOTIATE_SIGN"},
    {0x00000020u, "NTLM_SSP_NEGOTIATE_SEAL"},
    {0x00000040u, "NTLM_SSP_NEGOTIATE_DATAGRAM_STYLE"},
    {0x00000080u, "NTLM_SSP_NEGOTIATE_LM_KEY"},
    {0x00000100u, "NTLM_SSP_NEGOTIATE_NETWARE"},
    {0x00000200u, "NTLM_SSP_NEGOTIATE_NTLM"},
    {0x00001000u, "NTLM_SSP_NEGOTIATE_OEM_DOMAIN_SUPPLIED"},
    {0x00002000u, "NTLM_SSP_NEGOTIATE_OEM_WORKSTATION_SUPPLIED"},
    {0x00004000u, "NTLM_SSP_NEGOTIATE_LOCAL_CALL"},
    {0x00008000u, "NTLM_SSP_NEGOTIATE_ALWAYS_SIGN"},
    {0x00010000u, "NTLM_SSP_TARGET_TYPE_DOMAIN"},
    {0x00020000u, "NTLM_SSP_TARGET_TYPE_SERVER"},
    {0x00040000u, "NTLM_SSP_TARGET_TYPE_SHARE"},
    {0x00080000u, "NTLM_SSP_NEGOTIATE_NTLM2"},
    {0x00100000u, "NTLM_SSP_REQUEST_INIT_RESPONSE"},
    {0x00200000u, "NTLM_SSP_REQUEST_ACCEPT_RESPONSE"},
    {0x00400000u, "NTLM_SSP_REQUEST_NON_NT_SESSION_KEY"},
    {0x00800000u, "NTLM_SSP_NEGOTIATE_TARGET_INFO"},
    {0x20000000u, "NTLM_SSP_NEGOTIATE_128"},
    {0x40000000u, "NTLM_SSP_NEGOTIATE_KEY_EXCH"},
    {0x80000000u, "NTLM_SSP_NEGOTIATE_56"},
};

// Where each target-information entry type is kept (type 0 ends the run).
char* challengeEntryField(NtlmChallenge* challenge, uint16_t type) {
  switch (type) {
    case 1:
      return challenge->server;
    case 2:
      return challenge->domain;
    case 3:
      return challenge->dnsServer;
    case 4:
      return challenge->dnsDomains;
    case 5:
      return challenge->type5;
    default:
      // The parser treats a null field as an unknown entry type and refuses the whole message.
      return nullptr;
  }
}

// Reading byte by byte needs no alignment and does not depend on the host's byte order: the bytes
// 34 12 give 0x1234.
uint16_t readLe16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}
uint32_t readLe32(const uint8_t* at) {
  // Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 would
  // not fit a signed int.
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
uint64_t readLe64(const uint8_t* at) {
  // The upper half is widened to 64 bits first, as a 32-bit value cannot be shifted by 32.
  return readLe32(at) | uint64_t{readLe32(at + 4)} << 32;
}
void writeLe16(uint8_t* at, uint32_t value) {
  // Bits above the low 16 are dropped, which writeLe32 relies on when it passes the whole value
  // for the lower half.
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
void writeLe32(uint8_t* at, uint32_t value) {
  writeLe16(at, value);
  writeLe16(at + 2, value >> 16);
}

// Where a variable-length field lies in a message, counted from the message's first byte. Both
// members are 64-bit so that their sum cannot overflow.
struct SecurityBuffer {
  int64_t length;
  int64_t offset;
};
// The eight bytes are length (2), maximum length (2) and offset (4); the maximum length is
// skipped.
SecurityBuffer readSecurityBuffer(const uint8_t* at) {
  return {readLe16(at), readLe32(at + 4)};
}
// Must hold before the offset is used as an address. An empty buffer that starts exactly at the
// message's end passes; offset 0xFFFFFFF0 with length 0x20 adds up to 0x100000010 and fails.
bool insideMessage(const SecurityBuffer& buffer, int64_t messageLength) {
  return buffer.offset + buffer.length <= messageLength;
}
void writeSecurityBuffer(uint8_t* at, uint32_t length, uint32_t offset) {
  writeLe16(at, length);
  writeLe16(at + 2, length);  // the maximum length always equals the length
  writeLe32(at + 4, offset);
}

// UTF-16LE to 8-bit text by keeping every other byte; `bytes` is even or its
// odd last byte is dropped. The output holds at least bytes / 2 + 1.
void utf16leToText(const uint8_t* value, size_t bytes, char* output) {
  // The bytes 41 00 42 00 become "AB". The upper byte of each unit is discarded, so only
  // characters below 256 keep their value.
  size_t characters = bytes / 2;
  for (size_t i = 0; i < characters; ++i) output[i] = static_cast<char>(value[2 * i]);
  output[characters] = '\0';
}

// 8-bit text (at most `characters` of it) to UTF-16LE without terminator;
// returns the bytes written.
size_t textToUtf16le(const char* text, size_t characters, uint8_t* output) {
  // The output needs room for twice `characters` bytes. strnlen stops at the limit, so a text that
  // fills its array without a terminator is not read past it.
  size_t length = strnlen(text, characters);
  for (size_t i = 0; i < length; ++i) {
    output[2 * i] = static_cast<uint8_t>(text[i]);
    output[2 * i + 1] = 0;
  }
  return 2 * length;
}

// Copies at most `maximum` characters of `text` and terminates.
void copyText(char* output, const char* text, size_t maximum) {
  // The output must hold maximum + 1 characters, which is why callers pass a size already reduced
  // for the terminator.
  size_t length = strnlen(text, maximum);
  std::memcpy(output, text, length);
  output[length] = '\0';
}

// MD4 placeholder: no digest library is linked, so nothing is written; the
// callers zero the digest first.
void ntlmMd4(const uint8_t* input, size_t length, uint8_t digest[16]) {
  (void)input;
  (void)length;
  (void)digest;
}

// RC4 under `key` through the back-end; the output is zeroed first because
// the null back-end writes none.
void ntlmRc4(const uint8_t* key, size_t keyBytes, const uint8_t* input, size_t length,
             uint8_t* output) {
  std::memset(output, 0, length);
  crypto_stub_rc4_key schedule{};
  crypto_stub_rc4_set_key(&schedule, static_cast<int>(keyBytes), key);
  crypto_stub_rc4(&schedule, length, input, output);
}

// DES response: the 16-byte hash and 5 zero bytes, each 7-byte third spread
// into an 8-byte key with parity, each encrypting the server challenge.
void ntlmDesResponse(const uint8_t hash[16], uint64_t challenge, uint8_t response[24]) {
  std::memset(response, 0, 24);
  // Three times 7 bytes; the last third starts at 14 and so holds the two final hash bytes and the
  // five zeros.
  uint8_t material[21] = {};
  std::memcpy(material, hash, 16);
  uint8_t plain[8];
  // Writes the challenge low byte first, undoing readLe64, so the plain block has the eight bytes
  // in the order the message had them.
  for (int i = 0; i < 8; ++i) plain[i] = static_cast<uint8_t>(challenge >> (8 * i));
  for (int third = 0; third < 3; ++third) {
    const uint8_t* k = material + 7 * third;
    // Each key byte takes the next seven bits in its upper part; its lowest bit is only a place
    // for the parity set below. With k[0] = 0x01 and k[1] = 0x80 the second key byte is 0x80 |
    // 0x40 = 0xC0.
    uint8_t key[8] = {
        k[0],
        static_cast<uint8_t>(k[0] << 7 | k[1] >> 1),
        static_cast<uint8_t>(k[1] << 6 | k[2] >> 2),
        static_cast<uint8_t>(k[2] << 5 | k[3] >> 3),
        static_cast<uint8_t>(k[3] << 4 | k[4] >> 4),
        static_cast<uint8_t>(k[4] << 3 | k[5] >> 5),
        static_cast<uint8_t>(k[5] << 2 | k[6] >> 6),
        static_cast<uint8_t>(k[6] << 1),
    };
    crypto_stub_des_set_odd_parity(key);
    crypto_stub_des_key_schedule schedule{};
    (void)crypto_stub_des_set_key(key, &schedule);
    crypto_stub_des_ecb_encrypt(plain, response + 8 * third, &schedule, 1);
  }
}

// Base64 decoding through the back-end's filter chain; the bytes read (the
// null back-end reads none).
size_t ntlmBase64Decode(const char* text, uint8_t* output, size_t size) {
  // The filter sits in front of the memory that holds the text, so reading from the chain yields
  // decoded bytes.
  crypto_stub_bio* filter = crypto_stub_bio_new(crypto_stub_bio_f_base64());
  crypto_stub_bio* memory = crypto_stub_bio_new(crypto_stub_bio_s_mem());
  (void)crypto_stub_bio_puts(memory, text);
  crypto_stub_bio* chain = crypto_stub_bio_push(filter, memory);
  int read = crypto_stub_bio_read(chain, output, static_cast<int>(size));
  // Once joined, freeing the chain frees both parts. If the join failed, filter and memory are
  // still separate and each is freed by itself.
  crypto_stub_bio_free_all(chain != nullptr ? chain : filter);
  if (chain == nullptr) crypto_stub_bio_free_all(memory);
  // A failed read counts as no bytes, and the result never exceeds the buffer, so callers can use
  // it as a length directly.
  return read > 0 ? std::min(static_cast<size_t>(read), size) : 0;
}

// The standard alphabet, a multiple of 4 long, "=" only as trailing padding.
bool isBase64Text(const char* text) {
  // An empty text is refused too.
  size_t length = std::strlen(text);
  if (length == 0 || length % 4 != 0) return false;
  size_t padding = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    // Anything but another "=" after the first "=" is refused, so "QQ==" passes and "Q=Q=" does
    // not.
    if (padding > 0) return false;
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) return false;
  }
  // A group of four has at most two padding characters: "Q===" is refused here.
  return padding <= 2;
}

// Both cases of a letter give the same value, which makes the signature comparison
// case-insensitive; -1 marks a character that is no hex digit.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The output must hold 2 * count + 1 characters: 33 for a 16-byte key, 49 for a 24-byte response.
void writeHex(const uint8_t* bytes, size_t count, char* output) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < count; ++i) {
    output[2 * i] = kDigits[bytes[i] >> 4];
    output[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  output[2 * count] = '\0';
}

// Adapts a FILE to the print engine's sink; `user` is the stream that NTLM_DUMP passes.
void streamSink(void* user, const char* bytes, size_t count) {
  std::fwrite(bytes, 1, count, static_cast<FILE*>(user));
}

#define NTLM_DUMP(stream, ...) print_to_sink(streamSink, (stream), __VA_ARGS__)

}  // namespace

// Fills the record that the response and signature functions read later. The user may be given as
// user@domain; without "@" the domain stays empty and the challenge's domain is used when
// responding. Each call draws a new session key, so signatures made before it no longer match.
int32_t NTLM_setCredentials(NtlmCredentials* credentials, const char* user, const char* password,
                            const char* hostName) {
  if (credentials == nullptr || user == nullptr || password == nullptr || hostName == nullptr)
    return NTLM_ERROR_INVALID_ARGUMENT;
  // Clears what an earlier call left, such as a domain that the new user text does not have.
  std::memset(credentials, 0, sizeof *credentials);
  if (const char* at = std::strchr(user, '@')) {
    // The length before "@" limits the copy as well as the field size: for user1@example it is 5,
    // so the domain does not end up in the user name.
    copyText(credentials->user, user,
             std::min(static_cast<size_t>(at - user), sizeof credentials->user - 1));
    copyText(credentials->domain, at + 1, sizeof credentials->domain - 2);
  } else {
    copyText(credentials->user, user, sizeof credentials->user - 1);
  }
  copyText(credentials->hostName, hostName, sizeof credentials->hostName - 1);
  uint8_t unicodePassword[256];
  // 128 characters take 256 bytes and fill the array exactly; a longer password is cut there.
  size_t passwordBytes = textToUtf16le(password, 128, unicodePassword);
  ntlmMd4(unicodePassword, passwordBytes, credentials->passwordHash);
  (void)crypto_random_bytes(credentials->sessionKey, sizeof credentials->sessionKey);
  return NTLM_OK;
}

int32_t NTLM_createRequestData(NtlmCredentials* credentials, void* reserved, char* output,
                               int32_t size) {
  (void)credentials;
  (void)reserved;
  // The size must be positive before it is cast, or a negative one would become a huge count for
  // memset.
  if (output == nullptr || size <= 0) return NTLM_ERROR_INVALID_ARGUMENT;
  std::memset(output, 0, static_cast<size_t>(size));  // no negotiate message is sent
  return 0;
}

// Turns the server's Base64 challenge into the Base64 authenticate message: decode, parse, fill
// NtlmAuthenticateData, build, encode. Returns the length of the text written or the negative code
// of the step that failed.
int32_t NTLM_createResponseData(NtlmCredentials* credentials, const char* challengeText,
                                char* output, int32_t size) {
  if (credentials == nullptr || challengeText == nullptr || output == nullptr || size <= 0)
    return NTLM_ERROR_INVALID_ARGUMENT;
  // Every failure from here on leaves an empty string rather than the caller's old text.
  output[0] = '\0';
  if (!isBase64Text(challengeText)) return NTLM_ERROR_INVALID_ARGUMENT;

  uint8_t decoded[ntlm_message_bytes];
  size_t decodedBytes = ntlmBase64Decode(challengeText, decoded, sizeof decoded);
  NtlmChallenge challenge;
  // A decoder that delivered nothing ends here with NTLM_ERROR_INVALID_SIZE, since 0 is below the
  // minimum length.
  int32_t result = parseChallengeMessage(decoded, static_cast<int64_t>(decodedBytes), &challenge);
  if (result != NTLM_OK) return result;

  NtlmAuthenticateData data{};
  // The domain given with the user name wins; the server's own domain entry is only the fallback.
  copyText(data.domain, credentials->domain[0] != '\0' ? credentials->domain : challenge.domain,
           sizeof data.domain - 1);
  copyText(data.workstation, credentials->hostName, sizeof data.workstation - 1);
  copyText(data.user, credentials->user, sizeof data.user - 1);
  data.flags = ntlm_response_flags;
  data.hasSessionKey = 1;
  ntlmDesResponse(credentials->passwordHash, challenge.challenge, data.lmResponse);
  // The LM and NT fields carry the same 24 bytes.
  std::memcpy(data.ntResponse, data.lmResponse, sizeof data.ntResponse);
  uint8_t keyOfKey[16] = {};
  ntlmMd4(credentials->passwordHash, sizeof credentials->passwordHash, keyOfKey);
  // Only the copy in the message is encrypted. The credentials keep the key as it was drawn, and
  // NTLM_signMessage uses that one.
  ntlmRc4(keyOfKey, sizeof keyOfKey, credentials->sessionKey, sizeof data.sessionKey,
          data.sessionKey);

  uint8_t message[ntlm_message_bytes];
  int32_t length = buildAuthenticateMessage(&data, message, sizeof message);
  // A build error is already a negative result code and is passed on unchanged.
  if (length <= 0) return length;
  return ntlmEncodeMessage(message, static_cast<size_t>(length), output, size);
}

// Writes `length` bytes as terminated Base64 text and returns the number of characters. The size
// is checked before the encoder runs, so a short buffer gets an error and an empty string, never a
// cut message. 128 bytes make 43 groups, so 4 * 43 + 1 = 173 characters are needed.
int32_t ntlmEncodeMessage(const uint8_t* message, size_t length, char* output, int32_t size) {
  if (message == nullptr || output == nullptr || size <= 0) return NTLM_ERROR_INVALID_ARGUMENT;
  // Four characters for every started group of three bytes, and the NUL.
  const uint64_t needed = 4 * ((uint64_t{length} + 2) / 3) + 1;
  if (static_cast<uint64_t>(size) < needed) {
    output[0] = '\0';
    return NTLM_ERROR_BUFFER_TOO_SMALL;
  }
  std::memset(output, 0, static_cast<size_t>(size));
  crypto_stub_bio* filter = crypto_stub_bio_new(crypto_stub_bio_f_base64());
  crypto_stub_bio* memory = crypto_stub_bio_new(crypto_stub_bio_s_mem());
  // The reverse of decoding: raw bytes go in at the filter, and the text is read from the memory
  // behind it. The flush in between pushes out a last group that is not yet full.
  crypto_stub_bio* chain = crypto_stub_bio_push(filter, memory);
  (void)crypto_stub_bio_write(chain, message, static_cast<int>(length));
  (void)crypto_stub_bio_ctrl(chain, crypto_stub_bio_ctrl_flush, 0, nullptr);
  // One character is held back for the terminator.
  int read = crypto_stub_bio_read(memory, output, size - 1);
  crypto_stub_bio_free_all(chain != nullptr ? chain : filter);
  if (chain == nullptr) crypto_stub_bio_free_all(memory);
  // A failed read becomes length 0 and an empty text.
  const int32_t written = std::clamp(read, 0, size - 1);
  output[written] = '\0';
  return written;
}

// Writes 32 hex digits and a terminator. Bytes 0 to 3 are the version in clear; the other twelve
// are the encrypted zero word, CRC-32 of the text and sequence number. The key schedule is set up
// anew in each call and the sequence number is constant, so the same text and key give the same
// signature, which NTLM_verifySignature depends on.
int32_t NTLM_signMessage(NtlmCredentials* credentials, const char* text, char* output) {
  if (credentials == nullptr || text == nullptr || output == nullptr)
    return NTLM_ERROR_INVALID_ARGUMENT;
  uint8_t plain[12];
  writeLe32(plain, 0);
  // The checksum covers the text without its terminator.
  writeLe32(plain + 4, crc32_update(0, text, std::strlen(text)));
  writeLe32(plain + 8, kSignatureSequence);
  uint8_t signature[16];
  writeLe32(signature, kSignatureVersion);
  // Encryption starts behind the version, which stays readable: the hex text begins with 01000000.
  ntlmRc4(credentials->sessionKey, sizeof credentials->sessionKey, plain, sizeof plain,
          signature + 4);
  writeHex(signature, sizeof signature, output);
  return static_cast<int32_t>(2 * sizeof signature);
}

// Signs the text again and compares the result with the signature received. Only digits 16 to 23
// are compared, which are bytes 8 to 11, the encrypted checksum; therefore 24 characters are
// enough and later ones are ignored. Null credentials or text are refused by NTLM_signMessage.
int32_t NTLM_verifySignature(NtlmCredentials* credentials, const char* text,
                             const char* signature) {
  // strnlen looks at no more than 24 characters, which also makes every index used in the loop
  // valid.
  if (signature == nullptr || strnlen(signature, 24) < 24) return NTLM_ERROR_INVALID_ARGUMENT;
  char expected[ntlm_signature_bytes];
  int32_t result = NTLM_signMessage(credentials, text, expected);
  if (result < 0) return result;
  for (size_t i = 16; i < 24; ++i)
    if (hexDigitValue(signature[i]) < 0 ||
        hexDigitValue(signature[i]) != hexDigitValue(expected[i]))
      return NTLM_ERROR_INVALID_SIGNATURE;
  return NTLM_OK;
}

// For result codes only: the positive lengths that the encoding functions return give "-UNKNOWN-"
// as well.
const char* ntlmResultName(int32_t result) {
  // The lower bound is the code of the table's last entry, so the negated index stays inside
  // kResultNames.
  if (result > 0 || result < NTLM_ERROR_INVALID_SIGNATURE) return "-UNKNOWN-";
  return kResultNames[-result];
}

// Reads a type 2 message into `challenge`. The layout accepted is strict: the target information,
// if there is any, follows the target name directly and runs to the message's end, and its entries
// close with one of type 0.
int32_t parseChallengeMessage(const uint8_t* message, int64_t length, NtlmChallenge* challenge) {
  if (message == nullptr || challenge == nullptr) return NTLM_ERROR_INVALID_ARGUMENT;
  if (length < kChallengeMinimumBytes || length > static_cast<int64_t>(ntlm_message_bytes))
    return NTLM_ERROR_INVALID_SIZE;
  if (std::memcmp(message, kSignature, sizeof kSignature) != 0) return NTLM_ERROR_INVALID_SIGNATURE;
  if (message[8] != 2) return NTLM_ERROR_INVALID_MESSAGETYPE;
  // Comes after the first checks, so a message refused by them leaves the caller's record alone. A
  // later error leaves the fields read up to then, which dumpMessage prints.
  std::memset(challenge, 0, sizeof *challenge);

  const SecurityBuffer targetName = readSecurityBuffer(message + 12);
  // Both limits must hold before the name is addressed and copied below.
  if (!insideMessage(targetName, length) ||
      targetName.length > static_cast<int64_t>(kTargetNameMaximumBytes))
    return NTLM_ERROR_INVALID_HEADERBLOCK;
  challenge->flags = readLe32(message + 20);
  challenge->challenge = readLe64(message + 24);
  // The shortest message accepted ends at the challenge: fields past the
  // end are absent (0), not read.
  if (length >= kChallengeContextEnd) challenge->context = readLe64(message + 32);
  const uint8_t* name = message + targetName.offset;
  const size_t nameBytes = static_cast<size_t>(targetName.length);
  // A Unicode target name is kept as 8-bit text, as the entries are; an OEM
  // one as it is.
  if (challenge->flags & kFlagUnicode)
    utf16leToText(name, nameBytes, challenge->target);
  else
    std::memcpy(challenge->target, name, nameBytes);

  // The bytes behind the target name. With length 100 and a 12-byte name at 48, rest is 40, so the
  // target information must be 40 bytes long and start at 60.
  const int64_t rest = length - targetName.length - targetName.offset;
  // A message too short for the target information header has none.
  const SecurityBuffer targetInfo =
      length >= kChallengeTargetInfoEnd ? readSecurityBuffer(message + 40) : SecurityBuffer{0, 0};
  // Without target information the name has to be the last thing in the message.
  if (targetInfo.length == 0) return rest <= 0 ? NTLM_OK : NTLM_ERROR_MESSAGE_UNDERRUN;
  const int64_t infoEnd = targetInfo.offset + targetInfo.length;
  if (infoEnd > length) return NTLM_ERROR_TARGETINFO_OVERRUN;
  if (infoEnd < length) return NTLM_ERROR_TARGETINFO_UNDERRUN;
  // The end already matches the message's end here, so a length below rest means a gap after the
  // name, and one above rest means an overlap with it.
  if (targetInfo.length < rest) return NTLM_ERROR_TARGETINFO_OVERRUN;
  if (targetInfo.length > rest) return NTLM_ERROR_TARGETINFO_UNDERRUN;

  // The condition guarantees that an entry's four header bytes, type and length, can be read.
  for (int64_t at = targetInfo.offset; at + 4 <= length;) {
    const uint16_t type = readLe16(message + at);
    const int64_t valueBytes = readLe16(message + at + 2);
    // An entry at 60 with 8 value bytes ends at 72, where the next one starts.
    const int64_t valueEnd = at + 4 + valueBytes;
    // The closing entry must end exactly at the message's end; bytes behind it are an error.
    if (type == 0) return valueEnd == length ? NTLM_OK : NTLM_ERROR_MESSAGE_UNDERRUN;
    char* field = challengeEntryField(challenge, type);
    if (field == nullptr) return NTLM_ERROR_SUBBLOCK_INFOTYPE;
    // Size and end are both checked before the copy: the first protects the field, the second the
    // read from the message.
    if (valueBytes > static_cast<int64_t>(kEntryMaximumBytes)) return NTLM_ERROR_SUBBLOCK_SIZE;
    if (valueEnd > length) return NTLM_ERROR_SUBBLOCK_OVERRUN;
    // A type that occurs twice keeps its last value.
    utf16leToText(message + at + 4, static_cast<size_t>(valueBytes), field);
    // Moves on by at least the four header bytes, so even empty entries cannot keep the loop from
    // ending.
    at = valueEnd;
  }
  // Reached when fewer than four bytes are left and no closing entry was found.
  return NTLM_ERROR_MESSAGE_OVERRUN;
}

// Lays out a type 3 message: header, LM response, NT response, domain, user, workstation and, if
// there is one, session key. parseAuthenticateMessage reads the same layout back. Returns the
// message length, or a negative code with the buffer untouched.
int32_t buildAuthenticateMessage(const NtlmAuthenticateData* data, uint8_t* buffer, int32_t size) {
  if (data == nullptr || buffer == nullptr || size < 0) return NTLM_ERROR_INVALID_ARGUMENT;
  // These limits match the 256 and 64 bytes the parser accepts once each character takes two
  // bytes; longer texts are cut.
  const size_t domainLength = strnlen(data->domain, 128);
  const size_t userLength = strnlen(data->user, 32);
  const size_t workstationLength = strnlen(data->workstation, 128);
  const bool sessionKey = data->hasSessionKey != 0;
  const uint32_t header =
      static_cast<uint32_t>(sessionKey ? kAuthenticateHeaderBytes : kAuthenticateShortHeaderBytes);
  // 48 stands for the two 24-byte responses. Texts of 4, 5 and 3 characters with a session key
  // make 64 + 48 + 24 + 16 = 152 bytes.
  const uint32_t total = header + 48 +
                         2 * static_cast<uint32_t>(domainLength + userLength + workstationLength) +
                         (sessionKey ? 16u : 0u);
  // The buffer has to be larger than the message by at least one byte; an exact fit is refused.
  if (total >= static_cast<uint32_t>(size)) return NTLM_ERROR_BUFFER_TOO_SMALL;

  std::memset(buffer, 0, total);
  std::memcpy(buffer, kSignature, sizeof kSignature);
  writeLe32(buffer + 8, 3);
  // The running offset of the next data block. Each block's header entry is written before the
  // offset moves past it.
  uint32_t at = header;
  writeSecurityBuffer(buffer + 12, 24, at);
  std::memcpy(buffer + at, data->lmResponse, 24);
  at += 24;
  writeSecurityBuffer(buffer + 20, 24, at);
  std::memcpy(buffer + at, data->ntResponse, 24);
  at += 24;
  // Pairs the header position of each text's security buffer with the text; the order of the
  // entries is the order of the data.
  const struct {
    uint32_t field;
    const char* text;
    size_t length;
  } texts[] = {{28, data->domain, domainLength},
               {36, data->user, userLength},
               {44, data->workstation, workstationLength}};
  for (const auto& text : texts) {
    const size_t bytes = textToUtf16le(text.text, text.length, buffer + at);
    writeSecurityBuffer(buffer + text.field, static_cast<uint32_t>(bytes), at);
    at += static_cast<uint32_t>(bytes);
  }
  if (sessionKey) {
    // Bytes 52 to 63 exist only in the long header. In the short one the LM response already
    // starts at 52, so writing here would overwrite it.
    writeSecurityBuffer(buffer + 52, 16, at);
    std::memcpy(buffer + at, data->sessionKey, 16);
    at += 16;
    writeLe32(buffer + 60, data->flags);
  }
  return static_cast<int32_t>(total);
}

// Reads a type 3 message in the layout buildAuthenticateMessage writes. Offsets and lengths are
// checked before anything is copied, the total length only afterwards, so a length error still
// leaves the fields filled.
int32_t parseAuthenticateMessage(const uint8_t* message, int64_t length,
                                 NtlmAuthenticateData* data) {
  if (message == nullptr || data == nullptr) return NTLM_ERROR_INVALID_ARGUMENT;
  if (length < kAuthenticateShortHeaderBytes || length > static_cast<int64_t>(ntlm_message_bytes))
    return NTLM_ERROR_INVALID_SIZE;
  if (std::memcmp(message, kSignature, sizeof kSignature) != 0) return NTLM_ERROR_INVALID_SIGNATURE;
  if (message[8] != 3) return NTLM_ERROR_INVALID_MESSAGETYPE;
  std::memset(data, 0, sizeof *data);

  const SecurityBuffer lm = readSecurityBuffer(message + 12);
  const SecurityBuffer nt = readSecurityBuffer(message + 20);
  const SecurityBuffer domain = readSecurityBuffer(message + 28);
  const SecurityBuffer user = readSecurityBuffer(message + 36);
  const SecurityBuffer workstation = readSecurityBuffer(message + 44);
  // The session key and flags are there when the header is the long one:
  // the data (which starts with the LM response) begins after byte 64.
  const bool sessionKey =
      length >= kAuthenticateHeaderBytes && lm.offset >= kAuthenticateHeaderBytes;
  // The empty buffer used when there is no key passes the bounds check below, so the loop needs no
  // special case.
  const SecurityBuffer key = sessionKey ? readSecurityBuffer(message + 52) : SecurityBuffer{0, 0};
  for (const SecurityBuffer& buffer : {lm, nt, domain, user, workstation, key})
    if (!insideMessage(buffer, length)) return NTLM_ERROR_INVALID_HEADERBLOCK;
  if (lm.length != 24 || nt.length != 24 || (sessionKey && key.length != 16))
    return NTLM_ERROR_INVALID_HEADERSIZE;
  // 256 bytes are 128 characters and 64 bytes are 32, the same limits the builder applies.
  if (domain.length > 256 || workstation.length > 256 || user.length > 64)
    return NTLM_ERROR_INVALID_HEADERSIZE;

  std::memcpy(data->lmResponse, message + lm.offset, 24);
  std::memcpy(data->ntResponse, message + nt.offset, 24);
  utf16leToText(message + domain.offset, static_cast<size_t>(domain.length), data->domain);
  utf16leToText(message + user.offset, static_cast<size_t>(user.length), data->user);
  utf16leToText(message + workstation.offset, static_cast<size_t>(workstation.length),
                data->workstation);
  if (sessionKey) {
    data->hasSessionKey = 1;
    std::memcpy(data->sessionKey, message + key.offset, 16);
    data->flags = readLe32(message + 60);
  }
  // Adds up what header, responses, texts and key should take. Text lengths of 8, 10 and 6 bytes
  // with a key give 64 + 16 + 48 + 24 = 152; any other message length is an error.
  const int64_t expected =
      (sessionKey ? kAuthenticateHeaderBytes + 16 : kAuthenticateShortHeaderBytes) + 48 +
      domain.length + user.length + workstation.length;
  if (expected < length) return NTLM_ERROR_MESSAGE_OVERRUN;
  if (expected > length) return NTLM_ERROR_MESSAGE_UNDERRUN;
  return NTLM_OK;
}

void dumpCredentials(const NtlmCredentials* credentials, FILE* stream) {
  if (credentials == nullptr || stream == nullptr) return;
  // 32 digits for 16 bytes and the terminator; the same array serves both values in turn.
  char hex[33];
  writeHex(credentials->passwordHash, 16, hex);
  NTLM_DUMP(stream, "pwdhash=%s\n", hex);
  writeHex(credentials->sessionKey, 16, hex);
  NTLM_DUMP(stream, "sessionkey=%s\n", hex);
  NTLM_DUMP(stream, "hostname=%s\n", credentials->hostName);
  NTLM_DUMP(stream, "username=%s\n", credentials->user);
  NTLM_DUMP(stream, "domain=%s\n", credentials->domain);
}

// Prints all 32 bits, one line each, whether they are set or not.
void dumpFlags(uint32_t flags, FILE* stream) {
  if (stream == nullptr) return;
  NTLM_DUMP(stream, "--- SSPFlags, val=%08x (+ = on, - = off)\n", flags);
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t mask = 1u << bit;
    char unknown[32];
    const char* name = unknown;
    // The numbered name is the default and a table match replaces it; mask 0x00000008 has no entry
    // and prints as NTLM_SSP_UNKNOWN_00000008.
    print_to_buffer(unknown, sizeof unknown, "NTLM_SSP_UNKNOWN_%08X", mask);
    for (const FlagName& entry : kFlagNames)
      if (entry.bit == mask) name = entry.name;
    NTLM_DUMP(stream, "  flagmask %08x %c %s\n", mask, (flags & mask) ? '+' : '-', name);
  }
}

// Prints the raw bytes first and the decoded fields after them, so a message that cannot be parsed
// is still visible.
void dumpMessage(const uint8_t* message, int64_t length, FILE* stream) {
  if (stream == nullptr) return;
  // With length 0 neither the rows nor the checks below touch the pointer.
  if (message == nullptr || length < 0) length = 0;
  NTLM_DUMP(stream, "+++ START OF NTLM MESSAGE DUMP (ptr=%p,len=%d)\n", message,
            static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX)));
  for (int64_t line = 0; line < length; line += 16) {
    NTLM_DUMP(stream, "%04x   ", static_cast<uint32_t>(line));
    // Zeroed for each row, so a short last row is terminated after its own characters.
    char text[17] = {};
    for (int64_t i = 0; i < 16; ++i) {
      if (line + i < length) {
        const uint8_t byte = message[line + i];
        NTLM_DUMP(stream, "%02x ", byte);
        text[i] = (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '.';
      } else {
        // As wide as one printed byte, to keep the text column aligned. A 20-byte message has 4
        // bytes and 12 of these gaps in its second row.
        NTLM_DUMP(stream, "   ");
      }
    }
    NTLM_DUMP(stream, "  %s\n", text);
  }
  // Twelve bytes cover the signature and the type field, so both can be read once this length is
  // there.
  const bool magic = length >= 12 && std::memcmp(message, kSignature, sizeof kSignature) == 0;
  NTLM_DUMP(stream, magic ? "Magic OK\n" : "Invalid Magic\n");
  const int type = length >= 12 ? message[8] : -1;
  // Large enough for the 24-byte responses; the 16-byte session key uses the same array.
  char hex[49];
  if (type == 1) {
    NTLM_DUMP(stream, "Decoding of message type 1 not implemented\n");
  } else if (type == 2) {
    // Zeroed because the parse result is ignored: after an error, the fields it did not reach
    // print as empty or 0.
    NtlmChallenge challenge{};
    (void)parseChallengeMessage(message, length, &challenge);
    NTLM_DUMP(stream, "--- Message type 2 (the challenge)\n");
    NTLM_DUMP(stream, "target = %s\n", challenge.target);
    NTLM_DUMP(stream, "sspflags = %04x\n", challenge.flags);
    NTLM_DUMP(stream, "challenge = %016Lx\n", challenge.challenge);
    NTLM_DUMP(stream, "context = %016Lx\n", challenge.context);
    NTLM_DUMP(stream, "domain = %s\n", challenge.domain);
    NTLM_DUMP(stream, "server = %s\n", challenge.server);
    NTLM_DUMP(stream, "dnsDomains = %s\n", challenge.dnsDomains);
    NTLM_DUMP(stream, "dnsServer = %s\n", challenge.dnsServer);
    NTLM_DUMP(stream, "type5 = %s\n", challenge.type5);
  } else if (type == 3) {
    // Zeroed for the same reason as the challenge above; a message without a session key shows
    // zeros for key and flags.
    NtlmAuthenticateData data{};
    (void)parseAuthenticateMessage(message, length, &data);
    NTLM_DUMP(stream, "--- Message type 3 (the response)\n");
    writeHex(data.lmResponse, 24, hex);
    NTLM_DUMP(stream, "lmResponse = %s\n", hex);
    writeHex(data.ntResponse, 24, hex);
    NTLM_DUMP(stream, "ntResponse = %s\n", hex);
    NTLM_DUMP(stream, "domain = %s\n", data.domain);
    NTLM_DUMP(stream, "user = %s\n", data.user);
    NTLM_DUMP(stream, "workstation = %s\n", data.workstation);
    writeHex(data.sessionKey, 16, hex);
    NTLM_DUMP(stream, "sessionkey = %s\n", hex);
    NTLM_DUMP(stream, "sspflags = %04x\n", data.flags);
  } else {
    NTLM_DUMP(stream, "Invalid type of message\n");
  }
  NTLM_DUMP(stream, "+++ END OF NTLM MESSAGE DUMP\n");
}

void dumpBase64Message(const char* text, FILE* stream) {
  if (text == nullptr || stream == nullptr) return;
  uint8_t decoded[ntlm_message_bytes];
  // A text that does not decode gives 0 bytes and is dumped as an empty message with an invalid
  // magic.
  size_t bytes = ntlmBase64Decode(text, decoded, sizeof decoded);
  dumpMessage(decoded, static_cast<int64_t>(bytes), stream);
}
