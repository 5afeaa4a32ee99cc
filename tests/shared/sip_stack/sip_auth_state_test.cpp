// Authorization headers against independent oracles (RFC 2617's own example,
// python3's hashlib and base64), and the retry discipline of an AuthState.
#include "shared/sip_stack/sip_auth_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/random.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_auth_digest.h"
#include "shared/sip_stack/sip_route.h"
#include "tests/shared/sip_stack/sip_log_capture.h"
#include "tests/support/oracle_tool.h"

namespace {

// RFC 2617 3.5.
constexpr char kRfcChallenge[] =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// The cnonce source: a counter, so that each draw differs and a run repeats.
struct CountingSource {
  // The count starts at 1 and runs on across fills: a first fill of three bytes gives 01 02 03 and
  // the next starts at 04. After 255 the byte wraps to 0, so draws stay distinct only within 256
  // bytes.
  uint8_t next = 1;
  static void fill(void* context, void* buffer, size_t length) {
    auto* self = static_cast<CountingSource*>(context);
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < length; ++i) bytes[i] = self->next++;
  }
};

// Installs the source for the length of a scope, so a test that leaves early through an ASSERT
// still takes it out again. The destructor passes null rather than putting back an earlier source,
// so guards must not be nested.
class FixedRandom {
 public:
  FixedRandom() { platform_random_set_source(&CountingSource::fill, &source_); }
  ~FixedRandom() { platform_random_set_source(nullptr, nullptr); }

 private:
  // The platform holds this member's address from the constructor to the destructor, so a guard
  // must stay where it was built and not be copied.
  CountingSource source_;
};

// The fields of a written header: name=value pairs, quotes removed.
struct WrittenHeader {
  std::string name;    // "Authorization" or "Proxy-Authorization"
  std::string scheme;  // "Digest", "Basic", ...
  std::map<std::string, std::string> fields;
  std::string rest;  // Basic: the credentials
};

// Cuts the line at the first ": " and the next space, then walks the parameters. The whole text
// after the scheme is kept in rest as well, because Basic credentials are not name=value pairs:
// "YTo=" would leave a meaningless field "YTo", and Basic tests read rest instead.
WrittenHeader splitHeader(const std::string& text) {
  WrittenHeader header;
  EXPECT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  const size_t colon = text.find(": ");
  header.name = text.substr(0, colon);
  const size_t space = text.find(' ', colon + 2);
  header.scheme = text.substr(colon + 2, space - colon - 2);
  // The length leaves out the space and the closing CRLF. For "A: B c=d\r\n" the size is 10 and
  // the space is at 4, so 10 - 4 - 3 = 3 characters remain, "c=d".
  header.rest = text.substr(space + 1, text.size() - space - 3);
  // name=value or name="value", separated by ", ".
  size_t at = 0;
  const std::string& rest = header.rest;
  while (at < rest.size()) {
    const size_t equals = rest.find('=', at);
    if (equals == std::string::npos) break;
    const std::string name = rest.substr(at, equals - at);
    size_t end;
    // A quoted value ends at its closing quote and not at a comma, so a comma inside the quotes
    // stays part of the value. Escaped quotes are not understood, so test values must not contain
    // them.
    if (equals + 1 < rest.size() && rest[equals + 1] == '"') {
      end = rest.find('"', equals + 2);
      header.fields[name] = rest.substr(equals + 2, end - equals - 2);
      // Steps over the closing quote, so that both branches leave end on the separator or at the
      // end of the text.
      ++end;
    } else {
      end = rest.find(',', equals + 1);
      if (end == std::string::npos) end = rest.size();
      header.fields[name] = rest.substr(equals + 1, end - equals - 1);
    }
    at = end;
    // At the end of the text compare sees an empty remainder, which differs from ", ", and the
    // loop stops. Anything other than this exact separator also ends the parse, and a later field
    // is then missing from the map.
    if (rest.compare(at, 2, ", ") == 0)
      at += 2;
    else
      break;
  }
  return header;
}

// Bodies go to the oracle as hex because their line breaks would split a one-line JSON request:
// "\r\n" becomes "0d0a". The loop variable is unsigned so that bytes from 128 up give a valid
// index into kDigits.
std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// Escapes the quote and the backslash, nothing else. Text with control characters must go through
// hexOf first.
std::string jsonText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

