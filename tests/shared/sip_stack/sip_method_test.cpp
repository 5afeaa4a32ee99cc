/*
 * Checks the mappings that lead from a SIP method name to a method number, from there to a server
 * transaction type, and from a type back to a name. The choice of type also depends on whether the
 * request carries SDP. Expected values stand in tables as plain numbers, so renumbering methods or
 * types means changing the tables as well. SipLogCapture shows which lookups log an error.
 */
#include "shared/sip_stack/sip_method.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/shared/sip_stack/sip_log_capture.h"

namespace {

struct MethodCase {
  const char* name;
  uint32_t method;
};

// 0 stands for an unknown method, which here includes REGISTER and PUBLISH. The last entries show
// that the whole name must match: no longer or shorter form, and no leading space.
constexpr MethodCase kMethodCases[] = {
    {"INVITE", 1},    {"ack", 2},      {"Info", 3},        {"BYE", 4},      {"options", 5},
    {"CANCEL", 6},    {"SubScribe", 7}, {"SERVICE", 8},    {"notify", 9},   {"REFER", 10},
    {"UPDATE", 11},   {"REGISTER", 0}, {"PUBLISH", 0},     {"INVITEX", 0},  {"INVIT", 0},
    {"", 0},          {" INVITE", 0},
};

TEST(SipMethod, names_map_to_methods_ignoring_case) {
  for (const MethodCase& c : kMethodCases) EXPECT_EQ(sipMethodFromName(c.name), c.method) << c.name;
  EXPECT_EQ(sipMethodFromName(nullptr), SIP_METHOD_UNKNOWN);
}

// Indexed by transaction type, so the order matters.
constexpr const char* kTransactionMethodNames[] = {
    "NONE", "INVITE", "BYE", "INFO", "INFO", "INFO", "INFO", "REGISTER", "REGISTER", "INFO",
    "OPTIONS", "CANCEL", "SUBSCRIBE", "SERVICE", "NOTIFY", "INVITE", "REFER", "UPDATE", "UPDATE",
    "INVITE"};

TEST(SipMethod, every_transaction_type_names_its_method) {
  SipLogCapture log;
  for (uint32_t type = 1; type < 20; ++type) {
    EXPECT_STREQ(sip_method_name(type), kTransactionMethodNames[type]) << type;
    EXPECT_STREQ(transactionTypeName(type), kTransactionMethodNames[type]) << type;
  }
  EXPECT_TRUE(log.all().empty());
  // Type 0 has a name here, whereas sip_method_name(0) logs an error and returns an empty string.
  EXPECT_STREQ(transactionTypeName(0), "NONE");
  EXPECT_STREQ(transactionTypeName(20), "");
}

TEST(SipMethod, an_unexpected_transaction_type_is_logged_and_named_empty) {
  for (uint32_t type : {0u, 20u, 0xFFFFFFFFu}) {
    SipLogCapture log;
    EXPECT_STREQ(sip_method_name(type), "") << type;
    EXPECT_TRUE(log.contains(log_level_error, "Unexpected transaction type")) << type;
  }
}

// Type 15 is also named INVITE in the table above but must not count as an INVITE transaction.
TEST(SipMethod, only_the_two_invite_kinds_run_as_invite_transactions) {
  for (uint32_t type = 0; type < 25; ++type)
    EXPECT_EQ(transactionTypeIsInvite(type), type == 1 || type == 19) << type;
}

struct ServerCase {
  uint32_t method;
  uint32_t without_sdp;
  uint32_t with_sdp;
};

// ACK has the two INVITE types the other way round: an INVITE with SDP (19) is concluded by an ACK
// without, and an INVITE without SDP (1) by an ACK that carries it.
constexpr ServerCase kServerCases[] = {
    {SIP_METHOD_UNKNOWN, 0, 0}, {SIP_METHOD_INVITE, 1, 19}, {SIP_METHOD_ACK, 19, 1},
    {SIP_METHOD_INFO, 9, 9},    {SIP_METHOD_BYE, 2, 2},     {SIP_METHOD_OPTIONS, 10, 10},
    {SIP_METHOD_CANCEL, 11, 11}, {SIP_METHOD_SUBSCRIBE, 12, 12}, {SIP_METHOD_SERVICE, 13, 13},
    {SIP_METHOD_NOTIFY, 14, 14}, {SIP_METHOD_REFER, 16, 16}, {SIP_METHOD_UPDATE, 17, 18},
    {12, 0, 0},                 {0xFFFFFFFFu, 0, 0},
};

TEST(SipMethod, received_requests_get_their_server_transaction_kind) {
  for (const ServerCase& c : kServerCases) {
    EXPECT_EQ(transactionTypeForMethod(c.method, false), c.without_sdp) << c.method;
    EXPECT_EQ(transactionTypeForMethod(c.method, true), c.with_sdp) << c.method;
  }
}

}  // namespace
