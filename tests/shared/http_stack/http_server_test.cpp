// The embedded HTTP server: its parsers and the Digest computation against
// RFC vectors and python3 hashlib, and the whole server (http_demo) against
// real peers: curl for status codes, keep-alive, compression, heads, chunked
// answers, Digest and multipart forms (checked with md5sum), ab -k for
// HTTP/1.0 keep-alive under load, nc -N for a body over the content size, and
// python3 for held keep-alive slots and a multipart body cut short.
#include "shared/http_stack/http_server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "shared/http_stack/http_server_internal.h"
#include "shared/misc/digest_calc.h"
#include "shared/net/tcp_service_manager.h"
#include "shared/misc/text_buffer.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/runtime_start.h"

namespace {

// The shell's own lookup exits with 0 when the tool is found, so the tool itself is not run. Tests
// use this to skip when a peer program is absent.
bool installed(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns what the command wrote to standard output. Its exit status is dropped and a pipe that
// cannot be opened gives an empty string, so callers notice a failure only by the text they
// compare. Error output needs 2>&1 in the command.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  (void)pclose(pipe);
  return output;
}

// --- Digest ---

// RFC 2617 section 3.5.
constexpr char kRfcHeader[] =
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
    "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
// The same parameters with nc moved to the end. Its value has no quotes and no comma after it, so
// the parser has to end it at the end of the string.
constexpr char kRfcHeaderEndingInNc[] =
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "uri=\"/dir/index.html\", qop=auth, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", nc=00000001";

TEST(HttpDigest, AcceptsTheRfc2617ExampleAlsoWhenItEndsInAnUnquotedParameter) {
  for (const char* header : {kRfcHeader, kRfcHeaderEndingInNc}) {
    HttpDigestCredentials credentials{};
    ASSERT_EQ(http_digest_parse_value(&credentials, header), 1) << header;
    EXPECT_STREQ(credentials.nc, "00000001");
    EXPECT_STREQ(credentials.qop, "auth");
    EXPECT_EQ(http_digest_check(&credentials, http_method_get, "Circle Of Life", 0), 1);
    // One letter of the password differs in case, which changes the hash, so the response in the
    // header no longer matches.
    EXPECT_EQ(http_digest_check(&credentials, http_method_get, "Circle of Life", 0), 0);
    // Methods outside GET, POST and HEAD never pass.
    EXPECT_EQ(http_digest_check(&credentials, http_method_options, "Circle Of Life", 0), 0);
  }
}

TEST(HttpDigest, RefusesMalformedAndOverlongParameters) {
  HttpDigestCredentials credentials{};
  EXPECT_EQ(http_digest_parse_value(&credentials, "Basic abc"), 0);
  // The malformed forms are another scheme, a name without an equals sign, and on the next line a
  // quoted value that is never closed.
  EXPECT_EQ(http_digest_parse_value(&credentials, "Digest username"), 0);
  EXPECT_EQ(http_digest_parse_value(&credentials, "Digest nonce=\"abc"), 0);
  // 128 characters are refused and 127 are taken, so the limit sits exactly between these two. An
  // overlong name makes the parse fail and is not cut short.
  const std::string long_user = "Digest username=\"" + std::string(128, 'u') + "\"";
  EXPECT_EQ(http_digest_parse_value(&credentials, long_user.c_str()), 0);
  const std::string fits = "Digest username=\"" + std::string(127, 'u') + "\"";
  EXPECT_EQ(http_digest_parse_value(&credentials, fits.c_str()), 1);
}

TEST(HttpDigest, BothMd5SessPathsMatchPythonHashlib) {
  struct Case {
    const char *user, *realm, *password, *nonce, *cnonce;
  };
  // Besides ordinary values the rows have an empty password, colons inside the realm, a blank in
  // the user name and a password with a two-byte UTF-8 character. The parts are joined with colons
  // before hashing, so these are the cases where joining could go wrong.
  const Case cases[] = {{"Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b"},
                        {"a", "r", "", "n", "c"},
                        {"user name", "realm:with:colons", "p\xc3\xa4ss", "0123456789abcdef", "ffff"}};
  for (const Case& c : cases) {
    // The oracle hashes user, realm and password, then hashes that hex text again with nonce and
    // cnonce. The surrogateescape handler turns argument bytes that python could not decode back
    // into the same bytes, so the result does not depend on the locale.
    const std::string script = std::string("import hashlib,sys\nh=lambda s: hashlib.md5(s.encode('utf-8','surrogateescape')).hexdigest()\n") +
                               "u,r,p,n,c=sys.argv[1:6]\nprint(h(h(u+':'+r+':'+p)+':'+n+':'+c))\n";
    char from_password[digest_hex_bytes], plain[digest_hex_bytes], from_hash[digest_hex_bytes];
    digest_calc_ha1("MD5-sess", c.user, c.realm, c.password, c.nonce, c.cnonce, from_password);
    digest_calc_ha1("MD5", c.user, c.realm, c.password, c.nonce, c.cnonce, plain);
    // The second path starts from the plain MD5 hash and adds nonce and cnonce itself. The
    // algorithm name is in lower case here, which has to select the same computation.
    digest_calc_ha1_from_hash("md5-sess", plain, c.nonce, c.cnonce, from_hash);
    EXPECT_STREQ(from_password, from_hash);
    // The script travels in an environment variable because it contains single quotes and line
    // breaks. The shell expands "$S" to one argument without looking inside it.
    setenv("S", script.c_str(), 1);
    // The values stand between single quotes in the command, so a new row must not contain a
    // single quote.
    const std::string oracle =
        run("python3 -c \"$S\" '" + std::string(c.user) + "' '" + c.realm + "' '" + c.password + "' '" + c.nonce +
            "' '" + c.cnonce + "'");
    // print ends its line with a newline, which run keeps, so the expected text needs one too.
    EXPECT_EQ(oracle, std::string(from_password) + "\n") << c.user;
  }
}

// The first text decodes to "user:", so an empty password counts as given. Without the colon there
// is no telling the user from the password and the call fails.
TEST(HttpBasic, DecodesUserAndEmptyPasswordAndRefusesNoColon) {
  char user[32], password[32];
  ASSERT_EQ(http_server_decode_basic("dXNlcjo=", user, sizeof user, password, sizeof password), 1);
  EXPECT_STREQ(user, "user");
  EXPECT_STREQ(password, "");
  EXPECT_EQ(http_server_decode_basic("dXNlcg==", user, sizeof user, password, sizeof password), 0);  // "user"
  EXPECT_EQ(http_server_decode_basic("!!!!", user, sizeof user, password, sizeof password), 0);
  // "user" needs 5 bytes with its terminator, and the size passed is 4. The call fails instead of
  // cutting the name.
  EXPECT_EQ(http_server_decode_basic("dXNlcjo=", user, 4, password, sizeof password), 0);  // does not fit
}

// --- Cookies, form fields, lists, dates ---

TEST(HttpFields, CookiesFormFieldsAndEncodingLists) {
  char value[8];
  EXPECT_EQ(http_cookie_find("one=1; two=2", "two", value, sizeof value), 1);
  EXPECT_STREQ(value, "2");
  // Eight digits and a terminator need 9 bytes and the array has 8. The value is emptied on
  // failure, so the "2" from the call before does not stay behind.
  EXPECT_EQ(http_cookie_find("one=1; two=12345678", "two", value, sizeof value), 0);
  EXPECT_STREQ(value, "");
  char field[32];
  const char query[] = "a=1&b=x%20y&na%6De=n&p=a+b";
  EXPECT_EQ(http_form_get(field, sizeof field, query, sizeof query - 1, "b"), 1);
  EXPECT_STREQ(field, "x y");
  // The name in the query is escaped as well: "na%6De" decodes to "name", so names have to be
  // decoded before they are compared.
  EXPECT_EQ(http_form_get(field, sizeof field, query, sizeof query - 1, "name"), 1);
  EXPECT_STREQ(field, "n");
  EXPECT_EQ(http_form_get(field, sizeof field, query, sizeof query - 1, "p"), 1);
  EXPECT_STREQ(field, "a+b");
  // Only the plus variant turns a plus sign into a blank. The plain one above keeps it, while %20
  // becomes a blank in the plain one too.
  EXPECT_EQ(http_form_get_plus(field, sizeof field, query, sizeof query - 1, "p"), 1);
  EXPECT_STREQ(field, "a b");
  EXPECT_EQ(http_form_get(field, sizeof field, query, sizeof query - 1, "missing"), 0);
  // "x y" does not fit into 2 bytes. This function reports that as 2, so a caller must not take
  // every nonzero result for success.
  EXPECT_EQ(http_form_find(field, 2, query, sizeof query - 1, "b", 0), 2);
  // The length of 4 ends the input after "%2", in the middle of an escape, which is an error and
  // not literal text.
  EXPECT_EQ(http_form_decode(field, sizeof field, "ab%2", 4, 0), -1);
  // A leading blank makes " gzip" another coding.
  EXPECT_TRUE(http_server_list_has("gzip, deflate", "gzip", false, nullptr, 0));
  EXPECT_FALSE(http_server_list_has("deflate, gzip, br, zstd", "gzip", false, nullptr, 0));
  // A piece that decodes to the whole work buffer stays inside it.
  const std::string long_piece = std::string(300, 'x') + ", gzip";
  EXPECT_TRUE(http_server_list_has(long_piece.c_str(), "gzip", false, nullptr, 0) == false);
  // Without the blank after the comma the same list matches, which shows that the scan goes on
  // past the long first piece.
  EXPECT_TRUE(http_server_list_has((std::string(300, 'x') + ",gzip").c_str(), "gzip", false, nullptr, 0));
  char item[64];
  // The item name is found although its case differs, the quotes are taken off, and the blank
  // inside the quoted value stays.
  EXPECT_EQ(read_item_value(item, sizeof item, "multipart/form-data; boundary=\"abc def\"", "BOUNDARY"), 1);
  EXPECT_STREQ(item, "abc def");
}

TEST(HttpFields, CodePointAndLatin1Variants) {
  // The fields cover a two-byte character, a three-byte character with a plus sign behind it, a
  // sequence that stops after its first byte, an escape with a non-hex digit, and an empty value.
  const char text[] = "e=caf%C3%A9&u=%E2%82%AC+x&cut=%C3&bad=a%G1&empty=";
  const size_t length = sizeof text - 1;
  char32_t points[8];
  ASSERT_EQ(http_form_get_ucs4(points, 8, text, length, "e"), 1);
  EXPECT_EQ(std::u32string(points), U"caf\u00e9");
  EXPECT_EQ(http_form_get_ucs4(points, 8, text, length, "cut"), 0);  // unfinished UTF-8
  EXPECT_EQ(http_form_get_ucs4(points, 8, text, length, "bad"), 0);  // bad escape fails here
  EXPECT_EQ(http_form_get_ucs4(points, 4, text, length, "e"), 0);    // full array
  ASSERT_EQ(http_form_get_ucs4_plus(points, 8, text, length, "u"), 1);
  EXPECT_EQ(std::u32string(points), U"\u20ac x");
  // The euro sign is U+20AC, beyond what one Latin-1 byte can hold, and gives 3 here as it does in
  // the Latin-1 getters below. The e with acute accent is U+00E9 and passes.
  EXPECT_EQ(http_form_get_ucs4_strict(points, 8, text, length, "u", 0, 1), 3);
  EXPECT_EQ(http_form_get_ucs4_strict(points, 8, text, length, "e", 0, 1), 0);
  EXPECT_EQ(http_form_get_ucs4_strict(points, 8, text, length, "empty", 1, 1), 1);
  // With 0 as the flag after the name, a missing field gives 0 and an empty array. With 1 there,
  // as in the calls on "empty" and the last call of this test, the result is 1.
  EXPECT_EQ(http_form_get_ucs4_strict(points, 8, text, length, "missing", 0, 0), 0);
  EXPECT_EQ(points[0], 0u);
  char latin1[8];
  ASSERT_EQ(http_form_get_latin1(latin1, sizeof latin1, text, length, "e", 0), 0);
  EXPECT_STREQ(latin1, "caf\xe9");
  EXPECT_EQ(http_form_get_latin1(latin1, sizeof latin1, text, length, "u", 0), 3);
  // A refused value leaves the output empty, so the text of the successful call before it cannot
  // be mistaken for a result.
  EXPECT_STREQ(latin1, "");
  // Four characters and a terminator need 5 bytes, so a size of 3 gives 2, a different code from
  // the 3 for a character that Latin-1 lacks.
  EXPECT_EQ(http_form_get_latin1(latin1, 3, text, length, "e", 0), 2);
  EXPECT_EQ(http_form_get_latin1(latin1, sizeof latin1, text, length, "empty", 1), 1);
  EXPECT_EQ(http_form_get_latin1_strict(points, 8, latin1, sizeof latin1, text, length, "e", 0), 0);
  EXPECT_STREQ(latin1, "caf\xe9");
  EXPECT_EQ(http_form_get_latin1_strict(points, 8, latin1, sizeof latin1, text, length, "u", 0), 3);
  // Room in the code point array does not help: the Latin-1 copy alone is too small here, and that
  // decides the result.
  EXPECT_EQ(http_form_get_latin1_strict(points, 8, latin1, 3, text, length, "e", 0), 2);
  EXPECT_EQ(http_form_get_latin1_strict(points, 8, latin1, sizeof latin1, text, length, "missing", 1), 1);
}

TEST(HttpFields, DatesRoundTripAndTwoDigitYearsFail) {
  char text[64];
  http_format_date(text, sizeof text, 784111777);
  EXPECT_STREQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");
  time_t parsed = 0;
  // The month is written in capitals and still has to parse, to the same second that was formatted
  // above.
  ASSERT_EQ(http_parse_date("Sun, 06 NOV 1994 08:49:37 GMT", &parsed), 1);
  EXPECT_EQ(parsed, 784111777);
  EXPECT_EQ(http_parse_date("Tue, 14 Mar 23 10:00:00 GMT", &parsed), 0);
}

// --- Multipart reader ---

struct FormLog {
  // Begin and end calls in the order they came, with the aborted flag as a number at the end of
  // the end events.
  std::vector<std::string> events;
  // Data of the items run together. The reader may hand over one item in several calls, depending
  // on how the body was cut, so the number of calls is not recorded.
  std::string data;
};

// Handlers in the order form begin, item begin, data, item end, form end. The first gets the user
// pointer, and what it returns comes back as the first argument of the others. It returns the log
// itself, so each of them can write to it.
const MultipartFormCallbacks kLogCallbacks = {
    [](void* user, HTTP_SERVER_OPERATION*, uint32_t) -> void* {
      static_cast<FormLog*>(user)->events.push_back("form");
      return user;
    },
    [](void* form, HTTP_SERVER_OPERATION*, const char* name) -> void* {
      static_cast<FormLog*>(form)->events.push_back(std::string("item ") + name);
      return form;
    },
    [](void* form, HTTP_SERVER_OPERATION*, void*, const char* data, uint32_t length) {
      static_cast<FormLog*>(form)->data.append(data, length);
    },
    [](void* form, HTTP_SERVER_OPERATION*, void*, uint32_t aborted) {
      static_cast<FormLog*>(form)->events.push_back("item end " + std::to_string(aborted));
    },
    [](void* form, HTTP_SERVER_OPERATION*, uint32_t aborted) {
      static_cast<FormLog*>(form)->events.push_back("form end " + std::to_string(aborted));
    },
};

// Runs a body through the reader in pieces of the given size and returns what the callbacks saw.
// With finalise the reader is also told that nothing more will come, as when a connection ends.
FormLog read_form(const std::string& body, size_t piece, bool finalise) {
  FormLog log;
  static MultipartReader reader;
  // The reader is static and keeps the state of the previous call, so it is reset before anything
  // else is set.
  multipart_reader_reset(&reader);
  // The log's address goes into the reader, which outlives this call. It is not used after the
  // return, since the next call resets the reader and passes a new log.
  multipart_reader_begin(&reader, &kLogCallbacks, &log, static_cast<uint32_t>(body.size()));
  EXPECT_EQ(multipart_reader_set_boundary(&reader, "XyZ"), 1);
  for (size_t at = 0; at < body.size(); at += piece)
    multipart_reader_feed(&reader, body.data() + at, static_cast<uint32_t>(std::min(piece, body.size() - at)));
  if (finalise) multipart_reader_finalise(&reader);
  return log;
}

TEST(HttpMultipart, TwoItemsWithDashesInDataAndAClosingDelimiterWithoutCrLf) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--X\r\n--\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b\"\r\nContent-Type: x/y\r\n\r\n" +
      std::string(700, 'q') + "\r\n--XyZ--";
  // With pieces of 1 byte the delimiters are split at every possible place, while 4096 takes the
  // whole body in one call. The events and the data must come out the same.
  for (size_t piece : {1u, 7u, 256u, 4096u}) {
    // No finalise here: the closing delimiter alone has to end the form, although no line end
    // follows it.
    FormLog log = read_form(body, piece, false);
    EXPECT_EQ(log.events, (std::vector<std::string>{"form", "item a", "item end 0", "item f", "item end 0",
                                                    "form end 0"}))
        << piece;
    // The first item's data has line ends followed by dashes and even "--X", the start of a
    // delimiter. The reader must hand such bytes on once they turn out not to be one, and must
    // leave out the line end that belongs to the real delimiter.
    EXPECT_EQ(log.data, "1\r\n--X\r\n--" + std::string(700, 'q')) << piece;
  }
}