// One request for the python oracle.
struct OracleDigest {
  // uri is the full text with its scheme, as it stands in the header, since that is what gets
  // hashed.
  std::string user, realm, password, method, uri, nonce, cnonce;
  // A plain number here, whereas the header writes it as eight digits: 1 against "00000001".
  uint32_t nc = 1;
  // sessionCnonce is the cnonce of the first header after a challenge and matters for MD5-sess,
  // where it goes into the session key. Plain MD5 cases may leave it empty.
  std::string qop, algorithm = "MD5", sessionCnonce, body;
};

// Sends all requests to a single python3 run and returns one answer per output line in the order
// of the input, so callers can compare the result with their own list position by position.
std::vector<std::string> runOracle(const std::vector<std::string>& jsonLines) {
  scratch_directory scratch;
  EXPECT_FALSE(scratch.path().empty());
  const std::string input = scratch.path() + "/cases.jsonl";
  {
    // The inner block closes the stream, which flushes the requests to disk before the shell opens
    // the file for reading.
    std::ofstream file(input);
    for (const std::string& line : jsonLines) file << line << "\n";
  }
  const std::string command =
      std::string("python3 ") + TB_SOURCE_DIR + "/tools/test_peers/sip_digest_oracle.py < " + input;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::vector<std::string> answers;
  // EXPECT_NE does not stop the function, so a failed popen must return here before fgets touches
  // the null pipe.
  if (pipe == nullptr) return answers;
  // An output line must fit in this buffer with its newline. A longer one would arrive as two
  // answers and fail the count check below.
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string answer(line);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    answers.push_back(answer);
  }
  // pclose gives the exit status of the command, so a missing interpreter or a script error shows
  // up here and not just as wrong answers.
  EXPECT_EQ(pclose(pipe), 0) << command;
  EXPECT_EQ(answers.size(), jsonLines.size());
  return answers;
}

// Builds the JSON object on one line, since the oracle gets one request per line. nc is written as
// a bare number; the other values are quoted strings.
std::string oracleLine(const OracleDigest& d) {
  return "{\"kind\": \"digest\", \"user\": " + jsonText(d.user) +
         ", \"realm\": " + jsonText(d.realm) + ", \"password\": " + jsonText(d.password) +
         ", \"method\": " + jsonText(d.method) + ", \"uri\": " + jsonText(d.uri) +
         ", \"nonce\": " + jsonText(d.nonce) + ", \"cnonce\": " + jsonText(d.cnonce) +
         ", \"nc\": " + std::to_string(d.nc) + ", \"qop\": " + jsonText(d.qop) +
         ", \"algorithm\": " + jsonText(d.algorithm) +
         ", \"session_cnonce\": " + jsonText(d.sessionCnonce) +
         ", \"body_hex\": " + jsonText(hexOf(d.body)) + "}";
}

// A transit of a dialog as the route module leaves it.
struct TestTransit {
  // transit points at this route inside the same object, so a TestTransit must not be copied or
  // moved and must outlive the requests made from it.
  Route route;
  Transit transit;
  explicit TestTransit(const char* uriText, bool secure = false) {
    initRoute(&route, 1);
    // Both flags follow secure. The tests expect them to turn "dave@host" into "sips:dave@host",
    // while a text without them gets "sip:" and one that already starts with "sip:" is left as it
    // is.
    route.transport.setTcp(secure);
    route.transport.setSipsScheme(secure);
    initTransit(&transit, 1);
    transit.route = &route;
    // strncpy adds the terminator itself while the text is shorter than the limit, so URIs used in
    // tests should stay below it.
    std::strncpy(transit.uriText, uriText, sizeof transit.uriText - 1);
  }
};

// Runs writeHeader on a fresh buffer and checks its verdict. After a success the state's own copy,
// lastHeader, must equal what went into the buffer.
std::string write(AuthState& state, const AuthRequest& request, bool expectWritten = true) {
  char storage[4096];
  TextBuffer buffer = text_buffer_over(storage);
  const bool written = state.writeHeader(&buffer, request);
  EXPECT_EQ(written, expectWritten);
  if (written) {
    EXPECT_STREQ(state.lastHeader(), storage);
  }
  // Taken by the buffer's length, also after a refusal, so that a caller can check that nothing
  // leaked into the buffer.
  return std::string(storage, static_cast<size_t>(buffer.length));
}

