// shared/sip_stack/sip_transaction.h: the stack's pools of client and server
// transactions, sized once at init (4N each).
// FIXME: the pools only count; the transactions themselves (retransmission,
// their timers and states) come with the transaction module.
// Threads: the SIP main thread takes and frees; the status page only reads.
#pragma once
#include <atomic>
#include <cstdint>

struct SipTransactionPools {
  uint32_t clientCapacity = 0;
  uint32_t serverCapacity = 0;
  std::atomic<uint32_t> clientInUse{0};
  std::atomic<uint32_t> serverInUse{0};

  uint32_t freeClient() const { return clientCapacity - clientInUse.load(); }
  uint32_t freeServer() const { return serverCapacity - serverInUse.load(); }
};