TEST(HttpMultipart, ABodyCutShortEndsAborted) {
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\npartial";
  FormLog log = read_form(body, 5, true);
  // Finalising closes what is still open from the inside out, first the item and then the form,
  // both with the flag at 1. A handler therefore gets an end call for each begin call even when
  // the body is cut.
  EXPECT_EQ(log.events, (std::vector<std::string>{"form", "item a", "item end 1", "form end 1"}));
}

// --- The whole server through http_demo ---

class Demo {
 public:
  // Starts http_demo in one of two ways and waits until it answers. With its own listener the demo
  // gets no port argument, and port 80 is moved to the free port through the environment.
  // Otherwise the port is passed on the command line.
  explicit Demo(bool own_listener) : port_(loopback_tcp_free_port()) {
    std::vector<std::string> arguments = {std::string(TB_BIN_DIR) + "/http_demo"};
    if (own_listener) {
      // The child takes the environment over when it starts, so the map is set before that and
      // removed right after. Left in place, it would reach the processes started later by this
      // test program.
      setenv("TB_PORT_MAP", ("80=" + std::to_string(port_)).c_str(), 1);
      arguments.push_back("--own-listener");
    } else {
      arguments.push_back("--port");
      arguments.push_back(std::to_string(port_));
    }
    child_ = std::make_unique<ChildProcess>(arguments);
    unsetenv("TB_PORT_MAP");
    // Serving once it answers; the listener binds on its own thread.
    ready_ = run("curl -s -o /dev/null --retry 50 --retry-connrefused --retry-delay 0 --retry-max-time 20 -w '%{http_code}' " +
                 url("status")) == "200";
  }
  // The constructor cannot fail a test with ASSERT, so it only stores the outcome of its wait, and
  // tests check it before they use the server.
  bool ready() const { return ready_; }
  // The slash is added here, so paths are passed without one.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  uint16_t port() const { return port_; }
  ChildProcess& child() { return *child_; }