// The request holds a pointer to the transit and a view of the body, so both must live until the
// header is written. Callers overwrite method or cseq where a case needs others.
AuthRequest invite(const Transit* transit, std::string_view body = {}) {
  AuthRequest request;
  request.method = "INVITE";
  request.callId = "a84b4c76e66710@pc33.atlanta.example.com";
  request.cseq = 2;
  request.transit = transit;
  request.body = body;
  return request;
}

class AuthStateTest : public ::testing::Test {
 protected:
  // No stack is given, which is enough for Digest.
  void SetUp() override { state.init(nullptr); }
  SipLogCapture log;
  AuthState state;
};

TEST_F(AuthStateTest, Rfc2617ExampleResponse) {
  ASSERT_TRUE(state.setCredentials("Mufasa", "Circle Of Life"));
  state.onChallenge(kRfcChallenge);
  ASSERT_EQ(state.scheme(), AUTH_SCHEME_DIGEST);
  ASSERT_EQ(state.qop(), AUTH_QOP_AUTH);  // auth and auth-int offered: auth
  char response[digest_hex_bytes];
  // The example's cnonce and count are passed in directly, so no random source is needed. The
  // empty body plays no part, because qop auth hashes just the method and the URI.
  state.digestResponse("GET", "/dir/index.html", "0a4f113b", 1, {}, response);
  EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");

  // The stateless computation gives the same.
  char ha1[digest_hex_bytes];
  // Does in two steps what the state did in one: first the hash of user, realm and password, then
  // the response over that hash and the request's fields.
  digestHa1("Mufasa", "testrealm@host.com", "Circle Of Life", ha1);
  DigestRequest request;
  request.method = "GET";
  request.uri = "/dir/index.html";
  request.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  request.cnonce = "0a4f113b";
  request.nonceCount = 1;
  request.qop = AUTH_QOP_AUTH;
  char again[digest_hex_bytes];
  digestResponse(ha1, request, again);
  EXPECT_STREQ(again, "6629fae49393a05397450978507c4ef1");
}

