// Message assembly: a SIP message fed whole or in pieces becomes its items and
// body; over-long heads and bodies, unreadable lines and left-over bytes end in
// their error states.
#include "shared/sip_stack/sip_rfc822_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/shared/sip_stack/sip_log_capture.h"
#include "tests/shared/sip_stack/sip_stack_fixture.h"

namespace {

using sip_stack_test::kInvite;
using sip_stack_test::kOkWithSdp;

class Rfc822StateTest : public ::testing::Test {
 protected:
  SipLogCapture log;
  std::unique_ptr<Rfc822State> state = std::make_unique<Rfc822State>();

  // Returns what the parser returns: the number of bytes it took, which may be fewer than offered,
  // or -1 when a line cannot be parsed.
  int32_t feed(const std::string& bytes) {
    return state->feed(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
};

// Joins name and value with a bar so that one comparison checks both. The index must be below
// itemCount().
std::string item(const Rfc822State& state, uint32_t index) {
  return std::string(state.headerItems()[index].name) + "|" + state.headerItems()[index].value;
}

// Splitting the input must not matter: every single byte is accepted with a return of 1, and the
// result is the same items and body. The second half runs on the same object, which needs reset()
// first to drop the finished message.
TEST_F(Rfc822StateTest, a_message_fed_byte_by_byte_equals_the_message_fed_whole) {
  std::string message = kOkWithSdp;
  for (char c : message) ASSERT_EQ(state->feed(&c, 1), 1);
  EXPECT_EQ(state->currentState(), Rfc822State::complete_message);
  EXPECT_TRUE(state->isComplete());
  ASSERT_EQ(state->itemCount(), 8u);
  EXPECT_EQ(item(*state, 0), "SIP/2.0|200 OK");
  EXPECT_EQ(item(*state, 7), "Content-Length|35");
  EXPECT_EQ(state->contentLength(), 35u);
  EXPECT_EQ(state->bodyReceived(), 35u);
  EXPECT_STREQ(state->body(), "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n");

  state->reset();
  EXPECT_EQ(state->currentState(), Rfc822State::incomplete);
  EXPECT_EQ(state->itemCount(), 0u);
  ASSERT_EQ(feed(message), static_cast<int32_t>(message.size()));
  EXPECT_EQ(state->currentState(), Rfc822State::complete_message);
  EXPECT_EQ(item(*state, 3), "To|<sip:b@example.com>;tag=x");
}

TEST_F(Rfc822StateTest, a_message_without_body_completes_at_its_empty_line) {
  ASSERT_GT(feed(kInvite), 0);
  EXPECT_EQ(state->currentState(), Rfc822State::complete_message);
  EXPECT_EQ(state->itemCount(), 5u);
  EXPECT_STREQ(state->body(), "");
}

// "l" is SIP's short form of Content-Length. If it were not recognised, the message would end at
// the empty line and "hello" would not become its body.
TEST_F(Rfc822StateTest, the_compact_content_length_announces_the_body) {
  ASSERT_GT(feed("MESSAGE sip:a SIP/2.0\r\nl: 5\r\n\r\nhello"), 0);
  EXPECT_EQ(state->currentState(), Rfc822State::complete_message);
  EXPECT_STREQ(state->body(), "hello");
}

// The empty line ends the head even when no line came before it. Both bytes are consumed and the
// message counts as complete, so a reader must check itemCount() before it touches item 0.
TEST_F(Rfc822StateTest, a_bare_cr_lf_completes_with_no_items) {
  EXPECT_EQ(feed("\r\n"), 2);
  EXPECT_EQ(state->currentState(), Rfc822State::complete_message);
  EXPECT_EQ(state->itemCount(), 0u);
  EXPECT_TRUE(log.contains(log_level_trace, "No headers found in SIP message"));
}

// A start line is split at a blank and a header at its colon. With neither there is no name to cut
// off, and this is the case where feed returns -1 instead of a byte count.
TEST_F(Rfc822StateTest, a_line_without_blank_or_colon_fails_the_parse) {
  EXPECT_EQ(feed("NOSEPARATOR\r\n"), -1);
  EXPECT_EQ(state->currentState(), Rfc822State::parse_failed);
}

// The body is read back as a C string, so 8191 bytes and the terminating zero make 8192. One more
// body byte is refused.
TEST_F(Rfc822StateTest, a_body_of_8191_bytes_fits_and_8192_does_not) {
  std::string head = "SIP/2.0 200 OK\r\nContent-Length: ";
  std::string fits = head + "8191\r\n\r\n" + std::string(8191, 'x');
  ASSERT_GT(feed(fits), 0);
  EXPECT_EQ(state->currentState(), Rfc822State::complete_message);
  EXPECT_EQ(std::string(state->body()).size(), 8191u);

  state->reset();
  std::string too_large = head + "8192\r\n\r\n" + std::string(8192, 'x');
  // The return value is still positive here. Only currentState() tells that the message was lost,
  // so callers must not take a positive count for success.
  ASSERT_GT(feed(too_large), 0);
  EXPECT_EQ(state->currentState(), Rfc822State::internal_error);
  EXPECT_FALSE(state->isComplete());
  EXPECT_TRUE(log.contains(log_level_error, "SIP message too large"));
}

// The head is 39 bytes long (16 + 21 + 2) and 120 follow, 159 in all. Both calls take 39 + 100 =
// 139 and return that; they differ only in the state they leave behind.
TEST_F(Rfc822StateTest, bytes_behind_a_whole_message_are_a_body_longer_than_announced) {
  std::string message = "SIP/2.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(120, 'b');
  // A stream leaves them to the next message...
  EXPECT_EQ(feed(message), static_cast<int32_t>(message.size() - 20));
  EXPECT_EQ(state->currentState(), Rfc822State::complete_message);
  // ...a datagram has no next message.
  state->reset();
  EXPECT_EQ(state->feedWhole(message.data(), static_cast<uint32_t>(message.size())),
            static_cast<int32_t>(message.size() - 20));
  EXPECT_EQ(state->currentState(), Rfc822State::invalid);
  EXPECT_TRUE(log.contains(log_level_error, "SIP message payload too long"));
}

// The request line and 50 headers are 51 lines, one more than fits. The first 50 items stay
// readable, but the state is an error.
TEST_F(Rfc822StateTest, more_than_50_lines_are_an_internal_error) {
  std::string message = "OPTIONS sip:a SIP/2.0\r\n";
  for (int i = 0; i < 50; ++i) message += "X-Header-" + std::to_string(i) + ": v\r\n";
  message += "\r\n";
  ASSERT_GT(feed(message), 0);
  EXPECT_EQ(state->itemCount(), 50u);
  EXPECT_EQ(state->currentState(), Rfc822State::internal_error);
  EXPECT_TRUE(log.contains(log_level_warning, "Too many lines in incoming PDU"));
}

// A single header of 9000 bytes is enough: the limit is on the size of the head, not only on its
// number of lines.
TEST_F(Rfc822StateTest, a_head_larger_than_the_line_buffer_is_an_internal_error) {
  std::string message = "OPTIONS sip:a SIP/2.0\r\nX-Long: " + std::string(9000, 'v') + "\r\n\r\n";
  ASSERT_GT(feed(message), 0);
  EXPECT_EQ(state->currentState(), Rfc822State::internal_error);
  EXPECT_TRUE(log.contains(log_level_warning, "Size of incoming PDU too large"));
}

// With 5 of 10 announced bytes the state stays incomplete, and the next feed continues the same
// body. A reset between the two would lose the first half.
TEST_F(Rfc822StateTest, a_body_still_arriving_leaves_the_message_incomplete) {
  ASSERT_GT(feed("SIP/2.0 200 OK\r\nContent-Length: 10\r\n\r\n12345"), 0);
  EXPECT_EQ(state->currentState(), Rfc822State::incomplete);
  ASSERT_GT(feed("67890"), 0);
  EXPECT_EQ(state->currentState(), Rfc822State::complete_message);
  EXPECT_STREQ(state->body(), "1234567890");
}

}  // namespace
