// Response header sets: the chained block buffer, the copy of a request's
// headers with the received address (checked against RFC 3261's own example
// response), the three-block limit and the Accept line.
#include "shared/sip_stack/sip_response_headers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/misc/free_list_pool.h"
#include "shared/misc/text_buffer.h"
#include "shared/sip_stack/sip_rfc822_state.h"
#include "tests/shared/sip_stack/sip_log_capture.h"

namespace {

// 192.0.2.1 in host order.
constexpr uint32_t kAliceAddress = 0xC0000201;

// The scratch string is as large as a full chain plus one byte for the terminator that read
// writes. The count read returns leaves that terminator out, so the resize trims the string to the
// stored text.
std::string readAll(const MessageBuffer& buffer) {
  std::string text(message_buffer_block_limit * message_buffer_block_capacity + 1, '\0');
  text.resize(buffer.read(text.data(), text.size()));
  return text;
}

// Gives each test a private pool and one buffer bound to it, and ends by proving that no block
// leaked.
class MessageBufferTest : public ::testing::Test {
 protected:
  SipLogCapture log;
  // Four blocks is one more than a chain may hold, so a refusal at three blocks comes from the
  // chain limit and not from an empty pool.
  FreeListPool* pool = free_list_pool_create(message_buffer_block_bytes, 4);
  MessageBuffer buffer;

  void SetUp() override {
    ASSERT_NE(pool, nullptr);
    buffer.init(pool);
  }
  void TearDown() override {
    // The buffer has to give up its blocks first. Any block it still held would make one of the
    // four pops below return null.
    buffer.clear();
    // Every block came back: the pool gives all four again.
    void* blocks[4];
    for (void*& block : blocks) EXPECT_NE(block = free_list_pool_pop(pool), nullptr);
    free_list_pool_free(pool);
  }
};

TEST_F(MessageBufferTest, text_runs_across_blocks_and_reads_back_whole) {
  const std::string first(2000, 'a');
  const std::string second(100, 'b');
  ASSERT_TRUE(buffer.append(first.c_str()));
  EXPECT_EQ(buffer.blockCount(), 1u);
  // With 2040 bytes to a block, the first text leaves 40 free, so 100 more characters have to open
  // a second block.
  ASSERT_TRUE(buffer.append(second.c_str()));
  EXPECT_EQ(buffer.blockCount(), 2u);
  EXPECT_EQ(buffer.length(), 2100u);
  EXPECT_EQ(readAll(buffer), first + second);

  char small[11];
  // Eleven bytes hold ten characters and the terminator. The result counts what was copied, not
  // the 2100 characters stored.
  EXPECT_EQ(buffer.read(small, sizeof small), 10u);
  EXPECT_STREQ(small, "aaaaaaaaaa");

  char text[3000];
  TextBuffer out = text_buffer_over(text);
  buffer.writeTo(&out);
  EXPECT_EQ(std::string(text), first + second);
}

TEST_F(MessageBufferTest, a_fourth_block_is_refused_and_the_chain_kept) {
  const std::string full(3 * message_buffer_block_capacity, 'x');
  ASSERT_TRUE(buffer.append(full.c_str()));
  EXPECT_EQ(buffer.blockCount(), 3u);
  // The pool still has a free block here, so it is the limit that refuses. The length check after
  // it shows that the failed append left the full chain as it was.
  EXPECT_FALSE(buffer.append("y"));
  EXPECT_EQ(buffer.length(), full.size());
  // Empty text needs no room, so it succeeds even on a chain that can take nothing more.
  EXPECT_TRUE(buffer.append(""));
}

TEST_F(MessageBufferTest, an_empty_pool_refuses_and_takes_no_block) {
  MessageBuffer other;
  other.init(pool);
  const std::string two(message_buffer_block_capacity + 1, 'o');
  ASSERT_TRUE(other.append(two.c_str()));  // two of the four blocks
  ASSERT_TRUE(buffer.append("z"));          // the third
  const std::string needs_two(2 * message_buffer_block_capacity, 'n');
  // One stored character plus 4080 makes 4081, which needs three blocks. The buffer owns one and
  // the pool has one left, so the append must fail as a whole: neither the last block nor part of
  // the text may stay in the chain.
  EXPECT_FALSE(buffer.append(needs_two.c_str()));  // needs two more, one left
  EXPECT_EQ(buffer.blockCount(), 1u);
  EXPECT_EQ(readAll(buffer), "z");
  // Returning these two blocks lets the same append succeed, and the teardown needs them back as
  // well.
  other.clear();
  EXPECT_TRUE(buffer.append(needs_two.c_str()));
  EXPECT_EQ(buffer.blockCount(), 3u);
}

TEST_F(MessageBufferTest, init_on_a_filled_buffer_gives_its_blocks_back) {
  const std::string two(message_buffer_block_capacity + 1, 'o');
  ASSERT_TRUE(buffer.append(two.c_str()));
  // Calling init again must release the chain, not just forget it. Otherwise two blocks would be
  // missing when the teardown counts them.
  buffer.init(pool);
  EXPECT_EQ(buffer.blockCount(), 0u);
  EXPECT_EQ(readAll(buffer), "");
  // The teardown takes all four blocks from the pool.
}

TEST(MessageBufferUnbound, without_a_pool_every_append_fails) {
  MessageBuffer buffer;
  buffer.init(nullptr);
  EXPECT_FALSE(buffer.append("Via: x\r\n"));
  char text[4] = "old";
  // Even with nothing to copy, read terminates the output, so the old contents do not survive.
  EXPECT_EQ(buffer.read(text, sizeof text), 0u);
  EXPECT_STREQ(text, "");
}

// Runs real request text through the parser and into a header set that draws on the shared
// response pool. The pool must exist before a set is filled, and the set must be released before
// the blocks in use are counted and the pool is destroyed.
class ResponseHeadersTest : public ::testing::Test {
 protected:
  SipLogCapture log;
  std::unique_ptr<Rfc822State> state = std::make_unique<Rfc822State>();
  ResponseHeaders headers;