// Headers written through writeHeader with the random source fixed, each
// response recomputed by python3's hashlib from the header's own fields.
TEST_F(AuthStateTest, DigestHeadersAgreeWithPythonHashlib) {
  FixedRandom fixed;
  const std::string body = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n";
  TestTransit bob("bob@biloxi.example.com");
  TestTransit prefixed("sip:carol@chicago.example.com");
  TestTransit secure("dave@secure.example.com", true);

  struct Case {
    const char* name;
    const char* challenge;
    const Transit* transit;
    const char* method;
    // Owned by the case, because the request made from it keeps only a view.
    std::string body;
    bool proxy;
    const char* uri;
    const char* qop;
    const char* algorithm;  // as written, "" when absent
    const char* opaque;     // "" when absent
  };
  // The cases cover a URI with and without a scheme, both qop values offered at once, auth-int
  // with and without a body, MD5-sess, and a challenge without qop, where the older response
  // formula applies.
  const Case cases[] = {
      {"invite-md5-auth",
       "Digest realm=\"atlanta.example.com\", nonce=\"ea9c8e88df84f1cec4341ae6cbe5a359\", "
       "algorithm=MD5, qop=\"auth\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       &bob.transit, "INVITE", "", false, "sip:bob@biloxi.example.com", "auth", "MD5",
       "5ccc069c403ebaf9f0171e9517f40e41"},
      {"proxy-md5-sess",
       "Digest realm=\"biloxi.example.com\", nonce=\"c60f3082ee1212b402a21831ae\", "
       "algorithm=MD5-sess, qop=\"auth,auth-int\"",
       &prefixed.transit, "BYE", "", true, "sip:carol@chicago.example.com", "auth", "MD5-sess", ""},
      {"auth-int-body",
       "Digest realm=\"biloxi.example.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "qop=\"auth-int\"",
       &bob.transit, "INVITE", body, false, "sip:bob@biloxi.example.com", "auth-int", "", ""},
      {"auth-int-no-body", "Digest realm=\"r\", nonce=\"n0\", qop=\"auth-int\"", &bob.transit,
       "UPDATE", "", false, "sip:bob@biloxi.example.com", "auth-int", "", ""},
      {"no-qop-sips", "Digest realm=\"secure.example.com\", nonce=\"3bada1a0\"", &secure.transit,
       "INVITE", "", false, "sips:dave@secure.example.com", "", "", ""},
  };

  std::vector<std::string> oracleLines;
  std::vector<std::string> responses;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state per case makes its header the first after the challenge, which is why nc is
    // expected to be 00000001 throughout.
    AuthState caseState;
    caseState.init(nullptr);
    caseState.setProxy(c.proxy);
    ASSERT_TRUE(caseState.setCredentials("bob", "zanzibar"));
    caseState.onChallenge(c.challenge);
    ASSERT_TRUE(caseState.canAuthenticate(true, false));
    AuthRequest request = invite(c.transit, c.body);
    request.method = c.method;
    const WrittenHeader header = splitHeader(write(caseState, request));
    EXPECT_EQ(header.name, c.proxy ? "Proxy-Authorization" : "Authorization");
    EXPECT_EQ(header.scheme, "Digest");
    EXPECT_EQ(header.fields.at("username"), "bob");
    EXPECT_EQ(header.fields.at("uri"), c.uri);
    // at() throws on a missing name, so count() is asked first and absence compares as "". The
    // header should name an algorithm only where the challenge did.
    EXPECT_EQ(header.fields.count("algorithm") ? header.fields.at("algorithm") : "", c.algorithm);
    EXPECT_EQ(header.fields.count("opaque") ? header.fields.at("opaque") : "", c.opaque);
    std::string cnonce;
    // Without qop the header must carry none of qop, nc and cnonce. The cnonce then stays empty in
    // the oracle request too.
    if (*c.qop != '\0') {
      EXPECT_EQ(header.fields.at("qop"), c.qop);
      EXPECT_EQ(header.fields.at("nc"), "00000001");
      cnonce = header.fields.at("cnonce");
      EXPECT_EQ(cnonce.size(), 16u);
      EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos) << cnonce;
    } else {
      EXPECT_EQ(header.fields.count("qop"), 0u);
      EXPECT_EQ(header.fields.count("nc"), 0u);
      EXPECT_EQ(header.fields.count("cnonce"), 0u);
    }
    OracleDigest oracle;
    oracle.user = "bob";
    oracle.password = "zanzibar";
    // Realm and nonce are read back from the header, so the oracle judges the response by what a
    // server would actually receive.
    oracle.realm = header.fields.at("realm");
    oracle.nonce = header.fields.at("nonce");
    oracle.method = c.method;
    oracle.uri = c.uri;
    oracle.cnonce = cnonce;
    // This is the first header after the challenge, so its own cnonce is also the one in the
    // MD5-sess key.
    oracle.sessionCnonce = cnonce;
    oracle.qop = c.qop;
    // A challenge that names no algorithm means MD5, though the header then leaves the field out.
    oracle.algorithm = *c.algorithm != '\0' ? c.algorithm : "MD5";
    oracle.body = c.body;
    oracleLines.push_back(oracleLine(oracle));
    responses.push_back(header.fields.at("response"));
  }
  // One comparison covers all cases; the index of a differing element is the index into cases.
  EXPECT_EQ(runOracle(oracleLines), responses);
}

// The full text of one header, with the cnonce and response in their places.
TEST_F(AuthStateTest, DigestHeaderTextIsExact) {
  FixedRandom fixed;
  TestTransit bob("bob@biloxi.example.com");
  ASSERT_TRUE(state.setCredentials("bob", "zanzibar"));
  state.onChallenge(
      "Digest realm=\"atlanta.example.com\", nonce=\"84a4cc6f3082121f32b42a2187831a9e\", "
      "algorithm=MD5, qop=\"auth\", opaque=\"op\"");
  const std::string text = write(state, invite(&bob.transit));
  const WrittenHeader header = splitHeader(text);
  // The response and cnonce are taken from the header itself; what is pinned down is the order,
  // spacing and quoting. algorithm, qop and nc stand without quotes.
  EXPECT_EQ(text,
            "Authorization: Digest username=\"bob\", realm=\"atlanta.example.com\", "
            "nonce=\"84a4cc6f3082121f32b42a2187831a9e\", uri=\"sip:bob@biloxi.example.com\", "
            "response=\"" +
                header.fields.at("response") +
                "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"" + header.fields.at("cnonce") +
                "\", opaque=\"op\"\r\n");
  EXPECT_EQ(state.lastResponse(), header.fields.at("response"));
}

