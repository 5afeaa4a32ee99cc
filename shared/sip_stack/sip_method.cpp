/*
 * Maps SIP method names to method numbers, method numbers to the kind of server transaction that
 * answers them, and transaction kinds back to the name they write. A received request goes through
 * sipMethodFromName and then transactionTypeForMethod; the two name functions go the other way.
 * The tables are indexed directly by enum value, so their order must follow the enums. The
 * static_asserts catch a wrong entry count but not two swapped entries.
 */
#include "shared/sip_stack/sip_method.h"

#include <iterator>
#include <strings.h>

#include "shared/misc/log_output.h"
#include "shared/sip_stack/sip_log.h"

namespace {

// Indexed by SipMethod; entry 0 is never matched.
constexpr const char* kMethodNames[] = {"",       "INVITE",  "ACK",       "INFO",
                                        "BYE",    "OPTIONS", "CANCEL",    "SUBSCRIBE",
                                        "SERVICE", "NOTIFY", "REFER",     "UPDATE"};
static_assert(std::size(kMethodNames) == SIP_METHOD_UPDATE + 1);

// Indexed by TransactionType.
constexpr const char* kTransactionNames[] = {
    "NONE", "INVITE",    "BYE",     "INFO",   "INFO",   "INFO",     "INFO",
    "REGISTER", "REGISTER", "INFO", "OPTIONS", "CANCEL", "SUBSCRIBE", "SERVICE",
    "NOTIFY", "INVITE",  "REFER",   "UPDATE", "UPDATE", "INVITE"};
static_assert(std::size(kTransactionNames) == transaction_type_count);

// Server transaction kinds by method: without SDP, with SDP.
struct ServerKinds {
  TransactionType without_sdp;
  TransactionType with_sdp;
};
// Indexed by SipMethod. An ACK with SDP gives TRANSACTION_INVITE, the kind an INVITE without SDP
// got, so both name the same transaction.
constexpr ServerKinds kServerKinds[] = {
    {TRANSACTION_NONE, TRANSACTION_NONE},                    // unknown
    {TRANSACTION_INVITE, TRANSACTION_INVITE_WITH_SDP},       // INVITE
    {TRANSACTION_INVITE_WITH_SDP, TRANSACTION_INVITE},       // ACK
    {TRANSACTION_INFO_RECEIVED, TRANSACTION_INFO_RECEIVED},  // INFO
    {TRANSACTION_BYE, TRANSACTION_BYE},
    {TRANSACTION_OPTIONS, TRANSACTION_OPTIONS},
    {TRANSACTION_CANCEL, TRANSACTION_CANCEL},
    {TRANSACTION_SUBSCRIBE, TRANSACTION_SUBSCRIBE},
    {TRANSACTION_SERVICE, TRANSACTION_SERVICE},
    {TRANSACTION_NOTIFY, TRANSACTION_NOTIFY},
    {TRANSACTION_REFER, TRANSACTION_REFER},
    {TRANSACTION_UPDATE, TRANSACTION_UPDATE_WITH_SDP},  // UPDATE
};
static_assert(std::size(kServerKinds) == SIP_METHOD_UPDATE + 1);

}  // namespace

SipMethod sipMethodFromName(const char* name) {
  if (name == nullptr || name[0] == '\0') return SIP_METHOD_UNKNOWN;
  // Starts at INVITE because the empty name of entry 0 stands for no method.
  for (uint32_t method = SIP_METHOD_INVITE; method < std::size(kMethodNames); ++method)
    if (strcasecmp(name, kMethodNames[method]) == 0) return static_cast<SipMethod>(method);
  return SIP_METHOD_UNKNOWN;
}

const char* sip_method_name(uint32_t type) {
  // NONE is refused here although the table has a text for it, since "NONE" must not be written as
  // a method.
  if (type == TRANSACTION_NONE || type >= transaction_type_count) {
    log_output_print_typed(sip_log_category(), log_level_error, "Unexpected transaction type");
    return "";
  }
  return kTransactionNames[type];
}

const char* transactionTypeName(uint32_t type) {
  return type < transaction_type_count ? kTransactionNames[type] : "";
}

bool transactionTypeIsInvite(uint32_t type) {
  return type == TRANSACTION_INVITE || type == TRANSACTION_INVITE_WITH_SDP;
}

TransactionType transactionTypeForMethod(uint32_t method, bool hasSdp) {
  // The bound keeps a number past UPDATE from indexing beyond the table.
  if (method >= std::size(kServerKinds)) return TRANSACTION_NONE;
  return hasSdp ? kServerKinds[method].with_sdp : kServerKinds[method].without_sdp;
}
