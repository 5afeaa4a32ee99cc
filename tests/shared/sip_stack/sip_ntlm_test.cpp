// The NTLM message codec: the published challenge messages and edits of them,
// the type-3 message read back by python3, credentials, base64 checks,
// signing and its CRC-32, and the dumps.
#include "shared/sip_stack/sip_ntlm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shared/misc/crc32.h"
#include "tests/support/oracle_tool.h"

namespace {

// Takes two digits per byte and ignores an odd last digit. std::stoi throws if a pair does not
// start with a hex digit.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The challenge message of the protocol's published NTLM v1 example: target
// "Server", entries NetBIOS domain "Domain" and NetBIOS computer "Server".
const std::vector<uint8_t> kPublishedChallenge = fromHex(
    "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef000000000000000024002400440000"
    "00"
    "060070170000000f53006500720076006500720002000c0044006f006d00610069006e0001000c0053006500720076"
    "006500720000000000");

// The connectionless example: the first 68 bytes, flags byte 22 = 0x02 and no
// target information.
std::vector<uint8_t> shortPublishedChallenge() {
  std::vector<uint8_t> message(kPublishedChallenge.begin(), kPublishedChallenge.begin() + 68);
  // Byte 22 is the third byte of the little-endian flags at 20, so 0xe28a8233 becomes 0xe2028233.
  message[22] = 0x02;
  // Bytes 40 to 47 are the length, maximum length and offset of the target information. With a
  // length of zero the message must end right behind the target name, and it does: 56 + 12 = 68.
  std::fill(message.begin() + 40, message.begin() + 48, 0);
  return message;
}

// Writes four bytes, lowest first, and the message must already reach to at + 4. On a length field
// it sets the length and the maximum length in one go.
void putLe32(std::vector<uint8_t>& message, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) message[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Takes a plain function pointer, so the lambdas given to it cannot capture anything and have to
// build or reach their data themselves.
std::string dumpText(void (*dump)(FILE*)) {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  dump(stream);
  // The stream has to be closed before `text` and `size` are read: open_memstream() brings them up
  // to date only on a flush or a close. The buffer then belongs to the caller, hence the free()
  // below.
  std::fclose(stream);
  std::string result(text, size);
  std::free(text);
  return result;
}

TEST(SipNtlmCodec, PublishedChallengesAreRead) {
  NtlmChallenge challenge;
  ASSERT_EQ(parseChallengeMessage(kPublishedChallenge.data(),
                                  static_cast<int64_t>(kPublishedChallenge.size()), &challenge),
            NTLM_OK);
  // 56 bytes of header, 12 of target name and 36 of target information. The last is two entries of
  // 4 + 12 bytes and a closing one of 4.
  EXPECT_EQ(kPublishedChallenge.size(), 104u);
  EXPECT_STREQ(challenge.target, "Server");
  EXPECT_EQ(challenge.flags, 0xe28a8233u);
  // The eight bytes 01 23 45 67 89 ab cd ef read as a little-endian number.
  EXPECT_EQ(challenge.challenge, 0xefcdab8967452301u);
  EXPECT_EQ(challenge.context, 0u);
  EXPECT_STREQ(challenge.domain, "Domain");
  EXPECT_STREQ(challenge.server, "Server");
  EXPECT_STREQ(challenge.dnsDomains, "");

  const std::vector<uint8_t> shorter = shortPublishedChallenge();
  // Reads into the record of the first message on purpose: the empty domain below shows that the
  // earlier "Domain" does not survive.
  ASSERT_EQ(parseChallengeMessage(shorter.data(), 68, &challenge), NTLM_OK);
  EXPECT_EQ(challenge.flags, 0xe2028233u);
  EXPECT_STREQ(challenge.target, "Server");
  EXPECT_STREQ(challenge.domain, "");
}

// One change to the published challenge and the result it must lead to. `edit` is a plain function
// pointer and may also resize the message.
struct ChallengeEdit {
  const char* what;
  void (*edit)(std::vector<uint8_t>&);
  int32_t result;
};

// Where the edits strike: the target name has its length at 12, its maximum at 14 and its offset
// at 16; the target information has them at 40, 42 and 44. Its first entry has its type at 68 and
// its length at 70, the second at 84 and 86. The offsets near 2^32 matter because a 32-bit sum
// would wrap: 0xFFFFFFF8 + 12 gives 4, which looks like a place inside the message.
const ChallengeEdit kChallengeEdits[] = {
    {"31 bytes", [](std::vector<uint8_t>& m) { m.resize(31); }, NTLM_ERROR_INVALID_SIZE},
    {"1025 bytes", [](std::vector<uint8_t>& m) { m.resize(1025); }, NTLM_ERROR_INVALID_SIZE},
    {"bad signature", [](std::vector<uint8_t>& m) { m[3] = 'm'; }, NTLM_ERROR_INVALID_SIGNATURE},
    {"type 3", [](std::vector<uint8_t>& m) { m[8] = 3; }, NTLM_ERROR_INVALID_MESSAGETYPE},
    {"target name offset near 2^32", [](std::vector<uint8_t>& m) { putLe32(m, 16, 0xFFFFFFF8u); },
     NTLM_ERROR_INVALID_HEADERBLOCK},
    {"target name past the end", [](std::vector<uint8_t>& m) { m[12] = m[14] = 60; },
     NTLM_ERROR_INVALID_HEADERBLOCK},
    {"target information one byte short", [](std::vector<uint8_t>& m) { m[40] = m[42] = 0x23; },
     NTLM_ERROR_TARGETINFO_UNDERRUN},
    {"target information one byte long", [](std::vector<uint8_t>& m) { m[40] = m[42] = 0x25; },
     NTLM_ERROR_TARGETINFO_OVERRUN},
    {"target information offset near 2^32",
     [](std::vector<uint8_t>& m) { putLe32(m, 44, 0xFFFFFFF0u); }, NTLM_ERROR_TARGETINFO_OVERRUN},
    {"unknown entry type", [](std::vector<uint8_t>& m) { m[68] = 9; },
     NTLM_ERROR_SUBBLOCK_INFOTYPE},
    {"entry longer than 128", [](std::vector<uint8_t>& m) { m[70] = 130; },
     NTLM_ERROR_SUBBLOCK_SIZE},
    {"entry past the end", [](std::vector<uint8_t>& m) { m[86] = 40; },
     NTLM_ERROR_SUBBLOCK_OVERRUN},
    {"no closing entry",
     [](std::vector<uint8_t>& m) {
       // Cuts off the 4-byte closing entry and lowers the length to 32, so that 68 + 32 = 100
       // still agrees with the size and only the missing entry is left to object to.
       m.resize(100);
       m[40] = m[42] = 32;
     },
     NTLM_ERROR_MESSAGE_OVERRUN},
    {"bytes after the closing entry",
     [](std::vector<uint8_t>& m) { m[84] = 0; },  // the second entry made the closing one
     NTLM_ERROR_MESSAGE_UNDERRUN},
    {"no target information, bytes left", [](std::vector<uint8_t>& m) { m[40] = m[42] = 0; },
     NTLM_ERROR_MESSAGE_UNDERRUN},
};

TEST(SipNtlmCodec, ChallengeEditsAreRejected) {
  for (const ChallengeEdit& c : kChallengeEdits) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so the edits do not add up.
    std::vector<uint8_t> message = kPublishedChallenge;
    c.edit(message);
    // An exact-size copy, so a read past the end is the sanitizer's to see.
    std::vector<uint8_t> exact(message);
    NtlmChallenge challenge;
    EXPECT_EQ(parseChallengeMessage(exact.data(), static_cast<int64_t>(exact.size()), &challenge),
              c.result);
  }
  NtlmChallenge challenge;
  EXPECT_EQ(parseChallengeMessage(nullptr, 104, &challenge), NTLM_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(parseChallengeMessage(kPublishedChallenge.data(), 104, nullptr),
            NTLM_ERROR_INVALID_ARGUMENT);
  // 32 bytes: no room for the target information header, so none is read.
  std::vector<uint8_t> header(kPublishedChallenge.begin(), kPublishedChallenge.begin() + 32);
  header[12] = header[14] = 0;
  // An empty target name placed at 32, the very end of the message, is still within bounds. The
  // challenge fills bytes 24 to 31 and is therefore complete.
  putLe32(header, 16, 32);
  EXPECT_EQ(parseChallengeMessage(header.data(), 32, &challenge), NTLM_OK);
  EXPECT_EQ(challenge.challenge, 0xefcdab8967452301u);
  EXPECT_EQ(challenge.context, 0u);  // past the end: absent, not read
  // 36 bytes, with a target name: the context is still absent.
  std::vector<uint8_t> shortContext(kPublishedChallenge.begin(), kPublishedChallenge.begin() + 36);
  // The name is laid over bytes 24 to 35 so that it ends exactly with the message. The context
  // would need bytes 32 to 39, of which only four exist, and must come back as 0. The name itself
  // is challenge bytes here and is not checked.
  putLe32(shortContext, 16, 24);
  shortContext[12] = shortContext[14] = 12;
  EXPECT_EQ(parseChallengeMessage(shortContext.data(), 36, &challenge), NTLM_OK);
  EXPECT_EQ(challenge.context, 0u);
}

// Each binary field has its own run of values, from 00, 80 and A0 upwards, so swapped or shifted
// fields show up in a comparison. The session key is filled in even when hasSessionKey is 0, which
// makes that flag alone decide whether it is sent.
NtlmAuthenticateData authenticateData(bool sessionKey) {
  NtlmAuthenticateData data{};
  for (int i = 0; i < 24; ++i) {
    data.lmResponse[i] = static_cast<uint8_t>(i);
    data.ntResponse[i] = static_cast<uint8_t>(0x80 + i);
  }
  std::strcpy(data.domain, "EXAMPLE");
  std::strcpy(data.user, "alice");
  std::strcpy(data.workstation, "desk-7");
  data.hasSessionKey = sessionKey ? 1 : 0;
  for (int i = 0; i < 16; ++i) data.sessionKey[i] = static_cast<uint8_t>(0xA0 + i);
  data.flags = ntlm_response_flags;
  return data;
}

// Reads the message as the protocol's documentation lays it out, not as our
// reader does, and prints what it found.
constexpr char kPythonReader[] = R"(
import struct, sys
m = open(sys.argv[1], 'rb').read()
assert m[:8] == b'NTLMSSP\0', 'signature'
assert struct.unpack_from('<I', m, 8)[0] == 3, 'type'
def field(at):
    length, maximum, offset = struct.unpack_from('<HHI', m, at)
    assert length == maximum, 'maximum length'
    return offset, m[offset:offset + length]
lm_at, lm = field(12); nt_at, nt = field(20)
_, domain = field(28); _, user = field(36); _, workstation = field(44)
_, key = field(52)
flags = struct.unpack_from('<I', m, 60)[0]
assert len(lm) == 24 and len(nt) == 24 and len(key) == 16, 'sizes'
print('header', min(lm_at, nt_at))
print('flags %08x' % flags)
print('domain', domain.decode('utf-16-le'))
print('user', user.decode('utf-16-le'))
print('workstation', workstation.decode('utf-16-le'))
print('lm', lm.hex()); print('key', key.hex())
print('length', len(m))
)";

TEST(SipNtlmCodec, AuthenticateMessageReadsAsDocumented) {
  const NtlmAuthenticateData data = authenticateData(true);
  uint8_t message[ntlm_message_bytes];
  const int32_t length = buildAuthenticateMessage(&data, message, sizeof message);
  // 64 bytes of header, two responses of 24, the three texts at two bytes a character and the
  // session key of 16: 164 in all.
  ASSERT_EQ(length, 64 + 48 + 2 * (7 + 5 + 6) + 16);

  scratch_directory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string path = scratch.path() + "/type3.bin";
  oracle_write_file(path, std::vector<uint8_t>(message, message + length));
  std::string output;
  // A failed assert in the script ends python3 with a nonzero status, so this also covers the
  // signature, the type and the field sizes.
  ASSERT_EQ(oracle_tool_run({"python3", "-c", kPythonReader, path}, &output), 0) << output;
  EXPECT_EQ(output,
            "header 64\nflags 40908255\ndomain EXAMPLE\nuser alice\nworkstation desk-7\n"
            "lm 000102030405060708090a0b0c0d0e0f1011121314151617\n"
            "key a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\nlength " +
                std::to_string(length) + "\n");

  // Our reader gives back what was built, with and without a session key.
  for (bool sessionKey : {true, false}) {
    SCOPED_TRACE(sessionKey);
    const NtlmAuthenticateData built = authenticateData(sessionKey);
    const int32_t size = buildAuthenticateMessage(&built, message, sizeof message);
    ASSERT_GT(size, 0);
    // Byte 16 is the low byte of that offset. The header without a session key is 12 bytes shorter
    // because both the 8-byte session key field and the 4 bytes of flags are left out.
    EXPECT_EQ(message[12 + 4], sessionKey ? 64 : 52);  // LM response offset: the header's size
    NtlmAuthenticateData read;
    ASSERT_EQ(parseAuthenticateMessage(message, size, &read), NTLM_OK);
    EXPECT_STREQ(read.domain, "EXAMPLE");
    EXPECT_STREQ(read.user, "alice");
    EXPECT_STREQ(read.workstation, "desk-7");
    EXPECT_EQ(std::memcmp(read.ntResponse, built.ntResponse, 24), 0);
    EXPECT_EQ(read.hasSessionKey, sessionKey ? 1 : 0);
    // Without a session key the message has no flags, so the reader reports 0 although the builder
    // was given ntlm_response_flags.
    EXPECT_EQ(read.flags, sessionKey ? ntlm_response_flags : 0u);
  }
}

TEST(SipNtlmCodec, AuthenticateMessageLimits) {
  NtlmAuthenticateData data = authenticateData(true);
  uint8_t message[ntlm_message_bytes];
  const int32_t length = buildAuthenticateMessage(&data, message, sizeof message);
  // The total must stay below the buffer's size.
  EXPECT_EQ(buildAuthenticateMessage(&data, message, length), NTLM_ERROR_BUFFER_TOO_SMALL);
  // One byte more than the message is the smallest size that is accepted.
  EXPECT_EQ(buildAuthenticateMessage(&data, message, length + 1), length);
  EXPECT_EQ(buildAuthenticateMessage(&data, message, -1), NTLM_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(buildAuthenticateMessage(nullptr, message, 100), NTLM_ERROR_INVALID_ARGUMENT);
  // Texts are cut at 128, 32 and 128 characters.
  std::memset(data.domain, 'd', 128);
  std::memset(data.user, 'u', 32);
  std::memset(data.workstation, 'w', 128);
  // 288 is 128 + 32 + 128, the texts at their limits. The message comes to 704 bytes, so
  // ntlm_message_bytes must be larger than that.
  EXPECT_EQ(buildAuthenticateMessage(&data, message, sizeof message), 64 + 48 + 2 * 288 + 16);

  // `value` is written over four bytes at `at`. For a length field it holds the number twice:
  // 0x00170017 sets both the length and the maximum to 23.
  struct ReadEdit {
    const char* what;
    size_t at;
    uint32_t value;
    int32_t result;
  };
  // The user name "alice" takes 10 bytes, so lengths of 9 and 11 make the fields account for 163
  // or 165 bytes of a message of 164. Its offset of 0xFFFFFFFE plus 10 would wrap to 8 in 32 bits.
  const ReadEdit kEdits[] = {
      {"type 2", 8, 2, NTLM_ERROR_INVALID_MESSAGETYPE},
      {"user offset near 2^32", 40, 0xFFFFFFFEu, NTLM_ERROR_INVALID_HEADERBLOCK},
      {"LM response of 23", 12, 0x00170017u, NTLM_ERROR_INVALID_HEADERSIZE},
      {"session key of 8", 52, 0x00080008u, NTLM_ERROR_INVALID_HEADERSIZE},
      {"user one byte shorter", 36, 0x00090009u, NTLM_ERROR_MESSAGE_OVERRUN},
      {"user one byte longer", 36, 0x000B000Bu, NTLM_ERROR_MESSAGE_UNDERRUN},
  };
  NtlmAuthenticateData small = authenticateData(true);
  const int32_t smallLength = buildAuthenticateMessage(&small, message, sizeof message);
  for (const ReadEdit& edit : kEdits) {
    SCOPED_TRACE(edit.what);
    // The built message stays as it is and each edit works on a copy of exactly its length.
    std::vector<uint8_t> edited(message, message + smallLength);
    putLe32(edited, edit.at, edit.value);
    NtlmAuthenticateData read;
    EXPECT_EQ(parseAuthenticateMessage(edited.data(), smallLength, &read), edit.result);
  }
  NtlmAuthenticateData read;
  // One byte less than 52, the size of the header without a session key.
  EXPECT_EQ(parseAuthenticateMessage(message, 51, &read), NTLM_ERROR_INVALID_SIZE);
}

TEST(SipNtlmCodec, CredentialsSplitTheUser) {
  NtlmCredentials credentials;
  // The "@" splits the name into user and domain.
  ASSERT_EQ(NTLM_setCredentials(&credentials, "alice@example.com", "pw", "desk-7"), NTLM_OK);
  EXPECT_STREQ(credentials.user, "alice");
  EXPECT_STREQ(credentials.domain, "example.com");
  EXPECT_STREQ(credentials.hostName, "desk-7");
  // The same record is filled again. A name without "@" must leave the domain empty and not keep
  // "example.com", and the 80-character host name is cut to 64.
  ASSERT_EQ(NTLM_setCredentials(&credentials, "bob", "pw", std::string(80, 'h').c_str()), NTLM_OK);
  EXPECT_STREQ(credentials.user, "bob");
  EXPECT_STREQ(credentials.domain, "");
  EXPECT_EQ(std::strlen(credentials.hostName), 64u);
  // Both halves have 40 characters and are shortened without an error, to 32 for the user and 31
  // for the domain.
  const std::string longUser = std::string(40, 'u') + "@" + std::string(40, 'd');
  ASSERT_EQ(NTLM_setCredentials(&credentials, longUser.c_str(), "pw", "h"), NTLM_OK);
  EXPECT_EQ(std::strlen(credentials.user), 32u);
  EXPECT_EQ(std::strlen(credentials.domain), 31u);
  EXPECT_EQ(NTLM_setCredentials(&credentials, nullptr, "pw", "h"), NTLM_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(NTLM_setCredentials(nullptr, "a", "pw", "h"), NTLM_ERROR_INVALID_ARGUMENT);
}

TEST(SipNtlmCodec, ResponseDataChecksTheBase64Text) {
  NtlmCredentials credentials;
  ASSERT_EQ(NTLM_setCredentials(&credentials, "alice@example.com", "pw", "desk-7"), NTLM_OK);
  char output[512];
  struct TextCase {
    const char* text;
    int32_t result;
  };
  // The text must be a multiple of four characters long, all from the base64 alphabet, with at
  // most two fillers and those at the end. A text that breaks this is an invalid argument; one
  // that passes goes on to be decoded, where other errors apply.
  const TextCase kTexts[] = {
      {"", NTLM_ERROR_INVALID_ARGUMENT},
      {"TlRMTVNTUAA", NTLM_ERROR_INVALID_ARGUMENT},   // 11 characters
      {"TlRM*VNTUAA=", NTLM_ERROR_INVALID_ARGUMENT},  // outside the alphabet
      {"TlRM=VNTUAA=", NTLM_ERROR_INVALID_ARGUMENT},  // padding inside
      {"TlRMTVNTU===", NTLM_ERROR_INVALID_ARGUMENT},  // three fillers
      // Well-formed: the null back-end decodes no bytes, too few for a challenge.
      {"TlRMTVNTUAACAAAAAAAAADgAAAA=", NTLM_ERROR_INVALID_SIZE},
  };
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.text);
    // Filled with 'x' so that the check for an empty string proves that a failed call also writes
    // the terminator.
    std::memset(output, 'x', sizeof output);
    EXPECT_EQ(NTLM_createResponseData(&credentials, c.text, output, sizeof output), c.result);
    EXPECT_STREQ(output, "");
  }
  EXPECT_EQ(NTLM_createResponseData(&credentials, "TlRM", output, 0), NTLM_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(NTLM_createResponseData(&credentials, nullptr, output, 9), NTLM_ERROR_INVALID_ARGUMENT);
  // The request data is an empty text with the result 0. A buffer of size 0 is still refused, as
  // the call below shows, for it could not even hold the NUL.
  EXPECT_EQ(NTLM_createRequestData(&credentials, nullptr, output, sizeof output), 0);
  EXPECT_STREQ(output, "");
  EXPECT_EQ(NTLM_createRequestData(&credentials, nullptr, output, 0), NTLM_ERROR_INVALID_ARGUMENT);
}

TEST(SipNtlmCodec, EncodingNeedsRoomForEveryGroupAndTheNul) {
  const uint8_t message[10] = {};
  char output[32];
  // 10 bytes: four groups, 16 characters and the NUL (four thirds of 10 is 13).
  EXPECT_EQ(ntlmEncodeMessage(message, 10, output, 16), NTLM_ERROR_BUFFER_TOO_SMALL);
  EXPECT_GE(ntlmEncodeMessage(message, 10, output, 17), 0);
  // 9 bytes make three full groups, so 12 characters and the NUL need 13.
  EXPECT_EQ(ntlmEncodeMessage(message, 9, output, 13), 0);
  EXPECT_EQ(ntlmEncodeMessage(message, 9, output, 12), NTLM_ERROR_BUFFER_TOO_SMALL);
}

// One fixed value first, then random texts whose checksums are compared with those of Python's
// zlib module.
TEST(SipNtlmCodec, Crc32AgreesWithZlibThroughPython) {
  EXPECT_EQ(crc32_update(0, "abc", 3), 0x352441C2u);
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 generator(20261213);
  std::string script =
      "import zlib, sys\nfor t in sys.argv[1:]: print('%08x' % zlib.crc32(t.encode()))\n";
  std::vector<std::string> command = {"python3", "-c", script};
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    std::string text;
    const size_t length = generator() % 200 + 1;
    // Printable ASCII only, from the space to "~". The texts travel as command-line arguments,
    // which cannot contain a NUL, and encode() turns each character into exactly one byte.
    for (size_t c = 0; c < length; ++c) text.push_back(static_cast<char>(' ' + generator() % 95));
    // A text that begins with "-" does no harm: python3 passes everything after the -c script on
    // to the script.
    command.push_back(text);
    char line[16];
    std::snprintf(line, sizeof line, "%08x\n", crc32_update(0, text.data(), text.size()));
    expected += line;
  }
  std::string output;
  ASSERT_EQ(oracle_tool_run(command, &output), 0);
  EXPECT_EQ(output, expected);
}

// Two records with equal credentials must sign the same text alike, and a signature must pass
// verification against the record that made it.
TEST(SipNtlmCodec, SignatureIsStable) {
  NtlmCredentials first, second;
  ASSERT_EQ(NTLM_setCredentials(&first, "alice", "pw", "h"), NTLM_OK);
  ASSERT_EQ(NTLM_setCredentials(&second, "alice", "pw", "h"), NTLM_OK);
  char a[ntlm_signature_bytes], b[ntlm_signature_bytes];
  // Shows that the signature's NUL is written: with 'x' left behind its 32 digits the string
  // comparison below would fail.
  std::memset(a, 'x', sizeof a);
  ASSERT_EQ(NTLM_signMessage(&first, "<NTLM><1><BYE>", a), 32);
  ASSERT_EQ(NTLM_signMessage(&second, "<NTLM><1><BYE>", b), 32);
  // Version 1, then the RC4 output, which the null back-end leaves zeroed.
  EXPECT_STREQ(a, "01000000000000000000000000000000");
  EXPECT_STREQ(a, b);
  EXPECT_EQ(NTLM_verifySignature(&first, "<NTLM><1><BYE>", a), NTLM_OK);
  EXPECT_EQ(NTLM_verifySignature(&first, "x", "0100000000000000000000000000000a"), NTLM_OK);
  // Byte 11 is 01 here where the computed signature has 00, and that is enough to reject it.
  EXPECT_EQ(NTLM_verifySignature(&first, "x", "01000000000000000000000100000000"),
            NTLM_ERROR_INVALID_SIGNATURE);
  // A signature of the wrong length is an invalid argument and not a mismatch.
  EXPECT_EQ(NTLM_verifySignature(&first, "x", "0100"), NTLM_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(NTLM_signMessage(&first, nullptr, a), NTLM_ERROR_INVALID_ARGUMENT);
}

// -16 and 1 lie just outside the range of codes at either end and get the placeholder name.
TEST(SipNtlmCodec, ResultNames) {
  EXPECT_STREQ(ntlmResultName(0), "NTLM_OK");
  EXPECT_STREQ(ntlmResultName(-11), "NTLM_ERROR_TARGETINFO_UNDERRUN");
  EXPECT_STREQ(ntlmResultName(-15), "NTLM_ERROR_INVALID_SIGNATURE");
  EXPECT_STREQ(ntlmResultName(-16), "-UNKNOWN-");
  EXPECT_STREQ(ntlmResultName(1), "-UNKNOWN-");
}

TEST(SipNtlmCodec, Dumps) {
  const std::string challenge = dumpText([](FILE* stream) {
    dumpMessage(kPublishedChallenge.data(), static_cast<int64_t>(kPublishedChallenge.size()),
                stream);
  });
  // The search stops at "ptr=" because the address after it changes from run to run; the next one
  // resumes at ",len=104)".
  EXPECT_NE(challenge.find("+++ START OF NTLM MESSAGE DUMP (ptr="), std::string::npos);
  EXPECT_NE(challenge.find(",len=104)\n0000   4e 54 4c 4d 53 53 50 00 02 00 00 00 0c 00 0c 00"
                           "   NTLMSSP.........\n"),
            std::string::npos)
      << challenge;
  // The last row starts at 0x60 = 96 and holds the remaining 8 bytes. The 24 spaces stand for the
  // 8 missing ones at three columns each and keep the text column in line.
  EXPECT_NE(challenge.find("0060   65 00 72 00 00 00 00 00 " + std::string(24, ' ') +
                           "  e.r.....\nMagic OK\n--- Message type 2 (the challenge)\n"
                           "target = Server\nsspflags = e28a8233\n"
                           "challenge = efcdab8967452301\ncontext = 0000000000000000\n"
                           "domain = Domain\nserver = Server\n"),
            std::string::npos)
      << challenge;
  // The end marker is 29 characters long with its newline, and nothing may follow it.
  EXPECT_EQ(challenge.substr(challenge.size() - 29), "+++ END OF NTLM MESSAGE DUMP\n");

  const std::string response = dumpText([](FILE* stream) {
    const NtlmAuthenticateData data = authenticateData(true);
    uint8_t message[ntlm_message_bytes];
    // buildAuthenticateMessage() supplies the length as it fills the buffer, and no pointer but
    // the buffer's is needed, so the order in which the arguments are evaluated does not matter.
    dumpMessage(message, buildAuthenticateMessage(&data, message, sizeof message), stream);
  });
  EXPECT_NE(response.find("--- Message type 3 (the response)\n"
                          "lmResponse = 000102030405060708090A0B0C0D0E0F1011121314151617\n"),
            std::string::npos)
      << response;
  EXPECT_NE(response.find("user = alice\nworkstation = desk-7\n"
                          "sessionkey = A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\nsspflags = 40908255\n"),
            std::string::npos);

  // Too short to hold a type: no magic, no type, nothing read past the end.
  const std::string tiny = dumpText([](FILE* stream) {
    const uint8_t bytes[3] = {'N', 'T', 'L'};
    dumpMessage(bytes, 3, stream);
    dumpBase64Message("TlRM", stream);
  });
  EXPECT_NE(tiny.find("  NTL\nInvalid Magic\nInvalid type of message\n"), std::string::npos)
      << tiny;

  // 0x40908255 ends in binary 0101, so mask 1 is on and mask 2 is off. Its top byte 0x40 has only
  // bit 30 set, which gives the "-" for 01000000 and the "+" for 40000000.
  const std::string flags = dumpText([](FILE* stream) { dumpFlags(ntlm_response_flags, stream); });
  EXPECT_NE(flags.find("--- SSPFlags, val=40908255 (+ = on, - = off)\n"
                       "  flagmask 00000001 + NTLM_SSP_NEGOTIATE_UNICODE\n"
                       "  flagmask 00000002 - NTLM_SSP_NEGOTIATE_OEM\n"),
            std::string::npos)
      << flags;
  EXPECT_NE(flags.find("  flagmask 01000000 - NTLM_SSP_UNKNOWN_01000000\n"), std::string::npos);
  EXPECT_NE(flags.find("  flagmask 40000000 + NTLM_SSP_NEGOTIATE_KEY_EXCH\n"), std::string::npos);

  const std::string credentials = dumpText([](FILE* stream) {
    NtlmCredentials record;
    (void)NTLM_setCredentials(&record, "alice@example.com", "pw", "desk-7");
    // Set by hand, because a recognisable key shows that the dump prints this field and all 16
    // bytes of it.
    std::memset(record.sessionKey, 0xAB, sizeof record.sessionKey);
    dumpCredentials(&record, stream);
  });
  // The whole text is compared, so a field added to the dump, or a change in the order of its
  // lines, has to be made here too.
  EXPECT_EQ(credentials,
            "pwdhash=00000000000000000000000000000000\n"
            "sessionkey=ABABABABABABABABABABABABABABABAB\n"
            "hostname=desk-7\nusername=alice\ndomain=example.com\n");
}

}  // namespace