TEST_F(AuthStateTest, CnonceComesFromTheRandomSource) {
  platform_random_set_source(
      [](void*, void* buffer, size_t length) { std::memset(buffer, 0, length); }, nullptr);
  TestTransit bob("bob@biloxi.example.com");
  ASSERT_TRUE(state.setCredentials("bob", "zanzibar"));
  state.onChallenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
  const WrittenHeader header = splitHeader(write(state, invite(&bob.transit)));
  platform_random_set_source(nullptr, nullptr);
  // Sixteen zeros are eight zero bytes in hex: the cnonce is the source's output and nothing else
  // is mixed in.
  EXPECT_EQ(header.fields.at("cnonce"), "0000000000000000");
}

// Every header carries a new cnonce and the next nonce count; the MD5-sess
// session key stays the one made with the first cnonce after the challenge,
// and a new challenge starts the count again.
TEST_F(AuthStateTest, NonceCountAndSessionKeyFollowTheChallenge) {
  // The counting source makes the cnonces differ by construction, so the inequality checks below
  // cannot fail by chance.
  FixedRandom fixed;
  TestTransit bob("bob@biloxi.example.com");
  ASSERT_TRUE(state.setCredentials("bob", "zanzibar"));
  const char* challenge =
      "Digest realm=\"biloxi.example.com\", nonce=\"first\", algorithm=MD5-sess, qop=\"auth\"";
  state.onChallenge(challenge);
  const WrittenHeader first = splitHeader(write(state, invite(&bob.transit)));
  const WrittenHeader second = splitHeader(write(state, invite(&bob.transit)));
  state.onChallenge(
      "Digest realm=\"biloxi.example.com\", nonce=\"second\", algorithm=MD5-sess, qop=\"auth\"");
  const WrittenHeader third = splitHeader(write(state, invite(&bob.transit)));

  EXPECT_EQ(first.fields.at("nc"), "00000001");
  EXPECT_EQ(second.fields.at("nc"), "00000002");
  EXPECT_EQ(third.fields.at("nc"), "00000001");
  EXPECT_NE(first.fields.at("cnonce"), second.fields.at("cnonce"));
  EXPECT_NE(second.fields.at("cnonce"), third.fields.at("cnonce"));

  OracleDigest oracle;
  oracle.user = "bob";
  oracle.password = "zanzibar";
  oracle.realm = "biloxi.example.com";
  oracle.method = "INVITE";
  oracle.uri = "sip:bob@biloxi.example.com";
  oracle.qop = "auth";
  oracle.algorithm = "MD5-sess";
  std::vector<std::string> lines;
  oracle.nonce = "first";
  oracle.sessionCnonce = first.fields.at("cnonce");
  oracle.cnonce = first.fields.at("cnonce");
  oracle.nc = 1;
  lines.push_back(oracleLine(oracle));
  // Only cnonce and nc move on for the second header. sessionCnonce still holds the first header's
  // value, so a session key rebuilt for each request would give another response.
  oracle.cnonce = second.fields.at("cnonce");
  oracle.nc = 2;
  lines.push_back(oracleLine(oracle));
  oracle.nonce = "second";
  // The new challenge makes a new session key, so the third header's cnonce takes both roles and
  // nc is 1 again.
  oracle.sessionCnonce = third.fields.at("cnonce");
  oracle.cnonce = third.fields.at("cnonce");
  oracle.nc = 1;
  lines.push_back(oracleLine(oracle));
  EXPECT_EQ(runOracle(lines),
            (std::vector<std::string>{first.fields.at("response"), second.fields.at("response"),
                                      third.fields.at("response")}));
}

