// The header table, folded-line joining, lists, parameters and CSeq.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/misc/header_parser.h"
#include "shared/sip_stack/sip_utils.h"
#include "tests/shared/sip_stack/sip_log_capture.h"

namespace {

// Pins down the helpers that read SIP header text: lookup of names by id, joining of folded lines,
// comma lists, parameters and CSeq values. The lookup test walks a table of ids with their full
// and compact names and tries each name against its own id and the others. Most folding tests send
// raw bytes through the real stream parser by way of ParsedHead, where each physical line becomes
// an item, and then join from an item's index; one test builds its items by hand.
struct HeaderRow {
  int32_t id;
  const char* full;
  const char* compact;
};

// The 70 headers as the stack must know them.
constexpr HeaderRow kHeaderRows[] = {
    {0, "alert-info", ""}, {1, "allow-events", "u"}, {2, "call-id", "i"}, {3, "contact", "m"},
    {4, "cseq", ""}, {5, "date", ""}, {6, "encryption", ""}, {7, "from", "f"},
    {8, "organization", ""}, {9, "record-route", ""}, {10, "retry-after", ""},
    {11, "subject", "s"}, {12, "supported", "k"}, {13, "timestamp", ""}, {14, "to", "t"},
    {15, "user-agent", ""}, {16, "via", "v"}, {17, "accept", ""}, {18, "accept-contact", ""},
    {19, "accept-encoding", ""}, {20, "accept-language", ""}, {21, "authorization", ""},
    {22, "call-info", ""}, {23, "event", "o"}, {24, "hide", ""}, {25, "in-reply-to", ""},
    {26, "join", ""}, {27, "priority", ""}, {28, "privacy", ""},
    {29, "proxy-authorization", ""}, {30, "proxy-require", ""}, {31, "p-osp-auth_token", ""},
    {32, "p-asserted-identity", ""}, {33, "p-preferred-identity", ""},
    {34, "max-forwards", ""}, {35, "reason", ""}, {36, "refer-to", "r"},
    {37, "referred-by", "b"}, {38, "reply-to", ""}, {39, "replaces", ""},
    {40, "reject-contact", "j"}, {41, "request-disposition", ""}, {42, "require", ""},
    {43, "response-key", ""}, {44, "route", ""}, {45, "rack", ""},
    {46, "session-expires", "x"}, {47, "subscription-state", ""},
    {48, "authentication-info", ""}, {49, "error-info", ""}, {50, "min-expires", ""},
    {51, "min-se", ""}, {52, "proxy-authenticate", ""}, {53, "server", ""},
    {54, "unsupported", ""}, {55, "warning", ""}, {56, "www-authenticate", ""},
    {57, "rseq", ""}, {58, "allow", ""}, {59, "content-encoding", "e"},
    {60, "content-disposition", ""}, {61, "content-language", ""},
    {62, "content-length", "l"}, {63, "content-type", "c"}, {64, "expires", ""},
    {65, "mime-version", ""}, {66, "ms-conversation-id", ""}, {67, "ms-text-format", ""},
    {68, "ms-user-data", ""}, {69, "ms-keep-alive", ""},
};
// A row lost or added by mistake would otherwise just shorten or lengthen the loops unnoticed.
static_assert(sizeof kHeaderRows / sizeof kHeaderRows[0] == 70);

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(SipHeader, every_header_is_named_by_its_full_and_compact_name_in_any_case) {
  for (const HeaderRow& row : kHeaderRows) {
    SCOPED_TRACE(row.full);
    EXPECT_TRUE(sip_header_matches(row.full, row.id));
    EXPECT_TRUE(sip_header_matches(upper(row.full).c_str(), row.id));
    EXPECT_EQ(sip_header_find(row.full), row.id);
    EXPECT_TRUE(equalsIgnoreCase(sip_header_name(row.id), row.full));
    // Only some headers have a compact form; an empty one is skipped because an empty label must
    // match nothing.
    if (row.compact[0] != '\0') {
      EXPECT_TRUE(sip_header_matches(row.compact, row.id));
      EXPECT_TRUE(sip_header_matches(upper(row.compact).c_str(), row.id));
      EXPECT_EQ(sip_header_find(upper(row.compact).c_str()), row.id);
    }
    // No other id answers to the same names.
    for (const HeaderRow& other : kHeaderRows) {
      // Tries the row's names against the other 69 ids, so two headers sharing a name, say two
      // claiming the compact letter c, would be found.
      if (other.id == row.id) continue;
      EXPECT_FALSE(sip_header_matches(row.full, other.id)) << other.full;
      if (row.compact[0] != '\0') {
        EXPECT_FALSE(sip_header_matches(row.compact, other.id));
      }
    }
  }
}

TEST(SipHeader, content_length_in_all_its_forms_and_call_info_in_capitals) {
  for (const char* label : {"l", "L", "Content-Length", "CONTENT-LENGTH"})
    EXPECT_TRUE(sip_header_matches(label, SIP_HEADER_CONTENT_LENGTH)) << label;
  EXPECT_TRUE(sip_header_matches("CALL-INFO", SIP_HEADER_CALL_INFO));
  EXPECT_FALSE(sip_header_matches("", SIP_HEADER_CSEQ));  // an empty compact name never matches
  EXPECT_FALSE(sip_header_matches("Content-Lengt", SIP_HEADER_CONTENT_LENGTH));
  // Valid ids run from 0 to 69; one step outside either end must be refused rather than used as an
  // index.
  EXPECT_FALSE(sip_header_matches("via", -1));
  EXPECT_FALSE(sip_header_matches("via", 70));
  EXPECT_FALSE(sip_header_matches(nullptr, SIP_HEADER_VIA));
  EXPECT_EQ(sip_header_find("X-Unknown"), SIP_HEADER_NONE);
  EXPECT_STREQ(sip_header_name(70), "");
}

// Items as the stream header parser makes them from real bytes.
class ParsedHead {
 public:
  // The parser works in the 16384 bytes of buffer_, so that buffer must live as long as the
  // parser. Feeding has to consume the whole head in one call, and only then are the item pointer
  // and the count fetched; they stay in use until the destructor frees the parser.
  explicit ParsedHead(const std::string& head) : buffer_(16384) {
    parser_ = header_parser_create(sip_message_item_limit, buffer_.data(),
                                   static_cast<uint32_t>(buffer_.size()));
    header_parser_reset(parser_, nullptr, nullptr);
    EXPECT_EQ(header_parser_feed(parser_, head.data(), static_cast<uint32_t>(head.size())),
              static_cast<int32_t>(head.size()));
    EXPECT_EQ(header_parser_get_headers(parser_, &items_, &count_, nullptr), 1);
  }
  ~ParsedHead() { header_parser_free(parser_); }
  std::string join(uint32_t index, size_t size = sip_joined_line_bytes) const {
    // One byte beyond the size passed in holds a marker, so that a terminating NUL written at
    // output[size] shows up.
    std::vector<char> output(size + 1, '#');
    const size_t length = joinHeaderLine(items_, count_, index, output.data(), size);
    EXPECT_EQ(output[size], '#');  // nothing past size bytes
    EXPECT_EQ(length, std::strlen(output.data()));
    return output.data();
  }
  uint32_t count() const { return count_; }

