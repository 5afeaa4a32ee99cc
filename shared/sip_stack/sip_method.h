// shared/sip_stack/sip_method.h: request methods and the kinds of transaction
// the stack runs, with the method name each kind writes.
// Threads: any; tables only.
#pragma once
#include <cstdint>

// A request line's method; names compare case-insensitively.
enum SipMethod : uint32_t {
  SIP_METHOD_UNKNOWN = 0,
  SIP_METHOD_INVITE = 1,
  SIP_METHOD_ACK = 2,
  SIP_METHOD_INFO = 3,
  SIP_METHOD_BYE = 4,
  SIP_METHOD_OPTIONS = 5,
  SIP_METHOD_CANCEL = 6,
  SIP_METHOD_SUBSCRIBE = 7,
  SIP_METHOD_SERVICE = 8,
  SIP_METHOD_NOTIFY = 9,
  SIP_METHOD_REFER = 10,
  SIP_METHOD_UPDATE = 11,
};

// The kind of a client or server transaction. TRANSACTION_INVITE and
// TRANSACTION_INVITE_WITH_SDP run as INVITE transactions, every other kind as a
// non-INVITE transaction.
enum TransactionType : uint32_t {
  TRANSACTION_NONE = 0,
  TRANSACTION_INVITE = 1,  // received: an INVITE without SDP
  TRANSACTION_BYE = 2,
  TRANSACTION_INFO_FAST_UPDATE = 3,
  TRANSACTION_INFO_DTMF = 4,
  TRANSACTION_INFO_FLOW_CONTROL = 5,
  TRANSACTION_INFO_H239 = 6,
  TRANSACTION_REGISTER = 7,
  TRANSACTION_UNREGISTER = 8,
  TRANSACTION_INFO_RECEIVED = 9,
  TRANSACTION_OPTIONS = 10,
  TRANSACTION_CANCEL = 11,
  TRANSACTION_SUBSCRIBE = 12,
  TRANSACTION_SERVICE = 13,
  TRANSACTION_NOTIFY = 14,
  TRANSACTION_INVITE_NON_INVITE = 15,  // no owner starts it; it would run as a non-INVITE transaction
  TRANSACTION_REFER = 16,
  TRANSACTION_UPDATE = 17,  // without SDP
  TRANSACTION_UPDATE_WITH_SDP = 18,
  TRANSACTION_INVITE_WITH_SDP = 19,  // received: an INVITE with SDP
};
constexpr uint32_t transaction_type_count = 20;

// The method of a name; SIP_METHOD_UNKNOWN for any other name, an empty one or null.
SipMethod sipMethodFromName(const char* name);

// The method name a transaction kind writes; for a kind outside 1..19 the
// error "Unexpected transaction type" is logged and "" returned.
const char* sip_method_name(uint32_t type);

// The same names for status pages and response matching: "NONE" for 0, ""
// outside 0..19 (not logged).
const char* transactionTypeName(uint32_t type);

// True for the two kinds that run as INVITE transactions.
bool transactionTypeIsInvite(uint32_t type);

// The server transaction kind of a received request. An ACK that carries SDP
// completes an INVITE that had none, so ACK maps the other way round.
TransactionType transactionTypeForMethod(uint32_t method, bool hasSdp);