// A digest URI cut short of the Request-URI can never match what the server
// hashes: the whole transit URI text is kept.
TEST_F(AuthStateTest, DigestUriKeepsTheWholeRequestUri) {
  FixedRandom fixed;
  // The text is 60 + 1 + 192 = 253 characters, and 257 with "sip:" in front.
  const std::string user(60, 'u');
  const std::string host = std::string(180, 'h') + ".example.com";
  const std::string uriText = user + "@" + host;
  // Keeps the test meaningful: with a shorter URI it would pass even if the text were cut.
  ASSERT_GT(uriText.size(), 128u);
  TestTransit longUri(uriText.c_str());
  ASSERT_TRUE(state.setCredentials("bob", "zanzibar"));
  state.onChallenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
  const WrittenHeader header = splitHeader(write(state, invite(&longUri.transit)));
  EXPECT_EQ(header.fields.at("uri"), "sip:" + uriText);

  OracleDigest oracle;
  oracle.user = "bob";
  oracle.password = "zanzibar";
  oracle.realm = "r";
  oracle.nonce = "n";
  oracle.method = "INVITE";
  oracle.uri = "sip:" + uriText;
  oracle.cnonce = header.fields.at("cnonce");
  oracle.qop = "auth";
  EXPECT_EQ(runOracle({oracleLine(oracle)}),
            std::vector<std::string>{header.fields.at("response")});
}

// No challenge selects Basic any more; the writer's format is still checked
// through a direct call.
TEST_F(AuthStateTest, BasicHeaderAgreesWithPythonBase64) {
  struct Credentials {
    const char* user;
    const char* password;
  };
  // The lengths of "user:password" are 19, 2, 20 and 4 bytes, which gives both kinds of base64
  // padding: two signs for 19 and 4, one for 2 and 20. An empty password and one with a colon are
  // included.
  const Credentials cases[] = {
      {"Aladdin", "open sesame"}, {"a", ""}, {"user@example.com", "p:w"}, {"ab", "c"}};
  std::vector<std::string> lines;
  std::vector<std::string> written;
  for (const Credentials& c : cases) {
    AuthState basic;
    basic.init(nullptr);
    basic.setProxy(true);
    ASSERT_TRUE(basic.setCredentials(c.user, c.password));
    char storage[1024];
    TextBuffer buffer = text_buffer_over(storage);
    basic.formatBasic(&buffer);
    const WrittenHeader header =
        splitHeader(std::string(storage, static_cast<size_t>(buffer.length)));
    EXPECT_EQ(header.name, "Proxy-Authorization");
    EXPECT_EQ(header.scheme, "Basic");
    written.push_back(header.rest);
    lines.push_back("{\"kind\": \"basic\", \"user\": " + jsonText(c.user) +
                    ", \"password\": " + jsonText(c.password) + "}");
  }
  EXPECT_EQ(runOracle(lines), written);
}