  void SetUp() override { ASSERT_TRUE(createResponseBufferPool(8)); }
  void TearDown() override {
    headers.release();
    EXPECT_EQ(responseBufferBlocksInUse(), 0u);
    destroyResponseBufferPool();
  }

  // Parses one request and copies its headers, with source as the sender's address in host order.
  // The reset lets a test call this repeatedly. The parser must consume every byte, so a malformed
  // sample shows up here and not as an odd copy result.
  bool copy(const std::string& bytes, uint32_t source) {
    state->reset();
    EXPECT_EQ(state->feedWhole(bytes.data(), static_cast<uint32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    return headers.copyRequestHeaders(state->headerItems(), state->itemCount(), source);
  }
};

// RFC 3261 section 4, F1, and the header lines its 200 OK (F9) answers with at
// Alice's own hop.
TEST_F(ResponseHeadersTest, the_rfc3261_example_copies_with_its_received_address) {
  ASSERT_TRUE(copy("INVITE sip:bob@biloxi.com SIP/2.0\r\n"
                   "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds\r\n"
                   "Max-Forwards: 70\r\n"
                   "To: Bob <sip:bob@biloxi.com>\r\n"
                   "From: Alice <sip:alice@atlanta.com>;tag=1928301774\r\n"
                   "Call-ID: a84b4c76e66710@pc33.atlanta.com\r\n"
                   "CSeq: 314159 INVITE\r\n"
                   "Contact: <sip:alice@pc33.atlanta.com>\r\n"
                   "Content-Type: application/sdp\r\n"
                   "Content-Length: 0\r\n\r\n",
                   kAliceAddress));
  // The Via names a host and not the sender's address, so received is added. To is kept apart in
  // its own field, while Max-Forwards, Contact and the content headers are left out of the text.
  EXPECT_EQ(readAll(headers.headers),
            "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds;received=192.0.2.1\r\n"
            "From: Alice <sip:alice@atlanta.com>;tag=1928301774\r\n"
            "Call-ID: a84b4c76e66710@pc33.atlanta.com\r\n"
            "CSeq: 314159 INVITE\r\n");
  EXPECT_STREQ(headers.to, "Bob <sip:bob@biloxi.com>");
  EXPECT_EQ(headers.cseqNumber, 314159u);
  EXPECT_EQ(headers.hasContact, 1);
  EXPECT_EQ(headers.hasUserAgent, 0);
  EXPECT_EQ(headers.supportsTimer, 0);
  // Minus one stands for no Expires header, which keeps it distinct from an explicit Expires of 0.
  EXPECT_EQ(headers.expires, -1);
  EXPECT_EQ(headers.transactionType, 0u);
  EXPECT_STREQ(headers.timestamp, "");
}

TEST_F(ResponseHeadersTest, only_the_first_via_gets_received_and_only_when_it_differs) {
  // The first Via already names the sender's address, and its port 5062 plays no part in the
  // comparison. The second names another host but is not the first, so it stays unchanged too. The
  // short names v, f and i come out in full.
  ASSERT_TRUE(copy("BYE sip:a@192.0.2.1 SIP/2.0\r\n"
                   "v: SIP/2.0/UDP 192.0.2.1:5062;branch=z9hG4bK1\r\n"
                   "Via: SIP/2.0/TCP proxy.example.com;branch=z9hG4bK2\r\n"
                   "f: <sip:b@example.com>;tag=9\r\n"
                   "i: 7@example.com\r\n"
                   "CSeq: 2 BYE\r\n"
                   "Record-Route: <sip:proxy.example.com;lr>\r\n"
                   "User-Agent: Example/2\r\n"
                   "Supported: replaces, timer\r\n"
                   "Timestamp: 54.32\r\n"
                   "Expires: 0\r\n"
                   "Content-Length: 0\r\n\r\n",
                   kAliceAddress));
  EXPECT_EQ(readAll(headers.headers),
            "Via: SIP/2.0/UDP 192.0.2.1:5062;branch=z9hG4bK1\r\n"
            "Via: SIP/2.0/TCP proxy.example.com;branch=z9hG4bK2\r\n"
            "From: <sip:b@example.com>;tag=9\r\n"
            "Call-ID: 7@example.com\r\n"
            "CSeq: 2 BYE\r\n"
            "Record-Route: <sip:proxy.example.com;lr>\r\n");
  EXPECT_EQ(headers.hasUserAgent, 1);
  // The timer option counts although it is second in the list and follows a blank.
  EXPECT_EQ(headers.supportsTimer, 1);
  EXPECT_STREQ(headers.timestamp, "54.32");
  EXPECT_EQ(headers.expires, 0);
  EXPECT_EQ(headers.cseqNumber, 2u);
}

TEST_F(ResponseHeadersTest, a_set_that_needs_a_fourth_block_fails_the_copy) {
  std::string routes;
  // Each entry is 25 characters, so 38 of them with 37 commas make 987. Header name and line end
  // bring a line to 1003 bytes.
  for (int i = 0; i < 38; ++i)
    routes += std::string(i > 0 ? "," : "") + "<sip:p" + std::to_string(100 + i) + ".example.com;lr>";
  std::string request = "INVITE sip:b@example.com SIP/2.0\r\n"
                        "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n";
  // Six lines of about 1000 characters fill three blocks (6120 bytes); the
  // seventh would need a fourth.
  for (int i = 0; i < 6; ++i) request += "Record-Route: " + routes + "\r\n";
  const std::string fits = request + "Content-Length: 0\r\n\r\n";
  ASSERT_TRUE(copy(fits, kAliceAddress));
  EXPECT_EQ(headers.headers.blockCount(), 3u);
  headers.release();

  const std::string too_many = request + "Record-Route: " + routes + "\r\nContent-Length: 0\r\n\r\n";
  EXPECT_FALSE(copy(too_many, kAliceAddress));
  EXPECT_TRUE(log.contains(log_level_warning,
                           "Request too long for response buffer: discarding Record-Route field"));
  // Checked before any release, so the failing copy itself must have returned its blocks.
  EXPECT_EQ(responseBufferBlocksInUse(), 0u);  // nothing half copied stays
}

TEST_F(ResponseHeadersTest, an_over_long_to_or_timestamp_fails_the_copy) {
  const std::string base = "OPTIONS sip:b@example.com SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n";
  // Five characters before the user part and three after it give 5 + 247 + 3 = 255, the longest To
  // accepted. One more fails the copy instead of being cut short. These requests have no From,
  // Call-ID or CSeq, and the copy does not insist on them.
  const std::string to = "<sip:" + std::string(247, 'u') + "@x>";  // 255 characters
  ASSERT_EQ(to.size(), 255u);
  EXPECT_TRUE(copy(base + "To: " + to + "\r\nContent-Length: 0\r\n\r\n", kAliceAddress));
  EXPECT_EQ(std::string(headers.to), to);
  headers.release();
  EXPECT_FALSE(copy(base + "To: " + to + "x\r\nContent-Length: 0\r\n\r\n", kAliceAddress));
  headers.release();
  EXPECT_TRUE(copy(base + "Timestamp: " + std::string(63, '1') + "\r\nContent-Length: 0\r\n\r\n",
                   kAliceAddress));
  headers.release();
  // The same edge for Timestamp: 63 characters pass and 64 fail.
  EXPECT_FALSE(copy(base + "Timestamp: " + std::string(64, '1') + "\r\nContent-Length: 0\r\n\r\n",
                    kAliceAddress));
}

TEST_F(ResponseHeadersTest, add_header_writes_one_line_and_fails_without_a_pool) {
  headers.init();
  ASSERT_TRUE(headers.addHeader("Server", "Example"));
  EXPECT_EQ(readAll(headers.headers), "Server: Example\r\n");
  // The set's blocks belong to the pool, so they go back before the pool is destroyed.
  headers.release();
  destroyResponseBufferPool();
  headers.init();
  // With no pool the set reports the same warning as when it runs out of room.
  EXPECT_FALSE(headers.addHeader("Server", "Example"));
  EXPECT_TRUE(log.contains(log_level_warning,
                           "Request too long for response buffer: discarding Server field"));
  // The teardown counts and destroys a pool, so one has to exist again.
  ASSERT_TRUE(createResponseBufferPool(8));
}

TEST(AcceptHeader, lists_the_types_in_order_without_blanks) {
  char text[256];
  TextBuffer buffer = text_buffer_over(text);
  // Commas carry no blank, and the version parameter stays attached to the last type.
  writeAcceptHeader(&buffer);
  EXPECT_STREQ(text,
               "Accept: application/sdp,application/media_control+xml,application/dtmf-relay,"
               "application/dtmf,message/sipfrag;version=2.0\r\n");
}

}  // namespace
