/*
 * Pins down a parser for HTTP and SIP heads that is fed bytes in pieces of any size. It stores
 * lines as name and value entries in a buffer the caller supplies, reports the end of the head
 * through one callback and passes on as many body bytes as Content-Length gives through another; a
 * feed returns the bytes consumed or -1. Fixture owns such a parser and records its callbacks. A
 * table lists exact results, single tests cover full buffers and misuse, and the split tests
 * compare transcripts of the same streams cut up differently.
 */
#include "shared/misc/header_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/header_parser_driver.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// One parser over its own buffer, recording what its call-ups saw.
class Fixture {
 public:
  // storage_ must stay declared before parser_, because the parser is created on that buffer. The
  // extra byte keeps the array non-empty for a buffer_size of 0, and misalign moves the start of
  // the buffer off its aligned address.
  explicit Fixture(uint32_t maximum_headers = 50, uint32_t buffer_size = 8192, uint32_t misalign = 0)
      : storage_(new char[buffer_size + misalign + 1]),
        parser_(header_parser_create(maximum_headers, storage_.get() + misalign, buffer_size)) {
    reset();
  }
  // The parser is freed here, before the members are destroyed, so its buffer outlives it.
  ~Fixture() { header_parser_free(parser_); }

  // Serves the constructor as well as tests that begin a new message. The parser gets this as its
  // user pointer, which the static callbacks cast back. reset_on_completion keeps its value.
  void reset() {
    header_parser_reset(parser_, &callbacks_, this);
    completions = 0;
    body.clear();
    body_at_completion.clear();
  }
  int32_t feed(std::string_view chunk) {
    return header_parser_feed(parser_, chunk.data(), static_cast<uint32_t>(chunk.size()));
  }
  // Ignores whether the head is complete, so the entries stored before a rejected line can be
  // examined too. The strings are copies and stay valid after later feeds.
  Entries entries() {
    const HeaderText* table = nullptr;
    uint32_t count = 0;
    header_parser_get_headers(parser_, &table, &count, nullptr);
    Entries result;
    for (uint32_t i = 0; i < count; ++i) result.emplace_back(table[i].name, table[i].value);
    return result;
  }
  bool complete() { return header_parser_get_headers(parser_, nullptr, nullptr, nullptr) == 1; }
  bool lines_were_dropped() {
    int dropped = 0;
    header_parser_get_headers(parser_, nullptr, nullptr, &dropped);
    return dropped != 0;
  }
  HeaderParserStats stats() {
    HeaderParserStats stats{};
    header_parser_get_stats(parser_, &stats);
    return stats;
  }
  HeaderParser* parser() { return parser_; }

  int completions = 0;
  std::string body;
  std::string body_at_completion;
  bool reset_on_completion = false;

 private:
  // Runs inside header_parser_feed. The bytes behind the empty line can be fetched only during
  // this call, so they are copied at once.
  static int on_headers_complete(void* user) {
    auto* self = static_cast<Fixture*>(user);
    ++self->completions;
    uint32_t length = 0;
    const char* bytes = header_parser_get_body(self->parser_, &length);
    if (bytes != nullptr) self->body_at_completion.assign(bytes, length);
    // Resets the parser while its own feed call is still running, as one test below requires.
    if (self->reset_on_completion) header_parser_reset(self->parser_, &self->callbacks_, self);
    return 0;
  }
  static int on_body_data(void* user, const char* data, uint32_t length) {
    static_cast<Fixture*>(user)->body.append(data, length);
    return 0;
  }

  header_parser_callbacks callbacks_{&Fixture::on_headers_complete, &Fixture::on_body_data};
  std::unique_ptr<char[]> storage_;
  HeaderParser* parser_;
};

struct FeedCase {
  // Becomes part of the gtest test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> chunks;
  // Bytes consumed, which may be fewer than the chunk holds, because what follows the message is
  // left to the caller; -1 means refused.
  std::vector<int32_t> results;  // one per chunk
  bool complete;
  Entries entries;
  std::string body;
};