// Basic would put the password on the wire in clear (no TLS here): a Basic
// challenge is never answered, alone or after a Digest one (a downgrade), and
// never replaces the Digest challenge held.
TEST_F(AuthStateTest, BasicChallengeIsNeverAnswered) {
  struct Case {
    const char* name;
    const char* first;  // null: none
  };
  const Case cases[] = {
      {"basic alone", nullptr},
      {"digest then basic", "Digest realm=\"WallyWorld\", nonce=\"n1\", qop=\"auth\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthState auth;
    auth.init(nullptr);
    ASSERT_TRUE(auth.setCredentials("Aladdin", "open sesame"));
    if (c.first != nullptr) {
      auth.onChallenge(c.first);
      ASSERT_TRUE(auth.canAuthenticate(true, false));
    }
    auth.onChallenge("Basic realm=\"WallyWorld\"");
    // False in both cases: even with a Digest challenge still held, the refusal blocks an answer
    // until another Digest challenge arrives.
    EXPECT_FALSE(auth.canAuthenticate(true, false));
    EXPECT_NE(auth.scheme(), AUTH_SCHEME_BASIC);
    EXPECT_EQ(auth.refusedChallengeCount(), 1u);
    auth.noteRequest(3);
    // The null transit is not what stops the header, as the same request is written further down
    // once Digest is back.
    const std::string text = write(auth, invite(nullptr), false);
    EXPECT_EQ(text.find("Basic"), std::string::npos) << text;
    EXPECT_EQ(text.find("Aladdin"), std::string::npos) << text;
    EXPECT_TRUE(log.contains(
        log_level_warning,
        "Authentication challenge refused - Basic would send the password in clear"));

    // A Digest challenge after it is answered again, with its own nonce.
    auth.onChallenge("Digest realm=\"WallyWorld\", nonce=\"n2\"");
    ASSERT_TRUE(auth.canAuthenticate(true, false));
    const WrittenHeader header = splitHeader(write(auth, invite(nullptr)));
    EXPECT_EQ(header.scheme, "Digest");
    EXPECT_EQ(header.fields.at("nonce"), "n2");
  }
}

TEST_F(AuthStateTest, CanAuthenticateNeedsUserRealmAndNonce) {
  state.onChallenge("Digest realm=\"r\", nonce=\"n\"");
  EXPECT_FALSE(state.canAuthenticate(true, true));  // no user name
  ASSERT_TRUE(state.setCredentials("u", "p"));
  // The challenge came before the user name and is still held, so the two may arrive in either
  // order.
  EXPECT_TRUE(state.canAuthenticate(true, true));

  AuthState noNonce;
  noNonce.init(nullptr);
  ASSERT_TRUE(noNonce.setCredentials("u", "p"));
  noNonce.onChallenge("Digest realm=\"r\", opaque=\"o\"");
  EXPECT_FALSE(noNonce.canAuthenticate(true, false));
  AuthState noRealm;
  noRealm.init(nullptr);
  ASSERT_TRUE(noRealm.setCredentials("u", "p"));
  noRealm.onChallenge("Digest nonce=\"n\"");
  EXPECT_FALSE(noRealm.canAuthenticate(true, false));
}

TEST_F(AuthStateTest, UnparsableChallengeChangesNothing) {
  ASSERT_TRUE(state.setCredentials("u", "p"));
  state.onChallenge("Digest realm=\"r\", nonce=\"n\"");
  // The challenge is dropped as a whole. Its realm stands before the algorithm that is turned
  // down, and must not reach the state on the way.
  state.onChallenge("Digest realm=\"other\", algorithm=SHA-512");
  EXPECT_TRUE(state.realmMatches("Digest realm=\"r\""));
  EXPECT_FALSE(state.realmMatches("Digest realm=\"other\""));
  EXPECT_EQ(state.scheme(), AUTH_SCHEME_DIGEST);
}

TEST_F(AuthStateTest, SetCredentialsReportsAChange) {
  EXPECT_TRUE(state.setCredentials("u", "p"));
  // False means that nothing changed, not that the call failed.
  EXPECT_FALSE(state.setCredentials("u", "p"));
  EXPECT_TRUE(state.setCredentials("u", "q"));
  EXPECT_TRUE(state.setCredentials("v", "q"));
  // Kept as cut: the same over-long password again is no change.
  const std::string longPassword(100, 'p');
  EXPECT_TRUE(state.setCredentials("v", longPassword.c_str()));
  // The comparison has to use the cut form. Set against the full 100 characters, the stored
  // password would look changed on each call.
  EXPECT_FALSE(state.setCredentials("v", longPassword.c_str()));
  EXPECT_EQ(std::strlen(state.password()), auth_password_bytes - 1);
}

TEST_F(AuthStateTest, ChallengeTimeFollowsTheUtcClock) {
  // The UTC time is given in milliseconds and challengeTime is in whole seconds, rounded down:
  // 1700000123456 becomes 1700000123.
  platform_clock_use_manual(0, 1'700'000'123'456);
  state.onChallenge("Digest realm=\"r\", nonce=\"n\"");
  EXPECT_EQ(state.challengeTime(), 1'700'000'123u);
  platform_clock_step_utc_ms(5'000);
  // An Authentication-Info with a next nonce renews the time as a challenge does: 5000 ms later it
  // reads 1700000128.
  state.onAuthenticationInfo("nextnonce=\"x\"");
  EXPECT_EQ(state.challengeTime(), 1'700'000'128u);
  platform_clock_use_real();
}

TEST_F(AuthStateTest, NothingWrittenWithoutAScheme) {
  ASSERT_TRUE(state.setCredentials("u", "p"));
  EXPECT_EQ(write(state, AuthRequest{}, false), "");
  EXPECT_STREQ(state.lastHeader(), "");
}

TEST_F(AuthStateTest, ResetForgetsEverythingButTheStack) {
  ASSERT_TRUE(state.setCredentials("u", "p"));
  // Clears the credentials and sets the proxy role in one call, while reset() below goes back to
  // the non-proxy role.
  state.resetAs(true);
  EXPECT_TRUE(state.isProxy());
  EXPECT_STREQ(state.user(), "");
  state.onChallenge("Digest realm=\"r\", nonce=\"n\"");
  state.reset();
  EXPECT_FALSE(state.isProxy());
  EXPECT_EQ(state.scheme(), AUTH_SCHEME_NONE);
  EXPECT_FALSE(state.realmMatches("Digest realm=\"r\""));
}

// The dialog's calls, in its order, over a run of requests and answers.
class RetryDiscipline : public AuthStateTest {
 protected:
  void SetUp() override {
    AuthStateTest::SetUp();
    ASSERT_TRUE(state.setCredentials("bob", "zanzibar"));
  }
  // A 401 to the request with `cseq`: is the next request (cseq + 1) sent
  // with credentials?
  bool challenge(uint32_t cseq) {
    // The nonce differs for each cseq, so a refusal in these tests comes from the retry rule and
    // not from seeing the same nonce again.
    const std::string value = "Digest realm=\"r\", nonce=\"n" + std::to_string(cseq) + "\"";
    state.onChallenge(value.c_str());
    return state.mayRetry(cseq + 1) && state.canAuthenticate(true, false);
  }
  void sendWithCredentials(uint32_t cseq) {
    ASSERT_TRUE(state.canAuthenticate(true, false));
    // The request is noted before its header is written, and with the same cseq. The retry state
    // is driven by this call.
    state.noteRequest(cseq);
    AuthRequest request = invite(&transit.transit);
    request.cseq = cseq;
    (void)write(state, request);
  }
  TestTransit transit{"bob@biloxi.example.com"};
};

TEST_F(RetryDiscipline, SecondChallengeRightAfterCredentialsStops) {
  EXPECT_TRUE(challenge(1));  // a request without credentials: answered
  sendWithCredentials(2);
  EXPECT_EQ(state.retryState(), AUTH_RETRY_CREDENTIALS_SENT);
  // Request 2 answered the challenge to request 1 and was itself challenged, so mayRetry(3) must
  // say no; otherwise a wrong password would loop.
  EXPECT_FALSE(challenge(2));  // a wrong password ends here
}

TEST_F(RetryDiscipline, ChallengeAfterAnInterveningSuccessIsAnsweredOnce) {
  EXPECT_TRUE(challenge(1));
  sendWithCredentials(2);
  state.noteFinalResponse();  // 200
  EXPECT_EQ(state.retryState(), AUTH_RETRY_IDLE);
  // Request 3 uses the challenge already held and does not answer a new one, so a 401 to it may
  // still be answered. Request 4 is that answer, and a 401 to it ends the exchange.
  sendWithCredentials(3);
  EXPECT_TRUE(challenge(3));  // nonce went stale: answered once more
  sendWithCredentials(4);
  EXPECT_FALSE(challenge(4));
}

TEST_F(RetryDiscipline, SameRequestNotedTwiceCountsOnce) {
  EXPECT_TRUE(challenge(1));
  sendWithCredentials(2);
  // The request already noted may be sent again with its credentials; the limit applies to the one
  // after it.
  EXPECT_TRUE(state.mayRetry(2));  // the CSeq last noted
  state.noteRequest(2);
  EXPECT_FALSE(challenge(2));
}

TEST_F(RetryDiscipline, FinalResponseForgetsTheOpaque) {
  state.onChallenge("Digest realm=\"r\", nonce=\"n\", opaque=\"o\"");
  EXPECT_EQ(splitHeader(write(state, invite(&transit.transit))).fields.count("opaque"), 1u);
  state.noteFinalResponse();
  // The header is still written from the same challenge after the final response; only the opaque
  // is gone.
  EXPECT_EQ(splitHeader(write(state, invite(&transit.transit))).fields.count("opaque"), 0u);
}

}  // namespace
