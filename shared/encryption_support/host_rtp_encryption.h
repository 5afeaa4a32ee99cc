// shared/encryption_support/host_rtp_encryption.h: per-stream RTP protect and
// unprotect entry points, with their contexts drawn from a fixed pool. No cipher
// is linked: a configured context passes packets through unchanged, and the
// client never creates the pool, so creating a context fails and callers send
// and parse their packets unprotected.
// Usage: when rtp_crypto_params_is_enabled, create a context, configure it with
// the key record, pass each packet through encrypt (decrypt), then destroy it.
// Threads: any thread may create, destroy and use contexts; the pool is a List
// with its own mutex. Init and shutdown run at start-up and exit only.
// Messages are Errors logged with category -1, which no filter drops.
#pragma once
#include <cstdint>

#include "shared/misc/list.h"

struct rtp_crypto_params;

// A pool entry; it holds no key state of its own.
struct host_rtp_encryption_context {
  ListNode node;
};

// Which way a key update would apply; both are checked alike.
enum class host_rtp_direction : uint8_t { encrypt, decrypt };

struct host_rtp_decrypt_status {
  uint32_t authentication_failed;  // 1 when the packet's tag did not verify
};

// Puts `count` contexts on the pool's list (after list_module_init). False, with
// "Failed To Allocate Host RTP Encryption Contexts", when they cannot be
// allocated, and false when the pool already exists.
[[nodiscard]] bool host_rtp_encryption_init(uint32_t count);
// Frees the pool so that init may run again. False while a context is out.
[[nodiscard]] bool host_rtp_encryption_shutdown();

// A context, or null with "Unable To Create A Host Encryption Context" when
// the pool is empty or was never created.
[[nodiscard]] host_rtp_encryption_context* host_rtp_encryption_create();
// Puts a context back on the pool's list (null is ignored).
void host_rtp_encryption_destroy(host_rtp_encryption_context* context);

// 1, or 0 with "Invalid Encryption Context" / "Invalid Encryption Configuration".
int host_rtp_encryption_configure(host_rtp_encryption_context* context,
                                  const rtp_crypto_params* record);
// 1, or 0 with "Invalid Encryption Context" / "Invalid Encryption Update".
int host_rtp_encryption_check_update(const host_rtp_encryption_context* context,
                                     const rtp_crypto_params* update, host_rtp_direction direction);

// The length of the protected packet; 0 with "Invalid Packet" or
// "Invalid Encryption Context".
uint32_t host_rtp_encryption_encrypt(uint8_t* packet, uint32_t length,
                                     host_rtp_encryption_context* context);
// The length of the unprotected packet; clears *result_out and the
// authentication-failure word (status_out may be null). 0 with "Invalid Packet"
// or "Invalid Encryption Context" (also for a null result_out).
uint32_t host_rtp_encryption_decrypt(uint8_t* packet, uint32_t length,
                                     host_rtp_encryption_context* context, uint32_t* result_out,
                                     host_rtp_decrypt_status* status_out);
