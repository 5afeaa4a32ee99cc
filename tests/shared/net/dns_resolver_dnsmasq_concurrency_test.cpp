// The resolver against dnsmasq, with dig as the oracle for what the records
// are and tshark as the judge of the queries' wire format. Some tests put a
// relay the test owns between the resolver and dnsmasq, to see (and hold
// back) each query. Time is the manual clock; dnsmasq serves every record
// with a TTL of 30 s.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "shared/net/dns_resolver.h"
#include "tests/support/dns_test_peers.h"

namespace {

using dns_test::Bytes;
using dns_test::Completion;
using dns_test::Datagram;
using dns_test::UdpPeer;

constexpr uint64_t kPastTtlMs = 31'000;

class DnsmasqTest : public dns_test::ResolverFixture {
 protected:
  // Starts the resolver toward the relay (`relayed`) or dnsmasq itself.
  void start(bool relayed) {
    if (!dns_test::Dnsmasq::installed() || !dns_test::program_exists("/usr/bin/dig"))
      GTEST_SKIP() << "dnsmasq or dig is not installed (scripts/install-deps installs them)";
    dnsmasq_ = std::make_unique<dns_test::Dnsmasq>();
    ASSERT_NE(dnsmasq_->port(), 0) << "dnsmasq did not start";
    start_resolver(relayed ? relay_.port() : dnsmasq_->port());
    started_ = true;
  }
  void TearDown() override {
    if (started_) ResolverFixture::TearDown();
  }

  // Passes one query from the resolver to dnsmasq and its answer back.
  Datagram relay_one() {
    Datagram query, answer;
    EXPECT_TRUE(relay_.receive(&query)) << "no query reached the relay";
    EXPECT_TRUE(upstream_.send_to(dnsmasq_->port(), query.bytes));
    EXPECT_TRUE(upstream_.receive(&answer)) << "dnsmasq did not answer";
    EXPECT_TRUE(relay_.send_to(query.source_port, answer.bytes));
    return query;
  }

  std::set<std::string> dig(const std::string& name, const std::string& type) {
    return dns_test::dig_short(dnsmasq_->port(), name, type);
  }

  std::unique_ptr<dns_test::Dnsmasq> dnsmasq_;
  UdpPeer relay_;
  UdpPeer upstream_;
  bool started_ = false;
};

bool sorted_by_priority(const std::vector<DnsResult>& results) {
  for (size_t i = 1; i < results.size(); ++i)
    if (results[i - 1].priority > results[i].priority) return false;
  return true;
}

TEST_F(DnsmasqTest, ResultsEqualWhatDigReturns) {
  start(false);
  if (!started_) return;
  struct Case {
    const char* name;
    const char* prefix;
    uint32_t type;
    const char* dig_name;
    const char* dig_type;
  };
  const Case cases[] = {
      {"a.test", nullptr, dns_type_a, "a.test", "A"},
      {"a.test", nullptr, dns_type_aaaa, "a.test", "AAAA"},
      {"a.test", "_sip._tcp", dns_type_srv, "_sip._tcp.a.test", "SRV"},
  };
  for (const Case& c : cases) {
    const std::set<std::string> expected = dig(c.dig_name, c.dig_type);
    ASSERT_FALSE(expected.empty()) << c.dig_name << " " << c.dig_type;
    Completion lookup;
    ASSERT_TRUE(dns_lookup(c.name, c.prefix, c.type, Completion::callback, &lookup));
    ASSERT_TRUE(lookup.wait()) << c.dig_name;
    EXPECT_EQ(dns_test::result_texts(lookup.results), expected) << c.dig_name << " " << c.dig_type;
  }
}

// dnsmasq rotates the order of the SRV records from one answer to the next;
// each lookup past the TTL gets a fresh answer, sorted by priority.
TEST_F(DnsmasqTest, SrvResultsAreSortedInEachFreshAnswer) {
  start(false);
  if (!started_) return;
  const std::set<std::string> expected = dig("_sip._tcp.a.test", "SRV");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const uint64_t sent_before = dns_resolver_get_statistics().queries_sent;
    Completion lookup;
    ASSERT_TRUE(dns_lookup("a.test", "_sip._tcp", dns_type_srv, Completion::callback, &lookup));
    ASSERT_TRUE(lookup.wait());
    EXPECT_EQ(dns_resolver_get_statistics().queries_sent, sent_before + 1) << "a fresh query each time";
    EXPECT_EQ(dns_test::result_texts(lookup.results), expected);
    EXPECT_TRUE(sorted_by_priority(lookup.results));
    ASSERT_EQ(lookup.count, 3);
    EXPECT_EQ(lookup.results[0].priority, 5);
    EXPECT_STREQ(lookup.results[0].target, "b.test");
    advance_ms(kPastTtlMs);
  }
}

