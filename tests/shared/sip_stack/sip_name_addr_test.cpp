// Name-addr values, host and user, and the name-addr writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_utils.h"
#include "tests/shared/sip_stack/sip_log_capture.h"

namespace {

struct NameAddrCase {
  const char* value;
  bool ok;
  const char* display;  // "(unset)" when left untouched
  const char* uri;      // "(unset)" when left untouched
  const char* logged;   // "" for none expected
};

// A value without angle brackets is taken whole as the URI, parameters included, and the display
// name stays untouched. With brackets the display name is written even if empty, and what follows
// ">" is ignored. Quotes around the name are removed, but backslashes inside it stay. "x >
// <sip:late@h>" fails because no "<" comes before its first ">".
const NameAddrCase kNameAddrCases[] = {
    {"\"Alice Smith\" <sip:alice@example.com>;tag=88", true, "Alice Smith", "sip:alice@example.com", ""},
    {"Bob <sip:bob@example.com>", true, "Bob", "sip:bob@example.com", ""},
    {"  <sip:x@y>  ", true, "", "sip:x@y", ""},
    {"sip:carol@example.com;tag=1", true, "(unset)", "sip:carol@example.com;tag=1", ""},
    {"\"A \\\"quoted\\\" name\" <sip:q@h>", true, "A \\\"quoted\\\" name", "sip:q@h", ""},
    // The "<" that opens the URI is the last one before ">".
    {"\"a<b\" <sip:lt@h>", true, "a<b", "sip:lt@h", ""},
    {"<sip:open", false, "(unset)", "(unset)", "Malformed URI in header field"},
    {"x > <sip:late@h>", false, "(unset)", "(unset)", "Malformed URI in header field"},
    {"sip:h>", false, "(unset)", "(unset)", "Malformed URI in header field"},
    {"Name <>", false, "(unset)", "(unset)", "Zero-length URI in header field"},
    {"", false, "(unset)", "(unset)", "Zero-length URI in header field"},
};

TEST(SipNameAddr, display_names_and_uris) {
  for (const NameAddrCase& c : kNameAddrCases) {
    SCOPED_TRACE(c.value);
    SipLogCapture log;
    // The marker text distinguishes an output left alone from one set to an empty string.
    char display[64] = "(unset)";
    char uri[64] = "(unset)";
    const bool ok = extractNameAddr(c.value, display, sizeof display, uri, sizeof uri);
    EXPECT_EQ(ok, c.ok);
    EXPECT_STREQ(display, c.display);
    EXPECT_STREQ(uri, c.uri);
    // This trace line is expected for each value, including those that are rejected.
    EXPECT_TRUE(log.contains(log_level_trace, std::string("Extracting URI from \"") + c.value + "\""));
    // With an empty `logged` nothing further is asserted about the log.
    if (c.logged[0] != '\0') {
      EXPECT_TRUE(log.contains(c.logged));
    }
  }
}

// A display name that does not fit is only traced and its buffer left as it was, while a URI that
// does not fit makes the call fail.
TEST(SipNameAddr, outputs_that_do_not_fit) {
  SipLogCapture log;
  char display[4] = "-";
  // "sip:a@b" is 7 characters and fills this exactly with its NUL; the 9 characters of "sip:abc@d"
  // do not fit.
  char uri[8] = "-";
  EXPECT_TRUE(extractNameAddr("\"Long Name\" <sip:a@b>", display, sizeof display, uri, sizeof uri));
  EXPECT_STREQ(display, "-");
  EXPECT_STREQ(uri, "sip:a@b");
  EXPECT_TRUE(log.contains(log_level_trace, "Unable to extract display name from URI - too long"));
  EXPECT_FALSE(extractNameAddr("<sip:abc@d>", display, sizeof display, uri, sizeof uri));
  EXPECT_TRUE(log.contains(log_level_warning, "URI too long in header field"));
  // Only the display name asked for: the URI is not examined.
  EXPECT_TRUE(extractNameAddr("Al <sip:abcdefghijk@h>", display, sizeof display, nullptr, 0));
  EXPECT_STREQ(display, "Al");
}

// The scheme is matched without regard to case, and the last "@" separates user from host, so
// "a@b@host" has the user "a@b". Without an "@" the whole rest is the host and `user` is not
// written.
TEST(SipNameAddr, host_and_user) {
  char user[16] = "-", host[16] = "-";
  EXPECT_TRUE(extractHostAndUser("SIP:alice@example.com", user, sizeof user, host, sizeof host));
  EXPECT_STREQ(user, "alice");
  EXPECT_STREQ(host, "example.com");
  // Put back to the marker, so that a user left from the previous call cannot pass for a result of
  // the next.
  std::strcpy(user, "-");
  EXPECT_TRUE(extractHostAndUser("sips:a@b@host", user, sizeof user, host, sizeof host));
  EXPECT_STREQ(user, "a@b");
  EXPECT_STREQ(host, "host");
  std::strcpy(user, "-");
  EXPECT_TRUE(extractHostAndUser("justhost", user, sizeof user, host, sizeof host));
  EXPECT_STREQ(user, "-");
  EXPECT_STREQ(host, "justhost");

  SipLogCapture log;
  // A missing or overlong user is only traced and the call still succeeds; a missing or overlong
  // host gives a warning and false.
  EXPECT_TRUE(extractHostAndUser("@host", user, sizeof user, host, sizeof host));
  EXPECT_TRUE(log.contains(log_level_trace, "Zero-length username in header field"));
  EXPECT_TRUE(extractHostAndUser("averyveryverylonguser@host", user, sizeof user, host, sizeof host));
  EXPECT_STREQ(user, "-");
  EXPECT_TRUE(log.contains(log_level_trace, "username too long in header field"));
  EXPECT_FALSE(extractHostAndUser("user@", user, sizeof user, host, sizeof host));
  EXPECT_TRUE(log.contains(log_level_warning, "Zero-length address in header field"));
  EXPECT_FALSE(extractHostAndUser("u@averyveryverylonghost", user, sizeof user, host, sizeof host));
  EXPECT_TRUE(log.contains(log_level_warning, "address too long in header field"));
}

// stripName() shortens `text` in place to what follows the last "@". It returns true if there was
// an "@" to strip at, whether or not the user was copied.
TEST(SipNameAddr, strip_name_keeps_short_users_only) {
  SipLogCapture log;
  char text[32] = "bob@host";
  char user[8] = "-";
  EXPECT_TRUE(stripName(text, user, sizeof user));
  EXPECT_STREQ(text, "host");
  EXPECT_STREQ(user, "bob");
  EXPECT_TRUE(log.contains(log_level_error, "In sip_utils stripName! This leaks memory!"));
  std::strcpy(text, "alice@a@host");
  std::strcpy(user, "-");
  EXPECT_TRUE(stripName(text, user, sizeof user));
  EXPECT_STREQ(text, "host");
  // "alice@a" has 7 characters and is not copied into the 8-byte buffer, yet the text has been
  // stripped to the host.
  EXPECT_STREQ(user, "-");
  std::strcpy(text, "host");
  EXPECT_FALSE(stripName(text, user, sizeof user));
  EXPECT_STREQ(text, "host");
}

TEST(SipNameAddr, name_addr_writer) {
  SipUri uri;
  initSipUri(&uri, 5070);
  std::strcpy(uri.user, "alice");
  std::strcpy(uri.host, "192.0.2.1");
  char storage[128];
  TextBuffer buffer = text_buffer_over(storage);
  // The port is written because initSipUri() set it to 5070.
  writeNameAddr(&buffer, uri, "Alice", SipLineEnd::crlf);
  EXPECT_STREQ(storage, "\"Alice\" <sip:alice@192.0.2.1:5070>\r\n");

  // Without a user the "@" goes too, port 0 drops the ":port", and an empty display name drops its
  // quotes and the space.
  uri.user[0] = '\0';
  uri.port = 0;
  // A new buffer over the same storage starts writing at the front again.
  buffer = text_buffer_over(storage);
  writeNameAddr(&buffer, uri, "", SipLineEnd::none);
  EXPECT_STREQ(storage, "<sip:192.0.2.1>");
}

}  // namespace
