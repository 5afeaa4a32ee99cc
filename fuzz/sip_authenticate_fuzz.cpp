// Fuzzes the challenge reader and what is made of a challenge. The input is a
// WWW-Authenticate value, copied into a buffer of exactly its size with no NUL
// behind it. An accepted value must leave every field terminated inside its
// storage and free of anything that could break out of a quoted header value;
// then the value is applied to an AuthState, whose Authorization header must
// be one line ending in CR LF.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_auth_challenge.h"
#include "shared/sip_stack/sip_auth_state.h"

namespace {

constexpr size_t kMaximumInputBytes = 4096;

void require(bool condition) {
  if (!condition) std::abort();
}

template <size_t N>
void requireQuotable(const char (&field)[N]) {
  const size_t length = strnlen(field, N);
  require(length < N);
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(field[i]);
    require(byte >= 0x20 || byte == '\t');
    require(byte != 0x7F && byte != '"' && byte != '\\');
  }
}

void checkHeader(AuthState& state) {
  char storage[4096];
  TextBuffer buffer = text_buffer_over(storage);
  AuthRequest request;
  request.method = "INVITE";
  request.body = "v=0\r\n";
  if (!state.writeHeader(&buffer, request)) return;
  const std::string_view header(storage, static_cast<size_t>(buffer.length));
  require(header.size() >= 2 && header.substr(header.size() - 2) == "\r\n");
  require(header.find_first_of("\r\n") == header.size() - 2);
  require(std::strcmp(state.lastHeader(), storage) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaximumInputBytes) return 0;
  std::unique_ptr<char[]> value(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(value.get(), data, size);

  AuthChallenge challenge;
  if (!parseAuthenticateHeader(std::string_view(value.get(), size), &challenge)) return 0;
  require(challenge.scheme <= AUTH_SCHEME_DIGEST);
  require(challenge.algorithm <= AUTH_ALGORITHM_MD5_SESS);
  require(challenge.qopOffers <= (auth_qop_offers_auth | auth_qop_offers_auth_int));
  requireQuotable(challenge.realm);
  requireQuotable(challenge.opaque);
  requireQuotable(challenge.targetname);
  requireQuotable(challenge.nonce);
  requireQuotable(challenge.gssapiData);

  // The state reads a terminated text; a value with a NUL inside is read up to it.
  std::unique_ptr<char[]> terminated(new char[size + 1]);
  std::memcpy(terminated.get(), data, size);
  terminated[size] = '\0';
  AuthState state;
  state.init(nullptr);
  (void)state.setCredentials("user", "password");
  state.onChallenge(terminated.get());
  if (state.canAuthenticate(true, false)) {
    state.noteRequest(1);
    checkHeader(state);
    checkHeader(state);
  }
  state.onAuthenticationInfo(terminated.get());
  state.reset();
  return 0;
}