 private:
  uint16_t port_;
  // Held by pointer because the arguments and the environment are only ready in the constructor
  // body, after the members have been initialised.
  std::unique_ptr<ChildProcess> child_;
  bool ready_ = false;
};

// The options go into the shell command unquoted, so one string can hold several of them, and
// quotes inside it work as in a shell. The body is thrown away and only the status code is
// returned.
std::string code_of(const Demo& demo, const std::string& options, const std::string& path) {
  return run("curl -s -o /dev/null -w '%{http_code}' " + options + " " + demo.url(path));
}

class HttpDemo : public ::testing::TestWithParam<bool> {};

TEST_P(HttpDemo, StatusCodesOfTheMethodTable) {
  if (!installed("curl")) GTEST_SKIP() << "curl missing";
  Demo demo(GetParam());
  ASSERT_TRUE(demo.ready());
  struct Row {
    const char* options;
    const char* path;
    const char* code;
  };
  // Here -0 makes curl speak HTTP/1.0. A method the server does not offer for a path gives 404 or
  // 405 depending on the method, and a name it does not know at all, BREW, gives 501.
  const Row rows[] = {{"", "page600", "200"},          {"-0", "page600", "200"},
                      {"", "nothing", "404"},          {"-X PUT", "page600", "404"},
                      {"-X POST", "nothing", "405"},   {"-X OPTIONS", "page600", "405"},
                      {"-X ST", "nothing", "405"},     {"-X BREW", "page600", "501"}};
  for (const Row& row : rows) EXPECT_EQ(code_of(demo, row.options, row.path), row.code) << row.options << " " << row.path;
}

