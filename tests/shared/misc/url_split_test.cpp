/*
 * Checks how a URL text is split into a secure flag, a host, a port and a decoded path, and which
 * texts are refused. Each test starts from a record filled with marker values, so that a refusal
 * can be shown to leave the outputs as they were. The remaining tests pin the buffer limit and the
 * explicit length argument.
 */
#include "shared/misc/url_split.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// `url` points into this object's own arrays, so a copy of a Split would still write to the arrays
// of the original.
struct Split {
  char host[32] = "untouched";
  char path[32] = "untouched";
  url_record url{true, 7, host, sizeof host, path, sizeof path};
};

TEST(UrlSplit, scheme_host_port_and_decoded_path) {
  struct Case {
    const char* text;
    bool secure;
    uint16_t port;
    const char* host;
    const char* path;
  };
  // Without a port the scheme decides: 80 for http, 443 for https; an explicit 0 stays 0. The path
  // loses its first slash and keeps the query. Colons within brackets belong to the host, and the
  // brackets stay in it.
  constexpr Case kCases[] = {
      {"http://example.com/index.html", false, 80, "example.com", "index.html"},
      {"HTTPS://Example.com/", true, 443, "Example.com", ""},
      {"hTTp://h:8080/a%20b?q=1", false, 8080, "h", "a b?q=1"},
      {"https://h:0/x", true, 0, "h", "x"},
      {"http://[::1]:81/p", false, 81, "[::1]", "p"},
      {"http://[fe80::1]/p", false, 80, "[fe80::1]", "p"},
      {"http://h//double", false, 80, "h", "/double"},
  };
  for (const Case& c : kCases) {
    Split split;
    ASSERT_EQ(url_split_string(&split.url, c.text), kUrlSplitOk) << c.text;
    EXPECT_EQ(split.url.secure, c.secure) << c.text;
    EXPECT_EQ(split.url.port, c.port) << c.text;
    EXPECT_STREQ(split.host, c.host) << c.text;
    EXPECT_STREQ(split.path, c.path) << c.text;
  }
}

TEST(UrlSplit, refuses_what_it_does_not_understand_and_writes_nothing) {
  for (const char* text :
       {"ftp://h/x", "http:/h/x", "http//h/x", "http://h", "http://h:80", "http:///x",
        "http://:80/x", "http://h:/x", "http://h:8x/x", "http://h:65536/x", "xhttp://h/x", "",
        "://h/x", "http://host-name-that-is-far-too-long.example/x",
        "http://h/path-that-is-far-too-long-to-fit-in-32"}) {
    Split split;
    // The slash after the host is required, host and port text must not be empty when their place
    // is marked, and a port must be digits up to 65535.
    EXPECT_EQ(url_split_string(&split.url, text), kUrlSplitNotUnderstood) << text;
    EXPECT_STREQ(split.host, "untouched") << text;
    EXPECT_STREQ(split.path, "untouched") << text;
    EXPECT_EQ(split.url.port, 7) << text;
  }
}

TEST(UrlSplit, host_must_be_shorter_than_its_buffer) {
  Split split;
  // 31 characters and the terminator fill the 32 bytes exactly.
  const char exact[] = "http://0123456789012345678901234567890/x";  // 31-character host
  EXPECT_EQ(url_split_string(&split.url, exact), kUrlSplitOk);
  const char over[] = "http://01234567890123456789012345678901/x";  // 32 characters
  EXPECT_EQ(url_split_string(&split.url, over), kUrlSplitNotUnderstood);
}

TEST(UrlSplit, reads_only_length_bytes) {
  Split split;
  const char text[] = "http://h/abc";
  ASSERT_EQ(url_split(&split.url, text, std::strlen(text) - 2), kUrlSplitOk);
  EXPECT_STREQ(split.path, "a");
  EXPECT_EQ(url_split(&split.url, text, 8), kUrlSplitNotUnderstood);  // "http://h"
}

}  // namespace
