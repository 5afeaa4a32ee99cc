// Our head parser reading what a real HTTP client (curl) sends, over our own
// socket layer; curl then reads our answer.
#include "shared/misc/header_parser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "tests/support/child_process.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

struct Request {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string body;
  bool body_complete = false;
};

// Plays a server for a single request: it listens on loopback, starts curl, feeds what arrives to
// the parser until head and body are in, then answers and reads what curl printed. The socket must
// be listening before curl starts, or the connection would be refused.
TEST(HeaderParserExchange, parses_a_curl_request_and_curl_reads_the_answer) {
  platform_socket listener = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::tcp);
  // Port 0 lets the system pick a free port, which is read back below for curl's URL.
  ASSERT_TRUE(platform_socket_bind(listener, platform_socket_address_v4(kLoopback, 0)));
  ASSERT_TRUE(platform_socket_listen(listener, 1));
  sockaddr_storage address{};
  ASSERT_TRUE(platform_socket_local_address(listener, &address));
  const std::string port = std::to_string(platform_socket_address_port(address));

  // --noproxy keeps proxy settings from the environment out of the way, and --max-time ends curl
  // if the exchange hangs. The two blanks in X-Test check that blanks before a value are skipped.
  ChildProcess curl({"curl", "-s", "--noproxy", "*", "--max-time", "20", "-H", "X-Test:  spaced value",
                     "--data-binary", "body=1", "http://127.0.0.1:" + port + "/path?q=1"});
  ASSERT_TRUE(curl.started());
  platform_socket connection = platform_socket_accept(listener, nullptr);
  ASSERT_NE(connection, platform_socket_none);
  ASSERT_TRUE(platform_socket_set_receive_timeout_ms(connection, 20'000));

  std::vector<char> buffer(4096);
  HeaderParser* parser = header_parser_create(20, buffer.data(), static_cast<uint32_t>(buffer.size()));
  Request request;
  // The callback for the end of the head is left null; the loop below asks the parser instead. The
  // other one appends each piece of body to the Request given to header_parser_reset.
  header_parser_callbacks callbacks{nullptr, [](void* user, const char* data, uint32_t length) {
                                      static_cast<Request*>(user)->body.append(data, length);
                                      return 0;
                                    }};
  header_parser_reset(parser, &callbacks, &request);
  uint32_t content_length = 0;
  for (;;) {
    char chunk[64];  // small reads, so the head arrives in pieces
    long length = platform_socket_recv(connection, chunk, sizeof chunk);
    ASSERT_GT(length, 0) << platform_socket_error_name(platform_socket_last_error());
    // The whole chunk must be consumed, because nothing follows the 6 body bytes of this request.
    ASSERT_EQ(header_parser_feed(parser, chunk, static_cast<uint32_t>(length)), length);
    // A complete head is not enough to stop: the body may still be on its way, so the loop also
    // waits until the collected bytes match Content-Length.
    if (header_parser_get_headers(parser, nullptr, nullptr, nullptr) &&
        header_parser_get_content_length(parser, &content_length) && request.body.size() == content_length)
      break;
  }
  const HeaderText* table = nullptr;
  uint32_t count = 0;
  header_parser_get_headers(parser, &table, &count, nullptr);
  std::map<std::string, std::string> headers;
  // Entry 0 is the request line, split at its first blank, so the headers start at 1.
  for (uint32_t i = 1; i < count; ++i) headers[table[i].name] = table[i].value;
  EXPECT_STREQ(table[0].name, "POST");
  EXPECT_STREQ(table[0].value, "/path?q=1 HTTP/1.1");
  EXPECT_EQ(headers["Host"], "127.0.0.1:" + port);
  EXPECT_EQ(headers["User-Agent"].rfind("curl/", 0), 0u) << headers["User-Agent"];
  EXPECT_EQ(headers["Accept"], "*/*");
  EXPECT_EQ(headers["X-Test"], "spaced value");
  EXPECT_EQ(headers["Content-Length"], "6");
  EXPECT_EQ(headers["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(request.body, "body=1");
  header_parser_free(parser);

  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  EXPECT_EQ(platform_socket_send(connection, answer.data(), answer.size()), static_cast<long>(answer.size()));
  (void)platform_socket_close(connection);
  EXPECT_EQ(curl.read_all(), "ok");
  EXPECT_EQ(curl.wait(), 0);
  (void)platform_socket_close(listener);
}

}  // namespace