// Runs the table twice: false has the demo listen on the port it is given, true uses its own
// listener.
INSTANTIATE_TEST_SUITE_P(ManagerAndOwnListener, HttpDemo, ::testing::Values(false, true));

TEST(HttpDemoPeers, KeepAliveEndsAtThe32ndRequestAndAbKeepsHttp10Alive) {
  if (!installed("curl")) GTEST_SKIP() << "curl missing";
  Demo demo(false);
  ASSERT_TRUE(demo.ready());
  std::string urls;
  // The 33 URLs go to a single curl process, which reuses its connection for as long as the server
  // allows.
  for (int i = 0; i < 33; ++i) urls += " -o /dev/null " + demo.url("page600");
  // num_connects is the number of new connections a transfer needed. The %{stderr} marker sends it
  // to the error stream and 2>&1 brings it back into the captured text.
  const std::string connects = run("curl -s -H 'Connection: keep-alive' -w '%{stderr}%{num_connects} '" + urls + " 2>&1");
  // A 1 for the first request, 31 zeros for the ones that reuse its connection, and a 1 for the
  // 33rd: the server ended the connection after 32 requests.
  std::string expected = "1 ";
  for (int i = 0; i < 31; ++i) expected += "0 ";
  expected += "1 ";
  EXPECT_EQ(connects, expected);
  if (!installed("ab")) GTEST_SKIP() << "ab missing";
  // ab speaks HTTP/1.0 and -k asks for keep-alive, here for 2000 requests over 8 connections at a
  // time.
  const std::string ab = run("ab -k -n 2000 -c 8 -s 20 " + demo.url("page600") + " 2>&1");
  EXPECT_NE(ab.find("Failed requests:        0"), std::string::npos) << ab;
  EXPECT_NE(ab.find("Complete requests:      2000"), std::string::npos) << ab;
}

