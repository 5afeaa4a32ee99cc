// shared/sip_stack/sip_auth_challenge.cpp: see sip_auth_challenge.h.
#include "shared/sip_stack/sip_auth_challenge.h"

#include <cstring>

#include "shared/misc/string_search.h"
#include "shared/sip_stack/sip_stack_internal.h"

namespace {

// What a rule or the scanner gives back: null for success, else the reason
// that completes "Authentication header parsing failed - ".
using Refusal = const char*;

bool refuse(Refusal reason) {
  authChallengeRefusals().fetch_add(1, std::memory_order_relaxed);
  sipLog(log_level_warning, "Authentication header parsing failed - %s", reason);
  return false;
}

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isSeparator(char c) {
  return isWhite(c) || c == ',';
}
bool endsLabel(char c) {
  return isSeparator(c) || c == '=';
}

// Every value we keep may be written back inside double quotes of our own
// Authorization header: a control character (CR and LF above all), a quote or
// a backslash would end or escape that quoting, so such values are refused.
bool isSafeToQuote(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

template <size_t N>
Refusal storeText(char (&field)[N], std::string_view value, Refusal tooLong) {
  if (value.size() > N - 1) return tooLong;
  std::memcpy(field, value.data(), value.size());
  field[value.size()] = '\0';
  return nullptr;
}

Refusal readRealm(std::string_view value, AuthChallenge* challenge) {
  challenge->hasRealm = 1;
  return storeText(challenge->realm, value, "realm too long");
}
Refusal readTargetname(std::string_view value, AuthChallenge* challenge) {
  challenge->hasTargetname = 1;
  return storeText(challenge->targetname, value, "targetname too long");
}
Refusal readOpaque(std::string_view value, AuthChallenge* challenge) {
  challenge->hasOpaque = 1;
  return storeText(challenge->opaque, value, "opaque too long");
}
Refusal readNonce(std::string_view value, AuthChallenge* challenge) {
  return storeText(challenge->nonce, value, "nonce too long");
}
Refusal readGssapiData(std::string_view value, AuthChallenge* challenge) {
  return storeText(challenge->gssapiData, value, "gssapi-data too long");
}

Refusal readAlgorithm(std::string_view value, AuthChallenge* challenge) {
  struct AlgorithmName {
    std::string_view name;
    AuthAlgorithm algorithm;
  };
  static constexpr AlgorithmName kAlgorithms[] = {
      {"md5", AUTH_ALGORITHM_MD5},
      {"md5-sess", AUTH_ALGORITHM_MD5_SESS},
  };
  for (const AlgorithmName& entry : kAlgorithms) {
    if (string_equals_nocase(value, entry.name)) {
      challenge->algorithm = entry.algorithm;
      return nullptr;
    }
  }
  return "unknown auth algorithm";
}

bool startsWithNocase(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && string_equals_nocase(text.substr(0, word.size()), word);
}

// A comma-separated list inside the value; "auth-int" is tested first since
// it also begins with "auth".
Refusal readQop(std::string_view value, AuthChallenge* challenge) {
  while (!value.empty()) {
    size_t start = 0;
    while (start < value.size() && isWhite(value[start])) ++start;
    const std::string_view element = value.substr(start);
    if (startsWithNocase(element, "auth-int"))
      challenge->qopOffers |= auth_qop_offers_auth_int;
    else if (startsWithNocase(element, "auth"))
      challenge->qopOffers |= auth_qop_offers_auth;
    const size_t comma = value.find(',');
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return nullptr;
}

// Decimal 1 to 255 and nothing else: the field is 8 bits wide, and a number
// that wrapped to another version would be read as that version.
Refusal readVersion(std::string_view value, AuthChallenge* challenge) {
  uint32_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return "version format not understood";
    number = number * 10 + static_cast<uint32_t>(c - '0');
    if (number > 255) return "version format not understood";
  }
  if (number == 0) return "version format not understood";
  challenge->version = static_cast<uint8_t>(number);
  return nullptr;
}

struct ParameterRule {
  std::string_view label;
  Refusal (*read)(std::string_view value, AuthChallenge* challenge);
};
constexpr ParameterRule kParameters[] = {
    {"realm", readRealm},     {"targetname", readTargetname},  {"opaque", readOpaque},
    {"nonce", readNonce},     {"algorithm", readAlgorithm},    {"qop", readQop},
    {"version", readVersion}, {"gssapi-data", readGssapiData},
};

// The scheme word includes the blank that must follow it.
struct SchemeWord {
  std::string_view word;
  AuthScheme scheme;
};
constexpr SchemeWord kSchemes[] = {
    {"digest ", AUTH_SCHEME_DIGEST},
    {"basic ", AUTH_SCHEME_BASIC},
    {"ntlm ", AUTH_SCHEME_NTLM},
};

// The value of one parameter starting at `at` (after "=" and white space);
// `at` moves past it.
Refusal scanValue(std::string_view text, size_t* at, std::string_view* value) {
  size_t cursor = *at;
  if (cursor < text.size() && text[cursor] == '"') {
    const size_t close = text.find('"', cursor + 1);
    if (close == std::string_view::npos) return "unterminated quotes in value";
    *value = text.substr(cursor + 1, close - cursor - 1);
    *at = close + 1;
    return nullptr;
  }
  const size_t start = cursor;
  while (cursor < text.size() && !isSeparator(text[cursor])) {
    if (text[cursor] == '=') return "'=' symbol after value";
    ++cursor;
  }
  *value = text.substr(start, cursor - start);
  *at = cursor;
  return nullptr;
}

}  // namespace

std::atomic<uint32_t>& authChallengeRefusals() {
  static std::atomic<uint32_t> count{0};
  return count;
}

bool parseAuthenticateHeader(std::string_view text, AuthChallenge* challenge) {
  if (challenge == nullptr) return false;
  if (text.size() <= 6) return refuse("header too short");
  size_t at = 0;
  for (const SchemeWord& entry : kSchemes) {
    if (startsWithNocase(text, entry.word)) {
      challenge->scheme = entry.scheme;
      at = entry.word.size();
      break;
    }
  }
  if (at == 0) return false;  // another scheme: not ours to answer

  while (at < text.size() && isSeparator(text[at])) ++at;
  if (at == text.size()) return refuse("no parameters found");

  while (at < text.size()) {
    const size_t labelStart = at;
    while (at < text.size() && !endsLabel(text[at])) ++at;
    const std::string_view label = text.substr(labelStart, at - labelStart);
    while (at < text.size() && isWhite(text[at])) ++at;
    if (at == text.size() || text[at] != '=') return refuse("non label/value pair");
    ++at;
    while (at < text.size() && isWhite(text[at])) ++at;

    std::string_view value;
    if (Refusal reason = scanValue(text, &at, &value)) return refuse(reason);
    if (value.empty() || !isSafeToQuote(value)) return refuse("bad value");
    for (const ParameterRule& rule : kParameters) {
      if (!string_equals_nocase(label, rule.label)) continue;
      if (Refusal reason = rule.read(value, challenge)) return refuse(reason);
      break;
    }

    // Whatever follows the value up to the next comma is not read.
    const size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
    while (at < text.size() && isSeparator(text[at])) ++at;
  }
  return true;
}

AuthQop authSelectQop(uint8_t qopOffers) {
  if (qopOffers & auth_qop_offers_auth) return AUTH_QOP_AUTH;
  if (qopOffers & auth_qop_offers_auth_int) return AUTH_QOP_AUTH_INT;
  return AUTH_QOP_NONE;
}

const char* authQopName(AuthQop qop) {
  switch (qop) {
    case AUTH_QOP_AUTH:
      return "auth";
    case AUTH_QOP_AUTH_INT:
      return "auth-int";
    default:
      return "";
  }
}
