// Host names through the DNS client: the answer comes back to the asking
// connection as a queue message, on the DNS client's thread (the call-up takes
// "&sip_stack_mutex" under the client's own lock), and a look-up still in
// flight when the stack stops is completed, not left to answer into freed
// records. dnsmasq is the name server; its host record is the oracle.
#include "tests/shared/sip_stack/sip_stack_fixture.h"

#include <memory>
#include <variant>

#include "shared/net/dns_resolver.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "tests/support/dns_test_peers.h"
#include "tests/support/eventually.h"

namespace {

using namespace sip_stack_test;

struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<uint32_t, ResolveAnswerFields>> answers;  // destination, fields
  bool waitFor(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kFailureLimit, [&] { return answers.size() >= count; });
  }
};
Answers* answers = nullptr;

void observeAnswers(const SipQueueMessage& message) {
  auto* fields = std::get_if<ResolveAnswerFields>(&message.fields);
  if (fields == nullptr) return;
  std::lock_guard lock(answers->mutex);
  answers->answers.emplace_back(message.destination, *fields);
  answers->changed.notify_all();
}

class SipStackDns : public SipStackFixture {
 protected:
  void SetUp() override {
    SipStackFixture::SetUp();
    answers = &seen;
    SipStack::setMessageObserverForTest(observeAnswers);
  }
  void TearDown() override {
    SipStack::setMessageObserverForTest(nullptr);
    SipStackFixture::TearDown();
    dns_resolver_shutdown();
  }
  Answers seen;
};

TEST_F(SipStackDns, a_host_name_is_answered_with_its_address_record) {
  if (!dns_test::Dnsmasq::installed())
    GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps installs it)";
  dns_test::Dnsmasq dnsmasq;
  ASSERT_NE(dnsmasq.port(), 0);
  dns_resolver_set_server(dns_test::kLoopback, dnsmasq.port());
  ASSERT_TRUE(dns_resolver_init());
  ConnectionHandle handle = sipStack().newConnection(3, 0);
  sipStack().resolveHost(handle, "a.test", 31);
  ASSERT_TRUE(seen.waitFor(1));
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.answers[0].first, handle);
    EXPECT_EQ(seen.answers[0].second.address, 0x0A010203u);  // --host-record=a.test,10.1.2.3
    EXPECT_EQ(seen.answers[0].second.value, 31u);
  }
  // The look-up's record is released just after its answer is posted (so that a
  // stopping stack still counts it in flight until then): the answer may be
  // read first.
  EXPECT_TRUE(eventually([] { return sipStack().dnsLookupsInUse() == 0; }));
}

TEST_F(SipStackDns, a_look_up_in_flight_when_the_stack_stops_is_completed) {
  dns_test::UdpPeer silent;  // takes queries and never answers
  ASSERT_NE(silent.port(), 0);
  dns_resolver_set_server(dns_test::kLoopback, silent.port());
  ASSERT_TRUE(dns_resolver_init());
  ConnectionHandle handle = sipStack().newConnection(3, 0);
  sipStack().resolveHost(handle, "nowhere.test", 5);
  EXPECT_EQ(sipStack().dnsLookupsInUse(), 1u);
  sipStack().shutdown();
  EXPECT_EQ(dns_resolver_get_statistics().requests_in_use, 0u);
  // The stack starts again with every record free.
  ASSERT_TRUE(sipStack().init(config));
  EXPECT_EQ(sipStack().dnsLookupsInUse(), 0u);
}

// The eleventh asker finds no record: it is answered at once with no
// address, as a failed look-up, instead of waiting for ever.
TEST_F(SipStackDns, more_look_ups_than_records_are_answered_with_no_address) {
  dns_test::UdpPeer silent;
  dns_resolver_set_server(dns_test::kLoopback, silent.port());
  ASSERT_TRUE(dns_resolver_init());
  ConnectionHandle handle = sipStack().newConnection(3, 0);
  for (uint32_t i = 0; i < 10; ++i) sipStack().resolveHost(handle, "nowhere.test", i);
  EXPECT_EQ(sipStack().dnsLookupsInUse(), 10u);
  sipStack().resolveHost(handle, "nowhere.test", 99);
  EXPECT_TRUE(log().contains("out of DNS lookup objects"));
  EXPECT_TRUE(log().contains("Could not get a DNS Lookup object"));
  ASSERT_TRUE(seen.waitFor(1));
  {
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.answers.size(), 1u);  // the ten are still in flight
    EXPECT_EQ(seen.answers[0].first, handle);
    EXPECT_EQ(seen.answers[0].second.value, 99u);
    EXPECT_EQ(seen.answers[0].second.address, 0u);
  }
  EXPECT_EQ(sipStack().dnsLookupsInUse(), 10u);
  // The client's shutdown completes the ten with no address.
  dns_resolver_shutdown();
  ASSERT_TRUE(seen.waitFor(11));
  barrier();
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.answers.size(), 11u);
  for (const auto& [destination, fields] : seen.answers) EXPECT_EQ(fields.address, 0u);
  EXPECT_EQ(sipStack().dnsLookupsInUse(), 0u);
}

}  // namespace