TEST(HttpDemoPeers, AFourthKeepAliveClientGetsConnectionClose) {
  Demo demo(false);
  ASSERT_TRUE(demo.ready());
  // ask reads the head and then exactly Content-Length bytes of body, so the next answer on the
  // same socket starts at its own status line. It returns whether the server announced that it
  // will close.
  const std::string script =
      "import socket,sys\n"
      "port=int(sys.argv[1])\n"
      "def ask(s):\n"
      "  s.sendall(b'GET /page499 HTTP/1.1\\r\\nHost: x\\r\\nConnection: keep-alive\\r\\n\\r\\n')\n"
      "  data=b''\n"
      "  while b'\\r\\n\\r\\n' not in data: data+=s.recv(4096)\n"
      "  head,rest=data.split(b'\\r\\n\\r\\n',1)\n"
      "  n=int([l for l in head.split(b'\\r\\n') if l.lower().startswith(b'content-length')][0].split(b':')[1])\n"
      "  while len(rest)<n: rest+=s.recv(4096)\n"
      "  return b'Connection: close' in head\n"
      "held=[socket.create_connection(('127.0.0.1',port)) for i in range(3)]\n"
      "print([ask(s) for s in held])\n"
      "fourth=socket.create_connection(('127.0.0.1',port))\n"
      "print(ask(fourth))\n"
      "print([ask(s) for s in held])\n";
  setenv("S", script.c_str(), 1);
  // Three connections are kept, the fourth is served but told to close, and the first three still
  // work afterwards. The newcomer therefore does not push out a connection that is already held.
  EXPECT_EQ(run("python3 -c \"$S\" " + std::to_string(demo.port())),
            "[False, False, False]\nTrue\n[False, False, False]\n");
}