TEST_F(DnsmasqTest, ConcurrentLookupsShareOneQueryAndTheTtlHoldsTheCache) {
  start(true);
  if (!started_) return;
  const std::set<std::string> expected = dig("a.test", "A");
  Completion first, second;
  std::thread one([&] { EXPECT_TRUE(dns_lookup("a.test", nullptr, dns_type_a, Completion::callback, &first)); });
  std::thread two([&] { EXPECT_TRUE(dns_lookup("a.test", nullptr, dns_type_a, Completion::callback, &second)); });
  one.join();
  two.join();
  (void)relay_one();
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(second.wait());
  EXPECT_FALSE(relay_.pending()) << "one query only";
  EXPECT_EQ(dns_test::result_texts(first.results), expected);
  EXPECT_EQ(dns_test::result_texts(second.results), expected);

  advance_ms(29'000);
  Completion repeat;
  ASSERT_TRUE(dns_lookup("a.test", nullptr, dns_type_a, Completion::callback, &repeat));
  EXPECT_TRUE(repeat.done()) << "completed before dns_lookup returned";
  EXPECT_EQ(repeat.thread_id, platform_thread_current_id());
  EXPECT_EQ(dns_test::result_texts(repeat.results), expected);
  EXPECT_FALSE(relay_.pending());

  advance_ms(2'000);
  Completion after;
  ASSERT_TRUE(dns_lookup("a.test", nullptr, dns_type_a, Completion::callback, &after));
  EXPECT_FALSE(after.done());
  (void)relay_one();
  ASSERT_TRUE(after.wait());
  EXPECT_EQ(dns_test::result_texts(after.results), expected);
}

// Every query the resolver writes is dissected by tshark without a malformed
// packet, and asks what was looked up.
TEST_F(DnsmasqTest, QueriesDissectCleanlyInTshark) {
  start(true);
  if (!started_) return;
  if (!dns_test::program_exists("/usr/bin/tshark")) GTEST_SKIP() << "tshark is not installed";
  const std::string label63(63, 'l');
  // 253 characters encode to 255 bytes, RFC 1035's limit for a name on the
  // wire. The resolver takes texts up to 255 characters (257 bytes); tshark
  // shows such a name as "<Name too long>" without calling the packet
  // malformed, and the server answers it with an error.
  const std::string longest_valid = label63 + "." + label63 + "." + label63 + "." + label63.substr(2);
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + label63;
  struct Case {
    std::string name;
    const char* prefix;
    uint32_t type;
    std::string question;  // as tshark shows it; empty: not compared
  };
  const std::vector<Case> cases = {
      {"a.test", nullptr, dns_type_a, "a.test"},
      {"a.test.", nullptr, dns_type_a, "a.test"},
      {"a.test", nullptr, dns_type_aaaa, "a.test"},
      {"a.test", "_sip._tcp", dns_type_srv, "_sip._tcp.a.test"},
      {label63 + ".test", nullptr, dns_type_a, label63 + ".test"},
      {"\xc3\xa9t\xc3\xa9.test", nullptr, dns_type_a, ""},
      {longest_valid, nullptr, dns_type_a, longest_valid},
      {longest, nullptr, dns_type_a, ""},
  };
  const std::string pcap_path =
      (std::filesystem::temp_directory_path() / ("dns_queries_" + std::to_string(getpid()) + ".pcap")).string();
  dns_test::PcapWriter pcap(pcap_path);
  ASSERT_TRUE(pcap.ok());
  std::vector<Bytes> questions;
  for (const Case& c : cases) {
    Completion lookup;
    ASSERT_TRUE(dns_lookup(c.name.c_str(), c.prefix, c.type, Completion::callback, &lookup)) << c.name;
    const Datagram query = relay_one();
    ASSERT_TRUE(lookup.wait()) << c.name;
    pcap.write(query.source_port, relay_.port(), query.bytes);
    questions.emplace_back(query.bytes.begin() + 2, query.bytes.end());  // all but the id
    advance_ms(kPastTtlMs);  // so that "a.test." asks again rather than reading the cache
  }
  pcap.close();
  EXPECT_EQ(questions[0], questions[1]) << "\"a.test.\" asks exactly what \"a.test\" asks";
  Completion refused;
  EXPECT_FALSE(dns_lookup("a..b", nullptr, dns_type_a, Completion::callback, &refused));
  EXPECT_FALSE(relay_.pending());

  const std::string decode = "udp.port==" + std::to_string(relay_.port()) + ",dns";
  ChildProcess malformed({"tshark", "-r", pcap_path, "-d", decode, "-Y", "_ws.malformed || _ws.expert.severity >= \"error\""});
  const std::string bad = malformed.read_all();
  EXPECT_EQ(malformed.wait(), 0);
  EXPECT_EQ(bad, "") << "tshark flags these packets";

  ChildProcess fields({"tshark", "-r", pcap_path, "-d", decode, "-T", "fields", "-e", "dns.flags.response", "-e",
                       "dns.qry.type", "-e", "dns.qry.name"});
  for (const Case& c : cases) {
    const std::string line = fields.read_line();
    const std::string expected_head = "0\t" + std::to_string(c.type) + "\t";
    EXPECT_EQ(line.substr(0, expected_head.size()), expected_head) << c.name;
    if (!c.question.empty()) {
      EXPECT_EQ(line.substr(expected_head.size()), c.question);
    }
  }
  EXPECT_EQ(fields.read_line(), "");
  EXPECT_EQ(fields.wait(), 0);
  std::filesystem::remove(pcap_path);
}

}  // namespace
