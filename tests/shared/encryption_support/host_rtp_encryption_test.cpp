/*
 * Tests the pool of host encryption contexts and the calls that configure a context and pass RTP
 * packets through it. The pool is shared by the whole process: it must be created before a context
 * can be taken, and it can be shut down only when the contexts are back. The fixture therefore
 * ends each test with a shutdown that must succeed, which gives the next test a state without a
 * pool. Refused calls are checked through both their return value and the error they log, read
 * from the captured log.
 */
#include "shared/encryption_support/host_rtp_encryption.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/encryption_support/rtp_crypto_params.h"
#include "shared/misc/log_output.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_start.h"

namespace {

// The Errors logged without a category, which no filter drops.
std::vector<std::string> uncategorised_errors() {
  std::vector<std::string> found;
  for (const LogCapture::Line& line : LogCapture::instance().lines())
    if (line.level == log_level_error && line.category == -1) found.push_back(line.text);
  return found;
}

class HostRtpEncryption : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime is started before the capture is cleared, so lines logged during the start do
    // not count as errors of the test.
    runtime_start_for_tests();
    LogCapture::instance().clear();
    rtp_crypto_params_init(&key_, rtp_crypto_mode_srtp);
  }
  // Shutdown fails while a context is out, so a test that forgets to destroy one fails here. It
  // also has to succeed when no pool was ever created, as in the first test.
  void TearDown() override { EXPECT_TRUE(host_rtp_encryption_shutdown()); }
  rtp_crypto_params key_;
};

// The client never creates the pool: a sender then sends its packet unprotected.
TEST_F(HostRtpEncryption, WithoutThePoolCreateFailsAndSaysSo) {
  EXPECT_EQ(host_rtp_encryption_create(), nullptr);
  EXPECT_EQ(uncategorised_errors(),
            (std::vector<std::string>{"Unable To Create A Host Encryption Context"}));
}

TEST_F(HostRtpEncryption, PoolHandsOutItsContextsAndTakesThemBack) {
  ASSERT_TRUE(host_rtp_encryption_init(2));
  // The refused call must not resize the pool either: it still holds two contexts, so the third
  // create below returns null.
  EXPECT_FALSE(host_rtp_encryption_init(5));  // the pool exists already
  host_rtp_encryption_context* first = host_rtp_encryption_create();
  host_rtp_encryption_context* second = host_rtp_encryption_create();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(host_rtp_encryption_create(), nullptr);
  // A refused shutdown leaves the pool working, which the destroy and create that follow rely on.
  EXPECT_FALSE(host_rtp_encryption_shutdown());  // contexts are out
  host_rtp_encryption_destroy(second);
  // With first still out, the context just returned is the only free one, so the same pointer has
  // to come back.
  EXPECT_EQ(host_rtp_encryption_create(), second);
  host_rtp_encryption_destroy(first);
  host_rtp_encryption_destroy(second);
  host_rtp_encryption_destroy(nullptr);
}

TEST_F(HostRtpEncryption, PacketsPassThroughAConfiguredContext) {
  ASSERT_TRUE(host_rtp_encryption_init(1));
  host_rtp_encryption_context* context = host_rtp_encryption_create();
  EXPECT_EQ(host_rtp_encryption_configure(context, &key_), 1);
  EXPECT_EQ(host_rtp_encryption_check_update(context, &key_, host_rtp_direction::encrypt), 1);
  EXPECT_EQ(host_rtp_encryption_check_update(context, &key_, host_rtp_direction::decrypt), 1);
  uint8_t packet[20];
  // The largest value is 19 * 7 = 133, so the bytes fit and are all different, and a moved or
  // changed byte would show in the comparison.
  for (size_t i = 0; i < sizeof packet; ++i) packet[i] = static_cast<uint8_t>(i * 7);
  uint8_t original[sizeof packet];
  std::memcpy(original, packet, sizeof packet);
  EXPECT_EQ(host_rtp_encryption_encrypt(packet, sizeof packet, context), sizeof packet);
  EXPECT_EQ(std::memcmp(packet, original, sizeof packet), 0);
  // result and status start at non-zero values, so the zeros expected below prove that decrypt
  // wrote both.
  uint32_t result = 9;
  host_rtp_decrypt_status status{1};
  EXPECT_EQ(host_rtp_encryption_decrypt(packet, sizeof packet, context, &result, &status),
            sizeof packet);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(status.authentication_failed, 0u);
  EXPECT_EQ(std::memcmp(packet, original, sizeof packet), 0);
  EXPECT_TRUE(uncategorised_errors().empty());
  host_rtp_encryption_destroy(context);
}

TEST_F(HostRtpEncryption, MissingArgumentsAreRefusedWithTheirMessages) {
  ASSERT_TRUE(host_rtp_encryption_init(1));
  host_rtp_encryption_context* context = host_rtp_encryption_create();
  uint8_t packet[4] = {};
  uint32_t result = 0;
  struct Case {
    int outcome;
    const char* message;
  };
  // The calls run while this array is being initialised. A braced list is evaluated from left to
  // right, so the errors are logged in the order of the entries and can be matched by index below.
  const Case cases[] = {
      {host_rtp_encryption_configure(nullptr, &key_), "Invalid Encryption Context"},
      {host_rtp_encryption_configure(context, nullptr), "Invalid Encryption Configuration"},
      {host_rtp_encryption_check_update(nullptr, &key_, host_rtp_direction::decrypt),
       "Invalid Encryption Context"},
      {host_rtp_encryption_check_update(context, nullptr, host_rtp_direction::encrypt),
       "Invalid Encryption Update"},
      {static_cast<int>(host_rtp_encryption_encrypt(nullptr, 4, context)), "Invalid Packet"},
      {static_cast<int>(host_rtp_encryption_encrypt(packet, 4, nullptr)),
       "Invalid Encryption Context"},
      {static_cast<int>(host_rtp_encryption_decrypt(nullptr, 4, context, &result, nullptr)),
       "Invalid Packet"},
      {static_cast<int>(host_rtp_encryption_decrypt(packet, 4, nullptr, &result, nullptr)),
       "Invalid Encryption Context"},
      {static_cast<int>(host_rtp_encryption_decrypt(packet, 4, context, nullptr, nullptr)),
       "Invalid Encryption Context"},
  };
  const std::vector<std::string> errors = uncategorised_errors();
  // One error per call is required, no more and no fewer; the assertion also stops the test before
  // errors[i] could run past the end.
  ASSERT_EQ(errors.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].outcome, 0) << i;
    EXPECT_EQ(errors[i], cases[i].message) << i;
  }
  host_rtp_encryption_destroy(context);
}

}  // namespace
