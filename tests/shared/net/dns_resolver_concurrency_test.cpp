// The resolver against a UDP socket the test owns on 127.0.0.1: the test sees
// every query on the wire and decides what (if anything) comes back. Time is
// the manual clock, so resends and time-outs are checked to the second.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "shared/net/dns_resolver.h"
#include "shared/net/dns_resolver_internal.h"
#include "shared/net/network_support.h"
#include "tests/support/dns_test_peers.h"

namespace {

using dns_test::a_record;
using dns_test::answer_to;
using dns_test::Bytes;
using dns_test::Completion;
using dns_test::Datagram;
using dns_test::UdpPeer;
using dns_test::wait_until;

// Drives the resolver through its public calls with the fixture playing the DNS server. A typical
// test passes a Completion to dns_lookup, takes the resulting query off server_ with expect_query,
// builds a reply from the query's own bytes and sends it to the query's source port, then waits
// for the callback and checks its results. Time moves through advance_ms, so cache expiry, resends
// and time-outs happen where a test asks for them. The resolver's statistics show what it did with
// datagrams and lookups that leave no other trace.
class DnsResolverTest : public dns_test::ResolverFixture {
 protected:
  void SetUp() override { start_resolver(server_.port()); }

  // The next query on the wire, checked to ask for `name` and `type`.
  Datagram expect_query(const std::string& name, uint16_t type) {
    // The checks here are EXPECT because gtest's ASSERT macros only work in functions returning
    // void. After a missing query the caller therefore goes on with an empty Datagram, and later
    // failures in the same test may only be echoes of this one.
    Datagram query;
    EXPECT_TRUE(server_.receive(&query)) << "no query for " << name;
    std::string asked;
    uint16_t asked_type = 0;
    EXPECT_TRUE(dns_test::read_question(query.bytes, &asked, &asked_type));
    EXPECT_EQ(asked, name);
    EXPECT_EQ(asked_type, type);
    return query;
  }
  // True when no datagram reaches the server for a short real time.
  bool wire_is_quiet() { return !server_.pending(); }