 private:
  std::vector<char> buffer_;
  HeaderParser* parser_ = nullptr;
  const HeaderText* items_ = nullptr;
  uint32_t count_ = 0;
};

TEST(SipHeader, a_subject_folded_with_two_blanks_joins_with_one_blank) {
  ParsedHead head(
      "MESSAGE sip:a@b SIP/2.0\r\n"
      "Subject: lunch\r\n"
      "  at noon\r\n"
      "Via: SIP/2.0/UDP h\r\n\r\n");
  // The fold is an item of its own: start line, Subject, fold, Via. That is why Via has index 3
  // and not 2.
  ASSERT_EQ(head.count(), 4u);
  EXPECT_EQ(head.join(1), "lunch at noon");
  EXPECT_EQ(head.join(3), "SIP/2.0/UDP h");
}

TEST(SipHeader, a_via_folded_on_a_tab_joins_its_whole_line) {
  ParsedHead head(
      "INVITE sip:a@b SIP/2.0\r\n"
      "Via: SIP/2.0/UDP first;branch=z9hG4bK1,\r\n"
      "\tSIP/2.0/UDP host\r\n"
      "\t\t  ;received=192.0.2.1\r\n"
      "To: <sip:a@b>\r\n\r\n");
  // Items 2 and 3 are the folds. The run of tabs and blanks before each becomes one blank, and the
  // join stops at To, whose label is not indented.
  EXPECT_EQ(head.join(1), "SIP/2.0/UDP first;branch=z9hG4bK1, SIP/2.0/UDP host ;received=192.0.2.1");
  EXPECT_EQ(head.join(4), "<sip:a@b>");
}

TEST(SipHeader, size_counts_the_terminating_nul) {
  ParsedHead head("X 1\r\nSubject: abcd\r\n efg\r\n hi\r\n\r\n");
  // The joined text has 11 characters and needs 12 bytes: 14 leaves room, 12 is an exact fit.
  EXPECT_EQ(head.join(1, 14), "abcd efg hi");
  EXPECT_EQ(head.join(1, 12), "abcd efg hi");
  {
    // The last fold needs one byte more than there is: left out, logged and counted.
    SipLogCapture log;
    const uint32_t before = sip_reject_counters().line_too_long;
    EXPECT_EQ(head.join(1, 11), "abcd efg");
    EXPECT_TRUE(log.contains(log_level_warning, "Line too long in message"));
    EXPECT_EQ(sip_reject_counters().line_too_long, before + 1);
  }
  // 6 bytes hold abcd and its NUL, but the next fold would need 9; a fold is taken whole or not at
  // all.
  EXPECT_EQ(head.join(1, 6), "abcd");
  {
    SipLogCapture log;
    EXPECT_EQ(head.join(1, 4), "");  // "abcd" and its NUL need 5 bytes
    EXPECT_TRUE(log.contains(log_level_warning, "Line too long in message"));
  }
}

TEST(SipHeader, an_empty_fold_ends_the_line_and_labels_after_an_indent_keep_their_colon) {
  // Items made by hand: a label that begins with a tab and still has text.
  char start[] = "INVITE", start_value[] = "sip:x SIP/2.0";
  char via[] = "Via", via_value[] = "SIP/2.0/UDP a";
  char tab_label[] = "\tSIP/2.0/UDP", tab_value[] = "b";
  char empty[] = "", empty_value[] = "";
  char late[] = "", late_value[] = "never";
  HeaderText items[] = {{start, start_value}, {via, via_value}, {tab_label, tab_value},
                         {empty, empty_value}, {late, late_value}};
  char output[64];
  // 13 characters of the Via value, one blank and 13 of the fold make 27. The fold loses its tab
  // and gets back the colon between its label and value. Item 3, empty in both parts, ends the
  // line, so the late item is not reached.
  EXPECT_EQ(joinHeaderLine(items, 5, 1, output, sizeof output), 27u);
  EXPECT_STREQ(output, "SIP/2.0/UDP a SIP/2.0/UDP:b");
  // An index past the 5 items gives length 0 and still clears the output, which held the previous
  // result.
  EXPECT_EQ(joinHeaderLine(items, 5, 9, output, sizeof output), 0u);
  EXPECT_STREQ(output, "");
  EXPECT_EQ(joinHeaderLine(items, 5, 0, output, sizeof output), 13u);
  EXPECT_STREQ(output, "sip:x SIP/2.0");
}

TEST(SipHeader, list_helpers) {
  EXPECT_TRUE(headerListContains("INVITE, ACK, INFO", "info"));
  EXPECT_TRUE(headerListContains("timer", "timer"));
  EXPECT_TRUE(headerListContains("100rel,  \"timer\"", "TIMER"));
  EXPECT_TRUE(headerListContains("timers", "timer"));  // the element begins with the word
  EXPECT_FALSE(headerListContains("INVITE, ACK", "INFO"));
  // Elements are compared one at a time, so a word cannot be pieced together across a comma.
  EXPECT_FALSE(headerListContains("tim,er", "timer"));
  EXPECT_FALSE(headerListContains(nullptr, "x"));

  EXPECT_STREQ(nextListElement("a, b"), "b");
  // Empty and blank elements are passed over, and the result points to the rest of the list, not
  // to a cut-out element.
  EXPECT_STREQ(nextListElement("a,, ,  b,c"), "b,c");
  EXPECT_EQ(nextListElement("a"), nullptr);
  EXPECT_EQ(nextListElement("a, , "), nullptr);

  EXPECT_TRUE(isBlankList(""));
  EXPECT_TRUE(isBlankList(" ,\t\r\n,"));
  EXPECT_FALSE(isBlankList(" , x"));
  EXPECT_TRUE(isBlankList(nullptr));
}

TEST(SipHeader, parameters_are_found_anywhere_and_must_fit) {
  char tag[sip_tag_bytes] = "unchanged";
  // The name is given with its equals sign, and the value runs to the stop character or the end of
  // the text.
  EXPECT_TRUE(extractParameter("<sip:a@b>;tag=1928301774;x=y", "tag=", ';', tag, sizeof tag));
  EXPECT_STREQ(tag, "1928301774");
  EXPECT_TRUE(extractParameter("SIP/2.0/UDP h;branch=z9hG4bK77", "branch=", ';', tag, sizeof tag));
  EXPECT_STREQ(tag, "z9hG4bK77");
  EXPECT_FALSE(extractParameter("<sip:a@b>;TAG=1", "tag=", ';', tag, sizeof tag));  // case-sensitive
  const std::string long_tag = "<sip:a@b>;tag=" + std::string(64, 't');
  // 64 characters and the NUL just fill the buffer; one t more is refused and leaves the earlier
  // content in place.
  EXPECT_TRUE(extractParameter(long_tag.c_str(), "tag=", ';', tag, sizeof tag));
  EXPECT_EQ(std::string(tag), std::string(64, 't'));
  std::strcpy(tag, "kept");
  EXPECT_FALSE(extractParameter((long_tag + "t").c_str(), "tag=", ';', tag, sizeof tag));
  EXPECT_STREQ(tag, "kept");
}

TEST(SipHeader, lists_reverse) {
  char output[sip_reverse_list_limit + 1];
  // Blanks after the commas vanish, while an empty element keeps its place, as a,,b shows further
  // down.
  ASSERT_TRUE(reverseList("a, b, c", output, sizeof output));
  EXPECT_STREQ(output, "c,b,a");
  ASSERT_TRUE(reverseList("<sip:p1;lr>,<sip:p2;lr>", output, sizeof output));
  EXPECT_STREQ(output, "<sip:p2;lr>,<sip:p1;lr>");
  ASSERT_TRUE(reverseList("only", output, sizeof output));
  EXPECT_STREQ(output, "only");
  ASSERT_TRUE(reverseList("", output, sizeof output));
  EXPECT_STREQ(output, "");
  ASSERT_TRUE(reverseList("a,,b", output, sizeof output));
  EXPECT_STREQ(output, "b,,a");

  std::string list;
  while (list.size() < sip_reverse_list_limit) list += "x,";
  // The loop adds two characters at a time and can overshoot an odd limit; this trims the list to
  // exactly the longest length allowed.
  list.resize(sip_reverse_list_limit);
  ASSERT_TRUE(reverseList(list.c_str(), output, sizeof output));
  SipLogCapture log;
  EXPECT_FALSE(reverseList((list + "y").c_str(), output, sizeof output));
  EXPECT_TRUE(log.contains("String too long to reverse"));
  char small[4];
  // c,b,a with its NUL needs 6 bytes, so a short output refuses a list well under the limit.
  EXPECT_FALSE(reverseList("a,b,c", small, sizeof small));
}

struct CSeqCase {
  const char* value;
  bool ok;
  uint32_t number;
  const char* method;
};

// Blanks before, between and after the two words are skipped and a third word is ignored. The
// number must fit 32 bits: 4294967295 passes, one more is refused.
constexpr CSeqCase kCSeqCases[] = {
    {"1 INVITE", true, 1, "INVITE"},
    {"  4711\t BYE  ", true, 4711, "BYE"},
    {"22 ACK extra", true, 22, "ACK"},
    {"4294967295 INFO", true, 4294967295u, "INFO"},
    {"4294967296 INFO", false, 0, ""},
    {"INVITE", false, 0, ""},
    {"", false, 0, ""},
    {"7 SUBSCRIBEXXXXXX", true, 7, "SUBSCRIBEXXXXXX"},  // 15 characters fit 16 bytes
    {"7 SUBSCRIBEXXXXXXX", false, 0, ""},               // 16 do not
};

TEST(SipHeader, cseq_values) {
  for (const CSeqCase& c : kCSeqCases) {
    SipLogCapture log;
    // Marker values: a refusal must leave both outputs alone, even where the number 7 is fine and
    // only the method is too long.
    uint32_t number = 99;
    char method[16] = "none";
    EXPECT_EQ(parseCSeq(c.value, &number, method, sizeof method), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(number, c.number) << c.value;
      EXPECT_STREQ(method, c.method) << c.value;
    } else {
      EXPECT_EQ(number, 99u) << c.value;
      EXPECT_STREQ(method, "none") << c.value;
    }
  }
  SipLogCapture log;
  uint32_t number = 0;
  char method[16];
  EXPECT_FALSE(parseCSeq("7 SUBSCRIBEXXXXXXX", &number, method, sizeof method));
  EXPECT_TRUE(log.contains(log_level_error, "CSeq too long"));
}

}  // namespace