TEST(HttpDemoPeers, CompressionHeadsAndChunkedAnswers) {
  if (!installed("curl")) GTEST_SKIP() << "curl missing";
  Demo demo(false);
  ASSERT_TRUE(demo.ready());
  const std::string plain = run("curl -s " + demo.url("page600"));
  ASSERT_EQ(plain.size(), 600u);
  EXPECT_EQ(run("curl -s -H 'Accept-Encoding: gzip' --compressed " + demo.url("page600")), plain);
  // With -D - the head goes to standard output while the body is thrown away, so the search can
  // only match a header.
  EXPECT_NE(run("curl -s -D - -o /dev/null -H 'Accept-Encoding: gzip' " + demo.url("page600")).find("Content-Encoding: gzip"),
            std::string::npos);
  // With --compressed alone curl sends its own list of codings, such as the "deflate, gzip, br,
  // zstd" of the list test above, where gzip behind a blank is not recognised. The page then goes
  // out uncompressed.
  EXPECT_EQ(run("curl -s -D - -o /dev/null --compressed " + demo.url("page600")).find("Content-Encoding"),
            std::string::npos);
  // The smaller page stays uncompressed although gzip is offered in the form that works for
  // page600.
  EXPECT_EQ(run("curl -s -D - -o /dev/null -H 'Accept-Encoding: gzip' " + demo.url("page499")).find("Content-Encoding"),
            std::string::npos);
  // A HEAD request. The length of the page has to be in the head even though no body follows.
  const std::string head = run("curl -s -I " + demo.url("page600"));
  EXPECT_NE(head.find("Content-Length: 600"), std::string::npos) << head;
  const std::string chunked = "first piece\nsecond piece, a little longer\nthird\n";
  EXPECT_EQ(run("curl -s " + demo.url("chunked")), chunked);
  // HTTP/1.0 has no chunked coding, so the same page must arrive as plain bytes. Looking for the
  // blank line directly followed by the text shows that no chunk size stands in between.
  const std::string old = run("curl -s -0 -i " + demo.url("chunked"));
  EXPECT_EQ(old.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(old.find("\r\n\r\n" + chunked), std::string::npos) << old;
}

TEST(HttpDemoPeers, PostSizesAndDigest) {
  if (!installed("curl") || !installed("nc")) GTEST_SKIP() << "curl or nc missing";
  Demo demo(false);
  ASSERT_TRUE(demo.ready());
  // The header is set by hand so that curl waits for the interim answer. With -i both heads are
  // printed, the 100 first and the final 200 after it.
  const std::string continued =
      run("head -c 2048 /dev/zero | curl -s -i -H 'Expect: 100-continue' --data-binary @- " + demo.url("page600"));
  EXPECT_EQ(continued.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << continued.substr(0, 100);
  EXPECT_NE(continued.find("HTTP/1.1 200 OK"), std::string::npos);
  // 4096 bytes is exactly the limit named in the refusal below, and still accepted.
  EXPECT_EQ(run("head -c 4096 /dev/zero | curl -s -o /dev/null -w '%{http_code}' --data-binary @- " + demo.url("page600")),
            "200");
  // The -N option makes nc shut down its sending side once the input ends, while it goes on
  // reading until the server is done. The refusal is therefore captured in full.
  const std::string big = run("(printf 'POST /page600 HTTP/1.0\\r\\nContent-Length: 5000\\r\\n\\r\\n'; head -c 5000 /dev/zero) | nc -N 127.0.0.1 " +
                              std::to_string(demo.port()));
  EXPECT_NE(big.find("Form contents too big"), std::string::npos) << big;
  EXPECT_NE(big.find("5000 bytes of data were posted and the internal limit is 4096 bytes"), std::string::npos);
  // curl sends the credentials only after the server's challenge, and the code printed is that of
  // the last answer: 200 when they were accepted, 401 when they were refused again.
  EXPECT_EQ(code_of(demo, "--digest -u Mufasa:'Circle Of Life'", "secret"), "200");
  EXPECT_EQ(code_of(demo, "--digest -u Mufasa:'Circle of Life'", "secret"), "401");
}

TEST(HttpDemoPeers, MultipartFormsMatchMd5sumAndACutBodyEndsAborted) {
  if (!installed("curl")) GTEST_SKIP() << "curl missing";
  Demo demo(false);
  ASSERT_TRUE(demo.ready());
  char blob_path[] = "/tmp/http_blob_XXXXXX";
  // mkstemp replaces the six X characters in the array and opens the file, so blob_path is the
  // real name only after this call.
  const int fd = mkstemp(blob_path);
  ASSERT_GE(fd, 0);
  std::string blob;
  // The content is full of line ends followed by dashes, the bytes a delimiter starts with, so the
  // upload tests the reader on near misses.
  for (int i = 0; i < 300; ++i) blob += "line " + std::to_string(i) + "\r\n--\r\n--x";
  ASSERT_EQ(write(fd, blob.data(), blob.size()), static_cast<ssize_t>(blob.size()));
  close(fd);
  // md5sum prints 32 hex digits followed by a file name column, and only the digits are kept.
  const std::string md5 = run(std::string("md5sum < ") + blob_path).substr(0, 32);
  const std::string answer = run("curl -s -F a=1 -F f=@" + std::string(blob_path) + " " + demo.url("form"));
  unlink(blob_path);
  // The first hash is the MD5 of the single character 1. The second is checked against md5sum, so
  // it covers the file's bytes after their way through the multipart reader.
  EXPECT_EQ(answer, "item a 1 c4ca4238a0b923820dcc509a6f75849b\nitem f " + std::to_string(blob.size()) + " " + md5 +
                        "\nend 0\n");
  // Announces 999 bytes, sends 53 and closes. The item is open at that point, so its end can only
  // come from the broken connection.
  const std::string script =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
      "body=b'--B\\r\\nContent-Disposition: form-data; name=\"a\"\\r\\n\\r\\nhalf'\n"
      "s.sendall(b'POST /form HTTP/1.1\\r\\nContent-Type: multipart/form-data; boundary=B\\r\\nContent-Length: 999\\r\\n\\r\\n'+body)\n"
      "s.close()\n";
  setenv("S", script.c_str(), 1);
  (void)run("python3 -c \"$S\" " + std::to_string(demo.port()));
  // The aborted item's line comes first; the form's end closes the report.
  EXPECT_EQ(demo.child().read_line().rfind("item a ", 0), 0u);
  // The 1 is the aborted flag, where the complete form above ended with 0. The report is read from
  // the demo's output because the client has gone and cannot receive an answer.
  EXPECT_EQ(demo.child().read_line(), "end 1");
}

// --- One server in this process, on the manual clock ---

constexpr uint32_t kPageSize = 1024;

// Claims data past the page buffer's end.
int overrun_page(void*, HTTP_SERVER_OPERATION* operation) {
  uint32_t size = 0;
  char* page = http_server_get_page_buffer(operation, &size);
  // Starts 100 bytes before the end of the buffer and claims 200, so the last 100 bytes lie
  // outside it.
  return http_server_generate_page(operation, "text/html", page + size - 100, 200);
}

int hello_page(void*, HTTP_SERVER_OPERATION* operation) {
  return http_server_generate_page(operation, "text/plain", "hello", 5);
}

// Answers "TAG path=PATH query=QUERY version=V" with TAG its user value.
int echo_page(void* user, HTTP_SERVER_OPERATION* operation) {
  uint32_t path_length = 0, query_length = 0;
  const char* path = http_server_get_url(operation, &path_length);
  const char* query = http_server_get_query(operation, &query_length);
  // Path and query come as a pointer with a length, and the length is what bounds them. The query
  // pointer is null when the URL has none, which shows as a dash.
  const std::string answer = std::string(static_cast<const char*>(user)) + " path=" + std::string(path, path_length) +
                             " query=" + (query != nullptr ? std::string(query, query_length) : "-") +
                             " version=" + std::to_string(http_server_get_version(operation));
  return http_server_generate_page(operation, "text/plain", answer.data(), static_cast<int32_t>(answer.size()));
}

// Keeps the socket: the request's end must not close it.
platform_socket kept_socket = platform_socket_none;
// The socket is stored before the notification, so a test woken from its wait finds it. From here
// on the test has to close it.
int keep_page(void*, HTTP_SERVER_OPERATION* operation) {
  kept_socket = http_server_relinquish_socket(operation);
  eventually_notify();
  return 1;
}

// The server of this process: a manager on a free port, 2 operations.
uint16_t in_process_server() {
  // Built once, by the first test that asks, and shared by the later ones, which get the same
  // port. A failed start gives 0, which tests check. Counters and clock carry over from test to
  // test, so tests compare with values they read first.
  static uint16_t port = [] {
    runtime_start_for_tests();
    // Set before the manager exists, so the server's time-outs run on this clock from the start
    // and pass only when a test moves it.
    platform_clock_use_manual(1'000'000);
    TcpServiceManager* manager = tcp_service_manager_create(1, nullptr, nullptr, -1);
    if (manager == nullptr || http_server_init(manager, 2, 1, kPageSize, 64) != 1) return uint16_t{0};
    (void)http_server_add_resource_handler("overrun", 0, overrun_page, nullptr);
    (void)http_server_add_resource_handler("hello", 0, hello_page, nullptr);
    (void)http_server_add_resource_handler("status", 1, echo_page, const_cast<char*>("prefix"));
    (void)http_server_add_resource_handler("status", 0, echo_page, const_cast<char*>("exact"));
    (void)http_server_add_resource_handler("a", 1, echo_page, const_cast<char*>("a"));
    (void)http_server_add_resource_handler("keep", 0, keep_page, nullptr);
    const uint16_t chosen = loopback_tcp_free_port();
    // The port is set after the handlers have been added, so the first connection already finds
    // them.
    tcp_service_manager_set_plain_port(manager, 0, chosen, 0);
    return chosen;
  }();
  return port;
}

// Retries while the listener is still coming up. Each try uses a new socket, because one whose
// connect failed is not reliably usable again. Returns -1 when no try succeeded, otherwise a
// descriptor the caller must close.
int connect_to(uint16_t port) {
  int fd = -1;
  (void)eventually([&] {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback_socket_address(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
    close(fd);
    fd = -1;
    return false;
  });
  return fd;
}

// Collects bytes until the peer closes, an error occurs or 10 s pass without data. The three ends
// look alike to the caller, so a test that must know the connection was closed has to check that
// itself.
std::string read_to_close(int fd) {
  std::string answer;
  char buffer[4096];
  pollfd entry{fd, POLLIN, 0};
  while (poll(&entry, 1, 10'000) == 1) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  return answer;
}

std::string status_page() {
  char storage[4096];
  TextBuffer page = text_buffer_over(storage);
  http_server_status_page(&page, 0);
  // Copies the text out, because the page only refers to the storage of this call.
  return std::string(page.data, page.length);
}

TEST(HttpServerInProcess, APageClaimingBytesPastThePageBufferGets500WithoutBody) {
  const uint16_t port = in_process_server();
  ASSERT_NE(port, 0);
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /overrun HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  const std::string answer = read_to_close(fd);
  close(fd);
  // The whole answer is compared, so a single byte from the page or from behind its buffer would
  // fail the test.
  EXPECT_EQ(answer, "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n");
}

TEST(HttpServerInProcess, HalfAHeadIsClosedAt65SecondsNotBefore) {
  const uint16_t port = in_process_server();
  ASSERT_NE(port, 0);
  // Blocked calls before the peer: the manager's accept.
  ASSERT_TRUE(eventually([] { return platform_socket_get_stats().waiting_calls >= 1; }));
  // The tests share one server, so calls may already be waiting. The count is taken as a baseline
  // and one more is expected once the head is being read.
  const uint64_t idle = platform_socket_get_stats().waiting_calls;
  // Sums both operations, since it is not known which of them takes the connection. The 2 has to
  // match the number given to http_server_init.
  auto received = [] {
    uint64_t total = 0;
    for (uint32_t i = 0; i < 2; ++i) total += http_server->operations[i]->bytes_received.load();
    return total;
  };
  const uint64_t before = received();
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // 23 bytes, ending in the middle of a header name, so the head cannot be taken for complete.
  const std::string half = "GET /hello HTTP/1.1\r\nHo";
  ASSERT_EQ(send(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
  // The operation has read the half head and waits in its next receive, whose
  // deadline it took on the manual clock before counting itself as waiting.
  ASSERT_TRUE(eventually([&] {
    return received() == before + half.size() && platform_socket_get_stats().waiting_calls == idle + 1;
  }));
  // Stops one millisecond short of the time-out. The poll below then waits 100 ms of real time to
  // show that the connection is neither closed nor answered.
  platform_clock_advance_ms(http_server_receive_timeout_ms - 1);
  pollfd entry{fd, POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 100), 0) << "closed before 65 s";
  platform_clock_advance_ms(1);
  EXPECT_EQ(read_to_close(fd), "");
  // read_to_close also returns an empty text after 10 s of silence. A readable socket whose recv
  // gives 0 proves that the server really closed it.
  pollfd closed{fd, POLLIN, 0};
  ASSERT_EQ(poll(&closed, 1, 0), 1);
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0);
  close(fd);
}

// One request on a connection of its own. A failed connect returns a text that matches no expected
// answer, so it shows up in the caller's comparison.
std::string exchange(uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "no connection";
  (void)send(fd, request.data(), request.size(), 0);
  std::string answer = read_to_close(fd);
  close(fd);
  return answer;
}

// An answer without the blank line gives an empty text, the same as an answer with an empty body,
// so tests that expect no body look at the head as well.
std::string body_of(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Both operations read heads that drip in: a third connection is refused at
// once, and the heads are cut at the deadline counted from their first byte
// (here 2 s of the manual clock), after which a request is served again.
TEST(HttpServerInProcess, WhenEveryOperationReadsAHeadTheNextConnectionGets503AndHeadsEndAtTheDeadline) {
  const uint16_t port = in_process_server();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(eventually([] { return platform_socket_get_stats().waiting_calls >= 1; }));
  const uint64_t idle = platform_socket_get_stats().waiting_calls;
  // The destructor puts the normal deadline back even when an ASSERT leaves the test early.
  // Otherwise later tests on the shared server would run with 2 s.
  struct Deadline {
    Deadline() { http_server_set_head_deadline_ms(2000); }
    ~Deadline() { http_server_set_head_deadline_ms(http_server_receive_timeout_ms); }
  } deadline;
  auto received = [] {
    uint64_t total = 0;
    for (uint32_t i = 0; i < 2; ++i) total += http_server->operations[i]->bytes_received.load();
    return total;
  };
  const uint64_t before = received();
  const std::string part = "GET /hello HTTP/1.1\r\n";
  int drips[2];
  // One connection for each of the two operations, with neither head finished, so no operation is
  // left for another client.
  for (int& fd : drips) {
    fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
  }
  ASSERT_TRUE(eventually([&] {
    // Both parts must have been read and both operations must be waiting again. Only then is it
    // certain that a further connection finds none free.
    return received() == before + 2 * part.size() && platform_socket_get_stats().waiting_calls == idle + 2;
  }));
  // The clock has not moved: the refusal does not wait for it.
  EXPECT_EQ(exchange(port, "GET /hello HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain\r\n"
            "Content-Length: 13\r\n\r\nServer busy\r\n");
  // A later piece of a head does not renew its deadline.
  platform_clock_advance_ms(1000);
  // Sent at 1000 ms. Were the deadline counted from this piece, it would fall at 3000 ms, and the
  // close expected at 1000 + 999 + 1 = 2000 ms would not come.
  ASSERT_EQ(send(drips[0], "Ho", 2, 0), 2);
  ASSERT_TRUE(eventually([&] {
    return received() == before + 2 * part.size() + 2 && platform_socket_get_stats().waiting_calls == idle + 2;
  }));
  platform_clock_advance_ms(999);
  for (const int fd : drips) {
    pollfd entry{fd, POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 100), 0) << "closed before the deadline";
  }
  platform_clock_advance_ms(1);
  for (const int fd : drips) {
    EXPECT_EQ(read_to_close(fd), "");
    close(fd);
  }
  // Being served shows that the operations are free again after their heads were cut.
  EXPECT_EQ(body_of(exchange(port, "GET /hello HTTP/1.1\r\n\r\n")), "hello");
}

// A body one byte over the content buffer is refused as soon as its length is
// read, although the peer keeps the connection open (the clock does not move:
// the old way waited for the receive time-out); one of exactly the size is
// handled.
TEST(HttpServerInProcess, ABodyOneOverTheContentSizeIsRefusedAtOnce) {
  const uint16_t port = in_process_server();
  ASSERT_NE(port, 0);
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string request = "POST /hello HTTP/1.1\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'x');
  // Real time is measured with the system's steady clock, as the server's own clock stands still
  // in this test.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  pollfd entry{fd, POLLIN, 0};
  // Stops at the end of the page instead of waiting for the connection to close, so the time
  // measured is that of the refusal alone.
  while (answer.find("</html>\n") == std::string::npos && poll(&entry, 1, 10'000) == 1) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  close(fd);
  EXPECT_LT(took, std::chrono::seconds(1));
  // The refusal arrives as a page with status 200. What tells it from a handled request is its
  // text and the announced close.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("65 bytes of data were posted and the internal limit is 64 bytes"), std::string::npos)
      << answer;
  // The parentheses around the name switch off argument-dependent lookup. The std::string argument
  // would otherwise bring in std::exchange as a candidate beside the helper of this file.
  const std::string exact = (exchange)(port, "POST /hello HTTP/1.0\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'x'));
  EXPECT_EQ(body_of(exact), "hello") << exact;
}

TEST(HttpServerInProcess, ExactHandlersGoFirstAndPathsLoseTheirLeadingSlashes) {
  const uint16_t port = in_process_server();
  ASSERT_NE(port, 0);
  struct Row {
    const char* request;
    const char* body;
  };
  // "status" has a prefix handler, registered first, and an exact one, which still wins for the
  // bare path. Only the leading slashes are dropped, so "//a//b" becomes "a//b". A request line
  // without a version reports 0, and STATUS finds the handler but is passed on as written.
  const Row rows[] = {
      {"GET /status HTTP/1.1\r\n\r\n", "exact path=status query=- version=110"},
      {"GET /status/x HTTP/1.0\r\n\r\n", "prefix path=status/x query=- version=100"},
      {"GET //a//b?x=1 HTTP/1.1\r\n\r\n", "a path=a//b query=x=1 version=110"},
      {"GET /STATUS\r\n\r\n", "exact path=STATUS query=- version=0"},
  };
  for (const Row& row : rows) EXPECT_EQ(body_of(exchange(port, row.request)), row.body) << row.request;
  // HEAD: the GET's head, Content-Length included, and no body.
  const std::string head = exchange(port, "HEAD /status HTTP/1.1\r\n\r\n");
  const std::string get_body = body_of(exchange(port, "GET /status HTTP/1.1\r\n\r\n"));
  // The length is taken from a real GET of the same path, so the check follows the page if its
  // text changes.
  EXPECT_NE(head.find("Content-Length: " + std::to_string(get_body.size()) + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(body_of(head), "");
}

TEST(HttpServerInProcess, ARelinquishedSocketOutlivesItsRequest) {
  const uint16_t port = in_process_server();
  ASSERT_NE(port, 0);
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /keep HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(eventually([] { return kept_socket != platform_socket_none; }));
  // Both operations wait for connections again (status 2), and the socket
  // still carries bytes.
  ASSERT_TRUE(eventually([] {
    // The status page is polled because the operations return to waiting some time after the
    // handler is done. Only then has the request's end had its chance to close the socket.
    const std::string page = status_page();
    return page.find("0 : status=2,") != std::string::npos && page.find("1 : status=2,") != std::string::npos;
  }));
  ASSERT_EQ(platform_socket_send(kept_socket, "still here", 10), 10);
  // Zeroed and larger than the 10 bytes expected, so the received text is terminated for the
  // string comparison.
  char buffer[16] = {};
  pollfd entry{fd, POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 10'000), 1);
  EXPECT_EQ(recv(fd, buffer, sizeof buffer, 0), 10);
  EXPECT_STREQ(buffer, "still here");
  (void)platform_socket_close(kept_socket);
  close(fd);
}

}  // namespace
