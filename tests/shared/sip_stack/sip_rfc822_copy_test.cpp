// Copying a message-assembly object: the copy reads the same message from its
// own buffers and outlives the source's next message.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "shared/sip_stack/sip_rfc822_state.h"
#include "tests/shared/sip_stack/sip_log_capture.h"

namespace {

// The announced length matches the body: "v=0" is 3 bytes, CR LF 2 and "s=-" 3, which makes 8. The
// array also holds a terminating zero, so callers pass sizeof kInvite - 1.
constexpr char kInvite[] =
    "INVITE sip:b@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK77\r\n"
    "CSeq: 4 INVITE\r\n"
    "Content-Length: 8\r\n"
    "\r\n"
    "v=0\r\ns=-";

constexpr char kBye[] = "BYE sip:c@example.org SIP/2.0\r\nCSeq: 5 BYE\r\nContent-Length: 0\r\n\r\n";

// Addresses are compared as integers because ordering pointers into different objects has no
// specified result. The range is half open: the byte just behind the object does not count.
bool pointsInto(const Rfc822State& state, const char* text) {
  auto at = reinterpret_cast<uintptr_t>(text);
  auto start = reinterpret_cast<uintptr_t>(&state);
  return at >= start && at < start + sizeof(Rfc822State);
}

class Rfc822Copy : public ::testing::Test {
 protected:
  SipLogCapture log;
  std::unique_ptr<Rfc822State> source = std::make_unique<Rfc822State>();
  std::unique_ptr<Rfc822State> copy = std::make_unique<Rfc822State>();
};

TEST_F(Rfc822Copy, a_copy_reads_the_whole_message_from_its_own_buffers) {
  ASSERT_EQ(source->feedWhole(kInvite, sizeof kInvite - 1), int32_t{sizeof kInvite - 1});
  ASSERT_EQ(source->currentState(), Rfc822State::complete_message);
  copy->copyFrom(*source);
  // The source's next message must not change the copy.
  source->reset();
  ASSERT_GT(source->feedWhole(kBye, sizeof kBye - 1), 0);

  EXPECT_TRUE(copy->isComplete());
  EXPECT_EQ(copy->currentState(), Rfc822State::complete_message);
  // The request line counts as an item too, split at its first blank into "INVITE" and the rest,
  // so three header lines give 4 items.
  ASSERT_EQ(copy->itemCount(), 4u);
  const HeaderText* items = copy->headerItems();
  EXPECT_STREQ(items[0].name, "INVITE");
  EXPECT_STREQ(items[0].value, "sip:b@example.com SIP/2.0");
  EXPECT_STREQ(items[1].name, "Via");
  EXPECT_STREQ(items[1].value, "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK77");
  EXPECT_STREQ(items[2].value, "4 INVITE");
  // Equal text alone would not show whose buffer is read, so each pointer must also lie within the
  // copy.
  for (uint32_t i = 0; i < copy->itemCount(); ++i) {
    EXPECT_TRUE(pointsInto(*copy, items[i].name)) << i;
    EXPECT_TRUE(pointsInto(*copy, items[i].value)) << i;
  }
  EXPECT_EQ(copy->contentLength(), 8u);
  EXPECT_EQ(copy->bodyReceived(), 8u);
  EXPECT_STREQ(copy->body(), "v=0\r\ns=-");
}

TEST_F(Rfc822Copy, the_copy_keeps_its_own_parser_and_pool_flag) {
  ASSERT_GT(source->feedWhole(kBye, sizeof kBye - 1), 0);
  // The two flags are set to opposite values, so a copyFrom that carried the flag over would show.
  source->inUse = true;
  copy->inUse = false;
  copy->copyFrom(*source);
  EXPECT_FALSE(copy->inUse);
  // Its own parser still takes a message of its own.
  copy->reset();
  ASSERT_EQ(copy->feedWhole(kInvite, sizeof kInvite - 1), int32_t{sizeof kInvite - 1});
  EXPECT_STREQ(copy->headerItems()[0].name, "INVITE");
  EXPECT_STREQ(source->headerItems()[0].name, "BYE");
}

TEST_F(Rfc822Copy, a_failed_message_copies_its_state) {
  // Content-Length announces 2 bytes but "abc" has 3, so feedWhole has one left over and ends in
  // invalid.
  static constexpr char kLong[] = "BYE sip:c@example.org SIP/2.0\r\nContent-Length: 2\r\n\r\nabc";
  source->feedWhole(kLong, sizeof kLong - 1);
  ASSERT_EQ(source->currentState(), Rfc822State::invalid);
  copy->copyFrom(*source);
  EXPECT_EQ(copy->currentState(), Rfc822State::invalid);
  EXPECT_STREQ(copy->headerItems()[0].name, "BYE");
}

}  // namespace