const FeedCase kFeedCases[] = {
    {"cr_then_lf_in_next_chunk_ends_the_line",
     {"A: b\r", "\nC: d\r", "\n\r", "\n"}, {5, 6, 2, 1}, true, {{"A", "b"}, {"C", "d"}}, ""},
    {"lone_lf_does_not_end_a_line",
     {"A: b\nC: d\r\n\r\n"}, {13}, true, {{"A", "b\nC: d"}}, ""},
    {"cr_without_lf_does_not_end_a_line",
     {"A: b\rC: d\r\n\r\n"}, {13}, true, {{"A", "b\rC: d"}}, ""},
    {"cr_at_chunk_end_followed_by_other_byte_does_not_end_a_line",
     {"A: b\r", "x\r\n\r\n"}, {5, 5}, true, {{"A", "b\rx"}}, ""},
    {"content_length_5_with_8_body_bytes_consumes_5",
     {"M: x\r\nContent-Length: 5\r\n\r\n12345678"}, {32}, true,
     {{"M", "x"}, {"Content-Length", "5"}}, "12345"},
    {"head_without_content_length_leaves_the_rest",
     {"GET /a?b HTTP/1.1\r\nHost: h\r\n\r\nnext"}, {30}, true,
     {{"GET", "/a?b HTTP/1.1"}, {"Host", "h"}}, ""},
    {"compact_l_sets_content_length",
     {"SIP/2.0 200 OK\r\nl: 12\r\n\r\n", "abcdefghijklmn"}, {25, 12}, true,
     {{"SIP/2.0", "200 OK"}, {"l", "12"}}, "abcdefghijkl"},
    {"start_line_without_separator_is_malformed", {"X\r\nA: b\r\n\r\n"}, {-1}, false, {}, ""},
    {"lower_case_content_length_sets_it",
     {"X y\r\ncontent-length: 3\r\n\r\nabcd"}, {29}, true,
     {{"X", "y"}, {"content-length", "3"}}, "abc"},
    {"empty_value_after_colon",
     {"R x\r\nHost:\r\n\r\n"}, {14}, true, {{"R", "x"}, {"Host", ""}}, ""},
    {"letters_only_line_is_malformed", {"R x\r\nletters\r\n\r\n"}, {-1}, false, {{"R", "x"}}, ""},
    {"run_of_blanks_and_colons_is_skipped",
     {"A:: : b c \r\n\r\n"}, {14}, true, {{"A", "b c "}}, ""},
    {"tab_does_not_end_a_name", {"Name\t: v\r\n\r\n"}, {12}, true, {{"Name\t", "v"}}, ""},
    {"fold_with_blank_gets_empty_name",
     {"S: a\r\n  b c\r\n\r\n"}, {15}, true, {{"S", "a"}, {"", "b c"}}, ""},
    {"fold_with_tab_gets_empty_name",
     {"S: a\r\n\tb c\r\n\r\n"}, {14}, true, {{"S", "a"}, {"", "b c"}}, ""},
    {"rejects_negative_content_length", {"R x\r\nContent-Length: -5\r\n\r\n"}, {-1}, false,
     {{"R", "x"}}, ""},
    {"rejects_signed_content_length", {"R x\r\nContent-Length: +5\r\n\r\n"}, {-1}, false,
     {{"R", "x"}}, ""},
    {"rejects_content_length_with_trailing_text", {"R x\r\nl: 5x\r\n\r\n"}, {-1}, false,
     {{"R", "x"}}, ""},
    {"rejects_empty_content_length", {"R x\r\nl:\r\n\r\n"}, {-1}, false, {{"R", "x"}}, ""},
    {"rejects_content_length_past_32_bits", {"R x\r\nl: 4294967296\r\n\r\n"}, {-1}, false,
     {{"R", "x"}}, ""},
    {"accepts_largest_32_bit_content_length", {"R x\r\nl: 4294967295 \r\n\r\nab"}, {25}, true,
     {{"R", "x"}, {"l", "4294967295 "}}, "ab"},
    {"rejects_conflicting_content_lengths", {"R x\r\nl: 5\r\nContent-Length: 6\r\n\r\n"}, {-1}, false,
     {{"R", "x"}, {"l", "5"}}, ""},
    {"accepts_repeated_equal_content_lengths", {"R x\r\nl: 2\r\nContent-Length: 2\r\n\r\nabc"}, {34},
     true, {{"R", "x"}, {"l", "2"}, {"Content-Length", "2"}}, "ab"},
    {"rejects_nul_inside_a_line", {std::string("R x\r\nA: b\0c\r\n\r\n", 15)}, {-1}, false,
     {{"R", "x"}}, ""},
    {"empty_read_between_cr_and_lf_changes_nothing",
     {"A: b\r", "", "\n\r\n"}, {5, 0, 3}, true, {{"A", "b"}}, ""},
    {"body_arrives_over_several_reads",
     {"R x\r\nl: 6\r\n\r\nab", "cd", "efgh"}, {15, 2, 2}, true, {{"R", "x"}, {"l", "6"}}, "abcdef"},
};