  // Constructed before SetUp runs, so its port is known when the resolver starts, and destroyed
  // only after TearDown.
  UdpPeer server_;
};

TEST_F(DnsResolverTest, TwoLookupsOfOneNameShareOneQueryAndItsAnswer) {
  Completion first, second;
  // Two threads ask at once; whichever comes second joins the first's query.
  std::atomic<int> started{0};
  // Each thread counts itself in and spins until both have arrived, so the two dns_lookup calls
  // overlap as closely as possible instead of running one after the other.
  auto ask = [&](Completion* completion) {
    started.fetch_add(1);
    while (started.load() < 2) {
    }
    EXPECT_TRUE(dns_lookup("a.test", nullptr, dns_type_a, Completion::callback, completion));
  };
  std::thread one(ask, &first), two(ask, &second);
  one.join();
  two.join();
  // Both threads are joined by now, so both lookups have been taken. One query on the wire and
  // queries_sent of 1 then prove that the second joined the first.
  const Datagram query = expect_query("a.test", dns_type_a);
  EXPECT_FALSE(server_.pending()) << "a second query went out";
  EXPECT_EQ(dns_resolver_get_statistics().queries_sent, 1u);
  EXPECT_FALSE(first.done());

  ASSERT_TRUE(server_.send_to(query.source_port, answer_to(query.bytes, {a_record(10, 1, 2, 3)})));
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(second.wait());
  for (Completion* completion : {&first, &second}) {
    EXPECT_EQ(completion->calls.load(), 1);
    ASSERT_EQ(completion->count, 1);
    EXPECT_EQ(dns_test::result_text(completion->results[0]), "10.1.2.3");
  }
}

// The fault this pins: the cache expiry could only move earlier, so once a
// name's first answer had expired it was never served from the cache again.
TEST_F(DnsResolverTest, CacheServesWithinTheTtlOnTheCallersThreadAndRefreshes) {
  // Round 0 starts with an empty cache; rounds 1 and 2 start with an expired entry for the same
  // name. More than one refresh is needed to show that the expiry moves forward every time.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // First lookup, or the first one past the TTL: a query goes out.
    Completion asked;
    ASSERT_TRUE(dns_lookup("a.test", nullptr, dns_type_a, Completion::callback, &asked));
    EXPECT_FALSE(asked.done());
    const Datagram query = expect_query("a.test", dns_type_a);
    ASSERT_TRUE(server_.send_to(query.source_port, answer_to(query.bytes, {a_record(10, 1, 2, 3, 30)})));
    ASSERT_TRUE(asked.wait());

    // The answer's TTL is 30 s, so at 29 s it must still be served.
    advance_ms(29'000);
    Completion cached;
    ASSERT_TRUE(dns_lookup("a.test", nullptr, dns_type_a, Completion::callback, &cached));
    EXPECT_TRUE(cached.done()) << "a cached answer completes before dns_lookup returns";
    // The callback ran inside dns_lookup on the calling thread, so callers have to be ready for it
    // before the call returns.
    EXPECT_EQ(cached.thread_id, platform_thread_current_id());
    ASSERT_EQ(cached.count, 1);
    EXPECT_EQ(dns_test::result_text(cached.results[0]), "10.1.2.3");
    EXPECT_TRUE(wire_is_quiet());

    advance_ms(2'000);  // 31 s after the answer: expired
  }
  // One hit for each of the three rounds; the lookups that sent a query do not count.
  EXPECT_EQ(dns_resolver_get_statistics().cache_hits, 3u);
}

// The answer carries TTLs of 300 s and 5 s. After 6 s only the second has run out, yet the whole
// answer must be gone from the cache, since it is kept or dropped as one.
TEST_F(DnsResolverTest, TheSmallestTtlOfTheAnswerBoundsTheCache) {
  Completion asked;
  ASSERT_TRUE(dns_lookup("a.test", nullptr, dns_type_a, Completion::callback, &asked));
  const Datagram query = expect_query("a.test", dns_type_a);
  ASSERT_TRUE(server_.send_to(query.source_port,
                              answer_to(query.bytes, {a_record(10, 1, 2, 3, 300), a_record(10, 1, 2, 4, 5)})));
  ASSERT_TRUE(asked.wait());
  advance_ms(6'000);
  Completion later;
  ASSERT_TRUE(dns_lookup("a.test", nullptr, dns_type_a, Completion::callback, &later));
  EXPECT_FALSE(later.done());
  const Datagram again = expect_query("a.test", dns_type_a);
  // Answered although the point is already proved: the resolver still has the address of `later`
  // for its callback, so the lookup must finish before that local goes out of scope. Other tests
  // end the same way.
  ASSERT_TRUE(server_.send_to(again.source_port, answer_to(again.bytes, {a_record(10, 1, 2, 3)})));
  ASSERT_TRUE(later.wait());
}

// Resends come 5-10 s after the query, then every 5 s with the same id and
// question; the lookup fails with no results 60-65 s after it was made.
TEST_F(DnsResolverTest, ResendsEveryFiveSecondsThenFailsAfterSixty) {
  // The lookups start at different moments, so the 5-10 s and 60-65 s bounds are not checked for
  // one lucky alignment of the clock only.
  const uint64_t start_offsets_ms[] = {1'000, 4'000, 7'000};
  int round = 0;
  for (uint64_t offset_ms : start_offsets_ms) {
    SCOPED_TRACE(offset_ms);
    // A new name each round (hole0, hole1, hole2) keeps a round from meeting the state left by the
    // one before.
    const std::string name = "hole" + std::to_string(round++) + ".test";
    advance_ms(offset_ms);
    const uint64_t asked_ms = elapsed_ms();
    Completion lookup;
    ASSERT_TRUE(dns_lookup(name.c_str(), nullptr, dns_type_aaaa, Completion::callback, &lookup));
    const Datagram first = expect_query(name, dns_type_aaaa);

    std::vector<uint64_t> resend_ms;
    uint64_t failed_ms = 0;
    // The cap of 80 one-second steps lies beyond the 65 s bound. A lookup that never fails leaves
    // failed_ms at 0, which then breaks the lower bound of 60 s instead of hanging the test.
    for (int second = 0; second < 80 && failed_ms == 0; ++second) {
      advance_ms(1'000);
      Datagram resend;
      while (server_.pending() && server_.receive(&resend)) {
        // Comparing all bytes covers the id as well as the question, so an answer to any of the
        // copies fits the one outstanding query.
        EXPECT_EQ(resend.bytes, first.bytes) << "a resend repeats the query";
        resend_ms.push_back(elapsed_ms() - asked_ms);
      }
      if (lookup.done()) failed_ms = elapsed_ms() - asked_ms;
    }
    // Has to be an ASSERT: front() on an empty vector below would be undefined.
    ASSERT_FALSE(resend_ms.empty());
    EXPECT_GE(resend_ms.front(), 5'000u);
    EXPECT_LE(resend_ms.front(), 10'000u);
    for (size_t i = 1; i < resend_ms.size(); ++i) EXPECT_EQ(resend_ms[i] - resend_ms[i - 1], 5'000u);
    EXPECT_GE(failed_ms, 60'000u);
    EXPECT_LE(failed_ms, 65'000u);
    EXPECT_EQ(lookup.calls.load(), 1);
    EXPECT_EQ(lookup.count, 0);
    EXPECT_TRUE(lookup.results_null);
    // The next lookup of a timed-out name asks again at once.
    Completion retry;
    ASSERT_TRUE(dns_lookup(name.c_str(), nullptr, dns_type_aaaa, Completion::callback, &retry));
    const Datagram asked_again = expect_query(name, dns_type_aaaa);
    // An answer without records ends the retry with a count of 0, just like a time-out, but it
    // must not add to the timeouts counter, which is checked to be 3 after three rounds.
    ASSERT_TRUE(server_.send_to(asked_again.source_port, answer_to(asked_again.bytes, {})));
    ASSERT_TRUE(retry.wait());
    EXPECT_EQ(retry.count, 0);
  }
  EXPECT_EQ(dns_resolver_get_statistics().timeouts, 3u);
}

// The second lookup joins 30 s after the first. Counted from the first, the time-out would come
// 30-35 s after the join and break the 60 s lower bound; counted from the join, both fail together
// 90-95 s after the first was made.
TEST_F(DnsResolverTest, TimeOutCountsFromTheLastJoin) {
  Completion first, joined;
  ASSERT_TRUE(dns_lookup("late.test", nullptr, dns_type_a, Completion::callback, &first));
  (void)expect_query("late.test", dns_type_a);
  advance_ms(30'000);
  ASSERT_TRUE(dns_lookup("late.test", nullptr, dns_type_a, Completion::callback, &joined));
  const uint64_t joined_ms = elapsed_ms();
  // The loop watches `first`, while the check after it looks at `joined`: the two must complete in
  // the same step. The 80 s limit only stops the loop if neither ever does.
  while (!first.done() && elapsed_ms() - joined_ms < 80'000) {
    advance_ms(1'000);
    Datagram resend;
    while (server_.pending() && server_.receive(&resend)) {
    }
  }
  ASSERT_TRUE(joined.done());
  EXPECT_GE(elapsed_ms() - joined_ms, 60'000u);
  EXPECT_LE(elapsed_ms() - joined_ms, 65'000u);
  EXPECT_EQ(first.count, 0);
  EXPECT_EQ(joined.count, 0);
}

// The faults these pin: a 0-byte datagram or a read error ended the receive
// thread, and answers were taken from any source with an id derived from the
// name. Each hostile datagram is dropped and counted, and the real answer
// still completes the lookup.
TEST_F(DnsResolverTest, HostileDatagramsChangeNothing) {
  Completion lookup;
  ASSERT_TRUE(dns_lookup("a.test", nullptr, dns_type_a, Completion::callback, &lookup));
  const Datagram query = expect_query("a.test", dns_type_a);
  const Bytes real = answer_to(query.bytes, {a_record(10, 1, 2, 3)});
  const Bytes poisoned = answer_to(query.bytes, {a_record(6, 6, 6, 6)});

  Bytes other_id = poisoned;
  // Byte 1 is the low half of the id. XOR with a value other than zero always changes it, whatever
  // id the resolver picked.
  other_id[1] ^= 0x5A;
  Bytes not_response = poisoned;
  // The top bit of byte 2 is QR; clearing it turns the reply into a query.
  not_response[2] &= 0x7F;
  Bytes other_question;
  {
    Bytes other_query = query.bytes;
    // The header takes bytes 0-11 and byte 12 is the length of the first label, so byte 13 is the
    // "a" of "a.test". The id stays right and only the question differs.
    other_query[13] = 'b';  // "b.test"
    other_question = answer_to(other_query, {a_record(6, 6, 6, 6)});
  }
  Bytes over_512 = poisoned;
  // One byte over the limit of 512; resize pads with zeros, so the front part is still a
  // well-formed answer and only the size can be the reason to drop it.
  over_512.resize(513);
  Bytes over_buffer = poisoned;
  over_buffer.resize(1600);
  Bytes counts_more = poisoned;
  // Bytes 6-7 hold the number of answer records: the header now promises 3 while one follows.
  counts_more[7] = 3;

  // A second socket with a port of its own: everything about its datagram is right except where it
  // comes from.
  UdpPeer stranger;
  using Counter = uint64_t dns_resolver_statistics::*;
  // The pointer to member names the one counter a case must raise, so a datagram dropped for the
  // wrong reason fails too.
  struct Case {
    const char* what;
    UdpPeer* from;
    Bytes bytes;
    Counter counter;
  };
  const Case cases[] = {
      {"empty datagram", &server_, {}, &dns_resolver_statistics::dropped_empty},
      {"right id from another port", &stranger, poisoned, &dns_resolver_statistics::dropped_wrong_source},
      {"other id", &server_, other_id, &dns_resolver_statistics::dropped_unknown_id},
      {"QR clear", &server_, not_response, &dns_resolver_statistics::dropped_not_response},
      {"other question", &server_, other_question, &dns_resolver_statistics::dropped_question_mismatch},
      {"513 bytes", &server_, over_512, &dns_resolver_statistics::dropped_oversize},
      {"1600 bytes", &server_, over_buffer, &dns_resolver_statistics::dropped_oversize},
      {"counts more records than it has", &server_, counts_more, &dns_resolver_statistics::dropped_malformed},
      {"short header", &server_, Bytes(poisoned.begin(), poisoned.begin() + 5),
       &dns_resolver_statistics::dropped_malformed},
  };
  // All cases hit the same outstanding query, which has to survive each of them. The counter is
  // read afresh every time because two cases share dropped_oversize and two share
  // dropped_malformed.
  for (const Case& c : cases) {
    const uint64_t before = dns_resolver_get_statistics().*c.counter;
    ASSERT_TRUE(c.from->send_to(query.source_port, c.bytes)) << c.what;
    // The datagram is handled on the resolver's own thread, so the counter has to be polled. Only
    // once it has moved does the check that the lookup is still waiting mean anything.
    EXPECT_TRUE(wait_until([&] { return dns_resolver_get_statistics().*c.counter == before + 1; })) << c.what;
    EXPECT_FALSE(lookup.done()) << c.what;
  }
  ASSERT_TRUE(server_.send_to(query.source_port, real));
  ASSERT_TRUE(lookup.wait());
  ASSERT_EQ(lookup.count, 1);
  EXPECT_EQ(dns_test::result_text(lookup.results[0]), "10.1.2.3");
  // A second copy of the answer (as a resend would bring) finds no outstanding query.
  ASSERT_TRUE(server_.send_to(query.source_port, real));
  // 2 is the "other id" case above plus this duplicate. A new case counted as dropped_unknown_id
  // would change the number.
  EXPECT_TRUE(wait_until([] { return dns_resolver_get_statistics().dropped_unknown_id == 2; }));
  EXPECT_EQ(lookup.calls.load(), 1);
}

// The clock is never moved here, so the completion can only come from the error answer and not
// from a time-out.
TEST_F(DnsResolverTest, ErrorAnswerCompletesAtOnceWithNoResults) {
  Completion lookup;
  ASSERT_TRUE(dns_lookup("missing.test", nullptr, dns_type_a, Completion::callback, &lookup));
  const Datagram query = expect_query("missing.test", dns_type_a);
  ASSERT_TRUE(server_.send_to(query.source_port, answer_to(query.bytes, {}, 3)));  // NXDOMAIN
  ASSERT_TRUE(lookup.wait());
  EXPECT_EQ(lookup.count, 0);
  EXPECT_TRUE(lookup.results_null);
  // Not cached: the next lookup asks again.
  Completion again;
  ASSERT_TRUE(dns_lookup("missing.test", nullptr, dns_type_a, Completion::callback, &again));
  const Datagram second = expect_query("missing.test", dns_type_a);
  ASSERT_TRUE(server_.send_to(second.source_port, answer_to(second.bytes, {}, 3)));
  ASSERT_TRUE(again.wait());
}

TEST_F(DnsResolverTest, RefusedLookupsNeverCallBack) {
  const std::string label64(64, 'x');
  const std::string long_label_name = label64 + ".test";
  // 63 + 1 + 63 + 1 + 63 + 1 + 62 + 2 = 256, with no label over 63, so the total length is the
  // only thing wrong with it.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                "." + std::string(62, 'd') + ".e";  // 256 characters
  // The case holds plain pointers into the strings above, which must therefore outlive the table.
  struct Case {
    const char* what;
    const char* name;
    const char* prefix;
    uint32_t type;
    bool with_callback;
  };
  // Each row breaks one rule and is otherwise acceptable. In the row for prefix and name, skipping
  // two characters leaves a name of 254, fine by itself; the prefix of 9 and the joining dot bring
  // it to 264.
  const Case cases[] = {
      {"no name", nullptr, nullptr, dns_type_a, true},
      {"empty name", "", nullptr, dns_type_a, true},
      {"only a dot", ".", nullptr, dns_type_a, true},
      {"empty label", "a..b", nullptr, dns_type_a, true},
      {"leading dot", ".a", nullptr, dns_type_a, true},
      {"two trailing dots", "a.test..", nullptr, dns_type_a, true},
      {"64-character label", long_label_name.c_str(), nullptr, dns_type_a, true},
      {"256 characters", long_name.c_str(), nullptr, dns_type_a, true},
      {"prefix with a 64-character label", "a.test", label64.c_str(), dns_type_srv, true},
      {"prefix and name over 255", long_name.c_str() + 2, "_sip._tcp", dns_type_srv, true},
      {"prefix ending in a dot", "a.test", "_sip._tcp.", dns_type_srv, true},
      {"empty prefix", "a.test", "", dns_type_srv, true},
      {"unsupported type", "a.test", nullptr, 5, true},
      {"no callback", "a.test", nullptr, dns_type_a, false},
  };
  // Shared by all the refused calls: a single callback from any of them would mark it done.
  Completion never;
  for (const Case& c : cases) {
    EXPECT_FALSE(dns_lookup(c.name, c.prefix, c.type, c.with_callback ? Completion::callback : nullptr, &never))
        << c.what;
  }
  EXPECT_FALSE(never.done());
  EXPECT_TRUE(wire_is_quiet());
  // Each refusal counts exactly once, so the expected number follows the table when rows are
  // added.
  EXPECT_EQ(dns_resolver_get_statistics().lookups_refused, std::size(cases));
  // 255 characters with one trailing dot are fine, and so is a 63-character label.
  Completion longest;
  // The first 254 characters end with the 62 d's; the "f" makes that label 63 long and the name
  // 255, and the last character is the trailing dot. The query is expected without that dot, hence
  // substr(0, 255) below.
  const std::string longest_name = long_name.substr(0, 254) + "f.";
  ASSERT_TRUE(dns_lookup(longest_name.c_str(), nullptr, dns_type_a, Completion::callback, &longest));
  const Datagram query = expect_query(longest_name.substr(0, 255), dns_type_a);
  // 255 characters are four labels of 63 and three dots. On the wire that is 4 * (1 + 63) bytes
  // plus the closing zero, 257, followed by 4 bytes for type and class.
  EXPECT_EQ(query.bytes.size(), dns_header_bytes + 257 + 4);
  ASSERT_TRUE(server_.send_to(query.source_port, answer_to(query.bytes, {})));
  ASSERT_TRUE(longest.wait());
}

TEST_F(DnsResolverTest, TrailingDotNamesTheSameQuery) {
  Completion plain, dotted;
  ASSERT_TRUE(dns_lookup("a.test", nullptr, dns_type_a, Completion::callback, &plain));
  // Made while the first query is still unanswered, so it must join that query; a lookup keyed on
  // the raw spelling would send a second one.
  ASSERT_TRUE(dns_lookup("a.test.", nullptr, dns_type_a, Completion::callback, &dotted));
  const Datagram query = expect_query("a.test", dns_type_a);
  EXPECT_TRUE(wire_is_quiet());
  ASSERT_TRUE(server_.send_to(query.source_port, answer_to(query.bytes, {a_record(10, 1, 2, 3)})));
  ASSERT_TRUE(plain.wait());
  ASSERT_TRUE(dotted.wait());
  EXPECT_EQ(dotted.count, 1);
}

TEST_F(DnsResolverTest, PrefixAndNameMakeTheSrvQuestion) {
  Completion lookup;
  ASSERT_TRUE(dns_lookup("a.test", "_sip._tcp", dns_type_srv, Completion::callback, &lookup));
  const Datagram query = expect_query("_sip._tcp.a.test", dns_type_srv);
  // The two-byte fields are big-endian: 0x13, 0xC4 is 0x13C4, the 5060 in the text expected below.
  const Bytes srv = {0, 10, 0, 5, 0x13, 0xC4, 1, 'a', 4, 't', 'e', 's', 't', 0};
  ASSERT_TRUE(server_.send_to(query.source_port,
                              answer_to(query.bytes, {{dns_type_srv, srv, 30}, a_record(10, 1, 2, 3)})));
  ASSERT_TRUE(lookup.wait());
  ASSERT_EQ(lookup.count, 2);
  // The address record has priority 0 and sorts first.
  EXPECT_EQ(dns_test::result_text(lookup.results[0]), "10.1.2.3");
  // The SRV record was sent first but comes out second, so the order is the resolver's sorting and
  // not that of the wire.
  EXPECT_EQ(dns_test::result_text(lookup.results[1]), "10 5 5060 a.test.");
}

// The fault this pins: names with bytes above 127 gave a negative slot index.
TEST_F(DnsResolverTest, NamesWithHighBytesAreLookedUp) {
  // As signed chars these bytes are negative. When editing the literal, note that a hex escape
  // swallows every hex digit after it: "t" and "." end one, a letter from a to f would not.
  const std::string name = "\xc3\xa9t\xc3\xa9\xff\xff\xff\xff.test";
  Completion lookup;
  ASSERT_TRUE(dns_lookup(name.c_str(), nullptr, dns_type_a, Completion::callback, &lookup));
  const Datagram query = expect_query(name, dns_type_a);
  ASSERT_TRUE(server_.send_to(query.source_port, answer_to(query.bytes, {a_record(10, 9, 9, 9)})));
  ASSERT_TRUE(lookup.wait());
  ASSERT_EQ(lookup.count, 1);
}

// Names whose slots share one bucket (chosen by the bucket function itself;
// the test is about what happens when the bucket fills).
std::vector<std::string> names_in_one_bucket(size_t count, uint32_t type) {
  std::vector<std::string> names;
  // "n0.test" sets the bucket and is itself the first name tried, so it is always the first in the
  // list. The type is part of the choice: names found for one type need not share a bucket for
  // another.
  const size_t bucket = dns_bucket_first_slot("n0.test", type);
  for (int i = 0; names.size() < count; ++i) {
    const std::string name = "n" + std::to_string(i) + ".test";
    if (dns_bucket_first_slot(name.c_str(), type) == bucket) names.push_back(name);
  }
  return names;
}

TEST_F(DnsResolverTest, FullBucketRefusesAndOldestIdleSlotIsReused) {
  // One name more than the bucket has slots; names.back() is the one left over.
  const std::vector<std::string> names = names_in_one_bucket(dns_bucket_slots + 1, dns_type_a);
  std::vector<std::unique_ptr<Completion>> lookups;
  std::vector<Datagram> queries;
  for (size_t i = 0; i < dns_bucket_slots; ++i) {
    lookups.push_back(std::make_unique<Completion>());
    ASSERT_TRUE(dns_lookup(names[i].c_str(), nullptr, dns_type_a, Completion::callback, lookups.back().get()));
    queries.push_back(expect_query(names[i], dns_type_a));
    // Moving the clock between lookups gives every slot a different age, which makes names[0]
    // clearly the oldest.
    advance_ms(100, 100);
  }
  // Every slot is waiting for an answer here, and such a slot may not be taken over, so the lookup
  // is refused rather than an earlier one dropped.
  Completion refused;
  EXPECT_FALSE(dns_lookup(names.back().c_str(), nullptr, dns_type_a, Completion::callback, &refused));

  // Answer them all (TTL 300); the bucket is then full of cached names, the
  // first one the oldest.
  for (size_t i = 0; i < dns_bucket_slots; ++i) {
    ASSERT_TRUE(server_.send_to(queries[i].source_port, answer_to(queries[i].bytes, {a_record(10, 0, 0, 1, 300)})));
    ASSERT_TRUE(lookups[i]->wait());
  }
  // The same name that was refused is now taken: an answered slot counts as idle and can be reused
  // even though its TTL has not run out.
  Completion newcomer;
  ASSERT_TRUE(dns_lookup(names.back().c_str(), nullptr, dns_type_a, Completion::callback, &newcomer));
  const Datagram query = expect_query(names.back(), dns_type_a);
  ASSERT_TRUE(server_.send_to(query.source_port, answer_to(query.bytes, {a_record(10, 0, 0, 2, 300)})));
  ASSERT_TRUE(newcomer.wait());

  // The second name is still cached; the first lost its slot and asks again.
  Completion second;
  // This has to come before the lookup of names[0], which needs a slot in the full bucket again
  // and could push out the second name.
  ASSERT_TRUE(dns_lookup(names[1].c_str(), nullptr, dns_type_a, Completion::callback, &second));
  EXPECT_TRUE(second.done());
  Completion first;
  ASSERT_TRUE(dns_lookup(names[0].c_str(), nullptr, dns_type_a, Completion::callback, &first));
  EXPECT_FALSE(first.done());
  const Datagram again = expect_query(names[0], dns_type_a);
  ASSERT_TRUE(server_.send_to(again.source_port, answer_to(again.bytes, {})));
  ASSERT_TRUE(first.wait());
  EXPECT_FALSE(refused.done());
}

TEST_F(DnsResolverTest, RequestRecordsRunOutAndComeBack) {
  std::vector<std::unique_ptr<Completion>> lookups;
  // All the lookups use one name, so they share one slot and one query; what runs out is the
  // request records, one for each waiting caller.
  for (size_t i = 0; i < dns_request_records; ++i) {
    lookups.push_back(std::make_unique<Completion>());
    ASSERT_TRUE(dns_lookup("busy.test", nullptr, dns_type_a, Completion::callback, lookups.back().get()));
  }
  EXPECT_EQ(dns_resolver_get_statistics().requests_in_use, dns_request_records);
  Completion refused;
  // A name without a query of its own: it is refused for want of a record, and the quiet wire
  // below shows that nothing was sent for it.
  EXPECT_FALSE(dns_lookup("other.test", nullptr, dns_type_a, Completion::callback, &refused));
  const Datagram query = expect_query("busy.test", dns_type_a);
  EXPECT_TRUE(wire_is_quiet());
  ASSERT_TRUE(server_.send_to(query.source_port, answer_to(query.bytes, {a_record(10, 1, 2, 3)})));
  for (auto& lookup : lookups) ASSERT_TRUE(lookup->wait());
  // Read without polling: by the time the last callback has been seen, all records must already be
  // free again.
  EXPECT_EQ(dns_resolver_get_statistics().requests_in_use, 0u);
  Completion later;
  ASSERT_TRUE(dns_lookup("other.test", nullptr, dns_type_a, Completion::callback, &later));
  const Datagram other = expect_query("other.test", dns_type_a);
  ASSERT_TRUE(server_.send_to(other.source_port, answer_to(other.bytes, {})));
  ASSERT_TRUE(later.wait());
  EXPECT_FALSE(refused.done());
}

TEST_F(DnsResolverTest, SyncLookupCopiesAtMostTheMaximum) {
  DnsResult results[2] = {};
  // Starts at -1 so that a call that never stored its result cannot be mistaken for one that
  // copied nothing.
  std::atomic<int32_t> copied{-1};
  // dns_lookup_sync blocks until the answer is in, so it needs its own thread while this one plays
  // the server.
  std::thread caller([&] {
    copied = dns_lookup_sync("three.test", nullptr, dns_type_a, 2, results);
  });
  const Datagram query = expect_query("three.test", dns_type_a);
  ASSERT_TRUE(server_.send_to(query.source_port,
                              answer_to(query.bytes, {a_record(10, 0, 0, 1), a_record(10, 0, 0, 2),
                                                      a_record(10, 0, 0, 3)})));
  caller.join();
  EXPECT_EQ(copied.load(), 2);
  // The three records differ only in the last number, and which two are copied is left open, so
  // just the common "10.0.0." is compared.
  EXPECT_EQ(dns_test::result_text(results[0]).substr(0, 7), "10.0.0.");
  // A refused name returns 0 without waiting, so it can be called from the test's own thread. It
  // comes after the join because `results` is shared with that thread.
  EXPECT_EQ(dns_lookup_sync("a..b", nullptr, dns_type_a, 2, results), 0);
}

TEST_F(DnsResolverTest, ShutdownCompletesWaitingLookups) {
  Completion waiting;
  ASSERT_TRUE(dns_lookup("a.test", nullptr, dns_type_a, Completion::callback, &waiting));
  (void)expect_query("a.test", dns_type_a);
  dns_resolver_shutdown();
  // Checked without waiting: the callback must have run before dns_resolver_shutdown returned, so
  // a caller may free its context after that.
  EXPECT_EQ(waiting.calls.load(), 1);
  EXPECT_EQ(waiting.count, 0);
  Completion after;
  EXPECT_FALSE(dns_lookup("a.test", nullptr, dns_type_a, Completion::callback, &after));
  ASSERT_TRUE(dns_resolver_init());  // TearDown shuts it down again
}

// Threads looking up a handful of names at once while a responder thread
// answers every query: each taken lookup is called back exactly once, with
// its name's address. (Fewer lookups than request records, so none is refused.)
TEST_F(DnsResolverTest, ManyThreadsManyNames) {
  constexpr int kThreads = 6;
  constexpr int kLookupsPerThread = 20;
  constexpr int kNames = 12;
  // 6 * 20 = 120 lookups may all be waiting at once. Raising either constant beyond the records
  // fails at compile time instead of giving refusals now and then.
  static_assert(kThreads * kLookupsPerThread <= static_cast<int>(dns_request_records));
  std::atomic<bool> stop{false};
  // An ASSERT that fails returns from the test early, and destroying a std::thread that is still
  // joinable ends the process. The destructor sets the flag first, since join would otherwise
  // never return.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      thread.join();
    }
  };
  std::thread responder([&] {
    while (!stop.load()) {
      Datagram query;
      // The limited wait lets the loop look at `stop` again even when no query comes.
      if (!server_.receive(&query, 50)) continue;
      std::string name;
      uint16_t type = 0;
      if (!dns_test::read_question(query.bytes, &name, &type)) continue;
      // For "n11.test", substr(1) is "11.test" and stoi stops at the dot, giving 11 and the
      // address 10.0.0.11. The address thus tells which name was asked.
      const auto number = static_cast<uint8_t>(std::stoi(name.substr(1)));
      (void)server_.send_to(query.source_port, answer_to(query.bytes, {a_record(10, 0, 0, number, 1)}));
    }
  });
  // Declared after `responder`, so it is destroyed first and joins the thread before the thread
  // object goes.
  Joiner joiner{stop, responder};
  // Held by pointer because a Completion contains an atomic and cannot be moved, and because its
  // address is handed to the resolver and must stay the same.
  std::vector<std::unique_ptr<Completion>> completions(kThreads * kLookupsPerThread);
  for (auto& completion : completions) completion = std::make_unique<Completion>();
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLookupsPerThread; ++i) {
        // Gives every lookup its own Completion: thread 1, lookup 3 is index 23, which asks for
        // n11 (23 % 12). With 120 lookups over 12 names each name is asked 10 times, from several
        // threads.
        const int index = t * kLookupsPerThread + i;
        const std::string name = "n" + std::to_string(index % kNames) + ".test";
        if (dns_lookup(name.c_str(), nullptr, dns_type_a, Completion::callback, completions[index].get())) ++taken;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), kThreads * kLookupsPerThread);
  for (int index = 0; index < kThreads * kLookupsPerThread; ++index) {
    ASSERT_TRUE(completions[index]->wait()) << index;
    EXPECT_EQ(completions[index]->calls.load(), 1);
    ASSERT_EQ(completions[index]->count, 1) << index;
    // Recomputes the name from the index, so an answer delivered to a lookup of another name is
    // caught.
    EXPECT_EQ(dns_test::result_text(completions[index]->results[0]), "10.0.0." + std::to_string(index % kNames));
  }
}

}  // namespace

namespace {

// Does not use the fixture, which would already have started the resolver, and so prepares the
// runtime and the log itself before network_init.
TEST(DnsResolverStartUp, NetworkInitStartsTheResolver) {
  runtime_start_for_tests();
  log_output_init(log_output_default_capacity);
  // Holds only if every earlier test in the process has shut its resolver down.
  ASSERT_FALSE(dns_resolver_get_statistics().running);
  EXPECT_EQ(network_init(), 1);
  EXPECT_TRUE(dns_resolver_get_statistics().running);
  EXPECT_TRUE(dns_resolver_init()) << "a second start changes nothing";
  // One shutdown is enough after two starts: they are not counted.
  dns_resolver_shutdown();
  EXPECT_FALSE(dns_resolver_get_statistics().running);
}

}  // namespace
