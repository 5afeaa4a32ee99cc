// Conference links: each form of the grammar with its edge cases, as one table.
#include "client/call/klav_link.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/client/call/klav_service_stub.h"

namespace {

// Checks the link parsers row by row against expected results. cases() builds the rows for
// parse_conference_link, and the first test runs each one and compares the result and, on success,
// the target and host. The second test drives parse_join_page_link directly, for what a failed
// parse does to the caller's record and for the length limit. The third reads the log lines the
// stub has caught, so it depends on klav_stub::install() having run first.
struct LinkCase {
  std::string text;
  klav_link_result result;
  std::string target;  // when the result is 0
  std::string host;
};

const std::string kJoin = "/conference_join_kwe.html?name=";

std::vector<LinkCase> cases() {
  std::string name_500(500, 'n');
  // 500 + 1 + 11 = 512 characters, the longest target accepted. The row with one more h makes 513
  // and expects klav_link_too_long.
  std::string exactly_512 = name_500 + "@" + std::string(11, 'h');
  // A name from a join page goes into the target as written: "room 7" keeps its space and "r%20x"
  // its escape. In a plain address the name is normalised instead, so "my conf", "%20a%20b" and
  // "%2520a%2520b" all come out with single escapes and no leading space.
  return {
      {"kwe:demo@127.0.0.1", klav_link_ok, "demo@127.0.0.1", "127.0.0.1"},
      {"KWE:demo@mcu", klav_link_ok, "demo@mcu", "mcu"},
      // "kwe:" allows no join page: only an address is tried.
      {"kwe:mcu" + kJoin + "room", klav_link_no_at_sign, "", ""},
      {"kwe:mcu" + kJoin + "a@b", klav_link_ok, "mcu%2fconference_join_kwe.html%3fname=a@b", "b"},
      {"http://mcu.example" + kJoin + "room 7", klav_link_ok, "room 7@mcu.example",
       "mcu.example"},
      {"HTTP://mcu" + kJoin + "r", klav_link_ok, "r@mcu", "mcu"},
      {"http://demo@mcu", klav_link_no_join_marker, "", ""},
      {"mcu" + kJoin + "r%20x", klav_link_ok, "r%20x@mcu", "mcu"},
      {kJoin + "room", klav_link_no_at_sign, "", ""},  // no host, then no at sign
      {"mcu" + kJoin, klav_link_no_at_sign, "", ""},
      {"a@b@host", klav_link_ok, "a@b@host", "host"},  // split at the last at sign
      {"my conf@mcu", klav_link_ok, "my%20conf@mcu", "mcu"},
      {" demo@mcu", klav_link_ok, "demo@mcu", "mcu"},
      {"%20a%20b@h", klav_link_ok, "a%20b@h", "h"},
      {"%2520a%2520b@h", klav_link_ok, "a%20b@h", "h"},
      // Decoded once, a broken escape takes the rest with it: nothing is left to call.
      {"%2520%@h", klav_link_empty_name, "", ""},
      {"@mcu", klav_link_empty_name, "", ""},
      {" @mcu", klav_link_empty_name, "", ""},
      {"demo@", klav_link_empty_host, "", ""},
      {"demo", klav_link_no_at_sign, "", ""},
      {"", klav_link_no_at_sign, "", ""},
      {exactly_512, klav_link_ok, exactly_512, std::string(11, 'h')},
      {exactly_512 + "h", klav_link_too_long, "", ""},
      {"kwe:" + exactly_512 + "h", klav_link_too_long, "", ""},
  };
}

TEST(ConferenceLink, every_form_gives_its_target_host_or_result) {
  klav_stub::install();
  for (const LinkCase& row : cases()) {
    klav_link link{};
    klav_link_result result = parse_conference_link(row.text.c_str(), &link);
    EXPECT_EQ(result, row.result) << row.text;
    // A failing row has no target or host to compare; its empty strings are only fillers.
    if (row.result != klav_link_ok) continue;
    EXPECT_EQ(std::string(link.sip_target), row.target) << row.text;
    EXPECT_EQ(std::string(link.mcu_host), row.host) << row.text;
  }
}

TEST(ConferenceLink, the_join_page_alone_and_failures_leave_the_record_untouched) {
  struct Row {
    std::string text;
    klav_link_result result;
  };
  const Row rows[] = {
      {"mcu/nothing", klav_link_no_join_marker},
      {kJoin + "r", klav_link_empty_host},
      {"mcu" + kJoin, klav_link_empty_name},
      {std::string(300, 'h') + kJoin + std::string(212, 'n'), klav_link_too_long},
  };
  for (const Row& row : rows) {
    klav_link link{};
    // A recognisable value, so that a parser writing to the record before it fails would show.
    std::snprintf(link.sip_target, sizeof link.sip_target, "before");
    EXPECT_EQ(parse_join_page_link(row.text.c_str(), &link), row.result) << row.text;
    EXPECT_STREQ(link.sip_target, "before") << row.text;
  }
  klav_link link{};
  // The target is name, at sign and host: 211 + 1 + 300 = 512 fits, while the 212 in the last row
  // makes 513. The join page text between them is not part of the target.
  std::string fits = std::string(300, 'h') + kJoin + std::string(211, 'n');
  EXPECT_EQ(parse_join_page_link(fits.c_str(), &link), klav_link_ok);
  EXPECT_EQ(std::string(link.sip_target).size(), 512u);
}

TEST(ConferenceLink, the_parsed_target_is_logged_whatever_the_result) {
  klav_stub::install();
  klav_link link{};
  (void)parse_conference_link("kwe:demo@mcu", &link);
  EXPECT_TRUE(klav_stub::logged("Remote address parsed as : \"demo@mcu\""));
  klav_link empty{};
  (void)parse_conference_link("nothing", &empty);
  // The closing quote right after the opening one matters: the line logged for demo@mcu can't
  // satisfy this search.
  EXPECT_TRUE(klav_stub::logged("Remote address parsed as : \"\""));
}

}  // namespace