class FeedTable : public testing::TestWithParam<FeedCase> {};

TEST_P(FeedTable, gives_the_expected_results_entries_and_body) {
  const FeedCase& c = GetParam();
  Fixture fixture;
  ASSERT_EQ(c.chunks.size(), c.results.size());
  for (size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(fixture.feed(c.chunks[i]), c.results[i]) << "chunk " << i;
  EXPECT_EQ(fixture.complete(), c.complete);
  // Completion must be reported exactly once for a full head, however many chunks follow it, and
  // not at all for a rejected one.
  EXPECT_EQ(fixture.completions, c.complete ? 1 : 0);
  EXPECT_EQ(fixture.entries(), c.entries);
  EXPECT_EQ(fixture.body, c.body);
  // Looks at the last result only, so a case that expects -1 must have it in the last place.
  bool rejected = !c.results.empty() && c.results.back() == -1;
  EXPECT_EQ(fixture.stats().lines_rejected, rejected ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(HeaderParser, FeedTable, testing::ValuesIn(kFeedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderParser, content_length_is_reported_from_either_name) {
  for (const char* head : {"R x\r\nl: 12\r\n\r\n", "R x\r\ncontent-length: 12\r\n\r\n", "R x\r\nCONTENT-LENGTH:12\r\n\r\n"}) {
    Fixture fixture;
    EXPECT_EQ(fixture.feed(head), static_cast<int32_t>(std::strlen(head)));
    uint32_t value = 0;
    EXPECT_EQ(header_parser_get_content_length(fixture.parser(), &value), 1) << head;
    EXPECT_EQ(value, 12u) << head;
  }
  Fixture without;
  EXPECT_EQ(without.feed("R x\r\n\r\n"), 7);
  // An arbitrary value that must survive, as the output is written only when the head gave a
  // length.
  uint32_t untouched = 77;
  EXPECT_EQ(header_parser_get_content_length(without.parser(), &untouched), 0);
  EXPECT_EQ(untouched, 77u);
}

TEST(HeaderParser, body_behind_the_empty_line_is_visible_during_completion_only) {
  Fixture fixture;
  // Without a Content-Length no body is framed, so only the 7 bytes of the head are consumed,
  // although the callback could see "rest".
  EXPECT_EQ(fixture.feed("R x\r\n\r\nrest"), 7);
  EXPECT_EQ(fixture.body_at_completion, "rest");
  uint32_t length = 99;
  // Once the feed has returned there is no body to hand out: the pointer is null and the length is
  // set to 0 rather than left at 99.
  EXPECT_EQ(header_parser_get_body(fixture.parser(), &length), nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(HeaderParser, reset_inside_completion_delivers_no_body_in_that_call) {
  Fixture fixture;
  fixture.reset_on_completion = true;
  // 13 is the head alone (5 + 6 + 2). The reset ends the message, so abc is not consumed and the
  // caller still has it.
  EXPECT_EQ(fixture.feed("R x\r\nl: 3\r\n\r\nabc"), 13);
  EXPECT_EQ(fixture.completions, 1);
  EXPECT_EQ(fixture.body, "");
  EXPECT_FALSE(fixture.complete());
}

TEST(HeaderParser, after_a_malformed_line_every_feed_fails_until_reset) {
  Fixture fixture;
  // The line has neither a blank nor a colon to end a name, which makes it malformed.
  EXPECT_EQ(fixture.feed("nonsense\r\n"), -1);
  EXPECT_EQ(fixture.feed("A: b\r\n\r\n"), -1);
  EXPECT_EQ(fixture.completions, 0);
  fixture.reset();
  EXPECT_EQ(fixture.feed("A: b\r\n\r\n"), 8);
  EXPECT_EQ(fixture.completions, 1);
}

TEST(HeaderParser, feeds_nothing_once_the_body_is_complete) {
  Fixture fixture;
  EXPECT_EQ(fixture.feed("R x\r\nl: 2\r\n\r\nab"), 15);
  // 0 differs from the -1 of a failure: the bytes are refused only because they belong to the next
  // message, which needs a reset first.
  EXPECT_EQ(fixture.feed("next message"), 0);
  EXPECT_EQ(fixture.body, "ab");
}

TEST(HeaderParser, works_without_callbacks) {
  std::vector<char> buffer(1024);
  HeaderParser* parser = header_parser_create(10, buffer.data(), 1024);
  ASSERT_NE(parser, nullptr);
  const char head[] = "R x\r\nl: 2\r\n\r\nabc";
  // sizeof head - 1 leaves out the terminator. The 13 head bytes and 2 of the 3 body bytes count
  // as consumed even though no callback takes them.
  EXPECT_EQ(header_parser_feed(parser, head, sizeof head - 1), 15);
  EXPECT_EQ(header_parser_get_headers(parser, nullptr, nullptr, nullptr), 1);
  header_parser_free(parser);
}

// The text area of a 4096-byte buffer with 20 entries is what a table of
// 8-byte entries leaves: 4096 - 160.
constexpr uint32_t kHttpBuffer = 4096, kHttpEntries = 20;
constexpr uint32_t kHttpTextArea = 3936;

TEST(HeaderParser, line_longer_than_the_text_area_is_dropped_and_later_lines_parse) {
  Fixture fixture(kHttpEntries, kHttpBuffer);
  // This line is 5 + 3936 + 2 = 3943 bytes long, 7 more than the whole text area, so it could not
  // fit even in an empty one.
  std::string long_line = "Big: " + std::string(kHttpTextArea, 'x') + "\r\n";
  std::string head = "GET / HTTP/1.1\r\n" + long_line + "Host: h\r\n\r\n";
  // A dropped line still counts as consumed; otherwise the caller would offer the same bytes
  // again.
  EXPECT_EQ(fixture.feed(head), static_cast<int32_t>(head.size()));
  EXPECT_TRUE(fixture.complete());
  EXPECT_EQ(fixture.entries(), (Entries{{"GET", "/ HTTP/1.1"}, {"Host", "h"}}));
  EXPECT_TRUE(fixture.lines_were_dropped());
  EXPECT_EQ(fixture.stats().line_pieces_dropped, 1u);
  EXPECT_EQ(fixture.stats().space_exhausted, 1u);
}

TEST(HeaderParser, line_filling_the_text_area_exactly_is_kept) {
  Fixture fixture(kHttpEntries, kHttpBuffer);
  // The 7 are the five bytes of "Big: " and the two of the line end, so the line end takes up text
  // space as well.
  std::string line = "Big: " + std::string(kHttpTextArea - 7, 'x') + "\r\n";
  ASSERT_EQ(line.size(), kHttpTextArea);
  EXPECT_EQ(fixture.feed(line + "\r\n"), static_cast<int32_t>(line.size() + 2));
  EXPECT_EQ(fixture.entries().size(), 1u);
  EXPECT_FALSE(fixture.lines_were_dropped());
  EXPECT_EQ(fixture.stats().space_exhausted, 0u);
}

// The empty line is never stored, so a full text area must not keep the head
// from ending (else every later byte of the stream would be swallowed).
TEST(HeaderParser, empty_line_ends_the_head_when_the_text_area_is_full) {
  // The second form splits the empty line over two reads, so a lone CR arrives when the text area
  // has no byte left to keep it.
  for (std::vector<std::string> reads : {std::vector<std::string>{"\r\n"}, {"\r", "\n"}}) {
    Fixture fixture(kHttpEntries, kHttpBuffer);
    std::string line = "Big: " + std::string(kHttpTextArea - 7, 'x') + "\r\n";
    EXPECT_EQ(fixture.feed(line), static_cast<int32_t>(line.size()));
    for (const auto& read : reads) EXPECT_EQ(fixture.feed(read), static_cast<int32_t>(read.size()));
    EXPECT_TRUE(fixture.complete());
    EXPECT_EQ(fixture.stats().line_pieces_dropped, 0u);
    EXPECT_EQ(fixture.stats().space_exhausted, 0u);
  }
}

TEST(HeaderParser, head_completes_even_without_any_text_area) {
  // With a buffer of 0 bytes neither line can be stored, yet the 13 bytes of the head are consumed
  // and its end is still recognised.
  Fixture fixture(50, 0);
  EXPECT_EQ(fixture.feed("R x\r\nA: b\r\n\r\nbody"), 13);
  EXPECT_TRUE(fixture.complete());
  EXPECT_TRUE(fixture.lines_were_dropped());
  EXPECT_EQ(fixture.entries().size(), 0u);
}

TEST(HeaderParser, twenty_first_header_is_counted_and_its_space_reused) {
  Fixture fixture(kHttpEntries, kHttpBuffer);
  std::string head = "GET / HTTP/1.1\r\n";
  // The request line takes entry 0 and H1 to H19 take the other 19, so the table is full before
  // the first Extra line.
  for (int i = 1; i < 20; ++i) head += "H" + std::to_string(i) + ": v\r\n";
  // Far more dropped header text than the text area holds: reused space means
  // none of it exhausts the area.
  for (int i = 0; i < 400; ++i) head += "Extra: " + std::string(40, 'e') + "\r\n";
  head += "\r\n";
  EXPECT_EQ(fixture.feed(head), static_cast<int32_t>(head.size()));
  EXPECT_EQ(fixture.entries().size(), 20u);
  EXPECT_EQ(fixture.entries().back(), (std::pair<std::string, std::string>{"H19", "v"}));
  // The 400 lines of 49 bytes add up to 19600, about five times the text area, so keeping their
  // text would have exhausted it.
  EXPECT_EQ(fixture.stats().headers_dropped, 400u);
  EXPECT_EQ(fixture.stats().space_exhausted, 0u);
  // This flag tells of lines lost for lack of text space; a header that only finds no free entry
  // shows in headers_dropped.
  EXPECT_FALSE(fixture.lines_were_dropped());
}

TEST(HeaderParser, dropped_header_still_sets_content_length) {
  // The start line takes the only entry. The length in the second line must count all the same, or
  // its body would be taken for the next message.
  Fixture fixture(1, 1024);
  EXPECT_EQ(fixture.feed("R x\r\nl: 2\r\n\r\nabc"), 15);
  EXPECT_EQ(fixture.stats().headers_dropped, 1u);
  EXPECT_EQ(fixture.body, "ab");
}

// Entries are stored as offsets, byte by byte: any buffer address will do.
TEST(HeaderParser, misaligned_buffer_needs_no_aligned_table) {
  Fixture fixture(4, 256, 3);
  EXPECT_EQ(fixture.feed("R x\r\nA: b\r\n\r\n"), 13);
  EXPECT_EQ(fixture.entries(), (Entries{{"R", "x"}, {"A", "b"}}));
}

TEST(HeaderParser, tiny_buffers_hold_no_table_and_do_not_fail) {
  // None of these sizes comes near the 400 bytes that 50 entries of 8 bytes would need.
  for (uint32_t size : {0u, 1u, 7u, 15u, 17u}) {
    std::vector<char> buffer(size + 1);
    // A buffer of size 0 is passed as null, so that pair has to be accepted too.
    HeaderParser* parser = header_parser_create(50, size ? buffer.data() : nullptr, size);
    ASSERT_NE(parser, nullptr);
    const char head[] = "R x\r\nA: b\r\n\r\n";
    EXPECT_EQ(header_parser_feed(parser, head, sizeof head - 1), 13) << size;
    EXPECT_EQ(header_parser_get_headers(parser, nullptr, nullptr, nullptr), 1) << size;
    header_parser_free(parser);
  }
}

TEST(HeaderParser, null_arguments_are_refused_without_harm) {
  EXPECT_EQ(header_parser_feed(nullptr, "x", 1), -1);
  Fixture fixture;
  EXPECT_EQ(header_parser_feed(fixture.parser(), nullptr, 5), -1);
  // Null data is refused only when it comes with a length; with 0 bytes it is an empty read, which
  // changes nothing.
  EXPECT_EQ(header_parser_feed(fixture.parser(), nullptr, 0), 0);
  header_parser_get_stats(fixture.parser(), nullptr);
  EXPECT_EQ(header_parser_get_headers(nullptr, nullptr, nullptr, nullptr), 0);
}

// --- The same stream read in any chunking gives the same messages ---

const std::vector<std::string> kStreams = {
    "INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\nl: 4\r\n\r\nv=0\n"
    "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n",
    "GET /a?b HTTP/1.1\r\nHost: x\r\nSubject: one\r\n  two\r\n\tthree\r\n\r\n",
    "A: b\rc\nd\r\n\r\nE:\r\n\r\nR x\r\nl: 3\r\n\r\nabcR y\r\n\r\n",
    "R x\r\nA: b\r\nbrokenline\r\n\r\n",
    "R x\r\nl: 1\r\nl: 2\r\n\r\nab",
    std::string("R x\r\nA\0: b\r\n\r\n", 15),
    "\r\n\r\n\r\nR x\r\n\r\n",
    "R x\r\nBig: " + std::string(300, 'y') + "\r\nAfter: z\r\n" + std::string(30, 'H') + ": 1\r\n\r\n",
    "R x\r\n" + std::string(200, 'k') + "\r",
};
// Room for 8 entries and 256 bytes of text. The stream with 300 times y overflows that, so the
// comparisons also cover what gets dropped.
constexpr header_parser_driver::Limits kSmallLimits{8, uint32_t{8 * sizeof(HeaderEntry) + 256}};

TEST(HeaderParserSplit, every_two_piece_split_gives_the_same_transcript) {
  for (const auto& stream : kStreams) {
    for (auto limits : {header_parser_driver::Limits{}, kSmallLimits}) {
      auto whole = header_parser_driver::run(stream, {}, limits);
      // Stops one short of the full size, so both pieces hold at least one byte.
      for (uint32_t split = 1; split < stream.size(); ++split) {
        // A first read of `split` bytes, then the rest in one read.
        uint32_t reads[] = {split, static_cast<uint32_t>(stream.size())};
        ASSERT_EQ(header_parser_driver::run(stream, reads, limits), whole)
            << "split at " << split << " of " << testing::PrintToString(stream);
      }
    }
  }
}

TEST(HeaderParserSplit, one_byte_per_read_gives_the_same_transcript) {
  for (const auto& stream : kStreams) {
    for (auto limits : {header_parser_driver::Limits{}, kSmallLimits}) {
      uint32_t one[] = {1};
      EXPECT_EQ(header_parser_driver::run(stream, one, limits), header_parser_driver::run(stream, {}, limits))
          << testing::PrintToString(stream);
    }
  }
}

TEST(HeaderParserSplit, seeded_random_reads_give_the_same_transcript) {
  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  std::string all;
  for (const auto& stream : kStreams) all += stream;
  for (int round = 0; round < 300; ++round) {
    // Lists of 1 to 16 read sizes, each from 1 to 40 bytes, so cuts fall inside names, values,
    // line ends and bodies.
    std::vector<uint32_t> reads(1 + random() % 16);
    for (auto& read : reads) read = 1 + random() % 40;
    for (auto limits : {header_parser_driver::Limits{}, kSmallLimits}) {
      ASSERT_EQ(header_parser_driver::run(all, reads, limits), header_parser_driver::run(all, {}, limits))
          << "seed " << seed << " round " << round;
    }
  }
}

TEST(HeaderParserSplit, sample_transcript_has_the_expected_shape) {
  // Guards the comparisons above against a driver that records nothing.
  auto transcript = header_parser_driver::run(kStreams[0], {});
  ASSERT_EQ(transcript.messages.size(), 2u);
  EXPECT_EQ(transcript.messages[0].body, "v=0\n");
  EXPECT_EQ(transcript.messages[1].entries.front(), (std::pair<std::string, std::string>{"SIP/2.0", "200 OK"}));
  // This stream contains brokenline, which has no separator, so the run must end as rejected.
  EXPECT_EQ(header_parser_driver::run(kStreams[3], {}).ending, header_parser_driver::Ending::rejected);
}

}  // namespace

namespace {

// A feed from inside a callback must answer -1 and leave the outer call undisturbed, which still
// consumes its 7 bytes and completes the head.
TEST(HeaderParser, a_call_up_cannot_feed_its_own_parser) {
  struct Context {
    HeaderParser* parser;
    int32_t nested_result = 0;
  };
  std::vector<char> buffer(1024);
  Context context{header_parser_create(10, buffer.data(), 1024)};
  // The lambda captures nothing, which lets it convert to a plain function pointer; it reaches the
  // parser through user instead.
  header_parser_callbacks callbacks{[](void* user) {
                                      auto* c = static_cast<Context*>(user);
                                      c->nested_result = header_parser_feed(c->parser, "A: b\r\n", 6);
                                      return 0;
                                    },
                                    nullptr};
  header_parser_reset(context.parser, &callbacks, &context);
  EXPECT_EQ(header_parser_feed(context.parser, "R x\r\n\r\n", 7), 7);
  EXPECT_EQ(context.nested_result, -1);
  const HeaderText* table = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(header_parser_get_headers(context.parser, &table, &count, nullptr), 1);
  // Only the start line is stored; a second entry would mean that the nested "A: b" got in.
  EXPECT_EQ(count, 1u);
  header_parser_free(context.parser);
}

}  // namespace
